#include "base/ServerRuntimeUnit.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>
#include <random>

#include "base/Base64.h"
#include "base/DBLibrary.h"
#include "base/FileUnit.h"
#include "base/GlobalLockUnit.h"
#include "base/MimeMessageUnit.h"
#include "base/NumberUnit.h"
#include "base/ServerConfigUnit.h"
#include "base/ServerLogUnit.h"
#include "base/ServiceCommandUnit.h"
#include "base/StructureUnit.h"
#include "base/SystemUnit.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/DateUtils.h"
#include "platform/win/Processes.h"

namespace qz {

TShortString ConfigPath;
TShortString AppFolder;
TShortString OutgoingQueueDir;
TShortString OutgoingRetryDir;
TShortString IncomingQueueDir;
TShortString DefaultBanner = "Norvane 9.3.2";
std::vector<TIPBanner> IPBanners;

namespace {

uint16_t UniqueCounter = 0;  // under lock 0
// A claim gives up after this many names that another writer held.
constexpr int kClaimDraws = 100;
// The characters a drawn name adds to its folder before its extension: the
// time stamp's 14 and the counter's 4.
constexpr size_t kDrawnDigits = 18;

// The time stamp of a drawn name: the local time to the second, 14 digits.
std::string NameStamp() { return platform::FormatDateTime("yyyymmddhhnnss", platform::Now()); }

// The form of every drawn name: Dir, the time stamp Stamp, the counter's
// four digits, Ext; cut to a short string's length.
std::string DrawnName(const std::string& Dir, const std::string& Stamp, int Counter, const std::string& Ext) {
  return ShortStr(Dir + Stamp + PadLeftTo(std::to_string(Counter % 10000), 4, '0', false) + Ext);
}

// The processes of one server folder claim names from shares of the four
// counter digits, handed out in turn by the share file in the server's
// temporary folder (under its flock), which every process of the server
// folder writes anyway: a name one process claimed, and removed when it was
// done, stays named in that process's journals (whose clean-up and recovery
// remove it by name), so no other process may claim it again that second.
// A share is the process's own (a forked child takes a new one), the share
// file's (another temporary folder gives a new share) and its second's:
// when the clock's second turns, what is left of it goes, since the share
// file hands the same share out again once it has gone round.
constexpr int kNameShare = 100;
std::mutex NameShareLock;
pid_t NameSharePid = 0;  // under NameShareLock, as the five below
std::string NameSharePath;
std::string NameShareStamp;
int NameShareNext = 0;
int NameShareLeft = 0;
bool NameShareFailed = false;  // the last take failed (and was logged)

// The share file of the server folder; '' without a configuration folder
// (no server folder: no shares) or a temporary folder.
std::string NameSharePathNow() {
  if (ConfigPath.empty() || ServerConfig.TempPath.empty()) return {};
  std::string Folder = ServerConfig.TempPath;
  if (Folder.back() != '/') Folder += '/';
  return Folder + kNameShareFileName;
}

// The first counter value of a new share, from the share file at Path (its
// folder made when missing); -1 with errno when the file cannot be used.
int TakeNameShare(const std::string& Path) {
  int Fd = ::open(Path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (Fd < 0 && errno == ENOENT) {
    ForceDirs(Path.substr(0, Path.rfind('/') + 1), false);
    Fd = ::open(Path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  }
  if (Fd < 0) return -1;
  int Result;
  while ((Result = ::flock(Fd, LOCK_EX)) != 0 && errno == EINTR) {
  }
  int Start = -1;
  int Error = errno;
  if (Result == 0) {
    // Whatever the file holds, the share taken is a whole one below 10000
    // and the file is written anew with the next.
    char Text[16] = {};
    const ssize_t Read = ::pread(Fd, Text, sizeof Text - 1, 0);
    Start = 0;
    for (ssize_t i = 0; i < Read && Text[i] >= '0' && Text[i] <= '9'; ++i) Start = (Start * 10 + (Text[i] - '0')) % 10000;
    Start -= Start % kNameShare;
    const std::string Next = std::to_string((Start + kNameShare) % 10000);
    if (::pwrite(Fd, Next.data(), Next.size(), 0) != static_cast<ssize_t>(Next.size()) ||
        ::ftruncate(Fd, static_cast<off_t>(Next.size())) != 0) {
      Error = errno;
      Start = -1;
    }
  }
  ::close(Fd);  // lets the flock go
  errno = Error;
  return Start;
}

// Under NameShareLock: takes a new share of Path for the second Stamp;
// False, with the failure logged (once until a take works again), when the
// share file cannot be used.
bool RenewNameShare(const std::string& Path, const std::string& Stamp) {
  const int Start = TakeNameShare(Path);
  if (Start < 0) {
    const int Error = errno;
    NameShareLeft = 0;
    if (!NameShareFailed)
      WriteLog(0, 0, "SYSTEM",
               ShortStr("Unique names: the share file " + Path + " cannot be used (" + std::strerror(Error) +
                        "); names come from this process's own counter"),
               1);
    NameShareFailed = true;
    return false;
  }
  NameShareFailed = false;
  NameSharePid = ::getpid();
  NameSharePath = Path;
  NameShareStamp = Stamp;
  NameShareNext = Start;
  NameShareLeft = kNameShare;
  return true;
}

// The next counter value of this process's share for the second Stamp; -1
// without a share (no server folder, or its share file cannot be used): the
// process's own counter draws then.
int NextSharedCounter(const std::string& Stamp) {
  const std::string Path = NameSharePathNow();
  if (Path.empty()) return -1;
  std::lock_guard<std::mutex> Guard(NameShareLock);
  if (NameSharePid != ::getpid() || NameSharePath != Path || NameShareStamp != Stamp || NameShareLeft == 0) {
    if (!RenewNameShare(Path, Stamp)) return -1;
  }
  --NameShareLeft;
  return NameShareNext++;
}

std::mutex LastAVFileLock;
TShortString LastAVFile;

// The range of dates the run-time can decode: 0001-01-01 .. 9999-12-31.
bool IsDecodableDate(TDateTime D) { return std::isfinite(D) && D >= -693593.0 && D < 2958466.0; }

// A zlib stream starts with a deflate method byte whose header checksum holds.
bool LooksLikeZlib(const std::string& Data) {
  if (Data.size() < 2) return false;
  const auto CMF = static_cast<uint8_t>(Data[0]);
  const auto FLG = static_cast<uint8_t>(Data[1]);
  return (CMF & 0x0F) == 8 && (CMF >> 4) <= 7 && ((CMF << 8) | FLG) % 31 == 0;
}

// Inflates Data into at most MaxCount bytes of Out; False when the stream is
// corrupt, needs a dictionary or ends before its end marker. Once Out is
// full, one more byte of output means the data goes on (and is cut there);
// otherwise the stream's end and checksum are still read.
bool InflateInto(const std::string& Data, unsigned char* Out, int32_t MaxCount) {
  z_stream Z;
  std::memset(&Z, 0, sizeof Z);
  if (inflateInit(&Z) != Z_OK) return false;
  Z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(Data.data()));
  Z.avail_in = static_cast<uInt>(Data.size());
  Z.next_out = Out;
  Z.avail_out = static_cast<uInt>(MaxCount);
  unsigned char Beyond = 0;
  bool Full = false;
  bool Ok = false;
  for (;;) {
    const int R = inflate(&Z, Z_NO_FLUSH);
    if (R == Z_STREAM_END) {
      Ok = true;
      break;
    }
    if (Z.avail_out == 0) {
      if (Full) {  // a byte past MaxCount: the rest is not wanted
        Ok = true;
        break;
      }
      Full = true;
      Z.next_out = &Beyond;
      Z.avail_out = 1;
      continue;
    }
    if (R != Z_OK) break;  // data error, dictionary wanted, or no input left (Z_BUF_ERROR)
  }
  inflateEnd(&Z);
  return Ok;
}

class TDBPoolGuard {
 public:
  TDBPoolGuard() { LockDBPool(true); }
  ~TDBPoolGuard() { LockDBPool(false); }
  TDBPoolGuard(const TDBPoolGuard&) = delete;
  TDBPoolGuard& operator=(const TDBPoolGuard&) = delete;
};

// The next random value below 0xFFFF; the generator is seeded once.
int32_t RemoteNameNumber() {
  static std::mutex Lock;
  static std::mt19937 Generator{std::random_device{}()};
  std::lock_guard<std::mutex> Guard(Lock);
  return static_cast<int32_t>(std::uniform_int_distribution<int32_t>(0, 0xFFFE)(Generator));
}

// 'a' .. 'z' folded, the rest as it stands.
std::string Lower(const std::string& S) { return platform::LowerCase(S); }

}  // namespace

// ---- names and blobs ------------------------------------------------------------

void GetUniqueFileName(const TShortString& Dir, const TShortString& Ext, bool NoCreateDir, TShortString& Result) {
  if (!NoCreateDir && !Dir.empty()) ForceDirs(Dir, false);
  TGlobalLockGuard Guard(lkGeneral);
  try {
    // A name whose file is there already is passed over; after a full round
    // of the four digits the last name is taken all the same.
    std::string Name;
    for (int Tries = 0; Tries < 10000; ++Tries) {
      ++UniqueCounter;
      Name = DrawnName(Dir, NameStamp(), UniqueCounter, Ext);
      if (!FileExistsU(Name, false)) break;
    }
    Result = Name;
  } catch (...) {
  }
}

bool ClaimUniqueName(const TShortString& Dir, const TShortString& Ext,
                     const std::function<int(const std::string&)>& Create, TShortString& Name) {
  Name.clear();
  // A name cut to a short string's length would lose its form (and its
  // extension): no such name is drawn.
  if (Dir.size() + kDrawnDigits + Ext.size() > 255) {
    errno = ENAMETOOLONG;
    return false;
  }
  bool MadeDir = false;
  for (int Draws = 0; Draws < kClaimDraws; ++Draws) {
    TShortString Drawn;
    std::string Stamp;
    int Counter = -1;
    try {
      Stamp = NameStamp();
      Counter = NextSharedCounter(Stamp);
    } catch (...) {
    }
    if (Counter < 0) {
      GetUniqueFileName(Dir, Ext, true, Drawn);
    } else {
      try {
        Drawn = DrawnName(Dir, Stamp, Counter, Ext);
      } catch (...) {
      }
    }
    if (Drawn.empty()) return false;
    const int Error = Create(Drawn);
    if (Error == 0) {
      Name = Drawn;
      return true;
    }
    if (Error == ENOENT && !MadeDir && !Dir.empty()) {
      MadeDir = true;
      ForceDirs(Dir, false);
      continue;
    }
    if (Error != EEXIST) return false;
  }
  return false;
}

bool NameSharesUsable() {
  const std::string Path = NameSharePathNow();
  if (Path.empty()) return true;
  std::lock_guard<std::mutex> Guard(NameShareLock);
  // A fresh share: the file is tried now, whatever the process holds.
  return RenewNameShare(Path, NameStamp());
}

int ClaimUniqueFile(const TShortString& Dir, const TShortString& Ext, TShortString& Name) {
  int Fd = -1;
  ClaimUniqueName(Dir, Ext, [&Fd](const std::string& Path) {
    Fd = ::open(Path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    return Fd < 0 ? errno : 0;
  }, Name);
  return Fd;
}

bool ClaimUniqueFileName(const TShortString& Dir, const TShortString& Ext, TShortString& Name) {
  const int Fd = ClaimUniqueFile(Dir, Ext, Name);
  if (Fd < 0) return false;
  ::close(Fd);
  return true;
}

bool ClaimUniqueFolderName(const TShortString& Dir, const TShortString& Ext, TShortString& Name) {
  return ClaimUniqueName(Dir, Ext, [](const std::string& Path) {
    return ::mkdir(Path.c_str(), 0700) == 0 ? 0 : errno;
  }, Name);
}

void NewRemoteFileName(const TShortString& Dir, const TShortString& Name, TShortString& FileName) {
  TShortString First;
  FirstOfList(Name, First);
  FileName = ShortStr(Dir + "/remote." + First + "." + IntToHexText(RemoteNameNumber(), false) + ".dat");
}

void CompressToBase64(const void* Buffer, int32_t Count, std::string& S) {
  S.clear();
  if (Count < 0) Count = 0;
  uLongf Size = compressBound(static_cast<uLong>(Count));
  std::string Packed(Size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(Packed.data()), &Size, static_cast<const Bytef*>(Buffer),
                static_cast<uLong>(Count), Z_DEFAULT_COMPRESSION) != Z_OK)
    return;
  Packed.resize(Size);
  Base64Encode(Packed, S);
}

bool DecompressFromBase64(const std::string& S, void* Buffer, int32_t MaxCount) {
  const std::string Data = Base64Decode(S, false);
  if (Data.empty() || MaxCount <= 0) return true;
  auto* Out = static_cast<unsigned char*>(Buffer);
  if (LooksLikeZlib(Data)) return InflateInto(Data, Out, MaxCount);
  std::memcpy(Out, Data.data(), std::min(Data.size(), static_cast<size_t>(MaxCount)));
  return true;
}

bool InflateFromBase64(const std::string& S, std::string& Out, size_t MaxCount) {
  Out.clear();
  const std::string Data = Base64Decode(S, false);
  if (!LooksLikeZlib(Data)) return false;
  z_stream Z{};
  if (inflateInit(&Z) != Z_OK) return false;
  Z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(Data.data()));
  Z.avail_in = static_cast<uInt>(Data.size());
  unsigned char Chunk[4096];
  int Status = Z_OK;
  bool Fits = true;
  while (Status == Z_OK) {
    Z.next_out = Chunk;
    Z.avail_out = sizeof Chunk;
    Status = inflate(&Z, Z_NO_FLUSH);
    if (Status != Z_OK && Status != Z_STREAM_END) break;
    const size_t Got = sizeof Chunk - Z.avail_out;
    if (Out.size() + Got > MaxCount) {
      Out.append(reinterpret_cast<const char*>(Chunk), MaxCount - Out.size());
      Fits = false;
      break;
    }
    Out.append(reinterpret_cast<const char*>(Chunk), Got);
    if (Status == Z_OK && Got == 0 && Z.avail_in == 0) break;  // input ended inside the stream
  }
  inflateEnd(&Z);
  return Fits && Status == Z_STREAM_END;
}

// ---- URLs, host names, banner -------------------------------------------------------

void BuildServerURL(const std::string& Path, bool Secure, std::string& URL) {
  const TServerConfig& C = ServerConfig;
  if (Secure) {
    URL = "https://" + C.ServerName;
    if (C.HTTPSPort != 443) URL += ":" + std::to_string(C.HTTPSPort);
  } else {
    URL = "http://" + C.ServerName;
    if (C.HTTPPort != 80) URL += ":" + std::to_string(C.HTTPPort);
  }
  URL += Path;
}

void GetPrimaryHostName(TShortString& Name) {
  Name = ShortStr(GetToken(ServerConfig.HostNames, 0, ';'));
  if (Name.empty()) Name = "localhost";
}

void GetBannerForIP(const TShortString& LocalIP, TShortString& Banner) {
  Banner = DefaultBanner;
  if (LocalIP.empty()) return;
  for (const TIPBanner& B : IPBanners) {
    if (B.IP == LocalIP) {
      Banner = B.Banner.substr(0, 127);
      return;
    }
  }
}

// ---- paths --------------------------------------------------------------------------

void NormalizePathSeparators(TShortString& Path) {
  if (ServerConfig.PathSeparatorMode == 0) std::replace(Path.begin(), Path.end(), '\\', '/');
}

void ResolveConfigPath(const TShortString& Path, const TShortString& BaseDir, bool KeepEmpty, TShortString& Result) {
  if (Path.empty() && !KeepEmpty) {
    Result.clear();
    return;
  }
  TShortString P = ShortStr(Path);
  NormalizePathSeparators(P);
  if (IsAbsolutePath(P))
    Result = P;
  else
    Result = ShortStr((BaseDir.empty() ? ConfigPath : BaseDir) + P);
}

void ExpandPathFrom(const TShortString& BaseDir, const TShortString& Path, TShortString& Result) {
  if (IsAbsolutePath(Path)) {
    Result = Path;
    return;
  }
  ResolveConfigPath(ShortStr(BaseDir + Path), "", false, Result);
}

void GetFileTimeAndSize(const TShortString& FileName, int32_t& Time, int32_t& Size) {
  Time = 0;
  Size = 0;
  TSearchRecUTF8 F;
  if (FindFirstU(FileName, faAnyFile, F) == 0) {
    Time = F.Time;
    Size = static_cast<int32_t>(static_cast<uint32_t>(F.Size & 0xFFFFFFFF));
  }
  FindCloseU(F);
}

// ---- dates and times ----------------------------------------------------------------

TDateTime StrToDateYMD(const std::string& S) {
  if (CharCount(S, '/') != 2) return 0;
  int32_t Parts[3];
  for (int I = 0; I < 3; ++I) {
    const std::string Field = GetToken(S, I, '/');
    if (Field.empty() || Field.find_first_not_of("0123456789") != std::string::npos || Field.size() > 9) return 0;
    Parts[I] = std::stoi(Field);
  }
  TDateTime D = 0;
  if (!platform::TryEncodeDate(Parts[0], Parts[1], Parts[2], D)) return 0;
  return D;
}

void DateToStrYMD(bool EmptyIfZero, std::string& S, TDateTime D) {
  S.clear();
  if ((D == 0 && EmptyIfZero) || !IsDecodableDate(D)) return;
  int Year = 0, Month = 0, Day = 0;
  platform::DecodeDate(D, Year, Month, Day);
  S = std::to_string(Year) + "/" + PadLeftTo(std::to_string(Month), 2, '0', false) + "/" +
      PadLeftTo(std::to_string(Day), 2, '0', false);
}

void TimeToHHNN(std::string& S, TDateTime T) {
  if (!IsDecodableDate(T)) {
    S = "00:00";
    return;
  }
  try {
    S = platform::FormatDateTime("hh:nn", T);
  } catch (...) {
    S = "00:00";
  }
}

TDateTime HHNNToTime(const std::string& S) {
  std::string T = S;
  std::replace(T.begin(), T.end(), '.', ':');
  const size_t Colon = T.find(':');
  if (Colon == std::string::npos) return 0;
  const int32_t Hour = TextToNum(T.substr(0, Colon));
  const int32_t Minute = TextToNum(T.substr(Colon + 1));
  return platform::EncodeTime(Hour, Minute, 0, 0);
}

// ---- condition expressions ------------------------------------------------------------

void BuildConditionTerm(char Value, bool IsAnd, int32_t Open, int32_t Close, bool WithOperator, TShortString& Term) {
  Term.clear();
  if (WithOperator) Term += IsAnd ? '&' : '|';
  if (Open > 0) Term.append(static_cast<size_t>(std::min(Open, 255)), '(');
  Term += Value;
  if (Close > 0) Term.append(static_cast<size_t>(std::min(Close, 255)), ')');
  Term = ShortStr(Term);
}

namespace {

struct TConditionReader {
  const std::string& Expr;
  size_t Pos = 0;
  int32_t Depth = 0;
  bool TooDeep = false;

  // One evaluation step: a whole group (Operand False) or one term.
  char Step(bool Operand, int32_t Nesting) {
    if (Nesting > kMaxConditionNesting) {
      TooDeep = true;
      Pos = Expr.size();
      return 0;
    }
    char Value = 0;
    for (;;) {
      if (Pos >= Expr.size() || Depth < 0) return Value;
      const char C = Expr[Pos++];
      switch (C) {
        case '&': Value = static_cast<char>(Value & Step(true, Nesting + 1)); break;
        case '|': Value = static_cast<char>(Value | Step(true, Nesting + 1)); break;
        case '(':
          ++Depth;
          Value = Step(false, Nesting + 1);
          break;
        case ')': --Depth; return Value;
        default: Value = C;
      }
      if (Operand || TooDeep) return TooDeep ? 0 : Value;
    }
  }
};

}  // namespace

char EvalCondition(const std::string& Expr) {
  if (Expr.empty()) return 0;
  TConditionReader Reader{Expr};
  const char Value = Reader.Step(false, 0);
  return Reader.TooDeep ? 0 : Value;
}

// ---- database library and antivirus trigger --------------------------------------------------

bool InitDBConnection(bool Force) {
  if (DBLibraryLoaded() && !Force) return true;
  if (!LoadDBLibrary()) return false;
  TDBPoolGuard Pool;
  bool Connected = true;
  try {
    const std::string& Settings = ServerConfig.DBSettings;
    CallDBExport<TDBSetConnection>(TDBExport::DBSetConnection, static_cast<const void*>(Settings.data()),
                                   static_cast<int32_t>(Settings.size()));
  } catch (...) {
    Connected = false;
  }
  if (Connected) {
    try {
      // The library writes the folder over the text it is given.
      char Folder[256] = {};
      const std::string Current = ShortStr(DBBaseFolder());
      std::memcpy(Folder, Current.data(), Current.size());
      CallDBExport<TDBLoadConfig>(TDBExport::DBLoadConfig, static_cast<char*>(Folder),
                                  static_cast<int32_t>(sizeof Folder));
      Folder[sizeof Folder - 1] = '\0';
      SetDBBaseFolder(Folder);
    } catch (...) {
    }
  }
  return true;
}

bool CheckAVUpdateMail(const TShortString& FileName) {
  {
    std::lock_guard<std::mutex> Guard(LastAVFileLock);
    if (FileName == LastAVFile) return false;
    LastAVFile = FileName;
  }
  const std::string Subject = Lower(GetHeaderValue(FileName, "Subject: ", 0, "", ""));
  if (Subject.rfind("antivirus active update", 0) != 0) return false;
  const bool Sent = SendServiceMessage(2, 1280, 3, 0) != 0;
  const std::string Text = std::string("Active Update ") + (Sent ? "activated" : "could not be activated");
  WriteLog(platform::GetCurrentThreadId(), 0, "SYSTEM", Text, 1, false, false);
  return Sent;
}

void ResetServerRuntime() {
  {
    TGlobalLockGuard Guard(lkGeneral);
    UniqueCounter = 0;
  }
  {
    std::lock_guard<std::mutex> Guard(NameShareLock);
    NameSharePid = 0;
    NameShareLeft = 0;
    NameShareFailed = false;
  }
  ConfigPath.clear();
  AppFolder.clear();
  OutgoingQueueDir.clear();
  OutgoingRetryDir.clear();
  IncomingQueueDir.clear();
  DefaultBanner = "Norvane 9.3.2";
  IPBanners.clear();
  std::lock_guard<std::mutex> Guard(LastAVFileLock);
  LastAVFile.clear();
}

}  // namespace qz
