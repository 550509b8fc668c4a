// Groupware API calls against the loopback server: what goes on the wire,
// what comes back, the fault switches, and the proxy path through tinyproxy
// and through the small CONNECT proxy of the test support.
#include "sync/GWAPILinks.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <thread>

#include "support/TinyProxy.h"
#include "support/TestUtil.h"
#include "testsupport/ConnectProxy.h"
#include "testsupport/GWServer.h"
#include "testsupport/GWWire.h"

namespace qz {
namespace {

using gwserver::ConnectProxy;
using gwserver::GWFaults;
using gwserver::GWMalformed;
using gwserver::GWServer;
using gwserver::GWServerOptions;
using gwserver::GWStore;

// Gives each test a loopback server and one client session, and checks calls from both ends: the
// result the client gets and the commands the server recorded. The order is StartServer, then
// Connect, then Call, since Local reads the port of a running server. Tests that loop over cases
// replace Server and reuse Session, so each round ends with BEEPClose before the next connect.
// Faults are mostly set after Connect, which leaves the greeting exchange undisturbed. The read
// timeout is a global, changed in SetUp and put back in TearDown.
class GWAPITest : public ::testing::Test {
 protected:
  void SetUp() override { BEEPReadTimeoutMs = 10000; }  // a bound for a broken test only
  // Runs after a fatal assertion too, so a test that stopped halfway still closes its session and
  // restores the global timeout for later tests. Tests that closed the session themselves close it
  // a second time here.
  void TearDown() override {
    BEEPClose(Session);
    BEEPReadTimeoutMs = BEEPReadTimeoutDefault;
  }
  void StartServer(bool tls = false) {
    GWServerOptions o;
    o.OfferTLS = tls;
    Server = std::make_unique<GWServer>(o);
    // The user is added before Start, so no connection can meet a store without it.
    Server->WithStore([](GWStore& s) {
      s.AddUser("ann@example.com", "secret");
      return 0;
    });
    ASSERT_TRUE(Server->Start());
  }
  std::string Local() const { return "127.0.0.1:" + std::to_string(Server->Port()); }
  // Local() carries its own port, which takes precedence over the 5229 passed beside it.
  void Connect(bool tls = false) { ASSERT_TRUE(BEEPConnect(Local(), 5229, Session, tls, false, "", 0, "", "")); }
  // Starts from "stale" so that a call which succeeds without writing its result shows up in the
  // caller's comparison. EXPECT is used because gtest's ASSERT macros cannot return from a
  // function with a value.
  std::string Call(const std::string& cmd, const std::string& p1 = "", const std::string& p2 = "",
                   const std::string& p3 = "", const std::string& p4 = "") {
    std::string result = "stale";
    EXPECT_TRUE(GWAPICall(Session, result, cmd, p1, p2, p3, p4)) << cmd;
    return result;
  }
  std::unique_ptr<GWServer> Server;
  TBEEPSession Session;
};

TEST_F(GWAPITest, RequestOnTheWire) {
  StartServer();
  Connect();
  EXPECT_EQ(Call("noop"), "1");
  // The explicit length 5 carries the string past its zero byte, up to and including the \r. With
  // the semicolons in the first value, this covers bytes that would break unencoded fields; base64
  // contains no ';', so the separators stay unambiguous.
  std::string semi = "a;b;;c", bytes("\xc3\xa4\x00\xff\r\n", 5);
  Call("setusersettings", semi, bytes, "", "=");
  auto cmds = Server->Commands();
  ASSERT_EQ(cmds.size(), 2u);
  // "noop" encodes to bm9vcA==, and the four empty parameters still leave their four separators.
  EXPECT_EQ(cmds[0].Body, "bm9vcA==;;;;");
  EXPECT_EQ(cmds[0].Payload, "Content-Type: application/norvane-calendar\r\n\r\nbm9vcA==;;;;\r\n");
  EXPECT_EQ(cmds[0].Type, "MSG");
  EXPECT_EQ(cmds[0].Channel, 0);
  EXPECT_EQ(cmds[0].MsgNo, 0);
  EXPECT_EQ(cmds[0].More, '.');
  EXPECT_EQ(cmds[0].SeqNo, 52) << "the first command follows the 52-byte greeting";
  EXPECT_EQ(cmds[1].Command, "setusersettings");
  EXPECT_EQ(cmds[1].Params, (std::array<std::string, 4>{semi, bytes, "", "="}));
  for (const auto& c : cmds) EXPECT_EQ(c.SeqNo, c.ExpectedSeqNo);
}

TEST_F(GWAPITest, SessionCommandsAnswers) {
  StartServer();
  Server->WithStore([](GWStore& s) {
    s.Version = "9.3.3";
    s.TimeZone = "+0100";
    return 0;
  });
  Connect();
  EXPECT_EQ(Call("getserverversion"), "9.3.3");
  EXPECT_EQ(Call("getservertimezone"), "+0100");
  EXPECT_EQ(Call("getusersettings"), "<settings />");
  // Call also expects True here, so a refused login is told apart from a failed call by its empty
  // text alone.
  EXPECT_EQ(Call("loginuser", "ann@example.com", "wrong", "127.0.0.1"), "") << "an empty body is a good answer";
  std::string sid = Call("loginuser", "ann@example.com", "secret", "127.0.0.1");
  EXPECT_FALSE(sid.empty());
  std::string xml = "<settings><rules>Ä;&amp;</rules></settings>";
  EXPECT_EQ(Call("setusersettings", sid, xml), "1");
  EXPECT_EQ(Call("getusersettings", sid), xml);
  EXPECT_EQ(Call("logoutuser", sid), "1");
}

TEST_F(GWAPITest, ErrFramesAndFramesWithoutContentTypeAreAnswers) {
  StartServer();
  Connect();
  EXPECT_EQ(Call("nosuchcommand"), "<error code='500'>unknown command</error>");
  GWFaults f;
  f.ErrAnswers = true;
  Server->SetFaults(f);
  EXPECT_EQ(Call("getserverversion"), "9.3.2");
  // Clears ErrAnswers, so the next answer tests the missing content type alone.
  f = {};
  f.NoContentType = true;
  Server->SetFaults(f);
  EXPECT_EQ(Call("getserverversion"), "9.3.2");
}

TEST_F(GWAPITest, AnswersOneByteAtATimeAndOverTls) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls);
    StartServer(tls);
    Connect(tls);
    GWFaults f;
    f.ByteAtATime = true;
    // No pause between bytes, which keeps the 5000-byte answer quick.
    f.ByteDelayUs = 0;
    Server->SetFaults(f);
    std::string big(5000, 'q');
    std::string sid = Call("loginuser", "ann@example.com", "secret");
    EXPECT_EQ(Call("setusersettings", sid, big), "1");
    EXPECT_EQ(Call("getusersettings", sid), big);
    BEEPClose(Session);
  }
}

// One surplus frame shifts the answers by one: the second call takes "spare" from Buffer, and its
// own answer, +0000, is left for the third call, noop.
TEST_F(GWAPITest, TwoFramesInOneWriteKeepsTheSecond) {
  StartServer();
  Connect();
  GWFaults f;
  f.ExtraFrame = "spare";
  Server->SetFaults(f);
  EXPECT_EQ(Call("getserverversion"), "9.3.2");
  EXPECT_EQ(Session.Buffer.find("RPY 0 0 . "), 0u) << "the following frame waits in Buffer";
  EXPECT_EQ(Call("getservertimezone"), "spare") << "whatever frame comes next is the answer";
  EXPECT_EQ(Call("noop"), "+0000");
}

// Each fault ends the call with False, an empty result and a closed socket;
// further calls fail at once without sending.
TEST_F(GWAPITest, FaultsEndInACleanFalse) {
  // Each lambda is called on the spot to build a GWFaults with one field changed. The two rows
  // that depend on the read limit use 30 ms, far below the 2000 ms answer delay; the others keep
  // the long limit.
  const struct {
    const char* name;
    GWFaults faults;
    uint32_t timeoutMs;
  } cases[] = {
      {"closed instead of answering", [] { GWFaults f; f.CloseAfterFrames = 1; return f; }(), 10000},
      {"no answer within the read limit", [] { GWFaults f; f.SilentAfterCommand = true; return f; }(), 30},
      {"answer later than the read limit", [] { GWFaults f; f.AnswerDelayMs = 2000; return f; }(), 30},
      {"size not a number", [] { GWFaults f; f.Malformed = GWMalformed::SizeNotNumber; return f; }(), 10000},
      {"negative size", [] { GWFaults f; f.Malformed = GWMalformed::NegativeSize; return f; }(), 10000},
      {"size above 2^31 - 1", [] { GWFaults f; f.Malformed = GWMalformed::SizeTooLarge; return f; }(), 10000},
      {"bad trailer", [] { GWFaults f; f.Malformed = GWMalformed::BadTrailer; return f; }(), 10000},
      {"no line end", [] { GWFaults f; f.Malformed = GWMalformed::NoLineEnd; return f; }(), 10000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartServer();
    GWFaults f = c.faults;
    if (f.CloseAfterFrames < 0) {
      Connect();
      Server->SetFaults(f);
    } else {
      Server->SetFaults(f);  // the greeting is the one frame written
      Connect();
    }
    // Shortened after Connect, so the 30 ms limit applies to the calls and not to the greeting.
    BEEPReadTimeoutMs = c.timeoutMs;
    std::string result = "stale";
    EXPECT_FALSE(GWAPICall(Session, result, "getserverversion", "", "", "", ""));
    EXPECT_EQ(result, "");
    // Fatal, because the next line dereferences the socket. A failed call keeps the socket object,
    // unlike a failed connect, which leaves it null.
    ASSERT_TRUE(Session.Socket);
    EXPECT_FALSE(Session.Socket->Connected);
    EXPECT_TRUE(Session.Connected) << "only BEEPClose zeroes the record";
    // Taken as a baseline instead of a fixed number, so the rows need not agree on whether the
    // first command was recorded.
    size_t before = Server->Commands().size();
    EXPECT_FALSE(GWAPICall(Session, result, "noop", "", "", "", ""));
    Server->Stop();
    EXPECT_EQ(Server->Commands().size(), before) << "nothing sent after the failure";
    BEEPClose(Session);
    BEEPReadTimeoutMs = 10000;
  }
}

// ---- proxies -------------------------------------------------------------------


TEST_F(GWAPITest, ThroughTinyproxyPlainAndTls) {
  test::TinyProxy proxy("pxuser", "px-pass");
  ASSERT_TRUE(proxy.Accepts());
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls);
    StartServer(tls);
    // The server text has no port: CONNECT names it with the given port.
    ASSERT_TRUE(BEEPConnect("127.0.0.1", Server->Port(), Session, tls, true, "127.0.0.1", proxy.Port, "pxuser",
                            "px-pass"));
    EXPECT_EQ(Session.Host, Local());
    EXPECT_EQ(Call("getserverversion"), "9.3.2");
    // The CONNECT exchange does not count towards BEEP sequence numbers: the value is the same 52
    // as without a proxy.
    EXPECT_EQ(Server->Commands().at(0).SeqNo, 52);
    BEEPClose(Session);
  }
  // A fresh server starts with no accepted connections, so the zero at the end shows that neither
  // refused attempt reached it.
  StartServer();
  EXPECT_FALSE(BEEPConnect(Local(), 5229, Session, false, true, "127.0.0.1", proxy.Port, "pxuser", "wrong"))
      << "tinyproxy refuses with 407";
  EXPECT_FALSE(Session.Socket);
  EXPECT_FALSE(BEEPConnect(Local(), 5229, Session, false, true, "127.0.0.1", proxy.Port, "", ""));
  EXPECT_EQ(Server->Accepted(), 0);
}

// Compares the CONNECT request byte for byte. Without user and password there is no authorization
// line; a user alone still gets the colon, "ann:" giving YW5uOg==. A colon inside the password is
// kept, "ann:pw:x" giving YW5uOnB3Ong=. A host that already names a port goes out unchanged.
TEST_F(GWAPITest, ProxyRequestTexts) {
  StartServer();
  ConnectProxy proxy(ConnectProxy::Options{});
  ASSERT_TRUE(proxy.Start());
  std::string port = std::to_string(Server->Port());
  std::string proxyText = "127.0.0.1:" + std::to_string(proxy.Port());
  const struct {
    std::string host;
    std::string user, password;
    std::string request;
  } cases[] = {
      {"127.0.0.1", "", "", "CONNECT 127.0.0.1:" + port + " HTTP/1.0\r\n\r\n"},
      {"127.0.0.1", "ann", "", "CONNECT 127.0.0.1:" + port + " HTTP/1.0\r\nProxy-Authorization: Basic YW5uOg==\r\n\r\n"},
      {"localhost:" + port, "ann", "pw:x", "CONNECT localhost:" + port +
                                               " HTTP/1.0\r\nProxy-Authorization: Basic YW5uOnB3Ong=\r\n\r\n"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.request);
    // A port in the proxy text overrides the given proxy port.
    ASSERT_TRUE(BEEPConnect(c.host, Server->Port(), Session, false, true, proxyText, 1, c.user, c.password));
    // One proxy serves all rows and keeps its requests, so entry i belongs to row i.
    EXPECT_EQ(proxy.Requests().at(i), c.request);
    EXPECT_EQ(Call("noop"), "1");
    BEEPClose(Session);
  }
}

// Bytes read beyond the end of the proxy's header already belong to the BEEP stream and must be
// kept for the greeting. The extra header line is 13 + 600 + 2 = 615 bytes, so the header's end
// lies past the second 255-byte piece.
TEST_F(GWAPITest, ProxyAnswerFollowedByTheGreetingInOneWrite) {
  StartServer();
  ConnectProxy::Options o;
  o.CoalesceFirstBytes = true;
  o.ExtraHeaders = "Proxy-Agent: " + std::string(600, 'p') + "\r\n";  // read in several 255-byte pieces
  ConnectProxy proxy(o);
  ASSERT_TRUE(proxy.Start());
  ASSERT_TRUE(BEEPConnect(Local(), 5229, Session, false, true, "127.0.0.1", proxy.Port(), "", ""));
  EXPECT_EQ(Call("getserverversion"), "9.3.2");
}

TEST_F(GWAPITest, ProxyErrorsFailTheConnectAtOnce) {
  StartServer();
  // The first three rows answer with something other than a 200 status, the third not even HTTP.
  // ClosePartHeader pairs a good status with a header that never ends, so 200 alone is not enough
  // for success.
  const struct {
    ConnectProxy::Mode mode;
    const char* status;
  } cases[] = {{ConnectProxy::Mode::Tunnel, "HTTP/1.0 407 Proxy Authentication Required"},
               {ConnectProxy::Mode::Tunnel, "HTTP/1.1 502 Bad Gateway"},
               {ConnectProxy::Mode::Tunnel, "SSH-2.0-OpenSSH"},
               {ConnectProxy::Mode::CloseBeforeAnswer, ""},
               {ConnectProxy::Mode::ClosePartHeader, "HTTP/1.0 200 OK"},
               // refused at the status line, before the header ends: no wait for more
               {ConnectProxy::Mode::HoldPartHeader, "HTTP/1.0 403 Forbidden"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    ConnectProxy::Options o;
    o.Behaviour = c.mode;
    o.StatusLine = c.status;
    ConnectProxy proxy(o);
    ASSERT_TRUE(proxy.Start());
    EXPECT_FALSE(BEEPConnect(Local(), 5229, Session, false, true, "127.0.0.1", proxy.Port(), "", ""));
    EXPECT_FALSE(Session.Socket);
    EXPECT_FALSE(Session.Connected);
  }
  // Checked once after the loop: none of the rows led to a connection at the server.
  EXPECT_EQ(Server->Accepted(), 0);
}

}  // namespace
}  // namespace qz
