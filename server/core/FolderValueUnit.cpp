/*
 * Decides whether a path that message variables helped to build may be used, and resolves names
 * that must lie in the configuration folder. CheckExpandedPath judges the path by its text and
 * logs a refusal, while ConfigFilePath asks the file system and refuses silently with an empty
 * string.
 */
#include "server/core/FolderValueUnit.h"

#include <limits.h>
#include <stdlib.h>

#include <string_view>

#include "base/ServerLogUnit.h"
#include "base/ServerRuntimeUnit.h"
#include "base/SystemUnit.h"
#include "server/core/MailboxUnit.h"

namespace qz {
namespace {

// The value as a log line may show it: control bytes as "?".
std::string Printable(const std::string& Text) {
  std::string Out = Text.substr(0, 200);
  // The cast keeps bytes of 128 and above from comparing as negative where char is signed, so they
  // stay as they are.
  for (char& C : Out)
    if (static_cast<unsigned char>(C) < 32 || C == 127) C = '?';
  return Out;
}

void LogRefused(const std::string& What, const std::string& Value) {
  WriteLog(0, 0, "SYSTEM", What + " refused: " + Printable(Value), 1);
}

std::string Slashes(std::string Path) {
  for (char& C : Path)
    if (C == '\\') C = '/';
  return Path;
}

// No ".." component, no NUL or other control character.
bool HarmlessPath(std::string_view Path) {
  for (unsigned char C : Path)
    if (C < 32 || C == 127) return false;
  // Whole components are compared: "a/../b" is refused, "a..b" passes. The last component is
  // tested before the loop ends.
  while (true) {
    const size_t Sep = Path.find('/');
    if (Path.substr(0, Sep) == "..") return false;
    if (Sep == std::string_view::npos) return true;
    Path.remove_prefix(Sep + 1);
  }
}

std::string Rooted(const std::string& Path) {
  if (IsAbsolutePath(Path)) return Path;
  std::string Root = Slashes(ConfigPath);
  if (!Root.empty() && Root.back() != '/') Root += '/';
  return Root + Path;
}

}  // namespace

bool CheckExpandedFolder(const std::string& Written, const std::string& Expanded, const std::string& What) {
  if (Expanded == Written || Expanded.empty() || IsSafeSubPath(Expanded)) return true;
  LogRefused(What, Expanded);
  return false;
}

bool CheckExpandedPath(const std::string& Written, const std::string& Expanded, const std::string& What,
                       std::string& FullPath) {
  const std::string Path = Slashes(Expanded);
  // Set before any check, because an unchanged value returns with it at once.
  FullPath = Rooted(Path);
  if (Expanded == Written) return true;
  // The folder the administrator's own text names.
  const std::string Fixed = Slashes(Written.substr(0, Written.find("%%")));
  // For "/data/in-%%x%%" the fixed text is "/data/in-" and Base becomes "/data/", so "/data/in-a"
  // is accepted and "/tmp/a" refused.
  const size_t LastSep = Fixed.rfind('/');
  const std::string Base = Rooted(LastSep == std::string::npos ? std::string() : Fixed.substr(0, LastSep + 1));
  if (HarmlessPath(Path) && FullPath.size() > Base.size() &&
      FullPath.compare(0, Base.size(), Base) == 0 && (Base.back() == '/' || FullPath[Base.size()] == '/'))
    return true;
  FullPath.clear();
  LogRefused(What, Expanded);
  return false;
}

std::string ConfigFilePath(const std::string& Name) {
  if (Name.empty() || ConfigPath.empty()) return "";
  char Resolved[PATH_MAX];
  if (!realpath(ConfigPath.c_str(), Resolved)) return "";
  // Copied out now, since the second realpath call overwrites Resolved.
  std::string Root = Resolved;
  if (Root.empty() || Root.back() != '/') Root += '/';
  const std::string Full = Name[0] == '/' ? Name : NormalizePath(ConfigPath, true, false) + Name;
  if (!realpath(Full.c_str(), Resolved)) return "";
  std::string Path = Resolved;
  // Both sides are resolved, so links compare alike, and Root's closing "/" keeps "/conf2/a" from
  // matching "/conf".
  if (Path.compare(0, Root.size(), Root) != 0 || Path.size() == Root.size()) return "";
  return Path;
}

}  // namespace qz
