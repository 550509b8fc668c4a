// The DCC client stand-in run as the antispam checks run it: its answer line
// for each steering mode, the steering file over the environment, the
// arguments it records, and the modes that hang or flood the reader.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "support/TestUtil.h"

namespace qz::test {
namespace {

const char kHit[] = "X-DCC-StandIn-Metrics: standin 1201; bulk Body=many Fuz1=many Fuz2=many\n";
const char kMiss[] = "X-DCC-StandIn-Metrics: standin 1201; Body=1 Fuz1=1 Fuz2=1\n";

class DccStandInTest : public ::testing::Test {
 protected:
  void SetUp() override { WriteFileBytes(FDir.File("msg.eml"), "Subject: s\r\n\r\nbody\r\n"); }

  std::string Program() const { return BuildFile("testsupport/dccstandin"); }
  // The shell command as the checks build it, with `env` put in front.
  std::string Command(const std::string& env = "") const {
    return env + " " + ShellQuote(Program()) + " -i " + ShellQuote(FDir.File("msg.eml")) + " -H -h " +
           ShellQuote(FDir.Path());
  }

  TempDir FDir;
};

TEST_F(DccStandInTest, AnswersByMode) {
  const struct {
    const char* FileMode;  // nullptr: no steering file
    const char* EnvMode;
    std::string Expected;
  } cases[] = {
      {nullptr, "", kMiss},
      {nullptr, "QZ_DCCPROC_MODE=hit", kHit},
      {nullptr, "QZ_DCCPROC_MODE=miss", kMiss},
      {nullptr, "QZ_DCCPROC_MODE=bogus", kMiss},
      {"hit\n", "", kHit},
      {"hit", "QZ_DCCPROC_MODE=miss", kHit},  // the file wins
      {"miss", "QZ_DCCPROC_MODE=hit", kMiss},
      {"", "QZ_DCCPROC_MODE=hit", kHit},      // an empty file steers nothing
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.FileMode ? c.FileMode : "(none)") + " / " + c.EnvMode);
    ::unlink(FDir.File("standin.mode").c_str());
    if (c.FileMode) WriteFileBytes(FDir.File("standin.mode"), c.FileMode);
    const CommandResult r = RunCommand(Command(c.EnvMode));
    EXPECT_EQ(r.ExitCode, 0);
    EXPECT_EQ(r.Output, c.Expected);
  }
}

TEST_F(DccStandInTest, RecordsArgumentsAndRefusesUnreadableMessage) {
  CommandResult r = RunCommand(Command());
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(ReadFileBytes(FDir.File("standin.args")),
            Program() + "\n-i\n" + FDir.File("msg.eml") + "\n-H\n-h\n" + FDir.Path() + "\n");
  r = RunCommand("QZ_DCCPROC_MODE=hit " + ShellQuote(Program()) + " -i " + ShellQuote(FDir.File("none.eml")) +
                 " 2>/dev/null");
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_EQ(r.Output, "");
}

TEST_F(DccStandInTest, FloodPutsTheLineBeyond64KiBOrFirst) {
  WriteFileBytes(FDir.File("standin.mode"), "flood");
  CommandResult r = RunCommand(Command());
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(r.Output.find("X-DCC"), r.Output.size() - (sizeof(kHit) - 1));
  EXPECT_GE(r.Output.find("X-DCC"), 100u * 1024);

  WriteFileBytes(FDir.File("standin.mode"), "hit-flood");
  r = RunCommand(Command());
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(r.Output.rfind("X-DCC"), 0u);
  EXPECT_GE(r.Output.size(), 100u * 1024 + sizeof(kHit) - 1);
}

// "hang" gives its hit line and then keeps running until it is killed.
TEST_F(DccStandInTest, HangRunsUntilKilled) {
  WriteFileBytes(FDir.File("standin.mode"), "hang");
  int out = -1;
  const pid_t pid = SpawnWithOutputPipe({Program(), "-i", FDir.File("msg.eml"), "-h", FDir.Path()}, out);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(ReadUntilMarker(out, "\n"), kHit);
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status));
  ::close(out);
}

}  // namespace
}  // namespace qz::test
