// Fakes of the services behind CoreServiceHooks(), for the mail core's
// tests and fuzz targets: each records what it was asked and sends nothing;
// the reverse DNS lookup answers from a table the test fills. Creating the
// object fills every slot; destroying it empties them again.
//
// Header-only, like FakeServerServices.h.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "server/core/CoreServicesUnit.h"

namespace qz::test {

class FakeCoreServices {
 public:
  struct TQuotaWarning {
    TSMTPConnection* Conn;
    std::string Address;
    bool Mailbox;
  };

  FakeCoreServices() {
    CoreServiceHooks().SendQuotaWarning = [this](TSMTPConnection* Conn, const TShortString& Address, bool Mailbox) {
      std::lock_guard<std::mutex> Guard(FLock);
      FQuotaWarnings.push_back({Conn, Address, Mailbox});
    };
    CoreServiceHooks().GetReverseDNSName = [this](const TShortString& IP, TShortString& Name, int32_t MaxLen) {
      std::lock_guard<std::mutex> Guard(FLock);
      FReverseLookups.push_back(IP);
      Name.clear();
      const auto It = FReverseNames.find(IP);
      if (It == FReverseNames.end()) return false;
      Name = It->second.substr(0, static_cast<size_t>(MaxLen < 0 ? 0 : MaxLen));
      return true;
    };
  }
  ~FakeCoreServices() { CoreServiceHooks() = TCoreServiceHooks(); }
  FakeCoreServices(const FakeCoreServices&) = delete;
  FakeCoreServices& operator=(const FakeCoreServices&) = delete;

  // The quota warnings sent so far, in order.
  std::vector<TQuotaWarning> QuotaWarnings() const {
    std::lock_guard<std::mutex> Guard(FLock);
    return FQuotaWarnings;
  }

  // The reverse lookup of IP answers Name (True); an address not in the
  // table fails (False, '').
  void SetReverseDNSName(const std::string& IP, const std::string& Name) {
    std::lock_guard<std::mutex> Guard(FLock);
    FReverseNames[IP] = Name;
  }
  // The addresses looked up so far, in order.
  std::vector<std::string> ReverseLookups() const {
    std::lock_guard<std::mutex> Guard(FLock);
    return FReverseLookups;
  }

 private:
  mutable std::mutex FLock;
  std::vector<TQuotaWarning> FQuotaWarnings;
  std::map<std::string, std::string> FReverseNames;
  std::vector<std::string> FReverseLookups;
};

}  // namespace qz::test
