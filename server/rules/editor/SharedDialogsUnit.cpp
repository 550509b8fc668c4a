/*
 * Holds three dialogs that serve both conditions and actions: message priority, executable, and a
 * general input form. Their Edit methods load the rule's field, run the form modally and write
 * back only on OK. Between these steps the value is kept in the controls and in form members,
 * which the show and close handlers read and set. The forms are reused, so each call has to set up
 * or reset what an earlier one left. The "..." buttons depend on services reached through
 * ConsoleHooks.
 */
#include "server/rules/editor/SharedDialogsUnit.h"

#include "base/NumberUnit.h"
#include "base/SystemUnit.h"
#include "platform/win/CodePage.h"
#include "server/rules/BWUnit.h"
#include "server/rules/ConsoleTextUnit.h"
#include "server/rules/editor/ConditionDialogsUnit.h"
#include "server/rules/editor/ConsoleHooksUnit.h"
#include "server/rules/editor/DialogParts.h"

namespace qz {

using namespace platform;

// Null until a form is constructed. Each constructor enters its form here, and the destructor
// clears the pointer only if it still names that form.
TContentPriorityForm* ContentPriorityForm = nullptr;
TContentExecutableForm* ContentExecutableForm = nullptr;
TInputFieldsForm* InputFieldsForm = nullptr;

// ---- Message Priority ------------------------------------------------------------------------------
TContentPriorityForm::TContentPriorityForm(TComponent* Owner)
    : TRuleDialog(Owner, "ContentPriorityForm", u"Message Priority") {
  PriorityGroup = MakePart<TTntGroupBox>(this, "PriorityGroup", this, u"Priority");
  PriorityLabel = MakePart<TTntLabel>(this, "PriorityLabel", PriorityGroup, u"Priority:");
  PriorityList = MakePart<TTntComboBox>(this, "PriorityList", PriorityGroup);
  PriorityList->SetStyle(csDropDownList);
  // The order matters: IndexOf and FormClose treat item 0 as priority 1 and so on up to item 4 as
  // priority 5.
  PriorityList->SetItemsText(u"Highest\r\nHigh\r\nNormal\r\nLow\r\nLowest");
  OnShow = [this](TObject* S) { FormShow(S); };
  OnClose = [this](TObject* S, TCloseAction& Action) { FormClose(S, Action); };
  NotifyLoaded(*this);
  ContentPriorityForm = this;
}

TContentPriorityForm::~TContentPriorityForm() {
  if (ContentPriorityForm == this) ContentPriorityForm = nullptr;
}

int TContentPriorityForm::IndexOf(int32_t Priority) {
  switch (Priority) {
    case 1:
      return 0;
    case 2:
      return 1;
    case 4:
      return 3;
    case 5:
      return 4;
    default:
      // Covers 3 and every value outside 1 to 5, so an unknown or unset priority is shown as
      // Normal.
      return 2;
  }
}

bool TContentPriorityForm::EditCondition(TContentFilterCondition& Condition) {
  // The member carries the value through the dialog: FormShow selects its item and FormClose
  // replaces it with the choice. A stored "2" selects item 1, High, and comes back as 2.
  Priority = TextToNum(Condition.Contain);
  if (ShowModal() != mrOk) return false;
  if (Priority == 3) {
    // The pattern matches "3" or an empty text, so a missing priority counts as Normal. Comparison
    // types 10 and 11 are kept; of the others, negative ones become 11 and the rest 10, so the
    // sense of the condition survives.
    Condition.Contain = "^3$|^$";
    // The pattern is a regular expression: a comparison of another kind
    // would look for it literally.
    if (Condition.ContainType != 10 && Condition.ContainType != 11)
      Condition.ContainType = IsNegativeComparison(Condition.ContainType) ? 11 : 10;
  } else {
    // The other priorities are stored as a plain digit, and the comparison type stays as it was.
    Condition.Contain = std::to_string(Priority);
  }
  return true;
}

bool TContentPriorityForm::EditAction(TContentFilterActions& Actions) {
  Priority = Actions.Priority;
  if (ShowModal() != mrOk) return false;
  // An action holds the number itself, so Normal is stored as 3 and needs no pattern.
  Actions.Priority = Priority;
  return true;
}

void TContentPriorityForm::FormShow(TObject*) {
  PriorityList->SetItemIndex(IndexOf(Priority));
  if (PriorityList->CanFocus()) PriorityList->SetFocus();
}

// The reverse of IndexOf: items 0 to 4 give 1 to 5. It also runs on Cancel, but the callers then
// return before using Priority.
void TContentPriorityForm::FormClose(TObject*, TCloseAction&) { Priority = PriorityList->GetItemIndex() + 1; }

// ---- Executable ------------------------------------------------------------------------------------
TContentExecutableForm::TContentExecutableForm(TComponent* Owner)
    : TRuleDialog(Owner, "ContentExecutableForm", u"Executable") {
  ExecLabel = MakePart<TTntLabel>(this, "ExecLabel", this, u"Executable:");
  ExecutableEdit = MakePart<TTntEdit>(this, "ExecutableEdit", this);
  // This limits characters, while a stored value is limited in bytes. 255 non-ASCII characters
  // take more than 255 bytes in UTF-8, so StoredText may still cut the text.
  ExecutableEdit->SetMaxLength(kValueLimit);
  ApplicationButton = MakePart<TTntButton>(this, "ApplicationButton", this, u"...");
  ApplicationButton->OnClick = [this](TObject* S) { ApplicationButtonClick(S); };
  ExecTypeL = MakePart<TTntLabel>(this, "ExecTypeL", this, u"Type:");
  ExecType = MakePart<TTntComboBox>(this, "ExecType", this);
  ExecType->SetStyle(csDropDownList);
  ExecType->SetItemsText(u"Executable\r\nStdCall Library\r\nCdecl Library\r\nURL");
  ExecType->SetItemIndex(0);
  // Lets StoreExecutable tell a type the user chose from a selection that was merely left
  // standing.
  ExecType->OnSelect = [this](TObject*) { FPicked = true; };
  OnShow = [this](TObject* S) { FormShow(S); };
  NotifyLoaded(*this);
  ContentExecutableForm = this;
}

TContentExecutableForm::~TContentExecutableForm() {
  if (ContentExecutableForm == this) ContentExecutableForm = nullptr;
}

// The list order is not the order of the codes: codes 0, 1, 2 and 3 are items 1, 2, 0 and 3. For
// any other code -1 says that the list has no item for it.
int TContentExecutableForm::IndexOfCode(uint8_t Code) {
  switch (Code) {
    case 0:
      return 1;
    case 1:
      return 2;
    case 2:
      return 0;
    case 3:
      return 3;
    default:
      return -1;
  }
}

// The inverse of IndexOfCode. Item 0 and any index outside the list, such as -1 for no selection,
// give code 2.
uint8_t TContentExecutableForm::CodeOfIndex(int Index) {
  switch (Index) {
    case 1:
      return 0;
    case 2:
      return 1;
    case 3:
      return 3;
    default:
      return 2;
  }
}

void TContentExecutableForm::LoadExecutable(const std::string& Command, TValueCoding Coding, uint8_t Code) {
  LoadText(*ExecutableEdit, Command, Coding);
  FLoadedCode = Code;
  FPicked = false;
  // With an unknown code the list keeps the selection it had; FLoadedCode remembers the real
  // value.
  if (IndexOfCode(Code) >= 0) ExecType->SetItemIndex(IndexOfCode(Code));
}

// Suppose the loaded code was 7, which has no item. If the user picks nothing, 7 is stored again;
// if the user picks "Cdecl Library", item 2, the code becomes 1.
void TContentExecutableForm::StoreExecutable(std::string& Command, TValueCoding Coding, uint8_t& Code,
                                             bool RulesMode) const {
  Command = StoredText(*ExecutableEdit, Coding, RulesMode);
  // A code the list does not show stays unless the user picked a type.
  Code = IndexOfCode(FLoadedCode) < 0 && !FPicked ? FLoadedCode : CodeOfIndex(ExecType->GetItemIndex());
}

bool TContentExecutableForm::EditCondition(TContentFilterCondition& Condition, bool RulesMode) {
  // A condition keeps the type code in the low byte of MessageSize, so 258 is read as code 2.
  LoadExecutable(Condition.Contain, vcUtf8, static_cast<uint8_t>(Condition.MessageSize & 0xFF));
  if (ShowModal() != mrOk) return false;
  // MessageSize cannot be bound to the uint8_t reference, so the code goes through a local. On OK
  // it replaces the whole of MessageSize, not just the low byte.
  uint8_t code = 0;
  StoreExecutable(Condition.Contain, vcUtf8, code, RulesMode);
  Condition.MessageSize = code;
  return true;
}

bool TContentExecutableForm::EditAction(TContentFilterActions& Actions, bool RulesMode) {
  // Here the command is in the 8-bit code page, whereas a condition holds it in UTF-8, so the load
  // and the store have to name the same coding.
  LoadExecutable(Actions.ExecuteFilter, vcAnsi, Actions.ExternalFilterType);
  if (ShowModal() != mrOk) return false;
  StoreExecutable(Actions.ExecuteFilter, vcAnsi, Actions.ExternalFilterType, RulesMode);
  return true;
}

void TContentExecutableForm::FormShow(TObject*) {
  // Browsing needs both a console and a filled OpenFile slot; without them the path can still be
  // typed.
  ApplicationButton->SetEnabled(ConsolePresent() && ConsoleHooks().OpenFile);
  FocusEdit(*ExecutableEdit);
}

void TContentExecutableForm::ApplicationButtonClick(TObject*) {
  const TConsoleHooks& h = ConsoleHooks();
  if (!ConsolePresent() || !h.OpenFile) return;
  std::string fileName;
  // The name arrives as UTF-8 whatever coding the value has. It is set without LoadText, so
  // StoredText handles it like typed text and converts it on OK.
  if (h.OpenFile(fileName)) ExecutableEdit->SetText(Utf8ToWide(fileName));
}

// ---- Input -----------------------------------------------------------------------------------------
namespace {
// These masks decide whether a button is visible at all. FormShow decides separately whether it is
// enabled, from the services present.
constexpr int32_t kItemButtonBits = ifItemAccount1 | ifItemAccount4 | ifItemFolder | ifItemFile | ifItemAccount2 |
                                    ifItemDatabase;
constexpr int32_t kValueButtonBits = ifValueAccount1 | ifValueAccount2 | ifValueAccount4 | ifValueFolder |
                                     ifValueFile;
constexpr int kRowWidth = 240;
constexpr int kButtonWidth = 25;
// Where the folder dialog opened last.
std::string LastFolder;

}  // namespace

TInputFieldsForm::TInputFieldsForm(TComponent* Owner) : TRuleDialog(Owner, "InputFieldsForm", u"Input") {
  InputGroup = MakePart<TTntGroupBox>(this, "InputGroup", this, u"Input");
  ItemLabel = MakePart<TTntLabel>(this, "ItemLabel", InputGroup);
  ItemLabel->SetBounds(8, 16, kRowWidth, 13);
  ItemEdit = MakePart<TTntEdit>(this, "ItemEdit", InputGroup);
  ItemEdit->SetBounds(8, 32, kRowWidth, 21);
  ItemEdit->SetMaxLength(kValueLimit);
  ItemButton = MakePart<TTntButton>(this, "ItemButton", InputGroup, u"...");
  // The button covers the right end of the row, from 223 to 248; Execute narrows the edit when the
  // button is visible.
  ItemButton->SetBounds(8 + kRowWidth - kButtonWidth, 32, kButtonWidth, 21);
  ValueLabel = MakePart<TTntLabel>(this, "ValueLabel", InputGroup);
  ValueLabel->SetBounds(8, 60, kRowWidth, 13);
  ValueEdit = MakePart<TTntEdit>(this, "ValueEdit", InputGroup);
  ValueEdit->SetBounds(8, 76, kRowWidth, 21);
  ValueEdit->SetMaxLength(kValueLimit);
  ValueButton = MakePart<TTntButton>(this, "ValueButton", InputGroup, u"...");
  ValueButton->SetBounds(8 + kRowWidth - kButtonWidth, 76, kButtonWidth, 21);
  // Both buttons run ItemButtonClick, which knows the value row's button by this tag.
  ValueButton->SetTag(1);
  SelectLabel = MakePart<TTntLabel>(this, "SelectLabel", InputGroup);
  SelectLabel->SetBounds(8, 104, kRowWidth, 13);
  SelectList = MakePart<TTntComboBox>(this, "SelectList", InputGroup);
  SelectList->SetStyle(csDropDownList);
  SelectList->SetBounds(8, 120, kRowWidth, 21);
  CheckBox = MakePart<TTntCheckBox>(this, "CheckBox", InputGroup);
  CheckBox->SetBounds(8, 148, kRowWidth, 17);
  ItemButton->OnClick = [this](TObject* S) { ItemButtonClick(S); };
  ValueButton->OnClick = [this](TObject* S) { ItemButtonClick(S); };
  OnShow = [this](TObject* S) { FormShow(S); };
  OnClose = [this](TObject* S, TCloseAction& Action) { FormClose(S, Action); };
  NotifyLoaded(*this);
  InputFieldsForm = this;
}

TInputFieldsForm::~TInputFieldsForm() {
  if (InputFieldsForm == this) InputFieldsForm = nullptr;
}

// Extra and Data have two uses: with ifShowCheck they are the check box's caption and state, with
// ifShowSelect the list's label and its lines. Item, Value and SelectIndex are changed only on OK.
bool TInputFieldsForm::Execute(std::string& Item, std::string& Value, const std::u16string& Caption,
                               const std::u16string& ItemLabelText, const std::u16string& ValueLabelText,
                               int32_t Flags, const std::u16string& Extra, const std::string& Data,
                               int32_t& SelectIndex, TValueCoding Coding, bool RulesMode) {
  // Kept in a member because FormShow and ItemButtonClick need the flags while the dialog is open.
  FFlags = Flags;
  LoadText(*ItemEdit, Item, Coding);
  LoadText(*ValueEdit, Value, Coding);
  SetCaption(Caption);
  InputGroup->SetCaption(Caption);
  ItemLabel->SetCaption(ItemLabelText + u":");
  ValueLabel->SetCaption(ValueLabelText + u":");

  const bool valueRow = (Flags & ifHideValue) == 0;
  const bool selectRow = (Flags & ifShowSelect) != 0;
  ValueLabel->SetVisible(valueRow);
  ValueEdit->SetVisible(valueRow);
  SelectLabel->SetVisible(selectRow);
  SelectList->SetVisible(selectRow);
  ItemButton->SetVisible((Flags & kItemButtonBits) != 0);
  ValueButton->SetVisible(valueRow && (Flags & kValueButtonBits) != 0);
  // The list's width is never changed here, so it serves as the full row width. Measuring the
  // edits themselves would make them narrower with each call; this way an edit is 240 wide, or 215
  // beside a button.
  const int width = SelectList->GetWidth();
  ItemEdit->SetWidth(width - (ItemButton->GetVisible() ? kButtonWidth : 0));
  ValueEdit->SetWidth(width - (ValueButton->GetVisible() ? kButtonWidth : 0));
  // Set on each call, with 0 for plain text, so that a password row does not stay masked for the
  // next use of the form.
  ValueEdit->SetPasswordChar((Flags & ifValuePassword) ? u'*' : 0);
  ItemEdit->SetPasswordChar((Flags & ifItemPassword) ? u'*' : 0);
  CheckBox->SetVisible((Flags & ifShowCheck) != 0);
  if (CheckBox->GetVisible()) {
    CheckBox->SetCaption(Extra);
    CheckBox->SetChecked(TextToNum(Data) != 0);
  }
  // The select row moves into the value row's place for this call.
  const int selectLabelTop = SelectLabel->GetTop();
  const int selectListTop = SelectList->GetTop();
  if (selectRow) {
    SelectList->SetItemsText(AnsiToWide(Data));
    SelectList->SetItemIndex(SelectIndex);
    SelectLabel->SetCaption(Extra + u":");
    // The label moves from 104 to 60 and the list from 120 to 76, which closes the gap the hidden
    // value row leaves.
    if (!valueRow) {
      SelectLabel->SetTop(ValueLabel->GetTop());
      SelectList->SetTop(ValueEdit->GetTop());
    }
  }
  int result = mrCancel;
  try {
    result = ShowModal();
  } catch (...) {
    // The form outlives the call, so the layout and the check are restored on an exception too
    // before it goes on to the caller.
    SelectLabel->SetTop(selectLabelTop);
    SelectList->SetTop(selectListTop);
    FItemCheck = icNone;
    throw;
  }
  SelectLabel->SetTop(selectLabelTop);
  SelectList->SetTop(selectListTop);
  // FormClose has done its check within ShowModal. The kind is cleared now because callers that
  // need no check do not set it.
  FItemCheck = icNone;
  if (result != mrOk) return false;
  Item = StoredText(*ItemEdit, Coding, RulesMode);
  // A hidden value row leaves the caller's Value untouched.
  if (valueRow) Value = StoredText(*ValueEdit, Coding, RulesMode);
  if (selectRow) SelectIndex = SelectList->GetItemIndex();
  return true;
}

bool TInputFieldsForm::EditCondition(TContentFilterCondition& Condition, bool RulesMode) {
  // select and none only fill the reference parameters of Execute that these one- and two-field
  // uses do not need.
  int32_t select = 0;
  std::string none;
  if (Condition.HeaderType == 29)
    return Execute(Condition.Contain, none, WebValue, WebValue, u"", ifHideValue, u"", "", select, vcUtf8, RulesMode);
  if (Condition.Expression == 5)
    return Execute(Condition.DummyString, none, RBLCaption, RBLLabel, u"", ifHideValue, u"", "", select, vcUtf8,
                   RulesMode);
  // The connection is held in Contain and the query in DummyString, so this is the one condition
  // here that shows the value row.
  if (Condition.Expression == 11)
    return Execute(Condition.Contain, Condition.DummyString, cDBConnection, cDBConnection, cQueryString,
                   ifItemDatabase, u"", "", select, vcUtf8, RulesMode);
  return false;
}

bool TInputFieldsForm::EditAction(int32_t Action, TContentFilterActions& Actions, bool RulesMode) {
  int32_t select = 0;
  std::string none;
  switch (Action) {
    case 2: {
      // A lone ";" stands for an empty forward address. It is shown as an empty edit, and an empty
      // result is written back as ";".
      std::string item = Actions.Forward == ";" ? std::string() : Actions.Forward;
      // Has to be set before Execute, which clears it on its way out; FormClose uses it to check
      // the entry on OK.
      FItemCheck = icAddress;
      if (!Execute(item, none, EmailCaption, EmailLabel, u"", ifHideValue | ifItemAccount2, u"", "", select, vcUtf8,
                   RulesMode))
        return false;
      Actions.Forward = item.empty() ? ";" : item;
      return true;
    }
    case 3:
      FItemCheck = icAddress;
      return Execute(Actions.CopyMessageTo, none, EmailCaption, EmailLabel, u"", ifHideValue | ifItemAccount2, u"",
                     "", select, vcUtf8, RulesMode);
    case 12: {
      // Edited as text in a local, so Actions.Score changes only after the result has been parsed.
      std::string item = HundredthsToText(Actions.Score);
      FItemCheck = icScore;
      if (!Execute(item, none, HitsCaption, HitsLabel, u"", ifHideValue, u"", "", select, vcAnsi, RulesMode))
        return false;
      int32_t score = 0;
      // If the text does not parse, the old score stays.
      if (ScoreToHundredths(item, score)) Actions.Score = score;
      return true;
    }
    case 18:
      return Execute(Actions.SMTPMessage, none, SMTPCaption, SMTPLabel, u"", ifHideValue, u"", "", select, vcUtf8,
                     RulesMode);
    case 21:
      // Both strings are in the 8-bit code page here, while the same pair in a condition is stored
      // as UTF-8.
      return Execute(Actions.DBConn, Actions.DBSQL, cDBConnection, cDBConnection, cQueryString, ifItemDatabase, u"",
                     "", select, vcAnsi, RulesMode);
    default:
      return false;
  }
}

void TInputFieldsForm::FormShow(TObject*) {
  // A button whose console services are all absent is disabled.
  const TConsoleHooks& h = ConsoleHooks();
  const bool console = ConsolePresent();
  // True when the row's flags ask for at least one service whose slot is filled. A bit passed as 0
  // never matches, which is how the value row leaves out the database service.
  auto serviceThere = [&](int32_t fileBit, int32_t folderBit, int32_t accountBits, int32_t databaseBit) {
    if (!console) return false;
    return ((FFlags & fileBit) && h.OpenFile) || ((FFlags & folderBit) && h.BrowseFolder) ||
           ((FFlags & accountBits) && h.SelectItem) || ((FFlags & databaseBit) && h.EditConnection);
  };
  ItemButton->SetEnabled(serviceThere(ifItemFile, ifItemFolder, ifItemAccount1 | ifItemAccount2 | ifItemAccount4,
                                      ifItemDatabase));
  ValueButton->SetEnabled(serviceThere(ifValueFile, ifValueFolder, ifValueAccount1 | ifValueAccount2 |
                                       ifValueAccount4, 0));
  FocusEdit(*ItemEdit);
}

// Runs each service that the row's flags ask for and whose slot is filled, in the order file,
// folder, account, database. If several give a result, the last one stays in the edit.
void TInputFieldsForm::ItemButtonClick(TObject* Sender) {
  if (!ConsolePresent()) return;
  const TConsoleHooks& h = ConsoleHooks();
  auto* button = dynamic_cast<TComponent*>(Sender);
  const bool isValue = button && button->GetTag() == 1;
  TTntEdit* edit = isValue ? ValueEdit : ItemEdit;
  const int32_t fileBit = isValue ? ifValueFile : ifItemFile;
  const int32_t folderBit = isValue ? ifValueFolder : ifItemFolder;
  // Joins the separate row flags into the mask 1, 2, 4 that SelectItem takes; a row with only
  // ifItemAccount2 passes 2.
  uint8_t accountFlags = 0;
  if (FFlags & (isValue ? ifValueAccount1 : ifItemAccount1)) accountFlags |= 1;
  if (FFlags & (isValue ? ifValueAccount2 : ifItemAccount2)) accountFlags |= 2;
  if (FFlags & (isValue ? ifValueAccount4 : ifItemAccount4)) accountFlags |= 4;
  // Read once before any service runs, so SelectItem and EditConnection start from the text as it
  // was at the click.
  const std::string text = WideToUtf8(edit->GetText());
  // An empty result leaves the edit's text in place.
  auto put = [edit](const std::string& result) {
    if (!result.empty()) edit->SetText(Utf8ToWide(result));
  };
  if ((FFlags & fileBit) && h.OpenFile) {
    std::string fileName;
    if (h.OpenFile(fileName)) put(fileName);
  }
  if ((FFlags & folderBit) && h.BrowseFolder) {
    // A copy, so that a cancelled browse does not change the folder remembered for next time.
    std::string folder = LastFolder;
    if (h.BrowseFolder(this, folder)) {
      LastFolder = folder;
      put(NormalizePath(folder, true, false));
    }
  }
  if (accountFlags && h.SelectItem) {
    std::string result;
    if (h.SelectItem("", text, result, accountFlags, true)) put(result);
  }
  if (!isValue && (FFlags & ifItemDatabase) && h.EditConnection) {
    std::string connection = text;
    if (h.EditConnection(connection)) put(connection);
  }
}

void TInputFieldsForm::FormClose(TObject*, TCloseAction& Action) {
  // Cancel and Escape close without a check, as do uses that set no kind of check.
  if (FItemCheck == icNone || GetModalResult() != mrOk) return;
  // The line Execute stores.
  const std::u16string item = FirstLine(ItemEdit->GetText());
  int32_t score = 0;
  // A valid entry returns with Action unchanged, and the dialog goes on closing.
  if (FItemCheck == icScore ? ScoreToHundredths(WideToAnsi(item), score) : NamesAnAddress(item)) return;
  // caNone keeps the dialog open, and the edit is focused with its text selected so the entry can
  // be corrected.
  Action = caNone;
  FocusEdit(*ItemEdit);
}

}  // namespace qz
