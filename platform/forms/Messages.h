// Windows and posted messages of the headless forms layer.
//
// Every thread that allocates a window has a message queue of its own; the
// window belongs to that thread. PostMessage may be called from any thread:
// it appends the message to the queue of the window's thread and returns at
// once. The owning thread dispatches its queue with ProcessMessages, which
// calls each window's procedure with the message, in the order of posting,
// and then delivers the Outlook stand-in's events queued for that thread.
// SendMessage calls the window procedure at once and is for the window's own
// thread. Handles are never reused: a handle of a window that is gone stays
// invalid.
//
// A queue ends when its thread calls ShutdownMessageQueue (the application
// terminating) or the thread ends: its pending messages are dropped, later
// posts to its windows fail, and threads waiting through WaitForReply for an
// answer from one of its windows are released.
//
// The main thread is the process's first thread until SetMainThread names
// another; IsMainThread tells the calling thread whether it is that thread.
//
// TEvent is the class library's event object. A time-out given to a wait
// passes on the stand-in clock (platform/win/Clock.h): with the fake clock a
// wait that is not satisfied at once advances the clock by the time-out and
// times out, without real waiting.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/rtl/SysUtils.h"
#include "platform/win/Handles.h"
#include "platform/win/WinTypes.h"

namespace qz::platform {

using HWND = void*;
using WPARAM = uintptr_t;
using LPARAM = intptr_t;
using LRESULT = intptr_t;

// A message as the window procedure sees it; the procedure sets Result.
struct TMessage {
  UINT Msg = 0;
  WPARAM WParam = 0;
  LPARAM LParam = 0;
  LRESULT Result = 0;
};

constexpr UINT WM_NULL = 0x0000;
constexpr UINT WM_CLOSE = 0x0010;
constexpr UINT WM_KEYDOWN = 0x0100;
constexpr UINT WM_USER = 0x0400;

// Last error of a call naming a window that does not exist (or whose queue ended).
constexpr DWORD ERROR_INVALID_WINDOW_HANDLE = 1400;

// A window procedure.
using TWndMethod = std::function<void(TMessage&)>;

// A new window of the calling thread whose messages go to `method`.
HWND AllocateHWnd(TWndMethod method);
// Removes the window: its queued messages are dropped and waiters on answers
// from it released. Any thread may call it; an unknown handle is ignored.
void DeallocateHWnd(HWND window);
// True while the window exists and its thread's queue has not ended.
BOOL IsWindow(HWND window);

// Queues a message for the window's thread; any thread may call it. False
// (ERROR_INVALID_WINDOW_HANDLE) when the window is gone or its queue ended.
BOOL PostMessage(HWND window, UINT msg, WPARAM wParam, LPARAM lParam);
// Calls the window procedure at once and returns its Result; 0
// (ERROR_INVALID_WINDOW_HANDLE) for a window that is gone. Raises Exception
// when called from a thread other than the window's.
LRESULT SendMessage(HWND window, UINT msg, WPARAM wParam, LPARAM lParam);

// Dispatches the calling thread's queued messages, also those posted while
// it runs, then delivers the Outlook events queued for this thread, until
// both are empty. The number of messages and events delivered.
size_t ProcessMessages();
// Blocks until the calling thread's queue holds a message or has ended
// (returns at once when Outlook events wait for this thread).
void WaitMessage();
// Ends the calling thread's queue (see above). A later SetMainThread on this
// thread opens a new, empty queue.
void ShutdownMessageQueue();

// The calling thread becomes the main thread; its queue is opened anew when it had ended.
void SetMainThread();
bool IsMainThread();

// ---- event objects -------------------------------------------------------------------------------
enum class TWaitResult { wrSignaled, wrTimeout, wrAbandoned, wrError };

class TEvent : public TObject {
 public:
  // An auto-reset event lets one waiter through per SetEvent and resets itself.
  TEvent(bool manualReset, bool initialState);
  ~TEvent() override;
  TEvent(const TEvent&) = delete;
  TEvent& operator=(const TEvent&) = delete;

  void SetEvent();
  void ResetEvent();
  // wrSignaled; wrTimeout after `timeout` ms (INFINITE: never); wrAbandoned
  // once Abandon was called and the event is not signalled.
  TWaitResult WaitFor(DWORD timeout);
  // Releases every waiter, now and later, with wrAbandoned.
  void Abandon();

 private:
  struct TState;
  std::unique_ptr<TState> FState;
};

// A worker's wait for an answer that `window`'s thread gives by signalling
// `event`: event.WaitFor(timeout), except that the result is wrAbandoned when
// the window is gone or its thread's queue ended, before or during the wait
// (the event itself is then abandoned).
TWaitResult WaitForReply(HWND window, TEvent& event, DWORD timeout);

}  // namespace qz::platform
