/*
 * Runs a service manager over the registry, a folder per service and Unix sockets. The registry
 * holds the configuration; the folder holds the status file, the start request and the control
 * socket through which separate processes meet. StartService leaves a request and launches the
 * program, whose StartServiceCtrlDispatcher takes it, runs each service's main function on a
 * thread and answers controls on its own. SetServiceStatus publishes to the status file, which
 * CurrentStatus reads back and checks against the life of the process. gLock guards the in-process
 * state and is not recursive, so handlers, launchers and ProcessAlive must run without it.
 */
#include "platform/win/Services.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/registry/Registry.h"
#include "platform/rtl/Classes.h"
#include "platform/win/KnownFolders.h"
#include "platform/win/Processes.h"

namespace qz::platform {

namespace {

constexpr DWORD RPC_S_SERVER_UNAVAILABLE = 1722;
constexpr DWORD ERROR_PROCESS_ABORTED = 1067;
constexpr int kControlTimeoutMs = 30000;
const char* const kServicesKey = "System\\CurrentControlSet\\Services\\";

// ---- handles -------------------------------------------------------------------------------------
class TManagerObject : public THandleObject {
 public:
  explicit TManagerObject(DWORD access) : Access(access) {}
  DWORD Access;
};

class TServiceObject : public THandleObject {
 public:
  TServiceObject(std::string name, DWORD access) : Name(std::move(name)), Access(access) {}
  std::string Name;  // as the registry spells it
  DWORD Access;
};

class TStatusObject : public THandleObject {
 public:
  explicit TStatusObject(std::string name) : Name(std::move(name)) {}
  std::string Name;
};

std::string ServiceKey(const std::string& name) { return kServicesKey + name; }

std::string Lower(const std::string& s) { return LowerCase(s); }

// Lower-casing gives every spelling of a name the same folder, since InstalledName matches without
// case while Linux paths are case-sensitive.
std::string ServiceFolder(const std::string& name) { return QZRoot() + "/Services/" + Lower(name); }
std::string StatusFile(const std::string& name) { return ServiceFolder(name) + "/status"; }
std::string StartFile(const std::string& name) { return ServiceFolder(name) + "/start"; }

// The control socket's address: the path under the root when it fits, else
// an abstract name derived from that path.
sockaddr_un ControlAddress(const std::string& name, socklen_t& len) {
  // Both ends must compute the same address. The zeroed structure supplies the terminator of a
  // path, so with the usual 108-byte sun_path a path of 107 bytes fits and one of 108 does not. An
  // abstract name starts with the zero byte left at sun_path[0], and its length must count exactly
  // the name's bytes, because a trailing zero would be part of it.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = ServiceFolder(name) + "/control";
  if (path.size() < sizeof(addr.sun_path)) {
    memcpy(addr.sun_path, path.data(), path.size());
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  } else {
    std::string abstract = "qz-service-" + std::to_string(std::hash<std::string>()(path));
    memcpy(addr.sun_path + 1, abstract.data(), abstract.size());
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + abstract.size());
  }
  return addr;
}

bool ValidName(const std::string& name) {
  // The name becomes a registry key and a folder name, so a separator would lead to another place
  // in either.
  return !name.empty() && name.size() <= 256 && name.find_first_of("/\\") == std::string::npos;
}

// The registry's spelling of the service's name; "" when it is not installed.
std::string InstalledName(const std::string& name) {
  if (!ValidName(name)) return "";
  std::vector<std::string> keys;
  if (!RegEnumKeys(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Services", keys)) return "";
  for (const auto& k : keys)
    if (SameText(k, name)) return k;
  return "";
}

bool QueryDword(const std::string& name, const std::string& value, DWORD& result) {
  uint32_t type;
  std::string data;
  // On failure the result is left untouched, so callers set a default first, as StartService does.
  // The bytes are little-endian: 10 27 00 00 reads as 0x2710, which is 10000. The casts through
  // uint8_t stop bytes from 0x80 up from extending their sign into the higher ones.
  if (!RegQueryValue(HKEY_LOCAL_MACHINE, ServiceKey(name), value, type, data) || type != REG_DWORD ||
      data.size() != 4)
    return false;
  result = static_cast<DWORD>(static_cast<uint8_t>(data[0])) | static_cast<DWORD>(static_cast<uint8_t>(data[1])) << 8 |
           static_cast<DWORD>(static_cast<uint8_t>(data[2])) << 16 |
           static_cast<DWORD>(static_cast<uint8_t>(data[3])) << 24;
  return true;
}

std::string QueryString(const std::string& name, const std::string& value) {
  uint32_t type;
  std::string data;
  if (!RegQueryValue(HKEY_LOCAL_MACHINE, ServiceKey(name), value, type, data)) return "";
  return data;
}

// Writes the low byte first; ReadDword is its inverse. Registry values and the socket messages
// share this form.
std::string Dword(DWORD v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}

DWORD ReadDword(const std::string& s, size_t at) {
  DWORD v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<DWORD>(static_cast<uint8_t>(s[at + i])) << (8 * i);
  return v;
}

bool SetDword(const std::string& name, const std::string& value, DWORD v) {
  return RegSetValue(HKEY_LOCAL_MACHINE, ServiceKey(name), value, REG_DWORD, Dword(v));
}

bool SetString(const std::string& name, const std::string& value, const std::string& v, uint32_t type = REG_SZ) {
  return RegSetValue(HKEY_LOCAL_MACHINE, ServiceKey(name), value, type, v);
}

bool MarkedForDelete(const std::string& name) {
  DWORD v = 0;
  return QueryDword(name, "DeleteFlag", v) && v != 0;
}

void RemoveServiceFiles(const std::string& name) {
  std::string folder = ServiceFolder(name);
  unlink((folder + "/status").c_str());
  unlink((folder + "/start").c_str());
  unlink((folder + "/control").c_str());
  // rmdir removes only an empty folder, so it comes last and leaves the folder alone if something
  // else is in it. Files that do not exist are no error here.
  rmdir(folder.c_str());
}

// ---- status file ---------------------------------------------------------------------------------
std::string EncodeStatus(const SERVICE_STATUS& s, DWORD pid) {
  std::ostringstream out;
  out << "ServiceType=" << s.dwServiceType << "\r\nCurrentState=" << s.dwCurrentState
      << "\r\nControlsAccepted=" << s.dwControlsAccepted << "\r\nWin32ExitCode=" << s.dwWin32ExitCode
      << "\r\nServiceSpecificExitCode=" << s.dwServiceSpecificExitCode << "\r\nCheckPoint=" << s.dwCheckPoint
      << "\r\nWaitHint=" << s.dwWaitHint << "\r\nProcessId=" << pid << "\r\n";
  return out.str();
}

bool WriteStatusFile(const std::string& name, const SERVICE_STATUS& s, DWORD pid) {
  if (!ForceFolders(ServiceFolder(name))) return false;
  std::string file = StatusFile(name);
  // Readers in other processes may open the file at any moment. Writing a temporary file and
  // renaming it over the old one shows them either the old status or the new one, not half of one.
  // The process id in the name keeps two writing processes apart.
  std::string tmp = file + "." + std::to_string(getpid()) + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << EncodeStatus(s, pid);
    if (!out) return false;
  }
  return rename(tmp.c_str(), file.c_str()) == 0;
}

bool ReadStatusFile(const std::string& name, SERVICE_STATUS& s, DWORD& pid) {
  std::ifstream in(StatusFile(name), std::ios::binary);
  if (!in) return false;
  s = SERVICE_STATUS{};
  pid = 0;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq);
    DWORD v = static_cast<DWORD>(strtoul(line.c_str() + eq + 1, nullptr, 10));
    if (key == "ServiceType") s.dwServiceType = v;
    else if (key == "CurrentState") s.dwCurrentState = v;
    else if (key == "ControlsAccepted") s.dwControlsAccepted = v;
    else if (key == "Win32ExitCode") s.dwWin32ExitCode = v;
    else if (key == "ServiceSpecificExitCode") s.dwServiceSpecificExitCode = v;
    else if (key == "CheckPoint") s.dwCheckPoint = v;
    else if (key == "WaitHint") s.dwWaitHint = v;
    else if (key == "ProcessId") pid = v;
  }
  return true;
}

// ---- processes started for services ---------------------------------------------------------
std::mutex gLock;  // the launcher, the launched processes, the history, the dispatcher
TServiceLauncher gLauncher;
std::map<DWORD, HANDLE> gLaunched;  // pid -> process handle of a program StartService ran
std::map<std::string, std::vector<SERVICE_STATUS>> gHistory;  // by lower-case name
std::condition_variable gHistoryChanged;

// Takes gLock itself, so it and CurrentStatus must not be called with the lock held. Process 0 and
// this process count as alive.
bool ProcessAlive(DWORD pid) {
  if (pid == 0 || pid == static_cast<DWORD>(getpid())) return true;
  {
    std::lock_guard<std::mutex> guard(gLock);
    auto it = gLaunched.find(pid);
    if (it != gLaunched.end()) {
      DWORD code = 0;
      // A program started by StartService is judged by its process handle. Once it has ended, the
      // handle is closed and the entry dropped here.
      if (GetExitCodeProcess(it->second, code) && code == STILL_ACTIVE) return true;
      CloseHandle(it->second);
      gLaunched.erase(it);
      return false;
    }
  }
  // EPERM means that the process exists but belongs to another user, so it counts as alive.
  if (kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all;
  std::getline(stat, all);
  // The state letter follows the program name, which stands in parentheses and may itself contain
  // some, so the last ')' is the one to count from: in "12 (a) b) Z 1" it is at index 8 and the
  // letter at 10. A zombie has ended and only waits to be reaped, so it is dead here although kill
  // finds it.
  size_t close = all.rfind(')');
  if (close != std::string::npos && close + 2 < all.size() && all[close + 2] == 'Z') return false;
  return true;
}

// The published status; stopped when none was published or its process ended.
SERVICE_STATUS CurrentStatus(const std::string& name) {
  SERVICE_STATUS s;
  DWORD pid = 0;
  if (!ReadStatusFile(name, s, pid)) {
    s = SERVICE_STATUS{};
    QueryDword(name, "Type", s.dwServiceType);
    s.dwCurrentState = SERVICE_STOPPED;
    return s;
  }
  // A process that died could not publish its end, so the result is corrected here; the file is
  // left as it is. A file saying running for process 4321, which is gone, yields stopped with exit
  // code 1067.
  if (s.dwCurrentState != SERVICE_STOPPED && !ProcessAlive(pid)) {
    s.dwCurrentState = SERVICE_STOPPED;
    s.dwControlsAccepted = 0;
    s.dwCheckPoint = 0;
    s.dwWaitHint = 0;
    s.dwWin32ExitCode = ERROR_PROCESS_ABORTED;
    s.dwServiceSpecificExitCode = 0;
  }
  return s;
}

// ---- the dispatcher ------------------------------------------------------------------------------
struct TDispatchedService {
  std::string Name;  // as the table spells it
  LPSERVICE_MAIN_FUNCTION Main;
  LPHANDLER_FUNCTION Handler;
  bool HasHandler = false;
  SERVICE_STATUS Status;
  int Listener = -1;
  std::thread Thread;
  bool MainDone = false;
  std::vector<SERVICE_STATUS_HANDLE> StatusHandles;  // closed when the dispatcher ends
};

// Services are held through pointers so that the references given to the threads stay valid. The
// pipe lets other threads break the dispatcher's endless poll.
struct TDispatcher {
  std::vector<std::unique_ptr<TDispatchedService>> Services;
  int WakeRead = -1;
  int WakeWrite = -1;
};

TDispatcher* gDispatcher = nullptr;  // guarded by gLock

void Wake(TDispatcher& d) {
  char c = 1;
  // The pipe does not block. When it is full the write fails, which does no harm: unread bytes
  // already keep the poll from sleeping.
  ssize_t n = write(d.WakeWrite, &c, 1);
  (void)n;
}

TDispatchedService* FindDispatched(const std::string& name) {
  if (!gDispatcher) return nullptr;
  for (auto& s : gDispatcher->Services)
    if (SameText(s->Name, name)) return s.get();
  return nullptr;
}

// Publishes a status of a service this process runs (gLock held).
void PublishLocked(TDispatchedService& svc, const SERVICE_STATUS& status) {
  // Memory first, then the history and its waiters, then the file that other processes read.
  // Waiters go on only after the caller releases gLock, so by then the file has been dealt with
  // too.
  svc.Status = status;
  gHistory[Lower(svc.Name)].push_back(status);
  gHistoryChanged.notify_all();
  WriteStatusFile(svc.Name, status, static_cast<DWORD>(getpid()));
  // A stop completes a deletion that DeleteService could only mark, because the service was still
  // running. The wake-up makes the dispatcher rebuild its poll list without this service's
  // listener.
  if (status.dwCurrentState == SERVICE_STOPPED) {
    std::string installed = InstalledName(svc.Name);
    if (!installed.empty() && MarkedForDelete(installed)) {
      RegDeleteKey(HKEY_LOCAL_MACHINE, ServiceKey(installed));
      unlink(StatusFile(svc.Name).c_str());
    }
    if (gDispatcher) Wake(*gDispatcher);
  }
}

// Takes the start request of a service, when there is one; its arguments.
bool TakeStartRequest(const std::string& name, std::vector<std::string>& args) {
  std::string file = StartFile(name);
  std::string taken = file + ".taken." + std::to_string(getpid());
  // The rename claims the request: of two processes that try, one succeeds and the other finds no
  // file. No request at all fails the same way.
  if (rename(file.c_str(), taken.c_str()) != 0) return false;
  std::ifstream in(taken, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  unlink(taken.c_str());
  args.clear();
  size_t start = 0;
  // Each argument ends with a zero byte, so "a\0\0" gives "a" and an empty argument. An empty file
  // is a valid request without arguments.
  while (start < data.size()) {
    size_t end = data.find('\0', start);
    if (end == std::string::npos) end = data.size();
    args.push_back(data.substr(start, end - start));
    start = end + 1;
  }
  return true;
}

int OpenListener(const std::string& name) {
  socklen_t len = 0;
  sockaddr_un addr = ControlAddress(name, len);
  // A socket file left by an earlier run would make bind fail; an abstract address, whose first
  // byte is zero, has no file.
  if (addr.sun_path[0]) unlink(addr.sun_path);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd, 16) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool ReadAll(int fd, void* buf, size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t r = recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    // Zero means that the peer closed before n bytes came. On a receive timeout errno stays
    // EAGAIN, which ControlService turns into its timeout error.
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool WriteAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed connection
    // into an error return where SIGPIPE would end the process.
    ssize_t r = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    off += static_cast<size_t>(r);
  }
  return true;
}

std::string EncodeReply(DWORD error, const SERVICE_STATUS& s) {
  // Eight values of 4 bytes make the 32 bytes that ControlService reads at fixed offsets; the two
  // must change together.
  return Dword(error) + Dword(s.dwServiceType) + Dword(s.dwCurrentState) + Dword(s.dwControlsAccepted) +
         Dword(s.dwWin32ExitCode) + Dword(s.dwServiceSpecificExitCode) + Dword(s.dwCheckPoint) +
         Dword(s.dwWaitHint);
}

// One control request on an accepted connection: the handler runs here, on
// the dispatcher's thread.
void ServeControl(TDispatchedService& svc, int conn) {
  // The limit keeps a client that connects and sends nothing from holding up the dispatcher for
  // good.
  timeval tv{kControlTimeoutMs / 1000, 0};
  setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[4];
  if (!ReadAll(conn, buf, 4)) return;
  DWORD control = ReadDword(std::string(buf, 4), 0);
  LPHANDLER_FUNCTION handler;
  {
    std::lock_guard<std::mutex> guard(gLock);
    // The handler is copied under the lock, because RegisterServiceCtrlHandler may replace it, and
    // called without it, because a handler normally calls SetServiceStatus, which locks gLock
    // itself.
    if (svc.HasHandler) handler = svc.Handler;
  }
  if (!handler) {
    std::lock_guard<std::mutex> guard(gLock);
    WriteAll(conn, EncodeReply(ERROR_SERVICE_CANNOT_ACCEPT_CTRL, svc.Status));
    return;
  }
  handler(control);
  SERVICE_STATUS status;
  {
    std::lock_guard<std::mutex> guard(gLock);
    // The reply carries what the handler had published by the time it returned, so a service that
    // stops slowly may answer with a pending state.
    status = svc.Status;
  }
  WriteAll(conn, EncodeReply(ERROR_SUCCESS, status));
}

}  // namespace

// ---- the manager ------------------------------------------------------------------------------
SC_HANDLE OpenSCManager(const std::string& machineName, const std::string& databaseName, DWORD access) {
  if (!machineName.empty()) {
    SetLastError(RPC_S_SERVER_UNAVAILABLE);
    return 0;
  }
  if (!databaseName.empty() && !SameText(databaseName, "ServicesActive")) {
    SetLastError(ERROR_INVALID_NAME);
    return 0;
  }
  return RegisterHandle(std::make_shared<TManagerObject>(access));
}

SC_HANDLE CreateService(SC_HANDLE manager, const std::string& serviceName, const std::string& displayName,
                        DWORD access, DWORD serviceType, DWORD startType, DWORD errorControl,
                        const std::string& binaryPathName, const std::string& loadOrderGroup, DWORD* tagId,
                        const std::string& dependencies, const std::string& serviceStartName,
                        const std::string& password) {
  (void)password;  // Windows keeps it as a secret of its own; the stand-in keeps none
  auto mgr = HandleAs<TManagerObject>(manager);
  if (!mgr) return 0;
  if (!(mgr->Access & SC_MANAGER_CREATE_SERVICE)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return 0;
  }
  if (!ValidName(serviceName)) {
    SetLastError(ERROR_INVALID_NAME);
    return 0;
  }
  // The codes are compared with the highest of their range. A tag only has a meaning within a
  // load-order group, and Win32 services cannot use the two start types meant for drivers.
  if (startType > SERVICE_DISABLED || errorControl > SERVICE_ERROR_CRITICAL || binaryPathName.empty() ||
      (tagId && loadOrderGroup.empty()) ||
      ((serviceType & (SERVICE_WIN32_OWN_PROCESS | SERVICE_WIN32_SHARE_PROCESS)) &&
       (startType == SERVICE_BOOT_START || startType == SERVICE_SYSTEM_START))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::string existing = InstalledName(serviceName);
  if (!existing.empty()) {
    SetLastError(MarkedForDelete(existing) ? ERROR_SERVICE_MARKED_FOR_DELETE : ERROR_SERVICE_EXISTS);
    return 0;
  }
  // The dependency list: names and "+"groups, each ended by a zero byte.
  std::string services, groups;
  size_t start = 0;
  // An empty entry ends the list, so dep has at least one character. "TcpIp\0+NetGroup\0\0" puts
  // "TcpIp" into services and "NetGroup" into groups, without the plus sign.
  while (start < dependencies.size() && dependencies[start] != '\0') {
    size_t end = dependencies.find('\0', start);
    if (end == std::string::npos) end = dependencies.size();
    std::string dep = dependencies.substr(start, end - start);
    if (dep[0] == '+')
      groups += dep.substr(1) + '\0';
    else
      services += dep + '\0';
    start = end + 1;
  }
  DWORD tag = 0;
  if (tagId) {
    std::vector<std::string> keys;
    RegEnumKeys(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Services", keys);
    for (const auto& k : keys) {
      DWORD t = 0;
      // The new tag is one above the highest in the same group: tags 3 and 7 give 8, and the first
      // member gets 1.
      if (SameText(QueryString(k, "Group"), loadOrderGroup) && QueryDword(k, "Tag", t) && t > tag) tag = t;
    }
    ++tag;
  }
  const std::string& name = serviceName;
  bool ok = RegCreateKey(HKEY_LOCAL_MACHINE, ServiceKey(name)) && SetDword(name, "Type", serviceType) &&
            SetDword(name, "Start", startType) && SetDword(name, "ErrorControl", errorControl) &&
            SetString(name, "ImagePath", binaryPathName, REG_EXPAND_SZ) &&
            SetString(name, "DisplayName", displayName.empty() ? name : displayName);
  if (ok && !loadOrderGroup.empty()) ok = SetString(name, "Group", loadOrderGroup);
  if (ok && tagId) ok = SetDword(name, "Tag", tag);
  if (ok && !services.empty()) ok = SetString(name, "DependOnService", services, REG_MULTI_SZ);
  if (ok && !groups.empty()) ok = SetString(name, "DependOnGroup", groups, REG_MULTI_SZ);
  if (ok && (serviceType & (SERVICE_WIN32_OWN_PROCESS | SERVICE_WIN32_SHARE_PROCESS)))
    ok = SetString(name, "ObjectName", serviceStartName.empty() ? "LocalSystem" : serviceStartName);
  if (!ok) {
    // Removes what was written so far, so that InstalledName does not find a half-made service.
    RegDeleteKey(HKEY_LOCAL_MACHINE, ServiceKey(name));
    SetLastError(ERROR_ACCESS_DENIED);
    return 0;
  }
  if (tagId) *tagId = tag;
  RemoveServiceFiles(name);  // nothing of an earlier service of that name
  return RegisterHandle(std::make_shared<TServiceObject>(name, access));
}

SC_HANDLE OpenService(SC_HANDLE manager, const std::string& serviceName, DWORD access) {
  if (!HandleAs<TManagerObject>(manager)) return 0;
  std::string name = InstalledName(serviceName);
  if (name.empty()) {
    SetLastError(ValidName(serviceName) ? ERROR_SERVICE_DOES_NOT_EXIST : ERROR_INVALID_NAME);
    return 0;
  }
  return RegisterHandle(std::make_shared<TServiceObject>(name, access));
}

BOOL CloseServiceHandle(SC_HANDLE handle) {
  if (!HandleAs<TManagerObject>(handle) && !HandleAs<TServiceObject>(handle)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  return CloseHandle(handle);
}

namespace {

// The service behind a handle, still installed, opened with `right`.
std::shared_ptr<TServiceObject> UseService(SC_HANDLE h, DWORD right) {
  auto svc = HandleAs<TServiceObject>(h);
  if (!svc) return nullptr;
  if (right && (svc->Access & right) != right) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  if (InstalledName(svc->Name).empty()) {
    SetLastError(ERROR_SERVICE_MARKED_FOR_DELETE);  // deleted behind this handle
    return nullptr;
  }
  return svc;
}

}  // namespace

BOOL DeleteService(SC_HANDLE service) {
  auto svc = UseService(service, SERVICE_DELETE);
  if (!svc) return false;
  if (MarkedForDelete(svc->Name)) {
    SetLastError(ERROR_SERVICE_MARKED_FOR_DELETE);
    return false;
  }
  // A service that is still active keeps its key and gets DeleteFlag. From then on StartService
  // refuses it, and PublishLocked deletes the key once the service reports that it has stopped.
  if (CurrentStatus(svc->Name).dwCurrentState != SERVICE_STOPPED) {
    if (!SetDword(svc->Name, "DeleteFlag", 1)) {
      SetLastError(ERROR_ACCESS_DENIED);
      return false;
    }
    return true;
  }
  if (!RegDeleteKey(HKEY_LOCAL_MACHINE, ServiceKey(svc->Name))) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  RemoveServiceFiles(svc->Name);
  return true;
}

BOOL StartService(SC_HANDLE service, const std::vector<std::string>& args) {
  auto svc = UseService(service, SERVICE_START);
  if (!svc) return false;
  if (MarkedForDelete(svc->Name)) {
    SetLastError(ERROR_SERVICE_MARKED_FOR_DELETE);
    return false;
  }
  DWORD startType = SERVICE_DEMAND_START, type = SERVICE_WIN32_OWN_PROCESS;
  QueryDword(svc->Name, "Start", startType);
  QueryDword(svc->Name, "Type", type);
  if (startType == SERVICE_DISABLED) {
    SetLastError(ERROR_SERVICE_DISABLED);
    return false;
  }
  if (CurrentStatus(svc->Name).dwCurrentState != SERVICE_STOPPED) {
    SetLastError(ERROR_SERVICE_ALREADY_RUNNING);
    return false;
  }
  if (!ForceFolders(ServiceFolder(svc->Name))) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  std::string request;
  for (const auto& a : args) request += a + '\0';
  {
    // The request must be in place before the program starts, since its dispatcher gives up when
    // it finds none. Without arguments the file is empty but still counts.
    std::ofstream out(StartFile(svc->Name), std::ios::binary | std::ios::trunc);
    out << request;
  }
  SERVICE_STATUS pending;
  pending.dwServiceType = type;
  pending.dwCurrentState = SERVICE_START_PENDING;
  pending.dwWaitHint = 2000;
  std::string image = QueryString(svc->Name, "ImagePath");
  TServiceLauncher launcher;
  {
    std::lock_guard<std::mutex> guard(gLock);
    launcher = gLauncher;
  }
  if (launcher) {
    // The service may run inside this process, so the status carries this process's id and reads
    // as start pending until the service publishes one of its own. The launcher runs without
    // gLock, which a dispatcher started by it needs.
    WriteStatusFile(svc->Name, pending, static_cast<DWORD>(getpid()));
    if (launcher(svc->Name, image)) return true;
  } else {
    // A path that starts with a quote is passed on unchanged and can carry arguments; any other is
    // quoted whole, so that a path with spaces stays one word.
    std::string commandLine = !image.empty() && image[0] == '"' ? image : "\"" + image + "\"";
    STARTUPINFO si;
    PROCESS_INFORMATION pi;
    // The status names the child before it runs, so a program that dies
    // before its dispatcher starts reads as stopped.
    if (!image.empty() && CreateProcess(commandLine, false, 0, si, pi)) {
      {
        std::lock_guard<std::mutex> guard(gLock);
        // Keeping the handle lets ProcessAlive see from its exit code that the program has ended.
        gLaunched[pi.dwProcessId] = pi.hProcess;
      }
      CloseHandle(pi.hThread);
      // The child may have published its own status already; only a missing
      // or stopped one is replaced.
      SERVICE_STATUS now;
      DWORD pid = 0;
      if (!ReadStatusFile(svc->Name, now, pid) || now.dwCurrentState == SERVICE_STOPPED)
        WriteStatusFile(svc->Name, pending, pi.dwProcessId);
      return true;
    }
  }
  // Both launch failures end here. The request is withdrawn so that a later run of the program
  // does not take it, and the stopped status records the reason as its exit code.
  unlink(StartFile(svc->Name).c_str());
  SERVICE_STATUS failed;
  failed.dwServiceType = type;
  failed.dwCurrentState = SERVICE_STOPPED;
  failed.dwWin32ExitCode = ERROR_FILE_NOT_FOUND;
  WriteStatusFile(svc->Name, failed, 0);
  SetLastError(ERROR_FILE_NOT_FOUND);
  return false;
}

BOOL ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS& status) {
  // Maps the control to the access right it needs. SHUTDOWN also gives 0, and the test below tells
  // it apart from unknown codes; a custom code such as 130 needs SERVICE_USER_DEFINED_CONTROL.
  DWORD right = control == SERVICE_CONTROL_STOP ? SERVICE_STOP
                : control == SERVICE_CONTROL_PAUSE || control == SERVICE_CONTROL_CONTINUE ? SERVICE_PAUSE_CONTINUE
                : control == SERVICE_CONTROL_INTERROGATE ? SERVICE_INTERROGATE
                : control >= 128 && control <= 255    ? SERVICE_USER_DEFINED_CONTROL
                                                      : 0;
  if (control != SERVICE_CONTROL_SHUTDOWN && right == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  auto svc = HandleAs<TServiceObject>(service);
  if (!svc) return false;
  if (right && (svc->Access & right) != right) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  SERVICE_STATUS now = CurrentStatus(svc->Name);
  // Filled before the refusals below, so the caller gets the current status along with the error.
  status = now;
  if (now.dwCurrentState == SERVICE_STOPPED) {
    SetLastError(ERROR_SERVICE_NOT_ACTIVE);
    return false;
  }
  // While a start or stop is pending only INTERROGATE passes.
  if (control != SERVICE_CONTROL_INTERROGATE &&
      (now.dwCurrentState == SERVICE_START_PENDING || now.dwCurrentState == SERVICE_STOP_PENDING)) {
    SetLastError(ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
    return false;
  }
  // What the service declared it accepts decides. INTERROGATE and custom codes need no declaration
  // and give 0.
  DWORD needed = control == SERVICE_CONTROL_STOP ? SERVICE_ACCEPT_STOP
                 : control == SERVICE_CONTROL_PAUSE || control == SERVICE_CONTROL_CONTINUE
                     ? SERVICE_ACCEPT_PAUSE_CONTINUE
                 : control == SERVICE_CONTROL_SHUTDOWN ? SERVICE_ACCEPT_SHUTDOWN
                                                       : 0;
  if (needed && !(now.dwControlsAccepted & needed)) {
    SetLastError(ERROR_INVALID_SERVICE_CONTROL);
    return false;
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    SetLastError(ErrnoToWin32(errno));
    return false;
  }
  socklen_t len = 0;
  sockaddr_un addr = ControlAddress(svc->Name, len);
  timeval tv{kControlTimeoutMs / 1000, 0};
  // Each wait for the reply ends after 30000 / 1000 = 30 seconds, so a handler that hangs does not
  // block the caller forever.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    close(fd);
    // No dispatcher listens: the service's process is going or gone.
    SetLastError(ERROR_SERVICE_NOT_ACTIVE);
    return false;
  }
  char reply[32];
  bool ok = WriteAll(fd, Dword(control)) && ReadAll(fd, reply, sizeof reply);
  // close may change errno, so it is saved first.
  int err = errno;
  close(fd);
  if (!ok) {
    SetLastError(err == EAGAIN || err == EWOULDBLOCK ? ERROR_SERVICE_REQUEST_TIMEOUT : ERROR_SERVICE_NOT_ACTIVE);
    return false;
  }
  std::string r(reply, sizeof reply);
  DWORD error = ReadDword(r, 0);
  status.dwServiceType = ReadDword(r, 4);
  status.dwCurrentState = ReadDword(r, 8);
  status.dwControlsAccepted = ReadDword(r, 12);
  status.dwWin32ExitCode = ReadDword(r, 16);
  status.dwServiceSpecificExitCode = ReadDword(r, 20);
  status.dwCheckPoint = ReadDword(r, 24);
  status.dwWaitHint = ReadDword(r, 28);
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return false;
  }
  return true;
}

BOOL QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS& status) {
  auto svc = HandleAs<TServiceObject>(service);
  if (!svc) return false;
  if (!(svc->Access & SERVICE_QUERY_STATUS)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  // Uses the handle's name without asking the registry for the service first, so it answers even
  // after a deletion: with no status file left, the answer is stopped.
  status = CurrentStatus(svc->Name);
  return true;
}

BOOL QueryServiceConfig(SC_HANDLE service, QUERY_SERVICE_CONFIG& config) {
  auto svc = UseService(service, SERVICE_QUERY_CONFIG);
  if (!svc) return false;
  config = QUERY_SERVICE_CONFIG{};
  const std::string& n = svc->Name;
  QueryDword(n, "Type", config.dwServiceType);
  QueryDword(n, "Start", config.dwStartType);
  QueryDword(n, "ErrorControl", config.dwErrorControl);
  QueryDword(n, "Tag", config.dwTagId);
  config.lpBinaryPathName = QueryString(n, "ImagePath");
  config.lpLoadOrderGroup = QueryString(n, "Group");
  config.lpServiceStartName = QueryString(n, "ObjectName");
  config.lpDisplayName = QueryString(n, "DisplayName");
  std::string services = QueryString(n, "DependOnService");
  std::string groups = QueryString(n, "DependOnGroup");
  // Services come first and groups after them with the plus sign restored, whatever their order
  // was at creation. The zero byte added at the end closes the list: "TcpIp\0+NetGroup\0\0".
  config.lpDependencies = services;
  size_t start = 0;
  while (start < groups.size()) {
    size_t end = groups.find('\0', start);
    if (end == std::string::npos) end = groups.size();
    config.lpDependencies += "+" + groups.substr(start, end - start) + '\0';
    start = end + 1;
  }
  config.lpDependencies += '\0';
  return true;
}

BOOL ChangeServiceConfig2A(SC_HANDLE service, DWORD infoLevel, const void* info) {
  auto svc = UseService(service, SERVICE_CHANGE_CONFIG);
  if (!svc) return false;
  if (infoLevel != SERVICE_CONFIG_DESCRIPTION && infoLevel != SERVICE_CONFIG_FAILURE_ACTIONS) {
    SetLastError(ERROR_INVALID_LEVEL);
    return false;
  }
  if (!info) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  const std::string& n = svc->Name;
  // A null text leaves the value alone, an empty one removes it.
  auto setText = [&](const char* text, const char* value) {
    if (!text) return true;
    if (!*text) {
      RegDeleteValue(HKEY_LOCAL_MACHINE, ServiceKey(n), value);
      return true;
    }
    return SetString(n, value, text);
  };
  bool ok = true;
  if (infoLevel == SERVICE_CONFIG_DESCRIPTION) {
    ok = setText(static_cast<const SERVICE_DESCRIPTIONA*>(info)->lpDescription, "Description");
  } else {
    const auto* fa = static_cast<const SERVICE_FAILURE_ACTIONSA*>(info);
    if (fa->cActions > 0 && !fa->lpsaActions) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return false;
    }
    ok = setText(fa->lpRebootMsg, "RebootMessage") && setText(fa->lpCommand, "FailureCommand");
    // A null lpsaActions leaves the stored actions alone, while a non-null pointer with cActions 0
    // stores an empty list.
    if (ok && fa->lpsaActions) {
      // The layout Windows stores: reset period, two text pointers, count,
      // actions pointer (zeros here), then type and delay of each action.
      std::string blob = Dword(fa->dwResetPeriod) + Dword(0) + Dword(0) + Dword(fa->cActions) + Dword(0);
      // Two actions make 20 + 2 * 8 = 36 bytes; QueryServiceFailureActions looks for the count at
      // offset 12 and for action i at 20 + 8 * i.
      for (DWORD i = 0; i < fa->cActions; ++i)
        blob += Dword(fa->lpsaActions[i].Type) + Dword(fa->lpsaActions[i].Delay);
      ok = RegSetValue(HKEY_LOCAL_MACHINE, ServiceKey(n), "FailureActions", REG_BINARY, blob);
    }
  }
  if (!ok) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  return true;
}

BOOL QueryServiceFailureActions(SC_HANDLE service, TServiceFailureActions& actions) {
  auto svc = UseService(service, SERVICE_QUERY_CONFIG);
  if (!svc) return false;
  uint32_t type;
  std::string blob;
  if (!RegQueryValue(HKEY_LOCAL_MACHINE, ServiceKey(svc->Name), "FailureActions", type, blob) ||
      blob.size() < 20) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return false;
  }
  actions = TServiceFailureActions{};
  actions.ResetPeriod = ReadDword(blob, 0);
  DWORD count = ReadDword(blob, 12);
  // Stops at the end of the data whatever the count says: 28 bytes with a count of 3 give one
  // action.
  for (DWORD i = 0; i < count && 20 + 8 * (i + 1) <= blob.size(); ++i)
    actions.Actions.push_back(
        SC_ACTION{static_cast<SC_ACTION_TYPE>(ReadDword(blob, 20 + 8 * i)), ReadDword(blob, 24 + 8 * i)});
  actions.RebootMsg = QueryString(svc->Name, "RebootMessage");
  actions.Command = QueryString(svc->Name, "FailureCommand");
  return true;
}

// ---- inside the service program --------------------------------------------------------------
BOOL StartServiceCtrlDispatcher(const std::vector<SERVICE_TABLE_ENTRY>& table) {
  // Lives on this stack frame, while the service threads and gDispatcher refer to it. So once
  // threads run, the function joins each one and clears gDispatcher before it returns.
  TDispatcher dispatcher;
  {
    std::lock_guard<std::mutex> guard(gLock);
    if (gDispatcher) {
      SetLastError(ERROR_SERVICE_ALREADY_RUNNING);
      return false;
    }
    // Take the start requests of the table's services.
    std::vector<std::vector<std::string>> args;
    for (const auto& entry : table) {
      std::vector<std::string> a;
      // Entries that were not asked to start are skipped. When none was, as when the program is
      // run by hand, the call fails.
      if (!entry.lpServiceProc || !ValidName(entry.lpServiceName) || !TakeStartRequest(entry.lpServiceName, a))
        continue;
      auto svc = std::make_unique<TDispatchedService>();
      svc->Name = entry.lpServiceName;
      svc->Main = entry.lpServiceProc;
      // As on Windows, the first argument is the service's own name.
      a.insert(a.begin(), entry.lpServiceName);
      args.push_back(std::move(a));
      dispatcher.Services.push_back(std::move(svc));
    }
    if (dispatcher.Services.empty()) {
      SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
      return false;
    }
    int fds[2];
    // Non-blocking, so that the drain loop below ends when the pipe is empty and Wake does not
    // block when it is full.
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
      SetLastError(ErrnoToWin32(errno));
      return false;
    }
    dispatcher.WakeRead = fds[0];
    dispatcher.WakeWrite = fds[1];
    gDispatcher = &dispatcher;
    // gLock stays held through the whole loop, so a main function that starts at once waits in
    // RegisterServiceCtrlHandler until all services are set up. The listener opens before the
    // status is written, so a client that sees the status can already connect. This first status
    // does not enter the history.
    for (size_t i = 0; i < dispatcher.Services.size(); ++i) {
      TDispatchedService& svc = *dispatcher.Services[i];
      DWORD type = SERVICE_WIN32_OWN_PROCESS;
      std::string installed = InstalledName(svc.Name);
      if (!installed.empty()) QueryDword(installed, "Type", type);
      svc.Status.dwServiceType = type;
      svc.Status.dwCurrentState = SERVICE_START_PENDING;
      svc.Listener = OpenListener(svc.Name);
      WriteStatusFile(svc.Name, svc.Status, static_cast<DWORD>(getpid()));
      svc.Thread = std::thread([&dispatcher, &svc, a = args[i]] {
        svc.Main(a);
        std::lock_guard<std::mutex> guard(gLock);
        if (svc.Status.dwCurrentState != SERVICE_STOPPED) {
          // ServiceMain returned without saying so: the service is over.
          SERVICE_STATUS stopped = svc.Status;
          stopped.dwCurrentState = SERVICE_STOPPED;
          stopped.dwControlsAccepted = 0;
          stopped.dwCheckPoint = 0;
          stopped.dwWaitHint = 0;
          PublishLocked(svc, stopped);
        }
        svc.MainDone = true;
        Wake(dispatcher);
      });
    }
  }
  for (;;) {
    std::vector<pollfd> fds;
    std::vector<TDispatchedService*> owners;
    {
      std::lock_guard<std::mutex> guard(gLock);
      bool allDone = true;
      // What ends the loop is that the main functions have returned, not that the services have
      // reported stopped; a stopped service only drops out of the poll list.
      for (auto& s : dispatcher.Services)
        if (!s->MainDone) allDone = false;
      if (allDone) break;
      fds.push_back(pollfd{dispatcher.WakeRead, POLLIN, 0});
      owners.push_back(nullptr);
      for (auto& s : dispatcher.Services) {
        if (s->Listener < 0 || s->Status.dwCurrentState == SERVICE_STOPPED) continue;
        fds.push_back(pollfd{s->Listener, POLLIN, 0});
        owners.push_back(s.get());
      }
    }
    int r = poll(fds.data(), fds.size(), -1);
    if (r < 0) continue;
    if (fds[0].revents & POLLIN) {
      char buf[64];
      while (read(dispatcher.WakeRead, buf, sizeof buf) > 0) {
      }
    }
    for (size_t i = 1; i < fds.size(); ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      int conn = accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      // Handlers run one after another on this thread, so a slow one delays the controls of all
      // the other services.
      ServeControl(*owners[i], conn);
      close(conn);
    }
  }
  for (auto& s : dispatcher.Services) {
    if (s->Thread.joinable()) s->Thread.join();
    if (s->Listener >= 0) {
      close(s->Listener);
      socklen_t len = 0;
      sockaddr_un addr = ControlAddress(s->Name, len);
      if (addr.sun_path[0]) unlink(addr.sun_path);
    }
    for (SERVICE_STATUS_HANDLE h : s->StatusHandles) CloseHandle(h);
  }
  // Clearing the pointer and closing the pipe under the lock keeps PublishLocked from waking
  // through a closed descriptor.
  std::lock_guard<std::mutex> guard(gLock);
  gDispatcher = nullptr;
  close(dispatcher.WakeRead);
  close(dispatcher.WakeWrite);
  return true;
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandler(const std::string& serviceName, LPHANDLER_FUNCTION handler) {
  std::lock_guard<std::mutex> guard(gLock);
  TDispatchedService* svc = FindDispatched(serviceName);
  if (!svc) {
    SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
    return 0;
  }
  // A second call replaces the handler while earlier handles stay valid. An empty handler makes
  // ServeControl refuse controls.
  svc->Handler = std::move(handler);
  svc->HasHandler = static_cast<bool>(svc->Handler);
  SERVICE_STATUS_HANDLE h = RegisterHandle(std::make_shared<TStatusObject>(svc->Name));
  svc->StatusHandles.push_back(h);
  return h;
}

BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS& status) {
  auto obj = HandleAs<TStatusObject>(handle);
  if (!obj) return false;
  if (status.dwCurrentState < SERVICE_STOPPED || status.dwCurrentState > SERVICE_PAUSED) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  std::lock_guard<std::mutex> guard(gLock);
  TDispatchedService* svc = FindDispatched(obj->Name);
  if (!svc) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  PublishLocked(*svc, status);
  return true;
}

TServiceLauncher SetServiceLauncher(TServiceLauncher launcher) {
  std::lock_guard<std::mutex> guard(gLock);
  TServiceLauncher old = std::move(gLauncher);
  gLauncher = std::move(launcher);
  return old;
}

std::vector<SERVICE_STATUS> ServiceStatusHistory(const std::string& serviceName) {
  std::lock_guard<std::mutex> guard(gLock);
  // Holds only what services of this process published; the copy stays valid after the lock is
  // gone.
  auto it = gHistory.find(Lower(serviceName));
  return it == gHistory.end() ? std::vector<SERVICE_STATUS>{} : it->second;
}

void ClearServiceStatusHistory() {
  std::lock_guard<std::mutex> guard(gLock);
  gHistory.clear();
}

}  // namespace qz::platform

namespace qz::platform {

bool WaitForServiceStatusHistory(const std::string& serviceName, size_t count, DWORD timeoutMs) {
  std::unique_lock<std::mutex> lock(gLock);
  std::string key = Lower(serviceName);
  // wait_for gives up gLock while it waits, so PublishLocked can append. The condition is tested
  // first, so a count already reached returns at once; after a timeout the result is its last
  // test. The count covers all statuses since the last ClearServiceStatusHistory, not just those
  // after the call.
  return gHistoryChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                  [&] { return gHistory[key].size() >= count; });
}

}  // namespace qz::platform
