#include "server/core/CoreServicesUnit.h"

#include <gtest/gtest.h>

#include "server/core/QuotaWarningUnit.h"
#include "server/core/SMTPUnit.h"
#include "support/FakeTime.h"
#include "testsupport/FakeCoreServices.h"
#include "testsupport/ServerFixture.h"

namespace qz {
namespace {

// The start-up fills the quota-warning slot and the shut-down empties it;
// an empty slot sends nothing and logs the routine.
TEST(CoreServices, TheQuotaWarningSlotIsFilledAtStartUpAndAnEmptyOneLogs) {
  test::FixedTimeZone Zone(0);
  test::FakeClock Clock(test::SystemTime(2026, 12, 12, 10, 20, 30));
  {
    test::TServerFixture Server;
    EXPECT_TRUE(CoreServiceHooks().SendQuotaWarning);
    DoneQuotaWarningUnit();
    CoreServicesUnit::SendQuotaWarning(nullptr, "a@example.com", true);
    bool Logged = false;
    for (const std::string& Line : Server.LogLines(0, platform::EncodeDate(2026, 12, 12)))
      if (Line.find("SendQuotaWarning") != std::string::npos) Logged = true;
    EXPECT_TRUE(Logged);
    InitQuotaWarningUnit();
  }
  EXPECT_FALSE(CoreServiceHooks().SendQuotaWarning);
}

TEST(CoreServices, EmptyDeliverySlotsSendNothingAndLogTheRoutine) {
  test::FixedTimeZone Zone(0);
  test::FakeClock Clock(test::SystemTime(2026, 12, 12, 10, 20, 30));
  test::TServerFixture Server;
  TSMTPConnection Conn;
  EXPECT_FALSE(CoreServicesUnit::DeliverMessage(Conn, true, true, "", false));
  CoreServicesUnit::SendAsInstantMessage(Conn, "<xmpp:a@example.com>", "", false);
  CoreServicesUnit::SendAsSMS(Conn, "<sms:1@example.com>");
  const auto Lines = Server.LogLines(0, platform::EncodeDate(2026, 12, 12));
  for (const char* Routine : {"DeliverMessage", "SendAsInstantMessage", "SendAsSMS"}) {
    bool Logged = false;
    for (const std::string& Line : Lines)
      if (Line.find(std::string(Routine) + ":") != std::string::npos) Logged = true;
    EXPECT_TRUE(Logged) << Routine;
  }
}

TEST(CoreServices, TheFakeRecordsAndIsRemovedWithIt) {
  {
    test::FakeCoreServices Fake;
    CoreServicesUnit::SendQuotaWarning(nullptr, "a@example.com;b@example.com", false);
    ASSERT_EQ(Fake.QuotaWarnings().size(), 1u);
    EXPECT_EQ(Fake.QuotaWarnings()[0].Address, "a@example.com;b@example.com");
    EXPECT_FALSE(Fake.QuotaWarnings()[0].Mailbox);
  }
  EXPECT_FALSE(CoreServiceHooks().SendQuotaWarning);
  EXPECT_FALSE(CoreServiceHooks().DeliverMessage);
  EXPECT_FALSE(CoreServiceHooks().SendAsInstantMessage);
  EXPECT_FALSE(CoreServiceHooks().SendAsSMS);
}

}  // namespace
}  // namespace qz
