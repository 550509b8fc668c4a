#include "sync/uOutlookEvents.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iterator>

#include <mutex>
#include <unordered_map>
#include <vector>

#include "base/GlobalLockUnit.h"
#include "base/MimeUnit.h"
#include "platform/win/Clock.h"
#include "sync/ItemsListUnit.h"
#include "sync/SettingsUnit.h"
#include "sync/SyncControlUnit.h"

namespace qz {

using namespace platform;

namespace {

// What this unit keeps per account.
struct TAccountEvents {
  uint64_t QuietUntil = 0;
  // Items the engine saved since the account's run began: entry ID -> the
  // LastModificationTime of each of its saves. One write may save an item
  // several times (a series before its occurrences, per occurrence, at the
  // end), and the events of those saves may be handled after the write has
  // ended, each carrying the stamp of its own save.
  std::unordered_map<std::string, std::vector<double>> OwnWrites;
};

// Guards the table below; held only for a lookup or a change of it. Lock 0,
// when taken too, is always taken first.
std::mutex& StateLock() {
  static std::mutex m;
  return m;
}

std::unordered_map<const TUserSetting*, TAccountEvents>& States() {
  static std::unordered_map<const TUserSetting*, TAccountEvents> states;
  return states;
}

void Log(const std::string& Message) {
  if (GlobalSettings.Logging) AddinLog(Message);
}

void LogError(const std::exception& e) { Log(std::string("Error: ") + e.what()); }

// Whether the account synchronises the kind of a folder type; any other type passes.
bool KindEnabled(const TUserSetting& Setting, int32_t FolderType) {
  switch (FolderType) {
    case ftCalendar: return Setting.DoEvents;
    case ftContacts: return Setting.Contacts;
    case ftJournal: return Setting.DoJournal;
    case ftNotes: return Setting.DoNotes;
    case ftTasks: return Setting.DoTasks;
    default: return true;
  }
}

// The mapped folder of an entry ID and its account, over every account in
// UserSettings order.
bool FindFolderAccount(const std::string& EntryID, TUserSetting*& Setting, TFolderItem*& Item) {
  Setting = nullptr;
  Item = nullptr;
  if (EntryID.empty() || !UserSettings) return false;
  for (int32_t i = 0; i < UserSettings->Count(); ++i) {
    auto* s = static_cast<TUserSetting*>(UserSettings->Get(i));
    if (s && FindMappedFolder(EntryID, s, Item)) {
      Setting = s;
      return true;
    }
  }
  return false;
}

// An object property as text; '' when it cannot be read.
std::string TextOrEmpty(const Variant& Obj, const char* Name) {
  try {
    return Obj.Get(Name).ToUTF8();
  } catch (const std::exception&) {
    return "";
  }
}

// Whether the account noted this very save of the item.
bool IsOwnWrite(const TUserSetting& Setting, const std::string& EntryID, bool HasStamp, double Stamp) {
  if (!HasStamp) return false;
  std::lock_guard<std::mutex> l(StateLock());
  auto account = States().find(&Setting);
  if (account == States().end()) return false;
  auto note = account->second.OwnWrites.find(EntryID);
  if (note == account->second.OwnWrites.end()) return false;
  return std::find(note->second.begin(), note->second.end(), Stamp) != note->second.end();
}

// A record a handler queues: "C" with the item's stamp as the event brought
// it (New False), or a folder record (New True).
struct TEventRecord {
  TUserSetting* Setting = nullptr;
  std::string EntryID, Action, FolderType;
  bool New = false;
  bool HasStamp = false;
  double Stamp = 0;
};

// Records whose handler found lock 0 taken, in the order they came
// (guarded by StateLock).
std::vector<TEventRecord>& Parked() {
  static std::vector<TEventRecord> parked;
  return parked;
}

// Queues one record unless it is the echo of a noted write (lock 0 held).
void WriteRecord(const TEventRecord& Record) {
  if (!Record.New && IsOwnWrite(*Record.Setting, Record.EntryID, Record.HasStamp, Record.Stamp)) return;
  QueueItem(*Record.Setting, Record.EntryID, Record.Action, Record.New, Record.FolderType);
}

// Whether the account is still in UserSettings (lock 0 held: the settings
// load empties and refills the list under it).
bool Listed(const TUserSetting* Setting) {
  if (!UserSettings) return false;
  for (int32_t i = 0; i < UserSettings->Count(); ++i)
    if (UserSettings->Get(i) == Setting) return true;
  return false;
}

// Queues the parked records of the accounts still listed (lock 0 held).
void WriteParked() {
  std::vector<TEventRecord> records;
  {
    std::lock_guard<std::mutex> l(StateLock());
    records.swap(Parked());
  }
  for (const TEventRecord& r : records)
    if (Listed(r.Setting)) WriteRecord(r);
}

// Lock 0, taken only when no other thread holds it. Outlook's thread must
// not wait for it: a thread that holds it may be calling into Outlook (the
// settings load and save map the folders under it), and Outlook serves that
// call only when its thread is free. Without a lock table nothing is taken
// and the lock counts as held, as EnterGlobalLock does.
class TLockZeroIfFree {
 public:
  TLockZeroIfFree() : FLock(GlobalLocks[lkGeneral].load()) { FHeld = !FLock || FLock->TryEnter(); }
  ~TLockZeroIfFree() {
    if (FLock && FHeld) FLock->Leave();
  }
  TLockZeroIfFree(const TLockZeroIfFree&) = delete;
  TLockZeroIfFree& operator=(const TLockZeroIfFree&) = delete;
  bool Held() const { return FHeld; }

 private:
  TCriticalSection* FLock;
  bool FHeld = false;
};

std::atomic<int64_t> gLongestLockNs{0};
std::atomic<int64_t> gHeldBack{0};

// Queues Record after the records parked before it, or parks it while
// another thread holds lock 0.
void QueueFromEvent(TEventRecord Record) {
  const auto asked = std::chrono::steady_clock::now();
  TLockZeroIfFree lock;
  const int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - asked).count();
  for (int64_t longest = gLongestLockNs.load(); ns > longest && !gLongestLockNs.compare_exchange_weak(longest, ns);) {
  }
  if (!lock.Held()) {
    gHeldBack.fetch_add(1);
    std::lock_guard<std::mutex> l(StateLock());
    Parked().push_back(std::move(Record));
    return;
  }
  WriteParked();
  WriteRecord(Record);
}

TQZOutlookEvents* Handlers() { return dynamic_cast<TQZOutlookEvents*>(OutlookEvents.get()); }

// The handlers as the sinks hold them: the methods of OutlookEvents as it
// is when the event arrives.
void HandleItemChange(TObject* Sender, const TDispRef& Item) {
  if (TQZOutlookEvents* e = Handlers()) e->ItemChange(Sender, Item);
}
void HandleFolderChange(TObject* Sender, const TDispRef& Folder) {
  if (TQZOutlookEvents* e = Handlers()) e->FolderChange(Sender, Folder);
}
void HandleFolderAdd(TObject* Sender, const TDispRef& Folder) {
  if (TQZOutlookEvents* e = Handlers()) e->FolderAdd(Sender, Folder);
}

void SetItemsHandlers(TFolderItem& Folder, bool Attach) {
  if (Folder.ItemsSink) Folder.ItemsSink->OnItemChange = Attach ? TObjectEvent(HandleItemChange) : TObjectEvent();
}

void SetFoldersHandlers(TFolderItem& Folder, bool Attach) {
  if (!Folder.FoldersSink) return;
  Folder.FoldersSink->OnFolderChange = Attach ? TObjectEvent(HandleFolderChange) : TObjectEvent();
  Folder.FoldersSink->OnFolderAdd = Attach ? TObjectEvent(HandleFolderAdd) : TObjectEvent();
}

}  // namespace

// ---- the handlers ----------------------------------------------------------------------------------
namespace {
// Items the engine is writing: the entry IDs of each write in progress (on
// any thread), so their change events are known as the engine's whether
// Outlook raises them inside the engine's Save (Multithread 0) or queues them
// for its own thread while the worker has not stamped them yet.
struct TOwnWrite {
  const Variant* Item;              // read on the writer's thread only
  std::vector<std::string> EntryIDs;  // guarded by OwnWriteLock
};
std::mutex& OwnWriteLock() {
  static std::mutex m;
  return m;
}
std::vector<TOwnWrite*>& OwnWrites() {
  static auto* v = new std::vector<TOwnWrite*>;
  return *v;
}
thread_local std::vector<TOwnWrite*> tOwnWrites;  // this thread's writes, innermost last

// Notes the current entry ID of the thread's innermost write (a new item
// has one after its first save).
void NoteWritingEntry() {
  if (tOwnWrites.empty()) return;
  TOwnWrite* w = tOwnWrites.back();
  std::string id;
  try {
    id = w->Item->Get("EntryID").ToUTF8();
  } catch (const std::exception&) {
    return;
  }
  if (id.empty()) return;
  std::lock_guard<std::mutex> l(OwnWriteLock());
  if (std::find(w->EntryIDs.begin(), w->EntryIDs.end(), id) == w->EntryIDs.end()) w->EntryIDs.push_back(id);
}

bool BeingWritten(const std::string& EntryID) {
  if (EntryID.empty()) return false;
  std::lock_guard<std::mutex> l(OwnWriteLock());
  for (const TOwnWrite* w : OwnWrites())
    if (std::find(w->EntryIDs.begin(), w->EntryIDs.end(), EntryID) != w->EntryIDs.end()) return true;
  return false;
}
}  // namespace

void TQZOutlookEvents::ItemChange(TObject* Sender, const TDispRef& Item) {
  try {
    TUserSetting* setting = nullptr;
    TFolderItem* folder = nullptr;
    if (!FindFolderBySink(Sender, setting, folder)) return;
    if (!KindEnabled(*setting, folder->FolderType)) return;

    const Variant item(Item);
    const std::string entryId = item.Get("EntryID").ToUTF8();
    bool hasStamp = false;
    double stamp = 0;
    try {
      stamp = item.Get("LastModificationTime").ToDate();
      hasStamp = true;
    } catch (const std::exception&) {
      // Without a stamp the change cannot be the engine's: it is queued.
    }
    if (BeingWritten(entryId)) return;  // the engine is writing this item
    if (IsOwnWrite(*setting, entryId, hasStamp, stamp)) return;  // checked again when written
    TEventRecord record;
    record.Setting = setting;
    record.EntryID = entryId;
    record.Action = "C";
    record.FolderType = std::to_string(folder->FolderType);
    record.HasStamp = hasStamp;
    record.Stamp = stamp;
    QueueFromEvent(std::move(record));
    Log("Queue: Outlook item changed " + entryId);
  } catch (const std::exception& e) {
    LogError(e);
  } catch (...) {
  }
}

void TQZOutlookEvents::FolderChange(TObject* /*Sender*/, const TDispRef& Folder) {
  try {
    const Variant folder(Folder);
    const std::string entryId = TextOrEmpty(folder, "EntryID");
    TUserSetting* setting = nullptr;
    TFolderItem* mapped = nullptr;
    if (!FindFolderAccount(entryId, setting, mapped)) return;

    const std::string newName = folder.Get("Name").ToUTF8();
    std::string oldPath = mapped->Path();
    const size_t cut = oldPath.rfind('\\');
    const std::string last = cut == std::string::npos ? oldPath : oldPath.substr(cut + 1);
    if (newName == last) return;  // not a rename (its item count, for one)
    std::string newPath = cut == std::string::npos ? newName : oldPath.substr(0, cut + 1) + newName;
    mapped->SetPath(newPath);

    OutlookToServerPath(oldPath, mapped->FolderType);
    OutlookToServerPath(newPath, mapped->FolderType);
    TEventRecord record;
    record.Setting = setting;
    record.EntryID = entryId + "," + URLEncodeText(oldPath) + "," + URLEncodeText(newPath);
    record.Action = "F";
    record.FolderType = std::to_string(mapped->FolderType);
    record.New = true;
    QueueFromEvent(std::move(record));
  } catch (const std::exception& e) {
    LogError(e);
  } catch (...) {
  }
}

void TQZOutlookEvents::FolderAdd(TObject* /*Sender*/, const TDispRef& Folder) {
  try {
    const Variant folder(Folder);
    const std::string entryId = TextOrEmpty(folder, "EntryID");
    if (entryId.empty()) return;
    std::string parentId;
    try {
      parentId = folder.Get("Parent").Get("EntryID").ToUTF8();
    } catch (const std::exception&) {
    }
    TUserSetting* setting = nullptr;
    TFolderItem* parent = nullptr;
    if (!FindFolderAccount(parentId, setting, parent)) return;

    const int32_t type = ItemTypeToFolderType(folder.Get("DefaultItemType").ToInt(), false);
    if (type == ftNone) return;  // a mail or other folder
    std::string path = folder.Get("Name").ToUTF8();
    const std::string parentPath = parent->Path();
    if (!parentPath.empty() && parentPath != RootFolderPath) path = parentPath + "\\" + path;
    OutlookToServerPath(path, type);
    std::string letter;
    FolderTypeToClass(type, letter);
    TEventRecord record;
    record.Setting = setting;
    record.EntryID = entryId + "," + URLEncodeText(path) + "," + letter;
    record.Action = "B";
    record.FolderType = std::to_string(type);
    record.New = true;
    QueueFromEvent(std::move(record));
  } catch (const std::exception& e) {
    LogError(e);
  } catch (...) {
  }
}

std::unique_ptr<TObject> NewQZOutlookEvents() { return std::make_unique<TQZOutlookEvents>(); }

// ---- attaching and suspending -------------------------------------------------------------------------
void SetFolderEventHandlers(TFolderItem& Folder, bool Detach) {
  SetItemsHandlers(Folder, !Detach);
  SetFoldersHandlers(Folder, !Detach);
}

void SetSuspended(TUserSetting& Setting, bool Suspend) {
  if (TFolderList* list = FolderListOf(Setting)) {
    for (TFolderItem* folder : list->Items()) {
      try {
        if (Suspend) {
          SetFoldersHandlers(*folder, false);
        } else {
          SetFolderEventHandlers(*folder, false);
        }
      } catch (const std::exception& e) {
        LogError(e);
      }
    }
  }
  Setting.Suspended = Suspend;
  std::lock_guard<std::mutex> l(StateLock());
  States()[&Setting].QuietUntil = GetTickCount64() + QuietPeriodMs;
}

uint64_t AccountQuietUntil(const TUserSetting& Setting) {
  std::lock_guard<std::mutex> l(StateLock());
  auto account = States().find(&Setting);
  return account == States().end() ? 0 : account->second.QuietUntil;
}

// ---- the engine's own writes ------------------------------------------------------------------------------

std::shared_ptr<void> BeginOwnWrite(const Variant* Item) {
  auto* w = new TOwnWrite{Item, {}};
  {
    std::lock_guard<std::mutex> l(OwnWriteLock());
    OwnWrites().push_back(w);
  }
  tOwnWrites.push_back(w);
  NoteWritingEntry();
  return std::shared_ptr<void>(nullptr, [w](void*) {
    tOwnWrites.erase(std::remove(tOwnWrites.begin(), tOwnWrites.end(), w), tOwnWrites.end());
    {
      std::lock_guard<std::mutex> l(OwnWriteLock());
      OwnWrites().erase(std::remove(OwnWrites().begin(), OwnWrites().end(), w), OwnWrites().end());
    }
    delete w;
  });
}

void NoteOwnWrite(TUserSetting& Setting, const Variant& Item) {
  NoteWritingEntry();
  std::string entryId;
  double stamp = 0;
  try {
    entryId = Item.Get("EntryID").ToUTF8();
    stamp = Item.Get("LastModificationTime").ToDate();
  } catch (const std::exception& e) {
    LogError(e);
    return;
  }
  if (entryId.empty()) return;
  TGlobalLockGuard lock(lkGeneral);
  std::lock_guard<std::mutex> l(StateLock());
  std::vector<double>& stamps = States()[&Setting].OwnWrites[entryId];
  if (std::find(stamps.begin(), stamps.end(), stamp) == stamps.end()) stamps.push_back(stamp);
}

void QueueParkedRecords() {
  TGlobalLockGuard lock(lkGeneral);
  WriteParked();
}

TEventsLockStats EventsLockStats() { return {gLongestLockNs.load(), gHeldBack.load()}; }

void ClearOwnWrites(TUserSetting& Setting) {
  TGlobalLockGuard lock(lkGeneral);
  WriteParked();
  std::lock_guard<std::mutex> l(StateLock());
  auto account = States().find(&Setting);
  if (account != States().end()) account->second.OwnWrites.clear();
}

void ForgetAccountEvents(TUserSetting& Setting) {
  TGlobalLockGuard lock(lkGeneral);
  std::lock_guard<std::mutex> l(StateLock());
  States().erase(&Setting);
  std::erase_if(Parked(), [&](const TEventRecord& r) { return r.Setting == &Setting; });
}

// ---- the change queue ---------------------------------------------------------------------------------------
bool QueueItem(TUserSetting& Setting, const std::string& EntryID, const std::string& Action, bool New,
               const std::string& FolderType) {
  TGlobalLockGuard lock(lkGeneral);
  if (!Setting.Queue) return false;
  TItemObject record;
  if (New) {
    record.EntryID = EntryID;
    record.FolderType = FolderType;
  } else if (!Setting.Index || !Setting.Index->Find(EntryID, kkEntryID, record)) {
    return false;
  }
  record.Counter = Action;
  Setting.Queue->Put(record.EntryID, record, kkEntryID);
  return true;
}

}  // namespace qz
