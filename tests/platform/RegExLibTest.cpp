/*
 * Checks the built-in regex library through the function pointers that LoadLibrary and
 * GetProcAddress deliver. Compile gives a handle or null, Execute and ExecuteEx run it on a text,
 * and Free ends it. The answers are 1 for a match, 0 for none and -1 for a run that broke off at a
 * limit.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/dynlib/DynLib.h"
#include "platform/dynlib/RegExLib.h"

namespace qz::platform {
namespace {

// The built-in "regex.dll" as a caller sees it through the binder.
class RegExLibTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HMODULE lib = LoadLibrary("regex.dll");
    ASSERT_NE(lib, nullptr);
    // The casts are not checked, so each function type must agree with what the library exports
    // under that name.
    Compile = reinterpret_cast<TRegExCompile>(GetProcAddress(lib, "recomp"));
    Execute = reinterpret_cast<TRegExExecute>(GetProcAddress(lib, "regexec"));
    ExecuteEx = reinterpret_cast<TRegExExecuteEx>(GetProcAddress(lib, "regexec_ex"));
    Free = reinterpret_cast<TRegExFreeFn>(GetProcAddress(lib, "regfree"));
  }
  TRegExCompile Compile = nullptr;
  TRegExExecute Execute = nullptr;
  TRegExExecuteEx ExecuteEx = nullptr;
  TRegExFreeFn Free = nullptr;
};

TEST_F(RegExLibTest, FlagBitZeroIgnoresCaseAndUnknownBitsAreIgnored) {
  const struct {
    int32_t Flags;
    int32_t Expected;
  } cases[] = {{0, 0}, {1, 1}, {256, 0}, {257, 1}, {0x7FFFFFF2, 0}, {-1, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Flags);
    void* h = Compile("hello", c.Flags);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(Execute(h, "Say HELLO"), c.Expected);
    EXPECT_EQ(Execute(h, "say hello"), 1);
    Free(h);
  }
}

TEST_F(RegExLibTest, LineFlagsAndCrLfLineEnds) {
  // Message texts end their lines in CR LF: "$" matches before one.
  const struct {
    const char* Pattern;
    int32_t Flags;
    const char* Text;
    int32_t Expected;
  } cases[] = {
      {"^b$", 256, "a\r\nb\r\nc", 0},      {"^b$", 256 | 4, "a\r\nb\r\nc", 1},
      {"^b$", 256 | 4, "a\nb\nc", 1},        {"^b$", 256 | 4, "a\rb\rc", 1},
      {"a$", 256, "xa\r\n", 1},              {"a.b", 256, "a\nb", 0},
      {"a.b", 256 | 8, "a\nb", 1},            {"a.b", 256 | 8, "a\rb", 1},
      {"^B.C$", 1 | 4 | 8, "x\r\nb\nc\r\n", 1}, {"^B.C$", 1 | 4, "x\r\nb\nc\r\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Pattern) + " flags " + std::to_string(c.Flags));
    void* h = Compile(c.Pattern, c.Flags);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(Execute(h, c.Text), c.Expected);
    Free(h);
  }
}

TEST_F(RegExLibTest, ExtendedExecuteGivesTheWholeMatch) {
  void* h = Compile("b+c", 256);
  int32_t start = -1, length = -1;
  EXPECT_EQ(ExecuteEx(h, "aabbbcd", &start, &length), 1);
  // In "aabbbcd" the match is "bbbc": it starts at offset 2, counted from 0, and is 4 long.
  EXPECT_EQ(start, 2);
  EXPECT_EQ(length, 4);
  start = length = -1;
  EXPECT_EQ(ExecuteEx(h, "xyz", &start, &length), 0);
  EXPECT_EQ(start, -1) << "untouched without a match";
  // Both output pointers may be null when only the answer is wanted.
  EXPECT_EQ(ExecuteEx(h, "bc", nullptr, nullptr), 1);
  Free(h);
}

TEST_F(RegExLibTest, NullArgumentsAndRefusedPatterns) {
  EXPECT_EQ(Compile(nullptr, 256), nullptr);
  EXPECT_EQ(Compile("(unclosed", 256), nullptr);
  EXPECT_EQ(Execute(nullptr, "x"), 0);
  void* h = Compile("x", 256);
  EXPECT_EQ(Execute(h, nullptr), 0);
  Free(h);
  // Freeing a null handle must do nothing, so callers can free the result of a refused pattern.
  Free(nullptr);
}

TEST_F(RegExLibTest, LimitsEndRunawayMatches) {
  // Each needs far more steps than the match limit allows; with the limit
  // reached the answer is -1 (the run failed), even where a match exists
  // further on, so a caller never reads it as a plain miss.
  const struct {
    const char* Pattern;
    std::string Text;
  } cases[] = {
      {"^(a|a)*c|b", std::string(40, 'a') + "b"},
      {"(a|aa)+$", std::string(60, 'a') + "!"},
      {"^(\\w+\\s?)*$", std::string(60, 'a') + "!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Pattern);
    void* h = Compile(c.Pattern, 256);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(Execute(h, c.Text.c_str()), -1);
    // A value that is neither an offset nor an answer, to show that a broken-off run leaves the
    // output alone.
    int32_t start = -7;
    EXPECT_EQ(ExecuteEx(h, c.Text.c_str(), &start, nullptr), -1);
    EXPECT_EQ(start, -7);
    Free(h);
  }
  void* deep = Compile("^(a(?1)?b)$", 256);  // recursion as deep as the text
  const std::string text = std::string(200000, 'a') + std::string(200000, 'b');
  // The text would need 200000 nested levels. The run must end with -1 instead of exhausting the
  // stack.
  EXPECT_EQ(Execute(deep, text.c_str()), -1);
  // The handle stays usable after a failed run: this text needs just three levels.
  EXPECT_EQ(Execute(deep, "aaabbb"), 1);
  Free(deep);
}

}  // namespace
}  // namespace qz::platform
