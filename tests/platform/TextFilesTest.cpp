/*
 * Exercises Pascal-style text files by writing real files in a temporary folder and comparing
 * bytes and lines. A record is bound to a path with AssignFile, opened with Reset to read, Rewrite
 * to start afresh or Append to add at the end, and released with CloseFile, after which it can be
 * opened again under the same name. A failed open is reported through IOResult, which the tests
 * read straight after opening, while using a file that is closed or open in the other direction
 * throws EInOutError.
 */
#include "platform/rtl/TextFiles.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/rtl/SysUtils.h"
#include "support/TestUtil.h"

namespace qz::platform {
namespace {

// Every line of the file; Taken receives the bytes the reads took.
std::vector<std::string> ReadAllLines(const std::string& path, size_t* Taken = nullptr) {
  TTextRec f;
  AssignFile(f, path);
  Reset(f);
  EXPECT_EQ(IOResult(), 0);
  std::vector<std::string> lines;
  // Eof has to be asked before each read: Readln at the end gives an empty line instead of
  // failing, so reading first would add a line to an empty file.
  while (!Eof(f)) {
    std::string line;
    Readln(f, line);
    lines.push_back(line);
    // This adds to the caller's value, which therefore has to start at zero.
    if (Taken != nullptr) *Taken += f.LastLineBytes;
  }
  CloseFile(f);
  return lines;
}

TEST(TextFilesTest, LinesEndAtLfOnly) {
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<std::string> lines;
  };
  const std::string big(5000, 'x');  // longer than one read-ahead block
  // One CR directly before an LF belongs to the line end; any other CR stays in the text, so
  // "a\r\r\n" gives "a\r". The literals are split after \x1A because the b that follows would
  // otherwise be read as another hex digit.
  const Case cases[] = {
      {"empty file", "", {}},
      {"CRLF lines", "a\r\nb\r\n", {"a", "b"}},
      {"LF lines and no final LF", "a\nb", {"a", "b"}},
      {"empty lines kept", "\n\r\n\nz\n", {"", "", "", "z"}},
      {"lone CR is a byte", "a\rb\nc\r", {"a\rb", "c\r"}},
      {"only the last CR goes", "a\r\r\n", {"a\r"}},
      {"Ctrl-Z and NUL are bytes", std::string("a\x1A" "b\n\x1A\n", 6) + std::string(1, '\0') + "q",
       {"a\x1A" "b", "\x1A", std::string(1, '\0') + "q"}},
      {"a line across blocks", big + "\r\n" + "tail", {big, "tail"}},
      // the CR is the last byte of the first block, its LF the first of the next
      {"CR LF split between blocks", std::string(4095, 'y') + "\r\nnext\n", {std::string(4095, 'y'), "next"}},
  };
  qz::test::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qz::test::WriteFileBytes(dir.File("t.txt"), c.bytes);
    size_t taken = 0;
    EXPECT_EQ(ReadAllLines(dir.File("t.txt"), &taken), c.lines);
    EXPECT_EQ(taken, c.bytes.size()) << "each line counts the bytes it took, line end included";
  }
}

TEST(TextFilesTest, ReadlnAtTheEndGivesEmptyLines) {
  qz::test::TempDir dir;
  qz::test::WriteFileBytes(dir.File("t.txt"), "one");
  TTextRec f;
  AssignFile(f, dir.File("t.txt"));
  Reset(f);
  ASSERT_EQ(IOResult(), 0);
  // The old text shows that Readln replaces the variable, also when there is nothing left to read.
  std::string line = "stale";
  Readln(f, line);
  EXPECT_EQ(line, "one");
  EXPECT_TRUE(Eof(f));
  Readln(f, line);
  EXPECT_EQ(line, "");
  Readln(f);
  EXPECT_TRUE(Eof(f));
  CloseFile(f);
}

TEST(TextFilesTest, WritesAppendsAndReadsBack) {
  qz::test::TempDir dir;
  TTextRec f;
  AssignFile(f, dir.File("w.txt"));
  Rewrite(f);
  ASSERT_EQ(IOResult(), 0);
  Write(f, "a");
  Writeln(f, "b");
  Writeln(f);
  const std::string big(9000, 'z');  // passes the write-behind buffer
  Writeln(f, big);
  CloseFile(f);
  // Write adds no line end, so "a" and "b" share the first line, and Writeln without text gives
  // the empty second one.
  EXPECT_EQ(qz::test::ReadFileBytes(dir.File("w.txt")), "ab\r\n\r\n" + big + "\r\n");

  // The closed record still knows its path. The last line already ended in CR LF, so "end" becomes
  // a line of its own.
  Append(f);
  ASSERT_EQ(IOResult(), 0);
  Write(f, "end");
  CloseFile(f);
  EXPECT_EQ(ReadAllLines(dir.File("w.txt")), (std::vector<std::string>{"ab", "", big, "end"}));

  Rewrite(f);
  ASSERT_EQ(IOResult(), 0);
  CloseFile(f);
  EXPECT_EQ(qz::test::ReadFileBytes(dir.File("w.txt")), "") << "Rewrite truncates";
}

TEST(TextFilesTest, OpenFailuresAndWrongDirections) {
  qz::test::TempDir dir;
  TTextRec f;
  AssignFile(f, dir.File("missing.txt"));
  Reset(f);
  EXPECT_EQ(IOResult(), 2);
  EXPECT_EQ(f.Mode, fmClosed);
  Append(f);
  EXPECT_EQ(IOResult(), 2) << "Append does not create";
  AssignFile(f, dir.File("no/such/dir.txt"));
  Rewrite(f);
  EXPECT_EQ(IOResult(), 3);
  AssignFile(f, dir.Path());
  Reset(f);
  EXPECT_EQ(IOResult(), 5) << "a folder is not a text file";

  std::string line;
  // The last Reset failed, so the file is not open, and even CloseFile throws.
  EXPECT_THROW(Readln(f, line), EInOutError);
  EXPECT_THROW(Eof(f), EInOutError);
  EXPECT_THROW(Writeln(f, "x"), EInOutError);
  EXPECT_THROW(CloseFile(f), EInOutError);

  AssignFile(f, dir.File("w.txt"));
  Rewrite(f);
  ASSERT_EQ(IOResult(), 0);
  try {
    Readln(f, line);
    ADD_FAILURE() << "read from an output file";
  } catch (const EInOutError& e) {
    EXPECT_EQ(std::string(e.what()), InOutErrorText(104));
  }
  // The refused read left the file open, so it still has to be closed before Reset.
  CloseFile(f);
  Reset(f);
  ASSERT_EQ(IOResult(), 0);
  try {
    Write(f, "x");
    ADD_FAILURE() << "write to an input file";
  } catch (const EInOutError& e) {
    EXPECT_EQ(std::string(e.what()), InOutErrorText(105));
  }
  CloseFile(f);
}

// This reads a process-wide value, so it holds only while no test run earlier in the same process
// changes it.
TEST(TextFilesTest, FileModeStartsAtReadWrite) { EXPECT_EQ(FileMode.load(), 2); }

}  // namespace
}  // namespace qz::platform
