// IPInList over a ";"-list of 1000 items (exact addresses, "*" octets,
// octet ranges and prefixes; no host names, so no lookups) for a batch of
// client addresses, most of which match nothing and walk the whole list,
// against the same matching written with Python's ipaddress module (timed
// inside Python, so process start does not count).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/AddressCheckUnit.h"
#include "bench/BenchCompare.h"

namespace {

const std::string& List() {
  static const std::string list = [] {
    std::string l;
    for (int i = 0; i < 1000; ++i) {
      const int a = 11 + i % 200, b = i % 250, c = (i * 7) % 250;
      std::string item;
      switch (i % 4) {
        case 0: item = std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c) + ".1"; break;
        case 1: item = std::to_string(a) + "." + std::to_string(b) + ".*.*"; break;
        case 2: item = std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c) + ".10-20"; break;
        default: item = std::to_string(a) + "." + std::to_string(b) + ".0.0/16"; break;
      }
      l += item + ";";
    }
    return l + "203.0.113.0/24";
  }();
  return list;
}

const std::vector<std::string>& IPs() {
  static const std::vector<std::string> ips = {"10.0.0.1",    "192.168.1.1",  "172.16.5.4", "8.8.8.8",
                                               "1.1.1.1",     "100.64.0.1",   "9.9.9.9",    "203.0.113.77",
                                               "11.0.0.1",    "12.1.7.15",    "5.6.7.8",    "250.250.250.250",
                                               "127.0.0.1",   "198.51.100.9", "4.4.4.4",    "2.2.2.2"};
  return ips;
}

void Ours(benchmark::State& state) {
  int matched = 0;
  for (auto _ : state) {
    // Reset for each batch, so the counter reports the matches of one batch and can be compared
    // with the Python figure.
    matched = 0;
    for (const std::string& ip : IPs()) matched += qz::IPInList(ip, List(), "") ? 1 : 0;
    benchmark::DoNotOptimize(matched);
  }
  state.counters["matched"] = matched;
}

// Seconds per batch, measured by Python itself.
double PythonSecondsPerBatch(int& Matched) {
  // Static, so the count outlives the single run of the script and the lambda below can write it
  // without a capture. Later calls return the stored count and time.
  static int matched = -1;
  static const double seconds = [] {
    // In item_matches a prefix item goes through ip_network, where strict=False accepts host bits,
    // and an exact address is compared as text. Other items go octet by octet: "10-20" splits into
    // low 10 and high 20, while "13" has an empty high part, so low serves as both bounds.
    std::string script = R"(
import ipaddress, time
def item_matches(ip, item):
    if '/' in item:
        return ipaddress.ip_address(ip) in ipaddress.ip_network(item, strict=False)
    if '*' not in item and '-' not in item:
        return ip == item
    for octet, part in zip(ipaddress.ip_address(ip).packed, item.split('.')):
        if part == '*':
            continue
        low, _, high = part.partition('-')
        if not int(low) <= octet <= int(high or low):
            return False
    return True
def ip_in_list(ip, text):
    return any(item_matches(ip, i) for i in text.split(';') if i)
)";
    // List and addresses are pasted into single-quoted Python literals. This works because they
    // hold only digits, dots, stars, dashes, slashes and semicolons.
    script += "lst = '" + List() + "'\nips = [";
    for (const std::string& ip : IPs()) script += "'" + ip + "',";
    // The time is the mean over 20 batches, and m is the match count of the last one.
    script +=
        "]\nn = 20\nt = time.perf_counter()\nfor _ in range(n):\n  m = sum(ip_in_list(ip, lst) for ip in ips)\n"
        "print((time.perf_counter() - t) / n, m)\n";
    const std::string path = "/tmp/qz-ipinlistbench.py";
    if (FILE* f = std::fopen(path.c_str(), "w")) {
      std::fputs(script.c_str(), f);
      std::fclose(f);
    }
    double value = 0;
    if (FILE* p = popen(("/usr/bin/python3 " + path).c_str(), "r")) {
      // Both fields must be read. Otherwise the time becomes 0, which Python() reports as a failed
      // run.
      if (std::fscanf(p, "%lf %d", &value, &matched) != 2) value = 0;
      pclose(p);
    }
    std::remove(path.c_str());
    return value;
  }();
  Matched = matched;
  return seconds;
}

void Python(benchmark::State& state) {
  int matched = 0;
  const double seconds = PythonSecondsPerBatch(matched);
  if (seconds <= 0) {
    state.SkipWithError("python3 did not run");
    return;
  }
  // No matching runs here: the same stored mean is handed over for each iteration.
  for (auto _ : state) state.SetIterationTime(seconds);
  state.counters["matched"] = matched;
}

}  // namespace

BENCHMARK(Ours)->Name("ipinlist_1000/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(Python)->Name("ipinlist_1000/python-ipaddress")->UseManualTime()->Iterations(10)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) { return qz::bench::RunWithRatios(argc, argv); }
