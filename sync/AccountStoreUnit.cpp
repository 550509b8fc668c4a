#include "sync/AccountStoreUnit.h"

#include <algorithm>
#include <memory>
#include <set>
#include <vector>

#include "base/FileUnit.h"
#include "base/MimeUnit.h"
#include "base/StringUnit.h"
#include "platform/com/ComRuntime.h"
#include "platform/outlook/OutlookSchema.h"
#include "platform/rtl/Classes.h"
#include "sync/ItemsListUnit.h"
#include "sync/SettingsUnit.h"
#include "sync/SyncControlUnit.h"

namespace qz {

using platform::Variant;
namespace ol = platform::outlook;

namespace {

void Log(const std::string& Message) {
  if (GlobalSettings.Logging) AddinLog(Message);
}

void LogError(const std::exception& e) { Log(std::string("Error: ") + e.what()); }

// The fields of a ";"-list as they stand (not trimmed), empty ones included,
// so that field i of two lists can be paired.
std::vector<std::string> Fields(const std::string& list) {
  std::vector<std::string> r;
  size_t pos = 0;
  while (pos < list.size()) {
    size_t semi = list.find(';', pos);
    if (semi == std::string::npos) semi = list.size();
    r.push_back(list.substr(pos, semi - pos));
    pos = semi + 1;
  }
  return r;
}

bool Contains(const std::vector<std::string>& list, const std::string& entry) {
  return std::find(list.begin(), list.end(), entry) != list.end();
}

bool HoldsObject(const Variant& v) {
  try {
    return v.IsObject() && v.ToDispatch();
  } catch (const std::exception&) {
    return false;
  }
}

// The thread's "MAPI" namespace; raises when the thread is not logged on.
const Variant& Namespace() {
  if (!HoldsObject(ThreadNamespace)) throw platform::Exception("The thread has no Outlook session");
  return ThreadNamespace;
}

std::string Text(const Variant& obj, const char* name) { return obj.Get(name).ToUTF8(); }

// The top-level folders (one per store of the profile), in index order.
template <class F>
void EachTopFolder(F f) {
  Variant folders = Namespace().Get("Folders");
  int32_t count = folders.Get("Count").ToInt();
  for (int32_t i = 1; i <= count; ++i)
    if (!f(folders.Get("Item", {Variant(i)}))) return;
}

// The top folder of the store whose file is Setting's PSTFile, through the
// safe-item library's list of the profile's stores.
Variant StoreRootByPath(const TUserSetting& Setting) {
  Variant root;
  try {
    Variant rdo = platform::CreateOleObject("Redemption.RDOSession");
    rdo.Put("MAPIOBJECT", ThreadOutlook.Get("Session").Get("MAPIOBJECT"));
    Variant stores = rdo.Get("Stores");
    int32_t count = stores.Get("Count").ToInt();
    std::string storeId;
    for (int32_t i = 1; i <= count && storeId.empty(); ++i) {
      try {
        Variant store = stores.Get("Item", {Variant(i)});
        if (platform::SameText(Text(store, "PstPath"), Setting.PSTFile)) storeId = Text(store, "EntryID");
      } catch (const std::exception&) {
        // a store that cannot be read is not the one
      }
    }
    if (storeId.empty()) return root;
    // The two libraries may spell the same ID in either letter case.
    EachTopFolder([&](const Variant& folder) {
      if (!platform::SameText(Text(folder, "StoreID"), storeId)) return true;
      root = folder;
      return false;
    });
  } catch (const std::exception& e) {
    LogError(e);
  }
  return root;
}

// Adds PSTFile to the profile and finds the top folder of the new store:
// the first top-level folder that was not there before, else the store's
// top folder by the store file's path.
Variant AddAccountStore(TUserSetting& Setting) {
  // An account read from gwo.cfg before its first save has no store file
  // name yet: it gets the one the save would give it.
  if (Setting.PSTFile.empty()) {
    std::string base;
    Setting.GetFileBase(base);
    Setting.PSTFile = base + ".pst";
  }
  std::set<std::string> before;
  bool listed = false;
  try {
    EachTopFolder([&](const Variant& folder) {
      before.insert(Text(folder, "EntryID"));
      return true;
    });
    listed = true;
  } catch (const std::exception& e) {
    LogError(e);
  }
  try {
    Namespace().Call("AddStore", {Variant(Setting.PSTFile)});
  } catch (const std::exception& e) {
    LogError(e);
  }
  Variant root;
  // Without the list of before, every folder would look new.
  if (listed) {
    try {
      EachTopFolder([&](const Variant& folder) {
        if (before.count(Text(folder, "EntryID"))) return true;
        root = folder;
        return false;
      });
    } catch (const std::exception& e) {
      LogError(e);
      root = Variant();
    }
  }
  if (!HoldsObject(root)) root = StoreRootByPath(Setting);
  return root;
}

// Sets JournalEntryID (see EnsureJournalFolder); Made tells whether the
// folder was found or made.
bool SetJournalFolder(TUserSetting& Setting, Variant Root, bool& Made) {
  Made = false;
  if (!HoldsObject(Root)) {
    try {
      Root = Namespace().Call("GetFolderFromID", {Variant(Setting.MAPIEntryID), Variant(Setting.MAPIStoreID)});
    } catch (const std::exception& e) {
      LogError(e);
    }
  }
  if (!HoldsObject(Root)) return false;
  Variant folder;
  GetOrCreateFolder(Root, ol::olFolderJournal, "", folder, Setting.IntegrateDefault);
  try {
    if (HoldsObject(folder)) {
      Setting.JournalEntryID = Text(folder, "EntryID");
      Made = true;
    }
  } catch (const std::exception& e) {
    LogError(e);
  }
  return true;
}

}  // namespace

// ---- store and folders ------------------------------------------------------------------------------
bool CreateAccountStore(TUserSetting& Setting) {
  if (!HoldsObject(ThreadNamespace)) return false;
  Variant root;
  if (Setting.IntegrateDefault == 0) {
    root = AddAccountStore(Setting);
    if (!HoldsObject(root)) {
      Log("Could not get the store ID of the created item");
      Setting.Fresh = true;
      return false;
    }
    try {
      Setting.MAPIEntryID = Text(root, "EntryID");
      Setting.MAPIStoreID = Text(root, "StoreID");
    } catch (const std::exception& e) {
      LogError(e);
    }
    if (!Setting.Title.empty()) {
      try {
        root.Put("Name", Variant(Setting.Title));
      } catch (const std::exception& e) {
        LogError(e);
      }
    }
  } else {
    try {
      if (Setting.IntegrateDefault == 1) {
        GetDefaultStoreRoot(root);
        Setting.MAPIEntryID = Text(root, "EntryID");
        Setting.MAPIStoreID = Text(root, "StoreID");
      } else if (Setting.IntegrateDefault == 2) {
        Setting.MAPIEntryID = Setting.SelectedRootID;
        GetRootStoreID(Setting.SelectedRootID, Setting.MAPIStoreID);
        root = Namespace().Call("GetFolderFromID", {Variant(Setting.MAPIEntryID), Variant(Setting.MAPIStoreID)});
      }
    } catch (const std::exception& e) {
      LogError(e);
    }
  }

  const struct {
    int32_t Kind;
    std::string TUserSetting::*ID;
  } folders[] = {{ol::olFolderCalendar, &TUserSetting::CalendarEntryID},
                 {ol::olFolderNotes, &TUserSetting::NoteEntryID},
                 {ol::olFolderTasks, &TUserSetting::TaskEntryID},
                 {ol::olFolderContacts, &TUserSetting::ContactEntryID}};
  bool complete = true;
  try {
    for (const auto& f : folders) {
      Variant folder;
      GetOrCreateFolder(root, f.Kind, "", folder, Setting.IntegrateDefault);
      if (!HoldsObject(folder)) {
        complete = false;
        break;
      }
      Setting.*f.ID = Text(folder, "EntryID");
    }
    if (complete) {
      bool made = false;
      complete = SetJournalFolder(Setting, root, made) && made;
    }
  } catch (const std::exception& e) {
    LogError(e);
    complete = false;
  }
  // Fresh goes into the file with the new IDs: the first run must treat
  // the folders as new even after a restart.
  Setting.Fresh = true;
  SaveSettings(false);
  return complete;
}

void GetOrCreateFolder(const Variant& Parent, int32_t Kind, std::string Name, Variant& Folder, uint8_t Mode) {
  Folder = Variant();
  if (Name.empty() || Mode == 1) {
    try {
      Variant fallback = Namespace().Call("GetDefaultFolder", {Variant(Kind)});
      if (Mode == 1) {
        Folder = fallback;
        return;
      }
      Name = Text(fallback, "Name");
    } catch (const std::exception& e) {
      LogError(e);
      if (Mode == 1) return;
    }
  }
  try {
    Folder = Parent.Get("Folders").Get("Item", {Variant(Name)});
  } catch (const std::exception& e) {
    LogError(e);
    Folder = Variant();
  }
  if (HoldsObject(Folder)) return;
  try {
    Folder = Parent.Get("Folders").Call("Add", {Variant(Name), Variant(Kind)});
  } catch (const std::exception& e) {
    LogError(e);
    Folder = Variant();
  }
}

bool EnsureJournalFolder(TUserSetting& Setting, Variant Root) {
  bool made = false;
  return SetJournalFolder(Setting, std::move(Root), made);
}

void GetDefaultStoreRoot(Variant& Root) {
  Root = Variant();
  try {
    std::string storeId = Text(Namespace().Call("GetDefaultFolder", {Variant(ol::olFolderCalendar)}), "StoreID");
    EachTopFolder([&](const Variant& folder) {
      if (Text(folder, "StoreID") != storeId) return true;
      Root = folder;
      return false;
    });
  } catch (const std::exception& e) {
    LogError(e);
    Root = Variant();
  }
}

void GetRootStoreID(const std::string& EntryID, std::string& StoreID) {
  StoreID.clear();
  try {
    EachTopFolder([&](const Variant& folder) {
      if (Text(folder, "EntryID") != EntryID) return true;
      StoreID = Text(folder, "StoreID");
      return false;
    });
  } catch (const std::exception& e) {
    LogError(e);
    StoreID.clear();
  }
}

// ---- accounts and sub-accounts --------------------------------------------------------------------------
bool SetUpAccount(TUserSetting& Setting, std::string List, bool SubOnly, const std::string& GroupID,
                  const std::string& GroupLink) {
  bool result = true;
  if (!SubOnly) {
    result = CreateAccountStore(Setting);
    List = Setting.SharedAccounts;
  }
  for (const std::string& entry : Fields(List)) {
    size_t bar = entry.find('|');
    std::string address = entry.substr(0, bar);
    std::string title = bar == std::string::npos ? "" : entry.substr(bar + 1);
    if (address.empty()) continue;
    if (!UserSettings) return false;
    // The section every lookup of the sub-account uses; a second account
    // under it would overwrite the first one's keys in gwo.cfg.
    std::string section = Setting.Section.empty() ? "" : Setting.Section + "." + address;
    if (!section.empty() && FindAccount(section)) continue;
    auto* sub = new TUserSetting;
    UserSettings->Add(sub);
    sub->Section = section;
    sub->SharedEmail = address;
    sub->Invisible = true;
    sub->SharedAccounts.clear();
    sub->GroupID = GroupID;
    sub->GroupLink = GroupLink;
    sub->Title = title.empty() ? address + " [" + Setting.Title + "]" : title;
    CopyAccountSettings(Setting, *sub);
    SaveSettings(false);
    result = SetUpAccount(*sub, "", false, "", "") && result;
  }
  return result;
}

void CopyAccountSettings(const TUserSetting& Source, TUserSetting& Dest) {
  Dest.Inactive = Source.Inactive;
  Dest.Email = Source.Email;
  Dest.Pass = Source.Pass;
  Dest.Server = Source.Server;
  Dest.AccountPath = Source.AccountPath;
  Dest.DoEvents = Source.DoEvents;
  Dest.Contacts = Source.Contacts;
  Dest.DoNotes = Source.DoNotes;
  Dest.DoTasks = Source.DoTasks;
  Dest.SynchroToServer = Source.SynchroToServer;
  Dest.SynchroFromServer = Source.SynchroFromServer;
  Dest.SSL = Source.SSL;
  Dest.PlainText = Source.PlainText;
  // A sub-account reaches the server the way its account does.
  Dest.UseProxy = Source.UseProxy;
  Dest.ProxyServer = Source.ProxyServer;
  Dest.ProxyPort = Source.ProxyPort;
  Dest.ProxyUser = Source.ProxyUser;
  Dest.ProxyPass = Source.ProxyPass;
  Dest.IntegrateDefault = 0;
}

bool DeleteAccount(TUserSetting* Setting) {
  if (!Setting) return false;
  bool result = false;
  if (Setting->MAPIEntryID.empty()) {
    result = false;
  } else if (Setting->IntegrateDefault != 0) {
    result = true;  // the folders live in a store the account does not own
  } else {
    try {
      Variant root =
          Namespace().Call("GetFolderFromID", {Variant(Setting->MAPIEntryID), Variant(Setting->MAPIStoreID)});
      Namespace().Call("RemoveStore", {root});
      result = true;
    } catch (const std::exception& e) {
      LogError(e);
    }
  }
  try {
    // The lists go unsaved first: neither the saver nor the account's
    // freeing below may write the files again.
    FreeItemLists(*Setting, false);
    // Without a section the file base would name the data folder itself.
    if (!Setting->Section.empty()) {
      std::string base;
      Setting->GetFileBase(base);
      DeleteItemListFiles(base);
    }
  } catch (const std::exception& e) {
    LogError(e);
  }
  try {
    if (UserSettings) UserSettings->Remove(Setting);
  } catch (const std::exception& e) {
    LogError(e);
  }
  FreeUserSetting(Setting);
  return result;
}

bool DeleteAccountWithShares(TUserSetting* Setting, std::string List, bool SubOnly) {
  if (!Setting) return false;
  const std::string section = Setting->Section;  // Setting may be gone below
  bool result = true;
  if (!SubOnly) {
    List = Setting->SharedAccounts;
    result = DeleteAccount(Setting);
  }
  for (const std::string& entry : Fields(List)) {
    if (entry.empty()) continue;
    if (TUserSetting* sub = FindAccount(section + "." + entry)) result = DeleteAccount(sub) && result;
  }
  return result;
}

bool ApplySharedAccounts(TUserSetting& Setting, const std::string& OldList) {
  const std::vector<std::string> before = Fields(OldList);
  const std::vector<std::string> now = Fields(Setting.SharedAccounts);
  const std::vector<std::string> info = Fields(Setting.SharedAccountsInfo);

  std::string dropped, groups;
  for (const std::string& entry : before) {
    if (entry.empty() || Contains(now, entry)) continue;
    dropped += entry + ";";
    TUserSetting* sub = FindAccount(Setting.Section + "." + entry);
    if (sub && !sub->GroupID.empty() && !sub->GroupLink.empty()) groups += sub->GroupID + ";";
  }
  if (!dropped.empty()) DeleteAccountWithShares(&Setting, dropped, true);

  for (size_t i = 0; i < now.size(); ++i) {
    const std::string& entry = now[i];
    if (entry.empty() || Contains(before, entry)) continue;
    const std::string entryInfo = i < info.size() ? info[i] : "";
    std::string title = URLDecodeText(GetToken(entryInfo, 0, '|'), false);
    std::string link = GetToken(entryInfo, 1, '|');
    if (link.empty()) GetSharedGroupID(Setting, entry, link);
    std::string groupId;
    if (!link.empty()) {
      Setting.Login(true);
      Setting.AddGroup(link, title, groupId);
      Setting.Logout();
    }
    SetUpAccount(Setting, entry + "|" + title, true, groupId, link);
  }

  if (!groups.empty()) {
    Setting.Login(true);
    Setting.DeleteGroups(groups);
    Setting.Logout();
  }
  // The deleted sub-accounts' stores and files are gone: gwo.cfg must not
  // list them any longer.
  if (!dropped.empty()) SaveSettings(false);
  return true;
}

void GetSharedGroupID(const TUserSetting& Setting, const std::string& SharedEmail, std::string& GroupID) {
  GroupID.clear();
  auto probe = std::make_unique<TUserSetting>();
  probe->Server = Setting.Server;
  probe->SSL = Setting.SSL;
  probe->Pass = Setting.Pass;
  probe->Email = Setting.Email;
  probe->SharedEmail = SharedEmail;
  probe->PlainText = Setting.PlainText;
  probe->UseProxy = Setting.UseProxy;
  probe->ProxyServer = Setting.ProxyServer;
  probe->ProxyPort = Setting.ProxyPort;
  probe->ProxyUser = Setting.ProxyUser;
  probe->ProxyPass = Setting.ProxyPass;
  if (probe->Login(true)) {
    GroupID = probe->GroupID;
    probe->Logout();
  }
}

}  // namespace qz
