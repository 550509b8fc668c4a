/*
 * Evaluates the rules of a spam filter that are more than a text pattern: named tests on one
 * message, boolean formulas over earlier hits, and DNS list lookups. RunEvalTest picks the test by
 * the rule's target and reads its arguments; the helpers above it do the work. The message record
 * is shared state: SPF, DKIM, Razor2 and DCC results are stored in it with a done flag, so rules
 * asking for the same check pay for it once. DNS list answers are also kept there, so a rule that
 * queries a list has to run before the sub-tests reading its answers.
 */
#include "server/antispam/SpamAssassinEvalUnit.h"

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <memory>
#include <set>

#include "base/DNSQueryUnit.h"
#include "base/DateUnit.h"
#include "base/MimeUnit.h"
#include "base/NumberUnit.h"
#include "base/RegEx.h"
#include "base/SocketsUnit.h"
#include "base/SystemUnit.h"
#include "platform/expr/ExprEval.h"
#include "platform/rtl/Classes.h"
#include "server/antispam/DomainKeys.h"
#include "server/antispam/Razor2Unit.h"
#include "server/antispam/SPFUnit.h"
#include "server/antispam/SpamAssassinUnit.h"

namespace qz {

namespace {

// Atomic because it can be set while another thread is evaluating a message; 30000 ms is half a
// minute.
std::atomic<uint32_t> DccTimeoutMs{30000};

bool IsIdentStart(char C) { return (C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z') || C == '_'; }
bool IsIdentChar(char C) { return IsIdentStart(C) || (C >= '0' && C <= '9'); }

// The comma-separated arguments, trimmed, each without one pair of "'".
TStringArray EvalArguments(const std::string& Argument) {
  // Empty pieces are kept so that positions hold: "a,,b" gives three arguments, the middle one
  // empty. A comma inside quotes still splits, since quotes are only taken off after the cut.
  TStringArray Result;
  if (Trim(Argument).empty()) return Result;
  size_t Start = 0;
  while (true) {
    size_t Comma = Argument.find(',', Start);
    std::string Piece = Trim(Argument.substr(Start, Comma == std::string::npos ? std::string::npos : Comma - Start));
    if (!Piece.empty() && Piece.front() == '\'') Piece.erase(0, 1);
    if (!Piece.empty() && Piece.back() == '\'') Piece.pop_back();
    Result.push_back(Piece);
    if (Comma == std::string::npos) break;
    Start = Comma + 1;
  }
  return Result;
}

// A missing argument reads as '', so a rule written with fewer arguments never indexes past the
// array.
std::string Arg(const TStringArray& Args, size_t Index) { return Index < Args.size() ? Args[Index] : std::string(); }

std::string HeaderOf(TSAMessageRecord& M, const std::string& Name) {
  bool Found = false;
  std::string Value;
  GetMessageHeader(M, Name, Found, Value);
  return Value;
}

// The address is lower-cased before matching and the list entry is the wildcard pattern. A message
// without the header is on no list, even if an entry would match everything.
bool InAddressList(TSAMessageRecord& M, const std::string& HeaderName, uint8_t ListKind, bool IsFrom) {
  std::string Address = platform::LowerCase(HeaderOf(M, HeaderName));
  if (Address.empty()) return false;
  for (const TSAAddressEntry& E : SpamAssassinSettings().AddressLists)
    if (!E.Removed && E.ListKind == ListKind && E.IsFrom == IsFrom && WildMatch(Address, E.Address)) return true;
  return false;
}

// Looks for the tag as given and in upper case, and needs a delimiter right behind it: "b" is
// found in "<b>" but not in "<body>". A tag cut off by the end of the text does not count.
bool HtmlTagExists(const std::string& Html, const std::string& Tag) {
  if (Tag.empty()) return false;
  for (const std::string& Form : {"<" + Tag, "<" + platform::UpperCase(Tag)}) {
    size_t P = Html.find(Form);
    while (P != std::string::npos) {
      size_t After = P + Form.size();
      if (After < Html.size()) {
        char C = Html[After];
        if (C == '\r' || C == '\n' || C == ' ' || C == '/' || C == '>') return true;
      }
      P = Html.find(Form, P + 1);
    }
  }
  return false;
}

// Copies the bytes in memory order, so the first octet is the one at the lowest address whatever
// the byte order of the machine.
std::string DottedAddress(uint32_t Address) {
  unsigned char Octets[4];
  std::memcpy(Octets, &Address, 4);
  return std::to_string(Octets[0]) + "." + std::to_string(Octets[1]) + "." + std::to_string(Octets[2]) + "." +
         std::to_string(Octets[3]);
}

// The listing answers of the last query: A answers inside 127/8, or the
// texts of the TXT answers.
TStringArray ListingAnswers(const TDnsQuery& Q, uint16_t RecordType) {
  TStringArray Answers;
  if (RecordType == DNS_TYPE_TXT) {
    // Answer types and tags are parallel arrays, so both sizes bound the loop; a negative tag has
    // no text to fetch.
    for (size_t I = 0; I < Q.AnswerTypes.size() && I < Q.AnswerTags.size(); ++I)
      if (Q.AnswerTypes[I] == DNS_TYPE_TXT && Q.AnswerTags[I] >= 0) Answers.push_back(Q.GetHostname(Q.AnswerTags[I]));
  } else {
    for (int32_t I = 0; I < Q.ACount; ++I) {
      uint32_t Address = Q.GetAddress(I);
      unsigned char First = 0;
      std::memcpy(&First, &Address, 1);
      // DNS lists answer from 127/8. Any other address, such as one from a resolver that redirects
      // unknown names, is not taken as a listing.
      if (First == 127) Answers.push_back(DottedAddress(Address));
    }
  }
  return Answers;
}

bool Lookup(TDnsQuery& Q, const std::string& Name, uint16_t RecordType, TStringArray& Answers) {
  Answers.clear();
  bool Done = RecordType == DNS_TYPE_TXT ? Q.LookupTXT(ShortStr(Name)) : Q.LookupA(ShortStr(Name));
  // A reply code other than 0, NXDOMAIN included, means not listed, the same as a query that did
  // not complete. Answers is empty whenever this returns false, because it was cleared first.
  if (!Done || Q.RCode != 0) return false;
  Answers = ListingAnswers(Q, RecordType);
  return !Answers.empty();
}

// The key of one link host in URI mode; '' for none.
std::string UriKey(TDnsQuery& Q, const std::string& Host, bool ResolveHost) {
  std::string Name;
  // A host that is not a name is treated as a literal address and reversed without any query; text
  // that cannot be reversed leaves the key empty and the caller skips the host.
  if (!IsHostName(Host)) {
    ReverseIPName(Host, Name);
    return Name;
  }
  if (ResolveHost) {
    // This query replaces the answers held in Q, so the address is turned into text before the
    // caller asks the list through the same object.
    if (Q.LookupA(ShortStr(Host)) && Q.RCode == 0 && Q.ACount > 0) {
      ReverseIPName(DottedAddress(Q.GetAddress(0)), Name);
      return Name;
    }
    return Host;
  }
  return MainDomain(Host);
}

// The pass, fail and softfail rules all compare against this one stored result, so a message costs
// a single SPF evaluation however many of them are configured.
uint8_t MessageSPF(TSAMessageRecord& M) {
  if (!M.SPFDone) {
    M.SPFDone = true;
    M.SPFResult = CheckSPF(M.ClientIP, ExtractLongAddress(M.Params.MailFrom, true, true, false), M.Params.Helo);
  }
  return M.SPFResult;
}

int32_t MessageDKIM(TSAMessageRecord& M) {
  if (!M.DKIMDone) {
    // Set before the work, here and in the other cached checks, so a check that raises is not
    // repeated by the next rule for the same message.
    M.DKIMDone = true;
    bool Found = false;
    std::string Tags;
    GetMessageHeader(M, "DKIM-Signature:raw", Found, Tags);
    M.DKIMResult = Found ? DKIMVerify(M.FileName, Tags, false, "") : dkimNoSignature;
  }
  return M.DKIMResult;
}

const TRazor2_Results& MessageRazor2(TSAMessageRecord& M) {
  if (!M.Razor2Done) {
    M.Razor2Done = true;
    M.Razor2 = TRazor2_Results{};
    // Without a ready session the results stay in their freshly initialised state and nothing is
    // sent.
    if (SpamAssassinRazor2Ready()) Razor2Check(SpamAssassinRazor2Session(), M.FileName, M.Razor2);
  }
  return M.Razor2;
}

bool MessageDCC(TSAMessageRecord& M) {
  if (!M.DCCDone) {
    M.DCCDone = true;
    const TSASettings& S = SpamAssassinSettings();
    TStringArray Args = DccArguments(S.DccprocCommand, S.DataFolder, M.FileName);
    TProgramRun Run;
    if (!Args.empty()) {
      RunProgramArgs(Args, "", SADccTimeout(), true, SAMaxDccOutput, Run);
      // A program that did not start or ran past the timeout counts as no hit, whatever it had
      // printed by then.
      M.DCCResult = Run.Started && !Run.TimedOut && DccOutputHits(Run.Output);
    }
  }
  return M.DCCResult;
}

// Makes no query: it reads only what CheckDnsList has recorded under this set name, so it is false
// when the list rule has not run yet or found nothing.
bool SubAnswerHits(const TSAMessageRecord& M, const std::string& SetName, const std::string& SubTest) {
  for (const TSAListAnswer& A : M.ListAnswers)
    if (A.SetName == SetName) return MatchListAnswer(SubTest, A.Answer);
  return false;
}

bool InRange(double Min, double Value, double Max) { return Min <= Value && Value <= Max; }

// Compares punctuation with letters and digits. A run of the same mark counts once: "Hi!!! $5" has
// 3 alphanumerics and 2 marks, a ratio of about 0.67. Blanks and bytes from 0x80 up count for
// neither side but do end a run.
bool AlphanumRatio(const std::string& Text, double Ratio) {
  int64_t A = 0;
  int64_t P = 0;
  char Before = 0;
  for (char C : Text) {
    unsigned char U = static_cast<unsigned char>(C);
    if (U < 0x80 && std::isalnum(U)) {
      ++A;
    } else if (U >= '!' && U <= 0x7F && C != Before) {
      ++P;
    }
    Before = C;
  }
  // Text without any ASCII letter or digit never hits, which also keeps the division below from a
  // zero divisor.
  if (A == 0) return false;
  return static_cast<double>(P) / static_cast<double>(A) >= Ratio;
}

}  // namespace

uint32_t SADccTimeout() { return DccTimeoutMs.load(); }
void SetSADccTimeout(uint32_t Milliseconds) { DccTimeoutMs.store(Milliseconds); }

// Rewrites the formula into the syntax of EvaluateExpression in two passes: rule names become 1 or
// 0, then the C-style operators become words. With A hit and B not, "A && !B" turns into "1 AND
// NOT 0", apart from extra blanks.
bool EvaluateMetaRule(const TSAMessageRecord& M, const std::string& Definition) {
  const std::string Text = Definition + " ";
  std::string Expr;
  size_t I = 0;
  while (I < Text.size()) {
    char C = Text[I];
    if (IsIdentStart(C)) {
      size_t Start = I;
      while (I < Text.size() && IsIdentChar(Text[I])) ++I;
      int32_t Index = FindSpamAssassinRule(Text.substr(Start, I - Start));
      // An unknown rule name, or an index beyond the recorded hits, counts as 0 instead of failing
      // the whole formula.
      bool Hit = Index >= 0 && static_cast<size_t>(Index) < M.Hits.size() && M.Hits[static_cast<size_t>(Index)];
      Expr += Hit ? "1" : "0";
    } else if (C >= '0' && C <= '9') {
      // A number stays whole, letters after its digits included.
      while (I < Text.size() && IsIdentChar(Text[I])) Expr += Text[I++];
    } else {
      Expr += C;
      ++I;
    }
  }
  // Operators are replaced only after the names, or the words OR, AND and NOT would themselves be
  // looked up as rules. "!=" has to go before "!", which would otherwise break it into NOT and a
  // stray "=".
  ReplaceInPlace(Expr, "||", " OR ", true, true);
  ReplaceInPlace(Expr, "&&", " AND ", true, true);
  ReplaceInPlace(Expr, "!=", " <> ", true, true);
  ReplaceInPlace(Expr, "!", " NOT ", true, true);
  ReplaceInPlace(Expr, "==", " = ", true, true);
  int64_t Value = 0;
  // A formula that cannot be evaluated is no hit; neither is a zero or negative value.
  if (!platform::EvaluateExpression(Expr, Value)) return false;
  return Value > 0;
}

bool MatchListAnswer(const std::string& SubTest, const std::string& Answer) {
  if (SubTest.empty()) return true;
  // Nine digits at most keeps the mask well inside the integer range; a longer run of digits is
  // matched as a pattern.
  bool Digits = SubTest.size() <= 9;
  for (char C : SubTest)
    if (C < '0' || C > '9') Digits = false;
  if (Digits) {
    size_t Dot = Answer.rfind('.');
    std::string Last = Dot == std::string::npos ? Answer : Answer.substr(Dot + 1);
    return (std::atoll(SubTest.c_str()) & std::atoll(Last.c_str())) != 0;
  }
  return WildMatch(Answer, SubTest);
}

// Asks Zone about the client address, or in URI mode about the hosts linked in the message until
// one is listed. True needs a listing and, when SubTest is given, an answer matching it.
bool CheckDnsList(TSAMessageRecord& M, uint16_t RecordType, const std::string& SetName, const std::string& Zone,
                  const std::string& SubTest, bool UriMode, bool ResolveHost) {
  std::string Key;
  ReverseIPName(M.ClientIP, Key);
  // A client address that yields no reversed name ends the check in both modes.
  if (Key.empty()) return false;
  std::string ZoneName = Trim(Zone);
  if (ZoneName.empty()) return false;
  TStringArray Answers;
  bool Listed = false;
  try {
    std::unique_ptr<TDnsQuery> Q = std::make_unique<TDNSQueryCache>(nullptr, false);
    if (UriMode) {
      std::set<std::string> Asked;
      TStringArray Lines;
      SplitToArray(M.Uris, '\n', Lines, true);
      for (const std::string& Line : Lines) {
        std::string Host = HostFromURL(Trim(Line));
        // Reduces the host to a bare name or address: "[2001:db8::1]:80" becomes "2001:db8::1",
        // and "example.com:8080" loses its port. A single colon marks a port; several without
        // brackets are an IPv6 address and stay.
        if (!Host.empty() && Host.front() == '[') {
          size_t Close = Host.find(']');
          Host = Host.substr(1, Close == std::string::npos ? std::string::npos : Close - 1);
        } else if (Host.find(':') != std::string::npos && Host.find(':') == Host.rfind(':')) {
          Host = Host.substr(0, Host.find(':'));
        }
        if (Host.empty()) continue;
        std::string HostKey = platform::LowerCase(Host);
        // Repeats are skipped before the limit is tested, so only distinct hosts use it up,
        // compared without regard to case. A host that yields no key still counts.
        if (Asked.count(HostKey) != 0) continue;
        if (static_cast<int32_t>(Asked.size()) >= SAMaxUriHosts) break;
        Asked.insert(HostKey);
        std::string UriKeyName = UriKey(*Q, Host, ResolveHost);
        if (UriKeyName.empty()) continue;
        if (Lookup(*Q, UriKeyName + "." + ZoneName, RecordType, Answers)) {
          Listed = true;
          // The first listed host ends the search, so Answers holds that host's answers alone.
          break;
        }
      }
    } else {
      Listed = Lookup(*Q, Key + "." + ZoneName, RecordType, Answers);
    }
  } catch (...) {
    // A failure in the lookups reads as not listed, and no answers have been recorded at this
    // point.
    return false;
  }
  if (!Listed) return false;
  // Recorded before the sub-test is applied, so sub-rules of the set can match answers even when
  // this rule itself does not hit.
  if (!SetName.empty())
    for (const std::string& A : Answers) M.ListAnswers.push_back(TSAListAnswer{ShortStr(SetName), ShortStr(A)});
  if (SubTest.empty()) return true;
  for (const std::string& A : Answers)
    if (MatchListAnswer(SubTest, A)) return true;
  return false;
}

// Splits the command at blanks outside double quotes, then fills in the placeholders. Filling in
// last keeps a folder or file name with blanks in it as one argument.
TStringArray DccArguments(const std::string& Command, const std::string& DataFolder, const std::string& FileName) {
  TStringArray Args;
  std::string Current;
  bool Quoted = false;
  bool Have = false;
  for (char C : Command) {
    if (C == '"') {
      Quoted = !Quoted;
      // A quote alone starts an argument, so "" passes an empty one instead of vanishing.
      Have = true;
    } else if ((C == ' ' || C == '\t') && !Quoted) {
      if (Have) Args.push_back(Current);
      Current.clear();
      Have = false;
    } else {
      Current += C;
      Have = true;
    }
  }
  if (Have) Args.push_back(Current);
  for (std::string& A : Args) {
    ReplaceInPlace(A, "%0:s", DataFolder, true, true);
    ReplaceInPlace(A, "%1:s", FileName, true, true);
  }
  return Args;
}

// Reads the first line with an X-DCC header, from the header name to the line's end, and hits when
// any of the three checksums is reported as "many". Plain numeric counts never hit.
bool DccOutputHits(const std::string& Output) {
  size_t P = Output.find("X-DCC");
  if (P == std::string::npos) return false;
  size_t End = Output.find('\n', P);
  std::string Line = Trim(Output.substr(P, End == std::string::npos ? std::string::npos : End - P));
  for (const char* Name : {"Body", "Fuz1", "Fuz2"}) {
    std::string Value = Trim(GetHeaderParam(Name, Line, ';', true));
    // "Body=many Fuz1=many" as the client prints it: the first word counts.
    Value = Value.substr(0, Value.find(' '));
    if (platform::LowerCase(Value) == "many") return true;
  }
  return false;
}

// Index must be a valid rule index; it is not checked here. A target that matches no test below
// gives false, as does a test whose feature is switched off in the settings.
bool RunEvalTest(TSAMessageRecord& M, int32_t Index) {
  const std::vector<TSAFilter>& Rules = SpamAssassinRules();
  const TSAFilter& Rule = Rules[static_cast<size_t>(Index)];
  const TSASettings& S = SpamAssassinSettings();
  const std::string& F = Rule.Target;
  const TStringArray Args = EvalArguments(Rule.Argument);
  auto Num = [&Args](size_t I) { return TextToFloatAny(Arg(Args, I)); };

  if (F == "check_bayes") {
    double P = M.Params.BayesProbability;
    double Min = Num(0);
    double Max = Num(1);
    // The range excludes its upper end so that neighbouring ranges do not both hit: 0.6 belongs to
    // 0.6-0.8, not to 0.5-0.6. A probability of exactly 1 would then fit nowhere, so a range
    // ending at 1 includes it.
    return S.use_bayes && ((Min <= P && P < Max) || (P == Max && Max == 1));
  }
  if (F == "check_for_shifted_date") {
    if (M.DateUtc == 0) return false;
    // The dates differ in days, so times 24 gives hours, cut toward zero; a date behind the clock
    // is negative. A bound of 0 means open. With bounds 3 and 6, a date 6.5 hours ahead hits (6),
    // one 3.5 hours ahead does not (3).
    double H = std::trunc((M.DateUtc - M.NowUtc) * 24);
    double Min = Num(0);
    double Max = Num(1);
    return (Min == 0 || H > Min) && (Max == 0 || H <= Max);
  }
  if (F == "check_message_size") return InRange(Num(0), M.SizeKB, Num(1));
  // The text and HTML limits are in bytes after trimming, while the message size above is compared
  // in KB; both ends are inclusive.
  if (F == "check_message_text_size") return InRange(Num(0), static_cast<double>(Trim(M.Text).size()), Num(1));
  if (F == "check_message_html_size") return InRange(Num(0), static_cast<double>(Trim(M.Html).size()), Num(1));
  if (F == "check_boundary_name") {
    for (const std::string& Line : M.AttachmentNameList)
      if (RegExMatch(Arg(Args, 0), Line, 256)) return true;
    return false;
  }
  if (F == "check_for_mime_html") return M.Params.HtmlParts > 0;
  if (F == "html_test") return Arg(Args, 0) == "html" && M.Params.HtmlParts > 0;
  if (F == "check_for_mime_html_only") return M.Params.HtmlParts >= 1 && M.Params.TextParts == 0;
  if (F == "html_tag_exists") return HtmlTagExists(M.Html, Arg(Args, 0));
  if (F == "check_for_to_in_subject") {
    std::string To = platform::LowerCase(HeaderOf(M, "To:addr"));
    std::string Local = To.substr(0, To.find('@'));
    // An empty local part must be refused, because searching for an empty string succeeds in any
    // subject.
    return !Local.empty() && platform::LowerCase(HeaderOf(M, "Subject")).find(Local) != std::string::npos;
  }
  if (F == "subject_is_all_caps") {
    std::string Subject = HeaderOf(M, "Subject");
    // Short subjects are exempt. Only ASCII letters are judged, so a subject of digits or
    // non-ASCII bytes alone has no capital and does not hit.
    if (Subject.size() < 10) return false;
    bool Capital = false;
    for (char C : Subject) {
      if (C >= 'a' && C <= 'z') return false;
      if (C >= 'A' && C <= 'Z') Capital = true;
    }
    return Capital;
  }
  if (F == "check_illegal_chars") {
    std::string Name = Arg(Args, 0);
    if (Name != "ALL" && platform::LowerCase(Name).find(":raw") == std::string::npos) Name += ":raw";
    std::string Value = HeaderOf(M, Name);
    // Also prevents dividing by a zero length below.
    if (Value.empty()) return false;
    double N = 0;
    for (char C : Value) {
      unsigned char U = static_cast<unsigned char>(C);
      if (!(U == '\t' || U == '\n' || U == '\r' || (U >= ' ' && U <= '~'))) ++N;
    }
    // Both thresholds must be met, the count from the third argument and the share from the
    // second. With 0.05 and 2, a 100-byte value needs 5 such bytes, while a 20-byte one needs 2.
    // Bytes above "~" count.
    return N >= Num(2) && N / static_cast<double>(Value.size()) >= Num(1);
  }
  if (F == "check_for_faraway_charset_in_headers") {
    if (S.OkCharsets.empty()) return false;
    for (const std::string& C : S.OkCharsets)
      if (C == M.Params.Charset) return false;
    return !IsKnownCharset(M.Params.Charset);
  }
  if (F == "check_from_in_whitelist") return InAddressList(M, "From:addr", saAddressWhite, true);
  if (F == "check_from_in_blacklist") return InAddressList(M, "From:addr", saAddressBlack, true);
  if (F == "check_to_in_whitelist") return InAddressList(M, "To:addr", saAddressWhite, false);
  if (F == "check_to_in_blacklist") return InAddressList(M, "To:addr", saAddressBlack, false);
  if (F == "check_to_in_more_spam") return InAddressList(M, "To:addr", saAddressMoreSpam, false);
  if (F == "check_to_in_all_spam") return InAddressList(M, "To:addr", saAddressAllSpam, false);
  if (F == "check_rbl" || F == "check_rbl_txt") {
    if (!S.use_rbl || M.ClientIP.empty()) return false;
    return CheckDnsList(M, F == "check_rbl" ? DNS_TYPE_A : DNS_TYPE_TXT, Arg(Args, 0), Arg(Args, 1), Arg(Args, 2),
                        false, false);
  }
  if (F == "check_rbl_envfrom") return false;
  if (F == "check_rbl_sub") return S.use_rbl && !M.ClientIP.empty() && SubAnswerHits(M, Arg(Args, 0), Arg(Args, 1));
  if (F == "check_spamcop_uri_rbl") {
    if (!S.use_surbl || M.ClientIP.empty() || M.Uris.empty()) return false;
    return CheckDnsList(M, DNS_TYPE_A, "", Arg(Args, 0), Arg(Args, 1), true, false);
  }
  if (F == "check_uridnsbl") {
    if (!S.use_surbl || M.ClientIP.empty() || M.Uris.empty()) return false;
    // The first argument may name another rule whose list is used; without it the rule supplies
    // its own. ListZone holds zone, record type and sub-test, as in "multi.example. TXT"; any type
    // but TXT means A.
    int32_t ListIndex = Arg(Args, 0).empty() ? Index : FindSpamAssassinRule(Arg(Args, 0));
    if (ListIndex < 0) return false;
    const TSAFilter& List = Rules[static_cast<size_t>(ListIndex)];
    if (List.ListKind == saListNone) return false;
    std::string Zone = GetTokenCollapsed(List.ListZone, 0, ' ');
    // Zones are written fully qualified ("multi.example."); the final dot goes.
    if (!Zone.empty() && Zone.back() == '.') Zone.pop_back();
    uint16_t Type = platform::UpperCase(GetTokenCollapsed(List.ListZone, 1, ' ')) == "TXT" ? DNS_TYPE_TXT : DNS_TYPE_A;
    std::string SubTest = GetTokenCollapsed(List.ListZone, 2, ' ');
    // The kind of list decides the key: saListUriDnsbl has host names resolved and asks about
    // their address, the other kinds ask about the main domain.
    return CheckDnsList(M, Type, "", Zone, SubTest, true, List.ListKind == saListUriDnsbl);
  }
  if (F == "check_uridnsbl_sub")
    return S.use_surbl && !M.ClientIP.empty() && SubAnswerHits(M, Arg(Args, 0), Arg(Args, 1));
  if (F == "check_for_spf_pass" || F == "check_for_spf_fail" || F == "check_for_spf_softfail") {
    if (!S.use_spf || M.ClientIP.empty()) return false;
    uint8_t Want = F == "check_for_spf_pass" ? SPFPass : F == "check_for_spf_fail" ? SPFFail : SPFSoftFail;
    return MessageSPF(M) == Want;
  }
  if (F == "check_text_alphanum_ratio") return AlphanumRatio(M.Text, Num(0));
  if (F == "check_dkim_verified" || F == "check_dkim_signed") {
    if (!S.use_domainkeys) return false;
    int32_t R = MessageDKIM(M);
    return F == "check_dkim_verified" ? R == dkimValid : (R == 1 || R > 2);
  }
  if (F == "check_razor2") {
    if (!S.use_razor2) return false;
    const TRazor2_Results& R = MessageRazor2(M);
    return R[0].Spam != 0 || R[1].Spam != 0;
  }
  if (F == "check_razor2_range") {
    if (!S.use_razor2) return false;
    const TRazor2_Results& R = MessageRazor2(M);
    std::string Engine = Arg(Args, 0);
    for (size_t I = 0; I < 2; ++I) {
      // Engine "4" selects the first result and "8" the second; an empty argument accepts either.
      // The confidence range includes both ends.
      if (!Engine.empty() && Engine != (I == 0 ? "4" : "8")) continue;
      if (R[I].Spam != 0 && InRange(Num(1), R[I].Confidence, Num(2))) return true;
    }
    return false;
  }
  if (F == "check_dcc") return S.use_dcc && !S.DccprocCommand.empty() && MessageDCC(M);
  return false;
}

}  // namespace qz
