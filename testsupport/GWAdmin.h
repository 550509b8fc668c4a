// The administration lines of the gwserver program (started with --admin):
// a test interface on the program's standard input through which a script
// plays another client of an account (GWOtherClient) and reads what the
// server holds and what it was sent. One line in, one answer line out.
// PAIRS are "name=value&..." with URL-encoded values, as in the data file.
//
//   addevent GROUP PAIRS      a new event, task, note or journal entry (its EvnClass); "ok ID"
//   addcontact GROUP PAIRS    a new contact or list (ItmClass "L"); "ok ID"
//   change GROUP ID PAIRS     sets those fields of the item (others stay); "ok"
//   delete GROUP ID           deletes the item; "ok"
//   items FILE                writes every group's items to FILE, one JSON object a line:
//                             group, id, kind ("event"/"contact"), class (the EvnClass /
//                             ItmClass field, else the closing command's), title, counter; "ok N"
//   commands FILE             writes the commands received since the last clear to FILE, one
//                             JSON object a line: connection, command, params (4 texts); "ok N"
//   clear                     forgets the frames received so far; "ok"
//   dump FILE                 writes everything the groups hold to FILE as one JSON object
//                             {"Groups": [...]}, per group: ID, Folders [{Path, Class}],
//                             Events [{ID, Class (of the closing command, "" until closed),
//                             EditCounter, Fields, NoteText, Reminders, Attendees,
//                             Attachments [{Fields, Data (Base64)}], RecurrenceID, Recurrence
//                             (null, or as in Recurrences), ExceptionOf}], Contacts [{ID, Class,
//                             EditCounter, Fields, Locations [{ID, Fields, Phones}], Certificate,
//                             Attachments}], Recurrences [{ID, EventID, Fields, Exceptions}]
//                             (every one, also one whose event is gone). Fields are
//                             [[name, value], ...] in the order first set; lists of records are
//                             lists of such fields; texts as JsonQuoteUtf8 writes them; "ok N"
//                             with N the number of events and contacts
//
// Anything else, or a command that fails, is answered "error TEXT".
#pragma once

#include <string>

#include "testsupport/GWServer.h"

namespace qz::gwserver {

// Performs one administration line against the running server; the answer line (without line end).
std::string RunAdminLine(GWServer& Server, const std::string& Line);

// A JSON string literal of the text (quotes included; bytes of 0x80 and over as they are).
std::string JsonQuote(const std::string& Text);
// A JSON string literal that is always valid UTF-8: a text that is valid
// UTF-8 as it is, any other text byte by byte (a byte of 0x80 and over as
// the character of that number, \u0080 .. \u00ff, as Latin-1 reads it).
std::string JsonQuoteUtf8(const std::string& Text);

}  // namespace qz::gwserver
