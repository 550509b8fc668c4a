/*
 * Runs the rule dialog, where two check lists offer conditions and actions and a description shows
 * the rule as lines with clickable links. Conditions are edited as copies in ConditionObjects,
 * taken from Item on show and written back by the OK button, while title and actions change in
 * Item at once. An edit to a condition or action changes this data first and then calls
 * BuildDescription, which rewrites the text and the line numbers that later clicks rely on.
 * Condition lines come first, then those of the active actions, so a line number tells what was
 * clicked.
 */
#include "server/rules/editor/ContentFilterItemUnit.h"

#include <cstdio>

#include "base/NumberUnit.h"
#include "base/StringUnit.h"
#include "platform/forms/FormFactory.h"
#include "platform/win/CodePage.h"
#include "server/core/IMAPFolderNames.h"
#include "server/rules/BWUnit.h"
#include "server/rules/ConsoleTextUnit.h"
#include "server/rules/editor/DialogParts.h"
#include "server/rules/editor/RuleDialogsUnit.h"

namespace qz {

using namespace platform;

TContentFilterItemForm* ContentFilterItemForm = nullptr;

// Built on the first call and shared from then on. A filled slot replaces the built-in value
// dialog in EditCondition and EditAction; an empty one leaves the built-in dialog in use.
TEditorDialogHooks& EditorDialogHooks() {
  static TEditorDialogHooks hooks;
  return hooks;
}

namespace {

// What a new condition of a number holds besides the defaults.
struct TTicked {
  uint8_t Expression;
  uint8_t HeaderType;
};
// The row index is the condition number, so the rows must keep their order and mirror
// NumberOfHeaderType and NumberOfExpression: row 4 holds {0, 7}, and header type 7 gives 4 back. A
// row out of step would make a ticked condition turn up as another one. Header type 13 and
// Expression 3 share numbers 10 and 35 and have no row, so they can be loaded but not made by
// ticking.
constexpr TTicked kTicked[kConditionNumbers] = {
    {0, 0},  {0, 1},  {0, 2},  {0, 3},  {0, 7},  {0, 4},  {0, 5},  {0, 30}, {0, 20}, {2, 0},  {0, 6},  {0, 11},
    {0, 12}, {0, 8},  {0, 17}, {0, 18}, {0, 14}, {0, 22}, {0, 10}, {0, 9},  {6, 0},  {0, 16}, {7, 0},  {4, 0},
    {0, 15}, {0, 19}, {5, 0},  {0, 28}, {9, 0},  {8, 0},  {0, 23}, {0, 24}, {10, 0}, {0, 29}, {11, 0}, {0, 25},
};

// Condition number by HeaderType (Expression 0); -1 leaves it as it is.
int32_t NumberOfHeaderType(uint8_t HeaderType) {
  // Not one to one: types 6 and 13 both give 10, so the number alone does not tell the header
  // type. A type without a case, such as 21, gives -1.
  switch (HeaderType) {
    case 0: return 0;
    case 1: return 1;
    case 2: return 2;
    case 3: return 3;
    case 4: return 5;
    case 5: return 6;
    case 6: return 10;
    case 7: return 4;
    case 8: return 13;
    case 9: return 19;
    case 10: return 18;
    case 11: return 11;
    case 12: return 12;
    case 13: return 10;
    case 14: return 16;
    case 15: return 24;
    case 16: return 21;
    case 17: return 14;
    case 18: return 15;
    case 19: return 25;
    case 20: return 8;
    case 22: return 17;
    case 23: return 30;
    case 24: return 31;
    case 25: return 35;
    case 28: return 27;
    case 29: return 33;
    case 30: return 7;
    default: return -1;
  }
}

int32_t NumberOfExpression(uint8_t Expression) {
  switch (Expression) {
    case 2: return 9;
    case 3: return 35;
    case 4: return 23;
    case 5: return 26;
    case 6: return 20;
    case 7: return 22;
    case 8: return 29;
    case 9: return 28;
    case 10: return 32;
    case 11: return 34;
    default: return -1;
  }
}

// The placeholder word the condition check list shows for a number; null
// for a number without "%s".
const std::u16string* ConditionPlaceholder(int32_t Number) {
  // These words serve the check list only. The description takes its text from DescribeCondition,
  // so a number added here needs its case there as well.
  switch (Number) {
    case 7: case 28: case 34: return &ValueString;
    case 9: return &HasSize;
    case 20: return &LocalRemote;
    case 22: return &RFC822;
    case 23: return &ExecuteApplication;
    case 26: return &RBLServer;
    case 29: return &HasProb;
    case 31: return &StrAntivirus;
    case 32: return &HasTime;
    case 8: case 16: case 27: case 30: case 35: return nullptr;
    default: return &ContainsSomeWords;
  }
}

const std::u16string* ActionPlaceholder(int32_t Number) {
  static const std::u16string empty;
  switch (Number) {
    case 2: case 3: return &ForwardToEmailAddress;
    case 4: case 5: return &FolderText;
    case 7: case 8: return &EmailSend;
    case 9: return &MessageHeader;
    case 10: case 21: return &ValueString;
    case 11: return &FlagsValue;
    case 12: return &empty;
    case 13: return &ExecuteApplication;
    case 14: return &HeaderFooter;
    case 16: return &PathText;
    case 17: case 18: return &SomeText;
    default: return nullptr;
  }
}

// Replaces the first "%s" only and does not scan the inserted value, so a "%s" the user typed into
// a condition stays as typed. Text without the mark comes back unchanged and Value is dropped.
std::u16string FormatIn(const std::u16string& Text, const std::u16string& Value) {
  const size_t at = Text.find(u"%s");
  if (at == std::u16string::npos) return Text;
  return Text.substr(0, at) + Value + Text.substr(at + 2);
}

std::u16string Widen(const std::string& Text) { return UTF8ToWideText(Text); }

std::u16string Ascii(const std::string& Text) { return std::u16string(Text.begin(), Text.end()); }

std::u16string Hundredths(int32_t Value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", Value / 100.0);
  return Ascii(text);
}

// The text or the default word when it is empty after trimming.
std::u16string OrWord(const std::string& Text, const std::u16string& Word, bool Utf8) {
  // Trimming is for the test alone: a value with outer blanks is shown with them, while one of
  // blanks only gives way to the word.
  if (Trim(Text).empty()) return Word;
  return Utf8 ? Widen(Text) : AnsiToWide(Text);
}

// The first run of digits in Text as a number (0 when none).
int32_t FirstNumber(const std::string& Text) {
  // In "^3$|^$" the digits start at 1 and end at 2, so "3" is read and PriorityName shows Normal.
  // When digits run to the end of the text the second search finds nothing, and substr limits the
  // oversized count to what is there.
  const size_t at = Text.find_first_of("0123456789");
  if (at == std::string::npos) return 0;
  return TextToNum(Text.substr(at, Text.find_first_not_of("0123456789", at) - at));
}

std::string CutTitle(const std::string& Title) {
  if (Title.size() <= kRuleTitleMax) return Title;
  // The limit counts bytes of UTF-8, where a byte of the form 10xxxxxx continues a character.
  // Stepping back over those puts the cut between characters: if the limit falls on the third byte
  // of a three-byte character, the cut moves back by two and drops that character whole.
  size_t cut = kRuleTitleMax;
  while (cut > 0 && (static_cast<unsigned char>(Title[cut]) & 0xC0) == 0x80) --cut;
  return Title.substr(0, cut);
}

}  // namespace

std::u16string PriorityName(int32_t Priority) {
  switch (Priority) {
    case 1: return u"Highest";
    case 2: return u"High";
    case 4: return u"Low";
    case 5: return u"Lowest";
    default: return u"Normal";
  }
}

// ---- the form ----------------------------------------------------------------------------------
TContentFilterItemForm::TContentFilterItemForm(TComponent* Owner) : TTntForm(Owner) {
  SetName("ContentFilterItemForm");
  SetCaption(u"Rule");
  SetBorderStyle(bsToolWindow);
  SetPosition(poScreenCenter);
  SetKeyPreview(true);
  // Must come before FormCreate, which records this height in FullHeight for FormShow to restore.
  SetHeight(480);
  ConditionPanel = MakePart<TTntPanel>(this, "ConditionPanel", this);
  CondiLabel = MakePart<TTntLabel>(this, "CondiLabel", ConditionPanel, u"Conditions:");
  ConditionListBox = MakePart<TTntCheckListBox>(this, "ConditionListBox", ConditionPanel);
  // ConditionListBoxClickCheck serves both lists and tells them apart by this tag: 0 for
  // conditions, 1 for actions. The button pairs below share handlers in the same way, with 1 for
  // down and for the right bracket.
  ConditionListBox->SetTag(0);
  ActionPanel = MakePart<TTntPanel>(this, "ActionPanel", this);
  ActionLabel = MakePart<TTntLabel>(this, "ActionLabel", ActionPanel, u"Actions:");
  ActionListBox = MakePart<TTntCheckListBox>(this, "ActionListBox", ActionPanel);
  ActionListBox->SetTag(1);
  DescriptionPanel = MakePart<TTntPanel>(this, "DescriptionPanel", this);
  DescLabel = MakePart<TTntLabel>(this, "DescLabel", DescriptionPanel, u"Description:");
  UpButton = MakePart<TSpeedButton>(this, "UpButton", DescriptionPanel);
  UpButton->SetTag(0);
  DownButton = MakePart<TSpeedButton>(this, "DownButton", DescriptionPanel);
  DownButton->SetTag(1);
  ConditionDeleteButton = MakePart<TSpeedButton>(this, "ConditionDeleteButton", DescriptionPanel);
  RoundLButton = MakePart<TSpeedButton>(this, "RoundLButton", DescriptionPanel, u"(");
  RoundLButton->SetTag(0);
  RoundRButton = MakePart<TSpeedButton>(this, "RoundRButton", DescriptionPanel, u")");
  RoundRButton->SetTag(1);
  NotButton = MakePart<TSpeedButton>(this, "NotButton", DescriptionPanel, u"!");
  DescPanel = MakePart<TTntPanel>(this, "DescPanel", DescriptionPanel);
  TitlePanel = MakePart<TTntPanel>(this, "TitlePanel", this);
  TitleLabel = MakePart<TTntLabel>(this, "TitleLabel", TitlePanel, u"Title:");
  FilterFlags = MakePart<TTntLabel>(this, "FilterFlags", TitlePanel);
  TitleEdit = MakePart<TTntEdit>(this, "TitleEdit", TitlePanel);
  TitleEdit->SetMaxLength(kTitleEditMax);
  BottomPanel = MakePart<TTntPanel>(this, "BottomPanel", this);
  OKButton = MakePart<TTntButton>(this, "OKButton", BottomPanel, u"&OK");
  OKButton->SetDefault(true);
  OKButton->SetModalResult(mrOk);
  CancelButton = MakePart<TTntButton>(this, "CancelButton", BottomPanel, u"&Cancel");
  CancelButton->SetModalResult(mrCancel);

  OnShow = [this](TObject* Sender) { FormShow(Sender); };
  OnKeyPress = [this](TObject* Sender, char& Key) { FormKeyPress(Sender, Key); };
  OnClose = [this](TObject* Sender, TCloseAction& Action) {
    bool canClose = true;
    FormCloseQuery(Sender, canClose);
    if (!canClose) Action = caNone;
  };
  OKButton->OnClick = [this](TObject* Sender) { OKButtonClick(Sender); };
  TitleEdit->OnChange = [this](TObject* Sender) { TitleEditChange(Sender); };
  ConditionListBox->OnClickCheck = [this](TObject* Sender) { ConditionListBoxClickCheck(Sender); };
  ActionListBox->OnClickCheck = [this](TObject* Sender) { ConditionListBoxClickCheck(Sender); };
  ConditionListBox->OnDblClick = [this](TObject* Sender) { ConditionListBoxDblClick(Sender); };
  UpButton->OnClick = [this](TObject* Sender) { UpButtonClick(Sender); };
  DownButton->OnClick = [this](TObject* Sender) { UpButtonClick(Sender); };
  ConditionDeleteButton->OnClick = [this](TObject* Sender) { ConditionDeleteButtonClick(Sender); };
  RoundLButton->OnClick = [this](TObject* Sender) { RoundLButtonClick(Sender); };
  RoundRButton->OnClick = [this](TObject* Sender) { RoundLButtonClick(Sender); };
  NotButton->OnClick = [this](TObject* Sender) { NotButtonClick(Sender); };
  SetMessageHandler(WM_EDITITEM, [this](TMessage& Message) { WMEditItem(Message); });
  FormCreate();
  NotifyLoaded(*this);
  ContentFilterItemForm = this;
}

TContentFilterItemForm::~TContentFilterItemForm() {
  ClearConditions();
  // Cleared only if it still points here, so destroying an older form does not take the pointer
  // from a newer one.
  if (ContentFilterItemForm == this) ContentFilterItemForm = nullptr;
}

void TContentFilterItemForm::FormCreate() {
  FullHeight = GetHeight();
  RulesMode = false;
  Description = new TTntRichEditWithLinks(this);
  Description->SetName("DescItem");
  Description->SetParent(DescPanel);
  Description->SetReadOnly(true);
  Description->OnHyperlinkClicked = [this](TObject* Sender, int cpMin, int cpMax, const std::u16string& Text) {
    LinkClicked(Sender, cpMin, cpMax, Text);
  };
  Description->OnMouseDown = [this](TObject*, TMouseButton, TShiftState, int, int) { UpdateSpeedButtons(); };
  // The caret has not moved yet when a key goes down, so the button update is posted and runs
  // after the control has handled the key.
  Description->OnKeyDown = [this](TObject*, WORD&, TShiftState) { PostMessage(Handle(), WM_EDITITEM, 0, 0); };
  Description->HandleNeeded();
  Description->Clear();
}

void TContentFilterItemForm::FormKeyPress(TObject*, char& Key) {
  if (Key == 27) {
    Key = 0;
    Close();
  }
}

// Fills both lists and their index tables before BuildDescription runs, which finds the items to
// tick through those tables. Item and RulesMode must therefore be set before the form is shown.
void TContentFilterItemForm::FormShow(TObject*) {
  RoundLButton->SetVisible(!RulesMode);
  RoundRButton->SetVisible(!RulesMode);
  // Numbers the rule already uses are listed even when the mode does not offer them; otherwise a
  // loaded condition would have no item to tick or untick.
  bool used[kConditionNumbers] = {};
  for (const TContentFilterCondition& c : Item.Conditions) {
    int32_t number = 0;
    std::u16string value;
    DescribeCondition(c, number, value);
    if (number >= 0 && number < kConditionNumbers) used[number] = true;
  }
  const int mode = RulesMode ? 1 : 0;
  ConditionListBox->ClearItems();
  ConditionNumberAt.clear();
  for (int32_t n = 0; n < kConditionNumbers; ++n) {
    // Recorded before the skip below, so a number left out gets the index of the next one listed:
    // if 5 is left out and 6 becomes item 5, both hold 5. That is why BuildDescription also
    // compares ConditionNumberAt at the index with the number.
    ConditionIndexOf[n] = ConditionListBox->ItemCount();
    if (!ConditionConst[n].Offered[mode] && !used[n]) continue;
    const std::u16string* word = ConditionPlaceholder(n);
    ConditionListBox->AddItem(FormatIn(StripLinkTags(ConditionConst[n].Text), word ? *word : u""));
    ConditionNumberAt.push_back(n);
  }
  ActionListBox->ClearItems();
  ActionNumberAt.clear();
  for (int32_t n = 0; n < kActionNumbers; ++n) {
    ActionIndexOf[n] = ActionListBox->ItemCount();
    if (!ActionConst[n].Offered[mode]) continue;
    if (n == 0) {
      ActionListBox->AddItem(MessageAction);
    } else {
      const std::u16string* word = ActionPlaceholder(n);
      ActionListBox->AddItem(FormatIn(StripLinkTags(ActionConst[n].Text), word ? *word : u""));
    }
    ActionNumberAt.push_back(n);
  }
  DefaultAnd = true;
  SetHeight(FullHeight);
  TitlePanel->SetVisible(true);
  DescriptionPanel->SetVisible(true);
  ActionPanel->SetVisible(true);
  TitleEdit->SetText(Widen(Item.Title));
  if (ConditionListBox->CanFocus()) ConditionListBox->SetFocus();
  if (ConditionListBox->ItemCount() > 0) ConditionListBox->SetItemIndex(0);
  if (ActionListBox->ItemCount() > 0) ActionListBox->SetItemIndex(0);
  std::u16string flags;
  if (Item.ID != 0) flags = u"[0x" + Ascii(IntToHexText(Item.ID, false)) + u"]";
  if (Item.ReadOnly) flags = u"(" + CRO + u") " + flags;
  FilterFlags->SetCaption(flags);
  OKButton->SetEnabled(!Item.ReadOnly);
  LoadConditions();
  DefaultAnd = ConditionObjects.empty() ? true : ConditionObjects.back()->Condition.And;
  // BuildDescription sets ticks but does not remove them, so all have to be cleared first.
  for (int i = 0; i < ConditionListBox->ItemCount(); ++i) ConditionListBox->SetChecked(i, false);
  for (int i = 0; i < ActionListBox->ItemCount(); ++i) ActionListBox->SetChecked(i, false);
  Description->SetSelStart(0);
  Description->SetSelLength(0);
  BuildDescription();
}

// Only OK can be refused; Cancel and Escape pass at once. The checks read Item.Conditions, so the
// OK button's StoreConditions has to run before the close.
void TContentFilterItemForm::FormCloseQuery(TObject*, bool& CanClose) {
  if (GetModalResult() != mrOk) return;
  if (Item.Conditions.empty()) {
    CanClose = false;
    return;
  }
  // A ticked Forward holds ";" until its address dialog gives it an address,
  // and that dialog takes none but a list that names one: OK takes no other.
  if (!Item.Actions.Forward.empty() && !NamesAnAddress(Item.Actions.Forward)) {
    CanClose = false;
    ActionListBox->SetItemIndex(ActionIndexOf[2]);
    return;
  }
  // A rule that no line holds would come back as another rule.
  std::string line;
  if (RulesMode && !WriteRuleLine(Item, line)) CanClose = false;
}

void TContentFilterItemForm::OKButtonClick(TObject*) { StoreConditions(); }

void TContentFilterItemForm::TitleEditChange(TObject*) {
  // The title is stored as UTF-8, where one character can take several bytes, so the text is
  // converted first and cut by bytes afterwards.
  Item.Title = CutTitle(WideTextToUTF8(TitleEdit->GetText()));
}

// Each condition gets an object that also carries its line and number. BuildDescription fills in
// those two and has to run before an untick can find the object.
void TContentFilterItemForm::LoadConditions() {
  ClearConditions();
  for (const TContentFilterCondition& c : Item.Conditions) {
    auto object = std::make_unique<TContentFilterObject>();
    object->Condition = c;
    ConditionObjects.push_back(std::move(object));
  }
}

// Only OK calls this, so after Cancel Item.Conditions still holds what was loaded.
void TContentFilterItemForm::StoreConditions() {
  Item.Conditions.clear();
  for (const auto& object : ConditionObjects) Item.Conditions.push_back(object->Condition);
}

void TContentFilterItemForm::ClearConditions() { ConditionObjects.clear(); }

// Number is in and out: a header type or expression with no mapping leaves it at what the caller
// passed, which is 0 in BuildDescription and the object's own number in EditCondition. Value comes
// back empty for conditions that show no value and for an unmapped Expression.
void TContentFilterItemForm::DescribeCondition(const TContentFilterCondition& Condition, int32_t& Number,
                                               std::u16string& Value) const {
  Value.clear();
  if (Condition.Expression == 0) {
    const int32_t n = NumberOfHeaderType(Condition.HeaderType);
    if (n >= 0) Number = n;
  } else {
    const int32_t n = NumberOfExpression(Condition.Expression);
    if (n < 0) return;
    Number = n;
  }
  const char* sign = Condition.MessageSizeSmaller ? "<" : ">";
  switch (Number) {
    case 7: Value = PriorityName(FirstNumber(Condition.Contain)); break;
    case 8: case 16: case 27: case 30: case 35: break;
    // MessageSize serves three numbers in different units: a byte size here, hundredths of a score
    // for 28, where 550 reads "5.50", and a whole percentage for 29.
    case 9: Value = Ascii(sign) + u" " + Ascii(FormatByteSize(Condition.MessageSize)); break;
    case 20: Value = LocalRemote; break;
    case 22: Value = RFC822; break;
    case 23: Value = OrWord(Condition.Contain, ExecuteApplication, true); break;
    case 26: Value = OrWord(Condition.DummyString, RBLServer, true); break;
    case 28: Value = Ascii(sign) + u" " + Hundredths(Condition.MessageSize); break;
    case 29: Value = Ascii(sign) + u" " + Ascii(std::to_string(Condition.MessageSize)) + u" %"; break;
    case 31: Value = StrAntivirus; break;
    case 32: Value = HasTime; break;
    case 34: Value = OrWord(Condition.DummyString, ValueString, true); break;
    default: Value = OrWord(Condition.Contain, ContainsSomeWords, true); break;
  }
}

// The result says whether the action is on and so gets a description line; Value is its link text
// and can be filled even with False. Each test must agree with what SetNumberTicked writes for the
// number, or a tick would not show up or could not be taken away.
bool TContentFilterItemForm::ActionPresent(int32_t Number, std::u16string& Value) const {
  const TContentFilterActions& a = Item.Actions;
  Value.clear();
  switch (Number) {
    case 0:
      // The flags are tested in a fixed order, so a rule with both Reject and Delete set is
      // described as Reject only.
      if (a.Reject) Value = MessageActionReject;
      else if (a.Accept) Value = MessageActionAccept;
      else if (a.Delete) Value = MessageActionDelete;
      else if (a.MarkSpam == 1) Value = MessageActionSpam;
      else if (a.MarkSpam == 2) Value = MessageActionQuarantine;
      return a.Reject || a.Accept || a.Delete || a.MarkSpam > 0;
    case 1: return !a.ContinueProcessing;
    case 2:
      // A lone ";" is what ticking stores before an address is chosen, so the prompt word is shown
      // in its place.
      Value = Trim(a.Forward) == ";" ? ForwardToEmailAddress : AnsiToWide(a.Forward);
      return !a.Forward.empty();
    case 3: Value = OrWord(a.CopyMessageTo, ForwardToEmailAddress, true); return a.CopyMessage;
    case 4:
      Value = a.MoveToFolder.empty() ? FolderText : IMAPUTF7ToWide(a.MoveToFolder);
      return a.MoveToFolderSet;
    case 5:
      Value = a.CopyToFolder.empty() ? FolderText : IMAPUTF7ToWide(a.CopyToFolder);
      return a.CopyToFolderSet;
    case 6: return a.Encrypt;
    case 7: Value = EmailSend; return a.Respond;
    case 8: Value = EmailSend; return a.SendMessage;
    case 9: Value = MessageHeader; return a.Header;
    case 10: Value = PriorityName(a.Priority); return a.Priority > 0;
    case 11: Value = FlagsValue; return a.Flags > 0;
    case 12: Value = Hundredths(a.Score); return a.Score != 0;
    case 13: Value = OrWord(a.ExecuteFilter, ExecuteApplication, false); return a.Execute;
    case 14: Value = HeaderFooter; return a.HeaderFooter;
    case 15: return a.StripAll;
    case 16: Value = OrWord(a.ExtractTo, PathText, false); return a.Extract;
    case 17: Value = OrWord(a.AppendText, SomeText, true); return a.Append;
    case 18: Value = OrWord(a.SMTPMessage, SomeText, true); return a.SMTPResponse;
    case 19: return a.FixRFC822;
    case 20: return a.TarpitSender;
    case 21: Value = OrWord(a.DBSQL, ValueString, false); return a.DB;
    default: return false;
  }
}

// Rewrites the whole text from ConditionObjects and Item.Actions and renews Line, Number and
// ActionLineOf on the way; without this call after a change, clicks would be resolved against old
// line numbers. Links are only noted while lines are added and applied at the end, when the text
// no longer changes. The caret then returns to its former offset.
void TContentFilterItemForm::BuildDescription() {
  Description->BeginUpdate();
  const int32_t caret = Description->GetSelStart();
  try {
    Description->SetSelStart(0);
    Description->SetSelLength(0);
    Description->SetSelLink(false);
    Description->Clear();
    FPendingLinks.clear();
    for (size_t i = 0; i < ConditionObjects.size(); ++i) {
      TContentFilterObject& object = *ConditionObjects[i];
      int32_t number = 0;
      std::u16string value;
      DescribeCondition(object.Condition, number, value);
      object.Line = static_cast<int32_t>(i);
      object.Number = number;
      if (number >= 0 && number < kConditionNumbers) {
        const int32_t index = ConditionIndexOf[number];
        if (index < ConditionListBox->ItemCount() && index < static_cast<int32_t>(ConditionNumberAt.size()) &&
            ConditionNumberAt[static_cast<size_t>(index)] == number)
          ConditionListBox->SetChecked(index, true);
      }
      std::u16string line = ConditionConst[number].Text;
      const TContentFilterCondition& c = object.Condition;
      // Built from the inside out: a negated second condition with one left bracket reads
      // connector, "(", "! " and then its text.
      if (c.LogicalNot) line = u"! " + line;
      line = std::u16string(c.BracketsLeft, u'(') + line + std::u16string(c.BracketsRight, u')');
      if (i > 0) line = (c.And ? AndConst : OrConst) + line;
      // NOT is put in front before shortening, so it uses up three of the characters ShortenText
      // keeps.
      if (!value.empty())
        line = FormatIn(line, ShortenText(IsNegativeComparison(c.ContainType) ? u"NOT" + value : value));
      AddDescriptionLine(line);
    }
    for (int32_t& l : ActionLineOf) l = -1;
    int32_t k = 0;
    for (int32_t n = 0; n < kActionNumbers; ++n) AddActionLine(n, k);
    ApplyLinks();
    UpdateSpeedButtons();
    Description->SetSelStart(caret);
    Description->SetSelLength(0);
  } catch (...) {
  }
  Description->EndUpdate();
}

void TContentFilterItemForm::AddActionLine(int32_t Number, int32_t& K) {
  std::u16string value;
  if (!ActionPresent(Number, value)) return;
  std::u16string line = ActionConst[Number].Text;
  ActionLineOf[Number] = K + static_cast<int32_t>(ConditionObjects.size());
  const int32_t index = ActionIndexOf[Number];
  if (index < ActionListBox->ItemCount() && index < static_cast<int32_t>(ActionNumberAt.size()) &&
      ActionNumberAt[static_cast<size_t>(index)] == Number)
    ActionListBox->SetChecked(index, true);
  // The connector between actions cannot be edited, so it is added without its link tags.
  if (K > 0) line = StripLinkTags(AndConst) + line;
  if (!value.empty()) line = FormatIn(line, ShortenText(value));
  AddDescriptionLine(line);
  ++K;
}

// Takes the link tags out of the line and notes where the linked text lands in the whole
// description. Two rounds suffice for the connector and the value. In a line that reads "and size
// 10" without its tags, with "and" and "10" linked, the rounds note start 0, length 3 and start 9,
// length 2.
void TContentFilterItemForm::AddDescriptionLine(std::u16string Line) {
  std::vector<std::pair<size_t, size_t>> links;
  size_t from = 0;
  for (int n = 0; n < 2; ++n) {
    const size_t p = Line.find(u"<a>", from);
    if (p == std::u16string::npos) break;
    // With the opening tag erased first, p is already the link's final position, and the closing
    // tag's position gives the length directly.
    Line.erase(p, 3);
    const size_t e = Line.find(u"</a>", p);
    if (e == std::u16string::npos) break;
    Line.erase(e, 4);
    links.emplace_back(p, e - p);
    from = e;
  }
  // Every added line ends with its line break (one character).
  const int32_t start = Description->GetTextLength();
  Description->AddLine(Line);
  for (const auto& [p, len] : links)
    FPendingLinks += std::to_string(start + static_cast<int32_t>(p)) + ";" + std::to_string(len) + ";";
}

// Reads FPendingLinks as pairs of start and length, each number closed by ";". In "5;7;" the
// separators are at 1 and 3, so the seven characters from offset 5 become a link and reading stops
// at 4, the end. Marking moves the selection, which is why BuildDescription restores the caret
// after this call.
void TContentFilterItemForm::ApplyLinks() {
  size_t at = 0;
  while (at < FPendingLinks.size()) {
    const size_t a = FPendingLinks.find(';', at);
    const size_t b = FPendingLinks.find(';', a + 1);
    if (a == std::string::npos || b == std::string::npos) break;
    const int32_t start = TextToNum(FPendingLinks.substr(at, a - at));
    const int32_t length = TextToNum(FPendingLinks.substr(a + 1, b - a - 1));
    Description->SetSelStart(start);
    Description->SetSelLength(length);
    Description->SetSelLink(true);
    at = b + 1;
  }
  FPendingLinks.clear();
  Description->SetSelStart(0);
  Description->SetSelLength(0);
  Description->SetSelLink(false);
}

int32_t TContentFilterItemForm::LineOfPosition(int32_t Position) { return Description->LineFromChar(Position); }

int32_t TContentFilterItemForm::LineStart(int32_t Line, bool) { return Description->LineIndex(Line); }

bool TContentFilterItemForm::IsActionLine(int32_t Position) {
  return LineOfPosition(Position) >= static_cast<int32_t>(ConditionObjects.size());
}

// A selection over several lines counts as the line it ends on, which is the one a speed button
// then acts on.
int32_t TContentFilterItemForm::CollapseToCaretLine() {
  const int32_t end = Description->GetSelStart() + Description->GetSelLength();
  Description->SetSelStart(end);
  Description->SetSelLength(0);
  return LineOfPosition(end);
}

void TContentFilterItemForm::SetNumberTicked(bool Ticked, int32_t Number, bool IsAction) {
  if (IsAction) {
    TContentFilterActions& a = Item.Actions;
    switch (Number) {
      case 0:
        if (Ticked) {
          a.Reject = true;
        } else {
          // One list item stands for all these outcomes, so unticking clears them all; a flag left
          // set would bring the action back on the next build.
          a.Reject = a.Accept = a.Delete = false;
          a.MarkSpam = 0;
        }
        break;
      case 1: a.ContinueProcessing = !Ticked; break;
      // The ";" makes the action count as on before it has an address, since ActionPresent tests
      // for non-empty text.
      case 2: a.Forward = Ticked ? ";" : ""; break;
      case 3: a.CopyMessage = Ticked; break;
      case 4: a.MoveToFolderSet = Ticked; break;
      case 5: a.CopyToFolderSet = Ticked; break;
      case 6: a.Encrypt = Ticked; break;
      case 7: a.Respond = Ticked; break;
      case 8: a.SendMessage = Ticked; break;
      case 9: a.Header = Ticked; break;
      // For actions held as numbers zero means off, so a tick needs another starting value:
      // priority 3 shows as Normal, a score of 100 as 1.00.
      case 10: a.Priority = Ticked ? 3 : 0; break;
      case 11: a.Flags = Ticked ? 1 : 0; break;
      case 12: a.Score = Ticked ? 100 : 0; break;
      case 13: a.Execute = Ticked; break;
      case 14: a.HeaderFooter = Ticked; break;
      case 15: a.StripAll = Ticked; break;
      case 16: a.Extract = Ticked; break;
      case 17: a.Append = Ticked; break;
      case 18: a.SMTPResponse = Ticked; break;
      case 19: a.FixRFC822 = Ticked; break;
      case 20: a.TarpitSender = Ticked; break;
      case 21: a.DB = Ticked; break;
      default: break;
    }
    return;
  }
  if (Number < 0 || Number >= kConditionNumbers) return;
  if (!Ticked) {
    // Unticking removes all conditions with this number. Going from the end keeps the indexes
    // still to be visited valid after an erase.
    for (size_t i = ConditionObjects.size(); i-- > 0;)
      if (ConditionObjects[i]->Number == Number) ConditionObjects.erase(ConditionObjects.begin() + static_cast<long>(i));
    return;
  }
  auto object = std::make_unique<TContentFilterObject>();
  TContentFilterCondition& c = object->Condition;
  c.ContainType = 8;
  c.And = DefaultAnd;
  c.Expression = kTicked[Number].Expression;
  c.HeaderType = kTicked[Number].HeaderType;
  if (Number == 7) {
    c.ContainType = 10;
    c.Contain = "^3$|^$";
  } else if (Number == 22) {
    // 15 is 1 + 2 + 4 + 8, all four boxes of the violation dialog.
    c.Case = 15;
  }
  object->Number = Number;
  size_t at = ConditionObjects.size();
  if ((GetHeldKeys() & ssCtrl) != 0 && !ConditionObjects.empty()) {
    const int32_t line = LineOfPosition(Description->GetSelStart());
    if (line >= 0 && static_cast<size_t>(line) < at) at = static_cast<size_t>(line);
  }
  ConditionObjects.insert(ConditionObjects.begin() + static_cast<long>(at), std::move(object));
}

void TContentFilterItemForm::ConditionListBoxClickCheck(TObject* Sender) {
  auto* list = dynamic_cast<TCheckListBox*>(Sender);
  if (list == nullptr) return;
  const bool isAction = list->GetTag() == 1;
  const int index = list->GetItemIndex();
  // Items and numbers drift apart once an item is left out, so the clicked index is translated
  // through the table of its own list.
  const std::vector<int32_t>& numbers = isAction ? ActionNumberAt : ConditionNumberAt;
  if (index < 0 || static_cast<size_t>(index) >= numbers.size()) return;
  SetNumberTicked(list->GetChecked(index), numbers[static_cast<size_t>(index)], isAction);
  BuildDescription();
}

void TContentFilterItemForm::ConditionListBoxDblClick(TObject*) {
  const int index = ConditionListBox->GetItemIndex();
  if (index < 0 || static_cast<size_t>(index) >= ConditionNumberAt.size()) return;
  const int32_t number = ConditionNumberAt[static_cast<size_t>(index)];
  // An unticked number gets its first condition by being ticked; a ticked one one more.
  if (!ConditionListBox->GetChecked(index)) ConditionListBox->SetChecked(index, true);
  SetNumberTicked(true, number, false);
  BuildDescription();
}

// Judges by the line the selection ends on, as CollapseToCaretLine does, so the buttons match what
// a click would act on.
void TContentFilterItemForm::UpdateSpeedButtons() {
  const int32_t line = LineOfPosition(Description->GetSelStart() + Description->GetSelLength());
  const int32_t n = static_cast<int32_t>(ConditionObjects.size());
  if (line >= n) {
    UpButton->SetEnabled(false);
    DownButton->SetEnabled(false);
    NotButton->SetEnabled(false);
    RoundLButton->SetEnabled(false);
    RoundRButton->SetEnabled(false);
    bool exists = false;
    for (int32_t l : ActionLineOf) exists = exists || l == line;
    ConditionDeleteButton->SetEnabled(exists);
    return;
  }
  UpButton->SetEnabled(n > 0 && line > 0);
  DownButton->SetEnabled(n > 0 && line < n - 1);
  ConditionDeleteButton->SetEnabled(n > 0);
  NotButton->SetEnabled(n > 0);
  RoundLButton->SetEnabled(n > 0);
  RoundRButton->SetEnabled(n > 0);
}

void TContentFilterItemForm::UpButtonClick(TObject* Sender) {
  const int32_t line = CollapseToCaretLine();
  const int32_t n = static_cast<int32_t>(ConditionObjects.size());
  if (n == 0 || line >= n) return;
  const int32_t column = Description->GetSelStart() - LineStart(line, true);
  const bool down = dynamic_cast<TComponent*>(Sender) != nullptr && dynamic_cast<TComponent*>(Sender)->GetTag() == 1;
  const int32_t other = down ? line + 1 : line - 1;
  if (other < 0 || other >= n) return;
  // The connector travels with its condition. At the top it is not shown, but it is kept and
  // returns when the condition moves down again.
  std::swap(ConditionObjects[static_cast<size_t>(line)], ConditionObjects[static_cast<size_t>(other)]);
  BuildDescription();
  const int32_t start = LineStart(other, true);
  const int32_t next = LineStart(other + 1, true);
  // The line's length without its break, which limits the column. A line starting at 10 with the
  // next at 25 has 14 characters, so a caret from column 20 lands on 14. With no next line, the
  // end of the text plus one takes its place.
  const int32_t length = (next < 0 ? Description->GetTextLength() + 1 : next) - start - 1;
  Description->SetSelStart(start + std::min(column, std::max(length, 0)));
  Description->SetSelLength(0);
  UpdateSpeedButtons();
}

// An action line is looked up in ActionLineOf and switched off in Item.Actions; a condition is
// erased alone, leaving others of its number. Ticks are cleared here because BuildDescription does
// not do so.
void TContentFilterItemForm::ConditionDeleteButtonClick(TObject*) {
  const int32_t line = CollapseToCaretLine();
  const int32_t n = static_cast<int32_t>(ConditionObjects.size());
  if (line >= n) {
    for (int32_t number = 0; number < kActionNumbers; ++number) {
      if (ActionLineOf[number] != line) continue;
      const int32_t index = ActionIndexOf[number];
      if (index < ActionListBox->ItemCount() && static_cast<size_t>(index) < ActionNumberAt.size() &&
          ActionNumberAt[static_cast<size_t>(index)] == number) {
        ActionListBox->SetChecked(index, false);
        ActionListBox->SetItemIndex(index);
      }
      SetNumberTicked(false, number, true);
      break;
    }
  } else if (line >= 0) {
    const int32_t number = ConditionObjects[static_cast<size_t>(line)]->Number;
    ConditionObjects.erase(ConditionObjects.begin() + line);
    // With two conditions of one number, the first delete leaves the tick and the second clears
    // it.
    bool left = false;
    for (const auto& o : ConditionObjects) left = left || o->Number == number;
    const int32_t index = number >= 0 && number < kConditionNumbers ? ConditionIndexOf[number] : -1;
    if (!left && index >= 0 && index < ConditionListBox->ItemCount()) ConditionListBox->SetChecked(index, false);
  }
  BuildDescription();
}

void TContentFilterItemForm::RoundLButtonClick(TObject* Sender) {
  const int32_t line = CollapseToCaretLine();
  if (line < 0 || line >= static_cast<int32_t>(ConditionObjects.size())) return;
  TContentFilterCondition& c = ConditionObjects[static_cast<size_t>(line)]->Condition;
  const bool right = dynamic_cast<TComponent*>(Sender) != nullptr && dynamic_cast<TComponent*>(Sender)->GetTag() == 1;
  const bool takeAway = (GetHeldKeys() & (ssCtrl | ssAlt)) != 0;
  uint16_t& count = right ? c.BracketsRight : c.BracketsLeft;
  const int32_t caret = Description->GetSelStart();
  if (takeAway) {
    if (count > 0) --count;
  } else {
    ++count;
  }
  BuildDescription();
  // A new left bracket makes the text before the caret one character longer, so the caret moves
  // along; a right bracket is added behind the condition.
  Description->SetSelStart(!right && !takeAway ? caret + 1 : caret);
  Description->SetSelLength(0);
  UpdateSpeedButtons();
}

void TContentFilterItemForm::NotButtonClick(TObject*) {
  const int32_t caret = Description->GetSelStart() + Description->GetSelLength();
  const int32_t line = CollapseToCaretLine();
  if (line < 0 || line >= static_cast<int32_t>(ConditionObjects.size())) return;
  TContentFilterCondition& c = ConditionObjects[static_cast<size_t>(line)]->Condition;
  c.LogicalNot = !c.LogicalNot;
  BuildDescription();
  Description->SetSelStart(caret);
  Description->SetSelLength(0);
}

// Works out what the link stands for and posts the edit instead of opening a dialog here, since
// the edit rebuilds the text while the control would still be inside its click event.
void TContentFilterItemForm::LinkClicked(TObject*, int cpMin, int cpMax, const std::u16string& lpstrText) {
  const int32_t line = LineOfPosition(cpMin);
  const int32_t n = static_cast<int32_t>(ConditionObjects.size());
  if (line >= n) {
    for (int32_t number = 0; number < kActionNumbers; ++number)
      if (ActionLineOf[number] == line) {
        PostMessage(Handle(), WM_EDITITEM, 3, number);
        return;
      }
    return;
  }
  // The first condition has no connector: a value "and" or "or" there is a value.
  if (line > 0 && (lpstrText == hlAnd || lpstrText == hlOr)) {
    // The word alone does not decide, since a value can also be "and". The link counts as the
    // connector only if the line's first such word lies inside the clicked range: with the word at
    // offset 0, position 1 fits a link from 0 to 3, but not a value linked from 12 to 15.
    const int32_t start = LineStart(line, true);
    const std::u16string text = Description->GetLine(line);
    const size_t at = text.find(lpstrText);
    if (at != std::u16string::npos) {
      const int32_t position = static_cast<int32_t>(at) + 1;  // 1-based in the line
      if (position >= cpMin - start && position <= cpMax - start) {
        PostMessage(Handle(), WM_EDITITEM, 2, line);
        return;
      }
    }
  }
  PostMessage(Handle(), WM_EDITITEM, 1, line);
}

// WParam picks the task; LParam carries the condition's index, or for 3 the action number.
void TContentFilterItemForm::WMEditItem(TMessage& Message) {
  switch (Message.WParam) {
    case 0: UpdateSpeedButtons(); break;
    case 1: EditCondition(static_cast<int32_t>(Message.LParam), false); break;
    case 2: EditCondition(static_cast<int32_t>(Message.LParam), true); break;
    case 3: EditAction(static_cast<int32_t>(Message.LParam)); break;
    default: break;
  }
  try {
    if (GetVisible() && !Description->Focused() && Description->CanFocus()) Description->SetFocus();
  } catch (...) {
  }
}

// Works on a copy put back at the end, so an exception from a dialog leaves the condition as it
// was. After Cancel the built-in dialogs hand the copy back unchanged.
void TContentFilterItemForm::EditCondition(int32_t Index, bool AndOr) {
  if (Index < 0 || Index >= static_cast<int32_t>(ConditionObjects.size())) return;
  TContentFilterObject& object = *ConditionObjects[static_cast<size_t>(Index)];
  TContentFilterCondition copy = object.Condition;
  const TEditorDialogHooks& h = EditorDialogHooks();
  if (AndOr) {
    const bool ok = h.EditAndOr ? h.EditAndOr(copy.And) : EditConditionValue(copy, true, RulesMode);
    if (ok) DefaultAnd = copy.And;
  } else {
    int32_t number = object.Number;
    std::u16string value;
    DescribeCondition(copy, number, value);
    // Expressions 1 and 3 open no value dialog; the click then only rebuilds the text.
    const bool hasDialog = !(copy.Expression == 1 || copy.Expression == 3);
    if (hasDialog) {
      if (h.EditCondition)
        h.EditCondition(number, copy, RulesMode);
      else
        EditConditionValue(copy, false, RulesMode);
    }
  }
  object.Condition = copy;
  BuildDescription();
  Description->SetSelLength(0);
}

void TContentFilterItemForm::EditAction(int32_t Number) {
  // Plain on/off actions with no value to edit.
  switch (Number) {
    case 1: case 6: case 15: case 19: case 20: return;
    default: break;
  }
  const TEditorDialogHooks& h = EditorDialogHooks();
  if (h.EditAction)
    h.EditAction(Number, Item.Actions, RulesMode, Account, FilePath);
  else
    EditActionValue(Number, Item.Actions, RulesMode, Account, FilePath);
  BuildDescription();
  Description->SetSelLength(0);
}

// Drops the tags but keeps the text between them, for places that show no links, such as the check
// lists.
std::u16string TContentFilterItemForm::StripLinkTags(const std::u16string& Text) {
  std::u16string result = Text;
  for (const char16_t* tag : {u"<a>", u"</a>"}) {
    const std::u16string t(tag);
    for (size_t at = result.find(t); at != std::u16string::npos; at = result.find(t, at)) result.erase(at, t.size());
  }
  return result;
}

// Shortens for display only: forty letters become the first 32 and " ...".
std::u16string TContentFilterItemForm::ShortenText(const std::u16string& Text) {
  constexpr size_t kShown = 32;
  if (Text.size() <= kShown) return Text;
  size_t cut = kShown;
  // Never between the two halves of a surrogate pair.
  if (Text[cut - 1] >= 0xD800 && Text[cut - 1] <= 0xDBFF) ++cut;
  // Taking in the second half of a pair can reach the end of the text; nothing is cut then, so no
  // dots are added.
  if (cut >= Text.size()) return Text;
  return Text.substr(0, cut) + u" ...";
}

// Lets the form be created by its class name, so this has to run before anything asks for it that
// way.
void RegisterContentFilterItemForm() {
  RegisterFormClass("TContentFilterItemForm",
                    [](TComponent* Owner) -> TForm* { return new TContentFilterItemForm(Owner); });
}

}  // namespace qz
