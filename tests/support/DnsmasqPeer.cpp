/*
 * Runs dnsmasq in the foreground as a child process and returns from the constructor once its log
 * reports the start, so a test can send queries at once.
 */
#include "support/DnsmasqPeer.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace qz::test {

namespace {

std::vector<std::string> DnsmasqArgs(uint16_t Port, const std::vector<std::string>& Options) {
  std::vector<std::string> A = {"/usr/sbin/dnsmasq", "-k",          "--conf-file=/dev/null",
                                "--no-resolv",       "--no-hosts",  "--pid-file=",
                                "--log-facility=-",  "--listen-address=127.0.0.1",
                                "--bind-interfaces", "--port=" + std::to_string(Port)};
  A.insert(A.end(), Options.begin(), Options.end());
  // Started as root, dnsmasq would otherwise switch to an unprivileged user.
  if (geteuid() == 0) A.push_back("--user=root");
  return A;
}

}  // namespace

DnsmasqPeer::DnsmasqPeer(uint16_t Port, const std::vector<std::string>& Options)
    : PeerProcess(DnsmasqArgs(Port, Options)), FPort(Port) {
  EXPECT_NE(WaitFor("started"), "") << Seen();
}

}  // namespace qz::test
