// The Outlook-to-server item writer: one Outlook item (event, task, journal
// entry, note, contact or distribution list) sent to the groupware server,
// created there or overwritten, followed by its sub-lists (reminder,
// recurrence with its exceptions, attendees, contact locations with phones,
// list members, certificate, attachments). An update removes the server's
// old sub-lists first and sends them again whole.
//
// The item is read by late binding through its safe wrapper (WrapSafeItem);
// the texts go out in the field format of ItemFormatUnit, the certificate
// as CertUnit makes it. Nothing in Outlook is changed. Every command goes
// through TUserSetting::SendCommand with P1 = the account's GroupSession.
//
// Outcomes: a command counts as failed when it could not be sent or read
// (the session is then down for the rest of the run), when the server
// answered in an "ERR" frame, or, for a command whose answer is an id (the
// item's info command, the home location before its phones), when the
// answer is not one (empty, or more than one line). The item stops at its
// first failed command: the sub-writers raise ECommandFailed, which no
// catch-all of theirs swallows. Errors of Outlook itself end the item too,
// except where a sub-writer skips what it cannot read (a recipient, a list
// member, a recurrence exception, an attachment) and logs it. Log lines go
// to the add-in log while Logging is on.
//
// Attachments by value and embedded items are saved to files with made-up
// unique names in the temporary folder's "calendar/attachments/" and read
// back; the file is deleted in every case.
#pragma once

#include <cstdint>
#include <string>

#include "platform/com/Variant.h"
#include "platform/rtl/SysUtils.h"
#include "sync/UserSettingUnit.h"

namespace qz {

// The result of SendGroupwareItem.
enum class TSendItemResult {
  Sent,        // every command went through (or there was nothing to send)
  Failed,      // a command failed: nothing new exists on the server (or an update is unfinished)
  Incomplete,  // a new item was created (NewGroupwareID) but a later command of it failed
};

// Raised inside the writer when a command failed; SendGroupwareItem catches it.
class ECommandFailed : public platform::Exception {
 public:
  using platform::Exception::Exception;
};

// The working record of one item while it is written.
struct ItemWriteContext {
  TUserSetting* Setting = nullptr;
  platform::Variant Item;  // the item, through its safe wrapper when that could be made
  int32_t FolderType = 0;  // 9 events, 10 contacts, 11 journal, 12 notes, 13 tasks
  std::string ID;          // the item's server id ('' until created)
  bool IsNew = false;      // no server id was given
  std::string Data;        // the text under construction
  std::string Answer;      // the answer of the last command
  std::u16string Name;     // the item's name for the log
};

// ---- the item ------------------------------------------------------------------------------------
// Sends Item (an Outlook item of FolderType) to the server. GroupwareID: the
// server item to overwrite, '' to create one. ItemClass: the EvnClass of an
// event or task ('' gives "E" / "T"; "O" for a changed occurrence).
// RecurrenceID: for a changed occurrence, the server id of its recurrence
// (sent as P4 of its info command; the closing command is then left out).
// NewGroupwareID := the item's server id at the end ('' when none was
// made). An item whose folder is not mapped in the account (and that is no
// occurrence) sends nothing and counts as Sent. Failures are logged
// ("Synchronization error '" + name + "': " + what); nothing is raised.
TSendItemResult SendGroupwareItem(TUserSetting& Setting, const platform::Variant& Item, int32_t FolderType,
                                  const std::string& GroupwareID, const std::string& ItemClass,
                                  const std::string& RecurrenceID, std::string& NewGroupwareID);

// Replaces Item by a new safe object of the item class ObjectClass (26
// "Redemption.SafeAppointmentItem", 40 ...SafeContactItem, 42 ...SafeJournalItem,
// 43 and 44 ...SafeMailItem, 48 ...SafeTaskItem, 69 ...SafeDistList) whose
// Item is the Outlook item; Safe holds it too. Another class changes
// nothing; when the object cannot be made or take the item, "Error: " +
// message is logged and Item stays the plain Outlook item.
void WrapSafeItem(platform::Variant& Item, platform::Variant& Safe, int32_t ObjectClass);

// Appends "EvnColor=" + the upper-case hex of the item's colour property
// (MAPI tag 0x80210003 read through "Redemption.MAPIUtils") + "&" to Data
// when its low 32 bits are not 0. Any error appends nothing, silently.
void GetItemColor(const platform::Variant& Item, std::string& Data);

// Removes the event's recurrence on the server (geteventinfo for its
// EVNRCR_ID; geteventexception, and deleteevent for every exception event
// listed; deleteeventrecurrence in every case). Raises ECommandFailed.
void DeleteEventRecurrence(ItemWriteContext& Context);

// ---- recurrence ----------------------------------------------------------------------------------
// Sends Pattern (an Outlook RecurrencePattern) with addeventrecurrence, then
// each exception: a deleted occurrence as a record with an empty ExpEvnID, a
// changed one first as an event of class "O" of its own (SendGroupwareItem
// with RecurrenceID) and then its record. An empty recurrence id sends no
// exception. An exception that cannot be read is logged and skipped; a
// changed occurrence whose upload failed raises ECommandFailed (its record
// is not sent). Errors reading the pattern itself propagate.
void SendRecurrence(const platform::Variant& Pattern, ItemWriteContext& Context);

// ---- attendees and attachments -------------------------------------------------------------------
// Event (IsEvent): one addeventcontact per recipient of a meeting (none when
// MeetingStatus is 0); a role or status that cannot be read is sent empty, a
// recipient whose address or name cannot be read is logged and skipped.
// Task: the owner (8-bit text) as one attendee with role "G", when set.
// Other Outlook errors end the attendees (logged). Raises ECommandFailed.
void SendAttendees(const platform::Variant& Item, bool IsEvent, ItemWriteContext& Context);
// deleteattachments, then one addattachment per attachment: files and
// embedded items as their bytes ("F"; embedded contacts as vCard ".vcf",
// appointments, journal entries and tasks as ".msg", others as ".txt"),
// links as their display name ("U", named n + ".url"), embedded items the
// account indexes with a server id as a reference ("I": class letter, ":",
// server folder path, ":", id); an embedded OLE picture is left out. Each
// AttName carries the stamp "~" + 4 hex digits (see AttachmentStamp) before
// its extension and is unique within the item (ASCII letter case ignored).
// An attachment that cannot be read, or of another type, is logged and not
// sent. Raises ECommandFailed.
void SendAttachments(const platform::Variant& Attachments, ItemWriteContext& Context);
// The stamp of an attachment name sent at Moment: "~" + the first four
// lower-case hex digits of the MD5 of Moment formatted "yyyymmddhhnnsszzz";
// Attempt n > 0 (a name already used in the item) hashes that text followed
// by n in decimal.
std::string AttachmentStamp(platform::TDateTime Moment, int32_t Attempt);
// Name with Stamp before the extension (the last "." after the last "/" or
// "\"), or at the end when there is none.
std::string StampedName(const std::string& Name, const std::string& Stamp);

// ---- contact locations and list members ------------------------------------------------------------
// The home location (always), then the business and other ones that hold an
// address part or a web page, each with addcontactlocation; every phone of
// the contact (8-bit text) hangs on the home location. Raises ECommandFailed
// (also when the home location's answer is no id while phones are due);
// Outlook errors propagate.
void SendContactLocations(ItemWriteContext& Context);
// One phone record on the location LocationID; nothing for an empty Number.
void SendLocationPhone(ItemWriteContext& Context, const std::string& LocationID, const std::string& Number,
                       char PhoneType);
// One addcontactlocation per member of the distribution list (LctType "O"
// for the first, "L" after); a member that cannot be read is logged and
// skipped, other Outlook errors end the members (logged). Raises ECommandFailed.
void SendDistListMembers(ItemWriteContext& Context);

// The folder, below the temporary folder, that takes attachment files while
// they are added to an item (localisable; a file path, so "/"-separated).
std::string& AttachmentsFolderName();

}  // namespace qz
