// The server answer-table reader on untrusted answers: the header line, then
// every field of every record looked up by every name.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/CalendarCore.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string response(reinterpret_cast<const char*>(data), size);
  qz::THeaderIndexList index;
  if (!qz::ParseResponseHeader(response, index)) return 0;
  size_t pos = 0;
  std::string value;
  while (pos < response.size()) {
    size_t e = response.find('\n', pos);
    if (e == std::string::npos) e = response.size();
    const std::string line = response.substr(pos, e - pos);
    for (const auto& entry : index) qz::GetResponseField(line, entry.Name, index, value);
    qz::GetResponseField(line, "missing", index, value);
    pos = e + 1;
  }
  return 0;
}
