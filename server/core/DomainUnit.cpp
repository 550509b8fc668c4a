/*
 * Turns domain names, mail addresses and IP literals into indexes of a local domain table, and
 * finds the settings record, IP bindings and disk quota behind a name. A name is looked up in the
 * table's hash index first, then tried as an IP literal, then mapped through the subdomain file,
 * which can start the same lookup again for its target. Settings are looked for under the
 * normalized name in the cache, the account database and domain.cfg, in that order, and what is
 * found refills the cache. InstallDomainTable must have run before names resolve, and it relies on
 * ConfigPath being set already because it looks for bind.dat files there.
 */
#include "server/core/DomainUnit.h"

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
#include "base/PackedRecord.h"
#include "base/ServerConfigUnit.h"
#include "base/ServerRuntimeUnit.h"
#include "base/ServerServicesUnit.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SysUtils.h"

namespace qz {

namespace {

// The record's fields.
constexpr TIntField fDiskQuotaKB{57};
constexpr TByteField fAntivirusOptIn{61};
constexpr TByteField fDomainType{64};
// A string field takes one length byte plus its maximum text, so this one covers 65 to 127 and the
// next starts at 128. The same sum holds below: 128 + 1 + 255 = 384 and 384 + 1 + 255 = 640.
// Changing a size here would make neighbouring fields overlap.
constexpr TStringField fAliasTarget{65, 62};
constexpr TStringField fRedirectAliases{128, 255};
constexpr TStringField fRedirectAccount{384, 255};
constexpr TByteField fUnknownUsersMode{640};
constexpr TStringField fForwardUnknownTo{641, kForwardUnknownToMax};
constexpr TBoolField fChallengeResponse{878};
constexpr TBoolField fAntiSpamEnabled{879};
constexpr TIntField fUserMailboxLimitKB{881};
constexpr TIntField fUserSizeLimitKB{893};

constexpr size_t kDomainNameMax = 94;

struct TDomainEntry {
  TShortString Name;
  bool HasBinding = false;
};

// The table and its index are written only by InstallDomainTable, before
// the server threads start; readers take no lock.
std::vector<TDomainEntry> DomainTable;
// Null while the table is empty, which makes DomainIndex answer -1 before it tries IP literals or
// the subdomain map. The primary domain is stored as 1 and comes back from DomainIndex as 0.
std::unique_ptr<std::unordered_map<std::string, int32_t>> NameIndex;  // name -> index + 1
bool SubdomainMapping = false;
// Used under global lock 4.
std::unique_ptr<THashObjectCollection> DomainCache;
int32_t DomainCacheExpiry = 1800;
// -1 not yet decided, else 0 or 1.
std::atomic<int> BindingsEnabled{-1};

// The names MapSubdomain is mapping on this thread, outermost first.
thread_local std::vector<std::string> MappingChain;

std::string Lower(const std::string& S) { return platform::LowerCase(S); }

// The name goes into the path unchecked, so callers test IsDomainFolderName first. No separator is
// added after ConfigPath, which therefore has to end in one unless it is empty.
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

// Reads the pointer without the lock, as a quick test only; CacheLookup and CacheStore test it
// again once they hold the lock.
bool CachesOn() { return !ServerConfig.DisableCaches && DomainCache != nullptr; }

// Looks Domain up in the cache; a valid entry's record goes to Config and
// its stamp is renewed, an invalid one is dropped.
bool CacheLookup(const std::string& Domain, TDomainConfig& Config) {
  TGlobalLockGuard Guard(lkCaches);
  if (DomainCache == nullptr) return false;
  auto* Entry = static_cast<TDomainCacheObject*>(DomainCache->Get(Domain));
  if (Entry == nullptr) return false;
  bool Valid = false;
  // Database records have no file to compare with, so their entries are judged by age since last
  // use. In file storage the entry must match the present domain.cfg in both time and size, so a
  // changed or deleted file drops it.
  if (DatabaseStorage()) {
    try {
      // The difference is in days, hence the factor 86400: 0.02 days are 1728 seconds, still
      // within an expiry of 1800.
      const double Age = platform::Now() - platform::FileDateToDateTime(Entry->Stamp);
      Valid = Age * 86400.0 <= static_cast<double>(DomainCacheExpiry);
    } catch (...) {
      Valid = false;
    }
  } else {
    const TFileStamp Now = IsDomainFolderName(Domain) ? FileStampOf(DomainFolder(Domain) + "domain.cfg") : TFileStamp();
    Valid = Now.Regular && Now.Time == Entry->FileTime && Now.Size == Entry->FileSize;
  }
  if (!Valid) {
    // Remove only takes the entry out of the collection; the object must be deleted here.
    delete static_cast<TDomainCacheObject*>(DomainCache->Remove(Domain));
    return false;
  }
  // The record is copied while the lock is held, because another thread may overwrite or delete
  // the entry as soon as it is released.
  Config = Entry->Config;
  Entry->Stamp = platform::DateTimeToFileDate(platform::Now());
  return true;
}

void CacheStore(const std::string& Domain, const TDomainConfig& Config, int64_t FileTime, int64_t FileSize) {
  TGlobalLockGuard Guard(lkCaches);
  if (DomainCache == nullptr) return;
  auto* Entry = static_cast<TDomainCacheObject*>(DomainCache->Get(Domain));
  // Two threads can miss on the same domain and both load it. The later one then finds an entry
  // here and overwrites it in place instead of adding a second.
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
  if (!InitDBConnection(false)) return false;
  bool Found = false;
  LockDBPool(true);
  // The pool lock has no guard object. Exceptions are swallowed here so that the unlocking call
  // below is reached on every path.
  try {
    const auto Result = CallDBExport<TDBGetDomain>(TDBExport::DBGetDomain, Domain.c_str(),
                                                   static_cast<void*>(Config.Bytes));
    Found = Result.value_or(false);
  } catch (...) {
    Found = false;
  }
  LockDBPool(false);
  // A failed call may have written part of the record. Clearing it lets LoadDomainConfig go on to
  // domain.cfg with a zeroed buffer, which a short file depends on.
  if (!Found) Config.Clear();
  return Found;
}

// Reads domain.cfg: up to one record, unscrambled. Only regular files are
// opened (a FIFO would block the reader).
bool ReadDomainFile(const std::string& FileName, TDomainConfig& Config, int64_t& Time, int64_t& Size) {
  const int Fd = ::open(FileName.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (Fd < 0) return false;
  struct stat St {};
  // The check is made on the open descriptor, so it concerns the very file that is read, even if
  // the path is replaced meanwhile.
  if (::fstat(Fd, &St) != 0 || !S_ISREG(St.st_mode)) {
    ::close(Fd);
    return false;
  }
  // The stamp is taken before the bytes are read. If the file changes during or after the read,
  // its new stamp differs from the cached one and the next lookup reads it again.
  const TFileStamp Stamp = FileStampOf(St);
  Time = Stamp.Time;
  Size = Stamp.Size;
  int32_t Got = 0;
  // A read may return fewer bytes than asked for, so the loop continues until the record is full
  // or nothing more comes. Bytes beyond the record size are ignored.
  while (Got < kDomainConfigSize) {
    const ssize_t N = ::read(Fd, Config.Bytes + Got, static_cast<size_t>(kDomainConfigSize - Got));
    if (N <= 0) break;
    Got += static_cast<int32_t>(N);
  }
  ::close(Fd);
  // Only the bytes read are unscrambled; running over the zero tail would fill it with scramble
  // bytes. After a 700-byte file, bytes 700 to 1176 stay zero, so ChallengeResponse at 878 reads
  // false.
  XorScramble(Config.Bytes, Got, 0);
  return true;
}

}  // namespace

// ---- TDomainConfig ----------------------------------------------------------------

void TDomainConfig::Clear() { std::memset(Bytes, 0, sizeof Bytes); }

// The accessors decode from and encode into Bytes at each call and keep no copies, so the loaders
// can fill the whole array directly.
int32_t TDomainConfig::DiskQuotaKB() const { return GetPacked(Bytes, fDiskQuotaKB); }
void TDomainConfig::SetDiskQuotaKB(int32_t Value) { SetPacked(Bytes, fDiskQuotaKB, Value); }
uint8_t TDomainConfig::AntivirusOptIn() const { return GetPacked(Bytes, fAntivirusOptIn); }
void TDomainConfig::SetAntivirusOptIn(uint8_t Value) { SetPacked(Bytes, fAntivirusOptIn, Value); }
uint8_t TDomainConfig::DomainType() const { return GetPacked(Bytes, fDomainType); }
void TDomainConfig::SetDomainType(uint8_t Value) { SetPacked(Bytes, fDomainType, Value); }
TShortString TDomainConfig::AliasTarget() const { return GetPacked(Bytes, fAliasTarget); }
void TDomainConfig::SetAliasTarget(const TShortString& Value) { SetPacked(Bytes, fAliasTarget, Value); }
TShortString TDomainConfig::RedirectAliases() const { return GetPacked(Bytes, fRedirectAliases); }
void TDomainConfig::SetRedirectAliases(const TShortString& Value) { SetPacked(Bytes, fRedirectAliases, Value); }
TShortString TDomainConfig::RedirectAccount() const { return GetPacked(Bytes, fRedirectAccount); }
void TDomainConfig::SetRedirectAccount(const TShortString& Value) { SetPacked(Bytes, fRedirectAccount, Value); }
uint8_t TDomainConfig::UnknownUsersMode() const { return GetPacked(Bytes, fUnknownUsersMode); }
void TDomainConfig::SetUnknownUsersMode(uint8_t Value) { SetPacked(Bytes, fUnknownUsersMode, Value); }
TShortString TDomainConfig::ForwardUnknownTo() const { return GetPacked(Bytes, fForwardUnknownTo); }
void TDomainConfig::SetForwardUnknownTo(const TShortString& Value) { SetPacked(Bytes, fForwardUnknownTo, Value); }
bool TDomainConfig::ChallengeResponse() const { return GetPacked(Bytes, fChallengeResponse); }
void TDomainConfig::SetChallengeResponse(bool Value) { SetPacked(Bytes, fChallengeResponse, Value); }
bool TDomainConfig::AntiSpamEnabled() const { return GetPacked(Bytes, fAntiSpamEnabled); }
void TDomainConfig::SetAntiSpamEnabled(bool Value) { SetPacked(Bytes, fAntiSpamEnabled, Value); }
int32_t TDomainConfig::UserMailboxLimitKB() const { return GetPacked(Bytes, fUserMailboxLimitKB); }
void TDomainConfig::SetUserMailboxLimitKB(int32_t Value) { SetPacked(Bytes, fUserMailboxLimitKB, Value); }
int32_t TDomainConfig::UserSizeLimitKB() const { return GetPacked(Bytes, fUserSizeLimitKB); }
void TDomainConfig::SetUserSizeLimitKB(int32_t Value) { SetPacked(Bytes, fUserSizeLimitKB, Value); }

// ---- the configuration loader's side --------------------------------------------

void InstallDomainTable(const TDomainTableSetup& Setup) {
  DomainTable.clear();
  NameIndex.reset();
  for (const std::string& D : Setup.Domains) {
    TDomainEntry Entry;
    // Names are stored in lower case because the index compares exactly. A name of 100 characters
    // is found only under its first 94.
    Entry.Name = Lower(D).substr(0, kDomainNameMax);
    Entry.HasBinding = IsDomainFolderName(Entry.Name) && FileExists(DomainFolder(Entry.Name) + "bind.dat");
    DomainTable.push_back(Entry);
  }
  if (!DomainTable.empty()) {
    NameIndex = std::make_unique<std::unordered_map<std::string, int32_t>>();
    // emplace keeps an existing key, so a name listed twice, say at 0 and 2, resolves to the lower
    // index 0.
    for (size_t I = 0; I < DomainTable.size(); ++I)
      NameIndex->emplace(DomainTable[I].Name, static_cast<int32_t>(I) + 1);
  }
  SubdomainMapping = Setup.MapSubdomains;
  {
    TGlobalLockGuard Guard(lkCaches);
    if (DomainCache != nullptr) DomainCache->FreeAll();
    DomainCache.reset();
    if (Setup.UseCache) DomainCache = std::make_unique<THashObjectCollection>();
    DomainCacheExpiry = Setup.CacheExpirySeconds;
  }
  // The kept answer depends on entry 0 of the old table, so it has to be worked out anew.
  BindingsEnabled = -1;
}

void InitDomainUnit() {
  TServerServiceHooks& H = ServerServiceHooks();
  H.GetDomainByIndex = [](uint32_t Index, TShortString& Name) {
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
    if (Name.empty() || NameIndex == nullptr) return -1;
    // The match is case-sensitive against lower-case keys, which is why IsLocalDomain and
    // DomainIndexOrPrimary lower-case the name before calling.
    const auto It = NameIndex->find(Name);
    int32_t Result = It == NameIndex->end() ? -1 : It->second - 1;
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
  // With NotFoundIsError off, an unknown name and the primary domain give the same answer, 0;
  // callers that must tell them apart have to pass true.
  return NotFoundIsError ? -1 : 0;
}

int32_t ResolveIPLiteralDomain(TShortString& Name) {
  if (!Name.empty() && Name.front() == '[' && Name.find(']') == Name.size() - 1)
    Name = Name.substr(1, Name.size() - 2);
  // An empty name, for example from "[]", must stop here: with no own addresses the search below
  // would look for ";;" in ";;" and report the primary domain.
  if (Name.empty()) return -1;
  if (!DomainBindingsEnabled()) {
    std::string Own;
    GetLocalIPAddresses(Own);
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
  // Only the rewritten name matters here, so the returned index is dropped. An unresolved literal
  // goes on to the mapping step as a bare address.
  if (ServerConfig.IPLiteralDomains && !Name.empty() && Name.front() == '[') ResolveIPLiteralDomain(Name);
  // DomainIndex maps names that the table lacks, whereas this maps names without a domain.cfg.
  // Even a domain in the table can thus take its settings from another one.
  if (SubdomainMapping && !(IsDomainFolderName(Name) && FileExists(DomainFolder(Name) + "domain.cfg")))
    MapSubdomain(Name);
}

int32_t MapSubdomain(TShortString& Name) {
  std::vector<std::string> Lines;
  // The map is read on each call, so edits take effect without installing the table again. The
  // first matching line decides, so narrow patterns belong above broad ones.
  if (!ReadTextLines(ConfigPath + "subdomains.dat", Lines)) return -1;
  const std::string Subject = Lower(Name);
  for (const std::string& Raw : Lines) {
    const std::string Line = Lower(StripComments(Raw));
    const size_t Eq = Line.find('=');
    if (Line.empty() || Eq == std::string::npos) continue;
    const std::string Pattern = Trim(Line.substr(0, Eq));
    const std::string Target = Trim(Line.substr(Eq + 1));
    if (!WildMatch(Subject, Pattern)) continue;
    // A target that is the name itself, or one this lookup is already
    // mapping, would start the same search again.
    if (Target == Subject ||
        std::find(MappingChain.begin(), MappingChain.end(), Target) != MappingChain.end())
      return -1;
    // With "a=b" and "b=a" and neither name local, mapping a records it and looks up b; mapping b
    // then meets a in the chain and returns -1. The outer DomainIndexOrPrimary turns that into 0,
    // so the lookup ends at the primary domain.
    MappingChain.push_back(Subject);
    // The destructor pops the name on every way out, exceptions included. A name left behind would
    // make later lookups on this thread look like cycles.
    struct TPop {
      ~TPop() { MappingChain.pop_back(); }
    } Pop;
    // Name moves one step only. With "a=b" and "b=c", where only c is local, Name becomes b while
    // the returned index is that of c.
    Name = Target;
    return DomainIndexOrPrimary(Target, false);
  }
  return -1;
}

// ---- settings records ----------------------------------------------------------------

bool LoadDomainConfig(const TShortString& Domain, TDomainConfig& Config) {
  Config.Clear();
  try {
    TShortString Name = Lower(Domain);
    // The cache is keyed by the normalized name, so all names mapped to one domain share its
    // entry.
    NormalizeDomain(Name);
    if (CachesOn() && CacheLookup(Name, Config)) return true;
    // A domain the database does not have falls through to domain.cfg. A record found there is
    // cached too, and in database storage it expires by age like the others.
    if (DatabaseStorage() && DatabaseDomain(Name, Config)) {
      if (CachesOn()) CacheStore(Name, Config, 0, 0);
      return true;
    }
    // This comes after the cache and the database because only the file path needs a name that can
    // be a folder.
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
  // HasBinding was fixed when the table was installed, while the list is read from disk each time.
  // Edits to an existing bind.dat show at once; a newly created one waits for the next install.
  if (!DomainHasBinding(Index)) return;
  try {
    TShortString Name;
    GetDomainByIndex(Index, Name);
    if (IsDomainFolderName(Name)) IPs = ShortStr(FirstLineOf(DomainFolder(Name) + "bind.dat"));
  } catch (...) {
    IPs.clear();
  }
}

bool DomainBindingsEnabled() {
  int State = BindingsEnabled.load();
  // Threads arriving together may each compute the answer, but the table does not change while
  // they run, so they store the same value and need no lock.
  if (State < 0) {
    State = DomainHasBinding(0) ? 1 : 0;
    BindingsEnabled.store(State);
  }
  return State == 1;
}

bool FindDomainByIP(const TShortString& IP, int32_t& Index) {
  // A domain without a binding, or an index past the end of the table, yields an empty list and is
  // skipped. Index is written only on a match.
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
  const std::string Prefix = Lower(Key) + "=";
  for (const std::string& Raw : Lines) {
    const std::string Line = Lower(StripComments(Raw));
    // The first fitting line wins, even if a later one is more exact: with "*=5000" above
    // "example.org=9000", example.org gets 5000. The "=" in the prefix keeps that key from
    // matching "example.org.uk=".
    if (Line.compare(0, Prefix.size(), Prefix) == 0 || Line.compare(0, 2, "*=") == 0) {
      Value = ShortStr(Line.substr(Line.find('=') + 1));
      return;
    }
  }
}

int32_t ReadIniInteger(const TShortString& FileName, const TShortString& Key) {
  TShortString Value;
  ReadIniValue(FileName, Key, Value);
  return Value.empty() ? 0 : TextToNum(Value);
}

// ---- quota and names -------------------------------------------------------------------

bool DomainDiskQuotaOK(const TShortString& Domain, const TDomainConfig* Config, int64_t* UsedBytes) {
  int32_t Quota = 0;
  if (Config != nullptr) {
    Quota = Config->DiskQuotaKB();
  } else {
    TDomainConfig Own;
    // An unknown domain takes the primary domain's quota, though the folder measured below is
    // still the one named by Domain.
    if (LoadDomainByIndex(Own, DomainIndexOrPrimary(Domain, false))) Quota = Own.DiskQuotaKB();
  }
  if (Quota == 0) Quota = ReadIniInteger(ConfigPath + "diskquot.dat", Domain);
  // Without a quota the folder is not measured, and UsedBytes keeps the caller's value.
  if (Quota == 0) return true;
  int64_t Size = 0, Count = 0;
  const std::string Name = Lower(Domain);
  if (IsDomainFolderName(Name)) GetFolderSize(ServerConfig.MailPath + Name + "/", Size, Count, false, true, true, false);
  if (UsedBytes != nullptr) *UsedBytes = Size;
  // The division rounds down, so with a quota of 100 kB, 102399 bytes count as 99 and pass, while
  // 102400 count as 100 and fail.
  return Size / 1024 < static_cast<int64_t>(Quota);
}

int32_t GetDomainCount() { return ServerConfig.DomainCount; }

bool IsValidDomainName(const TShortString& Name) {
  // Reading characters as unsigned keeps bytes above 127 positive, so the last comparison can
  // accept them.
  for (unsigned char C : Name) {
    const bool Ok = (C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') || (C >= '0' && C <= '9') || C == '-' ||
                    C == '.' || C == '[' || C == ']' || C >= 127;
    if (!Ok) return false;
  }
  return true;
}

bool IsDomainFolderName(const TShortString& Name) {
  // The emptiness test must come first, since front and back need at least one character. "/" is
  // refused here as well, so an accepted name is a single path component.
  if (Name.empty() || !IsValidDomainName(Name)) return false;
  if (Name.front() == '.' || Name.back() == '.') return false;
  return Name.find("..") == std::string::npos;
}

}  // namespace qz
