// The list server on a server folder: list servers of each kind in
// users.cfg, the served list's member file below config/lists/, the reports
// taken from the fake delivery (some read back by Python's email package),
// confirmations on a fake clock, and filter.dat edits read back by the
// rule-line parser.
#include "server/core/ListServerUnit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/FileUnit.h"
#include "base/MimeMessageUnit.h"
#include "base/MimeUnit.h"
#include "platform/rtl/DateUtils.h"
#include "server/core/CoreServicesUnit.h"
#include "server/core/MemberLineUnit.h"
#include "server/core/SMTPUnit.h"
#include "server/rules/BWUnit.h"
#include "support/FakeTime.h"
#include "support/ServerRecords.h"
#include "support/TestUtil.h"
#include "testsupport/FakeCoreServices.h"
#include "testsupport/ServerFixture.h"
#include "QZTestPaths.h"

namespace qz {
namespace {

namespace fs = std::filesystem;

using test::UsersCfg;

// example.com: users ann, bob and boss; the list news, also named tidings (4
// members at most, join and leave texts, notifies its owner of
// subscriptions), the list big
// (no limit), the database list dbl (members from Server/lists.db) and list
// servers serving it through the lists file: ls (commands in the body,
// everything allowed), lsc (confirmation by the member, commands in the
// subject), lso (confirmation by the owner boss), lsp (password "pw",
// owner boss, BL allowed), quiet (suppresses its replies, allows nothing).
test::TServerLayout MakeLayout() {
  // The five list servers share lists/lists.txt, so the confirmation file named after it,
  // lists.txt.confirm.dat, is shared by lsc and lso too. A test that changes lists.txt changes
  // what each of them serves.
  test::TServerLayout L;
  L.Domains = {{"example.com", {{"users.cfg", UsersCfg(R"({"records": [
      {"Aliases": "ann", "Name": "Ann Lee"},
      {"Aliases": "bob"},
      {"Aliases": "boss"},
      {"AccountType": 1, "Aliases": "news;tidings", "Name": "News", "List.MembersFile": "lists/news.txt",
       "List.MaxMembers": 4, "List.Owner": "newsowner@example.com", "List.NotifyOwner": 1,
       "List.JoinLeaveFiles": "lists/join.txt;lists/leave.txt"},
      {"AccountType": 1, "Aliases": "big", "List.MembersFile": "lists/big.txt"},
      {"AccountType": 1, "Aliases": "dbl", "List.MemberSource": 5,
       "List.MembersFile": "lists.db,u,p,SELECT email, flags FROM members ORDER BY email;x;db2,u2,p2"},
      {"AccountType": 1, "Aliases": "ls", "Name": "List Server", "List.IsListServer": true,
       "List.MembersFile": "lists/lists.txt", "List.AllowJoin": true, "List.AllowLeave": true,
       "List.AllowLists": true, "List.AllowWhich": true, "List.AllowReview": true},
      {"AccountType": 1, "Aliases": "lsc", "List.IsListServer": true, "List.MembersFile": "lists/lists.txt",
       "List.SubscribeConfirm": 1, "List.CommandInSubject": true, "List.AllowJoin": true, "List.AllowLeave": true},
      {"AccountType": 1, "Aliases": "lso", "List.IsListServer": true, "List.MembersFile": "lists/lists.txt",
       "List.SubscribeConfirm": 2, "List.Owner": "boss@example.com", "List.AllowJoin": true},
      {"AccountType": 1, "Aliases": "lsp", "List.IsListServer": true, "List.MembersFile": "lists/lists.txt",
       "List.Moderated": true, "List.Password": "pw", "List.Owner": "boss@example.com", "List.AllowJoin": true},
      {"AccountType": 1, "Aliases": "quiet", "List.IsListServer": true, "List.MembersFile": "lists/lists.txt",
       "List.MaxSizeOn": true}
    ]})")}}}};
  // These paths are relative to the config folder. news.txt starts with one member, so
  // List.MaxMembers 4 leaves room for three joins. big.txt is not created here: the first join to
  // big has to make it.
  L.ConfigFiles = {
      {"lists/lists.txt", "News <news@example.com>\r\nbig@example.com\r\n"},
      {"lists/news.txt", "Old Member <old@x.org>;1;name=Old\r\n"},
      {"lists/join.txt", "Welcome to the list.\r\n.dotted line\r\n"},
      {"lists/leave.txt", "Goodbye.\r\n"},
  };
  return L;
}

// Recipients is the envelope of the delivery and To is the header a reader sees; they differ when
// a copy goes to a list owner. File is the whole message as delivered, and Body is the part after
// the first blank line, with its dots still stuffed.
struct TReply {
  std::string Recipients, To, Subject, Body, File;
};

class ListServerTest : public ::testing::Test {
 protected:
  // A command message from From (also the envelope sender) with Subject and
  // the body Body.
  TSMTPConnection Message(const std::string& From, const std::string& Subject, const std::string& Body,
                          const std::string& Extra = "") {
    // Extra goes between the Subject line and the blank line, so a caller must end it with CR LF
    // itself. Without that the blank line would be used up and the body would read as headers.
    TSMTPConnection Conn;
    // The counter gives each message a file of its own, so many messages can be prepared before
    // the first one is processed. It is a plain int, so messages have to be made on one thread.
    Conn.FileName = Server.TempDir() + "cmd" + std::to_string(++FCount) + ".tmp";
    test::WriteFileBytes(Conn.FileName,
                         "From: " + From + "\r\nSubject: " + Subject + "\r\n" + Extra + "\r\n" + Body + "\r\n");
    Conn.MailFrom = "<" + ExtractLongAddress(From, true, false, false) + ">";
    return Conn;
  }
  // The parameter Server hides the fixture member of the same name here. A failed ASSERT leaves
  // only this function, so the calling test goes on and fails at its own checks.
  void Run(const std::string& Server, TSMTPConnection& Conn) {
    TAccountRecord Account;
    ASSERT_TRUE(GetAccount(Server + "@example.com", Account));
    EXPECT_TRUE(ProcessListServerMessage(Conn, Account, Server + "@example.com"));
  }
  // Sends Body (or Subject) from From to the list server and gives the
  // reports it produced.
  std::vector<TReply> Command(const std::string& ListServer, const std::string& From, const std::string& Body,
                              const std::string& Subject = "commands") {
    // The fake keeps the deliveries of the whole test, so the count taken before the run marks
    // where the new ones start. This relies on the reports being delivered before the processing
    // call returns.
    const size_t Before = Fake.Deliveries().size();
    TSMTPConnection Conn = Message(From, Subject, Body);
    Run(ListServer, Conn);
    std::vector<TReply> Out;
    const auto All = Fake.Deliveries();
    for (size_t i = Before; i < All.size(); ++i) {
      const std::string& F = All[i].File;
      // End + 2 keeps the line end of the last header and End + 4 skips the blank line. For "A:
      // b\r\n\r\nhi" End is 4, the head is "A: b\r\n" and the body starts at 8 with "hi".
      const size_t End = F.find("\r\n\r\n");
      const std::string Head = F.substr(0, End + 2);
      Out.push_back({All[i].Conn.Recipients, GetHeaderValue("", "To: ", 0, "", Head),
                     GetHeaderValue("", "Subject: ", 0, "", Head), F.substr(End + 4), F});
    }
    return Out;
  }
  // The raw bytes are compared, so line ends, an added ";" and the order of the members all count.
  std::string Members() const { return test::ReadFileBytes(Server.ConfigDir() + "lists/news.txt"); }
  std::string Filter(const std::string& User) const {
    return test::ReadFileBytes(Server.MailDir() + "example.com/" + User + "/filter.dat");
  }

  // Members are built in this order and destroyed in reverse, so the server folder exists before
  // the fake services are set up and outlives them.
  test::TServerFixture Server{MakeLayout()};
  test::FakeCoreServices Fake{{"SplitRuleAction", "HasConditionSigns"}};
  int FCount = 0;
};

const std::string kReport = "List server report: ";

TEST_F(ListServerTest, HelpIsSeventySixLinesWithTheUsageLines) {
  const std::string& Help = ListServerHelpText();
  std::vector<std::string> Lines;
  // Each pass moves past one CR LF. A last line without its line end fails the assertion instead
  // of being counted or looping on.
  for (size_t Start = 0; Start < Help.size();) {
    const size_t End = Help.find("\r\n", Start);
    ASSERT_NE(End, std::string::npos) << "every line ends with CR LF";
    Lines.push_back(Help.substr(Start, End - Start));
    Start = End + 2;
  }
  ASSERT_EQ(Lines.size(), 76u);
  EXPECT_EQ(Lines[0], "List server commands:");
  // Whole lines are compared and each must occur exactly once, so a usage line that is missing,
  // doubled or has trailing text fails.
  for (const char* Usage :
       {"join [password] {listname}, [mail address], [full name], [flags], [fields]",
        "subscribe [password] {listname}, [mail address], [full name], [flags], [fields]",
        "leave [password] {listname}, [mail address]", "unsubscribe [password] {listname}, [mail address]",
        "NORMAL [password] {listname}, [mail address]", "DIGEST [password] {listname}, [mail address]",
        "VACATION [password] {listname}, [mail address]", "NOVACATION [password] {listname}, [mail address]",
        "lists [password]", "which [password] [mail address]", "recipients [password] {list}",
        "review [password] {list}", "help [password]", "blacklist [password] {email}, [sender], [\"remove\"]",
        "whitelist [password] {email}, [sender], [\"remove\"]"})
    EXPECT_EQ(std::count(Lines.begin(), Lines.end(), Usage), 1) << Usage;

  // The reply as a mail reader sees it.
  const std::vector<TReply> R = Command("quiet", "Ann <ann@example.com>", "help");
  // quiet allows no command and suppresses its replies, which makes it the strictest server to ask
  // for help.
  ASSERT_EQ(R.size(), 1u) << "help is always answered";
  test::TempDir Dir;
  test::WriteFileBytes(Dir.File("reply.eml"), R[0].File);
  const test::CommandResult Py = test::RunCommand(
      std::string(test::Python3()) + " -c " +
      test::ShellQuote("import email,sys; m=email.message_from_bytes(open(sys.argv[1],'rb').read()); "
                       "b=m.get_payload(decode=True).decode(); "
                       "print(m['Subject']); print(m['To']); print(m['Auto-Submitted']); "
                       "print(len(b.split('\\r\\n')) - 1)") +
      " " + test::ShellQuote(Dir.File("reply.eml")));
  // The script decodes the transfer encoding before it counts. 76 line ends split the text into 77
  // parts, the last one empty, so it prints the parts less one.
  ASSERT_EQ(Py.ExitCode, 0) << Py.Output;
  EXPECT_EQ(Py.Output, "List server report: HELP\nAnn <ann@example.com>\nauto-replied\n76\n");
  // The To header keeps the display name, while the envelope has the bare address in angle
  // brackets closed by a semicolon.
  EXPECT_EQ(R[0].Recipients, "<ann@example.com>;");
}

TEST_F(ListServerTest, JoinWritesTheMemberLineAndReports) {
  // The rows build on each other and must stay in this order. The file starts with 1 line; ann,
  // Carl and dan bring it to 4, so eve is refused by the limit. The malformed full names after her
  // still give a command error, so that check comes before the limit. JOIN-DIGEST with flags 1
  // writes 5, which is 1 with the digest bit 4 added.
  struct Case {
    const char* Name;
    const char* From;
    const char* Line;
    const char* Written;  // the line added to news.txt; '' none
    const char* Subject;  // of the report
    // The sender comes first, then the subscribed address if it is another one, then the list
    // owner, who is told only when a member was really added.
    const char* Recipients;
  } Cases[] = {
      {"the sender alone, without the display name", "\"Ann; Lee\" <ann@example.com>", "JOIN news",
       "<ann@example.com>", "User <ann@example.com> has been successfully subscribed to the mailing list: news@example.com",
       "<ann@example.com>;<newsowner@example.com>;"},
      {"another address, full name and flags", "bob@example.com", "subscribe news, Carl@Y.org, Carl Doe, 2",
       "Carl Doe <Carl@Y.org>;2",
       "User Carl Doe <Carl@Y.org> has been successfully subscribed to the mailing list: news@example.com",
       "<bob@example.com>;<Carl@Y.org>;<newsowner@example.com>;"},
      {"already there", "bob@example.com", "JOIN news, carl@y.org", "",
       "User <carl@y.org> is already subscribed to the mailing list: news@example.com", "<bob@example.com>;<carl@y.org>;"},
      {"digest, fields", "dan@z.org", "JOIN-DIGEST news,,,1,city=Rome", "<dan@z.org>;5;city=Rome",
       "User <dan@z.org> has been successfully subscribed to the mailing list: news@example.com",
       "<dan@z.org>;<newsowner@example.com>;"},
      {"the limit of 4 lines", "eve@z.org", "JOIN news", "",
       "User <eve@z.org> cannot be subscribed to the mailing list: news@example.com. Max number of members exceeded.",
       "<eve@z.org>;"},
      {"a full name that would split the line", "bob@example.com", "JOIN news, f@y.org, a;2", "",
       "List server command error: news, f@y.org, a;2", "<bob@example.com>;"},
      {"a full name with a list reference", "bob@example.com", "JOIN news, f@y.org, [example.com]", "",
       "List server command error: news, f@y.org, [example.com]", "<bob@example.com>;"},
      {"no such list", "bob@example.com", "JOIN nolist", "", "No such mailing list: nolist@example.com",
       "<bob@example.com>;"},
  };
  // The expected file grows with the rows, so a refused command must leave the lines of the
  // earlier joins untouched.
  std::string Expected = Members();
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    const std::vector<TReply> R = Command("ls", C.From, C.Line);
    if (*C.Written) Expected += std::string(C.Written) + "\r\n";
    EXPECT_EQ(Members(), Expected);
    ASSERT_EQ(R.size(), 1u);
    EXPECT_EQ(R[0].Subject, kReport + C.Subject);
    EXPECT_EQ(R[0].Recipients, C.Recipients);
  }
  // The join text follows the report, its dot line stuffed for the file.
  const std::vector<TReply> R = Command("ls", "fay@z.org", "LEAVE news, dan@z.org\nJOIN news");
  // dan leaves first, which takes the file from 4 lines to 3 and lets fay in below the limit. Two
  // command lines in one body give two reports in the same order.
  ASSERT_EQ(R.size(), 2u);
  EXPECT_EQ(R[1].Body,
            "User <fay@z.org> has been successfully subscribed to the mailing list: news@example.com\r\n\r\n"
            "Welcome to the list.\r\n..dotted line\r\n");
  EXPECT_EQ(R[1].To, "fay@z.org") << "the owner's copy goes only into the envelope";
}

TEST_F(ListServerTest, AListIsNeverMadeAMemberOfItself) {
  // The confirmation file has the name of the lists file with ".confirm.dat" added. That it does
  // not exist shows that no request was stored.
  const std::string ConfirmFile = Server.ConfigDir() + "lists/lists.txt.confirm.dat";
  struct Case {
    const char* Name;
    const char* Server;
    const char* From;
    const char* Line;
    const char* Recipients;  // of the command error report; '' none is sent
  } Cases[] = {
      {"its primary alias", "ls", "bob@example.com", "JOIN news, news@example.com", "<bob@example.com>;"},
      {"its other alias in capitals, the domain added", "ls", "bob@example.com", "JOIN news, TIDINGS, Loop",
       "<bob@example.com>;"},
      {"asked by the list itself", "ls", "news@example.com", "JOIN news", ""},
      {"refused before a confirmation is asked", "lsc", "bob@example.com", "JOIN news, news@example.com",
       "<bob@example.com>;"},
  };
  const std::string Before = Members();
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    // The line is sent as body and as subject, because ls reads its commands from the body and lsc
    // from the subject. One table can so serve both.
    const std::vector<TReply> R = Command(C.Server, C.From, C.Line, C.Line);
    EXPECT_EQ(Members(), Before);
    EXPECT_FALSE(fs::exists(ConfirmFile));
    if (*C.Recipients == '\0') {
      // Here the asker is the list's own address, so even an error report would go to the list. No
      // report may be sent at all.
      EXPECT_TRUE(R.empty());
      continue;
    }
    ASSERT_EQ(R.size(), 1u);
    // substr(5) cuts off "JOIN ", since the error report repeats only what follows the command
    // word.
    EXPECT_EQ(R[0].Subject, kReport + "List server command error: " + std::string(C.Line).substr(5));
    EXPECT_EQ(R[0].Recipients, C.Recipients);
  }
  // A confirmation stored for the list's own address before is refused when
  // it is confirmed, and its report goes to the one who confirmed.
  test::WriteFileBytes(ConfirmFile, ConfirmationRecord("<news@example.com>", "news@example.com", "0123456789ABCDEF",
                                                       "JOIN news, news@example.com", platform::Now()) +
                                        "\r\n");
  // The stored command is checked again at this point, so the record in the file is not taken as
  // proof that the join was allowed. bob only supplies the id; the member comes from the record.
  const std::vector<TReply> R = Command("lsc", "bob@example.com", "", "Re: 0123456789ABCDEF");
  EXPECT_EQ(Members(), Before);
  ASSERT_EQ(R.size(), 1u);
  EXPECT_EQ(R[0].Subject, kReport + "List server command error: news, news@example.com");
  EXPECT_EQ(R[0].Recipients, "<bob@example.com>;");
}

TEST_F(ListServerTest, AJoinThatCannotBeWrittenReportsAnError) {
  const std::string File = Server.ConfigDir() + "lists/news.txt";
  const std::string Before = Members();
  struct Case {
    const char* Name;
    // Each function puts something at the path of news.txt that cannot be written as a member
    // file. The caller must have removed the real file first.
    std::function<void()> Break;
  } Cases[] = {
      {"a folder in its place", [&] { fs::create_directory(File); }},
      {"a link into a missing folder", [&] { fs::create_symlink(Server.ConfigDir() + "gone/news.txt", File); }},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    fs::remove(File);
    C.Break();
    const std::vector<TReply> R = Command("ls", "dan@z.org", "JOIN news");
    ASSERT_EQ(R.size(), 1u);
    EXPECT_EQ(R[0].Subject, kReport + "List server command error: news");
    EXPECT_EQ(R[0].Recipients, "<dan@z.org>;") << "the list owner hears of no subscription";
    // This removes the empty folder or the link itself, not what the link points to. The original
    // file is then put back so that the next row starts from the same state.
    fs::remove(File);
    test::WriteFileBytes(File, Before);
  }
  // Writing through the link must not create the folder it points into.
  EXPECT_FALSE(fs::exists(Server.ConfigDir() + "gone"));
}

TEST_F(ListServerTest, AnUnsafeReplyAddressGetsNothingAndWritesNothing) {
  const std::string Before = Members();
  for (const char* From : {"<a;victim@example.net>", "<a b@example.net>", "\"x\" <a,b@example.net>"}) {
    SCOPED_TRACE(From);
    EXPECT_TRUE(Command("ls", From, "JOIN news").empty());
    // The same address is tried again as a Reply-To header behind an ordinary From address, since
    // a reply would go there instead.
    EXPECT_TRUE(Command("ls", std::string("ann@example.com\r\nReply-To: ") + From, "JOIN news").empty());
  }
  EXPECT_EQ(Members(), Before);
  // A line-break smuggled into the subject command is refused.
  const std::vector<TReply> R = Command("lsc", "bob@example.com", "",
                                        "=?utf-8?Q?JOIN_news,_f@y.org,_x=0D=0A[example.com]?=");
  ASSERT_EQ(R.size(), 1u);
  EXPECT_EQ(R[0].Subject.rfind(kReport + "List server command error: ", 0), 0u) << R[0].Subject;
  EXPECT_EQ(Members(), Before);
  // lsc stores joins until they are confirmed, so the refusal must come before the request is
  // written there as well.
  EXPECT_FALSE(fs::exists(Server.ConfigDir() + "lists/lists.txt.confirm.dat"));
}

TEST_F(ListServerTest, ConfirmationsCarryTheIdWithinFourHours) {
  // The clock has to be in place before the first command, because the time stored in the
  // confirmation record is taken from it.
  test::FakeClock Clock{test::SystemTime(2026, 6, 1, 10, 0, 0)};
  const std::string Before = Members();
  const std::string ConfirmFile = Server.ConfigDir() + "lists/lists.txt.confirm.dat";

  std::vector<TReply> R = Command("lsc", "Ann <ann@example.com>", "", "JOIN news");
  ASSERT_EQ(R.size(), 1u);
  // The id stands between the first pair of square brackets in the subject. It is 16 upper-case
  // hex digits, so Close - Open - 1 must come to 16.
  const size_t Open = R[0].Subject.find('['), Close = R[0].Subject.find(']');
  ASSERT_NE(Open, std::string::npos);
  const std::string Id = R[0].Subject.substr(Open + 1, Close - Open - 1);
  EXPECT_EQ(Id.size(), 16u);
  EXPECT_EQ(Id.find_first_not_of("0123456789ABCDEF"), std::string::npos) << Id;
  EXPECT_EQ(R[0].Subject, kReport + "User <ann@example.com> [" + Id +
                              "] has been added for the confirmation to the mailing list: news@example.com");
  EXPECT_NE(R[0].Body.find("Please, reply to this message so the user can be subscribed/unsubscribed to/from the "
                           "mailing list.\r\n"),
            std::string::npos);
  // Until the confirmation arrives, the request is only in the confirmation file.
  EXPECT_EQ(Members(), Before);
  // A record is member, list, time, id and command, separated by semicolons. The command is
  // percent-encoded, so "JOIN news" is stored as "JOIN%20news". The time can be compared exactly
  // only because the fake clock stands still between the command and this check.
  const std::string Record = test::ReadFileBytes(ConfirmFile);
  EXPECT_EQ(Record, "<ann@example.com>;news@example.com;" +
                        std::to_string(platform::DateTimeToFileDate(platform::Now())) + ";" + Id + ";JOIN%20news\r\n");

  // A reply without the id does not confirm, whoever it is from: its
  // subject is a command.
  R = Command("lsc", "ann@example.com", "", "Re: List server report: JOIN news");
  ASSERT_EQ(R.size(), 1u);
  EXPECT_EQ(R[0].Subject.rfind(kReport + "Unknown list server command: Re: ", 0), 0u) << R[0].Subject;
  EXPECT_EQ(Members(), Before);

  // The member's reply within the time subscribes.
  platform::AdvanceFakeClock(3ull * 3600 * 1000);
  R = Command("lsc", "ann@example.com", "", "Re: confirm [" + Id + "]");
  // The id is found inside other text and brackets in the subject. The sender now comes without
  // the display name Ann, which makes no difference.
  ASSERT_EQ(R.size(), 1u);
  EXPECT_EQ(R[0].Subject, kReport + "User <ann@example.com> has been successfully subscribed to the mailing list: "
                                    "news@example.com");
  EXPECT_EQ(Members(), Before + "<ann@example.com>\r\n");
  // Taking the only record removes the file instead of leaving an empty one, so the same id cannot
  // be used again.
  EXPECT_FALSE(fs::exists(ConfirmFile)) << "the last record went";

  // After 4 hours nothing is confirmed.
  R = Command("lsc", "dan@z.org", "", "JOIN news");
  ASSERT_EQ(R.size(), 1u);
  // dan's request gets an id of its own; 16 characters after the bracket are the whole id.
  const std::string Late = R[0].Subject.substr(R[0].Subject.find('[') + 1, 16);
  // This is 4 hours and 5 seconds. The 5 seconds keep the age clearly past the limit even if the
  // stored time is rounded a little.
  platform::AdvanceFakeClock(4ull * 3600 * 1000 + 5000);
  R = Command("lsc", "dan@z.org", "", "Re: [" + Late + "]");
  ASSERT_EQ(R.size(), 1u);
  // A subject whose id no longer counts is treated as an ordinary command line, so the answer is
  // about an unknown command and not about an expired one.
  EXPECT_EQ(R[0].Subject.rfind(kReport + "Unknown list server command: ", 0), 0u) << R[0].Subject;
  EXPECT_EQ(Members(), Before + "<ann@example.com>\r\n");
  EXPECT_FALSE(fs::exists(ConfirmFile)) << "the expired record went";
}

TEST_F(ListServerTest, AnOwnersConfirmationSubscribesTheStoredMember) {
  std::vector<TReply> R = Command("lso", "Ann <ann@example.com>", "JOIN news");
  ASSERT_EQ(R.size(), 1u);
  // ann hears nothing yet: with owner confirmation the request, and with it the id, goes to the
  // List.Owner of lso.
  EXPECT_EQ(R[0].Recipients, "<boss@example.com>;") << "the owner confirms";
  const std::string Id = R[0].Subject.substr(R[0].Subject.find('[') + 1, 16);
  R = Command("lso", "boss@example.com", "", "Re: " + Id);
  // lso takes its commands from the body, yet the id is accepted from the subject and the body is
  // empty. The member added is the stored ann, not boss who sent the reply.
  EXPECT_EQ(Members(), "Old Member <old@x.org>;1;name=Old\r\n<ann@example.com>\r\n");
  ASSERT_EQ(R.size(), 1u);
  // The final report goes to the new member and the owner of the list news. boss, who owns only
  // the list server, is not among them.
  EXPECT_EQ(R[0].Recipients, "<ann@example.com>;<newsowner@example.com>;");
}

// A JOIN or LEAVE that names another address: the confirmation id goes to
// that address alone (to the owners with owner confirmation), so whoever
// asked cannot read it, and a reply that only claims to come from the member
// confirms nothing.
TEST_F(ListServerTest, OnlyTheAddressAskedForReceivesTheConfirmationId) {
  const std::string ConfirmFile = Server.ConfigDir() + "lists/lists.txt.confirm.dat";
  const std::string Original = Members();
  struct Case {
    const char* Name;
    const char* Server;
    const char* Line;       // sent by the stranger eve
    const char* Confirmer;  // the one address the id goes to
    const char* Note;       // the subject of eve's report; '' none
    const char* After;      // news.txt once confirmed
  } Cases[] = {
      {"join", "lsc", "JOIN news, Vic@y.org", "Vic@y.org",
       "User <Vic@y.org> has been added for the confirmation to the mailing list: news@example.com",
       "Old Member <old@x.org>;1;name=Old\r\n<Vic@y.org>\r\n"},
      {"leave", "lsc", "LEAVE news, old@x.org", "old@x.org",
       "User <old@x.org> has been added for the confirmation to the mailing list: news@example.com", ""},
      {"join confirmed by the owner", "lso", "JOIN news, vic@y.org", "boss@example.com", "",
       "Old Member <old@x.org>;1;name=Old\r\n<vic@y.org>\r\n"},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    // Each row starts again from the same member file, so the rows do not depend on each other.
    test::WriteFileBytes(Server.ConfigDir() + "lists/news.txt", Original);
    std::vector<TReply> R = Command(C.Server, "Eve <eve@z.org>", C.Line, C.Line);
    const std::string Record = test::ReadFileBytes(ConfirmFile);
    // The fields count from 0, so field 3 is the id after member, list and time. Reading it from
    // the file gives the test the id without relying on either report.
    const std::string Id = GetToken(Record, 3, ';');
    ASSERT_EQ(Id.size(), 16u) << Record;
    // If eve receives a report, the loop replaces this by a reply to it. Otherwise the reply is
    // built from the command she sent.
    std::string IdSubject, Forged = "Re: " + std::string(C.Line);
    for (const TReply& Reply : R) {
      // The reports are told apart by their envelope. eve's is searched as a whole file, so the id
      // may not appear in its headers or body either.
      if (Reply.Recipients.find("eve@z.org") != std::string::npos) {
        EXPECT_EQ(Reply.File.find(Id), std::string::npos) << Reply.File;
        EXPECT_EQ(Reply.Recipients, "<eve@z.org>;");
        EXPECT_EQ(Reply.Subject, kReport + C.Note);
        Forged = "Re: " + Reply.Subject;
      } else {
        EXPECT_EQ(Reply.Recipients, "<" + std::string(C.Confirmer) + ">;");
        EXPECT_NE(Reply.Subject.find("[" + Id + "]"), std::string::npos) << Reply.Subject;
        IdSubject = Reply.Subject;
      }
    }
    // With a note there are two reports, one for eve and one for the confirmer. Without it only
    // the confirmer's is sent.
    EXPECT_EQ(R.size(), *C.Note ? 2u : 1u);
    ASSERT_FALSE(IdSubject.empty());

    // eve replies to what she got in the member's name: nothing changes.
    Command(C.Server, C.Confirmer, "", Forged);
    // The record must also stay byte for byte, otherwise a reply without the id could use up the
    // real member's confirmation.
    EXPECT_EQ(Members(), Original);
    EXPECT_EQ(test::ReadFileBytes(ConfirmFile), Record);

    // The reply that carries the id confirms.
    Command(C.Server, C.Confirmer, "", "Re: " + IdSubject);
    // Sender and server are the same as in the attempt before, so the id in the subject is the
    // only thing that makes the difference.
    EXPECT_EQ(Members(), C.After);
    EXPECT_FALSE(fs::exists(ConfirmFile));
  }
}

TEST_F(ListServerTest, ModesAndLeavingRewriteTheMemberLine) {
  test::WriteFileBytes(Server.ConfigDir() + "lists/news.txt",
                       "Ann Lee <ann@example.com>;1;city=Rome\r\nbob@example.com\r\nzed@x.org;6\r\n");
  // The rows build on each other. Ann's flags go 1, 8, 9, 13, 9: VACATION clears 1 and sets 8,
  // NOVACATION sets 1 again and leaves 8, DIGEST adds 4 and NORMAL takes it away. Only the flags
  // field changes; the name and city=Rome stay. A null Members means the file is as the row before
  // left it, and a null Subject is not checked.
  struct Case {
    const char* Line;
    const char* Members;
    const char* Subject;
  } Cases[] = {
      {"VACATION news", "Ann Lee <ann@example.com>;8;city=Rome\r\nbob@example.com\r\nzed@x.org;6\r\n",
       "User Ann Lee <ann@example.com> has been successfully changed to VACATION in the the mailing list: "
       "news@example.com"},
      {"NOVACATION news", "Ann Lee <ann@example.com>;9;city=Rome\r\nbob@example.com\r\nzed@x.org;6\r\n",
       "User Ann Lee <ann@example.com> has been successfully changed to NOVACATION in the the mailing list: "
       "news@example.com"},
      {"DIGEST news", "Ann Lee <ann@example.com>;13;city=Rome\r\nbob@example.com\r\nzed@x.org;6\r\n", nullptr},
      {"NORMAL news", "Ann Lee <ann@example.com>;9;city=Rome\r\nbob@example.com\r\nzed@x.org;6\r\n", nullptr},
      {"DIGEST news, zed@x.org", "Ann Lee <ann@example.com>;9;city=Rome\r\nbob@example.com\r\nzed@x.org;6\r\n",
       nullptr},  // 6 already holds 4: rewritten the same
      {"NORMAL news, Bob@Example.com", "Ann Lee <ann@example.com>;9;city=Rome\r\nbob@example.com;\r\nzed@x.org;6\r\n",
       nullptr},  // the default 3 stays the default: written empty
      {"LEAVE news, nobody@x.org", nullptr,
       "User <nobody@x.org> was not found in the mailing list: news@example.com"},
      {"unsubscribe news", "bob@example.com;\r\nzed@x.org;6\r\n",
       "User Ann Lee <ann@example.com> has been successfully unsubscribed from the mailing list: news@example.com"},
  };
  std::string Last = Members();
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Line);
    const std::vector<TReply> R = Command("ls", "Ann Lee <ann@example.com>", C.Line);
    // A row without a member text must not change the file, so the last expected text stays in
    // force.
    if (C.Members != nullptr) Last = C.Members;
    EXPECT_EQ(Members(), Last);
    ASSERT_EQ(R.size(), 1u);
    if (C.Subject != nullptr) {
      EXPECT_EQ(R[0].Subject, kReport + C.Subject);
    }
  }
  // A rewrite goes through a file beside the original with ".tmp" added, which must be gone when
  // it is done.
  EXPECT_FALSE(fs::exists(Server.ConfigDir() + "lists/news.txt.tmp"));

  // A rewrite that cannot be written keeps the file as it was.
  fs::create_directories(Server.ConfigDir() + "lists/news.txt.tmp");
  // The folder now standing at the ".tmp" name blocks the rewrite before news.txt is touched, so
  // bob remains a member.
  EXPECT_TRUE(Command("ls", "bob@example.com", "LEAVE news").empty()) << "no success reported";
  EXPECT_EQ(Members(), Last);
}

TEST_F(ListServerTest, VacationStopsDelivery) {
  // Flags 1 without its receive bit must not read back as the default.
  test::WriteFileBytes(Server.ConfigDir() + "lists/news.txt", "ann@example.com;1\r\n");
  // Taking 1 away from flags 1 leaves 0. The rewrite sets 8 as well, so the field holds a number
  // and is not taken for a missing one.
  Command("ls", "ann@example.com", "VACATION news");
  std::string Line = "ann@example.com;1";
  TStringArray Lines;
  ASSERT_TRUE(ReadTextLines(Server.ConfigDir() + "lists/news.txt", Lines));
  ASSERT_EQ(Lines.size(), 1u);
  std::string Address = Lines[0], Flags;
  // The call splits the line in place: Address holds the whole line before it, and the flags come
  // back in the second argument.
  SplitMemberLine(Address, Flags, true);
  EXPECT_FALSE(MemberHasFlag(Flags, 1, 0)) << Lines[0];
}

TEST_F(ListServerTest, BlackAndWhiteEntriesGoIntoTheUsersOwnRules) {
  fs::create_directories(Server.MailDir() + "example.com/ann");
  test::WriteFileBytes(Server.MailDir() + "example.com/ann/filter.dat", "0:spam@x.org\r\n1:friend@y.org // keep\r\n");
  // Command leaves the sender's account unset, so this helper fills it in, as for a message that
  // came from a signed-in user. The rest is the same as Command, but it gives only the subjects.
  auto AsAnn = [&](const std::string& Line) {
    const size_t Before = Fake.Deliveries().size();
    TSMTPConnection Conn = Message("ann@example.com", "commands", Line);
    Conn.HasSenderAccount = true;
    EXPECT_TRUE(GetAccount("ann@example.com", Conn.SenderAccount));
    Run("lsp", Conn);
    const auto All = Fake.Deliveries();
    std::vector<std::string> Subjects;
    for (size_t i = Before; i < All.size(); ++i)
      Subjects.push_back(GetHeaderValue("", "Subject: ", 0, "", All[i].File.substr(0, All[i].File.find("\r\n\r\n") + 2)));
    return Subjects;
  };
  EXPECT_EQ(AsAnn("WL pw spam@x.org"),
            std::vector<std::string>{kReport + "Rules for ann@example.com were successfully updated with email: spam@x.org"});
  EXPECT_EQ(Filter("ann"), "\r\n1:friend@y.org // keep\r\n1:spam@x.org\r\n");
  AsAnn("BL pw friend@y.org");
  AsAnn("blacklist pw new@z.org");
  AsAnn("WL pw new@z.org, , remove");
  EXPECT_EQ(Filter("ann"), "\r\n\r\n1:spam@x.org\r\n0:friend@y.org\r\n\r\n");
  // Read back by the rule-line parser: plain entries of their actions.
  std::vector<std::pair<int, std::string>> Entries;
  // The parser gets this same variable for each line, so it must live outside the loop.
  uint8_t Current = 0;
  TStringArray Lines;
  ASSERT_TRUE(ReadTextLines(Server.MailDir() + "example.com/ann/filter.dat", Lines));
  for (const std::string& L : Lines) {
    // The emptied lines stay in the file, so a reader has to step over them.
    if (L.empty()) continue;
    std::string Value, Flags;
    uint8_t Action = 0;
    EXPECT_EQ(SplitRuleAction(L, Value, Action, Current, Flags), 1);
    Entries.emplace_back(Action, Value);
  }
  EXPECT_EQ(Entries, (std::vector<std::pair<int, std::string>>{{1, "spam@x.org"}, {0, "friend@y.org"}}));

  // Entries that are not plain write nothing.
  const std::string Kept = Filter("ann");
  // These entries hold signs such as ~, *, ( and {, so they are not plain addresses. They must be
  // refused before the file is opened for writing.
  for (const char* Bad : {"WL pw *~x", "WL pw ~abc@x.org", "BL pw a(b@x.org", "BL pw {x}@y.org"}) {
    SCOPED_TRACE(Bad);
    const auto Subjects = AsAnn(Bad);
    ASSERT_EQ(Subjects.size(), 1u);
    EXPECT_EQ(Subjects[0].rfind(kReport + "List server command error: ", 0), 0u) << Subjects[0];
  }
  EXPECT_EQ(Filter("ann"), Kept);

  // A forged From: without the user's account changes nothing.
  std::vector<TReply> R = Command("lsp", "ann@example.com", "BL pw evil@x.org");
  // The password is right and From names ann, but Command sets no sender account, and that alone
  // withholds the right.
  ASSERT_EQ(R.size(), 1u);
  EXPECT_EQ(R[0].Subject, kReport + "You do not have the sufficient rights to perform the command: BL");
  R = Command("lsp", "bob@example.com", "BL pw evil@x.org, ann@example.com");
  ASSERT_EQ(R.size(), 1u);
  EXPECT_EQ(R[0].Subject, kReport + "You do not have the sufficient rights to perform the command: BL");
  EXPECT_EQ(Filter("ann"), Kept);
  // An owner with the list server's password may edit any user's rules.
  R = Command("lsp", "boss@example.com", "BL pw evil@x.org, ann@example.com");
  // boss is the List.Owner of lsp. The address after the comma selects whose filter.dat is edited,
  // and the entry is appended to what was kept.
  ASSERT_EQ(R.size(), 1u);
  EXPECT_EQ(Filter("ann"), Kept + "0:evil@x.org\r\n");
  // The wrong password stops every command.
  R = Command("lsp", "boss@example.com", "BL nope evil2@x.org, ann@example.com");
  ASSERT_EQ(R.size(), 1u);
  // On a server with a password the first word after the command is read as the password, so
  // "nope" is not mistaken for the address.
  EXPECT_EQ(R[0].Subject, kReport + "Incorrect password");
}

TEST_F(ListServerTest, ReportsOfListsMembersAndRights) {
  // Each line of the body is a command with its own report, and the unknown last one does not stop
  // those before it.
  std::vector<TReply> R = Command("ls", "ann@example.com", "lists\nreview news\nwhich old@x.org\nbogus cmd");
  ASSERT_EQ(R.size(), 4u);
  EXPECT_EQ(R[0].Body,
            "All public mailing lists served by this list server: List Server <ls@example.com>\r\n\r\n"
            "News <news@example.com>\r\nbig@example.com\r\n");
  // The review shows name and address only: the flags 1 and the field name=Old of the stored line
  // are left out.
  EXPECT_EQ(R[1].Body,
            "All members of the mailing list: news@example.com\r\n\r\nOld Member <old@x.org>\r\n\r\nMembers total: 1\r\n");
  EXPECT_EQ(R[2].Body, "List of all subscribed mailing lists for: old@x.org\r\n\r\nnews@example.com\r\n");
  EXPECT_EQ(R[3].Subject, kReport + "Unknown list server command: bogus cmd");
  // Nothing is allowed on quiet, and its refusals are not sent.
  EXPECT_TRUE(Command("quiet", "ann@example.com", "JOIN news\nlists\nbogus").empty());
  EXPECT_EQ(Members(), "Old Member <old@x.org>;1;name=Old\r\n");
  // An automatic message runs no command.
  const size_t Before = Fake.Deliveries().size();
  TSMTPConnection Auto = Message("ann@example.com", "x", "JOIN news", "Auto-Submitted: auto-replied\r\n");
  Run("ls", Auto);
  // With the header neither the join nor a report happens, so two automatic senders cannot keep
  // answering each other.
  EXPECT_EQ(Fake.Deliveries().size(), Before);
  EXPECT_EQ(Members(), "Old Member <old@x.org>;1;name=Old\r\n");
}

TEST_F(ListServerTest, ADatabaseListIsReviewedFromItsQuery) {
  // The database library must be in this folder below the server root before the review asks for
  // the members.
  fs::create_directories(Server.Root() + "/Windows/System32");
  fs::copy_file(QZ_DB_STANDIN, Server.Root() + "/Windows/System32/db.dll");
  const test::CommandResult Py = test::RunCommand(
      std::string(test::Python3()) + " -c " +
      test::ShellQuote("import sqlite3,sys; c=sqlite3.connect(sys.argv[1]); "
                       "c.execute('CREATE TABLE members (email TEXT, flags INTEGER)'); "
                       "c.executemany('INSERT INTO members VALUES (?,?)', [('b@db.org', 1), ('a@db.org', None)]); "
                       "c.commit()") +
      " " + test::ShellQuote(Server.ServerDir() + "lists.db"));
  // b is inserted before a, and a has NULL flags. The report must still show a first, which proves
  // that the ORDER BY of the list's query was used, and must count a as a member.
  ASSERT_EQ(Py.ExitCode, 0) << Py.Output;
  // The standard lists file does not name dbl, so it is replaced; a list server handles only the
  // lists in its lists file.
  test::WriteFileBytes(Server.ConfigDir() + "lists/lists.txt", "dbl@example.com\r\n");
  const std::vector<TReply> R = Command("ls", "ann@example.com", "review dbl");
  ASSERT_EQ(R.size(), 1u);
  EXPECT_EQ(R[0].Body,
            "All members of the mailing list: dbl@example.com\r\n\r\na@db.org\r\nb@db.org\r\n\r\nMembers total: 2\r\n");
  for (const auto& E : fs::directory_iterator(Server.TempDir()))
    EXPECT_EQ(test::ReadFileBytes(E.path().string()).find("b@db.org;1"), std::string::npos)
        << E.path() << ": the exported rows go";
}

TEST_F(ListServerTest, ConcurrentJoinsLoseNoMember) {
  // The messages are all made before the threads start, because Message changes the shared counter
  // without a lock.
  std::vector<TSMTPConnection> Messages[2];
  for (int t = 0; t < 2; ++t)
    for (int i = 0; i < 100; ++i)
      Messages[t].push_back(Message("m" + std::to_string(t) + "x" + std::to_string(i) + "@z.org", "c", "JOIN big"));
  TAccountRecord Ls;
  ASSERT_TRUE(GetAccount("ls@example.com", Ls));
  std::thread Threads[2];
  for (int t = 0; t < 2; ++t)
    Threads[t] = std::thread([&, t] {
      for (TSMTPConnection& Conn : Messages[t]) {
        // Each call works on its own copy of the account, so the threads share only the server and
        // its files.
        TAccountRecord Account = Ls;
        ProcessListServerMessage(Conn, Account, "ls@example.com");
      }
    });
  // Both threads must have ended before the file is read, or the count could be taken halfway
  // through.
  for (std::thread& T : Threads) T.join();
  TStringArray Lines;
  ASSERT_TRUE(ReadTextLines(Server.ConfigDir() + "lists/big.txt", Lines));
  // 2 threads with 100 joins each make 200 lines. Two joins that read the same old file and both
  // wrote it back would lose one.
  EXPECT_EQ(Lines.size(), 200u);
  // The order of the lines depends on how the threads took turns. Sorting puts equal lines side by
  // side, which unique needs to find a member written twice.
  std::sort(Lines.begin(), Lines.end());
  EXPECT_EQ(std::unique(Lines.begin(), Lines.end()), Lines.end());
  EXPECT_EQ(Fake.Deliveries().size(), 200u);
}

TEST(ListServerConfirmations, RecordsAreTakenByIdAndAge) {
  // Times are in days, so the 4 hours are about 0.167. Record A is 0.1 old (2.4 hours), B 0.15
  // (3.6 hours) and C 0.3 (7.2 hours), so only C is expired at Now.
  const double Now = 46000.5;
  std::string Text = ConfirmationRecord("<a@x.org>", "news@example.com", "AAAA000011112222", "JOIN pw news, a@x.org",
                                        Now - 0.1) +
                     "\r\n\r\n" +
                     ConfirmationRecord("Name <b@x.org>;3", "news@example.com", "BBBB000011112222", "LEAVE news;%",
                                        Now - 0.15) +
                     "\r\n" + ConfirmationRecord("<c@x.org>", "n@e.com", "CCCC000011112222", "JOIN n", Now - 0.3) +
                     "\r\nnot a record\r\n";
  // Space, comma and @ are percent-encoded in the command, so nothing in it can be taken for a
  // field separator or a line end.
  EXPECT_NE(Text.find(";JOIN%20pw%20news%2C%20a%40x.org\r\n"), std::string::npos) << Text;
  TConfirmation Found;
  bool Changed = false;
  // B matches, but the check refuses it; C and the bad line are expired.
  std::string Work = Text;
  EXPECT_FALSE(TakeConfirmation(Work, "Re: BBBB000011112222 CCCC000011112222", Now,
                                [](const TConfirmation& C) { return C.Member != "Name <b@x.org>"; }, Found, Changed));
  // The call gives false and still changes the text, because it drops expired and unreadable
  // records on the way. A caller must go by Changed, not by the result, when it decides whether to
  // write the file back.
  EXPECT_TRUE(Changed);
  EXPECT_EQ(Work.find("CCCC"), std::string::npos);
  EXPECT_EQ(Work.find("not a record"), std::string::npos);
  // A record refused by the check stays, so the right sender can still confirm it.
  ASSERT_NE(Work.find("BBBB"), std::string::npos);
  // A null check accepts whoever asks. The record is taken out of the text as it is returned.
  EXPECT_TRUE(TakeConfirmation(Work, "Re: BBBB000011112222", Now, nullptr, Found, Changed));
  EXPECT_EQ(Found.Member, "Name <b@x.org>");
  EXPECT_EQ(Found.List, "news@example.com");
  // The semicolon and the percent sign in this command show that encoding and decoding match.
  EXPECT_EQ(Found.CommandLine, "LEAVE news;%");
  EXPECT_EQ(Work.find("BBBB"), std::string::npos);
  EXPECT_NE(Work.find("AAAA"), std::string::npos);
  EXPECT_FALSE(TakeConfirmation(Work, "Re: nothing", Now, nullptr, Found, Changed));
  // Nothing matched and nothing had expired, so the flag, true from the call before, must be set
  // back to false.
  EXPECT_FALSE(Changed);
  // The id matches, but at Now + 0.1 record A is 0.2 days old, which is 4.8 hours. Age is decided
  // before the id can count, and the record is dropped.
  EXPECT_FALSE(TakeConfirmation(Work, "AAAA000011112222", Now + 0.1, nullptr, Found, Changed)) << "too old now";
  EXPECT_TRUE(Changed);
  EXPECT_EQ(Work, "");
}

}  // namespace
}  // namespace qz
