// Rule lines: lines read into records and written back, what the writer
// refuses to write because no line holds it, round trips of random records,
// and the flag values of written lines as Python's URL decoder reads them.
#include "server/rules/BWUnit.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/TestUtil.h"

namespace qz {
namespace {

// Fields not passed keep their defaults, so a test that needs Case, Expression or a size sets them
// afterwards. And tells how the condition is joined to the one before it.
TContentFilterCondition Cond(uint8_t Kind, uint8_t Comparison, const std::string& Contain, bool And = true) {
  TContentFilterCondition c;
  c.And = And;
  c.HeaderType = Kind;
  c.ContainType = Comparison;
  c.Contain = Contain;
  return c;
}

TContentFilterCondition Entry(const std::string& Contain) {
  TContentFilterCondition c;
  // Kind 29 marks a plain entry, a value that stands on a line without kind letter or comparison
  // sign.
  c.HeaderType = 29;
  c.Contain = Contain;
  return c;
}

TContentFilterItem Item(std::function<void(TContentFilterItem&)> Fill) {
  TContentFilterItem i;
  // Set before Fill runs, so that a case can still switch the rule off.
  i.Active = true;
  Fill(i);
  return i;
}

// ---- split ------------------------------------------------------------------

struct SplitCase {
  std::string Line;
  // The running action goes in here and comes back as CurrentAfter; only a bare action digit
  // changes it.
  uint8_t Current;
  // 0 is a bare action digit, 1 a plain entry and 2 a value with conditions.
  int32_t Result;
  std::string Value;
  uint8_t Action;
  uint8_t CurrentAfter;
  std::string Flags;
};

// "0(C,T=a):S~a" splits into action 0, flags "C,T=a" and value "S~a", and the running action stays
// 3. "6" looks like a bare action but is no action digit, so it becomes an entry under the running
// action 2.
TEST(SplitRuleActionTest, FormsOfALine) {
  const SplitCase cases[] = {
      {"3", 0, 0, "3", 3, 3, ""},
      {"6", 2, 1, "6", 2, 2, ""},
      {"x@y.com", 5, 1, "x@y.com", 5, 5, ""},
      {" x@y.com ", 1, 1, " x@y.com ", 1, 1, ""},  // no prefix: kept untrimmed
      {"1:  x@y.com ", 4, 1, "x@y.com", 1, 4, ""},
      {"1:", 4, 1, "1:", 4, 4, ""},  // too short for a prefix
      {"2:S~a", 0, 2, "S~a", 2, 0, ""},
      {"0(C,T=a):S~a", 3, 2, "S~a", 0, 3, "C,T=a"},
      {"0(C)x S~a", 3, 2, "S~a", 0, 3, "C"},  // one character between ")" and the value
      {"0(C)", 3, 1, "", 0, 3, "C"},
      {"1(abc", 2, 1, "1(abc", 2, 2, ""},   // "(" without ")": a plain entry
      {"1(=x", 2, 1, "1(=x", 2, 2, ""},     // even with a sign in it
      {"6:S~a", 1, 2, "6:S~a", 1, 1, ""},   // not an action digit
      {"S~a", 4, 2, "S~a", 4, 4, ""},
      {"abcd!", 0, 1, "abcd!", 0, 0, ""},   // sign only in the fifth character
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Line);
    // The outputs start with values no case expects, so one that the function leaves unset shows
    // up as a failure.
    std::string value = "junk", flags = "junk";
    uint8_t action = 9, current = c.Current;
    EXPECT_EQ(c.Result, SplitRuleAction(c.Line, value, action, current, flags));
    EXPECT_EQ(c.Value, value);
    EXPECT_EQ(c.Action, action);
    EXPECT_EQ(c.CurrentAfter, current);
    EXPECT_EQ(c.Flags, flags);
  }
}

// A bare digit sets the action of the plain entries after it; a prefixed
// line has its own action and leaves the running one alone.
TEST(SplitRuleActionTest, RunningActionOverARulesText) {
  const struct {
    const char* Line;
    uint8_t Action;
  } lines[] = {{"a@b", 0}, {"5", 5}, {"x", 5}, {"1:c@d", 1}, {"e@f", 5}, {"2(C):S~g", 2}, {"3", 3}, {"h", 3}};
  // This is carried from line to line. "5" sets it and "x" uses it; "1:c@d" takes its own 1, and
  // "e@f" is back at 5.
  uint8_t current = 0;
  for (const auto& l : lines) {
    std::string value, flags;
    uint8_t action = 9;
    SplitRuleAction(l.Line, value, action, current, flags);
    EXPECT_EQ(l.Action, action) << l.Line;
  }
}

TEST(HasConditionSignsTest, OnlyTheFirstFourCharacters) {
  // In "abc~" the sign is the fourth character and counts; in "abcd~" it is the fifth and does
  // not. SplitRuleAction tells conditions from plain entries by the same limit, so a plain entry
  // with an early sign would be read back as a condition.
  for (const char* s : {"!", "#", "$", "%", "&", "=", "^", "{", "}", "~", "abc~", "a!bc"})
    EXPECT_TRUE(HasConditionSigns(s)) << s;
  for (const char* s : {"", "abcd~", "a@b.c", "[list]", "*.x"}) EXPECT_FALSE(HasConditionSigns(s)) << s;
}

// ---- condition prefix -------------------------------------------------------

struct PrefixCase {
  std::string Text;
  uint8_t Kind, Comparison;
  bool Negate;
  // The case signs add up: "$#%" gives 7, and five "$" give 5.
  uint8_t Case;
  std::string Rest;
};

// "B$#%!=x" reads as kind 6, case flags 7, negation and comparison 0, with "x" left. In "S$$$$$~x"
// the "~" is the seventh character and is not reached, so six characters go and "~x" stays as the
// value under the default comparison 8.
TEST(ParseConditionPrefixTest, KindSignsAndTheScanLength) {
  const PrefixCase cases[] = {
      {"S~spammer", 10, 8, false, 0, "spammer"},
      {"~ x ", 11, 8, false, 0, "x"},
      {"B$#%!=x", 6, 0, true, 7, "x"},       // the writer's longest prefix: sign at the sixth place
      {"SAB&x", 6, 12, false, 0, "x"},        // the last letter wins
      {"I^10\\..*", 15, 10, false, 0, "10\\..*"},
      {"R{ab", 9, 2, false, 0, "ab"},
      {"P}.example", 19, 3, false, 0, ".example"},
      {"*=", 25, 0, false, 0, ""},
      {"s~x", 11, 8, false, 0, "x"},          // lower case is no kind letter
      {"S!abcdefg", 10, 8, true, 0, "efg"},    // no sign in six characters: six removed
      {"S$$$$$~x", 10, 8, false, 5, "~x"},
      {"Sx", 10, 8, false, 0, ""},
      {"", 11, 8, false, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    std::string text = c.Text;
    // caseFlags and negate start at values that most cases contradict, which shows that the
    // function resets them even when the text has no such sign.
    uint8_t kind = 0, comparison = 0, caseFlags = 99;
    bool negate = true;
    ParseConditionPrefix(text, kind, comparison, negate, caseFlags);
    EXPECT_EQ(c.Kind, kind);
    EXPECT_EQ(c.Comparison, comparison);
    EXPECT_EQ(c.Negate, negate);
    EXPECT_EQ(c.Case, caseFlags);
    EXPECT_EQ(c.Rest, text);
  }
}

TEST(ComparisonTest, NegationPairsAndNegativeCodes) {
  // The second code of each pair is the negative one. The pairs do not follow one numeric rule (2
  // goes with 6, but 4 with 5), so each is checked in both directions.
  const uint8_t pairs[][2] = {{0, 1}, {2, 6}, {3, 7}, {4, 5}, {8, 9}, {10, 11}, {12, 13}};
  for (const auto& p : pairs) {
    EXPECT_EQ(p[1], NegateComparison(p[0]));
    EXPECT_EQ(p[0], NegateComparison(p[1]));
    EXPECT_FALSE(IsNegativeComparison(p[0])) << int(p[0]);
    EXPECT_TRUE(IsNegativeComparison(p[1])) << int(p[1]);
  }
  // Codes outside the pairs come back unchanged and count as not negative.
  for (uint8_t code : {14, 20, 255}) {
    EXPECT_EQ(code, NegateComparison(code));
    EXPECT_FALSE(IsNegativeComparison(code));
  }
}

// ---- flags ------------------------------------------------------------------

TEST(ParseRuleFlagsTest, EveryLetter) {
  TBWFlags f;
  // Letters work in either case, and unknown ones such as B, R and Z are passed over. F's value
  // ends at its second bare "=", while the encoded %3D belongs to the text: "a%40b%3Dc=ignored"
  // becomes "a@b=c". A "+" is read as a blank.
  ParseRuleFlags("x,c,e,F=a%40b%3Dc=ignored,M=m+1,O=INBOX/sub,P=Arch%2Fx,T=My%20rule,H=X-A%3A=1=2,G=12,y=$10,"
                 ",B,R=1,S,Zq,  C",
                 f);
  EXPECT_TRUE(f.Disabled);
  EXPECT_TRUE(f.Continue);
  EXPECT_TRUE(f.Encrypt);
  EXPECT_EQ("a@b=c", f.ForwardTo);
  EXPECT_EQ("m 1", f.MessageText);
  EXPECT_EQ("INBOX/sub", f.MoveToFolder);
  EXPECT_EQ("Arch/x", f.CopyToFolder);
  EXPECT_EQ("My rule", f.Title);
  EXPECT_EQ("X-A:=1=2", f.Header);  // H keeps every "=" after the first
  EXPECT_EQ(12, f.Flags);
  // "$10" is read as hexadecimal, hence 16.
  EXPECT_EQ(16, f.Priority);

  ParseRuleFlags("Y=abc,G,F,T", f);
  EXPECT_EQ(TBWFlags(), f);  // zeroed first; malformed numbers are 0, valueless texts empty
}

// A rule is off as the rule engine reads it: any item that, trimmed, starts
// with X or x.
TEST(ParseRuleFlagsTest, SwitchedOffAsTheEngineReadsIt) {
  // An X counts only at the start of an item: "x=1" switches the rule off in spite of its value,
  // but in "T=X" the letter is the title.
  const struct {
    const char* flags;
    bool off;
  } cases[] = {{"X", true}, {"x", true}, {"C, X", true}, {"C,  x=1", true}, {"C,T=X", false},
               {"", false}, {"C", false}, {" ,C", false}, {"B,R=1,S", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    // The quick test on the raw text and the full parse have to agree, or a rule could be shown as
    // on while the engine skips it.
    EXPECT_EQ(c.off, RuleDisabled(c.flags));
    TBWFlags f;
    ParseRuleFlags(c.flags, f);
    EXPECT_EQ(c.off, f.Disabled);
  }
}

// A hand-written message text whose last field has no line end keeps it.
TEST(RuleLineTest, MessageTextLastFieldWithoutLineEnd) {
  // %0D%0A ends a field. The last one runs to the end of the text instead, with blanks trimmed, so
  // "x%20y  " gives "x y". The third case shows that Subject may stand before To.
  const struct {
    const char* text;
    const char* from;
    const char* to;
    const char* subject;
  } cases[] = {
      {"From: me%0D%0ATo: a%40b%0D%0ASubject: x", "me", "a@b", "x"},
      {"From: me%0D%0ASubject: x%20y  ", "me", "", "x y"},
      {"Subject: s%0D%0ATo: t", "", "t", "s"},
      {"From: me%0D%0ATo: a%0D%0ASubject: %0D%0A%0D%0Abody", "me", "a", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TContentFilterItem item;
    // F is given because a message text without a forward list is dropped when the line is read.
    ParseRuleLine(std::string("0(F=a%40b,M=") + c.text + "):S~x", 0, item);
    EXPECT_EQ(c.from, item.Actions.SendFrom);
    EXPECT_EQ(c.to, item.Actions.SendTo);
    EXPECT_EQ(c.subject, item.Actions.SendSubject);
  }
}

// ---- line -> record -> line -------------------------------------------------

struct LineCase {
  std::string Line;
  // The action for lines without one of their own, as left by an earlier bare digit.
  uint8_t Current;
  TContentFilterItem Expected;
  std::string Written;
  // What WriteRuleLine returns: true if the written line reads back as the same record. Written is
  // checked in both cases, because the writer fills the text even when it refuses.
  bool Held;
};

// Without bytes 0..32 at either end, as values behind a prefix are read.
std::string Trimmed(const std::string& s) {
  // The casts below matter where char is signed: bytes from 128 up would be negative there and be
  // trimmed as if they were blanks.
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= 32) ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= 32) --e;
  return s.substr(b, e - b);
}

std::string Repeat(char c, size_t n) { return std::string(n, c); }

std::vector<LineCase> LineCases() {
  const std::string message =  // "From: s@x" CRLF "To: a@b" CRLF "Subject: Hi there" CRLF CRLF "Body" CRLF "line 2" CRLF
      "From%3A%20s%40x%0D%0ATo%3A%20a%40b%0D%0ASubject%3A%20Hi%20there%0D%0A%0D%0ABody%0D%0Aline%202%0D%0A";
  std::vector<LineCase> v;
  // The action digit maps to fields: 0 rejects, 1 accepts, 2 deletes, 3 and 5 set MarkSpam to 1
  // and 2, and 4 sets none of them.
  v.push_back({"3", 0, Item([](auto& i) { i.Actions.MarkSpam = 1; }), "3", true});
  v.push_back({"4", 1, Item([](auto&) {}), "4", true});
  v.push_back({"1: x@y.com", 4, Item([](auto& i) {
                 i.Actions.Accept = true;
                 i.Conditions = {Entry("x@y.com")};
               }),
               "1:x@y.com", true});
  // The line has no action, so the running 5 applies. The writer puts it in front, which makes the
  // line independent of those before it.
  v.push_back({"x", 5, Item([](auto& i) {
                 i.Actions.MarkSpam = 2;
                 i.Conditions = {Entry("x")};
               }),
               "5:x", true});
  // The writer has its own flag order, so a line with C before T comes back with T first.
  v.push_back({"1(C,T=My%20rule):S~spammer", 0, Item([](auto& i) {
                 i.Title = "My rule";
                 i.Actions.Accept = true;
                 i.Actions.ContinueProcessing = true;
                 i.Conditions = {Cond(10, 8, "spammer")};
               }),
               "1(T=My%20rule,C):S~spammer", true});
  // A known header name becomes a kind of its own (2 for Subject) and leaves the value; "!" turns
  // comparison 0 into its negative partner 1.
  v.push_back({"0:H!=Subject: hello", 0, Item([](auto& i) {
                 i.Actions.Reject = true;
                 i.Conditions = {Cond(2, 1, "hello")};
               }),
               "0:H!=Subject: hello", true});
  // Header names match in any case and with blanks around the colon, and are written back in one
  // fixed form.
  v.push_back({"4:h~ from :  a@b ", 0, Item([](auto& i) { i.Conditions = {Cond(0, 8, "a@b")}; }),
               "4:H~From: a@b", true});
  // A header without its own kind stays kind 11 and keeps its name inside the value.
  v.push_back({"2:H~X-Spam-Flag: YES", 0, Item([](auto& i) {
                 i.Actions.Delete = true;
                 i.Conditions = {Cond(11, 8, "X-Spam-Flag: YES")};
               }),
               "2:H~X-Spam-Flag: YES", true});
  // The number is stored twice, as text and as MessageSize. L means smaller and G larger, so only
  // this case sets MessageSizeSmaller.
  v.push_back({"0:L~10000", 0, Item([](auto& i) {
                 i.Actions.Reject = true;
                 auto c = Cond(26, 8, "10000");
                 c.Expression = 2;
                 c.MessageSizeSmaller = true;
                 c.MessageSize = 10000;
                 i.Conditions = {c};
               }),
               "0:L~10000", true});
  v.push_back({"0:G~500", 0, Item([](auto& i) {
                 i.Actions.Reject = true;
                 auto c = Cond(27, 8, "500");
                 c.Expression = 2;
                 c.MessageSize = 500;
                 i.Conditions = {c};
               }),
               "0:G~500", true});
  // The minus sign is not part of the size: it becomes MessageSizeSmaller, and MessageSize holds
  // 550, which stands for a score of 5.50.
  v.push_back({"4:C~-550", 0, Item([](auto& i) {
                 auto c = Cond(31, 8, "-550");
                 c.Expression = 9;
                 c.MessageSizeSmaller = true;
                 c.MessageSize = 550;
                 i.Conditions = {c};
               }),
               "4:C~-550", true});
  // The number before ";" goes into MessageSize and the trimmed rest into the value. The blanks
  // are lost, so the written line is shorter than the one read.
  v.push_back({"4:N~13; list@x ", 0, Item([](auto& i) {
                 auto c = Cond(32, 8, "list@x");
                 c.Expression = 6;
                 c.MessageSize = 13;
                 i.Conditions = {c};
               }),
               "4:N~13;list@x", true});
  // A separator's sign belongs to the condition after it: "&" sets And and "|" clears it. Nothing
  // stands before the first condition, so its And is true.
  v.push_back({"4:S~a{(0)=&}R~b{(0)=|}B~c", 0, Item([](auto& i) {
                 i.Conditions = {Cond(10, 8, "a"), Cond(9, 8, "b", true), Cond(6, 8, "c", false)};
               }),
               "4:S~a{(0)=&}R~b{(0)=|}B~c", true});
  // No comparison sign lies within the first six characters, so "S!AAAA" is cut off as the prefix.
  // The last letter A gives kind 8, and "!" turns the default comparison 8 into 9. The writer then
  // uses the short form "A!~".
  v.push_back({"4:S!AAAAvalue", 0, Item([](auto& i) { i.Conditions = {Cond(8, 9, "value")}; }), "4:A!~value",
               true});
  v.push_back({"4:B$#%!=x", 0, Item([](auto& i) {
                 auto c = Cond(6, 1, "x");
                 c.Case = 7;
                 i.Conditions = {c};
               }),
               "4:B$#%!=x", true});
  // A "{" is also the starts-with sign. Here it stands between two separators, and only the full
  // "{(0)=" sequence may split the line.
  v.push_back({"1:I^10\\.0\\.{(0)=&}*{x{(0)=|}Y}end{(0)=&}T&[list]", 0, Item([](auto& i) {
                 i.Actions.Accept = true;
                 i.Conditions = {Cond(15, 10, "10\\.0\\."), Cond(25, 2, "x"), Cond(12, 3, "end", false),
                                 Cond(23, 12, "[list]")};
               }),
               "1:I^10\\.0\\.{(0)=&}*{x{(0)=|}Y}end{(0)=&}T&[list]", true});
  v.push_back({"1(F=a%3Db):S~x", 0, Item([](auto& i) {
                 i.Actions.Accept = true;
                 i.Actions.Forward = "a=b";
                 i.Conditions = {Cond(10, 8, "x")};
               }),
               "1(F=a%3Db):S~x", true});
  // The bare "=" inside H's value is kept on reading but written as %3D, and the flags come out in
  // the writer's order.
  v.push_back({"4(H=X-A%3A%201=2,Y=-3,G=4,E,O=Junk,P=Copy%20x):S~x", 0, Item([](auto& i) {
                 i.Actions.Header = true;
                 i.Actions.HeaderValue = "X-A: 1=2";
                 i.Actions.Priority = -3;
                 i.Actions.Flags = 4;
                 i.Actions.Encrypt = true;
                 i.Actions.MoveToFolderSet = true;
                 i.Actions.MoveToFolder = "Junk";
                 i.Actions.CopyToFolderSet = true;
                 i.Actions.CopyToFolder = "Copy x";
                 i.Conditions = {Cond(10, 8, "x")};
               }),
               "4(O=Junk,P=Copy%20x,E,Y=-3,G=4,H=X-A%3A%201%3D2):S~x", true});
  v.push_back({"1(M=" + message + ",F=a%40b):S~x", 0, Item([](auto& i) {
                 i.Actions.Accept = true;
                 i.Actions.Forward = "a@b";
                 i.Actions.SendMessage = true;
                 i.Actions.SendFrom = "s@x";
                 i.Actions.SendTo = "a@b";
                 i.Actions.SendSubject = "Hi there";
                 i.Actions.SendMsg = "Body\r\nline 2";
                 i.Conditions = {Cond(10, 8, "x")};
               }),
               "1(M=" + message + ",F=a%40b):S~x", true});
  // A message text without a forward list is dropped.
  v.push_back({"1(M=abc):S~x", 0, Item([](auto& i) {
                 i.Actions.Accept = true;
                 i.Conditions = {Cond(10, 8, "x")};
               }),
               "1:S~x", true});
  // A plain entry keeps its flags as read; nothing adds or drops "X".
  v.push_back({"1(X,T=t):spam@x", 0, Item([](auto& i) {
                 i.Active = false;
                 i.Title = "t";
                 i.Actions.Accept = true;
                 i.Conditions = {Entry("spam@x")};
               }),
               "1(X,T=t):spam@x", true});
  // Without a ")" the "1(" is no action prefix. The whole text is the entry, and the action is the
  // running 3, which gives MarkSpam 1.
  v.push_back({"1(abc", 3, Item([](auto& i) {
                 i.Actions.MarkSpam = 1;
                 i.Conditions = {Entry("1(abc")};
               }),
               "3:1(abc", true});
  // Long values are kept whole; the title is cut to 63 bytes, not inside a character.
  v.push_back({"2:S~" + Repeat('a', 300), 0, Item([](auto& i) {
                 i.Actions.Delete = true;
                 i.Conditions = {Cond(10, 8, Repeat('a', 300))};
               }),
               "2:S~" + Repeat('a', 300), true});
  v.push_back({"2:" + Repeat('b', 300), 0, Item([](auto& i) {
                 i.Actions.Delete = true;
                 i.Conditions = {Entry(Repeat('b', 300))};
               }),
               "2:" + Repeat('b', 300), true});
  // 62 letters and the two bytes of the accented character make 64, one over the limit. That
  // character is dropped whole and the "z" after it goes too, which leaves 62 bytes.
  v.push_back({"4(T=" + Repeat('a', 62) + "%C3%A9z):S~x", 0, Item([](auto& i) {
                 i.Title = Repeat('a', 62);
                 i.Conditions = {Cond(10, 8, "x")};
               }),
               "4(T=" + Repeat('a', 62) + "):S~x", true});
  // What no line holds: read as it comes, refused when written.
  v.push_back({"1(C):", 0, Item([](auto& i) {
                 i.Actions.Accept = true;
                 i.Actions.ContinueProcessing = true;
                 i.Conditions = {Entry("")};
               }),
               "1(C):", false});
  // Behind the prefix "2:" the value has "=" as its third character and would be read as a
  // condition, so the writer refuses it.
  v.push_back({"1(=x", 2, Item([](auto& i) {
                 i.Actions.Delete = true;
                 i.Conditions = {Entry("1(=x")};
               }),
               "2:1(=x", false});
  // Only a value without a prefix keeps its blanks. The written line always has a prefix, and
  // reading it would trim " x " to "x".
  v.push_back({" x ", 1, Item([](auto& i) {
                 i.Actions.Accept = true;
                 i.Conditions = {Entry(" x ")};
               }),
               "1: x ", false});
  return v;
}

TEST(RuleLineTest, LineToRecordToLine) {
  for (const auto& c : LineCases()) {
    SCOPED_TRACE(c.Line);
    TContentFilterItem item;
    item.ID = 77;
    // The old condition must be gone afterwards: parsing replaces the record's contents and does
    // not add to them.
    item.Conditions.push_back(Cond(1, 1, "stale"));
    EXPECT_TRUE(ParseRuleLine(c.Line, c.Current, item));
    EXPECT_EQ(c.Expected, item);
    std::string line = "stale";
    EXPECT_EQ(c.Held, WriteRuleLine(item, line));
    EXPECT_EQ(c.Written, line);
    if (c.Held) {
      TContentFilterItem again;
      // A line reported as held has to give an equal record when read again, even where its text
      // differs from the original line.
      ParseRuleLine(line, c.Current, again);
      EXPECT_EQ(item, again);
    }
  }
}

// ---- record -> line ---------------------------------------------------------

struct WriteCase {
  const char* Name;
  TContentFilterItem Item;
  // The text left by the writer, also when Held is false; it then lacks something of the record or
  // would be read differently.
  std::string Line;
  bool Held;
};

TEST(WriteRuleLineTest, RecordsTheEditorMakes) {
  // Items without an action are written as 4. An entry beside conditions is written alone, and the
  // lost conditions make the writer refuse. In the starts-with case neither part is a separator by
  // itself, but the sign "{" and the value "(0)=&}R~b" join into "{(0)=&}" and would split the
  // line in two.
  const WriteCase cases[] = {
      {"entry with a negating sign", Item([](auto& i) { i.Conditions = {Entry("!x@y")}; }), "4:!x@y", false},
      {"entry with an equals sign", Item([](auto& i) { i.Conditions = {Entry("=x")}; }), "4:=x", false},
      {"empty entry", Item([](auto& i) { i.Conditions = {Entry("")}; }), "4:", false},
      {"entry holding CR LF", Item([](auto& i) { i.Conditions = {Entry("a@b\r\nx")}; }), "4:a@b\r\nx", false},
      {"entry with a sign past the fourth character", Item([](auto& i) { i.Conditions = {Entry("abcd=x")}; }),
       "4:abcd=x", true},
      {"entry beside a condition",
       Item([](auto& i) { i.Conditions = {Cond(10, 8, "a"), Entry("x@y")}; }), "4:x@y", false},
      {"entry first, condition after",
       Item([](auto& i) { i.Conditions = {Entry("x@y"), Cond(10, 8, "a")}; }), "4:x@y", false},
      {"flags alone", Item([](auto& i) { i.Actions.Encrypt = true; }), "4(E):", false},
      {"switched off, nothing else", Item([](auto& i) { i.Active = false; }), "4(X):", false},
      {"no conditions, no flags", Item([](auto& i) { i.Actions.Delete = true; }), "2", true},
      {"condition value holding LF", Item([](auto& i) { i.Conditions = {Cond(10, 8, "a\nb")}; }), "4:S~a\nb",
       false},
      {"condition value holding a separator",
       Item([](auto& i) { i.Conditions = {Cond(6, 8, "a{(0)=&}S~b")}; }), "4:B~a{(0)=&}S~b", false},
      {"starts-with sign and a value making a separator",
       Item([](auto& i) { i.Conditions = {Cond(10, 2, "(0)=&}R~b")}; }), "4:S{(0)=&}R~b", false},
      {"condition value with a blank at the end", Item([](auto& i) { i.Conditions = {Cond(6, 8, "a ")}; }),
       "4:B~a ", false},
      {"kind without letter", Item([](auto& i) { i.Conditions = {Cond(4, 8, "x")}; }), "4:~x", false},
      {"comparison without sign", Item([](auto& i) { i.Conditions = {Cond(10, 20, "x")}; }), "4:Sx", false},
      {"case flags past the three signs",
       Item([](auto& i) {
         auto c = Cond(6, 8, "x");
         // Only the values 0 to 7 can be made from the three case signs. Of 9, which is 8 + 1,
         // just the "$" for 1 is written.
         c.Case = 9;
         i.Conditions = {c};
       }),
       "4:B$~x", false},
      {"content-filter expression",
       Item([](auto& i) {
         auto c = Cond(10, 8, "x");
         // Nothing in "S~x" tells of this value, so it would be lost on reading.
         c.Expression = 8;
         i.Conditions = {c};
       }),
       "4:S~x", false},
      {"size kind as a text test", Item([](auto& i) { i.Conditions = {Cond(26, 8, "100")}; }), "4:L~100", false},
      {"header text naming a known header",
       Item([](auto& i) { i.Conditions = {Cond(11, 8, "subject: x")}; }), "4:H~subject: x", false},
      {"header kinds",
       Item([](auto& i) {
         // These kinds are written as H with the header's name before the value. The "|" after the
         // first condition comes from the second one's And being false.
         i.Conditions = {Cond(1, 0, "a"), Cond(3, 2, "b", false), Cond(5, 3, "c"), Cond(7, 10, "d"),
                         Cond(30, 12, "e")};
       }),
       "4:H=To: a{(0)=|}H{Cc: b{(0)=&}H}Date: c{(0)=&}H^Reply-To: d{(0)=&}H&X-Priority: e", true},
      {"LogicalNot and a negative code cancel",
       Item([](auto& i) {
         auto c = Cond(10, 9, "x");
         // Code 9 is already the negative of 8. The second negation takes it back, so no "!" is
         // written.
         c.LogicalNot = true;
         i.Conditions = {c};
       }),
       "4:S~x", true},
      {"message without forward list",
       Item([](auto& i) {
         i.Actions.SendMessage = true;
         // With no forward list the recipient is written as F too, since the reader drops a
         // message text that has none.
         i.Actions.SendTo = "b@x";
         i.Conditions = {Cond(10, 8, "x")};
       }),
       "4(M=From%3A%20%0D%0ATo%3A%20b%40x%0D%0ASubject%3A%20%0D%0A%0D%0A%0D%0A,F=b%40x):S~x", true},
      {"message without forward list or recipient",
       Item([](auto& i) {
         // With neither list nor recipient, F gets an encoded ";", which is just enough to keep
         // the message when the line is read.
         i.Actions.SendMessage = true;
         i.Conditions = {Cond(10, 8, "x")};
       }),
       "4(M=From%3A%20%0D%0ATo%3A%20%0D%0ASubject%3A%20%0D%0A%0D%0A%0D%0A,F=%3B):S~x", true},
      {"message whose sender text holds a To label",
       Item([](auto& i) {
         i.Actions.SendMessage = true;
         i.Actions.Forward = "f";
         // Read back, the "to:" inside the sender would pass for the start of the To field.
         i.Actions.SendFrom = "me to: you";
         i.Actions.SendTo = "b";
         i.Conditions = {Cond(10, 8, "x")};
       }),
       "4(M=From%3A%20me%20to%3A%20you%0D%0ATo%3A%20b%0D%0ASubject%3A%20%0D%0A%0D%0A%0D%0A,F=f):S~x", false},
      {"spam score at most 0.25",
       Item([](auto& i) {
         // The value text is empty, so the number has to come from the fields: 25 with "smaller"
         // set is written as -25.
         auto c = Cond(31, 8, "");
         c.Expression = 9;
         c.MessageSizeSmaller = true;
         c.MessageSize = 25;
         i.Conditions = {c};
       }),
       "4:C~-25", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::string line;
    EXPECT_EQ(c.Held, WriteRuleLine(c.Item, line));
    EXPECT_EQ(c.Line, line);
  }
}

// ---- display texts ----------------------------------------------------------

TEST(DisplayTextTest, KindsAndComparisons) {
  // Kinds 26 and 27 share one name and are told apart only by the "<" or ">" in the formatted
  // value. Kinds without a letter give empty texts in both forms.
  const struct {
    uint8_t Kind;
    const char* Letter;
    const char* Name;
  } kinds[] = {
      {6, "B", "Message body"},      {8, "A", "Attachment name"},          {9, "R", "Recipient"},
      {10, "S", "Sender"},           {11, "H", "Message header"},          {12, "Y", "Any message header"},
      {14, "D", "Message contains attachment"}, {15, "I", "Sender's IP address"}, {19, "P", "rDNS (PTR)"},
      {20, "M", "Is spam"},          {23, "T", "SMTP AUTH"},               {25, "*", "All messages"},
      {26, "L", "Message size"},     {27, "G", "Message size"},            {28, "E", "Sender is trusted"},
      {31, "C", "Spam score"},       {32, "N", "Sender / Recipient"},      {0, "", ""},
      {29, "", ""},                  {30, "", ""},                         {4, "", ""},
  };
  for (const auto& k : kinds) {
    EXPECT_EQ(k.Letter, ConditionKindText(k.Kind, true)) << int(k.Kind);
    EXPECT_EQ(k.Name, ConditionKindText(k.Kind, false)) << int(k.Kind);
  }
  // The comparison code is the index. A negative code shows the same text as its positive partner,
  // so the negation has to be shown separately.
  const char* signs = "=={}~~{}~~^^&&";
  const char* names[] = {"is string", "is string", "starts with", "ends with", "contains", "contains",
                         "starts with", "ends with", "contains", "contains", "regex", "regex",
                         "contains list from file or pattern", "contains list from file or pattern"};
  for (uint8_t code = 0; code < 14; ++code) {
    EXPECT_EQ(std::string(1, signs[code]), ComparisonText(code, true)) << int(code);
    EXPECT_EQ(names[code], ComparisonText(code, false)) << int(code);
  }
  EXPECT_EQ("", ComparisonText(14, true));
  EXPECT_EQ("", ComparisonText(14, false));
}

TEST(DisplayTextTest, ConditionValues) {
  // Kinds that need no value come out empty. A score is kept in hundredths and its sign picks the
  // direction: -550 becomes "< 5.50" and 725 "> 7.25".
  const struct {
    uint8_t Kind;
    const char* Value;
    bool ShowComparison, Quote;
    const char* Shown;
  } cases[] = {
      {10, "spammer", true, true, "\"spammer\""},
      {29, "a@b", false, true, "\"a@b\""},
      {14, "x", false, false, ""},
      {20, "x", false, false, ""},
      {23, "", false, false, ""},
      {25, "x", false, false, ""},
      {28, "x", false, false, ""},
      {32, "13;x", false, false, ""},
      {26, "10000", false, false, "< 10 kB"},
      {27, "1048576", false, false, "> 1.00 MB"},
      {31, "-550", false, false, "< 5.50"},
      {31, "725", false, false, "> 7.25"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Value);
    // Both flags start false, so the true ones expected for kinds 10 and 29 must have been set by
    // the call. The value is rewritten in place.
    bool show = false, quote = false;
    std::string value = c.Value;
    FormatConditionValue(c.Kind, show, quote, value);
    EXPECT_EQ(c.ShowComparison, show);
    EXPECT_EQ(c.Quote, quote);
    EXPECT_EQ(c.Shown, value);
  }
}

// ---- random records ---------------------------------------------------------

// Records as the parser makes them: every one must come back from its line
// unchanged.
class RuleMaker {
 public:
  // A fixed seed repeats the same series of records, so a failure can be found again by its
  // number.
  explicit RuleMaker(uint32_t Seed) : FRandom(Seed) {}

  TContentFilterItem Make() {
    TContentFilterItem i;
    i.Active = Chance(4);
    // At most 39 bytes of any value, well below the title's limit of 63, so that no title is cut.
    i.Title = Chance(2) ? Bytes(Below(40)) : std::string();
    // The number drawn is the action digit; 4 takes the default branch and leaves all actions
    // unset.
    switch (Below(6)) {
      case 0: i.Actions.Reject = true; break;
      case 1: i.Actions.Accept = true; break;
      case 2: i.Actions.Delete = true; break;
      case 3: i.Actions.MarkSpam = 1; break;
      case 5: i.Actions.MarkSpam = 2; break;
      default: break;
    }
    auto& a = i.Actions;
    a.ContinueProcessing = Chance(3);
    a.Encrypt = Chance(5);
    // The range is -5 to 5. Zero stands for "not set" and is not written.
    a.Priority = Chance(3) ? static_cast<int32_t>(Below(11)) - 5 : 0;
    a.Flags = Chance(3) ? static_cast<int32_t>(Below(300)) - 3 : 0;
    a.Forward = Chance(3) ? Text(1 + Below(30)) : std::string();
    if (Chance(3)) {
      a.SendMessage = true;
      // No colons in these three: a "To:" label hidden in the sender would make the writer refuse
      // the record.
      a.SendFrom = Text(Below(20), false);
      a.SendTo = Text(Below(20), false);
      a.SendSubject = Text(Below(20), false);
      // The reader trims the message body, so only a trimmed one can come back equal. The line
      // break in the middle gives many bodies two lines.
      a.SendMsg = Trimmed(Text(Below(20)) + "\r\n" + Text(Below(20)));
      // The same substitute the writer uses for a missing forward list. If it were left out here,
      // the record read back would hold a list that the original lacks.
      if (a.Forward.empty()) a.Forward = a.SendTo.empty() ? ";" : a.SendTo;
    }
    a.MoveToFolder = Chance(3) ? Text(1 + Below(20)) : std::string();
    // Set from the finished text and not from the draw, because trimming can leave a drawn text
    // empty.
    a.MoveToFolderSet = !a.MoveToFolder.empty();
    a.CopyToFolder = Chance(3) ? Text(1 + Below(20)) : std::string();
    a.CopyToFolderSet = !a.CopyToFolder.empty();
    a.HeaderValue = Chance(3) ? Text(1 + Below(30)) : std::string();
    a.Header = !a.HeaderValue.empty();
    if (Chance(4)) {
      std::string entry;
      // Drawn again until the entry is not empty and has no sign in its first four characters;
      // other entries cannot be written as plain ones.
      do entry = Text(1 + Below(40));
      while (entry.empty() || HasConditionSigns(entry));
      i.Conditions = {Entry(entry)};
    } else {
      const size_t n = 1 + Below(4);
      // The first condition always gets And, because no separator stands before it that could
      // record anything else.
      for (size_t k = 0; k < n; ++k) i.Conditions.push_back(Condition(k == 0 || Chance(2)));
    }
    return i;
  }

  // A record with any field values, shaped or not like the parser's.
  TContentFilterItem MakeWild() {
    // Starting from a valid record and changing a few fields at random gives both records that a
    // line can hold and records that it cannot.
    TContentFilterItem i = Make();
    for (auto& c : i.Conditions) {
      // Below(34) also reaches kinds without a letter, and Below(16) reaches the codes 14 and 15,
      // which have no sign.
      if (Chance(4)) c.HeaderType = static_cast<uint8_t>(Below(34));
      if (Chance(4)) c.ContainType = static_cast<uint8_t>(Below(16));
      if (Chance(4)) c.Expression = static_cast<uint8_t>(Below(10));
      if (Chance(4)) c.LogicalNot = true;
      if (Chance(4)) c.Contain = Bytes(Below(12));
      if (Chance(4)) c.MessageSize = static_cast<int32_t>(FRandom());
    }
    if (Chance(4)) i.Conditions.push_back(Entry(Bytes(Below(8))));
    if (Chance(6)) i.Conditions.clear();
    if (Chance(4)) i.Actions.SendFrom = Bytes(Below(10));
    // Up to 89 bytes, so some titles go past the limit of 63.
    if (Chance(4)) i.Title = Bytes(Below(90));
    if (Chance(4)) i.Actions.MarkSpam = static_cast<int32_t>(Below(4));
    // Makes the flag disagree with its text, which Make never does.
    if (Chance(4)) i.Actions.MoveToFolderSet = !i.Actions.MoveToFolderSet;
    return i;
  }

 private:
  // Gives 0 to n - 1. n must not be 0, as the remainder would then be undefined.
  uint32_t Below(uint32_t n) { return static_cast<uint32_t>(FRandom() % n); }
  // True about once in n draws, so Chance(4) makes only a quarter of the rules active.
  bool Chance(uint32_t n) { return Below(n) == 0; }

  std::string Bytes(size_t n) {
    std::string s;
    for (size_t k = 0; k < n; ++k) s += static_cast<char>(Below(256));
    return s;
  }

  // Trimmed text on one line, without condition separators; with Colons
  // false it holds no ":" (so no "To: " label hides inside it).
  std::string Text(size_t n, bool Colons = true) {
    // Holds what the line format itself uses (flag separators, brackets, "%", "+", condition
    // signs) as well as bytes beyond ASCII, so the writer has to encode values properly.
    static const std::string pool =
        "abcXYZ019 @.;,=()%+!#$&^{}~*?[]\"'\\/|<>-_\t\x80\xC3\xA9\xFF";
    std::string s;
    for (size_t k = 0; k < n; ++k) {
      char ch = pool[Below(static_cast<uint32_t>(pool.size()))];
      if (Colons && Chance(10)) ch = ':';
      s += ch;
    }
    s = Trimmed(s);
    // Trimming comes first, so the result may be shorter than n or empty. A text with a separator
    // in it is replaced whole, because no line could hold it.
    return s.find("{(0)=") == std::string::npos ? s : std::string("x");
  }

  TContentFilterCondition Condition(bool And) {
    // Kind 29 is missing because it stands for plain entries, which Make builds itself.
    static const uint8_t kinds[] = {6, 8, 9, 10, 11, 12, 14, 15, 19, 20, 23, 25, 26, 27, 28, 31, 32,
                                    0, 1, 2, 3, 5, 7, 30};
    // Codes 4 and 5 are left out. They share the sign "~" with 8 and 9, and the reader turns that
    // sign into 8 or, negated, 9.
    static const uint8_t comparisons[] = {0, 1, 2, 3, 6, 7, 8, 9, 10, 11, 12, 13};
    TContentFilterCondition c;
    c.And = And;
    // sizeof gives the number of elements here only because each is one byte wide.
    c.HeaderType = kinds[Below(sizeof kinds)];
    c.ContainType = comparisons[Below(sizeof comparisons)];
    c.Case = static_cast<uint8_t>(Below(8));
    c.Contain = Text(Below(30));
    // Half the draws run from 0 to 1999999 and the others from -1000000 to 999999.
    const int32_t number = static_cast<int32_t>(Below(2000000)) - (Chance(2) ? 1000000 : 0);
    switch (c.HeaderType) {
      case 11:
        // The made-up name is no known header, so the kind stays 11 on reading. The blank follows
        // the colon only if there is text after it, since a blank at the end would be trimmed
        // away.
        c.Contain = "X-" + std::string(1 + Below(3), 'q') + ":" + (c.Contain.empty() ? "" : " " + c.Contain);
        break;
      case 26:
      case 27:
        c.Expression = 2;
        c.MessageSizeSmaller = c.HeaderType == 26;
        c.MessageSize = number;
        // The text has to repeat the number exactly, as the parser fills both from the same
        // digits.
        c.Contain = std::to_string(number);
        break;
      case 31:
        c.Expression = 9;
        // As the parser does it, the sign moves into MessageSizeSmaller. The small range of the
        // number means the negation cannot overflow.
        c.MessageSize = number < 0 ? -number : number;
        c.MessageSizeSmaller = number < 0;
        c.Contain = std::to_string(number);
        break;
      case 32:
        c.Expression = 6;
        c.MessageSize = number;
        break;
      default:
        break;
    }
    return c;
  }

  // Each draw advances this state, so adding or moving a draw changes all the records after it.
  std::mt19937 FRandom;
};

TEST(RuleLineRandomTest, ParsedShapesComeBackUnchanged) {
  RuleMaker maker(20261213);
  for (int n = 0; n < 2000; ++n) {
    const TContentFilterItem item = maker.Make();
    std::string line;
    ASSERT_TRUE(WriteRuleLine(item, line)) << n << ": " << line;
    TContentFilterItem back;
    // The running action 4 has no effect, because the written line has its own action.
    ParseRuleLine(line, 4, back);
    ASSERT_EQ(item, back) << n << ": " << line;
    // Writing the parsed record must give the same text again: the writer has one form for one
    // record.
    std::string again;
    EXPECT_TRUE(WriteRuleLine(back, again));
    ASSERT_EQ(line, again) << n;
  }
}

TEST(RuleLineRandomTest, WriteParseWriteIsStable) {
  RuleMaker maker(7);
  int held = 0, refused = 0;
  for (int n = 0; n < 5000; ++n) {
    const TContentFilterItem item = maker.MakeWild();
    std::string line;
    if (!WriteRuleLine(item, line)) {
      ++refused;
      // A refused line promises nothing about reading it back, so it is only counted.
      continue;
    }
    ++held;
    TContentFilterItem back;
    ParseRuleLine(line, 0, back);
    std::string again;
    EXPECT_TRUE(WriteRuleLine(back, again)) << n << ": " << line;
    // Only the two lines are compared here, so the wild record itself need not equal the one that
    // was read.
    ASSERT_EQ(line, again) << n;
  }
  // Both outcomes are exercised.
  EXPECT_GT(held, 1000);
  EXPECT_GT(refused, 1000);
}

// The flag values of written lines, read by Python's URL decoder.
TEST(RuleLineRandomTest, FlagValuesDecodeInPython) {
  RuleMaker maker(99);
  std::string input;
  std::vector<std::map<char, std::string>> expected;
  for (int n = 0; n < 300; ++n) {
    const TContentFilterItem item = maker.Make();
    std::string line;
    ASSERT_TRUE(WriteRuleLine(item, line));
    // Hex keeps each record on one row, whatever bytes its line holds.
    input += test::Hex(line) + "\n";
    const auto& a = item.Actions;
    // Holds just the flags that have a value. Those without "=", such as C, E and X, are skipped
    // by the script as well.
    std::map<char, std::string> values;
    if (!item.Title.empty()) values['T'] = item.Title;
    if (a.SendMessage)
      values['M'] = "From: " + a.SendFrom + "\r\nTo: " + a.SendTo + "\r\nSubject: " + a.SendSubject + "\r\n\r\n" +
                    a.SendMsg + "\r\n";
    if (!a.Forward.empty()) values['F'] = a.Forward;
    if (a.MoveToFolderSet) values['O'] = a.MoveToFolder;
    if (a.CopyToFolderSet) values['P'] = a.CopyToFolder;
    if (a.Priority != 0) values['Y'] = std::to_string(a.Priority);
    if (a.Flags != 0) values['G'] = std::to_string(a.Flags);
    if (a.Header) values['H'] = a.HeaderValue;
    expected.push_back(values);
  }
  // The script cuts the flags at the first ")" and splits them at commas, which works only if the
  // writer has encoded these characters inside values. It prints "-" for a line without values, so
  // that there is one output row for each record.
  const std::string output = test::RunPython(R"(
import sys, urllib.parse
for row in sys.stdin.read().split():
    line = bytes.fromhex(row).decode('latin-1')
    out = []
    if line[1] == '(':
        for item in line[2:line.index(')')].split(','):
            if '=' in item:
                v = item.split('=', 1)[1]
                out.append(item[0] + urllib.parse.unquote_to_bytes(v.replace('+', ' ')).hex())
    print(' '.join(out) if out else '-')
)",
                                             input);
  std::istringstream rows(output);
  std::string row;
  size_t n = 0;
  while (std::getline(rows, row)) {
    // Stops before the index below could run past the list if there are too many rows.
    ASSERT_LT(n, expected.size());
    std::map<char, std::string> got;
    std::istringstream fields(row);
    std::string field;
    while (fields >> field)
      if (field != "-") got[field[0]] = test::Unhex(field.substr(1));
    EXPECT_EQ(expected[n], got) << n;
    ++n;
  }
  // Catches too few rows, which the loop alone would let pass.
  EXPECT_EQ(expected.size(), n);
}

// Numbers at the ends of the 32-bit range come back as they were read.
TEST(RuleLineTest, NumbersAtTheEndsOfTheRange) {
  // The score -2147483648 is the hard case: sign and size are stored apart, and 2147483648 does
  // not fit into a signed 32-bit number. It still has to be written with the same digits.
  for (const char* line : {"4:C~-2147483648", "4:C~2147483647", "4:L~-2147483648", "4:N~-2147483648;x",
                           "4(Y=-2147483648,G=2147483647):S~x"}) {
    SCOPED_TRACE(line);
    TContentFilterItem item, back;
    ParseRuleLine(line, 0, item);
    std::string written;
    EXPECT_TRUE(WriteRuleLine(item, written));
    EXPECT_EQ(line, written);
    ParseRuleLine(written, 0, back);
    EXPECT_EQ(item, back);
  }
}

}  // namespace
}  // namespace qz
