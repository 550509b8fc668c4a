// What the add-in does with the Outlook events of the folders it keeps in
// step with the server, and the routine that writes one record into an
// account's change queue.
//
// Every mapped folder of an account (FolderMapUnit) has a sink on its Items
// and one on its sub-folders. TQZOutlookEvents holds their handlers; they
// never talk to the server, they queue records that the next run sends:
//  - a changed item of an enabled kind that is in the account's index: "C";
//  - a renamed folder: "F" with its old and new server path;
//  - a new sub-folder of a groupware kind under a mapped folder: "B".
// New and deleted items and deleted folders are found by the run's scan.
//
// While the engine writes into Outlook it suspends the account
// (SetSuspended): the sub-folder handlers are detached, so the folders the
// engine makes queue nothing, but the Items handlers stay. Instead each
// writer notes each save it made (NoteOwnWrite: entry ID and modification
// time; every stamp noted for an item since the run began is kept, as one
// write may save an item several times and Outlook may hand the events of
// those saves over after the write has ended). An item change is dropped
// only when the stamp it carries is one the engine noted; every save gets a
// new stamp, so a user's edit made meanwhile is queued, suspended or not;
// an echo that arrives before its stamp was noted is queued too (one upload
// too many, nothing lost). The notes are cleared when the account's next
// run begins (ClearOwnWrites). Suspending and resuming also start a quiet
// period of two seconds on the tick count (AccountQuietUntil); the handlers
// do not consult it.
//
// Threads: Outlook raises the events on its own thread, also while a worker
// runs the engine. The handlers read the item or folder first, then write
// the record under global lock 0 (the own-write check and the queue write),
// never calling Outlook under it. Outlook's thread never waits for lock 0:
// a thread that holds it may be calling into Outlook (the settings load and
// save map folders under it), which Outlook serves only when its thread is
// free. When another thread holds lock 0 the record is parked and written,
// in the order the events came, by the next handler that finds the lock
// free, by ClearOwnWrites or by the item lists' saver (QueueParkedRecords),
// whichever comes first. SetSuspended and
// SetFolderEventHandlers may run on any thread; a handler attached to a sink
// calls the methods of OutlookEvents (SyncControlUnit) as it is when the
// event arrives, and does nothing while that is empty. Every handler
// swallows its failures, logging "Error: " + message while Logging is on.
//
// Per-account state that TUserSetting does not hold (the quiet period and
// the own-write notes) is kept here by the account's address and dropped by
// ForgetAccountEvents when the account is freed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/com/Variant.h"
#include "platform/rtl/SysUtils.h"
#include "sync/FolderMapUnit.h"
#include "sync/OutlookServerUnit.h"
#include "sync/UserSettingUnit.h"

namespace qz {

// Milliseconds of the quiet period that each suspension and resumption starts.
inline constexpr uint64_t QuietPeriodMs = 2000;

class TQZOutlookEvents : public platform::TObject {
 public:
  // Items sink Sender: for an item of a mapped folder whose kind the account
  // synchronises and which is in the account's index, queues "C" (the index
  // record's ids and folder type) unless it carries a stamp noted by
  // NoteOwnWrite; logs "Queue: Outlook item changed " + entry ID.
  void ItemChange(platform::TObject* Sender, const TDispRef& Item);
  // Folders sink Sender: when Folder is mapped in an account and its name
  // differs from the last segment of its path, gives the entry the new path
  // and queues "F" (entry ID "," old "," new server path, URL-encoded).
  void FolderChange(platform::TObject* Sender, const TDispRef& Folder);
  // Folders sink Sender: when Folder's parent is mapped and Folder is of a
  // groupware kind, queues "B" (entry ID "," URL-encoded server path ","
  // class letter) for the parent's account.
  void FolderAdd(platform::TObject* Sender, const TDispRef& Folder);
};

// A new handler object, for SessionControlHooks().NewOutlookEvents.
std::unique_ptr<platform::TObject> NewQZOutlookEvents();

// Attaches (Detach False) the three handlers to the folder's sinks, or
// clears them (Detach True). A missing sink is passed over.
void SetFolderEventHandlers(TFolderItem& Folder, bool Detach);

// For every mapped folder of the account: Suspend True clears the
// sub-folder handlers (the Items handler stays), False attaches all three;
// a folder that fails is logged and the next one is done. Then Suspended :=
// Suspend and the quiet period runs until now + QuietPeriodMs. Fills
// FolderMapHooks().SetSuspended.
void SetSuspended(TUserSetting& Setting, bool Suspend);
// The tick count (GetTickCount64) at which the account's quiet period
// ends; 0 before its first suspension or resumption.
uint64_t AccountQuietUntil(const TUserSetting& Setting);

// Notes Item (the item's dispatch Variant, just saved by the engine into
// the account's folders) by its EntryID and LastModificationTime, beside the
// stamps of the item's earlier saves in this run, so that the change event
// of that save is not queued whenever it is handled. An item whose properties
// cannot be read is not noted (logged). Takes lock 0.
void NoteOwnWrite(TUserSetting& Setting, const platform::Variant& Item);
// While the engine writes *Item on the calling thread (until the returned
// guard goes), change events of that item are its own, on whatever thread
// they arrive: Outlook raises them inside the engine's Save when the engine
// runs on Outlook's thread, and may deliver a worker's before NoteOwnWrite
// stamped them. Item is read on the writer's thread for its EntryID at the
// start and at each NoteOwnWrite, so a new item counts once it has one.
std::shared_ptr<void> BeginOwnWrite(const platform::Variant* Item);
// Called when the account's run begins: writes the records that handlers
// parked (of every account, checked against the notes as they stand), then
// forgets the account's noted writes. Takes lock 0.
void ClearOwnWrites(TUserSetting& Setting);
// Writes the records that handlers parked (as ClearOwnWrites does, without
// forgetting notes). Takes lock 0; the item lists' saver runs it before each
// save.
void QueueParkedRecords();

// How the handlers met lock 0 since the process started (the benchmark reads
// these): the longest time one took to get it or learn it was taken, and how
// many records found it taken and were parked.
struct TEventsLockStats {
  int64_t LongestNs = 0;
  int64_t Parked = 0;
};
TEventsLockStats EventsLockStats();

// Forgets everything this unit keeps for the account, its parked records
// included; called when the account is freed.
void ForgetAccountEvents(TUserSetting& Setting);

// Writes one record into the account's queue, keyed by its EntryID (a
// record queued with the same EntryID, compared exactly, is overwritten in
// place). New: (EntryID, '', Action, FolderType). Otherwise the index
// record of EntryID gives EntryID, GroupwareID and FolderType (the
// argument is not used) and nothing is queued when there is none. Fields
// are kept whole. Holds lock 0 across the lookup and the write. True when a
// record was put; False also while the account has no index or queue.
bool QueueItem(TUserSetting& Setting, const std::string& EntryID, const std::string& Action, bool New,
               const std::string& FolderType);

}  // namespace qz
