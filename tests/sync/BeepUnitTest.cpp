// The BEEP client: frame building and splitting, frame reading over a socket
// pair at every split point and against malformed input, and whole sessions
// against the loopback groupware server (plain, TLS, faults).
#include "sync/BeepUnit.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <thread>

#include "base/SSLUnit.h"
#include "platform/dynlib/DynLib.h"
#include "support/TestUtil.h"
#include "testsupport/GWServer.h"
#include "testsupport/GWWire.h"

namespace qz {
namespace {

using gwserver::GWFaults;
using gwserver::GWMalformed;
using gwserver::GWServer;
using gwserver::GWServerOptions;

// Keeps a broken test from hanging for the default five minutes.
class ReadTimeoutGuard : public ::testing::Test {
 protected:
  void SetUp() override { BEEPReadTimeoutMs = 10000; }
  // Tests shorten the limit to 200 or 30 milliseconds; restoring the default here keeps that from
  // reaching other tests.
  void TearDown() override { BEEPReadTimeoutMs = BEEPReadTimeoutDefault; }
};

// A session whose socket is one end of a SOCK_SEQPACKET pair: every Write on
// the other end arrives as exactly one receive.
class PairSession {
 public:
  // SOCK_SEQPACKET keeps the borders between writes, which lets a test decide exactly what one
  // receive delivers. SOCK_STREAM is for tests that need an ordinary byte stream, such as TLS.
  explicit PairSession(int type = SOCK_SEQPACKET) {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, sv), 0);
    // One end goes to the session under test. The other stays a bare descriptor that this class
    // closes itself.
    Session.Socket = std::make_unique<TCustomWinSocket>(sv[0]);
    Peer = sv[1];
  }
  ~PairSession() {
    if (Peer >= 0) close(Peer);
  }
  // Expects the whole text to go out in one write, since a partial one would change the split
  // under test.
  void Write(const std::string& bytes) { ASSERT_EQ(write(Peer, bytes.data(), bytes.size()), ssize_t(bytes.size())); }
  void ClosePeer() {
    close(Peer);
    // The -1 tells the destructor that the descriptor is already closed; a second close could hit
    // a descriptor opened since.
    Peer = -1;
  }
  TBEEPSession Session;
  int Peer = -1;
};

// The size field counts the MIME header and the payload but not the trailer. For the greeting that
// is 36 bytes of header line, 2 for the blank line and 14 of payload, so 52, which is also how far
// the sequence number moves. A final frame is marked "." and one with more to follow "*".
TEST(BuildBEEPFrame, LayoutAndSequenceNumbers) {
  const struct {
    const char* type;
    std::string payload, ct;
    int32_t channel, msgNo, seqIn;
    bool final;
    std::string frame;
    int32_t seqOut;
  } cases[] = {
      {"RPY", "<greeting />\r\n", "application/beep+xml", 0, 0, 0, true,
       "RPY 0 0 . 0 52\r\nContent-Type: application/beep+xml\r\n\r\n<greeting />\r\nEND\r\n", 52},
      {"MSG", "body\r\n", "", 0, 0, 52, true, "MSG 0 0 . 52 6\r\nbody\r\nEND\r\n", 58},
      {"MSG", "", "", 3, 7, 100, false, "MSG 3 7 * 100 0\r\nEND\r\n", 100},
      // RFC 3080 sequence numbers run modulo 2^32 and are written unsigned.
      {"MSG", "ab", "", 0, 0, -1, true, "MSG 0 0 . 4294967295 2\r\nabEND\r\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame);
    // Goes in as this frame's number and comes out as the next one's. In the last case -1 is
    // written as 4294967295, and two bytes of payload carry it round to 1.
    int32_t seq = c.seqIn;
    std::string frame;
    BuildBEEPFrame(c.type, c.payload, c.ct, c.channel, c.msgNo, seq, c.final, frame);
    EXPECT_EQ(frame, c.frame);
    EXPECT_EQ(seq, c.seqOut);
  }
}

// The inputs have the form BEEPReadFrame delivers, already without "END" and its line end. The
// line end closing the body is removed too, so "hi" comes back bare.
TEST(SplitBEEPFrame, TypeContentTypeAndBody) {
  const struct {
    std::string frame, type, ct, body;
  } cases[] = {
      {"RPY 0 0 . 0 52\r\nContent-Type: application/beep+xml\r\n\r\n<greeting />\r\n", "RPY", "application/beep+xml",
       "<greeting />"},
      {"ERR 0 0 . 9 40\r\nContent-Type: text/x\r\n\r\n<error code='550'/>\r\n", "ERR", "text/x", "<error code='550'/>"},
      // letter case of the header name ignored, of the value kept; blanks trimmed
      {"RPY 0 0 . 0 9\r\nX-A: 1\r\ncontent-TYPE:  Text/Plain \r\n\r\nhi\r\n", "RPY", "Text/Plain", "hi"},
      // an empty MIME header (RFC 3080 frames without a content type)
      {"RPY 0 0 . 0 7\r\n\r\n9.3.2\r\n", "RPY", "", "9.3.2"},
      {"RPY 0 0 . 0 4\r\n\r\n\r\n", "RPY", "", ""},
      {"RPY  0 0 . 0 4\r\n\r\nx\r\n", "RPY", "", "x"},
      // no blank line at all: the first three bytes are the header text
      {"MSG 0 0 . 0 6\r\nbody\r\n", "MSG", "", " 0 0 . 0 6\r\nbody"},
      {"ab", "ab", "", ""},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame);
    // The frame is split in place and ends up holding the body. Type and content type start as "x"
    // to show that they are overwritten even when the result is empty.
    std::string frame = c.frame, type = "x", ct = "x";
    SplitBEEPFrame(frame, type, ct);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(ct, c.ct);
    EXPECT_EQ(frame, c.body);
  }
}

class BEEPReadFrameTest : public ReadTimeoutGuard {};

TEST_F(BEEPReadFrameTest, FramesSplitAtEveryPointAndTwoInOneReceive) {
  std::string first = "RPY 0 0 . 0 52\r\nContent-Type: application/beep+xml\r\n\r\n<greeting />\r\nEND\r\n";
  std::string second = "ERR 0 0 . 52 7\r\n\r\nbad\r\nEND\r\n";
  std::string stream = first + second;
  // Running from 1 to one short of the length keeps both pieces non-empty. Once the split lies
  // beyond the first frame, the first receive also brings the start of the second, which has to be
  // kept for the next read.
  for (size_t split = 1; split < stream.size(); ++split) {
    SCOPED_TRACE(split);
    PairSession p;
    p.Write(stream.substr(0, split));
    p.Write(stream.substr(split));
    std::string frame;
    ASSERT_TRUE(BEEPReadFrame(p.Session, frame));
    // The reader checks the trailer and strips it; "END" with its line end is five bytes.
    EXPECT_EQ(frame, first.substr(0, first.size() - 5));
    ASSERT_TRUE(BEEPReadFrame(p.Session, frame));
    EXPECT_EQ(frame, second.substr(0, second.size() - 5));
    // Both frames are used up, so nothing may remain that a later read would take for the start of
    // a frame.
    EXPECT_EQ(p.Session.Buffer, "");
  }
  // One byte per receive.
  PairSession p;
  // The 73 bytes of the frame arrive as 73 receives, so the header line, the body and the trailer
  // are each broken up everywhere.
  for (char c : first) p.Write(std::string(1, c));
  std::string frame;
  ASSERT_TRUE(BEEPReadFrame(p.Session, frame));
  EXPECT_EQ(frame + "END\r\n", first);
}

// Long frames, a short one between them, and the caller's frame text reused
// from one read to the next, over a byte stream written in small pieces.
TEST_F(BEEPReadFrameTest, LongFramesArriveInManyReceives) {
  // Builds a frame with an empty MIME header: the size is the body plus 4, for the line end before
  // it and the one after it.
  auto frameOf = [](const std::string& body) {
    std::string payload = "\r\n" + body + "\r\n";
    return "RPY 0 0 . 0 " + std::to_string(payload.size()) + "\r\n" + payload + "END\r\n";
  };
  // The third body ends in the trailer's own text, so a reader that searched for the trailer
  // instead of counting bytes would stop too early. The short and the empty body follow long ones
  // to show that no text is left over in the reused string.
  std::string bodies[] = {std::string(300000, 'z'), "short", std::string(70000, 'y') + "END\r\n", ""};
  std::string stream;
  for (const auto& b : bodies) stream += frameOf(b);
  PairSession p(SOCK_STREAM);
  // Writing needs its own thread: the stream is far longer than a socket buffer need hold, so a
  // writer on this thread could block with nobody reading.
  std::thread writer([&] {
    for (size_t i = 0; i < stream.size(); i += 1500) p.Write(stream.substr(i, 1500));
  });
  std::string frame;
  for (const auto& b : bodies) {
    ASSERT_TRUE(BEEPReadFrame(p.Session, frame));
    std::string type, ct;
    SplitBEEPFrame(frame, type, ct);
    EXPECT_EQ(type, "RPY");
    // The size is compared first, and the text inside EXPECT_TRUE, so that a failure does not
    // print hundreds of thousands of characters.
    EXPECT_EQ(frame.size(), b.size());
    EXPECT_TRUE(frame == b);
  }
  writer.join();
  EXPECT_EQ(p.Session.Buffer, "");
}

// Under TLS with read-ahead (as BEEP sessions read) one socket read takes in
// several records. A frame that ends with its record leaves the next frames
// in the library, not in the socket: the next read must take them from there
// instead of waiting on a socket that stays quiet.
TEST_F(BEEPReadFrameTest, TlsRecordsReadAheadAreNotWaitedFor) {
  std::string error;
  auto* serverCtx = static_cast<SSL_CTX*>(gwserver::MakeTLSServerContext(error));
  ASSERT_NE(serverCtx, nullptr) << error;
  PairSession p(SOCK_STREAM);
  ASSERT_TRUE(CreateSSLContext(BEEPTLSMethod, p.Session.TLSContext, "", false, "", ""));
  // With a 64 KB buffer and read-ahead, one read of the socket can bring in bytes of later frames.
  // The socket then looks empty although data is waiting in the library.
  SSL_CTX_set_read_ahead(p.Session.TLSContext, 1);
  SSL_CTX_set_default_read_buffer_len(p.Session.TLSContext, 65536);
  SSL* server = SSL_new(serverCtx);
  SSL_set_fd(server, p.Peer);
  int accepted = 0;
  // The handshake goes back and forth, so both sides must run at once; SSL_accept would otherwise
  // wait for a client that has not started.
  std::thread handshake([&] { accepted = SSL_accept(server); });
  int32_t started = p.Session.Socket->StartSSL(p.Session.TLSContext);
  // Joined before the assertions: leaving the test with the thread still running would end the
  // program, and "accepted" can be read just after the thread has finished.
  handshake.join();
  ASSERT_GT(started, 0);
  ASSERT_EQ(accepted, 1);
  // Each frame its own record; all of them in the socket before the first read.
  const std::string frames[] = {"RPY 0 1 . 0 7\r\n\r\none\r\nEND\r\n", "RPY 0 2 . 7 7\r\n\r\ntwo\r\nEND\r\n",
                                "RPY 0 3 . 14 40002\r\n\r\n" + std::string(40000, 'x') + "END\r\n",
                                "RPY 0 4 . 40016 8\r\n\r\nfour\r\nEND\r\n"};
  // A TLS record carries at most 16384 bytes, so the third frame, over 40000 bytes long, spans
  // several records, while the short ones fit in one.
  for (const auto& f : frames) ASSERT_EQ(SSL_write(server, f.data(), int(f.size())), int(f.size()));
  BEEPReadTimeoutMs = 200;  // a wrong wait shows as a failed read, not a hang
  for (const auto& f : frames) {
    SCOPED_TRACE(f.substr(0, 9));
    std::string frame;
    ASSERT_TRUE(BEEPReadFrame(p.Session, frame));
    EXPECT_TRUE(frame == f.substr(0, f.size() - 5));
  }
  EXPECT_EQ(p.Session.Buffer, "");
  std::string frame;
  EXPECT_FALSE(BEEPReadFrame(p.Session, frame)) << "nothing more came: the wait limit still holds";
  // Running into the wait limit also closes the socket, as other read failures do.
  EXPECT_FALSE(p.Session.Socket->Connected);
  // The server's TLS objects belong to the test. SSL_set_fd does not hand over the descriptor, so
  // PairSession still closes it.
  SSL_free(server);
  SSL_CTX_free(serverCtx);
}

TEST_F(BEEPReadFrameTest, MalformedFramesEndInFalseAndAClosedSocket) {
  // The size counts from just after the header line, blank line included. The right value for the
  // usual sample is 5; with 3 the reader takes the line end and "a", then finds "bcEND" where the
  // trailer should be.
  const char* cases[] = {
      "RPY 0 0 . 0 5x\r\n\r\nabcEND\r\n",        // size is not a decimal number
      "RPY 0 0 . 0 -5\r\n\r\nabcEND\r\n",        // negative
      "RPY 0 0 . 0 +5\r\n\r\nabcEND\r\n",        // sign
      "RPY 0 0 . 0 0x5\r\n\r\nabcEND\r\n",       // hex prefix
      "RPY 0 0 . 0 2147483648\r\n",              // above 2^31 - 1
      "RPY 0 0 . 0 99999999999999999999\r\n",    // far above
      "RPY 0 0 . 0\r\n\r\nabcEND\r\n",           // no size field
      "RPY 0 0 . 0 5\r\n\r\nabcENX\r\n",         // trailer
      "RPY 0 0 . 0 3\r\n\r\nabcEND\r\n",         // size short by two: trailer misplaced
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    PairSession p;
    p.Write(c);
    // Starts with text in it to show that a failed read empties the caller's string instead of
    // leaving an old frame.
    std::string frame = "stale";
    EXPECT_FALSE(BEEPReadFrame(p.Session, frame));
    EXPECT_EQ(frame, "");
    EXPECT_FALSE(p.Session.Socket->Connected);
    // The peer is still open here; it is the closed socket on the session's side that makes the
    // second read fail.
    EXPECT_FALSE(BEEPReadFrame(p.Session, frame)) << "later reads fail at once";
  }
}

// The peer stays open and sends no line feed, so neither an end of the connection nor a complete
// header line ends the read.
TEST_F(BEEPReadFrameTest, LineWithoutEndIsNotBufferedForever) {
  PairSession p;
  std::string junk(2000, 'A');
  p.Write(junk);
  std::string frame;
  EXPECT_FALSE(BEEPReadFrame(p.Session, frame));
  EXPECT_FALSE(p.Session.Socket->Connected);
}

TEST_F(BEEPReadFrameTest, PeerCloseTimeOutAndNoSocket) {
  {
    PairSession p;
    // Promises 10 bytes and delivers 4, the blank line and "ab", before the connection ends in the
    // middle of the body.
    p.Write("RPY 0 0 . 0 10\r\n\r\nab");
    p.ClosePeer();
    std::string frame;
    EXPECT_FALSE(BEEPReadFrame(p.Session, frame));
    EXPECT_FALSE(p.Session.Socket->Connected);
  }
  {
    // Short because this case really waits the time out: the header line is complete, the peer
    // stays open and no body comes.
    BEEPReadTimeoutMs = 30;
    PairSession p;
    p.Write("RPY 0 0 . 0 10\r\n");
    std::string frame;
    EXPECT_FALSE(BEEPReadFrame(p.Session, frame));
    EXPECT_FALSE(p.Session.Socket->Connected);
  }
  // A record without a socket: reading and sending report failure, but closing counts as success.
  TBEEPSession closed;
  std::string frame = "x";
  EXPECT_FALSE(BEEPReadFrame(closed, frame));
  EXPECT_FALSE(BEEPSendAll(closed, "x", 1));
  EXPECT_FALSE(BEEPSendFrame("x", "MSG", "", closed));
  EXPECT_TRUE(BEEPClose(closed));
}

// The number follows what was built, not what arrived. BEEPSendFrame adds a line end to each body,
// so it runs 52, then 58 after "body", 64 after "lost" and 67 after "x", although the last two
// were not delivered.
TEST_F(BEEPReadFrameTest, SendFrameAdvancesSeqNoEvenWhenTheSendFails) {
  PairSession p;
  ASSERT_TRUE(BEEPSendFrame("<greeting />", "RPY", "application/beep+xml", p.Session));
  EXPECT_EQ(p.Session.SeqNo, 52);
  char buf[200];
  // One read returns one whole frame, as the pair keeps the borders between writes.
  ssize_t n = read(p.Peer, buf, sizeof buf);
  EXPECT_EQ(std::string(buf, size_t(n)),
            "RPY 0 0 . 0 52\r\nContent-Type: application/beep+xml\r\n\r\n<greeting />\r\nEND\r\n");
  ASSERT_TRUE(BEEPSendFrame("body", "MSG", "", p.Session));
  n = read(p.Peer, buf, sizeof buf);
  EXPECT_EQ(std::string(buf, size_t(n)), "MSG 0 0 . 52 6\r\nbody\r\nEND\r\n");
  p.ClosePeer();
  EXPECT_FALSE(BEEPSendFrame("lost", "MSG", "", p.Session));
  EXPECT_EQ(p.Session.SeqNo, 64);
  EXPECT_FALSE(p.Session.Socket->Connected);
  EXPECT_FALSE(BEEPSendFrame("x", "MSG", "", p.Session));
  EXPECT_EQ(p.Session.SeqNo, 67);
}

// ---- whole connects against the loopback server --------------------------------

class BEEPConnectTest : public ReadTimeoutGuard {
 protected:
  // Replaces the server of an earlier call, so one test can go through several servers. OfferTLS
  // decides whether the greeting offers the TLS profile.
  void StartServer(bool tls) {
    GWServerOptions o;
    o.OfferTLS = tls;
    Server = std::make_unique<GWServer>(o);
    ASSERT_TRUE(Server->Start());
  }
  std::string Local() const { return "127.0.0.1:" + std::to_string(Server->Port()); }
  // The 5229 stands next to a host text that names its own port, and the server listens on that
  // one, so a connect that used 5229 would miss it.
  bool Connect(bool tls) { return BEEPConnect(Local(), 5229, Session, tls, false, "", 0, "", ""); }
  // What a closed record looks like, both after BEEPClose and after a connect that failed at
  // whatever stage: nothing of the attempt stays behind, not even host and port.
  static void ExpectClosed(const TBEEPSession& s) {
    EXPECT_FALSE(s.Socket);
    EXPECT_EQ(s.TLSContext, nullptr);
    EXPECT_FALSE(s.Connected);
    EXPECT_EQ(s.SeqNo, 0);
    EXPECT_EQ(s.Buffer, "");
    EXPECT_EQ(s.Host, "");
    EXPECT_EQ(s.Port, 0);
    EXPECT_FALSE(s.UseTLS);
  }
  std::unique_ptr<GWServer> Server;
  // Declared after the server and so destroyed before it, which ends the client's side first.
  TBEEPSession Session;
};

TEST_F(BEEPConnectTest, PlainGreetingExchange) {
  StartServer(false);
  ASSERT_TRUE(Connect(false));
  EXPECT_TRUE(Session.Connected);
  EXPECT_EQ(Session.Host, Local()) << "a server text with a port connects to that port, not 5229";
  EXPECT_EQ(Session.Port, 5229);
  EXPECT_FALSE(Session.UseTLS);
  EXPECT_EQ(Session.TLSContext, nullptr);
  EXPECT_EQ(Session.SeqNo, 52);
  // The server records frames on its own schedule, so the test waits for the count before reading
  // the list.
  ASSERT_TRUE(Server->WaitReceived(1));
  auto r = Server->Received().at(0);
  EXPECT_EQ(r.Type, "RPY");
  EXPECT_EQ(r.SeqNo, 0);
  EXPECT_EQ(r.Payload, "Content-Type: application/beep+xml\r\n\r\n<greeting />\r\n");
  EXPECT_TRUE(BEEPClose(Session));
  ExpectClosed(Session);
  // Closing twice is allowed and still reports success.
  EXPECT_TRUE(BEEPClose(Session));
}

TEST_F(BEEPConnectTest, TlsProfileStartAndSequenceNumbersStartAgain) {
  StartServer(true);
  ASSERT_TRUE(Connect(true));
  EXPECT_TRUE(Session.UseTLS);
  ASSERT_NE(Session.TLSContext, nullptr);
  EXPECT_EQ(SSL_CTX_get_read_ahead(Session.TLSContext), 1) << "read-ahead, as TlsRecordsReadAheadAreNotWaitedFor assumes";
  EXPECT_EQ(Session.SeqNo, 52) << "the greeting after TLS was the first frame of the new numbering";
  // The three are the greeting in the clear, the request to start TLS, and the greeting sent again
  // over TLS.
  ASSERT_TRUE(Server->WaitReceived(3));
  auto r = Server->Received();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[1].Type, "MSG");
  EXPECT_EQ(r[1].SeqNo, 52);
  EXPECT_EQ(r[1].ContentType, "application/beep+xml");
  EXPECT_EQ(r[1].Body,
            "<start number=\"1\"><profile uri=\"http://iana.org/beep/TLS\"><![CDATA[<ready />]]></profile></start>");
  EXPECT_TRUE(r[2].OverTLS);
  EXPECT_EQ(r[2].Type, "RPY");
  // The request before it carried 52; the numbering starts again at 0 once TLS is up.
  EXPECT_EQ(r[2].SeqNo, 0);
  EXPECT_EQ(r[2].Body, "<greeting />");
  for (const auto& f : r) EXPECT_EQ(f.SeqNo, f.ExpectedSeqNo);
}

TEST_F(BEEPConnectTest, GreetingOfferingTlsIsIgnoredWithoutUseTLS) {
  StartServer(true);
  ASSERT_TRUE(Connect(false));
  EXPECT_EQ(Session.TLSContext, nullptr);
  // Sent to prove that the session works in the clear although the server offered TLS: any answer
  // has to come back readable.
  ASSERT_TRUE(BEEPSendFrame("x", "MSG", "", Session));
  std::string frame;
  ASSERT_TRUE(BEEPReadFrame(Session, frame));
  EXPECT_EQ(frame.rfind("ERR 0 0 . ", 0), 0u) << "a plain, malformed command answered in the clear";
}

TEST_F(BEEPConnectTest, FailuresLeaveTheRecordClosed) {
  // Each row stops the connect at a different stage. CloseAfterFrames counts the client's frames:
  // 0 ends the connection at once, 2 ends it after the client's greeting and its request to start
  // TLS.
  const struct {
    const char* name;
    bool serverTLS, clientTLS;
    GWFaults faults;
  } cases[] = {
      {"TLS asked, not offered", false, true, {}},
      {"TLS start refused", true, true, [] { GWFaults f; f.RefuseTLS = true; return f; }()},
      {"closed at accept", false, false, [] { GWFaults f; f.CloseAfterFrames = 0; return f; }()},
      {"greeting malformed", false, false, [] { GWFaults f; f.Malformed = GWMalformed::BadTrailer; return f; }()},
      {"greeting without line end", false, false,
       [] { GWFaults f; f.Malformed = GWMalformed::NoLineEnd; return f; }()},
      {"closed after the TLS reply", true, true, [] { GWFaults f; f.CloseAfterFrames = 2; return f; }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartServer(c.serverTLS);
    // Set after the start but before the connect, so the fault is in place when the client
    // arrives.
    Server->SetFaults(c.faults);
    EXPECT_FALSE(Connect(c.clientTLS));
    ExpectClosed(Session);
  }
  // Started and stopped again to get a port number on which nothing listens any more.
  StartServer(false);
  Server->Stop();
  EXPECT_FALSE(Connect(false)) << "nobody listening";
  ExpectClosed(Session);
}

TEST_F(BEEPConnectTest, MissingTlsLibraryFailsTheConnect) {
  StartServer(true);
  // A library already loaded would hide that it is missing, so both units are shut down first.
  DoneSSLUseUnit();  // the next context creation loads the library again
  DoneSSLUnit();
  platform::SetLibraryMissing("libssl32.dll", true);
  EXPECT_FALSE(Connect(true));
  ExpectClosed(Session);
  // Taken back before the next connect and before later tests, which need the library.
  platform::SetLibraryMissing("libssl32.dll", false);
  // The connection itself was accepted, so the failure came afterwards, when TLS was to be set up.
  EXPECT_EQ(Server->Accepted(), 1);
  EXPECT_TRUE(Connect(true));
}

TEST_F(BEEPConnectTest, ReconnectStartsAFreshRecord) {
  StartServer(false);
  ASSERT_TRUE(Connect(false));
  // Left from the old connection, this would be read as the start of the new server's greeting if
  // the second connect, made here without a close, did not clear the record.
  Session.Buffer = "left over";
  ASSERT_TRUE(Connect(false));
  EXPECT_EQ(Session.SeqNo, 52);
  EXPECT_EQ(Session.Buffer, "");
  EXPECT_EQ(Server->Accepted(), 2);
}

}  // namespace
}  // namespace qz
