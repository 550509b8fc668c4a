#include "server/core/OutgoingQueueUnit.h"

#include <fstream>

#include "base/CharsetUnit.h"
#include "base/MimeUnit.h"
#include "base/ServerConfigUnit.h"
#include "server/core/CoreServicesUnit.h"
#include "server/core/SMTPUnit.h"

namespace qz {
namespace {

// Line returned without its LF and one CR before it; False at the end.
bool ReadTextLine(std::istream& In, std::string& Line) {
  if (!std::getline(In, Line)) return false;
  if (!Line.empty() && Line.back() == '\r') Line.pop_back();
  return true;
}

constexpr size_t kReturnedTextLimit = 4096;

}  // namespace

bool AppendMessageCopy(const TShortString& TargetFile, TSMTPConnection& Conn, const TShortString& Boundary,
                       bool Full, bool SkipEnvelope) {
  Full = Full && ServerConfig.DSNFullMessage;
  std::fstream Out(TargetFile, std::ios::in | std::ios::out | std::ios::binary);
  if (!Out) return false;
  Out.seekp(0, std::ios::end);
  std::ifstream In(Conn.FileName, std::ios::binary);
  const bool Readable = static_cast<bool>(In);
  if (Readable) {
    std::string Line;
    bool Have = ReadTextLine(In, Line);
    if (SkipEnvelope) {
      while (Have && Line.find("To: ") == std::string::npos) Have = ReadTextLine(In, Line);
      while (Have && Line.rfind("To: ", 0) == 0) Have = ReadTextLine(In, Line);
    }
    size_t Copied = 0;
    for (; Have && Line != "."; Have = ReadTextLine(In, Line)) {
      if (!Full && Copied + Line.size() > kReturnedTextLimit) Line.resize(kReturnedTextLimit - Copied);
      Out << Line << "\r\n";
      Copied += Line.size();
      if (!Full && Copied >= kReturnedTextLimit) break;
    }
  }
  if (!Full) Out << "\r\n\r\n";
  Out << Boundary << "--\r\n";
  Out.close();
  return Readable;
}

void AppendTextFile(const TShortString& FileName, std::ostream& F, TSMTPConnection* Conn, uint8_t Encoding,
                    const std::string& Charset) {
  if (FileName.empty()) return;
  std::ifstream In(FileName, std::ios::binary);
  if (!In) return;
  std::string Line, Expanded;
  while (ReadTextLine(In, Line)) {
    if (Conn != nullptr) {
      CoreServicesUnit::ExpandVariablesText(*Conn, Line, false, false, Expanded);
      // An expanded value must not start a line of its own in the message.
      for (char& C : Expanded)
        if (C == '\r' || C == '\n' || C == '\0') C = ' ';
      Line.swap(Expanded);
    }
    if (!Charset.empty()) {
      bool EightBit = false;
      for (const char C : Line) EightBit = EightBit || static_cast<unsigned char>(C) >= 0x80;
      if (EightBit) Line = IconvConvert("utf-8", Charset, Line);
    }
    if (Encoding != 2) Line = EncodeTransfer(Encoding, Line);
    if (!Line.empty() && Line[0] == '.') F << '.';
    F << Line << "\r\n";
  }
}

}  // namespace qz
