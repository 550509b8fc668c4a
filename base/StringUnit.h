// Text routines every other unit uses: the N-th field of a separated text,
// splitting and joining, replacing, bounded and whole-word search, wildcard
// matching, padding and trimming, lines of multi-line texts, comment
// stripping, and conversions between byte strings and wide (UTF-16) text.
//
// Texts are byte strings; positions are 1-based and 0 means "not found".
// Case-insensitive operations fold ASCII letters only. Two trims exist:
// Trim removes every byte 0..32 from both ends; TrimBlanks/TrimBlanksRight
// remove only TAB, LF, CR and space. None of these routines raises.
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

// Removes every byte 0..32 from both ends.
std::string Trim(const std::string& text);
std::string TrimLeft(const std::string& text);
std::string TrimRight(const std::string& text);
// Remove only TAB, LF, CR and space (both ends / the right end).
std::string TrimBlanks(const std::string& text);
std::string TrimBlanksRight(const std::string& text);

// ---- tokens, split, join ----------------------------------------------------
// The Index-th (0-based) field of Text split at Sep; '' when there is no such
// field. See the unit's source for the trimming rules of the three flags.
std::string GetToken(const std::string& Text, int32_t Index, char Sep, bool ToEnd = false,
                     bool NoTrimText = false, bool NoTrimToken = false);
// As GetToken, after every run of two or more Sep was reduced to one.
std::string GetTokenCollapsed(const std::string& Text, int32_t Index, char Sep, bool ToEnd = false,
                              bool NoTrimText = false, bool NoTrimToken = false);
// The worker of both; works on its own copy of Text.
std::string GetTokenEx(const std::string& Text, int32_t Index, bool Collapse, char Sep, bool ToEnd,
                       bool NoTrimText, bool NoTrimToken);

// Split Text at Sep into List (cleared first; a null List gets a new list the
// caller owns) or Items. False for an empty text.
bool SplitToList(const std::string& Text, char Sep, TStringList*& List, bool TrimItems);
bool SplitToArray(const std::string& Text, char Sep, TStringArray& Items, bool TrimItems);
// Every item followed by Sep; with CutLast the final Sep is dropped.
std::string JoinArray(const TStringArray& Items, const std::string& Sep, bool CutLast);

// ---- replace and search -----------------------------------------------------
constexpr int32_t rfReplaceAll = 1;
constexpr int32_t rfIgnoreCase = 2;
std::string ReplaceText(const std::string& Text, const std::string& Find, const std::string& Replacement,
                        int32_t Flags);
void ReplaceInPlace(std::string& Text, const std::string& Find, const std::string& Replacement,
                    bool CaseSensitive, bool ReplaceAll);
// 1-based position of Sub within Text[StartPos..EndPos]; 0 when absent.
int32_t FindTextFrom(const std::string& Sub, const std::string& Text, int32_t StartPos, int32_t EndPos,
                     bool WholeWord);
int32_t LastCharPos(char Ch, const std::string& Text);
int32_t NthCharPos(char Ch, const std::string& Text, int32_t N);
int32_t CharCount(const std::string& Text, char Ch);
std::string CopyRange(const std::string& Text, int32_t FromPos, int32_t ToPos);
bool EndsWithAt(const std::string& Suffix, const std::string& Text, int32_t Len);
bool ContainsAnyWord(const std::string& List, const std::string& Text, bool CaseSensitive, bool WholeWord,
                     char Sep);
// Case-sensitive wildcard match: '*' any run, '?' any one character.
bool WildMatch(const std::string& Text, const std::string& Pattern);

// ---- padding and character tests ------------------------------------------
std::string PadLeftTo(const std::string& Text, uint16_t Width, char Fill, bool Cut);
std::string PadRightTo(const std::string& Text, uint16_t Width, char Fill, bool Cut);
// Mode 0: a byte >= 0x80; 1: a byte < 0x20; 2: either.
bool HasSpecialChars(const std::string& Text, uint8_t Mode);
bool HasSpecialCharsP(const char* Text, uint8_t Mode);
char LowerCaseChar(char Ch);
std::string ChunkText(const std::string& Text, const std::string& Prefix, const std::string& Suffix,
                      int32_t Width);

// ---- lines (a line ends with LF) -------------------------------------------
void GetLineAt(const std::string& Text, std::string& Line, int32_t Index);
void DeleteLineAt(std::string& Text, int32_t Index);
void SetLineAt(std::string& Text, const std::string& NewLine, int32_t Index);

// ---- comments ---------------------------------------------------------------
std::string StripComments(const std::string& Line);
void CutAtCommentSign(std::string& Line, const std::string& Sign);

// ---- wide text --------------------------------------------------------------
std::u16string BytesToWideText(const std::string& Data, bool BigEndian);
std::string WideTextToBytes(const std::u16string& Text, bool BigEndian);
std::u16string UTF8ToWideText(const std::string& Text);
std::string WideTextToUTF8(const std::u16string& Text);

}  // namespace qz
