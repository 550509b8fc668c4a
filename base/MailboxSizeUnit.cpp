#include "base/MailboxSizeUnit.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/FileUnit.h"
#include "base/GlobalLockUnit.h"
#include "base/ServerConfigUnit.h"
#include "platform/win/Clock.h"
#include "platform/win/Files.h"

namespace qz {

namespace pf = qz::platform;

namespace {

const char kSizeFile[] = "size.dat";

// Holds global lock 3 and an exclusive lock on one folder, so that the
// read-modify-write of its size.dat is whole against other threads and
// other processes. A folder that cannot be opened is not locked.
class TSizeFileLock {
 public:
  explicit TSizeFileLock(const std::string& Folder) : FGuard(lkDataFiles) {
    FHandle = ::open(Folder.empty() ? "." : Folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (FHandle >= 0)
      while (::flock(FHandle, LOCK_EX) != 0 && errno == EINTR) {
      }
  }
  ~TSizeFileLock() {
    if (FHandle >= 0) ::close(FHandle);
  }
  TSizeFileLock(const TSizeFileLock&) = delete;
  TSizeFileLock& operator=(const TSizeFileLock&) = delete;

 private:
  TGlobalLockGuard FGuard;
  int FHandle = -1;
};

// The decimal number of a line (blanks around it allowed); 0 otherwise.
int64_t LineValue(const std::string& Line) {
  size_t a = 0, b = Line.size();
  while (a < b && static_cast<unsigned char>(Line[a]) <= ' ') ++a;
  while (b > a && static_cast<unsigned char>(Line[b - 1]) <= ' ') --b;
  if (a == b) return 0;
  const std::string text = Line.substr(a, b - a);
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || end == nullptr || *end != '\0') return 0;
  return v;
}

// A + B clamped to 0 .. INT64_MAX.
int64_t AddClamped(int64_t A, int64_t B) {
  int64_t r = 0;
  if (__builtin_add_overflow(A, B, &r)) return B > 0 ? INT64_MAX : 0;
  return r < 0 ? 0 : r;
}

std::string WithSlash(const std::string& Folder) {
  return Folder.empty() || Folder.back() == '/' ? Folder : Folder + "/";
}

std::string FolderOf(const std::string& FileName) {
  const size_t slash = FileName.rfind('/');
  return slash == std::string::npos ? std::string() : FileName.substr(0, slash + 1);
}

bool MailRootSet() { return !ServerConfig.MailPath.empty(); }

}  // namespace

bool IsCountedFile(const std::string& FileName) {
  const size_t dot = FileName.rfind('.');
  const size_t slash = FileName.rfind('/');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
  const std::string ext = FileName.substr(dot);
  return ext == ".imap" || ext == ".tmp";
}

void ReadSizeFile(const std::string& Folder, int64_t& Size, int64_t& Count) {
  Size = 0;
  Count = 0;
  FILE* f = std::fopen((Folder + kSizeFile).c_str(), "rb");
  if (f == nullptr) return;
  std::string text;
  char buf[256];
  size_t n = 0;
  while (text.size() < 4096 && (n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  std::fclose(f);
  const size_t lf = text.find('\n');
  Size = LineValue(text.substr(0, lf));
  if (lf != std::string::npos) {
    const size_t lf2 = text.find('\n', lf + 1);
    Count = LineValue(text.substr(lf + 1, lf2 == std::string::npos ? std::string::npos : lf2 - lf - 1));
  }
}

void WriteSizeFile(const std::string& Folder, int64_t Size, int64_t Count) {
  const std::string name = Folder + kSizeFile;
  if (ServerConfig.SizeFileMode == 2 && Size == 0 && Count == 0) {
    ::unlink(name.c_str());
    return;
  }
  // A name of its own per writer, whose extension is never a counted one.
  static std::atomic<uint64_t> serial{0};
  const std::string temp = name + "." + std::to_string(::getpid()) + "-" + std::to_string(++serial) + ".new";
  const std::string text = std::to_string(Size) + "\r\n" + std::to_string(Count) + "\r\n";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  size_t done = 0;
  bool ok = true;
  while (done < text.size()) {
    platform::CountFileWrite();
    const ssize_t w = ::write(fd, text.data() + done, text.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      ok = false;
      break;
    }
    done += static_cast<size_t>(w);
  }
  if (::close(fd) != 0) ok = false;
  if (ok) platform::CountFileWrite();
  if (!ok || ::rename(temp.c_str(), name.c_str()) != 0) ::unlink(temp.c_str());
}

void AddToSizeFile(const std::string& Folder, int64_t SizeDelta, int64_t CountDelta) {
  TSizeFileLock lock(Folder);
  int64_t size = 0, count = 0;
  ReadSizeFile(Folder, size, count);
  WriteSizeFile(Folder, AddClamped(size, SizeDelta), AddClamped(count, CountDelta));
}

std::string ParentFolder(const std::string& Folder) {
  std::string f = Folder;
  if (!f.empty() && f.back() == '/') f.pop_back();
  const size_t slash = f.rfind('/');
  return slash == std::string::npos ? std::string() : f.substr(0, slash + 1);
}

void AddToSizeFiles(const std::string& Folder, const std::string& Root, int64_t SizeDelta, int64_t CountDelta) {
  std::string folder = Folder;
  while (!folder.empty() && folder.compare(0, Root.size(), Root) == 0) {
    AddToSizeFile(folder, SizeDelta, CountDelta);
    std::string parent = ParentFolder(folder);
    if (parent.size() >= folder.size()) break;
    folder = std::move(parent);
  }
}

void UpdateMailboxSize(const std::string& FileName, int64_t SizeDelta, int64_t CountDelta) {
  if (IsCountedFile(FileName)) AddToSizeFiles(FolderOf(FileName), ServerConfig.MailPath, SizeDelta, CountDelta);
}

void GetSizeBeforeChange(const std::string& FileName, int64_t& OldSize, int64_t& CountDelta) {
  if (FileExistsU(FileName, false)) {
    OldSize = std::max<int64_t>(FileSizeU(FileName, false), 0);
    CountDelta = 0;
  } else {
    OldSize = 0;
    CountDelta = 1;
  }
}

void AccountNewFile(const std::string& FileName, bool WideNames) {
  if (!FileExistsU(FileName, WideNames)) return;
  UpdateMailboxSize(FileName, std::max<int64_t>(FileSizeU(FileName, WideNames), 0), 1);
}

bool CopyFileAccounted(const std::string& Source, const std::string& Dest, bool FailIfExists, bool WideNames) {
  const bool replaced = !FailIfExists && FileExistsU(Dest, WideNames);
  const int64_t oldSize = replaced ? std::max<int64_t>(FileSizeU(Dest, WideNames), 0) : 0;
  if (!CopyFileU(Source, Dest, FailIfExists, WideNames)) return false;
  if (MailRootSet()) {
    if (replaced) UpdateMailboxSize(Dest, -oldSize, -1);
    AccountNewFile(Dest, WideNames);
  }
  return true;
}

bool DeleteFileAccounted(const std::string& FileName) {
  const int64_t size = std::max<int64_t>(FileSizeU(FileName, false), 0);
  if (!DeleteFileU(FileName, false)) return false;
  if (MailRootSet()) UpdateMailboxSize(FileName, -size, -1);
  return true;
}

bool MoveFileAccounted(const std::string& Source, const std::string& Dest, bool WideNames) {
  const bool replaced = FileExistsU(Dest, WideNames) && FileExistsU(Source, WideNames);
  const int64_t oldSize = replaced ? std::max<int64_t>(FileSizeU(Dest, WideNames), 0) : 0;
  if (!MoveFileU(Source, Dest, WideNames)) return false;
  if (!MailRootSet()) return true;
  const std::string& root = ServerConfig.MailPath;
  if (!DirectoryExistsU(Dest, WideNames)) {
    const int64_t size = std::max<int64_t>(FileSizeU(Dest, WideNames), 0);
    if (replaced) UpdateMailboxSize(Dest, -oldSize, -1);
    UpdateMailboxSize(Source, -size, -1);
    UpdateMailboxSize(Dest, size, 1);
  } else {
    int64_t size = 0, count = 0;
    ReadSizeFile(WithSlash(Dest), size, count);
    AddToSizeFiles(ParentFolder(Source), root, -size, -count);
    AddToSizeFiles(ParentFolder(Dest), root, size, count);
  }
  return true;
}

void GetFolderSize(const TShortString& Folder, int64_t& Size, int64_t& Count, bool AllFiles, bool Recursive,
                   bool UseSizeFile, bool Rescan) {
  const std::string folder = WithSlash(Folder);
  const uint8_t mode = ServerConfig.SizeFileMode;
  const bool sizeFiles = UseSizeFile && mode != 1;
  if (sizeFiles) {
    Size = 0;
    Count = 0;
    struct stat st {};
    const bool exists = ::stat((folder + kSizeFile).c_str(), &st) == 0 && S_ISREG(st.st_mode);
    bool use = false;
    if (exists) {
      if (mode == 2) {
        use = true;
      } else {
        int64_t nowSeconds = 0, nanoseconds = 0;
        pf::FileTimeToUnix(pf::GetSystemTimeAsFileTime(), nowSeconds, nanoseconds);
        use = nowSeconds - static_cast<int64_t>(st.st_mtime) <= ServerConfig.SizeFileMaxAge;
      }
    }
    if (Rescan)
      use = false;
    else if (mode == 2 && !exists)
      use = true;
    if (use) {
      if (exists) ReadSizeFile(folder, Size, Count);
      return;
    }
  }
  int64_t size = 0, count = 0;
  TSearchRecUTF8 sr;
  if (FindFirstU(folder + "*", faAnyFile, sr) == 0) {
    do {
      if (sr.Attr & faDirectory) {
        if (!Recursive || sr.Name == "." || sr.Name == "..") continue;
        int64_t subSize = 0, subCount = 0;
        GetFolderSize(folder + sr.Name + "/", subSize, subCount, AllFiles, Recursive, UseSizeFile, Rescan);
        size = AddClamped(size, subSize);
        count = AddClamped(count, subCount);
        if (mode == 2) pf::Sleep(5);
      } else if (AllFiles || IsCountedFile(sr.Name)) {
        size = AddClamped(size, sr.Size);
        count = AddClamped(count, 1);
      }
    } while (FindNextU(sr) == 0);
    FindCloseU(sr);
  }
  Size = AddClamped(Size, size);
  Count = AddClamped(Count, count);
  if (sizeFiles) {
    TSizeFileLock lock(folder);
    WriteSizeFile(folder, Size, Count);
  }
}

}  // namespace qz
