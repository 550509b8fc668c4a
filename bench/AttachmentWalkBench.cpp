// The attachment walk of a 40 MiB message holding 1, 50 or 200 Base64
// attachments: CollectAttachments into a fresh folder against ripmime on the
// same file (its own process, writing its files into a folder of its own).
// Both decode every attachment and write it out; each run's folder is
// removed after it.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/Base64.h"
#include "base/ServerConfigUnit.h"
#include "bench/BenchCompare.h"
#include "server/antispam/AntiVirusUnit.h"

namespace {

constexpr size_t kMessageBytes = 40u << 20;

const std::string& Dir() {
  static const std::string D = [] {
    char Template[] = "/tmp/qz-bench-walk-XXXXXX";
    if (mkdtemp(Template) == nullptr) abort();
    qz::ServerConfig.TempPath = std::string(Template) + "/temp/";
    qz::ServerConfig.LogPath = std::string(Template) + "/logs/";
    return std::string(Template) + "/";
  }();
  return D;
}

// A message of Count attachments whose Base64 lines of 76 make ~40 MiB.
std::string Message(int Count) {
  const std::string Path = Dir() + "m" + std::to_string(Count) + ".eml";
  std::string Text =
      "From: Sender <a@example.org>\r\nTo: b@example.com\r\nSubject: files\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"==b==\"\r\n\r\npreamble\r\n--==b==\r\n"
      "Content-Type: text/plain\r\n\r\nsee the files\r\n";
  const size_t Each = (kMessageBytes / 4 * 3) / static_cast<size_t>(Count);
  for (int I = 0; I < Count; ++I) {
    const std::string B64 = qz::Base64Encode(qz::bench::RandomData(Each + static_cast<size_t>(I)));
    Text += "--==b==\r\nContent-Type: application/octet-stream; name=\"file" + std::to_string(I) +
            ".bin\"\r\nContent-Transfer-Encoding: base64\r\nContent-Disposition: attachment; filename=\"file" +
            std::to_string(I) + ".bin\"\r\n\r\n";
    for (size_t At = 0; At < B64.size(); At += 76) Text += B64.substr(At, 76) + "\r\n";
  }
  Text += "--==b==--\r\n";
  std::ofstream(Path, std::ios::binary) << Text;
  return Path;
}

class TItems : public qz::TObjectCollection {
 public:
  ~TItems() override { FreeAll(); }
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<qz::bench::Pair> Pairs;
  for (int Count : {1, 50, 200}) {
    const std::string File = Message(Count);
    const std::string Ours = Dir() + "ours/", Theirs = Dir() + "ripmime/";
    const auto Bytes = static_cast<double>(std::filesystem::file_size(File));
    Pairs.push_back({"walk_" + std::to_string(Count) + "_attachments_40MiB", "ripmime", Bytes,
                     [=] {
                       TItems Items;
                       qz::CollectAttachments(File, Ours, Items, 0, false, false);
                       if (Items.Count() != Count) abort();
                       std::filesystem::remove_all(Ours);
                     },
                     [=] {
                       const std::string Command = "ripmime -i " + File + " -d " + Theirs;
                       if (std::system(Command.c_str()) != 0) abort();
                       std::filesystem::remove_all(Theirs);
                     }});
  }
  const int Rc = qz::bench::RunPairs(argc, argv, Pairs);
  std::filesystem::remove_all(Dir());
  return Rc;
}
