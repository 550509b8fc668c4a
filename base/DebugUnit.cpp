/*
 * Sets up log records and appends lines to the files they name. DebugInit must run on a record
 * first: it makes the lock and sets Active, which DebugLog tests before it touches the lock.
 * DebugLog then works under that lock from choosing the flags to closing the file, and a failure
 * on the way ends as a False result.
 */
#include "base/DebugUnit.h"

#include <cstdio>
#include <mutex>

#include "base/FileUnit.h"
#include "base/StringUnit.h"
#include "base/SystemUnit.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/RecordFiles.h"
#include "platform/win/Files.h"
#include "platform/win/Processes.h"

namespace qz {

namespace pf = qz::platform;

TDebugStruct DefaultDebug;

namespace {

// Guards the creation of a record's lock.
std::mutex gInitMutex;

std::string TwoDigits(int v) {
  char b[8];
  std::snprintf(b, sizeof b, "%02d", v);
  return b;
}

std::string Prefix(int32_t flags) {
  std::string prefix;
  if (flags & dfDateTime) {
    int y, m, d, h, n, s, z;
    pf::TDateTime now = pf::Now();
    pf::DecodeDate(now, y, m, d);
    pf::DecodeTime(now, h, n, s, z);
    char b[32];
    std::snprintf(b, sizeof b, "%04d-%s-%s %s:%s:%s ", y, TwoDigits(m).c_str(), TwoDigits(d).c_str(),
                  TwoDigits(h).c_str(), TwoDigits(n).c_str(), TwoDigits(s).c_str());
    prefix += b;
  }
  if (flags & dfThreadId) {
    char b[16];
    std::snprintf(b, sizeof b, "%X", pf::GetCurrentThreadId());
    std::string id = b;
    // An odd digit count gets a leading zero: thread 0xABC is written as [0ABC].
    if (id.size() % 2) id.insert(0, "0");
    prefix += "[" + id + "] ";
  }
  return prefix;
}

// Appends one line to the file, creating it (and its folders) when missing.
bool AppendLine(const std::string& fileName, const std::string& line) {
  TFileRec F;
  pf::AssignFile(F, fileName);
  if (FileExistsU(fileName, false)) {
    pf::Reset(F, 1, 2);
    if (pf::IOResult() != 0) return false;
    Seek64(F, FileSize64(F));
    if (pf::IOResult() != 0) {
      pf::CloseFile(F);
      return false;
    }
  } else {
    size_t slash = fileName.find_last_of('/');
    // A slash at position 0 means the file lies in the root, where there is no folder to make.
    if (slash != std::string::npos && slash > 0) ForceDirs(fileName.substr(0, slash), false);
    pf::Rewrite(F, 1);
    if (pf::IOResult() != 0) return false;
  }
  try {
    pf::BlockWrite(F, line.data(), static_cast<int32_t>(line.size()));
  } catch (...) {
    // Closes the file before the error travels on to DebugLog, which turns it into False.
    pf::CloseFile(F);
    throw;
  }
  pf::CloseFile(F);
  return true;
}

}  // namespace

bool DebugInit(const std::string& FileName, TDebugStruct* Debug, int32_t Flags, int32_t Extra) {
  TDebugStruct& rec = Debug ? *Debug : DefaultDebug;
  {
    std::lock_guard<std::mutex> g(gInitMutex);
    // A second DebugInit keeps the existing lock, since another thread may be holding it.
    if (!rec.Lock) rec.Lock = std::make_unique<pf::TCriticalSection>();
  }
  rec.Lock->Enter();
  rec.FileName = FileName;
  rec.Flags = Flags;
  rec.Extra = Extra;
  rec.Active = true;
  if (Flags & dfDeleteLog) pf::DeleteFileA(ExpandDatePlaceholders(FileName, '"', 0));
  rec.Lock->Leave();
  return true;
}

bool DebugLog(const std::string& Message, TDebugStruct* Debug, int32_t Flags) {
  TDebugStruct& rec = Debug ? *Debug : DefaultDebug;
  if (!rec.Active) return false;
  bool result = false;
  rec.Lock->Enter();
  try {
    int32_t flags = Flags == 0 ? rec.Flags : Flags;
    // The record's own flags decide here, so Flags passed by the caller cannot switch a disabled
    // log back on.
    if (!(rec.Flags & dfDisabled)) {
      std::string message = Message;
      if (flags & dfConsole) {
        message += "\r\n";
        std::fwrite(message.data(), 1, message.size(), stdout);
        std::fflush(stdout);
      } else {
        std::string fileName = ExpandDatePlaceholders(rec.FileName, '"', 0);
        // Trim also takes off the carriage return left before the line feed: "one\r\ntwo" is
        // logged as "one".
        if ((flags & dfFirstLine) && message.find('\n') != std::string::npos)
          message = Trim(message.substr(0, message.find('\n')));
        result = AppendLine(fileName, Prefix(flags) + message + "\r\n");
      }
    }
  } catch (...) {
    result = false;  // a failing log never disturbs its caller
  }
  rec.Lock->Leave();
  return result;
}

}  // namespace qz
