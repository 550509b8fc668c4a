// Base64 encode and decode of 1 MiB and 64 MiB: ours against OpenSSL's
// EVP_EncodeBlock / EVP_DecodeBlock.
#include <openssl/evp.h>


#include "base/Base64.h"
#include "bench/BenchCompare.h"

namespace {

using qz::bench::RandomData;

// The input is fetched before the timed loop, and the reference stays valid because RandomData
// keeps its strings in a static map. The rate counts raw input bytes, not the longer text.
void EncodeOurs(benchmark::State& state) {
  const std::string& d = RandomData(static_cast<size_t>(state.range(0)));
  std::string out;
  for (auto _ : state) {
    qz::Base64Encode(d, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void EncodeOpenSSL(benchmark::State& state) {
  const std::string& d = RandomData(static_cast<size_t>(state.range(0)));
  std::string out;
  for (auto _ : state) {
    // Four characters for each started group of three bytes, plus one for the NUL that
    // EVP_EncodeBlock appends. 1 MiB gives 4 * 349526 + 1 = 1398105.
    out.resize(4 * ((d.size() + 2) / 3) + 1);
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(d.data()), static_cast<int>(d.size()));
    // The returned length leaves out the NUL, so this trims it off.
    out.resize(static_cast<size_t>(n));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// Encoding happens once, outside the timing. The rate counts the Base64 characters read, not the
// bytes produced.
void DecodeOurs(benchmark::State& state) {
  const std::string coded = qz::Base64Encode(RandomData(static_cast<size_t>(state.range(0))));
  std::string out;
  for (auto _ : state) {
    qz::Base64Decode(coded, false, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(coded.size()));
}

void DecodeOpenSSL(benchmark::State& state) {
  const std::string coded = qz::Base64Encode(RandomData(static_cast<size_t>(state.range(0))));
  std::string out;
  for (auto _ : state) {
    // Room for three bytes per four characters, with three to spare: 1398104 characters give
    // 1048581.
    out.resize(coded.size() / 4 * 3 + 3);
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(coded.data()), static_cast<int>(coded.size()));
    // EVP_DecodeBlock counts padding as zero bytes, so 1 MiB comes back as 1048578, two more than
    // the source. An error result of -1 would become a huge size and make resize throw.
    out.resize(static_cast<size_t>(n));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(coded.size()));
}

constexpr int64_t kMiB = 1 << 20;

}  // namespace

// The summary matches names by the part before the slash, so both sides of a pair must share it
// exactly.
BENCHMARK(EncodeOurs)->Name("encode_1MiB/ours")->Arg(kMiB)->Unit(benchmark::kMicrosecond);
BENCHMARK(EncodeOpenSSL)->Name("encode_1MiB/openssl")->Arg(kMiB)->Unit(benchmark::kMicrosecond);
// A fixed count of six keeps the large runs short and equal on both sides.
BENCHMARK(EncodeOurs)->Name("encode_64MiB/ours")->Arg(64 * kMiB)->Iterations(6)->Unit(benchmark::kMillisecond);
BENCHMARK(EncodeOpenSSL)->Name("encode_64MiB/openssl")->Arg(64 * kMiB)->Iterations(6)->Unit(benchmark::kMillisecond);
BENCHMARK(DecodeOurs)->Name("decode_1MiB/ours")->Arg(kMiB)->Unit(benchmark::kMicrosecond);
BENCHMARK(DecodeOpenSSL)->Name("decode_1MiB/openssl")->Arg(kMiB)->Unit(benchmark::kMicrosecond);
BENCHMARK(DecodeOurs)->Name("decode_64MiB/ours")->Arg(64 * kMiB)->Iterations(6)->Unit(benchmark::kMillisecond);
BENCHMARK(DecodeOpenSSL)->Name("decode_64MiB/openssl")->Arg(64 * kMiB)->Iterations(6)->Unit(benchmark::kMillisecond);

// The summary takes the bytes per iteration from the "ours" run and applies them to both rates, so
// paired functions must process the same size.
int main(int argc, char** argv) { return qz::bench::RunWithRatios(argc, argv); }
