// Block ciphers keyed from a text. A TCipher object holds one key schedule,
// an initial vector and a running chaining register; it codes buffers and
// strings of any length in one of five modes (Mode):
//   0  the default: cipher-block feedback of whole blocks, the last short
//      piece XORed with the enciphered register
//   1  CBC, the last short piece XORed with the enciphered register
//   2  8-bit CFB        3  8-bit OFB
//   4  ECB: whole blocks only; any other length is refused
// InitKey keys the cipher with the SHA-1 digest of a text (never the text
// itself); Done restarts the chaining so that each string or archive entry
// is coded from the same starting state. Coding before Init/InitKey raises
// ECipherException 3. Protect (also run on destruction) wipes the key
// schedule and the vectors. Two ciphers exist: TCipher_Blowfish (8-byte
// blocks, keys up to 56 bytes) and TCipher_Cast256 (RFC 2612, 16-byte blocks,
// keys up to 32 bytes, shorter keys padded with zeros). An object is not safe
// for use by two threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/Hash.h"
#include "platform/rtl/SysUtils.h"

namespace qz {

// Error codes of ECipherException.
constexpr int32_t CipherErrNotInitialized = 3;  // coding before Init or InitKey
constexpr int32_t CipherErrPartialBlock = 4;    // ECB given a length that is not whole blocks
constexpr int32_t CipherErrInvalidMode = 5;     // Mode is not 0 to 4

class ECipherException : public platform::Exception {
 public:
  ECipherException(std::string Message, int32_t Code) : Exception(std::move(Message)), ErrorCode(Code) {}
  int32_t ErrorCode;
};

// The sizes a cipher class works with, in bytes.
struct TCipherContext {
  int32_t BufSize;   // block size
  int32_t KeySize;   // largest key
  int32_t UserSize;  // key-schedule area
};

// A class's reference data: Coded is Plain enciphered (ECB) under Key.
struct TCipherTestVector {
  const uint8_t* Key;
  int32_t KeySize;
  const uint8_t* Plain;
  const uint8_t* Coded;
};

// Makes the hash object InitKey digests the key text with.
using THashClass = std::unique_ptr<THash> (*)();

template <class T>
std::unique_ptr<THash> MakeHash() {
  return std::make_unique<T>();
}

class TCipher : public platform::TObject {
 public:
  ~TCipher() override;
  TCipher(const TCipher&) = delete;
  TCipher& operator=(const TCipher&) = delete;

  static constexpr int FlagKeyed = 0;        // keyed through InitKey
  static constexpr int FlagInitialized = 9;  // key schedule and vector in place

  virtual void SetFlag(int Index, bool Value);
  // The class's sizes.
  virtual TCipherContext GetContext() const = 0;
  // The class's reference data; not used by the coding routines.
  virtual const TCipherTestVector& TestVector() const = 0;
  // Enciphers / deciphers one BufSize-byte block in place.
  virtual void Encode(void* Block);
  virtual void Decode(void* Block);
  // Builds the key schedule from Size bytes at Key (a negative Size counts
  // as 0, a larger one is cut to KeySize) and sets the vector: IV's first
  // BufSize bytes, or without IV the enciphered all-0xFF block.
  virtual void Init(const void* Key, int32_t Size, const void* IV) = 0;
  // Restarts the chaining: Feedback := Vector.
  virtual void Done();
  // Wipes the key schedule and vectors; the object is uninitialised again.
  virtual void Protect();

  // Keys the cipher with the digest of Key (HashClass, SHA-1 by default).
  void InitKey(const std::string& Key, const void* IV = nullptr);
  // Code Count bytes from Source to Dest (may be the same area) in the
  // current Mode. Raise ECipherException when not initialised, when Mode is
  // 4 and Count is not a whole number of blocks, or for an unknown Mode.
  void EncodeBuffer(const void* Source, void* Dest, size_t Count);
  void DecodeBuffer(const void* Source, void* Dest, size_t Count);
  // The whole of S coded as above; the result has the length of S.
  std::string EncodeString(const std::string& S);
  std::string DecodeString(const std::string& S);
  bool GetFlag(int Index) const { return (Flags >> Index) & 1u; }

  uint8_t Mode = 0;
  std::unique_ptr<THash> Hash;   // made by InitKey on first use
  THashClass HashClass = nullptr;  // nullptr: THash_SHA1
  const int32_t KeySize;
  const int32_t BufSize;
  const int32_t UserSize;
  std::vector<uint8_t> Buffer;    // scratch block
  std::vector<uint8_t> Vector;    // initial vector
  std::vector<uint8_t> Feedback;  // chaining register
  uint32_t Flags = 0;

  // The key schedule area (UserSize bytes, 32-bit aligned).
  uint8_t* User() { return reinterpret_cast<uint8_t*>(UserWords.data()); }

 protected:
  explicit TCipher(const TCipherContext& Context);
  // Common start and end of every Init.
  void InitBegin(int32_t& Size);
  void InitEnd(const void* IV);
  uint32_t* UserData() { return UserWords.data(); }

 private:
  std::vector<uint32_t> UserWords;
  void CheckInitialized() const;
  void Code(const void* Source, void* Dest, size_t Count, bool Decoding, bool WholeBlocks);
};

class TCipher_Blowfish : public TCipher {
 public:
  TCipher_Blowfish();
  static TCipherContext Context() { return {8, 56, 4168}; }
  TCipherContext GetContext() const override { return Context(); }
  const TCipherTestVector& TestVector() const override;
  void Encode(void* Block) override;
  void Decode(void* Block) override;
  void Init(const void* Key, int32_t Size, const void* IV) override;
};

class TCipher_Cast256 : public TCipher {
 public:
  TCipher_Cast256();
  static TCipherContext Context() { return {16, 32, 384}; }
  TCipherContext GetContext() const override { return Context(); }
  const TCipherTestVector& TestVector() const override;
  void Encode(void* Block) override;
  void Decode(void* Block) override;
  void Init(const void* Key, int32_t Size, const void* IV) override;
};

// Dest := I1 xor I2 over Size bytes (four bytes at a time, then byte by byte);
// Dest may be I1 or I2.
void XORBuffers(const void* I1, const void* I2, size_t Size, void* Dest);

}  // namespace qz
