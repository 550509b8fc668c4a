// The console's file buttons: the Tag table with recording editors, the
// computed files (a list's member file named from its first alias, the
// edited account's and domain's rules, the spam folder's lists, the
// installation folder's documents) and the rules editor's bypass button
// reaching the handler through the console's hooks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/ServerRuntimeUnit.h"
#include "platform/forms/StdCtrls2.h"
#include "server/console/ConfigMain.h"
#include "server/rules/editor/ConsoleHooksUnit.h"

namespace qz {
namespace {

namespace pf = qz::platform;

// Sends clicks from buttons with different Tag values to the form's ListFileViewClick and checks
// which file is opened in which editor. SetUp fixes the two global folders and fills the form's
// Openers with lambdas that write one line to Opened instead of showing an editor, so a test
// compares plain strings. Click() makes a button, passes it to the handler and returns the
// recorded line. Later tests fill in the Edited fields that some paths are computed from, empty
// one opener to reach the shared dialog slot, or enter through the console hooks.
class ListFileViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FConfig = ConfigPath;
    FApp = AppFolder;
    ConfigPath = "/srv/tulvo/config/";
    AppFolder = "/opt/tulvo/";
    // Owned by Owner, which deletes it when the fixture is destroyed, so TearDown does not.
    Form = new TConfigForm(&Owner);
    Form->Openers.Edit = [this](const std::string& File, const std::string& Example, bool Reload, bool ReadOnly) {
      // The letter names the opener and the brackets hold the example file, so "E x.dat [] reload"
      // is the text editor without an example, asked to reload.
      Opened.push_back("E " + File + " [" + Example + "]" + (Reload ? " reload" : "") + (ReadOnly ? " read-only" : ""));
    };
    Form->Openers.Bypass = [this](const std::string& File) { Opened.push_back("B " + File); };
    Form->Openers.Rules = [this](const std::string& File, int32_t Kind) {
      Opened.push_back("R " + File + " (" + std::to_string(Kind) + ")");
    };
    Form->Openers.HeaderFooter = [this](const std::string& File) { Opened.push_back("H " + File); };
    Form->Openers.DomainRights = [this](const std::string& File, bool Remote) {
      Opened.push_back("D " + File + (Remote ? " remote" : ""));
    };
    Form->Openers.NameValue = [this](const std::string& File) { Opened.push_back("N " + File); };
  }
  void TearDown() override {
    ConfigPath = FConfig;
    AppFolder = FApp;
    // Runs after every test, including those that never called InitConfigMain.
    DoneConfigMain();
  }
  std::string Click(int Tag) {
    pf::TTntButton button(nullptr);
    button.SetTag(Tag);
    // Cleared first, so an empty result means that this click opened nothing.
    Opened.clear();
    Form->ListFileViewClick(&button);
    return Opened.empty() ? "" : Opened.back();
  }

  TShortString FConfig, FApp;
  pf::TComponent Owner{nullptr};
  TConfigForm* Form = nullptr;
  std::vector<std::string> Opened;
};

TEST_F(ListFileViewTest, EachTagOpensItsFileInItsEditor) {
  const struct {
    // The number after a rules file is the Kind given to the rules editor. Tags 13 and 45 share
    // one file, and an empty string marks a tag that opens nothing.
    int tag;
    const char* opened;
  } cases[] = {
      {3, "E /srv/tulvo/config/passexpirationmessage.dat []"},
      {5, "B /srv/tulvo/config/externalbypass.dat"},
      {8, "R /srv/tulvo/config/smsrules.dat (-1)"},
      {9, "E /srv/tulvo/config/interval.dat [] reload"},
      {10, "R /srv/tulvo/config/filter.dat (24)"},
      {13, "E /srv/tulvo/config/diskquot.dat [diskquot.dat]"},
      {45, "E /srv/tulvo/config/diskquot.dat [diskquot.dat]"},
      {15, "H /srv/tulvo/config/tags.dat"},
      {16, "E /srv/tulvo/config/policy.txt [policy.txt] reload"},
      {30, "B /srv/tulvo/config/tarpitbypass.dat"},
      {31, "E /opt/tulvo/ldap/slapd.conf []"},
      {53, "D /srv/tulvo/config/domain.dat"},
      {62, "E /opt/tulvo/doc/readme.txt [] read-only"},
      {63, "E /opt/tulvo/doc/releasenotes.txt [] read-only"},
      {65, "E /opt/tulvo/examples/formalsyntax.dat [] read-only"},
      {80, "B /srv/tulvo/config/smtpauthbypass.dat"},
      {85, "N /srv/tulvo/config/smtplimitsexceptions.dat"},
      {0, ""},
      {47, ""},
      {64, ""},
      {86, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    EXPECT_EQ(c.opened, Click(c.tag));
  }
}

TEST_F(ListFileViewTest, ComputedFiles) {
  Form->Edited.ListDomain = "example.com";
  Form->Edited.ListAliases = "news;letters";
  // The name comes from the domain and the first alias: "news;letters" in example.com gives
  // example.com/news.txt. The click also stores it in ListMemberFile.
  EXPECT_EQ("E example.com/news.txt [listfile.dat]", Click(1));
  EXPECT_EQ("example.com/news.txt", Form->Edited.ListMemberFile);
  // A member file that is already set is used as it stands, whatever the aliases say.
  Form->Edited.ListMemberFile = "/srv/lists/kept.txt";
  EXPECT_EQ("E /srv/lists/kept.txt [listfile.dat]", Click(1));
  Form->Edited.AccountRulesFile = "/srv/tulvo/config/john.rules.dat";
  EXPECT_EQ("R /srv/tulvo/config/john.rules.dat (0)", Click(19));
  // This folder has no slash at its end, so the handler adds one; MailboxFolder below already ends
  // in one.
  Form->Edited.DomainFolder = "/srv/tulvo/config/example.com";
  EXPECT_EQ("R /srv/tulvo/config/example.com/filter.dat (27)", Click(28));
  // While SpamFolder is empty the path falls back to the spam folder under AppFolder.
  EXPECT_EQ("B /opt/tulvo/spam/spambypass.dat", Click(52));
  Form->Edited.SpamFolder = "/var/spam";
  EXPECT_EQ("B /var/spam/spambypass.dat", Click(52));
  EXPECT_EQ("E /var/spam/spamqueue.dat [spamqueue.dat]", Click(60));
  Form->Edited.MailboxFolder = "/srv/mail/example.com/john/";
  EXPECT_EQ("E /srv/mail/example.com/john/norespond.dat []", Click(23));
  EXPECT_EQ("E /srv/mail/example.com/john/spamadmin.dat []", Click(54));
  // These names are built under ConfigPath from EditedName plus an ending, .hdr or .rt.
  Form->Edited.EditedName = "example.com";
  EXPECT_EQ("E /srv/tulvo/config/example.com.hdr []", Click(32));
  EXPECT_EQ("E /srv/tulvo/config/example.com.rt []", Click(38));
}

TEST_F(ListFileViewTest, TheRightsDialogOpensThroughItsSlot) {
  // Without this opener the handler turns to the DomainRightsDialog() slot, which is still empty
  // at the first click.
  Form->Openers.DomainRights = nullptr;
  EXPECT_EQ("", Click(53));  // an empty slot opens nothing
  std::vector<std::string> shown;
  DomainRightsDialog() = [&shown](const std::string& File, const std::string& Example, bool Remote) {
    shown.push_back(File + " [" + Example + "]" + (Remote ? " remote" : ""));
  };
  Click(53);
  // The slot outlives the test and its lambda refers to the local vector, so it is emptied before
  // that vector goes away.
  DomainRightsDialog() = nullptr;
  ASSERT_EQ(1u, shown.size());
  EXPECT_EQ("/srv/tulvo/config/domain.dat []", shown[0]);
}

TEST_F(ListFileViewTest, TheRulesEditorsBypassButtonReachesTheHandler) {
  // Needed before the hook is called, as this connects it to the handler. The click still ends in
  // the openers of the form made by SetUp.
  InitConfigMain();
  pf::TTntButton bypass(nullptr);
  bypass.SetTag(24);
  Opened.clear();
  ConsoleHooks().ListFileViewClick(&bypass);
  ASSERT_EQ(1u, Opened.size());
  EXPECT_EQ("B /srv/tulvo/config/gabypass.dat", Opened[0]);
}

}  // namespace
}  // namespace qz
