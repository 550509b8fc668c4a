/*
 * Runs the service manager calls against a temporary root directory, with both the controlling
 * side and the service side inside the test process. Creating a service writes its configuration
 * to the registry; starting it leaves a request file under Services and calls a launcher hook,
 * which here only records the call. The dispatcher then takes up the request, runs the service's
 * main function and hands it controls, while status reports travel back to the querying side. The
 * order is therefore create, start, dispatch, and a control is delivered only once the service has
 * reported that it runs.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/registry/Registry.h"
#include "platform/win/Processes.h"
#include "platform/win/Services.h"
#include "support/TestUtil.h"

namespace qz::platform {
namespace {

const char* const kKey = "System\\CurrentControlSet\\Services\\";
constexpr DWORD kWait = 20000;  // safety net of the report waits

class ServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before the manager is opened, so that the calls below work inside the temporary
    // directory, where some tests read and write the Services files themselves.
    setenv("QZ_ROOT", FRoot.Path().c_str(), 1);
    ClearServiceStatusHistory();
    // The hook stands in for starting a process, and its result tells StartService whether the
    // launch worked. It captures this, so TearDown must put the old launcher back before the
    // fixture is destroyed.
    FOldLauncher = SetServiceLauncher([this](const std::string& name, const std::string& image) {
      FLaunched.push_back(name + "|" + image);
      return FLaunchOK;
    });
    FManager = OpenSCManager("", "", SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(FManager, 0);
  }
  void TearDown() override {
    CloseServiceHandle(FManager);
    SetServiceLauncher(FOldLauncher);
    unsetenv("QZ_ROOT");
  }
  SC_HANDLE Create(const std::string& name, DWORD type = SERVICE_WIN32_OWN_PROCESS,
                   DWORD start = SERVICE_DEMAND_START) {
    // The single NUL is a dependency list with no entries, just its terminator.
    return CreateService(FManager, name, "", SERVICE_ALL_ACCESS, type, start, SERVICE_ERROR_NORMAL,
                         "/opt/tulvo/svc", "", nullptr, std::string(1, '\0'), "", "");
  }
  std::string Value(const std::string& service, const std::string& name) {
    uint32_t type;
    std::string data;
    return RegQueryValue(HKEY_LOCAL_MACHINE, kKey + service, name, type, data) ? data : "<none>";
  }

  test::TempDir FRoot;
  TServiceLauncher FOldLauncher;
  std::vector<std::string> FLaunched;
  bool FLaunchOK = true;
  SC_HANDLE FManager = 0;
};

TEST_F(ServicesTest, CreateStoresTheConfigurationInTheRegistry) {
  DWORD tag = 0;
  // A "+" marks a load order group among the dependencies. The length is given because the text
  // holds NULs: 12 + 1 for the service, 4 + 1 for the group and 1 to end the list make 19.
  SC_HANDLE h = CreateService(FManager, "TulvoCalendar", "Tulvo GroupWare", SERVICE_ALL_ACCESS,
                              SERVICE_WIN32_SHARE_PROCESS | SERVICE_INTERACTIVE_PROCESS, SERVICE_AUTO_START,
                              SERVICE_ERROR_SEVERE, "/opt/tulvo/calendar", "Mail", &tag,
                              std::string("TulvoControl\0+TCP\0\0", 19), ".\\svcuser", "secret");
  ASSERT_NE(h, 0);
  EXPECT_EQ(tag, 1u);
  QUERY_SERVICE_CONFIG cfg;
  ASSERT_TRUE(QueryServiceConfig(h, cfg));
  EXPECT_EQ(cfg.dwServiceType, SERVICE_WIN32_SHARE_PROCESS | SERVICE_INTERACTIVE_PROCESS);
  EXPECT_EQ(cfg.dwStartType, SERVICE_AUTO_START);
  EXPECT_EQ(cfg.dwErrorControl, SERVICE_ERROR_SEVERE);
  EXPECT_EQ(cfg.lpBinaryPathName, "/opt/tulvo/calendar");
  EXPECT_EQ(cfg.lpLoadOrderGroup, "Mail");
  EXPECT_EQ(cfg.dwTagId, 1u);
  EXPECT_EQ(cfg.lpDependencies, std::string("TulvoControl\0+TCP\0\0", 19));
  EXPECT_EQ(cfg.lpServiceStartName, ".\\svcuser");
  EXPECT_EQ(cfg.lpDisplayName, "Tulvo GroupWare");
  // Windows' own value names and types.
  EXPECT_EQ(Value("TulvoCalendar", "DependOnService"), std::string("TulvoControl\0", 13));
  // The one dependency list is split over two values, and the "+" is dropped from the group name.
  // The query above joins them again into the same 19 bytes.
  EXPECT_EQ(Value("TulvoCalendar", "DependOnGroup"), std::string("TCP\0", 4));
  EXPECT_EQ(Value("TulvoCalendar", "Start"), std::string("\2\0\0\0", 4));
  EXPECT_EQ(Value("TulvoCalendar", "Password"), "<none>");
  CloseServiceHandle(h);

  // The next service of the group gets the next tag; a second service of
  // the same name (any case) is refused.
  DWORD tag2 = 0;
  // The group is spelled "mail" here and "Mail" above, yet the tag continues at 2, so group names
  // compare without regard to case.
  h = CreateService(FManager, "Other", "", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                    SERVICE_ERROR_NORMAL, "/x", "mail", &tag2, std::string(1, '\0'), "", "");
  ASSERT_NE(h, 0);
  EXPECT_EQ(tag2, 2u);
  EXPECT_EQ(Value("Other", "ObjectName"), "LocalSystem");
  EXPECT_EQ(Value("Other", "DisplayName"), "Other");
  CloseServiceHandle(h);
  EXPECT_EQ(Create("tulvocalendar"), 0);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_EXISTS);
}

TEST_F(ServicesTest, BadArgumentsAndMissingServicesFail) {
  // The start type 9 fails because the valid ones run from 0 (boot) to 4 (disabled); a boot start
  // is valid in itself but not for an ordinary process.
  struct Case {
    const char* name;
    DWORD type, start;
    DWORD error;
  } cases[] = {
      {"", SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, ERROR_INVALID_NAME},
      {"a\\b", SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, ERROR_INVALID_NAME},
      {"a/b", SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, ERROR_INVALID_NAME},
      {"Boot", SERVICE_WIN32_OWN_PROCESS, SERVICE_BOOT_START, ERROR_INVALID_PARAMETER},
      {"Bad", SERVICE_WIN32_OWN_PROCESS, 9, ERROR_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Create(c.name, c.type, c.start), 0);
    EXPECT_EQ(GetLastError(), c.error);
  }
  // A boot start is fine for a driver.
  SC_HANDLE drv = Create("Drv", SERVICE_KERNEL_DRIVER, SERVICE_BOOT_START);
  EXPECT_NE(drv, 0);
  CloseServiceHandle(drv);

  EXPECT_EQ(OpenService(FManager, "Nothing", SERVICE_ALL_ACCESS), 0);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
  EXPECT_EQ(OpenSCManager("\\\\remote", "", SC_MANAGER_ALL_ACCESS), 0);
  // This handle may only connect. The service name and types are valid, so the refusal comes from
  // the missing right to create.
  SC_HANDLE weak = OpenSCManager("", "", SC_MANAGER_CONNECT);
  EXPECT_EQ(CreateService(weak, "X", "", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                          SERVICE_ERROR_NORMAL, "/x", "", nullptr, "", "", ""),
            0);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseServiceHandle(weak);
}

TEST_F(ServicesTest, ConfigLevelTwoStoresFailureActionsAsWindowsDoes) {
  SC_HANDLE h = Create("Svc");
  SC_ACTION actions[2] = {{SC_ACTION_RESTART, 0}, {SC_ACTION_RUN_COMMAND, 60000}};
  SERVICE_FAILURE_ACTIONSA fa;
  fa.dwResetPeriod = 86400;
  fa.lpCommand = "notify.exe";
  fa.cActions = 2;
  fa.lpsaActions = actions;
  ASSERT_TRUE(ChangeServiceConfig2A(h, SERVICE_CONFIG_FAILURE_ACTIONS, &fa));
  // Five little-endian DWORDs, then a type and a delay for each action, 36 bytes in all. The reset
  // period 86400 is 0x15180, hence 80510100; the fourth DWORD is the count 2; the delay 60000 is
  // 0xEA60, hence 60ea0000. The command text is not in these bytes, yet the query below returns
  // it.
  EXPECT_EQ(test::Hex(Value("Svc", "FailureActions")),
            "80510100" "00000000" "00000000" "02000000" "00000000"
            "01000000" "00000000" "03000000" "60ea0000");
  TServiceFailureActions back;
  ASSERT_TRUE(QueryServiceFailureActions(h, back));
  EXPECT_EQ(back.ResetPeriod, 86400u);
  EXPECT_EQ(back.Command, "notify.exe");
  ASSERT_EQ(back.Actions.size(), 2u);
  EXPECT_EQ(back.Actions[1].Delay, 60000u);

  SERVICE_DESCRIPTIONA d{"Calendar service"};
  ASSERT_TRUE(ChangeServiceConfig2A(h, SERVICE_CONFIG_DESCRIPTION, &d));
  EXPECT_EQ(Value("Svc", "Description"), "Calendar service");
  EXPECT_FALSE(ChangeServiceConfig2A(h, 7, &d));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_LEVEL);
  EXPECT_FALSE(ChangeServiceConfig2A(h, SERVICE_CONFIG_DESCRIPTION, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  CloseServiceHandle(h);
}

TEST_F(ServicesTest, StartLeavesARequestAndRefusesWhatCannotStart) {
  SC_HANDLE h = Create("Svc");
  ASSERT_TRUE(StartService(h, {"-a", "b c"}));
  ASSERT_EQ(FLaunched, std::vector<std::string>{"Svc|/opt/tulvo/svc"});
  SERVICE_STATUS s;
  ASSERT_TRUE(QueryServiceStatus(h, s));
  EXPECT_EQ(s.dwCurrentState, SERVICE_START_PENDING);
  // Each argument ends in a NUL, so the space in "b c" survives: 3 + 4 = 7 bytes. The directory
  // name is the service name in lower case.
  EXPECT_EQ(test::ReadFileBytes(FRoot.Path() + "/Services/svc/start"), std::string("-a\0b c\0", 7));
  EXPECT_FALSE(StartService(h, {}));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_ALREADY_RUNNING);
  // Controls wait until the service has started.
  EXPECT_FALSE(ControlService(h, SERVICE_CONTROL_STOP, s));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
  CloseServiceHandle(h);

  SC_HANDLE off = Create("Off", SERVICE_WIN32_OWN_PROCESS, SERVICE_DISABLED);
  EXPECT_FALSE(StartService(off, {}));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DISABLED);
  CloseServiceHandle(off);

  // From here on the hook reports failure. The service must then fall back to stopped, with the
  // launch error as its exit code, and not stay in the pending state.
  FLaunchOK = false;
  SC_HANDLE bad = Create("Bad");
  EXPECT_FALSE(StartService(bad, {}));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  ASSERT_TRUE(QueryServiceStatus(bad, s));
  EXPECT_EQ(s.dwCurrentState, SERVICE_STOPPED);
  EXPECT_EQ(s.dwWin32ExitCode, ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(ControlService(bad, SERVICE_CONTROL_INTERROGATE, s));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);
  CloseServiceHandle(bad);
}

TEST_F(ServicesTest, AStatusOfAProcessThatEndedReadsAsStopped) {
  STARTUPINFO si;
  PROCESS_INFORMATION pi;
  ASSERT_TRUE(CreateProcess("/bin/true", false, 0, si, pi));
  // Waiting first makes sure that the process ID written below belongs to a process that has
  // already ended.
  ASSERT_EQ(WaitForSingleObject(pi.hProcess, INFINITE), WAIT_OBJECT_0);
  SC_HANDLE h = Create("Gone");
  ASSERT_EQ(mkdir((FRoot.Path() + "/Services").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((FRoot.Path() + "/Services/gone").c_str(), 0755), 0);
  // State 4 is SERVICE_RUNNING, so the file itself claims a live service. Only the check of the
  // process ID can turn the answer into stopped.
  test::WriteFileBytes(FRoot.Path() + "/Services/gone/status",
                       "CurrentState=4\r\nControlsAccepted=7\r\nProcessId=" + std::to_string(pi.dwProcessId) + "\r\n");
  SERVICE_STATUS s;
  ASSERT_TRUE(QueryServiceStatus(h, s));
  EXPECT_EQ(s.dwCurrentState, SERVICE_STOPPED);
  EXPECT_EQ(s.dwWin32ExitCode, 1067u);  // the process ended unexpectedly
  EXPECT_TRUE(StartService(h, {}));     // and it can be started again
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  CloseServiceHandle(h);
}

TEST_F(ServicesTest, DispatcherWithoutAStartRequestCannotConnect) {
  SC_HANDLE h = Create("Svc");
  bool ran = false;
  // The service is registered but was never started, so the call must fail before it runs any main
  // function.
  EXPECT_FALSE(StartServiceCtrlDispatcher({{"Svc", [&](const std::vector<std::string>&) { ran = true; }}}));
  EXPECT_EQ(GetLastError(), ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  EXPECT_FALSE(ran);
  CloseServiceHandle(h);
}

// A raw service: ServiceMain registers a handler that records each control,
// reports running and waits until the handler saw stop.
struct TRawService {
  // Guards StopSeen, Controls and HandlerThread, because the handler runs on the dispatcher thread
  // while Main waits on another.
  std::mutex Lock;
  std::condition_variable Changed;
  // Stays set once stop arrives, so Main does not hang if the control comes before it begins to
  // wait.
  bool StopSeen = false;
  std::vector<DWORD> Controls;
  std::vector<std::string> Args;
  std::thread::id HandlerThread, MainThread;
  SERVICE_STATUS_HANDLE Handle = 0;
  SERVICE_STATUS Status;

  void Report(DWORD state, DWORD accepted) {
    Status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    Status.dwCurrentState = state;
    Status.dwControlsAccepted = accepted;
    SetServiceStatus(Handle, Status);
  }
  // The handler has to be registered before the running report: that call supplies Handle for
  // Report, and the test sends controls as soon as it sees the first report.
  void Main(const std::vector<std::string>& args) {
    Args = args;
    MainThread = std::this_thread::get_id();
    Handle = RegisterServiceCtrlHandler(args[0], [this](DWORD c) {
      std::lock_guard<std::mutex> g(Lock);
      HandlerThread = std::this_thread::get_id();
      Controls.push_back(c);
      if (c == SERVICE_CONTROL_STOP) {
        StopSeen = true;
        Changed.notify_all();
      }
    });
    Report(SERVICE_RUNNING, SERVICE_ACCEPT_STOP);
    std::unique_lock<std::mutex> l(Lock);
    Changed.wait(l, [this] { return StopSeen; });
    // Released before the last report, so that a handler call needing the lock is not held up
    // while the status is being set.
    l.unlock();
    Report(SERVICE_STOPPED, 0);
  }
};

TEST_F(ServicesTest, ControlsReachTheHandlerOnTheDispatcherThread) {
  SC_HANDLE h = Create("Raw");
  ASSERT_TRUE(StartService(h, {"x"}));
  TRawService svc;
  std::thread::id dispatcherThread;
  BOOL dispatched = false;
  std::thread dispatcher([&] {
    dispatcherThread = std::this_thread::get_id();
    // The started service "Raw" selects the entry "RAW" regardless of case. The main function gets
    // the table's spelling as its first argument, followed by "x" from StartService.
    dispatched = StartServiceCtrlDispatcher(
        {{"Other", [](const std::vector<std::string>&) {}},
         {"RAW", [&](const std::vector<std::string>& a) { svc.Main(a); }}});
  });
  // Without this wait the controls could come while the start is still pending and be refused.
  ASSERT_TRUE(WaitForServiceStatusHistory("raw", 1, kWait));
  SERVICE_STATUS s;
  ASSERT_TRUE(ControlService(h, SERVICE_CONTROL_INTERROGATE, s));
  EXPECT_EQ(s.dwCurrentState, SERVICE_RUNNING);
  ASSERT_TRUE(ControlService(h, 200, s));  // user-defined code
  // Controls the service does not accept never reach it.
  EXPECT_FALSE(ControlService(h, SERVICE_CONTROL_PAUSE, s));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_SERVICE_CONTROL);
  // Code 42 is neither a standard control nor in the user-defined range 128 to 255, so it counts
  // as a bad parameter, unlike the known but unaccepted pause.
  EXPECT_FALSE(ControlService(h, 42, s));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // Deleting a running service marks it; it goes when it stops.
  ASSERT_TRUE(DeleteService(h));
  EXPECT_FALSE(DeleteService(h));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);
  EXPECT_EQ(Create("raw"), 0);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);
  ASSERT_TRUE(ControlService(h, SERVICE_CONTROL_STOP, s));
  // The dispatcher thread writes svc, dispatched and dispatcherThread, so they are read only after
  // the join.
  dispatcher.join();
  EXPECT_TRUE(dispatched);
  EXPECT_EQ(svc.Args, (std::vector<std::string>{"RAW", "x"}));
  EXPECT_EQ(svc.Controls, (std::vector<DWORD>{SERVICE_CONTROL_INTERROGATE, 200, SERVICE_CONTROL_STOP}));
  EXPECT_EQ(svc.HandlerThread, dispatcherThread);
  EXPECT_NE(svc.MainThread, dispatcherThread);
  auto history = ServiceStatusHistory("Raw");
  // One entry for running and one for stopped; answering the interrogation adds none.
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[1].dwCurrentState, SERVICE_STOPPED);
  // The key is gone although h is still open: the stop completes the deletion, not the closing of
  // the handle.
  EXPECT_FALSE(RegKeyExists(HKEY_LOCAL_MACHINE, std::string(kKey) + "Raw"));
  EXPECT_EQ(OpenService(FManager, "Raw", SERVICE_ALL_ACCESS), 0);
  CloseServiceHandle(h);
}

TEST_F(ServicesTest, ServiceMainReturningWithoutStoppingEndsTheService) {
  SC_HANDLE h = Create("Quick");
  ASSERT_TRUE(StartService(h, {}));
  // Runs on the test's own thread and returns once the main function has. That function neither
  // registers a handler nor reports a status, so the stopped state read below was not set by the
  // service itself.
  ASSERT_TRUE(StartServiceCtrlDispatcher({{"Quick", [](const std::vector<std::string>&) {}}}));
  SERVICE_STATUS s;
  ASSERT_TRUE(QueryServiceStatus(h, s));
  EXPECT_EQ(s.dwCurrentState, SERVICE_STOPPED);
  EXPECT_FALSE(SetServiceStatus(9999, s));
  EXPECT_EQ(RegisterServiceCtrlHandler("Quick", [](DWORD) {}), 0);  // no dispatcher runs now
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
  // A stopped service is deleted at once.
  ASSERT_TRUE(DeleteService(h));
  EXPECT_FALSE(RegKeyExists(HKEY_LOCAL_MACHINE, std::string(kKey) + "Quick"));
  CloseServiceHandle(h);
}

}  // namespace
}  // namespace qz::platform
