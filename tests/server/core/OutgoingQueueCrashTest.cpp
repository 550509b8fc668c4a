// Queue files under crashes and parallel writers: a queueing process killed
// at random points leaves only whole ".tmp" files, and two processes that
// draw names on one frozen clock replace none of each other's files.
// QZ_FAULT_SWEEP (make test-faults) runs the long forms.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <set>
#include <random>
#include <string>
#include <vector>

#include "base/ServerConfigUnit.h"
#include "server/core/OutgoingQueueUnit.h"
#include "server/core/SMTPUnit.h"
#include "support/FakeTime.h"
#include "support/TestUtil.h"
#include "testsupport/FakeCoreServices.h"
#include "testsupport/ServerFixture.h"

namespace qz {
namespace {

bool LongForm() { return std::getenv("QZ_FAULT_SWEEP") != nullptr; }

// Message K: its number in the subject, then a body whose size varies.
std::string Message(const std::string& Tag, int K) {
  std::string Body;
  const size_t Size = 100 + static_cast<size_t>(K) * 7919 % 30000;
  for (size_t I = 0; I < Size; ++I) Body += static_cast<char>('a' + (I + static_cast<size_t>(K)) % 26);
  return "Subject: " + Tag + "-" + std::to_string(K) + "\r\n\r\n" + Body + "\r\n";
}

class QueueCrashTest : public ::testing::Test {
 protected:
  // Every ".tmp" file as (To line, message) by the reader of the layout.
  std::vector<std::pair<std::string, std::string>> Queued() {
    const test::CommandResult R =
        test::RunCommand(std::string(test::Python3()) + " " + test::ShellQuote(test::DataPath("server/core/queue_reader.py")) +
                         " " + test::ShellQuote(Server.OutgoingDir()) + " 2>&1");
    EXPECT_EQ(R.ExitCode, 0) << R.Output.substr(0, 2000);
    std::vector<std::pair<std::string, std::string>> Files;
    for (const std::string& Line : test::NonEmptyLines(R.Output)) {
      const std::vector<std::string> F = test::SplitTabs(Line);
      if (F.size() == 4) Files.push_back({F[2], test::Unhex(F[3])});
    }
    return Files;
  }
  // The number in a message's subject; -1 when the message is none of ours.
  static int NumberOf(const std::string& Tag, const std::string& Message) {
    const std::string Head = "Subject: " + Tag + "-";
    if (Message.rfind(Head, 0) != 0) return -1;
    return std::atoi(Message.c_str() + Head.size());
  }
  TSMTPConnection Conn(const std::string& File) {
    TSMTPConnection C;
    C.FileName = File;
    C.MailFrom = "<s@local.test>";
    return C;
  }

  test::FixedTimeZone Zone{0};
  test::FakeClock Clock{test::SystemTime(2026, 12, 13, 9, 0, 0)};
  test::TServerFixture Server;
  test::FakeCoreServices Fake{{"BuildQueueFileName", "CountTmpFiles"}};
};

TEST_F(QueueCrashTest, AKilledQueueingLeavesOnlyWholeFiles) {
  const int Total = LongForm() ? 1000 : 60;
  std::vector<std::string> Files;
  for (int K = 0; K < Total; ++K) Files.push_back(Server.TempFile("m" + std::to_string(K), Message("m", K)));
  std::mt19937 Rng(20261213);
  int Done = 0, Kills = 0;
  while (Done < Total) {
    int Acks[2];
    ASSERT_EQ(pipe(Acks), 0);
    const pid_t Child = fork();
    ASSERT_GE(Child, 0);
    if (Child == 0) {
      close(Acks[0]);
      for (int K = Done; K < Total; ++K) {
        TSMTPConnection C = Conn(Files[static_cast<size_t>(K)]);
        if (!QueueRemoteDelivery(C, "<a@x.test>;<b@y.test>", "")) _exit(2);
        if (write(Acks[1], &K, sizeof K) != sizeof K) _exit(3);
      }
      _exit(0);
    }
    close(Acks[1]);
    // Let a few queueings finish, then kill somewhere inside the next one.
    const int Want = static_cast<int>(Rng() % 4);
    int K = -1;
    for (int Got = 0; Got < Want && read(Acks[0], &K, sizeof K) == sizeof K; ++Got) Done = K + 1;
    std::atomic<unsigned> Spin{static_cast<unsigned>(Rng() % 200000)};
    while (Spin.fetch_sub(1, std::memory_order_relaxed) > 0) {
    }
    kill(Child, SIGKILL);
    while (read(Acks[0], &K, sizeof K) == sizeof K) Done = K + 1;  // acknowledged before the kill
    close(Acks[0]);
    int Status = 0;
    ASSERT_EQ(waitpid(Child, &Status, 0), Child);
    ASSERT_FALSE(WIFEXITED(Status) && WEXITSTATUS(Status) != 0) << "queueing failed in the child";
    ++Kills;
  }
  // Every ".tmp" file whole, byte for byte; each finished queueing has both.
  std::map<int, std::set<std::string>> Seen;
  for (const auto& [Fields, Bytes] : Queued()) {
    const int K = NumberOf("m", Bytes);
    ASSERT_TRUE(K >= 0 && K < Total) << Fields;
    EXPECT_EQ(Bytes, Message("m", K));
    EXPECT_TRUE(Fields == "From=<s@local.test>|To=<a@x.test>" || Fields == "From=<s@local.test>|To=<b@y.test>")
        << Fields;
    Seen[K].insert(Fields);
  }
  for (int K = 0; K < Total; ++K) EXPECT_EQ(Seen[K].size(), 2u) << K;
  EXPECT_GT(Kills, 0);
}

TEST_F(QueueCrashTest, TwoProcessesOnOneClockReplaceNoFile) {
  const int PerProcess = LongForm() ? 5000 : 250;
  const std::string File[2] = {Server.TempFile("p0", ""), Server.TempFile("p1", "")};
  pid_t Children[2];
  for (int P = 0; P < 2; ++P) {
    Children[P] = fork();
    ASSERT_GE(Children[P], 0);
    if (Children[P] == 0) {
      const std::string Tag = "p" + std::to_string(P);
      for (int K = 0; K < PerProcess; ++K) {
        test::WriteFileBytes(File[P], Message(Tag, K % 7) + std::to_string(K));
        TSMTPConnection C = Conn(File[P]);
        if (!QueueRemoteDelivery(C, "<a@x.test>", "")) _exit(2);
      }
      _exit(0);
    }
  }
  for (pid_t Child : Children) {
    int Status = 0;
    ASSERT_EQ(waitpid(Child, &Status, 0), Child);
    EXPECT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0);
  }
  std::set<std::string> Messages;
  size_t Count = 0;
  for (const auto& [Fields, Bytes] : Queued()) {
    ++Count;
    Messages.insert(Bytes);
  }
  EXPECT_EQ(Count, 2u * PerProcess);
  EXPECT_EQ(Messages.size(), 2u * PerProcess);  // every queueing's own file
}

}  // namespace
}  // namespace qz
