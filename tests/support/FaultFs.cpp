/*
 * Runs a program, or the current test once more, in a child process with the fault shim preloaded.
 * Both ways go through WithFaultFs, which adds its entries to a copy of the caller's list and
 * leaves this process's own environment as it is. A rerun also carries a mark that makes
 * UnderFaults true, so the test takes its faulty half instead of starting yet another child.
 */
#include "support/FaultFs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "QZTestPaths.h"

namespace qz::test {

const char* FaultFsPath() { return QZ_FAULTFS_PATH; }

namespace {

// Env with Name set to Value, in place of an earlier entry of that name.
void Put(TEnvList& Env, const std::string& Name, const std::string& Value) {
  for (auto& [N, V] : Env)
    if (N == Name) {
      V = Value;
      return;
    }
  Env.emplace_back(Name, Value);
}

std::string Inherited(const char* Name) {
  const char* Value = std::getenv(Name);
  return Value != nullptr ? Value : "";
}

}  // namespace

TEnvList WithFaultFs(TEnvList Env) {
  const std::string Preload = Inherited("LD_PRELOAD");
  // Built from this process's environment, so an LD_PRELOAD that the caller put in Env is
  // replaced, not extended.
  Put(Env, "LD_PRELOAD", Preload.empty() ? std::string(FaultFsPath()) : std::string(FaultFsPath()) + ":" + Preload);
  const std::string Asan = Inherited("ASAN_OPTIONS");
  Put(Env, "ASAN_OPTIONS", Asan.empty() ? "verify_asan_link_order=0" : Asan + ":verify_asan_link_order=0");
  return Env;
}

CommandResult RunUnderFaults(const std::vector<std::string>& Argv, const TEnvList& Env) {
  return RunProgram(Argv, WithFaultFs(Env));
}

bool UnderFaults() {
  const char* Child = std::getenv("QZ_FAULT_CHILD");
  return Child != nullptr && std::strcmp(Child, "1") == 0;
}

CommandResult RunThisTestUnderFaults(const TEnvList& Env) {
  const ::testing::TestInfo* Info = ::testing::UnitTest::GetInstance()->current_test_info();
  if (Info == nullptr) {
    ADD_FAILURE() << "RunThisTestUnderFaults outside a test";
    return {};
  }
  const std::string Name = std::string(Info->test_suite_name()) + "." + Info->name();
  char Self[PATH_MAX];
  // readlink writes no ending zero, so N is needed later to build the string.
  const ssize_t N = readlink("/proc/self/exe", Self, sizeof Self - 1);
  if (N <= 0) {
    ADD_FAILURE() << "cannot find this test program";
    return {};
  }
  TEnvList Full = WithFaultFs(Env);
  Put(Full, "QZ_FAULT_CHILD", "1");
  // The child runs the one test whatever shard this process is.
  Put(Full, "GTEST_TOTAL_SHARDS", "1");
  Put(Full, "GTEST_SHARD_INDEX", "0");
  // Keeps the child from writing its report over the one this process was asked for.
  Put(Full, "GTEST_OUTPUT", "");
  const CommandResult R = RunProgram({std::string(Self, static_cast<size_t>(N)), "--gtest_filter=" + Name}, Full);
  // A filter that matches no test still ends with exit code 0, so only this line of output proves
  // that the test ran.
  if (R.Output.find("[ RUN      ] " + Name + "\n") == std::string::npos)
    ADD_FAILURE() << "the child did not run " << Name << ":\n" << R.Output;
  return R;
}

}  // namespace qz::test
