// The server's account store, read side: the accounts of a domain stand in
// users.cfg in the domain's configuration folder (ConfigPath, the lower-case
// domain name, "/") as scrambled 2848-byte records, or in the account
// database library (ServerConfig.AccountStorage exactly 2; any other value
// is users.cfg, as for the domain table). This unit reads records
// by index, enumerates a domain, looks accounts up by address and keeps the
// process's account cache, and encrypts and decrypts stored user passwords.
// Nothing here writes users.cfg.
//
// No routine raises: a missing or unreadable users.cfg, a short record, a
// database exception or a cipher failure give "no such account", a count of
// 0 (or -1), the end of an enumeration, or an unchanged password. Reads of
// users.cfg use a private handle per call; the cipher is used under global
// lock 0, the cache under global lock 4, the database library inside the
// database pool.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "base/PackedRecord.h"
#include "base/StringUnit.h"

namespace qz {

inline constexpr size_t AccountRecordSize = 2848;
using TAccountRecord = TPackedRecord<AccountRecordSize>;

// Account types (AccountField::AccountType).
inline constexpr uint8_t atUser = 0;
inline constexpr uint8_t atMailingList = 1;  // 6 and 7 are mailing-list kinds too
inline constexpr uint8_t atExecutable = 2;
inline constexpr uint8_t atNotification = 3;
inline constexpr uint8_t atFilter = 4;
inline constexpr uint8_t atCatalog = 5;

// The fields of an account record: the common ones, then one namespace per
// kind of account, each laid over the bytes from offset 516 on.
namespace AccountField {
inline constexpr TByteField AccountType{0};
inline constexpr TWordField RuleSet{2};
inline constexpr TStringField Name{4, 254};
inline constexpr TByteField ListFlags{259};
inline constexpr TStringField Aliases{260, 255};
namespace User {
inline constexpr TStringField Mailbox{516, 127};
inline constexpr TByteField AccountState{644};
inline constexpr TBoolField AddEnvelopeTo{656};
inline constexpr TByteField MailboxType{665};
inline constexpr TStringField DefaultFolder{666, 93};
inline constexpr TIntField SizeLimit{760};
inline constexpr TBoolField HideFromLists{765};
inline constexpr TByteField SpamFolderMode{766};
inline constexpr TBoolField StoreWithEnvelope{769};
inline constexpr TBoolField NoMailbox{771};
inline constexpr TStringField Password{772, 127};
inline constexpr TBoolField DomainAdmin{1022};
inline constexpr TStringField MailboxPath{1028, 127};
inline constexpr TStringField QuotaCopyAddress{1156, 127};
inline constexpr TBoolField Admin{1284};
inline constexpr TBoolField MailboxLimitOn{1285};
inline constexpr TIntField MailboxLimitKB{1288};
inline constexpr TBoolField RespondToOnly{1292};
inline constexpr TByteField ResponderFlags{1293};
inline constexpr TByteField UserFlags{1294};
inline constexpr TBoolField Redirect{1295};
inline constexpr TStringField ForwardTo{1296, 255};
inline constexpr TStringField ResponderFile{1552, 127};
inline constexpr TStringField ResponderFrom{1680, 127};
inline constexpr TStringField CopyTo{1808, 127};
inline constexpr TStringField CopyOutgoingTo{1936, 255};
inline constexpr TStringField RedirectTo{2592, 255};
}  // namespace User
namespace List {
inline constexpr TStringField Owner{516, 255};
inline constexpr TBoolField CopyToOwner{772};
inline constexpr TByteField SubscribeConfirm{773};
inline constexpr TByteField ListArchive{773};
inline constexpr TStringField MembersFile{774, 255};
inline constexpr TBoolField IsListServer{1030};
inline constexpr TBoolField ListSendToSender{1031};
inline constexpr TStringField JoinLeaveFiles{1032, 255};
inline constexpr TByteField MemberSource{1288};
inline constexpr TStringField ListHeader{1289, 255};
inline constexpr TStringField ListFooter{1545, 255};
inline constexpr TBoolField Moderated{1801};
inline constexpr TStringField Password{1802, 128};
inline constexpr TBoolField MaxSizeOn{1931};
inline constexpr TIntField MaxSizeKB{1932};
inline constexpr TByteField FromAction{1936};
inline constexpr TStringField FromValue{1937, 127};
inline constexpr TStringField HelpFiles{2065, 255};
inline constexpr TBoolField MembersOnly{2321};
inline constexpr TByteField ListSenderReplyMode{2322};
inline constexpr TBoolField ListSwapFromReplyTo{2323};
inline constexpr TStringField ListSubjectHeaders{2324, 127};
inline constexpr TBoolField AllowJoin{2452};
inline constexpr TBoolField AllowLeave{2453};
inline constexpr TBoolField AllowLists{2454};
inline constexpr TBoolField AllowWhich{2455};
inline constexpr TBoolField AllowReview{2456};
inline constexpr TBoolField ListRouteLocal{2454};  // mailing lists: local members get a source route
inline constexpr TBoolField CommandInSubject{2457};
inline constexpr TBoolField ListExpandVariables{2457};
inline constexpr TByteField ReplyOriginator{2458};
inline constexpr TBoolField ListPersonalTo{2459};
inline constexpr TBoolField ServerModerated{2460};
inline constexpr TByteField NotifyOwner{2461};
inline constexpr TBoolField ListTrackDead{2462};
inline constexpr TByteField DefaultRights{2463};
inline constexpr TIntField ListMaxRemotePerMinute{2464};
inline constexpr TByteField DenyCommands{2468};
inline constexpr TByteField ListPersonalize{2468};
inline constexpr TByteField DistributionFlags{2469};
inline constexpr TIntField MaxMembers{2471};
}  // namespace List
namespace Catalog {
inline constexpr TStringField CatalogFile{516, 255};
inline constexpr TByteField CatalogOriginator{772};
inline constexpr TBoolField CatalogAllowGet{773};
inline constexpr TBoolField CatalogAllowDir{774};
inline constexpr TBoolField CatalogCommandInSubject{775};
inline constexpr TStringField CatalogPassword{776, 127};
inline constexpr TBoolField CatalogAllowSendTo{904};
}  // namespace Catalog
namespace Exec {
inline constexpr TStringField ProgramPath{516, 255};
inline constexpr TStringField ProgramParams{772, 255};
inline constexpr TStringField ExecForwardTo{1028, 255};
inline constexpr TByteField ExecKind{1284};
inline constexpr TStringField SubjectPrefix{1285, 255};
}  // namespace Exec
namespace Notify {
inline constexpr TStringField NotifyTo{516, 255};
inline constexpr TBoolField SubjectOnly{772};
inline constexpr TIntField ChunkSize{776};
inline constexpr TBoolField ShowTo{780};
inline constexpr TBoolField ShowFrom{781};
inline constexpr TBoolField ShowSubject{782};
inline constexpr TBoolField ShowBody{783};
inline constexpr TBoolField ShowDate{784};
inline constexpr TByteField ConditionMode{785};
inline constexpr TBoolField NotifyOnMatch{786};
inline constexpr TByteField ConditionField{787};
inline constexpr TByteField ConditionFlags{788};
inline constexpr TStringField ConditionValue{789, 255};
inline constexpr TStringField NotifyForwardTo{1045, 255};
inline constexpr TByteField NotifySenderMode{1302};
inline constexpr TByteField MaxParts{1303};
inline constexpr TStringField ConditionFile{1304, 255};
inline constexpr TStringField SubjectTemplate{1560, 255};
inline constexpr TStringField TextTemplate{1816, 255};
inline constexpr TStringField TextFile{2072, 255};
inline constexpr TStringField SenderTemplate{2328, 255};
inline constexpr TBoolField SendAsIM{2584};
}  // namespace Notify
namespace Route {
inline constexpr TByteField RouteMode{516};
inline constexpr TStringField RouteTarget{517, 255};
inline constexpr TStringField FilterFile{773, 255};
inline constexpr TByteField FilterKind{1029};
inline constexpr TStringField FilterCommand{1030, 255};
inline constexpr TBoolField RouteKeepRecipient{1286};
inline constexpr TStringField FilterCopyTo{1287, 255};
inline constexpr TByteField FilterProgramKind{1543};
}  // namespace Route
}  // namespace AccountField

// An enumeration over one domain's records, owned by the caller. In database
// storage the library is handed the 3552 bytes that start at Account: the
// record it fills, then LibraryArea, which holds the enumeration's fields at
// the offsets of EnumField (written before DBInitUsers) and is the library's
// own from offset 400 on.
namespace EnumField {
inline constexpr TBoolField Open{0};
inline constexpr TIntField Index{4};
inline constexpr TIntField Count{8};
inline constexpr TStringField Domain{16, 95};
inline constexpr TByteField EnumFilterKind{112};
inline constexpr TStringField Filter{113, 255};
inline constexpr size_t LibraryOwn = 400;
}  // namespace EnumField

struct TAccountEnum {
  TAccountRecord Account;  // the current record
  TPackedRecord<3552 - AccountRecordSize> LibraryArea;
  bool Open = false;
  int Handle = -1;      // users.cfg, file storage
  int32_t Index = -1;   // the current record's index
  int32_t Count = 0;    // records in users.cfg
  std::string Domain;   // at most 95 characters
  uint8_t EnumFilterKind = 0;
  std::string Filter;   // at most 255 characters
  bool Database = false;  // opened in database storage
};

// Finds the account of Address (a bare address or "Name <address>"; without
// "@" the primary domain): the domain is normalised (IP literals, subdomain
// map) and must be local; the alias loses quotes and its sub-address tag and
// is looked for in the domain's users.cfg (an alias item equal to it ignoring
// case, or a pattern list "[name]" that holds it), through the cache, or in
// the account database. File storage with ServerConfig.AliasInAllDomains: an
// alias unknown in a standard domain is looked for in every local domain.
// Not found, with FollowDomainAlias or FollowForward, the domain's settings
// decide: an alias of its RedirectAliases goes to the account of
// RedirectAccount; in a standard domain, with FollowForward and
// UnknownUsersMode 1, to the first item of ForwardUnknownTo; in an alias
// domain, with FollowDomainAlias, the alias is looked up in AliasTarget.
// PDomain, when given, receives the domain looked up: the address's, the
// redirect account's, or the alias domain's target. A user's password comes
// decrypted from users.cfg.
bool GetAccount(const TShortString& Address, TAccountRecord& Account, bool FollowDomainAlias = false,
                TShortString* PDomain = nullptr, bool FollowForward = false);
// GetAccount with FollowDomainAlias, into a scratch record.
bool AccountExists(const TShortString& Address);

// The key text the stored passwords are encrypted with. Every program that
// reads or writes account passwords uses the same text.
extern const char* const AccountPasswordKey;

// Encrypt: with ServerConfig.EncryptAccountPasswords, Password becomes "~#1"
// and the Base64 of its Blowfish encryption (mode 0, keyed with the key text),
// cut to 127 characters; otherwise it stays plain. Decrypt: a value longer
// than 2 characters that begins with "~#" is Base64-decoded from its fourth
// character, decrypted and cut to 127 characters (the third character is not
// checked); other values stay. A failure leaves Password as it was. An
// encrypted form that would need more than 127 characters is not cut (it
// could never be decrypted): the password stays plain, logged.
void CryptAccountPassword(TShortString& Password, bool Encrypt);

// Takes the sub-address tag off Alias: quotes first (an alias holding a
// double quote loses its first and last characters), then, when
// ServerConfig.SubAddressSeparator occurs in it, Tag (when given) receives
// the text after its first occurrence and Alias is cut before it unless
// KeepWhole. True when the separator was found.
bool SplitAliasTag(TShortString& Alias, TShortString* Tag, bool KeepWhole);

// The record at Index (0-based) of Domain, unscrambled, a user's password
// decrypted; the result is the domain's record count (0 when users.cfg cannot
// be opened). An Index outside 0..Count-1 zero-fills Account. Database
// storage: the library's DBGetUsers (0 when the database is not ready).
int32_t ReadAccountRecord(const std::string& Domain, TAccountRecord& Account, int32_t Index);
// As ReadAccountRecord; in database storage the library's DBGetUsersReal,
// -1 on failure or without the database.
int32_t ReadRealAccountRecord(const std::string& Domain, TAccountRecord& Account, int32_t Index);

// Opens an enumeration of Domain's records (Enum zero-filled first). File
// storage: False when users.cfg cannot be opened; with Skip > 0 the first
// Skip records are passed over, and Skip >= Count leaves none. Database
// storage: the library's DBInitUsers.
bool OpenAccountEnum(const std::string& Domain, TAccountEnum& Enum, const TShortString& Filter, int32_t Skip,
                     uint8_t EnumFilterKind);
// The next record into Enum.Account: False while there is one, True at the
// end, on a read error or when the enumeration is not open.
bool NextAccount(TAccountEnum& Enum);
void CloseAccountEnum(TAccountEnum& Enum);

// The enumeration filter: asked for each record when the enumeration has a
// Filter; False skips the record. Unset (every record passes) unless a
// server sets it.
using TAccountEnumFilter = std::function<bool(const TAccountEnum& Enum)>;
TAccountEnumFilter& AccountEnumFilter();

// The account cache, keyed by alias "@" domain (each cut to 127 characters).
// Lookup: copies a valid entry's record (file storage: users.cfg still has
// the modification time and size the entry was made with; database storage:
// the entry is not older than the expiry interval) and renews its stamp; an
// invalid entry is dropped. Store: puts Account under the key. False without
// a cache (the process has none until CreateAccountCache) or when nothing
// valid was found.
bool AccountCacheLookup(const TShortString& Alias, const TShortString& Domain, TAccountRecord& Account, bool Lookup);
// The server's side: makes the process's account cache with its expiry
// interval in seconds (database storage), or frees it (every entry with it).
void CreateAccountCache(int32_t ExpirySeconds);
void FreeAccountCache();

// The path of Domain's users.cfg; '' when Domain cannot name a folder.
std::string UsersFilePath(const std::string& Domain);

}  // namespace qz
