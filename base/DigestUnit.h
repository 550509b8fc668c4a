// String-in, string-out message digests: MD5 (RFC 1321), HMAC-MD5 (RFC 2104),
// SHA-1 (FIPS 180-1, through THash_SHA1) and SHA-256 (FIPS 180-2).
// A digest comes back as raw bytes (16, 20 or 32) or, with Hex, as two
// lower-case hexadecimal digits per byte. Inputs are 8-bit byte strings.
// No state is shared between calls: every routine may run on any thread.
// The context operations below are the streaming form of the same digests;
// a context is zeroed at the start and wiped after its digest is taken.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qz {

struct MD5Context {
  uint32_t State[4];
  uint32_t BitCount[2];  // bits fed in: low word, high word
  uint8_t Buffer[64];
};

struct SHA256Context {
  uint32_t State[8];
  uint32_t BitCount[2];  // bits of the compressed blocks: low word, high word
  uint64_t BufferCount;  // bytes waiting in Buffer
  uint8_t Buffer[64];
};

// Zeroes Context and sets the RFC 1321 start values.
void MD5Init(MD5Context& Context);
// Appends Length bytes at Data.
void MD5Update(MD5Context& Context, const void* Data, size_t Length);
// Pads, writes the 16 digest bytes to Digest and wipes Context.
void MD5Final(MD5Context& Context, uint8_t Digest[16]);

// Zeroes Context and sets the FIPS 180-2 start values.
void SHA256Init(SHA256Context& Context);
void SHA256Update(SHA256Context& Context, const void* Data, size_t Length);
// Pads, writes the 32 digest bytes to Digest and wipes Context.
void SHA256Final(SHA256Context& Context, uint8_t Digest[32]);
// SHA-256 runs on the processor's SHA instructions where it has them (x86-64
// SHA extensions), else on portable code; both give the same digests.
// Allow false keeps it on the portable code (tests compare the two). True
// when the instructions are in use afterwards.
bool SHA256UseProcessor(bool Allow);

// MD5 of Length bytes at Data: 16 raw bytes, or 32 lower-case hex digits.
std::string MD5Buffer(const void* Data, uint32_t Length, bool Hex);
// MD5Buffer over the bytes of Text.
std::string MD5String(const std::string& Text, bool Hex);
// HMAC-MD5 of Text under Key (a key above 64 bytes is first replaced by its
// MD5); always 32 lower-case hex digits.
std::string HMACMD5String(const std::string& Key, const std::string& Text);
// SHA-1 of Text through a THash_SHA1 object: 20 raw bytes or 40 hex digits.
std::string SHA1String(const std::string& Text, bool Hex);
// SHA-256 of Text: 32 raw bytes or 64 hex digits.
std::string SHA256String(const std::string& Text, bool Hex);

}  // namespace qz
