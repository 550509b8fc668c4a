#include "base/NumberUnit.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "platform/rtl/SysUtils.h"

namespace qz {

namespace {

constexpr uint64_t kMask48 = (uint64_t{1} << 48) - 1;
constexpr uint64_t kRandMultiplier = 0x5DEECE66DULL;
constexpr uint64_t kRandIncrement = 11;

// The generator's one process-wide state.
uint64_t RandState48 = 0;  // unseeded, as the C library's drand48

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

inline int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The decimal digits of text from position i, which is moved past those read.
// Reading stops at the first non-digit or before a digit that would take the
// value past limit; the value read so far is kept.
uint64_t ReadDigits(const std::string& text, size_t& i, uint64_t limit) {
  uint64_t value = 0;
  for (; i < text.size() && IsDigit(text[i]); ++i) {
    const uint64_t d = static_cast<uint64_t>(text[i] - '0');
    if (d > limit || value > (limit - d) / 10) break;
    value = value * 10 + d;
  }
  return value;
}

// value with its sign; value is at most 2^63 when negative, 2^63 - 1 otherwise.
int64_t Signed(uint64_t value, bool negative) {
  if (negative) return value == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(value);
  return static_cast<int64_t>(value);
}

// The integer reader behind TextToNum: reads as far as the text is valid and
// returns the signed value of what it read. `bits` is 32 or 64: a decimal
// value may reach the signed limit (one more when negative); a hexadecimal
// one may fill all the bits (and wraps into the sign).
int64_t ReadInteger(const std::string& text, int bits) {
  const size_t n = text.size();
  size_t i = 0;
  while (i < n && text[i] == ' ') ++i;
  bool negative = false;
  if (i < n && (text[i] == '-' || text[i] == '+')) {
    negative = text[i] == '-';
    ++i;
  }
  bool hex = false;
  if (i < n && (text[i] == '$' || text[i] == 'x' || text[i] == 'X')) {
    hex = true;
    ++i;
  } else if (i + 1 < n && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    hex = true;
    i += 2;
  }
  if (hex) {
    uint64_t value = 0;
    const uint64_t limit = bits == 64 ? ~uint64_t{0} : 0xFFFFFFFFULL;
    for (; i < n; ++i) {
      int d = HexValue(text[i]);
      if (d < 0 || value > (limit >> 4)) break;
      value = value << 4 | static_cast<uint64_t>(d);
    }
    if (bits == 32) {
      uint32_t v32 = static_cast<uint32_t>(value);
      if (negative) v32 = 0u - v32;
      return static_cast<int32_t>(v32);
    }
    if (negative) value = 0 - value;
    return static_cast<int64_t>(value);
  }
  const uint64_t limit = (bits == 64 ? uint64_t{0x7FFFFFFFFFFFFFFF} : uint64_t{0x7FFFFFFF}) + (negative ? 1 : 0);
  return Signed(ReadDigits(text, i, limit), negative);
}

// Leading decimal digits of s from position i; i is moved past them.
std::string TakeDigits(const std::string& s, size_t& i) {
  size_t start = i;
  while (i < s.size() && IsDigit(s[i])) ++i;
  return s.substr(start, i - start);
}

}  // namespace

int32_t TextToNum(const std::string& Text, bool Wide) {
  if (Wide) return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(ReadInteger(Text, 64))));
  return static_cast<int32_t>(ReadInteger(Text, 32));
}

int64_t LeadingDecimal(const std::string& Text, bool AllowSign, int64_t Max) {
  if (Max < 0) return 0;
  size_t i = 0;
  bool negative = false;
  if (AllowSign && i < Text.size() && (Text[i] == '-' || Text[i] == '+')) negative = Text[i++] == '-';
  return Signed(ReadDigits(Text, i, static_cast<uint64_t>(Max) + (negative ? 1 : 0)), negative);
}

double TextToFloatAny(const std::string& Text) {
  if (Text.empty()) return 0;
  std::string text = Text;
  bool negative = false;
  if (text[0] == '-') {
    negative = true;
    text.erase(0, 1);
  }
  size_t sep = text.find('.');
  if (sep == std::string::npos) sep = text.find(',');
  const std::string intText = sep == std::string::npos ? text : text.substr(0, sep);

  // Integer part: leading spaces, an optional sign, then digits up to the
  // first other character.
  size_t i = 0;
  while (i < intText.size() && intText[i] == ' ') ++i;
  if (i < intText.size() && (intText[i] == '-' || intText[i] == '+')) {
    if (intText[i] == '-') negative = !negative;
    ++i;
  }
  std::string intDigits = TakeDigits(intText, i);
  // The exponent follows the last digits read: the fraction's, or the
  // integer part's when there is no separator.
  std::string fracDigits;
  const std::string* expHost = &intText;
  size_t expAt = i;
  std::string fracText;
  if (sep != std::string::npos) {
    fracText = text.substr(sep + 1);
    size_t j = 0;
    fracDigits = TakeDigits(fracText, j);
    expHost = &fracText;
    expAt = j;
  }
  if (intDigits.empty() && fracDigits.empty()) return 0;
  int64_t exponent = 0;
  const std::string& eh = *expHost;
  if (expAt < eh.size() && (eh[expAt] == 'e' || eh[expAt] == 'E')) {
    size_t k = expAt + 1;
    bool expNegative = false;
    if (k < eh.size() && (eh[k] == '-' || eh[k] == '+')) {
      expNegative = eh[k] == '-';
      ++k;
    }
    std::string expDigits = TakeDigits(eh, k);
    for (char c : expDigits) {
      exponent = exponent * 10 + (c - '0');
      if (exponent > 100000) break;  // far beyond any double
    }
    if (expNegative) exponent = -exponent;
  }
  std::string number = (intDigits.empty() ? std::string("0") : intDigits) + "." +
                       (fracDigits.empty() ? std::string("0") : fracDigits) + "e" + std::to_string(exponent);
  double value = 0;
  auto res = std::from_chars(number.data(), number.data() + number.size(), value);
  if (res.ec == std::errc::result_out_of_range)
    value = exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  return negative ? -value : value;
}

bool ReadPlainDecimal(const std::string& Text, int32_t& Value) {
  if (Text.empty() || Text.size() > 9) return false;
  int32_t Result = 0;
  for (char C : Text) {
    if (C < '0' || C > '9') return false;
    Result = Result * 10 + (C - '0');
  }
  Value = Result;
  return true;
}

bool IsHexText(const std::string& Text) {
  if (Text.empty()) return false;
  for (char c : Text)
    if (HexValue(c) < 0) return false;
  return true;
}

uint8_t HexDigitValue(char Ch) {
  int v = HexValue(Ch);
  return static_cast<uint8_t>(v < 0 ? 0 : v);
}

int32_t HexTextToInt(const std::string& Text) {
  uint32_t value = 0;
  for (char c : Text) value = value * 16 + HexDigitValue(c);
  return static_cast<int32_t>(value);
}

std::string IntToHexText(int32_t Value, bool NoPad) {
  static const char kDigits[] = "0123456789ABCDEF";
  uint32_t v = static_cast<uint32_t>(Value);
  std::string digits;
  do {
    digits.insert(digits.begin(), kDigits[v & 0xF]);
    v >>= 4;
  } while (v != 0);
  if (!NoPad && digits.size() % 2 != 0) digits.insert(digits.begin(), '0');
  return digits;
}

TShortString IntToHex8(int32_t Value) { return PadLeftTo(IntToHexText(Value, true), 8, '0', true); }

std::string BytesToHexText(const std::string& Data, bool UpperCaseDigits) {
  const char* digits = UpperCaseDigits ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string result;
  result.reserve(Data.size() * 2);
  for (char ch : Data) {
    const unsigned char c = static_cast<unsigned char>(ch);
    result += digits[c >> 4];
    result += digits[c & 0xF];
  }
  return result;
}

std::string HexTextToBytes(const std::string& Hex, int32_t DigitsPerByte) {
  if (DigitsPerByte <= 0) return "";
  const size_t per = static_cast<size_t>(DigitsPerByte);
  const size_t count = Hex.size() / per;
  std::string result;
  result.reserve(count);
  for (size_t i = 0; i < count; ++i)
    result += static_cast<char>(HexTextToInt(Hex.substr(i * per, per)) & 0xFF);
  return result;
}

std::string FloatToTextDigits(double Value, int32_t Digits) {
  if (Digits > 0) return platform::FormatFixed(Value, Digits);
  if (std::fabs(Value) < 9.0e18) return std::to_string(platform::Round(Value));
  // Beyond the 64-bit integers (or not a number): the plain text of the value.
  return platform::FormatFixed(std::nearbyint(Value), 0);
}

std::string FormatByteSize(int64_t Bytes) {
  if (Bytes < 0x80001) return std::to_string(platform::Round(static_cast<double>(Bytes) / 1024.0)) + " kB";
  if (Bytes < 0x20000001) return platform::FormatFixed(static_cast<double>(Bytes) / 1048576.0, 2) + " MB";
  return platform::FormatFixed(static_cast<double>(Bytes) / 1073741824.0, 2) + " GB";
}

int32_t IntPow(int32_t Base, int32_t Exp) {
  uint32_t result = 1;
  for (int32_t i = 0; i < Exp; ++i) result *= static_cast<uint32_t>(Base);
  return static_cast<int32_t>(result);
}

int32_t MinInt(int32_t A, int32_t B) { return A < B ? A : B; }
int32_t MaxInteger(int32_t A, int32_t B) { return A > B ? A : B; }
int64_t MinInt64(int64_t A, int64_t B) { return A < B ? A : B; }

uint32_t RotateLeft32(uint32_t Value, uint8_t Count) {
  const unsigned c = Count & 31u;
  return c == 0 ? Value : (Value << c) | (Value >> (32 - c));
}

uint32_t RotateRight32(uint32_t Value, uint8_t Count) {
  const unsigned c = Count & 31u;
  return c == 0 ? Value : (Value >> c) | (Value << (32 - c));
}

uint32_t ByteSwap32(uint32_t Value) {
  return (Value >> 24) | ((Value >> 8) & 0xFF00u) | ((Value << 8) & 0xFF0000u) | (Value << 24);
}

double LinearInterpolate(double X0, double X1, double Y0, double Y1, double X) {
  if (X1 == X0) return Y0;
  return Y0 + (X - X0) * (Y1 - Y0) / (X1 - X0);
}

void RandSeed48(int32_t Seed) {
  RandState48 = ((static_cast<uint64_t>(static_cast<uint32_t>(Seed)) << 16) | 0x330E) & kMask48;
}

uint64_t RandNext48() {
  RandState48 = (RandState48 * kRandMultiplier + kRandIncrement) & kMask48;
  return RandState48;
}

double RandFloat48(double Range) {
  return static_cast<double>(RandNext48()) / static_cast<double>(uint64_t{1} << 48) * Range;
}

}  // namespace qz
