// Queueing for remote recipients, read back by a reader of the queue folders
// written from the queue file's layout alone (queue_reader.py, in the
// sending service's place: ".tmp" files only, line order, line caps).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "base/ServerConfigUnit.h"
#include "base/ServerRuntimeUnit.h"
#include "platform/rtl/DateUtils.h"
#include "server/core/AntiSpamSettingsUnit.h"
#include "server/core/OutgoingQueueUnit.h"
#include "server/core/SMTPUnit.h"
#include "support/FakeTime.h"
#include "support/TestUtil.h"
#include "testsupport/FakeCoreServices.h"
#include "testsupport/ServerFixture.h"

namespace qz {
namespace {

// The ".line" line has to come back from the queue file as it is, with no dot added or removed.
// The text is 54 bytes long, which the statistics test relies on.
const std::string kMessage = "Subject: queued\r\nFrom: <s@local.test>\r\n\r\nbody\r\n.line\r\n";

// One file as the reader gives it.
struct TQueued {
  int Folder;  // 0 the queue folder, 1 the retry folder
  // Fields holds the file's control lines in file order, joined by "|"; Message is everything the
  // reader takes as the message itself.
  std::string Name, Fields, Message;
};

class QueueDeliveryTest : public ::testing::Test {
 protected:
  // The order of the domains matters: the sender rewriting rows expect local.test, the first one,
  // as the primary domain.
  static test::TServerLayout Layout() {
    test::TServerLayout L;
    L.Domains = {{"local.test", {}}, {"other.test", {}}};
    return L;
  }
  // The counter gives each connection its own message file, so a second one in the same test does
  // not overwrite the first.
  TSMTPConnection NewConn(const std::string& Message = kMessage) {
    TSMTPConnection C;
    C.FileName = Server.TempFile("m" + std::to_string(++FMessages) + ".eml", Message);
    C.MailFrom = "<s@local.test>";
    C.Size = static_cast<int32_t>(Message.size());
    return C;
  }
  // Every file of both folders; a file the reader refuses fails the test.
  std::vector<TQueued> Read() {
    // The reader prints folder number, name, fields and message separated by tabs, the message in
    // hex so that its line breaks cannot split an output line. Error output is merged in, so a
    // complaint of the reader appears in the failure text.
    const test::CommandResult R =
        test::RunCommand(std::string(test::Python3()) + " " + test::ShellQuote(test::DataPath("server/core/queue_reader.py")) +
                         " " + test::ShellQuote(Server.OutgoingDir()) + " " + test::ShellQuote(Server.RetryDir()) + " 2>&1");
    EXPECT_EQ(R.ExitCode, 0) << R.Output;
    std::vector<TQueued> Files;
    for (const std::string& Line : test::NonEmptyLines(R.Output)) {
      const std::vector<std::string> F = test::SplitTabs(Line);
      if (F.size() != 4) {
        ADD_FAILURE() << Line;
        continue;
      }
      Files.push_back({std::stoi(F[0]), F[1], F[2], test::Unhex(F[3])});
    }
    return Files;
  }
  std::vector<std::string> FieldsOf(const std::vector<TQueued>& Files) {
    std::vector<std::string> Out;
    for (const TQueued& F : Files) Out.push_back(F.Fields);
    return Out;
  }
  // Reads the log of the day the fake clock stands on. The log grows during a test and is not
  // reset between rows, so callers have to expect running totals.
  size_t LogCount(const std::string& Text) {
    size_t N = 0;
    for (const std::string& Line : Server.LogLines(12, platform::EncodeDate(2026, 12, 13)))
      if (Line.find(Text) != std::string::npos) ++N;
    return N;
  }
  // Lists files of any name, so it also sees leftover work files, which the reader passes over
  // because it takes ".tmp" files only.
  std::vector<std::string> FolderNames(const std::string& Folder) {
    std::vector<std::string> Names;
    for (const auto& E : std::filesystem::directory_iterator(Folder)) Names.push_back(E.path().filename().string());
    return Names;
  }

  test::FixedTimeZone Zone{0};
  test::FakeClock Clock{test::SystemTime(2026, 12, 13, 9, 0, 0)};
  test::TServerFixture Server{Layout()};
  test::FakeCoreServices Fake{{"BuildQueueFileName", "CountTmpFiles"}};
  int FMessages = 0;
};

TEST_F(QueueDeliveryTest, RecipientsGoIntoFilesByCountDomainAndRoute) {
  struct TCase {
    const char* What;
    int32_t Max;
    bool Group;
    const char* Recipients;
    std::vector<std::string> Files;
  } Cases[] = {
      {"one recipient per file with 0", 0, true, "<a@x.test>;<b@x.test>;<c@x.test>",
       {"From=<s@local.test>|To=<a@x.test>", "From=<s@local.test>|To=<b@x.test>",
        "From=<s@local.test>|To=<c@x.test>"}},
      {"1 is one per file too", 1, true, "<a@x.test>;<b@x.test>",
       {"From=<s@local.test>|To=<a@x.test>", "From=<s@local.test>|To=<b@x.test>"}},
      {"grouped by the first item's domain", 2, true, "<a@x.test>;<b@y.test>;<c@x.test>",
       {"From=<s@local.test>|To=<a@x.test>|To=<c@x.test>", "From=<s@local.test>|To=<b@y.test>"}},
      {"without grouping in list order", 2, false, "<a@x.test>;<b@y.test>;<c@x.test>",
       {"From=<s@local.test>|To=<a@x.test>|To=<b@y.test>", "From=<s@local.test>|To=<c@x.test>"}},
      {"the domain matches exactly and whole", 3, true, "<a@x.test>;<b@X.test>;<c@x.testing>;<d@x.test> NOTIFY=FAILURE",
       {"From=<s@local.test>|To=<a@x.test>|To=<d@x.test> NOTIFY=FAILURE", "From=<s@local.test>|To=<b@X.test>",
        "From=<s@local.test>|To=<c@x.testing>"}},
      {"a routed first item names the host of its file", 2, true, "<@[10.0.0.1]:a@x.test>;<b@x.test>;<@h#25:c@y.test>",
       {"Host=10.0.0.1|From=<s@local.test>|To=<a@x.test>|To=<b@x.test>",
        "Host=h:25|From=<s@local.test>|To=<c@y.test>"}},
      {"a routed item never joins another file", 3, false, "<a@x.test>;<@relay.test,@h2:b@x.test>;c@x.test",
       {"From=<s@local.test>|To=<a@x.test>|To=c@x.test", "Host=relay.test|From=<s@local.test>|To=<b@x.test>"}},
      {"empty items are passed over", 0, true, " ; <a@x.test> ;;", {"From=<s@local.test>|To=<a@x.test>"}},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.What);
    {
      TServerConfig& S = ServerConfig;
      S.MaxRecipientsPerFile = C.Max;
      S.GroupByDomain = C.Group;
    }
    TSMTPConnection Conn = NewConn();
    EXPECT_TRUE(QueueRemoteDelivery(Conn, C.Recipients, ""));
    const std::vector<TQueued> Files = Read();
    // Compared as a sequence: the reader must return the files in the order in which they were
    // queued.
    EXPECT_EQ(FieldsOf(Files), C.Files);
    for (const TQueued& F : Files) {
      EXPECT_EQ(F.Folder, 0);
      EXPECT_EQ(F.Message, kMessage);
      // The next row shares the folder and must find it empty.
      std::filesystem::remove(Server.OutgoingDir() + F.Name);
    }
  }
}

TEST_F(QueueDeliveryTest, ControlLinesInOrderAndValuesPastTheirCapLeftOut) {
  // One character past the cap of 127; substr(1) below gives the longest value that still fits.
  const std::string Long(128, 'p');
  struct TCase {
    const char* What;
    std::string DeadFile, EnvID;
    std::string Fields;
    // How many lines this row adds to the log, one for each value left out.
    size_t Logged;
  } Cases[] = {
      {"every line", "dead.txt", "env1",
       "ListFile=dead.txt|EnvID=env1|Ret=HDRS|MsgID=S1|OrigMsgID=S0|Host=relay.test|Flags=5|From=<s@local.test>|To=<a@x.test>",
       0},
      {"values at their cap", Long.substr(1), Long.substr(1),
       "ListFile=" + Long.substr(1) + "|EnvID=" + Long.substr(1) +
           "|Ret=HDRS|MsgID=S1|OrigMsgID=S0|Host=relay.test|Flags=5|From=<s@local.test>|To=<a@x.test>",
       0},
      {"past the cap: left out, not cut", Long, Long,
       "Ret=HDRS|MsgID=S1|OrigMsgID=S0|Host=relay.test|Flags=5|From=<s@local.test>|To=<a@x.test>", 2},
      {"a line break in a value", "dead\r\nTo: <x@evil.test>", "e\nv",
       "Ret=HDRS|MsgID=S1|OrigMsgID=S0|Host=relay.test|Flags=5|From=<s@local.test>|To=<a@x.test>", 2},
  };
  // Running total over the rows, as the log keeps the lines of earlier ones: 0, 0, 2 and then 4.
  size_t Logged = 0;
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.What);
    TSMTPConnection Conn = NewConn();
    Conn.TrackDeadAddresses = true;
    Conn.DeadAddressFile = C.DeadFile;
    Conn.EnvID = C.EnvID;
    Conn.Ret = "HDRS";
    Conn.SessionID = "S1";
    Conn.SourceSessionID = "S0";
    // UseHost together with HeloName produces the Host line, without any route in the recipient.
    Conn.UseHost = true;
    Conn.HeloName = "relay.test";
    Conn.QueueFlags = 5;
    EXPECT_TRUE(QueueRemoteDelivery(Conn, "<a@x.test>", ""));
    const std::vector<TQueued> Files = Read();
    ASSERT_EQ(Files.size(), 1u);
    EXPECT_EQ(Files[0].Fields, C.Fields);
    std::filesystem::remove(Server.OutgoingDir() + Files[0].Name);
    Logged += C.Logged;
    EXPECT_EQ(LogCount("Queue line left out"), Logged);
  }
}

// A control line ends at its line break, so an address holding one could bring in a To line of its
// own. A bad sender stops the whole queueing. A bad recipient is skipped while the others are
// still queued, but the result is False all the same.
TEST_F(QueueDeliveryTest, LineBreaksInSenderOrRecipientAreRefused) {
  TSMTPConnection Conn = NewConn();
  Conn.MailFrom = "<s@local.test>\r\nTo: <victim@x.test>";
  EXPECT_FALSE(QueueRemoteDelivery(Conn, "<a@x.test>", ""));
  EXPECT_TRUE(Read().empty());
  EXPECT_EQ(LogCount("sender holds a line break"), 1u);

  Conn = NewConn();
  // The first and third items hold a break, hence two log lines; only the second gets a file.
  EXPECT_FALSE(QueueRemoteDelivery(Conn, "<a@x.test>\r\nTo: <victim@x.test>;<b@x.test>;<c@x.test\n>", ""));
  EXPECT_EQ(FieldsOf(Read()), std::vector<std::string>{"From=<s@local.test>|To=<b@x.test>"});
  EXPECT_EQ(LogCount("Recipient not queued"), 2u);
}

TEST_F(QueueDeliveryTest, DeferredDeliveryWaitsInTheRetryFolderUnderItsDate) {
  {
      TServerConfig& S = ServerConfig; S.ProcessReceiptHeaders = true; }
  TSMTPConnection Conn = NewConn("Deferred-Delivery: Mon, 14 Dec 2026 10:30:00 +0100\r\n" + kMessage);
  EXPECT_TRUE(QueueRemoteDelivery(Conn, "<a@x.test>", ""));
  const std::vector<TQueued> Files = Read();
  ASSERT_EQ(Files.size(), 1u);
  EXPECT_EQ(Files[0].Folder, 1);
  // The file name carries the due time in local time as a DOS date-time. 10:30 at +0100 is 9:30
  // UTC, and the fixture's zone equals UTC.
  const std::string Date = std::to_string(platform::DateTimeToFileDate(platform::EncodeDate(2026, 12, 14) +
                                                                       platform::EncodeTime(9, 30, 0, 0)));
  EXPECT_NE(Files[0].Name.find("-" + Date + "_1.tmp"), std::string::npos) << Files[0].Name;
  EXPECT_TRUE(FolderNames(Server.OutgoingDir()).empty());

  // Without the setting the header is not read.
  {
      TServerConfig& S = ServerConfig; S.ProcessReceiptHeaders = false; }
  Conn = NewConn("Deferred-Delivery: Mon, 14 Dec 2026 10:30:00 +0100\r\n" + kMessage);
  EXPECT_TRUE(QueueRemoteDelivery(Conn, "<a@x.test>", ""));
  // Only the queue folder is counted here; the deferred file of the first half still lies in the
  // retry folder.
  EXPECT_EQ(FolderNames(Server.OutgoingDir()).size(), 1u);
}

// The header's time is converted to UTC by its zone and then to local time: 10:30 at -0230 is
// 13:00 UTC and 14:00 local. Without a zone it is taken as local already. Years 26 and 126 both
// mean 2026 and 98 means 1998; a date that cannot be read gives 0.
TEST_F(QueueDeliveryTest, DeferredDeliveryDates) {
  // Replaces the fixture's zone for this test, so that a result left in UTC would be off by an
  // hour and show.
  test::FixedTimeZone East(-60);  // local = UTC + 1 hour
  const auto At = [](int Y, int Mo, int D, int H, int Mi, int S) {
    return platform::EncodeDate(Y, Mo, D) + platform::EncodeTime(H, Mi, S, 0);
  };
  struct TCase {
    const char* Header;
    double Expected;  // local time
  } Cases[] = {
      {"Mon, 14 Dec 2026 10:30:00 +0100", At(2026, 12, 14, 10, 30, 0)},
      {"Mon, 14 Dec 2026 10:30:00 -0230", At(2026, 12, 14, 14, 0, 0)},
      {"Mon, 14 Dec 2026 10:30:00 GMT", At(2026, 12, 14, 11, 30, 0)},
      {"Mon, 14 Dec 2026 10:30:00 EST", At(2026, 12, 14, 16, 30, 0)},
      {"14 dec 2026 23:30:05 +0000", At(2026, 12, 15, 0, 30, 5)},
      {"Mon, 14 Dec 2026 10:30:00", At(2026, 12, 14, 10, 30, 0)},
      {"Mon, 14 Dec 2026 10:30 +0100", At(2026, 12, 14, 10, 30, 0)},
      {"Mon, 14 Dec 26 10:30:00 +0100", At(2026, 12, 14, 10, 30, 0)},
      {"Mon, 14 Dec 98 10:30:00 +0100", At(1998, 12, 14, 10, 30, 0)},
      {"Mon, 14 Dec 126 10:30:00 +0100", At(2026, 12, 14, 10, 30, 0)},
      {"Mon, 14 Foo 2026 10:30:00", 0},
      {"Mon, 31 Feb 2026 10:30:00", 0},
      {"Mon, 14 Dec 2026 25:30:00", 0},
      {"Mon, 14 Dec 2026 10:30:00 +01", 0},
      {"tomorrow", 0},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Header);
    TSMTPConnection Conn = NewConn(std::string("Deferred-Delivery: ") + C.Header + "\r\n" + kMessage);
    // Times are fractions of a day added up in floating point, so they may differ in the last
    // digits; 1e-7 of a day is under 9 milliseconds.
    EXPECT_NEAR(ParseDeferredDelivery(Conn), C.Expected, 1e-7);
  }
  TSMTPConnection Conn = NewConn();
  // A message without the header gives 0 as well, the same answer as for an unreadable date.
  EXPECT_EQ(ParseDeferredDelivery(Conn), 0);
}

TEST_F(QueueDeliveryTest, RecipientsPerFileFromTheLimitsFile) {
  {
      TServerConfig& S = ServerConfig; S.MaxRecipientsPerFile = 4; }
  // Asked before the file exists; the calls after it is written must give the new numbers, so the
  // missing file may not be remembered.
  EXPECT_EQ(RecipientsPerFile("x.test"), 4);  // no file
  // The first line for a domain wins, so x.test gets 3 and not 5. Blanks around the name are
  // ignored but its case is not, and a count of 0 or one that is no number leaves the setting's 4
  // in force.
  test::WriteFileBytes(Server.ConfigDir() + "smtplimitsexceptions.dat",
                       "x.test:3\r\nzero.test:0\n BIG.test :9\nx.test:5\nbad.test:many\n");
  for (const auto& [Domain, Count] : std::vector<std::pair<std::string, int32_t>>{
           {"x.test", 3}, {"zero.test", 4}, {"BIG.test", 9}, {"big.test", 4}, {"bad.test", 4}, {"y.test", 4}}) {
    SCOPED_TRACE(Domain);
    EXPECT_EQ(RecipientsPerFile(Domain), Count);
  }
  // The file decides the file count.
  TSMTPConnection Conn = NewConn();
  // With the setting's 4 these would fit into one file; the limit of 3 for x.test splits them into
  // three and one.
  EXPECT_TRUE(QueueRemoteDelivery(Conn, "<a@x.test>;<b@x.test>;<c@x.test>;<d@x.test>", ""));
  EXPECT_EQ(FieldsOf(Read()), (std::vector<std::string>{"From=<s@local.test>|To=<a@x.test>|To=<b@x.test>|To=<c@x.test>",
                                                        "From=<s@local.test>|To=<d@x.test>"}));
}

TEST_F(QueueDeliveryTest, SenderRewritingAndItsBypassList) {
  struct TCase {
    const char* What;
    bool SenderDomain;
    const char* MailFrom;
    const char* Bypass;  // srsbypass.dat, nullptr: none
    std::string From;
  } Cases[] = {
      {"through the primary domain", false, "<u@other.test>", nullptr, "<SRS0=u@other.test@local.test>"},
      {"through the sender's own local domain", true, "<u@other.test>", nullptr, "<SRS0=u@other.test@other.test>"},
      {"a remote sender's domain is not ours", true, "<u@far.test>", nullptr, "<SRS0=u@far.test@local.test>"},
      {"bypassed sessions keep their sender", false, "<u@far.test>", "s:far.test\n", "<u@far.test>"},
      {"a bypass list that does not match", false, "<u@far.test>", "s:near.test\n", "<SRS0=u@far.test@local.test>"},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.What);
    {
      TServerConfig& S = ServerConfig;
      S.SRSEnabled = true;
      S.SRSSecret = "secret";
      S.SRSUseSenderDomain = C.SenderDomain;
    }
    // An earlier row may have left its list behind; removing a file that does not exist is no
    // error.
    std::filesystem::remove(Server.ConfigDir() + "srsbypass.dat");
    if (C.Bypass) test::WriteFileBytes(Server.ConfigDir() + "srsbypass.dat", C.Bypass);
    TSMTPConnection Conn = NewConn();
    Conn.MailFrom = C.MailFrom;
    EXPECT_TRUE(QueueRemoteDelivery(Conn, "<a@x.test>", ""));
    const std::vector<TQueued> Files = Read();
    ASSERT_EQ(Files.size(), 1u);
    EXPECT_EQ(Files[0].Fields, "From=" + C.From + "|To=<a@x.test>");
    std::filesystem::remove(Server.OutgoingDir() + Files[0].Name);
  }
}

TEST_F(QueueDeliveryTest, SignedOnceStatisticsCountedSpamDropped) {
  {
      TServerConfig& S = ServerConfig;
    S.DKIMSignOutgoing = true;
    S.UserStatistics = true;
  }
  // The signature replaces the message file before the first queue file.
  const std::string Signed = Server.TempFile("signed.eml", "DKIM-Signature: x\r\n" + kMessage);
  // The hook changes the file name through its reference, so the queueing has to go on with the
  // new file; both queue files and Conn.FileName are checked for that.
  CoreServiceHooks().SignWithDomainKey = [&](TShortString& FileName, const TSMTPConnection&) {
    FileName = Signed;
    return true;
  };
  TSMTPConnection Conn = NewConn();
  Conn.HasSenderAccount = true;
  EXPECT_TRUE(QueueRemoteDelivery(Conn, "<a@x.test>;<b@y.test>", "Boss <boss@local.test>"));
  const std::vector<TQueued> Files = Read();
  ASSERT_EQ(Files.size(), 2u);
  for (const TQueued& F : Files) EXPECT_EQ(F.Message, "DKIM-Signature: x\r\n" + kMessage);
  EXPECT_EQ(Conn.FileName, Signed);
  std::vector<std::string> Stats;
  for (const auto& Call : Fake.ServiceCalls())
    if (Call.Routine == "UpdateUserStatistics") Stats.push_back(Call.Args[0] + " " + Call.Args[1]);
  // One call covers both recipients and names the bare address from the third argument. The bytes
  // are the connection's Size times the recipients, 2 * 54 = 108, so the signature's bytes do not
  // count.
  EXPECT_EQ(Stats, std::vector<std::string>{"boss@local.test 0,0,2,0,0," + std::to_string(2 * kMessage.size())});

  // Spam for remote recipients dropped: nothing queued, True.
  AntiSpamSettings().RemoteRecipientsMode = 2;
  Conn = NewConn();
  Conn.IsSpam = true;
  EXPECT_TRUE(QueueRemoteDelivery(Conn, "<c@x.test>", ""));
  // Still the two files of the signed message: the dropped one returned True without adding any.
  EXPECT_EQ(Read().size(), 2u);
  // Mode 1 queues the same spam connection that mode 2 dropped, which shows that the mode decides
  // and not the message.
  AntiSpamSettings().RemoteRecipientsMode = 1;
  EXPECT_TRUE(QueueRemoteDelivery(Conn, "<c@x.test>", ""));
  EXPECT_EQ(Read().size(), 3u);
}

TEST_F(QueueDeliveryTest, DialUpByThresholdAndHeader) {
  {
      TServerConfig& S = ServerConfig; S.DialUpThreshold = 3; }
  const auto Queue = [&](const std::string& To) {
    TSMTPConnection Conn = NewConn("X-Priority: 1\r\n" + kMessage);
    EXPECT_TRUE(QueueRemoteDelivery(Conn, To, ""));
  };
  Queue("<a@x.test>;<b@x.test>");
  EXPECT_FALSE(TriggerDialUp("", false));
  // The second argument asks for dialling outright, whatever the number of waiting files.
  EXPECT_TRUE(TriggerDialUp("", true));
  // The retry folder's ".tmp" files count too; ".tm$" files do not.
  test::WriteFileBytes(Server.RetryDir() + "w.tm$", "");
  EXPECT_FALSE(TriggerDialUp("", false));
  // This one file brings the count over both folders up to the threshold.
  test::WriteFileBytes(Server.RetryDir() + "w.tmp", "");
  EXPECT_TRUE(TriggerDialUp("", false));

  {
      TServerConfig& S = ServerConfig;
    // 0 turns counting off instead of being reached at once: the last check of this test expects
    // False although files are waiting.
    S.DialUpThreshold = 0;
    S.DialUpOnHeader = true;
  }
  // The blank after "1" must not prevent a match. The empty line ends the part that is searched,
  // so the X-Urgent line below it never counts.
  const std::string File = Server.TempFile("q.tmp", "From: <s@local.test>\r\nTo: <a@x.test>\r\nX-Priority: 1 \r\n"
                                                    "\r\nX-Urgent: yes\r\n");
  struct TCase {
    const char* DialHeader;  // nullptr: no file
    bool Match;
  } Cases[] = {
      {nullptr, false},
      {"x-priority: 1\n", true},
      {"X-PRIORITY: 1 // the urgent ones\n", true},
      {"# only comments\n\nX-Priority: 2\n", false},
      {"x-urgent: yes\n", false},  // below the header
      {"to: <A@X.TEST>\n", true},
  };
  // Lines of the list are compared without regard to case, and text after "//" is cut off first.
  // Comment lines and empty lines match nothing.
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.DialHeader ? C.DialHeader : "none");
    std::filesystem::remove(Server.ConfigDir() + "dialheader.dat");
    if (C.DialHeader) test::WriteFileBytes(Server.ConfigDir() + "dialheader.dat", C.DialHeader);
    EXPECT_EQ(DialHeaderMatch(File), C.Match);
    EXPECT_EQ(TriggerDialUp(File, false), C.Match);
  }
  EXPECT_FALSE(TriggerDialUp("", false));
}

TEST_F(QueueDeliveryTest, UnsetQueueFolderWritesNothing) {
  test::TempDir Work;
  const std::string Old = std::filesystem::current_path().string();
  // An empty folder setting would turn a queue file's path into a bare name in the current folder.
  // Working in an empty folder makes such a stray file visible.
  std::filesystem::current_path(Work.Path());
  {
    test::RestoreOnExit<TShortString> Saved(OutgoingQueueDir);
    OutgoingQueueDir.clear();
    TSMTPConnection Conn = NewConn();
    EXPECT_FALSE(QueueRemoteDelivery(Conn, "<a@x.test>", ""));
  }
  {
    // The queue folder is set again by now, so the failure below can only come from the retry
    // folder, which the deferred message needs.
    test::RestoreOnExit<TShortString> Saved(OutgoingRetryDir);
    OutgoingRetryDir.clear();
    {
      TServerConfig& S = ServerConfig; S.ProcessReceiptHeaders = true; }
    TSMTPConnection Conn = NewConn("Deferred-Delivery: 14 Dec 2026 10:30:00 +0000\r\n" + kMessage);
    EXPECT_FALSE(QueueRemoteDelivery(Conn, "<a@x.test>", ""));
  }
  // Leaves the temporary folder before Work goes out of scope. The checks above are EXPECTs, which
  // do not end the test, so a failed one still gets here.
  std::filesystem::current_path(Old);
  EXPECT_TRUE(FolderNames(Work.Path()).empty());
  EXPECT_TRUE(Read().empty());
  EXPECT_EQ(LogCount("the queue folder is not set"), 1u);
  EXPECT_EQ(LogCount("the retry folder is not set"), 1u);
}

TEST_F(QueueDeliveryTest, AFailedAppendRemovesTheWorkFile) {
  // A child process whose files may not grow past 4 KiB, SIGXFSZ ignored so
  // that the write fails instead of ending the process.
  TSMTPConnection Conn = NewConn(kMessage + std::string(20000, 'z'));
  // The limit is set in a child because it holds for a whole process and, once the hard limit is
  // lowered, cannot normally be raised again. The 20054-byte message is written before the fork
  // and is therefore complete.
  const pid_t Child = fork();
  ASSERT_GE(Child, 0);
  if (Child == 0) {
    signal(SIGXFSZ, SIG_IGN);
    rlimit Limit{4096, 4096};
    setrlimit(RLIMIT_FSIZE, &Limit);
    const bool Queued = QueueRemoteDelivery(Conn, "<a@x.test>;<b@y.test>", "");
    // Status 0 means that the queueing returned False, as it should. _exit skips the destructors,
    // so the child does not take down the fixture that the parent still uses.
    _exit(Queued ? 1 : 0);
  }
  int Status = 0;
  ASSERT_EQ(waitpid(Child, &Status, 0), Child);
  ASSERT_TRUE(WIFEXITED(Status));
  EXPECT_EQ(WEXITSTATUS(Status), 0) << "the queueing did not report the failure";
  // Any name counts here, so a work file left under another ending than ".tmp" fails the test too.
  EXPECT_TRUE(FolderNames(Server.OutgoingDir()).empty());
  // Each recipient's file fails on its own and the second is still tried after the first, hence
  // two lines, both written by the child.
  EXPECT_EQ(LogCount("Message was not placed into outgoing queu"), 2u);
}

}  // namespace
}  // namespace qz
