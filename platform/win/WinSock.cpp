/*
 * Implements the Windows Sockets calls on top of POSIX sockets. A call translates its Windows
 * constants and address layout to native ones, runs the system call, and translates the result
 * back; a native failure passes through ErrnoToWSAError into a per-thread last error that
 * WSAGetLastError reads. The socket handle is the native descriptor itself, so no handle table is
 * kept. select is built on poll, and the resolver functions rebuild native address lists in the
 * Windows layout. LoadWship6 hands those resolver functions out as a table of entries.
 */
#include "platform/win/WinSock.h"

#include "platform/dynlib/DynLib.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>

namespace qz::platform {

namespace {

// One value per thread, so a failure on one thread does not disturb another. Successful socket
// calls leave it as it was; read it only after a call has reported failure.
thread_local int32_t LastWSAError = 0;
// Successful WSAStartup calls not yet matched by WSACleanup. The socket functions here do not
// consult it.
std::atomic<int32_t> StartupCount{0};

// Windows has no SIGPIPE: a write to a connection the peer has closed is an
// error of that call (the TLS library writes with plain write() too).
void IgnoreBrokenPipes() {
  // The signal setting belongs to the whole process, so it is made once, however many threads
  // arrive together. A handler the program installs later is not overwritten by further calls.
  static std::once_flag Once;
  std::call_once(Once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

// Returns SOCKET_ERROR so that a caller can set the error and leave in one statement. Functions
// that return a TSocket use the same value for failure.
int32_t Fail(int32_t Error) {
  LastWSAError = Error;
  return SOCKET_ERROR;
}

// Call it straight after the failing system call, since a further library call may change errno.
int32_t FailErrno() { return Fail(ErrnoToWSAError(errno)); }

// A descriptor whose flags cannot be read counts as not blocking, so the caller then reports the
// plain errno translation.
bool IsBlockingHandle(TSocket S) {
  int Flags = ::fcntl(S, F_GETFL);
  return Flags >= 0 && (Flags & O_NONBLOCK) == 0;
}

// errno of a transfer: a blocking socket whose time-out ran out reports
// WSAETIMEDOUT on Windows, not "would block".
int32_t FailTransfer(TSocket S) {
  // Saved before IsBlockingHandle, whose fcntl call may overwrite errno.
  int E = errno;
  if ((E == EAGAIN || E == EWOULDBLOCK) && IsBlockingHandle(S)) return Fail(WSAETIMEDOUT);
  return Fail(ErrnoToWSAError(E));
}

// The two systems number families differently (AF_INET6 is 23 on Windows and 10 on Linux), so
// values must not be passed through. -1 marks an unknown family and cannot be confused with
// AF_UNSPEC, which is 0.
int NativeFamily(int32_t Family) {
  switch (Family) {
    case WS_AF_UNSPEC: return AF_UNSPEC;
    case WS_AF_INET: return AF_INET;
    case WS_AF_INET6: return AF_INET6;
    default: return -1;
  }
}

// Windows layout -> native sockaddr. False with the WSA error set.
bool ToNative(const TSockAddr* Addr, int32_t AddrLen, sockaddr_storage& Out, socklen_t& OutLen) {
  // Zeroed before the checks, so padding and fields not set below are zero in what the system
  // sees.
  std::memset(&Out, 0, sizeof(Out));
  if (Addr == nullptr || AddrLen < 16) {
    LastWSAError = WSAEFAULT;
    return false;
  }
  // The family decides which layout applies, so it is read through the IPv4 view before the longer
  // IPv6 length is required. An IPv6 address given with length 16 passes the first check but fails
  // the second with WSAEFAULT.
  uint16_t Family = Addr->In.sin_family;
  if (Family == WS_AF_INET) {
    sockaddr_in* A = reinterpret_cast<sockaddr_in*>(&Out);
    A->sin_family = AF_INET;
    // Port and address are in network byte order in both layouts, so they are copied without
    // swapping.
    A->sin_port = Addr->In.sin_port;
    A->sin_addr.s_addr = Addr->In.sin_addr;
    OutLen = sizeof(sockaddr_in);
    return true;
  }
  if (Family == WS_AF_INET6) {
    if (AddrLen < 28) {
      LastWSAError = WSAEFAULT;
      return false;
    }
    sockaddr_in6* A = reinterpret_cast<sockaddr_in6*>(&Out);
    A->sin6_family = AF_INET6;
    A->sin6_port = Addr->In6.sin6_port;
    A->sin6_flowinfo = Addr->In6.sin6_flowinfo;
    std::memcpy(&A->sin6_addr, Addr->In6.sin6_addr, 16);
    A->sin6_scope_id = Addr->In6.sin6_scope_id;
    OutLen = sizeof(sockaddr_in6);
    return true;
  }
  LastWSAError = WSAEAFNOSUPPORT;
  return false;
}

// Native sockaddr -> Windows layout, cut to the caller's size; *AddrLen
// becomes the full size.
void FromNative(const sockaddr_storage& In, TSockAddr* Addr, int32_t* AddrLen) {
  // Stays zero with Size 0 for a family other than IPv4 and IPv6; then nothing is copied and the
  // caller's length becomes 0.
  TSockAddr W{};
  int32_t Size = 0;
  if (In.ss_family == AF_INET) {
    const sockaddr_in* A = reinterpret_cast<const sockaddr_in*>(&In);
    W.In.sin_family = WS_AF_INET;
    W.In.sin_port = A->sin_port;
    W.In.sin_addr = A->sin_addr.s_addr;
    Size = 16;
  } else if (In.ss_family == AF_INET6) {
    const sockaddr_in6* A = reinterpret_cast<const sockaddr_in6*>(&In);
    W.In6.sin6_family = WS_AF_INET6;
    W.In6.sin6_port = A->sin6_port;
    W.In6.sin6_flowinfo = A->sin6_flowinfo;
    std::memcpy(W.In6.sin6_addr, &A->sin6_addr, 16);
    W.In6.sin6_scope_id = A->sin6_scope_id;
    Size = 28;
  }
  if (Addr != nullptr && AddrLen != nullptr) {
    // The smaller of the caller's room and the real size, with a negative length taken as 0. With
    // room for 10 bytes and an IPv4 address, 10 bytes are copied and *AddrLen becomes 16, which
    // tells the caller that the address was cut.
    int32_t N = *AddrLen < Size ? (*AddrLen < 0 ? 0 : *AddrLen) : Size;
    std::memcpy(Addr->Raw, W.Raw, static_cast<size_t>(N));
  }
  if (AddrLen != nullptr) *AddrLen = Size;
}

// Maps getaddrinfo and getnameinfo results. For EAI_SYSTEM the cause is in errno, so this must run
// before anything else can change it. Codes without a case, EAI_NONAME among them, become
// WSAHOST_NOT_FOUND.
int32_t EaiToWSAError(int Eai) {
  switch (Eai) {
    case EAI_AGAIN: return WSATRY_AGAIN;
    case EAI_FAIL: return WSANO_RECOVERY;
    case EAI_FAMILY: return WSAEAFNOSUPPORT;
    case EAI_MEMORY: return WSAENOBUFS;
#ifdef EAI_NODATA
    case EAI_NODATA: return WSANO_DATA;
#endif
    case EAI_BADFLAGS: return WSAEINVAL;
    case EAI_SERVICE: return WSAEINVAL;
    case EAI_SOCKTYPE: return WSAESOCKTNOSUPPORT;
    case EAI_SYSTEM: return ErrnoToWSAError(errno);
    default: return WSAHOST_NOT_FOUND;
  }
}

// Returns the error code itself, not SOCKET_ERROR, as getaddrinfo does on Windows. On success
// *Result is a list allocated here, which the caller releases with Wship6FreeAddrInfo.
int32_t Wship6GetAddrInfo(const char* Node, const char* Service, const TAddrInfo* Hints, TAddrInfo** Result) {
  if (Result == nullptr) return WSAEINVAL;
  *Result = nullptr;
  addrinfo H{};
  if (Hints != nullptr) {
    int F = NativeFamily(Hints->ai_family);
    if (F < 0) return WSAEAFNOSUPPORT;
    H.ai_family = F;
    // 0 means any type and stays 0; a nonzero type other than datagram is looked up as stream.
    H.ai_socktype = Hints->ai_socktype == WS_SOCK_DGRAM ? SOCK_DGRAM : (Hints->ai_socktype ? SOCK_STREAM : 0);
    H.ai_protocol = Hints->ai_protocol;
    // Flag bits are translated one by one because their values may differ between the systems; a
    // flag not listed is dropped.
    H.ai_flags = (Hints->ai_flags & WS_AI_PASSIVE ? AI_PASSIVE : 0) |
                 (Hints->ai_flags & WS_AI_CANONNAME ? AI_CANONNAME : 0) |
                 (Hints->ai_flags & WS_AI_NUMERICHOST ? AI_NUMERICHOST : 0);
  }
  addrinfo* Native = nullptr;
  int R = ::getaddrinfo(Node, Service, Hints ? &H : nullptr, &Native);
  if (R != 0) {
    int32_t E = EaiToWSAError(R);
    LastWSAError = E;
    return E;
  }
  TAddrInfo* Head = nullptr;
  // Points at the link to fill next: Head at first, then the ai_next of the last item. This keeps
  // the resolver's order without a special case for the first item.
  TAddrInfo** Tail = &Head;
  for (addrinfo* P = Native; P != nullptr; P = P->ai_next) {
    // TSockAddr is filled for IPv4 and IPv6 only, so other families are left out of the list.
    if (P->ai_family != AF_INET && P->ai_family != AF_INET6) continue;
    TAddrInfo* Item = new TAddrInfo;
    Item->ai_flags = Hints ? Hints->ai_flags : 0;
    Item->ai_family = P->ai_family == AF_INET ? WS_AF_INET : WS_AF_INET6;
    Item->ai_socktype = P->ai_socktype == SOCK_DGRAM ? WS_SOCK_DGRAM : WS_SOCK_STREAM;
    Item->ai_protocol = P->ai_protocol;
    if (P->ai_canonname != nullptr) Item->ai_canonname = P->ai_canonname;
    sockaddr_storage SS{};
    std::memcpy(&SS, P->ai_addr, P->ai_addrlen);
    int32_t Len = sizeof(TSockAddr);
    FromNative(SS, &Item->ai_addr, &Len);
    Item->ai_addrlen = Len;
    *Tail = Item;
    Tail = &Item->ai_next;
  }
  ::freeaddrinfo(Native);
  *Result = Head;
  // The lookup succeeded but gave no usable address; the caller gets WSANO_DATA and a null list,
  // so there is nothing to free.
  if (Head == nullptr) {
    LastWSAError = WSANO_DATA;
    return WSANO_DATA;
  }
  return 0;
}

// Releases a list built by Wship6GetAddrInfo. The items come from new, so the list must not go to
// the native freeaddrinfo, nor a native list here. Null is an empty list.
void Wship6FreeAddrInfo(TAddrInfo* Info) {
  while (Info != nullptr) {
    // Read before the delete, since the item is gone afterwards.
    TAddrInfo* Next = Info->ai_next;
    delete Info;
    Info = Next;
  }
}

// Turns an address into host and service text written straight into the caller's buffers. Like
// Wship6GetAddrInfo it returns the error code itself and also stores it as the last error.
int32_t Wship6GetNameInfo(const TSockAddr* Addr, int32_t AddrLen, char* Host, uint32_t HostLen, char* Serv,
                          uint32_t ServLen, int32_t Flags) {
  sockaddr_storage SS;
  socklen_t Len = 0;
  if (!ToNative(Addr, AddrLen, SS, Len)) return LastWSAError;
  int F = (Flags & WS_NI_NUMERICHOST ? NI_NUMERICHOST : 0) | (Flags & WS_NI_NOFQDN ? NI_NOFQDN : 0) |
          (Flags & WS_NI_NAMEREQD ? NI_NAMEREQD : 0) | (Flags & WS_NI_NUMERICSERV ? NI_NUMERICSERV : 0) |
          (Flags & WS_NI_DGRAM ? NI_DGRAM : 0);
  int R = ::getnameinfo(reinterpret_cast<sockaddr*>(&SS), Len, Host, HostLen, Serv, ServLen, F);
  if (R != 0) {
    int32_t E = EaiToWSAError(R);
    LastWSAError = E;
    return E;
  }
  return 0;
}

}  // namespace

// A set is a count and an array of handles, not a bit mask, so resetting the count empties it; old
// array entries are simply no longer looked at.
void WSFDZero(TFDSet& Set) { Set.fd_count = 0; }

// Adding a handle twice has no effect, and a handle beyond the 64th is dropped without an error,
// as with the Windows FD_SET macro.
void WSFDSet(TSocket S, TFDSet& Set) {
  for (uint32_t I = 0; I < Set.fd_count; ++I)
    if (Set.fd_array[I] == S) return;
  if (Set.fd_count < 64) Set.fd_array[Set.fd_count++] = S;
}

bool WSFDIsSet(TSocket S, const TFDSet& Set) {
  for (uint32_t I = 0; I < Set.fd_count; ++I)
    if (Set.fd_array[I] == S) return true;
  return false;
}

// The low byte of the version is the major number and the high byte the minor: 0x0101 is 1.1.
// Anything below 1.1 is refused by return value only; the last error is not set and the count is
// not raised.
int32_t WSAStartup(uint16_t VersionRequested, TWSAData& Data) {
  uint8_t Major = VersionRequested & 0xFF;
  uint8_t Minor = VersionRequested >> 8;
  if (Major < 1 || (Major == 1 && Minor < 1)) return WSAVERNOTSUPPORTED;
  Data.wHighVersion = 0x0202;
  // A request above 2.2 is answered with 2.2, a lower one is granted as asked: 0x0003 (3.0) gives
  // 0x0202, while 0x0101 stays 0x0101.
  Data.wVersion = (Major > 2 || (Major == 2 && Minor >= 2)) ? 0x0202 : VersionRequested;
  StartupCount.fetch_add(1);
  IgnoreBrokenPipes();
  return 0;
}

int32_t WSACleanup() {
  int32_t N = StartupCount.load();
  // A failed exchange reloads N, so the test runs again on the current count and it never drops
  // below zero. If two threads meet at a count of 1, one takes it to 0 and the other sees 0 and
  // fails with WSANOTINITIALISED.
  while (N > 0 && !StartupCount.compare_exchange_weak(N, N - 1)) {
  }
  if (N <= 0) return Fail(WSANOTINITIALISED);
  return 0;
}

int32_t WSAStartupCount() { return StartupCount.load(); }

int32_t WSAGetLastError() { return LastWSAError; }
void WSASetLastError(int32_t Error) { LastWSAError = Error; }

// Several native codes share one Windows code, so the mapping cannot be reversed. EINPROGRESS
// becomes WSAEWOULDBLOCK because that is how Windows reports a non-blocking connect under way, and
// EPIPE becomes WSAESHUTDOWN. A code without a case gives WSAEINVAL.
int32_t ErrnoToWSAError(int Errno) {
  switch (Errno) {
    case 0: return 0;
    case EINTR: return WSAEINTR;
    case EBADF: return WSAENOTSOCK;
    case EACCES: return WSAEACCES;
    case EPERM: return WSAEACCES;
    case EFAULT: return WSAEFAULT;
    case EINVAL: return WSAEINVAL;
    case EMFILE: return WSAEMFILE;
    case ENFILE: return WSAEMFILE;
    case EAGAIN: return WSAEWOULDBLOCK;
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK: return WSAEWOULDBLOCK;
#endif
    case EINPROGRESS: return WSAEWOULDBLOCK;
    case EALREADY: return WSAEALREADY;
    case ENOTSOCK: return WSAENOTSOCK;
    case EDESTADDRREQ: return WSAEDESTADDRREQ;
    case EMSGSIZE: return WSAEMSGSIZE;
    case EPROTOTYPE: return WSAEPROTOTYPE;
    case ENOPROTOOPT: return WSAENOPROTOOPT;
    case EPROTONOSUPPORT: return WSAEPROTONOSUPPORT;
    case ESOCKTNOSUPPORT: return WSAESOCKTNOSUPPORT;
    case EOPNOTSUPP: return WSAEOPNOTSUPP;
    case EPFNOSUPPORT: return WSAEPFNOSUPPORT;
    case EAFNOSUPPORT: return WSAEAFNOSUPPORT;
    case EADDRINUSE: return WSAEADDRINUSE;
    case EADDRNOTAVAIL: return WSAEADDRNOTAVAIL;
    case ENETDOWN: return WSAENETDOWN;
    case ENETUNREACH: return WSAENETUNREACH;
    case ENETRESET: return WSAENETRESET;
    case ECONNABORTED: return WSAECONNABORTED;
    case ECONNRESET: return WSAECONNRESET;
    case EPIPE: return WSAESHUTDOWN;
    case ENOBUFS: return WSAENOBUFS;
    case ENOMEM: return WSAENOBUFS;
    case EISCONN: return WSAEISCONN;
    case ENOTCONN: return WSAENOTCONN;
    case ESHUTDOWN: return WSAESHUTDOWN;
    case ETIMEDOUT: return WSAETIMEDOUT;
    case ECONNREFUSED: return WSAECONNREFUSED;
    case ENAMETOOLONG: return WSAENAMETOOLONG;
    case EHOSTDOWN: return WSAEHOSTDOWN;
    case EHOSTUNREACH: return WSAEHOSTUNREACH;
    default: return WSAEINVAL;
  }
}

TSocket socket(int32_t Family, int32_t Type, int32_t Protocol) {
  int F = NativeFamily(Family);
  // WS_AF_UNSPEC is valid for a lookup but not for creating a socket.
  if (F < 0 || F == AF_UNSPEC) return Fail(WSAEAFNOSUPPORT);
  int T;
  if (Type == WS_SOCK_STREAM)
    T = SOCK_STREAM;
  else if (Type == WS_SOCK_DGRAM)
    T = SOCK_DGRAM;
  else
    return Fail(WSAESOCKTNOSUPPORT);
  IgnoreBrokenPipes();
  // SOCK_CLOEXEC keeps the descriptor from leaking into programs started with exec.
  int S = ::socket(F, T | SOCK_CLOEXEC, Protocol);
  if (S < 0) return FailErrno();
  return S;
}

int32_t closesocket(TSocket S) {
  if (S < 0) return Fail(WSAENOTSOCK);
  if (::close(S) != 0) return FailErrno();
  return 0;
}

int32_t shutdown(TSocket S, int32_t How) {
  // -1 marks a value that is none of the three Windows directions.
  int H = How == WS_SD_RECEIVE ? SHUT_RD : How == WS_SD_SEND ? SHUT_WR : How == WS_SD_BOTH ? SHUT_RDWR : -1;
  if (H < 0) return Fail(WSAEINVAL);
  if (::shutdown(S, H) != 0) return FailErrno();
  return 0;
}

int32_t bind(TSocket S, const TSockAddr* Addr, int32_t AddrLen) {
  sockaddr_storage SS;
  socklen_t Len = 0;
  // ToNative has already set the last error, so going through FailErrno here would replace it with
  // an unrelated errno.
  if (!ToNative(Addr, AddrLen, SS, Len)) return SOCKET_ERROR;
  if (::bind(S, reinterpret_cast<sockaddr*>(&SS), Len) != 0) return FailErrno();
  return 0;
}

int32_t listen(TSocket S, int32_t Backlog) {
  if (::listen(S, Backlog) != 0) return FailErrno();
  return 0;
}

TSocket accept(TSocket S, TSockAddr* Addr, int32_t* AddrLen) {
  IgnoreBrokenPipes();
  sockaddr_storage SS{};
  socklen_t Len = sizeof(SS);
  int R;
  do {
    // The close-on-exec flag is not inherited from the listening socket, so it is asked for again
    // on the new one. A wait cut short by a signal is restarted and not reported.
    R = ::accept4(S, reinterpret_cast<sockaddr*>(&SS), &Len, SOCK_CLOEXEC);
  } while (R < 0 && errno == EINTR);
  if (R < 0) return FailTransfer(S);
  if (Addr != nullptr || AddrLen != nullptr) FromNative(SS, Addr, AddrLen);
  return R;
}

// On a non-blocking socket a connection under way is returned as SOCKET_ERROR with WSAEWOULDBLOCK;
// the caller then waits for the socket to become writable with select.
int32_t connect(TSocket S, const TSockAddr* Addr, int32_t AddrLen) {
  sockaddr_storage SS;
  socklen_t Len = 0;
  if (!ToNative(Addr, AddrLen, SS, Len)) return SOCKET_ERROR;
  if (::connect(S, reinterpret_cast<sockaddr*>(&SS), Len) != 0) {
    // A blocking connect cut short by its time-out is a time-out on Windows.
    if (errno == EINPROGRESS && IsBlockingHandle(S)) return Fail(WSAETIMEDOUT);
    return FailErrno();
  }
  return 0;
}

int32_t send(TSocket S, const void* Buf, int32_t Len, int32_t Flags) {
  if (Len < 0) return Fail(WSAEINVAL);
  // The flags let through have the same values on both systems; other bits could mean something
  // else here and are masked out. The result may be less than Len, so the caller has to send the
  // rest.
  ssize_t R = ::send(S, Buf, static_cast<size_t>(Len), (Flags & (MSG_OOB | MSG_DONTROUTE)) | MSG_NOSIGNAL);
  if (R < 0) return FailTransfer(S);
  return static_cast<int32_t>(R);
}

// Returns 0 when the peer of a stream socket has closed its side, which is not an error.
int32_t recv(TSocket S, void* Buf, int32_t Len, int32_t Flags) {
  if (Len < 0) return Fail(WSAEINVAL);
  ssize_t R = ::recv(S, Buf, static_cast<size_t>(Len), Flags & (MSG_OOB | MSG_PEEK));
  if (R < 0) return FailTransfer(S);
  return static_cast<int32_t>(R);
}

// The destination is converted even on a connected socket, so a null To fails with WSAEFAULT.
int32_t sendto(TSocket S, const void* Buf, int32_t Len, int32_t Flags, const TSockAddr* To, int32_t ToLen) {
  if (Len < 0) return Fail(WSAEINVAL);
  sockaddr_storage SS;
  socklen_t SL = 0;
  if (!ToNative(To, ToLen, SS, SL)) return SOCKET_ERROR;
  ssize_t R = ::sendto(S, Buf, static_cast<size_t>(Len), (Flags & (MSG_OOB | MSG_DONTROUTE)) | MSG_NOSIGNAL,
                       reinterpret_cast<sockaddr*>(&SS), SL);
  if (R < 0) return FailTransfer(S);
  return static_cast<int32_t>(R);
}

int32_t recvfrom(TSocket S, void* Buf, int32_t Len, int32_t Flags, TSockAddr* From, int32_t* FromLen) {
  if (Len < 0) return Fail(WSAEINVAL);
  // Zeroed so that, if the system supplies no sender address, the family reads as unspecified and
  // FromNative reports length 0.
  sockaddr_storage SS{};
  socklen_t SL = sizeof(SS);
  ssize_t R = ::recvfrom(S, Buf, static_cast<size_t>(Len), Flags & (MSG_OOB | MSG_PEEK),
                         reinterpret_cast<sockaddr*>(&SS), &SL);
  if (R < 0) return FailTransfer(S);
  if (From != nullptr || FromLen != nullptr) FromNative(SS, From, FromLen);
  return static_cast<int32_t>(R);
}

int32_t ioctlsocket(TSocket S, uint32_t Cmd, uint32_t* Arg) {
  if (Arg == nullptr) return Fail(WSAEFAULT);
  if (Cmd == WS_FIONREAD) {
    int N = 0;
    if (::ioctl(S, FIONREAD, &N) != 0) return FailErrno();
    *Arg = static_cast<uint32_t>(N < 0 ? 0 : N);
    return 0;
  }
  if (Cmd == WS_FIONBIO) {
    int Flags = ::fcntl(S, F_GETFL);
    if (Flags < 0) return FailErrno();
    // Changes only the blocking bit and keeps the other status flags. IsBlockingHandle later reads
    // this bit to tell a time-out from "would block".
    Flags = *Arg != 0 ? (Flags | O_NONBLOCK) : (Flags & ~O_NONBLOCK);
    if (::fcntl(S, F_SETFL, Flags) != 0) return FailErrno();
    return 0;
  }
  return Fail(WSAEINVAL);
}

int32_t setsockopt(TSocket S, int32_t Level, int32_t OptName, const void* OptVal, int32_t OptLen) {
  if (Level != WS_SOL_SOCKET) return Fail(WSAENOPROTOOPT);
  if (OptVal == nullptr || OptLen < 4) return Fail(WSAEFAULT);
  uint32_t V;
  std::memcpy(&V, OptVal, 4);
  int R;
  if (OptName == WS_SO_RCVTIMEO || OptName == WS_SO_SNDTIMEO) {
    timeval T{};
    // Windows passes time-outs as a count of milliseconds, the native call wants seconds and
    // microseconds: 2500 becomes 2 s and 500000 us. 0 means no time-out on both systems.
    T.tv_sec = V / 1000;
    T.tv_usec = (V % 1000) * 1000;
    R = ::setsockopt(S, SOL_SOCKET, OptName == WS_SO_RCVTIMEO ? SO_RCVTIMEO : SO_SNDTIMEO, &T, sizeof(T));
  } else if (OptName == WS_SO_REUSEADDR || OptName == WS_SO_BROADCAST) {
    int I = V != 0 ? 1 : 0;
    R = ::setsockopt(S, SOL_SOCKET, OptName == WS_SO_REUSEADDR ? SO_REUSEADDR : SO_BROADCAST, &I, sizeof(I));
  } else {
    return Fail(WSAENOPROTOOPT);
  }
  if (R != 0) return FailErrno();
  return 0;
}

int32_t getsockopt(TSocket S, int32_t Level, int32_t OptName, void* OptVal, int32_t* OptLen) {
  if (Level != WS_SOL_SOCKET) return Fail(WSAENOPROTOOPT);
  if (OptVal == nullptr || OptLen == nullptr || *OptLen < 4) return Fail(WSAEFAULT);
  uint32_t V = 0;
  if (OptName == WS_SO_RCVTIMEO || OptName == WS_SO_SNDTIMEO) {
    timeval T{};
    socklen_t L = sizeof(T);
    if (::getsockopt(S, SOL_SOCKET, OptName == WS_SO_RCVTIMEO ? SO_RCVTIMEO : SO_SNDTIMEO, &T, &L) != 0)
      return FailErrno();
    // The reverse of setsockopt: 2 s and 500000 us give 2500.
    V = static_cast<uint32_t>(T.tv_sec * 1000 + T.tv_usec / 1000);
  } else if (OptName == WS_SO_REUSEADDR || OptName == WS_SO_BROADCAST) {
    int I = 0;
    socklen_t L = sizeof(I);
    if (::getsockopt(S, SOL_SOCKET, OptName == WS_SO_REUSEADDR ? SO_REUSEADDR : SO_BROADCAST, &I, &L) != 0)
      return FailErrno();
    V = I != 0 ? 1 : 0;
  } else {
    return Fail(WSAENOPROTOOPT);
  }
  std::memcpy(OptVal, &V, 4);
  *OptLen = 4;
  return 0;
}

int32_t getsockname(TSocket S, TSockAddr* Addr, int32_t* AddrLen) {
  sockaddr_storage SS{};
  socklen_t SL = sizeof(SS);
  if (::getsockname(S, reinterpret_cast<sockaddr*>(&SS), &SL) != 0) return FailErrno();
  // The native call also works for other kinds of socket, whose addresses have no Windows layout
  // here.
  if (SS.ss_family != AF_INET && SS.ss_family != AF_INET6) return Fail(WSAEAFNOSUPPORT);
  FromNative(SS, Addr, AddrLen);
  return 0;
}

int32_t getpeername(TSocket S, TSockAddr* Addr, int32_t* AddrLen) {
  sockaddr_storage SS{};
  socklen_t SL = sizeof(SS);
  if (::getpeername(S, reinterpret_cast<sockaddr*>(&SS), &SL) != 0) return FailErrno();
  if (SS.ss_family != AF_INET && SS.ss_family != AF_INET6) return Fail(WSAEAFNOSUPPORT);
  FromNative(SS, Addr, AddrLen);
  return 0;
}

int32_t select(int32_t /*Nfds*/, TFDSet* ReadFds, TFDSet* WriteFds, TFDSet* ExceptFds, const TTimeVal* Timeout) {
  // Room for three sets of 64 handles. Entries lie in the order read, write, except, and the Keep
  // calls below depend on that order.
  pollfd Fds[192];
  nfds_t N = 0;
  auto Add = [&](TFDSet* Set, short Events) {
    if (Set == nullptr) return;
    for (uint32_t I = 0; I < Set->fd_count && I < 64; ++I) {
      Fds[N].fd = Set->fd_array[I];
      Fds[N].events = Events;
      Fds[N].revents = 0;
      ++N;
    }
  };
  Add(ReadFds, POLLIN);
  Add(WriteFds, POLLOUT);
  Add(ExceptFds, POLLPRI);
  if (N == 0) return Fail(WSAEINVAL);
  // poll() skips a negative descriptor and would wait the whole time for it;
  // Windows refuses a handle that is not a socket at once.
  for (nfds_t I = 0; I < N; ++I)
    if (Fds[I].fd < 0) return Fail(WSAENOTSOCK);
  int Ms = -1;
  if (Timeout != nullptr) {
    // Microseconds are rounded up, so a wait of 1 us becomes 1 ms and not a poll that returns at
    // once. 1 s and 500000 us give 1500. A null Timeout leaves Ms at -1, which waits without
    // limit.
    int64_t T = int64_t(Timeout->tv_sec) * 1000 + (int64_t(Timeout->tv_usec) + 999) / 1000;
    Ms = T < 0 ? 0 : (T > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(T));
  }
  int R;
  do {
    R = ::poll(Fds, N, Ms);
  } while (R < 0 && errno == EINTR);
  if (R < 0) return FailErrno();
  // Checked before any set is changed, so on this error the caller's sets are still as given.
  for (nfds_t I = 0; I < N; ++I)
    if (Fds[I].revents & POLLNVAL) return Fail(WSAENOTSOCK);
  int32_t Count = 0;
  // Runs on across the three Keep calls, pairing each handle with its poll entry; a null set is
  // skipped by both Add and Keep.
  nfds_t Pos = 0;
  auto Keep = [&](TFDSet* Set, short Ready) {
    if (Set == nullptr) return;
    uint32_t Out = 0;
    uint32_t In = Set->fd_count < 64 ? Set->fd_count : 64;
    // Packs the ready handles to the front in place; Out never passes I, so no unread handle is
    // overwritten. From 5, 7, 9 with 7 and 9 ready, the set becomes 7, 9 with count 2. After a
    // time-out the sets end up empty.
    for (uint32_t I = 0; I < In; ++I, ++Pos)
      if (Fds[Pos].revents & Ready) Set->fd_array[Out++] = Set->fd_array[I];
    Set->fd_count = Out;
    // A handle ready in two sets is counted twice, so poll's own result, which counts entries the
    // same way but on raw events, is not used.
    Count += static_cast<int32_t>(Out);
  };
  // A closed or failed connection counts as readable (a read then reports it).
  Keep(ReadFds, POLLIN | POLLHUP | POLLERR);
  Keep(WriteFds, POLLOUT | POLLERR | POLLHUP);
  Keep(ExceptFds, POLLPRI);
  return Count;
}

// The result is in network byte order, ready for sin_addr. inet_aton also takes short forms, so
// "127.1" means 127.0.0.1.
uint32_t inet_addr(const char* Text) {
  if (Text == nullptr) return WS_INADDR_NONE;
  in_addr A{};
  if (::inet_aton(Text, &A) == 0) return WS_INADDR_NONE;
  return A.s_addr;
}

std::string inet_ntoa(uint32_t Address) {
  char Buf[INET_ADDRSTRLEN] = {};
  in_addr A{};
  A.s_addr = Address;
  ::inet_ntop(AF_INET, &A, Buf, sizeof(Buf));
  return Buf;
}

// The result belongs to the calling thread and is overwritten by its next successful lookup, so
// copy what is needed and do not free it.
const THostEnt* gethostbyname(const char* Name) {
  thread_local THostEnt Result;
  if (Name == nullptr) {
    LastWSAError = WSAEFAULT;
    return nullptr;
  }
  addrinfo H{};
  H.ai_family = AF_INET;
  // Naming one socket type keeps the resolver from listing an address once for each type.
  H.ai_socktype = SOCK_STREAM;
  H.ai_flags = AI_CANONNAME;
  addrinfo* List = nullptr;
  int R = ::getaddrinfo(Name, nullptr, &H, &List);
  if (R != 0) {
    LastWSAError = R == EAI_NONAME ? WSAHOST_NOT_FOUND : EaiToWSAError(R);
    return nullptr;
  }
  Result = THostEnt{};
  Result.Name = (List && List->ai_canonname) ? List->ai_canonname : Name;
  for (addrinfo* P = List; P != nullptr; P = P->ai_next) {
    if (P->ai_family != AF_INET) continue;
    uint32_t A = reinterpret_cast<const sockaddr_in*>(P->ai_addr)->sin_addr.s_addr;
    // Addresses are kept in the resolver's order, each one once.
    bool Seen = false;
    for (uint32_t X : Result.Addresses) Seen = Seen || X == A;
    if (!Seen) Result.Addresses.push_back(A);
  }
  ::freeaddrinfo(List);
  if (Result.Addresses.empty()) {
    LastWSAError = WSANO_DATA;
    return nullptr;
  }
  return &Result;
}

// Fills Entries only if the library loads and has all three functions; otherwise they stay
// value-initialised and the result is false.
bool LoadWship6(TWship6& Entries) {
  Entries = TWship6{};
  // A name that maps to itself is taken as unmapped and directed to the C library, which has these
  // functions. A mapping set earlier is respected.
  if (MappedLibraryName("wship6.dll") == "wship6.dll") MapLibraryName("wship6.dll", "libc.so.6");
  HMODULE Module = LoadLibrary("wship6.dll");
  if (Module == nullptr) return false;
  bool Found = GetProcAddress(Module, "getaddrinfo") != nullptr && GetProcAddress(Module, "freeaddrinfo") != nullptr &&
               GetProcAddress(Module, "getnameinfo") != nullptr;
  // The module serves only as a presence check. The entries point to functions in this file, so
  // they remain valid after it is released.
  FreeLibrary(Module);
  if (!Found) return false;
  Entries.getaddrinfo = Wship6GetAddrInfo;
  Entries.freeaddrinfo = Wship6FreeAddrInfo;
  Entries.getnameinfo = Wship6GetNameInfo;
  return true;
}

}  // namespace qz::platform
