/*
 * Gives threads a Windows-style message queue and runs thread objects on top of it. A queue is a
 * hidden window plus a thread-local list: a post from any thread finds the target's window by
 * thread id, and the owner moves the message to its list when it pumps its messages. A thread
 * object starts its thread in the constructor, holds it until Start, then runs Execute, ends the
 * queue and reports the finish. FLock and FChanged carry these steps between threads; gQueuesLock
 * guards the map from id to window.
 */
#include "platform/rtl/Threads.h"

#include <pthread.h>

#include <deque>
#include <map>
#include <mutex>

#include "platform/forms/Messages.h"
#include "platform/win/Processes.h"

namespace qz::platform {

namespace {

// The calling thread's thread messages, moved here from its forms queue by
// the procedure of its hidden window.
struct TThreadQueue {
  HWND Window = nullptr;
  std::deque<TMsg> Messages;
};

thread_local TThreadQueue tQueue;

std::mutex gQueuesLock;

// Holds gQueuesLock. A process forked while another thread held it (a
// thread ending its queue as the fork happened) would find it held for
// ever, so a fork waits for it and both sides let it go.
std::unique_lock<std::mutex> LockQueues() {
  static std::once_flag Registered;
  // Once only: a second set of handlers would make a fork lock this non-recursive mutex twice and
  // hang.
  std::call_once(Registered, [] {
    pthread_atfork([] { gQueuesLock.lock(); }, [] { gQueuesLock.unlock(); }, [] { gQueuesLock.unlock(); });
  });
  return std::unique_lock<std::mutex>(gQueuesLock);
}

std::map<DWORD, HWND>& Queues() {
  static auto* queues = new std::map<DWORD, HWND>;  // lives as long as the process
  return *queues;
}

HWND QueueWindowOf(DWORD threadId) {
  const auto guard = LockQueues();
  auto it = Queues().find(threadId);
  return it == Queues().end() ? nullptr : it->second;
}

// Ends the calling thread's queue (a TThread's run ends).
void ReleaseThreadMessageQueue() {
  if (!tQueue.Window) return;
  {
    // The map entry goes before the window does, so later posts find no queue.
    const auto guard = LockQueues();
    auto it = Queues().find(GetCurrentThreadId());
    if (it != Queues().end() && it->second == tQueue.Window) Queues().erase(it);
  }
  DeallocateHWnd(tQueue.Window);
  tQueue.Window = nullptr;
  tQueue.Messages.clear();
}

}  // namespace

void EnsureThreadMessageQueue() {
  if (tQueue.Window && IsWindow(tQueue.Window)) return;
  // Taken outside the lambda, because a thread_local named inside it would mean the list of
  // whichever thread runs the procedure.
  TThreadQueue* queue = &tQueue;
  tQueue.Window = AllocateHWnd([queue](TMessage& m) {
    queue->Messages.push_back(TMsg{m.Msg, m.WParam, m.LParam});
  });
  const auto guard = LockQueues();
  Queues()[GetCurrentThreadId()] = tQueue.Window;
}

BOOL PostThreadMessage(DWORD threadId, UINT msg, uintptr_t wParam, intptr_t lParam) {
  HWND window = QueueWindowOf(threadId);
  // The queue may end between the lookup and this post; a failed post then reports the same error
  // as an unknown thread.
  if (!window || !PostMessage(window, msg, wParam, lParam)) {
    SetLastError(ERROR_INVALID_THREAD_ID);
    return false;
  }
  return true;
}

void PostQuitMessage(int exitCode) {
  EnsureThreadMessageQueue();
  // Goes straight to the list, so it follows messages already moved there but precedes those still
  // in the forms queue.
  tQueue.Messages.push_back(TMsg{WM_QUIT, static_cast<uintptr_t>(exitCode), 0});
}

BOOL GetMessage(TMsg& msg) {
  EnsureThreadMessageQueue();
  for (;;) {
    if (!tQueue.Messages.empty()) {
      msg = tQueue.Messages.front();
      tQueue.Messages.pop_front();
      return msg.message != WM_QUIT;
    }
    ProcessMessages();
    // ProcessMessages may have filled the list; going on to wait would then block with a message
    // in hand.
    if (!tQueue.Messages.empty()) continue;
    if (!IsWindow(tQueue.Window)) {  // the queue ended
      msg = TMsg{WM_QUIT, 0, 0};
      return false;
    }
    WaitMessage();
  }
}

BOOL PeekMessage(TMsg& msg, bool remove) {
  EnsureThreadMessageQueue();
  if (tQueue.Messages.empty()) ProcessMessages();
  if (tQueue.Messages.empty()) return false;
  // WM_QUIT is handed out with True here, unlike in GetMessage.
  msg = tQueue.Messages.front();
  if (remove) tQueue.Messages.pop_front();
  return true;
}

// ---- TThread -------------------------------------------------------------------------------------

TThread::TThread() {
  FThread = std::thread([this] { Run(); });
  std::unique_lock<std::mutex> lock(FLock);
  FChanged.wait(lock, [this] { return FIdKnown; });
}

TThread::~TThread() {
  if (!FThread.joinable()) return;  // freed by its own thread, or never made
  if (FThread.get_id() == std::this_thread::get_id()) {
    FThread.detach();
    return;
  }
  Terminate();
  {
    std::lock_guard<std::mutex> guard(FLock);
    FDestroying = true;
  }
  FChanged.notify_all();
  Resume();
  // Resume posts only to a suspended thread; this wakes an Execute that waits in GetMessage, which
  // would otherwise hold up the join.
  PostThreadMessage(FThreadID, WM_NULL, 0, 0);
  FThread.join();
}

void TThread::Run() {
  {
    std::lock_guard<std::mutex> guard(FLock);
    FThreadID = GetCurrentThreadId();
    EnsureThreadMessageQueue();
    FIdKnown = true;
  }
  FChanged.notify_all();
  bool run;
  {
    std::unique_lock<std::mutex> lock(FLock);
    FChanged.wait(lock, [this] { return FStarted || FDestroying; });
    // A thread destroyed before Start skips Execute but still ends its queue.
    run = FStarted && !FDestroying;
  }
  if (run) {
    try {
      Execute();
    } catch (const Exception& e) {
      FatalException = e.Message.empty() ? "Exception" : e.Message;
    } catch (const std::exception& e) {
      FatalException = e.what();
    } catch (...) {
      FatalException = "Unknown exception";
    }
  }
  ReleaseThreadMessageQueue();
  bool freeSelf;
  {
    std::lock_guard<std::mutex> guard(FLock);
    freeSelf = FreeOnTerminate && run;
    FFinished = true;
  }
  FChanged.notify_all();
  if (freeSelf) {
    // Detached first, so the destructor finds nothing to join and returns; the guard on FLock is
    // gone by then, as the lock dies with the object.
    FThread.detach();
    delete this;
  }
}

void TThread::Start() {
  {
    std::lock_guard<std::mutex> guard(FLock);
    FStarted = true;
  }
  FChanged.notify_all();
}

void TThread::Terminate() { FTerminated = true; }

int32_t TThread::WaitFor() {
  if (GetCurrentThreadId() == FThreadID) throw EThread("Thread cannot wait for itself");
  std::unique_lock<std::mutex> lock(FLock);
  FChanged.wait(lock, [this] { return FFinished.load() || !FStarted; });
  return ReturnValue;
}

void TThread::Suspend() {
  if (GetCurrentThreadId() != FThreadID) throw EThread("A thread can only suspend itself");
  FSuspended = true;
  for (;;) {
    if (!tQueue.Messages.empty() || !FSuspended) break;
    ProcessMessages();
    // A message that ends the suspension stays in the list for the next GetMessage or PeekMessage.
    if (!tQueue.Messages.empty() || !FSuspended) break;
    if (!IsWindow(tQueue.Window)) break;
    WaitMessage();
  }
  FSuspended = false;
}

void TThread::Resume() {
  if (FSuspended.exchange(false)) PostThreadMessage(FThreadID, WM_NULL, 0, 0);
}

}  // namespace qz::platform
