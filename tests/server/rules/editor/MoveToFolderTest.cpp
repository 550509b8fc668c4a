// Select Folder over a fixture server: bob@example.com's mailbox folders on
// disk (Sent, Work with Work/Sub, "Entwürfe" in IMAP UTF-7, an inbox
// sub-folder) and carol's Projects shared to him as "Public". Captions are
// decoded, picks and typed names stored in IMAP UTF-7 (against the RFC 3501
// model in tests/support), a leading inbox in lower case, the folder
// separator's two settings, a double click, an unknown account and the
// remote listing's request.
#include "server/rules/editor/MoveToFolderUnit.h"

#include <filesystem>

#include "DialogTestSupport.h"
#include "QZTestPaths.h"
#include "testsupport/ServerConfigOverride.h"
#include "testsupport/ServerFixture.h"

namespace qz {
namespace {

using namespace platform;
namespace fs = std::filesystem;
using TStep = TUserStep;

test::TServerLayout Layout() {
  test::TServerLayout L;
  L.Domains = {{"example.com", {}}};
  L.ConfigFiles["sharedimap.dat"] = "carol@example.com\\Projects;Public\r\n";
  return L;
}

class MoveToFolderTest : public test::DialogTest {
 protected:
  void SetUp() override {
    DialogTest::SetUp();
    const test::CommandResult R = test::RunCommand(
        std::string(test::Python3()) + " " + QZ_SOURCE_DIR + "/tests/support/server_records.py " + QZ_SOURCE_DIR +
        " " + test::ShellQuote(Server.DomainDir("example.com") + "users.cfg") + " " + test::ShellQuote(R"({"records": [
          {"AccountType": 0, "Aliases": "bob", "User.MailboxPath": "example.com\\bob\\"},
          {"AccountType": 0, "Aliases": "carol", "User.MailboxPath": "example.com\\carol\\"}]})"));
    ASSERT_EQ(R.ExitCode, 0) << R.Output;
    const std::string bob = Server.MailDir() + "example.com/bob/";
    for (const char* folder : {"inbox/Old", "Sent", "Work/Sub", "Entw&APw-rfe", "archive"})
      fs::create_directories(bob + folder);
    fs::create_directories(Server.MailDir() + "example.com/carol/Projects");
    test::WriteFileBytes(Server.MailDir() + "example.com/carol/acl.dat", "bob@example.com;public=lrsw\r\n");
    form.Account = "bob@example.com";
  }

  // Every node's caption, depth first, indented by level.
  std::vector<std::u16string> Tree() const {
    std::vector<std::u16string> nodes;
    for (TTreeNode* n = form.FolderList->Items().GetFirstNode(); n; n = n->GetNext())
      nodes.push_back(std::u16string(static_cast<size_t>(n->GetLevel()) * 2, u' ') + n->GetText());
    return nodes;
  }

  test::TServerFixture Server{Layout()};
  TContentMoveToFolderForm form{nullptr};
};

TEST_F(MoveToFolderTest, TreeOfTheAccountsFoldersWithoutASeparator) {
  ASSERT_EQ(0, ServerConfig.FolderSeparator);
  std::string folder = "Work/Sub";
  driver.QueueOk("ContentMoveToFolderForm");
  ASSERT_TRUE(form.EditFolder(folder));
  EXPECT_EQ((std::vector<std::u16string>{u"bob@example.com", u"  Inbox", u"  archive", u"  Entw\u00FCrfe",
                                         u"  Inbox/Old", u"  Public", u"  Sent", u"  Work", u"  Work/Sub"}),
            Tree());
  // Reopened on a nested folder: its one node is selected and the folder kept.
  ASSERT_NE(nullptr, form.FolderList->GetSelected());
  EXPECT_EQ(u"Work/Sub", form.FolderList->GetSelected()->GetText());
  EXPECT_EQ("Work/Sub", folder);
  EXPECT_EQ("FolderEdit", LastFocus());
  EXPECT_EQ(14, form.FolderList->Items().GetFirstNode()->GetImageIndex());
  EXPECT_TRUE(form.WithShared);
}

TEST_F(MoveToFolderTest, PickedAndTypedFoldersAreStoredInIMAPUTF7) {
  const std::string coded =
      Trim(test::RunCommand(std::string(test::Python3()) + " " +
                                test::ShellQuote(test::DataPath("support/imap_utf7_model.py")),
                            "e " + test::Hex(std::string("\0E\0n\0t\0w\0\xFC\0r\0f\0e", 16)) + "\n")
               .Output);
  ASSERT_EQ("Entw&APw-rfe", coded);
  // Rows as shown: 0 the account, 1 Inbox, 2 archive, 3 Entwürfe, 4 Inbox/Old,
  // 5 Public, 6 Sent, 7 Work, 8 Work/Sub.
  struct Case {
    const char* Name;
    std::u16string Typed;  // pasted into the edit (empty: a pick)
    int Row;
    bool DoubleClick;
    std::string Want;
  };
  const Case cases[] = {
      {"picked", u"", 3, false, coded},
      {"double click", u"", 6, true, "Sent"},
      {"inbox child", u"", 4, false, "inbox/Old"},
      {"the account", u"", 0, false, ""},
      {"typed INBOX", u"INBOX/Sent", -1, false, "inbox/Sent"},
      {"typed new", u"Entw\u00FCrfe/Neu", -1, false, coded + "/Neu"},
      {"typed ascii", u"Projects 2024", -1, false, "Projects 2024"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.Name);
    std::string folder;
    if (k.Row < 0) {
      driver.QueueOk("ContentMoveToFolderForm", {{"FolderEdit", k.Typed}});
    } else if (k.DoubleClick) {
      // The double click ends the dialog by itself.
      driver.QueueSteps("ContentMoveToFolderForm", {TStep::DoubleClick("FolderList", k.Row)});
    } else {
      driver.Queue("ContentMoveToFolderForm",
                   TModalAnswer({}, TModalAction::Ok, "", {TStep::SelectIndex("FolderList", k.Row)}));
    }
    ASSERT_TRUE(form.EditFolder(folder));
    EXPECT_EQ(0, driver.ScriptErrors());
    EXPECT_EQ(k.Want, folder);
    if (k.Row > 0) {
      ASSERT_NE(nullptr, form.FolderList->GetSelected());
      EXPECT_EQ(k.Row, form.FolderList->DisplayIndexOf(form.FolderList->GetSelected()));
    }
  }
  // The edit shows the stored folder decoded.
  std::string folder = coded;
  driver.QueueOk("ContentMoveToFolderForm");
  ASSERT_TRUE(form.EditFolder(folder));
  EXPECT_EQ(u"Entw\u00FCrfe", ShownText("FolderEdit"));
  EXPECT_EQ(coded, folder);
}

TEST_F(MoveToFolderTest, WithASlashSeparatorFoldersNest) {
  test::TServerConfigOverride separator([](TServerConfig& C) { C.FolderSeparator = '/'; });
  std::string folder = "Work/Sub";
  driver.QueueOk("ContentMoveToFolderForm");
  ASSERT_TRUE(form.EditFolder(folder));
  EXPECT_EQ((std::vector<std::u16string>{u"bob@example.com", u"  Inbox", u"    Old", u"  archive",
                                         u"  Entw\u00FCrfe", u"  Public", u"  Sent", u"  Work", u"    Sub"}),
            Tree());
  ASSERT_NE(nullptr, form.FolderList->GetSelected());
  EXPECT_EQ(u"Sub", form.FolderList->GetSelected()->GetText());
  EXPECT_EQ("Work/Sub", folder);
  folder = "INBOX/Old";
  driver.QueueOk("ContentMoveToFolderForm");
  ASSERT_TRUE(form.EditFolder(folder));
  EXPECT_EQ("inbox/Old", folder);
  EXPECT_EQ(u"Old", form.FolderList->GetSelected()->GetText());
}

TEST_F(MoveToFolderTest, UnknownAccountAndRemoteListing) {
  form.Account = "nobody@example.com";
  std::string folder = "Sent";
  driver.QueueOk("ContentMoveToFolderForm");
  ASSERT_TRUE(form.EditFolder(folder));
  EXPECT_EQ((std::vector<std::u16string>{u"nobody@example.com", u"  Inbox"}), Tree());
  EXPECT_EQ("Sent", folder);
  // Remote: the listing of the account's mailbox folder comes from the server.
  ConsoleHooks().RemoteMode = [] { return true; };
  std::vector<std::string> asked;
  ConsoleHooks().ReadAccount = [](const TShortString& Address, TAccountRecord& Account) {
    return GetAccount(Address, Account);
  };
  ConsoleHooks().RemoteGetFile = [&](const TShortString& Name, std::string& Text, int32_t& Status) {
    asked.push_back(Name);
    Text = "Zeta; alpha ;Beta;";
    Status = 0;
    return true;
  };
  form.Account = "bob@example.com";
  form.FilePath.clear();
  driver.QueueOk("ContentMoveToFolderForm");
  ASSERT_TRUE(form.EditFolder(folder));
  ASSERT_EQ(1u, asked.size());
  EXPECT_EQ(std::string("\x10(") + Server.MailDir() + "example.com/bob/;bob@example.com", asked[0]);
  EXPECT_EQ((std::vector<std::u16string>{u"bob@example.com", u"  Inbox", u"  alpha", u"  Beta", u"  Zeta"}), Tree());
  // An empty account lists nothing at all.
  form.Account.clear();
  driver.QueueCancel("ContentMoveToFolderForm");
  EXPECT_FALSE(form.EditFolder(folder));
  EXPECT_EQ((std::vector<std::u16string>{u"", u"  Inbox"}), Tree());
}

}  // namespace
}  // namespace qz
