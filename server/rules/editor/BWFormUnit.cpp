/*
 * Shows a rules text file as a list with check boxes and lets the user add, edit, delete, reorder,
 * enable and disable its lines, either as a modal window or inside a host control. Open picks the
 * file and the mode, Reload reads it into RulesText, and FillList makes one row for each non-blank
 * line. RulesText is the master copy: the handlers find a row's line through LineOfRow, change the
 * text and the row together, and then call Save. A line can depend on the level set by lines above
 * it, so text is read from the top with a running level.
 */
#include "server/rules/editor/BWFormUnit.h"

#include "base/StringUnit.h"
#include "base/SystemUnit.h"
#include "platform/forms/FormFactory.h"
#include "platform/forms/MessageBoxes.h"
#include "server/rules/editor/ConsoleHooksUnit.h"
#include "server/rules/editor/ContentFilterItemUnit.h"
#include "server/rules/editor/DialogParts.h"

namespace qz {

using namespace platform;

TBWForm* BWForm = nullptr;

namespace {

// The byte offset at which line Index (LF-cut) begins; the text's end past the last.
size_t LineOffset(const std::string& Text, int32_t Index) {
  size_t at = 0;
  for (int32_t i = 0; i < Index; ++i) {
    const size_t lf = Text.find('\n', at);
    if (lf == std::string::npos) return Text.size();
    at = lf + 1;
  }
  return at;
}

// Actions 1 and 4 share an image, as do 3 and 5; an action above 5 gets -1.
int32_t ImageOfAction(uint8_t Action) {
  switch (Action) {
    case 0: return 27;
    case 1: case 4: return 28;
    case 2: return 29;
    case 3: case 5: return 30;
    default: return -1;
  }
}

// Where a line's flags lie: Open at "(" and Close at ")"; False for a line
// without an action prefix "N(...):" or "N:".
bool FindPrefix(const std::string& Line, bool& HasFlags, size_t& Open, size_t& Close) {
  // Open and Close may be used only when the result is True and HasFlags is set. "2:abc" gives
  // True without flags, "2(Y):abc" gives Open 1 and Close 3, and "(" without a ")" gives False.
  HasFlags = false;
  Open = Close = 0;
  // At least three characters are needed, so a bare "0:" does not count as a prefix here.
  if (Line.size() < 3 || Line[0] < '0' || Line[0] > '5') return false;
  if (Line[1] == ':') return true;
  if (Line[1] != '(') return false;
  Close = Line.find(')');
  if (Close == std::string::npos) return false;
  HasFlags = true;
  Open = 1;
  return true;
}

// The items of a flags text, untrimmed, in order.
std::vector<std::string> FlagItems(const std::string& Flags) {
  // The result has at least one item: an empty text gives one empty string, and "A, B" gives "A"
  // and " B". Spaces are kept so that a rewritten line keeps its spacing; callers trim a copy to
  // test an item.
  std::vector<std::string> items;
  size_t start = 0;
  while (start <= Flags.size()) {
    size_t comma = Flags.find(',', start);
    if (comma == std::string::npos) comma = Flags.size();
    items.push_back(Flags.substr(start, comma - start));
    start = comma + 1;
  }
  return items;
}

// Flags starting with one of these letters, in either case, are not carried over by
// ForeignRuleFlags, so after an edit they stand exactly as WriteRuleLine wrote them.
bool HeldFlagLetter(char Letter) {
  switch (LowerCaseChar(Letter)) {
    case 'c': case 'e': case 'f': case 'g': case 'h': case 'm': case 'o': case 'p': case 't': case 'x': case 'y':
      return true;
    default:
      return false;
  }
}


}  // namespace

// ---- line routines ------------------------------------------------------------------------------
std::string SwitchRuleLine(const std::string& Line, bool Disabled, uint8_t Level) {
  std::string value, flags;
  uint8_t action = 0;
  uint8_t current = Level;
  // Level lines (kind 0) have no switch and come back untouched, as does a line already in the
  // wanted state. Callers can therefore compare the result with the input to see whether anything
  // changed.
  if (SplitRuleAction(Line, value, action, current, flags) == 0) return Line;
  if (RuleDisabled(flags) == Disabled) return Line;
  bool hasFlags = false;
  size_t open = 0, close = 0;
  // With Level 2, the entry "text" becomes "2(X):text"; the flag needs a prefix to sit in, and the
  // level's digit supplies one. Level must be a single digit for this.
  if (!FindPrefix(Line, hasFlags, open, close)) {
    // A plain entry without prefix: it takes its level's digit.
    return std::string(1, static_cast<char>('0' + Level)) + "(X):" + Line;
  }
  if (Disabled) {
    // "2:abc" becomes "2(X):abc".
    if (!hasFlags) return Line.substr(0, 1) + "(X)" + Line.substr(1);
    // X goes in front of the flags already there: "2(Y):abc" becomes "2(X,Y):abc", while empty
    // brackets get X without a comma.
    const std::string inside = Line.substr(open + 1, close - open - 1);
    return Line.substr(0, open + 1) + (inside.empty() ? "X" : "X," + inside) + Line.substr(close);
  }
  // Enabling drops each item that starts with x or X, so a repeated X goes too, and keeps the
  // others in order: "2(X,Y):abc" becomes "2(Y):abc".
  std::string kept;
  for (const std::string& item : FlagItems(Line.substr(open + 1, close - open - 1))) {
    const std::string trimmed = Trim(item);
    if (!trimmed.empty() && LowerCaseChar(trimmed[0]) == 'x') continue;
    if (!kept.empty()) kept += ',';
    kept += item;
  }
  // When nothing is left the brackets go as well: "2(X):abc" becomes "2:abc".
  if (Trim(kept).empty()) return Line.substr(0, 1) + Line.substr(close + 1);
  return Line.substr(0, open + 1) + kept + Line.substr(close);
}

// Collects the flags that start with a letter outside HeldFlagLetter, so that ChangeButtonClick
// can put them back after the line has been rebuilt. From "2(Y,Z):abc" it returns "Z"; a line
// without brackets gives an empty string.
std::string ForeignRuleFlags(const std::string& Line) {
  bool hasFlags = false;
  size_t open = 0, close = 0;
  if (!FindPrefix(Line, hasFlags, open, close) || !hasFlags) return std::string();
  std::string foreign;
  for (const std::string& item : FlagItems(Line.substr(open + 1, close - open - 1))) {
    const std::string trimmed = Trim(item);
    if (trimmed.empty() || HeldFlagLetter(trimmed[0])) continue;
    if (!foreign.empty()) foreign += ',';
    foreign += item;
  }
  return foreign;
}

// Adds the saved flags behind those just written: with "Z", "2:abc" becomes "2(Z):abc" and
// "2(Y):abc" becomes "2(Y,Z):abc". Duplicates are not looked for, so Foreign must hold only flags
// the writer does not produce. Text without a prefix is returned as it is.
std::string AddRuleFlags(const std::string& Written, const std::string& Foreign) {
  if (Foreign.empty()) return Written;
  bool hasFlags = false;
  size_t open = 0, close = 0;
  if (!FindPrefix(Written, hasFlags, open, close)) return Written;
  if (!hasFlags) return Written.substr(0, 1) + "(" + Foreign + ")" + Written.substr(1);
  return Written.substr(0, close) + "," + Foreign + Written.substr(close);
}

// ---- the form ---------------------------------------------------------------------------------
TBWForm::TBWForm(TComponent* Owner) : TTntForm(Owner) {
  SetName("BWForm");
  SetCaption(u"Rules");
  SetBorderStyle(bsToolWindow);
  SetPosition(poScreenCenter);
  // Lets the form see key presses before the focused control does; FormKeyPress needs this to
  // catch Escape while the list has the focus.
  SetKeyPreview(true);
  FilterList = MakePart<TTntListView>(this, "FilterList", this);
  FilterList->AddColumn(u"Title", 300);
  FilterList->SetViewStyle(vsReport);
  FilterList->SetCheckboxes(true);
  FilterList->SetRowSelect(true);
  FilterList->SetMultiSelect(true);
  FilterList->SetReadOnly(true);
  BottomPanel = MakePart<TTntPanel>(this, "BottomPanel", this);
  AddButton = MakePart<TTntButton>(this, "AddButton", BottomPanel, u"Add");
  ChangeButton = MakePart<TTntButton>(this, "ChangeButton", BottomPanel, u"Edit");
  DeleteButton = MakePart<TTntButton>(this, "DeleteButton", BottomPanel, u"Delete");
  UpButton = MakePart<TTntButton>(this, "UpButton", BottomPanel);
  DownButton = MakePart<TTntButton>(this, "DownButton", BottomPanel);
  EditFile = MakePart<TTntButton>(this, "EditFile", BottomPanel, u"Edit File...");
  BypassButton = MakePart<TTntButton>(this, "BypassButton", BottomPanel, u"B");
  // Only a starting value: Open replaces the tag for each file it loads.
  BypassButton->SetTag(24);
  OKButton = MakePart<TTntButton>(this, "OKButton", BottomPanel, u"OK");
  OKButton->SetDefault(true);
  OKButton->SetModalResult(mrOk);
  OKButton->SetVisible(false);
  CancelButton = MakePart<TTntButton>(this, "CancelButton", BottomPanel, u"Cancel");
  CancelButton->SetModalResult(mrCancel);
  CancelButton->SetVisible(false);

  OnShow = [this](TObject* Sender) { FormShow(Sender); };
  OnKeyPress = [this](TObject* Sender, char& Key) { FormKeyPress(Sender, Key); };
  AddButton->OnClick = [this](TObject* Sender) { AddButtonClick(Sender); };
  ChangeButton->OnClick = [this](TObject* Sender) { ChangeButtonClick(Sender); };
  DeleteButton->OnClick = [this](TObject* Sender) { DeleteButtonClick(Sender); };
  UpButton->OnClick = [this](TObject* Sender) { UpButtonClick(Sender); };
  DownButton->OnClick = [this](TObject* Sender) { DownButtonClick(Sender); };
  EditFile->OnClick = [this](TObject* Sender) { EditFileClick(Sender); };
  BypassButton->OnClick = [this](TObject* Sender) { BypassButtonClick(Sender); };
  FilterList->OnClick = [this](TObject* Sender) { FilterListClick(Sender); };
  FilterList->OnDblClick = [this](TObject* Sender) { FilterListDblClick(Sender); };
  FilterList->OnSelectItem = [this](TObject* Sender, TListItem* Item, bool Selected) {
    FilterListSelectItem(Sender, Item, Selected);
  };
  FilterList->OnKeyDown = [this](TObject* Sender, WORD& Key, TShiftState Shift) {
    FilterListKeyDown(Sender, Key, Shift);
  };
  // Clicks on a check box are picked up here, because the switch has to be written into the rule
  // line as well.
  FilterList->OnMouseUp = [this](TObject* Sender, TMouseButton Button, TShiftState Shift, int X, int Y) {
    FilterListMouseUp(Sender, Button, Shift, X, Y);
  };
  FormCreate();
  NotifyLoaded(*this);
  BWForm = this;
}

TBWForm::~TBWForm() {
  // The pointer is cleared only if it still refers to this form, so a form created later keeps its
  // own entry.
  if (BWForm == this) BWForm = nullptr;
}

void TBWForm::FormCreate() {
  // In add-in mode Reload reads nothing and Save writes nothing; RulesText is then the only copy
  // of the rules.
  AddinMode = false;
  FileName.clear();
}

void TBWForm::FormShow(TObject*) { Reload(false, false); }

void TBWForm::FormKeyPress(TObject*, char& Key) {
  if (Key == 27) {
    // Zeroing the key marks Escape as handled, so the focused control does not act on it too.
    Key = 0;
    Close();
  }
}

void TBWForm::Open(const std::string& AFileName, int32_t BypassTag, TWinControl* AHost) {
  if (AFileName == FileName && !AFileName.empty()) return;
  // Names are cut to 255 bytes. The search for a doubled separator starts at index 1, so the
  // leading pair of a network path is accepted, while one further in empties the name; Save then
  // does nothing.
  std::string name = AFileName.substr(0, 255);
  // A path built from an empty folder name opens nothing.
  if (name.find("\\\\", 1) != std::string::npos || name.find("//", 1) != std::string::npos) name.clear();
  BypassButton->SetTag(BypassTag);
  // A tag of -1 means the file has no bypass button.
  BypassButton->SetVisible(BypassTag != -1);
  // The old text must go before loading: Reload keeps a non-empty text when a remote fetch fails,
  // and the previous file's rules would then be shown, and could be saved, under the new name.
  RulesText.clear();
  FileName = name;
  RemoteMode = ConsoleRemoteMode();
  Host = AHost;
  LoadFailed = false;
  if (Host != nullptr) {
    // When hosted, only the list and the panel move into the host and the form itself is not
    // shown, so the load that OnShow would start is called by hand.
    FilterList->SetParent(Host);
    BottomPanel->SetParent(Host);
    FormShow(this);
  } else {
    // Takes the controls back in case an earlier call had placed them in a host.
    FilterList->SetParent(this);
    BottomPanel->SetParent(this);
    ShowModal();
  }
}

// SaveFirst writes RulesText out before it is read again, so pending edits survive the round trip;
// without it the stored file replaces them. It also tells FillList to reuse the existing rows
// instead of rebuilding the list.
void TBWForm::Reload(bool SaveFirst, bool KeepSelection) {
  if (!AddinMode) {
    if (SaveFirst) Save();
    if (RemoteMode) {
      std::string text;
      int32_t status = -1;
      const TConsoleHooks& h = ConsoleHooks();
      // A hook that is not set counts as a failed fetch.
      const bool fetched = h.RemoteGetFile && h.RemoteGetFile(FileName, text, status);
      if (fetched) {
        // A status other than 0 is a file not yet on the server: it loads empty.
        RulesText = status == 0 ? text : std::string();
        LoadFailed = false;
      } else if (RulesText.empty()) {
        // Blocks Save, so that the empty list shown after a failed fetch cannot overwrite the
        // rules on the server. If text is already loaded, it stays and the flag keeps its value.
        LoadFailed = true;
      }
    } else {
      RulesText = LoadFileText(FileName, false, false);
      LoadFailed = false;
    }
  }
  FillList(SaveFirst, KeepSelection);
  UpdateButtons();
}

void TBWForm::Save() {
  // Nothing is written in add-in mode, after a failed load or without a file name, so handlers can
  // call this unconditionally after a change.
  if (AddinMode || LoadFailed || FileName.empty()) return;
  if (RemoteMode) {
    const TConsoleHooks& h = ConsoleHooks();
    if (h.RemotePutFile) h.RemotePutFile(FileName, RulesText);
  } else {
    SaveFileText(RulesText, FileName, true, false, false);
  }
}

void TBWForm::FillList(bool ReuseRows, bool KeepSelection) {
  // A non-empty text must end in a line break, because AddButtonClick appends its new rule
  // directly to the end.
  if (!RulesText.empty() && RulesText.back() != '\n') RulesText += "\r\n";
  CurrentLine.clear();
  // The level starts at 0 and is passed by reference through ShowLine to SplitRuleAction, so it
  // carries from one line to the next. The lines must therefore be shown in file order.
  uint8_t level = 0;
  FilterList->BeginUpdate();
  if (!ReuseRows) FilterList->Clear();
  int32_t i = 0;
  try {
    for (const std::string& raw : CutLines(RulesText)) {
      const std::string line = Trim(raw);
      // Blank lines get no row, so row numbers and line numbers can differ; LineOfRow translates
      // between them.
      if (line.empty()) continue;
      TListItem* row = ReuseRows && i < FilterList->ItemCount() ? FilterList->Items(i) : FilterList->AddItem();
      ShowLine(line, row, level);
      ++i;
    }
    // Rows left over from a longer text go.
    while (ReuseRows && FilterList->ItemCount() > i) FilterList->DeleteItem(FilterList->ItemCount() - 1);
  } catch (...) {
  }
  FilterList->EndUpdate();
  // Selecting row 0 also refills CurrentLine, cleared above. A caller that passes KeepSelection
  // has to select a row itself.
  if (!KeepSelection) SelectRow(0);
}

// Fills one row from one line. Level must be the level in force before the line and may be changed
// by it; LineFlags is overwritten on each call and afterwards describes the line shown last.
void TBWForm::ShowLine(const std::string& Line, TListItem* Row, uint8_t& Level) {
  if (Row->SubItems().empty()) Row->SubItems().assign(2, std::u16string());
  std::string value, flags;
  uint8_t action = 0;
  const int32_t kind = SplitRuleAction(Line, value, action, Level, flags);
  ParseRuleFlags(flags, LineFlags);
  // The box shows the rule's enabled state, so it is ticked when the disabled flag is absent.
  Row->SetChecked(!LineFlags.Disabled);
  Row->SetImageIndex(ImageOfAction(action));
  std::string field, comparison;
  if (kind == 0) {
    field = "Default for following filters";
    value.clear();
  } else if (kind == 1) {
    field = "IP / Sender";
    value = "\"" + value + "\"";
  } else {
    // Only the part before the first "{(0)=" is used for the caption; the stored line is not
    // touched.
    const size_t sep = value.find("{(0)=");
    if (sep != std::string::npos) value.resize(sep);
    uint8_t conditionKind = 0, code = 0, caseFlags = 0;
    bool negate = false;
    ParseConditionPrefix(value, conditionKind, code, negate, caseFlags);
    bool showComparison = false, quote = false;
    FormatConditionValue(conditionKind, showComparison, quote, value);
    // For kind 11 the text before the first colon becomes the field: "Subject:abc" shows field
    // "Subject:" and value "abc". Without a colon, or with nothing before it, the general name of
    // the kind is used below.
    if (conditionKind == 11) {
      const size_t colon = value.find(':');
      const std::string name = colon == std::string::npos ? std::string() : value.substr(0, colon);
      if (!name.empty()) {
        field = name + ":";
        value = value.substr(colon + 1);
      }
    }
    if (field.empty()) field = ConditionKindText(conditionKind, false);
    if (showComparison) comparison = ComparisonText(code, false);
    if (negate) comparison += " NOT";
  }
  // A title in the flags replaces the whole generated caption.
  const std::string caption =
      LineFlags.Title.empty() ? Trim(field + " " + comparison + " " + value) : LineFlags.Title;
  Row->SetCaption(UTF8ToWideText(caption));
}

void TBWForm::SelectRow(int32_t N) {
  // An index out of range is ignored, so callers may pass 0 for an empty list or -1 after the last
  // row has gone.
  if (N < 0 || N >= FilterList->ItemCount()) return;
  for (int32_t i = 0; i < FilterList->ItemCount(); ++i) FilterList->Items(i)->SetSelected(false);
  TListItem* row = FilterList->Items(N);
  row->SetSelected(true);
  row->SetFocused(true);
  row->MakeVisible(false);
  // Called directly so that CurrentLine and the buttons match the new row.
  FilterListClick(FilterList);
}

void TBWForm::FilterListClick(TObject*) {
  UpdateButtons();
  const int32_t i = FilterList->GetItemIndex();
  // With no row selected, CurrentLine keeps its last value.
  if (i >= 0) CurrentLine = RowLine(i);
}

void TBWForm::FilterListSelectItem(TObject* Sender, TListItem*, bool) {
  // While FillList is between BeginUpdate and EndUpdate the rows do not yet match RulesText, so
  // selection events are ignored.
  if (FilterList->Updating()) return;
  FilterListClick(Sender);
}

void TBWForm::FilterListDblClick(TObject* Sender) { ChangeButtonClick(Sender); }

void TBWForm::FilterListKeyDown(TObject* Sender, WORD& Key, TShiftState) {
  if (Key == VK_RETURN) {
    Key = 0;
    ChangeButtonClick(Sender);
  } else if (Key == VK_DELETE) {
    Key = 0;
    DeleteButtonClick(Sender);
  }
}

void TBWForm::UpdateButtons() {
  // A disabled host locks the buttons, except in add-in mode.
  const bool allowed = AddinMode || Host == nullptr || Host->GetEnabled();
  const int32_t i = FilterList->GetItemIndex();
  UpButton->SetEnabled(allowed && i > 0);
  DownButton->SetEnabled(allowed && i >= 0 && i + 1 < FilterList->ItemCount());
  AddButton->SetEnabled(allowed);
  EditFile->SetEnabled(allowed);
  BypassButton->SetEnabled(allowed);
  // This checks only that there is text, not that a row is selected; the click handlers test the
  // index themselves.
  ChangeButton->SetEnabled(allowed && !RulesText.empty());
  DeleteButton->SetEnabled(allowed && !RulesText.empty());
}

int32_t TBWForm::LineOfRow(int32_t N) const {
  if (N < 0) return -1;
  int32_t row = 0, index = 0;
  for (const std::string& raw : CutLines(RulesText)) {
    if (!Trim(raw).empty()) {
      if (row == N) return index;
      ++row;
    }
    ++index;
  }
  return -1;
}

std::string TBWForm::RowLine(int32_t N) const {
  const int32_t index = LineOfRow(N);
  if (index < 0) return std::string();
  std::string line;
  GetLineAt(RulesText, line, index);
  return line;
}

// Gives the level in force after row N, by splitting rows 0 to N in order. To get the level a row
// starts from, pass the row before it; -1 gives the initial 0.
uint8_t TBWForm::LevelAt(int32_t N) const {
  uint8_t current = 0;
  if (N < 0) return 0;
  int32_t row = 0;
  for (const std::string& raw : CutLines(RulesText)) {
    const std::string line = Trim(raw);
    if (line.empty()) continue;
    if (row > N) break;
    std::string value, flags;
    uint8_t action = 0;
    SplitRuleAction(line, value, action, current, flags);
    ++row;
  }
  return current;
}

void TBWForm::AddButtonClick(TObject*) {
  TContentFilterItemForm* editor = ContentFilterItemForm;
  if (editor == nullptr) return;
  // Holding Ctrl while clicking inserts the new rule before the selected row instead of appending
  // it.
  InsertMode = (GetHeldKeys() & ssCtrl) != 0;
  uint8_t level = LevelAt(FilterList->ItemCount() - 1);
  // The editor is filled from a minimal line and its conditions are then emptied, so nothing
  // remains from the rule edited before. If OK is pressed with no condition entered, no rule is
  // added.
  CurrentLine = "0:";
  ParseRuleLine(CurrentLine, level, editor->Item);
  editor->Item.Conditions.clear();
  editor->RulesMode = true;
  const size_t slash = FileName.rfind('/');
  // Keeps the folder with its final slash: "a/b/filter.dat" gives "a/b/", and a name without a
  // slash gives an empty path.
  editor->FilePath = slash == std::string::npos ? std::string() : FileName.substr(0, slash + 1);
  try {
    if (editor->ShowModal() == mrOk && !editor->Item.Conditions.empty()) {
      WriteRuleLine(editor->Item, CurrentLine);
      const int32_t count = FilterList->ItemCount();
      int32_t p = FilterList->GetItemIndex();
      TListItem* row = nullptr;
      if (InsertMode && p >= 0) {
        if (p > count) p = count;
        // The insert position is found through the line number, so blank lines above the row are
        // counted; a row without a line falls back to the end of the text.
        const int32_t index = LineOfRow(p);
        const size_t at = index < 0 ? RulesText.size() : LineOffset(RulesText, index);
        RulesText.insert(at, CurrentLine + "\r\n");
        row = FilterList->InsertItem(p);
      } else {
        RulesText += CurrentLine + "\r\n";
        row = FilterList->AddItem();
        p = FilterList->ItemCount() - 1;
      }
      ShowLine(CurrentLine, row, level);
      UpdateButtons();
      SelectRow(p);
      Save();
    }
  } catch (...) {
    // The editor form is shared between uses, so RulesMode is reset on an exception as well as on
    // the normal way out.
    editor->RulesMode = false;
    throw;
  }
  editor->RulesMode = false;
}

void TBWForm::ChangeButtonClick(TObject*) {
  TContentFilterItemForm* editor = ContentFilterItemForm;
  const int32_t i = FilterList->GetItemIndex();
  if (editor == nullptr || RulesText.empty() || i < 0) return;
  // The level before the row is needed, since parsing the row applies its own effect on top.
  uint8_t level = LevelAt(i - 1);
  CurrentLine = RowLine(i);
  // Has to be taken before WriteRuleLine replaces CurrentLine; AddRuleFlags then restores these
  // flags in the new line.
  const std::string foreign = ForeignRuleFlags(CurrentLine);
  ParseRuleLine(CurrentLine, level, editor->Item);
  editor->RulesMode = true;
  const size_t slash = FileName.rfind('/');
  editor->FilePath = slash == std::string::npos ? std::string() : FileName.substr(0, slash + 1);
  try {
    if (editor->ShowModal() == mrOk) {
      WriteRuleLine(editor->Item, CurrentLine);
      CurrentLine = AddRuleFlags(CurrentLine, foreign);
      ShowLine(CurrentLine, FilterList->Items(i), level);
      SetLineAt(RulesText, CurrentLine, LineOfRow(i));
      UpdateButtons();
      SelectRow(i);
      Save();
    }
  } catch (...) {
    editor->RulesMode = false;
    throw;
  }
  editor->RulesMode = false;
}

void TBWForm::DeleteButtonClick(TObject*) {
  const int32_t old = FilterList->GetItemIndex();
  if (RulesText.empty() || old < 0) return;
  if (MessageBoxW(Handle(), u"Are you sure to remove this item(s)?", u"Question",
                  MB_TASKMODAL | MB_ICONQUESTION | MB_YESNO) != IDYES)
    return;
  std::string value, flags;
  uint8_t action = 0, current = 0;
  // Must be worked out before the deletion, while CurrentLine still holds the selected line.
  // Removing a level line changes what the lines below inherit, so the list is then saved and
  // shown afresh.
  const bool wasLevel = SplitRuleAction(CurrentLine, value, action, current, flags) == 0;
  // Going from the bottom up keeps the numbers of the rows still to be checked valid in both the
  // list and the text.
  for (int32_t r = FilterList->ItemCount() - 1; r >= 0; --r) {
    if (!FilterList->Items(r)->GetSelected()) continue;
    DeleteLineAt(RulesText, LineOfRow(r));
    FilterList->DeleteItem(r);
  }
  UpdateButtons();
  if (wasLevel) Reload(true, false);
  // The selection stays at the same position, or moves up one if the last row went: with three
  // rows and row 2 deleted, two remain and row 1 is selected.
  SelectRow(old < FilterList->ItemCount() ? old : old - 1);
  Save();
}

void TBWForm::UpButtonClick(TObject*) {
  const int32_t i = FilterList->GetItemIndex();
  if (FilterList->ItemCount() == 0 || i <= 0) return;
  const int32_t a = LineOfRow(i), b = LineOfRow(i - 1);
  // Both texts are read before either is written, otherwise the first SetLineAt would destroy one
  // of them. Swapping by line number leaves blank lines between the two where they are.
  const std::string lineA = RowLine(i), lineB = RowLine(i - 1);
  SetLineAt(RulesText, lineA, b);
  SetLineAt(RulesText, lineB, a);
  // All rows are shown again, not just these two, because moving a level line can change the level
  // of others. The selection is kept here, as SelectRow follows the moved rule.
  Reload(true, true);
  SelectRow(i - 1);
  Save();
}

void TBWForm::DownButtonClick(TObject*) {
  const int32_t i = FilterList->GetItemIndex();
  if (FilterList->ItemCount() == 0 || i < 0 || i + 1 >= FilterList->ItemCount()) return;
  // Mirror of UpButtonClick: the selected line trades places with the next row's line, skipping
  // blank lines between them.
  const int32_t a = LineOfRow(i), b = LineOfRow(i + 1);
  const std::string lineA = RowLine(i), lineB = RowLine(i + 1);
  SetLineAt(RulesText, lineA, b);
  SetLineAt(RulesText, lineB, a);
  Reload(true, true);
  SelectRow(i + 1);
  Save();
}

void TBWForm::FilterListMouseUp(TObject*, TMouseButton, TShiftState, int X, int Y) {
  TListItem* row = FilterList->GetItemAt(X, Y);
  // Only a hit on the check box itself counts; a click on the caption or on empty space changes
  // nothing.
  if (row == nullptr || FilterList->GetHitTestInfoAt(X, Y) != (htOnItem | htOnStateIcon)) return;
  const int32_t i = row->GetIndex();
  // Only the X flag changes; a bare digit has no switch and its box shows the line again.
  const std::string line = SwitchRuleLine(RowLine(i), !row->GetChecked(), LevelAt(i));
  // ShowLine splits the row's line itself, so it gets the level from before the row. It also sets
  // the box from the resulting line, which undoes the tick where the line could not be switched.
  uint8_t level = LevelAt(i - 1);
  ShowLine(line, row, level);
  if (line != RowLine(i)) SetLineAt(RulesText, line, LineOfRow(i));
  UpdateButtons();
  SelectRow(i);
  Save();
}

void TBWForm::EditFileClick(TObject*) {
  const TConsoleHooks& h = ConsoleHooks();
  // The file editor is optional: without the hook, or if it returns no form, the button does
  // nothing. A form it returns is owned here and deleted after use.
  if (!h.CreateFileEditor) return;
  TForm* editor = h.CreateFileEditor(FileName, "filter.dat", 0, 0, 0);
  if (editor == nullptr) return;
  const int result = editor->ShowModal();
  delete editor;
  // Must reload without saving first, or the old RulesText would overwrite what the editor has
  // just stored.
  if (result == mrOk) Reload(false, false);
}

void TBWForm::BypassButtonClick(TObject*) {
  const TConsoleHooks& h = ConsoleHooks();
  // The button is passed as the sender, carrying the tag that Open gave it.
  if (h.ListFileViewClick) h.ListFileViewClick(BypassButton);
}

void RegisterBWForm() {
  // Registers a creator under the class name, so the form can be made by name with a given owner.
  RegisterFormClass("TBWForm", [](TComponent* Owner) -> TForm* { return new TBWForm(Owner); });
}

}  // namespace qz
