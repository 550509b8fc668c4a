// The server's services as testsupport/servicedemo plays them, for tests
// that reach a service through the base library. Open installs the
// program's services (INSTALL /SILENT, below the test's QZ_ROOT) and opens
// the named ones; Start and Stop drive one of them and wait for the state
// its process publishes (a bounded poll, never a sleep). From Open to the
// object's end IsNT is on, so that service commands go over named pipes; the
// destructor stops every service it opened that still runs and closes the
// handles. A service writes what it receives to servicedemo/<name>.log
// below QZ_ROOT (Log).
#pragma once

#include <chrono>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "QZTestPaths.h"
#include "base/SystemUnit.h"
#include "platform/win/Processes.h"
#include "platform/win/Services.h"
#include "support/TestUtil.h"

namespace qz::test {

class TServiceDemo {
 public:
  TServiceDemo() = default;
  ~TServiceDemo() {
    for (platform::SC_HANDLE S : FServices) {
      if (S == 0) continue;
      Stop(S);
      platform::CloseServiceHandle(S);
    }
    if (FManager) platform::CloseServiceHandle(FManager);
  }
  TServiceDemo(const TServiceDemo&) = delete;
  TServiceDemo& operator=(const TServiceDemo&) = delete;

  // Installs the services and opens those of Names, in that order
  // (Service(0), Service(1) ...); with StartThem each is started too.
  ::testing::AssertionResult Open(std::initializer_list<const char*> Names, bool StartThem = true) {
    namespace pf = platform;
    IsNT = true;  // the service commands go over named pipes
    pf::STARTUPINFO Si;
    pf::PROCESS_INFORMATION Pi;
    if (!pf::CreateProcess(std::string("\"") + SERVICEDEMO_PROGRAM + "\" /INSTALL /SILENT", false, 0, Si, Pi))
      return ::testing::AssertionFailure() << "servicedemo did not start";
    pf::WaitForSingleObject(Pi.hProcess, pf::INFINITE);
    pf::CloseHandle(Pi.hProcess);
    pf::CloseHandle(Pi.hThread);
    FManager = pf::OpenSCManager("", "", pf::SC_MANAGER_ALL_ACCESS);
    for (const char* Name : Names) {
      FServices.push_back(pf::OpenService(FManager, Name, pf::SERVICE_ALL_ACCESS));
      if (FServices.back() == 0) return ::testing::AssertionFailure() << "no service " << Name;
      if (StartThem && !Start(FServices.back())) return ::testing::AssertionFailure() << Name << " did not start";
    }
    return ::testing::AssertionSuccess();
  }
  platform::SC_HANDLE Service(size_t Index) const { return FServices.at(Index); }

  // Starts S and waits until it runs: False when it does not.
  static bool Start(platform::SC_HANDLE S) {
    return platform::StartService(S, {}) && WaitState(S, platform::SERVICE_RUNNING);
  }
  // Stops S unless it is stopped, and expects it to stop.
  static void Stop(platform::SC_HANDLE S) {
    platform::SERVICE_STATUS St;
    if (platform::QueryServiceStatus(S, St) && St.dwCurrentState == platform::SERVICE_STOPPED) return;
    platform::ControlService(S, platform::SERVICE_CONTROL_STOP, St);
    EXPECT_TRUE(WaitState(S, platform::SERVICE_STOPPED));
  }
  // A bounded poll of the state the service's process publishes.
  static bool WaitState(platform::SC_HANDLE S, platform::DWORD State) {
    const auto Until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    platform::SERVICE_STATUS St;
    while (std::chrono::steady_clock::now() < Until) {
      if (platform::QueryServiceStatus(S, St) && St.dwCurrentState == State) return true;
      std::this_thread::yield();
    }
    return false;
  }

  // What the service Name logged so far ('' before its first line).
  static std::string Log(const std::string& Name) {
    const char* Root = std::getenv("QZ_ROOT");
    return ReadFileBytes(std::string(Root != nullptr ? Root : "") + "/servicedemo/" + Name + ".log");
  }

 private:
  RestoreOnExit<bool> FSavedNT{IsNT};
  platform::SC_HANDLE FManager = 0;
  std::vector<platform::SC_HANDLE> FServices;
};

}  // namespace qz::test
