/*
 * Provides window handles, per-thread message queues and waitable events without a windowing
 * system. PostMessage adds to the queue of the thread that allocated the window, and that thread's
 * ProcessMessages runs the procedures; SendMessage calls the procedure directly and works only on
 * the owning thread. One state lock guards windows, queues and waiters, and procedures are copied
 * out and run without it. WaitForReply ties an event to a window, so the waiter is released when
 * the window or its queue goes away.
 */
#include "platform/forms/Messages.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/outlook/OutlookEvents.h"
#include "platform/win/Clock.h"
#include "platform/win/Handles.h"
#include "platform/win/WindowsHooks.h"

namespace qz::platform {

namespace {

struct Posted {
  HWND Window;
  TMessage Message;
};

// One thread's message queue; guarded by the state's lock.
struct Queue {
  std::thread::id Thread;
  std::deque<Posted> Items;
  bool Ended = false;
  std::condition_variable Arrived;
};

// Shares the queue with its thread, so the queue, marked as ended, can still be examined after the
// thread has gone.
struct Window {
  std::shared_ptr<Queue> Owner;
  TWndMethod Method;
};

// Event is a plain pointer to the waiting caller's event; it stays valid because WaitForReply
// removes the entry before it returns.
struct Waiter {
  HWND Window;
  TEvent* Event;
};

struct State {
  std::mutex Lock;  // never held while a window procedure or Outlook event runs
  std::map<HWND, Window> Windows;
  std::vector<Waiter> Waiters;
  // Handles run 0x10000, 0x10004 and so on and are not recycled, so a stale handle does not come
  // to name a newer window.
  uintptr_t NextHandle = 0x10000;
  // Empty until SetMainThread; until then the process's first thread counts as the main one.
  std::optional<std::thread::id> Main;
};

State& S() {
  static State* s = [] {
    auto* made = new State;  // outlives threads that end after the process's exit begins
    // A process forked while another thread held the lock (a thread ending
    // its queue as the fork happened) would find it held for ever: a fork
    // waits for it and both sides let it go.
    pthread_atfork([] { S().Lock.lock(); }, [] { S().Lock.unlock(); }, [] { S().Lock.unlock(); });
    return made;
  }();
  return *s;
}

// Ends a queue: drops its messages and releases the waiters on its windows. Lock held.
void EndQueue(State& s, Queue& q) {
  // Windows of an ended queue stay in the map, but LiveWindow treats them as gone, so posting to
  // them fails.
  q.Ended = true;
  q.Items.clear();
  q.Arrived.notify_all();
  for (const Waiter& w : s.Waiters) {
    auto it = s.Windows.find(w.Window);
    if (it != s.Windows.end() && it->second.Owner.get() == &q) w.Event->Abandon();
  }
}

// The calling thread's queue, made on first use and ended with the thread.
struct ThreadQueue {
  std::shared_ptr<Queue> Q;
  ~ThreadQueue() {
    if (!Q) return;
    State& s = S();
    std::lock_guard<std::mutex> guard(s.Lock);
    EndQueue(s, *Q);
  }
};
thread_local ThreadQueue tQueue;

// Lock held.
Queue& MyQueue() {
  if (!tQueue.Q) {
    tQueue.Q = std::make_shared<Queue>();
    tQueue.Q->Thread = std::this_thread::get_id();
  }
  return *tQueue.Q;
}

// The live window of a handle, or null (ERROR_INVALID_WINDOW_HANDLE). Lock held.
Window* LiveWindow(State& s, HWND window) {
  auto it = s.Windows.find(window);
  if (it == s.Windows.end() || it->second.Owner->Ended) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  return &it->second;
}

// On Linux the first thread's id equals the process id.
bool IsProcessFirstThread() { return static_cast<pid_t>(syscall(SYS_gettid)) == getpid(); }

}  // namespace

HWND AllocateHWnd(TWndMethod method) {
  State& s = S();
  std::lock_guard<std::mutex> guard(s.Lock);
  // Makes sure tQueue.Q exists before the window takes its share of it.
  MyQueue();
  HWND h = reinterpret_cast<HWND>(s.NextHandle);
  s.NextHandle += 4;
  s.Windows[h] = Window{tQueue.Q, std::move(method)};
  return h;
}

void DeallocateHWnd(HWND window) {
  State& s = S();
  TWndMethod dying;  // destroyed after the lock is left: it may own objects with destructors of their own
  std::lock_guard<std::mutex> guard(s.Lock);
  auto it = s.Windows.find(window);
  if (it == s.Windows.end()) return;
  // Without this, a thread waiting for a reply from the window could wait for ever.
  for (const Waiter& w : s.Waiters)
    if (w.Window == window) w.Event->Abandon();
  std::deque<Posted>& items = it->second.Owner->Items;
  // Pending messages go with the window; erase returns the next position, so the loop steps
  // forward only when it keeps an item.
  for (auto p = items.begin(); p != items.end();) p = p->Window == window ? items.erase(p) : p + 1;
  dying = std::move(it->second.Method);
  s.Windows.erase(it);
}

BOOL IsWindow(HWND window) {
  State& s = S();
  std::lock_guard<std::mutex> guard(s.Lock);
  return LiveWindow(s, window) != nullptr;
}

BOOL PostMessage(HWND window, UINT msg, WPARAM wParam, LPARAM lParam) {
  State& s = S();
  std::lock_guard<std::mutex> guard(s.Lock);
  Window* w = LiveWindow(s, window);
  if (!w) return false;
  w->Owner->Items.push_back(Posted{window, TMessage{msg, wParam, lParam, 0}});
  w->Owner->Arrived.notify_all();
  return true;
}

LRESULT SendMessage(HWND window, UINT msg, WPARAM wParam, LPARAM lParam) {
  TWndMethod method;
  {
    State& s = S();
    std::lock_guard<std::mutex> guard(s.Lock);
    Window* w = LiveWindow(s, window);
    if (!w) return 0;
    if (w->Owner->Thread != std::this_thread::get_id())
      throw Exception("SendMessage to a window of another thread; post the message instead");
    // Copied because the lock must be free during the call: the procedure may post, allocate or
    // deallocate, and the mutex is not recursive.
    method = w->Method;
  }
  CallWndProcHooks(window, msg, wParam, lParam);
  TMessage m{msg, wParam, lParam, 0};
  method(m);
  return m.Result;
}

// Runs until both the queue and the Outlook events are empty, so messages posted by a procedure
// are handled in the same call. The result counts procedures run plus Outlook events; a message
// without a procedure is removed but not counted.
size_t ProcessMessages() {
  State& s = S();
  size_t done = 0;
  for (;;) {
    bool got = false;
    TWndMethod method;
    TMessage message;
    {
      std::lock_guard<std::mutex> guard(s.Lock);
      Queue& q = MyQueue();
      if (!q.Items.empty()) {
        got = true;
        message = q.Items.front().Message;
        auto it = s.Windows.find(q.Items.front().Window);
        if (it != s.Windows.end()) method = it->second.Method;
        q.Items.pop_front();
      }
    }
    if (got) {
      if (method) {  // a copy: the procedure may deallocate its own window
        method(message);
        ++done;
      }
      continue;
    }
    // Events are pumped only once the queue is empty, and the loop then looks at the queue again
    // because an event may have posted messages.
    size_t events = outlook::PumpOutlookEvents();
    if (events == 0) break;
    done += events;
  }
  return done;
}

void WaitMessage() {
  // Outlook events are not in this queue, so the wait below would not see those already pending.
  if (outlook::OnOutlookOwnerThread() && outlook::PendingOutlookEvents() > 0) return;
  State& s = S();
  std::unique_lock<std::mutex> lock(s.Lock);
  Queue& q = MyQueue();
  // An ended queue satisfies the wait at once, as no message can arrive in it any more.
  q.Arrived.wait(lock, [&q] { return q.Ended || !q.Items.empty(); });
}

void ShutdownMessageQueue() {
  State& s = S();
  std::lock_guard<std::mutex> guard(s.Lock);
  // The thread keeps its ended queue, so windows it allocates afterwards are not live either,
  // unless SetMainThread replaces the queue.
  EndQueue(s, MyQueue());
}

void SetMainThread() {
  State& s = S();
  std::lock_guard<std::mutex> guard(s.Lock);
  s.Main = std::this_thread::get_id();
  // Drops an ended queue so that the next use makes a fresh one; older windows still hold the
  // ended queue and stay dead.
  if (tQueue.Q && tQueue.Q->Ended) tQueue.Q.reset();
}

bool IsMainThread() {
  State& s = S();
  std::lock_guard<std::mutex> guard(s.Lock);
  return s.Main ? *s.Main == std::this_thread::get_id() : IsProcessFirstThread();
}

// ---- TEvent -------------------------------------------------------------------------------------
struct TEvent::TState {
  bool Ready() const { return Signalled || Abandoned; }
  std::mutex Lock;
  std::condition_variable Changed;
  bool ManualReset;
  bool Signalled;
  // Never cleared: ResetEvent withdraws only the signal, so an abandoned event no longer blocks a
  // wait.
  bool Abandoned = false;
};

// The state is filled by position, so the order of its first four fields must match this list.
TEvent::TEvent(bool manualReset, bool initialState) : FState(new TState{{}, {}, manualReset, initialState}) {}

TEvent::~TEvent() = default;

void TEvent::SetEvent() {
  std::lock_guard<std::mutex> guard(FState->Lock);
  FState->Signalled = true;
  FState->Changed.notify_all();
}

void TEvent::ResetEvent() {
  std::lock_guard<std::mutex> guard(FState->Lock);
  FState->Signalled = false;
}

void TEvent::Abandon() {
  std::lock_guard<std::mutex> guard(FState->Lock);
  FState->Abandoned = true;
  FState->Changed.notify_all();
}

TWaitResult TEvent::WaitFor(DWORD timeout) {
  TState& e = *FState;
  std::unique_lock<std::mutex> lock(e.Lock);
  if (!e.Ready()) {
    if (timeout == INFINITE) {
      e.Changed.wait(lock, [&e] { return e.Ready(); });
    } else if (timeout == 0) {
      return TWaitResult::wrTimeout;
    } else if (FakeClockActive()) {
      // Unlocked while the clock moves, so that SetEvent or Abandon can get in; the event is then
      // checked once more before the wait times out.
      lock.unlock();
      AdvanceFakeClock(timeout);
      lock.lock();
      if (!e.Ready()) return TWaitResult::wrTimeout;
    } else if (!e.Changed.wait_for(lock, std::chrono::milliseconds(timeout), [&e] { return e.Ready(); })) {
      return TWaitResult::wrTimeout;
    }
  }
  // A signal wins over abandonment, so a reply that arrived before the window went is still
  // reported.
  if (!e.Signalled) return TWaitResult::wrAbandoned;
  // An automatic event is used up by one wait: of two threads woken by SetEvent, the first takes
  // the signal and the second finds it gone and waits on.
  if (!e.ManualReset) e.Signalled = false;
  return TWaitResult::wrSignaled;
}

TWaitResult WaitForReply(HWND window, TEvent& event, DWORD timeout) {
  State& s = S();
  {
    std::lock_guard<std::mutex> guard(s.Lock);
    // The check and the registration share one lock, so the window cannot go away unnoticed
    // between them. The order is state lock first, then the event's own lock, as in EndQueue and
    // DeallocateHWnd.
    if (!LiveWindow(s, window)) event.Abandon();
    s.Waiters.push_back(Waiter{window, &event});
  }
  // Waits without the state lock, which the replying thread needs to fetch its messages.
  TWaitResult r = event.WaitFor(timeout);
  std::lock_guard<std::mutex> guard(s.Lock);
  for (auto it = s.Waiters.begin(); it != s.Waiters.end(); ++it)
    if (it->Event == &event && it->Window == window) {
      s.Waiters.erase(it);
      break;
    }
  return r;
}

}  // namespace qz::platform
