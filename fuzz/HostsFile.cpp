// The hosts file (drivers/etc/hosts in the system folder) as found on the
// disk, read by a cached A lookup. Nothing leaves the process: the query's
// configuration lists no server. Every entry read must carry a reply that
// parses back to its own name and one address, and must answer an A lookup
// of its name in other letter case with the address of the first entry of
// that name.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/DNSQueryUnit.h"
#include "base/SystemUnit.h"
#include "platform/win/KnownFolders.h"

namespace {

// The hosts file inside a private stand-in root, made on first use.
const std::string& HostsPath() {
  static const std::string path = [] {
    char tmpl[] = "/tmp/qz-fuzz-hosts-XXXXXX";
    const char* dir = mkdtemp(tmpl);
    if (!dir) abort();
    setenv("QZ_ROOT", dir, 1);
    atexit([] { std::filesystem::remove_all(getenv("QZ_ROOT")); });
    qz::InitDNSQueryUnit();
    const std::string folder = qz::GetSystemDir(false, true) + "drivers/etc";
    if (!qz::platform::ForceFolders(folder)) abort();
    return folder + "/hosts";
  }();
  return path;
}

void WriteAll(const std::string& path, const std::string& data) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) abort();
  if (!data.empty() && fwrite(data.data(), 1, data.size(), f) != data.size()) abort();
  fclose(f);
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

std::string FlipCase(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
    else if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  WriteAll(HostsPath(), text);

  qz::TDnsServerConfig config;  // no servers: a miss fails without traffic
  qz::TDnsCacheList list;
  qz::TDNSQueryCache q(&list, true);
  q.Config = &config;
  q.LookupA("probe");  // reads the file
  if (!list.HostsLoaded) abort();

  size_t lines = 1;
  for (char c : text)
    if (c == '\n') ++lines;
  const std::vector<qz::TDnsCacheEntry> entries = list.HostsEntries;
  if (entries.size() > lines) abort();

  std::vector<uint32_t> addresses;
  for (const qz::TDnsCacheEntry& e : entries) {
    if (e.QType != qz::DNS_TYPE_A || e.Name.empty() || e.Name.size() > 255) abort();
    if (e.Name.find_first_of(" \t\r\n#") != std::string::npos) abort();
    qz::TDnsQuery p;
    p.Reply = e.Reply;
    if (!p.ParseReply() || p.ACount != 1 || p.AnswerTTLs.size() != 1 || p.AnswerTTLs[0] != 60) abort();
    std::string name = e.Name;
    if (name.back() == '.') name.pop_back();
    if (p.QuestionName != name || p.AnswerNames[0] != name) abort();
    addresses.push_back(p.GetAddress(0));
  }

  // Lookups walk the table; a few hundred entries show all there is.
  for (size_t i = 0; i < entries.size() && i < 200; ++i) {
    size_t first = 0;
    while (!SameNoCase(entries[first].Name, entries[i].Name)) ++first;
    if (!q.LookupA(FlipCase(entries[i].Name)) || q.ACount != 1 || q.GetAddress(0) != addresses[first]) abort();
  }
  qz::ResetDnsBackOff();
  return 0;
}
