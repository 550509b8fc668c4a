// The system's socket layer over Windows Sockets: TCustomWinSocket, one TCP or
// UDP socket over IPv4 or IPv6 with an optional TLS session, a local bind
// address, send and receive throttles and time-outs (60000 ms by default),
// and free routines for host/port texts, address resolution, reverse-lookup
// names and IP address patterns.
//
// Nothing here raises: errors come back as a count of 0, False, or a Windows
// Sockets error code (Connect, kept in LastError). A socket object is used by
// one thread at a time; SocketLock only serialises the close and the address
// queries, so that a close from another thread does not race them.
//
// InitSocketsUnit starts Windows Sockets 1.1 and DoneSocketsUnit cleans up;
// the deliverable's entry point calls them.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/StringUnit.h"
#include "base/SystemUnit.h"
#include "platform/rtl/SysUtils.h"
#include "platform/win/WinSock.h"

struct ssl_st;
struct ssl_ctx_st;

namespace qz {

// Time-out of a new socket, milliseconds.
constexpr uint32_t DefaultSocketTimeout = 60000;

// Whether a socket may choose IPv6 on its own (from an AAAA answer); off, and
// nothing in the system switches it on. A socket whose IPv6 field its owner
// sets works in IPv6 regardless.
extern bool SocketsIPv6;

class TCustomWinSocket : public platform::TObject {
 public:
  // Over an existing handle (or -1): Connected := handle <> -1, and the
  // socket options are applied to that handle at once.
  explicit TCustomWinSocket(platform::TSocket AHandle = platform::INVALID_SOCKET);
  // Closes the connection when connected; frees a TLS session still held.
  ~TCustomWinSocket() override;
  TCustomWinSocket(const TCustomWinSocket&) = delete;
  TCustomWinSocket& operator=(const TCustomWinSocket&) = delete;

  // accept() on ListenHandle; the new handle (INVALID_SOCKET on failure),
  // owned by the caller. The peer address is not kept.
  virtual platform::TSocket Accept(platform::TSocket ListenHandle);
  // An empty operation kept for descendants.
  virtual void Idle();
  // Closes AHandle when it is this socket's handle: TLS session released,
  // sending direction shut down (stream mode), handle closed, Connected False.
  virtual void CloseSocketHandle(platform::TSocket AHandle);
  // Waits up to Timeout for data and reads what is waiting into Text. False on
  // time-out or when the query fails; True otherwise, with an empty Text when
  // the peer closed the connection.
  virtual bool ReadAvailable(std::string& Text);

  // 0 on success (also while a non-blocking connect is in progress); -1 when
  // already connected or no handle could be created; else the Windows Sockets
  // error code (a host that does not resolve gives the resolver's error and
  // no connect is tried). A failure closes the handle it created.
  int32_t Connect(const std::string& Host, const std::string& IP, uint16_t Port);
  // ParseHostPort, then Connect; True when Connect gave 0.
  bool ConnectHost(const std::string& Text, uint16_t DefaultPort);
  // Bytes moved; 0 on error (never negative).
  int32_t Send(const void* Buf, int32_t Len);
  int32_t Receive(void* Buf, int32_t Len);
  // True when all Len bytes went out; False as soon as one Send moves nothing.
  bool SendAll(const void* Buf, int32_t Len);
  // Sets PeerAddress from Host/IP/Port and sends (datagrams); 0 when the
  // address cannot be built.
  int32_t SendTo(const void* Buf, int32_t Len, const std::string& Host, const std::string& IP, uint16_t Port);
  // True when data can be read within Milliseconds (with TLS: decrypted data
  // is held, or the socket is readable).
  bool WaitReadable(uint32_t Milliseconds);
  void Close();
  void Lock();
  void Unlock();
  // Puts a client TLS session of Context on the connection and runs the
  // handshake; above 0 on success. With peer verification on, the peer's
  // certificate must also match the host (or IP) given to Connect.
  int32_t StartSSL(ssl_ctx_st* Context);
  // The same for the accepting side of a connection (server context).
  int32_t AcceptSSL(ssl_ctx_st* Context);
  // Local address as text; "" without a handle or when the query fails.
  void GetLocalAddress(std::string& Text);
  // Peer address as text; "" unless connected.
  void GetRemoteAddress(std::string& Text);

  platform::TSocket Handle = platform::INVALID_SOCKET;
  platform::TSockAddr PeerAddress{};
  uint8_t Mode = 0;  // 0 stream (TCP), 1 datagram (UDP)
  bool Connected = false;
  std::unique_ptr<std::recursive_mutex> SocketLock;
  std::string BindAddress;
  uint16_t BindPort = 0;
  bool IPv6 = false;
  ssl_st* SSL = nullptr;  // owned
  TRateLimit SendRate;  // throttles (SystemUnit), paid before each transfer
  TRateLimit RecvRate;
  uint32_t Timeout = DefaultSocketTimeout;
  int32_t LastError = 0;
  bool Blocking = true;
  bool UnixSocket = false;

 protected:
  // When the module switch allows: IP given -> IPv6 := IP is IPv6 text; else
  // an AAAA answer for Host replaces Host by its address and sets IPv6.
  void PrepareIPv6(std::string& Host, std::string& IP);
  // A new handle of the family and mode, with the options applied; -1 on failure.
  platform::TSocket CreateHandle();
  void ApplyOptions(platform::TSocket AHandle);
  // Builds a socket address into PeerAddress; returns its size (28 or 16).
  // Resolved is False when a host or address could not be made into one.
  int32_t BuildAddress(const std::string& Host, const std::string& IP, uint16_t Port, bool Target, bool& Resolved);

 private:
  bool ReadAvailableTLS(std::string& Text);
  // Replaces the connection's TLS session by a new one of Context on the
  // handle; false when it could not be made (SSL may then be null).
  bool NewTLSOnHandle(ssl_ctx_st* Context);
  std::string FVerifyHost;  // host (or IP) of the last connect, for the TLS name check
};

// Splits "host", "host:port", "1.2.3.4:port", "[v6]" or "[v6]:port"; always True.
bool ParseHostPort(const TShortString& Text, uint16_t DefaultPort, TShortString& IP, TShortString& Host,
                   uint16_t& Port);
// True when the first or last character is a letter and Text is not IPv6 text.
bool IsHostName(const std::string& Text);
// True for IPv6 text, or text of at least 6 characters of digits, "*", "-",
// "." and "/" that begins and ends with a digit or "*".
bool IsIPPattern(const std::string& Text);
// Four decimal parts of one to three digits, each at most 255.
bool IsIPv4Text(const std::string& Text);
// IsIPv4Text, or IPv6 text that converts to its 16 bytes.
bool IsIPAddressText(const std::string& Text);
// Exact address, a.b.c.d/prefix (IPv4 or IPv6; an address of the other
// family never matches a prefix), or IPv4 parts of "*" and
// low-high ranges.
bool IPMatch(const std::string& IP, const std::string& Pattern);
// IPv4: True when IP lies in Base/Prefix, the base masked to its prefix first
// and the prefix clamped to 0..32.
bool IPInSubnet(const std::string& IP, const std::string& Base, int32_t Prefix);
// a.b.c.d as a*2^24 + b*2^16 + c*2^8 + d (parts read with TextToNum).
uint32_t IPToNumber(const std::string& Text);
// The first IPv4 address of Name (network order); 0 when it does not resolve
// (the resolver's error stays in WSAGetLastError). A dotted address text is
// taken as it stands, without a lookup.
uint32_t ResolveHost(const std::string& Name, bool NoDNSClient);
// "4.3.2.1" for "1.2.3.4"; the nibble form for IPv6 text.
void ReverseIPName(const std::string& IP, std::string& Name);
// select() for reading / writing on one handle; select's result.
int32_t WaitSocketRead(platform::TSocket AHandle, uint32_t Milliseconds);
int32_t WaitSocketWrite(platform::TSocket AHandle, uint32_t Milliseconds);
// WSAGetLastError() when Failed, else 0.
int32_t SocketError(bool Failed);

// The DNS client's A lookup, registered by the DNS client when its
// configuration is present and switched on: True with the first answer
// (network order) when the reply's result code was 0 and it held answers.
using TALookup = bool (*)(const std::string& Name, uint32_t& Address);
void SetDNSClientLookup(TALookup Lookup);

// Unit start-up (Windows Sockets 1.1) and unload.
void InitSocketsUnit();
void DoneSocketsUnit();

}  // namespace qz
