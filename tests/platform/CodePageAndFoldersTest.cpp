#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <sstream>

#include "platform/rtl/AnsiText.h"
#include "platform/win/CodePage.h"
#include "platform/win/KnownFolders.h"
#include "support/TestUtil.h"

namespace qz::platform {
namespace {

TEST(CodePageTest, Cp1252MatchesPythonAndRoundTripsEveryByte) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  std::u16string w = AnsiToWide(all);
  ASSERT_EQ(w.size(), 256u);
  // Python's codec knows the defined bytes; the five undefined ones map to U+0081 .. U+009D.
  std::istringstream py(qz::test::RunPython(
      "for b in range(256):\n"
      "  try: print(ord(bytes([b]).decode('cp1252')))\n"
      "  except UnicodeDecodeError: print(b)\n"));
  for (int b = 0; b < 256; ++b) {
    int cp = -1;
    ASSERT_TRUE(py >> cp);
    EXPECT_EQ(static_cast<int>(w[static_cast<size_t>(b)]), cp) << "byte " << b;
  }
  bool lost = true;
  EXPECT_EQ(WideToAnsi(w, &lost), all);
  EXPECT_FALSE(lost);
}

TEST(CodePageTest, CharactersOutsideTheCodePageBecomeQuestionMarks) {
  bool lost = false;
  EXPECT_EQ(WideToAnsi(u"a\u20AC\u0100b\U0001F600c", &lost), "a\x80?b?c");
  EXPECT_TRUE(lost);
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, u"\u00E4\U0001F600"), "\xC3\xA4\xF0\x9F\x98\x80");
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, "\xC3\xA4\xF0\x9F\x98\x80"), u"\u00E4\U0001F600");
  EXPECT_EQ(Utf8ToWide("a\xFF" "b\xC3"), u"a\uFFFDb\uFFFD");
  EXPECT_EQ(WideToUtf8(std::u16string(1, u'\xD800')), "\xEF\xBF\xBD");
  EXPECT_EQ(GetACP(), 1252u);
  EXPECT_EQ(MultiByteToWideChar(437, "x"), u"");
}

// The run-time's UTF-8 routines share the code page's table and keep their
// own tolerant 16-bit decoding: one UTF-16 unit per sequence, so the halves
// of a pair written as two three-byte sequences stay two unknown characters.
TEST(AnsiTextTest, RunTimeUtf8RoutinesUseTheCodePageAndDecodeTolerantly) {
  EXPECT_EQ(AnsiToUtf8("a\x80\x81\x9F\xE9"), "a\xE2\x82\xAC\xC2\x81\xC5\xB8\xC3\xA9");
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  EXPECT_EQ(Utf8ToAnsi(AnsiToUtf8(all)), all);
  const struct {
    const char* Utf8;
    const char* Ansi;
  } cases[] = {
      {"\xC3\xA9\xE2\x82\xAC\xC2\x81", "\xE9\x80\x81"},
      {"\xC4\x80z", "?z"},                        // U+0100 is not in the code page
      {"a\xC3", "a"},                              // cut off: the conversion ends
      {"a\xE2\x82", "a"},
      {"\xF0\x9F\x98\x80", "?"},                  // read as three bytes; the lone 0x80 is cut off
      {"\xED\xA0\xBD\xED\xB8\x80", "??"},          // two surrogate halves, two characters
      {"\x80" "A", "\x01"},                         // a stray continuation byte leads a pair
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Utf8);
    EXPECT_EQ(Utf8ToAnsi(c.Utf8), c.Ansi);
  }
}

TEST(KnownFoldersTest, FoldersLieBelowTheRoot) {
  qz::test::TempDir root;
  const char* old = getenv("QZ_ROOT");
  std::string saved = old ? old : "";
  setenv("QZ_ROOT", (root.Path() + "/").c_str(), 1);
  EXPECT_EQ(QZRoot(), root.Path());
  struct Case {
    int Csidl;
    const char* Sub;
  } cases[] = {{CSIDL_APPDATA, "/AppData"},          {CSIDL_LOCAL_APPDATA, "/LocalAppData"},
               {CSIDL_COMMON_APPDATA, "/ProgramData"}, {CSIDL_PROGRAM_FILES, "/Program Files"},
               {CSIDL_WINDOWS, "/Windows"},          {CSIDL_SYSTEM, "/Windows/System32"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Sub);
    std::string path;
    ASSERT_TRUE(SHGetSpecialFolderPath(c.Csidl, path));
    EXPECT_EQ(path, root.Path() + c.Sub);
    EXPECT_TRUE(std::filesystem::is_directory(path));
  }
  std::string path;
  EXPECT_FALSE(SHGetSpecialFolderPath(0x7F, path));
  std::string temp, sys, win;
  EXPECT_EQ(GetTempPathA(temp), root.Path().size() + 6);
  EXPECT_EQ(temp, root.Path() + "/Temp/");
  GetSystemDirectoryA(sys);
  GetWindowsDirectoryA(win);
  EXPECT_EQ(sys, root.Path() + "/Windows/System32");
  EXPECT_EQ(win, root.Path() + "/Windows");
  EXPECT_FALSE(GetModuleFileName().empty());
  if (old)
    setenv("QZ_ROOT", saved.c_str(), 1);
  else
    unsetenv("QZ_ROOT");
}

}  // namespace
}  // namespace qz::platform
