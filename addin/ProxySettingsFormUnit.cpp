/*
 * Builds the account dialog's proxy form in code and keeps its edits in step with the check box.
 * The constructor makes the controls, connects the handlers and then publishes the form in
 * ProxySettingsForm. Showing the form and clicking the box both go through UseProxyClick, so the
 * enabled states are set in one place.
 */
#include "addin/ProxySettingsFormUnit.h"

#include "addin/DialogControls.h"
#include "platform/forms/FormFactory.h"

namespace qz {

using namespace platform;

TProxySettingsForm* ProxySettingsForm = nullptr;


TProxySettingsForm::TProxySettingsForm(TComponent* owner) : TTntForm(owner) {
  SetName("ProxySettingsForm");
  SetCaption(u"Proxy Settings");
  SetBorderStyle(bsToolWindow);
  SetPosition(poScreenCenter);
  // The form sees keys before the focused control does; without this, Escape typed in an edit
  // would not reach FormKeyPress.
  SetKeyPreview(true);
  ProxyBox = MakeControl<TTntGroupBox>(this, "ProxyBox", this, u"Proxy");
  UseProxy = MakeControl<TTntCheckBox>(this, "UseProxy", ProxyBox, u"Use proxy server");
  ProxyL = MakeControl<TTntLabel>(this, "ProxyL", ProxyBox, u"Host:");
  ProxyEdit = MakeControl<TTntEdit>(this, "ProxyEdit", ProxyBox);
  ProxyPortL = MakeControl<TTntLabel>(this, "ProxyPortL", ProxyBox, u"Port:");
  ProxyPortEdit = MakeControl<TAdvancedEdit>(this, "ProxyPortEdit", ProxyBox, u"80");
  ProxyPortEdit->SetEditMode(ctNumber);
  ProxyUserL = MakeControl<TTntLabel>(this, "ProxyUserL", ProxyBox, u"Username:");
  ProxyUser = MakeControl<TTntEdit>(this, "ProxyUser", ProxyBox);
  ProxyPassL = MakeControl<TTntLabel>(this, "ProxyPassL", ProxyBox, u"Password:");
  ProxyPass = MakeControl<TTntEdit>(this, "ProxyPass", ProxyBox);
  ProxyPass->SetPasswordChar(u'*');
  OKButton = MakeControl<TTntButton>(this, "OKButton", this, u"&OK");
  // A modal result ends a modal show with that value, so neither button needs a click handler.
  OKButton->SetModalResult(mrOk);
  OKButton->SetDefault(true);
  CancelButton = MakeControl<TTntButton>(this, "CancelButton", this, u"&Cancel");
  CancelButton->SetModalResult(mrCancel);
  UseProxy->OnClick = [this](TObject* Sender) { UseProxyClick(Sender); };
  OnShow = [this](TObject* Sender) { FormShow(Sender); };
  OnKeyPress = [this](TObject* Sender, char& Key) { FormKeyPress(Sender, Key); };
  NotifyLoaded(*this);
  ProxySettingsForm = this;
}

TProxySettingsForm::~TProxySettingsForm() {
  // Destroying an older instance must not clear the pointer to a newer one that has taken its
  // place.
  if (ProxySettingsForm == this) ProxySettingsForm = nullptr;
}

void TProxySettingsForm::FormShow(TObject*) {
  if (UseProxy->GetChecked()) {
    ProxyEdit->SetFocus();
    ProxyEdit->SelectAll();
  } else {
    UseProxy->SetFocus();
  }
  // Called directly so that the edits match the box from the start, even if nobody has clicked it.
  UseProxyClick(UseProxy);
}

void TProxySettingsForm::UseProxyClick(TObject*) {
  const bool use = UseProxy->GetChecked();
  ProxyEdit->SetEnabled(use);
  ProxyPortEdit->SetEnabled(use);
  ProxyUser->SetEnabled(use);
  ProxyPass->SetEnabled(use);
}

void TProxySettingsForm::FormKeyPress(TObject*, char& Key) {
  if (Key == 27) {
    Key = 0;
    Close();
  }
}

void RegisterProxySettingsForm() {
  RegisterFormClass("TProxySettingsForm", [](TComponent* Owner) -> TForm* { return new TProxySettingsForm(Owner); });
}

}  // namespace qz
