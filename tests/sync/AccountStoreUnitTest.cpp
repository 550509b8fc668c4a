// Account stores against the Outlook stand-in with a file profile: the three
// places an account's folders can live, the store found by its file path,
// folder failures, deletion with and without a working RemoveStore, and
// shared mailboxes added and removed against the loopback groupware server,
// directly and through tinyproxy. gwo.cfg is read back by Python's
// configparser.
#include "sync/AccountStoreUnit.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <thread>
#include <tuple>

#include "support/TinyProxy.h"
#include "SettingsTestSupport.h"
#include "base/DebugUnit.h"
#include "platform/com/ComRuntime.h"
#include "platform/outlook/OutlookApplication.h"
#include "platform/outlook/OutlookModel.h"
#include "platform/outlook/OutlookSchema.h"
#include "platform/outlook/SafeItems.h"
#include "sync/SettingsUnit.h"
#include "sync/SyncControlUnit.h"
#include "testsupport/GWServer.h"

namespace qz {
namespace {

using platform::Variant;
namespace ol = platform::outlook;
using gwserver::GWGroup;
using gwserver::GWServer;
using gwserver::GWStore;

// Tests for existence alone (F_OK), whatever the permissions, and a folder counts too. This is a
// question about the disk; InProfile asks about the profile, and the two differ once a store has
// been removed.
bool FileThere(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Each test starts from a reset model holding only the default store, with a session logged on and
// the log switched on. Store counts in the tests therefore start at 1. The groupware server is not
// part of this: a test that needs it calls StartServer itself, before NewAccount.
class AccountStoreTest : public test::SettingsFixture {
 protected:
  void SetUp() override {
    SettingsFixture::SetUp();
    BEEPReadTimeoutMs = 10000;  // a bound for a broken test only
    ol::RegisterOutlookClasses();
    ol::RegisterSafeItemClasses();
    ol::Model::Instance().Reset();
    ol::Model::Instance().CreateProfile("en");  // store files on disk
    LoadSettings();                             // UserSettings exists, as after start-up
    FLog = FRoot.File("debug.log");
    DebugInit(FLog, &AddinDebug);
    GlobalSettings.Logging = true;
    // The logon comes last, since it needs the classes and the profile made above. A failure here
    // makes GoogleTest skip the test body, but TearDown still runs and must cope with a half-made
    // state.
    ASSERT_TRUE(OutlookLogon(true, Variant()));
  }
  // Injected faults and missing classes are not held by the fixture object, so they would reach
  // the next test if they were not cleared here. FServer is null in every test that did not call
  // StartServer. The session is ended first and the model reset last, when nothing uses its stores
  // any more.
  void TearDown() override {
    OutlookLogon(false, Variant());
    platform::ClearMemberFaults();
    platform::ClearMissingComClasses();
    if (FServer) FServer->Stop();
    BEEPReadTimeoutMs = BEEPReadTimeoutDefault;
    SettingsFixture::TearDown();
    ol::Model::Instance().Reset();
  }

  // A new account in UserSettings, saved once so that it has its section
  // and file names, as the Accounts dialog leaves it.
  TUserSetting& NewAccount(const std::string& email, const std::string& title, uint8_t mode) {
    // The list keeps this pointer and the caller gets a reference to the same object, so changes
    // made through the reference are what later saves and calls see. Tests that delete an account
    // copy the paths they still need beforehand.
    auto* s = new TUserSetting;
    UserSettings->Add(s);
    s->Email = email;
    s->Pass = "pw";
    s->Title = title;
    s->IntegrateDefault = mode;
    s->DoEvents = s->DoTasks = s->DoNotes = s->Contacts = s->DoJournal = true;
    s->SynchroToServer = s->SynchroFromServer = true;
    // The address is set only when the server is already running, which is why StartServer has to
    // come before NewAccount.
    if (FServer) s->Server = "127.0.0.1:" + std::to_string(FServer->Port());
    // EXPECT and not ASSERT, because ASSERT_* returns without a value and cannot stand in a
    // function that returns a reference.
    EXPECT_TRUE(SaveSettings(false));
    return *s;
  }

  // Every key of gwo.cfg as "section/key", read by configparser (strict:
  // a section written twice fails the test).
  std::map<std::string, std::string> Cfg() const { return test::ConfigParserKeys(test::ReadFileBytes(CfgPath())); }
  // Relies on the "section/" entry that ConfigParserKeys makes for every section, so a section
  // without keys is found too. count() leaves the map unchanged, whereas operator[] would insert
  // the missing entry.
  static bool HasSection(const std::map<std::string, std::string>& cfg, const std::string& section) {
    return cfg.count(section + "/") != 0;
  }

  // Goes through the session's namespace, so it works only between logon and logoff. The same
  // holds for ParentID and DefaultFolder.
  static Variant Folder(const std::string& entryId) {
    return ThreadNamespace.Call("GetFolderFromID", {Variant(entryId)});
  }
  static std::string Name(const Variant& folder) { return folder.Get("Name").ToUTF8(); }
  static std::string ParentID(const std::string& entryId) {
    return Folder(entryId).Get("Parent").Get("EntryID").ToUTF8();
  }
  static Variant DefaultFolder(int kind) { return ThreadNamespace.Call("GetDefaultFolder", {Variant(kind)}); }
  // Counts the default store as well: 1 means that no account store is in the profile. It asks the
  // model directly and so also works after a logoff.
  static size_t StoreCount() { return ol::Model::Instance().StorePaths().size(); }
  // Compares the paths as plain text, so the path must be spelled just as it was when the store
  // was added.
  static bool InProfile(const std::string& path) {
    for (const auto& p : ol::Model::Instance().StorePaths())
      if (p == path) return true;
    return false;
  }
  static int SubFolderCount(const Variant& folder) { return folder.Get("Folders").Get("Count").ToInt(); }
  std::string Log() const { return test::ReadFileBytes(FLog); }

  // The five folder IDs, the root's and the store's, as held and as written.
  void ExpectIDsSaved(const TUserSetting& s) {
    // A fresh read of the file, taken after the save under test. The map is not const because
    // operator[] is used on it, which yields an empty text for a key that is not there.
    auto cfg = Cfg();
    const std::string& sec = s.Section;
    for (const auto& [key, value] :
         {std::pair<const char*, const std::string&>{"MAPIEntryID", s.MAPIEntryID}, {"MAPIStoreID", s.MAPIStoreID},
          {"CalendarEntryID", s.CalendarEntryID}, {"NoteEntryID", s.NoteEntryID}, {"TaskEntryID", s.TaskEntryID},
          {"ContactEntryID", s.ContactEntryID}, {"JournalEntryID", s.JournalEntryID}}) {
      SCOPED_TRACE(key);
      // Needed beside the comparison below: an ID that was never set would otherwise equal a key
      // that was never written, as both read as empty.
      EXPECT_FALSE(value.empty());
      EXPECT_EQ(cfg[sec + "/" + key], value);
    }
    EXPECT_EQ(cfg[sec + "/Fresh"], "1");
  }

  // The groups are put in before Start, so the first client already finds them. A failed ASSERT
  // here leaves only this helper; the calling test goes on.
  void StartServer() {
    FServer = std::make_unique<GWServer>();
    FServer->WithStore([](GWStore& st) {
      st.AddUser("a@x.org", "pw");
      st.AddGroup("G1", "a@x.org").Title = "Mine";
      // Two shared mailboxes whose groups a@x.org may open.
      st.AddGroup("S1", "s@x.org").Users.push_back({"a@x.org", "3"});
      st.AddGroup("T1", "t@x.org").Users.push_back({"a@x.org", "3"});
      return 0;
    });
    ASSERT_TRUE(FServer->Start());
  }
  template <class F>
  auto Store(F&& f) {
    return FServer->WithStore(std::forward<F>(f));
  }
  // Keeps both logon commands, in the order of the server's record, so that a test can check how
  // many logons there were and also which kind each one was.
  std::vector<gwserver::GWReceived> Logons() const {
    std::vector<gwserver::GWReceived> r;
    for (const auto& c : FServer->Commands())
      if (c.Command == "authenticate" || c.Command == "loginuser") r.push_back(c);
    return r;
  }

  std::string FLog;
  std::unique_ptr<GWServer> FServer;
};

// Runs parallel to kIDs: index 1, for example, is the notes folder here and NoteEntryID there. A
// change of order or length must be made in both, and in the loops that count to 5.
const int kKinds[] = {ol::olFolderCalendar, ol::olFolderNotes, ol::olFolderTasks, ol::olFolderContacts,
                      ol::olFolderJournal};
// Pointers to members, so a loop can reach each ID of any account as a.*kIDs[i].
std::string TUserSetting::*const kIDs[] = {&TUserSetting::CalendarEntryID, &TUserSetting::NoteEntryID,
                                           &TUserSetting::TaskEntryID, &TUserSetting::ContactEntryID,
                                           &TUserSetting::JournalEntryID};

// ---- the three places ------------------------------------------------------------------------------

TEST_F(AccountStoreTest, NewStoreOfItsOwn) {
  TUserSetting& a = NewAccount("a@x.org", "Team Work", 0);
  // The store's file name is settled by the save in NewAccount, before any store exists.
  EXPECT_EQ(a.PSTFile, DataFolder() + "a@x.org.pst");
  // With an empty list and false the call sets up the account itself; the sub-account test passes
  // a list and true to make shares under it.
  ASSERT_TRUE(SetUpAccount(a, "", false, "", ""));

  EXPECT_EQ(StoreCount(), 2u);
  EXPECT_TRUE(InProfile(a.PSTFile));
  EXPECT_TRUE(FileThere(a.PSTFile));
  Variant root = Folder(a.MAPIEntryID);
  EXPECT_EQ(Name(root), "Team Work");
  EXPECT_EQ(root.Get("StoreID").ToUTF8(), a.MAPIStoreID);
  // Guards against folders made in the default store, which could pass the name and kind checks
  // below.
  EXPECT_NE(a.MAPIStoreID, DefaultFolder(ol::olFolderCalendar).Get("StoreID").ToUTF8());
  // Named like the default folders, of their kinds, under the new root.
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(kKinds[i]);
    Variant f = Folder(a.*kIDs[i]);
    EXPECT_EQ(Name(f), Name(DefaultFolder(kKinds[i])));
    EXPECT_EQ(ParentID(a.*kIDs[i]), a.MAPIEntryID);
    EXPECT_EQ(f.Get("DefaultItemType").ToInt(), DefaultFolder(kKinds[i]).Get("DefaultItemType").ToInt());
  }
  EXPECT_TRUE(a.Fresh);
  ExpectIDsSaved(a);
  EXPECT_EQ(Cfg()["a@x.org/PSTFile"], a.PSTFile);
}

TEST_F(AccountStoreTest, DefaultFoldersThemselves) {
  Variant top;
  GetDefaultStoreRoot(top);
  ASSERT_TRUE(top.IsObject());
  // Taken before the account is made, so that the later comparison shows that no folder was added,
  // whatever number the profile starts with.
  const int before = SubFolderCount(top);
  const std::string topName = Name(top);
  TUserSetting& a = NewAccount("a@x.org", "Title", 1);
  ASSERT_TRUE(CreateAccountStore(a));

  EXPECT_EQ(StoreCount(), 1u);
  // The account has a store file name in this mode too, but no file may be made from it.
  EXPECT_FALSE(FileThere(a.PSTFile));
  EXPECT_EQ(SubFolderCount(top), before);
  EXPECT_EQ(a.MAPIEntryID, top.Get("EntryID").ToUTF8());
  EXPECT_EQ(Name(Folder(a.MAPIEntryID)), topName);  // not renamed
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(a.*kIDs[i], DefaultFolder(kKinds[i]).Get("EntryID").ToUTF8());
  ExpectIDsSaved(a);

  // The default store is not the account's to remove.
  EXPECT_TRUE(DeleteAccount(&a));
  EXPECT_EQ(StoreCount(), 1u);
  EXPECT_EQ(UserSettings->Count(), 0);
}

TEST_F(AccountStoreTest, ChosenRootReusesFolderNamedLikeTheDefault) {
  ol::Model::Instance().AddStore(FRoot.File("chosen.pst"));
  // Outlook collections count from 1: item 1 is the default store's root and item 2 that of the
  // store just added.
  Variant chosen = ThreadNamespace.Get("Folders").Get("Item", {Variant(2)});
  const std::string chosenID = chosen.Get("EntryID").ToUTF8();
  const std::string chosenName = Name(chosen);
  const std::string calendarID =
      chosen.Get("Folders").Call("Add", {Variant("Calendar"), Variant(ol::olFolderCalendar)}).Get("EntryID").ToUTF8();

  TUserSetting& a = NewAccount("a@x.org", "Title", 2);
  a.SelectedRootID = chosenID;
  ASSERT_TRUE(CreateAccountStore(a));
  EXPECT_EQ(StoreCount(), 2u);
  EXPECT_EQ(a.MAPIEntryID, chosenID);
  EXPECT_EQ(a.MAPIStoreID, chosen.Get("StoreID").ToUTF8());
  // The calendar was made before the account, so an equal ID proves that it was taken over and not
  // replaced by a second folder of the same name.
  EXPECT_EQ(a.CalendarEntryID, calendarID);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(ParentID(a.*kIDs[i]), chosenID);
  EXPECT_EQ(Name(Folder(chosenID)), chosenName);  // only a store of its own is renamed
  EXPECT_EQ(SubFolderCount(chosen), 6);  // Deleted Items, the reused calendar and four new ones
  ExpectIDsSaved(a);
}

// ---- finding the new store's root ----------------------------------------------------------------------

TEST_F(AccountStoreTest, RootFoundByStoreFilePath) {
  // The store is in the profile already, so adding it shows no new top-level
  // folder: only the store list's file paths lead to it.
  TUserSetting& a = NewAccount("a@x.org", "By Path", 0);
  ol::StoreFile& store = ol::Model::Instance().AddStore(a.PSTFile);
  ASSERT_TRUE(CreateAccountStore(a));
  EXPECT_EQ(StoreCount(), 2u);
  // Compared with the ID of the store added by hand, which shows that the account took that store
  // and did not make another.
  EXPECT_EQ(a.MAPIStoreID, store.StoreID());
  EXPECT_EQ(Name(Folder(a.MAPIEntryID)), "By Path");
  EXPECT_EQ(ParentID(a.CalendarEntryID), a.MAPIEntryID);
  ExpectIDsSaved(a);
  EXPECT_EQ(Log().find("Could not get the store ID"), std::string::npos);

  // Without the safe-item library nothing leads to it.
  platform::SetComClassMissing("Redemption.RDOSession", true);
  TUserSetting& b = NewAccount("b@x.org", "Lost", 0);
  ol::Model::Instance().AddStore(b.PSTFile);
  // Same situation as for the first account, except that the session class is missing: the store
  // is in the profile, yet its root cannot be found.
  EXPECT_FALSE(CreateAccountStore(b));
  EXPECT_TRUE(b.Fresh);
  EXPECT_EQ(b.MAPIEntryID, "");
  EXPECT_EQ(b.CalendarEntryID, "");
  EXPECT_NE(Log().find("Could not get the store ID of the created item\r\n"), std::string::npos) << Log();
  EXPECT_EQ(Cfg()["b@x.org/MAPIEntryID"], "");
}

// ---- failures ------------------------------------------------------------------------------------------------

TEST_F(AccountStoreTest, FolderFailureStopsTheSequenceAndStillSaves) {
  TUserSetting& a = NewAccount("a@x.org", "Title", 0);
  // The 2 picks the second Add call: the calendar is made by the first, and the notes folder
  // fails. Hence the root and calendar IDs are set below and the four from notes on stay empty.
  platform::InjectMemberFault("_Folders", "Add", 2, platform::MAPI_E_NO_ACCESS);  // the notes folder
  EXPECT_FALSE(CreateAccountStore(a));
  EXPECT_TRUE(a.Fresh);
  EXPECT_FALSE(a.MAPIEntryID.empty());
  EXPECT_FALSE(a.CalendarEntryID.empty());
  EXPECT_EQ(a.NoteEntryID, "");
  EXPECT_EQ(a.TaskEntryID, "");  // the sequence stopped
  EXPECT_EQ(a.ContactEntryID, "");
  EXPECT_EQ(a.JournalEntryID, "");
  auto cfg = Cfg();
  EXPECT_EQ(cfg["a@x.org/CalendarEntryID"], a.CalendarEntryID);
  EXPECT_EQ(cfg["a@x.org/Fresh"], "1");
  EXPECT_NE(Log().find("Error: "), std::string::npos);
}

TEST_F(AccountStoreTest, WithoutOutlookSessionNothingIsMade) {
  TUserSetting& a = NewAccount("a@x.org", "Title", 0);
  ASSERT_TRUE(OutlookLogon(false, Variant()));
  EXPECT_FALSE(CreateAccountStore(a));
  // Unlike the failure halfway above, which leaves Fresh set, a call without a session must not
  // touch the account at all.
  EXPECT_FALSE(a.Fresh);
  EXPECT_FALSE(EnsureJournalFolder(a, Variant()));
  EXPECT_EQ(StoreCount(), 1u);
  EXPECT_FALSE(FileThere(a.PSTFile));
}

TEST_F(AccountStoreTest, JournalFolderAndRootLookups) {
  TUserSetting& a = NewAccount("a@x.org", "Title", 0);
  ASSERT_TRUE(CreateAccountStore(a));
  std::string storeId;
  GetRootStoreID(a.MAPIEntryID, storeId);
  EXPECT_EQ(storeId, a.MAPIStoreID);
  // storeId still holds the ID found just before, so the empty result shows that a failed lookup
  // clears the variable and does not leave the old value in it.
  GetRootStoreID(a.CalendarEntryID, storeId);  // not a top-level folder
  EXPECT_EQ(storeId, "");

  // Found again from the account's root IDs (as at a settings load).
  const std::string journal = a.JournalEntryID;
  a.JournalEntryID.clear();
  // An empty Variant makes the function find the root from the account's own IDs; the later call
  // with Folder(...) hands it the root.
  EXPECT_TRUE(EnsureJournalFolder(a, Variant()));
  EXPECT_EQ(a.JournalEntryID, journal);
  // Made again when it was deleted.
  Folder(journal).Call("Delete");
  a.JournalEntryID.clear();
  EXPECT_TRUE(EnsureJournalFolder(a, Folder(a.MAPIEntryID)));
  EXPECT_FALSE(a.JournalEntryID.empty());
  EXPECT_NE(a.JournalEntryID, journal);
  EXPECT_EQ(ParentID(a.JournalEntryID), a.MAPIEntryID);
  // No root to be had.
  a.MAPIEntryID = "00";
  a.JournalEntryID.clear();
  EXPECT_FALSE(EnsureJournalFolder(a, Variant()));
  EXPECT_EQ(a.JournalEntryID, "");
}

TEST_F(AccountStoreTest, DeleteAccountRemovesStoreAndFiles) {
  // The result is true only when the store left the profile. The account and its side files must
  // go in all three cases, so the checks on them do not depend on the case.
  const struct {
    const char* name;
    bool failRemove;
    bool clearRoot;
    bool result;
  } cases[] = {
      {"removed", false, false, true},
      {"RemoveStore fails", true, false, false},
      {"no root", false, true, false},
  };
  // Every round uses the same address, so each must end with no account, no injected fault and no
  // extra store, or the next would start from a different state.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TUserSetting& a = NewAccount("a@x.org", "Title", 0);
    ASSERT_TRUE(CreateAccountStore(a));
    const std::string pst = a.PSTFile;
    std::string base;
    // The base name has to be fetched while the account exists; all the side file names are made
    // from it.
    a.GetFileBase(base);
    test::WriteFileBytes(base + ".idx", "index");
    test::WriteFileBytes(base + ".out", "queue");
    test::WriteFileBytes(base + ".idx.jnl", "E1;G1;1;9\r\n");
    test::WriteFileBytes(base + ".out.jnl", "E1;G1;C;9\r\n");
    test::WriteFileBytes(base + UnsavedMarkExt, "");
    test::WriteFileBytes(base + RunMarkExt, "");
    test::WriteFileBytes(base + KeptChangeExt + "E1", "");
    // Injected after the store was made, so that the first RemoveStore call to meet it is the one
    // in DeleteAccount.
    if (c.failRemove) platform::InjectMemberFault("_NameSpace", "RemoveStore", 1, platform::E_FAIL);
    if (c.clearRoot) a.MAPIEntryID.clear();

    EXPECT_EQ(DeleteAccount(&a), c.result);
    EXPECT_FALSE(FileThere(base + ".idx"));
    EXPECT_FALSE(FileThere(base + ".out"));
    EXPECT_FALSE(FileThere(base + ".idx.jnl"));
    EXPECT_FALSE(FileThere(base + ".out.jnl"));
    EXPECT_FALSE(FileThere(base + UnsavedMarkExt));
    EXPECT_FALSE(FileThere(base + RunMarkExt));
    EXPECT_FALSE(FileThere(base + KeptChangeExt + "E1"));
    EXPECT_EQ(UserSettings->Count(), 0);
    EXPECT_EQ(FindAccount("a@x.org"), nullptr);
    EXPECT_TRUE(FileThere(pst));  // the store file stays on disk
    // Expected to be still listed in just the two cases that return false.
    EXPECT_EQ(InProfile(pst), c.failRemove || c.clearRoot);
    platform::ClearMemberFaults();
    // Take a store left behind out, for the next case.
    for (ol::StoreFile* s : ol::Model::Instance().Stores())
      if (s != &ol::Model::Instance().DefaultStore()) ol::Model::Instance().RemoveStore(s->StoreID());
    SaveSettings(false);
  }
}

// ---- sub-accounts ----------------------------------------------------------------------------------------------

TEST_F(AccountStoreTest, SubAccountsFollowTheirAccount) {
  TUserSetting& a = NewAccount("a@x.org", "Anna", 0);
  // These values differ from what NewAccount gives, so finding them in a sub-account's section
  // shows that they were copied. GroupID and GroupLink are set to show the opposite: the
  // sub-accounts must get G9 and S9 from the call.
  a.Inactive = true;
  a.SSL = 1;
  a.PlainText = 2;
  a.UseProxy = true;
  a.ProxyServer = "proxy.x.org";
  a.ProxyPort = 3128;
  a.ProxyUser = "pu";
  a.ProxyPass = "pp";
  a.GroupID = "G1";
  a.GroupLink = "L1";
  ASSERT_TRUE(SetUpAccount(a, "", false, "", ""));
  ASSERT_TRUE(SetUpAccount(a, "s@x.org;q@x.org|Box|2;", true, "G9", "S9"));
  ASSERT_EQ(UserSettings->Count(), 3);
  // The default store, the account's own and one for each of the two sub-accounts.
  EXPECT_EQ(StoreCount(), 4u);

  const struct {
    const char* section;
    const char* shared;
    const char* title;
  } subs[] = {{"a@x.org.s@x.org", "s@x.org", "s@x.org [Anna]"}, {"a@x.org.q@x.org", "q@x.org", "Box|2"}};
  auto cfg = Cfg();
  EXPECT_EQ(cfg["Global/AccountList"], "a@x.org;a@x.org.s@x.org;a@x.org.q@x.org;");
  for (const auto& c : subs) {
    SCOPED_TRACE(c.section);
    TUserSetting* s = FindAccount(c.section);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->PSTFile, DataFolder() + c.section + ".pst");
    EXPECT_TRUE(InProfile(s->PSTFile));
    EXPECT_EQ(Name(Folder(s->MAPIEntryID)), c.title);
    ExpectIDsSaved(*s);
    const std::string sec = std::string(c.section) + "/";
    EXPECT_EQ(cfg[sec + "Invisible"], "1");
    EXPECT_EQ(cfg[sec + "SharedEmail"], c.shared);
    EXPECT_EQ(cfg[sec + "Title"], c.title);
    EXPECT_EQ(cfg[sec + "Email"], "a@x.org");
    EXPECT_EQ(cfg[sec + "Inactive"], "1");
    EXPECT_EQ(cfg[sec + "IntegrateDefault"], "0");
    EXPECT_EQ(cfg[sec + "GroupID"], "G9");
    EXPECT_EQ(cfg[sec + "GroupLink"], "S9");
    EXPECT_EQ(cfg[sec + "SSL"], "1");
    EXPECT_EQ(cfg[sec + "PlainText"], "2");
    EXPECT_EQ(cfg[sec + "UseProxy"], "1");
    EXPECT_EQ(cfg[sec + "ProxyServer"], "proxy.x.org");
    EXPECT_EQ(cfg[sec + "ProxyPort"], "3128");
    EXPECT_EQ(cfg[sec + "ProxyUser"], "pu");
    EXPECT_EQ(cfg[sec + "ProxyPass"], "pp");
    // NewAccount switched the journal on for the parent, so 0 shows that this setting is not
    // copied.
    EXPECT_EQ(cfg[sec + "DoJournal"], "0");  // not taken over
    EXPECT_EQ(cfg[sec + "SharedAccounts"], "");
  }

  // An entry whose sub-account exists is not made twice.
  EXPECT_TRUE(SetUpAccount(a, "s@x.org|Other", true, "G8", "S8"));
  EXPECT_EQ(UserSettings->Count(), 3);
  // Still the group of the first call, so the G8 of the repeated one was ignored.
  EXPECT_EQ(FindAccount("a@x.org.s@x.org")->GroupID, "G9");

  // Each save hands the account's credentials on.
  SessionHooks().CopyAccountSettings = CopyAccountSettings;
  // SetUpAccount got its list as an argument, so the parent's own list is filled in here for the
  // save to find the sub-accounts by.
  a.SharedAccounts = "s@x.org;q@x.org;";
  a.Pass = "new";
  a.ProxyPort = 8080;
  ASSERT_TRUE(SaveSettings(false));
  cfg = Cfg();
  // Passwords are written scrambled, so the expected text is made with the same function.
  EXPECT_EQ(cfg["a@x.org.q@x.org/Pass"], ScramblePass("new"));
  EXPECT_EQ(cfg["a@x.org.q@x.org/ProxyPort"], "8080");
  EXPECT_EQ(cfg["a@x.org.q@x.org/Title"], "Box|2");

  // Deleting the account takes its sub-accounts with it.
  const std::string subPst = FindAccount("a@x.org.s@x.org")->PSTFile;
  EXPECT_TRUE(DeleteAccountWithShares(&a, "", false));
  EXPECT_EQ(UserSettings->Count(), 0);
  EXPECT_EQ(StoreCount(), 1u);
  EXPECT_TRUE(FileThere(subPst));
}

TEST_F(AccountStoreTest, SharedMailboxAddedThenRemoved) {
  StartServer();
  TUserSetting& a = NewAccount("a@x.org", "Anna", 0);
  ASSERT_TRUE(SetUpAccount(a, "", false, "", ""));

  // s@x.org without title or group: the group is asked of the server.
  a.SharedAccounts = "s@x.org;t@x.org;";
  a.SharedAccountsInfo = ";Team%20T%7Cx|T1;";
  EXPECT_TRUE(ApplySharedAccounts(a, ""));
  ASSERT_EQ(UserSettings->Count(), 3);
  TUserSetting* s = FindAccount("a@x.org.s@x.org");
  TUserSetting* t = FindAccount("a@x.org.t@x.org");
  ASSERT_TRUE(s && t);
  EXPECT_EQ(s->Title, "s@x.org [Anna]");
  EXPECT_EQ(t->Title, "Team T|x");
  EXPECT_EQ(s->GroupLink, "S1");
  EXPECT_EQ(t->GroupLink, "T1");
  const std::string linkS = s->GroupID, linkT = t->GroupID;
  ASSERT_FALSE(linkS.empty());
  ASSERT_FALSE(linkT.empty());
  Store([&](GWStore& st) {
    for (const auto& [id, link, title] :
         {std::tuple<std::string, std::string, std::string>{linkS, "S1", ""}, {linkT, "T1", "Team T|x"}}) {
      const GWGroup* g = st.FindGroup(id);
      EXPECT_TRUE(g && g->Owner == "a@x.org" && g->Link == link && g->Title == title) << id;
    }
    EXPECT_TRUE(st.Sessions.empty());  // every login was ended
    return 0;
  });
  // The probe for the group opened the shared mailbox.
  bool probed = false;
  for (const auto& c : FServer->Commands())
    probed = probed || (c.Command == "getgrouplist" && c.Params[1] == "s@x.org");
  EXPECT_TRUE(probed);
  for (TUserSetting* sub : {s, t}) {
    EXPECT_TRUE(InProfile(sub->PSTFile));
    ExpectIDsSaved(*sub);
  }
  auto cfg = Cfg();
  EXPECT_EQ(cfg["a@x.org.s@x.org/Invisible"], "1");
  EXPECT_EQ(cfg["a@x.org.s@x.org/GroupID"], linkS);
  EXPECT_EQ(cfg["a@x.org.t@x.org/GroupLink"], "T1");
  ASSERT_TRUE(s->Login(true));  // the sub-account opens its linked group
  EXPECT_EQ(s->GroupID, linkS);
  // Ended by hand, since the check after the removal expects the server to have no open session.
  s->Logout();

  // s@x.org leaves the list.
  std::string base, pst = s->PSTFile;
  // Base name and store path are taken before the removal, after which s must not be used.
  s->GetFileBase(base);
  test::WriteFileBytes(base + ".idx", "index");
  test::WriteFileBytes(base + ".out", "queue");
  a.SharedAccounts = "t@x.org;";
  a.SharedAccountsInfo = "Team%20T%7Cx|T1;";
  EXPECT_TRUE(ApplySharedAccounts(a, "s@x.org;t@x.org;"));
  EXPECT_EQ(UserSettings->Count(), 2);
  EXPECT_EQ(FindAccount("a@x.org.s@x.org"), nullptr);
  EXPECT_FALSE(InProfile(pst));
  EXPECT_TRUE(FileThere(pst));
  EXPECT_FALSE(FileThere(base + ".idx"));
  EXPECT_FALSE(FileThere(base + ".out"));
  EXPECT_TRUE(InProfile(FindAccount("a@x.org.t@x.org")->PSTFile));
  Store([&](GWStore& st) {
    EXPECT_EQ(st.FindGroup(linkS), nullptr);
    EXPECT_NE(st.FindGroup(linkT), nullptr);
    EXPECT_NE(st.FindGroup("S1"), nullptr);
    EXPECT_TRUE(st.Sessions.empty());
    return 0;
  });
  cfg = Cfg();
  EXPECT_FALSE(HasSection(cfg, "a@x.org.s@x.org"));
  EXPECT_TRUE(HasSection(cfg, "a@x.org.t@x.org"));
  EXPECT_EQ(cfg["Global/AccountList"], "a@x.org;a@x.org.t@x.org;");
  EXPECT_TRUE(Boxes.Calls().empty());
}


TEST_F(AccountStoreTest, SubAccountOfProxiedAccountUsesTheProxy) {
  test::TinyProxy proxy("pxuser", "px-pass", "127.0.0.2");
  // Stops here when tinyproxy did not come up, as every later step would fail for that reason
  // alone.
  ASSERT_TRUE(proxy.Accepts());
  StartServer();
  TUserSetting& a = NewAccount("a@x.org", "Anna", 0);
  // With this setting the logons are expected as "loginuser". It and the proxy settings are in
  // place before the sub-account is made, which takes them over from its parent.
  a.PlainText = 1;
  a.UseProxy = true;
  a.ProxyServer = proxy.Address;
  a.ProxyPort = proxy.Port;
  a.ProxyUser = "pxuser";
  a.ProxyPass = "px-pass";
  ASSERT_TRUE(SetUpAccount(a, "", false, "", ""));
  a.SharedAccounts = "s@x.org;";
  EXPECT_TRUE(ApplySharedAccounts(a, ""));
  TUserSetting* s = FindAccount("a@x.org.s@x.org");
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(s->Login(true));
  s->Logout();

  // The group probe, the parent's login and the sub-account's, each through
  // the proxy with the account's logon kind.
  auto logons = Logons();
  // An exact count, so an extra logon is noticed as well. Setting up the account's own store adds
  // none.
  ASSERT_EQ(logons.size(), 3u);
  for (const auto& l : logons) {
    EXPECT_EQ(l.Command, "loginuser");
    EXPECT_EQ(l.Params[2], proxy.Address);
  }
  EXPECT_TRUE(Boxes.Calls().empty());
}

}  // namespace
}  // namespace qz
