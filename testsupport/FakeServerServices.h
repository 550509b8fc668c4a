// Fakes of the server subsystems' services behind ServerServiceHooks(), for
// the base library's tests and fuzz targets: a domain table, pattern lists
// held in memory, and host lookups from a fixed table or from the DNS client
// asking one server (a dnsmasq on loopback in the tests). Creating the object
// fills every slot; destroying it empties them again.
//
// Header-only, so that any test program that links the base library can use
// it without a library of its own.
#pragma once

#include <cctype>
#include <map>
#include <string>
#include <vector>

#include "base/DNSQueryUnit.h"
#include "base/ServerServicesUnit.h"
#include "base/SocketsUnit.h"
#include "base/StringUnit.h"
#include "platform/rtl/Classes.h"
#include "platform/win/WinSock.h"

namespace qz::test {

class FakeServerServices {
 public:
  // Local domains in table order (index 0 is the primary domain), lower case.
  std::vector<std::string> Domains;
  // Pattern lists by their reference, e.g. "[trusted]" -> {"10.*.*.*", "*.example.org"}.
  // Entries are IP patterns (IPMatch) or wildcard texts (WildMatch, any case).
  std::map<std::string, std::vector<std::string>> PatternLists;
  // Fixed answers of ResolveHostAddress by lower-case host name.
  std::map<std::string, std::string> Hosts;
  // When not empty, names missing from Hosts are asked of this DNS server
  // ("127.0.0.1:port").
  std::string DnsServer;
  // Every host name ResolveHostAddress was asked for, in order.
  std::vector<std::string> Resolved;

  FakeServerServices() {
    TServerServiceHooks& H = ServerServiceHooks();
    H.GetDomainByIndex = [this](uint32_t Index, TShortString& Name) {
      Name = Index < Domains.size() ? Domains[Index] : std::string();
    };
    H.IsLocalDomain = [this](const TShortString& S) { return IsLocal(S); };
    H.IsValidDomainName = [](const TShortString& Name) { return ValidDomainName(Name); };
    H.IsPatternReference = [](const TShortString& S) { return PatternReference(S); };
    H.MatchPatternList = [this](const std::string& Value, const TShortString& ListName) {
      return MatchList(Value, ListName);
    };
    H.ResolveHostAddress = [this](const TShortString& HostName, std::string& Address) {
      Address = Resolve(HostName);
    };
  }
  ~FakeServerServices() { ServerServiceHooks() = TServerServiceHooks(); }
  FakeServerServices(const FakeServerServices&) = delete;
  FakeServerServices& operator=(const FakeServerServices&) = delete;

  // The mail core's rule: letters, digits, "-", ".", "[", "]" and bytes of
  // 127 and above; the empty name too.
  static bool ValidDomainName(const std::string& Name) {
    for (unsigned char C : Name)
      if (!(std::isalnum(C) || C == '-' || C == '.' || C == '[' || C == ']' || C >= 127)) return false;
    return true;
  }
  // The mail rules' rule: "[" + a letter + ... + "]".
  static bool PatternReference(const std::string& S) {
    return S.size() >= 2 && S.front() == '[' && S.back() == ']' && std::isalpha(static_cast<unsigned char>(S[1]));
  }

 private:
  bool IsLocal(const std::string& S) const {
    std::string D = platform::LowerCase(S);
    if (D.find('@') != std::string::npos && D.find(':') == std::string::npos) D = D.substr(D.find('@') + 1);
    if (D.empty()) return false;
    for (const std::string& L : Domains)
      if (platform::LowerCase(L) == D) return true;
    return false;
  }
  bool MatchList(const std::string& Value, const std::string& ListName) const {
    for (const auto& [Name, Entries] : PatternLists) {
      if (platform::LowerCase(Name) != platform::LowerCase(ListName)) continue;
      for (const std::string& E : Entries) {
        if (IsIPPattern(E) ? IPMatch(Value, E) : WildMatch(platform::LowerCase(Value), platform::LowerCase(E)))
          return true;
      }
    }
    return false;
  }
  std::string Resolve(const std::string& HostName) {
    Resolved.push_back(HostName);
    const auto Fixed = Hosts.find(platform::LowerCase(HostName));
    if (Fixed != Hosts.end()) return Fixed->second;
    if (DnsServer.empty()) return "";
    TDnsQuery Q;
    Q.Server = DnsServer;
    if (!Q.LookupA(HostName) || Q.ACount == 0) return "";
    return platform::inet_ntoa(Q.GetAddress(0));
  }
};

}  // namespace qz::test
