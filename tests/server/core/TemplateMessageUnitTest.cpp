/*
 * Sends template messages through fake services and checks what reaches the mail delivery and the
 * instant message gateway. Each test runs against a fixture server with one local domain and a
 * fixed clock. The fakes supply the template variables and record the calls, so a test sets them
 * up first, calls SendTemplateMessage and then reads the recorded deliveries. The cases differ in
 * the mode, in where the body comes from and in whether a message is given as context.
 */
#include "server/core/TemplateMessageUnit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/ServerConfigUnit.h"
#include "server/core/SMTPUnit.h"
#include "support/FakeTime.h"
#include "support/TestUtil.h"
#include "testsupport/FakeCoreServices.h"
#include "testsupport/ServerFixture.h"

namespace qz {
namespace {

test::TServerLayout Layout() {
  test::TServerLayout L;
  L.Domains = {{"local.test", {}}};
  return L;
}

class TemplateMessageTest : public ::testing::Test {
 protected:
  bool TempEmpty() const { return Server.TempLeft().empty(); }

  // Members are made in this order and destroyed in reverse, so zone and clock are fixed before
  // the server starts and stay so until it has stopped.
  test::FixedTimeZone Zone{0};
  test::FakeClock Clock{test::SystemTime(2026, 12, 13, 9, 0, 0)};
  test::TServerFixture Server{Layout()};
};

TEST_F(TemplateMessageTest, ModesAndTheTemplatesEnvelope) {
  struct TCase {
    const char* Name;
    uint8_t Mode;
    bool NullSender;
    const char* SetSender;     // what the template's "$$setsender" gives ('' none)
    const char* SetRecipient;  // and its "$$setrecipient"
    bool Mail, Instant;
    const char* MailFrom;
    const char* Target;
  };
  const TCase Cases[] = {
      {"mail", tmMail, false, "", "", true, false, "<from@local.test>", "to@far.example"},
      {"instant message", tmInstant, false, "", "", false, true, "", "to@far.example"},
      {"both", tmBoth, false, "", "", true, true, "<from@local.test>", "to@far.example"},
      {"null sender", tmMail, true, "", "", true, false, "<>", "to@far.example"},
      {"$$setsender and $$setrecipient", tmBoth, false, "boss@local.test", "other@far.example", true, true,
       "<boss@local.test>", "other@far.example"},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    // New fakes in each round start with no recorded calls, so the counts below belong to this
    // case alone.
    test::FakeCoreServices Fakes;
    Fakes.SetTemplateEnvelope(C.SetSender, C.SetRecipient);
    Fakes.SetVariableValue("%%who%%", "Carol");
    SendTemplateMessage(nullptr, "<from@local.test>", "to@far.example", "Note for %%who%%",
                        "  First line %%who%%  \n.dot line\nlast", false, C.Mode, C.NullSender);
    const auto Deliveries = Fakes.Deliveries();
    const auto Gateway = Fakes.GatewayCalls();
    // The counts are asserted first because the checks below index element 0.
    ASSERT_EQ(Deliveries.size(), C.Mail ? 1u : 0u);
    ASSERT_EQ(Gateway.size(), C.Instant ? 1u : 0u);
    if (C.Mail) {
      EXPECT_EQ(Deliveries[0].Conn.MailFrom, C.MailFrom);
      EXPECT_EQ(Deliveries[0].Conn.Recipients, std::string("<") + C.Target + ">;");
      // No message was passed that could lend its session ID, yet the delivery must carry one.
      EXPECT_FALSE(Deliveries[0].Conn.SessionID.empty());
      // Without a message the subject keeps its variables; the body lines
      // are expanded, trimmed and dot-doubled.
      EXPECT_EQ(Deliveries[0].File, "From: <from@local.test>\r\nTo: to@far.example\r\nSubject: Note for %%who%%\r\n"
                                    "\r\nFirst line Carol\r\n..dot line\r\nlast\r\n\r\n");
    }
    if (C.Instant) {
      EXPECT_EQ(Gateway[0].Kind, "im");
      EXPECT_EQ(Gateway[0].Address, C.Target);
      EXPECT_EQ(Gateway[0].From, "");
      EXPECT_FALSE(Gateway[0].DeleteFile);
    }
    // Whichever way the message went, no working file may stay in the temporary folder.
    EXPECT_TRUE(TempEmpty());
  }
}

TEST_F(TemplateMessageTest, WithAMessageItsVariablesAndSessionServe) {
  test::FakeCoreServices Fakes;
  Fakes.SetVariableValue("%%subject%%", "Hello");
  // The body is passed as the relative name "reply.txt" with the file flag true, so it has to be
  // looked up below the configuration folder.
  test::WriteFileBytes(Server.ConfigDir() + "reply.txt", "Re: %%subject%%\r\nbye\r\n");
  TSMTPConnection Conn;
  Conn.SessionID = "ABC12345";
  Conn.Depth = 3;
  SendTemplateMessage(&Conn, "<a@local.test>", "b@far.example", "Re: %%subject%%", "reply.txt", true, tmMail, false);
  const auto Deliveries = Fakes.Deliveries();
  ASSERT_EQ(Deliveries.size(), 1u);
  EXPECT_EQ(Deliveries[0].Conn.SessionID, "ABC12345");
  EXPECT_EQ(Deliveries[0].Conn.Depth, 3);
  EXPECT_EQ(Deliveries[0].File,
            "From: <a@local.test>\r\nTo: b@far.example\r\nSubject: Re: Hello\r\n\r\nRe: Hello\r\nbye\r\n\r\n");
  // Every expansion ran against the given message, the body's with the file.
  for (const auto& Call : Fakes.VariableCalls()) {
    EXPECT_EQ(Call.Conn, &Conn) << Call.Routine;
    if (Call.Routine == "system") {
      EXPECT_TRUE(Call.HadOutFile);
    }
  }
}

TEST_F(TemplateMessageTest, NoFileNoMessage) {
  test::FakeCoreServices Fakes;
  const std::string Blocker = Server.TempDir() + "blocker";
  test::WriteFileBytes(Blocker, "x");
  // The temporary path lies below a plain file, so no folder can be made there and the message
  // file cannot be written. Mode tmBoth shows that neither way sends anything then.
  test::TServerConfigOverride Config([&](TServerConfig& C) { C.TempPath = Blocker + "/sub/"; });
  SendTemplateMessage(nullptr, "<a@local.test>", "b@far.example", "s", "text", false, tmBoth, false);
  EXPECT_TRUE(Fakes.Deliveries().empty());
  EXPECT_TRUE(Fakes.GatewayCalls().empty());
}

}  // namespace
}  // namespace qz
