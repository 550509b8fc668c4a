/*
 * Supplies stateless helpers for byte strings: trimming, tokens, splitting, searching, wildcards,
 * padding, line editing, comment removal and UTF-16/UTF-8 conversion. Search results and CopyRange
 * use 1-based positions, with 0 for "not found", while token and line indexes start at 0. Upper
 * and lower case cover A-Z only, so folding never changes a text's length. Several public
 * functions are thin fronts: the token functions end in GetTokenEx, the two splitters in
 * SplitText, the line functions in SplitLines, and the word-list and comment-sign searches in
 * FindTextFrom.
 */
#include "base/StringUnit.h"

#include <cstring>

namespace qz {

namespace {

// The cast matters where char is signed: bytes from 0x80 up would be negative there and be trimmed
// as if they were blanks.
inline bool IsTrimByte(char c) { return static_cast<unsigned char>(c) <= 32; }

// Narrower than IsTrimByte: NUL, form feed and other control bytes are not blanks here, so the
// TrimBlanks functions keep them.
inline bool IsBlank(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

inline bool IsAsciiAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

inline char UpperCaseChar(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

std::string UpperCaseText(std::string s) {
  for (char& c : s) c = UpperCaseChar(c);
  return s;
}

std::string LowerCaseText(std::string s) {
  for (char& c : s) c = LowerCaseChar(c);
  return s;
}

// Every run of two or more Sep reduced to one.
std::string CollapseSeparators(const std::string& text, char sep) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Comparing with the last byte written, not the last read, keeps the first separator of a run:
    // "a,,,b" gives "a,b", and a leading run leaves one separator.
    if (c == sep && !out.empty() && out.back() == sep) continue;
    out += c;
  }
  return out;
}

// The one worker of SplitToList and SplitToArray: calls add(item) per item.
template <typename AddItem>
bool SplitText(const std::string& text, char sep, bool trimItems, AddItem add) {
  // An empty text yields no items and False; any other text yields True, even when trimming drops
  // every item.
  if (text.empty()) return false;
  auto emit = [&](std::string item) {
    if (trimItems) {
      item = Trim(item);
      if (item.empty()) return;
    }
    add(std::move(item));
  };
  size_t start = 0;
  const size_t n = text.size();
  for (size_t i = 0; i < n; ++i) {
    if (text[i] == sep) {
      emit(text.substr(start, i - start));
      // A separator at the very end closes its item and starts no new one: "a,b," gives "a" and
      // "b", while "a,,b" gives three items, the middle one empty unless items are trimmed.
      start = i + 1;
    } else if (i == n - 1) {
      emit(text.substr(start));
    }
  }
  return true;
}

// The text's LF-ended lines; with keepTail a non-empty rest after the last LF
// is one more line. Lines keep their CR (callers trim).
std::vector<std::string> SplitLines(const std::string& text, bool keepTail) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t lf = text.find('\n'); lf != std::string::npos; lf = text.find('\n', start)) {
    // start stays just behind the last LF, so a text ending in LF has no tail: "a\nb\n" is two
    // lines with or without keepTail.
    lines.push_back(text.substr(start, lf - start));
    start = lf + 1;
  }
  if (keepTail && start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// Matches Text[ti..] against Pattern[pi..] for every ti and pi, from the ends
// backwards, one pattern column at a time: O(n*m) time, O(n) memory. The
// rules: a rest of pattern that is exactly "*" matches anything; an exhausted
// text matches only an exhausted pattern; '*' matches here with the rest of
// the pattern or eats one character and stays; '?' eats any one character.
bool WildMatchP(const char* text, const char* pattern) {
  const size_t n = std::strlen(text);
  const size_t m = std::strlen(pattern);
  // next[i] = match(text[i..], pattern[j+1..]); cur[i] = match(text[i..], pattern[j..]).
  std::vector<char> next(n + 1), cur(n + 1);
  for (size_t i = 0; i <= n; ++i) next[i] = (i == n);  // j = m: exhausted pattern
  for (size_t jj = m; jj-- > 0;) {
    const char pc = pattern[jj];
    const bool loneStar = (pc == '*' && jj + 1 == m);
    // Set before the inner loop because the '*' case reads cur[i + 1], and for i = n - 1 that is
    // this cell.
    cur[n] = loneStar;  // exhausted text: only "*" is left over from here on
    for (size_t i = n; i-- > 0;) {
      if (loneStar)
        cur[i] = true;
      else if (pc == '*')
        cur[i] = next[i] || cur[i + 1];
      else if (pc == '?' || pc == text[i])
        cur[i] = next[i + 1];
      else
        cur[i] = false;
    }
    // The finished column becomes the "next" one for the pattern character to its left. The old
    // column is reused as cur and fully overwritten, and after the last swap the answer for the
    // whole text is in next[0].
    next.swap(cur);
  }
  return next[0] != 0;
}

}  // namespace

// ---- TStringBufferList -----------------------------------------------------

std::string TStringBufferList::GetText() const {
  // Adds up the sizes first so that the result is allocated once, however many pieces there are.
  size_t total = 0;
  for (const Item& item : FItems) total += item.S.size();
  std::string result;
  result.reserve(total);
  for (const Item& item : FItems) result += item.S;
  return result;
}

// ---- trimming ----------------------------------------------------------------

std::string Trim(const std::string& text) {
  size_t b = 0, e = text.size();
  while (b < e && IsTrimByte(text[b])) ++b;
  while (e > b && IsTrimByte(text[e - 1])) --e;
  return text.substr(b, e - b);
}

std::string TrimLeft(const std::string& text) {
  size_t b = 0;
  while (b < text.size() && IsTrimByte(text[b])) ++b;
  return text.substr(b);
}

std::string TrimRight(const std::string& text) {
  size_t e = text.size();
  while (e > 0 && IsTrimByte(text[e - 1])) --e;
  return text.substr(0, e);
}

std::string TrimBlanks(const std::string& text) {
  size_t b = 0, e = text.size();
  while (b < e && IsBlank(text[b])) ++b;
  while (e > b && IsBlank(text[e - 1])) --e;
  return text.substr(b, e - b);
}

std::string TrimBlanksRight(const std::string& text) {
  size_t e = text.size();
  while (e > 0 && IsBlank(text[e - 1])) --e;
  return text.substr(0, e);
}

// ---- tokens, split, join -----------------------------------------------------

std::string GetToken(const std::string& Text, int32_t Index, char Sep, bool ToEnd, bool NoTrimText,
                     bool NoTrimToken) {
  return GetTokenEx(Text, Index, false, Sep, ToEnd, NoTrimText, NoTrimToken);
}

std::string GetTokenCollapsed(const std::string& Text, int32_t Index, char Sep, bool ToEnd, bool NoTrimText,
                              bool NoTrimToken) {
  return GetTokenEx(Text, Index, true, Sep, ToEnd, NoTrimText, NoTrimToken);
}

std::string GetTokenEx(const std::string& Text, int32_t Index, bool Collapse, char Sep, bool ToEnd,
                       bool NoTrimText, bool NoTrimToken) {
  if (Text.empty() || Index < 0) return "";
  std::string text = Collapse ? CollapseSeparators(Text, Sep) : Text;
  // Trimming happens before fields are counted, so with a blank or tab as Sep the leading
  // separators vanish and do not produce empty first fields. Pass NoTrimText where field positions
  // must be kept.
  if (!NoTrimText) text = Trim(text);
  if (text.empty()) return "";
  // One pass: fieldStart is the position after the last counted separator.
  size_t fieldStart = 0;
  int32_t seps = 0;
  size_t i = 0;
  for (; i < text.size(); ++i) {
    if (text[i] != Sep) continue;
    // Leaves i on the closing separator, or at the end of the text for the last field. For "a,b,c"
    // and Index 1, fieldStart is 2 and i stops at 3, giving "b"; with ToEnd the result is "b,c".
    if (seps == Index) break;  // the separator that ends field Index
    ++seps;
    fieldStart = i + 1;
  }
  // Fewer separators than Index means the field does not exist; the caller gets the same "" as for
  // an empty field.
  if (seps < Index) return "";
  std::string field = ToEnd ? text.substr(fieldStart) : text.substr(fieldStart, i - fieldStart);
  return NoTrimToken ? field : Trim(field);
}

bool SplitToList(const std::string& Text, char Sep, TStringList*& List, bool TrimItems) {
  // A null List is filled with a new list that is left to the caller. An existing one is emptied
  // first, even when Text is empty and the result is False.
  if (List == nullptr)
    List = new TStringList();
  else
    List->Clear();
  TStringList* target = List;
  return SplitText(Text, Sep, TrimItems, [target](std::string item) { target->Add(item); });
}

bool SplitToArray(const std::string& Text, char Sep, TStringArray& Items, bool TrimItems) {
  Items.clear();
  return SplitText(Text, Sep, TrimItems, [&Items](std::string item) { Items.push_back(std::move(item)); });
}

std::string JoinArray(const TStringArray& Items, const std::string& Sep, bool CutLast) {
  if (Items.empty()) return "";
  size_t total = 0;
  for (const std::string& item : Items) total += item.size() + Sep.size();
  std::string result;
  result.reserve(total);
  for (const std::string& item : Items) {
    result += item;
    result += Sep;
  }
  // The loop puts Sep after every item, the last included, and this takes that one off. The early
  // return for an empty array guarantees there is one to remove.
  if (CutLast) result.resize(result.size() - Sep.size());
  return result;
}

// ---- replace and search ------------------------------------------------------

std::string ReplaceText(const std::string& Text, const std::string& Find, const std::string& Replacement,
                        int32_t Flags) {
  if (Find.empty() || Text.empty()) return Text;
  const bool all = (Flags & rfReplaceAll) != 0;
  const bool ignoreCase = (Flags & rfIgnoreCase) != 0;
  // The search runs on folded copies but the output is copied from Text, so unreplaced parts keep
  // their letter case. That works only because folding keeps every byte at its position.
  const std::string haystack = ignoreCase ? UpperCaseText(Text) : Text;
  const std::string needle = ignoreCase ? UpperCaseText(Find) : Find;
  std::string result;
  size_t from = 0;
  while (from <= haystack.size()) {
    size_t at = haystack.find(needle, from);
    if (at == std::string::npos) break;
    result.append(Text, from, at - from);
    result += Replacement;
    // Continues behind the match in the source, so the replacement is never searched itself:
    // replacing "a" by "aa" ends, and "aaa" with "aa" replaced by "b" gives "ba".
    from = at + needle.size();
    if (!all) break;
  }
  result.append(Text, from, std::string::npos);
  return result;
}

void ReplaceInPlace(std::string& Text, const std::string& Find, const std::string& Replacement,
                    bool CaseSensitive, bool ReplaceAll) {
  int32_t flags = (ReplaceAll ? rfReplaceAll : 0) | (CaseSensitive ? 0 : rfIgnoreCase);
  Text = ReplaceText(Text, Find, Replacement, flags);
}

int32_t FindTextFrom(const std::string& Sub, const std::string& Text, int32_t StartPos, int32_t EndPos,
                     bool WholeWord) {
  const int64_t len = static_cast<int64_t>(Text.size());
  const int64_t subLen = static_cast<int64_t>(Sub.size());
  if (subLen == 0 || len == 0) return 0;
  // A StartPos of 0 or less means the beginning, an EndPos of 0 or less, or past the text, means
  // its end. Both bounds are inclusive.
  int64_t start = StartPos <= 0 ? 1 : StartPos;
  int64_t end = (EndPos <= 0 || EndPos > len) ? len : EndPos;
  if (end < start) return 0;
  for (int64_t p = start; p <= len; ++p) {  // p is 1-based
    if (Text[static_cast<size_t>(p - 1)] != Sub[0]) continue;
    // Later positions leave even less room, so the search can stop here.
    if (len - p + 1 < subLen) return 0;
    if (Text.compare(static_cast<size_t>(p - 1), static_cast<size_t>(subLen), Sub) != 0) continue;
    const int64_t matchEnd = p + subLen - 1;
    if (WholeWord) {
      // Index p - 2 is the character before the match, and index matchEnd the one after it. The
      // range limits count as word boundaries: "cat" in "concat cat" is found at 8 from position
      // 1, but at 4 when StartPos is 4.
      if (p > start && IsAsciiAlnum(Text[static_cast<size_t>(p - 2)])) continue;
      if (matchEnd < end && IsAsciiAlnum(Text[static_cast<size_t>(matchEnd)])) continue;
    }
    // The first accepted match decides. If it runs past end, any later one would end further on
    // still, so the answer is 0.
    return matchEnd <= end ? static_cast<int32_t>(p) : 0;
  }
  return 0;
}

int32_t LastCharPos(char Ch, const std::string& Text) {
  size_t at = Text.rfind(Ch);
  return at == std::string::npos ? 0 : static_cast<int32_t>(at + 1);
}

// N counts from 0. With too few occurrences the result is the position of the last one, not 0: for
// '.' in "a.b.c", N = 1 and N = 5 both give 4. Only a text without Ch gives 0.
int32_t NthCharPos(char Ch, const std::string& Text, int32_t N) {
  int32_t last = 0;
  int32_t seen = 0;
  for (size_t i = 0; i < Text.size(); ++i) {
    if (Text[i] != Ch) continue;
    last = static_cast<int32_t>(i + 1);
    if (seen == N) return last;
    ++seen;
  }
  return last;
}

int32_t CharCount(const std::string& Text, char Ch) {
  int32_t count = 0;
  for (char c : Text)
    if (c == Ch) ++count;
  return count;
}

std::string CopyRange(const std::string& Text, int32_t FromPos, int32_t ToPos) {
  // Both ends are included, so 2 to 4 of "abcdef" is "bcd". Computed in 64 bits because the
  // difference of two extreme positions would overflow 32.
  const int64_t count = static_cast<int64_t>(ToPos) - FromPos + 1;
  if (count < 1) return "";
  const int64_t from = FromPos < 1 ? 1 : FromPos;
  if (from > static_cast<int64_t>(Text.size())) return "";
  return Text.substr(static_cast<size_t>(from - 1), static_cast<size_t>(count));
}

// Tests the suffix against the first Len characters as if Text ended there: "bc" fits "abcdef" at
// Len 3. An empty suffix fits at any valid Len.
bool EndsWithAt(const std::string& Suffix, const std::string& Text, int32_t Len) {
  if (Len < 0 || static_cast<size_t>(Len) > Text.size()) return false;
  if (static_cast<size_t>(Len) < Suffix.size()) return false;
  return Text.compare(static_cast<size_t>(Len) - Suffix.size(), Suffix.size(), Suffix) == 0;
}

bool ContainsAnyWord(const std::string& List, const std::string& Text, bool CaseSensitive, bool WholeWord,
                     char Sep) {
  const std::string list = CaseSensitive ? List : LowerCaseText(List);
  const std::string text = CaseSensitive ? Text : LowerCaseText(Text);
  // Without a separator the whole list is one search text and is not trimmed; items of a real list
  // are trimmed and blank ones skipped.
  if (list.find(Sep) == std::string::npos) return FindTextFrom(list, text, 1, 0, WholeWord) > 0;
  size_t start = 0;
  while (true) {
    size_t at = list.find(Sep, start);
    std::string item = Trim(list.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (!item.empty() && FindTextFrom(item, text, 1, 0, WholeWord) > 0) return true;
    if (at == std::string::npos) return false;
    start = at + 1;
  }
}

bool WildMatch(const std::string& Text, const std::string& Pattern) {
  // Without wildcards this is a plain, case-sensitive comparison of all bytes. The matcher takes C
  // strings, so with wildcards both texts end at their first NUL.
  if (Pattern.find_first_of("*?") == std::string::npos) return Text == Pattern;
  return WildMatchP(Text.c_str(), Pattern.c_str());
}

// ---- padding and character tests --------------------------------------------

std::string PadLeftTo(const std::string& Text, uint16_t Width, char Fill, bool Cut) {
  if (Text.size() < Width) return std::string(Width - Text.size(), Fill) + Text;
  // Cutting keeps the beginning of the text, here as well as in PadRightTo; only the side of the
  // filling differs.
  if (Cut && Text.size() > Width) return Text.substr(0, Width);
  return Text;
}

std::string PadRightTo(const std::string& Text, uint16_t Width, char Fill, bool Cut) {
  if (Text.size() < Width) return Text + std::string(Width - Text.size(), Fill);
  if (Cut && Text.size() > Width) return Text.substr(0, Width);
  return Text;
}

// Mode 0 looks for bytes from 0x80 up, 1 for control bytes below 0x20 (tab and line ends
// included), 2 for either. Any other mode finds nothing, and 0x7F is never reported.
bool HasSpecialChars(const std::string& Text, uint8_t Mode) {
  for (char ch : Text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if ((Mode == 0 || Mode == 2) && c >= 0x80) return true;
    if ((Mode == 1 || Mode == 2) && c < 0x20) return true;
  }
  return false;
}

bool HasSpecialCharsP(const char* Text, uint8_t Mode) {
  if (Text == nullptr) return false;
  return HasSpecialChars(std::string(Text), Mode);
}

char LowerCaseChar(char Ch) { return (Ch >= 'A' && Ch <= 'Z') ? static_cast<char>(Ch + 32) : Ch; }

std::string ChunkText(const std::string& Text, const std::string& Prefix, const std::string& Suffix,
                      int32_t Width) {
  if (Width <= 0) return Text;
  const size_t w = static_cast<size_t>(Width);
  // Rounded up, used only to size the buffer: 10 characters at width 4 make 3 pieces. An empty
  // text makes none, so it gets neither Prefix nor Suffix.
  const size_t pieces = (Text.size() + w - 1) / w;
  std::string result;
  result.reserve(Text.size() + pieces * (Prefix.size() + Suffix.size()));
  for (size_t at = 0; at < Text.size(); at += w) {
    result += Prefix;
    result.append(Text, at, w);
    result += Suffix;
  }
  return result;
}

// ---- lines -----------------------------------------------------------------

void GetLineAt(const std::string& Text, std::string& Line, int32_t Index) {
  Line.clear();
  if (Index < 0) return;
  std::vector<std::string> lines = SplitLines(Text, true);
  if (static_cast<size_t>(Index) < lines.size()) Line = Trim(lines[static_cast<size_t>(Index)]);
}

// Rebuilds the whole text: each kept line is trimmed and ends in CR LF. This happens even when
// Index matches no line, so indentation is lost in any case.
void DeleteLineAt(std::string& Text, int32_t Index) {
  std::vector<std::string> lines = SplitLines(Text, true);
  std::string result;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (Index >= 0 && i == static_cast<size_t>(Index)) continue;
    result += Trim(lines[i]);
    result += "\r\n";
  }
  Text = result;
}

void SetLineAt(std::string& Text, const std::string& NewLine, int32_t Index) {
  std::vector<std::string> lines = SplitLines(Text, true);
  if (lines.empty()) lines.emplace_back();  // an empty text is one empty line
  std::string result;
  for (size_t i = 0; i < lines.size(); ++i) {
    // NewLine goes in untrimmed, while the other lines are trimmed. An Index beyond the last line
    // adds nothing.
    result += (Index >= 0 && i == static_cast<size_t>(Index)) ? NewLine : Trim(lines[i]);
    result += "\r\n";
  }
  Text = result;
}

// ---- comments ----------------------------------------------------------------

std::string StripComments(const std::string& Line) {
  std::string line = Line;
  if (line.find("// ") != std::string::npos) CutAtCommentSign(line, "// ");
  if (line.find('#') != std::string::npos) CutAtCommentSign(line, "#");
  size_t open = line.find("/*");
  if (open != std::string::npos) {
    size_t close = line.find("*/");
    // An unclosed "/*" or a "*/" before it deletes nothing.
    if (close != std::string::npos && close + 2 > open) line.erase(open, close + 2 - open);
    line = Trim(line);
  }
  return line;
}

void CutAtCommentSign(std::string& Line, const std::string& Sign) {
  if (Sign.empty()) return;
  int32_t from = 1;
  while (true) {
    int32_t at = FindTextFrom(Sign, Line, from, 0, false);
    if (at == 0) return;
    const size_t after = static_cast<size_t>(at - 1) + Sign.size();
    if (after < Line.size() && Line[after] == Sign[0]) {
      // Escaped: the doubled sign stands for one literal copy.
      Line.erase(static_cast<size_t>(at - 1), Sign.size());
      // Resumes behind the copy that was kept, otherwise it would be taken for a comment sign
      // next. "a ## b # c" with "#" becomes "a # b # c", the search goes on from position 4, finds
      // the sign at 7, and the result is "a # b".
      from = at + static_cast<int32_t>(Sign.size());
      continue;
    }
    Line = Trim(Line.substr(0, static_cast<size_t>(at - 1)));
    return;
  }
}

// ---- wide text -----------------------------------------------------------------

std::u16string BytesToWideText(const std::string& Data, bool BigEndian) {
  std::u16string result;
  result.reserve(Data.size() / 2);
  // The bound i + 1 drops an odd last byte. Bytes 20 AC give U+20AC when BigEndian is set and
  // U+AC20 when not.
  for (size_t i = 0; i + 1 < Data.size(); i += 2) {
    const unsigned b0 = static_cast<unsigned char>(Data[i]);
    const unsigned b1 = static_cast<unsigned char>(Data[i + 1]);
    result += static_cast<char16_t>(BigEndian ? (b0 << 8 | b1) : (b1 << 8 | b0));
  }
  return result;
}

std::string WideTextToBytes(const std::u16string& Text, bool BigEndian) {
  std::string result;
  result.reserve(Text.size() * 2);
  for (char16_t ch : Text) {
    const char hi = static_cast<char>(ch >> 8);
    const char lo = static_cast<char>(ch & 0xFF);
    result += BigEndian ? hi : lo;
    result += BigEndian ? lo : hi;
  }
  return result;
}

std::u16string UTF8ToWideText(const std::string& Text) {
  std::u16string result;
  result.reserve(Text.size());
  const size_t n = Text.size();
  auto at = [&Text](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(Text[i])); };
  size_t i = 0;
  while (i < n) {
    const uint32_t lead = at(i);
    if (lead < 0x80) {
      result += static_cast<char16_t>(lead);
      i += 1;
    } else if ((lead & 0x20) == 0) {
      // Here and in the longer forms, a sequence cut off by the end of the text stops the
      // conversion, and what was decoded before it is returned.
      if (i + 1 >= n) break;
      result += static_cast<char16_t>(((lead & 0x3F) << 6) | (at(i + 1) & 0x3F));
      i += 2;
    } else if ((lead & 0xF0) != 0xF0) {
      if (i + 2 >= n) break;
      // The final mask removes the marker bits of the lead byte: for E2 82 AC the shifted lead is
      // 0xE2000, of which 0x2000 remains, and the other two bytes add 0x80 and 0x2C to make
      // U+20AC.
      result += static_cast<char16_t>(((lead << 12) | ((at(i + 1) & 0x3F) << 6) | (at(i + 2) & 0x3F)) & 0xFFFF);
      i += 3;
    } else {
      // Four-byte sequence: a character beyond the 16-bit range, written as
      // a surrogate pair.
      if (i + 3 >= n) break;
      uint32_t cp = ((lead & 0x07) << 18) | ((at(i + 1) & 0x3F) << 12) | ((at(i + 2) & 0x3F) << 6) |
                    (at(i + 3) & 0x3F);
      if (cp < 0x10000) {
        result += static_cast<char16_t>(cp);
      } else if (cp > 0x10FFFF) {
        result += u'\uFFFD';
      } else {
        // A pair carries 20 bits above 0x10000, ten in each half. F0 9F 98 80 is 0x1F600; less
        // 0x10000 that is 0xF600, which gives D83D and DE00.
        cp -= 0x10000;
        result += static_cast<char16_t>(0xD800 | (cp >> 10));
        result += static_cast<char16_t>(0xDC00 | (cp & 0x3FF));
      }
      i += 4;
    }
  }
  return result;
}

std::string WideTextToUTF8(const std::u16string& Text) {
  std::string result;
  // Three bytes per unit is the upper limit: a surrogate pair takes four bytes for two units.
  result.reserve(Text.size() * 3);
  const size_t n = Text.size();
  for (size_t i = 0; i < n; ++i) {
    uint32_t c = Text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && Text[i + 1] >= 0xDC00 && Text[i + 1] <= 0xDFFF) {
      // Undoes the split made in UTF8ToWideText: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
      // 0x1F600, written as F0 9F 98 80. The extra step of i skips the low half, which would
      // otherwise be written again by itself.
      c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<uint32_t>(Text[i + 1]) - 0xDC00);
      ++i;
      result += static_cast<char>(0xF0 | (c >> 18));
      result += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      result += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      result += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x80) {
      result += static_cast<char>(c);
    } else if (c < 0x800) {
      result += static_cast<char>(0xC0 | (c >> 6));
      result += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      // Lone surrogate halves are written one by one, like any other character.
      result += static_cast<char>(0xE0 | (c >> 12));
      result += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      result += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return result;
}

}  // namespace qz
