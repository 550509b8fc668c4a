// DER items of ASN.1 (tag, definite length, content) for the RSA keys and
// PKCS #1 digest blocks: a reader that walks the items of a byte string and
// a few encoders. The reader checks every length against the bytes left
// and accepts only single-byte tags and definite lengths in their shortest
// form of at most four length bytes; a fault leaves the reader where it stood and answers False.
// Nothing here raises.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qz {

constexpr uint8_t DER_INTEGER = 0x02;
constexpr uint8_t DER_BIT_STRING = 0x03;
constexpr uint8_t DER_OCTET_STRING = 0x04;
constexpr uint8_t DER_NULL = 0x05;
constexpr uint8_t DER_OID = 0x06;
constexpr uint8_t DER_SEQUENCE = 0x30;

class TDERReader {
 public:
  // Reads the bytes of Data (not copied: Data must outlive the reader).
  explicit TDERReader(const std::string& Data) : FData(Data) {}
  // The next item: its tag and content; the position moves past it. False
  // at the end, for a multi-byte tag, an indefinite or over-long length or
  // a length running past the bytes left.
  bool ReadItem(uint8_t& Tag, std::string& Content);
  // ReadItem that also wants the tag to be Expected.
  bool ReadExpected(uint8_t Expected, std::string& Content);
  // True when every byte was read.
  bool AtEnd() const { return FPos >= FData.size(); }
  size_t Position() const { return FPos; }

 private:
  const std::string& FData;
  size_t FPos = 0;
};

// Tag + DER length + Content.
std::string DEREncodeItem(uint8_t Tag, const std::string& Content);
// The content bytes of a dotted object identifier ("1.3.14.3.2.26"); ''
// when the text is not two or more decimal parts with a first part 0 to 2
// (and a second below 40 unless the first is 2).
std::string DEREncodeOID(const std::string& Dotted);
// The dotted text of an object identifier's content; '' when malformed.
std::string DERDecodeOID(const std::string& Content);
// An unsigned big-endian number as INTEGER content: leading zero bytes cut,
// one zero byte put in front when the top bit is set; '' gives "\0".
std::string DEREncodeUnsigned(const std::string& Bytes);

}  // namespace qz
