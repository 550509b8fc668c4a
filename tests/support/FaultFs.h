// Making file-system writes fail in tests, without root: the shim
// testsupport/faultfs.c (libqz_faultfs.so) preloaded into a child process,
// which fails chosen calls on paths under chosen folders. The child is a
// program of the build (RunUnderFaults) or this test program running the
// current test again (RunThisTestUnderFaults), so the test program itself is
// never preloaded. The shim reads these variables (faultfs.c has the whole
// description):
//
//   QZ_FAULT_DIR          folders (':'-separated) whose paths, and the
//                         descriptors opened on them, fail; unset: nothing fails
//   QZ_FAULT_ERRNO        ENOSPC (default), EDQUOT, EACCES, EROFS, EIO,
//                         ENOTDIR, EPERM or a number
//   QZ_FAULT_OPS          comma list of create, open, write, sync, rename,
//                         unlink (default: all but unlink)
//   QZ_FAULT_AFTER_BYTES  N bytes written succeed (the write crossing N is
//                         short), then the chosen operations fail
//   QZ_FAULT_AFTER_CALLS  the first N faultable calls succeed
//   QZ_FAULT_ALLOW_EMPTY_CREATE=1  new empty files, mkdir and rename still
//                         succeed while the others fail
//   QZ_FAULT_SWITCH       faults only while this file exists
//
// Counters are per process. A test that checks in the child:
//
//   TEST(MailStoreFaultTest, FullDiskRefusesDelivery) {
//     if (test::UnderFaults()) {
//       ... the faulty half: deliver into getenv("QZ_FAULT_DIR"), EXPECT ...
//       return;
//     }
//     const test::CommandResult R = test::RunThisTestUnderFaults({{"QZ_FAULT_DIR", Dir.Path()}});
//     EXPECT_EQ(R.ExitCode, 0) << R.Output;
//   }
#pragma once

#include <string>
#include <vector>

#include "support/TestUtil.h"

namespace qz::test {

// The shim's path in this build.
const char* FaultFsPath();

// Env with the shim preloaded: LD_PRELOAD naming it before any inherited
// value, and ASAN_OPTIONS (the inherited value) with verify_asan_link_order=0
// (needed only when the sanitizer runtime is a shared library).
TEnvList WithFaultFs(TEnvList Env);

// Runs Argv (e.g. testsupport/queuehost) under the shim with Env (e.g.
// {{"QZ_FAULT_DIR", Folder}, {"QZ_FAULT_ERRNO", "EIO"}}) and waits for it;
// as RunProgram.
CommandResult RunUnderFaults(const std::vector<std::string>& Argv, const TEnvList& Env);

// True in a child that RunThisTestUnderFaults started (QZ_FAULT_CHILD=1).
bool UnderFaults();

// Runs the current test again in a child process of this test program
// (/proc/self/exe --gtest_filter=<the test's full name>) under the shim, with
// Env and QZ_FAULT_CHILD=1, and waits for it: ExitCode 0 when the test passed
// there, Output what it printed. Sharding variables are reset for the child.
// A child that did not run the test is a failure of the current test.
CommandResult RunThisTestUnderFaults(const TEnvList& Env);

}  // namespace qz::test
