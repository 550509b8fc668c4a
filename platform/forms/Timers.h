// The class library's timer component on the stand-in clock. A timer is
// owned by the thread that made it; it fires only from that thread's
// ProcessTimers, which outlook-host (and tests) call in their message loop.
// Due times come from the tick count (GetTickCount64), so a test moves time
// with AdvanceFakeClock and never waits.
//
// Enabling a timer (or changing the interval of an enabled one) makes it due
// Interval ms later; after it fires it is due Interval ms after that firing.
// A disabled timer, or one with Interval 0 or no OnTimer, never fires.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/forms/Forms.h"

namespace qz::platform {

class TTimer : public TObject {
 public:
  TTimer();
  ~TTimer() override;
  TTimer(const TTimer&) = delete;
  TTimer& operator=(const TTimer&) = delete;

  uint32_t GetInterval() const { return FInterval; }
  void SetInterval(uint32_t ms);
  bool GetEnabled() const { return FEnabled; }
  void SetEnabled(bool enabled);
  TNotifyEvent OnTimer;

  // The tick count at which it is next due (meaningful while enabled).
  uint64_t DueAt() const { return FDueAt; }

 private:
  friend size_t ProcessTimers();
  friend size_t ActiveTimerCount();
  void Restart();
  uint32_t FInterval = 1000;
  bool FEnabled = true;
  uint64_t FDueAt = 0;
  uint32_t FThread = 0;
};

// Fires, once each, the calling thread's enabled timers that are due; a
// timer freed or disabled by an earlier handler of the same call is skipped.
// The number of handlers called.
size_t ProcessTimers();
// The calling thread's enabled timers that have a handler.
size_t ActiveTimerCount();

}  // namespace qz::platform
