/*
 * Checks the steps between a finished message file and its delivery: editing headers, turning a
 * list into recipients, and sending the server's own notices. A header edit writes a changed copy
 * into the temporary folder and moves the caller's file name to it, so the name is both input and
 * output. FakeCoreServices stands in for delivery and the gateways and records each call, which
 * the tests then read back. The fixture holds clock and time zone still, so log dates are known.
 * Edited files are read by Python's email package, independently of the code under test.
 */
#include "server/core/HandOffUnit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "base/ServerConfigUnit.h"
#include "server/core/BypassListUnit.h"
#include "server/core/CoreServicesUnit.h"
#include "server/core/DeliveryStatusUnit.h"
#include "server/core/DeliveryTransactionUnit.h"
#include "server/core/MessageCheckUnit.h"
#include "server/core/QuotaWarningUnit.h"
#include "server/core/SMTPUnit.h"
#include "server/core/TemplateMessageUnit.h"
#include "support/FakeTime.h"
#include "support/TestUtil.h"
#include "testsupport/FakeCoreServices.h"
#include "testsupport/ServerFixture.h"

namespace qz {
namespace {

namespace fs = std::filesystem;

// "name\tvalue" for every header as Python's email package reads the file
// (folds joined), then "defects\tN"; the body bytes are compared apart.
std::vector<std::string> HeadersByEmail(const std::string& FileName) {
  // The parser keeps folds inside a value, so the expression turns each break and its leading
  // blanks into one space: "from a", a break, a tab and "by b" read "from a by b".
  const std::string Out = test::RunPython(
      "import email, re, sys\n"
      "msg = email.message_from_bytes(sys.stdin.buffer.read())\n"
      "for name, value in msg.items():\n"
      "    print(name + '\\t' + re.sub(r'\\r?\\n[ \\t]+', ' ', value))\n"
      "print('defects\\t%d' % len(msg.defects))\n",
      test::ReadFileBytes(FileName));
  std::vector<std::string> Items;
  std::istringstream In(Out);
  std::string Line;
  while (std::getline(In, Line)) Items.push_back(Line);
  return Items;
}

// The bytes after the first empty line (CR LF or LF).
std::string Body(const std::string& Message) {
  // An empty line is a line feed right at the line's start, or one after a single CR. In "A:
  // 1\r\n\r\nx" the second line starts at 6 and its line feed is at 7, so the body starts at 8.
  for (size_t Start = 0, Lf; (Lf = Message.find('\n', Start)) != std::string::npos; Start = Lf + 1)
    if (Lf == Start || (Lf == Start + 1 && Message[Start] == '\r')) return Message.substr(Lf + 1);
  // A message without an empty line has no body.
  return std::string();
}

// With example.com as its one domain the server uses it as the primary, which is why the notices
// below come from addresses in it.
test::TServerLayout Layout() {
  test::TServerLayout L;
  L.Domains = {{"example.com", {}}};
  return L;
}

class HandOffTest : public ::testing::Test {
 protected:
  // Zone and Clock are declared before Server, so the server starts and stops under the fixed
  // time.
  test::FixedTimeZone Zone{0};
  test::FakeClock Clock{test::SystemTime(2026, 12, 13, 9, 0, 0)};
  test::TServerFixture Server{Layout()};
};

// Has a folded header, one name twice, one in lower case, and a body with an empty line, a lone
// dot and a line that looks like a header. An edit that ran on past the first empty line would
// change the body.
const std::string kCRLFMessage =
    "Received: from a\r\n\tby b\r\nFrom: a@example.com\r\nSubject: old\r\nX-Spam-Flag: YES\r\n"
    "x-spam-level: ***\r\nTo: b@example.com\r\nX-Spam-Flag: NO\r\n\r\nbody line\r\n\r\nX-Spam-Flag: body\r\n.\r\n";
// The same headers with bare line feeds, so both files share one list of expected headers.
const std::string kLFMessage =
    "Received: from a\n\tby b\nFrom: a@example.com\nSubject: old\nX-Spam-Flag: YES\n"
    "x-spam-level: ***\nTo: b@example.com\nX-Spam-Flag: NO\n\nbody line\n\nX-Spam-Flag: body\n";

TEST_F(HandOffTest, EditedCopiesReadAsEmailWithTheirBodiesWhole) {
  // Setting a header that occurs twice leaves one, at the place of the first. In a value, CR and
  // LF each become a space, so CR LF shows as two, unless a blank or tab follows the break and
  // makes it a proper fold.
  struct TCase {
    const char* What;
    std::function<THeaderEdit(TShortString&)> Edit;
    std::vector<std::string> Expected;  // headers as email reads them
  } Cases[] = {
      {"set an existing header",
       [](TShortString& F) { return SetMessageHeader(F, "Subject: ", "new", true); },
       {"Received\tfrom a by b", "From\ta@example.com", "Subject\tnew", "X-Spam-Flag\tYES", "x-spam-level\t***",
        "To\tb@example.com", "X-Spam-Flag\tNO"}},
      {"set takes every occurrence",
       [](TShortString& F) { return SetMessageHeader(F, "X-Spam-Flag: ", "NO", true); },
       {"Received\tfrom a by b", "From\ta@example.com", "Subject\told", "X-Spam-Flag\tNO", "x-spam-level\t***",
        "To\tb@example.com"}},
      {"set adds a missing header at the end",
       [](TShortString& F) { return SetMessageHeader(F, "X-Priority: ", "1", true); },
       {"Received\tfrom a by b", "From\ta@example.com", "Subject\told", "X-Spam-Flag\tYES", "x-spam-level\t***",
        "To\tb@example.com", "X-Spam-Flag\tNO", "X-Priority\t1"}},
      {"set without adding leaves a missing header out",
       [](TShortString& F) { return SetMessageHeader(F, "X-Priority: ", "1", true, false); },
       {"Received\tfrom a by b", "From\ta@example.com", "Subject\told", "X-Spam-Flag\tYES", "x-spam-level\t***",
        "To\tb@example.com", "X-Spam-Flag\tNO"}},
      {"a line break in a value starts no header",
       [](TShortString& F) { return SetMessageHeader(F, "Subject: ", "a\r\nBcc: x@evil.test\nX: y", true); },
       {"Received\tfrom a by b", "From\ta@example.com", "Subject\ta  Bcc: x@evil.test X: y", "X-Spam-Flag\tYES",
        "x-spam-level\t***", "To\tb@example.com", "X-Spam-Flag\tNO"}},
      {"a fold in a value stays a continuation line",
       [](TShortString& F) { return SetMessageHeader(F, "Subject: ", "first\n\tsecond", true); },
       {"Received\tfrom a by b", "From\ta@example.com", "Subject\tfirst second", "X-Spam-Flag\tYES",
        "x-spam-level\t***", "To\tb@example.com", "X-Spam-Flag\tNO"}},
      {"delete by name takes every occurrence",
       [](TShortString& F) { return DeleteMessageHeader(F, "X-Spam-Flag: ", true, false); },
       {"Received\tfrom a by b", "From\ta@example.com", "Subject\told", "x-spam-level\t***", "To\tb@example.com"}},
      {"delete a folded header",
       [](TShortString& F) { return DeleteMessageHeader(F, "received: ", true, false); },
       {"From\ta@example.com", "Subject\told", "X-Spam-Flag\tYES", "x-spam-level\t***", "To\tb@example.com",
        "X-Spam-Flag\tNO"}},
      {"delete by mask in any letter case",
       [](TShortString& F) { return DeleteMessageHeader(F, "X-Spam*", true, true); },
       {"Received\tfrom a by b", "From\ta@example.com", "Subject\told", "To\tb@example.com"}},
      {"append trims the value",
       [](TShortString& F) { return AppendMessageHeader(F, "X-Envelope-To: ", " \t<c@example.com>\r\n", true); },
       {"Received\tfrom a by b", "From\ta@example.com", "Subject\told", "X-Spam-Flag\tYES", "x-spam-level\t***",
        "To\tb@example.com", "X-Spam-Flag\tNO", "X-Envelope-To\t<c@example.com>"}},
      {"append with a line break inside",
       [](TShortString& F) { return AppendMessageHeader(F, "X-Note: ", "a\rBcc: x", true); },
       {"Received\tfrom a by b", "From\ta@example.com", "Subject\told", "X-Spam-Flag\tYES", "x-spam-level\t***",
        "To\tb@example.com", "X-Spam-Flag\tNO", "X-Note\ta Bcc: x"}},
  };
  for (const std::string& Source : {kCRLFMessage, kLFMessage}) {
    for (const TCase& C : Cases) {
      SCOPED_TRACE(std::string(C.What) + (Source == kLFMessage ? " (LF)" : " (CRLF)"));
      // Written anew for each case, because the edit deletes its source.
      const std::string Old = Server.TempFile("in.eml", Source);
      TShortString FileName = Old;
      ASSERT_EQ(C.Edit(FileName), THeaderEdit::Done);
      EXPECT_NE(FileName, Old);
      // TempDir ends with a slash, so its parent_path is the folder itself and not the one above.
      EXPECT_EQ(fs::path(FileName).parent_path(), fs::path(Server.TempDir()).parent_path());
      EXPECT_EQ(fs::path(FileName).extension(), ".tmp");
      EXPECT_FALSE(fs::exists(Old)) << "the old file is deleted";
      std::vector<std::string> Expected = C.Expected;
      // Added here for all cases: the parser must find nothing wrong with the edited headers.
      Expected.push_back("defects\t0");
      EXPECT_EQ(HeadersByEmail(FileName), Expected);
      // Compared as raw bytes, since Python was asked for headers alone.
      EXPECT_EQ(Body(test::ReadFileBytes(FileName)), Body(Source));
      fs::remove(FileName);
    }
  }
}

TEST_F(HandOffTest, KeepingTheOldFile) {
  const std::string Old = Server.TempFile("keep.eml", kCRLFMessage);
  TShortString FileName = Old;
  // The third argument decides whether the source is deleted. With False the caller keeps two
  // files, and FileName names the new one.
  ASSERT_EQ(DeleteMessageHeader(FileName, "Subject: ", false, false), THeaderEdit::Done);
  EXPECT_EQ(test::ReadFileBytes(Old), kCRLFMessage);
  EXPECT_TRUE(fs::exists(FileName));
}

TEST_F(HandOffTest, AFailedCopyChangesNothing) {
  // A missing source.
  TShortString Missing = Server.TempDir() + "missing.eml";
  // On failure the name is left as it was, so the caller does not go on with a file that was never
  // made.
  EXPECT_EQ(SetMessageHeader(Missing, "Subject: ", "x", true), THeaderEdit::Failed);
  EXPECT_EQ(Missing, Server.TempDir() + "missing.eml");

  // A temporary folder that cannot be made: a file stands in its place.
  const std::string Old = Server.TempFile("stay.eml", kCRLFMessage);
  // A plain file at this path makes it impossible to create a folder below it.
  const std::string Blocker = Server.TempDir() + "blocker";
  test::WriteFileBytes(Blocker, "x");
  // Made after Old and Blocker, which still need the real temporary folder; it stays in force
  // until the test ends.
  test::TServerConfigOverride Config([&](TServerConfig& C) { C.TempPath = Blocker + "/sub/"; });
  const std::vector<std::function<THeaderEdit(TShortString&)>> Edits = {
      [](TShortString& F) { return SetMessageHeader(F, "Subject: ", "x", true); },
      [](TShortString& F) { return DeleteMessageHeader(F, "Subject: ", true, false); },
      [](TShortString& F) { return DeleteMessageHeader(F, "X-*", true, true); },
      [](TShortString& F) { return AppendMessageHeader(F, "X-A: ", "1", true); },
  };
  // All but one way of editing ask for the source to be deleted only after success, and here the
  // copy fails: name and bytes must both stay.
  for (const auto& Edit : Edits) {
    TShortString FileName = Old;
    EXPECT_EQ(Edit(FileName), THeaderEdit::Failed);
    EXPECT_EQ(FileName, Old);
    EXPECT_EQ(test::ReadFileBytes(Old), kCRLFMessage);
  }
}

// A header block past the readers' limits is never edited in part.
TEST_F(HandOffTest, AnOversizedHeaderBlockIsRefusedWhole) {
  // 2047 filler lines and the one flag line make exactly 2048, the most that is accepted. The flag
  // stands last, so an edit that stopped at the limit would miss it and leave YES in place.
  std::string Filler2047, Filler2048;
  for (int i = 0; i < 2047; ++i) Filler2047 += "X-Filler: " + std::to_string(i) + "\r\n";
  Filler2048 = Filler2047 + "X-Filler: last\r\n";
  // Already 65535 characters, so the header's name in front takes the block past the byte limit on
  // a single line.
  const std::string Long(0xFFFF, 'a');
  struct TCase {
    const char* What;
    std::string Message;
    THeaderEdit Expected;
  } Cases[] = {
      {"2048 lines fit", Filler2047 + "X-Spam-Flag: YES\r\n\r\nbody\r\n", THeaderEdit::Done},
      {"2049 lines", Filler2048 + "X-Spam-Flag: YES\r\n\r\nbody\r\n", THeaderEdit::HeaderTooLarge},
      {"2049 lines without an empty line", Filler2048 + "X-Spam-Flag: YES\r\n", THeaderEdit::HeaderTooLarge},
      {"more than 0xFFFF bytes", "X-Long: " + Long + "\r\nX-Spam-Flag: YES\r\n\r\nbody\r\n",
       THeaderEdit::HeaderTooLarge},
      {"a big body does not count", "X-Spam-Flag: YES\r\n\r\n" + Filler2048 + Long, THeaderEdit::Done},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.What);
    // The same limits hold for deleting by name, deleting by mask and setting.
    for (int Op = 0; Op < 3; ++Op) {
      const std::string Old = Server.TempFile("big.eml", C.Message);
      TShortString FileName = Old;
      const THeaderEdit Got = Op == 0   ? DeleteMessageHeader(FileName, "X-Spam-Flag: ", true, false)
                              : Op == 1 ? DeleteMessageHeader(FileName, "x-spam*", true, true)
                                        : SetMessageHeader(FileName, "X-Spam-Flag: ", "NO", true);
      EXPECT_EQ(Got, C.Expected) << Op;
      if (C.Expected == THeaderEdit::Done) {
        // Cut at the length of the original header. A shortened header lets a few body bytes in,
        // but those do not contain the text searched for.
        const std::string Header = test::ReadFileBytes(FileName).substr(0, C.Message.find("\r\n\r\n"));
        EXPECT_EQ(Header.find("X-Spam-Flag: YES"), std::string::npos) << Op;
      } else {
        // Refusing is all or nothing: the caller still has its file, unchanged and under the same
        // name.
        EXPECT_EQ(FileName, Old);
        EXPECT_EQ(test::ReadFileBytes(Old), C.Message);
      }
      // After Done this is the new copy, otherwise the source; either way nothing is left for the
      // next round.
      fs::remove(FileName);
    }
  }
}

TEST_F(HandOffTest, SetRecipientsBuildsTheListAndDiverts) {
  const std::string Long = "<" + std::string(288, 'u') + "@example.com>";  // 302 characters
  struct TCase {
    const char* What;
    std::string List;
    bool Divert;
    std::string Recipients;
    uint16_t Count;
    std::vector<std::string> Gateway;  // "kind address" in order
  } Cases[] = {
      {"plain items", "a@example.com; Bob <b@example.org>", false, "<a@example.com>;<b@example.org>;", 2, {}},
      {"the null address is skipped", "<>;a@example.com;;<>", false, "<a@example.com>;", 1, {}},
      {"blank items are skipped", "a@example.com; ;\t;b@example.com; ", true, "<a@example.com>;<b@example.com>;", 2,
       {}},
      {"sms anywhere diverts", "xsms:y@example.com;a@example.com", true, "<a@example.com>;", 1,
       {"sms <xsms:y@example.com>"}},
      {"xmpp goes to instant messages", "<xmpp:j@example.com>;sms:1@example.com", true, "", 0,
       {"im <xmpp:j@example.com>", "sms <sms:1@example.com>"}},
      {"without Divert nothing is diverted", "xmpp:j@example.com;sms:1@example.com", false,
       "<xmpp:j@example.com>;<sms:1@example.com>;", 2, {}},
      {"a 300-character address stays whole", Long + ";a@example.com", false, Long + ";<a@example.com>;", 2, {}},
      {"an item with CR LF is dropped", "a@example.com\r\nBcc: x@evil.test;b@example.com", false,
       "<b@example.com>;", 1, {}},
      {"a list longer than 255 characters", Long + ";" + Long + ";c@example.com", false,
       Long + ";" + Long + ";<c@example.com>;", 3, {}},
      {"an item with NUL is dropped", std::string("a@example.com\0x;b@example.com", 29), true, "<b@example.com>;",
       1, {}},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.What);
    // One per case, so that the recorded calls do not add up.
    test::FakeCoreServices Fake;
    TSMTPConnection Conn;
    Conn.FileName = "m.eml";
    // The connection starts with values left from an earlier use. SetRecipients must replace the
    // recipients, clear EnvID, Ret, KeepFile and the attributes, and not append to anything.
    Conn.EnvID = "env";
    Conn.Ret = "FULL";
    Conn.KeepFile = true;
    Conn.Recipients = "<old@example.com>;";
    Conn.RecipientCount = 1;
    Conn.Attributes.resize(1);
    SetRecipients(Conn, C.List, C.Divert);
    EXPECT_EQ(Conn.Recipients, C.Recipients);
    EXPECT_EQ(Conn.RecipientCount, C.Count);
    EXPECT_EQ(Conn.State, csReady);
    EXPECT_EQ(Conn.EnvID, "");
    EXPECT_EQ(Conn.Ret, "");
    EXPECT_FALSE(Conn.KeepFile);
    EXPECT_TRUE(Conn.Attributes.empty());
    std::vector<std::string> Gateway;
    // Diverted addresses reach their gateway in list order. The file must not be deleted there, as
    // the remaining recipients still need it.
    for (const auto& Call : Fake.GatewayCalls()) {
      Gateway.push_back(Call.Kind + " " + Call.Address);
      EXPECT_EQ(Call.FileName, "m.eml");
      EXPECT_EQ(Call.From, "");
      EXPECT_FALSE(Call.DeleteFile);
    }
    EXPECT_EQ(Gateway, C.Gateway);
  }
}

TEST_F(HandOffTest, ADroppedRecipientIsLogged) {
  TSMTPConnection Conn;
  // The line feed makes this one item with a break inside, not two recipients.
  SetRecipients(Conn, "a@example.com\nb", false);
  bool Logged = false;
  // The day set on the fixture's clock.
  for (const std::string& Line : Server.LogLines(0, platform::EncodeDate(2026, 12, 13)))
    if (Line.find("Recipient dropped") != std::string::npos) Logged = true;
  EXPECT_TRUE(Logged);
}

TEST_F(HandOffTest, SendToRecipientsDeliversWithItsFlags) {
  // The delivery's own result is passed back, so both values are tried.
  for (const bool Result : {true, false}) {
    test::FakeCoreServices Fake;
    Fake.SetDeliverResult(Result);
    TSMTPConnection Conn;
    Conn.FileName = Server.TempFile("send.eml", kCRLFMessage);
    EXPECT_EQ(SendToRecipients(Conn, "a@example.com;sms:1@example.com", true, true), Result);
    const auto Deliveries = Fake.Deliveries();
    ASSERT_EQ(Deliveries.size(), 1u);
    const auto& D = Deliveries[0];
    // The sms address has already gone to the gateway and must not be delivered as mail as well.
    EXPECT_EQ(D.Conn.Recipients, "<a@example.com>;");
    EXPECT_EQ(D.Conn.State, csReady);
    // The content as the fake found it when called, so the file was complete by then.
    EXPECT_EQ(D.File, kCRLFMessage);
    EXPECT_TRUE(D.DeleteAfter);
    EXPECT_TRUE(D.ResetAfter);
    EXPECT_EQ(D.Sender, "");
    EXPECT_TRUE(D.NoQueue);
    EXPECT_EQ(Fake.GatewayCalls().size(), 1u);
  }
}

// The list applies when an account is set; one of blanks counts as none. Items are trimmed and
// compared whole in any letter case, so "info" matches neither "information" nor "infos".
TEST(HandOff, IsRedirectAliasMatchesWholeItems) {
  // The length a short string can hold at most: the last item has to survive storage and still
  // match.
  const std::string Full = std::string(250, 'x') + ";info";  // 255 characters, the alias last
  struct TCase {
    const char* Account;
    std::string Aliases;
    const char* Alias;
    bool Expected;
  } Cases[] = {
      {"", "info;sales", "info", false},
      {"  ", "info;sales", "info", false},
      {"boss", "info;sales", "info", true},
      {"boss", " info;sales; ", "SALES", true},
      {"boss", "information;infos", "info", false},
      {"boss", "sales;info;", "info", true},
      {"boss", "", "info", false},
      {"boss", Full, "info", true},
  };
  for (const TCase& C : Cases) {
    TDomainConfig Config;
    Config.SetRedirectAccount(C.Account);
    Config.SetRedirectAliases(C.Aliases);
    EXPECT_EQ(IsRedirectAlias(Config, C.Alias), C.Expected) << C.Account << " / " << C.Aliases << " / " << C.Alias;
  }
}

// The prefix needs its colon and lower-case letters; an angle bracket before it is allowed.
TEST(HandOff, SMSAddressesAndListItems) {
  EXPECT_TRUE(IsSMSAddress("sms:123@example.com"));
  EXPECT_TRUE(IsSMSAddress("<xsms:y@example.com>"));
  EXPECT_FALSE(IsSMSAddress("SMS:1@example.com"));
  EXPECT_FALSE(IsSMSAddress("sms@example.com"));

  // Positions count from 0 and an empty item keeps its place, so item 1 of "a;;c" is empty.
  // Negative and too large positions give an empty text as well.
  struct TCase {
    const char* List;
    int32_t Index;
    const char* Expected;
  } Cases[] = {
      {"a;b;c", 0, "a"}, {"a; b ;c", 1, "b"}, {"a;b;c", 2, "c"}, {"a;b;c", 3, ""},
      {"a;;c", 1, ""},   {"a;b;", 2, ""},     {"", 0, ""},       {"a;b", -1, ""},
  };
  for (const TCase& C : Cases) {
    // A leftover value, so that an empty result shows the item is cleared.
    std::string Item = "stale";
    GetListItem(C.List, C.Index, Item);
    EXPECT_EQ(Item, C.Expected) << C.List << " " << C.Index;
  }
}

TEST_F(HandOffTest, QuotaWarningsReachDeliveryAsReadableMessages) {
  struct TCase {
    bool Mailbox;
    const char* Subject;
    const char* Body;
  } Cases[] = {
      {true, "Warning: mailbox close to quota",
       "Your mailbox is close to its quota. Please, empty your mailbox or you will not be able to receive new "
       "messages."},
      {false, "Warning: domain close to quota",
       "Your domain is close to its quota. Please, empty some mailboxes or this domain will not be able to receive "
       "new messages."},
  };
  test::FakeCoreServices Fake;
  // Puts the real function into the hook that CoreServicesUnit::SendQuotaWarning calls;
  // DoneQuotaWarningUnit empties the hook again.
  InitQuotaWarningUnit();
  TSMTPConnection Finder;
  // The warning takes over the depth of the connection that noticed the quota; without one it
  // starts at 0.
  Finder.Depth = 3;
  for (const TCase& C : Cases) {
    CoreServicesUnit::SendQuotaWarning(C.Mailbox ? &Finder : nullptr, "user@example.com", C.Mailbox);
  }
  DoneQuotaWarningUnit();
  EXPECT_FALSE(CoreServiceHooks().SendQuotaWarning);

  const auto Deliveries = Fake.Deliveries();
  ASSERT_EQ(Deliveries.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const auto& D = Deliveries[i];
    const TCase& C = Cases[i];
    // The null sender: mail servers send no failure notice back for it, so a warning that cannot
    // be delivered causes no further mail.
    EXPECT_EQ(D.Conn.MailFrom, "<>");
    EXPECT_EQ(D.Conn.Depth, C.Mailbox ? 3 : 0);
    EXPECT_EQ(D.Conn.Recipients, "<user@example.com>;");
    EXPECT_FALSE(D.Conn.SessionID.empty());
    EXPECT_EQ(fs::path(D.Conn.FileName).extension(), ".tmp");
    EXPECT_TRUE(D.DeleteAfter);
    EXPECT_TRUE(D.ResetAfter);
    // Unlike the hand-off tested above, a warning may be queued.
    EXPECT_FALSE(D.NoQueue);
    // The default policy gives decoded headers and content, so the comparison is with what a
    // reader sees. The 0 printed between content type and body is the number of defects.
    const std::string Out = test::RunPython(
        "import email, email.policy, sys\n"
        "msg = email.message_from_bytes(sys.stdin.buffer.read(), policy=email.policy.default)\n"
        "print(msg['From']); print(msg['To']); print(msg['Subject']); print(msg.get_content_type())\n"
        "print(len(msg.defects)); print(msg.get_content().strip())\n",
        D.File);
    EXPECT_EQ(Out, std::string("Mail Delivery Subsystem <MAILER-DAEMON@example.com>\nuser@example.com\n") +
                       C.Subject + "\ntext/plain\n0\n" + C.Body + "\n");
  }
}

// A message the server makes, or a working copy of one, is written in temp/
// within the delivery open on the thread: its file is announced to that
// delivery, so that the recovery of a delivery killed on the way removes it.
TEST_F(HandOffTest, AFileTheServerWritesInTempIsAnnouncedToTheDelivery) {
  // Lies in the mail folder and not in temp, so a case that handed on the source itself would fail
  // the check of the folder.
  const std::string Source = Server.MailDir() + "source.msg";
  test::WriteFileBytes(Source, "From: <alice@remote.org>\r\nTo: <bob@example.com>\r\nSubject: hi\r\n\r\ntext\r\n");
  // A new connection for each notice, so no case sees what another did to it.
  auto Origin = [&] {
    TSMTPConnection C;
    C.FileName = Source;
    C.MailFrom = "<alice@remote.org>";
    C.Recipients = "<bob@example.com>;";
    C.RecipientCount = 1;
    return C;
  };
  // Each case makes one file and hands it on (to the fake delivery) or
  // passes it back: its name.
  using TMade = std::function<std::string(const test::FakeCoreServices&)>;
  // Without a delivery the name is empty, which then fails the folder check instead of reading
  // past the end of the list.
  auto Delivered = [](const test::FakeCoreServices& Fake) {
    const auto Deliveries = Fake.Deliveries();
    EXPECT_EQ(Deliveries.size(), 1u);
    return Deliveries.empty() ? std::string() : std::string(Deliveries[0].Conn.FileName);
  };
  const struct {
    const char* What;
    TMade Make;
  } Cases[] = {
      {"a quota warning",
       [&](const test::FakeCoreServices& Fake) {
         SendQuotaWarning(nullptr, "user@example.com", true);
         return Delivered(Fake);
       }},
      {"a delivery notice",
       [&](const test::FakeCoreServices& Fake) {
         TSMTPConnection C = Origin();
         SendDeliveryNotification(C, "<bob@example.com>");
         return Delivered(Fake);
       }},
      {"a failure notice",
       [&](const test::FakeCoreServices& Fake) {
         TSMTPConnection C = Origin();
         SendFailureNotification(C, "<bob@example.com>", "5.1.1", "no such user");
         return Delivered(Fake);
       }},
      {"a template message",
       [&](const test::FakeCoreServices& Fake) {
         SendTemplateMessage(nullptr, "a@example.com", "user@example.com", "hello", "some text", false, tmMail,
                             false, "", false, 0);
         return Delivered(Fake);
       }},
      {"a working copy with its lines mended",
       [&](const test::FakeCoreServices&) {
         TShortString Copy = ShortStr(Server.MailDir() + "copy.msg");
         // Bare line feeds are what needs mending. The function writes a new file and moves Copy
         // to it, which is why the name is returned afterwards.
         test::WriteFileBytes(Copy, "Subject: bare\nline\n");
         EXPECT_TRUE(NormalizeMessageLines(Copy));
         return std::string(Copy);
       }},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.What);
    test::FakeCoreServices Fake;
    std::vector<std::string> Announced;
    TDeliveryTransaction Transaction;
    // Collects each file name announced while the scope below is open.
    Transaction.OnWorkFile = [&](const std::string& Work) { Announced.push_back(Work); };
    std::string Made;
    {
      // Makes Transaction the one open on this thread. The block closes it before the checks; a
      // file made outside would not be announced to it.
      const TDeliveryTransactionScope Scope(Transaction);
      Made = C.Make(Fake);
    }
    // rfind with position 0 can match at the start alone, so this tests that the name begins with
    // the temporary folder.
    EXPECT_EQ(Made.rfind(Server.TempDir(), 0), 0u) << Made;
    EXPECT_NE(std::find(Announced.begin(), Announced.end(), Made), Announced.end()) << Made;
  }
}

TEST_F(HandOffTest, ThePostmasterAddressIsCutAsStored) {
  // Both texts are longer than the configuration keeps: of 40 characters each, 32 remain of the
  // title and 31 of the name.
  test::TServerConfigOverride Config([](TServerConfig& C) {
    C.PostmasterTitle = std::string(40, 'T');
    C.PostmasterName = std::string(40, 'n');
  });
  test::FakeCoreServices Fake;
  SendQuotaWarning(nullptr, "user@example.com", true);
  ASSERT_EQ(Fake.Deliveries().size(), 1u);
  const std::string File = Fake.Deliveries()[0].File;
  // Compared with the raw file: the title stands directly before the bracket. The leading line
  // break shows that From is not the first line.
  const std::string Expected =
      "\r\nFrom: " + std::string(32, 'T') + "<" + std::string(31, 'n') + "@example.com>\r\n";
  EXPECT_NE(File.find(Expected), std::string::npos) << File;
}

}  // namespace
}  // namespace qz
