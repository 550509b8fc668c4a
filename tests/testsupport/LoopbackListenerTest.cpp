// The listener under the loopback peers: connection numbering and the tracked
// set, Stop reaching connections blocked in a read, and the listen errors.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "testsupport/LoopbackListener.h"

namespace qz::gwserver {
namespace {

// Exercises a loopback listener over real sockets: how it numbers and tracks connections, how
// stopping it ends blocked reads, and what a failed start reports. Connect plays the client, while
// handlers report through a Log whose mutex and condition variable let the test wait for a step
// instead of sleeping.
int Connect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

// 10 s: a bound for a broken test only.
void BoundReads(int fd) {
  // A read that hits this bound returns -1, which keeps it distinct from the 0 of an end of
  // stream.
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// What the handlers saw, with a wait for the next change.
struct Log {
  std::mutex M;
  std::condition_variable C;
  std::vector<int> Numbers;  // connection numbers, as the handlers started
  std::vector<ssize_t> Reads;  // results of the handlers' blocking reads
  int Released = 0;

  template <class P>
  bool WaitFor(P done) {
    // The predicate runs with M held, so it may read the fields directly but must not lock M
    // itself. False means that it still did not hold after the bound.
    std::unique_lock<std::mutex> lock(M);
    return C.wait_for(lock, std::chrono::seconds(10), done);
  }
};

TEST(LoopbackListener, NumbersConnectionsAndTracksThemUntilReleased) {
  Log log;
  // The handler needs the listener that is being constructed around it, so it captures this
  // pointer by reference; the pointer must be set before Start lets a handler run.
  LoopbackListener* self = nullptr;
  LoopbackListener listener([&](int fd, int number) {
    {
      std::lock_guard<std::mutex> lock(log.M);
      log.Numbers.push_back(number);
    }
    log.C.notify_all();
    BoundReads(fd);
    char c;
    while (::recv(fd, &c, 1, 0) > 0) {
    }
    // Release comes before the count goes up, so once the test sees Released change, OpenCount has
    // already dropped.
    self->Release(fd);
    {
      std::lock_guard<std::mutex> lock(log.M);
      ++log.Released;
    }
    log.C.notify_all();
  });
  self = &listener;
  std::string error;
  ASSERT_TRUE(listener.Start("127.0.0.1", 0, 4, false, &error)) << error;
  ASSERT_TRUE(listener.Listening());
  ASSERT_NE(listener.Port(), 0);

  int first = Connect(listener.Port());
  // Waiting for the first handler before connecting again fixes the order in Numbers; two handlers
  // started together could log 2 before 1.
  ASSERT_TRUE(log.WaitFor([&] { return log.Numbers.size() == 1; }));
  int second = Connect(listener.Port());
  ASSERT_TRUE(log.WaitFor([&] { return log.Numbers.size() == 2; }));
  EXPECT_EQ(log.Numbers, (std::vector<int>{1, 2}));
  EXPECT_EQ(listener.Accepted(), 2);
  EXPECT_EQ(listener.OpenCount(), 2);

  ::close(first);
  ASSERT_TRUE(log.WaitFor([&] { return log.Released == 1; }));
  EXPECT_EQ(listener.OpenCount(), 1);
  ::close(second);
  ASSERT_TRUE(log.WaitFor([&] { return log.Released == 2; }));
  EXPECT_EQ(listener.OpenCount(), 0);

  listener.Stop();
  EXPECT_FALSE(listener.Listening());
  listener.Stop();  // a second Stop does nothing
  EXPECT_EQ(listener.Accepted(), 2);
}

TEST(LoopbackListener, StopShutsDownConnectionsAndTrackedDescriptors) {
  Log log;
  LoopbackListener* self = nullptr;
  LoopbackListener listener([&](int fd, int) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    self->Track(pair[0]);  // an upstream nobody writes to
    BoundReads(fd);
    BoundReads(pair[0]);
    {
      std::lock_guard<std::mutex> lock(log.M);
      // Logged only after Track, so the test's wait guarantees that both descriptors are counted;
      // the 0 is a placeholder, as only the size is looked at.
      log.Numbers.push_back(0);
    }
    log.C.notify_all();
    char c;
    ssize_t own = ::recv(fd, &c, 1, 0);
    // pair[1] stays open until both reads are over and the client closes only after Stop, so a 0
    // here has to come from the listener's shutdown.
    ssize_t upstream = ::recv(pair[0], &c, 1, 0);
    self->Release(pair[0]);
    self->Release(fd);
    ::close(pair[1]);
    std::lock_guard<std::mutex> lock(log.M);
    log.Reads = {own, upstream};
  });
  self = &listener;
  ASSERT_TRUE(listener.Start("127.0.0.1", 0, 4, false));
  int client = Connect(listener.Port());
  ASSERT_TRUE(log.WaitFor([&] { return log.Numbers.size() == 1; }));
  EXPECT_EQ(listener.OpenCount(), 2);

  listener.Stop();  // returns once the handler has ended
  EXPECT_EQ(log.Reads, (std::vector<ssize_t>{0, 0}));  // end of stream, not the 10 s bound
  EXPECT_EQ(listener.OpenCount(), 0);
  ::close(client);
}

TEST(LoopbackListener, ListenErrorsNameAddressAndReason) {
  LoopbackListener taken([](int fd, int) { ::close(fd); });
  ASSERT_TRUE(taken.Start("127.0.0.1", 0, 4, false));
  std::string port = std::to_string(taken.Port());

  struct Case {
    const char* Host;
    bool ReuseAddress;
    std::string Error;  // the start of it
  } cases[] = {
      {"127.0.0.1", false, "cannot listen on 127.0.0.1:" + port + ": Address already in use"},
      {"127.0.0.1", true, "cannot listen on 127.0.0.1:" + port + ": Address already in use"},
      {"localhost", true, "cannot listen on localhost:" + port + ": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Host) + (c.ReuseAddress ? " reuse" : ""));
    LoopbackListener second([](int fd, int) { ::close(fd); });
    std::string error;
    EXPECT_FALSE(second.Start(c.Host, taken.Port(), 4, c.ReuseAddress, &error));
    // Only the expected start is compared, which leaves the reason open for localhost; a shorter
    // message simply fails the match.
    EXPECT_EQ(error.substr(0, c.Error.size()), c.Error);
    EXPECT_FALSE(second.Listening());
    second.Stop();
  }
}

}  // namespace
}  // namespace qz::gwserver
