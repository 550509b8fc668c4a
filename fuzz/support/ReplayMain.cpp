// Replays fuzz targets over their corpora without libFuzzer. Every target is
// linked into this one program under a name of its own (see CMakeLists.txt);
// the first argument picks it, and every regular file below the folders (or
// the files) named after it is fed once:
//   fuzz_replay <Target> <corpus folder or file>...
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "FuzzTargets.h"

namespace {
void feed(qz::fuzz::TFuzzEntry Run, const std::filesystem::path& file, size_t& count) {
  std::ifstream in(file, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Run(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  ++count;
}

int usage() {
  std::fprintf(stderr, "usage: fuzz_replay <target> <corpus>...\ntargets:");
  for (size_t i = 0; i < qz::fuzz::kFuzzTargetCount; ++i) std::fprintf(stderr, " %s", qz::fuzz::kFuzzTargets[i].Name);
  std::fprintf(stderr, "\n");
  return 2;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  qz::fuzz::TFuzzEntry Run = nullptr;
  for (size_t i = 0; i < qz::fuzz::kFuzzTargetCount; ++i)
    if (std::strcmp(qz::fuzz::kFuzzTargets[i].Name, argv[1]) == 0) Run = qz::fuzz::kFuzzTargets[i].Run;
  if (Run == nullptr) {
    std::fprintf(stderr, "no fuzz target %s\n", argv[1]);
    return usage();
  }
  size_t count = 0;
  Run(nullptr, 0);
  for (int i = 2; i < argc; ++i) {
    std::filesystem::path p(argv[i]);
    if (std::filesystem::is_directory(p)) {
      for (const auto& e : std::filesystem::recursive_directory_iterator(p))
        if (e.is_regular_file()) feed(Run, e.path(), count);
    } else if (std::filesystem::is_regular_file(p)) {
      feed(Run, p, count);
    } else {
      std::fprintf(stderr, "no corpus at %s\n", argv[i]);
      return 1;
    }
  }
  std::printf("replayed %zu inputs\n", count);
  return 0;
}
