// RSA keys and PKCS #1 blocks from untrusted bytes: the first byte picks
// the reading (PEM text, bare Base64 of the bytes, the bytes as a block).
// Readers never run past the bytes given, a key read has a size that
// matches its modulus, and a block that decodes carries a digest of SHA-1
// or SHA-256 length that encodes back to the same block.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/Base64.h"
#include "server/antispam/DERUnit.h"
#include "server/antispam/DomainKeys.h"
#include "server/antispam/RSAUnit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t Mode = data[0];
  const std::string Bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  qz::TRSAKey Key;
  switch (Mode % 4) {
    case 0:
      qz::LoadRSAPrivateKey(Bytes, Key, true, (Mode & 0x10) != 0);
      break;
    case 1:
      qz::LoadRSAPrivateKey(qz::Base64Encode(Bytes), Key, true, true);
      break;
    case 2:
      qz::LoadRSAPublicKey((Mode & 0x10) ? Bytes : qz::Base64Encode(Bytes), Key, true, true);
      break;
    default: {
      std::string Digest, Block;
      if (qz::DecodePKCS1Digest(Bytes, Digest)) {
        if (Digest.size() != 20 && Digest.size() != 32) std::abort();
        const uint8_t Algorithm = Digest.size() == 32 ? 1 : 0;
        if (!qz::EncodePKCS1Digest(Digest, static_cast<int32_t>(Bytes.size() + 1), Algorithm, Block) || Block != Bytes)
          std::abort();
      }
      qz::TDERReader R(Bytes);
      uint8_t Tag = 0;
      std::string Content;
      size_t Total = 0;
      while (R.ReadItem(Tag, Content)) Total += Content.size() + 2;
      if (Total > Bytes.size() || R.Position() > Bytes.size()) std::abort();
      return 0;
    }
  }
  if (Key.KeyBits < 0 || Key.KeyBits % 8 != 0 || static_cast<size_t>(Key.KeyBits / 8) > Bytes.size()) std::abort();
  if (Key.EBytes.size() > Bytes.size()) std::abort();
  return 0;
}
