// The service program driven as the system's tools drive it: installed by
// running it with INSTALL, started and stopped through the service control
// manager (a process of its own), spoken to over its command pipes with
// requests built here byte by byte, and removed with UNINSTALL.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/registry/Registry.h"
#include "platform/win/EventLog.h"
#include "platform/win/Files.h"
#include "platform/win/Pipes.h"
#include "platform/win/Processes.h"
#include "platform/win/Services.h"
#include "support/TestUtil.h"
#include "QZTestPaths.h"

namespace qz::platform {
namespace {

std::string LE32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}

class ServiceDemoTest : public ::testing::Test {
 protected:
  void SetUp() override { setenv("QZ_ROOT", FRoot.Path().c_str(), 1); }
  void TearDown() override { unsetenv("QZ_ROOT"); }

  // Runs the program with `args` and gives its exit code.
  DWORD RunProgram(const std::string& args) {
    STARTUPINFO si;
    PROCESS_INFORMATION pi;
    EXPECT_TRUE(CreateProcess(std::string("\"") + SERVICEDEMO_PROGRAM + "\" " + args, false, 0, si, pi));
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, INFINITE), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, code);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    return code;
  }
  // Waits for the state that the service's process publishes (a bounded
  // poll of its status, never a sleep).
  bool WaitState(SC_HANDLE h, DWORD state) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    SERVICE_STATUS s;
    while (std::chrono::steady_clock::now() < until) {
      if (QueryServiceStatus(h, s) && s.dwCurrentState == state) return true;
      std::this_thread::yield();
    }
    return false;
  }
  // One request over the pipe; the reply's text (or "<no reply>").
  std::string Request(const std::string& service, const std::string& bytes, bool replies = true) {
    // The pipe has one instance: while it serves a client the next waits, as
    // Windows clients do, until the pipe is free.
    std::string name = std::string(PipeNamePrefix) + service;
    HANDLE pipe = OpenNamedPipe(name, 0xC0000000u);
    for (int tries = 0; pipe == INVALID_HANDLE_VALUE && GetLastError() == ERROR_PIPE_BUSY && tries < 5; ++tries) {
      if (WaitNamedPipe(name, 10000)) pipe = OpenNamedPipe(name, 0xC0000000u);
    }
    if (pipe == INVALID_HANDLE_VALUE) return "<no pipe>";
    DWORD written = 0;
    EXPECT_TRUE(WriteFileWithTimeout(pipe, bytes.data(), static_cast<DWORD>(bytes.size()), written, 10000));
    std::string reply;
    if (replies) {
      char buf[256];
      DWORD n = 0;
      while (ReadFileWithTimeout(pipe, buf, sizeof buf, n, 10000) && n > 0) reply.append(buf, n);
    }
    CloseHandle(pipe);
    return reply;
  }
  static std::string Command(uint32_t code, const std::string& base64Fields) {
    std::string r = LE32(code) + LE32(static_cast<uint32_t>(base64Fields.size() + 4)) + base64Fields;
    return r;
  }

  test::TempDir FRoot;
};

TEST_F(ServiceDemoTest, InstallStartServeStopUninstall) {
  ASSERT_EQ(RunProgram("/INSTALL /SILENT"), 0u);
  SC_HANDLE mgr = OpenSCManager("", "", SC_MANAGER_ALL_ACCESS);
  SC_HANDLE cal = OpenService(mgr, "TulvoCalendar", SERVICE_ALL_ACCESS);
  ASSERT_NE(cal, 0);
  QUERY_SERVICE_CONFIG cfg;
  ASSERT_TRUE(QueryServiceConfig(cal, cfg));
  EXPECT_EQ(cfg.lpBinaryPathName, SERVICEDEMO_PROGRAM);
  EXPECT_EQ(cfg.dwServiceType, SERVICE_WIN32_SHARE_PROCESS);
  EXPECT_EQ(cfg.lpDisplayName, "Tulvo GroupWare");

  ASSERT_TRUE(StartService(cal, {}));
  ASSERT_TRUE(WaitState(cal, SERVICE_RUNNING));
  // "IsAddressBookEmail" with one argument: eight Base64 fields.
  std::string reply = Request(
      "TulvoCalendar", Command(4105, "SXNBZGRyZXNzQm9va0VtYWls;YUBiLmM=;;;;;;"));
  EXPECT_EQ(reply, LE32(38) + "TulvoCalendar IsAddressBookEmail|a@b.c");
  // Another service's code gets an empty reply; a window message none.
  EXPECT_EQ(Request("TulvoCalendar", Command(4112, "U01TSFRUUA==;;;;;;;")), LE32(0));
  Request("TulvoCalendar", LE32(4096) + LE32(0x401) + LE32(7) + LE32(0xFFFFFFFF) + LE32(0), false);
  // One client at a time: this answer means the message was taken too.
  EXPECT_EQ(Request("TulvoCalendar", Command(4105, "UGluZw==;;;;;;;")), LE32(18) + "TulvoCalendar Ping");
  // The control service was not started: nobody serves its pipe.
  EXPECT_EQ(Request("TulvoControl", Command(4112, ";;;;;;;")), "<no pipe>");

  SERVICE_STATUS s;
  ASSERT_TRUE(ControlService(cal, SERVICE_CONTROL_INTERROGATE, s));
  EXPECT_EQ(s.dwCurrentState, SERVICE_RUNNING);
  EXPECT_EQ(s.dwControlsAccepted, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE | SERVICE_ACCEPT_SHUTDOWN);
  ASSERT_TRUE(ControlService(cal, SERVICE_CONTROL_STOP, s));
  ASSERT_TRUE(WaitState(cal, SERVICE_STOPPED));
  ASSERT_TRUE(QueryServiceStatus(cal, s));
  EXPECT_EQ(s.dwWin32ExitCode, 0u);
  EXPECT_EQ(Request("TulvoCalendar", Command(4105, ";;;;;;;")), "<no pipe>");
  std::string log = test::ReadFileBytes(FRoot.Path() + "/servicedemo/TulvoCalendar.log");
  EXPECT_EQ(log,
            "command 4105 IsAddressBookEmail|a@b.c\n"
            "command 4112 SMSHTTP\n"
            "message 1025 7 -1\n"
            "command 4105 Ping\n");
  CloseServiceHandle(cal);
  CloseServiceHandle(mgr);

  ASSERT_EQ(RunProgram("-uninstall -silent"), 0u);
  EXPECT_FALSE(RegKeyExists(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Services\\TulvoCalendar"));
  EXPECT_FALSE(RegKeyExists(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Services\\TulvoControl"));
  EXPECT_TRUE(ReadEventLog().empty());
}

TEST_F(ServiceDemoTest, StartedByHandItCannotReachTheServiceManager) {
  ASSERT_EQ(RunProgram(""), 0u);
  auto log = ReadEventLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].Source, "servicedemo");
  EXPECT_EQ(log[0].Strings[0], "The service process could not connect to the service controller.");
}

}  // namespace
}  // namespace qz::platform
