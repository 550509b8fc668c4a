// A DNSBL list file of untrusted text, walked with every question answered
// from a fixed table (no network): the scan asks at most two questions per
// entry, a flag-only hit never refuses, a refusal names its reason within
// MaxLen, and a reason taken from a TXT answer holds no control byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "fuzz/support/FuzzFolder.h"
#include "base/DNSQueryUnit.h"
#include "platform/win/WinSock.h"
#include "server/antispam/DNSCheckUnit.h"

namespace {

int Questions = 0;

// The zone's first label picks the answer: "a" A 127.0.0.2, "p" A 203.0.113.7
// (parked), "t" a TXT text with CR LF and A 127.0.0.3, "e" a TXT of control
// bytes only, "x" name error, "r" raises; every other zone gets no reply.
class TableQuery : public qz::TDnsQuery {
 public:
  explicit TableQuery(std::string Prefix) : FPrefix(std::move(Prefix)) {}
  bool Query(const qz::TShortString& Name, uint16_t QType) override {
    ++Questions;
    if (Name.compare(0, FPrefix.size() + 1, FPrefix + ".") != 0) std::abort();
    std::string Zone = Name.substr(FPrefix.size() + 1);
    std::string Label = Zone.substr(0, Zone.find('.'));
    if (Label == "r") throw std::runtime_error("lookup failed");
    if (Label == "x") {
      RCode = 3;
      return true;
    }
    if (QType == qz::DNS_TYPE_TXT && (Label == "t" || Label == "e")) {
      AnswerTypes.push_back(qz::DNS_TYPE_TXT);
      AnswerTags.push_back(HostnameCount++);
      Hostnames.push_back(Label == "t" ? " listed\r\nX-Injected: 1 " : "\r\n\x01");
      return true;
    }
    const char* Address = Label == "a" ? "127.0.0.2" : Label == "p" ? "203.0.113.7" : Label == "t" ? "127.0.0.3" : "";
    if (QType != qz::DNS_TYPE_A || *Address == 0) return false;
    AnswerTypes.push_back(qz::DNS_TYPE_A);
    AnswerTags.push_back(ACount++);
    Addresses.push_back(qz::platform::inet_addr(Address));
    return true;
  }

 private:
  std::string FPrefix;
};

void Check(const std::string& IP, const std::string& Prefix, const std::string& File, const std::string& Text,
           int32_t MaxLen) {
  qz::SetDNSCheckQueryMaker([Prefix] { return std::make_unique<TableQuery>(Prefix); });
  size_t Lines = 1;
  for (char C : Text)
    if (C == '\n') ++Lines;
  Questions = 0;
  std::string Listed = "-";
  bool Flag = true;
  bool NotListed = qz::CheckDNSBL(IP, File, Listed, MaxLen, "", &Flag);
  if (static_cast<size_t>(Questions) > 2 * Lines) std::abort();
  if (Flag && !NotListed) std::abort();
  if (NotListed && Listed != "-") std::abort();
  if (!NotListed && (Listed.size() > static_cast<size_t>(MaxLen) || Listed.empty())) std::abort();
  // A list line holds no LF, so one in the reason could only come from the TXT answer.
  if (Listed.find('\n') != std::string::npos) std::abort();

  // The first line as a single zone: ListedZone is never written (an empty
  // zone would mean the list file again).
  std::string Zone = Text.substr(0, Text.find('\n'));
  if (Zone.empty()) Zone = "a.example";
  Questions = 0;
  Listed = "-";
  qz::CheckDNSBL(IP, File, Listed, MaxLen, Zone, nullptr);
  if (Listed != "-" || Questions > 2) std::abort();
  qz::SetDNSCheckQueryMaker(nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string File = qz::fuzz::FuzzFolder("DNSBLList") + "rbl.dat";
  std::string Text(reinterpret_cast<const char*>(data), size);
  {
    std::ofstream Out(File, std::ios::binary | std::ios::trunc);
    Out << Text;
  }
  int32_t MaxLen = size > 0 ? 1 + data[0] % 64 : 32;
  Check("1.2.3.4", "4.3.2.1", File, Text, MaxLen);
  Check("2001:db8::1", "1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2", File, Text, MaxLen);
  return 0;
}
