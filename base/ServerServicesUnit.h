// What the server runtime's address checks need of the server subsystems:
// the local domain table and domain-name rules of the mail core, the named
// pattern lists of the mail rules, and the host lookup of the antispam
// checks. Those subsystems stand above the base library, so they fill the
// slots of ServerServiceHooks() at their start-up; tests fill them with the
// fakes of testsupport/FakeServerServices.h.
//
// The routines below call a slot when it is filled and otherwise give the
// empty answer: an empty name, False, an empty address. They do not lock;
// slots are filled before the server's threads start and cleared after
// they end.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/StringUnit.h"

namespace qz {

struct TServerServiceHooks {
  // The name of the Index-th local domain (0 is the primary domain); empty
  // beyond the table.
  std::function<void(uint32_t Index, TShortString& Name)> GetDomainByIndex;
  // True when S (a domain, or an address whose domain is taken) is a local
  // domain of the server; False for an empty domain.
  std::function<bool(const TShortString& S)> IsLocalDomain;
  // True when every character of Name may stand in a domain name.
  std::function<bool(const TShortString& Name)> IsValidDomainName;
  // True when S names a pattern list: "[" + a letter ... + "]".
  std::function<bool(const TShortString& S)> IsPatternReference;
  // True when Value matches an entry of the pattern list ListName ("[name]").
  std::function<bool(const std::string& Value, const TShortString& ListName)> MatchPatternList;
  // Address := the first IPv4 address of HostName as dotted text; '' when
  // there is none or the lookup fails.
  std::function<void(const TShortString& HostName, std::string& Address)> ResolveHostAddress;
};

// The process's slots; all empty at start.
TServerServiceHooks& ServerServiceHooks();

// Callers in the base library go through these (the subsystems that fill
// the slots have routines of the same names).
namespace ServerServicesUnit {
void GetDomainByIndex(uint32_t Index, TShortString& Name);
bool IsLocalDomain(const TShortString& S);
bool IsValidDomainName(const TShortString& Name);
bool IsPatternReference(const TShortString& S);
bool MatchPatternList(const std::string& Value, const TShortString& ListName);
void ResolveHostAddress(const TShortString& HostName, std::string& Address);
}  // namespace ServerServicesUnit

}  // namespace qz
