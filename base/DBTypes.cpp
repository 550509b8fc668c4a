/*
 * Gives bounds-checked access to the database kind names and doubles quotes in SQL text.
 */
#include "base/DBTypes.h"

#include <utility>

namespace qz {

std::string DBTypeName(int32_t Index) {
  if (Index < 0 || static_cast<size_t>(Index) >= DBTypeNames.size()) return "";
  return DBTypeNames[static_cast<size_t>(Index)];
}

void SQLEscapeQuotes(const std::string& Text, std::string& Result) {
  // Built apart, so Text and Result may be the same string.
  std::string out;
  out.reserve(Text.size());
  for (char c : Text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  Result = std::move(out);
}

}  // namespace qz
