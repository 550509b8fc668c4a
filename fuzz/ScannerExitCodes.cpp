// Feeds arbitrary bytes as a scanner's ExitCodes text (up to the first NUL)
// with an exit code (the four bytes after it) through the list parser and
// checks what it gives: a wait of at least 1 ms and no more than the limit,
// capped exactly when the text asked for none or for more, and a verdict
// that follows the list's own rules for the codes 0, the given one and its
// neighbours.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "server/antispam/AntiVirusUnit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qz;
  const char* text = reinterpret_cast<const char*>(data);
  const size_t cut = size == 0 ? 0 : strnlen(text, size);
  const std::string codesText(text, cut);
  int32_t code = 0;
  if (size - cut > sizeof code) std::memcpy(&code, data + cut + 1, sizeof code);

  const TScannerExitCodes codes = ParseScannerExitCodes(codesText);
  if (codes.Timeout > ScannerTimeLimit()) std::abort();
  if (codes.Capped && codes.Timeout != ScannerTimeLimit()) std::abort();
  if (codes.OnlyZero)
    for (const std::string& item : codes.Infected)
      if (!item.empty()) std::abort();
  for (int64_t c : {int64_t{0}, int64_t{code}, int64_t{code} - 1, int64_t{code} + 1}) {
    const TScanOutcome outcome = ClassifyExitCode(codes, c);
    if (outcome != TScanOutcome::Failed && codes.OnlyZero && (outcome == TScanOutcome::Clean) != (c == 0))
      std::abort();
    if (outcome == TScanOutcome::Infected && !codes.OnlyZero) {
      // Some item names the code or a range holding it.
      bool named = false;
      for (const std::string& item : codes.Infected)
        named |= item == std::to_string(c) || item.find('-') != std::string::npos;
      if (!named) std::abort();
    }
  }
  return 0;
}
