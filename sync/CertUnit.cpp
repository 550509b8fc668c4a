/*
 * Converts a certificate between hexadecimal text of tagged records and PEM text. On the way out
 * the hex becomes bytes, a walk over the records picks the certificate value, and that value is
 * written as Base64 between the armour lines. On the way in the armour is stripped, the body is
 * decoded and four records are built around it. Nothing is kept between calls, and an empty string
 * from one step means "no certificate" to the next.
 */
#include "sync/CertUnit.h"

#include <algorithm>

#include "base/Base64.h"
#include "base/NumberUnit.h"
#include "base/StringUnit.h"
#include "sync/SettingsUnit.h"
#include "sync/SyncControlUnit.h"

namespace qz {

namespace {

constexpr const char* kCRLF = "\r\n";

uint16_t ReadWord(const std::string& Bytes, size_t Pos) {
  // The casts keep a byte of 0x80 or more from being sign-extended and filling the upper bits.
  // Bytes 2C 01 give 0x012C = 300. The caller makes sure that Pos + 1 is inside the text.
  return static_cast<uint16_t>(static_cast<unsigned char>(Bytes[Pos]) |
                               (static_cast<unsigned char>(Bytes[Pos + 1]) << 8));
}

void WriteWord(std::string& Bytes, uint16_t Value) {
  Bytes += static_cast<char>(Value & 0xFF);
  Bytes += static_cast<char>(Value >> 8);
}

// The Base64 of Data in lines of PEMLineWidth characters joined by CRLF (no
// line end after the last line).
std::string Base64Lines(const std::string& Data) {
  const std::string flat = Base64Encode(Data);
  std::string lines;
  lines.reserve(flat.size() + flat.size() / PEMLineWidth * 2);
  for (size_t p = 0; p < flat.size(); p += PEMLineWidth) {
    if (p != 0) lines += kCRLF;
    lines.append(flat, p, PEMLineWidth);
  }
  return lines;
}

std::string Without(const std::string& Text, char Drop) {
  std::string r;
  r.reserve(Text.size());
  for (char c : Text)
    if (c != Drop) r += c;
  return r;
}

}  // namespace

std::string CertBlobToPEM(const std::string& Blob) {
  if (Blob.empty()) return "";
  const std::string der = GetCertBlobRecord(HexToBytes(Blob));
  if (der.empty()) return "";
  return std::string(PEMBeginLine) + kCRLF + Base64Lines(der) + kCRLF + PEMEndLine + kCRLF;
}

std::string PEMToCertBlob(const std::string& PEM) {
  std::string blob;
  PEMToCertBlob(PEM, blob);
  return blob;
}

bool PEMToCertBlob(const std::string& PEM, std::string& Blob) {
  Blob.clear();
  if (PEM.empty()) return true;
  const std::string der = DecodePEMBody(StripPEMArmour(PEM));
  if (der.empty()) return true;
  // Must come before the records are built: MakeCertBlobRecord returns '' for such a value, and
  // the blob would then hold the other three records without a certificate.
  if (der.size() > CertBlobMaxValue) {
    if (GlobalSettings.Logging)
      AddinLog("Certificate of " + std::to_string(der.size()) + " bytes is too large for a contact");
    return false;
  }
  // The length 4 is needed because the text holds zero bytes; without it the string would end
  // after its first byte.
  const std::string one("\x01\x00\x00\x00", 4);
  const std::string three("\x03\x00\x00\x00", 4);
  Blob = BytesToUpperHex(MakeCertBlobRecord(1, one) + MakeCertBlobRecord(6, one) +
                         MakeCertBlobRecord(CertBlobCertTag, der) + MakeCertBlobRecord(32, three));
  return true;
}

std::string HexToBytes(const std::string& Hex) { return HexTextToBytes(Hex, 2); }

std::string BytesToUpperHex(const std::string& Bytes) { return BytesToHexText(Bytes, true); }

std::string GetCertBlobRecord(const std::string& Blob) {
  size_t pos = 0;
  // pos is below the size after each step, so the unsigned subtraction cannot wrap.
  while (Blob.size() - pos >= 4) {
    const uint16_t tag = ReadWord(Blob, pos);
    const uint16_t length = ReadWord(Blob, pos + 2);
    if (length < 4) return "";
    // The length counts the header: 03 00 06 00 AA BB has length 6 and gives the 2 bytes AA BB.
    if (tag == CertBlobCertTag) return Blob.substr(pos + 4, length - 4u);
    pos += length;
    if (pos >= Blob.size()) return "";
  }
  return "";
}

std::string MakeCertBlobRecord(uint16_t Tag, const std::string& Value) {
  if (Value.size() > CertBlobMaxValue) return "";
  const std::string value = Value.empty() ? std::string(4, '\0') : Value;
  std::string r;
  r.reserve(value.size() + 4);
  WriteWord(r, Tag);
  WriteWord(r, static_cast<uint16_t>(value.size() + 4));
  r += value;
  return r;
}

std::string StripPEMArmour(const std::string& PEM) {
  // With the CRs gone, one test for a line feed after the BEGIN line covers both kinds of line
  // end.
  std::string text = Trim(Without(PEM, '\r'));
  const std::string begin = PEMBeginLine;
  const size_t b = text.find(begin);
  if (b != std::string::npos) {
    size_t from = b + begin.size();
    if (from < text.size() && text[from] == '\n') ++from;
    text.erase(0, from);
  }
  const size_t e = text.find(PEMEndLine);
  if (e != std::string::npos) text.erase(e);
  return Trim(text);
}

std::string DecodePEMBody(const std::string& Body) { return Base64Decode(Without(Body, '\n')); }

}  // namespace qz
