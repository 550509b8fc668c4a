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

// The readings and writings of a field on the bytes of a record.
inline uint8_t GetPacked(const uint8_t* Bytes, TByteField F) { return Bytes[F.Offset]; }
inline bool GetPacked(const uint8_t* Bytes, TBoolField F) { return Bytes[F.Offset] != 0; }
inline uint16_t GetPacked(const uint8_t* Bytes, TWordField F) {
  return static_cast<uint16_t>(Bytes[F.Offset] | Bytes[F.Offset + 1] << 8);
}
inline int32_t GetPacked(const uint8_t* Bytes, TIntField F) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v |= static_cast<uint32_t>(Bytes[F.Offset + i]) << (8 * i);
  return static_cast<int32_t>(v);
}
// A length byte past Max (a damaged record) reads as Max characters.
inline std::string GetPacked(const uint8_t* Bytes, TStringField F) {
  const size_t n = std::min<size_t>(Bytes[F.Offset], F.Max);
  return std::string(reinterpret_cast<const char*>(&Bytes[F.Offset + 1]), n);
}

inline void SetPacked(uint8_t* Bytes, TByteField F, uint8_t V) { Bytes[F.Offset] = V; }
inline void SetPacked(uint8_t* Bytes, TBoolField F, bool V) { Bytes[F.Offset] = V ? 1 : 0; }
inline void SetPacked(uint8_t* Bytes, TWordField F, uint16_t V) {
  Bytes[F.Offset] = static_cast<uint8_t>(V);
  Bytes[F.Offset + 1] = static_cast<uint8_t>(V >> 8);
}
inline void SetPacked(uint8_t* Bytes, TIntField F, int32_t V) {
  for (size_t i = 0; i < 4; ++i) Bytes[F.Offset + i] = static_cast<uint8_t>(static_cast<uint32_t>(V) >> (8 * i));
}
// Text longer than the field is cut to Max characters; the rest of the
// field is zeroed.
inline void SetPacked(uint8_t* Bytes, TStringField F, const std::string& V) {
  const size_t n = std::min(V.size(), F.Max);
  Bytes[F.Offset] = static_cast<uint8_t>(n);
  std::fill_n(&Bytes[F.Offset + 1], F.Max, uint8_t{0});
  std::copy_n(V.data(), n, reinterpret_cast<char*>(&Bytes[F.Offset + 1]));
}

template <size_t Size>
struct TPackedRecord {
  static constexpr size_t ByteSize = Size;
  std::array<uint8_t, Size> Bytes{};

  void Clear() { Bytes.fill(0); }

  template <typename F>
  auto Get(F Field) const {
    return GetPacked(Bytes.data(), Field);
  }
  template <typename F, typename V>
  void Set(F Field, const V& Value) {
    SetPacked(Bytes.data(), Field, Value);
  }
};

}  // namespace qz
