// The run-time library's text files: a file record with its own read-ahead
// or write-behind buffer, opened for input (Reset), output (Rewrite) or
// output at the end (Append), read line by line (Readln, Eof) and written
// (Write, Writeln). Also the global FileMode, the access mode the run-time's
// record-file opens take (0 read, 1 write, 2 read and write).
//
// Lines: LF ends a line and a CR just before that LF is dropped; a lone CR,
// a Ctrl-Z (0x1A) and a zero byte are ordinary bytes of the line. The last
// line needs no LF. Writeln ends a line with CRLF. Bytes pass unchanged (no
// code-page conversion).
//
// Opening reports through the calling thread's I/O result (IOResult of
// RecordFiles.h: 0 or a Win32 error code) and never raises. Reading, writing
// and closing raise EInOutError as the record files do: 103 file not open,
// 104 not open for input, 105 not open for output, or the Win32 code of the
// failed call. Readln at the end of the file gives '' without an error.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/rtl/RecordFiles.h"

namespace qz::platform {

// Access mode of the run-time's opens of record files; 2 at start-up.
// Text files ignore it: Reset always opens for reading only.
extern std::atomic<int32_t> FileMode;

struct TTextRec {
  HANDLE Handle = INVALID_HANDLE_VALUE;
  uint16_t Mode = fmClosed;  // fmClosed, fmInput or fmOutput
  std::string Name;          // the whole name as given
  std::string Buffer;        // input: bytes read ahead; output: bytes not yet written
  size_t BufPos = 0;         // input: the next unread byte of Buffer
  bool FileEnd = false;      // input: the file gave no more bytes
  size_t LastLineBytes = 0;  // input: bytes the last Readln took from the file, its line end included
};
using TextFile = TTextRec;

// Binds a name to the record (closed); an open record is not closed first.
void AssignFile(TTextRec& f, const std::string& name);
// Opens the existing file for reading (others may read and write it).
void Reset(TTextRec& f);
// Creates the file anew (truncates an existing one) for writing.
void Rewrite(TTextRec& f);
// Opens the existing file for writing after its last byte.
void Append(TTextRec& f);
// Writes what is buffered, closes the file and sets the mode code to
// fmClosed; raises 103 when it is not open.
void CloseFile(TTextRec& f);

// True when no byte is left to read.
bool Eof(TTextRec& f);
// The next line without its LF (and without a CR just before it); '' at the end.
void Readln(TTextRec& f, std::string& line);
// Skips the next line.
void Readln(TTextRec& f);

// Writes the bytes as they are.
void Write(TTextRec& f, const std::string& text);
// Writes the bytes and CRLF.
void Writeln(TTextRec& f, const std::string& text = std::string());

}  // namespace qz::platform
