/*
 * Checks CommTouchClassify against a local HTTP peer: the request it posts, the classes and RefID
 * it reads from the answer, and the X-CTCH header it stamps into a message file. A test sets the
 * answer with SetAnswer, makes the call, then gives the text from Drain to Parse. SetAnswer is
 * itself a POST with a body, so a Drain has to stand between it and the call wherever bodies are
 * counted. Several tests preset Result with values the answer would not give, which shows whether
 * the call wrote them.
 */
#include "server/antispam/CommTouchUnit.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/DownloadUnit.h"
#include "base/ServerLogUnit.h"
#include "base/SocketsUnit.h"
#include "base/SystemUnit.h"
#include "CommTouchDaemon.h"
#include "support/TestUtil.h"
#include "testsupport/ServerFixture.h"

namespace qz {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

const std::string ClassifyPath = test::CommTouchClassifyPath;
using DaemonPeer = test::CommTouchDaemon;

// What a drained log says about the classify requests.
struct TSeen {
  int Requests = 0;                   // "req POST /ctasd/..." lines
  std::vector<std::string> Headers;   // header lines of the last one, in order
  std::vector<std::string> Bodies;    // their bodies
};

// A "req " line decides whether the "hdr " lines after it belong to a classify request. InClassify
// starts false because a log can open with header lines of the previous Drain's own marker
// request, as that Drain reads only up to its request line.
TSeen Parse(const std::string& Log) {
  TSeen S;
  std::istringstream In(Log);
  bool InClassify = false;
  for (std::string Line; std::getline(In, Line);) {
    if (Line.rfind("req ", 0) == 0) {
      InClassify = Line.rfind("req POST " + ClassifyPath + " ", 0) == 0;
      if (InClassify) {
        ++S.Requests;
        S.Headers.clear();
      }
    } else if (InClassify && Line.rfind("hdr ", 0) == 0) {
      S.Headers.push_back(Line.substr(4));
    } else if (Line.rfind("body ", 0) == 0) {
      // Bodies are logged in hex, so one with CR LF in it still takes one log line. The line is
      // kept whichever request it follows.
      S.Bodies.push_back(test::Unhex(Line.substr(5)));
    }
  }
  return S;
}

class CommTouchTest : public ::testing::Test {
 protected:
  CommTouchTest() : Fixture(Layout()) { InitSocketsUnit(); }
  ~CommTouchTest() override { DoneSocketsUnit(); }

  // Static because it runs in the initialiser of Fixture, before the members exist. Index 9 is the
  // number AntispamLog passes to WriteLog.
  static test::TServerLayout Layout() {
    test::TServerLayout L;
    L.Config = [](TServerConfig& C) { C.LogLevels[9] = 3; };
    return L;
  }
  std::string MessageFile(const std::string& Text) {
    const std::string Name = Fixture.MailDir() + "msg" + std::to_string(++FMessages) + ".tmp";
    test::WriteFileBytes(Name, Text);
    return Name;
  }
  // Joins the files of the antispam log folder. directory_iterator has no set order, so callers
  // search the text and don't rely on what comes first.
  std::string AntispamLog() {
    WriteLog(0, 9, "", "", 1, true);
    std::string All;
    std::error_code Ec;
    for (const auto& E : fs::directory_iterator(Fixture.LogDir() + "antispam", Ec))
      All += test::ReadFileBytes(E.path().string());
    return All;
  }
  // Tests compare this with an earlier count, so the folder need not start empty. A folder that
  // cannot be opened counts as 0.
  size_t TempFileCount() {
    std::error_code Ec;
    size_t N = 0;
    for ([[maybe_unused]] const auto& E : fs::directory_iterator(GetTempDir(false, true), Ec)) ++N;
    return N;
  }

  test::TServerFixture Fixture;
  DaemonPeer Daemon;

 private:
  int FMessages = 0;
};

// The request: method, path, Host, a Content-Length of the body's bytes,
// the four lines in order; an answer of "Bulk" without VOD gives 1 and 4.
TEST_F(CommTouchTest, PostsTheFourLinesAndReadsTheClasses) {
  Daemon.SetAnswer("X-CTCH-Spam: Bulk\r\nX-CTCH-RefID: str=0001.0A0B0C0D.5F5E1234.0012,ss=1,re=0.000\r\n");
  Daemon.Drain();
  const std::string File = Fixture.MailDir() + "spool/8f3a.tmp";
  TCommTouchResult R;
  R.SpamClass = 9;
  R.VodClass = 9;
  ASSERT_TRUE(CommTouchClassify(Daemon.Server(), "192.0.2.17", "alice@example.org", File, R, false));
  EXPECT_EQ(R.SpamClass, ctSpamBulk);
  EXPECT_EQ(R.VodClass, ctOther);
  EXPECT_EQ(R.RefID, "str=0001.0A0B0C0D.5F5E1234.0012,ss=1,re=0.000");

  const TSeen S = Parse(Daemon.Drain());
  ASSERT_EQ(S.Requests, 1);
  const std::string Body = "X-CTCH-PVer: 0000001\r\nX-CTCH-SenderIP: 192.0.2.17\r\nX-CTCH-MailFrom: alice@example.org\r\n"
                           "X-CTCH-FileName: " + File + "\r\n";
  ASSERT_EQ(S.Bodies.size(), 1u);
  EXPECT_EQ(S.Bodies[0], Body);
  // Compares the whole list, so an extra header such as User-Agent fails, and so does another
  // order.
  EXPECT_EQ(S.Headers,
            (std::vector<std::string>{"Host: " + Daemon.Server(), "Content-Length: " + std::to_string(Body.size())}));
}

TEST_F(CommTouchTest, AnswerValuesMapToClasses) {
  struct Case {
    std::string Answer;
    // Given as numbers: for spam Confirmed is 0, Bulk 1, Suspected 2, Unknown 3; for VOD Virus is
    // 0, High 1, Medium 2, Unknown 3. The other values and a missing line give 4, and the call
    // still succeeds.
    uint8_t Spam, Vod;
    std::string RefID;
  };
  // RefID is cut at 127 characters: these 200 come back as the first 127, and the row with exactly
  // 127 comes back whole.
  const std::string Long(200, 'r');
  const Case Cases[] = {
      {"X-CTCH-Spam: Confirmed\r\nX-CTCH-VOD: Virus\r\n", 0, 0, ""},
      {"X-CTCH-Spam: Bulk\r\nX-CTCH-VOD: High\r\n", 1, 1, ""},
      {"X-CTCH-Spam: Suspected\r\nX-CTCH-VOD: Medium\r\n", 2, 2, ""},
      {"X-CTCH-Spam: Unknown\r\nX-CTCH-VOD: Unknown\r\n", 3, 3, ""},
      {"X-CTCH-Spam: NonSpam\r\nX-CTCH-VOD: Low\r\n", 4, 4, ""},
      // Values compare exactly: letter case counts.
      {"X-CTCH-Spam: bulk\r\nX-CTCH-VOD: VIRUS\r\n", 4, 4, ""},
      // Keywords are found in any letter case, anywhere; values are trimmed.
      {"x-ctch-spam:   Confirmed  \r\nX-ctch-vod: Medium\nx-CTCH-refid: abc\n", 0, 2, "abc"},
      {"junk before X-CTCH-Spam: Suspected\n", 2, 4, ""},
      // A value needs its line end.
      {"X-CTCH-Spam: Bulk", 4, 4, ""},
      {"X-CTCH-RefID: " + Long + "\r\n", 4, 4, Long.substr(0, 127)},
      {"X-CTCH-RefID: " + Long.substr(0, 127) + "\r\n", 4, 4, Long.substr(0, 127)},
      {"something else entirely\r\n", 4, 4, ""},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Answer.substr(0, 60));
    Daemon.SetAnswer(C.Answer);
    TCommTouchResult R;
    R.RefID = "old";
    // Stamping is off, so the path is only text in the request and need not name a file.
    ASSERT_TRUE(CommTouchClassify(Daemon.Server(), "10.0.0.1", "a@b.c", "/q/1.tmp", R, false));
    EXPECT_EQ(R.SpamClass, C.Spam);
    EXPECT_EQ(R.VodClass, C.Vod);
    EXPECT_EQ(R.RefID, C.RefID);
  }
}

// Every failure answers False and leaves Result and the message file as
// they were; no temporary file stays behind.
TEST_F(CommTouchTest, FailuresLeaveResultAndFileAlone) {
  const std::string Message = "Subject: hi\r\n\r\nbody\r\n";
  struct Case {
    const char* Name;
    std::string Answer;
    int Status;
    std::string Location;
    int Requests;
  };
  // The "X-CTCH-Spam: Bulk" line with its CR LF is 19 bytes, so 65536 - 19 + 1 filler bytes make
  // 65537, one over the limit. One filler byte less makes 65536, which is accepted after the loop.
  const Case Cases[] = {
      {"empty answer", "", 200, "", 1},
      {"not found", "X-CTCH-Spam: Bulk\r\n", 404, "", 1},
      {"server error", "X-CTCH-Spam: Bulk\r\n", 500, "", 1},
      // A redirect is not followed, not even to the same place.
      {"302", "X-CTCH-Spam: Bulk\r\n", 302, ClassifyPath, 1},
      {"301", "X-CTCH-Spam: Bulk\r\n", 301, "/echo", 1},
      {"1 MiB", "X-CTCH-Spam: Bulk\r\n" + std::string(1024 * 1024, 'x') + "\r\n", 200, "", 1},
      {"64 KiB + 1", "X-CTCH-Spam: Bulk\r\n" + std::string(65536 - 19 + 1, 'x'), 200, "", 1},
  };
  const size_t TempBefore = TempFileCount();
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    Daemon.SetAnswer(C.Answer, C.Status, C.Location);
    Daemon.Drain();
    const std::string File = MessageFile(Message);
    TCommTouchResult R;
    R.SpamClass = 7;
    R.VodClass = 8;
    R.RefID = "kept";
    // Stamping is asked for here, so the unchanged file below is due to the failure and not to the
    // switch.
    EXPECT_FALSE(CommTouchClassify(Daemon.Server(), "10.0.0.1", "a@b.c", File, R, true));
    EXPECT_EQ(R.SpamClass, 7);
    EXPECT_EQ(R.VodClass, 8);
    EXPECT_EQ(R.RefID, "kept");
    EXPECT_EQ(test::ReadFileBytes(File), Message);
    const std::string Log = Daemon.Drain();
    EXPECT_EQ(Parse(Log).Requests, C.Requests);
    // A followed 301 would show up as a GET of the bare path; the space after /echo keeps Drain's
    // own "/echo?drain=" requests from matching.
    EXPECT_EQ(Log.find("req GET /echo "), std::string::npos);
    EXPECT_EQ(TempFileCount(), TempBefore);
  }
  // The largest answer taken.
  Daemon.SetAnswer("X-CTCH-Spam: Bulk\r\n" + std::string(65536 - 19, 'x'));
  TCommTouchResult R;
  EXPECT_TRUE(CommTouchClassify(Daemon.Server(), "10.0.0.1", "a@b.c", "/q/1.tmp", R, false));
  EXPECT_EQ(R.SpamClass, ctSpamBulk);
  EXPECT_EQ(TempFileCount(), TempBefore);
}

TEST_F(CommTouchTest, UnreachableDaemonGivesFalse) {
  // A port that was free a moment ago: the connection is refused.
  int S = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed port makes bind pick a free one, and getsockname reads it before the close. The
  // socket never listens.
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(S, reinterpret_cast<sockaddr*>(&A), sizeof(A)), 0);
  socklen_t Len = sizeof(A);
  ::getsockname(S, reinterpret_cast<sockaddr*>(&A), &Len);
  close(S);
  TCommTouchResult R;
  R.RefID = "kept";
  EXPECT_FALSE(CommTouchClassify("127.0.0.1:" + std::to_string(ntohs(A.sin_port)), "10.0.0.1", "a@b.c", "/q/1.tmp",
                                 R, false));
  EXPECT_EQ(R.RefID, "kept");
}

// A control byte in what would go into the request: nothing is sent, the
// antispam log says why.
TEST_F(CommTouchTest, ControlBytesInTheRequestAreNotSent) {
  struct Case {
    std::string SenderIP, MailFrom, FileName, Field;
  };
  // Field names the part the log line has to blame. The s suffix keeps the text after the NUL; a
  // plain literal would end at "a".
  const Case Cases[] = {
      {"10.0.0.1", "a@b.c\r\nX-CTCH-FileName: /etc/shadow", "/q/1.tmp", "MailFrom"},
      {"10.0.0.1", "a@b.c\n", "/q/1.tmp", "MailFrom"},
      {"10.0.0.1\r", "a@b.c", "/q/1.tmp", "SenderIP"},
      {"10.0.0.1", "a@b.c", "/q/1.tmp\r\nX-CTCH-FileName: /etc/shadow", "FileName"},
      {"10.0.0.1", "a@b.c", "/q/1\t.tmp", "FileName"},
      {"10.0.0.1", "a\0@b.c"s, "/q/1.tmp", "MailFrom"},
      {"10.0.0.1", "a\x7F@b.c", "/q/1.tmp", "MailFrom"},
  };
  // This answer classifies as Bulk, so a request that did go out would return True and fail the
  // checks in the loop.
  Daemon.SetAnswer("X-CTCH-Spam: Bulk\r\n");
  Daemon.Drain();
  for (const Case& C : Cases) {
    SCOPED_TRACE(test::Hex(C.SenderIP + "|" + C.MailFrom + "|" + C.FileName));
    TCommTouchResult R;
    R.RefID = "kept";
    EXPECT_FALSE(CommTouchClassify(Daemon.Server(), C.SenderIP, C.MailFrom, C.FileName, R, false));
    EXPECT_EQ(R.RefID, "kept");
    EXPECT_EQ(Parse(Daemon.Drain()).Requests, 0);
    EXPECT_NE(AntispamLog().find("control character in " + C.Field), std::string::npos);
  }
  // Bytes above 0x7F are not control bytes.
  TCommTouchResult R;
  // The sender is UTF-8 but a lone \xE9 is not, so the check looks at single bytes and not at the
  // encoding.
  EXPECT_TRUE(CommTouchClassify(Daemon.Server(), "10.0.0.1", "j\xC3\xBCrgen@b.c", "/q/\xE9.tmp", R, false));
  const TSeen S = Parse(Daemon.Drain());
  ASSERT_EQ(S.Bodies.size(), 1u);
  EXPECT_NE(S.Bodies[0].find("X-CTCH-MailFrom: j\xC3\xBCrgen@b.c\r\n"), std::string::npos);
}

// The stamp replaces an earlier X-CTCH header; Python's email reads it back.
TEST_F(CommTouchTest, StampHeaderReadByPythonEmail) {
  struct Case {
    const char* Name;
    std::string Answer;
    std::string Stamp;
  };
  const std::string Long(200, 'r');
  // Values are cleaned before they are quoted: a double quote becomes an apostrophe, so a value
  // cannot close its own quotes. In "Hi\x01gh\x1B" the 0x01 becomes a space and the 0x1B at the
  // end leaves nothing, giving "Hi gh".
  const Case Cases[] = {
      {"classes", "X-CTCH-RefID: abc\r\nX-CTCH-Spam: Bulk\r\nX-CTCH-VOD: Virus\r\n",
       "RefID=\"abc\"; Spam=\"Bulk\"; VOD=\"Virus\""},
      // Unknown values are written as received; missing ones are empty.
      {"unknown echoed", "X-CTCH-Spam: Whatever it is\r\n", "RefID=\"\"; Spam=\"Whatever it is\"; VOD=\"\""},
      {"RefID cut", "X-CTCH-RefID: " + Long + "\r\nX-CTCH-Spam: Unknown\r\n",
       "RefID=\"" + Long.substr(0, 127) + "\"; Spam=\"Unknown\"; VOD=\"\""},
      {"quotes", "X-CTCH-RefID: a\"b\r\nX-CTCH-Spam: \"Bulk\"\r\nX-CTCH-VOD: x\"\r\n",
       "RefID=\"a'b\"; Spam=\"'Bulk'\"; VOD=\"x'\""},
      // A lone CR or another control byte never splits the header.
      {"CR", "X-CTCH-Spam: Bulk\rX-Injected: yes\r\nX-CTCH-VOD: Hi\x01gh\x1B\r\n",
       "RefID=\"\"; Spam=\"Bulk X-Injected: yes\"; VOD=\"Hi gh\""},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    Daemon.SetAnswer(C.Answer);
    // The old stamp sits between two other headers and a look-alike line sits in the body: the
    // first has to be replaced, the second kept.
    const std::string File = MessageFile(
        "Received: from x\r\nX-CTCH: RefID=\"old\"; Spam=\"Unknown\"; VOD=\"Unknown\"\r\n"
        "Subject: Hello\r\n\r\nline one\r\nX-CTCH: in the body\r\n");
    TCommTouchResult R;
    ASSERT_TRUE(CommTouchClassify(Daemon.Server(), "10.0.0.1", "a@b.c", File, R, true));
    // The script gets the path on stdin. It prints one "stamp" line for each X-CTCH header, so an
    // old one left behind would give a second line.
    const std::string Out = test::RunPython(R"(
import sys, email
m = email.message_from_binary_file(open(sys.stdin.read(), 'rb'))
for v in m.get_all('X-CTCH', []):
    print('stamp', v.encode('latin-1').hex())
print('keys', ','.join(m.keys()))
print('payload', m.get_payload())
)",
                                            File);
    // The key order shows the new stamp in the old one's place. Python's parser turns CR LF into
    // LF while reading, and print adds the last line end.
    EXPECT_EQ(Out, "stamp " + test::Hex(C.Stamp) + "\nkeys Received,X-CTCH,Subject\npayload line one\nX-CTCH: in the body\n\n");
    // Raw bytes this time, since the parser hides the line ends: from the blank line on nothing
    // may change.
    const std::string Text = test::ReadFileBytes(File);
    EXPECT_EQ(Text.substr(Text.find("\r\n\r\n")), "\r\n\r\nline one\r\nX-CTCH: in the body\r\n");
  }
}

}  // namespace
}  // namespace qz
