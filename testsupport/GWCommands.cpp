/*
 * Looks up the handler for a command name and registers the handlers that log users in and out and
 * keep their settings. Login with a password takes one command; login with a digest takes two on
 * the same connection, since "authenticatechallenge" leaves a text in the connection state and
 * "authenticate" checks the digest against it. Both ways end in OpenSession, which files the
 * user's e-mail under a new session id that the client passes as the first parameter later. A
 * refused login is answered with an empty body, not with an error frame.
 */
#include "testsupport/GWCommands.h"

#include "testsupport/GWGroupCommands.h"
#include "testsupport/GWItemCommands.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cctype>

namespace qz::gwserver {

namespace {

// Two digits a byte, high half first, so 0x0A gives "0a". The digits must stay lower case, because
// "authenticate" lowers the client's digest before comparing.
std::string Hex(const unsigned char* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

std::string RandomHex(size_t bytes) {
  unsigned char buf[32];
  // Longer requests are cut to the buffer, so the result has at most 64 digits.
  if (bytes > sizeof buf) bytes = sizeof buf;
  RAND_bytes(buf, int(bytes));
  return Hex(buf, bytes);
}

std::string LowerText(std::string s) {
  // The cast is required: std::tolower is undefined for negative values other than EOF.
  for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

GWAnswer Value(std::string body) { return GWAnswer{std::move(body), false, nullptr}; }

std::string OpenSession(GWStore& store, const GWUser& user) {
  // Sixteen random digits followed by an id from the store.
  std::string id = RandomHex(8) + store.NewID("");
  store.Sessions[id] = user.Email;
  return id;
}

}  // namespace

std::string HmacMD5Hex(const std::string& key, const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_md5(), key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(data.data()), data.size(), md,
       &len);
  // len is the real digest size, 16 bytes for MD5, so 32 digits come out of the larger buffer.
  return Hex(md, len);
}

std::string SHA1Hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha1(), nullptr);
  return Hex(md, len);
}

GWAnswer GWDispatcher::Dispatch(GWContext& ctx, const GWCommand& cmd) const {
  auto it = FHandlers.find(cmd.Name);
  if (it == FHandlers.end()) return GWAnswer{"<error code='500'>unknown command</error>", true, nullptr};
  return it->second(ctx, cmd);
}

void RegisterSessionCommands(GWDispatcher& d) {
  d.Register("getserverversion", [](GWContext& c, const GWCommand&) { return Value(c.Store.Version); });
  d.Register("getservertimezone", [](GWContext& c, const GWCommand&) { return Value(c.Store.TimeZone); });
  d.Register("authenticatechallenge", [](GWContext& c, const GWCommand&) {
    // A fixed challenge makes the expected digest repeatable. Otherwise the text is "<", 24 random
    // digits and "@gwserver>", 35 characters in all. Either one replaces the connection's previous
    // challenge.
    if (c.Store.FixedChallenge) {
      c.Conn.Challenge = *c.Store.FixedChallenge;
    } else {
      std::string challenge(1, '<');
      challenge.append(RandomHex(12)).append("@gwserver>");
      c.Conn.Challenge = std::move(challenge);
    }
    return Value(c.Conn.Challenge);
  });
  // P1 e-mail, P2 password, P3 the server address as the client sees it.
  d.Register("loginuser", [](GWContext& c, const GWCommand& cmd) {
    GWUser* u = c.Store.FindUser(cmd.Params[0]);
    if (!u || u->Password != cmd.Params[1]) return Value("");
    return Value(OpenSession(c.Store, *u));
  });
  // P1 e-mail, P2 hex digest of the connection's challenge, P3 address,
  // P4 "" (HMAC-MD5 keyed with the password) or "WI-SID" (SHA-1 of the
  // challenge followed by the user's SID).
  d.Register("authenticate", [](GWContext& c, const GWCommand& cmd) {
    GWUser* u = c.Store.FindUser(cmd.Params[0]);
    // Without this test, a client that never asked for a challenge could log in with the digest of
    // an empty text.
    if (!u || c.Conn.Challenge.empty()) return Value("");
    std::string expected;
    if (cmd.Params[3].empty()) {
      expected = HmacMD5Hex(u->Password, c.Conn.Challenge);
    } else if (cmd.Params[3] == "WI-SID" && !u->SID.empty()) {
      expected = SHA1Hex(c.Conn.Challenge + u->SID);
    } else {
      return Value("");
    }
    // A wrong digest leaves the challenge in place, so the client may try again with the same one.
    if (LowerText(cmd.Params[1]) != expected) return Value("");
    c.Conn.Challenge.clear();  // one use per challenge
    return Value(OpenSession(c.Store, *u));
  });
  d.Register("logoutuser", [](GWContext& c, const GWCommand& cmd) {
    // erase returns the number of entries removed, so an unknown or already closed session gives
    // "0".
    return Value(c.Store.Sessions.erase(cmd.Params[0]) ? "1" : "0");
  });
  d.Register("noop", [](GWContext&, const GWCommand&) { return Value("1"); });
  // Without a session: the server-wide settings (update information).
  d.Register("getusersettings", [](GWContext& c, const GWCommand& cmd) {
    if (cmd.Params[0].empty()) return Value(c.Store.GlobalSettings);
    GWUser* u = c.Store.SessionUser(cmd.Params[0]);
    if (!u) return Value("");
    if (!u->Settings) return Value("<settings />");
    GWAnswer a;
    // Body stays empty here; GWAnswer::Text reads the settings through the blob.
    a.Shared = u->Settings;
    return a;
  });
  d.Register("setusersettings", [](GWContext& c, const GWCommand& cmd) {
    GWUser* u = c.Store.SessionUser(cmd.Params[0]);
    if (!u) return Value("0");
    // Replaces the settings as a whole; nothing is merged with the earlier text.
    u->Settings = MakeBlob(cmd.Params[1]);
    return Value("1");
  });
}

// Register overwrites an existing entry, so if two groups used the same name, the one registered
// later would win.
void RegisterAllCommands(GWDispatcher& dispatcher) {
  RegisterSessionCommands(dispatcher);
  RegisterGroupCommands(dispatcher);
  RegisterItemCommands(dispatcher);
}

}  // namespace qz::gwserver
