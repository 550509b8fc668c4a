// Basic Windows types, error codes and the per-thread last error, as the
// stand-ins of platform/win report them. Every call of these stand-ins that
// fails leaves a Win32 error code in the calling thread's last error; errno
// values are mapped to the codes Windows gives for the same situation.
#pragma once

#include <cstdint>

namespace qz::platform {

using DWORD = uint32_t;
using WORD = uint16_t;
using BOOL = bool;
using UINT = uint32_t;

// Win32 error codes the stand-ins produce.
constexpr DWORD ERROR_SUCCESS = 0;
constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_NO_MORE_FILES = 18;
constexpr DWORD ERROR_SHARING_VIOLATION = 32;
constexpr DWORD ERROR_HANDLE_EOF = 38;
constexpr DWORD ERROR_FILE_EXISTS = 80;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_BROKEN_PIPE = 109;
constexpr DWORD ERROR_DISK_FULL = 112;
constexpr DWORD ERROR_INVALID_NAME = 123;
constexpr DWORD ERROR_DIR_NOT_EMPTY = 145;
constexpr DWORD ERROR_ALREADY_EXISTS = 183;
constexpr DWORD ERROR_FILENAME_EXCED_RANGE = 206;
constexpr DWORD ERROR_LOGON_FAILURE = 1326;
constexpr DWORD ERROR_GEN_FAILURE = 31;

// The calling thread's last error (0 at thread start).
DWORD GetLastError();
void SetLastError(DWORD code);

// The Win32 error code for an errno value. `parentMissing` tells ENOENT
// apart: 3 (path not found) when a folder of the path is missing, else 2.
DWORD ErrnoToWin32(int err, bool parentMissing = false);

// Version information: the stand-in always reports the NT family.
constexpr DWORD VER_PLATFORM_WIN32_NT = 2;
DWORD GetVersionPlatformId();

}  // namespace qz::platform
