// Shared by the benchmark programs, each of which measures our code against
// a peer in one run. A pair is two benchmarks named "<what>/ours" and
// "<what>/<peer>" (an argument may follow: "crc32_4KiB/ours/4096"). A program
// either registers its benchmarks itself and calls RunWithRatios, which pairs
// them by name, or hands RunPairs a list of pairs to register. After the runs
// a summary prints, for each pair that ran, both rates (MB/s when the pair
// names its bytes per iteration, else op/s) and ours/peer of the times per
// iteration (below 1.0 ours is faster).
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace qz::bench {

// N pseudo-random bytes (the same for the same N), made once per size.
inline const std::string& RandomData(size_t N) {
  static std::map<size_t, std::string> Cache;
  std::string& S = Cache[N];
  if (S.empty()) {
    std::mt19937_64 Rng(N);
    S.resize(N);
    for (size_t I = 0; I + 8 <= N; I += 8) {
      const uint64_t V = Rng();
      std::memcpy(&S[I], &V, 8);
    }
  }
  return S;
}

struct Pair {
  std::string What;
  std::string Peer;
  double BytesPerIteration = 0;  // 0: report operations per second
  std::function<void()> Ours;    // the bodies RunPairs registers
  std::function<void()> Theirs;
};

// The console output, plus the real time per iteration of every run.
class CompareReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& Runs) override {
    ConsoleReporter::ReportRuns(Runs);
    for (const auto& R : Runs) {
      if (R.run_type != Run::RT_Iteration || R.error_occurred) continue;
      const std::string& Name = R.run_name.function_name;
      if (Seconds.find(Name) == Seconds.end()) Order.push_back(Name);
      Seconds[Name] = R.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(R.time_unit);
      // SetBytesProcessed gives a rate over CPU time, the library's default
      // for benchmarks that do not ask for real time (those RunPairs
      // registers name their bytes themselves).
      const auto Rate = R.counters.find("bytes_per_second");
      if (Rate != R.counters.end())
        Bytes[Name] = Rate->second.value * R.GetAdjustedCPUTime() / benchmark::GetTimeUnitMultiplier(R.time_unit);
    }
  }

  // The pairs among the benchmarks that ran, in the order their "ours" ran.
  std::vector<Pair> PairsByName() const {
    auto split = [](const std::string& Name, std::string& What, std::string& Who) {
      const size_t A = Name.find('/');
      if (A == std::string::npos) return false;
      const size_t B = Name.find('/', A + 1);
      What = Name.substr(0, A);
      Who = Name.substr(A + 1, B == std::string::npos ? std::string::npos : B - A - 1);
      return true;
    };
    std::vector<Pair> Pairs;
    for (const auto& Name : Order) {
      std::string What, Who;
      if (!split(Name, What, Who) || Who != "ours") continue;
      for (const auto& PeerName : Order) {
        std::string PeerWhat, Peer;
        if (split(PeerName, PeerWhat, Peer) && PeerWhat == What && Peer != "ours") {
          Pair P;
          P.What = What;
          P.Peer = Peer;
          const auto B = Bytes.find(Name);
          if (B != Bytes.end()) P.BytesPerIteration = B->second;
          Pairs.push_back(P);
        }
      }
    }
    return Pairs;
  }

  std::map<std::string, double> Seconds;  // per iteration, by benchmark name
  std::map<std::string, double> Bytes;    // per iteration, where the benchmark counts them
  std::vector<std::string> Order;         // names in the order they ran
};

inline void PrintSummary(const CompareReporter& Reporter, const std::vector<Pair>& Pairs) {
  const char* Cap = std::getenv("OPENSSL_ia32cap");
  std::printf("\nSummary (OPENSSL_ia32cap=%s)\n", Cap ? Cap : "unset");
  std::printf("%-28s %14s %14s %8s\n", "", "ours", "peer", "ratio");
  for (const auto& P : Pairs) {
    const auto A = Reporter.Seconds.find(P.What + "/ours");
    const auto B = Reporter.Seconds.find(P.What + "/" + P.Peer);
    if (A == Reporter.Seconds.end() || B == Reporter.Seconds.end()) continue;
    const double Scale = P.BytesPerIteration > 0 ? P.BytesPerIteration / 1e6 : 1.0;
    const char* Unit = P.BytesPerIteration > 0 ? "MB/s" : "op/s";
    std::printf("%-28s %9.1f %s %9.1f %s %7.2fx  (%s)\n", P.What.c_str(), Scale / A->second, Unit,
                Scale / B->second, Unit, A->second / B->second, P.Peer.c_str());
  }
}

// Runs what is registered; the summary covers Pairs, or with nullptr the
// pairs found by name.
inline int RunAndSummarise(int argc, char** argv, const std::vector<Pair>* Pairs) {
  benchmark::Initialize(&argc, argv);
  CompareReporter Reporter;
  benchmark::RunSpecifiedBenchmarks(&Reporter);
  PrintSummary(Reporter, Pairs != nullptr ? *Pairs : Reporter.PairsByName());
  benchmark::Shutdown();
  return 0;
}

// For programs that register their own "<what>/ours" and "<what>/<peer>".
inline int RunWithRatios(int argc, char** argv) { return RunAndSummarise(argc, argv, nullptr); }

// Registers both sides of every pair (real time, milliseconds) and runs them.
inline int RunPairs(int argc, char** argv, const std::vector<Pair>& Pairs) {
  for (const auto& P : Pairs) {
    for (const auto& [Name, Fn] : {std::pair{P.What + "/ours", P.Ours}, std::pair{P.What + "/" + P.Peer, P.Theirs}}) {
      auto* B = benchmark::RegisterBenchmark(Name.c_str(), [Fn = Fn, Bytes = P.BytesPerIteration](benchmark::State& S) {
        for (auto _ : S) Fn();
        if (Bytes > 0) S.SetBytesProcessed(static_cast<int64_t>(Bytes * static_cast<double>(S.iterations())));
      });
      B->Unit(benchmark::kMillisecond)->UseRealTime();
    }
  }
  return RunAndSummarise(argc, argv, &Pairs);
}

}  // namespace qz::bench
