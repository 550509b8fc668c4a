// The rules list (TBWForm, caption "Rules"): one rules text shown as a list,
// one row for each non-empty line, where the user adds a rule, edits one in
// the rule editor (TContentFilterItemForm), deletes rules, moves one up or
// down and switches one on or off with its check box.
//
// Rows and lines: row N stands for the N-th line of RulesText that is not
// empty once trimmed (lines cut at LF); blank lines get no row and stay in
// the text, so every operation on row N addresses that same line. A change
// rewrites the text as SetLineAt / DeleteLineAt do (every line trimmed and
// ended by CR LF); an insertion or an append leaves the other lines as they
// are. The level of a row is the action digit of the last bare-digit line
// up to it (LevelAt).
//
// Add-in mode (AddinMode): the text is edited in memory, nothing is read or
// written; the add-in shell sends RulesText back after OK. Console mode
// (Open): every change is saved to FileName at once, locally or through the
// console's remote file calls (ConsoleHooks()); after a failed first load
// nothing is saved, so the server's file is never replaced by an empty text.
//
// The list is a report list view with check boxes; the form drives its
// buttons itself: Enter and a double click edit, the Delete key deletes, a
// click or a change of selection updates the buttons and CurrentLine.
// One instance for the life of the program (BWForm); UI thread only.
#pragma once

#include <cstdint>
#include <string>

#include "platform/forms/StdCtrls2.h"
#include "server/rules/BWUnit.h"

namespace qz {

class TBWForm : public platform::TTntForm {
 public:
  explicit TBWForm(platform::TComponent* Owner);
  ~TBWForm() override;

  platform::TTntListView* FilterList;
  platform::TTntPanel* BottomPanel;
  platform::TTntButton* AddButton;
  platform::TTntButton* ChangeButton;
  platform::TTntButton* DeleteButton;
  platform::TTntButton* UpButton;
  platform::TTntButton* DownButton;
  platform::TTntButton* EditFile;
  platform::TTntButton* BypassButton;  // tag 24
  platform::TTntButton* OKButton;
  platform::TTntButton* CancelButton;

  std::string RulesText;
  std::string CurrentLine;
  std::string FileName;
  bool RemoteMode = false;
  bool InsertMode = false;
  platform::TWinControl* Host = nullptr;
  TBWFlags LineFlags;
  bool AddinMode = false;
  // The console's file could not be read since it was opened: Save writes
  // nothing until a load succeeds.
  bool LoadFailed = false;

  // Console: opens FileName (see the unit's head); BypassTag -1 hides the
  // bypass button.
  void Open(const std::string& AFileName, int32_t BypassTag, platform::TWinControl* AHost);

  void FormCreate();
  void FormShow(platform::TObject* Sender);
  void FormKeyPress(platform::TObject* Sender, char& Key);
  void AddButtonClick(platform::TObject* Sender);
  void ChangeButtonClick(platform::TObject* Sender);
  void DeleteButtonClick(platform::TObject* Sender);
  void UpButtonClick(platform::TObject* Sender);
  void DownButtonClick(platform::TObject* Sender);
  void EditFileClick(platform::TObject* Sender);
  void BypassButtonClick(platform::TObject* Sender);
  void FilterListClick(platform::TObject* Sender);
  void FilterListDblClick(platform::TObject* Sender);
  void FilterListSelectItem(platform::TObject* Sender, platform::TListItem* Item, bool Selected);
  void FilterListKeyDown(platform::TObject* Sender, platform::WORD& Key, platform::TShiftState Shift);
  void FilterListMouseUp(platform::TObject* Sender, platform::TMouseButton Button, platform::TShiftState Shift,
                         int X, int Y);

  // Console: reads the file again (with SaveFirst saving first); in every
  // mode the rows are filled again. A failed remote fetch keeps RulesText.
  void Reload(bool SaveFirst, bool KeepSelection);
  // Console: writes RulesText (an empty text deletes the file).
  void Save();
  void FillList(bool ReuseRows, bool KeepSelection);
  // Fills Row from Line; Level is the running action digit.
  void ShowLine(const std::string& Line, platform::TListItem* Row, uint8_t& Level);
  void SelectRow(int32_t N);
  void UpdateButtons();
  // The action digit of the last bare-digit line among rows 0 to N; 0 for
  // none and for N below 0.
  uint8_t LevelAt(int32_t N) const;
  // The index (among all LF-cut lines) of row N's line; -1 when none.
  int32_t LineOfRow(int32_t N) const;
  // Row N's line, trimmed ('' when none).
  std::string RowLine(int32_t N) const;
};

// The form while it exists, else null.
extern TBWForm* BWForm;

// Line switched on (Disabled False) or off by its X flag alone: switching
// off puts one "X" first in the flags (a plain entry without prefix gains
// Level's digit: "3(X):spammer"), switching on removes every item that,
// trimmed, starts with X or x (and the brackets when no item is left). A
// bare digit, and a line already in that state, come back unchanged.
std::string SwitchRuleLine(const std::string& Line, bool Disabled, uint8_t Level);
// The items of Line's flags that the rule record does not hold (B, R=, S
// and any other letter than C E F G H M O P T X Y), in their text and order,
// joined by ",".
std::string ForeignRuleFlags(const std::string& Line);
// Written (a line of WriteRuleLine) with Foreign's items after its own flags.
std::string AddRuleFlags(const std::string& Written, const std::string& Foreign);

// Registers the form's class with the form factory.
void RegisterBWForm();

}  // namespace qz
