// Builders for messages the server writes itself around a message in
// delivery: the copy of that message inside a delivery-status report, and a
// text file copied line by line into a message being written.
//
// Both read their input as text lines (LF or CR LF ends; the line ends
// written are CR LF) and report failure only through their results.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "base/StringUnit.h"

namespace qz {

struct TSMTPConnection;

// Appends Conn's message and Boundary + "--" to the existing file TargetFile.
// Full (honoured only with ServerConfig.DSNFullMessage) copies the whole
// message; otherwise at most 4096 characters of line text, then an empty line
// pair before the closing line. Copying ends early at a line of "." alone.
// SkipEnvelope passes over the queue envelope up to and including the run of
// "To: " lines. False when TargetFile cannot be opened (nothing written) or
// the message cannot be read (the closing line is still written).
bool AppendMessageCopy(const TShortString& TargetFile, TSMTPConnection& Conn, const TShortString& Boundary,
                       bool Full, bool SkipEnvelope);
// Writes every line of the text file FileName to F, each ended by CR LF:
// with Conn, message variables expanded (CR, LF and NUL of the expanded line
// become blanks); with Charset and 8-bit bytes, converted from UTF-8 to
// Charset; unless Encoding is 2, transfer-encoded with code Encoding; a
// leading "." doubled. Nothing for an empty name or an unreadable file.
void AppendTextFile(const TShortString& FileName, std::ostream& F, TSMTPConnection* Conn, uint8_t Encoding,
                    const std::string& Charset);

}  // namespace qz
