// The integer expression evaluator the antispam meta rules hand their
// translated text to ("2 AND  NOT 0", "1 + 1 + 0 > 1", "( 1 OR 0 ) = 1").
// Values are signed 64-bit integers; truth is "not 0", and every logical or
// comparing operator yields 1 or 0. The grammar, loosest binding first:
//   expr       := or
//   or         := and { OR and }
//   and        := comparison { AND comparison }
//   comparison := sum [ ( = | <> | < | > | <= | >= ) sum ]   (no chains)
//   sum        := product { ( + | - ) product }
//   product    := unary { ( * | / ) unary }
//   unary      := ( NOT | - | + ) unary | primary
//   primary    := digits | "(" expr ")"
// NOT binds like the unary minus, tighter than arithmetic: "NOT 0 + 1" is
// (NOT 0) + 1, as "!" reads in the rule language. AND, OR and NOT are words
// in any letter case; blanks, tabs, CR and LF separate tokens. "/" divides
// towards zero. Both sides of AND and OR are always evaluated. A text is
// refused whole (nothing evaluated) when it breaks the grammar, is empty, has
// a literal or intermediate result outside the 64-bit range, divides by 0,
// or nests parentheses and prefix operators together more than
// kExprMaxNesting deep.
#pragma once

#include <cstdint>
#include <string_view>

namespace qz::platform {

// Nesting levels accepted: each "(" and each prefix operator (NOT, -, +)
// opens one until the operand it applies to ends.
constexpr int kExprMaxNesting = 256;

// True with the value in Value when Text is a valid expression that evaluates
// without fault; false (Value 0) otherwise. Never throws; reentrant.
bool EvaluateExpression(std::string_view Text, int64_t& Value);

}  // namespace qz::platform
