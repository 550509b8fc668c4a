/*
 * Measures deadlines in days on the tick count, so 43,200,000 ms is 0.5; both functions read the
 * same Now, which keeps their values comparable.
 */
#include "base/TimeOut.h"

#include "platform/win/Clock.h"

namespace qz {

namespace {

constexpr double MillisecondsPerDay = 24.0 * 60 * 60 * 1000;

platform::TDateTime Now() { return static_cast<double>(platform::GetTickCount64()) / MillisecondsPerDay; }

}  // namespace

void SetDeadline(uint32_t Milliseconds, platform::TDateTime& Deadline) {
  Deadline = Now() + Milliseconds / MillisecondsPerDay;
}

bool DeadlineReached(platform::TDateTime Deadline) { return Now() >= Deadline; }

}  // namespace qz
