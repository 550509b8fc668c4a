// Shared by the antivirus engine stand-ins (avaststandin.cpp,
// symcsapistandin.cpp, dkavstandin.cpp): each finds the file it was loaded
// from and, beside it under the same name without its extension, reads its
// control file "<name>.ctl" (lines "key value", read again at every call)
// and appends every call with its arguments to "<name>.calls". Standard
// library and dlfcn only.
#pragma once

#include <dlfcn.h>

#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>

namespace avstandin {

// The loaded library's path without its extension ("/x/avast/aswengin").
inline std::string Stem(const void* Anchor) {
  Dl_info Info{};
  if (dladdr(Anchor, &Info) == 0 || Info.dli_fname == nullptr) return "";
  std::string Path = Info.dli_fname;
  const size_t Slash = Path.rfind('/');
  const size_t Dot = Path.rfind('.');
  if (Dot != std::string::npos && (Slash == std::string::npos || Dot > Slash)) Path.resize(Dot);
  return Path;
}

// The control file's keys and their values ("" for a bare key).
inline std::map<std::string, std::string> Controls(const std::string& Stem) {
  std::map<std::string, std::string> Keys;
  std::ifstream In(Stem + ".ctl");
  std::string Line;
  while (std::getline(In, Line)) {
    if (!Line.empty() && Line.back() == '\r') Line.pop_back();
    if (Line.empty()) continue;
    const size_t Blank = Line.find(' ');
    Keys[Line.substr(0, Blank)] = Blank == std::string::npos ? "" : Line.substr(Blank + 1);
  }
  return Keys;
}

inline int Number(const std::map<std::string, std::string>& Keys, const std::string& Key, int Default) {
  auto It = Keys.find(Key);
  return It == Keys.end() ? Default : std::stoi(It->second);
}

inline std::string Text(const std::map<std::string, std::string>& Keys, const std::string& Key,
                        const std::string& Default) {
  auto It = Keys.find(Key);
  return It == Keys.end() ? Default : It->second;
}

inline void Record(const std::string& Stem, const std::string& Line) {
  static std::mutex Lock;
  std::lock_guard<std::mutex> Guard(Lock);
  std::ofstream Out(Stem + ".calls", std::ios::app | std::ios::binary);
  Out << Line << "\n";
}

inline std::string ReadAll(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

// The body of the anti-virus test file (the test writes the whole string).
inline bool HasTestVirus(const std::string& Path) {
  return ReadAll(Path).find("EICAR-STANDARD-ANTIVIRUS-TEST-FILE") != std::string::npos;
}

}  // namespace avstandin
