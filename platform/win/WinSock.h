// Windows Sockets as the system's socket layer calls it, mapped to POSIX
// sockets. Handles are the plain descriptors (-1 = INVALID_SOCKET); socket
// addresses are the Windows byte layouts (16 bytes for family 2, 28 bytes for
// family 23) and are translated to and from the native ones at each call;
// option levels, option names and ioctl codes are the Windows numbers. Every
// failure returns SOCKET_ERROR (or INVALID_SOCKET / nullptr) and leaves a
// Windows Sockets error number (10035 for a call that would block, a connect
// in progress included) for WSAGetLastError, per thread as on Windows.
//
// The first WSAStartup, socket or accept also stops the process from being
// killed by SIGPIPE when a peer has gone away: Windows reports that as an
// error of the call, and so do we.
//
// The IPv6 name functions (getaddrinfo, freeaddrinfo, getnameinfo) are reached
// through LoadWship6, as a program finds them in "wship6.dll" (the C library
// here, bound by name through platform/dynlib, where a test can mark it
// missing).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qz::platform {

using TSocket = int32_t;
constexpr TSocket INVALID_SOCKET = -1;
constexpr int32_t SOCKET_ERROR = -1;

// Address families, socket types and protocols (Windows numbers).
constexpr uint16_t WS_AF_UNSPEC = 0;
constexpr uint16_t WS_AF_INET = 2;
constexpr uint16_t WS_AF_INET6 = 23;
constexpr int32_t WS_SOCK_STREAM = 1;
constexpr int32_t WS_SOCK_DGRAM = 2;

// Option levels and names, ioctl codes, shutdown directions.
constexpr int32_t WS_SOL_SOCKET = 0xFFFF;
constexpr int32_t WS_SO_REUSEADDR = 0x0004;
constexpr int32_t WS_SO_BROADCAST = 0x0020;
constexpr int32_t WS_SO_SNDTIMEO = 0x1005;  // DWORD milliseconds
constexpr int32_t WS_SO_RCVTIMEO = 0x1006;  // DWORD milliseconds
constexpr uint32_t WS_FIONREAD = 0x4004667F;
constexpr uint32_t WS_FIONBIO = 0x8004667E;
constexpr int32_t WS_SD_RECEIVE = 0;
constexpr int32_t WS_SD_SEND = 1;
constexpr int32_t WS_SD_BOTH = 2;
constexpr uint32_t WS_INADDR_ANY = 0;
constexpr uint32_t WS_INADDR_NONE = 0xFFFFFFFF;

// getaddrinfo / getnameinfo flags.
constexpr int32_t WS_AI_PASSIVE = 0x01;
constexpr int32_t WS_AI_CANONNAME = 0x02;
constexpr int32_t WS_AI_NUMERICHOST = 0x04;
constexpr int32_t WS_NI_NOFQDN = 0x01;
constexpr int32_t WS_NI_NUMERICHOST = 0x02;
constexpr int32_t WS_NI_NAMEREQD = 0x04;
constexpr int32_t WS_NI_NUMERICSERV = 0x08;
constexpr int32_t WS_NI_DGRAM = 0x10;
constexpr int32_t WS_NI_MAXHOST = 1025;

// Windows Sockets error numbers.
constexpr int32_t WSAEINTR = 10004;
constexpr int32_t WSAEBADF = 10009;
constexpr int32_t WSAEACCES = 10013;
constexpr int32_t WSAEFAULT = 10014;
constexpr int32_t WSAEINVAL = 10022;
constexpr int32_t WSAEMFILE = 10024;
constexpr int32_t WSAEWOULDBLOCK = 10035;
constexpr int32_t WSAEINPROGRESS = 10036;
constexpr int32_t WSAEALREADY = 10037;
constexpr int32_t WSAENOTSOCK = 10038;
constexpr int32_t WSAEDESTADDRREQ = 10039;
constexpr int32_t WSAEMSGSIZE = 10040;
constexpr int32_t WSAEPROTOTYPE = 10041;
constexpr int32_t WSAENOPROTOOPT = 10042;
constexpr int32_t WSAEPROTONOSUPPORT = 10043;
constexpr int32_t WSAESOCKTNOSUPPORT = 10044;
constexpr int32_t WSAEOPNOTSUPP = 10045;
constexpr int32_t WSAEPFNOSUPPORT = 10046;
constexpr int32_t WSAEAFNOSUPPORT = 10047;
constexpr int32_t WSAEADDRINUSE = 10048;
constexpr int32_t WSAEADDRNOTAVAIL = 10049;
constexpr int32_t WSAENETDOWN = 10050;
constexpr int32_t WSAENETUNREACH = 10051;
constexpr int32_t WSAENETRESET = 10052;
constexpr int32_t WSAECONNABORTED = 10053;
constexpr int32_t WSAECONNRESET = 10054;
constexpr int32_t WSAENOBUFS = 10055;
constexpr int32_t WSAEISCONN = 10056;
constexpr int32_t WSAENOTCONN = 10057;
constexpr int32_t WSAESHUTDOWN = 10058;
constexpr int32_t WSAETIMEDOUT = 10060;
constexpr int32_t WSAECONNREFUSED = 10061;
constexpr int32_t WSAENAMETOOLONG = 10063;
constexpr int32_t WSAEHOSTDOWN = 10064;
constexpr int32_t WSAEHOSTUNREACH = 10065;
constexpr int32_t WSASYSNOTREADY = 10091;
constexpr int32_t WSAVERNOTSUPPORTED = 10092;
constexpr int32_t WSANOTINITIALISED = 10093;
constexpr int32_t WSAHOST_NOT_FOUND = 11001;
constexpr int32_t WSATRY_AGAIN = 11002;
constexpr int32_t WSANO_RECOVERY = 11003;
constexpr int32_t WSANO_DATA = 11004;

// sockaddr_in (16 bytes) and sockaddr_in6 (28 bytes) in the Windows layout:
// family in host order, port and addresses in network order.
struct TSockAddrIn {
  uint16_t sin_family;
  uint16_t sin_port;
  uint32_t sin_addr;
  uint8_t sin_zero[8];
};
struct TSockAddrIn6 {
  uint16_t sin6_family;
  uint16_t sin6_port;
  uint32_t sin6_flowinfo;
  uint8_t sin6_addr[16];
  uint32_t sin6_scope_id;
};
// The 28-byte address area: the IPv4 form in its first 16 bytes or the IPv6 form.
union TSockAddr {
  TSockAddrIn In;
  TSockAddrIn6 In6;
  uint8_t Raw[28];
};
static_assert(sizeof(TSockAddrIn) == 16 && sizeof(TSockAddrIn6) == 28 && sizeof(TSockAddr) == 28);

struct TWSAData {
  uint16_t wVersion = 0;
  uint16_t wHighVersion = 0;
};

struct TTimeVal {
  int32_t tv_sec = 0;
  int32_t tv_usec = 0;
};

// fd_set of Windows: a counted array of handles (no limit on handle values).
struct TFDSet {
  uint32_t fd_count = 0;
  TSocket fd_array[64] = {};
};
void WSFDZero(TFDSet& Set);
void WSFDSet(TSocket S, TFDSet& Set);  // ignored when the set is full
bool WSFDIsSet(TSocket S, const TFDSet& Set);

// The result of gethostbyname: IPv4 addresses in network order.
struct THostEnt {
  std::string Name;
  int16_t AddrType = WS_AF_INET;
  int16_t Length = 4;
  std::vector<uint32_t> Addresses;
};

// One entry of a getaddrinfo result list (Windows numbers in the fields).
struct TAddrInfo {
  int32_t ai_flags = 0;
  int32_t ai_family = 0;
  int32_t ai_socktype = 0;
  int32_t ai_protocol = 0;
  int32_t ai_addrlen = 0;
  std::string ai_canonname;
  TSockAddr ai_addr{};
  TAddrInfo* ai_next = nullptr;
};

// ---- start-up --------------------------------------------------------------
// 0 on success; WSAVERNOTSUPPORTED for a version below 1.1. Counted: every
// successful call needs its WSACleanup.
int32_t WSAStartup(uint16_t VersionRequested, TWSAData& Data);
// 0, or SOCKET_ERROR with WSANOTINITIALISED when there was no start-up.
int32_t WSACleanup();
// Number of start-ups not yet cleaned up.
int32_t WSAStartupCount();

int32_t WSAGetLastError();
void WSASetLastError(int32_t Error);
// The Windows Sockets number of a POSIX errno value (EINPROGRESS and EAGAIN
// give WSAEWOULDBLOCK; an unknown value gives WSAEINVAL).
int32_t ErrnoToWSAError(int Errno);

// ---- sockets ---------------------------------------------------------------
TSocket socket(int32_t Family, int32_t Type, int32_t Protocol);
int32_t closesocket(TSocket S);
int32_t shutdown(TSocket S, int32_t How);
int32_t bind(TSocket S, const TSockAddr* Addr, int32_t AddrLen);
int32_t listen(TSocket S, int32_t Backlog);
// The peer's address goes to Addr when given (cut to *AddrLen bytes; *AddrLen
// becomes the full size).
TSocket accept(TSocket S, TSockAddr* Addr, int32_t* AddrLen);
int32_t connect(TSocket S, const TSockAddr* Addr, int32_t AddrLen);
int32_t send(TSocket S, const void* Buf, int32_t Len, int32_t Flags);
int32_t recv(TSocket S, void* Buf, int32_t Len, int32_t Flags);
int32_t sendto(TSocket S, const void* Buf, int32_t Len, int32_t Flags, const TSockAddr* To, int32_t ToLen);
int32_t recvfrom(TSocket S, void* Buf, int32_t Len, int32_t Flags, TSockAddr* From, int32_t* FromLen);
// FIONREAD: bytes waiting; FIONBIO: *Arg != 0 switches non-blocking mode on.
int32_t ioctlsocket(TSocket S, uint32_t Cmd, uint32_t* Arg);
int32_t setsockopt(TSocket S, int32_t Level, int32_t OptName, const void* OptVal, int32_t OptLen);
int32_t getsockopt(TSocket S, int32_t Level, int32_t OptName, void* OptVal, int32_t* OptLen);
int32_t getsockname(TSocket S, TSockAddr* Addr, int32_t* AddrLen);
int32_t getpeername(TSocket S, TSockAddr* Addr, int32_t* AddrLen);
// Number of handles ready (the sets keep only those), 0 on time-out, SOCKET_ERROR
// on failure. A null Timeout waits without limit. Nfds is ignored, as on Windows.
int32_t select(int32_t Nfds, TFDSet* ReadFds, TFDSet* WriteFds, TFDSet* ExceptFds, const TTimeVal* Timeout);

// ---- names and addresses ---------------------------------------------------
// Dotted text to a network-order address; WS_INADDR_NONE for text that is not one.
uint32_t inet_addr(const char* Text);
std::string inet_ntoa(uint32_t Address);
// The host's IPv4 addresses; nullptr with WSAHOST_NOT_FOUND (or WSATRY_AGAIN,
// WSANO_RECOVERY) when it does not resolve. The result belongs to the calling
// thread and is valid until its next call.
const THostEnt* gethostbyname(const char* Name);

// The IPv6 name functions of "wship6.dll". getaddrinfo gives 0 or an error
// number (WSAHOST_NOT_FOUND ...) and a list the caller frees with freeaddrinfo;
// getnameinfo writes a zero-terminated text into Host.
using TGetAddrInfo = int32_t (*)(const char* Node, const char* Service, const TAddrInfo* Hints, TAddrInfo** Result);
using TFreeAddrInfo = void (*)(TAddrInfo* Info);
using TGetNameInfo = int32_t (*)(const TSockAddr* Addr, int32_t AddrLen, char* Host, uint32_t HostLen, char* Serv,
                                 uint32_t ServLen, int32_t Flags);
struct TWship6 {
  TGetAddrInfo getaddrinfo = nullptr;
  TFreeAddrInfo freeaddrinfo = nullptr;
  TGetNameInfo getnameinfo = nullptr;
};
// True with the three entry points filled; False (all nil) when "wship6.dll"
// cannot be loaded (tests mark it missing through platform/dynlib).
bool LoadWship6(TWship6& Entries);

}  // namespace qz::platform
