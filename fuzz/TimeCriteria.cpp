// Time-criteria texts of any bytes: whatever record a text decodes to, the
// text written for it decodes whole to the same record, and writing that
// record again gives the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "server/rules/ContentFilterUnit.h"

namespace {

bool Same(const qz::TTimeCriteria& a, const qz::TTimeCriteria& b) {
  if (a.Weekdays != b.Weekdays || a.Times != b.Times || a.Dates != b.Dates) return false;
  for (int d = 0; d < 7; ++d)
    if (a.Days[d] != b.Days[d]) return false;
  // Bit for bit, so that NaNs compare too.
  const double x[] = {a.FromTime, a.ToTime, a.FromDate, a.ToDate};
  const double y[] = {b.FromTime, b.ToTime, b.FromDate, b.ToDate};
  return std::memcmp(x, y, sizeof x) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  qz::TTimeCriteria first;
  qz::TimeCriteriaText(text, first);
  const std::string written = qz::TimeCriteriaText(first);
  qz::TTimeCriteria second;
  if (!qz::TimeCriteriaText(written, second)) std::abort();
  if (!Same(first, second)) std::abort();
  if (qz::TimeCriteriaText(second) != written) std::abort();
  return 0;
}
