// The table of fuzz targets linked into the replayer; the build writes it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qz::fuzz {

using TFuzzEntry = int (*)(const uint8_t* Data, size_t Size);

struct TFuzzTarget {
  const char* Name;
  TFuzzEntry Run;
};

extern const TFuzzTarget kFuzzTargets[];
extern const size_t kFuzzTargetCount;

}  // namespace qz::fuzz
