// Item read commands of the loopback groupware server: what a client asks
// for to bring one server item into Outlook. Every command takes the group
// session as P1. An unknown group session, or an unknown item, recurrence,
// location or attachment named by P2 (P3), is answered with an "ERR" frame,
// as the item write commands do. A table answer is a header line of
// "&"-joined field names and one line of URL-encoded values per record; a
// list without records is the header alone.
//
//   geteventinfo GS EventID            table EVN_ID, the event's fields in the order they were
//                                      set, EVNRCR_ID (its recurrence id, '' when not
//                                      recurring), Evn_EditCounter
//   getcontactinfo GS ContactID        table ITM_ID, the contact's (or list's) fields,
//                                      Itm_EditCounter
//   geteventreminders GS EventID       table RmnDaysBefore&RmnHoursBefore&RmnMinutesBefore&
//                                      RmnActionType, one line per reminder
//   geteventnotetext GS EventID        the note's text as it was stored (not a table)
//   geteventrecurrence GS EventID      table RCR_ID and the nine Rcr fields of the event's
//                                      recurrence (no record when it has none)
//   geteventexception GS RecurrenceID  table ExpDate&ExpEvnID, one line per exception
//   geteventcontacts GS EventID        table CntEmail&CntContactName&CntRole&CntStatus
//   getcontactlocations GS ContactID   table LCT_ID and the Lct fields (LctType ... LctDescription),
//                                      one line per location or list member
//   getcontactlocationphones GS LctID  table PhnType&PhnNumber of the location
//   getcontactcertificate GS ContactID the PEM certificate (not a table)
//   getattachmentlist GS ItemID        table AttName&AttDesc&AttType&AttSize&AttTime of the
//                                      event's or contact's attachments (AttSize: the data's
//                                      length unless stored)
//   getattachment GS ItemID AttName    the data of the item's attachment of that AttName (exact)
//
// Fields that a record holds beyond the listed ones are appended to the
// header in the order first met, so nothing stored is hidden from a reader.
// geteventinfo and geteventexception keep a handler registered before
// (the item write commands have the same two reads).
#pragma once

#include <string>

#include "testsupport/GWCommands.h"

namespace qz::gwserver {

void RegisterItemReadCommands(GWDispatcher& dispatcher);

// Loads the sub-records of items from data-file lines (values and texts
// URL-encoded, so they hold no blanks):
//   reminder GROUPID EVENTID PAIRS | attendee GROUPID EVENTID PAIRS
//   notetext GROUPID EVENTID TEXT
//   recurrence GROUPID EVENTID RECURRENCEID PAIRS | exception GROUPID RECURRENCEID PAIRS
//   location GROUPID CONTACTID LOCATIONID PAIRS | phone GROUPID LOCATIONID PAIRS
//   certificate GROUPID CONTACTID TEXT | attachment GROUPID ITEMID PAIRS DATA
// Lines with other keys (those GWStore::LoadText reads), blank lines and
// "#" lines are passed over. False with `error` naming the line when a line
// names an unknown group, item, recurrence or location.
bool LoadItemRecords(GWStore& store, const std::string& text, std::string& error);

}  // namespace qz::gwserver
