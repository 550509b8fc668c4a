// Fakes of the services behind CoreServiceHooks(), for the mail core's
// tests and fuzz targets: each records what it was asked and sends nothing.
// Creating the object fills every slot; destroying it empties them again.
//
// Header-only, like FakeServerServices.h.
#pragma once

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
  }
  ~FakeCoreServices() { CoreServiceHooks() = TCoreServiceHooks(); }
  FakeCoreServices(const FakeCoreServices&) = delete;
  FakeCoreServices& operator=(const FakeCoreServices&) = delete;

  // The quota warnings sent so far, in order.
  std::vector<TQuotaWarning> QuotaWarnings() const {
    std::lock_guard<std::mutex> Guard(FLock);
    return FQuotaWarnings;
  }

 private:
  mutable std::mutex FLock;
  std::vector<TQuotaWarning> FQuotaWarnings;
};

}  // namespace qz::test
