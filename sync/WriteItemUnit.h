// The server-to-Outlook item writer: fills one Outlook item (an event, a
// task, a journal entry, a note, a contact or a distribution list, or one
// changed occurrence of a recurring event) from the server's copy of a
// groupware item and saves it.
//
// A write has two phases. The download asks the server for everything the
// item needs, in the order the writer uses it: the item's info, its
// reminders, note text, recurrence and exceptions (with each exception
// event's own download), attendees, locations with their phones, list
// members, certificate, attachment list and each attachment. Only a
// download in which every command went through and whose info answer holds
// a record is written: otherwise the Outlook item is left exactly as it was,
// unsaved. The write then wraps the item in its safe object (WrapSafeItem of
// SendItemUnit), sets the properties per folder type, rebuilds the
// sub-lists from the downloaded answers (the sub-writers below) and saves.
// Field names, letter codes, dates, times and the time-zone shift are those
// of ItemFormatUnit; received texts are UTF-8, phone numbers and a task's
// owner the system code page.
//
// Every Save the writers make (the colour step's early save and the save
// of a series before its occurrences are addressed included) is followed by
// WriteItemHooks().NoteOwnWrite, so that the events of that save are known
// as the engine's own. An occurrence's saves are noted on its series.
//
// Errors are logged while Logging is on, never raised: "Synchronization
// error: " + message for a failed write, "Synchronization error: Groupware
// communication error " + id for a failed download, "Synchronization error:
// Groupware item not found " + id for an info answer without a record, and
// the texts the sub-writers name below. A new item that a failing write had
// saved already is deleted again (Outlook moves it to Deleted Items), so no
// half-written item stays in its folder.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/CalendarCore.h"
#include "platform/com/Variant.h"
#include "sync/UserSettingUnit.h"

namespace qz {

// Slots that later layers fill at start-up; an empty slot does nothing.
struct TWriteItemHooks {
  // Told of every item the writers saved (for an occurrence: its series).
  std::function<void(TUserSetting&, const platform::Variant& Item)> NoteOwnWrite;
  // Marks the item being written on this thread for the write's duration
  // (the returned guard); its change events meanwhile are the writer's own.
  std::function<std::shared_ptr<void>(const platform::Variant* Item)> BeginOwnWrite;
};
TWriteItemHooks& WriteItemHooks();

// One tabular answer: its field index and its records (lines trimmed, empty
// lines dropped). HasHeader is False for an empty answer.
struct TAnswerTable {
  bool HasHeader = false;
  THeaderIndexList Index;
  std::vector<std::string> Lines;
  // Splits Answer into header and records.
  void Parse(std::string Answer);
  // The URL-decoded value of field Name in record Line (0-based); '' past
  // the last record or for a field the header lacks.
  std::string Field(size_t Line, const char* Name) const;
};

// Everything the server sent for one item. The vectors run parallel to the
// tables they belong to: Phones to Locations, AttachmentData to
// AttachmentList, ExceptionItems to Exceptions (an empty download for a
// deleted occurrence). Answers the item's kind does not use stay empty.
struct TItemDownload {
  int32_t FolderType = 0;
  std::string GroupwareID;
  bool IsException = false;
  TAnswerTable Info;        // geteventinfo / getcontactinfo
  TAnswerTable Reminders;   // geteventreminders
  std::string NoteText;     // geteventnotetext (not a table)
  TAnswerTable Recurrence;  // geteventrecurrence
  TAnswerTable Exceptions;  // geteventexception
  std::vector<TItemDownload> ExceptionItems;
  TAnswerTable Attendees;   // geteventcontacts
  TAnswerTable Locations;   // getcontactlocations
  std::vector<TAnswerTable> Phones;  // getcontactlocationphones per location
  std::string Certificate;  // getcontactcertificate (PEM, not a table)
  TAnswerTable AttachmentList;       // getattachmentlist
  std::vector<std::string> AttachmentData;  // getattachment per listed attachment
  // The info answer holds a record: there is an item to write.
  bool HasItem() const { return Info.HasHeader && !Info.Lines.empty(); }
};

// Downloads the item GroupwareID of FolderType (9..13) in the writer's order
// of commands. True when every command went through and the info answer
// holds a record (and, for a contact, its class is one the writer knows:
// '', "C" or "L"); an exception event whose info holds no record does not
// count against its series (its occurrence is then left as it is). False as
// soon as a command fails; Download then holds what came before.
bool DownloadItem(TUserSetting& Setting, int32_t FolderType, const std::string& GroupwareID, bool IsException,
                  TItemDownload& Download);

// The working context the item writer shares with its sub-writers.
struct TWriteContext {
  TUserSetting* Setting = nullptr;
  platform::Variant Item;    // the item written (its safe object once wrapped)
  platform::Variant Series;  // for an occurrence: its series, noted after each save
  int32_t FolderType = 0;
  std::string GroupwareID;
  bool IsNew = false;
  bool IsException = false;
  const TItemDownload* Download = nullptr;
  bool Saved = false;  // a save of this write went through
};

// Fills Item from the server's item GroupwareID and saves it: downloads
// first, then writes (see above). Item is replaced by its safe object when
// one can be made. True when the item was written and saved; False when
// nothing could be downloaded (the item is then untouched), when a
// contact's class is unknown, or when the write failed ("Synchronization
// error: " + message; a new item saved meanwhile is deleted again). An
// occurrence (IsException) whose server event is gone gives False too.
bool WriteOutlookItem(TUserSetting& Setting, platform::Variant& Item, int32_t FolderType,
                      const std::string& GroupwareID, bool IsNew, bool IsException);
// The write phase alone, from a download made by DownloadItem; Context's
// Setting, Item, Series, FolderType, GroupwareID, IsNew and IsException are
// the caller's. Same result as WriteOutlookItem.
bool WriteDownloadedItem(TWriteContext& Context, const TItemDownload& Download);

// A contact's e-mail addresses, addresses, web pages and phone numbers from
// the downloaded locations and phones: every such property is cleared first;
// a later location or phone overrides an earlier one. Raises what Outlook
// raises.
void WriteContactLocations(TWriteContext& Context);
// A distribution list's members rebuilt from the downloaded locations. An
// error logs "Distribution list error: " + message and ends the rebuild
// (members added before it stay).
void WriteDistListMembers(TWriteContext& Context);
// Pattern (the item's GetRecurrencePattern) from the downloaded recurrence,
// then the exceptions: the series is saved first, then each listed
// occurrence is rewritten from its own download or deleted (errors of an
// occurrence are ignored). An error while the pattern's type is chosen logs
// "Recurrence error: " + message; errors of the end settings are raised.
void WriteRecurrence(const platform::Variant& Item, const platform::Variant& Pattern, TWriteContext& Context);
// An appointment's recipients (IsAppointment) or a task's owner from the
// downloaded attendees; a plain appointment without attendees stays plain.
// Errors end the rebuild quietly.
void WriteAttendees(const platform::Variant& Item, bool IsAppointment, TWriteContext& Context);
// Replaces the item's attachments by the downloaded ones: files (through a
// uniquely named temporary file, deleted afterwards), links and synchronised
// items (an item the index does not know becomes a file). Errors of one
// attachment are ignored.
void WriteAttachments(const platform::Variant& Attachments, TWriteContext& Context);
// An event's colour: ColorText read as hexadecimal into the MAPI property
// 0x80210003, saved with the item (a new item is saved first). Nothing for
// an empty text; errors are ignored.
void SetItemColor(const platform::Variant& Item, const std::string& ColorText, TWriteContext& Context);

}  // namespace qz
