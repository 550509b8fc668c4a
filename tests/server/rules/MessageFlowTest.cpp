// A message through the pieces the delivery engine strings together: header
// edits of a rule, the hand-off to delivery, the quota warning and a reply
// written from a template, each arriving at the recording DeliverMessage and
// read back by Python's email package.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/core/HandOffUnit.h"
#include "server/core/QuotaWarningUnit.h"
#include "server/core/SMTPUnit.h"
#include "server/rules/SystemVariableUnit.h"
#include "support/FakeTime.h"
#include "support/TestUtil.h"
#include "testsupport/FakeCoreServices.h"
#include "testsupport/ServerFixture.h"

namespace qz {
namespace {

// Prints, for the message on stdin, its From, To and Subject (decoded), the
// number of X-Spam-* fields, the X-Checked field and the body, one per line.
const char* kReadMessage = R"(
import email, email.policy, sys
m = email.message_from_bytes(sys.stdin.buffer.read(), policy=email.policy.default)
print(m['From'])
print(m['To'])
print(m['Subject'])
print(sum(1 for k in m.keys() if k.lower().startswith('x-spam')))
print(m['X-Checked'])
print(m.get_content().replace('\r\n', '\n').rstrip('\n').replace('\n', '|'))
)";

std::vector<std::string> ReadMessage(const std::string& Bytes) {
  std::vector<std::string> Lines;
  const std::string Out = test::RunPython(kReadMessage, Bytes);
  size_t Start = 0;
  for (size_t Lf; (Lf = Out.find('\n', Start)) != std::string::npos; Start = Lf + 1)
    Lines.push_back(Out.substr(Start, Lf - Start));
  return Lines;
}

test::TServerLayout Layout() {
  test::TServerLayout L;
  L.Domains = {{"example.com", {}}};
  L.Config = [](TServerConfig& C) {
    C.PostmasterName = "postmaster";
    C.PostmasterTitle = "Mail Server";
  };
  return L;
}

TEST(MessageFlow, EditsAWarningAndAReplyReachDeliveryAsMessages) {
  test::FixedTimeZone Zone{0};
  test::FakeClock Clock{test::SystemTime(2026, 12, 13, 9, 0, 0)};
  test::TServerFixture Server(Layout());
  test::FakeCoreServices Delivery;

  // A rule tags the subject, strips the sender's spam fields, marks the
  // message, and hands it on to two recipients.
  TSMTPConnection Conn;
  Conn.FileName = Server.TempDir() + "in.eml";
  test::WriteFileBytes(Conn.FileName,
                       "From: Ann <ann@example.org>\r\nTo: bob@example.com\r\nSubject: hello\r\n"
                       "X-Spam-Flag: NO\r\nx-spam-level: \r\n\r\nfirst line\r\nX-Spam-Flag: body\r\n");
  TShortString File = Conn.FileName;
  ASSERT_EQ(SetMessageHeader(File, "Subject: ", "[list] hello", true), THeaderEdit::Done);
  ASSERT_EQ(DeleteMessageHeader(File, "X-Spam*", true, true), THeaderEdit::Done);
  ASSERT_EQ(AppendMessageHeader(File, "X-Checked: ", " yes\r\n", true), THeaderEdit::Done);
  Conn.FileName = File;
  EXPECT_TRUE(SendToRecipients(Conn, "bob@example.com;carol@example.com", true, false));

  // The mailbox quota warning (the fake holds its slot: the unit's own routine).
  SendQuotaWarning(nullptr, "bob@example.com", true);

  // A reply written from a template text.
  TSMTPConnection Original;
  Original.MailFrom = "<ann@example.org>";
  Original.FileName = File;
  std::string Out, Sender, Recipient, ReplyBody;
  WriteTemplateMessage(Out, "$$setsubject Re: %%subject%%$$\r\nThanks, your message arrived.", Original,
                       "bob@example.com", "ann@example.org", "", nullptr, true, Sender, Recipient, &ReplyBody);
  TSMTPConnection Reply;
  Reply.FileName = Server.TempDir() + "reply.eml";
  test::WriteFileBytes(Reply.FileName, Out + "\r\n" + ReplyBody);
  EXPECT_TRUE(SendToRecipients(Reply, "ann@example.org", true, false));

  const auto Deliveries = Delivery.Deliveries();
  ASSERT_EQ(Deliveries.size(), 3u);
  EXPECT_EQ(Deliveries[0].Conn.Recipients, "<bob@example.com>;<carol@example.com>;");
  EXPECT_EQ(ReadMessage(Deliveries[0].File),
            (std::vector<std::string>{"Ann <ann@example.org>", "bob@example.com", "[list] hello", "0", "yes",
                                      "first line|X-Spam-Flag: body"}));

  EXPECT_EQ(Deliveries[1].Conn.Recipients, "<bob@example.com>;");
  const auto Warning = ReadMessage(Deliveries[1].File);
  ASSERT_EQ(Warning.size(), 6u);
  EXPECT_EQ(Warning[0], "Mail Server <postmaster@example.com>");
  EXPECT_EQ(Warning[2], "Warning: mailbox close to quota");
  EXPECT_EQ(Warning[5],
            "Your mailbox is close to its quota. Please, empty your mailbox or you will not be able to receive new "
            "messages.");

  EXPECT_EQ(Deliveries[2].Conn.Recipients, "<ann@example.org>;");
  const auto Answer = ReadMessage(Deliveries[2].File);
  ASSERT_EQ(Answer.size(), 6u);
  EXPECT_EQ(Answer[1], "ann@example.org");
  EXPECT_EQ(Answer[2], "Re: [list] hello");
  EXPECT_EQ(Answer[5], "Thanks, your message arrived.");
}

}  // namespace
}  // namespace qz
