/*
 * Runs events through the log: a source is registered, reports are written through its handle, and
 * ReadEventLog returns them in the order written. The log is a text file below QZ_ROOT, which the
 * fixture points at a fresh folder for each test.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/win/EventLog.h"
#include "support/TestUtil.h"

namespace qz::platform {
namespace {

class EventLogTest : public ::testing::Test {
 protected:
  void SetUp() override { setenv("QZ_ROOT", FRoot.Path().c_str(), 1); }
  void TearDown() override { unsetenv("QZ_ROOT"); }
  test::TempDir FRoot;
};

TEST_F(EventLogTest, EventsAreRecordedWithTheirFieldsAndAwkwardTexts) {
  // The count is compared with a baseline because it is not tied to this fixture.
  int before = OpenEventSourceCount();
  HANDLE src = RegisterEventSource("", "Tulvo Calendar");
  ASSERT_NE(src, 0);
  EXPECT_EQ(OpenEventSourceCount(), before + 1);
  const std::string awkward = "tab\there|pipe\\back\r\nnext";
  ASSERT_TRUE(ReportEvent(src, EVENTLOG_ERROR_TYPE, 3, 77, {awkward}));
  ASSERT_TRUE(ReportEvent(src, EVENTLOG_INFORMATION_TYPE, 0, 0, {"a", "b"}));
  EXPECT_TRUE(DeregisterEventSource(src));
  EXPECT_EQ(OpenEventSourceCount(), before);

  auto log = ReadEventLog();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].Source, "Tulvo Calendar");
  EXPECT_EQ(log[0].EventType, EVENTLOG_ERROR_TYPE);
  EXPECT_EQ(log[0].Category, 3);
  EXPECT_EQ(log[0].EventID, 77u);
  EXPECT_EQ(log[0].Strings, std::vector<std::string>{awkward});
  EXPECT_EQ(log[1].Strings, (std::vector<std::string>{"a", "b"}));
  // One line per event in the file, whatever the texts held.
  std::string file = test::ReadFileBytes(FRoot.Path() + "/EventLog/Application.log");
  // The first text holds a line break of its own, so a count of 2 shows that it is escaped on
  // writing, while the comparison above shows it restored on reading.
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 2);

  ClearEventLog();
  EXPECT_TRUE(ReadEventLog().empty());
}

TEST_F(EventLogTest, BadHandlesAndRemoteServersFail) {
  EXPECT_FALSE(ReportEvent(12345, EVENTLOG_ERROR_TYPE, 0, 0, {"x"}));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(DeregisterEventSource(12345));
  EXPECT_EQ(RegisterEventSource("\\\\other", "x"), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // A report through a bad handle must leave no event behind.
  EXPECT_TRUE(ReadEventLog().empty());
}

}  // namespace
}  // namespace qz::platform
