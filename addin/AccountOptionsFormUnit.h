// The account options (TAccountOptionsForm): two settings that the
// groupware server keeps for an account's mailbox, the auto-responder (mode,
// repeat period, date range, sender, subject and message text) and the
// forwarder (address, whether a copy stays). Every show reads them from the
// server (GetUserSettings of Account); OK sends them back
// (SetUserSettings); nothing is kept locally.
//
// The settings document, on one line without declaration:
//   <settings><responder><mode/><after/><between/><message/></responder>
//             <forwarder><forwardto/><null/></forwarder></settings>
// mode is the mode list's index (a stored mode the list does not know is
// sent back as read unless the user picks one), between is "from-to" (empty
// without a from date), null is "0" when a copy stays and "1" when not.
// The message carries the sender and subject as commands in front of the
// body ("$$setsubject <subject>$$" CR LF, "$$setactualfrom <from>$$" CR LF,
// an empty line, the body), all UTF-8; the other texts are 8-bit texts
// sent as UTF-8.
//
// When the settings cannot be read (the login fails, the command fails or
// the server refuses it), the controls are emptied and OK is disabled for
// that show, so nothing is sent; an answer without a document empties the
// controls too but may be confirmed.
#pragma once

#include <cstdint>
#include <string>

#include "addin/AdvancedEdit.h"
#include "platform/forms/StdCtrls2.h"

namespace qz {

class TUserSetting;

// The responder's modes, in list order (the index is what is stored).
inline constexpr const char16_t* RespondModeItems[] = {u"Disabled", u"Respond always", u"Respond once",
                                                       u"Respond again after a period"};
// The characters the date edits take.
inline constexpr const char* RespondDateChars = "0123456789/";

class TAccountOptionsForm : public platform::TTntForm {
 public:
  // Becomes AccountOptionsForm.
  explicit TAccountOptionsForm(platform::TComponent* owner);
  ~TAccountOptionsForm() override;

  // The account whose mailbox settings are edited; set before every show (not owned).
  TUserSetting* Account = nullptr;

  platform::TTntPageControl* PageControl;
  platform::TTntTabSheet* ResponderSheet;
  platform::TTntGroupBox* AccountBox;
  platform::TTntLabel* TRespStatLab;
  platform::TTntComboBox* RespondBox;
  platform::TTntLabel* ResponderPeriodL;
  TAdvancedEdit* RespondPeriodValue;
  platform::TTntLabel* RespondL;
  TAdvancedEdit* RespondPeriodFrom;
  platform::TTntButton* RespondFromBut;
  TAdvancedEdit* RespondPeriodTo;
  platform::TTntButton* RespondToBut;
  platform::TTntGroupBox* ResponderMessageBox;
  platform::TTntLabel* FromL;
  platform::TTntEdit* FromEdit;
  platform::TTntLabel* SubjectL;
  platform::TTntEdit* SubjectEdit;
  platform::TTntLabel* MessageTL;
  platform::TTntMemo* Message;
  platform::TTntTabSheet* ForwarderSheet;
  platform::TTntGroupBox* ForwardBox;
  platform::TTntLabel* ForwardL;
  platform::TTntEdit* ForwardTo;
  platform::TTntCheckBox* LeaveCopy;
  platform::TTntButton* OKButton;
  platform::TTntButton* CancelButton;

  // Handlers.
  // First page; the controls from the server's settings (see the unit's
  // comment); RespondBoxChange; the mode list takes the focus.
  void FormShow(platform::TObject* Sender);
  // With the modal result OK and settings read at the show: sends the
  // controls' document (the server's answer is not looked at).
  void FormClose(platform::TObject* Sender, platform::TCloseAction& Action);
  // Escape is swallowed and closes the dialog (Cancel): nothing is sent.
  void FormKeyPress(platform::TObject* Sender, char& Key);
  // The period only for "Respond again after a period"; sender, subject,
  // message and dates for every mode but "Disabled".
  void RespondBoxChange(platform::TObject* Sender);
  // Both "..." buttons: the date dialog on the button's edit; a chosen date
  // goes into the edit as "yyyy/mm/dd".
  void RespondFromButClick(platform::TObject* Sender);

  // The first command Name in Message (case-sensitive) up to the next "$$":
  // Value := its text after the one character that follows Name, and the
  // command through its "$$" is cut out of Message. No Name, or no closing
  // "$$": Value '' and Message unchanged.
  static void ExtractCommand(std::string& Message, const std::string& Name, std::string& Value);
  // The settings document of the controls, as OK sends it.
  std::string SettingsXML() const;

 private:
  // The mode as read at the show (sent back while the list has no selection).
  int32_t FReadMode = 0;
  // The settings were read at the show.
  bool FLoaded = false;
};

// The add-in's account options (null while there is none).
extern TAccountOptionsForm* AccountOptionsForm;

// Registers TAccountOptionsForm with the form factory (in place of its placeholder).
void RegisterAccountOptionsForm();

}  // namespace qz
