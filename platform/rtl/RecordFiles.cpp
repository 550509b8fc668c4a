/*
 * Reads and writes files as runs of fixed-size records through Windows handles. A record is first
 * bound to a name, then opened by Reset or Rewrite, which share one opener and leave their outcome
 * in a per-thread result. Transfers and closing check the mode code first and raise on failure.
 * The two hooks in the record can replace the closing step and follow each completed transfer;
 * opening clears both, so they must be set after a successful open.
 */
#include "platform/rtl/RecordFiles.h"

#include <algorithm>

#include "platform/rtl/Classes.h"
#include "platform/rtl/SysUtils.h"
#include "platform/win/Files.h"

namespace qz::platform {

namespace {
// One value per thread, so an open on one thread cannot disturb the result another thread is about
// to read.
thread_local int32_t tInOutRes = 0;

// Closes without reporting: the result of the hook or of CloseHandle is dropped.
void CloseIfOpen(TFileRec& f) {
  if (f.Mode != fmClosed && f.Handle != INVALID_HANDLE_VALUE) {
    if (f.CloseFunc)
      f.CloseFunc(f);
    else
      CloseHandle(f.Handle);
  }
  f.Handle = INVALID_HANDLE_VALUE;
  f.Mode = fmClosed;
}

void Open(TFileRec& f, int32_t recSize, DWORD access, DWORD disposition) {
  // Must come before the hooks are cleared, since an open file may need its own CloseFunc to
  // close.
  CloseIfOpen(f);
  f.CloseFunc = nullptr;
  f.InOutFunc = nullptr;
  f.RecSize = recSize;
  HANDLE h = CreateFileA(f.Name, access, FILE_SHARE_READ | FILE_SHARE_WRITE, disposition);
  if (h == INVALID_HANDLE_VALUE) {
    // The mode stays fmClosed here, so a later transfer raises 103 even if the caller ignored the
    // I/O result.
    tInOutRes = static_cast<int32_t>(GetLastError());
    return;
  }
  f.Handle = h;
  f.Mode = fmInOut;
  tInOutRes = 0;
}

void FinishInOut(TFileRec& f) {
  if (f.InOutFunc) {
    int32_t r = f.InOutFunc(f);
    if (r != 0) RaiseInOutError(r);
  }
}
}  // namespace

void AssignFile(TFileRec& f, const std::string& name) {
  f = TFileRec();
  f.Name = name;
}

int32_t IOResult() {
  int32_t r = tInOutRes;
  tInOutRes = 0;
  return r;
}

void SetInOutRes(int32_t code) { tInOutRes = code; }

void Reset(TFileRec& f, int32_t recSize, int32_t mode) {
  static const DWORD access[3] = {GENERIC_READ, GENERIC_WRITE, GENERIC_READ | GENERIC_WRITE};
  // Only the low two bits select the access, and 3 is taken as 2: mode 66 gives 2, read and write.
  int32_t m = mode & 3;
  if (m == 3) m = 2;
  Open(f, recSize, access[m], OPEN_EXISTING);
}

void Rewrite(TFileRec& f, int32_t recSize) { Open(f, recSize, GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS); }

void BlockRead(TFileRec& f, void* buffer, int32_t count, int32_t* result) {
  // Cleared before any check, so a caller that catches an exception finds 0 and not an old count.
  if (result) *result = 0;
  if (f.Mode == fmClosed) RaiseInOutError(103);
  if (f.Mode == fmOutput) RaiseInOutError(104);
  if (count <= 0) return;
  // Widened before multiplying, because count times record size can exceed 32 bits.
  int64_t want = static_cast<int64_t>(count) * f.RecSize;
  int64_t got = 0;
  char* p = static_cast<char*>(buffer);
  while (got < want) {
    // At most 1 GiB per call, which keeps the length within a DWORD.
    DWORD chunk = static_cast<DWORD>(std::min<int64_t>(want - got, 1 << 30)), n = 0;
    if (!ReadFile(f.Handle, p + got, chunk, n)) RaiseInOutError(static_cast<int32_t>(GetLastError()));
    if (n == 0) break;
    got += n;
  }
  FinishInOut(f);
  // Counts whole records only: 300 bytes at record size 128 give 2, though the last 44 bytes are
  // already in the buffer.
  int32_t records = static_cast<int32_t>(got / f.RecSize);
  if (result)
    *result = records;
  else if (records < count)
    RaiseInOutError(100);
}

void BlockWrite(TFileRec& f, const void* buffer, int32_t count, int32_t* result) {
  if (result) *result = 0;
  if (f.Mode == fmClosed) RaiseInOutError(103);
  if (f.Mode == fmInput) RaiseInOutError(105);
  if (count <= 0) return;
  int64_t want = static_cast<int64_t>(count) * f.RecSize;
  int64_t put = 0;
  const char* p = static_cast<const char*>(buffer);
  while (put < want) {
    DWORD chunk = static_cast<DWORD>(std::min<int64_t>(want - put, 1 << 30)), n = 0;
    if (!WriteFile(f.Handle, p + put, chunk, n)) RaiseInOutError(static_cast<int32_t>(GetLastError()));
    // A successful write of no bytes ends the loop, which would otherwise spin; the shortfall then
    // shows in the record count.
    if (n == 0) break;
    put += n;
  }
  FinishInOut(f);
  int32_t records = static_cast<int32_t>(put / f.RecSize);
  if (result)
    *result = records;
  else if (records < count)
    RaiseInOutError(101);
}

void CloseFile(TFileRec& f) {
  if (f.Mode == fmClosed) RaiseInOutError(103);
  int32_t r = 0;
  if (f.CloseFunc)
    r = f.CloseFunc(f);
  else if (!CloseHandle(f.Handle))
    r = static_cast<int32_t>(GetLastError());
  // The record is marked closed before any error is raised, so a failed close is not tried again
  // on the same handle.
  f.Handle = INVALID_HANDLE_VALUE;
  f.Mode = fmClosed;
  if (r != 0) RaiseInOutError(r);
}

std::string InOutErrorText(int32_t code) {
  switch (code) {
    case 2: return "File not found";
    case 3: return "Path not found";
    case 5: return "Access denied";
    case 6: return "Invalid handle";
    case 32: return "The process cannot access the file because it is being used by another process";
    case 100: return "Read beyond end of file";
    case 101: return "Disk write error";
    case 103: return "File not open";
    case 104: return "File not open for input";
    case 105: return "File not open for output";
    case 112: return "There is not enough space on the disk";
    default: return "I/O error " + IntToStr(code);
  }
}

void RaiseInOutError(int32_t code) { throw EInOutError(InOutErrorText(code)); }

}  // namespace qz::platform
