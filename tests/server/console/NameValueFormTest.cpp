// The name/value list editor: lines read and written back, items added,
// changed and deleted, an emptied list deleting its file, what it writes
// read by the server's per-domain recipient limit; the console's Tag 85
// button opening it under its label; and the same list kept on the server
// through the control-service peer (delete-if-empty, a failed fetch saving
// nothing).
#include "server/console/NameValueFormUnit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/ServerConfigUnit.h"
#include "base/ServerRuntimeUnit.h"
#include "platform/forms/MessageBoxes.h"
#include "platform/forms/ModalDriver.h"
#include "server/console/ConfigMain.h"
#include "server/console/RemoteCommandUnit.h"
#include "server/core/OutgoingQueueUnit.h"
#include "support/ControlServicePeer.h"
#include "support/TestUtil.h"

namespace qz {
namespace {

namespace fs = std::filesystem;
using namespace platform;

// Each text is read into items and those items are written again, so the last column is the tidied
// form and need not equal the input: " a.org : 1 \nb.org:2" comes back as
// "a.org:1\r\nb.org:2\r\n", with blanks trimmed, CR LF line ends and a final line end.
TEST(NameValueItems, ReadAndWrittenBack) {
  const struct {
    const char* what;
    std::string text;
    std::vector<TNameValueItem> items;
    std::string written;
  } cases[] = {
      {"CR LF lines", "example.com:5\r\nother.org:12\r\n", {{"example.com", "5"}, {"other.org", "12"}},
       "example.com:5\r\nother.org:12\r\n"},
      {"LF lines, no last line end, blanks", " a.org : 1 \nb.org:2", {{"a.org", "1"}, {"b.org", "2"}},
       "a.org:1\r\nb.org:2\r\n"},
      {"split at the first colon", "c.org:x:y\r\n", {{"c.org", "x:y"}}, "c.org:x:y\r\n"},
      {"a name alone", "d.org\r\n", {{"d.org", ""}}, "d.org:\r\n"},
      {"empty lines and empty names skipped", "\r\n  \r\n:7\r\ne.org:3\r\n", {{"e.org", "3"}}, "e.org:3\r\n"},
      {"nothing", "", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<TNameValueItem> items = ReadNameValueItems(c.text);
    EXPECT_EQ(c.items, items);
    EXPECT_EQ(c.written, WriteNameValueItems(items));
  }
}

// Points ConfigPath at a temporary folder, so the file the form edits is the one RecipientsPerFile
// looks up.
class NameValueFormTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FSavedConfig = ConfigPath;
    // The slash at the end is needed: file names are appended to ConfigPath as they are.
    ConfigPath = FDir.Path() + "/";
    File = ConfigPath + "smtplimitsexceptions.dat";
  }
  void TearDown() override {
    ConfigPath = FSavedConfig;
    ResetServerConfig();
    // A script error fails the test even when its own expectations held.
    EXPECT_EQ(0, Driver.ScriptErrors());
  }
  test::TempDir FDir;
  TShortString FSavedConfig;
  std::string File;
  TScriptedModalDriver Driver;
  // Declared after Driver because it holds a pointer to it: members are destroyed in reverse
  // order, so the scope ends while Driver still exists.
  TModalDriverScope DriverScope{&Driver};
};

TEST_F(NameValueFormTest, EditsTheListTheServerReads) {
  test::WriteFileBytes(File, "example.com:5\r\n");
  // The general limit, which a domain outside the list gets. A listed value replaces it in both
  // directions: 5 for example.com, 200 for big.org.
  ServerConfig.MaxRecipientsPerFile = 50;
  TNameValueForm form(nullptr);
  // One added; a name holding ":" is refused.
  Driver.Queue("NameValueForm", TModalAnswer({{"NameEdit", u"big.org"}, {"ValueEdit", u"200"}}, TModalAction::Ok, "",
                                             {TUserStep::ClickOn("AddButton")}));
  ASSERT_TRUE(form.Execute(File, u"Limits"));
  EXPECT_EQ(u"Limits", form.GetCaption());
  EXPECT_EQ("example.com:5\r\nbig.org:200\r\n", test::ReadFileBytes(File));
  Driver.Queue("NameValueForm", TModalAnswer({{"NameEdit", u"x:y"}, {"ValueEdit", u"1"}}, TModalAction::Ok, "",
                                             {TUserStep::ClickOn("AddButton")}));
  // OK still returns true when the add was refused; only the unchanged file shows the refusal.
  ASSERT_TRUE(form.Execute(File, u"Limits"));
  EXPECT_EQ("example.com:5\r\nbig.org:200\r\n", test::ReadFileBytes(File));
  EXPECT_EQ(5, RecipientsPerFile("example.com"));
  EXPECT_EQ(200, RecipientsPerFile("big.org"));
  EXPECT_EQ(50, RecipientsPerFile("other.org"));

  // Selecting a row fills the edits; Change replaces that row.
  form.Items = ReadNameValueItems(test::ReadFileBytes(File));
  // Items was assigned directly, with no window run, so the list box has to be refilled before a
  // row can be selected.
  form.FillList();
  form.ItemList->SetItemIndex(1);
  EXPECT_EQ(u"big.org", form.NameEdit->GetText());
  EXPECT_EQ(u"200", form.ValueEdit->GetText());
  form.ValueEdit->SetText(u"150");
  form.ChangeButtonClick(nullptr);
  // An empty name saves to the file of the last Execute, so this relies on the calls above.
  ASSERT_TRUE(form.Save(""));
  EXPECT_EQ("example.com:5\r\nbig.org:150\r\n", test::ReadFileBytes(File));

  // Cancel writes nothing; emptied, the list deletes its file.
  Driver.Queue("NameValueForm", TModalAnswer({}, TModalAction::Cancel, "",
                                             {TUserStep::SelectIndex("ItemList", 0), TUserStep::ClickOn("DeleteButton")}));
  EXPECT_FALSE(form.Execute(File, u"Limits"));
  EXPECT_TRUE(fs::exists(File));
  Driver.Queue("NameValueForm", TModalAnswer({}, TModalAction::Ok, "",
                                             {TUserStep::SelectIndex("ItemList", 0), TUserStep::ClickOn("DeleteButton"),
                                              TUserStep::ClickOn("DeleteButton")}));
  // One selection serves two deletes: the second click relies on a row still being selected after
  // the first.
  ASSERT_TRUE(form.Execute(File, u"Limits"));
  EXPECT_FALSE(fs::exists(File));
}

// The list file does not exist yet, so this also covers starting from a missing file and creating
// it in ConfigPath.
TEST_F(NameValueFormTest, TheConsoleButtonOpensItUnderItsLabel) {
  TConfigForm console(nullptr);
  Driver.Queue("NameValueForm", TModalAnswer({{"NameEdit", u"example.com"}, {"ValueEdit", u"9"}}, TModalAction::Ok,
                                             "", {TUserStep::ClickOn("AddButton")}));
  auto* limits = dynamic_cast<TCheckBox*>(console.FindComponent("SMTPLimitsCheck"));
  auto* button = dynamic_cast<TButton*>(console.FindComponent("ExceptionsButton"));
  ASSERT_NE(nullptr, limits);
  ASSERT_NE(nullptr, button);
  limits->SetChecked(true);
  ASSERT_TRUE(button->GetEnabled());
  // Click runs the modal form to its end, which is why the answer is queued beforehand.
  button->Click();
  ASSERT_EQ(1u, Driver.Shows().size());
  EXPECT_EQ(console.ExceptionsLabel->GetCaption(), Driver.Shows()[0].Caption);
  EXPECT_EQ("example.com:9\r\n", test::ReadFileBytes(File));
}

// Adds a live peer with its own root folder. Setting RemoteSocket is what puts the form in remote
// mode.
class NameValueRemoteTest : public NameValueFormTest {
 protected:
  // Key text and compression flag must match the cipher and RemoteCompression set in SetUp, or the
  // two sides cannot read each other.
  NameValueRemoteTest() : FPeer(FServer.Path(), "console secret", false) {}
  void SetUp() override {
    NameValueFormTest::SetUp();
    // Saved before the ASSERT below: TearDown runs even if the connection fails, and must then
    // restore the real values.
    FSavedSocket = RemoteSocket;
    FSavedCipher = RemoteCipher;
    FCipher.InitKey("console secret");
    ASSERT_EQ(FSocket.Connect("127.0.0.1", "127.0.0.1", FPeer.Port()), 0);
    RemoteSocket = &FSocket;
    RemoteCipher = &FCipher;
    RemoteCompression = false;
    RemoteVersion = "9.3.2";
    // Folder digit 1 stands for ConfigPath: the local path of the list is sent as
    // "1smtplimitsexceptions.dat", which the peer keeps under "/1/".
    fs::create_directories(FServer.Path() + "/1");
    ServerFile = FServer.Path() + "/1/smtplimitsexceptions.dat";
  }
  void TearDown() override {
    // The globals point at members of this fixture and would dangle after the test.
    RemoteSocket = FSavedSocket;
    RemoteCipher = FSavedCipher;
    NameValueFormTest::TearDown();
  }
  // Reuses the same socket object, so RemoteSocket stays valid.
  void Reconnect() {
    FSocket.Close();
    ASSERT_EQ(FSocket.Connect("127.0.0.1", "127.0.0.1", FPeer.Port()), 0);
  }
  // Declared before FPeer, whose constructor takes this folder's path.
  test::TempDir FServer;
  test::ControlServicePeer FPeer;
  TCipher_Blowfish FCipher;
  TCustomWinSocket FSocket;
  TCustomWinSocket* FSavedSocket = nullptr;
  TCipher* FSavedCipher = nullptr;
  TScriptedBoxDriver FBoxes;
  TMessageBoxDriverScope FBoxScope{&FBoxes};
  std::string ServerFile;
};

TEST_F(NameValueRemoteTest, TheListIsKeptOnTheServer) {
  TNameValueForm form(nullptr);
  // Not on the server yet: the list starts empty.
  Driver.Queue("NameValueForm", TModalAnswer({{"NameEdit", u"example.com"}, {"ValueEdit", u"4"}}, TModalAction::Ok,
                                             "", {TUserStep::ClickOn("AddButton")}));
  ASSERT_TRUE(form.Execute(File, u"Limits"));
  EXPECT_TRUE(form.RemoteMode);
  EXPECT_EQ("example.com:4\r\n", test::ReadFileBytes(ServerFile));
  EXPECT_FALSE(fs::exists(File));  // nothing local

  // A fetch that fails saves nothing at OK.
  FPeer.Fault("hangup");
  Driver.Queue("NameValueForm", TModalAnswer({}, TModalAction::Ok));
  ASSERT_TRUE(form.Execute(File, u"Limits"));
  // An empty list at OK normally deletes the file, so without this flag a failed fetch would wipe
  // the server's list.
  EXPECT_TRUE(form.LoadFailed);
  // The hang-up closed the connection, and the next Execute needs it to fetch the list.
  Reconnect();
  EXPECT_EQ("example.com:4\r\n", test::ReadFileBytes(ServerFile));

  // Emptied, the list deletes the server's file.
  Driver.Queue("NameValueForm", TModalAnswer({}, TModalAction::Ok, "",
                                             {TUserStep::SelectIndex("ItemList", 0), TUserStep::ClickOn("DeleteButton")}));
  // Also shows that the earlier failure does not stick: the list is fetched again and saving
  // works.
  ASSERT_TRUE(form.Execute(File, u"Limits"));
  EXPECT_FALSE(fs::exists(ServerFile));
  // An explicit file name is written locally.
  form.Items = {{"local.org", "2"}};
  // Remote mode is still on here; the explicit name alone makes the write local, unlike Save with
  // an empty name.
  ASSERT_TRUE(form.Save(File));
  EXPECT_EQ("local.org:2\r\n", test::ReadFileBytes(File));
}

}  // namespace
}  // namespace qz
