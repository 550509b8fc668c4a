// The proxy dialog (TProxySettingsForm) of the account dialog: whether the
// account connects through a proxy, and the proxy's host, port, user name
// and password. It holds no account: the account dialog fills the controls,
// shows the dialog and reads the controls back after OK. Nothing is checked
// here; the port edit takes digits only and starts with "80".
#pragma once

#include "addin/AdvancedEdit.h"
#include "platform/forms/StdCtrls2.h"

namespace qz {

class TProxySettingsForm : public platform::TTntForm {
 public:
  // Becomes ProxySettingsForm.
  explicit TProxySettingsForm(platform::TComponent* owner);
  ~TProxySettingsForm() override;

  platform::TTntGroupBox* ProxyBox;
  platform::TTntCheckBox* UseProxy;
  platform::TTntLabel* ProxyL;
  platform::TTntEdit* ProxyEdit;
  platform::TTntLabel* ProxyPortL;
  TAdvancedEdit* ProxyPortEdit;
  platform::TTntLabel* ProxyUserL;
  platform::TTntEdit* ProxyUser;
  platform::TTntLabel* ProxyPassL;
  platform::TTntEdit* ProxyPass;
  platform::TTntButton* OKButton;
  platform::TTntButton* CancelButton;

  // Handlers.
  // With UseProxy checked the host edit takes the focus with its text
  // selected, else UseProxy does; then UseProxyClick.
  void FormShow(platform::TObject* Sender);
  // The four edits are enabled exactly while UseProxy is checked.
  void UseProxyClick(platform::TObject* Sender);
  // Escape is swallowed and closes the dialog (Cancel).
  void FormKeyPress(platform::TObject* Sender, char& Key);
};

// The add-in's proxy dialog (null while there is none).
extern TProxySettingsForm* ProxySettingsForm;

// Registers TProxySettingsForm with the form factory (in place of its placeholder).
void RegisterProxySettingsForm();

}  // namespace qz
