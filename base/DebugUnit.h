// Debug log: a plain text file to which a program appends one line per call,
// optionally stamped with the date and time and the calling thread's number.
// A log is described by a TDebugStruct; DefaultDebug serves callers that
// pass none. Every line opens, appends to and closes the file under the
// record's lock, so lines from several threads never mix and the file can be
// read or deleted while the program runs. Lines end in CR LF.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/rtl/SyncObjs.h"

namespace qz {

// Flags of a log.
constexpr int32_t dfDateTime = 0x01;    // "yyyy-mm-dd hh:nn:ss " first
constexpr int32_t dfThreadId = 0x02;    // then "[" + thread number in hex (even digit count) + "] "
constexpr int32_t dfFirstLine = 0x04;   // only the first line of a message with a line feed
constexpr int32_t dfDeleteLog = 0x80;   // delete the current file when the log is set up
constexpr int32_t dfConsole = 0x100;    // write to the console output, without prefix
constexpr int32_t dfDisabled = 0x200;   // the log is off

struct TDebugStruct {
  // File name template; sections between two double quotes are date-time
  // formats filled in when a line is written (one file per day, say).
  std::string FileName;
  int32_t Extra = 0;  // stored with the log, not read by the writer
  int32_t Flags = 0;
  // Serialises the writers; made by the first DebugInit and kept.
  std::unique_ptr<platform::TCriticalSection> Lock;
  std::atomic<bool> Active{false};
};

// The process-wide log of callers that pass none.
extern TDebugStruct DefaultDebug;

// Sets the record up (again, under its existing lock, when it was set up
// before) and, with dfDeleteLog, deletes the file the template names now.
// Always True.
bool DebugInit(const std::string& FileName, TDebugStruct* Debug = nullptr, int32_t Flags = 0, int32_t Extra = 0);
// Writes one line with the record's flags (or Flags when not 0); True when
// the line went into the file. Nothing is written when the record is not set
// up or its own flags hold dfDisabled. Never raises.
bool DebugLog(const std::string& Message, TDebugStruct* Debug = nullptr, int32_t Flags = 0);

}  // namespace qz
