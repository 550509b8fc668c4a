// The date dialog (TDateForm): a month calendar with OK and Cancel, shown
// by the account options and the rules editor to pick one day. Dates are
// exchanged as texts "yyyy/mm/dd" (year, "/", two-digit month, "/",
// two-digit day); a double click on the calendar confirms.
#pragma once

#include <string>

#include "platform/forms/StdCtrls2.h"

namespace qz {

class TDateForm : public platform::TTntForm {
 public:
  // Becomes DateForm.
  explicit TDateForm(platform::TComponent* owner);
  ~TDateForm() override;

  platform::TMonthCalendar* MonthCalendar;
  platform::TTntButton* OKButton;
  platform::TTntButton* CancelButton;

  // Shows the calendar on the date of Text (today for an empty text; a text
  // that is no valid date: day 0 of the date system, 1899-12-30) and
  // returns the modal result.
  int Execute(const std::string& Text);
  // Text := the calendar's date as "yyyy/mm/dd".
  void GetDateText(std::string& Text) const;

  // Handlers.
  // The OK button takes the focus.
  void FormShow(platform::TObject* Sender);
  // Confirms (modal result OK).
  void MonthCalendarDblClick(platform::TObject* Sender);
  // Escape is swallowed and closes the dialog (Cancel).
  void FormKeyPress(platform::TObject* Sender, char& Key);
};

// The date of a "yyyy/mm/dd" text: its three "/" fields read as numbers;
// 0 (1899-12-30) when they form no valid date.
platform::TDateTime DateOfText(const std::string& Text);
// The day of Date as "yyyy/mm/dd".
std::string DateText(platform::TDateTime Date);

// The add-in's date dialog (null while there is none).
extern TDateForm* DateForm;

// Registers TDateForm with the form factory (in place of its placeholder).
void RegisterDateForm();

}  // namespace qz
