// Base64 of RFC 4648 (the MIME alphabet "A-Za-z0-9+/" with "=" padding):
// encoding without line breaks, a tolerant decoder for that alphabet and for
// the uuencode alphabet, and whole files encoded into CRLF-ended lines of 72
// characters.
//
// The decoder skips every character outside the chosen alphabet (blanks, line
// breaks, "=", bytes 0x80 and above), so missing padding and wrapped text are
// accepted; it never fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "base/StringUnit.h"

namespace qz {

// Result := the Base64 of Data, 4 * ((n + 2) / 3) characters, padded with "=".
void Base64Encode(const std::string& Data, std::string& Result);
inline std::string Base64Encode(const std::string& Data) {
  std::string r;
  Base64Encode(Data, r);
  return r;
}

// Base64 decoded a piece at a time (the lines of a message part, say): the
// text may be cut anywhere, also inside a group of four; the values a group
// still lacks are carried to the next piece. Feeding the pieces of a text in
// order and then Finish gives what Base64Decode gives for the whole text.
class TBase64Decoder {
 public:
  explicit TBase64Decoder(bool UUAlphabet = false) : FUUAlphabet(UUAlphabet) {}
  // Appends to Out the bytes of the groups Text completes.
  void Decode(std::string_view Text, std::string& Out);
  // The same into Out, which has room for Size / 4 * 3 + 3 bytes; returns
  // the end of the bytes written.
  char* Decode(const char* Text, size_t Size, char* Out);
  // Appends the bytes of an unfinished last group (3 values give 2 bytes, 2
  // give 1, a lone one nothing) and starts afresh for another text.
  void Finish(std::string& Out);
  // The same into Out, which has room for 2 bytes; returns their end.
  char* Finish(char* Out);

 private:
  bool FUUAlphabet;
  uint32_t FAcc = 0;  // the values of the unfinished group, 6 bits each
  int FPending = 0;   // how many
};

// Result := the bytes of Text. Every 4 alphabet characters give 3 bytes; at
// the end 3 give 2 bytes, 2 give 1 byte and a lone one gives nothing. With
// UUAlphabet the uuencode alphabet is used ("`" = 0, "!".."_" = 1..63).
void Base64Decode(const std::string& Text, bool UUAlphabet, std::string& Result);
inline std::string Base64Decode(const std::string& Text, bool UUAlphabet = false) {
  std::string r;
  Base64Decode(Text, UUAlphabet, r);
  return r;
}

// Encodes the whole file FileName in lines of 72 characters, each ended by
// CRLF (blocks of 2160 bytes, 40 lines per full block). With Buffer the text
// replaces *Buffer; otherwise it is appended to *Output, which is flushed.
// False when the file cannot be opened (then *Buffer is left empty). The
// file is opened read-only through ResetU: with UTF8Name the name is UTF-8,
// else it is in the system code page. A read or close error after opening
// raises EInOutError.
bool FileToBase64(std::ostream* Output, const TShortString& FileName, std::string* Buffer, bool UTF8Name);

}  // namespace qz
