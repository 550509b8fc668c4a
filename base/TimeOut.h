// Millisecond deadlines. A deadline is a date-time value (days, floating
// point) on the system's tick count, a steady clock: it never moves when the
// wall clock is set, so a deadline is reached only by time passing. The TLS
// session calls set one before each library call. Tests move the tick count
// through the platform's fake clock.
#pragma once

#include <cstdint>

#include "platform/rtl/SysUtils.h"

namespace qz {

// Deadline := now + Milliseconds (in days).
void SetDeadline(uint32_t Milliseconds, platform::TDateTime& Deadline);
// True when now >= Deadline.
bool DeadlineReached(platform::TDateTime Deadline);

}  // namespace qz
