// qz_setupdat: writes the installer's archive setup.dat, a ZIP archive of
// every file of one folder (stored under their plain names), with the same
// archive writer the installer's unpacking is tested against.
//
//   qz_setupdat ARCHIVE FOLDER
//
// Exit codes: 0 written, 1 the archive or one of its files failed, 2 the
// command line is wrong. An older ARCHIVE is replaced, never appended to.
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "base/ArchiveUnit.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: qz_setupdat ARCHIVE FOLDER\n");
    return 2;
  }
  const std::string archive = argv[1];
  const std::string folder = argv[2];
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) {
    std::fprintf(stderr, "qz_setupdat: %s is not a folder\n", folder.c_str());
    return 1;
  }
  std::filesystem::remove(archive, ec);
  int failed = 0;
  const bool ok = qz::AddToArchive(
      archive, folder, false, "", "", false, 0, 0, false, "", false, qz::ArchiveLevelBest, false,
      [&failed](bool Failed, const std::string& Name, const qz::TArchiveEntry&, int64_t, int32_t) {
        if (!Failed) return;
        std::fprintf(stderr, "qz_setupdat: cannot add %s\n", Name.c_str());
        ++failed;
      },
      0, true);
  if (!ok || failed) {
    if (!ok) std::fprintf(stderr, "qz_setupdat: cannot write %s\n", archive.c_str());
    std::filesystem::remove(archive, ec);
    return 1;
  }
  return 0;
}
