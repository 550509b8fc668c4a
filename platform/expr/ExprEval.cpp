/*
 * Computes the value of an expression text in one left-to-right pass, evaluating while it parses
 * and building no tree. One token is read ahead; each grammar level inspects it, calls the next
 * tighter level for its operands and consumes its own operators. Faults travel through a shared
 * flag instead of exceptions, so a result counts only while that flag is still set. The first
 * token must be loaded before the topmost level is entered.
 */
#include "platform/expr/ExprEval.h"

#include <cstddef>
#include <limits>

namespace qz::platform {
namespace {

// Bad marks an unreadable character or word. No grammar rule accepts it, so it ends as a fault in
// Primary or as leftover text in Run.
enum class TToken { End, Number, Or, And, Not, Open, Close, Plus, Minus, Times, Divide, Eq, Ne, Lt, Gt, Le, Ge, Bad };

bool IsWordChar(char C) {
  return (C >= '0' && C <= '9') || (C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z') || C == '_';
}

bool IsBlank(char C) { return C == ' ' || C == '\t' || C == '\r' || C == '\n'; }

// Upper must be given in upper case, since only Word is folded. The closing length test keeps
// "ORDER" from matching "OR".
bool SameWord(std::string_view Word, const char* Upper) {
  size_t i = 0;
  for (; Upper[i] != 0; ++i) {
    if (i >= Word.size()) return false;
    char c = Word[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != Upper[i]) return false;
  }
  return i == Word.size();
}

// Recursive descent over the text; the first fault clears Ok and every
// routine then returns 0 without reading further.
class TParser {
 public:
  explicit TParser(std::string_view Text) : FText(Text) { Next(); }

  // Text left after a complete expression is a fault: in "1 2" the topmost level returns 1 with a
  // Number still waiting.
  bool Run(int64_t& Value) {
    Value = Or();
    if (FOk && FToken != TToken::End) FOk = false;
    if (!FOk) Value = 0;
    return FOk;
  }

 private:
  std::string_view FText;
  size_t FPos = 0;
  TToken FToken = TToken::End;
  int64_t FNumber = 0;
  int FNesting = 0;
  bool FOk = true;

  int64_t Fail() {
    FOk = false;
    FToken = TToken::End;
    return 0;
  }

  void Next() {
    while (FPos < FText.size() && IsBlank(FText[FPos])) ++FPos;
    if (FPos >= FText.size()) {
      FToken = TToken::End;
      return;
    }
    const char c = FText[FPos];
    if (IsWordChar(c)) {
      const size_t start = FPos;
      while (FPos < FText.size() && IsWordChar(FText[FPos])) ++FPos;
      Word(FText.substr(start, FPos - start));
      return;
    }
    ++FPos;
    const char after = FPos < FText.size() ? FText[FPos] : '\0';
    switch (c) {
      case '(': FToken = TToken::Open; break;
      case ')': FToken = TToken::Close; break;
      case '+': FToken = TToken::Plus; break;
      case '-': FToken = TToken::Minus; break;
      case '*': FToken = TToken::Times; break;
      case '/': FToken = TToken::Divide; break;
      case '=': FToken = TToken::Eq; break;
      case '<':
        if (after == '>') {
          ++FPos;
          FToken = TToken::Ne;
        } else if (after == '=') {
          ++FPos;
          FToken = TToken::Le;
        } else {
          FToken = TToken::Lt;
        }
        break;
      case '>':
        if (after == '=') {
          ++FPos;
          FToken = TToken::Ge;
        } else {
          FToken = TToken::Gt;
        }
        break;
      default: FToken = TToken::Bad; break;
    }
  }

  void Word(std::string_view W) {
    if (SameWord(W, "OR")) {
      FToken = TToken::Or;
    } else if (SameWord(W, "AND")) {
      FToken = TToken::And;
    } else if (SameWord(W, "NOT")) {
      FToken = TToken::Not;
    } else {
      // Digits accumulate from the left: "12" goes 0, 1, 12. The literal 9223372036854775808
      // overflows and becomes Bad even behind a minus, because Unary applies the sign later;
      // "-9223372036854775807 - 1" does reach that lowest value.
      int64_t v = 0;
      for (char d : W) {
        if (d < '0' || d > '9' || __builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, d - '0', &v)) {
          FToken = TToken::Bad;
          return;
        }
      }
      FNumber = v;
      FToken = TToken::Number;
    }
  }

  // A lone operand passes through unchanged: "5" gives 5, while "5 OR 0" gives 1. After a fault on
  // the right this may still return 1, which Run replaces with 0.
  int64_t Or() {
    int64_t left = And();
    while (FOk && FToken == TToken::Or) {
      Next();
      const int64_t right = And();
      left = (left != 0 || right != 0) ? 1 : 0;
    }
    return left;
  }

  int64_t And() {
    int64_t left = Comparison();
    while (FOk && FToken == TToken::And) {
      Next();
      const int64_t right = Comparison();
      left = (left != 0 && right != 0) ? 1 : 0;
    }
    return left;
  }

  // Takes at most one operator: "1 < 2 < 3" yields 1 for the first pair and leaves the second "<"
  // as the current token, which Run or an enclosing Primary then refuses.
  int64_t Comparison() {
    const int64_t left = Sum();
    if (!FOk) return 0;
    const TToken op = FToken;
    if (op != TToken::Eq && op != TToken::Ne && op != TToken::Lt && op != TToken::Gt && op != TToken::Le &&
        op != TToken::Ge)
      return left;
    Next();
    const int64_t right = Sum();
    if (!FOk) return 0;
    bool r = false;
    switch (op) {
      case TToken::Eq: r = left == right; break;
      case TToken::Ne: r = left != right; break;
      case TToken::Lt: r = left < right; break;
      case TToken::Gt: r = left > right; break;
      case TToken::Le: r = left <= right; break;
      default: r = left >= right; break;
    }
    return r ? 1 : 0;
  }

  int64_t Sum() {
    int64_t left = Product();
    while (FOk && (FToken == TToken::Plus || FToken == TToken::Minus)) {
      const bool add = FToken == TToken::Plus;
      Next();
      const int64_t right = Product();
      if (!FOk) return 0;
      if (add ? __builtin_add_overflow(left, right, &left) : __builtin_sub_overflow(left, right, &left)) return Fail();
    }
    return left;
  }

  int64_t Product() {
    int64_t left = Unary();
    while (FOk && (FToken == TToken::Times || FToken == TToken::Divide)) {
      const bool times = FToken == TToken::Times;
      Next();
      const int64_t right = Unary();
      if (!FOk) return 0;
      if (times) {
        if (__builtin_mul_overflow(left, right, &left)) return Fail();
      } else {
        // The lowest value divided by -1 would lie one above the highest, which C++ leaves
        // undefined, so it is refused along with division by zero.
        if (right == 0 || (right == -1 && left == std::numeric_limits<int64_t>::min())) return Fail();
        left /= right;
      }
    }
    return left;
  }

  // In "NOT 0 + 1" the operand is just 0, giving 1, and Sum then adds 1 to make 2. FNesting drops
  // again when the operand ends, so it measures depth, not the number of operators, and bounds the
  // recursion together with Primary.
  int64_t Unary() {
    const TToken op = FToken;
    if (op != TToken::Not && op != TToken::Minus && op != TToken::Plus) return Primary();
    if (++FNesting > kExprMaxNesting) return Fail();
    Next();
    const int64_t v = Unary();
    --FNesting;
    if (!FOk) return 0;
    if (op == TToken::Not) return v == 0 ? 1 : 0;
    if (op == TToken::Plus) return v;
    if (v == std::numeric_limits<int64_t>::min()) return Fail();
    return -v;
  }

  // An empty text fails here, because its first token is already End.
  int64_t Primary() {
    if (FToken == TToken::Number) {
      const int64_t v = FNumber;
      Next();
      return v;
    }
    if (FToken != TToken::Open) return Fail();
    if (++FNesting > kExprMaxNesting) return Fail();
    Next();
    const int64_t v = Or();
    --FNesting;
    if (!FOk) return 0;
    if (FToken != TToken::Close) return Fail();
    Next();
    return v;
  }
};

}  // namespace

bool EvaluateExpression(std::string_view Text, int64_t& Value) {
  TParser parser(Text);
  return parser.Run(Value);
}

}  // namespace qz::platform
