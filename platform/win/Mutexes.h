// Mutex objects as Windows has them: owned by one thread at a time, taken
// with WaitForSingleObject (platform/win/Handles.h) and given back with
// ReleaseMutex; the owning thread may take it again, and must give it back
// as often. A named mutex is found by its name (compared as it is written)
// while any handle to it is open; the names are this process's (the serving
// and the using side of the stand-ins live in one process). A wait with a
// time-out passes on the stand-in clock: with the fake clock a wait that is
// not satisfied at once advances the clock by the time-out and times out.
// A mutex whose owner thread ended without releasing it is given to the
// next waiter, who gets WAIT_ABANDONED.
#pragma once

#include <string>

#include "platform/win/Handles.h"
#include "platform/win/WinTypes.h"

namespace qz::platform {

constexpr DWORD MUTEX_ALL_ACCESS = 0x1F0001;
constexpr DWORD MUTEX_MODIFY_STATE = 0x0001;
constexpr DWORD WAIT_ABANDONED = 0x80;
constexpr DWORD ERROR_NOT_OWNER = 288;

// A new mutex, or (for a name in use) a new handle to the existing one with
// ERROR_ALREADY_EXISTS in the last error (`initialOwner` is then ignored);
// "" makes an unnamed one. The handle is the caller's.
HANDLE CreateMutex(BOOL initialOwner, const std::string& name);
// A handle to the mutex of that name; 0 with ERROR_FILE_NOT_FOUND when none
// exists (ERROR_INVALID_PARAMETER for "").
HANDLE OpenMutex(DWORD access, BOOL inherit, const std::string& name);
// Gives back one taking. False with ERROR_NOT_OWNER when the calling thread
// does not own it, ERROR_INVALID_HANDLE for a handle that is no mutex.
BOOL ReleaseMutex(HANDLE mutex);

}  // namespace qz::platform
