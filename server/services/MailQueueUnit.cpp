#include "server/services/MailQueueUnit.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/GlobalLockUnit.h"
#include "base/MailboxSizeUnit.h"
#include "base/MimeUnit.h"
#include "base/NumberUnit.h"
#include "base/ServerConfigUnit.h"
#include "base/ServerLogUnit.h"
#include "base/ServerRuntimeUnit.h"
#include "base/SystemUnit.h"
#include "base/DateUnit.h"
#include "platform/rtl/DateUtils.h"
#include "platform/win/Clock.h"
#include "server/antispam/AntiVirusUnit.h"
#include "server/antispam/frontend/AntiSpamUnit.h"
#include "server/core/AntiSpamSettingsUnit.h"
#include "server/core/BodyTagUnit.h"
#include "server/core/BypassListUnit.h"
#include "server/core/CoreServicesUnit.h"
#include "server/core/DeliveryStatusUnit.h"
#include "server/core/DeliveryTransactionUnit.h"
#include "server/core/DomainUnit.h"
#include "server/core/HandOffUnit.h"
#include "server/core/LocalDeliveryUnit.h"
#include "server/core/MessageHeaderUnit.h"
#include "server/core/SMTPUnit.h"
#include "server/core/SenderConvertUnit.h"
#include "server/rules/ContentFilterActionUnit.h"
#include "server/rules/ContentFilterUnit.h"
#include "server/rules/FiltersUnit.h"
#include "server/rules/RuleEngineUnit.h"
#include "server/rules/SystemVariableUnit.h"
#include "server/rules/TarpitUnit.h"
#include "server/services/ListThreadUnit.h"

namespace qz {

void BuildQueueFileName(TShortString& FileName, int32_t Index, bool SameFolder, platform::TDateTime Date) {
  const size_t Slash = FileName.rfind('/');
  const std::string OwnFolder = Slash == std::string::npos ? std::string() : FileName.substr(0, Slash + 1);
  std::string Bare = Slash == std::string::npos ? FileName : FileName.substr(Slash + 1);
  const std::string Folder = SameFolder ? OwnFolder : std::string(OutgoingRetryDir);

  const size_t Dash = Bare.find('-');
  if (Dash != std::string::npos) {
    const size_t Dot = Bare.find('.', Dash);
    Bare.erase(Dash, Dot == std::string::npos ? std::string::npos : Dot - Dash);
  }
  int32_t FileDate = platform::DateTimeToFileDate(Date);
  if (FileDate == 0) FileDate = platform::DateTimeToFileDate(platform::Now());
  const std::string Stamp = "-" + std::to_string(FileDate) + "_" + std::to_string(Index);
  const size_t Dot = Bare.find('.');
  Bare.insert(Dot == std::string::npos ? Bare.size() : Dot, Stamp);

  if (!Folder.empty()) ForceDirs(Folder, false);
  FileName = ShortStr(Folder + Bare);
}

int32_t CountTmpFiles(const TShortString& Folder, bool StopAtFirst) {
  const size_t Slash = Folder.rfind('/');
  const std::string Dir = Slash == std::string::npos ? std::string(".") : Folder.substr(0, Slash + 1);
  const std::string Prefix = Slash == std::string::npos ? std::string(Folder) : Folder.substr(Slash + 1);
  DIR* D = opendir(Dir.c_str());
  if (D == nullptr) return 0;
  int32_t Count = 0;
  static constexpr char kExt[] = ".tmp";
  constexpr size_t kExtLen = sizeof kExt - 1;
  while (const dirent* E = readdir(D)) {
    const std::string Name = E->d_name;
    if (Name.size() < Prefix.size() + kExtLen || Name.compare(0, Prefix.size(), Prefix) != 0 ||
        Name.compare(Name.size() - kExtLen, kExtLen, kExt) != 0)
      continue;
    bool IsFile = E->d_type == DT_REG;
    if (E->d_type == DT_UNKNOWN || E->d_type == DT_LNK) {
      struct stat St;
      IsFile = stat((Dir + Name).c_str(), &St) == 0 && S_ISREG(St.st_mode);
    }
    if (!IsFile) continue;
    ++Count;
    if (StopAtFirst) break;
  }
  closedir(D);
  return Count;
}

// ==== The incoming queue ===============================================================

namespace {

constexpr uint16_t kMaxDepth = 32;
// Names drawn from GetUniqueFileName before a random suffix is added: it
// gives its last name again after 10000 in one second (and always under a
// frozen clock).
constexpr int kPlainDraws = 100;
constexpr int kSuffixDraws = 16;
// A bare queue name: 18 characters of GetUniqueFileName, an 8-digit suffix.
constexpr size_t kLongestBase = 18 + 8;
constexpr int kMaxAttempts = 3;

int32_t gThreadCount = 0;  // under global lock 1
bool gStopping = false;    // under global lock 1: no thread starts or claims
// The queue folder held by this process: an exclusive flock of the folder
// itself, taken at start-up and kept until the shut-down (the kernel lets it
// go with the process, however it ends), under global lock 1. gRefused:
// another process holds it, so this one runs nothing there (read without a
// lock by the list jobs).
int gQueueLock = -1;
std::atomic<bool> gRefused{false};
bool gStopWaited = false;  // under global lock 1: this stop has had its wait
// The queue threads made whose Execute has not returned (under
// gRunningLock): the stop waits for them to reach 0.
int32_t gRunning = 0;
std::mutex gRunningLock;
std::condition_variable gRunningChanged;

// Ends a queue thread's count in gRunning as its Execute returns.
struct TRunningEnd {
  TRunningEnd() = default;
  ~TRunningEnd() {
    {
      std::lock_guard<std::mutex> Guard(gRunningLock);
      --gRunning;
    }
    gRunningChanged.notify_all();
  }
  TRunningEnd(const TRunningEnd&) = delete;
  TRunningEnd& operator=(const TRunningEnd&) = delete;
};

TIncomingQueueRuntime& Runtime() {
  static TIncomingQueueRuntime R;
  return R;
}

// The runner's look at its queue folder from time to time
// (ScanIncomingQueueFolder every Runtime().ScanIntervalMs), so that waiting
// messages come due and messages another process dropped are taken.
std::thread gWatcher;
std::mutex gWatchLock;
std::condition_variable gWatchWake;
bool gWatchStop = false;  // under gWatchLock

void StartWatcher() {
  const int32_t Interval = Runtime().ScanIntervalMs;
  if (Interval <= 0 || gWatcher.joinable()) return;
  {
    std::lock_guard<std::mutex> Guard(gWatchLock);
    gWatchStop = false;
  }
  gWatcher = std::thread([Interval] {
    std::unique_lock<std::mutex> Guard(gWatchLock);
    while (!gWatchWake.wait_for(Guard, std::chrono::milliseconds(Interval), [] { return gWatchStop; })) {
      Guard.unlock();
      try {
        ScanIncomingQueueFolder();
      } catch (...) {
      }
      Guard.lock();
    }
  });
}

void StopWatcher() {
  {
    std::lock_guard<std::mutex> Guard(gWatchLock);
    gWatchStop = true;
  }
  gWatchWake.notify_all();
  if (gWatcher.joinable() && gWatcher.get_id() != std::this_thread::get_id()) gWatcher.join();
}

void Point(const char* Name, const std::string& Base) {
  if (Runtime().Point) Runtime().Point(Name, Base);
}

void LogSystem(uint8_t Service, const std::string& Text, uint8_t Level = 1) {
  WriteLog(0, Service, "SYSTEM", ShortStr(Text), Level);
}

void LogQueueStep(const std::string& Text) {
  if (ServerConfig.QueueDebugLog) WriteLog(0, 20, "SYSTEM", ShortStr(Text), 1);
}

std::string CodeHex(uint8_t Code) { return IntToHexText(Code, false); }

void Count(std::atomic<int32_t>& Counter) {
  if (Runtime().CountersOn) ++Counter;
}

bool FileExists(const std::string& Path) {
  struct stat St;
  return lstat(Path.c_str(), &St) == 0;
}

std::string BareName(const std::string& Path) {
  const size_t Slash = Path.rfind('/');
  return Slash == std::string::npos ? Path : Path.substr(Slash + 1);
}

// The queue folder's name fits every name the queue makes in it.
bool QueueDirUsable() {
  if (IncomingQueueDir.empty()) {
    LogSystem(0, "Incoming queue: no queue folder set");
    return false;
  }
  if (IncomingQueueDir.size() + kLongestBase + 4 > 255) {
    LogSystem(0, "Incoming queue: queue folder name too long: " + IncomingQueueDir);
    return false;
  }
  return true;
}

// Writes Text to a file created exclusively; False (nothing left) when it
// exists or cannot be written whole.
enum class TCreate { Done, Exists, Failed };
// errno says why it failed (ENOSPC for a write that took nothing).
TCreate CreateExclusive(const std::string& Path, const std::string& Text) {
  const int Fd = open(Path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (Fd < 0) return errno == EEXIST ? TCreate::Exists : TCreate::Failed;
  size_t Done = 0;
  int Error = 0;
  while (Done < Text.size()) {
    const ssize_t N = write(Fd, Text.data() + Done, Text.size() - Done);
    if (N <= 0) {
      Error = N < 0 ? errno : ENOSPC;
      break;
    }
    Done += static_cast<size_t>(N);
  }
  if (close(Fd) != 0 && Error == 0) Error = errno;
  const bool Ok = Error == 0 && Done == Text.size();
  if (!Ok) {
    unlink(Path.c_str());
    errno = Error != 0 ? Error : EIO;
  }
  return Ok ? TCreate::Done : TCreate::Failed;
}

// Optional lines after the fourth, each written only when it says
// something (envelopes without them read as before): the accounts the
// message passed through, so a loop is still seen after the queue; the
// mark of a message whose outgoing archive copy its origin made; the
// antivirus copy mark, so the copy is not scanned again. Then the lines of
// a waiting message (TWaitState): the mark of a delivery retry (recipients
// whose copies waited: it goes straight to delivery) with each recipient's
// rule results ("flags,header edits,spam bits;" items, the edits
// percent-encoded), how many times it was made to wait, when it is next
// tried and when it first waited (Unix seconds), and whether the message
// was counted as delivered.
constexpr char kDeliveryPathLine[] = "DeliveryPath=";
constexpr char kOutgoingArchivedLine[] = "OutgoingArchived=1";
constexpr char kAntivirusCopyLine[] = "AntivirusCopy=1";
constexpr char kDeliveryRetryLine[] = "DeliveryRetry=1";
constexpr char kRecipientStateLine[] = "RecipientState=";
constexpr char kDeferralsLine[] = "Deferrals=";
constexpr char kNextAttemptLine[] = "NextAttempt=";
constexpr char kFirstQueuedLine[] = "FirstQueued=";
constexpr char kCountedLine[] = "Counted=1";
constexpr size_t kEnvelopeLines = 13;

// The wait of a queued message whose copies could not all be stored.
struct TWaitState {
  int32_t Deferrals = 0;     // times it was made to wait
  int64_t NextAttempt = 0;   // Unix seconds; 0 none
  int64_t FirstQueued = 0;   // when it first waited; 0 never
  bool Counted = false;      // counted as delivered by an earlier pass
};

// The delay before the Nth try of a waiting message: kStoreRetryFirstDelay,
// doubling, at most kStoreRetryMaxDelay. After kStoreFaultLifetime from its
// first wait a message that still cannot be stored goes back to its sender.
int64_t WaitDelay(int32_t Deferrals) {
  int64_t Delay = kStoreRetryFirstDelay;
  for (int32_t I = 1; I < Deferrals && Delay < kStoreRetryMaxDelay; ++I) Delay *= 2;
  return std::min(Delay, kStoreRetryMaxDelay);
}

int64_t NowSeconds() { return StoreWaitClock(); }

// Unix seconds as "yyyy-mm-dd hh:mm:ss" (UTC).
std::string DateText(int64_t UnixSeconds) {
  const time_t Time = static_cast<time_t>(UnixSeconds);
  struct tm Parts {};
  char Text[32] = "";
  if (gmtime_r(&Time, &Parts) != nullptr) strftime(Text, sizeof Text, "%Y-%m-%d %H:%M:%S", &Parts);
  return Text;
}

std::string EnvelopeText(TSMTPConnection& Conn, const TWaitState* Wait = nullptr) {
  TSMTPImage Image;
  StoreSMTPImage(Conn, Image);
  std::string Line1;
  CompressToBase64(Image.Bytes.data(), static_cast<int32_t>(SMTPImageSize), Line1);
  TShortString IP;
  GetRemoteIP(Conn, IP);
  std::string Line4;
  for (const TSMTPAttribute& A : Conn.Attributes)
    Line4 += URLEncodeText(A.Notify) + "," + URLEncodeText(A.Folder) + "," + std::to_string(A.Action) + ";";
  std::string Text = Line1 + "\r\n" + IP + "\r\n" + Conn.Recipients + "\r\n" + Line4 + "\r\n";
  if (!Conn.DeliveryPath.empty()) Text += kDeliveryPathLine + URLEncodeText(Conn.DeliveryPath) + "\r\n";
  if (Conn.OutgoingArchived) Text += std::string(kOutgoingArchivedLine) + "\r\n";
  if (Conn.AntivirusCopy) Text += std::string(kAntivirusCopyLine) + "\r\n";
  if (Conn.DeliveryRetry) {
    Text += std::string(kDeliveryRetryLine) + "\r\n";
    std::string States;
    for (const TSMTPAttribute& A : Conn.Attributes)
      States += std::to_string(A.Flags) + "," + URLEncodeText(A.HeaderEdits) + "," + std::to_string(A.SpamBits) + ";";
    if (!States.empty()) Text += kRecipientStateLine + States + "\r\n";
  }
  if (Wait != nullptr) {
    if (Wait->Deferrals > 0) Text += kDeferralsLine + std::to_string(Wait->Deferrals) + "\r\n";
    if (Wait->NextAttempt > 0) Text += kNextAttemptLine + std::to_string(Wait->NextAttempt) + "\r\n";
    if (Wait->FirstQueued > 0) Text += kFirstQueuedLine + std::to_string(Wait->FirstQueued) + "\r\n";
    if (Wait->Counted) Text += std::string(kCountedLine) + "\r\n";
  }
  return Text;
}

// The wait lines of the envelope Path (none: all zero).
TWaitState ReadWaitState(const std::string& Path) {
  TWaitState Wait;
  std::ifstream In(Path, std::ios::binary);
  std::string Line;
  for (size_t N = 0; N < kEnvelopeLines && std::getline(In, Line); ++N) {
    if (!Line.empty() && Line.back() == '\r') Line.pop_back();
    if (N < 4) continue;
    if (Line.rfind(kDeferralsLine, 0) == 0)
      Wait.Deferrals = std::max<int32_t>(TextToNum(Line.substr(sizeof kDeferralsLine - 1)), 0);
    else if (Line.rfind(kNextAttemptLine, 0) == 0)
      Wait.NextAttempt = std::strtoll(Line.c_str() + sizeof kNextAttemptLine - 1, nullptr, 10);
    else if (Line.rfind(kFirstQueuedLine, 0) == 0)
      Wait.FirstQueued = std::strtoll(Line.c_str() + sizeof kFirstQueuedLine - 1, nullptr, 10);
    else if (Line == kCountedLine)
      Wait.Counted = true;
  }
  return Wait;
}

// The envelope Path with its wait lines replaced by Wait's, written beside
// it ("<name>.dat$") and renamed over it. False (the envelope as it was)
// when that could not be done.
bool RewriteWaitLines(const std::string& Path, const TWaitState& Wait) {
  std::ifstream In(Path, std::ios::binary);
  if (!In) return false;
  std::string Text, Line;
  for (size_t N = 0; std::getline(In, Line); ++N) {
    if (!Line.empty() && Line.back() == '\r') Line.pop_back();
    if (N >= 4 && (Line.rfind(kDeferralsLine, 0) == 0 || Line.rfind(kNextAttemptLine, 0) == 0 ||
                   Line.rfind(kFirstQueuedLine, 0) == 0 || Line == kCountedLine))
      continue;
    Text += Line + "\r\n";
  }
  In.close();
  TSMTPConnection None;
  const std::string Full = EnvelopeText(None, &Wait);
  // Only the wait lines of an empty record's envelope: what follows its
  // fourth line.
  size_t At = 0;
  for (int I = 0; I < 4 && At != std::string::npos; ++I) At = Full.find("\r\n", At) + 2;
  Text += Full.substr(At);
  const std::string Temp = Path + "$";
  unlink(Temp.c_str());
  if (CreateExclusive(Temp, Text) != TCreate::Done) return false;
  if (rename(Temp.c_str(), Path.c_str()) == 0) return true;
  unlink(Temp.c_str());
  return false;
}

// Claims a base name in the queue folder by creating its ".dat" with the
// envelope (with Wait's lines); '' when none could be claimed (noted as a
// store fault when the envelope could not be written).
std::string ClaimQueueName(TSMTPConnection& Conn, const TWaitState* Wait = nullptr) {
  const std::string Envelope = EnvelopeText(Conn, Wait);
  std::mt19937_64 Random{std::random_device{}()};
  for (int Draw = 0; Draw < kPlainDraws + kSuffixDraws; ++Draw) {
    TShortString Name;
    GetUniqueFileName("", ".tmp", true, Name);
    if (Name.size() <= 4) return "";
    std::string Base = IncomingQueueDir + Name.substr(0, Name.size() - 4);
    if (Draw >= kPlainDraws) {
      char Suffix[9];
      snprintf(Suffix, sizeof Suffix, "%08X", static_cast<unsigned>(Random() & 0xFFFFFFFFu));
      Base += Suffix;
    }
    if (FileExists(Base + ".tmp") || FileExists(Base + ".tm$") || FileExists(Base + ".jnl") ||
        FileExists(Base + ".wai"))
      continue;
    switch (CreateExclusive(Base + ".dat", Envelope)) {
      case TCreate::Done:
        return Base;
      case TCreate::Exists:
        continue;
      case TCreate::Failed: {
        const int Error = errno;
        LogSystem(0, "Incoming queue: cannot write " + Base + ".dat");
        NoteStoreFault(Base + ".dat", Error);
        return "";
      }
    }
  }
  LogSystem(0, "Incoming queue: no free queue name");
  NoteStoreFault("a name in " + IncomingQueueDir, EEXIST);
  return "";
}

// ---- journal ----
// "<name>.jnl": "A n" (n attempts that did not finish), "S" (an attempt
// began), "W work file" (a store began writing it; a work folder, such as
// the antivirus check's, ends in "/"), "F counted file" (a mailbox file
// about to change in place, outside the transaction: its folder is
// measured anew when the attempt is recovered), "R kind<TAB>temporary
// <TAB>final<TAB>deferral date" (a rename held for the commit), "U n" (the
// renames recorded after the first n were rolled back: a recipient whose
// store failed; they are never published and their temporary files go),
// "C" (committed), "H" (its files undone, the message goes to "hold/"),
// each line ended by CR LF. Other lines (the mailbox totals' "M..." lines
// of older versions) are passed over.
struct TJournal {
  int32_t Attempts = 0;
  bool Started = false;
  bool Committed = false;
  bool Held = false;
  std::vector<TPendingRename> Renames;
  std::vector<TPendingRename> Dropped;  // rolled back ("U")
  std::vector<std::string> WorkFiles;
  std::vector<std::string> CountedFiles;
};

TJournal ReadJournal(const std::string& Path) {
  TJournal J;
  std::ifstream In(Path, std::ios::binary);
  std::string Line;
  while (std::getline(In, Line)) {
    if (!Line.empty() && Line.back() == '\r') Line.pop_back();
    if (Line.rfind("A ", 0) == 0) {
      J.Attempts = TextToNum(Line.substr(2));
    } else if (Line == "S") {
      J.Started = true;
    } else if (Line.rfind("W ", 0) == 0) {
      J.WorkFiles.push_back(Line.substr(2));
    } else if (Line.rfind("F ", 0) == 0) {
      J.CountedFiles.push_back(Line.substr(2));
    } else if (Line == "C") {
      J.Committed = true;
    } else if (Line == "H") {
      J.Held = true;
    } else if (Line.rfind("U ", 0) == 0) {
      const size_t Kept = static_cast<size_t>(std::max<int64_t>(TextToNum(Line.substr(2)), 0));
      if (Kept < J.Renames.size()) {
        J.Dropped.insert(J.Dropped.end(), J.Renames.begin() + static_cast<std::ptrdiff_t>(Kept), J.Renames.end());
        J.Renames.resize(Kept);
      }
    } else if (Line.rfind("R ", 0) == 0) {
      const size_t T1 = Line.find('\t'), T2 = T1 == std::string::npos ? T1 : Line.find('\t', T1 + 1);
      if (T2 == std::string::npos) continue;
      const size_t T3 = Line.find('\t', T2 + 1);
      TPendingRename R;
      R.Kind = static_cast<TPublishKind>(TextToNum(Line.substr(2, T1 - 2)));
      R.TempName = Line.substr(T1 + 1, T2 - T1 - 1);
      R.FinalName = Line.substr(T2 + 1, T3 == std::string::npos ? std::string::npos : T3 - T2 - 1);
      if (T3 != std::string::npos) R.Deferred = std::strtod(Line.c_str() + T3 + 1, nullptr);
      J.Renames.push_back(R);
    }
  }
  return J;
}

// A journal held open for the lines of one attempt (opened at the first).
class TJournalFile {
 public:
  explicit TJournalFile(std::string Path) : FPath(std::move(Path)) {}
  ~TJournalFile() {
    if (FFd >= 0) close(FFd);
  }
  TJournalFile(const TJournalFile&) = delete;
  TJournalFile& operator=(const TJournalFile&) = delete;

  bool Append(const std::string& Line) {
    if (FFd < 0) FFd = open(FPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (FFd < 0) return false;
    const std::string Text = Line + "\r\n";
    return write(FFd, Text.data(), Text.size()) == static_cast<ssize_t>(Text.size());
  }

 private:
  std::string FPath;
  int FFd = -1;
};

bool WriteAttempts(const std::string& Path, int32_t Attempts) {
  const std::string Temp = Path + "$";
  unlink(Temp.c_str());
  if (CreateExclusive(Temp, "A " + std::to_string(Attempts) + "\r\n") != TCreate::Done) return false;
  return rename(Temp.c_str(), Path.c_str()) == 0;
}

void RemoveQuiet(const std::string& Path) { unlink(Path.c_str()); }

void RemoveTree(const std::string& Path) {
  std::error_code Ignored;
  std::filesystem::remove_all(Path, Ignored);
}

// Whether the file was modified within the last kYoungSeconds by the
// server's clock (or after its now).
constexpr int64_t kYoungSeconds = 60;
bool WrittenLately(const std::string& Path) {
  struct stat St;
  if (stat(Path.c_str(), &St) != 0) return false;
  int64_t Now = 0, Nanos = 0;
  platform::FileTimeToUnix(platform::GetSystemTimeAsFileTime(), Now, Nanos);
  return static_cast<int64_t>(St.st_mtime) > Now - kYoungSeconds;
}

// Moves the message Message (any of the queue's names) and Base's envelope
// to IncomingQueueDir + Folder, as "<name>.tmp" and "<name>.dat".
void SetAside(const std::string& Base, const std::string& Message, const std::string& Folder,
              const std::string& Why) {
  const std::string Dir = IncomingQueueDir + Folder;
  ForceDirs(Dir, false);
  const std::string Bare = BareName(Base);
  if (FileExists(Base + ".dat")) rename((Base + ".dat").c_str(), (Dir + Bare + ".dat").c_str());
  if (!Message.empty() && FileExists(Message)) rename(Message.c_str(), (Dir + Bare + ".tmp").c_str());
  LogSystem(0, "Incoming queue: " + Bare + " moved to " + Folder + ": " + Why);
}

// The envelope of a message queued by a pass (a rename into the queue
// folder to "<name>.tmp", or "<name>.wai" for a waiting entry); '' for
// other renames.
std::string QueuedEnvelope(const TPendingRename& R) {
  if (R.Kind != TPublishKind::CopyFile || R.FinalName.size() <= 4 || R.FinalName.rfind(IncomingQueueDir, 0) != 0)
    return "";
  const std::string Ext = R.FinalName.substr(R.FinalName.size() - 4);
  if (Ext != ".tmp" && Ext != ".wai") return "";
  return R.FinalName.substr(0, R.FinalName.size() - 4) + ".dat";
}

// Removes the temporary file of a rename that is not to be done; a queued
// message that was not made visible leaves its envelope too.
void RemoveUnpublished(const TPendingRename& R) {
  RemoveQuiet(R.TempName);
  const std::string Envelope = QueuedEnvelope(R);
  if (!Envelope.empty()) RemoveQuiet(Envelope);
}

// Removes the temporary files of an attempt that is not committed.
void RemoveAttemptFiles(const TJournal& J, std::set<std::string>* Folders) {
  for (const std::string& Work : J.WorkFiles) {
    // A work folder (named with its "/") goes with what it holds.
    if (!Work.empty() && Work.back() == '/') {
      RemoveTree(Work);
      continue;
    }
    RemoveQuiet(Work);
    // A message this attempt was queueing leaves its envelope too.
    if (Work.size() > 3 && Work.compare(Work.size() - 3, 3, ".in") == 0 && Work.rfind(IncomingQueueDir, 0) == 0)
      RemoveQuiet(Work.substr(0, Work.size() - 3) + ".dat");
  }
  for (const std::vector<TPendingRename>* List : {&J.Renames, &J.Dropped})
    for (const TPendingRename& R : *List) {
      RemoveUnpublished(R);
      if (Folders != nullptr && R.Kind == TPublishKind::MailboxMessage)
        Folders->insert(R.FinalName.substr(0, R.FinalName.rfind('/') + 1));
    }
}

// The claimed message of Base: its original when there is one, else the
// claimed file.
std::string ClaimedMessage(const std::string& Base) {
  return FileExists(Base + ".org") ? Base + ".org" : Base + ".tm$";
}

// The claimed message of Base back as "<name>.tmp", where any thread may
// take it again.
void ReleaseClaim(const std::string& Base) {
  const std::string Message = ClaimedMessage(Base);
  rename(Message.c_str(), (Base + ".tmp").c_str());
  RemoveQuiet(Base + ".tm$");
}

// When this process next tries each waiting message ("<name>.wai") it
// made wait or found (base name => Unix seconds), under global lock 1: a
// message whose envelope could not take its wait lines waits by this.
std::map<std::string, int64_t> gDue;

// The claimed message of Base waits (a store fault it met outside its
// recipients, or a journal that could not be written): back as
// "<name>.wai" after its envelope took the next wait (best effort: a
// full queue folder keeps the old lines, and this process the time), not
// counted as an attempt. Its next try comes after the growing delay.
void WaitWholeMessage(const std::string& Base, const TWaitState& Wait, const std::string& Why) {
  const int64_t Now = NowSeconds();
  TWaitState Next = Wait;
  ++Next.Deferrals;
  if (Next.FirstQueued <= 0) Next.FirstQueued = Now;
  Next.NextAttempt = Now + WaitDelay(Next.Deferrals);
  RewriteWaitLines(Base + ".dat", Next);
  const std::string Message = ClaimedMessage(Base);
  if (rename(Message.c_str(), (Base + ".wai").c_str()) != 0) rename(Message.c_str(), (Base + ".tmp").c_str());
  RemoveQuiet(Base + ".tm$");
  {
    TGlobalLockGuard Guard(lkIncomingQueue);
    gDue[Base] = Next.NextAttempt;
  }
  LogSystem(0, "Incoming queue: " + BareName(Base) + " waits until " + DateText(Next.NextAttempt) + " UTC: " + Why);
}

// Moves the claimed message of Base with its envelope to Folder and ends
// its journal.
void SetClaimAside(const std::string& Base, const std::string& Folder, const std::string& Why) {
  SetAside(Base, ClaimedMessage(Base), Folder, Why);
  RemoveQuiet(Base + ".tm$");
  RemoveQuiet(Base + ".jnl");
}

// The message of an attempt that did not finish goes back as ".tmp" (its
// temporary files removed) with the attempt counted, in the journal before
// the message is released; the third goes to "bad/". True when it waits in
// the queue again.
bool UndoAttempt(const std::string& Base, const TJournal& J, std::set<std::string>* Folders) {
  RemoveAttemptFiles(J, Folders);
  const int32_t Attempts = J.Attempts + 1;
  if (Attempts >= kMaxAttempts) {
    SetClaimAside(Base, "bad/", "attempt " + std::to_string(Attempts) + " did not finish");
    return false;
  }
  WriteAttempts(Base + ".jnl", Attempts);
  ReleaseClaim(Base);
  return true;
}

// A message whose scan could not run goes with its envelope to "hold/"
// once the files of its attempt are gone (journal line "H"); moved back, it
// starts afresh.
void FinishHold(const std::string& Base, const TJournal& J) {
  RemoveAttemptFiles(J, nullptr);
  SetClaimAside(Base, "hold/", "the antivirus scan failed");
}

// A committed attempt: the renames not yet done are done, the queue's files
// go. True when a list job got its name here (its threads are not started
// yet). After a kill (AfterKill), or when the commit could not do every
// rename, the delivery is finished from the journal
// (FinishCommittedDelivery: the folders of its mailbox files are measured
// anew, whether the kill came before, between or after the renames and the
// totals, and whatever scans ran since).
bool FinishAttempt(const std::string& Base, const TJournal& J, std::set<std::string>* Folders, bool AfterKill) {
  bool ListJob = false;
  // A work file still there after the commit was never published.
  for (const std::string& Work : J.WorkFiles) {
    bool Recorded = false;
    for (const TPendingRename& R : J.Renames) Recorded = Recorded || R.TempName == Work;
    if (!Recorded) RemoveQuiet(Work);
  }
  // A rename rolled back before the commit is never done.
  for (const TPendingRename& D : J.Dropped) {
    bool Kept = false;
    for (const TPendingRename& R : J.Renames) Kept = Kept || R.TempName == D.TempName;
    if (!Kept) RemoveUnpublished(D);
  }
  bool Left = AfterKill;
  for (const TPendingRename& R : J.Renames) {
    Left = Left || FileExists(R.TempName);
    if (Folders != nullptr && R.Kind == TPublishKind::MailboxMessage)
      Folders->insert(R.FinalName.substr(0, R.FinalName.rfind('/') + 1));
  }
  if (Left)
    FinishCommittedDelivery(J.Renames,
                            [&](const TPendingRename& R) { ListJob = ListJob || R.Kind == TPublishKind::ListJob; });
  RemoveQuiet(Base + ".org");
  RemoveQuiet(Base + ".tm$");
  RemoveQuiet(Base + ".dat");
  RemoveQuiet(Base + ".jnl");
  return ListJob;
}

// ---- the pipeline's per-message state ----
struct TPassState {
  bool Held = false;  // the scanners could not scan it: to "hold/"
  TWaitState Wait;    // the message's wait so far (its envelope's lines)
  bool Delivered = false;   // handed to delivery (or deleted by a verdict)
  bool StoredAny = false;   // a recipient's copy was stored
  bool Waiting = false;     // a recipient's copy waits
  bool KeepFailed = false;  // the waiting entry could not be written
  // What became of the recipients, for the log: the stored and refused
  // ones, then one line for each that waits.
  std::vector<std::string> Outcome;
};
thread_local TPassState* tPass = nullptr;

std::string ErrorText(const TStoreFault& Fault) {
  return Fault.What + ": " + std::strerror(Fault.Error == 0 ? EIO : Fault.Error);
}


// What the pass's delivery made of each recipient of Conn: stored (or
// queued on), waiting, refused; Pass's outcome, for the pass's log line.
void NoteOutcome(const TSMTPConnection& Conn, const TDeliveryTransaction* T, TPassState& Pass) {
  const size_t Count = Conn.RecipientCount;
  std::vector<char> Kind(Count, 's');
  std::vector<std::string> Why(Count);
  if (T != nullptr) {
    for (const TDeferredRecipient& D : T->DeferredRecipients())
      if (D.Index < Count) {
        Kind[D.Index] = 'w';
        Why[D.Index] = ErrorText(D.Fault);
      }
    for (uint16_t I : T->RefusedRecipients())
      if (I < Count && Kind[I] == 's') Kind[I] = 'r';
  }
  std::string Stored, Refused;
  std::vector<std::string> Waiting;
  for (size_t I = 0; I < Count; ++I) {
    std::string Item;
    GetListItem(Conn.Recipients, static_cast<int32_t>(I), Item);
    const uint8_t Action = I < Conn.Attributes.size() ? Conn.Attributes[I].Action : 0;
    if (Kind[I] == 's' && (Action == 1 || Action == 4)) Kind[I] = 'r';
    if (Kind[I] == 's') Stored += (Stored.empty() ? "" : ", ") + Item;
    if (Kind[I] == 'w') Waiting.push_back("waiting " + Item + ": " + Why[I]);
    if (Kind[I] == 'r') Refused += (Refused.empty() ? "" : ", ") + Item;
  }
  Pass.StoredAny = !Stored.empty();
  Pass.Waiting = !Waiting.empty();
  Pass.Outcome = {"stored " + (Stored.empty() ? std::string("none") : Stored) +
                  (Refused.empty() ? std::string() : "; refused " + Refused)};
  Pass.Outcome.insert(Pass.Outcome.end(), Waiting.begin(), Waiting.end());
}

// The failure notice of recipients that waited their lifetime: the sender
// learns each of them and why its copy could not be stored. True when it
// was sent, or needs no sending (the null sender, the notice policy);
// False when it could not be stored either (then nothing of it stays).
bool ReturnToSender(TSMTPConnection& Conn, TDeliveryTransaction& T, const std::vector<TDeferredRecipient>& Deferred,
                    int64_t FirstQueued) {
  std::string Recipients, Reason;
  for (const TDeferredRecipient& D : Deferred) {
    Recipients += D.Address + ";";
    Reason += (Reason.empty() ? "" : "; ") + D.Address + ": " + ErrorText(D.Fault);
  }
  Reason = "The message could not be stored since " + DateText(FirstQueued) + " UTC: " + Reason;
  const TDeliveryTransaction::TMark Mark = T.Mark();
  // The notice's own delivery is nested: its faults are the pass's to see.
  ++T.DeliveryDepth;
  try {
    SendFailureNotification(Conn, Recipients, "5.3.0", Reason);
  } catch (const std::exception& E) {
    NoteStoreFault(std::string("the failure notice (") + E.what() + ")", EIO);
  } catch (...) {
    NoteStoreFault("the failure notice", EIO);
  }
  --T.DeliveryDepth;
  if (!T.FaultedSince(Mark)) return true;
  T.RollbackTo(Mark);
  T.AbsorbFaultsSince(Mark);
  return false;
}

// The recipients of the pass's delivery whose copies could not be stored
// wait: a new queue entry "<name>.wai" + "<name>.dat" in the queue folder,
// written in the pass's transaction (published by its commit, so a kill
// neither loses nor doubles it), holds the delivered message and an
// envelope naming only them (with their attributes and rule results),
// marked as a delivery retry and with the wait's lines. After the lifetime
// they go back to the sender instead. A waiting entry that cannot be
// written leaves the whole pass to wait (Pass.KeepFailed; its fault noted).
void KeepDeferred(TSMTPConnection& Conn, TDeliveryTransaction& T, TPassState& Pass) {
  const std::vector<TDeferredRecipient> Deferred = T.DeferredRecipients();
  if (Deferred.empty()) return;
  const int64_t Now = NowSeconds();
  TWaitState Next;
  Next.Deferrals = Pass.Wait.Deferrals + 1;
  Next.FirstQueued = Pass.Wait.FirstQueued > 0 ? Pass.Wait.FirstQueued : Now;
  Next.NextAttempt = Now + WaitDelay(Next.Deferrals);
  Next.Counted = Pass.Wait.Counted || Pass.StoredAny;
  if (Now >= Next.FirstQueued + kStoreFaultLifetime) {
    if (ReturnToSender(Conn, T, Deferred, Next.FirstQueued)) {
      Pass.Outcome.push_back("returned to the sender: waiting since " + DateText(Next.FirstQueued) + " UTC");
      return;
    }
  }
  std::unique_ptr<TSMTPConnection> Wait;
  try {
    Wait = std::make_unique<TSMTPConnection>(Conn);
  } catch (...) {
    NoteStoreFault("the waiting entry of " + Conn.SessionID, ENOMEM);
    Pass.KeepFailed = true;
    return;
  }
  Wait->Recipients.clear();
  Wait->Attributes.clear();
  Wait->RecipientCount = 0;
  for (const TDeferredRecipient& D : Deferred) {
    Wait->Recipients += D.Address + ";";
    Wait->Attributes.push_back(D.Index < Conn.Attributes.size() ? Conn.Attributes[D.Index] : TSMTPAttribute());
    ++Wait->RecipientCount;
  }
  // The first delivery ran the pipeline and made the sender's and the
  // outgoing archive copies.
  Wait->DeliveryRetry = true;
  Wait->OutgoingArchived = true;
  const std::string Base = ClaimQueueName(*Wait, &Next);
  if (Base.empty()) {
    Pass.KeepFailed = true;
    return;
  }
  const std::string Incoming = Base + ".in";
  NoteDeliveryWorkFile(Incoming);
  errno = 0;
  bool Written = CopyFileAccounted(Conn.FileName, Incoming, false, false);
  const int Error = errno;
  if (Written) Written = T.Record({Incoming, Base + ".wai", TPublishKind::CopyFile});
  if (!Written) {
    RemoveQuiet(Incoming);
    RemoveQuiet(Base + ".dat");
    NoteStoreFault(Incoming, Error);
    Pass.KeepFailed = true;
    return;
  }
  Pass.Outcome.push_back("they wait as " + BareName(Base) + " until " + DateText(Next.NextAttempt) + " UTC");
}

// The queue's delivery slot is filled: a pass without it would take "not
// available" for its outcome.
bool DeliverySlotFilled() { return static_cast<bool>(CoreServiceHooks().DeliverMessage); }

// The antivirus stage; False when the message fails.
bool RunAntivirus(TSMTPConnection& Conn, TQueueResult& Result, uint32_t& Reasons, bool Queued) {
  LogQueueStep("Antivirus begin");
  bool Passed = true;
  // An antivirus copy, or a message made from one, was found infected and
  // sent on on purpose: scanned again it would be copied and reported again.
  if (Conn.AntivirusCopy) {
    LogQueueStep("Antivirus skipped: an antivirus copy");
  } else if (NotBypassed(Conn, ConfigPath + "virusbypass.dat", "", "")) {
    int32_t Flags = 0;
    bool ScanFailed = false;
    const bool Infected = CheckMessageViruses(&Conn, Conn.FileName, Flags, 0, &ScanFailed);
    if (Infected) {
      Count(Runtime().Viruses);
      if (ServerConfig.AntivirusAction == 3) {
        Conn.Deleted = true;
        Reasons |= 0x100;
      } else {
        Result.Code = 4;
        Passed = false;
      }
    } else if (ScanFailed) {
      LogSystem(0, "Incoming queue: message " + BareName(Conn.FileName) + " could not be scanned");
      if (Queued && tPass != nullptr) tPass->Held = true;
      Result.Code = 1;
      Passed = false;
    }
  }
  LogQueueStep("Antivirus end [" + CodeHex(Result.Code) + "]");
  return Passed;
}

// A stage left a header block the readers cannot take (an edit was refused
// or would be): the message cannot be processed.
bool HeaderStillFits(TSMTPConnection& Conn, TQueueResult& Result, const char* Stage) {
  if (MessageHeaderBlockFits(Conn.FileName)) return true;
  LogSystem(0, std::string("Incoming queue: header block too large after ") + Stage + ": " + Conn.SessionID);
  Result.Code = 1;
  return false;
}

void SendBounce(TSMTPConnection& Conn, const TQueueResult& Result) {
  if (!ShouldNotifySender(Conn)) return;
  if (ExtractAddress(Conn.MailFrom, true, false, false).empty()) return;
  const TServerConfig& C = ServerConfig;
  TShortString PrimaryDomain;
  GetDomainByIndex(0, PrimaryDomain);
  std::string From = C.PostmasterTitle.substr(0, 32);
  From = (From + " ").substr(0, 33);
  From = (From + "<" + C.PostmasterName).substr(0, 64);
  From = (From + "@" + PrimaryDomain + ">").substr(0, 65);
  const std::string Subject = "Returned mail: response error";

  TShortString ReportFile;
  if (!ClaimDeliveryTempFile(ReportFile)) return;
  std::ofstream F(ReportFile, std::ios::binary | std::ios::trunc);
  if (!F) {
    std::remove(ReportFile.c_str());
    return;
  }
  std::string Head;
  WriteMessageHeaders(Head, ShortStr(From), Conn.MailFrom, "", Conn.Socket, true, false, false);
  std::string Boundary;
  MakeReportBoundary(Conn.FileName, Boundary);
  const std::string BoundaryLine = "--" + Boundary;
  std::string Out = Head;
  Out += "Subject: " + Subject + "\r\n";
  Out += "MIME-Version: 1.0\r\n";
  Out += "Content-Type: multipart/report; report-type=delivery-status; boundary=\"" + Boundary + "\"\r\n\r\n";
  Out += BoundaryLine + "\r\n\r\n";
  Out += "The original message was received at " + RFC822DateNow(false, false) + "\r\n\r\n";
  Out += "  ----- The following addresses had permanent fatal errors -----\r\n";
  for (int32_t i = 0; i < Conn.RecipientCount; ++i) {
    std::string Item;
    GetListItem(Conn.Recipients, i, Item);
    Out += Item + "\r\n";
  }
  Out += "\r\n  ----- Transcript of session follows -----\r\n";
  Out += "<<< " + Result.Text + "\r\n\r\n";
  F << Out;
  WriteDeliveryStatus(Conn, F, ShortStr(BoundaryLine), false, ReportFile);

  // A notice to the sender: the refused message's delivery path may hold
  // the sender's own account (a forward of the sender's own mail).
  TSMTPConnection Bounce;
  DeriveConnection(Conn, Bounce, TDerivedKind::Notice);
  Bounce.MailFrom = "<>";
  Bounce.FileName = ReportFile;
  Bounce.ListPostCheck = true;
  SendToRecipients(Bounce, Conn.MailFrom, true, false);
  ResetConnection(Bounce, true);
}

void RejectQueuedMessage(TSMTPConnection& Conn, TQueueResult& Result, const TShortString& ReplyText, bool ReplySet,
                         bool Queued, bool ResetAfter, bool Notify) {
  LogQueueStep("Failure [" + CodeHex(Result.Code) + "]");
  Conn.State = csEmpty;
  switch (Result.Code) {
    case 2:
      Result.Text = "554 5.3.4 Message size exceeds fixed maximum message size";
      break;
    case 3:
      if (ReplySet && !ReplyText.empty())
        Result.Text = ReplyText;
      else
        Result.Text = ShortStr(Trim("554 5.7.1 Message cannot be accepted, content filter rejection " +
                                              ReplyText));
      break;
    case 4: {
      std::string Name;
      if (!Conn.VirusName.empty()) Name = ("'" + Conn.VirusName + "'").substr(0, 64);
      Result.Text = ShortStr(Trim("554 5.7.1 Message cannot be accepted, virus found " + Name));
      break;
    }
    case 5:
    case 6:
      Result.Text = ReplyText.empty() ? TShortString("554 5.7.1 Message cannot be accepted, rules rejection")
                                      : ReplyText;
      break;
    case 7:
      Result.Text = "554 5.7.1 Message cannot be accepted, spam rejection";
      break;
    default:
      Result.Text = "451 4.3.5 Requested action aborted: local error processing";
      break;
  }
  const bool Held = tPass != nullptr && tPass->Held;
  if ((Queued || Notify) && !Held) SendBounce(Conn, Result);
  // A held message's original stays with the queue; this is the working copy.
  DeleteFileAccounted(Conn.FileName);
  if (ResetAfter) ResetConnection(Conn, false);
}

bool DeliverQueuedMessage(TSMTPConnection& Conn, TQueueResult& Result, uint32_t Reasons,
                          const TShortString& ReplyText, bool ReplySet, bool ResetAfter) {
  LogQueueStep("Delivery");
  Conn.State = csReady;
  // In a pass the message counts once its pass is committed (a copy
  // stored, or nothing left to wait).
  if (tPass == nullptr)
    Count(Runtime().Delivered);
  else
    tPass->Delivered = true;
  if (!Conn.Deleted) {
    // The message's own delivery is the outermost of the pass: what the
    // stages before it delivered ran nested, and a store fault of theirs
    // leaves the whole pass to wait.
    TDeliveryTransaction* T = tPass != nullptr ? CurrentDeliveryTransaction() : nullptr;
    const int Depth = T != nullptr ? T->DeliveryDepth : 0;
    if (T != nullptr) T->DeliveryDepth = 0;
    bool Done = false;
    try {
      Done = CoreServicesUnit::DeliverMessage(Conn, true, false, "", true);
    } catch (...) {
      if (T != nullptr) T->DeliveryDepth = Depth;
      throw;
    }
    if (T != nullptr) T->DeliveryDepth = Depth;
    if (!Done && (T == nullptr || T->DeferredRecipients().empty()))
      LogSystem(12, "SMTP Server Local delivery error, check your settings, disk space and directory permissions");
    if (T != nullptr) {
      NoteOutcome(Conn, T, *tPass);
      KeepDeferred(Conn, *T, *tPass);
    }
    if (ResetAfter) ResetConnection(Conn, false);
  } else {
    DeleteFileAccounted(Conn.FileName);
    TShortString IP;
    GetRemoteIP(Conn, IP);
    if (Conn.SpamAction == 4) {
      WriteLog(0, 0, IP, "Message quarantined", 1);
    } else {
      TShortString Why;
      CoreServicesUnit::SpamReasonText(static_cast<uint16_t>(Reasons), &Conn, Why);
      WriteLog(0, 0, IP, ShortStr(Trim("Message deleted by " + Why + ": " + ReplyText)), 1);
    }
  }
  if (ReplySet) Result.Text = ReplyText;
  return true;
}

}  // namespace

TIncomingQueueRuntime& IncomingQueue() { return Runtime(); }

bool QueueEnvelopeFile(TSMTPConnection& Conn, const TShortString& FileName, bool Load) {
  if (!Load) {
    std::ofstream Out(FileName, std::ios::binary | std::ios::trunc);
    Out << EnvelopeText(Conn);
    Out.close();
    return static_cast<bool>(Out);
  }
  std::ifstream In(FileName, std::ios::binary);
  if (!In) return false;
  std::vector<std::string> Lines;
  std::string Line;
  while (Lines.size() < kEnvelopeLines && std::getline(In, Line)) Lines.push_back(Trim(Line));
  Lines.resize(kEnvelopeLines);

  std::string Bytes;
  if (!InflateFromBase64(Lines[0], Bytes, SMTPImageSize) || Bytes.size() != SMTPImageSize) return false;
  TSMTPImage Image;
  std::memcpy(Image.Bytes.data(), Bytes.data(), SMTPImageSize);
  using namespace SMTPImageField;
  for (const TStringField& F : {HeloName, MailFrom, SessionID, DeadAddressFile, SourceSessionID,
                                SenderAccountAddress})
    if (Image.Bytes[F.Offset] > F.Max) return false;

  Conn = TSMTPConnection();
  LoadSMTPImage(Image, Conn);
  Conn.RemoteIP = Lines[1].substr(0, 63);
  Conn.Recipients = Lines[2];
  for (size_t I = 4; I < Lines.size(); ++I) {
    if (Lines[I].rfind(kDeliveryPathLine, 0) == 0)
      Conn.DeliveryPath = URLDecodeText(Lines[I].substr(sizeof kDeliveryPathLine - 1), false);
    else if (Lines[I] == kOutgoingArchivedLine)
      Conn.OutgoingArchived = true;
    else if (Lines[I] == kAntivirusCopyLine)
      Conn.AntivirusCopy = true;
    else if (Lines[I] == kDeliveryRetryLine)
      Conn.DeliveryRetry = true;
  }
  const std::string& Attrs = Lines[3];
  size_t Start = 0;
  while (Start < Attrs.size()) {
    size_t End = Attrs.find(';', Start);
    if (End == std::string::npos) End = Attrs.size();
    const std::string Item = Attrs.substr(Start, End - Start);
    Start = End + 1;
    TSMTPAttribute A;
    const size_t C1 = Item.find(',');
    const size_t C2 = C1 == std::string::npos ? C1 : Item.find(',', C1 + 1);
    A.Notify = URLDecodeText(Item.substr(0, C1), false);
    if (C1 != std::string::npos)
      A.Folder = URLDecodeText(Item.substr(C1 + 1, C2 == std::string::npos ? std::string::npos : C2 - C1 - 1), false);
    if (C2 != std::string::npos) A.Action = static_cast<uint8_t>(TextToNum(Item.substr(C2 + 1)));
    Conn.Attributes.push_back(A);
  }
  // A delivery retry's recipients keep what the rules gave each of them.
  for (size_t I = 4; Conn.DeliveryRetry && I < Lines.size(); ++I) {
    if (Lines[I].rfind(kRecipientStateLine, 0) != 0) continue;
    const std::string States = Lines[I].substr(sizeof kRecipientStateLine - 1);
    size_t Index = 0;
    for (size_t From = 0; From < States.size(); ++Index) {
      size_t End = States.find(';', From);
      if (End == std::string::npos) End = States.size();
      const std::string Item = States.substr(From, End - From);
      From = End + 1;
      if (Index >= Conn.Attributes.size()) Conn.Attributes.resize(Index + 1);
      TSMTPAttribute& A = Conn.Attributes[Index];
      const size_t C1 = Item.find(',');
      const size_t C2 = C1 == std::string::npos ? C1 : Item.find(',', C1 + 1);
      A.Flags = TextToNum(Item.substr(0, C1));
      if (C1 != std::string::npos)
        A.HeaderEdits =
            URLDecodeText(Item.substr(C1 + 1, C2 == std::string::npos ? std::string::npos : C2 - C1 - 1), false);
      if (C2 != std::string::npos) A.SpamBits = static_cast<uint16_t>(TextToNum(Item.substr(C2 + 1)));
    }
  }
  return true;
}

bool WriteQueueFiles(TSMTPConnection& Conn, bool Reset, bool Move) {
  if (Conn.Depth >= kMaxDepth) {
    LogSystem(0, "Incoming queue: message " + Conn.SessionID + " nested " + std::to_string(Conn.Depth) +
                     " deep, not queued");
    if (Move) DeleteFileAccounted(Conn.FileName);
    if (Reset) ResetConnection(Conn, false);
    return false;
  }
  if (!QueueDirUsable()) return false;
  ForceDirs(IncomingQueueDir, false);
  const std::string Base = ClaimQueueName(Conn);
  if (Base.empty()) return false;
  // The message goes in under a name no thread takes, then gets its ".tmp".
  // Announced before anything else, so the owner's recovery removes it with
  // its envelope.
  const std::string Incoming = Base + ".in";
  const std::string Message = Base + ".tmp";
  NoteDeliveryWorkFile(Incoming);
  Point("enveloped", Base);

  errno = 0;
  const bool Placed = Move ? MoveFileAccounted(Conn.FileName, Incoming, false)
                           : CopyFileAccounted(Conn.FileName, Incoming, false, false);
  bool Queued = Placed;
  TDeliveryTransaction* Transaction = CurrentDeliveryTransaction();
  if (Placed && Transaction != nullptr) {
    Queued = Transaction->Record({Incoming, Message, TPublishKind::CopyFile});
  } else if (Placed) {
    Queued = rename(Incoming.c_str(), Message.c_str()) == 0;
  }
  if (!Queued) {
    const int Error = errno;
    if (Placed && Move) rename(Incoming.c_str(), std::string(Conn.FileName).c_str());
    RemoveQuiet(Incoming);
    RemoveQuiet(Base + ".dat");
    LogSystem(0, "Incoming queue: cannot place the message " + Conn.FileName);
    // The caller's delivery waits: the message is not in the queue.
    NoteStoreFault(Message, Error);
    return false;
  }
  // Queued inside a transaction, the message becomes a ".tmp" with the
  // commit's renames: a thread started before them would find nothing.
  if (Transaction != nullptr) {
    std::function<void()> Previous = Transaction->OnCommitted;
    Transaction->OnCommitted = [Previous] {
      if (Previous) Previous();
      StartIncomingQueueThread();
    };
  } else {
    StartIncomingQueueThread();
  }
  if (Reset) ResetConnection(Conn, false);
  return true;
}

bool EnqueueIncoming(TSMTPConnection& Conn, bool Reset, const std::string& Recipients, bool Move) {
  if (Recipients.empty()) {
    if (Conn.RecipientCount == 0 || Trim(Conn.Recipients).empty()) {
      LogSystem(0, "Incoming queue: no usable recipient in the message " + Conn.SessionID);
      return false;
    }
    ++Conn.Depth;
    const bool Result = WriteQueueFiles(Conn, Reset, Move);
    if (Conn.Depth > 0) --Conn.Depth;
    return Result;
  }
  std::unique_ptr<TSMTPConnection> Copy;
  try {
    Copy = std::make_unique<TSMTPConnection>(Conn);
  } catch (...) {
    return false;
  }
  SetRecipients(*Copy, Recipients, false);
  if (Copy->Recipients.empty()) {
    LogSystem(0, "Incoming queue: no usable recipient in " + Recipients);
    return false;
  }
  ++Copy->Depth;
  return WriteQueueFiles(*Copy, Reset, Move);
}

void ScanIncomingQueueFolder() {
  if (IncomingQueueDir.empty() || gRefused) return;
  std::vector<std::string> Waiting;
  bool Ready = false;
  if (DIR* D = opendir(std::string(IncomingQueueDir).c_str())) {
    while (const dirent* E = readdir(D)) {
      const std::string Name = E->d_name;
      if (Name.size() <= 4) continue;
      const std::string Ext = Name.substr(Name.size() - 4);
      if (Ext == ".wai") Waiting.push_back(IncomingQueueDir + Name.substr(0, Name.size() - 4));
      if (Ext == ".tmp") Ready = true;
    }
    closedir(D);
  }
  const int64_t Now = NowSeconds();
  std::map<std::string, int64_t> Due;
  {
    TGlobalLockGuard Guard(lkIncomingQueue);
    for (const std::string& Base : Waiting) {
      const auto It = gDue.find(Base);
      if (It != gDue.end()) Due[Base] = It->second;
    }
  }
  for (const std::string& Base : Waiting) {
    auto It = Due.find(Base);
    // A message first seen here: its envelope says when (one without the
    // line is due now).
    if (It == Due.end()) It = Due.emplace(Base, ReadWaitState(Base + ".dat").NextAttempt).first;
    if (It->second > Now) continue;
    if (rename((Base + ".wai").c_str(), (Base + ".tmp").c_str()) == 0) Ready = true;
    Due.erase(It);
  }
  {
    // A message no longer waiting (taken again, or gone) is forgotten.
    TGlobalLockGuard Guard(lkIncomingQueue);
    for (const auto& [Base, When] : Due) gDue.emplace(Base, When);
    for (auto It = gDue.begin(); It != gDue.end();)
      It = FileExists(It->first + ".wai") ? std::next(It) : gDue.erase(It);
  }
  if (Ready) StartIncomingQueueThread();
  StartDueListJobs();
}

int64_t StoreWaitClock() {
  int64_t Seconds = 0, Nanos = 0;
  platform::FileTimeToUnix(platform::GetSystemTimeAsFileTime(), Seconds, Nanos);
  return Seconds + Runtime().ClockAheadSeconds;
}

int32_t IncomingQueueThreadCount() {
  TGlobalLockGuard Guard(lkIncomingQueue);
  return gThreadCount;
}

void StopIncomingQueueThreads() {
  StopWatcher();
  {
    TGlobalLockGuard Guard(lkIncomingQueue);
    gStopping = true;
    // The shut-down stops the threads more than once; only the first waits.
    if (gStopWaited) return;
    gStopWaited = true;
  }
  int32_t Running = 0;
  std::unique_lock<std::mutex> Guard(gRunningLock);
  if (gRunning == 0) return;
  Running = gRunning;
  Guard.unlock();
  LogSystem(0, "Incoming queue: stopping; waiting for " + std::to_string(Running) + " queue thread(s)");
  const int32_t Wait = std::max<int32_t>(Runtime().StopWaitMs, 0);
  Guard.lock();
  if (gRunningChanged.wait_for(Guard, std::chrono::milliseconds(Wait), [] { return gRunning == 0; })) return;
  Running = gRunning;
  Guard.unlock();
  LogSystem(0, "Incoming queue: " + std::to_string(Running) + " queue thread(s) still at work after " +
                   std::to_string(Wait) + " ms; stopping without them");
}

void StartIncomingQueueThread() {
  if (ServerConfig.MaxQueueThreads < 0) return;
  try {
    TGlobalLockGuard Guard(lkIncomingQueue);
    if (gStopping || gRefused) return;
    if (gThreadCount == 0 || ServerConfig.MaxQueueThreads > gThreadCount) new TIncomingQueueThread();
  } catch (...) {
  }
}

TIncomingQueueThread::TIncomingQueueThread() {
  ++gThreadCount;
  {
    std::lock_guard<std::mutex> Guard(gRunningLock);
    ++gRunning;
  }
  FreeOnTerminate = true;
  Start();
}

namespace {

// Claims the next ".tmp" of the queue folder (its base name; '' when none),
// passing over Skip. The names one search of the folder found are kept and
// tried in turn (a name another thread or process took fails its rename and
// is passed over); the folder is searched again when they are used up. With
// nothing claimed the thread count is lowered in the same hold of lock 1,
// so a message queued after the search always finds a thread to start.
std::vector<std::string> gCandidates;  // under lock 1; tried from the back

std::string TakeNextQueueFile(const std::set<std::string>& Skip, bool& Left) {
  TGlobalLockGuard Guard(lkIncomingQueue);
  std::string Claimed;
  try {
    for (int Search = 0; Search < 2 && Claimed.empty() && !gStopping; ++Search) {
      if (gCandidates.empty()) {
        if (DIR* D = opendir(std::string(IncomingQueueDir).c_str())) {
          while (const dirent* E = readdir(D)) {
            const std::string Name = E->d_name;
            if (Name.size() > 4 && Name.compare(Name.size() - 4, 4, ".tmp") == 0)
              gCandidates.push_back(IncomingQueueDir + Name.substr(0, Name.size() - 4));
          }
          closedir(D);
        }
        std::reverse(gCandidates.begin(), gCandidates.end());  // the file system's order
        Search = 1;  // a fresh search is the last one
      }
      while (!gCandidates.empty() && Claimed.empty()) {
        const std::string Base = std::move(gCandidates.back());
        gCandidates.pop_back();
        if (Skip.count(Base) != 0) continue;
        if (rename((Base + ".tmp").c_str(), (Base + ".tm$").c_str()) == 0) Claimed = Base;
      }
    }
  } catch (...) {
  }
  if (Claimed.empty()) {
    --gThreadCount;
    Left = true;
  }
  return Claimed;
}

// Commits a pass's transaction. What raises in the commit (a hook run after
// its renames, say) is logged and answered False: the journal then tells
// whether the commit line was written, and the pass is finished or undone
// by it, on this thread.
bool CommitPass(TDeliveryTransaction& Transaction, const std::string& Base) {
  try {
    return Transaction.Commit();
  } catch (const std::exception& E) {
    LogSystem(0, "Incoming queue: the commit of " + BareName(Base) + " raised: " + E.what());
  } catch (...) {
    LogSystem(0, "Incoming queue: the commit of " + BareName(Base) + " raised");
  }
  return false;
}

// The session log lines of a finished pass: the session line (its outcome
// word is never "OK" while a copy waits) and what became of each recipient.
void LogPass(TSMTPConnection& Conn, const TQueueResult& Result, const TPassState& Pass) {
  if (ServerConfig.LogLevel == 2 || ServerConfig.LogLevel == 3) {
    TShortString Line;
    FormatSessionResult(Conn, Result.Code, 5, 0, Line);
    std::string Text = Line;
    const size_t Word = Text.rfind(" OK ");
    if (Pass.Waiting && Word != std::string::npos) Text.replace(Word, 4, Pass.StoredAny ? " PARTIAL " : " DEFERRED ");
    WriteLog(0, 0, "SYSTEM", ShortStr("MDA " + Text), 2);
  }
  for (const std::string& Line : Pass.Outcome) WriteLog(0, 0, "SYSTEM", ShortStr("MDA " + Conn.SessionID + ": " + Line), 1);
  if (!Result.Text.empty()) WriteLog(0, 0, "SYSTEM", ShortStr("MDA " + Result.Text), 1);
}

// The journal of Base as it was before this attempt began: its count of
// unfinished attempts, or none.
void RestoreJournal(const std::string& Journal, int32_t Attempts) {
  if (Attempts > 0)
    WriteAttempts(Journal, Attempts);
  else
    RemoveQuiet(Journal);
}

// The journal lines of a pass's transaction: each rename recorded, each work
// file, the commit.
void JournalTransaction(TDeliveryTransaction& Transaction, TJournalFile& Lines, const std::string& Base) {
  Transaction.OnRecord = [&Lines, Base](const TPendingRename& R) {
    char Deferred[40];
    snprintf(Deferred, sizeof Deferred, "%.17g", R.Deferred);
    const bool Ok = Lines.Append("R " + std::to_string(static_cast<int>(R.Kind)) + "\t" + R.TempName + "\t" +
                                 R.FinalName + "\t" + Deferred);
    Point("recorded", Base);
    return Ok;
  };
  Transaction.OnWorkFile = [&Lines, Base](const std::string& Work) {
    Point("naming", Base);
    Lines.Append("W " + Work);
  };
  Transaction.WorkFolder = IncomingQueueWorkDir();
  Transaction.OnCountedWrite = [&Lines](const std::string& File) { Lines.Append("F " + File); };
  Transaction.OnCommit = [&Lines, Base] {
    Point("commit", Base);
    const bool Ok = Lines.Append("C");
    Point("committed", Base);
    return Ok;
  };
}

// A message that waited whole for its lifetime goes back to its sender: a
// pass of its own, journalled like any (a kill before its commit leaves the
// message to be tried again, one after it is finished by the recovery),
// sends the failure notice naming each recipient and Fault, then the
// message goes. False, nothing done and the journal as before (Attempts),
// when the notice could not be stored either.
bool ReturnWholeMessage(const std::string& Base, const TWaitState& Wait, const TStoreFault& Fault, int32_t Attempts) {
  TSMTPConnection Conn;
  if (!QueueEnvelopeFile(Conn, Base + ".dat", true)) return false;
  Conn.FileName = ClaimedMessage(Base);
  const std::string Journal = Base + ".jnl";
  TJournalFile Lines(Journal);
  if (!Lines.Append("S")) return false;
  TDeliveryTransaction Transaction;
  JournalTransaction(Transaction, Lines, Base);
  std::vector<TDeferredRecipient> All;
  for (uint16_t I = 0; I < Conn.RecipientCount; ++I) {
    TDeferredRecipient D;
    D.Index = I;
    GetListItem(Conn.Recipients, I, D.Address);
    D.Fault = Fault;
    All.push_back(D);
  }
  bool Sent = false;
  {
    TDeliveryTransactionScope Scope(Transaction);
    try {
      Sent = ReturnToSender(Conn, Transaction, All, Wait.FirstQueued);
    } catch (...) {
      Sent = false;
    }
  }
  if (!Sent || !CommitPass(Transaction, Base)) {
    TJournal J = ReadJournal(Journal);
    if (!J.Committed) {
      Transaction.Abort();
      RemoveAttemptFiles(J, nullptr);
      RestoreJournal(Journal, Attempts);
      return false;
    }
  }
  LogSystem(0, "Incoming queue: " + BareName(Base) + " returned to its sender: waiting since " +
                   DateText(Wait.FirstQueued) + " UTC: " + ErrorText(Fault));
  FinishAttempt(Base, ReadJournal(Journal), nullptr, false);
  return true;
}

// One claimed message, start to end. False when its attempt was undone or
// the message waits.
bool ProcessQueueFile(const std::string& Base) {
  Point("claimed", Base);
  const std::string Journal = Base + ".jnl";
  TJournal Before = ReadJournal(Journal);
  TJournalFile Lines(Journal);
  if (!Lines.Append("S")) {
    // Without a journal the attempt is not safe: the message waits.
    const int Error = errno;
    WaitWholeMessage(Base, ReadWaitState(Base + ".dat"),
                     "cannot write " + Journal + ": " + std::strerror(Error != 0 ? Error : EIO));
    return false;
  }
  Point("journal", Base);
  link((Base + ".tm$").c_str(), (Base + ".org").c_str());

  TSMTPConnection Conn;
  if (!QueueEnvelopeFile(Conn, Base + ".dat", true)) {
    SetClaimAside(Base, "bad/", "the envelope cannot be read");
    return true;
  }
  TPassState Pass;
  Pass.Wait = ReadWaitState(Base + ".dat");
  // A queued message reaches a members-only list as a stranger would: the
  // list checks its sender (the envelope does not carry the switch).
  Conn.ListPostCheck = true;
  Conn.FileName = Base + ".tm$";
  WriteLog(0, 0, "SYSTEM", ShortStr("MDA Message id " + Conn.SessionID + " item " + BareName(Conn.FileName)), 1);

  TDeliveryTransaction Transaction;
  JournalTransaction(Transaction, Lines, Base);
  // A recipient rolled back: its renames are forgotten by the journal too,
  // and a message it queued leaves its envelope.
  Transaction.OnRollback = [&](size_t Kept) {
    const std::vector<TPendingRename>& Pending = Transaction.Pending();
    for (size_t I = Kept; I < Pending.size(); ++I) {
      const std::string Envelope = QueuedEnvelope(Pending[I]);
      if (!Envelope.empty()) RemoveQuiet(Envelope);
    }
    Lines.Append("U " + std::to_string(Kept));
    Point("rolled-back", Base);
  };
  Transaction.OnPublished = [&] { Point("published", Base); };
  // "totals", then "totalled", come after each folder's size.dat holds its
  // share.
  Transaction.OnShareAdded = [&] {
    Point("totals", Base);
    Point("totalled", Base);
  };
  TQueueResult Result;
  bool Finished = false;
  // Without the delivery slot (the server stopping under a pass that outlived
  // the wait) the pass is not run, and one that lost it on the way is undone.
  bool SlotMissing = !DeliverySlotFilled();
  if (!SlotMissing) {
    TDeliveryTransactionScope Scope(Transaction);
    tPass = &Pass;
    // What the pipeline's stages deliver (copies, notices, bounces) is
    // nested in the pass: only the message's own delivery defers
    // recipients (DeliverQueuedMessage).
    Transaction.DeliveryDepth = 1;
    try {
      if (Conn.DeliveryRetry) {
        // Recipients whose copies waited: the pipeline ran for them.
        WriteLog(0, 0, "SYSTEM", ShortStr("MDA Retry of " + Conn.Recipients), 1);
        DeliverQueuedMessage(Conn, Result, 0, TShortString(), false, false);
      } else {
        ProcessIncomingMessage(Conn, Result, true, false, false);
      }
      Finished = true;
    } catch (const std::exception& E) {
      LogSystem(0, "Incoming queue: " + BareName(Base) + " failed: " + E.what());
    } catch (...) {
      LogSystem(0, "Incoming queue: " + BareName(Base) + " failed");
    }
    Transaction.DeliveryDepth = 0;
    tPass = nullptr;
    SlotMissing = !DeliverySlotFilled();
  }
  if (SlotMissing) {
    Finished = false;
    LogSystem(0, "Incoming queue: " + BareName(Base) + " left queued: delivery is not available");
  }
  // A store fault that no waiting recipient accounts for (a stage's copy,
  // the waiting entry itself, a fault under an exception) leaves the whole
  // message waiting: the pass is undone and the attempt not counted.
  const bool StoreWait = !SlotMissing && !Pass.Held &&
                         (Finished ? Transaction.FaultedOutsideDeferrals() || Pass.KeepFailed
                                   : !Transaction.Faults().empty());
  TStoreFault LastFault{"the delivery", EIO};
  if (!Transaction.Faults().empty()) LastFault = Transaction.Faults().back();
  if (Finished && !StoreWait) LogPass(Conn, Result, Pass);
  if (Finished) {
    try {
      ResetConnection(Conn, false);
    } catch (...) {
    }
  }
  // A held message keeps nothing of its pass: what it forwarded or copied
  // goes with the uncommitted transaction.
  if (!Finished || Pass.Held || StoreWait || !CommitPass(Transaction, Base)) {
    const std::vector<TPendingRename> Pending = Transaction.Pending();
    TJournal J = ReadJournal(Journal);
    // A commit whose line is written is finished from its journal below,
    // also one that raised before its renames were all done.
    const bool Undo = !Finished || Pass.Held || StoreWait || !J.Committed;
    if (Undo) Transaction.Abort();
    J.Attempts = Before.Attempts;
    J.Renames = Pending;
    if (Finished && Pass.Held) {
      Lines.Append("H");
      FinishHold(Base, J);
      return true;
    }
    if (Undo) {
      // A working copy goes; the claimed file itself is released below.
      if (Conn.FileName != Base + ".tm$") RemoveQuiet(Conn.FileName);
      if (StoreWait) {
        // Not the message's fault: the attempt is not counted.
        RemoveAttemptFiles(J, nullptr);
        RestoreJournal(Journal, Before.Attempts);
        if (Pass.Wait.FirstQueued > 0 && NowSeconds() >= Pass.Wait.FirstQueued + kStoreFaultLifetime &&
            ReturnWholeMessage(Base, Pass.Wait, LastFault, Before.Attempts))
          return true;
        WaitWholeMessage(Base, Pass.Wait, ErrorText(LastFault));
      } else if (!SlotMissing) {
        UndoAttempt(Base, J, nullptr);
      } else {
        // Not the message's fault: the attempt is not counted.
        RemoveAttemptFiles(J, nullptr);
        RestoreJournal(Journal, Before.Attempts);
        ReleaseClaim(Base);
      }
      return false;
    }
  }
  Point("renamed", Base);
  if (Pass.Delivered && !Pass.Wait.Counted && (Pass.StoredAny || !Pass.Waiting)) Count(Runtime().Delivered);
  // A rename the commit could not do is tried once more here; a list job
  // named only now was not started by the commit.
  if (FinishAttempt(Base, ReadJournal(Journal), nullptr, false)) StartListJobs();
  return true;
}

}  // namespace

void TIncomingQueueThread::Execute() {
  const TRunningEnd Running;
  std::set<std::string> Undone;
  while (!Terminated()) {
    bool Left = false;
    const std::string Base = TakeNextQueueFile(Undone, Left);
    if (Left) {
      Point("idle", "");
      Terminate();
      return;
    }
    // A message whose attempt was undone waits for a later thread.
    if (!ProcessQueueFile(Base)) Undone.insert(Base);
  }
  TGlobalLockGuard Guard(lkIncomingQueue);
  --gThreadCount;
}

bool ProcessIncomingMessage(TSMTPConnection& Conn, TQueueResult& Result, bool Queued, bool ResetAfter, bool Notify) {
  const TServerConfig& C = ServerConfig;
  TShortString IP;
  GetRemoteIP(Conn, IP);
  LogQueueStep("Message " + Conn.SessionID + " " + IP + " " + BareName(Conn.FileName));
  Result.Text.clear();
  TShortString ReplyText;
  bool ReplySet = false;
  uint32_t Reasons = Conn.Deleted ? 0x80 : 0;
  bool Passed = Result.Code == 0;

  // A header block the readers cannot take is refused before any stage.
  if (Passed && !MessageHeaderBlockFits(Conn.FileName)) {
    LogSystem(0, "Incoming queue: header block too large: " + Conn.SessionID);
    Result.Code = 1;
    Passed = false;
  }

  if (Passed) {
    // Size.
    bool SizeOk = !C.MaxMessageSizeOn || C.MaxMessageSize == 0 || Conn.Size <= C.MaxMessageSize;
    if (Conn.SenderDomainLocal && Conn.SenderAccount.Get(AccountField::AccountType) == 0 &&
        (Conn.SenderAccount.Get(AccountField::User::SizeLimit) > 0 || C.DomainSizeLimits)) {
      const TShortString Sender = ExtractAddress(Conn.MailFrom, true, false, false);
      if (!C.AccountSizeLimitFirst) {
        if (SizeOk) SizeOk = CheckSizeLimit(Conn.SenderAccount, Conn.Size, Sender, nullptr, false);
      } else if (!CheckSizeLimit(Conn.SenderAccount, Conn.Size, Sender, nullptr, true)) {
        SizeOk = CheckSizeLimit(Conn.SenderAccount, Conn.Size, Sender, nullptr, false);
      }
    }
    if (!SizeOk) {
      Result.Code = 2;
      Passed = false;
    }
    LogQueueStep("Size filters end [" + CodeHex(Result.Code) + "]");
  }

  // Antivirus before the rules.
  if (Passed && C.AntivirusEnabled && !C.AntivirusAfterRules) Passed = RunAntivirus(Conn, Result, Reasons, Queued);

  // Antispam check.
  TContentFilterRecord* SpamRec = nullptr;
  struct TRecGuard {
    TContentFilterRecord*& Rec;
    ~TRecGuard() { delete Rec; }
  } RecGuard{SpamRec};
  if (Passed && C.AntispamEnabled) {
    LogQueueStep("Antispam begin");
    CheckMessageSpam(Conn, SpamRec);
    LogQueueStep("Antispam end");
  }

  // External filters.
  if (Passed && HasExternalFilters() && NotBypassed(Conn, ConfigPath + "staticbypass.dat", "", "")) {
    LogQueueStep("Static filters begin");
    const int32_t Verdict = RunExternalFilters(Conn.FileName, ReplyText, &Conn);
    if (Verdict == 2) {
      Conn.Deleted = true;
      Reasons |= 0x10;
    } else if (Verdict == 3) {
      Conn.IsSpam = true;
      Conn.SpamReasons |= 0x10;
    } else if (Verdict == 1 || Verdict > 4) {
      Result.Code = 5;
      std::string Expanded;
      ExpandVariablesText(Conn, ReplyText, true, false, Expanded);
      ReplyText = Expanded.substr(0, 255);
      ReplySet = true;
      Passed = false;
      Count(Runtime().ExternalFiltered);
    }
    LogQueueStep("Static filters end [" + CodeHex(Result.Code) + "]");
  }

  // Content filters.
  if (Passed && C.ContentFiltersEnabled && NotBypassed(Conn, ConfigPath + "cfbypass.dat", "", "")) {
    LogQueueStep("Content filters begin");
    const bool WasDeleted = Conn.Deleted;
    const bool Rejected = ApplyContentFilters(Conn, ReplyText, ReplySet, SpamRec);
    if (!ReplyText.empty()) {
      std::string Expanded;
      ExpandVariablesText(Conn, ReplyText, true, false, Expanded);
      ReplyText = Expanded.substr(0, 255);
    }
    if (Rejected) {
      Result.Code = 3;
      Passed = false;
    }
    if (Rejected || (Conn.Deleted && !WasDeleted)) {
      Reasons |= 0x20;
      Count(Runtime().ContentFiltered);
    }
    LogQueueStep("Content filters end [" + CodeHex(Result.Code) + "]");
    if (Passed) Passed = HeaderStillFits(Conn, Result, "the content filters");
  }
  delete SpamRec;
  SpamRec = nullptr;

  // Rules.
  if (Passed) {
    LogQueueStep("Rules begin");
    const bool WasDeleted = Conn.Deleted;
    const bool Accepted = ApplyMessageRules(Conn, ReplyText);
    if (!Accepted || (Conn.Deleted && !WasDeleted)) {
      ReplyText.clear();
      Reasons |= 0x80;
      Count(Runtime().RulesHit);
      if (!Accepted) {
        Result.Code = 6;
        Passed = false;
      }
    }
    LogQueueStep("Rules end [" + CodeHex(Result.Code) + "]");
    if (Passed) Passed = HeaderStillFits(Conn, Result, "the rules");
    if (Passed && C.AntivirusEnabled && C.AntivirusAfterRules) Passed = RunAntivirus(Conn, Result, Reasons, Queued);
  }

  // Tags.
  if (Passed && C.TagsEnabled) {
    TShortString NewFile;
    ApplyTagsFile(ShortStr(Conn.Recipients), Conn.MailFrom, Conn.FileName, Conn, NewFile);
    if (!NewFile.empty()) Conn.FileName = NewFile;
  }

  // Antispam finalisation.
  if (Passed && C.AntispamEnabled) {
    LogQueueStep("Antispam finalization begin");
    const bool WasDeleted = Conn.Deleted;
    uint8_t Quarantined = 0;
    if (!ApplySpamResult(Conn, Quarantined)) {
      Result.Code = 7;
      Passed = false;
    }
    if (Conn.Deleted && !WasDeleted) Reasons |= Quarantined != 0 ? 0x800 : 0x40;
    if (Passed && Conn.IsSpam && AntiSpamSettings().RemoteRecipientsMode != 0 && !AntiSpamAppliesToMessage(Conn)) {
      Result.Code = 7;
      Passed = false;
    }
    if (Conn.IsSpam && C.TarpitSpammers && C.TarpitScore > 0 && Conn.SpamScore >= C.TarpitScore &&
        ShouldTarpit(Conn))
      TarpitAdd(IP, 'S', 0);
    LogQueueStep("Antispam finalization end");
    if (Passed) Passed = HeaderStillFits(Conn, Result, "the antispam finalization");
  }

  bool Delivered = false;
  if (Passed) {
    if (Runtime().HeaderConversion) {
      ConvertSenderDomain(Conn);
      Passed = HeaderStillFits(Conn, Result, "the sender-domain conversion");
    }
  }
  if (Passed)
    Delivered = DeliverQueuedMessage(Conn, Result, Reasons, ReplyText, ReplySet, ResetAfter);
  else
    RejectQueuedMessage(Conn, Result, ReplyText, ReplySet, Queued, ResetAfter, Notify);
  LogQueueStep("Done");
  return Delivered;
}

void RecoverIncomingQueue() {
  if (IncomingQueueDir.empty()) return;
  TGlobalLockGuard Guard(lkIncomingQueue);
  std::vector<std::string> Journals, Claimed, Envelopes;
  if (DIR* D = opendir(std::string(IncomingQueueDir).c_str())) {
    while (const dirent* E = readdir(D)) {
      const std::string Name = E->d_name;
      if (Name.size() <= 4) continue;
      const std::string Ext = Name.substr(Name.size() - 4), Base = IncomingQueueDir + Name.substr(0, Name.size() - 4);
      if (Ext == ".jnl") Journals.push_back(Base);
      if (Ext == ".tm$") Claimed.push_back(Base);
      if (Ext == ".dat") Envelopes.push_back(Base);
      // An envelope's new wait lines that a kill left unused.
      if (Name.size() > 5 && Name.compare(Name.size() - 5, 5, ".dat$") == 0) RemoveQuiet(IncomingQueueDir + Name);
    }
    closedir(D);
  }
  std::set<std::string> Folders;
  for (const std::string& Base : Journals) {
    Point("recovery", Base);
    const TJournal J = ReadJournal(Base + ".jnl");
    // A file the attempt changed in place may have its change without its
    // totals, whatever becomes of the attempt.
    RemeasureMailboxFolders(J.CountedFiles);
    const bool Claimed = FileExists(Base + ".tm$") || FileExists(Base + ".org");
    if (J.Committed) {
      FinishAttempt(Base, J, &Folders, true);
      LogSystem(0, "Incoming queue: finished the delivery of " + BareName(Base));
    } else if (J.Held) {
      FinishHold(Base, J);
    } else if (!Claimed && !FileExists(Base + ".tmp")) {
      // The message went to "bad/" before its journal did.
      RemoveAttemptFiles(J, &Folders);
      RemoveQuiet(Base + ".jnl");
    } else if (J.Started || Claimed) {
      // A claimed message whose journal has no start line (killed before
      // the line was written, or the journal cut) is undone alike.
      // The third goes to "bad/", which SetAside logs.
      if (UndoAttempt(Base, J, &Folders))
        LogSystem(0, "Incoming queue: " + BareName(Base) + " queued again after attempt " +
                         std::to_string(J.Attempts + 1));
    }
  }
  // Killed between the claim and the journal's first line.
  for (const std::string& Base : Claimed) {
    if (FileExists(Base + ".jnl") || !FileExists(Base + ".tm$")) continue;
    UndoAttempt(Base, TJournal(), &Folders);
  }
  // An envelope is written before its message: one whose message is here in
  // no form and that no journal names was left by a writer killed in
  // between. Another process may be such a writer still at work: a young
  // envelope waits for a later start-up.
  for (const std::string& Base : Envelopes) {
    bool Present = !FileExists(Base + ".dat");
    for (const char* Ext : {".tmp", ".tm$", ".org", ".in", ".jnl", ".wai"}) Present = Present || FileExists(Base + Ext);
    if (Present || WrittenLately(Base + ".dat")) continue;
    RemoveQuiet(Base + ".dat");
    LogSystem(0, "Incoming queue: removed the envelope " + BareName(Base) + ".dat of a message never queued");
  }
  // What the work folder still holds is a leftover of the last runner's
  // passes and list batches: a copy a kill caught before its journal named
  // it, or one an undone attempt left. Nobody else writes there.
  RemoveTree(IncomingQueueWorkDir());
  for (const std::string& Folder : Folders) {
    int64_t Size = 0, Files = 0;
    GetFolderSize(Folder, Size, Files, false, false, false, true);
  }
}

int32_t LoadFilterLibraries(const std::string& FileName) {
  std::ifstream In(FileName, std::ios::binary);
  int32_t Loaded = 0;
  std::string Line;
  while (std::getline(In, Line)) {
    Line = Trim(Line);
    if (Line.empty() || Line[0] == '#' || Line[0] == ';') continue;
    bool Enabled = true;
    if (Line[0] == '-') {
      Enabled = false;
      Line = Trim(Line.substr(1));
    }
    std::vector<std::string> Parts;
    size_t Start = 0;
    for (int i = 0; i < 2; ++i) {
      const size_t Bar = Line.find('|', Start);
      if (Bar == std::string::npos) break;
      Parts.push_back(Line.substr(Start, Bar - Start));
      Start = Bar + 1;
    }
    Parts.push_back(Line.substr(Start));
    Parts.resize(3);
    std::string Path = Trim(Parts[0]);
    if (!Path.empty() && Path[0] != '/') Path = ConfigPath + Path;
    if (AddFilterLibrary(Path, ShortStr(Parts[1]), ShortStr(Parts[2]), Enabled))
      ++Loaded;
    else
      LogSystem(0, "Incoming queue: cannot load the filter library " + Path);
  }
  return Loaded;
}

namespace {
bool gLibrariesLoaded = false;

// Takes the queue folder for this process (made when missing); False, with
// the refusal logged, when another process runs it.
bool HoldQueueFolder() {
  ForceDirs(IncomingQueueDir, false);
  const int Fd = open(std::string(IncomingQueueDir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (Fd < 0) {
    LogSystem(0, "Incoming queue: cannot open the queue folder " + IncomingQueueDir + ": " + strerror(errno));
    return true;  // nothing to hold: queueing itself reports the folder's faults
  }
  int Result;
  while ((Result = flock(Fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (Result != 0) {
    const int Error = errno;
    close(Fd);
    if (Error == EWOULDBLOCK) {
      LogSystem(0, "Incoming queue: the queue folder " + IncomingQueueDir +
                       " is run by another process; this process does not run it");
      return false;
    }
    LogSystem(0, "Incoming queue: cannot lock the queue folder " + IncomingQueueDir + ": " + strerror(Error));
    return true;
  }
  gQueueLock = Fd;
  return true;
}
}  // namespace

bool IncomingQueueRefused() { return gRefused; }

std::string IncomingQueueWorkDir() {
  return IncomingQueueDir.empty() ? std::string() : std::string(IncomingQueueDir) + "work/";
}

void InitMailQueueUnit() {
  {
    TGlobalLockGuard Guard(lkIncomingQueue);
    gStopping = false;
    gStopWaited = false;
  }
  if (!IncomingQueueDir.empty() && !QueueDirUsable()) IncomingQueueDir.clear();
  // The queue's names (its journals name them) and those of the processes
  // beside it come from the server folder's shares: without them the
  // process does not run the queue, as when another process holds it.
  const bool Shares = IncomingQueueDir.empty() || gQueueLock >= 0 || NameSharesUsable();
  if (!Shares)
    LogSystem(0, "Incoming queue: the name shares cannot be used; this process does not run the queue folder " +
                     IncomingQueueDir);
  const bool Held = IncomingQueueDir.empty() || gQueueLock >= 0 || (Shares && HoldQueueFolder());
  {
    TGlobalLockGuard Guard(lkIncomingQueue);
    gRefused = !Held;
  }
  const std::string Filters = ConfigPath.empty() ? std::string() : ConfigPath + "contentfilter.xml";
  if (!Filters.empty() && FileExists(Filters)) {
    TContentFilters List;
    LoadContentFilters(Filters, List);
    InstallContentFilters(std::move(List));
  }
  const std::string Libraries = ConfigPath.empty() ? std::string() : ConfigPath + "staticfilters.dat";
  if (!Libraries.empty() && FileExists(Libraries)) {
    ClearFilterLibraries();
    LoadFilterLibraries(Libraries);
    gLibrariesLoaded = true;
  }
  CoreServiceHooks().EnqueueIncoming = EnqueueIncoming;
  if (Held) RecoverIncomingQueue();
  if (Held && !IncomingQueueDir.empty()) StartWatcher();
}

void DoneMailQueueUnit() {
  StopIncomingQueueThreads();
  {
    TGlobalLockGuard Guard(lkIncomingQueue);
    if (gQueueLock >= 0) close(gQueueLock);
    gQueueLock = -1;
    gRefused = false;
  }
  CoreServiceHooks().EnqueueIncoming = nullptr;
  if (gLibrariesLoaded) ClearFilterLibraries();
  gLibrariesLoaded = false;
}

}  // namespace qz
