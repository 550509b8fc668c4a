/*
 * Feeds AppendMessageCopy and AppendTextFile tables of small inputs and compares the bytes they
 * produce with literal expectations, so a change in line ends, cut length or encoding shows up
 * exactly. The first routine appends to a report on disk, so its cases work on files in the
 * fixture's temporary folder; the second writes to a string stream. The configuration is shared
 * between the cases of a test, so a case sets the switch it depends on before the call.
 */
#include "server/core/OutgoingQueueUnit.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/ServerConfigUnit.h"
#include "server/core/SMTPUnit.h"
#include "support/FakeTime.h"
#include "support/TestUtil.h"
#include "testsupport/FakeCoreServices.h"
#include "testsupport/ServerFixture.h"

namespace qz {
namespace {

class OutgoingQueueTest : public ::testing::Test {
 protected:
  // Members are built in this order, so the zone and the clock are already fixed when the server
  // fixture starts, and they outlast it at the end.
  test::FixedTimeZone Zone{0};
  test::FakeClock Clock{test::SystemTime(2026, 12, 13, 9, 0, 0)};
  test::TServerFixture Server;
};

// n lines of Width characters each, CR LF ended.
std::string Lines(int N, size_t Width, char Fill = 'x') {
  std::string S;
  for (int I = 0; I < N; ++I) S += std::string(Width, Fill) + "\r\n";
  return S;
}

TEST_F(OutgoingQueueTest, MessageCopyAppendsTheMessageOrItsBeginningAndTheClosingLine) {
  // The message has a To line of its own after Subject. Its copy must survive the skip, so passing
  // over the envelope ends with the first run of To lines, not with the last To in the file.
  const std::string Envelope = "ListFile: x\r\nFrom: <a@b.c>\r\nTo: <d@e.f>\r\nTo: <g@h.i>\r\n";
  const std::string Message = "Subject: s\r\nTo: <in@header>\r\n\r\nbody\r\n..stuffed\r\n";
  // The limit of 4096 counts characters without line ends. 41 lines of 99 make 4059, so 37
  // characters of the next line complete it; 64 lines of 64 reach it exactly, and "more" is not
  // copied.
  struct TCase {
    const char* What;
    std::string File;
    bool Full, DSNFull, SkipEnvelope;
    std::string Expected;  // appended after the existing "head\r\n"
  } Cases[] = {
      {"ends at the lone dot", Message + ".\r\nafter\r\n", false, false, false,
       Message + "\r\n\r\n--b--\r\n"},
      {"LF line ends become CR LF", "A: 1\n\nbody\n", false, false, false, "A: 1\r\n\r\nbody\r\n\r\n\r\n--b--\r\n"},
      {"envelope passed over up to the last To line", Envelope + Message, false, false, true,
       Message + "\r\n\r\n--b--\r\n"},
      {"envelope lines kept when not asked", Envelope + Message, false, false, false,
       Envelope + Message + "\r\n\r\n--b--\r\n"},
      {"whole message with both switches", Lines(60, 99) + ".\r\n", true, true, false, Lines(60, 99) + "--b--\r\n"},
      {"Full alone returns 4096 characters", Lines(60, 99), true, false, false,
       Lines(41, 99) + std::string(4096 - 41 * 99, 'x') + "\r\n\r\n\r\n--b--\r\n"},
      {"a long line is cut at 4096", std::string(5000, 'y') + "\r\nnext\r\n", false, false, false,
       std::string(4096, 'y') + "\r\n\r\n\r\n--b--\r\n"},
      {"exactly 4096 stops after that line", Lines(64, 64) + "more\r\n", false, false, false,
       Lines(64, 64) + "\r\n\r\n--b--\r\n"},
      {"empty message", "", false, false, false, "\r\n\r\n--b--\r\n"},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.What);
    // The switch stays set in the shared configuration, so each case writes it, false included.
    Server.Config()->DSNFullMessage = C.DSNFull;
    const std::string Target = Server.TempFile("report.tmp", "head\r\n");
    TSMTPConnection Conn;
    Conn.FileName = Server.TempFile("msg.eml", C.File);
    EXPECT_TRUE(AppendMessageCopy(Target, Conn, "--b", C.Full, C.SkipEnvelope));
    EXPECT_EQ(test::ReadFileBytes(Target), "head\r\n" + C.Expected);
  }
}

TEST_F(OutgoingQueueTest, MessageCopyFailures) {
  TSMTPConnection Conn;
  Conn.FileName = Server.TempDir() + "missing.eml";
  const std::string Target = Server.TempFile("report.tmp", "head\r\n");
  // An unreadable message still closes the report.
  EXPECT_FALSE(AppendMessageCopy(Target, Conn, "--b", false, false));
  // The closing line is still written after a failed read, so the report keeps its end although
  // the call returns false.
  EXPECT_EQ(test::ReadFileBytes(Target), "head\r\n\r\n\r\n--b--\r\n");
  // A missing report is not made.
  Conn.FileName = Server.TempFile("msg.eml", "A: 1\r\n");
  EXPECT_FALSE(AppendMessageCopy(Server.TempDir() + "none.tmp", Conn, "--b", false, false));
  EXPECT_FALSE(std::filesystem::exists(Server.TempDir() + "none.tmp"));
}

TEST_F(OutgoingQueueTest, TextFileLinesAreExpandedConvertedEncodedAndDotted) {
  test::FakeCoreServices Fake;
  // The text holds a NUL, so its length comes from sizeof, less the terminator. CR, LF and NUL
  // each turn into one blank when the value is expanded.
  const char Subject[] = "Hi\r\n--boundary\r\nthere\0x";
  Fake.SetVariableValue("%%subject%%", std::string(Subject, sizeof Subject - 1));
  Fake.SetVariableValue("%%name%%", "Zo\xc3\xab");
  // Dots are doubled where the line goes out unencoded; under Base64 ".x" is encoded as it is and
  // gives "Lng=".
  struct TCase {
    const char* What;
    std::string File;
    bool WithConn;
    uint8_t Encoding;
    std::string Charset, Expected;
  } Cases[] = {
      {"plain, dots doubled, LF and CR LF ends", "one\n.two\r\n..three\nlast", false, 2, "",
       "one\r\n..two\r\n...three\r\nlast\r\n"},
      {"no expansion without a record", "S: %%subject%%\n", false, 2, "", "S: %%subject%%\r\n"},
      {"expanded values stay on their line", "S: %%subject%%\n", true, 2, "",
       std::string("S: Hi  --boundary  there x\r\n")},
      {"UTF-8 converted to the charset", "N: %%name%%\n", true, 2, "iso-8859-1", "N: Zo\xeb\r\n"},
      {"7-bit lines are not converted", "plain\n", false, 2, "utf-16", "plain\r\n"},
      {"Base64 per line", "abc\n.x\n", false, 0, "", "YWJj\r\nLng=\r\n"},
      {"quoted-printable per line", "a=b \xe9\n", false, 3, "", "a=3Db =E9\r\n"},
      {"a code without transfer encoding", ".x\n", false, 1, "", "..x\r\n"},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.What);
    const std::string Name = Server.TempFile("tag.txt", C.File);
    TSMTPConnection Conn;
    std::ostringstream Out;
    AppendTextFile(Name, Out, C.WithConn ? &Conn : nullptr, C.Encoding, C.Charset);
    EXPECT_EQ(Out.str(), C.Expected);
  }
  std::ostringstream Out;
  // An empty name and a missing file both add nothing to the stream.
  AppendTextFile("", Out, nullptr, 2, "");
  AppendTextFile(Server.TempDir() + "missing.txt", Out, nullptr, 2, "");
  EXPECT_EQ(Out.str(), "");
}

}  // namespace
}  // namespace qz
