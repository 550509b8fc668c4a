#include "server/services/SIPUnit.h"

#include <cctype>

#include "base/StringUnit.h"

namespace qz {
namespace {

// One line of the text: [Start, End) with End after its LF (or at the text end).
struct TLine {
  size_t Start, End;
};

// A field occurrence: its first line and its continuation lines.
struct TField {
  size_t Start, End;  // [Start, End) covers every line of the occurrence
  std::string Value;  // the value, unfolded, without CR and LF
};

std::string WithoutLineBreaks(const std::string& Text) {
  std::string Out;
  Out.reserve(Text.size());
  for (char C : Text)
    if (C != '\r' && C != '\n') Out += C;
  return Out;
}

bool SameName(const std::string& A, const std::string& B) {
  if (A.size() != B.size()) return false;
  for (size_t I = 0; I < A.size(); ++I)
    if (std::tolower(static_cast<unsigned char>(A[I])) != std::tolower(static_cast<unsigned char>(B[I])))
      return false;
  return true;
}

// The field name with its colon, without blanks around the name.
std::string NormalName(const std::string& Name) {
  std::string N = Trim(Name);
  if (!N.empty() && N.back() == ':') N = Trim(N.substr(0, N.size() - 1));
  return N + ":";
}

// The lines of the header block (the first line included), and where the
// block ends: at the empty line, or at the text end.
std::vector<TLine> BlockLines(const std::string& Headers, size_t& BlockEnd) {
  std::vector<TLine> Lines;
  size_t Pos = 0;
  BlockEnd = Headers.size();
  while (Pos < Headers.size()) {
    size_t End = Headers.find('\n', Pos);
    End = End == std::string::npos ? Headers.size() : End + 1;
    const std::string_view Line(Headers.data() + Pos, End - Pos);
    if (!Lines.empty() && (Line == "\r\n" || Line == "\n" || Line == "\r")) {
      BlockEnd = Pos;
      break;
    }
    Lines.push_back({Pos, End});
    Pos = End;
  }
  return Lines;
}

bool IsContinuation(const std::string& Headers, const TLine& L) {
  return L.End > L.Start && (Headers[L.Start] == ' ' || Headers[L.Start] == '\t');
}

// Whether the first line is a field (a mail header) rather than a SIP start
// line: a request line has a blank before any colon ("INVITE sip:..."), a
// status line no colon at all ("SIP/2.0 200 OK").
bool FirstLineIsField(const std::string& Headers, const TLine& First) {
  const std::string Line = Headers.substr(First.Start, First.End - First.Start);
  const size_t Colon = Line.find(':');
  return Colon != std::string::npos && Colon > 0 && Line.find_first_of(" \t") > Colon;
}

// Every occurrence of Name in the header block, in order.
std::vector<TField> FindFields(const std::string& Headers, const std::string& Name) {
  const std::string Wanted = NormalName(Name);
  size_t BlockEnd = 0;
  const std::vector<TLine> Lines = BlockLines(Headers, BlockEnd);
  std::vector<TField> Fields;
  const size_t FirstField = !Lines.empty() && FirstLineIsField(Headers, Lines[0]) ? 0 : 1;
  for (size_t I = FirstField; I < Lines.size(); ++I) {
    if (IsContinuation(Headers, Lines[I])) continue;
    const std::string Line = Headers.substr(Lines[I].Start, Lines[I].End - Lines[I].Start);
    const size_t Colon = Line.find(':');
    if (Colon == std::string::npos || !SameName(Trim(Line.substr(0, Colon)) + ":", Wanted)) continue;
    TField F{Lines[I].Start, Lines[I].End, WithoutLineBreaks(Line.substr(Colon + 1))};
    while (I + 1 < Lines.size() && IsContinuation(Headers, Lines[I + 1])) {
      ++I;
      // A line fold reads as one blank.
      F.Value = TrimRight(F.Value) + " " +
                TrimLeft(WithoutLineBreaks(Headers.substr(Lines[I].Start, Lines[I].End - Lines[I].Start)));
      F.End = Lines[I].End;
    }
    F.Value = Trim(F.Value);
    Fields.push_back(std::move(F));
  }
  return Fields;
}

void SplitItems(const std::string& Value, std::vector<std::string>& Items) {
  std::string Item;
  bool Quoted = false;
  for (size_t I = 0; I < Value.size(); ++I) {
    const char C = Value[I];
    if (Quoted && C == '\\' && I + 1 < Value.size()) {
      Item += C;
      Item += Value[++I];
      continue;
    }
    if (C == '"') Quoted = !Quoted;
    if (C == ',' && !Quoted) {
      if (!Trim(Item).empty()) Items.push_back(Trim(Item));
      Item.clear();
      continue;
    }
    Item += C;
  }
  if (!Trim(Item).empty()) Items.push_back(Trim(Item));
}

// Removes the given occurrences (in order) from Headers.
void EraseFields(std::string& Headers, const std::vector<TField>& Fields) {
  for (size_t I = Fields.size(); I > 0; --I)
    Headers.erase(Fields[I - 1].Start, Fields[I - 1].End - Fields[I - 1].Start);
}

// Where a line may be put after the line that ends at Pos: a text whose
// last line has no line end gets one first.
size_t LineBoundary(std::string& Headers, size_t Pos) {
  if (Pos > 0 && Headers[Pos - 1] != '\n') {
    Headers.insert(Pos, "\r\n");
    Pos += 2;
  }
  return Pos;
}

}  // namespace

void GetHeaderField(const std::string& Headers, const std::string& Name, bool FirstOnly, bool SplitFirst,
                    std::string& Value) {
  Value.clear();
  if (FirstOnly && SplitFirst) {
    std::vector<std::string> Items;
    if (SplitHeaderValues(Headers, Name, Items)) Value = Items[0];
    return;
  }
  for (const TField& F : FindFields(Headers, Name)) {
    if (FirstOnly) {
      Value = F.Value;
      return;
    }
    Value += F.Value + "\r\n";
  }
}

bool SplitHeaderValues(const std::string& Headers, const std::string& Name, std::vector<std::string>& Values) {
  Values.clear();
  for (const TField& F : FindFields(Headers, Name)) SplitItems(F.Value, Values);
  return !Values.empty();
}

bool RemoveHeaderField(std::string& Headers, const std::string& Name, bool FirstOnly, bool SplitFirst) {
  std::vector<TField> Fields = FindFields(Headers, Name);
  if (Fields.empty()) return false;
  if (FirstOnly && SplitFirst) {
    std::vector<std::string> Items;
    for (const TField& F : Fields) SplitItems(F.Value, Items);
    EraseFields(Headers, Fields);
    for (size_t I = 1; I < Items.size(); ++I) InsertHeaderField(Headers, Name, Items[I], false);
    return true;
  }
  if (FirstOnly) Fields.resize(1);
  EraseFields(Headers, Fields);
  return true;
}

bool InsertHeaderField(std::string& Headers, const std::string& Name, const std::string& Value, bool AtTop) {
  const std::string Line = WithoutLineBreaks(Name) + Trim(WithoutLineBreaks(Value)) + "\r\n";
  size_t BlockEnd = 0;
  const std::vector<TLine> Lines = BlockLines(Headers, BlockEnd);
  size_t Pos;
  if (AtTop) {
    const std::vector<TField> Fields = FindFields(Headers, Name);
    if (!Fields.empty()) {
      Pos = Fields[0].Start;
    } else {
      // After the first line and any continuation of it.
      size_t After = 0;
      while (After + 1 < Lines.size() && IsContinuation(Headers, Lines[After + 1])) ++After;
      Pos = Lines.empty() ? 0 : LineBoundary(Headers, Lines[After].End);
    }
  } else {
    Pos = LineBoundary(Headers, BlockEnd);
  }
  Headers.insert(Pos, Line);
  return true;
}

bool ReplaceHeaderField(std::string& Headers, const std::string& Name, const std::string& Value, bool AtTop,
                        bool SplitFirst) {
  const bool Removed = RemoveHeaderField(Headers, Name, AtTop, SplitFirst);
  if (Value.empty()) return Removed;
  return InsertHeaderField(Headers, Name, Value, AtTop);
}

}  // namespace qz
