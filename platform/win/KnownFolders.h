// Known folders of the stand-in machine. All of them lie below the stand-in
// root, QZ_ROOT in the environment (default ~/.qz):
//   AppData            <root>/AppData
//   Local AppData      <root>/LocalAppData
//   Common AppData     <root>/ProgramData
//   Program Files      <root>/Program Files
//   Windows folder     <root>/Windows
//   System folder      <root>/Windows/System32
//   Temp               <root>/Temp
// A folder is created when it is asked for. Paths are native and UTF-8; the
// A variants give them in the system code page.
#pragma once

#include <string>

#include "platform/win/WinTypes.h"

namespace qz::platform {

constexpr int CSIDL_APPDATA = 0x1A;
constexpr int CSIDL_LOCAL_APPDATA = 0x1C;
constexpr int CSIDL_COMMON_APPDATA = 0x23;
constexpr int CSIDL_WINDOWS = 0x24;
constexpr int CSIDL_SYSTEM = 0x25;
constexpr int CSIDL_PROGRAM_FILES = 0x26;

// Creates a native folder and every missing parent; True when it exists after.
bool ForceFolders(const std::string& path);

// The stand-in root, without a trailing "/".
std::string QZRoot();

// The folder of `csidl` (no trailing "/"); False for an unknown id or when
// the folder cannot be created.
BOOL SHGetSpecialFolderPath(int csidl, std::string& path);

// The temporary folder with a trailing "/"; the result is its length.
DWORD GetTempPathW(std::u16string& path);
DWORD GetTempPathA(std::string& path);
// The Windows and system folders, no trailing "/"; the result is the length.
DWORD GetWindowsDirectoryW(std::u16string& path);
DWORD GetWindowsDirectoryA(std::string& path);
DWORD GetSystemDirectoryW(std::u16string& path);
DWORD GetSystemDirectoryA(std::string& path);

// Full path of the running executable.
std::string GetModuleFileName();

}  // namespace qz::platform
