/*
 * Runs TServiceApplication and its services against the service manager of a fresh QZ_ROOT. The
 * running tests install a service, ask for its start, let the application run on a second thread,
 * then send controls and compare the history of reported states. The installing tests read back
 * the registry values or the message boxes, and the last group checks the objects without running
 * them. Status history and process parameters are process-wide, so the fixture sets them up and
 * clears up around each test. The start request has to come before the application runs, or its
 * dispatcher finds nothing to connect to.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>

#include "base/ServiceUnit.h"
#include "platform/dynlib/DynLib.h"
#include "platform/forms/MessageBoxes.h"
#include "platform/registry/Registry.h"
#include "platform/win/Processes.h"
#include "support/TestUtil.h"

namespace qz {
namespace {

namespace pf = platform;

const char* const kKey = "System\\CurrentControlSet\\Services\\";
const char* const kExe = "/opt/tulvo/tulvosvc";
constexpr DWORD kWait = 20000;  // safety net of the report waits

// A service whose custom controls are recorded; codes 200..209 are declined.
class TTestService : public TService {
 public:
  TTestService(TComponent* owner, const std::string& name) : TService(owner) { SetName(name); }
  std::vector<DWORD> Custom;
  bool CustomThrows = false;

 protected:
  // Records the code before it may throw, so a failing control is listed too. False means
  // declined, which makes the service report its status again.
  bool DoCustomControl(DWORD code) override {
    Custom.push_back(code);
    if (CustomThrows) throw pf::Exception("custom boom");
    return code < 200 || code > 209;
  }
};

// Owns one application per test and the thread it may run on. The services belong to the
// application and live until TearDown.
class ServiceUnitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("QZ_ROOT", FRoot.Path().c_str(), 1);
    pf::ClearServiceStatusHistory();
    // Accepts the start without starting a process; Launch runs the application in this process
    // instead.
    FOldLauncher = pf::SetServiceLauncher([](const std::string&, const std::string&) { return true; });
    pf::SetProcessParams({kExe});
    // The failure actions go through advapi32.dll; bind it when nothing else has.
    if (pf::HMODULE lib = pf::LoadLibrary("advapi32.dll"))
      pf::FreeLibrary(lib);
    else
      pf::RegisterBuiltInLibrary("advapi32.dll",
                                 {{"ChangeServiceConfig2A", reinterpret_cast<void*>(&pf::ChangeServiceConfig2A)}});
    FApp = std::make_unique<TServiceApplication>(nullptr);
  }
  // The thread uses FApp, so it is joined before the application is freed. The launcher is put
  // back after that.
  void TearDown() override {
    if (FRunner.joinable()) FRunner.join();
    FApp.reset();
    pf::SetServiceLauncher(FOldLauncher);
    pf::ResetProcessParams();
    pf::ClearMissingLibraries();
    unsetenv("QZ_ROOT");
  }

  // The application owns the service. The pointer stays good until TearDown, so a test can still
  // read the service after its run has ended.
  TTestService* Add(const std::string& name) { return new TTestService(FApp.get(), name); }

  // Installs the services silently, starts `name` and runs the application
  // on a thread of its own (the program's main thread); waits for running.
  void Launch(const std::string& name) {
    FApp->RegisterServices(true, true);
    pf::SC_HANDLE mgr = pf::OpenSCManager("", "", pf::SC_MANAGER_ALL_ACCESS);
    FService = pf::OpenService(mgr, name, pf::SERVICE_ALL_ACCESS);
    pf::CloseServiceHandle(mgr);
    ASSERT_NE(FService, 0);
    ASSERT_TRUE(pf::StartService(FService, {"arg1"}));
    // Started after StartService, so the request is already waiting when the dispatcher connects.
    FRunner = std::thread([this] { FApp->Run(); });
  }
  // Sends a control and waits until the service made `reports` reports in all.
  void Control(DWORD code, size_t reports, const std::string& name = "TestSvc") {
    pf::SERVICE_STATUS s;
    ASSERT_TRUE(pf::ControlService(FService, code, s)) << "control " << code << " error " << pf::GetLastError();
    ASSERT_TRUE(pf::WaitForServiceStatusHistory(name, reports, kWait));
  }
  // Waits for the application to return, so call it once the service has been stopped or ends by
  // itself; otherwise the join does not come back.
  void Finish() {
    if (FRunner.joinable()) FRunner.join();
    pf::CloseServiceHandle(FService);
    FService = 0;
  }
  // The reports as "state/accepted/checkpoint" words.
  static std::string Trace(const std::string& name, size_t from = 0) {
    std::string out;
    auto h = pf::ServiceStatusHistory(name);
    for (size_t i = from; i < h.size(); ++i) {
      if (!out.empty()) out += ' ';
      out += std::to_string(h[i].dwCurrentState) + "/" + std::to_string(h[i].dwControlsAccepted) + "/" +
             std::to_string(h[i].dwCheckPoint);
    }
    return out;
  }
  static std::vector<std::string> LogTexts(const std::string& source) {
    std::vector<std::string> out;
    // Takes the first string of each record from the given source and passes over records without
    // strings.
    for (const auto& r : pf::ReadEventLog())
      if (r.Source == source && !r.Strings.empty()) out.push_back(r.Strings[0]);
    return out;
  }
  std::string Value(const std::string& service, const std::string& name) {
    uint32_t type;
    std::string data;
    return pf::RegQueryValue(pf::HKEY_LOCAL_MACHINE, kKey + service, name, type, data) ? data : "<none>";
  }

  test::TempDir FRoot;
  pf::TServiceLauncher FOldLauncher;
  std::unique_ptr<TServiceApplication> FApp;
  std::thread FRunner;
  pf::SC_HANDLE FService = 0;
};

// ---- running ---------------------------------------------------------------------------------------

TEST_F(ServiceUnitTest, StatusHistoryThroughEveryControl) {
  TTestService* svc = Add("TestSvc");
  std::vector<std::string> calls;
  svc->OnStart = [&](TService*, bool&) { calls.push_back("start"); };
  svc->SetOnPause([&](TService*, bool&) { calls.push_back("pause"); });
  svc->SetOnContinue([&](TService*, bool&) { calls.push_back("continue"); });
  svc->SetOnStop([&](TService*, bool&) { calls.push_back("stop"); });
  // Written in lower case on purpose: the service is found all the same, and its first parameter
  // keeps the registered spelling.
  Launch("testsvc");
  ASSERT_TRUE(pf::WaitForServiceStatusHistory("TestSvc", 3, kWait));
  // Start pending twice (the check point counts the repeat), then running
  // with stop, pause/continue and shutdown accepted.
  EXPECT_EQ(Trace("TestSvc"), "2/0/0 2/0/1 4/7/0");
  EXPECT_EQ(svc->ParamCount(), 2);
  EXPECT_EQ(svc->Param(0), "TestSvc");
  EXPECT_EQ(svc->Param(1), "arg1");

  Control(pf::SERVICE_CONTROL_PAUSE, 5);
  EXPECT_EQ(Trace("TestSvc", 3), "6/7/0 7/7/0");
  // A paused service's thread suspends itself; the next control wakes it.
  while (!svc->ServiceThread()->Suspended()) std::this_thread::yield();
  Control(pf::SERVICE_CONTROL_CONTINUE, 7);
  EXPECT_EQ(Trace("TestSvc", 5), "5/7/0 4/7/0");
  Control(pf::SERVICE_CONTROL_INTERROGATE, 8);
  Control(220, 8);  // accepted custom code: nothing to report
  Control(200, 9);  // declined: the status is reported again as it was
  EXPECT_EQ(Trace("TestSvc", 7), "4/7/0 4/7/0");
  Control(pf::SERVICE_CONTROL_STOP, 11);
  Finish();
  // The accepted controls stay at 7 in the stop pending and stopped reports too.
  EXPECT_EQ(Trace("TestSvc", 9), "3/7/0 1/7/0");
  EXPECT_EQ(calls, (std::vector<std::string>{"start", "pause", "continue", "stop"}));
  // Standard controls do not pass through DoCustomControl; just the two custom codes do.
  EXPECT_EQ(svc->Custom, (std::vector<DWORD>{220, 200}));
  EXPECT_TRUE(pf::ReadEventLog().empty());
}

// A handler declines by setting its flag to false. The pending state has already been reported by
// then, so the history shows it followed by the earlier state.
TEST_F(ServiceUnitTest, DeclinedControlsRestoreThePreviousStatus) {
  TTestService* svc = Add("TestSvc");
  int stops = 0;
  svc->SetOnPause([](TService*, bool& paused) { paused = false; });
  // Declines the first stop (stops is 1) and allows the second (stops is 2). Without the second
  // the thread would never end and Finish would wait for it.
  svc->SetOnStop([&](TService*, bool& stopped) { stopped = ++stops > 1; });
  Launch("TestSvc");
  ASSERT_TRUE(pf::WaitForServiceStatusHistory("TestSvc", 3, kWait));
  Control(pf::SERVICE_CONTROL_PAUSE, 5);
  EXPECT_EQ(Trace("TestSvc", 3), "6/7/0 4/7/0");
  Control(pf::SERVICE_CONTROL_STOP, 7);
  EXPECT_EQ(Trace("TestSvc", 5), "3/7/0 4/7/0");
  Control(pf::SERVICE_CONTROL_STOP, 9);
  Finish();
  EXPECT_EQ(Trace("TestSvc", 7), "3/7/0 1/7/0");
  EXPECT_EQ(svc->Status(), csStopped);
}

// With stop and pause not allowed, shutdown is the one control left, shown as 4 in the accepted
// column.
TEST_F(ServiceUnitTest, ShutdownEndsTheServiceEvenWhenItsHandlerFails) {
  TTestService* svc = Add("TestSvc");
  svc->AllowStop = false;
  svc->AllowPause = false;
  svc->OnShutdown = [](TService*) { throw pf::Exception("no time"); };
  Launch("TestSvc");
  ASSERT_TRUE(pf::WaitForServiceStatusHistory("TestSvc", 3, kWait));
  EXPECT_EQ(Trace("TestSvc"), "2/0/0 2/0/1 4/4/0");
  pf::SERVICE_STATUS s;
  // Refused by the service manager before it reaches the service, so it adds no report and the
  // count for the shutdown is 3 + 2 = 5.
  EXPECT_FALSE(pf::ControlService(FService, pf::SERVICE_CONTROL_STOP, s));
  EXPECT_EQ(pf::GetLastError(), pf::ERROR_INVALID_SERVICE_CONTROL);
  Control(pf::SERVICE_CONTROL_SHUTDOWN, 5);
  Finish();
  EXPECT_EQ(Trace("TestSvc", 3), "3/4/0 1/4/0");
  // An error in the shutdown handler leaves no log entry, unlike those in pause, stop and custom
  // controls.
  EXPECT_TRUE(LogTexts("TestSvc").empty());
}

// Each failing handler is logged under the service's name with the
// control's name, and the status it had before is reported again.
TEST_F(ServiceUnitTest, FailingControlsAreLoggedAndRestored) {
  TTestService* svc = Add("TestSvc");
  svc->SetOnPause([](TService*, bool&) { throw pf::Exception("pause boom"); });
  // Never reached, since the failed pause leaves the service running; the log below has no line
  // for it.
  svc->SetOnContinue([](TService*, bool&) { throw pf::Exception("continue boom"); });
  int stops = 0;
  svc->SetOnStop([&](TService*, bool&) {
    // Fails the first time only, so that the second stop can end the service.
    if (++stops == 1) throw pf::Exception("stop boom");
  });
  svc->CustomThrows = true;
  Launch("TestSvc");
  ASSERT_TRUE(pf::WaitForServiceStatusHistory("TestSvc", 3, kWait));
  Control(pf::SERVICE_CONTROL_PAUSE, 5);
  EXPECT_EQ(Trace("TestSvc", 3), "6/7/0 4/7/0");
  // Custom controls have no pending state, so the failure adds a single report, the running state
  // again.
  Control(150, 6);
  Control(pf::SERVICE_CONTROL_STOP, 8);
  EXPECT_EQ(Trace("TestSvc", 5), "4/7/0 3/7/0 4/7/0");
  Control(pf::SERVICE_CONTROL_STOP, 10);
  Finish();
  EXPECT_EQ(LogTexts("TestSvc"), (std::vector<std::string>{"Service failed on pause: pause boom",
                                                           "Service failed in custom message(150): custom boom",
                                                           "Service failed on stop: stop boom"}));
  auto log = pf::ReadEventLog();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0].EventType, pf::EVENTLOG_ERROR_TYPE);
}

// One way for a start to end. Trace is the full history expected, and an empty Log means that
// nothing is logged.
struct TStartCase {
  const char* Name;
  int Mode;  // 0 start declines, 1 start raises, 2 execute raises, 3 execute returns
  const char* Trace;
  const char* Log;
};

class ServiceStartTest : public ServiceUnitTest, public ::testing::WithParamInterface<TStartCase> {};

TEST_P(ServiceStartTest, StartAndExecuteOutcomes) {
  const TStartCase& c = GetParam();
  TTestService* svc = Add("TestSvc");
  // Setting `started` to false declines quietly and may carry an error code, whereas an exception
  // is logged. Either way the service stops without having been running.
  svc->OnStart = [&](TService* s, bool& started) {
    if (c.Mode == 0) {
      started = false;
      s->ErrCode = 42;
    }
    if (c.Mode == 1) throw pf::Exception("no config");
  };
  // A service with its own OnExecute ends when the handler returns, so modes 2 and 3 need no stop
  // control.
  if (c.Mode >= 2)
    svc->OnExecute = [&](TService*) {
      if (c.Mode == 2) throw pf::Exception("lost");
    };
  Launch("TestSvc");
  Finish();  // the service ends by itself
  EXPECT_EQ(Trace("TestSvc"), c.Trace);
  auto logged = LogTexts("TestSvc");
  EXPECT_EQ(logged, c.Log[0] ? std::vector<std::string>{c.Log} : std::vector<std::string>{});
  if (c.Mode == 0) {
    // A service-specific code is reported with ERROR_SERVICE_SPECIFIC_ERROR.
    auto h = pf::ServiceStatusHistory("TestSvc");
    // The 42 from ErrCode travels in the service-specific field, and the general exit code just
    // points to it.
    EXPECT_EQ(h.back().dwWin32ExitCode, pf::ERROR_SERVICE_SPECIFIC_ERROR);
    EXPECT_EQ(h.back().dwServiceSpecificExitCode, 42u);
  }
}

// Declined or failed starts go from start pending (2) straight to stopped (1). The execute cases
// report running (4) in between.
INSTANTIATE_TEST_SUITE_P(
    Cases, ServiceStartTest,
    ::testing::Values(TStartCase{"declined", 0, "2/0/0 2/0/1 1/7/0", ""},
                      TStartCase{"start_raises", 1, "2/0/0 2/0/1 1/7/0", "Service failed on start: no config"},
                      TStartCase{"execute_raises", 2, "2/0/0 2/0/1 4/7/0 1/7/0", "Service failed on execute: lost"},
                      TStartCase{"execute_returns", 3, "2/0/0 2/0/1 4/7/0 1/7/0", ""}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_F(ServiceUnitTest, RunWithoutAServiceManagerRequestLogsTheDispatcherError) {
  Add("TestSvc");
  FApp->RegisterServices(true, true);
  FApp->Run();  // nothing asked for a start: the dispatcher cannot connect
  // Logged under the program's name and not the service's, because it is the application that
  // fails here.
  auto logged = LogTexts("tulvosvc");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0], "The service process could not connect to the service controller.");
}

// ---- installing -----------------------------------------------------------------------------------

TEST_F(ServiceUnitTest, InstallWritesTheServiceParameters) {
  TTestService* a = Add("TulvoCalendar");
  a->SetDisplayName("Tulvo GroupWare");
  // Longer than what is kept: 255 of the 300 characters are stored.
  a->Description = std::string(300, 'd');
  // Adds 0x100 to the 0x20 of a shared process, so Type is 0x120, stored as 20 01 00 00.
  a->Interactive = true;
  a->StartType = stBoot;  // not a driver: automatic
  a->ErrorSeverity = esCritical;
  a->Dependencies.Add().Name = "TulvoControl";
  TDependency& g = a->Dependencies.Add();
  g.Name = "TCP";
  g.IsGroup = true;
  a->ServiceStartName = ".\\tulvo";
  a->Password = "pw";
  TTestService* b = Add("TulvoDriver");
  b->ServiceType = stDevice;
  b->StartType = stBoot;
  b->RestartOnFailure = false;
  b->LoadGroup = "Mail";
  // Goes in as 5 but is replaced by the tag that the installation hands back, 1 here.
  b->TagID = 5;
  std::vector<std::string> order;
  a->BeforeInstall = [&](TService* s) { order.push_back("before " + s->GetName()); };
  a->AfterInstall = [&](TService* s) { order.push_back("after " + s->GetName()); };
  FApp->RegisterServices(true, true);

  EXPECT_EQ(order, (std::vector<std::string>{"before TulvoCalendar", "after TulvoCalendar"}));
  // Two services share a process; interactive adds its bit.
  EXPECT_EQ(Value("TulvoCalendar", "Type"), std::string("\x20\x01\0\0", 4));
  // The boot start asked for above has become 2, automatic, because this service is not a driver.
  EXPECT_EQ(Value("TulvoCalendar", "Start"), std::string("\2\0\0\0", 4));
  EXPECT_EQ(Value("TulvoCalendar", "ErrorControl"), std::string("\3\0\0\0", 4));
  EXPECT_EQ(Value("TulvoCalendar", "ImagePath"), kExe);
  EXPECT_EQ(Value("TulvoCalendar", "DisplayName"), "Tulvo GroupWare");
  // The two dependencies are split by IsGroup into separate values. The length of 13 is the 12
  // letters of the name and the zero that ends the entry.
  EXPECT_EQ(Value("TulvoCalendar", "DependOnService"), std::string("TulvoControl\0", 13));
  EXPECT_EQ(Value("TulvoCalendar", "DependOnGroup"), std::string("TCP\0", 4));
  EXPECT_EQ(Value("TulvoCalendar", "ObjectName"), ".\\tulvo");
  EXPECT_EQ(Value("TulvoCalendar", "Description"), std::string(255, 'd'));
  // Restart at once after a failure, the counter never reset.
  EXPECT_EQ(test::Hex(Value("TulvoCalendar", "FailureActions")),
            "00000000" "00000000" "00000000" "01000000" "00000000" "01000000" "00000000");
  // A driver keeps its boot start; the tag comes back.
  EXPECT_EQ(Value("TulvoDriver", "Type"), std::string("\1\0\0\0", 4));
  EXPECT_EQ(Value("TulvoDriver", "Start"), std::string("\0\0\0\0", 4));
  // RestartOnFailure is off, so the value is not written at all.
  EXPECT_EQ(Value("TulvoDriver", "FailureActions"), "<none>");
  EXPECT_EQ(Value("TulvoDriver", "DisplayName"), "TulvoDriver");
  EXPECT_EQ(b->TagID, 1u);
  EXPECT_EQ(Value("TulvoDriver", "Tag"), std::string("\1\0\0\0", 4));
}

// The restart action needs a function from the library. Without the library the installation still
// goes through and just leaves the action out.
TEST_F(ServiceUnitTest, OneServiceRunsInItsOwnProcessAndAMissingLibrarySkipsTheRestartAction) {
  Add("TulvoCalendar");
  // Stays set for the whole process until TearDown clears it.
  pf::SetLibraryMissing("advapi32.dll", true);
  FApp->RegisterServices(true, true);
  EXPECT_EQ(Value("TulvoCalendar", "Type"), std::string("\x10\0\0\0", 4));
  EXPECT_EQ(Value("TulvoCalendar", "FailureActions"), "<none>");
  // No description was given: the value is there but empty, not missing.
  EXPECT_EQ(Value("TulvoCalendar", "Description"), "");
}

// One command line and what it should lead to. Boxes lists the expected texts in order, and an
// empty list means that no box appears.
struct TBoxCase {
  const char* Name;
  const char* Params;   // switches after the program
  int Setup;            // 0 nothing, 1 installed already, 2 running and marked for delete, 3 AfterInstall raises
  std::vector<std::string> Boxes;
  bool InstalledAfter;
};

class ServiceBoxTest : public ServiceUnitTest, public ::testing::WithParamInterface<TBoxCase> {};

TEST_P(ServiceBoxTest, RunReportsInstallAndUninstallInBoxes) {
  const TBoxCase& c = GetParam();
  TTestService* svc = Add("TulvoCalendar");
  svc->SetDisplayName("Tulvo GroupWare");
  if (c.Setup == 3) svc->AfterInstall = [](TService*) { throw pf::Exception("post-install failed"); };
  std::vector<std::string> uninstallSteps;
  svc->BeforeUninstall = [&](TService*) { uninstallSteps.push_back("before"); };
  svc->AfterUninstall = [&](TService*) { uninstallSteps.push_back("after"); };
  // A second application does the first installation, so the one under test meets a service it did
  // not register itself. The registration outlives `other`.
  if (c.Setup == 1 || c.Setup == 2) {
    TServiceApplication other(nullptr);
    new TTestService(&other, "TulvoCalendar");
    other.RegisterServices(true, true);
  }
  if (c.Setup == 2) {
    // The state is planted as files and registry values, because no real process runs the service.
    // They must be in place before Run looks at them.
    std::filesystem::create_directories(FRoot.Path() + "/Services/tulvocalendar");
    // Another live process runs it and its deletion is pending: the stop
    // cannot be delivered (ignored) and the delete fails (reported).
    test::WriteFileBytes(FRoot.Path() + "/Services/tulvocalendar/status",
                         "CurrentState=4\r\nControlsAccepted=7\r\nProcessId=1\r\n");
    pf::RegSetValue(pf::HKEY_LOCAL_MACHINE, std::string(kKey) + "TulvoCalendar", "DeleteFlag", pf::REG_DWORD,
                    std::string("\1\0\0\0", 4));
  }
  std::vector<std::string> params{kExe};
  // Splits the switches at single spaces: "/install /silent" gives two parameters after the
  // program. At the last word `e` is null, so the step is n without the space.
  for (const char* p = c.Params; *p;) {
    const char* e = strchr(p, ' ');
    size_t n = e ? static_cast<size_t>(e - p) : strlen(p);
    params.emplace_back(p, n);
    p += n + (e ? 1 : 0);
  }
  pf::SetProcessParams(params);
  pf::TScriptedBoxDriver boxes;
  // Sends the message boxes to the script, which records their texts, so the run does not wait for
  // a user.
  pf::TMessageBoxDriverScope scope(&boxes);
  // With an install or uninstall switch Run does that work and returns, so it is called on this
  // thread.
  FApp->Run();
  EXPECT_EQ(boxes.Texts(), c.Boxes);
  EXPECT_EQ(pf::RegKeyExists(pf::HKEY_LOCAL_MACHINE, std::string(kKey) + "TulvoCalendar"), c.InstalledAfter);
  // Works out the expected value from the case's own text. The first letter is left out so that
  // "silent" and "Silent" both match, and the second search covers "SILENT".
  EXPECT_EQ(FApp->Silent(), std::string(c.Params).find("ilent") != std::string::npos ||
                                std::string(c.Params).find("ILENT") != std::string::npos);
  // The steps are checked where an installed service is removed without a failure.
  if (std::string(c.Params).find("UNINSTALL") != std::string::npos && c.Setup == 1) {
    EXPECT_EQ(uninstallSteps, (std::vector<std::string>{"before", "after"}));
  }
}

// An exception in AfterInstall takes the new registration back, so the service is gone afterwards.
// A failed removal leaves it in place. Without its mark, INSTALL is no switch and nothing is
// installed.
INSTANTIATE_TEST_SUITE_P(
    Cases, ServiceBoxTest,
    ::testing::Values(
        TBoxCase{"install", "/INSTALL", 0, {"Service installed successfully"}, true},
        TBoxCase{"install_lower_dash", "-install", 0, {"Service installed successfully"}, true},
        TBoxCase{"install_silent", "/install /silent", 0, {}, true},
        TBoxCase{"install_exists",
                 "/INSTALL",
                 1,
                 {"Service \"Tulvo GroupWare\" failed to install with error: \"System Error.  Code: 1073.\r\n"
                  "The specified service already exists.\""},
                 true},
        TBoxCase{"install_exists_silent", "/INSTALL -Silent", 1, {}, true},
        TBoxCase{"after_install_raises",
                 "/INSTALL",
                 3,
                 {"Service \"Tulvo GroupWare\" failed to install with error: \"post-install failed\""},
                 false},
        TBoxCase{"uninstall", "/UNINSTALL", 1, {"Service uninstalled successfully"}, false},
        TBoxCase{"uninstall_missing",
                 "/UNINSTALL",
                 0,
                 {"Service \"Tulvo GroupWare\" failed to uninstall with error: \"System Error.  Code: 1060.\r\n"
                  "The specified service does not exist as an installed service.\""},
                 false},
        TBoxCase{"uninstall_delete_fails",
                 "/UNINSTALL",
                 2,
                 {"Service \"Tulvo GroupWare\" failed to uninstall with error: \"System Error.  Code: 1072.\r\n"
                  "The specified service has been marked for deletion.\""},
                 true},
        TBoxCase{"switch_needs_its_mark", "INSTALL", 0, {}, false}),
    [](const auto& info) { return std::string(info.param.Name); });

// ---- objects ------------------------------------------------------------------------------------

TEST_F(ServiceUnitTest, EventsSetTheAllowFlagsAndDisplayNameFallsBackToName) {
  TTestService* svc = Add("Svc");
  svc->AllowPause = false;
  svc->AllowStop = false;
  // Shutdown is accepted even with both flags off.
  EXPECT_EQ(svc->GetNTControlsAccepted(), pf::SERVICE_ACCEPT_SHUTDOWN);
  svc->SetOnContinue([](TService*, bool&) {});
  EXPECT_TRUE(svc->AllowPause);
  svc->SetOnStop([](TService*, bool&) {});
  EXPECT_TRUE(svc->AllowStop);
  EXPECT_EQ(svc->GetDisplayName(), "Svc");
  EXPECT_EQ(svc->GetNTDependencies(), std::string(1, '\0'));  // an empty list: its end only
  EXPECT_THROW(svc->Dependencies.Items(0), pf::EListError);
  // Defaults.
  TService plain(nullptr);
  EXPECT_TRUE(plain.RestartOnFailure);
  EXPECT_EQ(plain.WaitHint, 5000u);
  EXPECT_EQ(plain.StartType, stAuto);
  EXPECT_EQ(plain.ErrorSeverity, esNormal);
  // Without an owner the service shares its process with no other.
  EXPECT_EQ(plain.GetNTServiceType(), pf::SERVICE_WIN32_OWN_PROCESS);
}

// The report fails for want of a status handle. The new status is kept all the same, and the
// system's error text goes to the log under the service's name.
TEST_F(ServiceUnitTest, ARefusedStatusReportIsLogged) {
  TTestService* svc = Add("Svc");  // never registered with the service manager
  svc->SetStatus(csRunning);
  EXPECT_EQ(svc->Status(), csRunning);
  EXPECT_EQ(LogTexts("Svc"), std::vector<std::string>{"The handle is invalid."});
}

// The new service is written to the caller's pointer and owned by the application, which frees it.
// An index past the end raises an error.
TEST_F(ServiceUnitTest, CreateFormGivesServicesToTheServiceApplication) {
  struct TMyService : TService {
    explicit TMyService(TComponent* o) : TService(o) {}
  };
  TMyService* mine = nullptr;
  FApp->CreateForm(mine);
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(mine->GetOwner(), FApp.get());
  EXPECT_EQ(FApp->ServiceCount(), 1);
  EXPECT_EQ(FApp->Services(0), mine);
  EXPECT_THROW(FApp->Services(1), pf::EListError);
}

TEST_F(ServiceUnitTest, LoggersRegisterOnFirstUseAndDeregisterWhenFreed) {
  // Other sources may be open already, so the counts are compared with this one and not with zero.
  int before = pf::OpenEventSourceCount();
  {
    TEventLogger logger("Tulvo");
    EXPECT_EQ(pf::OpenEventSourceCount(), before);
    logger.LogMessage("hello", pf::EVENTLOG_INFORMATION_TYPE, 2, 9);
    EXPECT_EQ(pf::OpenEventSourceCount(), before + 1);
  }
  // Leaving the block destroyed the logger, and its source was closed with it.
  EXPECT_EQ(pf::OpenEventSourceCount(), before);
  auto log = pf::ReadEventLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].Source, "Tulvo");
  EXPECT_EQ(log[0].EventType, pf::EVENTLOG_INFORMATION_TYPE);
  EXPECT_EQ(log[0].Category, 2);
  EXPECT_EQ(log[0].EventID, 9u);
}

TEST_F(ServiceUnitTest, TheGlobalApplicationIsNamedAfterTheExecutable) {
  // The global application is separate from the fixture's own, which exists by now and does not
  // count here.
  ASSERT_EQ(ServiceApplication(), nullptr);
  InitServiceUnit();
  ASSERT_NE(ServiceApplication(), nullptr);
  // Taken from the program path that SetUp put in the process parameters, without its folder.
  EXPECT_EQ(ServiceApplication()->EventLogger()->Name(), "tulvosvc");
  EXPECT_EQ(ServiceApplication()->ServiceCount(), 0);
  // Frees the global again; a later test would otherwise find it already set.
  DoneServiceUnit();
  EXPECT_EQ(ServiceApplication(), nullptr);
}

}  // namespace
}  // namespace qz
