// Conversions between numbers and text (decimal, hexadecimal, byte counts),
// a tolerant decimal parser, integer and bit helpers for the digests and
// ciphers, linear interpolation, and the drand48-style 48-bit random
// generator (the only state: one process-wide 48-bit value, no lock).
// None of these routines raises.
#pragma once

#include <cstdint>
#include <string>

#include "base/StringUnit.h"

namespace qz {

// The runtime's tolerant integer reader (leading blanks, sign, "$"/"x"/"0x"
// hex prefixes); a text cut short gives the digits read so far.
int32_t TextToNum(const std::string& Text, bool Wide = false);
double TextToFloatAny(const std::string& Text);
bool IsHexText(const std::string& Text);
uint8_t HexDigitValue(char Ch);
int32_t HexTextToInt(const std::string& Text);
std::string IntToHexText(int32_t Value, bool NoPad);
TShortString IntToHex8(int32_t Value);
std::string BytesToHexText(const std::string& Data, bool UpperCaseDigits);
std::string HexTextToBytes(const std::string& Hex, int32_t DigitsPerByte);
std::string FloatToTextDigits(double Value, int32_t Digits);
std::string FormatByteSize(int64_t Bytes);

int32_t IntPow(int32_t Base, int32_t Exp);
int32_t MinInt(int32_t A, int32_t B);
int32_t MaxInteger(int32_t A, int32_t B);
int64_t MinInt64(int64_t A, int64_t B);
uint32_t RotateLeft32(uint32_t Value, uint8_t Count);
uint32_t RotateRight32(uint32_t Value, uint8_t Count);
uint32_t ByteSwap32(uint32_t Value);
double LinearInterpolate(double X0, double X1, double Y0, double Y1, double X);

void RandSeed48(int32_t Seed);
uint64_t RandNext48();
double RandFloat48(double Range);

}  // namespace qz
