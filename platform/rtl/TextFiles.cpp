/*
 * Reads and writes text through one string buffer per file record. For input, Fill loads the next
 * chunk when the buffer is used up, and Eof and Readln both go through it. For output, Write and
 * Writeln collect bytes until a threshold is reached, and CloseFile writes the rest, so a file is
 * complete only after a successful close. Opening stores its outcome in the I/O result shared with
 * the record files; the other routines raise.
 */
#include "platform/rtl/TextFiles.h"

#include "platform/win/Files.h"

namespace qz::platform {

std::atomic<int32_t> FileMode{2};

namespace {
constexpr size_t kReadChunk = 4096;
constexpr size_t kWriteChunk = 4096;

[[noreturn]] void RaiseLastError() {
  DWORD code = GetLastError();
  // A write that succeeds with no bytes may leave no error code, so 0 is reported as 101, disk
  // write error.
  RaiseInOutError(code != 0 ? static_cast<int32_t>(code) : 101);
}

// Drops unwritten output and ignores a failed close, so it can run on error paths without raising
// a second error.
void CloseQuietly(TTextRec& f) {
  if (f.Mode != fmClosed && f.Handle != INVALID_HANDLE_VALUE) CloseHandle(f.Handle);
  f.Handle = INVALID_HANDLE_VALUE;
  f.Mode = fmClosed;
  f.Buffer.clear();
  f.BufPos = 0;
  f.FileEnd = false;
}

void Open(TTextRec& f, DWORD access, DWORD disposition, uint16_t mode) {
  CloseQuietly(f);
  HANDLE h = CreateFileA(f.Name, access, FILE_SHARE_READ | FILE_SHARE_WRITE, disposition);
  if (h == INVALID_HANDLE_VALUE) {
    SetInOutRes(static_cast<int32_t>(GetLastError()));
    return;
  }
  f.Handle = h;
  f.Mode = mode;
  SetInOutRes(0);
}

void CheckInput(const TTextRec& f) {
  if (f.Mode == fmClosed) RaiseInOutError(103);
  if (f.Mode != fmInput) RaiseInOutError(104);
}

void CheckOutput(const TTextRec& f) {
  if (f.Mode == fmClosed) RaiseInOutError(103);
  if (f.Mode != fmOutput) RaiseInOutError(105);
}

// Refills the read-ahead buffer when it is used up; false at the end.
bool Fill(TTextRec& f) {
  if (f.BufPos < f.Buffer.size()) return true;
  f.Buffer.clear();
  f.BufPos = 0;
  // Once a read has returned no bytes the end is remembered, and the file is not read again until
  // it is reopened.
  if (f.FileEnd) return false;
  f.Buffer.resize(kReadChunk);
  DWORD n = 0;
  if (!ReadFile(f.Handle, f.Buffer.data(), static_cast<DWORD>(f.Buffer.size()), n)) {
    // Empties the chunk sized for the read, so its filler bytes cannot be taken for file content.
    f.Buffer.clear();
    RaiseLastError();
  }
  f.Buffer.resize(n);
  if (n == 0) f.FileEnd = true;
  return n > 0;
}

void FlushOutput(TTextRec& f) {
  size_t put = 0;
  while (put < f.Buffer.size()) {
    DWORD n = 0;
    if (!WriteFile(f.Handle, f.Buffer.data() + put, static_cast<DWORD>(f.Buffer.size() - put), n) || n == 0) {
      // Removes what already reached the file, so a later flush does not write those bytes twice.
      f.Buffer.erase(0, put);
      RaiseLastError();
    }
    put += n;
  }
  f.Buffer.clear();
}
}  // namespace

void AssignFile(TTextRec& f, const std::string& name) {
  f = TTextRec();
  f.Name = name;
}

void Reset(TTextRec& f) { Open(f, GENERIC_READ, OPEN_EXISTING, fmInput); }

void Rewrite(TTextRec& f) { Open(f, GENERIC_WRITE, CREATE_ALWAYS, fmOutput); }

void Append(TTextRec& f) {
  Open(f, GENERIC_WRITE, OPEN_EXISTING, fmOutput);
  if (f.Mode == fmOutput && !SetFilePointerEx(f.Handle, 0, nullptr, FILE_END)) {
    // The code is saved before closing, since closing the handle may change the last error.
    SetInOutRes(static_cast<int32_t>(GetLastError()));
    CloseQuietly(f);
  }
}

void CloseFile(TTextRec& f) {
  if (f.Mode == fmClosed) RaiseInOutError(103);
  int32_t code = 0;
  if (f.Mode == fmOutput) {
    try {
      FlushOutput(f);
    } catch (...) {
      // The handle is released even when the final flush fails, and the caller gets the flush
      // error.
      CloseQuietly(f);
      throw;
    }
  }
  if (!CloseHandle(f.Handle)) code = static_cast<int32_t>(GetLastError());
  f.Handle = INVALID_HANDLE_VALUE;
  f.Mode = fmClosed;
  f.Buffer.clear();
  f.BufPos = 0;
  f.FileEnd = false;
  if (code != 0) RaiseInOutError(code);
}

bool Eof(TTextRec& f) {
  CheckInput(f);
  // May read from the file, but consumes nothing: the bytes stay buffered for the next Readln.
  return !Fill(f);
}

void Readln(TTextRec& f, std::string& line) {
  CheckInput(f);
  line.clear();
  // Counts file bytes, not the length of the line: "ab" ended by CRLF gives 4.
  f.LastLineBytes = 0;
  while (Fill(f)) {
    size_t lf = f.Buffer.find('\n', f.BufPos);
    // No LF in the rest of the buffer: keep this part and go on with the next chunk, so a line may
    // be of any length.
    if (lf == std::string::npos) {
      line.append(f.Buffer, f.BufPos, std::string::npos);
      f.LastLineBytes += f.Buffer.size() - f.BufPos;
      f.BufPos = f.Buffer.size();
      continue;
    }
    line.append(f.Buffer, f.BufPos, lf - f.BufPos);
    f.LastLineBytes += lf + 1 - f.BufPos;
    f.BufPos = lf + 1;
    // Tested on the assembled line, so a CR that ended one chunk is still dropped when its LF
    // begins the next.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return;
  }
}

void Readln(TTextRec& f) {
  std::string skipped;
  Readln(f, skipped);
}

void Write(TTextRec& f, const std::string& text) {
  CheckOutput(f);
  f.Buffer += text;
  // Flushes everything collected, so the buffer may exceed the threshold by the length of the last
  // text.
  if (f.Buffer.size() >= kWriteChunk) FlushOutput(f);
}

void Writeln(TTextRec& f, const std::string& text) {
  CheckOutput(f);
  f.Buffer += text;
  f.Buffer += "\r\n";
  if (f.Buffer.size() >= kWriteChunk) FlushOutput(f);
}

}  // namespace qz::platform
