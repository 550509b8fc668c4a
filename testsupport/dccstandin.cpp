// dccstandin: plays the DCC client program the antispam checks run as
//   dccstandin -i MESSAGE [-H] [-h HOME] [other arguments, ignored]
// It reads MESSAGE whole (exit 1 with a line on stderr and nothing on stdout
// when it cannot) and answers on stdout with one line
//   X-DCC-StandIn-Metrics: standin 1201; bulk Body=many Fuz1=many Fuz2=many
// for a bulk message ("hit") or
//   X-DCC-StandIn-Metrics: standin 1201; Body=1 Fuz1=1 Fuz2=1
// for one that is not ("miss"). What it answers is steered per test by a mode
// word: the first word of the file HOME/standin.mode, else the environment
// variable QZ_DCCPROC_MODE, else "miss":
//   hit, miss   the line above, exit 0
//   hang        the hit line, then waits until it is killed
//   flood       100 KiB of filler lines (none holds "X-DCC"), then the hit
//               line, exit 0: a reader that stops at 64 KiB sees no hit
//   hit-flood   the hit line, then the 100 KiB of filler, exit 0
// Any other word answers as "miss". With -h, the arguments it was started with
// (argv[0] first, one a line) are written to HOME/standin.args, replaced on
// every run, before it answers.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace {

const char kHitLine[] = "X-DCC-StandIn-Metrics: standin 1201; bulk Body=many Fuz1=many Fuz2=many\n";
const char kMissLine[] = "X-DCC-StandIn-Metrics: standin 1201; Body=1 Fuz1=1 Fuz2=1\n";
constexpr size_t kFloodBytes = 100 * 1024;

void Say(const std::string& Text) {
  std::fwrite(Text.data(), 1, Text.size(), stdout);
  std::fflush(stdout);
}

void Flood() {
  const std::string line = "filler " + std::string(56, '.') + "\n";  // 64 bytes
  std::string block;
  while (block.size() < kFloodBytes) block += line;
  Say(block);
}

std::string ModeWord(const std::string& Home) {
  std::string word;
  if (!Home.empty()) {
    std::ifstream in(Home + "/standin.mode");
    if (in >> word) return word;
  }
  if (const char* env = std::getenv("QZ_DCCPROC_MODE"); env && *env) return env;
  return "miss";
}

}  // namespace

int main(int argc, char** argv) {
  std::string message;
  std::string home;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-i" && i + 1 < argc) {
      message = argv[++i];
    } else if (arg == "-h" && i + 1 < argc) {
      home = argv[++i];
    }
  }
  if (!home.empty()) {
    std::ofstream args(home + "/standin.args", std::ios::binary | std::ios::trunc);
    for (int i = 0; i < argc; ++i) args << argv[i] << '\n';
  }
  std::ifstream in(message, std::ios::binary);
  if (message.empty() || !in) {
    std::fprintf(stderr, "dccstandin: cannot read the message \"%s\"\n", message.c_str());
    return 1;
  }
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  (void)text;

  const std::string mode = ModeWord(home);
  if (mode == "hit") {
    Say(kHitLine);
  } else if (mode == "hang") {
    Say(kHitLine);
    for (;;) ::pause();
  } else if (mode == "flood") {
    Flood();
    Say(kHitLine);
  } else if (mode == "hit-flood") {
    Say(kHitLine);
    Flood();
  } else {
    Say(kMissLine);
  }
  return 0;
}
