// The HTML Help viewer over the recording "hhctrl.ocx" built with the
// tests: what each display operation hands to HtmlHelpA (file, command,
// data), keywords cut to 35 characters, the help file taken once from the
// application, nothing called while the library is missing, and the
// registration with the help manager and its release.
#include "addin/C2HtmlHelp.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "platform/dynlib/DynLib.h"
#include "platform/forms/HelpManager.h"
#include "QZTestPaths.h"

namespace qz {
namespace {

using platform::ComPtr;

// Every test here finds "hhctrl.ocx" mapped to the recording library, an emptied log and "gw.chm"
// as the application's help file. A test calls Start(), works the viewer and compares Calls() with
// the expected lines. The fixture reads the log through function pointers into that same library.
class C2HtmlHelpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The name is mapped before the load on the next line, otherwise the load would not look for
    // the recording library.
    platform::MapLibraryName("hhctrl.ocx", QZ_HTMLHELP_STANDIN);
    FStandin = platform::LoadLibrary("hhctrl.ocx");
    ASSERT_NE(FStandin, nullptr);
    FLog = reinterpret_cast<size_t (*)(char*, size_t)>(platform::GetProcAddress(FStandin, "HtmlHelpStandinLog"));
    FClear = reinterpret_cast<void (*)()>(platform::GetProcAddress(FStandin, "HtmlHelpStandinClear"));
    ASSERT_TRUE(FLog && FClear);
    FClear();
    platform::ApplicationHelpFile() = "gw.chm";
  }
  // This also runs when an ASSERT stopped SetUp halfway, hence the null test on the handle. The
  // viewer and the loaded help library go first. The fixture's own handle goes after them, because
  // FLog and FClear point into that library, and the mapping is undone last.
  void TearDown() override {
    DoneC2HtmlHelp();
    platform::UnloadHtmlHelp();
    platform::ClearMissingLibraries();
    platform::ApplicationHelpFile().clear();
    if (FStandin) platform::FreeLibrary(FStandin);
    platform::MapLibraryName("hhctrl.ocx", "");
  }
  std::string Calls() const {
    // The first call passes no buffer and yields the length. One byte more leaves room for a
    // terminator, and the second call's result cuts the string back to the text itself.
    std::string text(FLog(nullptr, 0) + 1, '\0');
    text.resize(FLog(text.data(), text.size()));
    return text;
  }
  TC2HelpViewer& Start() {
    InitC2HtmlHelp();
    EXPECT_NE(HelpViewer(), nullptr);
    return *HelpViewer();
  }

  platform::HMODULE FStandin = nullptr;
  size_t (*FLog)(char*, size_t) = nullptr;
  void (*FClear)() = nullptr;
};

// In each logged line the last three fields are file, command and data. The topic "T" becomes
// "gw.chm::/T.htm", and the context call logs "gw.chm" although "other.chm" was passed.
TEST_F(C2HtmlHelpTest, DisplayOperationsReachHtmlHelp) {
  TC2HelpViewer& v = Start();
  v.DisplayTopic("T");
  v.ShowTableOfContents();
  v.DisplayHelpByContext(15, "other.chm");
  EXPECT_EQ(Calls(),
            "0|gw.chm::/T.htm|0|0\n"
            "0|gw.chm|1|0\n"
            "0|gw.chm|15|15\n");
}

TEST_F(C2HtmlHelpTest, KeywordsAreCutTo35Characters) {
  TC2HelpViewer& v = Start();
  // The letters past the limit differ from those before it, so a cut at the wrong place shows in
  // the log: 36 characters lose the one X, 300 lose all 265 Y, and 35 pass whole.
  const std::string k35(35, 'k'), k36 = std::string(35, 'm') + "X", k300 = std::string(35, 'n') + std::string(265, 'Y');
  v.ShowHelp(k35);
  v.ShowHelp(k36);
  v.ShowHelp(k300);
  v.ShowHelp("");
  EXPECT_EQ(Calls(), "0|gw.chm|2|" + k35 + "\n0|gw.chm|2|" + std::string(35, 'm') + "\n0|gw.chm|2|" +
                         std::string(35, 'n') + "\n0|gw.chm|2|\n");
}

TEST_F(C2HtmlHelpTest, HelpFileIsTakenOnceFromTheApplication) {
  // SetUp has already set a name, so it is emptied here. An empty name is not held on to: the
  // second call still picks up "first.chm", and from then on "second.chm" is ignored.
  platform::ApplicationHelpFile().clear();
  TC2HelpViewer& v = Start();
  v.ShowTableOfContents();  // no help file yet: an empty name
  EXPECT_EQ(v.GetDefaultHelpFile(), "");
  platform::ApplicationHelpFile() = "first.chm";
  v.ShowTableOfContents();
  platform::ApplicationHelpFile() = "second.chm";
  v.ShowTableOfContents();
  EXPECT_EQ(v.GetDefaultHelpFile(), "first.chm");
  EXPECT_EQ(Calls(), "0||1|0\n0|first.chm|1|0\n0|first.chm|1|0\n");
}

TEST_F(C2HtmlHelpTest, MissingLibraryCallsNothing) {
  // The library is marked missing before the viewer starts. The log stays readable because the
  // fixture loaded the library earlier and still holds it.
  platform::SetLibraryMissing("hhctrl.ocx", true);
  TC2HelpViewer& v = Start();
  v.DisplayTopic("T");
  v.ShowHelp("word");
  v.ShowTableOfContents();
  v.DisplayHelpByContext(3, "");
  EXPECT_EQ(Calls(), "");
}

TEST_F(C2HtmlHelpTest, AnswersAndRegistration) {
  // Registrations are compared with this earlier count, so viewers registered elsewhere do not
  // disturb the test.
  const int32_t before = platform::RegisteredViewerCount();
  TC2HelpViewer& v = Start();
  EXPECT_EQ(platform::RegisteredViewerCount(), before + 1);
  EXPECT_GT(v.ViewerID, 0);
  EXPECT_NE(v.HelpManager, nullptr);
  ASSERT_TRUE(platform::WinHelpTester());
  platform::IWinHelpTester* t = platform::WinHelpTester().Get();
  EXPECT_FALSE(t->CanShowALink("a", "f"));
  EXPECT_FALSE(t->CanShowTopic("a", "f"));
  EXPECT_FALSE(t->CanShowContext(1, "f"));
  EXPECT_EQ(t->GetHelpPath(), "");
  EXPECT_EQ(t->GetHelpStrings("a"), "");
  EXPECT_EQ(t->GetDefaultHelpFile(), "gw.chm");
  EXPECT_EQ(v.GetViewerName(), "HtmlHelp");
  EXPECT_EQ(v.UnderstandsKeyword("x"), 1);
  EXPECT_FALSE(v.CanShowTableOfContents());
  EXPECT_TRUE(v.UnderstandsTopic("x"));
  EXPECT_TRUE(v.UnderstandsContext(1, ""));
  // Requests of the forms go through the manager to the viewer.
  EXPECT_TRUE(platform::ShowTopic("Intro"));
  // Here command and data differ (15 and 7), which shows that the context number travels in the
  // data field.
  EXPECT_TRUE(platform::ShowContext(7));
  EXPECT_EQ(Calls(), "0|gw.chm::/Intro.htm|0|0\n0|gw.chm|15|7\n");
  // The three interfaces, one object.
  void* out = nullptr;
  ASSERT_EQ(t->QueryInterface(platform::IID_ICustomHelpViewer, &out), platform::S_OK);
  EXPECT_EQ(static_cast<platform::ICustomHelpViewer*>(out), static_cast<platform::ICustomHelpViewer*>(&v));
  // QueryInterface added a reference. Without this release the object would outlive DoneC2HtmlHelp
  // and the live count would not fall by one.
  static_cast<platform::ICustomHelpViewer*>(out)->Release();
  const int64_t live = platform::LiveComObjects();
  DoneC2HtmlHelp();
  EXPECT_EQ(platform::RegisteredViewerCount(), before);
  EXPECT_FALSE(platform::WinHelpTester());
  EXPECT_EQ(platform::LiveComObjects(), live - 1);
  EXPECT_EQ(HelpViewer(), nullptr);
}

TEST(C2HtmlHelpConstantsTest, CommandsMatchTheHtmlHelpHeader) {
  std::ifstream in("/usr/share/mingw-w64/include/htmlhelp.h");
  ASSERT_TRUE(in) << "mingw-w64-common is missing: run scripts/install-deps.sh";
  std::stringstream text;
  text << in.rdbuf();
  const std::string h = text.str();
  const struct {
    const char* Name;
    uint32_t Value;
  } cases[] = {{"HH_DISPLAY_TOPIC", platform::HH_DISPLAY_TOPIC},
               {"HH_DISPLAY_TOC", platform::HH_DISPLAY_TOC},
               {"HH_DISPLAY_INDEX", platform::HH_DISPLAY_INDEX},
               {"HH_HELP_CONTEXT", platform::HH_HELP_CONTEXT}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::smatch m;
    // Captures the hexadecimal digits after "0x" in the header's define. A command the header
    // lacks fails the test here, before m[1] is read.
    ASSERT_TRUE(std::regex_search(h, m, std::regex(std::string("#define\\s+") + c.Name + "\\s+0x([0-9A-Fa-f]+)")));
    EXPECT_EQ(std::stoul(m[1], nullptr, 16), c.Value);
  }
}

}  // namespace
}  // namespace qz
