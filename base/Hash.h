// Block hash classes: a small family of 64-byte-block digests with length
// padding at the end and one interface (Reset, Feed, Finish, read the digest).
// THash_SHA1 is the one the system creates (the SHA-1 digest routine and the
// cipher key set-up use it); its bases each compute their own published
// algorithm when used by themselves:
//   THash_MD4        MD4 (RFC 1320), 16-byte digest
//   THash_RipeMD160  RIPEMD-160, 20-byte digest
//   THash_SHA        SHA-0 (FIPS 180) when Rotate is false, SHA-1 when true
//   THash_SHA1       SHA-1 (FIPS 180-1); Rotate is set on construction
// Usage: create, Reset, Feed any number of times, Finish, read DigestSize()
// bytes at DigestPointer() (or DigestText()), destroy. The byte count is
// 64-bit, so inputs of any practical size digest correctly. Destruction wipes
// the digest words, the buffer and the count. An object is not shared between
// threads; separate objects are independent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/rtl/SysUtils.h"

namespace qz {

class THash : public platform::TObject {
 public:
  ~THash() override;
  // Fixed reference value of the class (16 or 20 bytes); read by nothing.
  virtual const void* CheckDigest() const = 0;
  // Starts a new digest.
  virtual void Reset() {}
  // Appends Size bytes at Data to the message.
  virtual void Feed(const void* Data, size_t Size) = 0;
  // Pads and compresses the last block; the digest is then readable.
  virtual void Finish() {}
  // The digest words; DigestSize() bytes are meaningful after Finish.
  virtual const void* DigestPointer() const = 0;
  // Length of the digest in bytes.
  virtual int32_t DigestSize() const = 0;
  // The DigestSize() digest bytes as a (binary) string.
  std::string DigestText() const;
};

class THash_MD4 : public THash {
 public:
  THash_MD4();
  ~THash_MD4() override;
  const void* CheckDigest() const override;
  void Reset() override;
  void Feed(const void* Data, size_t Size) override;
  void Finish() override;
  const void* DigestPointer() const override { return Digest; }
  int32_t DigestSize() const override { return 16; }
  // Compresses one 64-byte block into Digest.
  virtual void CompressBlock(const uint8_t* Block);

 protected:
  uint64_t Count = 0;     // bytes fed since Reset
  uint32_t Digest[10];    // MD4 uses four words, RIPEMD-160 and SHA five
  uint8_t Buffer[64];     // bytes of the block being filled
  // Writes the padding with the bit count (big-endian when BigEndian) and
  // compresses the final block(s).
  void PadAndCompress(bool BigEndian);
};

class THash_RipeMD160 : public THash_MD4 {
 public:
  const void* CheckDigest() const override;
  int32_t DigestSize() const override { return 20; }
  void CompressBlock(const uint8_t* Block) override;
};

class THash_SHA : public THash_RipeMD160 {
 public:
  const void* CheckDigest() const override;
  void Finish() override;
  void CompressBlock(const uint8_t* Block) override;
  // False: SHA-0; true: SHA-1 (the schedule word is rotated left by one).
  bool Rotate = false;
};

class THash_SHA1 : public THash_SHA {
 public:
  THash_SHA1() { Rotate = true; }
  const void* CheckDigest() const override;
};

// Reverses the byte order of Count 32-bit words from Source into Dest;
// Source and Dest may be the same area.
void SwapWordBytes(const void* Source, void* Dest, size_t Count);

// Fills Size bytes with zeros in a way the compiler cannot drop (for wiping
// keys and digests from memory that is about to be released).
void WipeBytes(void* Data, size_t Size);
// Feeds Size bytes at Data through a 64-byte block Buffer that already holds
// Buffered bytes (below 64): Compress(block) is called for each block made
// whole, first the buffer's, then those standing in Data; what remains is
// kept in Buffer. Returns how many bytes Buffer holds then.
template <class F>
size_t FeedBlocks(uint8_t* Buffer, size_t Buffered, const void* Data, size_t Size, F&& Compress) {
  const uint8_t* P = static_cast<const uint8_t*>(Data);
  if (Buffered != 0) {
    const size_t Fill = 64 - Buffered;
    if (Size < Fill) {
      std::memcpy(Buffer + Buffered, P, Size);
      return Buffered + Size;
    }
    std::memcpy(Buffer + Buffered, P, Fill);
    Compress(static_cast<const uint8_t*>(Buffer));
    P += Fill;
    Size -= Fill;
  }
  for (; Size >= 64; P += 64, Size -= 64) Compress(P);
  if (Size > 0) std::memcpy(Buffer, P, Size);
  return Size;
}

}  // namespace qz
