/*
 * Compares, parses and prints GUIDs and gives the English text for known HRESULT codes. Parsing
 * checks the fixed frame of the text first and then reads the hex digits group by group through
 * one helper; printing writes the same layout back in upper case. Apart from the constant
 * interface IDs nothing is shared, so the functions may be called in any order.
 */
#include "platform/com/ComTypes.h"

#include <cstdio>
#include <cstring>
#include <tuple>

namespace qz::platform {

bool operator==(const GUID& a, const GUID& b) {
  return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
         std::memcmp(a.Data4, b.Data4, sizeof a.Data4) == 0;
}

// Orders by the numeric fields first and then by the bytes of Data4 as unsigned values, so two
// GUIDs are equivalent here exactly when operator== holds. It is also the order of their
// GUIDToString texts.
bool operator<(const GUID& a, const GUID& b) {
  if (a.Data1 != b.Data1) return a.Data1 < b.Data1;
  if (a.Data2 != b.Data2) return a.Data2 < b.Data2;
  if (a.Data3 != b.Data3) return a.Data3 < b.Data3;
  return std::memcmp(a.Data4, b.Data4, sizeof a.Data4) < 0;
}

namespace {

// The value 0 to 15 of a hex digit of either case; -1 for any other character, which ReadHex takes
// as its stop sign.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads `digits` hex digits at text[pos]; False when one is not a hex digit.
bool ReadHex(const std::string& text, size_t pos, int digits, uint32_t& value) {
  // The caller guarantees that pos + digits lies within the text. Eight digits are the most that
  // fit in the 32-bit value.
  value = 0;
  for (int i = 0; i < digits; ++i) {
    int v = HexValue(text[pos + i]);
    if (v < 0) return false;
    // Most significant digit first: "1F" gives 1, then 1 * 16 + 15 = 31.
    value = value * 16 + static_cast<uint32_t>(v);
  }
  return true;
}

}  // namespace

// The length of 38 is two braces, four hyphens and 32 digits. It is tested first, so every fixed
// index below is inside the text.
bool TryStringToGUID(const std::string& text, GUID& out) {
  // {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}
  if (text.size() != 38 || text[0] != '{' || text[37] != '}' || text[9] != '-' || text[14] != '-' ||
      text[19] != '-' || text[24] != '-')
    return false;
  // Filled apart from `out`, so a bad digit late in the text leaves the caller's GUID as it was.
  GUID g;
  uint32_t v = 0;
  if (!ReadHex(text, 1, 8, v)) return false;
  g.Data1 = v;
  if (!ReadHex(text, 10, 4, v)) return false;
  // Four hex digits give at most 0xFFFF, so the cast loses nothing.
  g.Data2 = static_cast<uint16_t>(v);
  if (!ReadHex(text, 15, 4, v)) return false;
  g.Data3 = static_cast<uint16_t>(v);
  // The fourth group is the first two bytes of Data4, at positions 20 and 22; position 24 is the
  // hyphen.
  for (int i = 0; i < 2; ++i) {
    if (!ReadHex(text, 20 + 2 * i, 2, v)) return false;
    g.Data4[i] = static_cast<uint8_t>(v);
  }
  // The last group is the other six bytes, at positions 25, 27 and so on to 35; the closing brace
  // is at 37.
  for (int i = 0; i < 6; ++i) {
    if (!ReadHex(text, 25 + 2 * i, 2, v)) return false;
    g.Data4[2 + i] = static_cast<uint8_t>(v);
  }
  out = g;
  return true;
}

GUID StringToGUID(const std::string& text) {
  GUID g;
  // The result can be ignored because a failed parse leaves g with its all-zero defaults.
  TryStringToGUID(text, g);
  return g;
}

std::string GUIDToString(const GUID& g) {
  // The text takes 38 characters and the terminating zero, 39 in all.
  char buf[40];
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2,
                g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                g.Data4[7]);
  return buf;
}

const GUID GUID_NULL{};
// Printed by GUIDToString as {00000000-0000-0000-C000-000000000046}.
const IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_IDispatch = {0x00020400, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_IConnectionPointContainer = {0xB196B284, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
const IID IID_IConnectionPoint = {0xB196B286, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};

std::string HResultText(HRESULT hr) {
  // HRESULT is signed and failure codes are negative, so the switch works on the unsigned value to
  // match labels such as 0x80004001.
  switch (static_cast<uint32_t>(hr)) {
    case 0: return "The operation completed successfully";
    case 0x80004001: return "Not implemented";
    case 0x80004002: return "No such interface supported";
    case 0x80004003: return "Invalid pointer";
    case 0x80004004: return "Operation aborted";
    case 0x80004005: return "Unspecified error";
    case 0x8000FFFF: return "Catastrophic failure";
    case 0x80070005: return "Access is denied";
    case 0x8007000E: return "Not enough storage is available to complete this operation";
    case 0x80070057: return "The parameter is incorrect";
    case 0x800401F0: return "CoInitialize has not been called";
    case 0x800401F3: return "Invalid class string";
    case 0x80040154: return "Class not registered";
    case 0x80040110: return "Class does not support aggregation (or class object is remote)";
    // MAPI_E_LOGON_FAILED has this same number, so it gets the class factory's text as well.
    case 0x80040111: return "ClassFactory cannot supply requested class";
    case 0x80010106: return "Cannot change thread mode after it is set";
    case 0x8001010E: return "The application called an interface that was marshalled for a different thread";
    case 0x80020003: return "Member not found";
    case 0x80020004: return "Parameter not found";
    case 0x80020005: return "Type mismatch";
    case 0x80020006: return "Unknown name";
    case 0x80020009: return "Exception occurred";
    case 0x8002000A: return "Out of present range";
    case 0x8002000B: return "Invalid index";
    case 0x8002000E: return "Invalid number of parameters";
    case 0x8002000F: return "Parameter not optional";
    case 0x80040200: return "Not connected";
    case 0x80040202: return "Cannot connect";
    case 0x8004010F: return "The operation failed. An object could not be found";
    case 0x80040605: return "MAPI is not initialized";
    // Success codes other than S_OK, such as S_FALSE, also end here.
    default: return "";
  }
}

}  // namespace qz::platform
