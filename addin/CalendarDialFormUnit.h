// The dial dialog (TCalendarDialForm): asks the groupware server to place a
// phone call to one of a contact's numbers. ShowDial fills the contact and
// number lists (a typed number is allowed) and shows the dialog modally;
// each "&Dial" sends "DialSIPNumber" with the number through the first
// account of the account list (whatever its Inactive flag), logging in and
// out around it, and shows the outcome in the status line. The dialog stays
// open until the user closes it; a click while a synchronisation run is
// busy or without accounts does nothing.
//
// The status texts are the localisable MDialStatus... texts with the number
// put in their "%s" (FormatText), as 8-bit texts of the system code page.
#pragma once

#include <string>

#include "platform/forms/StdCtrls2.h"

namespace qz {

class TCalendarDialForm : public platform::TTntForm {
 public:
  // Becomes CalendarDialForm.
  explicit TCalendarDialForm(platform::TComponent* owner);
  ~TCalendarDialForm() override;

  platform::TTntGroupBox* GeneralBox;
  platform::TTntLabel* ContactL;
  platform::TTntComboBox* ContactList;
  platform::TTntLabel* NumberL;
  platform::TTntComboBox* NumberList;
  platform::TTntPanel* StatusPanel;
  platform::TTntButton* DialButton;
  platform::TTntButton* CancelButton;

  // Contacts and Numbers are lists of lines (CR LF): each list gets the
  // lines as items and the first line (trimmed) as its text; the status
  // line is reset; then the dialog is shown modally.
  void ShowDial(const std::u16string& Contacts, const std::u16string& Numbers);

  // Handlers.
  // The contact list's text is selected and the list takes the focus.
  void FormShow(platform::TObject* Sender);
  // Escape is swallowed and closes the dialog (Cancel).
  void FormKeyPress(platform::TObject* Sender, char& Key);
  // Dials NumberList's text (see above).
  void DialButtonClick(platform::TObject* Sender);
};

// The add-in's dial dialog (null while there is none).
extern TCalendarDialForm* CalendarDialForm;

// Registers TCalendarDialForm with the form factory (in place of its placeholder).
void RegisterCalendarDialForm();

}  // namespace qz
