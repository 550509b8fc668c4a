// Fixed-size binary records as the server stores them (users.cfg,
// domain.cfg, records handed over by the account database): fields lie at
// byte offsets; integers are 32-bit and words 16-bit little-endian, Booleans
// one byte (true when not 0), and a short string is a length byte followed by
// at most Max 8-bit characters. Fields are described by constants of the
// types below and read and written through Get and Set, so each field is
// named once with its offset and width.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace qz {

struct TByteField {
  size_t Offset;
};
struct TBoolField {
  size_t Offset;
};
struct TWordField {
  size_t Offset;
};
struct TIntField {
  size_t Offset;
};
struct TStringField {
  size_t Offset;
  size_t Max;  // characters after the length byte
};

template <size_t Size>
struct TPackedRecord {
  static constexpr size_t ByteSize = Size;
  std::array<uint8_t, Size> Bytes{};

  void Clear() { Bytes.fill(0); }

  uint8_t Get(TByteField F) const { return Bytes[F.Offset]; }
  bool Get(TBoolField F) const { return Bytes[F.Offset] != 0; }
  uint16_t Get(TWordField F) const {
    return static_cast<uint16_t>(Bytes[F.Offset] | Bytes[F.Offset + 1] << 8);
  }
  int32_t Get(TIntField F) const {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) v |= static_cast<uint32_t>(Bytes[F.Offset + i]) << (8 * i);
    return static_cast<int32_t>(v);
  }
  // A length byte past Max (a damaged record) reads as Max characters.
  std::string Get(TStringField F) const {
    const size_t n = std::min<size_t>(Bytes[F.Offset], F.Max);
    return std::string(reinterpret_cast<const char*>(&Bytes[F.Offset + 1]), n);
  }

  void Set(TByteField F, uint8_t V) { Bytes[F.Offset] = V; }
  void Set(TBoolField F, bool V) { Bytes[F.Offset] = V ? 1 : 0; }
  void Set(TWordField F, uint16_t V) {
    Bytes[F.Offset] = static_cast<uint8_t>(V);
    Bytes[F.Offset + 1] = static_cast<uint8_t>(V >> 8);
  }
  void Set(TIntField F, int32_t V) {
    for (size_t i = 0; i < 4; ++i) Bytes[F.Offset + i] = static_cast<uint8_t>(static_cast<uint32_t>(V) >> (8 * i));
  }
  // Text longer than the field is cut to Max characters.
  void Set(TStringField F, const std::string& V) {
    const size_t n = std::min(V.size(), F.Max);
    Bytes[F.Offset] = static_cast<uint8_t>(n);
    std::copy_n(V.data(), n, reinterpret_cast<char*>(&Bytes[F.Offset + 1]));
  }
};

}  // namespace qz
