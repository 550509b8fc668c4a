// Envelope addresses and address and IP lists as clients and configuration
// send them: the syntax check, alias and domain, local-address checks, list
// intersection and IP-list matching (with the server services faked; host
// names never reach a DNS server). The input's first line is the IP, the
// rest the address or list text.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/AddressCheckUnit.h"
#include "base/StringUnit.h"
#include "testsupport/FakeServerServices.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static qz::test::FakeServerServices* Services = [] {
    auto* S = new qz::test::FakeServerServices;
    S->Domains = {"example.com", "example.org"};
    S->PatternLists["[list]"] = {"10.*.*.*", "*@example.net"};
    S->Hosts["relay.test"] = "10.9.8.7";
    return S;
  }();
  (void)Services;
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t nl = input.find('\n');
  const std::string ip = qz::ShortStr(input.substr(0, nl));
  const std::string text = nl == std::string::npos ? input : input.substr(nl + 1);
  const std::string shortText = qz::ShortStr(text);

  for (bool requireDomain : {false, true}) {
    qz::TShortString reply = "untouched";
    const bool ok = qz::CheckAddressSyntax(shortText, reply, requireDomain);
    if (ok != (reply == "untouched") || reply.size() > 255) std::abort();
  }
  qz::TShortString alias, domain;
  qz::SplitAddress(shortText, alias, domain, false);
  for (char c : domain)
    if (c >= 'A' && c <= 'Z') std::abort();
  qz::TShortString orNull;
  qz::AddressOrNull(shortText, orNull);
  if (orNull.empty()) std::abort();
  const bool all = qz::CheckLocalAddresses(text, 3, false);
  const bool any = qz::CheckLocalAddresses(text, 3, true);
  if (all && !any) std::abort();
  if (qz::AnyInList(shortText, shortText, false) != !qz::Trim(qz::ReplaceText(shortText, ";", "", qz::rfReplaceAll)).empty()) {
    // Every non-empty item is in its own list; a list of only blanks and ";" shares nothing.
    std::abort();
  }
  qz::AnyInList(ip, shortText, true);
  qz::IPInList(ip, shortText, "");
  return 0;
}
