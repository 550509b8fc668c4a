// A TCP listener for the loopback peers: binds and listens on an IPv4 address
// and port (0: an ephemeral one), accepts on its own thread and serves each
// connection on a thread of its own through the handler. It keeps the set of
// open descriptors so that Stop can shut every one of them down; a handler
// hands its descriptor back with Release when it is done with it, and may put
// further descriptors of its own (an upstream connection) under the same care
// with Track.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace qz::gwserver {

class LoopbackListener {
 public:
  // Serves one accepted connection: its descriptor (owned by the handler
  // until it calls Release) and its number, 1 for the first one accepted.
  using Handler = std::function<void(int fd, int number)>;

  explicit LoopbackListener(Handler handler) : FHandler(std::move(handler)) {}
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  // Binds `host` (dotted IPv4) and `port`, listens and starts accepting.
  // False with `error` ("cannot listen on host:port: reason") when the
  // address is not IPv4 text or the port cannot be bound.
  bool Start(const std::string& host, uint16_t port, int backlog, bool reuseAddress, std::string* error = nullptr);
  // Shuts every tracked descriptor and the listener down, then waits for the
  // accepting thread and every connection thread. Nothing when not started.
  void Stop();
  bool Listening() const { return FListenFd >= 0; }
  uint16_t Port() const { return FPort; }  // the bound port (the ephemeral one when 0 was asked)

  // Adds a descriptor to those Stop shuts down; one added while stopping is
  // shut down at once.
  void Track(int fd);
  // Drops a descriptor from the tracked set and closes it.
  void Release(int fd);

  int Accepted() const;     // connections accepted so far
  int OpenCount() const;    // descriptors tracked now

 private:
  void AcceptLoop();

  Handler FHandler;
  int FListenFd = -1;
  uint16_t FPort = 0;
  std::thread FAcceptThread;

  mutable std::mutex FMutex;  // guards everything below
  std::set<int> FOpenFds;
  std::vector<std::thread> FThreads;
  int FAccepted = 0;
  bool FStopping = false;
};

}  // namespace qz::gwserver
