/*
 * Converts between program values and the bytes on the wire, in both directions. Incoming bytes
 * can pass from FrameReader::Next through SplitPayload to SplitCommand, and an answer the other
 * way through TableText, MimePayload and BuildFrame. The free functions keep no state; FrameReader
 * holds the unread bytes, the read position and a lasting failure flag between calls.
 */
#include "testsupport/GWWire.h"

#include <openssl/evp.h>

#include <cctype>
#include <charconv>

namespace qz::gwserver {

namespace {

// "=" is left out on purpose, so that Base64Decode accepts it only in the trailing places it has
// counted as padding.
bool IsBase64Char(unsigned char c) { return std::isalnum(c) || c == '+' || c == '/'; }

// Decimal digits only, no sign, no leading zeros beyond a lone "0".
bool ParseDecimal(std::string_view s, int64_t max, int64_t& out) {
  // The largest int64_t has 19 digits. A 19-digit number above it still gets past this check, but
  // from_chars then reports it as out of range.
  if (s.empty() || s.size() > 19) return false;
  if (s.size() > 1 && s[0] == '0') return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && out <= max;
}

}  // namespace

std::string Base64Encode(std::string_view data) {
  // The extra byte takes the NUL that EVP_EncodeBlock writes after the text. Four input bytes need
  // 4 * ((4 + 2) / 3) = 8 characters, so the buffer has 9 and is cut back to 8.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = data.empty() ? 0
                       : EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                         reinterpret_cast<const unsigned char*>(data.data()), int(data.size()));
  out.resize(size_t(n));
  return out;
}

bool Base64Decode(std::string_view text, std::string& out) {
  out.clear();
  if (text.empty()) return true;
  if (text.size() % 4 != 0) return false;
  size_t pad = 0;
  // The text has at least four characters here, so looking at the last but one stays in range.
  if (text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  // Checked before decoding because EVP_DecodeBlock tolerates surrounding white space. "A==="
  // fails here too: two places count as padding, and the "=" at index 1 is outside them.
  for (size_t i = 0; i < text.size() - pad; ++i)
    if (!IsBase64Char(static_cast<unsigned char>(text[i]))) return false;
  std::string buf(text.size() / 4 * 3 + 1, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(buf.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), int(text.size()));
  if (n < 0) return false;
  // EVP_DecodeBlock counts padding as decoded zero bytes: "TQ==" gives 3, and taking off pad = 2
  // leaves the single byte "M".
  buf.resize(size_t(n) - pad);
  out = std::move(buf);
  return true;
}

std::string UrlEncode(std::string_view text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // The unsigned type keeps bytes from 0x80 up valid for isalnum and gives hex indexes of 0 to 15;
  // byte 0x0A becomes "%0A".
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '/' || c == '_') {
      out += char(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string UrlDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // UrlEncode writes a blank as "%20" and a plus as "%2B", so its output comes back unchanged
    // although a bare "+" is read as a blank here.
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() + 0 && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += char(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string BuildFrame(const std::string& type, int32_t channel, int32_t msgNo, char more, int64_t seqNo,
                       const std::string& payload) {
  // The size counts the payload alone, not the "END\r\n" after it; FrameReader::Next relies on
  // this to find the trailer.
  std::string f = type + " " + std::to_string(channel) + " " + std::to_string(msgNo) + " " + more + " " +
                  std::to_string(seqNo) + " " + std::to_string(payload.size()) + "\r\n";
  f += payload;
  f += "END\r\n";
  return f;
}

std::string MimePayload(const std::string& contentType, const std::string& body) {
  if (contentType.empty()) return "\r\n" + body + "\r\n";
  return "Content-Type: " + contentType + "\r\n\r\n" + body + "\r\n";
}

void SplitPayload(const std::string& payload, std::string& contentType, std::string& body) {
  contentType.clear();
  size_t bodyStart = 0;
  if (payload.compare(0, 2, "\r\n") == 0) {
    bodyStart = 2;
  } else {
    // The first blank must come after the first colon, so "Hello world: x" followed by a blank
    // line stays body text, while "Content-Type: text/plain" opens a header block.
    size_t end = payload.find("\r\n\r\n");
    size_t colon = payload.find(':');
    size_t firstLine = payload.find("\r\n");
    // A header block only when its first line looks like "Name: value".
    if (end != std::string::npos && colon != std::string::npos && colon < firstLine && colon > 0 &&
        payload.find(' ') > colon) {
      size_t pos = 0;
      // `end` is itself the position of a CR LF, so each search for a line end succeeds; the last
      // header line ends at `end`, and pos then moves past it.
      while (pos < end) {
        size_t eol = payload.find("\r\n", pos);
        std::string line = payload.substr(pos, eol - pos);
        size_t c = line.find(':');
        if (c != std::string::npos) {
          std::string name = line.substr(0, c);
          for (auto& ch : name) ch = char(std::tolower(static_cast<unsigned char>(ch)));
          if (name == "content-type") {
            size_t v = line.find_first_not_of(" \t", c + 1);
            contentType = v == std::string::npos ? "" : line.substr(v);
          }
        }
        pos = eol + 2;
      }
      bodyStart = end + 4;
    }
  }
  body = payload.substr(bodyStart);
  // Takes off just the line end that MimePayload adds, so a body that ends in a CR LF of its own
  // keeps it.
  if (body.size() >= 2 && body.compare(body.size() - 2, 2, "\r\n") == 0) body.resize(body.size() - 2);
}

// Parses from FPos and moves it only once a whole frame is there, so after NeedMore the same
// header is read again on the next call. `frame` is untouched unless the result is Ready. A
// failure is permanent, since the start of the next frame is then unknown.
FrameReader::Status FrameReader::Next(Frame& frame, std::string& error) {
  if (FFailed) {
    error = "reader failed earlier";
    return Status::Error;
  }
  auto fail = [&](const std::string& why) {
    FFailed = true;
    error = why;
    return Status::Error;
  };
  size_t lf = FBuf.find('\n', FPos);
  if (lf == std::string::npos) {
    if (FBuf.size() - FPos > 512) return fail("header line too long");
    return Status::NeedMore;
  }
  if (lf - FPos > 512) return fail("header line too long");
  // The test for an empty line comes first, as FBuf[lf - 1] would otherwise lie before the current
  // header.
  if (lf == FPos || FBuf[lf - 1] != '\r') return fail("header line does not end in CR LF");
  std::string_view line(FBuf.data() + FPos, lf - 1 - FPos);
  std::vector<std::string_view> parts;
  size_t start = 0;
  // Splits at every single blank, so a doubled blank yields an empty extra field and fails the
  // count below.
  while (true) {
    size_t sp = line.find(' ', start);
    parts.push_back(line.substr(start, sp == std::string_view::npos ? std::string_view::npos : sp - start));
    if (sp == std::string_view::npos) break;
    start = sp + 1;
  }
  if (parts.size() != 6) return fail("header line needs six fields: " + std::string(line));
  static const char* types[] = {"MSG", "RPY", "ERR", "ANS", "NUL"};
  bool known = false;
  for (auto* t : types) known = known || parts[0] == t;
  if (!known) return fail("unknown frame type " + std::string(parts[0]));
  int64_t channel, msgNo, seqNo, size;
  // These limits make the later casts of channel and message number to int32_t lossless.
  if (!ParseDecimal(parts[1], 2147483647, channel) || !ParseDecimal(parts[2], 2147483647, msgNo) ||
      !ParseDecimal(parts[4], 4294967295LL, seqNo) || !ParseDecimal(parts[5], 2147483647, size))
    return fail("bad number in header line: " + std::string(line));
  if (parts[3] != "." && parts[3] != "*") return fail("bad continuation indicator");
  // Refused from the header alone, before the payload is waited for and buffered.
  if (size_t(size) > FMaxPayload) return fail("payload too large");
  // An offset into FBuf, not a length: with FPos 0, "MSG 0 1 . 0 3\r\n" has its LF at 14, so need
  // is 14 + 1 + 3 + 5 = 23.
  size_t need = lf + 1 + size_t(size) + 5;
  if (FBuf.size() < need) return Status::NeedMore;
  if (FBuf.compare(need - 5, 5, "END\r\n") != 0) return fail("frame does not end in END");
  // `parts` are views into FBuf, so they must be copied out before the erase below.
  frame.Type = std::string(parts[0]);
  frame.Channel = int32_t(channel);
  frame.MsgNo = int32_t(msgNo);
  frame.More = parts[3][0];
  frame.SeqNo = seqNo;
  frame.Payload = FBuf.substr(lf + 1, size_t(size));
  FPos = need;
  // Waits until the consumed part is more than half of the buffer, so fewer bytes are moved than
  // dropped: at FPos 70000 of 100000 bytes, 30000 move; of 200000, nothing happens yet.
  if (FPos > 65536 && FPos * 2 > FBuf.size()) {
    FBuf.erase(0, FPos);
    FPos = 0;
  }
  return Status::Ready;
}

std::string BuildCommand(const std::string& cmd, const std::array<std::string, 4>& params) {
  std::string out = Base64Encode(cmd);
  for (const auto& p : params) {
    out += ';';
    out += Base64Encode(p);
  }
  return out;
}

// On False, cmd and some params may already be overwritten, so callers must not use them.
bool SplitCommand(const std::string& body, std::string& cmd, std::array<std::string, 4>& params) {
  std::string_view text(body);
  if (text.size() >= 2 && text.substr(text.size() - 2) == "\r\n") text.remove_suffix(2);
  std::vector<std::string_view> fields;
  size_t start = 0;
  // The text after the last ";" counts as a field even when empty, so a command with four empty
  // parameters, "cmd;;;;" in form, still gives five.
  while (true) {
    size_t sc = text.find(';', start);
    fields.push_back(text.substr(start, sc == std::string_view::npos ? std::string_view::npos : sc - start));
    if (sc == std::string_view::npos) break;
    start = sc + 1;
  }
  if (fields.size() != 5) return false;
  if (!Base64Decode(fields[0], cmd)) return false;
  for (size_t i = 0; i < 4; ++i)
    if (!Base64Decode(fields[i + 1], params[i])) return false;
  return true;
}

// Field names go out unencoded and must not contain "&" or line ends. Row values are encoded, so
// such characters in them cannot break the table. Row lengths are not compared with the number of
// fields.
std::string TableText(const std::vector<std::string>& fields, const std::vector<std::vector<std::string>>& rows) {
  std::string out;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) out += '&';
    out += fields[i];
  }
  out += "\r\n";
  for (const auto& row : rows) {
    for (size_t i = 0; i < row.size(); ++i) {
      if (i) out += '&';
      out += UrlEncode(row[i]);
    }
    out += "\r\n";
  }
  return out;
}

}  // namespace qz::gwserver
