// dnsmasq on 127.0.0.1 for the benchmarks that measure lookups against it:
// a free loopback port, no upstream, no hosts file, its errors discarded;
// each benchmark gives the zones and records it needs as dnsmasq options.
// The process ends with the object. Whether the server answers yet is for
// the benchmark to find out with a lookup of its own.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

extern char** environ;

namespace qz::bench {

// A UDP port on 127.0.0.1 that was free a moment ago; 0 when none was found.
inline uint16_t FreeLoopbackPort() {
  const int Fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t Len = sizeof A;
  if (bind(Fd, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0 ||
      getsockname(Fd, reinterpret_cast<sockaddr*>(&A), &Len) != 0)
    A.sin_port = 0;
  close(Fd);
  return ntohs(A.sin_port);
}

class BenchDnsmasq {
 public:
  explicit BenchDnsmasq(const std::vector<std::string>& Options) : Port(FreeLoopbackPort()) {
    std::vector<std::string> Args = {kPath,         "-k",          "--conf-file=/dev/null",      "--no-resolv",
                                     "--no-hosts",  "--pid-file=", "--listen-address=127.0.0.1", "--bind-interfaces",
                                     "--port=" + std::to_string(Port)};
    Args.insert(Args.end(), Options.begin(), Options.end());
    if (geteuid() == 0) Args.push_back("--user=root");
    std::vector<char*> Argv;
    for (std::string& A : Args) Argv.push_back(A.data());
    Argv.push_back(nullptr);
    posix_spawn_file_actions_t Actions;
    posix_spawn_file_actions_init(&Actions);
    posix_spawn_file_actions_addopen(&Actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&Pid, kPath, &Actions, nullptr, Argv.data(), environ) != 0) Pid = 0;
    posix_spawn_file_actions_destroy(&Actions);
  }
  ~BenchDnsmasq() {
    if (Pid > 0) {
      kill(Pid, SIGTERM);
      waitpid(Pid, nullptr, 0);
    }
  }
  BenchDnsmasq(const BenchDnsmasq&) = delete;
  BenchDnsmasq& operator=(const BenchDnsmasq&) = delete;

  // Whether the process was started.
  bool Started() const { return Pid > 0; }
  // "127.0.0.1:<port>", a server text of the DNS client.
  std::string Address() const { return "127.0.0.1:" + std::to_string(Port); }

  static constexpr const char* kPath = "/usr/sbin/dnsmasq";
  const uint16_t Port;

 private:
  pid_t Pid = 0;
};

}  // namespace qz::bench
