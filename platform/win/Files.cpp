/*
 * Implements Win32-style file calls on top of POSIX ones: names become UTF-8 paths, errno becomes
 * a Win32 error, and stat fields become attributes and FILETIMEs. POSIX has no share modes, so a
 * file opened by CreateFileW joins a process-wide list until its object is destroyed, and open,
 * copy, move and delete consult that list under gShareMutex. A search collects its whole result in
 * the first call and then hands it out entry by entry. Writes, copies and moves also pass through
 * a counter that lets a test end the process at a chosen write.
 */
#include "platform/win/Files.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <vector>

#include "platform/win/CodePage.h"
#include "platform/win/SerialPorts.h"

namespace qz::platform {

namespace {

// ---- share modes among this process's open handles ------------------------------
class TFileObject;
// Guards the list below. It is not recursive, so code holding it must not destroy a TFileObject,
// whose destructor locks it again.
std::mutex gShareMutex;
// The list is allocated once and never freed, so it is still there for handles destroyed while the
// program exits.
std::vector<TFileObject*>& OpenFiles() {
  static auto* list = new std::vector<TFileObject*>();
  return *list;
}

// An open file with the access and share mode it was opened with. Device and inode identify it, so
// two paths or hard links to the same file are checked against each other.
class TFileObject : public TFdObject {
 public:
  TFileObject(int fd, dev_t dev, ino_t ino, DWORD access, DWORD share)
      : TFdObject(fd, false), Dev(dev), Ino(ino), Access(access), Share(share) {
    OpenFiles().push_back(this);  // caller holds gShareMutex
  }
  // The object leaves the list first and the base destructor closes the descriptor afterwards. A
  // listed file is thus still open, and its inode number cannot pass to another file.
  ~TFileObject() override {
    std::lock_guard<std::mutex> g(gShareMutex);
    auto& list = OpenFiles();
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
  }
  dev_t Dev;
  ino_t Ino;
  DWORD Access;
  DWORD Share;
};

// True when an open handle of the same file forbids this access or this
// share mode forbids what an open handle does. Caller holds gShareMutex.
bool ShareConflict(dev_t dev, ino_t ino, DWORD access, DWORD share) {
  for (TFileObject* f : OpenFiles()) {
    if (f->Dev != dev || f->Ino != ino) continue;
    // The test runs both ways. Say a file is open for writing with FILE_SHARE_READ, and a new
    // reader also offers only FILE_SHARE_READ: the first three tests pass, but the last refuses it
    // because the reader does not tolerate the existing writer.
    if ((access & GENERIC_READ) && !(f->Share & FILE_SHARE_READ)) return true;
    if ((access & GENERIC_WRITE) && !(f->Share & FILE_SHARE_WRITE)) return true;
    if ((f->Access & GENERIC_READ) && !(share & FILE_SHARE_READ)) return true;
    if ((f->Access & GENERIC_WRITE) && !(share & FILE_SHARE_WRITE)) return true;
  }
  return false;
}

// One open handle without FILE_SHARE_DELETE is enough to block a delete or a move, whatever the
// other handles allow.
bool DeleteConflict(dev_t dev, ino_t ino) {
  for (TFileObject* f : OpenFiles())
    if (f->Dev == dev && f->Ino == ino && !(f->Share & FILE_SHARE_DELETE)) return true;
  return false;
}

// A read-only file may be neither deleted, replaced nor opened for writing,
// whatever the caller's rights (root included), and the running program's
// own file may not be deleted or replaced.
bool ReadOnlyFile(const struct stat& st) { return S_ISREG(st.st_mode) && !(st.st_mode & S_IWUSR); }

// The match is by device and inode, so another hard link to the program's file counts as well. If
// /proc/self/exe cannot be examined, the answer is False.
bool RunningProgramFile(const struct stat& st) {
  struct stat self;
  return S_ISREG(st.st_mode) && stat("/proc/self/exe", &self) == 0 && self.st_dev == st.st_dev &&
         self.st_ino == st.st_ino;
}

bool Undeletable(const struct stat& st) { return ReadOnlyFile(st) || RunningProgramFile(st); }

// A bare name lies in the current folder. A name directly under the root needs its own case, since
// cutting "/x" at the slash would leave an empty path.
std::string ParentOf(const std::string& path) {
  size_t p = path.find_last_of('/');
  if (p == std::string::npos) return ".";
  if (p == 0) return "/";
  return path.substr(0, p);
}

bool ParentMissing(const std::string& path) {
  struct stat st;
  return stat(ParentOf(path).c_str(), &st) != 0 || !S_ISDIR(st.st_mode);
}

// ENOENT covers both a missing file and a missing folder, so the parent is looked up to tell them
// apart. The error code comes in by value, so the stat made for the parent cannot change it.
void SetErrno(int err, const std::string& path) { SetLastError(ErrnoToWin32(err, err == ENOENT && ParentMissing(path))); }

std::string BaseName(const std::string& path) {
  size_t p = path.find_last_of('/');
  return p == std::string::npos ? path : path.substr(p + 1);
}

// Read-only follows the owner's write bit alone, not the rights of the caller. A leading dot means
// hidden, except for the entries "." and "..".
DWORD AttributesOf(const std::string& name, const struct stat& st) {
  DWORD a = 0;
  if (S_ISDIR(st.st_mode))
    a |= FILE_ATTRIBUTE_DIRECTORY;
  else if (S_ISREG(st.st_mode))
    a |= FILE_ATTRIBUTE_ARCHIVE;
  else
    a |= FILE_ATTRIBUTE_SYSTEM;
  if (!(st.st_mode & S_IWUSR)) a |= FILE_ATTRIBUTE_READONLY;
  if (!name.empty() && name[0] == '.' && name != "." && name != "..") a |= FILE_ATTRIBUTE_HIDDEN;
  return a;
}

FILETIME ToFileTime(const struct timespec& ts) { return UnixToFileTime(ts.tv_sec, ts.tv_nsec); }

// The birth time comes from statx because struct stat has none. Where the file system does not
// report it, the mask bit stays clear and the inode change time is used instead.
FILETIME CreationTimeOf(int dirfd, const char* path, int flags, const struct stat& st) {
  struct statx sx;
  if (statx(dirfd, path, flags, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME))
    return UnixToFileTime(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec);
  return ToFileTime(st.st_ctim);
}

bool StatPath(const std::string& path, struct stat& st) {
  if (stat(path.c_str(), &st) == 0) return true;
  return lstat(path.c_str(), &st) == 0;  // a dangling link is still an entry
}

void FillFindData(const std::string& dir, const std::string& name, const struct stat& st, WIN32_FIND_DATAW& d) {
  d = WIN32_FIND_DATAW();
  d.dwFileAttributes = AttributesOf(name, st);
  std::string full = dir + "/" + name;
  struct stat linkSt;
  // The caller's st normally describes what a link points to, so the link itself shows only
  // through lstat. The entry then carries the target's attributes plus the reparse flag.
  if (lstat(full.c_str(), &linkSt) == 0 && S_ISLNK(linkSt.st_mode)) d.dwFileAttributes |= FILE_ATTRIBUTE_REPARSE_POINT;
  d.ftCreationTime = CreationTimeOf(AT_FDCWD, full.c_str(), 0, st);
  d.ftLastAccessTime = ToFileTime(st.st_atim);
  d.ftLastWriteTime = ToFileTime(st.st_mtim);
  uint64_t size = S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size);
  // The size is split into two 32-bit halves: 5 GiB, 0x140000000, gives 1 here and 0x40000000 in
  // the low part.
  d.nFileSizeHigh = static_cast<DWORD>(size >> 32);
  d.nFileSizeLow = static_cast<DWORD>(size);
  d.cFileName = Utf8ToWide(name);
}

// Folds ASCII letters only; the bytes of other UTF-8 characters are compared exactly.
char Fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Matches without recursion. On a mismatch it goes back to the latest star and lets that star take
// one more character. For "abcbd" against "a*bd" the star first takes nothing and fails at "c",
// then takes "b" and finally "bc", after which "bd" matches. Remembering the latest star is
// enough, since an earlier one never needs to take more.
bool WildMatchFold(const std::string& s, const std::string& m) {
  size_t si = 0, mi = 0, starM = std::string::npos, starS = 0;
  while (si < s.size()) {
    if (mi < m.size() && (m[mi] == '?' || (m[mi] != '*' && Fold(m[mi]) == Fold(s[si])))) {
      ++si;
      ++mi;
    } else if (mi < m.size() && m[mi] == '*') {
      starM = mi++;
      starS = si;
    } else if (starM != std::string::npos) {
      mi = starM + 1;
      si = ++starS;
    } else {
      return false;
    }
  }
  while (mi < m.size() && m[mi] == '*') ++mi;
  return mi == m.size();
}

// Holds the complete result of a search, so files created or removed afterwards do not change what
// FindNextFileW returns. Next is the index of the entry to hand out next.
class TFindObject : public THandleObject {
 public:
  std::vector<WIN32_FIND_DATAW> Entries;
  size_t Next = 0;
};

// Access without either generic right still opens for reading, because a POSIX open needs some
// mode.
int OpenFlags(DWORD access) {
  if ((access & GENERIC_READ) && (access & GENERIC_WRITE)) return O_RDWR;
  if (access & GENERIC_WRITE) return O_WRONLY;
  return O_RDONLY;
}

// Serves both copy calls and the cross-device case of MoveFileExW. With failIfExists an existing
// target is reported as such before it is looked at for being a folder or read-only.
BOOL CopyNative(const std::string& src, const std::string& dst, bool failIfExists) {
  struct stat sst, dstSt;
  if (stat(src.c_str(), &sst) != 0) {
    SetErrno(errno, src);
    return false;
  }
  if (S_ISDIR(sst.st_mode)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  bool targetExists = stat(dst.c_str(), &dstSt) == 0;
  if (targetExists && failIfExists) {
    SetLastError(ERROR_FILE_EXISTS);
    return false;
  }
  if (targetExists && (S_ISDIR(dstSt.st_mode) || Undeletable(dstSt))) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  {
    std::lock_guard<std::mutex> g(gShareMutex);
    // The copy counts as a reader that tolerates other readers, and as a writer that tolerates
    // nobody. A handle reading or writing the target therefore stops it, even if that handle
    // shares everything.
    if (ShareConflict(sst.st_dev, sst.st_ino, GENERIC_READ, FILE_SHARE_READ) ||
        (targetExists && ShareConflict(dstSt.st_dev, dstSt.st_ino, GENERIC_WRITE, 0))) {
      SetLastError(ERROR_SHARING_VIOLATION);
      return false;
    }
  }
  int in = open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    SetErrno(errno, src);
    return false;
  }
  int out = open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, sst.st_mode & 07777);
  if (out < 0) {
    SetErrno(errno, dst);
    close(in);
    return false;
  }
  std::vector<char> buf(65536);
  bool ok = true;
  for (;;) {
    ssize_t n = read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      SetErrno(errno, src);
      ok = false;
      break;
    }
    if (n == 0) break;
    ssize_t off = 0;
    // A write may take fewer bytes than offered, so the loop goes on from where it stopped. Each
    // attempt is counted, which lets a test end the process in the middle of a copy.
    while (off < n) {
      CountFileWrite();
      ssize_t w = write(out, buf.data() + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        SetErrno(errno, dst);
        ok = false;
        break;
      }
      off += w;
    }
    if (!ok) break;
  }
  if (ok) {
    // Times are set after the last write, which would otherwise move the modification time again.
    // The mode is set explicitly because the umask may have cut the one given to open, and a
    // target that already existed kept its own.
    struct timespec times[2] = {sst.st_atim, sst.st_mtim};
    futimens(out, times);
    fchmod(out, sst.st_mode & 07777);
  }
  close(in);
  // Closing can report a write error that was held back until now, so it decides the result too.
  // After an earlier failure the first error is kept.
  if (close(out) != 0 && ok) {
    SetErrno(errno, dst);
    ok = false;
  }
  return ok;
}

}  // namespace

// ---- TFdObject ------------------------------------------------------------------------
TFdObject::~TFdObject() {
  // The object owns its descriptor; a negative value means there is none to close.
  if (FFd >= 0) close(FFd);
}

// Only pipes are polled here; anything else uses the base class's wait. Under the fake clock a
// finite wait polls once without blocking and, if nothing is ready, moves the clock on by the full
// time, so a test sees the timeout without waiting for it.
DWORD TFdObject::Wait(DWORD ms) {
  if (!FIsPipe) return THandleObject::Wait(ms);
  struct pollfd p = {FFd, POLLIN, 0};
  bool fake = FakeClockActive() && ms != INFINITE;
  // poll takes a signed int, so a finite wait is capped at 0x7FFFFFFF ms, about 24.8 days, and
  // cannot turn negative, which would mean waiting forever.
  int timeout = (ms == INFINITE) ? -1 : fake ? 0 : static_cast<int>(std::min<DWORD>(ms, 0x7FFFFFFF));
  int r;
  do {
    r = poll(&p, 1, timeout);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    SetLastError(ErrnoToWin32(errno));
    return WAIT_FAILED;
  }
  // A pipe whose writers have all closed also ends the wait, so the caller goes on to read and
  // learns of the end there.
  if (r > 0) return WAIT_OBJECT_0;
  if (fake) AdvanceFakeClock(ms);
  return WAIT_TIMEOUT;
}

std::string NativeName(const std::u16string& name) { return WideToUtf8(name); }
std::string NativeNameA(const std::string& name) { return WideToUtf8(AnsiToWide(name)); }

// ---- open files ------------------------------------------------------------------------
HANDLE CreateFileW(const std::u16string& wname, DWORD access, DWORD share, DWORD disposition) {
  std::string name = NativeName(wname);
  if (name.empty()) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  // Serial ports branch off before any path handling and do not enter the share list here.
  if (IsSerialPortName(name)) return OpenSerialPort(name, access);
  const bool truncates = disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING;
  int flags = OpenFlags(access) | O_CLOEXEC;
  // Truncating needs a descriptor that can write, so a caller without write access gets one that
  // can do both. The handle still records only the access that was asked for.
  if (truncates && !(access & GENERIC_WRITE)) flags = (flags & ~O_ACCMODE) | O_RDWR;
  // Held from the first open until the new object is in the list, so two threads cannot both pass
  // the share check with modes that exclude each other.
  std::lock_guard<std::mutex> g(gShareMutex);
  // A regular file that is there is opened first, without creating or
  // truncating it (an open that changes nothing), and checked on what was
  // opened: no stat before it and no window between the two. O_NONBLOCK
  // keeps that open from waiting on a FIFO or a device; it does nothing to a
  // regular file. Anything else is closed again and, like a file that could
  // not be opened, checked on a stat of its name. Only after the checks is
  // an existing file truncated or a missing one created.
  struct stat st {};
  int fd = open(name.c_str(), flags | O_NONBLOCK);
  const bool missing = fd < 0 && errno == ENOENT;
  if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
    close(fd);
    fd = -1;
  }
  const bool exists = fd >= 0 || (!missing && stat(name.c_str(), &st) == 0);
  // The failures close what was opened.
  auto fail = [&fd](DWORD error) {
    if (fd >= 0) close(fd);
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
  };
  auto failErrno = [&fd, &name](int err) {
    if (fd >= 0) close(fd);
    SetErrno(err, name);
    return INVALID_HANDLE_VALUE;
  };
  if (exists && S_ISDIR(st.st_mode)) return fail(ERROR_ACCESS_DENIED);
  // A file that is there answers CREATE_NEW with "exists", read-only or not.
  if (exists && disposition == CREATE_NEW) return fail(ERROR_FILE_EXISTS);
  if (exists && ((access & GENERIC_WRITE) || truncates) && ReadOnlyFile(st)) return fail(ERROR_ACCESS_DENIED);
  int create = 0;
  switch (disposition) {
    // The flags chosen here matter only if a second open is needed; a regular file that is already
    // open is emptied with ftruncate instead. O_EXCL makes CREATE_NEW fail if another process has
    // created the file since the first open.
    case CREATE_NEW: create = O_CREAT | O_EXCL; break;
    case CREATE_ALWAYS: create = O_CREAT | O_TRUNC; break;
    case OPEN_ALWAYS: create = O_CREAT; break;
    case OPEN_EXISTING:
    case TRUNCATE_EXISTING:
      if (!exists) return failErrno(ENOENT);
      if (truncates) create = O_TRUNC;
      break;
    default: return fail(ERROR_INVALID_PARAMETER);
  }
  // Truncating writes to the file, whatever access the caller asked for.
  if (exists && ShareConflict(st.st_dev, st.st_ino, truncates ? access | GENERIC_WRITE : access, share))
    return fail(ERROR_SHARING_VIOLATION);
  // Truncating through the checked descriptor acts on that very file, even if its name has been
  // given to another one meanwhile.
  if (fd >= 0) {
    if (truncates && ftruncate(fd, 0) != 0) return failErrno(errno);
  } else if (exists) {
    // Not a regular file (a FIFO, a device): opened without waiting for a
    // peer, as the first open was; a FIFO nobody reads fails here (ENXIO).
    // The handle then blocks as any other does.
    fd = open(name.c_str(), flags | create | O_NONBLOCK, 0666);
    if (fd < 0 || fstat(fd, &st) != 0) return failErrno(errno);
    const int fl = fcntl(fd, F_GETFL);
    if (fl < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) return failErrno(errno);
  } else {
    fd = open(name.c_str(), flags | create, 0666);
    if (fd < 0 || fstat(fd, &st) != 0) return failErrno(errno);
  }
  // From here the object owns the descriptor, so the two failure helpers, which close it, must not
  // be used any more.
  auto obj = std::make_shared<TFileObject>(fd, st.st_dev, st.st_ino, access, share);
  // The last error is set on success too: it is how a caller of CREATE_ALWAYS or OPEN_ALWAYS
  // learns whether the file was there before.
  SetLastError(exists && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS) ? ERROR_ALREADY_EXISTS
                                                                                      : ERROR_SUCCESS);
  return RegisterHandle(obj);
}

HANDLE CreateFileA(const std::string& name, DWORD access, DWORD share, DWORD disposition) {
  return CreateFileW(AnsiToWide(name), access, share, disposition);
}

BOOL ReadFile(HANDLE h, void* buffer, DWORD count, DWORD& read) {
  read = 0;
  auto obj = HandleAs<TFdObject>(h);
  if (!obj) return false;
  // If the wait ends with nothing to read, the call still succeeds and reports zero bytes.
  if (!obj->WaitReadable()) return true;
  ssize_t n;
  do {
    n = ::read(obj->Fd(), buffer, count);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    SetLastError(ErrnoToWin32(errno));
    return false;
  }
  // Zero bytes from a file mean its end and count as success. From a pipe they mean that no writer
  // is left, which is an error, unless the caller asked for zero bytes anyway.
  if (n == 0 && count > 0 && obj->IsPipe()) {
    SetLastError(ERROR_BROKEN_PIPE);
    return false;
  }
  read = static_cast<DWORD>(n);
  return true;
}

BOOL WriteFile(HANDLE h, const void* buffer, DWORD count, DWORD& written) {
  written = 0;
  auto obj = HandleAs<TFdObject>(h);
  if (!obj) return false;
  const char* p = static_cast<const char*>(buffer);
  // Counted once per call however many writes follow, while CopyNative counts each write.
  CountFileWrite();
  // Goes on after a partial write until everything is out. On an error, written tells how many
  // bytes got through before it.
  while (written < count) {
    ssize_t n = ::write(obj->Fd(), p + written, count - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      SetLastError(ErrnoToWin32(errno));
      return false;
    }
    written += static_cast<DWORD>(n);
  }
  return true;
}

BOOL SetFilePointerEx(HANDLE h, int64_t distance, int64_t* newPosition, DWORD method) {
  auto obj = HandleAs<TFdObject>(h);
  if (!obj) return false;
  int whence = method == FILE_BEGIN ? SEEK_SET : method == FILE_CURRENT ? SEEK_CUR : method == FILE_END ? SEEK_END : -1;
  if (whence < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  // A position beyond the end is accepted and leaves the file's size as it is until something is
  // written there.
  off_t r = lseek(obj->Fd(), static_cast<off_t>(distance), whence);
  if (r < 0) {
    // A position before the start is refused with "negative seek" (131).
    SetLastError(errno == EINVAL ? 131 : ErrnoToWin32(errno));
    return false;
  }
  if (newPosition) *newPosition = r;
  return true;
}

BOOL GetFileSizeEx(HANDLE h, int64_t& size) {
  auto obj = HandleAs<TFdObject>(h);
  if (!obj) return false;
  struct stat st;
  if (fstat(obj->Fd(), &st) != 0) {
    SetLastError(ErrnoToWin32(errno));
    return false;
  }
  size = st.st_size;
  return true;
}

BOOL GetFileTime(HANDLE h, FILETIME* creation, FILETIME* lastAccess, FILETIME* lastWrite) {
  auto obj = HandleAs<TFdObject>(h);
  if (!obj) return false;
  struct stat st;
  if (fstat(obj->Fd(), &st) != 0) {
    SetLastError(ErrnoToWin32(errno));
    return false;
  }
  // With an empty path and AT_EMPTY_PATH, statx examines the open descriptor itself, so no name is
  // needed.
  if (creation) *creation = CreationTimeOf(obj->Fd(), "", AT_EMPTY_PATH, st);
  if (lastAccess) *lastAccess = ToFileTime(st.st_atim);
  if (lastWrite) *lastWrite = ToFileTime(st.st_mtim);
  return true;
}

BOOL SetFileTime(HANDLE h, const FILETIME* /*creation*/, const FILETIME* lastAccess, const FILETIME* lastWrite) {
  auto obj = HandleAs<TFdObject>(h);
  if (!obj) return false;
  struct timespec times[2];
  // UTIME_OMIT leaves a time as it is, so a null pointer changes nothing. The creation time is
  // ignored, since futimens can set only the other two.
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_nsec = UTIME_OMIT;
  times[0].tv_sec = times[1].tv_sec = 0;
  int64_t sec, nsec;
  if (lastAccess) {
    FileTimeToUnix(*lastAccess, sec, nsec);
    times[0].tv_sec = static_cast<time_t>(sec);
    times[0].tv_nsec = static_cast<long>(nsec);
  }
  if (lastWrite) {
    FileTimeToUnix(*lastWrite, sec, nsec);
    times[1].tv_sec = static_cast<time_t>(sec);
    times[1].tv_nsec = static_cast<long>(nsec);
  }
  if (futimens(obj->Fd(), times) != 0) {
    SetLastError(ErrnoToWin32(errno));
    return false;
  }
  return true;
}

// ---- whole files and folders ------------------------------------------------------------
BOOL DeleteFileW(const std::u16string& wname) {
  std::string name = NativeName(wname);
  // Held across the check and the unlink, so CreateFileW cannot add a handle that forbids deletion
  // in between.
  std::lock_guard<std::mutex> g(gShareMutex);
  struct stat st;
  // unlink removes a link and not its target, so the checks must look at the link too.
  if (lstat(name.c_str(), &st) != 0) {
    SetErrno(errno, name);
    return false;
  }
  if (S_ISDIR(st.st_mode) || Undeletable(st)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  if (DeleteConflict(st.st_dev, st.st_ino)) {
    SetLastError(ERROR_SHARING_VIOLATION);
    return false;
  }
  if (unlink(name.c_str()) != 0) {
    SetErrno(errno, name);
    return false;
  }
  return true;
}

BOOL DeleteFileA(const std::string& name) { return DeleteFileW(AnsiToWide(name)); }

BOOL CopyFileW(const std::u16string& source, const std::u16string& target, BOOL failIfExists) {
  return CopyNative(NativeName(source), NativeName(target), failIfExists);
}

BOOL CopyFileA(const std::string& source, const std::string& target, BOOL failIfExists) {
  return CopyNative(NativeNameA(source), NativeNameA(target), failIfExists);
}

BOOL MoveFileExW(const std::u16string& wsource, const std::u16string& wtarget, DWORD flags) {
  std::string src = NativeName(wsource), dst = NativeName(wtarget);
  CountFileWrite();
  struct stat st, dstSt;
  if (lstat(src.c_str(), &st) != 0) {
    SetErrno(errno, src);
    return false;
  }
  // With lstat a dangling link counts as an existing target and is not replaced unless the flag
  // allows it.
  if (lstat(dst.c_str(), &dstSt) == 0) {
    if (!(flags & MOVEFILE_REPLACE_EXISTING)) {
      SetLastError(ERROR_ALREADY_EXISTS);
      return false;
    }
    if (S_ISDIR(dstSt.st_mode) || Undeletable(dstSt)) {
      SetLastError(ERROR_ACCESS_DENIED);
      return false;
    }
  }
  {
    std::lock_guard<std::mutex> g(gShareMutex);
    // A move takes the source's name away, so it needs the same consent from open handles as a
    // delete.
    if (DeleteConflict(st.st_dev, st.st_ino)) {
      SetLastError(ERROR_SHARING_VIOLATION);
      return false;
    }
  }
  if (rename(src.c_str(), dst.c_str()) == 0) return true;
  if (errno != EXDEV) {
    // The source was found above, so a missing path is put down to the target's folder and the
    // error is worked out from the target.
    SetErrno(errno, errno == ENOENT ? dst : src);
    return false;
  }
  // EXDEV means that the two names lie on different file systems, which rename cannot span. Only a
  // file can then be moved by copying, and only if the caller allowed it.
  if (!(flags & MOVEFILE_COPY_ALLOWED) || S_ISDIR(st.st_mode)) {
    SetLastError(ERROR_NOT_SAME_DEVICE);
    return false;
  }
  if (!CopyNative(src, dst, false)) return false;
  // The source is removed only after the copy has succeeded. If that removal fails, both files
  // remain and the result is False.
  if (unlink(src.c_str()) != 0) {
    SetErrno(errno, src);
    return false;
  }
  return true;
}

BOOL MoveFileExA(const std::string& source, const std::string& target, DWORD flags) {
  return MoveFileExW(AnsiToWide(source), AnsiToWide(target), flags);
}

BOOL CreateDirectoryW(const std::u16string& wname) {
  std::string name = NativeName(wname);
  if (mkdir(name.c_str(), 0777) != 0) {
    SetErrno(errno, name);
    return false;
  }
  return true;
}

BOOL CreateDirectoryA(const std::string& name) { return CreateDirectoryW(AnsiToWide(name)); }

BOOL RemoveDirectoryA(const std::string& aname) { return RemoveDirectoryW(AnsiToWide(aname)); }

BOOL RemoveDirectoryW(const std::u16string& wname) {
  std::string name = NativeName(wname);
  if (rmdir(name.c_str()) != 0) {
    SetErrno(errno, name);
    return false;
  }
  return true;
}

DWORD GetFileAttributesW(const std::u16string& wname) {
  std::string name = NativeName(wname);
  struct stat st;
  if (name.empty() || !StatPath(name, st)) {
    SetErrno(name.empty() ? ENOENT : errno, name);
    return INVALID_FILE_ATTRIBUTES;
  }
  // Trailing slashes are cut so that "/a/.cfg/" still ends in the name ".cfg" and is reported as
  // hidden. The root keeps its single slash.
  std::string base = name;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return AttributesOf(BaseName(base), st);
}

DWORD GetFileAttributesA(const std::string& name) { return GetFileAttributesW(AnsiToWide(name)); }

// The path is examined twice, first for the attributes and then for times and size, so it can
// vanish in between; data is filled only after both have succeeded.
BOOL GetFileAttributesExW(const std::u16string& wname, WIN32_FILE_ATTRIBUTE_DATA& data) {
  DWORD attr = GetFileAttributesW(wname);
  if (attr == INVALID_FILE_ATTRIBUTES) return false;
  std::string name = NativeName(wname);
  struct stat st;
  if (!StatPath(name, st)) {
    SetErrno(errno, name);
    return false;
  }
  data = WIN32_FILE_ATTRIBUTE_DATA();
  data.dwFileAttributes = attr;
  data.ftCreationTime = CreationTimeOf(AT_FDCWD, name.c_str(), 0, st);
  data.ftLastAccessTime = ToFileTime(st.st_atim);
  data.ftLastWriteTime = ToFileTime(st.st_mtim);
  uint64_t size = S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size);
  data.nFileSizeHigh = static_cast<DWORD>(size >> 32);
  data.nFileSizeLow = static_cast<DWORD>(size);
  return true;
}

BOOL GetFileAttributesExA(const std::string& name, WIN32_FILE_ATTRIBUTE_DATA& data) {
  return GetFileAttributesExW(AnsiToWide(name), data);
}

// Works on the text alone: the path need not exist and links are not followed. In /home, "b/../c/"
// becomes "/home/c/", keeping its trailing slash.
static std::string FullPathNative(const std::string& name) {
  std::string path = name;
  if (path.empty() || path[0] != '/') {
    char buf[4096];
    std::string cwd = getcwd(buf, sizeof buf) ? buf : "/";
    path = cwd + "/" + path;
  }
  bool trailing = path.size() > 1 && path.back() == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string seg = path.substr(i, j - i);
    if (seg == "..") {
      // Going above the root is ignored, so "/../x" gives "/x".
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string r;
  for (const auto& p : parts) r += "/" + p;
  if (r.empty()) r = "/";
  if (trailing && r != "/") r += "/";
  return r;
}

std::u16string GetFullPathNameW(const std::u16string& name) { return Utf8ToWide(FullPathNative(NativeName(name))); }

std::string GetFullPathNameA(const std::string& name) { return WideToAnsi(GetFullPathNameW(AnsiToWide(name))); }

// ---- search -----------------------------------------------------------------------------
bool MatchesMask(const std::string& name, const std::string& mask) {
  // "*.*" stands for every name, including those without a dot, which the matcher below would
  // reject.
  if (mask == "*" || mask == "*.*") return true;
  if (WildMatchFold(name, mask)) return true;
  // A name without a dot is treated as having an empty extension: README matches "READ*.*" through
  // "READ*", and "README." through "README".
  bool noDot = name.find('.') == std::string::npos;
  if (noDot && mask.size() >= 2 && mask.compare(mask.size() - 2, 2, ".*") == 0)
    return WildMatchFold(name, mask.substr(0, mask.size() - 2));
  if (noDot && !mask.empty() && mask.back() == '.') return WildMatchFold(name, mask.substr(0, mask.size() - 1));
  return false;
}

HANDLE FindFirstFileW(const std::u16string& wpattern, WIN32_FIND_DATAW& data) {
  std::string pattern = NativeName(wpattern);
  size_t slash = pattern.find_last_of('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : pattern.substr(0, slash);
  std::string mask = slash == std::string::npos ? pattern : pattern.substr(slash + 1);
  // For "/x*" this is empty while dir is "/", so that adding "/" and a name gives "/name" without
  // a doubled slash.
  std::string dirPrefix = slash == std::string::npos ? "." : pattern.substr(0, slash);
  auto find = std::make_shared<TFindObject>();
  struct stat st;
  if (mask.empty()) {
    // The added "x" stands in for a last name, so that for "/a/" the folder tested is "/a" itself.
    SetLastError(ParentMissing(pattern + "x") ? ERROR_PATH_NOT_FOUND : ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  // Without a wildcard the entry is looked up directly, and the result carries the name as the
  // caller spelled it.
  if (mask.find_first_of("*?") == std::string::npos) {
    std::string full = dirPrefix + "/" + mask;
    if (!StatPath(full, st)) {
      SetErrno(ENOENT, full);
      return INVALID_HANDLE_VALUE;
    }
    WIN32_FIND_DATAW d;
    FillFindData(dirPrefix, mask, st, d);
    find->Entries.push_back(std::move(d));
  } else {
    DIR* dp = opendir(dir.c_str());
    if (!dp) {
      SetLastError(errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_PATH_NOT_FOUND);
      return INVALID_HANDLE_VALUE;
    }
    std::vector<std::string> names;
    while (struct dirent* e = readdir(dp))
      if (MatchesMask(e->d_name, mask)) names.push_back(e->d_name);
    closedir(dp);
    // readdir promises no order, so sorting by bytes makes results repeatable.
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
      // An entry that vanished after the listing is left out; if none remain, the search fails as
      // if nothing had matched.
      if (!StatPath(dirPrefix + "/" + n, st)) continue;
      WIN32_FIND_DATAW d;
      FillFindData(dirPrefix, n, st, d);
      find->Entries.push_back(std::move(d));
    }
    if (find->Entries.empty()) {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return INVALID_HANDLE_VALUE;
    }
  }
  // There is at least one entry here, since both branches return early when nothing was found.
  data = find->Entries[0];
  find->Next = 1;
  return RegisterHandle(find);
}

BOOL FindNextFileW(HANDLE h, WIN32_FIND_DATAW& data) {
  auto find = HandleAs<TFindObject>(h);
  if (!find) return false;
  // Next stays put at the end, so further calls keep reporting ERROR_NO_MORE_FILES.
  if (find->Next >= find->Entries.size()) {
    SetLastError(ERROR_NO_MORE_FILES);
    return false;
  }
  data = find->Entries[find->Next++];
  return true;
}

BOOL FindClose(HANDLE h) {
  // The type is checked first, so a handle that is not a search is refused and stays open.
  if (!HandleAs<TFindObject>(h)) return false;
  return CloseHandle(h);
}

namespace {
// Zero means that no limit is set, and then nothing is counted.
std::atomic<uint64_t> gKillAtWrite{0};
std::atomic<uint64_t> gWritesCounted{0};
}  // namespace

void SetKillAtFileWrite(uint64_t N) {
  // The count is cleared before the new limit is set; in the other order a write on another thread
  // could meet the new limit with the old count.
  gWritesCounted = 0;
  gKillAtWrite = N;
}

void CountFileWrite() {
  const uint64_t N = gKillAtWrite.load();
  if (N == 0) return;
  // With a limit of 3, two writes go through and the third never starts, because callers count
  // before they write. _exit skips destructors and buffered output, much as a crash would.
  if (++gWritesCounted >= N) _exit(KillAtFileWriteExitCode);
}

}  // namespace qz::platform
