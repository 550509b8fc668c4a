/*
 * Tests the regular expression wrapper and the way it binds to its library. Matching is compared
 * with pcre2grep and Python's re, then checked for zero bytes, shared use by threads and patterns
 * that backtrack without end. Binding is tested by registering substitute libraries, some counting
 * their calls and some lacking an entry, and by marking the real one missing. The binding is
 * process-wide and a bound library stays until DoneRegEx, so tests that want another one unbind
 * first, and the fixture binds afresh around each test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/RegEx.h"
#include "platform/dynlib/DynLib.h"
#include "platform/dynlib/RegExLib.h"
#include "support/TestUtil.h"

namespace qz {
namespace {

namespace pf = qz::platform;

// Each test starts with the library bound the way start-up binds it.
class RegExTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A binding left from before would make the load return at once, so it is dropped first.
    DoneRegEx();
    InitRegEx();
  }
  void TearDown() override {
    pf::ClearMissingLibraries();
    DoneRegEx();
  }
};

struct OracleCase {
  const char* Pattern;
  const char* Text;
};

// Single-line texts (pcre2grep matches line by line) in the common ground of
// PCRE2 and Python's re on bytes.
const OracleCase kOracleCases[] = {
    {"viagra", "Buy VIAGRA now"},
    {"viagra", "buy viagra now"},
    {"^inbox(/|\\\\)?", "INBOX/Sent"},
    {"^inbox(/|\\\\)?", "Inbox\\Drafts"},
    {"^inbox(/|\\\\)?", "my inbox"},
    {"\\bfree\\s+money\\b", "Get FREE   money today"},
    {"\\bfree\\s+money\\b", "freemoney"},
    {"[A-Z0-9._%+-]+@[A-Z0-9.-]+\\.[A-Z]{2,}", "mail john.doe@example.com please"},
    {"^Subject:.*(loan|credit)$", "Subject: Cheap Credit"},
    {"(ab|cd){2,3}x", "abcdabx"},
    {"colou?r", "COLOR"},
    {"\\d{3}-\\d{4}", "call 555-1234"},
    {"\\d{3}-\\d{4}", "call 555-12"},
    {"^$", ""},
    {"a.c", "a\tc"},
    {"\xC4rger", "\xE4rger"},  // letters beyond ASCII do not fold
    {"caf\xE9", "CAF\xE9"},
    {"(?i)mixed", "MIXED"},
    {"x*", "anything"},
};

TEST_F(RegExTest, AgreesWithPcre2grepAndPythonRe) {
  std::string script;
  std::string pythonCases = "cases = [\n";
  for (const auto& c : kOracleCases) {
    // The two values differ in bit 0, which asks for a match without regard to case; it becomes -i
    // for pcre2grep and re.I for Python.
    for (int flags : {256, 257}) {
      // The exit status is printed as a line of its own: 0 for a match, 1 for none. The newline
      // from printf matters for the empty text, as pcre2grep needs a line to test "^$" against.
      script += "printf '%s\\n' " + test::ShellQuote(c.Text) + " | pcre2grep -q " + (flags & 1 ? "-i " : "") + "-e " +
                test::ShellQuote(c.Pattern) + " >/dev/null 2>&1; echo $?\n";
    }
    // Hexadecimal carries bytes such as 0xE4 through the script unchanged, without quoting or
    // encoding rules getting in the way.
    pythonCases += "  (bytes.fromhex('" + test::Hex(c.Pattern) + "'), bytes.fromhex('" + test::Hex(c.Text) + "')),\n";
  }
  pythonCases += "]\n";
  const test::CommandResult grep = test::RunCommand(script);
  // The last command is an echo, so a miss in the final case does not make the whole script fail.
  ASSERT_EQ(grep.ExitCode, 0);
  const std::string python = test::RunPython(pythonCases +
                                              "import re\n"
                                              "for p, t in cases:\n"
                                              "  for f in (0, re.I):\n"
                                              "    print(1 if re.search(p, t, f) else 0)\n");
  size_t grepPos = 0, pyPos = 0;
  for (const auto& c : kOracleCases) {
    // The loops must run in the same order as those that built the scripts, because answers are
    // matched to cases by position alone.
    for (int flags : {256, 257}) {
      SCOPED_TRACE(std::string(c.Pattern) + " / " + c.Text + " / " + std::to_string(flags));
      const size_t grepEnd = grep.Output.find('\n', grepPos);
      const size_t pyEnd = python.find('\n', pyPos);
      ASSERT_NE(grepEnd, std::string::npos);
      ASSERT_NE(pyEnd, std::string::npos);
      const bool grepMatch = grep.Output.substr(grepPos, grepEnd - grepPos) == "0";
      const bool pyMatch = python.substr(pyPos, pyEnd - pyPos) == "1";
      grepPos = grepEnd + 1;
      pyPos = pyEnd + 1;
      // A disagreement here means the case lies outside what both oracles treat alike, so it says
      // nothing about the wrapper.
      EXPECT_EQ(grepMatch, pyMatch) << "the oracles disagree";
      EXPECT_EQ(RegExMatch(c.Pattern, c.Text, flags), grepMatch);
    }
  }
}

TEST_F(RegExTest, TextAndPatternEndAtTheirFirstZeroByte) {
  // The b lies behind the zero byte and must not be seen.
  EXPECT_FALSE(RegExMatch("b", std::string("a\0b", 3), 256));
  // Only "a" is compiled. If the bytes after the zero counted, "xa" could not match.
  EXPECT_TRUE(RegExMatch(std::string("a\0zzz", 5), "xa", 256));
}

// Four threads run the same handle without a lock, so executing must not change the compiled
// pattern. Flag 257 lets the capital letters match, and the closing $ rejects the longer address.
TEST_F(RegExTest, HandleCompiledOnceServesManyTextsAndThreads) {
  void* handle = RegExCompile("^[a-z]+@example\\.org$", 257);
  ASSERT_NE(handle, nullptr);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        if (RegExExecute(handle, "Admin@Example.ORG") <= 0) ++wrong;
        if (RegExExecute(handle, "admin@example.org.evil") > 0) ++wrong;
      }
    });
  // All threads must be done before the handle is freed.
  for (auto& t : threads) t.join();
  RegExFree(handle);
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(RegExTest, RunawayPatternAnswersNoMatch) {
  // Without limits the first branch backtracks 2^40 times before "b" is found.
  const std::string text = std::string(40, 'a') + "b";
  // The b at the end would match through the second branch, so false here can only come from a run
  // that was cut short.
  EXPECT_FALSE(RegExMatch("^(a|a)*c|b", text, 256));
  EXPECT_TRUE(RegExMatch("^(a|a)*c|b", "ab", 256)) << "the same pattern matches a short text";
  // The true answer is a miss as well; what counts is that the run ends instead of trying every
  // split of sixty letters.
  EXPECT_FALSE(RegExMatch("(a|aa)+$", std::string(60, 'a') + "!", 257));
  // Executed on a handle the failed run is told apart from a miss.
  void* handle = RegExCompile("^(a|a)*c|b", 256);
  ASSERT_NE(handle, nullptr);
  // -1 marks a failed run, 0 a miss and 1 a match. Callers that test for a positive value treat
  // the first two alike.
  EXPECT_EQ(RegExExecute(handle, text.c_str()), -1);
  EXPECT_EQ(RegExExecute(handle, "aac"), 1);
  EXPECT_EQ(RegExExecute(handle, "aa"), 0);
  RegExFree(handle);
}

// A regex.dll whose entries count their calls and pass them to the built-in.
std::atomic<int> Compiles{0}, Executes{0}, Frees{0};
// Counts the call and forwards it to the built-in entry, so patterns still compile for real while
// the test sees how often the wrapper asked. The execute and free wrappers work the same way.
void* CountingCompile(const char* p, int32_t f) {
  ++Compiles;
  return reinterpret_cast<pf::TRegExCompile>(pf::RegExLibraryEntries()["recomp"])(p, f);
}
int32_t CountingExecute(void* h, const char* t) {
  ++Executes;
  return reinterpret_cast<pf::TRegExExecute>(pf::RegExLibraryEntries()["regexec"])(h, t);
}
void CountingFree(void* h) {
  ++Frees;
  reinterpret_cast<pf::TRegExFreeFn>(pf::RegExLibraryEntries()["regfree"])(h);
}

// A failed compile must end the match there: nothing is executed, and there is no handle to free.
TEST_F(RegExTest, InvalidPatternGivesFalseWithoutExecuting) {
  pf::RegisterBuiltInLibrary("countingregex.dll", {{"recomp", reinterpret_cast<void*>(&CountingCompile)},
                                                   {"regexec", reinterpret_cast<void*>(&CountingExecute)},
                                                   {"regfree", reinterpret_cast<void*>(&CountingFree)}});
  DoneRegEx();
  ASSERT_TRUE(LoadRegExLibrary("countingregex.dll")) << "regexec_ex is not required";
  Compiles = Executes = Frees = 0;
  for (const char* bad : {"(", "a{2,1}", "[z-a]", "\\", "(?<n>a)(?<n>b)"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(RegExCompile(bad, 256), nullptr);
    EXPECT_FALSE(RegExMatch(bad, "(a{2,1}[z-a]\\", 256));
  }
  // Five patterns, each compiled once directly and once inside RegExMatch, make ten calls.
  EXPECT_EQ(Compiles.load(), 10);
  EXPECT_EQ(Executes.load(), 0);
  EXPECT_EQ(Frees.load(), 0);
  EXPECT_TRUE(RegExMatch("a+", "caab", 256));
  EXPECT_EQ(Executes.load(), 1);
  EXPECT_EQ(Frees.load(), 1) << "the compiled handle is released";
  pf::RegisterBuiltInLibrary("countingregex.dll", {});
}

TEST_F(RegExTest, MissingLibraryNeverMatchesAndLaterLoadsBind) {
  DoneRegEx();
  pf::SetLibraryMissing("regex.dll", true);
  InitRegEx();
  EXPECT_FALSE(LoadRegExLibrary(""));
  EXPECT_FALSE(RegExMatch("a", "a", 256));
  // An empty pattern matches an empty text in any working library, so false shows that nothing was
  // executed.
  EXPECT_FALSE(RegExMatch("", "", 257));
  EXPECT_EQ(RegExCompile("a", 256), nullptr);
  // A null handle gives 0, the same answer as a miss, and not the -1 of a failed run.
  EXPECT_EQ(RegExExecute(nullptr, "a"), 0);
  RegExFree(nullptr);
  pf::SetLibraryMissing("regex.dll", false);
  EXPECT_TRUE(LoadRegExLibrary("")) << "a failed load is not remembered";
  EXPECT_TRUE(RegExMatch("a", "a", 256));
}

TEST_F(RegExTest, LibraryWithoutARequiredEntryIsNotBound) {
  auto entries = pf::RegExLibraryEntries();
  for (const char* required : {"recomp", "regexec", "regfree"}) {
    SCOPED_TRACE(required);
    // A fresh copy each round keeps exactly one entry missing.
    auto partial = entries;
    partial.erase(required);
    pf::RegisterBuiltInLibrary("partialregex.dll", partial);
    // Without unbinding, the library from SetUp would still be bound and the load would succeed
    // without looking at the partial one.
    DoneRegEx();
    EXPECT_FALSE(LoadRegExLibrary("partialregex.dll"));
    EXPECT_FALSE(RegExMatch("a", "a", 256));
  }
  pf::RegisterBuiltInLibrary("partialregex.dll", {});
  EXPECT_TRUE(LoadRegExLibrary(""));
  EXPECT_TRUE(LoadRegExLibrary("no-such-library.dll")) << "once bound, True at once";
}

}  // namespace
}  // namespace qz

namespace qz {
namespace {

// Start is a zero-based byte offset: in "aabbbc" the run of b starts at 2 and is 3 long. Text is
// compared byte by byte, so a letter of two UTF-8 bytes has length 2 and a lone 0xFC does not
// match it.
TEST_F(RegExTest, LocateGivesTheWholeMatchInBytes) {
  struct Case {
    const char* Pattern;
    int32_t Flags;
    const char* Text;
    bool Found;
    int32_t Start, Length;
  };
  const Case cases[] = {
      {"b+", 256, "aabbbc", true, 2, 3},
      {"B+", 257, "aabbbc", true, 2, 3},
      {"B+", 256, "aabbbc", false, 7, 7},
      {"^x", 256, "ax", false, 7, 7},
      {"c$", 256, "abc", true, 2, 1},
      {"a*", 256, "bbb", true, 0, 0},  // an empty match is a match
      {"\xFC", 256, "gr\xC3\xBC\xC3\x9F", false, 7, 7},
      {"\xC3\xBC", 256, "gr\xC3\xBC\xC3\x9F", true, 2, 2},
      {"^(a|a)*c|b", 256, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaab", false, 7, 7},  // a failed run
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Pattern);
    void* handle = RegExCompile(c.Pattern, c.Flags);
    ASSERT_NE(handle, nullptr);
    // The value 7 is no correct answer in the table, so rows that keep it show that a miss leaves
    // both outputs alone.
    int32_t start = 7, length = 7;
    EXPECT_EQ(RegExLocate(handle, c.Text, start, length), c.Found);
    EXPECT_EQ(start, c.Start);
    EXPECT_EQ(length, c.Length);
    RegExFree(handle);
  }
}

TEST_F(RegExTest, LocateWithoutTheEntryOrTheLibraryFindsNothing) {
  pf::RegisterBuiltInLibrary("countingregex.dll", {{"recomp", reinterpret_cast<void*>(&CountingCompile)},
                                                   {"regexec", reinterpret_cast<void*>(&CountingExecute)},
                                                   {"regfree", reinterpret_cast<void*>(&CountingFree)}});
  DoneRegEx();
  ASSERT_TRUE(LoadRegExLibrary("countingregex.dll"));
  void* handle = RegExCompile("b", 256);
  int32_t start = -3, length = -3;
  // The substitute library offers only the three required entries. The pattern compiles and "abc"
  // does contain b, yet locating finds nothing and leaves the outputs as they were.
  EXPECT_FALSE(RegExLocate(handle, "abc", start, length));
  EXPECT_EQ(start, -3);
  // The handle is freed while its library is still bound, before DoneRegEx below.
  RegExFree(handle);
  pf::RegisterBuiltInLibrary("countingregex.dll", {});
  DoneRegEx();
  EXPECT_FALSE(RegExLocate(nullptr, "abc", start, length));
}

}  // namespace
}  // namespace qz
