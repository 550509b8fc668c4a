// outlook-host playing a running Outlook: a copy named OUTLOOK.EXE in the
// stand-in's Office folder, started without arguments as the shell starts
// Outlook, stays up, is listed in the process table under that path, and
// leaves it when it ends: on SIGTERM or SIGINT cleanly with exit code 0, on
// TerminateListedProcess (SIGKILL) as a stale entry the listing drops.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/win/Handles.h"
#include "platform/win/ProcessTable.h"
#include "support/TestUtil.h"
#include "QZTestPaths.h"


namespace qz::platform {
namespace {

namespace fs = std::filesystem;

class OutlookHostRunningTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("QZ_ROOT", FRoot.Path().c_str(), 1);
    const std::string folder = FRoot.Path() + "/Program Files/Microsoft Office/Office12";
    fs::create_directories(folder);
    FOutlook = folder + "/OUTLOOK.EXE";
    fs::copy_file(QZ_OUTLOOK_HOST, FOutlook);
  }
  void TearDown() override {
    if (FPid > 0) {
      kill(FPid, SIGKILL);
      waitpid(FPid, nullptr, 0);
    }
    if (FOut >= 0) close(FOut);
    unsetenv("QZ_ROOT");
  }

  // Starts OUTLOOK.EXE with no arguments and reads its stdout up to the line
  // that says it runs (or to its end, when it fails to start).
  std::string Start() {
    FPid = test::SpawnWithOutputPipe({FOutlook}, FOut);
    EXPECT_GT(FPid, 0);
    return ReadUntil("running\n");
  }
  // Stdout up to and including Marker, or to its end.
  std::string ReadUntil(const std::string& marker) { return test::ReadUntilMarker(FOut, marker); }
  // The exit status once the child has ended (blocks until it has).
  int Wait() {
    int status = 0;
    EXPECT_EQ(waitpid(FPid, &status, 0), FPid);
    FPid = -1;
    return status;
  }
  bool Listed(pid_t pid, std::string* path = nullptr) const {
    for (const TListedProcess& p : ListProcesses())
      if (p.ProcessID == static_cast<DWORD>(pid)) {
        if (path) *path = p.ExePath;
        return true;
      }
    return false;
  }
  size_t TableEntries() const {
    const fs::path table = FRoot.Path() + "/Processes";
    if (!fs::exists(table)) return 0;
    return static_cast<size_t>(std::distance(fs::directory_iterator(table), fs::directory_iterator()));
  }

  test::TempDir FRoot;
  std::string FOutlook;
  pid_t FPid = -1;
  int FOut = -1;
};

TEST_F(OutlookHostRunningTest, RunsListedUntilSignalledThenLeavesTheTable) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    const std::string started = Start();
    ASSERT_NE(started.find("running\n"), std::string::npos) << started;
    const pid_t pid = FPid;
    std::string path;
    ASSERT_TRUE(Listed(pid, &path));
    EXPECT_EQ(path, FOutlook);
    EXPECT_EQ(TableEntries(), 1u);

    ASSERT_EQ(kill(pid, sig), 0);
    EXPECT_EQ(ReadUntil("ended\n"), "ended\n");
    const int status = Wait();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    close(FOut);
    FOut = -1;
    EXPECT_FALSE(Listed(pid));
    EXPECT_EQ(TableEntries(), 0u) << "the run removed its own entry";
  }
}

TEST_F(OutlookHostRunningTest, KilledRunsLeaveTheListing) {
  // Ended as an installer ends it: the entry goes with the process.
  std::string started = Start();
  ASSERT_NE(started.find("running\n"), std::string::npos) << started;
  pid_t pid = FPid;
  ASSERT_TRUE(Listed(pid));
  const HANDLE process = OpenListedProcess(PROCESS_ALL_ACCESS, static_cast<DWORD>(pid));
  ASSERT_NE(process, 0u);
  EXPECT_TRUE(TerminateListedProcess(process, 0));
  CloseHandle(process);
  int status = Wait();
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  EXPECT_FALSE(Listed(pid));
  close(FOut);
  FOut = -1;

  // Killed from outside (a crash): the entry stays until a listing meets it.
  started = Start();
  ASSERT_NE(started.find("running\n"), std::string::npos) << started;
  pid = FPid;
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  status = Wait();
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(TableEntries(), 1u) << "a killed run cannot remove its entry";
  EXPECT_FALSE(Listed(pid));
  EXPECT_EQ(TableEntries(), 0u) << "the listing removed the stale entry";
}

}  // namespace
}  // namespace qz::platform
