// The server folder of the local delivery tests: domains of every type,
// accounts with plain and IMAP mailboxes, forwards that loop, and helpers
// that read what a delivery stored.
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "QZTestPaths.h"
#include "base/StructureUnit.h"
#include "server/core/DomainUnit.h"
#include "server/core/HandOffUnit.h"
#include "server/core/SMTPUnit.h"
#include "support/ServerRecords.h"
#include "support/TestUtil.h"
#include "testsupport/ServerFixture.h"

namespace qz::test {

inline std::string DomainCfg(TDomainConfig Config) {
  XorScramble(Config.Bytes, kDomainConfigSize, 0);
  return std::string(reinterpret_cast<const char*>(Config.Bytes), kDomainConfigSize);
}

// example.com (primary): alice (plain, own MailboxPath), bob (IMAP), carol
// (disabled), dave with the aliases dave and d.alias (plain), the forward
// pairs fa <-> fb and self -> self, the chain c1 -> c2 -> ... -> c40, and
// postmaster redirected to alice.
// fwd.com: unknown users to alice@example.com and x@remote.org (mode 1).
// none.com: no rule for unknown users (mode 2). first.com: every address is
// its first account. alias.com: an alias of fwd.com. relay.com and
// relay4.com: unknown recipients relayed to their hosts.
inline TServerLayout DeliveryLayout() {
  std::string Records =
      R"({"records": [
      {"Aliases": "alice", "User.MailboxPath": "example.com\\alice\\"},
      {"Aliases": "bob", "User.MailboxType": 1},
      {"Aliases": "carol", "User.AccountState": 2},
      {"Aliases": "dave;d.alias"},
      {"Aliases": "fa", "User.ForwardTo": "fb@example.com"},
      {"Aliases": "fb", "User.ForwardTo": "fa@example.com"},
      {"Aliases": "self", "User.ForwardTo": "self@example.com"})";
  for (int I = 1; I <= 40; ++I)
    Records += R"(, {"Aliases": "c)" + std::to_string(I) + R"(", "User.ForwardTo": ")" +
               (I < 40 ? "c" + std::to_string(I + 1) + "@example.com" : std::string()) + "\"}";
  Records += "]}";
  TDomainConfig Example;
  Example.SetRedirectAliases("postmaster");
  Example.SetRedirectAccount("alice@example.com");
  Example.SetUnknownUsersMode(0);
  TDomainConfig Fwd;
  Fwd.SetUnknownUsersMode(1);
  Fwd.SetForwardUnknownTo(" alice@example.com;x@remote.org ");
  TDomainConfig None;
  None.SetUnknownUsersMode(2);
  TDomainConfig First;
  First.SetDomainType(1);
  TDomainConfig Alias;
  Alias.SetDomainType(2);
  Alias.SetAliasTarget("fwd.com");
  TDomainConfig Relay;
  Relay.SetDomainType(3);
  Relay.SetAliasTarget(" smart.example.net ;other");
  TDomainConfig Relay4;
  Relay4.SetDomainType(4);
  Relay4.SetAliasTarget("smart4.example.net");
  TServerLayout L;
  L.Domains = {
      {"example.com", {{"users.cfg", UsersCfg(Records)}, {"domain.cfg", DomainCfg(Example)}}},
      {"fwd.com", {{"domain.cfg", DomainCfg(Fwd)}}},
      {"none.com", {{"domain.cfg", DomainCfg(None)}}},
      {"first.com", {{"users.cfg", UsersCfg(R"({"records": [{"Aliases": "boss"}]})")}, {"domain.cfg", DomainCfg(First)}}},
      {"alias.com", {{"domain.cfg", DomainCfg(Alias)}}},
      {"relay.com", {{"domain.cfg", DomainCfg(Relay)}}},
      {"relay4.com", {{"domain.cfg", DomainCfg(Relay4)}}},
  };
  return L;
}

// A ready record for Message (written below temp/) to the ";"-list
// Recipients.
inline void ReadyMessage(TServerFixture& Server, TSMTPConnection& Conn, const std::string& Message,
                         const std::string& Recipients, const std::string& Name = "msg.eml") {
  Conn.FileName = Server.TempFile(Name, Message);
  Conn.MailFrom = "<sender@remote.org>";
  Conn.SessionID = "SID1";
  Conn.Size = static_cast<int32_t>(Message.size());
  SetRecipients(Conn, Recipients, false);
}

// The files below Folder (recursively) whose names end with Ending, sorted.
inline std::vector<std::string> FilesIn(const std::string& Folder, const std::string& Ending) {
  std::vector<std::string> Files;
  std::error_code Error;
  if (!std::filesystem::exists(Folder, Error)) return Files;
  for (const auto& E : std::filesystem::recursive_directory_iterator(Folder)) {
    const std::string P = E.path().string();
    if (E.is_regular_file() && P.size() >= Ending.size() && P.compare(P.size() - Ending.size(), Ending.size(), Ending) == 0)
      Files.push_back(P);
  }
  std::sort(Files.begin(), Files.end());
  return Files;
}

}  // namespace qz::test
