/*
 * Checks HTTP and HTTPS downloads against real peers on loopback: a Python server, openssl
 * s_server and tinyproxy. The DownloadTest fixture starts the socket unit, points QZ_ROOT at a
 * fresh folder and starts one HttpPeer; the tests then mostly call Get, which hands back the body
 * or the name of a temporary file, and an empty string on failure. The server's log is the second
 * witness: it holds the SHA-256 of the bodies sent and the requests that arrived. Stalls and file
 * names are tested on a fake clock.
 */
#include "base/DownloadUnit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "support/NetPeers.h"
#include "base/Base64.h"
#include "base/DigestUnit.h"
#include "base/NumberUnit.h"
#include "base/SystemUnit.h"
#include "support/FakeTime.h"
#include "support/TinyProxy.h"

namespace qz {
namespace {

namespace fs = std::filesystem;
using test::PeerProcess;

// download_server.py on one loopback address; with a certificate and key over TLS.
class HttpPeer : public PeerProcess {
 public:
  explicit HttpPeer(const std::string& Address, const std::string& Cert = "", const std::string& Key = "")
      : PeerProcess(Cert.empty() ? std::vector<std::string>{test::Python3(), test::DataPath("base/download_server.py"),
                                                             Address}
                                 : std::vector<std::string>{test::Python3(), test::DataPath("base/download_server.py"),
                                                             Address, Cert, Key}),
        FAddress(Address) {
    bool Ok;
    // The server's first line of output is the port it listens on. Waiting for it here means that
    // a request may be made as soon as the constructor returns.
    std::string Line = ReadLine(&Ok);
    EXPECT_TRUE(Ok) << "download server did not start: " << Seen();
    FPort = static_cast<uint16_t>(std::atoi(Line.c_str()));
  }
  uint16_t Port() const { return FPort; }
  // The scheme is http even for a peer started with a certificate, so a test that talks TLS builds
  // its own https address.
  std::string Url(const std::string& Path) const { return "http://" + FAddress + ":" + std::to_string(FPort) + Path; }
  // The SHA-256 the server reported for the body it sent on Path.
  std::string SentSha(const std::string& Path) {
    // The digest is the last word of the log line: "sent /len?n=5 ab12" yields "ab12". The space
    // after Path in the search keeps "/len?n=1" from matching a line for "/len?n=10".
    std::string Line = WaitFor("sent " + Path + " ");
    return Line.substr(Line.rfind(' ') + 1);
  }
  // The request lines ("req ...") the server logged before a marker request,
  // which is made here so that every earlier request has been logged.
  std::vector<std::string> RequestsSoFar() {
    std::string Body;
    // The answer itself does not matter; what counts is that the log shows this request after the
    // earlier ones.
    DownloadURL(Url("/echo?marker"), false, "", "", 0, "", nullptr, true, Body);
    WaitFor("req GET /echo?marker");
    std::vector<std::string> Lines;
    size_t Pos = 0;
    const std::string& All = Seen();
    while (Pos < All.size()) {
      size_t Eol = All.find('\n', Pos);
      std::string Line = All.substr(Pos, Eol - Pos);
      Pos = Eol + 1;
      // Marker requests are left out, those of previous calls too. The list goes back to the start
      // of the server, so a test calling this twice must compare running totals.
      if (Line.rfind("req ", 0) == 0 && Line.find("/echo?marker") == std::string::npos) Lines.push_back(Line);
    }
    return Lines;
  }

 private:
  std::string FAddress;
  uint16_t FPort = 0;
};

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitSocketsUnit();
    const char* Old = std::getenv("QZ_ROOT");
    FHadRoot = Old != nullptr;
    // The value is copied at once, because the setenv below may make the pointer from getenv
    // invalid.
    if (FHadRoot) FOldRoot = Old;
    setenv("QZ_ROOT", FRoot.Path().c_str(), 1);
    Server = std::make_unique<HttpPeer>("127.0.0.1");
  }
  void TearDown() override {
    // The peer is stopped before the socket unit is shut down, the reverse of the order in SetUp.
    Server.reset();
    if (FHadRoot)
      setenv("QZ_ROOT", FOldRoot.c_str(), 1);
    else
      unsetenv("QZ_ROOT");
    // The TLS tests set this variable, and left in place it would change which certificates later
    // tests trust.
    unsetenv("SSL_CERT_FILE");
    DoneSocketsUnit();
  }

  std::string Url(const std::string& Path) const { return Server->Url(Path); }
  std::string TempFolder() const { return GetTempDir(false, true); }
  // Files in the temporary folder (none when it does not exist yet).
  std::set<std::string> TempFiles() const {
    std::set<std::string> Names;
    std::error_code Ec;
    // With an error code passed in, a folder that does not exist gives an empty range; without it
    // the iterator would throw.
    for (const auto& E : fs::directory_iterator(TempFolder(), Ec)) Names.insert(E.path().string());
    return Names;
  }
  // With ToString the result is the body itself, otherwise the name of the file holding it. An
  // empty body returned as text looks just like a failure, so tests that must tell them apart read
  // Info->Success or ask for the headers too. A MaxBody of -1 sets no limit.
  static std::string Get(const std::string& URL, bool ToString, TDownloadURLInfo* Info = nullptr,
                         const std::string& Request = "", const std::string& Extra = "",
                         const std::string& Proxy = "", bool IncludeHeaders = false, int64_t MaxBody = -1) {
    std::string Result;
    DownloadURL(URL, IncludeHeaders, Request, Extra, 0, Proxy, Info, ToString, Result, MaxBody);
    return Result;
  }

  std::unique_ptr<HttpPeer> Server;

 private:
  test::TempDir FRoot;
  bool FHadRoot = false;
  std::string FOldRoot;
};

// ---- bodies that arrive whole -------------------------------------------------

TEST_F(DownloadTest, LengthBodyGoesToANewTemporaryFileOrToTheString) {
  const std::string Path = "/len?n=100000&seed=big";
  std::string Name = Get(Url(Path), false);
  ASSERT_FALSE(Name.empty());
  // rfind with position 0 can match at the very start alone, so this asks whether the name begins
  // with the folder.
  EXPECT_EQ(Name.rfind(TempFolder(), 0), 0u) << Name;
  EXPECT_EQ(Name.substr(Name.size() - 4), ".tmp");
  const std::string Sha = Server->SentSha(Path);
  EXPECT_EQ(SHA256String(test::ReadFileBytes(Name), true), Sha);

  TDownloadURLInfo Info;
  std::string Text = Get(Url(Path), true, &Info);
  EXPECT_TRUE(Info.Success);
  EXPECT_EQ(SHA256String(Text, true), Sha);

  std::string Loaded;
  // Even with false in the place where DownloadURL is told to make a file, the text itself arrives
  // in Loaded. The folder must then still hold just the file of the first download.
  DownloadURLToString(Url(Path), false, "", "", 0, "", nullptr, false, Loaded);
  EXPECT_EQ(SHA256String(Loaded, true), Sha);
  EXPECT_EQ(TempFiles(), std::set<std::string>{Name}) << "DownloadURLToString leaves no file behind";
}

TEST_F(DownloadTest, BodiesInEveryFramingAreSavedExactly) {
  const char* Paths[] = {
      "/chunked?sizes=2040,10,3000,1,4096,2047",  // sizes and their lines straddle the 2048-byte reads
      "/chunked?sizes=2048,2048,2048",
      "/bytewise?n=700",           // head and body one byte per write
      "/bytewise?n=700&chunked=1",  // chunk lines split at every byte
      "/close?n=9000",              // no length: ends with the connection
      "/len?n=0",
  };
  for (const char* P : Paths) {
    SCOPED_TRACE(P);
    // Saving to a file also makes the "/len?n=0" case checkable: an empty body still yields a file
    // name, whereas as text it would be an empty string.
    std::string Name = Get(Url(P), false);
    ASSERT_FALSE(Name.empty());
    EXPECT_EQ(SHA256String(test::ReadFileBytes(Name), true), Server->SentSha(P));
  }
}

TEST_F(DownloadTest, IncludeHeadersPutsTheHeadBeforeTheBody) {
  std::string Text = Get(Url("/len?n=3&seed=h"), true, nullptr, "", "", "", true);
  size_t Blank = Text.find("\r\n\r\n");
  ASSERT_NE(Blank, std::string::npos);
  EXPECT_EQ(Text.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_NE(Text.find("Content-Length: 3\r\n"), std::string::npos);
  // The text is the head, the four bytes of the blank line's "\r\n\r\n" and the three bytes of the
  // body, with nothing in between or after.
  EXPECT_EQ(Text.size(), Blank + 4 + 3);
}

TEST_F(DownloadTest, HeadRequestExpectsNoBody) {
  TDownloadURLInfo Info;
  // The head announces 5000 bytes that never follow a HEAD request. A client that went by the
  // length alone would wait for them.
  std::string Text = Get(Url("/len?n=5000"), true, &Info, "HEAD", "", "", true);
  EXPECT_TRUE(Info.Success);
  EXPECT_NE(Text.find("Content-Length: 5000\r\n"), std::string::npos);
  EXPECT_EQ(Text.size(), Text.find("\r\n\r\n") + 4) << "nothing after the head";
  Server->WaitFor("req HEAD /len?n=5000");
}

TEST_F(DownloadTest, RequestMethodBodyAndExtraHeaders) {
  // The first line of the request argument is the method, and what follows the line break is sent
  // as the body. The caller supplies the matching Content-Length itself. The /echo page answers
  // with the request as it arrived.
  std::string Text = Get(Url("/echo"), true, nullptr, "POST\r\nhello", "Content-Length: 5\r\nX-Extra: 1\r\n");
  EXPECT_EQ(Text.rfind("POST /echo HTTP/1.1\r\n", 0), 0u) << Text;
  // Not the scheme's default port: the Host line names it.
  EXPECT_NE(Text.find("Host: 127.0.0.1:" + std::to_string(Server->Port()) + "\r\n"), std::string::npos) << Text;
  EXPECT_NE(Text.find("X-Extra: 1\r\n"), std::string::npos);
  EXPECT_NE(Text.find("body=hello"), std::string::npos);
}

// ---- bodies that do not arrive whole ----------------------------------------------

TEST_F(DownloadTest, IncompleteOrMalformedAnswersLeaveNothing) {
  const char* Paths[] = {
      "/short",  // 10 announced, 5 sent, closed
      "/cutchunk?kind=data",     "/cutchunk?kind=size",  "/cutchunk?kind=nozero",
      "/cutchunk?kind=badhex",   "/cutchunk?kind=negative", "/cutchunk?kind=huge",
      "/cutchunk?kind=nocrlf",   "/cutchunk?kind=longline",
      "/endless",  // a head without end stops at 64 KiB
      "/notfound",
  };
  for (const char* P : Paths) {
    SCOPED_TRACE(P);
    // Both ways are tried because a failure to a file has more to undo: the part already written
    // must be gone, which the check after the loops confirms.
    for (bool ToString : {false, true}) {
      TDownloadURLInfo Info;
      EXPECT_EQ(Get(Url(P), ToString, &Info), "");
      EXPECT_FALSE(Info.Success);
      // Bytes of the broken answer could still be on their way, and the next request on that
      // connection would read them as its own answer.
      EXPECT_FALSE(Info.Socket && Info.Socket->Connected) << "a connection in an unknown state is not kept";
    }
  }
  EXPECT_TRUE(TempFiles().empty());
}

TEST_F(DownloadTest, StalledBodyEndsWhenTheReadWaitRunsOut) {
  test::FakeClock Clock(test::SystemTime(2024, 1, 2, 3, 4, 5));
  // Get blocks until the fake clock moves, so it runs on a thread of its own while this one moves
  // the clock. The loop below goes on advancing it, since a single step could fall before the
  // client has started its wait.
  auto Result = std::async(std::launch::async, [&] { return Get(Url("/stall"), false); });
  Server->WaitFor("stalled");
  // The client waits on the tick count: it gives up once 30 s have passed there.
  while (Result.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready)
    platform::AdvanceFakeClock(DownloadReadTimeout);
  EXPECT_EQ(Result.get(), "");
  EXPECT_TRUE(TempFiles().empty());
}

// A caller's cap on the body: a body of exactly the cap arrives, a longer one
// in any framing fails and leaves no file; the head does not count.
TEST_F(DownloadTest, ACappedBodyArrivesUpToTheCapOnly) {
  // The caps sit right at the edge: the chunks add up to 2040 + 10 + 3000 = 5050, which passes
  // with a cap of 5050 and fails with 5049. A cap of 0 still lets an empty body through.
  struct Case {
    const char* Path;
    int64_t Cap;
    bool Arrives;
  } Cases[] = {
      {"/len?n=5000", 5000, true},
      {"/len?n=5000", 4999, false},
      {"/len?n=0", 0, true},
      {"/chunked?sizes=2040,10,3000", 5050, true},
      {"/chunked?sizes=2040,10,3000", 5049, false},
      {"/close?n=9000", 9000, true},
      {"/close?n=9000", 8999, false},
      {"/len?n=70000", -1, true},
  };
  for (const Case& C : Cases) {
    for (const bool ToString : {false, true}) {
      SCOPED_TRACE(std::string(C.Path) + " cap " + std::to_string(C.Cap) + (ToString ? " to string" : " to file"));
      TDownloadURLInfo Info;
      // The headers are asked for so that a successful empty body returns some text too. They also
      // show that the head is not counted, since it would push a body of exactly the cap over it.
      const std::string Result = Get(Url(C.Path), ToString, &Info, "", "", "", true, C.Cap);
      EXPECT_EQ(!Result.empty(), C.Arrives);
      EXPECT_EQ(Info.Success, C.Arrives);
      // Files of successful downloads are removed here, so anything found after the loops was left
      // by a failed one.
      if (C.Arrives && !ToString) fs::remove(Result);
    }
  }
  EXPECT_TRUE(TempFiles().empty());
  // An announced length over the cap is refused on the head: the client does
  // not wait for a body that is never finished.
  test::FakeClock Clock(test::SystemTime(2024, 1, 2, 3, 4, 5));
  auto Result = std::async(std::launch::async, [&] { return Get(Url("/stall"), false, nullptr, "", "", "", false, 9); });
  // The 20 seconds are real time while the fake clock stands still, so finishing within them
  // cannot come from the read wait running out. The loop after it lets a client that did wait come
  // to an end, and the test fails instead of hanging.
  const bool Prompt = Result.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  while (Result.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready)
    platform::AdvanceFakeClock(DownloadReadTimeout);
  EXPECT_TRUE(Prompt) << "refused before the body was read";
  EXPECT_EQ(Result.get(), "");
  EXPECT_TRUE(TempFiles().empty());
}

// ---- redirects, credentials and cookies -----------------------------------------------

TEST_F(DownloadTest, CookiesOfARedirectComeBackOnOneLine) {
  TDownloadURLInfo Info;
  // The page sets the cookies and redirects, and the text that comes back is the second request as
  // the server saw it.
  std::string Text = Get(Url("/cookies"), true, &Info);
  EXPECT_NE(Text.find("\r\nCookie: a=1; b=2; Path=/; \r\n"), std::string::npos) << Text;
  // The first and the last match are at the same place, so there is a single Cookie line; the
  // check above has already shown that there is one.
  EXPECT_EQ(Text.find("Cookie:"), Text.rfind("Cookie:")) << "one Cookie line";
  EXPECT_EQ(Info.Cookies, "a=1; b=2; Path=/; ");
  EXPECT_TRUE(Info.Success);
}

TEST_F(DownloadTest, RelativeLocationReplacesTheFileNameAndGoesUp) {
  std::string Text = Get(Url("/dir/sub/file"), true);
  EXPECT_EQ(Text.rfind("GET /dir/x/target?q=1 HTTP/1.1\r\n", 0), 0u) << Text;
}

TEST_F(DownloadTest, BasicAuthenticationFromTheUserPart) {
  const std::string Base = Url("/auth");
  const std::string WithUser = "http://us%20er:p%40ss%3Aw+rd@" + Base.substr(7);
  EXPECT_EQ(Get(WithUser, true), "welcome");
  EXPECT_EQ(Get(Base, true), "");  // 401
}

TEST_F(DownloadTest, ThirtyTwoRedirectsAreFollowedAndNoMore) {
  EXPECT_EQ(Get(Url("/redirect?n=32"), true), "done");
  // 32 redirects and the final page make 33 requests. With n=33 the count is 33 again, because the
  // last answer received is one more redirect, and the log total comes to 66.
  EXPECT_EQ(Server->RequestsSoFar().size(), 33u);
  EXPECT_EQ(Get(Url("/redirect?n=33"), true), "");
  EXPECT_EQ(Server->RequestsSoFar().size(), 33u + 33u) << "the 33rd redirect is not followed";
  EXPECT_TRUE(TempFiles().empty());
}

// Credentials and cookies stay with the scheme, host and port they belong to.
TEST_F(DownloadTest, CredentialsAndCookiesDoNotCrossHosts) {
  HttpPeer Other("127.0.0.2");
  const std::string A = std::to_string(Server->Port());
  struct Case {
    std::string To;
    bool Reached;  // something answers there
    bool Shared;   // the credentials and cookies go along
  };
  const Case Cases[] = {
      {"/echo", true, true},
      {"http://127.0.0.1:" + A + "/echo", true, true},
      {Other.Url("/echo"), true, false},                 // another host
      {"http://localhost:" + A + "/echo", true, false},  // the same server under another name
      {"http://127.0.0.1:" + std::to_string(test::FreeLoopbackPort()) + "/echo", false, false},  // nothing there
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.To);
    // The page sets its cookies and then redirects to the address in "to", so the echoed text
    // shows which headers survived the move.
    std::string Text = Get("http://u:pw@127.0.0.1:" + A + "/cookies?to=" + C.To, true);
    // The text must be empty for the unreachable target and for no other, or the two checks below
    // would pass or fail for the wrong reason.
    ASSERT_EQ(Text.empty(), !C.Reached) << Text;
    EXPECT_EQ(Text.find("Authorization:") != std::string::npos, C.Shared) << Text;
    EXPECT_EQ(Text.find("Cookie:") != std::string::npos, C.Shared) << Text;
  }
  // What reached the other host, as it recorded it.
  std::string Line = Other.WaitFor("req GET /echo");
  EXPECT_FALSE(Line.empty());
  // A header missing from the log proves nothing while lines may still arrive, so the end of the
  // record is awaited first.
  Other.WaitFor("end");
  EXPECT_EQ(Other.Seen().find("Authorization"), std::string::npos);
  EXPECT_EQ(Other.Seen().find("Cookie"), std::string::npos);
}

TEST_F(DownloadTest, UnusableURLsSendNothing) {
  const std::string Port = std::to_string(Server->Port());
  // In order: another scheme, no scheme, a raw line break, a space, an escaped line break in the
  // host, an empty host, and port 0. Sent on unchecked, the line breaks would let the URL add
  // header lines of its own.
  const std::string Bad[] = {
      "ftp://127.0.0.1:" + Port + "/echo",
      "127.0.0.1:" + Port + "/echo",
      "http://127.0.0.1:" + Port + "/echo\r\nX-Injected: 1",
      "http://127.0.0.1:" + Port + "/echo x",
      "http://127.0.0.1%0d%0aX:" + Port + "/echo",
      "http://:" + Port + "/echo",
      "http://127.0.0.1:0/echo",
  };
  for (const std::string& U : Bad) {
    SCOPED_TRACE(U);
    EXPECT_EQ(Get(U, true), "");
  }
  EXPECT_TRUE(Server->RequestsSoFar().empty());
  // A Location with a control character is not followed either.
  EXPECT_EQ(Get(Url("/goto?to=/echo%0DX-Injected:%201"), true), "");
  // The one request is /goto itself; the target it named was not asked for.
  EXPECT_EQ(Server->RequestsSoFar().size(), 1u);
}

TEST(DownloadLocationTest, RelativeLocationsAgainstThePath) {
  struct Case {
    const char* Path;
    const char* Location;
    const char* Want;
  };
  // The file name is dropped from the path before the location is added: "/a/b/file" with "../up"
  // starts from /a/b/, goes up to /a/ and gives /a/up. The slashes in a query do not count as
  // folders, surplus ".." steps stop at the root, and a location that is just a query replaces the
  // file name as well.
  const Case Cases[] = {
      {"/a/b/file", "other", "http://h:80/a/b/other"},
      {"/a/b/file?x=/y/z", "other?q=1", "http://h:80/a/b/other?q=1"},
      {"/a/b/file", "../up", "http://h:80/a/up"},
      {"/a/b/", "../../../../top", "http://h:80/top"},
      {"/a/b/file", "/abs/path", "http://h:80/abs/path"},
      {"/", "x", "http://h:80/x"},
      {"/a/file", "?only=query", "http://h:80/a/?only=query"},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(std::string(C.Path) + " + " + C.Location);
    EXPECT_EQ(ResolveDownloadLocation("http://h:80", C.Path, C.Location), C.Want);
  }
}

// ---- the caller's connection record -------------------------------------------------

TEST_F(DownloadTest, InfoKeepsTheConnectionForTheSamePlaceOnly) {
  // The logged request line ends with the client's port. Two requests with the same port came over
  // the same connection, as a new connection would have a port of its own.
  auto ClientPort = [&](const std::string& Path) {
    std::string Line = Server->WaitFor("req GET " + Path + " ");
    return Line.substr(Line.rfind(' ') + 1);
  };
  TDownloadURLInfo Info;
  EXPECT_FALSE(Get(Url("/len?n=10&seed=1"), false, &Info).empty());
  ASSERT_TRUE(Info.Socket && Info.Socket->Connected);
  std::string First = ClientPort("/len?n=10&seed=1");
  EXPECT_FALSE(Get(Url("/len?n=10&seed=2"), true, &Info).empty());
  EXPECT_EQ(ClientPort("/len?n=10&seed=2"), First) << "the kept connection carried the second request";
  // A chunked answer read to its end also keeps it.
  EXPECT_FALSE(Get(Url("/chunked?sizes=5"), true, &Info).empty());
  EXPECT_EQ(ClientPort("/chunked?sizes=5"), First);

  HttpPeer Other("127.0.0.2");
  // Info still holds the connection to the first server, which must not carry this request because
  // the host differs.
  EXPECT_FALSE(Get(Other.Url("/len?n=10"), true, &Info).empty());
  Other.WaitFor("req GET /len?n=10");
  EXPECT_EQ(Other.Seen().find("/len?n=10&seed=2"), std::string::npos);
  // A close-delimited body leaves no connection to keep.
  EXPECT_FALSE(Get(Url("/close?n=10"), true, &Info).empty());
  // Such a body is finished by the server closing, so the record must show the connection as gone
  // even though the download succeeded.
  EXPECT_FALSE(Info.Socket->Connected);
  Info.Release();
  EXPECT_EQ(Info.Socket, nullptr);
}

// ---- temporary files ------------------------------------------------------------------

int32_t NameNumber(const std::string& Name) {
  // A name ends in four hex digits and ".tmp", so the digits start eight characters from the end:
  // "002A.tmp" gives 42. The name must be at least that long, or the position wraps around.
  return HexTextToInt(Name.substr(Name.size() - 8, 4));
}

TEST_F(DownloadTest, TemporaryNamesFromClockAndCounter) {
  test::FakeClock Clock(test::SystemTime(2024, 3, 5, 6, 7, 8));
  // The zone offset is in minutes from local time to UTC, so -60 turns 06:07:08 UTC into the
  // 07:07:08 seen in Stamp.
  test::FixedTimeZone Zone(-60);  // local time one hour ahead
  const std::string Stamp = TempFolder() + "20240305070708";
  std::string First = Get(Url("/len?n=1"), false);
  // After the folder and the time come four digits and ".tmp", eight characters in all.
  ASSERT_EQ(First.size(), Stamp.size() + 8) << First;
  EXPECT_EQ(First.rfind(Stamp, 0), 0u);
  // Every request counts, redirects included: /redirect?n=2 makes three.
  std::string Second = Get(Url("/redirect?n=2"), false);
  // The number has four hex digits and starts again after FFFF, hence the mask: a first name with
  // FFFE is followed by 0001, three further on.
  EXPECT_EQ(NameNumber(Second), (NameNumber(First) + 3) & 0xFFFF) << First << " " << Second;
  EXPECT_EQ(test::ReadFileBytes(Second), "done");

  // A name that exists is never overwritten: the next number is taken.
  const int32_t Next = NameNumber(Second) + 1;
  // Puts together the name that the next download would choose. That works because the clock
  // stands still and the counter is known from the second name.
  const std::string Taken = Stamp + PadLeftTo(IntToHexText(Next, false), 4, '0', true) + ".tmp";
  test::WriteFileBytes(Taken, "someone else's");
  std::string Third = Get(Url("/len?n=1"), false);
  EXPECT_NE(Third, Taken);
  EXPECT_EQ(NameNumber(Third), Next + 1);
  EXPECT_EQ(test::ReadFileBytes(Taken), "someone else's");
}

TEST_F(DownloadTest, ParallelDownloadsNeverShareAFile) {
  test::FakeClock Clock(test::SystemTime(2024, 3, 5, 6, 7, 8));  // every name has the same time
  constexpr int Threads = 8;
  // The vector has its full size before the threads start, and each thread writes to its own
  // element, so no lock is needed.
  std::vector<std::string> Names(Threads);
  std::vector<std::thread> Workers;
  for (int I = 0; I < Threads; ++I)
    Workers.emplace_back([&, I] { Names[I] = Get(Url("/len?n=20000&seed=t" + std::to_string(I)), false); });
  for (std::thread& W : Workers) W.join();
  std::set<std::string> Distinct(Names.begin(), Names.end());
  EXPECT_EQ(Distinct.size(), static_cast<size_t>(Threads));
  std::map<std::string, std::string> Sha;
  for (int I = 0; I < Threads; ++I) {
    std::string Line = Server->WaitFor("sent /len?n=20000&seed=t");
    // The bodies may be logged in any order, so digests are filed by path. The 5 skips "sent ":
    // from "sent /len?n=20000&seed=t3 ab12" the key is "/len?n=20000&seed=t3" and the value
    // "ab12".
    Sha[Line.substr(5, Line.rfind(' ') - 5)] = Line.substr(Line.rfind(' ') + 1);
  }
  for (int I = 0; I < Threads; ++I) {
    SCOPED_TRACE(I);
    ASSERT_FALSE(Names[I].empty());
    EXPECT_EQ(SHA256String(test::ReadFileBytes(Names[I]), true),
              Sha["/len?n=20000&seed=t" + std::to_string(I)]);
  }
}

// ---- proxy ----------------------------------------------------------------------------------

TEST_F(DownloadTest, ThroughAnHTTPProxy) {
  test::TinyProxy Proxy("puser", "ppass");
  ASSERT_TRUE(Proxy.Accepts()) << "tinyproxy did not start";
  const std::string ProxyText = "127.0.0.1:" + std::to_string(Proxy.Port);
  // The proxy argument holds an address and a port, so the proxy's login travels as an extra
  // header written by the caller.
  const std::string Auth = "Proxy-Authorization: Basic " + Base64Encode("puser:ppass") + "\r\n";
  const std::string Path = "/len?n=30000&seed=proxy";
  std::string Name = Get(Url(Path), false, nullptr, "", Auth, ProxyText);
  ASSERT_FALSE(Name.empty());
  EXPECT_EQ(SHA256String(test::ReadFileBytes(Name), true), Server->SentSha(Path));
  // The proxy spoke to the server for us.
  EXPECT_NE(Server->Seen().find("hdr Via: "), std::string::npos) << Server->Seen();
  // A relative redirect stays on the server, not on the proxy.
  EXPECT_EQ(Get(Url("/redirect?n=2"), true, nullptr, "", Auth, ProxyText), "done");
  // Without its credentials the proxy refuses.
  EXPECT_EQ(Get(Url(Path), true, nullptr, "", "", ProxyText), "");
  // An https URL is not handed to a proxy in clear text.
  EXPECT_EQ(Get("https://127.0.0.1:" + std::to_string(Server->Port()) + "/len", true, nullptr, "", Auth, ProxyText),
            "");
}

// ---- TLS ------------------------------------------------------------------------------------

class DownloadTLSTest : public DownloadTest {
 protected:
  // One set of test certificates serves the whole suite. It is held by a static pointer because
  // these functions run without a fixture object, and it is deleted after the last test.
  static void SetUpTestSuite() { PKI = new test::TestPKI(); }
  static void TearDownTestSuite() {
    delete PKI;
    PKI = nullptr;
  }
  // `openssl s_server` for one connection, serving Folder in the given mode
  // (-WWW: files as bodies; -HTTP: files as whole answers).
  std::unique_ptr<PeerProcess> StartServer(const std::string& Cert, const std::string& Mode, uint16_t& Port) {
    // The exec replaces the shell with openssl, so the process held here is the server itself and
    // not a shell around it. Port 0 lets the system choose a free port, which is then read from
    // the ACCEPT line. With -naccept 1 the server ends after one connection, so a test needs a new
    // one for each download.
    auto P = std::make_unique<PeerProcess>(std::vector<std::string>{
        "sh", "-c",
        "cd " + test::ShellQuote(Folder.Path()) + " && exec openssl s_server -accept 127.0.0.1:0 -naccept 1 -cert " +
            test::ShellQuote(PKI->Path(Cert + ".pem")) + " -key " + test::ShellQuote(PKI->Path(Cert + ".key")) +
            " " + Mode});
    std::string Line = P->WaitFor("ACCEPT");
    size_t Colon = Line.rfind(':');
    EXPECT_NE(Colon, std::string::npos) << P->Seen();
    Port = Colon == std::string::npos ? 0 : static_cast<uint16_t>(std::atoi(Line.c_str() + Colon + 1));
    return P;
  }

  static test::TestPKI* PKI;
  test::TempDir Folder;
};
test::TestPKI* DownloadTLSTest::PKI = nullptr;

TEST_F(DownloadTLSTest, VerifiedServerAndNameOnly) {
  std::string Data;
  // The bytes start 7, 138, 13. As 131 is odd, any 256 in a row contain all byte values, zero and
  // line breaks included, so a change made by text handling would show in the digest.
  for (int I = 0; I < 3000; ++I) Data += static_cast<char>((I * 131 + 7) & 0xFF);
  test::WriteFileBytes(Folder.File("update.bin"), Data);
  struct Case {
    const char* Name;
    const char* Cert;
    const char* TrustedCA;
    const char* Host;
    bool Works;
  };
  // The cases differ from the working ones in one respect at a time: WrongCA keeps the certificate
  // and trusts another authority, while WrongHost keeps the authority and serves another
  // certificate.
  const Case Cases[] = {
      {"RightCA", "server", "ca.pem", "localhost", true},
      {"RightCAByAddress", "server", "ca.pem", "127.0.0.1", true},
      {"WrongCA", "server", "otherca.pem", "localhost", false},
      {"WrongHost", "wrong", "ca.pem", "127.0.0.1", false},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    // OpenSSL takes its trusted authorities from the file this variable names. It is set anew
    // before each connection, as the cases trust different ones.
    setenv("SSL_CERT_FILE", PKI->Path(C.TrustedCA).c_str(), 1);
    uint16_t Port;
    auto S = StartServer(C.Cert, "-WWW", Port);
    std::string Name = Get("https://" + std::string(C.Host) + ":" + std::to_string(Port) + "/update.bin", false);
    if (C.Works) {
      ASSERT_FALSE(Name.empty()) << S->Seen();
      EXPECT_EQ(SHA256String(test::ReadFileBytes(Name), true), SHA256String(Data, true));
    } else {
      EXPECT_EQ(Name, "");
    }
  }
  // Only the first two downloads left files.
  EXPECT_EQ(TempFiles().size(), 2u);
}

TEST_F(DownloadTLSTest, ABodyEndsByLengthOrChunksButNotByACutConnection) {
  setenv("SSL_CERT_FILE", PKI->Path("ca.pem").c_str(), 1);
  HttpPeer Tls("127.0.0.1", PKI->Path("server.pem"), PKI->Path("server.key"));
  const std::string Base = "https://localhost:" + std::to_string(Tls.Port());
  const char* Complete[] = {"/len?n=50000&seed=tls", "/chunked?sizes=3000,2048,1", "/bytewise?n=300&chunked=1"};
  for (const char* P : Complete) {
    SCOPED_TRACE(P);
    std::string Name = Get(Base + P, false);
    ASSERT_FALSE(Name.empty());
    EXPECT_EQ(SHA256String(test::ReadFileBytes(Name), true), Tls.SentSha(P));
  }
  // The server ends this body with a FIN but without close_notify.
  TDownloadURLInfo Info;
  // Over TLS, a missing close_notify means that the end cannot be told from a connection cut
  // halfway. The body has no length to check against, so it is refused, although the same page is
  // accepted over plain http.
  EXPECT_EQ(Get(Base + "/close?n=5000", false, &Info), "");
  EXPECT_FALSE(Info.Success);
  // These are the files of the three complete bodies; the refused one has left none.
  EXPECT_EQ(TempFiles().size(), 3u);
  // Relative redirects stay on https.
  EXPECT_EQ(Get(Base + "/redirect?n=3", true), "done");
}

TEST_F(DownloadTLSTest, NoRedirectFromHttpsToHttp) {
  setenv("SSL_CERT_FILE", PKI->Path("ca.pem").c_str(), 1);
  // In -HTTP mode the file is sent as the entire answer, so it contains a status line and headers
  // of its own, here a redirect to the plain http server together with a cookie.
  test::WriteFileBytes(Folder.File("down"), "HTTP/1.0 302 Found\r\nLocation: " + Url("/echo") +
                                                "\r\nSet-Cookie: s=1\r\nContent-Length: 0\r\n\r\n");
  uint16_t Port;
  auto S = StartServer("server", "-HTTP", Port);
  // Following the redirect would send the login and the cookie over an open connection, so the
  // download must fail instead.
  EXPECT_EQ(Get("https://u:p@localhost:" + std::to_string(Port) + "/down", true), "");
  EXPECT_TRUE(Server->RequestsSoFar().empty()) << "the http server got nothing";
}

// This uses the plain server of the base fixture. The echoed request line shows that the whole
// query, the inner address included, was sent unchanged.
TEST_F(DownloadTLSTest, AnHttpURLNamingHttpsElsewhereStaysPlain) {
  // "https://" further on in the URL does not switch TLS on.
  EXPECT_EQ(Get(Url("/echo?next=https://x/"), true).rfind("GET /echo?next=https://x/ HTTP/1.1", 0), 0u);
}

}  // namespace
}  // namespace qz
