/*
 * Turns mail text into and out of its encoded forms and picks parameters and addresses out of
 * header values. QEncode and QPDecode serve both body text and, with QMode, header words;
 * DecodeTransfer and EncodeTransfer choose a body codec by number. EncodeHeaderWord cuts long text
 * into several encoded words, and DecodeHeaderWords joins them again. Address lists are split,
 * have their names encoded one by one and are put together again, while the single-address
 * routines all end in ExtractLongAddress. The only shared data is constant, so the routines can be
 * called in any order.
 */
#include "base/MimeUnit.h"

#include <algorithm>

#include "base/Base64.h"
#include "base/CharsetUnit.h"
#include "platform/rtl/AnsiText.h"

namespace qz {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
int HexValue(char c) {  // a non-hex character counts as 0
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}
bool IsAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
// The cast is needed because char may be signed, in which case no char would compare as 0x80 or
// more.
bool HasHighBytes(const std::string& s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}
// Folds ASCII letters only, so the bytes of UTF-8 characters are compared unchanged and no locale
// plays a part.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool IsWhite(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Position of Key in Text at or after From, ignoring ASCII case; npos if none.
size_t FindNoCase(const std::string& Text, const std::string& Key, size_t From) {
  // An empty Key counts as not found; otherwise it would match at every position.
  if (Key.empty() || Text.size() < Key.size()) return std::string::npos;
  for (size_t i = From; i + Key.size() <= Text.size(); ++i) {
    size_t k = 0;
    while (k < Key.size() && Lower(Text[i + k]) == Lower(Key[k])) ++k;
    if (k == Key.size()) return i;
  }
  return std::string::npos;
}

// Being constexpr, this lets the table below be filled at compile time, ready before any run-time
// initialization.
constexpr bool AddressCharOf(int c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  for (char s : std::string_view("!#$%&'*+-./=?@^_`{|}~"))
    if (c == s) return true;
  return false;
}

// The encoded-word text of one piece, for EncodeHeaderWord.
std::string EncodePiece(const std::string& piece, uint8_t Code) {
  return Code == 0 ? Base64Encode(piece) : QEncode(piece, true);
}

// Length of the character starting at s[i] when the charset is UTF-8 (1 for
// anything that is not a well-formed lead byte with its continuations).
size_t Utf8CharLength(const std::string& s, size_t i) {
  // The lead byte gives the length: C3 A9 gives 2, since C3 lies between C0 and DF. A character
  // cut off by the end of the text, or with a wrong continuation byte, counts as 1, so a caller's
  // loop still moves forward.
  const auto c = static_cast<unsigned char>(s[i]);
  size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  if (i + n > s.size()) return 1;
  for (size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  return n;
}

}  // namespace

// One entry for each byte value, four blocks of 64. Index it with an unsigned char, since a
// negative char would read before the table.
constinit const bool IsAddressChar[256] = {
#define QZ_A(i) AddressCharOf(i)
#define QZ_A8(i) QZ_A(i), QZ_A(i + 1), QZ_A(i + 2), QZ_A(i + 3), QZ_A(i + 4), QZ_A(i + 5), QZ_A(i + 6), QZ_A(i + 7)
#define QZ_A64(i) QZ_A8(i), QZ_A8(i + 8), QZ_A8(i + 16), QZ_A8(i + 24), QZ_A8(i + 32), QZ_A8(i + 40), \
                  QZ_A8(i + 48), QZ_A8(i + 56)
    QZ_A64(0), QZ_A64(64), QZ_A64(128), QZ_A64(192)
#undef QZ_A64
#undef QZ_A8
#undef QZ_A
};

// ---- transfer encodings -------------------------------------------------

std::string DecodeTransfer(uint8_t Code, const std::string& Text) {
  // Cases 2 and 3 add a CRLF, so Text is taken as one line without its line end. The base64 cases
  // add none, and an unknown code gives an empty string.
  switch (Code) {
    case 0: return Base64Decode(Text, false);
    case 1: return Base64Decode(Text, true);
    case 2: return Text + "\r\n";
    case 3: return QPDecode(Text, false);
    default: return std::string();
  }
}

// Codes other than 0 and 3 return the text as it is, without the CRLF that DecodeTransfer adds.
std::string EncodeTransfer(uint8_t Code, const std::string& Text) {
  switch (Code) {
    case 0: return Base64Encode(Text);
    case 3: return QEncode(Text, false);
    default: return Text;
  }
}

// Writes no soft line breaks, so the result stays on one line and can grow to three times the
// input; CR and LF come out as =0D and =0A.
std::string QEncode(const std::string& Text, bool QMode) {
  std::string out;
  out.reserve(Text.size() + Text.size() / 2);
  for (char ch : Text) {
    const auto c = static_cast<unsigned char>(ch);
    // "=" starts an escape and "?" would end an encoded word early. In QMode "_" stands for a
    // blank, so a real "_" must be escaped, as =5F.
    if (c < 0x20 || c >= 0x80 || c == '=' || c == '?' || (QMode && c == '_')) {
      out += '=';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else if (QMode && c == ' ') {
      out += '_';
    } else {
      out += ch;
    }
  }
  return out;
}

// Without QMode, Text is handled as one line and gets a CRLF: "abc" gives "abc" + CRLF. A last "="
// is a soft break that takes this CRLF away again, so "abc=" gives "abc" and the next line can
// follow directly. In QMode nothing is added and "_" becomes a blank first.
std::string QPDecode(const std::string& Text, bool QMode) {
  std::string src = Text;
  if (QMode)
    std::replace(src.begin(), src.end(), '_', ' ');
  else
    src += "\r\n";
  // The text is walked from its end, so what one "=" produces is never read
  // again as input. `rev` holds the already handled tail, reversed: its last
  // byte is the one right after the current position.
  std::string rev;
  rev.reserve(src.size());
  // Gives -1 past the end of the text, which no byte can equal because bytes are read as 0 to 255.
  auto peek = [&rev](size_t k) -> int {  // k-th byte after the current one
    return k < rev.size() ? static_cast<unsigned char>(rev[rev.size() - 1 - k]) : -1;
  };
  for (size_t i = src.size(); i-- > 0;) {
    if (src[i] != '=') {
      rev += src[i];
      continue;
    }
    // Soft break: "=" + optional blanks/TABs + a line end or the end of the text.
    size_t k = 0;
    while (peek(k) == ' ' || peek(k) == '\t') ++k;
    const int after = peek(k);
    if (after == -1 || after == '\r' || after == '\n') {
      // Removes the blanks and one line end from the tail: for "=", a blank and CRLF, k is 1 and
      // drop is 3. At the end of the text only the blanks go.
      size_t drop = k;
      if (after == '\r') drop += peek(k + 1) == '\n' ? 2 : 1;
      else if (after == '\n') drop += 1;
      rev.resize(rev.size() - drop);
      continue;
    }
    const int next = peek(0);
    if (next == ' ') {
      // The tail is reversed, so LF goes in before CR to come out as CRLF. The blank itself stays
      // in the text.
      rev += '\n';
      rev += '\r';
    } else if (next >= 0 && IsAlnum(static_cast<char>(next))) {
      // For "=C3" the value is 12 * 16 + 3 = 195. When the text ends after one digit, that digit
      // alone is the value.
      int value = HexValue(static_cast<char>(next));
      size_t used = 1;
      if (peek(1) != -1) {
        value = value * 16 + HexValue(static_cast<char>(peek(1)));
        used = 2;
      }
      rev.resize(rev.size() - used);
      rev += static_cast<char>(value);
    } else {
      // Before any other character the "=" is ordinary text and is kept.
      rev += '=';
    }
  }
  std::reverse(rev.begin(), rev.end());
  return rev;
}

// ---- encoded words --------------------------------------------------------

std::string EncodeHeaderWord(const std::string& Text, const std::string& Charset, uint8_t Code) {
  if (Code != 0 && Code != 3) return std::string();
  const std::string charset = Charset.empty() ? std::string("utf-8") : Charset;
  const std::string head = "=?" + charset + (Code == 0 ? "?B?" : "?Q?");
  // With "utf-8" the head has 10 characters, which leaves 75 - 10 - 2 = 63. The test keeps the
  // unsigned subtraction from wrapping for a very long charset name; room is then 0 and each
  // character gets a word of its own.
  const size_t room = head.size() + 2 < 75 ? 75 - head.size() - 2 : 0;  // for the encoded text
  const std::string norm = platform::LowerCase(charset);
  const bool utf8 = norm == "utf-8" || norm == "utf8";

  std::string out;
  auto emit = [&](const std::string& piece) {
    if (!out.empty()) out += ' ';
    out += head + EncodePiece(piece, Code) + "?=";
  };
  if (Text.empty()) {
    emit(Text);
    return out;
  }
  std::string piece;
  size_t pieceLen = 0;  // encoded length of piece
  size_t i = 0;
  while (i < Text.size()) {
    // Steps by whole UTF-8 characters, so none is split between two words, each of which is
    // decoded and converted alone. Other charsets go byte by byte.
    const size_t n = utf8 ? Utf8CharLength(Text, i) : 1;
    const std::string ch = Text.substr(i, n);
    // Base64 length depends on the whole piece because of its padding, so it is worked out anew; Q
    // lengths simply add up. With room 63, a base64 word holds up to 45 bytes (60 characters). A
    // 2-byte character after 44 bytes would need 64 and moves to the next word.
    const size_t grown = Code == 0 ? 4 * ((piece.size() + n + 2) / 3) : pieceLen + QEncode(ch, true).size();
    // The test for an empty piece lets a character longer than room into a word alone; without it
    // the loop would never advance.
    if (grown > room && !piece.empty()) {
      emit(piece);
      piece.clear();
      pieceLen = 0;
      continue;  // the character starts the next word
    }
    piece += ch;
    pieceLen = grown;
    i += n;
  }
  emit(piece);
  return out;
}

std::string EncodeHeaderText(const std::string& Text) {
  return HasHighBytes(Text) ? EncodeHeaderWord(Text, "utf-8", 0) : Text;
}

// Takes words off the front of rest one at a time, adding the text before each one and then the
// decoded word to result. What is left when no complete word follows is added at the end.
std::string DecodeHeaderWords(const std::string& Text, uint8_t Mode, bool ConvertRest) {
  std::string rest = TrimBlanksRight(Text);
  std::string result;
  if (rest.empty()) return result;
  for (;;) {
    const size_t start = rest.find("=?");
    if (start == std::string::npos) {
      if (ConvertRest && HasHighBytes(rest)) rest = IconvConvert("", "utf-8//ignore", rest);
      break;
    }
    // Three "?" after "=?": end of charset, end of the encoding letter, and
    // the one that, followed by "=", ends the word.
    const size_t q1 = rest.find('?', start + 2);
    const size_t q2 = q1 == std::string::npos ? q1 : rest.find('?', q1 + 1);
    const size_t q3 = q2 == std::string::npos ? q2 : rest.find('?', q2 + 1);
    // An incomplete word stops the decoding, and everything from the text before it onward is kept
    // as it stands.
    if (q3 == std::string::npos || q3 + 1 >= rest.size() || rest[q3 + 1] != '=') break;
    std::string prefix = rest.substr(0, start);
    const std::string charset = rest.substr(start + 2, q1 - start - 2);
    const std::string letter = rest.substr(q1 + 1, q2 - q1 - 1);
    std::string word = rest.substr(q2 + 1, q3 - q2 - 1);
    rest.erase(0, q3 + 2);

    // With any other encoding letter the word's text is left undecoded, but the charset conversion
    // below still applies.
    if (letter == "Q" || letter == "q")
      word = QPDecode(word, true);
    else if (letter == "B" || letter == "b")
      word = Base64Decode(word, false);
    // Mode 2 keeps the decoded bytes in the word's own charset, Mode 1 converts them to UTF-8 and
    // then ANSI, and other modes stop at UTF-8.
    if (!charset.empty() && Mode != 2) {
      word = IconvConvert(charset, "utf-8", word);
      if (Mode == 1) word = platform::Utf8ToAnsi(word);
    }
    // A single blank between two words only separates them, as EncodeHeaderWord writes it, so it
    // is dropped. Longer text between words keeps its blanks.
    if (!result.empty() && prefix == " ") prefix.clear();
    result += prefix;
    result += word;
  }
  result += rest;
  return result;
}

std::string GetHeaderParam(const std::string& Name, const std::string& Value, char Sep, bool WordStart) {
  const std::string key = Name + "=";
  size_t pos = 0;
  size_t hit = std::string::npos;
  while ((hit = FindNoCase(Value, key, pos)) != std::string::npos) {
    // With WordStart, a hit inside a longer name is passed over: looking for "name" in
    // "attachment; filename=a; name=b" skips the hit after "file" and finds the second one, giving
    // "b".
    if (!WordStart || hit == 0) break;
    const char before = Value[hit - 1];
    if (IsWhite(before) || before == ',' || before == ':' || before == ';') break;
    pos = hit + 1;
  }
  if (hit == std::string::npos) return std::string();
  const std::string rest = Trim(Value.substr(hit + key.size()));
  // Quoted values are handled before the search for Sep, so a Sep inside the quotes does not cut
  // them.
  if (!rest.empty() && rest[0] == '"') return GetToken(rest, 1, '"');
  // Without a Sep the find gives npos and the whole rest is the value.
  std::string v = Trim(rest.substr(0, rest.find(Sep)));
  v.erase(std::remove(v.begin(), v.end(), '"'), v.end());
  return v;
}

// ---- addresses --------------------------------------------------------------

std::string StripParenComments(const std::string& Text, bool RemoveBlanks) {
  // Each pass shortens the text or leaves the loop, so it ends for any input. "x (note)" becomes
  // "x " and, with RemoveBlanks, "x".
  std::string s = Text;
  for (;;) {
    const size_t open = s.find('(');
    if (open == std::string::npos) break;
    const size_t close = s.find(')');
    if (close == std::string::npos) {
      s.erase(open, 2);  // an unclosed "(" goes with the character after it
      continue;
    }
    // Here the unsigned length below would wrap around, so the rest is left as it is.
    if (close < open) break;
    s.erase(open, close - open + 1);
  }
  if (RemoveBlanks) {
    s.erase(std::remove(s.begin(), s.end(), ' '), s.end());
    s = Trim(s);
  }
  return s;
}

std::string FilterAddressChars(const std::string& Text) {
  std::string out;
  out.reserve(Text.size());
  for (char c : Text)
    if (IsAddressChar[static_cast<unsigned char>(c)]) out += c;
  return out;
}

// The source is shortened before the search, so an address that starts beyond the short string
// limit is not found; ExtractLongAddress has no such limit.
TShortString ExtractAddress(const TShortString& Source, bool NoBrackets, bool AllowComment, bool Filter) {
  return ShortStr(ExtractLongAddress(ShortStr(Source), NoBrackets, AllowComment, Filter));
}

std::string ExtractLongAddress(const std::string& src, bool NoBrackets, bool AllowComment, bool Filter) {
  std::string addr;
  // The last "<" counts, so one inside a display name before the address does no harm. Without a
  // ">" after it the address is empty, which gives "<>" when brackets are wanted.
  const size_t lt = src.rfind('<');
  if (lt != std::string::npos) {
    const size_t gt = src.find('>', lt + 1);
    addr = gt == std::string::npos ? std::string() : Trim(src.substr(lt + 1, gt - lt - 1));
  } else if (AllowComment && (src.find('(') != std::string::npos || src.find(' ') != std::string::npos)) {
    addr = StripParenComments(src, true);
  } else {
    addr = src;
  }
  // One trailing dot is dropped, before the brackets are put on.
  if (!addr.empty() && addr.back() == '.') addr.pop_back();
  if (Filter) addr = FilterAddressChars(addr);
  if (!NoBrackets) addr = "<" + addr + ">";
  return addr;
}

// Splits at the first "@". Without one the domain is empty, while AddressUser returns the whole
// address; only the domain is lower-cased.
TShortString AddressDomain(const TShortString& Address) {
  const std::string bare = ExtractAddress(Address, true, false, false);
  const size_t at = bare.find('@');
  return at == std::string::npos ? std::string() : platform::LowerCase(bare.substr(at + 1));
}

TShortString AddressUser(const TShortString& Address) {
  const std::string bare = ExtractAddress(Address, true, false, false);
  return bare.substr(0, bare.find('@'));
}

// Each item adds one entry to both lists, with an empty name when it has no "<", so the same index
// belongs together in both. The lists are appended to, not cleared, and either may be null.
void SplitAddressList(const std::string& Text, TStringList* Addresses, TStringList* Names) {
  if (Text.empty()) return;
  auto add = [&](const std::string& item) {
    const size_t lt = item.rfind('<');
    std::string name, address;
    if (lt != std::string::npos) {
      name = Trim(item.substr(0, lt));
      address = item.substr(lt);
    } else {
      address = item;
    }
    if (Addresses != nullptr) Addresses->Add(address);
    if (Names != nullptr) Names->Add(name);
  };
  bool quoted = false;
  std::string item;
  for (char c : Text) {
    // Quotes stay in the item; they only keep a "," or ";" between them from splitting it.
    if (c == '"') quoted = !quoted;
    if (!quoted && (c == ',' || c == ';')) {
      add(item);
      item.clear();
    } else {
      item += c;
    }
  }
  // The last item has no separator after it. Text that ends with one therefore adds an empty
  // entry.
  add(item);
}

std::string EncodeAddressList(const std::string& Text) {
  if (!HasHighBytes(Text)) return Text;
  TStringList addresses, names;
  SplitAddressList(Text, &addresses, &names);
  std::string out;
  for (int32_t i = 0; i < addresses.Count(); ++i) {
    // Only the name is encoded, and the address keeps its brackets. Trim removes the blank left in
    // front when the name is empty.
    out += Trim(EncodeHeaderText(names[i]) + " " + addresses[i]);
    out += "; ";
  }
  // Drops the last "; ". The result is joined with ";" even where the input used ",".
  if (out.size() >= 2) out.resize(out.size() - 2);
  return out;
}

// ---- URL text ----------------------------------------------------------------

std::string URLEncodeText(const std::string& Text) {
  std::string out;
  out.reserve(Text.size() * 3 / 2);
  for (char ch : Text) {
    // "/" is kept so that paths stay readable. A blank becomes %20 and "+" becomes %2B, so
    // URLDecodeText gives the same text back with either KeepPlus setting.
    if (IsAlnum(ch) || ch == '-' || ch == '.' || ch == '/' || ch == '_') {
      out += ch;
    } else {
      const auto c = static_cast<unsigned char>(ch);
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string URLDecodeText(const std::string& Text, bool KeepPlus) {
  std::string out;
  out.reserve(Text.size());
  const size_t n = Text.size();
  for (size_t i = 0; i < n; ++i) {
    const char c = Text[i];
    if (c == '+' && !KeepPlus) {
      // Only a "+" in the input becomes a blank; one that comes from %2B is written by the branch
      // below and stays.
      out += ' ';
    } else if (c == '%' && i + 1 < n && IsHexDigit(Text[i + 1]) && (i + 2 >= n || IsHexDigit(Text[i + 2]))) {
      // Two digits are used when there is room: "%2F" gives 2 * 16 + 15 = 47, a "/". At the very
      // end one digit is enough, so "%4" gives byte 4. A "%" without hex digits after it is copied
      // unchanged.
      if (i + 2 < n) {
        out += static_cast<char>(HexValue(Text[i + 1]) * 16 + HexValue(Text[i + 2]));
        i += 2;
      } else {
        out += static_cast<char>(HexValue(Text[i + 1]));
        i += 1;
      }
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace qz
