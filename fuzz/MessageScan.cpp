// Message files of any bytes through the content-filter scan with a fixed
// set of body, name and word keys: every result is 0 or 1, the keys keep
// their length, each positive key and its negative twin answer opposite
// ways, "contains an attachment" agrees with the names collected, the names
// are lower case and end with CR LF, and a second scan changes nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/support/FuzzFolder.h"
#include "server/antispam/BayesianUnit.h"
#include "server/core/SMTPUnit.h"
#include "server/rules/ContentFilterMatchUnit.h"
#include "server/rules/ContentFilterUnit.h"
#include "server/rules/MessageScanUnit.h"

namespace {

qz::TContentFilterCondition Cond(uint8_t Kind, uint8_t Comparison, const std::string& Contain, uint8_t Case = 0) {
  qz::TContentFilterCondition C;
  C.HeaderType = Kind;
  C.ContainType = Comparison;
  C.Contain = Contain;
  C.Case = Case;
  return C;
}

// Positive and negative twins: (kind, value, case) with comparisons 4 and 5,
// 0 and 1, 2 and 6, 3 and 7, 8 and 9.
struct TTwin {
  uint8_t Kind, Positive, Negative, Case;
  const char* Value;
};
constexpr TTwin kTwins[] = {
    {6, 4, 5, 0, "free"},  {6, 4, 5, 1, "FREE"},   {6, 0, 1, 0, "hello"},    {6, 2, 6, 2, "<b>"},
    {6, 3, 7, 4, "end"},   {6, 8, 9, 0, "a;b c"},  {13, 4, 5, 0, "=3d"},     {8, 4, 5, 0, ".exe"},
    {8, 0, 1, 0, "a.txt"}, {8, 3, 7, 1, ".ZIP"},   {8, 8, 9, 4, "doc;pdf"},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& Dir = qz::fuzz::FuzzFolder("qz-fuzz-messagescan");
  qz::TSMTPConnection Conn;
  Conn.FileName = Dir + "message.eml";
  qz::fuzz::WriteFuzzFile(Conn.FileName, std::string(reinterpret_cast<const char*>(data), size));

  static const qz::TContentFilterConditions List = [] {
    qz::TContentFilterConditions L;
    for (const TTwin& T : kTwins) {
      L.push_back(Cond(T.Kind, T.Positive, T.Value, T.Case));
      L.push_back(Cond(T.Kind, T.Negative, T.Value, T.Case));
    }
    L.push_back(Cond(14, 8, ""));
    L.push_back(Cond(21, 8, "words"));
    return L;
  }();

  qz::TContentFilterRecord State;
  State.ConditionList = &List;
  qz::ScanMessageConditions(Conn, State);
  if (!State.Scanned || !State.WordList || State.HtmlParts < 0 || State.TextParts < 0) std::abort();

  std::string Keys = State.ScanKeys;
  size_t Count = 0;
  for (size_t At = 0; At < Keys.size(); ++At) {
    if (Keys[At] != '\0' && Keys[At] != '\1') std::abort();
    ++Count;
    At = Keys.find('\xFF', At);
    if (At == std::string::npos) std::abort();
  }
  if (Count != List.size()) std::abort();

  for (const TTwin& T : kTwins) {
    const bool P = qz::EvaluateCachedCondition(Conn, T.Kind, T.Positive, State, T.Value, T.Case);
    const bool N = qz::EvaluateCachedCondition(Conn, T.Kind, T.Negative, State, T.Value, T.Case);
    if (P == N) std::abort();
  }
  const std::string& Names = State.AttachmentNames;
  if (qz::EvaluateCachedCondition(Conn, 14, 8, State, "", 0) != !Names.empty()) std::abort();
  for (size_t At = 0; At < Names.size();) {
    const size_t End = Names.find("\r\n", At);
    if (End == std::string::npos) std::abort();
    for (size_t I = At; I < End; ++I)
      if (Names[I] >= 'A' && Names[I] <= 'Z') std::abort();
    At = End + 2;
  }

  qz::ScanMessageConditions(Conn, State);
  if (State.ScanKeys != Keys) std::abort();
  return 0;
}
