// The three value dialogs that conditions and actions share: Message
// Priority, Executable and the general Input dialog. Each is made once and
// kept; its global pointer is set while it exists. The Edit... routines
// load, show modally and store with OK only (True); Cancel and Escape
// change nothing in the record.
#pragma once

#include <cstdint>
#include <string>

#include "platform/forms/StdCtrls2.h"
#include "server/rules/ContentFilterUnit.h"
#include "server/rules/editor/RuleDialogUnit.h"

namespace qz {

// "Message Priority": Highest (1) to Lowest (5).
class TContentPriorityForm : public TRuleDialog {
 public:
  explicit TContentPriorityForm(platform::TComponent* Owner);
  ~TContentPriorityForm() override;

  platform::TTntGroupBox* PriorityGroup;
  platform::TTntLabel* PriorityLabel;
  platform::TTntComboBox* PriorityList;

  // Shown at showing; the list's index + 1 after any close. Kept between uses.
  int32_t Priority = 3;
  // 1 -> 0, 2 -> 1, 4 -> 3, 5 -> 4, anything else 2.
  static int IndexOf(int32_t Priority);

  // A priority condition (HeaderType 30): Contain read as a number; with OK
  // Contain becomes "^3$|^$" for Normal (a comparison that is not a regular
  // expression becomes one, negation kept), else the number.
  bool EditCondition(TContentFilterCondition& Condition);
  // Action 10: Priority.
  bool EditAction(TContentFilterActions& Actions);

  void FormShow(platform::TObject* Sender);
  void FormClose(platform::TObject* Sender, platform::TCloseAction& Action);
};

// "Executable": a program, library or URL and its kind.
class TContentExecutableForm : public TRuleDialog {
 public:
  explicit TContentExecutableForm(platform::TComponent* Owner);
  ~TContentExecutableForm() override;

  platform::TTntLabel* ExecLabel;
  platform::TTntEdit* ExecutableEdit;
  platform::TTntButton* ApplicationButton;
  platform::TTntLabel* ExecTypeL;
  platform::TTntComboBox* ExecType;  // "Executable", "StdCall Library", "Cdecl Library", "URL"

  // Stored codes: 0 StdCall library, 1 Cdecl library, 2 executable, 3 URL.
  // The list's index of a code (-1 above 3) and the code of an index.
  static int IndexOfCode(uint8_t Code);
  static uint8_t CodeOfIndex(int Index);

  // Loads Command (UTF-8 or code page) and Code (a code above 3 leaves the
  // list as it was); Store gives the code read unless the user picked a type.
  void LoadExecutable(const std::string& Command, TValueCoding Coding, uint8_t Code);
  void StoreExecutable(std::string& Command, TValueCoding Coding, uint8_t& Code, bool RulesMode) const;
  // An execution condition (Expression 4): Contain (UTF-8), the code in
  // MessageSize's lowest byte.
  bool EditCondition(TContentFilterCondition& Condition, bool RulesMode);
  // Action 13: ExecuteFilter (code page), ExternalFilterType.
  bool EditAction(TContentFilterActions& Actions, bool RulesMode);

  void FormShow(platform::TObject* Sender);
  void ApplicationButtonClick(platform::TObject* Sender);

 private:
  uint8_t FLoadedCode = 0;
  bool FPicked = false;  // the user picked a type since loading
};

// Flag bits of TInputFieldsForm::Execute.
constexpr int32_t ifHideValue = 1;
constexpr int32_t ifShowSelect = 2;
constexpr int32_t ifItemAccount1 = 4;
constexpr int32_t ifValueAccount1 = 8;
constexpr int32_t ifItemAccount4 = 16;
constexpr int32_t ifItemFolder = 32;
constexpr int32_t ifItemFile = 64;
constexpr int32_t ifItemAccount2 = 128;
constexpr int32_t ifValueAccount2 = 256;
constexpr int32_t ifValueAccount4 = 512;
constexpr int32_t ifValueFolder = 1024;
constexpr int32_t ifValueFile = 2048;
constexpr int32_t ifValuePassword = 4096;
constexpr int32_t ifItemPassword = 8192;
constexpr int32_t ifItemDatabase = 32768;
constexpr int32_t ifShowCheck = 65536;

// "Input": one or two values, an optional select row and check box.
class TInputFieldsForm : public TRuleDialog {
 public:
  explicit TInputFieldsForm(platform::TComponent* Owner);
  ~TInputFieldsForm() override;

  platform::TTntGroupBox* InputGroup;
  platform::TTntLabel* ItemLabel;
  platform::TTntEdit* ItemEdit;
  platform::TTntButton* ItemButton;
  platform::TTntLabel* ValueLabel;
  platform::TTntEdit* ValueEdit;
  platform::TTntButton* ValueButton;  // tag 1
  platform::TTntLabel* SelectLabel;
  platform::TTntComboBox* SelectList;
  platform::TTntCheckBox* CheckBox;

  // True when the user pressed OK: Item (and Value when its row is shown,
  // SelectIndex when the select row is) take the edits, stored in Coding
  // (see RuleDialogUnit.h). The check box's state is not returned.
  bool Execute(std::string& Item, std::string& Value, const std::u16string& Caption,
               const std::u16string& ItemLabelText, const std::u16string& ValueLabelText, int32_t Flags,
               const std::u16string& Extra, const std::string& Data, int32_t& SelectIndex,
               TValueCoding Coding = vcAnsi, bool RulesMode = false);

  // Condition uses: HeaderType 29 (Contain), Expression 5 (DummyString),
  // Expression 11 (Contain and DummyString).
  bool EditCondition(TContentFilterCondition& Condition, bool RulesMode);
  // Action uses: 2 Forward, 3 CopyMessageTo, 12 Score, 18 SMTPMessage,
  // 21 DBConn and DBSQL. False for any other number.
  bool EditAction(int32_t Action, TContentFilterActions& Actions, bool RulesMode);

  void FormShow(platform::TObject* Sender);
  // Item button (tag 0) and value button (tag 1).
  void ItemButtonClick(platform::TObject* Sender);
  // OK with a value the action cannot use keeps the dialog open: action 12's
  // score outside the 32-bit range, an address list of actions 2 and 3 that
  // names no address (empty, blanks, ";" only).
  void FormClose(platform::TObject* Sender, platform::TCloseAction& Action);

 private:
  // What OK requires of the item edit during one Execute.
  enum TItemCheck { icNone, icScore, icAddress };

  int32_t FFlags = 0;
  TItemCheck FItemCheck = icNone;
};

extern TContentPriorityForm* ContentPriorityForm;
extern TContentExecutableForm* ContentExecutableForm;
extern TInputFieldsForm* InputFieldsForm;

}  // namespace qz
