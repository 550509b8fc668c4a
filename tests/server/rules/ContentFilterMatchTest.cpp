// Condition matching of rules and content filters: the text comparisons
// against Python's bytes (ASCII-only case folding), regular expressions
// against pcre2grep, condition lists against a left-to-right evaluator
// written in Python, time criteria packed with struct, the sender/recipient
// selector, DNS blocklists on dnsmasq, database queries on an SQLite file
// and the folder rule for the list files of an account's rules.
#include "server/rules/ContentFilterMatchUnit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/ServerRuntimeUnit.h"
#include "platform/rtl/DateUtils.h"
#include "server/core/HandOffUnit.h"
#include "server/core/SMTPUnit.h"
#include "server/rules/BWUnit.h"
#include "server/rules/ContentFilterUnit.h"
#include "support/DnsClient.h"
#include "support/DnsmasqPeer.h"
#include "support/FakeTime.h"
#include "support/NetPeers.h"
#include "support/TestUtil.h"
#include "testsupport/FakeCoreServices.h"
#include "testsupport/ServerFixture.h"
#include "QZTestPaths.h"

namespace qz {
namespace {

namespace fs = std::filesystem;

using test::SplitTabs;

// Sets the four fields that most conditions here need; the rest keep the type's defaults, so a
// test that uses Case, And, LogicalNot, brackets, MessageSize or DummyString sets them on the
// returned copy. The kind comes before the comparison: Cond(0, 19, 4, "example") is expression 0
// on header kind 19 with comparison 4, while Cond(10, 0, 0, Text) leaves kind and comparison at
// zero because expression 10 reads just the text.
TContentFilterCondition Cond(uint8_t Expression, uint8_t Kind = 0, uint8_t Comparison = 0,
                             const std::string& Contain = "") {
  TContentFilterCondition C;
  C.Expression = Expression;
  C.HeaderType = Kind;
  C.ContainType = Comparison;
  C.Contain = Contain;
  return C;
}

// GoogleTest builds a new fixture object for each test, so Conn and State start out fresh there.
// Inside one test they carry over from case to case, and a loop must set again whatever an earlier
// case changed.
class ContentFilterMatchTest : public ::testing::Test {
 protected:
  // The server fixture has to come first and the fakes second; TearDown releases them the other
  // way round, so the fakes do not outlive the server.
  void SetUp() override {
    Server = std::make_unique<test::TServerFixture>(Layout());
    Fakes = std::make_unique<test::FakeCoreServices>();
  }
  void TearDown() override {
    Fakes.reset();
    Server.reset();
  }
  // One local domain with the account alice.
  static test::TServerLayout Layout() {
    // The lambda fills a function-local static, so Python runs once per process and later fixtures
    // reuse the bytes. The temporary folder goes away when the lambda returns, which is why the
    // file is read into a string instead of being passed on as a path.
    static const std::string Users = [] {
      test::TempDir Dir;
      const test::CommandResult R = test::RunCommand(
          std::string(test::Python3()) + " " + QZ_SOURCE_DIR + "/tests/support/server_records.py " + QZ_SOURCE_DIR +
          " " + test::ShellQuote(Dir.File("users.cfg")) + " " +
          test::ShellQuote(R"({"records": [{"Aliases": "alice"}]})"));
      // EXPECT rather than ASSERT: a failed ASSERT executes a bare return, which does not compile
      // in a lambda that returns a string.
      EXPECT_EQ(R.ExitCode, 0) << R.Output;
      return test::ReadFileBytes(Dir.File("users.cfg"));
    }();
    test::TServerLayout L;
    L.Domains = {{"example.com", {{"users.cfg", Users}}}};
    return L;
  }
  // Writes the message under the same name on each call and points the connection at it. Size is
  // set from the byte count here, so a test that wants another size must assign Conn.Size after
  // this call, as KindsWithoutAField does.
  void Message(const std::string& Bytes) {
    Conn.FileName = Server->TempFile("msg.eml", Bytes);
    Conn.Size = static_cast<int32_t>(Bytes.size());
  }
  // Searches the lines of log 0 for today's date for a part of a line, so the caller need not know
  // the time stamp or the wording around it.
  bool Logged(const std::string& Part) {
    for (const std::string& Line : Server->LogLines(0, platform::Date()))
      if (Line.find(Part) != std::string::npos) return true;
    return false;
  }
  // Hands the matcher a ready text by pointer, so the comparison is tested without reading a
  // message. Tests that pass nullptr in this place make the matcher take the value from the
  // connection or its message file.
  bool Field(uint8_t Kind, uint8_t Comparison, uint8_t Case, const std::string& Text, const std::string& Pattern) {
    return MatchFieldCondition(Conn, Kind, Comparison, Case, &Text, Pattern, &State);
  }

  std::unique_ptr<test::TServerFixture> Server;
  std::unique_ptr<test::FakeCoreServices> Fakes;
  TSMTPConnection Conn;
  // Passed to the matcher on each call and written by it: MatchConditions records the list under
  // evaluation here, and the scan keys and the owner's folder are read from here.
  TContentFilterRecord State;
};

// Header fields of a message against every comparison 0..9 with and without
// case flag 1, the expectations computed by Python on the raw bytes.
constexpr const char* kFieldOracle = R"PY(
import sys
heads = [(0, b'From', b'Alice Example <Alice@Example.COM>'),
         (1, b'To', b'Bob <bob@example.org>'),
         (2, b'Subject', b'Hello WORLD \xc3\x84rger Caf\xc3\xa9 mixed.Case'),
         (3, b'Cc', b'Carol@Example.net'),
         (5, b'Date', b'Mon, 7 Dec 2026 10:00:00 +0000'),
         (7, b'Reply-To', b'Replies@Example.com'),
         (30, b'X-Priority', b'1 (Highest)')]
custom = b'Some Value WITH Caps'
msg = b''.join(n + b': ' + v + b'\r\n' for _, n, v in heads) + b'X-Custom: ' + custom + b'\r\n\r\nbody\r\n'
print(msg.hex())
def patterns(v):
    n = len(v)
    out = [v, v.upper(), v.lower(), v.swapcase(), v[:5], v[:5].swapcase(), v[-5:], v[-5:].upper(),
           v[n // 3: 2 * n // 3], v[n // 3: 2 * n // 3].swapcase(), b'zzz', b'nope;' + v[2:6].upper(),
           b'nope; ' + v[-4:] + b' ;x', b'\xc3\xa4rger', b'\xc3\x84RGER', b'']
    return out
def test(f, p, cmp, case):
    if not case & 1:
        f, p = f.lower(), p.lower()
    if cmp in (8, 9):
        items = [i.strip() for i in p.split(b';')] if b';' in p else [p]
        hit = any(i in f for i in items if i)
        return hit if cmp == 8 else not hit
    return {0: f == p, 1: f != p, 2: f.startswith(p), 6: not f.startswith(p),
            3: f.endswith(p), 7: not f.endswith(p), 4: p in f, 5: p not in f}[cmp]
fields = [(k, v, None) for k, _, v in heads] + [(11, custom, b'X-Custom')]
for kind, value, name in fields:
    for p in patterns(value):
        for cmp in range(10):
            for case in (0, 1):
                contain = (name + b': ' + p) if name else p
                print(kind, cmp, case, contain.hex(), int(test(value, p, cmp, case)), sep='\t')
)PY";

// The first output line is the message in hex, and each further line is one expectation: kind,
// comparison, case flag, pattern in hex, result. Hex keeps the raw UTF-8 bytes and the separators
// of the patterns out of the way of the tab splitting.
TEST_F(ContentFilterMatchTest, HeaderFieldsAgainstPythonBytes) {
  const std::vector<std::string> Lines = test::NonEmptyLines(test::RunPython(kFieldOracle));
  // Lines[0] is read next, so a script that printed nothing must stop the test here.
  ASSERT_GT(Lines.size(), 100u);
  Message(test::Unhex(Lines[0]));
  size_t Checked = 0;
  for (size_t I = 1; I < Lines.size(); ++I) {
    const std::vector<std::string> F = SplitTabs(Lines[I]);
    // The empty pattern leaves the fourth column empty, as in "0, 4, 0, (nothing), 1". The row
    // still has to split into five columns, so empty ones must be kept.
    ASSERT_EQ(F.size(), 5u) << Lines[I];
    const uint8_t Kind = static_cast<uint8_t>(std::stoi(F[0]));
    const uint8_t Cmp = static_cast<uint8_t>(std::stoi(F[1]));
    const uint8_t Case = static_cast<uint8_t>(std::stoi(F[2]));
    // For kind 11 the text carries the field name as well, "X-Custom: " followed by the pattern,
    // since the kind number alone does not say which header to read.
    const std::string Contain = test::Unhex(F[3]);
    SCOPED_TRACE(Lines[I]);
    // The null text makes the matcher find the header in the message written above, so header
    // lookup and comparison are tested together.
    EXPECT_EQ(MatchFieldCondition(Conn, Kind, Cmp, Case, nullptr, Contain, &State), F[4] == "1");
    // The same through the condition dispatch.
    TContentFilterCondition C = Cond(0, Kind, Cmp, Contain);
    C.Case = Case;
    EXPECT_EQ(MatchCondition(Conn, C, State), F[4] == "1");
    ++Checked;
  }
  // Eight fields with 16 patterns, 10 comparisons and 2 case flags give 8 * 16 * 10 * 2 = 2560
  // rows. The bound catches an oracle that lost a good part of them, which the loop alone would
  // pass.
  EXPECT_GT(Checked, 2000u);
}

TEST_F(ContentFilterMatchTest, WholeWordsAndHtmlFlags) {
  struct TCase {
    // Case is a set of bits: 1 compares case-sensitively, 2 removes HTML tags, 4 asks for whole
    // words. So 5 is a case-sensitive whole word, and 6 looks for a whole word in the text without
    // its tags.
    uint8_t Cmp, Case;
    std::string Text, Pattern;
    bool Expected;
  };
  // Tags have to go before word limits are looked for: "<b>cat</b>alogue" becomes "catalogue",
  // where "cat" is no word of its own, although the tags do set it apart in the raw text. A
  // negative comparison is the reverse of the whole-word answer, so "does not contain cat" holds
  // for "concatenate".
  const std::vector<TCase> Cases = {
      {4, 4, "the cat sat", "cat", true},
      {4, 4, "concatenate", "cat", false},
      {4, 4, "concatenate cat", "cat", true},
      {4, 4, "cat,dog", "CAT", true},
      {5, 4, "concatenate", "cat", true},
      {2, 4, "cat food", "cat", true},
      {2, 4, "catalogue", "cat", false},
      {6, 4, "catalogue", "cat", true},
      {3, 4, "a wildcat", "cat", false},
      {3, 4, "a wild cat", "cat", true},
      {7, 4, "a wildcat", "cat", true},
      {8, 4, "bobcat;x", "dog;cat", false},
      {8, 4, "the cat", "dog;cat", true},
      {9, 4, "bobcat", "dog;cat", true},
      {4, 5, "the Cat", "cat", false},
      // Tags go only with flag 2, and only from a text that holds "<".
      {4, 2, "<b>he</b>llo", "hello", true},
      {4, 0, "<b>he</b>llo", "hello", false},
      {0, 2, "<p>Buy <i>NOW</i></p>", "buy now", true},
      {4, 2, "a &lt; b", "<", false},
      {4, 2, "<i>a</i> &lt; b", "a < b", true},
      {4, 6, "<b>cat</b>alogue", "cat", false},
      {4, 6, "<b>cat</b> alogue", "cat", true},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Text + " / " + C.Pattern + " cmp " + std::to_string(C.Cmp) + " case " + std::to_string(C.Case));
    EXPECT_EQ(Field(6, C.Cmp, C.Case, C.Text, C.Pattern), C.Expected);
  }
}

// Single-line fields and patterns, each asked of pcre2grep (-i unless the
// comparison is case-sensitive).
constexpr const char* kRegExOracle = R"PY(
import subprocess
fields = [b'Hello World', b'hello world 123', b'Price: $100.00', b'caf\xc3\xa9 au lait', b'',
          b'user@Example.COM', b'aaa bbb aaa', b'tab\there']
pats = [b'^hello', b'world$', b'[0-9]+', b'\\$[0-9]+\\.[0-9]{2}', b'caf.', b'caf\xc3\xa9', b'^$', b'EXAMPLE\\.com',
        b'(aaa).*\\1', b'\\bbbb\\b', b'x|y|z', b'\\t', b'h.llo w']
for f in fields:
    for p in pats:
        for case in (0, 1):
            args = ['pcre2grep', '-q'] + ([] if case else ['-i']) + ['--', p]
            r = subprocess.run(args, input=f + b'\n')
            assert r.returncode in (0, 1), (f, p)
            for cmp in (10, 11):
                hit = r.returncode == 0
                print(f.hex(), p.hex(), case, cmp, int(hit if cmp == 10 else not hit), sep='\t')
)PY";

TEST_F(ContentFilterMatchTest, RegularExpressionsAgainstPcre2grep) {
  const std::vector<std::string> Lines = test::NonEmptyLines(test::RunPython(kRegExOracle));
  // Eight fields, 13 patterns, 2 case flags and 2 comparisons make 8 * 13 * 2 * 2 = 416 rows. The
  // assertion inside the script also stops on a pcre2grep error, so a broken pattern cannot pass
  // as "no match".
  ASSERT_GT(Lines.size(), 300u);
  for (const std::string& Line : Lines) {
    const std::vector<std::string> F = SplitTabs(Line);
    ASSERT_EQ(F.size(), 5u);
    SCOPED_TRACE(Line);
    // The columns differ from those of the header oracle: text, pattern, case flag, comparison,
    // result. Comparison 10 is "matches" and 11 is "does not match", so F[3] is passed ahead of
    // F[2].
    EXPECT_EQ(Field(6, static_cast<uint8_t>(std::stoi(F[3])), static_cast<uint8_t>(std::stoi(F[2])),
                    test::Unhex(F[0]), test::Unhex(F[1])),
              F[4] == "1");
  }
}

TEST_F(ContentFilterMatchTest, RegularExpressionsOnManyLinesAndNuls) {
  struct TCase {
    std::string Text, Pattern;
    uint8_t Cmp;
    bool Expected;
  };
  // "a.X-Spam" cannot match, because CR and LF are two characters between "a" and "X" and the
  // pattern has one dot for them; comparison 11 therefore gives true. The texts with a NUL are
  // built with their length, 3 + 1 + 3 = 7, since a plain literal would already end at the NUL and
  // test nothing.
  const std::vector<TCase> Cases = {
      // Whole header blocks: "^" and "$" are the text's ends only.
      {"Subject: a\r\nX-Spam: yes\r\n", "^X-Spam: yes", 10, false},
      {"Subject: a\r\nX-Spam: yes\r\n", "X-Spam: yes", 10, true},
      {"Subject: a\r\nX-Spam: yes\r\n", "^Subject", 10, true},
      {"Subject: a\r\nX-Spam: yes\r\n", "a.X-Spam", 11, true},
      // The text ends at its first NUL byte.
      {std::string("abc\0def", 7), "def", 10, false},
      {std::string("abc\0def", 7), "def", 11, true},
      {std::string("abc\0def", 7), "abc$", 10, true},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Pattern);
    EXPECT_EQ(Field(12, C.Cmp, 0, C.Text, C.Pattern), C.Expected);
  }
}

TEST_F(ContentFilterMatchTest, RegExRunThatFailsIsFalseBothWaysAndLogged) {
  // Catastrophic backtracking: the library's match limit ends the run.
  const std::string Text = std::string(40, 'a') + "!";
  // The nested repeats can divide the 40 letters among themselves in 2^39 ways, and the "!" at the
  // end makes each of them fail at "$". The run thus ends with an error and not with a plain "no
  // match", which would have made comparison 11 true.
  const std::string Pattern = "^(a+)+$";
  EXPECT_FALSE(Field(6, 10, 0, Text, Pattern));
  EXPECT_FALSE(Field(6, 11, 0, Text, Pattern));
  EXPECT_TRUE(Logged("Regular expression " + Pattern + " could not be run"));
  // Negation does not turn the failure into true.
  Message("Subject: " + Text + "\r\n\r\nx\r\n");
  TContentFilterCondition C = Cond(0, 2, 10, Pattern);
  // With LogicalNot a failure counted as an ordinary false would come out as true. Both
  // comparisons are tried, so neither the negative comparison nor the negation may turn an error
  // into a match.
  C.LogicalNot = true;
  EXPECT_FALSE(MatchConditions(Conn, {C}, State));
  C.ContainType = 11;
  EXPECT_FALSE(MatchConditions(Conn, {C}, State));
  // A pattern the library refuses is a failing test too.
  EXPECT_FALSE(Field(6, 11, 0, "abc", "(unclosed"));
}

// Condition lists: outcomes t, f or e (a failing test), joins, negation and
// brackets, evaluated left to right with brackets first; a failing test is
// false whatever its negation says.
constexpr const char* kListOracle = R"PY(
import random
random.seed(7)
def evaluate(conds):
    # conds: (value, failing, not, and, left, right)
    tokens = []
    for i, (v, e, n, a, l, r) in enumerate(conds):
        o = False if e else (v != n)
        if i: tokens.append('&' if a else '|')
        tokens += ['('] * l + [o] + [')'] * r
    pos = 0
    def group():
        nonlocal pos
        val = False
        while pos < len(tokens):
            t = tokens[pos]; pos += 1
            if t == ')':
                return val
            if t in ('&', '|'):
                nxt = operand()
                val = (val and nxt) if t == '&' else (val or nxt)
            elif t == '(':
                val = group()
            else:
                val = t
        return val
    def operand():
        nonlocal pos
        if pos >= len(tokens):
            return False
        t = tokens[pos]; pos += 1
        if t == '(':
            return group()
        if t == ')':
            return False
        return t
    return group()
cases = [
    [(0, 0, 0, 1, 0, 0), (0, 0, 0, 1, 0, 0), (1, 0, 0, 0, 0, 0)],   # F AND x OR T
    [(1, 0, 0, 1, 0, 0), (0, 0, 0, 0, 0, 0), (0, 0, 0, 1, 0, 0)],
    [(1, 0, 0, 1, 1, 0), (0, 0, 0, 0, 0, 1), (0, 0, 0, 1, 0, 0)],   # (T OR F) AND F
    [(0, 1, 1, 1, 0, 0)],                                            # NOT failing
    [(0, 1, 1, 1, 1, 0), (1, 0, 0, 0, 0, 1)],                        # (NOT e OR T)
]
for _ in range(300):
    n = random.randint(1, 6)
    conds = []
    depth = 0
    for i in range(n):
        l = random.choice([0, 0, 0, 1, 2]) if random.random() < 0.4 else 0
        depth += l
        r = random.randint(0, depth) if random.random() < 0.5 else 0
        depth -= r
        conds.append((random.randint(0, 1), int(random.random() < 0.15), random.randint(0, 1),
                      random.randint(0, 1), l, r))
    if depth:
        v, e, no, a, l, r = conds[-1]
        conds[-1] = (v, e, no, a, l, r + depth)
    cases.append(conds)
for conds in cases:
    print(';'.join(','.join(map(str, c)) for c in conds), int(evaluate(conds)), sep='\t')
)PY";

// Each line holds a list as "value,failing,not,and,left,right" items joined by ";" and then the
// result. "0,0,0,1,0,0;0,0,0,1,0,0;1,0,0,0,0,0" reads as false AND false OR true: the left part
// gives false, the OR then gives true, and the line ends in 1.
TEST_F(ContentFilterMatchTest, ConditionListsAgainstLeftToRightEvaluator) {
  Message("Subject: x\r\n\r\nbody\r\n");
  const std::vector<std::string> Lines = test::NonEmptyLines(test::RunPython(kListOracle));
  // The script prints 5 fixed lists and 300 random ones, 305 lines in all. The seed is fixed, so a
  // failing line can be produced again.
  ASSERT_GT(Lines.size(), 300u);
  for (const std::string& Line : Lines) {
    SCOPED_TRACE(Line);
    const std::vector<std::string> F = SplitTabs(Line);
    ASSERT_EQ(F.size(), 2u);
    TContentFilterConditions List;
    std::istringstream In(F[0]);
    for (std::string Item; std::getline(In, Item, ';');) {
      int V, E, N, A, L, R;
      ASSERT_EQ(sscanf(Item.c_str(), "%d,%d,%d,%d,%d,%d", &V, &E, &N, &A, &L, &R), 6);
      // True: always; false: an unknown test; failing: time criteria that
      // do not decode.
      TContentFilterCondition C = E ? Cond(10, 0, 0, "not base64 !!") : Cond(V ? 3 : 99);
      C.LogicalNot = N != 0;
      // And joins a condition to the one before it, not to the next. The evaluator ignores it on
      // the first condition, and the random lists set it there too, so the matcher has to ignore
      // it as well.
      C.And = A != 0;
      C.BracketsLeft = static_cast<uint16_t>(L);
      // The script adds the brackets still open to the last condition, so the lists are balanced.
      // A condition may open or close several at once, which is why these are counts and not
      // flags.
      C.BracketsRight = static_cast<uint16_t>(R);
      List.push_back(C);
    }
    EXPECT_EQ(MatchConditions(Conn, List, State), F[1] == "1");
    // The state holds the address of the list and not a copy. List lives for one turn of this
    // loop, so the pointer must not be followed after that.
    EXPECT_EQ(State.ConditionList, &List);
  }
  // A list without conditions is no match, so a rule without conditions does not apply to every
  // message.
  EXPECT_FALSE(MatchConditions(Conn, {}, State));
}

TEST_F(ContentFilterMatchTest, TestsThatCannotChangeTheResultAreNotRun) {
  // Kind 19 asks the reverse lookup, which the fake records.
  Conn.RemoteIP = "192.0.2.1";
  Fakes->SetReverseDNSName("192.0.2.1", "host.example.net");
  Message("Subject: x\r\n\r\nbody\r\n");
  // Comparison 4 finds "example" in "host.example.net", so this condition is true whenever it does
  // run. The recorded lookups, not just the result, then show whether it was skipped.
  TContentFilterCondition Lookup = Cond(0, 19, 4, "example");
  TContentFilterCondition False = Cond(99);
  TContentFilterCondition True = Cond(3);
  // F AND lookup OR T: the lookup is skipped, the result is true.
  Lookup.And = true;
  True.And = false;
  // The braces copy the conditions, so changing And between the calls affects just the lists built
  // later. The walk may not stop at the first false either: the OR that follows can still make the
  // result true.
  EXPECT_TRUE(MatchConditions(Conn, {False, Lookup, True}, State));
  EXPECT_TRUE(Fakes->ReverseLookups().empty());
  // F AND T AND lookup: false, no lookup.
  True.And = true;
  EXPECT_FALSE(MatchConditions(Conn, {False, True, Lookup}, State));
  EXPECT_TRUE(Fakes->ReverseLookups().empty());
  // T OR lookup: true, no lookup; F OR lookup: the lookup decides.
  Lookup.And = false;
  EXPECT_TRUE(MatchConditions(Conn, {True, Lookup}, State));
  EXPECT_TRUE(Fakes->ReverseLookups().empty());
  // False OR lookup is undecided after the first condition, so the lookup must run. The record was
  // empty until here, which makes the count exactly 1.
  EXPECT_TRUE(MatchConditions(Conn, {False, Lookup}, State));
  EXPECT_EQ(Fakes->ReverseLookups().size(), 1u);
}

TEST_F(ContentFilterMatchTest, KindsWithoutAField) {
  Message("Subject: x\r\n\r\nbody\r\n");
  // Has to follow Message, which sets Size to the length of the file.
  Conn.Size = 1000;
  Conn.SpamScore = 550;
  Conn.IsSpam = true;
  Conn.Trusted = false;
  Conn.Authenticated = true;
  struct TCase {
    uint8_t Kind, Cmp;
    std::string Contain;
    bool Expected;
  };
  // For the yes/no kinds the text is empty; comparisons 0 and 8 keep the answer, while 1, 5 and 13
  // reverse it. Kind 26 is "at most" and kind 27 "at least", so 1000 passes both limits of 1000
  // but fails 26 with 999 and 27 with 1001. Kind 31 asks for a score of at least the number, and a
  // minus sign turns it into "at most": 550 passes "-550" and fails "-549".
  const std::vector<TCase> Cases = {
      {25, 0, "", true},       {25, 1, "", false},     {14, 8, "", true},       {20, 0, "", true},
      {20, 5, "", false},      {23, 0, "", true},      {28, 0, "", false},      {28, 13, "", true},
      {26, 0, "1000", true},   {26, 0, "999", false},  {27, 0, "1000", true},   {27, 0, "1001", false},
      {26, 7, "999", true},    {31, 0, "550", true},   {31, 0, "551", false},   {31, 0, "-550", true},
      {31, 0, "-549", false},  {31, 9, "551", true},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(std::to_string(C.Kind) + " " + std::to_string(C.Cmp) + " " + C.Contain);
    EXPECT_EQ(MatchFieldCondition(Conn, C.Kind, C.Cmp, 0, nullptr, C.Contain, &State), C.Expected);
  }
  // Expression 2 is strict where the rule kinds 26 and 27 include the limit.
  TContentFilterCondition Size = Cond(2);
  // With a size of 1000, both 1000 < 1000 and 1000 > 1000 are false, so a message exactly at the
  // limit matches in neither direction; 1000 > 999 is the first that holds.
  Size.MessageSize = 1000;
  Size.MessageSizeSmaller = true;
  EXPECT_FALSE(MatchCondition(Conn, Size, State));
  Size.MessageSizeSmaller = false;
  EXPECT_FALSE(MatchCondition(Conn, Size, State));
  Size.MessageSize = 999;
  EXPECT_TRUE(MatchCondition(Conn, Size, State));
  // Bayes in percent and the score, strict too.
  Conn.BayesProbability = 9050;
  TContentFilterCondition Bayes = Cond(8);
  Bayes.MessageSize = 90;
  EXPECT_TRUE(MatchCondition(Conn, Bayes, State));
  Bayes.MessageSize = 91;
  Bayes.MessageSizeSmaller = true;
  EXPECT_TRUE(MatchCondition(Conn, Bayes, State));
  TContentFilterCondition Score = Cond(9);
  Score.MessageSize = 550;
  EXPECT_FALSE(MatchCondition(Conn, Score, State));
  Score.MessageSize = 549;
  EXPECT_TRUE(MatchCondition(Conn, Score, State));
  // Attachment flags from the antivirus side, the case byte as mask.
  Fakes->SetAttachmentFlagsFound(4);
  TContentFilterCondition Flags = Cond(0, 24);
  Flags.Case = 4;
  EXPECT_TRUE(MatchCondition(Conn, Flags, State));
  Flags.Case = 2;
  EXPECT_FALSE(MatchCondition(Conn, Flags, State));
  EXPECT_TRUE(MatchCondition(Conn, Cond(3), State));
  // An expression number the matcher does not know gives false, not an error; the list tests use
  // 99 as their false condition for this reason.
  EXPECT_FALSE(MatchCondition(Conn, Cond(200), State));
}

TEST_F(ContentFilterMatchTest, ProgramsAndMessageDefects) {
  // Expression 4 runs the filter program of the kind in MessageSize's low byte.
  Message("Subject: x\r\n\r\nbody\r\n");
  TContentFilterCondition Program = Cond(4, 0, 0, "sh -c \"exit 3\"");
  // The low byte of 0x102 is 2, and the bit above it must not disturb the program kind. With this
  // kind exit status 3 is a match, and status 0, which /bin/true returns, is not.
  Program.MessageSize = 0x102;
  EXPECT_TRUE(MatchCondition(Conn, Program, State));
  Program.Contain = "/bin/true";
  EXPECT_FALSE(MatchCondition(Conn, Program, State));
  Program.Contain = "sh -c \"exit 3\"";
  Program.MessageSize = 9;  // no program kind
  EXPECT_FALSE(MatchCondition(Conn, Program, State));
  // Expression 7: the defects the case byte selects.
  struct TCase {
    std::string Bytes;
    uint8_t Mask;
    bool Expected;
  };
  // Bit 8 stands for a NUL byte, 4 for the byte 0x1A and 1 for line ends that mix LF with CRLF.
  // The second case has a NUL but asks for bit 4, so a defect outside the mask does not count, and
  // 15 asks for the four bits together. The length 26 keeps the part after the NUL: 14 bytes up to
  // the body, 4 for "nul ", the NUL, 5 for " here" and 2 for the line end.
  const std::vector<TCase> Cases = {
      {std::string("Subject: x\r\n\r\nnul \0 here\r\n", 26), 8, true},
      {std::string("Subject: x\r\n\r\nnul \0 here\r\n", 26), 4, false},
      {"Subject: x\r\n\r\neof \x1a here\r\n", 4, true},
      {"Subject: x\n\r\nmixed\r\n", 1, true},
      {"Subject: x\r\n\r\nclean\r\n", 15, false},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(int(C.Mask));
    Message(C.Bytes);
    TContentFilterCondition Defects = Cond(7);
    Defects.Case = C.Mask;
    EXPECT_EQ(MatchCondition(Conn, Defects, State), C.Expected);
  }
}

TEST_F(ContentFilterMatchTest, EnvelopeAndSessionFields) {
  Message("Subject: x\r\n\r\nbody\r\n");
  Conn.MailFrom = "<Sender@Example.org>";
  Conn.Recipients = "a@example.com;b@example.com;";
  Conn.HeloName = "mail.Example.org";
  Conn.RemoteIP = "192.0.2.7";
  Fakes->SetReverseDNSName("192.0.2.7", "ptr.example.net");
  struct TCase {
    uint8_t Kind, Cmp;
    std::string Contain;
    bool Expected;
  };
  const std::vector<TCase> Cases = {
      {10, 0, "sender@example.org", true},
      {10, 0, "Sender <sender@example.org>", true},
      {10, 1, "other@example.org", true},
      {10, 3, "example.org>", true},
      // "is" on a message with two recipients never matches.
      {9, 0, "a@example.com", false},
      {9, 0, "b@example.com", false},
      {9, 4, "b@example.com", true},
      {4, 4, "a@example.com;b@", true},
      {16, 2, "mail.", true},
      {15, 0, "192.0.2.7", true},
      {15, 0, "10.0.0.1;192.0.2.*", true},
      {15, 0, "10.0.0.1", false},
      {19, 3, "example.net", true},
      {22, 0, "", true},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(std::to_string(C.Kind) + " " + std::to_string(C.Cmp) + " " + C.Contain);
    EXPECT_EQ(MatchFieldCondition(Conn, C.Kind, C.Cmp, 0, nullptr, C.Contain, &State), C.Expected);
  }
  // One recipient: "is" compares the bare addresses.
  Conn.Recipients = "a@example.com";
  EXPECT_TRUE(MatchFieldCondition(Conn, 9, 0, 0, nullptr, "A <A@Example.com>", &State));
  // The recipient being accepted follows the list.
  Conn.PendingRecipient = "new@example.com";
  EXPECT_TRUE(MatchFieldCondition(Conn, 4, 3, 0, nullptr, "new@example.com", &State));
  Conn.PendingRecipient.clear();

  // A list file of plain entries finds the sender inside its angle
  // brackets, the recipients inside their list and a domain inside a host
  // name; the peer IP alone is compared whole.
  const std::string List = Server->TempFile("senders.txt", "sender@example.org\r\nexample.com\r\nexample.net\r\n192.0.2\r\n");
  EXPECT_TRUE(MatchFieldCondition(Conn, 10, 12, 0, nullptr, List, &State));
  EXPECT_FALSE(MatchFieldCondition(Conn, 10, 13, 0, nullptr, List, &State));
  EXPECT_TRUE(MatchFieldCondition(Conn, 4, 12, 0, nullptr, List, &State));
  EXPECT_TRUE(MatchFieldCondition(Conn, 19, 12, 0, nullptr, List, &State));
  EXPECT_FALSE(MatchFieldCondition(Conn, 15, 12, 0, nullptr, List, &State));
}

// Sender and recipient conditions as the rules editor stores them, over the
// envelope the queue keeps ("<bob@example.com>"): every comparison sees the
// address the user wrote; patterns written around the angle brackets still
// match.
TEST_F(ContentFilterMatchTest, SenderAndRecipientConditionsSeeTheBareAddress) {
  Message("Subject: x\r\n\r\nbody\r\n");
  Conn.MailFrom = "<bob@example.com>";
  SetRecipients(Conn, "Carol <carol@example.org>", false);
  // The expectations below depend on this stored form, angle brackets and closing semicolon
  // included, so the test stops if the queue's form is a different one.
  ASSERT_EQ(Conn.Recipients, "<carol@example.org>;");
  struct TCase {
    uint8_t Kind, Code;
    std::string Pattern, Stored;
    bool Expected;
  };
  // Both forms of the address, bare and bracketed, are tried, and a negative comparison reverses
  // the joint answer. For "does not start with bob@" the bracketed form alone would give true, as
  // it starts with "<"; the bare form does start with "bob@", so the result is false. In the
  // stored text S or R picks the sender or the recipients, and "!" before the operator marks the
  // negative comparison.
  const std::vector<TCase> Cases = {
      {10, 0, "bob@example.com", "0:S=bob@example.com", true},
      {10, 2, "bob@", "0:S{bob@", true},
      {10, 2, "<bob@", "0:S{<bob@", true},
      {10, 6, "bob@", "0:S!{bob@", false},
      {10, 3, "@example.com", "0:S}@example.com", true},
      {10, 3, "example.com>", "0:S}example.com>", true},
      {10, 3, "@example.org", "0:S}@example.org", false},
      {10, 7, "@example.com", "0:S!}@example.com", false},
      {10, 7, "@example.org", "0:S!}@example.org", true},
      {10, 8, "bob@example.com", "0:S~bob@example.com", true},
      {10, 9, "bob@example.com", "0:S!~bob@example.com", false},
      {10, 10, "^bob@example\\.com$", "0:S^^bob@example\\.com$", true},
      {10, 10, "^<bob@", "0:S^^<bob@", true},
      {10, 10, "^alice@", "0:S^^alice@", false},
      {10, 11, "^bob@", "0:S!^^bob@", false},
      {9, 0, "carol@example.org", "0:R=carol@example.org", true},
      {9, 2, "carol@", "0:R{carol@", true},
      {9, 3, "@example.org", "0:R}@example.org", true},
      {9, 3, "@example.com", "0:R}@example.com", false},
      {9, 7, "@example.org", "0:R!}@example.org", false},
      {9, 8, "carol@example.org", "0:R~carol@example.org", true},
      {9, 10, "^carol@example\\.org$", "0:R^^carol@example\\.org$", true},
      {9, 11, "^carol@", "0:R!^^carol@", false},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Stored);
    TContentFilterItem Rule;
    Rule.Active = true;
    Rule.Actions.Reject = true;
    Rule.Conditions = {Cond(0, C.Kind, C.Code, C.Pattern)};
    std::string Line;
    // Each case goes through the stored text and back before it is matched, so a comparison code
    // that is written or read wrongly shows up here. The direct call after it, with the same kind,
    // code and pattern, tells such an error from one in the matching.
    ASSERT_TRUE(WriteRuleLine(Rule, Line));
    EXPECT_EQ(Line, C.Stored);
    TContentFilterItem Read;
    ASSERT_TRUE(ParseRuleLine(Line, 0, Read));
    EXPECT_EQ(MatchConditions(Conn, Read.Conditions, State), C.Expected);
    EXPECT_EQ(MatchFieldCondition(Conn, C.Kind, C.Code, 0, nullptr, C.Pattern, &State), C.Expected);
  }
  // Several recipients read as their bare list, the one being accepted last.
  SetRecipients(Conn, "carol@example.org;dave@example.net", false);
  Conn.PendingRecipient = "<erin@example.com>";
  EXPECT_TRUE(MatchFieldCondition(Conn, 9, 2, 0, nullptr, "carol@", &State));
  EXPECT_TRUE(MatchFieldCondition(Conn, 9, 3, 0, nullptr, "@example.com", &State));
  EXPECT_TRUE(MatchFieldCondition(Conn, 4, 10, 0, nullptr, "^carol@example\\.org;dave@example\\.net;erin@", &State));
  EXPECT_FALSE(MatchFieldCondition(Conn, 9, 7, 0, nullptr, "@example.com", &State));
}

TEST_F(ContentFilterMatchTest, TimeCriteriaFromStructPack) {
  // 22:00 to 06:00 every day, all dates; then Mondays only; then a date range.
  const std::string Script =
      "import struct, base64, datetime\n"
      "def dt(d):\n"
      "    return (d - datetime.datetime(1899, 12, 30)).total_seconds() / 86400\n"
      "def text(wd, days, times, f, t, dates, fd, td):\n"
      "    return base64.b64encode(struct.pack('<?7s?dd?dd', wd, bytes(days), times, f, t, dates, fd, td)).decode()\n"
      "print(text(False, [0]*7, True, 22/24, 6/24, False, 0, 0))\n"
      "print(text(True, [0, 1, 0, 0, 0, 0, 0], False, 0, 0, False, 0, 0))\n"
      "print(text(False, [0]*7, False, 0, 0, True, dt(datetime.datetime(2026, 12, 1)), "
      "dt(datetime.datetime(2026, 12, 7, 12))))\n"
      "print(text(False, [0]*7, True, 9/24, 17/24, False, 0, 0))\n";
  const std::vector<std::string> Texts = test::NonEmptyLines(test::RunPython(Script));
  ASSERT_EQ(Texts.size(), 4u);
  // The clock below is set in system time while the criteria are meant in local time; a zero
  // offset makes the two equal on any machine.
  test::FixedTimeZone Zone(0);
  struct TCase {
    // Index into the four texts. In text 0 the window starts later than it ends and so runs across
    // midnight: 23:00 and 5:00 are inside, 12:00 is not. Both ends belong to the window, so 6:00
    // matches and 6:01 does not. In text 1 the day byte with index 1 is Monday. Text 2 ends on the
    // 7th at 12:00, yet 23:59 on that day still matches, so the last date counts as a whole day.
    size_t Text;
    int Day, Hour, Minute;
    bool Expected;
  };
  // 2026-12-07 is a Monday.
  const std::vector<TCase> Cases = {
      {0, 7, 23, 0, true},  {0, 7, 5, 0, true},   {0, 7, 12, 0, false}, {0, 7, 22, 0, true},
      {0, 7, 6, 0, true},   {0, 7, 6, 1, false},  {0, 7, 21, 59, false},
      {1, 7, 12, 0, true},  {1, 8, 12, 0, false}, {1, 6, 23, 59, false},
      {2, 1, 0, 0, true},   {2, 7, 23, 59, true}, {2, 8, 0, 0, false},  {2, 1, 0, 0, true},
      {3, 7, 9, 0, true},   {3, 7, 17, 0, true},  {3, 7, 8, 59, false}, {3, 7, 23, 0, false},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(std::to_string(C.Text) + " day " + std::to_string(C.Day) + " " + std::to_string(C.Hour) + ":" +
                 std::to_string(C.Minute));
    // Replaces the clock for this one case and ends with the loop body, so the next case can set
    // its own time.
    test::FakeClock Clock(test::SystemTime(2026, 12, C.Day, C.Hour, C.Minute));
    EXPECT_EQ(MatchCondition(Conn, Cond(10, 0, 0, Texts[C.Text]), State), C.Expected);
  }
}

TEST_F(ContentFilterMatchTest, SenderRecipientSelector) {
  Message("Subject: x\r\n\r\nbody\r\n");
  struct TCase {
    int32_t Selector;
    std::string From, Recipients, List;
    bool Expected;
  };
  const std::vector<TCase> Cases = {
      // Sender: local domain.
      {0, "<a@example.com>", "x@remote.org", "", true},
      {0, "<a@remote.org>", "x@remote.org", "", false},
      {2, "<a@remote.org>", "x@remote.org", "", true},
      {2, "<a@example.com>", "x@remote.org", "", false},
      // Flag 4: also in the list (flag 8 keeps the outcome, else negated).
      {4 | 8, "<a@example.com>", "", "a@example.com;b@example.com", true},
      {4 | 8, "<c@example.com>", "", "a@example.com;b@example.com", false},
      {4, "<c@example.com>", "", "a@example.com;b@example.com", true},
      {4, "<a@example.com>", "", "a@example.com", false},
      {4 | 8, "<a@remote.org>", "", "a@remote.org", false},
      // An empty list asks for an existing account.
      {4 | 8, "<nobody@example.com>", "", "", false},
      {4, "<nobody@example.com>", "", "", true},
      {4 | 8, "<alice@example.com>", "", "", true},
      {4, "<Alice@Example.com>", "", "", false},
      {1 | 4 | 8, "<a@remote.org>", "alice@example.com;x@remote.org", "", true},
      {1 | 4 | 8, "<a@remote.org>", "x@remote.org;alice@example.com", "", false},
      // Recipients: any local; flag 2: not all local.
      {1, "<a@remote.org>", "x@remote.org;y@example.com", "", true},
      {1, "<a@remote.org>", "x@remote.org;y@remote.org", "", false},
      {1 | 2, "<a@remote.org>", "x@remote.org;y@example.com", "", true},
      {1 | 2, "<a@remote.org>", "x@example.com;y@example.com", "", false},
      // Flag 4 tests the first recipient against the list.
      {1 | 4 | 8, "<a@remote.org>", "x@example.com;y@example.com", "x@example.com", true},
      {1 | 4 | 8, "<a@remote.org>", "y@example.com;x@example.com", "x@example.com", false},
      {1 | 4, "<a@remote.org>", "y@example.com;x@example.com", "x@example.com", true},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(std::to_string(C.Selector) + " " + C.From + " " + C.Recipients + " [" + C.List + "]");
    Conn.MailFrom = C.From;
    Conn.Recipients = C.Recipients;
    EXPECT_EQ(MatchSenderRecipientSelector(Conn, C.Selector, C.List), C.Expected);
    // The same through Expression 6 and kind 32.
    TContentFilterCondition E = Cond(6, 0, 0, C.List);
    E.MessageSize = C.Selector;
    EXPECT_EQ(MatchCondition(Conn, E, State), C.Expected);
    EXPECT_EQ(MatchFieldCondition(Conn, 32, 0, 0, nullptr, std::to_string(C.Selector) + "; " + C.List, &State),
              C.Expected);
  }
}

TEST_F(ContentFilterMatchTest, DnsBlocklistOnDnsmasq) {
  test::DnsmasqPeer Peer(test::FreeLoopbackPort(),
                         {"--local=/test/", "--host-record=2.0.0.127.bl.test,127.0.0.2"});
  // Must stay alive to the end of the test, as the lookups go to the dnsmasq instance through it.
  test::TDnsClientOn Client(Peer.Address());
  // The zones to ask come from this file when the condition names none itself.
  test::WriteFileBytes(ConfigPath + "rbl.dat", "bl.test\r\n");
  Message("Subject: x\r\n\r\nbody\r\n");
  const TContentFilterCondition Listed = Cond(5);
  Conn.RemoteIP = "127.0.0.2";
  EXPECT_TRUE(MatchCondition(Conn, Listed, State));
  Conn.RemoteIP = "127.0.0.1";
  EXPECT_FALSE(MatchCondition(Conn, Listed, State));
  // Without a peer address there is no name to build, and the answer is "not listed".
  Conn.RemoteIP = "";
  EXPECT_FALSE(MatchCondition(Conn, Listed, State));
  // A zone text asks that zone alone.
  TContentFilterCondition Zone = Cond(5);
  Zone.DummyString = "bl.test";
  // With the file gone, a match can come just from the zone named in the condition.
  std::remove((ConfigPath + "rbl.dat").c_str());
  Conn.RemoteIP = "127.0.0.2";
  EXPECT_TRUE(MatchCondition(Conn, Zone, State));
  Zone.DummyString = "other.test";
  EXPECT_FALSE(MatchCondition(Conn, Zone, State));
}

TEST_F(ContentFilterMatchTest, DatabaseQueryOnSqliteWithQuotedValues) {
  // copy_file does not create missing folders, so the path is made first. The library has to be in
  // place under the server's root before the first query.
  fs::create_directories(Server->Root() + "/Windows/System32");
  fs::copy_file(QZ_DB_STANDIN, Server->Root() + "/Windows/System32/db.dll");
  const std::string Db = Server->TempDir() + "rules.db";
  test::CommandResult R = test::RunCommand(
      std::string(test::Python3()) + " -c " +
      test::ShellQuote("import sqlite3, sys\n"
                       "db = sqlite3.connect(sys.argv[1])\n"
                       "db.execute('CREATE TABLE t (s TEXT)')\n"
                       "db.execute(\"INSERT INTO t VALUES ('known'), ('it''s')\")\n"
                       "db.commit()\n") +
      " " + test::ShellQuote(Db));
  ASSERT_EQ(R.ExitCode, 0) << R.Output;
  TContentFilterCondition Query = Cond(11, 0, 0, Db);
  // The subject is put in place of the marker as a quoted value. For "it's" the quote has to be
  // doubled, 'it''s', to find the second row. "x' OR '1'='1" put in unchanged would end the string
  // early and select every row; as one value it equals none of them.
  Query.DummyString = "SELECT s FROM t WHERE s = '%%subject%%'";
  struct TCase {
    std::string Subject;
    bool Expected;
  };
  const std::vector<TCase> Cases = {
      {"known", true}, {"unknown", false}, {"it's", true}, {"x'); DROP TABLE t;--", false},
      {"x' OR '1'='1", false}};
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Subject);
    Message("Subject: " + C.Subject + "\r\n\r\nbody\r\n");
    EXPECT_EQ(MatchCondition(Conn, Query, State), C.Expected);
  }
  // The table is still there.
  R = test::RunCommand("sqlite3 " + test::ShellQuote(Db) + " 'SELECT count(*) FROM t'");
  EXPECT_EQ(R.ExitCode, 0);
  EXPECT_EQ(R.Output, "2\n");
  // A connection naming no database is no match.
  Query.Contain = Server->TempDir() + "missing/none.db";
  Message("Subject: known\r\n\r\nbody\r\n");
  EXPECT_FALSE(MatchCondition(Conn, Query, State));
}

TEST_F(ContentFilterMatchTest, ListFilesOfAnAccountStayInsideItsFolders) {
  const std::string Account = Server->MailDir() + "example.com/bob/";
  // The folder is made by hand, since the list checks depend on the path in OwnerFolder and not on
  // bob being in the user file.
  fs::create_directories(Account);
  test::WriteFileBytes(Account + "mine.txt", "spam\r\n");
  test::WriteFileBytes(Account + "incl.txt", "{" + Account + "mine.txt}\r\n");
  test::WriteFileBytes(Account + "passwd.txt", "{/etc/passwd}\r\n");
  test::WriteFileBytes(ConfigPath + "server.txt", "spam\r\n");
  test::WriteFileBytes(Server->TempDir() + "other.txt", "spam\r\n");
  // A list may also be a named section of this file. "[words]" holds a plain entry, while "[far]"
  // includes a path outside the account's folder, so the section name alone does not decide
  // whether the list is accepted.
  test::WriteFileBytes(ConfigPath + "groups.dat", "[words]\r\nspam\r\n\r\n[far]\r\n{/etc/passwd}\r\n");
  Message("Subject: spam offer\r\n\r\nbody\r\n");
  // Setting this turns on the folder rule for the lists named in conditions; an empty value stands
  // for the server's own rules.
  State.OwnerFolder = Account;
  struct TCase {
    std::string List;
    bool Expected;
    bool Refused;
  };
  // The path with "../../../" begins with the account's folder as text, so comparing the start of
  // the string would accept it. It has to be resolved first, and then it ends beside the mail
  // folder.
  const std::vector<TCase> Cases = {
      {Account + "mine.txt", true, false},
      // Text fields are searched as substrings: an include is an entry's
      // text, not followed (and still checked, so one leaving the folder is refused).
      {Account + "incl.txt", false, false},
      {"server.txt", true, false},
      {"[words]", true, false},
      {Account + "passwd.txt", false, true},
      {"/etc/passwd", false, true},
      {Server->TempDir() + "other.txt", false, true},
      {Account + "../../../temp/other.txt", false, true},
      {"[far]", false, true},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.List);
    EXPECT_EQ(MatchFieldCondition(Conn, 2, 12, 0, nullptr, C.List, &State), C.Expected);
    // A refused list is a failing test: "not in the list" is false too.
    EXPECT_EQ(MatchFieldCondition(Conn, 2, 13, 0, nullptr, C.List, &State), !C.Expected && !C.Refused);
  }
  EXPECT_TRUE(Logged("lies outside the account's folder"));
  // The server's own rules may name any file.
  State.OwnerFolder.clear();
  EXPECT_TRUE(MatchFieldCondition(Conn, 2, 12, 0, nullptr, Server->TempDir() + "other.txt", &State));
}

TEST_F(ContentFilterMatchTest, ScanKeysAndCachedAnswers) {
  std::string Key;
  MakeScanKey(6, 5, "free", Key, 1);
  // Answer byte, kind, comparison and case byte, each followed by ";", take 8 bytes; "free" adds 4
  // and the closing 0xFF one more, 13 in all. The explicit length matters for the second key,
  // which begins with a NUL and would be an empty string without it.
  EXPECT_EQ(Key, std::string("\1;\6;\5;\1;free\xFF", 13));
  MakeScanKey(8, 4, "x.exe", Key, 0);
  EXPECT_EQ(Key, std::string("\0;\x08;\4;\0;x.exe\xFF", 14));
  // These kinds are not looked up by scanning, so they get no key. Key still holds the previous
  // one on entry, and the empty result shows that it is cleared and not left as it was.
  for (uint8_t Kind : {0, 2, 9, 11, 12, 24, 25}) {
    MakeScanKey(Kind, 4, "v", Key, 0);
    EXPECT_EQ(Key, "") << int(Kind);
  }
  // Keys given by the caller: the results are read, nothing is scanned.
  Message("Subject: x\r\n\r\nfree money\r\n");
  State.KeysGiven = true;
  std::string A, B;
  MakeScanKey(6, 4, "free", A, 0);
  MakeScanKey(6, 5, "gone", B, 0);
  // Both answers are the opposite of what a missing key gives for the same comparison. "gone" is
  // also absent from the body, so a real scan would make "does not contain" true; the false
  // expected below can come just from the stored byte.
  A[0] = '\1';
  B[0] = '\0';
  // Keys are joined without a separator, as the 0xFF at the end of each marks where the next
  // begins.
  State.ScanKeys = A + B;
  EXPECT_TRUE(EvaluateCachedCondition(Conn, 6, 4, State, "free", 0));
  EXPECT_FALSE(EvaluateCachedCondition(Conn, 6, 5, State, "gone", 0));
  // A key that is not there: true only for a negative comparison.
  EXPECT_FALSE(EvaluateCachedCondition(Conn, 6, 4, State, "other", 0));
  EXPECT_TRUE(EvaluateCachedCondition(Conn, 6, 5, State, "other", 0));
  // Kind 21 (words): true for a negative comparison only.
  EXPECT_TRUE(EvaluateCachedCondition(Conn, 21, 9, State, "x", 0));
  EXPECT_FALSE(EvaluateCachedCondition(Conn, 21, 8, State, "x", 0));
}

}  // namespace
}  // namespace qz
