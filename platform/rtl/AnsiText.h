// The run-time's conversions between the Windows 8-bit code page (CP1252,
// the system's "local ANSI code page") and UTF-8, made the way the run-time
// does them: through UTF-16 and the code page calls of the Windows stand-in
// (MultiByteToWideChar and back), with '?' for a character the code page
// lacks. They do not depend on the charset conversion library binding and
// work while it is missing. Both return a new text; neither raises.
#pragma once

#include <string>

namespace qz::platform {

// CP1252 bytes to UTF-8 (the five unassigned bytes map to U+0081 etc.).
std::string AnsiToUtf8(const std::string& Text);
// UTF-8 to CP1252. Decoding is tolerant: a lead byte with bit 0x20 clear
// starts a two-byte sequence, otherwise three bytes (four-byte sequences are
// read as three, as 16-bit decoding does); a sequence cut off by the end of
// the text ends the conversion. Characters outside CP1252 become '?'.
std::string Utf8ToAnsi(const std::string& Text);

}  // namespace qz::platform
