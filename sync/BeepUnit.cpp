#include "sync/BeepUnit.h"

#include <algorithm>
#include <cctype>

#include "base/Base64.h"
#include "base/XMLUnit.h"

namespace qz {

std::atomic<uint32_t> BEEPReadTimeoutMs{BEEPReadTimeoutDefault};

namespace {

constexpr int32_t ReadChunk = 2048;         // bytes per receive while the frame's end is not in sight
constexpr int64_t LongReadChunk = 65536;    // bytes per receive of the rest of a long frame
constexpr int32_t ProxyChunk = 255;         // bytes per receive of the proxy's answer
constexpr size_t MaxHeaderLine = 1024;      // longest header line accepted before its line feed
constexpr size_t MaxProxyAnswer = 65536;    // longest proxy answer header accepted
constexpr int64_t MaxPayload = 2147483647;  // largest payload size a header may give
constexpr size_t TLSReadBuffer = 65536;     // the TLS library's read-ahead buffer per session

// Closes the socket but keeps the record (a failed read or send).
void CloseSocket(TBEEPSession& Session) {
  if (Session.Socket) Session.Socket->Close();
}

// The size field of a header line (without its line feed): a decimal number
// from 0 to 2^31 - 1, else -1.
int64_t FrameSize(std::string headerLine) {
  if (!headerLine.empty() && headerLine.back() == '\r') headerLine.pop_back();
  std::string field = GetTokenCollapsed(headerLine, 5, ' ');
  if (field.empty() || field.size() > 10) return -1;
  int64_t size = 0;
  for (char c : field) {
    if (c < '0' || c > '9') return -1;
    size = size * 10 + (c - '0');
  }
  return size <= MaxPayload ? size : -1;
}

// True for a proxy status line "HTTP/x.y 2xx ...".
bool IsTunnelStatus(const std::string& statusLine) {
  if (statusLine.compare(0, 5, "HTTP/") != 0) return false;
  std::string code = GetTokenCollapsed(statusLine, 1, ' ');
  return code.size() == 3 && code[0] == '2' && std::isdigit(static_cast<unsigned char>(code[1])) &&
         std::isdigit(static_cast<unsigned char>(code[2]));
}

// Step 4 of the connect: the CONNECT request and the proxy's answer header.
// Bytes after the answer's blank line become the start of Buffer.
bool ProxyTunnel(TBEEPSession& Session, std::string& host, uint16_t port, const std::string& user,
                 const std::string& password) {
  if (host.find(':') == std::string::npos) host = ShortStr(host + ":" + std::to_string(port));
  std::string request = "CONNECT " + host + " " + "HTTP/1.0" + "\r\n";
  if (!user.empty()) request += "Proxy-Authorization: Basic " + Base64Encode(user + ":" + password) + "\r\n";
  request += "\r\n";
  Session.Socket->Send(request.data(), int32_t(request.size()));
  std::string answer;
  bool statusChecked = false;
  char buf[ProxyChunk];
  while (Session.Socket->Connected) {
    int32_t n = Session.Socket->Receive(buf, ProxyChunk);
    if (n <= 0) return false;
    answer.append(buf, size_t(n));
    size_t eol = answer.find("\r\n");
    if (!statusChecked && eol != std::string::npos) {
      if (!IsTunnelStatus(answer.substr(0, eol))) return false;
      statusChecked = true;
    }
    size_t end = answer.find("\r\n\r\n");
    if (end != std::string::npos) {
      Session.Buffer = answer.substr(end + 4);
      return true;
    }
    if (answer.size() > MaxProxyAnswer) return false;
  }
  return false;
}

// The start element of the TLS profile, serialised on one line.
std::string TLSStartElement() {
  TXMLObject root;
  TXMLObject* start = root.AddChild("start", "", 3);
  start->AddAttribute("number", "1", 3, false);
  TXMLObject* profile = start->AddChild("profile", "", 3);
  profile->AddAttribute("uri", BEEPTLSProfile, 3, false);
  profile->SetText("<![CDATA[<ready />]]>", 3);
  return root.GetXML(false, false, 0);
}

bool Fail(TBEEPSession& Session) {
  BEEPClose(Session);
  return false;
}

}  // namespace

TBEEPSession::~TBEEPSession() { BEEPClose(*this); }

bool BEEPConnect(const std::string& Host, uint16_t Port, TBEEPSession& Session, bool UseTLS, bool UseProxy,
                 const std::string& ProxyHost, uint16_t ProxyPort, const std::string& ProxyUser,
                 const std::string& ProxyPassword) {
  BEEPClose(Session);
  Session.Socket = std::make_unique<TCustomWinSocket>(-1);

  TShortString ip, host;
  uint16_t port = 0;
  if (UseProxy) {
    ParseHostPort(ShortStr(ProxyHost), ProxyPort, ip, host, port);
  } else {
    ParseHostPort(ShortStr(Host), Port, ip, host, port);
  }
  if (Session.Socket->Connect(host, ip, port) != 0) return Fail(Session);

  std::string serverText = ShortStr(Host);
  if (UseProxy && !ProxyTunnel(Session, serverText, Port, ProxyUser, ProxyPassword)) return Fail(Session);

  std::string greeting;
  BEEPReadFrame(Session, greeting);
  BEEPSendFrame(BEEPGreeting, "RPY", BEEPContentType, Session);
  if (greeting.empty()) return Fail(Session);

  if (UseTLS) {
    if (!CreateSSLContext(BEEPTLSMethod, Session.TLSContext, "", false, "", "") || !Session.TLSContext)
      return Fail(Session);
    if (greeting.find(BEEPTLSProfile) == std::string::npos) return Fail(Session);
    // Read-ahead: one socket read takes in several records of a long frame
    // instead of two reads (header, then body) per 16 KiB record, and
    // WaitReadable, which counts what the library holds, does not poll the
    // socket before each of them.
    SSL_CTX_set_read_ahead(Session.TLSContext, 1);
    SSL_CTX_set_default_read_buffer_len(Session.TLSContext, TLSReadBuffer);
    BEEPSendFrame(TLSStartElement(), "MSG", BEEPContentType, Session);
    std::string reply;
    BEEPReadFrame(Session, reply);
    if (Session.Socket->StartSSL(Session.TLSContext) <= 0) return Fail(Session);
    BEEPReadFrame(Session, reply);
    Session.SeqNo = 0;
    BEEPSendFrame(BEEPGreeting, "RPY", BEEPContentType, Session);
  }

  Session.UseTLS = UseTLS;
  Session.Host = ShortStr(serverText);
  Session.Port = Port;
  Session.Connected = true;
  return true;
}

bool BEEPClose(TBEEPSession& Session) {
  if (Session.Socket) {
    Session.Socket->Close();
    Session.Socket.reset();
  }
  if (Session.TLSContext) {
    SSL_CTX_free(Session.TLSContext);
    Session.TLSContext = nullptr;
  }
  Session.Buffer.clear();
  Session.SeqNo = 0;
  Session.Connected = false;
  Session.Host.clear();
  Session.Port = 0;
  Session.UseTLS = false;
  return true;
}

void BuildBEEPFrame(const std::string& FrameType, const std::string& Payload, const std::string& ContentType,
                    int32_t Channel, int32_t MsgNo, int32_t& SeqNo, bool Final, std::string& Frame) {
  std::string payload;
  if (!ContentType.empty()) payload = "Content-Type: " + ContentType + "\r\n\r\n";
  payload += Payload;
  // RFC 3080 sequence numbers run modulo 2^32; written unsigned.
  uint32_t seq = static_cast<uint32_t>(SeqNo);
  Frame = FrameType + " " + std::to_string(Channel) + " " + std::to_string(MsgNo) + " " + (Final ? "." : "*") +
          " " + std::to_string(seq) + " " + std::to_string(payload.size()) + "\r\n";
  Frame += payload;
  Frame += "END\r\n";
  SeqNo = static_cast<int32_t>(seq + static_cast<uint32_t>(payload.size()));
}

bool BEEPSendFrame(const std::string& Body, const std::string& FrameType, const std::string& ContentType,
                   TBEEPSession& Session) {
  std::string frame;
  BuildBEEPFrame(FrameType, Body + "\r\n", ContentType, 0, 0, Session.SeqNo, true, frame);
  return BEEPSendAll(Session, frame.data(), int32_t(frame.size()));
}

bool BEEPSendAll(TBEEPSession& Session, const void* Buf, int32_t Len) {
  if (!Session.Socket) return false;
  const char* p = static_cast<const char*>(Buf);
  int32_t sent = 0;
  while (sent < Len && Session.Socket->Connected) {
    int32_t n = Session.Socket->Send(p + sent, Len - sent);
    if (n > 0) {
      sent += n;
    } else {
      CloseSocket(Session);
    }
  }
  return sent >= Len;
}

bool BEEPReadFrame(TBEEPSession& Session, std::string& Frame) {
  Frame.clear();
  if (!Session.Socket) return false;
  std::string& buffer = Session.Buffer;
  if (Frame.capacity() > buffer.capacity()) {
    // Receive into the caller's larger room (a long frame read before).
    Frame.swap(buffer);
    buffer.assign(Frame);
    Frame.clear();
  }
  int64_t frameLen = 0;  // header line with its line feed + payload + trailer
  std::unique_ptr<char[]> longChunk;  // receive area for the rest of a long frame
  char chunk[ReadChunk];
  while (Session.Socket->Connected) {
    if (frameLen == 0) {
      size_t lf = buffer.find('\n');
      if (lf != std::string::npos) {
        int64_t size = lf <= MaxHeaderLine ? FrameSize(buffer.substr(0, lf)) : -1;
        if (size < 0) break;
        frameLen = size + int64_t(lf) + 1 + 5;
      } else if (buffer.size() > MaxHeaderLine) {
        break;
      }
    }
    int64_t missing = frameLen - int64_t(buffer.size());
    if (frameLen == 0 || missing > 0) {
      if (!Session.Socket->WaitReadable(BEEPReadTimeoutMs.load())) break;
      int32_t n;
      if (missing > ReadChunk) {
        // The rest of a long frame: larger receives, never past the frame's end.
        if (!longChunk) longChunk = std::make_unique_for_overwrite<char[]>(LongReadChunk);
        n = Session.Socket->Receive(longChunk.get(), int32_t(std::min<int64_t>(missing, LongReadChunk)));
        if (n > 0) buffer.append(longChunk.get(), size_t(n));
      } else {
        n = Session.Socket->Receive(chunk, ReadChunk);
        if (n > 0) buffer.append(chunk, size_t(n));
      }
      if (n <= 0) break;
    }
    if (frameLen > 0 && int64_t(buffer.size()) >= frameLen) {
      if (buffer.compare(size_t(frameLen) - 5, 5, "END\r\n") != 0) break;
      if (int64_t(buffer.size()) == frameLen) {
        Frame.swap(buffer);  // no copy of a long frame; Buffer is left empty
        buffer.clear();
        Frame.resize(size_t(frameLen) - 5);
      } else {
        Frame.assign(buffer, 0, size_t(frameLen) - 5);
        buffer.erase(0, size_t(frameLen));
      }
      return true;
    }
  }
  CloseSocket(Session);
  return false;
}

void SplitBEEPFrame(std::string& Frame, std::string& FrameType, std::string& ContentType) {
  ContentType.clear();
  // The first field ends at the first blank after the leading white space:
  // only that much of a long frame needs scanning.
  size_t first = 0;
  while (first < Frame.size() && static_cast<unsigned char>(Frame[first]) <= 32) ++first;
  size_t blank = Frame.find(' ', first);
  FrameType = GetTokenCollapsed(blank == std::string::npos ? Frame : Frame.substr(0, blank + 1), 0, ' ');
  // Without a blank line the first three bytes count as header text.
  size_t end = Frame.find("\r\n\r\n");
  size_t headerLen = end == std::string::npos ? 3 : end + 4;
  headerLen = std::min(headerLen, Frame.size());
  std::string header = Frame.substr(0, headerLen);
  size_t bodyLen = Frame.size() - headerLen >= 2 ? Frame.size() - headerLen - 2 : 0;
  std::string lowered = header;
  for (auto& c : lowered) c = char(std::tolower(static_cast<unsigned char>(c)));
  size_t pos = lowered.find("content-type: ");
  if (pos != std::string::npos) {
    size_t from = pos + 13;  // the blank after the colon
    size_t eol = header.find('\n', from);
    ContentType = Trim(header.substr(from, eol == std::string::npos ? std::string::npos : eol - from));
  }
  Frame.resize(headerLen + bodyLen);
  Frame.erase(0, headerLen);
}

}  // namespace qz
