/*
 * Finds, reads and lists account records, which live either in one users.cfg per domain or behind
 * the database library, and converts stored passwords. An address lookup goes from cache to
 * storage and then, if its flags allow, through the domain's redirects, alias target or catch-all.
 * File records are unscrambled after reading and a user's password is decrypted before the record
 * is handed out. The cache is shared under one global lock and the single password cipher under
 * another. Until CreateAccountCache has run, lookups go straight to storage.
 */
#include "server/core/AccountUnit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <mutex>

#include "base/AddressCheckUnit.h"
#include "base/Base64.h"
#include "base/Cipher.h"
#include "base/DBLibrary.h"
#include "base/FileUnit.h"
#include "base/GlobalLockUnit.h"
#include "base/ServerConfigUnit.h"
#include "base/ServerLogUnit.h"
#include "base/ServerRuntimeUnit.h"
#include "base/StructureUnit.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SysUtils.h"
#include "server/core/DomainUnit.h"

namespace qz {

// Keys the cipher for stored passwords. With any other value, passwords already stored encrypted
// no longer decode to what was entered.
const char* const AccountPasswordKey = "Norvane account store: password key 7Q2m-Lx9v-Rc4t-Hk8w-Zp3";
static_assert(std::char_traits<char>::length("Norvane account store: password key 7Q2m-Lx9v-Rc4t-Hk8w-Zp3") == 59);

namespace {

// Calling forms of the account exports of the database library.
using TDBGetLocalUser = bool (*)(const char* Address, void* Account);
using TDBGetUsers = int32_t (*)(const char* Domain, void* Account, int32_t Index);
using TDBInitUsers = bool (*)(const char* Domain, void* Enum, int32_t Kind, int32_t Skip);
using TDBNextUser = bool (*)(void* Enum);
using TDBDoneUsers = void (*)(void* Enum);

// The database exactly for 2, as the domain table reads it; every other
// value is the files.
bool DatabaseStorage() { return ServerConfig.AccountStorage == 2; }

// Runs Call inside the database pool once the connection is up; false (and
// Call not run) without the database, or when Call raised.
template <typename F>
bool InDatabase(F&& Call) {
  // The connection is brought up before the pool is locked, so a failed connect has no lock to
  // give back.
  if (!InitDBConnection(false)) return false;
  LockDBPool(true);
  bool ok = true;
  // Whatever Call raises ends here, because the unlock below has to run on every path or the pool
  // would stay locked.
  try {
    Call();
  } catch (...) {
    ok = false;
  }
  LockDBPool(false);
  return ok;
}

// A user's stored password as the caller sees it: decrypted.
void DecryptUserPassword(TAccountRecord& Account) {
  if (Account.Get(AccountField::AccountType) != atUser) return;
  TShortString password = Account.Get(AccountField::User::Password);
  CryptAccountPassword(password, false);
  Account.Set(AccountField::User::Password, password);
}

// Reads record Index of the open users.cfg (pread, so no shared position),
// unscrambled, a user's password decrypted with Decrypt; False on a short read.
bool ReadRecordAt(int Handle, int32_t Index, TAccountRecord& Account, bool Decrypt = true) {
  // Both factors are widened before multiplying, so the offset of a high index is not computed in
  // 32 bits.
  const off_t at = static_cast<off_t>(Index) * static_cast<off_t>(AccountRecordSize);
  size_t done = 0;
  // pread may deliver fewer bytes than asked, so the loop goes on from where it stopped. End of
  // file and errors both return False with the buffer partly filled and still scrambled; the
  // caller must not use the record then.
  while (done < AccountRecordSize) {
    const ssize_t n = pread(Handle, Account.Bytes.data() + done, AccountRecordSize - done, at + static_cast<off_t>(done));
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  // Unscrambling comes first, since the decryption step reads the account type and password from
  // the plain bytes.
  XorScramble(Account.Bytes.data(), static_cast<int32_t>(AccountRecordSize), 0);
  if (Decrypt) DecryptUserPassword(Account);
  return true;
}

// Returns an open descriptor that the caller must close, or -1 with Count 0 when the domain name
// is refused or the path is not a readable regular file.
int OpenUsersFile(const std::string& Domain, int32_t& Count) {
  Count = 0;
  const std::string path = UsersFilePath(Domain);
  if (path.empty()) return -1;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return -1;
  }
  // The division counts whole records: a file of two and a half records gives 2, and the torn tail
  // is not read.
  Count = static_cast<int32_t>(std::min<int64_t>(st.st_size / static_cast<int64_t>(AccountRecordSize), INT32_MAX));
  return fd;
}

// ---- password cipher ----
std::unique_ptr<TCipher_Blowfish>& PasswordCipher() {
  // The holder is allocated once and not deleted, so it outlasts static destructors at program
  // exit.
  static auto* cipher = new std::unique_ptr<TCipher_Blowfish>();
  return *cipher;
}

// The caller must hold lkGeneral, both for the creation on first use and for as long as it works
// with the shared cipher. The new object is stored after InitKey succeeded, so if keying raises,
// the next call starts afresh.
TCipher& KeyedCipher() {
  auto& cipher = PasswordCipher();
  if (!cipher) {
    auto made = std::make_unique<TCipher_Blowfish>();
    made->InitKey(AccountPasswordKey);
    cipher = std::move(made);
  }
  return *cipher;
}

// ---- account cache ----
class TAccountCacheObject : public TExpireObject {
 public:
  std::string Alias;
  std::string Domain;
  TFileStamp File;  // users.cfg when the entry was made (file storage)
  TAccountRecord Account;
};

THashObjectCollection* AccountCache = nullptr;  // under global lock 4
int32_t AccountCacheExpiry = 0;                 // seconds, database storage

// DOS date-times step in two seconds, so ages computed from them are that coarse.
int32_t StampNow() { return platform::DateTimeToFileDate(platform::Now()); }

// Seconds between two DOS date-times (a damaged stamp counts as expired).
double StampAgeSeconds(int32_t Stamp) {
  try {
    // The difference is in days: half a day gives 0.5 * 86400 = 43200 seconds.
    return (platform::Now() - platform::FileDateToDateTime(Stamp)) * 86400.0;
  } catch (...) {
    return 1e18;
  }
}

}  // namespace

// The name is checked before it becomes part of a path; the empty result makes OpenUsersFile
// report no file. ConfigPath is joined without a separator and so has to end in one.
std::string UsersFilePath(const std::string& Domain) {
  const std::string domain = platform::LowerCase(Domain);
  if (!IsDomainFolderName(domain)) return "";
  return ConfigPath + domain + "/users.cfg";
}

// Converts Password in place. The setting governs encryption alone, so values encrypted earlier
// still decrypt after it is switched off. Password is assigned last on both roads, which is why an
// exception leaves it as it was.
void CryptAccountPassword(TShortString& Password, bool Encrypt) {
  try {
    if (Encrypt) {
      if (!ServerConfig.EncryptAccountPasswords) return;
      TGlobalLockGuard lock(lkGeneral);
      TCipher& cipher = KeyedCipher();
      const std::string stored = "~#1" + Base64Encode(cipher.EncodeString(Password));
      cipher.Done();
      // A stored value holds at most 127 characters. The mark takes 3, leaving 124 for Base64,
      // which is 93 cipher bytes; 94 bytes would no longer fit. The log line gives the length, not
      // the password.
      if (stored.size() > 127) {
        WriteLog(0, 12, "SYSTEM", "Account password of " + std::to_string(Password.size()) +
                                      " characters too long to store encrypted; kept plain", 1);
        return;
      }
      Password = stored;
      return;
    }
    // Values without the "~#" mark are plain and returned unchanged. The text to decode starts
    // after three characters, the mark and the digit behind it.
    if (Password.size() <= 2 || Password.compare(0, 2, "~#") != 0) return;
    TGlobalLockGuard lock(lkGeneral);
    TCipher& cipher = KeyedCipher();
    std::string plain = cipher.DecodeString(Base64Decode(Password.substr(3)));
    cipher.Done();
    if (plain.size() > 127) plain.resize(127);
    Password = plain;
  } catch (...) {
    // the value stays as it was
  }
}

// With '+' as separator, "john+news" gives Alias "john" and Tag "news"; the first separator
// counts, so "a+b+c" has the tag "b+c". Separator 0 turns splitting off. Quotes around the alias
// are dropped even when the result is False, and Tag is then left untouched. KeepWhole still
// reports the tag but leaves it in Alias.
bool SplitAliasTag(TShortString& Alias, TShortString* Tag, bool KeepWhole) {
  if (Alias.find('"') != std::string::npos) Alias = Alias.size() >= 2 ? Alias.substr(1, Alias.size() - 2) : "";
  const char separator = ServerConfig.SubAddressSeparator;
  const size_t at = separator == 0 ? std::string::npos : Alias.find(separator);
  if (at == std::string::npos) return false;
  if (Tag != nullptr) *Tag = Alias.substr(at + 1);
  if (!KeepWhole) Alias.resize(at);
  return true;
}

namespace {
// The result is the number of records, not a sign that Index was read. Real matters for database
// storage alone, where a failure gives -1 instead of 0.
int32_t ReadRecord(const std::string& Domain, TAccountRecord& Account, int32_t Index, bool Real) {
  if (DatabaseStorage()) {
    int32_t count = Real ? -1 : 0;
    const TDBExport e = Real ? TDBExport::DBGetUsersReal : TDBExport::DBGetUsers;
    if (!InDatabase([&] {
          if (auto r = CallDBExport<TDBGetUsers>(e, Domain.c_str(), Account.Bytes.data(), Index)) count = *r;
        }))
      return Real ? -1 : 0;
    return count;
  }
  int32_t count = 0;
  const int fd = OpenUsersFile(Domain, count);
  if (fd < 0) return 0;
  // An index out of range or a failed read clears the record, so half-read or scrambled bytes do
  // not reach the caller.
  if (Index < 0 || Index >= count || !ReadRecordAt(fd, Index, Account)) Account.Clear();
  close(fd);
  return count;
}
}  // namespace

int32_t ReadAccountRecord(const std::string& Domain, TAccountRecord& Account, int32_t Index) {
  return ReadRecord(Domain, Account, Index, false);
}

int32_t ReadRealAccountRecord(const std::string& Domain, TAccountRecord& Account, int32_t Index) {
  return ReadRecord(Domain, Account, Index, true);
}

TAccountEnumFilter& AccountEnumFilter() {
  static auto* filter = new TAccountEnumFilter();
  return *filter;
}

bool OpenAccountEnum(const std::string& Domain, TAccountEnum& Enum, const TShortString& Filter, int32_t Skip,
                     uint8_t EnumFilterKind) {
  // The old state is overwritten, so an enumeration still open has to go through CloseAccountEnum
  // first.
  Enum = TAccountEnum();
  Enum.EnumFilterKind = EnumFilterKind;
  Enum.Filter = Filter.substr(0, 255);
  if (DatabaseStorage()) {
    Enum.Database = true;
    Enum.Domain = Domain.substr(0, 95);
    Enum.LibraryArea.Set(EnumField::Domain, Enum.Domain);
    Enum.LibraryArea.Set(EnumField::EnumFilterKind, EnumFilterKind);
    Enum.LibraryArea.Set(EnumField::Filter, Enum.Filter);
    Enum.LibraryArea.Set(EnumField::Index, -1);
    // Stays false when the connection, the export or the call itself fails, and the enumeration
    // then counts as closed.
    bool opened = false;
    InDatabase([&] {
      if (auto r = CallDBExport<TDBInitUsers>(TDBExport::DBInitUsers, Domain.c_str(),
                                               static_cast<void*>(Enum.Account.Bytes.data()), -1, Skip))
        opened = *r;
    });
    Enum.Open = opened;
    Enum.LibraryArea.Set(EnumField::Open, opened);
    return opened;
  }
  int32_t count = 0;
  const int fd = OpenUsersFile(Domain, count);
  if (fd < 0) return false;
  Enum.Handle = fd;
  Enum.Count = count;
  Enum.Index = -1;
  Enum.Open = true;
  Enum.Domain = Domain.substr(0, 95);
  if (Skip > 0) {
    // With 5 records and Skip 5, Index becomes 4 and the next call finds the end. With Skip 4 the
    // loop below leaves Index at 3 if no filter applies, and the next call returns record 4.
    if (count < Skip + 1) {
      Enum.Index = count - 1;  // nothing is left to return
    } else {
      // Skipping runs through NextAccount, so with a filter it counts matching records, not places
      // in the file.
      for (int32_t i = 0; i < Skip; ++i)
        if (NextAccount(Enum)) break;
    }
  }
  return true;
}

// True means the end, False that Enum.Account holds a record. A closed enumeration and a database
// failure also count as the end, so a caller's loop stops.
bool NextAccount(TAccountEnum& Enum) {
  if (!Enum.Open) return true;
  if (Enum.Database) {
    bool end = true;
    if (!InDatabase([&] {
          if (auto r = CallDBExport<TDBNextUser>(TDBExport::DBNextUser, static_cast<void*>(Enum.Account.Bytes.data())))
            end = *r;
        }))
      return true;
    return end;
  }
  while (true) {
    if (Enum.Index + 1 >= Enum.Count) return true;
    if (!ReadRecordAt(Enum.Handle, Enum.Index + 1, Enum.Account)) return true;
    // Index moves after a good read and before the filter runs, so the filter sees the index that
    // belongs to Enum.Account.
    ++Enum.Index;
    const TAccountEnumFilter& filter = AccountEnumFilter();
    // Filter text has no effect unless a filter function is installed; without one, every record
    // passes.
    if (Enum.Filter.empty() || !filter || filter(Enum)) return false;
  }
}

// A second call does nothing, since the first one resets both the handle and Open.
void CloseAccountEnum(TAccountEnum& Enum) {
  if (Enum.Database) {
    if (Enum.Open)
      InDatabase([&] { CallDBExport<TDBDoneUsers>(TDBExport::DBDoneUsers, static_cast<void*>(Enum.Account.Bytes.data())); });
  } else if (Enum.Handle >= 0) {
    close(Enum.Handle);
    Enum.Handle = -1;
  }
  Enum.Open = false;
}

namespace {

// Scans Domain's users.cfg from its start for a record whose aliases hold
// Alias (or a pattern list that holds it); a user's password is decrypted
// for the record found only. A read error ends the scan as not found.
bool ScanUsers(const std::string& Domain, const std::string& Alias, TAccountRecord& Account) {
  int32_t count = 0;
  const int fd = OpenUsersFile(Domain, count);
  if (fd < 0) return false;
  bool found = false;
  for (int32_t i = 0; i < count && !found; ++i) {
    // Decryption is put off because it takes lkGeneral and a cipher run for each encrypted
    // password. Account is overwritten by every record read, so after False it holds no answer.
    if (!ReadRecordAt(fd, i, Account, false)) break;
    found = AnyInList(Alias, Account.Get(AccountField::Aliases), true);
  }
  close(fd);
  if (found) DecryptUserPassword(Account);
  return found;
}

// The domain part of an address, lower-cased ('' without "@").
std::string DomainOf(const std::string& Address) {
  TShortString alias, domain;
  SplitAddress(Address, alias, domain, true);
  return domain;
}

}  // namespace

bool GetAccount(const TShortString& Address, TAccountRecord& Account, bool FollowDomainAlias, TShortString* PDomain,
                bool FollowForward) {
  try {
    TShortString alias, domain;
    SplitAddress(Address, alias, domain, false);
    // Set before normalizing, and so filled even when the lookup fails. A redirect or an alias
    // domain replaces it further down; the catch-all does not.
    if (PDomain != nullptr) *PDomain = domain;
    NormalizeDomain(domain);
    if (alias.empty() || !IsLocalDomain(domain)) return false;
    SplitAliasTag(alias, nullptr, false);
    // The cache key is lower-cased and has no tag, so "John+news" and "john" share one entry when
    // '+' is the separator.
    const std::string key = platform::LowerCase(alias);
    bool found = false;
    if (!DatabaseStorage()) {
      if (!ServerConfig.DisableCaches) found = AccountCacheLookup(key, domain, Account, true);
      if (!found) {
        found = ScanUsers(domain, alias, Account);
        if (found && !ServerConfig.DisableCaches) AccountCacheLookup(key, domain, Account, false);
      }
      // A hit from another domain is not put in the cache: entries are checked against the
      // users.cfg of the requested domain, which would not show a change in the other file.
      if (!found && ServerConfig.AliasInAllDomains) {
        TDomainConfig config;
        if (LoadDomainConfig(domain, config) && config.DomainType() == 0)
          for (int32_t i = 0; i < ServerConfig.DomainCount && !found; ++i) {
            TShortString other;
            GetDomainByIndex(i, other);
            found = ScanUsers(other, alias, Account);
          }
      }
    } else if (InitDBConnection(false)) {
      // The connection is tested before the cache, so without the database even a cached account
      // is not found.
      if (!ServerConfig.DisableCaches) found = AccountCacheLookup(key, domain, Account, true);
      if (!found) {
        const std::string address = alias + "@" + domain;
        InDatabase([&] {
          if (auto r = CallDBExport<TDBGetLocalUser>(TDBExport::DBGetLocalUser, address.c_str(),
                                                      static_cast<void*>(Account.Bytes.data())))
            found = *r;
        });
        if (found && !ServerConfig.DisableCaches) AccountCacheLookup(key, domain, Account, false);
      }
    }
    if (found || !(FollowDomainAlias || FollowForward)) return found;

    TDomainConfig config;
    if (!LoadDomainConfig(domain, config)) return false;
    // The domain administrator's account takes the aliases redirected to it.
    auto redirected = [&] {
      const std::string target = config.RedirectAccount();
      // A list of targets names no single account, so it is not followed.
      if (target.empty() || target.find(';') != std::string::npos) return false;
      if (!AnyInList(alias, config.RedirectAliases(), false)) return false;
      // Both follow flags are off, so the target has to exist as an account itself and redirects
      // cannot chain or loop.
      if (!GetAccount(target, Account, false, nullptr, false)) return false;
      if (PDomain != nullptr) *PDomain = DomainOf(target);
      return true;
    };
    switch (config.DomainType()) {
      case 0:
        if (redirected()) return true;
        if (FollowForward && config.UnknownUsersMode() == 1) {
          TShortString first = config.ForwardUnknownTo();
          const size_t semicolon = first.find(';');
          if (semicolon != std::string::npos) first.resize(semicolon);
          first = Trim(first);
          return !first.empty() && GetAccount(first, Account, false, nullptr, false);
        }
        return false;
      case 2: {
        if (redirected()) return true;
        if (!FollowDomainAlias) return false;
        const std::string target = Trim(config.AliasTarget());
        if (PDomain != nullptr) *PDomain = target;
        // Looks up the same alias in the target domain. Following domain aliases is off for this
        // call, so two alias domains that name each other cannot recurse without end.
        return GetAccount(alias + "@" + target, Account, false, nullptr, FollowForward);
      }
      default:
        return false;
    }
  } catch (...) {
    return false;
  }
}

bool AccountExists(const TShortString& Address) {
  TAccountRecord scratch;
  // Domain aliases and redirected aliases count as existing; an address that just the catch-all
  // would take does not.
  return GetAccount(Address, scratch, true, nullptr, false);
}

bool AccountCacheLookup(const TShortString& Alias, const TShortString& Domain, TAccountRecord& Account, bool Lookup) {
  try {
    // Held through the whole call, so no other thread can delete the entry while its record is
    // being copied.
    TGlobalLockGuard lock(lkCaches);
    if (AccountCache == nullptr) return false;
    const std::string alias = Alias.substr(0, 127);
    const std::string domain = Domain.substr(0, 127);
    const std::string key = alias + "@" + domain;
    auto* entry = static_cast<TAccountCacheObject*>(AccountCache->Get(key));
    if (Lookup) {
      if (entry == nullptr) return false;
      // Database entries expire by age, file entries as soon as the size or time of users.cfg
      // differs. One rewrite of that file therefore drops the domain's entries as they are next
      // asked for.
      const bool valid = DatabaseStorage() ? StampAgeSeconds(entry->Stamp) <= AccountCacheExpiry
                                           : [&] {
                                               const TFileStamp now = FileStampOf(UsersFilePath(domain));
                                               return now.Size >= 0 && now.Time == entry->File.Time &&
                                                      now.Size == entry->File.Size;
                                             }();
      if (!valid) {
        // Taken out of the table before it is deleted, or the table would keep a dangling pointer.
        AccountCache->Remove(key);
        delete entry;
        return false;
      }
      Account = entry->Account;
      // A hit renews the stamp, so expiry runs from the last use: with 60 seconds, an entry hit at
      // second 50 stays valid until about second 110.
      entry->Stamp = StampNow();
      return true;
    }
    // An existing entry is refilled in place, so a key is put into the table once and no old
    // object is left behind.
    if (entry == nullptr) {
      entry = new TAccountCacheObject();
      AccountCache->Put(key, entry);
    }
    entry->Alias = alias;
    entry->Domain = domain;
    entry->Stamp = StampNow();
    entry->File = DatabaseStorage() ? TFileStamp{} : FileStampOf(UsersFilePath(domain));
    entry->Account = Account;
    return true;
  } catch (...) {
    return false;
  }
}

// Calling it again keeps the entries and just changes the expiry.
void CreateAccountCache(int32_t ExpirySeconds) {
  TGlobalLockGuard lock(lkCaches);
  if (AccountCache == nullptr) AccountCache = new THashObjectCollection();
  AccountCacheExpiry = ExpirySeconds;
}

void FreeAccountCache() {
  TGlobalLockGuard lock(lkCaches);
  if (AccountCache == nullptr) return;
  // The entries are freed before the table that holds them. The null pointer then makes later
  // lookups miss, and the cache can be created again.
  AccountCache->FreeAll();
  delete AccountCache;
  AccountCache = nullptr;
}

}  // namespace qz
