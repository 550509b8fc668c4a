// A stand-in for the account dispatch, for tests of local delivery: while
// it lives, the DeliverToAccount slot stores the message in the account's
// mailbox with DeliverToFolder (the recipient's rule folder, flags 0) and,
// for a user with ForwardTo, hands a copy to that list through
// DeliverToAddressList; its answer is the account's own store, and Depth is
// raised for the call. Every call is recorded (address, depth). A store
// can be made to raise, or fail, for chosen addresses. The slot found is put back at
// the end.
//
// Header-only; it stands on the core library.
#pragma once

#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/rtl/Classes.h"
#include "server/core/CoreServicesUnit.h"
#include "server/core/LocalDeliveryUnit.h"

namespace qz::test {

class TStoringDispatch {
 public:
  struct TCall {
    std::string Address;
    int32_t Index;
    uint16_t Depth;
  };

  TStoringDispatch() : FSaved(CoreServiceHooks().DeliverToAccount) {
    CoreServiceHooks().DeliverToAccount = [this](TSMTPConnection& Conn, TAccountRecord& Account,
                                                 const TShortString& Address, int32_t Index) {
      {
        std::lock_guard<std::mutex> Guard(FLock);
        FCalls.push_back({Address, Index, Conn.Depth});
        std::string Bare = platform::LowerCase(Address);
        if (!Bare.empty() && Bare.front() == '<') Bare = Bare.substr(1, Bare.size() - 2);
        if (FRaising.count(Bare) != 0) throw std::runtime_error("store raised");
        if (FFailing.count(Bare) != 0) return false;
      }
      ++Conn.Depth;
      const bool Result = DeliverToFolder(Conn, Address, Account, false, "", 0, false);
      const std::string Forward = Account.Get(AccountField::AccountType) == atUser
                                      ? std::string(Account.Get(AccountField::User::ForwardTo))
                                      : std::string();
      if (!Forward.empty()) DeliverToAddressList(Conn, Forward, "", true);
      --Conn.Depth;
      return Result;
    };
  }
  ~TStoringDispatch() { CoreServiceHooks().DeliverToAccount = FSaved; }
  TStoringDispatch(const TStoringDispatch&) = delete;
  TStoringDispatch& operator=(const TStoringDispatch&) = delete;

  // A store for the bare Address (any letter case) raises.
  void RaiseFor(const std::string& Address) {
    std::lock_guard<std::mutex> Guard(FLock);
    FRaising.insert(platform::LowerCase(Address));
  }
  // A delivery to Address answers False and stores nothing.
  void FailFor(const std::string& Address) {
    std::lock_guard<std::mutex> Guard(FLock);
    FFailing.insert(platform::LowerCase(Address));
  }
  std::vector<TCall> Calls() const {
    std::lock_guard<std::mutex> Guard(FLock);
    return FCalls;
  }

 private:
  decltype(TCoreServiceHooks::DeliverToAccount) FSaved;
  mutable std::mutex FLock;
  std::vector<TCall> FCalls;
  std::set<std::string> FRaising, FFailing;
};

}  // namespace qz::test
