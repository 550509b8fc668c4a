// RegExMatch (compile, execute, free through the "regex.dll" binding) over a
// batch of rule-style patterns and mail texts, against PCRE2 called directly
// (pcre2_compile and pcre2_match per call) and against Python's re.search on
// the same batch (timed inside Python, so process start does not count).
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/RegEx.h"
#include "bench/BenchCompare.h"

namespace {

// Bit 0 of Flags asks for matching without regard to case, and the PCRE2 and Python sides read
// that bit alone: 257 has it set, 256 does not. RegExMatch gets the whole value.
struct Case {
  std::string Pattern;
  std::string Text;
  int Flags;
};

// Built once and shared by the three sides. The body repeats one sentence with the numbers 0 to
// 15, so "statement for period 15" is found only in the last sentence, while
// "viagra|cialis|casino" is not found at all and has to try the whole text.
const std::vector<Case>& Batch() {
  static const std::vector<Case> batch = [] {
    std::string body;
    for (int i = 0; i < 16; ++i)
      body += "Dear customer, your account statement for period " + std::to_string(i) +
              " is ready. Contact support@example.com for details. ";
    return std::vector<Case>{
        {"viagra|cialis|casino", body, 257},
        {"^inbox(/|\\\\)?", "INBOX/Archive/2024", 257},
        {"\\bfree\\s+money\\b", body, 257},
        {"[A-Z0-9._%+-]+@[A-Z0-9.-]+\\.[A-Z]{2,}", body, 257},
        {"^Subject:.*(loan|credit)$", "Subject: Your monthly statement", 256},
        {"\\.(exe|scr|pif|bat)$", "invoice_2024.pdf", 257},
        {"(\\d{1,3}\\.){3}\\d{1,3}", "Received: from mail.example.com (192.0.2.44)", 256},
        {"statement for period 15", body, 256},
    };
  }();
  return batch;
}

void Ours(benchmark::State& state) {
  for (auto _ : state)
    for (const auto& c : Batch()) benchmark::DoNotOptimize(qz::RegExMatch(c.Pattern, c.Text, c.Flags));
  // Counted in a separate pass after the timed loop, so keeping the counter costs the measurement
  // nothing.
  state.counters["matches"] = 0;
  for (const auto& c : Batch()) state.counters["matches"] += qz::RegExMatch(c.Pattern, c.Text, c.Flags);
}

void Pcre2(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& c : Batch()) {
      int error = 0;
      PCRE2_SIZE offset = 0;
      // Compiled and freed again for each case inside the timed loop, to set the same work against
      // RegExMatch; keeping the compiled code would measure matching alone.
      pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(c.Pattern.c_str()), PCRE2_ZERO_TERMINATED,
                                       (c.Flags & 1) ? PCRE2_CASELESS : 0, &error, &offset, nullptr);
      pcre2_match_data* data = pcre2_match_data_create_from_pattern(code, nullptr);
      benchmark::DoNotOptimize(pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(c.Text.c_str()),
                                           PCRE2_ZERO_TERMINATED, 0, 0, data, nullptr));
      pcre2_match_data_free(data);
      pcre2_code_free(code);
    }
  }
}

// Lets patterns and texts travel inside the Python script without escaping quotes or backslashes:
// "^i" becomes "5e69", which bytes.fromhex turns back into the same bytes.
std::string Hex(const std::string& s) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  // Taken as unsigned, since a negative char would give a negative index into digits.
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Seconds per batch of re.search calls, measured by Python itself.
double PythonSecondsPerBatch() {
  // Python runs once per process; later calls get the stored figure.
  static const double seconds = [] {
    std::string script = "import re, time\ncases = [\n";
    for (const auto& c : Batch())
      script += "  (bytes.fromhex('" + Hex(c.Pattern) + "'), bytes.fromhex('" + Hex(c.Text) + "'), " +
                (c.Flags & 1 ? "re.I" : "0") + "),\n";
    // The printed time is the total divided by 20,000 passes. Python's re module caches compiled
    // patterns, so after the first pass this side mostly measures the search, whereas the other
    // two compile every time.
    script +=
        "]\nn = 20000\nt = time.perf_counter()\nfor _ in range(n):\n  for p, s, f in cases:\n"
        "    re.search(p, s, f)\nprint((time.perf_counter() - t) / n)\n";
    const std::string path = "/tmp/qz-regexbench.py";
    if (FILE* f = std::fopen(path.c_str(), "w")) {
      std::fputs(script.c_str(), f);
      // Closed before Python starts, so that the buffered script is wholly in the file.
      std::fclose(f);
    }
    // Zero stands for failure: it stays when popen fails or no number can be read, and Python()
    // then reports an error.
    double value = 0;
    if (FILE* p = popen(("/usr/bin/python3 " + path).c_str(), "r")) {
      if (std::fscanf(p, "%lf", &value) != 1) value = 0;
      pclose(p);
    }
    std::remove(path.c_str());
    return value;
  }();
  return seconds;
}

void Python(benchmark::State& state) {
  const double seconds = PythonSecondsPerBatch();
  if (seconds <= 0) {
    state.SkipWithError("python3 did not run");
    return;
  }
  // The loop does no work of its own; it hands the library the average that Python measured.
  for (auto _ : state) state.SetIterationTime(seconds);
}

}  // namespace

BENCHMARK(Ours)->Name("regexmatch_batch/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(Pcre2)->Name("regexmatch_batch/pcre2")->Unit(benchmark::kMicrosecond);
// UseManualTime makes the library take the value from SetIterationTime instead of its own clock.
// Ten fixed iterations are enough, as each one reports the same number.
BENCHMARK(Python)->Name("regexmatch_batch/python-re")->UseManualTime()->Iterations(10)->Unit(benchmark::kMicrosecond);

// The binding is set up before any benchmark can call RegExMatch.
int main(int argc, char** argv) {
  qz::InitRegEx();
  return qz::bench::RunWithRatios(argc, argv);
}
