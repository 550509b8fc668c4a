// The rule editor (TContentFilterItemForm, caption "Rule"): edits one rule
// held as a TContentFilterItem. Two check lists offer the condition kinds
// (ConditionConst, 36 numbers) and action kinds (ActionConst, 22 numbers);
// each ticked kind is a line of a read-only description whose variable
// parts are links. A press on a link posts the form's private message
// (WMEditItem, 1072), which opens the value dialog of that condition or
// action once the link notification has returned. Speed buttons move,
// delete and negate the condition under the caret, and (outside rules mode)
// add or take away brackets.
//
// The rules list fills Item (ParseRuleLine), sets RulesMode, FilePath and
// Account, shows the form modally and with OK reads Item back: its
// Conditions then hold at least one condition, a ticked Forward names an
// address and, in rules mode, Item writes as a rule line (WriteRuleLine
// True); otherwise OK keeps the form open. Actions and the title change in Item at once, conditions on OK.
//
// The value dialogs are those of the dialog units (EditConditionValue,
// EditActionValue); a filled slot of EditorDialogHooks() stands in for them. One instance for the life
// of the program (ContentFilterItemForm); UI thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/forms/StdCtrls2.h"
#include "server/rules/ContentFilterUnit.h"
#include "server/rules/editor/uRichEditWithLinks.h"

namespace qz {

// The form's private message: WParam the code (0 buttons, 1 a condition's
// value, 2 its connector, 3 an action), LParam the line or number.
constexpr platform::UINT WM_EDITITEM = platform::WM_USER + 48;

constexpr int32_t kConditionNumbers = 36;
constexpr int32_t kActionNumbers = 22;
// The longest text of TitleEdit, in characters.
constexpr int32_t kTitleEditMax = 62;

// One condition being edited: its line in the description and its number.
class TContentFilterObject : public platform::TObject {
 public:
  TContentFilterCondition Condition;
  int32_t Number = 0;
  int32_t Line = 0;
};

// The value dialogs the editor opens (Parts of the condition and action
// dialogs). Each edits its argument in place and gives True for OK.
struct TEditorDialogHooks {
  // The And/Or dialog: And edited.
  std::function<bool(bool& And)> EditAndOr;
  // The condition's dialog, by the number DescribeCondition gives.
  std::function<bool(int32_t Number, TContentFilterCondition& Condition, bool RulesMode)> EditCondition;
  // The action's dialog (numbers 0, 2-5, 7-14, 16-18, 21): Actions edited;
  // Account and FilePath for the folder dialog.
  std::function<bool(int32_t Number, TContentFilterActions& Actions, bool RulesMode, const std::string& Account,
                     const std::string& FilePath)>
      EditAction;
};
TEditorDialogHooks& EditorDialogHooks();

// A speed button: a button without a window; with GroupIndex and
// AllowAllUp it stays pressed (Down) until pressed again.
using TSpeedButton = platform::TSpeedButton;

class TContentFilterItemForm : public platform::TTntForm {
 public:
  explicit TContentFilterItemForm(platform::TComponent* Owner);
  ~TContentFilterItemForm() override;

  platform::TTntPanel* ConditionPanel;
  platform::TTntLabel* CondiLabel;
  platform::TTntCheckListBox* ConditionListBox;  // tag 0
  platform::TTntPanel* ActionPanel;
  platform::TTntLabel* ActionLabel;
  platform::TTntCheckListBox* ActionListBox;  // tag 1
  platform::TTntPanel* DescriptionPanel;
  platform::TTntLabel* DescLabel;
  TSpeedButton* UpButton;    // tag 0
  TSpeedButton* DownButton;  // tag 1
  TSpeedButton* ConditionDeleteButton;
  TSpeedButton* RoundLButton;  // tag 0
  TSpeedButton* RoundRButton;  // tag 1
  TSpeedButton* NotButton;
  platform::TTntPanel* DescPanel;
  platform::TTntPanel* TitlePanel;
  platform::TTntLabel* TitleLabel;
  platform::TTntLabel* FilterFlags;
  platform::TTntEdit* TitleEdit;
  platform::TTntPanel* BottomPanel;
  platform::TTntButton* OKButton;
  platform::TTntButton* CancelButton;

  TTntRichEditWithLinks* Description = nullptr;  // "DescItem"
  int32_t FullHeight = 0;
  bool DefaultAnd = true;
  std::vector<std::unique_ptr<TContentFilterObject>> ConditionObjects;
  TContentFilterItem Item;
  bool RulesMode = false;
  std::string Account;
  std::string FilePath;
  // Check-list index of each number and number of each index.
  int32_t ConditionIndexOf[kConditionNumbers] = {};
  int32_t ActionIndexOf[kActionNumbers] = {};
  std::vector<int32_t> ConditionNumberAt, ActionNumberAt;
  int32_t ActionLineOf[kActionNumbers] = {};

  void FormCreate();
  void FormShow(platform::TObject* Sender);
  void FormKeyPress(platform::TObject* Sender, char& Key);
  // Keeps the form open for OK with no condition, with a ticked Forward
  // that names no address (its action selected) or, in rules mode, a rule
  // no line holds.
  void FormCloseQuery(platform::TObject* Sender, bool& CanClose);
  void OKButtonClick(platform::TObject* Sender);
  void TitleEditChange(platform::TObject* Sender);
  void ConditionListBoxClickCheck(platform::TObject* Sender);
  void ConditionListBoxDblClick(platform::TObject* Sender);
  void UpButtonClick(platform::TObject* Sender);
  void ConditionDeleteButtonClick(platform::TObject* Sender);
  void RoundLButtonClick(platform::TObject* Sender);
  void NotButtonClick(platform::TObject* Sender);

  void LoadConditions();
  void StoreConditions();
  void ClearConditions();
  // Number: the condition number of Condition (unchanged for a kind
  // without one); Value: the text shown in its link, '' for none.
  void DescribeCondition(const TContentFilterCondition& Condition, int32_t& Number, std::u16string& Value) const;
  void BuildDescription();
  void AddDescriptionLine(std::u16string Line);
  void AddActionLine(int32_t Number, int32_t& K);
  void ApplyLinks();
  int32_t LineOfPosition(int32_t Position);
  int32_t LineStart(int32_t Line, bool WithoutCR);
  bool IsActionLine(int32_t Position);
  void SetNumberTicked(bool Ticked, int32_t Number, bool IsAction);
  void EditCondition(int32_t Index, bool AndOr);
  void EditAction(int32_t Number);
  void LinkClicked(platform::TObject* Sender, int cpMin, int cpMax, const std::u16string& lpstrText);
  void WMEditItem(platform::TMessage& Message);
  void UpdateSpeedButtons();
  // Whether action Number is present in Item and the text shown for it.
  bool ActionPresent(int32_t Number, std::u16string& Value) const;

  static std::u16string StripLinkTags(const std::u16string& Text);
  // Text of at most 32 characters unchanged; else cut after 32 (one more
  // when that would split a surrogate pair) and " ..." appended.
  static std::u16string ShortenText(const std::u16string& Text);

 private:
  // The caret's description line after the selection is collapsed.
  int32_t CollapseToCaretLine();
  std::string FPendingLinks;
};

// The form while it exists, else null.
extern TContentFilterItemForm* ContentFilterItemForm;

// The priority name of a number (1 Highest, 2 High, 4 Low, 5 Lowest, else Normal).
std::u16string PriorityName(int32_t Priority);

// Registers the form's class with the form factory.
void RegisterContentFilterItemForm();

}  // namespace qz
