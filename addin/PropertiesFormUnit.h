// The Accounts dialog (TPropertiesForm): the list of the user's accounts
// (the shared mailboxes' invisible sub-accounts left out) with a check box
// per account that switches it active or inactive, and buttons to add an
// account through the account wizard, edit one in the account dialog,
// remove one with its shared mailboxes, and open its account options or
// its rules. Every change goes into UserSettings at once; gwo.cfg is saved
// at each check box change, add and edit, and when the dialog closes.
//
// One instance lives for the add-in's life: shown modally from the toolbar,
// or docked into Outlook's options page, which clears CanClose meanwhile.
// The toolbar's account command runner and its per-account menus are
// reached through TAccountsDialogHooks; until the toolbar fills them they
// do nothing.
#pragma once

#include <functional>
#include <string>

#include "addin/ExtListViewManagement.h"
#include "platform/forms/StdCtrls2.h"

namespace qz {

class TUserSetting;

// Account commands of the toolbar's runner.
inline constexpr const char* AccountSettingsCommand = "0";
inline constexpr const char* AccountOptionsCommand = "1";
inline constexpr const char* AccountRulesCommand = "2";

// The picture of the list's rows (16 x 16).
inline constexpr const char* AccountsImageName = "ACCOUNTS";

// One row of the list: the account it shows (not owned).
class TAccountObject : public platform::TObject {
 public:
  TUserSetting* Account = nullptr;
};

struct TAccountsDialogHooks {
  // Runs account command Command (AccountOptionsCommand ...) for Setting
  // (nothing).
  std::function<void(platform::TObject* Sender, TUserSetting* Setting, const std::string& Command)>
      RunAccountCommand;
  // Rebuilds the toolbar's per-account menus (nothing).
  std::function<void()> RebuildAccountMenus;
};
TAccountsDialogHooks& AccountsDialogHooks();

class TPropertiesForm : public platform::TTntForm {
 public:
  // Becomes PropertiesForm.
  explicit TPropertiesForm(platform::TComponent* owner);
  // Frees the row objects.
  ~TPropertiesForm() override;

  platform::TTntButton* CloseButton;
  platform::TTntGroupBox* AccountBox;
  platform::TTntButton* AddButton;
  platform::TTntButton* ChangeButton;
  platform::TTntButton* RemoveButton;
  TExtListViewManagement* AccountList;
  platform::TTntButton* OptionsButton;
  platform::TTntButton* RulesButton;
  platform::TImageList* ImageList;

  // Set by an add, edit or remove; cleared at each show.
  bool Changed = false;
  // The form may be closed (cleared while docked in the options page).
  bool CanClose = true;

  // Handlers.
  void FormCreate(platform::TObject* Sender);
  // Offers "More Settings..." in the wizard from now on, clears Changed,
  // rebuilds the rows from UserSettings (visible accounts, in list order).
  void FormShow(platform::TObject* Sender);
  // Saves gwo.cfg and has the toolbar rebuild its account menus.
  void FormClose(platform::TObject* Sender, platform::TCloseAction& Action);
  // The close is allowed while CanClose.
  void FormCloseQuery(platform::TObject* Sender, bool& CanCloseNow);
  // Escape is swallowed and closes the form.
  void FormKeyPress(platform::TObject* Sender, char& Key);
  // The wizard; with OK and an e-mail address that is not blank: a new
  // account with its store and folders, saved (and the account dialog on it
  // when the wizard asked for it). FObject stays null otherwise.
  void AccountListItemAdd(platform::TObject* Sender, platform::TObject*& FObject);
  // The account dialog on the row's account; with OK gwo.cfg is saved, the
  // shared mailboxes' sub-accounts follow SharedAccounts and changed sharing
  // settings are sent. Also the toolbar's "Settings" command's entry.
  void AccountListItemEdit(platform::TObject* Sender, platform::TObject* FObject);
  // After MAreYouSure answered Yes: the account, its shared mailboxes' sub-
  // accounts, their stores and files are removed (errors swallowed).
  void AccountListItemDelete(platform::TObject* Sender, platform::TObject* FObject, bool& Delete);
  // Title, Email, image 0; the box ticked unless the account is inactive.
  void AccountListItemDisplay(platform::TObject* Sender, platform::TObject* FObject, int32_t& ImageIndex,
                              std::u16string& Caption, std::vector<std::u16string>& SubStrings);
  // A press on a row's check box: the account becomes active or inactive as
  // the box now says, saved at once.
  void AccountListMouseUp(platform::TObject* Sender, platform::TMouseButton Button, platform::TShiftState Shift,
                          int X, int Y);
  // Options and Rules follow the edit button.
  void AccountListUpdateButtons(platform::TObject* Sender);
  // The account options (AccountOptionsCommand) / rules (AccountRulesCommand)
  // of the selected row's account through the toolbar's runner.
  void OptionsButtonClick(platform::TObject* Sender);
  void RulesButtonClick(platform::TObject* Sender);

 private:
  // Frees the row objects and empties the list.
  void FreeObjects();
  // The selected row's account, or null.
  TUserSetting* SelectedAccount() const;
};

// The add-in's Accounts dialog (null while there is none).
extern TPropertiesForm* PropertiesForm;

// Registers the list's picture and TPropertiesForm with the form factory
// (in place of its placeholder).
void RegisterPropertiesForm();

}  // namespace qz
