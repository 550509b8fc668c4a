// The command dispatcher of the loopback groupware server: one handler per
// command name (exact text), each reading and changing the store and giving
// the answer body. This unit registers the session commands; item, folder
// and group commands register their own handlers the same way.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <string>

#include "testsupport/GWStore.h"

namespace qz::gwserver {

// Per-connection state a handler may use.
struct GWConnectionState {
  std::string Challenge;  // the last challenge handed out on this connection
  std::string PeerIP;     // the client's address as the server sees it
  std::string LocalIP;    // the server's own address of the connection
};

struct GWCommand {
  std::string Name;
  std::array<std::string, 4> Params;
};

struct GWAnswer {
  std::string Body;
  bool Error = false;  // sent as an "ERR" frame
  GWBlob Shared;       // when set, the body instead of Body
  const std::string& Text() const { return Shared ? *Shared : Body; }
};

struct GWContext {
  GWStore& Store;
  GWConnectionState& Conn;
};

using GWHandler = std::function<GWAnswer(GWContext&, const GWCommand&)>;

class GWDispatcher {
 public:
  void Register(const std::string& name, GWHandler handler) { FHandlers[name] = std::move(handler); }
  bool Has(const std::string& name) const { return FHandlers.count(name) != 0; }
  // The handler's answer; an ERR answer naming the command when none is registered.
  GWAnswer Dispatch(GWContext& ctx, const GWCommand& cmd) const;

 private:
  std::map<std::string, GWHandler> FHandlers;
};

// "getserverversion", "getservertimezone", "authenticatechallenge",
// "loginuser", "authenticate", "logoutuser", "noop", "getusersettings",
// "setusersettings".
void RegisterSessionCommands(GWDispatcher& dispatcher);

// Every command the server knows so far.
void RegisterAllCommands(GWDispatcher& dispatcher);

// Lower-case hex of HMAC-MD5(key, data) and of SHA-1(data): the digests the
// "authenticate" command checks.
std::string HmacMD5Hex(const std::string& key, const std::string& data);
std::string SHA1Hex(const std::string& data);

}  // namespace qz::gwserver
