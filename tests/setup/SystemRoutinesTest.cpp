/*
 * Exercises COM server registration, process privileges and folder deletion by calling the real
 * routines and then looking at the state they leave. The registration test shares a counter with
 * its fake entry points, so it can tell an entry that ran and failed from one that was not found.
 * The folder tests share a fixture that builds files below one root and checks what is left
 * without following links. The privilege test works on a set held outside the test, so it has to
 * reset that set before it ends.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "base/FileUnit.h"
#include "base/SystemUnit.h"
#include "platform/com/ComTypes.h"
#include "platform/dynlib/DynLib.h"
#include "platform/win/ProcessTable.h"
#include "setup/ComMngmntUnit.h"
#include "support/TestUtil.h"

namespace qz {
namespace {

namespace fs = std::filesystem;
namespace pf = qz::platform;
using qz::test::TempDir;
using qz::test::WriteFileBytes;

int gRegisterCalls = 0;
pf::HRESULT RegisterOk() {
  ++gRegisterCalls;
  return 0;
}
pf::HRESULT RegisterFails() {
  ++gRegisterCalls;
  return static_cast<pf::HRESULT>(0x80004005);
}
// Leaves the counter alone, so the table below expects 0 calls for reg-false.dll although this
// entry does run.
pf::HRESULT RegisterFalse() { return 1; }  // S_FALSE is no success here

TEST(ComMngmntUnitTest, RegisterServerDllIsTrueOnlyForSOk) {
  // The two entries of this library give opposite results, so calling the wrong one shows up in
  // the return value.
  pf::RegisterBuiltInLibrary("reg-ok.dll", {{"DllRegisterServer", reinterpret_cast<void*>(&RegisterOk)},
                                            {"DllUnregisterServer", reinterpret_cast<void*>(&RegisterFails)}});
  pf::RegisterBuiltInLibrary("reg-fail.dll", {{"DllRegisterServer", reinterpret_cast<void*>(&RegisterFails)}});
  pf::RegisterBuiltInLibrary("reg-false.dll", {{"DllRegisterServer", reinterpret_cast<void*>(&RegisterFalse)}});
  // The function is there but under a name that registration does not ask for; calling it by
  // mistake would raise the counter to 1.
  pf::RegisterBuiltInLibrary("no-export.dll", {{"DllGetClassObject", reinterpret_cast<void*>(&RegisterOk)}});
  struct Case {
    const char* File;
    bool Result;
    int Calls;
  } cases[] = {
      {"reg-ok.dll", true, 1},   {"reg-fail.dll", false, 1}, {"reg-false.dll", false, 0},
      {"no-export.dll", false, 0}, {"/nowhere/qzoutlook.dll", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.File);
    gRegisterCalls = 0;
    EXPECT_EQ(RegisterServerDll(c.File), c.Result);
    EXPECT_EQ(gRegisterCalls, c.Calls);
  }
  gRegisterCalls = 0;
  EXPECT_FALSE(UnregisterServerDll("reg-ok.dll")) << "the other entry is called";
  EXPECT_EQ(gRegisterCalls, 1);
  for (const char* n : {"reg-ok.dll", "reg-fail.dll", "reg-false.dll", "no-export.dll"})
    pf::RegisterBuiltInLibrary(n, {});
}

TEST(SetProcessPrivilegeTest, HeldUnknownAndMissingPrivileges) {
  pf::SetHeldPrivileges({"SeDebugPrivilege", "SeShutdownPrivilege"});
  EXPECT_TRUE(SetProcessPrivilege("SeDebugPrivilege", true));
  EXPECT_TRUE(pf::PrivilegeEnabled("SeDebugPrivilege"));
  EXPECT_FALSE(pf::PrivilegeEnabled("SeShutdownPrivilege")) << "the others stay as they were";
  // The lower-case spelling must reach the same privilege that was enabled above.
  EXPECT_TRUE(SetProcessPrivilege("sedebugprivilege", false));
  EXPECT_FALSE(pf::PrivilegeEnabled("SeDebugPrivilege"));
  EXPECT_FALSE(SetProcessPrivilege("SeBackupPrivilege", true)) << "not held";
  EXPECT_FALSE(pf::PrivilegeEnabled("SeBackupPrivilege"));
  EXPECT_FALSE(SetProcessPrivilege("SeNoSuchPrivilege", true));
  // Drops the two-name set from the start of the test, so the next check runs on the default set.
  pf::ResetHeldPrivileges();
  EXPECT_TRUE(SetProcessPrivilege("SeDebugPrivilege", true)) << "an administrator holds it";
  pf::ResetHeldPrivileges();
}

class DeleteDirTreeTest : public ::testing::Test {
 protected:
  TempDir Dir;
  // A child of the temporary folder, so a test can delete the whole tree and still keep neighbours
  // such as "outside" next to it.
  std::string Root() const { return Dir.File("tree"); }
  // A rel ending in a slash, such as "empty/", leaves a folder without a file: its parent path is
  // the folder itself, and such a name cannot be opened as a regular file.
  void Make(const std::string& rel, const std::string& data = "x") {
    fs::create_directories(fs::path(Root() + "/" + rel).parent_path());
    WriteFileBytes(Root() + "/" + rel, data);
  }
  // Looks at the entry itself, so a link whose target is gone still counts as present.
  bool Has(const std::string& rel) const { return fs::exists(fs::symlink_status(Root() + "/" + rel)); }
};

TEST_F(DeleteDirTreeTest, RecursiveDeletesEverythingAndTheFolder) {
  for (const char* f : {"a.dll", ".hidden", "sub/b.txt", "sub/deeper/c", "empty/"}) Make(f);
  for (bool utf8 : {false, true}) {
    SCOPED_TRACE(utf8);
    // The first round deletes the tree made above, so the second starts from these two files. The
    // folder name is UTF-8 on disk in both rounds and has to be handled with either flag value.
    Make("\xC3\xA4/x.txt");
    Make("sub/d.dat");
    EXPECT_TRUE(DeleteDirTree(Root(), "", true, utf8));
    EXPECT_FALSE(fs::exists(Root()));
  }
  Make("f");
  EXPECT_TRUE(DeleteDirTree(Root() + "/", "*.*", true, true)) << "a trailing delimiter is fine";
  EXPECT_FALSE(DeleteDirTree("", "", true, true));
  EXPECT_FALSE(DeleteDirTree(Dir.File("missing"), "", true, true));
}

TEST_F(DeleteDirTreeTest, WithoutRecursiveSubfoldersStay) {
  Make("a.txt");
  Make("sub/b.txt");
  // False says that the root could not go, not that nothing was deleted: a.txt is removed all the
  // same.
  EXPECT_FALSE(DeleteDirTree(Root(), "*.*", false, false));
  EXPECT_FALSE(Has("a.txt"));
  EXPECT_TRUE(Has("sub/b.txt"));
}

TEST_F(DeleteDirTreeTest, MaskAppliesToFilesAndSubfolders) {
  for (const char* f : {"a.tmp", "A2.TMP", "keep.txt", "x.tmp/in.tmp", "x.tmp/in.txt", "plain/in.tmp"}) Make(f);
  // x.tmp matches and is entered, but in.txt keeps it from being removed; keep.txt and plain keep
  // the root, hence false.
  EXPECT_FALSE(DeleteDirTree(Root(), "*.tmp", true, true));
  EXPECT_FALSE(Has("a.tmp"));
  EXPECT_FALSE(Has("A2.TMP"));
  EXPECT_TRUE(Has("keep.txt"));
  EXPECT_FALSE(Has("x.tmp/in.tmp"));
  EXPECT_TRUE(Has("x.tmp/in.txt"));
  EXPECT_TRUE(Has("plain/in.tmp")) << "a subfolder not matching the mask is not entered";
}

TEST_F(DeleteDirTreeTest, AReadOnlyFileStaysAndSoDoesItsFolder) {
  Make("sub/ro.dll");
  Make("sub/rw.dll");
  Make("top.txt");
  // On POSIX the folder's permissions decide about deleting, not the file's, so ro.dll stays only
  // if DeleteDirTree checks the file's mode itself.
  ASSERT_EQ(chmod((Root() + "/sub/ro.dll").c_str(), 0444), 0);
  EXPECT_FALSE(DeleteDirTree(Root(), "", true, false));
  EXPECT_TRUE(Has("sub/ro.dll"));
  EXPECT_FALSE(Has("sub/rw.dll"));
  EXPECT_FALSE(Has("top.txt"));
  chmod((Root() + "/sub/ro.dll").c_str(), 0644);
}

TEST_F(DeleteDirTreeTest, LinksAreDeletedNeverFollowed) {
  fs::create_directories(Dir.File("outside/inner"));
  WriteFileBytes(Dir.File("outside/keep.txt"), "k");
  WriteFileBytes(Dir.File("outside/inner/keep2.txt"), "k");
  Make("a.txt");
  fs::create_directories(Root() + "/sub");
  fs::create_directory_symlink(Dir.File("outside"), Root() + "/dirlink");
  // A second link one level down, so the recursive step is tested as well as the top level.
  fs::create_directory_symlink(Dir.File("outside"), Root() + "/sub/dirlink2");
  fs::create_symlink(Dir.File("outside/keep.txt"), Root() + "/filelink");
  fs::create_symlink(Dir.File("gone"), Root() + "/dangling");
  EXPECT_TRUE(DeleteDirTree(Root(), "", true, true));
  EXPECT_FALSE(fs::exists(fs::symlink_status(Root())));
  EXPECT_TRUE(fs::exists(Dir.File("outside/keep.txt")));
  EXPECT_TRUE(fs::exists(Dir.File("outside/inner/keep2.txt")));
}

TEST_F(DeleteDirTreeTest, RemoveDirURemovesOnlyEmptyFolders) {
  Make("sub/f");
  fs::create_directories(Root() + "/\xC3\xA4");
  EXPECT_FALSE(RemoveDirU(Root() + "/sub", true));
  EXPECT_TRUE(RemoveDirU(Root() + "/\xC3\xA4", true));
  EXPECT_FALSE(Has("\xC3\xA4"));
  // With false the single byte E4 stands for the same name as C3 A4 in UTF-8. That folder was
  // removed just above, so the call fails now and succeeds once the folder is made again.
  EXPECT_FALSE(RemoveDirU(Root() + "/\xE4", false)) << "missing";
  fs::create_directories(Root() + "/\xC3\xA4");
  EXPECT_TRUE(RemoveDirU(Root() + "/\xE4", false)) << "an ANSI name of the same folder";
  EXPECT_FALSE(Has("\xC3\xA4"));
}

}  // namespace
}  // namespace qz
