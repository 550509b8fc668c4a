/*
 * Checks that KillProcessesByName and KillProcess end the right entries of a process table kept
 * below a temporary QZ_ROOT. Most entries are made by AddProcessEntry; others stand for real sleep
 * children, whose table files the fixture writes by hand. The fixture clears the table around each
 * test and then kills and reaps the children still in FSpawned. A test that reaps a child itself
 * must therefore take it off that list.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "platform/dynlib/DynLib.h"
#include "platform/win/ProcessTable.h"
#include "platform/win/Processes.h"
#include "platform/win/Psapi.h"
#include "setup/ProcessUnit.h"
#include "support/TestUtil.h"

extern char** environ;

namespace qz {
namespace {

namespace pf = qz::platform;
using qz::test::TempDir;
using qz::test::WriteFileBytes;

class ProcessUnitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = getenv("QZ_ROOT");
    // Copied at once, since the setenv below may invalidate the pointer from getenv. FHadRoot
    // keeps an unset variable apart from an empty one.
    FSavedRoot = old ? old : "";
    FHadRoot = old != nullptr;
    setenv("QZ_ROOT", Root.Path().c_str(), 1);
    pf::RegisterBuiltInLibrary("psapi.dll", pf::psapi::PsapiEntries());
    pf::ClearProcessTable();
  }
  void TearDown() override {
    pf::LeaveProcessTable();
    pf::ClearProcessTable();
    for (pid_t p : FSpawned) {
      kill(p, SIGKILL);
      // Reaps the killed child, which would otherwise stay as a zombie for the rest of the test
      // run.
      waitpid(p, nullptr, 0);
    }
    if (FHadRoot)
      setenv("QZ_ROOT", FSavedRoot.c_str(), 1);
    else
      unsetenv("QZ_ROOT");
  }

  static bool Listed(pf::DWORD id) {
    auto list = pf::ListProcesses();
    return std::any_of(list.begin(), list.end(), [&](const auto& p) { return p.ProcessID == id; });
  }

  // A process that is not our CreateProcess child, entered in the shared table
  // as another program would enter itself.
  pid_t SpawnEntered(const std::string& playedPath) {
    char prog[] = "/bin/sleep";
    // The child ends by itself after 60 seconds, should the test program die before TearDown.
    char arg[] = "60";
    char* argv[] = {prog, arg, nullptr};
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, prog, nullptr, nullptr, argv, environ), 0);
    FSpawned.push_back(pid);
    // The child has not been waited for yet, so its /proc entry is still there to give the start
    // time.
    WriteEntry(pid, StartTime(pid), playedPath);
    return pid;
  }
  static std::string StartTime(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The program name in parentheses may itself hold blanks or parentheses, so counting starts
    // behind the last ')'. The first word read is field 3, the twentieth is field 22, the start
    // time.
    std::istringstream rest(all.substr(all.rfind(')') + 1));
    std::string f;
    for (int i = 0; i < 20; ++i) rest >> f;
    return f;
  }
  // An entry is a file named after the process id, with the start time on its first line and the
  // program path on its second.
  void WriteEntry(pid_t pid, const std::string& start, const std::string& path) {
    std::filesystem::create_directories(Root.File("Processes"));
    WriteFileBytes(Root.File("Processes/" + std::to_string(pid)), start + "\n" + path + "\n");
  }

  TempDir Root;
  std::vector<pid_t> FSpawned;

 private:
  std::string FSavedRoot;
  bool FHadRoot = false;
};

TEST_F(ProcessUnitTest, EndsProcessesByNameInAnyCase) {
  // A name without an extension stands for the .exe, while one with an extension is taken as
  // given. Folder and letter case do not count, and entry 4, ending in .exe.bak, is never matched.
  struct Case {
    const char* ExeName;
    bool Result;
    std::vector<int> Ended;  // indexes into the table below
  } cases[] = {
      {"OUTLOOK", true, {0, 1}},
      {"outlook.exe", true, {0, 1}},
      {"outlook.com", true, {3}},
      {"OUTLOOK.COM.EXE", true, {2}},
      {"winword", false, {}},
  };
  const char* table[] = {"C:/Office/OUTLOOK.EXE", "/other/Outlook.Exe", "/x/outlook.com.exe", "/y/outlook.com",
                         "/z/outlook.exe.bak"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ExeName);
    // A new table for each case, because the case before has ended some of the entries.
    pf::ClearProcessTable();
    std::vector<pf::DWORD> ids;
    for (const char* t : table) ids.push_back(pf::AddProcessEntry(t));
    EXPECT_EQ(KillProcessesByName(c.ExeName), c.Result);
    for (size_t i = 0; i < ids.size(); ++i) {
      bool ended = std::find(c.Ended.begin(), c.Ended.end(), static_cast<int>(i)) != c.Ended.end();
      EXPECT_EQ(Listed(ids[i]), !ended) << table[i];
    }
  }
}

TEST_F(ProcessUnitTest, SparesItsOwnProcessAndMissesNoneOfMany) {
  // This process takes a matching name itself, so the kill by name has to recognise and skip it.
  ASSERT_TRUE(pf::EnterProcessTable("C:/Program Files/TulvoConnector/OUTLOOK.EXE"));
  std::vector<pf::DWORD> ids;
  // With our own entry that makes 1101 before the first target, so a process list cut off at 1025
  // ids would miss all three.
  for (int i = 0; i < 1100; ++i) pf::AddProcessEntry("/many/filler.exe");
  for (int i = 0; i < 3; ++i) ids.push_back(pf::AddProcessEntry("/late/outlook.exe"));
  EXPECT_TRUE(KillProcessesByName("outlook"));
  for (pf::DWORD id : ids) EXPECT_FALSE(Listed(id)) << "past the first 1025";
  EXPECT_TRUE(Listed(pf::GetCurrentProcessId()));
  EXPECT_FALSE(KillProcessesByName("outlook")) << "only our own process is left of that name";
}

TEST_F(ProcessUnitTest, EndsAProcessOfTheSharedTable) {
  pid_t pid = SpawnEntered("/opt/Office/OUTLOOK.EXE");
  ASSERT_TRUE(Listed(static_cast<pf::DWORD>(pid)));
  EXPECT_TRUE(KillProcessesByName("Outlook"));
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // The child is reaped and its id may be given out again, so TearDown must not signal it.
  FSpawned.clear();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_FALSE(Listed(static_cast<pf::DWORD>(pid)));
  EXPECT_FALSE(KillProcess(static_cast<uint32_t>(pid))) << "gone";
}

TEST_F(ProcessUnitTest, AnEntryWhoseIdWasReusedIsNotSeen) {
  pid_t pid = SpawnEntered("/opt/Office/OUTLOOK.EXE");
  // The same id with another start time: the process that entered has ended.
  WriteEntry(pid, "1", "/opt/Office/OUTLOOK.EXE");
  EXPECT_FALSE(Listed(static_cast<pf::DWORD>(pid)));
  EXPECT_FALSE(KillProcessesByName("outlook"));
  EXPECT_FALSE(KillProcess(static_cast<uint32_t>(pid)));
  // With WNOHANG a result of 0 means the child exists and has not ended. It stays in FSpawned for
  // TearDown to kill.
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "the stranger runs on";
  EXPECT_FALSE(std::filesystem::exists(Root.File("Processes/" + std::to_string(pid)))) << "stale entry removed";
}

TEST_F(ProcessUnitTest, KillProcessEndsOneProcessOnce) {
  pf::DWORD id = pf::AddProcessEntry("/o/outlook.exe");
  EXPECT_TRUE(LoadProcessApi());
  EXPECT_TRUE(KillProcess(id));
  EXPECT_FALSE(Listed(id));
  EXPECT_FALSE(KillProcess(id));
}

}  // namespace
}  // namespace qz
