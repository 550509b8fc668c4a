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
#include <mutex>
#include <set>
#include <shared_mutex>

#include "base/FileUnit.h"
#include "base/GlobalLockUnit.h"
#include "base/ServerConfigUnit.h"
#include "platform/win/Clock.h"
#include "platform/win/Files.h"

namespace qz {

namespace pf = qz::platform;

namespace {

const char kSizeFile[] = "size.dat";
// A size.dat is read up to this many bytes (two totals and a few marks).
constexpr size_t kMaxSizeText = 4096;

int OpenNoIntr(const std::string& Name, int Flags) {
  int Fd;
  do {
    Fd = ::open(Name.c_str(), Flags | O_CLOEXEC, 0644);
  } while (Fd < 0 && errno == EINTR);
  return Fd;
}

void LockNoIntr(int Fd, int Operation) {
  while (::flock(Fd, Operation) != 0 && errno == EINTR) {
  }
}

// The bytes of an open size.dat from its start, up to Length (its length
// when known, so that no read is spent on finding its end) and at most
// kMaxSizeText.
std::string ReadText(int Fd, size_t Length = kMaxSizeText) {
  std::string Text(std::min(Length, kMaxSizeText), '\0');
  size_t Done = 0;
  while (Done < Text.size()) {
    const ssize_t N = ::pread(Fd, Text.data() + Done, Text.size() - Done, static_cast<off_t>(Done));
    if (N < 0 && errno == EINTR) continue;
    if (N <= 0) break;
    Done += static_cast<size_t>(N);
  }
  Text.resize(Done);
  return Text;
}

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

// A size.dat's text: the two totals. Lines below them (such as the marks
// older versions left while adding a delivery's share) are passed over and
// dropped at the next write.
struct TSizeText {
  int64_t Size = 0;
  int64_t Count = 0;
};

TSizeText ParseSizeText(const std::string& Text) {
  TSizeText T;
  const size_t First = Text.find('\n');
  T.Size = LineValue(Text.substr(0, First));
  if (First != std::string::npos) {
    const size_t Second = Text.find('\n', First + 1);
    T.Count = LineValue(Text.substr(First + 1, Second == std::string::npos ? std::string::npos : Second - First - 1));
  }
  return T;
}

std::string SizeText(const TSizeText& T) { return std::to_string(T.Size) + "\r\n" + std::to_string(T.Count) + "\r\n"; }

// The folders whose size.dat could not be written, in this process: each
// is measured anew by the next RemeasureStaleMailboxFolders. Any tells
// without the lock whether there is one.
struct TStaleFolders {
  std::mutex Lock;
  std::set<std::string> Folders;
  std::atomic<bool> Any{false};
};

TStaleFolders& StaleFolders() {
  static TStaleFolders Stale;
  return Stale;
}

// Marks Folder, whose size.dat could not be written; a folder that is gone
// has no totals to mend.
void MarkStaleFolder(const std::string& Folder) {
  struct stat St {};
  if (::stat(Folder.c_str(), &St) != 0 || !S_ISDIR(St.st_mode)) return;
  TStaleFolders& Stale = StaleFolders();
  std::lock_guard<std::mutex> Guard(Stale.Lock);
  Stale.Folders.insert(Folder);
  Stale.Any = true;
}

// Global lock 3 and an exclusive flock of one folder's size.dat, held open
// for a read-modify-write. A size.dat removed while this waited for its
// lock is let go and the folder's current one (with Create, a new one) is
// taken instead. Not open when the file cannot be opened; a size.dat that
// cannot be made (Create), written or removed marks its folder
// (MarkStaleFolder).
class TLockedSizeFile {
 public:
  TLockedSizeFile(const std::string& Folder, bool Create)
      : FGuard(lkDataFiles), FFolder(Folder), FName(Folder + kSizeFile) {
    for (int Tries = 0; Tries < 100; ++Tries) {
      FHandle = OpenNoIntr(FName, O_RDWR | (Create ? O_CREAT : 0));
      if (FHandle < 0) {
        if (Create || errno != ENOENT) MarkStaleFolder(FFolder);
        return;
      }
      LockNoIntr(FHandle, LOCK_EX);
      struct stat St {};
      if (::fstat(FHandle, &St) == 0 && St.st_nlink > 0) {
        // No other writer can change its length while the lock is held.
        FText = ReadText(FHandle, static_cast<size_t>(St.st_size));
        return;
      }
      ::close(FHandle);
      FHandle = -1;
    }
  }
  ~TLockedSizeFile() {
    if (FHandle >= 0) ::close(FHandle);
  }
  TLockedSizeFile(const TLockedSizeFile&) = delete;
  TLockedSizeFile& operator=(const TLockedSizeFile&) = delete;

  bool Open() const { return FHandle >= 0; }
  const std::string& Text() const { return FText; }

  // Makes the file hold Text: one pwrite of the whole text at offset 0
  // (left out when the file begins with Text already), then an ftruncate
  // when the file was longer. Each counts as a write for the crash switch.
  // False (the folder marked) when either failed.
  bool Write(const std::string& Text) {
    if (FHandle < 0) return false;
    if (Text.size() > FText.size() || FText.compare(0, Text.size(), Text) != 0) {
      platform::CountFileWrite();
      ssize_t N;
      do {
        N = ::pwrite(FHandle, Text.data(), Text.size(), 0);
      } while (N < 0 && errno == EINTR);
      if (N != static_cast<ssize_t>(Text.size())) return Failed();
    }
    if (Text.size() < FText.size()) {
      platform::CountFileWrite();
      if (::ftruncate(FHandle, static_cast<off_t>(Text.size())) != 0) return Failed();
    }
    FText = Text;
    return true;
  }
  // Stores T; in mode 2 two zero totals remove the file.
  void Store(const TSizeText& T) {
    if (ServerConfig.SizeFileMode == 2 && T.Size == 0 && T.Count == 0) {
      if (::unlink(FName.c_str()) != 0 && errno != ENOENT) Failed();
    } else {
      Write(SizeText(T));
    }
  }

 private:
  bool Failed() {
    MarkStaleFolder(FFolder);
    return false;
  }

  TGlobalLockGuard FGuard;
  std::string FFolder;
  std::string FName;
  int FHandle = -1;
  std::string FText;
};

// Calls Visit on Folder and on each parent folder while it starts with
// Root (case-sensitive) and is still shortening; '' is never visited.
template <typename TVisit>
void WalkToRoot(const std::string& Folder, const std::string& Root, TVisit&& Visit) {
  std::string Current = Folder;
  while (!Current.empty() && Current.compare(0, Root.size(), Root) == 0) {
    Visit(Current);
    std::string Parent = ParentFolder(Current);
    if (Parent.size() >= Current.size()) break;
    Current = std::move(Parent);
  }
}

std::string WithSlash(const std::string& Folder) {
  return Folder.empty() || Folder.back() == '/' ? Folder : Folder + "/";
}

std::string FolderOf(const std::string& FileName) {
  const size_t slash = FileName.rfind('/');
  return slash == std::string::npos ? std::string() : FileName.substr(0, slash + 1);
}

bool MailRootSet() { return !ServerConfig.MailPath.empty(); }

// Adds the sizes of Folder's own files (every file with AllFiles, else the
// counted ones) to Size and Count and calls Subfolder with the name of each
// subfolder.
template <typename TSubfolder>
void ListFolder(const std::string& Folder, bool AllFiles, int64_t& Size, int64_t& Count, TSubfolder&& Subfolder) {
  TSearchRecUTF8 sr;
  if (FindFirstU(Folder + "*", faAnyFile, sr) != 0) return;
  do {
    if (sr.Attr & faDirectory) {
      if (sr.Name != "." && sr.Name != "..") Subfolder(sr.Name);
    } else if (AllFiles || IsCountedFile(sr.Name)) {
      Size = AddClamped(Size, sr.Size);
      Count = AddClamped(Count, 1);
    }
  } while (FindNextU(sr) == 0);
  FindCloseU(sr);
}

// The gate between updates of the totals and the scans that write them.
// Updates pass it shared, a scan's last step exclusively; within the
// process through Gate (Turnstile keeps a waiting scan from being passed by
// ever new updates), between processes through a flock of the mail root
// folder. Order: Turnstile, Gate, the flock, then lock 3 and size.dat locks.
struct TSizeGate {
  std::mutex Turnstile;
  std::shared_mutex Gate;
};

TSizeGate& SizeGate() {
  static TSizeGate Gate;
  return Gate;
}

}  // namespace

void (*ScanTurnHook)() = nullptr;

namespace {

// Updates open in this thread (only the outermost passes the gate), and
// whether this thread holds the gate for a scan.
thread_local int tUpdateDepth = 0;
thread_local bool tScanning = false;

// The mail root folder opened and flocked with Operation; -1 when it cannot
// be opened.
int LockMailRoot(int Operation) {
  if (ServerConfig.MailPath.empty()) return -1;
  const int Fd = OpenNoIntr(ServerConfig.MailPath, O_RDONLY | O_DIRECTORY);
  if (Fd >= 0) LockNoIntr(Fd, Operation);
  return Fd;
}

// Holds the gate exclusively for one folder's last scan step. A scan run
// inside an update of this thread passes without it: waiting there would
// wait for itself.
class TScanGate {
 public:
  explicit TScanGate(const std::string& Folder) {
    if (tUpdateDepth > 0 || tScanning) return;
    FOwner = true;
    SizeGate().Turnstile.lock();
    if (ScanTurnHook != nullptr) ScanTurnHook();
    if (!SizeGate().Gate.try_lock()) {
      if (ScanGateWaitHook != nullptr) ScanGateWaitHook(Folder);
      SizeGate().Gate.lock();
    }
    // Updates of other processes hold the mail root's flock shared.
    if (!ServerConfig.MailPath.empty()) FHandle = OpenNoIntr(ServerConfig.MailPath, O_RDONLY | O_DIRECTORY);
    if (FHandle >= 0 && ::flock(FHandle, LOCK_EX | LOCK_NB) != 0) {
      if (ScanGateWaitHook != nullptr) ScanGateWaitHook(Folder);
      LockNoIntr(FHandle, LOCK_EX);
    }
    tScanning = true;
  }
  ~TScanGate() {
    if (!FOwner) return;
    tScanning = false;
    if (FHandle >= 0) ::close(FHandle);
    SizeGate().Gate.unlock();
    SizeGate().Turnstile.unlock();
  }
  TScanGate(const TScanGate&) = delete;
  TScanGate& operator=(const TScanGate&) = delete;

 private:
  bool FOwner = false;
  int FHandle = -1;
};

// A scan's last step in Folder: with no update of the totals under way and
// the folder's size.dat locked from the listing to the write, the folder's
// own files and (Recursive) the totals its subfolders' size.dat hold now
// are added to Size and Count and written: whatever changed in the
// subfolders since they were measured is in those totals.
void StoreFolderTotals(const std::string& Folder, bool AllFiles, bool Recursive, int64_t& Size, int64_t& Count) {
  TScanGate Gate(Folder);
  TLockedSizeFile File(Folder, true);
  ListFolder(Folder, AllFiles, Size, Count, [&](const std::string& Name) {
    if (!Recursive) return;
    int64_t SubSize = 0, SubCount = 0;
    ReadSizeFile(Folder + Name + "/", SubSize, SubCount);
    Size = AddClamped(Size, SubSize);
    Count = AddClamped(Count, SubCount);
  });
  if (File.Open()) File.Store({Size, Count});
}

// Writes the size.dat of Folder and of every folder below it from what
// they hold, the deepest first.
void RemeasureTree(const std::string& Folder) {
  int64_t OwnSize = 0, OwnCount = 0;
  ListFolder(Folder, false, OwnSize, OwnCount, [&](const std::string& Name) { RemeasureTree(Folder + Name + "/"); });
  int64_t Size = 0, Count = 0;
  StoreFolderTotals(Folder, false, true, Size, Count);
}

}  // namespace

TMailboxSizeUpdate::TMailboxSizeUpdate() {
  if (tUpdateDepth++ > 0 || tScanning) return;
  FOuter = true;
  {
    std::lock_guard<std::mutex> Pass(SizeGate().Turnstile);
    SizeGate().Gate.lock_shared();
  }
  FHandle = LockMailRoot(LOCK_SH);
}

TMailboxSizeUpdate::~TMailboxSizeUpdate() {
  --tUpdateDepth;
  if (!FOuter) return;
  if (FHandle >= 0) ::close(FHandle);
  SizeGate().Gate.unlock_shared();
}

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
  const int Fd = OpenNoIntr(Folder + kSizeFile, O_RDONLY);
  if (Fd < 0) return;
  LockNoIntr(Fd, LOCK_SH);
  const TSizeText T = ParseSizeText(ReadText(Fd));
  ::close(Fd);
  Size = T.Size;
  Count = T.Count;
}

void WriteSizeFile(const std::string& Folder, int64_t Size, int64_t Count) {
  TLockedSizeFile File(Folder, !(ServerConfig.SizeFileMode == 2 && Size == 0 && Count == 0));
  if (!File.Open()) return;
  TSizeText T = ParseSizeText(File.Text());
  T.Size = Size;
  T.Count = Count;
  File.Store(T);
}

void AddToSizeFile(const std::string& Folder, int64_t SizeDelta, int64_t CountDelta) {
  TLockedSizeFile File(Folder, true);
  if (!File.Open()) return;
  TSizeText T = ParseSizeText(File.Text());
  T.Size = AddClamped(T.Size, SizeDelta);
  T.Count = AddClamped(T.Count, CountDelta);
  File.Store(T);
}

void TMailboxSizeDeltas::AddFile(const std::string& FileName, int64_t Size, int64_t Count) {
  if (!IsCountedFile(FileName)) return;
  WalkToRoot(FolderOf(FileName), ServerConfig.MailPath, [&](const std::string& Folder) {
    std::pair<int64_t, int64_t>& Totals = FFolders[Folder];
    Totals.first += Size;
    Totals.second += Count;
  });
}

std::vector<TFolderSizeDelta> TMailboxSizeDeltas::Ordered() const {
  std::vector<TFolderSizeDelta> Folders;
  for (const auto& [Folder, Totals] : FFolders)
    if (Totals.first != 0 || Totals.second != 0) Folders.push_back({Folder, Totals.first, Totals.second});
  auto Depth = [](const std::string& Folder) { return std::count(Folder.begin(), Folder.end(), '/'); };
  std::stable_sort(Folders.begin(), Folders.end(), [&](const TFolderSizeDelta& A, const TFolderSizeDelta& B) {
    return Depth(A.Folder) > Depth(B.Folder);
  });
  return Folders;
}

std::string ParentFolder(const std::string& Folder) {
  std::string f = Folder;
  if (!f.empty() && f.back() == '/') f.pop_back();
  const size_t slash = f.rfind('/');
  return slash == std::string::npos ? std::string() : f.substr(0, slash + 1);
}

void AddToSizeFiles(const std::string& Folder, const std::string& Root, int64_t SizeDelta, int64_t CountDelta) {
  TMailboxSizeUpdate Update;
  WalkToRoot(Folder, Root, [&](const std::string& Current) { AddToSizeFile(Current, SizeDelta, CountDelta); });
}

void UpdateMailboxSize(const std::string& FileName, int64_t SizeDelta, int64_t CountDelta) {
  if (IsCountedFile(FileName)) AddToSizeFiles(FolderOf(FileName), ServerConfig.MailPath, SizeDelta, CountDelta);
}

namespace {

// Measures anew each folder of Leaves (under the mail root), with every
// folder below it when Trees, and each parent up to the mail root, the
// deepest first; the folders below a leaf are scanned, the leaves (without
// Trees) and the parents get the last step of a scan.
void RemeasureFolders(const std::set<std::string>& Leaves, bool Trees) {
  std::set<std::string> All;
  for (const std::string& Leaf : Leaves)
    WalkToRoot(Leaf, ServerConfig.MailPath, [&](const std::string& Folder) { All.insert(Folder); });
  std::vector<std::string> Ordered(All.begin(), All.end());
  auto Depth = [](const std::string& Folder) { return std::count(Folder.begin(), Folder.end(), '/'); };
  std::stable_sort(Ordered.begin(), Ordered.end(),
                   [&](const std::string& A, const std::string& B) { return Depth(A) > Depth(B); });
  for (const std::string& Folder : Ordered) {
    if (Trees && Leaves.count(Folder) != 0) {
      RemeasureTree(Folder);
    } else {
      int64_t Size = 0, Count = 0;
      StoreFolderTotals(Folder, false, true, Size, Count);
    }
  }
}

}  // namespace

void RemeasureMailboxFolders(const std::vector<std::string>& FileNames) {
  if (!MailRootSet()) return;
  std::set<std::string> Leaves;
  for (const std::string& FileName : FileNames)
    if (IsCountedFile(FileName)) Leaves.insert(FolderOf(FileName));
  RemeasureFolders(Leaves, true);
}

void RemeasureStaleMailboxFolders() {
  TStaleFolders& Stale = StaleFolders();
  if (!Stale.Any.load()) return;
  std::set<std::string> Folders;
  {
    std::lock_guard<std::mutex> Guard(Stale.Lock);
    Folders.swap(Stale.Folders);
    Stale.Any = false;
  }
  // Only the marked folders' own totals are off: their subfolders' size.dat
  // hold theirs (or are marked too). A size.dat that still cannot be
  // written marks its folder again.
  if (MailRootSet()) RemeasureFolders(Folders, false);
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
  TMailboxSizeUpdate Update;
  if (!FileExistsU(FileName, WideNames)) return;
  UpdateMailboxSize(FileName, std::max<int64_t>(FileSizeU(FileName, WideNames), 0), 1);
}

bool CopyFileAccounted(const std::string& Source, const std::string& Dest, bool FailIfExists, bool WideNames) {
  TMailboxSizeUpdate Update;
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
  TMailboxSizeUpdate Update;
  const int64_t size = std::max<int64_t>(FileSizeU(FileName, false), 0);
  if (!DeleteFileU(FileName, false)) return false;
  if (MailRootSet()) UpdateMailboxSize(FileName, -size, -1);
  return true;
}

bool MoveFileAccounted(const std::string& Source, const std::string& Dest, bool WideNames) {
  TMailboxSizeUpdate Update;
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

void (*FolderScanHook)(const std::string& Folder) = nullptr;
void (*ScanGateWaitHook)(const std::string& Folder) = nullptr;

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
  auto measure = [&](const std::string& Name, int64_t& SubSize, int64_t& SubCount) {
    GetFolderSize(folder + Name + "/", SubSize, SubCount, AllFiles, Recursive, UseSizeFile, Rescan);
    if (mode == 2) pf::Sleep(5);
  };
  if (!sizeFiles) {
    ListFolder(folder, AllFiles, size, count, [&](const std::string& Name) {
      if (!Recursive) return;
      int64_t subSize = 0, subCount = 0;
      measure(Name, subSize, subCount);
      size = AddClamped(size, subSize);
      count = AddClamped(count, subCount);
    });
  } else {
    // The subfolders first, each measured and written under its own lock.
    if (Recursive) {
      int64_t ownSize = 0, ownCount = 0;
      ListFolder(folder, AllFiles, ownSize, ownCount, [&](const std::string& Name) {
        int64_t subSize = 0, subCount = 0;
        measure(Name, subSize, subCount);
      });
    }
    if (FolderScanHook != nullptr) FolderScanHook(folder);
    StoreFolderTotals(folder, AllFiles, Recursive, size, count);
  }
  Size = AddClamped(Size, size);
  Count = AddClamped(Count, count);
}

}  // namespace qz
