// SIP and mail header texts, possibly damaged: the input is split at its
// first zero byte into the header text and a field name (a built-in name
// when there is none). Every routine must take them; a removal of every
// occurrence leaves none; an inserted line is found again with its value.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/StringUnit.h"
#include "server/services/SIPUnit.h"

namespace {

void Check(bool Condition) {
  if (!Condition) std::abort();
}

// A name the routines can find again: letters, digits and "-", then ":".
bool PlainName(const std::string& Name) {
  if (Name.size() < 2 || Name.back() != ':') return false;
  for (size_t I = 0; I + 1 < Name.size(); ++I) {
    const char C = Name[I];
    if (!(std::isalnum(static_cast<unsigned char>(C)) || C == '-')) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const std::string Input(reinterpret_cast<const char*>(Data), Size);
  const size_t Zero = Input.find('\0');
  const std::string Text = Input.substr(0, Zero);
  const std::string Name = Zero == std::string::npos ? "Via:" : Input.substr(Zero + 1, 64);

  std::string Value;
  std::vector<std::string> Values;
  for (const bool FirstOnly : {false, true})
    for (const bool SplitFirst : {false, true}) qz::GetHeaderField(Text, Name, FirstOnly, SplitFirst, Value);
  qz::SplitHeaderValues(Text, Name, Values);
  for (const std::string& Item : Values) Check(!Item.empty() && Item.find('\n') == std::string::npos);

  std::string Headers = Text;
  qz::RemoveHeaderField(Headers, Name, false, false);
  qz::GetHeaderField(Headers, Name, false, false, Value);
  Check(Value.empty());

  for (const bool AtTop : {false, true}) {
    Headers = Text;
    qz::RemoveHeaderField(Headers, Name, true, true);
    Headers = Text;
    Check(qz::InsertHeaderField(Headers, Name, " value 1\r\n2 ", AtTop));
    if (PlainName(Name)) {
      qz::GetHeaderField(Headers, Name, true, false, Value);
      if (AtTop) Check(Value == "value 12");
    }
    Headers = Text;
    qz::ReplaceHeaderField(Headers, Name, "x", AtTop, true);
  }
  return 0;
}
