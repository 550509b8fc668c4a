// Placeholders of personalised list mail: the input is split at its first
// zero byte into a message text and a member's fields ("name=value&...").
// Every line of the message is filled as a list thread fills it; a filled
// line never gains a CR, LF or NUL (a value cannot start a header or a line
// of its own), text outside placeholders stays, and the field names offered
// to the account database hold only letters, digits, "_" and "-".
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "server/services/MailingListUnit.h"

namespace {

size_t CountBreaks(const std::string& S) {
  size_t N = 0;
  for (char C : S) N += C == '\r' || C == '\n' || C == '\0';
  return N;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string Input(reinterpret_cast<const char*>(data), size);
  const size_t Zero = Input.find('\0');
  const std::string Text = Input.substr(0, Zero);
  const std::string Fields = Zero == std::string::npos ? std::string() : "&" + Input.substr(Zero + 1) + "&";

  const std::vector<std::string> Names = qz::CollectPlaceholderNames(Text);
  for (const std::string& Name : Names) {
    if (Name.empty()) std::abort();
    if (CountBreaks(qz::MemberFieldValue(Fields, Name)) != 0) std::abort();
  }
  for (char C : qz::DatabaseFieldNames(Names))
    if (!((C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') || (C >= '0' && C <= '9') || C == '_' || C == '-' ||
          C == ';'))
      std::abort();
  // Expansion of a "%%" name may return anything, line breaks included.
  const auto Expand = [](const std::string& Name) { return "\r\n" + Name + std::string(1, '\0') + "\n"; };
  size_t Pos = 0;
  while (Pos < Text.size()) {
    size_t End = Text.find('\n', Pos);
    End = End == std::string::npos ? Text.size() : End + 1;
    const std::string Line = Text.substr(Pos, End - Pos);
    const std::string Filled = qz::FillPlaceholders(Line, Names, Fields, Expand);
    if (CountBreaks(Filled) > CountBreaks(Line)) std::abort();
    if (Line.find("{{") == std::string::npos && Filled != Line) std::abort();
    Pos = End;
  }
  return 0;
}
