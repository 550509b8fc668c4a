// What the socket layer and the DNS client need for IPv6: the IPv6 name
// functions of the platform (bound on first use), conversions between IPv6
// text and its 16 bytes (network order, eight 16-bit groups, most significant
// first), telling IPv6 text from other text, the reverse-lookup (nibble) name,
// the AAAA lookup through the DNS client, and membership of an address in a
// prefix range. Socket addresses for IPv6 use the 28-byte form, family 23.
// Embedded IPv4 notation ("::ffff:1.2.3.4") is not supported as input,
// except by IPv6TextToBytes when its caller asks for it.
// None of these routines raises.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "platform/win/WinSock.h"

namespace qz {

using TIPv6Bytes = std::array<uint8_t, 16>;

// ";"-separated server addresses for AAAA lookups; empty unless set, and
// cleared by DoneIPv6Unit.
extern std::string IPv6DNSServers;
// Set once the IPv6 name functions were found; until then every use tries again.
extern bool IPv6Available;

// True when the IPv6 name functions (getaddrinfo, freeaddrinfo, getnameinfo)
// are available.
bool LoadIPv6API();
// The entry points found by LoadIPv6API (all nil while they are missing).
const platform::TWship6& IPv6API();

// Numeric text of a 28-byte socket address; "" when the IPv6 functions are
// missing or the conversion fails.
void IPv6AddressToText(const platform::TSockAddr& SockAddr, std::string& Text);
// The same for the 16 bytes of an address (port, flow and scope 0).
void IPv6BytesToText(const TIPv6Bytes& Bytes, std::string& Text);
// Parses IPv6 text ("::" stands for one or more zero groups) into its 16
// bytes. False, with Bytes all zero, for text that is not an IPv6 address:
// a group that is empty or holds anything but 1-4 hex digits, more than one
// "::", or a group count other than eight (fewer with "::"). With
// DottedTail the last two groups may be written as an IPv4 address ("::ffff:
// 192.0.2.1", "64:ff9b::1.2.3.4"): four decimal parts 0-255 without leading
// zeros; without it such text is refused.
bool IPv6TextToBytes(const std::string& Text, TIPv6Bytes& Bytes, bool DottedTail = false);
// True when Text holds at least two ":" (a name or IPv4 address followed by
// ":port" is not IPv6 text).
bool IsIPv6Text(const std::string& Text);
// The first AAAA address of Name as text, asked from the first server of
// IPv6DNSServers through the DNS client; "" when the list is empty, no DNS
// client is registered, or nothing was found.
void ResolveAAAA(const std::string& Name, std::string& Text);
// The 32 lower-case hex digits of the address, last first, joined by "."
// (without ".ip6.arpa"); "" for empty or invalid text.
void ReverseIPv6Name(const std::string& Text, std::string& Name);
// True when IP lies in Base/Prefix: the base is masked to its prefix first and
// the prefix is clamped to 0..128. False when either text is not IPv6.
bool IPv6InSubnet(const std::string& IP, const std::string& Base, int32_t Prefix);

// The DNS client's AAAA query, registered by the DNS client at its start-up:
// True with the first answer's address text when the server answered with
// result code 0 and at least one AAAA record.
using TAAAAQuery = bool (*)(const std::string& Server, const std::string& Name, std::string& Address);
void SetAAAAQuery(TAAAAQuery Query);

// Unit unload: clears IPv6DNSServers.
void DoneIPv6Unit();

}  // namespace qz
