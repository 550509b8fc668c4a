// CopyToImapFile of 2000 message files of 1 KiB to 4 MiB (sizes spread
// evenly on a log scale, text lines with dot-stuffed lines among them)
// against Python doing the same job its plain way: read the whole file,
// replace(b"\n.", b"\n"), write a work file, rename it. Ours also flushes
// each copy to disk before its rename. One run each; the copies are
// removed between runs, untimed. QZ_IMAP_BENCH_DIR puts the files elsewhere
// (the default is the test server folder under $TMPDIR).
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/BenchCompare.h"
#include "server/core/LocalDeliveryUnit.h"
#include "server/core/SMTPUnit.h"
#include "testsupport/ServerFixture.h"

namespace {

namespace fs = std::filesystem;

constexpr int kMessages = 2000;

qz::test::TServerFixture& Server() {
  static qz::test::TServerFixture S;
  return S;
}

std::string Root() {
  const char* Dir = std::getenv("QZ_IMAP_BENCH_DIR");
  return Dir != nullptr ? std::string(Dir) + "/" : Server().TempDir();
}

// The sources, made once: message K has 1 KiB * 4096^(K / (N - 1)) bytes.
const std::vector<std::string>& Sources() {
  static const std::vector<std::string> Files = [] {
    std::vector<std::string> Names;
    const std::string& Noise = qz::bench::RandomData(1 << 16);
    fs::create_directories(Root() + "src");
    for (int K = 0; K < kMessages; ++K) {
      const size_t Size = static_cast<size_t>(1024.0 * std::pow(4096.0, K / double(kMessages - 1)));
      std::string Text = "Subject: bench " + std::to_string(K) + "\r\n\r\n";
      for (size_t I = 0; Text.size() < Size; ++I) {
        Text += static_cast<char>('a' + static_cast<unsigned char>(Noise[I % Noise.size()]) % 26);
        if (I % 70 == 69) Text += (I / 70) % 9 == 0 ? "\r\n.." : "\r\n";
      }
      Text.resize(Size);
      Names.push_back(Root() + "src/" + std::to_string(K) + ".eml");
      std::ofstream(Names.back(), std::ios::binary) << Text;
    }
    return Names;
  }();
  return Files;
}

void Reset(const std::string& Folder) {
  fs::remove_all(Folder);
  fs::create_directories(Folder);
}

void Ours(benchmark::State& State) {
  const std::string Out = Root() + "ours/";
  Sources();
  Reset(Out);
  for (auto _ : State) {
    for (int K = 0; K < kMessages; ++K) {
      qz::TSMTPConnection Conn;
      Conn.FileName = Sources()[K];
      if (!qz::CopyToImapFile(Out + std::to_string(K) + ".imap", Conn)) State.SkipWithError("not copied");
    }
    State.PauseTiming();
    Reset(Out);
    State.ResumeTiming();
  }
}

void Python(benchmark::State& State) {
  const std::string Out = Root() + "python/";
  Sources();
  Reset(Out);
  const std::string Script =
      "import os, sys\n"
      "src, out, n = sys.argv[1], sys.argv[2], int(sys.argv[3])\n"
      "for k in range(n):\n"
      "    data = open(os.path.join(src, '%d.eml' % k), 'rb').read().replace(b'\\n.', b'\\n')\n"
      "    work = os.path.join(out, '%d.part' % k)\n"
      "    with open(work, 'wb') as f:\n"
      "        f.write(data)\n"
      "    os.rename(work, os.path.join(out, '%d.imap' % k))\n";
  std::ofstream(Root() + "copy.py") << Script;
  const std::string Command = "/usr/bin/python3 " + Root() + "copy.py " + Root() + "src " + Out + " " +
                              std::to_string(kMessages);
  for (auto _ : State) {
    if (std::system(Command.c_str()) != 0) State.SkipWithError("python failed");
    State.PauseTiming();
    Reset(Out);
    State.ResumeTiming();
  }
}

}  // namespace

BENCHMARK(Ours)->Name("imap_copy_2000x1KiB-4MiB/ours")->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Python)
    ->Name("imap_copy_2000x1KiB-4MiB/python")
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) { return qz::bench::RunWithRatios(argc, argv); }
