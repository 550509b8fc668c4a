#include "addin/ProxySettingsFormUnit.h"

#include "platform/forms/FormFactory.h"

namespace qz {

using namespace platform;

TProxySettingsForm* ProxySettingsForm = nullptr;

namespace {

template <class T>
T* Make(TComponent* owner, const char* name, TWinControl* parent, const std::u16string& text = u"") {
  auto* c = new T(owner);
  c->SetName(name);
  c->SetParent(parent);
  c->SetText(text);
  return c;
}

}  // namespace

TProxySettingsForm::TProxySettingsForm(TComponent* owner) : TTntForm(owner) {
  SetName("ProxySettingsForm");
  SetCaption(u"Proxy Settings");
  SetBorderStyle(bsToolWindow);
  SetPosition(poScreenCenter);
  SetKeyPreview(true);
  ProxyBox = Make<TTntGroupBox>(this, "ProxyBox", this, u"Proxy");
  UseProxy = Make<TTntCheckBox>(this, "UseProxy", ProxyBox, u"Use proxy server");
  ProxyL = Make<TTntLabel>(this, "ProxyL", ProxyBox, u"Host:");
  ProxyEdit = Make<TTntEdit>(this, "ProxyEdit", ProxyBox);
  ProxyPortL = Make<TTntLabel>(this, "ProxyPortL", ProxyBox, u"Port:");
  ProxyPortEdit = Make<TAdvancedEdit>(this, "ProxyPortEdit", ProxyBox, u"80");
  ProxyPortEdit->SetEditMode(ctNumber);
  ProxyUserL = Make<TTntLabel>(this, "ProxyUserL", ProxyBox, u"Username:");
  ProxyUser = Make<TTntEdit>(this, "ProxyUser", ProxyBox);
  ProxyPassL = Make<TTntLabel>(this, "ProxyPassL", ProxyBox, u"Password:");
  ProxyPass = Make<TTntEdit>(this, "ProxyPass", ProxyBox);
  ProxyPass->SetPasswordChar(u'*');
  OKButton = Make<TTntButton>(this, "OKButton", this, u"&OK");
  OKButton->SetModalResult(mrOk);
  OKButton->SetDefault(true);
  CancelButton = Make<TTntButton>(this, "CancelButton", this, u"&Cancel");
  CancelButton->SetModalResult(mrCancel);
  UseProxy->OnClick = [this](TObject* Sender) { UseProxyClick(Sender); };
  OnShow = [this](TObject* Sender) { FormShow(Sender); };
  OnKeyPress = [this](TObject* Sender, char& Key) { FormKeyPress(Sender, Key); };
  NotifyLoaded(*this);
  ProxySettingsForm = this;
}

TProxySettingsForm::~TProxySettingsForm() {
  if (ProxySettingsForm == this) ProxySettingsForm = nullptr;
}

void TProxySettingsForm::FormShow(TObject*) {
  if (UseProxy->GetChecked()) {
    ProxyEdit->SetFocus();
    ProxyEdit->SelectAll();
  } else {
    UseProxy->SetFocus();
  }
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
