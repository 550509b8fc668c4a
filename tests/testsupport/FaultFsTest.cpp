// The write-fault shim (testsupport/faultfs.c) in a child of this test
// program: each road a program writes a file by fails with the chosen errno
// under the fault folder and works outside it; the byte and call limits, the
// switch file, relative and dirfd paths, descriptor copies, and nothing at
// all without a folder. Every child is this (sanitized) test program with the
// shim preloaded, and must run without a sanitizer report.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "support/FaultFs.h"
#include "support/TestUtil.h"

namespace qz::test {
namespace {

// 0 when Ok, else errno.
int Err(bool Ok) { return Ok ? 0 : errno; }

// The errno of a call giving a descriptor (which is closed).
int FdErr(int Fd) {
  // Reading errno straight after the failed call keeps it intact; close runs only on the success
  // path, where errno no longer matters.
  if (Fd < 0) return errno;
  close(Fd);
  return 0;
}

// Writes through a descriptor opened on Path for writing by Fn: errno.
template <class F>
int WithFd(const std::string& Path, int Flags, F Fn) {
  // The flags passed in hold no O_CREAT, so the file must already be there. This open also goes
  // through the shim, which is why roads that test a later call choose only "write" or "sync": a
  // refused open would give -1 and match no expected errno.
  const int Fd = open(Path.c_str(), Flags);
  if (Fd < 0) return -1;  // the setup failed: no errno to expect
  // Fn hands back an errno value, not a call result, so the close that follows cannot disturb it.
  const int R = Fn(Fd);
  close(Fd);
  return R;
}

// An unset variable and an empty one look the same to the caller.
std::string Env(const char* Name) {
  const char* V = std::getenv(Name);
  return V != nullptr ? V : "";
}

// One road: done in folder Dir (with Spare, never a fault folder, for the
// other end of a rename or link), giving 0 or errno.
struct TRoad {
  // Also the road's folder name and the last part of its test name, so it must be unique and hold
  // only letters, digits or underscores.
  const char* Name;
  const char* Ops;    // QZ_FAULT_OPS; empty: unset (the default set)
  const char* Errno;  // QZ_FAULT_ERRNO; empty: unset (ENOSPC)
  // Describes the fault folder only; outside it the test expects 0 from the same road, whatever
  // stands here.
  int Expected;       // errno under the fault folder; 0: the road works there too
  // A plain function pointer, so the lambdas in the table cannot capture. Some roads return -1 for
  // an outcome that is neither a clean success nor the fault, which can equal no errno.
  int (*Do)(const std::string& Dir, const std::string& Spare);
};

// Each road runs first in the fault folder and then in the one outside, sharing one Spare. A road
// that is refused must therefore leave its sources in place for the second run.
const TRoad kRoads[] = {
    {"OpenCreating", "", "", ENOSPC,
     [](const std::string& D, const std::string&) {
       // O_EXCL makes a leftover file show as EEXIST, so a result of 0 proves that this call
       // created the file.
       return FdErr(open((D + "/new").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644));
     }},
    {"OpenForWriting", "open", "EACCES", EACCES,
     [](const std::string& D, const std::string&) { return FdErr(open((D + "/existing").c_str(), O_RDWR)); }},
    {"OpenTruncating", "open", "EROFS", EROFS,
     [](const std::string& D, const std::string&) {
       // The access mode is read-only, but O_TRUNC still changes the file, so the shim has to
       // count this as opening for writing.
       return FdErr(open((D + "/existing").c_str(), O_RDONLY | O_TRUNC));
     }},
    {"Creat", "create", "EDQUOT", EDQUOT,
     [](const std::string& D, const std::string&) { return FdErr(creat((D + "/new").c_str(), 0644)); }},
    {"FopenCreating", "", "EPERM", EPERM,
     [](const std::string& D, const std::string&) {
       FILE* F = std::fopen((D + "/new").c_str(), "w");
       // fclose gives EOF on failure, which is -1 and so matches neither 0 nor an errno.
       return F != nullptr ? std::fclose(F) : errno;
     }},
    {"Write", "write", "EIO", EIO,
     [](const std::string& D, const std::string&) {
       return WithFd(D + "/existing", O_WRONLY | O_APPEND, [](int Fd) { return Err(write(Fd, "x", 1) == 1); });
     }},
    {"Pwrite", "write", "EROFS", EROFS,
     [](const std::string& D, const std::string&) {
       // Two bytes at offset 3 lie inside the six of "before" and would make it "befxye": a write
       // that doesn't grow the file must fail too.
       return WithFd(D + "/existing", O_WRONLY, [](int Fd) { return Err(pwrite(Fd, "xy", 2, 3) == 2); });
     }},
    {"Writev", "write", "122", EDQUOT,
     [](const std::string& D, const std::string&) {
       // This road gives its errno as the number 122 rather than a name, and expects EDQUOT from
       // it. Success is the total over both parts, 2 + 2 = 4.
       return WithFd(D + "/existing", O_WRONLY, [](int Fd) {
         char A[] = "ab", B[] = "cd";
         const iovec Parts[] = {{A, 2}, {B, 2}};
         return Err(writev(Fd, Parts, 2) == 4);
       });
     }},
    {"Ofstream", "write", "EIO", EIO,
     [](const std::string& D, const std::string&) {
       std::ofstream F(D + "/existing", std::ios::binary | std::ios::app);
       if (!F) return -1;
       F << "more";
       // The four bytes would otherwise sit in the stream's buffer until the destructor, where a
       // failure could no longer be returned.
       F.flush();
       return F ? 0 : errno;
     }},
    {"OfstreamOpen", "", "EROFS", EROFS,
     [](const std::string& D, const std::string&) {
       std::ofstream F(D + "/new", std::ios::binary);
       return F.is_open() ? 0 : errno;
     }},
    {"Fprintf", "write", "ENOTDIR", ENOTDIR,
     [](const std::string& D, const std::string&) {
       FILE* F = std::fopen((D + "/existing").c_str(), "a");
       if (F == nullptr) return -1;
       const int R = std::fprintf(F, "%d", 42);
       // Saved at once, because ferror and above all fclose come before the return and may change
       // errno.
       const int E = errno;
       const bool Error = std::ferror(F) != 0;
       std::fclose(F);
       // The return value and the stream's error flag must agree: both failing gives the errno,
       // neither gives 0, and just one gives -1. The two characters would fit in the buffer, so
       // the fault has to show at the fprintf call itself, not at a later flush.
       return R < 0 && Error ? E : R < 0 || Error ? -1 : 0;
     }},
    {"Fwrite", "write", "", ENOSPC,
     [](const std::string& D, const std::string&) {
       FILE* F = std::fopen((D + "/existing").c_str(), "a");
       if (F == nullptr) return -1;
       const size_t N = std::fwrite("abc", 1, 3, F);
       const int E = errno;
       const bool Error = std::ferror(F) != 0;
       std::fclose(F);
       // Only all or nothing counts: 0 items with the error flag set gives the errno, 3 items
       // without it gives 0, and a partial count gives -1.
       return N == 0 && Error ? E : N == 3 && !Error ? 0 : -1;
     }},
    {"Fputs", "write", "EIO", EIO,
     [](const std::string& D, const std::string&) {
       FILE* F = std::fopen((D + "/existing").c_str(), "a");
       if (F == nullptr) return -1;
       const int R = std::fputs("line\n", F);
       const int E = errno;
       std::fclose(F);
       return R == EOF ? E : 0;
     }},
    {"CopyFileRange", "write", "EIO", EIO,
     [](const std::string& D, const std::string& S) {
       // The source lies in Spare, so only the destination can bring the fault. It is opened
       // afresh on each run because the null offset makes the copy move the descriptor's own
       // position; 6 is the length of "before".
       const int In = open((S + "/existing").c_str(), O_RDONLY);
       const int R = WithFd(D + "/existing", O_WRONLY,
                            [In](int Fd) { return Err(copy_file_range(In, nullptr, Fd, nullptr, 6, 0) == 6); });
       close(In);
       return R;
     }},
    {"Sendfile", "write", "EIO", EIO,
     [](const std::string& D, const std::string& S) {
       const int In = open((S + "/existing").c_str(), O_RDONLY);
       // sendfile takes the destination first, the other way round from copy_file_range.
       const int R = WithFd(D + "/existing", O_WRONLY,
                            [In](int Fd) { return Err(sendfile(Fd, In, nullptr, 6) == 6); });
       close(In);
       return R;
     }},
    {"FtruncateGrowing", "write", "", ENOSPC,
     [](const std::string& D, const std::string&) {
       // Growing from 6 to 4096 bytes counts as a write and is refused, whereas the next road cuts
       // the file to 2 bytes and must succeed under the same settings.
       return WithFd(D + "/existing", O_WRONLY, [](int Fd) { return Err(ftruncate(Fd, 4096) == 0); });
     }},
    {"FtruncateShrinking", "write", "", 0,
     [](const std::string& D, const std::string&) {
       return WithFd(D + "/existing", O_WRONLY, [](int Fd) { return Err(ftruncate(Fd, 2) == 0); });
     }},
    {"PosixFallocate", "write", "EDQUOT", EDQUOT,
     [](const std::string& D, const std::string&) {
       // posix_fallocate returns the error number itself and does not set errno, so its result is
       // passed on without Err.
       return WithFd(D + "/existing", O_WRONLY, [](int Fd) { return posix_fallocate(Fd, 0, 8192); });
     }},
    {"Fsync", "sync", "EIO", EIO,
     [](const std::string& D, const std::string&) {
       // The descriptor is read-only, so the sync fault must follow where the file lies and not
       // how it was opened.
       return WithFd(D + "/existing", O_RDONLY, [](int Fd) { return Err(fsync(Fd) == 0); });
     }},
    {"FsyncOfTheFolder", "", "EIO", EIO,
     [](const std::string& D, const std::string&) {
       // Here the descriptor is the fault folder itself, which must count as being under the
       // fault. With no operations named, this also shows that sync is in the default set.
       return WithFd(D, O_RDONLY | O_DIRECTORY, [](int Fd) { return Err(fsync(Fd) == 0); });
     }},
    {"Fdatasync", "sync", "EIO", EIO,
     [](const std::string& D, const std::string&) {
       return WithFd(D + "/existing", O_WRONLY, [](int Fd) { return Err(fdatasync(Fd) == 0); });
     }},
    {"RenameInto", "", "EDQUOT", EDQUOT,
     [](const std::string& D, const std::string& S) {
       // The refused first run must leave src in Spare, or the second run, into the outside
       // folder, would fail with ENOENT.
       return Err(std::rename((S + "/src").c_str(), (D + "/moved").c_str()) == 0);
     }},
    {"RenameOutOf", "rename", "EDQUOT", EDQUOT,
     [](const std::string& D, const std::string& S) {
       // The new name is in Spare, so having only the old name under the fault folder must be
       // enough to fail.
       return Err(std::rename((D + "/existing").c_str(), (S + "/moved-out").c_str()) == 0);
     }},
    {"Mkdir", "", "ENOTDIR", ENOTDIR,
     [](const std::string& D, const std::string&) { return Err(mkdir((D + "/sub").c_str(), 0755) == 0); }},
    {"Link", "", "EPERM", EPERM,
     [](const std::string& D, const std::string& S) {
       return Err(link((S + "/existing").c_str(), (D + "/linked").c_str()) == 0);
     }},
    {"Symlink", "create", "EPERM", EPERM,
     [](const std::string& D, const std::string&) {
       return Err(symlink("existing", (D + "/symlinked").c_str()) == 0);
     }},
    {"Unlink", "unlink", "EACCES", EACCES,
     [](const std::string& D, const std::string&) { return Err(unlink((D + "/existing").c_str()) == 0); }},
    {"UnlinkNotByDefault", "", "", 0,
     [](const std::string& D, const std::string&) { return Err(unlink((D + "/existing").c_str()) == 0); }},
    {"ReadingWithEveryOperation", "create,open,write,sync,rename,unlink", "", 0,
     [](const std::string& D, const std::string&) {
       // Write faults of every kind are switched on, yet a read-only open and a read must pass.
       // The buffer is larger than the file, so 6 means that the whole of "before" came back.
       return WithFd(D + "/existing", O_RDONLY, [](int Fd) {
         char Buf[16];
         return Err(read(Fd, Buf, sizeof Buf) == 6);
       });
     }},
};

// A folder with, for each road, <road>/in (the fault folder), <road>/out
// and <road>/spare, each holding "existing" ("before"); spare also "src".
void PrintTo(const TRoad& Road, std::ostream* Out) { *Out << Road.Name; }

// Tests built on RunChild run their body twice: the parent lays the folders and starts this same
// test again under the shim, and the child, where UnderFaults() holds, makes the checks and
// returns before it could start another. The child finds the parent's folders through
// FAULTFS_TEST_ROOT, not through its own FRoot.
class FaultFsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (UnderFaults()) return;
    // Every road gets its own folders because some remove or rename "existing", and one test runs
    // all the roads in a single process.
    for (const TRoad& Road : kRoads) Lay(Road.Name);
    Lay("main");
  }

  void Lay(const std::string& Name) {
    const std::string Base = FRoot.File(Name);
    mkdir(Base.c_str(), 0755);
    for (const char* Sub : {"/in", "/out", "/spare"}) {
      mkdir((Base + Sub).c_str(), 0755);
      WriteFileBytes(Base + Sub + "/existing", "before");
    }
    // Only RenameInto uses this up; the copies of "existing" stay for the roads that read or link
    // from Spare.
    WriteFileBytes(Base + "/spare/src", "source");
  }

  // In the child: the folders laid for Name.
  static std::string In(const std::string& Name = "main") { return Env("FAULTFS_TEST_ROOT") + "/" + Name + "/in"; }
  static std::string Out(const std::string& Name = "main") { return Env("FAULTFS_TEST_ROOT") + "/" + Name + "/out"; }
  static std::string Spare(const std::string& Name = "main") {
    return Env("FAULTFS_TEST_ROOT") + "/" + Name + "/spare";
  }

  // Runs the current test in a child under the shim with Env, the fault
  // folder being <Folder>/in unless Folder is empty; the child must pass
  // without a sanitizer report.
  void RunChild(TEnvList Vars, const std::string& Folder = "main") {
    Vars.emplace_back("FAULTFS_TEST_ROOT", FRoot.Path());
    // With an empty Folder the variable is left out altogether, which is the case
    // NothingWithoutAFolder needs.
    if (!Folder.empty()) Vars.emplace_back("QZ_FAULT_DIR", FRoot.File(Folder) + "/in");
    const CommandResult R = RunThisTestUnderFaults(Vars);
    // Failed expectations in the child reach the parent only through its exit code, so its output
    // is attached to explain them.
    EXPECT_EQ(R.ExitCode, 0) << R.Output;
    EXPECT_EQ(R.Output.find("Sanitizer"), std::string::npos) << R.Output;
    // Undefined-behaviour reports say "runtime error" and by default let the program go on, so the
    // exit code alone could miss them.
    EXPECT_EQ(R.Output.find("runtime error"), std::string::npos) << R.Output;
  }

  TempDir FRoot;
};

// WithParamInterface adds just the parameter; TestWithParam would bring in a second
// ::testing::Test base beside the fixture's.
class FaultFsRoadTest : public FaultFsTest, public ::testing::WithParamInterface<TRoad> {};

TEST_P(FaultFsRoadTest, FailsUnderTheFolderOnly) {
  const TRoad& Road = GetParam();
  if (UnderFaults()) {
    // The fault folder comes first, so the run outside also shows that the refused call did no
    // damage to Spare.
    EXPECT_EQ(Road.Do(In(Road.Name), Spare(Road.Name)), Road.Expected) << Road.Name;
    EXPECT_EQ(Road.Do(Out(Road.Name), Spare(Road.Name)), 0) << Road.Name;
    return;
  }
  TEnvList Vars;
  // Empty fields are not passed on, so the shim falls back to its own defaults instead of seeing
  // an empty value.
  if (*Road.Ops != '\0') Vars.emplace_back("QZ_FAULT_OPS", Road.Ops);
  if (*Road.Errno != '\0') Vars.emplace_back("QZ_FAULT_ERRNO", Road.Errno);
  RunChild(Vars, Road.Name);
}

INSTANTIATE_TEST_SUITE_P(Roads, FaultFsRoadTest, ::testing::ValuesIn(kRoads),
                         [](const ::testing::TestParamInfo<TRoad>& Info) { return std::string(Info.param.Name); });

TEST_F(FaultFsTest, NothingWithoutAFolder) {
  if (UnderFaults()) {
    // Road.Expected is ignored on purpose: with every operation chosen and an errno set but no
    // folder named, each road must work.
    for (const TRoad& Road : kRoads) EXPECT_EQ(Road.Do(In(Road.Name), Spare(Road.Name)), 0) << Road.Name;
    return;
  }
  RunChild({{"QZ_FAULT_OPS", "create,open,write,sync,rename,unlink"}, {"QZ_FAULT_ERRNO", "EIO"}}, "");
}

TEST_F(FaultFsTest, ByteLimitWritesShortThenFails) {
  if (UnderFaults()) {
    const int Fd = open((In() + "/f").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(Fd, 0);
    EXPECT_EQ(write(Fd, "012345", 6), 6);
    // The limit is 10 bytes and 6 are spent, so this write of 6 is cut to the 4 that remain; the
    // next one finds nothing left and fails.
    EXPECT_EQ(write(Fd, "abcdef", 6), 4);
    // Cleared so that the ENOSPC below can only come from the write being tested.
    errno = 0;
    EXPECT_EQ(write(Fd, "z", 1), -1);
    EXPECT_EQ(errno, ENOSPC);
    close(Fd);
    EXPECT_EQ(ReadFileBytes(In() + "/f"), "012345abcd");
    // Past the limit every chosen operation fails, writes outside do not.
    EXPECT_EQ(FdErr(open((In() + "/g").c_str(), O_WRONLY | O_CREAT, 0644)), ENOSPC);
    EXPECT_EQ(Err(mkdir((In() + "/d").c_str(), 0755) == 0), ENOSPC);
    EXPECT_EQ(Err(std::rename((In() + "/f").c_str(), (In() + "/h").c_str()) == 0), ENOSPC);
    const int Outside = open((Out() + "/existing").c_str(), O_WRONLY | O_APPEND);
    EXPECT_EQ(write(Outside, "outside", 7), 7);
    close(Outside);
    return;
  }
  RunChild({{"QZ_FAULT_AFTER_BYTES", "10"}});
}

TEST_F(FaultFsTest, ByteLimitOnAStream) {
  if (UnderFaults()) {
    FILE* F = std::fopen((In() + "/s").c_str(), "w");
    ASSERT_NE(F, nullptr);
    EXPECT_EQ(std::fwrite("012345", 1, 6, F), 6u);
    errno = 0;
    // Four of the six characters still fit under the limit of 10 and are kept, yet the call as a
    // whole reports failure. That is why the file ends up as "012345abcd".
    EXPECT_EQ(std::fprintf(F, "%s", "abcdef"), -1);
    EXPECT_EQ(errno, EROFS);
    EXPECT_NE(std::ferror(F), 0);
    EXPECT_EQ(std::fputc('z', F), EOF);
    // What was given before the limit was counted then, and goes.
    EXPECT_EQ(std::fclose(F), 0);
    EXPECT_EQ(ReadFileBytes(In() + "/s"), "012345abcd");
    return;
  }
  RunChild({{"QZ_FAULT_AFTER_BYTES", "10"}, {"QZ_FAULT_ERRNO", "EROFS"}});
}

TEST_F(FaultFsTest, EmptyCreatesOnAFullDisk) {
  if (UnderFaults()) {
    // With a limit of 0 bytes the disk is full from the start, but a new empty file may still be
    // made; its first byte is what fails.
    const int Fd = open((In() + "/new").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(Fd, 0);
    errno = 0;
    EXPECT_EQ(write(Fd, "x", 1), -1);
    EXPECT_EQ(errno, ENOSPC);
    close(Fd);
    EXPECT_EQ(Err(mkdir((In() + "/d").c_str(), 0755) == 0), 0);
    EXPECT_EQ(Err(std::rename((In() + "/new").c_str(), (In() + "/d/new").c_str()) == 0), 0);
    // The allowance covers new empty files, folders and renames. Opening an existing file for
    // writing and adding a hard link stay refused.
    EXPECT_EQ(FdErr(open((In() + "/existing").c_str(), O_WRONLY)), ENOSPC);
    EXPECT_EQ(Err(link((In() + "/existing").c_str(), (In() + "/linked").c_str()) == 0), ENOSPC);
    return;
  }
  RunChild({{"QZ_FAULT_AFTER_BYTES", "0"}, {"QZ_FAULT_ALLOW_EMPTY_CREATE", "1"}});
}

TEST_F(FaultFsTest, CallLimit) {
  if (UnderFaults()) {
    const int Fd = open((In() + "/existing").c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(Fd, 0);
    EXPECT_EQ(write(Fd, "1", 1), 1);
    // Reads, other operations and writes outside are not counted.
    EXPECT_EQ(FdErr(open((In() + "/existing").c_str(), O_RDONLY)), 0);
    EXPECT_EQ(Err(fsync(Fd) == 0), 0);
    const int Outside = open((Out() + "/existing").c_str(), O_WRONLY | O_APPEND);
    EXPECT_EQ(write(Outside, "o", 1), 1);
    close(Outside);
    // The second counted call, after "1", uses up the limit of 2. The next write fails, so the
    // file ends as "before12".
    EXPECT_EQ(write(Fd, "2", 1), 1);
    errno = 0;
    EXPECT_EQ(write(Fd, "3", 1), -1);
    EXPECT_EQ(errno, EIO);
    close(Fd);
    EXPECT_EQ(ReadFileBytes(In() + "/existing"), "before12");
    return;
  }
  RunChild({{"QZ_FAULT_AFTER_CALLS", "2"}, {"QZ_FAULT_OPS", "write"}, {"QZ_FAULT_ERRNO", "EIO"}});
}

TEST_F(FaultFsTest, SwitchFileTurnsFaultsOnAndOff) {
  if (UnderFaults()) {
    const std::string Switch = Env("QZ_FAULT_SWITCH");
    const int Fd = open((In() + "/existing").c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(Fd, 0);
    // Opened while faults are off, so the file exists; its short text stays in the stream's buffer
    // until fclose, by which time the switch is on.
    FILE* F = std::fopen((In() + "/buffered").c_str(), "w");
    ASSERT_NE(F, nullptr);
    EXPECT_GE(std::fputs("kept in the buffer", F), 0);
    EXPECT_EQ(write(Fd, "1", 1), 1);
    // The presence of this file turns the faults on, even when it is empty. It lies beside the
    // "main" folder, not under the fault folder, so the shim does not refuse to create it.
    WriteFileBytes(Switch, "");
    errno = 0;
    EXPECT_EQ(write(Fd, "2", 1), -1);
    EXPECT_EQ(errno, ENOSPC);
    // Buffered while no fault applied: it cannot go now.
    errno = 0;
    EXPECT_EQ(std::fclose(F), EOF);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(ReadFileBytes(In() + "/buffered"), "");
    unlink(Switch.c_str());
    EXPECT_EQ(write(Fd, "3", 1), 1);
    close(Fd);
    // "2" was written while the switch file existed and is missing; "1" and "3" went through
    // before and after.
    EXPECT_EQ(ReadFileBytes(In() + "/existing"), "before13");
    return;
  }
  RunChild({{"QZ_FAULT_SWITCH", FRoot.File("switch")}});
}

TEST_F(FaultFsTest, RelativePathsAndDirectoryDescriptors) {
  if (UnderFaults()) {
    const std::string Base = Env("FAULTFS_TEST_ROOT") + "/main";
    char Old[4096];
    ASSERT_NE(getcwd(Old, sizeof Old), nullptr);
    // The relative names below are resolved from here, so the shim must combine them with the
    // current folder before comparing them with the fault folder.
    ASSERT_EQ(chdir(Base.c_str()), 0);
    EXPECT_EQ(FdErr(open("in/a", O_WRONLY | O_CREAT, 0644)), ENOSPC);
    // Starts in out but ends in in, and the next line does the reverse: the resolved path decides,
    // not how the name begins.
    EXPECT_EQ(FdErr(open("./out/../in/b", O_WRONLY | O_CREAT, 0644)), ENOSPC);
    EXPECT_EQ(FdErr(open("in/../out/c", O_WRONLY | O_CREAT, 0644)), 0);
    EXPECT_EQ(FdErr(open("in//.//..//out/d", O_WRONLY | O_CREAT, 0644)), 0);
    const int Top = open(Base.c_str(), O_RDONLY | O_DIRECTORY);
    const int InDir = open((Base + "/in").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(Top, 0);
    ASSERT_GE(InDir, 0);
    EXPECT_EQ(FdErr(openat(Top, "in/e", O_WRONLY | O_CREAT, 0644)), ENOSPC);
    EXPECT_EQ(FdErr(openat(Top, "out/e", O_WRONLY | O_CREAT, 0644)), 0);
    // The name alone says nothing about the folder; the shim has to know which directory the
    // descriptor stands for.
    EXPECT_EQ(FdErr(openat(InDir, "f", O_WRONLY | O_CREAT, 0644)), ENOSPC);
    EXPECT_EQ(FdErr(openat(InDir, "../out/f", O_WRONLY | O_CREAT, 0644)), 0);
    EXPECT_EQ(Err(mkdirat(InDir, "g", 0755) == 0), ENOSPC);
    // The refused rename must leave out/e where it is, because the next line moves it to spare.
    EXPECT_EQ(Err(renameat(Top, "out/e", InDir, "h") == 0), ENOSPC);
    EXPECT_EQ(Err(renameat(Top, "out/e", Top, "spare/e") == 0), 0);
    close(Top);
    close(InDir);
    ASSERT_EQ(chdir(Old), 0);
    return;
  }
  RunChild({});
}

TEST_F(FaultFsTest, DescriptorCopiesAndReusedNumbers) {
  if (UnderFaults()) {
    const int Fd = open((In() + "/existing").c_str(), O_WRONLY | O_APPEND);
    const int Outside = open((Out() + "/existing").c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(Fd, 0);
    ASSERT_GE(Outside, 0);
    const int Copy = dup(Fd);
    EXPECT_EQ(Err(write(Copy, "x", 1) == 1), EIO);
    const int CloExec = fcntl(Fd, F_DUPFD_CLOEXEC, 0);
    EXPECT_EQ(Err(write(CloExec, "x", 1) == 1), EIO);
    EXPECT_EQ(Err(write(Outside, "x", 1) == 1), 0);
    // Outside's number now refers to the file in the fault folder, so what the shim held about
    // that number must be replaced, or the next write would pass.
    ASSERT_EQ(dup2(Fd, Outside), Outside);
    EXPECT_EQ(Err(write(Outside, "x", 1) == 1), EIO);
    close(Copy);
    close(CloExec);
    close(Outside);
    // A closed number opened again outside the folder writes.
    const int Again = open((Out() + "/existing").c_str(), O_WRONLY | O_APPEND);
    // open returns the lowest free number. Fd is still open and the copies had higher numbers, so
    // this must be the one just closed, which is what makes it a test of reuse.
    EXPECT_EQ(Again, Outside);
    EXPECT_EQ(Err(write(Again, "y", 1) == 1), 0);
    close(Again);
    // A number closed behind the shim's back and reused by a pipe writes.
    ASSERT_EQ(syscall(SYS_close, Fd), 0);
    int Pipe[2];
    ASSERT_EQ(pipe(Pipe), 0);
    // pipe also takes the lowest free numbers, so the freed Fd has to return as one of its ends.
    EXPECT_TRUE(Pipe[0] == Fd || Pipe[1] == Fd);
    EXPECT_EQ(Err(write(Pipe[1], "p", 1) == 1), 0);
    close(Pipe[0]);
    close(Pipe[1]);
    // "x" came from the write before dup2 and "y" from the reopened file; the write through the
    // redirected number left nothing.
    EXPECT_EQ(ReadFileBytes(Out() + "/existing"), "beforexy");
    return;
  }
  RunChild({{"QZ_FAULT_OPS", "write"}, {"QZ_FAULT_ERRNO", "EIO"}});
}

// A program of its own (here the shell) started with the shim.
TEST_F(FaultFsTest, RunsAProgramUnderTheShim) {
  if (UnderFaults()) GTEST_SKIP() << "runs in the parent only";
  const std::string Base = FRoot.File("main");
  // A failed redirection of echo does not end the shell, so both commands run and report their
  // status. The last echo succeeds, which gives exit code 0 even though the first write was
  // refused.
  const CommandResult R =
      RunUnderFaults({"/bin/sh", "-c", "cd " + ShellQuote(Base) + " && { echo a > in/new; echo in=$?; echo b > out/new; echo out=$?; }"},
                     {{"QZ_FAULT_DIR", Base + "/in"}, {"QZ_FAULT_ERRNO", "EDQUOT"}});
  EXPECT_EQ(R.ExitCode, 0) << R.Output;
  EXPECT_EQ(R.Output.find("in=0"), std::string::npos) << R.Output;
  // The shell's own error text shows that the chosen errno, EDQUOT, reached it, and not merely
  // some failure.
  EXPECT_NE(R.Output.find("Disk quota exceeded"), std::string::npos) << R.Output;
  EXPECT_NE(R.Output.find("out=0"), std::string::npos) << R.Output;
  EXPECT_EQ(ReadFileBytes(Base + "/out/new"), "b\n");
}

}  // namespace
}  // namespace qz::test
