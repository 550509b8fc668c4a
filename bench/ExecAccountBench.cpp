// 2000 runs of an executable account whose program exits at once
// (/bin/true, an argument vector with one expanded parameter), against
// Python's subprocess.run of the same argument vector 2000 times, timed
// inside Python so that its own start is not counted.
#include <stdio.h>

#include <cstdlib>
#include <string>

#include "bench/BenchCompare.h"
#include "server/core/AccountTypesUnit.h"
#include "server/core/SMTPUnit.h"
#include "testsupport/ServerFixture.h"

namespace {

constexpr int kRuns = 2000;

// Built on the first call and held by a pointer that is never deleted, so no fixture destructor
// runs at program exit.
qz::test::TServerFixture& Server() {
  static qz::test::TServerFixture* S = [] {
    qz::test::TServerLayout L;
    L.Domains = {{"local.test", {}}};
    return new qz::test::TServerFixture(L);
  }();
  return *S;
}

void Ours(benchmark::State& State) {
  // The message file and the account record are set up before the timed loop and shared by all
  // runs. Only the connection is made anew for each run.
  const std::string File =
      Server().TempFile("bench.eml", "From: <s@local.test>\r\nSubject: bench\r\n\r\nbody\r\n");
  qz::TAccountRecord Account;
  Account.Set(qz::AccountField::AccountType, qz::atExecutable);
  Account.Set(qz::AccountField::Exec::ProgramPath, std::string("/bin/true"));
  Account.Set(qz::AccountField::Exec::ProgramParams, std::string("%%Subject%%"));
  for (auto _ : State) {
    for (int I = 0; I < kRuns; ++I) {
      qz::TSMTPConnection Conn;
      Conn.FileName = File;
      Conn.MailFrom = "<>";
      if (!qz::ProcessExecutableAccount(Conn, Account, "<run@local.test>")) State.SkipWithError("not run");
    }
  }
}

void Python(benchmark::State& State) {
  for (auto _ : State) {
    // The count in the Python text is a literal, so it must be changed together with kRuns or the
    // two sides do different amounts of work.
    FILE* P = popen("/usr/bin/python3 -c 'import subprocess, time\n"
                    "t = time.perf_counter()\n"
                    "for i in range(2000): subprocess.run([\"/bin/true\", \"bench\"])\n"
                    "print(time.perf_counter() - t)'",
                    "r");
    char Line[64] = {};
    // The line is read before pclose, which waits for Python to end. A failed popen or missing
    // output both leave Read false.
    const bool Read = P != nullptr && fgets(Line, sizeof Line, P) != nullptr;
    if (P != nullptr) pclose(P);
    if (!Read) {
      State.SkipWithError("python did not run");
      // SkipWithError does not leave the loop by itself.
      break;
    }
    // Python prints seconds, the unit SetIterationTime expects.
    State.SetIterationTime(std::atof(Line));
  }
}

}  // namespace

// One iteration already holds kRuns runs. Real time is used because the work happens largely in
// child processes, whose CPU time is not counted for this thread.
BENCHMARK(Ours)->Name("exec_2000/ours")->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Python)->Name("exec_2000/python")->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) { return qz::bench::RunWithRatios(argc, argv); }
