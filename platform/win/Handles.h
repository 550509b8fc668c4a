// Kernel-object handles of the stand-ins: files, pipes, processes, logon
// tokens, searches and semaphores all live in one process-wide handle table
// and are closed with CloseHandle. A handle is a small positive number;
// 0 and INVALID_HANDLE_VALUE (-1) name no object. Waiting works on process
// handles (signalled when the process ended), semaphores (signalled while
// their count is above 0) and pipe read ends (signalled when data or the
// end of the pipe can be read).
#pragma once

#include <cstdint>
#include <memory>

#include "platform/win/WinTypes.h"

namespace qz::platform {

using HANDLE = intptr_t;
constexpr HANDLE INVALID_HANDLE_VALUE = -1;

constexpr DWORD INFINITE = 0xFFFFFFFF;
constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_TIMEOUT = 258;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;

// Base of every object a handle refers to.
class THandleObject {
 public:
  virtual ~THandleObject();
  // WAIT_OBJECT_0, WAIT_TIMEOUT or WAIT_FAILED (objects that cannot be waited on).
  virtual DWORD Wait(DWORD ms);
  // The file descriptor behind file and pipe objects; -1 for the others.
  virtual int Fd() const { return -1; }
};

// Enters an object into the table; the new handle owns one reference.
HANDLE RegisterHandle(std::shared_ptr<THandleObject> object);
// The object of a handle, or null (ERROR_INVALID_HANDLE) when there is none.
std::shared_ptr<THandleObject> LookupHandle(HANDLE h);
template <class T>
std::shared_ptr<T> HandleAs(HANDLE h) {
  auto obj = std::dynamic_pointer_cast<T>(LookupHandle(h));
  if (!obj) SetLastError(ERROR_INVALID_HANDLE);
  return obj;
}

// Removes the handle; the object ends when its last handle is gone.
// False (ERROR_INVALID_HANDLE) for a handle that is not open.
BOOL CloseHandle(HANDLE h);
DWORD WaitForSingleObject(HANDLE h, DWORD ms);

// A counting semaphore; null handle and ERROR_INVALID_PARAMETER when
// initial > maximum or maximum <= 0.
HANDLE CreateSemaphore(int32_t initialCount, int32_t maximumCount);
// False (ERROR_TOO_MANY_POSTS 298) when the count would pass the maximum.
BOOL ReleaseSemaphore(HANDLE h, int32_t releaseCount, int32_t* previousCount = nullptr);
constexpr DWORD ERROR_TOO_MANY_POSTS = 298;

}  // namespace qz::platform
