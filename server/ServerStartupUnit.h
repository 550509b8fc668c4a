// The server's start-up and shut-down of the units it runs on, in
// dependency order: the global locks first (without them every global lock
// is a no-op), then the server log (which also attaches the database
// library's error report), the sockets (without them a write to a peer that
// has gone away ends the process), the DNS client and the regular-expression
// binding, then the Init routines of the server libraries' units (mail
// core, rules, antispam), each after the units it stands on; these fill the
// slots through which lower units call them (ServerServiceHooks(),
// CoreServiceHooks()). DoneServerUnits runs the matching shut-downs in
// reverse.
//
// A server program calls InitServerUnits once before its threads start and
// DoneServerUnits after they end; the test folder of testsupport/ServerFixture.h
// does the same around a test. Neither raises; a unit whose outside library
// is missing (regex.dll) starts without it.
#pragma once

namespace qz {

// Starts every unit in order; called once, before the server's threads start.
void InitServerUnits();
// Shuts every unit down in reverse order; afterwards the global locks are
// gone and entering one does nothing.
void DoneServerUnits();

}  // namespace qz
