#include "platform/win/Processes.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>

#include "platform/rtl/Classes.h"
#include "platform/win/Clock.h"
#include "platform/win/Files.h"

extern char** environ;

namespace qz::platform {

namespace {

std::string FileNameOf(const std::string& path) {
  size_t p = path.find_last_of('/');
  return p == std::string::npos ? path : path.substr(p + 1);
}

class TProcessObject : public THandleObject {
 public:
  // A real child.
  TProcessObject(pid_t pid, std::string path, std::string user, bool groupLeader)
      : Pid(pid), Path(std::move(path)), User(std::move(user)), Child(true), GroupLeader(groupLeader) {
    // The child is not reaped yet, so its id still means this process. If the kernel gives no
    // descriptor, FPidFd is -1 and Wait falls back to polling.
    FPidFd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  }
  // A stand-in entry of the process table.
  TProcessObject(DWORD id, std::string path) : Pid(0), Id(id), Path(std::move(path)), Child(false) {}
  ~TProcessObject() override {
    // Closes only the descriptor; the child itself is neither ended nor reaped here.
    if (FPidFd >= 0) close(FPidFd);
  }

  DWORD ProcessId() const { return Child ? static_cast<DWORD>(Pid) : Id; }

  bool Exited() {
    std::lock_guard<std::mutex> g(FMutex);
    ReapLocked(false);
    return FExited;
  }

  DWORD ExitCode() {
    std::lock_guard<std::mutex> g(FMutex);
    ReapLocked(false);
    // A child's own status is 0 to 255, so an ended process reads as STILL_ACTIVE (259) only when
    // it was terminated with that very code.
    return FExited ? FExitCode : STILL_ACTIVE;
  }

  // The signal that ended the child; 0 while it runs, after a normal exit
  // and after TerminateProcess.
  int TermSignal() {
    std::lock_guard<std::mutex> g(FMutex);
    ReapLocked(false);
    return FTermSignal;
  }

  DWORD Wait(DWORD ms) override {
    if (Exited()) return WAIT_OBJECT_0;
    if (ms == 0) return WAIT_TIMEOUT;
    if (!Child) {
      std::unique_lock<std::mutex> lock(FMutex);
      if (ms == INFINITE) {
        FCond.wait(lock, [this] { return FExited; });
        return WAIT_OBJECT_0;
      }
      if (FakeClockActive()) {
        // Exited locks FMutex again, and a std::mutex cannot be locked twice by one thread, so the
        // lock must go first.
        lock.unlock();
        AdvanceFakeClock(ms);
        return Exited() ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
      }
      return FCond.wait_for(lock, std::chrono::milliseconds(ms), [this] { return FExited; }) ? WAIT_OBJECT_0
                                                                                              : WAIT_TIMEOUT;
    }
    if (ms != INFINITE && FakeClockActive()) {
      AdvanceFakeClock(ms);
      return Exited() ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
    }
    // The descriptor becomes readable when the child ends. FMutex is not held during the poll, so
    // another thread can still terminate the child or read its state.
    if (FPidFd >= 0) {
      struct pollfd p = {FPidFd, POLLIN, 0};
      // A negative timeout means forever to poll. Without the cap a finite value such as
      // 0x80000000 would turn negative as an int and never time out.
      int timeout = ms == INFINITE ? -1 : static_cast<int>(std::min<DWORD>(ms, 0x7FFFFFFF));
      int r;
      do {
        r = poll(&p, 1, timeout);
      } while (r < 0 && errno == EINTR);
      if (r == 0) return WAIT_TIMEOUT;
      std::lock_guard<std::mutex> g(FMutex);
      // Another thread may have reaped the child meanwhile; ReapLocked then sees FExited and
      // returns without calling waitpid.
      ReapLocked(true);
      return WAIT_OBJECT_0;
    }
    // No pid descriptor: poll the child in small steps.
    uint64_t start = GetTickCount64();
    for (;;) {
      if (Exited()) return WAIT_OBJECT_0;
      if (ms != INFINITE && GetTickCount64() - start >= ms) return WAIT_TIMEOUT;
      usleep(1000);
    }
  }

  bool Terminate(UINT code) {
    std::lock_guard<std::mutex> g(FMutex);
    // Collects a child that has already ended, so its real exit code is kept and no signal goes to
    // an id the kernel may have given away.
    ReapLocked(false);
    if (FExited) {
      SetLastError(ERROR_ACCESS_DENIED);
      return false;
    }
    if (Child) {
      // The code must be recorded before the reap, because ReapLocked chooses the exit code by
      // FTerminated. A child ended this way reports the caller's code, not 128 + 9 = 137.
      FTerminateCode = code;
      FTerminated = true;
      kill(Pid, SIGKILL);
      ReapLocked(true);
    } else {
      FExited = true;
      FExitCode = code;
      FCond.notify_all();
    }
    return true;
  }

  // Kills every member of the group the child leads, the child with them.
  // The child is reaped only after the kill: until then its id cannot stand
  // for another group.
  bool TerminateGroup(UINT code) {
    if (!Child || !GroupLeader) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return false;
    }
    std::lock_guard<std::mutex> g(FMutex);
    // A leader that was reaped earlier keeps the exit code it already has, while the kill below
    // still goes to its group.
    if (!FExited) {
      FTerminateCode = code;
      FTerminated = true;
    }
    // A negative id addresses the whole process group. The group's id is the child's pid because
    // StartProcess asked for a new group with id 0.
    kill(-Pid, SIGKILL);
    ReapLocked(true);
    return true;
  }

  pid_t Pid;
  DWORD Id = 0;
  std::string Path;
  std::string User;
  bool Child;
  bool GroupLeader = false;

 private:
  // Moves the child's end from the kernel into the fields; the caller holds FMutex. With block
  // false, waitpid returns 0 for a running child and nothing changes. A status can be collected
  // only once, so the FExited test keeps later calls from asking again.
  void ReapLocked(bool block) {
    if (FExited || !Child) return;
    int status = 0;
    pid_t r;
    do {
      r = waitpid(Pid, &status, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == Pid) {
      FExited = true;
      if (FTerminated)
        FExitCode = FTerminateCode;
      else if (WIFEXITED(status))
        FExitCode = static_cast<DWORD>(WEXITSTATUS(status));
      else if (WIFSIGNALED(status)) {
        // A child ended by SIGTERM (15), for example, gets exit code 128 + 15 = 143 and TermSignal
        // 15.
        FTermSignal = WTERMSIG(status);
        FExitCode = 128 + static_cast<DWORD>(FTermSignal);
      }
    } else if (r < 0) {
      FExited = true;  // not ours any more (already reaped elsewhere)
    }
  }

  std::mutex FMutex;
  std::condition_variable FCond;
  int FPidFd = -1;
  bool FExited = false;
  DWORD FExitCode = 0;
  int FTermSignal = 0;
  bool FTerminated = false;
  DWORD FTerminateCode = 0;
};

// Stands for the child's main thread: waiting on it is waiting for the process, and its reference
// keeps the process object alive.
class TThreadObject : public THandleObject {
 public:
  explicit TThreadObject(std::shared_ptr<TProcessObject> p) : FProcess(std::move(p)) {}
  DWORD Wait(DWORD ms) override { return FProcess->Wait(ms); }

 private:
  std::shared_ptr<TProcessObject> FProcess;
};

class TTokenObject : public THandleObject {
 public:
  explicit TTokenObject(std::string user) : User(std::move(user)) {}
  std::string User;
};

// ---- tables -------------------------------------------------------------------------
std::mutex gTableMutex;
std::vector<std::shared_ptr<TProcessObject>>& ProcessTable() {
  // Allocated once and never freed, so the table outlives the destruction of static objects at
  // exit.
  static auto* t = new std::vector<std::shared_ptr<TProcessObject>>();
  return *t;
}
DWORD gNextFakeId = 0x7F000000;

// Drops children that have ended. Caller holds gTableMutex.
void SweepLocked() {
  auto& t = ProcessTable();
  t.erase(std::remove_if(t.begin(), t.end(), [](const auto& p) { return p->Child && p->Exited(); }), t.end());
}

struct TLogonAccount {
  std::string User, Domain, Password;
};
std::mutex gLogonMutex;
std::vector<TLogonAccount>& LogonTable() {
  static auto* t = new std::vector<TLogonAccount>();
  return *t;
}

std::mutex gParamMutex;
bool gParamsSet = false;
std::vector<std::string>& Params() {
  static auto* p = new std::vector<std::string>();
  return *p;
}

// The kernel ends each argument with a NUL, so empty arguments survive: "prog", NUL, "-a", NUL,
// NUL gives "prog", "-a" and "".
std::vector<std::string> KernelParams() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> r;
  size_t i = 0;
  while (i < all.size()) {
    size_t j = all.find('\0', i);
    if (j == std::string::npos) j = all.size();
    r.push_back(all.substr(i, j - i));
    i = j + 1;
  }
  return r;
}

int FdOf(HANDLE h) {
  auto obj = LookupHandle(h);
  return obj ? obj->Fd() : -1;
}

// The entries of an environment block: up to its closing empty entry, or to
// its end when that is missing.
std::vector<std::string> EnvironmentEntries(const std::string& block) {
  std::vector<std::string> entries;
  size_t i = 0;
  while (i < block.size()) {
    size_t j = block.find('\0', i);
    if (j == std::string::npos) j = block.size();
    // An empty entry closes the block: "A=1", NUL, "B=2", NUL, NUL, "X=3" gives only A=1 and B=2.
    if (j == i) break;
    entries.push_back(block.substr(i, j - i));
    i = j + 1;
  }
  return entries;
}

// The common path of every start. The arguments come by value because argv needs writable strings
// that live until the spawn. On failure info stays zeroed, so no handle is left for the caller to
// close.
BOOL StartProcess(const std::string& user, std::vector<std::string> args, DWORD creationFlags,
                  const STARTUPINFO& startup, PROCESS_INFORMATION& info,
                  const std::string* environment = nullptr) {
  info = PROCESS_INFORMATION();
  if (args.empty() || args[0].empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int devnull = -1;
  if (startup.UseStdHandles) {
    HANDLE hs[3] = {startup.hStdInput, startup.hStdOutput, startup.hStdError};
    for (int k = 0; k < 3; ++k) {
      int fd = hs[k] ? FdOf(hs[k]) : -1;
      if (fd < 0) {
        // Opened at most once and shared by all standard handles that are 0 or have no descriptor,
        // so the child does not fall back on this process's own stream there.
        if (devnull < 0) devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
        fd = devnull;
      }
      if (fd >= 0) posix_spawn_file_actions_adddup2(&actions, fd, k);
    }
  }
  // Must follow the dup2 actions, since it closes their sources too. Without it a child could hold
  // the write end of an unrelated pipe, and that pipe's reader would never see the end of the
  // data.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const bool group = (creationFlags & CREATE_NEW_PROCESS_GROUP) != 0;
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (group) {
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
  }
  // Declared outside the block below because envp points into these strings, which must live until
  // the spawn.
  std::vector<std::string> envEntries;
  std::vector<char*> envp;
  if (environment) {
    envEntries = EnvironmentEntries(*environment);
    for (auto& e : envEntries) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  pid_t pid = 0;
  // The error comes back as the return value, not in errno.
  int err = posix_spawnp(&pid, args[0].c_str(), &actions, &attr, argv.data(), environment ? envp.data() : environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (devnull >= 0) close(devnull);
  if (err != 0) {
    SetLastError(err == EACCES ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND);
    return false;
  }
  // The recorded path is args[0] as given, not the place where the PATH search found it.
  auto proc = std::make_shared<TProcessObject>(pid, args[0], user, group);
  {
    std::lock_guard<std::mutex> g(gTableMutex);
    // Each start also clears out ended children, so the table does not grow with every process
    // ever started.
    SweepLocked();
    ProcessTable().push_back(proc);
  }
  info.hProcess = RegisterHandle(proc);
  info.hThread = RegisterHandle(std::make_shared<TThreadObject>(proc));
  info.dwProcessId = static_cast<DWORD>(pid);
  // On Linux a process's main thread has the process id as its thread id.
  info.dwThreadId = static_cast<DWORD>(pid);
  return true;
}

}  // namespace

// The program field and the arguments follow different rules, so they are read separately. A blank
// line gives an empty list, which StartProcess refuses with ERROR_FILE_NOT_FOUND.
std::vector<std::string> SplitCommandLine(const std::string& s) {
  std::vector<std::string> r;
  size_t i = 0, n = s.size();
  while (i < n && (s[i] == ' ' || s[i] == '\t')) ++i;
  if (i >= n) return r;
  // The program: quoted or up to the first blank, no escapes.
  std::string prog;
  if (s[i] == '"') {
    size_t j = s.find('"', i + 1);
    // A quote that is never closed takes the rest of the line as the program.
    if (j == std::string::npos) j = n;
    prog = s.substr(i + 1, j - i - 1);
    // No blank is needed after the closing quote: "a"b gives the program a and the argument b.
    i = j < n ? j + 1 : n;
  } else {
    while (i < n && s[i] != ' ' && s[i] != '\t') prog += s[i++];
  }
  r.push_back(prog);
  for (;;) {
    while (i < n && (s[i] == ' ' || s[i] == '\t')) ++i;
    if (i >= n) break;
    std::string arg;
    bool inQuote = false;
    while (i < n) {
      char c = s[i];
      if ((c == ' ' || c == '\t') && !inQuote) break;
      // A run of backslashes is counted whole, because its meaning depends on what follows. Before
      // a quote each pair gives one backslash, and an odd one left over makes the quote literal:
      // a\\\"b has three, giving a\"b. After an even run the quote is left for the next round,
      // where it opens or closes quoting. Before anything else the run is kept as it is.
      if (c == '\\') {
        size_t k = 0;
        while (i < n && s[i] == '\\') {
          ++k;
          ++i;
        }
        if (i < n && s[i] == '"') {
          arg.append(k / 2, '\\');
          if (k % 2) {
            arg += '"';
            ++i;
          }
        } else {
          arg.append(k, '\\');
        }
      } else if (c == '"') {
        // A doubled quote inside quotes is one literal quote and quoting goes on: "a""b" gives
        // a"b.
        if (inQuote && i + 1 < n && s[i + 1] == '"') {
          arg += '"';
          i += 2;
        } else {
          inQuote = !inQuote;
          ++i;
        }
      } else {
        arg += c;
        ++i;
      }
    }
    // Pushed even when empty, so "" on the command line arrives as an empty argument.
    r.push_back(arg);
  }
  return r;
}

BOOL CreateProcess(const std::string& commandLine, BOOL, DWORD creationFlags, const STARTUPINFO& startup,
                   PROCESS_INFORMATION& info) {
  return StartProcess("", SplitCommandLine(commandLine), creationFlags, startup, info);
}

BOOL CreateProcess(const std::string& commandLine, BOOL, DWORD creationFlags, const std::string* environment,
                   const STARTUPINFO& startup, PROCESS_INFORMATION& info) {
  return StartProcess("", SplitCommandLine(commandLine), creationFlags, startup, info, environment);
}

BOOL CreateProcessAsUser(HANDLE token, const std::string& commandLine, BOOL, DWORD creationFlags,
                         const STARTUPINFO& startup, PROCESS_INFORMATION& info) {
  auto tok = HandleAs<TTokenObject>(token);
  if (!tok) return false;
  return StartProcess(tok->User, SplitCommandLine(commandLine), creationFlags, startup, info);
}

BOOL CreateProcess(const std::vector<std::string>& args, BOOL, DWORD creationFlags, const STARTUPINFO& startup,
                   PROCESS_INFORMATION& info) {
  return StartProcess("", args, creationFlags, startup, info);
}

BOOL CreateProcess(const std::vector<std::string>& args, BOOL, DWORD creationFlags, const std::string* environment,
                   const STARTUPINFO& startup, PROCESS_INFORMATION& info) {
  return StartProcess("", args, creationFlags, startup, info, environment);
}

BOOL CreateProcessAsUser(HANDLE token, const std::vector<std::string>& args, BOOL, DWORD creationFlags,
                         const STARTUPINFO& startup, PROCESS_INFORMATION& info) {
  auto tok = HandleAs<TTokenObject>(token);
  if (!tok) return false;
  return StartProcess(tok->User, args, creationFlags, startup, info);
}

BOOL TerminateProcessGroup(HANDLE process, UINT exitCode) {
  auto p = HandleAs<TProcessObject>(process);
  if (!p) return false;
  return p->TerminateGroup(exitCode);
}

BOOL TerminateProcess(HANDLE process, UINT exitCode) {
  auto p = HandleAs<TProcessObject>(process);
  if (!p) return false;
  // Runs before gTableMutex is taken, so a blocking reap of a child does not hold up other users
  // of the table.
  if (!p->Terminate(exitCode)) return false;
  if (!p->Child) {
    std::lock_guard<std::mutex> g(gTableMutex);
    auto& t = ProcessTable();
    t.erase(std::remove(t.begin(), t.end(), p), t.end());
  }
  return true;
}

BOOL GetExitCodeProcess(HANDLE process, DWORD& exitCode) {
  auto p = HandleAs<TProcessObject>(process);
  if (!p) return false;
  exitCode = p->ExitCode();
  return true;
}

int ProcessTermSignal(HANDLE process) {
  auto p = HandleAs<TProcessObject>(process);
  return p ? p->TermSignal() : 0;
}

char* GetEnvironmentStrings() {
  std::string block;
  // environ itself may be null, for instance after clearenv; the block is then a single NUL.
  for (char** e = environ; e && *e; ++e) {
    block += *e;
    block += '\0';
  }
  block += '\0';
  char* copy = new char[block.size()];
  std::copy(block.begin(), block.end(), copy);
  return copy;
}

BOOL FreeEnvironmentStrings(char* block) {
  // Matches the new[] in GetEnvironmentStrings; a block from any other allocator must not come
  // here.
  delete[] block;
  return true;
}

HANDLE OpenProcess(DWORD, BOOL, DWORD processId) {
  std::lock_guard<std::mutex> g(gTableMutex);
  // Sweeping first means an ended child is no longer found by its id, though handles opened
  // earlier still give its exit code.
  SweepLocked();
  for (auto& p : ProcessTable())
    if (p->ProcessId() == processId) return RegisterHandle(p);
  SetLastError(ERROR_INVALID_PARAMETER);
  return 0;
}

DWORD GetCurrentProcessId() { return static_cast<DWORD>(getpid()); }
namespace {
// Bumped in a forked child: its one thread has an ID of its own.
std::atomic<unsigned> gForkGeneration{0};
}  // namespace

// Caches the id per thread with the fork generation it was read in. A forked child inherits the
// cached values, but the fork handler has raised the counter: with 0 cached and 1 current, the id
// is read again. The handler is registered before the first id is cached, so no fork can leave a
// stale one behind.
DWORD GetCurrentThreadId() {
  // Asked of the kernel once per thread: this runs on every progress update
  // and every control access.
  static const int watched = pthread_atfork(nullptr, nullptr, [] { ++gForkGeneration; });
  (void)watched;
  // Starts at a value the counter does not have, so a thread's first call reads the id.
  thread_local unsigned generation = ~0u;
  thread_local DWORD id = 0;
  const unsigned now = gForkGeneration.load(std::memory_order_relaxed);
  if (generation != now) {
    id = static_cast<DWORD>(gettid());
    generation = now;
  }
  return id;
}

BOOL CreatePipe(HANDLE& readEnd, HANDLE& writeEnd) {
  int fds[2];
  // Close-on-exec keeps both ends out of any program started by other means; StartProcess hands
  // one on only by dup2, whose copy stays open.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    SetLastError(ErrnoToWin32(errno));
    return false;
  }
  readEnd = RegisterHandle(std::make_shared<TFdObject>(fds[0], true));
  writeEnd = RegisterHandle(std::make_shared<TFdObject>(fds[1], true));
  return true;
}

BOOL DuplicateHandle(HANDLE source, HANDLE& target) {
  auto obj = HandleAs<TFdObject>(source);
  if (!obj) return false;
  // The lowest number allowed is 3, so the copy never lands on a standard stream's number that
  // happens to be closed.
  int fd = fcntl(obj->Fd(), F_DUPFD_CLOEXEC, 3);
  if (fd < 0) {
    SetLastError(ErrnoToWin32(errno));
    return false;
  }
  target = RegisterHandle(std::make_shared<TFdObject>(fd, obj->IsPipe()));
  return true;
}

BOOL PeekNamedPipe(HANDLE pipe, DWORD& available) {
  available = 0;
  auto obj = HandleAs<TFdObject>(pipe);
  if (!obj) return false;
  int n = 0;
  // Asked before the hang-up test, because a pipe whose writers are gone may still hold data. That
  // data is reported first, and the broken pipe only once it has been read.
  if (ioctl(obj->Fd(), FIONREAD, &n) == 0 && n > 0) {
    available = static_cast<DWORD>(n);
    return true;
  }
  struct pollfd p = {obj->Fd(), POLLIN, 0};
  if (poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR))) {
    SetLastError(ERROR_BROKEN_PIPE);
    return false;
  }
  // Nothing to read but no hang-up either: success with available at 0.
  return true;
}

// ---- logon table ----------------------------------------------------------------------------
BOOL LogonUser(const std::string& user, const std::string& domain, const std::string& password, DWORD, DWORD,
               HANDLE& token) {
  token = 0;
  std::lock_guard<std::mutex> g(gLogonMutex);
  for (const auto& a : LogonTable()) {
    // User and domain compare without regard to case, the password exactly. The token carries the
    // user name as the caller spelled it, not as the table has it.
    if (LowerCase(a.User) == LowerCase(user) && LowerCase(a.Domain) == LowerCase(domain) &&
        a.Password == password) {
      token = RegisterHandle(std::make_shared<TTokenObject>(user));
      return true;
    }
  }
  SetLastError(ERROR_LOGON_FAILURE);
  return false;
}

void AddLogonAccount(const std::string& user, const std::string& domain, const std::string& password) {
  std::lock_guard<std::mutex> g(gLogonMutex);
  LogonTable().push_back({user, domain, password});
}

void ClearLogonAccounts() {
  std::lock_guard<std::mutex> g(gLogonMutex);
  LogonTable().clear();
}

// ---- process table ----------------------------------------------------------------------------
namespace {
// Copies the fields out, so the result stays valid after the lock is released and the object has
// left the table.
TProcessEntry EntryOf(const TProcessObject& p) {
  TProcessEntry e;
  e.ProcessID = p.ProcessId();
  e.ExePath = p.Path;
  e.ExeFile = FileNameOf(p.Path);
  e.User = p.User;
  e.Child = p.Child;
  return e;
}
}  // namespace

std::vector<TProcessEntry> EnumProcesses() {
  std::lock_guard<std::mutex> g(gTableMutex);
  SweepLocked();
  std::vector<TProcessEntry> r;
  for (const auto& p : ProcessTable()) r.push_back(EntryOf(*p));
  return r;
}

bool FindProcessEntry(DWORD ProcessID, TProcessEntry& Entry) {
  std::lock_guard<std::mutex> g(gTableMutex);
  SweepLocked();
  for (const auto& p : ProcessTable())
    if (p->ProcessId() == ProcessID) {
      Entry = EntryOf(*p);
      return true;
    }
  return false;
}

DWORD AddProcessEntry(const std::string& exePath) {
  std::lock_guard<std::mutex> g(gTableMutex);
  DWORD id = gNextFakeId++;
  ProcessTable().push_back(std::make_shared<TProcessObject>(id, exePath));
  return id;
}

void ClearProcessTable() {
  std::lock_guard<std::mutex> g(gTableMutex);
  auto& t = ProcessTable();
  // Children must stay: the table's reference is what lets a later sweep reap them.
  t.erase(std::remove_if(t.begin(), t.end(), [](const auto& p) { return !p->Child; }), t.end());
}

// ---- parameters ----------------------------------------------------------------------------------
int ParamCount() {
  std::lock_guard<std::mutex> g(gParamMutex);
  // The kernel's record is read on first use and then kept until ResetProcessParams.
  if (!gParamsSet) {
    Params() = KernelParams();
    gParamsSet = true;
  }
  // The program itself is not counted: {"prog", "a", "b"} gives 2. An empty list gives 0, not -1.
  return Params().empty() ? 0 : static_cast<int>(Params().size()) - 1;
}

std::string ParamStr(int index) {
  // Called for its loading step, and before the lock, because it takes the same non-recursive
  // mutex.
  ParamCount();
  std::lock_guard<std::mutex> g(gParamMutex);
  if (index < 0 || index >= static_cast<int>(Params().size())) return "";
  return Params()[static_cast<size_t>(index)];
}

// The first element takes the program's place, so a replacement list has to start with a program
// name for ParamStr(1) to be the first argument.
void SetProcessParams(const std::vector<std::string>& params) {
  std::lock_guard<std::mutex> g(gParamMutex);
  Params() = params;
  gParamsSet = true;
}

void ResetProcessParams() {
  std::lock_guard<std::mutex> g(gParamMutex);
  // The old list stays in place until the next ParamCount or ParamStr reads the kernel's record
  // over it.
  gParamsSet = false;
}

}  // namespace qz::platform
