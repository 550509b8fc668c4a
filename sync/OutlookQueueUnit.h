// The Outlook side of a synchronisation run: the scan that finds the items
// added to or deleted from an account's Outlook folders since the last run
// (ScanOutlookFolder), and the walk that sends the account's change queue to
// the groupware server (ProcessOutlookQueue).
//
// Queue records (TItemObject, ItemsListUnit) carry an action letter in
// Counter:
//   "A"  an Outlook item new since the last run: EntryID, '' GroupwareID,
//        the scanned FolderType. A create whose answer never came (the
//        connection dropped or timed out while it was sent) is kept as "A"
//        with GroupwareID LostCreateMark: the server may hold the item.
//   "C"  an indexed item changed: the index record's ids and FolderType.
//   "D"  an indexed item gone from Outlook: likewise.
//   "B"  a folder added:   folder entry ID "," URL-encoded server path "," class letter.
//   "F"  a folder renamed: folder entry ID "," URL-encoded old "," URL-encoded new
//        server path (an empty new path deletes the folder).
//   "R"  a folder removed: folder entry ID "," URL-encoded server path; GroupwareID not empty.
//
// A record leaves the queue only when its commands went through: a record
// whose command failed goes back to its place in the queue (unless a newer
// record of the same entry ID was queued meanwhile, which then wins), and
// the walk stops as soon as the account's session is down, leaving every
// later record queued. A command went through when it was sent and
// answered, not in an "ERR" frame (SendGroupwareItem judges item writes).
// An update raises the index counter, and a deletion drops the index
// record, only after the server took it. A create indexes the new item; one
// cut off after the server gave its id is indexed and goes back as "C"; a
// marked create first asks OutlookQueueHooks().FindLostCreate and, when the
// server holds the item already, links to it and sends it as an update.
// An "A" whose entry ID the index links already (its create went through
// in a process that ended before the queue was saved) is sent as an update.
// Without the right to add items (bit value 2 of AccessRights) a new item
// is deleted from Outlook when the server stated the rights as a number,
// and stays queued otherwise.
//
// Log lines go to the add-in log while Logging is on. Index and queue
// operations take global lock 0 one at a time; none is held while the
// server or Outlook is called, so item events may queue records meanwhile.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/com/Variant.h"
#include "sync/UserSettingUnit.h"

namespace qz {

// GroupwareID of an "A" record whose create may have reached the server.
inline constexpr const char* LostCreateMark = "?";

// Slots that later layers fill at start-up.
struct TOutlookQueueHooks {
  // Before a create whose answer never came is sent again: True and
  // GroupwareID := the server item that the lost create made. That is an
  // item of the class of Item (the Outlook item EntryID, of folder type
  // FolderType), in Item's server folder, whose groupware id is in no index
  // record of the account and whose title matches Item's text by the
  // first-sync title match. False when there is none. A list command that
  // fails, or whose answer came in an "ERR" frame or lacks its id column,
  // must clear SessionOK: the record is then kept for the next run. Empty
  // slot: the item is created again (the server may then hold it twice).
  std::function<bool(TUserSetting& Setting, const std::string& EntryID, const platform::Variant& Item,
                     int32_t FolderType, std::string& GroupwareID)>
      FindLostCreate;
};
TOutlookQueueHooks& OutlookQueueHooks();

// Queues "A" for every item of the mapped folders of FolderType that the
// index does not hold (an "A" kept with LostCreateMark stays as it is), and
// "D" for every index record of that type with a groupware id and an entry
// ID that no folder holds. No "D" is queued when a folder of the type could
// not be read; when none could, "Could not get folder table" is logged and
// Aborted is set. Nothing when Aborted is set already. Saves nothing.
void ScanOutlookFolder(TUserSetting& Setting, int32_t FolderType);

// Sends the account's queue to the server in queue order, then saves the
// index and the queue to their files. Nothing (and no save) when Aborted is
// set or the account has no index or queue. See the head of this unit for
// what becomes of each record.
void ProcessOutlookQueue(TUserSetting& Setting);

// Deletes a server item: "deletecontact" for FolderType 10, "deleteevent"
// otherwise, P2 = GroupwareID + ";CLASS=" + the type's class letter. True
// when the server took the command (not when it answered in an "ERR" frame).
bool DeleteGroupwareItem(TUserSetting& Setting, const std::string& GroupwareID, int32_t FolderType);

// A server folder command: Add, "addfolder" Path with the class letter
// Second; otherwise "renamefolder" Path to Second, or "deletefolder" Path
// when Second is empty. False without a command for an empty Path; True
// when the answer is not empty and came in no "ERR" frame.
bool SendFolderCommand(TUserSetting& Setting, const std::string& Path, const std::string& Second, bool Add);

}  // namespace qz
