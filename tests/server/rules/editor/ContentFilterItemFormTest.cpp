// The rule editor: what each of the 36 conditions and 22 actions offers in
// both modes, holds when ticked and shows as a description line; links
// pressed in the description open the dialog of the right copy (the
// connector "or" told apart from a value "or"); Ctrl-ticks, the speed
// buttons and brackets; ShortenText and the title's cut; OK refused for a
// rule no line holds and for a Forward without an address; every rules-mode
// condition and action written as a line and read back equal.
#include "server/rules/editor/ContentFilterItemUnit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/forms/Messages.h"
#include "platform/forms/ModalDriver.h"
#include "server/rules/BWUnit.h"
#include "server/rules/ConsoleTextUnit.h"

namespace qz {
namespace {

using namespace platform;

// One record for each press that reaches a dialog hook. Condition is a copy of what the hook was
// given, so it keeps the value from before the edit; it stays at its defaults for 'b' and 'a', and
// Number stays 0 for 'b'.
struct TDialogCall {
  char Kind;  // 'b' And/Or, 'c' condition, 'a' action
  int32_t Number;
  TContentFilterCondition Condition;
};

// Each test gets a fresh form whose three dialogs are replaced by hooks that log to calls and
// answer at once. The hooks live in one shared object outside the fixture, so setting and clearing
// them must stay paired.
class RuleEditorTest : public testing::Test {
 protected:
  void SetUp() override {
    InitConsoleTexts();
    form = new TContentFilterItemForm(nullptr);
    TEditorDialogHooks& h = EditorDialogHooks();
    // Flips the connector instead of setting a fixed value, so a press shows up as a change
    // whichever way it stood before.
    h.EditAndOr = [this](bool& And) {
      calls.push_back({'b', 0, {}});
      And = !And;
      return true;
    };
    // The copy is logged before Contain is overwritten. The log therefore shows what the dialog
    // was handed, and "edited" in the form shows that the result was taken back.
    h.EditCondition = [this](int32_t Number, TContentFilterCondition& Condition, bool) {
      calls.push_back({'c', Number, Condition});
      Condition.Contain = "edited";
      return true;
    };
    h.EditAction = [this](int32_t Number, TContentFilterActions&, bool, const std::string&, const std::string&) {
      calls.push_back({'a', Number, {}});
      return true;
    };
  }
  void TearDown() override {
    if (form->GetVisible()) form->Hide();
    delete form;
    // The hooks capture this fixture's pointer, so they must be emptied before the fixture goes
    // away; otherwise a later form could call into a destroyed object.
    EditorDialogHooks() = TEditorDialogHooks{};
    EXPECT_EQ(0, driver.ScriptErrors());
  }
  // Shows the form on Item (no modal loop).
  void Open(const TContentFilterItem& Item, bool RulesMode) {
    // A test may call this more than once. Hiding first makes each Show a real change from hidden
    // to visible, with Item and RulesMode already in place.
    if (form->GetVisible()) form->Hide();
    form->Item = Item;
    form->RulesMode = RulesMode;
    form->Show();
  }
  std::u16string Line(int I) { return form->Description->GetLine(I); }
  // Maps a condition number to its row in the check list. The two differ as soon as a lower number
  // is not offered in the current mode.
  int IndexOf(int Number) const { return form->ConditionIndexOf[Number]; }
  // Presses the first character of Text (searched from From) in the description.
  void PressText(const std::u16string& Text, int From = 0, TShiftState Shift = 0) {
    // Searches the description as one text, so From is an offset from its start, not from a
    // line's. A caller aiming at a later line adds that line's LineIndex.
    const std::u16string all = form->Description->GetTextRange(0, -1);
    const size_t at = all.find(Text, static_cast<size_t>(From));
    ASSERT_NE(std::u16string::npos, at);
    // A failed ASSERT leaves only this helper, not the calling test, so callers also check the
    // calls they expect.
    ASSERT_TRUE(form->Description->UserPressChar(static_cast<int>(at), mbLeft, Shift));
    ProcessMessages();
  }

  // Declared before driverScope, which takes its address: members are built in this order and
  // destroyed in reverse, so the driver outlives its scope.
  TScriptedModalDriver driver;
  TModalDriverScope driverScope{&driver};
  TContentFilterItemForm* form = nullptr;
  std::vector<TDialogCall> calls;
};

TEST_F(RuleEditorTest, EachConditionIsOfferedTickedAndDescribedAsItsTable) {
  // The index is the condition number; exp and ht are the Expression and HeaderType expected right
  // after a tick. Number 9, message size, has Expression 2 and HeaderType 0, while number 18,
  // Sender, has Expression 0 and HeaderType 10. Inserting a row in the middle shifts the numbers
  // of those after it.
  const struct {
    uint8_t exp, ht;
    const char16_t* line;
  } rows[kConditionNumbers] = {
      {0, 0, u"Where From: message header matches some words"},
      {0, 1, u"Where To: message header matches some words"},
      {0, 2, u"Where Subject: message header matches some words"},
      {0, 3, u"Where Cc: message header matches some words"},
      {0, 7, u"Where Reply-To: message header matches some words"},
      {0, 4, u"Where Bcc: message header matches some words"},
      {0, 5, u"Where Date: message header matches some words"},
      {0, 30, u"Where Message priority is Normal"},
      {0, 20, u"Where Message is spam"},
      {2, 0, u"Where Message is > 0 kB"},
      {0, 6, u"Where Message body matches some words"},
      {0, 11, u"Where Custom message header matches some words"},
      {0, 12, u"Where Any message header matches some words"},
      {0, 8, u"Where Attachment name matches some words"},
      {0, 17, u"Strip Attachment where name matches some words"},
      {0, 18, u"Rename Attachment where name matches some words"},
      {0, 14, u"Where Message contains attachment"},
      {0, 22, u"Where Message charset matches some words"},
      {0, 10, u"Where Sender matches some words"},
      {0, 9, u"Where Recipient matches some words"},
      {6, 0, u"Where Sender / Recipient is local/remote"},
      {0, 16, u"Where Sender's Hostname matches some words"},
      {7, 0, u"Where Message violates RFC2822"},
      {4, 0, u"Where Condition is execution of application"},
      {0, 15, u"Where Sender's IP address matches some words"},
      {0, 19, u"Where rDNS (PTR) matches some words"},
      {5, 0, u"Where Sender's IP address is listed on DNSBL server"},
      {0, 28, u"Where Sender's IP address is trusted"},
      {9, 0, u"Where Spam score is > 0.00"},
      {8, 0, u"Where Bayes score is > 0 %"},
      {0, 23, u"Where SMTP AUTH"},
      {0, 24, u"Where Scanned by Antivirus"},
      {10, 0, u"Where Local time meets criteria"},
      {0, 29, u"Where IP / Sender matches some words"},
      {11, 0, u"Where SQL returns records value"},
      {0, 25, u"All messages"},
  };
  for (bool rulesMode : {false, true}) {
    Open(TContentFilterItem{}, rulesMode);
    // Counts the numbers offered so far, which is also the row expected for the next one: rows
    // follow number order without gaps.
    int offered = 0;
    for (int n = 0; n < kConditionNumbers; ++n) {
      SCOPED_TRACE(testing::Message() << "mode " << rulesMode << " number " << n);
      if (!ConditionConst[n].Offered[rulesMode ? 1 : 0]) continue;
      ASSERT_EQ(offered, IndexOf(n));
      ++offered;
      form->ConditionObjects.clear();
      form->BuildDescription();
      ASSERT_TRUE(form->ConditionListBox->UserToggle(IndexOf(n)));
      ASSERT_EQ(1u, form->ConditionObjects.size());
      const TContentFilterCondition& c = form->ConditionObjects[0]->Condition;
      EXPECT_EQ(rows[n].exp, c.Expression);
      EXPECT_EQ(rows[n].ht, c.HeaderType);
      // Priority (7) and the RFC2822 check (22) are the two numbers that start with other values.
      // Read as a regular expression, "^3$|^$" matches exactly "3" or an empty text, and the
      // description shows it as Normal.
      EXPECT_EQ(n == 7 ? 10 : 8, c.ContainType);
      EXPECT_EQ(n == 22 ? 15 : 0, c.Case);
      EXPECT_EQ(n == 7 ? "^3$|^$" : "", c.Contain);
      EXPECT_TRUE(c.And);
      EXPECT_EQ(std::u16string(rows[n].line), Line(0));
      ASSERT_TRUE(form->ConditionListBox->UserToggle(IndexOf(n)));
      EXPECT_TRUE(form->ConditionObjects.empty());
    }
    // Catches surplus rows in the list, which the checks by number above would not notice.
    EXPECT_EQ(offered, form->ConditionListBox->ItemCount());
  }
}

TEST_F(RuleEditorTest, ActionsTickUntickAndDescribe) {
  // Action 1 is left out because it is "Stop processing more rules", which an empty item already
  // has ticked.
  const struct {
    int number;
    const char16_t* line;  // after the tick, the line of the action
  } rows[] = {
      {0, u"Reject message"},       {2, u"Forward to email address"},   {3, u"Copy to email address"},
      {4, u"Move to folder"},       {5, u"Copy to folder"},             {6, u"Encrypt message"},
      {7, u"Respond with message"}, {8, u"Send message"},               {9, u"Edit message header"},
      {10, u"Set message priority to Normal"},                          {11, u"Set message flags"},
      {12, u"Add score 1.00"},      {13, u"Execute application"},       {14, u"Add header/footer"},
      {15, u"Strip all attachments"}, {16, u"Extract all attachments to directory"},
      {17, u"Add text to a file"},  {18, u"Respond with SMTP message text"}, {19, u"Fix RFC2822 message"},
      {20, u"Block sender's IP address"}, {21, u"Execute SQL statement value"},
  };
  Open(TContentFilterItem{}, false);
  // An empty item: "Stop processing more rules" is the only line.
  ASSERT_EQ(1, form->Description->LineCount());
  EXPECT_EQ(u"Stop processing more rules", Line(0));
  for (const auto& r : rows) {
    SCOPED_TRACE(r.number);
    const int index = form->ActionIndexOf[r.number];
    ASSERT_TRUE(form->ActionListBox->UserToggle(index));
    ASSERT_EQ(2, form->Description->LineCount());
    const std::u16string and0 = TContentFilterItemForm::StripLinkTags(AndConst);
    EXPECT_EQ(r.number == 0 ? std::u16string(r.line) : u"Stop processing more rules", Line(0));
    EXPECT_EQ(r.number == 0 ? and0 + u"Stop processing more rules" : and0 + r.line, Line(1));
    ASSERT_TRUE(form->ActionListBox->UserToggle(index));
    EXPECT_EQ(1, form->Description->LineCount());
  }
  // Checked once after all the pairs, so a value left behind by any single tick and untick would
  // show here.
  EXPECT_EQ(TContentFilterItem{}.Actions, form->Item.Actions);
  // Unticking "Stop processing" sets continue; the check list shows placeholders.
  ASSERT_TRUE(form->ActionListBox->UserToggle(form->ActionIndexOf[1]));
  EXPECT_TRUE(form->Item.Actions.ContinueProcessing);
  EXPECT_EQ(MessageAction, form->ActionListBox->GetItem(0));
  EXPECT_EQ(u"Forward to email address", form->ActionListBox->GetItem(form->ActionIndexOf[2]));
}

TEST_F(RuleEditorTest, LinksOpenTheDialogOfTheirCopy) {
  TContentFilterItem item;
  // In this line S gives the Sender condition, R the Recipient condition, | the connector "or",
  // and F the Forward action, with %40 read back as @.
  ParseRuleLine("0(F=a%40b.example):S~or{(0)=|}R~x", 0, item);
  Open(item, true);
  ASSERT_EQ(u"Where Sender matches or", Line(0));
  ASSERT_EQ(u"    or Where Recipient matches x", Line(1));
  // The value "or" of the first line is a value, the "or" of the second the connector.
  PressText(u"or", static_cast<int>(Line(0).find(u"or")));
  PressText(u"    or");  // no link: nothing
  const int second = form->Description->LineIndex(1);
  PressText(u"or", second);
  // Ten characters in is past the connector whether it now reads "or" or "and", so the search
  // meets the value x.
  PressText(u"x", second + 10);
  PressText(u"a@b.example");
  // Five presses but four calls: the one on the indentation opened nothing.
  ASSERT_EQ(4u, calls.size());
  EXPECT_EQ('c', calls[0].Kind);
  EXPECT_EQ(18, calls[0].Number);
  EXPECT_EQ("or", calls[0].Condition.Contain);
  EXPECT_EQ('b', calls[1].Kind);
  EXPECT_EQ('c', calls[2].Kind);
  EXPECT_EQ(19, calls[2].Number);
  EXPECT_EQ("x", calls[2].Condition.Contain);
  EXPECT_EQ('a', calls[3].Kind);
  EXPECT_EQ(2, calls[3].Number);
  // The copies went back: both values edited, the connector flipped to and.
  EXPECT_EQ("edited", form->ConditionObjects[0]->Condition.Contain);
  EXPECT_EQ("edited", form->ConditionObjects[1]->Condition.Contain);
  EXPECT_TRUE(form->ConditionObjects[1]->Condition.And);
  EXPECT_TRUE(form->DefaultAnd);
}

TEST_F(RuleEditorTest, CtrlTickInsertsAtTheCaretAndTheButtonsMoveConditions) {
  TContentFilterItem item;
  ParseRuleLine("0:S~a{(0)=&}R~b", 0, item);
  Open(item, false);
  // Puts the caret in the second condition's line, which decides where the Ctrl-tick inserts:
  // numbers 18, 19 become 18, 8, 19.
  form->Description->SetSelStart(form->Description->LineIndex(1) + 3);
  {
    // The key counts as held only until this block ends, so the clicks after it are plain ones.
    THeldKeysScope ctrl(ssCtrl);
    ASSERT_TRUE(form->ConditionListBox->UserToggle(IndexOf(8)));
  }
  ASSERT_EQ(3u, form->ConditionObjects.size());
  EXPECT_EQ(8, form->ConditionObjects[1]->Number);
  EXPECT_EQ(u"    and Where Message is spam", Line(1));
  // Down moves the condition under the caret.
  form->Description->SetSelStart(form->Description->LineIndex(0) + 2);
  form->UpdateSpeedButtons();
  EXPECT_FALSE(form->UpButton->GetEnabled());
  EXPECT_TRUE(form->DownButton->GetEnabled());
  ASSERT_TRUE(form->DownButton->UserClick());
  EXPECT_EQ(18, form->ConditionObjects[1]->Number);
  // The caret moves along with its condition and keeps its column. The Not, bracket and delete
  // clicks below rely on this, as they act on the condition under the caret.
  EXPECT_EQ(form->Description->LineIndex(1) + 2, form->Description->GetSelStart());
  // Not, brackets (Ctrl and Alt take one away, never below 0).
  ASSERT_TRUE(form->NotButton->UserClick());
  EXPECT_TRUE(form->ConditionObjects[1]->Condition.LogicalNot);
  ASSERT_TRUE(form->RoundLButton->UserClick());
  ASSERT_TRUE(form->RoundLButton->UserClick());
  EXPECT_EQ(2, form->ConditionObjects[1]->Condition.BracketsLeft);
  {
    THeldKeysScope alt(ssAlt);
    ASSERT_TRUE(form->RoundLButton->UserClick());
  }
  EXPECT_EQ(1, form->ConditionObjects[1]->Condition.BracketsLeft);
  ASSERT_TRUE(form->RoundRButton->UserClick());
  {
    // One plain click gave one right bracket. The first Ctrl click takes it back to 0, and the
    // second must leave it at 0.
    THeldKeysScope ctrl(ssCtrl);
    ASSERT_TRUE(form->RoundRButton->UserClick());
    ASSERT_TRUE(form->RoundRButton->UserClick());
  }
  EXPECT_EQ(0, form->ConditionObjects[1]->Condition.BracketsRight);
  // The bracket is written before the negation mark. The 33 characters run exactly to the end of
  // the value "a".
  EXPECT_EQ(u"    and (! Where Sender matches a", Line(1).substr(0, 33));
  // Deleting the last condition of a number unticks it.
  ASSERT_TRUE(form->ConditionDeleteButton->UserClick());
  EXPECT_EQ(2u, form->ConditionObjects.size());
  EXPECT_FALSE(form->ConditionListBox->GetChecked(IndexOf(18)));
  // The bracket buttons are hidden in rules mode.
  Open(item, true);
  EXPECT_FALSE(form->RoundLButton->GetVisible());
  EXPECT_FALSE(form->RoundRButton->GetVisible());
}

TEST_F(RuleEditorTest, ADoubleClickAddsOneCondition) {
  Open(TContentFilterItem{}, true);
  form->ConditionListBox->SetItemIndex(IndexOf(18));
  // Calls the handler directly on the selected row. Unlike a tick, which would remove the
  // condition the second time, each call adds another copy of the same number.
  form->ConditionListBoxDblClick(form->ConditionListBox);
  EXPECT_EQ(1u, form->ConditionObjects.size());
  form->ConditionListBoxDblClick(form->ConditionListBox);
  EXPECT_EQ(2u, form->ConditionObjects.size());
}

// The limit counts whole characters, not UTF-16 units. 31 letters and an emoji are 33 units but 32
// characters, so they stay uncut; with "bc" behind them the cut falls after the emoji and never
// inside its surrogate pair.
TEST(RuleEditorText, ShortenTextCutsAfter32Characters) {
  const std::u16string e(40, u'\u00e9');
  const struct {
    std::u16string in, out;
  } cases[] = {
      {std::u16string(32, u'a'), std::u16string(32, u'a')},
      {std::u16string(33, u'a'), std::u16string(32, u'a') + u" ..."},
      {e, e.substr(0, 32) + u" ..."},
      {std::u16string(31, u'a') + u"\U0001F600" + u"bc", std::u16string(31, u'a') + u"\U0001F600" + u" ..."},
      {std::u16string(31, u'a') + u"\U0001F600", std::u16string(31, u'a') + u"\U0001F600"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.out, TContentFilterItemForm::ShortenText(c.in));
}

TEST_F(RuleEditorTest, TheTitleIsCutAsARuleKeepsIt) {
  Open(TContentFilterItem{}, true);
  form->TitleEdit->SetText(std::u16string(62, u'\u00e9'));
  // The limit is in UTF-8 bytes: 62 letters of two bytes each would take 124, so 31 of them are
  // kept. Item.Title follows the edit box at once, without OK.
  EXPECT_EQ(62u, form->Item.Title.size());
  form->TitleEdit->SetText(u"Gr\u00fc\u00dfe");
  // The literal is split before "e" because a hex escape takes in every hex digit that follows,
  // and "e" is one.
  EXPECT_EQ("Gr\xc3\xbc\xc3\x9f" "e", form->Item.Title);
}

TEST_F(RuleEditorTest, OKStaysOpenForARuleNoLineHolds) {
  // closes tells whether OK is accepted; forward replaces the parsed Forward value unless it is
  // null. Three names are compared in the loop below to change the item further, so renaming those
  // cases means changing the comparisons too.
  const struct {
    const char* name;
    std::string line;
    bool closes;
    const char* forward = nullptr;  // the Forward action's value, when set
  } cases[] = {
      {"no condition", "", false},
      {"a sender condition", "1:S~spam", true},
      {"IP / Sender beside another", "1:S~spam{(0)=&}R~x", false},
      {"IP / Sender alone", "1:friend.example", true},
      {"IP / Sender empty", "1:friend.example", false},
      {"IP / Sender !x@y", "1:friend.example", false},
      // Ticked, Forward holds ";" until its address dialog gives it one,
      // and that dialog refuses a list of blanks.
      {"Forward ticked, never given an address", "1:S~spam", false, ";"},
      {"Forward of blank items", "1:S~spam", false, " ; ;"},
      {"Forward to an address", "1:S~spam", true, "far@remote.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TContentFilterItem item;
    // With no line the item keeps its defaults and has no condition at all, which is the first
    // case.
    if (!c.line.empty()) ParseRuleLine(c.line, 0, item);
    if (std::string(c.name) == "IP / Sender beside another") {
      TContentFilterCondition entry;
      // Header type 29 is the IP / Sender condition, added here by hand beside a Sender and a
      // Recipient condition.
      entry.HeaderType = 29;
      entry.Contain = "a.example";
      item.Conditions.push_back(entry);
    }
    if (std::string(c.name) == "IP / Sender empty") item.Conditions[0].Contain.clear();
    if (std::string(c.name) == "IP / Sender !x@y") item.Conditions[0].Contain = "!x@y";
    if (c.forward != nullptr) item.Actions.Forward = c.forward;
    form->Item = item;
    form->RulesMode = true;
    // Queues OK and then Cancel. If OK is refused, the form stays open and uses up the Cancel, so
    // ShowModal still returns, with mrCancel; if OK is accepted, the Cancel is left over.
    driver.Queue("ContentFilterItemForm", TModalAnswer({}, TModalAction::Ok));
    driver.QueueCancel("ContentFilterItemForm");
    const int result = form->ShowModal();
    EXPECT_EQ(c.closes ? mrOk : mrCancel, result);
    // A Forward refused is the action shown.
    if (c.forward != nullptr && !c.closes) {
      EXPECT_EQ(form->ActionIndexOf[2], form->ActionListBox->GetItemIndex());
    }
    // Drops the Cancel left over from a case that closed with OK, which would otherwise answer the
    // next case's form.
    driver.Clear();
  }
}

TEST_F(RuleEditorTest, ATranslatedLineChangesTheDescription) {
  // ConditionConst is shared by all tests, so the text is put back at the end. The check in
  // between is an EXPECT, which does not leave the test early and skip that.
  const std::u16string saved = ConditionConst[10].Text;
  ConditionConst[10].Text = u"Wenn der Text <a>%s</a> enth\u00e4lt";
  TContentFilterItem item;
  ParseRuleLine("0:B~hello", 0, item);
  Open(item, true);
  EXPECT_EQ(u"Wenn der Text hello enth\u00e4lt", Line(0));
  ConditionConst[10].Text = saved;
}

// Every condition and action of the rules mode, alone and together, comes
// back from its line as the editor made it.
TEST_F(RuleEditorTest, RulesModeRulesWriteAndReadBackEqual) {
  Open(TContentFilterItem{}, true);
  std::vector<int> conditions;
  // Number 33, IP / Sender, is left out because a rule cannot hold it beside other conditions, and
  // all of these are later joined in one rule.
  for (int n = 0; n < kConditionNumbers; ++n)
    if (ConditionConst[n].Offered[1] && n != 33) conditions.push_back(n);
  TContentFilterItem all;
  for (int n : conditions) {
    SCOPED_TRACE(n);
    form->ConditionObjects.clear();
    form->BuildDescription();
    ASSERT_TRUE(form->ConditionListBox->UserToggle(IndexOf(n)));
    TContentFilterCondition& c = form->ConditionObjects[0]->Condition;
    // Supplies a value only where the tick left none, such as "value18" for Sender. The numbers
    // named here are statements that need no value, like "Message is spam" or "All messages".
    if (c.Expression == 0 && c.Contain.empty() && n != 8 && n != 16 && n != 27 && n != 30 && n != 35)
      c.Contain = "value" + std::to_string(n);
    // Copies the form's condition objects into Item.Conditions, which WriteRuleLine and the
    // collecting line below read.
    form->StoreConditions();
    std::string line;
    ASSERT_TRUE(WriteRuleLine(form->Item, line)) << line;
    TContentFilterItem back;
    ParseRuleLine(line, 0, back);
    std::string again;
    WriteRuleLine(back, again);
    // Compares the two written lines, not the two items: what was read back must write the same
    // text again.
    EXPECT_EQ(line, again);
    all.Conditions.push_back(form->Item.Conditions[0]);
  }
  // Together, and with every action of the rules mode.
  form->Item.Conditions = all.Conditions;
  for (int a = 0; a < kActionNumbers; ++a)
    if (ActionConst[a].Offered[1]) form->SetNumberTicked(true, a, true);
  // The values are set after the ticks, since ticking an action can put in its own starting value,
  // as Forward does with ";".
  form->Item.Actions.Forward = "a@b.example";
  form->Item.Actions.MoveToFolderSet = true;
  form->Item.Actions.MoveToFolder = "inbox/x";
  form->Item.Actions.CopyToFolder = "inbox/y";
  form->Item.Actions.HeaderValue = "X-A: 1";
  form->Item.Actions.SendTo = "c@d.example";
  form->Item.Actions.SendSubject = "s";
  form->Item.Title = "Gr\xc3\xbc\xc3\x9f" "e";
  std::string line;
  ASSERT_TRUE(WriteRuleLine(form->Item, line)) << line;
  TContentFilterItem back;
  ParseRuleLine(line, 0, back);
  std::string again;
  WriteRuleLine(back, again);
  EXPECT_EQ(line, again);
  // Equal lines alone would not show something already lost in the first writing, so the title and
  // the number of conditions are compared with the form's own item.
  EXPECT_EQ(form->Item.Title, back.Title);
  EXPECT_EQ(form->Item.Conditions.size(), back.Conditions.size());
}

}  // namespace
}  // namespace qz
