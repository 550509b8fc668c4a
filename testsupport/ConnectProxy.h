// A tiny HTTP CONNECT proxy on loopback for the cases a real proxy will not
// produce on demand: an error status, a close before or inside its answer,
// and an answer header sent in the same write as the first bytes of the
// tunnelled stream. It records every request header it read.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "testsupport/LoopbackListener.h"

namespace qz::gwserver {

class ConnectProxy {
 public:
  enum class Mode {
    Tunnel,             // answer StatusLine and relay both ways
    CloseBeforeAnswer,  // read the request, close without a byte
    ClosePartHeader,    // send the status line without the blank line, then close
    HoldPartHeader,     // send the status line without the blank line, then wait for the client to close
  };
  struct Options {
    Mode Behaviour = Mode::Tunnel;
    std::string StatusLine = "HTTP/1.0 200 Connection established";
    std::string ExtraHeaders;      // lines ("Name: value\r\n") after the status line
    bool CoalesceFirstBytes = false;  // Tunnel: send the answer together with the target's first bytes
  };

  explicit ConnectProxy(Options options)
      : FOptions(std::move(options)), FListener([this](int fd, int) { Serve(fd); }) {}
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  bool Start();  // on 127.0.0.1, ephemeral port
  void Stop();
  uint16_t Port() const { return FListener.Port(); }
  std::vector<std::string> Requests() const;  // request headers up to and including the blank line

 private:
  void Serve(int fd);

  Options FOptions;
  mutable std::mutex FMutex;  // guards FRequests
  std::vector<std::string> FRequests;
  LoopbackListener FListener;  // last: stopped first, while the rest still stands
};

}  // namespace qz::gwserver
