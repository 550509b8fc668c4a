// The system's message texts for Win32 and Windows Sockets error codes, as
// FormatMessage gives them from the system's message table (without the
// final line break). Covers the codes of the run-time's table
// (platform/rtl/OSErrors.h) and those the file, library and socket
// stand-ins leave in the last error beyond it.
#pragma once

#include <string>

#include "platform/win/WinTypes.h"

namespace qz::platform {

// The text for Code; "Unknown error <code>" for a code without one.
std::string SystemErrorText(DWORD Code);

}  // namespace qz::platform
