/*
 * Runs one accepting thread and one thread per connection, which share the descriptor set, thread
 * list, counter and stopping flag under FMutex. Stop wakes blocked threads by shutting their
 * sockets down and then joins them, so a handler must return once its socket is shut down, and
 * must not call Stop itself.
 */
#include "testsupport/LoopbackListener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qz::gwserver {

LoopbackListener::~LoopbackListener() { Stop(); }

bool LoopbackListener::Start(const std::string& host, uint16_t port, int backlog, bool reuseAddress,
                             std::string* error) {
  FListenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (FListenFd >= 0 && reuseAddress) {
    int one = 1;
    setsockopt(FListenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (FListenFd < 0 || inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1 ||
      ::bind(FListenFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(FListenFd, backlog) != 0) {
    if (error) *error = "cannot listen on " + host + ":" + std::to_string(port) + ": " + std::strerror(errno);
    if (FListenFd >= 0) ::close(FListenFd);
    FListenFd = -1;
    return false;
  }
  socklen_t len = sizeof a;
  // Reads the address back, since with port 0 the system picks the port during bind.
  getsockname(FListenFd, reinterpret_cast<sockaddr*>(&a), &len);
  FPort = ntohs(a.sin_port);
  // Cleared before the thread starts, so a listener can be started again after Stop; FAccepted
  // runs on.
  FStopping = false;
  FAcceptThread = std::thread([this] { AcceptLoop(); });
  return true;
}

void LoopbackListener::AcceptLoop() {
  while (true) {
    int fd = ::accept4(FListenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    std::lock_guard<std::mutex> lock(FMutex);
    // This connection arrived after Stop had walked FOpenFds, so nobody else would shut it down.
    if (FStopping) {
      ::close(fd);
      return;
    }
    int number = ++FAccepted;
    FOpenFds.insert(fd);
    FThreads.emplace_back([this, fd, number] { FHandler(fd, number); });
  }
}

void LoopbackListener::Stop() {
  if (FListenFd < 0) return;
  {
    std::lock_guard<std::mutex> lock(FMutex);
    FStopping = true;
    // Shut down but not closed: the handlers still own these descriptors and close them through
    // Release.
    for (int fd : FOpenFds) ::shutdown(fd, SHUT_RDWR);
  }
  ::shutdown(FListenFd, SHUT_RDWR);
  // Joined before the close, so that accept4 never runs on a descriptor number already given away;
  // afterwards no thread can be added to FThreads.
  if (FAcceptThread.joinable()) FAcceptThread.join();
  ::close(FListenFd);
  FListenFd = -1;
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(FMutex);
    // Swapped out so that the joins run without the lock, which handlers need in Release; holding
    // it would deadlock.
    threads.swap(FThreads);
  }
  for (auto& t : threads) t.join();
}

void LoopbackListener::Track(int fd) {
  std::lock_guard<std::mutex> lock(FMutex);
  FOpenFds.insert(fd);
  // Without this, a descriptor added after Stop's pass could leave its handler blocked and Stop
  // waiting for it.
  if (FStopping) ::shutdown(fd, SHUT_RDWR);
}

void LoopbackListener::Release(int fd) {
  // Closed under the lock, so that Stop never shuts down a number the
  // system has meanwhile given to another connection.
  std::lock_guard<std::mutex> lock(FMutex);
  FOpenFds.erase(fd);
  ::close(fd);
}

int LoopbackListener::Accepted() const {
  std::lock_guard<std::mutex> lock(FMutex);
  return FAccepted;
}

int LoopbackListener::OpenCount() const {
  std::lock_guard<std::mutex> lock(FMutex);
  return int(FOpenFds.size());
}

}  // namespace qz::gwserver
