// Conversions between numbers and text (decimal, hexadecimal, byte counts),
// a tolerant decimal parser, integer and bit helpers for the digests and
// ciphers, linear interpolation, and the drand48-style 48-bit random
// generator (the only state: one process-wide 48-bit value, no lock).
// None of these routines raises; texts returned are the caller's.
#pragma once

#include <cstdint>
#include <string>

#include "base/StringUnit.h"

namespace qz {

// The runtime's tolerant integer reader: leading blanks (spaces only), one
// sign, a "$", "x" or "0x" hexadecimal prefix (either case), then digits.
// Reading stops at the first other character or before an overflow and the
// value read so far is returned with its sign ("-12a" gives -12); 0 when no
// digit was read. Eight hex digits fill the 32 bits ("$FFFFFFFF" is -1).
// With Wide the same reading is done on 64 bits and the low 32 bits are
// returned.
int32_t TextToNum(const std::string& Text, bool Wide = false);
// The decimal number Text starts with: digits, after one '-' or '+' when
// AllowSign; nothing is skipped before them and there is no hexadecimal
// prefix. Reading stops at the first other character or before a digit that
// would take the value past Max (Max + 1 for a negative number), and the
// value read so far is returned with its sign ("-12a" gives -12); 0 when no
// digit was read or Max is negative.
int64_t LeadingDecimal(const std::string& Text, bool AllowSign = true, int64_t Max = INT64_MAX);
// Decimal value of Text: an optional leading '-', integer digits, the
// decimal separator (the first '.', or when there is none the first ','),
// fraction digits of any number, and an optional exponent ("1.5e3" gives
// 1500). Reading stops at the first character that does not fit; what stands
// before the separator is read up to its first non-digit ("1,000.5" gives
// 1.5). 0 for a text without digits; an exponent past the double range gives
// infinity (or 0 when negative).
double TextToFloatAny(const std::string& Text);
// True when Text is not empty and all of it is hexadecimal digits.
bool IsHexText(const std::string& Text);
// True with Value when Text is one to nine decimal digits and nothing else
// (no sign, no blank); False otherwise.
bool ReadPlainDecimal(const std::string& Text, int32_t& Value);
// 0..15 for a hexadecimal digit, 0 for any other character.
uint8_t HexDigitValue(char Ch);
// value * 16 + digit over all characters (non-hex characters count as 0),
// wrapping at 32 bits.
int32_t HexTextToInt(const std::string& Text);
// Upper-case hexadecimal without leading zeros (a negative value gives eight
// digits); unless NoPad an odd number of digits gets a leading '0'.
std::string IntToHexText(int32_t Value, bool NoPad);
// Exactly eight upper-case hexadecimal digits.
TShortString IntToHex8(int32_t Value);
// Two hexadecimal digits per byte, lower case unless UpperCaseDigits.
std::string BytesToHexText(const std::string& Data, bool UpperCaseDigits);
// Length(Hex) div DigitsPerByte bytes, each the low byte of HexTextToInt of
// its group of digits; '' when DigitsPerByte is not positive.
std::string HexTextToBytes(const std::string& Hex, int32_t DigitsPerByte);
// Digits > 0: fixed notation with that many decimals and DecimalSeparator
// (ties away from zero); otherwise the value rounded half to even.
std::string FloatToTextDigits(double Value, int32_t Digits);
// "N kB" below 524289 bytes (rounded half to even), then "N.NN MB" below
// 536870913 bytes, else "N.NN GB".
std::string FormatByteSize(int64_t Bytes);

// Base^Exp by repeated multiplication, wrapping at 32 bits; 1 when Exp <= 0.
int32_t IntPow(int32_t Base, int32_t Exp);
int32_t MinInt(int32_t A, int32_t B);
int32_t MaxInteger(int32_t A, int32_t B);
int64_t MinInt64(int64_t A, int64_t B);
// 32-bit rotations; Count is taken modulo 32.
uint32_t RotateLeft32(uint32_t Value, uint8_t Count);
uint32_t RotateRight32(uint32_t Value, uint8_t Count);
// The four bytes in reverse order.
uint32_t ByteSwap32(uint32_t Value);
// Y0 + (X - X0) * (Y1 - Y0) / (X1 - X0); Y0 when X1 = X0.
double LinearInterpolate(double X0, double X1, double Y0, double Y1, double X);

// State := Seed * 65536 + 0x330E (the seed's 32 bits become the high bits).
// Before the first seed the state is 0.
void RandSeed48(int32_t Seed);
// State := (State * 0x5DEECE66D + 11) mod 2^48; returns the new state.
uint64_t RandNext48();
// Advances the state and returns State / 2^48 * Range, in [0, Range).
double RandFloat48(double Range);

}  // namespace qz
