// The server folder the challenge-response tests run in: example.com (the
// primary domain, challenge-response on) with bob and carol, dave (who
// opted out) and the list team; other.test (challenge-response off) with
// olga; relay.test, whose unknown recipients are relayed (domain type 3).
// The database stand-in is the challenge store (Server/spam/antispam.db,
// the default connection text), the antispam folder is Server/spam/, the
// core's delivery and variable slots are the recording fakes, and
// challenge messages are sent.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "QZTestPaths.h"
#include "base/StructureUnit.h"
#include "platform/rtl/SysUtils.h"
#include "server/core/AntiSpamSettingsUnit.h"
#include "server/core/DomainUnit.h"
#include "server/core/SMTPUnit.h"
#include "support/TestUtil.h"
#include "testsupport/FakeCoreServices.h"
#include "testsupport/ServerFixture.h"

namespace qz::test {

inline std::string ChallengeUsersFile(const std::string& Json) {
  TempDir Dir;
  const CommandResult R = RunCommand(std::string(Python3()) + " " + QZ_SOURCE_DIR +
                                     "/tests/support/server_records.py " + QZ_SOURCE_DIR + " " +
                                     ShellQuote(Dir.File("users.cfg")) + " " + ShellQuote(Json));
  EXPECT_EQ(R.ExitCode, 0) << R.Output;
  return ReadFileBytes(Dir.File("users.cfg"));
}

inline std::string ChallengeDomainCfg(TDomainConfig Config) {
  XorScramble(Config.Bytes, kDomainConfigSize, 0);
  return std::string(reinterpret_cast<const char*>(Config.Bytes), kDomainConfigSize);
}

inline TServerLayout ChallengeLayout() {
  static const std::string ExampleUsers = ChallengeUsersFile(R"({"records": [
      {"AccountType": 0, "Aliases": "bob", "User.MailboxPath": "example.com/bob"},
      {"AccountType": 0, "Aliases": "carol", "User.MailboxPath": "example.com/carol"},
      {"AccountType": 0, "Aliases": "dave", "User.MailboxPath": "example.com/dave", "User.UserFlags": 128},
      {"AccountType": 1, "Aliases": "team", "ListFlags": 4}]})");
  static const std::string OtherUsers = ChallengeUsersFile(R"({"records": [
      {"AccountType": 0, "Aliases": "olga", "User.MailboxPath": "other.test/olga"}]})");
  TDomainConfig Example;
  Example.SetChallengeResponse(true);
  TDomainConfig Other;
  TDomainConfig Relay;
  Relay.SetDomainType(3);
  Relay.SetChallengeResponse(true);
  TServerLayout L;
  L.Domains = {{"example.com", {{"users.cfg", ExampleUsers}, {"domain.cfg", ChallengeDomainCfg(Example)}}},
               {"other.test", {{"users.cfg", OtherUsers}, {"domain.cfg", ChallengeDomainCfg(Other)}}},
               {"relay.test", {{"domain.cfg", ChallengeDomainCfg(Relay)}}}};
  L.ConfigFiles = {{"secret.txt", "TOPSECRET\r\n"}};
  L.Config = [](TServerConfig& C) {
    C.ServerName = "mail.example.com";
    C.LogLevels[9] = 1;  // the antispam log takes every line
  };
  return L;
}

class ChallengeFixture : public ::testing::Test {
 protected:
  ChallengeFixture() : Server(ChallengeLayout()), Fake(std::make_unique<FakeCoreServices>()) {
    std::filesystem::create_directories(Server.Root() + "/Windows/System32");
    std::filesystem::copy_file(QZ_DB_STANDIN, Server.Root() + "/Windows/System32/db.dll");
    std::filesystem::create_directories(SpamDir());
    AntiSpamSettings().AntiSpamFolder = SpamDir();
    AntiSpamSettings().ChallengeNoMessage = false;
  }
  ~ChallengeFixture() override { ResetAntiSpamSettings(); }

  std::string SpamDir() const { return Server.ServerDir() + "spam/"; }
  std::string Store() const { return SpamDir() + "antispam.db"; }
  std::string Page() const { return std::string(QZ_SOURCE_DIR) + "/tests/server/antispam/frontend/challenge_page.py"; }
  std::string MailboxHeld(const std::string& User, const std::string& Folder) const {
    return Server.MailDir() + "example.com/" + User + "/~spam/~quarantine/" + Folder + "/";
  }

  // A message file with Headers (each line CR LF) and a short body, and its
  // record from MailFrom to the ";"-list Recipients, from 192.0.2.7.
  TSMTPConnection Message(const std::string& Headers, const std::string& Recipients,
                          const std::string& MailFrom = "<alice@sender.org>") {
    TSMTPConnection Conn;
    Conn.FileName = Server.TempFile(Numbered("message", ++FMessages) + ".eml", Headers + "\r\nHello.\r\n");
    Conn.MailFrom = MailFrom;
    Conn.Recipients = Recipients;
    Conn.RecipientCount = static_cast<uint16_t>(std::count(Recipients.begin(), Recipients.end(), ';') + 1);
    Conn.RemoteIP = "192.0.2.7";
    Conn.State = csReady;
    return Conn;
  }

  // The store's rows as "sender|recipient|status|folder|code", in order.
  std::vector<std::string> Rows() const {
    return NonEmptyLines(RunPython(
        "import os, sqlite3, sys\n"
        "p = sys.stdin.read()\n"
        "if os.path.exists(p):\n"
        "    con = sqlite3.connect(p, timeout=30)\n"
        "    try:\n"
        "        for r in con.execute('SELECT sender, recipient, status, folder, code FROM challenges ORDER BY rowid'):\n"
        "            print('|'.join(r))\n"
        "    except sqlite3.OperationalError:\n"
        "        pass\n",
        Store()));
  }
  // Adds a row to the store (the table made when missing).
  void AddRow(const std::string& Sender, const std::string& Recipient, const std::string& Status,
              const std::string& Folder) const {
    RunPython(
        "import sqlite3, sys\n"
        "a = sys.stdin.read().split('\\n')\n"
        "con = sqlite3.connect(a[0], timeout=30)\n"
        "con.execute('CREATE TABLE IF NOT EXISTS challenges (sender TEXT, recipient TEXT, status TEXT, folder TEXT, "
        "ip TEXT, code TEXT, subject TEXT, created INTEGER)')\n"
        "con.execute(\"INSERT INTO challenges VALUES (?, ?, ?, ?, '', '', '', 0)\", a[1:5])\n"
        "con.commit()\n",
        Store() + "\n" + Sender + "\n" + Recipient + "\n" + Status + "\n" + Folder);
  }
  void SetStatus(const std::string& Sender, const std::string& Status) const {
    RunPython(
        "import sqlite3, sys\n"
        "a = sys.stdin.read().split('\\n')\n"
        "con = sqlite3.connect(a[0], timeout=30)\n"
        "con.execute('UPDATE challenges SET status = ? WHERE sender = ?', (a[2], a[1]))\n"
        "con.commit()\n",
        Store() + "\n" + Sender + "\n" + Status);
  }

  // Every file below Folder, as paths relative to it, sorted.
  static std::vector<std::string> FilesBelow(const std::string& Folder) {
    std::vector<std::string> Out;
    std::error_code Ignored;
    if (!std::filesystem::exists(Folder, Ignored)) return Out;
    for (const auto& E : std::filesystem::recursive_directory_iterator(Folder))
      if (E.is_regular_file()) Out.push_back(std::filesystem::relative(E.path(), Folder).string());
    std::sort(Out.begin(), Out.end());
    return Out;
  }
  // The held messages (".tmp" files) below the whole server folder.
  std::vector<std::string> HeldCopies() const {
    std::vector<std::string> Out;
    for (const std::string& F : FilesBelow(Server.ServerDir()))
      if (F.find("~quarantine/") != std::string::npos || F.rfind("spam/challenge/", 0) == 0) Out.push_back(F);
    return Out;
  }

  // The challenge messages handed to delivery: their records and bytes.
  std::vector<FakeCoreServices::TDelivery> Challenges() const { return Fake->Deliveries(); }

  // The antispam log of today.
  std::vector<std::string> AntispamLog() const { return Server.LogLines(9, platform::Date()); }

  TServerFixture Server;
  std::unique_ptr<FakeCoreServices> Fake;
  int FMessages = 0;
};

}  // namespace qz::test
