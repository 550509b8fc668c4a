/*
 * Reads or rewrites a one-line flag file through plain POSIX calls, with one entry point that
 * picks the direction by Mode. The name is checked before the global lock is taken; the lock then
 * covers the open, the transfer and the close, and the helpers take none themselves.
 */
#include "server/core/FlagFileUnit.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <string>

#include "base/GlobalLockUnit.h"
#include "base/ServerLogUnit.h"
#include "base/SystemUnit.h"

namespace qz {
namespace {

// The first line of the file, at most 64 bytes of it; False when it cannot be read.
bool ReadFirstLine(const std::string& FileName, std::string& Line) {
  const int Fd = ::open(FileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (Fd < 0) return false;
  char Buffer[64];
  ssize_t Got;
  // Only an interrupted call is repeated; an empty file gives Got 0 and so an empty line, which is
  // no number.
  do Got = ::read(Fd, Buffer, sizeof(Buffer));
  while (Got < 0 && errno == EINTR);
  ::close(Fd);
  if (Got < 0) return false;
  Line.assign(Buffer, static_cast<size_t>(Got));
  Line = Line.substr(0, Line.find_first_of("\r\n"));
  return true;
}

bool IsNumberOne(const std::string& Line) {
  const size_t First = Line.find_first_not_of(" \t");
  if (First == std::string::npos) return false;
  const size_t Last = Line.find_last_not_of(" \t");
  const char* Begin = Line.data() + First;
  const char* End = Line.data() + Last + 1;
  int Number = 0;
  // Parsing stops at the first non-digit, so Ptr must reach End: "01" passes, "1x" stops early and
  // "+1" does not parse.
  const auto [Ptr, Error] = std::from_chars(Begin, End, Number);
  return Error == std::errc() && Ptr == End && Number == 1;
}

void WriteLine(const std::string& FileName, uint8_t Value) {
  const int Fd = ::open(FileName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (Fd < 0) return;
  // Value is promoted to int here, so 1 becomes the digit "1" and not the byte 1.
  const std::string Line = std::to_string(Value) + "\r\n";
  ssize_t Put;
  do Put = ::write(Fd, Line.data(), Line.size());
  while (Put < 0 && errno == EINTR);
  ::close(Fd);
}

}  // namespace

bool ReadWriteFlagFile(const TShortString& FileName, uint8_t Mode, uint8_t Value) {
  if (!IsAbsolutePath(FileName)) {
    WriteLog(0, 0, "SYSTEM", "Flag file refused (no absolute path): " + FileName, 1);
    return false;
  }
  TGlobalLockGuard Lock(lkDataFiles);
  if (Mode == 1) {
    WriteLine(FileName, Value);
    return false;
  }
  std::string Line;
  return ReadFirstLine(FileName, Line) && IsNumberOne(Line);
}

}  // namespace qz
