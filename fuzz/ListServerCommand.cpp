// Commands to a list server: the input is the plain-text body of one command
// message from a local user with an account (the first line of the input is
// the From: value). The list server serves the list fz (member file
// lists/fz.txt) and takes commands from anyone, with confirmation for every
// other input. Whatever the commands, each member line written holds an
// address field without "[", "]" or ";" beside the seeded lines, the file
// has no CR or LF inside a line, and each line of the user's filter.dat is
// empty or a plain "0:" or "1:" entry.

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "base/StructureUnit.h"
#include "fuzz/support/FuzzRecords.h"
#include "server/core/AccountUnit.h"
#include "server/core/ListServerUnit.h"
#include "server/core/SMTPUnit.h"
#include "testsupport/ServerFixture.h"

namespace {

using qz::fuzz::Records;

qz::TAccountRecord Account(const std::string& Alias, uint8_t Type) {
  qz::TAccountRecord R;
  R.Set(qz::AccountField::AccountType, Type);
  R.Set(qz::AccountField::Aliases, Alias);
  return R;
}

qz::TAccountRecord ListServer(const std::string& Alias, uint8_t Confirm) {
  qz::TAccountRecord R = Account(Alias, 1);
  namespace L = qz::AccountField::List;
  R.Set(L::IsListServer, true);
  R.Set(L::MembersFile, std::string("lists/lists.txt"));
  R.Set(L::SubscribeConfirm, Confirm);
  R.Set(L::AllowJoin, true);
  R.Set(L::AllowLeave, true);
  R.Set(L::AllowLists, true);
  R.Set(L::AllowWhich, true);
  R.Set(L::AllowReview, true);
  return R;
}

qz::test::TServerLayout Layout() {
  qz::test::TServerLayout L;
  qz::TAccountRecord List = Account("fz", 1);
  List.Set(qz::AccountField::List::MembersFile, std::string("lists/fz.txt"));
  L.Domains = {{"example.com",
                {{"users.cfg", Records({Account("ann", 0), List, ListServer("ls", 0), ListServer("lsc", 1)})}}}};
  L.ConfigFiles = {{"lists/lists.txt", "fz@example.com\r\n"}, {"lists/fz.txt", "[seed@example.com];1\r\n"}};
  return L;
}

std::string Read(const std::string& Name) {
  std::ifstream In(Name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static qz::test::TServerFixture Server(Layout());
  const std::string Input(reinterpret_cast<const char*>(data), size);
  const size_t Eol = Input.find('\n');
  const std::string From = Eol == std::string::npos ? Input : Input.substr(0, Eol);
  const std::string Body = Eol == std::string::npos ? std::string() : Input.substr(Eol + 1);

  qz::TSMTPConnection Conn;
  Conn.FileName = Server.TempDir() + "fuzz-command.tmp";
  {
    std::ofstream Out(Conn.FileName, std::ios::binary | std::ios::trunc);
    Out << "From: " << From << "\r\nSubject: commands\r\n\r\n" << Body << "\r\n";
  }
  Conn.MailFrom = "<ann@example.com>";
  Conn.HasSenderAccount = true;
  qz::GetAccount("ann@example.com", Conn.SenderAccount);
  const bool Confirm = !Input.empty() && (Input[0] & 1);
  const std::string Name = Confirm ? "lsc" : "ls";
  qz::TAccountRecord Account;
  if (!qz::GetAccount(Name + "@example.com", Account)) std::abort();
  qz::ProcessListServerMessage(Conn, Account, Name + "@example.com");
  std::remove(Conn.FileName.c_str());

  const std::string Members = Read(Server.ConfigDir() + "lists/fz.txt");
  for (size_t Start = 0; Start < Members.size();) {
    size_t End = Members.find("\r\n", Start);
    if (End == std::string::npos) End = Members.size();
    const std::string Line = Members.substr(Start, End - Start);
    Start = End + 2;
    if (Line.find_first_of("\r\n") != std::string::npos) std::abort();
    const std::string Address = Line.substr(0, Line.find(';'));
    if (Line != "[seed@example.com];1" && Address.find_first_of("[]") != std::string::npos) std::abort();
  }
  const std::string Rules = Read(Server.MailDir() + "example.com/ann/filter.dat");
  for (size_t Start = 0; Start < Rules.size();) {
    size_t End = Rules.find("\r\n", Start);
    if (End == std::string::npos) std::abort();
    const std::string Line = Rules.substr(Start, End - Start);
    Start = End + 2;
    if (Line.empty()) continue;
    if (Line.size() < 3 || (Line[0] != '0' && Line[0] != '1') || Line[1] != ':') std::abort();
    if (Line.find_first_of("(,;{\r\n") != std::string::npos) std::abort();
  }
  return 0;
}
