// Millisecond deadlines. A deadline is a date-time value (days, floating
// point) on a steady clock: it never moves when the wall clock is set, so a
// deadline can only be reached by time passing. The TLS session calls set one
// before each library call. The clock can be replaced for tests.
#pragma once

#include <cstdint>

#include "platform/rtl/SysUtils.h"

namespace qz {

// Deadline := now + Milliseconds (in days).
void SetDeadline(uint32_t Milliseconds, platform::TDateTime& Deadline);
// True when now >= Deadline.
bool DeadlineReached(platform::TDateTime Deadline);

// The clock deadlines are measured on, in days; nullptr restores the steady
// clock of the process.
using TDeadlineClock = platform::TDateTime (*)();
void SetDeadlineClock(TDeadlineClock Clock);

}  // namespace qz
