/*
 * Holds mail from senders who are not yet confirmed, mails them a link to confirm, and passes or
 * marks their later mail by the state the challenge store keeps for the pair of sender and
 * recipient. ChallengeCheck drives this: it picks the tested sender, turns a recipient into an
 * account address, looks the pair up, then accepts, refuses or holds. For a new pair the order is
 * fixed: the files are written first, then the store record, then the challenge mail. The store
 * calls share one lock that is not recursive, so no function that takes it may be called while it
 * is held.
 */
#include "server/antispam/frontend/SpamChallengeResponse.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <set>
#include <sstream>
#include <vector>

#include "base/AddressCheckUnit.h"
#include "base/DBLibrary.h"
#include "base/FileUnit.h"
#include "base/MimeMessageUnit.h"
#include "base/MimeUnit.h"
#include "base/ServerConfigUnit.h"
#include "base/ServerLogUnit.h"
#include "base/ServerRuntimeUnit.h"
#include "base/ServiceCommandUnit.h"
#include "base/SystemUnit.h"
#include "platform/rtl/Classes.h"
#include "platform/win/Processes.h"
#include "server/antispam/AntiSpamChecksUnit.h"
#include "server/core/AccountUnit.h"
#include "server/core/AddressListUnit.h"
#include "server/core/AntiSpamSettingsUnit.h"
#include "server/core/AutoReplyUnit.h"
#include "server/core/CoreServicesUnit.h"
#include "server/core/DeliveryTransactionUnit.h"
#include "server/core/DomainUnit.h"
#include "server/core/HandOffUnit.h"
#include "server/core/IMAPFolderNames.h"
#include "server/core/MailboxUnit.h"
#include "server/core/MessageHeaderUnit.h"
#include "server/core/SMTPUnit.h"

namespace qz {

namespace {

constexpr uint8_t AntispamLog = 9;
constexpr size_t kStoreString = 256;  // a length byte and 255 characters
constexpr const char* kCodeLetters = "ABCDEFGHJKLMNPQRSTUVWXYZ";
constexpr const char* kCodeDigits = "23456789";

// The database pool's lock serialises nothing: the store is called under
// this unit's own lock.
std::mutex StoreLock;

void Log(const std::string& Text) {
  WriteLog(platform::GetCurrentThreadId(), AntispamLog, "SYSTEM", "Challenge-response: " + Text, 1);
}

// Text without CR, LF or any other control byte.
std::string NoControls(const std::string& Text) {
  std::string Out;
  // The cast matters where char is signed: without it bytes from 128 up would compare as negative
  // and UTF-8 text would be dropped along with the control bytes.
  for (char C : Text)
    if (static_cast<unsigned char>(C) >= 32 && C != 127) Out += C;
  return Out;
}

// An address that may stand as the tested sender: no control byte, blank,
// ";" or '"'.
bool IsPlainAddress(const std::string& Address) {
  if (Address.empty()) return false;
  for (char C : Address) {
    const auto B = static_cast<unsigned char>(C);
    // ";" separates addresses in the recipient lists of this unit, so an address holding one would
    // be split in two by SplitList.
    if (B <= 32 || B == 127 || C == ';' || C == '"') return false;
  }
  return true;
}

// A held-folder name of the store: 1 to 64 letters and digits.
bool IsChallengeFolderName(const std::string& Folder) {
  if (Folder.empty() || Folder.size() > 64) return false;
  // With no "/", "\" or "." possible, a name that passes can be one path component in
  // ChallengeFolderPath and can go into the challenge URL without encoding.
  for (char C : Folder)
    if (!((C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') || (C >= '0' && C <= '9'))) return false;
  return true;
}

// A short string of the store (length byte, up to 255 characters).
std::string StoreString(const unsigned char* Buffer) {
  // The length byte is read as unsigned, so at most 255 characters follow it, which stays inside a
  // buffer of kStoreString bytes.
  return std::string(reinterpret_cast<const char*>(Buffer + 1), Buffer[0]);
}

// Random bytes of the kernel; False when it gave none.
bool RandomBytes(void* Buffer, size_t Count) {
  auto* P = static_cast<unsigned char*>(Buffer);
  while (Count > 0) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
    // advances by what came and retries on EINTR; any other error ends it.
    const ssize_t Got = getrandom(P, Count, 0);
    if (Got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    P += Got;
    Count -= static_cast<size_t>(Got);
  }
  return true;
}

// A uniform number below Bound (Bound > 0), without modulo bias.
uint32_t RandomBelow(uint32_t Bound) {
  // Limit is a multiple of Bound, so each remainder is equally likely among the accepted values.
  // For Bound 10000, UINT32_MAX % Bound is 7295 and Limit is 4294960000; the draws from there up
  // are thrown away and repeated.
  const uint32_t Limit = UINT32_MAX - UINT32_MAX % Bound;
  for (;;) {
    uint32_t V = 0;
    // Throws rather than returning a predictable number. NewChallengeFolder, NewChallengeCode and
    // ChallengeCheck do not catch it; in ChallengeCheck it is thrown before anything is held for
    // the recipient at hand.
    if (!RandomBytes(&V, sizeof V)) throw std::runtime_error("no random bytes");
    if (V < Limit) return V % Bound;
  }
}

// Splits at ";" and drops items that are blank after trimming, so "a; ;b" gives two items. An
// index into the result therefore counts the non-blank items, not the separators.
std::vector<std::string> SplitList(const std::string& List) {
  std::vector<std::string> Items;
  size_t Start = 0;
  // The test is <= so that an empty last piece still ends the loop in the normal way: Start
  // becomes size + 1 after the final item.
  while (Start <= List.size()) {
    size_t End = List.find(';', Start);
    if (End == std::string::npos) End = List.size();
    const std::string Item = Trim(List.substr(Start, End - Start));
    if (!Item.empty()) Items.push_back(Item);
    Start = End + 1;
  }
  return Items;
}

std::string PrimaryDomain() {
  TShortString Name;
  GetDomainByIndex(0, Name);
  return platform::LowerCase(Name);
}

// An address without a domain part counts as one of the server's first domain, so later lookups
// always work with the same domain for it.
std::string DomainOf(const std::string& Address) {
  const std::string Domain = AddressDomain(Address);
  return Domain.empty() ? PrimaryDomain() : Domain;
}

// True when the library offers the store.
bool StoreAvailable() {
  // The library is loaded before its exports are asked for. ChallengeCheck calls this first, so
  // that a missing store leaves a message unchecked instead of failing on every recipient.
  return LoadDBLibrary() && DBExportAddress(TDBExport::DBSenderChallenge) != nullptr &&
         DBExportAddress(TDBExport::DBAddSenderChallenge) != nullptr;
}

// The store's lookup; below 0 on any failure.
int32_t StoreLookup(const std::string& Sender, const std::string& Recipient, std::string& Status,
                    std::string& Folder) {
  unsigned char StatusBuf[kStoreString] = {};
  unsigned char FolderBuf[kStoreString] = {};
  std::optional<int32_t> Count;
  {
    std::lock_guard<std::mutex> Guard(StoreLock);
    try {
      // The zeroed buffers read as empty strings if the call leaves them untouched. An exception
      // is turned into "no count" here, so a store failure reaches ChallengeCheck as a negative
      // number and never as an exception.
      Count = CallDBExport<TDBSenderChallenge>(TDBExport::DBSenderChallenge,
                                               AntiSpamSettings().ChallengeDatabase.c_str(), Sender.c_str(),
                                               Recipient.c_str(), StatusBuf, FolderBuf, Recipient.c_str());
    } catch (...) {
      Count.reset();
    }
  }
  if (!Count) return -1;
  Status = NoControls(StoreString(StatusBuf));
  // Unlike Status, Folder is handed back as the store gave it; the caller must test it with
  // IsChallengeFolderName before using it in a path.
  Folder = StoreString(FolderBuf);
  return *Count;
}

// Adds the record of a new challenge. An exception and a refusal both come back as False, and
// ChallengeCheck then deletes the files it has just held.
bool StoreCreate(const std::string& Sender, const std::string& Recipient, const std::string& Folder,
                 const std::string& IP, const std::string& Code, const std::string& Subject) {
  std::optional<bool> Stored;
  std::lock_guard<std::mutex> Guard(StoreLock);
  try {
    Stored = CallDBExport<TDBAddSenderChallenge>(TDBExport::DBAddSenderChallenge,
                                                 AntiSpamSettings().ChallengeDatabase.c_str(), Sender.c_str(),
                                                 Recipient.c_str(), "2", Folder.c_str(), IP.c_str(), Code.c_str(),
                                                 Subject.c_str());
  } catch (...) {
    Stored.reset();
  }
  return Stored.value_or(false);
}

// The address tested against the store: the From header's bare address
// (encoded words decoded) when it is a plain address, else the envelope
// sender's, else "blank:" + the client's IP.
std::string TestedSender(const TSMTPConnection& Conn, const std::string& IP) {
  const std::string From = DecodeHeaderWords(GetFileHeader(Conn.FileName, "From:"), 0, false);
  std::string Address = ExtractLongAddress(From, true, true, false);
  if (IsPlainAddress(Address)) return Address;
  Address = ExtractLongAddress(Conn.MailFrom, true, false, false);
  if (IsPlainAddress(Address)) return Address;
  // The prefix keeps senders without a usable address apart by client IP in the store.
  // ChallengeCheck looks for this same prefix to avoid mailing a challenge to it, so both places
  // must change together.
  return "blank:" + NoControls(IP);
}

// The first alias of Aliases.
std::string FirstAlias(const std::string& Aliases) {
  const std::vector<std::string> Items = SplitList(Aliases);
  return Items.empty() ? std::string() : Items[0];
}

// Account := the account that stands for Recipient; False: the recipient is
// skipped.
bool RecipientAccount(const std::string& Recipient, const std::string& Domain, TAccountRecord& Account) {
  TDomainConfig Config;
  const bool HasConfig = LoadDomainConfig(Domain, Config);
  if (GetAccount(Recipient, Account, true)) {
    // A user account in state 2, in a domain whose UnknownUsersMode is 1, is replaced by the first
    // ForwardUnknownTo account. If that account cannot be found, the original one stays in use.
    if (Account.Get(AccountField::AccountType) == atUser && Account.Get(AccountField::User::AccountState) == 2 &&
        HasConfig && Config.UnknownUsersMode() == 1) {
      TAccountRecord Forward;
      if (GetAccount(FirstAlias(Config.ForwardUnknownTo()), Forward, true)) Account = Forward;
    }
    return true;
  }
  // From here on the recipient has no account of its own. Without a domain configuration there is
  // nothing to stand in for it, and the recipient is skipped.
  if (!HasConfig) return false;
  Account = TAccountRecord();
  if (Config.DomainType() == 3 || Config.DomainType() == 4) {
    // Domain types 3 and 4 get a made-up record whose only set field is the alias. ChallengeCheck
    // joins that alias to the domain again, so the store key is the recipient's own user part at
    // its domain.
    Account.Set(AccountField::Aliases, std::string(AddressUser(Recipient)));
    return true;
  }
  const std::string Target = Config.UnknownUsersMode() == 1 ? FirstAlias(Config.ForwardUnknownTo())
                                                            : FirstAlias(Config.RedirectAccount());
  return !Target.empty() && GetAccount(Target, Account, true);
}

// The held-message folder without the folder name's checks; '' when the
// recipient's domain names no folder.
std::string HeldFolderBase(const std::string& Recipient, std::string& Why) {
  TAccountRecord Account;
  std::string Path;
  if (GetAccount(Recipient, Account, true)) {
    // ChallengeFolderPath appends "~spam/" directly to the result, so the path from either branch
    // has to end in "/".
    GetAccountMailboxPath(Account, Recipient, Path);
    if (Path.empty()) Why = "no mailbox folder for " + Recipient;
    return Path;
  }
  const std::string Domain = DomainOf(Recipient);
  // The domain comes out of an address and becomes a directory name, so separators and ".." are
  // refused; otherwise the path could lead out of MailPath.
  if (Domain.find('/') != std::string::npos || Domain.find('\\') != std::string::npos ||
      Domain.find("..") != std::string::npos || !IsDomainFolderName(Domain)) {
    Why = "the domain of " + Recipient + " names no folder";
    return "";
  }
  std::string Mail = ServerConfig.MailPath;
  if (!Mail.empty() && Mail.back() != '/') Mail += '/';
  return Mail + Domain + "/";
}

// Writes Bytes to Path; False when it was not written whole.
bool WriteWhole(const std::string& Path, const std::string& Bytes) {
  std::ofstream Out(Path, std::ios::binary | std::ios::trunc);
  if (!Out) return false;
  Out.write(Bytes.data(), static_cast<std::streamsize>(Bytes.size()));
  // Closing flushes the buffered bytes, so an error such as a full disk may show only now; the
  // state is tested after the close for that reason. A failed write can leave a partial file,
  // which the callers delete.
  Out.close();
  return !Out.fail();
}

// Makes one fixed field of 256 bytes: a length byte, the value cut to 255 bytes, then zeros. "abc"
// gives the byte 3, the three letters and 252 zeros. HoldWhole writes four of these, so
// challenge.dat is 1024 bytes long.
std::string ShortField(const std::string& Text) {
  std::string Field(kStoreString, '\0');
  const std::string Value = NoControls(Text).substr(0, kStoreString - 1);
  Field[0] = static_cast<char>(Value.size());
  Field.replace(1, Value.size(), Value);
  return Field;
}

// Escapes in one pass over the input, so the "&" of an inserted entity is not escaped a second
// time.
std::string HTMLEscape(const std::string& Text) {
  std::string Out;
  for (char C : Text) {
    switch (C) {
      case '<': Out += "&lt;"; break;
      case '>': Out += "&gt;"; break;
      case '&': Out += "&amp;"; break;
      case '"': Out += "&quot;"; break;
      case '\'': Out += "&#39;"; break;
      default: Out += C;
    }
  }
  return Out;
}

// Text with each "%%...%%" variable expanded on its own (no includes, no
// programs); the text around the variables is never expanded. With Escape
// every inserted value is HTML-escaped.
std::string ExpandTemplate(TSMTPConnection& Conn, const std::string& Text, bool Escape) {
  std::string Out;
  size_t Pos = 0;
  while (Pos < Text.size()) {
    const size_t Open = Text.find("%%", Pos);
    if (Open == std::string::npos) break;
    const size_t Close = Text.find("%%", Open + 2);
    if (Close == std::string::npos) break;
    const std::string Token = Text.substr(Open, Close + 2 - Open);
    // A pair of "%%" on different lines is not a variable. In "50%% off", a line break and then
    // "%%from%%", the first "%%" is copied as text and the search goes on behind it, so the real
    // variable on the next line is still found.
    if (Token.find_first_of("\r\n") != std::string::npos) {
      Out += Text.substr(Pos, Open + 2 - Pos);
      Pos = Open + 2;
      continue;
    }
    std::string Value;
    CoreServicesUnit::ExpandVariablesText(Conn, Token, true, false, Value);
    Out += Text.substr(Pos, Open - Pos);
    Out += Escape ? HTMLEscape(Value) : Value;
    // Pos moves on in the template and the value goes straight to Out, so a "%%...%%" inside a
    // value taken from the message is not expanded in its turn.
    Pos = Close + 2;
  }
  // Copies what is left after the last variable, including an opening "%%" that has no partner.
  Out += Text.substr(Pos);
  return Out;
}

// The search resumes behind the inserted text, so the loop ends even when With contains What. What
// must not be empty.
std::string ReplaceAll(std::string Text, const std::string& What, const std::string& With) {
  for (size_t Pos = 0; (Pos = Text.find(What, Pos)) != std::string::npos; Pos += With.size())
    Text.replace(Pos, What.size(), With);
  return Text;
}

// These are not printf formats: "%s" is the place where SendChallenge puts the URL through
// ReplaceAll, and "%%name%%" is a variable for ExpandTemplate.
const char* const kBuiltInSubject = "[Challenge Response] Confirm your email by visiting %s";
const char* const kBuiltInBody =
    "Your message\r\n"
    "\r\n"
    "From: %%from%%\r\n"
    "To: %%to%%\r\n"
    "Subject: %%subject%%\r\n"
    "Date: %%date%%\r\n"
    "\r\n"
    "has been just received by %%to_domain%% mailserver.\r\n"
    "\r\n"
    "To prove that your message was sent by a human and not a computer, please\r\n"
    "visit the URL below and type in the alphanumeric text you will see in the\r\n"
    "image. You will be asked to do this only once for this recipient.\r\n"
    "\r\n"
    "%s\r\n"
    "\r\n"
    "Your message will be automatically deleted in a few days if you do not\r\n"
    "confirm this request.\r\n"
    "\r\n"
    "=====================================================\r\n"
    "DO NOT REPLY TO THIS MESSAGE. NO ONE WILL RECEIVE IT.\r\n"
    "=====================================================\r\n";

// The subject and body templates: challenge.txt of the antispam folder
// when it is there, else the built-in ones.
void ChallengeTemplates(std::string& Subject, std::string& Body) {
  Subject = kBuiltInSubject;
  Body = kBuiltInBody;
  const std::string& Folder = AntiSpamSettings().AntiSpamFolder;
  if (Folder.empty()) return;
  std::string Text;
  // The file name is appended as it is, so AntiSpamFolder must end in "/". When the file cannot be
  // read, both built-in templates stay in force.
  if (!ReadWholeFile(Folder + "challenge.txt", Text)) return;
  const size_t LineEnd = Text.find('\n');
  // The first line is the subject and the rest is the body. A file without a line break is all
  // subject, and its body is just an empty line.
  Subject = Text.substr(0, LineEnd);
  if (!Subject.empty() && Subject.back() == '\r') Subject.pop_back();
  Body = LineEnd == std::string::npos ? std::string() : Trim(Text.substr(LineEnd + 1));
  Body += "\r\n";
}

}  // namespace

// ---- opt-in ---------------------------------------------------------------------------

bool RecipientUsesChallenge(const TShortString& Recipient, TAccountRecord* Account) {
  // Combines a domain flag and an account flag by the opt-in mode. Bit 0 of the mode is masked out
  // here because it only tells ChallengeCheck whether to ask at all, so modes 2 and 3 both use the
  // list.
  const TAntiSpamSettings& S = AntiSpamSettings();
  TAccountRecord Found;
  // A caller that already has the account passes it in and saves the lookup. Found must outlive
  // the pointer to it, hence its place at function level.
  if (Account == nullptr && GetAccount(Recipient, Found, true)) Account = &Found;
  TDomainConfig Config;
  const bool DomainFlag =
      LoadDomainConfig(DomainOf(Recipient), Config) ? Config.ChallengeResponse() : S.RemoteRecipientsMode == 0;
  // This default holds only for a recipient without an account. For others the flag is true when
  // the bit in the account's flags is clear.
  bool AccountFlag = !S.ChallengeNoAccountExempt;
  if (Account != nullptr) {
    if (Account->Get(AccountField::AccountType) == atUser)
      AccountFlag = (Account->Get(AccountField::User::UserFlags) & 0x80) == 0;
    else
      AccountFlag = (Account->Get(AccountField::ListFlags) & 0x04) == 0;
  }
  switch (ServerConfig.ChallengeOptInMode & ~1) {
    // The two flags must agree, which makes the account's bit reverse its domain's choice: domain
    // on with the bit clear gives yes, domain on with the bit set gives no, domain off with the
    // bit set gives yes.
    case 0: return AccountFlag != DomainFlag ? false : true;
    case 2: return AddressInListText(Recipient, ShortStr(ServerConfig.ChallengeOptInList));
    case 4: return DomainFlag;
    case 8: return AccountFlag;
    default: return false;
  }
}

bool RecipientsUseChallenge(TSMTPConnection& Conn, TAccountRecord* Account, bool AllRecipients,
                            const TShortString& Recipient) {
  // A named recipient takes precedence over AllRecipients and over the connection's current
  // recipient.
  if (!Recipient.empty()) return RecipientUsesChallenge(Recipient, Account);
  const std::vector<std::string> Items = SplitList(Conn.Recipients);
  if (AllRecipients) {
    // Passes no account, so that each recipient is judged by its own one; Account belongs to a
    // single recipient and is used only in the other two cases.
    for (const std::string& Item : Items)
      if (RecipientUsesChallenge(ExtractLongAddress(Item, true, false, false), nullptr)) return true;
    return false;
  }
  if (Conn.CurrentRecipient >= Items.size()) return false;
  return RecipientUsesChallenge(ExtractLongAddress(Items[Conn.CurrentRecipient], true, false, false), Account);
}

// ---- names ------------------------------------------------------------------------------

std::string ChallengeFolderPath(const std::string& Folder, const TShortString& Recipient, bool Force) {
  if (!IsChallengeFolderName(Folder)) {
    Log("held folder name \"" + NoControls(Folder) + "\" refused");
    return "";
  }
  std::string Path;
  std::string Why;
  // The length of the name alone decides the place: 32 characters lie under the antispam folder,
  // any other length lies in the recipient's quarantine. The same name therefore leads to the same
  // kind of place when the message is looked for later.
  if (Folder.size() == 32) {
    const std::string& Data = AntiSpamSettings().AntiSpamFolder;
    if (Data.empty()) {
      Log("no antispam folder is set; folder " + Folder + " not used");
      return "";
    }
    Path = Data + "challenge/" + Folder + "/";
  } else {
    std::string Target = Recipient;
    if (Target.empty()) {
      TShortString Other;
      TShortString Stored;
      // Without a recipient the store is asked for it, which takes StoreLock. This function must
      // not be called with that lock held.
      if (!ChallengeStoreRecipient(Folder, Other, Stored)) {
        Log("the store names no recipient for folder " + Folder);
        return "";
      }
      Target = Stored;
    }
    const std::string Base = HeldFolderBase(Target, Why);
    if (Base.empty()) {
      Log(Why);
      return "";
    }
    Path = Base + "~spam/~quarantine/" + Folder + "/";
  }
  // A False from ForceDirs counts as a failure only when the directory is not there either.
  // Without Force the path is returned whether or not it exists.
  if (Force && !ForceDirs(Path, false) && !DirectoryExistsU(Path, false)) {
    Log("cannot make the held folder " + Path);
    return "";
  }
  return Path;
}

// Appends four random digits to a unique name, zero-padded so that the length does not vary: 42
// becomes "0042". That length matters, because ChallengeFolderPath chooses the place by it.
std::string NewChallengeFolder() {
  TShortString Name;
  GetUniqueFileName("", "", true, Name);
  char Digits[8];
  std::snprintf(Digits, sizeof Digits, "%04u", static_cast<unsigned>(RandomBelow(10000)));
  return Name + Digits;
}

// Starts with eight letters and puts digits in two different positions. "ABCDEFGH" with 7 at index
// 2 and 3 at index 5 becomes "AB7DE3GH" and is returned as "AB7D E3GH", nine characters with the
// blank.
std::string NewChallengeCode() {
  std::string Code;
  for (int I = 0; I < 8; ++I) Code += kCodeLetters[RandomBelow(24)];
  int Replaced = 0;
  while (Replaced < 2) {
    const char Digit = kCodeDigits[RandomBelow(8)];
    const uint32_t Position = RandomBelow(8);
    // A position that already holds a digit is drawn again without counting, so the code ends with
    // exactly two digits.
    if (Code[Position] >= '0' && Code[Position] <= '9') continue;
    Code[Position] = Digit;
    ++Replaced;
  }
  return Code.substr(0, 4) + " " + Code.substr(4);
}

// ---- holding and the challenge message ---------------------------------------------

namespace {

// What one hold wrote: the held folder and the files it made there.
struct THeld {
  std::string Path;
  std::vector<std::string> Files;
};

// Copies the message and its envelope, and with WriteInfo also the challenge data, into the held
// folder. Either all files stand under their final names and Held lists them, or the ones made
// here are removed and Held is left as it was.
bool HoldWhole(TSMTPConnection& Conn, const std::string& Folder, bool WriteInfo, const std::string& Sender,
               const std::string& Recipient, const std::string& Code, THeld& Held) {
  const std::string Path = ChallengeFolderPath(Folder, Recipient, true);
  if (Path.empty()) return false;
  // The copy's work name is claimed; the held message's files are named
  // after it.
  TShortString Claimed;
  if (!ClaimUniqueFileName(Path, ".copy~", Claimed)) {
    Log("no room for a held message name in " + Path);
    return false;
  }
  // Cuts off the six characters of ".copy~" to get the stem shared by the message and its
  // envelope.
  const std::string Base = Claimed.substr(0, Claimed.size() - 6);
  const std::string Name = Base + ".tmp";
  const bool PerRecipient = AntiSpamSettings().ChallengePerRecipient > 0;
  // With a decision per recipient each hold is for one recipient with a count of 1; otherwise one
  // hold carries the whole list. Control bytes are removed because the envelope file is read by
  // lines: sender, recipients, count.
  const std::string Recipients = PerRecipient ? NoControls(Recipient) + ";" : NoControls(Conn.Recipients);
  const std::string Count = PerRecipient ? "1" : std::to_string(Conn.RecipientCount);
  const std::string Info = NoControls(Sender) + "\r\n" + Recipients + "\r\n" + Count + "\r\n";
  TShortString IP;
  GetRemoteIP(Conn, IP);

  // Everything goes to temporary names first; the ".dat" that marks a held
  // message as whole is renamed last.
  const std::string CopyPart = Base + ".copy~";
  const std::string InfoPart = Base + ".dat~";
  // The unique stem in the work name keeps two holds in the same folder from writing the same
  // temporary file. It relies on the claimed name starting with Path.
  const std::string ChallengePart = Path + "challenge.dat~" + Base.substr(Path.size());
  // Made lists what Fail has to delete. The copy is in it from the start because its name is
  // already claimed. Index 0 stays the message and index 1 the envelope, and the challenge, if
  // there is one, is last; the renames below depend on that order.
  std::vector<std::string> Made{CopyPart};
  auto Fail = [&](const std::string& Why) {
    for (const std::string& File : Made) std::remove(File.c_str());
    Log("message not held in " + Path + ": " + Why);
    return false;
  };
  if (!CopyFileU(Conn.FileName, CopyPart, false, false)) return Fail("cannot copy the message");
  if (!WriteWhole(InfoPart, Info)) {
    // A failed write may have left part of the file, so it is listed before Fail runs.
    Made.push_back(InfoPart);
    return Fail("cannot write its envelope");
  }
  Made.push_back(InfoPart);
  if (WriteInfo) {
    const std::string Block = ShortField(Sender) + ShortField(Recipient) + ShortField(Code) + ShortField(IP);
    if (!WriteWhole(ChallengePart, Block)) {
      Made.push_back(ChallengePart);
      return Fail("cannot write the challenge");
    }
    Made.push_back(ChallengePart);
  }
  if (std::rename(CopyPart.c_str(), Name.c_str()) != 0) return Fail("cannot name the copy");
  // After each rename the list takes the new name, so that a later failure deletes the renamed
  // file and not a name that is gone.
  Made[0] = Name;
  if (WriteInfo) {
    if (std::rename(ChallengePart.c_str(), (Path + "challenge.dat").c_str()) != 0)
      return Fail("cannot name the challenge");
    Made.back() = Path + "challenge.dat";
  }
  // Comes last because the ".dat" name marks the hold as complete; earlier, a reader could find an
  // envelope whose message is still under its work name.
  if (std::rename(InfoPart.c_str(), (Base + ".dat").c_str()) != 0) return Fail("cannot name the envelope");
  Made[1] = Base + ".dat";
  Held.Path = Path;
  Held.Files = std::move(Made);
  return true;
}

// Takes back a hold whose challenge the store did not take: its files, and
// its folder when nothing else lies there.
void TakeBack(const THeld& Held) {
  for (const std::string& File : Held.Files) DeleteFileU(File, false);
  if (!Held.Path.empty()) RemoveDirU(Held.Path, false);
}

}  // namespace

// The same hold for callers that do not need the list of files; they cannot take it back through
// TakeBack.
bool HoldMessage(TSMTPConnection& Conn, const std::string& Folder, bool WriteInfo, const std::string& Sender,
                 const std::string& Recipient, const std::string& Code) {
  THeld Held;
  return HoldWhole(Conn, Folder, WriteInfo, Sender, Recipient, Code, Held);
}

// Writes the challenge mail to a temporary file and sends it to Sender over a connection derived
// from Conn. It reports nothing back: the message is already held, and a failure to write the mail
// is only logged.
void SendChallenge(TSMTPConnection& Conn, const std::string& Sender, const std::string& Folder) {
  const TAntiSpamSettings& S = AntiSpamSettings();
  if (S.ChallengeNoMessage) return;
  if (!IsPlainAddress(Sender) || !IsChallengeFolderName(Folder)) return;
  std::string URL = Trim(S.ChallengeURL);
  if (URL.empty()) BuildServerURL("/challenge/", false, URL);
  // The base is brought to one form before the query is added: a base ending in "/challenge" and
  // one ending in "/challenge/" both give "/challenge/?folder=" and the name.
  if (URL.empty() || URL.back() != '/') URL += "/";
  URL += "?folder=" + Folder;

  std::string SubjectTemplate;
  std::string BodyTemplate;
  ChallengeTemplates(SubjectTemplate, BodyTemplate);
  // The kind of text is the template's, whatever the inserted values hold.
  const bool HTML = BodyTemplate.find('<') != std::string::npos && BodyTemplate.find("</") != std::string::npos;

  // The empty return path, which keeps mail servers from sending bounces for the challenge, stays
  // in place unless the setting expands to a plain address.
  std::string EnvelopeSender = "<>";
  if (Trim(S.ChallengeSender) != "<>") {
    const std::string Expanded = NoControls(ExpandTemplate(Conn, S.ChallengeSender, false));
    const std::string Bare = ExtractLongAddress(Expanded, true, false, false);
    if (IsPlainAddress(Bare)) EnvelopeSender = "<" + Bare + ">";
  }
  const std::string From = NoControls(ExpandTemplate(Conn, S.ChallengeSenderName, false));
  // Removing control bytes after the expansion keeps a CR LF in a message's own values from
  // starting a new header line. The URL is put in after the expansion, so nothing in it is taken
  // for a variable.
  const std::string Subject = NoControls(ReplaceAll(ExpandTemplate(Conn, SubjectTemplate, false), "%s", URL));
  const std::string Body = ReplaceAll(ExpandTemplate(Conn, BodyTemplate, HTML), "%s", HTML ? HTMLEscape(URL) : URL);

  std::string Text;
  WriteMessageHeaders(Text, ShortStr(From), ShortStr(Sender), ShortStr(Subject), nullptr, false, false, false);
  Text += AutoRepliedHeader;
  Text += HTML ? "Content-Type: text/html; charset=\"utf-8\"\r\n" : "Content-Type: text/plain; charset=\"utf-8\"\r\n";
  Text += "\r\n" + Body + "\r\n";

  TShortString File;
  ClaimDeliveryTempFile(File);
  // Text has to be complete by now, as its length also becomes the size of the derived connection.
  if (File.empty() || !WriteWhole(File, Text)) {
    if (!File.empty()) DeleteFileU(File, false);
    Log("cannot write the challenge to " + Sender);
    return;
  }
  TSMTPConnection Challenge;
  DeriveConnection(Conn, Challenge, TDerivedKind::Notice);
  // These fields are set after DeriveConnection so that they replace whatever it took over from
  // the original message.
  Challenge.FileName = File;
  Challenge.MailFrom = EnvelopeSender;
  Challenge.Size = static_cast<int32_t>(Text.size());
  SendToRecipients(Challenge, Sender, true, false);
}

// An empty sender, a failed command and a reply other than "1" all count as not in the address
// book, so in doubt the sender is challenged.
bool IsAddressBookEmail(const std::string& Recipient, const std::string& Sender, bool PerRecipient) {
  if (Sender.empty()) return false;
  std::string Reply;
  if (!GroupWareCommand(Reply, "IsAddressBookEmail", Recipient, PerRecipient ? "1" : "0", Sender)) return false;
  return Trim(Reply) == "1";
}

// Clears both results first, so they are empty when the lookup fails. A record without a recipient
// also gives False, because ChallengeFolderPath could build no path from it.
bool ChallengeStoreRecipient(const std::string& Folder, TShortString& Other, TShortString& Recipient) {
  Other.clear();
  Recipient.clear();
  if (!IsChallengeFolderName(Folder) || !LoadDBLibrary()) return false;
  unsigned char OtherBuf[kStoreString] = {};
  unsigned char RecipientBuf[kStoreString] = {};
  std::optional<bool> Found;
  {
    std::lock_guard<std::mutex> Guard(StoreLock);
    try {
      Found = CallDBExport<TDBGetChallengeFolder>(TDBExport::DBGetChallengeFolder,
                                                  AntiSpamSettings().ChallengeDatabase.c_str(), Folder.c_str(),
                                                  OtherBuf, RecipientBuf);
    } catch (...) {
      Found.reset();
    }
  }
  if (!Found.value_or(false)) return false;
  Other = NoControls(StoreString(OtherBuf));
  Recipient = NoControls(StoreString(RecipientBuf));
  return !Recipient.empty();
}

// ---- the check ---------------------------------------------------------------------------

bool ChallengeCheck(TSMTPConnection& Conn, bool& Decided, bool LookOnly, bool* ChallengeSent, bool HandleConfirmed,
                    bool HandleRefused) {
  // Becomes False only when the message is held as a whole. With a decision per recipient it stays
  // True, and the outcome lies in the recipients' attributes.
  bool Result = true;
  Decided = false;
  if (ChallengeSent) *ChallengeSent = false;
  const TAntiSpamSettings& S = AntiSpamSettings();
  TShortString IP;
  GetRemoteIP(Conn, IP);
  const std::string Sender = TestedSender(Conn, IP);
  const std::vector<std::string> Items = SplitList(Conn.Recipients);
  if (Items.empty()) return Result;
  if (!CheckLocalAddresses(Conn.Recipients, Conn.RecipientCount, false) && S.ChallengeMode <= 0) return Result;
  if (!StoreAvailable()) {
    Log("the challenge store is not available; message not checked");
    return Result;
  }
  const bool PerRecipient = S.ChallengePerRecipient > 0;
  // Without a decision per recipient only the first one is looked at, and its result holds for the
  // entire message.
  const size_t Taken = PerRecipient ? Items.size() : 1;
  const std::string SenderDomain = AddressDomain(ExtractLongAddress(Conn.MailFrom, true, false, false));
  // Account addresses already held in this call, in lower case, so that two recipients leading to
  // one account can share a held copy.
  std::set<std::string> Handled;
  std::string Subject;
  bool SubjectRead = false;
  // A sender the recipient takes: with a decision per recipient that
  // recipient's copy is passed; otherwise the whole message passes as
  // bypassed for BypassBit.
  const auto Accept = [&](int32_t Index, uint16_t BypassBit) {
    Decided = true;
    if (PerRecipient) {
      SetRecipientAttribute(Conn, Index, raAction, 3);
      return;
    }
    Conn.IsSpam = false;
    Conn.SpamReasons |= srBypass;
    Conn.SpamBypass |= BypassBit;
    Conn.SpamAction = 0;
  };

  for (size_t I = 0; I < Taken; ++I) {
    const int32_t Index = static_cast<int32_t>(I);
    const std::string Recipient = ExtractLongAddress(Items[I], true, false, false);
    const std::string Domain = DomainOf(Recipient);
    TAccountRecord Account;
    if (!RecipientAccount(Recipient, Domain, Account)) continue;
    // Applies from ChallengeMode 2 up: a sender with an account is not challenged by recipients of
    // the same domain.
    if (Conn.HasSenderAccount && S.ChallengeMode > 0 && S.ChallengeMode != 1 && platform::LowerCase(SenderDomain) == Domain)
      continue;
    // Bit 0 of the mode switches the opt-in test on. A LookOnly call leaves the test out and
    // reports on recipients who did not opt in as well.
    if (!LookOnly && (ServerConfig.ChallengeOptInMode & 1) != 0 &&
        !RecipientsUseChallenge(Conn, &Account, false, ShortStr(Recipient)))
      continue;
    int32_t Action = 0;
    // 3 is the value Accept writes, so a recipient who has already been accepted is not checked
    // again.
    if (GetRecipientAttribute(Conn, Index, raAction, Action) && Action == 3) continue;

    // The store key uses the first alias at the recipient's domain, so mail to another alias of
    // the same account meets the same challenge.
    const std::string Address = NoControls(FirstAlias(Account.Get(AccountField::Aliases))) + "@" + Domain;
    std::string Status;
    std::string Folder;
    const int32_t Count = StoreLookup(Sender, Address, Status, Folder);
    if (Count < 0) {
      Log("the challenge store failed on " + Address + "; the remaining recipients are not checked");
      // Recipients handled before the failure keep their result; the loop stops instead of asking
      // a failing store again.
      break;
    }
    // '1' is confirmed and '0', '3' and '4' are refused. Any other state, or a confirmed or
    // refused one whose Handle flag is off, goes on to the challenge step below.
    const char State = Count > 0 && !Status.empty() ? Status[0] : '\0';
    if (Count > 0 && State == '1' && HandleConfirmed) {
      Accept(Index, 2);
      if (PerRecipient) continue;
      break;
    }
    if (Count > 0 && (State == '0' || State == '3' || State == '4') && HandleRefused) {
      Decided = true;
      if (PerRecipient) {
        // The recipient action and Conn.SpamAction use different numbers. Here 1 deletes and 2
        // does not, and 3 would mean accepted; for the whole message below, 3 goes with deletion
        // and 1 without.
        SetRecipientAttribute(Conn, Index, raAction, S.ChallengeDeleteRefused ? 1 : 2);
        int32_t Bits = 0;
        // The bits are read first so that reasons set by earlier checks are kept.
        GetRecipientAttribute(Conn, Index, raSpamBits, Bits);
        SetRecipientAttribute(Conn, Index, raSpamBits, Bits | srBlacklist);
        continue;
      }
      Conn.IsSpam = true;
      if (S.ChallengeDeleteRefused) Conn.Deleted = true;
      AddSpamScore(Conn, SpamPoints(S.ChallengeBlacklistScore));
      Conn.SpamReasons |= srBlacklist;
      Conn.SpamAction = S.ChallengeDeleteRefused ? 3 : 1;
      break;
    }
    // Asked only for a pair the store does not know, so an existing challenge is not overridden by
    // the address book.
    if (Count == 0 && S.ChallengeAddressBook && ServerConfig.AddressBookMode != 1 &&
        AddressBookSenderQualifies(Conn, Sender) && IsAddressBookEmail(Address, Sender, PerRecipient)) {
      Accept(Index, 0x100);
      if (PerRecipient) continue;
      break;
    }
    // Everything below writes files, store records or mail, so a call that only looks stops here.
    if (LookOnly) continue;

    // The challenge step. A new challenge is stored only after its message
    // was held whole (and the hold is taken back when the store refuses
    // it): a pending challenge without a held message would hold every
    // later message of the sender without a challenge. Until the message
    // is held it keeps the action its score gave.
    const bool New = Count == 0;
    std::string Code;
    if (New) {
      Folder = NewChallengeFolder();
      Code = NewChallengeCode();
      // The subject is the same for all recipients, so the header is read at most once, at the
      // first new challenge.
      if (!SubjectRead) {
        Subject = NoControls(DecodeHeaderWords(GetFileHeader(Conn.FileName, "Subject:"), 0, false));
        SubjectRead = true;
      }
    } else if (!IsChallengeFolderName(Folder)) {
      Log("the challenge store gave folder \"" + NoControls(Folder) + "\" for " + Address + "; recipient skipped");
      continue;
    }
    const std::string Key = platform::LowerCase(Address);
    // A second recipient of an account held in this call gets no second copy. It is still marked
    // as held below, but no further challenge goes out for it.
    const bool Once = !New && ServerConfig.DeliverOncePerAccount && Handled.count(Key) != 0;
    THeld Held;
    if (!Once && !HoldWhole(Conn, Folder, New, Sender, Address, Code, Held)) {
      Log("the message from " + Sender + " to " + Address + " could not be held; left undecided");
      continue;
    }
    if (New && !StoreCreate(Sender, Address, Folder, NoControls(IP), Code, Subject)) {
      Log("the challenge store did not take the challenge of " + Sender + " to " + Address + "; not held");
      TakeBack(Held);
      continue;
    }
    Handled.insert(Key);
    Conn.SpamAction = 4;
    // Set as soon as the message is held, before the tests that may still suppress the challenge
    // mail, so it can be true when no mail was sent.
    if (ChallengeSent) *ChallengeSent = true;
    if (PerRecipient) {
      SetRecipientAttribute(Conn, Index, raAction, 4);
    } else {
      Result = false;
      // The held copy now stands in for the message, so the original is not to be delivered.
      Conn.Deleted = true;
    }
    if (Once) continue;
    // A "blank:" sender has no address to write to, and the prefix must be tested here because
    // IsPlainAddress would accept such a string. With ChallengeOnlyNew a sender gets one mail per
    // challenge, and later messages are held silently.
    if (Sender.rfind("blank:", 0) == 0 || (S.ChallengeOnlyNew && !New)) continue;
    if (!IsAutoReplyAllowed(Conn)) {
      Log("the message from " + Sender + " takes no automatic answer; held without a challenge");
      continue;
    }
    SendChallenge(Conn, Sender, Folder);
  }
  // Gives False only for a message held as a whole; a refused one returns True with Decided set,
  // and its fate is in Conn.
  return Result || Decided;
}

}  // namespace qz
