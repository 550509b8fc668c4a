// The loopback groupware server seen from a raw socket client: greeting,
// framing, command decoding, the session commands, TLS start, the record of
// received frames, the fault switches and the gwserver program.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "support/TestUtil.h"
#include "testsupport/ConnectProxy.h"
#include "testsupport/GWServer.h"
#include "testsupport/GWWire.h"
#include "QZTestPaths.h"

namespace qz::gwserver {
namespace {

// A blocking client socket speaking raw BEEP frames, optionally over TLS.
class RawClient {
 public:
  // The result of connect is stored, not checked here; if it failed, the first read or send fails
  // in the test that uses the client.
  explicit RawClient(uint16_t port) {
    Fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Connected = ::connect(Fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    // When the ten seconds run out, the receive fails, so a test whose answer never comes ends
    // with a failed read and does not hang.
    timeval tv{10, 0};  // a bound for a broken test only
    setsockopt(Fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  // SSL_set_fd leaves the socket in the caller's hands, so it is closed here in the TLS case as
  // well.
  ~RawClient() {
    if (Ssl) SSL_free(Ssl);
    if (Ctx) SSL_CTX_free(Ctx);
    ::close(Fd);
  }
  // A partial write counts as failure; nothing is sent again.
  bool Send(const std::string& data) {
    if (Ssl) return SSL_write(Ssl, data.data(), int(data.size())) == int(data.size());
    // Without MSG_NOSIGNAL, writing to a connection the server has closed could raise SIGPIPE and
    // end the whole test program.
    return ::send(Fd, data.data(), data.size(), MSG_NOSIGNAL) == ssize_t(data.size());
  }
  // Raw receive; 0 on close.
  ssize_t Recv(char* buf, size_t len) {
    if (Ssl) return SSL_read(Ssl, buf, int(len));
    return ::recv(Fd, buf, len, 0);
  }
  // Next frame; False on close, error or a malformed frame.
  bool ReadFrame(Frame& f) {
    std::string error;
    char buf[4096];
    while (true) {
      // The reader is asked before the socket, because one receive may have brought several
      // frames; receiving first could wait for bytes that are already here.
      auto st = Reader.Next(f, error);
      if (st == FrameReader::Status::Ready) return true;
      if (st == FrameReader::Status::Error) return false;
      ssize_t n = Recv(buf, sizeof buf);
      // Covers a close, an error and the receive timeout alike.
      if (n <= 0) return false;
      // Counts receives, not frames, so a test can see that the bytes came in many pieces.
      ++Receives;
      Reader.Feed(buf, size_t(n));
    }
  }
  // Returns once the server closes or the receive fails, so it suits connections the server is set
  // to end; otherwise it waits for the timeout.
  std::string ReadAll() {
    std::string all;
    char buf[4096];
    ssize_t n;
    while ((n = Recv(buf, sizeof buf)) > 0) all.append(buf, size_t(n));
    return all;
  }
  bool SendFrame(const std::string& type, const std::string& ct, const std::string& body) {
    // Without a content type the payload is the body and a line end, with no header and no blank
    // line, which is how a test sends a command lacking a MIME header.
    std::string payload = ct.empty() ? body + "\r\n" : "Content-Type: " + ct + "\r\n\r\n" + body + "\r\n";
    std::string f = BuildFrame(type, 0, 0, '.', Seq, payload);
    // Sequence numbers count payload bytes, not frames. The greeting answer is 34 bytes of header
    // line, 4 of line ends, 12 of body and 2 at the end, so the next frame starts at 52.
    Seq += int64_t(payload.size());
    return Send(f);
  }
  // Reads the greeting and answers it.
  bool Greet(Frame& greeting) {
    // Reads first and answers after; without a greeting from the server nothing is sent.
    return ReadFrame(greeting) && SendFrame("RPY", "application/beep+xml", "<greeting />");
  }
  // Sends one command, reads its answer body (false on transport failure).
  bool Call(const std::string& cmd, const std::array<std::string, 4>& p, std::string& body, std::string* type = nullptr) {
    // The message number is 0 each time, so a call must read its answer before the next one goes
    // out.
    if (!SendFrame("MSG", "application/norvane-calendar", BuildCommand(cmd, p))) return false;
    Frame f;
    if (!ReadFrame(f)) return false;
    std::string ct;
    SplitPayload(f.Payload, ct, body);
    // An ERR answer still returns true here; a test that cares about the frame type has to ask for
    // it.
    if (type) *type = f.Type;
    return true;
  }
  bool StartTLS() {
    if (!SendFrame("MSG", "application/beep+xml",
                   "<start number=\"1\"><profile uri=\"http://iana.org/beep/TLS\"><![CDATA[<ready />]]></profile></start>"))
      return false;
    Frame reply;
    // A refusal ends here, before any TLS object exists, so the client goes on in plain text.
    if (!ReadFrame(reply) || reply.Type != "RPY" || reply.Payload.find("<proceed") == std::string::npos) return false;
    Ctx = SSL_CTX_new(TLS_client_method());
    // From this assignment on, Send and Recv go through TLS, which is why it comes only after the
    // plain "proceed" answer has been read.
    Ssl = SSL_new(Ctx);
    SSL_set_fd(Ssl, Fd);
    if (SSL_connect(Ssl) != 1) return false;
    // The session starts over inside TLS: numbering returns to 0 and both sides greet again. The
    // reset has to precede Greet, which sends the first frame under the new numbering.
    Seq = 0;
    Frame greeting;
    return Greet(greeting);
  }

  int Fd = -1;
  bool Connected = false;
  // Sequence number of the next frame to send.
  int64_t Seq = 0;
  int Receives = 0;
  // Keeps bytes left over from one receive for the next ReadFrame.
  FrameReader Reader;
  SSL_CTX* Ctx = nullptr;
  // Null until StartTLS; it decides between the plain and the TLS path in Send and Recv.
  SSL* Ssl = nullptr;
};

// The server is not started in SetUp, because the tests differ in whether TLS is offered; each
// calls StartServer first.
class GWServerTest : public ::testing::Test {
 protected:
  void StartServer(bool tls = false) {
    GWServerOptions o;
    o.OfferTLS = tls;
    Server = std::make_unique<GWServer>(o);
    Server->WithStore([](GWStore& s) {
      // The password holds a semicolon, which separates the fields of a command, and a non-ASCII
      // letter, so a login works only if the fields are encoded and decoded correctly. The third
      // value is the SID that the WI-SID login uses.
      s.AddUser("ann@example.com", "pw;ä", "S-1-5-21-1");
      return 0;
    });
    std::string error;
    ASSERT_TRUE(Server->Start(&error)) << error;
  }
  std::unique_ptr<GWServer> Server;
};

// ---- wire helpers -----------------------------------------------------------

TEST(GWWire, FrameReaderAtEverySplitPoint) {
  // The second frame is the awkward one: no payload at all, the "*" mark and message number 3. Its
  // 52 is the payload length of the first frame.
  std::string stream = BuildFrame("RPY", 0, 0, '.', 0, MimePayload("application/beep+xml", "<greeting />")) +
                       BuildFrame("MSG", 0, 3, '*', 52, "");
  // Runs from 0 to the full length inclusive, so the first or the second part is empty at the
  // ends, and an empty feed must do no harm.
  for (size_t split = 0; split <= stream.size(); ++split) {
    SCOPED_TRACE(split);
    FrameReader r;
    std::vector<Frame> got;
    std::string error;
    for (auto part : {stream.substr(0, split), stream.substr(split)}) {
      r.Feed(part.data(), part.size());
      Frame f;
      FrameReader::Status st;
      while ((st = r.Next(f, error)) == FrameReader::Status::Ready) got.push_back(f);
      // After the complete frames are taken, the reader must ask for more bytes; a frame cut in
      // the middle is not an error.
      ASSERT_NE(st, FrameReader::Status::Error) << error;
    }
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].Payload, "Content-Type: application/beep+xml\r\n\r\n<greeting />\r\n");
    EXPECT_EQ(got[1].Type, "MSG");
    EXPECT_EQ(got[1].MsgNo, 3);
    EXPECT_EQ(got[1].More, '*');
    EXPECT_EQ(got[1].SeqNo, 52);
    EXPECT_EQ(got[1].Payload, "");
  }
}

TEST(GWWire, FrameReaderRejectsMalformedFrames) {
  // Each text breaks one rule: a size that is no number, is negative or has a leading zero, a
  // wrong trailer, a missing field, an unknown type, a bad continuation mark, a double space, or a
  // line end without CR. 2147483648 is one more than a signed 32-bit number holds and has to fail
  // on the header alone, as no payload follows.
  const char* cases[] = {
      "RPY 0 0 . 0 2x\r\nabEND\r\n", "RPY 0 0 . 0 -2\r\nabEND\r\n", "RPY 0 0 . 0 2147483648\r\n",
      "RPY 0 0 . 0 2\r\nabENX\r\n",  "RPY 0 0 . 0\r\nabEND\r\n",    "XYZ 0 0 . 0 2\r\nabEND\r\n",
      "RPY 0 0 ? 0 2\r\nabEND\r\n",  "RPY 0 0 . 0 02\r\nabEND\r\n", "RPY  0 0 . 0 2\r\nabEND\r\n",
      "RPY 0 0 . 0 2\nabEND\r\n"};
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    FrameReader r;
    r.Feed(c, std::strlen(c));
    Frame f;
    std::string error;
    EXPECT_EQ(r.Next(f, error), FrameReader::Status::Error);
  }
  FrameReader r;
  // These 600 bytes hold no line end; the reader must give up instead of collecting more.
  std::string junk(600, 'A');
  r.Feed(junk.data(), junk.size());
  Frame f;
  std::string error;
  EXPECT_EQ(r.Next(f, error), FrameReader::Status::Error) << "a header line without end is bounded";
}

TEST(GWWire, CommandFieldsRoundTripAndRejectBadFields) {
  // Covers the separator itself, a two-byte letter, a NUL, a byte that is not valid UTF-8, and an
  // empty field. The length 4 keeps the NUL from ending the string.
  std::array<std::string, 4> p = {"a;b", std::string("\xc3\xa4\x00\xff", 4), "", "x"};
  std::string body = BuildCommand("noop", {});
  // "noop" in Base64, then four separators, which are there even when the parameters are empty.
  EXPECT_EQ(body, "bm9vcA==;;;;");
  std::string cmd;
  std::array<std::string, 4> got;
  // The line end that closes a payload is added here, and splitting must ignore it.
  ASSERT_TRUE(SplitCommand(BuildCommand("addevent", p) + "\r\n", cmd, got));
  EXPECT_EQ(cmd, "addevent");
  EXPECT_EQ(got, p);
  // In turn: one separator too few, one too many, padding cut short, a character outside the
  // alphabet, and padding in the middle.
  for (const char* bad : {"bm9vcA==;;;", "bm9vcA==;;;;;", "bm9vcA=;;;;", "bm9v*A==;;;;", "b=9vcA==;;;;"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(SplitCommand(bad, cmd, got));
  }
}

TEST(GWWire, TableAndUrlEncoding) {
  // A space and "&" are encoded, while "/", "_", "-" and "." stay as they are.
  EXPECT_EQ(TableText({"GRP_ID", "GrpTitle"}, {{"1", "Team A&B"}, {"2", "x/y_z-1.0"}}),
            "GRP_ID&GrpTitle\r\n1&Team%20A%26B\r\n2&x/y_z-1.0\r\n");
  // "+" reads as a space and %2B as a plus sign; %zz is no valid escape and is kept literally.
  EXPECT_EQ(UrlDecode("a+b%2Bc%zz"), "a b+c%zz");
}

// ---- sessions -----------------------------------------------------------------

TEST_F(GWServerTest, GreetsAndAnswersSessionCommands) {
  StartServer();
  RawClient c(Server->Port());
  Frame g;
  ASSERT_TRUE(c.Greet(g));
  EXPECT_EQ(g.Type, "RPY");
  EXPECT_EQ(g.SeqNo, 0);
  EXPECT_EQ(g.Payload, "Content-Type: application/beep+xml\r\n\r\n<greeting />\r\n");
  // The store is changed while the server runs and a client is connected; the next commands must
  // already answer the new values.
  Server->WithStore([](GWStore& s) {
    s.Version = "9.3.5";
    s.TimeZone = "+0130";
    s.GlobalSettings = "<settings><update><url>http://x/a.zip</url></update></settings>";
    return 0;
  });
  std::string body, type;
  ASSERT_TRUE(c.Call("getserverversion", {}, body, &type));
  EXPECT_EQ(type, "RPY");
  EXPECT_EQ(body, "9.3.5");
  ASSERT_TRUE(c.Call("getservertimezone", {}, body));
  EXPECT_EQ(body, "+0130");
  // Without a session the command answers the global settings, not those of a user.
  ASSERT_TRUE(c.Call("getusersettings", {}, body));
  EXPECT_EQ(body, "<settings><update><url>http://x/a.zip</url></update></settings>");
  // A wrong password is an ordinary answer with an empty body, not a broken call.
  ASSERT_TRUE(c.Call("loginuser", {"ann@example.com", "wrong", "127.0.0.1", ""}, body));
  EXPECT_EQ(body, "");
  // The user name matches without regard to case; the password is the exact one.
  ASSERT_TRUE(c.Call("loginuser", {"ANN@example.com", "pw;ä", "127.0.0.1", ""}, body));
  std::string sid = body;
  EXPECT_FALSE(sid.empty());
  ASSERT_TRUE(c.Call("getusersettings", {sid, "", "", ""}, body));
  // A user with nothing stored gets an empty settings element.
  EXPECT_EQ(body, "<settings />");
  ASSERT_TRUE(c.Call("setusersettings", {sid, "<settings><rules>a;b</rules></settings>", "", ""}, body));
  EXPECT_EQ(body, "1");
  ASSERT_TRUE(c.Call("getusersettings", {sid, "", "", ""}, body));
  EXPECT_EQ(body, "<settings><rules>a;b</rules></settings>");
  ASSERT_TRUE(c.Call("noop", {}, body));
  ASSERT_TRUE(c.Call("logoutuser", {sid, "", "", ""}, body));
  EXPECT_EQ(body, "1");
  ASSERT_TRUE(c.Call("setusersettings", {sid, "<x/>", "", ""}, body));
  EXPECT_EQ(body, "0") << "the session ended at logout";
  ASSERT_TRUE(c.Call("getusersettings", {sid, "", "", ""}, body));
  // A session that has ended gets an empty answer, not the global settings that an empty session
  // id gets.
  EXPECT_EQ(body, "");

  // The greeting answer and twelve commands make 13 frames.
  ASSERT_TRUE(Server->WaitReceived(13));
  auto all = Server->Received();
  ASSERT_EQ(all.size(), 13u);
  EXPECT_EQ(all[0].Type, "RPY");
  EXPECT_EQ(all[0].Body, "<greeting />");
  EXPECT_FALSE(all[0].IsCommand);
  for (const auto& r : all) {
    SCOPED_TRACE(r.Command);
    // Compares the number the client sent with the one the server worked out for that point of the
    // stream.
    EXPECT_EQ(r.SeqNo, r.ExpectedSeqNo);
    EXPECT_EQ(r.Connection, 1);
  }
  auto cmds = Server->Commands();
  EXPECT_EQ(cmds[0].Command, "getserverversion");
  EXPECT_EQ(cmds[0].ContentType, "application/norvane-calendar");
  EXPECT_EQ(cmds[0].Body, BuildCommand("getserverversion", {}));
  // The commands leave out the greeting, so index 4 is the second login: version, time zone,
  // settings, failed login, login.
  EXPECT_EQ(cmds[4].Params[1], "pw;ä");
}

// The digests are computed here with Python's hmac and hashlib.
TEST_F(GWServerTest, AuthenticateChecksChallengeDigests) {
  StartServer();
  RawClient c(Server->Port());
  Frame g;
  ASSERT_TRUE(c.Greet(g));
  std::string challenge, body;
  ASSERT_TRUE(c.Call("authenticatechallenge", {}, challenge));
  ASSERT_GE(challenge.size(), 4u);
  // The key is the password and the message the challenge, passed on one input with a newline
  // between them; the script splits there and expects exactly two parts.
  std::string hmac = test::RunPython(
      "import hmac,hashlib,sys\nk,m=sys.stdin.buffer.read().split(b'\\n')\n"
      "print(hmac.new(k,m,hashlib.md5).hexdigest(),end='')",
      "pw;ä\n" + challenge);
  // This digest has no key: it is the SHA-1 of the challenge followed directly by the SID.
  std::string sha = test::RunPython(
      "import hashlib,sys\nprint(hashlib.sha1(sys.stdin.buffer.read()).hexdigest(),end='')",
      challenge + "S-1-5-21-1");
  // The order matters. The first two rows send each digest under the wrong mode and must fail
  // without using up the challenge; the third succeeds and uses it up, so the same digest fails in
  // the fourth.
  const struct {
    std::string digest, mode;
    bool ok;
  } cases[] = {{sha, "", false}, {hmac, "WI-SID", false}, {hmac, "", true}, {hmac, "", false} /* challenge used up */};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.digest + " " + k.mode);
    ASSERT_TRUE(c.Call("authenticate", {"ann@example.com", k.digest, "127.0.0.1", k.mode}, body));
    EXPECT_EQ(!body.empty(), k.ok);
  }
  // The successful login consumed the old challenge, so the SID login needs a new one and a digest
  // made from it.
  ASSERT_TRUE(c.Call("authenticatechallenge", {}, challenge));
  sha = test::RunPython("import hashlib,sys\nprint(hashlib.sha1(sys.stdin.buffer.read()).hexdigest(),end='')",
                        challenge + "S-1-5-21-1");
  ASSERT_TRUE(c.Call("authenticate", {"ann@example.com", sha, "127.0.0.1", "WI-SID"}, body));
  EXPECT_FALSE(body.empty());
  Server->WithStore([](GWStore& s) {
    // With a fixed challenge the answer can be known in advance.
    s.FixedChallenge = "ab";
    return 0;
  });
  ASSERT_TRUE(c.Call("authenticatechallenge", {}, challenge));
  EXPECT_EQ(challenge, "ab");
}

TEST_F(GWServerTest, UnknownOrMalformedCommandsGetErrFrames) {
  StartServer();
  RawClient c(Server->Port());
  Frame g;
  ASSERT_TRUE(c.Greet(g));
  std::string body, type;
  // The call itself succeeds, since an answer came; the refusal shows in the frame type.
  ASSERT_TRUE(c.Call("nosuchcommand", {}, body, &type));
  EXPECT_EQ(type, "ERR");
  ASSERT_TRUE(c.SendFrame("MSG", "application/norvane-calendar", "bm9vcA==;;;"));
  Frame f;
  ASSERT_TRUE(c.ReadFrame(f));
  EXPECT_EQ(f.Type, "ERR");
  // A command frame without any MIME header is still a command.
  ASSERT_TRUE(c.SendFrame("MSG", "", "bm9vcA==;;;;"));
  ASSERT_TRUE(c.ReadFrame(f));
  EXPECT_EQ(f.Type, "RPY");
  ASSERT_TRUE(Server->WaitReceived(4));
  auto r = Server->Received();
  // Index 0 is the greeting and 1 the unknown command. The frame that could not be split is
  // recorded too, but not as a command.
  EXPECT_FALSE(r[2].IsCommand);
  EXPECT_TRUE(r[3].IsCommand);
  EXPECT_EQ(r[3].ContentType, "");
  EXPECT_EQ(r[3].Command, "noop");
}

TEST_F(GWServerTest, TlsStartThenCommandsOverTls) {
  StartServer(true);
  RawClient c(Server->Port());
  Frame g;
  ASSERT_TRUE(c.Greet(g));
  EXPECT_NE(g.Payload.find("<profile uri='http://iana.org/beep/TLS' />"), std::string::npos);
  ASSERT_TRUE(c.StartTLS());
  std::string body;
  ASSERT_TRUE(c.Call("getserverversion", {}, body));
  // The version a store has when no test sets one.
  EXPECT_EQ(body, "9.3.2");
  // The greeting, the start request, the greeting over TLS and one command make 4.
  ASSERT_TRUE(Server->WaitReceived(4));
  auto r = Server->Received();
  ASSERT_EQ(r.size(), 4u);
  EXPECT_FALSE(r[1].OverTLS);
  // Finding the text at position 0 is a "starts with" test.
  EXPECT_EQ(r[1].Body.rfind("<start", 0), 0u);
  EXPECT_TRUE(r[2].OverTLS);
  EXPECT_EQ(r[2].SeqNo, 0) << "sequence numbers start again after TLS";
  EXPECT_TRUE(r[3].IsCommand);
  EXPECT_EQ(r[3].SeqNo, r[3].ExpectedSeqNo);
}

TEST_F(GWServerTest, TlsStartRefusedWhenNotOffered) {
  StartServer(false);
  RawClient c(Server->Port());
  Frame g;
  ASSERT_TRUE(c.Greet(g));
  EXPECT_EQ(g.Payload.find("TLS"), std::string::npos);
  EXPECT_FALSE(c.StartTLS());
}

// ---- faults -------------------------------------------------------------------

TEST_F(GWServerTest, CloseAfterFrames) {
  StartServer();
  GWFaults f;
  // With 0 the server closes before its greeting, so the client reads nothing.
  f.CloseAfterFrames = 0;
  Server->SetFaults(f);
  {
    RawClient c(Server->Port());
    EXPECT_EQ(c.ReadAll(), "");
  }
  // Two frames from the server are allowed: its greeting and the first answer. The second call
  // then finds the connection closed.
  f.CloseAfterFrames = 2;
  Server->SetFaults(f);
  RawClient c(Server->Port());
  Frame g;
  ASSERT_TRUE(c.Greet(g));
  std::string body;
  EXPECT_TRUE(c.Call("noop", {}, body));
  EXPECT_FALSE(c.Call("noop", {}, body));
}

TEST_F(GWServerTest, ErrAnswersDelayNoContentTypeAndSilence) {
  StartServer();
  RawClient c(Server->Port());
  Frame g;
  ASSERT_TRUE(c.Greet(g));
  GWFaults f;
  // The answer keeps its normal body and only the frame type changes, as the checks below show.
  f.ErrAnswers = true;
  f.AnswerDelayMs = 20;
  Server->SetFaults(f);
  std::string body, type;
  ASSERT_TRUE(c.Call("getserverversion", {}, body, &type));
  EXPECT_EQ(type, "ERR");
  EXPECT_EQ(body, "9.3.2");
  // Resets the earlier switches, which would otherwise stay on; SetFaults replaces the whole set,
  // also for a connection that is already open.
  f = {};
  f.NoContentType = true;
  Server->SetFaults(f);
  ASSERT_TRUE(c.SendFrame("MSG", "application/norvane-calendar", BuildCommand("getserverversion", {})));
  Frame a;
  ASSERT_TRUE(c.ReadFrame(a));
  // The header is empty but its closing blank line remains, so the payload starts with CR LF. The
  // raw frame is read here because Call would split that part off.
  EXPECT_EQ(a.Payload, "\r\n9.3.2\r\n");
  f = {};
  f.SilentAfterCommand = true;
  Server->SetFaults(f);
  ASSERT_TRUE(c.SendFrame("MSG", "application/norvane-calendar", BuildCommand("noop", {})));
  pollfd p{c.Fd, POLLIN, 0};
  // 0 means the 50 ms passed with nothing to read. A closed connection would make the socket
  // readable, so this also shows that the server kept it open.
  EXPECT_EQ(::poll(&p, 1, 50), 0) << "no answer comes";
}

TEST_F(GWServerTest, ByteAtATimeAndTwoFramesInOneWrite) {
  StartServer();
  GWFaults f;
  f.ByteAtATime = true;
  f.ExtraFrame = "spare";
  // Set before connecting, so the faults already apply to the greeting.
  Server->SetFaults(f);
  RawClient c(Server->Port());
  Frame g, extra;
  ASSERT_TRUE(c.Greet(g));
  EXPECT_EQ(g.Payload, "Content-Type: application/beep+xml\r\n\r\n<greeting />\r\n");
  ASSERT_TRUE(c.ReadFrame(extra));
  EXPECT_EQ(extra.Payload, "Content-Type: application/norvane-calendar\r\n\r\nspare\r\n");
  // The spare frame continues the server's numbering where the greeting's payload ended, at 52.
  EXPECT_EQ(extra.SeqNo, int64_t(g.Payload.size()));
  EXPECT_GT(c.Receives, 2) << "bytes came in many receives";
  EXPECT_EQ(Server->Faults().ExtraFrame, "") << "the spare frame is sent once";
}

TEST_F(GWServerTest, MalformedFramesOnTheWire) {
  StartServer();
  const struct {
    GWMalformed kind;
    const char* header;  // expected start of the first line, or of the bytes
  } cases[] = {{GWMalformed::SizeNotNumber, "RPY 0 0 . 0 "},
               {GWMalformed::NegativeSize, "RPY 0 0 . 0 -5\r\n"},
               {GWMalformed::SizeTooLarge, "RPY 0 0 . 0 2147483648\r\n"},
               {GWMalformed::BadTrailer, "RPY 0 0 . 0 "},
               {GWMalformed::NoLineEnd, "AAAA"}};
  for (const auto& k : cases) {
    SCOPED_TRACE(int(k.kind));
    GWFaults f;
    f.Malformed = k.kind;
    // Makes the server close after the one broken frame, so that ReadAll can return.
    f.CloseAfterFrames = 1;
    Server->SetFaults(f);
    RawClient c(Server->Port());
    std::string all = c.ReadAll();
    EXPECT_EQ(all.rfind(k.header, 0), 0u) << all.substr(0, 40);
    FrameReader r;
    r.Feed(all.data(), all.size());
    Frame fr;
    std::string error;
    // Either an error or a wait for more bytes will do, as long as no complete frame comes out.
    EXPECT_NE(r.Next(fr, error), FrameReader::Status::Ready);
    if (k.kind == GWMalformed::BadTrailer) {
      // The size is right in this case, so the fault can be seen only in the last bytes.
      EXPECT_EQ(all.substr(all.size() - 5), "ENX\r\n");
    }
    if (k.kind == GWMalformed::SizeNotNumber) {
      EXPECT_NE(all.find("x\r\n"), std::string::npos);
    }
  }
}

// ---- data file, program, proxy -----------------------------------------------

TEST(GWStore, LoadTextFillsTheStoreAndNamesBadLines) {
  GWStore s;
  std::string error;
  // The challenge line has no value and still sets the fixed challenge. The group title is the
  // rest of its line, spaces included, and the last line ends in CR LF.
  ASSERT_TRUE(s.LoadText("# sample\nversion 9.3.3\ntimezone -0500\nchallenge\nuser bob@x.org secret S-1\n"
                         "settings bob@x.org <settings><a/></settings>\ngroup G1 bob@x.org L1 Team Bob\n"
                         "member G1 eve@x.org 3\nfolder G1 E Events\\Projects\n"
                         "event G1 EV1 EvnClass=E&EvnTitle=Team%20meeting&\r\n",
                         error))
      << error;
  EXPECT_EQ(s.Version, "9.3.3");
  EXPECT_EQ(s.TimeZone, "-0500");
  ASSERT_TRUE(s.FixedChallenge);
  EXPECT_EQ(*s.FixedChallenge, "");
  // Users are found without regard to case, and so are field names, as with "evntitle" below.
  ASSERT_NE(s.FindUser("BOB@x.org"), nullptr);
  EXPECT_EQ(s.FindUser("bob@x.org")->SID, "S-1");
  EXPECT_EQ(*s.FindUser("bob@x.org")->Settings, "<settings><a/></settings>");
  GWGroup* g = s.FindGroup("G1");
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->Title, "Team Bob");
  EXPECT_EQ(g->Users.at(0).Friend, "3");
  EXPECT_EQ(g->Folders.at(0).Path, "Events\\Projects");
  EXPECT_EQ(g->Events.at("EV1").Fields.Get("evntitle"), "Team meeting");
  EXPECT_FALSE(s.LoadText("user a@b c\nfolder G9 E x\n", error));
  // The first line is good and the second names an unknown group. Counting starts anew with each
  // text, although this store was loaded before.
  EXPECT_EQ(error, "line 2: unknown group G9");
}

TEST(GWServerProgram, ServesUntilTerminated) {
  test::TempDir dir;
  test::WriteFileBytes(dir.File("data.txt"), "version 9.9.9\nuser a@b.c pw\n");
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    // Port 0 lets the system choose a free port; the program prints the one it got, which the test
    // reads below.
    execl(GWSERVER_PROGRAM, "gwserver", "--port", "0", "--data", dir.File("data.txt").c_str(), "--tls", nullptr);
    // Reached only if the program could not be started. _exit skips the exit handlers and buffers
    // copied from the test process.
    _exit(127);
  }
  // With the parent's own copy of the write end closed, a child that dies early gives end of file
  // and not an endless wait.
  close(out[1]);
  FILE* f = fdopen(out[0], "r");
  char line[200] = "";
  // Blocks until the program announces itself, so no sleep is needed before connecting.
  ASSERT_NE(fgets(line, sizeof line, f), nullptr);
  unsigned port = 0;
  ASSERT_EQ(sscanf(line, "gwserver listening on 127.0.0.1:%u (TLS offered)", &port), 1) << line;
  {
    RawClient c{uint16_t(port)};
    Frame g;
    ASSERT_TRUE(c.Greet(g));
    ASSERT_TRUE(c.StartTLS());
    std::string body;
    ASSERT_TRUE(c.Call("getserverversion", {}, body));
    EXPECT_EQ(body, "9.9.9");
    ASSERT_TRUE(c.Call("loginuser", {"a@b.c", "pw", "", ""}, body));
    EXPECT_FALSE(body.empty());
  }
  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // The program must end by itself with status 0 on SIGTERM; being killed by the signal would fail
  // WIFEXITED.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  fclose(f);
  EXPECT_NE(test::RunCommand(std::string(GWSERVER_PROGRAM) + " --bogus").ExitCode, 0);
}

TEST(ConnectProxyTest, RelaysAndRecordsAndMisbehaves) {
  GWServer server;
  ASSERT_TRUE(server.Start());
  std::string connect = "CONNECT 127.0.0.1:" + std::to_string(server.Port()) + " HTTP/1.0\r\n\r\n";
  {
    ConnectProxy::Options o;
    // Sends the proxy's answer together with the first bytes from the server, the case where a
    // client could lose frame bytes behind the header.
    o.CoalesceFirstBytes = true;
    ConnectProxy proxy(o);
    ASSERT_TRUE(proxy.Start());
    RawClient c(proxy.Port());
    ASSERT_TRUE(c.Send(connect));
    std::string got;
    char buf[4096];
    // Reads on until the greeting is in, since one receive need not bring everything.
    while (got.find("<greeting />") == std::string::npos) {
      ssize_t n = c.Recv(buf, sizeof buf);
      ASSERT_GT(n, 0);
      got.append(buf, size_t(n));
    }
    // The first frame has to follow directly on the blank line that ends the proxy's header.
    EXPECT_EQ(got.rfind("HTTP/1.0 200 Connection established\r\n\r\nRPY 0 0 . 0 ", 0), 0u) << got;
    EXPECT_EQ(proxy.Requests().at(0), connect);
  }
  // A full refusal, a close without any answer, and a close after the status line. The last lacks
  // the blank line, so the client sees a header that never ends.
  const struct {
    ConnectProxy::Mode mode;
    const char* status;
    const char* answer;
  } cases[] = {{ConnectProxy::Mode::Tunnel, "HTTP/1.0 407 Proxy Authentication Required",
                "HTTP/1.0 407 Proxy Authentication Required\r\n\r\n"},
               {ConnectProxy::Mode::CloseBeforeAnswer, "", ""},
               {ConnectProxy::Mode::ClosePartHeader, "HTTP/1.0 200 OK", "HTTP/1.0 200 OK\r\n"}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.answer);
    ConnectProxy::Options o;
    o.Behaviour = k.mode;
    o.StatusLine = k.status;
    ConnectProxy proxy(o);
    ASSERT_TRUE(proxy.Start());
    RawClient c(proxy.Port());
    ASSERT_TRUE(c.Send(connect));
    // Comparing up to the close also shows that the proxy ends the connection in each of these
    // cases and passes on nothing from the server.
    EXPECT_EQ(c.ReadAll(), k.answer);
  }
}

}  // namespace
}  // namespace qz::gwserver
