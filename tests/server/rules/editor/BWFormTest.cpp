// The rules list: rows for the non-empty lines of a rules text (blank lines
// before, between and after rules), the row texts and images, the switch
// that changes only the X flag (bare digits have none), Add (appended, and
// with Ctrl in front of the selected row), Edit through the rule editor
// (flag items the editor cannot hold kept, a message text's last field
// kept), Delete (with No, several rows, a bare digit), Up and Down; and the
// console mode's reload and save through the remote calls.
#include "server/rules/editor/BWFormUnit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/forms/MessageBoxes.h"
#include "platform/forms/ModalDriver.h"
#include "server/rules/ConsoleTextUnit.h"
#include "server/rules/editor/ConsoleHooksUnit.h"
#include "server/rules/editor/ContentFilterItemUnit.h"

namespace qz {
namespace {

using namespace platform;

// The index of a condition number in the rule editor's list in rules mode.
int RulesIndex(int Number) {
  int index = 0;
  for (int n = 0; n < Number; ++n)
    if (ConditionConst[n].Offered[1]) ++index;
  return index;
}

class BWFormTest : public testing::Test {
 protected:
  void SetUp() override {
    InitConsoleTexts();
    editor = new TContentFilterItemForm(nullptr);
    form = new TBWForm(nullptr);
    form->AddinMode = true;
  }
  void TearDown() override {
    if (form->GetVisible()) form->Hide();
    delete form;
    delete editor;
    ConsoleHooks() = TConsoleHooks{};
    EXPECT_EQ(0, driver.ScriptErrors());
    EXPECT_EQ(0, boxes.ScriptErrors());
  }
  void ShowText(const std::string& Text) {
    form->RulesText = Text;
    form->Show();
  }
  std::u16string Caption(int Row) { return form->FilterList->Items(Row)->GetCaption(); }
  // Ticks a condition of the rule editor (rules mode) and presses OK.
  void QueueRuleWith(int Number, TShiftState Shift = 0) {
    driver.QueueSteps("ContentFilterItemForm", {TUserStep::TickItem("ConditionListBox", RulesIndex(Number), Shift)},
                      TModalAction::Ok);
  }

  TScriptedModalDriver driver;
  TModalDriverScope driverScope{&driver};
  TScriptedBoxDriver boxes;
  TMessageBoxDriverScope boxScope{&boxes};
  TContentFilterItemForm* editor = nullptr;
  TBWForm* form = nullptr;
};

TEST_F(BWFormTest, RowsStandForTheNonEmptyLines) {
  ShowText("\r\n3\r\n  \r\nspammer\r\n1(T=Block%20list):S~spam\r\n1:S~spam\r\n\r\n0:bad.example");
  // The last line gained its line end; blank lines stay.
  EXPECT_EQ("\r\n3\r\n  \r\nspammer\r\n1(T=Block%20list):S~spam\r\n1:S~spam\r\n\r\n0:bad.example\r\n",
            form->RulesText);
  ASSERT_EQ(5, form->FilterList->ItemCount());
  const struct {
    std::u16string caption;
    int image;
  } rows[] = {
      {u"Default for following filters", 30},
      {u"IP / Sender  \"spammer\"", 30},
      {u"Block list", 28},
      {u"Sender contains \"spam\"", 28},
      {u"IP / Sender  \"bad.example\"", 27},
  };
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i].caption, Caption(i));
    EXPECT_EQ(rows[i].image, form->FilterList->Items(i)->GetImageIndex());
    EXPECT_TRUE(form->FilterList->Items(i)->GetChecked());
  }
  EXPECT_EQ(1, form->LineOfRow(0));
  EXPECT_EQ(3, form->LineOfRow(1));
  EXPECT_EQ(7, form->LineOfRow(4));
  EXPECT_EQ(-1, form->LineOfRow(5));
  EXPECT_EQ(0, form->LevelAt(-1));
  EXPECT_EQ(3, form->LevelAt(0));
  EXPECT_EQ(3, form->LevelAt(4));
  // The first row is selected and its line is the current one.
  EXPECT_EQ(0, form->FilterList->GetItemIndex());
  EXPECT_EQ("3", form->CurrentLine);
}

TEST_F(BWFormTest, AnEmptyTextOffersOnlyAdd) {
  ShowText("");
  EXPECT_EQ(0, form->FilterList->ItemCount());
  EXPECT_TRUE(form->AddButton->GetEnabled());
  EXPECT_FALSE(form->ChangeButton->GetEnabled());
  EXPECT_FALSE(form->DeleteButton->GetEnabled());
  EXPECT_FALSE(form->UpButton->GetEnabled());
  EXPECT_FALSE(form->DownButton->GetEnabled());
  QueueRuleWith(8);  // Where Message is spam
  form->AddButton->Click();
  EXPECT_EQ("0:M~\r\n", form->RulesText);
  EXPECT_EQ(1, form->FilterList->ItemCount());
  EXPECT_EQ(0, form->FilterList->GetItemIndex());
}

TEST_F(BWFormTest, TheSwitchChangesOnlyTheXFlag) {
  const struct {
    const char* name;
    std::string line;
    bool shownOn;
    std::string switched;
  } cases[] = {
      {"plain entry under its level", "spammer", true, "3(X):spammer"},
      {"plain entry with a prefix", "1:friend.example", true, "1(X):friend.example"},
      {"rule with flags", "1(C,T=A):S~spam", true, "1(X,C,T=A):S~spam"},
      {"rule switched off with blanks", "1(C, x):S~spam", false, "1(C):S~spam"},
      {"two X items", "1(X,C,X):S~spam", false, "1(C):S~spam"},
      {"only X", "0(X):S~spam", false, "0:S~spam"},
      {"R= and S stay", "1(R=1,S):S~spam", true, "1(X,R=1,S):S~spam"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ShowText("3\r\n\r\n" + c.line + "\r\n");
    EXPECT_EQ(c.shownOn, form->FilterList->Items(1)->GetChecked());
    ASSERT_TRUE(form->FilterList->UserClickStateIcon(1));
    EXPECT_EQ("3\r\n\r\n" + c.switched + "\r\n", form->RulesText);
    EXPECT_EQ(!c.shownOn, form->FilterList->Items(1)->GetChecked());
    // And back again: on again reads as the engine reads it.
    ASSERT_TRUE(form->FilterList->UserClickStateIcon(1));
    EXPECT_EQ(c.shownOn, form->FilterList->Items(1)->GetChecked());
    form->Hide();
  }
}

// A text with LF ends and blanks: untouched until the first change, which
// rewrites every line trimmed and ended by CR LF (blank lines stay).
TEST_F(BWFormTest, TheFirstChangeRewritesEveryLine) {
  ShowText("1:S~a  \n\n  1:S~b\n");
  EXPECT_EQ("1:S~a  \n\n  1:S~b\n", form->RulesText);
  ASSERT_TRUE(form->FilterList->UserClickStateIcon(1));
  EXPECT_EQ("1:S~a\r\n\r\n1(X):S~b\r\n", form->RulesText);
  // Escape closes the form.
  form->PressKey(VK_ESCAPE);
  EXPECT_FALSE(form->GetVisible());
}

TEST_F(BWFormTest, ABareDigitHasNoSwitch) {
  ShowText("3\r\nspammer\r\n");
  ASSERT_TRUE(form->FilterList->UserClickStateIcon(0));
  EXPECT_EQ("3\r\nspammer\r\n", form->RulesText);
  EXPECT_TRUE(form->FilterList->Items(0)->GetChecked());
  EXPECT_EQ(u"IP / Sender  \"spammer\"", Caption(1));
  // A click on a row's label switches nothing.
  ASSERT_TRUE(form->FilterList->UserClickLabel(1));
  EXPECT_EQ("3\r\nspammer\r\n", form->RulesText);
}

TEST_F(BWFormTest, AddAppendsOrInsertsInFrontOfTheSelectedRow) {
  ShowText("\r\n1:S~a\r\n\r\n1:S~b\r\n1:S~c\r\n");
  QueueRuleWith(30);  // SMTP AUTH
  form->AddButton->Click();
  EXPECT_EQ("\r\n1:S~a\r\n\r\n1:S~b\r\n1:S~c\r\n0:T~\r\n", form->RulesText);
  EXPECT_EQ(3, form->FilterList->GetItemIndex());
  // With Ctrl held, in front of row 2 (the third non-empty line).
  form->SelectRow(2);
  QueueRuleWith(8);
  {
    THeldKeysScope ctrl(ssCtrl);
    form->AddButton->Click();
  }
  EXPECT_EQ("\r\n1:S~a\r\n\r\n1:S~b\r\n0:M~\r\n1:S~c\r\n0:T~\r\n", form->RulesText);
  EXPECT_EQ(2, form->FilterList->GetItemIndex());
  EXPECT_EQ("0:M~", form->CurrentLine);
  // Cancel adds nothing; OK with no condition keeps the editor open.
  driver.QueueCancel("ContentFilterItemForm");
  form->AddButton->Click();
  EXPECT_EQ(5, form->FilterList->ItemCount());
}

TEST_F(BWFormTest, AddTakesTheLevelOfTheLastBareDigit) {
  ShowText("3\r\nspammer\r\n");
  QueueRuleWith(8);
  form->AddButton->Click();
  EXPECT_EQ("3\r\nspammer\r\n3:M~\r\n", form->RulesText);
}

TEST_F(BWFormTest, EditKeepsWhatTheEditorCannotHold) {
  ShowText("\r\n1(R=1,S,Q=1,C):S~spam\r\n0(F=a%40b.example,M=From%3A%20me%0D%0ATo%3A%20a%40b.example%0D%0ASubject%3A%20x):M~\r\n");
  form->SelectRow(0);
  driver.QueueOk("ContentFilterItemForm");
  form->ChangeButton->Click();
  EXPECT_EQ("\r\n1(C,R=1,S,Q=1):S~spam\r\n", form->RulesText.substr(0, form->RulesText.find("0(")));
  // The message text's last field without CR LF is kept.
  form->SelectRow(1);
  driver.QueueOk("ContentFilterItemForm");
  form->ChangeButton->Click();
  TContentFilterItem item;
  ParseRuleLine(form->RowLine(1), 0, item);
  EXPECT_EQ("x", item.Actions.SendSubject);
  EXPECT_EQ("me", item.Actions.SendFrom);
  // Cancel changes nothing.
  const std::string before = form->RulesText;
  driver.QueueCancel("ContentFilterItemForm");
  form->ChangeButton->Click();
  EXPECT_EQ(before, form->RulesText);
}

TEST_F(BWFormTest, DeleteAsksAndRemovesTheSelectedLines) {
  ShowText("\r\n1:S~a\r\n\r\n1:S~b\r\n1:S~c\r\n1:S~d\r\n\r\n");
  form->SelectRow(1);
  boxes.Queue(IDNO);
  form->DeleteButton->Click();
  EXPECT_EQ(4, form->FilterList->ItemCount());
  ASSERT_EQ(1u, boxes.Calls().size());
  EXPECT_EQ(u"Are you sure to remove this item(s)?", boxes.Calls()[0].Text);
  EXPECT_EQ(u"Question", boxes.Calls()[0].Caption);
  EXPECT_EQ(MB_TASKMODAL | MB_ICONQUESTION | MB_YESNO, boxes.Calls()[0].Style);
  // Three rows selected: their three lines go, blank lines stay.
  form->FilterList->Items(1)->SetSelected(true);
  form->FilterList->Items(2)->SetSelected(true);
  form->FilterList->Items(3)->SetSelected(true);
  boxes.Queue(IDYES);
  form->DeleteButton->Click();
  EXPECT_EQ("\r\n1:S~a\r\n\r\n\r\n", form->RulesText);
  ASSERT_EQ(1, form->FilterList->ItemCount());
  EXPECT_EQ(0, form->FilterList->GetItemIndex());
}

TEST_F(BWFormTest, DeletingABareDigitShowsTheRowsBelowAtTheirNewLevel) {
  ShowText("3\r\n\r\nspammer\r\n");
  EXPECT_EQ(30, form->FilterList->Items(1)->GetImageIndex());
  form->SelectRow(0);
  boxes.Queue(IDYES);
  form->DeleteButton->Click();
  EXPECT_EQ("\r\nspammer\r\n", form->RulesText);
  ASSERT_EQ(1, form->FilterList->ItemCount());
  EXPECT_EQ(27, form->FilterList->Items(0)->GetImageIndex());
}

TEST_F(BWFormTest, UpAndDownSwapTheLinesOfTwoRows) {
  ShowText("\r\n1:S~a\r\n\r\n1:S~b\r\n3\r\nc\r\n");
  form->SelectRow(1);
  form->UpButton->Click();
  EXPECT_EQ("\r\n1:S~b\r\n\r\n1:S~a\r\n3\r\nc\r\n", form->RulesText);
  EXPECT_EQ(0, form->FilterList->GetItemIndex());
  EXPECT_FALSE(form->UpButton->GetEnabled());
  form->SelectRow(2);
  form->DownButton->Click();
  EXPECT_EQ("\r\n1:S~b\r\n\r\n1:S~a\r\nc\r\n3\r\n", form->RulesText);
  EXPECT_EQ(3, form->FilterList->GetItemIndex());
  EXPECT_FALSE(form->DownButton->GetEnabled());
  // The moved plain entry now stands at level 0.
  EXPECT_EQ(27, form->FilterList->Items(2)->GetImageIndex());
}

TEST_F(BWFormTest, TheListKeysEditAndDelete) {
  ShowText("1:S~a\r\n1:S~b\r\n");
  form->SelectRow(1);
  form->FilterList->SetFocus();
  boxes.Queue(IDYES);
  form->PressKey(VK_DELETE);
  EXPECT_EQ("1:S~a\r\n", form->RulesText);
  driver.QueueCancel("ContentFilterItemForm");
  ASSERT_TRUE(form->FilterList->UserDblClickLabel(0));
  ASSERT_EQ(1u, driver.Shows().size());
  EXPECT_EQ("ContentFilterItemForm", driver.Shows()[0].FormName);
}

TEST(SwitchRuleLine, LeavesLinesAlreadyInThatState) {
  EXPECT_EQ("3", SwitchRuleLine("3", true, 0));
  EXPECT_EQ("spammer", SwitchRuleLine("spammer", false, 3));
  EXPECT_EQ("1(X):a", SwitchRuleLine("1(X):a", true, 0));
  EXPECT_EQ("B,R=1,Q=1", ForeignRuleFlags("1(X,B,T=a,R=1,Q=1):S~a"));
  EXPECT_EQ("", ForeignRuleFlags("spammer"));
  EXPECT_EQ("1(B):S~a", AddRuleFlags("1:S~a", "B"));
  EXPECT_EQ("1(C,B):S~a", AddRuleFlags("1(C):S~a", "B"));
}

// The console: a remote fetch that fails keeps the rows, and after a failed
// first load no change reaches the server.
class BWFormConsoleTest : public BWFormTest {
 protected:
  void SetUp() override {
    BWFormTest::SetUp();
    form->AddinMode = false;
    form->RemoteMode = true;
    form->FileName = "/srv/config/filter.dat";
    TConsoleHooks& h = ConsoleHooks();
    h.RemoteGetFile = [this](const TShortString& Name, std::string& Text, int32_t& Status) {
      gets.push_back(Name);
      if (!serverUp) return false;
      Status = onServer ? 0 : 1;
      Text = onServer ? serverText : std::string();
      return true;
    };
    h.RemotePutFile = [this](const TShortString& Name, const std::string& Content) {
      EXPECT_EQ("/srv/config/filter.dat", Name);
      puts.push_back(Content);
      serverText = Content;
      return true;
    };
  }
  bool serverUp = true;
  bool onServer = true;
  std::string serverText = "1:S~a\r\n1:S~b\r\n";
  std::vector<std::string> gets, puts;
};

TEST_F(BWFormConsoleTest, EveryChangeIsSavedAndAFailedFetchKeepsTheRows) {
  form->Show();
  ASSERT_EQ(2, form->FilterList->ItemCount());
  serverUp = false;
  form->Reload(false, false);
  EXPECT_EQ("1:S~a\r\n1:S~b\r\n", form->RulesText);
  EXPECT_EQ(2, form->FilterList->ItemCount());
  serverUp = true;
  form->SelectRow(1);
  form->UpButton->Click();
  ASSERT_FALSE(puts.empty());
  EXPECT_EQ("1:S~b\r\n1:S~a\r\n", puts.back());
}

TEST_F(BWFormConsoleTest, AfterAFailedFirstLoadNothingIsSaved) {
  serverUp = false;
  form->Show();
  EXPECT_EQ(0, form->FilterList->ItemCount());
  EXPECT_TRUE(form->LoadFailed);
  QueueRuleWith(8);
  form->AddButton->Click();
  EXPECT_TRUE(puts.empty());
  EXPECT_EQ("1:S~a\r\n1:S~b\r\n", serverText);
}

TEST_F(BWFormConsoleTest, AFileNotYetOnTheServerLoadsEmpty) {
  onServer = false;
  form->Show();
  EXPECT_EQ(0, form->FilterList->ItemCount());
  QueueRuleWith(8);
  form->AddButton->Click();
  ASSERT_EQ(1u, puts.size());
  EXPECT_EQ("0:M~\r\n", puts[0]);
}

}  // namespace
}  // namespace qz
