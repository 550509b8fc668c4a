/*
 * Checks deadlines that are kept as day counts on the tick count: SetDeadline turns a span in
 * milliseconds into a TDateTime, and DeadlineReached compares that value with the present ticks.
 * Two tests move a fake clock by hand to hit the edge to the millisecond, and the last one runs on
 * the real clock.
 */
#include "base/TimeOut.h"

#include <gtest/gtest.h>

#include "platform/win/Clock.h"

namespace qz {
namespace {

// Going out of scope puts the real clock back, so the frozen time cannot leak into a later test.
struct FakeClock {
  explicit FakeClock(uint64_t Ticks) { platform::UseFakeClock(platform::kUnixEpochFileTime, Ticks); }
  ~FakeClock() { platform::UseRealClock(); }
};

TEST(TimeOutTest, DeadlineOnTheTickCount) {
  // 3888000000 / 86400000 = 45. The value lies above 2^31, so a signed 32-bit tick count would
  // turn negative here.
  FakeClock Clock(3888000000ull);  // 45 days after start
  platform::TDateTime D;
  SetDeadline(300000, D);
  EXPECT_DOUBLE_EQ(D, 45.0 + 300000.0 / 86400000.0);
  EXPECT_FALSE(DeadlineReached(D));
  platform::AdvanceFakeClock(299999);
  EXPECT_FALSE(DeadlineReached(D));
  platform::AdvanceFakeClock(1);
  EXPECT_TRUE(DeadlineReached(D)) << "reached when now equals the deadline";
  SetDeadline(0, D);
  EXPECT_TRUE(DeadlineReached(D));
}

// Setting the wall clock back does not move a deadline.
TEST(TimeOutTest, WallClockDoesNotMatter) {
  FakeClock Clock(1000);
  platform::TDateTime D;
  SetDeadline(1000, D);
  platform::UseFakeClock(0, 1000);  // the system time jumps to 1601, the ticks stay
  EXPECT_FALSE(DeadlineReached(D));
  // The deadline is tick 1000 + 1000 = 2000, so 1999 is the last tick before it.
  platform::UseFakeClock(platform::kUnixEpochFileTime * 2, 1999);
  EXPECT_FALSE(DeadlineReached(D));
  platform::AdvanceFakeClock(1);
  EXPECT_TRUE(DeadlineReached(D));
}

TEST(TimeOutTest, RealTickCount) {
  platform::TDateTime Near, Far;
  SetDeadline(0, Near);
  SetDeadline(3600000, Far);
  EXPECT_TRUE(DeadlineReached(Near));
  EXPECT_FALSE(DeadlineReached(Far));
  // The tolerance of 1e-6 day is about 86 ms, room for the time that passes between the two calls.
  EXPECT_NEAR(Far - Near, 1.0 / 24, 1e-6);
}

}  // namespace
}  // namespace qz
