// The mail core's message-variable and template slots as the variable unit
// fills them at start-up: template messages with their "$$" envelope
// commands, and body tags whose expanded Subject holds encoded line breaks.
#include <gtest/gtest.h>

#include <string>

#include "base/Base64.h"
#include "platform/rtl/DateUtils.h"
#include "server/ServerStartupUnit.h"
#include "server/core/BodyTagUnit.h"
#include "server/core/CoreServicesUnit.h"
#include "server/core/SMTPUnit.h"
#include "server/core/TemplateMessageUnit.h"
#include "server/rules/SystemVariableUnit.h"
#include "support/FakeTime.h"
#include "support/TestUtil.h"
#include "testsupport/FakeCoreServices.h"
#include "testsupport/ServerFixture.h"

namespace qz {
namespace {

// The order of construction matters. The server starts first, then the fakes take over the service
// slots, and the constructor body runs last to give the variable slots back to the real unit.
// Moving Fakes above Server, or dropping the body, would change which code answers the calls.
class VariableSlotsTest : public ::testing::Test {
 protected:
  VariableSlotsTest() {
    // The fakes take every slot; the variable unit takes its own back.
    InitSystemVariableUnit();
  }

  test::FixedTimeZone Zone{0};
  test::FakeClock Clock{test::SystemTime(2026, 12, 13, 9, 0, 0)};
  test::TServerFixture Server{Layout()};
  test::FakeCoreServices Fakes;

 private:
  // Static, because it is called while the members are still being initialised and so must not
  // touch the object.
  static test::TServerLayout Layout() {
    test::TServerLayout L;
    L.Domains = {{"local.test", {}}};
    return L;
  }
};

// A plain TEST rather than the fixture, since the server has to be started and shut down inside
// the test to see the slots before and after.
TEST(VariableSlots, StartUpFillsAndShutDownEmptiesThem) {
  test::FixedTimeZone Zone{0};
  test::FakeClock Clock{test::SystemTime(2026, 12, 13, 9, 0, 0)};
  {
    test::TServerFixture Server;
    EXPECT_TRUE(CoreServiceHooks().ExpandVariablesText);
    EXPECT_TRUE(CoreServiceHooks().WriteTemplateMessage);
    EXPECT_TRUE(CoreServiceHooks().ExpandSystemVariables);

    // Empty slots: the text as it came, nothing written, and a log line each.
    DoneSystemVariableUnit();
    TSMTPConnection Conn;
    // The old content proves that Result is overwritten with the input text rather than left
    // alone.
    std::string Result = "stale";
    CoreServicesUnit::ExpandVariablesText(Conn, "%%subject%%", false, false, Result);
    EXPECT_EQ(Result, "%%subject%%");
    // Starts as false so that the true expected below must come from the call with the empty slot.
    bool Keep = false;
    CoreServicesUnit::ExpandSystemVariables(Conn, "$$setsubject x$$", Keep, nullptr, false, false, Result);
    EXPECT_EQ(Result, "$$setsubject x$$");
    EXPECT_TRUE(Keep);
    // Output, sender and recipient must stay as they are while Body is emptied. Joined, "kept",
    // "s", "r" and "" give "keptsr", so one comparison covers the four.
    std::string Out = "kept", Sender = "s", Recipient = "r", Body = "stale";
    CoreServicesUnit::WriteTemplateMessage(Out, "t", Conn, "f", "t", "s", nullptr, false, Sender, Recipient, &Body);
    EXPECT_EQ(Out + Sender + Recipient + Body, "keptsr");
    // The log is asked for by day, so this date has to match the one the clock was set to above.
    const auto Lines = Server.LogLines(0, platform::EncodeDate(2026, 12, 13));
    for (const char* Routine : {"ExpandVariablesText:", "ExpandSystemVariables:", "WriteTemplateMessage:"}) {
      bool Logged = false;
      for (const std::string& Line : Lines)
        if (Line.find(Routine) != std::string::npos) Logged = true;
      EXPECT_TRUE(Logged) << Routine;
    }
    // The slots are filled again so that the checks after this block see them emptied by the
    // server's shutdown, not by the call above.
    InitSystemVariableUnit();
  }
  EXPECT_FALSE(CoreServiceHooks().ExpandVariablesText);
  EXPECT_FALSE(CoreServiceHooks().WriteTemplateMessage);
  EXPECT_FALSE(CoreServiceHooks().ExpandSystemVariables);
}

TEST_F(VariableSlotsTest, TemplateSetsTheEnvelopeOfTheSentMessage) {
  for (const uint8_t Mode : {tmMail, tmInstant, tmBoth}) {
    SCOPED_TRACE(static_cast<int>(Mode));
    // The fakes go on collecting over the three rounds, so each round compares with the counts
    // taken here instead of with fixed numbers.
    const size_t Mails = Fakes.Deliveries().size(), Ims = Fakes.GatewayCalls().size();
    // The two "$$" lines replace the sender and recipient of the envelope only. The addresses
    // passed as arguments still become the From and To headers, which is why the two sets differ.
    SendTemplateMessage(nullptr, "<from@local.test>", "to@far.example", "Subject line",
                        "$$setsender boss@local.test$$\n$$setrecipient other@far.example$$\nHello\n", false, Mode,
                        false);
    const auto Deliveries = Fakes.Deliveries();
    const auto Gateway = Fakes.GatewayCalls();
    // tmBoth passes both tests, so that round expects one mail and one instant message.
    const bool Mail = Mode != tmInstant, Im = Mode != tmMail;
    ASSERT_EQ(Deliveries.size(), Mails + (Mail ? 1 : 0));
    ASSERT_EQ(Gateway.size(), Ims + (Im ? 1 : 0));
    if (Mail) {
      const auto& D = Deliveries.back();
      // The command gave a bare address, yet the envelope holds it in angle brackets, and the
      // recipient list ends each address with a semicolon.
      EXPECT_EQ(D.Conn.MailFrom, "<boss@local.test>");
      EXPECT_EQ(D.Conn.Recipients, "<other@far.example>;");
      // Python's parser reads the delivered file independently of the server's own code. The
      // command lines are gone from the body, and the bare "\n" after Hello arrives as CRLF with
      // one more CRLF behind it.
      EXPECT_EQ(test::RunPython("import email, sys\n"
                                "m = email.message_from_bytes(sys.stdin.buffer.read())\n"
                                "print(m['From'], m['To'], m['Subject'], repr(m.get_payload()))\n",
                                D.File),
                "<from@local.test> to@far.example Subject line 'Hello\\r\\n\\r\\n'\n");
    }
    if (Im) {
      // The gateway gets the address from the setrecipient command too, but without brackets or
      // semicolon.
      EXPECT_EQ(Gateway.back().Address, "other@far.example");
    }
  }
}

TEST_F(VariableSlotsTest, AnEncodedLineBreakInTheSubjectAddsNoTagLine) {
  test::WriteFileBytes(Server.ConfigDir() + "h.txt", "Subject was: %%subject%%\r\n");
  // Decoded, this subject holds a line reading "--b1--", the closing delimiter of the message
  // below. Put into the body with its line breaks, it would end the multipart early and hide the
  // second part.
  const std::string Subject = "=?utf-8?B?" + Base64Encode("one\r\n--b1--\r\ntwo") + "?=";
  const std::string Message = "From: a@local.test\r\nSubject: " + Subject +
                              "\r\nContent-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n--b1\r\n"
                              "Content-Type: text/plain\r\n\r\nbody\r\n--b1\r\nContent-Type: text/plain; "
                              "name=\"x.txt\"\r\n\r\nnamed\r\n--b1--\r\n";
  const std::string In = Server.TempDir() + "in.eml";
  test::WriteFileBytes(In, Message);
  TSMTPConnection Conn;
  // The connection is given the same file, since the %%subject%% in the tag is expanded for this
  // connection.
  Conn.FileName = In;
  TShortString NewFile;
  AddBodyTags(In, "h.txt", "", &Conn, false, NewFile);
  // Each CR and each LF of the subject has become a space, so "--b1--" stands in the middle of a
  // line and delimits nothing. The parser still finds two parts; the tag is in the first, and the
  // named part is unchanged.
  EXPECT_EQ(test::RunPython("import email, sys\n"
                            "m = email.message_from_bytes(sys.stdin.buffer.read())\n"
                            "p = m.get_payload()\n"
                            "print(len(p), repr(p[0].get_payload()), repr(p[1].get_payload()))\n",
                            test::ReadFileBytes(NewFile)),
            "2 'Subject was: one  --b1--  two\\r\\nbody' 'named'\n");
}

}  // namespace
}  // namespace qz
