// Reason text, score classes, the per-recipient opt-in, the roster and the
// address-book precondition. The body heuristics and the duplicate counter
// are in AntiSpamHeuristics.cpp, the sender checks and Live in
// AntiSpamSenderChecks.cpp.
#include "server/antispam/AntiSpamChecksUnit.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "base/FileUnit.h"
#include "base/MimeUnit.h"
#include "base/NumberUnit.h"
#include "base/ServerConfigUnit.h"
#include "platform/rtl/SysUtils.h"
#include "server/core/AddressListUnit.h"
#include "server/core/AntiSpamSettingsUnit.h"
#include "server/core/DomainUnit.h"
#include "server/core/MailboxUnit.h"
#include "server/core/SMTPUnit.h"

namespace qz {

namespace {

// One row of the reason table, in the order the text lists them.
struct TReasonName {
  uint16_t Bit;
  const char* Name;
  char Detail;  // 0 none, 'A' rule-engine score, 'Y' Bayes, 'B' body, 'C' charset, 'L' Live, 'P' bypass
};

// The order of the rows is the order of the names in the text, not that of the bit values: srLive
// is 0x4000 but comes fifth.
constexpr TReasonName kReasonNames[] = {
    {srSpamAssassin, "SpamAssassin", 'A'},
    {srBayes, "Bayes", 'Y'},
    {srBody, "Body", 'B'},
    {srCharset, "Charset", 'C'},
    {srLive, "Live", 'L'},
    {srStaticFilter, "StaticFilter", 0},
    {srContentFilter, "ContentFilter", 0},
    {srAntiSpam, "AntiSpam", 0},
    {srRules, "Rules", 0},
    {srAntiVirus, "AntiVirus", 0},
    {srHash, "Hash", 0},
    {srQuarantine, "Quarantine", 0},
    {srSender, "Sender", 0},
    {srBypass, "Bypass", 'P'},
    {srBlacklist, "Blacklist", 0},
};

// Letters have a meaning only within their own table: 'F' stands for sdHTMLWords among the body
// letters and for sdUrlOnlyCharset among the charset ones.
struct TLetter {
  uint32_t Bit;
  char Letter;
};

constexpr TLetter kBodyLetters[] = {
    {sdTextMismatch, 'P'}, {sdRemoteImage, 'E'}, {sdNoText, 'N'}, {sdImage, 'I'},         {sdBlankSubject, 'B'},
    {sdReceived, 'R'},     {sdScript, 'S'},      {sdHTMLWords, 'F'}, {sdBlacklistWord, 'K'},
};
constexpr TLetter kCharsetLetters[] = {{sdUrlOnlyCharset, 'F'}, {sdRaw8Bit, 'M'}};
constexpr TLetter kBypassLetters[] = {
    {sbWhitelisted, 'W'}, {sbTrusted, 'T'},  {sbLocalSender, 'Q'}, {sbRemoteRecipients, 'O'}, {sbSize, 'S'},
    {sbBypassFile, 'B'},  {sbNoOptIn, 'M'}, {sbAddressBook, 'G'},  {sbReleaseWord, 'K'},
};

template <size_t N>
std::string Letters(const TLetter (&Table)[N], uint32_t Bits) {
  // Letters follow the table order. With the body table, bits 0x14 (sdNoText and sdBlankSubject)
  // give "NB"; no matching bit gives an empty text.
  std::string Text;
  for (const TLetter& L : Table)
    if (Bits & L.Bit) Text += L.Letter;
  return Text;
}

std::string ReasonDetail(char Kind, const TSMTPConnection& Conn) {
  switch (Kind) {
    case 'A':
      // Scores are stored in hundredths, so 650 is formatted as 6.5.
      return FloatToTextDigits(Conn.SpamAssassinScore / 100.0, 2);
    case 'Y':
      return FloatToTextDigits(Conn.BayesProbability / 100.0, 2);
    case 'B':
      return Letters(kBodyLetters, Conn.SpamDetails);
    case 'C':
      return Letters(kCharsetLetters, Conn.SpamDetails);
    case 'L':
      // The confirmed bit is tested first and wins when both Live bits are set.
      if (Conn.SpamDetails & sdLiveConfirmed) return "Y";
      if (Conn.SpamDetails & sdLiveBulk) return "H";
      return "N";
    case 'P':
      return Letters(kBypassLetters, Conn.SpamBypass);
    default:
      return "";
  }
}

// The account's own antispam switch: set unless its flag turns it off.
bool AccountOptedIn(const TAccountRecord& Account) {
  // User accounts and other account types keep the switch in different fields and bits. In both, a
  // set bit means off.
  if (Account.Get(AccountField::AccountType) == atUser) return (Account.Get(AccountField::User::UserFlags) & 0x20) == 0;
  return (Account.Get(AccountField::ListFlags) & 2) == 0;
}

}  // namespace

int32_t SpamPoints(double Value) {
  // 100 * 0.065 is 6.4999999999999991 in binary; rounding to 1e-9 first
  // keeps values that are meant to be exact.
  double Hundredths = std::round(Value * 100.0 * 1e9) / 1e9;
  // NaN must be caught first: it fails both comparisons below, and converting it to an integer is
  // undefined.
  if (std::isnan(Hundredths)) return 0;
  if (Hundredths >= static_cast<double>(std::numeric_limits<int32_t>::max()))
    return std::numeric_limits<int32_t>::max();
  if (Hundredths <= static_cast<double>(std::numeric_limits<int32_t>::min()))
    return std::numeric_limits<int32_t>::min();
  // Cuts toward zero: 6.789 gives 678, not 679.
  return static_cast<int32_t>(std::trunc(Hundredths));
}

void SpamReasonText(uint16_t Reasons, TSMTPConnection* Conn, TShortString& Text) {
  std::string Out;
  for (const TReasonName& R : kReasonNames) {
    // For example, bits 0x0204 give "Body,Bypass" without Conn. With SpamDetails 0x14 and
    // SpamBypass 0x4 they give "Body=NB,Bypass=T".
    if (!(Reasons & R.Bit)) continue;
    Out += R.Name;
    if (R.Detail != 0 && Conn != nullptr) Out += "=" + ReasonDetail(R.Detail, *Conn);
    Out += ",";
  }
  if (!Out.empty()) Out.pop_back();
  Text = ShortStr(Out);
}

uint8_t ClassifySpamScore(TSMTPConnection& Conn) {
  const TAntiSpamSettings& S = AntiSpamSettings();
  // The clamped score is written back to Conn, so later readers see it too. MaxScore is in
  // hundredths like SpamScore, while the thresholds below are in whole points.
  if (Conn.SpamScore > S.MaxScore) Conn.SpamScore = S.MaxScore;
  if (Conn.SpamScore < 0) Conn.SpamScore = 0;
  const double Score = Conn.SpamScore / 100.0;
  if (S.RefuseEnabled && Score >= S.RefuseThreshold) {
    Conn.IsSpam = true;
    return 3;
  }
  if (S.SpamEnabled && Score >= S.SpamThreshold) {
    Conn.IsSpam = true;
    // Quarantine replaces the spam class only if its threshold is not below the spam one. With
    // spam at 5 and quarantine at 8, a score of 600 gives 1 and 850 gives 2, with IsSpam set in
    // both cases. With quarantine at 3, a score of 600 stays 1, and 400 reaches the last test and
    // gives 2 without touching IsSpam.
    if (S.QuarantineEnabled && S.QuarantineThreshold >= S.SpamThreshold && Score >= S.QuarantineThreshold) return 2;
    return 1;
  }
  if (S.QuarantineEnabled && Score >= S.QuarantineThreshold) return 2;
  return 0;
}

bool IsAntiSpamEnabledFor(TSMTPConnection& Conn, TAccountRecord* Account, bool AllRecipients, bool CurrentOnly) {
  if (AllRecipients) {
    TStringArray Items;
    SplitToArray(Conn.Recipients, ';', Items, true);
    // A given Account is used for each address in the list; with a null one, CheckAddressOptIn
    // looks up each address itself.
    for (const std::string& Item : Items)
      if (!Item.empty() && CheckAddressOptIn(ShortStr(Item), Account)) return true;
    return false;
  }
  if (CurrentOnly) return CheckAddressOptIn(Conn.PendingRecipient, Account);
  return CheckAddressOptIn(ShortStr(GetToken(Conn.Recipients, Conn.CurrentRecipient, ';')), Account);
}

bool CheckAddressOptIn(const TShortString& Address, TAccountRecord* Account) {
  TShortString Domain = AddressDomain(Address);
  // An address without a domain is judged by the settings of the first domain.
  if (Domain.empty()) GetDomainByIndex(0, Domain);

  // A record passed in is taken as known and saves the lookup. If the lookup fails, Rec refers to
  // an empty record, so Known has to be tested before Rec is used.
  bool Known = Account != nullptr;
  TAccountRecord Found;
  if (Account == nullptr) Known = GetAccount(Address, Found, true);
  const TAccountRecord& Rec = Account != nullptr ? *Account : Found;

  TDomainConfig Config;
  bool DomainOn;
  // A domain whose configuration does not load counts as remote and follows RemoteRecipientsMode.
  if (LoadDomainConfig(Domain, Config))
    DomainOn = Config.AntiSpamEnabled();
  else
    DomainOn = AntiSpamSettings().RemoteRecipientsMode == 0;

  const bool AccountOn = Known ? AccountOptedIn(Rec) : !AntiSpamSettings().ChallengeNoAccountExempt;

  // The lowest bit is masked off, so modes 2 and 3 both use the list and 4 and 5 both use the
  // domain. In mode 0 a user flag of 0x20 excludes the account when the domain is on and includes
  // it when the domain is off.
  switch (ServerConfig.AntiSpamOptInMode & ~1) {
    case 0:
      return AccountOn == DomainOn;  // the account's flag inverts the domain's setting
    case 2:
      return AddressInListText(Address, ShortStr(ServerConfig.AntiSpamOptInList));
    case 4:
      return DomainOn;
    case 8:
      return AccountOn;
    default:
      return false;
  }
}

bool IsRosterContact(TAccountRecord& Account, const TShortString& Address) {
  std::string Folder;
  GetMailboxPath(Account.Get(AccountField::User::MailboxPath), false, "", Folder);
  if (Folder.empty()) return false;
  TStringArray Lines;
  if (!ReadTextLines(Folder + "~im/roster.dat", Lines)) return false;
  // Roster files are written by instant-message clients in whatever letter
  // case they were given: both sides are compared in lower case.
  const std::string Wanted = platform::LowerCase(ExtractAddress(Address, true, false, false));
  // An empty address would match a blank line or one that starts with a semicolon.
  if (Wanted.empty()) return false;
  for (const std::string& Line : Lines) {
    const size_t Semi = Line.find(';');
    // The address is the text before the first semicolon; a line without one is compared whole.
    if (platform::LowerCase(Line.substr(0, Semi)) == Wanted) return true;
  }
  return false;
}

bool AddressBookSenderQualifies(TSMTPConnection& Conn, const std::string& Sender) {
  if (!AntiSpamSettings().AddressBookCheckLocal) return true;
  // A sender outside the local domains, or an empty one, qualifies at once. If the connection's
  // sender domain or the given Sender is local, the connection must be authenticated or marked
  // Trusted.
  if (!Conn.SenderDomainLocal) {
    if (Sender.empty()) return true;
    if (!IsLocalDomain(AddressDomain(ShortStr(Sender)))) return true;
  }
  return Conn.Authenticated || Conn.Trusted;
}

}  // namespace qz
