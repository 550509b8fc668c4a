/*
 * Splits and interprets the text settings of list members: address and flags from a member line,
 * the effective rights with their fallback, and the connection and query of a database source.
 */
#include "server/core/MemberLineUnit.h"

#include "base/MimeUnit.h"
#include "base/NumberUnit.h"
#include "base/StringUnit.h"

namespace qz {
namespace {

// Field Index (0-based) of Text split at Sep; '' past the end.
std::string FieldAt(const std::string& Text, char Sep, size_t Index) {
  size_t Start = 0;
  for (size_t i = 0; i < Index; ++i) {
    const size_t Next = Text.find(Sep, Start);
    if (Next == std::string::npos) return {};
    Start = Next + 1;
  }
  const size_t End = Text.find(Sep, Start);
  return Text.substr(Start, End == std::string::npos ? std::string::npos : End - Start);
}

}  // namespace

void SplitMemberLine(std::string& Line, std::string& Flags, bool Bare) {
  // Flags must be taken first, because the next statement overwrites Line.
  Flags = FieldAt(Line, ';', 1);
  Line = Trim(FieldAt(Line, ';', 0));
  if (Bare) Line = ExtractLongAddress(Line, true, false, false);
}

int32_t MemberFlagsValue(const std::string& Flags, int32_t Default) {
  const int32_t Value = TextToNum(Trim(Flags));
  // Zero means "not set", so a line cannot express "no rights": flags "0" with a default of 1 give
  // 1, and with a default of 0 give 3.
  if (Value != 0) return Value;
  return Default == 0 ? 3 : Default;
}

void MemberFlagsText(int32_t Flags, int32_t Default, std::string& Text) {
  const int32_t Effective = Default == 0 ? 3 : Default;
  Text = Flags == Effective ? std::string() : std::to_string(Flags);
}

bool MemberHasFlag(const std::string& Flags, int32_t Mask, int32_t Default) {
  return (MemberFlagsValue(Flags, Default) & Mask) != 0;
}

void SplitListSQLSource(const std::string& Source, std::string& Connection, std::string& Query) {
  const std::string First = FieldAt(Source, ';', 0);
  const std::string Second = FieldAt(Source, ';', 1);
  size_t Start = 0;
  // Steps past three commas; the rest is the query. "db,u,p,select a,b" yields "select a,b", while
  // fewer than three commas yield an empty query.
  for (int i = 0; i < 3 && Start != std::string::npos; ++i) {
    const size_t Next = First.find(',', Start);
    Start = Next == std::string::npos ? std::string::npos : Next + 1;
  }
  Query = Start == std::string::npos ? std::string() : First.substr(Start);
  // Absent values stay as empty fields, so the six positions hold even without a second part.
  Connection = FieldAt(First, ',', 0) + ";" + FieldAt(First, ',', 1) + ";" + FieldAt(First, ',', 2) + ";" +
               FieldAt(Second, ',', 0) + ";" + FieldAt(Second, ',', 1) + ";" + FieldAt(Second, ',', 2);
}

}  // namespace qz
