// Untrusted text through the integer expression evaluator the meta rules use.
// Every call must return; the text wrapped past the nesting limit must be
// refused; a valid text must keep its value in parentheses and its truth
// under two NOTs whenever the wrapped form is still accepted.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/expr/ExprEval.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = size ? std::string(reinterpret_cast<const char*>(data), size) : std::string();
  using qz::platform::EvaluateExpression;
  using qz::platform::kExprMaxNesting;
  int64_t value = 0;
  const bool valid = EvaluateExpression(text, value);
  if (!valid && value != 0) std::abort();
  int64_t again = 0;
  if (EvaluateExpression(text, again) != valid || again != value) std::abort();

  const std::string deep = std::string(kExprMaxNesting + 1, '(') + text + std::string(kExprMaxNesting + 1, ')');
  int64_t ignored = 0;
  if (EvaluateExpression(deep, ignored)) std::abort();
  std::string nots;
  for (int i = 0; i <= kExprMaxNesting; ++i) nots += "NOT ";
  if (EvaluateExpression(nots + text, ignored)) std::abort();

  if (valid) {
    int64_t wrapped = 0;
    if (EvaluateExpression("(" + text + ")", wrapped) && wrapped != value) std::abort();
    int64_t truth = 0;
    if (EvaluateExpression("NOT NOT (" + text + ")", truth) && truth != (value != 0 ? 1 : 0)) std::abort();
  }
  return 0;
}
