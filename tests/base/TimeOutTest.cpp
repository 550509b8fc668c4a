#include "base/TimeOut.h"

#include <gtest/gtest.h>

namespace qz {
namespace {

platform::TDateTime FakeDays = 45000.0;
platform::TDateTime FakeClock() { return FakeDays; }

TEST(TimeOutTest, DeadlineOnAnInjectedClock) {
  SetDeadlineClock(FakeClock);
  FakeDays = 45000.0;
  platform::TDateTime D;
  SetDeadline(300000, D);
  EXPECT_DOUBLE_EQ(D, 45000.0 + 300000.0 / 86400000.0);
  EXPECT_FALSE(DeadlineReached(D));
  FakeDays += 299999.0 / 86400000.0;
  EXPECT_FALSE(DeadlineReached(D));
  FakeDays = D;
  EXPECT_TRUE(DeadlineReached(D)) << "reached when now equals the deadline";
  // A clock set backwards (the wall clock) cannot move a steady deadline: the
  // deadline only depends on the clock it was taken on.
  SetDeadline(0, D);
  EXPECT_TRUE(DeadlineReached(D));
  SetDeadlineClock(nullptr);
}

TEST(TimeOutTest, SteadyClockDeadlines) {
  platform::TDateTime Near, Far;
  SetDeadline(0, Near);
  SetDeadline(3600000, Far);
  EXPECT_TRUE(DeadlineReached(Near));
  EXPECT_FALSE(DeadlineReached(Far));
  EXPECT_NEAR(Far - Near, 1.0 / 24, 1e-6);
}

}  // namespace
}  // namespace qz
