/*
 * Turns bytes into Base64 text and back with lookup tables built at compile time. Encoding goes
 * through EncodeBlock, which keeps no state and pads wherever its input ends, so a caller working
 * in pieces must pass multiples of 3 bytes until the last piece. Decoding goes through the pointer
 * form of TBase64Decoder::Decode, which leaves an incomplete group in FAcc and FPending for the
 * next call. Finish must follow the last piece: it gives out the leftover bits and resets both
 * fields.
 */
#include "base/Base64.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "base/FileUnit.h"
#include "platform/rtl/RecordFiles.h"
#include "platform/rtl/SysUtils.h"

namespace qz {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Two output characters for every 12-bit value, in memory order (the first
// character in the low byte: little-endian).
static_assert(std::endian::native == std::endian::little);
struct alignas(16) TPairTable {
  std::array<uint16_t, 4096> Pairs{};
};
constexpr TPairTable MakePairTable() {
  TPairTable t;
  // The index holds two 6-bit values, the first in its upper half: v = 1 is the pair "AB", stored
  // as 0x4241 so that the "A" comes first in memory.
  for (int v = 0; v < 4096; ++v)
    t.Pairs[v] = static_cast<uint16_t>(static_cast<unsigned char>(kAlphabet[v >> 6]) |
                                       (static_cast<unsigned char>(kAlphabet[v & 63]) << 8));
  return t;
}
constexpr TPairTable kPairs = MakePairTable();

// Decoding: per alphabet, four tables that give the character's 6 bits
// already shifted to their place in a 24-bit group, or kBad for a character
// the decoder skips.
constexpr uint32_t kBad = 0x01000000;
struct TDecodeTables {
  // Row k serves character k of a group, so OR-ing one lookup from each row yields the whole
  // 24-bit group. kBad is bit 24, just above the data, so one test of the OR-ed value finds a
  // skipped character at any of the four places.
  std::array<std::array<uint32_t, 256>, 4> Shifted{};
  std::array<uint8_t, 256> Value{};  // 0..63, or 0xFF when skipped
};
constexpr TDecodeTables MakeDecodeTables(bool uu) {
  TDecodeTables t;
  for (int c = 0; c < 256; ++c) t.Value[c] = 0xFF;
  if (uu) {
    // The backquote (96) lies outside the range below, 33 to 95, and needs its own entry. A blank
    // gets none, so it is skipped like a line break.
    t.Value['`'] = 0;
    for (int c = '!'; c <= '_'; ++c) t.Value[c] = static_cast<uint8_t>(c - 32);
  } else {
    for (int i = 0; i < 64; ++i) t.Value[static_cast<unsigned char>(kAlphabet[i])] = static_cast<uint8_t>(i);
  }
  for (int c = 0; c < 256; ++c) {
    const uint8_t v = t.Value[c];
    for (int k = 0; k < 4; ++k)
      t.Shifted[k][c] = v == 0xFF ? kBad : static_cast<uint32_t>(v) << (18 - 6 * k);
  }
  return t;
}
constexpr TDecodeTables kStdTables = MakeDecodeTables(false);
constexpr TDecodeTables kUUTables = MakeDecodeTables(true);

inline void Put3(char* out, uint32_t v) {
  out[0] = static_cast<char>(v >> 16);
  out[1] = static_cast<char>(v >> 8);
  out[2] = static_cast<char>(v);
}

// Encodes n bytes into 4 * ((n + 2) / 3) characters at out.
void EncodeBlock(const unsigned char* in, size_t n, char* out) {
  const uint16_t* pair16 = kPairs.Pairs.data();
  size_t i = 0;
  // Two groups per step: 6 bytes in, 8 characters out in one store.
  for (; i + 6 <= n; i += 6, out += 8) {
    const uint32_t a = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    const uint32_t b = (uint32_t{in[i + 3]} << 16) | (uint32_t{in[i + 4]} << 8) | in[i + 5];
    // Each 24-bit group is two table indexes. "Man" is 0x4D616E: index 0x4D6 gives "TW" and 0x16E
    // gives "Fu". The earlier pair takes the lower bits because the store is little-endian.
    const uint64_t v = uint64_t{pair16[a >> 12]} | (uint64_t{pair16[a & 0xFFF]} << 16) |
                       (uint64_t{pair16[b >> 12]} << 32) | (uint64_t{pair16[b & 0xFFF]} << 48);
    std::memcpy(out, &v, 8);
  }
  for (; i + 3 <= n; i += 3, out += 4) {
    const uint32_t a = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    std::memcpy(out, &pair16[a >> 12], 2);
    std::memcpy(out + 2, &pair16[a & 0xFFF], 2);
  }
  // With 1 or 2 bytes left the absent low bits count as zero: "M" alone becomes "TQ==". With none
  // left nothing is written.
  const size_t rest = n - i;
  if (rest == 1) {
    const uint32_t a = uint32_t{in[i]} << 16;
    out[0] = kAlphabet[a >> 18];
    out[1] = kAlphabet[(a >> 12) & 63];
    out[2] = '=';
    out[3] = '=';
  } else if (rest == 2) {
    const uint32_t a = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8);
    out[0] = kAlphabet[a >> 18];
    out[1] = kAlphabet[(a >> 12) & 63];
    out[2] = kAlphabet[(a >> 6) & 63];
    out[3] = '=';
  }
}

}  // namespace

void Base64Encode(const std::string& Data, std::string& Result) {
  const size_t n = Data.size();
  // Result must be a different string from Data, because the characters are written while the
  // input is still being read.
  Result.resize(4 * ((n + 2) / 3));
  if (n == 0) return;
  EncodeBlock(reinterpret_cast<const unsigned char*>(Data.data()), n, Result.data());
}

// Up to 3 carried values plus Size new ones complete at most (Size + 3) / 4 groups, which is why
// Size / 4 * 3 + 3 bytes of room are enough whatever the last call left behind.
char* TBase64Decoder::Decode(const char* Text, size_t Size, char* Out) {
  const TDecodeTables& t = FUUAlphabet ? kUUTables : kStdTables;
  const auto* in = reinterpret_cast<const unsigned char*>(Text);
  const size_t n = Size;
  char* o = Out;
  const uint32_t* d0 = t.Shifted[0].data();
  const uint32_t* d1 = t.Shifted[1].data();
  const uint32_t* d2 = t.Shifted[2].data();
  const uint32_t* d3 = t.Shifted[3].data();
  size_t i = 0;
  uint32_t acc = FAcc;
  int pending = FPending;  // 6-bit values collected in acc
  while (i < n) {
    // The shifted tables presume a group starting at in[i], so they are usable only with nothing
    // pending. In "TWFu\r\nTWFu" the first group goes through whole, the CR and LF are dropped
    // singly below, and since pending is still 0 the next group goes through whole again.
    if (pending == 0) {
      // Whole groups of four alphabet characters, two at a time.
      while (i + 8 <= n) {
        const uint32_t a = d0[in[i]] | d1[in[i + 1]] | d2[in[i + 2]] | d3[in[i + 3]];
        const uint32_t b = d0[in[i + 4]] | d1[in[i + 5]] | d2[in[i + 6]] | d3[in[i + 7]];
        // Nothing has been consumed at this point, so the first four characters get another try on
        // their own below.
        if ((a | b) & kBad) break;
        Put3(o, a);
        Put3(o + 3, b);
        o += 6;
        i += 8;
      }
      if (i + 4 <= n) {
        const uint32_t a = d0[in[i]] | d1[in[i + 1]] | d2[in[i + 2]] | d3[in[i + 3]];
        if (!(a & kBad)) {
          Put3(o, a);
          o += 3;
          i += 4;
          continue;
        }
      }
      // The pair loop may have used up the text; without this test the single step would read past
      // its end.
      if (i >= n) break;
    }
    // One character at a time until a group is complete again.
    const uint8_t v = t.Value[in[i++]];
    if (v == 0xFF) continue;
    acc = (acc << 6) | v;
    if (++pending == 4) {
      Put3(o, acc);
      o += 3;
      acc = 0;
      pending = 0;
    }
  }
  FAcc = acc;
  FPending = pending;
  return o;
}

char* TBase64Decoder::Finish(char* Out) {
  // Three values hold 18 bits, giving two bytes with the low 2 bits dropped; two values hold 12
  // bits, giving one byte with the low 4 dropped.
  if (FPending == 3) {
    *Out++ = static_cast<char>(FAcc >> 10);
    *Out++ = static_cast<char>(FAcc >> 2);
  } else if (FPending == 2) {
    *Out++ = static_cast<char>(FAcc >> 4);
  }
  FAcc = 0;
  FPending = 0;
  return Out;
}

void TBase64Decoder::Decode(std::string_view Text, std::string& Out) {
  const size_t old = Out.size();
  // Grows for the worst case, then cuts back to what was written. Text must not point into Out,
  // whose storage may move here.
  Out.resize(old + Text.size() / 4 * 3 + 3);
  char* end = Decode(Text.data(), Text.size(), Out.data() + old);
  Out.resize(static_cast<size_t>(end - Out.data()));
}

void TBase64Decoder::Finish(std::string& Out) {
  char tail[2];
  Out.append(tail, static_cast<size_t>(Finish(tail) - tail));
}

void Base64Decode(const std::string& Text, bool UUAlphabet, std::string& Result) {
  // Decode straight into Result (reusing its storage and what it holds, so
  // only a longer result is zero-filled first) unless it is Text itself.
  std::string spare;
  std::string& out = &Result == &Text ? spare : Result;
  out.resize(Text.size() / 4 * 3 + 3);
  TBase64Decoder decoder(UUAlphabet);
  char* end = decoder.Decode(Text.data(), Text.size(), out.data());
  end = decoder.Finish(end);
  out.resize(static_cast<size_t>(end - out.data()));
  if (&out == &spare) Result = std::move(spare);
}

bool FileToBase64(std::ostream* Output, const TShortString& FileName, std::string* Buffer, bool UTF8Name) {
  if (Buffer != nullptr) Buffer->clear();
  platform::TFileRec f;
  platform::AssignFile(f, FileName);
  ResetU(f, 1, UTF8Name, 0);
  if (platform::IOResult() != 0) return false;

  // 2160 is a multiple of 3, so no padding appears between full blocks, and of 54, the bytes in
  // one 72-character line, so no short line does either. A new size must keep both.
  constexpr int32_t kBlock = 2160;
  constexpr size_t kLine = 72;
  unsigned char block[kBlock];
  char encoded[kBlock / 3 * 4];
  std::string lines;
  try {
    if (Buffer != nullptr) {
      const int64_t size = FileSize64(f);
      // This is only a capacity hint: 54 bytes become 74 characters with CRLF, below the 90
      // reserved. If the size can't be had, the text simply grows as it is appended.
      if (platform::IOResult() == 0 && size > 0) Buffer->reserve(static_cast<size_t>(size) / 3 * 5);
    }
    for (;;) {
      int32_t got = 0;
      platform::BlockRead(f, block, kBlock, &got);
      // An empty file ends here at once and yields no text, yet the result is True.
      if (got <= 0) break;
      const size_t len = 4 * ((static_cast<size_t>(got) + 2) / 3);
      EncodeBlock(block, static_cast<size_t>(got), encoded);
      lines.clear();
      for (size_t p = 0; p < len; p += kLine) {
        lines.append(encoded + p, std::min(kLine, len - p));
        lines += "\r\n";
      }
      if (Buffer != nullptr) {
        Buffer->append(lines);
      } else if (Output != nullptr) {
        Output->write(lines.data(), static_cast<std::streamsize>(lines.size()));
        Output->flush();
      }
      // A short block counts as the end of the file; its text may already carry padding, so
      // nothing may follow it.
      if (got < kBlock) break;
    }
    platform::CloseFile(f);
  } catch (...) {
    // Closes the file on the way out. An Exception from this second close is swallowed so that the
    // caller gets the first one.
    if (f.Mode != platform::fmClosed) {
      try {
        platform::CloseFile(f);
      } catch (const platform::Exception&) {
      }
    }
    throw;
  }
  return true;
}

}  // namespace qz
