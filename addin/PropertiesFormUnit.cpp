/*
 * Runs the accounts dialog, where accounts are listed, switched on or off, added, edited and
 * removed. FormShow wraps each visible TUserSetting in a TAccountObject and gives it to the list
 * control, whose callbacks hand that wrapper back to the handlers here. The handlers work directly
 * on the accounts in the shared UserSettings and save along the way, so closing the dialog does
 * not undo anything. Adding and editing need the AddAccount and CalendarAccountForm dialogs to
 * exist already; options and rules go out through AccountsDialogHooks.
 */
#include "addin/PropertiesFormUnit.h"

#include "addin/AddAccountFormUnit.h"
#include "addin/CalendarAccountFormUnit.h"
#include "addin/DialogControls.h"
#include "platform/forms/FormFactory.h"
#include "platform/forms/MessageBoxes.h"
#include "platform/win/Bitmaps.h"
#include "platform/win/CodePage.h"
#include "sync/AccountStoreUnit.h"
#include "sync/SettingsUnit.h"
#include "sync/SyncControlUnit.h"
#include "sync/UserSettingUnit.h"

namespace qz {

using namespace platform;

TPropertiesForm* PropertiesForm = nullptr;

TAccountsDialogHooks& AccountsDialogHooks() {
  // Built on the first call, so other units can set hooks without depending on the order of static
  // initialisation. A hook may be empty, and the callers here test it first.
  static TAccountsDialogHooks hooks;
  return hooks;
}

namespace {

// Text without the characters 0 to 32 at either end, as 8-bit text.
std::string TrimmedAnsi(const std::u16string& text) {
  // Moves both ends inwards, then converts what is left: a tab, "Ann Lee" and a line break give
  // "Ann Lee". Text of blanks alone ends with first equal to last and gives an empty string, which
  // AccountListItemAdd uses to refuse a blank email.
  size_t first = 0;
  size_t last = text.size();
  while (first < last && text[first] <= u' ') ++first;
  while (last > first && text[last - 1] <= u' ') --last;
  return WideToAnsi(text.substr(first, last - first));
}

}  // namespace

TPropertiesForm::TPropertiesForm(TComponent* owner) : TTntForm(owner) {
  SetName("PropertiesForm");
  SetCaption(u"Accounts");
  SetBorderStyle(bsDialog);
  SetPosition(poScreenCenter);
  SetKeyPreview(true);
  ImageList = new TImageList(this);
  ImageList->SetName("ImageList");
  // Becomes image 0, the index AccountListItemDisplay sets for each account row.
  ImageList->Add(AccountsImageName);
  AccountBox = MakeControl<TTntGroupBox>(this, "AccountBox", this, u"Accounts");
  AccountList = MakeControl<TExtListViewManagement>(this, "AccountList", AccountBox);
  AccountList->SetCheckboxes(true);
  AccountList->SetReadOnly(true);
  AccountList->SetRowSelect(true);
  AccountList->SetHideSelection(false);
  AccountList->SetSmallImages(ImageList);
  AccountList->AddColumn(u"Account", 160);
  AccountList->AddColumn(u"Email", 200);
  AddButton = MakeControl<TTntButton>(this, "AddButton", AccountBox, u"Add...");
  ChangeButton = MakeControl<TTntButton>(this, "ChangeButton", AccountBox, u"Edit...");
  RemoveButton = MakeControl<TTntButton>(this, "RemoveButton", AccountBox, u"Remove");
  OptionsButton = MakeControl<TTntButton>(this, "OptionsButton", AccountBox, u"Options...");
  RulesButton = MakeControl<TTntButton>(this, "RulesButton", AccountBox, u"Rules...");
  CloseButton = MakeControl<TTntButton>(this, "CloseButton", this, u"&OK");
  CloseButton->SetModalResult(mrOk);
  CloseButton->SetDefault(true);

  // The list control gets these three buttons to manage. Options and Rules are not among them, so
  // AccountListUpdateButtons sets their state from ChangeButton.
  AccountList->ButtonAdd = AddButton;
  AccountList->ButtonEdit = ChangeButton;
  AccountList->ButtonDelete = RemoveButton;
  AccountList->OnItemDisplay = [this](TObject* Sender, TObject* FObject, int32_t& ImageIndex,
                                      std::u16string& Caption, std::vector<std::u16string>& SubStrings) {
    AccountListItemDisplay(Sender, FObject, ImageIndex, Caption, SubStrings);
  };
  AccountList->OnItemAdd = [this](TObject* Sender, TObject*& FObject) { AccountListItemAdd(Sender, FObject); };
  AccountList->OnItemEdit = [this](TObject* Sender, TObject* FObject) { AccountListItemEdit(Sender, FObject); };
  AccountList->OnItemDelete = [this](TObject* Sender, TObject* FObject, bool& Delete) {
    AccountListItemDelete(Sender, FObject, Delete);
  };
  AccountList->OnUpdateButtons = [this](TObject* Sender) { AccountListUpdateButtons(Sender); };
  AccountList->OnMouseUp = [this](TObject* Sender, TMouseButton Button, TShiftState Shift, int X, int Y) {
    AccountListMouseUp(Sender, Button, Shift, X, Y);
  };
  OptionsButton->OnClick = [this](TObject* Sender) { OptionsButtonClick(Sender); };
  RulesButton->OnClick = [this](TObject* Sender) { RulesButtonClick(Sender); };
  OnShow = [this](TObject* Sender) { FormShow(Sender); };
  // The close query runs first. When it refuses, caNone keeps the form open and FormClose is
  // skipped, so neither the save nor the menu rebuild happens.
  OnClose = [this](TObject* Sender, TCloseAction& Action) {
    bool allowed = true;
    FormCloseQuery(Sender, allowed);
    if (!allowed) {
      Action = caNone;
      return;
    }
    FormClose(Sender, Action);
  };
  OnKeyPress = [this](TObject* Sender, char& Key) { FormKeyPress(Sender, Key); };
  NotifyLoaded(*this);
  FormCreate(this);
  PropertiesForm = this;
}

TPropertiesForm::~TPropertiesForm() {
  // Cleared only when it still points here: if a second form was created later, destroying the
  // first must leave the pointer to the second intact.
  if (PropertiesForm == this) PropertiesForm = nullptr;
  // Must run in this body, while AccountList still exists; the base destructor comes afterwards.
  FreeObjects();
}

void TPropertiesForm::FreeObjects() {
  TObjectCollection* objects = AccountList->Objects();
  // The wrappers are deleted while the collection still lists them, because Clear drops the
  // pointers.
  for (int32_t i = 0; i < objects->Count(); ++i) delete objects->Get(i);
  AccountList->Clear();
}

TUserSetting* TPropertiesForm::SelectedAccount() const {
  // Gives null when no row is selected, when the row holds another type, or when
  // AccountListItemDelete has already cleared the wrapper's account.
  TListItem* item = AccountList->GetSelected();
  auto* object = item ? dynamic_cast<TAccountObject*>(item->GetData()) : nullptr;
  return object ? object->Account : nullptr;
}

void TPropertiesForm::FormCreate(TObject*) { CanClose = true; }

void TPropertiesForm::FormCloseQuery(TObject*, bool& CanCloseNow) { CanCloseNow = CanClose; }

void TPropertiesForm::FormKeyPress(TObject*, char& Key) {
  // 27 is Escape. Key preview lets the form see it before the focused control, and setting Key to
  // 0 stops it from going further.
  if (Key == 27) {
    Key = 0;
    Close();
  }
}

void TPropertiesForm::FormShow(TObject*) {
  MoreSettingsAllowed = true;
  Changed = false;
  AddButton->SetFocus();
  // Wrappers from an earlier showing are dropped first, so the same form can be shown repeatedly
  // without double rows.
  FreeObjects();
  if (UserSettings) {
    for (int32_t i = 0; i < UserSettings->Count(); ++i) {
      auto* setting = static_cast<TUserSetting*>(UserSettings->Get(i));
      // Hidden accounts get no row, so a row number is not an index into UserSettings: with 4
      // accounts and the second hidden, row 1 is account 2. Handlers must go through the wrapper's
      // Account pointer.
      if (setting->Invisible) continue;
      auto* object = new TAccountObject;
      object->Account = setting;
      AccountList->Objects()->Add(object);
    }
  }
  AccountList->RefreshItems();
  AccountListUpdateButtons(AccountList);
}

void TPropertiesForm::FormClose(TObject*, TCloseAction&) {
  // Saved before the hook runs, so the menus are rebuilt after the last changes have been stored.
  SaveSettings(false);
  if (AccountsDialogHooks().RebuildAccountMenus) AccountsDialogHooks().RebuildAccountMenus();
}

void TPropertiesForm::AccountListItemDisplay(TObject*, TObject* FObject, int32_t& ImageIndex,
                                             std::u16string& Caption, std::vector<std::u16string>& SubStrings) {
  auto* object = dynamic_cast<TAccountObject*>(FObject);
  if (!object || !object->Account) return;
  const TUserSetting& account = *object->Account;
  Caption = AnsiToWide(account.Title);
  SubStrings.clear();
  SubStrings.push_back(AnsiToWide(account.Email));
  ImageIndex = 0;
  // The box shows the opposite of Inactive, and AccountListMouseUp inverts it again when storing.
  // Both places must change together.
  if (TListItem* item = AccountList->DisplayingItem()) item->SetChecked(!account.Inactive);
}

void TPropertiesForm::AccountListMouseUp(TObject*, TMouseButton, TShiftState, int X, int Y) {
  // The list view has toggled the box itself when the press hit it; the
  // account takes the state the box shows now.
  if (AccountList->GetHitTestInfoAt(X, Y) != (htOnItem | htOnStateIcon)) return;
  TListItem* item = AccountList->GetItemAt(X, Y);
  auto* object = item ? dynamic_cast<TAccountObject*>(item->GetData()) : nullptr;
  if (!object || !object->Account) return;
  object->Account->Inactive = !item->GetChecked();
  SaveSettings(false);
}

void TPropertiesForm::AccountListUpdateButtons(TObject*) {
  OptionsButton->SetEnabled(ChangeButton->GetEnabled());
  RulesButton->SetEnabled(ChangeButton->GetEnabled());
}

void TPropertiesForm::AccountListItemAdd(TObject* Sender, TObject*& FObject) {
  TAddAccount* wizard = AddAccount;
  // On each early return FObject is left as it came in, and no account has been created yet.
  if (!wizard || !UserSettings) return;
  if (wizard->ShowModal() != mrOk) return;
  const std::string email = TrimmedAnsi(wizard->EmailEdit->GetText());
  if (email.empty()) return;

  auto* setting = new TUserSetting;
  // Added to the shared list before SaveSettings below, so that the save includes the new account.
  UserSettings->Add(setting);
  auto* object = new TAccountObject;
  object->Account = setting;
  FObject = object;

  setting->Title = TrimmedAnsi(wizard->NameEdit->GetText());
  setting->Email = email;
  setting->Pass = TrimmedAnsi(wizard->PassEdit->GetText());
  setting->Server = TrimmedAnsi(wizard->ServerEdit->GetText());
  setting->SharedEmail.clear();
  setting->PSTFile.clear();
  setting->AccountPath.clear();
  // Picks the folder mode: 1 for the old folder, 2 for a chosen store, 0 otherwise. The index is
  // checked for being negative before the cast, since -1 would become a huge size_t. With 3 store
  // IDs, index 2 is accepted and index 3 falls back to 0.
  const int index = wizard->FolderList->GetItemIndex();
  if (wizard->OldFolder->GetChecked()) {
    setting->IntegrateDefault = 1;
  } else if (wizard->SelectFolder->GetChecked() && !wizard->FolderList->GetText().empty() && index >= 0 &&
             static_cast<size_t>(index) < wizard->StoreIDs.size()) {
    setting->IntegrateDefault = 2;
    setting->SelectedRootID = wizard->StoreIDs[static_cast<size_t>(index)];
  } else {
    setting->IntegrateDefault = 0;
  }

  setting->DoEvents = setting->Contacts = setting->DoNotes = setting->DoTasks = setting->DoJournal = true;
  setting->SynchroToServer = setting->SynchroFromServer = true;
  setting->SharedAccounts.clear();
  setting->SharedAccountsInfo.clear();
  setting->Friends.clear();
  setting->GroupShareMode.clear();
  setting->SSL = 0;
  setting->PlainText = 0;
  setting->GroupReports = 1;
  setting->GroupReminders = 1;

  SaveSettings(false);
  SetUpAccount(*setting, "", false, "", "");
  Changed = true;
  // Cleared after the set-up, so that only changes made in the account dialog below count as group
  // changes.
  setting->GroupChanged = false;

  if (wizard->OpenAccountDialog) {
    AccountListItemEdit(Sender, object);
    // Also covers a cancelled dialog, where AccountListItemEdit returns before its own
    // GroupChanged test.
    if (setting->GroupChanged) setting->SaveGroupSettings();
  }
}

void TPropertiesForm::AccountListItemEdit(TObject*, TObject* FObject) {
  auto* object = dynamic_cast<TAccountObject*>(FObject);
  TCalendarAccountForm* dialog = CalendarAccountForm;
  if (!object || !object->Account || !dialog) return;
  TUserSetting& account = *object->Account;
  // Must be set before ShowModal, because the dialog edits this account in place.
  dialog->Account = &account;
  if (dialog->ShowModal() != mrOk) return;
  SaveSettings(false);
  // The dialog keeps the earlier sharing list, so the two can be compared after the edit; sharing
  // is applied only when they differ.
  if (account.SharedAccounts != dialog->OldSharedAccounts) ApplySharedAccounts(account, dialog->OldSharedAccounts);
  if (account.GroupChanged) account.SaveGroupSettings();
  Changed = true;
}

void TPropertiesForm::AccountListItemDelete(TObject*, TObject* FObject, bool& Delete) {
  // Stays false unless the user answers Yes, so both No and Cancel keep the row and the account.
  Delete = false;
  auto* object = dynamic_cast<TAccountObject*>(FObject);
  if (MessageBoxW(Handle(), Utf8ToWide(MAreYouSure()), Utf8ToWide(MQuestion()),
                  MB_YESNOCANCEL | MB_ICONQUESTION | MB_TASKMODAL) != IDYES)
    return;
  Delete = true;
  if (object && object->Account) {
    TUserSetting* account = object->Account;
    // The wrapper outlives the account for a while. With the pointer cleared first, a redraw or
    // SelectedAccount during the deletion meets null, which they test for, rather than a freed
    // account.
    object->Account = nullptr;  // freed below
    try {
      DeleteAccountWithShares(account, "", false);
    } catch (...) {
    }
  }
  Changed = true;
}

void TPropertiesForm::OptionsButtonClick(TObject* Sender) {
  // Without a selected account or a hook the click does nothing; RulesButtonClick differs only in
  // the command it sends.
  TUserSetting* account = SelectedAccount();
  if (account && AccountsDialogHooks().RunAccountCommand)
    AccountsDialogHooks().RunAccountCommand(Sender, account, AccountOptionsCommand);
}

void TPropertiesForm::RulesButtonClick(TObject* Sender) {
  TUserSetting* account = SelectedAccount();
  if (account && AccountsDialogHooks().RunAccountCommand)
    AccountsDialogHooks().RunAccountCommand(Sender, account, AccountRulesCommand);
}

void RegisterPropertiesForm() {
  // The bitmap has to be registered before a form is created, since the constructor loads it by
  // this name.
  RegisterBitmapResource(AccountsImageName, 16, 16);
  RegisterFormClass("TPropertiesForm", [](TComponent* Owner) -> TForm* { return new TPropertiesForm(Owner); });
}

}  // namespace qz
