// Sender checks through DNS: whether an address's domain exists, whether an
// IP address is listed in DNS blocklist zones, the reverse DNS name of an
// address and the first IPv4 address of a host name. Every call makes its
// own query object (by default a TDNSQueryCache over the process-wide DNS
// client configuration: hosts file, shared cache, network) and frees it
// afterwards; nothing here raises, and a DNS server that does not answer
// counts as "not listed", "exists" and "no name".
//
// A DNSBL list file holds one entry per line, comments stripped
// (StripComments) and empty lines skipped:
//   [p:]zone[,1][;text]
// "1:" makes the zone flag-only (a listing is reported but not refused; any
// other prefix character is ignored), ",1" asks the zone for a TXT record
// whose text becomes the reason, ";text" is reported instead of the entry.
// An A answer lists only when it lies in 127.0.0.0/8 (a parked zone that
// answers everything lists nothing); a TXT zone lists when a TXT answer
// comes, and is asked once more for A records (same rule) when the TXT
// exchange did not complete. TXT reasons lose their control bytes, and a
// PTR answer that is not a host name is skipped.
//
// InitDNSCheckUnit fills the host lookup slot of ServerServiceHooks() and
// the reverse-name slot of CoreServiceHooks(); DoneDNSCheckUnit empties them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/DNSQueryUnit.h"
#include "base/StringUnit.h"

namespace qz {

// False only when the MX query for the lower-case domain after the first "@"
// completed with a reply code other than 0 and 2; True without a domain.
bool DomainExists(const TShortString& Address);

// True when IP is not listed (or listed only in flag-only zones; then
// *FlagOnly, when given, is True and the scan has ended). With Zone given
// only that zone (an entry without prefix) is asked and ListedZone is left
// alone; otherwise the entries of ListFile in order, and the first listing
// sets ListedZone to its reason (the zone's text, else the trimmed entry),
// cut to MaxLen. An empty IP, a text that is no IP address and a list file
// that cannot be read give True with nothing asked.
bool CheckDNSBL(const TShortString& IP, const TShortString& ListFile, TShortString& ListedZone, int32_t MaxLen,
                const TShortString& Zone, bool* FlagOnly);

// Name := the PTR name of IP cut to MaxLen (the last host-name answer);
// "127.0.0.1" and private IPv4 ranges (10/8, 172.16/12, 192.168/16) are
// their own name. False only when the lookup completed with a reply code
// other than 0 and 2; True with '' when there is no name.
bool GetReverseDNSName(const TShortString& IP, TShortString& Name, int32_t MaxLen);

// IP := the first A address of Host as dotted text; '' unless the lookup
// completed with reply code 0.
void ResolveHostAddress(const TShortString& Host, std::string& IP);

// Makes the query object each call uses; an empty maker restores the
// default. Set it while no check runs (tests and the fuzz target answer
// from tables).
using TDNSCheckQueryMaker = std::function<std::unique_ptr<TDnsQuery>()>;
void SetDNSCheckQueryMaker(TDNSCheckQueryMaker Maker);

// Unit start-up and unload (see the top of this header).
void InitDNSCheckUnit();
void DoneDNSCheckUnit();

}  // namespace qz
