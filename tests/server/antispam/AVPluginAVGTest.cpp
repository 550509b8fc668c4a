/*
 * Tests the client side of the AVG daemon's line protocol on two levels. The first feeds text
 * straight to the reply reader and the greeting parser, with no connection. The second scans files
 * through ScanFileWithEngine against a daemon process that StartDaemon launches and points AVGHost
 * and AVGPort at. There a broken exchange has to end as avfScanFailed with a line in the error
 * log, not as a clean result. The daemon settings are globals, which the base fixture's TearDown
 * puts back.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "AVPluginFixture.h"
#include "server/antispam/AV_AVG.h"

namespace qz::test {
namespace {

// State is what AVGTakePiece returns: 1 for a finished reply, 0 when more is needed, -1 when the
// limit is passed. Text is compared for 0 and 1, Code only for 1.
struct TReplyCase {
  const char* Why;
  std::string Input;
  int32_t State;
  std::string Text;
  int32_t Code;
};

// Feeds Input cut into the given pieces; stops when the reply ends.
TAVGReply Feed(const std::vector<std::string>& Pieces, int32_t& State) {
  TAVGReply R;
  // The transcript has to be asked for; the byte-by-byte check compares it with the input.
  R.KeepTranscript = true;
  State = 0;
  for (const std::string& P : Pieces)
    if ((State = AVGTakePiece(R, P)) != 0) break;
  return R;
}

TEST(AVGReplyTest, RepliesAtEverySplit) {
  // Continuation lines of exactly N bytes (N >= 10).
  auto Pad = [](size_t N) {
    std::string S;
    while (N - S.size() >= 512) S += "220-" + std::string(250, 'x') + "\r\n";
    // The loop adds lines of 4 + 250 + 2 = 256 bytes while at least 512 are missing, so at most
    // 511 remain for two closing lines. Each spends 5 bytes on its prefix and line end, hence the
    // minimum of 10.
    const size_t Rest = N - S.size();
    for (size_t Len : {Rest / 2, Rest - Rest / 2}) S += "220-" + std::string(Len - 5, 'x') + "\n";
    return S;
  };
  // The two limit cases differ by one byte: the first puts the line end at AVGMaxReply + 1 and
  // fails, the second exactly at AVGMaxReply and passes.
  const TReplyCase Cases[] = {
      {"one line", "220 ready\r\n", 1, "220 ready\r\n", 220},
      {"continuation lines dropped", "220-one\r\n220-two\r\n220 three\r\n", 1, "220 three\r\n", 220},
      {"infected", "403 Virus found: Eicar\r\n", 1, "403 Virus found: Eicar\r\n", 403},
      {"no number", "2x0 what\r\n", 1, "2x0 what\r\n", 0},
      {"short line", "22\n", 1, "22\n", 0},
      {"bytes after the reply", "250 ok\r\n250 more\r\n", 1, "250 ok\r\n", 250},
      {"unfinished line", "220-one\r\n220 thr", 0, "220 thr", 0},
      {"only continuation", "220-one\r\n220-two\r\n", 0, "", 0},
      {"line end just past the limit", Pad(AVGMaxReply - 1) + "2\n", -1, "", 0},
      {"line end the limit's last byte", Pad(AVGMaxReply - 2) + "2\n", 1, "2\n", 0},
      {"continuation without end", Pad(AVGMaxReply) + Pad(AVGMaxReply), -1, "", 0},
  };
  for (const TReplyCase& C : Cases) {
    SCOPED_TRACE(C.Why);
    // Inputs of up to 600 bytes are cut at every position; longer ones about fifty times, to keep
    // the run short.
    const size_t Step = C.Input.size() > 600 ? C.Input.size() / 50 : 1;
    // Split 0 makes the first piece empty, which must count as needing more.
    for (size_t Split = 0; Split <= C.Input.size(); Split += Step) {
      SCOPED_TRACE(Split);
      int32_t State = 0;
      const TAVGReply R = Feed({C.Input.substr(0, Split), C.Input.substr(Split)}, State);
      EXPECT_EQ(State, C.State);
      // An unfinished reply already shows its last partial line, but has no code to check yet.
      if (State == 0) {
        EXPECT_EQ(R.Text, C.Text);
      }
      if (State == 1) {
        EXPECT_EQ(R.Text, C.Text);
        EXPECT_EQ(R.Code, C.Code);
      }
      EXPECT_LE(R.Received, AVGMaxReply);
    }
    // Byte by byte, as a trickling daemon sends it.
    if (C.Input.size() < 600) {
      std::vector<std::string> Bytes;
      for (char Ch : C.Input) Bytes.emplace_back(1, Ch);
      int32_t State = 0;
      const TAVGReply R = Feed(Bytes, State);
      EXPECT_EQ(State, C.State);
      // Feed stops at the piece that ends the reply, so the transcript is the input's first
      // Received bytes and not always all of it.
      EXPECT_EQ(R.Transcript, C.Input.substr(0, R.Received));
    }
  }
}

TEST(AVGReplyTest, GreetingInformation) {
  // The expected date is built with the same short date format, so the test does not depend on the
  // format settings.
  const std::string Day = platform::FormatDateTime("ddddd", platform::EncodeDate(2024, 3, 1));
  struct Case {
    const char* Why;
    std::string Third;
    std::string Version;
    std::string Date;
  };
  // The version is the fourth word unless it lacks the slash, and even then it stays the version;
  // the date is the word after the one with the slash. 2024-02-30 is no real day and is therefore
  // kept as written.
  const Case Cases[] = {
      {"slash in the fourth word", "220-AVG\tdaemon version 8.5/270 2024-03-01", "8.5/270", Day},
      {"slash further on", "220-AVG daemon version 8.5 build 270/1 2024-03-01 more", "8.5", Day},
      {"no date", "220-a b c 1/2 tomorrow", "1/2", "tomorrow"},
      {"bad date", "220-a b c 1/2 2024-02-30", "1/2", "2024-02-30"},
      {"no slash", "220-a b c d e f", "d", ""},
      {"short line", "220-a b", "", ""},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Why);
    TAVEngineInfo Info;
    // The parser takes its fields from the third line, so two filler lines go before it.
    AVGParseGreetingInfo("220-first\r\n220-second\r\n" + C.Third + "\r\n220 ready\r\n", Info);
    EXPECT_EQ(Info.Version, C.Version);
    EXPECT_EQ(Info.Date, C.Date);
  }
}

class AVGDaemonTest : public AVPluginTest {
 protected:
  void SetUp() override {
    AVPluginTest::SetUp();
    ServerConfig.AVAVGEnabled = 1;
  }
  struct TResult {
    bool Infected = false;
    std::string Name;
    int32_t Findings = 0;
  };
  TResult Scan(const std::string& File) {
    TResult R;
    R.Infected = ScanFileWithEngine(File, R.Name, R.Findings);
    return R;
  }
};

TEST_F(AVGDaemonTest, InfectedReplies) {
  struct Case {
    std::string Answer;
    std::string Name;
  };
  // The name is all that follows the first colon, trimmed, so a second colon stays in it. Without
  // a colon, or with nothing behind it, a general name is used.
  const Case Cases[] = {
      {"403 Virus found:   Win32.Test  ", "Win32.Test"},
      {"403 Virus found: a: b", "a: b"},
      {"403 infected", "Unknown Virus"},
      {"403 Virus found:", "Unknown Virus"},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Answer);
    auto Daemon = StartDaemon({"--mode", "answer", "--answer", C.Answer});
    const TResult R = Scan(EicarFile);
    EXPECT_TRUE(R.Infected);
    EXPECT_EQ(R.Name, C.Name);
    EXPECT_EQ(R.Findings, avfInfected);
  }
}

TEST_F(AVGDaemonTest, SplitRepliesAndParameters) {
  AVGParameters = "TextOnly ArcBombSniffer";
  // The daemon is told the same parameters that the plug-in will send, so PARM is accepted now and
  // refused once AVGParameters changes below.
  auto Daemon = StartDaemon({"--piece", "3", "--parm", AVGParameters});
  const TResult Hit = Scan(EicarFile);
  EXPECT_TRUE(Hit.Infected);
  EXPECT_EQ(Hit.Name, "eicar.com.UNOFFICIAL");
  Daemon->WaitFor("got PARM TextOnly ArcBombSniffer");
  Daemon->WaitFor("got SCAN \"" + EicarFile + "\"");
  const TResult Clean = Scan(Sample("clean.txt", "clean\n"));
  EXPECT_FALSE(Clean.Infected);
  EXPECT_EQ(Clean.Findings, 0);
  // Parameters the daemon refuses end the exchange before SCAN.
  AVGParameters = "Other";
  const TResult Refused = Scan(EicarFile);
  EXPECT_FALSE(Refused.Infected);
  EXPECT_EQ(Refused.Findings, avfScanFailed);
  EXPECT_TRUE(ErrorLogHas("Antivirus - AVG: PARM: 501 Unknown parameters"));
}

// A daemon that gives no whole 2xx or 403 reply makes the scan a failure.
TEST_F(AVGDaemonTest, ExchangesWithoutAWholeReplyFail) {
  // These replace the fixture's 30000 and 120000 so that the silent and trickling daemons fail
  // quickly. The trickle interval of 20 stays below 100, so only the 400 can end that case.
  AVGReadTimeout = 100;
  AVGExchangeTimeout = 400;
  struct Case {
    std::vector<std::string> Args;
    const char* Logged;
  };
  const Case Cases[] = {
      {{"--mode", "silent"}, "greeting: no answer in time"},
      {{"--mode", "close"}, "greeting: the daemon closed the connection"},
      {{"--mode", "refuse"}, "greeting: 421 busy"},
      // Each line comes well within the piece wait; the exchange limit ends it.
      {{"--mode", "trickle", "--interval", "20"}, "greeting: the exchange took too long"},
      {{"--mode", "flood"}, "greeting: the reply is too long"},
      {{"--mode", "answer", "--answer", "501 cannot open"}, "SCAN: 501 cannot open"},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Logged);
    auto Daemon = StartDaemon(C.Args);
    const TResult R = Scan(EicarFile);
    EXPECT_FALSE(R.Infected);
    EXPECT_EQ(R.Findings, avfScanFailed);
    // The log is searched from its start, so each case needs a text that no earlier case has
    // written.
    EXPECT_TRUE(ErrorLogHas(C.Logged));
  }
  // Nobody listening.
  AVGPort = FreeLoopbackPort();
  EXPECT_EQ(Scan(EicarFile).Findings, avfScanFailed);
}

TEST_F(AVGDaemonTest, NamesThatWouldBreakTheRequestAreNeverSent) {
  auto Daemon = StartDaemon({});
  // A quote would end the quoted file name early, and a carriage return or line feed would end the
  // command line.
  for (const std::string Name : {"a\"b.txt", "a\rb.txt", "a\nb.txt"}) {
    SCOPED_TRACE(Name);
    // The files exist and hold the test text, so the failure comes from the name and not from a
    // missing file.
    const std::string File = Sample(Name, EicarText());
    const TResult R = Scan(File);
    EXPECT_FALSE(R.Infected);
    EXPECT_EQ(R.Findings, avfScanFailed);
  }
  Scan(EicarFile);
  // This ordinary request marks the point up to which the daemon's output has been read; only then
  // does the absence of the three names prove anything.
  Daemon->WaitFor("got SCAN \"" + EicarFile + "\"");
  EXPECT_EQ(Daemon->Seen().find("got SCAN \"" + Server->TempDir() + "a"), std::string::npos);
}

}  // namespace
}  // namespace qz::test
