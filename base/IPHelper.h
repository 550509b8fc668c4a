// The Windows IP helper library "iphlpapi.dll", bound at run time by name
// (platform/dynlib): the machine's own IPv4 addresses for the server's local
// address checks, and GetNetworkParams for the DNS client's fallback list of
// name servers.
//
// The library is loaded once per process, by the first LoadIPHelper (also
// when that load fails). Without it the address list is empty.
#pragma once

#include <string>

#include "platform/win/IpHlpApi.h"

namespace qz {

// True when the library is loaded; the first call loads it and resolves its
// two entries, later calls only tell the outcome.
bool LoadIPHelper();

// The library's GetNetworkParams and GetAdaptersInfo; nullptr without them.
platform::TGetNetworkParams IPHelperGetNetworkParams();
platform::TGetAdaptersInfo IPHelperGetAdaptersInfo();

// Text := the machine's IPv4 addresses, each followed by ";": for every
// adapter its current address (when it has one), then every address of its
// address list except "0.0.0.0" (an address in both places comes twice).
// "" without the library; a failure keeps what was gathered before it.
void GetLocalIPAddresses(std::string& Text);

// Forgets the load (the next LoadIPHelper loads again). Only for tests.
void DoneIPHelper();

}  // namespace qz
