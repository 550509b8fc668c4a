/*
 * Exercises file helpers that take a name plus a flag saying whether it is UTF-8 or in the code
 * page, and checks them against real files in a temporary folder. Each test creates its files,
 * sets their times where needed, and then compares sizes, DOS dates, search results or record
 * positions. The fixture pins the time zone, so the expected local times hold on any machine. The
 * non-ASCII names appear in both encodings, E9 and C3 A9 for the same letter, to show that both
 * spellings reach one file.
 */
#include "base/FileUnit.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "platform/rtl/DateUtils.h"
#include "platform/win/Clock.h"
#include "support/FakeTime.h"
#include "support/TestUtil.h"

namespace qz {
namespace {

namespace pf = qz::platform;
using qz::test::ReadFileBytes;
using qz::test::RunCommand;
using qz::test::ShellQuote;
using qz::test::WriteFileBytes;

// A fixed zone one hour east of UTC, no daylight saving.
class FileUnitTest : public ::testing::Test {
 protected:
  // The offset is in minutes to add to local time to get UTC, so a zone east of UTC is negative.
  qz::test::FixedTimeZone Zone{-60};
  std::string P(const std::string& name) const { return Dir.File(name); }
  void SetMTime(const std::string& path, time_t t) {
    // The two entries are the access time and the write time, and both are set to t.
    struct timespec times[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  qz::test::TempDir Dir;
};

// Packs a date into the high word and a time into the low word: years since 1980, month and day,
// then hour, minute and half seconds. 2023-11-14 23:13:20 gives 0x576E and 0xB9AA. Odd seconds are
// lost, so expected times should use even ones. The date is shifted as unsigned because years from
// 2044 on reach the top bit.
int32_t Dos(int y, int mo, int d, int h, int mi, int s) {
  return static_cast<int32_t>((static_cast<uint32_t>(((y - 1980) << 9) | (mo << 5) | d) << 16) |
                              static_cast<uint32_t>((h << 11) | (mi << 5) | (s / 2)));
}

TEST_F(FileUnitTest, ExistenceOfFilesAndFolders) {
  WriteFileBytes(P("file"), "x");
  std::filesystem::create_directory(P("dir"));
  ASSERT_EQ(RunCommand("touch -d @0 " + ShellQuote(P("old"))).ExitCode, 0);
  WriteFileBytes(P("\xC3\xA9t\xC3\xA9"), "utf8 name");
  struct Case {
    std::string Name;
    bool Utf8, File, Folder;
  } cases[] = {
      {P("file"), false, true, false},
      {P("dir"), false, false, true},
      {P("missing"), false, false, false},
      {P("old"), false, true, false},  // dated 1970: outside DOS dates, still a file
      {P("\xC3\xA9t\xC3\xA9"), true, true, false},
      {P("\xE9t\xE9"), false, true, false},  // the same name in the code page
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(FileExistsU(c.Name, c.Utf8), c.File);
    EXPECT_EQ(DirectoryExistsU(c.Name, c.Utf8), c.Folder);
  }
}

TEST_F(FileUnitTest, SizesAreSixtyFourBit) {
  WriteFileBytes(P("empty"), "");
  WriteFileBytes(P("three"), "abc");
  std::filesystem::create_directory(P("dir"));
  // The file gets its length without any data being written. 5 GB is above 2^32, so a size cut to
  // 32 bits would come out as 1 GB.
  ASSERT_EQ(RunCommand("truncate -s 5G " + ShellQuote(P("big"))).ExitCode, 0);
  // A missing file gives -1 and a folder gives 0, the same as an empty file, so 0 alone does not
  // prove that a file exists. A name with a question mark is matched as a mask: "th?ee" finds
  // "three".
  struct Case {
    std::string Name;
    int64_t Size;
  } cases[] = {{P("missing"), -1}, {P("empty"), 0}, {P("three"), 3}, {P("big"), 5LL << 30}, {P("dir"), 0},
               {P("dir/../three"), 3}, {P("th?ee"), 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(FileSizeU(c.Name, false), c.Size);
    EXPECT_EQ(FileSizeU(c.Name, true), c.Size);
  }
  // A non-ASCII name is read by the flag: UTF-8 or the code page.
  WriteFileBytes(P("\xC3\xA9t\xC3\xA9"), "four");
  SetMTime(P("\xC3\xA9t\xC3\xA9"), 1700000000);
  EXPECT_EQ(FileSizeU(P("\xC3\xA9t\xC3\xA9"), true), 4);
  EXPECT_EQ(FileSizeU(P("\xE9t\xE9"), false), 4);
  EXPECT_EQ(FileSizeU(P("\xC3\xA9t\xC3\xA9"), false), -1) << "read as CP1252 it names another file";
  EXPECT_NE(FileAgeU(P("\xC3\xA9t\xC3\xA9"), true), 0);
  EXPECT_EQ(FileAgeU(P("\xE9t\xE9"), false), FileAgeU(P("\xC3\xA9t\xC3\xA9"), true));
  // The two date calls report failure differently: FileAgeU returns 0 and FileDateU returns -1.
  EXPECT_EQ(FileAgeU(P("\xC3\xA9t\xC3\xA9"), false), 0);
  EXPECT_EQ(FileDateU(P("\xC3\xA9t\xC3\xA9"), false), -1);
  EXPECT_EQ(FileDateU(P("\xC3\xA9t\xC3\xA9"), true), FileAgeU(P("\xE9t\xE9"), false));
}

TEST_F(FileUnitTest, DatesAreLocalDosDateTimes) {
  WriteFileBytes(P("f"), "x");
  SetMTime(P("f"), 1700000000);  // 2023-11-14 22:13:20 UTC, 23:13:20 local
  ASSERT_EQ(RunCommand("touch -d @0 " + ShellQuote(P("old"))).ExitCode, 0);
  std::filesystem::create_directory(P("dir"));
  SetMTime(P("dir"), 1700000000);
  int32_t expected = Dos(2023, 11, 14, 23, 13, 20);
  EXPECT_EQ(FileDateU(P("f"), false), expected);
  EXPECT_EQ(FileAgeU(P("f"), true), expected);
  // DOS dates count years from 1980, so an older file gets the same answers as a missing one.
  EXPECT_EQ(FileDateU(P("old"), false), -1) << "1970 has no DOS date";
  EXPECT_EQ(FileAgeU(P("old"), false), 0);
  EXPECT_EQ(FileDateU(P("dir"), false), -1) << "a folder has no file date";
  EXPECT_EQ(FileAgeU(P("dir"), false), expected) << "the search finds the folder's own entry";
  EXPECT_EQ(FileDateU(P("missing"), false), -1);
  EXPECT_EQ(FileAgeU(P("missing"), false), 0);
}

TEST_F(FileUnitTest, FileSetDateWritesTheLastWriteTime) {
  WriteFileBytes(P("f"), "x");
  // Sets both times to 1000, so the check below can tell that just the write time moved.
  SetMTime(P("f"), 1000);
  ASSERT_TRUE(FileSetDateU(P("f"), Dos(2001, 9, 9, 2, 46, 40), false));
  struct stat st;
  ASSERT_EQ(stat(P("f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1000000000) << "local 02:46:40 is 01:46:40 UTC";
  EXPECT_EQ(st.st_atime, 1000) << "the access time stays";
  EXPECT_EQ(FileDateU(P("f"), false), Dos(2001, 9, 9, 2, 46, 40));
  EXPECT_FALSE(FileSetDateU(P("f"), Dos(2001, 2, 30, 0, 0, 0), false)) << "no such day";
  // Zero holds month 0 and day 0, which is no date.
  EXPECT_FALSE(FileSetDateU(P("f"), 0, false));
  EXPECT_FALSE(FileSetDateU(P("missing"), Dos(2001, 9, 9, 2, 46, 40), false));
  // The refused calls above must leave the stored time as it was.
  EXPECT_EQ(stat(P("f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1000000000);
}

TEST_F(FileUnitTest, CopyMoveDeleteAndCreateWithUtf8Names) {
  std::string src = P("qu\xC3\xA9");
  WriteFileBytes(src, "data");
  // The third argument makes an existing target an error; the last one marks both names as UTF-8.
  EXPECT_TRUE(CopyFileU(src, P("copy\xE2\x82\xAC"), true, true));
  EXPECT_EQ(ReadFileBytes(P("copy\xE2\x82\xAC")), "data");
  EXPECT_FALSE(CopyFileU(src, P("copy\xE2\x82\xAC"), true, true)) << "FailIfExists";
  EXPECT_TRUE(CopyFileU(src, P("copy\xE2\x82\xAC"), false, true));
  WriteFileBytes(P("target"), "old");
  EXPECT_TRUE(MoveFileU(src, P("target"), true)) << "an existing target is replaced";
  EXPECT_EQ(ReadFileBytes(P("target")), "data");
  EXPECT_FALSE(FileExistsU(src, true));
  // The source was moved away above, so there is nothing left to move.
  EXPECT_FALSE(MoveFileU(src, P("x"), true));
  // Byte 80 is the euro sign in CP1252, and E2 82 AC is the same sign in UTF-8. The second delete
  // fails because the first removed the file.
  EXPECT_TRUE(DeleteFileU(P("copy\x80"), false)) << "the code page's euro sign names the same file";
  EXPECT_FALSE(DeleteFileU(P("copy\x80"), false));
  EXPECT_TRUE(CreateDirU(P("d\xC3\xA9"), true));
  EXPECT_FALSE(CreateDirU(P("d\xC3\xA9"), true));
  EXPECT_FALSE(CreateDirU(P("a/b"), true)) << "parents must exist";
  EXPECT_TRUE(DirectoryExistsU(P("d\xE9"), false));
}

TEST_F(FileUnitTest, RecordFilesThroughTheWideCalls) {
  TFileRec f;
  pf::AssignFile(f, P("r\xC3\xA9"));
  // The file does not exist yet. Code 2 means file not found, and the record must stay closed.
  OpenFileWide(f, 1, 0);
  EXPECT_EQ(pf::IOResult(), 2);
  EXPECT_EQ(f.Mode, pf::fmClosed);

  // The record size is 4 bytes, so the counts and positions below are in records: 12 bytes are 3
  // records, and record 1 starts at byte 4.
  RewriteU(f, 4, true);  // non-ASCII name: wide open, mode 3
  ASSERT_EQ(pf::IOResult(), 0);
  EXPECT_EQ(f.Mode, pf::fmInOut);
  EXPECT_TRUE(f.CloseFunc && f.InOutFunc) << "wide opens bring their own close";
  pf::BlockWrite(f, "0123456789AB", 3);
  EXPECT_EQ(FileSize64(f), 3);
  EXPECT_EQ(FilePos64(f), 3);
  Seek64(f, 1);
  EXPECT_EQ(pf::IOResult(), 0);
  EXPECT_EQ(FilePos64(f), 1);
  char buf[4];
  pf::BlockRead(f, buf, 1);
  // The buffer has no terminator, so the length is given.
  EXPECT_EQ(std::string(buf, 4), "4567");
  // Others may read the file while it is open, but not write it.
  pf::HANDLE other = pf::CreateFileA(P("r\xE9"), pf::GENERIC_WRITE, pf::FILE_SHARE_READ | pf::FILE_SHARE_WRITE,
                                     pf::OPEN_EXISTING);
  EXPECT_EQ(other, pf::INVALID_HANDLE_VALUE);
  EXPECT_EQ(pf::GetLastError(), pf::ERROR_SHARING_VIOLATION);
  pf::CloseFile(f);
  EXPECT_EQ(f.Mode, pf::fmClosed);

  // Mode 0 opens for reading alone, so the write below raises instead of leaving a code for
  // IOResult.
  ResetU(f, 4, true, 0);
  ASSERT_EQ(pf::IOResult(), 0);
  EXPECT_EQ(f.Mode, pf::fmInput);
  EXPECT_THROW(pf::BlockWrite(f, "zzzz", 1), pf::EInOutError);
  pf::CloseFile(f);
  ResetU(f, 4, true, 3);  // mode 3 counts as 2 for an existing file
  ASSERT_EQ(pf::IOResult(), 0);
  EXPECT_EQ(f.Mode, pf::fmInOut);
  pf::CloseFile(f);
  EXPECT_EQ(ReadFileBytes(P("r\xC3\xA9")), "0123456789AB") << "ResetU never truncates";

  // A pure ASCII name takes the run-time's own open, whatever the flag.
  TFileRec a, b;
  pf::AssignFile(a, P("ascii"));
  pf::AssignFile(b, P("missing"));
  RewriteU(a, 1, true);
  ASSERT_EQ(pf::IOResult(), 0);
  // An empty CloseFunc marks the run-time's own open, in contrast to the wide open in the first
  // part of this test.
  EXPECT_FALSE(a.CloseFunc);
  pf::CloseFile(a);
  ResetU(b, 1, true);
  EXPECT_EQ(pf::IOResult(), 2);
  ResetU(b, 1, false);
  EXPECT_EQ(pf::IOResult(), 2);
}

TEST_F(FileUnitTest, SixtyFourBitPositions) {
  ASSERT_EQ(RunCommand("truncate -s 5G " + ShellQuote(P("big"))).ExitCode, 0);
  TFileRec f;
  pf::AssignFile(f, P("big"));
  ResetU(f, 1024, false, 2);
  ASSERT_EQ(pf::IOResult(), 0);
  // With 1024-byte records, 5 GB is 5 * 2^20 records. Record 4 * 2^20 starts at byte 2^32, the
  // first offset that does not fit in 32 bits.
  EXPECT_EQ(FileSize64(f), 5LL << 20);
  Seek64(f, 4LL << 20);  // 4 GB: beyond 32 bits
  EXPECT_EQ(pf::IOResult(), 0);
  EXPECT_EQ(FilePos64(f), 4LL << 20);
  pf::CloseFile(f);
  // On a closed file the size reads as 0, and the error shows up as code 103, file not open.
  EXPECT_EQ(FileSize64(f), 0);
  EXPECT_EQ(pf::IOResult(), 103);
}

// Returns the names found, sorted, and hands back in end the code that stopped the search: from
// FindFirstU when nothing was found, otherwise from the last FindNextU.
std::vector<std::string> Names(const std::string& path, int32_t attr, int32_t& end) {
  std::vector<std::string> names;
  TSearchRecUTF8 f;
  end = FindFirstU(path, attr, f);
  if (end == 0) {
    // FindFirstU already holds the first entry, so its name is taken before the search moves on.
    do names.push_back(f.Name);
    while ((end = FindNextU(f)) == 0);
    FindCloseU(f);
    EXPECT_EQ(f.FindHandle, pf::INVALID_HANDLE_VALUE);
    FindCloseU(f);  // again: nothing
  } else {
    EXPECT_EQ(f.FindHandle, pf::INVALID_HANDLE_VALUE);
  }
  // Folder order is not fixed. Sorting compares bytes as unsigned, which puts the name starting
  // with C3 last, as the expected lists have it.
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(FileUnitTest, SearchSkipsWhatAttrDoesNotAskFor) {
  WriteFileBytes(P("a.txt"), "");
  WriteFileBytes(P("\xC3\xA9.txt"), "");
  WriteFileBytes(P(".hid"), "");
  std::filesystem::create_directory(P("sub"));
  ASSERT_EQ(mkfifo(P("pipe").c_str(), 0600), 0);  // a system entry
  using V = std::vector<std::string>;
  // Attr adds kinds of entry to the ordinary files, which come back with any value. Code 18 means
  // no more files: something matched the mask, even if it was all skipped. Code 2 means nothing
  // matched, and 3 means the folder is missing. The mask "*.*" also matches names without a dot.
  struct Case {
    const char* Mask;
    int32_t Attr;
    V Expected;
    int32_t End;
  } cases[] = {
      {"*.*", 0, V{"a.txt", "\xC3\xA9.txt"}, 18},
      {"*.*", faDirectory, V{".", "..", "a.txt", "sub", "\xC3\xA9.txt"}, 18},
      {"*.*", faHidden, V{".hid", "a.txt", "\xC3\xA9.txt"}, 18},
      {"*.*", faSysFile, V{"a.txt", "pipe", "\xC3\xA9.txt"}, 18},
      {"*.*", faAnyFile, V{".", "..", ".hid", "a.txt", "pipe", "sub", "\xC3\xA9.txt"}, 18},
      {"pipe", 0, V{}, 18},
      {"sub", 0, V{}, 18},  // the only entry is skipped: the search ends at once
      {"*.doc", faAnyFile, V{}, 2},
      {"none/*.*", faAnyFile, V{}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Mask) + " attr " + std::to_string(c.Attr));
    int32_t end = 0;
    EXPECT_EQ(Names(P(c.Mask), c.Attr, end), c.Expected);
    EXPECT_EQ(end, c.End);
  }
}

TEST_F(FileUnitTest, SearchRecordCarriesSizeTimeAndAttributes) {
  ASSERT_EQ(RunCommand("truncate -s 5G " + ShellQuote(P("big"))).ExitCode, 0);
  SetMTime(P("big"), 1700000000);
  TSearchRecUTF8 f;
  ASSERT_EQ(FindFirstU(P("big"), 0, f), 0);
  EXPECT_EQ(f.Size, 5LL << 30);
  EXPECT_EQ(f.Time, Dos(2023, 11, 14, 23, 13, 20));
  EXPECT_EQ(f.Attr, faArchive);
  EXPECT_EQ(f.Name, "big");
  // With Attr 0 the exclusion mask has the bits 2, 4, 8 and 16 set. The archive bit lies outside
  // it, so an ordinary file is still found.
  EXPECT_EQ(f.ExcludeAttr, 0x1E);
  FindCloseU(f);
}

TEST_F(FileUnitTest, ExpandDatePlaceholders) {
  // Whole days and the fraction of a day add up to one value.
  TDateTime dt = pf::EncodeDate(2026, 3, 7) + pf::EncodeTime(14, 5, 9, 0);
  // Text between a pair of delimiters is a date format and the rest is copied. Adjacent pairs each
  // stand alone: "%yy%%mm%" gives 26 and then 03. In "d|hh.nn|e" the minutes are nn, because mm is
  // the month.
  struct Case {
    const char* Text;
    char Delim;
    const char* Expected;
  } cases[] = {
      {"log\"yyyymmdd\".txt", '"', "log20260307.txt"},
      {"a\"yyyy\"-\"mm\"-\"dd\"z", '"', "a2026-03-07z"},
      {"log\"yyyy", '"', "log2026"},  // unpaired: the rest is the format
      {"x\" yyyy \"y", '"', "x2026y"},  // blanks around the format go with the delimiters
      {"x\" yyyy", '"', "x2026"},
      {"plain.txt", '"', "plain.txt"},
      {"d|hh.nn|e", '|', "d14.05e"},
      {"%yy%%mm%", '%', "2603"},
      {"a//b", '/', "a3/7/2026 2:05:09 PMb"},  // empty format; the value holds the delimiter
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    EXPECT_EQ(ExpandDatePlaceholders(c.Text, c.Delim, dt), c.Expected);
  }
}

TEST_F(FileUnitTest, ExpandDatePlaceholdersTakesNowOnce) {
  // Passing 0 as the date makes the function use the current time. The clock is set in UTC, so the
  // hour 23 in the result shows that local time was taken.
  qz::test::FakeClock clock(qz::test::SystemTime(2026, 12, 31, 22, 59, 59));  // 23:59:59 local
  EXPECT_EQ(ExpandDatePlaceholders("log\"yyyymmdd\".txt", '"', 0), "log20261231.txt");
  // The slash here stands outside the quoted parts, so it is copied as plain text.
  EXPECT_EQ(ExpandDatePlaceholders("\"yyyy\"/\"hhnnss\"", '"', 0), "2026/235959");
}

}  // namespace
}  // namespace qz
