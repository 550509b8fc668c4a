/*
 * Pins the results of the number, hexadecimal, size, bit and random helpers, mostly by running
 * tables of inputs through them. A table row holds one input with the result expected from a
 * function or its variants, and a trace names the row when a check fails. Two tests compare with
 * an independent source instead: Python's float() for decimal texts and the C library's drand48
 * family for the random generator. The decimal separator and the random seed outlive a single
 * call, so the test that changes the separator puts it back and the random test seeds before the
 * sequences it checks.
 */
#include "base/NumberUnit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <sstream>

#include "platform/rtl/SysUtils.h"
#include "support/TestUtil.h"

namespace qz {
namespace {

using test::RunPython;

// Both readings skip leading blanks, take an optional sign and a hexadecimal prefix, then stop at
// the first character that is no digit. They differ in overflow. For "4294967297" the narrow
// reading stops at 429496729, because one more digit would pass 2147483647, while the wide one
// reads 2^32 + 1 and keeps the low 32 bits, 1. For the row of twenty nines the wide result is the
// low half of eighteen nines, since a nineteenth would pass INT64_MAX.
TEST(NumberUnit, TextToNumTable) {
  const struct {
    const char* text;
    int32_t narrow;
    int32_t wide;
  } cases[] = {
      {"  42", 42, 42},
      {"42 ", 42, 42},            // a trailing blank ends the digits
      {"-7", -7, -7},
      {"-7 ", -7, -7},            // a partial parse keeps its sign
      {"-7x", -7, -7},
      {"-12a", -12, -12},
      {"12a", 12, 12},
      {"+5", 5, 5},
      {"$1F", 31, 31},
      {"0x1f", 31, 31},
      {"0X1F", 31, 31},
      {"x1F", 31, 31},
      {"X10", 16, 16},
      {"-$10", -16, -16},
      {"$FFFFFFFF", -1, -1},      // eight hex digits fill the 32 bits
      {"$1FFFFFFFF", 0x1FFFFFFF, -1},  // narrow stops before the ninth digit; wide keeps the low 32 bits
      {"", 0, 0},
      {"   ", 0, 0},
      {"-", 0, 0},
      {"abc", 0, 0},
      {"\t5", 0, 0},              // only blanks are skipped
      {"0x", 0, 0},
      {"0", 0, 0},
      {"007", 7, 7},
      {"2147483647", 2147483647, 2147483647},
      {"-2147483648", INT32_MIN, INT32_MIN},
      {"2147483648", 214748364, INT32_MIN},   // overflow keeps the digits read; wide: low 32 bits
      {"-2147483649", -214748364, 2147483647},
      {"4294967297", 429496729, 1},
      {"9223372036854775807", 922337203, -1},
      {"99999999999999999999", 999999999, static_cast<int32_t>(0xA763FFFFu)},  // wide stops at 19 digits
      {"- 5", 0, 0},
  };
  for (const auto& c : cases) {
    // The quotes make leading and trailing blanks visible in a failure message.
    SCOPED_TRACE(std::string("'") + c.text + "'");
    EXPECT_EQ(TextToNum(c.text), c.narrow);
    EXPECT_EQ(TextToNum(c.text, true), c.wide);
  }
}

// LeadingDecimal as its callers read with it: 64-bit signed, 32-bit signed
// (fields of server answers) and unsigned up to thirteen digits (edit counters).
TEST(NumberUnit, LeadingDecimalTable) {
  // Thirteen nines. A fourteenth digit after a nonzero first one would exceed this limit, so
  // reading ends there.
  constexpr int64_t kCounterMax = 9999999999999;
  const struct {
    const char* text;
    int64_t wide;
    int32_t narrow;
    int64_t counter;
  } cases[] = {
      {"", 0, 0, 0},
      {"42", 42, 42, 42},
      {"12a", 12, 12, 12},
      {"-12a", -12, -12, 0},  // a sign is a non-digit to the unsigned reading
      {"+5", 5, 5, 0},
      {"-", 0, 0, 0},
      {"- 5", 0, 0, 0},
      {" 5", 0, 0, 0},     // no blanks are skipped
      {"\t5", 0, 0, 0},
      {"$10", 0, 0, 0},     // no hexadecimal prefix
      {"0x10", 0, 0, 0},
      {"00000000000000012", 12, 12, 12},  // leading zeros never overflow
      {"2147483647", 2147483647, INT32_MAX, 2147483647},
      {"2147483648", 2147483648, 214748364, 2147483648},
      {"-2147483648", -2147483648LL, INT32_MIN, 0},
      {"-2147483649", -2147483649LL, -214748364, 0},
      {"9999999999999", 9999999999999, 999999999, 9999999999999},
      {"10000000000000", 10000000000000, 1000000000, 1000000000000},  // the counter stops before its fourteenth digit
      {"9223372036854775807", INT64_MAX, 922337203, 9223372036854},
      {"9223372036854775808", 922337203685477580, 922337203, 9223372036854},
      {"-9223372036854775808", INT64_MIN, -922337203, 0},
      {"-9223372036854775809", -922337203685477580, -922337203, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("'") + c.text + "'");
    EXPECT_EQ(LeadingDecimal(c.text), c.wide);
    // The cast loses nothing: with this limit the result lies between INT32_MIN and INT32_MAX.
    EXPECT_EQ(static_cast<int32_t>(LeadingDecimal(c.text, true, INT32_MAX)), c.narrow);
    EXPECT_EQ(LeadingDecimal(c.text, false, kCounterMax), c.counter);
  }
  // A negative limit leaves room for no value at all, so even a single digit is refused and the
  // result is 0.
  EXPECT_EQ(LeadingDecimal("5", true, -1), 0);
  EXPECT_EQ(LeadingDecimal("5", true, 0), 0);
  EXPECT_EQ(LeadingDecimal("-1", true, 0), -1);  // a negative number may reach Max + 1
  EXPECT_EQ(LeadingDecimal("-2", true, 0), 0);
  // The limit is tested before a digit is taken: after 1, the next digit would make 12, which is
  // over 9, so 1 stays.
  EXPECT_EQ(LeadingDecimal("12", true, 9), 1);
  EXPECT_EQ(LeadingDecimal("-10", true, 9), -10);
  // With a limit of 9 the negative side reaches -10. Reading -11 would pass it, so the second
  // digit is dropped and -1 remains.
  EXPECT_EQ(LeadingDecimal("-11", true, 9), -1);
}

// Comma and point both work as the decimal separator, and neither groups thousands: "1,000.5" must
// give 1.5, not 1000.5. An exponent mark without digits is ignored, as in "5.e", and a value too
// large for a double becomes infinity.
TEST(NumberUnit, TextToFloatAnyTable) {
  const struct {
    const char* text;
    double expected;
  } cases[] = {
      {"", 0},          {"1.05", 1.05},      {",5", 0.5},        {"1,000.5", 1.5},
      {"1.5e3", 1500},  {"1.5E-2", 0.015},   {"2e3", 2000},      {"-2.25", -2.25},
      {"12", 12},       {"-0,75", -0.75},    {" 3.5", 3.5},      {" -3.5", -3.5},
      {"abc", 0},       {".", 0},            {"1.05abc", 1.05},  {"7.", 7},
      {"0.1234567890123", 0.1234567890123},  // more than nine fraction digits
      {"3.14159265358979323846", 3.14159265358979323846},
      {"1e400", HUGE_VAL}, {"1e-400", 0},   {"5.e", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("'") + c.text + "'");
    // Exact comparison is intended. A result that is off by the last bit fails, so the parser has
    // to round as the compiler does for the literals in the table.
    EXPECT_EQ(TextToFloatAny(c.text), c.expected);
  }
}

// Decimal texts (with either separator) parse to the same double as Python's float().
TEST(NumberUnit, TextToFloatAnyAgreesWithPython) {
  // The fixed seed makes the same 400 texts on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  std::vector<std::string> texts;
  std::ostringstream input;
  for (int i = 0; i < 400; ++i) {
    std::string t;
    if (rng() % 3 == 0) t += '-';
    const int intLen = static_cast<int>(rng() % 8), fracLen = static_cast<int>(rng() % 18);
    for (int k = 0; k < intLen; ++k) t += static_cast<char>('0' + rng() % 10);
    t += (rng() % 2) ? '.' : ',';
    for (int k = 0; k < fracLen; ++k) t += static_cast<char>('0' + rng() % 10);
    // Without a digit the text would be just a separator, perhaps with a sign, which Python's
    // float() rejects with an exception. The added zero turns "-," into "-,0".
    if (intLen + fracLen == 0) t += '0';
    if (rng() % 3 == 0) {
      t += 'e';
      // The remainder 0 to 40 less 20 gives exponents from -20 to 20, which stay well inside the
      // range of a double.
      t += std::to_string(static_cast<int>(rng() % 41) - 20);
    }
    texts.push_back(t);
    input << t << '\n';
  }
  // The script prints hexadecimal floats because they carry the exact bits, so no second decimal
  // rounding blurs the comparison. Dropping the last element of the split removes the empty piece
  // after the final newline.
  const std::string script = R"PY(
import sys
for t in sys.stdin.read().split('\n')[:-1]:
    print(float.hex(float(t.replace(',', '.'))))
)PY";
  std::istringstream out(RunPython(script, input.str()));
  std::string hex;
  size_t i = 0;
  while (out >> hex) {
    // Guards the index when the script prints more lines than there are texts. The count after the
    // loop catches the opposite case, a script that failed or stopped early.
    ASSERT_LT(i, texts.size());
    SCOPED_TRACE(texts[i]);
    EXPECT_EQ(TextToFloatAny(texts[i]), std::strtod(hex.c_str(), nullptr));
    ++i;
  }
  EXPECT_EQ(i, texts.size());
}

// Only bare digits pass: no sign, blank, prefix or trailing character. 1000000000 is refused
// although it would fit in 32 bits, so the range ends at nine nines.
TEST(NumberUnit, ReadPlainDecimalTable) {
  const struct {
    const char* Text;
    bool Ok;
    int32_t Value;
  } Cases[] = {
      {"0", true, 0},           {"007", true, 7},        {"999999999", true, 999999999},
      {"1000000000", false, 0}, {"", false, 0},          {"+1", false, 0},
      {"-1", false, 0},         {" 1", false, 0},        {"1 ", false, 0},
      {"1a", false, 0},         {"0x10", false, 0},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Text);
    // No accepted text can produce a negative number, so -5 still being there proves the function
    // did not write.
    int32_t Value = -5;
    EXPECT_EQ(ReadPlainDecimal(C.Text, Value), C.Ok);
    EXPECT_EQ(Value, C.Ok ? C.Value : -5) << "left alone when refused";
  }
}

TEST(NumberUnit, HexDigits) {
  EXPECT_TRUE(IsHexText("0123456789abcdefABCDEF"));
  EXPECT_FALSE(IsHexText(""));
  EXPECT_FALSE(IsHexText("12G"));
  EXPECT_FALSE(IsHexText("0x12"));
  EXPECT_EQ(HexDigitValue('0'), 0);
  EXPECT_EQ(HexDigitValue('9'), 9);
  EXPECT_EQ(HexDigitValue('a'), 10);
  EXPECT_EQ(HexDigitValue('F'), 15);
  // A character that is no hexadecimal digit counts as 0, the same as '0' itself. Callers that
  // must tell them apart need IsHexText first.
  EXPECT_EQ(HexDigitValue('g'), 0);
  // Where char is signed this byte is negative, so it also covers an input below the digit range.
  EXPECT_EQ(HexDigitValue('\xFF'), 0);
  // The 1 gives 1 and the invalid G counts as zero: 1 * 16 + 0 = 16.
  EXPECT_EQ(HexTextToInt("1G"), 16);
  EXPECT_EQ(HexTextToInt("ff"), 255);
  EXPECT_EQ(HexTextToInt(""), 0);
  EXPECT_EQ(HexTextToInt("FFFFFFFF"), -1);
  // The ninth digit pushes the leading 1 out of the 32 bits.
  EXPECT_EQ(HexTextToInt("123456789"), 0x23456789);  // no overflow check: wraps
}

// The padded form adds one zero when the digit count is odd, so whole bytes come out: 0x1FF gives
// "01FF", 0x12345 gives "012345". Negative numbers show their two's complement pattern and thus
// fill eight digits.
TEST(NumberUnit, IntToHexTable) {
  const struct {
    int32_t value;
    const char* padded;
    const char* noPad;
    const char* eight;
  } cases[] = {
      {10, "0A", "A", "0000000A"},        {4096, "1000", "1000", "00001000"},
      {0x1FF, "01FF", "1FF", "000001FF"}, {0, "00", "0", "00000000"},
      {-1, "FFFFFFFF", "FFFFFFFF", "FFFFFFFF"}, {INT32_MIN, "80000000", "80000000", "80000000"},
      {0x12345, "012345", "12345", "00012345"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(IntToHexText(c.value, false), c.padded);
    EXPECT_EQ(IntToHexText(c.value, true), c.noPad);
    EXPECT_EQ(IntToHex8(c.value), c.eight);
  }
}

TEST(NumberUnit, BytesAndHexText) {
  // The explicit length is needed because the first byte is zero, which would end a plain C string
  // at once.
  const std::string bytes("\x00\x7f\x80\xff\x1a", 5);
  EXPECT_EQ(BytesToHexText(bytes, false), "007f80ff1a");
  EXPECT_EQ(BytesToHexText(bytes, true), "007F80FF1A");
  EXPECT_EQ(BytesToHexText("", true), "");
  // The second argument is the number of digits that form one byte.
  EXPECT_EQ(HexTextToBytes("007f80FF1A", 2), bytes);
  EXPECT_EQ(HexTextToBytes("007f8", 2), std::string("\x00\x7f", 2));  // an odd digit is left over
  // With four digits to a group, 0041 gives 0x41, 'A', and 0142 gives 0x142, of which 0x42, 'B',
  // remains.
  EXPECT_EQ(HexTextToBytes("0041" "0142", 4), "AB");                   // low byte of each group
  EXPECT_EQ(HexTextToBytes("abc", 1), std::string("\x0a\x0b\x0c", 3));
  // A group size of zero or less could never advance through the text, so the result is empty.
  EXPECT_EQ(HexTextToBytes("abcd", 0), "");
  EXPECT_EQ(HexTextToBytes("abcd", -2), "");
}

// Ties round differently by digit count. With no fraction digits they go to the even neighbour,
// 2.5 to 2 and 3.5 to 4, but 0.125 with two digits goes up to 0.13. A negative digit count works
// like 0.
TEST(NumberUnit, FloatToTextDigitsTable) {
  const struct {
    double value;
    int32_t digits;
    const char* expected;
  } cases[] = {
      {2.5, 0, "2"},    {3.5, 0, "4"},       {-2.5, 0, "-2"},   {2.6, -3, "3"},
      {0.125, 2, "0.13"}, {1.0, 3, "1.000"}, {-1.005, 1, "-1.0"}, {1234.5678, 2, "1234.57"},
      {1e20, 0, "100000000000000000000"}, {-4.5e18, 0, "-4500000000000000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(FloatToTextDigits(c.value, c.digits), c.expected);
  }
}

TEST(NumberUnit, FloatToTextDigitsUsesTheDecimalSeparator) {
  const char saved = platform::DecimalSeparator;
  platform::DecimalSeparator = ',';
  const std::string text = FloatToTextDigits(1.5, 2);
  const std::string size = FormatByteSize(524289);
  // Restored before the checks, because the other tables in this program expect a point.
  platform::DecimalSeparator = saved;
  EXPECT_EQ(text, "1,50");
  EXPECT_EQ(size, "0,50 MB");
}

// A size moves to the next unit only when it is more than half of that unit: 524288 bytes is
// exactly half a megabyte and stays "512 kB", one byte more gives "0.50 MB". kB values have no
// fraction and round ties to even, so 2560 / 1024 = 2.5 gives 2.
TEST(NumberUnit, FormatByteSizeTable) {
  const struct {
    int64_t bytes;
    const char* expected;
  } cases[] = {
      {0, "0 kB"},
      {512, "0 kB"},          // 0.5 rounds to even
      {1000, "1 kB"},
      {1536, "2 kB"},
      {2560, "2 kB"},
      {524288, "512 kB"},
      {524289, "0.50 MB"},
      {1048576, "1.00 MB"},
      {536870912, "512.00 MB"},
      {536870913, "0.50 GB"},
      {int64_t{5} << 40, "5120.00 GB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(FormatByteSize(c.bytes), c.expected);
  }
}

TEST(NumberUnit, IntegerHelpers) {
  EXPECT_EQ(IntPow(2, 10), 1024);
  EXPECT_EQ(IntPow(-3, 3), -27);
  EXPECT_EQ(IntPow(5, 0), 1);
  // A negative exponent is treated like 0; there is no fraction to return.
  EXPECT_EQ(IntPow(5, -2), 1);
  EXPECT_EQ(IntPow(2, 31), INT32_MIN);  // 32-bit wrap
  EXPECT_EQ(IntPow(2, 32), 0);
  // 10^10 less twice 2^32 is 1410065408, the low 32 bits of the true product.
  EXPECT_EQ(IntPow(10, 10), static_cast<int32_t>(1410065408));
  EXPECT_EQ(MinInt(-1, 1), -1);
  EXPECT_EQ(MaxInteger(-1, 1), 1);
  EXPECT_EQ(MinInt64(INT64_MIN, 0), INT64_MIN);
  // Both values have zero in their low 32 bits, so a comparison cut to 32 bits could not order
  // them.
  EXPECT_EQ(MinInt64(int64_t{1} << 40, int64_t{1} << 41), int64_t{1} << 40);
}

// Counts 0 and 32 matter because shifting a 32-bit value by 32 is undefined in C++. A count of 36
// acts as 4, and 255 as 31.
TEST(NumberUnit, BitHelpers) {
  const struct {
    uint32_t value;
    uint8_t count;
    uint32_t left, right;
  } cases[] = {
      {0x80000001u, 1, 0x00000003u, 0xC0000000u},
      {0x12345678u, 0, 0x12345678u, 0x12345678u},
      {0x12345678u, 32, 0x12345678u, 0x12345678u},  // count modulo 32
      {0x12345678u, 36, 0x23456781u, 0x81234567u},
      {0x12345678u, 8, 0x34567812u, 0x78123456u},
      {0xFFFFFFFFu, 255, 0xFFFFFFFFu, 0xFFFFFFFFu},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.value) + " by " + std::to_string(c.count));
    EXPECT_EQ(RotateLeft32(c.value, c.count), c.left);
    EXPECT_EQ(RotateRight32(c.value, c.count), c.right);
  }
  EXPECT_EQ(ByteSwap32(0x12345678u), 0x78563412u);
  EXPECT_EQ(ByteSwap32(0x000000FFu), 0xFF000000u);
}

TEST(NumberUnit, LinearInterpolate) {
  // The arguments are X0, X1, Y0, Y1 and X: a quarter of the way from 0 to 10 gives a quarter of
  // 100.
  EXPECT_DOUBLE_EQ(LinearInterpolate(0, 10, 0, 100, 2.5), 25);
  EXPECT_DOUBLE_EQ(LinearInterpolate(1, 3, 10, 20, 5), 30);  // extrapolates
  EXPECT_DOUBLE_EQ(LinearInterpolate(2, 2, 7, 9, 100), 7);   // X1 = X0 gives Y0
}

TEST(NumberUnit, RandomGeneratorFollowsTheDrand48Recurrence) {
  RandSeed48(0);
  // Seeding puts the seed in the upper 32 bits of the state and 0x330E in the lower 16, so seed 0
  // starts from 0x330E alone. One step multiplies, adds 11 and keeps 48 bits.
  const uint64_t expected = (0x330EULL * 0x5DEECE66DULL + 11) & ((uint64_t{1} << 48) - 1);
  EXPECT_EQ(RandNext48(), expected);

  RandSeed48(12345);
  EXPECT_EQ(RandFloat48(1.0), 0.22532851279629895);

  // Against the C library's drand48 family, seeds of every sign.
  for (int32_t seed : {12345, 0, 1, -1, 2147483647, INT32_MIN, 987654321}) {
    SCOPED_TRACE(seed);
    RandSeed48(seed);
    srand48(seed);
    for (int i = 0; i < 1000; ++i) {
      // Each draw advances both generators by one step. Alternating the two kinds of draw checks
      // the raw state and its scaling to a double within one sequence; shifting the 48-bit state
      // by 17 leaves the 31 bits that lrand48 returns.
      if (i % 2)
        ASSERT_EQ(RandFloat48(1.0), drand48());
      else
        ASSERT_EQ(RandNext48() >> 17, static_cast<uint64_t>(lrand48()));  // lrand48: top 31 bits
    }
  }
  RandSeed48(99);
  const double scaled = RandFloat48(50.0);
  // Seeding again repeats the same draw, so the two results differ only by the factor.
  RandSeed48(99);
  EXPECT_DOUBLE_EQ(scaled, RandFloat48(1.0) * 50.0);
  EXPECT_GE(scaled, 0.0);
  EXPECT_LT(scaled, 50.0);
}

}  // namespace
}  // namespace qz
