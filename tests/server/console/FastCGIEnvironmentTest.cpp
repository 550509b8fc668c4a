// The environment block handed to FastCGI processes, read back from
// `/usr/bin/env -0` started with it.
#include "server/console/FastCGI.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/win/Files.h"
#include "platform/win/Processes.h"
#include "testsupport/ServerFixture.h"

namespace qz {
namespace {

using namespace std::string_literals;

// The entries of a block of NUL-ended strings.
std::vector<std::string> Entries(const std::string& Block) {
  // Stops at the first empty string or where no NUL is left. For "a=1\0b=2\0\0" it takes 0 to 3
  // and 4 to 7, then finds a NUL at 8, its own start, and ends with two entries.
  std::vector<std::string> Result;
  size_t Start = 0;
  for (size_t End; (End = Block.find('\0', Start)) != std::string::npos && End > Start; Start = End + 1)
    Result.push_back(Block.substr(Start, End - Start));
  return Result;
}

// This process's environment, as GetEnvironmentStrings gives it.
std::vector<std::string> OwnEntries() {
  char* Strings = platform::GetEnvironmentStrings();
  std::vector<std::string> Result;
  for (const char* p = Strings; *p; p += std::strlen(p) + 1) Result.push_back(p);
  // The strings were copied into Result above, so the block can be released before returning.
  platform::FreeEnvironmentStrings(Strings);
  return Result;
}

// What `env -0` started with the built block prints, as entries.
std::vector<std::string> ChildEntries() {
  platform::HANDLE Read = 0, Write = 0;
  EXPECT_TRUE(platform::CreatePipe(Read, Write));
  platform::STARTUPINFO Startup;
  Startup.UseStdHandles = true;
  Startup.hStdOutput = Write;
  platform::PROCESS_INFORMATION Info;
  const bool Started = platform::CreateProcess("/usr/bin/env -0", false, platform::CREATE_NEW_PROCESS_GROUP,
                                               EnvironmentBlock(), Startup, Info);
  // Our copy of the write end must go before the reading starts. The pipe reports its end only
  // when no writer is left, so the loop below would otherwise never finish.
  platform::CloseHandle(Write);
  std::string Out;
  char Buf[512];
  platform::DWORD N;
  while (Started && platform::ReadFile(Read, Buf, sizeof Buf, N)) Out.append(Buf, N);
  platform::CloseHandle(Read);
  EXPECT_TRUE(Started);
  if (Started) {
    platform::WaitForSingleObject(Info.hProcess, platform::INFINITE);
    platform::CloseHandle(Info.hProcess);
    platform::CloseHandle(Info.hThread);
  }
  // Each printed entry already ends in NUL; one more gives the output the double ending of a real
  // block.
  return Entries(Out + '\0');
}

class FastCGIEnvironmentTest : public ::testing::Test {
 protected:
  FastCGIEnvironmentTest() : Saved(FastCGIEnvironmentSetting) {
    // Both variables are set before any block is built, so the cases can replace a plain inherited
    // variable and the one named in the default setting, whose 5 must give way to 20000.
    setenv("QZ_FCGI_INHERITED", "old", 1);
    setenv("PHP_FCGI_MAX_REQUESTS", "5", 1);
  }
  ~FastCGIEnvironmentTest() override {
    FastCGIEnvironmentSetting = Saved;
    FastCGIEnvironment.clear();
    unsetenv("QZ_FCGI_INHERITED");
    unsetenv("PHP_FCGI_MAX_REQUESTS");
  }
  const std::string Saved;
};

TEST_F(FastCGIEnvironmentTest, ChildGetsTheInheritedVariablesThenTheExtraOnes) {
  // Only the outer blanks of a line are trimmed: "  QZ_FCGI_A=a b " keeps the blank between a and
  // b. A value may be empty or hold a further "=". When a name comes twice, the earlier entry is
  // dropped, so A=1, B=2, A=3 gives B=2, A=3.
  struct Case {
    const char* Name;
    std::string Setting;
    std::vector<std::string> Extra;  // what follows the inherited variables
  } Cases[] = {
      {"the default", kDefaultFastCGIEnvironment, {"PHP_FCGI_MAX_REQUESTS=20000"}},
      {"lines trimmed, blank lines skipped, CR LF or LF",
       "  QZ_FCGI_A=a b \r\n\r\n \t\r\nQZ_FCGI_B=\nQZ_FCGI_C=x=y\r\n",
       {"QZ_FCGI_A=a b", "QZ_FCGI_B=", "QZ_FCGI_C=x=y"}},
      {"an extra variable replaces the inherited one",
       "QZ_FCGI_INHERITED=new\r\nPHP_FCGI_MAX_REQUESTS=100",
       {"QZ_FCGI_INHERITED=new", "PHP_FCGI_MAX_REQUESTS=100"}},
      {"of one name given twice the later holds", "QZ_FCGI_A=1\r\nQZ_FCGI_B=2\r\nQZ_FCGI_A=3",
       {"QZ_FCGI_B=2", "QZ_FCGI_A=3"}},
      {"a name that only begins like an inherited one", "QZ_FCGI_INHERITED_NOT=1\r\nQZ_FCGI=2",
       {"QZ_FCGI_INHERITED_NOT=1", "QZ_FCGI=2"}},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    FastCGIEnvironmentSetting = C.Setting;
    EXPECT_TRUE(BuildFastCGIEnvironment());
    ASSERT_NE(EnvironmentBlock(), nullptr);
    std::vector<std::string> Expected;
    for (const std::string& Own : OwnEntries()) {
      // The "=" stays in the name, so QZ_FCGI_INHERITED_NOT=1 does not count as a replacement for
      // QZ_FCGI_INHERITED.
      const std::string Name = Own.substr(0, Own.find('=') + 1);
      bool Replaced = false;
      for (const std::string& E : C.Extra) Replaced = Replaced || E.compare(0, Name.size(), Name) == 0;
      if (!Replaced) Expected.push_back(Own);
    }
    Expected.insert(Expected.end(), C.Extra.begin(), C.Extra.end());
    // One NUL ends the last entry and the second ends the block.
    EXPECT_EQ(FastCGIEnvironment.substr(FastCGIEnvironment.size() - 2), "\0\0"s);
    EXPECT_EQ(Entries(FastCGIEnvironment), Expected);
    EXPECT_EQ(ChildEntries(), Expected);
  }
}

TEST_F(FastCGIEnvironmentTest, EmptySettingGivesNilAndTheChildInherits) {
  for (const char* Setting : {"", " \r\n \t"}) {
    SCOPED_TRACE(Setting);
    // Starts from a leftover block, which an empty setting must not hand to the child.
    FastCGIEnvironment = "stale"s + '\0';
    FastCGIEnvironmentSetting = Setting;
    EXPECT_TRUE(BuildFastCGIEnvironment());
    EXPECT_EQ(EnvironmentBlock(), nullptr);
    // With no block passed, the child takes over this process's environment unchanged, in the same
    // order.
    EXPECT_EQ(ChildEntries(), OwnEntries());
  }
}

TEST(FastCGIUnitStartTest, BuildsTheBlockFromTheDefaultSetting) {
  // Nothing here calls BuildFastCGIEnvironment; starting the server fixture must have done it.
  test::TServerFixture Server;
  ASSERT_NE(EnvironmentBlock(), nullptr);
  const std::vector<std::string> Block = Entries(FastCGIEnvironment);
  ASSERT_FALSE(Block.empty());
  // Extra variables follow the inherited ones, so the default's single variable comes last.
  EXPECT_EQ(Block.back(), "PHP_FCGI_MAX_REQUESTS=20000");
}

}  // namespace
}  // namespace qz
