/*
 * Builds folder paths below one root and creates each folder as its path is requested. The lookups
 * go through Folder, which joins the root and a fixed subfolder and gives an empty string on
 * failure; callers turn that into an error code or a length of 0.
 */
#include "platform/win/KnownFolders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/win/CodePage.h"

namespace qz::platform {

// Works upwards until a parent exists, then creates folders on the way back: with only "/a"
// present, "/a/b/c" makes "/a/b" first. EEXIST counts as success because another process may
// create the folder after the stat.
bool ForceFolders(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  size_t p = path.find_last_of('/');
  if (p != std::string::npos && p > 0 && !ForceFolders(path.substr(0, p))) return false;
  return mkdir(path.c_str(), 0777) == 0 || errno == EEXIST;
}

namespace {

std::string Folder(const char* sub) {
  std::string path = QZRoot() + "/" + sub;
  return ForceFolders(path) ? path : "";
}

}  // namespace

// The environment is read on each call. Trailing slashes go, so "/data//" becomes "/data", but a
// lone "/" stays.
std::string QZRoot() {
  const char* root = std::getenv("QZ_ROOT");
  std::string r;
  if (root && *root) {
    r = root;
  } else {
    const char* home = std::getenv("HOME");
    r = std::string(home && *home ? home : "/tmp") + "/.qz";
  }
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  return r;
}

BOOL SHGetSpecialFolderPath(int csidl, std::string& path) {
  const char* sub = nullptr;
  switch (csidl) {
    case CSIDL_APPDATA: sub = "AppData"; break;
    case CSIDL_LOCAL_APPDATA: sub = "LocalAppData"; break;
    case CSIDL_COMMON_APPDATA: sub = "ProgramData"; break;
    case CSIDL_WINDOWS: sub = "Windows"; break;
    case CSIDL_SYSTEM: sub = "Windows/System32"; break;
    case CSIDL_PROGRAM_FILES: sub = "Program Files"; break;
    default: SetLastError(ERROR_INVALID_PARAMETER); return false;
  }
  path = Folder(sub);
  if (path.empty()) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return false;
  }
  return true;
}

DWORD GetTempPathW(std::u16string& path) {
  std::string p = Folder("Temp");
  // Without the test for empty, a failed folder would come out as "/", the file system root.
  path = p.empty() ? u"" : Utf8ToWide(p + "/");
  return static_cast<DWORD>(path.size());
}

DWORD GetTempPathA(std::string& path) {
  std::u16string w;
  GetTempPathW(w);
  path = WideToAnsi(w);
  return static_cast<DWORD>(path.size());
}

DWORD GetWindowsDirectoryW(std::u16string& path) {
  path = Utf8ToWide(Folder("Windows"));
  return static_cast<DWORD>(path.size());
}

DWORD GetWindowsDirectoryA(std::string& path) {
  path = WideToAnsi(Utf8ToWide(Folder("Windows")));
  return static_cast<DWORD>(path.size());
}

DWORD GetSystemDirectoryW(std::u16string& path) {
  path = Utf8ToWide(Folder("Windows/System32"));
  return static_cast<DWORD>(path.size());
}

DWORD GetSystemDirectoryA(std::string& path) {
  path = WideToAnsi(Utf8ToWide(Folder("Windows/System32")));
  return static_cast<DWORD>(path.size());
}

std::string GetModuleFileName() {
  char buf[4096];
  // readlink adds no terminator, so the string is built from the returned length; a failure gives
  // -1 and an empty result.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

}  // namespace qz::platform
