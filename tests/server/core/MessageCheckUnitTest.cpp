// Line repair and defect detection of message files: the repair as a table
// and across the reader's chunk boundaries against a line model in Python;
// its failures keep the message; the defect scan with the early-end sequence
// at every offset around the 2048-byte block boundaries.
#include "server/core/MessageCheckUnit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/ServerConfigUnit.h"
#include "server/core/SMTPUnit.h"
#include "support/TestUtil.h"
#include "testsupport/ServerConfigOverride.h"
#include "testsupport/ServerFixture.h"

namespace qz {
namespace {

namespace fs = std::filesystem;

// The file's bytes in one read.
std::string ReadAll(const std::string& Name) {
  std::ifstream In(Name, std::ios::binary);
  std::string Bytes(static_cast<size_t>(fs::file_size(Name)), '\0');
  In.read(Bytes.data(), static_cast<std::streamsize>(Bytes.size()));
  return Bytes;
}

class MessageCheckTest : public ::testing::Test {
 protected:
  std::string Message(const std::string& Bytes) {
    const std::string Path = Server.MailDir() + "msg" + std::to_string(++FCount) + ".eml";
    test::WriteFileBytes(Path, Bytes);
    return Path;
  }
  // Runs the repair on Bytes; Out := the new file's bytes.
  bool Normalize(const std::string& Bytes, std::string& Out) {
    TShortString Name = Message(Bytes);
    const std::string Old = Name;
    if (!NormalizeMessageLines(Name)) return false;
    EXPECT_NE(Name, Old);
    EXPECT_FALSE(fs::exists(Old));
    EXPECT_EQ(fs::path(Name).parent_path(), fs::path(Server.TempDir()).parent_path());
    EXPECT_EQ(fs::path(Name).extension(), ".tmp");
    Out = ReadAll(Name);
    fs::remove(Name);
    return true;
  }

  test::TServerFixture Server{test::TServerLayout()};
  int FCount = 0;
};

TEST_F(MessageCheckTest, NormalizeLines) {
  struct TCase {
    const char* What;
    std::string In, Out;
  } Cases[] = {
      {"an empty file", "", ""},
      {"a bare LF becomes CR LF", "a\nb\n", "a\r\nb\r\n"},
      {"CR LF stays", "a\r\nb\r\n", "a\r\nb\r\n"},
      {"a last line without a line end gets one", "a\nb", "a\r\nb\r\n"},
      {"every CR inside a line goes", "a\rb\r\r\n\rc\n", "ab\r\nc\r\n"},
      {"a \".\" line in the middle is doubled", "a\n.\nb\n", "a\r\n..\r\nb\r\n"},
      {"a final \".\" line stays", "a\n.\n", "a\r\n.\r\n"},
      {"a final \".\" without a line end stays", "a\n.", "a\r\n.\r\n"},
      {"a final \".\" with CR LF stays", "a\r\n.\r\n", "a\r\n.\r\n"},
      {"a \".\" before an empty last line is doubled", "a\n.\n\n", "a\r\n..\r\n\r\n"},
      {"a \".\" with a CR inside is a \".\" line", "\r.\r\nb\n", "..\r\nb\r\n"},
      {"two \".\" lines", ".\n.\n", "..\r\n.\r\n"},
      {"lines that start with \".\" stay", ".a\n..\nb\n", ".a\r\n..\r\nb\r\n"},
      {"empty lines", "\n\n", "\r\n\r\n"},
      {"a line of CRs only is an empty line", "a\n\r\r", "a\r\n\r\n"},
      {"NUL bytes are kept", std::string("a\0b\n", 4), std::string("a\0b\r\n", 5)},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.What);
    std::string Out;
    ASSERT_TRUE(Normalize(C.In, Out));
    EXPECT_EQ(Out, C.Out);
  }
}

// The reader works in chunks of 64 KiB: "." lines, CRs and line ends at and
// around the chunk boundary against a line model in Python. Each input is
// one long first line of "x" and a short tail; the model is run on "x" and
// the tail (the first line's length does not change how lines are read).
TEST_F(MessageCheckTest, NormalizeLinesAcrossChunkBoundaries) {
  const size_t Chunk = 1 << 16;
  const std::vector<std::string> Tails = {"\n.\nb\n", "\n.\n", "\r\n.\r\n", "\n.", "\r\r\n", "\n.\r", "\n..\n.",
                                          "\n.\n.\n"};
  std::vector<std::string> Short;
  for (const std::string& Tail : Tails) {
    Short.push_back("x" + Tail);
    Short.push_back("x" + Tail + "last\n");
  }
  std::string Input;
  for (const std::string& S : Short) Input += std::to_string(S.size()) + "\n" + S;
  // Answers as "<length>\n<bytes>", in order.
  const std::string Answers = test::RunPython(
      "import sys\n"
      "data = sys.stdin.buffer.read()\n"
      "out = sys.stdout.buffer\n"
      "while data:\n"
      "    n, data = data.split(b'\\n', 1)\n"
      "    text, data = data[:int(n)], data[int(n):]\n"
      "    lines = text.split(b'\\n')\n"
      "    if text.endswith(b'\\n'): lines.pop()\n"
      "    res = b''\n"
      "    for i, line in enumerate(lines):\n"
      "        line = line.replace(b'\\r', b'')\n"
      "        if line == b'.' and i + 1 < len(lines): line = b'..'\n"
      "        res += line + b'\\r\\n'\n"
      "    out.write(b'%d\\n' % len(res) + res)\n",
      Input);
  size_t Pos = 0;
  for (const std::string& S : Short) {
    const size_t Lf = Answers.find('\n', Pos);
    ASSERT_NE(Lf, std::string::npos);
    const size_t Length = std::stoul(Answers.substr(Pos, Lf - Pos));
    const std::string Model = Answers.substr(Lf + 1, Length);
    Pos = Lf + 1 + Length;
    for (size_t Shift = 0; Shift < 12; ++Shift) {
      const size_t Prefix = Chunk - 10 + Shift;
      SCOPED_TRACE(testing::PrintToString(S) + " after " + std::to_string(Prefix) + " more x");
      std::string Out;
      ASSERT_TRUE(Normalize(std::string(Prefix, 'x') + S, Out));
      EXPECT_TRUE(Out == std::string(Prefix, 'x') + Model)
          << testing::PrintToString(Out.substr(Prefix)) << " vs " << testing::PrintToString(Model);
    }
  }
  EXPECT_EQ(Pos, Answers.size());
}

TEST_F(MessageCheckTest, NormalizeFailuresKeepTheMessage) {
  // A file that cannot be read.
  TShortString Missing = Server.MailDir() + "none.eml";
  EXPECT_FALSE(NormalizeMessageLines(Missing));
  EXPECT_EQ(Missing, Server.MailDir() + "none.eml");

  // A folder opens but does not read: no copy is left behind.
  TShortString Folder = Server.MailDir() + "folder";
  fs::create_directories(Folder);
  EXPECT_FALSE(NormalizeMessageLines(Folder));
  EXPECT_EQ(Folder, Server.MailDir() + "folder");
  EXPECT_EQ(Server.TempLeft(), std::vector<std::string>());

  // A temporary folder that cannot be made (below a plain file).
  const std::string Blocker = Server.ServerDir() + "blocker";
  test::WriteFileBytes(Blocker, "x");
  test::TServerConfigOverride Config([&](TServerConfig& C) { C.TempPath = Blocker + "/temp/"; });
  TShortString Name = Message("a\nb\n");
  const std::string Old = Name;
  EXPECT_FALSE(NormalizeMessageLines(Name));
  EXPECT_EQ(Name, Old);
  EXPECT_EQ(test::ReadFileBytes(Old), "a\nb\n");
}

TEST_F(MessageCheckTest, NormalizeMakesAMissingTemporaryFolder) {
  fs::remove_all(Server.TempDir());
  TShortString Name = Message("a\n");
  ASSERT_TRUE(NormalizeMessageLines(Name));
  EXPECT_EQ(test::ReadFileBytes(Name), "a\r\n");
}

TEST_F(MessageCheckTest, DefectFlags) {
  const std::string Filler(3000, 'a');
  struct TCase {
    const char* What;
    std::string Bytes;
    int32_t Flags;
    bool Defect;
  } Cases[] = {
      {"no flags", std::string("a\0\x1a\n", 4), 0, false},
      {"unknown flags only", std::string("a\0\x1a\n", 4), 0x30, false},
      {"balanced line ends", "a\r\nb\r\n", mdLineEnds, false},
      {"a bare LF", "a\r\nb\n", mdLineEnds, true},
      {"a bare CR at the end", "a\r\nb\r", mdLineEnds, true},
      {"CR at a block's end, its LF in the next block", std::string(2047, 'a') + "\r\n" + Filler, mdLineEnds, false},
      {"CR at a block's end, no LF after it", std::string(2047, 'a') + "\rb" + Filler, mdLineEnds, true},
      {"judged after each block: balanced only at the end", "a\n" + Filler + "\r", mdLineEnds, true},
      {"a bare LF, other flags only", "a\n", mdEOFChar | mdNulByte | mdEarlyEnd, false},
      {"byte 26", "a\x1a" "b\r\n", mdEOFChar, true},
      {"byte 26 in a later block", Filler + "\x1a", mdEOFChar, true},
      {"byte 26, NUL flag only", "a\x1a\r\n", mdNulByte, false},
      {"a NUL byte", std::string("a\0b\r\n", 5), mdNulByte, true},
      {"a NUL byte, byte-26 flag only", std::string("a\0b\r\n", 5), mdEOFChar, false},
      {"the early end at the very end", "a\r\n.\r\n", mdEarlyEnd, false},
      {"the early end with data behind it", "a\r\n.\r\nb", mdEarlyEnd, true},
      {"the early end at the start with data behind it", "\r\n.\r\n\r\n", mdEarlyEnd, true},
      {"a dot line without CRs", "a\n.\nb\n", mdEarlyEnd, false},
      {"an empty file", "", 15, false},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.What);
    TSMTPConnection Conn;
    Conn.FileName = Message(C.Bytes);
    EXPECT_EQ(CheckMessageDefects(Conn, C.Flags), C.Defect);
  }
  TSMTPConnection Missing;
  Missing.FileName = Server.MailDir() + "none.eml";
  EXPECT_FALSE(CheckMessageDefects(Missing, 15));
}

// CR LF "." CR LF is an early end wherever the blocks split it, as long as
// data follows it.
TEST_F(MessageCheckTest, EarlyEndAtEveryOffsetAroundBlockBoundaries) {
  const std::string Sequence = "\r\n.\r\n";
  for (size_t Boundary : {size_t(2048), size_t(4096)})
    for (size_t At = Boundary - 8; At <= Boundary + 4; ++At)
      for (size_t After : {size_t(0), size_t(1), size_t(2), size_t(2048)}) {
        SCOPED_TRACE("at " + std::to_string(At) + ", " + std::to_string(After) + " bytes after");
        TSMTPConnection Conn;
        Conn.FileName = Message(std::string(At, 'a') + Sequence + std::string(After, 'b'));
        EXPECT_EQ(CheckMessageDefects(Conn, mdEarlyEnd), After > 0);
        // Its CRs and LFs balance: no line-end defect wherever it lies.
        EXPECT_FALSE(CheckMessageDefects(Conn, mdLineEnds));
      }
}

}  // namespace
}  // namespace qz
