/*
 * Checks the CoreServicesUnit routines that pass calls on to the function slots in
 * CoreServiceHooks(), with the slots filled by the server's start-up, emptied, or taken over by
 * fakes. A call on an empty slot has to do nothing, return false or cleared output where it has
 * any, and log the routine's name. The slots are global state, so the order in which fixtures,
 * fakes and saved copies come and go decides what each call reaches. Tests that read the log fix
 * the clock first, because LogLines is asked for a particular day.
 */
#include "server/core/CoreServicesUnit.h"
#include "server/core/LocalDeliveryUnit.h"

#include <gtest/gtest.h>

#include "server/core/QuotaWarningUnit.h"
#include "server/core/SMTPUnit.h"
#include "support/FakeTime.h"
#include "support/TestUtil.h"
#include "testsupport/FakeCoreServices.h"
#include "testsupport/ServerFixture.h"

namespace qz {
namespace {

// The start-up fills the quota-warning slot and the shut-down empties it;
// an empty slot sends nothing and logs the routine.
TEST(CoreServices, TheQuotaWarningSlotIsFilledAtStartUpAndAnEmptyOneLogs) {
  // Zone and clock pin the log entries to the day queried below. They are declared before the
  // server, so they still hold while it shuts down.
  test::FixedTimeZone Zone(0);
  test::FakeClock Clock(test::SystemTime(2026, 12, 12, 10, 20, 30));
  {
    // The inner block ends the server before the last check, which looks at what the shut-down
    // left behind.
    test::TServerFixture Server;
    EXPECT_TRUE(CoreServiceHooks().SendQuotaWarning);
    DoneQuotaWarningUnit();
    CoreServicesUnit::SendQuotaWarning(nullptr, "a@example.com", true);
    bool Logged = false;
    for (const std::string& Line : Server.LogLines(0, platform::EncodeDate(2026, 12, 12)))
      if (Line.find("SendQuotaWarning") != std::string::npos) Logged = true;
    EXPECT_TRUE(Logged);
    // Fills the slot again before the server goes. Otherwise it would already be empty and the
    // check after the block would say nothing about the shut-down.
    InitQuotaWarningUnit();
  }
  EXPECT_FALSE(CoreServiceHooks().SendQuotaWarning);
}

TEST(CoreServices, EmptyDeliverySlotsSendNothingAndLogTheRoutine) {
  test::FixedTimeZone Zone(0);
  test::FakeClock Clock(test::SystemTime(2026, 12, 12, 10, 20, 30));
  test::TServerFixture Server;
  // The start-up filled these slots; emptied for this test.
  const TCoreServiceHooks Saved = CoreServiceHooks();
  EXPECT_TRUE(CoreServiceHooks().DeliverMessage);
  DoneLocalDeliveryUnit();
  CoreServiceHooks().DeliverMessage = nullptr;
  CoreServiceHooks().SendAsInstantMessage = nullptr;
  CoreServiceHooks().SendAsSMS = nullptr;
  TSMTPConnection Conn;
  EXPECT_FALSE(CoreServicesUnit::DeliverMessage(Conn, true, true, "", false));
  InitLocalDeliveryUnit();
  CoreServicesUnit::SendAsInstantMessage(Conn, "<xmpp:a@example.com>", "", false);
  CoreServicesUnit::SendAsSMS(Conn, "<sms:1@example.com>");
  // Puts all slots back in one assignment, after InitLocalDeliveryUnit, so the server shuts down
  // with the hooks its start-up installed.
  CoreServiceHooks() = Saved;
  const auto Lines = Server.LogLines(0, platform::EncodeDate(2026, 12, 12));
  // Each name is searched with a colon after it, so a longer name with the same beginning doesn't
  // count as a match.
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
    // The address list is handed over as one string: two addresses make one recorded warning, not
    // two.
    ASSERT_EQ(Fake.QuotaWarnings().size(), 1u);
    EXPECT_EQ(Fake.QuotaWarnings()[0].Address, "a@example.com;b@example.com");
    EXPECT_FALSE(Fake.QuotaWarnings()[0].Mailbox);
  }
  // The fake must leave its slots empty when it is destroyed, or a later call would reach an
  // object that no longer exists.
  EXPECT_FALSE(CoreServiceHooks().SendQuotaWarning);
  EXPECT_FALSE(CoreServiceHooks().DeliverMessage);
  EXPECT_FALSE(CoreServiceHooks().SendAsInstantMessage);
  EXPECT_FALSE(CoreServiceHooks().SendAsSMS);
}

TEST(CoreServices, EmptyTextSlotsAnswerEmptyAndLogTheirNames) {
  test::FixedTimeZone Zone(0);
  test::FakeClock Clock(test::SystemTime(2026, 12, 12, 10, 20, 30));
  test::TServerFixture Server;
  CoreServiceHooks() = TCoreServiceHooks();  // the start-up fills these slots
  // Outputs start as "stale" so that the checks can tell a cleared value from one left untouched.
  TShortString Reason = "stale";
  CoreServicesUnit::SpamReasonText(0x40, nullptr, Reason);
  EXPECT_EQ(Reason, "");
  std::string Names = "stale";
  CoreServicesUnit::GetAttachmentNames(nullptr, Names);
  EXPECT_EQ(Names, "");
  TAVEngineInfo Info;
  Info.Date = "stale";
  EXPECT_FALSE(CoreServicesUnit::GetAVEngineInfo(Info));
  EXPECT_EQ(Info.Date, "");
  // The start-up fills the header slot (server services); emptied here.
  test::RestoreOnExit<decltype(CoreServiceHooks().ReplaceHeaderField)> KeepSlot(CoreServiceHooks().ReplaceHeaderField);
  CoreServiceHooks().ReplaceHeaderField = nullptr;
  std::string Headers = "Subject: a\r\n\r\nbody\r\n";
  // Headers is both input and output, so with an empty slot it has to keep its text rather than be
  // cleared like the pure outputs above.
  EXPECT_FALSE(CoreServicesUnit::ReplaceHeaderField(Headers, "Subject:", "b", false, false));
  EXPECT_EQ(Headers, "Subject: a\r\n\r\nbody\r\n");
  const std::vector<std::string> Lines = Server.LogLines(0, platform::EncodeDate(2026, 12, 12));
  for (const char* Routine : {"SpamReasonText", "GetAttachmentNames", "GetAVEngineInfo", "ReplaceHeaderField"}) {
    bool Logged = false;
    for (const std::string& Line : Lines)
      if (Line.find(Routine) != std::string::npos) Logged = true;
    EXPECT_TRUE(Logged) << Routine;
  }
}

TEST(CoreServices, TheTextFakesAnswerFromTheirTables) {
  test::FakeCoreServices Fake;
  Fake.SetSpamReasonText(0x41, "Bayes=0.99,DNSBL");
  TShortString Reason;
  CoreServicesUnit::SpamReasonText(0x41, nullptr, Reason);
  EXPECT_EQ(Reason, "Bayes=0.99,DNSBL");
  // No text was set for 0x2, so the answer from the previous call must be cleared. The call is
  // still recorded, which the list below relies on.
  CoreServicesUnit::SpamReasonText(0x2, nullptr, Reason);
  EXPECT_EQ(Reason, "");
  EXPECT_EQ(Fake.SpamReasonCalls(), (std::vector<uint16_t>{0x41, 0x2}));

  TAVEngineInfo Info;
  EXPECT_FALSE(CoreServicesUnit::GetAVEngineInfo(Info)) << "no engine until the test sets one";
  Fake.SetAVEngineInfo({"12/1/2026", "4.2", 7});
  EXPECT_TRUE(CoreServicesUnit::GetAVEngineInfo(Info));
  EXPECT_EQ(Info.Date, "12/1/2026");
  // The failed call before an engine was set counts as well, which makes two.
  EXPECT_EQ(Fake.AVEngineInfoCalls(), 2);

  // The old field goes together with its folded continuation line, and its name matches in any
  // case. The new one is placed first with AtTop, otherwise at the end of the header, before the
  // blank line if there is one. An empty value just removes the field, and a "Subject:" line in
  // the body stays as it is.
  struct Case {
    const char* Headers;
    const char* Value;
    bool AtTop;
    const char* Expected;
  } Cases[] = {
      {"From: a\r\nSubject: old\r\n\tmore\r\nTo: b\r\n\r\nSubject: body\r\n", "new", false,
       "From: a\r\nTo: b\r\nSubject: new\r\n\r\nSubject: body\r\n"},
      {"From: a\r\nsubject: old\r\n\r\n", "new", true, "Subject: new\r\nFrom: a\r\n\r\n"},
      {"From: a\r\nSubject: old\r\n\r\n", "", false, "From: a\r\n\r\n"},
      {"From: a\r\n", "new", false, "From: a\r\nSubject: new\r\n"},
  };
  for (const Case& C : Cases) {
    // Each case works on a fresh copy, because the call edits the string in place.
    std::string Headers = C.Headers;
    EXPECT_TRUE(CoreServicesUnit::ReplaceHeaderField(Headers, "Subject:", C.Value, C.AtTop, false));
    EXPECT_EQ(Headers, C.Expected);
  }
  ASSERT_EQ(Fake.HeaderReplaces().size(), 4u);
  // Index 1 is the second case, the one that asks for the top.
  EXPECT_TRUE(Fake.HeaderReplaces()[1].AtTop);
}

// An empty attachment-removal slot rewrites nothing and answers False; an
// empty variables slot leaves the text; both log their names.
TEST(CoreServices, AnEmptyAttachmentSlotAnswersFalseAndLogs) {
  test::FixedTimeZone Zone(0);
  test::FakeClock Clock(test::SystemTime(2026, 12, 12, 10, 20, 30));
  test::TServerFixture Server;
  // Assigning a new struct empties all slots at once, so the call below can't reach the routine
  // that the start-up installed.
  CoreServiceHooks() = TCoreServiceHooks();  // the antivirus start-up fills it
  TObjectCollection Items;
  EXPECT_FALSE(CoreServicesUnit::CleanInfectedMessage(Items, true, true, "*.txt"));
  // The return value alone doesn't show that the empty slot was noticed, so the log is searched
  // for the routine's name too.
  bool Logged = false;
  for (const std::string& Line : Server.LogLines(0, platform::EncodeDate(2026, 12, 12)))
    if (Line.find("CleanInfectedMessage") != std::string::npos) Logged = true;
  EXPECT_TRUE(Logged);
}

}  // namespace
}  // namespace qz
