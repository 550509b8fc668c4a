// Text routines every other unit uses: the N-th field of a separated text,
// splitting and joining, replacing, bounded and whole-word search, wildcard
// matching, padding and trimming, lines of multi-line texts, comment
// stripping, and conversions between byte strings and wide (UTF-16) text.
//
// Texts are byte strings; positions are 1-based and 0 means "not found".
// Case-insensitive operations fold ASCII letters only. Two trims exist:
// Trim removes every byte 0..32 from both ends; TrimBlanks/TrimBlanksRight
// remove only TAB, LF, CR and space. None of these routines raises; results
// are new strings the caller owns (except SplitToList's new list, see there).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/rtl/Classes.h"

namespace qz {

using platform::TStringList;

using TStringArray = std::vector<std::string>;
// A counted string of at most 255 bytes; ShortStr cuts a longer text.
using TShortString = std::string;
inline TShortString ShortStr(const std::string& s) { return s.size() > 255 ? s.substr(0, 255) : s; }

// A string list whose Text is its items concatenated with no separator.
class TStringBufferList : public TStringList {
 public:
  std::string GetText() const override;
};

// Removes every byte 0..32 from both ends (TrimLeft/TrimRight: one end).
std::string Trim(const std::string& text);
std::string TrimLeft(const std::string& text);
std::string TrimRight(const std::string& text);
// Remove only TAB, LF, CR and space (both ends / the right end).
std::string TrimBlanks(const std::string& text);
std::string TrimBlanksRight(const std::string& text);

// ---- tokens, split, join ----------------------------------------------------
// The Index-th (0-based) field of Text split at Sep: the text is first
// trimmed (unless NoTrimText), field N starts after the N-th separator and
// ends before the next one (with ToEnd: at the end of the text, separators
// included), and the field is trimmed (unless NoTrimToken). '' for an empty
// text, a negative Index or fewer than Index separators.
std::string GetToken(const std::string& Text, int32_t Index, char Sep, bool ToEnd = false,
                     bool NoTrimText = false, bool NoTrimToken = false);
// As GetToken, after every run of two or more Sep was reduced to one (before
// the trim), so there are no empty fields between separators.
std::string GetTokenCollapsed(const std::string& Text, int32_t Index, char Sep, bool ToEnd = false,
                              bool NoTrimText = false, bool NoTrimToken = false);
// The worker of both; works on its own copy of Text.
std::string GetTokenEx(const std::string& Text, int32_t Index, bool Collapse, char Sep, bool ToEnd,
                       bool NoTrimText, bool NoTrimToken);

// Split Text at Sep into List (cleared first; a null List gets a new list the
// caller owns) or Items (emptied first). Every separator ends an item and so
// does the end of the text, so a leading Sep gives an empty first item and a
// trailing Sep no empty last item. With TrimItems items are trimmed and empty
// ones dropped. True when Text was not empty (even if nothing was kept).
bool SplitToList(const std::string& Text, char Sep, TStringList*& List, bool TrimItems);
bool SplitToArray(const std::string& Text, char Sep, TStringArray& Items, bool TrimItems);
// Every item followed by Sep; with CutLast the final Sep is dropped. '' for
// no items.
std::string JoinArray(const TStringArray& Items, const std::string& Sep, bool CutLast);

// ---- replace and search -----------------------------------------------------
constexpr int32_t rfReplaceAll = 1;
constexpr int32_t rfIgnoreCase = 2;
// Text with the first (rfReplaceAll: every) occurrence of Find replaced;
// rfIgnoreCase compares without ASCII case. Replacements are never searched
// again. An empty Find changes nothing.
std::string ReplaceText(const std::string& Text, const std::string& Find, const std::string& Replacement,
                        int32_t Flags);
// ReplaceText on Text itself.
void ReplaceInPlace(std::string& Text, const std::string& Find, const std::string& Replacement,
                    bool CaseSensitive, bool ReplaceAll);
// 1-based position of the first case-sensitive match of Sub that starts at
// or after StartPos (<= 0: 1) and ends at or before EndPos (<= 0 or past the
// end: the text's end); 0 when none. WholeWord skips a match with an ASCII
// letter or digit just before it (not checked at StartPos) or just after it
// (not checked at EndPos). Only the first match that passes is considered.
int32_t FindTextFrom(const std::string& Sub, const std::string& Text, int32_t StartPos, int32_t EndPos,
                     bool WholeWord);
// Position of the last Ch; 0 when absent.
int32_t LastCharPos(char Ch, const std::string& Text);
// Position of the N-th (0-based) Ch; the last one when there are fewer; 0 when none.
int32_t NthCharPos(char Ch, const std::string& Text, int32_t N);
// Number of occurrences of Ch.
int32_t CharCount(const std::string& Text, char Ch);
// Characters FromPos..ToPos inclusive: ToPos - FromPos + 1 characters from
// FromPos (below 1: from 1), cut at the end; '' for a count below 1.
std::string CopyRange(const std::string& Text, int32_t FromPos, int32_t ToPos);
// Whether the first Len characters of Text end with Suffix (case-sensitive).
// False when Len is shorter than Suffix, negative or longer than Text.
bool EndsWithAt(const std::string& Suffix, const std::string& Text, int32_t Len);
// Whether Text contains List (one item when it holds no Sep, used untrimmed)
// or any of List's Sep-separated, trimmed, non-empty items (FindTextFrom over
// the whole text with WholeWord). Unless CaseSensitive both are lower-cased.
bool ContainsAnyWord(const std::string& List, const std::string& Text, bool CaseSensitive, bool WholeWord,
                     char Sep);
// Case-sensitive wildcard match: '*' any run, '?' any one character; a
// pattern without either is an equality test. Pattern and text end at their
// first zero byte. A pattern rest of exactly "*" matches anything, but an
// exhausted text matches only an exhausted pattern otherwise ('ab' does not
// match 'ab**'). Time O(length(Text) x length(Pattern)).
bool WildMatch(const std::string& Text, const std::string& Pattern);

// ---- padding and character tests ------------------------------------------
// A shorter text filled with Fill up to Width in front (PadLeftTo) or at the
// end (PadRightTo); with Cut a longer text is cut to its first Width bytes.
std::string PadLeftTo(const std::string& Text, uint16_t Width, char Fill, bool Cut);
std::string PadRightTo(const std::string& Text, uint16_t Width, char Fill, bool Cut);
// Mode 0: a byte >= 0x80; 1: a byte < 0x20; 2: either; other modes: False.
// HasSpecialCharsP tests a zero-terminated text (null: False).
bool HasSpecialChars(const std::string& Text, uint8_t Mode);
bool HasSpecialCharsP(const char* Text, uint8_t Mode);
// 'A'..'Z' to 'a'..'z'; other characters unchanged.
char LowerCaseChar(char Ch);
// Text cut into pieces of Width bytes, each written as Prefix + piece +
// Suffix (the shorter last piece too); '' for an empty text; Width <= 0
// returns Text unchanged.
std::string ChunkText(const std::string& Text, const std::string& Prefix, const std::string& Suffix,
                      int32_t Width);

// ---- lines (a line ends with LF) -------------------------------------------
// Line = the Index-th (0-based) LF-ended line of Text, trimmed; '' when there
// is no such line. A non-empty rest after the last LF counts as the last
// line, as it does for DeleteLineAt and SetLineAt.
void GetLineAt(const std::string& Text, std::string& Line, int32_t Index);
// Text rebuilt from its lines, each trimmed and followed by CRLF, without
// line Index. A non-empty rest after the last LF counts as a last line and is
// kept like the others.
void DeleteLineAt(std::string& Text, int32_t Index);
// Text rebuilt from its lines (as DeleteLineAt), line Index replaced by
// NewLine as given. An empty text is one empty line; an Index past the last
// line replaces and adds nothing.
void SetLineAt(std::string& Text, const std::string& NewLine, int32_t Index);

// ---- comments ---------------------------------------------------------------
// Line without its "// " and "#" comments (CutAtCommentSign) and without
// the first "/* ... */" (then trimmed). A line without comment signs comes
// back unchanged and untrimmed.
std::string StripComments(const std::string& Line);
// Cuts Line at the first unescaped Sign and trims what is kept; a doubled
// sign is an escape and becomes one copy of the sign. Without an unescaped
// sign the line is left as it is (escapes undone, untrimmed).
void CutAtCommentSign(std::string& Line, const std::string& Sign);

// ---- wide text --------------------------------------------------------------
// Two bytes per wide character (BigEndian: high byte first); an odd last byte
// is dropped.
std::u16string BytesToWideText(const std::string& Data, bool BigEndian);
// Two bytes per wide character, the reverse of BytesToWideText.
std::string WideTextToBytes(const std::u16string& Text, bool BigEndian);
// UTF-8 decoded without validation (continuation bytes are not checked);
// four-byte sequences give surrogate pairs; a sequence cut off by the end of
// the text ends the result.
std::u16string UTF8ToWideText(const std::string& Text);
// UTF-8 of Text: a surrogate pair becomes one four-byte sequence, a lone
// surrogate half three bytes of its own.
std::string WideTextToUTF8(const std::u16string& Text);

}  // namespace qz
