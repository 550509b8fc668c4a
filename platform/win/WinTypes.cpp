/*
 * Holds a last error for each thread and translates errno values to Win32 codes. The two parts are
 * not connected: ErrnoToWin32 only returns a code, so a caller that wants GetLastError to report
 * it has to pass it to SetLastError.
 */
#include "platform/win/WinTypes.h"

#include <cerrno>

namespace qz::platform {

namespace {
thread_local DWORD tLastError = 0;
}  // namespace

DWORD GetLastError() { return tLastError; }
void SetLastError(DWORD code) { tLastError = code; }

DWORD ErrnoToWin32(int err, bool parentMissing) {
  switch (err) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return parentMissing ? ERROR_PATH_NOT_FOUND : ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS: return ERROR_ACCESS_DENIED;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case ENOSPC:
    case EDQUOT: return ERROR_DISK_FULL;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case EPIPE: return ERROR_BROKEN_PIPE;
    case EBUSY:
    case ETXTBSY: return ERROR_SHARING_VIOLATION;
    // An errno value without a case gives 31, so a nonzero errno never comes out as ERROR_SUCCESS.
    default: return ERROR_GEN_FAILURE;
  }
}

DWORD GetVersionPlatformId() { return VER_PLATFORM_WIN32_NT; }

}  // namespace qz::platform
