// Texts the server runtime reads from configuration and stored data:
// compressed Base64 blobs (output bounded by the buffer), content-filter
// condition expressions, "yyyy/mm/dd" and "hh:nn" texts and configuration
// paths.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/ServerRuntimeUnit.h"
#include "platform/rtl/SysUtils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  // The buffer is followed by a guard that must stay untouched.
  constexpr int32_t kMax = 4096;
  std::string buffer(kMax + 64, '\xA5');
  qz::DecompressFromBase64(text, buffer.data(), kMax);
  if (buffer.compare(kMax, 64, std::string(64, '\xA5')) != 0) std::abort();
  // Raw bytes too, as a stored blob would hold them.
  std::string blob;
  qz::CompressToBase64(text.data(), static_cast<int32_t>(text.size()), blob);
  std::string back(text.size() + 1, '\0');
  if (!qz::DecompressFromBase64(blob, back.data(), static_cast<int32_t>(back.size())) ||
      back.compare(0, text.size(), text) != 0)
    std::abort();

  qz::EvalCondition(text);
  const qz::TDateTime date = qz::StrToDateYMD(text);
  std::string ymd;
  qz::DateToStrYMD(false, ymd, date);
  if (date != 0 && qz::StrToDateYMD(ymd) != date) std::abort();
  try {
    qz::HHNNToTime(text);
  } catch (const qz::platform::EConvertError&) {
  }
  std::string hhnn;
  qz::TimeToHHNN(hhnn, date);
  qz::TShortString path;
  qz::ResolveConfigPath(qz::ShortStr(text), "/base/", false, path);
  if (path.size() > 255) std::abort();
  return 0;
}
