/*
 * Keeps file versions in a text table that is read afresh on each call, so nothing is cached
 * between calls. A lookup scans for the first line with both the exact path and a well-formed
 * version. A change loads the lines, edits the list in memory and writes the whole table back
 * through a temporary file.
 */
#include "platform/win/FileVersions.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/win/KnownFolders.h"

namespace qz::platform {

namespace {

constexpr DWORD ERROR_RESOURCE_TYPE_NOT_FOUND = 1813;

std::string TableFile() { return QZRoot() + "/FileVersions.txt"; }

struct Line {
  std::string Path, Version;
};

// A table that cannot be opened reads as an empty list, so the first SetFileVersion can create it.
std::vector<Line> ReadTable() {
  std::vector<Line> lines;
  std::ifstream in(TableFile(), std::ios::binary);
  std::string text;
  while (std::getline(in, text)) {
    if (!text.empty() && text.back() == '\r') text.pop_back();
    const size_t tab = text.find('\t');
    if (tab == std::string::npos) continue;
    lines.push_back({text.substr(0, tab), text.substr(tab + 1)});
  }
  return lines;
}

bool WriteTable(const std::vector<Line>& lines) {
  const std::string file = TableFile();
  // The rename puts the finished table in place in one step; the block below closes the stream
  // before that.
  const std::string temp = file + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    for (const Line& l : lines) out << l.Path << '\t' << l.Version << '\n';
    if (!out.flush()) return false;
  }
  return std::rename(temp.c_str(), file.c_str()) == 0;
}

// Four numbers 0..65535 separated by "."; False for anything else.
bool ParseVersion(const std::string& text, uint32_t v[4]) {
  size_t pos = 0;
  for (int i = 0; i < 4; ++i) {
    size_t end = pos;
    // Digits stop being taken once n passes 65535, so a long run cannot overflow: 65536 ends the
    // loop and is refused.
    uint32_t n = 0;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9' && n <= 65535) n = n * 10 + (text[end++] - '0');
    if (end == pos || n > 65535) return false;
    v[i] = n;
    if (i < 3) {
      if (end >= text.size() || text[end] != '.') return false;
      ++end;
    } else if (end != text.size()) {
      return false;
    }
    pos = end;
  }
  return true;
}

}  // namespace

BOOL GetFileFixedVersion(const std::string& fileName, VS_FIXEDFILEINFO& info) {
  for (const Line& l : ReadTable()) {
    uint32_t v[4];
    if (l.Path != fileName || !ParseVersion(l.Version, v)) continue;
    info.dwFileVersionMS = v[0] << 16 | v[1];
    info.dwFileVersionLS = v[2] << 16 | v[3];
    return true;
  }
  SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
  return false;
}

bool SetFileVersion(const std::string& fileName, uint16_t major, uint16_t minor, uint16_t release, uint16_t build) {
  std::vector<Line> lines = ReadTable();
  std::ostringstream v;
  v << major << '.' << minor << '.' << release << '.' << build;
  bool found = false;
  for (Line& l : lines)
    if (l.Path == fileName) {
      l.Version = v.str();
      found = true;
    }
  if (!found) lines.push_back({fileName, v.str()});
  return WriteTable(lines);
}

bool RemoveFileVersion(const std::string& fileName) {
  std::vector<Line> lines = ReadTable();
  const size_t before = lines.size();
  std::erase_if(lines, [&](const Line& l) { return l.Path == fileName; });
  // Without a matching line the table is not rewritten.
  return lines.size() != before && WriteTable(lines);
}

}  // namespace qz::platform
