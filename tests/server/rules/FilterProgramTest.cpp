/*
 * Drives ExecuteFilterProgram, which decides by a kind number how a rule's filter command is run
 * and whether the message is rejected. Kind 2 starts real programs: a small Python script writes
 * the arguments it was given to a file that the tests read back, and the server log shows the
 * outcome. Kinds 0, 1 and 3 go to the fake core services, which record the calls. A test writes
 * its message first, because the connection's file name is what a program receives and where the
 * subject variable comes from.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/rtl/DateUtils.h"
#include "server/core/SMTPUnit.h"
#include "server/rules/ContentFilterUnit.h"
#include "support/ArgvDumper.h"
#include "support/TestUtil.h"
#include "testsupport/FakeCoreServices.h"
#include "testsupport/ServerFixture.h"

namespace qz {
namespace {

namespace fs = std::filesystem;

class FilterProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Server = std::make_unique<test::TServerFixture>();
    Dumper = Server->TempFile("dump.py", test::kArgvDumper);
    Out = Server->TempDir() + "argv.txt";
  }
  void TearDown() override {
    // A test may have shortened the limit, which outlives the fixture, so it is put back here.
    SetFilterProgramTimeLimit(300000);
    Server.reset();
  }
  void Message(const std::string& Subject) {
    Conn.FileName = Server->TempFile("msg.eml", "From: a@example.com\r\nSubject: " + Subject + "\r\n\r\nbody\r\n");
  }
  // Whether the server log of today holds a line ending with Tail.
  bool Logged(const std::string& Tail) {
    // The tail is compared because a log line has more text before it. The size check comes first:
    // for a line shorter than Tail the subtraction would wrap around.
    for (const std::string& Line : Server->LogLines(0, platform::Date()))
      if (Line.size() >= Tail.size() && Line.compare(Line.size() - Tail.size(), Tail.size(), Tail) == 0) return true;
    return false;
  }
  std::string Dumped() { return fs::exists(Out) ? test::ReadFileBytes(Out) : "<none>"; }

  std::unique_ptr<test::TServerFixture> Server;
  TSMTPConnection Conn;
  std::string Dumper, Out;
};

// A nonzero exit code is a rejection, zero lets the message pass. A program that cannot be started
// also lets it pass and is logged as Failure without a code. The empty command leaves two spaces
// in its log line.
TEST_F(FilterProgramTest, ExitCodeGivesTheVerdict) {
  Message("x");
  struct TCase {
    std::string Command;
    bool Verdict;
    std::string Log;
  };
  const std::vector<TCase> Cases = {
      {"sh -c \"exit 3\"", true, " Executable sh -c \"exit 3\" Success [3]"},
      {"/bin/true", false, " Executable /bin/true Success [0]"},
      {"/bin/false", true, " Executable /bin/false Success [1]"},
      {"/nonexistent/program", false, " Executable /nonexistent/program Failure"},
      {"", false, " Executable  Failure"},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Command);
    EXPECT_EQ(ExecuteFilterProgram(Conn, 2, Case.Command), Case.Verdict);
  }
  for (const auto& Case : Cases) {
    EXPECT_TRUE(Logged(Case.Log)) << Case.Log;
  }
  // Kinds other than a program are not run here.
  EXPECT_FALSE(ExecuteFilterProgram(Conn, 9, "sh -c \"exit 3\""));
}

TEST_F(FilterProgramTest, ArgumentsWithoutVariablesGetTheMessageFile) {
  Message("x");
  // The script ends with 0, hence False. Its first argument names the output file and is not
  // counted, so the dump is the count 2, the quoted words as one argument, and the added file
  // name.
  EXPECT_FALSE(ExecuteFilterProgram(Conn, 2, "/usr/bin/python3 " + Dumper + " " + Out + " \"two words\""));
  EXPECT_EQ(Dumped(), "2\ntwo words\n" + std::string(Conn.FileName));

  // With "|" the text after it is dropped and no file name is added.
  fs::remove(Out);
  EXPECT_FALSE(ExecuteFilterProgram(Conn, 2, "/usr/bin/python3 " + Dumper + " " + Out + " one|user;dom;pw"));
  EXPECT_EQ(Dumped(), "1\none");
}

// Each subject but the last two would create Marker or break the quoting if a shell or a second
// split saw it. The "50%" subject would grow if the expanded text were expanded again.
TEST_F(FilterProgramTest, ExpandedValuesStayOneArgumentAndReachNoShell) {
  const std::string Marker = Server->TempDir() + "created";
  const std::vector<std::string> Subjects = {
      "say \"hi\" there",
      "a; touch " + Marker,
      "$(touch " + Marker + ")",
      "`touch " + Marker + "`",
      "a | touch " + Marker,
      "50% off %%subject%%",
  };
  for (const auto& Subject : Subjects) {
    SCOPED_TRACE(Subject);
    // A dump left by the previous subject must not be taken for this one.
    fs::remove(Out);
    Message(Subject);
    EXPECT_FALSE(ExecuteFilterProgram(Conn, 2, "/usr/bin/python3 " + Dumper + " " + Out + " \"s=%%subject%%\" x"));
    EXPECT_EQ(Dumped(), "2\ns=" + Subject + "\nx");
    EXPECT_FALSE(fs::exists(Marker));
  }
  // The cut at "|" is made before expansion: written "|" ends the command,
  // its variables after it are never expanded.
  fs::remove(Out);
  Message("v");
  EXPECT_FALSE(ExecuteFilterProgram(Conn, 2, "/usr/bin/python3 " + Dumper + " " + Out + " %%subject%%|%%subject%%"));
  EXPECT_EQ(Dumped(), "1\nv");
}

TEST_F(FilterProgramTest, LibrariesAndURLsGoThroughTheirSlots) {
  Message("x");
  test::FakeCoreServices Fake;
  Fake.SetFilterLibrary("/lib/rejects.so", true, true);
  Fake.SetFilterLibrary("/lib/passes.so", true, false);
  Fake.SetFilterLibrary("/lib/no-entry.so", false, true);
  struct TCase {
    uint8_t Kind;
    std::string Command;
    bool Verdict;
  };
  const std::vector<TCase> Cases = {
      {0, "/lib/rejects.so", true},   {1, " /lib/rejects.so ", true}, {0, "/lib/passes.so", false},
      {1, "/lib/no-entry.so", false}, {0, "/lib/missing.so", false},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Command);
    EXPECT_EQ(ExecuteFilterProgram(Conn, Case.Kind, Case.Command), Case.Verdict);
  }
  const auto Calls = Fake.LibraryCalls();
  // The sizes must agree before the loop indexes both lists. The missing library counts too, as
  // its call still reaches the slot.
  ASSERT_EQ(Calls.size(), Cases.size());
  for (size_t I = 0; I < Calls.size(); ++I) {
    EXPECT_EQ(Calls[I].Path, Trim(Cases[I].Command));
    EXPECT_EQ(Calls[I].CDecl, Cases[I].Kind == 1);
  }

  // A URL: True when something was fetched; the slot expands the variables.
  const std::string URL = "http://127.0.0.1:9/hook?s=%%subject%%";
  EXPECT_TRUE(ExecuteFilterProgram(Conn, 3, URL));
  Fake.SetURLHookResult(false);
  EXPECT_FALSE(ExecuteFilterProgram(Conn, 3, URL));
  EXPECT_EQ(Fake.URLHookCalls(), (std::vector<std::string>{URL, URL}));
  EXPECT_FALSE(fs::exists(Out));
}

TEST_F(FilterProgramTest, ProgramPastTheLimitIsEnded) {
  Message("x");
  SetFilterProgramTimeLimit(100);
  // Run to its end the command would exit with 3 and give True, so False shows that it was cut
  // off.
  EXPECT_FALSE(ExecuteFilterProgram(Conn, 2, "sh -c \"sleep 30; exit 3\""));
  EXPECT_TRUE(Logged(" Executable sh -c \"sleep 30; exit 3\" Failure"));
}

}  // namespace
}  // namespace qz
