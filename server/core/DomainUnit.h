// The mail server's local domains: the domain table (entry 0 is the primary
// domain) with its name index, each domain's settings record (domain.cfg in
// its configuration folder, or the account database), its IP bindings
// (bind.dat), the subdomain map (subdomains.dat), the disk quotas
// (diskquot.dat) and the rule for valid domain names.
//
// Process-wide state: the table, the name index, the subdomain-mapping
// switch and the domain cache are installed by the server's configuration
// loader through InstallDomainTable before any server thread starts; until
// then no domain is local, nothing is cached and domain.cfg is looked for
// relative to ConfigPath (the working folder while that is empty).
// ServerConfig.DomainCount, the number of domains the IP searches walk, is
// the loader's to set. The cache is used only under global lock 4; calls
// into the account database library are bracketed by the database pool.
//
// Folders: a domain's configuration folder is ConfigPath + name + "/", its
// mail folder ServerConfig.MailPath + name + "/". A name serves as a folder
// only when IsDomainFolderName holds; for any other name those files count
// as missing.
//
// domain.cfg: one TDomainConfig record of 1177 bytes scrambled with
// XorScramble at offset 0; a shorter file is read as far as it goes, the
// rest of the record stays zero.
// bind.dat: its first line (trimmed) is the ";"-list of the domain's IPs.
// subdomains.dat (in ConfigPath): lines "pattern=domain"; diskquot.dat (in
// ConfigPath): lines "domain=kB", "*=kB" for every domain. In both, comments
// are removed and lines lower-cased.
//
// Nothing here raises: failures end as False, -1 or ''.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/StringUnit.h"
#include "base/StructureUnit.h"

namespace qz {

constexpr int32_t kDomainConfigSize = 1177;
// Longest ForwardUnknownTo: its room ends where ChallengeResponse begins.
constexpr int32_t kForwardUnknownToMax = 236;

// The 1177-byte settings record of a domain, read and written by offset
// (little-endian). Bytes no accessor covers are kept as they are.
class TDomainConfig {
 public:
  uint8_t Bytes[kDomainConfigSize] = {};

  void Clear();

  // Disk quota of the domain's mail folder in kB; 0: taken from diskquot.dat.
  int32_t DiskQuotaKB() const;
  void SetDiskQuotaKB(int32_t Value);
  // Bit value 1: antivirus applies to the domain.
  uint8_t AntivirusOptIn() const;
  void SetAntivirusOptIn(uint8_t Value);
  // 0 standard, 1 unknown recipients to the first account, 2 alias domain,
  // 3 and 4 unknown recipients relayed to AliasTarget.
  uint8_t DomainType() const;
  void SetDomainType(uint8_t Value);
  // Alias domain: the real domain; types 3 and 4: the relay host (62 characters).
  TShortString AliasTarget() const;
  void SetAliasTarget(const TShortString& Value);
  // ";"-list of aliases delivered to RedirectAccount's account.
  TShortString RedirectAliases() const;
  void SetRedirectAliases(const TShortString& Value);
  // The domain administrator's address.
  TShortString RedirectAccount() const;
  void SetRedirectAccount(const TShortString& Value);
  // 1: mail for unknown aliases goes to ForwardUnknownTo.
  uint8_t UnknownUsersMode() const;
  void SetUnknownUsersMode(uint8_t Value);
  // ";"-list of targets for unknown aliases; at most kForwardUnknownToMax
  // characters (a longer stored length is cut, a longer value too).
  TShortString ForwardUnknownTo() const;
  void SetForwardUnknownTo(const TShortString& Value);
  bool ChallengeResponse() const;
  void SetChallengeResponse(bool Value);
  bool AntiSpamEnabled() const;
  void SetAntiSpamEnabled(bool Value);
  // Limits in kB for users without their own (with ServerConfig.DomainSizeLimits).
  int32_t UserMailboxLimitKB() const;
  void SetUserMailboxLimitKB(int32_t Value);
  int32_t UserSizeLimitKB() const;
  void SetUserSizeLimitKB(int32_t Value);
};

// A domain cache entry: the record and what domain.cfg was when it was read
// (modification time in nanoseconds since 1970 and size), or, in database
// storage, the Stamp of its last use.
class TDomainCacheObject : public TExpireObject {
 public:
  TDomainConfig Config;
  int64_t FileTime = 0;
  int64_t FileSize = 0;
};

// The account database library's DBGetDomain(lower-case domain, record of
// kDomainConfigSize bytes): True when it filled the record.
using TDBGetDomain = bool (*)(const char* Domain, void* Config);

// ---- the configuration loader's side --------------------------------------------

struct TDomainTableSetup {
  // The local domains in table order (0 is the primary domain); names are
  // lower-cased and cut to 94 characters.
  std::vector<std::string> Domains;
  // MapSubdomain takes part in DomainIndex and NormalizeDomain.
  bool MapSubdomains = false;
  // Creates the domain cache; database-storage entries older than
  // CacheExpirySeconds (by the clock of platform/rtl) are read again.
  bool UseCache = false;
  int32_t CacheExpirySeconds = 1800;
};

// Replaces the table, the name index (made only for a non-empty table), the
// subdomain switch and the cache (the old entries are freed), reads each
// entry's HasBinding from its bind.dat under ConfigPath, and forgets the
// kept answer of DomainBindingsEnabled. An empty setup restores the state
// the process starts with. Call it while no server thread runs.
void InstallDomainTable(const TDomainTableSetup& Setup);

// Fills the GetDomainByIndex, IsLocalDomain and IsValidDomainName slots of
// ServerServiceHooks() with this unit's routines; DoneDomainUnit empties
// them and restores the empty table.
void InitDomainUnit();
void DoneDomainUnit();

// ---- table and names ---------------------------------------------------------------

// Name := the Index-th entry's name; '' beyond the table.
void GetDomainByIndex(int32_t Index, TShortString& Name);
// The entry's HasBinding; False out of range.
bool DomainHasBinding(int32_t Index);
// Index of a local domain; -1 when unknown. Name is looked up as given; an
// unknown "[IP]" is resolved when ServerConfig.IPLiteralDomains is on, then
// the subdomain map is tried when switched on.
int32_t DomainIndex(const TShortString& Name);
// Whether the lower-cased text, or the domain after the first "@" of an
// address that holds no ":", is a local domain.
bool IsLocalDomain(const TShortString& DomainOrAddress);
// DomainIndex of the lower-cased Name; when unknown -1 with NotFoundIsError,
// else 0 (the primary domain).
int32_t DomainIndexOrPrimary(const TShortString& Name, bool NotFoundIsError);
// "[a.b.c.d]" loses its brackets; then the index of the domain the address
// belongs to (the primary domain for one of the server's own addresses when
// no domain has bindings, else the domain whose bind.dat lists it), with
// Name set to that domain's name; -1 (Name the bare address) otherwise.
int32_t ResolveIPLiteralDomain(TShortString& Name);
// Name mapped in place: an IP literal resolved (with IPLiteralDomains), a
// name without a domain.cfg of its own mapped through subdomains.dat (with
// the subdomain switch).
void NormalizeDomain(TShortString& Name);
// The first subdomains.dat line whose pattern matches the lower-cased Name
// gives its target: Name := target and the result is the target's
// DomainIndexOrPrimary (not an error). -1 with Name unchanged when nothing
// matches, the file is missing, or the target is Name itself or a name
// already being mapped further up the same lookup (a cycle).
int32_t MapSubdomain(TShortString& Name);

// ---- settings records ----------------------------------------------------------------

// Config := the domain's record (zero-filled first): from the cache, the
// account database (ServerConfig.AccountStorage 2) or domain.cfg. True when
// one was found (also for a short domain.cfg).
bool LoadDomainConfig(const TShortString& Domain, TDomainConfig& Config);
// LoadDomainConfig of the Index-th entry's name.
bool LoadDomainByIndex(TDomainConfig& Config, int32_t Index);

// ---- IP bindings ---------------------------------------------------------------------

// IPs := the first line of the entry's bind.dat, trimmed; '' without a
// binding or a readable file.
void GetDomainBindIPs(int32_t Index, TShortString& IPs);
// Whether the primary domain has a binding; decided at the first call and
// kept until the next InstallDomainTable.
bool DomainBindingsEnabled();
// Index := the first of the ServerConfig.DomainCount domains whose bind.dat
// lists IP; False when none does.
bool FindDomainByIP(const TShortString& IP, int32_t& Index);

// ---- text settings files ---------------------------------------------------------------

// Value := the text after the first "=" of the first line (comments removed,
// lower-cased) that begins with the lower-cased Key + "=" or with "*=";
// '' without such a line or file.
void ReadIniValue(const TShortString& FileName, const TShortString& Key, TShortString& Value);
// ReadIniValue as a number (TextToNum); 0 when empty or not a number.
int32_t ReadIniInteger(const TShortString& FileName, const TShortString& Key);

// ---- quota and names -------------------------------------------------------------------

// True when the domain's mail folder (its message files, recursively, with
// the size.dat cache) holds less than its quota in kB: the quota of Config
// when given, else of the domain's own record, else diskquot.dat's; no
// quota: True. UsedBytes, when given, receives the folder's byte count.
bool DomainDiskQuotaOK(const TShortString& Domain, const TDomainConfig* Config, int64_t* UsedBytes);
// ServerConfig.DomainCount.
int32_t GetDomainCount();
// True when every character is a letter, a digit, "-", ".", "[", "]" or a
// byte of 127 and above (so also for '').
bool IsValidDomainName(const TShortString& Name);
// True when Name may serve as a folder name: a valid domain name whose
// "."-separated labels are all non-empty (so not '', "." or "..").
bool IsDomainFolderName(const TShortString& Name);

}  // namespace qz
