// Coded server paths: the folder digit by the server's version, paths under
// no folder, letter case of the prefix, the server's slashes; the file
// names of remote mode.
#include <gtest/gtest.h>

#include <string>

#include "base/CalendarCore.h"
#include "base/ServerConfigUnit.h"
#include "base/ServerRuntimeUnit.h"
#include "base/SystemUnit.h"
#include "server/console/RemoteCommandUnit.h"
#include "support/TestUtil.h"

namespace qz {
namespace {

class RemotePathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ConfigPath = "/srv/tulvo/config/";
    ServerBaseFolder = "/srv/tulvo/";
    ConfiguredCalendarPath.clear();
    ServerConfig.MailPath = "/srv/tulvo/mail/";
    ServerConfig.LogPath = "/srv/tulvo/logs/";
    ServerConfig.TempPath = "/srv/tulvo/temp/";
  }
  void TearDown() override {
    ResetServerConfig();
    InitCalendarPath();
  }
  test::RestoreOnExit<TShortString> FConfig{ConfigPath};
  test::RestoreOnExit<std::string> FBase{ServerBaseFolder};
  test::RestoreOnExit<std::string> FCalendar{ConfiguredCalendarPath};
  test::RestoreOnExit<bool> FSlash{RemoteForwardSlash};
};

TEST_F(RemotePathTest, FolderDigitByVersionAndSlashes) {
  struct Case {
    const char* Version;
    bool Slash;
    const char* Calendar;  // configured calendar path
    const char* Path;
    const char* Coded;
  };
  const Case Cases[] = {
      // Folders every server knows, by any version text.
      {"", false, "", "/srv/tulvo/config/rules.dat", "1rules.dat"},
      {"8.5.0", false, "", "/srv/tulvo/mail/dom/user/x.msg", "3dom\\user\\x.msg"},
      {"9.3.0", true, "", "/srv/tulvo/mail/dom/user/x.msg", "3dom/user/x.msg"},
      {"9.3.0", false, "", "/srv/tulvo/mail/", "3"},
      {"8.5.0", false, "", "/srv/tulvo/examples/a.html", "2examples\\a.html"},
      // The newer folders only for 9.3.0 and later.
      {"9.3.0", false, "", "/srv/tulvo/calendar/a.ics", "5a.ics"},
      {"9.3.2", false, "", "/srv/tulvo/logs/smtp.log", "6smtp.log"},
      {"10.0.1", true, "", "/srv/tulvo/temp/x/y.tmp", "7x/y.tmp"},
      {"", false, "", "/srv/tulvo/logs/smtp.log", "2logs\\smtp.log"},
      {"8.5.0", false, "", "/srv/tulvo/temp/y.tmp", "2temp\\y.tmp"},
      {"9.2.9", false, "", "/srv/tulvo/calendar/a.ics", "2calendar\\a.ics"},
      // A calendar folder of its own: "5" for a new server, the whole path for an old one.
      {"9.3.0", false, "/data/cal", "/data/cal/u/a.ics", "5u\\a.ics"},
      {"8.5.0", false, "/data/cal", "/data/cal/u/a.ics", "0\\data\\cal\\u\\a.ics"},
      {"8.5.0", true, "/data/cal", "/data/cal/u/a.ics", "0/data/cal/u/a.ics"},
      // Elsewhere, and a name that only begins like a folder.
      {"9.3.0", false, "", "/home/admin/x.txt", "0\\home\\admin\\x.txt"},
      {"9.3.0", false, "", "/srv/tulvo/mailbox/x", "2mailbox\\x"},
      {"", false, "", "relative/x.txt", "0relative\\x.txt"},
      // Letter case: the prefix matches in any case, the rest keeps its own.
      {"9.3.0", false, "", "/SRV/Tulvo/MAIL/Dom/X.MSG", "3Dom\\X.MSG"},
      {"9.3.0", false, "", "/srv/tulvo/Config/A.dat", "1A.dat"},
      // Slashes of either kind come out in the server's form.
      {"9.3.0", false, "", "/srv/tulvo/config/sub\\f.dat", "1sub\\f.dat"},
      {"9.3.0", true, "", "/srv/tulvo/config/sub\\f.dat", "1sub/f.dat"},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(std::string(C.Version) + " " + C.Path);
    ConfiguredCalendarPath = C.Calendar;
    RemoteForwardSlash = C.Slash;
    TShortString Coded;
    EncodeRemotePath(C.Path, C.Version, Coded);
    EXPECT_EQ(Coded, C.Coded);
  }
}

TEST_F(RemotePathTest, EmptyFolderSettingsMatchNothing) {
  ConfigPath.clear();
  ServerBaseFolder.clear();
  TShortString Coded;
  EncodeRemotePath("/srv/tulvo/config/a.dat", "9.3.0", Coded);
  EXPECT_EQ(Coded, "0\\srv\\tulvo\\config\\a.dat");
}

TEST_F(RemotePathTest, CodedPathIsCutAt255) {
  TShortString Coded;
  EncodeRemotePath("/home/" + std::string(249, 'a'), "9.3.0", Coded);
  EXPECT_EQ(Coded.size(), 255u);
  EXPECT_EQ(Coded.substr(0, 7), "0\\home\\");
}

TEST_F(RemotePathTest, RemoteFileNameOnlyInRemoteMode) {
  test::RestoreOnExit<TCustomWinSocket*> Socket(RemoteSocket);
  std::string Name;
  RemoteSocket = nullptr;
  RemoteFileName("/srv/tulvo/a\\b/c", Name);
  EXPECT_EQ(Name, "/srv/tulvo/a\\b/c");
  TCustomWinSocket Remote;
  RemoteSocket = &Remote;
  RemoteForwardSlash = true;
  RemoteFileName("a\\b/c", Name);
  EXPECT_EQ(Name, "a/b/c");
  RemoteForwardSlash = false;
  RemoteFileName("a\\b/c", Name);
  EXPECT_EQ(Name, "a\\b\\c");
}

}  // namespace
}  // namespace qz
