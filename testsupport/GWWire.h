// Wire helpers of the loopback groupware server: BEEP frames as RFC 3080 lays
// them out, the MIME header of a frame payload, the five Base64 fields of a
// groupware command, and the "&"-joined answer tables. Written on the C++
// standard library and OpenSSL only, so that the server is an independent
// peer of the client code it tests.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qz::gwserver {

// Standard Base64 with "=" padding and no line breaks.
std::string Base64Encode(std::string_view data);
// Strict decoding: False for a length that is not a multiple of 4, a
// character outside the alphabet or misplaced padding; Out is then empty.
bool Base64Decode(std::string_view text, std::string& out);

// Every byte except ASCII letters, digits, "-", ".", "/" and "_" becomes "%XX".
std::string UrlEncode(std::string_view text);
// "%XX" and "+" (blank) decoded; a malformed escape is kept as it stands.
std::string UrlDecode(std::string_view text);

// One frame as read from or written to the wire.
struct Frame {
  std::string Type;        // "MSG", "RPY", "ERR", "ANS", "NUL"
  int32_t Channel = 0;
  int32_t MsgNo = 0;
  char More = '.';         // '.' final, '*' more to come
  int64_t SeqNo = 0;
  std::string Payload;     // exactly the bytes the size field counts
};

// Header line, payload and "END\r\n".
std::string BuildFrame(const std::string& type, int32_t channel, int32_t msgNo, char more, int64_t seqNo,
                       const std::string& payload);

// Payload for a body: "Content-Type: " + ct + "\r\n\r\n" + body + "\r\n", or
// "\r\n" + body + "\r\n" (an empty MIME header) when ct is empty.
std::string MimePayload(const std::string& contentType, const std::string& body);

// Splits a payload into content type and body: a leading MIME header block
// (lines "Name: value" up to a blank line) is taken apart when present; the
// body loses one trailing "\r\n" when it has one.
void SplitPayload(const std::string& payload, std::string& contentType, std::string& body);

// Incremental, strict reader of frames from a byte stream. Feed bytes, then
// take frames while Next returns Ready.
class FrameReader {
 public:
  enum class Status { Ready, NeedMore, Error };
  explicit FrameReader(size_t maxPayload = size_t(1) << 31) : FMaxPayload(maxPayload) {}
  void Feed(const char* data, size_t len) { FBuf.append(data, len); }
  // Ready: one frame moved into `frame`. Error: `error` says what was wrong;
  // the reader stays in error.
  Status Next(Frame& frame, std::string& error);
  size_t Buffered() const { return FBuf.size() - FPos; }

 private:
  std::string FBuf;
  size_t FPos = 0;
  size_t FMaxPayload;
  bool FFailed = false;
};

// A command body: Base64(cmd);Base64(p1);...;Base64(p4).
std::string BuildCommand(const std::string& cmd, const std::array<std::string, 4>& params);
// False unless the body holds exactly five ";"-separated valid Base64 fields
// (one trailing "\r\n" tolerated).
bool SplitCommand(const std::string& body, std::string& cmd, std::array<std::string, 4>& params);

// An answer table: field names joined by "&", then one line per row with the
// URL-encoded values joined by "&"; every line ends in "\r\n".
std::string TableText(const std::vector<std::string>& fields, const std::vector<std::vector<std::string>>& rows);

}  // namespace qz::gwserver
