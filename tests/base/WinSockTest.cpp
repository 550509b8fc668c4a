/*
 * Checks the WinSock layer against the numbers and structure layouts that Windows callers expect,
 * while real sockets of the host do the work. A failing call returns SOCKET_ERROR, INVALID_SOCKET
 * or null and leaves its reason for WSAGetLastError, which has to be read before the next call can
 * change it. The tests use local sockets, numeric addresses, localhost and one name that cannot
 * exist.
 */
#include "platform/win/WinSock.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "platform/dynlib/DynLib.h"

namespace qz {
namespace {

namespace ws = platform;

TEST(WinSockTest, ErrnoTranslation) {
  // EINPROGRESS and EAGAIN share 10035, because Windows reports a non-blocking connect under way
  // as WSAEWOULDBLOCK too. Zero stays zero, so a success is not turned into an error.
  struct Case {
    int Errno;
    int32_t WSA;
  } Cases[] = {
      {EINPROGRESS, 10035}, {EAGAIN, 10035},      {ECONNREFUSED, 10061}, {ETIMEDOUT, 10060},
      {ECONNRESET, 10054},  {EADDRINUSE, 10048},  {EADDRNOTAVAIL, 10049}, {ENETUNREACH, 10051},
      {EHOSTUNREACH, 10065}, {ENOTCONN, 10057},   {EAFNOSUPPORT, 10047}, {EBADF, 10038},
      {EINTR, 10004},       {EMSGSIZE, 10040},    {EISCONN, 10056},      {0, 0},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Errno);
    EXPECT_EQ(ws::ErrnoToWSAError(C.Errno), C.WSA);
  }
}

TEST(WinSockTest, StartupVersionAndCount) {
  ws::TWSAData D;
  // The count is shared by the process, so only the difference counts. The refused version 0x0001
  // must not raise it: after both calls it stands at Before + 1.
  int32_t Before = ws::WSAStartupCount();
  EXPECT_EQ(ws::WSAStartup(0x0001, D), ws::WSAVERNOTSUPPORTED);
  EXPECT_EQ(ws::WSAStartup(0x0101, D), 0);
  EXPECT_EQ(D.wVersion, 0x0101);
  EXPECT_EQ(ws::WSAStartupCount(), Before + 1);
  EXPECT_EQ(ws::WSACleanup(), 0);
  EXPECT_EQ(ws::WSAStartupCount(), Before);
}

// Addresses come back in the Windows layout: family 23 for IPv6.
TEST(WinSockTest, AddressFamiliesAndOptions) {
  ws::TSocket S = ws::socket(ws::WS_AF_INET6, ws::WS_SOCK_STREAM, 0);
  ASSERT_NE(S, ws::INVALID_SOCKET);
  ws::TSockAddr A{};
  A.In6.sin6_family = ws::WS_AF_INET6;
  // This gives the address ::1. The port stays 0, so the system picks a free one, which
  // getsockname must then report as nonzero.
  A.In6.sin6_addr[15] = 1;
  EXPECT_EQ(ws::bind(S, &A, 16), ws::SOCKET_ERROR) << "16 bytes are too few for family 23";
  EXPECT_EQ(ws::WSAGetLastError(), ws::WSAEFAULT);
  ASSERT_EQ(ws::bind(S, &A, 28), 0);
  ws::TSockAddr Got{};
  // Goes in as the room available and comes back as the size used, 28 for IPv6.
  int32_t Len = sizeof(Got);
  ASSERT_EQ(ws::getsockname(S, &Got, &Len), 0);
  EXPECT_EQ(Len, 28);
  EXPECT_EQ(Got.In6.sin6_family, 23);
  EXPECT_EQ(Got.In6.sin6_addr[15], 1);
  EXPECT_NE(Got.In6.sin6_port, 0);

  uint32_t Ms = 1500, Back = 0;
  int32_t OptLen = 4;
  ASSERT_EQ(ws::setsockopt(S, ws::WS_SOL_SOCKET, ws::WS_SO_RCVTIMEO, &Ms, 4), 0);
  ASSERT_EQ(ws::getsockopt(S, ws::WS_SOL_SOCKET, ws::WS_SO_RCVTIMEO, &Back, &OptLen), 0);
  EXPECT_EQ(Back, 1500u);
  EXPECT_EQ(ws::setsockopt(S, 6, 1, &Ms, 4), ws::SOCKET_ERROR);
  EXPECT_EQ(ws::WSAGetLastError(), ws::WSAENOPROTOOPT);
  EXPECT_EQ(ws::closesocket(S), 0);

  ws::TFDSet Set;
  ws::WSFDZero(Set);
  // The set holds a handle that was valid a moment ago, so select must notice the close by itself.
  ws::WSFDSet(S, Set);  // closed now
  ws::TTimeVal T;
  EXPECT_EQ(ws::select(0, &Set, nullptr, nullptr, &T), ws::SOCKET_ERROR);
  EXPECT_EQ(ws::WSAGetLastError(), ws::WSAENOTSOCK);
  // No handle at all: refused at once, not after the time-out.
  ws::WSFDZero(Set);
  ws::WSFDSet(ws::INVALID_SOCKET, Set);
  T.tv_sec = 30;
  // Clears the WSAENOTSOCK left by the select above, which would otherwise satisfy the check below
  // even if this call set no error.
  ws::WSASetLastError(0);
  EXPECT_EQ(ws::select(0, &Set, nullptr, nullptr, &T), ws::SOCKET_ERROR);
  EXPECT_EQ(ws::WSAGetLastError(), ws::WSAENOTSOCK);
  EXPECT_EQ(ws::socket(7, ws::WS_SOCK_STREAM, 0), ws::INVALID_SOCKET);
  EXPECT_EQ(ws::WSAGetLastError(), ws::WSAEAFNOSUPPORT);
}

// A blocking receive whose time-out runs out reports WSAETIMEDOUT, a
// non-blocking one WSAEWOULDBLOCK, as on Windows.
TEST(WinSockTest, ReceiveTimeoutAndWouldBlock) {
  ws::TSocket U = ws::socket(ws::WS_AF_INET, ws::WS_SOCK_DGRAM, 0);
  ASSERT_NE(U, ws::INVALID_SOCKET);
  ws::TSockAddr A{};
  A.In.sin_family = ws::WS_AF_INET;
  A.In.sin_addr = ws::inet_addr("127.0.0.1");
  ASSERT_EQ(ws::bind(U, &A, 16), 0);
  // Nothing sends to this socket, so the receive can only end through the 50 ms time-out.
  uint32_t Ms = 50;
  ASSERT_EQ(ws::setsockopt(U, ws::WS_SOL_SOCKET, ws::WS_SO_RCVTIMEO, &Ms, 4), 0);
  char B[8];
  EXPECT_EQ(ws::recv(U, B, 8, 0), ws::SOCKET_ERROR);
  EXPECT_EQ(ws::WSAGetLastError(), ws::WSAETIMEDOUT);
  // The time-out stays set; non-blocking mode takes precedence, and the same recv now reports a
  // different error.
  uint32_t On = 1;
  ASSERT_EQ(ws::ioctlsocket(U, ws::WS_FIONBIO, &On), 0);
  EXPECT_EQ(ws::recv(U, B, 8, 0), ws::SOCKET_ERROR);
  EXPECT_EQ(ws::WSAGetLastError(), ws::WSAEWOULDBLOCK);
  // Starts at 99 so that the 0 checked below must have been written by the call.
  uint32_t Waiting = 99;
  EXPECT_EQ(ws::ioctlsocket(U, ws::WS_FIONREAD, &Waiting), 0);
  EXPECT_EQ(Waiting, 0u);
  ws::closesocket(U);
}

TEST(WinSockTest, NamesAndAddresses) {
  // The bytes 7F 00 00 01 lie in memory in network order; read as a little-endian number they give
  // 0x0100007F.
  EXPECT_EQ(ws::inet_addr("127.0.0.1"), 0x0100007Fu);
  EXPECT_EQ(ws::inet_addr("300.1.1.1"), ws::WS_INADDR_NONE);
  EXPECT_EQ(ws::inet_addr(""), ws::WS_INADDR_NONE);
  EXPECT_EQ(ws::inet_ntoa(0x0100007Fu), "127.0.0.1");
  const ws::THostEnt* H = ws::gethostbyname("localhost");
  ASSERT_NE(H, nullptr);
  ASSERT_FALSE(H->Addresses.empty());
  EXPECT_EQ(H->Addresses[0], 0x0100007Fu);
  EXPECT_EQ(ws::gethostbyname("no-such-host.invalid"), nullptr);
  EXPECT_EQ(ws::WSAGetLastError(), ws::WSAHOST_NOT_FOUND);

  ws::TWship6 W;
  ASSERT_TRUE(ws::LoadWship6(W));
  ws::TAddrInfo Hints;
  Hints.ai_family = ws::WS_AF_INET6;
  Hints.ai_flags = ws::WS_AI_NUMERICHOST;
  ws::TAddrInfo* Info = nullptr;
  ASSERT_EQ(W.getaddrinfo("2001:db8::1", "443", &Hints, &Info), 0);
  ASSERT_NE(Info, nullptr);
  EXPECT_EQ(Info->ai_family, 23);
  EXPECT_EQ(Info->ai_addr.In6.sin6_family, 23);
  EXPECT_EQ(Info->ai_addr.In6.sin6_port, 0xBB01);  // 443 in network order
  char Host[ws::WS_NI_MAXHOST];
  ASSERT_EQ(W.getnameinfo(&Info->ai_addr, 28, Host, sizeof(Host), nullptr, 0, ws::WS_NI_NUMERICHOST), 0);
  EXPECT_STREQ(Host, "2001:db8::1");
  W.freeaddrinfo(Info);
  // The numeric-host flag makes this fail without a name lookup. Info still points at the list
  // freed above, so the call must set it to null, or a caller could free it twice.
  EXPECT_NE(W.getaddrinfo("not-numeric.example", "1", &Hints, &Info), 0);
  EXPECT_EQ(Info, nullptr);

  // The switch outlives this test and has to be turned back below, or later loads of the library
  // would fail. A failed load also clears the function pointers of an earlier one.
  ws::SetLibraryMissing("wship6.dll", true);
  EXPECT_FALSE(ws::LoadWship6(W));
  EXPECT_EQ(W.getaddrinfo, nullptr);
  ws::SetLibraryMissing("wship6.dll", false);
}

}  // namespace
}  // namespace qz
