// Bypass list files as an administrator might write them, possibly damaged:
// the input is split at its first zero byte; the first piece is the list,
// the second (when there is one) "inc.dat", which the list may include and
// which may include the list back. Every line form is judged for a few
// sessions; the answer must not change when asked twice, a missing list
// bypasses nothing and "t:" alone always exempts an authenticated session.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "base/ServerConfigUnit.h"
#include "base/ServerRuntimeUnit.h"
#include "base/ServerServicesUnit.h"
#include "fuzz/support/FuzzFolder.h"
#include "server/core/BypassListUnit.h"
#include "server/core/CoreServicesUnit.h"
#include "server/core/SMTPUnit.h"

namespace {

const std::string& Folder() { return qz::fuzz::FuzzFolder("qz-fuzz-bypass", {"sub"}); }

void Write(const std::string& Name, const std::string& Data) {
  std::ofstream(Folder() + Name, std::ios::binary | std::ios::trunc) << Data;
}

qz::TSMTPConnection Session(int Kind) {
  qz::TSMTPConnection Conn;
  switch (Kind) {
    case 0:
      Conn.MailFrom = "<alice@other.org>";
      Conn.Recipients = "<bob@example.com>;<carol@remote.test>";
      Conn.RecipientCount = 2;
      Conn.RemoteIP = "192.168.4.7";
      break;
    case 1:
      Conn.MailFrom = "<>";
      Conn.Recipients = "x";
      Conn.RecipientCount = 1;
      Conn.PendingRecipient = "<p@pending.test>";
      Conn.RemoteIP = "2001:db8::1";
      break;
    default:
      Conn.MailFrom = "\"A B\" <A@Example.COM>";
      Conn.Recipients = ";;<@>;";
      Conn.RecipientCount = 7;
      Conn.RemoteIP = "";
      Conn.Trusted = true;
      break;
  }
  return Conn;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qz::ConfigPath = Folder();
  qz::ServerConfig.LogPath = "";
  qz::ServerServiceHooks().ResolveHostAddress = [](const qz::TShortString& Host, std::string& Address) {
    Address = Host == "relay.test" ? "192.168.4.7" : "";
  };
  qz::CoreServiceHooks().CheckDNSBLZone = [](const qz::TShortString& IP, const qz::TShortString& Zone) {
    return !(IP == "192.168.4.7" && Zone == "bl.test");
  };

  const std::string Input(reinterpret_cast<const char*>(data), size);
  const size_t Zero = Input.find('\0');
  Write("list.dat", Input.substr(0, Zero));
  if (Zero != std::string::npos)
    Write("inc.dat", Input.substr(Zero + 1));
  else
    std::remove((Folder() + "inc.dat").c_str());

  for (int Kind = 0; Kind < 3; ++Kind) {
    for (const char* Recipient : {"", "<r@example.com>"}) {
      qz::TSMTPConnection Conn = Session(Kind);
      const bool First = qz::NotBypassed(Conn, Folder() + "list.dat", Recipient, "");
      const bool Second = qz::NotBypassed(Conn, Folder() + "list.dat", Recipient, "");
      if (First != Second) std::abort();
      if (!qz::NotBypassed(Conn, Folder() + "missing.dat", Recipient, "")) std::abort();
    }
  }
  qz::TSMTPConnection Auth = Session(0);
  Auth.Authenticated = true;
  Write("t.dat", "t:\n" + Input.substr(0, Zero));
  if (qz::NotBypassed(Auth, Folder() + "t.dat", "", "")) std::abort();

  qz::ServerServiceHooks().ResolveHostAddress = nullptr;
  qz::CoreServiceHooks().CheckDNSBLZone = nullptr;
  return 0;
}
