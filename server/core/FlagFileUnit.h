// One-line flag files ("flags.dat" of a mailbox): the line "1" means the flag
// is set, any other content (or no file) that it is not. Reads and writes
// hold global lock 3 (lkDataFiles), so a read never sees a half-written file
// of another thread. Only absolute file names are used: an empty or relative
// name is refused (logged) and never resolved against the working folder.
// Nothing here raises.
#pragma once

#include <cstdint>

#include "base/StringUnit.h"

namespace qz {

// Mode 1: replaces the file with Value's decimal digits as its only line
// (CR LF-ended) and gives False. Any other Mode: True when the file's first
// line (trimmed) is the number 1. Every failure gives False.
bool ReadWriteFlagFile(const TShortString& FileName, uint8_t Mode, uint8_t Value);

}  // namespace qz
