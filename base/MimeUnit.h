// Text-level encodings of Internet mail and URLs: the transfer encodings by
// their one-byte code, quoted-printable and the Q encoding, RFC 2047 encoded
// words in both directions (charset conversion through IconvConvert),
// parameters inside header values, percent-encoding of URLs, and bare e-mail
// addresses and their parts.
//
// Transfer-encoding codes (shared with the MIME message reader):
//   0 Base64 ("base64"), 1 uuencode ("x-uuencode", "uuencode"),
//   2 plain (any other value), 3 quoted-printable ("quoted-printable").
// Nothing here raises; a missing charset library leaves every conversion a
// pass-through (encoded words then come back in the charset they were in).
#pragma once

#include <cstdint>
#include <string>

#include "base/StringUnit.h"

namespace qz {

// True for the bytes that may stand in a bare address after filtering:
// letters, digits and ! # $ % & ' * + - . / = ? @ ^ _ ` { | } ~.
extern const bool IsAddressChar[256];

// One line decoded: code 0 Base64, 1 uuencode alphabet, 2 Text + CRLF,
// 3 quoted-printable body line; '' for any other code.
std::string DecodeTransfer(uint8_t Code, const std::string& Text);
// Code 0: Base64 with "=" padding; code 3: QEncode(Text, False); any other
// code: Text unchanged.
std::string EncodeTransfer(uint8_t Code, const std::string& Text);

// Bytes below 0x20, of 0x80 and above, "=" and "?" become "=XX" (upper-case
// hex); in QMode "_" also becomes "=5F" and a blank becomes "_". No soft line
// breaks are inserted.
std::string QEncode(const std::string& Text, bool QMode);
// Without QMode: one quoted-printable body line, returned with CRLF unless it
// ends in a soft break ("=", optionally followed by blanks or TABs, at the end
// of a line), which joins it to the next. "=" + a blank becomes a line break
// before that blank; "=" + a letter or digit is the byte of the two hex
// digits that follow (a non-hex digit counts as 0). With QMode (encoded
// words): "_" is a blank first, no CRLF is added. Reads nothing past the end.
std::string QPDecode(const std::string& Text, bool QMode);

// Text as RFC 2047 encoded words in Charset ('' means "utf-8"): Code 0 "B",
// code 3 "Q". A text that does not fit in one word of 75 characters is split
// into several words (whole UTF-8 characters each when the charset is UTF-8)
// joined by one blank. '' for any other code.
std::string EncodeHeaderWord(const std::string& Text, const std::string& Charset, uint8_t Code);
// A text with a byte of 0x80 or above as UTF-8 "B" words; else Text unchanged.
std::string EncodeHeaderText(const std::string& Text);
// Decodes the encoded words of a header value. Mode 0: to UTF-8; 1: to the
// Windows code page; 2: the decoded bytes as they are. A single blank between
// two encoded words is dropped. With ConvertRest, the text after the last
// word is converted from the Windows code page to UTF-8 when it holds bytes
// of 0x80 or above (characters that do not convert are dropped).
std::string DecodeHeaderWords(const std::string& Text, uint8_t Mode, bool ConvertRest);
// The value of parameter Name (case-insensitive) in a header value such as
// 'text/plain; charset="utf-8"': a quoted value without its quotes, else the
// text up to Sep with double quotes removed; '' when Name is not there. With
// WordStart a hit counts only at the start or after whitespace, ',', ':' or ';'.
std::string GetHeaderParam(const std::string& Name, const std::string& Value, char Sep, bool WordStart);

// The bare address of a "Name <user@host>" text or of a bare address (with
// AllowComment, parenthesised comments and blanks removed); one trailing "."
// dropped; with Filter only address characters kept; wrapped in "<" ">"
// unless NoBrackets (so '' gives '<>').
TShortString ExtractAddress(const TShortString& Source, bool NoBrackets, bool AllowComment, bool Filter);
// ExtractAddress without the short string's cut of Source and result at 255
// (for recipient lists, whose items are not cut).
std::string ExtractLongAddress(const std::string& Source, bool NoBrackets, bool AllowComment, bool Filter);
// Text without its "(...)" comments (see the unit's source for the exact
// rules of unbalanced parentheses); with RemoveBlanks, without any blank and
// trimmed.
std::string StripParenComments(const std::string& Text, bool RemoveBlanks);
// Text with every byte that is not an address character dropped.
std::string FilterAddressChars(const std::string& Text);
// The lower-cased domain after the first "@" of the bare address; '' without "@".
TShortString AddressDomain(const TShortString& Address);
// The bare address before its first "@"; the whole bare address without "@".
TShortString AddressUser(const TShortString& Address);
// Splits a list of addresses at "," and ";" outside double quotes; for each
// item adds the address part ("<...>" to the end of the item, or the whole
// item) to Addresses and the display name before it (trimmed) to Names.
// Either list may be nullptr.
void SplitAddressList(const std::string& Text, TStringList* Addresses, TStringList* Names);
// An address list with 8-bit display names rebuilt with encoded names,
// items joined by "; ". A text without bytes of 0x80 and above is returned.
std::string EncodeAddressList(const std::string& Text);

// Letters, digits, "-", ".", "/" and "_" stay; every other byte is "%XX".
std::string URLEncodeText(const std::string& Text);
// "%XX" decoded to its byte (also "%00"); a "%" with one hex digit before
// the end decodes that digit; any other "%" stays. Unless KeepPlus, "+" is a
// blank.
std::string URLDecodeText(const std::string& Text, bool KeepPlus);

}  // namespace qz
