// The library's start-up fills the core's slots with the real routines and
// its shut-down empties them; an empty slot answers empty and logs the
// routine; the recording fake stands in for all of them.
#include "server/services/ServicesStartupUnit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/rtl/DateUtils.h"
#include "server/core/CoreServicesUnit.h"
#include "server/core/SMTPUnit.h"
#include "support/FakeTime.h"
#include "testsupport/FakeCoreServices.h"
#include "testsupport/ServerFixture.h"

namespace qz {
namespace {

// The test calls no start-up routine of its own, so it relies on the slots being filled by the
// time the fixture stands. Slots whose answer is easy to check are called; the others are only
// tested for holding a routine.
TEST(ServicesStartupUnitTest, StartUpFillsTheSlotsWithTheServices) {
  test::TServerFixture Server;
  std::string Result;
  EXPECT_TRUE(CoreServicesUnit::IsSRSAddress("<SRS0=h=1=a.test=u@f.test>"));
  CoreServicesUnit::SRSReverse("SRS0=h=1=a.test=u@f.test", true, Result);
  EXPECT_EQ(Result, "<u@a.test>");
  CoreServicesUnit::SRSForward("s", "u@a.test", "f.test", Result);
  // Only the tag is compared, since the hash and time fields that follow depend on the clock,
  // which is not faked here.
  EXPECT_EQ(Result.substr(0, 6), "<SRS0=");
  std::string Headers = "Received: x\r\nSubject: a\r\n\r\nbody\r\n";
  EXPECT_TRUE(CoreServicesUnit::ReplaceHeaderField(Headers, "Subject: ", "b", false, false));
  EXPECT_EQ(Headers, "Received: x\r\nSubject: b\r\n\r\nbody\r\n");
  for (bool Filled : {bool(CoreServiceHooks().SignWithDomainKey), bool(CoreServiceHooks().SMIMEEncryptFile),
                      bool(CoreServiceHooks().SendChangeNotification), bool(CoreServiceHooks().UpdateUserStatistics),
                      bool(CoreServiceHooks().SendIMMessage)})
    EXPECT_TRUE(Filled);
}

TEST(ServicesStartupUnitTest, EmptySlotsAnswerEmptyAndLogTheRoutine) {
  // Zone and clock are fixed before the fixture is built, so the log lines carry the date that
  // LogLines is asked for below.
  test::FixedTimeZone Zone(0);
  test::FakeClock Clock(test::SystemTime(2026, 12, 12, 10, 20, 30));
  test::TServerFixture Server;
  // Empties the slots while the server stays up, so the calls below can still write to its log.
  DoneServicesUnit();
  // The old text shows that an empty slot still sets the result: it must become the address passed
  // in, not stay "stale".
  std::string Result = "stale";
  CoreServicesUnit::SRSForward("s", "<u@a.test>", "f.test", Result);
  EXPECT_EQ(Result, "<u@a.test>");
  EXPECT_FALSE(CoreServicesUnit::IsSRSAddress("SRS0=h=1=a.test=u@f.test"));
  CoreServicesUnit::SRSReverse("SRS0=h=1=a.test=u@f.test", false, Result);
  EXPECT_EQ(Result, "SRS0=h=1=a.test=u@f.test");
  TShortString FileName = Server.TempFile("m.tmp", "From: a@b\r\n\r\nx\r\n");
  const TShortString Before = FileName;
  EXPECT_FALSE(CoreServicesUnit::SignWithDomainKey(FileName, TSMTPConnection()));
  EXPECT_EQ(FileName, Before);
  EXPECT_FALSE(CoreServicesUnit::SMIMEEncryptFile(FileName, FileName + ".p7m", {"c.pem"}, ""));
  CoreServicesUnit::SendChangeNotification(0, "a@b", 0, 0, "d");
  TAccountRecord Account;
  CoreServicesUnit::UpdateUserStatistics("a@b", Account, TUserStatRecord());
  CoreServicesUnit::SendIMMessage("a@b", "c@d", "", "x", "chat", "", "", {});
  const std::vector<std::string> Lines = Server.LogLines(0, platform::EncodeDate(2026, 12, 12));
  for (const char* Routine : {"SRSForward", "IsSRSAddress", "SRSReverse", "SignWithDomainKey", "SMIMEEncryptFile",
                              "SendChangeNotification", "UpdateUserStatistics", "SendIMMessage"}) {
    // Each routine is called once above, so exactly one line may name it; a second would mean the
    // miss is logged twice.
    size_t Logged = 0;
    for (const std::string& Line : Lines)
      if (Line.find(std::string(Routine) + ":") != std::string::npos) ++Logged;
    EXPECT_EQ(Logged, 1u) << Routine;
  }
  // Fills the slots again, so that the fixture's teardown and later tests in this process find
  // them as start-up left them.
  InitServicesUnit();
}

TEST(ServicesStartupUnitTest, TheFakeRecordsEveryCall) {
  {
    // The inner block ends the fake's life before the last two checks, which look at what its
    // destructor leaves behind.
    test::FakeCoreServices Fake;
    std::string Result;
    CoreServicesUnit::SRSForward("s", "<u@a.test>", "f.test", Result);
    EXPECT_EQ(Result, "<SRS0=u@a.test@f.test>");
    EXPECT_TRUE(CoreServicesUnit::IsSRSAddress(Result));
    // Result is both input and output here, yet the record must show the address as it was before
    // the call.
    CoreServicesUnit::SRSReverse(Result, true, Result);
    TShortString FileName = "m.tmp";
    TSMTPConnection Conn;
    Conn.MailFrom = "<a@b>";
    EXPECT_FALSE(CoreServicesUnit::SignWithDomainKey(FileName, Conn));
    // The fake refuses to sign until told otherwise. The answer is not part of the record, so both
    // calls leave identical entries.
    Fake.SetSignResult(true);
    EXPECT_TRUE(CoreServicesUnit::SignWithDomainKey(FileName, Conn));
    EXPECT_FALSE(CoreServicesUnit::SMIMEEncryptFile("in", "out", {"c1", "c2"}, "H"));
    CoreServicesUnit::SendChangeNotification(1, "t", 2, 1, "d");
    TAccountRecord Account;
    TUserStatRecord Counts;
    // Distinct values in two counters pin their positions: 3 comes third and 6 sixth in
    // "0,0,3,0,0,6".
    Counts.Counter3 = 3;
    Counts.Counter6 = 6;
    CoreServicesUnit::UpdateUserStatistics("a@b", Account, Counts);
    CoreServicesUnit::SendIMMessage("f", "t", "s", "b", "chat", "x", "e", {});
    std::vector<std::string> Calls;
    for (const auto& Call : Fake.ServiceCalls()) {
      std::string Text = Call.Routine;
      for (const std::string& Arg : Call.Args) Text += "|" + Arg;
      Calls.push_back(Text);
    }
    // Entries stand in call order. The certificates come last, after "H", although they are passed
    // before it, and a true flag is written as 1.
    EXPECT_EQ(Calls, (std::vector<std::string>{
                         "SRSForward|s|<u@a.test>|f.test", "IsSRSAddress|<SRS0=u@a.test@f.test>",
                         "SRSReverse|<SRS0=u@a.test@f.test>|1", "SignWithDomainKey|m.tmp|<a@b>",
                         "SignWithDomainKey|m.tmp|<a@b>", "SMIMEEncryptFile|in|out|H|c1|c2",
                         "SendChangeNotification|1|t|2|1|d", "UpdateUserStatistics|a@b|0,0,3,0,0,6",
                         "SendIMMessage|f|t|s|b|chat|x|e"}));
  }
  EXPECT_FALSE(CoreServiceHooks().SRSForward);
  EXPECT_FALSE(CoreServiceHooks().SendIMMessage);
}

}  // namespace
}  // namespace qz
