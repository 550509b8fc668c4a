// The add-in's items on Outlook's item context menu through outlook-host:
// which items a selection of each class shows and where Outlook's version
// puts them (fixed places on the versions the add-in knows, appended on
// later ones), each menu opened in a new Outlook process.
#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "platform/registry/Registry.h"
#include "platform/win/FileVersions.h"
#include "support/TestUtil.h"
#include "sync/SettingsTestSupport.h"

namespace qz {
namespace {

struct VersionCase {
  int Version;
  // 1-based places on the menu; 0: the last ones (appended).
  int Dial, White, Black;
};

class AddinContextItemsTest : public test::SettingsFixture, public ::testing::WithParamInterface<VersionCase> {
 protected:
  void SetUp() override {
    SettingsFixture::SetUp();
    Host = test::BuildFile("platform/outlook-host");
    ASSERT_EQ(access(Host.c_str(), X_OK), 0) << Host << " is not built";
    ASSERT_EQ(Run("profile create").ExitCode, 0);
    const test::CommandResult r = Run("register " + test::ShellQuote(test::BuildFile("addin/libQZOutlook.so")));
    ASSERT_EQ(r.ExitCode, 0) << r.Output;
    WriteCfg("[Global]\r\nSynchronizeStartExit=0\r\nAutoSynchronize=0\r\n");
    const std::string key = "Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\OUTLOOK.EXE";
    ASSERT_TRUE(platform::RegCreateKey(platform::HKEY_LOCAL_MACHINE, key));
    ASSERT_TRUE(platform::RegSetValue(platform::HKEY_LOCAL_MACHINE, key, "Path", platform::REG_SZ, "/opt/office/"));
    ASSERT_TRUE(platform::SetFileVersion("/opt/office/outlook.exe", GetParam().Version, 0, 6, 1));
  }
  test::CommandResult Run(const std::string& args) {
    return test::RunCommand("QZ_ROOT=" + test::ShellQuote(FRoot.Path()) + " " + test::ShellQuote(Host) + " " + args +
                            " 2>&1");
  }
  std::string AddItem(const std::string& folder, const std::string& fields) {
    const test::CommandResult r = Run("item add " + test::ShellQuote("Personal Folders/" + folder) + " " + fields);
    EXPECT_EQ(r.ExitCode, 0) << r.Output;
    return r.Output.substr(0, r.Output.find('\n'));
  }
  // The top-level controls of the context menu with the item selected.
  std::vector<std::string> Menu(const std::string& entryID) {
    const test::CommandResult r = Run("select " + entryID + " context");
    EXPECT_EQ(r.ExitCode, 0) << r.Output;
    std::vector<std::string> lines;
    std::istringstream in(r.Output.substr(r.Output.find("context menu:\n") + 14));
    for (std::string line; std::getline(in, line);)
      if (line.rfind("  ", 0) == 0 && line[2] != ' ') lines.push_back(line);
    return lines;
  }
  // The 1-based place of the control tagged Tag (0: not shown).
  static int Place(const std::vector<std::string>& menu, const std::string& Tag) {
    int place = 0;
    for (size_t i = 0; i < menu.size(); ++i)
      if (menu[i].find(" tag=" + Tag) != std::string::npos) {
        EXPECT_EQ(place, 0) << Tag << " is on the menu twice";
        place = static_cast<int>(i) + 1;
      }
    return place;
  }
  std::string Host;
};

TEST_P(AddinContextItemsTest, ItemsFitTheSelectionsClassAndOutlooksVersion) {
  const VersionCase& c = GetParam();
  const std::string contact = AddItem("Contacts", "FirstName=Olga LastName=Outlook");
  const std::string mail = AddItem("Inbox", "Subject=hi SenderEmailAddress=s@x.org SenderName=S");
  ASSERT_EQ(contact.size(), 48u);
  ASSERT_EQ(mail.size(), 48u);

  // Twice each: the second Outlook finds the saved items by their tags
  // instead of adding them again.
  for (int session = 0; session < 2; ++session) {
    SCOPED_TRACE(session);
    std::vector<std::string> menu = Menu(contact);
    ASSERT_FALSE(menu.empty());
    EXPECT_EQ(Place(menu, "_DIALTULVO"), c.Dial ? c.Dial : static_cast<int>(menu.size()));
    EXPECT_EQ(Place(menu, "_WLTULVO"), 0);
    EXPECT_EQ(Place(menu, "_BLTULVO"), 0);

    menu = Menu(mail);
    ASSERT_FALSE(menu.empty());
    EXPECT_EQ(Place(menu, "_DIALTULVO"), 0);
    const int n = static_cast<int>(menu.size());
    EXPECT_EQ(Place(menu, "_WLTULVO"), c.White ? c.White : n - 1);
    EXPECT_EQ(Place(menu, "_BLTULVO"), c.Black ? c.Black : n);
  }
}

INSTANTIATE_TEST_SUITE_P(Versions, AddinContextItemsTest,
                         ::testing::Values(VersionCase{9, 11, 7, 8}, VersionCase{11, 7, 7, 8},
                                           VersionCase{16, 0, 0, 0}),
                         [](const ::testing::TestParamInfo<VersionCase>& info) {
                           return "Outlook" + std::to_string(info.param.Version);
                         });

}  // namespace
}  // namespace qz
