/*
 * Decides whether a client address may send mail for a sender's domain by evaluating the SPF
 * record that the domain publishes in DNS. CheckSPF makes a query object and a TSPFCheck, whose
 * Run looks up the record, parses its terms and then tries the mechanisms from left to right;
 * "include" and "redirect" lead back into the domain lookup with a new name. Depth, DNS term and
 * void counters and the start time belong to one check and span that recursion, so nested records
 * draw on the same limits. Lookups go through SPFQuery, which sorts each outcome into temporary
 * error, no answer or answers.
 */
#include "server/antispam/SPFUnit.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "base/IPv6Unit.h"
#include "base/ServerLogUnit.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SysUtils.h"
#include "platform/win/Processes.h"
#include "platform/win/WinSock.h"

namespace qz {

namespace {

constexpr uint8_t AntispamLog = 9;
// Match and NoMatch share the uint8_t return value of EvalSPFMechanism with the SPF result codes,
// so both must stay different from every such code. CountDnsTerm and CountVoid return NoMatch to
// say that the check may go on.
constexpr uint8_t Match = 254;
constexpr uint8_t NoMatch = 255;
constexpr double SecondsPerDay = 86400.0;

// A function-local static is built on first use, so a maker can be installed even while other
// static objects are still being initialised. While it is empty, CheckSPF falls back to
// TDNSQueryCache.
TSPFQueryMaker& QueryMaker() {
  static TSPFQueryMaker Maker;
  return Maker;
}

void Log(const std::string& Text) {
  WriteLog(platform::GetCurrentThreadId(), AntispamLog, "SYSTEM", "SPF: " + Text, 1);
}

// Changes ASCII letters only, so the result does not depend on the locale.
std::string Lower(std::string S) {
  for (char& C : S)
    if (C >= 'A' && C <= 'Z') C = static_cast<char>(C - 'A' + 'a');
  return S;
}

bool IsAlpha(char C) { return (C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z'); }
bool IsDigit(char C) { return C >= '0' && C <= '9'; }
bool IsAlnum(char C) { return IsAlpha(C) || IsDigit(C); }
// strchr also finds the terminating zero of its list, so a zero character has to be excluded by
// hand.
bool IsDelimiter(char C) { return std::strchr(".-+,/_=", C) != nullptr && C != 0; }

std::string NoFinalDot(const std::string& S) {
  return !S.empty() && S.back() == '.' ? S.substr(0, S.size() - 1) : S;
}

// A name DNS can carry: labels of 1 to 63 characters (one final "." allowed).
bool ValidName(const std::string& Name) {
  // Only the label lengths are checked, not the characters, so "_spf.example.com" passes. "a..b"
  // fails on its empty middle label, and "a.." fails too because just one final dot is taken off.
  std::string N = NoFinalDot(Name);
  if (N.empty()) return false;
  size_t Start = 0;
  for (;;) {
    size_t Dot = N.find('.', Start);
    size_t Len = (Dot == std::string::npos ? N.size() : Dot) - Start;
    if (Len == 0 || Len > 63) return false;
    if (Dot == std::string::npos) return true;
    Start = Dot + 1;
  }
}

// Decimal 0 or without a leading zero, at most Max; False otherwise.
bool ReadPrefix(const std::string& S, int32_t Max, int32_t& Out) {
  // The limit of three digits also keeps V from overflowing below; the range itself is checked
  // once the number is read.
  if (S.empty() || S.size() > 3 || (S.size() > 1 && S[0] == '0')) return false;
  int32_t V = 0;
  for (char C : S) {
    if (!IsDigit(C)) return false;
    V = V * 10 + (C - '0');
  }
  if (V > Max) return false;
  Out = V;
  return true;
}

// Four decimal parts 0-255 without leading zeros.
bool ParseIPv4(const std::string& S, std::vector<uint8_t>& Bytes) {
  Bytes.clear();
  size_t Start = 0;
  for (int I = 0; I < 4; ++I) {
    size_t End = I < 3 ? S.find('.', Start) : S.size();
    if (End == std::string::npos) return false;
    int32_t V = 0;
    if (!ReadPrefix(S.substr(Start, End - Start), 255, V)) return false;
    Bytes.push_back(static_cast<uint8_t>(V));
    Start = End + 1;
  }
  return true;
}

// IPv6 text as RFC 4291 2.2 writes it, a dotted IPv4 tail included.
bool ParseIPv6(const std::string& S, std::vector<uint8_t>& Bytes) {
  TIPv6Bytes B{};
  if (!IPv6TextToBytes(S, B, true)) return false;
  Bytes.assign(B.begin(), B.end());
  return true;
}

// Compares the first Prefix bits, a byte at a time with the last one masked. With Prefix 20, bytes
// 0 and 1 are compared whole; at Bit 16 four bits are left, which gives the mask 0xF0 for byte 2.
// Prefix 0 matches any address of the same length, while addresses of different families differ in
// length and never match.
bool BitsEqual(const std::vector<uint8_t>& A, const std::vector<uint8_t>& B, int32_t Prefix) {
  if (A.size() != B.size()) return false;
  for (int32_t Bit = 0; Bit < Prefix && size_t(Bit) < A.size() * 8; Bit += 8) {
    int32_t Left = Prefix - Bit;
    uint8_t Mask = Left >= 8 ? 0xFF : static_cast<uint8_t>(0xFF << (8 - Left));
    if ((A[size_t(Bit / 8)] & Mask) != (B[size_t(Bit / 8)] & Mask)) return false;
  }
  return true;
}

std::string Hex(uint8_t V) {
  const char* D = "0123456789abcdef";
  return std::string(1, D[V >> 4]) + D[V & 15];
}

// Keeps letters, digits and "-", ".", "_", "~", and writes every other byte as "%" with two upper
// case hexadecimal digits: "a@b" becomes "a%40b".
std::string UrlEscape(const std::string& S) {
  std::string R;
  for (char C : S) {
    if (IsAlnum(C) || C == '-' || C == '.' || C == '_' || C == '~') {
      R += C;
    } else {
      std::string H = Hex(static_cast<uint8_t>(C));
      R += '%';
      R += static_cast<char>(std::toupper(static_cast<unsigned char>(H[0])));
      R += static_cast<char>(std::toupper(static_cast<unsigned char>(H[1])));
    }
  }
  return R;
}

// The version must be the whole first word: "v=spf1" alone or followed by a blank counts, "v=spf10
// -all" does not. The case of the letters does not matter.
bool IsSPFRecord(const std::string& Text) {
  return Text.size() >= 6 && Lower(Text.substr(0, 6)) == "v=spf1" && (Text.size() == 6 || Text[6] == ' ');
}

// A top label: letters and digits with a letter, or letters and digits
// around inner hyphens.
bool IsTopLabel(const std::string& L) {
  if (L.empty()) return false;
  bool Alpha = false, Hyphen = false;
  for (char C : L) {
    if (IsAlpha(C)) Alpha = true;
    else if (C == '-') Hyphen = true;
    else if (!IsDigit(C)) return false;
  }
  if (Hyphen) return IsAlnum(L.front()) && IsAlnum(L.back()) && L.find('-') > 0;
  return Alpha;
}

// Parses one macro-expand at S[Pos] == '%'. End: the index behind it.
// Letter 0 for the literal forms ("%%", "%_", "%-").
struct TMacro {
  char Letter = 0;
  char Literal = 0;
  int32_t Parts = 0;
  bool Reverse = false;
  std::string Delimiters;
};

// Reads "%{" letter, digits, "r", delimiters "}" in just that order; all but the letter may be
// missing. "%{d2r-}" gives Letter 'd', Parts 2, Reverse true and Delimiters "-". On False, End is
// not set, so a caller that loops on End must not go on.
bool ReadMacro(const std::string& S, size_t Pos, size_t& End, TMacro& M) {
  if (Pos + 1 >= S.size()) return false;
  char N = S[Pos + 1];
  if (N == '%' || N == '_' || N == '-') {
    M.Literal = N;
    End = Pos + 2;
    return true;
  }
  if (N != '{') return false;
  size_t P = Pos + 2;
  if (P >= S.size()) return false;
  char L = static_cast<char>(std::tolower(static_cast<unsigned char>(S[P])));
  // c, r and t belong to explanation texts only, which are not evaluated.
  if (std::strchr("slodiphv", L) == nullptr || L == 0) return false;
  // The letter keeps its case, because ExpandSPFMacros takes an upper case letter as the order to
  // URL-escape the value.
  M.Letter = S[P++];
  std::string Digits;
  while (P < S.size() && IsDigit(S[P])) Digits += S[P++];
  if (!Digits.empty()) {
    // Three digits at most keep std::stoi from throwing on overflow. A count of 0 is refused, so
    // Parts 0 can stand for "no count given".
    if (Digits.size() > 3) return false;
    M.Parts = std::stoi(Digits);
    if (M.Parts == 0) return false;
  }
  if (P < S.size() && (S[P] == 'r' || S[P] == 'R')) {
    M.Reverse = true;
    ++P;
  }
  while (P < S.size() && IsDelimiter(S[P])) M.Delimiters += S[P++];
  if (P >= S.size() || S[P] != '}') return false;
  End = P + 1;
  return true;
}

}  // namespace

// ---- terms ------------------------------------------------------------------------

bool TSPFCheck::NextSPFTerm(const std::string& Record, size_t& Pos, std::string& Term) {
  while (Pos < Record.size() && Record[Pos] == ' ') ++Pos;
  if (Pos >= Record.size()) return false;
  size_t End = Record.find(' ', Pos);
  if (End == std::string::npos) End = Record.size();
  Term = Record.substr(Pos, End - Pos);
  Pos = End;
  return true;
}

// Takes the qualifier off the front of Term, so the caller goes on with the bare mechanism.
// Without one the mechanism counts as "+", which makes a plain "mx" mean pass on a match.
uint8_t TSPFCheck::ParseSPFQualifier(std::string& Term) {
  if (Term.empty()) return SPFPass;
  uint8_t Q;
  switch (Term[0]) {
    case '+': Q = SPFPass; break;
    case '-': Q = SPFFail; break;
    case '?': Q = SPFNeutral; break;
    case '~': Q = SPFSoftFail; break;
    default: return SPFPass;
  }
  Term.erase(0, 1);
  return Q;
}

// The name ends at the first character that is no letter or digit; that character goes to
// Separator and is in neither string. "include:example.com" gives "include", ':' and
// "example.com"; "mx/24" gives "mx", '/' and "24"; "all" gives Separator 0.
void TSPFCheck::SplitSPFTerm(const std::string& Term, std::string& Name, char& Separator, std::string& Value) {
  size_t I = 0;
  while (I < Term.size() && IsAlnum(Term[I])) ++I;
  Name = Lower(Term.substr(0, I));
  Separator = I < Term.size() ? Term[I] : 0;
  Value = I < Term.size() ? Term.substr(I + 1) : std::string();
}

// Cuts the prefix lengths off the end of Value, with -1 left for one not given. The IPv6 part has
// to go first since it stands last: ":example.com/24//64" loses "//64" (Prefix6 64), then "/24"
// (Prefix4 24), and ":example.com" remains. False means a length with a leading zero or above its
// maximum. A tail that is not all digits stays in Value for the caller's own check to judge.
bool TSPFCheck::SplitSPFPrefix(std::string& Value, bool Dual, int32_t Max4, int32_t Max6, int32_t& Prefix4,
                               int32_t& Prefix6) {
  Prefix4 = Prefix6 = -1;
  // The digits after the last "/" of Value, when they are all digits.
  auto Tail = [](const std::string& V, size_t& Slash) {
    Slash = V.rfind('/');
    if (Slash == std::string::npos || Slash + 1 >= V.size()) return false;
    for (size_t I = Slash + 1; I < V.size(); ++I)
      if (!IsDigit(V[I])) return false;
    return true;
  };
  size_t Slash = 0;
  if (Dual && Tail(Value, Slash) && Slash > 0 && Value[Slash - 1] == '/') {
    if (!ReadPrefix(Value.substr(Slash + 1), Max6, Prefix6)) return false;
    Value.erase(Slash - 1);
  }
  if (Tail(Value, Slash) && !(Slash > 0 && Value[Slash - 1] == '/')) {
    if (!ReadPrefix(Value.substr(Slash + 1), Max4, Prefix4)) return false;
    Value.erase(Slash);
  }
  return true;
}

bool TSPFCheck::ValidSPFMacroString(const std::string& Text) {
  for (size_t I = 0; I < Text.size();) {
    unsigned char C = static_cast<unsigned char>(Text[I]);
    if (C < 0x21 || C > 0x7E) return false;
    if (C != '%') {
      ++I;
      continue;
    }
    TMacro M;
    size_t End = 0;
    if (!ReadMacro(Text, I, End, M)) return false;
    I = End;
  }
  return true;
}

// A domain may end in a macro, as "%{d}" does. Otherwise the literal text behind the last macro
// needs a dot and a valid top label: "%{i}.example.com" is judged by "com", while plain "example"
// is refused for having no dot.
bool TSPFCheck::ValidSPFDomainSpec(const std::string& Text) {
  if (Text.empty() || !ValidSPFMacroString(Text)) return false;
  // Where the literal text after the last macro starts.
  size_t LiteralStart = 0;
  for (size_t I = 0; I < Text.size();) {
    if (Text[I] != '%') {
      ++I;
      continue;
    }
    TMacro M;
    size_t End = 0;
    // The result can be ignored because ValidSPFMacroString has already read every macro in Text;
    // without that check a malformed one would leave End at 0 and the loop would start over.
    ReadMacro(Text, I, End, M);
    I = LiteralStart = End;
  }
  if (LiteralStart == Text.size()) return LiteralStart > 0;
  std::string Tail = NoFinalDot(Text.substr(LiteralStart));
  size_t Dot = Tail.rfind('.');
  if (Dot == std::string::npos) return false;
  return IsTopLabel(Tail.substr(Dot + 1));
}

// Checks the syntax of one term and fills Term without any DNS lookup; macros stay unexpanded in
// Value. False makes EvaluateSPFRecord reject the whole record, so each mechanism has to refuse
// here whatever it cannot evaluate later.
bool TSPFCheck::ParseSPFTerm(const std::string& Text, TSPFTerm& Term) {
  Term = TSPFTerm();
  // A modifier: name "=" value, the name a letter then letters, digits,
  // "-", "_" or ".".
  size_t Eq = Text.find('=');
  if (Eq != std::string::npos && Eq > 0 && IsAlpha(Text[0])) {
    bool Name = true;
    for (size_t I = 0; I < Eq; ++I)
      if (!IsAlnum(Text[I]) && Text[I] != '-' && Text[I] != '_' && Text[I] != '.') Name = false;
    // The test of the whole name keeps mechanisms with "=" in their value out of this branch: in
    // "exists:a=b.example.com" the ":" before the "=" is no name character. Modifiers with unknown
    // names are accepted if their value is well formed, and are then passed over in the
    // evaluation.
    if (Name) {
      Term.Modifier = true;
      Term.Name = Lower(Text.substr(0, Eq));
      Term.Value = Text.substr(Eq + 1);
      if (Term.Name == "redirect" || Term.Name == "exp") return ValidSPFDomainSpec(Term.Value);
      return ValidSPFMacroString(Term.Value);
    }
  }
  std::string Rest = Text;
  Term.Qualifier = ParseSPFQualifier(Rest);
  char Sep = 0;
  std::string Value;
  SplitSPFTerm(Rest, Term.Name, Sep, Value);
  const std::string& N = Term.Name;
  if (N == "all") return Sep == 0;
  if (N == "include" || N == "exists") {
    Term.Value = Value;
    return Sep == ':' && ValidSPFDomainSpec(Value);
  }
  if (N == "ptr") {
    if (Sep == 0) return true;
    Term.Value = Value;
    return Sep == ':' && ValidSPFDomainSpec(Value);
  }
  if (N == "a" || N == "mx") {
    if (Sep == 0) return true;
    // SplitSPFTerm dropped the separator, but here it tells a domain from a prefix length, so it
    // is put back. "a/24" becomes "/24", which the prefix split empties, and an empty rest means
    // the current domain.
    std::string V = std::string(1, Sep) + Value;
    if (!SplitSPFPrefix(V, true, 32, 128, Term.Prefix4, Term.Prefix6)) return false;
    if (V.empty()) return true;
    if (V[0] != ':') return false;
    Term.Value = V.substr(1);
    return ValidSPFDomainSpec(Term.Value);
  }
  if (N == "ip4" || N == "ip6") {
    if (Sep != ':') return false;
    bool V6 = N == "ip6";
    // With Dual false the only length lands in Prefix4, whatever the family. For "ip6" the maximum
    // passed is 128, and the swap below moves the value to Prefix6, where EvalSPFMechanism reads
    // it.
    if (!SplitSPFPrefix(Value, false, V6 ? 128 : 32, 0, Term.Prefix4, Term.Prefix6)) return false;
    if (V6) std::swap(Term.Prefix4, Term.Prefix6);
    std::vector<uint8_t> Bytes;
    Term.Value = Value;
    return V6 ? ParseIPv6(Value, Bytes) : ParseIPv4(Value, Bytes);
  }
  return false;
}

// ---- the check ------------------------------------------------------------------------

TSPFCheck::TSPFCheck(TDnsQuery& Query, const std::string& IP, const std::string& Sender, const std::string& Helo)
    : FQuery(Query), FIP(IP), FHelo(Helo) {
  if (ParseIPv4(IP, FIPBytes)) {
    FValidIP = true;
  } else if (ParseIPv6(IP, FIPBytes)) {
    FValidIP = true;
    FIPv6 = true;
    // An IPv4-mapped address (::ffff:a.b.c.d, in any IPv6 form) is checked
    // as IPv4.
    static const uint8_t Mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::equal(Mapped, Mapped + 12, FIPBytes.begin())) {
      FIPBytes.erase(FIPBytes.begin(), FIPBytes.begin() + 12);
      FIPv6 = false;
    }
  }
  FNoSender = Sender.empty() && Helo.empty();
  size_t At = Sender.find('@');
  // An empty sender, as bounces have, is checked as "postmaster" at the HELO name. A sender
  // without "@" is taken as a bare domain, and an empty local part also becomes "postmaster".
  if (Sender.empty()) {
    FLocal = "postmaster";
    FSenderDomain = Helo;
  } else if (At == std::string::npos) {
    FLocal = "postmaster";
    FSenderDomain = Sender;
  } else {
    FLocal = At == 0 ? std::string("postmaster") : Sender.substr(0, At);
    FSenderDomain = Sender.substr(At + 1);
  }
  // The time limit runs from the construction of the object, not from Run.
  FStart = platform::Now();
}

// Now() counts in days, so the difference is turned into seconds before it is compared.
bool TSPFCheck::TimeUp() const { return (platform::Now() - FStart) * SecondsPerDay > SPFMaxSeconds; }

uint8_t TSPFCheck::Run() {
  if (FNoSender || !FValidIP || FSenderDomain.empty()) return SPFPermError;
  FDepth = 0;
  FDnsTerms = FVoids = 0;
  return EvaluateSPFDomain(FSenderDomain, false);
}

// Counts before comparing, so exactly SPFMaxDnsTerms terms are allowed and the next one ends the
// check with SPFPermError.
uint8_t TSPFCheck::CountDnsTerm() {
  if (++FDnsTerms > SPFMaxDnsTerms) {
    Log("more than " + std::to_string(SPFMaxDnsTerms) + " DNS terms");
    return SPFPermError;
  }
  return NoMatch;
}

uint8_t TSPFCheck::CountVoid() {
  if (++FVoids > SPFMaxVoidLookups) {
    Log("more than " + std::to_string(SPFMaxVoidLookups) + " void lookups");
    return SPFPermError;
  }
  return NoMatch;
}

// Sets Status to one of three values: SPFTempError when the exchange did not complete or time ran
// out, SPFNone when it completed without a usable answer, SPFNeutral when Answers holds something.
// These are lookup states here, not verdicts. True is returned only in the last case, so
// Answers[0] exists then.
bool TSPFCheck::SPFQuery(const TShortString& Name, uint8_t Kind, uint8_t& Status, std::vector<std::string>& Answers) {
  Status = SPFTempError;
  Answers.clear();
  if (TimeUp()) {
    Log("check ran past " + std::to_string(SPFMaxSeconds) + " seconds");
    return false;
  }
  // SPFQueryA follows the client's family and asks for AAAA records when the client uses IPv6.
  // SPFQueryIPv4, which "exists" uses, matches no case and ends at DNS_TYPE_A for both families.
  uint16_t Type = Kind == SPFQueryTXT ? DNS_TYPE_TXT
                  : Kind == SPFQueryMX ? DNS_TYPE_MX
                  : Kind == SPFQueryPTR ? DNS_TYPE_PTR
                  : Kind == SPFQueryA && FIPv6 ? DNS_TYPE_AAAA
                                               : DNS_TYPE_A;
  bool Done = FQuery.Query(Name, Type);
  if (!Done) {
    // An empty NOERROR answer to an A question is a failure of the query
    // object but a completed exchange here.
    bool EmptyA = Type == DNS_TYPE_A && !FQuery.TC && FQuery.ID == FQuery.QueryId && FQuery.RCode == 0 &&
                  FQuery.ANCount == 0 && FQuery.QuestionType == Type &&
                  platform::SameText(NoFinalDot(FQuery.QuestionName), NoFinalDot(Name));
    if (!EmptyA) {
      Log("DNS lookup of " + Name + " did not complete" + (FQuery.TC ? " (truncated reply)" : ""));
      return false;
    }
  } else if (FQuery.TC || (FQuery.RCode != 0 && FQuery.RCode != 3)) {
    Log("DNS lookup of " + Name + " did not complete (reply code " + std::to_string(FQuery.RCode) + ")");
    return false;
  }
  // Tested again because the lookup itself may have used up the time; an answer that comes too
  // late counts as a temporary error.
  if (TimeUp()) {
    Log("check ran past " + std::to_string(SPFMaxSeconds) + " seconds");
    return false;
  }
  Status = SPFNone;
  if (Done && FQuery.RCode == 0) {
    for (size_t I = 0; I < FQuery.AnswerTypes.size(); ++I) {
      // An answer section can also hold records of other types, such as the CNAME records that
      // lead to the name, and these must not be read as addresses or texts.
      if (FQuery.AnswerTypes[I] != Type || FQuery.AnswerTags[I] < 0) continue;
      int32_t Tag = FQuery.AnswerTags[I];
      switch (Type) {
        case DNS_TYPE_A: {
          uint32_t A = FQuery.GetAddress(Tag);
          // The bytes are read in memory order, so the first byte stored becomes the first part of
          // the dotted text.
          const uint8_t* B = reinterpret_cast<const uint8_t*>(&A);
          Answers.push_back(std::to_string(B[0]) + "." + std::to_string(B[1]) + "." + std::to_string(B[2]) + "." +
                            std::to_string(B[3]));
          break;
        }
        case DNS_TYPE_AAAA: {
          TDnsIPv6Address V = FQuery.GetIPv6Address(Tag);
          TIPv6Bytes B;
          std::copy(V.begin(), V.end(), B.begin());
          std::string T;
          IPv6BytesToText(B, T);
          Answers.push_back(T);
          break;
        }
        case DNS_TYPE_MX: Answers.push_back(FQuery.GetMXHost(Tag)); break;
        default: Answers.push_back(FQuery.GetHostname(Tag)); break;
      }
    }
  }
  if (!Answers.empty()) Status = SPFNeutral;
  return Status == SPFNeutral;
}

// Finds the one SPF record of Domain and evaluates it. Void tells whether an empty TXT lookup
// counts towards the void limit: Run passes false for the sender's own domain, "include" and
// "redirect" pass true. SPFNone means an unusable name or no record, which those two callers turn
// into SPFPermError.
uint8_t TSPFCheck::EvaluateSPFDomain(const TShortString& Domain, bool Void) {
  if (FDepth >= SPFMaxDepth) {
    Log("nesting deeper than " + std::to_string(SPFMaxDepth) + " at " + Domain);
    return SPFPermError;
  }
  if (!ValidName(Domain)) return SPFNone;
  uint8_t Status = 0;
  std::vector<std::string> Texts;
  SPFQuery(Domain, SPFQueryTXT, Status, Texts);
  if (Status == SPFTempError) return SPFTempError;
  if (Status == SPFNone && Void && CountVoid() == SPFPermError) return SPFPermError;
  std::vector<std::string> Records;
  for (const std::string& T : Texts)
    if (IsSPFRecord(T)) Records.push_back(T);
  if (Records.empty()) return SPFNone;
  if (Records.size() > 1) {
    Log("two or more records at " + Domain);
    return SPFPermError;
  }
  // Raised only around the evaluation, so FDepth is the number of records open at this moment; two
  // includes side by side do not add up. The limit also ends records that include each other in a
  // circle.
  ++FDepth;
  uint8_t R = EvaluateSPFRecord(Records[0], Domain);
  --FDepth;
  return R;
}

uint8_t TSPFCheck::EvaluateSPFRecord(const std::string& Record, const TShortString& Domain) {
  if (!IsSPFRecord(Record)) return SPFNone;
  std::vector<TSPFTerm> Terms;
  const TSPFTerm* Redirect = nullptr;
  bool HaveExp = false;
  // Starts behind "v=spf1". All terms are parsed before the first is evaluated, so a malformed
  // term at the end yields SPFPermError even if an earlier mechanism would have matched.
  size_t Pos = 6;
  std::string Text;
  while (NextSPFTerm(Record, Pos, Text)) {
    TSPFTerm T;
    if (!ParseSPFTerm(Text, T)) {
      Log("malformed term \"" + Text + "\" at " + Domain);
      return SPFPermError;
    }
    Terms.push_back(T);
  }
  bool HaveRedirect = false;
  // Redirect points into Terms, so this loop has to wait until the vector has stopped growing; a
  // later push_back could move the elements.
  for (const TSPFTerm& T : Terms) {
    if (!T.Modifier) continue;
    bool* Seen = T.Name == "redirect" ? &HaveRedirect : T.Name == "exp" ? &HaveExp : nullptr;
    if (Seen == nullptr) continue;
    if (*Seen) {
      Log(T.Name + " given twice at " + Domain);
      return SPFPermError;
    }
    *Seen = true;
    if (T.Name == "redirect") Redirect = &T;
  }
  for (const TSPFTerm& T : Terms) {
    if (T.Modifier) continue;
    uint8_t R = EvalSPFMechanism(T, Domain);
    // The first mechanism that matches decides with its qualifier: "-all" gives SPFFail. Anything
    // other than Match and NoMatch is an error and ends the record at once.
    if (R == Match) return T.Qualifier;
    if (R != NoMatch) return R;
  }
  // "redirect" applies only when no mechanism matched, wherever it stands in the record, and costs
  // a DNS term like a mechanism that needs lookups. The target's result replaces this record's
  // own.
  if (Redirect == nullptr) return SPFNeutral;
  if (CountDnsTerm() == SPFPermError) return SPFPermError;
  std::string Target;
  if (!ExpandSPFMacros(Redirect->Value, Domain, true, Target)) return SPFPermError;
  uint8_t R = EvaluateSPFDomain(Target, true);
  if (R == SPFNone) {
    Log("redirect target " + Target + " has no record");
    return SPFPermError;
  }
  return R;
}

// Address is parsed in the client's family; text of the other family, or text that is no address,
// is simply no match.
bool TSPFCheck::InPrefix(const std::string& Address, int32_t Prefix) const {
  std::vector<uint8_t> B;
  if (FIPv6 ? !ParseIPv6(Address, B) : !ParseIPv4(Address, B)) return false;
  return BitsEqual(B, FIPBytes, Prefix);
}

uint8_t TSPFCheck::ClientAddresses(const TShortString& Name, std::vector<std::string>& Out) {
  uint8_t Status = SPFNone;
  Out.clear();
  if (!ValidName(Name)) return SPFNone;
  SPFQuery(Name, SPFQueryA, Status, Out);
  return Status;
}

std::string TSPFCheck::ReverseName() const {
  std::string Name;
  for (size_t K = FIPBytes.size(); K-- > 0;) {
    if (FIPv6) {
      std::string H = Hex(FIPBytes[K]);
      Name += std::string(1, H[1]) + "." + H[0] + ".";
    } else {
      Name += std::to_string(FIPBytes[K]) + ".";
    }
  }
  return Name + (FIPv6 ? "ip6.arpa" : "in-addr.arpa");
}

// The result is kept for the life of the object, "unknown" included, so several "p" macros cost a
// single lookup.
std::string TSPFCheck::FirstPTRName() {
  if (!FHaveP) {
    FHaveP = true;
    FP = "unknown";
    std::string Name = ReverseName();
    uint8_t Status = 0;
    std::vector<std::string> Names;
    if (SPFQuery(Name, SPFQueryPTR, Status, Names) && !Names[0].empty()) FP = Names[0];
  }
  return FP;
}

// Returns Match, NoMatch or an error code. "all", "ip4" and "ip6" are settled before CountDnsTerm,
// since they need no lookup and must not use up the limit.
uint8_t TSPFCheck::EvalSPFMechanism(const TSPFTerm& Term, const TShortString& Domain) {
  const std::string& N = Term.Name;
  if (N == "all") return Match;
  if (N == "ip4" || N == "ip6") {
    if ((N == "ip6") != FIPv6) return NoMatch;
    int32_t P = N == "ip6" ? Term.Prefix6 : Term.Prefix4;
    return InPrefix(Term.Value, P < 0 ? (FIPv6 ? 128 : 32) : P) ? Match : NoMatch;
  }
  // Every other mechanism is a DNS term.
  if (CountDnsTerm() == SPFPermError) return SPFPermError;
  std::string Target = Domain;
  if (!Term.Value.empty() && !ExpandSPFMacros(Term.Value, Domain, true, Target)) return SPFPermError;
  uint8_t Status = 0;
  std::vector<std::string> Answers;

  if (N == "include") {
    uint8_t R = EvaluateSPFDomain(Target, true);
    // An included record only answers whether it passes: its fail, soft fail or neutral means no
    // match here, and the outer record goes on with its next term. The qualifier of the "include"
    // term then decides what a match is worth.
    switch (R) {
      case SPFPass: return Match;
      case SPFFail:
      case SPFNeutral:
      case SPFSoftFail: return NoMatch;
      case SPFNone:
        Log("include target " + Target + " has no record");
        return SPFPermError;
      default: return R;
    }
  }
  if (N == "exists") {
    if (!ValidName(Target)) return NoMatch;
    SPFQuery(Target, SPFQueryIPv4, Status, Answers);
    if (Status == SPFTempError) return SPFTempError;
    if (Status == SPFNone) return CountVoid() == SPFPermError ? SPFPermError : NoMatch;
    return Match;
  }
  int32_t Prefix = FIPv6 ? (Term.Prefix6 < 0 ? 128 : Term.Prefix6) : (Term.Prefix4 < 0 ? 32 : Term.Prefix4);
  if (N == "a") {
    Status = ClientAddresses(Target, Answers);
    if (Status == SPFTempError) return SPFTempError;
    // A name that is not valid was never looked up, so it is no match without counting as a void
    // lookup.
    if (Status == SPFNone) return ValidName(Target) && CountVoid() == SPFPermError ? SPFPermError : NoMatch;
    for (const std::string& A : Answers)
      if (InPrefix(A, Prefix)) return Match;
    return NoMatch;
  }
  if (N == "mx") {
    if (!ValidName(Target)) return NoMatch;
    std::vector<std::string> Hosts;
    SPFQuery(Target, SPFQueryMX, Status, Hosts);
    if (Status == SPFTempError) return SPFTempError;
    if (Status == SPFNone) return CountVoid() == SPFPermError ? SPFPermError : NoMatch;
    if (Hosts.size() > size_t(SPFMaxMXHosts)) {
      Log("more than " + std::to_string(SPFMaxMXHosts) + " MX hosts at " + Target);
      return SPFPermError;
    }
    bool Found = false;
    for (const std::string& H : Hosts) {
      if (H.empty() || !ValidName(H)) continue;
      Status = ClientAddresses(H, Answers);
      if (Status == SPFTempError) return SPFTempError;
      if (Status == SPFNone && CountVoid() == SPFPermError) return SPFPermError;
      for (const std::string& A : Answers)
        if (InPrefix(A, Prefix)) Found = true;
    }
    return Found ? Match : NoMatch;
  }
  if (N == "ptr") {
    std::vector<std::string> Names;
    SPFQuery(ReverseName(), SPFQueryPTR, Status, Names);
    if (Status == SPFTempError) return SPFTempError;
    if (Status == SPFNone) return CountVoid() == SPFPermError ? SPFPermError : NoMatch;
    // Surplus names are dropped and the rest still checked, whereas too many MX hosts end the
    // check with SPFPermError.
    if (Names.size() > size_t(SPFMaxPTRNames)) Names.resize(size_t(SPFMaxPTRNames));
    std::string Want = Lower(NoFinalDot(Target));
    bool Found = false;
    for (const std::string& P : Names) {
      if (!ValidName(P)) continue;
      Status = ClientAddresses(P, Answers);
      if (Status == SPFTempError) return SPFTempError;
      if (Status == SPFNone && CountVoid() == SPFPermError) return SPFPermError;
      bool Validated = false;
      for (const std::string& A : Answers)
        if (InPrefix(A, FIPv6 ? 128 : 32)) Validated = true;
      std::string Got = Lower(NoFinalDot(P));
      // A name counts only if its own addresses include the client and it equals the target or
      // lies below it. For "example.com", "mail.example.com" fits; "badexample.com" has the same
      // ending but a "d" instead of a dot before it, and does not.
      if (Validated && (Got == Want || (Got.size() > Want.size() && Got.compare(Got.size() - Want.size(), Want.size(),
                                                                               Want) == 0 &&
                                        Got[Got.size() - Want.size() - 1] == '.')))
        Found = true;
    }
    return Found ? Match : NoMatch;
  }
  return SPFPermError;
}

// ---- macros -----------------------------------------------------------------------------

bool TSPFCheck::ExpandSPFMacros(const std::string& Value, const TShortString& Domain, bool ForName, std::string& Out) {
  Out.clear();
  for (size_t I = 0; I < Value.size();) {
    if (Value[I] != '%') {
      Out += Value[I++];
      continue;
    }
    TMacro M;
    size_t End = 0;
    if (!ReadMacro(Value, I, End, M)) {
      Out.clear();
      return false;
    }
    I = End;
    if (M.Literal != 0) {
      Out += M.Literal == '%' ? "%" : M.Literal == '_' ? " " : "%20";
      continue;
    }
    char L = static_cast<char>(std::tolower(static_cast<unsigned char>(M.Letter)));
    std::string Text;
    switch (L) {
      case 's': Text = FLocal + "@" + FSenderDomain; break;
      case 'l': Text = FLocal; break;
      case 'o': Text = FSenderDomain; break;
      case 'd': Text = Domain; break;
      case 'h': Text = FHelo; break;
      case 'v': Text = FIPv6 ? "ip6" : "in-addr"; break;
      case 'p': Text = FirstPTRName(); break;
      case 'i':
        if (FIPv6) {
          for (uint8_t B : FIPBytes) {
            std::string H = Hex(B);
            Text += std::string(Text.empty() ? "" : ".") + H[0] + "." + H[1];
          }
        } else {
          for (size_t K = 0; K < FIPBytes.size(); ++K) Text += (K ? "." : "") + std::to_string(FIPBytes[K]);
        }
        break;
      default:
        Out.clear();
        return false;
    }
    // Splits at any of the delimiters ("." by default) and joins again with dots. The reversal
    // comes before the cut, which keeps the rightmost parts: for "mail.example.com", "%{d2}" gives
    // "example.com", while "%{d1r}" reverses to "com.example.mail" and keeps "mail".
    if (M.Parts > 0 || M.Reverse || !M.Delimiters.empty()) {
      std::string Delims = M.Delimiters.empty() ? "." : M.Delimiters;
      std::vector<std::string> Parts(1);
      for (char C : Text) {
        if (Delims.find(C) != std::string::npos) Parts.emplace_back();
        else Parts.back() += C;
      }
      if (M.Reverse) std::reverse(Parts.begin(), Parts.end());
      if (M.Parts > 0 && size_t(M.Parts) < Parts.size()) Parts.erase(Parts.begin(), Parts.end() - M.Parts);
      Text.clear();
      for (size_t K = 0; K < Parts.size(); ++K) Text += (K ? "." : "") + Parts[K];
    }
    if (M.Letter != L) Text = UrlEscape(Text);
    Out += Text;
  }
  // A name too long for DNS loses whole labels from the left until 253 characters remain, not
  // counting a final dot; the right end, which names the zone, is kept.
  if (ForName) {
    while (NoFinalDot(Out).size() > 253) {
      size_t Dot = Out.find('.');
      if (Dot == std::string::npos || Dot + 1 >= Out.size()) break;
      Out.erase(0, Dot + 1);
    }
  }
  return true;
}

// ---- entry points -----------------------------------------------------------------------

uint8_t CheckSPF(const std::string& IP, const std::string& Sender, const std::string& Helo) {
  // No exception leaves this function; one thrown during the check is reported as SPFPermError.
  // Query is declared before Check and so outlives it, which matters because TSPFCheck keeps a
  // reference to the query object.
  try {
    std::unique_ptr<TDnsQuery> Query =
        QueryMaker() ? QueryMaker()() : std::make_unique<TDNSQueryCache>(nullptr, false);
    if (!Query) return SPFPermError;
    TSPFCheck Check(*Query, IP, Sender, Helo);
    return Check.Run();
  } catch (...) {
    return SPFPermError;
  }
}

void SetSPFQueryMaker(TSPFQueryMaker Maker) { QueryMaker() = std::move(Maker); }

}  // namespace qz
