/*
 * Lets the user pick one day in a month calendar and converts between dates and their text form. A
 * caller runs Execute with its present text and, when the result is mrOk, reads the choice with
 * GetDateText. The form keeps no date of its own: it stays in the calendar control, even after a
 * cancelled dialog, so the modal result has to be checked first.
 */
#include "addin/DateFormUnit.h"

#include <cstdio>

#include "addin/DialogControls.h"
#include "base/NumberUnit.h"
#include "base/StringUnit.h"
#include "platform/forms/FormFactory.h"
#include "platform/rtl/DateUtils.h"

namespace qz {

using namespace platform;

TDateForm* DateForm = nullptr;


TDateTime DateOfText(const std::string& Text) {
  TDateTime result = 0;
  const int32_t year = TextToNum(GetToken(Text, 0, '/'));
  const int32_t month = TextToNum(GetToken(Text, 1, '/'));
  const int32_t day = TextToNum(GetToken(Text, 2, '/'));
  // "2024/02/30" splits into 2024, 2 and 30; February has no such day, so the result is 0.
  if (!TryEncodeDate(year, month, day, result)) return 0;
  return result;
}

std::string DateText(TDateTime Date) {
  int year = 0, month = 0, day = 0;
  DecodeDate(Date, year, month, day);
  char text[32];
  // Zero padding keeps month and day at two digits: 5 March 2024 becomes "2024/03/05", which
  // DateOfText reads back as the same day.
  std::snprintf(text, sizeof text, "%04d/%02d/%02d", year, month, day);
  return text;
}

TDateForm::TDateForm(TComponent* owner) : TTntForm(owner) {
  SetName("DateForm");
  SetCaption(u"Calendar");
  SetBorderStyle(bsToolWindow);
  SetPosition(poScreenCenter);
  SetKeyPreview(true);
  MonthCalendar = MakeControl<TMonthCalendar>(this, "MonthCalendar", this);
  MonthCalendar->SetShowTodayCircle(false);
  MonthCalendar->OnDblClick = [this](TObject* Sender) { MonthCalendarDblClick(Sender); };
  OKButton = MakeControl<TTntButton>(this, "OKButton", this, u"&OK");
  OKButton->SetModalResult(mrOk);
  OKButton->SetDefault(true);
  CancelButton = MakeControl<TTntButton>(this, "CancelButton", this, u"&Cancel");
  CancelButton->SetModalResult(mrCancel);
  OnShow = [this](TObject* Sender) { FormShow(Sender); };
  OnKeyPress = [this](TObject* Sender, char& Key) { FormKeyPress(Sender, Key); };
  NotifyLoaded(*this);
  DateForm = this;
}

TDateForm::~TDateForm() {
  if (DateForm == this) DateForm = nullptr;
}

int TDateForm::Execute(const std::string& Text) {
  // The date has to be set before ShowModal, which returns only when the dialog has closed.
  MonthCalendar->SetDate(Text.empty() ? Date() : DateOfText(Text));
  return ShowModal();
}

void TDateForm::GetDateText(std::string& Text) const { Text = DateText(MonthCalendar->GetDate()); }

void TDateForm::FormShow(TObject*) { OKButton->SetFocus(); }

void TDateForm::MonthCalendarDblClick(TObject*) { SetModalResult(mrOk); }

void TDateForm::FormKeyPress(TObject*, char& Key) {
  if (Key == 27) {
    Key = 0;
    Close();
  }
}

void RegisterDateForm() {
  RegisterFormClass("TDateForm", [](TComponent* Owner) -> TForm* { return new TDateForm(Owner); });
}

}  // namespace qz
