// Line repair and defect detection of message files for the content
// filters. Both read the file as bytes; the repair writes a new file in the
// server's temporary folder and drops the old one only after a whole copy,
// so a message is never lost on a read or write failure.
#pragma once

#include <cstdint>

#include "base/StringUnit.h"

namespace qz {

struct TSMTPConnection;

// Defect flags of CheckMessageDefects.
constexpr int32_t mdLineEnds = 1;   // counts of LF and CR bytes differ
constexpr int32_t mdEarlyEnd = 2;   // CR LF "." CR LF with data behind it
constexpr int32_t mdEOFChar = 4;    // a byte 26
constexpr int32_t mdNulByte = 8;    // a NUL byte

// Rewrites FileName with CR LF line ends: every CR is removed from each LF
// line, a "." line with lines after it becomes "..", each line is written with
// CR LF. True: FileName names the new ".tmp" file in the delivery's temporary
// folder (DeliveryTempFolder)
// and the old file is deleted (with the mailbox size accounting). False when
// the file cannot be read or the copy cannot be written: FileName and the
// file stay as they were and no partial copy is left.
bool NormalizeMessageLines(TShortString& FileName);
// True when Conn's message file shows one of the defects selected in Flags.
// The file is judged after every 2048-byte block: line ends when the LF and
// CR counts so far differ (not after a block ending in CR with more data
// following); an early end wherever CR LF "." CR LF has data behind it;
// byte 26; NUL. False for Flags 0 and for a file that cannot be read.
bool CheckMessageDefects(const TSMTPConnection& Conn, int32_t Flags);

}  // namespace qz
