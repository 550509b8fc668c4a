/*
 * Turns the text of the rule files into the process-wide settings block and its rule table.
 * LoadSpamAssassinRules picks the files, LoadRuleFiles reads them line by line, and ParseRuleLine
 * hands each line to a routine chosen by its first word; these write to the single state object
 * behind State(). A rule line is first parsed into a fresh record, so a bad line cannot damage a
 * rule already in the table. Score and flag lines are kept per name and copied into the rule when
 * either the name's data or the rule changes. Nothing here takes a lock, so loading must not
 * overlap with readers.
 */
#include "server/antispam/SpamAssassinUnit.h"

#include <algorithm>
#include <cctype>
#include <climits>

#include "base/FileUnit.h"
#include "base/NumberUnit.h"
#include "base/RegEx.h"
#include "platform/rtl/Classes.h"

namespace qz {

const char* const SADefaultDccprocCommand = "\"%0:sdcc/dccproc\" -i \"%1:s\" -H -h \"%0:sdcc\"";

namespace {

// Compile flags of the regular expression library.
constexpr int32_t reBase = 256;
constexpr int32_t reIgnoreCase = 1;
constexpr int32_t reMultiLine = 4;
constexpr int32_t reDotAll = 8;

constexpr int32_t kNoDate = -1;  // no load remembered yet

// Settings is replaced whole by a reset. The Razor2 session, its ready flag and the remembered
// date lie outside it, so they survive a reload of the rules.
struct TUnitState {
  TSASettings Settings;
  std::mutex PatternLock;
  TRazor2_Session Razor2;
  bool Razor2Ready = false;
  int32_t LocalDate = kNoDate;
};

// The object is built on the first call and the same one is returned after that, so it exists
// whenever another routine needs it.
TUnitState& State() {
  static TUnitState S;
  return S;
}

// Storing and looking up must use the same cut, or the index would miss. Two names that share
// their first 32 characters are therefore one rule.
std::string CutName(const std::string& Name) { return Name.substr(0, std::min(Name.size(), saMaxNameLength)); }

// Blank-separated tokens of a line: runs of blanks count as one. Rest(N) is
// the line from the start of token N to its end as written (inner runs of
// blanks kept), trimmed.
class TLineTokens {
 public:
  // Only the blank separates, so tabs must be turned into blanks beforehand, as ParseRuleLine
  // does. For "a  b c" the starts are 0, 3 and 5, and Rest(1) gives "b c".
  explicit TLineTokens(const std::string& Line) : FLine(Line) {
    size_t I = 0;
    while (I < FLine.size()) {
      while (I < FLine.size() && FLine[I] == ' ') ++I;
      // Trailing blanks lead here; without the break they would add an empty token at the end.
      if (I >= FLine.size()) break;
      size_t Start = I;
      while (I < FLine.size() && FLine[I] != ' ') ++I;
      FStarts.push_back(Start);
      FTokens.push_back(FLine.substr(Start, I - Start));
    }
  }
  size_t Count() const { return FTokens.size(); }
  // A missing token reads as empty text, which lets the callers ask for arguments without checking
  // Count first.
  std::string Token(size_t N) const { return N < FTokens.size() ? FTokens[N] : std::string(); }
  std::string Rest(size_t N) const { return N < FStarts.size() ? Trim(FLine.substr(FStarts[N])) : std::string(); }

 private:
  std::string FLine;
  std::vector<std::string> FTokens;
  std::vector<size_t> FStarts;
};

bool IntArgIsOne(const std::string& Arg) { return LeadingDecimal(Arg, true, INT32_MAX) == 1; }

// Clearing the handle makes a second call on the same record do nothing.
void FreePattern(TSAFilter& Rule) {
  if (Rule.Pattern) RegExFree(Rule.Pattern);
  Rule.Pattern = nullptr;
}

// Fills the test of Rule (a fresh record) from Rest; False when the
// definition is unusable.
bool ParseRuleTest(TSAFilter& Rule, std::string& Rest, uint8_t ListKind) {
  bool ForceMultiLine = false;
  // A header line names its field and operator before the pattern; so does
  // a mimeheader line (the field of a MIME part).
  if ((Rule.Kind == saKindHeader || Rule.Kind == saKindMimeHeader) && Rest.rfind("exists:", 0) != 0 &&
      Rest.rfind("eval:", 0) != 0) {
    // Example: "Subject !~ /foo/i [if-unset: none]" gives Target "Subject", Negate true, Argument
    // "none", and leaves "/foo/i" in Rest for the pattern step below.
    TLineTokens T(Rest);
    Rule.Target = ShortStr(T.Token(0));
    if (Rule.Target == "MESSAGEID") ForceMultiLine = true;
    Rule.Negate = T.Token(1) == "!~";
    std::string Tail = T.Rest(2);
    static const std::string kIfUnset = "[if-unset: ";
    // The default has to be cut off before the pattern is split: the split ends the pattern at the
    // last delimiter and takes what follows as options, so a slash or a letter of the default
    // would be misread. Without a closing bracket the default runs to the end of the line.
    size_t At = Tail.find(kIfUnset);
    if (At != std::string::npos) {
      size_t From = At + kIfUnset.size();
      size_t Close = Tail.find(']', From);
      Rule.Argument = ShortStr(Trim(Tail.substr(From, Close == std::string::npos ? std::string::npos : Close - From)));
      Tail = Trim(Tail.substr(0, At));
    }
    Rest = Tail;
  }
  if (Rule.Kind == saKindUri) ForceMultiLine = true;

  // This comes before the check for empty text, so a list rule counts as usable whatever its Rest
  // holds.
  if (ListKind > saListNone) {
    Rule.ListKind = ListKind;
    // Zone, record type and sub-test, one blank apart.
    const std::string Zone = GetTokenCollapsed(Rest, 0, ' ', true);
    Rule.ListZone = Zone.substr(0, std::min(Zone.size(), saMaxListZoneLength));
    Rule.TestKind = saTestEval;
    return true;
  }
  if (Rest.empty()) return false;
  // TestKind stays saTestNone, and the expression is already in Definition, where
  // AddSpamAssassinRule put it before the parse.
  if (Rule.Kind == saKindMeta) return true;  // an expression, evaluated per message
  if (Rest.rfind("exists:", 0) == 0) {
    Rule.TestKind = saTestExists;
    Rule.Target = ShortStr(GetToken(Rest, 1, ':'));
    return true;
  }
  if (Rest.rfind("eval:", 0) == 0) {
    Rule.TestKind = saTestEval;
    // Example: "eval:check(a, f(b))" gives Target "check" and Argument "a, f(b)", because the last
    // closing parenthesis ends the argument. Without an opening one the whole text becomes the
    // Target.
    std::string Call = Rest.substr(Rest.find(':') + 1);
    size_t Open = Call.find('(');
    Rule.Target = ShortStr(Trim(Call.substr(0, Open)));
    if (Open != std::string::npos) {
      size_t Close = Call.rfind(')');
      // The text between the first "(" and the last ")"; nothing without one.
      Rule.Argument = ShortStr(Close != std::string::npos && Close > Open ? Call.substr(Open + 1, Close - Open - 1)
                                                                         : std::string());
    }
    return true;
  }
  std::string Options;
  if (!SplitRulePattern(Rest, Options)) return false;
  int32_t Flags = reBase;
  if (Options.find('i') != std::string::npos) Flags |= reIgnoreCase;
  if (Options.find('s') != std::string::npos) Flags |= reDotAll;
  // Multi-line matching is forced for uri rules and the MESSAGEID field. Definition keeps only the
  // options as written, so the forced flag cannot be seen there.
  if (ForceMultiLine || Options.find('m') != std::string::npos) Flags |= reMultiLine;
  // Compiling is the last step that can fail, so a False result never leaves a handle in Rule that
  // someone would have to free.
  void* Compiled = RegExCompile(Rest.c_str(), Flags);
  if (!Compiled) return false;
  Rule.TestKind = saTestPattern;
  // The definition is rebuilt with slashes whatever delimiter the line used: "m{foo}i" is kept as
  // "/foo/i".
  Rule.Definition = "/" + Rest + "/" + Options;
  Rule.Pattern = Compiled;
  return true;
}

}  // namespace

TSASettings& SpamAssassinSettings() { return State().Settings; }
std::vector<TSAFilter>& SpamAssassinRules() { return State().Settings.Rules; }
std::mutex& SpamAssassinPatternLock() { return State().PatternLock; }
TRazor2_Session& SpamAssassinRazor2Session() { return State().Razor2; }
bool SpamAssassinRazor2Ready() { return State().Razor2Ready; }

void InitSpamAssassinUnit() {
  ResetSpamAssassinRules();
  State().LocalDate = kNoDate;
}

void DoneSpamAssassinUnit() {
  ResetSpamAssassinRules();
  // The date must be forgotten with the rules. If it were kept, a later load with CheckLocalDate
  // could find local.cf unchanged and keep the empty table.
  State().LocalDate = kNoDate;
}

void ResetSpamAssassinRules() {
  TSASettings& S = State().Settings;
  // The records hold raw handles and do not free them when destroyed, so this must run before the
  // block is overwritten.
  for (TSAFilter& Rule : S.Rules) FreePattern(Rule);
  S = TSASettings{};
}

// The result is an index and not a pointer because the table moves its records when it grows.
// Rules are only appended here, so an index holds until the next reset.
int32_t FindSpamAssassinRule(const std::string& Name) {
  const TSASettings& S = State().Settings;
  const auto It = S.RuleIndex.find(CutName(Name));
  return It == S.RuleIndex.end() ? -1 : It->second;
}

// With the reset values, use_surbl and use_bayes on, the set is 1 + 2 = 3; with use_bayes off as
// well as all four network switches it is 0. use_spf and use_dcc do not count.
int32_t ScoreSet() {
  const TSASettings& S = State().Settings;
  int32_t Set = 0;
  if (S.use_rbl || S.use_surbl || S.use_domainkeys || S.use_razor2) Set |= 1;
  if (S.use_bayes) Set |= 2;
  return Set;
}

double GetRuleScore(const TSAFilter& Rule, int32_t Set) {
  if (Set < 0 || Set > 3) return 0;
  return Rule.Scores[static_cast<size_t>(Set)];
}

namespace {

// The scores a rule of this name takes: its score line's, else -1.0 for a
// "nice" rule and 1.0 for any other.
std::array<double, 4> NameScores(const std::string& CutRuleName) {
  std::array<double, 4> Scores;
  Scores.fill(1.0);
  const std::unordered_map<std::string, TSARuleNameInfo>& Names = State().Settings.RuleNames;
  const auto It = Names.find(CutRuleName);
  if (It == Names.end()) return Scores;
  // A score line outranks the flag: a "nice" rule with "score X 2" scores 2.0, not -1.0.
  if (It->second.Scored) return It->second.Scores;
  if (It->second.Nice) Scores.fill(-1.0);
  return Scores;
}

// Gives the rule of that name, when there is one, the scores of its name.
void ApplyNameScores(const std::string& CutRuleName) {
  const int32_t Index = FindSpamAssassinRule(CutRuleName);
  // When the rule is not defined yet nothing is lost, since AddSpamAssassinRule asks NameScores
  // again when the definition arrives.
  if (Index >= 0) State().Settings.Rules[static_cast<size_t>(Index)].Scores = NameScores(CutRuleName);
}

}  // namespace

void AddSpamAssassinRule(uint8_t Kind, const std::string& Name, std::string& Rest, uint8_t ListKind) {
  TSASettings& S = State().Settings;
  std::vector<TSAFilter>& Rules = S.Rules;
  TSAFilter New;
  New.Name = CutName(Name);
  New.Kind = Kind;
  // Taken before the parse, which rewrites Rest. ParseRuleTest replaces it only for a pattern
  // rule.
  New.Definition = Rest;
  New.Scores = NameScores(New.Name);
  const bool Valid = ParseRuleTest(New, Rest, ListKind);
  const int32_t Index = FindSpamAssassinRule(New.Name);
  if (Index < 0) {
    // A meta rule fails only when its expression is empty; it still gets a place in the table, so
    // its name can be found.
    if (!Valid && Kind != saKindMeta) {
      FreePattern(New);
      return;
    }
    // Room is added 1000 records at a time to avoid frequent moves. Growth invalidates references
    // and pointers into the table.
    if (Rules.size() == Rules.capacity()) Rules.reserve(Rules.size() + 1000);
    // The index entry must come before the push: the current size is the new rule's position, and
    // New.Name is gone once the record has been moved.
    S.RuleIndex.emplace(New.Name, static_cast<int32_t>(Rules.size()));
    Rules.push_back(std::move(New));
    return;
  }
  // The record is updated in its slot, so its index stays right and a description read earlier is
  // kept.
  TSAFilter& Old = Rules[static_cast<size_t>(Index)];
  Old.Scores = New.Scores;
  if (!Valid) return;  // the earlier test stays
  // The old handle has to be freed before it is overwritten below. The new one then belongs to the
  // table; New goes out of scope without freeing it.
  FreePattern(Old);
  Old.Kind = New.Kind;
  Old.Definition = New.Definition;
  Old.TestKind = New.TestKind;
  Old.Pattern = New.Pattern;
  Old.Target = New.Target;
  Old.Argument = New.Argument;
  Old.Negate = New.Negate;
  if (New.ListKind > saListNone) {
    Old.ListKind = New.ListKind;
    Old.ListZone = New.ListZone;
  }
}

void SetRuleScore(const std::string& Name, const std::string& Rest) {
  const std::string Cut = CutName(Name);
  // The entry is created here if the name is new, which is how a score waits for a definition in a
  // later line or file.
  TSARuleNameInfo& Info = State().Settings.RuleNames[Cut];
  TLineTokens T(Rest);
  const std::string First = T.Token(0);
  // A score line without a value still counts as one: "T_ABC" gets 0.1, any other name 1.0.
  double Value = First.empty() ? (Name.rfind("T_", 0) == 0 ? 0.1 : 1.0) : TextToFloatAny(First);
  Info.Scored = true;
  Info.Scores.fill(Value);
  // Rest arrives trimmed, so a blank in it means a second value follows. "2" fills all four sets
  // with 2, while "1 2 3 4" gives each set its own.
  if (Rest.find(' ') != std::string::npos)
    for (size_t I = 1; I < 4; ++I) Info.Scores[I] = TextToFloatAny(T.Token(I));
  ApplyNameScores(Cut);
}

void SetRuleFlags(const std::string& Name, const std::string& Rest) {
  const std::string Cut = CutName(Name);
  TLineTokens T(Rest);
  bool Nice = false;
  for (size_t I = 0; I < T.Count(); ++I) Nice = Nice || T.Token(I) == "nice";
  // Each line replaces the flag: "tflags X nice" followed by "tflags X net" puts an unscored X
  // back to 1.0.
  State().Settings.RuleNames[Cut].Nice = Nice;
  ApplyNameScores(Cut);
}

// Unlike scores, descriptions are not kept by name, so the line must come after the rule's
// definition.
void SetRuleDescription(const std::string& Name, const std::string& Line) {
  const int32_t Index = FindSpamAssassinRule(Name);
  if (Index < 0) return;
  std::string Text = TLineTokens(Line).Rest(2);
  State().Settings.Rules[static_cast<size_t>(Index)].Description =
      Text.substr(0, std::min(Text.size(), saMaxDescriptionLength));
}

void SetAddHeader(const std::string& Line, bool Remove) {
  TLineTokens T(Line);
  const std::string KindText = T.Token(1);
  TSAAddHeader Entry;
  // Any word other than "spam" and "ham" selects saHeaderAll.
  Entry.Kind = KindText == "spam" ? saHeaderSpam : KindText == "ham" ? saHeaderHam : saHeaderAll;
  Entry.Name = T.Token(2);
  Entry.Value = T.Rest(3);
  std::vector<TSAAddHeader>& Headers = State().Settings.AddHeaders;
  if (!Remove) {
    Headers.push_back(std::move(Entry));
    return;
  }
  // Only entries read so far with the same kind and name are flagged; a later "add_header" for
  // that name adds a new, active entry.
  for (TSAAddHeader& H : Headers)
    if (H.Kind == Entry.Kind && H.Name == Entry.Name) H.Removed = true;
}

namespace {

// One "trusted_networks" token as an IPMatch pattern.
std::string TrustedNetworkPattern(const std::string& Token) {
  if (Token.find(':') != std::string::npos) return Token;  // IPv6 text stays as written
  std::string Text = Token;
  const size_t Slash = Text.find('/');
  if (Slash != std::string::npos) {
    const std::string PrefixText = Text.substr(Slash + 1);
    // At most two digits are accepted, so "/033" is treated like text that is no number, and
    // Prefix becomes -1.
    const bool Numeric = !PrefixText.empty() && PrefixText.size() <= 2 &&
                         PrefixText.find_first_not_of("0123456789") == std::string::npos;
    const int64_t Prefix = Numeric ? LeadingDecimal(PrefixText, false) : -1;
    // A full address whose prefix is no number from 0 to 32 would read as
    // /0 and trust every address: it trusts none.
    if (CharCount(Text, '.') >= 3) return Prefix >= 0 && Prefix <= 32 ? Text : std::string();
    // A short form "a[.b[.c]]/prefix".
    TStringArray Octets;
    SplitToArray(Text.substr(0, Slash), '.', Octets, false);
    if (Prefix < 0 || Prefix > 32 || Prefix == static_cast<int64_t>(Octets.size()) * 8) {
      // The octets given, the rest any (also for a prefix that is no number).
      Text = Text.substr(0, Slash) + ".";
    } else {
      while (Octets.size() < 4) Octets.push_back("0");
      return JoinArray(Octets, ".", true) + "/" + Text.substr(Slash + 1);
    }
  }
  // Example: "10.1." has two dots, so two rounds append "*." each, and dropping the last dot gives
  // "10.1.*.*".
  if (!Text.empty() && Text.back() == '.') {
    const int32_t Given = CharCount(Text, '.');
    for (int32_t I = Given; I < 4; ++I) Text += "*.";
    Text.pop_back();
  }
  return Text;
}

}  // namespace

void SetTrustedNetworks(const std::string& Line) {
  TLineTokens T(Line);
  for (size_t I = 1; I < T.Count(); ++I) {
    std::string Pattern = TrustedNetworkPattern(T.Token(I));
    // An empty pattern marks a rejected token and must not enter the list. Lines add up until
    // "clear_trusted_networks" empties it.
    if (!Pattern.empty()) State().Settings.TrustedNetworks.push_back(std::move(Pattern));
  }
}

void SetOkLocales(const std::string& Line) {
  struct TLocale {
    const char* Names;
    const char* Charsets;
  };
  static const TLocale kLocales[] = {
      {"en", ""},
      {"ja",
       "EUCJP JISX020119760 JISX020819830 JISX020819900 JISX020819970 JISX021219900 JISX021320001 JISX021320002 "
       "SHIFT_JIS SHIFTJIS ISO2022JP SJIS JIS7 JISX0201 JISX0208 JISX0212"},
      {"ko", "EUCKR KSC56011987"},
      {"th", "TIS620"},
      {"zh", "GB1988 GB2312 GB231219800 GB18030 GBK BIG5HKSCS BIG5 EUCTW ISO2022CN"},
      {"ru ka tg be uk bg", "KOI8R KOI8U KOI8T ISOIR111 CP1251 GEORGIANPS CP1251 PT154 CP866"},
  };
  TStringArray& List = State().Settings.OkCharsets;
  List.clear();
  TLineTokens T(Line);
  for (size_t I = 1; I < T.Count(); ++I) {
    const std::string Locale = platform::LowerCase(T.Token(I));
    // "all" wins over everything else on the line: charsets already collected are dropped and the
    // remaining tokens are not read. The list it leaves is empty.
    if (Locale == "all") {
      List.clear();
      return;
    }
    for (const TLocale& L : kLocales) {
      TLineTokens Names(L.Names);
      bool Known = false;
      for (size_t N = 0; N < Names.Count(); ++N) Known = Known || Names.Token(N) == Locale;
      if (!Known) continue;
      TLineTokens Charsets(L.Charsets);
      // Only "en" has no charsets of its own. Its empty entry makes the list differ from the empty
      // one that "all" leaves.
      if (Charsets.Count() == 0) List.push_back("");
      for (size_t C = 0; C < Charsets.Count(); ++C) List.push_back(platform::LowerCase(Charsets.Token(C)));
    }
  }
}

void SetAddressList(const std::string& Line, uint8_t ListKind, bool IsFrom, bool Remove) {
  std::vector<TSAAddressEntry>& Lists = State().Settings.AddressLists;
  TLineTokens T(Line);
  for (size_t I = 1; I < T.Count(); ++I) {
    // Addresses are lowered both when added and when removed, so the comparison below does not
    // depend on letter case.
    const std::string Address = ShortStr(platform::LowerCase(T.Token(I)));
    if (!Remove) {
      Lists.push_back(TSAAddressEntry{ListKind, IsFrom, Address, false});
      continue;
    }
    for (TSAAddressEntry& E : Lists)
      if (E.Address == Address) E.Removed = true;
  }
}

void AddReportLine(const std::string& Line) {
  std::string Text = TLineTokens(Line).Rest(1);
  // Quotes protect the blanks at the edges, which Rest would trim: "  Hi" in quotes keeps its two
  // leading blanks. A "report" line without text adds an empty line to the template.
  if (!Text.empty() && Text[0] == '"') Text = Text.size() >= 2 ? Text.substr(1, Text.size() - 2) : std::string();
  State().Settings.ReportTemplate += Text + "\r\n";
}

std::string StripRuleComment(const std::string& Line) {
  if (Line.find('#') == std::string::npos) return Line;
  // The loop below looks at the character before each "#" and so stops at index 1; a "#" at index
  // 0 has to be handled here.
  if (Line[0] == '#') return std::string();
  std::string Text = Line;
  // Going from right to left, an erasure never shifts text still to be examined. In "a\#b # c" the
  // last "#" cuts the text to "a\#b ", then the escaped one becomes literal, which gives "a#b ".
  for (size_t I = Text.size() - 1; I >= 1; --I) {
    if (Text[I] != '#') continue;
    if (Text[I - 1] == '\\') {
      Text.erase(I - 1, 1);
      // At index 1 the two decrements that follow would take the unsigned index below zero.
      if (I == 1) break;
      --I;  // the backslash is gone; go on before it
      continue;
    }
    Text.erase(I);
  }
  return Text;
}

bool SplitRulePattern(std::string& Text, std::string& Options) {
  Options.clear();
  char Close;
  size_t Start;
  if (Text.size() >= 2 && Text[0] == 'm') {
    const char Open = Text[1];
    Close = Open == '{' ? '}' : Open;
    Start = 2;
  } else if (!Text.empty() && Text[0] == '/') {
    Close = '/';
    Start = 1;
  } else {
    return false;
  }
  // The last delimiter ends the pattern, so it may contain the delimiter itself: "/a/b/i" splits
  // into "a/b" and "i".
  const size_t End = Text.rfind(Close);
  // Rejects text whose opening delimiter is also the last one, such as "/" (End 0, Start 1). "//"
  // passes with an empty pattern.
  if (End == std::string::npos || End < Start) return false;
  // Options must be taken first, because the next line overwrites the text they are cut from.
  Options = ShortStr(Text.substr(End + 1));
  Text = Trim(Text.substr(Start, End - Start));
  return true;
}

void ParseRuleLine(const std::string& RawLine) {
  std::string Line = RawLine;
  // The tokens split at blanks only. Tabs inside a pattern or value become blanks too.
  std::replace(Line.begin(), Line.end(), '\t', ' ');
  TLineTokens T(Line);
  const std::string Keyword = T.Token(0);
  if (Keyword.empty()) return;
  const std::string Arg = T.Token(1);
  std::string Rest = T.Rest(2);
  TSASettings& S = State().Settings;

  struct TRuleKeyword {
    const char* Keyword;
    uint8_t Kind;
    uint8_t ListKind;
  };
  static const TRuleKeyword kRuleKeywords[] = {
      {"full", saKindFull, saListNone},          {"header", saKindHeader, saListNone},
      {"body", saKindBody, saListNone},          {"uri", saKindUri, saListNone},
      {"rawbody", saKindRawBody, saListNone},    {"meta", saKindMeta, saListNone},
      {"mimeheader", saKindMimeHeader, saListNone}, {"uridnsbl", saKindMeta, saListUriDnsbl},
      {"urirhsbl", saKindMeta, saListUriRhsbl},  {"urirhssub", saKindMeta, saListUriRhssub},
  };
  for (const TRuleKeyword& K : kRuleKeywords)
    if (Keyword == K.Keyword) {
      if (!Arg.empty()) AddSpamAssassinRule(K.Kind, Arg, Rest, K.ListKind);  // a rule needs a name
      return;
    }

  struct TFlagKeyword {
    const char* Keyword;
    bool TSASettings::*Flag;
  };
  static const TFlagKeyword kFlags[] = {
      {"use_bayes", &TSASettings::use_bayes},
      {"fold_headers", &TSASettings::fold_headers},
      {"rewrite_subject", &TSASettings::rewrite_subject},
      {"bayes_auto_learn", &TSASettings::bayes_auto_learn},
      {"use_rbl", &TSASettings::use_rbl},
      {"use_razor2", &TSASettings::use_razor2},
      {"use_spf", &TSASettings::use_spf},
      {"use_dcc", &TSASettings::use_dcc},
      {"use_surbl", &TSASettings::use_surbl},
      {"use_domainkeys", &TSASettings::use_domainkeys},
  };
  for (const TFlagKeyword& K : kFlags)
    if (Keyword == K.Keyword) {
      // The table holds pointers to members, so a new switch needs only a field in TSASettings and
      // a row above.
      S.*K.Flag = IntArgIsOne(Arg);
      return;
    }

  struct TListKeyword {
    const char* Keyword;
    uint8_t ListKind;
    bool IsFrom;
    bool Remove;
  };
  static const TListKeyword kLists[] = {
      {"whitelist_from", saAddressWhite, true, false},   {"unwhitelist_from", saAddressWhite, true, true},
      {"blacklist_from", saAddressBlack, true, false},   {"unblacklist_from", saAddressBlack, true, true},
      {"whitelist_to", saAddressWhite, false, false},    {"more_spam_to", saAddressMoreSpam, false, false},
      {"all_spam_to", saAddressAllSpam, false, false},   {"blacklist_to", saAddressBlack, false, false},
  };
  for (const TListKeyword& K : kLists)
    if (Keyword == K.Keyword) {
      SetAddressList(Line, K.ListKind, K.IsFrom, K.Remove);
      return;
    }

  if (Keyword == "describe") {
    SetRuleDescription(Arg, Line);
  } else if (Keyword == "score") {
    if (!Arg.empty()) SetRuleScore(Arg, Rest);
  } else if (Keyword == "tflags") {
    if (!Arg.empty()) SetRuleFlags(Arg, Rest);
  } else if (Keyword == "required_hits") {
    S.required_hits = TextToFloatAny(Arg);
  } else if (Keyword == "subject_tag") {
    S.subject_tag = T.Rest(1);
  } else if (Keyword == "report_safe") {
    S.report_safe = static_cast<int32_t>(LeadingDecimal(Arg, true, INT32_MAX));
  } else if (Keyword == "bayes_auto_learn_threshold_nonspam") {
    S.bayes_auto_learn_threshold_nonspam = TextToFloatAny(Arg);
  } else if (Keyword == "bayes_auto_learn_threshold_spam") {
    S.bayes_auto_learn_threshold_spam = TextToFloatAny(Arg);
  } else if (Keyword == "ok_locales") {
    SetOkLocales(Line);
  } else if (Keyword == "dccproc") {
    // Rebuilds the command from its first word and the rest. Trim leaves an empty string when
    // there are no arguments, and the load then fills in the default command.
    S.DccprocCommand = Trim(Arg + " " + Rest);
  } else if (Keyword == "clear_headers") {
    S.AddHeaders.clear();
  } else if (Keyword == "add_header") {
    SetAddHeader(Line, false);
  } else if (Keyword == "remove_header") {
    SetAddHeader(Line, true);
  } else if (Keyword == "clear_trusted_networks") {
    S.TrustedNetworks.clear();
  } else if (Keyword == "trusted_networks") {
    SetTrustedNetworks(Line);
  } else if (Keyword == "clear_report_template") {
    S.ReportTemplate.clear();
  } else if (Keyword == "report_contact") {
    S.report_contact = Arg;
  } else if (Keyword == "report") {
    AddReportLine(Line);
  }
}

void LoadRuleFiles(const std::string& Mask) {
  const size_t Slash = Mask.find_last_of('/');
  // The names found are opened as Dir + Name, so the folder part of the mask is kept with its
  // slash.
  const std::string Dir = Slash == std::string::npos ? std::string() : Mask.substr(0, Slash + 1);
  TStringArray Names;
  TSearchRecUTF8 F;
  if (FindFirstU(Mask, faAnyFile, F) == 0) {
    do {
      if (!(F.Attr & faDirectory)) Names.push_back(F.Name);
    } while (FindNextU(F) == 0);
    FindCloseU(F);
  }
  // Later definitions override earlier ones, so a fixed order keeps the result independent of how
  // the folder lists its files.
  std::sort(Names.begin(), Names.end());
  for (const std::string& Name : Names) {
    TStringArray Lines;
    if (!ReadTextLines(Dir + Name, Lines)) continue;
    for (const std::string& Raw : Lines) {
      // Trimming first puts the "#" of an indented comment line at index 0, where StripRuleComment
      // drops the whole line.
      std::string Line = StripRuleComment(Trim(Raw));
      if (!Line.empty()) ParseRuleLine(Line);
    }
  }
}

bool LoadSpamAssassinRules(const std::string& FolderName, bool CheckLocalDate, bool SkipCustom) {
  TUnitState& U = State();
  std::string Folder = FolderName;
  if (Folder.empty() || Folder.back() != '/') Folder += '/';
  bool Load = true;
  if (CheckLocalDate) {
    // Only the date of local.cf is compared: a change in a numbered or custom file alone does not
    // cause a reload when CheckLocalDate is set.
    const int32_t Date = FileAgeU(Folder + "local.cf", true);
    Load = Date != U.LocalDate;
    U.LocalDate = Date;
  }
  if (Load) {
    ResetSpamAssassinRules();
    // For a folder "rules/" the masks run from "rules/1*.cf" to "rules/9*.cf". Local.cf is read
    // after all others, so its lines have the last word.
    for (char N = '1'; N <= '9'; ++N) LoadRuleFiles(Folder + N + "*.cf");
    if (!SkipCustom) LoadRuleFiles(Folder + "custom/*.cf");
    LoadRuleFiles(Folder + "local.cf");
  }
  TSASettings& S = U.Settings;
  // The defaults below test for zero or empty, so they can run again over a kept table without
  // changing it. A "required_hits 0" line also ends up as 3.0.
  if (S.required_hits == 0) S.required_hits = 3.0;
  if (S.subject_tag.empty()) S.subject_tag = "*****SPAM*****";
  // The flag outlives a reset, so a reload does not initialise the session twice; after a failure
  // the next call tries again.
  if (S.use_razor2 && !U.Razor2Ready) U.Razor2Ready = Razor2Init(U.Razor2);
  if (S.use_dcc && S.DccprocCommand.empty()) S.DccprocCommand = SADefaultDccprocCommand;
  return true;
}

}  // namespace qz
