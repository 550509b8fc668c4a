/*
 * Keeps the table of local domains and answers which domain a name, address or IP belongs to, and
 * with which settings. InstallDomainTable fills the table, its name index and the cache; lookups
 * then run on the table without a lock. A name missing from the index may still resolve as an IP
 * literal or through the patterns of subdomains.dat, and that mapping can call the lookup again
 * for its target. LoadDomainConfig normalises a name in the same ways, then tries the cache, the
 * database and the domain's own file in turn. Failed lookups end as -1, false or an empty string.
 */
#include "base/DomainUnit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <memory>
#include <unordered_map>

#include "base/AddressCheckUnit.h"
#include "base/DBLibrary.h"
#include "base/FileUnit.h"
#include "base/GlobalLockUnit.h"
#include "base/IPHelper.h"
#include "base/MailboxSizeUnit.h"
#include "base/NumberUnit.h"
#include "base/ServerConfigUnit.h"
#include "base/ServerRuntimeUnit.h"
#include "base/ServerServicesUnit.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SysUtils.h"

namespace qz {

namespace {

// Record offsets.
constexpr int32_t ofDiskQuotaKB = 57;
constexpr int32_t ofAntivirusOptIn = 61;
constexpr int32_t ofDomainType = 64;
// The length byte at 65 and up to 62 characters end at 127, right before the next field at 128.
// Offsets and maximum lengths must therefore change together.
constexpr int32_t ofAliasTarget = 65;
constexpr int32_t ofRedirectAliases = 128;
constexpr int32_t ofRedirectAccount = 384;
constexpr int32_t ofUnknownUsersMode = 640;
constexpr int32_t ofForwardUnknownTo = 641;
constexpr int32_t ofChallengeResponse = 878;
constexpr int32_t ofAntiSpamEnabled = 879;
constexpr int32_t ofUserMailboxLimitKB = 881;
constexpr int32_t ofUserSizeLimitKB = 893;

constexpr size_t kDomainNameMax = 94;

// Little-endian, read byte by byte because the fields are not aligned: 00 04 00 00 gives 1024.
int32_t GetInt(const uint8_t* B, int32_t Offset) {
  uint32_t V = 0;
  for (int I = 3; I >= 0; --I) V = (V << 8) | B[Offset + I];
  return static_cast<int32_t>(V);
}
void PutInt(uint8_t* B, int32_t Offset, int32_t Value) {
  const auto V = static_cast<uint32_t>(Value);
  for (int I = 0; I < 4; ++I) B[Offset + I] = static_cast<uint8_t>(V >> (8 * I));
}
std::string GetShort(const uint8_t* B, int32_t Offset, int32_t Max) {
  // The stored length is capped, so a damaged length byte cannot pull in the following fields: 200
  // in a field of 62 yields 62 characters.
  const int32_t Len = std::min<int32_t>(B[Offset], Max);
  return std::string(reinterpret_cast<const char*>(B + Offset + 1), static_cast<size_t>(Len));
}
void PutShort(uint8_t* B, int32_t Offset, int32_t Max, const std::string& Value) {
  const auto Len = static_cast<int32_t>(std::min<size_t>(Value.size(), static_cast<size_t>(Max)));
  // Clears the whole field first, so no tail of a longer old value stays in the record. A value
  // above Max is cut.
  std::memset(B + Offset + 1, 0, static_cast<size_t>(Max));
  B[Offset] = static_cast<uint8_t>(Len);
  std::memcpy(B + Offset + 1, Value.data(), static_cast<size_t>(Len));
}

struct TDomainEntry {
  TShortString Name;
  bool HasBinding = false;
};

// The table and its index are written only by InstallDomainTable, before
// the server threads start; readers take no lock.
std::vector<TDomainEntry> DomainTable;
// Null while the table is empty, which DomainIndex takes as not found.
std::unique_ptr<std::unordered_map<std::string, int32_t>> NameIndex;  // name -> index + 1
bool SubdomainMapping = false;
// Used under global lock 4.
std::unique_ptr<THashObjectCollection> DomainCache;
// In seconds. It applies to database storage only; otherwise the file's stamp decides.
int32_t DomainCacheExpiry = 1800;
// -1 not yet decided, else 0 or 1.
std::atomic<int> BindingsEnabled{-1};

// The names MapSubdomain is mapping on this thread, outermost first.
thread_local std::vector<std::string> MappingChain;

std::string Lower(const std::string& S) { return platform::LowerCase(S); }

// Domain goes into the path unchanged, so callers first check it with IsDomainFolderName.
std::string DomainFolder(const std::string& Domain) { return ConfigPath + Domain + "/"; }

// The first line of a domain's bind.dat, trimmed.
std::string FirstLineOf(const std::string& FileName) {
  std::vector<std::string> Lines;
  if (!ReadTextLines(FileName, Lines) || Lines.empty()) return "";
  return Trim(Lines[0]);
}

bool FileExists(const std::string& FileName) {
  struct stat St {};
  return ::stat(FileName.c_str(), &St) == 0 && S_ISREG(St.st_mode);
}

bool DatabaseStorage() { return ServerConfig.AccountStorage == 2; }

// A first test without the lock; CacheLookup and CacheStore check the pointer again under it.
bool CachesOn() { return !ServerConfig.DisableCaches && DomainCache != nullptr; }

// Looks Domain up in the cache; a valid entry's record goes to Config and
// its stamp is renewed, an invalid one is dropped.
bool CacheLookup(const std::string& Domain, TDomainConfig& Config) {
  TGlobalLockGuard Guard(lkCaches);
  if (DomainCache == nullptr) return false;
  auto* Entry = static_cast<TDomainCacheObject*>(DomainCache->Get(Domain));
  if (Entry == nullptr) return false;
  bool Valid = false;
  // A database record has no file to compare with, so its age decides. This also holds for a
  // record that came from domain.cfg while database storage is on.
  if (DatabaseStorage()) {
    try {
      const double Age = platform::Now() - platform::FileDateToDateTime(Entry->Stamp);
      // Age is in days: 0.02 is 1728 seconds and passes a limit of 1800, 0.025 is 2160 and does
      // not. As each hit renews the stamp, the time runs from the last use.
      Valid = Age * 86400.0 <= static_cast<double>(DomainCacheExpiry);
    } catch (...) {
      Valid = false;
    }
  } else {
    const TFileStamp Now = IsDomainFolderName(Domain) ? FileStampOf(DomainFolder(Domain) + "domain.cfg") : TFileStamp();
    // A changed or deleted domain.cfg makes the entry invalid at the next lookup.
    Valid = Now.Regular && Now.Time == Entry->FileTime && Now.Size == Entry->FileSize;
  }
  if (!Valid) {
    // Remove takes the entry out of the collection and leaves its deletion to this code.
    delete static_cast<TDomainCacheObject*>(DomainCache->Remove(Domain));
    return false;
  }
  // Copied while the lock is held, since another thread may delete the entry afterwards.
  Config = Entry->Config;
  Entry->Stamp = platform::DateTimeToFileDate(platform::Now());
  return true;
}

void CacheStore(const std::string& Domain, const TDomainConfig& Config, int64_t FileTime, int64_t FileSize) {
  TGlobalLockGuard Guard(lkCaches);
  if (DomainCache == nullptr) return;
  auto* Entry = static_cast<TDomainCacheObject*>(DomainCache->Get(Domain));
  // An existing entry is overwritten in place, so a name has one object, which the collection
  // keeps.
  if (Entry == nullptr) {
    Entry = new TDomainCacheObject;
    DomainCache->Put(Domain, Entry);
  }
  Entry->Config = Config;
  Entry->FileTime = FileTime;
  Entry->FileSize = FileSize;
  Entry->Stamp = platform::DateTimeToFileDate(platform::Now());
}

bool DatabaseDomain(const std::string& Domain, TDomainConfig& Config) {
  // Without a connection the caller goes on to the domain's file.
  if (!InitDBConnection(false)) return false;
  bool Found = false;
  // Paired with the release below; the catch in between makes sure that an exception does not skip
  // it.
  LockDBPool(true);
  try {
    const auto Result = CallDBExport<TDBGetDomain>(TDBExport::DBGetDomain, Domain.c_str(),
                                                   static_cast<void*>(Config.Bytes));
    Found = Result.value_or(false);
  } catch (...) {
    Found = false;
  }
  LockDBPool(false);
  // A failed call may have written part of the record, and the file reader expects a zeroed one.
  if (!Found) Config.Clear();
  return Found;
}

// Reads domain.cfg: up to one record, unscrambled. Only regular files are
// opened (a FIFO would block the reader).
bool ReadDomainFile(const std::string& FileName, TDomainConfig& Config, int64_t& Time, int64_t& Size) {
  const int Fd = ::open(FileName.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (Fd < 0) return false;
  struct stat St {};
  // Checks the open descriptor, not the path, so the file examined is the one that is read.
  if (::fstat(Fd, &St) != 0 || !S_ISREG(St.st_mode)) {
    ::close(Fd);
    return false;
  }
  // Taken before reading: if the file changes meanwhile, its stamp no longer matches the cached
  // one and the next lookup reads it again.
  const TFileStamp Stamp = FileStampOf(St);
  Time = Stamp.Time;
  Size = Stamp.Size;
  int32_t Got = 0;
  // A read may return less than asked for. A file shorter than a record is accepted, and its
  // missing fields stay zero as LoadDomainConfig cleared them.
  while (Got < kDomainConfigSize) {
    const ssize_t N = ::read(Fd, Config.Bytes + Got, static_cast<size_t>(kDomainConfigSize - Got));
    if (N <= 0) break;
    Got += static_cast<int32_t>(N);
  }
  ::close(Fd);
  // Limited to the bytes read, so the zeros after a short file are not turned into other values.
  XorScramble(Config.Bytes, Got, 0);
  return true;
}

}  // namespace

// ---- TDomainConfig ----------------------------------------------------------------

void TDomainConfig::Clear() { std::memset(Bytes, 0, sizeof Bytes); }

int32_t TDomainConfig::DiskQuotaKB() const { return GetInt(Bytes, ofDiskQuotaKB); }
void TDomainConfig::SetDiskQuotaKB(int32_t Value) { PutInt(Bytes, ofDiskQuotaKB, Value); }
uint8_t TDomainConfig::AntivirusOptIn() const { return Bytes[ofAntivirusOptIn]; }
void TDomainConfig::SetAntivirusOptIn(uint8_t Value) { Bytes[ofAntivirusOptIn] = Value; }
uint8_t TDomainConfig::DomainType() const { return Bytes[ofDomainType]; }
void TDomainConfig::SetDomainType(uint8_t Value) { Bytes[ofDomainType] = Value; }
TShortString TDomainConfig::AliasTarget() const { return GetShort(Bytes, ofAliasTarget, 62); }
void TDomainConfig::SetAliasTarget(const TShortString& Value) { PutShort(Bytes, ofAliasTarget, 62, Value); }
TShortString TDomainConfig::RedirectAliases() const { return GetShort(Bytes, ofRedirectAliases, 255); }
void TDomainConfig::SetRedirectAliases(const TShortString& Value) { PutShort(Bytes, ofRedirectAliases, 255, Value); }
TShortString TDomainConfig::RedirectAccount() const { return GetShort(Bytes, ofRedirectAccount, 255); }
void TDomainConfig::SetRedirectAccount(const TShortString& Value) { PutShort(Bytes, ofRedirectAccount, 255, Value); }
uint8_t TDomainConfig::UnknownUsersMode() const { return Bytes[ofUnknownUsersMode]; }
void TDomainConfig::SetUnknownUsersMode(uint8_t Value) { Bytes[ofUnknownUsersMode] = Value; }
TShortString TDomainConfig::ForwardUnknownTo() const {
  return GetShort(Bytes, ofForwardUnknownTo, kForwardUnknownToMax);
}
void TDomainConfig::SetForwardUnknownTo(const TShortString& Value) {
  PutShort(Bytes, ofForwardUnknownTo, kForwardUnknownToMax, Value);
}
// Any non-zero byte counts as true, while the setter writes 1.
bool TDomainConfig::ChallengeResponse() const { return Bytes[ofChallengeResponse] != 0; }
void TDomainConfig::SetChallengeResponse(bool Value) { Bytes[ofChallengeResponse] = Value ? 1 : 0; }
bool TDomainConfig::AntiSpamEnabled() const { return Bytes[ofAntiSpamEnabled] != 0; }
void TDomainConfig::SetAntiSpamEnabled(bool Value) { Bytes[ofAntiSpamEnabled] = Value ? 1 : 0; }
int32_t TDomainConfig::UserMailboxLimitKB() const { return GetInt(Bytes, ofUserMailboxLimitKB); }
void TDomainConfig::SetUserMailboxLimitKB(int32_t Value) { PutInt(Bytes, ofUserMailboxLimitKB, Value); }
int32_t TDomainConfig::UserSizeLimitKB() const { return GetInt(Bytes, ofUserSizeLimitKB); }
void TDomainConfig::SetUserSizeLimitKB(int32_t Value) { PutInt(Bytes, ofUserSizeLimitKB, Value); }

// ---- the configuration loader's side --------------------------------------------

void InstallDomainTable(const TDomainTableSetup& Setup) {
  DomainTable.clear();
  NameIndex.reset();
  for (const std::string& D : Setup.Domains) {
    TDomainEntry Entry;
    // Stored in lower case because the index compares exactly; the lookup functions lower their
    // input to match.
    Entry.Name = Lower(D).substr(0, kDomainNameMax);
    // Noted once here: a bind.dat created later is not seen until the table is installed again.
    Entry.HasBinding = IsDomainFolderName(Entry.Name) && FileExists(DomainFolder(Entry.Name) + "bind.dat");
    DomainTable.push_back(Entry);
  }
  if (!DomainTable.empty()) {
    NameIndex = std::make_unique<std::unordered_map<std::string, int32_t>>();
    // emplace keeps the first of equal names, so a duplicate, also one that arises from the cut,
    // resolves to the lowest index.
    for (size_t I = 0; I < DomainTable.size(); ++I)
      NameIndex->emplace(DomainTable[I].Name, static_cast<int32_t>(I) + 1);
  }
  SubdomainMapping = Setup.MapSubdomains;
  {
    TGlobalLockGuard Guard(lkCaches);
    // The entries are freed before the collection itself is dropped.
    if (DomainCache != nullptr) DomainCache->FreeAll();
    DomainCache.reset();
    if (Setup.UseCache) DomainCache = std::make_unique<THashObjectCollection>();
    DomainCacheExpiry = Setup.CacheExpirySeconds;
  }
  // Makes DomainBindingsEnabled decide again for the new table.
  BindingsEnabled = -1;
}

void InitDomainUnit() {
  TServerServiceHooks& H = ServerServiceHooks();
  H.GetDomainByIndex = [](uint32_t Index, TShortString& Name) {
    // The cast below would turn such an index negative.
    if (Index > static_cast<uint32_t>(INT32_MAX)) {
      Name.clear();
      return;
    }
    GetDomainByIndex(static_cast<int32_t>(Index), Name);
  };
  H.IsLocalDomain = [](const TShortString& S) { return IsLocalDomain(S); };
  H.IsValidDomainName = [](const TShortString& Name) { return IsValidDomainName(Name); };
}

void DoneDomainUnit() {
  TServerServiceHooks& H = ServerServiceHooks();
  // The hooks go first, so that no call comes in through them while the table is emptied.
  H.GetDomainByIndex = nullptr;
  H.IsLocalDomain = nullptr;
  H.IsValidDomainName = nullptr;
  InstallDomainTable(TDomainTableSetup());
}

// ---- table and names ---------------------------------------------------------------

void GetDomainByIndex(int32_t Index, TShortString& Name) {
  Name = Index >= 0 && static_cast<size_t>(Index) < DomainTable.size() ? DomainTable[Index].Name : std::string();
}

bool DomainHasBinding(int32_t Index) {
  return Index >= 0 && static_cast<size_t>(Index) < DomainTable.size() && DomainTable[Index].HasBinding;
}

int32_t DomainIndex(const TShortString& Name) {
  try {
    // Name must already be in lower case; IsLocalDomain and DomainIndexOrPrimary see to that.
    if (Name.empty() || NameIndex == nullptr) return -1;
    const auto It = NameIndex->find(Name);
    int32_t Result = It == NameIndex->end() ? -1 : It->second - 1;
    // The steps below rewrite the name, so they get a copy. An IP literal that finds no domain
    // goes on to the subdomain patterns without its brackets.
    TShortString Work = Name;
    if (Result < 0 && ServerConfig.IPLiteralDomains && Work.find('[') != std::string::npos)
      Result = ResolveIPLiteralDomain(Work);
    if (Result < 0 && SubdomainMapping) Result = MapSubdomain(Work);
    return Result;
  } catch (...) {
    return -1;
  }
}

bool IsLocalDomain(const TShortString& DomainOrAddress) {
  std::string D = Lower(DomainOrAddress);
  const size_t At = D.find('@');
  if (At != std::string::npos && D.find(':') == std::string::npos) D = D.substr(At + 1);
  return DomainIndex(D) >= 0;
}

int32_t DomainIndexOrPrimary(const TShortString& Name, bool NotFoundIsError) {
  const int32_t Index = DomainIndex(Lower(Name));
  if (Index >= 0) return Index;
  // 0 is the primary domain, so with NotFoundIsError false an unknown name counts as the primary
  // one.
  return NotFoundIsError ? -1 : 0;
}

int32_t ResolveIPLiteralDomain(TShortString& Name) {
  // Takes the brackets off only when the first closing one is the last character. "[]" becomes
  // empty and yields -1.
  if (!Name.empty() && Name.front() == '[' && Name.find(']') == Name.size() - 1)
    Name = Name.substr(1, Name.size() - 2);
  if (Name.empty()) return -1;
  // Without bindings the server's own addresses belong to the primary domain.
  if (!DomainBindingsEnabled()) {
    std::string Own;
    GetLocalIPAddresses(Own);
    // The added separators force a match on a whole list item, so an address is not found inside a
    // longer one.
    if ((";" + Own + ";").find(";" + Name + ";") != std::string::npos) {
      GetDomainByIndex(0, Name);
      return 0;
    }
    return -1;
  }
  int32_t Index = -1;
  if (FindDomainByIP(Name, Index)) {
    GetDomainByIndex(Index, Name);
    return Index;
  }
  return -1;
}

void NormalizeDomain(TShortString& Name) {
  if (ServerConfig.IPLiteralDomains && !Name.empty() && Name.front() == '[') ResolveIPLiteralDomain(Name);
  // A name with a settings file of its own is left alone, so a pattern cannot redirect an existing
  // domain.
  if (SubdomainMapping && !(IsDomainFolderName(Name) && FileExists(DomainFolder(Name) + "domain.cfg")))
    MapSubdomain(Name);
}

int32_t MapSubdomain(TShortString& Name) {
  std::vector<std::string> Lines;
  if (!ReadTextLines(ConfigPath + "subdomains.dat", Lines)) return -1;
  const std::string Subject = Lower(Name);
  for (const std::string& Raw : Lines) {
    const std::string Line = Lower(StripComments(Raw));
    const size_t Eq = Line.find('=');
    if (Line.empty() || Eq == std::string::npos) continue;
    const std::string Pattern = Trim(Line.substr(0, Eq));
    const std::string Target = Trim(Line.substr(Eq + 1));
    // The first matching line wins, so narrow patterns have to stand above wide ones.
    if (!WildMatch(Subject, Pattern)) continue;
    // A target that is the name itself, or one this lookup is already
    // mapping, would start the same search again.
    if (Target == Subject ||
        std::find(MappingChain.begin(), MappingChain.end(), Target) != MappingChain.end())
      return -1;
    // With the lines "a=b" and "b=a", mapping a puts a on the chain and looks up b; the inner
    // search then meets a as its target and stops with -1. Without the chain the two would call
    // each other endlessly.
    MappingChain.push_back(Subject);
    struct TPop {
      // Runs on return and on an exception alike, so the chain never keeps a name whose search has
      // ended.
      ~TPop() { MappingChain.pop_back(); }
    } Pop;
    Name = Target;
    // An unknown target may be mapped further by the call. If it leads nowhere the result is 0,
    // the primary domain, and not -1.
    return DomainIndexOrPrimary(Target, false);
  }
  return -1;
}

// ---- settings records ----------------------------------------------------------------

bool LoadDomainConfig(const TShortString& Domain, TDomainConfig& Config) {
  // Cleared up front, so a false result comes with a zeroed record.
  Config.Clear();
  try {
    TShortString Name = Lower(Domain);
    NormalizeDomain(Name);
    // The normalised name is the cache key, so subdomains mapped to one domain share its entry.
    if (CachesOn() && CacheLookup(Name, Config)) return true;
    if (DatabaseStorage() && DatabaseDomain(Name, Config)) {
      // Zero time and size, as no file stands behind this record.
      if (CachesOn()) CacheStore(Name, Config, 0, 0);
      return true;
    }
    if (!IsDomainFolderName(Name)) return false;
    int64_t Time = 0, Size = 0;
    if (!ReadDomainFile(DomainFolder(Name) + "domain.cfg", Config, Time, Size)) return false;
    if (CachesOn()) CacheStore(Name, Config, Time, Size);
    return true;
  } catch (...) {
    Config.Clear();
    return false;
  }
}

bool LoadDomainByIndex(TDomainConfig& Config, int32_t Index) {
  TShortString Name;
  GetDomainByIndex(Index, Name);
  return LoadDomainConfig(Name, Config);
}

// ---- IP bindings ---------------------------------------------------------------------

void GetDomainBindIPs(int32_t Index, TShortString& IPs) {
  IPs.clear();
  if (!DomainHasBinding(Index)) return;
  try {
    TShortString Name;
    GetDomainByIndex(Index, Name);
    // The file is read afresh, so changed addresses count at once, but only for a domain that had
    // a bind.dat at installation.
    if (IsDomainFolderName(Name)) IPs = ShortStr(FirstLineOf(DomainFolder(Name) + "bind.dat"));
  } catch (...) {
    IPs.clear();
  }
}

bool DomainBindingsEnabled() {
  int State = BindingsEnabled.load();
  if (State < 0) {
    // Domain 0 speaks for the whole server. Threads that get here together work out the same
    // value, so no lock is needed.
    State = DomainHasBinding(0) ? 1 : 0;
    BindingsEnabled.store(State);
  }
  return State == 1;
}

bool FindDomainByIP(const TShortString& IP, int32_t& Index) {
  // Goes upward, so the lowest index wins when several domains list the address. Index is left as
  // it was when none does.
  for (int32_t I = 0; I < ServerConfig.DomainCount; ++I) {
    TShortString IPs;
    GetDomainBindIPs(I, IPs);
    if (!IPs.empty() && AnyInList(IP, IPs, false)) {
      Index = I;
      return true;
    }
  }
  return false;
}

// ---- text settings files ---------------------------------------------------------------

void ReadIniValue(const TShortString& FileName, const TShortString& Key, TShortString& Value) {
  Value.clear();
  std::vector<std::string> Lines;
  if (!ReadTextLines(FileName, Lines)) return;
  // The equals sign belongs to the comparison, so the key "ab" does not match a line "abc=1".
  const std::string Prefix = Lower(Key) + "=";
  for (const std::string& Raw : Lines) {
    const std::string Line = Lower(StripComments(Raw));
    // "*=" fits any key and the first hit ends the search: with "*=500" above "a=100", key a gets
    // 500. The value comes back in lower case.
    if (Line.compare(0, Prefix.size(), Prefix) == 0 || Line.compare(0, 2, "*=") == 0) {
      Value = ShortStr(Line.substr(Line.find('=') + 1));
      return;
    }
  }
}

int32_t ReadIniInteger(const TShortString& FileName, const TShortString& Key) {
  TShortString Value;
  ReadIniValue(FileName, Key, Value);
  // A missing key and a stored 0 look the same to the caller.
  return Value.empty() ? 0 : TextToNum(Value);
}

// ---- quota and names -------------------------------------------------------------------

bool DomainDiskQuotaOK(const TShortString& Domain, const TDomainConfig* Config, int64_t* UsedBytes) {
  int32_t Quota = 0;
  if (Config != nullptr) {
    Quota = Config->DiskQuotaKB();
  } else {
    TDomainConfig Own;
    // An unknown domain is measured against the primary domain's quota.
    if (LoadDomainByIndex(Own, DomainIndexOrPrimary(Domain, false))) Quota = Own.DiskQuotaKB();
  }
  if (Quota == 0) Quota = ReadIniInteger(ConfigPath + "diskquot.dat", Domain);
  // No quota in either place means unlimited; the folder is not measured and UsedBytes is left
  // untouched.
  if (Quota == 0) return true;
  int64_t Size = 0, Count = 0;
  const std::string Name = Lower(Domain);
  if (IsDomainFolderName(Name)) GetFolderSize(ServerConfig.MailPath + Name + "/", Size, Count, false, true, true, false);
  if (UsedBytes != nullptr) *UsedBytes = Size;
  // Whole kilobytes are compared, and reaching the quota already fails: with 10 KB, 10239 bytes
  // pass and 10240 do not.
  return Size / 1024 < static_cast<int64_t>(Quota);
}

int32_t GetDomainCount() { return ServerConfig.DomainCount; }

bool IsValidDomainName(const TShortString& Name) {
  // Unsigned, so that bytes above 127 compare as large values and pass. An empty name also counts
  // as valid here.
  for (unsigned char C : Name) {
    const bool Ok = (C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') || (C >= '0' && C <= '9') || C == '-' ||
                    C == '.' || C == '[' || C == ']' || C >= 127;
    if (!Ok) return false;
  }
  return true;
}

bool IsDomainFolderName(const TShortString& Name) {
  if (Name.empty() || !IsValidDomainName(Name)) return false;
  // Together with the ban on slashes in IsValidDomainName, this keeps the name a single folder
  // below the base path: ".", ".." and "a..b" are refused.
  if (Name.front() == '.' || Name.back() == '.') return false;
  return Name.find("..") == std::string::npos;
}

}  // namespace qz
