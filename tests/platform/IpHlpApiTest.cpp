/*
 * Checks GetAdaptersInfo and GetNetworkParams, which both fill a caller's buffer with linked
 * structures after reporting the size they need. Fetch runs that size protocol and hands back the
 * filled block. The adapter list is then compared with what the ip tool reports on the same
 * machine, and the DNS data with resolv.conf files written by the test.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/win/IpHlpApi.h"
#include "support/TestUtil.h"

namespace qz::platform {
namespace {

// Calls an export twice, as callers do: once for the size, once to fill.
template <typename T, typename F>
std::unique_ptr<uint64_t[]> Fetch(F fn, DWORD& result) {
  // Checks here are EXPECT only, because ASSERT macros need a void function; the last result goes
  // to the caller to assert on.
  ULONG size = 0;
  EXPECT_EQ(fn(nullptr, &size), ERROR_BUFFER_OVERFLOW);
  // One byte too few must be refused, and the needed size written back.
  ULONG shortSize = size - 1;
  // 64-bit words keep the block aligned for the structures cast onto it. The count rounds up: 20
  // bytes take 3 words.
  std::unique_ptr<uint64_t[]> block(new uint64_t[size / 8 + 1]);
  EXPECT_EQ(fn(reinterpret_cast<T*>(block.get()), &shortSize), ERROR_BUFFER_OVERFLOW);
  EXPECT_EQ(shortSize, size);
  result = fn(reinterpret_cast<T*>(block.get()), &size);
  return block;
}

TEST(IpHlpApiTest, AdaptersAgreeWithIproute2) {
  // Name, index, then address/mask pairs of each non-loopback interface with
  // an IPv4 address, by index.
  const std::string expected = test::RunPython(
      "import json, subprocess, ipaddress\n"
      "for link in sorted(json.loads(subprocess.run(['ip', '-j', '-4', 'addr'], capture_output=True,"
      " check=True).stdout), key=lambda l: l['ifindex']):\n"
      "  if 'LOOPBACK' in link.get('flags', []): continue\n"
      "  addrs = [a for a in link.get('addr_info', []) if a.get('family') == 'inet']\n"
      "  if addrs: print(link['ifname'], link['ifindex'], ' '.join(a['local'] + '/' +"
      " str(ipaddress.IPv4Network('0.0.0.0/%d' % a['prefixlen']).netmask) for a in addrs))\n");
  DWORD result = 0;
  auto block = Fetch<IP_ADAPTER_INFO>(&GetAdaptersInfo, result);
  ASSERT_EQ(result, ERROR_SUCCESS);
  std::string ours;
  for (auto* a = reinterpret_cast<IP_ADAPTER_INFO*>(block.get()); a != nullptr; a = a->Next) {
    ours += std::string(a->AdapterName) + " " + std::to_string(a->Index);
    std::string list;
    EXPECT_EQ(a->CurrentIpAddress, &a->IpAddressList);
    // The first address is embedded in the adapter itself; Next leads to further ones.
    for (auto* e = &a->IpAddressList; e != nullptr; e = e->Next)
      list += std::string(list.empty() ? "" : " ") + e->IpAddress.String + "/" + e->IpMask.String;
    ours += " " + list + "\n";
  }
  EXPECT_EQ(ours, expected);
  ULONG size = 0;
  EXPECT_EQ(GetAdaptersInfo(nullptr, nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(GetAdaptersInfo(nullptr, &size), ERROR_BUFFER_OVERFLOW);
}

TEST(IpHlpApiTest, NetworkParamsListTheIPv4NameServersOfResolvConf) {
  test::TempDir dir;
  const struct {
    const char* Name;
    const char* Conf;
    const char* Domain;
    std::vector<std::string> Servers;
  } cases[] = {
      {"three servers",
       "# comment\nsearch corp.example other.example\nnameserver 192.0.2.53\nnameserver 2001:db8::1\n"
       "nameserver 198.51.100.7\noptions ndots:2\nnameserver 203.0.113.9\n",
       "corp.example",
       {"192.0.2.53", "198.51.100.7", "203.0.113.9"}},
      {"domain wins over search", "search a.example\ndomain b.example\nnameserver 10.0.0.1\n", "b.example",
       {"10.0.0.1"}},
      {"none", "nameserver not-an-address\n", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    test::WriteFileBytes(dir.File("resolv.conf"), c.Conf);
    // Must come before Fetch, whose calls depend on this file.
    SetResolvConfPath(dir.File("resolv.conf"));
    DWORD result = 0;
    auto block = Fetch<FIXED_INFO>(&GetNetworkParams, result);
    ASSERT_EQ(result, ERROR_SUCCESS);
    const auto* info = reinterpret_cast<const FIXED_INFO*>(block.get());
    EXPECT_EQ(std::string(info->DomainName), c.Domain);
    EXPECT_NE(std::string(info->HostName), "");
    std::vector<std::string> servers;
    // The first entry is part of FIXED_INFO and so exists even with no servers; an empty address
    // string then marks the empty list.
    for (const IP_ADDR_STRING* e = &info->DnsServerList; e != nullptr && e->IpAddress.String[0]; e = e->Next)
      servers.push_back(e->IpAddress.String);
    EXPECT_EQ(servers, c.Servers);
  }
  // The path setting would otherwise outlast the temporary directory it points into.
  SetResolvConfPath("");
}

}  // namespace
}  // namespace qz::platform
