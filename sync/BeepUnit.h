// The one TCP connection between an account and the groupware server: a
// small BEEP client (RFC 3080) on channel 0. BEEPConnect opens the socket,
// directly or through an HTTP proxy (CONNECT, optional Basic
// authentication), exchanges greetings and optionally starts the TLS
// transport security profile; afterwards every server command is one "MSG"
// frame and whatever frame arrives next is its answer (BEEPSendFrame, then
// BEEPReadFrame and SplitBEEPFrame). The frame layout the client writes:
//   "<type> <channel> <msgno> <. or *> <seqno> <size>\r\n" payload "END\r\n"
// where the payload is "Content-Type: <ct>\r\n\r\n" + body when a content
// type is given, else the body alone; BEEPSendFrame appends "\r\n" to every
// body. SeqNo starts at 0 on connect and again after the TLS handshake, and
// grows by each payload size as soon as the frame is built.
//
// A read takes at most 2048 bytes per receive until the frame's size is
// known; the rest of a longer frame comes in receives of up to 64 KiB that
// never pass the frame's end. Surplus bytes stay in Buffer for the next read.
// Each receive waits at most BEEPReadTimeoutMs. A frame whose size field is
// not a decimal number from 0 to 2^31 - 1, or that does not end in
// "END\r\n", is rejected; a rejected frame, a time-out, a closed peer or a
// receive error ends the read with False and the socket closed. A session is
// used by one thread at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "base/SSLUseUnit.h"
#include "base/SocketsUnit.h"
#include "base/StringUnit.h"

namespace qz {

// Fixed texts of the protocol.
inline constexpr const char* BEEPGreeting = "<greeting />";
inline constexpr const char* BEEPContentType = "application/beep+xml";
inline constexpr const char* BEEPTLSProfile = "http://iana.org/beep/TLS";
// The TLS client method code passed to CreateSSLContext.
inline constexpr uint8_t BEEPTLSMethod = 2;
// Wait limit of one receive in BEEPReadFrame; tests lower BEEPReadTimeoutMs.
inline constexpr uint32_t BEEPReadTimeoutDefault = 300000;
extern std::atomic<uint32_t> BEEPReadTimeoutMs;

// One account's connection. Zero (closed) until BEEPConnect succeeds; the
// destructor closes it as BEEPClose does.
struct TBEEPSession {
  std::unique_ptr<TCustomWinSocket> Socket;  // nil while closed
  TSSLContext TLSContext = nullptr;          // owned; only when TLS was asked for
  std::string Buffer;                        // received bytes not yet taken as frames
  int32_t SeqNo = 0;                         // sequence number of the next frame sent
  bool Connected = false;                    // True only after a complete connect
  TShortString Host;                         // the server text given to connect (at most 255)
  uint16_t Port = 0;
  bool UseTLS = false;

  TBEEPSession() = default;
  TBEEPSession(const TBEEPSession&) = delete;
  TBEEPSession& operator=(const TBEEPSession&) = delete;
  ~TBEEPSession();
};

// Opens and sets up the session; True when it is ready for commands. On
// False the record is closed (as by BEEPClose). Host and ProxyHost may carry
// ":port" (or be "[IPv6]:port"), which overrides Port / ProxyPort.
bool BEEPConnect(const std::string& Host, uint16_t Port, TBEEPSession& Session, bool UseTLS, bool UseProxy,
                 const std::string& ProxyHost, uint16_t ProxyPort, const std::string& ProxyUser,
                 const std::string& ProxyPassword);

// Closes the socket, frees socket and TLS context, zeroes the record; always
// True, harmless on a closed record.
bool BEEPClose(TBEEPSession& Session);

// Sends Body + "\r\n" as one final frame on channel 0, message number 0.
// True when every byte went out.
bool BEEPSendFrame(const std::string& Body, const std::string& FrameType, const std::string& ContentType,
                   TBEEPSession& Session);

// Reads the next whole frame: Frame receives the header line and the payload
// without the trailer; it is emptied first, so it is empty on False.
bool BEEPReadFrame(TBEEPSession& Session, std::string& Frame);

// Splits a frame read by BEEPReadFrame into its type, its payload's content
// type ("" when none) and its body, which is left in Frame.
void SplitBEEPFrame(std::string& Frame, std::string& FrameType, std::string& ContentType);

// Builds one frame into Frame (content-type lines only when ContentType is
// not empty) and advances SeqNo by the payload size.
void BuildBEEPFrame(const std::string& FrameType, const std::string& Payload, const std::string& ContentType,
                    int32_t Channel, int32_t MsgNo, int32_t& SeqNo, bool Final, std::string& Frame);

// Sends Len bytes through the session's socket; False (socket closed) when
// a send moves nothing; False at once without a socket.
bool BEEPSendAll(TBEEPSession& Session, const void* Buf, int32_t Len);

}  // namespace qz
