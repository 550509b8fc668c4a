#include "addin/AddinHooksUnit.h"

#include "addin/AboutDialogUnit.h"
#include "addin/AccountOptionsFormUnit.h"
#include "addin/AddAccountFormUnit.h"
#include "addin/CalendarAccountFormUnit.h"
#include "addin/CalendarDialFormUnit.h"
#include "addin/CalendarOptionsFormUnit.h"
#include "addin/ChangePassFormUnit.h"
#include "addin/DateFormUnit.h"
#include "addin/FoldrDlg.h"
#include "addin/PropertiesFormUnit.h"
#include "addin/ProxySettingsFormUnit.h"
#include "addin/TranslateUnit.h"
#include "addin/uAddin.h"
#include "addin/uAddinToolbar.h"
#include "base/RegEx.h"
#include "server/console/ConfigMain.h"
#include "server/rules/editor/BWFormUnit.h"
#include "server/rules/editor/ContentFilterItemUnit.h"
#include "server/rules/ConsoleTextUnit.h"
#include "server/rules/editor/RuleDialogsUnit.h"
#include "sync/SyncControlUnit.h"

namespace qz {

void InstallAddinHooks() {
  TAddinStartupHooks& h = AddinStartupHooks();
  h.ApplyLanguageFile = [](const std::string& FileName, platform::TApplication* App, bool WithStrings) {
    return ApplyLanguageFile(FileName, App, WithStrings);
  };
  h.ExportLanguageFile = [](const std::string& FileName, platform::TApplication* App, bool WithStrings,
                            const std::string& Extra, const std::string& Header) {
    return ExportLanguageFile(FileName, App, WithStrings, Extra, Header);
  };
  // The rules editor's and the console's texts follow the add-in's own.
  h.RegisterConsoleTexts = [] { RegisterConsoleTexts(); };
  // The rules dialogs reach the console routines through their hooks.
  InitConfigMain();
  FolderBrowser() = [](platform::TControl* Sender, std::string& Folder) {
    TFolderDialog dialog(nullptr);
    dialog.SetParentControl(dynamic_cast<platform::TWinControl*>(Sender));
    dialog.SetDirectory(Folder);
    if (!dialog.Execute()) return false;
    Folder = dialog.GetDirectory();
    return true;
  };
  // The dialogs take the place of their placeholders in the form factory.
  RegisterAboutDialog();
  RegisterProxySettingsForm();
  RegisterChangePassForm();
  RegisterDateForm();
  RegisterCalendarDialForm();
  RegisterCalendarOptionsForm();
  RegisterAddAccountForm();
  RegisterCalendarAccountForm();
  RegisterAccountOptionsForm();
  RegisterPropertiesForm();
  // The Accounts dialog reaches the toolbar's account commands and menus.
  InstallAddinToolbarHooks();
  // The rules editor's value dialogs: the date picker is the shell's, the
  // message dialog is freed at unload, and the folder tree matches its
  // inbox pattern through the regular-expression library.
  RegisterRuleDialogs();
  RuleDialogHooks().PickDate = [](std::string& Text) {
    if (!DateForm || DateForm->Execute(Text) != platform::mrOk) return false;
    DateForm->GetDateText(Text);
    return true;
  };
  FreeContentMessageFormHook() = [] { FreeMessageDialog(); };
  InitRegEx();
  // The rules command edits the account's rules in the rules list.
  RegisterBWForm();
  RegisterContentFilterItemForm();
  RulesEditorHook() = [](const std::string& OwnerAddress, std::string& RuleText) {
    TBWForm* form = BWForm;
    if (form == nullptr) return false;
    if (CalendarOptionsForm != nullptr) form->FilterList->SetSmallImages(CalendarOptionsForm->ImageList);
    form->EditFile->SetVisible(false);
    form->BypassButton->SetVisible(false);
    form->AddinMode = true;
    form->OKButton->SetVisible(true);
    form->CancelButton->SetVisible(true);
    if (ContentFilterItemForm != nullptr) ContentFilterItemForm->Account = OwnerAddress;
    form->RulesText = RuleText;
    if (form->ShowModal() != platform::mrOk) return false;
    RuleText = form->RulesText;
    return true;
  };
}

}  // namespace qz
