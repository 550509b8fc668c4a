// Rule lines: every line of the input (a rules text, lines ended by LF, a
// bare action digit setting the action of the plain entries after it) is
// read into a record; when the writer says its line holds the record, that
// line must read back as the same record and be written again unchanged.
// The text a size or score condition was read from is not part of its line
// (only the number is), so it is left out of the comparison.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "server/rules/BWUnit.h"

namespace {

qz::TContentFilterItem Compared(qz::TContentFilterItem Item) {
  for (auto& c : Item.Conditions)
    if (c.Expression == 2 || c.Expression == 9) c.Contain.clear();
  return Item;
}

void CheckLine(const std::string& Line, uint8_t& Current) {
  std::string value, flags;
  uint8_t action = 0;
  qz::SplitRuleAction(Line, value, action, Current, flags);
  qz::TContentFilterItem item;
  qz::ParseRuleLine(Line, Current, item);
  std::string written;
  if (!qz::WriteRuleLine(item, written)) return;
  qz::TContentFilterItem back;
  qz::ParseRuleLine(written, Current, back);
  if (!(Compared(item) == Compared(back))) std::abort();
  std::string again;
  if (!qz::WriteRuleLine(back, again) || again != written) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  uint8_t current = 0;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    CheckLine(line, current);
    start = end + 1;
  }
  return 0;
}
