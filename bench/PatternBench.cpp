// MatchPatternList over a cached groups.dat section of 10,000 entries
// (addresses, "*@domain", "*.domain", bare domains, "?" patterns) for a batch
// of senders, most of which match nothing and walk the whole section,
// against glibc fnmatch (FNM_CASEFOLD) over the same entries, each given
// the sender or, for an entry without "@", the sender's domain.
#include <fnmatch.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/ServerRuntimeUnit.h"
#include "bench/BenchCompare.h"
#include "server/rules/PatternUnit.h"

namespace {

const std::vector<std::string>& Entries() {
  static const std::vector<std::string> entries = [] {
    std::vector<std::string> e;
    for (int i = 0; i < 10000; ++i) {
      const std::string n = std::to_string(i);
      switch (i % 5) {
        case 0: e.push_back("user" + n + "@domain" + std::to_string(i % 97) + ".example"); break;
        case 1: e.push_back("*@spam" + n + ".example"); break;
        case 2: e.push_back("*.host" + n + ".example"); break;
        case 3: e.push_back("domain" + n + ".example.net"); break;
        default: e.push_back("list?" + n + "@lists.example.org"); break;
      }
    }
    return e;
  }();
  return entries;
}

const std::vector<std::string>& Senders() {
  static const std::vector<std::string> senders = {
      "nobody@nowhere.example",   "John.Smith@Mail.Example.COM", "bounce-123@lists.example.org",
      "a@b.c",                    "postmaster@domain5.example",  "user9995@domain4.example",
      "x@mx.host9997.example",    "info@shop.example.net"};
  return senders;
}

struct Folder {
  Folder() {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/qz-patternbench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    path = std::string(tmpl) + "/";
    // The stream is local, so it is flushed and closed when the constructor ends, before
    // ConfigPath points at the folder.
    std::ofstream out(path + "groups.dat", std::ios::binary);
    out << "[other]\nsomeone@example.com\n\n[Big]\n";
    for (const std::string& e : Entries()) out << e << "\n";
    out << "\n[after]\nx@y.z\n";
  }
  ~Folder() { std::filesystem::remove_all(path); }
  std::string path;
};

void Ours(benchmark::State& state) {
  // Static, because the benchmark library may call this function several times while it settles
  // the iteration count; the file is then written once and removed at exit.
  static Folder folder;
  qz::ConfigPath = folder.path;
  int matched = 0;
  for (auto _ : state) {
    // Reset for each pass, so the counter reports the matches of one batch and does not grow with
    // the iterations.
    matched = 0;
    for (const std::string& s : Senders()) matched += qz::MatchPatternList(s, "[big]", "", false, false, false, false);
    benchmark::DoNotOptimize(matched);
  }
  state.counters["matched"] = matched;
}

void Fnmatch(benchmark::State& state) {
  std::vector<bool> hasAt;
  // Worked out before the timed loop, so fnmatch is not charged for searching 10,000 entries for
  // "@".
  for (const std::string& e : Entries()) hasAt.push_back(e.find('@') != std::string::npos);
  int matched = 0;
  for (auto _ : state) {
    matched = 0;
    for (const std::string& s : Senders()) {
      const char* at = std::strchr(s.c_str(), '@');
      const char* domain = at != nullptr ? at + 1 : s.c_str();
      for (size_t i = 0; i < Entries().size(); ++i) {
        if (fnmatch(Entries()[i].c_str(), hasAt[i] ? s.c_str() : domain, FNM_CASEFOLD) == 0) {
          ++matched;
          // The first match settles a sender, so matched counts senders and not entries.
          break;
        }
      }
    }
    benchmark::DoNotOptimize(matched);
  }
  state.counters["matched"] = matched;
}

}  // namespace

BENCHMARK(Ours)->Name("patternlist_10000/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(Fnmatch)->Name("patternlist_10000/fnmatch")->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) { return qz::bench::RunWithRatios(argc, argv); }
