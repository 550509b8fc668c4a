// Shared by the benchmark programs that measure our code against a peer in
// one run: each pair registers "<what>/ours" and "<what>/<peer>", and after
// the runs a summary prints both rates (MB/s for byte work, op/s for whole
// operations) and how many times slower ours is (peer rate / our rate).
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace qz::bench {

struct Pair {
  std::string What;
  std::string Peer;
  double BytesPerIteration;  // 0: report operations per second
  std::function<void()> Ours;
  std::function<void()> Theirs;
};

class CompareReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& Runs) override {
    ConsoleReporter::ReportRuns(Runs);
    for (const auto& R : Runs) {
      if (R.run_type != Run::RT_Iteration || R.error_occurred) continue;
      Seconds[R.run_name.function_name] = R.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(R.time_unit);
    }
  }
  std::map<std::string, double> Seconds;  // per iteration
};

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
  benchmark::Initialize(&argc, argv);
  CompareReporter Reporter;
  benchmark::RunSpecifiedBenchmarks(&Reporter);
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
  benchmark::Shutdown();
  return 0;
}

}  // namespace qz::bench
