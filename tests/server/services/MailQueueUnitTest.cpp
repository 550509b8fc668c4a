// Queue file names and counts, the core's slots that reach them, and the
// outgoing queue's wake and dial-up requests as the services
// (testsupport/servicedemo) receive them.
#include "server/services/MailQueueUnit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/ServerConfigUnit.h"
#include "base/ServerRuntimeUnit.h"
#include "base/SystemUnit.h"
#include "platform/rtl/DateUtils.h"
#include "server/core/CoreServicesUnit.h"
#include "server/core/OutgoingQueueUnit.h"
#include "server/core/SMTPUnit.h"
#include "server/services/ServicesStartupUnit.h"
#include "support/FakeTime.h"
#include "support/ServiceDemo.h"
#include "support/TestUtil.h"
#include "testsupport/FakeCoreServices.h"
#include "testsupport/ServerFixture.h"

namespace qz {
namespace {

// Members are built top to bottom, so the time zone and the fake clock are in force before the
// server folder is set up, and they outlast it when the test ends.
class MailQueueTest : public ::testing::Test {
 protected:
  test::FixedTimeZone Zone{0};
  test::FakeClock Clock{test::SystemTime(2026, 12, 13, 9, 0, 0)};
  test::TServerFixture Server;
};

TEST_F(MailQueueTest, QueueFileNamesCarryDateAndIndex) {
  const double Date = platform::EncodeDate(2026, 12, 24) + platform::EncodeTime(18, 30, 4, 0);
  const std::string D = std::to_string(platform::DateTimeToFileDate(Date));
  // Two cases fall back to the current time. Their expected name is worked out once here, so the
  // clock has to give the same file date when BuildQueueFileName reads it later.
  const std::string Now = std::to_string(platform::DateTimeToFileDate(platform::Now()));
  const std::string Own = Server.TempDir() + "sub/";
  // SameFolder keeps the file's own folder, otherwise the name moves to the retry folder. The text
  // from the first "-" up to the first "." is replaced by "-date_index": "a-old.b.tmp" with index
  // 1 keeps "a" and ".b.tmp" and becomes "a-<date>_1.b.tmp".
  struct TCase {
    std::string Name;
    int32_t Index;
    bool SameFolder;
    double Date;
    std::string Expected;
  } Cases[] = {
      {"/x/a.tmp", 2, false, Date, Server.RetryDir() + "a-" + D + "_2.tmp"},
      {Own + "a.tm$", 1, true, Date, Own + "a-" + D + "_1.tm$"},
      {Own + "a-123_1.tmp", 3, true, Date, Own + "a-" + D + "_3.tmp"},  // made twice: one date
      {"a-old.b.tmp", 1, false, Date, Server.RetryDir() + "a-" + D + "_1.b.tmp"},
      {"noext", 1, false, Date, Server.RetryDir() + "noext-" + D + "_1"},
      {"a.tmp", 1, false, 0, Server.RetryDir() + "a-" + Now + "_1.tmp"},       // no file date: now
      {"a.tmp", 1, false, -700000, Server.RetryDir() + "a-" + Now + "_1.tmp"},  // no date at all
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    // BuildQueueFileName rewrites its argument in place, so each case works on a copy and the
    // table keeps the input.
    TShortString Name = C.Name;
    BuildQueueFileName(Name, C.Index, C.SameFolder, C.Date);
    EXPECT_EQ(Name, C.Expected);
    // The target folder has to exist after the call. The "sub/" folder is not made by the test, so
    // this also shows that the call creates it.
    EXPECT_TRUE(std::filesystem::is_directory(Name.substr(0, Name.rfind('/') + 1)));
  }
  // A deep retry folder is made with its parents; the name is cut at 255.
  test::RestoreOnExit<TShortString> Saved(OutgoingRetryDir);
  // OutgoingRetryDir is shared by the whole process; Saved puts the old value back when the test
  // leaves, even after a failure.
  OutgoingRetryDir = Server.TempDir() + "r/s/t/";
  TShortString Name = std::string(300, 'n') + ".tmp";
  BuildQueueFileName(Name, 1, false, Date);
  // Folder plus 300 letters already passes 255 characters, so the date, the index and ".tmp" all
  // fall off the end and what remains is the plain start of the path.
  EXPECT_EQ(Name, (OutgoingRetryDir + std::string(300, 'n')).substr(0, 255));
  EXPECT_TRUE(std::filesystem::is_directory(OutgoingRetryDir));
}

TEST_F(MailQueueTest, CountsOnlyTmpFiles) {
  const std::string Dir = Server.OutgoingDir();
  for (const char* File : {"202612130900000001.tmp", "202612130900000002.tmp", "202612130900000003.tm$",
                           "x.tmp.bak", "other.tmp"})
    test::WriteFileBytes(Dir + File, "x");
  // A folder whose name ends in .tmp must not be counted as a queue file.
  std::filesystem::create_directories(Dir + "folder.tmp");
  // Folder works as a name prefix, not just as a directory: "2026" matches three names, of which
  // the .tm$ one is not counted, giving 2. StopAtFirst turns 3 into 1, and a missing folder counts
  // 0 instead of failing.
  struct TCase {
    std::string Folder;
    bool StopAtFirst;
    int32_t Count;
  } Cases[] = {
      {Dir, false, 3},
      {Dir, true, 1},
      {Dir + "2026", false, 2},
      {Dir + "other", false, 1},
      {Dir + "zzz", false, 0},
      {Server.RetryDir(), false, 0},
      {Server.TempDir() + "missing/", false, 0},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Folder);
    EXPECT_EQ(CountTmpFiles(C.Folder, C.StopAtFirst), C.Count);
  }
}

TEST_F(MailQueueTest, SlotsFilledRecordedAndEmpty) {
  // The start-up's routines behind the slots.
  TShortString Name = "q.tmp";
  CoreServicesUnit::BuildQueueFileName(Name, 4, false, platform::EncodeDate(2026, 12, 24));
  // The two extra characters cover "q-". The date behind them is left out of the check; the next
  // line tests the six characters "_4.tmp" at the end.
  EXPECT_EQ(Name.substr(0, Server.RetryDir().size() + 2), Server.RetryDir() + "q-");
  EXPECT_EQ(Name.substr(Name.size() - 6), "_4.tmp");
  test::WriteFileBytes(Server.OutgoingDir() + "a.tmp", "");
  EXPECT_EQ(CoreServicesUnit::CountTmpFiles(Server.OutgoingDir(), false), 1);
  {
    // The fake takes over the slots inside this block, so the calls below are answered from the
    // values set on it and recorded instead of reaching the disk.
    test::FakeCoreServices Fake;
    Fake.SetQueueFileSuffix("-f_1");
    Fake.SetTmpCount("/q/", 5);
    Name = "/w/q.tm$";
    // With SameFolder set the fake keeps "/w/" and puts its fixed suffix in front of the
    // extension, whatever the index and date are.
    CoreServicesUnit::BuildQueueFileName(Name, 2, true, 0);
    EXPECT_EQ(Name, "/w/q-f_1.tm$");
    EXPECT_EQ(CoreServicesUnit::CountTmpFiles("/q/", false), 5);
    // Stopping at the first file caps the prepared count of 5 at 1; a folder without a prepared
    // count gives 0.
    EXPECT_EQ(CoreServicesUnit::CountTmpFiles("/q/", true), 1);
    EXPECT_EQ(CoreServicesUnit::CountTmpFiles("/other/", false), 0);
    std::vector<std::string> Calls;
    // Each recorded call becomes one line, the routine followed by its arguments, so a single
    // comparison checks order, number and values. Flags appear as 1 or 0 and the date as 0.000000.
    for (const auto& C : Fake.ServiceCalls()) {
      std::string Line = C.Routine;
      for (const std::string& A : C.Args) Line += " " + A;
      Calls.push_back(Line);
    }
    EXPECT_EQ(Calls, (std::vector<std::string>{"BuildQueueFileName /w/q.tm$ 2 1 0.000000", "CountTmpFiles /q/ 0",
                                               "CountTmpFiles /q/ 1", "CountTmpFiles /other/ 0"}));
  }
  // With the services shut down the slots are empty: the name stays as it was and the count is 0,
  // although a.tmp still lies in the outgoing folder.
  DoneServicesUnit();
  Name = "q.tmp";
  CoreServicesUnit::BuildQueueFileName(Name, 1, false, 0);
  EXPECT_EQ(Name, "q.tmp");
  EXPECT_EQ(CoreServicesUnit::CountTmpFiles(Server.OutgoingDir(), false), 0);
  size_t Logged = 0;
  for (const std::string& Line : Server.LogLines(0, platform::EncodeDate(2026, 12, 13)))
    if (Line.find("BuildQueueFileName:") != std::string::npos || Line.find("CountTmpFiles:") != std::string::npos)
      ++Logged;
  // One log line for each of the two calls on an empty slot, searched in the log of the fake
  // clock's day.
  EXPECT_EQ(Logged, 2u);
  // Sets the services up again, so the fixture is torn down in the state it was built in.
  InitServicesUnit();
}

// The sending service and the control service played by servicedemo.
class QueueWakeTest : public ::testing::Test {
 protected:
  // The order of the names fixes the index used later: Service(0) is the sending service,
  // Service(1) the control service.
  void SetUp() override { ASSERT_TRUE(FServices.Open({"TulvoSMTP", "TulvoControl"}, false)); }
  static std::string Log(const std::string& Service) { return test::TServiceDemo::Log(Service); }
  // A window message has no reply: the service's log line is polled for
  // (bounded), the way the service state is.
  std::string LogWhenItHas(const std::string& Service, const std::string& Text) const {
    // On a timeout the text read last is returned, so the caller's comparison fails and shows what
    // was logged instead of hanging.
    const auto Until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::string Now = Log(Service);
    while (Now.find(Text) == std::string::npos && std::chrono::steady_clock::now() < Until) {
      std::this_thread::yield();
      Now = Log(Service);
    }
    return Now;
  }
  // Queues one small message for a remote recipient; each call adds another one to the outgoing
  // queue, which is what the dial-up threshold counts.
  bool Queue() {
    TSMTPConnection Conn;
    Conn.FileName = FServer.TempFile("m.eml", "Subject: s\r\n\r\nb\r\n");
    Conn.MailFrom = "<s@local.test>";
    return QueueRemoteDelivery(Conn, "<a@x.test>", "");
  }

  // Declared before the services, so the server folder is still there while they are being closed.
  test::TServerFixture FServer;
  test::TServiceDemo FServices;
};

TEST_F(QueueWakeTest, TheSendingServiceIsWokenOverItsPipe) {
  // Not running: SendServiceMessage answers 0 without touching the pipe,
  // so nothing can arrive later.
  ASSERT_TRUE(Queue());
  EXPECT_EQ(Log("TulvoSMTP"), "");
  ASSERT_TRUE(FServices.Start(FServices.Service(0)));
  ASSERT_TRUE(Queue());
  // Waiting for the line end instead of any text avoids comparing a half-written line.
  EXPECT_EQ(LogWhenItHas("TulvoSMTP", "\n"), "message 1536 0 0\n");
  FServices.Stop(FServices.Service(0));
  ASSERT_TRUE(Queue());
  // The log still holds the single line from the running phase: queueing succeeds after the stop
  // but sends no further wake.
  EXPECT_EQ(Log("TulvoSMTP"), "message 1536 0 0\n");
}

TEST_F(QueueWakeTest, TheDialUpRequestReachesTheControlService) {
  ASSERT_TRUE(FServices.Start(FServices.Service(1)));
  ServerConfig.DialUpAfterQueue = true;
  // With a threshold of 2 the first queued message makes no request and the second one does.
  ServerConfig.DialUpThreshold = 2;
  ASSERT_TRUE(Queue());
  EXPECT_EQ(Log("TulvoControl"), "");
  ASSERT_TRUE(Queue());
  EXPECT_EQ(LogWhenItHas("TulvoControl", "\n"), "message 1290 0 0\n");
}

}  // namespace
}  // namespace qz
