// Commands that other parts of the system add to outlook-host. The program
// itself only works on the Outlook stand-in; a source linked into it (the
// synchronisation run, built with the add-in) registers its verb from a
// static initialiser. A registered verb is called after COM is joined and
// the Outlook classes are registered, with the command line after the verb.
#pragma once

#include <string>
#include <vector>

namespace qz::platform::outlook {

// The verb's work: the exit code (0 done, 1 failed, 2 wrong command line).
using HostVerb = int (*)(const std::vector<std::string>& Args);

// Adds verb Name with its usage lines (shown by --help). False when the
// name is taken.
bool RegisterHostVerb(const char* Name, HostVerb Verb, const char* Usage);

}  // namespace qz::platform::outlook
