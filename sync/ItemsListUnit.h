// The two item lists every account keeps beside gwo.cfg (TItemsList), and
// their records (TItemObject):
//  - the index (TUserSetting::Index, file base + ".idx", hashed mode): one
//    record per synchronised item linking its Outlook entry ID to the
//    server's item id, with the server's edit counter and the folder type.
//    Records are looked up by either id through two hash collections whose
//    keys ignore the case of ASCII letters. Each record is entered under its
//    own GroupwareID and EntryID; when one of these is already held by
//    another record, the newer record is reachable by its other key only.
//    The index keeps the field widths below: longer values (and lookup keys)
//    are cut to them.
//  - the change queue (TUserSetting::Queue, file base + ".out", list mode):
//    the Outlook changes not yet sent, in the order they were noticed; the
//    Counter field holds the action letter. Lookups compare exactly and
//    fields are kept whole (a folder record's composite EntryID may be long).
//
// File format: text, one record per line, EntryID ";" GroupwareID ";"
// Counter ";" FolderType, lines ended by CR LF; reading accepts CR LF, LF or
// CR, skips blank lines and trims every field. Lines are never cut. Every
// file written ends with a line end: text after the last one is a line cut
// off by something else, and the file is taken as damaged (see LoadFromFile).
//
// Saving: each list knows whether it changed since it last wrote its
// remembered file. The account's lists (CreateItemLists) are watched by one
// background saver per process, which wakes once a period (a second) and
// rewrites each watched list that changed, each under lock 0 for its write
// only: a burst of changes costs one rewrite per period, not one per change,
// and a kill loses at most the last period. A queue record taken off for
// sending (TakeCurrent) is still written at its place until it is settled or
// put back, so a kill in the middle of its sending leaves it queued.
//
// Journal: each record that Put or Update stores in a list that has a
// remembered file is also appended, at once and in one write, to that
// file's journal (its name + ".jnl"), so that a process killed before the
// next save keeps it (the system keeps what was written; nothing is flushed
// to the disk): a change queued just before, or the link of an item just
// written into Outlook. A load replays the journal after the file, each
// whole line stored as a file line (hashed) or put by its EntryID (list);
// text after the journal's last line end is dropped, and cut off the file.
// Each save to the remembered file removes the journal once the file is
// replaced. Removals are not journaled: a record removed since the last
// save may come back. Lists without a journal load as before.
//
// Write failures: a journal append or a save that fails (a full or
// read-only disk) leaves the list's records in memory, and the list
// remembers the failure (WriteError) until a save to its file succeeds;
// after a failed append the journal takes no more records until then (its
// last line may be cut). The saver keeps trying to save such a list.
//
// The account's state on disk (CreateItemLists ... FreeItemLists), in
// empty files (they need no data blocks, so they can be made on a full
// disk):
//  - the run mark, file base + ".running": made before an account's run
//    changes anything (BeginListChanges; a run stops at once when it cannot
//    be made) and removed when the run ends with both lists on disk
//    (EndListChanges). A load that finds it (a process that ended in a run,
//    whose journals hold what the run stored) only removes it.
//  - the unsaved mark, file base + ".unsaved": the first write failure of a
//    list while the run mark is there renames the run mark to it, so it
//    stays when the process ends before both lists are saved. A load that
//    finds it takes the index as damaged: the account goes fresh, so its
//    next run links the items that the unsaved run made on either side by
//    their content instead of making them a second time. Removed once both
//    lists are on disk again and the account is not fresh (EndListChanges,
//    FreeItemLists).
//  - kept changes, file base + ".chg." + entry ID, empty files: when the
//    queue cannot be saved as its account is freed, each item change ("C")
//    queued that is not in the queue's journal either (Unjournaled) is kept
//    by the name of such a file; the next load queues
//    the change again from the index, and the queue's next save removes the
//    files. A queued record that cannot be kept so (a folder record, or a
//    disk that takes no new file) is named in an error box.
//
// Every operation of TItemsList holds global lock 0 for its own duration and
// catches its own exceptions, logging "Error: " + message (SettingsLog, with
// the Logging option). Records never leave the list: Find, First and Next
// fill a record the caller owns, and changes go through Put and Update, so
// another thread's removal cannot leave the caller with a freed record.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/StructureUnit.h"
#include "platform/rtl/SysUtils.h"
#include "sync/UserSettingUnit.h"

namespace qz {

// Widths of the index's fields.
inline constexpr size_t EntryIDWidth = 127;
inline constexpr size_t GroupwareIDWidth = 127;
inline constexpr size_t CounterWidth = 7;
inline constexpr size_t FolderTypeWidth = 2;

// Key kinds of the list operations.
inline constexpr int32_t kkGroupwareID = 0;
inline constexpr int32_t kkEntryID = 1;

// File name endings of the index and the queue.
inline constexpr const char* IndexFileExt = ".idx";
inline constexpr const char* QueueFileExt = ".out";
// Appended to a list file's name: the journal of the records stored since
// the file was last written.
inline constexpr const char* JournalFileExt = ".jnl";
// Appended to the account's file base: the marks of a run under way and of
// lists not known to be on disk, and the prefix of the kept changes' names.
inline constexpr const char* RunMarkExt = ".running";
inline constexpr const char* UnsavedMarkExt = ".unsaved";
inline constexpr const char* KeptChangeExt = ".chg.";

// One record of the index or the queue.
class TItemObject : public platform::TObject {
 public:
  std::string EntryID;      // Outlook entry ID; in the queue, folder actions hold a composite text
  std::string GroupwareID;  // the server's item id; '' while the item exists only in Outlook
  std::string Counter;      // index: the server's edit counter; queue: the action letter
  std::string FolderType;   // "9" calendar, "10" contacts, "11" journal, "12" notes, "13" tasks
};

// Cuts the four fields to the index widths (127, 127, 7, 2).
void CutItemFields(TItemObject& Record);

// The file line of one record (no line end); fields are taken whole.
std::string FormatItemLine(const std::string& EntryID, const std::string& GroupwareID, const std::string& Counter,
                           const std::string& FolderType);
// Record := the four ";"-fields of Line, each trimmed of bytes 0..32, whole;
// missing fields are ''. Never fails.
void ParseItemLine(const std::string& Line, TItemObject& Record);

class TItemsList : public platform::TObject {
 public:
  // Hashed: the index; otherwise the queue. The mode never changes.
  explicit TItemsList(bool Hashed);
  // Clears the list and frees the records.
  ~TItemsList() override;
  TItemsList(const TItemsList&) = delete;
  TItemsList& operator=(const TItemsList&) = delete;

  bool Hashed() const { return FHashed; }
  // The number of records.
  int32_t Count();
  // The name given to the last LoadFromFile.
  std::string FileName();

  // Remembers FileName and replaces the content with the file's records.
  // True when the file was read to its end. False without a log line when
  // there is no such file (the list stays empty); False with a logged error
  // when the file exists but could not be read to its end: the list keeps
  // what was read, and SaveToFile then refuses to replace that file until a
  // later load reads it whole; False with a logged error, too, when the
  // file's text ends without a line end: that last line is dropped, and the
  // list counts as changed (its next save writes the file whole again).
  // Then replays the file's journal (whether or not the file was there); a
  // list that took records from it counts as changed.
  bool LoadFromFile(const std::string& FileName);
  // Writes every record to FileName ('' = the remembered name): hashed, each
  // record that has an EntryID once (those reachable by EntryID first, in
  // hash order); list, every record in queue order. The text goes to
  // FileName + ".tmp", is flushed to the disk and then renamed over the old
  // file, which stays as it was when anything fails. An empty list writes an
  // empty file. False (logged) on failure or refusal.
  // A successful save to the remembered name clears Changed and WriteError
  // and removes the file's journal (and the files given to RemoveAfterSave).
  // A failed save to the remembered name is a write failure (WriteError);
  // the refusal to replace a file not read to its end is not.
  bool SaveToFile(const std::string& FileName = "");
  // '' while every record stored since the last successful save to the
  // remembered file is in that file or its journal; otherwise the first
  // write failure since that save, as "Cannot write FILE: the system's
  // error text" (a journal append or a save that failed).
  std::string WriteError();
  // The next successful save to the remembered file deletes FileName.
  void RemoveAfterSave(const std::string& FileName);
  // Whether a record stored under EntryID since the last successful save
  // to the remembered file went to neither the file nor its journal.
  bool Unjournaled(const std::string& EntryID);
  // SaveToFile to the remembered name when Changed. A list whose file was
  // not read to its end is left as it is, without a log line. True when
  // nothing was to be written or the write succeeded.
  bool SaveChanged();
  // While Edit is set (an empty function ends it), every save writes each
  // record as Edit leaves a copy of it; the records of the list stay as they are.
  void SetSaveEdit(std::function<void(TItemObject&)> Edit);
  // Whether a record changed since the last save to the remembered file
  // (loading the file is not a change).
  bool Changed();
  // Frees every record.
  void Clear();
  // Removes and frees the record found by Key (as Find); nothing when absent.
  void Remove(const std::string& Key, int32_t KeyKind);
  // Parses one file line and stores it: hashed, by its EntryID (by its
  // GroupwareID when the EntryID is empty, or when another record with a
  // different GroupwareID holds the EntryID, so a record saved as reachable
  // by GroupwareID only reads back that way); list, appended at the end.
  // Blank lines are ignored.
  void AddLine(const std::string& Line);
  // Overwrites the four fields of the record found by Key with Record's
  // (hashed: cut to the widths; a field of KeyKind given empty keeps Key);
  // nothing when absent. Hashed, a record whose EntryID or GroupwareID
  // changes is entered under its new ids (see Put).
  void Update(const std::string& Key, const TItemObject& Record, int32_t KeyKind);
  // As Update, or, when Key finds nothing, adds a record with Record's
  // fields (list: at the end). Hashed: the record is entered under its own
  // field of KeyKind (Key when that field is empty), taking that key over
  // from any other record, and under its other id when that id is not empty
  // and no other record holds it. A record left without any key is freed.
  // An empty Key adds nothing in hashed mode and always appends in list mode.
  // With a remembered file, the record stored (as a save would write it,
  // see SetSaveEdit) is appended to the file's journal before Put or Update
  // returns; an append that fails is logged and noted (WriteError).
  void Put(const std::string& Key, const TItemObject& Record, int32_t KeyKind);
  // True and Record := a copy of the record found by Key: hashed, the one
  // stored under Key (cut to 127) in the collection of KeyKind; list, the
  // first whose GroupwareID (KeyKind 0) or EntryID (1) equals Key exactly.
  // False for an empty Key, when absent, or on failure. The walk's cursor
  // does not move.
  bool Find(const std::string& Key, int32_t KeyKind, TItemObject& Record);
  // Starts a walk and copies its first record: hashed, over the collection
  // of KeyKind in hash order (any other insertion or removal in that
  // collection ends the walk: Next then fails); list, in queue order,
  // KeyKind unused. False when there is none or on failure.
  bool First(int32_t KeyKind, TItemObject& Record);
  // The walk's next record; False at the end or on failure. In list mode,
  // records put meanwhile by anyone are visited once when they lie ahead.
  bool Next(int32_t KeyKind, TItemObject& Record);
  // Removes and frees the record the walk returned last; the walk goes on
  // with the record that followed it. Nothing when that record is already
  // gone (deleted before, or removed by someone else).
  void DeleteCurrent(int32_t KeyKind);

  // List mode: DeleteCurrent that hands out the record as it is at that
  // moment (with any change put meanwhile) and a ticket for PutBack. False
  // (nothing taken) without a current record or in hashed mode. Until
  // PutBack or Settle with its ticket, saves still write the record at its
  // place.
  bool TakeCurrent(TItemObject& Record, int64_t& Ticket);
  // List mode: the record taken with Ticket is done with; saves no longer
  // write it. Nothing for an unknown ticket.
  void Settle(int64_t Ticket);
  // List mode: puts a record taken with Ticket back at its old place, which
  // is after every record that was in front of it and is still queued and
  // before the first record that was behind it or was queued later (so
  // records taken off meanwhile leave no gap, and the queue order of the
  // changes holds). Nothing when Record's EntryID is not empty and a record
  // with that EntryID was queued meanwhile (the newer change wins). A walk
  // in progress does not visit the record again. True when put back.
  // Either way the taken record is settled.
  bool PutBack(const TItemObject& Record, int64_t Ticket);

 private:
  void DoClear();
  bool LoadFile(const std::string& FileName);
  void DoAddLine(const std::string& Line);
  // The record stored, or nil when nothing was.
  TItemObject* DoPut(const std::string& Key, const TItemObject& Record, int32_t KeyKind, bool MustExist);
  THashObjectCollection& ByKind(int32_t KeyKind);
  bool Reachable(TItemObject* Record);
  void Detach(TItemObject* Record);
  void AttachOther(TItemObject* Record, int32_t KeyKind);
  int32_t IndexOfKey(const std::string& Key, int32_t KeyKind);
  void RemoveAt(int32_t Index);
  void DoSettle(int64_t Ticket);
  std::string FileText();
  std::string RecordLine(const TItemObject& Record);
  void AppendJournal(const TItemObject& Record);
  void Journal(const TItemObject& Record);
  void NoteWriteError(const std::string& Message);
  void ReplayJournal();
  void CloseJournal();

  bool FHashed;
  TObjectCollection* List = nullptr;               // list mode: the records in order
  THashObjectCollection* ByGroupwareID = nullptr;  // hashed mode
  THashObjectCollection* ByEntryID = nullptr;      // hashed mode
  int32_t Cursor = 0;                              // list mode: index of the record Next returns
  TItemObject* FCurrent = nullptr;                 // list mode: the record the walk returned last
  int64_t FNextTicket = 1;                         // list mode: the place stamp of the next record put
  std::string FFileName;
  bool FIncomplete = false;  // the last load of FFileName stopped before the end
  bool FChanged = false;     // a record changed since FFileName was last loaded or saved
  std::function<void(TItemObject&)> FSaveEdit;
  int FJournal = -1;  // the journal, open for appending once a record was stored
  bool FJournalBroken = false;  // an append failed: no more until a save succeeds
  std::string FWriteError;      // the first write failure since the last save
  std::vector<std::string> FRemoveAfterSave;
  std::unordered_set<std::string> FUnjournaled;  // EntryIDs of records not journaled
  std::vector<TItemObject*> FTaken;  // list mode: records taken off and not settled (TQueuedItem), by ticket
  int32_t FCount = 0;
};

// Creates the account's index (hashed) and queue (list) where they are
// missing, loads each from the file base + ".idx" / ".out", has the
// background saver watch them and starts the saver. A non-fresh account
// whose index file is missing, unreadable or damaged, or beside the unsaved
// mark, is logged and set Fresh, so its next run links items by content; a
// run mark left behind is removed.
// The kept changes of the account are queued again ("C" from the index
// record of each entry ID that the index holds and the queue does not).
// Errors are logged.
void CreateItemLists(TUserSetting& Setting);
// Writes the account's index and queue to the file base + ".idx" / ".out".
void SaveItemLists(TUserSetting& Setting);
// Frees the account's index and queue; both become nil. With Save, each
// that changed is written to its file first (the index before the queue),
// the unsaved mark is removed when both are on disk, and a queue that is
// not keeps its item changes (see the head of this unit); without, the
// changes are dropped (the account is being deleted).
void FreeItemLists(TUserSetting& Setting, bool Save = true);

// Deletes the files of an account's lists: index, queue, their journals,
// the marks and the kept changes (Base: the account's file base).
void DeleteItemListFiles(const std::string& Base);

// Before an account's run changes its lists or either side: saves each list
// that holds records not on disk, then makes the run mark. True when both
// lists are on disk and the mark is there; otherwise False, Error := the
// failure ("Cannot write FILE: the system's error text").
bool BeginListChanges(TUserSetting& Setting, std::string& Error);
// The first write failure of the account's lists (the index's first) that
// no save has made good since; '' when there is none. The engine's phases
// stop making items as soon as this is not empty.
std::string ItemListsWriteError(TUserSetting& Setting);
// After the account's run: saves each list that changed and, when both are
// on disk, removes the run mark and the unsaved mark (a fresh account keeps
// the latter). True then; otherwise False, Error := the failure, and the
// marks stay.
bool EndListChanges(TUserSetting& Setting, std::string& Error);

// ---- the background saver ----
// Writes every watched list that changed (indexes before queues), each to
// its remembered file under lock 0; the saver does this once a period. A
// list whose file was not read to its end is left alone (its phase's own
// save logs that). Runs ItemsSaverHooks().BeforeSave first. Errors are
// logged.
void SaveChangedItemLists();
// Starts the process's saver, waking every Period (idempotent: a running
// saver keeps its period).
void StartItemsSaver(std::chrono::milliseconds Period = std::chrono::seconds(1));
// Ends the saver and waits for it; it writes nothing after this returns.
// May be called with lock 0 held.
void StopItemsSaver();
bool ItemsSaverRunning();

struct TItemsSaverHooks {
  // Run with lock 0 held before each save of the watched lists (the Outlook
  // events put the changes they had to hold back into the queue).
  std::function<void()> BeforeSave;
};
TItemsSaverHooks& ItemsSaverHooks();

// Counts the files SaveToFile has written since the process started (tests
// and the benchmark).
extern std::atomic<int64_t> ItemsListWrites;

// Test switch: when 0 or more, a load raises an input/output error after
// reading that many bytes of its file. -1 by default.
extern int64_t ItemsListReadLimit;

}  // namespace qz
