// The service control manager, as Windows offers it to service programs and
// to the programs that drive them.
//
// A service's configuration is its registry key: HKEY_LOCAL_MACHINE
// "System\CurrentControlSet\Services\" + name, with the values Windows keeps
// there ("Type", "Start", "ErrorControl", "ImagePath", "DisplayName",
// "Group", "Tag", "DependOnService", "DependOnGroup", "ObjectName",
// "FailureActions"). Service names compare without regard to ASCII case.
//
// A running service publishes its status in QZ_ROOT/Services/<name>/status
// (one "Field=value" line per SERVICE_STATUS field and the process id) and
// takes controls on the Unix socket QZ_ROOT/Services/<name>/control, so any
// process under the same root can query and drive it. A status that names a
// process that has ended reads as stopped.
//
// Starting: StartService leaves the start arguments in
// QZ_ROOT/Services/<name>/start, reports start pending and runs the
// service's ImagePath through the process stand-in (or the launcher that a
// test installs). The program's StartServiceCtrlDispatcher picks up the start
// requests of the services in its table, calls each one's ServiceMain on a
// thread of its own with the arguments (the service name first), and serves
// control requests: each control is handed to the handler that the service
// registered, on the dispatcher's thread, and the caller gets the status as
// it stands when the handler returns. The dispatcher returns once every
// service it started has reported SERVICE_STOPPED and its ServiceMain has
// returned. Every status report is also kept in this process's status
// history (for tests).
//
// Handles (SC_HANDLE) are entries of the stand-in handle table; close them
// with CloseServiceHandle. Failures return False/0 with the Win32 error in
// the thread's last error.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/win/Handles.h"
#include "platform/win/WinTypes.h"

namespace qz::platform {

using SC_HANDLE = HANDLE;
using SERVICE_STATUS_HANDLE = HANDLE;

// ---- access rights -------------------------------------------------------------------------
constexpr DWORD SC_MANAGER_CONNECT = 0x0001;
constexpr DWORD SC_MANAGER_CREATE_SERVICE = 0x0002;
constexpr DWORD SC_MANAGER_ALL_ACCESS = 0xF003F;
constexpr DWORD SERVICE_QUERY_CONFIG = 0x0001;
constexpr DWORD SERVICE_CHANGE_CONFIG = 0x0002;
constexpr DWORD SERVICE_QUERY_STATUS = 0x0004;
constexpr DWORD SERVICE_START = 0x0010;
constexpr DWORD SERVICE_STOP = 0x0020;
constexpr DWORD SERVICE_PAUSE_CONTINUE = 0x0040;
constexpr DWORD SERVICE_INTERROGATE = 0x0080;
constexpr DWORD SERVICE_USER_DEFINED_CONTROL = 0x0100;
constexpr DWORD SERVICE_DELETE = 0x00010000;  // the standard DELETE right
constexpr DWORD SERVICE_ALL_ACCESS = 0xF01FF;

// ---- service types, start types, error control ---------------------------------------------
constexpr DWORD SERVICE_KERNEL_DRIVER = 0x01;
constexpr DWORD SERVICE_FILE_SYSTEM_DRIVER = 0x02;
constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x10;
constexpr DWORD SERVICE_WIN32_SHARE_PROCESS = 0x20;
constexpr DWORD SERVICE_INTERACTIVE_PROCESS = 0x100;

constexpr DWORD SERVICE_BOOT_START = 0;
constexpr DWORD SERVICE_SYSTEM_START = 1;
constexpr DWORD SERVICE_AUTO_START = 2;
constexpr DWORD SERVICE_DEMAND_START = 3;
constexpr DWORD SERVICE_DISABLED = 4;

constexpr DWORD SERVICE_ERROR_IGNORE = 0;
constexpr DWORD SERVICE_ERROR_NORMAL = 1;
constexpr DWORD SERVICE_ERROR_SEVERE = 2;
constexpr DWORD SERVICE_ERROR_CRITICAL = 3;

constexpr DWORD SERVICE_NO_CHANGE = 0xFFFFFFFF;

// ---- states, controls, accepted controls ----------------------------------------------------
constexpr DWORD SERVICE_STOPPED = 1;
constexpr DWORD SERVICE_START_PENDING = 2;
constexpr DWORD SERVICE_STOP_PENDING = 3;
constexpr DWORD SERVICE_RUNNING = 4;
constexpr DWORD SERVICE_CONTINUE_PENDING = 5;
constexpr DWORD SERVICE_PAUSE_PENDING = 6;
constexpr DWORD SERVICE_PAUSED = 7;

constexpr DWORD SERVICE_CONTROL_STOP = 1;
constexpr DWORD SERVICE_CONTROL_PAUSE = 2;
constexpr DWORD SERVICE_CONTROL_CONTINUE = 3;
constexpr DWORD SERVICE_CONTROL_INTERROGATE = 4;
constexpr DWORD SERVICE_CONTROL_SHUTDOWN = 5;

constexpr DWORD SERVICE_ACCEPT_STOP = 0x01;
constexpr DWORD SERVICE_ACCEPT_PAUSE_CONTINUE = 0x02;
constexpr DWORD SERVICE_ACCEPT_SHUTDOWN = 0x04;

// ---- error codes ------------------------------------------------------------------------------
constexpr DWORD ERROR_INVALID_SERVICE_CONTROL = 1052;
constexpr DWORD ERROR_SERVICE_REQUEST_TIMEOUT = 1053;
constexpr DWORD ERROR_SERVICE_NO_THREAD = 1054;
constexpr DWORD ERROR_SERVICE_ALREADY_RUNNING = 1056;
constexpr DWORD ERROR_INVALID_SERVICE_ACCOUNT = 1057;
constexpr DWORD ERROR_SERVICE_DISABLED = 1058;
constexpr DWORD ERROR_SERVICE_DOES_NOT_EXIST = 1060;
constexpr DWORD ERROR_SERVICE_CANNOT_ACCEPT_CTRL = 1061;
constexpr DWORD ERROR_SERVICE_NOT_ACTIVE = 1062;
constexpr DWORD ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063;
constexpr DWORD ERROR_SERVICE_SPECIFIC_ERROR = 1066;
constexpr DWORD ERROR_SERVICE_MARKED_FOR_DELETE = 1072;
constexpr DWORD ERROR_SERVICE_EXISTS = 1073;
constexpr DWORD ERROR_INVALID_LEVEL = 124;

struct SERVICE_STATUS {
  DWORD dwServiceType = 0;
  DWORD dwCurrentState = 0;
  DWORD dwControlsAccepted = 0;
  DWORD dwWin32ExitCode = 0;
  DWORD dwServiceSpecificExitCode = 0;
  DWORD dwCheckPoint = 0;
  DWORD dwWaitHint = 0;
};

// ServiceMain: the arguments start with the service's name.
using LPSERVICE_MAIN_FUNCTION = std::function<void(const std::vector<std::string>& args)>;
using LPHANDLER_FUNCTION = std::function<void(DWORD control)>;

struct SERVICE_TABLE_ENTRY {
  std::string lpServiceName;
  LPSERVICE_MAIN_FUNCTION lpServiceProc;
};

// What CreateService stored (QueryServiceConfig).
struct QUERY_SERVICE_CONFIG {
  DWORD dwServiceType = 0;
  DWORD dwStartType = 0;
  DWORD dwErrorControl = 0;
  std::string lpBinaryPathName;
  std::string lpLoadOrderGroup;
  DWORD dwTagId = 0;
  // As CreateService takes them: names, groups with the prefix '+', each
  // ended by a zero byte, the list ended by one more.
  std::string lpDependencies;
  std::string lpServiceStartName;
  std::string lpDisplayName;
};

// ChangeServiceConfig2A, information level 2.
constexpr DWORD SERVICE_CONFIG_DESCRIPTION = 1;
constexpr DWORD SERVICE_CONFIG_FAILURE_ACTIONS = 2;
enum SC_ACTION_TYPE : DWORD { SC_ACTION_NONE = 0, SC_ACTION_RESTART = 1, SC_ACTION_REBOOT = 2, SC_ACTION_RUN_COMMAND = 3 };
struct SC_ACTION {
  SC_ACTION_TYPE Type = SC_ACTION_NONE;
  DWORD Delay = 0;
};
struct SERVICE_FAILURE_ACTIONSA {
  DWORD dwResetPeriod = 0;
  const char* lpRebootMsg = nullptr;
  const char* lpCommand = nullptr;
  DWORD cActions = 0;
  const SC_ACTION* lpsaActions = nullptr;
};
struct SERVICE_DESCRIPTIONA {
  const char* lpDescription = nullptr;
};
// The failure actions as stored (QueryServiceFailureActions).
struct TServiceFailureActions {
  DWORD ResetPeriod = 0;
  std::string RebootMsg;
  std::string Command;
  std::vector<SC_ACTION> Actions;
};

// ---- the manager and services ------------------------------------------------------------
// The manager of the local machine (machine and database must be empty).
SC_HANDLE OpenSCManager(const std::string& machineName, const std::string& databaseName, DWORD access);
// A new service and a handle to it. ERROR_SERVICE_EXISTS when the name is
// taken, ERROR_INVALID_NAME for an empty name or one holding '/' or '\'.
// `tagId`, when given, receives the group tag (1 + the highest tag in use
// in the same load group).
SC_HANDLE CreateService(SC_HANDLE manager, const std::string& serviceName, const std::string& displayName,
                        DWORD access, DWORD serviceType, DWORD startType, DWORD errorControl,
                        const std::string& binaryPathName, const std::string& loadOrderGroup, DWORD* tagId,
                        const std::string& dependencies, const std::string& serviceStartName,
                        const std::string& password);
// ERROR_SERVICE_DOES_NOT_EXIST when there is no such service.
SC_HANDLE OpenService(SC_HANDLE manager, const std::string& serviceName, DWORD access);
BOOL CloseServiceHandle(SC_HANDLE handle);
// Removes the service's key. A running service is removed once it stops
// (until then it is marked: ERROR_SERVICE_MARKED_FOR_DELETE on a second delete).
BOOL DeleteService(SC_HANDLE service);
// ERROR_SERVICE_ALREADY_RUNNING unless stopped, ERROR_SERVICE_DISABLED,
// ERROR_FILE_NOT_FOUND when the program cannot be started (status stays
// stopped with that exit code).
BOOL StartService(SC_HANDLE service, const std::vector<std::string>& args);
// Sends a control and gives the status after the service's handler ran.
// ERROR_SERVICE_NOT_ACTIVE when stopped, ERROR_SERVICE_CANNOT_ACCEPT_CTRL
// while start or stop is pending, ERROR_INVALID_SERVICE_CONTROL for stop,
// pause, continue or shutdown when the service does not accept it (the
// stand-in lets a caller send shutdown, which Windows sends only itself),
// ERROR_SERVICE_REQUEST_TIMEOUT when the handler does not answer in 30 s.
BOOL ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS& status);
BOOL QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS& status);
BOOL QueryServiceConfig(SC_HANDLE service, QUERY_SERVICE_CONFIG& config);
// Level SERVICE_CONFIG_DESCRIPTION (SERVICE_DESCRIPTIONA) or
// SERVICE_CONFIG_FAILURE_ACTIONS (SERVICE_FAILURE_ACTIONSA); other levels
// fail with ERROR_INVALID_LEVEL, a null info with ERROR_INVALID_PARAMETER.
BOOL ChangeServiceConfig2A(SC_HANDLE service, DWORD infoLevel, const void* info);
// False when none were set.
BOOL QueryServiceFailureActions(SC_HANDLE service, TServiceFailureActions& actions);

// ---- inside the service program ------------------------------------------------------------
// Runs the dispatcher (see above); ERROR_FAILED_SERVICE_CONTROLLER_CONNECT
// when no service of the table has a start request (a program started by
// hand), ERROR_SERVICE_ALREADY_RUNNING when a dispatcher runs already in
// this process.
BOOL StartServiceCtrlDispatcher(const std::vector<SERVICE_TABLE_ENTRY>& table);
// The status handle of a service of the running dispatcher; 0 with
// ERROR_SERVICE_DOES_NOT_EXIST when the name is not one it started.
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandler(const std::string& serviceName, LPHANDLER_FUNCTION handler);
// Publishes the status. ERROR_INVALID_HANDLE for an unknown handle,
// ERROR_INVALID_PARAMETER for a state outside 1..7.
BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS& status);

// ---- for tests ---------------------------------------------------------------------------------
// Replaces how StartService runs the program (null: the process stand-in,
// CreateProcess with the quoted image path). The launcher returns False to
// fail the start with ERROR_FILE_NOT_FOUND. Gives the previous launcher.
using TServiceLauncher = std::function<bool(const std::string& serviceName, const std::string& imagePath)>;
TServiceLauncher SetServiceLauncher(TServiceLauncher launcher);
// Every status this process reported for the service, oldest first.
std::vector<SERVICE_STATUS> ServiceStatusHistory(const std::string& serviceName);
void ClearServiceStatusHistory();
// Waits until this process has reported at least `count` statuses for the
// service since the last clear; True then, False when `timeoutMs` real
// milliseconds pass first (a safety net: tests wait for the reports, not for time).
bool WaitForServiceStatusHistory(const std::string& serviceName, size_t count, DWORD timeoutMs);

}  // namespace qz::platform
