// A record file of the server held open under an exclusive flock, the lock
// every process of the server takes on useraccess.dat, limits.dat and
// userstat.dat, so that concurrent read-change-write steps lose no update.
// The lock goes with the object. Callers inside one process also hold
// global lock 3 (lkDataFiles) around the step.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>

namespace qz {

class TLockedFile {
 public:
  // Opens FileName with Flags (O_CREAT files get mode 0644) and waits for
  // the exclusive lock; IsOpen() tells whether both worked.
  TLockedFile(const std::string& FileName, int Flags) {
    do FHandle = ::open(FileName.c_str(), Flags | O_CLOEXEC, 0644);
    while (FHandle < 0 && errno == EINTR);
    if (FHandle < 0) return;
    while (::flock(FHandle, LOCK_EX) != 0) {
      if (errno != EINTR) {
        ::close(FHandle);
        FHandle = -1;
        return;
      }
    }
  }
  ~TLockedFile() {
    if (FHandle >= 0) ::close(FHandle);
  }
  TLockedFile(const TLockedFile&) = delete;
  TLockedFile& operator=(const TLockedFile&) = delete;

  bool IsOpen() const { return FHandle >= 0; }
  // Whether FileName still names the file held (not moved or replaced while
  // this object waited for the lock).
  bool IsFileAt(const std::string& FileName) const {
    struct stat Held {}, Named {};
    return FHandle >= 0 && ::fstat(FHandle, &Held) == 0 && ::stat(FileName.c_str(), &Named) == 0 &&
           Held.st_dev == Named.st_dev && Held.st_ino == Named.st_ino;
  }
  // The file's size in bytes; -1 when it cannot be told.
  int64_t Size() const {
    struct stat S {};
    return FHandle >= 0 && ::fstat(FHandle, &S) == 0 ? static_cast<int64_t>(S.st_size) : -1;
  }
  // Reads up to Size bytes from Offset; the bytes read (the rest of Bytes
  // stays as it is).
  size_t ReadAt(uint64_t Offset, uint8_t* Bytes, size_t Size) const {
    size_t Done = 0;
    while (Done < Size) {
      const ssize_t Got = ::pread(FHandle, Bytes + Done, Size - Done, static_cast<off_t>(Offset + Done));
      if (Got < 0 && errno == EINTR) continue;
      if (Got <= 0) break;
      Done += static_cast<size_t>(Got);
    }
    return Done;
  }
  // Reads up to Size bytes from the file start; the rest of Bytes stays as it is.
  void ReadStart(uint8_t* Bytes, size_t Size) const { ReadAt(0, Bytes, Size); }
  // Writes all Size bytes at Offset; True when all went.
  bool WriteAt(uint64_t Offset, const uint8_t* Bytes, size_t Size) const {
    size_t Done = 0;
    while (Done < Size) {
      const ssize_t Put = ::pwrite(FHandle, Bytes + Done, Size - Done, static_cast<off_t>(Offset + Done));
      if (Put < 0 && errno == EINTR) continue;
      if (Put <= 0) return false;
      Done += static_cast<size_t>(Put);
    }
    return true;
  }
  // Cuts (or extends) the file to Size bytes.
  bool Truncate(uint64_t Size) const { return ::ftruncate(FHandle, static_cast<off_t>(Size)) == 0; }
  // Writes Bytes at the file start and cuts the file there; True when all went.
  bool WriteWhole(const uint8_t* Bytes, size_t Size) const { return WriteAt(0, Bytes, Size) && Truncate(Size); }

 private:
  int FHandle = -1;
};

}  // namespace qz
