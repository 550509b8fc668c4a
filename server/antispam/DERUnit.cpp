/*
 * Reads and builds DER items and converts the content of object identifiers and unsigned integers.
 * TDERReader walks one level: items nested in a sequence need a second reader over the returned
 * content. The OID and integer encoders yield content only, which DEREncodeItem wraps with tag and
 * length.
 */
#include "server/antispam/DERUnit.h"

#include <vector>

namespace qz {

bool TDERReader::ReadItem(uint8_t& Tag, std::string& Content) {
  size_t P = FPos;
  const size_t Size = FData.size();
  if (P >= Size || Size - P < 2) return false;
  uint8_t T = static_cast<uint8_t>(FData[P++]);
  if ((T & 0x1F) == 0x1F) return false;
  uint8_t L = static_cast<uint8_t>(FData[P++]);
  size_t Length = L;
  if (L & 0x80) {
    size_t Count = L & 0x7F;
    if (Count == 0 || Count > 4 || Size - P < Count) return false;
    Length = 0;
    if (FData[P] == '\0') return false;  // not the shortest form
    for (size_t I = 0; I < Count; ++I) Length = (Length << 8) | static_cast<uint8_t>(FData[P++]);
    // Lengths below 128 must use the one-byte form: 81 7F is refused, while 82 01 00 gives 256.
    if (Length < 0x80) return false;
  }
  // Compared with the bytes left, as P + Length could wrap where size_t has 32 bits. Tag, Content
  // and FPos change only after this last check.
  if (Length > Size - P) return false;
  Tag = T;
  Content.assign(FData, P, Length);
  FPos = P + Length;
  return true;
}

bool TDERReader::ReadExpected(uint8_t Expected, std::string& Content) {
  const size_t Old = FPos;
  uint8_t Tag = 0;
  if (!ReadItem(Tag, Content)) return false;
  // Only the position is put back; Content already holds the other item's bytes.
  if (Tag != Expected) {
    FPos = Old;
    return false;
  }
  return true;
}

std::string DEREncodeItem(uint8_t Tag, const std::string& Content) {
  std::string Out(1, static_cast<char>(Tag));
  const size_t N = Content.size();
  if (N < 0x80) {
    Out += static_cast<char>(N);
  } else {
    std::string Len;
    for (size_t V = N; V != 0; V >>= 8) Len.insert(Len.begin(), static_cast<char>(V & 0xFF));
    Out += static_cast<char>(0x80 | Len.size());
    Out += Len;
  }
  Out += Content;
  return Out;
}

namespace {

// Writes seven bits per byte, highest group first, with the top bit set on all but the last:
// 113549 becomes 86 F7 0D, and 0 a single zero byte.
void AppendBase128(std::string& Out, uint64_t V) {
  std::string Part(1, static_cast<char>(V & 0x7F));
  for (V >>= 7; V != 0; V >>= 7) Part.insert(Part.begin(), static_cast<char>(0x80 | (V & 0x7F)));
  Out += Part;
}

}  // namespace

std::string DEREncodeOID(const std::string& Dotted) {
  std::vector<uint64_t> Parts;
  uint64_t Cur = 0;
  bool Digit = false;
  for (char C : Dotted) {
    if (C >= '0' && C <= '9') {
      // Keeps each part close to 2^56 at most, so neither this step nor Parts[0] * 40 + Parts[1]
      // below can wrap.
      if (Cur > (UINT64_MAX >> 8) / 10) return std::string();
      Cur = Cur * 10 + static_cast<uint64_t>(C - '0');
      Digit = true;
    } else if (C == '.' && Digit) {
      Parts.push_back(Cur);
      Cur = 0;
      Digit = false;
    } else {
      return std::string();
    }
  }
  if (!Digit) return std::string();
  Parts.push_back(Cur);
  if (Parts.size() < 2 || Parts[0] > 2 || (Parts[0] < 2 && Parts[1] >= 40)) return std::string();
  std::string Out;
  AppendBase128(Out, Parts[0] * 40 + Parts[1]);
  for (size_t I = 2; I < Parts.size(); ++I) AppendBase128(Out, Parts[I]);
  return Out;
}

std::string DERDecodeOID(const std::string& Content) {
  std::vector<uint64_t> Parts;
  uint64_t Cur = 0;
  bool Open = false;
  for (char Ch : Content) {
    uint8_t B = static_cast<uint8_t>(Ch);
    if (!Open && B == 0x80) return std::string();  // a padded sub-identifier
    if (Cur > (UINT64_MAX >> 7)) return std::string();
    Cur = (Cur << 7) | (B & 0x7F);
    Open = (B & 0x80) != 0;
    if (!Open) {
      Parts.push_back(Cur);
      Cur = 0;
    }
  }
  if (Open || Parts.empty()) return std::string();
  // Splits the joined first number: 43 gives 1.3 and 120 gives 2.40, since only a first part of 2
  // allows a second of 40 or more.
  uint64_t First = Parts[0] < 80 ? Parts[0] / 40 : 2;
  std::string Out = std::to_string(First) + "." + std::to_string(Parts[0] - First * 40);
  for (size_t I = 1; I < Parts.size(); ++I) Out += "." + std::to_string(Parts[I]);
  return Out;
}

std::string DEREncodeUnsigned(const std::string& Bytes) {
  size_t I = 0;
  while (I < Bytes.size() && Bytes[I] == '\0') ++I;
  std::string Out = Bytes.substr(I);
  // INTEGER content is signed: 80 alone would read as -128, so 128 is written 00 80.
  if (Out.empty() || (static_cast<uint8_t>(Out[0]) & 0x80)) Out.insert(Out.begin(), '\0');
  return Out;
}

}  // namespace qz
