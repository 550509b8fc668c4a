// The DNS client of the base library aimed at one server for a test: it is
// started with that server alone (a 2-second time-out); when the object
// goes, its configuration is cleared, the client shut down and its failure
// back-off reset, so the next test starts clean.
#pragma once

#include <memory>
#include <string>

#include "base/DNSQueryUnit.h"

namespace qz::test {

class TDnsClientOn {
 public:
  explicit TDnsClientOn(const std::string& Address) {
    InitDNSQueryUnit();
    Aim(Address);
  }
  ~TDnsClientOn() {
    SetDnsClientConfig(nullptr);
    DoneDNSQueryUnit();
    ResetDnsBackOff();
  }
  TDnsClientOn(const TDnsClientOn&) = delete;
  TDnsClientOn& operator=(const TDnsClientOn&) = delete;

  // Aims the client at another server ("127.0.0.1:port").
  void Aim(const std::string& Address) {
    SetDnsClientConfig(nullptr);
    FConfig = std::make_unique<TDnsServerConfig>();
    FConfig->Servers[0] = Address;
    FConfig->ServerCount = 1;
    FConfig->Timeout = 2;
    SetDnsClientConfig(FConfig.get());
  }

 private:
  std::unique_ptr<TDnsServerConfig> FConfig;
};

}  // namespace qz::test
