// Three small routines shared by the add-in and the server code: the
// reversible XOR scrambler that protects stored records and passwords (the
// add-in's stored password, the server's account and domain records), the
// routine that appends one file to another, and the first element of a
// ";"-list.
#pragma once

#include <cstdint>
#include <string>

#include "base/StringUnit.h"

namespace qz {

// XORs byte i of Buffer (i = 0 .. Count - 1) with entry (i + Offset) mod 16
// of the fixed 16-byte key table. Applying it twice with the same Count and
// Offset restores the data.
void XorScramble(void* Buffer, int32_t Count, int32_t Offset);

// Appends SourceFile to the end of DestFile in 64 KB blocks. False when
// either file cannot be opened or the copy fails (a failed copy is also
// written to the server log, when one is attached).
bool AppendFileTo(const TShortString& DestFile, const TShortString& SourceFile);

// The text before the first ";" of S, or S when it holds none.
void FirstOfList(const TShortString& S, TShortString& Result);

// The server log's writer (ThreadId, Service, Account, Text, Level, Flush,
// WholeText), attached by the server log at start-up; AppendFileTo reports
// a failed copy through it. Empty until then.
using TWriteLogProc = void (*)(uint32_t ThreadId, uint8_t Service, const std::string& Account,
                               const std::string& Text, uint8_t Level, bool Flush, bool WholeText);
extern TWriteLogProc StructureWriteLog;

}  // namespace qz
