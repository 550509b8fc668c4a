/*
 * Checks the header block written for the server's own messages by letting Python's email package
 * parse it, so that the expectations rest on an independent reader and not on the writer's exact
 * bytes. Each case writes a block, turns it into name and value items and compares names, order,
 * counts or decoded values. Time zone, clock and host name are fixed, which makes Date and
 * Message-Id predictable. The sender address built from the postmaster settings is tested apart,
 * with a server set up anew for each row.
 */
#include "server/core/MessageHeaderUnit.h"

#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/rtl/DateUtils.h"
#include "platform/win/Clock.h"
#include "support/FakeTime.h"
#include "support/TestUtil.h"
#include "testsupport/ServerConfigOverride.h"
#include "testsupport/ServerFixture.h"

namespace qz {
namespace {

// "name\tdecoded value" for every header of Block + an empty line and a body
// as Python's email package reads it (encoded words decoded, folds joined),
// then "defects\tN" and "body\t<body>".
std::vector<std::string> ReadByEmail(const std::string& Block) {
  // The block has to end with its last header's line end, because the CR LF added here is the
  // empty line that closes the header. Runs of white space in a value are printed as one space, so
  // a value never spreads over two output lines and the first tab of a line is the one after the
  // name.
  const std::string Out = test::RunPython(
      "import email, email.policy, re, sys\n"
      "msg = email.message_from_bytes(sys.stdin.buffer.read(), policy=email.policy.default)\n"
      "for name, value in msg.items():\n"
      "    print(name + '\\t' + re.sub(r'\\s+', ' ', str(value)))\n"
      "print('defects\\t%d' % len(msg.defects))\n"
      "print('body\\t' + msg.get_content().strip())\n",
      Block + "\r\nHello\r\n");
  std::vector<std::string> Items;
  std::istringstream In(Out);
  std::string Line;
  while (std::getline(In, Line)) Items.push_back(Line);
  return Items;
}

// Order and repeats are kept, so a header written twice shows up twice. The closing "defects" and
// "body" items are in the result too, which is why expected lists end with them.
std::vector<std::string> Names(const std::vector<std::string>& Items) {
  std::vector<std::string> Result;
  for (const std::string& Item : Items) Result.push_back(Item.substr(0, Item.find('\t')));
  return Result;
}

// The first item of that name wins. Comparing the tab along with the name keeps a name from
// matching a longer one that begins alike, and "<missing>" tells an absent header from an empty
// one.
std::string Value(const std::vector<std::string>& Items, const std::string& Name) {
  for (const std::string& Item : Items)
    if (Item.compare(0, Name.size() + 1, Name + "\t") == 0) return Item.substr(Name.size() + 1);
  return "<missing>";
}

// Members are built from top to bottom and destroyed in reverse: zone and clock are fixed before
// the server fixture starts, and the host name override ends before the fixture does.
class MessageHeaderTest : public ::testing::Test {
 protected:
  test::FixedTimeZone Zone{0};
  test::FakeClock Clock{test::SystemTime(2026, 12, 13, 4, 25, 7)};
  test::TServerFixture Server;
  test::TServerConfigOverride Config{[](TServerConfig& C) { C.HostName = "mx.example.com"; }};
};

// The first two switches leave a line out when true, while the third adds two lines when true. The
// names are compared as a sequence, so a changed header order fails as well.
TEST_F(MessageHeaderTest, SwitchesChooseTheLines) {
  struct TCase {
    bool NoSubject, NoMessageId, AddContentType;
    std::vector<std::string> Expected;
  } Cases[] = {
      {true, true, false, {"Received", "Date", "From", "To", "defects", "body"}},
      {false, true, false, {"Received", "Date", "From", "To", "Subject", "defects", "body"}},
      {true, false, false, {"Received", "Date", "From", "To", "Message-Id", "defects", "body"}},
      {false, false, true,
       {"Received", "Date", "From", "To", "Subject", "Message-Id", "Content-Type", "Content-Transfer-Encoding",
        "defects", "body"}},
  };
  for (const TCase& C : Cases) {
    std::string Block;
    WriteMessageHeaders(Block, "Postmaster <postmaster@example.com>", "user@example.com", "Notice", nullptr,
                        C.NoSubject, C.NoMessageId, C.AddContentType);
    const auto Items = ReadByEmail(Block);
    EXPECT_EQ(Names(Items), C.Expected) << Block;
    EXPECT_EQ(Value(Items, "defects"), "0") << Block;
    EXPECT_EQ(Value(Items, "body"), "Hello");
    EXPECT_EQ(Value(Items, "Date"), "Sun, 13 Dec 2026 04:25:07 +0000");
  }
}

// A caller's date replaces the current time; the block still has one Date.
TEST_F(MessageHeaderTest, AGivenDateIsTheOnlyDate) {
  struct TCase {
    // Without a value the clock's time is used. A TDateTime counts days with the time as a
    // fraction, so date and time are simply added; the last row lies after the clock's date and is
    // still taken as given.
    std::optional<platform::TDateTime> Date;
    const char* Expected;
  } Cases[] = {
      {std::nullopt, "Sun, 13 Dec 2026 04:25:07 +0000"},
      {platform::EncodeDate(2025, 7, 1) + platform::EncodeTime(10, 20, 30, 0), "Tue, 01 Jul 2025 10:20:30 +0000"},
      {platform::EncodeDate(2027, 2, 28) + platform::EncodeTime(23, 59, 59, 0), "Sun, 28 Feb 2027 23:59:59 +0000"},
  };
  for (const TCase& C : Cases) {
    std::string Block;
    WriteMessageHeaders(Block, "a@example.com", "b@example.com", "x", nullptr, false, false, true, C.Date);
    const auto Items = ReadByEmail(Block);
    const auto Got = Names(Items);
    EXPECT_EQ(std::count(Got.begin(), Got.end(), "Date"), 1) << Block;
    EXPECT_EQ(Value(Items, "Date"), C.Expected) << Block;
  }
}

TEST_F(MessageHeaderTest, EightBitNamesAndSubjectAreEncodedAndReadBack) {
  std::string Block;
  // The subject literal is broken after \x9F because a hex escape takes in every hex digit that
  // follows, and the "e" of the next letters is one.
  WriteMessageHeaders(Block, "J\xC3\xBCrgen M\xC3\xBCller <j@example.com>", "Ren\xC3\xA9 <r@example.org>",
                      "Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln", nullptr, false, false, true);
  // The loop variable must be unsigned: as a signed char, 0xC3 would be negative and pass the
  // comparison.
  for (unsigned char C : Block) EXPECT_LT(C, 0x80) << Block;
  const auto Items = ReadByEmail(Block);
  EXPECT_EQ(Value(Items, "From"), "J\xC3\xBCrgen M\xC3\xBCller <j@example.com>");
  EXPECT_EQ(Value(Items, "To"), "Ren\xC3\xA9 <r@example.org>");
  EXPECT_EQ(Value(Items, "Subject"), "Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln");
  EXPECT_EQ(Value(Items, "Content-Type"), "text/plain; charset=\"utf-8\"");
  EXPECT_EQ(Value(Items, "defects"), "0");
}

// Whatever the caller's texts hold, each stays one header line.
TEST_F(MessageHeaderTest, LineBreaksInTheTextsStartNoHeader) {
  struct TCase {
    const char* From;
    const char* To;
    // A std::string, since the row with a NUL needs its length of 19 given; a plain C string would
    // end after "Hi".
    std::string Subject;
    const char* ExpectedSubject;
  } Cases[] = {
      {"a@example.com", "b@example.com", "Hi=0D=0ABcc: x@evil.test", "Hi=0D=0ABcc: x@evil.test"},
      {"a@example.com", "b@example.com", "Hi\r\nBcc: x@evil.test", "Hi Bcc: x@evil.test"},
      {"a@example.com", "b@example.com", std::string("Hi\0Bcc: x@evil.test", 19), "Hi Bcc: x@evil.test"},
      {"a@example.com", "b@example.com", "Caf\xC3\xA9\nBcc: x@evil.test", "Caf\xC3\xA9 Bcc: x@evil.test"},
      {"a@example.com\r\nBcc: x@evil.test", "b@example.com\nBcc: y@evil.test", "Hi", "Hi"},
  };
  for (const TCase& C : Cases) {
    std::string Block;
    WriteMessageHeaders(Block, C.From, C.To, C.Subject, nullptr, false, false, false);
    const auto Items = ReadByEmail(Block);
    const auto Got = Names(Items);
    EXPECT_EQ(std::count(Got.begin(), Got.end(), "Subject"), 1) << Block;
    EXPECT_EQ(std::count(Got.begin(), Got.end(), "Bcc"), 0) << Block;
    // The reader has already folded white space, so this holds whether CR LF was replaced by one
    // blank or by two.
    EXPECT_EQ(Value(Items, "Subject"), C.ExpectedSubject) << Block;
    EXPECT_EQ(Block.find('\0'), std::string::npos);
  }
}

// The local DOS date-time, computed here from its fields.
int32_t DosDate(int Year, int Month, int Day, int Hour, int Minute, int Second) {
  // Year since 1980, month and day fill the upper 16 bits, the time the lower 16 with seconds
  // halved. For 13 Dec 2026 04:25:07 the fields are 46, 12, 13, 4, 25 and 3, which gives
  // 1569530659.
  return ((Year - 1980) << 25) | (Month << 21) | (Day << 16) | (Hour << 11) | (Minute << 5) | (Second / 2);
}

// The clock stands still, so all ids share the first number and only the second can tell them
// apart.
TEST_F(MessageHeaderTest, MessageIdsOfOneSecondAllDiffer) {
  const std::regex Form("<(-?[0-9]+)\\.([0-9]+)@mx\\.example\\.com>");
  std::set<std::string> Ids;
  for (int i = 0; i < 1000; ++i) {
    std::string Block;
    WriteMessageHeaders(Block, "a@example.com", "b@example.com", "x", nullptr, true, false, false);
    const size_t At = Block.find("\r\nMessage-Id: ");
    ASSERT_NE(At, std::string::npos);
    // 14 is the length of the text searched for, its leading CR LF included; that CR LF ties the
    // match to the start of a line.
    const size_t Start = At + 14;
    const std::string Id = Block.substr(Start, Block.find("\r\n", Start) - Start);
    std::smatch M;
    ASSERT_TRUE(std::regex_match(Id, M, Form)) << Id;
    EXPECT_EQ(M[1].str(), std::to_string(DosDate(2026, 12, 13, 4, 25, 7)));
    Ids.insert(Id);
  }
  EXPECT_EQ(Ids.size(), 1000u);
}


// The two forms of the server's sender: alike for settings within their
// stored 31 characters; for longer ones Stored cuts, None takes them whole.
// The longest domain name the domain table keeps fits either way.
TEST(PostmasterAddressTest, EachFormCutsWhatItSays) {
  const std::string Longest = std::string(60, 'a') + "." + std::string(29, 'b') + ".com";
  ASSERT_EQ(Longest.size(), 94u);
  const std::string Default = "Mail Delivery Subsystem <MAILER-DAEMON@";
  // With 40 characters in both settings the stored form keeps 32 of the title and 31 of the
  // mailbox, and the blank before the bracket is gone. The domain is not cut in either form.
  const std::string Cut = std::string(32, 'T') + "<" + std::string(31, 'n') + "@";
  const std::string Whole = std::string(40, 'T') + " <" + std::string(40, 'n') + "@";
  const struct {
    const char* Name;
    std::string Domain, Title, Mailbox;
    std::string Stored, None;
  } Cases[] = {
      {"defaults", "example.com", "Mail Delivery Subsystem", "MAILER-DAEMON", Default + "example.com>",
       Default + "example.com>"},
      {"long settings", "example.com", std::string(40, 'T'), std::string(40, 'n'), Cut + "example.com>",
       Whole + "example.com>"},
      {"longest domain", Longest, std::string(40, 'T'), std::string(40, 'n'), Cut + Longest + ">",
       Whole + Longest + ">"},
      {"no domain", "", "Mail Delivery Subsystem", "MAILER-DAEMON", Default + ">", Default + ">"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    test::TServerLayout Layout;
    if (!C.Domain.empty()) Layout.Domains = {{C.Domain, {}}};
    // The lambda refers to the row and runs for this row's server only; Layout and Server both end
    // with the loop pass.
    Layout.Config = [&](TServerConfig& Config) {
      Config.PostmasterTitle = C.Title;
      Config.PostmasterName = C.Mailbox;
    };
    test::TServerFixture Server(Layout);
    // Called without an argument, the function must give the Stored form.
    EXPECT_EQ(PostmasterAddress(), C.Stored);
    EXPECT_EQ(PostmasterAddress(TPostmasterCut::Stored), C.Stored);
    EXPECT_EQ(PostmasterAddress(TPostmasterCut::None), C.None);
  }
}

}  // namespace
}  // namespace qz
