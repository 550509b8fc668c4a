// The tarpit table on the stand-in clock: the default duration, renewal,
// the off switch, and the minute-by-minute walk that drops expired entries.
#include "server/rules/TarpitUnit.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "base/GlobalLockUnit.h"
#include "platform/rtl/DateUtils.h"
#include "support/FakeTime.h"
#include "testsupport/ServerConfigOverride.h"

namespace qz {
namespace {

// Times here count in days, so a minute is 1/1440 of one: an entry of 30 minutes should expire
// about 0.0208 after the moment of the add.
constexpr double kMinute = 1.0 / 1440.0;
constexpr double kTolerance = 1e-7;  // well under a second, in days

// The table and the locks outlive a single test, so the table is cleared on both sides, each time
// between InitGlobalLocks(true) and InitGlobalLocks(false). The members are built before SetUp and
// destroyed after TearDown, so both run with the fake clock and the config override in place.
class TarpitUnitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitGlobalLocks(true);
    ClearTarpitTable();
  }
  void TearDown() override {
    ClearTarpitTable();
    InitGlobalLocks(false);
  }
  // The clock moves in whole milliseconds: 0.5 minutes gives 30000, and any fraction of a
  // millisecond is cut off.
  void AdvanceMinutes(double Minutes) { platform::AdvanceFakeClock(static_cast<uint64_t>(Minutes * 60000)); }

  test::FixedTimeZone FZone{0};
  test::FakeClock FClock{test::SystemTime(2026, 3, 14, 12, 0, 0)};
  test::TServerConfigOverride FConfig;
};

TEST_F(TarpitUnitTest, DurationsAndSwitch) {
  struct Case {
    const char* Name;
    std::string Key;
    int32_t Minutes;
    int32_t ConfigMinutes;
    bool Disabled;
    bool Stored;
    double ExpiresAfter;  // minutes
  };
  // The cases share one table, so their keys must differ for the count after the loop to hold.
  const Case Cases[] = {
      {"default duration", "192.0.2.1", 0, 30, false, true, 30},
      {"given duration", "192.0.2.2", 5, 30, false, true, 5},
      {"configured default", "bob@example.com", 0, 90, false, true, 90},
      {"switched off", "192.0.2.3", 0, 30, true, false, 0},
      {"empty key", "", 0, 30, false, false, 0},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    // Set before the add, because a Minutes of 0 takes this value: 90 in the third case, while the
    // 5 given in the second wins over the 30.
    FConfig->TarpitMinutes = C.ConfigMinutes;
    FConfig->TarpitDisabled = C.Disabled;
    const double Now = platform::Now();
    EXPECT_EQ(TarpitAdd(C.Key, 'C', C.Minutes), C.Stored);
    TTarpitObject Entry;
    ASSERT_EQ(TarpitFind(C.Key, Entry), C.Stored);
    if (!C.Stored) continue;
    EXPECT_NEAR(Entry.Expiry, Now + C.ExpiresAfter * kMinute, kTolerance);
    EXPECT_EQ(Entry.Reason, 'C');
  }
  // Three of the five cases store an entry; the switched-off add and the empty key leave nothing
  // behind.
  EXPECT_EQ(TarpitCount(), 3);
}

TEST_F(TarpitUnitTest, RenewalMovesExpiryAndReason) {
  ASSERT_TRUE(TarpitAdd("192.0.2.9", 'C', 30));
  AdvanceMinutes(10);
  const double Now = platform::Now();
  ASSERT_TRUE(TarpitAdd("192.0.2.9", 'S', 0));
  TTarpitObject Entry;
  ASSERT_TRUE(TarpitFind("192.0.2.9", Entry));
  // The new expiry counts from the renewal, not from the old expiry: renewed at minute 10 for 30
  // minutes, the entry ends at minute 40.
  EXPECT_NEAR(Entry.Expiry, Now + 30 * kMinute, kTolerance);
  EXPECT_EQ(Entry.Reason, 'S');
  // A shorter renewal also sets the expiry it gives.
  ASSERT_TRUE(TarpitAdd("192.0.2.9", 'C', 1));
  // The end at minute 40 gives way to minute 11, so the later of the two is not kept.
  ASSERT_TRUE(TarpitFind("192.0.2.9", Entry));
  EXPECT_NEAR(Entry.Expiry, Now + kMinute, kTolerance);
  EXPECT_EQ(TarpitCount(), 1);
}

TEST_F(TarpitUnitTest, ExpiredEntriesAreDroppedByALaterAdd) {
  constexpr int kKeys = 100000;
  // The clock stands still during this loop, so these entries share one expiry, a minute from the
  // start.
  for (int i = 0; i < kKeys; ++i) ASSERT_TRUE(TarpitAdd("10.0." + std::to_string(i), 'S', 1));
  ASSERT_TRUE(TarpitAdd("keep", 'C', 60));
  EXPECT_EQ(TarpitCount(), kKeys + 1);
  EXPECT_EQ(TarpitPruneWalks(), 1);  // the first add, on an empty table

  // Still inside the minute: expired or not, nothing is walked.
  AdvanceMinutes(0.5);
  ASSERT_TRUE(TarpitAdd("other", 'C', 60));
  EXPECT_EQ(TarpitPruneWalks(), 1);
  EXPECT_EQ(TarpitCount(), kKeys + 2);

  AdvanceMinutes(1);
  // The clock is now 1.5 minutes past the first add. The one-minute entries have expired and the
  // last walk is over a minute old, so this add walks the table.
  ASSERT_TRUE(TarpitAdd("new", 'S', 0));
  EXPECT_EQ(TarpitPruneWalks(), 2);
  // Of 100002 entries the 100000 short ones go, which leaves "keep" and "other", and "new" joins
  // them.
  EXPECT_EQ(TarpitCount(), 3);
  TTarpitObject Entry;
  for (const char* Key : {"keep", "other", "new"}) EXPECT_TRUE(TarpitFind(Key, Entry)) << Key;
  EXPECT_FALSE(TarpitFind("10.0.7", Entry));
}

TEST_F(TarpitUnitTest, ManyAddsWithinAMinuteWalkOnce) {
  ASSERT_TRUE(TarpitAdd("first", 'C', 0));
  // The first add on the empty table walks once, so the count is taken after it and compared from
  // there.
  const int64_t Walks = TarpitPruneWalks();
  for (int i = 0; i < 100000; ++i) {
    if (i % 10000 == 0) AdvanceMinutes(0.05);  // 0.5 minutes in all
    ASSERT_TRUE(TarpitAdd("k" + std::to_string(i), 'S', 0));
  }
  EXPECT_EQ(TarpitPruneWalks(), Walks);
  // With the 0.5 minutes from the loop this makes 1.1 since the last walk, enough for the next add
  // to walk again.
  AdvanceMinutes(0.6);
  ASSERT_TRUE(TarpitAdd("after", 'S', 0));
  EXPECT_EQ(TarpitPruneWalks(), Walks + 1);
  EXPECT_EQ(TarpitCount(), 100002);  // none had expired
}

}  // namespace
}  // namespace qz
