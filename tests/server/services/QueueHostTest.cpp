// The incoming queue as a process (testsupport/queuehost) with the real
// local delivery: messages that Python drops into the queue folder reach
// each local mailbox and the outgoing queue once, whether the process runs
// through or is killed (SIGKILL) again and again at random points or at
// each step of a delivery's commit and restarted; Python's scan by
// Message-Id counts the copies, and every size.dat agrees with a recount.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>

#include "QZTestPaths.h"
#include "support/ServerRecords.h"
#include "support/TestUtil.h"
#include "testsupport/ServerFixture.h"

namespace qz {
namespace {

using test::UsersCfg;

std::string DropScript() { return std::string(QZ_SOURCE_DIR) + "/tests/support/queue_drop.py"; }

class QueueHostTest : public ::testing::Test {
 protected:
  static test::TServerLayout Layout() {
    test::TServerLayout L;
    L.Domains = {{"example.com", {{"users.cfg", UsersCfg(R"({"records": [{"Aliases": "alice"}, {"Aliases": "bob"}]})")}}}};
    L.StartUnits = false;  // queuehost runs the server; this process only lays out and reads
    return L;
  }

  // Runs queuehost with Args; its exit status (-signal when killed).
  int Host(const std::string& Args) {
    const test::CommandResult R = test::RunCommand(test::ShellQuote(test::BuildFile("testsupport/queuehost")) + " " +
                                                   test::ShellQuote(Server.Root()) + " " + Args + " 2>&1");
    LastOutput = R.Output;
    return R.ExitCode;
  }

  void Drop(const std::string& Prefix, int Count, const std::string& Recipients) {
    const test::CommandResult R =
        test::RunCommand(std::string(test::Python3()) + " " + DropScript() + " drop " +
                         test::ShellQuote(Server.IncomingDir()) + " " + Prefix + " " + std::to_string(Count) +
                         " '<sender@remote.org>' " + test::ShellQuote(Recipients));
    ASSERT_EQ(R.ExitCode, 0) << R.Output;
  }

  // "message-id place" => copies, and the count of unfinished files.
  std::map<std::string, int> Scan(int& Temporary) {
    const test::CommandResult R = test::RunCommand(std::string(test::Python3()) + " " + DropScript() + " scan " +
                                                   test::ShellQuote(Server.ServerDir()) + " 2>&1");
    EXPECT_EQ(R.ExitCode, 0) << R.Output;
    std::map<std::string, int> Copies;
    std::istringstream In(R.Output);
    std::string A, B;
    int N = 0;
    while (In >> A) {
      if (A == "unfinished") {
        In >> B;
        ADD_FAILURE() << "unfinished file " << B;
        continue;
      }
      if (A == "temporary") {
        In >> Temporary;
        continue;
      }
      In >> B >> N;
      Copies[A + " " + B] = N;
    }
    return Copies;
  }

  void WriteSettings(const std::string& Text) {
    std::ofstream(Server.ServerDir() + "queuehost.ini", std::ios::binary | std::ios::trunc) << Text;
  }

  test::TServerFixture Server{Layout()};
  std::string LastOutput;
};

constexpr char kRecipients[] = "<alice@example.com>;<bob@example.com>;<x@remote.org>";

// Each message's copy once in each place, or (only where AllowBad) none
// anywhere and the message set aside in "bad" after its third interrupted
// attempt. The number set aside.
int ExpectEachOnce(const std::map<std::string, int>& Copies, const std::string& Prefix, int Count,
                   bool AllowBad = false) {
  int Bad = 0;
  for (int i = 0; i < Count; ++i) {
    const std::string Id = Prefix + "-" + std::to_string(i) + "@test";
    const bool SetAside = AllowBad && Copies.count(Id + " bad") != 0;
    Bad += SetAside;
    for (const char* Place : {"example.com/alice", "example.com/bob", "outgoing"}) {
      const auto It = Copies.find(Id + " " + Place);
      EXPECT_EQ(It == Copies.end() ? 0 : It->second, SetAside ? 0 : 1) << Id << " in " << Place;
    }
    EXPECT_EQ(Copies.count(Id + " queued"), 0u) << Id;
    if (!AllowBad) {
      EXPECT_EQ(Copies.count(Id + " bad"), 0u) << Id;
    }
  }
  return Bad;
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

// Killed at each step of a commit (after its journal line, its renames, a
// folder's size.dat write, a folder's note in the journal) and restarted:
// each copy once, and the mailbox totals right after the recovery.
TEST_F(QueueHostTest, KilledInsideACommitTheRestartLeavesEachCopyOnceAndTheTotalsRight) {
  const char* Points[] = {"committed:2", "published:1", "published:3", "totals:1", "totals:4", "totalled:2", "totalled:6"};
  int Round = 0;
  for (const char* Point : Points) {
    SCOPED_TRACE(Point);
    const std::string Prefix = "c" + std::to_string(Round++);
    WriteSettings("Domains=example.com\r\nMaxQueueThreads=2\r\n");
    Drop(Prefix, 6, kRecipients);
    EXPECT_NE(Host(std::string("--kill-at ") + Point), 0) << LastOutput;
    ASSERT_EQ(Host(""), 0) << LastOutput;
    int Temporary = -1;
    ExpectEachOnce(Scan(Temporary), Prefix, 6);
    EXPECT_EQ(Temporary, 0);
    EXPECT_EQ(test::SizeFilesAgainstRecount(Server.MailDir()), std::vector<std::string>());
  }
}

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
  EXPECT_LT(ExpectEachOnce(Copies, "kill", kCount, true), kCount / 4);
  EXPECT_EQ(Temporary, 0);
  EXPECT_EQ(test::SizeFilesAgainstRecount(Server.MailDir()), std::vector<std::string>());
}

}  // namespace
}  // namespace qz
