/*
 * Reads and edits INI text as a list of parsed lines, each keeping its raw text beside what
 * reading makes of it. The lookup and editing calls first run Refresh, then search FLines for the
 * section header and the key; edits end with Changed. TIniFile uses these two hooks to follow and
 * rewrite the file, while TMemIniFile leaves them empty and writes in UpdateFile. Output is built
 * from the raw text alone, so untouched lines keep their spelling.
 */
#include "platform/rtl/IniFiles.h"

#include "platform/rtl/Classes.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <iterator>

namespace qz::platform {

namespace {

std::atomic<int64_t> gSizeLimit{-1};

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }


std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return s.substr(b, e - b);
}

// kBlank is 0, the Kind a fresh TIniLine starts with, so ParseLine can return a blank line without
// setting it.
enum TLineKind : uint8_t { kBlank, kComment, kSection, kEntry };

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    pos = nl + 1;
  }
  return lines;
}

bool ReadText(const std::string& file, std::string& text) {
  text.clear();
  int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(fd);
  return n == 0;
}

// Rewrites the whole file; False when it could not be written completely.
bool WriteText(const std::string& file, const std::string& text, bool flush) {
  int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  int64_t limit = gSizeLimit.load();
  size_t want = text.size();
  bool cut = limit >= 0 && static_cast<int64_t>(want) > limit;
  if (cut) want = static_cast<size_t>(limit);
  size_t done = 0;
  // write may take fewer bytes than offered, so the loop goes on from done; an interrupted call is
  // repeated and other failures end it.
  while (done < want) {
    ssize_t n = write(fd, text.data() + done, want - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  bool ok = !cut && (!flush || fsync(fd) == 0);
  return close(fd) == 0 && ok;
}

// Takes an optional sign, then "$" or "0x" for hex, and leaves value untouched on failure: "-$10"
// gives -16, while "12a" and a bare "$" fail.
bool ParseInt(const std::string& text, int32_t& value) {
  std::string s = Trim(text);
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) neg = s[i++] == '-';
  int base = 10;
  if (i < s.size() && s[i] == '$') {
    base = 16;
    ++i;
  } else if (i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  if (i >= s.size()) return false;
  int64_t v = 0;
  for (; i < s.size(); ++i) {
    int d;
    char c = Lower(s[i]);
    if (c >= '0' && c <= '9') d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else return false;
    v = v * base + d;
    // Checked at each digit, so v cannot overflow. Decimal lets 2147483648 through for the lowest
    // negative number, and the test after the loop refuses it without a minus; hex runs up to
    // $FFFFFFFF, which becomes -1.
    if (v > (base == 16 ? int64_t{UINT32_MAX} : int64_t{INT32_MAX} + 1)) return false;
  }
  if (base == 10 && !neg && v > INT32_MAX) return false;
  value = static_cast<int32_t>(static_cast<uint32_t>(neg ? -v : v));
  return true;
}

}  // namespace

void SetIniFileSizeLimit(int64_t bytes) { gSizeLimit.store(bytes); }

TCustomIniFile::TIniLine TCustomIniFile::ParseLine(std::string raw) {
  TIniLine l;
  std::string s = Trim(raw);
  l.Raw = std::move(raw);
  if (s.empty()) return l;
  if (s[0] == ';') {
    l.Kind = kComment;
    return l;
  }
  if (s[0] == '[') {
    l.Kind = kSection;
    size_t close = s.rfind(']');
    // The last "]" ends the name, so "[a]b] x" names "a]b"; without one the name runs to the end
    // of the line.
    l.Name = Trim(s.substr(1, close == std::string::npos || close == 0 ? std::string::npos : close - 1));
    return l;
  }
  l.Kind = kEntry;
  // Only the first "=" splits, so "a=b=c" has the value "b=c"; a line without one is a key with an
  // empty value.
  size_t eq = s.find('=');
  l.Name = Trim(s.substr(0, eq));
  if (eq != std::string::npos) {
    l.Value = Trim(s.substr(eq + 1));
    // This follows the trimming, so blanks inside the quotes survive; the length test keeps a lone
    // quote character.
    if (l.Value.size() >= 2 && (l.Value[0] == '"' || l.Value[0] == '\'') && l.Value.back() == l.Value[0])
      l.Value = l.Value.substr(1, l.Value.size() - 2);
  }
  return l;
}

std::string TCustomIniFile::Text() const {
  size_t n = 0;
  for (const auto& l : FLines) n += l.Raw.size() + 2;
  std::string text;
  text.reserve(n);
  for (const auto& l : FLines) {
    text += l.Raw;
    text += "\r\n";
  }
  return text;
}

void TCustomIniFile::SetText(const std::string& text) {
  FLines.clear();
  for (auto& raw : SplitLines(text)) FLines.push_back(ParseLine(std::move(raw)));
}

void TCustomIniFile::WriteError() const { throw EIniFileException("Unable to write to " + FileName); }

namespace {

using TLines = std::vector<TCustomIniFile::TIniLine>;

// Index of the header of the first section named `section`, or -1.
int FindSection(const TLines& lines, const std::string& section) {
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i].Kind == kSection && SameText(lines[i].Name, section)) return static_cast<int>(i);
  return -1;
}

// One past the last line of the section whose header is at `header`.
size_t SectionEnd(const TLines& lines, int header) {
  size_t i = static_cast<size_t>(header) + 1;
  while (i < lines.size() && lines[i].Kind != kSection) ++i;
  return i;
}

int FindKey(const TLines& lines, int header, const std::string& ident) {
  size_t end = SectionEnd(lines, header);
  for (size_t i = static_cast<size_t>(header) + 1; i < end; ++i)
    if (lines[i].Kind == kEntry && SameText(lines[i].Name, ident)) return static_cast<int>(i);
  return -1;
}

}  // namespace

std::string TCustomIniFile::ReadString(const std::string& Section, const std::string& Ident,
                                       const std::string& Default) {
  // Refresh may rebuild FLines, so it must run before an index into them is taken.
  Refresh();
  int header = FindSection(FLines, Section);
  if (header < 0) return Default;
  int key = FindKey(FLines, header, Ident);
  return key < 0 ? Default : FLines[static_cast<size_t>(key)].Value;
}

int32_t TCustomIniFile::ReadInteger(const std::string& Section, const std::string& Ident, int32_t Default) {
  int32_t v;
  // A missing key reads as "", which ParseInt refuses, so absent, empty and malformed values all
  // give Default.
  return ParseInt(ReadString(Section, Ident, ""), v) ? v : Default;
}

bool TCustomIniFile::ReadBool(const std::string& Section, const std::string& Ident, bool Default) {
  return ReadInteger(Section, Ident, Default ? 1 : 0) != 0;
}

void TCustomIniFile::WriteString(const std::string& Section, const std::string& Ident, const std::string& Value) {
  Refresh();
  // The entry's text, cut at its line breaks (the part after the last break
  // is a line too, even when empty).
  std::vector<TIniLine> added;
  // Cutting the text keeps one physical line per element of FLines, as a fresh read would: the
  // value "x", CR LF, "y" for key K becomes the lines "K=x" and "y".
  std::string text = Ident + "=" + Value;
  size_t pos = 0;
  while (true) {
    size_t brk = text.find_first_of("\r\n", pos);
    added.push_back(ParseLine(text.substr(pos, brk == std::string::npos ? std::string::npos : brk - pos)));
    if (brk == std::string::npos) break;
    pos = brk + (text.compare(brk, 2, "\r\n") == 0 ? 2 : 1);
  }
  int header = FindSection(FLines, Section);
  size_t at;
  if (header < 0) {
    FLines.push_back(ParseLine("[" + Section + "]"));
    at = FLines.size();
  } else if (int key = FindKey(FLines, header, Ident); key >= 0) {
    at = static_cast<size_t>(key);
    FLines.erase(FLines.begin() + key);
  } else {
    // Steps back over trailing blank lines so that they still separate the sections: with the
    // header at 0, an entry at 1, a blank at 2 and the next header at 3, the new line goes in at
    // 2.
    at = SectionEnd(FLines, header);
    while (at > static_cast<size_t>(header) + 1 && FLines[at - 1].Kind == kBlank) --at;
  }
  FLines.insert(FLines.begin() + static_cast<std::ptrdiff_t>(at), std::make_move_iterator(added.begin()),
                std::make_move_iterator(added.end()));
  Changed();
}

void TCustomIniFile::WriteInteger(const std::string& Section, const std::string& Ident, int32_t Value) {
  WriteString(Section, Ident, std::to_string(Value));
}

void TCustomIniFile::WriteBool(const std::string& Section, const std::string& Ident, bool Value) {
  WriteString(Section, Ident, Value ? "1" : "0");
}

bool TCustomIniFile::SectionExists(const std::string& Section) {
  Refresh();
  return FindSection(FLines, Section) >= 0;
}

bool TCustomIniFile::ValueExists(const std::string& Section, const std::string& Ident) {
  Refresh();
  int header = FindSection(FLines, Section);
  return header >= 0 && FindKey(FLines, header, Ident) >= 0;
}

void TCustomIniFile::ReadSection(const std::string& Section, TStringList& Strings) {
  // Cleared first, so a missing section leaves the list empty. File order holds only while Strings
  // is not Sorted.
  Strings.Clear();
  Refresh();
  int header = FindSection(FLines, Section);
  if (header < 0) return;
  size_t end = SectionEnd(FLines, header);
  for (size_t i = static_cast<size_t>(header) + 1; i < end; ++i)
    if (FLines[i].Kind == kEntry) Strings.Add(FLines[i].Name);
}

void TCustomIniFile::ReadSections(TStringList& Strings) {
  Strings.Clear();
  Refresh();
  for (const auto& l : FLines)
    if (l.Kind == kSection) Strings.Add(l.Name);
}

// Items are rebuilt from the parsed parts, so an entry written as k = "v" comes out as k=v.
void TCustomIniFile::ReadSectionValues(const std::string& Section, TStringList& Strings) {
  Strings.Clear();
  Refresh();
  int header = FindSection(FLines, Section);
  if (header < 0) return;
  size_t end = SectionEnd(FLines, header);
  for (size_t i = static_cast<size_t>(header) + 1; i < end; ++i)
    if (FLines[i].Kind == kEntry) Strings.Add(FLines[i].Name + "=" + FLines[i].Value);
}

void TCustomIniFile::EraseSection(const std::string& Section) {
  Refresh();
  int header = FindSection(FLines, Section);
  // Returning before Changed leaves the file unwritten when there is nothing to erase.
  if (header < 0) return;
  size_t end = SectionEnd(FLines, header);
  FLines.erase(FLines.begin() + header, FLines.begin() + static_cast<std::ptrdiff_t>(end));
  Changed();
}

void TCustomIniFile::DeleteKey(const std::string& Section, const std::string& Ident) {
  Refresh();
  int header = FindSection(FLines, Section);
  if (header < 0) return;
  int key = FindKey(FLines, header, Ident);
  if (key < 0) return;
  // Only the first match goes; a later entry of the same name in this section is the one found
  // from now on.
  FLines.erase(FLines.begin() + key);
  Changed();
}

// ---- TIniFile ---------------------------------------------------------------------
void TIniFile::Refresh() {
  std::string text;
  ReadText(FileName, text);
  // FRead is False before the first read and after a failed write, which forces a parse even when
  // the text is equal.
  if (FRead && text == FText) return;
  SetText(text);
  FText = std::move(text);
  FRead = true;
}

void TIniFile::Changed() {
  // Remembering the written text lets the next Refresh skip the parse. A failed write clears
  // FRead, so the lines are then taken from the file again and the change in memory is dropped.
  FText = Text();
  FRead = WriteText(FileName, FText, false);
  if (!FRead) WriteError();
}

void TIniFile::UpdateFile() {
  int fd = open(FileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Changed has already written the data, so only the flush is left here, and a file that does
    // not exist has nothing to flush.
    if (errno == ENOENT) return;
    WriteError();
  }
  bool ok = fsync(fd) == 0;
  close(fd);
  if (!ok) WriteError();
}

// ---- TMemIniFile ---------------------------------------------------------------------
TMemIniFile::TMemIniFile(std::string fileName) : TCustomIniFile(std::move(fileName)) {
  std::string text;
  ReadText(FileName, text);
  SetText(text);
}

void TMemIniFile::UpdateFile() {
  // Writes all lines from memory, even when nothing changed, and replaces whatever the file has
  // come to hold since it was read.
  if (!WriteText(FileName, Text(), true)) WriteError();
}

}  // namespace qz::platform
