/*
 * Converts strings between CP1252 or UTF-8 and UTF-16. The two dispatchers at the end choose a
 * converter by code page. The CP1252 pair runs on iconv with UTF-16LE byte strings in between and
 * handles by hand what iconv will not map, while the UTF-8 pair is written out here and needs no
 * library. Bad input never stops a conversion: it is replaced and the work goes on behind it.
 */
#include "platform/win/CodePage.h"

#include <iconv.h>

#include <cerrno>
#include <cstring>

namespace qz::platform {

namespace {

bool IsUndefined1252(unsigned char c) { return c == 0x81 || c == 0x8D || c == 0x8F || c == 0x90 || c == 0x9D; }

// One conversion descriptor per call: iconv_t is not safe across threads.
class Converter {
 public:
  Converter(const char* to, const char* from) : FCd(iconv_open(to, from)) {}
  ~Converter() {
    if (Ok()) iconv_close(FCd);
  }
  // A copy would close the same descriptor a second time.
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  bool Ok() const { return FCd != reinterpret_cast<iconv_t>(-1); }
  // Converts as much as possible; returns the iconv errno (0 when all went).
  int Run(const char*& in, size_t& inLeft, std::string& out) {
    char buf[4096];
    while (inLeft > 0) {
      char* o = buf;
      size_t oLeft = sizeof buf;
      // iconv moves in and inLeft past what it converted, so after an error they stand at the
      // offending character and the caller can resume there. E2BIG only means that buf is full,
      // and the loop goes round with it emptied.
      size_t r = iconv(FCd, const_cast<char**>(&in), &inLeft, &o, &oLeft);
      out.append(buf, sizeof buf - oLeft);
      if (r == static_cast<size_t>(-1) && errno != E2BIG) return errno;
    }
    return 0;
  }

 private:
  iconv_t FCd;
};

void AppendUnit(std::string& out, char16_t u) {
  out.push_back(static_cast<char>(u & 0xFF));
  out.push_back(static_cast<char>(u >> 8));
}

// Joins byte pairs, low byte first. The unsigned casts keep bytes from 0x80 up from being
// sign-extended into the high half.
std::u16string FromLE(const std::string& bytes) {
  std::u16string r(bytes.size() / 2, u'\0');
  for (size_t i = 0; i < r.size(); ++i)
    r[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                 (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
  return r;
}

}  // namespace

UINT GetACP() { return 1252; }

// For the bytes 61 81 62 the first run is 61, then 81 is appended as U+0081, then 62 forms the
// second run. All output collects in le and becomes UTF-16 units once at the end.
std::u16string AnsiToWide(const std::string& text) {
  std::string le;
  Converter conv("UTF-16LE", "CP1252");
  size_t start = 0;
  // Undefined bytes are handled here; runs between them go through iconv.
  while (start < text.size()) {
    size_t end = start;
    while (end < text.size() && !IsUndefined1252(static_cast<unsigned char>(text[end]))) ++end;
    if (end > start) {
      const char* in = text.data() + start;
      size_t left = end - start;
      if (!conv.Ok() || conv.Run(in, left, le) != 0) {
        // CP1252 defines every other byte; should iconv refuse, keep Latin-1.
        for (size_t i = end - left; i < end; ++i) AppendUnit(le, static_cast<unsigned char>(text[i]));
      }
    }
    if (end < text.size()) AppendUnit(le, static_cast<unsigned char>(text[end]));
    start = end + 1;
  }
  return FromLE(le);
}

// Units gather in le and are converted in batches. A unit for one of the five undefined bytes
// forces a flush first, since its byte is written directly and would otherwise overtake the text
// before it.
std::string WideToAnsi(const std::u16string& text, bool* usedDefault) {
  if (usedDefault) *usedDefault = false;
  std::string out;
  Converter conv("CP1252", "UTF-16LE");
  std::string le;
  auto flush = [&]() {
    const char* in = le.data();
    size_t left = le.size();
    while (left > 0) {
      // Without a usable descriptor every pending character is treated as unconvertible and
      // becomes '?'.
      int err = conv.Ok() ? conv.Run(in, left, out) : EILSEQ;
      if (err == 0) break;
      // One unconvertible character (two units for a surrogate pair).
      size_t skip = 2;
      if (left >= 4) {
        // A valid pair is skipped whole, so U+1F600 yields one '?' and not two; a lone surrogate
        // skips two bytes.
        char16_t u = static_cast<char16_t>(static_cast<unsigned char>(in[0]) | (static_cast<unsigned char>(in[1]) << 8));
        char16_t n = static_cast<char16_t>(static_cast<unsigned char>(in[2]) | (static_cast<unsigned char>(in[3]) << 8));
        if (u >= 0xD800 && u <= 0xDBFF && n >= 0xDC00 && n <= 0xDFFF) skip = 4;
      }
      if (skip > left) skip = left;
      out.push_back('?');
      if (usedDefault) *usedDefault = true;
      in += skip;
      left -= skip;
    }
    le.clear();
  };
  for (char16_t u : text) {
    if (u >= 0x80 && u <= 0xFF && IsUndefined1252(static_cast<unsigned char>(u))) {
      flush();
      out.push_back(static_cast<char>(u));
      continue;
    }
    AppendUnit(le, u);
  }
  flush();
  return out;
}

std::u16string Utf8ToWide(const std::string& text) {
  std::u16string r;
  // Enough for any input, as no sequence gives more units than it has bytes.
  r.reserve(text.size());
  size_t i = 0;
  const size_t n = text.size();
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  while (i < n) {
    // The lead byte fixes the length and the first bits. 0xC0, 0xC1 and 0xF5 upwards fall through
    // to the replacement, because no valid sequence starts with them. E2 82 AC starts with 2 and
    // grows to 0x82 and then 0x20AC.
    unsigned char c = byte(i);
    uint32_t cp;
    size_t len;
    if (c < 0x80) {
      cp = c;
      len = 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      cp = c & 0x1F;
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      cp = c & 0x0F;
      len = 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      cp = c & 0x07;
      len = 4;
    } else {
      r.push_back(u'\xFFFD');
      ++i;
      continue;
    }
    // Checked first so that a sequence cut off by the end of the text is not read past it.
    bool ok = i + len <= n;
    for (size_t k = 1; ok && k < len; ++k) {
      if ((byte(i + k) & 0xC0) != 0x80)
        ok = false;
      else
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    // Refuses overlong forms such as E0 80 80, encoded surrogates such as ED A0 80, and values
    // above U+10FFFF such as F4 90 80 80.
    if (ok && ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))))
      ok = false;
    // Only the lead byte is consumed, so a valid character right after it is not lost: E2 82 41
    // gives two U+FFFD and then 'A'.
    if (!ok) {
      r.push_back(u'\xFFFD');
      ++i;
      continue;
    }
    if (cp >= 0x10000) {
      // U+1F600 leaves 0xF600 here, which splits into D83D and DE00.
      cp -= 0x10000;
      r.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      r.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      r.push_back(static_cast<char16_t>(cp));
    }
    i += len;
  }
  return r;
}

// Joins a surrogate pair into one code point before encoding, so D83D DE00 becomes F0 9F 98 80 and
// not two three-byte sequences.
std::string WideToUtf8(const std::u16string& text) {
  std::string r;
  r.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t cp = text[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    if (cp < 0x80) {
      r.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      r.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      r.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      r.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      r.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      r.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      r.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      r.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      r.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      r.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return r;
}

// The last error is set only for an unknown code page, so an empty result alone does not signal
// failure.
std::u16string MultiByteToWideChar(UINT codePage, const std::string& text) {
  if (codePage == CP_ACP || codePage == 1252) return AnsiToWide(text);
  if (codePage == CP_UTF8) return Utf8ToWide(text);
  SetLastError(ERROR_INVALID_PARAMETER);
  return u"";
}

std::string WideCharToMultiByte(UINT codePage, const std::u16string& text, bool* usedDefault) {
  if (codePage == CP_ACP || codePage == 1252) return WideToAnsi(text, usedDefault);
  // WideToAnsi resets the flag itself; the other two outcomes need it cleared here. A surrogate
  // replaced by U+FFFD does not set it.
  if (usedDefault) *usedDefault = false;
  if (codePage == CP_UTF8) return WideToUtf8(text);
  SetLastError(ERROR_INVALID_PARAMETER);
  return "";
}

}  // namespace qz::platform
