// CRC-32 of 4 KiB, 1 MiB and 64 MiB: ours against zlib's crc32.
#include <zlib.h>


#include "base/CRCUnit.h"
#include "bench/BenchCompare.h"

namespace {

using qz::bench::RandomData;

void Ours(benchmark::State& state) {
  // Taking the data before the loop keeps its preparation out of the measured time, as the clock
  // starts with the loop over state. The size is the Arg of the registration.
  const std::string& d = RandomData(static_cast<size_t>(state.range(0)));
  // DoNotOptimize makes the checksum count as used; without it the compiler could drop a call
  // whose result nobody reads.
  for (auto _ : state) benchmark::DoNotOptimize(qz::CRC32Text(d));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void Zlib(benchmark::State& state) {
  const std::string& d = RandomData(static_cast<size_t>(state.range(0)));
  for (auto _ : state)
    benchmark::DoNotOptimize(crc32(0, reinterpret_cast<const Bytef*>(d.data()), static_cast<uInt>(d.size())));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

}  // namespace

// RunWithRatios pairs names by the text before the first slash and ignores what follows the
// second, so "crc32_4KiB/ours/4096" meets "crc32_4KiB/zlib/4096".
BENCHMARK(Ours)->Name("crc32_4KiB/ours")->Arg(4096);
BENCHMARK(Zlib)->Name("crc32_4KiB/zlib")->Arg(4096);
BENCHMARK(Ours)->Name("crc32_1MiB/ours")->Arg(1 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(Zlib)->Name("crc32_1MiB/zlib")->Arg(1 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(Ours)->Name("crc32_64MiB/ours")->Arg(64 << 20)->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(Zlib)->Name("crc32_64MiB/zlib")->Arg(64 << 20)->Iterations(20)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) { return qz::bench::RunWithRatios(argc, argv); }
