// The antispam data files and the challenge store's replies, possibly
// damaged. The input is written as challenge.txt and a challenge is made
// from it; its lines are stored as a pending challenge's status, folder and
// recipient and a message is checked against them; it is written as the
// duplicate counter's file of the message and as the recipient's roster.
// The challenge keeps one Content-Type line, chosen on the template, and no
// line break of the input reaches its header; a held folder lies below the
// mailbox or the antispam folder, and its ".dat" files are three lines.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/DBLibrary.h"
#include "base/DigestUnit.h"
#include "base/StructureUnit.h"
#include "fuzz/support/FuzzFolder.h"
#include "server/antispam/AntiSpamChecksUnit.h"
#include "server/antispam/frontend/SpamChallengeResponse.h"
#include "server/core/AntiSpamSettingsUnit.h"
#include "server/core/CoreServicesUnit.h"
#include "server/core/SMTPUnit.h"
#include "testsupport/ServerFixture.h"

namespace {

namespace fs = std::filesystem;

qz::TAccountRecord Bob() {
  qz::TAccountRecord Account;
  Account.Set(qz::AccountField::AccountType, qz::atUser);
  Account.Set(qz::AccountField::Aliases, std::string("bob"));
  Account.Set(qz::AccountField::User::MailboxPath, std::string("example.com/bob"));
  return Account;
}

qz::test::TServerLayout Layout() {
  qz::TAccountRecord Account = Bob();
  qz::XorScramble(Account.Bytes.data(), static_cast<int32_t>(Account.Bytes.size()), 0);
  qz::test::TServerLayout L;
  L.Domains = {{"example.com",
                {{"users.cfg", std::string(reinterpret_cast<const char*>(Account.Bytes.data()), Account.Bytes.size())}}}};
  L.Config = [](qz::TServerConfig& C) { C.ServerName = "mail.example.com"; };
  return L;
}

std::vector<std::string> Lines(const std::string& Text) {
  std::vector<std::string> Out;
  size_t Start = 0;
  while (Start <= Text.size() && Out.size() < 3) {
    size_t End = Text.find('\n', Start);
    if (End == std::string::npos) End = Text.size();
    Out.push_back(Text.substr(Start, End - Start));
    Start = End + 1;
  }
  Out.resize(3);
  return Out;
}

bool StartsWith(const std::string& S, const std::string& Prefix) { return S.compare(0, Prefix.size(), Prefix) == 0; }

// A held folder path: '' or below one of the two places, no "." or ".." step.
void CheckHeldPath(const std::string& Path, const std::string& Mail, const std::string& Spam) {
  if (Path.empty()) return;
  if (!StartsWith(Path, Mail) && !StartsWith(Path, Spam + "challenge/")) std::abort();
  if (Path.find("/../") != std::string::npos || Path.find("/./") != std::string::npos) std::abort();
}

std::string LastDelivered;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static qz::test::TServerFixture Server(Layout());
  static const bool Ready = [] {
    fs::create_directories(Server.Root() + "/Windows/System32");
    fs::copy_file(QZ_FUZZ_DB_STANDIN, Server.Root() + "/Windows/System32/db.dll");
    fs::create_directories(Server.ServerDir() + "spam");
    qz::CoreServiceHooks().DeliverMessage = [](qz::TSMTPConnection& Conn, bool, bool, const std::string&, bool) {
      LastDelivered = qz::fuzz::ReadFuzzFile(Conn.FileName, false);
      std::remove(Conn.FileName.c_str());
      return true;
    };
    return true;
  }();
  (void)Ready;
  const std::string Input(reinterpret_cast<const char*>(data), size);
  const std::string Spam = Server.ServerDir() + "spam/";
  const std::string Mail = Server.MailDir();
  qz::TAntiSpamSettings& S = qz::AntiSpamSettings();
  S.AntiSpamFolder = Spam;
  S.ChallengeNoMessage = false;
  S.ChallengeOnlyNew = false;
  S.HashCheck = true;

  qz::TSMTPConnection Conn;
  Conn.FileName = Server.TempDir() + "fuzz.eml";
  qz::fuzz::WriteFuzzFile(Conn.FileName, "From: fuzz@sender.org\r\nTo: bob@example.com\r\nSubject: s\r\n\r\nhi\r\n");
  Conn.MailFrom = "<fuzz@sender.org>";
  Conn.Recipients = "bob@example.com";
  Conn.RecipientCount = 1;
  Conn.RemoteIP = "192.0.2.1";

  // challenge.txt
  qz::fuzz::WriteFuzzFile(Spam + "challenge.txt", Input);
  LastDelivered.clear();
  qz::SendChallenge(Conn, "fuzz@sender.org", "folder1");
  const size_t FirstLine = Input.find('\n');
  const std::string Body = FirstLine == std::string::npos ? std::string() : Input.substr(FirstLine + 1);
  const bool HTML = Body.find('<') != std::string::npos && Body.find("</") != std::string::npos;
  const size_t HeaderEnd = LastDelivered.find("\r\n\r\n");
  if (HeaderEnd == std::string::npos) std::abort();
  const std::string Header = LastDelivered.substr(0, HeaderEnd + 2);
  const std::string Kind = HTML ? "\r\nContent-Type: text/html;" : "\r\nContent-Type: text/plain;";
  if (Header.find(Kind) == std::string::npos || Header.find("\r\nContent-Type:") != Header.rfind("\r\nContent-Type:"))
    std::abort();
  for (size_t At = 0; (At = Header.find_first_of("\r\n", At)) != std::string::npos; At += 2)
    if (Header.compare(At, 2, "\r\n") != 0) std::abort();
  std::remove((Spam + "challenge.txt").c_str());

  // Store replies: a pending challenge with the input's status and folder,
  // and a folder whose recipient is the input's third line.
  const std::vector<std::string> Reply = Lines(Input);
  using Add = qz::TDBAddSenderChallenge;
  const std::string Store = S.ChallengeDatabase;
  if (!qz::LoadDBLibrary()) std::abort();
  qz::CallDBExport<Add>(qz::TDBExport::DBAddSenderChallenge, Store.c_str(), "fuzz@sender.org", "bob@example.com",
                        Reply[0].c_str(), Reply[1].c_str(), "", "", "");
  qz::CallDBExport<Add>(qz::TDBExport::DBAddSenderChallenge, Store.c_str(), "other@sender.org", Reply[2].c_str(),
                        "2", "fuzzlookup", "", "", "");
  bool Decided = false;
  bool Sent = false;
  qz::ChallengeCheck(Conn, Decided, false, &Sent, true, true);
  CheckHeldPath(qz::ChallengeFolderPath(Reply[1], "bob@example.com", false), Mail, Spam);
  CheckHeldPath(qz::ChallengeFolderPath("fuzzlookup", "", false), Mail, Spam);
  for (const std::string& Root : {Mail + "example.com/bob/~spam", Spam + "challenge"}) {
    if (!fs::exists(Root)) continue;
    for (const auto& E : fs::recursive_directory_iterator(Root)) {
      const std::string Name = E.path().filename().string();
      if (!E.is_regular_file() || Name == "challenge.dat" || E.path().extension() != ".dat") continue;
      const std::string Info = qz::fuzz::ReadFuzzFile(E.path().string());
      size_t Breaks = 0;
      for (char C : Info) Breaks += C == '\n' || C == '\r';
      if (Breaks != 6) std::abort();
    }
  }
  fs::remove_all(Mail + "example.com/bob/~spam");
  fs::remove_all(Spam + "challenge");
  fs::remove(Spam + "antispam.db");

  // The duplicate counter's file of this message and the roster.
  fs::create_directories(Spam + "hash");
  const std::string Key = "s" + std::string("fuzz@sender.org");
  qz::fuzz::WriteFuzzFile(Spam + "hash/" + qz::MD5Buffer(Key.data(), static_cast<uint32_t>(Key.size()), true), Input);
  qz::CheckMessageHash(Conn);
  fs::create_directories(Mail + "example.com/bob/~im");
  qz::fuzz::WriteFuzzFile(Mail + "example.com/bob/~im/roster.dat", Input);
  qz::TAccountRecord Account = Bob();
  qz::IsRosterContact(Account, "Fuzz@Sender.org");
  fs::remove_all(Spam + "hash");
  qz::ResetAntiSpamSettings();
  return 0;
}
