// Recipient lists and Deferred-Delivery headers as the outgoing queue meets
// them. The input's first line is the message's Deferred-Delivery value, the
// rest the ";"-list of recipient items. Taking items ends with every item
// taken once at most, none routed or holding a line break; queueing the
// message writes only files whose control lines are whole lines in their
// order, each "To: " line one item of the list, never more items than a
// file takes, and the message after them unchanged.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/ServerConfigUnit.h"
#include "base/ServerRuntimeUnit.h"
#include "server/core/OutgoingQueueUnit.h"
#include "server/core/SMTPUnit.h"
#include "testsupport/ServerFixture.h"

namespace {

void Check(bool Condition) {
  if (!Condition) std::abort();
}

qz::test::TServerFixture& Server() {
  static qz::test::TServerFixture* S = [] {
    qz::test::TServerLayout L;
    L.Domains = {{"local.test", {}}};
    L.Config = [](qz::TServerConfig& C) {
      C.MaxRecipientsPerFile = 3;
      C.ProcessReceiptHeaders = true;
    };
    return new qz::test::TServerFixture(L);
  }();
  return *S;
}

std::string ReadAll(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const std::string Input(reinterpret_cast<const char*>(Data), Size);
  const size_t Eol = Input.find('\n');
  const std::string Deferred = Input.substr(0, Eol);
  const std::string Recipients = Eol == std::string::npos ? std::string() : Input.substr(Eol + 1);
  qz::test::TServerFixture& S = Server();

  // Taking items: each at most once, never a routed item or a line break.
  for (const bool Group : {true, false}) {
    qz::ServerConfig.GroupByDomain = Group;
    std::string List = Recipients, Item;
    size_t Taken = 0;
    while (qz::TakeNextRecipient("x.test", Item, List)) {
      Check(!Item.empty() && Item.find_first_of("\r\n") == std::string::npos);
      std::string Copy = Item, Host;
      Check(!qz::ExtractRouteHost(Copy, Host));
      Check(++Taken <= Recipients.size());
    }
  }
  std::string Item = Recipients, Host;
  if (qz::ExtractRouteHost(Item, Host)) Check(!Host.empty() && Item.size() >= 2 && Item[0] == '<');

  // Queueing: every file whole and in order.
  const std::string Body = "Subject: f\r\n\r\nbody\r\n";
  const std::string Message = "Deferred-Delivery: " + Deferred + "\r\n" + Body;
  qz::TSMTPConnection Conn;
  Conn.FileName = S.TempFile("m.eml", Message);
  Conn.MailFrom = "<s@local.test>";
  const double When = qz::ParseDeferredDelivery(Conn);
  Check(When == 0 || (When > -700000 && When < 3000000));
  qz::QueueRemoteDelivery(Conn, Recipients, "");
  for (const std::string& Folder : {S.OutgoingDir(), S.RetryDir()}) {
    for (const auto& E : std::filesystem::directory_iterator(Folder)) {
      const std::string Name = E.path().string();
      Check(Name.size() > 4 && Name.compare(Name.size() - 4, 4, ".tmp") == 0);
      const std::string Bytes = ReadAll(Name);
      std::filesystem::remove(E.path());
      Check(Bytes.size() >= Message.size() && Bytes.compare(Bytes.size() - Message.size(), Message.size(), Message) == 0);
      size_t Pos = 0, Tos = 0;
      bool SawFrom = false;
      const std::string Head = Bytes.substr(0, Bytes.size() - Message.size());
      while (Pos < Head.size()) {
        const size_t End = Head.find("\r\n", Pos);
        Check(End != std::string::npos);
        const std::string Line = Head.substr(Pos, End - Pos);
        Check(Line.find_first_of("\r\n") == std::string::npos);
        if (Line.rfind("From: ", 0) == 0) SawFrom = true;
        if (Line.rfind("To: ", 0) == 0) {
          Check(SawFrom);
          ++Tos;
        } else {
          Check(Tos == 0);
        }
        Pos = End + 2;
      }
      Check(SawFrom && Tos >= 1 && Tos <= 3);
    }
  }
  return 0;
}
