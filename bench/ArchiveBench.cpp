// ZIP of one 256 MiB file (half text, half random bytes): AddToArchive and
// ExtractArchive at level code 2 against Python's zipfile at level 6 (the
// same zlib default), each side in the same run. The archive sizes are
// printed after the timings.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/ArchiveUnit.h"
#include "bench/BenchCompare.h"

namespace {

namespace fs = std::filesystem;

// Both halves are kSize / 2 = 134217728 bytes, a multiple of 8, so the random fill in steps of
// eight leaves no tail unset.
constexpr size_t kSize = size_t{256} << 20;

// Owns the temporary folder with the source file, both archives and the extracted output. The
// constructor writes the source, and the destructor deletes the whole folder.
struct TWorkspace {
  fs::path Dir;
  std::string Source, Ours, Theirs;
  TWorkspace() {
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp replaces the X characters in place, so the template
    // has to be a writable string that ends in them.
    std::string tmpl = std::string(base != nullptr && *base ? base : "/tmp") + "/qzbench-archive.XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    Dir = tmpl;
    Source = (Dir / "data.bin").string();
    Ours = (Dir / "ours.zip").string();
    Theirs = (Dir / "python.zip").string();
    std::string text;
    // The last line overshoots the half and the resize below cuts it to length. The product needs
    // 64 bits: from i = 271182 on, i * 7919 no longer fits a 32-bit int.
    for (int i = 0; text.size() < kSize / 2; ++i)
      text += "Line " + std::to_string(i) + ": the quick brown fox jumps over the lazy dog, " +
              std::to_string(static_cast<long long>(i) * 7919 % 100003) + "\r\n";
    text.resize(kSize / 2);
    std::ofstream f(Source, std::ios::binary);
    f.write(text.data(), static_cast<std::streamsize>(text.size()));
    // The fixed seed gives the same bytes in each run, so archive sizes can be compared between
    // runs.
    std::mt19937_64 rng(256);
    std::string random(kSize / 2, '\0');
    for (size_t i = 0; i + 8 <= random.size(); i += 8) {
      const uint64_t v = rng();
      std::memcpy(&random[i], &v, 8);
    }
    f.write(random.data(), static_cast<std::streamsize>(random.size()));
  }
  ~TWorkspace() {
    // With an error code remove_all reports failure without throwing, which a destructor must not
    // do.
    std::error_code ec;
    fs::remove_all(Dir, ec);
  }
};

// Built on the first call and destroyed at normal exit. An abort skips that destructor and leaves
// the folder on disk.
TWorkspace& Work() {
  static TWorkspace w;
  return w;
}

// The shell sees the script inside double quotes, so scripts quote their Python strings with
// single ones. A nonzero exit status ends the benchmark.
void Python(const std::string& script) {
  const std::string cmd = "/usr/bin/python3 -c \"" + script + "\"";
  if (std::system(cmd.c_str()) != 0) std::abort();
}

void AddOurs() {
  // Each iteration starts without an archive; removing a missing file is no error.
  fs::remove(Work().Ours);
  if (!qz::AddToArchive(Work().Ours, Work().Source, false, "", "", false, 0, 0, false, "", false,
                        qz::ArchiveLevelDefault, false, nullptr, 0, true))
    std::abort();
}

void AddPython() {
  fs::remove(Work().Theirs);
  Python("import zipfile; z = zipfile.ZipFile('" + Work().Theirs +
         "', 'w', zipfile.ZIP_DEFLATED, compresslevel=6); z.write('" + Work().Source + "', 'data.bin'); z.close()");
}

void ExtractOurs() {
  // A benchmark filter may have left out the add run, so the archive is made here when absent.
  if (!fs::exists(Work().Ours)) AddOurs();
  int32_t error = 0;
  if (!qz::ExtractArchive(Work().Ours, (Work().Dir / "out-ours").string(), error, true, "", "", "", true))
    std::abort();
}

void ExtractPython() {
  if (!fs::exists(Work().Theirs)) AddPython();
  // extractall creates the folder if needed and overwrites the earlier file, so repeated
  // iterations need no clean-up.
  Python("import zipfile; zipfile.ZipFile('" + Work().Theirs + "').extractall('" +
         (Work().Dir / "out-python").string() + "')");
}

}  // namespace

int main(int argc, char** argv) {
  Work();  // the source file is made before the clocks run
  const double bytes = static_cast<double>(kSize);
  // Both directions count the uncompressed size, so the extract rate is in output bytes, not
  // archive bytes.
  const std::vector<qz::bench::Pair> pairs = {
      {"zip_add_256MiB", "python-zipfile", bytes, AddOurs, AddPython},
      {"zip_extract_256MiB", "python-zipfile", bytes, ExtractOurs, ExtractPython},
  };
  const int rc = qz::bench::RunPairs(argc, argv, pairs);
  // With a filter one archive may not exist, and file_size would throw on it.
  if (fs::exists(Work().Ours) && fs::exists(Work().Theirs)) {
    const auto ours = fs::file_size(Work().Ours), theirs = fs::file_size(Work().Theirs);
    std::printf("\narchive size: ours %llu bytes, python %llu bytes, ours/python %.5f\n",
                static_cast<unsigned long long>(ours), static_cast<unsigned long long>(theirs),
                static_cast<double>(ours) / static_cast<double>(theirs));
  }
  return rc;
}
