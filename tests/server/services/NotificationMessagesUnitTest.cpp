// Change notifications received by UDP listeners on 127.0.0.1 and [::1]:
// the line's fields, lines from eight threads each whole, the local server
// listener, no sockets without listeners, and fields that cannot split a line.
#include "server/services/NotificationMessagesUnit.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/ServerConfigUnit.h"
#include "testsupport/ServerFixture.h"

namespace qz {
namespace {

// A UDP socket bound to a free loopback port.
class UdpListener {
 public:
  // Binds with the port left at zero, so the kernel picks a free one, and reads the choice back
  // with getsockname. Failures here are only EXPECTs, so the test goes on with whatever FFd and
  // FPort hold.
  explicit UdpListener(bool V6) {
    FFd = ::socket(V6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(FFd, 0);
    // 4 << 20 asks for 4,194,304 bytes. The thread test reads only after all its senders have
    // finished, so 400 datagrams of over 300 bytes wait in each socket, and UDP drops what does
    // not fit. The kernel may grant less than asked.
    const int Big = 4 << 20;
    ::setsockopt(FFd, SOL_SOCKET, SO_RCVBUF, &Big, sizeof Big);
    if (V6) {
      sockaddr_in6 A{};
      A.sin6_family = AF_INET6;
      A.sin6_addr = in6addr_loopback;
      EXPECT_EQ(::bind(FFd, reinterpret_cast<sockaddr*>(&A), sizeof A), 0);
      socklen_t Len = sizeof A;
      ::getsockname(FFd, reinterpret_cast<sockaddr*>(&A), &Len);
      FPort = ntohs(A.sin6_port);
    } else {
      sockaddr_in A{};
      A.sin_family = AF_INET;
      A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      EXPECT_EQ(::bind(FFd, reinterpret_cast<sockaddr*>(&A), sizeof A), 0);
      socklen_t Len = sizeof A;
      ::getsockname(FFd, reinterpret_cast<sockaddr*>(&A), &Len);
      FPort = ntohs(A.sin_port);
    }
  }
  ~UdpListener() { ::close(FFd); }
  uint16_t Port() const { return FPort; }
  // Count datagrams, in arrival order; fewer when none comes for 10 s (a
  // guard for a failing test, not a pause).
  std::vector<std::string> Receive(size_t Count) {
    std::vector<std::string> Out;
    // The 10 s limit applies to each datagram anew, not to the whole call.
    while (Out.size() < Count) {
      pollfd P{FFd, POLLIN, 0};
      if (::poll(&P, 1, 10000) <= 0) return Out;
      // recv cuts a datagram longer than this buffer without an error, so lines under test must
      // stay below 2048 bytes.
      char Buf[2048];
      const ssize_t N = ::recv(FFd, Buf, sizeof Buf, 0);
      if (N < 0) return Out;
      Out.emplace_back(Buf, static_cast<size_t>(N));
    }
    return Out;
  }
  // Sends Text to this listener from a socket of the test.
  void Mark(const std::string& Text) const {
    // The socket and address are IPv4 only, so a mark cannot reach a listener built with V6 set.
    const int Fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    A.sin_port = htons(FPort);
    ::sendto(Fd, Text.data(), Text.size(), 0, reinterpret_cast<sockaddr*>(&A), sizeof A);
    ::close(Fd);
  }

 private:
  int FFd = -1;
  uint16_t FPort = 0;
};

TEST(NotificationMessagesUnitTest, LineFields) {
  // The last row covers bad input: action 7 and kind 9 give empty fields, and CR and LF are taken
  // out of target and data, so "x\r\nSMTP;forged" becomes "xSMTP;forged" on the same line.
  // Semicolons stay, as the second row's data shows.
  const struct {
    uint8_t Service, Action, Kind;
    const char* Target;
    const char* Data;
    const char* Expected;
  } Cases[] = {
      {1, 2, 1, "t", "d", "POP3;t;update;folder;d\r\n"},
      {0, 0, 0, "bob@example.test", "msg.imap;Inbox", "SMTP;bob@example.test;add;item;msg.imap;Inbox\r\n"},
      {4, 1, 0, "a@b", "", "GroupWare;a@b;delete;item;\r\n"},
      {3, 7, 9, "x\r\nSMTP;forged", "d\r\n", "IM;xSMTP;forged;;;d\r\n"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Expected);
    EXPECT_EQ(BuildChangeNotification(C.Service, C.Target, C.Action, C.Kind, C.Data), C.Expected);
  }
}

TEST(NotificationMessagesUnitTest, EveryListenerGetsWholeLinesFromEightThreads) {
  // Declared before the server so that the ports are known to its configuration and the sockets
  // outlive it.
  UdpListener V4(false), V6(true), Local(false);
  test::TServerLayout L;
  L.Config = [&](TServerConfig& C) {
    // The space after the first separator and the trailing semicolon are part of the test: the
    // list must still give exactly two hosts, which with the local listener make the 3 sockets
    // expected below.
    C.NotifyHosts = "127.0.0.1:" + std::to_string(V4.Port()) + "; [::1]:" + std::to_string(V6.Port()) + ";";
    C.NotifyLocalServer = true;
    C.NotifyPort = Local.Port();
  };
  test::TServerFixture Server(L);
  EXPECT_EQ(OpenNotificationSockets(), 3);
  constexpr int kThreads = 8, kEach = 50;
  std::vector<std::thread> Threads;
  for (int T = 0; T < kThreads; ++T)
    Threads.emplace_back([T] {
      for (int I = 0; I < kEach; ++I)
        SendChangeNotification(1, "t" + std::to_string(T), 2, 1, "d" + std::to_string(I) + std::string(300, 'x'));
    });
  for (std::thread& T : Threads) T.join();
  for (UdpListener* Listener : {&V4, &V6, &Local}) {
    SCOPED_TRACE(Listener->Port());
    std::map<std::string, int> Seen;
    for (const std::string& Line : Listener->Receive(kThreads * kEach)) ++Seen[Line];
    // Threads interleave, so lines are counted by content, not order. With at most 400 received,
    // 400 distinct keys mean no duplicate and no loss.
    ASSERT_EQ(Seen.size(), static_cast<size_t>(kThreads * kEach));
    for (int T = 0; T < kThreads; ++T)
      for (int I = 0; I < kEach; ++I)
        EXPECT_EQ(Seen["POP3;t" + std::to_string(T) + ";update;folder;d" + std::to_string(I) + std::string(300, 'x') +
                       "\r\n"],
                  1);
  }
}

TEST(NotificationMessagesUnitTest, NothingWithoutListeners) {
  UdpListener V4(false);
  test::TServerLayout L;
  // Only the port is set, with no hosts and no local server flag: a port alone must open nothing.
  L.Config = [&](TServerConfig& C) { C.NotifyPort = V4.Port(); };
  test::TServerFixture Server(L);
  SendChangeNotification(0, "a@b", 0, 0, "x");
  EXPECT_EQ(OpenNotificationSockets(), 0);
  // Whatever was sent came before the mark.
  V4.Mark("mark");
  EXPECT_EQ(V4.Receive(1), std::vector<std::string>{"mark"});
}

}  // namespace
}  // namespace qz
