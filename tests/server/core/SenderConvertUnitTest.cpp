/*
 * Exercises the rewriting of a sender's domain from the lines of headerconvert.dat, first alone
 * and then as one step of a mail's way to delivery. The table test writes the file anew for each
 * case, runs the conversion on a small message and compares the envelope sender, the From header
 * and the body. The second test passes one connection through conversion, tagging and delivery,
 * then requests the success notice. Each step works on what the previous one left in the
 * connection, so their order matters. Python's email parser reads the resulting messages, which
 * keeps those checks independent of the server's own MIME code.
 */
#include "server/core/SenderConvertUnit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/MimeMessageUnit.h"
#include "server/core/BodyTagUnit.h"
#include "server/core/DeliveryStatusUnit.h"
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

class SenderConvertTest : public ::testing::Test {
 protected:
  test::FixedTimeZone Zone{0};
  // Members are built in declaration order, so zone and clock are already fixed when the server
  // fixture is constructed, and they outlast it on teardown.
  test::FakeClock Clock{test::SystemTime(2026, 12, 13, 9, 0, 0)};
  test::TServerFixture Server{Layout()};
};

TEST_F(SenderConvertTest, ConvertsEnvelopeAndFirstMatchingFromAddress) {
  struct TCase {
    const char* Name;
    const char* File;      // headerconvert.dat
    const char* MailFrom;
    const char* From;      // the From header's value
    const char* NewMailFrom;
    const char* NewFrom;
  };
  // The key matches in any letter case, the first matching line wins over second.example, and the
  // blank after New.Example is dropped. The line without an equals sign must not disturb the
  // lookup.
  const char* const kFile = "# renames\r\nnomatch\r\nOld.Example=New.Example \r\nold.example=second.example\r\n";
  const TCase Cases[] = {
      {"plain", kFile, "<Bob@old.example>", "bob@old.example", "<bob@New.Example>", "bob@New.Example"},
      {"domain in other case", kFile, "<bob@OLD.EXAMPLE>", "Bob <bob@OLD.example>", "<bob@New.Example>",
       "Bob <bob@New.Example>"},
      {"display name and comment stay", kFile, "<bob@old.example>",
       "\"bob@old.example\" (old.example) <bob@old.example>", "<bob@New.Example>",
       "\"bob@old.example\" (old.example) <bob@New.Example>"},
      {"longer domains stay, the first matching address changes", kFile, "<bob@old.example>",
       "a@sub.old.example, b@old.example.net, c@old.example, d@old.example",
       "<bob@New.Example>", "a@sub.old.example, b@old.example.net, c@New.Example, d@old.example"},
      {"From without the domain stays", kFile, "<bob@old.example>", "x@other.example", "<bob@New.Example>",
       "x@other.example"},
      {"no line for the domain", kFile, "<bob@else.example>", "bob@old.example", "<bob@else.example>",
       "bob@old.example"},
      {"a line that only starts like the domain", "old.example.net=x.example\r\n", "<bob@old.example>",
       "bob@old.example", "<bob@old.example>", "bob@old.example"},
      {"comment after the new domain", "old.example = z // note\r\nold.example=n.example // note\r\n",
       "<bob@old.example>", "bob@old.example", "<bob@n.example>", "bob@n.example"},
      {"null sender keeps its envelope", "local.test=l2.test\r\n", "<>", "bob@local.test", "<>", "bob@l2.test"},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    // Rewriting the file between cases works only if each conversion sees its current content.
    test::WriteFileBytes(Server.ConfigDir() + "headerconvert.dat", C.File);
    TSMTPConnection Conn;
    Conn.MailFrom = C.MailFrom;
    Conn.FileName = Server.TempFile("msg.eml", std::string("From: ") + C.From + "\r\nSubject: s\r\n\r\nbody\r\n");
    ConvertSenderDomain(Conn);
    EXPECT_EQ(Conn.MailFrom, C.NewMailFrom);
    // The message is read through Conn.FileName after the call, so the check follows the
    // connection even if conversion moves it to another file.
    EXPECT_EQ(GetFileHeader(Conn.FileName, "From: "), C.NewFrom);
    // The blank line is part of the search, so this also proves that the header still ends where
    // the body begins.
    EXPECT_NE(test::ReadFileBytes(Conn.FileName).find("\r\n\r\nbody\r\n"), std::string::npos);
  }
  // Without the file nothing changes.
  std::filesystem::remove(Server.ConfigDir() + "headerconvert.dat");
  TSMTPConnection Conn;
  Conn.MailFrom = "<bob@old.example>";
  Conn.FileName = Server.TempFile("msg.eml", "From: bob@old.example\r\n\r\nbody\r\n");
  const std::string Old = Conn.FileName;
  ConvertSenderDomain(Conn);
  EXPECT_EQ(Conn.MailFrom, "<bob@old.example>");
  EXPECT_EQ(Conn.FileName, Old);
}

// A message asking for a success notice leaves with its sender domain
// converted and the tags of tags.dat, as the delivery sees it.
TEST_F(SenderConvertTest, ConvertedAndTaggedMessageReachesDeliveryAndItsSenderTheSuccessNotice) {
  test::FakeCoreServices Fakes;
  test::WriteFileBytes(Server.ConfigDir() + "headerconvert.dat", "old.example=local.test\r\n");
  test::WriteFileBytes(Server.ConfigDir() + "local.test/tags.dat", "head.txt\r\nfoot.txt\r\n\r\n\r\n1\r\n");
  test::WriteFileBytes(Server.ConfigDir() + "head.txt", "Sent from %%sender%%\r\n");
  test::WriteFileBytes(Server.ConfigDir() + "foot.txt", "-- \r\nLocal footer\r\n");
  // The tag's text comes from this value, so the head line does not prove the conversion; the
  // envelope and From checks below do.
  Fakes.SetVariableValue("%%sender%%", "bob@local.test");
  TSMTPConnection Conn;
  Conn.MailFrom = "<Bob@old.example>";
  Conn.Recipients = "<carol@local.test>";
  Conn.RecipientCount = 1;
  SetRecipientAttribute(Conn, 0, raNotify, "SUCCESS");
  Conn.FileName = Server.TempFile("dsn.eml",
                          "From: Bob <bob@old.example>\r\nTo: carol@local.test\r\nSubject: hi\r\n"
                          "Content-Type: text/plain; charset=utf-8\r\n\r\nHello Carol\r\n");
  ConvertSenderDomain(Conn);
  TShortString NewFile;
  ApplyTagsFile(Conn.Recipients, Conn.MailFrom, Conn.FileName, Conn, NewFile);
  ASSERT_NE(NewFile, Conn.FileName);
  Conn.FileName = NewFile;
  Conn.State = csReady;
  ASSERT_TRUE(CoreServicesUnit::DeliverMessage(Conn, true, false, "", false));

  const auto Deliveries = Fakes.Deliveries();
  ASSERT_EQ(Deliveries.size(), 1u);
  EXPECT_EQ(Deliveries[0].Conn.MailFrom, "<bob@local.test>");
  std::string Notify;
  EXPECT_TRUE(GetRecipientAttribute(Deliveries[0].Conn, 0, raNotify, Notify));
  EXPECT_EQ(Notify, "SUCCESS");
  // Decoding the payload makes the check independent of the transfer encoding, and repr shows the
  // line ends. The expected text is head.txt, the original body and foot.txt, in that order.
  EXPECT_EQ(test::RunPython("import email, sys\n"
                            "m = email.message_from_bytes(sys.stdin.buffer.read())\n"
                            "print(m['From'])\n"
                            "print(repr(m.get_payload(decode=True).decode()))\n",
                            Deliveries[0].File),
            "Bob <bob@local.test>\n'Sent from bob@local.test\\r\\nHello Carol\\r\\n-- \\r\\nLocal footer\\r\\n'\n");

  // The delivered recipient asked for a success notice: it goes to the
  // converted sender as an RFC 3464 report holding the tagged message.
  SendDeliveryNotification(Conn, "<carol@local.test>");
  const auto After = Fakes.Deliveries();
  // The first delivery is still recorded, so the notice is the entry at index 1.
  ASSERT_EQ(After.size(), 2u);
  EXPECT_EQ(After[1].Conn.Recipients, "<bob@local.test>;");
  // A notice carries the null sender, so its own failure cannot cause another notice.
  EXPECT_EQ(After[1].Conn.MailFrom, "<>");
  // Part 1 holds the status fields: block 0 is about the message, block 1 about the recipient.
  // Part 2 wraps the mail itself, whose From must already show the converted domain.
  EXPECT_EQ(test::RunPython("import email, sys\n"
                            "m = email.message_from_bytes(sys.stdin.buffer.read())\n"
                            "print(m.get_content_type(), m.get_param('report-type'), m['MIME-Version'])\n"
                            "parts = m.get_payload()\n"
                            "print(len(parts), parts[1].get_content_type(), parts[2].get_content_type())\n"
                            "blocks = parts[1].get_payload()\n"
                            "r = blocks[1]\n"
                            "print(r['Final-Recipient'], '|', r['Action'], '|', r['Status'])\n"
                            "print(parts[2].get_payload()[0]['From'])\n",
                            After[1].File),
            "multipart/report delivery-status 1.0\n"
            "3 message/delivery-status message/rfc822\n"
            "rfc822; carol@local.test | delivered | 2.0.0\n"
            "Bob <bob@local.test>\n");
}

}  // namespace
}  // namespace qz
