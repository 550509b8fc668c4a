// dnsmasq on 127.0.0.1 as the DNS server of the network tests: no upstream,
// no hosts file, its log on the peer's output. Each test gives the records
// and zones it needs as dnsmasq options ("--local=/test/",
// "--host-record=...", "--txt-record=...", "--ptr-record=...",
// "--mx-host=...", "--address=/zone/ip", "--local-ttl=..."); names outside
// the zones given with --local are refused.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/NetPeers.h"

namespace qz::test {

class DnsmasqPeer : public PeerProcess {
 public:
  // Starts on Port and waits until the server has started.
  DnsmasqPeer(uint16_t Port, const std::vector<std::string>& Options);
  uint16_t Port() const { return FPort; }
  // "127.0.0.1:<port>", a server text of the DNS client.
  std::string Address() const { return "127.0.0.1:" + std::to_string(FPort); }

 private:
  uint16_t FPort;
};

}  // namespace qz::test
