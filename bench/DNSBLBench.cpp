// DNSBL checks against dig in one run: CheckDNSBL of 1000 addresses with a
// list file of three zones, against `dig +short -f` asking the same 3000 A
// questions from a batch file; both ask one dnsmasq (the Debian package
// dnsmasq-base) on a free loopback port. The third zone lists every tenth
// address, so every check asks all three zones, as dig does.
// The machine may be shared: repeat and interleave, e.g.
//   bench_DNSBLBench --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/DNSQueryUnit.h"
#include "bench/BenchCompare.h"
#include "bench/BenchDnsmasq.h"
#include "server/antispam/DNSCheckUnit.h"

namespace {

const char* const Zones[] = {"bl1.test", "bl2.test", "bl3.test"};
constexpr int Count = 1000;

// The I-th address: 10.x.y.z.
std::string Address(int I) {
  return "10." + std::to_string(I / 65536 % 256) + "." + std::to_string(I / 256 % 256) + "." + std::to_string(I % 256);
}
std::string Reversed(int I) {
  return std::to_string(I % 256) + "." + std::to_string(I / 256 % 256) + "." + std::to_string(I / 65536 % 256) + ".10";
}

// One dnsmasq for the whole run, its files in a folder of its own.
class Setup {
 public:
  Setup() {
    char Template[] = "/tmp/DNSBLBench-XXXXXX";
    if (mkdtemp(Template) == nullptr) return;
    Dir = Template;
    ListFile = Dir + "/rbl.dat";
    BatchFile = Dir + "/batch.txt";
    std::ofstream(ListFile) << "bl1.test\nbl2.test\nbl3.test;Listed in the third zone\n";
    {
      std::ofstream Batch(BatchFile);
      for (int I = 0; I < Count; ++I)
        for (const char* Z : Zones) Batch << Reversed(I) << "." << Z << " A\n";
    }
    std::vector<std::string> Options = {"--local=/test/"};
    for (int I = 0; I < Count; I += 10) Options.push_back("--host-record=" + Reversed(I) + ".bl3.test,127.0.0.2");
    Dns = std::make_unique<qz::bench::BenchDnsmasq>(Options);
    if (!Dns->Started()) return;
    Config.Servers[0] = Dns->Address();
    Config.ServerCount = 1;
    qz::SetDnsClientConfig(&Config);
    // Up within a few seconds: ask until the first listed address is found.
    for (int I = 0; I < 100 && !Up; ++I) {
      std::string Listed;
      Up = !qz::CheckDNSBL(Address(0), ListFile, Listed, 255, "", nullptr);
      if (!Up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~Setup() {
    qz::SetDnsClientConfig(nullptr);
    Dns.reset();
    if (!Dir.empty()) std::system(("rm -rf '" + Dir + "'").c_str());
  }
  qz::TDnsServerConfig Config;
  std::string Dir, ListFile, BatchFile;
  std::unique_ptr<qz::bench::BenchDnsmasq> Dns;
  bool Up = false;
};

Setup& Server() {
  static Setup S;
  return S;
}

void ChecksOurs(benchmark::State& State) {
  if (!Server().Up) {
    State.SkipWithError("dnsmasq did not start (install dnsmasq-base)");
    return;
  }
  for (auto _ : State) {
    int Listed = 0;
    for (int I = 0; I < Count; ++I) {
      std::string Zone;
      if (!qz::CheckDNSBL(Address(I), Server().ListFile, Zone, 255, "", nullptr)) ++Listed;
    }
    if (Listed != Count / 10) {
      State.SkipWithError("wrong number of listed addresses");
      break;
    }
  }
}

void ChecksDig(benchmark::State& State) {
  if (!Server().Up) {
    State.SkipWithError("dnsmasq did not start (install dnsmasq-base)");
    return;
  }
  const std::string Command = "dig @127.0.0.1 -p " + std::to_string(Server().Dns->Port) + " +short -f '" +
                              Server().BatchFile + "' | grep -c '^127\\.' > '" + Server().Dir + "/count'";
  for (auto _ : State) {
    if (std::system(Command.c_str()) != 0) {
      State.SkipWithError("dig failed");
      break;
    }
  }
  std::ifstream In(Server().Dir + "/count");
  int Listed = 0;
  In >> Listed;
  if (Listed != Count / 10) State.SkipWithError("dig found a wrong number of listed addresses");
}

}  // namespace

int main(int argc, char** argv) {
  qz::InitDNSQueryUnit();
  benchmark::RegisterBenchmark("dnsbl_1000x3/ours", ChecksOurs)->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark("dnsbl_1000x3/dig", ChecksDig)->Unit(benchmark::kMillisecond)->UseRealTime();
  const int Rc = qz::bench::RunWithRatios(argc, argv);
  qz::DoneDNSQueryUnit();
  return Rc;
}
