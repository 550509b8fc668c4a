// The console's dependent controls: each governing check box (alone and in
// its combination) and each item of the HELO/EHLO choice enables exactly
// its controls, locally and in remote mode (where the installation
// folder's file stays closed); nothing changes while the form loads; the
// list editor is enabled with its buttons and refreshed. The services
// logging check lists are loaded from the log settings and the choices,
// for every kind and for one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/ServerConfigUnit.h"
#include "server/console/ConfigMain.h"
#include "server/console/FrameAccountsUnit.h"
#include "server/console/RemoteCommandUnit.h"

namespace qz {
namespace {

using namespace platform;

// The order here is the order in which Enabled() lists the names, so the expected strings of the
// tests must follow it: checking LDAPCheck and LDAPSyncCheck gives "SynchroBypass
// slapdconfbutton", whichever was checked first.
const char* const kDependents[] = {"RBLBypassBut",     "TarpitBypassB",   "SMTPAuthBypass", "SRSBypass",
                                   "rDNSButtonBypass", "MXButtonBypass",  "SMTPWaitBypass", "SynchroBypass",
                                   "slapdconfbutton",  "ExceptionsButton", "UseHELOEHLOFilter", "HELOEHLOBypass"};

// The parameter is true for remote mode. Tests change controls through Check() and compare the
// resulting state as one string from Enabled(), so a control enabled by mistake fails a case just
// as a missing one does.
class ConfigChangeTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    FSavedSocket = RemoteSocket;
    // Set before the form is built, so that its constructor already runs in the mode under test.
    if (GetParam()) RemoteSocket = &FSocket;  // remote mode; nothing is sent here
    Form = new TConfigForm(nullptr);
    Form->RBLServers.OnRefresh = [this] { ++Refreshes; };
  }
  void TearDown() override {
    delete Form;
    // RemoteSocket is global and FSocket dies with the fixture; without this line later tests
    // would be left with a dangling pointer.
    RemoteSocket = FSavedSocket;
    ResetServerConfig();
  }
  // Calls no handler itself: the tests rely on SetChecked making the form react. The ASSERT leaves
  // only this helper, so after an unknown name the test goes on with its remaining checks.
  void Check(const char* Name, bool On) {
    auto* box = dynamic_cast<TCheckBox*>(Form->FindComponent(Name));
    ASSERT_NE(nullptr, box) << Name;
    box->SetChecked(On);
  }
  // The dependents enabled, separated by blanks.
  std::string Enabled() const {
    std::string names;
    for (const char* name : kDependents) {
      auto* control = dynamic_cast<TControl*>(Form->FindComponent(name));
      // EXPECT and not ASSERT, because ASSERT needs a function returning void; hence the separate
      // null test below.
      EXPECT_NE(nullptr, control) << name;
      if (control != nullptr && control->GetEnabled()) names += (names.empty() ? "" : " ") + std::string(name);
    }
    return names;
  }
  TCustomWinSocket FSocket;
  TCustomWinSocket* FSavedSocket = nullptr;
  TConfigForm* Form = nullptr;
  int Refreshes = 0;
};

TEST_P(ConfigChangeTest, EachGoverningControlEnablesItsDependents) {
  const bool remote = GetParam();
  // The two expected columns differ only in the rows with LDAPCheck, where slapdconfbutton stays
  // disabled in remote mode. LDAPSyncCheck alone enables nothing, as SynchroBypass needs both
  // checks.
  const struct {
    std::vector<const char*> checks;
    int choice;
    const char* enabled;
    const char* enabledRemote;
  } cases[] = {
      {{}, 0, "", ""},
      {{"UseRBLCheck"}, 0, "RBLBypassBut", "RBLBypassBut"},
      {{"TarpitCheck"}, 0, "TarpitBypassB", "TarpitBypassB"},
      {{"SMTPAuthCheck"}, 0, "SMTPAuthBypass", "SMTPAuthBypass"},
      {{"SRSCheck"}, 0, "SRSBypass", "SRSBypass"},
      {{"ReverseDNSCheck"}, 0, "rDNSButtonBypass", "rDNSButtonBypass"},
      {{"MXCheck"}, 0, "MXButtonBypass", "MXButtonBypass"},
      {{"SMTPWaitCheck"}, 0, "SMTPWaitBypass", "SMTPWaitBypass"},
      {{"SMTPLimitsCheck"}, 0, "ExceptionsButton", "ExceptionsButton"},
      {{"LDAPCheck"}, 0, "slapdconfbutton", ""},
      {{"LDAPSyncCheck"}, 0, "", ""},
      {{"LDAPCheck", "LDAPSyncCheck"}, 0, "SynchroBypass slapdconfbutton", "SynchroBypass"},
      {{}, 1, "UseHELOEHLOFilter HELOEHLOBypass", "UseHELOEHLOFilter HELOEHLOBypass"},
      {{}, 2, "UseHELOEHLOFilter HELOEHLOBypass", "UseHELOEHLOFilter HELOEHLOBypass"},
      {{"TarpitCheck", "SRSCheck"}, 1, "TarpitBypassB SRSBypass UseHELOEHLOFilter HELOEHLOBypass",
       "TarpitBypassB SRSBypass UseHELOEHLOFilter HELOEHLOBypass"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.enabled << " / choice " << c.choice);
    // A new form for each case keeps state from leaking between rows. It lacks the OnRefresh hook
    // of SetUp, so Refreshes doesn't count here.
    delete Form;
    Form = new TConfigForm(nullptr);
    for (const char* check : c.checks) Check(check, true);
    auto* choice = dynamic_cast<TCustomListControl*>(Form->FindComponent("HELOEHLOBox"));
    ASSERT_NE(nullptr, choice);
    // Choice 0 is taken to be the state of a new form, so those rows select nothing.
    if (c.choice != 0) {
      ASSERT_TRUE(choice->UserSelect(c.choice));
    }
    EXPECT_EQ(remote ? c.enabledRemote : c.enabled, Enabled());
    // Switched off again, everything is disabled.
    for (const char* check : c.checks) Check(check, false);
    if (c.choice != 0) {
      ASSERT_TRUE(choice->UserSelect(0));
    }
    EXPECT_EQ("", Enabled());
  }
}

TEST_P(ConfigChangeTest, NothingChangesWhileLoadingAndTheListEditorFollowsItsCheck) {
  Form->Loading = true;
  Check("TarpitCheck", true);
  Check("UseRBLCheck", true);
  // The boxes are checked by now, but their changes have had no effect on the dependents or the
  // list editor.
  EXPECT_EQ("", Enabled());
  EXPECT_FALSE(Form->RBLServers.List->GetEnabled());
  EXPECT_EQ(0, Refreshes);
  Form->Loading = false;
  // The call applies the checks made during loading; clearing Loading alone is not relied on to do
  // so. It gives one refresh for both boxes, and the later uncheck brings the count to 2.
  Form->ConfigChange(nullptr);
  EXPECT_EQ("RBLBypassBut TarpitBypassB", Enabled());
  EXPECT_TRUE(Form->RBLServers.List->GetEnabled());
  for (TControl* button : Form->RBLServers.Buttons) EXPECT_TRUE(button->GetEnabled());
  EXPECT_EQ(1, Refreshes);
  Check("UseRBLCheck", false);
  EXPECT_FALSE(Form->RBLServers.List->GetEnabled());
  for (TControl* button : Form->RBLServers.Buttons) EXPECT_FALSE(button->GetEnabled());
  EXPECT_EQ(2, Refreshes);
}

TEST_P(ConfigChangeTest, ItEndsWithTheLogChecksAndTheAccountsFrame) {
  // Index 9 is a service number while the lists below are read at row 8: LogLevels goes by
  // service, the check lists by position in LogKinds. Level 3 has both bits set, so both lists
  // show a check.
  ServerConfig.LogLevels[9] = 3;
  Form->FrameAccounts->AccountName->SetText(u"john");
  // Disabled by hand so that the last expectation can only hold if the change of an unrelated box
  // also updates the accounts frame.
  Form->FrameAccounts->RulesButton->SetEnabled(false);
  Check("TarpitCheck", true);
  EXPECT_TRUE(Form->ServicesLoggingDebug->GetChecked(8));
  EXPECT_TRUE(Form->ServicesLoggingSummary->GetChecked(8));
  EXPECT_TRUE(Form->FrameAccounts->RulesButton->GetEnabled());
}

// Bool() yields false and then true, which become the test name suffixes Local and Remote.
INSTANTIATE_TEST_SUITE_P(LocalAndRemote, ConfigChangeTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Remote" : "Local"; });

class LoadLogChecksTest : public ::testing::Test {
 protected:
  void TearDown() override { ResetServerConfig(); }
  // Hands back both checks of one row, Kind being the row number in the two lists.
  void Checks(int Kind, bool& Debug, bool& Summary) const {
    Debug = Form.ServicesLoggingDebug->GetChecked(Kind);
    Summary = Form.ServicesLoggingSummary->GetChecked(Kind);
  }
  TConfigForm Form{nullptr};
};

TEST_F(LoadLogChecksTest, BitsOfEachKindsSettingOrChoice) {
  ASSERT_EQ(kLogKindCount, Form.ServicesLoggingDebug->ItemCount());
  ASSERT_EQ(kLogKindCount, Form.ServicesLoggingSummary->ItemCount());
  // The settings 0..3 in turn over the levelled kinds, the choices 0..2
  // (and none) over the three others.
  int levelled = 0;
  // The counter advances only for levelled kinds, so the fifth of them starts again at 0 (4 % 4).
  for (const TLogKind& kind : LogKinds)
    if (kind.Choice < 0) ServerConfig.LogLevels[kind.Service] = static_cast<uint8_t>(levelled++ % 4);
  // Item 1 stands for setting 2 (summary only) and item 2 for setting 3 (both); no selection, -1,
  // counts as 0.
  Form.LogChoices[0]->SetItemIndex(1);
  Form.LogChoices[1]->SetItemIndex(2);
  Form.LogChoices[2]->SetItemIndex(-1);
  // -1 loads every kind.
  Form.LoadLogChecks(-1);
  // Restarted so that this pass over LogKinds, in the same order, works out the same settings as
  // were stored above.
  levelled = 0;
  for (int k = 0; k < kLogKindCount; ++k) {
    SCOPED_TRACE(k);
    const TLogKind& kind = LogKinds[k];
    int setting;
    if (kind.Choice < 0)
      setting = levelled++ % 4;
    else
      setting = kind.Choice == 0 ? 2 : kind.Choice == 1 ? 3 : 0;
    bool debug = false, summary = false;
    Checks(k, debug, summary);
    // Bit 1 is debug and bit 2 is summary: setting 2 gives 2 & 1 = 0 and 2 & 2 = 2, a summary
    // check without a debug one.
    EXPECT_EQ((setting & 1) != 0, debug);
    EXPECT_EQ((setting & 2) != 0, summary);
  }
}

TEST_F(LoadLogChecksTest, OneKindOnly) {
  // Everything starts with both checks set, so a row that is loaded with a lower setting stands
  // out from those left alone.
  for (const TLogKind& kind : LogKinds) ServerConfig.LogLevels[kind.Service] = 3;
  for (int i = 0; i < 3; ++i) Form.LogChoices[i]->SetItemIndex(2);
  Form.LoadLogChecks(-1);
  // A row uses either choiceItem or level, depending on its kind; the other value is ignored. The
  // kinds must stay in ascending order, because the loop below expects both checks still set on
  // all rows after the current one.
  const struct {
    int kind;
    int choiceItem;  // for a kind with a choice
    uint8_t level;   // for a levelled kind
    bool debug, summary;
  } cases[] = {
      {0, 0, 2, false, true}, {4, 0, 1, true, false}, {12, 0, 0, false, false},
      {13, 1, 0, false, true}, {14, 0, 0, false, false}, {15, 5, 0, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    const TLogKind& kind = LogKinds[c.kind];
    if (kind.Choice >= 0)
      Form.LogChoices[kind.Choice]->SetItemIndex(c.choiceItem);
    else
      ServerConfig.LogLevels[kind.Service] = c.level;
    Form.LoadLogChecks(c.kind);
    for (int k = 0; k < kLogKindCount; ++k) {
      bool debug = false, summary = false;
      Checks(k, debug, summary);
      // The kind loaded takes its new setting; the others keep theirs.
      if (k == c.kind) {
        EXPECT_EQ(c.debug, debug);
        EXPECT_EQ(c.summary, summary);
      } else if (k > c.kind) {
        // Rows before c.kind are not compared, since earlier cases may have cleared them.
        EXPECT_TRUE(debug && summary) << k;
      }
    }
  }
  // A kind outside the list loads nothing.
  ServerConfig.LogLevels[LogKinds[1].Service] = 0;
  // Row 1 was in none of the cases and still has its debug check. Loading it from the level just
  // set to 0 would clear that check, so its survival shows that both calls did nothing to it. The
  // negative probe is -2 because -1 means all kinds.
  Form.LoadLogChecks(kLogKindCount);
  Form.LoadLogChecks(-2);
  EXPECT_TRUE(Form.ServicesLoggingDebug->GetChecked(1));
}

}  // namespace
}  // namespace qz
