#include "sync/ItemsListUnit.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <vector>

#include "base/FileUnit.h"
#include "base/GlobalLockUnit.h"
#include "base/StringUnit.h"
#include "sync/SettingsUnit.h"

namespace qz {

int64_t ItemsListReadLimit = -1;
std::atomic<int64_t> ItemsListWrites{0};

namespace {

// A queue record with the stamp that fixes its place: stamps rise in queue
// order, and a record put back keeps the stamp it was taken off with.
class TQueuedItem : public TItemObject {
 public:
  int64_t Ticket = 0;
};

constexpr size_t kReadBlock = 65536;

std::string Cut(const std::string& s, size_t n) { return s.size() > n ? s.substr(0, n) : s; }

void Assign(TItemObject& To, const TItemObject& From) {
  To.EntryID = From.EntryID;
  To.GroupwareID = From.GroupwareID;
  To.Counter = From.Counter;
  To.FolderType = From.FolderType;
}

std::string& KeyOf(TItemObject& Record, int32_t KeyKind) {
  return KeyKind == kkGroupwareID ? Record.GroupwareID : Record.EntryID;
}

int32_t OtherKind(int32_t KeyKind) { return KeyKind == kkGroupwareID ? kkEntryID : kkGroupwareID; }

// Key equality of the hash collections: ASCII letters without case.
bool SameKey(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (LowerCaseChar(a[i]) != LowerCaseChar(b[i])) return false;
  return true;
}

std::string ErrorText(int Error) { return std::error_code(Error, std::generic_category()).message(); }

void LogError(const std::string& Message) { SettingsLog("Error: " + Message); }
void LogError(const std::exception& e) { LogError(std::string(e.what())); }

bool FileThere(const std::string& FileName) { return ::access(FileName.c_str(), F_OK) == 0; }

// Makes FileName an empty file unless it is there. False with Error := the
// failure.
bool MakeMark(const std::string& FileName, std::string& Error) {
  if (FileThere(FileName)) return true;
  const int fd = ::open(FileName.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    Error = "Cannot write " + FileName + ": " + ErrorText(errno);
    LogError(Error);
    return false;
  }
  ::close(fd);
  return true;
}

void RemoveFile(const std::string& FileName) {
  if (::unlink(FileName.c_str()) != 0 && errno != ENOENT)
    LogError("Cannot delete " + FileName + ": " + ErrorText(errno));
}

// A list of the account whose file base ends FileName failed to write
// during its run: the run mark becomes the unsaved mark.
void MarkUnsaved(const std::string& FileName) {
  std::string base;
  for (const char* ext : {IndexFileExt, QueueFileExt}) {
    const size_t n = std::char_traits<char>::length(ext);
    if (FileName.size() > n && FileName.compare(FileName.size() - n, n, ext) == 0)
      base = FileName.substr(0, FileName.size() - n);
  }
  if (base.empty() || !FileThere(base + RunMarkExt)) return;
  std::string error;
  if (::rename((base + RunMarkExt).c_str(), (base + UnsavedMarkExt).c_str()) != 0 &&
      !MakeMark(base + UnsavedMarkExt, error))
    return;
  SettingsLog("Item lists of " + base + " not saved: the next load links the items by content");
}

// Closes a descriptor on every way out.
class TFileHandle {
 public:
  explicit TFileHandle(int Fd) : FFd(Fd) {}
  ~TFileHandle() {
    if (FFd >= 0) ::close(FFd);
  }
  TFileHandle(const TFileHandle&) = delete;
  TFileHandle& operator=(const TFileHandle&) = delete;
  int Get() const { return FFd; }
  // Closes now; the error number of a failed close, else 0.
  int Close() {
    int fd = FFd;
    FFd = -1;
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int FFd;
};

// Writes Text to Target + ".tmp", flushes it to the disk and renames it
// over Target. Raises EInOutError ("Cannot write " + Target + ": " + the
// system's error text) on any failure; Target is then untouched.
void ReplaceFile(const std::string& Target, const std::string& Text) {
  std::string temp = Target + ".tmp";
  const auto failed = [&Target](int Error) {
    return platform::EInOutError("Cannot write " + Target + ": " + ErrorText(Error));
  };
  TFileHandle file(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (file.Get() < 0) throw failed(errno);
  try {
    size_t done = 0;
    while (done < Text.size()) {
      ssize_t n = ::write(file.Get(), Text.data() + done, Text.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw failed(errno);
      }
      done += static_cast<size_t>(n);
    }
    if (::fsync(file.Get()) != 0) throw failed(errno);
    if (int err = file.Close()) throw failed(err);
    if (::rename(temp.c_str(), Target.c_str()) != 0) throw failed(errno);
    ItemsListWrites.fetch_add(1, std::memory_order_relaxed);
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
}

// ---- the lists the saver watches ----
// Taken after lock 0 (never before it): a list leaves the set in its
// destructor before anything of it is freed, and the saver holds this lock
// while it writes a list, so a list cannot go while it is being written,
// even in a process whose lock table is empty.
std::mutex& WatchedLock() {
  static std::mutex m;
  return m;
}
std::vector<TItemsList*>& Watched() {
  static auto* v = new std::vector<TItemsList*>;
  return *v;
}

void Watch(TItemsList* List) {
  std::lock_guard<std::mutex> g(WatchedLock());
  if (std::find(Watched().begin(), Watched().end(), List) == Watched().end()) Watched().push_back(List);
}

void Unwatch(TItemsList* List) {
  std::lock_guard<std::mutex> g(WatchedLock());
  std::erase(Watched(), List);
}

}  // namespace

// ---- records and lines ----------------------------------------------------------------

void CutItemFields(TItemObject& Record) {
  Record.EntryID = Cut(Record.EntryID, EntryIDWidth);
  Record.GroupwareID = Cut(Record.GroupwareID, GroupwareIDWidth);
  Record.Counter = Cut(Record.Counter, CounterWidth);
  Record.FolderType = Cut(Record.FolderType, FolderTypeWidth);
}

std::string FormatItemLine(const std::string& EntryID, const std::string& GroupwareID, const std::string& Counter,
                           const std::string& FolderType) {
  return EntryID + ";" + GroupwareID + ";" + Counter + ";" + FolderType;
}

void ParseItemLine(const std::string& Line, TItemObject& Record) {
  Record.EntryID = GetToken(Line, 0, ';');
  Record.GroupwareID = GetToken(Line, 1, ';');
  Record.Counter = GetToken(Line, 2, ';');
  Record.FolderType = GetToken(Line, 3, ';');
}

// ---- the list ---------------------------------------------------------------------------

TItemsList::TItemsList(bool Hashed) : FHashed(Hashed) {
  TGlobalLockGuard lock(lkGeneral);
  if (FHashed) {
    ByGroupwareID = new THashObjectCollection;
    ByEntryID = new THashObjectCollection;
  } else {
    List = new TObjectCollection;
  }
}

TItemsList::~TItemsList() {
  TGlobalLockGuard lock(lkGeneral);
  Unwatch(this);
  CloseJournal();
  try {
    DoClear();
    for (TItemObject* r : FTaken) delete r;
    FTaken.clear();
  } catch (const std::exception& e) {
    LogError(e);
  }
  delete List;
  delete ByGroupwareID;
  delete ByEntryID;
}

int32_t TItemsList::Count() {
  TGlobalLockGuard lock(lkGeneral);
  return FCount;
}

std::string TItemsList::FileName() {
  TGlobalLockGuard lock(lkGeneral);
  return FFileName;
}

THashObjectCollection& TItemsList::ByKind(int32_t KeyKind) {
  return KeyKind == kkGroupwareID ? *ByGroupwareID : *ByEntryID;
}

// Hashed: whether any collection still leads to Record.
bool TItemsList::Reachable(TItemObject* Record) {
  for (int32_t kind : {kkGroupwareID, kkEntryID}) {
    const std::string& key = KeyOf(*Record, kind);
    if (!key.empty() && ByKind(kind).Get(key) == Record) return true;
  }
  return false;
}

// Hashed: takes Record out of both collections (only the entries that lead
// to it: a key held by another record stays that record's).
void TItemsList::Detach(TItemObject* Record) {
  for (int32_t kind : {kkGroupwareID, kkEntryID}) {
    const std::string& key = KeyOf(*Record, kind);
    if (!key.empty() && ByKind(kind).Get(key) == Record) ByKind(kind).Remove(key);
  }
}

// Hashed: enters Record under its id of the other kind when that id is free.
void TItemsList::AttachOther(TItemObject* Record, int32_t KeyKind) {
  int32_t other = OtherKind(KeyKind);
  const std::string& key = KeyOf(*Record, other);
  if (!key.empty() && ByKind(other).Get(key) == nullptr) ByKind(other).Put(key, Record);
}

int32_t TItemsList::IndexOfKey(const std::string& Key, int32_t KeyKind) {
  if (Key.empty()) return -1;
  for (int32_t i = 0; i < List->Count(); ++i)
    if (KeyOf(*static_cast<TItemObject*>(List->Get(i)), KeyKind) == Key) return i;
  return -1;
}

// List: deletes the record at Index, keeping the walk on the record it
// would have returned next.
void TItemsList::RemoveAt(int32_t Index) {
  auto* record = static_cast<TItemObject*>(List->Get(Index));
  List->Delete(Index);
  if (Index < Cursor) --Cursor;
  if (record == FCurrent) FCurrent = nullptr;
  delete record;
  --FCount;
  FChanged = true;
}

void TItemsList::DoClear() {
  if (FHashed) {
    std::unordered_set<TObject*> records;
    for (THashObjectCollection* c : {ByGroupwareID, ByEntryID}) {
      auto it = c->Hash->GetIterator();
      for (; it->HasCurrent(); it->Next()) records.insert(it->Value());
    }
    ByGroupwareID->Clear();
    ByEntryID->Clear();
    for (TObject* r : records) delete r;
  } else {
    List->FreeAll();
    Cursor = 0;
    FCurrent = nullptr;
  }
  FCount = 0;
  FChanged = true;
}

void TItemsList::Clear() {
  TGlobalLockGuard lock(lkGeneral);
  try {
    DoClear();
  } catch (const std::exception& e) {
    LogError(e);
  }
}

TItemObject* TItemsList::DoPut(const std::string& Key, const TItemObject& Record, int32_t KeyKind, bool MustExist) {
  if (!FHashed) {
    int32_t i = IndexOfKey(Key, KeyKind);
    if (i >= 0) {
      auto* record = static_cast<TItemObject*>(List->Get(i));
      Assign(*record, Record);
      FChanged = true;
      return record;
    }
    if (MustExist) return nullptr;
    auto record = std::make_unique<TQueuedItem>();
    Assign(*record, Record);
    record->Ticket = FNextTicket++;
    List->Add(record.get());
    ++FCount;
    FChanged = true;
    return record.release();
  }

  std::string key = Cut(Key, KeyKind == kkGroupwareID ? GroupwareIDWidth : EntryIDWidth);
  if (key.empty()) return nullptr;
  TItemObject fields;
  Assign(fields, Record);
  CutItemFields(fields);
  if (KeyOf(fields, KeyKind).empty()) KeyOf(fields, KeyKind) = key;

  THashObjectCollection& own = ByKind(KeyKind);
  auto* record = static_cast<TItemObject*>(own.Get(key));
  if (record == nullptr && MustExist) return nullptr;
  FChanged = true;
  if (record != nullptr && record->EntryID == fields.EntryID && record->GroupwareID == fields.GroupwareID) {
    Assign(*record, fields);  // same keys: only an id freed meanwhile is taken up
    AttachOther(record, KeyKind);
    return record;
  }

  std::unique_ptr<TItemObject> added;
  if (record == nullptr) {
    added = std::make_unique<TItemObject>();
    record = added.get();
  } else {
    Detach(record);
  }
  Assign(*record, fields);

  // Its own key of KeyKind: taken over from a record that holds it.
  const std::string& ownKey = KeyOf(*record, KeyKind);
  auto* previous = static_cast<TItemObject*>(own.Get(ownKey));
  own.Put(ownKey, record);
  if (added) {
    added.release();
    ++FCount;
  }
  if (previous != nullptr && previous != record && !Reachable(previous)) {
    delete previous;
    --FCount;
  }
  AttachOther(record, KeyKind);
  return record;
}

void TItemsList::Put(const std::string& Key, const TItemObject& Record, int32_t KeyKind) {
  TGlobalLockGuard lock(lkGeneral);
  TItemObject* stored = nullptr;
  try {
    stored = DoPut(Key, Record, KeyKind, false);
  } catch (const std::exception& e) {
    LogError(e);
  }
  if (stored) Journal(*stored);
}

void TItemsList::Update(const std::string& Key, const TItemObject& Record, int32_t KeyKind) {
  TGlobalLockGuard lock(lkGeneral);
  TItemObject* stored = nullptr;
  try {
    stored = DoPut(Key, Record, KeyKind, true);
  } catch (const std::exception& e) {
    LogError(e);
  }
  if (stored) Journal(*stored);
}

void TItemsList::Remove(const std::string& Key, int32_t KeyKind) {
  TGlobalLockGuard lock(lkGeneral);
  try {
    if (!FHashed) {
      int32_t i = IndexOfKey(Key, KeyKind);
      if (i >= 0) RemoveAt(i);
      return;
    }
    std::string key = Cut(Key, KeyKind == kkGroupwareID ? GroupwareIDWidth : EntryIDWidth);
    if (key.empty()) return;
    auto* record = static_cast<TItemObject*>(ByKind(KeyKind).Get(key));
    if (record == nullptr) return;
    Detach(record);
    delete record;
    --FCount;
    FChanged = true;
  } catch (const std::exception& e) {
    LogError(e);
  }
}

bool TItemsList::Find(const std::string& Key, int32_t KeyKind, TItemObject& Record) {
  TGlobalLockGuard lock(lkGeneral);
  try {
    if (!FHashed) {
      int32_t i = IndexOfKey(Key, KeyKind);
      if (i < 0) return false;
      Assign(Record, *static_cast<TItemObject*>(List->Get(i)));
      return true;
    }
    std::string key = Cut(Key, KeyKind == kkGroupwareID ? GroupwareIDWidth : EntryIDWidth);
    if (key.empty()) return false;
    auto* record = static_cast<TItemObject*>(ByKind(KeyKind).Get(key));
    if (record == nullptr) return false;
    Assign(Record, *record);
    return true;
  } catch (const std::exception& e) {
    LogError(e);
    return false;
  }
}

bool TItemsList::First(int32_t KeyKind, TItemObject& Record) {
  TGlobalLockGuard lock(lkGeneral);
  try {
    TObject* record;
    if (FHashed) {
      record = ByKind(KeyKind).First();
    } else {
      FCurrent = nullptr;
      Cursor = 0;
      if (List->Count() == 0) return false;
      record = List->Get(0);
      FCurrent = static_cast<TItemObject*>(record);
      Cursor = 1;
    }
    if (record == nullptr) return false;
    Assign(Record, *static_cast<TItemObject*>(record));
    return true;
  } catch (const std::exception& e) {
    LogError(e);
    return false;
  }
}

bool TItemsList::Next(int32_t KeyKind, TItemObject& Record) {
  TGlobalLockGuard lock(lkGeneral);
  try {
    TObject* record;
    if (FHashed) {
      record = ByKind(KeyKind).Next();
    } else {
      FCurrent = nullptr;
      if (Cursor < 0 || Cursor >= List->Count()) return false;
      record = List->Get(Cursor++);
      FCurrent = static_cast<TItemObject*>(record);
    }
    if (record == nullptr) return false;
    Assign(Record, *static_cast<TItemObject*>(record));
    return true;
  } catch (const std::exception& e) {
    LogError(e);
    return false;
  }
}

void TItemsList::DeleteCurrent(int32_t KeyKind) {
  TGlobalLockGuard lock(lkGeneral);
  try {
    if (!FHashed) {
      if (FCurrent != nullptr) RemoveAt(List->IndexOf(FCurrent));
      return;
    }
    THashObjectCollection& own = ByKind(KeyKind);
    auto* record = static_cast<TItemObject*>(own.Current());
    if (record == nullptr) return;
    own.DeleteCurrent();
    int32_t other = OtherKind(KeyKind);
    const std::string& key = KeyOf(*record, other);
    if (!key.empty() && ByKind(other).Get(key) == record) ByKind(other).Remove(key);
    delete record;
    --FCount;
    FChanged = true;
  } catch (const std::exception& e) {
    LogError(e);
  }
}

bool TItemsList::TakeCurrent(TItemObject& Record, int64_t& Ticket) {
  TGlobalLockGuard lock(lkGeneral);
  try {
    if (FHashed || FCurrent == nullptr) return false;
    Assign(Record, *FCurrent);
    Ticket = static_cast<TQueuedItem*>(FCurrent)->Ticket;
    auto taken = std::make_unique<TQueuedItem>();
    Assign(*taken, *FCurrent);
    taken->Ticket = Ticket;
    auto at = std::find_if(FTaken.begin(), FTaken.end(),
                           [&](TItemObject* r) { return static_cast<TQueuedItem*>(r)->Ticket > Ticket; });
    FTaken.insert(at, taken.get());
    taken.release();
    RemoveAt(List->IndexOf(FCurrent));
    return true;
  } catch (const std::exception& e) {
    LogError(e);
    return false;
  }
}

void TItemsList::DoSettle(int64_t Ticket) {
  for (auto it = FTaken.begin(); it != FTaken.end(); ++it) {
    if (static_cast<TQueuedItem*>(*it)->Ticket != Ticket) continue;
    delete *it;
    FTaken.erase(it);
    FChanged = true;
    return;
  }
}

void TItemsList::Settle(int64_t Ticket) {
  TGlobalLockGuard lock(lkGeneral);
  try {
    DoSettle(Ticket);
  } catch (const std::exception& e) {
    LogError(e);
  }
}

bool TItemsList::PutBack(const TItemObject& Record, int64_t Ticket) {
  TGlobalLockGuard lock(lkGeneral);
  try {
    if (FHashed) return false;
    DoSettle(Ticket);
    if (IndexOfKey(Record.EntryID, kkEntryID) >= 0) return false;
    int32_t at = 0;
    while (at < List->Count() && static_cast<TQueuedItem*>(List->Get(at))->Ticket < Ticket) ++at;
    auto record = std::make_unique<TQueuedItem>();
    Assign(*record, Record);
    record->Ticket = Ticket;
    List->Insert(at, record.get());
    record.release();
    ++FCount;
    FChanged = true;
    // The walk has passed this place: it must not hand the record out again.
    if (at <= Cursor) ++Cursor;
    return true;
  } catch (const std::exception& e) {
    LogError(e);
    return false;
  }
}

void TItemsList::DoAddLine(const std::string& Line) {
  if (Trim(Line).empty()) return;
  TItemObject record;
  ParseItemLine(Line, record);
  if (!FHashed) {
    DoPut("", record, kkEntryID, false);  // an empty key appends
    return;
  }
  if (record.EntryID.empty()) {
    DoPut(record.GroupwareID, record, kkGroupwareID, false);
    return;
  }
  TItemObject cut = record;
  CutItemFields(cut);
  auto* holder = static_cast<TItemObject*>(ByEntryID->Get(cut.EntryID));
  if (holder != nullptr && !cut.GroupwareID.empty() && !SameKey(holder->GroupwareID, cut.GroupwareID))
    DoPut(record.GroupwareID, record, kkGroupwareID, false);
  else
    DoPut(record.EntryID, record, kkEntryID, false);
}

void TItemsList::AddLine(const std::string& Line) {
  TGlobalLockGuard lock(lkGeneral);
  try {
    DoAddLine(Line);
  } catch (const std::exception& e) {
    LogError(e);
  }
}

bool TItemsList::LoadFromFile(const std::string& FileName) {
  TGlobalLockGuard lock(lkGeneral);
  const bool whole = LoadFile(FileName);
  try {
    ReplayJournal();
  } catch (const std::exception& e) {
    LogError(e);
  }
  return whole;
}

bool TItemsList::LoadFile(const std::string& FileName) {
  try {
    CloseJournal();
    FFileName = FileName;
    FIncomplete = false;
    FJournalBroken = false;
    FWriteError.clear();
    FRemoveAfterSave.clear();
    FUnjournaled.clear();
    DoClear();
    for (TItemObject* r : FTaken) delete r;
    FTaken.clear();
    TFileHandle file(::open(FileName.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.Get() < 0) {
      int err = errno;
      if (err == ENOENT || err == ENOTDIR) {
        FChanged = false;  // no file yet: nothing to write until a record comes
        return false;
      }
      throw platform::EInOutError("Cannot read " + FileName + ": " + ErrorText(err));
    }
    // Lines end at CR or LF; the empty lines between CR and LF are skipped.
    std::string line;
    std::vector<char> buffer(kReadBlock);
    int64_t total = 0;
    for (;;) {
      ssize_t n = ::read(file.Get(), buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      int err = n < 0 ? errno : 0;
      if (n < 0) n = 0;
      if (ItemsListReadLimit >= 0 && total + n > ItemsListReadLimit) {
        n = static_cast<ssize_t>(ItemsListReadLimit - total);
        err = EIO;
      }
      for (ssize_t i = 0; i < n; ++i) {
        char c = buffer[static_cast<size_t>(i)];
        if (c == '\r' || c == '\n') {
          DoAddLine(line);
          line.clear();
        } else {
          line += c;
        }
      }
      total += n;
      // The text after the last line end is not known to be whole: dropped.
      if (err != 0) throw platform::EInOutError("Cannot read " + FileName + ": " + ErrorText(err));
      if (n == 0) break;
    }
    if (!line.empty()) {
      // Every file written ends with a line end: this one was cut short by
      // something else. Its last line is not known to be whole: dropped,
      // and the file is written whole again by the next save.
      FChanged = true;
      LogError(FileName + " ends in a cut line; it is dropped");
      return false;
    }
    FChanged = false;  // the list is what the file holds
    return true;
  } catch (const std::exception& e) {
    FIncomplete = true;
    LogError(e);
    return false;
  }
}

// ---- the journal ----------------------------------------------------------------------------

void TItemsList::CloseJournal() {
  if (FJournal >= 0) ::close(FJournal);
  FJournal = -1;
}

// A record just stored goes to the journal; a failed append is logged and
// noted, and the journal takes nothing more until a save succeeds.
void TItemsList::Journal(const TItemObject& Record) {
  if (FFileName.empty()) return;
  if (!FJournalBroken) {
    try {
      AppendJournal(Record);
      FUnjournaled.erase(Record.EntryID);
      return;
    } catch (const std::exception& e) {
      LogError(e);
      FJournalBroken = true;
      CloseJournal();
      NoteWriteError(e.what());
    }
  }
  FUnjournaled.insert(Record.EntryID);
}

bool TItemsList::Unjournaled(const std::string& EntryID) {
  TGlobalLockGuard lock(lkGeneral);
  return FUnjournaled.count(EntryID) != 0;
}

void TItemsList::NoteWriteError(const std::string& Message) {
  if (!FWriteError.empty()) return;
  FWriteError = Message.empty() ? "Cannot write " + FFileName : Message;
  MarkUnsaved(FFileName);
}

// Appends Record's line to the journal of the remembered file in one write.
void TItemsList::AppendJournal(const TItemObject& Record) {
  if (FFileName.empty()) return;
  const std::string journal = FFileName + JournalFileExt;
  if (FJournal < 0) {
    FJournal = ::open(journal.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (FJournal < 0) throw platform::EInOutError("Cannot write " + journal + ": " + ErrorText(errno));
  }
  const std::string line = RecordLine(Record);
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(FJournal, line.data() + done, line.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw platform::EInOutError("Cannot write " + journal + ": " + ErrorText(errno));
    }
    done += static_cast<size_t>(n);
  }
}

// Stores each whole line of the remembered file's journal (hashed, as a file
// line; list, put by its EntryID); a line cut off by the end of the file is dropped and cut off the file too,
// so that the next record appended starts a line of its own.
void TItemsList::ReplayJournal() {
  CloseJournal();
  if (FFileName.empty()) return;
  const std::string journal = FFileName + JournalFileExt;
  if (::access(journal.c_str(), F_OK) != 0 && (errno == ENOENT || errno == ENOTDIR)) return;
  std::string text;
  if (!ReadWholeFile(journal, text)) throw platform::EInOutError("Cannot read " + journal);
  const size_t last = text.find_last_of("\r\n");
  const size_t whole = last == std::string::npos ? 0 : last + 1;
  if (whole < text.size()) {
    SettingsLog("Journal " + journal + " ends in a cut line; it is dropped");
    if (::truncate(journal.c_str(), static_cast<off_t>(whole)) != 0)
      throw platform::EInOutError("Cannot write " + journal + ": " + ErrorText(errno));
  }
  size_t start = 0;
  while (start < whole) {
    size_t end = text.find_first_of("\r\n", start);
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    if (Trim(line).empty()) continue;
    if (FHashed) {
      DoAddLine(line);
    } else {
      TItemObject record;
      ParseItemLine(line, record);
      DoPut(record.EntryID, record, kkEntryID, false);
    }
    FChanged = true;  // the file does not hold it yet
  }
}

// ---- saving -----------------------------------------------------------------------------------

std::string TItemsList::RecordLine(const TItemObject& Record) {
  const TItemObject* r = &Record;
  TItemObject edited;
  if (FSaveEdit) {
    Assign(edited, Record);
    FSaveEdit(edited);
    r = &edited;
  }
  return FormatItemLine(r->EntryID, r->GroupwareID, r->Counter, r->FolderType) + "\r\n";
}

std::string TItemsList::FileText() {
  std::string text;
  auto write = [this, &text](const TItemObject& record) { text += RecordLine(record); };
  if (!FHashed) {
    // The queued records and those taken off for sending, in ticket order.
    size_t t = 0;
    for (int32_t i = 0; i < List->Count(); ++i) {
      auto* r = static_cast<TQueuedItem*>(List->Get(i));
      for (; t < FTaken.size() && static_cast<TQueuedItem*>(FTaken[t])->Ticket < r->Ticket; ++t) write(*FTaken[t]);
      write(*r);
    }
    for (; t < FTaken.size(); ++t) write(*FTaken[t]);
    return text;
  }
  // Own iterators: a walk the caller has going keeps its cursor.
  for (auto it = ByEntryID->Hash->GetIterator(); it->HasCurrent(); it->Next())
    write(*static_cast<TItemObject*>(it->Value()));
  // Records whose EntryID another record holds are reachable by GroupwareID only.
  for (auto it = ByGroupwareID->Hash->GetIterator(); it->HasCurrent(); it->Next()) {
    auto* r = static_cast<TItemObject*>(it->Value());
    if (!r->EntryID.empty() && ByEntryID->Get(r->EntryID) != r) write(*r);
  }
  return text;
}

bool TItemsList::SaveToFile(const std::string& FileName) {
  TGlobalLockGuard lock(lkGeneral);
  const std::string target = FileName.empty() ? FFileName : FileName;
  try {
    if (target.empty()) throw platform::EInOutError("No file name to save the list to");
    if (FIncomplete && target == FFileName)
      throw platform::EInOutError(target + " was not read to its end; it is not replaced");
  } catch (const std::exception& e) {
    LogError(e);
    return false;
  }
  try {
    ReplaceFile(target, FileText());
  } catch (const std::exception& e) {
    LogError(e);
    if (target == FFileName) NoteWriteError(e.what());
    return false;
  }
  if (target != FFileName) return true;
  FChanged = false;
  FWriteError.clear();
  FJournalBroken = false;
  FUnjournaled.clear();
  // The file holds every record now: the journal's are in it.
  CloseJournal();
  std::vector<std::string> obsolete{FFileName + JournalFileExt};
  obsolete.insert(obsolete.end(), FRemoveAfterSave.begin(), FRemoveAfterSave.end());
  FRemoveAfterSave.clear();
  for (const std::string& file : obsolete)
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) LogError("Cannot delete " + file + ": " + ErrorText(errno));
  return true;
}

std::string TItemsList::WriteError() {
  TGlobalLockGuard lock(lkGeneral);
  return FWriteError;
}

void TItemsList::RemoveAfterSave(const std::string& FileName) {
  TGlobalLockGuard lock(lkGeneral);
  if (std::find(FRemoveAfterSave.begin(), FRemoveAfterSave.end(), FileName) == FRemoveAfterSave.end())
    FRemoveAfterSave.push_back(FileName);
}

bool TItemsList::SaveChanged() {
  TGlobalLockGuard lock(lkGeneral);
  if (!FChanged || FIncomplete || FFileName.empty()) return true;
  return SaveToFile();
}

void TItemsList::SetSaveEdit(std::function<void(TItemObject&)> Edit) {
  TGlobalLockGuard lock(lkGeneral);
  FSaveEdit = std::move(Edit);
}

bool TItemsList::Changed() {
  TGlobalLockGuard lock(lkGeneral);
  return FChanged;
}

// ---- the account's lists ----------------------------------------------------------------

namespace {


// An entry ID that can stand in a file name as it is.
bool NameSafe(const std::string& Text) {
  if (Text.empty() || Text.size() > EntryIDWidth) return false;
  for (char c : Text)
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
  return true;
}

// The kept changes of the account (files base + KeptChangeExt + entry ID):
// each entry ID with the file's name.
std::vector<std::pair<std::string, std::string>> KeptChanges(const std::string& Base) {
  std::vector<std::pair<std::string, std::string>> kept;
  const size_t slash = Base.rfind('/');
  const std::string folder = slash == std::string::npos ? "./" : Base.substr(0, slash + 1);
  const std::string prefix = Base.substr(slash == std::string::npos ? 0 : slash + 1) + KeptChangeExt;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return kept;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string entryID = name.substr(prefix.size());
    if (NameSafe(entryID)) kept.emplace_back(entryID, folder + name);
  }
  ::closedir(dir);
  std::sort(kept.begin(), kept.end());
  return kept;
}

// Queues again the item changes kept when the account was last freed; the
// queue's next save removes their files.
void QueueKeptChanges(TUserSetting& Setting, const std::string& Base) {
  for (const auto& [entryID, file] : KeptChanges(Base)) {
    TItemObject queued, indexed;
    if (!Setting.Queue->Find(entryID, kkEntryID, queued) && Setting.Index->Find(entryID, kkEntryID, indexed) &&
        !indexed.GroupwareID.empty()) {
      indexed.Counter = "C";
      Setting.Queue->Put(indexed.EntryID, indexed, kkEntryID);
      SettingsLog("Queue: kept Outlook change of " + entryID + " queued again");
    }
    Setting.Queue->RemoveAfterSave(file);
  }
}

// The queue could not be saved as its account goes: each item change still
// queued is kept by the name of an empty file; what cannot be kept so is
// named in an error box.
void KeepQueuedChanges(TUserSetting& Setting, const std::string& Base, const std::string& Failure) {
  std::string lost;
  TItemObject r;
  for (bool more = Setting.Queue->First(kkEntryID, r); more; more = Setting.Queue->Next(kkEntryID, r)) {
    if (r.Counter == "A" || r.Counter == "D") continue;  // the next run's scan finds these again
    if (!Setting.Queue->Unjournaled(r.EntryID)) continue;  // on disk in the journal
    const std::string file = Base + KeptChangeExt + r.EntryID;
    std::string error;
    if (r.Counter == "C" && NameSafe(r.EntryID) && MakeMark(file, error)) {
      SettingsLog("Queue: Outlook change of " + r.EntryID + " kept in " + file);
      continue;
    }
    lost += FormatItemLine(r.EntryID, r.GroupwareID, r.Counter, r.FolderType) + "\r\n";
  }
  if (!lost.empty()) ShowErrorBox(FormatText(MChangesNotKept(), {Setting.Email, Failure, lost}));
}

}  // namespace

void CreateItemLists(TUserSetting& Setting) {
  TGlobalLockGuard lock(lkGeneral);
  try {
    std::string base;
    Setting.GetFileBase(base);
    if (Setting.Index == nullptr) {
      auto index = std::make_unique<TItemsList>(true);
      std::string file = base + IndexFileExt;
      bool whole = index->LoadFromFile(file);
      Setting.Index = index.release();
      if (!whole && !Setting.Fresh) {
        SettingsLog("Item index " + file + " missing, unreadable or damaged: account " + Setting.Section +
                    " set fresh, its items are linked by content at the next run");
        Setting.Fresh = true;
      }
      if (FileThere(base + UnsavedMarkExt) && !Setting.Fresh) {
        SettingsLog("Item index " + file + " may lack what a run could not save: account " + Setting.Section +
                    " set fresh, its items are linked by content at the next run");
        Setting.Fresh = true;
      }
      // A run that ended with its process: its journals hold what it stored.
      RemoveFile(base + RunMarkExt);
    }
    if (Setting.Queue == nullptr) {
      auto queue = std::make_unique<TItemsList>(false);
      queue->LoadFromFile(base + QueueFileExt);
      Setting.Queue = queue.release();
      QueueKeptChanges(Setting, base);
    }
    Watch(Setting.Index);
    Watch(Setting.Queue);
    StartItemsSaver();
  } catch (const std::exception& e) {
    LogError(e);
  }
}

void DeleteItemListFiles(const std::string& Base) {
  std::vector<std::string> files{Base + IndexFileExt, Base + QueueFileExt, Base + IndexFileExt + JournalFileExt,
                                 Base + QueueFileExt + JournalFileExt, Base + RunMarkExt, Base + UnsavedMarkExt};
  for (const auto& kept : KeptChanges(Base)) files.push_back(kept.second);
  for (const std::string& file : files) RemoveFile(file);
}

bool BeginListChanges(TUserSetting& Setting, std::string& Error) {
  TGlobalLockGuard lock(lkGeneral);
  Error.clear();
  if (Setting.Index == nullptr || Setting.Queue == nullptr) return true;
  try {
    // What an earlier failure left in memory only goes to disk first.
    for (TItemsList* list : {Setting.Index, Setting.Queue})
      if (!list->WriteError().empty()) list->SaveChanged();
    Error = ItemListsWriteError(Setting);
    if (!Error.empty()) return false;
    std::string base;
    Setting.GetFileBase(base);
    return MakeMark(base + RunMarkExt, Error);
  } catch (const std::exception& e) {
    Error = e.what();
    LogError(e);
    return false;
  }
}

std::string ItemListsWriteError(TUserSetting& Setting) {
  TGlobalLockGuard lock(lkGeneral);
  for (TItemsList* list : {Setting.Index, Setting.Queue}) {
    if (list == nullptr) continue;
    std::string error = list->WriteError();
    if (!error.empty()) return error;
  }
  return "";
}

bool EndListChanges(TUserSetting& Setting, std::string& Error) {
  TGlobalLockGuard lock(lkGeneral);
  Error.clear();
  if (Setting.Index == nullptr || Setting.Queue == nullptr) return true;
  try {
    // Indexes first (see FreeItemLists).
    Setting.Index->SaveChanged();
    Setting.Queue->SaveChanged();
    Error = ItemListsWriteError(Setting);
    if (!Error.empty()) return false;
    std::string base;
    Setting.GetFileBase(base);
    RemoveFile(base + RunMarkExt);
    // A fresh account keeps the unsaved mark until a run links its items.
    if (!Setting.Fresh) RemoveFile(base + UnsavedMarkExt);
    return true;
  } catch (const std::exception& e) {
    Error = e.what();
    LogError(e);
    return false;
  }
}

void SaveItemLists(TUserSetting& Setting) {
  TGlobalLockGuard lock(lkGeneral);
  try {
    std::string base;
    Setting.GetFileBase(base);
    if (Setting.Index != nullptr) Setting.Index->SaveToFile(base + IndexFileExt);
    if (Setting.Queue != nullptr) Setting.Queue->SaveToFile(base + QueueFileExt);
  } catch (const std::exception& e) {
    LogError(e);
  }
}

void FreeItemLists(TUserSetting& Setting, bool Save) {
  TGlobalLockGuard lock(lkGeneral);
  if (Save) {
    // The index first: a queue written without the records that were sent
    // must not stand beside an index that lacks what they created.
    if (Setting.Index != nullptr) Setting.Index->SaveChanged();
    if (Setting.Queue != nullptr) Setting.Queue->SaveChanged();
  }
  if (Save && Setting.Index != nullptr && Setting.Queue != nullptr) {
    try {
      std::string base;
      Setting.GetFileBase(base);
      const std::string queueError = Setting.Queue->WriteError();
      if (!queueError.empty()) KeepQueuedChanges(Setting, base, queueError);
      // A fresh account keeps the mark until a run links its items.
      if (Setting.Index->WriteError().empty() && queueError.empty() && !Setting.Fresh)
        RemoveFile(base + UnsavedMarkExt);
    } catch (const std::exception& e) {
      LogError(e);
    }
  }
  delete Setting.Index;
  Setting.Index = nullptr;
  delete Setting.Queue;
  Setting.Queue = nullptr;
}

// ---- the background saver -----------------------------------------------------------------

TItemsSaverHooks& ItemsSaverHooks() {
  static auto* hooks = new TItemsSaverHooks;  // a saver left running at exit may still read it
  return *hooks;
}

namespace {

class TItemsSaver {
 public:
  explicit TItemsSaver(std::chrono::milliseconds Period) : FPeriod(Period) {
    FThread = std::thread([this] { Execute(); });
  }
  ~TItemsSaver() {
    {
      std::lock_guard<std::mutex> g(FLock);
      FStop = true;
    }
    FWake.notify_all();
    FThread.join();
  }
  TItemsSaver(const TItemsSaver&) = delete;
  TItemsSaver& operator=(const TItemsSaver&) = delete;

 private:
  bool Stopping() {
    std::lock_guard<std::mutex> g(FLock);
    return FStop;
  }

  // Lock 0, taken when free; while another thread holds it the saver looks
  // again shortly, so that a stop never waits for the holder. False: stopping.
  bool EnterLockZero(TCriticalSection*& Lock) {
    Lock = GlobalLocks[lkGeneral].load();
    for (;;) {
      if (!Lock || Lock->TryEnter()) return true;
      std::unique_lock<std::mutex> g(FLock);
      if (FWake.wait_for(g, std::chrono::milliseconds(2), [this] { return FStop; })) return false;
    }
  }

  void Execute() {
    for (;;) {
      {
        std::unique_lock<std::mutex> g(FLock);
        if (FWake.wait_for(g, FPeriod, [this] { return FStop; })) return;
      }
      TCriticalSection* lock = nullptr;
      if (!EnterLockZero(lock)) return;
      try {
        SaveChangedItemLists();
      } catch (...) {
      }
      if (lock) lock->Leave();
      if (Stopping()) return;
    }
  }

  std::chrono::milliseconds FPeriod;
  std::mutex FLock;
  std::condition_variable FWake;
  bool FStop = false;
  std::thread FThread;
};

// The process's saver; changed only by Start and Stop, under its own lock.
std::mutex& SaverLock() {
  static std::mutex m;
  return m;
}
std::unique_ptr<TItemsSaver>& Saver() {
  static auto* saver = new std::unique_ptr<TItemsSaver>;
  return *saver;
}

}  // namespace

void SaveChangedItemLists() {
  TGlobalLockGuard lock(lkGeneral);
  try {
    if (ItemsSaverHooks().BeforeSave) ItemsSaverHooks().BeforeSave();
  } catch (const std::exception& e) {
    LogError(e);
  }
  std::lock_guard<std::mutex> g(WatchedLock());
  // Indexes first (see FreeItemLists).
  for (bool hashed : {true, false})
    for (TItemsList* list : Watched())
      if (list->Hashed() == hashed) list->SaveChanged();
}

void StartItemsSaver(std::chrono::milliseconds Period) {
  std::lock_guard<std::mutex> g(SaverLock());
  if (!Saver()) Saver() = std::make_unique<TItemsSaver>(Period);
}

void StopItemsSaver() {
  std::unique_ptr<TItemsSaver> saver;
  {
    std::lock_guard<std::mutex> g(SaverLock());
    saver.swap(Saver());
  }
  saver.reset();  // joins it
}

bool ItemsSaverRunning() {
  std::lock_guard<std::mutex> g(SaverLock());
  return Saver() != nullptr;
}

}  // namespace qz
