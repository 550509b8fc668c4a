#include "sync/ServerPhaseUnit.h"

#include <exception>
#include <unordered_set>

#include "base/NumberUnit.h"
#include "base/StringUnit.h"
#include "platform/com/Variant.h"
#include "platform/rtl/Classes.h"
#include "sync/FolderMapUnit.h"
#include "sync/ItemsListUnit.h"
#include "sync/SettingsUnit.h"
#include "sync/SyncControlUnit.h"
#include "sync/SyncProgressFormUnit.h"
#include "sync/uOutlookEvents.h"

namespace qz {

using platform::Variant;

TServerPhaseHooks& ServerPhaseHooks() {
  static TServerPhaseHooks hooks;
  return hooks;
}

namespace {

// Outlook's item type of a new distribution list (Items.Add).
constexpr int32_t olDistributionListItem = 7;

// The folder types in the order the phase handles them.
constexpr int32_t PhaseOrder[] = {ftCalendar, ftNotes, ftTasks, ftContacts, ftJournal};

void Log(const std::string& Message) {
  if (GlobalSettings.Logging) AddinLog(Message);
}

void LogError(const std::exception& e) { Log(std::string("Error: ") + e.what()); }

std::string Num(int64_t Value) { return std::to_string(Value); }

std::string Cut(const std::string& Text, size_t Width) { return Text.size() > Width ? Text.substr(0, Width) : Text; }

std::string UpperAscii(std::string Text) {
  for (char& c : Text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return Text;
}

// Whether the account synchronises the kind of a folder type given as text
// in an index record; False for anything but the five types.
bool KindEnabled(const TUserSetting& S, const std::string& FolderType) {
  if (FolderType == "9") return S.DoEvents;
  if (FolderType == "10") return S.Contacts;
  if (FolderType == "11") return S.DoJournal;
  if (FolderType == "12") return S.DoNotes;
  if (FolderType == "13") return S.DoTasks;
  return false;
}

bool TypeEnabled(const TUserSetting& S, int32_t FolderType) { return KindEnabled(S, Num(FolderType)); }

// The entry ID of an Outlook item as the folder tables and the index hold it.
std::string EntryIDOf(const Variant& Item) { return Cut(UpperAscii(Item.Get("EntryID").ToUTF8()), EntryIDWidth); }

// The account's own change of EntryID still waits in the queue.
bool ChangeQueued(TUserSetting& S, const std::string& EntryID) {
  TItemObject queued;
  return S.Queue != nullptr && S.Queue->Find(EntryID, kkEntryID, queued);
}

// An account whose runs send no Outlook changes (SynchroToServer off) has
// the server as its only source: a change of its own waiting in the queue
// does not hold the server's version back.
bool ServerOnly(const TUserSetting& S) { return !S.SynchroToServer; }

// Drops the queued change of EntryID that the server's version replaced.
void DropQueuedChange(TServerPhase& P, const std::string& EntryID) {
  P.Setting.Queue->Remove(EntryID, kkEntryID);
  P.QueueChanged = true;
  Log("Queue: Outlook change of " + EntryID + " dropped, the server's version replaces it");
}

// A list answer the phase can work with: a header with the id column, not
// refused. Without a header line the session counts as broken.
bool ReadListAnswer(TUserSetting& S, const std::string& Answer, bool Refused, const char* IDColumn,
                    TAnswerTable& Table) {
  Table.Parse(Answer);
  if (!Table.HasHeader) {
    S.SessionOK = false;
    return false;
  }
  if (Refused) return false;
  const std::string id = platform::LowerCase(IDColumn);
  for (const THeaderIndex& field : Table.Index)
    if (field.Name == id) return true;
  return false;
}

// Detaches the account's folder handlers while the engine writes into
// Outlook, and attaches them again.
class TSuspendGuard {
 public:
  explicit TSuspendGuard(TUserSetting& S) : FSetting(S) { SetSuspended(FSetting, true); }
  ~TSuspendGuard() {
    try {
      SetSuspended(FSetting, false);
    } catch (const std::exception& e) {
      LogError(e);
    }
  }
  TSuspendGuard(const TSuspendGuard&) = delete;
  TSuspendGuard& operator=(const TSuspendGuard&) = delete;

 private:
  TUserSetting& FSetting;
};

void ShowCount(TServerPhase& P) { UpdateSyncProgress(0, ++P.ItemCount, 4, 0); }

// The walks stop when the session is down, or when the account's lists met
// a write failure (nothing more is made that could not be recorded).
bool WalkStopped(TUserSetting& S) {
  if (!S.SessionOK) {
    Log("Groupware communication error");
    return true;
  }
  if (!ItemListsWriteError(S).empty()) {
    Log("Item lists not saved, server synchronization stopped");
    return true;
  }
  return false;
}

// Moves Item into the Outlook folder of Path (Outlook naming) when it lies
// elsewhere; EntryID becomes the moved item's. True when the item is where
// it is to be, or when there is no folder to move it to; False (logged)
// when the move failed.
bool MoveToServerFolder(TUserSetting& S, Variant& Item, int32_t FolderType, const std::string& Path,
                        std::string& EntryID) {
  try {
    std::string current;
    GetItemFolderPath(Item, S, false, current);
    if (current == Path) return true;
    Variant root, folder;
    if (!GetFolderForPath(S, root, FolderType, Path, folder)) return true;
    Variant moved = Item.Call("Move", {folder});
    const std::string id = EntryIDOf(moved);
    if (id.empty()) throw platform::Exception("The moved item has no entry ID.");
    Item = moved;
    EntryID = id;
    return true;
  } catch (const std::exception& e) {
    LogError(e);
    return false;
  }
}

// Step "counters differ": download, move, and the index record updated.
// True when the index changed.
bool DownloadChangedItem(TServerPhase& P, int32_t N, const TTableItem& Row, TItemObject Record,
                         const TObjectItem& Element) {
  TUserSetting& S = P.Setting;
  Log("Groupware item changed " + Record.GroupwareID + ", synchronzing to Outlook" + " " + Record.FolderType);
  const bool queued = ChangeQueued(S, Row.EntryID);
  if (queued && !ServerOnly(S)) {
    Log("Queue: Outlook change of " + Row.EntryID + " not sent yet, item not synchronized");
    return false;
  }
  Variant item;
  if (!GetOutlookItem(S, Row.EntryID, N, item)) return false;
  TSuspendGuard suspended(S);
  ShowCount(P);
  Variant written = item;
  if (!WriteOutlookItem(S, written, N, Record.GroupwareID, false, false)) return false;
  std::string entryID = Row.EntryID;
  if (!MoveToServerFolder(S, item, N, Element.Folder, entryID)) return false;
  Record.EntryID = entryID;
  Record.Counter = Num(Element.EditCounter);
  S.Index->Update(Row.EntryID, Record, kkEntryID);
  if (queued) DropQueuedChange(P, Row.EntryID);
  return true;
}

// One row of the folder table; True when the index changed.
bool CompareRow(TServerPhase& P, int32_t N, const TTableItem& Row) {
  TUserSetting& S = P.Setting;
  TGroupwareList& list = P.ListOf(N);
  TItemObject record;
  if (!S.Index->Find(Row.EntryID, kkEntryID, record) || record.GroupwareID.empty()) {
    if (S.Fresh) {
      auto& match = ServerPhaseHooks().MatchItemByContent;
      const bool matched = match && match(S, N, Row.EntryID, list.Items);
      Log("Item " + Row.EntryID + " not found in index table, groupware match: " + (matched ? "1" : "0"));
      return matched;
    }
    return false;  // new in Outlook: the queue sends it
  }
  TObjectItem* element = list.Find(record.GroupwareID);
  if (element == nullptr) {
    Log("Groupware item deleted " + record.GroupwareID + ", deleting item from Outlook" + " " + record.FolderType);
    const bool queued = ChangeQueued(S, Row.EntryID);
    if (queued && !ServerOnly(S)) {
      Log("Queue: Outlook change of " + Row.EntryID + " not sent yet, item kept");
      return false;
    }
    Variant item;
    if (GetOutlookItem(S, Row.EntryID, N, item)) item.Call("Delete");
    if (queued) DropQueuedChange(P, Row.EntryID);
    return false;  // the record goes with the pruning
  }
  element->Matched = 1;
  if (Num(element->EditCounter) != record.Counter) return DownloadChangedItem(P, N, Row, record, *element);
  const std::string path = Row.Folder != nullptr ? Row.Folder->Path() : "";
  if (element->Folder != path) {
    Log("Queue: update Groupware item " + Row.EntryID + " " + record.GroupwareID + " " + record.FolderType);
    QueueItem(S, Row.EntryID, "C", false, Num(N));
  }
  return false;
}

}  // namespace

// ---- the lists ------------------------------------------------------------------------------------------
TObjectItem* TGroupwareList::Find(const std::string& GroupwareID) {
  if (GroupwareID.empty()) return nullptr;
  auto it = FByID.find(UpperAscii(Cut(GroupwareID, GroupwareIDWidth)));
  return it == FByID.end() ? nullptr : &Items[it->second];
}

void TGroupwareList::Clear() {
  Items.clear();
  FByID.clear();
}

void TGroupwareList::Add(const TObjectItem& Item) {
  if ((Item.Flags & oiSkipped) != 0 || Item.GroupwareID.empty()) {
    TObjectItem skipped;
    skipped.Flags = oiSkipped;
    Items.push_back(skipped);
    return;
  }
  const std::string key = UpperAscii(Item.GroupwareID);
  auto it = FByID.find(key);
  if (it != FByID.end()) {
    Items[it->second] = Item;
    return;
  }
  FByID.emplace(key, Items.size());
  Items.push_back(Item);
}

std::string EventListFields(bool Fresh) {
  return std::string("Evn_EditCounter, EvnClass, EvnFolder, EvnShareType") + (Fresh ? ", EvnTitle" : "");
}

std::string ContactListFields(bool Fresh) {
  return std::string("Itm_EditCounter, ItmClass, ItmFolder, ItmShareType") + (Fresh ? ", ItmClassifyAs" : "");
}

void ParseGroupwareList(TUserSetting& Setting, const TAnswerTable& Answer, bool Contacts, TGroupwareList& List) {
  List.Clear();
  const bool privateHidden = (Setting.AccessRights & 1) == 0 && (Setting.AccessRights & 4) == 0;
  for (size_t row = 0; row < Answer.Lines.size(); ++row) {
    auto field = [&](const char* Name) { return Answer.Field(row, Name); };
    TObjectItem item;
    item.ShareType = Cut(field(Contacts ? "ItmShareType" : "EvnShareType"), 2);
    item.ItemClass = Cut(field(Contacts ? "ItmClass" : "EvnClass"), 2);
    if (Contacts && item.ItemClass.empty()) item.ItemClass = "C";
    item.GroupwareID = Cut(field(Contacts ? "ITM_ID" : "EVN_ID"), GroupwareIDWidth);
    if ((privateHidden && item.ShareType == "P") || !IsClassEnabled(Setting, item.ItemClass) ||
        item.GroupwareID.empty()) {
      item.Flags = oiSkipped;
      List.Add(item);
      continue;
    }
    item.Folder = field(Contacts ? "ItmFolder" : "EvnFolder");
    ServerToOutlookPath(item.Folder, Contacts ? ftContacts : ClassToFolderType(item.ItemClass));
    item.EditCounter =
        static_cast<int32_t>(LeadingDecimal(field(Contacts ? "Itm_EditCounter" : "Evn_EditCounter"), true, INT32_MAX));
    if (Setting.Fresh) item.Title = Trim(field(Contacts ? "ItmClassifyAs" : "EvnTitle"));
    List.Add(item);
  }
}

void ParseGroupwareLists(TServerPhase& Phase) {
  ParseGroupwareList(Phase.Setting, Phase.EventAnswer, false, Phase.Events);
  ParseGroupwareList(Phase.Setting, Phase.ContactAnswer, true, Phase.Contacts);
}

// ---- server folders --------------------------------------------------------------------------------------
void EnsureGroupwareFolders(TUserSetting& Setting) {
  try {
    std::string answer;
    bool refused = false;
    Setting.SendCommand(answer, refused, "getfolderlist", Setting.GroupSession, "", "", "");
    TAnswerTable table;
    table.Parse(answer);
    if (!table.HasHeader) Setting.SessionOK = false;
    if (!Setting.SessionOK || refused) return;
    std::unordered_set<std::string> listed;
    for (size_t row = 0; row < table.Lines.size(); ++row) {
      const std::string path = table.Field(row, "FDR_ID");
      if (!path.empty()) listed.insert(UpperAscii(path));
    }
    TFolderList* folders = FolderListOf(Setting);
    if (folders == nullptr) return;
    for (TFolderItem* folder : folders->Items()) {
      const int32_t type = folder->FolderType;
      if (type == ftNone || !TypeEnabled(Setting, type)) continue;
      std::string path = folder->Path();
      if (path.empty() || path == RootFolderPath) continue;
      OutlookToServerPath(path, type);
      if (listed.count(UpperAscii(path)) != 0) continue;
      std::string letter, ignored;
      FolderTypeToClass(type, letter);
      Setting.SendCommand(ignored, "addfolder", Setting.GroupSession, path, letter, "");
      listed.insert(UpperAscii(path));
    }
  } catch (...) {
  }
}

// ---- comparison and creation ---------------------------------------------------------------------------
void CompareExistingItems(TServerPhase& Phase, int32_t FolderType) {
  TUserSetting& S = Phase.Setting;
  const int32_t N = FolderType;
  if (S.Aborted) return;
  Log("Comparing existing items in folder type " + Num(N));
  std::vector<TTableItem> table;
  bool complete = true;
  if (!GetFolderTable(S, N, table, "", complete)) {
    Log("Could not get folder table");
    S.Aborted = true;
    return;
  }
  Log("Outlook items for folder type " + Num(N) + " " + "[" + Num(static_cast<int64_t>(table.size())) + "]");
  bool changed = false;
  for (size_t i = table.size(); i-- > 0;) {
    if (WalkStopped(S)) break;
    if (table[i].EntryID.empty()) continue;
    S.KeepAlive();
    try {
      if (CompareRow(Phase, N, table[i])) changed = true;
    } catch (const std::exception& e) {
      LogError(e);
    }
  }
  if (changed) S.Index->SaveToFile();
}

void CreateNewOutlookItems(TServerPhase& Phase, int32_t FolderType) {
  TUserSetting& S = Phase.Setting;
  const int32_t N = FolderType;
  if (S.Aborted) return;
  const bool contacts = N == ftContacts;
  Variant root;
  bool changed = false;
  for (TObjectItem& element : Phase.ListOf(N).Items) {
    if (element.Matched != 0 || (element.Flags & oiSkipped) != 0) continue;
    if (WalkStopped(S)) break;
    if (!contacts && ClassToFolderType(element.ItemClass) != N) continue;
    TItemObject record;
    if (S.Index->Find(element.GroupwareID, kkGroupwareID, record)) {
      // Its Outlook item is known, only not in the folder table (deleted
      // since the last scan, or in a folder that could not be read).
      element.Matched = 1;
      continue;
    }
    Log(std::string(contacts ? "New Groupware contact item " : "New Groupware event item ") + element.GroupwareID +
        ", synchronizing to Outlook" + " " + Num(N));
    ShowCount(Phase);
    try {
      Variant folder;
      GetFolderForPath(S, root, N, element.Folder, folder);
      Variant items = folder.Get("Items");
      Variant item = contacts && element.ItemClass == "L" ? items.Call("Add", {Variant(olDistributionListItem)})
                                                          : items.Call("Add");
      Variant written = item;
      if (!WriteOutlookItem(S, written, N, element.GroupwareID, true, false)) continue;
      element.Matched = 1;
      const std::string entryID = EntryIDOf(item);
      if (entryID.empty() || S.Index->Find(entryID, kkEntryID, record)) continue;
      record.EntryID = entryID;
      record.GroupwareID = element.GroupwareID;
      record.Counter = Num(element.EditCounter);
      record.FolderType = Num(N);
      S.Index->Put(entryID, record, kkEntryID);
      changed = true;
    } catch (const std::exception& e) {
      LogError(e);
    }
  }
  if (changed) S.Index->SaveToFile();
}

void SyncFolderType(TServerPhase& Phase, int32_t FolderType) {
  Phase.ItemCount = 0;
  CompareExistingItems(Phase, FolderType);
  CreateNewOutlookItems(Phase, FolderType);
  UpdateSyncProgress(0, 0, 4, 0);
}

void PruneItemIndex(TServerPhase& Phase) {
  TUserSetting& S = Phase.Setting;
  bool deleted = false;
  TItemObject record;
  for (bool more = S.Index->First(kkGroupwareID, record); more; more = S.Index->Next(kkGroupwareID, record)) {
    if (record.GroupwareID.empty() || !KindEnabled(S, record.FolderType)) continue;
    if (Phase.Events.Find(record.GroupwareID) != nullptr || Phase.Contacts.Find(record.GroupwareID) != nullptr)
      continue;
    S.Index->DeleteCurrent(kkGroupwareID);
    deleted = true;
    // The unsent change of an item the server deleted goes along (a
    // two-way account sends it: the item goes back to the server).
    if (ServerOnly(S) && ChangeQueued(S, record.EntryID)) DropQueuedChange(Phase, record.EntryID);
  }
  if (deleted) S.Index->SaveToFile();
}

// ---- the phase --------------------------------------------------------------------------------------------
void ProcessGroupwareItems(TUserSetting& Setting) {
  if (Setting.Aborted || Setting.Index == nullptr) return;
  TServerPhase phase(Setting);
  Log("Reading Groupware event items");
  if (Setting.Fresh) EnsureGroupwareFolders(Setting);

  bool listsOK = true;
  std::string answer;
  bool refused = false;
  Setting.SendCommand(answer, refused, "geteventlist", Setting.GroupSession, "", EventListFields(Setting.Fresh), "");
  listsOK = ReadListAnswer(Setting, answer, refused, "EVN_ID", phase.EventAnswer) && listsOK;
  Log("Reading Groupware contact items");
  Setting.SendCommand(answer, refused, "getcontactlist", Setting.GroupSession, "", ContactListFields(Setting.Fresh),
                      "");
  listsOK = ReadListAnswer(Setting, answer, refused, "ITM_ID", phase.ContactAnswer) && listsOK;
  if (!Setting.SessionOK || !listsOK) {
    Log("Groupware communication error");
    return;
  }

  ParseGroupwareLists(phase);
  Log("Groupware event items parsing done [" + Num(phase.Events.Count()) + "]");
  Log("Groupware contact items parsing done [" + Num(phase.Contacts.Count()) + "]");
  for (int32_t type : PhaseOrder)
    if (TypeEnabled(Setting, type) && ItemListsWriteError(Setting).empty()) SyncFolderType(phase, type);

  if (Setting.SessionOK && !Setting.Aborted && ItemListsWriteError(Setting).empty()) {
    PruneItemIndex(phase);
    Setting.Fresh = false;
  }
  if (phase.QueueChanged) Setting.Queue->SaveToFile();
}

}  // namespace qz
