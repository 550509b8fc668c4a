// One member line and one database source. The first byte is the list's
// default flags. Splitting never fails; flags written back read as the same
// flags; a source always gives the six connection values (five ";") and a
// query without ";".

#include <cstdint>
#include <cstdlib>
#include <string>

#include "server/core/MemberLineUnit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int32_t Default = data[0] % 16;
  const std::string Input(reinterpret_cast<const char*>(data + 1), size - 1);

  for (const bool Bare : {false, true}) {
    std::string Line = Input, Flags;
    qz::SplitMemberLine(Line, Flags, Bare);
    if (Flags.find(';') != std::string::npos) std::abort();
    if (!Bare && Line.find(';') != std::string::npos) std::abort();
    const int32_t Value = qz::MemberFlagsValue(Flags, Default);
    if (Value == 0) std::abort();
    std::string Text;
    qz::MemberFlagsText(Value, Default, Text);
    if (qz::MemberFlagsValue(Text, Default) != Value) std::abort();
    if (qz::MemberHasFlag(Flags, Value, Default) != true) std::abort();
  }

  std::string Connection, Query;
  qz::SplitListSQLSource(Input, Connection, Query);
  size_t Semis = 0;
  for (const char C : Connection) Semis += C == ';';
  if (Semis != 5 || Query.find(';') != std::string::npos) std::abort();
  return 0;
}
