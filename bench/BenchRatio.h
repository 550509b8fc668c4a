// Shared by the benchmark programs: runs every registered benchmark and,
// for each pair named "<case>/ours" and "<case>/<peer>", prints how many
// times the peer's time ours is (below 1.0 means we are faster).
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace qz::bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs)
      if (r.run_type == Run::RT_Iteration && !r.error_occurred)
        Times[r.benchmark_name()] = r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit) * 1e9;
  }
  // Names are "<case>/<who>[/<arg>]"; pairs share the case.
  void PrintRatios() const {
    auto split = [](const std::string& name, std::string& cs, std::string& who) {
      const size_t a = name.find('/');
      if (a == std::string::npos) return false;
      const size_t b = name.find('/', a + 1);
      cs = name.substr(0, a);
      who = name.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
      return true;
    };
    std::printf("\n%-24s %16s %16s %10s\n", "case", "ours (ns)", "peer (ns)", "ours/peer");
    for (const auto& [name, ours] : Times) {
      std::string cs, who;
      if (!split(name, cs, who) || who != "ours") continue;
      for (const auto& [peerName, peer] : Times) {
        std::string pcs, pwho;
        if (!split(peerName, pcs, pwho) || pcs != cs || pwho == "ours") continue;
        std::printf("%-24s %16.0f %16.0f %10.2f   (peer: %s)\n", cs.c_str(), ours, peer, ours / peer, pwho.c_str());
      }
    }
  }
  std::map<std::string, double> Times;  // nanoseconds per iteration
};

inline int RunWithRatios(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}

}  // namespace qz::bench
