/*
 * Turns accounts, addresses and folder texts into mailbox paths, and keeps the access times, daily
 * send counts and quota warning flag stored under them. A path builder reports failure by an empty
 * string, and IsUsableFolder stops the record routines on it before a file is opened. Changes to
 * useraccess.dat and limits.dat take global lock lkDataFiles first and then the exclusive lock on
 * the open file, and hold both from read to write; flags.dat goes through ReadWriteFlagFile
 * instead. Domains are mapped through the domain table before they choose a folder for counts or
 * quotas. ServerConfig supplies the mail root and the switches for domain limits, quota warnings
 * and POP before SMTP.
 */
#include "server/core/MailboxUnit.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <limits>
#include <optional>
#include <string_view>

#include "base/AddressCheckUnit.h"
#include "base/GlobalLockUnit.h"
#include "base/MailboxSizeUnit.h"
#include "base/PackedRecord.h"
#include "base/ServerConfigUnit.h"
#include "base/ServerLogUnit.h"
#include "base/ServerRuntimeUnit.h"
#include "base/StructureUnit.h"
#include "base/SystemUnit.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/DateUtils.h"
#include "server/core/CoreServicesUnit.h"
#include "server/core/DomainUnit.h"
#include "server/core/FlagFileUnit.h"
#include "server/core/LockedFile.h"

namespace qz {
namespace {

void LogPathRefused(const std::string& What, const std::string& Text) {
  WriteLog(0, 0, "SYSTEM", "Mailbox path refused (" + What + "): " + Text, 1);
}

// One folder name, not a path: separators are refused here, so callers must split a path first, as
// IsSafeSubPath does.
bool IsSafeComponent(std::string_view Name) {
  if (Name.empty() || Name == "." || Name == "..") return false;
  // The unsigned type matters: with a signed char, bytes from 128 up (UTF-8 names) would be
  // negative, compare below 32 and be refused.
  for (unsigned char C : Name)
    if (C < 32 || C == 127 || C == ':' || C == '/' || C == '\\') return false;
  return true;
}

// The text before the first ";" (the whole text when it has none).
std::string FirstItem(const std::string& Text) { return Text.substr(0, Text.find(';')); }

// ---- record files ------------------------------------------------------------------

// A TDateTime field: an 8-byte little-endian double.
struct TDateField {
  size_t Offset;
};
// Assembles the value byte by byte, so the stored order does not depend on the host's byte order
// and the field needs no alignment. SetDate is the exact inverse.
double GetDate(const uint8_t* Bytes, TDateField F) {
  uint64_t V = 0;
  for (size_t i = 0; i < 8; ++i) V |= static_cast<uint64_t>(Bytes[F.Offset + i]) << (8 * i);
  return std::bit_cast<double>(V);
}
void SetDate(uint8_t* Bytes, TDateField F, double Value) {
  const uint64_t V = std::bit_cast<uint64_t>(Value);
  for (size_t i = 0; i < 8; ++i) Bytes[F.Offset + i] = static_cast<uint8_t>(V >> (8 * i));
}

namespace AccessField {
// Offsets and lengths are the on-disk layout and must stay as they are for existing files to
// remain readable. A string of 63 takes 64 bytes with its length byte, so 24 + 64 = 88 is where
// LastLogin starts, and 96 + 64 = 160 is the record size.
constexpr TDateField LastSent{0};
constexpr TDateField LastReceived{8};
constexpr TDateField LastAccess{16};
constexpr TStringField LastAccessFrom{24, 63};
constexpr TDateField LastLogin{88};
constexpr TStringField LastLoginFrom{96, 63};
}  // namespace AccessField
using TAccessRecord = TPackedRecord<160>;

namespace LimitsField {
// An 8-byte date and two 4-byte integers: 8 + 4 + 4 = 16 bytes, the size of TLimitsRecord.
constexpr TDateField Day{0};
constexpr TIntField MessageCount{8};
constexpr TIntField SizeKB{12};
}  // namespace LimitsField
using TLimitsRecord = TPackedRecord<16>;

constexpr const char* kAccessFile = "useraccess.dat";
constexpr const char* kLimitsFile = "limits.dat";
constexpr const char* kFlagsFile = "flags.dat";

// Whether a record file may be used in Folder: it names a folder by an
// absolute path (never one relative to the working folder).
bool IsUsableFolder(const std::string& Folder, const char* What) {
  // The trailing "/" is required because the callers append the file name directly; without it
  // "/mail/joe" would give "/mail/joelimits.dat".
  if (!Folder.empty() && IsAbsolutePath(Folder) && Folder.back() == '/') return true;
  LogPathRefused(What, Folder);
  return false;
}

// Whether Folder lies below the mail root through safe names only.
bool IsBelowMailRoot(const std::string& Folder) {
  const std::string& Root = ServerConfig.MailPath;
  // Root must end in "/" so that the prefix test stops at a folder boundary: with "/mail/", the
  // folder "/mailbox/joe/" does not match. For "/mail/a.com/joe/" the part checked is
  // "a.com/joe/". The root itself is not below the root, hence the strict size comparison.
  return !Root.empty() && IsAbsolutePath(Root) && Root.back() == '/' && Folder.size() > Root.size() &&
         Folder.compare(0, Root.size(), Root) == 0 && IsSafeSubPath(Folder.substr(Root.size()));
}

TSendLimits LimitsFromRecord(const TLimitsRecord& R) {
  TSendLimits L;
  L.Day = GetDate(R.Bytes.data(), LimitsField::Day);
  L.MessageCount = R.Get(LimitsField::MessageCount);
  L.SizeKB = R.Get(LimitsField::SizeKB);
  return L;
}

TLimitsRecord RecordFromLimits(const TSendLimits& L) {
  TLimitsRecord R;
  SetDate(R.Bytes.data(), LimitsField::Day, L.Day);
  R.Set(LimitsField::MessageCount, L.MessageCount);
  R.Set(LimitsField::SizeKB, L.SizeKB);
  return R;
}

// Adds in 64 bits and stops at the 32-bit limits, so a full counter stays at its maximum instead
// of turning negative: 2147483600 + 100 gives 2147483647.
int32_t AddClamped(int32_t Value, int64_t Delta) {
  const int64_t Sum = static_cast<int64_t>(Value) + Delta;
  return static_cast<int32_t>(
      std::clamp<int64_t>(Sum, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

// Opens Folder's limits.dat for reading and writing, creating it (and, below
// the mail root, its folder) when missing.
bool OpenLimitsFile(const std::string& Folder, std::optional<TLockedFile>& File) {
  // The first attempt covers the usual case of an existing folder. Only when it fails is the
  // folder considered for creation, and the file then opened a second time. On True the caller
  // holds the file lock until File is destroyed.
  File.emplace(Folder + kLimitsFile, O_RDWR | O_CREAT);
  if (File->IsOpen()) return true;
  if (!IsBelowMailRoot(Folder)) {
    LogPathRefused("no folder made outside the mail root", Folder);
    return false;
  }
  ForceDirs(Folder, false);
  File.emplace(Folder + kLimitsFile, O_RDWR | O_CREAT);
  return File->IsOpen();
}

// One step of CountSentMessage on Folder's limits.dat.
void CountInFolder(const std::string& Folder, int32_t Count, int32_t Size) {
  if (!IsUsableFolder(Folder, "send counts")) return;
  // Declared before File, so on return the file closes and drops its lock first, and the global
  // lock goes last.
  TGlobalLockGuard Lock(lkDataFiles);
  std::optional<TLockedFile> File;
  if (!OpenLimitsFile(Folder, File)) return;
  TLimitsRecord R;
  File->ReadStart(R.Bytes.data(), R.Bytes.size());
  TSendLimits L = LimitsFromRecord(R);
  const platform::TDateTime Today = platform::Date();
  // Exact comparison of doubles works here because both dates are whole days without a time part.
  // Any other day, a later one too, restarts the counts, and so does a new file.
  if (L.Day != Today) L = TSendLimits{Today, 0, 0};
  L.MessageCount = AddClamped(L.MessageCount, Count);
  // Multiplied in 64 bits before the shift, so large counts do not overflow. The shift rounds the
  // whole batch down once: 3 messages of 1000 bytes are 3000 bytes and add 2 kB.
  L.SizeKB = AddClamped(L.SizeKB, (static_cast<int64_t>(Count) * Size) >> 10);
  R = RecordFromLimits(L);
  File->WriteWhole(R.Bytes.data(), R.Bytes.size());
}

// The mail folder of the local domain Domain (after mapping), '' (logged)
// for a name that is no domain folder name or no local domain.
std::string DomainLimitsFolder(const std::string& Domain) {
  const TShortString Name = platform::LowerCase(Domain);
  int32_t Index = -1;
  // The name is checked before the lookup, and an Index left at -1 means that no local domain was
  // found. The mapped name is checked again below, because that one, not the caller's text,
  // becomes part of the path.
  if (IsDomainFolderName(Name) && IsLocalDomain(Name)) Index = DomainIndex(Name);
  TShortString Folder;
  if (Index >= 0) GetDomainByIndex(Index, Folder);
  if (Folder.empty() || !IsDomainFolderName(Folder)) {
    WriteLog(0, 0, "SYSTEM", "Domain send counts skipped (no local domain): " + Domain, 1);
    return "";
  }
  return ServerConfig.MailPath + Folder + "/";
}

// The mailbox folder of Account at Domain: for an account without a
// MailboxPath of its own, Domain counts through the domain table (mapped to
// the local domain it stands for; the primary domain when it is no local
// domain), so a sender's or an unknown domain never names a folder.
void GetAccountBox(const TAccountRecord& Account, const std::string& Domain, std::string& Box) {
  TShortString Local;
  GetDomainByIndex(DomainIndexOrPrimary(Domain, false), Local);
  // Only the part after "@" counts here: GetAccountMailboxPath takes the local part from the
  // account's first alias.
  GetAccountMailboxPath(Account, "@" + Local, Box);
}

// QuotaWarning on the flags.dat of the mailbox folder Box.
void QuotaWarningIn(const std::string& Box, const TAccountRecord& Account, uint8_t Threshold, int32_t Percent,
                    const std::string& WarnAddress) {
  if (!IsUsableFolder(Box, "quota warning")) return;
  const std::string Flags = Box + kFlagsFile;
  const bool Sent = ReadWriteFlagFile(Flags, 0, 0);
  // The cap at 100 keeps a larger threshold reachable: with Threshold 120 the warning is due from
  // 100 % on.
  const bool Below = Percent < std::min<int32_t>(Threshold, 100);
  if (Below) {
    // Dropping below the threshold re-arms the warning, so the next crossing sends it again. The
    // file is written only if the flag was set.
    if (Sent) ReadWriteFlagFile(Flags, 1, 0);
    return;
  }
  if (Sent) return;
  // The flag is set and read back before anything is sent. If it could not be stored, a mailbox
  // above the threshold would get a new warning with each further message, so in that case none
  // goes out.
  ReadWriteFlagFile(Flags, 1, 1);
  if (!ReadWriteFlagFile(Flags, 0, 0)) {
    WriteLog(0, 0, "SYSTEM", "Quota warning not sent (flag file not writable): " + Flags, 1);
    return;
  }
  std::string Recipients = WarnAddress;
  const std::string Copy = Account.Get(AccountField::User::QuotaCopyAddress);
  if (!Copy.empty()) Recipients += ";" + Copy;
  CoreServicesUnit::SendQuotaWarning(nullptr, Recipients, true);
  // Stored again after sending, so the flag ends up set even if it was changed meanwhile.
  ReadWriteFlagFile(Flags, 1, 1);
}

}  // namespace

bool IsSafeSubPath(const std::string& Path) {
  std::string_view Rest(Path);
  // Only one trailing separator is dropped: "Work/Sub/" passes, while "Work//" leaves an empty
  // last component and fails. A leading separator gives an empty first component and fails the
  // same way.
  if (!Rest.empty() && (Rest.back() == '/' || Rest.back() == '\\')) Rest.remove_suffix(1);
  if (Rest.empty()) return false;
  while (true) {
    const size_t Sep = Rest.find_first_of("/\\");
    if (!IsSafeComponent(Rest.substr(0, Sep))) return false;
    if (Sep == std::string_view::npos) return true;
    Rest.remove_prefix(Sep + 1);
  }
}

// Path is cleared before the inputs are read, so it must not be the same string as MailboxFolder
// or Folder. It is filled only at the end, which leaves it empty on each early return.
void GetMailboxPath(const std::string& MailboxFolder, bool WithInbox, const std::string& Folder, std::string& Path) {
  Path.clear();
  if (MailboxFolder.empty()) {
    LogPathRefused("no mailbox folder", Folder);
    return;
  }
  TShortString Mailbox = MailboxFolder;
  NormalizePathSeparators(Mailbox);
  std::string Result = IsAbsolutePath(Mailbox) ? std::string() : ServerConfig.MailPath;
  Result += Mailbox;
  if (Result.back() != '/') Result += '/';

  // Cut to 63 first and split afterwards, so the limit applies to the whole folder text and not to
  // its first item: a long text may lose the end of a name.
  TShortString Item = FirstItem(Folder.substr(0, 63));
  if (!Item.empty() && !IsSafeSubPath(Item)) {
    LogPathRefused("folder", Item);
    Item.clear();
  }
  if (!Item.empty()) {
    NormalizePathSeparators(Item);
    Result += Item;
    if (Result.back() != '/') Result += '/';
  } else if (WithInbox) {
    Result += "inbox/";
  }
  if (Result.size() > MaxMailboxPathLength) {
    LogPathRefused("too long", Result);
    return;
  }
  Path = Result;
}

void GetDomainMailboxFolder(const std::string& Address, std::string& Folder) {
  Folder.clear();
  const size_t At = Address.find('@');
  const std::string Alias = Address.substr(0, At);
  TShortString Domain = At == std::string::npos ? std::string() : platform::LowerCase(Address.substr(At + 1));
  if (Domain.empty()) GetDomainByIndex(0, Domain);
  Domain = platform::LowerCase(Domain);
  if (!IsSafeComponent(Alias) || !IsDomainFolderName(Domain)) {
    LogPathRefused("address", Address);
    return;
  }
  Folder = Domain + "/" + Alias + "/";
}

void GetAccountMailboxPath(const TAccountRecord& Account, const std::string& Address, std::string& Path) {
  Path.clear();
  const std::string MailboxPath = Account.Get(AccountField::User::MailboxPath);
  if (Account.Get(AccountField::AccountType) == atUser && !MailboxPath.empty()) {
    GetMailboxPath(MailboxPath, false, "", Path);
    return;
  }
  const size_t At = Address.find('@');
  const std::string Domain = At == std::string::npos ? std::string() : Address.substr(At + 1);
  std::string Folder;
  GetDomainMailboxFolder(FirstItem(Account.Get(AccountField::Aliases)) + "@" + Domain, Folder);
  if (!Folder.empty()) GetMailboxPath(Folder, false, "", Path);
}

void RecordAccountAccess(const TAccountRecord& Account, uint8_t Kind, const std::string& Text) {
  const std::string MailboxPath = Account.Get(AccountField::User::MailboxPath);
  if (MailboxPath.empty()) return;
  std::string Box;
  GetMailboxPath(MailboxPath, false, "", Box);
  if (!IsUsableFolder(Box, "access times")) return;

  // Carries the address out of the locked block, so that CheckPopBeforeSmtp runs after both locks
  // are released.
  std::string LoginFrom;
  {
    TGlobalLockGuard Lock(lkDataFiles);
    TLockedFile File(Box + kAccessFile, O_RDWR | O_CREAT);
    if (!File.IsOpen()) return;
    TAccessRecord R;
    File.ReadStart(R.Bytes.data(), R.Bytes.size());
    uint8_t* B = R.Bytes.data();
    const platform::TDateTime Now = platform::Now();
    switch (Kind) {
      case akSent:
        SetDate(B, AccessField::LastSent, Now);
        break;
      case akReceived:
        SetDate(B, AccessField::LastReceived, Now);
        break;
      case akAccess:
      case akLogin:
        SetDate(B, AccessField::LastAccess, Now);
        if (!Text.empty()) R.Set(AccessField::LastAccessFrom, Text);
        if (Kind == akLogin) {
          // Read back from the record instead of taken from Text: a login without an address uses
          // the last one stored, and a long one is registered as it was cut for the file.
          LoginFrom = R.Get(AccessField::LastAccessFrom);
          SetDate(B, AccessField::LastLogin, Now);
          R.Set(AccessField::LastLoginFrom, LoginFrom);
        }
        break;
      default:
        break;
    }
    File.WriteWhole(R.Bytes.data(), R.Bytes.size());
  }
  if (Kind == akLogin && ServerConfig.POPBeforeSMTPOn && ServerConfig.POPBeforeSMTPLogin && !LoginFrom.empty())
    CheckPopBeforeSmtp(LoginFrom, true);
}

// Returns the counts as stored, even from an earlier day; the restart at zero happens only in
// CountInFolder. A caller that wants today's counts must compare Limits.Day itself.
bool ReadLimits(const std::string& Folder, TSendLimits& Limits) {
  Limits = TSendLimits();
  if (!IsUsableFolder(Folder, "send counts")) return false;
  TGlobalLockGuard Lock(lkDataFiles);
  TLockedFile File(Folder + kLimitsFile, O_RDONLY);
  if (!File.IsOpen()) return false;
  TLimitsRecord R;
  File.ReadStart(R.Bytes.data(), R.Bytes.size());
  Limits = LimitsFromRecord(R);
  return true;
}

// Overwrites without reading, so counts added by another delivery between a caller's ReadLimits
// and this call are lost. CountSentMessage does the whole step under one lock.
void WriteLimits(const std::string& Folder, const TSendLimits& Limits) {
  if (!IsUsableFolder(Folder, "send counts")) return;
  TGlobalLockGuard Lock(lkDataFiles);
  std::optional<TLockedFile> File;
  if (!OpenLimitsFile(Folder, File)) return;
  const TLimitsRecord R = RecordFromLimits(Limits);
  File->WriteWhole(R.Bytes.data(), R.Bytes.size());
}

// The account and the domain are counted in two separate steps, each with its own locks, so one
// may succeed when the other is skipped. The account's folder uses the mapped or primary domain,
// but an empty Domain adds nothing to a domain's counts.
void CountSentMessage(const TAccountRecord& Account, const std::string& Domain, int32_t Count, int32_t Size) {
  std::string Box;
  GetAccountBox(Account, Domain, Box);
  CountInFolder(Box, Count, Size);
  if (!ServerConfig.DomainSendLimits || Domain.empty()) return;
  const std::string Folder = DomainLimitsFolder(Domain);
  if (!Folder.empty()) CountInFolder(Folder, Count, Size);
}

bool CheckMailboxQuota(const TAccountRecord& Account, int32_t MessageSize, const std::string& WarnAddress,
                       const std::string& Domain) {
  const bool LimitOn = Account.Get(AccountField::User::MailboxLimitOn);
  if (!LimitOn && Account.Get(AccountField::User::SizeLimit) == 0 && !ServerConfig.DomainDiskQuotaOn &&
      !ServerConfig.DomainSizeLimits)
    return true;

  TDomainConfig Config;
  TShortString DomainName;
  if (ServerConfig.DomainSizeLimits || ServerConfig.DomainDiskQuotaOn) {
    const int32_t Index = DomainIndexOrPrimary(Domain, false);
    // A failed load must not leave partly filled settings behind, since the limit and the disk
    // quota check below read Config.
    if (!LoadDomainByIndex(Config, Index)) Config.Clear();
    GetDomainByIndex(Index, DomainName);
  }

  int32_t Limit = 0;
  // The account's own switch wins: when it is on with a limit of 0, the domain's user limit is not
  // consulted, and 0 means no mailbox limit.
  if (LimitOn)
    Limit = Account.Get(AccountField::User::MailboxLimitKB);
  else if (ServerConfig.DomainSizeLimits)
    Limit = Config.UserMailboxLimitKB();

  bool Result = true;
  int32_t Percent = 0;
  std::string Box;
  if (Limit != 0) {
    GetAccountBox(Account, Domain, Box);
    if (!IsUsableFolder(Box, "mailbox quota")) return false;
    int64_t Size = 0;
    int64_t Count = 0;
    GetFolderSize(Box, Size, Count, false, true, true, false);
    const int64_t Total = Size + MessageSize;
    // Integer division ignores a started kilobyte: with a limit of 10, totals up to 11263 bytes
    // pass and 11264 is refused. Total already includes the new message.
    if (Total / 1024 > Limit) Result = false;
    if (ServerConfig.QuotaWarningPercent != 0) {
      const double Used = static_cast<double>(Total) / 1024 * 100 / Limit;
      // Converting a double outside the 32-bit range to an integer is undefined, so a huge
      // percentage from a tiny limit is clamped first.
      Percent = static_cast<int32_t>(std::clamp(std::trunc(Used), -2147483648.0, 2147483647.0));
    }
  }
  if (Result && ServerConfig.DomainDiskQuotaOn) Result = DomainDiskQuotaOK(DomainName, &Config, nullptr);
  // Runs only for a message that passed both checks; a refused one neither sends the warning nor
  // changes the flag. Percent stays 0 without a mailbox limit, which also means that Box was never
  // filled.
  if (Result && ServerConfig.QuotaWarningPercent > 0 && Percent != 0)
    QuotaWarningIn(Box, Account, ServerConfig.QuotaWarningPercent, Percent, WarnAddress);
  return Result;
}

// For callers that know the percentage already. The domain comes from WarnAddress, and an address
// without "@" leads to the primary domain.
void QuotaWarning(const TAccountRecord& Account, uint8_t Threshold, int32_t Percent, const std::string& WarnAddress) {
  const size_t At = WarnAddress.find('@');
  std::string Box;
  GetAccountBox(Account, At == std::string::npos ? std::string() : WarnAddress.substr(At + 1), Box);
  QuotaWarningIn(Box, Account, Threshold, Percent, WarnAddress);
}

}  // namespace qz
