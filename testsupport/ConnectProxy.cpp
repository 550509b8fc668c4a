/*
 * Acts as an HTTP CONNECT proxy on loopback whose answers, including broken ones, are set by
 * FOptions. Serve handles one client: it reads the request header, records it under FMutex,
 * answers, and for a 2xx status relays bytes both ways until either side ends. Both descriptors
 * are known to FListener, so Stop can end a blocked relay.
 */
#include "testsupport/ConnectProxy.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace qz::gwserver {

namespace {

bool SendAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    // MSG_NOSIGNAL turns a send to a closed peer into an error return instead of a SIGPIPE that
    // would end the process.
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

// Connects to "host:port" (IPv4 or a name that resolves to one); -1 on failure.
int ConnectTo(const std::string& target) {
  size_t colon = target.rfind(':');
  if (colon == std::string::npos) return -1;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(target.substr(0, colon).c_str(), target.substr(colon + 1).c_str(), &hints, &res) != 0) return -1;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, res->ai_addr, res->ai_addrlen) != 0) {
    ::close(fd);
    fd = -1;
  }
  freeaddrinfo(res);
  return fd;
}

}  // namespace

ConnectProxy::~ConnectProxy() { Stop(); }

bool ConnectProxy::Start() { return FListener.Start("127.0.0.1", 0, 16, false); }

void ConnectProxy::Stop() { FListener.Stop(); }

std::vector<std::string> ConnectProxy::Requests() const {
  std::lock_guard<std::mutex> lock(FMutex);
  return FRequests;
}

void ConnectProxy::Serve(int fd) {
  int upstream = -1;
  auto finish = [&] {
    FListener.Release(fd);
    if (upstream >= 0) FListener.Release(upstream);
  };
  std::string request;
  char buf[16384];
  // The header may arrive in pieces. Once 65536 bytes have come without a blank line, the client
  // is dropped unanswered.
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return finish();
    request.append(buf, size_t(n));
  }
  size_t end = request.find("\r\n\r\n");
  if (end == std::string::npos) return finish();
  std::string early = request.substr(end + 4);  // client bytes already sent for the tunnel
  request.resize(end + 4);
  {
    std::lock_guard<std::mutex> lock(FMutex);
    FRequests.push_back(request);
  }
  if (FOptions.Behaviour == Mode::CloseBeforeAnswer) return finish();
  if (FOptions.Behaviour == Mode::ClosePartHeader || FOptions.Behaviour == Mode::HoldPartHeader) {
    SendAll(fd, FOptions.StatusLine + "\r\n");
    while (FOptions.Behaviour == Mode::HoldPartHeader && ::recv(fd, buf, sizeof buf, 0) > 0) {
    }
    return finish();
  }
  std::string answer = FOptions.StatusLine + "\r\n" + FOptions.ExtraHeaders + "\r\n";
  // In "HTTP/1.1 200 OK" the first nine characters are the version and a space, so index 9 is the
  // first status digit.
  bool ok2xx = FOptions.StatusLine.size() > 9 && FOptions.StatusLine[9] == '2';
  if (ok2xx) {
    // "CONNECT host:port HTTP/1.x"
    size_t sp1 = request.find(' '), sp2 = request.find(' ', sp1 + 1);
    // For "CONNECT localhost:443 HTTP/1.1" the spaces are at 7 and 21, which gives the 13
    // characters "localhost:443".
    upstream = ConnectTo(request.substr(sp1 + 1, sp2 - sp1 - 1));
    if (upstream < 0) {
      SendAll(fd, "HTTP/1.0 502 Bad Gateway\r\n\r\n");
      return finish();
    }
    FListener.Track(upstream);
    if (FOptions.CoalesceFirstBytes) {
      // Blocks until the upstream speaks first, then sends its bytes together with the header, so
      // a client may receive both in one read.
      ssize_t n = ::recv(upstream, buf, sizeof buf, 0);
      if (n > 0) answer.append(buf, size_t(n));
    }
  }
  // The order of the tests matters: upstream is a valid descriptor only for a 2xx answer, so early
  // bytes are forwarded last.
  if (!SendAll(fd, answer) || !ok2xx || (!early.empty() && !SendAll(upstream, early))) return finish();
  pollfd p[2] = {{fd, POLLIN, 0}, {upstream, POLLIN, 0}};
  while (::poll(p, 2, -1) > 0) {
    for (int i = 0; i < 2; ++i) {
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
      if (n <= 0 || !SendAll(p[1 - i].fd, std::string(buf, size_t(n)))) return finish();
    }
  }
  finish();
}

}  // namespace qz::gwserver
