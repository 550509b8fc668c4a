// The header steps of the account types on any text: the executable
// account's subject prefix, the spam tag of a user delivery and the route
// mode 1 destination read from a To header. Input: the prefix or tag line,
// the route domain line, then the header value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "server/core/AccountDispatchUnit.h"
#include "server/core/AccountTypesUnit.h"

namespace {

std::string Line(const std::string& Text, size_t& Pos) {
  const size_t End = Text.find('\n', Pos);
  const std::string L = Text.substr(Pos, End == std::string::npos ? std::string::npos : End - Pos);
  Pos = End == std::string::npos ? Text.size() : End + 1;
  return L;
}

bool HasControl(const std::string& Text) {
  for (unsigned char C : Text)
    if (C < 32 || C == 127) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string Text(reinterpret_cast<const char*>(data), size);
  size_t Pos = 0;
  const std::string Prefix = Line(Text, Pos);
  const std::string Domain = Line(Text, Pos);
  const std::string Value = Text.substr(Pos);

  std::string Rest;
  const bool Starts = Value.compare(0, Prefix.size(), Prefix) == 0;
  if (qz::StripSubjectPrefix(Value, Prefix, Rest) != Starts) abort();
  if (HasControl(Rest)) abort();

  const std::string Stripped = qz::StripSpamTag(Value, Prefix);
  if (Stripped != Value && (Prefix.empty() || !Starts || HasControl(Stripped))) abort();

  std::string Destination;
  if (qz::RouteToHeaderUser(Value, Domain, Destination)) {
    const std::string Suffix = "@" + Domain;
    if (Destination.size() <= Suffix.size() ||
        Destination.compare(Destination.size() - Suffix.size(), Suffix.size(), Suffix) != 0)
      abort();
    const std::string User = Destination.substr(0, Destination.size() - Suffix.size());
    for (unsigned char C : User)
      if (C <= 32 || C == 127 || C == ';' || C == ',' || C == '<' || C == '>') abort();
  } else if (!Destination.empty()) {
    abort();
  }
  return 0;
}
