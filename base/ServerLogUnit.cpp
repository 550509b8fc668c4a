/*
 * Turns one log call into text for up to four outputs: a daily file, the database library, the
 * debugger and syslog. WriteLog asks GetLogTarget whether the service admits the message, has
 * FormatLogLine build the line, then runs the outputs in turn while holding lkLog. The per-service
 * day, rollover index and buffer behind LogState are changed only under that lock. InitServerLog
 * resets this state and attaches the hooks through which other units log; DoneServerLog detaches
 * them before it writes out what is still buffered.
 */
#include "base/ServerLogUnit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <memory>

#include "base/DBLibrary.h"
#include "base/DateUnit.h"
#include "base/GlobalLockUnit.h"
#include "base/ServerConfigUnit.h"
#include "base/ServerRuntimeUnit.h"
#include "base/ServiceCommandUnit.h"
#include "base/SocketsUnit.h"
#include "base/StructureUnit.h"
#include "base/SystemUnit.h"
#include "platform/rtl/DateUtils.h"
#include "platform/win/DebugOutput.h"
#include "platform/win/SystemMessages.h"
#include "platform/win/WinTypes.h"

namespace qz {

namespace pf = qz::platform;

std::atomic<bool> APIErrorLog{true};

namespace {

// When a service writes.
enum class TLogRule : uint8_t { Level, Never, Always, Maintenance, Queue, NoTarget };

struct TLogService {
  const char* Target;
  TLogRule Rule;
};

// The position in the table is the service index, so an entry can't be moved or removed without
// renumbering the services after it. The empty entries hold the places of 18, 19 and 23.
constexpr TLogService kServices[kLogServiceCount] = {
    {"s", TLogRule::Level},
    {"p", TLogRule::Level},
    {"m", TLogRule::Level},
    {"c", TLogRule::Level},
    {"antivirus/", TLogRule::Level},
    {"i", TLogRule::Level},
    {"im/", TLogRule::Never},
    {"g", TLogRule::Level},
    {"f", TLogRule::Level},
    {"antispam/", TLogRule::Level},
    {"sip/", TLogRule::Level},
    {"maintenance/", TLogRule::Maintenance},
    {"e", TLogRule::Always},
    {"reports/", TLogRule::Always},
    {"webmail/", TLogRule::Always},
    {"syncml/", TLogRule::Always},
    {"im-presence/", TLogRule::Never},
    {"webdav/", TLogRule::Always},
    {"", TLogRule::NoTarget},
    {"", TLogRule::NoTarget},
    {"queue/", TLogRule::Queue},
    {"sms/", TLogRule::Level},
    {"ldap/", TLogRule::Level},
    {"", TLogRule::NoTarget},
    {"syncmlpush/", TLogRule::Level},
};

// The range test comes first, so the table is not read past its end for an index of 25 or more.
bool HasTarget(uint8_t Service) {
  return Service < kLogServiceCount && kServices[Service].Rule != TLogRule::NoTarget;
}

// Services written line by line, never buffered.
bool Unbuffered(uint8_t Service) { return Service == 11 || Service == 12 || Service == 20; }

// Level is tested as bits. Level 1 passes settings 1 and 3 but not 2, level 2 passes all three,
// and level 4 or 0 passes none. Setting 0 or one above 3 admits nothing.
bool LevelAdmits(uint8_t Setting, uint8_t Level) {
  switch (Setting) {
    case 1:
    case 3: return (Level & 3) != 0;
    case 2: return (Level & 2) != 0;
    default: return false;
  }
}

// The log state, guarded by lock 7. Allocated once and never freed: a late
// log call from another thread never meets a destroyed array.
TLogData* LogState() {
  static TLogData* state = new TLogData[kLogServiceCount];
  return state;
}

// Upper-case hexadecimal with an even number of digits.
std::string ThreadIdHex(uint32_t ThreadId) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%X", static_cast<unsigned>(ThreadId));
  std::string s = buf;
  // For example, 0x1A2 prints as "1A2" and becomes "01A2", and 0 becomes "00".
  if (s.size() % 2 != 0) s.insert(0, 1, '0');
  return s;
}

void TwoDigits(std::string& Out, int Value) {
  Out += static_cast<char>('0' + Value / 10 % 10);
  Out += static_cast<char>('0' + Value % 10);
}

// "yyyy-mm-dd hh:nn:ss" (colons and dashes whatever the locale).
std::string IsoTime(const pf::SYSTEMTIME& st) {
  char buf[32];
  // The remainders hold each field to its width, so the result is 19 characters and fits the
  // buffer whatever the fields contain.
  std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u", st.wYear % 10000u, st.wMonth % 100u,
                st.wDay % 100u, st.wHour % 100u, st.wMinute % 100u, st.wSecond % 100u);
  return buf;
}

// Only LF ends a line, and a CR just before it goes too: "one\r\ntwo" gives "one". Text that
// starts with LF gives an empty string.
std::string FirstLine(const std::string& Text) {
  const size_t lf = Text.find('\n');
  if (lf == std::string::npos) return Text;
  size_t end = lf;
  if (end > 0 && Text[end - 1] == '\r') --end;
  return Text.substr(0, end);
}

// The file of Day for Target: "yyyymmdd.log", with rollover "-NN" before
// the last "."; the index starts at T.Counter and is raised past files that
// hold more whole kilobytes than the maximum.
std::string LogFileName(const std::string& Target, TDateTime Day, TLogData& T) {
  int y = 0, m = 0, d = 0;
  pf::DecodeDate(Day, y, m, d);
  char day[16];
  std::snprintf(day, sizeof day, "%04d%02d%02d", y % 10000, m % 100, d % 100);
  std::string name = Target + day + ".log";
  const int32_t max = ServerConfig.MaxLogSize;
  if (max <= 0) return name;
  const size_t dot = name.rfind('.');
  const std::string head = name.substr(0, dot), tail = name.substr(dot);
  for (;;) {
    char index[16];
    std::snprintf(index, sizeof index, "-%02d", T.Counter);
    std::string candidate = head + index + tail;
    struct stat st {};
    // A file that does not exist counts as empty, so the search ends at the first unused index at
    // the latest.
    const int64_t size = ::stat(candidate.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
    // The division drops the part kilobyte. With a maximum of 100, a file of 103423 bytes is still
    // appended to, while one of 103424 bytes (101 KB) moves the index on. The size is checked
    // before the write, so a file can end up larger than the maximum. The INT32_MAX test keeps the
    // increment from overflowing.
    if (size / 1024 <= max || T.Counter == INT32_MAX) return candidate;
    ++T.Counter;
  }
}

enum class TFileWrite { Written, NotOpened, Failed };

// Appends Data to the file; a missing file is created with its folders.
TFileWrite AppendToFile(const std::string& Name, const std::string& Data) {
  // The first attempt does not create, so the usual case of an existing file costs one call. Only
  // when it fails are the folders made and the file opened with O_CREAT.
  int fd = ::open(Name.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) {
    const size_t slash = Name.rfind('/');
    if (slash != std::string::npos && slash > 0) ForceDirs(Name.substr(0, slash + 1), false);
    fd = ::open(Name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  }
  if (fd < 0) return TFileWrite::NotOpened;
  size_t done = 0;
  bool ok = true;
  // write may take only part of the data, so the loop goes on from what was accepted, and a call
  // interrupted by a signal is repeated.
  while (done < Data.size()) {
    const ssize_t n = ::write(fd, Data.data() + done, Data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // close can report an error from an earlier write, so its result counts as well.
  if (::close(fd) != 0) ok = false;
  return ok ? TFileWrite::Written : TFileWrite::Failed;
}

// Writes T.Buffer to the file of Day and empties it; a buffer that could not
// be written stays, its oldest lines dropped beyond LogBufferLimit.
TFileWrite WriteBuffer(const std::string& Target, TDateTime Day, TLogData& T) {
  const TFileWrite r = AppendToFile(LogFileName(Target, Day, T), T.Buffer);
  if (r == TFileWrite::Written) {
    T.Buffer.clear();
  } else if (T.Buffer.size() > LogBufferLimit) {
    size_t cut = T.Buffer.size() - LogBufferLimit;
    // The search starts one byte before the cut, so a line ending exactly there costs no further
    // line. With 10 bytes too many and an LF at offset 9, 10 bytes go; if the next LF is at offset
    // 24, 25 go. With no LF from there on, the whole buffer goes.
    const size_t lf = T.Buffer.find('\n', cut == 0 ? 0 : cut - 1);
    cut = lf == std::string::npos ? T.Buffer.size() : lf + 1;
    T.Buffer.erase(0, cut);
  }
  return r;
}

// The file output of one call; False when a write failed (the remaining
// outputs of the call are then skipped).
bool FileOutput(uint32_t ThreadId, uint8_t Service, const std::string& Target, const std::string& Line,
                TDateTime Time, bool Flush) {
  // Success is reported here so that the other outputs still run for services without a file.
  if (!HasTarget(Service)) return true;
  TLogData& T = LogState()[Service];
  const TDateTime today = std::floor(Time);
  if (Unbuffered(Service)) {
    if (Flush) return true;
    if (T.Day != today) {
      T.Counter = 0;
      T.Day = today;
    }
    // Only a failed write or close counts as failure. A file that could not be opened still lets
    // the remaining outputs run.
    return AppendToFile(LogFileName(Target, today, T), Line + "\r\n") != TFileWrite::Failed;
  }
  const bool buffering = ServerConfig.LogBufferSize != 0;
  // The previous day is kept because the waiting lines belong in that day's file, not in today's.
  const TDateTime oldDay = T.Day;
  T.Day = today;
  bool ok = true;
  if (oldDay != today || Flush) {
    if (!T.Buffer.empty() && WriteBuffer(Target, oldDay, T) == TFileWrite::Failed) ok = false;
    // The index restarts after a flush too, even on the same day; LogFileName then steps past the
    // full files again.
    T.Counter = 0;
  }
  if (Flush) return ok;
  const bool writeNow = !(buffering && ThreadId != 0);
  if (buffering) {
    T.Buffer += Line;
    T.Buffer += "\r\n";
  }
  // The new line is already in the buffer, so the line that takes it over the limit goes out with
  // the rest. A negative LogBufferSize counts as 0 and writes at once; cast directly to size_t it
  // would become a huge limit.
  if (!writeNow && T.Buffer.size() <= static_cast<size_t>(std::max<int32_t>(ServerConfig.LogBufferSize, 0)))
    return ok;
  const TFileWrite r = buffering ? WriteBuffer(Target, today, T)
                                 : AppendToFile(LogFileName(Target, today, T), Line + "\r\n");
  return ok && r != TFileWrite::Failed;
}

// Set while this thread is inside the database log hook: a log call made
// from there (a failed load of the library reports through LogAPIError)
// skips the hook instead of recursing into it.
thread_local bool tInDBHook = false;

void DatabaseOutput(uint32_t ThreadId, uint8_t Service, uint8_t Level, const std::string& Account,
                    const std::string& Text, const pf::SYSTEMTIME& Now) {
  if (tInDBHook) return;
  tInDBHook = true;
  // The destructor clears the flag on the early return below and on an exception as well; left
  // set, it would silence this output for the thread.
  struct TReset {
    ~TReset() { tInDBHook = false; }
  } reset;
  // The first successful load takes and releases the pool lock itself, so this call comes before
  // LockDBPool below.
  if (!InitDBConnection(false)) return;
  const std::string tid = ThreadIdHex(ThreadId);
  const std::string time = IsoTime(Now);
  const std::string text = ShortStr(Trim(FirstLine(Text)));
  const std::string& settings = ServerConfig.DBSettings;
  // The catch-all below swallows whatever the export throws, so the matching unlock is reached.
  LockDBPool(true);
  try {
    CallDBExport<TDBDoLog>(TDBExport::DBDoLog, static_cast<const void*>(settings.data()),
                           static_cast<int32_t>(settings.size()), static_cast<int32_t>(Service),
                           static_cast<int32_t>(Level), "", Account.c_str(), tid.c_str(), time.c_str(),
                           text.c_str());
  } catch (...) {
  }
  LockDBPool(false);
}

// The datagram socket of the syslog output, made on first use and kept for
// the life of the process.
TCustomWinSocket* SyslogSocket() {
  static TCustomWinSocket* socket = [] {
    auto* s = new TCustomWinSocket();
    s->Mode = 1;
    return s;
  }();
  return socket;
}

void SyslogOutput(uint32_t ThreadId, uint8_t Service, uint8_t Level, const std::string& Account,
                  const std::string& Text, TDateTime Time) {
  const std::string server = ServerConfig.SysLogServer;
  if (server.empty()) return;
  TShortString ip, host;
  uint16_t port = 514;
  ParseHostPort(server, 514, ip, host, port);
  TShortString target;
  // The result is ignored because WriteLog has already admitted the message; only the name without
  // the log folder is wanted.
  GetLogTarget(Service, target, Level, false, true);
  // Folder-style targets become dotted names: "antivirus/" gives "antivirus.".
  for (char& c : target)
    if (c == '/' || c == '\\') c = '.';
  // In the syslog protocol 190 is facility 23 (local7) times 8 plus severity 6 (informational). It
  // is the same for every Level.
  std::string message = "<190>" + pf::FormatDateTime("mmm dd hh\":\"nn\":\"ss", Time) + " tulvod." + target + "[" +
                        std::to_string(ThreadId) + "]: " + Account + " " + Trim(FirstLine(Text));
  TCustomWinSocket* s = SyslogSocket();
  // The socket is connected only while it has no handle; if that fails, this message is dropped.
  if (s->Handle == pf::INVALID_SOCKET && s->Connect(host, ip, port) != 0) return;
  s->SendTo(message.data(), static_cast<int32_t>(message.size()), host, ip, port);
}

void StructureLog(uint32_t ThreadId, uint8_t Service, const std::string& Account, const std::string& Text,
                  uint8_t Level, bool Flush, bool WholeText) {
  WriteLog(ThreadId, Service, ShortStr(Account), ShortStr(Text), Level, Flush, WholeText);
}

}  // namespace

bool GetLogTarget(uint8_t Service, TShortString& Target, uint8_t Level, bool CheckEnabled, bool NoPath) {
  if (!HasTarget(Service)) return true;
  const TLogService& s = kServices[Service];
  bool result = false;
  switch (s.Rule) {
    case TLogRule::Level: result = LevelAdmits(ServerConfig.LogLevels[Service], Level); break;
    case TLogRule::Never: result = false; break;
    case TLogRule::Always: result = true; break;
    case TLogRule::Maintenance: result = ServerConfig.MaintenanceLog; break;
    case TLogRule::Queue: result = ServerConfig.QueueLog; break;
    case TLogRule::NoTarget: result = true; break;
  }
  // When CheckEnabled is set and the service refuses, Target holds the bare name without the log
  // folder.
  Target = s.Target;
  if (!NoPath && !(CheckEnabled && !result)) Target = ShortStr(ServerConfig.LogPath + s.Target);
  return result;
}

TShortString FormatLogLine(uint32_t ThreadId, const TShortString& Account, const TShortString& Text,
                           bool WholeText, TDateTime& Time) {
  pf::SYSTEMTIME st;
  pf::GetLocalTime(st);
  // Time comes from the same clock reading as the printed time, so the line, the file's day and
  // the other outputs agree.
  Time = pf::SystemTimeToDateTime(st);
  std::string line;
  line.reserve(96 + Text.size());
  line = Account;
  // A longer account is not shortened; it pushes the later columns to the right.
  if (line.size() < 15) line.append(15 - line.size(), ' ');
  line += " [";
  std::string tid = ThreadIdHex(ThreadId);
  if (tid.size() < 4) tid.insert(0, 4 - tid.size(), '0');
  line += tid;
  line += "] ";
  switch (ServerConfig.LogTimeFormat) {
    case 0:
      TwoDigits(line, st.wHour);
      line += ':';
      TwoDigits(line, st.wMinute);
      line += ':';
      TwoDigits(line, st.wSecond);
      break;
    case 1: line += IsoTime(st); break;
    default: line += DateTimeToRFC822(false, Time).substr(0, 63); break;
  }
  line += ' ';
  line += WholeText ? Text : FirstLine(Text);
  // FileOutput adds CR LF after this cut, so a line in the file can take 257 bytes.
  if (line.size() > 255) line.resize(255);
  return line;
}

void WriteLog(uint32_t ThreadId, uint8_t Service, const TShortString& AAccount, const TShortString& AText,
              uint8_t Level, bool Flush, bool WholeText) {
  if (AAccount.empty() && !Flush) return;
  const TShortString Account = ShortStr(AAccount), Text = ShortStr(AText);
  TShortString target;
  // This test applies to a flush too, so a flush must pass a Level the service admits or its
  // buffer stays as it is.
  if (!GetLogTarget(Service, target, Level, true, false)) return;
  TDateTime time = 0;
  const TShortString line = FormatLogLine(ThreadId, Account, Text, WholeText, time);
  // The line was formatted before the lock was taken, so two threads' lines may be written in a
  // different order from their times.
  TGlobalLockGuard guard(lkLog);
  try {
    if (!ServerConfig.NoLogFiles && !FileOutput(ThreadId, Service, target, line, time, Flush)) return;
    if (Flush) return;
    if (ServerConfig.DBLog) {
      pf::SYSTEMTIME st;
      pf::DateTimeToSystemTime(time, st);
      DatabaseOutput(ThreadId, Service, Level, Account, Text, st);
    }
    if (ServerConfig.DebugLog) pf::OutputDebugStringA(line.c_str());
    if (ServerConfig.SysLog) SyslogOutput(ThreadId, Service, Level, Account, Text, time);
  } catch (...) {
  }
}

void LogAPIError(const TShortString& FunctionName, const TShortString& Arguments, bool NoQuotes,
                 int32_t ErrorCode) {
  if (!APIErrorLog.load()) return;
  // The last error is read before any text is built, since later calls could overwrite it.
  const int32_t code = ErrorCode != 0 ? ErrorCode : static_cast<int32_t>(pf::GetLastError());
  const std::string message = ShortStr(pf::SystemErrorText(static_cast<pf::DWORD>(code)));
  const std::string arguments = NoQuotes ? Arguments : "'" + Arguments + "'";
  const std::string text = GetServiceName(20, true) + " function " + FunctionName + "(" + arguments + ") error " +
                           std::to_string(code) + " : " + message;
  // Service 12 is admitted at any level and written unbuffered, so the report reaches its file at
  // once.
  WriteLog(0, 12, "SYSTEM", ShortStr(text), 1, false, false);
}

void InitServerLog() {
  {
    TGlobalLockGuard guard(lkLog);
    // Waiting lines are discarded here, not written, so buffers have to be written out before a
    // repeated start-up.
    for (int32_t i = 0; i < kLogServiceCount; ++i) LogState()[i] = TLogData();
  }
  StructureWriteLog = &StructureLog;
  DBLibraryHooks().LogAPIError = [](const std::string& FunctionName, const std::string& Arguments, bool NoQuotes,
                                    int32_t ErrorCode) {
    LogAPIError(ShortStr(FunctionName), ShortStr(Arguments), NoQuotes, ErrorCode);
  };
}

void DoneServerLog() {
  // The hooks are detached first so that no new lines arrive through them while the buffers are
  // written out.
  StructureWriteLog = nullptr;
  DBLibraryHooks().LogAPIError = nullptr;
  TGlobalLockGuard guard(lkLog);
  for (uint8_t service = 0; service < kLogServiceCount; ++service) {
    TLogData& T = LogState()[service];
    if (!T.Buffer.empty() && HasTarget(service) && !ServerConfig.NoLogFiles) {
      TShortString target;
      // With CheckEnabled off the full path is returned even though level 0 passes no level
      // setting.
      GetLogTarget(service, target, 0, false, false);
      try {
        // T.Day is the day of the waiting lines, which may be earlier than today. Each service has
        // its own try, so an exception for one does not stop the others.
        WriteBuffer(target, T.Day, T);
      } catch (...) {
      }
    }
    T = TLogData();
  }
}

TLogData GetLogData(uint8_t Service) {
  if (Service >= kLogServiceCount) return TLogData();
  TGlobalLockGuard guard(lkLog);
  // The copy is made before the guard releases the lock, so the caller gets a consistent state.
  return LogState()[Service];
}

}  // namespace qz
