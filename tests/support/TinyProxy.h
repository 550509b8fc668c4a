// tinyproxy as a test peer: an HTTP CONNECT proxy with Basic authentication
// on a loopback address (127.0.0.1, or another loopback address so that a
// server can tell the proxied sessions by their source), configured in a
// temporary folder and stopped at the end. The proxy is ready once it
// accepts a connection; the start waits for that, bounded (it starts in
// milliseconds), and Accepts() tells a test whether it came up.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "support/TestUtil.h"

namespace qz::test {

class TinyProxy {
 public:
  TinyProxy(const std::string& user, const std::string& password, std::string address = "127.0.0.1")
      : Address(std::move(address)) {
    Port = FreePort();
    WriteFileBytes(Dir.File("tinyproxy.conf"),
                   "Port " + std::to_string(Port) + "\nListen " + Address +
                       "\nTimeout 60\nMaxClients 20\nLogLevel Critical\nLogFile \"" + Dir.File("log") +
                       "\"\nBasicAuth " + user + " " + password + "\n");
    Pid = fork();
    if (Pid == 0) {
      execlp("tinyproxy", "tinyproxy", "-d", "-c", Dir.File("tinyproxy.conf").c_str(), nullptr);
      _exit(127);
    }
    for (int i = 0; i < 500 && !Accepts() && waitpid(Pid, nullptr, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~TinyProxy() {
    kill(Pid, SIGTERM);
    waitpid(Pid, nullptr, 0);
  }
  TinyProxy(const TinyProxy&) = delete;
  TinyProxy& operator=(const TinyProxy&) = delete;

  bool Accepts() const {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = At(Port);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
  }

  const std::string Address;
  TempDir Dir;
  uint16_t Port = 0;
  pid_t Pid = -1;

 private:
  sockaddr_in At(uint16_t port) const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, Address.c_str(), &a.sin_addr);
    return a;
  }
  uint16_t FreePort() const {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = At(0);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
  }
};

}  // namespace qz::test
