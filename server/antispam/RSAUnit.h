// RSA keys read from PEM text or files: private keys in the PKCS #1 form
// ("RSA PRIVATE KEY") and public keys as SubjectPublicKeyInfo ("PUBLIC
// KEY"), either between their label lines or, when allowed, as bare Base64.
// A key record holds the eight numbers of the PKCS #1 form and the key's
// size: KeyBits is 8 x the byte length of N without leading zero bytes, and
// blocks and signatures made with the key are KeyBytes = KeyBits / 8 bytes,
// rounded up. Readers never raise; a failure leaves the record cleared.
#pragma once

#include <cstdint>
#include <string>

#include "base/FGInt.h"

namespace qz {

struct TRSAKey {
  TFGInt N;  // modulus
  TFGInt E;  // public exponent
  TFGInt D;  // private exponent
  TFGInt P;
  TFGInt Q;
  TFGInt DP;
  TFGInt DQ;
  TFGInt QInv;
  int32_t KeyBits = 0;
  std::string EBytes;  // E as read, without leading zero bytes (the key checks look at its length)
};

// Every number 0, KeyBits 0.
void ClearRSAKey(TRSAKey& Key);
// Bytes of a key block: KeyBits / 8 rounded up.
int32_t RSAKeyBytes(const TRSAKey& Key);
// Body := the lines between the first line holding BeginLabel and the next
// line holding EndLabel, trimmed; False (Body '') when either is missing.
bool ExtractPEMBody(const std::string& Text, const std::string& BeginLabel, const std::string& EndLabel,
                    std::string& Body);
// Reads a PKCS #1 private key from Source (the PEM text with IsText, else
// the name of a file holding it). Bare Base64 without label lines is read
// only with AllowBare. True when the DER held the version and all eight
// numbers (trailing bytes after the sequence are refused) and N is not 0.
bool LoadRSAPrivateKey(const std::string& Source, TRSAKey& Key, bool IsText, bool AllowBare);
// Reads a SubjectPublicKeyInfo public key (rsaEncryption) the same way;
// only N, E, EBytes and KeyBits are set.
bool LoadRSAPublicKey(const std::string& Source, TRSAKey& Key, bool IsText, bool AllowBare);

}  // namespace qz
