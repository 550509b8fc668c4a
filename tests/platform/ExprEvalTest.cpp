/*
 * Pins down the grammar, the 64-bit arithmetic and the limits of EvaluateExpression. Tables of
 * texts with expected results go through CheckCases, nesting is probed on both sides of its limit,
 * and a seeded Python generator supplies random texts together with the answers of a second
 * evaluator. The contract throughout is a bool for validity plus an output value that is 0 after a
 * refusal, so a change to the grammar has to be made in the tables and in the Python parser alike.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>

#include "platform/expr/ExprEval.h"
#include "support/TestUtil.h"

namespace qz::platform {
namespace {

// Value counts only when Valid is true; for a refused text CheckCases expects 0 whatever stands
// here.
struct TExprCase {
  const char* Text;
  bool Valid;
  int64_t Value;
};

void CheckCases(const TExprCase* Begin, const TExprCase* End) {
  for (const TExprCase* c = Begin; c != End; ++c) {
    SCOPED_TRACE(c->Text);
    // Starts at a value that no row expects, so an evaluator that returns without writing its
    // output is caught, on refusal as well as on success.
    int64_t value = -12345;
    EXPECT_EQ(EvaluateExpression(c->Text, value), c->Valid);
    EXPECT_EQ(value, c->Valid ? c->Value : 0);
  }
}

// The texts the meta-rule translation produces, and what they must give.
TEST(ExprEvalTest, MetaRuleTexts) {
  // Doubled, leading and trailing blanks are part of what is tested. The counting rows add up
  // truth values before comparing: 1 + 1 + 0 > 1 becomes 2 > 1 and gives 1, while 1 + 0 + 0 > 1
  // becomes 1 > 1 and gives 0.
  const TExprCase cases[] = {
      {"1 AND 1 ", true, 1},
      {"1  AND  NOT 0 ", true, 1},
      {"1  AND  NOT 1 ", true, 0},
      {"( 0  OR  1 )  AND  NOT ( 0 ) ", true, 1},
      {"1 + 1 + 0 > 1 ", true, 1},
      {"1 + 0 + 0 > 1 ", true, 0},
      {"(1 + 1 + 1) >= 2 ", true, 1},
      {"0 <> 1 ", true, 1},
      {"1 <> 1 ", true, 0},
      {"1  =  1 ", true, 1},
      {" NOT  NOT 1 ", true, 1},
      {"0 ", true, 0},
      {"\t1\r\nOR\r\n0", true, 1},
  };
  CheckCases(std::begin(cases), std::end(cases));
}

// Binding: OR loosest, then AND, then one comparison, then + -, then * /,
// then the prefix operators; arithmetic is left to right.
TEST(ExprEvalTest, PrecedenceAndAssociativity) {
  // Most operands are picked so that a wrong binding changes the result. NOT 0 + 1 is (NOT 0) + 1
  // = 2, where NOT (0 + 1) would be 0; 10 - 4 - 3 is 3, where grouping from the right would give
  // 9; -7 / 2 is -3, where rounding down would give -4.
  const TExprCase cases[] = {
      {"1 OR 1 AND 0", true, 1},         // OR below AND
      {"(1 OR 1) AND 0", true, 0},
      {"NOT 0 AND 0", true, 0},          // NOT above AND
      {"NOT 1 OR 1", true, 1},           // NOT above OR
      {"NOT 0 + 1", true, 2},            // NOT above +, as "!" in rules
      {"NOT 2 = 0", true, 1},            // (NOT 2) = 0
      {"1 + 2 * 3", true, 7},
      {"(1 + 2) * 3", true, 9},
      {"10 - 4 - 3", true, 3},           // left to right
      {"100 / 10 / 5", true, 2},
      {"2 * 3 > 5 AND 1 < 2", true, 1},  // arithmetic above comparison above AND
      {"1 + 1 = 2", true, 1},
      {"3 = 1 + 2", true, 1},
      {"-2 * -3", true, 6},
      {"- - 5", true, 5},
      {"+7", true, 7},
      {"-(3 - 5)", true, 2},
      {"7 / 2", true, 3},                // towards zero
      {"-7 / 2", true, -3},
      {"7 / -2", true, -3},
      {"2 AND 3", true, 1},              // truth values are 1 and 0
      {"0 OR 5", true, 1},
      {"5 > 3", true, 1},
      {"5 < 3", true, 0},
      {"3 <= 3", true, 1},
      {"4 >= 5", true, 0},
      {"1 or 0", true, 1},               // words in any case
      {"nOt 0", true, 1},
      {"1 And 1", true, 1},
      {"NOT(1)", true, 0},
      {"(1)OR(0)", true, 1},
  };
  CheckCases(std::begin(cases), std::end(cases));
}

// A faulty text is refused whole: no partial value, even when the fault sits
// on the side of an OR that its other side would settle.
TEST(ExprEvalTest, RefusedTexts) {
  // Both sides of AND and OR are evaluated, so 1 OR 1 / 0 fails although the left side decides it.
  // Two rows are valid and mark the ends of the range. The sign is an operator and not part of the
  // number, so INT64_MIN has to be reached as -9223372036854775807 - 1. The rows around them go
  // one step too far: 4611686018427387904 * 2, INT64_MIN / -1 and -INT64_MIN would each be 2^63,
  // one above INT64_MAX.
  const TExprCase cases[] = {
      {"", false, 0},
      {"   ", false, 0},
      {"1 +", false, 0},
      {"AND 1", false, 0},
      {"1 AND", false, 0},
      {"1 1", false, 0},
      {"(1", false, 0},
      {"1)", false, 0},
      {"()", false, 0},
      {"1 2 OR", false, 0},
      {"1 == 1", false, 0},           // "==" is translated before evaluation
      {"1 NOT = 1", false, 0},        // what "!=" became before it was mended
      {"1 != 1", false, 0},
      {"1 && 1", false, 0},
      {"1 < 2 < 3", false, 0},        // comparisons do not chain
      {"1 = 1 = 1", false, 0},
      {"1AND 1", false, 0},           // a word is digits or a keyword, nothing between
      {"X OR 1", false, 0},
      {"_1", false, 0},
      {"1.5", false, 0},
      {"1 % 2", false, 0},
      {"1 / 0", false, 0},
      {"1 OR 1 / 0", false, 0},
      {"1 / (2 - 2) AND 0", false, 0},
      {"5 / (0 * 7)", false, 0},
      {"9223372036854775807", true, INT64_MAX},
      {"9223372036854775808", false, 0},
      {"-9223372036854775807 - 1", true, INT64_MIN},
      {"-9223372036854775807 - 2", false, 0},
      {"9223372036854775807 + 1", false, 0},
      {"4611686018427387904 * 2", false, 0},
      {"(-9223372036854775807 - 1) / -1", false, 0},
      {"-(-9223372036854775807 - 1)", false, 0},
      {"99999999999999999999999 OR 1", false, 0},
  };
  CheckCases(std::begin(cases), std::end(cases));
  // Bytes outside the grammar, including a NUL inside the text.
  int64_t value = 0;
  // The explicit length of 8 carries the text past the NUL; as a plain C string it would end there
  // and leave a valid "1 ".
  EXPECT_FALSE(EvaluateExpression(std::string_view("1 \0 OR 1", 8), value));
  // The two bytes are a no-break space in UTF-8, which does not count as a blank.
  EXPECT_FALSE(EvaluateExpression("1 \xC2\xA0OR 1", value));
}

// Nesting: parentheses and prefix operators count together, up to 256 levels.
TEST(ExprEvalTest, NestingLimit) {
  const auto parens = [](int n) { return std::string(n, '(') + "1" + std::string(n, ')'); };
  // The result shows whether each NOT was applied: an odd count turns the final 0 into 1, an even
  // count gives 0 again. With a limit of 256, one level less gives 1 and the limit itself 0.
  const auto nots = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "NOT ";
    return s + "0";
  };
  int64_t value = 0;
  EXPECT_TRUE(EvaluateExpression(parens(kExprMaxNesting), value));
  EXPECT_EQ(value, 1);
  EXPECT_FALSE(EvaluateExpression(parens(kExprMaxNesting + 1), value));
  EXPECT_TRUE(EvaluateExpression(nots(kExprMaxNesting - 1), value));
  EXPECT_EQ(value, 1);
  EXPECT_TRUE(EvaluateExpression(nots(kExprMaxNesting), value));
  EXPECT_EQ(value, 0);
  EXPECT_FALSE(EvaluateExpression(nots(kExprMaxNesting + 1), value));
  // An even number of minus signs cancels out, so 3 comes back.
  EXPECT_TRUE(EvaluateExpression(std::string(kExprMaxNesting, '-') + "3", value));
  EXPECT_EQ(value, 3);
  // The NOT takes one level itself: with 256 parentheses the text needs 257 levels and is refused,
  // with 255 it just fits and gives NOT 1 = 0.
  EXPECT_FALSE(EvaluateExpression("NOT " + parens(kExprMaxNesting), value));
  EXPECT_TRUE(EvaluateExpression("NOT " + parens(kExprMaxNesting - 1), value));
  EXPECT_EQ(value, 0);
  // Levels are counted where they stand, not summed along the text.
  std::string wide;
  // Builds 1024 terms, each nested to the full limit and worth 1. The sum is 1024 only if closing
  // a parenthesis gives its level back; a running total would refuse the second term.
  for (int i = 0; i < 4 * kExprMaxNesting; ++i) wide += (i ? " + " : "") + parens(kExprMaxNesting);
  EXPECT_TRUE(EvaluateExpression(wide, value));
  EXPECT_EQ(value, 4 * kExprMaxNesting);
  // Far past the limit is refused without exhausting the stack.
  EXPECT_FALSE(EvaluateExpression(parens(200000), value));
  // The limit has to be applied on the way in, before the nesting is followed to its end.
  EXPECT_FALSE(EvaluateExpression(std::string(200000, '-') + "1", value));
}

// Random texts, valid and faulty, evaluated by an independent Python reading
// of the same grammar: both must agree on every one.
TEST(ExprEvalTest, AgreesWithPythonEvaluator) {
  // Python integers do not overflow, so check() imposes the 64-bit range after each operation, and
  // division works on absolute values because // rounds down: -7 / 2 takes 7 // 2 = 3 and then the
  // sign. The recursion limit is raised because each parenthesis costs seven calls, from expr to
  // primary, so 256 levels need about 1800 frames, above Python's default of 1000. The depth of
  // 256 is written out here and has to follow kExprMaxNesting. About a third of the texts are
  // mutated, and a few are wrapped to land near the limit.
  const std::string script = R"PY(
import random, re, sys
sys.setrecursionlimit(100000)
MIN, MAX = -(1 << 63), (1 << 63) - 1
class Fault(Exception): pass
TOKEN = re.compile(r'[ \t\r\n]*(?:([A-Za-z0-9_]+)|(<>|<=|>=|[()+\-*/=<>])|([^ \t\r\n]))')
def tokens(text):
    out, pos = [], 0
    while True:
        m = TOKEN.match(text, pos)
        if not m or m.end() == pos:
            break
        pos = m.end()
        word, op, other = m.groups()
        if other is not None:
            raise Fault()
        if word is not None:
            if word.upper() in ('AND', 'OR', 'NOT'):
                out.append(word.upper())
            elif word.isdigit():
                v = int(word)
                if v > MAX: raise Fault()
                out.append(v)
            else:
                raise Fault()
        else:
            out.append(op)
    if text[pos:].strip(' \t\r\n'):
        raise Fault()
    return out
def check(v):
    if v < MIN or v > MAX: raise Fault()
    return v
class Parser:
    def __init__(self, toks):
        self.t, self.i, self.depth = toks, 0, 0
    def peek(self):
        return self.t[self.i] if self.i < len(self.t) else None
    def take(self):
        self.i += 1
        return self.t[self.i - 1]
    def expr(self):
        v = self.conj()
        while self.peek() == 'OR':
            self.take(); r = self.conj(); v = int(v != 0 or r != 0)
        return v
    def conj(self):
        v = self.cmp()
        while self.peek() == 'AND':
            self.take(); r = self.cmp(); v = int(v != 0 and r != 0)
        return v
    def cmp(self):
        v = self.sum()
        op = self.peek()
        ops = {'=': lambda a, b: a == b, '<>': lambda a, b: a != b, '<': lambda a, b: a < b,
               '>': lambda a, b: a > b, '<=': lambda a, b: a <= b, '>=': lambda a, b: a >= b}
        if isinstance(op, str) and op in ops:
            self.take(); r = self.sum(); v = int(ops[op](v, r))
        return v
    def sum(self):
        v = self.prod()
        while self.peek() in ('+', '-'):
            op = self.take(); r = self.prod()
            v = check(v + r if op == '+' else v - r)
        return v
    def prod(self):
        v = self.unary()
        while self.peek() in ('*', '/'):
            op = self.take(); r = self.unary()
            if op == '*':
                v = check(v * r)
            else:
                if r == 0: raise Fault()
                q = abs(v) // abs(r)
                v = check(q if (v < 0) == (r < 0) else -q)
        return v
    def unary(self):
        op = self.peek()
        if op in ('NOT', '-', '+'):
            self.depth += 1
            if self.depth > 256: raise Fault()
            self.take(); v = self.unary(); self.depth -= 1
            return int(v == 0) if op == 'NOT' else (v if op == '+' else check(-v))
        return self.primary()
    def primary(self):
        tok = self.peek()
        if isinstance(tok, int):
            self.take(); return tok
        if tok != '(': raise Fault()
        self.depth += 1
        if self.depth > 256: raise Fault()
        self.take(); v = self.expr(); self.depth -= 1
        if self.peek() != ')': raise Fault()
        self.take(); return v
def evaluate(text):
    try:
        p = Parser(tokens(text))
        v = p.expr()
        if p.i != len(p.t): raise Fault()
        return str(v)
    except Fault:
        return 'ERR'
rnd = random.Random(20261213)
NUMS = ['0', '1', '2', '3', '7', '10', '255', '4611686018427387904', '9223372036854775807', '9223372036854775808']
BIN = [' OR ', ' AND ', ' and ', ' = ', ' <> ', ' < ', ' > ', ' <= ', ' >= ', ' + ', ' - ', ' * ', ' / ', '*', '-']
def gen(d):
    r = rnd.random()
    if d <= 0 or r < 0.25:
        return rnd.choice(NUMS)
    if r < 0.4:
        return rnd.choice([' NOT ', '-', '+', 'not ']) + gen(d - 1)
    if r < 0.55:
        return '(' + gen(d - 1) + ')'
    return gen(d - 1) + rnd.choice(BIN) + gen(d - 1)
def mutate(s):
    k = rnd.randrange(4)
    i = rnd.randrange(len(s) + 1)
    if k == 0 and s: return s[:i] + s[i + 1:]
    if k == 1: return s[:i] + rnd.choice(['(', ')', '!', '1', ' ', 'X', '==', '<>']) + s[i:]
    if k == 2: return s.replace('1', '0')
    return s
for n in range(3000):
    s = gen(rnd.randrange(1, 7))
    if rnd.random() < 0.3:
        s = mutate(s)
    if rnd.random() < 0.02:
        k = rnd.choice([255, 256, 257])
        s = rnd.choice(['(' * k + s + ')' * k, 'NOT ' * k + s, '-(' * (k // 2) + s + ')' * (k // 2)])
    print(evaluate(s) + '\t' + s)
)PY";
  // Each line holds the expected value or ERR, a tab and then the text. The generator puts no tab
  // or line break into a text, so the first tab is the separator and one line is one case.
  std::istringstream lines(test::RunPython(script));
  std::string line;
  int total = 0, refused = 0, mismatches = 0;
  while (std::getline(lines, line)) {
    const size_t tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos) << line;
    const std::string expected = line.substr(0, tab);
    const std::string text = line.substr(tab + 1);
    int64_t value = 0;
    // The value is read only after success; a refusal becomes ERR, the script's own word for it,
    // so one string comparison covers both validity and result.
    const std::string got = EvaluateExpression(text, value) ? std::to_string(value) : "ERR";
    ++total;
    if (expected == "ERR") ++refused;
    // Each mismatch is counted, but only the first ten are printed, so a broad breakage stays
    // readable. ADD_FAILURE does not end the test, and the loop goes on to the full count.
    if (got != expected && ++mismatches <= 10) ADD_FAILURE() << "'" << text << "': ours " << got << ", Python " << expected;
  }
  EXPECT_EQ(mismatches, 0);
  // Matches the loop count in the script; a script that died early or printed nothing would
  // otherwise pass with no mismatches.
  EXPECT_EQ(total, 3000);
  // The sample holds both outcomes in earnest.
  EXPECT_GT(refused, 300);
  EXPECT_LT(refused, 2700);
}

}  // namespace
}  // namespace qz::platform
