// Item commands of the loopback groupware server: the writes a client sends
// to create and change events (also tasks, journal entries and notes),
// contacts and distribution lists with their sub-records, and the two reads
// the writer itself needs. P1 of every command is a group session; an
// unknown group session or item id is answered with an "ERR" frame (a
// delete of an item that is already gone is answered "1", done).
//
// Items and sub-records are stored as the client sent them (GWFields keeps
// the pairs text); every write raises the item's edit counter (a new item
// starts at 1; a write to a location's phone or to a recurrence's exception
// counts for the item they belong to).
//
//   addeventinfo GS Pairs ""               a new event; answer its id. P4: a changed
//                          "" RecurrenceID occurrence, tied to that recurrence
//   addeventinfo GS Pairs ID               the event's fields replaced by Pairs; answer ID
//   addeventinfo GS "" ID;CLASS=X          the closing form: the event's class becomes X
//   addcontactinfo GS ...                  the same for contacts and lists
//   seteventnotetext GS ID Text            the note text
//   deleteeventreminders GS ID             | addeventreminder GS ID Pairs
//   deleteeventcontacts GS ID              | addeventcontact GS ID Pairs
//   addeventrecurrence GS ID Pairs         the event's recurrence (replacing one it had);
//                                          answer its id
//   addeventexception GS RecurrenceID Pairs  one exception record
//   deleteeventrecurrence GS ID            the event's recurrence and its exception records
//   deleteevent GS ID[;CLASS=X]            the event with its recurrence
//   deletecontact GS ID[;CLASS=X]          the contact or list
//   deletecontactlocations GS ID           every location (with its phones)
//   addcontactlocation GS ID Pairs         one location; answer its id
//   addcontactlocationphone GS LocationID Pairs
//   setcontactcertificate GS ID PEM
//   deleteattachments GS ID                | addattachment GS ID Pairs Bytes   (events or contacts)
//   geteventinfo GS ID                     table EVN_ID, the event's fields as sent,
//                                          EVNRCR_ID (its recurrence), Evn_EditCounter
//   geteventexception GS RecurrenceID      table ExpDate&ExpEvnID (and any other field
//                                          sent), one row per exception record
// Writes that succeed and give no id answer "1".
#pragma once

#include "testsupport/GWCommands.h"

namespace qz::gwserver {

void RegisterItemCommands(GWDispatcher& dispatcher);

}  // namespace qz::gwserver
