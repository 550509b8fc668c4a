/*
 * Checks the socket unit in two layers. Plain tests feed tables of texts to the address and host
 * functions and compare IPv4 results with Python's ipaddress module. Fixture tests then drive
 * socket objects over loopback, mostly against a Python helper process that is started first,
 * supplies the port and reports what it saw, so both ends of a connection can be checked. Tests
 * that change process-wide state, such as the IPv6 switches or the platform clock, must put it
 * back, because later tests run in the same process.
 */
#include "base/SocketsUnit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <vector>

#include "support/NetPeers.h"
#include "base/IPv6Unit.h"
#include "platform/win/Clock.h"

namespace qz {
namespace {

using test::PythonPeer;
namespace ws = platform;

// Tests that open sockets need this fixture. TearDown runs after the test body has returned, so
// sockets local to a test are already destroyed when the unit is shut down.
class SocketsTest : public ::testing::Test {
 protected:
  void SetUp() override { InitSocketsUnit(); }
  void TearDown() override { DoneSocketsUnit(); }
};

// Reads until Want bytes came or a read reports nothing more.
std::string ReadBytes(TCustomWinSocket& S, size_t Want) {
  // One read may deliver only part of the stream, hence the loop. It stops on a time-out (false)
  // as well as on the peer's end (true with an empty Part), so the result can be shorter than
  // Want. The last piece is appended whole, so it can also be longer.
  std::string All, Part;
  while (All.size() < Want && S.ReadAvailable(Part) && !Part.empty()) All += Part;
  return All;
}

// The data goes in through standard input, not the command line, so its size and byte values do
// not matter. Callers cut the printed result to the 64 hex digits of the digest.
std::string Sha256Hex(const std::string& Data) {
  return test::RunPython("import hashlib,sys;print(hashlib.sha256(sys.stdin.buffer.read()).hexdigest())", Data);
}

// ---- host/port texts and address patterns -----------------------------------

TEST(SocketTextsTest, ParseHostPort) {
  // At most one of IP and Host is filled. Brackets keep the colons of an IPv6 address apart from
  // the one before the port, and an empty text is accepted with the default port.
  struct Case {
    const char* Text;
    const char* IP;
    const char* Host;
    uint16_t Port;
  } Cases[] = {
      {"mail:2525", "", "mail", 2525},
      {"mail", "", "mail", 25},
      {"  mail.example.com  ", "", "mail.example.com", 25},
      {"10.0.0.1", "10.0.0.1", "", 25},
      {"10.0.0.1:110", "10.0.0.1", "", 110},
      {"[::1]", "::1", "", 25},
      {"[ fe80::1 ]:8080", "fe80::1", "", 8080},
      {"[2001:db8::5]:993", "2001:db8::5", "", 993},
      {"", "", "", 25},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Text);
    // The outputs start with wrong values, so a parser that left one untouched, instead of
    // clearing it, would fail the rows that expect an empty text.
    TShortString IP = "x", Host = "y";
    uint16_t Port = 0;
    EXPECT_TRUE(ParseHostPort(C.Text, 25, IP, Host, Port));
    EXPECT_EQ(IP, C.IP);
    EXPECT_EQ(Host, C.Host);
    EXPECT_EQ(Port, C.Port);
  }
}

TEST(SocketTextsTest, HostNamesAndPatterns) {
  EXPECT_TRUE(IsHostName("mail"));
  // A leading digit does not rule out a host name, and letters alone do not make one: fe80::a
  // contains letters but is refused.
  EXPECT_TRUE(IsHostName("1and1.com"));
  EXPECT_TRUE(IsHostName("a1"));
  EXPECT_FALSE(IsHostName("10.0.0.1"));
  EXPECT_FALSE(IsHostName("fe80::a"));
  EXPECT_FALSE(IsHostName(""));

  EXPECT_TRUE(IsIPPattern("10.1.*.*"));
  EXPECT_TRUE(IsIPPattern("10.0.0.0/8"));
  EXPECT_TRUE(IsIPPattern("1.2.3.4-9"));
  EXPECT_TRUE(IsIPPattern("::1"));
  EXPECT_FALSE(IsIPPattern("1.2.3"));  // too short
  EXPECT_FALSE(IsIPPattern("a.b.c.d"));
  EXPECT_FALSE(IsIPPattern("10.0.0.1/"));
  EXPECT_FALSE(IsIPPattern("10.0.0.x1"));
}

TEST(SocketTextsTest, AddressTexts) {
  // V4 implies Any, while Any alone means IPv6. Up to three digits with a leading zero pass, four
  // do not, and a trailing blank is refused here although ParseHostPort trims blanks.
  const struct {
    const char* Text;
    bool V4, Any;
  } Cases[] = {
      {"192.0.2.1", true, true},  {"255.255.255.255", true, true}, {"0.0.0.0", true, true},
      {"256.1.1.1", false, false}, {"1.2.3", false, false},         {"1.2.3.4.5", false, false},
      {"1.2.3.", false, false},    {"01.2.3.4", true, true},        {"0001.2.3.4", false, false},
      {"1.2.3.4 ", false, false},  {"2001:db8::1", false, true},    {"::1", false, true},
      {"2001:db8:::1", false, false}, {"host.test", false, false},  {"", false, false},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Text);
    EXPECT_EQ(IsIPv4Text(C.Text), C.V4);
    EXPECT_EQ(IsIPAddressText(C.Text), C.Any);
  }
}

TEST(SocketTextsTest, IPMatch) {
  // Ranges compare as numbers: 5 lies in 1-20 although the text "5" sorts after "20". A /64 covers
  // the first four IPv6 groups, so 2001:db8:0:1:: falls outside 2001:db8::/64 by its fourth group.
  // A plain part such as 03 does not match 3.
  struct Case {
    const char* IP;
    const char* Pattern;
    bool Match;
  } Cases[] = {
      {"10.1.2.3", "10.1.*.*", true},
      {"10.1.2.3", "10.1.2.03", false},
      {"10.1.2.3", "10.1.2.3", true},
      {"10.2.2.3", "10.1.*.*", false},
      {"10.1.5.3", "10.1.1-20.*", true},
      {"10.1.25.3", "10.1.1-20.*", false},
      {"192.168.1.77", "192.168.1.10/24", true},   // the base is masked first
      {"192.168.1.0", "192.168.1.10/24", true},
      {"192.168.2.9", "192.168.1.10/24", false},
      {"2001:db8::ffff", "2001:db8::/64", true},
      {"2001:db8:0:1::", "2001:db8::/64", false},
      {"10.0.0.1", "2001:db8::/64", false},        // IPv6 base, IPv4 address
      {"::1", "0.0.0.0/0", false},                 // IPv4 base, IPv6 address
      {"::", "0.0.0.0/8", false},
      {"::1", "::1", true},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(std::string(C.IP) + " ~ " + C.Pattern);
    EXPECT_EQ(IPMatch(C.IP, C.Pattern), C.Match);
  }
}

TEST(SocketTextsTest, IPInSubnetEdges) {
  EXPECT_TRUE(IPInSubnet("192.168.1.0", "192.168.1.10", 24));
  EXPECT_TRUE(IPInSubnet("192.168.1.255", "192.168.1.10", 24));
  EXPECT_FALSE(IPInSubnet("192.168.2.0", "192.168.1.10", 24));
  EXPECT_TRUE(IPInSubnet("255.255.255.255", "0.0.0.0", 0));  // no 32-bit overflow
  EXPECT_TRUE(IPInSubnet("1.2.3.4", "9.9.9.9", -3));          // clamped to 0
  EXPECT_TRUE(IPInSubnet("1.2.3.4", "1.2.3.4", 40));          // clamped to 32
  EXPECT_FALSE(IPInSubnet("1.2.3.5", "1.2.3.4", 40));
  EXPECT_EQ(IPToNumber("1.2.3.4"), 0x01020304u);
  EXPECT_EQ(IPToNumber("255.255.255.255"), 0xFFFFFFFFu);
}

// Python's ipaddress decides membership, numbers and reverse names.
TEST(SocketTextsTest, IPv4AgainstPythonIpaddress) {
  // The fixed seed makes a failure repeatable. Every third base differs from the address only in
  // its low 32 - prefix + 2 bits, so at most two flipped bits reach into the prefix. With prefix
  // 24 that is 10 random bits, of which bits 8 and 9 decide, giving a mix of addresses just inside
  // and just outside.
  std::string Out = test::RunPython(R"PY(
import ipaddress, random
random.seed(1404)
for i in range(400):
    ip = ipaddress.IPv4Address(random.getrandbits(32))
    prefix = random.randint(0, 32)
    if i % 3 == 0:   # an address near the base, often inside
        base = ipaddress.IPv4Address((int(ip) ^ random.getrandbits(max(0, 32 - prefix + 2))) & 0xFFFFFFFF)
    else:
        base = ipaddress.IPv4Address(random.getrandbits(32))
    inside = ip in ipaddress.ip_network(f'{base}/{prefix}', strict=False)
    print(ip, base, prefix, int(inside), int(ip), ip.reverse_pointer[:-len('.in-addr.arpa')])
)PY");
  std::istringstream In(Out);
  std::string IP, Base, Rev;
  int32_t Prefix;
  int Inside;
  uint32_t Number;
  int Count = 0;
  while (In >> IP >> Base >> Prefix >> Inside >> Number >> Rev) {
    SCOPED_TRACE(IP + " in " + Base + "/" + std::to_string(Prefix));
    EXPECT_EQ(IPInSubnet(IP, Base, Prefix), Inside == 1);
    EXPECT_EQ(IPMatch(IP, Base + "/" + std::to_string(Prefix)), Inside == 1);
    EXPECT_EQ(IPToNumber(IP), Number);
    std::string Name;
    ReverseIPName(IP, Name);
    EXPECT_EQ(Name, Rev);
    ++Count;
  }
  // Without this count, empty or cut-off Python output would end the loop early and the test would
  // pass having compared little or nothing.
  EXPECT_EQ(Count, 400);
}

TEST(SocketTextsTest, ReverseNamesAndErrors) {
  std::string Name;
  ReverseIPName("1.2.3.4", Name);
  EXPECT_EQ(Name, "4.3.2.1");
  ReverseIPName("2001:db8::1", Name);
  EXPECT_EQ(Name.substr(0, 8), "1.0.0.0.");
  // The last 15 characters are eight hex digits with seven dots: the groups 2001 and 0db8 written
  // out in full and read backwards.
  EXPECT_EQ(Name.substr(Name.size() - 15), "8.b.d.0.1.0.0.2");
  ws::WSASetLastError(ws::WSAECONNRESET);
  EXPECT_EQ(SocketError(true), ws::WSAECONNRESET);
  EXPECT_EQ(SocketError(false), 0);
}

// ---- TCP against the Python peer ---------------------------------------------

TEST_F(SocketsTest, ConnectSendAllAndReadBack) {
  PythonPeer Peer("echo");
  TCustomWinSocket S;
  EXPECT_EQ(S.Timeout, 60000u);
  EXPECT_FALSE(S.Connected);
  ASSERT_EQ(S.Connect("", "127.0.0.1", Peer.Port()), 0);
  EXPECT_TRUE(S.Connected);
  EXPECT_EQ(S.LastError, 0);
  // The refusal must leave the open connection alone; the transfer below still uses it.
  EXPECT_EQ(S.Connect("", "127.0.0.1", Peer.Port()), -1) << "a connected socket refuses a second connect";
  EXPECT_TRUE(S.Connected);

  std::string Data(3 * 1024 * 1024 + 17, '\0');
  // I * 131 alone repeats every 256 bytes. Mixing in I >> 9 changes the pattern from one 512-byte
  // block to the next, so swapped neighbouring blocks are noticed.
  for (size_t I = 0; I < Data.size(); ++I) Data[I] = static_cast<char>((I * 131) ^ (I >> 9));
  // Sent in pieces, each read back before the next, so that neither side's
  // buffers fill up (a socket is used by one thread at a time).
  std::string Back;
  const size_t Piece = 256 * 1024;
  for (size_t Off = 0; Off < Data.size(); Off += Piece) {
    // Twelve full pieces are followed by a last one of 17 bytes, which covers a short final send.
    size_t N = std::min(Piece, Data.size() - Off);
    ASSERT_TRUE(S.SendAll(Data.data() + Off, static_cast<int32_t>(N)));
    Back += ReadBytes(S, N);
  }
  EXPECT_EQ(Back.size(), Data.size());
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of binary data.
  EXPECT_TRUE(Back == Data);

  std::string Local, Remote;
  S.GetLocalAddress(Local);
  S.GetRemoteAddress(Remote);
  EXPECT_EQ(Local, "127.0.0.1");
  EXPECT_EQ(Remote, "127.0.0.1");

  S.Close();
  EXPECT_FALSE(S.Connected);
  EXPECT_EQ(S.Handle, ws::INVALID_SOCKET);
  EXPECT_NE(Peer.WaitFor("eof"), "");
  S.GetRemoteAddress(Remote);
  EXPECT_EQ(Remote, "");
  S.GetLocalAddress(Local);
  EXPECT_EQ(Local, "");
}

TEST_F(SocketsTest, ConnectHostByNameAndBindPort) {
  PythonPeer Peer("echo");
  TCustomWinSocket S;
  S.BindAddress = "127.0.0.1";
  uint16_t Local = 0;
  // The bind port comes from a probe; another process may take it meanwhile.
  for (int Try = 0; Try < 5 && !S.Connected; ++Try) {
    Local = test::FreeLoopbackPort();
    S.BindPort = Local;
    ASSERT_TRUE(S.ConnectHost("localhost:" + std::to_string(Peer.Port()), 1));
  }
  std::string Line = Peer.WaitFor("peer");
  // The peer reports the client address it saw, which proves that the bind address and port were
  // really used.
  EXPECT_EQ(Line, "peer 127.0.0.1 " + std::to_string(Local));
  const char Msg[] = "ping";
  ASSERT_TRUE(S.SendAll(Msg, 4));
  EXPECT_EQ(ReadBytes(S, 4), "ping");
}

TEST_F(SocketsTest, UnresolvableHostFailsWithoutConnecting) {
  PythonPeer Peer("echo");
  TCustomWinSocket S;
  // The .invalid domain is reserved and never resolves. Connect returns the error code itself and
  // also keeps it in LastError.
  int32_t R = S.Connect("no-such-host.invalid", "", Peer.Port());
  EXPECT_EQ(R, ws::WSAHOST_NOT_FOUND);
  EXPECT_EQ(S.LastError, ws::WSAHOST_NOT_FOUND);
  EXPECT_FALSE(S.Connected);
  EXPECT_EQ(S.Handle, ws::INVALID_SOCKET);
  // The object stays usable.
  EXPECT_EQ(S.Connect("", "127.0.0.1", Peer.Port()), 0);
  EXPECT_NE(Peer.WaitFor("peer"), "");
}

TEST_F(SocketsTest, RefusedConnectReportsTheErrorAndClosesTheHandle) {
  uint16_t Port = test::FreeLoopbackPort();  // nothing listens there
  TCustomWinSocket S;
  EXPECT_EQ(S.Connect("", "127.0.0.1", Port), ws::WSAECONNREFUSED);
  EXPECT_EQ(S.LastError, ws::WSAECONNREFUSED);
  EXPECT_EQ(S.Handle, ws::INVALID_SOCKET);
  EXPECT_FALSE(S.Connected);
  char B[4];
  // Without a connection Send and Receive report 0 bytes, not a negative value, and SendAll turns
  // that into false.
  EXPECT_EQ(S.Send("x", 1), 0);
  EXPECT_EQ(S.Receive(B, 4), 0);
  EXPECT_FALSE(S.SendAll("x", 1));
  // Without a handle a read gives up at once instead of waiting out the
  // 60-second limit.
  auto Start = std::chrono::steady_clock::now();
  std::string Text = "x";
  EXPECT_FALSE(S.WaitReadable(S.Timeout));
  EXPECT_FALSE(S.ReadAvailable(Text));
  EXPECT_EQ(Text, "");
  EXPECT_LT(std::chrono::steady_clock::now() - Start, std::chrono::seconds(10));
}

TEST_F(SocketsTest, ReadAvailableTimesOutWithAShortLimit) {
  PythonPeer Peer("silent");
  TCustomWinSocket S;
  S.Timeout = 150;
  ASSERT_EQ(S.Connect("", "127.0.0.1", Peer.Port()), 0);
  auto Start = std::chrono::steady_clock::now();
  std::string Text = "stale";
  EXPECT_FALSE(S.ReadAvailable(Text));
  auto Took = std::chrono::steady_clock::now() - Start;
  EXPECT_EQ(Text, "");
  // The lower bound sits 10 ms under the limit to allow for coarse timers. The upper one shows
  // that the 60-second default was not used.
  EXPECT_GE(Took, std::chrono::milliseconds(140));
  EXPECT_LT(Took, std::chrono::seconds(10));
  EXPECT_FALSE(S.WaitReadable(0));
}

TEST_F(SocketsTest, HalfClosedPeerReadsEmptyAndStillReceives) {
  PythonPeer Peer("halfclose");
  TCustomWinSocket S;
  S.Timeout = 5000;
  ASSERT_EQ(S.Connect("", "127.0.0.1", Peer.Port()), 0);
  EXPECT_EQ(ReadBytes(S, 5), "hello");
  std::string Text = "x";
  EXPECT_TRUE(S.ReadAvailable(Text)) << "the peer's end of sending is not a time-out";
  EXPECT_EQ(Text, "");
  std::string Data(100000, 'q');
  EXPECT_TRUE(S.SendAll(Data.data(), static_cast<int32_t>(Data.size())));
  S.Close();  // shuts our sending side down: the peer sees its end
  // The peer's line carries both the byte count and the digest, so lost and altered data are both
  // caught. It also shows that our direction kept working after the peer had stopped sending.
  EXPECT_EQ(Peer.WaitFor("got"), "got 100000 " + Sha256Hex(Data).substr(0, 64));
}

TEST_F(SocketsTest, NonBlockingConnectCountsAsConnected) {
  PythonPeer Peer("echo");
  TCustomWinSocket S;
  S.Blocking = false;
  ASSERT_EQ(S.Connect("", "127.0.0.1", Peer.Port()), 0);
  EXPECT_TRUE(S.Connected);
  // A non-blocking connect normally reports WSAEWOULDBLOCK while the handshake is still running,
  // and Connect treats that as success. Connected therefore does not prove the link is up, so the
  // test waits for writability before sending.
  EXPECT_TRUE(S.LastError == 0 || S.LastError == ws::WSAEWOULDBLOCK) << S.LastError;
  EXPECT_EQ(WaitSocketWrite(S.Handle, 5000), 1);
  EXPECT_TRUE(S.SendAll("abc", 3));
  S.Timeout = 5000;
  EXPECT_EQ(ReadBytes(S, 3), "abc");
}

TEST_F(SocketsTest, UnixSocketMarkerRefusesToConnect) {
  TCustomWinSocket S;
  S.UnixSocket = true;
  EXPECT_EQ(S.Connect("", "127.0.0.1", 1), -1);
  EXPECT_EQ(S.LastError, -1);
  EXPECT_EQ(S.Handle, ws::INVALID_SOCKET);
}

TEST_F(SocketsTest, AcceptAndServeOverAnExistingHandle) {
  ws::TSocket L = ws::socket(ws::WS_AF_INET, ws::WS_SOCK_STREAM, 0);
  ASSERT_NE(L, ws::INVALID_SOCKET);
  ws::TSockAddr A{};
  A.In.sin_family = ws::WS_AF_INET;
  A.In.sin_addr = ws::inet_addr("127.0.0.1");
  // The port in A is still 0, so the system picks a free one, and getsockname below tells which.
  // 16 is the size of an IPv4 socket address.
  ASSERT_EQ(ws::bind(L, &A, 16), 0);
  ASSERT_EQ(ws::listen(L, 4), 0);
  int32_t Len = sizeof(A);
  ASSERT_EQ(ws::getsockname(L, &A, &Len), 0);
  // The port is stored in network byte order. For 8080 (0x1F90) the field reads 0x901F; the shifts
  // give 0x90 and 0x901F00, and the cast keeps 0x1F90.
  uint16_t Port = static_cast<uint16_t>((A.In.sin_port >> 8) | (A.In.sin_port << 8));

  TCustomWinSocket Client;
  // This succeeds before Accept is called because the system completes the handshake for a
  // listening socket, so one thread can play both sides.
  ASSERT_EQ(Client.Connect("", "127.0.0.1", Port), 0);
  TCustomWinSocket Listener;
  ws::TSocket H = Listener.Accept(L);
  ASSERT_NE(H, ws::INVALID_SOCKET);
  {
    // The object takes over the accepted handle, counts as connected at once and closes the handle
    // in its destructor.
    TCustomWinSocket Server(H);
    EXPECT_TRUE(Server.Connected);
    Server.Timeout = 5000;
    ASSERT_TRUE(Client.SendAll("hi", 2));
    EXPECT_EQ(ReadBytes(Server, 2), "hi");
    std::string Remote;
    Server.GetRemoteAddress(Remote);
    EXPECT_EQ(Remote, "127.0.0.1");
  }  // destroying the server side closes its connection
  std::string Text = "x";
  Client.Timeout = 5000;
  EXPECT_TRUE(Client.ReadAvailable(Text));
  EXPECT_EQ(Text, "");
  // The listening handle was passed to Accept only as an argument and belongs to no object, so it
  // is closed by hand.
  ws::closesocket(L);
}

// ---- UDP ----------------------------------------------------------------------

TEST_F(SocketsTest, DatagramConnectSendsNothingAndThenTalks) {
  PythonPeer Peer("udp");
  TCustomWinSocket S;
  S.Mode = 1;
  S.Timeout = 5000;
  ASSERT_EQ(S.Connect("", "127.0.0.1", Peer.Port()), 0);
  EXPECT_TRUE(S.Connected);
  // Connecting a datagram socket only fixes the default destination, which is why Send needs no
  // address.
  EXPECT_EQ(S.Send("one", 3), 3);
  EXPECT_EQ(Peer.ReadLine(), "datagram 3") << "the connect itself sent no datagram";
  std::string Text;
  ASSERT_TRUE(S.ReadAvailable(Text));
  EXPECT_EQ(Text, "one");
  std::string Remote;
  S.GetRemoteAddress(Remote);
  EXPECT_EQ(Remote, "127.0.0.1");
  // SendTo resolves the name itself and returns the bytes sent; a name that cannot be resolved
  // gives 0, as the last check shows.
  EXPECT_EQ(S.SendTo("second", 6, "localhost", "", Peer.Port()), 6);
  ASSERT_TRUE(S.ReadAvailable(Text));
  EXPECT_EQ(Text, "second");
  EXPECT_EQ(S.SendTo("x", 1, "no-such-host.invalid", "", Peer.Port()), 0);
}

// ---- IPv6 ----------------------------------------------------------------------

TEST_F(SocketsTest, IPv6ConnectByAddress) {
  PythonPeer Peer("echo6");
  TCustomWinSocket S;
  S.IPv6 = true;
  S.Timeout = 5000;
  ASSERT_EQ(S.Connect("", "::1", Peer.Port()), 0);
  std::string Local, Remote;
  S.GetLocalAddress(Local);
  S.GetRemoteAddress(Remote);
  EXPECT_EQ(Local, "::1");
  EXPECT_EQ(Remote, "::1");
  ASSERT_TRUE(S.SendAll("v6", 2));
  EXPECT_EQ(ReadBytes(S, 2), "v6");
}

// An IPv6 socket given only a name does not read the name as an address:
// the attempt fails and the name is tried over IPv4.
TEST_F(SocketsTest, IPv6SocketWithANameOnly) {
  PythonPeer Peer6("echo6");
  TCustomWinSocket S;
  S.IPv6 = true;
  EXPECT_EQ(S.Connect("no-such-host.invalid", "", Peer6.Port()), ws::WSAHOST_NOT_FOUND);
  EXPECT_FALSE(S.Connected);
  // Connect changes the flag on the object itself, so a caller who wants IPv6 again must set it
  // before the next attempt.
  EXPECT_FALSE(S.IPv6) << "the second round was IPv4";
  PythonPeer Peer4("echo");
  TCustomWinSocket T;
  T.IPv6 = true;
  EXPECT_EQ(T.Connect("localhost", "", Peer4.Port()), 0);
  std::string Remote;
  T.GetRemoteAddress(Remote);
  EXPECT_EQ(Remote, "127.0.0.1");
}

// Replaces the DNS query through SetAAAAQuery, so the test needs no name server. Returning false
// means there is no AAAA answer for the name.
bool AnswerLoopback6(const std::string& /*Server*/, const std::string& Name, std::string& Address) {
  if (Name != "localhost") return false;
  Address = "::1";
  return true;
}

// With the module switch on and an AAAA answer that does not serve the port,
// the connect falls back to the name over IPv4.
TEST_F(SocketsTest, IPv6AttemptFallsBackToIPv4ByName) {
  PythonPeer Peer("echo");
  SocketsIPv6 = true;
  IPv6DNSServers = "::1";
  SetAAAAQuery(AnswerLoopback6);
  TCustomWinSocket S;
  int32_t R = S.Connect("localhost", "", Peer.Port());
  // The globals are reset before the result is asserted: a failing ASSERT_EQ leaves the function
  // at once and would otherwise pass them on to later tests.
  SocketsIPv6 = false;
  IPv6DNSServers.clear();
  SetAAAAQuery(nullptr);
  ASSERT_EQ(R, 0);
  EXPECT_FALSE(S.IPv6);
  std::string Remote;
  S.GetRemoteAddress(Remote);
  EXPECT_EQ(Remote, "127.0.0.1");
}

// ---- throttles -------------------------------------------------------------------

// The throttle runs on the platform's tick count; the fake clock makes its
// waits instant and visible.
TEST_F(SocketsTest, SendThrottlePaysEachTransferBeforeTheNext) {
  PythonPeer Peer("silent");
  // The destructor brings the real clock back even when an ASSERT leaves the test early.
  struct FakeClock {
    FakeClock() { ws::UseFakeClock(ws::kUnixEpochFileTime, 1000); }
    ~FakeClock() { ws::UseRealClock(); }
  } Clock;
  TCustomWinSocket S;
  S.SendRate.BytesPerSecond = 1000;
  ASSERT_EQ(S.Connect("", "127.0.0.1", Peer.Port()), 0);
  std::string Data(500, 'a');
  // At 1000 bytes per second each byte costs 1 ms. 500 bytes at tick 1000 set NextTick to 1500;
  // after the clock moves to 1100 the next send waits 400 ms, and its 250 bytes set 1750; the
  // single byte then waits until 1750 and sets 1751.
  EXPECT_EQ(S.Send(Data.data(), 500), 500);  // first transfer: no wait
  EXPECT_EQ(ws::GetTickCount64(), 1000u);
  EXPECT_EQ(S.SendRate.NextTick, 1500u);
  ws::AdvanceFakeClock(100);
  EXPECT_EQ(S.Send(Data.data(), 250), 250);  // waits the 400 ms still due
  EXPECT_EQ(ws::GetTickCount64(), 1500u);
  EXPECT_EQ(S.Send(Data.data(), 1), 1);      // waits 250 ms
  EXPECT_EQ(ws::GetTickCount64(), 1750u);
  EXPECT_EQ(S.SendRate.NextTick, 1751u);
  char B[8];
  S.RecvRate.BytesPerSecond = 8000;
  S.Timeout = 5000;
  S.Close();
  EXPECT_EQ(Peer.WaitFor("got").substr(0, 8), "got 751 ");
  EXPECT_EQ(S.Receive(B, 8), 0) << "throttled, then nothing to read from a closed socket";
  // The charge follows the 8 bytes asked for, not the 0 received: at 8000 per second they cost 1
  // ms, so tick 1750 becomes 1751.
  EXPECT_EQ(S.RecvRate.NextTick, 1751u);
}

}  // namespace
}  // namespace qz
