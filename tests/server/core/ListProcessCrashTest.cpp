// List posts through the incoming queue, cut short: a child process runs the
// queue with the real local delivery and list processing (header edits of a
// moderated post, a post held for approval with its request to the owner,
// an owner's approval, a copy to the owner) and dies at its N-th file write
// or rename, for every N. The distribution stands in as a job file published
// with the delivery. After the queue's recovery and a run without death,
// every post went out and every copy arrived once, the held post is held
// once, the approved one is gone from its list, and no working copy, header
// edit or claim is left anywhere.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/ServerConfigUnit.h"
#include "base/ServerRuntimeUnit.h"
#include "platform/rtl/DateUtils.h"
#include "platform/win/Files.h"
#include "server/core/CoreServicesUnit.h"
#include "server/core/DeliveryTransactionUnit.h"
#include "server/core/SMTPUnit.h"
#include "server/services/MailQueueUnit.h"
#include "support/FakeTime.h"
#include "support/ServerRecords.h"
#include "support/TestUtil.h"
#include "testsupport/ServerFixture.h"

namespace qz {
namespace {

namespace fs = std::filesystem;

// example.com: boss owns plain (a copy of each post to its owner), mod
// (held on the server unless the subject holds the password "s3cret") and
// nopw (every post held).
test::TServerLayout Layout() {
  test::TServerLayout L;
  L.Domains = {{"example.com", {{"users.cfg", test::UsersCfg(R"({"records": [
      {"Aliases": "ann"}, {"Aliases": "boss"},
      {"AccountType": 1, "Aliases": "plain", "List.MembersFile": "lists/members.txt",
       "List.CopyToOwner": true, "List.Owner": "boss@example.com"},
      {"AccountType": 1, "Aliases": "mod", "List.MembersFile": "lists/members.txt", "List.Moderated": true,
       "List.ServerModerated": true, "List.Password": "s3cret", "List.Owner": "boss@example.com"},
      {"AccountType": 1, "Aliases": "nopw", "List.MembersFile": "lists/members.txt", "List.Moderated": true,
       "List.ServerModerated": true, "List.Owner": "boss@example.com"}
    ]})")}}}};
  L.ConfigFiles = {{"lists/members.txt", "ann@example.com\r\n"}};
  L.Config = [](TServerConfig& C) {
    C.AntispamEnabled = false;
    C.AntivirusEnabled = false;
    C.ContentFiltersEnabled = false;
    C.MaxQueueThreads = -1;  // the test starts the thread itself
  };
  return L;
}

constexpr char kHeldId[] = "202612130900000001.tmp";

class ListProcessCrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FThreads = ThreadCount();
    CoreServiceHooks().DistributeListMessage = [this](TSMTPConnection& Conn, TAccountRecord&, const TShortString&) {
      TShortString Work;
      GetUniqueFileName(JobDir(), ".jbn", true, Work);
      NoteDeliveryWorkFile(Work);
      fs::copy_file(std::string(Conn.FileName), std::string(Work));
      std::string Final = Work.substr(0, Work.size() - 4) + ".job";
      PublishDeliveredFile(Work, Final, TPublishKind::ListJob);
    };
  }
  void TearDown() override { IncomingQueue().Point = nullptr; }

  std::string JobDir() const { return Server.ServerDir() + "jobs/"; }
  std::string ListFolder(const std::string& List) const { return Server.MailDir() + "example.com/" + List + "/"; }

  // The folders as before a run: the held post of mod, the four messages
  // queued.
  void Prepare() {
    Server.Config()->MaxQueueThreads = -1;  // queued, not taken before the run
    for (const std::string& Dir : {Server.MailDir(), Server.TempDir(), Server.IncomingDir(), JobDir()}) {
      fs::remove_all(Dir);
      fs::create_directories(Dir);
    }
    fs::create_directories(ListFolder("mod"));
    test::WriteFileBytes(ListFolder("mod") + kHeldId, Message("held", "mod", "Held post"));
    Queue(Message("plain", "plain", "Plain post"), "plain");
    Queue(Message("edited", "mod", "s3cret Edited post", "Thread-Topic: t\r\nX-Approved: wrong\r\n"), "mod");
    Queue(Message("approval", "mod", std::string("Re: $$msg-id:") + kHeldId + "$$ Held post s3cret"), "mod",
          "<boss@example.com>");
    Queue(Message("request", "nopw", "Needs approval"), "nopw");
  }
  static std::string Message(const std::string& Id, const std::string& List, const std::string& Subject,
                             const std::string& Extra = "") {
    return "From: ann@example.com\r\nTo: " + List + "@example.com\r\nMessage-Id: <" + Id + "@test>\r\nSubject: " +
           Subject + "\r\n" + Extra + "\r\nBody of " + Id + "\r\n";
  }
  void Queue(const std::string& Text, const std::string& List, const std::string& From = "<ann@example.com>") {
    const std::string Source = Server.ServerDir() + "source.eml";
    test::WriteFileBytes(Source, Text);
    TSMTPConnection Conn;
    Conn.FileName = Source;
    Conn.MailFrom = From;
    Conn.Recipients = "<" + List + "@example.com>;";
    Conn.RecipientCount = 1;
    Conn.SessionID = "S" + std::to_string(++FCount);
    Conn.RemoteIP = "192.0.2.7";
    Conn.Size = static_cast<int32_t>(Text.size());
    ASSERT_TRUE(EnqueueIncoming(Conn, false, "", false));
    fs::remove(Source);
  }

  // Runs the queue thread until the queue folder has nothing to take.
  void Drain() {
    Server.Config()->MaxQueueThreads = 0;
    IncomingQueue().Point = [this](const char* Point, const std::string& Base) {
      if (FObserve) FObserve(Point, Base);
      if (std::string(Point) != "idle") return;
      std::lock_guard<std::mutex> Guard(FLock);
      FIdle.notify_all();
    };
    StartIncomingQueueThread();
    std::unique_lock<std::mutex> Guard(FLock);
    FIdle.wait(Guard, [] { return IncomingQueueThreadCount() == 0; });
  }

  static size_t ThreadCount() {
    size_t Count = 0;
    for (const auto& E : fs::directory_iterator("/proc/self/task")) Count += E.is_directory() ? 1 : 0;
    return Count;
  }

  // The exit code of a child that drains the queue and dies at its N-th write
  // (KillAtFileWriteExitCode when it did). The queue thread of the run
  // before has ended first: a child forked while it still ran could inherit
  // a lock it held.
  int RunChild(uint64_t N) {
    while (ThreadCount() > FThreads) std::this_thread::yield();
    const pid_t Pid = fork();
    if (Pid == 0) {
      platform::SetKillAtFileWrite(N);
      Drain();
      _exit(0);
    }
    int Status = 0;
    waitpid(Pid, &Status, 0);
    return WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
  }

  // Message-Id => copies among the files below Dir.
  static std::map<std::string, int> Copies(const std::string& Dir) {
    std::map<std::string, int> Result;
    std::error_code Error;
    for (const auto& E : fs::recursive_directory_iterator(Dir, Error)) {
      if (!E.is_regular_file()) continue;
      const std::string Bytes = test::ReadFileBytes(E.path().string());
      const size_t At = Bytes.find("Message-Id: <");
      if (At != std::string::npos) ++Result[Bytes.substr(At + 13, Bytes.find('>', At) - At - 13)];
    }
    return Result;
  }
  // The files below Dir but the mailbox totals (size.dat and the new ones
  // written beside it) and the name share file, sorted.
  static std::vector<std::string> Files(const std::string& Dir) {
    std::vector<std::string> Names;
    std::error_code Error;
    for (const auto& E : fs::recursive_directory_iterator(Dir, Error))
      if (E.is_regular_file() && E.path().filename().string().rfind("size.dat", 0) != 0 &&
          E.path().filename() != kNameShareFileName)
        Names.push_back(E.path().string().substr(Dir.size()));
    std::sort(Names.begin(), Names.end());
    return Names;
  }

  void ExpectEachOnce() {
    using Counts = std::map<std::string, int>;
    EXPECT_EQ(Copies(JobDir()), (Counts{{"edited@test", 1}, {"held@test", 1}, {"plain@test", 1}}));
    // The owner's copy of the plain post and the request for the held one.
    EXPECT_EQ(Copies(ListFolder("boss")), (Counts{{"plain@test", 1}, {"request@test", 1}}));
    EXPECT_EQ(Copies(ListFolder("nopw")), (Counts{{"request@test", 1}}));
    EXPECT_EQ(Files(ListFolder("mod")), std::vector<std::string>());
    EXPECT_EQ(Files(Server.TempDir()), std::vector<std::string>());
    EXPECT_EQ(Files(Server.IncomingDir()), std::vector<std::string>());
    for (const std::string& Dir : {JobDir(), ListFolder("boss"), ListFolder("nopw")})
      for (const std::string& Name : Files(Dir))
        EXPECT_TRUE(Name.size() < 4 || (Name.compare(Name.size() - 4, 4, ".job") == 0 ||
                                         Name.compare(Name.size() - 4, 4, ".tmp") == 0))
            << Dir << Name;
  }

  test::TServerFixture Server{Layout()};
  // Called at each point of a pass in Drain (on the queue thread).
  std::function<void(const char* Point, const std::string& Base)> FObserve;
  std::mutex FLock;
  std::condition_variable FIdle;
  int FCount = 0;
  size_t FThreads = 0;  // the process's threads before any run
};

TEST_F(ListProcessCrashTest, ARunWithoutDeathSendsEachPostOnce) {
  Prepare();
  Drain();
  ExpectEachOnce();
}

// The approval's claim of the held post passes over the ".rel" names that
// another writer holds and takes none of them for its own: the delivery's
// clean-up leaves each one in place. The clock stands still, so every name
// of the run comes from this server folder's fresh shares in one second:
// planted at the first kPlanted counter values (more than the run draws
// before the claim, fewer than a claim's draws), they are met by the claim,
// which takes the first name past them.
TEST_F(ListProcessCrashTest, AHeldPostClaimLeavesTheNamesOfOtherWritersAlone) {
  test::FakeClock Clock(test::SystemTime(2026, 12, 13, 9, 30));
  Prepare();
  constexpr int kPlanted = 80;
  const std::string Stamp = platform::FormatDateTime("yyyymmddhhnnss", platform::Now());
  const auto Name = [&](int Counter) {
    char Digits[8];
    snprintf(Digits, sizeof Digits, "%04d", Counter);
    return ListFolder("mod") + Stamp + Digits + ".rel";
  };
  std::vector<std::string> Planted;
  for (int Counter = 0; Counter < kPlanted; ++Counter) {
    Planted.push_back(Name(Counter));
    test::WriteFileBytes(Planted.back(), "another writer's claim");
  }
  // The claim as the approval's journal records its release.
  const std::string Release = "R " + std::to_string(static_cast<int>(TPublishKind::HeldRelease)) + "\t";
  std::vector<std::string> Claims;
  FObserve = [&](const char* Point, const std::string& Base) {
    if (std::string(Point) != "recorded") return;
    for (const std::string& Line : test::NonEmptyLines(test::ReadFileBytes(Base + ".jnl")))
      if (Line.rfind(Release, 0) == 0 && Line.find('\t', Release.size()) != std::string::npos) {
        const std::string Claim = Line.substr(Release.size(), Line.find('\t', Release.size()) - Release.size());
        if (std::find(Claims.begin(), Claims.end(), Claim) == Claims.end()) Claims.push_back(Claim);
      }
  };
  Drain();
  FObserve = nullptr;
  EXPECT_EQ(Claims, std::vector<std::string>{Name(kPlanted)});
  for (const std::string& File : Planted) {
    EXPECT_EQ(test::ReadFileBytes(File), "another writer's claim") << File;
    fs::remove(File);
  }
  ExpectEachOnce();
}

TEST_F(ListProcessCrashTest, ADeathAtAnyWriteIsRecoveredAndEachPostGoesOnce) {
  uint64_t N = 1;
  for (; N < 1000; ++N) {
    SCOPED_TRACE("death at write " + std::to_string(N));
    Prepare();
    const int Code = RunChild(N);
    RecoverIncomingQueue();
    Drain();
    ExpectEachOnce();
    if (HasFailure() || Code == 0) break;
    ASSERT_EQ(Code, platform::KillAtFileWriteExitCode);
  }
  EXPECT_GT(N, 20u) << "the sweep covered the list processing";
  EXPECT_LT(N, 1000u) << "a run without death was reached";
}

}  // namespace
}  // namespace qz
