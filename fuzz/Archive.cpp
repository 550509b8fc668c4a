// The archive reader on untrusted bytes, ZIP and ILDS alike: the input is
// written as an archive file and extracted (password "pw") into a folder
// that sits alone inside a sentinel folder. Whatever the bytes, the error
// code is one of the four, nothing appears beside the target folder, and no
// temporary file is left behind.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "base/ArchiveUnit.h"
#include "fuzz/support/FuzzFolder.h"

namespace {

namespace fs = std::filesystem;

fs::path WorkDir() { return qz::fuzz::FuzzFolder("qz-fuzz-archive"); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path archive = WorkDir() / "input.arc";
  const fs::path sentinel = WorkDir() / "sentinel";
  const fs::path out = sentinel / "out";
  {
    std::ofstream f(archive, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  std::error_code ec;
  fs::remove_all(sentinel, ec);
  fs::create_directories(sentinel);

  int32_t error = -1;
  const bool ok = qz::ExtractArchive(archive.string(), out.string(), error, true, "", "", "pw", true);
  if (error < qz::ArchiveErrNone || error > qz::ArchiveErrOther || ok != (error == qz::ArchiveErrNone)) std::abort();
  for (const auto& e : fs::directory_iterator(sentinel))
    if (e.path().filename() != "out") std::abort();
  for (const auto& e : fs::recursive_directory_iterator(out))
    if (e.path().filename().string().rfind(".~qz", 0) == 0) std::abort();
  return 0;
}
