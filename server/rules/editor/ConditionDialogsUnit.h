// The dialogs that edit the value of one rule condition: String Condition,
// Message Size (also for the Bayes and spam scores), Sender / Recipient,
// RFC822 Message Violation, Antivirus, Time Criteria and And/Or. Each is
// made once and kept; its global pointer is set while it exists.
//
// Every dialog has a load routine (the condition's fields into the
// controls), a store routine (the controls into the fields) and
// EditCondition: load, ShowModal, store with OK only, and whatever the
// dialog re-captioned or hid put back; True with OK. Cancel and Escape
// leave the condition as it was.
#pragma once

#include <cstdint>
#include <string>

#include "platform/forms/StdCtrls2.h"
#include "server/rules/ContentFilterUnit.h"
#include "server/rules/editor/RuleDialogUnit.h"

namespace qz {

// "String Condition": a string comparison (Expression 0).
class TContentHeader : public TRuleDialog {
 public:
  explicit TContentHeader(platform::TComponent* Owner);
  ~TContentHeader() override;

  platform::TTntGroupBox* ConditionGroup;
  platform::TTntLabel* FuncLabel;
  platform::TTntComboBox* ContainListBox;  // the seven functions (a drop-down list)
  platform::TTntCheckBox* NotBox;
  platform::TTntLabel* TextEdit;  // "String:"
  platform::TTntEdit* ContainEdit;
  platform::TTntButton* SelectButton;
  platform::TTntCheckBox* CaseSensitive;
  platform::TTntCheckBox* WholeWord;
  platform::TTntCheckBox* IgnoreXML;  // "Parse XML", hidden but for header kinds 6 and 13

  // The function list's item of a comparison code, and the code of an item
  // (Negated: the second code).
  static int FunctionOfCode(uint8_t ContainType);
  static uint8_t CodeOfFunction(int Function, bool Negated);

  void TransferStringCondition(const TContentFilterCondition& Condition);
  void StoreStringCondition(TContentFilterCondition& Condition, bool RulesMode) const;
  // "Parse XML" is shown for HeaderType 6 and 13 only while the dialog runs.
  bool EditCondition(TContentFilterCondition& Condition, bool RulesMode);

  void FormShow(platform::TObject* Sender);
  void SelectButtonClick(platform::TObject* Sender);
};

// "Message Size": a size (Expression 2), the Bayes score (8) or the spam
// score (9, hundredths shown with two decimals).
class TContentSize : public TRuleDialog {
 public:
  explicit TContentSize(platform::TComponent* Owner);
  ~TContentSize() override;

  platform::TTntLabel* SizeLabel;
  platform::TTntComboBox* MessageSizeSmallerBox;  // "Lower", "Greater"
  platform::TTntLabel* ThanLabel;
  platform::TTntEdit* MessageSizeEdit;  // digits and "." only
  platform::TTntComboBox* MessageSizeEditUnits;  // "kB", "MB", "GB"

  void LoadCondition(const TContentFilterCondition& Condition);
  // False (the edit selected, nothing stored) when the number cannot be held:
  // a size SizeEdit reads as -1, a score past the 32-bit range.
  bool StoreCondition(TContentFilterCondition& Condition) const;
  bool EditCondition(TContentFilterCondition& Condition);

  void FormShow(platform::TObject* Sender);
  // With OK a number that cannot be stored keeps the dialog open.
  void FormClose(platform::TObject* Sender, platform::TCloseAction& Action);

 private:
  uint8_t FExpression = 2;
  int32_t FLoadedSize = 0;
  std::u16string FLoadedText;
  int FLoadedUnit = -1;
};

// Hundredths of a typed decimal, the third decimal rounding half away from
// zero; False when the text reads as no number inside the 32-bit range.
bool ScoreToHundredths(const std::string& Text, int32_t& Hundredths);
// Hundredths shown with two decimals ("5.50").
std::string HundredthsToText(int32_t Hundredths);

// "Sender / Recipient": an account test on the sender or a recipient (Expression 6).
class TSenderRecipientForm : public TRuleDialog {
 public:
  explicit TSenderRecipientForm(platform::TComponent* Owner);
  ~TSenderRecipientForm() override;

  platform::TTntGroupBox* SenderRecipientGroup;
  platform::TTntRadioButton* Sender;
  platform::TTntRadioButton* Recipient;
  platform::TTntRadioButton* Local;
  platform::TTntRadioButton* Remote;
  platform::TTntPanel* AccountPanel;
  platform::TTntLabel* MemberLabel;  // "Member of:"
  platform::TTntRadioButton* None;
  platform::TTntRadioButton* Exists;
  platform::TTntRadioButton* NotExists;
  platform::TTntEdit* MemberEdit;
  platform::TTntButton* SelectButton;

  void LoadCondition(const TContentFilterCondition& Condition);
  void StoreCondition(TContentFilterCondition& Condition, bool RulesMode) const;
  bool EditCondition(TContentFilterCondition& Condition, bool RulesMode);

  void FormShow(platform::TObject* Sender);
  // The account buttons follow Local, the edit and its button Local and not Ignore.
  void RadioClick(platform::TObject* Sender);
  void SelectButtonClick(platform::TObject* Sender);
};

// "RFC822 Message Violation" (Expression 7): four check boxes on Case.
class TRFC822ViolationForm : public TRuleDialog {
 public:
  explicit TRFC822ViolationForm(platform::TComponent* Owner);
  ~TRFC822ViolationForm() override;

  platform::TTntCheckBox* BareLFs;      // 1
  platform::TTntCheckBox* CRLFDOTCRLF;  // 2
  platform::TTntCheckBox* EOF_;         // 4 (named "EOF")
  platform::TTntCheckBox* C0x00;        // 8

  void LoadCondition(const TContentFilterCondition& Condition);
  void StoreCondition(TContentFilterCondition& Condition) const;
  bool EditCondition(TContentFilterCondition& Condition);

  void FormShow(platform::TObject* Sender);
};

// "Antivirus" (HeaderType 24): three check boxes on Case.
class TContentAVForm : public TRuleDialog {
 public:
  explicit TContentAVForm(platform::TComponent* Owner);
  ~TContentAVForm() override;

  platform::TTntCheckBox* HasVirus;  // 2
  platform::TTntCheckBox* PassProt;  // 4
  platform::TTntCheckBox* NoVirus;   // 8

  void LoadCondition(const TContentFilterCondition& Condition);
  // Case is rebuilt from the three boxes alone.
  void StoreCondition(TContentFilterCondition& Condition) const;
  bool EditCondition(TContentFilterCondition& Condition);

  void FormShow(platform::TObject* Sender);
};

// "Time Criteria" (Expression 10): weekdays, times and dates of a
// TTimeCriteria held as Base64 in Contain.
class TContentTimeForm : public TRuleDialog {
 public:
  explicit TContentTimeForm(platform::TComponent* Owner);
  ~TContentTimeForm() override;

  platform::TTntCheckBox* Weekdays;
  platform::TTntCheckBox* Su;
  platform::TTntCheckBox* Mo;
  platform::TTntCheckBox* Tu;
  platform::TTntCheckBox* We;
  platform::TTntCheckBox* Th;
  platform::TTntCheckBox* Fr;
  platform::TTntCheckBox* Sa;
  platform::TTntCheckBox* Times;
  platform::TTntEdit* FFromTime;  // digits and ":" only
  platform::TTntEdit* FToTime;
  platform::TTntCheckBox* Dates;
  platform::TTntEdit* FFromDate;  // digits and "/" only
  platform::TTntEdit* FToDate;
  platform::TTntButton* FromButton;  // tag 0
  platform::TTntButton* ToButton;    // tag 1

  void LoadCondition(const TContentFilterCondition& Condition);
  // False (the edit selected, nothing stored) when a time or date edit that
  // is not empty does not read.
  bool StoreCondition(TContentFilterCondition& Condition) const;
  bool EditCondition(TContentFilterCondition& Condition);

  void FormShow(platform::TObject* Sender);
  void TimesClick(platform::TObject* Sender);
  void FromButtonClick(platform::TObject* Sender);
  void FormClose(platform::TObject* Sender, platform::TCloseAction& Action);
};

// "And/Or": the connector of a condition.
class TContentBool : public TRuleDialog {
 public:
  explicit TContentBool(platform::TComponent* Owner);
  ~TContentBool() override;

  platform::TTntRadioButton* AndRadio;
  platform::TTntRadioButton* OrRadio;

  void LoadCondition(const TContentFilterCondition& Condition);
  void StoreCondition(TContentFilterCondition& Condition) const;
  bool EditCondition(TContentFilterCondition& Condition);

  void FormShow(platform::TObject* Sender);
};

extern TContentHeader* ContentHeader;
extern TContentSize* ContentSize;
extern TSenderRecipientForm* SenderRecipientForm;
extern TRFC822ViolationForm* RFC822ViolationForm;
extern TContentAVForm* ContentAVForm;
extern TContentTimeForm* ContentTimeForm;
extern TContentBool* ContentBool;

}  // namespace qz
