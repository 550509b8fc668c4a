// Recipient lists and their attributes as delivery meets them. The input's
// first line is the ";"-list of recipients, each further line one
// recipient's attributes: an action digit, then the NOTIFY value. Local
// recipients (a plain and an IMAP mailbox, a pair that forwards to each
// other, unknown users of a domain that forwards them) are stored, the rest
// queued. Delivery ends, never stores more copies than the walk can reach,
// never stores for a recipient whose action forbids it, and writes only
// queue files whose control lines are whole lines.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "base/StructureUnit.h"
#include "fuzz/support/FuzzRecords.h"
#include "server/core/AccountUnit.h"
#include "server/core/HandOffUnit.h"
#include "server/core/LocalDeliveryUnit.h"
#include "server/core/SMTPUnit.h"
#include "testsupport/ServerFixture.h"
#include "testsupport/StoringDispatch.h"

namespace {

void Check(bool Condition) {
  if (!Condition) std::abort();
}

using qz::fuzz::Records;

qz::TAccountRecord User(const std::string& Aliases, uint8_t MailboxType, const std::string& ForwardTo) {
  qz::TAccountRecord R;
  R.Set(qz::AccountField::Aliases, Aliases);
  R.Set(qz::AccountField::User::MailboxType, MailboxType);
  R.Set(qz::AccountField::User::ForwardTo, ForwardTo);
  return R;
}

std::string DomainCfg(qz::TDomainConfig Config) {
  qz::XorScramble(Config.Bytes, qz::kDomainConfigSize, 0);
  return std::string(reinterpret_cast<const char*>(Config.Bytes), qz::kDomainConfigSize);
}

// Static, so that its caches are freed at exit.
qz::test::TServerFixture& Server() {
  static qz::test::TServerFixture S([] {
    qz::TDomainConfig Forwarding;
    Forwarding.SetUnknownUsersMode(1);
    Forwarding.SetForwardUnknownTo("a@l.test;x@r.test;nobody@f.test");
    qz::test::TServerLayout L;
    L.Domains = {{"l.test", {{"users.cfg", Records({User("a;a2", 0, ""), User("b", 1, ""), User("p", 0, "q@l.test"),
                                                    User("q", 0, "p@l.test")})}}},
                 {"f.test", {{"domain.cfg", DomainCfg(Forwarding)}}}};
    L.Config = [](qz::TServerConfig& C) { C.DeliverOncePerAccount = true; };
    return L;
  }());
  return S;
}

std::string ReadAll(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

size_t CountFiles(const std::string& Folder) {
  size_t N = 0;
  std::error_code Error;
  for (auto It = std::filesystem::recursive_directory_iterator(Folder, Error);
       It != std::filesystem::recursive_directory_iterator(); ++It) {
    const std::string Name = It->path().filename().string();
    if (It->is_regular_file() && Name != "size.dat" && Name != "flagsext.dat") ++N;
  }
  return N;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const std::string Input(reinterpret_cast<const char*>(Data), Size);
  qz::test::TServerFixture& S = Server();
  static qz::test::TStoringDispatch Dispatch;
  const size_t Eol = Input.find('\n');
  const std::string Recipients = Input.substr(0, Eol);
  qz::TSMTPConnection Conn;
  Conn.FileName = S.TempFile("m.eml", "Subject: f\r\n\r\nbody\r\n.\r\n");
  Conn.MailFrom = "<s@r.test>";
  qz::SetRecipients(Conn, Recipients, false);
  size_t Pos = Eol == std::string::npos ? Input.size() : Eol + 1;
  bool AnyForbidden = false;
  for (int32_t I = 0; Pos < Input.size() && I < 64; ++I) {
    size_t End = Input.find('\n', Pos);
    if (End == std::string::npos) End = Input.size();
    const std::string Line = Input.substr(Pos, End - Pos);
    Pos = End + 1;
    if (Line.empty()) continue;
    const int Action = Line[0] - '0';
    if (Action >= 0 && Action <= 9) qz::SetRecipientAttribute(Conn, I, qz::raAction, Action);
    if (Action == 1 || Action == 4) AnyForbidden = true;
    qz::SetRecipientAttribute(Conn, I, qz::raNotify, Line.substr(1));
  }
  const uint16_t Count = Conn.RecipientCount;
  qz::DeliverMessage(Conn, false, false, "", true);
  Check(Conn.Depth == 0 && Conn.DeliveryPath.empty() && Conn.DeliveredList == nullptr);
  // Each recipient reaches at most the four accounts (once each per run),
  // plus the forward pair once more each.
  const size_t Stored = CountFiles(S.MailDir());
  Check(Stored <= 6);
  if (Count == 0 || (AnyForbidden && Count == 1)) Check(Stored == 0);
  for (const auto& E : std::filesystem::directory_iterator(S.OutgoingDir())) {
    const std::string Bytes = ReadAll(E.path().string());
    const size_t HeadEnd = Bytes.find("Subject: f\r\n");
    Check(HeadEnd != std::string::npos);
    size_t At = 0;
    while (At < HeadEnd) {
      const size_t Line = Bytes.find("\r\n", At);
      Check(Line != std::string::npos && Line < HeadEnd);
      const std::string Text = Bytes.substr(At, Line - At);
      Check(Text.find_first_of("\r\n") == std::string::npos);
      if (Text.rfind("To: ", 0) == 0) {
        const size_t Notify = Text.find(" NOTIFY=");
        if (Notify != std::string::npos)
          Check(Text.find_first_not_of("SUCCESFAILURDYNVE,", Notify + 8) == std::string::npos);
      }
      At = Line + 2;
    }
  }
  std::filesystem::remove_all(S.MailDir());
  std::filesystem::create_directories(S.MailDir());
  for (const auto& E : std::filesystem::directory_iterator(S.OutgoingDir())) std::filesystem::remove_all(E.path());
  return 0;
}
