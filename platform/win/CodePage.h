// The system's 8-bit code page (CP1252, "ANSI") and UTF-8 against UTF-16.
// CP1252 goes through iconv; its five undefined bytes 0x81, 0x8D, 0x8F, 0x90
// and 0x9D map to U+0081 .. U+009D and back, as Windows maps them, so every
// byte string survives a round trip. A UTF-16 character the code page lacks
// becomes '?' (the default character) and sets *usedDefault.
// Invalid UTF-8 bytes and unpaired surrogates become U+FFFD.
#pragma once

#include <string>

#include "platform/win/WinTypes.h"

namespace qz::platform {

constexpr UINT CP_ACP = 0;       // the system code page, 1252
constexpr UINT CP_UTF8 = 65001;  // UTF-8

// The system code page number: 1252.
UINT GetACP();

// Text in `codePage` (CP_ACP, 1252 or CP_UTF8) to UTF-16; any other code
// page gives '' with ERROR_INVALID_PARAMETER.
std::u16string MultiByteToWideChar(UINT codePage, const std::string& text);
// UTF-16 to `codePage`; `usedDefault`, when given, tells whether a character
// was replaced by '?' (always False for UTF-8).
std::string WideCharToMultiByte(UINT codePage, const std::u16string& text, bool* usedDefault = nullptr);

// Shorthands used by the ANSI ("A") variants of the file calls.
std::u16string AnsiToWide(const std::string& text);
std::string WideToAnsi(const std::u16string& text, bool* usedDefault = nullptr);
std::u16string Utf8ToWide(const std::string& text);
std::string WideToUtf8(const std::u16string& text);

}  // namespace qz::platform
