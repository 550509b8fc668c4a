// A folder of the fuzz target's own below /tmp ("/tmp/<Name>-XXXXXX/"), made
// with its subfolders at the first call and removed with everything in it
// when the process ends. Later calls return the same folder.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <string>

namespace qz::fuzz {

inline const std::string& FuzzFolder(const char* Name, std::initializer_list<const char*> Subfolders = {}) {
  static const std::string Dir = [&] {
    std::string Template = std::string("/tmp/") + Name + "-XXXXXX";
    if (mkdtemp(Template.data()) == nullptr) std::abort();
    for (const char* Sub : Subfolders) std::filesystem::create_directories(Template + "/" + Sub);
    return Template + "/";
  }();
  // Registered after Dir is made, so it runs before Dir goes.
  static const bool RemovedAtExit = std::atexit([] { std::filesystem::remove_all(Dir); }) == 0;
  (void)RemovedAtExit;
  return Dir;
}

}  // namespace qz::fuzz
