/*
 * Exercises the Win32-style file functions on real files in a temporary folder, and holds them to
 * Windows results: handles, last-error codes, sharing rules, attribute bits and wildcard matches.
 * Tests usually prepare files through the standard library or POSIX calls, run one function, then
 * look at the disk by an independent route. The last error is shared state that another call may
 * overwrite, so it is read straight after the call it belongs to. The Search helper gathers a
 * whole FindFirstFileW and FindNextFileW walk into a sorted list for the wildcard table.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "platform/win/CodePage.h"
#include "platform/win/Files.h"
#include "support/TestUtil.h"

namespace qz::platform {
namespace {

using qz::test::RunCommand;
using qz::test::ShellQuote;
using qz::test::TempDir;
using qz::test::WriteFileBytes;

std::u16string W(const std::string& s) { return Utf8ToWide(s); }

// GoogleTest builds a new fixture object for each test, so each has its own Dir and can reuse
// short names such as "f". P gives the full path of a name inside it.
class WinFilesTest : public ::testing::Test {
 protected:
  TempDir Dir;
  std::string P(const std::string& name) const { return Dir.File(name); }
};

TEST_F(WinFilesTest, FailuresGiveTheWin32Codes) {
  WriteFileBytes(P("f.txt"), "x");
  std::filesystem::create_directory(P("d"));
  WriteFileBytes(P("ro.txt"), "x");
  // Without write permission, opening this file for writing would be a matter of access. The
  // CREATE_NEW case below still expects 80, so the name being taken has to be noticed first.
  std::filesystem::permissions(P("ro.txt"), std::filesystem::perms::owner_read);
  ASSERT_EQ(mkfifo(P("fifo").c_str(), 0600), 0);
  // The codes are written as numbers so that the test does not lean on the constants under test. A
  // missing last name gives 2 and a missing parent folder gives 3. The calls run in table order in
  // the same folder, so a case must leave f.txt and d in place for the ones after it.
  struct Case {
    const char* What;
    std::function<bool()> Call;
    DWORD Code;
  } cases[] = {
      {"open missing file", [&] { return CreateFileA(P("none"), GENERIC_READ, 0, OPEN_EXISTING) != INVALID_HANDLE_VALUE; }, 2},
      {"open in missing folder", [&] { return CreateFileA(P("no/f"), GENERIC_READ, 0, OPEN_EXISTING) != INVALID_HANDLE_VALUE; }, 3},
      {"open a folder", [&] { return CreateFileA(P("d"), GENERIC_READ, 0, OPEN_EXISTING) != INVALID_HANDLE_VALUE; }, 5},
      {"create new over existing", [&] { return CreateFileA(P("f.txt"), GENERIC_WRITE, 0, CREATE_NEW) != INVALID_HANDLE_VALUE; }, 80},
      {"create new over a read-only file", [&] { return CreateFileA(P("ro.txt"), GENERIC_WRITE, 0, CREATE_NEW) != INVALID_HANDLE_VALUE; }, 80},
      {"write a FIFO nobody reads", [&] { return CreateFileA(P("fifo"), GENERIC_WRITE, 0, OPEN_EXISTING) != INVALID_HANDLE_VALUE; }, 31},
      {"create existing folder", [&] { return CreateDirectoryA(P("d")); }, 183},
      {"create folder in missing folder", [&] { return CreateDirectoryA(P("no/d")); }, 3},
      {"delete a folder", [&] { return DeleteFileA(P("d")); }, 5},
      {"delete missing", [&] { return DeleteFileA(P("none")); }, 2},
      {"copy onto existing with fail flag", [&] { return CopyFileA(P("f.txt"), P("f.txt"), true); }, 80},
      {"move onto existing without replace", [&] { WriteFileBytes(P("g"), "g"); return MoveFileExA(P("g"), P("f.txt"), 0); }, 183},
      {"attributes of missing", [&] { return GetFileAttributesA(P("none")) != INVALID_FILE_ATTRIBUTES; }, 2},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.What);
    // A code left over from the previous case could otherwise pass for the one expected here.
    SetLastError(0);
    EXPECT_FALSE(c.Call());
    EXPECT_EQ(GetLastError(), c.Code);
  }
}

TEST_F(WinFilesTest, ShareModesAmongOpenHandles) {
  WriteFileBytes(P("f"), "data");
  // Opened for writing with others allowed to read only.
  HANDLE w = CreateFileA(P("f"), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, OPEN_EXISTING);
  ASSERT_NE(w, INVALID_HANDLE_VALUE);
  HANDLE r = CreateFileA(P("f"), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
  EXPECT_NE(r, INVALID_HANDLE_VALUE) << "a reader that lets others write is allowed";
  // The first handle shares reading only, so a second writer is refused although it would itself
  // allow others to write.
  EXPECT_EQ(CreateFileA(P("f"), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  EXPECT_EQ(CreateFileA(P("f"), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING), INVALID_HANDLE_VALUE)
      << "a reader that refuses writers conflicts with the open writer";
  // Neither open handle shares deletion, so the name stays until both are closed.
  EXPECT_FALSE(DeleteFileA(P("f")));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  EXPECT_TRUE(CloseHandle(r));
  EXPECT_TRUE(CloseHandle(w));
  // A closed handle is no longer known, so closing it again reports failure.
  EXPECT_FALSE(CloseHandle(w));
  EXPECT_TRUE(DeleteFileA(P("f")));
}

// Each disposition on a missing file and on one holding "data": whether it
// opens, the last error, and what the file holds afterwards ('-' missing).
TEST_F(WinFilesTest, EachDispositionOnAMissingAndAnExistingFile) {
  const struct {
    const char* What;
    DWORD Disposition;
    bool Exists, Opens;  // the file is there before; the call gives a handle
    DWORD Error;
    // For the rows that open, this is also the size expected through the handle; "-" stands in
    // rows where the file is still missing after the call.
    const char* After;
  } cases[] = {
      {"create new, missing", CREATE_NEW, false, true, ERROR_SUCCESS, ""},
      {"create new, existing", CREATE_NEW, true, false, ERROR_FILE_EXISTS, "data"},
      {"create always, missing", CREATE_ALWAYS, false, true, ERROR_SUCCESS, ""},
      {"create always, existing", CREATE_ALWAYS, true, true, ERROR_ALREADY_EXISTS, ""},
      {"open always, missing", OPEN_ALWAYS, false, true, ERROR_SUCCESS, ""},
      {"open always, existing", OPEN_ALWAYS, true, true, ERROR_ALREADY_EXISTS, "data"},
      {"open existing, missing", OPEN_EXISTING, false, false, ERROR_FILE_NOT_FOUND, "-"},
      {"open existing, existing", OPEN_EXISTING, true, true, ERROR_SUCCESS, "data"},
      {"truncate existing, missing", TRUNCATE_EXISTING, false, false, ERROR_FILE_NOT_FOUND, "-"},
      {"truncate existing, existing", TRUNCATE_EXISTING, true, true, ERROR_SUCCESS, ""},
      {"no disposition, existing", 0, true, false, ERROR_INVALID_PARAMETER, "data"},
  };
  for (const auto& c : cases) {
    // The same table holds for all three kinds of access, so CREATE_ALWAYS and TRUNCATE_EXISTING
    // must empty the file even when the caller asked for reading alone.
    for (const DWORD access : {GENERIC_READ, GENERIC_WRITE, GENERIC_READ | GENERIC_WRITE}) {
      // The shift leaves the top four bits as a short label: 8 for reading, 4 for writing and 12
      // for both.
      SCOPED_TRACE(std::string(c.What) + ", access " + std::to_string(access >> 28));
      const std::string f = P("f");
      // The previous round may have left the file behind, and the rows for a missing file need it
      // gone.
      std::filesystem::remove(f);
      if (c.Exists) WriteFileBytes(f, "data");
      // A value no row expects shows that a successful open sets the last error itself, to
      // ERROR_SUCCESS or ERROR_ALREADY_EXISTS, instead of leaving the old one.
      SetLastError(12345);
      HANDLE h = CreateFileA(f, access, 0, c.Disposition);
      EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.Opens);
      EXPECT_EQ(GetLastError(), c.Error);
      if (h != INVALID_HANDLE_VALUE) {
        // Starting at -1 keeps an untouched size from looking like an empty file.
        int64_t size = -1;
        EXPECT_TRUE(GetFileSizeEx(h, size));
        EXPECT_EQ(size, static_cast<int64_t>(std::string(c.After).size()));
        EXPECT_TRUE(CloseHandle(h));
      }
      EXPECT_EQ(std::filesystem::exists(f) ? qz::test::ReadFileBytes(f) : "-", c.After);
    }
  }
}

// A check that fails leaves the file as it was: nothing truncated while
// another handle forbids writing or the file is read-only, and an existing
// FIFO answers at once instead of waiting for a peer.
TEST_F(WinFilesTest, AFailedCheckChangesNothing) {
  const std::string f = P("held");
  WriteFileBytes(f, "data");
  // This handle shares reading only, which forbids any writer for as long as it is open.
  HANDLE held = CreateFileA(f, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  // Truncating writes, so it conflicts with the held handle even when the
  // caller asks for no access at all.
  const struct {
    DWORD Access, Disposition;
  } conflicts[] = {{GENERIC_WRITE, CREATE_ALWAYS}, {GENERIC_WRITE, TRUNCATE_EXISTING}, {GENERIC_WRITE, OPEN_ALWAYS},
                   {GENERIC_WRITE, OPEN_EXISTING}, {0, CREATE_ALWAYS},                 {0, TRUNCATE_EXISTING}};
  for (const auto& c : conflicts) {
    SCOPED_TRACE("access " + std::to_string(c.Access >> 28) + ", disposition " + std::to_string(c.Disposition));
    // The caller shares both reading and writing, so the refusal can come only from the held
    // handle's share mode.
    EXPECT_EQ(CreateFileA(f, c.Access, FILE_SHARE_READ | FILE_SHARE_WRITE, c.Disposition), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    // Comparing the bytes, not just the error, catches an implementation that truncates first and
    // checks sharing afterwards.
    EXPECT_EQ(qz::test::ReadFileBytes(f), "data");
  }
  EXPECT_TRUE(CloseHandle(held));

  const std::string ro = P("ro");
  WriteFileBytes(ro, "data");
  std::filesystem::permissions(ro, std::filesystem::perms::owner_read);
  // Only reading is asked for, so the refusal shows that the truncation itself needs a writable
  // file.
  for (const DWORD disposition : {CREATE_ALWAYS, TRUNCATE_EXISTING}) {
    SCOPED_TRACE(disposition);
    EXPECT_EQ(CreateFileA(ro, GENERIC_READ, 0, disposition), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(qz::test::ReadFileBytes(ro), "data");
  }

  const std::string fifo = P("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // A plain blocking POSIX open of a FIFO waits for the other end. With CREATE_NEW the existing
  // name alone decides the answer, so neither direction may hang here.
  EXPECT_EQ(CreateFileA(fifo, GENERIC_WRITE, 0, CREATE_NEW), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
  EXPECT_EQ(CreateFileA(fifo, GENERIC_READ, 0, CREATE_NEW), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
  // Read with no writer there: a handle at once, at the end of its data.
  HANDLE reader = CreateFileA(fifo, GENERIC_READ, 0, OPEN_EXISTING);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  char byte = 0;
  // Set to 1 beforehand so that the 0 below must have been written by ReadFile.
  DWORD read = 1;
  EXPECT_TRUE(ReadFile(reader, &byte, 1, read));
  EXPECT_EQ(read, 0u);
  EXPECT_TRUE(CloseHandle(reader));
}

TEST_F(WinFilesTest, ReadWriteSeekAndTimes) {
  HANDLE h = CreateFileW(W(P("t")), GENERIC_READ | GENERIC_WRITE, 0, CREATE_ALWAYS);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(h, "hello world", 11, n));
  int64_t pos = 0, size = 0;
  // Writing left the position at 11, the end of the file. Moving to 6 skips "hello " and leaves
  // five bytes to read.
  ASSERT_TRUE(SetFilePointerEx(h, 6, &pos, FILE_BEGIN));
  char buf[16] = {};
  // Asking for 16 bytes with 5 left is a short read, not an error; n tells how much of the buffer
  // counts.
  ASSERT_TRUE(ReadFile(h, buf, sizeof buf, n));
  EXPECT_EQ(std::string(buf, n), "world");
  ASSERT_TRUE(ReadFile(h, buf, sizeof buf, n));
  EXPECT_EQ(n, 0u) << "end of file reads nothing and succeeds";
  ASSERT_TRUE(GetFileSizeEx(h, size));
  EXPECT_EQ(size, 11);
  // A position before the start of the file is refused, and the new position may be passed as null
  // when it is not wanted.
  EXPECT_FALSE(SetFilePointerEx(h, -1, nullptr, FILE_BEGIN));
  FILETIME when = kUnixEpochFileTime + 1234567890ULL * 10000000, c = 0, a = 0, w = 0;
  // Null for the creation and access times means that just the last-write time is to change.
  ASSERT_TRUE(SetFileTime(h, nullptr, nullptr, &when));
  ASSERT_TRUE(GetFileTime(h, &c, &a, &w));
  EXPECT_EQ(w, when);
  EXPECT_NE(c, 0u);
  CloseHandle(h);
  // Checked after closing, so the time set through the handle must also survive CloseHandle.
  struct stat st;
  ASSERT_EQ(stat(P("t").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1234567890);
}

TEST_F(WinFilesTest, AnsiAndWideNamesMeetOnDisk) {
  // CP1252 0xE4 and U+00E4 are the same letter; on disk it is UTF-8.
  HANDLE h = CreateFileA(P("\xE4.txt"), GENERIC_WRITE, 0, CREATE_NEW);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  EXPECT_TRUE(std::filesystem::exists(P("\xC3\xA4.txt")));
  EXPECT_EQ(GetFileAttributesW(W(P("\xC3\xA4.txt"))), FILE_ATTRIBUTE_ARCHIVE);
}

TEST_F(WinFilesTest, AttributeBits) {
  WriteFileBytes(P("plain"), "");
  WriteFileBytes(P(".hidden"), "");
  WriteFileBytes(P("ro"), "");
  // Mode 0444 has no write bit for anyone, which is reported as the read-only attribute.
  chmod(P("ro").c_str(), 0444);
  std::filesystem::create_directory(P("dir"));
  EXPECT_EQ(GetFileAttributesA(P("plain")), FILE_ATTRIBUTE_ARCHIVE);
  EXPECT_EQ(GetFileAttributesA(P(".hidden")), FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN);
  EXPECT_EQ(GetFileAttributesA(P("ro")), FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY);
  // A folder carries no archive bit, and a trailing slash makes no difference to the answer.
  EXPECT_EQ(GetFileAttributesA(P("dir")), FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(GetFileAttributesA(P("dir/")), FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(GetFileAttributesA("/dev/null"), FILE_ATTRIBUTE_SYSTEM);
}

TEST_F(WinFilesTest, CopyAndMove) {
  WriteFileBytes(P("a"), "abc");
  // The first entry is the access time, left alone by UTIME_OMIT; the second sets the last write
  // to a known past second that a fresh copy could not have by chance.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
  utimensat(AT_FDCWD, P("a").c_str(), times, 0);
  ASSERT_TRUE(CopyFileA(P("a"), P("b"), true));
  EXPECT_EQ(qz::test::ReadFileBytes(P("b")), "abc");
  struct stat st;
  stat(P("b").c_str(), &st);
  EXPECT_EQ(st.st_mtime, 1000000000) << "the copy keeps the last-write time";
  WriteFileBytes(P("c"), "other");
  // With the fail flag off, the old content of the target is replaced.
  ASSERT_TRUE(CopyFileA(P("a"), P("c"), false));
  EXPECT_EQ(qz::test::ReadFileBytes(P("c")), "abc");
  ASSERT_TRUE(MoveFileExA(P("c"), P("b"), MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED));
  EXPECT_FALSE(std::filesystem::exists(P("c")));
  EXPECT_FALSE(CopyFileA(P("none"), P("x"), false));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// Returns the names that match, sorted by byte value because a folder lists its entries in no
// fixed order; capitals therefore come before small letters. The error receives the reason the
// walk stopped: the failure of the first call, or ERROR_NO_MORE_FILES after a complete walk.
std::vector<std::string> Search(const std::string& pattern, DWORD& error) {
  std::vector<std::string> names;
  WIN32_FIND_DATAW d;
  HANDLE h = FindFirstFileW(Utf8ToWide(pattern), d);
  if (h == INVALID_HANDLE_VALUE) {
    error = GetLastError();
    return names;
  }
  do names.push_back(WideToUtf8(d.cFileName));
  while (FindNextFileW(h, d));
  // Read before FindClose, which might set a last error of its own.
  error = GetLastError();
  FindClose(h);
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(WinFilesTest, WildcardSearch) {
  for (const char* n : {"a", "a.txt", "B.TXT", "c.tar.gz", "readme"}) WriteFileBytes(P(n), "");
  std::filesystem::create_directory(P("sub"));
  using V = std::vector<std::string>;
  // Windows matching differs from a shell's: "*.*" also takes names without a dot, "*." takes
  // names without an extension, and "a.*" finds plain "a". Case is ignored. No match and a missing
  // folder give different errors.
  struct Case {
    const char* Mask;
    V Expected;
    DWORD Error;
  } cases[] = {
      {"*.*", V{".", "..", "B.TXT", "a", "a.txt", "c.tar.gz", "readme", "sub"}, ERROR_NO_MORE_FILES},
      {"*", V{".", "..", "B.TXT", "a", "a.txt", "c.tar.gz", "readme", "sub"}, ERROR_NO_MORE_FILES},
      {"*.txt", V{"B.TXT", "a.txt"}, ERROR_NO_MORE_FILES},
      {"a.*", V{"a", "a.txt"}, ERROR_NO_MORE_FILES},
      {"*.", V{".", "..", "a", "readme", "sub"}, ERROR_NO_MORE_FILES},
      {"?.txt", V{"B.TXT", "a.txt"}, ERROR_NO_MORE_FILES},
      {"*.gz", V{"c.tar.gz"}, ERROR_NO_MORE_FILES},
      {"sub", V{"sub"}, ERROR_NO_MORE_FILES},
      {"*.doc", V{}, ERROR_FILE_NOT_FOUND},
      {"nothing", V{}, ERROR_FILE_NOT_FOUND},
      {"missing/*.*", V{}, ERROR_PATH_NOT_FOUND},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Mask);
    DWORD err = 0;
    EXPECT_EQ(Search(P(c.Mask), err), c.Expected);
    EXPECT_EQ(err, c.Error);
  }
}

TEST_F(WinFilesTest, SearchEntriesCarryTimesSizesAndAttributes) {
  // "@0" is the Unix epoch. truncate gives the big file a length of 5 GiB without writing data to
  // it.
  ASSERT_EQ(RunCommand("touch -d @0 " + ShellQuote(P("old")) + " && truncate -s 5G " + ShellQuote(P("big"))).ExitCode, 0);
  std::filesystem::create_directory(P("dir"));
  WIN32_FIND_DATAW d;
  HANDLE h = FindFirstFileW(W(P("big")), d);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // The size comes in two 32-bit halves: 5 GiB is 0x140000000, so the high half is 1 and the low
  // half 0x40000000. A size kept in 32 bits would lose the 1.
  EXPECT_EQ((static_cast<uint64_t>(d.nFileSizeHigh) << 32) | d.nFileSizeLow, 5ULL << 30);
  FindClose(h);
  h = FindFirstFileW(W(P("old")), d);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(d.ftLastWriteTime, kUnixEpochFileTime);
  FindClose(h);
  h = FindFirstFileW(W(P("dir")), d);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(d.dwFileAttributes, FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(d.nFileSizeLow, 0u);
  // A name without wildcards yields a single entry, after which the search is exhausted.
  EXPECT_FALSE(FindNextFileW(h, d));
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
  EXPECT_TRUE(FindClose(h));
  EXPECT_FALSE(FindClose(h));
}

TEST(WinPathTest, FullPathNames) {
  std::string cwd = std::filesystem::current_path().string();
  // Dot parts and doubled slashes are folded away, ".." at the root stays at the root, a closing
  // slash is kept, and a relative path is put behind the current folder.
  struct Case {
    std::string In, Out;
  } cases[] = {
      {"/a/b/../c/./d", "/a/c/d"}, {"/a//b/", "/a/b/"}, {"/..", "/"}, {"x/y", cwd + "/x/y"}, {"/", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.In);
    EXPECT_EQ(GetFullPathNameA(c.In), c.Out);
  }
}

}  // namespace
}  // namespace qz::platform
