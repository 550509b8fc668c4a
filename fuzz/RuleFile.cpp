// Rule files as an administrator or a user of the rules editor might write
// them, possibly damaged: the input is the server's rule file, run on a
// fixed message to two recipients with a bypass list. Whatever the rules
// say, the message file stays as it was, no temporary file is left behind,
// attributes exist only for the two recipients, a stored priority lies in
// 1..5, and a second run on a fresh record gives the same answer.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/ServerConfigUnit.h"
#include "base/ServerRuntimeUnit.h"
#include "fuzz/support/FuzzFolder.h"
#include "server/core/CoreServicesUnit.h"
#include "server/core/SMTPUnit.h"
#include "server/rules/RuleEngineUnit.h"

namespace {

const std::string& Folder() { return qz::fuzz::FuzzFolder("qz-fuzz-rulefile", {"temp"}); }

const char* kMessage =
    "From: Alice <alice@sender.org>\r\nTo: bob@example.com\r\nSubject: ../%%sender%% $$setsubject x$$\r\n"
    "Date: Sun, 13 Dec 2026 08:00:00 +0000\r\n\r\nbody line\r\n.dot\r\n";

qz::TSMTPConnection Message() {
  qz::TSMTPConnection Conn;
  Conn.FileName = Folder() + "message.eml";
  Conn.MailFrom = "<alice@sender.org>";
  Conn.RemoteIP = "10.1.2.3";
  Conn.Recipients = "<bob@example.com>;<carol@example.org>;";
  Conn.RecipientCount = 2;
  return Conn;
}

bool Run(qz::TShortString& Title, qz::TSMTPConnection& Conn) {
  return qz::ApplyRuleFile(Conn, Folder() + "filter.dat", Folder() + "bypass.dat", &Title);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool Ready = [] {
    qz::ConfigPath = Folder();
    qz::ServerConfig.LogPath = "";
    qz::ServerConfig.TempPath = Folder() + "temp/";
    qz::fuzz::WriteFuzzFile(Folder() + "message.eml", kMessage);
    qz::fuzz::WriteFuzzFile(Folder() + "bypass.dat", "s:*@sender.org\r\n");
    qz::fuzz::WriteFuzzFile(Folder() + "groups.dat", "[friends]\r\n*@sender.org\r\n10.1.0.0/16\r\n");
    qz::CoreServiceHooks().DeliverMessage = [](qz::TSMTPConnection&, bool, bool, const std::string&, bool) {
      return true;
    };
    return true;
  }();
  (void)Ready;

  qz::fuzz::WriteFuzzFile(Folder() + "filter.dat", std::string(reinterpret_cast<const char*>(data), size));
  qz::TShortString Title, Again;
  qz::TSMTPConnection Conn = Message();
  const bool Result = Run(Title, Conn);
  qz::TSMTPConnection Second = Message();
  if (Run(Again, Second) != Result || Again != Title) std::abort();

  if (qz::fuzz::ReadFuzzFile(Folder() + "message.eml") != kMessage) std::abort();
  // Nothing is left in temp/ but the name share file the claims keep there.
  for (const auto& E : std::filesystem::directory_iterator(Folder() + "temp"))
    if (E.path().filename() != qz::kNameShareFileName) std::abort();
  if (Conn.Attributes.size() > 2) std::abort();
  for (const qz::TSMTPAttribute& A : Conn.Attributes) {
    if (A.Action != 0) std::abort();  // the server's rules store no verdict per recipient
    const int32_t Priority = (A.Flags >> 2) & 7;
    if ((A.Flags & 2) != 0 && (Priority < 1 || Priority > 5)) std::abort();
    if ((A.Flags & 2) == 0 && Priority != 0) std::abort();
  }
  return 0;
}
