/*
 * Carries named pipes over Unix domain sockets, with one listening socket per served name and one
 * handle object per instance. CreateNamedPipe finds or makes the TListener under gListenerLock and
 * counts the instance in it. ConnectNamedPipe accepts from that shared listener and puts the
 * connection under the instance's own descriptor number; DisconnectNamedPipe puts an idle socket
 * back, which must happen before the instance can connect again. On the client side OpenNamedPipe
 * tries to connect without waiting for room, while WaitNamedPipe polls the kernel's view of the
 * queue through ListenerQueue. The transfers with a limit poll the descriptor first and then move
 * the data once.
 */
#include "platform/win/Pipes.h"

#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "platform/win/Clock.h"
#include "platform/win/Files.h"
#include "platform/win/KnownFolders.h"
#include "platform/win/Processes.h"

namespace qz::platform {

namespace {

constexpr HANDLE kCurrentProcess = -1;
// The prefix "/proc/self/fd/" has 14 characters, a descriptor number at most 10 and the slash 1,
// so with 80 for the name the path takes 105 of the 108 bytes in sun_path and leaves room for the
// ending NUL.
constexpr size_t kMaxFileName = 80;  // fits a socket address through /proc/self/fd
constexpr DWORD kPollStepMs = 10;

// The disposition belongs to the whole process, so it is set once. Sends on sockets could pass
// MSG_NOSIGNAL, but a plain write to a pipe without a reader has no such flag.
void IgnoreSigPipe() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

bool StartsWithNoCase(const std::string& s, const char* prefix) {
  size_t n = std::strlen(prefix);
  if (s.size() < n) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  return true;
}

// The socket's file name for a pipe name; "" when it is none.
std::string PipeFileName(const std::string& name) {
  if (!StartsWithNoCase(name, PipeNamePrefix)) return "";
  std::string rest = name.substr(std::strlen(PipeNamePrefix));
  if (rest.empty()) return "";
  std::string file;
  // A "/" would split the file name into folders and a NUL would cut the path short, so the first
  // is replaced and the second makes the name invalid. Only A to Z are folded; other bytes stay as
  // they are, whatever the locale.
  for (char c : rest) {
    if (c == '/')
      file += '\\';
    else if (c == '\0')
      return "";
    else
      file += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  }
  // These two would name the folder itself or its parent instead of a file in it.
  if (file == "." || file == "..") file = "\\" + file;
  // A long name becomes its first 63 characters, "~" and 16 hex digits, 80 in all. The hash runs
  // over the whole folded name, so long names that differ only after the 63rd character still get
  // different files, short of a hash collision.
  if (file.size() > kMaxFileName) {
    uint64_t h = 1469598103934665603ULL;  // FNV-1a
    for (unsigned char c : file) h = (h ^ c) * 1099511628211ULL;
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
    file = file.substr(0, kMaxFileName - 17) + "~" + hex;
  }
  return file;
}

std::string PipeFolder() { return QZRoot() + "/Pipes"; }

// A socket address for `path`; a path too long for sun_path is reached
// through the folder's descriptor (`dirFd` is then opened and must be closed).
bool MakeAddress(const std::string& path, sockaddr_un& addr, socklen_t& len, int& dirFd) {
  dirFd = -1;
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  std::string use = path;
  // The ending NUL needs a byte too: a path of 107 bytes fits directly, one of 108 goes through
  // the folder. With the folder open as descriptor 7, the file "abc" is reached as
  // /proc/self/fd/7/abc, so `dirFd` has to stay open until bind or connect has used the address.
  if (use.size() >= sizeof addr.sun_path) {
    size_t slash = path.rfind('/');
    dirFd = ::open(path.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) return false;
    use = "/proc/self/fd/" + std::to_string(dirFd) + path.substr(slash);
    if (use.size() >= sizeof addr.sun_path) {
      ::close(dirFd);
      dirFd = -1;
      errno = ENAMETOOLONG;
      return false;
    }
  }
  std::memcpy(addr.sun_path, use.data(), use.size());
  // The length counts the family field, the path and its NUL, which memset has already put there:
  // 2 + 20 + 1 = 23 for a path of 20 bytes.
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + use.size() + 1);
  return true;
}

// Missing means that the kernel listed no listener for the file, Unknown that it gave no usable
// answer. The two must stay apart: CreateNamedPipe deletes a socket file on Missing alone, and
// WaitNamedPipe takes Unknown as not busy.
enum class TQueueState { Missing, Free, Full, Unknown };

// The state of the listening socket bound to the file `st` names, from the
// kernel's socket diagnostics (queue length against the backlog).
TQueueState ListenerQueue(const struct stat& st) {
  int nl = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (nl < 0) return TQueueState::Unknown;
  struct {
    nlmsghdr nlh;
    unix_diag_req req;
  } request;
  std::memset(&request, 0, sizeof request);
  request.nlh.nlmsg_len = sizeof request;
  request.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // The dump flag asks for every listening Unix socket; the one wanted is picked out below by its
  // file's device and inode.
  request.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.req.sdiag_family = AF_UNIX;
  request.req.udiag_states = 1u << 10;  // listening
  request.req.udiag_show = UDIAG_SHOW_VFS | UDIAG_SHOW_RQLEN;
  sockaddr_nl kernel;
  std::memset(&kernel, 0, sizeof kernel);
  kernel.nl_family = AF_NETLINK;
  if (::sendto(nl, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    ::close(nl);
    return TQueueState::Unknown;
  }
  // The diagnostics give the device in the kernel's own packing, 12 bits of major above 20 bits of
  // minor, which differs from the layout of st_dev. Major 8 and minor 1 give 0x800001.
  const uint32_t wantDev = (major(st.st_dev) << 20) | minor(st.st_dev);
  TQueueState result = TQueueState::Missing;
  alignas(nlmsghdr) char buf[16384];
  bool done = false;
  // A dump can arrive in several datagrams, each with several messages, so reading goes on until
  // NLMSG_DONE or an error, even after the socket was found.
  while (!done) {
    ssize_t n = ::recv(nl, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // A broken-off dump proves nothing about absence, so the result is Unknown and not Missing.
    if (n <= 0) {
      result = TQueueState::Unknown;
      break;
    }
    int left = static_cast<int>(n);
    // NLMSG_OK compares the unsigned message length with the signed count.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
    for (nlmsghdr* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE) {
        done = true;
        break;
      }
      if (h->nlmsg_type == NLMSG_ERROR) {
        result = TQueueState::Unknown;
        done = true;
        break;
      }
      auto* msg = static_cast<unix_diag_msg*>(NLMSG_DATA(h));
      // What follows the fixed part of the message is attributes. Both are collected before the
      // verdict, so their order does not matter.
      int attrLen = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof *msg));
      bool match = false;
      bool haveQueue = false;
      unix_diag_rqlen queue{};
      for (rtattr* a = reinterpret_cast<rtattr*>(msg + 1); RTA_OK(a, attrLen); a = RTA_NEXT(a, attrLen)) {
        if (a->rta_type == UNIX_DIAG_VFS && RTA_PAYLOAD(a) >= sizeof(unix_diag_vfs)) {
          unix_diag_vfs vfs;
          std::memcpy(&vfs, RTA_DATA(a), sizeof vfs);
          match = vfs.udiag_vfs_ino == st.st_ino && vfs.udiag_vfs_dev == wantDev;
        } else if (a->rta_type == UNIX_DIAG_RQLEN && RTA_PAYLOAD(a) >= sizeof(unix_diag_rqlen)) {
          std::memcpy(&queue, RTA_DATA(a), sizeof queue);
          haveQueue = true;
        }
      }
      // For a listening socket rqueue is the number of connections waiting and wqueue the backlog.
      // The kernel refuses a connection only when the queue is longer than the backlog: for one
      // instance the backlog is 0, so one waiting client gives 1 > 0, Full, and none gives Free.
      if (match && result == TQueueState::Missing)
        result = !haveQueue ? TQueueState::Unknown
                            : queue.udiag_rqueue > queue.udiag_wqueue ? TQueueState::Full : TQueueState::Free;
    }
#pragma GCC diagnostic pop
  }
  ::close(nl);
  return result;
}

// The listening socket of one pipe name in this process.
struct TListener {
  std::string Key;   // the file name
  std::string Path;  // the socket file
  int Fd = -1;
  // Device and inode of the socket file that bind made. They stay 0 when bind failed, so the
  // destructor then leaves a file of the same path alone.
  ino_t Ino = 0;
  dev_t Dev = 0;
  // Set by the call that makes the listener; later CreateNamedPipe calls for the name are held to
  // this value and not to their own.
  DWORD MaxInstances = 1;
  DWORD DefaultTimeOut = 50;
  int Instances = 0;  // guarded by gListeners' lock

  ~TListener() {
    if (Fd >= 0) ::close(Fd);
    struct stat st;
    // Removes the file only while it is still ours.
    if (::lstat(Path.c_str(), &st) == 0 && st.st_ino == Ino && st.st_dev == Dev) ::unlink(Path.c_str());
  }
};

// Guards the map and the instance counts. CreateNamedPipe holds it from the lookup to the count,
// so two first instances of one name cannot both try to bind.
std::mutex gListenerLock;
// The entries are weak, so the instances alone keep a listener alive; an expired entry stays until
// the name is served again. The map is never destroyed and can still be used while the process
// exits.
std::map<std::string, std::weak_ptr<TListener>>& Listeners() {
  static auto* m = new std::map<std::string, std::weak_ptr<TListener>>;
  return *m;
}

TWaitNamedPipeHook& WaitHook() {
  static auto* hook = new TWaitNamedPipeHook;
  return *hook;
}
// Guards the hook itself, not the running of it.
std::mutex gHookLock;

int IdleSocket() { return ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0); }

// One instance of a served pipe: its descriptor is an unconnected socket
// until a client is connected, then that client's connection (put in place
// with dup3, so the handle keeps its descriptor number).
class TPipeInstance : public TFdObject {
 public:
  TPipeInstance(int fd, std::shared_ptr<TListener> listener, int cancelFd)
      : TFdObject(fd, true), Listener(std::move(listener)), CancelFd(cancelFd) {}
  ~TPipeInstance() override {
    ::close(CancelFd);
    // The last instance ends the listener under the lock, so that a new
    // listener of the name never meets the old one's socket file.
    std::lock_guard<std::mutex> g(gListenerLock);
    --Listener->Instances;
    // Done by hand because members are destroyed after the body, when the lock guard has already
    // let go.
    Listener.reset();
  }
  std::shared_ptr<TListener> Listener;
  // An eventfd that CancelIoEx makes readable; ConnectNamedPipe polls it beside the listener.
  int CancelFd;
  // Held by ConnectNamedPipe during its whole wait, so CancelIoEx must not take it or it could
  // never end that wait.
  std::mutex Lock;
  // Cleared by DisconnectNamedPipe alone: an instance whose client went away still counts as
  // connected.
  bool Connected = false;
};

// Waits up to `ms` for `events` on `fd`; with the fake clock a wait that
// would block advances the clock instead. 1 ready, 0 timed out, -1 error.
int PollFd(int fd, short events, DWORD ms) {
  pollfd p = {fd, events, 0};
  // An endless wait has no amount to advance the clock by, so it really waits even with the fake
  // clock. Longer limits than INT_MAX are capped, since a negative time-out would make poll wait
  // for ever.
  bool fake = FakeClockActive() && ms != INFINITE;
  int timeout = ms == INFINITE ? -1 : fake ? 0 : static_cast<int>(std::min<DWORD>(ms, INT_MAX));
  int r;
  do {
    r = ::poll(&p, 1, timeout);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    SetLastError(ErrnoToWin32(errno));
    return -1;
  }
  // A hang-up or an error on the descriptor counts as ready as well; the read or write that
  // follows then reports it.
  if (r > 0) return 1;
  if (fake && ms > 0) AdvanceFakeClock(ms);
  SetLastError(ERROR_SEM_TIMEOUT);
  return 0;
}

bool IsSocket(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace

std::string NamedPipeSocketPath(const std::string& name) {
  std::string file = PipeFileName(name);
  return file.empty() ? "" : PipeFolder() + "/" + file;
}

// ---- serving side -----------------------------------------------------------------------------
HANDLE CreateNamedPipe(const std::string& name, DWORD, DWORD, DWORD maxInstances, DWORD, DWORD,
                       DWORD defaultTimeOut) {
  IgnoreSigPipe();
  std::string file = PipeFileName(name);
  if (file.empty()) {
    SetLastError(ERROR_INVALID_NAME);
    return INVALID_HANDLE_VALUE;
  }
  if (maxInstances < 1 || maxInstances > PIPE_UNLIMITED_INSTANCES) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  std::lock_guard<std::mutex> g(gListenerLock);
  // An unknown name gets an empty entry here, which locks to null just as an expired one does.
  std::shared_ptr<TListener> listener = Listeners()[file].lock();
  if (listener) {
    if (listener->MaxInstances != PIPE_UNLIMITED_INSTANCES &&
        static_cast<DWORD>(listener->Instances) >= listener->MaxInstances) {
      SetLastError(ERROR_PIPE_BUSY);
      return INVALID_HANDLE_VALUE;
    }
  } else {
    if (!ForceFolders(PipeFolder())) {
      SetLastError(ERROR_PATH_NOT_FOUND);
      return INVALID_HANDLE_VALUE;
    }
    std::string path = PipeFolder() + "/" + file;
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) {
      // A socket that nobody listens on any more is left over from an ended process.
      if (S_ISSOCK(st.st_mode) && ListenerQueue(st) == TQueueState::Missing) {
        ::unlink(path.c_str());
      } else {
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
      }
    }
    listener = std::make_shared<TListener>();
    listener->Key = file;
    listener->Path = path;
    listener->MaxInstances = maxInstances;
    listener->DefaultTimeOut = defaultTimeOut == 0 ? 50 : defaultTimeOut;
    // Non-blocking because several instances can poll the same listener: when one client wakes two
    // of them, the slower accept must return to its poll instead of blocking where no cancel
    // reaches it.
    listener->Fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr;
    socklen_t len = 0;
    int dirFd = -1;
    bool ok = listener->Fd >= 0 && MakeAddress(path, addr, len, dirFd) &&
              ::bind(listener->Fd, reinterpret_cast<sockaddr*>(&addr), len) == 0;
    // Saved before the close below can change it.
    int err = errno;
    if (dirFd >= 0) ::close(dirFd);
    if (ok && ::lstat(path.c_str(), &st) == 0) {
      listener->Ino = st.st_ino;
      listener->Dev = st.st_dev;
    }
    // The kernel's queue takes one connection more than the backlog.
    if (ok && ::listen(listener->Fd, static_cast<int>(maxInstances) - 1) != 0) {
      ok = false;
      err = errno;
    }
    // Leaving here drops the last reference to the listener, whose destructor closes the socket
    // and removes the file if bind had made it.
    if (!ok) {
      SetLastError(err == EADDRINUSE ? ERROR_ACCESS_DENIED : ErrnoToWin32(err));
      return INVALID_HANDLE_VALUE;
    }
    Listeners()[file] = listener;
  }
  int fd = IdleSocket();
  int cancel = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // If the listener was made by this call, returning ends it again, still under the lock, since
  // `listener` is destroyed before the guard.
  if (fd < 0 || cancel < 0) {
    SetLastError(ErrnoToWin32(errno));
    if (fd >= 0) ::close(fd);
    if (cancel >= 0) ::close(cancel);
    return INVALID_HANDLE_VALUE;
  }
  // Balanced by the destructor of TPipeInstance, so it comes only after everything that can fail
  // before the object exists.
  ++listener->Instances;
  return RegisterHandle(std::make_shared<TPipeInstance>(fd, listener, cancel));
}

BOOL ConnectNamedPipe(HANDLE pipe) {
  auto inst = HandleAs<TPipeInstance>(pipe);
  if (!inst) return false;
  std::lock_guard<std::mutex> g(inst->Lock);
  if (inst->Connected) {
    SetLastError(ERROR_PIPE_CONNECTED);
    return false;
  }
  for (;;) {
    pollfd p[2] = {{inst->Listener->Fd, POLLIN, 0}, {inst->CancelFd, POLLIN, 0}};
    int r = ::poll(p, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      SetLastError(ErrnoToWin32(errno));
      return false;
    }
    // Looked at before the listener, so a cancel wins over a client that is waiting too. Reading
    // resets the counter: several cancels made before this point end one connect together.
    if (p[1].revents & POLLIN) {
      uint64_t v;
      if (::read(inst->CancelFd, &v, sizeof v) < 0) { /* nothing to take */ }
      SetLastError(ERROR_OPERATION_ABORTED);
      return false;
    }
    int client = ::accept4(inst->Listener->Fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      // The client may have been taken by another instance or have given up since the poll, so the
      // wait starts over.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) continue;
      SetLastError(ErrnoToWin32(errno));
      return false;
    }
    // Replaces the idle socket in one step under the same number. Closing and opening separately
    // would let another thread get that number in between.
    int r2 = ::dup3(client, inst->Fd(), O_CLOEXEC);
    int err = errno;
    ::close(client);
    if (r2 < 0) {
      SetLastError(ErrnoToWin32(err));
      return false;
    }
    inst->Connected = true;
    return true;
  }
}

BOOL DisconnectNamedPipe(HANDLE pipe) {
  auto inst = HandleAs<TPipeInstance>(pipe);
  if (!inst) return false;
  int fresh = IdleSocket();
  if (fresh < 0) {
    SetLastError(ErrnoToWin32(errno));
    return false;
  }
  // Takes the place of the connection, whose descriptor is closed by this; the number stays the
  // handle's own and ready for the next client.
  int r = ::dup3(fresh, inst->Fd(), O_CLOEXEC);
  int err = errno;
  ::close(fresh);
  if (r < 0) {
    SetLastError(ErrnoToWin32(err));
    return false;
  }
  std::lock_guard<std::mutex> g(inst->Lock);
  inst->Connected = false;
  return true;
}

BOOL CancelIoEx(HANDLE pipe) {
  auto inst = HandleAs<TPipeInstance>(pipe);
  if (!inst) return false;
  uint64_t one = 1;
  // The count stays in the eventfd until a connect reads it, so a cancel without a waiting connect
  // ends the next one.
  if (::write(inst->CancelFd, &one, sizeof one) < 0) { /* already pending */ }
  return true;
}

// ---- client side ----------------------------------------------------------------------------------
HANDLE OpenNamedPipe(const std::string& name, DWORD) {
  IgnoreSigPipe();
  std::string path = NamedPipeSocketPath(name);
  if (path.empty()) {
    SetLastError(ERROR_INVALID_NAME);
    return INVALID_HANDLE_VALUE;
  }
  // Non-blocking, so that connect fails with EAGAIN on a full queue, which is reported as
  // ERROR_PIPE_BUSY, instead of waiting for room.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    SetLastError(ErrnoToWin32(errno));
    return INVALID_HANDLE_VALUE;
  }
  sockaddr_un addr;
  socklen_t len = 0;
  int dirFd = -1;
  int r = -1;
  if (MakeAddress(path, addr, len, dirFd)) {
    do {
      r = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), len);
    } while (r < 0 && errno == EINTR);
  }
  int err = errno;
  if (dirFd >= 0) ::close(dirFd);
  // ECONNREFUSED comes from a socket file whose listener is gone, which to the caller is the same
  // as no pipe.
  if (r < 0) {
    ::close(fd);
    if (err == EAGAIN || err == EWOULDBLOCK)
      SetLastError(ERROR_PIPE_BUSY);
    else if (err == ENOENT || err == ECONNREFUSED || err == ENOTDIR)
      SetLastError(ERROR_FILE_NOT_FOUND);
    else
      SetLastError(ErrnoToWin32(err));
    return INVALID_HANDLE_VALUE;
  }
  // Only the connect was meant not to wait; transfers on the handle block again.
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return RegisterHandle(std::make_shared<TFdObject>(fd, true));
}

BOOL WaitNamedPipe(const std::string& name, DWORD timeOut) {
  std::string file = PipeFileName(name);
  if (file.empty()) {
    SetLastError(ERROR_INVALID_NAME);
    return false;
  }
  std::string path = PipeFolder() + "/" + file;
  // The default time-out is known only for a listener in this process; a pipe served elsewhere
  // gets 50 ms. The lock ends with this block and is not held while polling.
  if (timeOut == NMPWAIT_USE_DEFAULT_WAIT) {
    timeOut = 50;
    std::lock_guard<std::mutex> g(gListenerLock);
    auto it = Listeners().find(file);
    if (it != Listeners().end())
      if (auto l = it->second.lock()) timeOut = l->DefaultTimeOut;
  }
  uint64_t start = GetTickCount64();
  for (;;) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return false;
    }
    TQueueState q = ListenerQueue(st);
    if (q == TQueueState::Missing) {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return false;
    }
    // Room now is no reservation: another client can take the place first, so OpenNamedPipe may
    // still report the pipe busy.
    if (q != TQueueState::Full) return true;
    {
      // The hook runs on a copy, outside the lock, so it may itself call SetWaitNamedPipeHook.
      TWaitNamedPipeHook hook;
      {
        std::lock_guard<std::mutex> g(gHookLock);
        hook = WaitHook();
      }
      if (hook) hook(name);
    }
    uint64_t waited = GetTickCount64() - start;
    if (timeOut != NMPWAIT_WAIT_FOREVER && waited >= timeOut) {
      SetLastError(ERROR_SEM_TIMEOUT);
      return false;
    }
    DWORD step = kPollStepMs;
    // The check above has ensured waited < timeOut, so the difference cannot wrap. With a limit of
    // 25 ms and exact sleeps the steps are 10, 10 and 5, and the queue is looked at once more
    // before the time-out is reported.
    if (timeOut != NMPWAIT_WAIT_FOREVER) step = static_cast<DWORD>(std::min<uint64_t>(step, timeOut - waited));
    Sleep(step);
  }
}

// ---- transfers with a wait limit ---------------------------------------------------------------------
BOOL ReadFileWithTimeout(HANDLE h, void* buffer, DWORD count, DWORD& read, DWORD timeOut) {
  read = 0;
  auto obj = HandleAs<TFdObject>(h);
  if (!obj) return false;
  // A read of nothing has nothing to wait for and goes straight to ReadFile.
  if (count > 0 && PollFd(obj->Fd(), POLLIN, timeOut) <= 0) return false;
  return ReadFile(h, buffer, count, read);
}

BOOL WriteFileWithTimeout(HANDLE h, const void* buffer, DWORD count, DWORD& written, DWORD timeOut) {
  IgnoreSigPipe();
  written = 0;
  auto obj = HandleAs<TFdObject>(h);
  if (!obj) return false;
  if (count == 0) return true;
  if (PollFd(obj->Fd(), POLLOUT, timeOut) <= 0) return false;
  ssize_t n;
  if (IsSocket(obj->Fd())) {
    do {
      // MSG_DONTWAIT sends what fits and returns, where a blocking send would stay until all of
      // `count` was taken, past the limit.
      n = ::send(obj->Fd(), buffer, count, MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
  } else {
    // Room for PIPE_BUF bytes is what a pipe that polls writable has.
    do {
      n = ::write(obj->Fd(), buffer, std::min<DWORD>(count, PIPE_BUF));
    } while (n < 0 && errno == EINTR);
  }
  if (n < 0) {
    // The room can be gone again between poll and send; that is reported as a time-out at once,
    // without a second wait.
    SetLastError(errno == EAGAIN || errno == EWOULDBLOCK ? ERROR_SEM_TIMEOUT : ErrnoToWin32(errno));
    return false;
  }
  written = static_cast<DWORD>(n);
  return true;
}

// ---- handles of other processes ----------------------------------------------------------------------
HANDLE GetCurrentProcess() { return kCurrentProcess; }

BOOL DuplicateHandle(HANDLE sourceProcess, HANDLE source, HANDLE, HANDLE& target, DWORD, BOOL, DWORD options) {
  target = 0;
  if (sourceProcess != kCurrentProcess) {
    DWORD code = 0;
    // A child that has ended can still have a valid handle, so the exit code decides whether it is
    // running.
    if (!GetExitCodeProcess(sourceProcess, code) || code != STILL_ACTIVE) {
      SetLastError(ERROR_INVALID_HANDLE);
      return false;
    }
  }
  if (!DuplicateHandle(source, target)) return false;
  // Reached only after the duplicate exists, so a failed call leaves the source open.
  if (options & DUPLICATE_CLOSE_SOURCE) CloseHandle(source);
  return true;
}

TWaitNamedPipeHook SetWaitNamedPipeHook(TWaitNamedPipeHook hook) {
  std::lock_guard<std::mutex> g(gHookLock);
  std::swap(WaitHook(), hook);
  return hook;
}

}  // namespace qz::platform
