/*
 * Builds the dial dialog in code and runs one server request per click on its dial button.
 * ShowDial loads both combo boxes and the idle status before the modal loop starts, and
 * DialButtonClick later reads only the number text, so the chosen contact never reaches the
 * server. The handler works synchronously: status, login, command, logout and final status follow
 * one another in a single call. CalendarDialForm points to the dialog constructed last.
 */
#include "addin/CalendarDialFormUnit.h"

#include <atomic>

#include "addin/DialogControls.h"
#include "base/NumberUnit.h"
#include "platform/forms/FormFactory.h"
#include "platform/win/CodePage.h"
#include "sync/SettingsUnit.h"
#include "sync/SyncControlUnit.h"
#include "sync/UserSettingUnit.h"

namespace qz {

using namespace platform;

TCalendarDialForm* CalendarDialForm = nullptr;

namespace {

// Carriage returns count as blank too, which FirstLine needs for CR LF lists.
bool IsBlank(char16_t c) { return c <= 32; }

// The text before the first line feed, without blanks and control characters at either end.
std::u16string FirstLine(const std::u16string& Text) {
  // Without a line feed, find gives npos and substr takes the whole text. "12\r\n34" is cut to
  // "12\r", and the trimming below leaves "12"; an empty or all-blank line gives an empty text.
  std::u16string line = Text.substr(0, Text.find(u'\n'));
  size_t b = 0, e = line.size();
  while (b < e && IsBlank(line[b])) ++b;
  while (e > b && IsBlank(line[e - 1])) --e;
  return line.substr(b, e - b);
}

// A status text (UTF-8) with the number in its "%s", formatted in the system code page.
std::u16string StatusText(const std::string& Text, const std::u16string& Number) {
  // Both parts go to the system code page before formatting, so a character that page lacks does
  // not survive into the caption.
  return AnsiToWide(FormatText(WideToAnsi(Utf8ToWide(Text)), {WideToAnsi(Number)}));
}

}  // namespace

TCalendarDialForm::TCalendarDialForm(TComponent* owner) : TTntForm(owner) {
  SetName("CalendarDialForm");
  SetCaption(u"Dial via Norvane Communication server");
  SetBorderStyle(bsToolWindow);
  SetPosition(poScreenCenter);
  SetKeyPreview(true);
  GeneralBox = MakeControl<TTntGroupBox>(this, "GeneralBox", this, u"Dial Number");
  ContactL = MakeControl<TTntLabel>(this, "ContactL", GeneralBox, u"Contact:");
  ContactList = MakeControl<TTntComboBox>(this, "ContactList", GeneralBox);
  NumberL = MakeControl<TTntLabel>(this, "NumberL", GeneralBox, u"Number:");
  NumberList = MakeControl<TTntComboBox>(this, "NumberList", GeneralBox);
  StatusPanel = MakeControl<TTntPanel>(this, "StatusPanel", this, u"Status:");
  StatusPanel->SetBevelOuter(bvLowered);
  StatusPanel->SetBorderWidth(4);
  StatusPanel->SetAlignment(taLeftJustify);
  DialButton = MakeControl<TTntButton>(this, "DialButton", this, u"&Dial");
  DialButton->SetDefault(true);
  DialButton->OnClick = [this](TObject* Sender) { DialButtonClick(Sender); };
  CancelButton = MakeControl<TTntButton>(this, "CancelButton", this, u"&Close");
  CancelButton->SetModalResult(mrCancel);
  OnShow = [this](TObject* Sender) { FormShow(Sender); };
  OnKeyPress = [this](TObject* Sender, char& Key) { FormKeyPress(Sender, Key); };
  NotifyLoaded(*this);
  CalendarDialForm = this;
}

TCalendarDialForm::~TCalendarDialForm() {
  // A newer dialog may have taken over the global, so only the instance it still points to clears
  // it.
  if (CalendarDialForm == this) CalendarDialForm = nullptr;
}

void TCalendarDialForm::ShowDial(const std::u16string& Contacts, const std::u16string& Numbers) {
  ContactList->SetItemsText(Contacts);
  ContactList->SetText(FirstLine(Contacts));
  NumberList->SetItemsText(Numbers);
  NumberList->SetText(FirstLine(Numbers));
  StatusPanel->SetCaption(Utf8ToWide(MDialStatusIdle()));
  ShowModal();
}

void TCalendarDialForm::FormShow(TObject*) {
  ContactList->SelectAll();
  ContactList->SetFocus();
}

void TCalendarDialForm::FormKeyPress(TObject*, char& Key) {
  if (Key == 27) {
    Key = 0;
    Close();
  }
}

void TCalendarDialForm::DialButtonClick(TObject*) {
  // A run owns the accounts' sessions while it is busy.
  if (std::atomic_ref<bool>(GlobalSettings.SyncBusy).load()) return;
  if (!UserSettings || UserSettings->Count() == 0) return;
  auto* account = static_cast<TUserSetting*>(UserSettings->Get(0));
  // Read once, so the command and both status texts carry the same number even if the list's text
  // changes meanwhile.
  const std::u16string number = NumberList->GetText();
  StatusPanel->SetCaption(StatusText(MDialStatusRequesting(), number));
  std::string answer;
  if (account->Login(false)) {
    account->SendCommand(answer, "DialSIPNumber", account->SessionID, WideToAnsi(number), "", "");
    account->Logout();
  }
  // After a failed login the answer is still empty and goes through the same test; only an answer
  // read as 1 shows the dialing text.
  StatusPanel->SetCaption(StatusText(TextToNum(answer) == 1 ? MDialStatusDialing() : MDialStatusError(), number));
}

void RegisterCalendarDialForm() {
  RegisterFormClass("TCalendarDialForm", [](TComponent* Owner) -> TForm* { return new TCalendarDialForm(Owner); });
}

}  // namespace qz
