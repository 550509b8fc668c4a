/*
 * Checks the string helpers for trimming, tokens, splitting, joining, replacing, searching,
 * wildcards, padding, line editing, comment stripping and UTF-8/UTF-16 conversion. Many tests loop
 * over a table of inputs and expected results, and SCOPED_TRACE names the row that failed. For
 * wildcards and UTF-8 a Python script serves as an independent reference: the test writes its
 * cases to the script's input, one per line, and compares the answers in the same order. Random
 * cases come from fixed seeds, so a failure can be repeated.
 */
#include "base/StringUnit.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <sstream>

#include "support/TestUtil.h"

namespace qz {
namespace {

using test::RunPython;

using test::Hex;
using test::Unhex;

// ---- trims ---------------------------------------------------------------

TEST(StringUnit, TrimsDifferInWhatTheyRemove) {
  // The length 13 is given because the literal ends in a zero byte that belongs to the text. Trim
  // takes off everything from 0 to 32 at both ends, the zero included.
  const std::string text = std::string("\x01\x1f\t\r\n a b \v\f\x00", 13);
  EXPECT_EQ(Trim(text), "a b");
  EXPECT_EQ(TrimLeft(text), std::string("a b \v\f\x00", 7));
  EXPECT_EQ(TrimRight(text), "\x01\x1f\t\r\n a b");
  // Only TAB, LF, CR and space: control bytes and VT/FF stay.
  EXPECT_EQ(TrimBlanks("\t\r\n a b \n"), "a b");
  EXPECT_EQ(TrimBlanks("\x01 a \v"), "\x01 a \v");
  EXPECT_EQ(TrimBlanksRight(" a \t\r\n"), " a");
  EXPECT_EQ(Trim("   "), "");
  EXPECT_EQ(Trim("\xA0x\xA0"), "\xA0x\xA0");  // bytes above 32 are kept
}

// ---- GetToken ------------------------------------------------------------

struct TokenCase {
  const char* text;
  // Counts from 0; a negative index or one past the last token gives an empty string.
  int32_t index;
  char sep;
  // toEnd returns everything from the token to the end of the text. noTrimText keeps the outer
  // blanks of the whole text, noTrimToken those of the token found. collapse counts a run of
  // separators as one, also within the rest that toEnd returns: "a,,,b,,c" from token 1 gives
  // "b,c".
  bool toEnd, noTrimText, noTrimToken, collapse;
  const char* expected;
};

TEST(StringUnit, GetTokenTable) {
  // Trimming the text first shifts the index when the separator is itself a blank. "  a b "
  // becomes "a b", so token 1 is "b"; with noTrimText the two leading blanks make tokens 0 and 1
  // empty and "a" is token 2. When collapsing, a leading run still counts as one separator, which
  // puts the "a" of ",,a,,b,," at index 1.
  const TokenCase cases[] = {
      {"a,,b", 0, ',', false, false, false, false, "a"},
      {"a,,b", 1, ',', false, false, false, false, ""},
      {"a,,b", 2, ',', false, false, false, false, "b"},
      {"a,,b", 3, ',', false, false, false, false, ""},
      {"a,b,", 2, ',', false, false, false, false, ""},
      {"a;b;c", 1, ';', true, false, false, false, "b;c"},
      {"  a b ", 0, ' ', false, false, false, false, "a"},
      {"  a b ", 1, ' ', false, false, false, false, "b"},
      {"  a b ", 0, ' ', false, true, false, false, ""},
      {"  a b ", 2, ' ', false, true, false, false, "a"},
      {"a,b", 5, ',', false, false, false, false, ""},
      {"a,b", -1, ',', false, false, false, false, ""},
      {"x=1;y=2", 1, ';', true, false, false, false, "y=2"},
      {" x=1;y=2 ", 0, ';', true, false, false, false, "x=1;y=2"},
      {"", 0, ',', false, false, false, false, ""},
      {"   ", 0, ',', false, false, false, false, ""},
      {"   ", 0, ',', false, true, true, false, "   "},
      {" a , b ", 1, ',', false, false, false, false, "b"},
      {" a , b ", 1, ',', false, false, true, false, " b"},
      {" a , b ", 0, ',', false, true, true, false, " a "},
      {"abc", 0, ',', false, false, false, false, "abc"},
      {"abc", 0, ',', true, false, false, false, "abc"},
      {"\ta\tb\t", 1, '\t', false, false, false, false, "b"},  // trimmed text loses the end tabs
      // Collapsed runs of separators.
      {"a,,,b", 1, ',', false, false, false, true, "b"},
      {"a,,,b", 1, ',', false, false, false, false, ""},
      {",,a,,b,,", 1, ',', false, false, false, true, "a"},
      {"a  b   c", 2, ' ', false, false, false, true, "c"},
      {"a,,,b,,c", 1, ',', true, false, false, true, "b,c"},
  };
  for (const TokenCase& c : cases) {
    SCOPED_TRACE(std::string("'") + c.text + "' #" + std::to_string(c.index) + (c.collapse ? " collapsed" : ""));
    if (c.collapse)
      EXPECT_EQ(GetTokenCollapsed(c.text, c.index, c.sep, c.toEnd, c.noTrimText, c.noTrimToken), c.expected);
    else
      EXPECT_EQ(GetToken(c.text, c.index, c.sep, c.toEnd, c.noTrimText, c.noTrimToken), c.expected);
    // GetTokenEx takes the collapse choice as a parameter and must agree with whichever of the two
    // fixed forms was just checked.
    EXPECT_EQ(GetTokenEx(c.text, c.index, c.collapse, c.sep, c.toEnd, c.noTrimText, c.noTrimToken), c.expected);
  }
}

// ---- split and join ------------------------------------------------------

TEST(StringUnit, SplitTable) {
  // Without trim, only the empty piece after the last separator is dropped: "a,b,," gives "a", "b"
  // and "". With trim, items lose their outer blanks and empty ones vanish. The result says
  // whether the text was non-empty, not whether there are items: "," trimmed returns true with an
  // empty array.
  const struct {
    const char* text;
    bool trim;
    bool result;
    TStringArray items;
  } cases[] = {
      {",a,b,", false, true, {"", "a", "b"}},
      {",a,b,", true, true, {"a", "b"}},
      {"a,,b", false, true, {"a", "", "b"}},
      {"a,,b", true, true, {"a", "b"}},
      {",", false, true, {""}},
      {",", true, true, {}},
      {" , ", true, true, {}},
      {" , ", false, true, {" ", " "}},
      {"", false, false, {}},
      {"", true, false, {}},
      {"abc", false, true, {"abc"}},
      {"a,b,,", false, true, {"a", "b", ""}},
      {" a , b ", true, true, {"a", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("'") + c.text + "'" + (c.trim ? " trimmed" : ""));
    // The stale item must disappear in every row, also where an empty text makes the call return
    // false.
    TStringArray items = {"stale"};
    EXPECT_EQ(SplitToArray(c.text, ',', items, c.trim), c.result);
    EXPECT_EQ(items, c.items);

    TStringList* list = nullptr;  // a nil list variable gets a new list
    EXPECT_EQ(SplitToList(c.text, ',', list, c.trim), c.result);
    // The caller owns a list created by the call. It is wrapped before the ASSERT, which may leave
    // the test early.
    std::unique_ptr<TStringList> owned(list);
    ASSERT_NE(list, nullptr);
    TStringArray fromList;
    for (int32_t i = 0; i < list->Count(); ++i) fromList.push_back(list->Get(i));
    EXPECT_EQ(fromList, c.items);
  }
}

TEST(StringUnit, SplitToListClearsAnExistingList) {
  TStringList existing;
  existing.Add("old");
  TStringList* list = &existing;
  EXPECT_TRUE(SplitToList("x;y", ';', list, false));
  EXPECT_EQ(list, &existing);
  ASSERT_EQ(existing.Count(), 2);
  EXPECT_EQ(existing[0], "x");
  EXPECT_EQ(existing[1], "y");
  // False for an empty text does not mean untouched: the two old items are removed all the same.
  EXPECT_FALSE(SplitToList("", ';', list, false));
  EXPECT_EQ(existing.Count(), 0);
}

TEST(StringUnit, JoinArrayTable) {
  // The last argument leaves out the separator after the final item. Two empty items therefore
  // give exactly one ", ", and an empty separator must not cost the last item any characters.
  EXPECT_EQ(JoinArray({"a", "b"}, ";", false), "a;b;");
  EXPECT_EQ(JoinArray({"a", "b"}, ";", true), "a;b");
  EXPECT_EQ(JoinArray({}, ";", true), "");
  EXPECT_EQ(JoinArray({"", ""}, ", ", true), ", ");
  EXPECT_EQ(JoinArray({"x"}, "", true), "x");
  EXPECT_EQ(JoinArray({"one", "two"}, "<>", false), "one<>two<>");
}

TEST(StringUnit, StringBufferListJoinsWithoutBreaks) {
  TStringBufferList list;
  EXPECT_EQ(list.GetText(), "");
  list.Add("ab");
  list.Add("");
  list.Add("c\r\n");
  // The line break in the result is the one inside the third item; nothing is put between items.
  EXPECT_EQ(list.GetText(), "abc\r\n");
  const TStringList& base = list;  // the override is what callers of the base see
  EXPECT_EQ(base.GetText(), "abc\r\n");
}

// ---- replace --------------------------------------------------------------

TEST(StringUnit, ReplaceTable) {
  // In flags, bit 1 replaces every occurrence and bit 2 ignores case. "aAa" with 1 gives "xAx";
  // searching "A" with 2 stops after the first hit, the small 'a', and gives "xAa".
  const struct {
    const char* text;
    const char* find;
    const char* repl;
    int32_t flags;
    const char* expected;
  } cases[] = {
      {"aAa", "a", "x", 3, "xxx"},
      {"aAa", "a", "x", 1, "xAx"},
      {"aAa", "a", "x", 0, "xAa"},
      {"aAa", "A", "x", 2, "xAa"},
      {"abc", "", "x", 3, "abc"},
      {"", "a", "x", 3, ""},
      {"aaa", "a", "aa", 1, "aaaaaa"},     // replacements are not searched again
      {"aaaa", "aa", "a", 1, "aa"},        // the search resumes after each occurrence
      {"Hello World", "WORLD", "There", 2, "Hello There"},
      {"x.y.z", ".", "", 1, "xyz"},
      {"abab", "ba", "-", 1, "a-b"},
      {"\xe4\xc4", "\xe4", "x", 3, "x\xc4"},  // only ASCII letters fold
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " / " + c.find + " flags " + std::to_string(c.flags));
    EXPECT_EQ(ReplaceText(c.text, c.find, c.repl, c.flags), c.expected);
    std::string v = c.text;
    // The first bool means case-sensitive, the opposite of rfIgnoreCase, hence the test for a
    // cleared bit.
    ReplaceInPlace(v, c.find, c.repl, (c.flags & rfIgnoreCase) == 0, (c.flags & rfReplaceAll) != 0);
    EXPECT_EQ(v, c.expected);
  }
}

// ---- search -------------------------------------------------------------

TEST(StringUnit, FindTextFromTable) {
  const struct {
    const char* sub;
    const char* text;
    // Positions count from 1, and 0 as a result means not found. A start below 1 is taken as 1; an
    // end of 0 or beyond the text means the end of the text. The whole match must fit in the
    // range: "bc" in "abcd" would end at 3, so the range 1..2 misses it.
    int32_t start, end;
    // With whole set, a hit next to a letter or digit is passed over and the search goes on. In
    // "concat cat" the hit at 4 follows an 'n', so the result is 8.
    bool whole;
    int32_t expected;
  } cases[] = {
      {"cat", "concat cat", 1, 0, true, 8},
      {"cat", "concat cat", 1, 0, false, 4},
      {"cat", "concat cat", 5, 0, false, 8},
      {"", "abc", 1, 0, false, 0},
      {"a", "", 1, 0, false, 0},
      {"b", "abc", -5, 0, false, 2},
      {"c", "abc", 1, 99, false, 3},
      {"c", "abc", 1, 2, false, 0},      // match ends after EndPos
      {"bc", "abcd", 1, 2, false, 0},
      {"b", "abc", 3, 2, false, 0},      // EndPos < StartPos
      {"abcd", "abc", 1, 0, false, 0},   // rest shorter than Sub
      {"cat", "cats cat", 1, 0, true, 6},
      {"cat", "xcat", 2, 0, true, 2},    // a match at StartPos counts as a word start
      {"cat", "xcat", 1, 0, true, 0},
      {"cat", "catx", 1, 3, true, 1},    // after-character not tested at EndPos
      {"cat", "catx", 1, 0, true, 0},
      {"cat", "cat_x", 1, 0, true, 1},   // '_' is no letter or digit
      {"cat", "9cat", 1, 0, true, 0},
      {"cat", "\xe9" "cat", 1, 0, true, 2},  // non-ASCII letters do not join words
      {"aa", "aaa", 1, 0, false, 1},
      {"x", "axbx", 3, 0, false, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.sub) + " in '" + c.text + "' " + std::to_string(c.start) + ".." +
                 std::to_string(c.end));
    EXPECT_EQ(FindTextFrom(c.sub, c.text, c.start, c.end, c.whole), c.expected);
  }
}

TEST(StringUnit, CharPositions) {
  EXPECT_EQ(LastCharPos('a', "banana"), 6);
  EXPECT_EQ(LastCharPos('x', "banana"), 0);
  EXPECT_EQ(LastCharPos('x', ""), 0);
  // The occurrence counts from 0 but the result from 1: the 'a's of "banana" are at 2, 4 and 6, so
  // number 2 is at 6.
  EXPECT_EQ(NthCharPos('a', "banana", 0), 2);
  EXPECT_EQ(NthCharPos('a', "banana", 2), 6);
  EXPECT_EQ(NthCharPos('a', "banana", 7), 6);  // fewer occurrences: the last
  EXPECT_EQ(NthCharPos('x', "banana", 0), 0);
  EXPECT_EQ(CharCount("banana", 'a'), 3);
  EXPECT_EQ(CharCount("", 'a'), 0);
  EXPECT_EQ(CharCount(std::string("a\0a", 3), '\0'), 1);
}

TEST(StringUnit, CopyRangeTable) {
  // The count is to - from + 1 and is worked out before a start below 1 is moved to 1. So -2..1
  // asks for 4 characters and gets "abcd", not just "a". A count of 0, as in 3..2, gives an empty
  // string.
  const struct {
    int32_t from, to;
    const char* expected;
  } cases[] = {{2, 4, "bcd"}, {1, 1, "a"}, {3, 2, ""}, {5, 99, "ef"}, {7, 9, ""},
               {0, 2, "abc"},  // count 3 taken from position 1
               {-2, 1, "abcd"}, {-5, -2, "abcd"}, {6, 6, "f"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + ".." + std::to_string(c.to));
    EXPECT_EQ(CopyRange("abcdef", c.from, c.to), c.expected);
  }
}

TEST(StringUnit, EndsWithAtNeverReadsPastTheText) {
  // Asks whether the first len characters of text end with suffix: the first 5 of "hello world"
  // are "hello", which ends with "lo". A len that is negative or longer than the text gives false,
  // and so does a suffix longer than len. An empty suffix matches at any len within the text.
  const struct {
    const char* suffix;
    const char* text;
    int32_t len;
    bool expected;
  } cases[] = {
      {"lo", "hello world", 5, true},  {"he", "hello", 2, true},   {"hello", "hello", 5, true},
      {"lo", "hello world", 6, false}, {"long", "lo", 2, false},   {"", "abc", 0, true},
      {"", "abc", 3, true},            {"c", "abc", 4, false},     {"bc", "abc", 100, false},
      {"a", "abc", -1, false},         {"", "", 0, true},          {"x", "", 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.suffix) + " / " + c.text + " / " + std::to_string(c.len));
    // A text with no spare capacity lets the sanitizer see any read past it.
    std::unique_ptr<char[]> exact(new char[std::strlen(c.text) + 1]);
    std::memcpy(exact.get(), c.text, std::strlen(c.text) + 1);
    EXPECT_EQ(EndsWithAt(c.suffix, std::string(exact.get()), c.len), c.expected);
  }
}

TEST(StringUnit, ContainsAnyWordTable) {
  const struct {
    const char* list;
    const char* text;
    // With whole off, an item may match inside a longer word, so "ham" is found in "hamster"; with
    // whole on it is not.
    bool caseSensitive, whole;
    bool expected;
  } cases[] = {
      {"spam, ham", "I like HAM", false, true, true},
      {"spam, ham", "I like HAM", true, true, false},
      {"spam,ham", "hamster", false, true, false},
      {"spam,ham", "hamster", false, false, true},
      {" ham ", "ham", false, false, false},   // one item, used untrimmed
      {" ham ", "a ham b", false, false, true},
      {",,", "anything", false, false, false},  // empty items never match
      {"", "anything", false, false, false},
      {"a b", "xa b", true, false, true},
      {"x;y", "y", true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.list) + " in " + c.text);
    // The separator is taken from the row itself: a list containing ';' is split there, any other
    // at commas.
    const char sep = std::string(c.list).find(';') != std::string::npos ? ';' : ',';
    EXPECT_EQ(ContainsAnyWord(c.list, c.text, c.caseSensitive, c.whole, sep), c.expected);
  }
}

// ---- wildcard matching ------------------------------------------------------

TEST(StringUnit, WildMatchTable) {
  // '*' takes any run of characters, even none, and '?' exactly one; letter case counts. Two stars
  // at the end behave differently from one: "ab*" matches "ab" but "ab**" does not, while "abc"
  // matches "ab**" because a character is left for the stars.
  const struct {
    const char* text;
    const char* pattern;
    bool expected;
  } cases[] = {
      {"abc", "a*", true},   {"abc", "a?c", true},  {"abc", "A*", false}, {"a*c", "a*c", true},
      {"abc", "abc", true},  {"abc", "ab", false},  {"", "*", true},      {"", "", true},
      {"", "?", false},      {"ab", "ab*", true},   {"ab", "ab**", false}, {"abc", "ab**", true},
      {"", "**", false},     {"x", "**", true},     {"ab", "a**", true},  {"ab", "*?", true},
      {"abc", "*c", true},   {"abc", "*b", false},  {"abc", "?*?", true}, {"a", "?*?", false},
      {"a?c", "a?c", true},  {"abc", "a\\*", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("'") + c.text + "' vs '" + c.pattern + "'");
    EXPECT_EQ(WildMatch(c.text, c.pattern), c.expected);
  }
}

TEST(StringUnit, WildMatchStopsAtZeroBytesOnTheWildcardPath) {
  // The pattern has a wildcard, so the text ends for it at the zero byte: 'a' matches, '?' takes
  // the 'b', and "cd" is not seen.
  EXPECT_TRUE(WildMatch(std::string("ab\0cd", 5), "a?"));
  EXPECT_FALSE(WildMatch(std::string("ab\0cd", 5), "ab"));  // plain equality sees every byte
  EXPECT_TRUE(WildMatch(std::string("ab\0cd", 5), std::string("ab\0cd", 5)));
}

TEST(StringUnit, WildMatchIsNotExponential) {
  // A backtracking matcher needs ~n^k steps here; these finish at once.
  const std::string text(4000, 'a');
  EXPECT_FALSE(WildMatch(text, "*a*a*a*a*a*a*a*a*b"));
  EXPECT_TRUE(WildMatch(text + "b", "*a*a*a*a*a*a*a*a*b"));
  // A hundred adjacent stars before a 'b' that never comes would also blow up a matcher that tries
  // each way of sharing the text among them.
  EXPECT_FALSE(WildMatch(std::string(200, 'a'), std::string(100, '*') + "b"));
}

// Python's fnmatch.fnmatchcase agrees with WildMatch except where the pattern
// ends in two or more '*' that only an exhausted text reaches: WildMatch then
// fails ('ab**' vs 'ab'). For such patterns P + '**...' with P not ending in
// '*', WildMatch equals fnmatchcase with the pattern P + '?*' (the stars must
// take at least one character); both forms are checked.
TEST(StringUnit, WildMatchAgreesWithPythonFnmatch) {
  // The raw generator output is used with %, not a library distribution, so the same seed gives
  // the same cases with every standard library.
  std::mt19937 rng(20261212);
  std::ostringstream input;
  std::vector<std::pair<std::string, std::string>> cases;
  const char patChars[] = {'a', 'b', '*', '?'};
  for (int i = 0; i < 3000; ++i) {
    std::string text, pattern;
    // Lengths run from 0 to 7, so empty texts and patterns occur. Short texts over two letters
    // make matches frequent enough to test both outcomes.
    const int tl = static_cast<int>(rng() % 8), pl = static_cast<int>(rng() % 8);
    for (int k = 0; k < tl; ++k) text += (rng() % 2) ? 'a' : 'b';
    for (int k = 0; k < pl; ++k) pattern += patChars[rng() % 4];
    if (i % 10 == 0) pattern += "**";  // make sure the trailing-stars rule is exercised
    cases.emplace_back(text, pattern);
    // Tab and newline can serve as separators because neither is in the alphabets used above.
    input << text << '\t' << pattern << '\n';
  }
  // The script drops only the piece after the final newline, so a case with empty text and
  // pattern, a line with just a tab, still counts. It answers 'A' and one digit for ordinary
  // patterns, and 'S' and two digits for those ending in "**": first the result for the pattern
  // itself, then for the rewritten one, where "ab**" becomes "ab?*".
  const std::string script = R"PY(
import sys, fnmatch
for line in sys.stdin.read().split('\n')[:-1]:
    t, p = line.split('\t')
    direct = fnmatch.fnmatchcase(t, p)
    if p.endswith('**'):
        ours = fnmatch.fnmatchcase(t, p.rstrip('*') + '?*')
        print('S%d%d' % (direct, ours))
    else:
        print('A%d' % direct)
)PY";
  std::istringstream out(RunPython(script, input.str()));
  std::string line;
  size_t i = 0, differing = 0;
  while (std::getline(out, line)) {
    // Stops the test before a surplus output line could index past the cases.
    ASSERT_LT(i, cases.size());
    const auto& [text, pattern] = cases[i++];
    SCOPED_TRACE("'" + text + "' vs '" + pattern + "'");
    const bool ours = WildMatch(text, pattern);
    if (line[0] == 'A') {
      EXPECT_EQ(ours, line[1] == '1');
    } else {
      // The second digit belongs to the '?*' form, the one WildMatch has to equal here.
      EXPECT_EQ(ours, line[2] == '1');
      if (line[1] == '0') {
        EXPECT_FALSE(ours);  // where fnmatch fails, WildMatch fails too
      }
      if ((line[1] == '1') != ours) ++differing;
    }
  }
  // Without this, a script that failed or stopped early would pass, since the loop would just end
  // sooner.
  EXPECT_EQ(i, cases.size());
  EXPECT_GT(differing, 0u);  // the documented difference did occur
}

// ---- padding and character tests ------------------------------------------

TEST(StringUnit, PaddingTable) {
  // When cutting is on, the first characters are kept, even though the fill goes on the left:
  // "12345" at width 3 gives "123", not "345". When it is off, a text longer than the width is
  // returned whole.
  EXPECT_EQ(PadLeftTo("12345", 3, ' ', true), "123");
  EXPECT_EQ(PadLeftTo("12345", 3, ' ', false), "12345");
  EXPECT_EQ(PadLeftTo("7", 3, '0', false), "007");
  EXPECT_EQ(PadLeftTo("", 2, '*', true), "**");
  EXPECT_EQ(PadLeftTo("abc", 0, ' ', true), "");
  EXPECT_EQ(PadRightTo("7", 3, '.', false), "7..");
  EXPECT_EQ(PadRightTo("12345", 3, ' ', true), "123");
  EXPECT_EQ(PadRightTo("12345", 3, ' ', false), "12345");
  EXPECT_EQ(PadRightTo("ab", 2, ' ', true), "ab");
  // Padding goes past 255 characters, the length at which ShortStr cuts.
  EXPECT_EQ(PadLeftTo("x", 300, '-', false).size(), 300u);
}

TEST(StringUnit, SpecialCharsTable) {
  const struct {
    std::string text;
    // Mode 0 looks for bytes from 80 hex up, mode 1 for control bytes below 32, mode 2 for either.
    // 7F hex falls in neither group, and a mode outside 0 to 2 finds nothing.
    bool mode0, mode1, mode2;
  } cases[] = {
      {"plain text", false, false, false},
      {"caf\xc3\xa9", true, false, true},
      {"tab\there", false, true, true},
      {std::string("nul\0x", 5), false, true, true},
      {"\x7f", false, false, false},
      {"\x1f\x80", true, true, true},
      {"", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Hex(c.text));
    EXPECT_EQ(HasSpecialChars(c.text, 0), c.mode0);
    EXPECT_EQ(HasSpecialChars(c.text, 1), c.mode1);
    EXPECT_EQ(HasSpecialChars(c.text, 2), c.mode2);
    EXPECT_FALSE(HasSpecialChars(c.text, 3));
  }
  // The zero-terminated form ends at the first zero byte.
  EXPECT_FALSE(HasSpecialCharsP("abc\0\x80", 2));
  EXPECT_TRUE(HasSpecialCharsP("ab\x80", 0));
  // A null pointer is accepted and counts as text without special characters.
  EXPECT_FALSE(HasSpecialCharsP(nullptr, 2));
}

TEST(StringUnit, LowerCaseCharFoldsAsciiOnly) {
  EXPECT_EQ(LowerCaseChar('A'), 'a');
  EXPECT_EQ(LowerCaseChar('Z'), 'z');
  EXPECT_EQ(LowerCaseChar('a'), 'a');
  // '@' and '[' are the neighbours of 'A' and 'Z' in ASCII, so these two lines catch a range that
  // is one too wide.
  EXPECT_EQ(LowerCaseChar('@'), '@');
  EXPECT_EQ(LowerCaseChar('['), '[');
  EXPECT_EQ(LowerCaseChar('\xC4'), '\xC4');
}

TEST(StringUnit, ChunkTextTable) {
  // Each chunk gets both prefix and suffix, the short last one too. A length that is an exact
  // multiple of the width leaves no empty chunk behind, as the next line shows.
  EXPECT_EQ(ChunkText("abcdefg", "<", ">\r\n", 3), "<abc>\r\n<def>\r\n<g>\r\n");
  EXPECT_EQ(ChunkText("abcdef", "", "|", 3), "abc|def|");
  EXPECT_EQ(ChunkText("", "<", ">", 3), "");
  EXPECT_EQ(ChunkText("abc", "<", ">", 10), "<abc>");
  EXPECT_EQ(ChunkText("abc", "<", ">", 0), "abc");   // width 0: unchunked
  EXPECT_EQ(ChunkText("abc", "<", ">", -4), "abc");
  const std::string b64(150, 'Q');
  const std::string chunked = ChunkText(b64, "", "\r\n", 72);
  // 150 characters at width 72 make 72 + 72 + 6, and the last six get their line break as well.
  EXPECT_EQ(chunked, std::string(72, 'Q') + "\r\n" + std::string(72, 'Q') + "\r\n" + "QQQQQQ\r\n");
}

// ---- lines -------------------------------------------------------------------

TEST(StringUnit, GetLineAtTable) {
  // Mixes CRLF and bare LF, both of which end a line. The line comes back without its outer
  // blanks, and the empty line between the breaks has its own index.
  const std::string text = " one \r\n\r\ntwo\nrest";
  const struct {
    int32_t index;
    const char* expected;
  } cases[] = {{0, "one"}, {1, ""}, {2, "two"}, {3, "rest"}, {4, ""}, {-1, ""}, {9, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    // An index without a line must clear the variable rather than leave the old text in it.
    std::string line = "stale";
    GetLineAt(text, line, c.index);
    EXPECT_EQ(line, c.expected);
  }
}

TEST(StringUnit, DeleteLineAtTable) {
  // The text is rebuilt from its lines, each trimmed and ended with CRLF. It can therefore change
  // even when no line is deleted: " a \n b \n" with index 5 becomes "a\r\nb\r\n".
  const struct {
    const char* text;
    int32_t index;
    const char* expected;
  } cases[] = {
      {"a\r\nb\r\nc\r\n", 1, "a\r\nc\r\n"},
      {"a\nb\n", 0, "b\r\n"},
      {" a \n b \n", 5, "a\r\nb\r\n"},            // no such line: only rebuilt
      {"a\nb", 0, "b\r\n"},                      // an unterminated last line is kept
      {"a\nb", 1, "a\r\n"},                      // ... and can be deleted
      {"last only", 0, ""},
      {"last only", 1, "last only\r\n"},
      {"", 0, ""},
      {"a\n\nb\n", 1, "a\r\nb\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Hex(c.text) + " #" + std::to_string(c.index));
    std::string text = c.text;
    DeleteLineAt(text, c.index);
    EXPECT_EQ(text, c.expected);
  }
}

TEST(StringUnit, SetLineAtTable) {
  const struct {
    const char* text;
    int32_t index;
    const char* expected;
  } cases[] = {
      {"a\r\nb\r\nc\r\n", 1, "a\r\n X \r\nc\r\n"},  // the new line goes in as given
      {"", 0, " X \r\n"},                         // an empty text is one empty line
      {"", 1, "\r\n"},
      {"a\nb\n", 2, "a\r\nb\r\n"},                // past the end: nothing added
      {"a\nb", 1, "a\r\n X \r\n"},                // an unterminated last line is a line
      {"a\nb", 0, " X \r\nb\r\n"},                // ... and is kept when another changes
      {"only", 0, " X \r\n"},
      {"only", 3, "only\r\n"},
      {" a \n\n", 1, "a\r\n X \r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Hex(c.text) + " #" + std::to_string(c.index));
    std::string text = c.text;
    SetLineAt(text, " X ", c.index);
    EXPECT_EQ(text, c.expected);
  }
}

// ---- comments ------------------------------------------------------------

TEST(StringUnit, StripCommentsTable) {
  const struct {
    const char* line;
    const char* expected;
  } cases[] = {
      {"key = value // note", "key = value"},
      {"  plain line  ", "  plain line  "},   // no comment sign: unchanged, untrimmed
      {"x # y", "x"},
      {"a ## b", "a # b"},                     // escaped sign
      {"a ## b # c", "a # b"},
      {"url=http://host", "url=http://host"},  // "//" without a blank is no comment
      {"a /* b */ c", "a  c"},
      {" /* all */ ", ""},
      {"a */ b /* c", "a */ b /* c"},           // "*/" before "/*": nothing deleted, trimmed
      {"/* open", "/* open"},                   // unclosed: nothing deleted
      {"v=1 #", "v=1"},
      {"#whole line", ""},
      {"a //  b # c", "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(StripComments(c.line), c.expected);
  }
}

TEST(StringUnit, CutAtCommentSignTable) {
  // A sign followed by its own first character is an escape and shrinks to one sign. In "a ### b"
  // the first two signs become one '#', and the third starts the comment, so "a #" is left. A line
  // without a sign keeps its outer blanks.
  const struct {
    const char* line;
    const char* sign;
    const char* expected;
  } cases[] = {
      {"a ## b", "#", "a # b"},     {"x # y", "#", "x"},         {" x ", "#", " x "},
      {"a ##", "#", "a #"},         {"a ### b", "#", "a #"},     {"v; c", ";", "v"},
      {"a // // b", "// ", "a // b"},                             // "// " followed by '/' is escaped
      {"a // b", "// ", "a"},       {"##", "#", "#"},             {"", "#", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.line) + " at " + c.sign);
    std::string line = c.line;
    CutAtCommentSign(line, c.sign);
    EXPECT_EQ(line, c.expected);
  }
}

// ---- wide text -------------------------------------------------------------

TEST(StringUnit, TwoByteConversions) {
  // The flag is true for high byte first. Lengths are given because the zero bytes are part of the
  // data.
  EXPECT_EQ(BytesToWideText(std::string("A\0B\0", 4), false), u"AB");
  EXPECT_EQ(BytesToWideText(std::string("\0A\0B", 4), true), u"AB");
  EXPECT_EQ(BytesToWideText(std::string("\x34\x12\x99", 3), false), u"\x1234");  // odd byte dropped
  EXPECT_EQ(BytesToWideText(std::string("\x12\x34", 2), true), u"\x1234");
  EXPECT_EQ(BytesToWideText("", true), u"");
  // FFFE is the byte order mark with its bytes swapped; it is converted like any other unit and
  // does not switch the order.
  EXPECT_EQ(WideTextToBytes(u"\x1234\xFFFE", false), std::string("\x34\x12\xFE\xFF", 4));
  EXPECT_EQ(WideTextToBytes(u"\x1234\xFFFE", true), std::string("\x12\x34\xFF\xFE", 4));
  const std::u16string all = [] {
    std::u16string s;
    // The counter is wider than 16 bits because a char16_t would wrap to 0 and never reach the
    // limit. Steps of 7 also pass through the surrogate range, whose units must survive the round
    // trip unpaired.
    for (char32_t c = 0; c < 0x10000; c += 7) s += static_cast<char16_t>(c);
    return s;
  }();
  EXPECT_EQ(BytesToWideText(WideTextToBytes(all, true), true), all);
  EXPECT_EQ(BytesToWideText(WideTextToBytes(all, false), false), all);
}

// Random texts over every UTF-8 length class, converted by Python's codec.
TEST(StringUnit, UTF8ConversionsAgreeWithPython) {
  std::mt19937 rng(4242);
  std::vector<std::vector<uint32_t>> texts;
  std::ostringstream input;
  for (int i = 0; i < 300; ++i) {
    std::vector<uint32_t> cps;
    const int len = static_cast<int>(rng() % 12);
    for (int k = 0; k < len; ++k) {
      uint32_t cp;
      // One branch for each UTF-8 length, from one to four bytes, so that no class is rare.
      switch (rng() % 4) {
        case 0: cp = rng() % 0x80; break;
        case 1: cp = 0x80 + rng() % (0x800 - 0x80); break;
        case 2:
          // Surrogates are drawn again, since Python's strict UTF-8 encoder raises an error on
          // them; they have a test of their own below.
          do cp = 0x800 + rng() % (0x10000 - 0x800);
          while (cp >= 0xD800 && cp <= 0xDFFF);
          break;
        default: cp = 0x10000 + rng() % (0x110000 - 0x10000); break;
      }
      cps.push_back(cp);
    }
    // This also keeps every text non-empty. The results are read as words separated by blanks, so
    // an empty text would print no words and shift all later pairs.
    cps.push_back(i % 2 ? 0x10FFFF : 0x10000);  // the ends of the four-byte range
    texts.push_back(cps);
    for (uint32_t cp : cps) input << std::hex << cp << ' ';
    input << '\n';
  }
  const std::string script = R"PY(
import sys
for line in sys.stdin.read().split('\n')[:-1]:
    s = ''.join(chr(int(x, 16)) for x in line.split())
    print(s.encode('utf-8').hex(), s.encode('utf-16-be').hex())
)PY";
  std::istringstream out(RunPython(script, input.str()));
  std::string utf8Hex, utf16Hex;
  size_t i = 0;
  while (out >> utf8Hex >> utf16Hex) {
    SCOPED_TRACE(utf8Hex);
    const std::string utf8 = Unhex(utf8Hex);
    // Python's UTF-16 output has the high byte first, hence true.
    const std::u16string wide = BytesToWideText(Unhex(utf16Hex), true);
    EXPECT_EQ(UTF8ToWideText(utf8), wide);
    EXPECT_EQ(WideTextToUTF8(wide), utf8);
    ++i;
  }
  EXPECT_EQ(i, texts.size());
}

TEST(StringUnit, LoneSurrogatesAgreeWithPythonSurrogatepass) {
  // The literal is split before "b" because b is a hex digit and would otherwise join the escape.
  // The third case has the two surrogate halves in the wrong order, so they must not be combined
  // into one character.
  const std::u16string cases[] = {u"\xD800", u"a\xDFFF" "b", u"\xDC00\xD800", u"\xD83D" "x"};
  std::ostringstream input;
  for (const auto& s : cases) {
    for (char16_t c : s) input << std::hex << static_cast<unsigned>(c) << ' ';
    input << '\n';
  }
  // With surrogatepass Python encodes a lone surrogate like any other three-byte character, for
  // example D800 as ED A0 80.
  const std::string script = R"PY(
import sys
for line in sys.stdin.read().split('\n')[:-1]:
    s = ''.join(chr(int(x, 16)) for x in line.split())
    print(s.encode('utf-8', 'surrogatepass').hex())
)PY";
  std::istringstream out(RunPython(script, input.str()));
  for (const auto& s : cases) {
    std::string expectedHex;
    ASSERT_TRUE(out >> expectedHex);
    EXPECT_EQ(Hex(WideTextToUTF8(s)), expectedHex);
    EXPECT_EQ(UTF8ToWideText(Unhex(expectedHex)), s);  // and back, unvalidated
  }
}

TEST(StringUnit, UTF8ToWideTextWithoutValidation) {
  // A sequence cut off at the end is dropped, and what came before it stays. For C3 29 the lead
  // byte gives 3 << 6 = C0 and the second byte adds 29, which makes E9. F0 80 80 41 carries only
  // the low bits of its last byte, 41 & 3F = 1. F7 BF BF BF decodes to 1FFFFF, above the last code
  // point, and is replaced by FFFD.
  const struct {
    std::string in;
    std::u16string out;
  } cases[] = {
      {"\xC3", u""},                        // cut off: conversion ends
      {"ab\xE2\x82", u"ab"},
      {"x\xF0\x9F\x98", u"x"},
      {"\xC3\x29", u"\x00E9"},              // continuation not checked: (0x29 & 0x3F)
      {"\xE2\x82\xAC" "\xC3", u"\x20AC"},
      {"\xF0\x80\x80\x41", u"\x0001"},      // overlong four-byte form: one character
      {"\xF7\xBF\xBF\xBF", u"\xFFFD"},      // beyond U+10FFFF
      {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Hex(c.in));
    EXPECT_EQ(UTF8ToWideText(c.in), c.out);
  }
}

TEST(StringUnit, ShortStrCutsAt255) {
  EXPECT_EQ(ShortStr(std::string(300, 'x')).size(), 255u);
  EXPECT_EQ(ShortStr("abc"), "abc");
}

}  // namespace
}  // namespace qz
