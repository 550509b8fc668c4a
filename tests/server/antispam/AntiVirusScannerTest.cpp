/*
 * Checks how a virus scan is judged, from the text that lists exit codes up to a chain of scanners
 * run on one file. The first two tests only parse text. The others build a server fixture, start
 * small programs or call a function of a loaded library, and mostly compare the verdict as one
 * string made by Run. The time limit and the scanner list outlive a test, so they are put back
 * after use.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/dynlib/DynLib.h"
#include "platform/rtl/DateUtils.h"
#include "server/antispam/AntiVirusUnit.h"
#include "support/ArgvDumper.h"
#include "support/TestUtil.h"
#include "testsupport/ServerFixture.h"

namespace qz {
namespace {

namespace fs = std::filesystem;

constexpr const char* kEicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

// Gives words, so that a failed check prints text and not a number; a value outside the enum gives
// "?".
const char* OutcomeName(TScanOutcome O) {
  switch (O) {
    case TScanOutcome::Clean:
      return "clean";
    case TScanOutcome::Infected:
      return "infected";
    case TScanOutcome::Failed:
      return "failed";
  }
  return "?";
}

// A listed code means infected and an unlisted one clean: in "1-5" code 5 is a hit and 6 is not.
// With no plain code in the text, as in "", ";" or "error=2", 0 is clean and the other codes tried
// here are infected.
TEST(ScannerExitCodesTest, CodesAreClassifiedByTheList) {
  struct TCase {
    std::string Text;
    int64_t Code;
    TScanOutcome Outcome;
  };
  const auto C = TScanOutcome::Clean, I = TScanOutcome::Infected, F = TScanOutcome::Failed;
  // In "1,,x-3" code 3 can match only through "x-3", so an unreadable bound still makes a range. A
  // timeout that is not a number does not count as an empty list: "timeout=abc" leaves code 1
  // clean, "timeout=9" does not.
  const std::vector<TCase> Cases = {
      {"1-5;timeout=60", 3, I}, {"1-5;timeout=60", 0, C}, {"1-5;timeout=60", 6, C}, {"1-5;timeout=60", 5, I},
      {";", 0, C},              {";", 1, I},              {";", 255, I},            {"", 0, C},
      {"", 2, I},               {"timeout=9", 1, I},       // nothing but the timeout: only 0 accepted
      {"1,,x-3", 1, I},         {"1,,x-3", 0, I},         {"1,,x-3", 3, I},         {"1,,x-3", 4, C},
      {"1;error=2", 1, I},      {"1;error=2", 2, F},      {"1;error=2", 0, C},      {"1;error=2", 3, C},
      {"ERROR=2-4;10", 3, F},   {"ERROR=2-4;10", 10, I},  {"error=2", 0, C},        {"error=2", 1, I},
      {"1,2", 2, I},            {"40-x", 50, C},          {"timeout=abc", 1, C},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE("'" + Case.Text + "' code " + std::to_string(Case.Code));
    EXPECT_STREQ(OutcomeName(ClassifyExitCode(ParseScannerExitCodes(Case.Text), Case.Code)), OutcomeName(Case.Outcome));
  }
}

// Seconds become milliseconds, and text without the item gives 30000. The ceiling is 3600 s:
// exactly 3600 is not marked as capped, 3601 is, and so is 0. The value 99999999999 does not fit
// in 32 bits, so it has to meet the ceiling before it is narrowed to the result.
TEST(ScannerExitCodesTest, TimeoutItemSetsTheWaitUpToTheLimit) {
  struct TCase {
    std::string Text;
    uint32_t Ms;
    bool Capped;
  };
  const std::vector<TCase> Cases = {
      {"1-5;timeout=60", 60000, false}, {"1", 30000, false},          {" Timeout=10 ,1", 10000, false},
      {"timeout=0", 3600000, true},     {"timeout=3600", 3600000, false}, {"timeout=3601;1", 3600000, true},
      {"timeout=99999999999", 3600000, true},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Text);
    const TScannerExitCodes Codes = ParseScannerExitCodes(Case.Text);
    EXPECT_EQ(Codes.Timeout, Case.Ms);
    EXPECT_EQ(Codes.Capped, Case.Capped);
  }
}

class AntiVirusScannerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Server = std::make_unique<test::TServerFixture>();
    Dumper = Server->TempFile("dump.py", test::kArgvDumper);
    Out = Server->TempDir() + "argv.txt";
  }
  void TearDown() override {
    // The time limit test lowers this setting to 100 ms; without the reset later tests would keep
    // that limit.
    SetScannerTimeLimit(3600000);
    Server.reset();
  }
  bool Logged(uint8_t Service, const std::string& Part) {
    for (const std::string& Line : Server->LogLines(Service, platform::Date()))
      if (Line.find(Part) != std::string::npos) return true;
    return false;
  }
  static TAVScanner Program(const std::string& Program, const std::string& Arguments, const std::string& ExitCodes) {
    TAVScanner S;
    S.Program = Program;
    S.Arguments = Arguments;
    S.ExitCodes = ExitCodes;
    return S;
  }
  // Runs Scanner on File: "clean", "infected:<name>" or "failed".
  static std::string Run(const TAVScanner& Scanner, const std::string& File) {
    // Failed and the return value are separate results. A failed scan that also says clean gives a
    // text no case expects, so the contradiction shows.
    std::string Name;
    bool Failed = false;
    const bool Clean = RunExternalScanner(0, Scanner, File, Name, Failed);
    if (Failed) return Clean ? "failed but clean" : "failed";
    return Clean ? "clean" : "infected:" + Name;
  }

  std::unique_ptr<test::TServerFixture> Server;
  std::string Dumper, Out;
};

TEST_F(AntiVirusScannerTest, FileNameReachesTheProgramAsOneArgument) {
  const std::string File = Server->TempFile("two words; $x|y.txt", "data");
  const std::string Py = test::Python3();
  struct TCase {
    std::string Program, Arguments, Argv;
  };
  // The dumper writes the number of arguments after its own output path, then the arguments. For
  // "--scan %s" that is 2, "--scan" and the whole file name, blanks included.
  const std::vector<TCase> Cases = {
      {Py, Dumper + " " + Out + " --scan %s", "2\n--scan\n" + File},
      {Py, Dumper + " " + Out + " %S -x", "2\n" + File + "\n-x"},
      {Py, Dumper + " " + Out, "1\n" + File},                        // no "%s": the name follows
      {Py + " " + Dumper, Out + " a%sb %d", "2\na" + File + "b\n%d"},  // only "%s" is replaced
      {Py, Dumper + " " + Out + " %s %s", "2\n" + File + "\n" + File},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Arguments);
    // Otherwise a program that never started could pass on the output of the case before.
    fs::remove(Out);
    EXPECT_EQ(Run(Program(Case.Program, Case.Arguments, "1"), File), "clean");
    ASSERT_TRUE(fs::exists(Out));
    EXPECT_EQ(test::ReadFileBytes(Out), Case.Argv);
  }
  EXPECT_TRUE(Logged(0, "Antivirus - Checking '" + File + "'"));
  EXPECT_TRUE(Logged(0, "Antivirus - Exit code: 0, Status: 0"));
}

TEST_F(AntiVirusScannerTest, ProgramOutcomes) {
  const std::string File = Server->TempFile("item.bin", "data");
  struct TCase {
    TAVScanner Scanner;
    std::string Result;
  };
  // rm ends with 0, which an empty list calls clean, so only the missing file can give the hit.
  TAVScanner ByChange = Program("/bin/rm", "-f %s", "");
  ByChange.DetectByChange = true;
  TAVScanner Unchanged = Program("/bin/true", "", "");
  Unchanged.DetectByChange = true;
  // A shell reports a child killed by signal 9 as 128 + 9 = 137. A program that really exits with
  // 137 is therefore tried next to the killed one: the first is an ordinary unlisted code, the
  // second a failure.
  const std::vector<TCase> Cases = {
      {Program("/bin/sh", "-c \"exit 3\"", "1-5;timeout=60"), "infected:Unknown Virus"},
      {Program("/bin/sh", "-c \"exit 6\"", "1-5"), "clean"},
      {Program("/bin/sh", "-c \"exit 2\"", "1;error=2"), "failed"},
      // Killed: its 137 is in no list, yet it says nothing about the file.
      {Program("/bin/sh", "-c \"kill -KILL $$\"", "1"), "failed"},
      {Program("/bin/sh", "-c \"exit 137\"", "1"), "clean"},
      {Program("/nonexistent/scanner", "", "1"), "failed"},
      {Program("", "", "1"), "failed"},
      {Unchanged, "clean"},
      {ByChange, "infected:Unknown Virus"},  // last: it removes the file
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Scanner.Program + " " + Case.Scanner.Arguments);
    EXPECT_EQ(Run(Case.Scanner, File), Case.Result);
  }
  EXPECT_TRUE(Logged(0, "Antivirus - Exit code: 3, Status: 1"));
  EXPECT_TRUE(Logged(0, "Antivirus - Scan Failed '" + File + "': the program ended with the error code 2"));
  EXPECT_TRUE(Logged(0, "Antivirus - Scan Failed '" + File + "': the program did not start"));
  EXPECT_TRUE(Logged(0, "Antivirus - Scan Failed '" + File + "': the program was ended by signal 9"));
}

TEST_F(AntiVirusScannerTest, ProgramPastItsTimeLimitFails) {
  const std::string File = Server->TempFile("item.bin", "data");
  SetScannerTimeLimit(100);
  const auto Start = std::chrono::steady_clock::now();
  EXPECT_EQ(Run(Program("/bin/sh", "-c \"sleep 30\" %s", "timeout=60"), File), "failed");
  // The program would sleep for 30 s, so 20 s proves that the wait was cut short and still allows
  // for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - Start, std::chrono::seconds(20));
  EXPECT_TRUE(Logged(0, "the program timed out"));
  // No limit asked: the wait is the limit, and that is logged.
  EXPECT_EQ(Run(Program("/bin/sh", "-c \"sleep 30\" %s", "timeout=0"), File), "failed");
  EXPECT_TRUE(Logged(0, "Antivirus - Scanner wait limited to 100 ms"));
}

TEST_F(AntiVirusScannerTest, FileNamesThatCannotBeQuotedAreNeverPassed) {
  const std::string File = Server->TempFile("a\"b.txt", "data");
  fs::remove(Out);
  EXPECT_EQ(Run(Program(test::Python3(), Dumper + " " + Out + " %s", "1"), File), "failed");
  // The result "failed" could also come from a program that ran; the missing output shows that it
  // did not.
  EXPECT_FALSE(fs::exists(Out));
}

// The scanner functions of the stand-in library.
class AntiVirusFunctionTest : public AntiVirusScannerTest {
 protected:
  void SetUp() override {
    AntiVirusScannerTest::SetUp();
    Library = Server->TempDir() + "libscanner.so";
    // The library's list of calls is kept next to it, under its name plus ".calls". A copy in the
    // test's own folder keeps the lists of different tests apart.
    fs::copy_file(test::BuildFile("testsupport/libavscannerstandin.so"), Library);
    Handle = platform::LoadLibrary(Library);
    ASSERT_NE(Handle, nullptr);
    Function = reinterpret_cast<TAVScanFunction>(platform::GetProcAddress(Handle, "AVScanFile"));
    ASSERT_NE(Function, nullptr);
  }
  void TearDown() override {
    // Released before the base drops the server, the reverse of SetUp. Function must not be called
    // after this.
    platform::FreeLibrary(Handle);
    AntiVirusScannerTest::TearDown();
  }
  // UserData steers the function: in the cases below 0 goes by the content, 1 fails, 2 gives a
  // name without NUL and 3 a hit reported as "Unknown Virus".
  TAVScanner Scanner(uint8_t Kind, int32_t UserData) const {
    TAVScanner S;
    S.Kind = Kind;
    S.Function = Function;
    S.UserData = UserData;
    return S;
  }
  std::string Library;
  platform::HMODULE Handle = nullptr;
  TAVScanFunction Function = nullptr;
};

TEST_F(AntiVirusFunctionTest, FunctionOutcomes) {
  const std::string Infected = Server->TempFile("eicar.com", kEicar);
  const std::string Clean = Server->TempFile("clean.txt", "nothing here");
  TAVScanner Missing = Scanner(2, 0);
  Missing.Function = nullptr;
  struct TCase {
    TAVScanner Scanner;
    std::string File, Result;
  };
  // Kinds 1 and 2 both reach the function; an unknown kind and a null Function are failures, not
  // clean results.
  const std::vector<TCase> Cases = {
      {Scanner(1, 0), Infected, "infected:Eicar-Test-Signature"},
      {Scanner(2, 0), Infected, "infected:Eicar-Test-Signature"},
      {Scanner(2, 0), Clean, "clean"},
      {Scanner(1, 1), Infected, "failed"},
      {Scanner(2, 2), Infected, "infected:" + std::string(AVScanNameSize, 'V')},  // a name without NUL
      {Scanner(2, 3), Infected, "infected:Unknown Virus"},
      {Missing, Infected, "failed"},
      {Scanner(7, 0), Infected, "failed"},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(std::to_string(Case.Scanner.Kind) + "/" + std::to_string(Case.Scanner.UserData));
    EXPECT_EQ(Run(Case.Scanner, Case.File), Case.Result);
  }
  EXPECT_EQ(test::ReadFileBytes(Library + ".calls").substr(0, Infected.size() + 3), Infected + " 0\n");
}

TEST_F(AntiVirusFunctionTest, ScannersInOrderUntilOneFinds) {
  const std::string Infected = Server->TempFile("eicar.com", kEicar);
  const std::string Clean = Server->TempFile("clean.txt", "nothing here");
  struct TCase {
    std::vector<TAVScanner> Scanners;
    std::string File;
    bool Found;
    int32_t Findings;
    size_t Calls;
  };
  const TAVScanner Failing = Program("/nonexistent/scanner", "", "1");
  // Findings is 1 after a hit and 0x100 when a scanner failed and none found anything. A hit drops
  // an earlier failure: the second case gives 1, not 0x101. Failing is a program, so the third
  // case counts one library call for two scanners.
  const std::vector<TCase> Cases = {
      {{Scanner(2, 0), Scanner(1, 0)}, Infected, true, 1, 1},  // the first hit ends it
      {{Scanner(1, 1), Scanner(2, 0)}, Infected, true, 1, 2},  // a failure before a hit: infected
      {{Scanner(2, 0), Failing}, Clean, false, 0x100, 1},      // clean and failed: failed
      {{Scanner(2, 0), Scanner(1, 0)}, Clean, false, 0, 2},
      {{}, Clean, false, 0, 0},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.File + " " + std::to_string(Case.Scanners.size()));
    fs::remove(Library + ".calls");
    SetAVScanners(Case.Scanners);
    std::string Name;
    int32_t Findings = 0;
    EXPECT_EQ(ScanWithScanners(0, Case.File, Name, Findings), Case.Found);
    EXPECT_EQ(Findings, Case.Findings);
    EXPECT_EQ(Name, Case.Found ? "Eicar-Test-Signature" : "");
    const std::string Calls = fs::exists(Library + ".calls") ? test::ReadFileBytes(Library + ".calls") : "";
    EXPECT_EQ(static_cast<size_t>(std::count(Calls.begin(), Calls.end(), '\n')), Case.Calls);
  }
  // The list holds pointers into the library that TearDown unloads, so it must be emptied before
  // that.
  SetAVScanners({});
}

}  // namespace
}  // namespace qz
