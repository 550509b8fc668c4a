/*
 * Exercises the automatic replies of a user account: who gets one, what it says, and how the
 * answered senders are remembered in the mailbox's respond.dat. Most tests build an account with
 * Joe, pass a message to SendAutoReply through Reply, and look at the deliveries that the fake
 * services recorded instead of carrying out. Replies are then parsed by Python, and the history is
 * read as raw bytes or asked through HasResponded. Tests that depend on days set a fake clock
 * first, and those about transactions, threads or a killed process work on the same respond.dat.
 */
#include "server/core/AutoResponderUnit.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/ServerConfigUnit.h"
#include "base/AddressCheckUnit.h"
#include "base/MailboxSizeUnit.h"
#include "base/StringUnit.h"
#include "base/StructureUnit.h"
#include "platform/rtl/DateUtils.h"
#include "platform/win/Files.h"
#include "server/core/DeliveryTransactionUnit.h"
#include "server/core/DomainUnit.h"
#include "server/core/SMTPUnit.h"
#include "support/FakeTime.h"
#include "support/TestUtil.h"
#include "testsupport/FakeCoreServices.h"
#include "testsupport/ServerFixture.h"

namespace qz {
namespace {

// Config is taken by value because XorScramble works in place; the caller's record stays readable.
// The length is given explicitly, since the scrambled bytes may contain zeros.
std::string DomainCfg(TDomainConfig Config) {
  XorScramble(Config.Bytes, kDomainConfigSize, 0);
  return std::string(reinterpret_cast<const char*>(Config.Bytes), kDomainConfigSize);
}

// example.com; alias.example, an alias domain of example.com; sub.example.com
// mapped to example.com through subdomains.dat.
test::TServerLayout Layout() {
  TDomainConfig Alias;
  Alias.SetDomainType(2);
  Alias.SetAliasTarget("example.com");
  test::TServerLayout L;
  L.Domains = {{"example.com", {}}, {"alias.example", {{"domain.cfg", DomainCfg(Alias)}}}};
  // away.txt exists only under example.com, so a recipient in the alias domain or the subdomain
  // finds it only if the domain is resolved first. secret.txt is bait: its word TOPSECRET must
  // never show up in a reply.
  L.ConfigFiles = {{"subdomains.dat", "*.example.com=example.com\r\n"},
                   {"example.com/autoresp/away.txt", "Named responder text\r\n"},
                   {"secret.txt", "TOPSECRET\r\n"}};
  L.SubdomainMapping = true;
  return L;
}

// The bytes of a stored message file as a mail reader gets them: the
// doubled dot of a line is one dot again.
std::string Unstuffed(const std::string& Bytes) {
  std::string Out;
  size_t Start = 0;
  while (Start < Bytes.size()) {
    // A last line without LF runs to the end of the bytes, so nothing is dropped.
    size_t End = Bytes.find('\n', Start);
    End = End == std::string::npos ? Bytes.size() : End + 1;
    std::string Line = Bytes.substr(Start, End - Start);
    // One dot goes from lines that start with two: "..dot" becomes ".dot", while a single leading
    // dot stays.
    if (Line.rfind("..", 0) == 0) Line.erase(0, 1);
    Out += Line;
    Start = End;
  }
  return Out;
}

// Python's email package reads a reply: "name<TAB>value" lines.
std::map<std::string, std::string> ReadReply(const std::string& Bytes) {
  // The values travel as JSON so that a line break or tab inside one cannot break the line and tab
  // layout of the output. The count of Subject headers is printed on its own, since reading a
  // header by name would hide a second one. A missing header comes out as an empty text.
  const std::string Out = test::RunPython(R"(
import sys, email, email.policy, json
m = email.message_from_bytes(sys.stdin.buffer.read(), policy=email.policy.default)
print("subjects\t%d" % len(m.get_all("Subject") or []))
for h in ("From", "To", "Subject", "Auto-Submitted", "Bcc"):
    print("%s\t%s" % (h, json.dumps(str(m.get(h, "")))))
body = m.get_body(("plain",))
print("body\t%s" % json.dumps((body.get_content() if body else m.get_payload()).replace("\r\n", "\n")))
)",
                                          Unstuffed(Bytes));
  std::map<std::string, std::string> Fields;
  for (const std::string& Line : test::NonEmptyLines(Out)) {
    const auto Parts = test::SplitTabs(Line);
    if (Parts.size() < 2) continue;
    std::string Value = Parts[1];
    // The subject count is a bare number without quotes and is kept as it stands.
    if (Value.size() >= 2 && Value.front() == '"') {
      // JSON strings of plain text: only \" \\ \n \r \t escapes matter here.
      std::string Plain;
      for (size_t I = 1; I + 1 < Value.size(); ++I) {
        if (Value[I] == '\\' && I + 2 < Value.size()) {
          const char E = Value[++I];
          Plain += E == 'n' ? '\n' : E == 'r' ? '\r' : E == 't' ? '\t' : E;
        } else {
          Plain += Value[I];
        }
      }
      Value = Plain;
    }
    Fields[Parts[0]] = Value;
  }
  return Fields;
}

// Joins a server with real configuration and mailbox files to fake services that record each
// delivery. Every test gets a new fixture, so histories do not carry over from one test to the
// next, but calls within one test share joe's mailbox and its respond.dat.
class AutoResponderTest : public ::testing::Test {
 protected:
  AutoResponderTest()
      : Server(Layout()), Fakes({"WriteTemplateMessage", "ExpandSystemVariables", "ExpandVariablesText"}) {
    std::filesystem::create_directories(Mailbox());
  }

  std::string Mailbox() const { return Server.MailDir() + "example.com/joe/"; }

  // Each call builds a new record, so a test can change one setting without touching the others.
  // The mailbox path is where respond.dat, responder.dat and norespond.dat are looked for, and the
  // two aliases let a test address the account by its second name.
  TAccountRecord Joe(uint8_t Flags, const std::string& ResponderFile = "") const {
    TAccountRecord A;
    A.Set(AccountField::AccountType, atUser);
    A.Set(AccountField::Name, std::string("Joe Smith"));
    A.Set(AccountField::Aliases, std::string("joe;jsmith"));
    A.Set(AccountField::User::MailboxPath, Mailbox());
    A.Set(AccountField::User::ResponderFlags, Flags);
    A.Set(AccountField::User::ResponderFile, ResponderFile);
    return A;
  }

  // Runs SendAutoReply on a message of Headers (CR LF lines) from MailFrom;
  // the replies handed to delivery by it.
  std::vector<test::FakeCoreServices::TDelivery> Reply(TAccountRecord Account, const std::string& MailFrom,
                                                      const std::string& Headers, uint8_t Kind = 1,
                                                      const std::string& Recipient = "joe@example.com",
                                                      bool Spam = false) {
    // The fake keeps the deliveries of the whole test, so the number before the call marks where
    // this call's own begin.
    const size_t Before = Fakes.Deliveries().size();
    TSMTPConnection Conn;
    // Headers must end with CR LF; the CR LF added here is then the blank line that closes them.
    Conn.FileName = Server.TempFile("in" + std::to_string(++Count) + ".eml",
                                    Headers + "\r\nHello\r\n");
    Conn.MailFrom = MailFrom;
    Conn.IsSpam = Spam;
    SendAutoReply(Conn, Account, Kind, Recipient);
    const auto All = Fakes.Deliveries();
    return {All.begin() + static_cast<long>(Before), All.end()};
  }

  // The file's raw text, one "<address>;day" line with CR LF for each remembered sender.
  std::string History() const { return test::ReadFileBytes(Mailbox() + "respond.dat"); }

  test::TServerFixture Server;
  test::FakeCoreServices Fakes;
  int Count = 0;
};

constexpr uint8_t kAlways = 1, kOnce = 2, kAgain = 3;
// The low two bits hold the mode and the bits above them the days: Again(7) is 3 | 28 = 31. Six
// bits are left in the byte, so more than 63 days would not fit.
uint8_t Again(int Days) { return static_cast<uint8_t>(kAgain | Days << 2); }

// All rows share one mailbox and mostly one sender, so they use the mode that answers every time;
// with kOnce the first reply would silence the rows after it.
TEST_F(AutoResponderTest, WhoIsAnsweredAndWhere) {
  // The period rows are judged against this day, 13 December 2026.
  test::FakeClock Clock(test::SystemTime(2026, 12, 13, 12));
  struct Case {
    const char* What;
    uint8_t Flags;
    std::string Period;
    std::string Headers;
    std::string MailFrom;
    bool Spam;
    const char* RepliedTo;  // nullptr: no reply
  };
  const std::string Plain = "From: Ann <ann@example.net>\r\nTo: joe@example.com\r\nSubject: Hi\r\n";
  // A Reply-To takes the place of the sender, and an unacceptable one means no reply at all rather
  // than a fallback to ann. With flags 0 the responder is off, and only a Return-Receipt-To header
  // brings an answer, sent to the address it names. Either end of a period may be left open.
  const Case Cases[] = {
      {"always", kAlways, "", Plain, "<ann@example.net>", false, "<ann@example.net>"},
      {"spam", kAlways, "", Plain, "<ann@example.net>", true, nullptr},
      {"null sender", kAlways, "", Plain, "<>", false, nullptr},
      {"bulk", kAlways, "", Plain + "Precedence: BULK\r\n", "<ann@example.net>", false, nullptr},
      {"junk", kAlways, "", Plain + "Precedence: junk\r\n", "<ann@example.net>", false, nullptr},
      {"list", kAlways, "", Plain + "Precedence: list\r\n", "<ann@example.net>", false, nullptr},
      {"auto-submitted", kAlways, "", Plain + "Auto-Submitted: auto-replied\r\n", "<ann@example.net>", false,
       nullptr},
      {"auto-submitted no", kAlways, "", Plain + "Auto-Submitted: no\r\n", "<ann@example.net>", false,
       "<ann@example.net>"},
      {"reply-to", kAlways, "", Plain + "Reply-To: Desk <desk@example.net>\r\n", "<ann@example.net>", false,
       "<desk@example.net>"},
      {"reply-to with a semicolon", kAlways, "", Plain + "Reply-To: <a;b@example.net>\r\n", "<ann@example.net>",
       false, nullptr},
      {"reply-to with a blank", kAlways, "", Plain + "Reply-To: <a b@example.net>\r\n", "<ann@example.net>", false,
       nullptr},
      {"reply-to with two at signs", kAlways, "", Plain + "Reply-To: <a@b@example.net>\r\n", "<ann@example.net>",
       false, nullptr},
      {"receipt without header", 0, "", Plain, "<ann@example.net>", false, nullptr},
      {"receipt", 0, "", Plain + "Return-Receipt-To: Ann <receipts@example.net>\r\n", "<ann@example.net>", false,
       "<receipts@example.net>"},
      {"inside the period", kAlways, "2026/12/01-2026/12/31", Plain, "<ann@example.net>", false,
       "<ann@example.net>"},
      {"before the period", kAlways, "2026/12/20-2026/12/31", Plain, "<ann@example.net>", false, nullptr},
      {"after the period", kAlways, "2026/11/01-2026/12/01", Plain, "<ann@example.net>", false, nullptr},
      {"open end", kAlways, "2026/12/01-", Plain, "<ann@example.net>", false, "<ann@example.net>"},
      {"open start", kAlways, "-2026/12/31", Plain, "<ann@example.net>", false, "<ann@example.net>"},
      {"open start, ended", kAlways, "-2026/12/01", Plain, "<ann@example.net>", false, nullptr},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.What);
    // The period travels in the ResponderFile field after a semicolon, with the file name before
    // it. An empty name with a period gives ";2026/12/01-2026/12/31".
    const auto Replies = Reply(Joe(C.Flags, C.Period.empty() ? "" : ";" + C.Period), C.MailFrom, C.Headers, 1,
                               "joe@example.com", C.Spam);
    if (C.RepliedTo == nullptr) {
      EXPECT_TRUE(Replies.empty());
      continue;
    }
    ASSERT_EQ(Replies.size(), 1u);
    EXPECT_EQ(Replies[0].Conn.Recipients, std::string(C.RepliedTo) + ";");
    // The reply leaves with the null sender, which is itself never answered, so a responder at the
    // other end that follows the same rule stays quiet.
    EXPECT_EQ(Replies[0].Conn.MailFrom, "<>");
    const auto Mail = ReadReply(Replies[0].File);
    EXPECT_EQ(Mail.at("Auto-Submitted"), "auto-replied");
    // The name comes from the account, but the address is the one the message was sent to.
    EXPECT_EQ(Mail.at("From"), "Joe Smith <joe@example.com>");
  }
}

TEST_F(AutoResponderTest, RespondToOnlyNeedsTheAccountInTo) {
  TAccountRecord A = Joe(kAlways);
  A.Set(AccountField::User::RespondToOnly, true);
  // JSmith matches the second alias whatever its case.
  EXPECT_EQ(Reply(A, "<ann@example.net>", "To: JSmith@Example.com\r\nSubject: x\r\n").size(), 1u);
  EXPECT_TRUE(Reply(A, "<ann@example.net>", "To: someone@example.com\r\nSubject: x\r\n").empty());
  // The alias alone is not enough: joe in a foreign domain is somebody else.
  EXPECT_TRUE(Reply(A, "<ann@example.net>", "To: joe@other.example\r\nSubject: x\r\n").empty());
}

TEST_F(AutoResponderTest, OnceAndAgainAfterThePeriod) {
  test::FakeClock Clock(test::SystemTime(2026, 12, 13, 12));
  // The two spellings of ann's address differ only in case and count as one sender; the history
  // stores the lower-case form.
  EXPECT_EQ(Reply(Joe(kOnce), "<Ann@Example.net>", "Subject: a\r\n").size(), 1u);
  EXPECT_TRUE(Reply(Joe(kOnce), "<ann@example.NET>", "Subject: b\r\n").empty());
  const int Day = static_cast<int>(platform::Date());
  EXPECT_EQ(History(), "<ann@example.net>;" + std::to_string(Day) + "\r\n");

  // Starts the second half with no history, so that bob's line is the only one in the file.
  std::filesystem::remove(Mailbox() + "respond.dat");
  EXPECT_EQ(Reply(Joe(Again(7)), "<bob@example.net>", "Subject: a\r\n").size(), 1u);
  // Six days after the reply is still inside the period of seven; the one day added below makes it
  // exactly seven, and the sender is answered again.
  platform::AdvanceFakeClock(6ull * 86400 * 1000);
  EXPECT_TRUE(Reply(Joe(Again(7)), "<bob@example.net>", "Subject: a\r\n").empty());
  platform::AdvanceFakeClock(1ull * 86400 * 1000);
  EXPECT_EQ(Reply(Joe(Again(7)), "<bob@example.net>", "Subject: a\r\n").size(), 1u);
  // The new day replaces the old one in the same line: the file still holds one line, dated seven
  // days later.
  EXPECT_EQ(History(), "<bob@example.net>;" + std::to_string(Day + 7) + "\r\n");
  // Period 0 answers again every time.
  EXPECT_EQ(Reply(Joe(Again(0)), "<bob@example.net>", "Subject: a\r\n").size(), 1u);
}

TEST_F(AutoResponderTest, ARefusedHandOffPutsTheHistoryLineBack) {
  test::FakeClock Clock(test::SystemTime(2026, 12, 13, 12));
  // The day of the old line lies more than one day back, so Again(1) lets this sender be answered
  // once more.
  test::WriteFileBytes(Mailbox() + "respond.dat", "<old@example.net>;46000\r\n<x@example.net>;46001\r\n");
  const std::string Before = History();
  // The fake still records the delivery but reports failure, which is why the calls below count
  // one reply although the hand-off was refused.
  Fakes.SetDeliverResult(false);
  EXPECT_EQ(Reply(Joe(Again(1)), "<old@example.net>", "Subject: a\r\n").size(), 1u);
  EXPECT_EQ(Reply(Joe(kOnce), "<new@example.net>", "Subject: a\r\n").size(), 1u);
  // Compared byte for byte: the old sender has its former day back, and the new sender has left no
  // line.
  EXPECT_EQ(History(), Before);
  Fakes.SetDeliverResult(true);
  // After the refusal the new sender still counts as unanswered and gets a reply; this time the
  // line stays, so the next message gets none.
  EXPECT_EQ(Reply(Joe(kOnce), "<new@example.net>", "Subject: a\r\n").size(), 1u);
  EXPECT_TRUE(Reply(Joe(kOnce), "<new@example.net>", "Subject: a\r\n").empty());
}

// Inside a delivery the answered address is noted with the commit: an
// undone delivery leaves it unanswered, and while the delivery runs it is
// not answered twice.
TEST_F(AutoResponderTest, TheHistoryLineComesWithTheCommit) {
  test::FakeClock Clock(test::SystemTime(2026, 12, 13, 12));
  for (const bool Committed : {false, true}) {
    SCOPED_TRACE(Committed ? "committed" : "undone");
    // Both rounds must start without a history, or the line left by the first would silence the
    // second.
    std::filesystem::remove(Mailbox() + "respond.dat");
    TDeliveryTransaction T;
    {
      TDeliveryTransactionScope Scope(T);
      EXPECT_EQ(Reply(Joe(kOnce), "<ann@example.net>", "Subject: a\r\n").size(), 1u);
      // The second message is held back although HasResponded, asked right after it, still says
      // no: the pending answer is known to the delivery but is not yet in respond.dat.
      EXPECT_TRUE(Reply(Joe(kOnce), "<ann@example.net>", "Subject: b\r\n").empty());
      EXPECT_FALSE(HasResponded("<ann@example.net>", Mailbox(), kOnce, 0));
    }
    if (Committed) {
      EXPECT_TRUE(T.Commit());
    } else {
      T.Abort();
    }
    EXPECT_EQ(HasResponded("<ann@example.net>", Mailbox(), kOnce, 0), Committed);
    // This call runs outside any transaction. After an undone delivery it sends the reply and
    // writes the line at once; after a commit it sends nothing. Either way exactly one line
    // remains.
    EXPECT_EQ(Reply(Joe(kOnce), "<ann@example.net>", "Subject: c\r\n").size(), Committed ? 0u : 1u);
    EXPECT_EQ(History(), "<ann@example.net>;" + std::to_string(static_cast<int>(platform::Date())) + "\r\n");
    // Neither commit nor undo may leave a work file in the mailbox.
    std::vector<std::string> Left;
    for (const auto& E : std::filesystem::directory_iterator(Mailbox())) Left.push_back(E.path().filename().string());
    EXPECT_EQ(Left, std::vector<std::string>{"respond.dat"});
  }
}

// Two deliveries answer one sender in mode 2 at the same time: the second
// finds the first's line file and sends nothing. It tells its delivery of
// no file of the first's, so its clean-up (which removes every work file
// it was told of, as an undone queue pass or list batch does) leaves that
// line to the first delivery's commit, and the sender is answered once.
TEST_F(AutoResponderTest, ADeliveryThatFindsTheSenderBeingAnsweredLeavesTheOthersLineAlone) {
  test::FakeClock Clock(test::SystemTime(2026, 12, 13, 12));
  TDeliveryTransaction First, Second;
  std::vector<std::string> FirstWork, SecondWork;
  // The callbacks gather the work files each delivery is told of, so that the two lists can be
  // compared afterwards.
  First.OnWorkFile = [&](const std::string& Work) { FirstWork.push_back(Work); };
  Second.OnWorkFile = [&](const std::string& Work) { SecondWork.push_back(Work); };
  {
    TDeliveryTransactionScope Scope(First);
    EXPECT_EQ(Reply(Joe(kOnce), "<ann@example.net>", "Subject: a\r\n").size(), 1u);
  }
  {
    TDeliveryTransactionScope Scope(Second);
    // The same sender in another spelling, so the match with the pending line must ignore case as
    // well.
    EXPECT_TRUE(Reply(Joe(kOnce), "<Ann@example.net>", "Subject: b\r\n").empty());
  }
  // Plays the clean-up of an undone delivery. Had the second been told of the first's line file,
  // removing it here would lose the line, and the checks after the commit would fail.
  for (const std::string& Work : SecondWork) {
    EXPECT_TRUE(std::find(FirstWork.begin(), FirstWork.end(), Work) == FirstWork.end())
        << Work << " is the first delivery's";
    std::filesystem::remove(Work);
  }
  // The second is undone before the first commits, so any harm it does to the pending line has to
  // show in that commit.
  Second.Abort();
  EXPECT_TRUE(First.Commit());
  EXPECT_TRUE(HasResponded("<ann@example.net>", Mailbox(), kOnce, 0));
  EXPECT_TRUE(Reply(Joe(kOnce), "<ann@example.net>", "Subject: c\r\n").empty());
}

TEST_F(AutoResponderTest, TheHistoryKeepsItsNewestLines) {
  std::string Lines;
  // Fills the history to its limit. Sender s5 gets day 40000 and all others 40001, which makes the
  // oldest entry one that is neither first nor last in the file.
  for (size_t I = 0; I < MaxResponseHistory; ++I)
    Lines += "<s" + std::to_string(I) + "@example.net>;" + std::to_string(40000 + (I == 5 ? 0 : 1)) + "\r\n";
  test::WriteFileBytes(Mailbox() + "respond.dat", Lines);
  EXPECT_TRUE(RecordResponse("<newest@example.net>", Mailbox()));
  const std::string After = History();
  // One line came in and one went out, so the number stays at the limit. The line dropped is the
  // one with the oldest day, s5, and its neighbour s4 stays.
  EXPECT_EQ(std::count(After.begin(), After.end(), '\n'), static_cast<long>(MaxResponseHistory));
  EXPECT_EQ(After.find("<s5@example.net>;"), std::string::npos);
  EXPECT_NE(After.find("<s4@example.net>;"), std::string::npos);
  EXPECT_NE(After.find("<newest@example.net>;"), std::string::npos);
  // The null sender is not recorded.
  EXPECT_FALSE(RecordResponse("<>", Mailbox()));
}

TEST_F(AutoResponderTest, AFailedRewriteKeepsTheHistory) {
  test::WriteFileBytes(Mailbox() + "respond.dat", "<old@example.net>;46000\r\n");
  // The temporary file cannot be made: a folder holds its name.
  std::filesystem::create_directories(Mailbox() + "respond.dat.new");
  // A rewrite that cannot make its temporary file must report failure and leave the old history
  // whole and usable.
  EXPECT_FALSE(RecordResponse("<new@example.net>", Mailbox()));
  EXPECT_EQ(History(), "<old@example.net>;46000\r\n");
  EXPECT_TRUE(HasResponded("<OLD@example.net>", Mailbox(), kOnce, 0));
  EXPECT_FALSE(HasResponded("<new@example.net>", Mailbox(), kOnce, 0));
}

// A rewrite of the history killed before its work file took the history's
// name, then a scan that writes the mailbox totals, then the next rewrite:
// the totals still agree with a recount (the work file is not a counted
// mailbox file, whatever the scan found).
TEST_F(AutoResponderTest, ARewriteKilledBeforeItsRenameLeavesTheTotalsRight) {
  const struct {
    const char* Name;
    uint8_t Mode;
    bool Rescan;
  } Roads[] = {{"rescan, mode 2", 2, true}, {"stale size files, mode 0", 0, false}};
  for (const auto& Road : Roads) {
    SCOPED_TRACE(Road.Name);
    // Each round needs an empty mail folder, as the killed rewrite of the round before has left
    // files and totals behind.
    std::filesystem::remove_all(Server.MailDir());
    std::filesystem::create_directories(Mailbox());
    // An ordinary mailbox file of 110 bytes gives the totals something to count besides the
    // history.
    test::WriteFileBytes(Mailbox() + "1.imap", std::string(110, 'm'));
    test::WriteFileBytes(Mailbox() + "respond.dat", "<old@example.net>;46000\r\n");
    Server.Config()->SizeFileMode = Road.Mode;
    Server.Config()->SizeFileMaxAge = 0;
    int64_t Size = 0, Count = 0;
    // This scan writes the first totals; the check below makes sure they agree with a recount
    // before anything is killed.
    GetFolderSize(Server.MailDir(), Size, Count, false, true, true, true);
    ASSERT_EQ(test::SizeFilesAgainstRecount(Server.MailDir()), std::vector<std::string>());

    // The rewrite runs in a child process, because the kill ends the whole process that makes the
    // write.
    const pid_t Child = fork();
    ASSERT_GE(Child, 0);
    if (Child == 0) {
      // The work file is written; the rename is the second write.
      platform::SetKillAtFileWrite(2);
      RecordResponse("<new@example.net>", Mailbox());
      // Reached only if the kill did not happen. The exit code 0 then fails the check below, and
      // _exit skips the destructors, which in the child would act on the parent's files.
      _exit(0);
    }
    int Status = 0;
    ASSERT_EQ(waitpid(Child, &Status, 0), Child);
    ASSERT_TRUE(WIFEXITED(Status));
    ASSERT_EQ(WEXITSTATUS(Status), platform::KillAtFileWriteExitCode);
    // The child died before the rename, so the old history is untouched and the finished work file
    // lies beside it.
    EXPECT_EQ(History(), "<old@example.net>;46000\r\n");
    EXPECT_TRUE(std::filesystem::exists(Mailbox() + "respond.dat.new")) << "killed before the work file was written";

    // By this clock the size files of the first scan are a day old when the folder is measured
    // again.
    test::FakeClock Later{platform::UnixToFileTime(::time(nullptr) + 86400, 0)};
    Size = Count = 0;
    GetFolderSize(Server.MailDir(), Size, Count, false, true, true, Road.Rescan);
    // This rewrite meets the work file left behind by the killed one; it must succeed, and the
    // totals must neither include that file nor be corrected for it.
    EXPECT_TRUE(RecordResponse("<other@example.net>", Mailbox()));
    EXPECT_TRUE(HasResponded("<other@example.net>", Mailbox(), kOnce, 0));
    EXPECT_EQ(test::SizeFilesAgainstRecount(Server.MailDir()), std::vector<std::string>());
  }
}

TEST_F(AutoResponderTest, TwoThreadsKeepEveryHistoryLine) {
  // Every sender is different, so 400 lines are expected at the end. That holds only while
  // MaxResponseHistory is at least 400; with a smaller limit, old lines would be dropped.
  constexpr int PerThread = 200;
  // Calls SendAutoReply directly instead of Reply, since Reply changes Count without a lock. The
  // prefix keeps the file names and senders of the two threads apart.
  const auto Run = [&](const char* Prefix) {
    for (int I = 0; I < PerThread; ++I) {
      TSMTPConnection Conn;
      Conn.FileName = Server.TempFile(std::string(Prefix) + std::to_string(I) + ".eml", "Subject: x\r\n\r\nHi\r\n");
      Conn.MailFrom = "<" + std::string(Prefix) + std::to_string(I) + "@example.net>";
      TAccountRecord A = Joe(kOnce);
      SendAutoReply(Conn, A, 1, "joe@example.com");
    }
  };
  std::thread First(Run, "a"), Second(Run, "b");
  First.join();
  Second.join();
  const std::string After = History();
  // A thread that read the history, added its line and wrote it back without regard to the other
  // would overwrite the other's line and leave fewer than 400.
  EXPECT_EQ(std::count(After.begin(), After.end(), '\n'), 2 * PerThread);
  // Steps of 37 sample six senders of each thread, from 0 to 185.
  for (int I = 0; I < PerThread; I += 37) {
    EXPECT_NE(After.find("<a" + std::to_string(I) + "@example.net>;"), std::string::npos);
    EXPECT_NE(After.find("<b" + std::to_string(I) + "@example.net>;"), std::string::npos);
  }
  EXPECT_EQ(Fakes.Deliveries().size(), 2u * PerThread);
}

TEST_F(AutoResponderTest, TwoRespondersStopAfterOneReplyEach) {
  TAccountRecord Ann = Joe(kAlways);
  // Both accounts answer every time, so it is not the history that stops the exchange.
  Ann.Set(AccountField::Aliases, std::string("ann"));
  // Joe answers Ann; Ann's account gets Joe's reply and must not answer it.
  const auto First = Reply(Joe(kAlways), "<ann@example.com>", "From: ann@example.com\r\nSubject: hi\r\n");
  ASSERT_EQ(First.size(), 1u);
  TSMTPConnection Conn;
  Conn.FileName = Server.TempFile("reply.eml", First[0].File);
  // With a usable sender in the envelope, only the reply's own headers are left to hold Ann's
  // responder back.
  Conn.MailFrom = "<joe@example.com>";  // even under a real envelope sender
  SendAutoReply(Conn, Ann, 1, "ann@example.com");
  // The count covers the whole test: Joe's reply is still the only delivery.
  EXPECT_EQ(Fakes.Deliveries().size(), 1u);
}

TEST_F(AutoResponderTest, ReplyTexts) {
  test::WriteFileBytes(Mailbox() + "responder.dat", "I am away.\r\n.starts with a dot\r\n");
  {
    SCOPED_TRACE("responder");
    // The encoded subject decodes to "a", CR LF and "Bcc: x", an attempt to start a new header.
    // Both line-end characters must become blanks, which gives "Re: a  Bcc: x", one Subject and no
    // Bcc.
    const auto R = Reply(Joe(kAlways), "<ann@example.net>",
                         "From: ann@example.net\r\nSubject: =?utf-8?Q?a=0D=0ABcc:_x?=\r\n");
    ASSERT_EQ(R.size(), 1u);
    // In the raw file the dot is doubled; the body parsed below has it single again.
    EXPECT_NE(R[0].File.find("\r\n..starts with a dot\r\n"), std::string::npos);
    const auto Mail = ReadReply(R[0].File);
    EXPECT_EQ(Mail.at("subjects"), "1");
    EXPECT_EQ(Mail.at("Subject"), "Re: a  Bcc: x");
    EXPECT_EQ(Mail.at("Bcc"), "");
    EXPECT_EQ(Mail.at("body"), "I am away.\n.starts with a dot\n");
  }
  {
    SCOPED_TRACE("receipt");
    // Flags 0 leave only the receipt. It uses its own fixed text although responder.dat is still
    // in the mailbox, and lists the fields of the message in its own order, Message-Id first.
    const auto R = Reply(Joe(0), "<ann@example.net>",
                         "From: ann@example.net\r\nTo: joe@example.com\r\nSubject: Plan\r\nMessage-Id: <1@x>\r\n"
                         "Date: Sun, 13 Dec 2026 10:00:00 +0000\r\nReturn-Receipt-To: ann@example.net\r\n");
    ASSERT_EQ(R.size(), 1u);
    const auto Mail = ReadReply(R[0].File);
    EXPECT_EQ(Mail.at("Subject"), "Return Receipt: Plan");
    EXPECT_EQ(Mail.at("body"),
              "A message which requested delivery confirmation recently arrived at this server.\n\n"
              "Note: This Return Receipt only acknowledges that the message was received by the server. There is "
              "no guarantee that the content has been read or understood.\n\n"
              "Message-Id: <1@x>\nFrom: ann@example.net\nTo: joe@example.com\nSubject: Plan\n"
              "Date: Sun, 13 Dec 2026 10:00:00 +0000\n\nMessage Recipient: joe@example.com\n");
  }
  {
    SCOPED_TRACE("size notice");
    const auto R = Reply(Joe(0), "<ann@example.net>", "From: ann@example.net\r\nSubject: Big\r\nDate: today\r\n", 0);
    ASSERT_EQ(R.size(), 1u);
    const auto Mail = ReadReply(R[0].File);
    EXPECT_EQ(Mail.at("Subject"), "Delivery unsuccessful: Mailbox has exceeded the limit");
    EXPECT_EQ(Mail.at("Auto-Submitted"), "auto-generated");
    EXPECT_EQ(Mail.at("From"), "Mail Delivery Subsystem <MAILER-DAEMON@example.com>");
    EXPECT_EQ(Mail.at("body"),
              "Delivery unsuccessful: Mailbox has exceeded the limit\n\n"
              "  ----- The following addresses had permanent fatal errors -----\n<joe@example.com>\n\n"
              "The size of this mailbox has exceeded the mailbox limit\n\nSubject: Big\nDate: today\n");
  }
}

TEST_F(AutoResponderTest, TheUsersResponderTextRunsNothing) {
  // The touch commands would create this file, so its absence shows that neither form of the exec
  // variable was run.
  const std::string Sentinel = Server.TempDir() + "ran";
  test::WriteFileBytes(Mailbox() + "responder.dat", "Away.\r\n%%include secret.txt%%\r\n%%exec /bin/touch " +
                                                        Sentinel + "%%\r\n$$exec /bin/touch " + Sentinel + "$$\r\n");
  auto R = Reply(Joe(kAlways), "<ann@example.net>", "Subject: a\r\n");
  ASSERT_EQ(R.size(), 1u);
  EXPECT_EQ(R[0].File.find("TOPSECRET"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(Sentinel));

  // A responder.dat holding only the name of a configuration file is sent as
  // that text.
  for (const std::string& Text : {std::string("secret.txt"), std::string("secret.txt\r\n"), Server.ConfigDir() + "secret.txt"}) {
    SCOPED_TRACE(Text);
    test::WriteFileBytes(Mailbox() + "responder.dat", Text);
    R = Reply(Joe(kAlways), "<ann@example.net>", "Subject: a\r\n");
    ASSERT_EQ(R.size(), 1u);
    EXPECT_EQ(R[0].File.find("TOPSECRET"), std::string::npos);
    // The name itself must appear in the reply as text. Trim takes off the line end that one of
    // the variants carries.
    EXPECT_NE(R[0].File.find(Trim(Text)), std::string::npos);
  }
}

// All three recipients lead to the one away.txt under example.com: directly, through the alias
// domain's domain.cfg, and through the mapping in subdomains.dat.
TEST_F(AutoResponderTest, NamedResponderFilesThroughAliasAndParentDomains) {
  for (const char* Recipient : {"joe@example.com", "joe@alias.example", "joe@sub.example.com"}) {
    SCOPED_TRACE(Recipient);
    const auto R = Reply(Joe(kAlways, "away.txt"), "<ann@example.net>", "Subject: a\r\n", 1, Recipient);
    ASSERT_EQ(R.size(), 1u);
    EXPECT_NE(R[0].File.find("Named responder text"), std::string::npos);
  }
  // Path is both input and result: a bare name becomes the full path in the target domain's
  // autoresp folder, while an absolute path comes back unchanged.
  std::string Path = "away.txt";
  ResolveResponderFile("alias.example", Path);
  EXPECT_EQ(Path, Server.ConfigDir() + "example.com/autoresp/away.txt");
  Path = "/abs/file.txt";
  ResolveResponderFile("example.com", Path);
  EXPECT_EQ(Path, "/abs/file.txt");
}

// norespond.dat patterns against Python's fnmatch (each "[" written "[[]",
// since the server's patterns know only "*" and "?").
TEST_F(AutoResponderTest, NoRespondPatternsMatchAsFnmatch) {
  const std::vector<std::string> Patterns = {"example.net", "@example.net", "*.example.net", "ann@*",
                                             "a?n@example.net", "*@example.*", "ex*ple.n?t", "[x]*",
                                             "other.org", "*"};
  const std::vector<std::string> Senders = {"ann@example.net", "bob@mail.example.net", "ANN@Example.Net",
                                            "x@other.org", "[x]y@host.example", "a@b"};
  std::string Input;
  for (const auto& P : Patterns)
    for (const auto& S : Senders) Input += P + "\t" + S + "\n";
  const auto Oracle = test::NonEmptyLines(test::RunPython(R"(
import sys, fnmatch
for line in sys.stdin.read().splitlines():
    p, s = line.split("\t")
    p = p.lower(); s = s.lower()
    if p.startswith("@"): p = p[1:]
    text = s if "@" in p else s.split("@", 1)[1]
    print(1 if fnmatch.fnmatchcase(text, p.replace("[", "[[]")) else 0)
)",
                                                          Input));
  // 10 patterns and 6 senders give 60 answers. The test must stop here if any is missing, because
  // the loop below reads them by position, in the same order in which the input was written.
  ASSERT_EQ(Oracle.size(), Patterns.size() * Senders.size());
  size_t Row = 0;
  for (const auto& P : Patterns)
    for (const auto& S : Senders) {
      SCOPED_TRACE(P + " / " + S);
      TShortString Alias, Domain;
      SplitAddress(S, Alias, Domain, true);
      EXPECT_EQ(MatchNoRespondLine(P, Alias, Domain), Oracle[Row++] == "1");
    }
  // The server's "*" matches only a whole rest: "ab**" wants more than "ab".
  EXPECT_FALSE(MatchNoRespondLine("ab**", "x", "ab"));
  // A line may hold several patterns separated by semicolons, and a match of any one is enough:
  // here "ab*" matches "abc".
  EXPECT_TRUE(MatchNoRespondLine("other.org; ab*", "x", "abc"));

  // The file mixes a "#" line, two patterns on one line and a "//" remark behind them; the second
  // pattern must still be found, whatever its case.
  test::WriteFileBytes(Mailbox() + "norespond.dat", "# quiet senders\r\nnobody.org; @Example.NET // all of them\r\n");
  EXPECT_TRUE(IsNoRespondSender("<bob@example.net>", Mailbox()));
  EXPECT_FALSE(IsNoRespondSender("<bob@example.org>", Mailbox()));
  // An empty or null sender counts as one not to answer, without any pattern for it.
  EXPECT_TRUE(IsNoRespondSender("<>", Mailbox()));
  EXPECT_TRUE(IsNoRespondSender("", Mailbox()));
  // The account answers every time, so the pattern in norespond.dat is what keeps this reply back.
  EXPECT_TRUE(Reply(Joe(kAlways), "<bob@example.net>", "Subject: a\r\n").empty());
}

}  // namespace
}  // namespace qz
