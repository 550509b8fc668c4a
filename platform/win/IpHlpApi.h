// The IP helper library "iphlpapi.dll" as a built-in library of the dynamic
// binder (DynLib.h): GetAdaptersInfo and GetNetworkParams with the Windows
// calling forms and record layouts, filled from Linux.
//
// GetAdaptersInfo lists the network interfaces that have an IPv4 address,
// except loopback ones, by interface index. An adapter's address list holds
// its IPv4 addresses (with masks) in the order the kernel gives them, and
// CurrentIpAddress points at the first entry of that list. Gateway, DHCP and
// WINS entries are "0.0.0.0".
//
// GetNetworkParams gives the host name, the domain ("domain" line, else the
// first "search" item) and the IPv4 name servers of resolv.conf in order.
//
// Both follow the Windows size protocol: with a missing or short buffer the
// needed size goes to *OutBufLen and the result is ERROR_BUFFER_OVERFLOW; the
// records and the address entries they link to all lie inside the caller's
// buffer.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "platform/win/WinTypes.h"

namespace qz::platform {

using ULONG = uint32_t;

constexpr DWORD ERROR_BUFFER_OVERFLOW = 111;
constexpr DWORD ERROR_NO_DATA = 232;

constexpr UINT MIB_IF_TYPE_OTHER = 1;
constexpr UINT MIB_IF_TYPE_ETHERNET = 6;

struct IP_ADDRESS_STRING {
  char String[16];
};

struct IP_ADDR_STRING {
  IP_ADDR_STRING* Next;
  IP_ADDRESS_STRING IpAddress;
  IP_ADDRESS_STRING IpMask;
  DWORD Context;
};

struct IP_ADAPTER_INFO {
  IP_ADAPTER_INFO* Next;
  DWORD ComboIndex;
  char AdapterName[256 + 4];
  char Description[128 + 4];
  UINT AddressLength;
  uint8_t Address[8];
  DWORD Index;
  UINT Type;
  UINT DhcpEnabled;
  IP_ADDR_STRING* CurrentIpAddress;
  IP_ADDR_STRING IpAddressList;
  IP_ADDR_STRING GatewayList;
  IP_ADDR_STRING DhcpServer;
  BOOL HaveWins;
  IP_ADDR_STRING PrimaryWinsServer;
  IP_ADDR_STRING SecondaryWinsServer;
  time_t LeaseObtained;
  time_t LeaseExpires;
};

struct FIXED_INFO {
  char HostName[128 + 4];
  char DomainName[128 + 4];
  IP_ADDR_STRING* CurrentDnsServer;
  IP_ADDR_STRING DnsServerList;
  UINT NodeType;
  char ScopeId[256 + 4];
  UINT EnableRouting;
  UINT EnableProxy;
  UINT EnableDns;
};

// The calling forms of the two exports.
using TGetAdaptersInfo = DWORD (*)(IP_ADAPTER_INFO* AdapterInfo, ULONG* OutBufLen);
using TGetNetworkParams = DWORD (*)(FIXED_INFO* FixedInfo, ULONG* OutBufLen);

// ERROR_SUCCESS, ERROR_BUFFER_OVERFLOW, ERROR_NO_DATA (no adapter) or
// ERROR_INVALID_PARAMETER (OutBufLen nullptr).
DWORD GetAdaptersInfo(IP_ADAPTER_INFO* AdapterInfo, ULONG* OutBufLen);
// ERROR_SUCCESS, ERROR_BUFFER_OVERFLOW or ERROR_INVALID_PARAMETER.
DWORD GetNetworkParams(FIXED_INFO* FixedInfo, ULONG* OutBufLen);

// The export table registered for "iphlpapi.dll".
std::map<std::string, void*> IpHlpApiEntries();

// Test switch: the resolv.conf GetNetworkParams reads ("" = /etc/resolv.conf).
void SetResolvConfPath(const std::string& Path);

// Test switch: GetAdaptersInfo lists, in place of the machine's interfaces,
// one Ethernet adapter "test0" (index 1) holding Addresses in order, each
// with the mask 255.255.255.0; an empty list means no adapter at all
// (ERROR_NO_DATA). UseMachineAdapters goes back to the machine's interfaces.
void SetAdapterAddresses(const std::vector<std::string>& Addresses);
void UseMachineAdapters();

}  // namespace qz::platform
