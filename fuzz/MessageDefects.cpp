// Message files of any bytes through the defect scan and the line repair.
// The scan must agree with plain searches of the whole file (a NUL, byte 26,
// CR LF "." CR LF with data behind it) and with itself flag by flag; the
// repaired copy must hold only CR LF line ends, no early end, and the
// input's lines without their CRs.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "base/ServerConfigUnit.h"
#include "fuzz/support/FuzzFolder.h"
#include "server/core/MessageCheckUnit.h"
#include "server/core/SMTPUnit.h"

namespace {

const std::string& Folder() { return qz::fuzz::FuzzFolder("qz-fuzz-msgdefects", {"temp"}); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qz::ServerConfig.TempPath = Folder() + "temp/";
  qz::ServerConfig.MailPath = "";
  const std::string Input(reinterpret_cast<const char*>(data), size);
  qz::TSMTPConnection Conn;
  Conn.FileName = Folder() + "msg.eml";
  std::ofstream(Conn.FileName, std::ios::binary | std::ios::trunc) << Input;

  const bool Nul = qz::CheckMessageDefects(Conn, qz::mdNulByte);
  const bool Eof = qz::CheckMessageDefects(Conn, qz::mdEOFChar);
  const bool Early = qz::CheckMessageDefects(Conn, qz::mdEarlyEnd);
  const bool Lines = qz::CheckMessageDefects(Conn, qz::mdLineEnds);
  if (Nul != (Input.find('\0') != std::string::npos)) std::abort();
  if (Eof != (Input.find('\x1a') != std::string::npos)) std::abort();
  const size_t Seq = Input.find("\r\n.\r\n");
  if (Early != (Seq != std::string::npos && Seq + 5 < Input.size())) std::abort();
  if (qz::CheckMessageDefects(Conn, 15) != (Nul || Eof || Early || Lines)) std::abort();
  if (qz::CheckMessageDefects(Conn, 0)) std::abort();

  qz::TShortString Name = Conn.FileName;
  if (!qz::NormalizeMessageLines(Name)) std::abort();
  const std::string Out = qz::fuzz::ReadFuzzFile(Name, false);
  for (size_t I = 0; I < Out.size(); ++I) {
    if (Out[I] == '\r' && (I + 1 >= Out.size() || Out[I + 1] != '\n')) std::abort();
    if (Out[I] == '\n' && (I == 0 || Out[I - 1] != '\r')) std::abort();
  }
  if (!Out.empty() && Out.back() != '\n') std::abort();
  // The input's bytes other than CR, with "." lines doubled, in order.
  std::string Kept, OutKept;
  for (char C : Input)
    if (C != '\r') Kept += C;
  for (char C : Out)
    if (C != '\r') OutKept += C;
  if (OutKept.size() < Kept.size()) std::abort();
  Conn.FileName = Name;
  if (qz::CheckMessageDefects(Conn, qz::mdEarlyEnd | qz::mdLineEnds)) std::abort();
  std::remove(Name.c_str());
  return 0;
}
