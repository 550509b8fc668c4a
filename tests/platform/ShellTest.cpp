// ShellExecute: a program file opened with "open" runs with its parameters
// split as a Windows command line (after its execute bits were set), every
// other call only counts as done, failures give the shell's error codes, and
// each call is recorded.
#include "platform/win/Shell.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/win/Processes.h"
#include "support/TestUtil.h"

namespace qz::platform {
namespace {

// A program that writes its arguments, one a line, next to itself and ends with 7.
const char* kScript = "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/args.txt\"\nexit 7\n";

class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override { ClearShellExecuteCalls(); }
  void TearDown() override { ClearShellExecuteCalls(); }
  // Writes the script as Name (read and write bits only, as unpacked files have).
  std::string Program(const std::string& Name) {
    std::string path = FDir.File(Name);
    test::WriteFileBytes(path, kScript);
    EXPECT_EQ(::chmod(path.c_str(), 0644), 0);
    return path;
  }
  static mode_t Mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  test::TempDir FDir;
};

TEST_F(ShellTest, OpenRunsAProgramWithItsParameters) {
  ASSERT_EQ(::mkdir(FDir.File("with blank").c_str(), 0755), 0);
  const std::string exe = Program("with blank/setup.exe");
  int owner = 0;
  HINSTANCE r = ShellExecute(&owner, "open", exe, "/autoupdate /silent /outlookpath=\"/opt/my host/outlook\"", "",
                             SW_SHOWNORMAL);
  EXPECT_GT(r, 32);
  auto calls = ShellExecuteCalls();
  ASSERT_EQ(calls.size(), 1u);
  const TShellExecuteCall& c = calls[0];
  EXPECT_EQ(c.Owner, &owner);
  EXPECT_EQ(c.Operation, "open");
  EXPECT_EQ(c.File, exe);
  EXPECT_EQ(c.Parameters, "/autoupdate /silent /outlookpath=\"/opt/my host/outlook\"");
  EXPECT_EQ(c.Directory, "");
  EXPECT_EQ(c.ShowCmd, SW_SHOWNORMAL);
  EXPECT_EQ(c.Result, r);
  ASSERT_NE(c.Process, 0);
  EXPECT_NE(c.ProcessID, 0u);
  ASSERT_EQ(WaitForSingleObject(c.Process, INFINITE), WAIT_OBJECT_0);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(c.Process, code));
  EXPECT_EQ(code, 7u);
  EXPECT_EQ(test::ReadFileBytes(FDir.File("with blank/args.txt")),
            "/autoupdate\n/silent\n/outlookpath=/opt/my host/outlook\n");
  // Execute bits where the file could be read; nothing else changed.
  EXPECT_EQ(Mode(exe), 0755u);

  // Clearing closes the kept process handle.
  HANDLE process = c.Process;
  ClearShellExecuteCalls();
  EXPECT_TRUE(ShellExecuteCalls().empty());
  EXPECT_FALSE(CloseHandle(process));
}

TEST_F(ShellTest, OnlyProgramsOpenedRun) {
  const std::string exe = Program("prog.exe");
  const std::string upper = Program("PROG2.EXE");
  const std::string doc = Program("readme.txt");
  ASSERT_EQ(::mkdir(FDir.File("folder.exe").c_str(), 0755), 0);
  const struct {
    const char* what;
    std::string verb, file;
    bool runs;
    HINSTANCE result;  // 0: any success value
  } cases[] = {
      {"program, open", "open", exe, true, 0},
      {"letter case of verb and extension", "OPEN", upper, true, 0},
      {"a document only counts as opened", "open", doc, false, 0},
      {"another verb runs nothing", "print", exe, false, 0},
      {"a URL only counts as opened", "open", "https://example.org/help", false, 0},
      {"missing program", "open", FDir.File("missing.exe"), false, SE_ERR_FNF},
      {"a folder is no program", "open", FDir.File("folder.exe"), false, SE_ERR_ACCESSDENIED},
      {"empty file name", "open", "", false, SE_ERR_NOASSOC},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ClearShellExecuteCalls();
    ::chmod(exe.c_str(), 0644);
    ::remove(FDir.File("args.txt").c_str());
    HINSTANCE r = ShellExecute(nullptr, c.verb, c.file, "a \"b c\"", "", SW_HIDE);
    if (c.result) {
      EXPECT_EQ(r, c.result);
    } else {
      EXPECT_GT(r, 32);
    }
    auto calls = ShellExecuteCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].File, c.file);
    EXPECT_EQ(calls[0].Operation, c.verb);
    EXPECT_EQ(calls[0].ShowCmd, SW_HIDE);
    EXPECT_EQ(calls[0].Result, r);
    EXPECT_EQ(calls[0].Process != 0, c.runs);
    if (c.runs) {
      ASSERT_EQ(WaitForSingleObject(calls[0].Process, INFINITE), WAIT_OBJECT_0);
      EXPECT_EQ(test::ReadFileBytes(FDir.File("args.txt")), "a\nb c\n");
    } else {
      EXPECT_FALSE(test::RunCommand("test -e " + test::ShellQuote(FDir.File("args.txt"))).ExitCode == 0);
    }
  }
  // "print" left the program as it was.
  EXPECT_EQ(Mode(exe), 0644u);
}

TEST_F(ShellTest, AProgramThatCannotStartIsReported) {
  // Runnable bits set, but no format the system can start.
  const std::string exe = FDir.File("broken.exe");
  test::WriteFileBytes(exe, std::string("MZ\x90\0\3\0\0\0", 8));
  EXPECT_EQ(ShellExecute(nullptr, "open", exe, "", "", SW_SHOWNORMAL), SE_ERR_ACCESSDENIED);
  auto calls = ShellExecuteCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Process, 0);
}

}  // namespace
}  // namespace qz::platform
