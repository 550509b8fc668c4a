#include "base/TimeOut.h"

#include <atomic>
#include <chrono>

namespace qz {

namespace {

constexpr double MillisecondsPerDay = 24.0 * 60 * 60 * 1000;

platform::TDateTime SteadyNow() {
  auto Ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch());
  return Ms.count() / MillisecondsPerDay;
}

std::atomic<TDeadlineClock> Clock{nullptr};

platform::TDateTime Now() {
  TDeadlineClock C = Clock.load();
  return C != nullptr ? C() : SteadyNow();
}

}  // namespace

void SetDeadline(uint32_t Milliseconds, platform::TDateTime& Deadline) {
  Deadline = Now() + Milliseconds / MillisecondsPerDay;
}

bool DeadlineReached(platform::TDateTime Deadline) { return Now() >= Deadline; }

void SetDeadlineClock(TDeadlineClock NewClock) { Clock.store(NewClock); }

}  // namespace qz
