/*
 * Assigns functions of the synchronisation units to slots in shared hook records, through which
 * units call each other without including one another. A function is stored directly in some
 * slots; lambdas stand in others, for example where arguments have to be fixed or an output
 * parameter has to become a result. Apart from the accessors and InitUpdateUnit nothing is called
 * during the installation; the stored functions run later, when a slot's owner uses them. The
 * assignments take no lock, so they belong before the start of any worker thread.
 */
#include "sync/SyncHooksUnit.h"

#include "sync/AccountStoreUnit.h"
#include "sync/FolderMapUnit.h"
#include "sync/ItemsListUnit.h"
#include "sync/MatchItemUnit.h"
#include "sync/OutlookQueueUnit.h"
#include "sync/PassFormUnit.h"
#include "sync/ServerPhaseUnit.h"
#include "sync/SettingsUnit.h"
#include "sync/SyncControlUnit.h"
#include "sync/SyncProgressFormUnit.h"
#include "sync/UpdateUnit.h"
#include "sync/WriteItemUnit.h"
#include "sync/uOutlookEvents.h"
#include "sync/UserSettingUnit.h"

namespace qz {

void InstallSyncHooks() {
  TSettingsHooks& s = SettingsHooks();
  s.AddinLog = AddinLog;
  s.LoadLanguage = LoadLanguage;
  s.CreateItemLists = CreateItemLists;
  s.SaveItemLists = SaveItemLists;
  s.FreeAccountObjects = [](TUserSetting& Setting) {
    // The slot is read when the account is freed, not when this lambda is stored, so the
    // assignment of SetSuspended further down counts. While the slot is empty, the step is passed
    // over.
    if (FolderMapHooks().SetSuspended) FolderMapHooks().SetSuspended(Setting, true);
    FreeFolderList(Setting);
    ForgetAccountEvents(Setting);
    FreeItemLists(Setting);
  };
  s.MapAccountFolders = [](TUserSetting& Setting) { MapAccountFolders(Setting); };
  s.SetUpAccount = [](TUserSetting& Setting) { SetUpAccount(Setting, "", false, "", ""); };
  s.GetRootStoreID = [](const std::string& EntryID) {
    // StoreID starts empty, so the caller gets '' when GetRootStoreID leaves it untouched.
    std::string StoreID;
    GetRootStoreID(EntryID, StoreID);
    return StoreID;
  };
  s.EnsureJournalFolder = [](TUserSetting& Setting) { EnsureJournalFolder(Setting, platform::Variant()); };

  TSessionHooks& h = SessionHooks();
  h.ApplySharedAccounts = [](TUserSetting& Setting, const std::string& Before) { ApplySharedAccounts(Setting, Before); };
  h.CopyAccountSettings = [](TUserSetting& From, TUserSetting& To) { CopyAccountSettings(From, To); };
  h.UpdateSyncProgress = UpdateSyncProgress;
  h.AskPassword = AskPassword;

  SessionControlHooks().CacheDefaultFolderNames = CacheDefaultFolderNames;
  SessionControlHooks().NewOutlookEvents = NewQZOutlookEvents;
  FolderMapHooks().SetSuspended = SetSuspended;
  WriteItemHooks().NoteOwnWrite = NoteOwnWrite;
  WriteItemHooks().BeginOwnWrite = BeginOwnWrite;
  FolderMapHooks().RemoveDuplicateItems = RemoveDuplicateItems;
  ServerPhaseHooks().MatchItemByContent = [](TUserSetting& Setting, int32_t FolderType, const std::string& EntryID,
                                             TObjectItemList& List) {
    return MatchItemByContent(Setting, FolderType, EntryID, List);
  };
  OutlookQueueHooks().FindLostCreate = FindLostCreate;
  ItemsSaverHooks().BeforeSave = QueueParkedRecords;
  SyncPhases().ScanOutlookFolder = ScanOutlookFolder;
  SyncPhases().ProcessOutlookQueue = ProcessOutlookQueue;
  SyncPhases().ProcessGroupwareItems = ProcessGroupwareItems;
  // Fills SessionHooks().CheckForUpdate, the session slot not assigned above.
  InitUpdateUnit();
}

}  // namespace qz
