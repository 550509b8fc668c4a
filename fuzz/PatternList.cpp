// Pattern lists as they lie on disk, possibly damaged. The first byte holds
// the switches (1 substring mode, 2 case-sensitive, 4 whole words); then
// the first line is the value, the second a list name or one entry, and the
// rest is written as groups.dat and as a list file, each searched for the
// value. The second line alone, as a one-entry list file, must match as
// WildMatch does on the lower-cased texts when it is a plain pattern entry.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/ServerRuntimeUnit.h"
#include "base/StringUnit.h"
#include "fuzz/support/FuzzFolder.h"
#include "platform/rtl/Classes.h"
#include "server/rules/PatternUnit.h"

namespace {

const std::string& Folder() { return qz::fuzz::FuzzFolder("qz-fuzz-patternlist"); }

// Writes the file with a modification time of its own, so that the cache
// reloads it whatever the clock's resolution.
void Write(const std::string& Name, const std::string& Data) {
  static time_t Stamp = 1600000000;
  const std::string Path = Folder() + Name;
  std::ofstream(Path, std::ios::binary | std::ios::trunc) << Data;
  ++Stamp;
  const struct timespec Times[2] = {{Stamp, 0}, {Stamp, 0}};
  utimensat(AT_FDCWD, Path.c_str(), Times, 0);
}

std::string Line(const std::string& Text, size_t& Pos) {
  const size_t End = Text.find('\n', Pos);
  std::string L = Text.substr(Pos, End == std::string::npos ? std::string::npos : End - Pos);
  Pos = End == std::string::npos ? Text.size() : End + 1;
  return L;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  qz::ConfigPath = Folder();
  const uint8_t Switches = data[0];
  const bool Substring = Switches & 1, CaseSensitive = Switches & 2, WholeWord = Switches & 4;
  const std::string Input(reinterpret_cast<const char*>(data) + 1, size - 1);
  size_t Pos = 0;
  const std::string Value = Line(Input, Pos);
  const std::string Second = Line(Input, Pos);
  const std::string Rest = Input.substr(Pos);

  Write("groups.dat", Rest);
  Write("list.txt", Rest);
  const std::string Name = qz::IsPatternReference(Second) ? Second : "[" + Second + "]";
  qz::MatchPatternList(Value, Name, "", false, Substring, CaseSensitive, WholeWord);
  qz::MatchPatternList(Value, Name, "10.1.2.3", false, false, false, false);
  qz::MatchPatternList(Value, Folder() + "list.txt", "", true, Substring, CaseSensitive, WholeWord);

  Write("one.txt", Second);
  const auto Item = qz::GetPatternItem(Folder() + "one.txt");
  if (Item->Lines.size() != Item->Entries.size()) std::abort();
  if (Item->Entries.size() == 1 && Item->Entries[0].Kind == qz::TPatternItem::ekWild && !Value.empty()) {
    const std::string Entry = qz::platform::LowerCase(Item->Lines[0]);
    std::string Subject = qz::platform::LowerCase(Value);
    const size_t At = Subject.find('@');
    if (Entry.find('@') == std::string::npos && At != std::string::npos) Subject = Subject.substr(At + 1);
    const bool Ours = qz::MatchPatternList(Value, Folder() + "one.txt", "", true, false, false, false);
    if (Ours != qz::WildMatch(Subject, Entry)) std::abort();
  }
  return 0;
}
