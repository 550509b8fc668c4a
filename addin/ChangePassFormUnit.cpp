/*
 * Asks for the current password and a new one typed twice, then changes the account's password on
 * the server first and locally second. OKButtonClick runs the whole exchange: it finds the
 * password that counts as current, checks the typed texts, sends the document made by PasswordXML
 * and stores the new password after acceptance. A check that fails returns early and leaves the
 * dialog open. The caller has to set Account before showing the form; with none set, nothing is
 * sent.
 */
#include "addin/ChangePassFormUnit.h"

#include "addin/DialogControls.h"
#include "base/XMLUnit.h"
#include "platform/forms/FormFactory.h"
#include "platform/forms/MessageBoxes.h"
#include "platform/win/CodePage.h"
#include "sync/SettingsUnit.h"
#include "sync/SyncControlUnit.h"
#include "sync/UserSettingUnit.h"

namespace qz {

using namespace platform;

TChangePassForm* ChangePassForm = nullptr;

namespace {

// The password edit of the account dialog, or null when there is none.
TCustomEdit* AccountPassEdit(const TComponent& Form) {
  // The form's own owner is searched before the application, and the first account dialog with a
  // PassEdit wins; a missing dialog, or one without that edit, moves the search on.
  for (const TComponent* owner : {static_cast<const TComponent*>(Form.GetOwner()), static_cast<const TComponent*>(&Application())}) {
    if (!owner) continue;
    if (TComponent* dialog = owner->FindComponent("CalendarAccountForm"))
      if (auto* edit = dynamic_cast<TCustomEdit*>(dialog->FindComponent("PassEdit"))) return edit;
  }
  return nullptr;
}

}  // namespace

TChangePassForm::TChangePassForm(TComponent* owner) : TTntForm(owner) {
  SetName("ChangePassForm");
  SetCaption(u"Change Password");
  SetBorderStyle(bsToolWindow);
  SetPosition(poScreenCenter);
  SetKeyPreview(true);
  PassBox = MakeControl<TTntGroupBox>(this, "PassBox", this, u"Password");
  CurrentL = MakeControl<TTntLabel>(this, "CurrentL", PassBox, u"Current password:");
  CurrentEdit = MakeControl<TTntEdit>(this, "CurrentEdit", PassBox);
  NewL = MakeControl<TTntLabel>(this, "NewL", PassBox, u"New password:");
  NewEdit = MakeControl<TTntEdit>(this, "NewEdit", PassBox);
  ConfirmL = MakeControl<TTntLabel>(this, "ConfirmL", PassBox, u"Confirm password:");
  ConfirmEdit = MakeControl<TTntEdit>(this, "ConfirmEdit", PassBox);
  for (TTntEdit* edit : {CurrentEdit, NewEdit, ConfirmEdit}) edit->SetPasswordChar(u'*');
  OKButton = MakeControl<TTntButton>(this, "OKButton", this, u"&OK");
  // No modal result is set here, unlike for Cancel: a click must not close the dialog before
  // OKButtonClick has the server's answer.
  OKButton->SetDefault(true);
  OKButton->OnClick = [this](TObject* Sender) { OKButtonClick(Sender); };
  CancelButton = MakeControl<TTntButton>(this, "CancelButton", this, u"&Cancel");
  CancelButton->SetModalResult(mrCancel);
  OnShow = [this](TObject* Sender) { FormShow(Sender); };
  OnKeyPress = [this](TObject* Sender, char& Key) { FormKeyPress(Sender, Key); };
  NotifyLoaded(*this);
  ChangePassForm = this;
}

TChangePassForm::~TChangePassForm() {
  if (ChangePassForm == this) ChangePassForm = nullptr;
}

void TChangePassForm::FormShow(TObject*) {
  // The same form may be shown again, and the texts of the last showing would otherwise still be
  // there.
  CurrentEdit->SetText(u"");
  NewEdit->SetText(u"");
  ConfirmEdit->SetText(u"");
  CurrentEdit->SetFocus();
}

std::string TChangePassForm::PasswordXML(const std::string& NewPassword) {
  TXMLObject root;
  // Each AddChild returns the new element, so every call here nests one level deeper.
  TXMLObject* settings = root.AddChild("settings", "", 0);
  TXMLObject* password = settings->AddChild("password", "", 0);
  password->AddChild("newpassword", NewPassword, 0);
  return root.GetXML(false, false, 0);
}

void TChangePassForm::OKButtonClick(TObject*) {
  // Message texts are UTF-8, while stored passwords are converted with AnsiToWide and WideToAnsi;
  // mixing up the two would garble non-ASCII characters.
  const std::u16string caption = Utf8ToWide(PluginTitle() + " " + cError());
  constexpr uint32_t style = MB_OK | MB_ICONERROR | MB_TASKMODAL;
  TCustomEdit* passEdit = AccountPassEdit(*this);
  // If the account dialog shows "blue" while Account still holds "red", the user has to type
  // "blue". With neither dialog nor account, the current password is the empty text.
  const std::u16string current =
      passEdit ? passEdit->GetText() : (Account ? AnsiToWide(Account->Pass) : std::u16string());
  if (CurrentEdit->GetText() != current) {
    MessageBoxW(Handle(), Utf8ToWide(MCurrentPassError()), caption, style);
    return;
  }
  if (NewEdit->GetText() != ConfirmEdit->GetText()) {
    MessageBoxW(Handle(), Utf8ToWide(PasswordMismatchText), caption, style);
    return;
  }
  if (!Account) return;
  // Converted once, so the server document and Pass get the same bytes.
  const std::string newPassword = WideToAnsi(NewEdit->GetText());
  // Only "1" is an acceptance: "-1", "2" and the like are refusals.
  if (Account->SetUserSettings(PasswordXML(newPassword)) != 1) return;
  Account->Pass = newPassword;
  if (passEdit) passEdit->SetText(NewEdit->GetText());
  SetModalResult(mrOk);
}

void TChangePassForm::FormKeyPress(TObject*, char& Key) {
  if (Key == 27) {
    Key = 0;
    Close();
  }
}

void RegisterChangePassForm() {
  RegisterFormClass("TChangePassForm", [](TComponent* Owner) -> TForm* { return new TChangePassForm(Owner); });
}

}  // namespace qz
