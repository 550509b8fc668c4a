/*
 * Forwards the base library's domain, pattern and host questions to one process-wide table of
 * slots, read afresh on every call, so a refilled slot counts from the next call.
 */
#include "base/ServerServicesUnit.h"

namespace qz {

TServerServiceHooks& ServerServiceHooks() {
  // Built on the first call, so start-up code in another unit can fill slots whatever the order of
  // static initialisation.
  static TServerServiceHooks Hooks;
  return Hooks;
}

namespace ServerServicesUnit {

void GetDomainByIndex(uint32_t Index, TShortString& Name) {
  // Cleared first, so the caller's old text cannot pass for an answer when the slot is empty.
  Name.clear();
  if (ServerServiceHooks().GetDomainByIndex) ServerServiceHooks().GetDomainByIndex(Index, Name);
}

bool IsLocalDomain(const TShortString& S) {
  // The slot is tested first because calling an empty std::function throws std::bad_function_call.
  return ServerServiceHooks().IsLocalDomain && ServerServiceHooks().IsLocalDomain(S);
}

bool IsValidDomainName(const TShortString& Name) {
  return ServerServiceHooks().IsValidDomainName && ServerServiceHooks().IsValidDomainName(Name);
}

bool IsPatternReference(const TShortString& S) {
  return ServerServiceHooks().IsPatternReference && ServerServiceHooks().IsPatternReference(S);
}

bool MatchPatternList(const std::string& Value, const TShortString& ListName) {
  return ServerServiceHooks().MatchPatternList && ServerServiceHooks().MatchPatternList(Value, ListName);
}

void ResolveHostAddress(const TShortString& HostName, std::string& Address) {
  Address.clear();
  if (ServerServiceHooks().ResolveHostAddress) ServerServiceHooks().ResolveHostAddress(HostName, Address);
}

}  // namespace ServerServicesUnit
}  // namespace qz
