/*
 * Wraps a Winsock-style socket with optional TLS, and adds free routines for parsing, matching and
 * resolving addresses. Connect picks the address family, creates the handle, builds PeerAddress
 * and connects; StartSSL or AcceptSSL may then put a TLS session on the same handle, after which
 * Send and Receive go through that session. PeerAddress is shared working state: binding,
 * connecting, sending to and receiving datagrams all rewrite it. Closing and the address queries
 * take SocketLock, while the data calls do not. InitSocketsUnit has to run before sockets are
 * used.
 */
#include "base/SocketsUnit.h"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <vector>

#include "base/IPv6Unit.h"
#include "base/NumberUnit.h"
#include "base/SSLUseUnit.h"

namespace qz {

// Read by PrepareIPv6 at each Connect; while it is false no AAAA lookup is made and a socket's
// IPv6 field stays as its owner set it.
bool SocketsIPv6 = false;

namespace {

// Atomic because it may be replaced while other threads resolve names. Null means that ResolveHost
// asks the system resolver.
std::atomic<TALookup> DNSClientLookup{nullptr};

// Swaps the two bytes unconditionally: port 80 (0x0050) becomes 0x5000, which a little-endian
// machine stores in network order.
uint16_t PortToNetwork(uint16_t Port) { return static_cast<uint16_t>((Port >> 8) | (Port << 8)); }

bool IsLetter(char C) { return (C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z'); }
bool IsDigit(char C) { return C >= '0' && C <= '9'; }

// Text of an IPv4 or IPv6 socket address.
std::string AddressText(const platform::TSockAddr& A) {
  if (A.In.sin_family == platform::WS_AF_INET) return platform::inet_ntoa(A.In.sin_addr);
  if (A.In.sin_family == platform::WS_AF_INET6) {
    std::string Text;
    IPv6AddressToText(A, Text);
    return Text;
  }
  return "";
}

// Keeps empty parts, so "1..2" gives three parts and an empty text gives one empty part; the
// result is never an empty list.
std::vector<std::string> SplitDots(const std::string& Text) {
  std::vector<std::string> Parts;
  size_t Start = 0;
  for (;;) {
    size_t End = Text.find('.', Start);
    Parts.push_back(Text.substr(Start, End == std::string::npos ? std::string::npos : End - Start));
    if (End == std::string::npos) return Parts;
    Start = End + 1;
  }
}

// Passes on the result of select: above zero when ready, 0 on time-out, negative on error. The
// time is split into seconds and microseconds, so 2500 ms becomes 2 s and 500000 us.
int32_t WaitSocket(platform::TSocket AHandle, uint32_t Milliseconds, bool ForWrite) {
  platform::TFDSet Set;
  platform::WSFDZero(Set);
  platform::WSFDSet(AHandle, Set);
  platform::TTimeVal T;
  T.tv_sec = static_cast<int32_t>(Milliseconds / 1000);
  T.tv_usec = static_cast<int32_t>((Milliseconds % 1000) * 1000);
  return ForWrite ? platform::select(0, nullptr, &Set, nullptr, &T) : platform::select(0, &Set, nullptr, nullptr, &T);
}

}  // namespace

// ---- TCustomWinSocket --------------------------------------------------------

TCustomWinSocket::TCustomWinSocket(platform::TSocket AHandle)
    : Handle(AHandle), Connected(AHandle != platform::INVALID_SOCKET),
      SocketLock(std::make_unique<std::recursive_mutex>()) {
  if (AHandle != platform::INVALID_SOCKET) ApplyOptions(AHandle);
}

TCustomWinSocket::~TCustomWinSocket() {
  if (Connected && Handle != platform::INVALID_SOCKET) CloseSocketHandle(Handle);
  // Covers a session that is still there when no connected handle was closed above;
  // CloseSocketHandle frees the session itself and clears the pointer.
  if (SSL != nullptr) {
    FreeTLSSession(SSL);
    SSL = nullptr;
  }
}

platform::TSocket TCustomWinSocket::Accept(platform::TSocket ListenHandle) {
  platform::TSockAddr Addr{};
  // The sizes of an IPv6 and an IPv4 socket address; accept needs room for the family of the
  // listening socket.
  int32_t Len = IPv6 ? 28 : 16;
  return platform::accept(ListenHandle, &Addr, &Len);
}

void TCustomWinSocket::Idle() {}

void TCustomWinSocket::CloseSocketHandle(platform::TSocket AHandle) {
  // The handle is compared under the lock, so that of two closes from two
  // threads only one runs the sequence.
  std::lock_guard<std::recursive_mutex> Guard(*SocketLock);
  if (AHandle == platform::INVALID_SOCKET || AHandle != Handle) return;
  try {
    // The session goes before the socket, while the descriptor it was bound to is still open.
    if (SSL != nullptr) {
      FreeTLSSession(SSL);
      SSL = nullptr;
    }
    // Only a stream has a sending direction to end; the peer then sees the end of the data after
    // what was already queued.
    if (Mode == 0) platform::shutdown(Handle, platform::WS_SD_SEND);
    platform::closesocket(Handle);
    Handle = platform::INVALID_SOCKET;
    Connected = false;
  } catch (...) {
  }
}

void TCustomWinSocket::Close() { CloseSocketHandle(Handle); }

// The mutex is recursive, so a thread holding it can still call Close or the address queries,
// which lock it again. Each Lock needs an Unlock on the same thread.
void TCustomWinSocket::Lock() { SocketLock->lock(); }
void TCustomWinSocket::Unlock() { SocketLock->unlock(); }

// Settles the address family, so it must run before CreateHandle. A given IP decides by its form;
// otherwise the name is looked up, and a found AAAA address replaces the name in the caller's
// copies.
void TCustomWinSocket::PrepareIPv6(std::string& Host, std::string& IP) {
  if (!SocketsIPv6) return;
  if (!IP.empty()) {
    IPv6 = IsIPv6Text(IP);
  } else if (!Host.empty()) {
    std::string Found;
    ResolveAAAA(Host, Found);
    if (!Found.empty()) {
      IP = Found;
      Host.clear();
      IPv6 = true;
    } else {
      IPv6 = false;
    }
  }
}

// The family is fixed here for the life of the handle; changing IPv6 afterwards requires a new
// handle, as Connect does for its second round.
platform::TSocket TCustomWinSocket::CreateHandle() {
  platform::TSocket H = platform::socket(IPv6 ? platform::WS_AF_INET6 : platform::WS_AF_INET,
                                         Mode == 1 ? platform::WS_SOCK_DGRAM : platform::WS_SOCK_STREAM, 0);
  if (H != platform::INVALID_SOCKET) ApplyOptions(H);
  return H;
}

void TCustomWinSocket::ApplyOptions(platform::TSocket AHandle) {
  // Blocking mode and time-outs are set for streams only. Winsock takes both time-outs as a 32-bit
  // count of milliseconds.
  if (Mode == 0) {
    uint32_t NonBlocking = Blocking ? 0 : 1;
    platform::ioctlsocket(AHandle, platform::WS_FIONBIO, &NonBlocking);
    uint32_t Ms = Timeout;
    platform::setsockopt(AHandle, platform::WS_SOL_SOCKET, platform::WS_SO_RCVTIMEO, &Ms, sizeof(Ms));
    platform::setsockopt(AHandle, platform::WS_SOL_SOCKET, platform::WS_SO_SNDTIMEO, &Ms, sizeof(Ms));
  }
  uint32_t On = 1;
  platform::setsockopt(AHandle, platform::WS_SOL_SOCKET, platform::WS_SO_REUSEADDR, &On, sizeof(On));
}

// Fills PeerAddress and returns its size for bind or connect. Target is true for a remote address
// and false for a local one, where an empty IPv4 Host and IP mean any interface. Resolved tells
// the caller whether the address may be used as a destination.
int32_t TCustomWinSocket::BuildAddress(const std::string& Host, const std::string& IP, uint16_t Port, bool Target,
                                       bool& Resolved) {
  PeerAddress = platform::TSockAddr{};
  Resolved = true;
  if (!IPv6) {
    PeerAddress.In.sin_family = platform::WS_AF_INET;
    PeerAddress.In.sin_port = PortToNetwork(Port);
    if (!Host.empty()) {
      PeerAddress.In.sin_addr = ResolveHost(Host, false);
      Resolved = PeerAddress.In.sin_addr != 0;
    } else if (!IP.empty() || Target) {
      PeerAddress.In.sin_addr = platform::inet_addr(IP.c_str());
    } else {
      PeerAddress.In.sin_addr = platform::WS_INADDR_ANY;
    }
    return 16;
  }
  // Only an address text is used: a name (or nothing) never stands for the
  // local host's addresses.
  Resolved = false;
  if (!IP.empty() && LoadIPv6API()) {
    platform::TAddrInfo Hints;
    Hints.ai_family = platform::WS_AF_INET6;
    Hints.ai_flags = Target ? platform::WS_AI_NUMERICHOST : (platform::WS_AI_PASSIVE | platform::WS_AI_NUMERICHOST);
    platform::TAddrInfo* Info = nullptr;
    std::string PortText = std::to_string(Port);
    const platform::TWship6& API = IPv6API();
    if (API.getaddrinfo(IP.empty() ? nullptr : IP.c_str(), PortText.c_str(), &Hints, &Info) == 0 && Info != nullptr) {
      PeerAddress = Info->ai_addr;
      Resolved = true;
    }
    if (Info != nullptr) API.freeaddrinfo(Info);
  }
  // Leaves a zeroed address with family and port, which for a local bind means any interface. The
  // error code is set only if none is pending, so that a more exact one survives.
  if (!Resolved) {
    PeerAddress.In6.sin6_family = platform::WS_AF_INET6;
    PeerAddress.In6.sin6_port = PortToNetwork(Port);
    if (platform::WSAGetLastError() == 0) platform::WSASetLastError(platform::WSAHOST_NOT_FOUND);
  }
  return 28;
}

// Returns 0 on success, -1 when already connected or when no socket could be made, and otherwise a
// Winsock error code. In datagram mode nothing is sent: success means that PeerAddress is ready
// for Send.
int32_t TCustomWinSocket::Connect(const std::string& AHost, const std::string& AIP, uint16_t Port) {
  if (Connected) return -1;
  std::string Host = AHost;
  std::string IP = AIP;
  const std::string KeptHost = AHost;
  // Taken from the caller's arguments, because PrepareIPv6 may swap the name for an address, and
  // StartSSL needs the name to check the certificate against.
  FVerifyHost = !AHost.empty() ? AHost : AIP;
  int32_t Result = -1;
  if (!UnixSocket) {
    PrepareIPv6(Host, IP);
    Handle = CreateHandle();
    if (Handle != platform::INVALID_SOCKET) {
      if (!BindAddress.empty() || BindPort != 0) {
        bool Ignored;
        // Uses PeerAddress as scratch space; the loop below overwrites it with the real
        // destination.
        int32_t Size = BuildAddress("", BindAddress, BindPort, false, Ignored);
        platform::bind(Handle, &PeerAddress, Size);
      }
      for (int Round = 0; Round < 2; ++Round) {
        bool Resolved;
        // BuildAddress reports "not found" only when no error is pending, so a code left by an
        // earlier call, such as the bind step, must be cleared first.
        platform::WSASetLastError(0);
        int32_t Size = BuildAddress(Host, IP, Port, true, Resolved);
        if (!Resolved) {
          // Never connect (or send) to an address that could not be made.
          Result = platform::WSAGetLastError();
          if (Result == 0) Result = platform::WSAHOST_NOT_FOUND;
        } else if (Mode == 1) {
          Result = 0;
        } else {
          Result = platform::connect(Handle, &PeerAddress, Size) == 0 ? 0 : platform::WSAGetLastError();
        }
        // A second round is made only for a stream whose IPv6 attempt really failed and for which
        // a host name is known. A pending non-blocking connect is not a failure.
        if (Mode == 1 || !IPv6 || KeptHost.empty() || Result == 0 || Result == platform::WSAEWOULDBLOCK ||
            Round == 1)
          break;
        // The IPv6 address of the name did not answer: try the name over IPv4.
        IP.clear();
        Host = KeptHost;
        // An IPv6 socket cannot take an IPv4 address in this form, so the handle is replaced
        // rather than reused.
        platform::closesocket(Handle);
        IPv6 = false;
        Handle = CreateHandle();
        if (Handle == platform::INVALID_SOCKET) {
          Result = -1;
          break;
        }
      }
    }
  }
  // Stored before the next line turns WSAEWOULDBLOCK into success, so a non-blocking caller gets 0
  // but can see in LastError that the connect is still under way.
  LastError = Result;
  if (Result == platform::WSAEWOULDBLOCK) Result = 0;
  if (Result != 0) {
    if (Handle != platform::INVALID_SOCKET) {
      platform::closesocket(Handle);
      Handle = platform::INVALID_SOCKET;
    }
    Connected = false;
  } else {
    Connected = Handle != platform::INVALID_SOCKET;
  }
  return Result;
}

bool TCustomWinSocket::ConnectHost(const std::string& Text, uint16_t DefaultPort) {
  TShortString IP, Host;
  uint16_t Port = DefaultPort;
  ParseHostPort(Text, DefaultPort, IP, Host, Port);
  return Connect(Host, IP, Port) == 0;
}

// Errors come back as 0, the same as nothing sent, so callers test for a positive count. The
// throttle is charged with the requested length, not with what was actually sent.
int32_t TCustomWinSocket::Send(const void* Buf, int32_t Len) {
  Throttle(Len, SendRate);
  int32_t R;
  if (SSL != nullptr)
    R = TLSWrite(SSL, Buf, Len);
  else if (Mode == 1)
    R = platform::sendto(Handle, Buf, Len, 0, &PeerAddress, IPv6 ? 28 : 16);
  else
    R = platform::send(Handle, Buf, Len, 0);
  return R < 0 ? 0 : R;
}

// Returns 0 for an error as well as for a closed connection. In datagram mode PeerAddress becomes
// the sender's address, so a following Send answers that sender.
int32_t TCustomWinSocket::Receive(void* Buf, int32_t Len) {
  Throttle(Len, RecvRate);
  int32_t R;
  if (SSL != nullptr) {
    R = TLSRead(SSL, Buf, Len);
  } else if (Mode == 1) {
    int32_t FromLen = sizeof(PeerAddress);
    R = platform::recvfrom(Handle, Buf, Len, 0, &PeerAddress, &FromLen);
  } else {
    R = platform::recv(Handle, Buf, Len, 0);
  }
  return R < 0 ? 0 : R;
}

// Repeats Send because it may take only part: if 600 of 1000 bytes go out, the next call offers
// the remaining 400 from offset 600. A length of zero succeeds without sending.
bool TCustomWinSocket::SendAll(const void* Buf, int32_t Len) {
  const char* P = static_cast<const char*>(Buf);
  int32_t Done = 0;
  while (Connected && Done < Len) {
    int32_t N = Send(P + Done, Len - Done);
    if (N <= 0) return false;
    Done += N;
  }
  return Done >= Len;
}

// The new address stays in PeerAddress for later Send calls. It steers the data in datagram mode
// without TLS only; a stream still sends to its connected peer. The family is that of the existing
// IPv6 field.
int32_t TCustomWinSocket::SendTo(const void* Buf, int32_t Len, const std::string& Host, const std::string& IP,
                                 uint16_t Port) {
  bool Resolved;
  BuildAddress(Host, IP, Port, true, Resolved);
  if (!Resolved) return 0;
  return Send(Buf, Len);
}

bool TCustomWinSocket::WaitReadable(uint32_t Milliseconds) {
  if (SSL != nullptr) return TLSWaitReadable(SSL, Milliseconds);
  return WaitSocketRead(Handle, Milliseconds) > 0;
}

// False means time-out or error. True with an empty Text means the socket was readable but held no
// bytes, which on a stream is how a close by the peer shows.
bool TCustomWinSocket::ReadAvailable(std::string& Text) {
  Text.clear();
  if (SSL != nullptr) return ReadAvailableTLS(Text);
  if (!WaitReadable(Timeout)) return false;
  uint32_t Count = 0;
  if (platform::ioctlsocket(Handle, platform::WS_FIONREAD, &Count) != 0) return false;
  Text.resize(Count);
  int32_t Got = Receive(Text.data(), static_cast<int32_t>(Count));
  Text.resize(static_cast<size_t>(Got));
  return true;
}

// With TLS the raw socket's byte count says nothing about what can be read:
// what the library already decrypted is read first, and a record that carries
// no data (a session ticket) or is not complete yet means waiting on, within
// the one time-out.
bool TCustomWinSocket::ReadAvailableTLS(std::string& Text) {
  auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(Timeout);
  for (;;) {
    auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - std::chrono::steady_clock::now());
    // Without the lower bound, a deadline passed by 1 ms would turn -1 into an unsigned wait of
    // 4294967295 ms.
    if (!WaitReadable(static_cast<uint32_t>(std::max<int64_t>(Left.count(), 0)))) return false;
    int32_t Count = TLSPending(SSL);
    if (Count <= 0) {
      uint32_t Raw = 0;
      if (platform::ioctlsocket(Handle, platform::WS_FIONREAD, &Raw) != 0) return false;
      // At least 1, so that a read is still made and can notice the end of the connection; at most
      // 1048576, so that a large backlog does not decide the buffer size.
      Count = static_cast<int32_t>(std::clamp<uint32_t>(Raw, 1, 1u << 20));
    }
    Text.resize(static_cast<size_t>(Count));
    Throttle(Count, RecvRate);
    bool Retry = false;
    uint32_t NonBlocking = 1;
    // A blocking socket could hang inside the read on an incomplete record, past the deadline. It
    // is made non-blocking for this one read and restored straight after.
    if (Blocking) platform::ioctlsocket(Handle, platform::WS_FIONBIO, &NonBlocking);
    int32_t Got = TLSReadAvailable(SSL, Text.data(), Count, Retry);
    if (Blocking) {
      NonBlocking = 0;
      platform::ioctlsocket(Handle, platform::WS_FIONBIO, &NonBlocking);
    }
    Text.resize(static_cast<size_t>(Got));
    // No data and no need to retry ends the wait with True and an empty Text, matching what
    // ReadAvailable gives for a closed stream.
    if (Got > 0 || !Retry) return true;
    if (std::chrono::steady_clock::now() >= Deadline) return false;
  }
}

// Replaces any earlier session. If attaching the handle fails, the new session stays in SSL and is
// freed by the next close, the destructor or another call here.
bool TCustomWinSocket::NewTLSOnHandle(ssl_ctx_st* Context) {
  if (SSL != nullptr) {
    FreeTLSSession(SSL);
    SSL = nullptr;
  }
  SSL = NewTLSSession(Context);
  return SSL != nullptr && SSL_set_fd(SSL, Handle) == 1;
}

// The host to verify has to be set before the handshake, during which the certificate is checked.
// Returns 0 when the preparation fails, otherwise the result of TLSConnect.
int32_t TCustomWinSocket::StartSSL(ssl_ctx_st* Context) {
  if (!NewTLSOnHandle(Context)) return 0;
  if (!TLSSetVerifyHost(SSL, FVerifyHost)) return 0;
  return TLSConnect(SSL);
}

int32_t TCustomWinSocket::AcceptSSL(ssl_ctx_st* Context) {
  if (!NewTLSOnHandle(Context)) return 0;
  return TLSAccept(SSL);
}

void TCustomWinSocket::GetLocalAddress(std::string& Text) {
  std::lock_guard<std::recursive_mutex> Guard(*SocketLock);
  Text.clear();
  // Tested under the lock, so the handle cannot be closed by CloseSocketHandle between this test
  // and getsockname.
  if (Handle == platform::INVALID_SOCKET) return;
  platform::TSockAddr A{};
  int32_t Len = sizeof(A);
  if (platform::getsockname(Handle, &A, &Len) != 0) return;
  Text = AddressText(A);
}

void TCustomWinSocket::GetRemoteAddress(std::string& Text) {
  std::lock_guard<std::recursive_mutex> Guard(*SocketLock);
  Text.clear();
  if (!Connected) return;
  // A datagram socket has no connected peer to ask, so the answer is the address last built or
  // last received from.
  if (Mode == 1) {
    Text = AddressText(PeerAddress);
    return;
  }
  platform::TSockAddr A{};
  int32_t Len = sizeof(A);
  if (platform::getpeername(Handle, &A, &Len) != 0) return;
  Text = AddressText(A);
}

// ---- free routines -----------------------------------------------------------

bool ParseHostPort(const TShortString& AText, uint16_t DefaultPort, TShortString& IP, TShortString& Host,
                   uint16_t& Port) {
  std::string Text = Trim(ShortStr(AText));
  IP.clear();
  Host.clear();
  Port = DefaultPort;
  size_t Open = Text.find('[');
  size_t Shut = Text.find(']');
  // Brackets keep the colons of an IPv6 address apart from the port: "[::1]:8080" gives IP "::1"
  // and leaves ":8080" for the port step. Without brackets the first colon already starts the
  // port.
  if (Open != std::string::npos && Shut != std::string::npos) {
    IP = ShortStr(Trim(Shut > Open ? Text.substr(Open + 1, Shut - Open - 1) : std::string()));
    Text.erase(0, Shut + 1);
  } else {
    std::string First = Text.substr(0, Text.find(':'));
    if (IsHostName(First))
      Host = ShortStr(First);
    else
      IP = ShortStr(First);
  }
  size_t Colon = Text.find(':');
  if (Colon != std::string::npos) Port = static_cast<uint16_t>(TextToNum(Text.substr(Colon + 1)));
  return true;
}

bool IsHostName(const std::string& Text) {
  if (Text.empty()) return false;
  return (IsLetter(Text.back()) || IsLetter(Text.front())) && !IsIPv6Text(Text);
}

bool IsIPPattern(const std::string& Text) {
  if (IsIPv6Text(Text)) return true;
  if (Text.size() < 6) return false;
  auto Edge = [](char C) { return IsDigit(C) || C == '*'; };
  if (!Edge(Text.front()) || !Edge(Text.back())) return false;
  for (char C : Text)
    if (!IsDigit(C) && C != '*' && C != '-' && C != '.' && C != '/') return false;
  return true;
}

bool IPMatch(const std::string& IP, const std::string& Pattern) {
  if (Pattern.find_first_of("*-/") == std::string::npos) return IP == Pattern;
  size_t Slash = Pattern.find('/');
  if (Slash != std::string::npos) {
    std::string Base = Pattern.substr(0, Slash);
    int32_t Prefix = TextToNum(Pattern.substr(Slash + 1));
    if (IsIPv6Text(Base)) return IsIPv6Text(IP) && IPv6InSubnet(IP, Base, Prefix);
    // An IPv6 address read as four numbers would fall into low IPv4 ranges.
    return !IsIPv6Text(IP) && IPInSubnet(IP, Base, Prefix);
  }
  std::string Built;
  for (int32_t I = 0; I < 4; ++I) {
    std::string P = GetToken(Pattern, I, '.');
    std::string Part = GetToken(IP, I, '.');
    if (P == "*") {
      Built += "*";
    } else if (P.find('-') != std::string::npos) {
      size_t Dash = P.find('-');
      int32_t Low = TextToNum(P.substr(0, Dash));
      int32_t High = TextToNum(P.substr(Dash + 1));
      int32_t V = TextToNum(Part);
      if (Low <= V && V <= High) Built += P;
    } else {
      Built += Part;
    }
    if (I < 3) Built += ".";
  }
  return Built == Pattern;
}

bool IPInSubnet(const std::string& IP, const std::string& Base, int32_t Prefix) {
  if (Prefix < 0) Prefix = 0;
  if (Prefix > 32) Prefix = 32;
  // Needs 64 bits: prefix 0 gives a size of 4294967296, one more than 32 bits can hold. Prefix 24
  // gives 256.
  uint64_t Size = uint64_t(1) << (32 - Prefix);
  uint64_t Mask = ~(Size - 1) & 0xFFFFFFFFu;
  uint64_t First = IPToNumber(Base) & Mask;
  uint64_t Last = First + Size - 1;
  uint64_t N = IPToNumber(IP);
  return First <= N && N <= Last;
}

uint32_t IPToNumber(const std::string& Text) {
  uint32_t N = 0;
  for (int32_t I = 0; I < 4; ++I) N = N * 256u + static_cast<uint32_t>(TextToNum(GetToken(Text, I, '.')));
  return N;
}

bool IsIPv4Text(const std::string& Text) {
  int Parts = 0;
  size_t I = 0;
  while (true) {
    size_t Start = I;
    int Value = 0;
    while (I < Text.size() && Text[I] >= '0' && Text[I] <= '9' && I - Start < 3) Value = Value * 10 + (Text[I++] - '0');
    if (I == Start || Value > 255) return false;
    ++Parts;
    if (I == Text.size()) return Parts == 4;
    if (Text[I] != '.' || Parts == 4) return false;
    ++I;
  }
}

bool IsIPAddressText(const std::string& Text) {
  if (IsIPv4Text(Text)) return true;
  TIPv6Bytes Bytes;
  return IsIPv6Text(Text) && IPv6TextToBytes(Text, Bytes);
}

// Returns the address in network byte order, ready for sin_addr, or 0 when nothing was found.
// NoDNSClient bypasses the installed lookup and asks the system resolver.
uint32_t ResolveHost(const std::string& Name, bool NoDNSClient) {
  // An address text is its own answer: the DNS client finds no A record
  // named "127.0.0.1".
  in_addr Literal{};
  if (::inet_pton(AF_INET, Name.c_str(), &Literal) == 1) return Literal.s_addr;
  // Loaded once, so that the pointer tested is the pointer called even if SetDNSClientLookup
  // changes it in between. A failed lookup is final; the system resolver is not tried after it.
  TALookup Lookup = DNSClientLookup.load();
  if (Lookup != nullptr && !NoDNSClient) {
    uint32_t Address = 0;
    return Lookup(Name, Address) ? Address : 0;
  }
  const platform::THostEnt* H = platform::gethostbyname(Name.c_str());
  if (H == nullptr || H->Addresses.empty()) return 0;
  return H->Addresses[0];
}

void ReverseIPName(const std::string& IP, std::string& Name) {
  if (IsIPv6Text(IP)) {
    ReverseIPv6Name(IP, Name);
    return;
  }
  std::vector<std::string> Parts = SplitDots(IP);
  Name.clear();
  // Compares before decrementing, so the body sees the last index down to 0 without the unsigned
  // counter wrapping inside it.
  for (size_t I = Parts.size(); I-- > 0;) {
    Name += Parts[I];
    if (I > 0) Name += ".";
  }
}

int32_t WaitSocketRead(platform::TSocket AHandle, uint32_t Milliseconds) {
  return WaitSocket(AHandle, Milliseconds, false);
}

int32_t WaitSocketWrite(platform::TSocket AHandle, uint32_t Milliseconds) {
  return WaitSocket(AHandle, Milliseconds, true);
}

// Call it directly after the socket call it concerns, since a later call may replace the thread's
// last error.
int32_t SocketError(bool Failed) { return Failed ? platform::WSAGetLastError() : 0; }

void SetDNSClientLookup(TALookup Lookup) { DNSClientLookup.store(Lookup); }

// WSAStartup counts its calls, so each one needs a matching DoneSocketsUnit.
void InitSocketsUnit() {
  platform::TWSAData Data;
  platform::WSAStartup(0x0101, Data);
}

void DoneSocketsUnit() { platform::WSACleanup(); }

}  // namespace qz
