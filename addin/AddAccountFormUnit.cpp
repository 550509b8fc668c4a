/*
 * Runs the account wizard as a small state machine over Page. The constructor puts four panels
 * into BackPanel and connects the handlers; NextButtonClick and PreviousButtonClick move Page by
 * one, and ShowPage turns the number into the visible panel, heading, focus and buttons. Page 4
 * has no panel and ends the wizard with OK. FormShow puts a wizard that was used before back to
 * its start, and FillStoreList with HasContactsFolder gathers the Outlook folders for the third
 * page. The entries stay in the controls and public fields for the caller.
 */
#include "addin/AddAccountFormUnit.h"

#include "addin/DialogControls.h"
#include "platform/forms/FormFactory.h"
#include "platform/win/CodePage.h"
#include "sync/SettingsUnit.h"
#include "sync/SyncControlUnit.h"

namespace qz {

using namespace platform;

std::string SavedNextCaption;
bool MoreSettingsAllowed = false;
TAddAccount* AddAccount = nullptr;

namespace {

// The page's heading travels in the panel's hint: ShowPage copies it into TopMenuLabel when the
// page comes to the front.
TTntPanel* MakePage(TComponent* owner, const char* name, TWinControl* parent, const std::u16string& hint) {
  TTntPanel* panel = MakeControl<TTntPanel>(owner, name, parent);
  panel->SetBevelOuter(bvNone);
  SetHint(*panel, hint);
  return panel;
}

// Outlook's folder kind of contacts (DefaultItemType).
constexpr int32_t olContactItem = 2;

}  // namespace

TAddAccount::TAddAccount(TComponent* owner) : TTntForm(owner) {
  SetName("AddAccount");
  SetCaption(u"Account Wizard");
  SetBorderStyle(bsDialog);
  SetPosition(poScreenCenter);
  SetKeyPreview(true);

  TopPanel = MakeControl<TTntPanel>(this, "TopPanel", this);
  TopPanel->SetColor(clWhite);
  TopMenuLabel = MakeControl<TTntLabel>(this, "TopMenuLabel", TopPanel);
  BackPanel = MakeControl<TTntPanel>(this, "BackPanel", this);
  BackPanel->SetBevelOuter(bvNone);

  NamePanel = MakePage(this, "NamePanel", BackPanel, u"Your Name");
  NameDesc = MakeControl<TTntLabel>(
      this, "NameDesc", NamePanel,
      u"Type your name as you would like it to appear in the accounts list and personal folder name.");
  NameLabel = MakeControl<TTntLabel>(this, "NameLabel", NamePanel, u"Display name:");
  NameEdit = MakeControl<TTntEdit>(this, "NameEdit", NamePanel);
  NameEG = MakeControl<TTntLabel>(this, "NameEG", NamePanel, u"For example: Anna Lindqvist");

  EmailPanel = MakePage(this, "EmailPanel", BackPanel, u"Account Properties");
  EmailLabel = MakeControl<TTntLabel>(this, "EmailLabel", EmailPanel,
                               u"Your e-mail address and password are used to logon to the groupware server.");
  EmailL = MakeControl<TTntLabel>(this, "EmailL", EmailPanel, u"E-mail address:");
  EmailEdit = MakeControl<TTntEdit>(this, "EmailEdit", EmailPanel);
  EmailEG = MakeControl<TTntLabel>(this, "EmailEG", EmailPanel, u"For example: anna@example.org");
  ServerL = MakeControl<TTntLabel>(this, "ServerL", EmailPanel, u"Server:");
  ServerEdit = MakeControl<TTntEdit>(this, "ServerEdit", EmailPanel);
  ServerEG = MakeControl<TTntLabel>(this, "ServerEG", EmailPanel, u"For example: mail.example.org");
  PassL = MakeControl<TTntLabel>(this, "PassL", EmailPanel, u"Password:");
  PassEdit = MakeControl<TTntEdit>(this, "PassEdit", EmailPanel);
  PassEdit->SetPasswordChar(u'*');

  OtherPanel = MakePage(this, "OtherPanel", BackPanel, u"Integration Mode");
  OtherDesc = MakeControl<TTntLabel>(
      this, "OtherDesc", OtherPanel,
      u"Select whether you want to integrate with your default personal folder or create a new PST file.");
  NewFolder = MakeControl<TTntRadioButton>(this, "NewFolder", OtherPanel, u"Create new personal folder (New PST file)");
  OldFolder = MakeControl<TTntRadioButton>(this, "OldFolder", OtherPanel, u"Integrate with default personal folder");
  SelectFolder = MakeControl<TTntRadioButton>(this, "SelectFolder", OtherPanel, u"Select personal folder:");
  FolderList = MakeControl<TTntComboBox>(this, "FolderList", OtherPanel);
  FolderList->SetStyle(csDropDownList);
  OldFolder->SetChecked(true);
  FolderList->SetEnabled(false);

  FinishPanel = MakePage(this, "FinishPanel", BackPanel, u"Account Configuration Complete");
  FinishLabel = MakeControl<TTntLabel>(this, "FinishLabel", FinishPanel,
                                u"You have successfully entered all of the information to setup your account.\r\n"
                                u"\r\nTo save these settings, click Finish.");

  BottomPanel = MakeControl<TTntPanel>(this, "BottomPanel", this);
  BottomPanel->SetBevelOuter(bvNone);
  PreviousButton = MakeControl<TTntButton>(this, "PreviousButton", BottomPanel, u"< Back");
  NextButton = MakeControl<TTntButton>(this, "NextButton", BottomPanel, u"Next >");
  NextButton->SetDefault(true);
  CancelButton = MakeControl<TTntButton>(this, "CancelButton", BottomPanel, u"Cancel");
  CancelButton->SetModalResult(mrCancel);
  MoreButton = MakeControl<TTntButton>(this, "MoreButton", BottomPanel, u"More Settings...");
  MoreButton->SetVisible(false);
  // Stays hidden here; its caption is what ShowPage gives NextButton on the last page.
  FinishButton = MakeControl<TTntButton>(this, "FinishButton", BottomPanel, u"&Finish");
  FinishButton->SetDefault(true);
  FinishButton->SetVisible(false);

  // The tags name the group of edits that NameEditChange checks together. PassEdit belongs to
  // group 1, but an empty password does not hold Next back.
  NameEdit->SetTag(0);
  for (TTntEdit* edit : {EmailEdit, ServerEdit, PassEdit}) edit->SetTag(1);
  for (TTntEdit* edit : {NameEdit, EmailEdit, ServerEdit, PassEdit})
    edit->OnChange = [this](TObject* Sender) { NameEditChange(Sender); };
  for (TTntRadioButton* radio : {NewFolder, OldFolder, SelectFolder})
    radio->OnClick = [this](TObject* Sender) { OldFolderClick(Sender); };
  PreviousButton->OnClick = [this](TObject* Sender) { PreviousButtonClick(Sender); };
  NextButton->OnClick = [this](TObject* Sender) { NextButtonClick(Sender); };
  FinishButton->OnClick = [this](TObject* Sender) { NextButtonClick(Sender); };
  MoreButton->OnClick = [this](TObject* Sender) { MoreButtonClick(Sender); };
  OnShow = [this](TObject* Sender) { FormShow(Sender); };
  OnKeyPress = [this](TObject* Sender, char& Key) { FormKeyPress(Sender, Key); };
  NotifyLoaded(*this);
  AddAccount = this;
}

TAddAccount::~TAddAccount() {
  if (AddAccount == this) AddAccount = nullptr;
}

void TAddAccount::FormShow(TObject*) {
  FillStoreList();
  OpenAccountDialog = false;
  Page = 0;
  // The fields are reset before ShowPage, whose call of NameEditChange then sets Next for page 0,
  // whatever change events the emptied edits raised.
  ResetFields();
  // Page 3 hides Back, and ShowPage does not show it again.
  PreviousButton->SetVisible(true);
  ShowPage();
  // Read once, while the button still has its own text; page 3 replaces the caption with that of
  // FinishButton, so a wizard shown again needs the saved one.
  if (SavedNextCaption.empty()) SavedNextCaption = WideToAnsi(NextButton->GetCaption());
  NextButton->SetCaption(AnsiToWide(SavedNextCaption));
}

void TAddAccount::FormKeyPress(TObject*, char& Key) {
  if (Key == 27) {
    Key = 0;
    SetModalResult(mrCancel);
  }
}

void TAddAccount::ResetFields() {
  for (TTntEdit* edit : {NameEdit, EmailEdit, ServerEdit, PassEdit}) edit->SetText(u"");
  OldFolder->SetChecked(true);
  if (UserSettings && UserSettings->Count() > 0) NewFolder->SetChecked(true);
}

void TAddAccount::ShowPage() {
  // The page's panel is the one in front: the others are hidden.
  auto showOnly = [this](TTntPanel* panel) {
    for (TTntPanel* p : {NamePanel, EmailPanel, OtherPanel, FinishPanel}) p->SetVisible(p == panel);
    TopMenuLabel->SetCaption(GetHint(*panel));
  };
  switch (Page) {
    case 0:
      MoreButton->SetVisible(false);
      showOnly(NamePanel);
      // Next is shared by the pages, so its state has to be worked out again on arrival. Coming
      // back from page 1 with an empty e-mail address, Next is disabled, and the name entered on
      // page 0 enables it again.
      NameEditChange(NameEdit);
      NameEdit->SetFocus();
      PreviousButton->SetEnabled(false);
      break;
    case 1:
      showOnly(EmailPanel);
      NameEditChange(EmailEdit);
      EmailEdit->SetFocus();
      PreviousButton->SetEnabled(true);
      break;
    case 2:
      // Next needs no check here: page 2 is reached through it, so it was enabled, and a choice is
      // already checked from the reset.
      showOnly(OtherPanel);
      if (OldFolder->GetChecked())
        OldFolder->SetFocus();
      else if (NewFolder->GetChecked())
        NewFolder->SetFocus();
      else
        SelectFolder->SetFocus();
      break;
    case 3:
      showOnly(FinishPanel);
      NextButton->SetCaption(FinishButton->GetCaption());
      PreviousButton->SetVisible(false);
      MoreButton->SetVisible(MoreSettingsAllowed);
      NextButton->SetFocus();
      break;
    default:
      SetModalResult(mrOk);
      break;
  }
}

void TAddAccount::NextButtonClick(TObject*) {
  // Further clicks after the end are ignored, so Page does not go beyond 4.
  if (Page == 4) return;
  ++Page;
  ShowPage();
}

void TAddAccount::PreviousButtonClick(TObject*) {
  // Page is an unsigned 8-bit number: one less than 0 would be 255, which ShowPage's default
  // branch would take for a finished wizard and answer with OK.
  if (Page == 0) return;
  --Page;
  ShowPage();
}

void TAddAccount::MoreButtonClick(TObject*) {
  // Page stays at 3 on this way out, so the end of the wizard is told by the modal result, not by
  // Page reaching 4.
  OpenAccountDialog = true;
  SetModalResult(mrOk);
}

void TAddAccount::NameEditChange(TObject* Sender) {
  // The sender only supplies the tag; the texts are read from the edits themselves, so ShowPage
  // can pass an edit of the page to ask for the check. A sender that is no component changes
  // nothing.
  const auto* edit = dynamic_cast<TComponent*>(Sender);
  if (!edit) return;
  if (edit->GetTag() == 0)
    NextButton->SetEnabled(!NameEdit->GetText().empty());
  else if (edit->GetTag() == 1)
    NextButton->SetEnabled(!EmailEdit->GetText().empty() && !ServerEdit->GetText().empty());
}

void TAddAccount::OldFolderClick(TObject*) { FolderList->SetEnabled(SelectFolder->GetChecked()); }

void TAddAccount::FillStoreList() {
  // List and IDs are cleared together, as an index into one is an index into the other.
  FolderList->ClearItems();
  StoreIDs.clear();
  try {
    const Variant folders = ThreadFolders;
    const int32_t count = folders.Get("Count").ToInt();
    for (int32_t i = 1; i <= count; ++i) {
      const Variant folder = folders.Call("Item", {i});
      if (!HasContactsFolder(folder)) continue;
      // Both are read before either is kept, so that a failure cannot leave
      // an entry ID without its line.
      std::string entryID = folder.Get("EntryID").ToUTF8();
      std::u16string name = folder.Get("Name").ToWide();
      StoreIDs.push_back(std::move(entryID));
      FolderList->AddItem(name);
    }
  } catch (...) {
    // The folders read so far stay.
  }
  FolderList->SetItemIndex(0);
}

// Failures are caught here and not passed on, so a folder whose sub-folders cannot be read is left
// out of the list and FillStoreList goes on to the next one.
bool TAddAccount::HasContactsFolder(const Variant& Folder) {
  try {
    const Variant folders = Folder.Get("Folders");
    const int32_t count = folders.Get("Count").ToInt();
    for (int32_t i = 1; i <= count; ++i)
      if (folders.Call("Item", {i}).Get("DefaultItemType").ToInt() == olContactItem) return true;
  } catch (...) {
  }
  return false;
}

void RegisterAddAccountForm() {
  RegisterFormClass("TAddAccount", [](TComponent* Owner) -> TForm* { return new TAddAccount(Owner); });
}

}  // namespace qz
