// Windows file calls on the Linux file system. Names are native paths ("/"):
// the wide ("W") calls take UTF-16, stored on disk as UTF-8; the ANSI ("A")
// calls take text in the system code page (CP1252), converted the same way,
// so "\xE4" through an A call and u"\u00E4" through a W call name one file.
//
// Attribute bits: directory 16 for folders, archive 32 for regular files,
// read-only 1 when the owner may not write, hidden 2 for names that start
// with "." (other than "." and ".."), system 4 for devices, pipes and
// sockets, and in search results reparse point 0x400 for symbolic links
// (whose other bits are those of their target). A read-only file cannot be
// deleted, replaced (copy or move onto it) or opened for writing, even by
// root; nor can the running program's own file be deleted or replaced: 5
// (access denied) either way. Opened files honour Windows share modes among the handles of this
// process: an open that conflicts with an open handle fails with
// ERROR_SHARING_VIOLATION (32), as does deleting a file open without
// FILE_SHARE_DELETE. Failures leave the Win32 code in GetLastError:
// 2 file not found, 3 path not found, 5 access denied, 18 no more files,
// 32 sharing violation, 80 file exists, 183 already exists.
//
// Wildcard search: "*" any run, "?" any one character, letters compared
// without regard to ASCII case, "*.*" every entry, a mask ending in ".*" also
// matches names without a dot and one ending in "." only names without a
// dot. "." and ".." are listed like any other entry. A pattern without
// wildcards finds that one entry (a folder too). Folders report size 0.
#pragma once

#include <cstdint>
#include <string>

#include "platform/win/Clock.h"
#include "platform/win/Handles.h"

namespace qz::platform {

constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x01;
constexpr DWORD FILE_ATTRIBUTE_HIDDEN = 0x02;
constexpr DWORD FILE_ATTRIBUTE_SYSTEM = 0x04;
constexpr DWORD FILE_ATTRIBUTE_VOLUME = 0x08;
constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr DWORD FILE_ATTRIBUTE_ARCHIVE = 0x20;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
constexpr DWORD FILE_ATTRIBUTE_REPARSE_POINT = 0x400;
constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF;

constexpr DWORD GENERIC_READ = 0x80000000;
constexpr DWORD GENERIC_WRITE = 0x40000000;
constexpr DWORD FILE_SHARE_READ = 1;
constexpr DWORD FILE_SHARE_WRITE = 2;
constexpr DWORD FILE_SHARE_DELETE = 4;

constexpr DWORD CREATE_NEW = 1;
constexpr DWORD CREATE_ALWAYS = 2;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD OPEN_ALWAYS = 4;
constexpr DWORD TRUNCATE_EXISTING = 5;

constexpr DWORD FILE_BEGIN = 0;
constexpr DWORD FILE_CURRENT = 1;
constexpr DWORD FILE_END = 2;

constexpr DWORD MOVEFILE_REPLACE_EXISTING = 1;
constexpr DWORD MOVEFILE_COPY_ALLOWED = 2;

struct WIN32_FIND_DATAW {
  DWORD dwFileAttributes = 0;
  FILETIME ftCreationTime = 0;
  FILETIME ftLastAccessTime = 0;
  FILETIME ftLastWriteTime = 0;
  DWORD nFileSizeHigh = 0;
  DWORD nFileSizeLow = 0;
  std::u16string cFileName;
  std::u16string cAlternateFileName;
};

// The object behind file and pipe handles: owns one file descriptor.
// Waiting on a pipe's read end is signalled when data or its end can be
// read (with the fake clock a wait that would block advances the clock and
// times out at once).
class TFdObject : public THandleObject {
 public:
  TFdObject(int fd, bool isPipe) : FFd(fd), FIsPipe(isPipe) {}
  ~TFdObject() override;
  int Fd() const override { return FFd; }
  bool IsPipe() const { return FIsPipe; }
  DWORD Wait(DWORD ms) override;
  // Called before each ReadFile: false when no input came within the
  // object's read timeout (serial ports), and the read then gives 0 bytes.
  virtual bool WaitReadable() { return true; }

 private:
  int FFd;
  bool FIsPipe;
};

// ---- open files ------------------------------------------------------------------
// A handle, or INVALID_HANDLE_VALUE with the error code. A folder cannot be
// opened (5). CREATE_NEW on an existing file gives 80.
HANDLE CreateFileW(const std::u16string& name, DWORD access, DWORD share, DWORD disposition);
HANDLE CreateFileA(const std::string& name, DWORD access, DWORD share, DWORD disposition);
// Reads up to `count` bytes; `read` 0 at the end of a file. On a pipe whose
// writers are all gone: False with ERROR_BROKEN_PIPE.
BOOL ReadFile(HANDLE h, void* buffer, DWORD count, DWORD& read);
BOOL WriteFile(HANDLE h, const void* buffer, DWORD count, DWORD& written);
BOOL SetFilePointerEx(HANDLE h, int64_t distance, int64_t* newPosition, DWORD method);
BOOL GetFileSizeEx(HANDLE h, int64_t& size);
// Null pointers are skipped. The creation time is the file's birth time
// where the file system keeps one, else its last change of status; setting
// it is accepted and ignored.
BOOL GetFileTime(HANDLE h, FILETIME* creation, FILETIME* lastAccess, FILETIME* lastWrite);
BOOL SetFileTime(HANDLE h, const FILETIME* creation, const FILETIME* lastAccess, const FILETIME* lastWrite);

// ---- whole files and folders -------------------------------------------------
BOOL DeleteFileW(const std::u16string& name);
BOOL DeleteFileA(const std::string& name);
// Copies contents, last-write time and permission bits.
BOOL CopyFileW(const std::u16string& source, const std::u16string& target, BOOL failIfExists);
BOOL CopyFileA(const std::string& source, const std::string& target, BOOL failIfExists);
// Without MOVEFILE_REPLACE_EXISTING an existing target gives 183; without
// MOVEFILE_COPY_ALLOWED a move to another file system gives 17.
BOOL MoveFileExW(const std::u16string& source, const std::u16string& target, DWORD flags);
BOOL MoveFileExA(const std::string& source, const std::string& target, DWORD flags);
constexpr DWORD ERROR_NOT_SAME_DEVICE = 17;
BOOL CreateDirectoryW(const std::u16string& name);
BOOL CreateDirectoryA(const std::string& name);
BOOL RemoveDirectoryA(const std::string& name);
BOOL RemoveDirectoryW(const std::u16string& name);
DWORD GetFileAttributesW(const std::u16string& name);
// Attributes, times and size of one entry (folders report size 0).
struct WIN32_FILE_ATTRIBUTE_DATA {
  DWORD dwFileAttributes = 0;
  FILETIME ftCreationTime = 0;
  FILETIME ftLastAccessTime = 0;
  FILETIME ftLastWriteTime = 0;
  DWORD nFileSizeHigh = 0;
  DWORD nFileSizeLow = 0;
};
BOOL GetFileAttributesExW(const std::u16string& name, WIN32_FILE_ATTRIBUTE_DATA& data);
BOOL GetFileAttributesExA(const std::string& name, WIN32_FILE_ATTRIBUTE_DATA& data);
DWORD GetFileAttributesA(const std::string& name);
// The full path of `name`: relative names are taken from the current folder,
// "." and ".." segments and doubled "/" are resolved in the text alone.
std::u16string GetFullPathNameW(const std::u16string& name);
std::string GetFullPathNameA(const std::string& name);

// ---- search -----------------------------------------------------------------------
// A search handle with the first entry, or INVALID_HANDLE_VALUE with 3 (no
// such folder) or 2 (no entry matches).
HANDLE FindFirstFileW(const std::u16string& pattern, WIN32_FIND_DATAW& data);
// False with ERROR_NO_MORE_FILES (18) after the last entry.
BOOL FindNextFileW(HANDLE h, WIN32_FIND_DATAW& data);
BOOL FindClose(HANDLE h);
// True when `name` matches the wildcard `mask` by the rules above.
bool MatchesMask(const std::string& name, const std::string& mask);

// The native (UTF-8) form of a W or an A name.
std::string NativeName(const std::u16string& name);
std::string NativeNameA(const std::string& name);

// ---- test control: a crash at the N-th write ----------------------------------
// With N > 0 the process ends at once (_exit(KillAtFileWriteExitCode), no
// clean-up) when the N-th counted write or rename from now on is about to
// happen: each WriteFile, each block CopyFile writes, each MoveFileEx, and
// every writer that calls CountFileWrite itself. 0 turns the switch off.
// Tests fork a child, set the switch there and watch it die.
constexpr int KillAtFileWriteExitCode = 86;
void SetKillAtFileWrite(uint64_t N);
// Counts one write or rename for the switch (nothing when it is off).
void CountFileWrite();

}  // namespace qz::platform
