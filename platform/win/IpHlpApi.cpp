/*
 * Answers two network queries by taking a fresh snapshot of Linux data and packing it into the
 * caller's buffer. The readers gather strings and vectors; the two exported queries then work out
 * the size and, only when there is room, clear and fill the buffer. Fixed records come first and
 * surplus address entries follow, linked by pointers into that same buffer, so a raw copy of it
 * would still point into the original. Separate mutexes guard the test settings for adapters and
 * for the resolv.conf path.
 */
#include "platform/win/IpHlpApi.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

namespace qz::platform {

namespace {

struct Address {
  std::string Ip;
  std::string Mask;
};

struct Adapter {
  std::string Name;
  DWORD Index = 0;
  std::string Mac;
  std::vector<Address> Addresses;
};

void CopyText(char* to, size_t size, const std::string& from) {
  const size_t n = std::min(size - 1, from.size());
  std::memcpy(to, from.data(), n);
  to[n] = '\0';
}

void SetAddr(IP_ADDR_STRING& entry, const std::string& ip, const std::string& mask) {
  entry.Next = nullptr;
  CopyText(entry.IpAddress.String, sizeof entry.IpAddress.String, ip);
  CopyText(entry.IpMask.String, sizeof entry.IpMask.String, mask);
  entry.Context = 0;
}

std::string Dotted(const sockaddr* addr) {
  if (addr == nullptr || addr->sa_family != AF_INET) return "0.0.0.0";
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr, text, sizeof text);
  return text;
}

// Non-loopback interfaces with an IPv4 address, by index; an alias label ("eth0:1") counts for its
// interface.
std::mutex AdaptersLock;
// Kept apart from the list because an empty list with this flag set means no adapter, not the
// machine's own.
bool UseSetAdapters = false;
std::vector<std::string> SetAddresses;

std::vector<Adapter> ReadAdapters() {
  std::vector<Adapter> adapters;
  {
    std::lock_guard<std::mutex> guard(AdaptersLock);
    if (UseSetAdapters) {
      if (!SetAddresses.empty()) {
        // The length 6 is given because the address contains zero bytes, where a plain C string
        // would end.
        adapters.push_back(Adapter{"test0", 1, std::string("\x02\x00\x00\x00\x00\x01", 6), {}});
        for (const std::string& ip : SetAddresses) adapters.back().Addresses.push_back(Address{ip, "255.255.255.0"});
      }
      return adapters;
    }
  }
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return adapters;
  // Finds or adds the adapter of a label: "eth0:1" is cut to "eth0", so its address joins that
  // interface. The pointer holds only until the next call, since push_back may move the elements.
  // Null means the name has no index, for instance because the interface has just gone.
  auto find = [&](const std::string& label) -> Adapter* {
    const std::string name = label.substr(0, label.find(':'));
    for (auto& a : adapters)
      if (a.Name == name) return &a;
    const unsigned index = if_nametoindex(name.c_str());
    if (index == 0) return nullptr;
    adapters.push_back(Adapter{name, index, "", {}});
    return &adapters.back();
  };
  // An interface can appear several times: a link-layer entry supplies the hardware address and
  // IPv4 entries the addresses. Either may come first, as both go through find.
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_name == nullptr || (it->ifa_flags & IFF_LOOPBACK) != 0 || it->ifa_addr == nullptr) continue;
    const int family = it->ifa_addr->sa_family;
    if (family == AF_PACKET) {
      Adapter* a = find(it->ifa_name);
      const auto* link = reinterpret_cast<const sockaddr_ll*>(it->ifa_addr);
      // The limit matches the 8 bytes of info.Address, into which GetAdaptersInfo copies the whole
      // Mac.
      if (a != nullptr && link->sll_halen <= 8)
        a->Mac.assign(reinterpret_cast<const char*>(link->sll_addr), link->sll_halen);
    } else if (family == AF_INET) {
      Adapter* a = find(it->ifa_name);
      if (a != nullptr) a->Addresses.push_back(Address{Dotted(it->ifa_addr), Dotted(it->ifa_netmask)});
    }
  }
  freeifaddrs(list);
  // Link-layer entries also add interfaces that have no IPv4 address; those are dropped here, once
  // all entries have been seen.
  adapters.erase(std::remove_if(adapters.begin(), adapters.end(), [](const Adapter& a) { return a.Addresses.empty(); }),
                 adapters.end());
  std::stable_sort(adapters.begin(), adapters.end(),
                   [](const Adapter& x, const Adapter& y) { return x.Index < y.Index; });
  return adapters;
}

std::mutex ResolvLock;
std::string ResolvPath;

struct NetworkParams {
  std::string Domain;
  std::vector<std::string> Servers;
};

NetworkParams ReadResolvConf() {
  std::string path;
  {
    std::lock_guard<std::mutex> guard(ResolvLock);
    path = ResolvPath.empty() ? "/etc/resolv.conf" : ResolvPath;
  }
  NetworkParams params;
  std::string search;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key, value;
    // Only the first two words count: "search a.test b.test" yields "a.test", and a line with a
    // single word is skipped.
    if (!(words >> key >> value)) continue;
    in_addr probe{};
    if (key == "nameserver" && inet_pton(AF_INET, value.c_str(), &probe) == 1)
      params.Servers.push_back(value);
    else if (key == "domain")
      params.Domain = value;
    else if (key == "search" && search.empty())
      search = value;
  }
  // Applied after the loop, so a domain line wins over a search line wherever it stands in the
  // file.
  if (params.Domain.empty()) params.Domain = search;
  return params;
}

}  // namespace

DWORD GetAdaptersInfo(IP_ADAPTER_INFO* AdapterInfo, ULONG* OutBufLen) {
  if (OutBufLen == nullptr) return ERROR_INVALID_PARAMETER;
  // Interfaces are read again on each call, so a size obtained earlier may have become too small;
  // callers must be ready for another ERROR_BUFFER_OVERFLOW.
  const std::vector<Adapter> adapters = ReadAdapters();
  if (adapters.empty()) return ERROR_NO_DATA;
  size_t extra = 0;
  // The first address sits inside the adapter's own record, so only the others need space:
  // adapters with 3 and 1 addresses take 2 records and 2 extra entries.
  for (const auto& a : adapters)
    if (a.Addresses.size() > 1) extra += a.Addresses.size() - 1;
  const size_t needed = adapters.size() * sizeof(IP_ADAPTER_INFO) + extra * sizeof(IP_ADDR_STRING);
  if (AdapterInfo == nullptr || *OutBufLen < needed) {
    *OutBufLen = static_cast<ULONG>(needed);
    return ERROR_BUFFER_OVERFLOW;
  }
  std::memset(static_cast<void*>(AdapterInfo), 0, needed);
  // This cursor runs on across all adapters and must use no more entries than were counted in
  // extra.
  auto* more = reinterpret_cast<IP_ADDR_STRING*>(AdapterInfo + adapters.size());
  for (size_t i = 0; i < adapters.size(); ++i) {
    const Adapter& a = adapters[i];
    IP_ADAPTER_INFO& info = AdapterInfo[i];
    info.Next = i + 1 < adapters.size() ? &AdapterInfo[i + 1] : nullptr;
    info.ComboIndex = a.Index;
    CopyText(info.AdapterName, sizeof info.AdapterName, a.Name);
    CopyText(info.Description, sizeof info.Description, a.Name);
    info.AddressLength = static_cast<UINT>(a.Mac.size());
    std::memcpy(info.Address, a.Mac.data(), a.Mac.size());
    info.Index = a.Index;
    info.Type = a.Mac.size() == 6 ? MIB_IF_TYPE_ETHERNET : MIB_IF_TYPE_OTHER;
    if (a.Addresses.empty()) {
      SetAddr(info.IpAddressList, "0.0.0.0", "0.0.0.0");
    } else {
      SetAddr(info.IpAddressList, a.Addresses[0].Ip, a.Addresses[0].Mask);
      IP_ADDR_STRING* last = &info.IpAddressList;
      for (size_t k = 1; k < a.Addresses.size(); ++k) {
        SetAddr(*more, a.Addresses[k].Ip, a.Addresses[k].Mask);
        last->Next = more;
        last = more++;
      }
      info.CurrentIpAddress = &info.IpAddressList;
    }
    SetAddr(info.GatewayList, "0.0.0.0", "0.0.0.0");
    SetAddr(info.DhcpServer, "0.0.0.0", "0.0.0.0");
    SetAddr(info.PrimaryWinsServer, "0.0.0.0", "0.0.0.0");
    SetAddr(info.SecondaryWinsServer, "0.0.0.0", "0.0.0.0");
  }
  return ERROR_SUCCESS;
}

DWORD GetNetworkParams(FIXED_INFO* FixedInfo, ULONG* OutBufLen) {
  if (OutBufLen == nullptr) return ERROR_INVALID_PARAMETER;
  const NetworkParams params = ReadResolvConf();
  const size_t extra = params.Servers.size() > 1 ? params.Servers.size() - 1 : 0;
  const size_t needed = sizeof(FIXED_INFO) + extra * sizeof(IP_ADDR_STRING);
  if (FixedInfo == nullptr || *OutBufLen < needed) {
    *OutBufLen = static_cast<ULONG>(needed);
    return ERROR_BUFFER_OVERFLOW;
  }
  std::memset(static_cast<void*>(FixedInfo), 0, needed);
  char host[256] = {};
  // A name that is cut may come back unterminated; the last byte, zeroed and kept out of the
  // call's reach, ends it.
  gethostname(host, sizeof host - 1);
  CopyText(FixedInfo->HostName, sizeof FixedInfo->HostName, host);
  CopyText(FixedInfo->DomainName, sizeof FixedInfo->DomainName, params.Domain);
  FixedInfo->NodeType = 1;
  // With no server the first entry stays as the memset left it: empty address, null Next.
  if (!params.Servers.empty()) {
    SetAddr(FixedInfo->DnsServerList, params.Servers[0], "");
    IP_ADDR_STRING* last = &FixedInfo->DnsServerList;
    auto* more = reinterpret_cast<IP_ADDR_STRING*>(FixedInfo + 1);
    for (size_t k = 1; k < params.Servers.size(); ++k) {
      SetAddr(*more, params.Servers[k], "");
      last->Next = more;
      last = more++;
    }
  }
  return ERROR_SUCCESS;
}

std::map<std::string, void*> IpHlpApiEntries() {
  // The static_cast checks each function against its declared calling form before void* hides the
  // type; callers must cast back to that same form.
  return {
      {"GetAdaptersInfo", reinterpret_cast<void*>(static_cast<TGetAdaptersInfo>(&GetAdaptersInfo))},
      {"GetNetworkParams", reinterpret_cast<void*>(static_cast<TGetNetworkParams>(&GetNetworkParams))},
  };
}

void SetResolvConfPath(const std::string& Path) {
  std::lock_guard<std::mutex> guard(ResolvLock);
  ResolvPath = Path;
}

void SetAdapterAddresses(const std::vector<std::string>& Addresses) {
  std::lock_guard<std::mutex> guard(AdaptersLock);
  UseSetAdapters = true;
  SetAddresses = Addresses;
}

void UseMachineAdapters() {
  std::lock_guard<std::mutex> guard(AdaptersLock);
  UseSetAdapters = false;
  SetAddresses.clear();
}

}  // namespace qz::platform
