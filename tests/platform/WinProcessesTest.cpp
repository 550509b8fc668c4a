/*
 * Runs the Win32-style process functions against real child programs and against tables that the
 * tests fill themselves. Children are started from a command line or an argument vector, their
 * output comes back through pipes, and waiting, ending and exit codes go through the process
 * handle. Timeouts are tested under a fake clock that the wait moves forward, so they pass without
 * real waiting. The process and logon tables are shared between tests, which is why those that
 * need a known state clear them first.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "platform/win/Clock.h"
#include "platform/win/Files.h"
#include "platform/win/Processes.h"
#include "support/FakeTime.h"
#include "support/TestUtil.h"

namespace qz::platform {
namespace {

TEST(CommandLineTest, SplitsLikeTheCRuntime) {
  using V = std::vector<std::string>;
  // Backslashes are literal unless a quote follows them. In the fourth line, two of them before a
  // quote give one backslash and let the quote close the argument. A doubled quote inside quotes
  // gives one quote, and an empty pair gives an empty argument.
  struct Case {
    const char* Line;
    V Args;
  } cases[] = {
      {"prog a b", V{"prog", "a", "b"}},
      {"  \"/opt/my prog\"  \"a b\" c", V{"/opt/my prog", "a b", "c"}},
      {"p a\\\\b \\\"q\\\"", V{"p", "a\\\\b", "\"q\""}},
      {"p \"a\\\\\" b", V{"p", "a\\", "b"}},
      {"p \"say \"\"hi\"\"\"", V{"p", "say \"hi\""}},
      {"p \"\" x", V{"p", "", "x"}},
      {"C:\\dir\\prog.exe /x", V{"C:\\dir\\prog.exe", "/x"}},
      {"", V{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Line);
    EXPECT_EQ(SplitCommandLine(c.Line), c.Args);
  }
}

// Reads until ReadFile fails, which has to be because the pipe is drained and no write end remains
// open. The caller must close its own write ends first, or the loop would wait for ever.
std::string ReadAll(HANDLE pipe) {
  std::string out;
  char buf[256];
  DWORD n;
  while (ReadFile(pipe, buf, sizeof buf, n)) out.append(buf, n);
  EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
  return out;
}

TEST(ProcessTest, CapturesJoinedOutputAndExitCode) {
  HANDLE rd, wr, wr2;
  ASSERT_TRUE(CreatePipe(rd, wr));
  // Both output streams go to the same pipe through separate handles. One shell writes them in
  // turn, so "a" from standard output comes before "e" from standard error.
  ASSERT_TRUE(DuplicateHandle(wr, wr2));
  STARTUPINFO si;
  si.UseStdHandles = true;
  si.hStdOutput = wr;
  si.hStdError = wr2;
  PROCESS_INFORMATION pi;
  ASSERT_TRUE(CreateProcess("sh -c \"printf a; echo e >&2; exit 3\"", true, 0, si, pi));
  // The parent's copies have to go before reading starts; while one is open, the pipe never
  // reports its end.
  CloseHandle(wr);
  CloseHandle(wr2);
  EXPECT_EQ(ReadAll(rd), "ae\n");
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, INFINITE), WAIT_OBJECT_0);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(pi.hProcess, code));
  EXPECT_EQ(code, 3u);
  EXPECT_FALSE(TerminateProcess(pi.hProcess, 1)) << "an ended process cannot be ended";
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  CloseHandle(rd);
}

TEST(ProcessTest, MissingProgramDoesNotStart) {
  STARTUPINFO si;
  PROCESS_INFORMATION pi;
  EXPECT_FALSE(CreateProcess("/nonexistent/program arg", false, 0, si, pi));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(CreateProcess("", false, 0, si, pi));
}

TEST(ProcessTest, TimedWaitWithFakeClockThenTerminate) {
  // The tick count starts at 1000, so a wait of 5000 that times out must leave it at 6000.
  qz::test::FakeClock clock(kUnixEpochFileTime, 1000);
  STARTUPINFO si;
  PROCESS_INFORMATION pi;
  ASSERT_TRUE(CreateProcess("sleep 60", false, 0, si, pi));
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, 5000), WAIT_TIMEOUT);
  EXPECT_EQ(GetTickCount64(), 6000u) << "the wait advanced the fake clock instead of sleeping";
  DWORD code = 0;
  // A child that is still running reports STILL_ACTIVE in place of an exit code.
  GetExitCodeProcess(pi.hProcess, code);
  EXPECT_EQ(code, STILL_ACTIVE);
  bool listed = false;
  for (const auto& e : EnumProcesses())
    if (e.ProcessID == pi.dwProcessId) listed = e.Child && e.ExeFile == "sleep";
  EXPECT_TRUE(listed);
  ASSERT_TRUE(TerminateProcess(pi.hProcess, 77));
  // A timeout of 0 only looks: the process must already count as ended when TerminateProcess
  // returns.
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, 0), WAIT_OBJECT_0);
  GetExitCodeProcess(pi.hProcess, code);
  EXPECT_EQ(code, 77u);
  for (const auto& e : EnumProcesses()) EXPECT_NE(e.ProcessID, pi.dwProcessId) << "ended children leave the table";
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
}

TEST(ProcessTest, ProcessTableHoldsOnlyWhatTestsAdd) {
  ClearProcessTable();
  // The table keeps the last part of the path with its case unchanged. The two names differ only
  // in case, yet they stay separate entries with their own ids.
  DWORD a = AddProcessEntry("/opt/office/OUTLOOK.EXE");
  DWORD b = AddProcessEntry("/other/outlook.exe");
  auto list = EnumProcesses();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].ExeFile, "OUTLOOK.EXE");
  EXPECT_FALSE(list[0].Child);
  HANDLE h = OpenProcess(PROCESS_TERMINATE, false, a);
  ASSERT_NE(h, 0);
  // An added entry behaves as a running process, so a wait that does not block times out.
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);
  ASSERT_TRUE(TerminateProcess(h, 5));
  EXPECT_EQ(WaitForSingleObject(h, INFINITE), WAIT_OBJECT_0);
  DWORD code = 0;
  // The handle opened earlier still answers after the entry has ended, although the entry leaves
  // the list and its id can no longer be opened.
  GetExitCodeProcess(h, code);
  EXPECT_EQ(code, 5u);
  CloseHandle(h);
  list = EnumProcesses();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].ProcessID, b);
  EXPECT_EQ(OpenProcess(PROCESS_TERMINATE, false, a), 0);
  ClearProcessTable();
  EXPECT_TRUE(EnumProcesses().empty());
}

TEST(ProcessTest, LogonTableRefusesByDefault) {
  ClearLogonAccounts();
  HANDLE token = 0;
  EXPECT_FALSE(LogonUser("bob", "", "pw", LOGON32_LOGON_BATCH, LOGON32_PROVIDER_DEFAULT, token));
  EXPECT_EQ(GetLastError(), ERROR_LOGON_FAILURE);
  AddLogonAccount("bob", "", "pw");
  // The password must match in case, while the user name need not, as the next logon shows.
  EXPECT_FALSE(LogonUser("bob", "", "PW", LOGON32_LOGON_BATCH, LOGON32_PROVIDER_DEFAULT, token));
  ASSERT_TRUE(LogonUser("BOB", "", "pw", LOGON32_LOGON_BATCH, LOGON32_PROVIDER_DEFAULT, token));
  STARTUPINFO si;
  PROCESS_INFORMATION pi;
  ASSERT_TRUE(CreateProcessAsUser(token, "sleep 60", false, 0, si, pi));
  bool asBob = false;
  for (const auto& e : EnumProcesses())
    if (e.ProcessID == pi.dwProcessId) asBob = e.User == "BOB";
  EXPECT_TRUE(asBob);
  TerminateProcess(pi.hProcess, 0);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  CloseHandle(token);
  ClearLogonAccounts();
}

TEST(ProcessTest, PipeWaitAndPeek) {
  HANDLE rd, wr;
  ASSERT_TRUE(CreatePipe(rd, wr));
  // Starts at 99 so that the 0 must come from the call.
  DWORD avail = 99;
  EXPECT_TRUE(PeekNamedPipe(rd, avail));
  EXPECT_EQ(avail, 0u);
  {
    qz::test::FakeClock clock(kUnixEpochFileTime);
    // An empty pipe with an open writer is not signalled, so the wait uses up its 250 ms on the
    // fake clock.
    EXPECT_EQ(WaitForSingleObject(rd, 250), WAIT_TIMEOUT);
    EXPECT_EQ(GetTickCount64(), 250u);
  }
  DWORD n;
  ASSERT_TRUE(WriteFile(wr, "xyz", 3, n));
  // Waiting data signals the handle, so even an endless wait returns at once.
  EXPECT_EQ(WaitForSingleObject(rd, INFINITE), WAIT_OBJECT_0);
  EXPECT_TRUE(PeekNamedPipe(rd, avail));
  EXPECT_EQ(avail, 3u);
  CloseHandle(wr);
  // Closing the write end does not discard what was written. The three bytes are still read, and
  // only then do reading and peeking report a broken pipe.
  EXPECT_EQ(ReadAll(rd), "xyz");
  EXPECT_FALSE(PeekNamedPipe(rd, avail));
  EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
  CloseHandle(rd);
}

TEST(ProcessTest, SemaphoresCountAndRefuseOverflow) {
  // Starts at 1 with a maximum of 2. The first wait takes the count to 0, the release of 2 fills
  // it and reports the earlier 0, and one more would make 3.
  HANDLE s = CreateSemaphore(1, 2);
  ASSERT_NE(s, 0);
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_TIMEOUT);
  int32_t prev = -1;
  EXPECT_TRUE(ReleaseSemaphore(s, 2, &prev));
  EXPECT_EQ(prev, 0);
  EXPECT_FALSE(ReleaseSemaphore(s, 1));
  EXPECT_EQ(GetLastError(), ERROR_TOO_MANY_POSTS);
  CloseHandle(s);
  // A starting count above the maximum is refused with 0.
  EXPECT_EQ(CreateSemaphore(3, 2), 0);
}

TEST(ProcessTest, ProcessParamsCanBeReplaced) {
  EXPECT_GE(ParamCount(), 0);
  EXPECT_FALSE(ParamStr(0).empty());
  SetProcessParams({"prog", "/silent", "x"});
  // The count leaves out the program itself, so three entries give 2, and an index past the end
  // gives an empty string.
  EXPECT_EQ(ParamCount(), 2);
  EXPECT_EQ(ParamStr(1), "/silent");
  EXPECT_EQ(ParamStr(3), "");
  ResetProcessParams();
  EXPECT_NE(ParamStr(0), "prog");
}

TEST(ProcessTest, ArgumentVectorStartInAGroupOfItsOwn) {
  HANDLE rd, wr;
  ASSERT_TRUE(CreatePipe(rd, wr));
  STARTUPINFO si;
  si.UseStdHandles = true;
  si.hStdOutput = wr;
  PROCESS_INFORMATION pi;
  // The arguments arrive as given, none split or unquoted; the shell starts
  // a background grandchild in its group and reports the group ids.
  const std::vector<std::string> args = {
      "sh", "-c", "sleep 60 & printf '%s|' \"$1\" \"$2\" $$ $! \"$(cut -d' ' -f5 /proc/$$/stat)\"; wait", "sh",
      "a \"b\" \\c", ""};
  ASSERT_TRUE(CreateProcess(args, true, CREATE_NEW_PROCESS_GROUP, si, pi));
  CloseHandle(wr);
  // Reading stops after five separators instead of at the end of the pipe, since the background
  // sleep holds the write end open for a minute.
  std::string got;
  char buf[256];
  DWORD n = 0;
  while (std::count(got.begin(), got.end(), '|') < 5 && ReadFile(rd, buf, sizeof buf, n)) got.append(buf, n);
  std::vector<std::string> fields;
  // Keeps empty pieces, so the empty second argument still counts as a field and the later ones
  // stay in place.
  for (size_t p = 0, q; (q = got.find('|', p)) != std::string::npos; p = q + 1) fields.push_back(got.substr(p, q - p));
  ASSERT_EQ(fields.size(), 5u) << got;
  EXPECT_EQ(fields[0], "a \"b\" \\c");
  EXPECT_EQ(fields[1], "");
  EXPECT_EQ(fields[4], fields[2]) << "the child leads a group of its own";
  EXPECT_EQ(std::to_string(pi.dwProcessId), fields[2]);

  ASSERT_TRUE(TerminateProcessGroup(pi.hProcess, 9));
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(pi.hProcess, code));
  EXPECT_EQ(code, 9u);
  // The grandchild got the kill too (gone, or a zombie for its reaper).
  const std::string Stat = "/proc/" + fields[3] + "/stat";
  // The grandchild is no child of this process and cannot be waited for, so its state is polled in
  // real time for up to ten seconds.
  bool Gone = false;
  for (const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       !Gone && std::chrono::steady_clock::now() < Deadline; std::this_thread::yield()) {
    std::ifstream In(Stat);
    std::string Line;
    std::getline(In, Line);
    // The program name in the stat line stands in parentheses and may contain spaces or a ')', so
    // the state letter is found two characters after the last one.
    const size_t Paren = Line.rfind(')');
    Gone = !In || (Paren != std::string::npos && Paren + 2 < Line.size() && Line[Paren + 2] == 'Z');
  }
  EXPECT_TRUE(Gone);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  CloseHandle(rd);

  // A process started without the flag leads no group to end.
  ASSERT_TRUE(CreateProcess(std::vector<std::string>{"sleep", "60"}, false, 0, STARTUPINFO(), pi));
  // Refused because the child shares its parent's group; the ordinary TerminateProcess still ends
  // it.
  EXPECT_FALSE(TerminateProcessGroup(pi.hProcess, 1));
  EXPECT_TRUE(TerminateProcess(pi.hProcess, 1));
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  // An empty argument vector names no program to start.
  EXPECT_FALSE(CreateProcess(std::vector<std::string>{}, false, 0, STARTUPINFO(), pi));
}

}  // namespace
}  // namespace qz::platform
