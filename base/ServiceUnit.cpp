/*
 * Hosts services in one process and also installs and removes them. Run either registers the
 * services and returns, or starts a TServiceStartThread that gives the service table to the
 * dispatcher while the calling thread takes messages until WM_QUIT. For a started service
 * DispatchServiceMain registers the control handler and enters TService::Main, which creates a
 * TServiceThread and waits for it. Control codes reach Controller, which posts them to that
 * thread, where ProcessRequests turns them into Do methods that report each new state. FThreadLock
 * guards the thread pointer shared by Main and Controller.
 */
#include "base/ServiceUnit.h"

#include <unistd.h>

#include <cstdio>

#include "platform/dynlib/DynLib.h"
#include "platform/forms/MessageBoxes.h"
#include "platform/registry/Registry.h"
#include "platform/rtl/OSErrors.h"
#include "platform/win/Processes.h"

namespace qz {

namespace pf = platform;

namespace {

const char* const SServiceFailed = "Service failed on %s: %s";
const char* const SCustomError = "Service failed in custom message(%d): %s";
const char* const SServiceInstallOK = "Service installed successfully";
const char* const SServiceInstallFailed = "Service \"%s\" failed to install with error: \"%s\"";
const char* const SServiceUninstallOK = "Service uninstalled successfully";
const char* const SServiceUninstallFailed = "Service \"%s\" failed to uninstall with error: \"%s\"";
const char* const SExecute = "execute";
const char* const SStart = "start";
// Indexed by control code - 1: stop is 1 and shutdown is 5, so the order must follow the codes.
const char* const kActionNames[] = {"stop", "pause", "continue", "interrogate", "shutdown"};

TServiceApplication* gApplication = nullptr;

// Fills the first two "%s" in one pass over the format only, so a "%" inside an inserted exception
// text is never taken as a placeholder.
std::string Fmt2(const char* format, const std::string& a, const std::string& b) {
  std::string out;
  const char* args[] = {a.c_str(), b.c_str()};
  int next = 0;
  for (const char* p = format; *p; ++p) {
    if (p[0] == '%' && p[1] == 's' && next < 2) {
      out += args[next++];
      ++p;
    } else {
      out += *p;
    }
  }
  return out;
}

std::string ExceptionText(const std::exception& e) { return e.what(); }

// Indexed by TCurrentStatus in ReportStatus, so the order must match that enumeration.
const DWORD kNTStatus[] = {pf::SERVICE_STOPPED,          pf::SERVICE_START_PENDING, pf::SERVICE_STOP_PENDING,
                           pf::SERVICE_RUNNING,          pf::SERVICE_CONTINUE_PENDING,
                           pf::SERVICE_PAUSE_PENDING,    pf::SERVICE_PAUSED};

bool IsPending(TCurrentStatus s) {
  return s == csStartPending || s == csStopPending || s == csContinuePending || s == csPausePending;
}

// The file name of the running program.
std::string ExeFileName() {
  std::string path = pf::ParamStr(0);
  size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The program's full path, as the service control manager starts it.
std::string ExePath() {
  std::string param = pf::ParamStr(0);
  if (!param.empty() && param[0] == '/') return param;
  char buf[4096];
  // Reached for a program name without a leading "/", which a later start from another directory
  // could not resolve. readlink adds no terminator, so the string is built from the returned
  // length.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) return std::string(buf, static_cast<size_t>(n));
  return pf::ParamStr(0);
}

// A switch among the program's parameters, introduced by '-' or '/'
// (ASCII case aside).
bool FindSwitch(const std::string& name) {
  for (int i = 1; i <= pf::ParamCount(); ++i) {
    std::string p = pf::ParamStr(i);
    if (p.size() > 1 && (p[0] == '-' || p[0] == '/') && pf::SameText(p.substr(1), name)) return true;
  }
  return false;
}

void DisplayMessage(const std::string& text, bool error) {
  pf::MessageBoxUtf8(nullptr, text, error ? "Error" : "Information",
                     pf::MB_OK | (error ? pf::MB_ICONERROR : pf::MB_ICONINFORMATION));
}

using TChangeServiceConfig2A = pf::BOOL (*)(pf::SC_HANDLE, DWORD, const void*);

}  // namespace

// ---- TEventLogger ------------------------------------------------------------------------------

TEventLogger::TEventLogger(const std::string& Name) : FName(Name) {}

TEventLogger::~TEventLogger() {
  if (FEventLog) pf::DeregisterEventSource(FEventLog);
}

void TEventLogger::LogMessage(const std::string& Message, platform::WORD EventType, platform::WORD Category,
                              DWORD ID) {
  // The event source is opened by the first message and then kept. When that fails the call
  // throws, so logging can itself raise.
  if (!FEventLog) {
    FEventLog = pf::RegisterEventSource("", FName);
    if (!FEventLog) pf::RaiseLastOSError();
  }
  pf::ReportEvent(FEventLog, EventType, Category, ID, {Message});
}

// ---- TDependencies --------------------------------------------------------------------------------

TDependency& TDependencies::Add() {
  FItems.emplace_back();
  return FItems.back();
}

TDependency& TDependencies::Items(int Index) {
  if (Index < 0 || Index >= Count()) throw pf::EListError("List index out of bounds (" + std::to_string(Index) + ")");
  return FItems[static_cast<size_t>(Index)];
}

// ---- TServiceThread -----------------------------------------------------------------------------

TServiceThread::TServiceThread(TService* Service) : FService(Service) {}

TServiceThread::~TServiceThread() {
  Terminate();
  WaitFor();
}

void TServiceThread::Execute() {
  try {
    // Main has already reported csStartPending, so the report here raises the check point. If
    // OnStart clears Started the thread simply ends, and Main reports csStopped.
    FService->SetStatus(csStartPending);
    bool Started = true;
    if (FService->OnStart) FService->OnStart(FService, Started);
    if (!Started) return;
    try {
      FService->SetStatus(csRunning);
      // An OnExecute handler has to call ProcessRequests itself while it works; otherwise control
      // codes wait in the queue until it returns.
      if (FService->OnExecute)
        FService->OnExecute(FService);
      else
        ProcessRequests(true);
      ProcessRequests(false);
    } catch (const std::exception& E) {
      FService->LogMessage(Fmt2(SServiceFailed, SExecute, ExceptionText(E)));
    }
  } catch (const std::exception& E) {
    FService->LogMessage(Fmt2(SServiceFailed, SStart, ExceptionText(E)));
  }
}

// With WaitForMessage the loop runs until the thread is terminated or GetMessage returns false;
// without it, until no message is left. The control codes posted by Controller are carried out
// here, on the service thread.
void TServiceThread::ProcessRequests(bool WaitForMessage) {
  for (;;) {
    // Tested before each wait: after DoStop has called Terminate, another GetMessage could block
    // with nothing left to wake it.
    if (Terminated() && WaitForMessage) break;
    pf::TMsg msg;
    bool got = WaitForMessage ? pf::GetMessage(msg) : pf::PeekMessage(msg, true);
    if (!got) break;
    if (msg.message != CM_SERVICE_CONTROL_CODE) continue;
    DWORD code = static_cast<DWORD>(msg.wParam);
    // Taken before the action because DoStop, DoPause and DoContinue report a pending state first.
    // A running service whose OnPause declines goes csRunning, csPausePending, csRunning.
    TCurrentStatus OldStatus = FService->Status();
    try {
      bool ActionOK = true;
      switch (code) {
        case pf::SERVICE_CONTROL_STOP: ActionOK = FService->DoStop(); break;
        case pf::SERVICE_CONTROL_PAUSE: ActionOK = FService->DoPause(); break;
        case pf::SERVICE_CONTROL_CONTINUE: ActionOK = FService->DoContinue(); break;
        case pf::SERVICE_CONTROL_SHUTDOWN: FService->DoShutdown(); break;
        case pf::SERVICE_CONTROL_INTERROGATE: FService->DoInterrogate(); break;
        default: ActionOK = FService->DoCustomControl(code);
      }
      if (!ActionOK) FService->SetStatus(OldStatus);
    } catch (const std::exception& E) {
      if (code != pf::SERVICE_CONTROL_SHUTDOWN) FService->SetStatus(OldStatus);
      std::string ErrorMsg;
      if (code >= 1 && code <= 5) {
        ErrorMsg = Fmt2(SServiceFailed, kActionNames[code - 1], ExceptionText(E));
      } else {
        char head[64];
        snprintf(head, sizeof head, "%u", code);
        // The number goes in first, leaving one "%s" for Fmt2: code 200 gives "Service failed in
        // custom message(200): " and the exception text.
        std::string f = SCustomError;
        f.replace(f.find("%d"), 2, head);
        ErrorMsg = Fmt2(f.c_str(), ExceptionText(E), "");
      }
      FService->LogMessage(ErrorMsg);
    }
  }
}

// ---- TService ---------------------------------------------------------------------------------------

TService::TService(TComponent* AOwner) : TComponent(AOwner) {}

TService::~TService() {
  delete FEventLogger;
  FEventLogger = nullptr;
}

std::string TService::GetDisplayName() const { return FDisplayName.empty() ? GetName() : FDisplayName; }

// Assigning a handler turns AllowPause on, so a service that has one but must not be paused has to
// clear AllowPause afterwards.
void TService::SetOnPause(TPauseEvent Value) {
  FOnPause = std::move(Value);
  AllowPause = true;
}

void TService::SetOnContinue(TContinueEvent Value) {
  FOnContinue = std::move(Value);
  AllowPause = true;
}

void TService::SetOnStop(TStopEvent Value) {
  FOnStop = std::move(Value);
  AllowStop = true;
}

void TService::SetStatus(TCurrentStatus Value) {
  FStatus = Value;
  ReportStatus();
}

bool TService::ReportStatus() {
  pf::SERVICE_STATUS s;
  s.dwWaitHint = WaitHint;
  s.dwServiceType = GetNTServiceType();
  // No control is accepted while starting, so the service manager sends no stop or pause before
  // the start is over.
  s.dwControlsAccepted = FStatus == csStartPending ? 0 : GetNTControlsAccepted();
  // The check point counts the reports of one pending state after its first.
  if (IsPending(FStatus) && FStatus == FLastReported)
    ++FCheckPoint;
  else
    FCheckPoint = 0;
  // Stored after the comparison above: three reports of csStopPending in a row carry check points
  // 0, 1 and 2, and the next state starts at 0 again.
  FLastReported = FStatus;
  s.dwCheckPoint = FCheckPoint;
  s.dwCurrentState = kNTStatus[FStatus];
  s.dwWin32ExitCode = Win32ErrCode;
  s.dwServiceSpecificExitCode = ErrCode;
  // Windows looks at the service's own code only under this Win32 code, so a non-zero ErrCode
  // overrides Win32ErrCode.
  if (ErrCode != 0) s.dwWin32ExitCode = pf::ERROR_SERVICE_SPECIFIC_ERROR;
  if (!pf::SetServiceStatus(FStatusHandle, s)) LogMessage(pf::SysErrorMessage(pf::GetLastError()));
  return true;
}

bool TService::Terminated() const {
  return FServiceThread ? FServiceThread->Terminated() : true;
}

void TService::LogMessage(const std::string& Message, platform::WORD EventType, platform::WORD Category,
                          DWORD ID) {
  if (!FEventLogger) FEventLogger = new TEventLogger(GetName());
  FEventLogger->LogMessage(Message, EventType, Category, ID);
}

DWORD TService::GetNTServiceType() const {
  DWORD Result = ServiceType == stDevice       ? pf::SERVICE_KERNEL_DRIVER
                 : ServiceType == stFileSystem ? pf::SERVICE_FILE_SYSTEM_DRIVER
                                               : pf::SERVICE_WIN32_OWN_PROCESS;
  auto* app = dynamic_cast<TServiceApplication*>(GetOwner());
  // Two or more services under one application run in the same process, which Windows must be told
  // through the shared type.
  if (ServiceType == stWin32 && app && app->ServiceCount() > 1) Result = pf::SERVICE_WIN32_SHARE_PROCESS;
  if (Interactive) Result |= pf::SERVICE_INTERACTIVE_PROCESS;
  return Result;
}

DWORD TService::GetNTStartType() const {
  static const DWORD kStart[] = {pf::SERVICE_BOOT_START, pf::SERVICE_SYSTEM_START, pf::SERVICE_AUTO_START,
                                 pf::SERVICE_DEMAND_START, pf::SERVICE_DISABLED};
  // Boot and system start apply only with stDevice; other types asking for them are installed with
  // automatic start.
  if ((StartType == stBoot || StartType == stSystem) && ServiceType != stDevice) return pf::SERVICE_AUTO_START;
  return kStart[StartType];
}

DWORD TService::GetNTErrorSeverity() const {
  static const DWORD kSeverity[] = {pf::SERVICE_ERROR_IGNORE, pf::SERVICE_ERROR_NORMAL, pf::SERVICE_ERROR_SEVERE,
                                    pf::SERVICE_ERROR_CRITICAL};
  return kSeverity[ErrorSeverity];
}

DWORD TService::GetNTControlsAccepted() const {
  DWORD Result = pf::SERVICE_ACCEPT_SHUTDOWN;
  if (AllowStop) Result |= pf::SERVICE_ACCEPT_STOP;
  if (AllowPause) Result |= pf::SERVICE_ACCEPT_PAUSE_CONTINUE;
  return Result;
}

// Builds the double-null-terminated list CreateService takes: group "Net" and service "Abc" give
// "+Net", null, "Abc", null, null. Without dependencies it is a single null.
std::string TService::GetNTDependencies() const {
  std::string Result;
  auto& deps = const_cast<TDependencies&>(Dependencies);
  for (int i = 0; i < deps.Count(); ++i) {
    const TDependency& d = deps.Items(i);
    if (d.IsGroup) Result += '+';
    Result += d.Name;
    Result += '\0';
  }
  Result += '\0';
  return Result;
}

// Called by the control handler while the service works on its own thread, so it only posts the
// code and returns. The lock keeps Main from clearing and deleting the thread in between.
void TService::Controller(DWORD CtrlCode) {
  std::lock_guard<std::mutex> guard(FThreadLock);
  if (!FServiceThread) return;
  pf::PostThreadMessage(FServiceThread->ThreadID(), CM_SERVICE_CONTROL_CODE, CtrlCode, 0);
  // DoPause leaves the thread suspended, and it must run again to take the code just posted.
  if (FServiceThread->Suspended()) FServiceThread->Resume();
}

void TService::Main(const std::vector<std::string>& Args) {
  (void)Args;
  try {
    SetStatus(csStartPending);
    try {
      auto* thread = new TServiceThread(this);
      {
        std::lock_guard<std::mutex> guard(FThreadLock);
        // Published before Start: while the pointer is null, Terminated returns true and
        // Controller drops codes.
        FServiceThread = thread;
      }
      thread->Start();
      thread->WaitFor();
      {
        // Cleared under the lock before the delete, so Controller cannot post to a thread object
        // that is gone.
        std::lock_guard<std::mutex> guard(FThreadLock);
        FServiceThread = nullptr;
      }
      delete thread;
    } catch (...) {
      SetStatus(csStopped);
      throw;
    }
    // Comes last, since the process may be ended once the service manager knows that its services
    // have stopped.
    SetStatus(csStopped);
  } catch (const std::exception& E) {
    LogMessage(Fmt2(SServiceFailed, SExecute, ExceptionText(E)));
  }
}

// OnStop may set Result to false to decline; ProcessRequests then restores the earlier status.
// Otherwise Terminate makes its waiting loop end.
bool TService::DoStop() {
  bool Result = true;
  SetStatus(csStopPending);
  if (FOnStop) FOnStop(this, Result);
  if (Result && FServiceThread) FServiceThread->Terminate();
  return Result;
}

bool TService::DoPause() {
  bool Result = true;
  SetStatus(csPausePending);
  if (FOnPause) FOnPause(this, Result);
  // The thread suspends itself here, so csPaused has to be reported before. It goes on from this
  // point when Controller resumes it for the next code.
  if (Result) {
    SetStatus(csPaused);
    if (FServiceThread) FServiceThread->Suspend();
  }
  return Result;
}

bool TService::DoContinue() {
  bool Result = true;
  SetStatus(csContinuePending);
  if (FOnContinue) FOnContinue(this, Result);
  if (Result) SetStatus(csRunning);
  return Result;
}

void TService::DoInterrogate() { ReportStatus(); }

void TService::DoShutdown() {
  SetStatus(csStopPending);
  try {
    if (OnShutdown) OnShutdown(this);
  } catch (...) {
    // Shutdown cannot be declined: its errors are ignored.
  }
  if (FServiceThread) FServiceThread->Terminate();
}

bool TService::DoCustomControl(DWORD CtrlCode) {
  (void)CtrlCode;
  return true;
}

// ---- TServiceStartThread ----------------------------------------------------------------------

TServiceStartThread::TServiceStartThread(std::vector<pf::SERVICE_TABLE_ENTRY> Services)
    : FServiceStartTable(std::move(Services)), FMainThread(pf::GetCurrentThreadId()) {
  // The constructing thread needs its message queue before Execute can post WM_QUIT to it; a
  // message posted earlier would be lost.
  pf::EnsureThreadMessageQueue();
}

TServiceStartThread::~TServiceStartThread() { WaitFor(); }

// The dispatcher blocks this thread until the services have stopped, or fails. The error code
// belongs to this thread, so it is read here and handed over in ReturnValue; WM_QUIT then releases
// the loop in Run.
void TServiceStartThread::Execute() {
  if (pf::StartServiceCtrlDispatcher(FServiceStartTable))
    ReturnValue = 0;
  else
    ReturnValue = static_cast<int32_t>(pf::GetLastError());
  pf::PostThreadMessage(FMainThread, pf::WM_QUIT, 0, 0);
}

// ---- TServiceApplication ---------------------------------------------------------------------

TServiceApplication::TServiceApplication(TComponent* AOwner)
    : TComponent(AOwner), FEventLogger(new TEventLogger(ExeFileName())) {}

TServiceApplication::~TServiceApplication() { delete FEventLogger; }

int TServiceApplication::ServiceCount() const {
  int n = 0;
  for (int i = 0; i < ComponentCount(); ++i)
    if (dynamic_cast<TService*>(Components(i))) ++n;
  return n;
}

// Counts only TService components, so the index can differ from that in Components: with another
// component first and two services after it, Services(0) is Components(1). An index that matches
// none, negative ones included, throws.
TService* TServiceApplication::Services(int Index) const {
  int n = 0;
  for (int i = 0; i < ComponentCount(); ++i)
    if (auto* s = dynamic_cast<TService*>(Components(i))) {
      if (n == Index) return s;
      ++n;
    }
  throw pf::EListError("List index out of bounds (" + std::to_string(Index) + ")");
}

void TServiceApplication::Initialize() { pf::Application().Initialize(); }

void TServiceApplication::HandleException(const std::exception& E) {
  FEventLogger->LogMessage(ExceptionText(E), pf::EVENTLOG_ERROR_TYPE);
}

void TServiceApplication::InstallService(TService* Service, pf::SC_HANDLE SvcMgr) {
  if (Service->BeforeInstall) Service->BeforeInstall(Service);
  // CreateService reads and writes the tag through a pointer; null is passed for 0, so no tag is
  // requested.
  DWORD TmpTagID = Service->TagID;
  pf::SC_HANDLE Svc = pf::CreateService(
      SvcMgr, Service->GetName(), Service->GetDisplayName(), pf::SERVICE_ALL_ACCESS, Service->GetNTServiceType(),
      Service->GetNTStartType(), Service->GetNTErrorSeverity(), ExePath(), Service->LoadGroup,
      TmpTagID > 0 ? &TmpTagID : nullptr, Service->GetNTDependencies(), Service->ServiceStartName,
      Service->Password);
  Service->TagID = TmpTagID;
  if (!Svc) pf::RaiseLastOSError();
  try {
    // The description; nothing stops the installation when it cannot be written.
    try {
      pf::TRegistry Reg;
      Reg.SetRootKey(pf::HKEY_LOCAL_MACHINE);
      // Opens without creating: the key exists once CreateService has succeeded. The text is cut
      // to 255 bytes.
      if (Reg.OpenKey("\\System\\CurrentControlSet\\Services\\" + Service->GetName(), false))
        Reg.WriteString("Description", Service->Description.substr(0, 255));
    } catch (const std::exception&) {
    }
    if (Service->RestartOnFailure) {
      pf::HMODULE lib = pf::LoadLibrary("advapi32.dll");
      if (lib) {
        auto change = reinterpret_cast<TChangeServiceConfig2A>(pf::GetProcAddress(lib, "ChangeServiceConfig2A"));
        if (change) {
          pf::SC_ACTION action;
          action.Type = pf::SC_ACTION_RESTART;
          action.Delay = 0;
          pf::SERVICE_FAILURE_ACTIONSA actions;
          actions.dwResetPeriod = 0;
          actions.lpRebootMsg = nullptr;
          actions.lpCommand = nullptr;
          actions.cActions = 1;
          actions.lpsaActions = &action;
          change(Svc, pf::SERVICE_CONFIG_FAILURE_ACTIONS, &actions);
        }
        pf::FreeLibrary(lib);
      }
    }
    try {
      if (Service->AfterInstall) Service->AfterInstall(Service);
    } catch (...) {
      // A failing AfterInstall undoes the installation; the rethrow lets the outer handler close
      // the handle.
      pf::DeleteService(Svc);
      throw;
    }
  } catch (...) {
    pf::CloseServiceHandle(Svc);
    throw;
  }
  pf::CloseServiceHandle(Svc);
}

void TServiceApplication::UninstallService(TService* Service, pf::SC_HANDLE SvcMgr) {
  if (Service->BeforeUninstall) Service->BeforeUninstall(Service);
  pf::SC_HANDLE Svc = pf::OpenService(SvcMgr, Service->GetName(), pf::SERVICE_ALL_ACCESS);
  if (!Svc) pf::RaiseLastOSError();
  // A stop that fails (the service is not running) is of no concern; a
  // delete that fails leaves the service installed and is reported.
  pf::SERVICE_STATUS status;
  pf::ControlService(Svc, pf::SERVICE_CONTROL_STOP, status);
  if (!pf::DeleteService(Svc)) {
    // Saved before CloseServiceHandle, which may replace the last error.
    DWORD err = pf::GetLastError();
    pf::CloseServiceHandle(Svc);
    pf::RaiseLastOSError(err);
  }
  pf::CloseServiceHandle(Svc);
  if (Service->AfterUninstall) Service->AfterUninstall(Service);
}

void TServiceApplication::RegisterServices(bool Install, bool Silent) {
  pf::SC_HANDLE SvcMgr = pf::OpenSCManager("", "", pf::SC_MANAGER_ALL_ACCESS);
  if (!SvcMgr) pf::RaiseLastOSError();
  bool Success = true;
  for (int i = 0; i < ComponentCount(); ++i) {
    auto* Service = dynamic_cast<TService*>(Components(i));
    if (!Service) continue;
    // Failures are caught for each service, so the remaining ones are still handled; one failure
    // is enough to suppress the closing success message.
    try {
      if (Install)
        InstallService(Service, SvcMgr);
      else
        UninstallService(Service, SvcMgr);
    } catch (const std::exception& E) {
      Success = false;
      if (!Silent)
        DisplayMessage(Fmt2(Install ? SServiceInstallFailed : SServiceUninstallFailed, Service->GetDisplayName(),
                            ExceptionText(E)),
                       true);
    }
  }
  if (Success && !Silent) DisplayMessage(Install ? SServiceInstallOK : SServiceUninstallOK, false);
  pf::CloseServiceHandle(SvcMgr);
}

// Finds the service by the first argument, which carries its name, and runs it on the calling
// thread until it stops.
void TServiceApplication::DispatchServiceMain(const std::vector<std::string>& Args) {
  if (Args.empty()) return;
  for (int i = 0; i < ComponentCount(); ++i) {
    auto* Service = dynamic_cast<TService*>(Components(i));
    if (!Service || !pf::SameText(Args[0], Service->GetName())) continue;
    for (const auto& a : Args) Service->FParams.Add(a);
    // Must come before Main, whose first step already reports a status through FStatusHandle.
    Service->FStatusHandle =
        pf::RegisterServiceCtrlHandler(Service->GetName(), [Service](DWORD code) { Service->Controller(code); });
    if (!Service->FStatusHandle)
      Service->LogMessage(pf::SysErrorMessage(pf::GetLastError()));
    else
      Service->Main(Args);
    break;
  }
}

void TServiceApplication::Run() {
  FSilent = FindSwitch("SILENT");
  // Tested before UNINSTALL, so with both switches the services are installed. Either way Run
  // returns without starting the dispatcher.
  if (FindSwitch("INSTALL")) {
    RegisterServices(true, FSilent);
    return;
  }
  if (FindSwitch("UNINSTALL")) {
    RegisterServices(false, FSilent);
    return;
  }
  std::vector<pf::SERVICE_TABLE_ENTRY> table;
  for (int i = 0; i < ComponentCount(); ++i) {
    auto* Service = dynamic_cast<TService*>(Components(i));
    if (!Service) continue;
    table.push_back(pf::SERVICE_TABLE_ENTRY{
        Service->GetName(), [this](const std::vector<std::string>& args) { DispatchServiceMain(args); }});
  }
  // The dispatcher gets its own thread so that this one can go on taking messages. GetMessage
  // returns false at the WM_QUIT posted by StartThread; an exception is logged and the loop
  // continues.
  TServiceStartThread StartThread(std::move(table));
  StartThread.Start();
  pf::TMsg msg;
  for (;;) {
    try {
      if (!pf::GetMessage(msg)) break;
    } catch (const std::exception& E) {
      HandleException(E);
    }
  }
  // ReturnValue is final only after the thread has ended. It is non-zero, for example, when the
  // program was not started by the service manager.
  StartThread.WaitFor();
  if (StartThread.ReturnValue != 0)
    FEventLogger->LogMessage(pf::SysErrorMessage(static_cast<DWORD>(StartThread.ReturnValue)));
}

// ---- the process's service application -----------------------------------------------------

TServiceApplication* ServiceApplication() { return gApplication; }

void InitServiceUnit() {
  // A second call keeps the existing application and its components.
  if (!gApplication) gApplication = new TServiceApplication(nullptr);
}

void DoneServiceUnit() {
  delete gApplication;
  gApplication = nullptr;
}

}  // namespace qz
