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

}  // namespace qz::gwserver
