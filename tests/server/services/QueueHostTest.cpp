// The incoming queue as a process (testsupport/queuehost) with the real
// local delivery: messages that Python drops into the queue folder reach
// each local mailbox and the outgoing queue once, whether the process runs
// through or is killed (SIGKILL) again and again at random points or at
// each step of a delivery's commit and restarted, or stopped while its
// threads work; a members-only list, the antivirus bypass list and a
// message held by a scan that could not run take the same road. Python's
// scan by Message-Id counts the copies, and every size.dat agrees with a
// recount.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/MailboxSizeUnit.h"
#include "base/ServerRuntimeUnit.h"
#include "platform/rtl/DateUtils.h"
#include "support/QueueHostRun.h"
#include "support/ServerRecords.h"
#include "support/TestUtil.h"
#include "server/services/MailQueueUnit.h"
#include "testsupport/ServerFixture.h"

namespace qz {
namespace {

using test::UsersCfg;

class QueueHostTest : public ::testing::Test {
 protected:
  static test::TServerLayout Layout() {
    test::TServerLayout L;
    L.Domains = {{"example.com",
                  {{"users.cfg", UsersCfg(R"({"records": [{"Aliases": "alice"}, {"Aliases": "bob"},
                      {"AccountType": 1, "Aliases": "team", "List.MembersOnly": true,
                       "List.MembersFile": "lists/team.txt"}]})")}}}};
    L.ConfigFiles = {{"lists/team.txt", "alice@example.com;3\r\nbob@example.com;3\r\n"}};
    L.StartUnits = false;  // queuehost runs the server; this process only lays out and reads
    return L;
  }

  // Runs queuehost with Args; its exit status (-signal when killed).
  int Host(const std::string& Args) { return test::RunQueueHost(Server.Root(), Args, LastOutput); }

  void Drop(const std::string& Prefix, int Count, const std::string& Recipients,
            const std::string& Sender = "<sender@remote.org>") {
    test::DropQueueMessages(Server.IncomingDir(), Prefix, Count, Sender, Recipients);
  }

  // "message-id place" => copies, and the count of unfinished files.
  std::map<std::string, int> Scan(int& Temporary) {
    const test::TQueueCopies Found = test::ScanQueueCopies(Server.ServerDir());
    for (const std::string& Name : Found.Unfinished) ADD_FAILURE() << "unfinished file " << Name;
    Temporary = Found.Temporary;
    return Found.Copies;
  }

  void WriteSettings(const std::string& Text) {
    std::ofstream(Server.ServerDir() + "queuehost.ini", std::ios::binary | std::ios::trunc) << Text;
  }

  test::TServerFixture Server{Layout()};
  std::string LastOutput;
};

constexpr char kRecipients[] = "<alice@example.com>;<bob@example.com>;<x@remote.org>";

// Each message's copy once in each place, or none anywhere and the message
// whole in Elsewhere ("bad" after its third interrupted attempt, "queued"
// still waiting; nullptr: neither is allowed). The number found there.
int ExpectEachOnce(const std::map<std::string, int>& Copies, const std::string& Prefix, int Count,
                   const char* Elsewhere = nullptr) {
  int Found = 0;
  for (int i = 0; i < Count; ++i) {
    const std::string Id = Prefix + "-" + std::to_string(i) + "@test";
    const bool There = Elsewhere != nullptr && Copies.count(Id + " " + Elsewhere) != 0;
    Found += There;
    for (const char* Place : {"example.com/alice", "example.com/bob", "outgoing"}) {
      const auto It = Copies.find(Id + " " + Place);
      EXPECT_EQ(It == Copies.end() ? 0 : It->second, There ? 0 : 1) << Id << " in " << Place;
    }
    for (const std::string Place : {"queued", "bad"}) {
      if (Elsewhere == nullptr || Place != Elsewhere) {
        EXPECT_EQ(Copies.count(Id + " " + Place), 0u) << Id << " " << Place;
      }
    }
  }
  return Found;
}

TEST_F(QueueHostTest, DroppedMessagesReachEveryMailboxAndTheOutgoingQueueOnce) {
  WriteSettings("Domains=example.com\r\nMaxQueueThreads=4\r\n");
  Drop("plain", 20, kRecipients);
  ASSERT_EQ(Host(""), 0) << LastOutput;
  EXPECT_NE(LastOutput.find("delivered 20"), std::string::npos) << LastOutput;
  int Temporary = -1;
  const std::map<std::string, int> Copies = Scan(Temporary);
  ExpectEachOnce(Copies, "plain", 20);
  EXPECT_EQ(Temporary, 0);
  EXPECT_EQ(test::SizeFilesAgainstRecount(Server.MailDir()), std::vector<std::string>());
}

// The scan of a finished run takes a copy for the message dropped only when
// it holds that message's bytes, and reports whatever lies in temp/ (but
// the name share file) or in the queue's work folder; so does the scan by
// place.
TEST_F(QueueHostTest, TheScanReportsACopyNotAsDroppedAndAnyFileInTemp) {
  WriteSettings("Domains=example.com\r\nMaxQueueThreads=1\r\n");
  Drop("scan", 1, kRecipients);
  ASSERT_EQ(Host(""), 0) << LastOutput;
  auto OnlyMessage = [](const std::string& Folder) {
    std::vector<std::string> Found;
    for (const auto& E : std::filesystem::directory_iterator(Folder))
      if (E.path().extension() == ".tmp") Found.push_back(E.path().string());
    EXPECT_EQ(Found.size(), 1u) << Folder;
    return Found.empty() ? std::string() : Found[0];
  };
  const std::string Alice = OnlyMessage(Server.MailDir() + "example.com/alice");
  const std::string Bob = OnlyMessage(Server.MailDir() + "example.com/bob");
  const std::string Outgoing = OnlyMessage(Server.OutgoingDir());
  ASSERT_FALSE(Alice.empty() || Bob.empty() || Outgoing.empty());
  const std::string Left = Server.TempDir() + "left.tmp";
  const std::map<std::string, int> Want = {
      {"scan-0@test example.com/alice", 1}, {"scan-0@test example.com/bob", 1}, {"scan-0@test outgoing", 1}};

  const struct {
    const char* What;
    std::string Path;                              // the file changed or written
    std::function<std::string(std::string)> Edit;  // its new bytes from its old (from alice's copy for a new file)
    bool Mismatch;
  } Cases[] = {
      {"as delivered", Alice, [](std::string B) { return B; }, false},
      {"followed by the tail of a longer message", Alice, [](std::string B) { return B + "longer one\r\n"; }, true},
      {"cut short", Bob, [](std::string B) { return B.substr(0, B.size() - 1); }, true},
      {"another subject", Bob,
       [](std::string B) { return B.replace(B.find("Subject: message 0"), 18, "Subject: message 1"); }, true},
      {"a personal To: and a field of the server's", Bob,
       [](std::string B) {
         const std::string To = "To: <alice@example.com>, <bob@example.com>, <x@remote.org>";
         return "Received: from here\r\n" + B.replace(B.find(To), To.size(), "To: Bob <bob@example.com>");
       },
       false},
      {"an outgoing copy with another body", Outgoing,
       [](std::string B) { return B.replace(B.rfind("text of"), 4, "TEXT"); }, true},
      {"an outgoing copy without its leading lines", Outgoing,
       [](std::string B) { return B.substr(B.find("\r\nFrom: sender") + 2); }, true},
      {"a copy left in temp/", Left, [](std::string B) { return B; }, false},
      {"a copy left in the queue's work folder", Server.IncomingDir() + "work/left.tmp",
       [](std::string B) { return B; }, false},
  };
  std::filesystem::create_directories(Server.IncomingDir() + "work/");
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.What);
    const bool New = !std::filesystem::exists(C.Path);
    const std::string Before = test::ReadFileBytes(New ? Alice : C.Path);
    test::WriteFileBytes(C.Path, C.Edit(Before));
    const test::TQueueCopies Found = test::ScanQueueCopies(Server.ServerDir(), false);
    EXPECT_EQ(Found.Copies, Want);
    const std::string Relative = C.Path.substr(Server.ServerDir().size());
    EXPECT_EQ(Found.Mismatched, C.Mismatch ? std::vector<std::string>{Relative} : std::vector<std::string>());
    EXPECT_EQ(Found.Unfinished, New ? std::vector<std::string>{Relative} : std::vector<std::string>());
    EXPECT_EQ(Found.Temporary, New ? 1 : 0);
    // The road table's scan by place fails a run on the same files.
    int Unfinished = -1;
    test::ScanQueuePlaces(Server.ServerDir(), &Unfinished);
    EXPECT_EQ(Unfinished, New ? 1 : 0);
    if (New)
      std::filesystem::remove(C.Path);
    else
      test::WriteFileBytes(C.Path, Before);
  }
}

// Killed at each step of a commit (after its journal line, its renames, a
// folder's size.dat write, a folder's note in the journal) and restarted:
// each copy once, and the mailbox totals right after the recovery. Each
// point in a server folder of its own, so a fault shows at its own point.
class QueueHostCommitKillTest : public QueueHostTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(QueueHostCommitKillTest, KilledInsideACommitTheRestartLeavesEachCopyOnceAndTheTotalsRight) {
  WriteSettings("Domains=example.com\r\nMaxQueueThreads=2\r\n");
  Drop("c", 6, kRecipients);
  EXPECT_NE(Host(std::string("--kill-at ") + GetParam()), 0) << LastOutput;
  ASSERT_EQ(Host(""), 0) << LastOutput;
  int Temporary = -1;
  ExpectEachOnce(Scan(Temporary), "c", 6);
  EXPECT_EQ(Temporary, 0);
  EXPECT_EQ(test::SizeFilesAgainstRecount(Server.MailDir()), std::vector<std::string>());
}

INSTANTIATE_TEST_SUITE_P(Points, QueueHostCommitKillTest,
                         ::testing::Values("committed:2", "published:1", "published:3", "totals:1", "totals:4",
                                           "totalled:2", "totalled:6"),
                         [](const ::testing::TestParamInfo<const char*>& Info) {
                           std::string Name = Info.param;
                           Name[Name.find(':')] = '_';
                           return Name;
                         });

// Killed at a point of a commit (a message's pass or a list batch), then a
// rescan of the whole mail root by another process (this one) writes every
// size.dat from the files it finds, published or not yet counted, before
// the restart recovers the commit: the totals end equal to a recount, and
// each copy is there once. A row "P+recovery:1" is killed again in the
// first recovery, with a second rescan before the last run.
class QueueHostRescanAfterKillTest : public QueueHostTest, public ::testing::WithParamInterface<const char*> {
 protected:
  void Rescan() {
    int64_t Size = 0, Count = 0;
    GetFolderSize(Server.MailDir(), Size, Count, false, true, true, true);
  }
};

TEST_P(QueueHostRescanAfterKillTest, ARescanBetweenTheKillAndTheRecoveryCountsNothingTwice) {
  WriteSettings("Domains=example.com\r\nMaxQueueThreads=1\r\n");
  const std::string Row = GetParam();
  const bool ListRow = Row.rfind("batch-", 0) == 0;
  if (ListRow)
    Drop("post", 1, "<team@example.com>", "<alice@example.com>");
  else
    Drop("r", 2, kRecipients);
  for (size_t Start = 0; Start < Row.size();) {
    const size_t Plus = std::min(Row.find('+', Start), Row.size());
    EXPECT_NE(Host("--kill-at " + Row.substr(Start, Plus - Start)), 0) << LastOutput;
    Rescan();
    Start = Plus + 1;
  }
  ASSERT_EQ(Host(""), 0) << LastOutput;
  EXPECT_EQ(test::SizeFilesAgainstRecount(Server.MailDir()), std::vector<std::string>());
  int Temporary = -1;
  const std::map<std::string, int> Copies = Scan(Temporary);
  EXPECT_EQ(Temporary, 0);
  if (ListRow) {
    EXPECT_EQ(Copies, (std::map<std::string, int>{{"post-0@test example.com/bob", 1}}));
  } else {
    ExpectEachOnce(Copies, "r", 2);
  }
  // A run with nothing to do changes no total.
  ASSERT_EQ(Host(""), 0) << LastOutput;
  EXPECT_EQ(test::SizeFilesAgainstRecount(Server.MailDir()), std::vector<std::string>());
}

INSTANTIATE_TEST_SUITE_P(Points, QueueHostRescanAfterKillTest,
                         ::testing::Values("commit:1", "committed:1", "published:1", "published:2", "totals:1",
                                           "totals:2", "totalled:1", "totalled:2", "totalled:4", "renamed:1",
                                           "published:1+recovery:1", "totals:1+recovery:1", "batch-work:1",
                                           "batch-store:1", "batch-recorded:1", "batch-published:1",
                                           "batch-totals:1", "batch-totals:2", "batch-totalled:1",
                                           "batch-totalled:2", "batch-committed:1"),
                         [](const ::testing::TestParamInfo<const char*>& Info) {
                           std::string Name;
                           for (const char C : std::string(Info.param))
                             Name += std::isalnum(static_cast<unsigned char>(C)) ? C : '_';
                           return Name;
                         });

TEST_F(QueueHostTest, KilledAtRandomPointsAndRestartedEachMessageArrivesOnce) {
  WriteSettings("Domains=example.com\r\nMaxQueueThreads=2\r\n");
  constexpr int kCount = 40;
  Drop("kill", kCount, kRecipients);
  std::mt19937 Random(20261213);
  int Runs = 0, Killed = 0;
  for (; Runs < 400; ++Runs) {
    const int Status = Host("--kill-after " + std::to_string(5 + Random() % 60));
    if (Status == 0) break;
    ++Killed;
  }
  ASSERT_LT(Runs, 400) << "the queue never emptied: " << LastOutput;
  EXPECT_GT(Killed, 5);
  // A run without kills finishes whatever the last one left.
  ASSERT_EQ(Host(""), 0) << LastOutput;
  int Temporary = -1;
  const std::map<std::string, int> Copies = Scan(Temporary);
  // A message caught by three kills is set aside whole; most are not.
  EXPECT_LT(ExpectEachOnce(Copies, "kill", kCount, "bad"), kCount / 4);
  EXPECT_EQ(Temporary, 0);
  EXPECT_EQ(test::SizeFilesAgainstRecount(Server.MailDir()), std::vector<std::string>());
}

// A message claimed again after an undone attempt and killed before its
// journal's start line is undone at the next start like any unfinished pass;
// a run that ended with a claimed file left would say so by its exit code.
TEST_F(QueueHostTest, AMessageKilledRightAfterItsClaimIsNeverStuck) {
  WriteSettings("Domains=example.com\r\nMaxQueueThreads=1\r\n");
  Drop("claim", 1, kRecipients);
  EXPECT_NE(Host("--kill-at journal:1"), 0) << LastOutput;
  EXPECT_NE(Host("--kill-at claimed:1"), 0) << LastOutput;
  ASSERT_EQ(Host(""), 0) << LastOutput;
  int Temporary = -1;
  ExpectEachOnce(Scan(Temporary), "claim", 1);
  EXPECT_EQ(Temporary, 0);
  EXPECT_EQ(test::SizeFilesAgainstRecount(Server.MailDir()), std::vector<std::string>());
}

// The server stopped while four threads deliver: each message is delivered
// whole or still waits, none half done, none lost; the next run delivers
// the rest once.
TEST_F(QueueHostTest, StoppedWhileFourThreadsDeliverEachMessageArrivesOnceOrWaits) {
  WriteSettings("Domains=example.com\r\nMaxQueueThreads=4\r\n");
  constexpr int kCount = 500;
  Drop("stop", kCount, kRecipients);
  ASSERT_EQ(Host("--stop-at committed:100"), 0) << LastOutput;
  int Temporary = -1;
  const int Waiting = ExpectEachOnce(Scan(Temporary), "stop", kCount, "queued");
  EXPECT_EQ(Temporary, 0);
  // The stop came after the 100th commit; the passes under way when it came
  // may finish or leave their messages queued.
  EXPECT_GT(Waiting, 0);
  EXPECT_LE(Waiting, kCount - 100);
  EXPECT_EQ(test::SizeFilesAgainstRecount(Server.MailDir()), std::vector<std::string>());
  ASSERT_EQ(Host(""), 0) << LastOutput;
  ExpectEachOnce(Scan(Temporary), "stop", kCount);
  EXPECT_EQ(Temporary, 0);
  EXPECT_EQ(test::SizeFilesAgainstRecount(Server.MailDir()), std::vector<std::string>());
}

// The members-only list "team" (alice and bob may post): a member's post
// reaches the other member, a stranger's is dropped without a reply.
TEST_F(QueueHostTest, AMembersOnlyListTakesPostsOfItsMembersOnly) {
  WriteSettings("Domains=example.com\r\nMaxQueueThreads=2\r\n");
  Drop("member", 1, "<team@example.com>", "<alice@example.com>");
  Drop("stranger", 1, "<team@example.com>", "<x@remote.org>");
  ASSERT_EQ(Host(""), 0) << LastOutput;
  int Temporary = -1;
  const std::map<std::string, int> Copies = Scan(Temporary);
  EXPECT_EQ(Temporary, 0);
  const auto It = Copies.find("member-0@test example.com/bob");
  EXPECT_EQ(It == Copies.end() ? 0 : It->second, 1);
  for (const auto& [Where, N] : Copies) {
    EXPECT_EQ(Where.rfind("stranger-", 0), std::string::npos) << Where << " " << N;
    EXPECT_EQ(Where.find(" outgoing"), std::string::npos) << Where << " " << N;  // no reply to anyone
  }
}

// A scanner that cannot run holds the message, except for a sender in the
// configuration folder's virus bypass list.
TEST_F(QueueHostTest, TheVirusBypassListSkipsTheScanOfAMatchingMessage) {
  WriteSettings("Domains=example.com\r\nAntivirusEnabled=1\r\nScanner=" + Server.AppDir() +
                "no-such-scanner|%s|1;error=2\r\n");
  std::ofstream(Server.ConfigDir() + "virusbypass.dat", std::ios::binary) << "friend@remote.org\r\n";
  Drop("friend", 1, kRecipients, "<friend@remote.org>");
  Drop("other", 1, kRecipients);
  ASSERT_EQ(Host(""), 0) << LastOutput;
  int Temporary = -1;
  const std::map<std::string, int> Copies = Scan(Temporary);
  ExpectEachOnce(Copies, "friend", 1);
  EXPECT_EQ(Copies.count("other-0@test hold"), 1u);
  EXPECT_EQ(Copies.count("other-0@test example.com/alice"), 0u);
  EXPECT_EQ(Temporary, 0);
}

// The server's rule forwards every message; the scan runs after the rules.
// A message held because its scan could not run has forwarded nothing; moved
// back with the scanner there it is delivered and forwarded once.
TEST_F(QueueHostTest, AMessageHeldByAFailedScanHasForwardedNothing) {
  const std::string Db = Server.AppDir() + "avdb";
  std::filesystem::create_directories(Db);
  std::ofstream(Db + "/test.ndb", std::ios::binary) << "Test-Signature:0:*:" << test::Hex("no such bytes") << "\n";
  std::ofstream(Server.ConfigDir() + "filter.dat", std::ios::binary) << "4(F=watch%40remote.org):*\r\n";
  auto Settings = [&](const std::string& Program) {
    WriteSettings("Domains=example.com\r\nEnableGlobalRules=1\r\nAntivirusEnabled=1\r\nAntivirusAfterRules=1\r\n"
                  "Scanner=" + Program + "|--no-summary -d " + Db + " %s|1;error=2\r\n");
  };
  Drop("held", 1, "<alice@example.com>");
  Settings(Server.AppDir() + "no-such-clamscan");
  ASSERT_EQ(Host(""), 0) << LastOutput;
  int Temporary = -1;
  EXPECT_EQ(Scan(Temporary), (std::map<std::string, int>{{"held-0@test hold", 1}}));
  EXPECT_EQ(Temporary, 0);

  const std::string Hold = Server.IncomingDir() + "hold/";
  for (const auto& E : std::filesystem::directory_iterator(Hold))
    std::filesystem::rename(E.path(), Server.IncomingDir() + E.path().filename().string());
  Settings("clamscan");
  ASSERT_EQ(Host(""), 0) << LastOutput;
  EXPECT_EQ(Scan(Temporary),
            (std::map<std::string, int>{{"held-0@test example.com/alice", 1}, {"held-0@test outgoing", 1}}));
  EXPECT_EQ(Temporary, 0);
  EXPECT_EQ(test::SizeFilesAgainstRecount(Server.MailDir()), std::vector<std::string>());
}

// A content filter appends a line to a counted file below the mail root
// outside the pass's transaction; a pass killed after the line and before
// its totals is undone, and the restart's recovery measures the file's
// folder anew: the totals equal a recount. The line stays (a write outside
// the pass, like a program the filter runs) and the pass run again writes
// its own: three lines for two messages.
TEST_F(QueueHostTest, AFilterAppendKilledBeforeItsTotalsHasItsFolderMeasuredAnew) {
  const std::string Log = Server.MailDir() + "logs/filter.tmp";
  std::ofstream(Server.ConfigDir() + "contentfilter.xml", std::ios::binary)
      << "<?xml version=\"1.0\"?>\r\n<CONTENTFILTER><FILTER><ACTIVE>1</ACTIVE><TITLE>log</TITLE>"
         "<CONDITION><EXPRESSION>0</EXPRESSION><HEADERTYPE>2</HEADERTYPE><CONTAINTYPE>4</CONTAINTYPE>"
         "<CONTAIN>message</CONTAIN></CONDITION><APPEND><APPENDFILE>"
      << Log << "</APPENDFILE><APPENDTEXT>%%subject%%</APPENDTEXT></APPEND></FILTER></CONTENTFILTER>\r\n";
  WriteSettings("Domains=example.com\r\nMaxQueueThreads=1\r\nContentFiltersEnabled=1\r\n");
  Drop("log", 2, kRecipients);
  EXPECT_NE(Host("--kill-at appended:1"), 0) << LastOutput;
  ASSERT_TRUE(std::filesystem::exists(Log)) << "killed after the line";
  ASSERT_EQ(Host(""), 0) << LastOutput;
  int Temporary = -1;
  ExpectEachOnce(Scan(Temporary), "log", 2);
  EXPECT_EQ(Temporary, 0);
  EXPECT_EQ(test::SizeFilesAgainstRecount(Server.MailDir()), std::vector<std::string>());
  const std::string Lines = test::ReadFileBytes(Log);
  EXPECT_EQ(std::count(Lines.begin(), Lines.end(), '\n'), 3) << Lines;
}

// The messages queued in QueueDir by their Message-Id, as dropped.
std::map<std::string, std::string> QueuedMessages(const std::string& QueueDir) {
  std::map<std::string, std::string> Messages;
  for (const auto& E : std::filesystem::directory_iterator(QueueDir)) {
    if (E.path().extension() != ".tmp") continue;
    const std::string Bytes = test::ReadFileBytes(E.path().string());
    const size_t At = Bytes.find("Message-Id: <");
    if (At != std::string::npos) Messages[Bytes.substr(At + 13, Bytes.find('>', At) - At - 13)] = Bytes;
  }
  return Messages;
}

// Two processes, each with a queue of its own, deliver into the same
// mailboxes at once, drawing their file names from the same clock: no copy
// is lost or overwritten, each ends with the message it stands for and no
// more, and every size.dat agrees with a recount. The two queues hold
// messages of different lengths, so that a copy written over by the other
// process's shows. make queue-load runs QZ_QUEUE_LOAD messages in all.
TEST_F(QueueHostTest, TwoProcessesDeliveringIntoOneMailFolderKeepEveryCopyWhole) {
  const char* Load = getenv("QZ_QUEUE_LOAD");
  const int Count = Load != nullptr ? std::max(2, atoi(Load)) / 2 : 150;
  WriteSettings("Domains=example.com\r\nMaxQueueThreads=4\r\n");
  const std::string One = Server.ServerDir() + "queue/one/", Two = Server.ServerDir() + "queue/two/";
  // The long body lies outside the server folder, whose temp/ must end empty.
  const std::string Long = Server.Root() + "/long.txt";
  test::WriteFileBytes(Long, "\r\n" + std::string(6000, 'L') + "\r\n");
  test::DropQueueMessages(One, "short", Count, "<sender@remote.org>", kRecipients);
  test::DropQueueMessages(Two, "long", Count, "<sender@remote.org>", kRecipients, Long);
  std::map<std::string, std::string> Sent = QueuedMessages(One);
  Sent.merge(QueuedMessages(Two));
  ASSERT_EQ(Sent.size(), static_cast<size_t>(2 * Count));

  std::vector<int> Statuses;
  std::vector<std::string> Outputs;
  test::RunQueueHostsTogether(Server.Root(), {"--queue " + One, "--queue " + Two}, Statuses, Outputs);
  for (size_t i = 0; i < Statuses.size(); ++i) EXPECT_EQ(Statuses[i], 0) << Outputs[i];
  int Temporary = -1;
  const std::map<std::string, int> Copies = Scan(Temporary);
  ExpectEachOnce(Copies, "short", Count);
  ExpectEachOnce(Copies, "long", Count);
  EXPECT_EQ(Temporary, 0);

  int Whole = 0;
  for (const char* Box : {"example.com/alice/", "example.com/bob/"}) {
    for (const auto& E : std::filesystem::directory_iterator(Server.MailDir() + Box)) {
      if (E.path().extension() != ".tmp") continue;
      const std::string Copy = test::ReadFileBytes(E.path().string());
      const size_t At = Copy.find("Message-Id: <");
      const std::string Id = At == std::string::npos ? "" : Copy.substr(At + 13, Copy.find('>', At) - At - 13);
      const auto It = Sent.find(Id);
      if (It == Sent.end()) {
        ADD_FAILURE() << E.path() << " holds no message sent";
        continue;
      }
      const std::string& Message = It->second;
      const bool EndsWithIt = Copy.size() >= Message.size() &&
                              Copy.compare(Copy.size() - Message.size(), Message.size(), Message) == 0;
      EXPECT_TRUE(EndsWithIt) << E.path() << " is not " << Id << ": " << Copy.size() << " bytes";
      Whole += EndsWithIt;
    }
  }
  EXPECT_EQ(Whole, 4 * Count);
  EXPECT_EQ(test::SizeFilesAgainstRecount(Server.MailDir()), std::vector<std::string>());
}

// A queue folder has one runner. While a process runs it (here this test,
// whose server start-up took the folder, with one pass held by a hook at
// its first record: its message claimed, its journal and a work file
// written, and a working copy in the work folder that the journal does not
// name yet), a second runner is refused with its message and exit code 4
// and touches nothing: the held pass, which a recovery would undo, and the
// queued messages stay as they are. The first then delivers every message
// once; what it leaves in its work folder goes with the next runner's
// start, which leaves temp/ alone. A runner killed with SIGKILL lets the folder go with its process:
// the next start recovers and delivers.
TEST_F(QueueHostTest, ASecondRunnerOfOneQueueFolderIsRefusedAndAKilledOneIsNot) {
  WriteSettings("Domains=example.com\r\nMaxQueueThreads=4\r\n");
  Drop("owned", 6, kRecipients);
  {
    test::TServerLayout Runner = Layout();
    Runner.ExistingRoot = Server.Root();
    Runner.StartUnits = true;
    Runner.Config = [](TServerConfig& C) { C.MaxQueueThreads = -1; };  // holds the folder, runs no thread yet
    test::TServerFixture First(Runner);
    EXPECT_FALSE(IncomingQueueRefused());
    std::mutex Lock;
    std::condition_variable Changed;
    std::string Held;  // the held pass's base name
    bool Release = false, Idle = false;
    IncomingQueue().Point = [&](const char* Point, const std::string& Base) {
      std::unique_lock<std::mutex> Guard(Lock);
      if (std::string(Point) == "idle") Idle = true;
      if (std::string(Point) == "recorded" && Held.empty()) {
        Held = Base;
        Changed.notify_all();
        Changed.wait(Guard, [&] { return Release; });
      }
      Changed.notify_all();
    };
    First.Config()->MaxQueueThreads = 1;
    StartIncomingQueueThread();
    {
      std::unique_lock<std::mutex> Guard(Lock);
      Changed.wait(Guard, [&] { return !Held.empty(); });
    }
    const std::string Copy = IncomingQueueWorkDir() + "copy.tmp";
    std::filesystem::create_directories(IncomingQueueWorkDir());
    test::WriteFileBytes(Copy, "a working copy on its way");
    const std::string Journal = test::ReadFileBytes(Held + ".jnl");
    std::map<std::string, bool> Work;  // the work files the journal names, and whether each is there
    for (std::string Line : test::NonEmptyLines(Journal)) {
      if (!Line.empty() && Line.back() == '\r') Line.pop_back();
      if (Line.rfind("W ", 0) == 0) Work[Line.substr(2)] = std::filesystem::exists(Line.substr(2));
    }
    ASSERT_TRUE(std::count_if(Work.begin(), Work.end(), [](const auto& W) { return W.second; }) > 0) << Journal;

    EXPECT_EQ(Host(""), 4) << LastOutput;
    EXPECT_NE(LastOutput.find("is run by another process"), std::string::npos) << LastOutput;
    EXPECT_EQ(CountTmpFiles(ShortStr(Server.IncomingDir()), false), 5) << "the refused runner took nothing";
    EXPECT_EQ(test::ReadFileBytes(Held + ".jnl"), Journal);
    EXPECT_TRUE(std::filesystem::exists(Held + ".tm$"));
    EXPECT_FALSE(std::filesystem::exists(Held + ".tmp"));
    for (const auto& [File, There] : Work) EXPECT_EQ(std::filesystem::exists(File), There) << File;
    EXPECT_EQ(test::ReadFileBytes(Copy), "a working copy on its way");

    std::unique_lock<std::mutex> Guard(Lock);
    Release = true;
    Changed.notify_all();
    Changed.wait(Guard, [&] { return Idle; });
  }
  IncomingQueue().Point = nullptr;
  // A process that only drops messages writes its working copies in temp/:
  // the runner's start-up leaves them.
  const std::string Dropping = Server.TempFile("dropping.tmp", "a message on its way in");
  ASSERT_EQ(Host(""), 0) << LastOutput;
  EXPECT_EQ(test::ReadFileBytes(Dropping), "a message on its way in");
  std::filesystem::remove(Dropping);
  int Temporary = -1;
  ExpectEachOnce(Scan(Temporary), "owned", 6);
  EXPECT_EQ(Temporary, 0);

  Drop("killed", 4, kRecipients);
  EXPECT_NE(Host("--kill-at committed:2"), 0) << LastOutput;
  ASSERT_EQ(Host(""), 0) << "a restart after a kill is never refused\n" << LastOutput;
  ExpectEachOnce(Scan(Temporary), "killed", 4);
  EXPECT_EQ(test::SizeFilesAgainstRecount(Server.MailDir()), std::vector<std::string>());
}

// The processes of a server folder draw the names of their files from
// shares that temp/names.seq hands out. A process that cannot use that file
// (here a folder stands in its place) says so in the server log and runs no
// queue, as when another process runs it; once the file can be used, it
// runs the queue.
TEST_F(QueueHostTest, AProcessThatCannotUseTheNameSharesRunsNoQueue) {
  WriteSettings("Domains=example.com\r\nMaxQueueThreads=4\r\n");
  Drop("shares", 4, kRecipients);
  const std::string Share = Server.TempDir() + kNameShareFileName;
  std::filesystem::create_directories(Share);
  EXPECT_EQ(Host(""), 4) << LastOutput;
  EXPECT_EQ(CountTmpFiles(ShortStr(Server.IncomingDir()), false), 4) << "the refused runner took nothing";
  int Said = 0;
  for (const std::string& Line : Server.LogLines(0, platform::Date()))
    Said += (Line.find("Unique names: the share file " + Share + " cannot be used") != std::string::npos) +
            (Line.find("Incoming queue: the name shares cannot be used") != std::string::npos);
  EXPECT_EQ(Said, 2);

  std::filesystem::remove(Share);
  ASSERT_EQ(Host(""), 0) << LastOutput;
  int Temporary = -1;
  ExpectEachOnce(Scan(Temporary), "shares", 4);
  EXPECT_TRUE(std::filesystem::is_regular_file(Share));
}

}  // namespace
}  // namespace qz
