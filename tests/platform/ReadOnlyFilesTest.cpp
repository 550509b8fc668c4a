/*
 * Checks that the file functions keep Windows rules which Linux alone would not apply: read-only
 * files and the running program's file refuse changes, and a search marks symbolic links. Each
 * test works in its own TempDir and judges a refusal by the return value, the last error and what
 * is left on disk.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "platform/win/CodePage.h"
#include "platform/win/Files.h"
#include "support/TestUtil.h"

namespace qz::platform {
namespace {

using qz::test::ReadFileBytes;
using qz::test::TempDir;
using qz::test::WriteFileBytes;

// A read-only file refuses every change with 5, whoever runs the test (CI may
// run as root, which Linux itself would let through).
TEST(ReadOnlyFilesTest, ChangesOfAReadOnlyFileAreRefused) {
  TempDir Dir;
  std::string ro = Dir.File("ro.dll"), other = Dir.File("other");
  // Call returns true when the change went through, so each case is expected to return false.
  struct Case {
    const char* What;
    std::function<bool()> Call;
  } cases[] = {
      {"delete", [&] { return DeleteFileA(ro); }},
      {"open for writing", [&] {
         HANDLE h = CreateFileA(ro, GENERIC_WRITE, 0, OPEN_EXISTING);
         if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
         return h != INVALID_HANDLE_VALUE;
       }},
      {"create over it", [&] {
         // Only reading is asked for, but CREATE_ALWAYS would empty the existing file, so this
         // counts as a change.
         HANDLE h = CreateFileA(ro, GENERIC_READ, 0, CREATE_ALWAYS);
         if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
         return h != INVALID_HANDLE_VALUE;
       }},
      {"copy onto it", [&] { return CopyFileA(other, ro, false); }},
      {"move onto it", [&] { return MoveFileExA(other, ro, MOVEFILE_REPLACE_EXISTING); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    // Both files are written anew for each case, so that one case cannot affect the next.
    WriteFileBytes(ro, "old");
    WriteFileBytes(other, "new");
    ASSERT_EQ(chmod(ro.c_str(), 0444), 0);
    // Cleared so that an error left by the case before cannot satisfy the check below.
    SetLastError(0);
    EXPECT_FALSE(c.Call());
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(ReadFileBytes(ro), "old");
    // Without write permission back, the next round could not rewrite the file unless run as root.
    chmod(ro.c_str(), 0644);
  }
  // Reading it and moving it away stay allowed, as on Windows.
  WriteFileBytes(ro, "old");
  chmod(ro.c_str(), 0444);
  HANDLE h = CreateFileA(ro, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
  EXPECT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  // A rename changes the folder and not the file, so the file's mode does not forbid it.
  EXPECT_TRUE(MoveFileExA(ro, Dir.File("moved"), 0));
  EXPECT_EQ(ReadFileBytes(Dir.File("moved")), "old");
}

TEST(ReadOnlyFilesTest, TheRunningProgramsFileCannotBeDeleted) {
  TempDir Dir;
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // A second name of the same file: if the refusal failed, only this name goes.
  std::string alias = Dir.File("running.exe");
  // A hard link cannot cross file systems. If the temporary folder is on another one, the link is
  // made beside the program instead.
  if (link(self.c_str(), alias.c_str()) != 0) {
    alias = std::filesystem::path(self).parent_path().string() + "/running-alias.exe";
    // A link left by an earlier run would make the new one fail.
    std::filesystem::remove(alias);
    ASSERT_EQ(link(self.c_str(), alias.c_str()), 0) << "no second name for the test program";
  }
  SetLastError(0);
  EXPECT_FALSE(DeleteFileA(alias));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  WriteFileBytes(Dir.File("other"), "x");
  EXPECT_FALSE(MoveFileExA(Dir.File("other"), alias, MOVEFILE_REPLACE_EXISTING));
  EXPECT_TRUE(std::filesystem::exists(alias));
  // The alias may lie outside the temporary folder, which would then not clean it up.
  std::filesystem::remove(alias);
}

TEST(ReadOnlyFilesTest, SearchMarksLinks) {
  TempDir Dir;
  std::filesystem::create_directory(Dir.File("real"));
  std::filesystem::create_directory_symlink(Dir.File("real"), Dir.File("link"));
  WIN32_FIND_DATAW d;
  HANDLE h = FindFirstFileW(Utf8ToWide(Dir.File("link")), d);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  FindClose(h);
  // An exact comparison: a link to a folder carries the folder bit of its target as well as the
  // link bit, and the real folder below carries just the first.
  EXPECT_EQ(d.dwFileAttributes, FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT);
  h = FindFirstFileW(Utf8ToWide(Dir.File("real")), d);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  FindClose(h);
  EXPECT_EQ(d.dwFileAttributes, FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace
}  // namespace qz::platform
