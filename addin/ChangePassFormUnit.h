// The change-password dialog (TChangePassForm) of the account dialog: the
// user types the current password and the new one twice; OK sends the new
// password to the groupware server in the account's settings document
// ("settings" > "password" > "newpassword") and, when the server answers
// "1", takes it as the account's password (Pass) and into the account
// dialog's password edit. The current password is checked against the text
// of that edit (PassEdit of the form named "CalendarAccountForm"), which may
// differ from the stored one; without an account dialog the account's Pass
// is the current password.
//
// The dialog ends with OK only after the server accepted the change; a
// mistyped password shows an error box and a refusal (any answer but "1",
// or a failed login) nothing, and both leave the dialog open.
#pragma once

#include <string>

#include "platform/forms/StdCtrls2.h"

namespace qz {

class TUserSetting;

class TChangePassForm : public platform::TTntForm {
 public:
  // Becomes ChangePassForm.
  explicit TChangePassForm(platform::TComponent* owner);
  ~TChangePassForm() override;

  // The account whose password is changed; set before each show (not owned).
  TUserSetting* Account = nullptr;

  platform::TTntGroupBox* PassBox;
  platform::TTntLabel* CurrentL;
  platform::TTntEdit* CurrentEdit;
  platform::TTntLabel* NewL;
  platform::TTntEdit* NewEdit;
  platform::TTntLabel* ConfirmL;
  platform::TTntEdit* ConfirmEdit;
  platform::TTntButton* OKButton;
  platform::TTntButton* CancelButton;

  // Handlers.
  // Empties the three edits; the current-password edit takes the focus.
  void FormShow(platform::TObject* Sender);
  // Checks the current password and the confirmation, then sends the change.
  void OKButtonClick(platform::TObject* Sender);
  // Escape is swallowed and closes the dialog (Cancel).
  void FormKeyPress(platform::TObject* Sender, char& Key);

  // The settings document that asks for NewPassword (8-bit, system code
  // page), on one line without declaration.
  static std::string PasswordXML(const std::string& NewPassword);
};

// The add-in's change-password dialog (null while there is none).
extern TChangePassForm* ChangePassForm;

// The password-mismatch text (built in, not localisable).
inline constexpr const char* PasswordMismatchText = "New password does not match the confirmed password";

// Registers TChangePassForm with the form factory (in place of its placeholder).
void RegisterChangePassForm();

}  // namespace qz
