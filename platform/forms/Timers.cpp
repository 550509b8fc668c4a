/*
 * Keeps one process-wide, mutex-guarded list of live timers and fires the due ones when their own
 * thread polls. Construction enters a timer and destruction removes it. ProcessTimers collects the
 * calling thread's due timers under the lock, then runs their handlers with it released, so a
 * handler can create or free timers without deadlock.
 */
#include "platform/forms/Timers.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "platform/win/Clock.h"
#include "platform/win/Processes.h"

namespace qz::platform {

namespace {

// Every live timer of the process; a timer belongs to the thread that made it.
struct TimerList {
  std::mutex Lock;
  std::vector<TTimer*> Timers;
};

TimerList& Timers() {
  // Allocated once and never freed, so a timer destroyed during static destruction still finds the
  // list.
  static TimerList* list = new TimerList;
  return *list;
}

// Compares addresses only, so a pointer to a freed timer can be passed.
bool Alive(TTimer* timer) {
  TimerList& l = Timers();
  std::lock_guard<std::mutex> guard(l.Lock);
  return std::find(l.Timers.begin(), l.Timers.end(), timer) != l.Timers.end();
}

}  // namespace

TTimer::TTimer() : FThread(GetCurrentThreadId()) {
  Restart();
  TimerList& l = Timers();
  std::lock_guard<std::mutex> guard(l.Lock);
  l.Timers.push_back(this);
}

TTimer::~TTimer() {
  TimerList& l = Timers();
  std::lock_guard<std::mutex> guard(l.Lock);
  l.Timers.erase(std::remove(l.Timers.begin(), l.Timers.end(), this), l.Timers.end());
}

// Missed intervals are not made up: with Interval 1000 and due at 6000, a poll at 8500 fires once
// and sets 9500.
void TTimer::Restart() { FDueAt = GetTickCount64() + FInterval; }

void TTimer::SetInterval(uint32_t ms) {
  if (ms == FInterval) return;
  FInterval = ms;
  if (FEnabled) Restart();
}

void TTimer::SetEnabled(bool enabled) {
  if (enabled == FEnabled) return;
  FEnabled = enabled;
  if (FEnabled) Restart();
}

size_t ProcessTimers() {
  const DWORD thread = GetCurrentThreadId();
  std::vector<TTimer*> due;
  {
    TimerList& l = Timers();
    std::lock_guard<std::mutex> guard(l.Lock);
    const uint64_t now = GetTickCount64();
    for (TTimer* t : l.Timers)
      if (t->FThread == thread && t->FEnabled && t->FInterval > 0 && t->OnTimer && now >= t->FDueAt) due.push_back(t);
  }
  size_t fired = 0;
  for (TTimer* t : due) {
    // An earlier handler may have freed or stopped this one.
    if (!Alive(t) || !t->FEnabled || GetTickCount64() < t->FDueAt) continue;
    t->Restart();
    // A copy, because the handler may free the timer and OnTimer with it.
    TNotifyEvent handler = t->OnTimer;
    ++fired;
    if (handler) handler(t);
  }
  return fired;
}

size_t ActiveTimerCount() {
  const DWORD thread = GetCurrentThreadId();
  TimerList& l = Timers();
  std::lock_guard<std::mutex> guard(l.Lock);
  return static_cast<size_t>(std::count_if(l.Timers.begin(), l.Timers.end(), [thread](TTimer* t) {
    return t->FThread == thread && t->FEnabled && t->FInterval > 0 && t->OnTimer;
  }));
}

}  // namespace qz::platform
