/*
 * Judges envelope addresses and client IPs by string work: the syntax check and the splitter both
 * start from the bare address that ExtractAddress cuts out, and the IP checks walk ";"-lists item
 * by item. MatchIPList is the centre of the IP side; IPInList gives it the list first and then the
 * lines of a file, and it turns to DomainShieldMatch for items that name local domains. The text
 * files are read again on each call that needs them, so nothing is cached here. The
 * POP-before-SMTP table stands apart: fixed-size records read whole and rewritten one at a time
 * under a global lock.
 */
#include "base/AddressCheckUnit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string_view>

#include "base/FileUnit.h"
#include "base/GlobalLockUnit.h"
#include "base/MimeUnit.h"
#include "base/ServerConfigUnit.h"
#include "base/ServerRuntimeUnit.h"
#include "base/ServerServicesUnit.h"
#include "base/SocketsUnit.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/DateUtils.h"

namespace qz {

const char* const cUnbalancedReply = "501 5.5.2 %s... Unbalanced \"%s\"";
const char* const cDomainRequiredReply = "501 5.5.2 %s... Domain name required";
const char* const cSyntaxErrorReply = "501 5.5.4 Syntax error in parameters scanning";

namespace Services = ServerServicesUnit;

namespace {

std::string Lower(const std::string& S) { return platform::LowerCase(S); }

// Template with each "%s" replaced in turn by the next argument.
std::string FillReply(const char* Template, const std::string& A, const std::string& B = "") {
  std::string Out;
  int N = 0;
  for (const char* P = Template; *P; ++P) {
    if (P[0] == '%' && P[1] == 's') {
      // The first "%s" takes A and later ones take B. Inserted text goes straight to Out and is
      // not scanned again, so a "%s" inside an address stays as it is.
      Out += N++ == 0 ? A : B;
      ++P;
    } else {
      Out += *P;
    }
  }
  return ShortStr(Out);
}

// The non-empty, trimmed items of a ";"-list, in order.
TStringArray ListItems(const std::string& List) {
  TStringArray Items;
  SplitToArray(List, ';', Items, true);
  return Items;
}

// A dotted IPv4 address of four parts of one to three digits, each up to
// 255: its parts as text and as numbers. Such an address, matched against
// patterns of the same plain form, takes the quick path of MatchIPList.
struct TPlainIPv4 {
  bool Valid = false;
  // Views into the string given to PlainIPv4, which must outlive this struct.
  std::string_view Parts[4];
  uint32_t Octets[4] = {};
  uint32_t Number = 0;
};

// Bytes 0..32 off both ends, as Trim does.
std::string_view TrimView(std::string_view S) {
  while (!S.empty() && static_cast<unsigned char>(S.front()) <= 32) S.remove_prefix(1);
  while (!S.empty() && static_cast<unsigned char>(S.back()) <= 32) S.remove_suffix(1);
  return S;
}

// An empty part fails. MaxDigits also bounds what DigitsValue has to hold: nine digits reach
// 999999999, which fits 32 bits.
bool AllDigits(std::string_view S, size_t MaxDigits) {
  if (S.empty() || S.size() > MaxDigits) return false;
  for (char C : S)
    if (C < '0' || C > '9') return false;
  return true;
}

// Expects text that AllDigits has accepted; it checks neither characters nor overflow itself.
uint32_t DigitsValue(std::string_view S) {
  uint32_t V = 0;
  for (char C : S) V = V * 10 + static_cast<uint32_t>(C - '0');
  return V;
}

// Splits S at "." into exactly four parts; False for any other count.
bool SplitDotted(std::string_view S, std::string_view (&Parts)[4]) {
  for (int I = 0; I < 4; ++I) {
    const size_t Dot = S.find('.');
    // A dot must be missing at the fourth part and at no other: "1.2.3" fails at the third part,
    // "1.2.3.4.5" at the fourth. Empty parts, as in "1..2.3", pass here and are left to the
    // callers' AllDigits.
    if ((Dot == std::string_view::npos) != (I == 3)) return false;
    Parts[I] = S.substr(0, Dot);
    if (I < 3) S.remove_prefix(Dot + 1);
  }
  return true;
}

// Any early return leaves Valid False with the parts perhaps half filled, so callers must test
// Valid before using the rest.
TPlainIPv4 PlainIPv4(const std::string& IP) {
  TPlainIPv4 A;
  if (!SplitDotted(IP, A.Parts)) return A;
  for (int I = 0; I < 4; ++I) {
    if (!AllDigits(A.Parts[I], 3)) return A;
    A.Octets[I] = DigitsValue(A.Parts[I]);
    if (A.Octets[I] > 255) return A;
    A.Number = A.Number * 256 + A.Octets[I];
  }
  A.Valid = true;
  return A;
}

// IPMatch for a plain address and a plain pattern: four parts that are each
// digits, "*" or "low-high", or four parts of digits with "/" and a prefix.
// Decided is False when the pattern has another form (IPMatch then decides).
bool PlainIPMatch(const TPlainIPv4& IP, std::string_view Pattern, bool& Decided) {
  // Stays False until the whole pattern is known to have a plain form; a False result before that
  // means "not decided", not "no match".
  Decided = false;
  const size_t Slash = Pattern.find('/');
  std::string_view Parts[4];
  // Without a slash, Slash is npos and substr yields the whole pattern.
  if (!SplitDotted(Pattern.substr(0, Slash), Parts)) return false;
  if (Slash != std::string_view::npos) {
    const std::string_view PrefixText = Pattern.substr(Slash + 1);
    if (!AllDigits(PrefixText, 9)) return false;
    uint32_t Base = 0;
    for (const std::string_view& P : Parts) {
      if (!AllDigits(P, 3) || DigitsValue(P) > 255) return false;
      Base = Base * 256 + DigitsValue(P);
    }
    const uint32_t Prefix = std::min<uint32_t>(DigitsValue(PrefixText), 32);
    const uint32_t Mask = Prefix == 0 ? 0 : ~uint32_t(0) << (32 - Prefix);
    Decided = true;
    return (IP.Number & Mask) == (Base & Mask);
  }
  // A mismatch only clears Result and the loop goes on, because a later part may still show that
  // the pattern is not plain and must be left undecided.
  bool Result = true;
  for (int I = 0; I < 4; ++I) {
    const std::string_view P = Parts[I];
    const size_t Dash = P.find('-');
    if (P == "*") continue;
    if (Dash != std::string_view::npos) {
      const std::string_view Low = P.substr(0, Dash), High = P.substr(Dash + 1);
      if (!AllDigits(Low, 9) || !AllDigits(High, 9)) return false;
      // Both ends belong to the range: "10-20" takes 10 and 20. A range whose low end is above its
      // high end matches nothing.
      if (IP.Octets[I] < DigitsValue(Low) || IP.Octets[I] > DigitsValue(High)) Result = false;
    } else {
      if (!AllDigits(P, 9)) return false;
      // Single parts are compared as text, not as numbers, so a part "01" does not equal "1".
      if (P != IP.Parts[I]) Result = false;
    }
  }
  Decided = true;
  return Result;
}

// IP against one ";"-list; empty items are passed over.
bool MatchIPList(const std::string& IP, const std::string& List) {
  // Parsed once for the whole list. When IP is not plain, the quick path is skipped and the items
  // go to the general tests below.
  const TPlainIPv4 Plain = PlainIPv4(IP);
  std::string_view Rest = List;
  while (!Rest.empty()) {
    const size_t Semi = Rest.find(';');
    const std::string_view View = TrimView(Rest.substr(0, Semi));
    // Moved on before the item is examined, so that each "continue" below goes to the next item
    // and the loop ends after the last.
    Rest = Semi == std::string_view::npos ? std::string_view() : Rest.substr(Semi + 1);
    if (View.empty()) continue;
    if (Plain.Valid) {
      bool Decided = false;
      const bool Match = PlainIPMatch(Plain, View, Decided);
      if (Decided) {
        if (Match) return true;
        continue;
      }
    }
    const std::string Item(View);
    // The tests run from literal pattern to named list to host name. An item recognised by one of
    // the first two is finished there even without a match, so it is not looked up as a host.
    if (IsIPPattern(Item)) {
      if (IPMatch(IP, Item)) return true;
      continue;
    }
    if (Services::IsPatternReference(Item)) {
      if (Services::MatchPatternList(IP, Item)) return true;
      continue;
    }
    std::string Name = Item;
    if (ServerConfig.DomainShield) {
      const size_t At = Name.find('@');
      if (At != std::string::npos) Name = Name.substr(At + 1);
      // A local domain is first tried against its shield rule. DomainShieldMatch compares patterns
      // with IPMatch directly and does not come back here, so there is no recursion; without a
      // match the name is still resolved below.
      if (Services::IsLocalDomain(Name) && DomainShieldMatch(Name, IP)) return true;
    }
    std::string Address;
    Services::ResolveHostAddress(ShortStr(Name), Address);
    // Address starts empty, so a lookup that leaves it empty counts as no match.
    if (!Address.empty() && IPMatch(IP, Address)) return true;
  }
  return false;
}

// ---- popsmtp.dat records ----

struct TPopRecord {
  std::string IP;
  // Local time in days, with the time of day as the fraction.
  double Time = 0;
};

TPopRecord DecodePopRecord(const unsigned char* R) {
  TPopRecord Rec;
  // The length byte comes from the file, so it is capped at 55 to keep the text from running into
  // the time at byte 56.
  const size_t Length = std::min<size_t>(R[0], 55);
  Rec.IP.assign(reinterpret_cast<const char*>(R + 1), Length);
  uint64_t Bits = 0;
  // Built from byte 63 down to 56, which makes byte 56 the lowest whatever the machine's byte
  // order. The bits are then copied, not converted, into the double.
  for (int I = 7; I >= 0; --I) Bits = (Bits << 8) | R[56 + I];
  std::memcpy(&Rec.Time, &Bits, sizeof Bits);
  return Rec;
}

void EncodePopRecord(const std::string& IP, double Time, unsigned char* R) {
  // Clears the bytes behind a short IP, so that nothing of the stack buffer's earlier content
  // reaches the file.
  std::memset(R, 0, kPopSmtpRecordSize);
  const std::string Cut = IP.substr(0, 55);
  R[0] = static_cast<unsigned char>(Cut.size());
  std::memcpy(R + 1, Cut.data(), Cut.size());
  uint64_t Bits = 0;
  std::memcpy(&Bits, &Time, sizeof Bits);
  for (int I = 0; I < 8; ++I) R[56 + I] = static_cast<unsigned char>(Bits >> (8 * I));
}

bool PopRecordValid(const TPopRecord& Rec, double Now) {
  // 1440 minutes make a day, so a validity of 30 adds about 0.0208 to the time. A record that ends
  // exactly at Now is still valid.
  return Rec.Time + ServerConfig.PopBeforeSmtpValidity / 1440.0 >= Now;
}

// Owns a file descriptor and closes it on any way out. Copying is barred because two owners would
// close the same number twice; a negative value from a failed open is kept for Get and not closed.
class TFd {
 public:
  explicit TFd(int Fd) : FFd(Fd) {}
  ~TFd() {
    if (FFd >= 0) close(FFd);
  }
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
  int Get() const { return FFd; }

 private:
  int FFd;
};

// The whole file; False when reading fails.
bool ReadAll(int Fd, std::string& Data) {
  Data.clear();
  char Block[65536];
  off_t Offset = 0;
  for (;;) {
    // pread takes its own offset, so reading neither uses nor moves the file position. On failure
    // Data may hold the blocks read so far.
    const ssize_t N = pread(Fd, Block, sizeof Block, Offset);
    if (N < 0) return false;
    if (N == 0) return true;
    Data.append(Block, static_cast<size_t>(N));
    Offset += N;
  }
}

}  // namespace

bool CheckAddressSyntax(const TShortString& Address, TShortString& Reply, bool RequireDomain) {
  if (Address.empty()) {
    Reply = cSyntaxErrorReply;
    return false;
  }
  const int32_t Opening = CharCount(Address, '<');
  const int32_t Closing = CharCount(Address, '>');
  if (Opening != Closing) {
    // Names the bracket there is more of: "<user@host" has one "<" and no ">", so the reply
    // complains about "<".
    Reply = FillReply(cUnbalancedReply, Address, Closing < Opening ? "<" : ">");
    return false;
  }
  const bool HasOpenSquare = Address.find('[') != std::string::npos;
  const bool HasCloseSquare = Address.find(']') != std::string::npos;
  // Square brackets are compared by presence, not by number.
  if (HasOpenSquare != HasCloseSquare) {
    Reply = FillReply(cUnbalancedReply, Address, HasOpenSquare ? "[" : "]");
    return false;
  }
  // The checks below look at the bare address, so that "<user@>" is caught
  // as "user@" is.
  const std::string Bare = ExtractAddress(Address, true, false, false);
  const size_t At = Bare.find('@');
  // An address whose bare form is empty is let through even with RequireDomain; with no "@" in it,
  // it also passes the tests below and is accepted.
  if (RequireDomain && Address.find('@') == std::string::npos && !Bare.empty()) {
    Reply = FillReply(cDomainRequiredReply, Address);
    return false;
  }
  if (At != std::string::npos) {
    // The "@" is the last character, as in "user@": position 4 of 5, so the domain is empty.
    if (At + 1 == Bare.size()) {
      Reply = cSyntaxErrorReply;
      return false;
    }
    const std::string Domain = Lower(Bare.substr(At + 1));
    // A domain containing a colon is not put to the domain name test.
    if (Domain.find(':') == std::string::npos && !Services::IsValidDomainName(Domain)) {
      Reply = cSyntaxErrorReply;
      return false;
    }
  } else if (Address.find('@') != std::string::npos) {
    // An "@" outside the brackets of the path: no address to accept.
    Reply = cSyntaxErrorReply;
    return false;
  }
  return true;
}

void SplitAddress(const TShortString& Address, TShortString& Alias, TShortString& Domain, bool NoDefault) {
  const std::string Bare = ExtractAddress(Address, true, false, false);
  const size_t At = Bare.find('@');
  if (At != std::string::npos) {
    Alias = Bare.substr(0, At);
    Domain = Lower(Bare.substr(At + 1));
    return;
  }
  Alias = Bare;
  if (NoDefault)
    Domain.clear();
  else
    Services::GetDomainByIndex(0, Domain);
}

// Takes off one ";" at most: "a@b;" becomes "a@b", ";" becomes "<>", but "a;;" keeps one.
void AddressOrNull(const TShortString& S, TShortString& Result) {
  Result = S;
  if (!Result.empty() && Result.back() == ';') Result.pop_back();
  if (Result.empty()) Result = "<>";
}

bool CheckLocalAddresses(const std::string& List, int32_t Count, bool Any) {
  if (Count == 0 && !List.empty()) Count = 1;
  if (Count <= 0) return false;
  TShortString Primary;
  bool HavePrimary = false;
  for (int32_t I = 0; I < Count; ++I) {
    TShortString Domain = AddressDomain(GetToken(List, I, ';'));
    if (Domain.empty()) {
      // The primary domain is fetched at the first item that needs it and reused for the rest.
      if (!HavePrimary) Services::GetDomainByIndex(0, Primary);
      HavePrimary = true;
      Domain = Primary;
    }
    const bool Local = Services::IsLocalDomain(Domain);
    if (Any && Local) return true;
    if (!Any && !Local) return false;
  }
  // No item settled it early: with Any none was local, so False; otherwise all were local, so
  // True.
  return !Any;
}

bool IPInList(const TShortString& IP, const TShortString& List, const TShortString& ListFile) {
  // The file is read only when the list itself gives no match. Each of its lines may again be a
  // whole ";"-list.
  if (MatchIPList(IP, List)) return true;
  if (ListFile.empty()) return false;
  TStringArray Lines;
  if (!ReadTextLines(ListFile, Lines)) return false;
  for (const std::string& Line : Lines) {
    const std::string Text = Trim(StripComments(Line));
    if (!Text.empty() && MatchIPList(IP, Text)) return true;
  }
  return false;
}

bool DomainShieldMatch(const TShortString& Domain, const TShortString& IP) {
  TStringArray Lines;
  if (!ReadTextLines(ConfigPath + "domainshield.dat", Lines)) return false;
  const std::string Wanted = Lower(Domain);
  for (const std::string& Line : Lines) {
    const std::string Rule = Trim(StripComments(Line));
    const size_t Eq = Rule.find('=');
    if (Rule.empty() || Eq == std::string::npos) continue;
    if (Lower(Trim(Rule.substr(0, Eq))) != Wanted) continue;
    for (const std::string& Pattern : ListItems(Rule.substr(Eq + 1)))
      if (IPMatch(IP, Pattern)) return true;
    return false;  // only the first rule of a domain counts
  }
  return false;
}

bool AnyInList(const TShortString& Items, const TShortString& List, bool UsePatterns) {
  // Lower-casing both lists first makes the comparison ignore case. Pattern references are
  // honoured in List only; one in Items is plain text.
  const TStringArray Mine = ListItems(Lower(Items));
  const TStringArray Theirs = ListItems(Lower(List));
  for (const std::string& Item : Mine) {
    for (const std::string& Entry : Theirs) {
      if (Item == Entry) return true;
      if (UsePatterns && Services::IsPatternReference(Entry) && Services::MatchPatternList(Item, Entry)) return true;
    }
  }
  return false;
}

bool CheckPopBeforeSmtp(const TShortString& IP, bool Add) {
  // Held through reading, choosing a slot and writing, so that two callers using this lock cannot
  // pick the same slot. File is declared later and is therefore closed before the lock is
  // released.
  TGlobalLockGuard Guard(lkDataFiles);
  try {
    const std::string FileName = ConfigPath + "popsmtp.dat";
    // Cut as EncodePopRecord cuts it; a longer IP would otherwise never equal its stored record.
    const std::string Key = IP.substr(0, 55);
    const double Now = platform::Now();
    // Only Add creates the file. A lookup without one fails to open it and gives False.
    TFd File(open(FileName.c_str(), Add ? O_RDWR | O_CREAT | O_CLOEXEC : O_RDONLY | O_CLOEXEC, 0644));
    if (File.Get() < 0) return false;
    std::string Data;
    if (!ReadAll(File.Get(), Data)) return false;
    const size_t Count = Data.size() / kPopSmtpRecordSize;  // a torn last record is not one
    const auto* Bytes = reinterpret_cast<const unsigned char*>(Data.data());
    if (!Add) {
      for (size_t I = 0; I < Count; ++I) {
        const TPopRecord Rec = DecodePopRecord(Bytes + I * kPopSmtpRecordSize);
        // The first record of the IP decides, even when a later one exists.
        if (Rec.IP == Key) return PopRecordValid(Rec, Now);
      }
      return false;
    }
    size_t Slot = Count;  // appended, over a torn tail when there is one
    for (size_t I = 0; I < Count; ++I) {
      const TPopRecord Rec = DecodePopRecord(Bytes + I * kPopSmtpRecordSize);
      // Taking an expired slot ahead of the IP's own record can leave two records for one IP. The
      // newer one then stands first, which is the one the lookup finds.
      if (Rec.IP == Key || !PopRecordValid(Rec, Now)) {
        Slot = I;
        break;
      }
    }
    unsigned char Record[kPopSmtpRecordSize];
    EncodePopRecord(Key, Now, Record);
    // With 150 bytes in the file Count is 2, so an appended record starts at 128 and covers the 22
    // torn bytes.
    const off_t Offset = static_cast<off_t>(Slot) * kPopSmtpRecordSize;
    return pwrite(File.Get(), Record, sizeof Record, Offset) == static_cast<ssize_t>(sizeof Record);
  } catch (...) {
    return false;
  }
}

}  // namespace qz
