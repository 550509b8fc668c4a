// Rewriting a 200 MiB message file with LF line ends to CR LF:
// NormalizeMessageLines (a new copy in the temporary folder, the old file
// dropped) against unix2dos writing a new file (-n IN OUT). Ours is handed a
// hard link to the LF file each time (the routine drops the file it is
// given); unix2dos reads the same LF file.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/ServerConfigUnit.h"
#include "bench/BenchCompare.h"
#include "server/core/MessageCheckUnit.h"

namespace {

constexpr size_t kMessageBytes = 200u << 20;

struct TFiles {
  std::string Dir, Message;
};

const TFiles& Files() {
  static const TFiles F = [] {
    char Template[] = "/tmp/qz-bench-normlines-XXXXXX";
    if (mkdtemp(Template) == nullptr) abort();
    TFiles R{Template, std::string(Template) + "/in.eml"};
    std::string Text =
        "Received: from client.example.org by mx.example.com\nFrom: Sender <a@example.org>\n"
        "To: b@example.com\nSubject: quarterly figures\nMIME-Version: 1.0\nContent-Type: text/plain\n\n";
    const std::string Lines =
        "Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor.\n"
        "\n"
        "Ut enim ad minim veniam, quis nostrud exercitation ullamco laboris nisi ut.\n"
        "> quoted text of an earlier message, a shorter line\n";
    while (Text.size() < kMessageBytes) Text += Lines;
    std::ofstream(R.Message, std::ios::binary) << Text;
    qz::ServerConfig.TempPath = R.Dir + "/temp/";
    std::filesystem::create_directories(R.Dir + "/temp");
    return R;
  }();
  return F;
}

void Ours() {
  // The routine drops the file it is given: hand it a link to the LF file.
  const std::string Link = Files().Dir + "/ours.eml";
  std::filesystem::remove(Link);
  std::filesystem::create_hard_link(Files().Message, Link);
  qz::TShortString Name = Link;
  if (!qz::NormalizeMessageLines(Name)) abort();
  std::filesystem::remove(Name);
}

void Unix2dos() {
  const std::string Command = "unix2dos -q -n " + Files().Message + " " + Files().Dir + "/unix2dos.eml";
  if (std::system(Command.c_str()) != 0) abort();
}

}  // namespace

int main(int argc, char** argv) {
  Files();
  const int Rc = qz::bench::RunPairs(
      argc, argv, {{"normalize_lines_200MiB", "unix2dos", static_cast<double>(kMessageBytes), Ours, Unix2dos}});
  std::filesystem::remove_all(Files().Dir);
  return Rc;
}
