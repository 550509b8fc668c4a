#include "sync/OutlookQueueUnit.h"

#include <vector>

#include "base/MimeUnit.h"
#include "base/NumberUnit.h"
#include "base/StringUnit.h"
#include "sync/FolderMapUnit.h"
#include "sync/ItemsListUnit.h"
#include "sync/SendItemUnit.h"
#include "sync/SettingsUnit.h"
#include "sync/SyncControlUnit.h"
#include "sync/SyncProgressFormUnit.h"
#include "sync/uOutlookEvents.h"

namespace qz {

using platform::Variant;

namespace {

void Log(const std::string& Message) {
  if (GlobalSettings.Logging) AddinLog(Message);
}

bool IsLostCreate(const TItemObject& Record) {
  return Record.Counter == "A" && Record.GroupwareID == LostCreateMark;
}

// An edit counter is read as its leading digits, unsigned, up to thirteen.
constexpr int64_t kMaxCounter = 9999999999999;

// What became of a record taken off the queue.
enum class TOutcome {
  Done,     // consumed: sent, or nothing to send
  Requeue,  // back to its place, as Record now stands
};

// Puts Record back at its place. When a newer record of its entry ID was
// queued meanwhile, that one wins; a lost-create mark is carried over to it.
void Requeue(TUserSetting& Setting, const TItemObject& Record, int64_t Ticket) {
  Log("Queue: kept for the next run " + Record.Counter + " " + Record.EntryID);
  if (Setting.Queue->PutBack(Record, Ticket) || !IsLostCreate(Record)) return;
  TItemObject newer;
  if (Setting.Queue->Find(Record.EntryID, kkEntryID, newer) && newer.Counter == "A" && newer.GroupwareID.empty()) {
    newer.GroupwareID = LostCreateMark;
    Setting.Queue->Update(Record.EntryID, newer, kkEntryID);
  }
}

void IndexItem(TUserSetting& Setting, const std::string& EntryID, const std::string& GroupwareID,
               const std::string& FolderType) {
  TItemObject index;
  index.EntryID = EntryID;
  index.GroupwareID = GroupwareID;
  index.Counter = "0";
  index.FolderType = FolderType;
  Setting.Index->Put(EntryID, index, kkEntryID);
}

// "C": sends the item again; the index counter rises once the server took it.
TOutcome ProcessChange(TUserSetting& Setting, TItemObject& Record) {
  if (Record.EntryID.empty()) return TOutcome::Done;
  Variant item;
  if (!GetOutlookItem(Setting, Record.EntryID, TextToNum(Record.FolderType), item)) return TOutcome::Done;
  if (Record.GroupwareID.empty()) return TOutcome::Done;
  TItemObject index;
  if (!Setting.Index->Find(Record.GroupwareID, kkGroupwareID, index)) return TOutcome::Done;
  Log("Updating item in Groupware " + Record.EntryID + " " + Record.GroupwareID + " " + Record.FolderType);
  std::string unused;
  if (SendGroupwareItem(Setting, item, GetItemFolderType(item), Record.GroupwareID, "", "", unused) !=
      TSendItemResult::Sent)
    return TOutcome::Requeue;
  if (Setting.Index->Find(Record.GroupwareID, kkGroupwareID, index)) {
    index.Counter = std::to_string(LeadingDecimal(index.Counter, false, kMaxCounter) + 1);
    Setting.Index->Update(Record.GroupwareID, index, kkGroupwareID);
  }
  return TOutcome::Done;
}

// "A": creates the item on the server and indexes it.
TOutcome ProcessNew(TUserSetting& Setting, TItemObject& Record) {
  if (Record.EntryID.empty()) return TOutcome::Done;
  Variant item;
  if (!GetOutlookItem(Setting, Record.EntryID, TextToNum(Record.FolderType), item)) return TOutcome::Done;
  TItemObject indexed;
  if (Setting.Index->Find(Record.EntryID, kkEntryID, indexed) && !indexed.GroupwareID.empty()) {
    // Created already: the record outlived the create in a process that
    // ended before the queue was saved. The item goes whole as an update.
    Record.GroupwareID = indexed.GroupwareID;
    Record.Counter = "C";
    return ProcessChange(Setting, Record);
  }
  if ((Setting.AccessRights & 2) == 0) {
    // Only rights the server stated take the user's item away.
    if (!Setting.AccessRightsNumber) return TOutcome::Requeue;
    item.Call("Delete");
    return TOutcome::Done;
  }
  int32_t folderType = GetItemFolderType(item);
  if (folderType == ftNone) folderType = TextToNum(Record.FolderType);

  if (IsLostCreate(Record)) {
    std::string found;
    auto& find = OutlookQueueHooks().FindLostCreate;
    const bool hit = find && find(Setting, Record.EntryID, item, folderType, found);
    if (!Setting.SessionOK) return TOutcome::Requeue;
    Record.GroupwareID.clear();
    if (hit && !found.empty()) {
      // The lost create made it: link to that item and send it whole.
      Log("Item found in Groupware " + Record.EntryID + " " + found + " " + Record.FolderType);
      IndexItem(Setting, Record.EntryID, found, Record.FolderType);
      Record.GroupwareID = found;
      Record.Counter = "C";
      return ProcessChange(Setting, Record);
    }
  }

  std::string newId;
  const TSendItemResult result = SendGroupwareItem(Setting, item, folderType, "", "", "", newId);
  if (result == TSendItemResult::Failed) {
    // Without a session the create may have reached the server all the same.
    if (!Setting.SessionOK) Record.GroupwareID = LostCreateMark;
    return TOutcome::Requeue;
  }
  Log("Item added to Groupware " + Record.EntryID + " " + newId + " " + Record.FolderType);
  if (newId.empty()) return TOutcome::Done;
  IndexItem(Setting, Record.EntryID, newId, Record.FolderType);
  if (result == TSendItemResult::Incomplete) {
    // The item exists on the server; the rest of it goes as an update.
    Record.GroupwareID = newId;
    Record.Counter = "C";
    return TOutcome::Requeue;
  }
  return TOutcome::Done;
}

// "D": deletes the server item; the index record goes once the server took it.
TOutcome ProcessDelete(TUserSetting& Setting, const TItemObject& Record) {
  if (Record.GroupwareID.empty()) return TOutcome::Done;
  Log("Deleting item from Groupware " + Record.EntryID + " " + Record.GroupwareID + " " + Record.FolderType);
  if (!DeleteGroupwareItem(Setting, Record.GroupwareID, TextToNum(Record.FolderType))) return TOutcome::Requeue;
  Setting.Index->Remove(Record.GroupwareID, kkGroupwareID);
  return TOutcome::Done;
}

// "B", "F", "R": the folder command of the record's composite entry ID.
TOutcome ProcessFolder(TUserSetting& Setting, const TItemObject& Record) {
  const std::string& action = Record.Counter;
  if (Record.EntryID.empty() || (action == "R" && Record.GroupwareID.empty())) return TOutcome::Done;
  const std::string path = URLDecodeText(GetToken(Record.EntryID, 1, ','), false);
  if (path.empty()) return TOutcome::Done;
  bool sent;
  if (action == "B")
    sent = SendFolderCommand(Setting, path, GetToken(Record.EntryID, 2, ','), true);
  else if (action == "F")
    sent = SendFolderCommand(Setting, path, URLDecodeText(GetToken(Record.EntryID, 2, ','), false), false);
  else
    sent = SendFolderCommand(Setting, path, "", false);
  return sent ? TOutcome::Done : TOutcome::Requeue;
}

TOutcome ProcessRecord(TUserSetting& Setting, TItemObject& Record) {
  const std::string& action = Record.Counter;
  if (action == "A") return ProcessNew(Setting, Record);
  if (action == "C") return ProcessChange(Setting, Record);
  if (action == "D") return ProcessDelete(Setting, Record);
  if (action == "B" || action == "F" || action == "R") return ProcessFolder(Setting, Record);
  return TOutcome::Done;  // an unknown action
}

}  // namespace

TOutlookQueueHooks& OutlookQueueHooks() {
  static TOutlookQueueHooks hooks;
  return hooks;
}

// ---- the scan -----------------------------------------------------------------------------------------
void ScanOutlookFolder(TUserSetting& Setting, int32_t FolderType) {
  if (Setting.Aborted) return;
  const std::string type = std::to_string(FolderType);
  Log("Processing deleted and added items in folder type " + type);
  std::vector<TTableItem> table;
  bool complete = true;
  if (!GetFolderTable(Setting, FolderType, table, "", complete)) {
    Log("Could not get folder table");
    Setting.Aborted = true;
    return;
  }
  if (!Setting.Index || !Setting.Queue) return;

  if (!table.empty()) {
    Log("Outlook items for folder type " + type + " [" + std::to_string(table.size()) + "]");
    Setting.KeepAlive();
    try {
      TItemObject found;
      for (const TTableItem& row : table) {
        if (row.EntryID.empty() || Setting.Index->Find(row.EntryID, kkEntryID, found)) continue;
        if (Setting.Queue->Find(row.EntryID, kkEntryID, found) && IsLostCreate(found)) continue;
        QueueItem(Setting, row.EntryID, "A", true, type);
        Log("Queue: new Outlook item found " + row.EntryID);
      }
    } catch (const std::exception& e) {
      Log(std::string("Error: ") + e.what());
    }
  }

  if (!complete) {
    // The items of a folder that could not be read are not gone.
    Log("Deleted items not looked for in folder type " + type);
    return;
  }
  std::vector<TItemObject> records;
  TItemObject record;
  for (bool more = Setting.Index->First(kkEntryID, record); more; more = Setting.Index->Next(kkEntryID, record))
    records.push_back(record);
  for (const TItemObject& r : records) {
    Setting.KeepAlive();
    if (r.FolderType != type || r.GroupwareID.empty() || r.EntryID.empty()) continue;
    bool present = false;
    for (const TTableItem& row : table)
      if (row.EntryID == r.EntryID) {
        present = true;
        break;
      }
    if (present) continue;
    QueueItem(Setting, r.EntryID, "D", false, type);
    Log("Queue: Outlook item deleted " + r.EntryID);
  }
}

// ---- the queue ----------------------------------------------------------------------------------------
void ProcessOutlookQueue(TUserSetting& Setting) {
  if (Setting.Aborted || !Setting.Index || !Setting.Queue) return;
  const int32_t total = Setting.Queue->Count();
  int32_t number = 0;
  TItemObject peek;
  // A run that ends without saving its lists (the process killed) leaves the
  // queue file as its last save wrote it, and the index perhaps without the
  // items it created: the next run would create them again. So while the
  // phase sends, every save marks each create as one the server may hold
  // already (a record being sent is still written); after such an end the
  // next run looks for the item before it creates it.
  bool creates = false;
  for (bool more = Setting.Queue->First(kkEntryID, peek); more && !creates; more = Setting.Queue->Next(kkEntryID, peek))
    creates = peek.Counter == "A" && peek.GroupwareID.empty();
  struct TMarkCreates {
    TItemsList& Queue;
    ~TMarkCreates() { Queue.SetSaveEdit(nullptr); }
  } marks{*Setting.Queue};
  Setting.Queue->SetSaveEdit([](TItemObject& r) {
    if (r.Counter == "A" && r.GroupwareID.empty()) r.GroupwareID = LostCreateMark;
  });
  if (creates) Setting.Queue->SaveToFile();
  for (bool more = Setting.Queue->First(kkEntryID, peek); more; more = Setting.Queue->Next(kkEntryID, peek)) {
    if (!Setting.SessionOK) {
      Log("Groupware communication error");
      break;  // what is left stays queued
    }
    if (!ItemListsWriteError(Setting).empty()) {
      Log("Item lists not saved, queue processing stopped");
      break;  // nothing more is sent that could not be recorded
    }
    PostSyncProgress(0, ++number, 4, total);
    TItemObject record;
    int64_t ticket = 0;
    if (!Setting.Queue->TakeCurrent(record, ticket)) continue;
    TOutcome outcome;
    try {
      outcome = ProcessRecord(Setting, record);
    } catch (const std::exception& e) {
      Log(std::string("Error: ") + e.what());
      outcome = TOutcome::Requeue;
    }
    if (outcome == TOutcome::Requeue)
      Requeue(Setting, record, ticket);
    else
      Setting.Queue->Settle(ticket);
  }
  PostSyncProgress(0, 0, 4, 0);
  Setting.Queue->SetSaveEdit(nullptr);
  Setting.Index->SaveToFile();
  Setting.Queue->SaveToFile();
}

bool DeleteGroupwareItem(TUserSetting& Setting, const std::string& GroupwareID, int32_t FolderType) {
  std::string letter = "C";
  if (FolderType != ftContacts) FolderTypeToClass(FolderType, letter);
  std::string answer;
  bool refused = false;
  const bool sent = Setting.SendCommand(answer, refused, FolderType == ftContacts ? "deletecontact" : "deleteevent",
                                        Setting.GroupSession, GroupwareID + ";" + "CLASS=" + letter, "", "");
  return sent && !refused;
}

bool SendFolderCommand(TUserSetting& Setting, const std::string& Path, const std::string& Second, bool Add) {
  if (Path.empty()) return false;
  std::string answer;
  bool refused = false;
  bool sent;
  if (Add)
    sent = Setting.SendCommand(answer, refused, "addfolder", Setting.GroupSession, Path, Second, "");
  else if (Second.empty())
    sent = Setting.SendCommand(answer, refused, "deletefolder", Setting.GroupSession, Path, "", "");
  else
    sent = Setting.SendCommand(answer, refused, "renamefolder", Setting.GroupSession, Path, Second, "");
  return sent && !refused && !answer.empty();
}

}  // namespace qz
