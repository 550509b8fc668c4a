// domain.cfg as it lies on disk, possibly short, long or damaged: the input is
// written as the primary domain's domain.cfg in a private configuration
// folder and read through the domain cache twice (file, then cache), and
// every field is read. The record must be the input's first 1177 bytes
// unscrambled, zero-filled behind a short file.
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/ServerRuntimeUnit.h"
#include "base/StructureUnit.h"
#include "fuzz/support/FuzzFolder.h"
#include "server/core/DomainUnit.h"

namespace {

const std::string& Folder() { return qz::fuzz::FuzzFolder("qz-fuzz-domaincfg", {"example.com"}); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qz::ConfigPath = Folder();
  qz::TDomainTableSetup Setup;
  Setup.Domains = {"example.com"};
  Setup.UseCache = true;
  qz::InstallDomainTable(Setup);
  std::ofstream(Folder() + "example.com/domain.cfg", std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));

  uint8_t Expected[qz::kDomainConfigSize] = {};
  const size_t Kept = size < sizeof Expected ? size : sizeof Expected;
  if (Kept > 0) std::memcpy(Expected, data, Kept);
  qz::XorScramble(Expected, static_cast<int32_t>(Kept), 0);

  for (int Pass = 0; Pass < 2; ++Pass) {
    qz::TDomainConfig C;
    if (!qz::LoadDomainByIndex(C, 0)) std::abort();
    if (std::memcmp(C.Bytes, Expected, sizeof Expected) != 0) std::abort();
    if (C.AliasTarget().size() > 62 || C.RedirectAliases().size() > 255 || C.RedirectAccount().size() > 255 ||
        C.ForwardUnknownTo().size() > static_cast<size_t>(qz::kForwardUnknownToMax))
      std::abort();
    (void)C.DiskQuotaKB();
    (void)C.AntivirusOptIn();
    (void)C.DomainType();
    (void)C.UnknownUsersMode();
    (void)C.ChallengeResponse();
    (void)C.AntiSpamEnabled();
    (void)C.UserMailboxLimitKB();
    (void)C.UserSizeLimitKB();
    qz::DomainDiskQuotaOK("example.com", &C, nullptr);
  }
  qz::InstallDomainTable(qz::TDomainTableSetup());
  return 0;
}
