// System error texts and the run-time's system error exception.
//  SysErrorMessage: the system's message text for a Win32 error code (as
//    FormatMessage gives it, without the final line break); codes the
//    stand-ins do not know give "Unknown error <code>".
//  RaiseLastOSError: raises EOSError "System Error.  Code: <code>.\r\n<text>"
//    for the calling thread's last error (or the given code).
#pragma once

#include <string>

#include "platform/rtl/SysUtils.h"
#include "platform/win/WinTypes.h"

namespace qz::platform {

std::string SysErrorMessage(DWORD code);
[[noreturn]] void RaiseLastOSError();
[[noreturn]] void RaiseLastOSError(DWORD code);

}  // namespace qz::platform
