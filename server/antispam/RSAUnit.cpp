#include "server/antispam/RSAUnit.h"

#include "base/Base64.h"
#include "base/FileUnit.h"
#include "base/StringUnit.h"
#include "server/antispam/DERUnit.h"

namespace qz {

namespace {

const char* const PrivateBegin = "-----BEGIN RSA PRIVATE KEY-----";
const char* const PrivateEnd = "-----END RSA PRIVATE KEY-----";
const char* const PublicBegin = "-----BEGIN PUBLIC KEY-----";
const char* const PublicEnd = "-----END PUBLIC KEY-----";
const char* const RSAEncryptionOID = "1.2.840.113549.1.1.1";

std::string StripLeadingZeros(const std::string& Bytes) {
  size_t I = 0;
  while (I < Bytes.size() && Bytes[I] == '\0') ++I;
  return Bytes.substr(I);
}

// The DER bytes of a key: the PEM body between the labels, or the whole
// text when bare keys are allowed; '' when there is none.
std::string KeyDER(const std::string& Source, bool IsText, bool AllowBare, const char* Begin, const char* End) {
  std::string Text;
  if (IsText) {
    Text = Source;
  } else {
    TStringArray Lines;
    if (!ReadTextLines(Source, Lines)) return std::string();
    for (const std::string& L : Lines) Text += L + "\n";
  }
  if (Trim(Text).empty()) return std::string();
  std::string Body;
  if (!ExtractPEMBody(Text, Begin, End, Body)) {
    if (!AllowBare || Text.find("-----") != std::string::npos) return std::string();
    Body = Trim(Text);
  }
  std::string Clean;
  for (char C : Body)
    if (C != '\r' && C != '\n') Clean += C;
  return Base64Decode(Clean);
}

bool ReadUnsigned(TDERReader& R, TFGInt& Value, std::string* Raw = nullptr) {
  std::string Content;
  if (!R.ReadExpected(DER_INTEGER, Content) || Content.empty()) return false;
  if (static_cast<uint8_t>(Content[0]) & 0x80) return false;  // negative
  FGIntFromBytes(Content, Value);
  if (Raw) *Raw = StripLeadingZeros(Content);
  return true;
}

void SetKeyBits(TRSAKey& Key, const std::string& NBytes) {
  Key.KeyBits = static_cast<int32_t>(StripLeadingZeros(NBytes).size() * 8);
}

bool NonZero(const TFGInt& A) {
  for (size_t I = 1; I < A.Limbs.size(); ++I)
    if (A.Limbs[I] != 0) return true;
  return false;
}

}  // namespace

void ClearRSAKey(TRSAKey& Key) { Key = TRSAKey(); }

int32_t RSAKeyBytes(const TRSAKey& Key) { return (Key.KeyBits + 7) / 8; }

bool ExtractPEMBody(const std::string& Text, const std::string& BeginLabel, const std::string& EndLabel,
                    std::string& Body) {
  Body.clear();
  size_t B = Text.find(BeginLabel);
  if (B == std::string::npos) return false;
  size_t Start = Text.find('\n', B);
  if (Start == std::string::npos) return false;
  ++Start;
  size_t E = Text.find(EndLabel, Start);
  if (E == std::string::npos) return false;
  size_t LineStart = Text.rfind('\n', E);
  size_t Stop = (LineStart == std::string::npos || LineStart < Start) ? Start : LineStart;
  Body = Trim(Text.substr(Start, Stop - Start));
  return true;
}

bool LoadRSAPrivateKey(const std::string& Source, TRSAKey& Key, bool IsText, bool AllowBare) {
  ClearRSAKey(Key);
  const std::string DER = KeyDER(Source, IsText, AllowBare, PrivateBegin, PrivateEnd);
  if (DER.empty()) return false;
  TDERReader Outer(DER);
  std::string Seq;
  if (!Outer.ReadExpected(DER_SEQUENCE, Seq) || !Outer.AtEnd()) return false;
  TDERReader R(Seq);
  TFGInt Version;
  std::string NBytes;
  TRSAKey K;
  if (!ReadUnsigned(R, Version) || !ReadUnsigned(R, K.N, &NBytes) || !ReadUnsigned(R, K.E, &K.EBytes) ||
      !ReadUnsigned(R, K.D) || !ReadUnsigned(R, K.P) || !ReadUnsigned(R, K.Q) || !ReadUnsigned(R, K.DP) ||
      !ReadUnsigned(R, K.DQ) || !ReadUnsigned(R, K.QInv))
    return false;
  if (!NonZero(K.N)) return false;
  SetKeyBits(K, NBytes);
  Key = std::move(K);
  return true;
}

bool LoadRSAPublicKey(const std::string& Source, TRSAKey& Key, bool IsText, bool AllowBare) {
  ClearRSAKey(Key);
  const std::string DER = KeyDER(Source, IsText, AllowBare, PublicBegin, PublicEnd);
  if (DER.empty()) return false;
  TDERReader Outer(DER);
  std::string Info, Algorithm, OID, Bits;
  if (!Outer.ReadExpected(DER_SEQUENCE, Info) || !Outer.AtEnd()) return false;
  TDERReader R(Info);
  if (!R.ReadExpected(DER_SEQUENCE, Algorithm) || !R.ReadExpected(DER_BIT_STRING, Bits) || !R.AtEnd()) return false;
  TDERReader A(Algorithm);
  if (!A.ReadExpected(DER_OID, OID) || DERDecodeOID(OID) != RSAEncryptionOID) return false;
  if (Bits.empty() || Bits[0] != '\0') return false;  // whole bytes only
  const std::string Inner = Bits.substr(1);
  TDERReader B(Inner);
  std::string KeySeq, NBytes;
  if (!B.ReadExpected(DER_SEQUENCE, KeySeq) || !B.AtEnd()) return false;
  TDERReader S(KeySeq);
  TRSAKey K;
  if (!ReadUnsigned(S, K.N, &NBytes) || !ReadUnsigned(S, K.E, &K.EBytes)) return false;
  if (!NonZero(K.N)) return false;
  SetKeyBits(K, NBytes);
  Key = std::move(K);
  return true;
}

}  // namespace qz
