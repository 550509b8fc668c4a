// File version resources. Files here carry no resources, so the fixed
// version of a file is looked up in a table kept below the stand-in root,
// QZ_ROOT/FileVersions.txt: one line per file, "PATH<TAB>MAJOR.MINOR.RELEASE.BUILD",
// the path compared exactly. Installers (and tests) give a file its version
// with SetFileVersion; a file that has no line has no version resource.
#pragma once

#include <cstdint>
#include <string>

#include "platform/win/WinTypes.h"

namespace qz::platform {

// The fixed part of a version resource: the four numbers as two 32-bit
// words each holding two 16-bit numbers (high word first).
struct VS_FIXEDFILEINFO {
  DWORD dwFileVersionMS = 0;  // major << 16 | minor
  DWORD dwFileVersionLS = 0;  // release << 16 | build
};

// True and `info` filled when the file has a version; False
// (ERROR_RESOURCE_TYPE_NOT_FOUND) when the table has no line for it.
BOOL GetFileFixedVersion(const std::string& fileName, VS_FIXEDFILEINFO& info);
// Writes (or replaces) the file's line; False when the table cannot be written.
bool SetFileVersion(const std::string& fileName, uint16_t major, uint16_t minor, uint16_t release, uint16_t build);
// Removes the file's line; False when it had none.
bool RemoveFileVersion(const std::string& fileName);

}  // namespace qz::platform
