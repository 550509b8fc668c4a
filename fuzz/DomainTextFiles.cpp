// The domain settings' text files as they lie on disk, possibly damaged: the
// input is split at its first zero byte; the first piece is written as
// subdomains.dat and bind.dat, the second as diskquot.dat (the whole input
// when there is no zero byte). Then local-domain lookups with subdomain
// mapping and IP literals, the bindings, and the quota check run over them.
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/ServerConfigUnit.h"
#include "base/ServerRuntimeUnit.h"
#include "fuzz/support/FuzzFolder.h"
#include "server/core/DomainUnit.h"

namespace {

const std::string& Folder() {
  return qz::fuzz::FuzzFolder("qz-fuzz-domaintext", {"example.com", "b.test", "c.test", "mail"});
}

void Write(const std::string& Name, const std::string& Data) {
  std::ofstream(Folder() + Name, std::ios::binary | std::ios::trunc) << Data;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qz::ConfigPath = Folder();
  qz::ServerConfig.MailPath = Folder() + "mail/";
  qz::ServerConfig.DomainCount = 3;
  qz::ServerConfig.IPLiteralDomains = true;
  qz::ServerConfig.SizeFileMode = 2;
  const std::string Input(reinterpret_cast<const char*>(data), size);
  const size_t Zero = Input.find('\0');
  const std::string First = Input.substr(0, Zero);
  const std::string Second = Zero == std::string::npos ? Input : Input.substr(Zero + 1);
  Write("subdomains.dat", First);
  Write("diskquot.dat", Second);
  Write("example.com/bind.dat", First);
  Write("c.test/bind.dat", Second);

  qz::TDomainTableSetup Setup;
  Setup.Domains = {"example.com", "b.test", "c.test"};
  Setup.MapSubdomains = true;
  qz::InstallDomainTable(Setup);

  for (const char* Name : {"example.com", "mail.example.com", "a.test", "x.y.z", "[10.0.0.1]", "[192.0.2.1]",
                           "[", "[]", "*", "b.test"}) {
    const int32_t Index = qz::DomainIndex(Name);
    if (Index < -1 || Index >= 3) std::abort();
    qz::TShortString Mapped = Name;
    qz::NormalizeDomain(Mapped);
    qz::TDomainConfig C;
    qz::LoadDomainConfig(Name, C);
    qz::IsLocalDomain(std::string("user@") + Name);
  }
  for (int32_t I = 0; I < 3; ++I) {
    qz::TShortString IPs;
    qz::GetDomainBindIPs(I, IPs);
    if (IPs.size() > 255) std::abort();
  }
  int32_t Index = -1;
  if (qz::FindDomainByIP("10.0.0.1", Index) && (Index < 0 || Index >= 3)) std::abort();
  int64_t Used = -1;
  qz::DomainDiskQuotaOK("b.test", nullptr, &Used);
  if (Used != -1 && Used != 0) std::abort();  // set only when a quota applies; the folder is empty
  qz::ReadIniInteger(Folder() + "diskquot.dat", "example.com");
  qz::InstallDomainTable(qz::TDomainTableSetup());
  return 0;
}
