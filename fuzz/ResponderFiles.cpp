// The files of a mailbox the auto-responder reads: the input is split at
// its first two NUL bytes into respond.dat, norespond.dat and responder.dat
// of an account that answers always, once, and again after a period; its
// first line is also the sender's address. Every run gives at most one
// reply, to one address; respond.dat afterwards keeps at most
// MaxResponseHistory lines; a reply never holds the configuration file's
// text, whatever responder.dat names or includes.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "server/core/AutoResponderUnit.h"
#include "server/core/CoreServicesUnit.h"
#include "server/core/SMTPUnit.h"
#include "support/FuzzFolder.h"
#include "testsupport/ServerFixture.h"

namespace {

qz::test::TServerLayout Layout() {
  qz::test::TServerLayout L;
  L.Domains = {{"example.com", {}}};
  L.ConfigFiles = {{"secret.txt", "CONFIGURATION-SECRET\r\n"}, {"example.com/autoresp/named.txt", "Named\r\n"}};
  return L;
}

std::string ReadAll(const std::string& Path) {
  std::string Bytes;
  FILE* F = std::fopen(Path.c_str(), "rb");
  if (F == nullptr) return Bytes;
  char Buffer[65536];
  size_t Got;
  while ((Got = std::fread(Buffer, 1, sizeof Buffer, F)) > 0) Bytes.append(Buffer, Got);
  std::fclose(F);
  return Bytes;
}

size_t Count(const std::string& Text, char C) {
  size_t N = 0;
  for (const char X : Text) N += X == C;
  return N;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static qz::test::TServerFixture Server(Layout());
  static const std::string Mailbox = qz::fuzz::FuzzFolder("ResponderFiles", {"mailbox"}) + "mailbox/";
  static int Replies = 0;
  static bool Leaked = false;
  static const bool Ready = [] {
    qz::CoreServiceHooks().DeliverMessage = [](qz::TSMTPConnection& Conn, bool, bool, const std::string&, bool) {
      ++Replies;
      if (Count(Conn.Recipients, ';') != 1) std::abort();
      if (ReadAll(Conn.FileName).find("CONFIGURATION-SECRET") != std::string::npos) Leaked = true;
      std::remove(Conn.FileName.c_str());
      return true;
    };
    return true;
  }();
  (void)Ready;

  const std::string Input(reinterpret_cast<const char*>(data), size);
  const size_t First = Input.find('\0');
  const size_t Second = First == std::string::npos ? std::string::npos : Input.find('\0', First + 1);
  const std::string History = Input.substr(0, First);
  const std::string NoRespond = First == std::string::npos ? "" : Input.substr(First + 1, Second - First - 1);
  const std::string Responder = Second == std::string::npos ? "" : Input.substr(Second + 1);
  std::string Sender = History.substr(0, History.find_first_of("\r\n;"));
  if (Sender.size() > 200) Sender.resize(200);

  for (const uint8_t Flags : {uint8_t{1}, uint8_t{2}, uint8_t{3 | 7 << 2}}) {
    for (const char* Named : {"", "named.txt"}) {
      qz::fuzz::WriteFuzzFile(Mailbox + "respond.dat", History);
      qz::fuzz::WriteFuzzFile(Mailbox + "norespond.dat", NoRespond);
      qz::fuzz::WriteFuzzFile(Mailbox + "responder.dat", Responder);
      qz::fuzz::WriteFuzzFile(Mailbox + "message.eml", "From: " + Sender + "\r\nReply-To: " + Sender +
                                                           "\r\nSubject: " + Sender + "\r\n\r\nHello\r\n");
      qz::TAccountRecord Account;
      Account.Set(qz::AccountField::Aliases, std::string("joe"));
      Account.Set(qz::AccountField::User::MailboxPath, Mailbox);
      Account.Set(qz::AccountField::User::ResponderFlags, Flags);
      Account.Set(qz::AccountField::User::ResponderFile, std::string(Named));
      qz::TSMTPConnection Conn;
      Conn.FileName = Mailbox + "message.eml";
      Conn.MailFrom = "<" + Sender + ">";
      Replies = 0;
      Leaked = false;
      qz::SendAutoReply(Conn, Account, 1, "joe@example.com");
      if (Replies > 1 || Leaked) std::abort();
      if (Flags != 1 && Count(ReadAll(Mailbox + "respond.dat"), '\n') > qz::MaxResponseHistory &&
          Replies == 1)
        std::abort();
      qz::IsNoRespondSender(Conn.MailFrom, Mailbox);
      qz::HasResponded(Sender, Mailbox, Flags & 3, Flags >> 2);
    }
  }
  return 0;
}
