// Fakes of the services behind CoreServiceHooks(), for the mail core's
// tests and fuzz targets: each records what it was asked and sends nothing;
// the reverse DNS lookup answers from a table the test fills; delivery
// records each call with a copy of the record and the message file's bytes. Creating the
// object fills every slot; destroying it empties them again.
//
// Header-only, like FakeServerServices.h.
#pragma once

#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "server/core/CoreServicesUnit.h"
#include "server/core/SMTPUnit.h"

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
    // ---- delivery and the gateways ----
    CoreServiceHooks().DeliverMessage = [this](TSMTPConnection& Conn, bool DeleteAfter, bool ResetAfter,
                                               const std::string& Sender, bool NoQueue) {
      std::lock_guard<std::mutex> Guard(FLock);
      FDeliveries.push_back({Conn, FileBytes(Conn.FileName), DeleteAfter, ResetAfter, Sender, NoQueue});
      return FDeliverResult;
    };
    CoreServiceHooks().SendAsInstantMessage = [this](TSMTPConnection& Conn, const TShortString& Address,
                                                     const TShortString& From, bool DeleteFile) {
      std::lock_guard<std::mutex> Guard(FLock);
      FGatewayCalls.push_back({"im", Conn.FileName, Address, From, DeleteFile});
    };
    CoreServiceHooks().SendAsSMS = [this](TSMTPConnection& Conn, const TShortString& Address) {
      std::lock_guard<std::mutex> Guard(FLock);
      FGatewayCalls.push_back({"sms", Conn.FileName, Address, "", false});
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

  // ---- delivery and the gateways ----
  // One DeliverMessage call: a copy of the record as it came, and the bytes
  // of its message file then. The fake deletes no file and resets nothing.
  struct TDelivery {
    TSMTPConnection Conn;
    std::string File;
    bool DeleteAfter, ResetAfter;
    std::string Sender;
    bool NoQueue;
  };
  // One SendAsInstantMessage ("im") or SendAsSMS ("sms") call.
  struct TGatewayCall {
    std::string Kind, FileName, Address, From;
    bool DeleteFile;
  };
  std::vector<TDelivery> Deliveries() const {
    std::lock_guard<std::mutex> Guard(FLock);
    return FDeliveries;
  }
  std::vector<TGatewayCall> GatewayCalls() const {
    std::lock_guard<std::mutex> Guard(FLock);
    return FGatewayCalls;
  }
  // What DeliverMessage answers from now on (True at first).
  void SetDeliverResult(bool Result) {
    std::lock_guard<std::mutex> Guard(FLock);
    FDeliverResult = Result;
  }

 private:
  // The file's bytes; '' when it cannot be read.
  static std::string FileBytes(const std::string& FileName) {
    std::ifstream In(FileName, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
  }

  mutable std::mutex FLock;
  std::vector<TQuotaWarning> FQuotaWarnings;
  std::map<std::string, std::string> FReverseNames;
  std::vector<std::string> FReverseLookups;
  std::vector<TDelivery> FDeliveries;
  std::vector<TGatewayCall> FGatewayCalls;
  bool FDeliverResult = true;
};

}  // namespace qz::test
