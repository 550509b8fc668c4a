// The run-time library's untyped record files: a file record (name, mode
// code, Windows handle, record size, and the two functions the run-time
// calls to close it and to finish an I/O call) and the routines that open,
// read, write and close it.
//
// Opening (Reset, Rewrite) reports through the calling thread's I/O result
// (IOResult: 0 or a Win32 error code) and never raises. Reading, writing and
// closing raise EInOutError with the code's text when they fail (as with
// I/O checking on): 100 read beyond end of file, 101 disk write error,
// 103 file not open, 104 not open for input, 105 not open for output, or the
// Win32 code of the failed call. Names are passed to the ANSI file calls.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/win/Handles.h"

namespace qz::platform {

constexpr uint16_t fmClosed = 0xD7B0;
constexpr uint16_t fmInput = 0xD7B1;
constexpr uint16_t fmOutput = 0xD7B2;
constexpr uint16_t fmInOut = 0xD7B3;

struct TFileRec {
  HANDLE Handle = INVALID_HANDLE_VALUE;
  uint16_t Mode = fmClosed;
  int32_t RecSize = 128;
  std::string Name;  // the whole name as given
  // Run by CloseFile instead of the default close when set; 0 or an error code.
  std::function<int32_t(TFileRec&)> CloseFunc;
  // Run after each read and write when set; 0 or an error code.
  std::function<int32_t(TFileRec&)> InOutFunc;
};

// Binds a name to the record (closed).
void AssignFile(TFileRec& f, const std::string& name);
// The calling thread's I/O result; reading it clears it.
int32_t IOResult();
void SetInOutRes(int32_t code);

// Opens an existing file with access mode 0 (read), 1 (write) or 2 (read and
// write); others may read and write it. The mode code becomes fmInOut.
void Reset(TFileRec& f, int32_t recSize, int32_t mode);
// Creates the file anew (truncates an existing one) for reading and writing.
void Rewrite(TFileRec& f, int32_t recSize);
// Reads `count` records; with `result` the number read (short at the end),
// without it a short read raises 100.
void BlockRead(TFileRec& f, void* buffer, int32_t count, int32_t* result = nullptr);
// Writes `count` records; with `result` the number written, without it a
// short write raises 101.
void BlockWrite(TFileRec& f, const void* buffer, int32_t count, int32_t* result = nullptr);
// Closes the file (CloseFunc when set) and sets the mode code to fmClosed.
void CloseFile(TFileRec& f);

// The text of an I/O error code.
std::string InOutErrorText(int32_t code);
[[noreturn]] void RaiseInOutError(int32_t code);

}  // namespace qz::platform
