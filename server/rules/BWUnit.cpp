/*
 * Translates between the text lines of a rule list and content filter items, in both directions.
 * Reading goes from SplitRuleAction, which separates action digit, flags and value, through
 * ParseRuleFlags and SplitConditionValue to one AddCondition call per condition. WriteRuleLine
 * goes the other way and reports whether the item would survive being read back, so a change to
 * the syntax on one side needs its match on the other. The remaining functions turn kinds,
 * comparisons and values into text for display. No state is kept between calls; the action of the
 * current section is held by the caller.
 */
#include "server/rules/BWUnit.h"

#include "base/DateUnit.h"
#include "base/MimeUnit.h"
#include "base/NumberUnit.h"
#include "base/StringUnit.h"

namespace qz {

namespace {

// One of these among the first characters of a value makes it a condition instead of a plain
// entry.
constexpr const char* kConditionSigns = "!#$%&=^{}~";
constexpr const char* kSeparatorStart = "{(0)=";
// Five characters of kSeparatorStart, the joining sign and one closing character.
constexpr size_t kSeparatorLength = 7;
// The longest prefix WriteRuleLine produces has six characters: kind letter, "$", "#", "%", "!"
// and the comparison sign.
constexpr size_t kPrefixScan = 6;

struct TKindEntry {
  char Letter;
  uint8_t Kind;
  const char* Name;
};

// Letters and codes must each stay unique, since both lookups return the first match. Kinds
// without a row, such as the plain entry's 29, have no letter and cannot be written as a
// condition.
constexpr TKindEntry kKinds[] = {
    {'B', 6, "Message body"},
    {'A', 8, "Attachment name"},
    {'R', 9, "Recipient"},
    {'S', 10, "Sender"},
    {'H', 11, "Message header"},
    {'Y', 12, "Any message header"},
    {'D', 14, "Message contains attachment"},
    {'I', 15, "Sender's IP address"},
    {'P', 19, "rDNS (PTR)"},
    {'M', 20, "Is spam"},
    {'T', 23, "SMTP AUTH"},
    {'*', 25, "All messages"},
    {'L', 26, "Message size"},
    {'G', 27, "Message size"},
    {'E', 28, "Sender is trusted"},
    {'C', 31, "Spam score"},
    {'N', 32, "Sender / Recipient"},
};

// The match is case-sensitive, so a lower-case letter in a prefix selects no kind.
const TKindEntry* KindByLetter(char Letter) {
  for (const auto& k : kKinds)
    if (k.Letter == Letter) return &k;
  return nullptr;
}

const TKindEntry* KindByCode(uint8_t Kind) {
  for (const auto& k : kKinds)
    if (k.Kind == Kind) return &k;
  return nullptr;
}

// Header kinds written as kind 11 with their header name in front.
struct THeaderKind {
  uint8_t Kind;
  const char* Name;
};

// Used in both directions: AddCondition turns the name into the code, ConditionKindAndValue the
// code into the name.
constexpr THeaderKind kHeaderKinds[] = {
    {0, "From"}, {1, "To"}, {2, "Subject"}, {3, "Cc"}, {7, "Reply-To"}, {5, "Date"}, {30, "X-Priority"},
};

const THeaderKind* HeaderKindByCode(uint8_t Kind) {
  for (const auto& h : kHeaderKinds)
    if (h.Kind == Kind) return &h;
  return nullptr;
}

bool SameTextAscii(const std::string& A, const char* B) {
  const std::string b(B);
  if (A.size() != b.size()) return false;
  for (size_t i = 0; i < A.size(); ++i)
    if (LowerCaseChar(A[i]) != LowerCaseChar(b[i])) return false;
  return true;
}

// Digit 4 is valid but sets no action; WriteRuleLine uses it for items without one.
bool IsActionDigit(char Ch) { return Ch >= '0' && Ch <= '5'; }

bool HoldsLineBreak(const std::string& Text) { return Text.find_first_of("\r\n") != std::string::npos; }

// Whether a value comes back unchanged from a place where it is trimmed.
bool IsTrimmed(const std::string& Text) { return Trim(Text) == Text; }

// Title cut to its byte limit without splitting a UTF-8 sequence.
std::string CutTitle(const std::string& Title) {
  if (Title.size() <= kRuleTitleMax) return Title;
  // Title[cut] is the first byte to be dropped. While it is a continuation byte (binary 10xxxxxx)
  // the cut moves back, so a character that straddles the limit is left out whole.
  size_t cut = kRuleTitleMax;
  while (cut > 0 && (static_cast<unsigned char>(Title[cut]) & 0xC0) == 0x80) --cut;
  return Title.substr(0, cut);
}

// The text between the first and the second "=" of a flags item.
std::string FlagValue(const std::string& Item) {
  const size_t eq = Item.find('=');
  if (eq == std::string::npos) return std::string();
  // Anything from a second "=" on is ignored: "F=a=b" gives "a", where AfterFirstEquals gives
  // "a=b".
  const size_t next = Item.find('=', eq + 1);
  return Item.substr(eq + 1, next == std::string::npos ? std::string::npos : next - eq - 1);
}

std::string AfterFirstEquals(const std::string& Item) {
  const size_t eq = Item.find('=');
  return eq == std::string::npos ? std::string() : Item.substr(eq + 1);
}

// The four parts of a message text as the parser takes them.
struct TMessageParts {
  std::string From, To, Subject, Msg;
};

// The value after Keyword up to its line's end, trimmed; a last field
// without a line end runs to the end of the text (GetLineValue would give
// '' and drop a hand-written last field).
std::string MessageField(const std::string& Text, const char* Keyword) {
  const std::string value = GetLineValue(Text, Keyword);
  if (!value.empty()) return value;
  size_t at = std::string::npos;
  const size_t n = std::char_traits<char>::length(Keyword);
  for (size_t i = 0; at == std::string::npos && i + n <= Text.size(); ++i)
    if (SameTextAscii(Text.substr(i, n), Keyword)) at = i;
  // If a line end follows the keyword, the field really is empty and stays so; only an
  // unterminated last line is taken from the text here.
  if (at == std::string::npos || Text.find('\n', at) != std::string::npos) return value;
  return Trim(Text.substr(at + std::char_traits<char>::length(Keyword)));
}

TMessageParts SplitMessageText(const std::string& Text) {
  TMessageParts parts;
  parts.From = MessageField(Text, "From: ");
  parts.To = MessageField(Text, "To: ");
  parts.Subject = MessageField(Text, "Subject: ");
  const size_t end = Text.find("\r\n\r\n");
  // The text starts at the blank line itself; Trim then removes those line breaks. Without a blank
  // line Msg stays empty.
  if (end != std::string::npos) parts.Msg = Trim(Text.substr(end));
  return parts;
}

// Text is a copy because ParseConditionPrefix strips the prefix from it; what remains is the bare
// value.
void AddCondition(std::string Text, bool And, TContentFilterItem& Item) {
  uint8_t kind = 0;
  uint8_t comparison = 0;
  bool negate = false;
  uint8_t caseFlags = 0;
  ParseConditionPrefix(Text, kind, comparison, negate, caseFlags);
  // A "!" is folded into the comparison code instead of LogicalNot: "!~" gives 8 and then 9.
  if (negate) comparison = NegateComparison(comparison);
  TContentFilterCondition c;
  c.And = And;
  c.Case = caseFlags;
  c.HeaderType = kind;
  c.ContainType = comparison;
  c.Contain = Text;
  switch (kind) {
    // "Subject: offer" becomes kind 2 with the value "offer". A header name not in kHeaderKinds
    // keeps kind 11 and the whole text, name included.
    case 11: {
      const size_t colon = Text.find(':');
      if (colon == std::string::npos) break;
      const std::string name = Trim(Text.substr(0, colon));
      for (const auto& h : kHeaderKinds) {
        if (SameTextAscii(name, h.Name)) {
          c.HeaderType = h.Kind;
          c.Contain = Trim(Text.substr(colon + 1));
          break;
        }
      }
      break;
    }
    case 26:
    case 27:
      c.Expression = 2;
      c.MessageSizeSmaller = kind == 26;
      c.MessageSize = TextToNum(Text);
      break;
    case 31: {
      // 64 bits, so that negating the lowest 32-bit number cannot overflow. The sign only chooses
      // the direction: "-500" is stored as 500 with MessageSizeSmaller set.
      const int64_t n = TextToNum(Text);
      c.Expression = 9;
      c.MessageSizeSmaller = n < 0;
      c.MessageSize = static_cast<int32_t>(static_cast<uint32_t>(n < 0 ? -n : n));
      break;
    }
    case 32: {
      // "2;abc" gives number 2 and text "abc". Without ";" the whole text is read as the number
      // and Contain is empty.
      const size_t semi = Text.find(';');
      c.Expression = 6;
      c.MessageSize = TextToNum(Text.substr(0, semi));
      c.Contain = semi == std::string::npos ? std::string() : Trim(Text.substr(semi + 1));
      break;
    }
    default:
      break;
  }
  Item.Conditions.push_back(std::move(c));
}

// The kind letter and value one condition is written with; false when the
// line cannot hold the condition.
bool ConditionKindAndValue(const TContentFilterCondition& C, uint8_t& Kind, std::string& Value) {
  bool held = true;
  // Expression decides before HeaderType, because size, score and selector conditions keep their
  // data in MessageSize and get their kind from Expression alone.
  switch (C.Expression) {
    case 2:
      Kind = C.MessageSizeSmaller ? 26 : 27;
      Value = std::to_string(C.MessageSize);
      return true;
    case 6:
      Kind = 32;
      Value = std::to_string(C.MessageSize) + ";" + C.Contain;
      // The text is trimmed on reading, a separator inside it would split the condition, and a
      // line break would end the rule line.
      return IsTrimmed(C.Contain) && C.Contain.find(kSeparatorStart) == std::string::npos &&
             !HoldsLineBreak(C.Contain);
    case 9: {
      Kind = 31;
      const int64_t n = C.MessageSize;
      Value = C.MessageSizeSmaller ? "-" + std::to_string(n < 0 ? -n : n) : std::to_string(n);
      return true;
    }
    case 0:
      break;
    default:
      // A content-filter test: the line would read it back as a text test.
      held = false;
      break;
  }
  Kind = C.HeaderType;
  Value = C.Contain;
  // Reverses the header step of AddCondition: kind 2 with "offer" is written as kind 11 with
  // "Subject: offer".
  if (const THeaderKind* h = HeaderKindByCode(C.HeaderType); h != nullptr && C.Expression == 0) {
    Kind = 11;
    Value = std::string(h->Name) + ": " + C.Contain;
  }
  // A header text naming one of those headers reads back as that kind.
  if (Kind == 11 && C.Expression == 0 && C.HeaderType == 11) {
    const size_t colon = C.Contain.find(':');
    if (colon != std::string::npos) {
      const std::string name = Trim(C.Contain.substr(0, colon));
      for (const auto& h : kHeaderKinds)
        if (SameTextAscii(name, h.Name)) held = false;
    }
  }
  // Size, score and selector kinds are read with their own Expression.
  if (Kind == 26 || Kind == 27 || Kind == 31 || Kind == 32) held = false;
  if (KindByCode(Kind) == nullptr) held = false;
  if (!IsTrimmed(C.Contain) || HoldsLineBreak(C.Contain) || C.Contain.find(kSeparatorStart) != std::string::npos)
    held = false;
  return held;
}

}  // namespace

bool HasConditionSigns(const std::string& Value) {
  // Only the first four characters count: "R~shop" is a condition, while "shop.example#1" is a
  // plain entry. Shorter values are taken whole.
  const std::string head = Value.substr(0, 4);
  return head.find_first_of(kConditionSigns) != std::string::npos;
}

// These codes must be the second members of the pairs in NegateComparison. Odd and even do not
// tell them apart: 6 is the negative of 2, and 3 is positive.
bool IsNegativeComparison(uint8_t Code) {
  switch (Code) {
    case 1:
    case 5:
    case 6:
    case 7:
    case 9:
    case 11:
    case 13:
      return true;
    default:
      return false;
  }
}

// Works both ways, so negating twice gives the first code again; a code outside the pairs comes
// back unchanged.
uint8_t NegateComparison(uint8_t Code) {
  static constexpr uint8_t kPairs[][2] = {{0, 1}, {2, 6}, {3, 7}, {4, 5}, {8, 9}, {10, 11}, {12, 13}};
  for (const auto& p : kPairs) {
    if (Code == p[0]) return p[1];
    if (Code == p[1]) return p[0];
  }
  return Code;
}

// Returns 0 for a line that only sets the section's action, 1 for a plain entry and 2 for
// conditions. Only the first case changes CurrentAction; a digit in front of a value counts for
// its own line. With "3(C):R~shop" Action is 3, Flags "C", Value "R~shop" and the result 2.
int32_t SplitRuleAction(const std::string& Line, std::string& Value, uint8_t& Action, uint8_t& CurrentAction,
                        std::string& Flags) {
  Flags.clear();
  if (Line.size() == 1 && IsActionDigit(Line[0])) {
    CurrentAction = static_cast<uint8_t>(Line[0] - '0');
    Action = CurrentAction;
    Value = Line;
    return 0;
  }
  Action = CurrentAction;
  Value = Line;
  if (Line.size() >= 3 && IsActionDigit(Line[0]) && (Line[1] == '(' || Line[1] == ':')) {
    if (Line[1] == ':') {
      Action = static_cast<uint8_t>(Line[0] - '0');
      Value = Trim(Line.substr(2));
    } else {
      // The first ")" ends the flags, so one inside a flag's text has to be encoded.
      const size_t close = Line.find(')');
      // Without ")" there is no prefix: the whole line is one plain entry.
      if (close == std::string::npos) return 1;
      Action = static_cast<uint8_t>(Line[0] - '0');
      Flags = Line.substr(2, close - 2);
      // Skips ")" and the character after it, whatever that is; a line that ends there gives an
      // empty value.
      Value = close + 2 < Line.size() ? Trim(Line.substr(close + 2)) : std::string();
    }
  }
  return HasConditionSigns(Value) ? 2 : 1;
}

void ParseConditionPrefix(std::string& Text, uint8_t& Kind, uint8_t& Comparison, bool& Negate, uint8_t& CaseFlags) {
  // A prefix without a letter tests a message header, and one without a comparison sign means
  // "contains".
  Kind = 11;
  Comparison = 8;
  Negate = false;
  CaseFlags = 0;
  size_t end = kPrefixScan;
  // Letters and modifiers may come in any order, and a later letter replaces an earlier one. The
  // comparison sign closes the prefix: "S!$=shop" gives kind 10, Negate, CaseFlags 1, Comparison 0
  // and the text "shop".
  for (size_t i = 0; i < kPrefixScan && i < Text.size(); ++i) {
    const char ch = Text[i];
    if (const TKindEntry* k = KindByLetter(ch)) {
      Kind = k->Kind;
      continue;
    }
    bool ends = true;
    switch (ch) {
      case '!': Negate = true; ends = false; break;
      case '$': CaseFlags = static_cast<uint8_t>(CaseFlags + 1); ends = false; break;
      case '#': CaseFlags = static_cast<uint8_t>(CaseFlags + 2); ends = false; break;
      case '%': CaseFlags = static_cast<uint8_t>(CaseFlags + 4); ends = false; break;
      case '&': Comparison = 12; break;
      case '=': Comparison = 0; break;
      case '^': Comparison = 10; break;
      case '{': Comparison = 2; break;
      case '}': Comparison = 3; break;
      case '~': Comparison = 8; break;
      default: ends = false; break;
    }
    if (ends) {
      end = i + 1;
      break;
    }
  }
  // If no comparison sign turned up, end is still kPrefixScan and that many leading characters go,
  // or the whole of a shorter text.
  Text.erase(0, end);
  Text = Trim(Text);
}

bool RuleDisabled(const std::string& FlagsText) {
  size_t Start = 0;
  // With "<=" an empty text still gives one empty item. The loop ends because Start moves past the
  // size after the last item.
  while (Start <= FlagsText.size()) {
    size_t Comma = FlagsText.find(',', Start);
    if (Comma == std::string::npos) Comma = FlagsText.size();
    const std::string Item = Trim(FlagsText.substr(Start, Comma - Start));
    if (!Item.empty() && LowerCaseChar(Item[0]) == 'x') return true;
    Start = Comma + 1;
  }
  return false;
}

void ParseRuleFlags(const std::string& Flags, TBWFlags& Result) {
  Result = TBWFlags();
  // Switched off as the rule engine reads it (items trimmed).
  Result.Disabled = RuleDisabled(Flags);
  size_t start = 0;
  while (start <= Flags.size()) {
    size_t comma = Flags.find(',', start);
    if (comma == std::string::npos) comma = Flags.size();
    // Items are split before decoding, so an encoded comma stays inside its value. They are not
    // trimmed: " C" matches no letter below, while RuleDisabled accepts " X".
    const std::string item = Flags.substr(start, comma - start);
    start = comma + 1;
    if (item.empty()) continue;
    // Only the first letter selects the flag, and a repeated flag with a value overwrites the
    // earlier one.
    switch (item[0]) {
      case 'C': case 'c': Result.Continue = true; break;
      case 'E': case 'e': Result.Encrypt = true; break;
      case 'X': case 'x': Result.Disabled = true; break;
      case 'F': case 'f': Result.ForwardTo = URLDecodeText(FlagValue(item), false); break;
      case 'M': case 'm': Result.MessageText = URLDecodeText(FlagValue(item), false); break;
      case 'O': case 'o': Result.MoveToFolder = URLDecodeText(FlagValue(item), false); break;
      case 'P': case 'p': Result.CopyToFolder = URLDecodeText(FlagValue(item), false); break;
      case 'T': case 't': Result.Title = URLDecodeText(FlagValue(item), false); break;
      // Header text keeps every "=" after the first, unlike the texts read with FlagValue.
      case 'H': case 'h': Result.Header = URLDecodeText(AfterFirstEquals(item), false); break;
      case 'G': case 'g': Result.Flags = TextToNum(AfterFirstEquals(item)); break;
      case 'Y': case 'y': Result.Priority = TextToNum(AfterFirstEquals(item)); break;
      default: break;
    }
  }
}

bool ParseRuleLine(const std::string& Line, uint8_t CurrentAction, TContentFilterItem& Item) {
  Item = TContentFilterItem();
  std::string value;
  std::string flagsText;
  uint8_t action = 0;
  // SplitRuleAction may change the section's action, so it gets a copy; a bare digit line leaves
  // the caller's value alone and yields an item without conditions.
  uint8_t current = CurrentAction;
  const int32_t kind = SplitRuleAction(Line, value, action, current, flagsText);
  TBWFlags flags;
  ParseRuleFlags(flagsText, flags);

  Item.Title = CutTitle(flags.Title);
  Item.Active = !flags.Disabled;
  TContentFilterActions& a = Item.Actions;
  switch (action) {
    case 0: a.Reject = true; break;
    case 1: a.Accept = true; break;
    case 2: a.Delete = true; break;
    case 3: a.MarkSpam = 1; break;
    case 5: a.MarkSpam = 2; break;
    default: break;
  }
  a.ContinueProcessing = flags.Continue;
  // A message is taken over only beside a forward address, so "M=" without a non-empty "F=" has no
  // effect.
  if (!flags.ForwardTo.empty()) {
    a.Forward = flags.ForwardTo;
    if (!flags.MessageText.empty()) {
      const TMessageParts parts = SplitMessageText(flags.MessageText);
      a.SendMessage = true;
      a.SendFrom = parts.From;
      a.SendTo = parts.To;
      a.SendSubject = parts.Subject;
      a.SendMsg = parts.Msg;
    }
  }
  a.MoveToFolderSet = !flags.MoveToFolder.empty();
  a.MoveToFolder = flags.MoveToFolder;
  a.CopyToFolderSet = !flags.CopyToFolder.empty();
  a.CopyToFolder = flags.CopyToFolder;
  a.Encrypt = flags.Encrypt;
  a.Priority = flags.Priority;
  a.Flags = flags.Flags;
  a.HeaderValue = flags.Header;
  a.Header = !flags.Header.empty();

  if (kind == 1) {
    TContentFilterCondition c;
    // Kind 29 marks a plain entry; the whole value is stored without any prefix parsing.
    c.HeaderType = 29;
    c.Contain = value;
    Item.Conditions.push_back(std::move(c));
  } else if (kind == 2) {
    for (TRuleConditionText& c : SplitConditionValue(value)) AddCondition(std::move(c.Text), c.And, Item);
  }
  return true;
}

// Cuts at each separator and reads the joining sign for the part that follows: "R~a{(0)=&}S~b"
// gives "R~a" and "S~b", both with And true. A sign other than "&" means or. The first part has no
// sign and counts as and.
std::vector<TRuleConditionText> SplitConditionValue(const std::string& Value) {
  std::vector<TRuleConditionText> result;
  size_t start = 0;
  bool isAnd = true;
  for (;;) {
    const size_t sep = Value.find(kSeparatorStart, start);
    if (sep == std::string::npos) {
      result.push_back({isAnd, Value.substr(start)});
      return result;
    }
    result.push_back({isAnd, Value.substr(start, sep - start)});
    const size_t signAt = sep + 5;
    isAnd = signAt < Value.size() && Value[signAt] == '&';
    start = sep + kSeparatorLength;
    // A separator cut off at the end of the text would put start past the end, where substr
    // throws; the clamp gives an empty last part instead.
    if (start > Value.size()) start = Value.size();
  }
}

// Line is filled even when the result is false; false means that reading it back would not give
// the same item, so a caller must check before replacing anything with it.
bool WriteRuleLine(const TContentFilterItem& Item, std::string& Line) {
  const TContentFilterActions& a = Item.Actions;
  bool held = true;
  char digit = '4';
  // One digit holds one action, so with several set the first in this order is written.
  if (a.Reject) digit = '0';
  else if (a.Accept) digit = '1';
  else if (a.Delete) digit = '2';
  else if (a.MarkSpam == 1) digit = '3';
  else if (a.MarkSpam == 2) digit = '5';

  std::string flags;
  if (!Item.Active) flags += "X,";
  // The title as a rule keeps it (a longer one is cut when read).
  if (!Item.Title.empty()) flags += "T=" + URLEncodeText(CutTitle(Item.Title)) + ",";
  if (a.ContinueProcessing) flags += "C,";
  std::string forward = a.Forward;
  if (a.SendMessage) {
    const std::string text = "From: " + a.SendFrom + "\r\nTo: " + a.SendTo + "\r\nSubject: " + a.SendSubject +
                             "\r\n\r\n" + a.SendMsg + "\r\n";
    flags += "M=" + URLEncodeText(text) + ",";
    // Checked with the parser's own function: a field with outer blanks or a line break comes back
    // different and makes the result false.
    const TMessageParts back = SplitMessageText(text);
    if (back.From != a.SendFrom || back.To != a.SendTo || back.Subject != a.SendSubject || back.Msg != a.SendMsg)
      held = false;
    // ParseRuleLine drops a message without a forward address, so "F=" needs some text, if only
    // ";".
    if (forward.empty()) forward = a.SendTo.empty() ? std::string(";") : a.SendTo;
  }
  if (!forward.empty()) flags += "F=" + URLEncodeText(forward) + ",";
  if (a.MoveToFolderSet) flags += "O=" + URLEncodeText(a.MoveToFolder) + ",";
  if (a.CopyToFolderSet) flags += "P=" + URLEncodeText(a.CopyToFolder) + ",";
  if (a.Encrypt) flags += "E,";
  // Negative numbers are written too: a line read back keeps them.
  if (a.Priority != 0) flags += "Y=" + std::to_string(a.Priority) + ",";
  if (a.Flags != 0) flags += "G=" + std::to_string(a.Flags) + ",";
  if (a.Header) flags += "H=" + URLEncodeText(a.HeaderValue) + ",";
  // An empty folder or header text reads back as not set.
  if ((a.MoveToFolderSet && a.MoveToFolder.empty()) || (a.CopyToFolderSet && a.CopyToFolder.empty()) ||
      (a.Header && a.HeaderValue.empty()))
    held = false;
  if (!flags.empty()) {
    // Each flag ends with a comma; the last one is removed before the brackets are added.
    flags.pop_back();
    flags = "(" + flags + ")";
  }

  Line.assign(1, digit);
  const TContentFilterConditions& conditions = Item.Conditions;
  if (conditions.empty()) {
    // A line "N(flags):" would read back as an empty plain entry.
    if (flags.empty()) return held;
    Line += flags + ":";
    return false;
  }

  // A plain entry: one kind-29 condition, written with the item's flags.
  if (conditions.front().Expression == 0 && conditions.front().HeaderType == 29) {
    const std::string& entry = conditions.front().Contain;
    Line += flags + ":" + entry;
    if (conditions.size() > 1) held = false;
    // The reader would take such an entry for a condition, trim it, or see a second line.
    if (entry.empty() || HasConditionSigns(entry) || HoldsLineBreak(entry) || !IsTrimmed(entry)) held = false;
    return held;
  }

  Line += flags + ":";
  for (size_t i = 0; i < conditions.size(); ++i) {
    const TContentFilterCondition& c = conditions[i];
    if (c.Expression == 0 && c.HeaderType == 29) {
      // A plain entry cannot stand beside other conditions: the line ends with it.
      Line.assign(1, digit);
      Line += ":" + c.Contain;
      return false;
    }
    uint8_t kind = 0;
    std::string value;
    if (!ConditionKindAndValue(c, kind, value)) held = false;
    // The first condition's And is not written; SplitConditionValue always gives the first part
    // true.
    if (i > 0) Line += c.And ? kConditionAnd : kConditionOr;
    Line += ConditionKindText(kind, true);
    // Flags past the three signs would be lost ("$$" reads as 2, written "#").
    if (c.Case > 7) held = false;
    if (c.Case & 1) Line += '$';
    if (c.Case & 2) Line += '#';
    if (c.Case & 4) Line += '%';
    // Two negations cancel: code 9 with LogicalNot set gets no "!" and so reads back as the
    // positive code 8.
    if (IsNegativeComparison(c.ContainType) != c.LogicalNot) Line += '!';
    const std::string sign = ComparisonText(c.ContainType, true);
    // Only codes above 13 have no sign.
    if (sign.empty()) held = false;
    // The sign "{" and a value starting "(0)=" would make a separator too.
    if ((sign + value).find(kSeparatorStart) != std::string::npos) held = false;
    Line += sign + value;
  }
  return held;
}

// Gives an empty text for a kind without a row in kKinds; WriteRuleLine relies on
// ConditionKindAndValue to report that case.
std::string ConditionKindText(uint8_t Kind, bool AsLetter) {
  const TKindEntry* k = KindByCode(Kind);
  if (k == nullptr) return std::string();
  return AsLetter ? std::string(1, k->Letter) : std::string(k->Name);
}

std::string ComparisonText(uint8_t Comparison, bool AsSign) {
  struct TEntry {
    char Sign;
    const char* Name;
  };
  // Indexed by the comparison code, so the order is fixed. A negative code has the same sign and
  // name as its positive partner; the negation has to be shown separately, as WriteRuleLine does
  // with "!".
  static constexpr TEntry kCodes[14] = {
      {'=', "is string"}, {'=', "is string"},   {'{', "starts with"}, {'}', "ends with"},
      {'~', "contains"},  {'~', "contains"},    {'{', "starts with"}, {'}', "ends with"},
      {'~', "contains"},  {'~', "contains"},    {'^', "regex"},       {'^', "regex"},
      {'&', "contains list from file or pattern"}, {'&', "contains list from file or pattern"},
  };
  if (Comparison > 13) return std::string();
  return AsSign ? std::string(1, kCodes[Comparison].Sign) : std::string(kCodes[Comparison].Name);
}

// Takes the raw value and replaces it with display text, so the result must not be passed in
// again. ShowComparison tells the caller whether a comparison name belongs in front.
void FormatConditionValue(uint8_t Kind, bool& ShowComparison, bool& Quote, std::string& Value) {
  ShowComparison = true;
  Quote = true;
  switch (Kind) {
    // For these kinds the name alone is shown; with kind 32 this also hides its number and text.
    case 14:
    case 20:
    case 23:
    case 25:
    case 28:
    case 32:
      ShowComparison = false;
      Quote = false;
      Value.clear();
      break;
    // A plain entry has no comparison to show but keeps its quotes.
    case 29:
      ShowComparison = false;
      break;
    case 26:
    case 27:
      ShowComparison = false;
      Quote = false;
      Value = std::string(Kind == 26 ? "< " : "> ") + FormatByteSize(TextToNum(Value));
      break;
    case 31: {
      ShowComparison = false;
      Quote = false;
      const int64_t n = TextToNum(Value);
      // Scores are stored in hundredths: -250 is shown as "< " and 2.5, formatted with two digits.
      Value = std::string(n < 0 ? "< " : "> ") + FloatToTextDigits(static_cast<double>(n < 0 ? -n : n) / 100, 2);
      break;
    }
    default:
      break;
  }
  if (Quote) Value = "\"" + Value + "\"";
}

}  // namespace qz
