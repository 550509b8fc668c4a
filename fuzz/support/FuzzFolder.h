// A folder of the fuzz target's own below $TMPDIR, or /tmp when that is unset
// or empty ("/tmp/<Name>-XXXXXX/"), made with its subfolders at the first
// call and removed with everything in it when the process ends. Later calls return the same folder. Beside it, the
// whole-file reads and writes the targets make, which abort on failure.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <system_error>

namespace qz::fuzz {

inline const std::string& FuzzFolder(const char* Name, std::initializer_list<const char*> Subfolders = {}) {
  static const std::string Dir = [&] {
    const char* Base = std::getenv("TMPDIR");
    std::string Template = std::string(Base != nullptr && *Base ? Base : "/tmp") + "/" + Name + "-XXXXXX";
    if (mkdtemp(Template.data()) == nullptr) std::abort();
    for (const char* Sub : Subfolders) std::filesystem::create_directories(Template + "/" + Sub);
    return Template + "/";
  }();
  // Registered after Dir is made, so it runs before Dir goes.
  static const bool RemovedAtExit = std::atexit([] {
    std::error_code Ignored;
    std::filesystem::remove_all(Dir, Ignored);
  }) == 0;
  (void)RemovedAtExit;
  return Dir;
}

// Writes Data as the whole file Path; aborts when it cannot.
inline void WriteFuzzFile(const std::string& Path, const std::string& Data) {
  FILE* F = std::fopen(Path.c_str(), "wb");
  if (F == nullptr) std::abort();
  if (!Data.empty() && std::fwrite(Data.data(), 1, Data.size(), F) != Data.size()) std::abort();
  std::fclose(F);
}

// The whole file Path; a file that cannot be opened aborts (MustExist) or
// reads as ''.
inline std::string ReadFuzzFile(const std::string& Path, bool MustExist = true) {
  std::string Data;
  FILE* F = std::fopen(Path.c_str(), "rb");
  if (F == nullptr) {
    if (MustExist) std::abort();
    return Data;
  }
  char Buf[65536];
  size_t N;
  while ((N = std::fread(Buf, 1, sizeof Buf, F)) > 0) Data.append(Buf, N);
  std::fclose(F);
  return Data;
}

}  // namespace qz::fuzz
