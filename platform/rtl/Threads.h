// The class library's thread class and the thread message queue of Windows.
//
// TThread runs Execute on a thread of its own. Its thread exists from the
// constructor on (so ThreadID and the thread's message queue are valid at
// once) and waits for Start before calling Execute: C++ has no hook after
// the most derived constructor, so every thread is made suspended.
// Terminate only sets Terminated: Execute looks at it. Destroying a thread
// object that still runs terminates it, wakes it and waits for it. With
// FreeOnTerminate the object deletes itself after Execute (never WaitFor or
// delete such an object). A derived class whose Execute uses its own members
// calls Terminate and WaitFor in its destructor.
//
// Suspension is cooperative: a thread suspends only itself, and a suspended
// thread wakes when Resume is called or when a thread message arrives for it
// (so a message posted just before it suspends is never left waiting).
//
// Thread messages sit on the forms layer's queues (platform/forms/Messages.h):
// a thread's queue is made by its first GetMessage or PeekMessage (TThread
// makes it before Execute); PostThreadMessage hands a message to it from any
// thread. GetMessage and PeekMessage also dispatch the calling thread's
// window messages, as the Windows calls do, and give back only thread
// messages.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "platform/rtl/SysUtils.h"
#include "platform/win/WinTypes.h"

namespace qz::platform {

class EThread : public Exception { using Exception::Exception; };

// ---- thread messages ---------------------------------------------------------------------------
constexpr UINT WM_QUIT = 0x0012;
constexpr DWORD ERROR_INVALID_THREAD_ID = 1444;

struct TMsg {
  UINT message = 0;
  uintptr_t wParam = 0;
  intptr_t lParam = 0;
};

// Makes the calling thread's message queue when it has none.
void EnsureThreadMessageQueue();
// Queues a message for the thread; False (ERROR_INVALID_THREAD_ID) when the
// thread has no queue (never made one, or has ended).
BOOL PostThreadMessage(DWORD threadId, UINT msg, uintptr_t wParam, intptr_t lParam);
// Posts WM_QUIT with the exit code to the calling thread.
void PostQuitMessage(int exitCode);
// Waits for the next thread message; False when it is WM_QUIT (or the queue
// ended), True otherwise.
BOOL GetMessage(TMsg& msg);
// The next thread message without waiting; False when there is none.
// `remove` takes it off the queue.
BOOL PeekMessage(TMsg& msg, bool remove);

// ---- threads -----------------------------------------------------------------------------------
class TThread : public TObject {
 public:
  TThread();
  ~TThread() override;
  TThread(const TThread&) = delete;
  TThread& operator=(const TThread&) = delete;

  // Lets the thread run Execute (nothing after the first call).
  void Start();
  void Terminate();
  bool Terminated() const { return FTerminated.load(); }
  // Waits until Execute has returned (at once for a thread never started);
  // its ReturnValue. Raises EThread when called from the thread itself.
  int32_t WaitFor();
  bool Finished() const { return FFinished.load(); }
  DWORD ThreadID() const { return FThreadID; }

  // Cooperative suspension (see above). Suspend raises EThread when called
  // from another thread; Resume may be called from any thread.
  void Suspend();
  void Resume();
  bool Suspended() const { return FSuspended.load(); }

  bool FreeOnTerminate = false;
  int32_t ReturnValue = 0;

 protected:
  virtual void Execute() = 0;
  // The text of an exception that escaped Execute ("" when none); set before
  // the thread finishes.
  std::string FatalException;

 private:
  void Run();

  std::thread FThread;
  DWORD FThreadID = 0;
  std::mutex FLock;
  std::condition_variable FChanged;
  bool FStarted = false;
  bool FIdKnown = false;
  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FFinished{false};
  std::atomic<bool> FSuspended{false};
  bool FDestroying = false;
};

}  // namespace qz::platform
