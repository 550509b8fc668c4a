/*
 * Checks the reports that tell a sender what became of a message, the rules for sending them, the
 * one-line session result and the request to strip an attachment. Most tests build a connection
 * that points to a message file, call the unit under test and look at what the fake delivery
 * service was handed. The reports are compared both as raw bytes and as Python's email package
 * reads them, so a mistake in the layout and one in the meaning show up separately. Clock, time
 * zone and random source are replaced by fixed ones, which lets dates and boundaries be written
 * out in the expected values. The random counter is shared by the whole process, so a test that
 * expects a certain boundary depends on what was drawn before it.
 */
#include "server/core/DeliveryStatusUnit.h"

#include <gtest/gtest.h>
#include <utime.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/ServerConfigUnit.h"
#include "platform/rtl/SysUtils.h"
#include "server/core/SMTPUnit.h"
#include "support/FakeTime.h"
#include "support/TestUtil.h"
#include "testsupport/FakeCoreServices.h"
#include "testsupport/ServerFixture.h"

namespace qz {
namespace {

namespace fs = std::filesystem;

// What Python's email package reads in a report: the top headers, the three
// parts, every field of the delivery-status blocks (dates as Unix seconds
// through parsedate_to_datetime), the returned message's headers and body,
// and the defects found anywhere.
const char* const kReadReport = R"PY(
import email, email.utils, sys
msg = email.message_from_bytes(sys.stdin.buffer.read())
def defects(m):
    n = len(m.defects)
    if m.is_multipart():
        for p in m.get_payload():
            n += defects(p)
    return n
print('type\t' + msg.get_content_type())
print('report-type\t%s' % msg.get_param('report-type'))
for name in ('MIME-Version', 'From', 'To', 'Subject', 'Original-Envelope-Id'):
    if msg[name] is not None:
        print('%s\t%s' % (name, msg[name]))
parts = msg.get_payload()
print('parts\t%d' % len(parts))
print('p1\t' + parts[0].get_content_type())
for line in parts[0].get_payload().split('\r\n'):
    print('text\t' + line)
print('p2\t' + parts[1].get_content_type())
for i, block in enumerate(parts[1].get_payload()):
    for name, value in block.items():
        if name.endswith('-Date'):
            value = '%d' % email.utils.parsedate_to_datetime(value).timestamp()
        print('b%d\t%s\t%s' % (i, name, value))
print('p3\t' + parts[2].get_content_type())
inner = parts[2].get_payload()[0]
for name, value in inner.items():
    print('inner\t%s\t%s' % (name, value))
print('innerbody\t%r' % inner.get_payload())
print('defects\t%d' % defects(msg))
)PY";

// Feeds the report to the script on standard input and splits the printed answer at line feeds.
// Each entry is a label, a tab and a value, with a block number such as b0 or b1 in front for the
// delivery-status fields.
std::vector<std::string> ReadReport(const std::string& Bytes) {
  std::istringstream In(test::RunPython(kReadReport, Bytes));
  std::vector<std::string> Lines;
  for (std::string Line; std::getline(In, Line);) Lines.push_back(Line);
  return Lines;
}

// Matches whole entries, so a value with something added or cut off does not count as found.
bool Has(const std::vector<std::string>& Lines, const std::string& Line) {
  for (const std::string& L : Lines)
    if (L == Line) return true;
  return false;
}

// The search resumes one character after each hit, so overlapping occurrences would be counted
// too.
size_t Count(const std::string& Text, const std::string& Part) {
  size_t N = 0;
  for (size_t At = Text.find(Part); At != std::string::npos; At = Text.find(Part, At + 1)) ++N;
  return N;
}

// The clock stands at this second (UTC) in a zone one hour east.
constexpr int64_t kNow = 1797152400;         // 2026-12-13 09:00:00 UTC
// Lies 88183 seconds, a day and almost half an hour, before kNow. A report that mixes up the
// file's time and the clock therefore cannot pass by chance.
constexpr int64_t kArrival = 1797064217;     // 2026-12-12 08:30:17 UTC
// CountingRandom returns the value before the increment, so the first draw in the process gives
// 0123456789abcdef. The success notice test expects just that value without setting it, and so has
// to draw first. A test placed ahead of it that makes a boundary must put the start value back.
std::atomic<uint64_t> NextRandom{0x0123456789abcdefULL};
uint64_t CountingRandom() { return NextRandom++; }

// The host name turns up in the boundaries and in Reporting-MTA. The two domains are the ones that
// count as local in the sender policy test.
test::TServerLayout Layout() {
  test::TServerLayout L;
  L.Domains = {{"example.com", {}}, {"example.net", {}}};
  L.Config = [](TServerConfig& C) { C.HostName = "mail.example.com"; };
  return L;
}

// Members are built in the order of their declaration and destroyed in reverse, so the fixed zone
// and clock are in force before the server starts and until it is gone. The random hook is global
// and outlives the fixture, which is why the destructor takes it out.
class DeliveryStatusTest : public ::testing::Test {
 protected:
  DeliveryStatusTest() { SetReportRandom(CountingRandom); }
  ~DeliveryStatusTest() override { SetReportRandom(nullptr); }

  // A message file with the arrival time as its last-write time.
  std::string Message(const std::string& Name, const std::string& Bytes) {
    // The name is appended without a separator, so MailDir() has to end in a slash. Names may hold
    // a folder, as in "a/20261213.msg", which is made first.
    const std::string Path = Server.MailDir() + Name;
    fs::create_directories(fs::path(Path).parent_path());
    test::WriteFileBytes(Path, Bytes);
    // Set after the write, because writing the file would put the real time on it again. Reports
    // take their Arrival-Date from this stamp.
    utimbuf Times{kArrival, kArrival};
    utime(Path.c_str(), &Times);
    return Path;
  }

  // The connection lists two recipients while most tests pass a list with bob alone. A report that
  // took its recipients from the connection would thus name carol as well.
  TSMTPConnection Conn(const std::string& FileName) {
    TSMTPConnection C;
    C.FileName = FileName;
    C.MailFrom = "<alice@remote.org>";
    C.Recipients = "<bob@example.com>;<carol@example.com>;";
    C.RecipientCount = 2;
    C.Size = 100;
    C.SessionID = "QAB12345";
    C.State = csReady;
    return C;
  }

  // The bias is in minutes and negative to the east: -60 turns 09:00 UTC into the 10:00:00 +0100
  // seen in the expected texts.
  test::FixedTimeZone Zone{-60};
  test::FakeClock Clock{test::SystemTime(2026, 12, 13, 9, 0, 0)};
  test::TServerFixture Server{Layout()};
  test::FakeCoreServices Fake;
};

// The body is in its stored form, with a doubled leading dot and a closing line of one dot. The
// returned copy is expected to keep "..dotted" as it stands and to leave out the closing dot. The
// envelope id in the header differs from the ones set on connections, so the source of an id can
// be told.
const std::string kMessage =
    "From: Alice <alice@remote.org>\r\nTo: bob@example.com\r\nSubject: Hello\r\n"
    "Original-Envelope-Id: env-from-file\r\n\r\nfirst line\r\n..dotted\r\n.\r\n";

// The id from the message file ends up in the notice's own header, and the connection's EnvID in
// the status part and the text. ENV-7 and env-from-file keep the two apart.
TEST_F(DeliveryStatusTest, SuccessNoticeIsAReportForTheNotifiedRecipientOnly) {
  TSMTPConnection C = Conn(Message("a/20261213.msg", kMessage));
  C.EnvID = "ENV-7";
  C.Ret = "FULL";
  C.Depth = 5;
  SendDeliveryNotification(C, "<bob@example.com>;");

  EXPECT_EQ(C.Ret, "FULL");
  // Kept in a local variable so that the reference D below stays valid for the rest of the test.
  const auto Deliveries = Fake.Deliveries();
  ASSERT_EQ(Deliveries.size(), 1u);
  const auto& D = Deliveries[0];
  // The notice goes out with the null sender, so a failure to deliver it gives nobody to write
  // back to. The original sender becomes its one recipient.
  EXPECT_EQ(D.Conn.MailFrom, "<>");
  EXPECT_EQ(D.Conn.Recipients, "<alice@remote.org>;");
  EXPECT_FALSE(D.Conn.SessionID.empty());
  EXPECT_TRUE(D.DeleteAfter);
  EXPECT_FALSE(D.NoQueue);
  EXPECT_EQ(D.Conn.Depth, 5) << "the notice takes the depth of the message it reports on";
  EXPECT_EQ(fs::path(D.Conn.FileName).parent_path().string() + "/", Server.TempDir());

  // Ten leading digits, the message file's name without extension, sixteen hex digits from the
  // counter and the host name, the last three joined by dots.
  const std::string Boundary = "1569542144" "20261213.0123456789abcdef.mail.example.com";
  EXPECT_NE(D.File.find("boundary=\"" + Boundary + "\"\r\n"), std::string::npos) << D.File;
  // The one recipient block, byte for byte.
  EXPECT_EQ(Count(D.File, "Final-Recipient: "), 1u);
  EXPECT_NE(D.File.find("\r\n\r\nFinal-Recipient: rfc822; bob@example.com\r\nAction: delivered\r\n"
                        "Status: 2.0.0\r\n\r\n--" + Boundary + "\r\n"),
            std::string::npos);
  // The closing line is the boundary with two dashes before it, and two dashes and a line end
  // after it: 2 + 4 = 6 characters more than the boundary. Nothing may follow it.
  EXPECT_EQ(D.File.substr(D.File.size() - Boundary.size() - 6), "--" + Boundary + "--\r\n");

  const std::vector<std::string> Expected = {
      "type\tmultipart/report",
      "report-type\tdelivery-status",
      "MIME-Version\t1.0",
      "From\tMail Delivery Subsystem <MAILER-DAEMON@example.com>",
      "To\t<alice@remote.org>",
      "Subject\tDelivery notification (success)",
      "Original-Envelope-Id\tenv-from-file",
      "parts\t3",
      "p1\ttext/plain",
      "text\tThe original message was received at Sun, 13 Dec 2026 10:00:00 +0100",
      "text\t",
      "text\tYour message (id ENV-7) was successfully delivered to:",
      "text\t<bob@example.com>",
      "text\t",
      "text\t",
      "p2\tmessage/delivery-status",
      "b0\tReporting-MTA\tDNS; mail.example.com",
      "b0\tOriginal-Envelope-ID\tENV-7",
      "b0\tArrival-Date\t" + std::to_string(kArrival),
      "b1\tFinal-Recipient\trfc822; bob@example.com",
      "b1\tAction\tdelivered",
      "b1\tStatus\t2.0.0",
      "p3\tmessage/rfc822",
      "inner\tReturn-Path\t<alice@remote.org>",
      "inner\tFrom\tAlice <alice@remote.org>",
      "inner\tTo\tbob@example.com",
      "inner\tSubject\tHello",
      "inner\tOriginal-Envelope-Id\tenv-from-file",
      "innerbody\t'first line\\r\\n..dotted\\r\\n\\r\\n'",
      "defects\t0",
  };
  // Comparing the complete list also fixes the order of the fields and catches an extra one, which
  // single lookups would miss. The two empty text entries after the address come from the line
  // ends that close the text part.
  EXPECT_EQ(ReadReport(D.File), Expected);
}

TEST_F(DeliveryStatusTest, EnvelopeIdsStayOnOneLine) {
  // The name "Original-Envelope-Id: " takes 22 characters. A 400 character file header is thus cut
  // to 255 - 22 = 233, while an id of 127 fills the field line to exactly 149 and is expected
  // whole in both places. CR and LF become one blank each, hence the two blanks after "a".
  struct TCase {
    const char* What;
    std::string EnvID, FileHeader;
    std::string TextLine;            // the delivered-to sentence
    std::string FieldLine;           // "Original-Envelope-ID" of the status part, '' for none
    std::string HeaderLine;          // "Original-Envelope-Id" of the notice, '' for none
  } Cases[] = {
      {"none", "", "", "text\tYour message was successfully delivered to:", "", ""},
      {"line breaks become blanks", "a\r\nX-Evil: 1", "",
       "text\tYour message (id a  X-Evil: 1) was successfully delivered to:",
       "b0\tOriginal-Envelope-ID\ta  X-Evil: 1", ""},
      {"a long file header is cut", "", std::string(400, 'h'), "text\tYour message was successfully delivered to:", "",
       "Original-Envelope-Id\t" + std::string(255 - 22, 'h')},
      {"a long id is cut in the field", std::string(127, 'i'), "",
       "text\tYour message (id " + std::string(127, 'i') + ") was successfully delivered to:",
       "b0\tOriginal-Envelope-ID\t" + std::string(149 - 22, 'i'), ""},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.What);
    Fake.SetDeliverResult(true);
    const std::string Head = Case.FileHeader.empty() ? "" : "Original-Envelope-Id: " + Case.FileHeader + "\r\n";
    TSMTPConnection C = Conn(Message("b.msg", Head + "Subject: x\r\n\r\nbody\r\n"));
    C.EnvID = Case.EnvID;
    // The fake keeps the deliveries of the earlier cases, so the check is for one more than
    // before.
    const size_t Before = Fake.Deliveries().size();
    SendDeliveryNotification(C, "<bob@example.com>");
    ASSERT_EQ(Fake.Deliveries().size(), Before + 1);
    const std::string File = Fake.Deliveries().back().File;
    const std::vector<std::string> Lines = ReadReport(File);
    EXPECT_TRUE(Has(Lines, Case.TextLine));
    EXPECT_TRUE(Has(Lines, "defects\t0"));
    // The text may still appear inside a line. What must not happen is that it starts one, where a
    // mail reader would take it for a header of its own.
    EXPECT_EQ(File.find("\nX-Evil"), std::string::npos);
    // The two names differ in the case of their last letter: "ID" is the field of the status part,
    // "Id" the header of the notice. The searches are case-sensitive, so neither finds the other.
    if (Case.FieldLine.empty())
      EXPECT_EQ(File.find("Original-Envelope-ID:"), std::string::npos);
    else
      EXPECT_TRUE(Has(Lines, Case.FieldLine));
    if (Case.HeaderLine.empty())
      EXPECT_EQ(File.find("Original-Envelope-Id:"), std::string::npos);
    else
      EXPECT_TRUE(Has(Lines, Case.HeaderLine));
  }
}

// Both the server setting and the sender's wish ask for the full message of nearly 20000 bytes,
// and still 4096 characters are expected back.
TEST_F(DeliveryStatusTest, RetFullStillReturnsTheBeginningOnly) {
  Server.Config()->DSNFullMessage = true;
  std::string Body;
  for (int I = 0; I < 200; ++I) Body += std::string(97, 'a' + I % 26) + "\r\n";
  TSMTPConnection C = Conn(Message("big.msg", "Subject: big\r\n\r\n" + Body));
  C.Ret = "FULL";
  SendDeliveryNotification(C, "<bob@example.com>;");
  EXPECT_EQ(C.Ret, "FULL");
  ASSERT_EQ(Fake.Deliveries().size(), 1u);
  const std::string File = Fake.Deliveries()[0].File;
  // 33 is the length of the Return-Path line with its line end. That line is put in front of the
  // returned message and is not part of the count.
  const size_t Start = File.find("Return-Path: <alice@remote.org>\r\n") + 33;
  // Searching from the back finds the closing boundary. The first of the three line ends still
  // belongs to the returned text, which is why End + 2 is used below; the loop then finds an end
  // for the last line too.
  const size_t End = File.rfind("\r\n\r\n\r\n--");
  ASSERT_LT(Start, End);
  std::string Returned = File.substr(Start, End + 2 - Start), Text;
  for (size_t At = 0, Eol; (Eol = Returned.find("\r\n", At)) != std::string::npos; At = Eol + 2)
    Text += Returned.substr(At, Eol - At);
  // Line ends are not counted. The 4096 are the 12 characters of the subject line, 42 body lines
  // of 97 (4074) and the first 10 of the next line, so the cut falls inside a line.
  EXPECT_EQ(Text.size(), 4096u);
  EXPECT_EQ(Returned.substr(0, 16), "Subject: big\r\n\r\n");
  const std::vector<std::string> Lines = ReadReport(File);
  EXPECT_TRUE(Has(Lines, "inner\tSubject\tbig"));
  EXPECT_TRUE(Has(Lines, "defects\t0"));
}

// Settings longer than their stored 31 characters are cut as they would be
// stored.
TEST_F(DeliveryStatusTest, TheSenderIsCutAsStored) {
  ServerConfig.PostmasterTitle = std::string(40, 'T');
  ServerConfig.PostmasterName = std::string(40, 'n');
  TSMTPConnection C = Conn(Message("a/long.msg", kMessage));
  SendDeliveryNotification(C, "<bob@example.com>;");
  ASSERT_EQ(Fake.Deliveries().size(), 1u);
  const std::string File = Fake.Deliveries()[0].File;
  // The expected line keeps 32 characters of the title and 31 of the name. The blank that stands
  // before "<" in the success notice is gone here.
  EXPECT_NE(File.find("\r\nFrom: " + std::string(32, 'T') + "<" + std::string(31, 'n') + "@example.com>\r\n"),
            std::string::npos)
      << File;
}

// Notices are themselves sent from "<>", so refusing that sender keeps one notice from answering
// another. The third case has a domain but nothing before the "@". The temporary folder must stay
// empty as well.
TEST_F(DeliveryStatusTest, NoNoticeToSendersWithoutALocalPart) {
  for (const char* Sender : {"<>", "", "<@remote.org>"}) {
    SCOPED_TRACE(Sender);
    TSMTPConnection C = Conn(Message("c.msg", kMessage));
    C.MailFrom = Sender;
    SendDeliveryNotification(C, "<bob@example.com>;");
    EXPECT_TRUE(Fake.Deliveries().empty());
    EXPECT_EQ(Server.TempLeft(), std::vector<std::string>());
  }
}

TEST_F(DeliveryStatusTest, AReportFileThatCannotBeMadeSendsNothing) {
  // A file where the temporary folder's parent should be: neither the file
  // nor its folder can be made, whatever the user's rights.
  test::WriteFileBytes(Server.ServerDir() + "blocker", "x");
  Server.Config()->TempPath = Server.ServerDir() + "blocker/temp/";
  TSMTPConnection C = Conn(Message("d.msg", kMessage));
  SendDeliveryNotification(C, "<bob@example.com>;");
  EXPECT_TRUE(Fake.Deliveries().empty());
}

TEST_F(DeliveryStatusTest, AReturnedNoticeOfTheSameSecondCannotCloseTheParts) {
  // Goes back to the unit's own random source. Clock, host and file name are the same for both
  // notices, so the random part is the one thing left to tell their boundaries apart.
  SetReportRandom(nullptr);
  TSMTPConnection First = Conn(Message("x/20261213.msg", kMessage));
  SendDeliveryNotification(First, "<bob@example.com>;");
  ASSERT_EQ(Fake.Deliveries().size(), 1u);
  const std::string Notice = Fake.Deliveries()[0].File;
  // 10 is the length of boundary=" including the quote, so At stands on the first character of the
  // value.
  const size_t At = Notice.find("boundary=\"") + 10;
  const std::string Boundary = Notice.substr(At, Notice.find('"', At) - At);

  // The same name in another folder, in the same second, holding the first
  // notice's boundary lines near its start.
  TSMTPConnection Second = Conn(Message("y/20261213.msg", "Subject: again\r\n\r\n--" + Boundary +
                                                              "\r\nContent-Type: text/plain\r\n\r\ninjected\r\n--" +
                                                              Boundary + "--\r\n"));
  SendDeliveryNotification(Second, "<bob@example.com>;");
  ASSERT_EQ(Fake.Deliveries().size(), 2u);
  const std::string Reply = Fake.Deliveries()[1].File;
  EXPECT_EQ(Reply.find("boundary=\"" + Boundary + "\""), std::string::npos);
  const std::vector<std::string> Lines = ReadReport(Reply);
  EXPECT_TRUE(Has(Lines, "parts\t3"));
  EXPECT_TRUE(Has(Lines, "inner\tSubject\tagain"));
  // The old boundary lines, the closing one included, come back as plain body text. With a
  // repeated boundary the reader would have ended the returned message at the first of them.
  EXPECT_TRUE(Has(Lines, "innerbody\t'--" + Boundary + "\\r\\nContent-Type: text/plain\\r\\n\\r\\ninjected\\r\\n--" +
                             Boundary + "--\\r\\n\\r\\n'"));
  EXPECT_TRUE(Has(Lines, "defects\t0"));
}

// A failure report as the incoming queue writes one: its own text part, then
// the delivery-status part and the returned message.
TEST_F(DeliveryStatusTest, FailureReportsListEveryRecipientOfTheirList) {
  std::string Long;  // twelve addresses, over 300 characters
  std::vector<std::string> LongAddresses;
  for (int I = 0; I < 12; ++I) {
    LongAddresses.push_back("recipient-number-" + std::to_string(I) + "@far.example.org");
    Long += "<" + LongAddresses.back() + ">;";
  }
  // Ten addresses take 37 characters with brackets and semicolon and two take 38, 446 in all. A
  // list cut at 255 would lose the later recipients.
  ASSERT_GT(Long.size(), 300u);
  // An empty list stands for the connection's own recipients and an empty status for 5.0.0. When
  // the caller gives them, his list and code are used instead.
  struct TCase {
    const char* What;
    std::string List, Status;
    std::vector<std::string> Addresses;
    std::string Code;
  } Cases[] = {
      {"the record's three recipients", "", "",
       {"bob@example.com", "carol@example.com", "dave@example.net"}, "5.0.0"},
      {"a long list with the caller's code", Long, "5.1.1", LongAddresses, "5.1.1"},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.What);
    TSMTPConnection C = Conn(Message("e.msg", kMessage));
    // Three recipients, although RecipientCount is still 2 from Conn: the blocks follow the list
    // and not the count. The blanks around the last address must not reach the report.
    C.Recipients = "<bob@example.com>;<carol@example.com>; <dave@example.net> ;";
    C.Ret = "HDRS";
    const std::string Report = Server.TempDir() + "failure.tmp";
    std::ofstream F(Report, std::ios::binary | std::ios::trunc);
    F << "From: x@example.com\r\nMIME-Version: 1.0\r\n"
         "Content-Type: multipart/report; report-type=delivery-status; boundary=\"B.1\"\r\n\r\n"
         "--B.1\r\n\r\nIt failed.\r\n";
    // The boundary is passed with its two leading dashes, unlike the bare value MakeReportBoundary
    // gives. The stream is still in scope when the file is read back, so the call has to have
    // written everything out before it returns.
    EXPECT_TRUE(WriteDeliveryStatus(C, F, "--B.1", false, Report, Case.List, Case.Status));
    const std::string File = test::ReadFileBytes(Report);
    std::string Blocks;
    for (const std::string& A : Case.Addresses)
      Blocks += "Final-Recipient: rfc822; " + A + "\r\nAction: failed\r\nStatus: " + Case.Code +
                "\r\nLast-Attempt-Date: Sun, 13 Dec 2026 10:00:00 +0100\r\n\r\n";
    // The blocks must stand one after another, with a blank line after each, and the next part
    // must follow at once.
    EXPECT_NE(File.find("\r\n\r\n" + Blocks + "--B.1\r\nContent-Type: message/rfc822\r\n"), std::string::npos)
        << File;
    const std::vector<std::string> Lines = ReadReport(File);
    EXPECT_TRUE(Has(Lines, "b0\tArrival-Date\t" + std::to_string(kArrival)));
    for (size_t I = 0; I < Case.Addresses.size(); ++I) {
      // Block 0 holds the fields about the message as a whole, so the first recipient is b1.
      const std::string B = "b" + std::to_string(I + 1) + "\t";
      EXPECT_TRUE(Has(Lines, B + "Final-Recipient\trfc822; " + Case.Addresses[I]));
      EXPECT_TRUE(Has(Lines, B + "Action\tfailed"));
      EXPECT_TRUE(Has(Lines, B + "Last-Attempt-Date\t" + std::to_string(kNow)));
    }
    // One number past the last recipient, to show that no block was added for a trailing
    // separator.
    EXPECT_FALSE(Has(Lines, "b" + std::to_string(Case.Addresses.size() + 1) + "\tAction\tfailed"));
    // Ret is HDRS here, and the body is still expected in the returned part.
    EXPECT_TRUE(Has(Lines, "innerbody\t'first line\\r\\n..dotted\\r\\n\\r\\n'"));
    EXPECT_TRUE(Has(Lines, "defects\t0"));
  }
}

TEST_F(DeliveryStatusTest, AnUnreadableMessageLeavesTheReturnPathAndNowAsArrival) {
  // The path is formed but no file is made there, so there is neither a text to return nor a file
  // time to report.
  TSMTPConnection C = Conn(Server.MailDir() + "gone.msg");
  const std::string Report = Server.TempDir() + "failure.tmp";
  std::ofstream F(Report, std::ios::binary | std::ios::trunc);
  F << "MIME-Version: 1.0\r\nContent-Type: multipart/report; report-type=delivery-status; boundary=\"B\"\r\n\r\n"
       "--B\r\n\r\ntext\r\n";
  // The result is false, yet the report is finished: it keeps its three parts and its closing
  // line, and can still be read.
  EXPECT_FALSE(WriteDeliveryStatus(C, F, "--B", false, Report));
  const std::string File = test::ReadFileBytes(Report);
  // Compares everything from the last part to the end of the file, so leftovers after the closing
  // line would fail too.
  EXPECT_EQ(File.substr(File.find("--B\r\nContent-Type: message/rfc822")),
            "--B\r\nContent-Type: message/rfc822\r\n\r\nReturn-Path: <alice@remote.org>\r\n\r\n\r\n--B--\r\n");
  const std::vector<std::string> Lines = ReadReport(File);
  EXPECT_TRUE(Has(Lines, "b0\tArrival-Date\t" + std::to_string(kNow)));
  EXPECT_TRUE(Has(Lines, "inner\tReturn-Path\t<alice@remote.org>"));
}

// Folder and last extension are dropped, so "20261213.0001.tmp" gives "20261213.0001". Blanks,
// quotes, backslashes and "@" become dashes. The name is cut to 16 characters and the whole to the
// 70 that MIME allows: 10 + 16 + 1 + 16 + 1 = 44, which leaves 26 of the 80 characters of the
// host.
TEST_F(DeliveryStatusTest, BoundariesHoldOnlyBoundaryCharactersAndTheRandomPart) {
  struct TCase {
    std::string FileName, HostName, Expected;
  } Cases[] = {
      {"/q/20261213.0001.tmp", "mail.example.com", "156954214420261213.0123456789abcdef.mail.example.com"},
      {"noext", "h", "1569542144noext.0123456789abcdef.h"},
      {"/q/a b\"c\\d@e.tmp", "host name", "1569542144a-b-c-d-e.0123456789abcdef.host-name"},
      {"/q/" + std::string(40, 'n') + ".tmp", std::string(80, 'h'),
       ("1569542144" + std::string(16, 'n') + ".0123456789abcdef." + std::string(80, 'h')).substr(0, 70)},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.FileName);
    // Each boundary uses up a value, so the counter is set back for the next expected text.
    NextRandom = 0x0123456789abcdefULL;
    Server.Config()->HostName = Case.HostName;
    std::string Boundary;
    MakeReportBoundary(Case.FileName, Boundary);
    EXPECT_EQ(Boundary, Case.Expected);
  }
  // Two calls in one second differ by their random part alone.
  std::string A, B;
  // The counter goes on from the last case, so A holds ...cdf0 and B ...cdf1. The random part
  // stands ahead of the long host name, so the cut at 70 does not reach it.
  MakeReportBoundary("/q/m.tmp", A);
  MakeReportBoundary("/q/m.tmp", B);
  EXPECT_NE(A, B);
}

// Policy 0 notifies local and remote senders, 1 neither, and 2 those at one of the server's
// domains, whatever the case of the letters. The unlisted value 9 acts like 0 for a remote sender.
TEST_F(DeliveryStatusTest, NotifySenderPolicies) {
  struct TCase {
    uint8_t Policy;
    const char* Sender;
    bool Expected;
  } Cases[] = {
      {0, "<a@remote.org>", true},  {0, "<a@example.com>", true}, {1, "<a@example.com>", false},
      {1, "<a@remote.org>", false}, {2, "<a@example.net>", true}, {2, "<a@EXAMPLE.com>", true},
      {2, "<a@remote.org>", false}, {2, "<>", false},             {9, "<a@remote.org>", true},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(std::to_string(Case.Policy) + " " + Case.Sender);
    Server.Config()->NotifySenderPolicy = Case.Policy;
    TSMTPConnection C;
    C.MailFrom = Case.Sender;
    EXPECT_EQ(ShouldNotifySender(C), Case.Expected);
  }
}

// The reason decides the word for result 8: 2 gives INCOMPLETE-SESSION and 4 TIMEOUT. The other
// results are paired with varied reasons to show their word does not follow them. Unlisted values
// give an empty word.
TEST_F(DeliveryStatusTest, SessionResultLines) {
  struct TCase {
    uint8_t Result, Reason;
    const char* Word;
  } Words[] = {
      {0, 9, "OK"},       {1, 0, "ERROR"},  {2, 5, "TOO-DATA"}, {3, 5, "CONTENT-FILTER"}, {4, 5, "ANTI-VIRUS"},
      {5, 5, "FILTER"},   {6, 0, "FILTER"}, {7, 5, "SPAM"},     {8, 0, "OK"},             {8, 1, "OK"},
      {8, 2, "INCOMPLETE-SESSION"},         {8, 3, "ERROR"},    {8, 4, "TIMEOUT"},        {8, 5, ""},
      {9, 0, ""},         {255, 2, ""},
  };
  TSMTPConnection C;
  C.MailFrom = "<alice@remote.org>";
  C.Recipients = "<bob@example.com>;<carol@example.com>;";
  C.RecipientCount = 2;
  C.Size = 2048;
  C.SessionID = "QAB12345";
  for (const TCase& Case : Words) {
    SCOPED_TRACE(std::to_string(Case.Result) + "/" + std::to_string(Case.Reason));
    TShortString Line;
    FormatSessionResult(C, Case.Result, Case.Reason, 0, Line);
    // Two recipients are set, but the line shows the first and then the count. An empty word
    // leaves two blanks in a row, so the fields after it keep their place.
    EXPECT_EQ(Line, std::string("*** <alice@remote.org> <bob@example.com> 2 2048 00:00:00 ") + Case.Word +
                        " QAB12345");
  }
  // Times, the null sender, no recipients, the cut at 255.
  TSMTPConnection Empty;
  Empty.MailFrom = "<>";
  TShortString Line;
  // The 700 milliseconds are dropped and not rounded up to 13:05:10.
  FormatSessionResult(Empty, 0, 0, platform::EncodeTime(13, 5, 9, 700), Line);
  EXPECT_EQ(Line, "*** <> <> 0 0 13:05:09 OK ");
  // Times are fractions of a day: of 1.5 the whole day is ignored and the half gives 12:00:00.
  FormatSessionResult(Empty, 4, 0, 1.5, Line);
  EXPECT_EQ(Line, "*** <> <> 0 0 12:00:00 ANTI-VIRUS ");
  // The sender has 244 characters. With "*** " before it and " r@x 0 " after it the line is at 4 +
  // 244 + 7 = 255, so size, time and word are cut off.
  Empty.MailFrom = "<" + std::string(240, 's') + "@x>";
  Empty.Recipients = "r@x;";
  FormatSessionResult(Empty, 0, 0, 0, Line);
  EXPECT_EQ(Line, ("*** " + Empty.MailFrom + " r@x 0 0 00:00:00 OK ").substr(0, 255));
}

// An empty name asks for every attachment and sets All, but one item with that empty name is still
// passed along. The message path serves as both Path and SourceFile, and the front end's answer
// comes back unchanged, false included.
TEST_F(DeliveryStatusTest, StripAttachmentAsksTheAntivirusFrontEndAndPassesItsAnswer) {
  struct TCase {
    std::string Name, Pattern;
    bool Answer;
  } Cases[] = {
      {"report.doc", "renamed-*.txt", true},
      {"", "", true},
      {"report.doc", "", false},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name + "|" + Case.Pattern);
    Fake.SetCleanResult(Case.Answer);
    const size_t Before = Fake.CleanCalls().size();
    EXPECT_EQ(StripAttachment("/m/msg.eml", Case.Name, Case.Pattern), Case.Answer);
    ASSERT_EQ(Fake.CleanCalls().size(), Before + 1);
    const auto Call = Fake.CleanCalls().back();
    EXPECT_TRUE(Call.Rename);
    EXPECT_EQ(Call.All, Case.Name.empty());
    EXPECT_EQ(Call.Pattern, Case.Pattern);
    ASSERT_EQ(Call.Items.size(), 1u);
    const TAttachmentObject& Item = Call.Items[0];
    EXPECT_EQ(Item.Name, Case.Name);
    EXPECT_EQ(Item.Path, "/m/msg.eml");
    EXPECT_EQ(Item.SourceFile, "/m/msg.eml");
    EXPECT_EQ(Item.VirusName, "");
    EXPECT_EQ(Item.Kind, 0);
    EXPECT_EQ(Item.Status, 2);
    EXPECT_EQ(Item.Size, 0);
  }
}

}  // namespace
}  // namespace qz
