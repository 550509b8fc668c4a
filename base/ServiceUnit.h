// The service application framework: a program of the system runs as one or
// more Windows services through it.
//
// TServiceApplication owns the services (TService components). Run installs
// them (switch INSTALL), removes them (UNINSTALL) or runs them: the service
// control dispatcher runs on a TServiceStartThread while the calling thread
// handles its messages until the dispatcher returns. Each started service
// runs on a TServiceThread of its own; controls reach it as thread messages
// (the control code in wParam), so OnStop, OnPause ... run on that thread.
// Every status change is reported to the service control manager. Errors of
// a running service go to the event log under the service's Name.
//
// InitServiceUnit creates the process's service application (no services,
// its event log source named after the executable); DoneServiceUnit frees it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/forms/Forms.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/Threads.h"
#include "platform/win/EventLog.h"
#include "platform/win/Services.h"

namespace qz {

using platform::DWORD;
using platform::TComponent;

// Message that carries a control code to a service thread.
constexpr platform::UINT CM_SERVICE_CONTROL_CODE = platform::WM_USER + 1;

enum TCurrentStatus { csStopped, csStartPending, csStopPending, csRunning, csContinuePending, csPausePending, csPaused };
enum TErrorSeverity { esIgnore, esNormal, esSevere, esCritical };
enum TStartType { stBoot, stSystem, stAuto, stManual, stDisabled };
enum TServiceType { stWin32, stDevice, stFileSystem };

// Writes events under one source name, registered on first use and
// deregistered when the logger is freed.
class TEventLogger : public platform::TObject {
 public:
  explicit TEventLogger(const std::string& Name);
  ~TEventLogger() override;
  TEventLogger(const TEventLogger&) = delete;
  TEventLogger& operator=(const TEventLogger&) = delete;
  // One event with Message as its one string; raises EOSError when the
  // source cannot be registered.
  void LogMessage(const std::string& Message, platform::WORD EventType = platform::EVENTLOG_ERROR_TYPE,
                  platform::WORD Category = 0, DWORD ID = 0);
  const std::string& Name() const { return FName; }

 private:
  std::string FName;
  platform::HANDLE FEventLog = 0;
};

// A service or (IsGroup) a load-order group the service depends on.
struct TDependency {
  std::string Name;
  bool IsGroup = false;
};

class TDependencies {
 public:
  TDependency& Add();
  int Count() const { return static_cast<int>(FItems.size()); }
  // Raises EListError for an index out of range.
  TDependency& Items(int Index);
  void Clear() { FItems.clear(); }

 private:
  std::vector<TDependency> FItems;
};

class TService;
using TServiceEvent = std::function<void(TService* Sender)>;
using TContinueEvent = std::function<void(TService* Sender, bool& Continued)>;
using TPauseEvent = std::function<void(TService* Sender, bool& Paused)>;
using TStartEvent = std::function<void(TService* Sender, bool& Started)>;
using TStopEvent = std::function<void(TService* Sender, bool& Stopped)>;

// Runs one service: OnStart, then OnExecute or the control loop.
class TServiceThread : public platform::TThread {
 public:
  explicit TServiceThread(TService* Service);
  ~TServiceThread() override;
  // Handles the control messages waiting on this thread's queue; with
  // WaitForMessage it waits for more until the thread is terminated.
  // OnExecute calls it (False) now and then.
  void ProcessRequests(bool WaitForMessage);

 protected:
  void Execute() override;

 private:
  TService* FService;
};

class TService : public TComponent {
 public:
  explicit TService(TComponent* AOwner);
  ~TService() override;

  // ---- published properties ----
  bool AllowStop = true;
  bool AllowPause = true;
  TDependencies Dependencies;
  // The Name when empty.
  std::string GetDisplayName() const;
  void SetDisplayName(const std::string& Value) { FDisplayName = Value; }
  std::string Description;
  TErrorSeverity ErrorSeverity = esNormal;
  bool Interactive = false;
  std::string LoadGroup;
  std::string Password;
  std::string ServiceStartName;
  TServiceType ServiceType = stWin32;
  TStartType StartType = stAuto;
  DWORD TagID = 0;
  DWORD WaitHint = 5000;
  bool RestartOnFailure = true;

  // ---- events ----
  TServiceEvent BeforeInstall, AfterInstall, BeforeUninstall, AfterUninstall;
  TServiceEvent OnExecute, OnShutdown;
  TStartEvent OnStart;
  // Assigning OnPause or OnContinue sets AllowPause; assigning OnStop sets AllowStop.
  void SetOnPause(TPauseEvent Value);
  void SetOnContinue(TContinueEvent Value);
  void SetOnStop(TStopEvent Value);
  const TPauseEvent& GetOnPause() const { return FOnPause; }
  const TContinueEvent& GetOnContinue() const { return FOnContinue; }
  const TStopEvent& GetOnStop() const { return FOnStop; }

  // ---- run-time state ----
  TCurrentStatus Status() const { return FStatus; }
  // Changes the status and reports it (ReportStatus).
  void SetStatus(TCurrentStatus Value);
  // Reports the current status to the service control manager; a refused
  // report goes to the event log. Always True.
  bool ReportStatus();
  // The arguments the service was started with (its name first).
  int ParamCount() const { return FParams.Count(); }
  std::string Param(int Index) const { return FParams.Get(Index); }
  DWORD Win32ErrCode = 0;
  DWORD ErrCode = 0;  // service-specific; non-zero reports ERROR_SERVICE_SPECIFIC_ERROR
  // The running service's thread (null when not running).
  TServiceThread* ServiceThread() const { return FServiceThread; }
  bool Terminated() const;
  // Writes to the event log under the service's Name (logger made on first use).
  void LogMessage(const std::string& Message, platform::WORD EventType = platform::EVENTLOG_ERROR_TYPE,
                  platform::WORD Category = 0, DWORD ID = 0);

  // The service's values as the service control manager takes them.
  DWORD GetNTServiceType() const;
  DWORD GetNTStartType() const;
  DWORD GetNTErrorSeverity() const;
  DWORD GetNTControlsAccepted() const;
  // Names and "+"groups, each ended by a zero byte, the list by one more.
  std::string GetNTDependencies() const;

  // The control handler: hands the code to the service thread.
  void Controller(DWORD CtrlCode);
  // The service's main routine: start pending, the service thread, stopped.
  void Main(const std::vector<std::string>& Args);

 protected:
  friend class TServiceThread;
  friend class TServiceApplication;
  virtual bool DoStop();
  virtual bool DoPause();
  virtual bool DoContinue();
  virtual void DoInterrogate();
  virtual void DoShutdown();
  // A control code other than 1 to 5; True by default.
  virtual bool DoCustomControl(DWORD CtrlCode);

 private:
  std::string FDisplayName;
  TPauseEvent FOnPause;
  TContinueEvent FOnContinue;
  TStopEvent FOnStop;
  TCurrentStatus FStatus = csStopped;
  TCurrentStatus FLastReported = csStopped;
  DWORD FCheckPoint = 0;
  platform::SERVICE_STATUS_HANDLE FStatusHandle = 0;
  platform::TStringList FParams;
  std::mutex FThreadLock;  // FServiceThread against the dispatcher's Controller
  TServiceThread* FServiceThread = nullptr;
  TEventLogger* FEventLogger = nullptr;
};

// Runs the service control dispatcher; ReturnValue is 0 or the Win32 error.
// Posts WM_QUIT to the thread that made it when the dispatcher returns.
class TServiceStartThread : public platform::TThread {
 public:
  explicit TServiceStartThread(std::vector<platform::SERVICE_TABLE_ENTRY> Services);
  ~TServiceStartThread() override;

 protected:
  void Execute() override;

 private:
  std::vector<platform::SERVICE_TABLE_ENTRY> FServiceStartTable;
  DWORD FMainThread;
};

class TServiceApplication : public TComponent {
 public:
  explicit TServiceApplication(TComponent* AOwner);
  ~TServiceApplication() override;

  // A service class is made with this application as owner; any other class
  // as a form owned by the forms layer's application.
  template <class T>
  void CreateForm(T*& Reference) {
    if constexpr (std::is_base_of_v<TService, T>)
      Reference = new T(this);
    else
      Reference = new T(&platform::Application());
  }
  // Initialises the forms layer's application (this thread becomes the main thread).
  void Initialize();
  // The program's main entry (see above). Raises EOSError when the service
  // control manager cannot be opened for INSTALL or UNINSTALL.
  void Run();
  // Installs (or removes) every service; boxes unless Silent.
  void RegisterServices(bool Install, bool Silent);
  // The service entry point: Args[0] names the service.
  void DispatchServiceMain(const std::vector<std::string>& Args);

  int ServiceCount() const;
  TService* Services(int Index) const;
  bool Silent() const { return FSilent; }
  TEventLogger* EventLogger() const { return FEventLogger; }
  // What Run does with an exception that reaches the application.
  void HandleException(const std::exception& E);

 private:
  void InstallService(TService* Service, platform::SC_HANDLE SvcMgr);
  void UninstallService(TService* Service, platform::SC_HANDLE SvcMgr);

  TEventLogger* FEventLogger;
  bool FSilent = false;
};

// The process's service application (null before InitServiceUnit).
TServiceApplication* ServiceApplication();
void InitServiceUnit();
void DoneServiceUnit();

}  // namespace qz
