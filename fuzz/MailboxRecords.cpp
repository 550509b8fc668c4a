// The record files of a mailbox as the input: its first byte picks which of
// useraccess.dat, limits.dat (the account's or the domain's) and flags.dat
// the rest becomes, then an access of every kind, a sent message and a quota
// check with a warning run over them. The record files come out at their
// whole size whatever they held, and the counts never go down.

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/GlobalLockUnit.h"
#include "base/ServerConfigUnit.h"
#include "base/ServerRuntimeUnit.h"
#include "fuzz/support/FuzzFolder.h"
#include "platform/rtl/DateUtils.h"
#include "platform/win/Clock.h"
#include "server/core/AccountUnit.h"
#include "server/core/DomainUnit.h"
#include "server/core/MailboxUnit.h"

namespace {

const std::string& Setup() {
  static const std::string Mail = [] {
    const std::string& Root =
        qz::fuzz::FuzzFolder("qz-fuzz-mailbox", {"config/example.com", "mail/example.com/bob", "temp", "logs"});
    qz::ConfigPath = Root + "config/";
    qz::ServerConfig.MailPath = Root + "mail/";
    qz::ServerConfig.TempPath = Root + "temp/";
    qz::ServerConfig.LogPath = Root + "logs/";
    qz::ServerConfig.DomainSendLimits = true;
    qz::ServerConfig.QuotaWarningPercent = 80;
    qz::ServerConfig.SizeFileMode = 1;
    qz::ServerConfig.POPBeforeSMTPOn = false;
    qz::TDomainTableSetup Domains;
    Domains.Domains = {"example.com"};
    qz::InstallDomainTable(Domains);
    qz::InitGlobalLocks(true);
    // A frozen clock: every input counts on the same day, so the check of
    // the counts below never meets midnight.
    qz::platform::UseFakeClock(qz::platform::kUnixEpochFileTime + 1797069600ULL * 10000000ULL, 0);
    return qz::ServerConfig.MailPath;
  }();
  return Mail;
}

void Put(const std::string& File, const uint8_t* Data, size_t Size) {
  std::ofstream Out(File, std::ios::binary | std::ios::trunc);
  Out.write(reinterpret_cast<const char*>(Data), static_cast<std::streamsize>(Size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& Mail = Setup();
  const std::string Box = Mail + "example.com/bob/";
  const std::string Domain = Mail + "example.com/";
  for (const std::string& F : {Box + "useraccess.dat", Box + "limits.dat", Box + "flags.dat", Domain + "limits.dat"})
    std::filesystem::remove(F);
  const uint8_t Which = size > 0 ? data[0] % 4 : 0;
  const uint8_t* Rest = size > 0 ? data + 1 : data;
  const size_t RestSize = size > 0 ? size - 1 : 0;
  const std::string Target[] = {Box + "useraccess.dat", Box + "limits.dat", Domain + "limits.dat", Box + "flags.dat"};
  Put(Target[Which], Rest, RestSize);

  qz::TAccountRecord Bob;
  Bob.Set(qz::AccountField::AccountType, qz::atUser);
  Bob.Set(qz::AccountField::Aliases, "bob");
  Bob.Set(qz::AccountField::User::MailboxPath, "example.com/bob");
  Bob.Set(qz::AccountField::User::MailboxLimitOn, true);
  Bob.Set(qz::AccountField::User::MailboxLimitKB, 1);

  qz::TSendLimits Before[2];
  qz::ReadLimits(Box, Before[0]);
  qz::ReadLimits(Domain, Before[1]);
  for (uint8_t Kind = 0; Kind <= 4; ++Kind) qz::RecordAccountAccess(Bob, Kind, "10.0.0.1");
  qz::CountSentMessage(Bob, "example.com", 3, 2048);
  const qz::platform::TDateTime Today = qz::platform::Date();
  qz::CheckMailboxQuota(Bob, static_cast<int32_t>(RestSize), "bob@example.com", "example.com");

  if (std::filesystem::file_size(Box + "useraccess.dat") != 160) std::abort();
  const std::string Folders[] = {Box, Domain};
  for (int i = 0; i < 2; ++i) {
    if (std::filesystem::file_size(Folders[i] + "limits.dat") != 16) std::abort();
    qz::TSendLimits After;
    if (!qz::ReadLimits(Folders[i], After) || After.Day != Today) std::abort();
    const int64_t Expected =
        Before[i].Day == Today ? std::min<int64_t>(int64_t{Before[i].MessageCount} + 3, INT_MAX) : 3;
    if (After.MessageCount != Expected) std::abort();
  }
  return 0;
}
