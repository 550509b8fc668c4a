// The account wizard (TAddAccount): four pages that collect what a new
// account needs (the display name; the e-mail address, server and
// password; where its Outlook folders go: a new personal store, the default
// personal folders, or an existing top-level folder that holds a contacts
// folder; a last confirmation page). It creates nothing itself: after it
// ends with OK its caller reads the edits, the checked radio button,
// StoreIDs and OpenAccountDialog, and builds the account.
//
// Every show starts at the first page with empty edits and the top-level
// folders of the calling thread's Outlook session (ThreadFolders) read
// afresh; the first account integrates with the default personal folders,
// every further one gets a new personal store unless the user chooses
// otherwise. "More Settings..." is offered on the last page only while
// MoreSettingsAllowed is set (the Accounts dialog sets it, the installer
// does not).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/com/Variant.h"
#include "platform/forms/StdCtrls2.h"

namespace qz {

// The Next button's caption as it was at the wizard's first show (after the
// language file was applied), in the system code page; '' before that.
extern std::string SavedNextCaption;
// "More Settings..." may be offered; False at start, set by the Accounts
// dialog at each of its shows.
extern bool MoreSettingsAllowed;

class TAddAccount : public platform::TTntForm {
 public:
  // Becomes AddAccount.
  explicit TAddAccount(platform::TComponent* owner);
  ~TAddAccount() override;

  platform::TTntPanel* TopPanel;
  platform::TTntLabel* TopMenuLabel;
  platform::TTntPanel* BackPanel;
  platform::TTntPanel* NamePanel;
  platform::TTntLabel* NameDesc;
  platform::TTntLabel* NameLabel;
  platform::TTntEdit* NameEdit;
  platform::TTntLabel* NameEG;
  platform::TTntPanel* EmailPanel;
  platform::TTntLabel* EmailLabel;
  platform::TTntLabel* EmailL;
  platform::TTntEdit* EmailEdit;
  platform::TTntLabel* EmailEG;
  platform::TTntLabel* ServerL;
  platform::TTntEdit* ServerEdit;
  platform::TTntLabel* ServerEG;
  platform::TTntLabel* PassL;
  platform::TTntEdit* PassEdit;
  platform::TTntPanel* OtherPanel;
  platform::TTntLabel* OtherDesc;
  platform::TTntRadioButton* NewFolder;
  platform::TTntRadioButton* OldFolder;
  platform::TTntRadioButton* SelectFolder;
  platform::TTntComboBox* FolderList;
  platform::TTntPanel* FinishPanel;
  platform::TTntLabel* FinishLabel;
  platform::TTntPanel* BottomPanel;
  platform::TTntButton* PreviousButton;
  platform::TTntButton* NextButton;
  platform::TTntButton* CancelButton;
  platform::TTntButton* MoreButton;
  platform::TTntButton* FinishButton;

  // The page shown, 0 to 3; 4 once finished.
  uint8_t Page = 0;
  // Set by "More Settings...": the caller opens the account dialog on the
  // new account at once.
  bool OpenAccountDialog = false;
  // StoreIDs[i] is the entry ID of the folder on line i of FolderList.
  std::vector<std::string> StoreIDs;

  // Handlers.
  // Reads the folders, starts at page 0 with the fields reset, and gives
  // NextButton its first caption back.
  void FormShow(platform::TObject* Sender);
  // Escape is swallowed and ends the wizard with Cancel.
  void FormKeyPress(platform::TObject* Sender, char& Key);
  // One page back (not from page 0).
  void PreviousButtonClick(platform::TObject* Sender);
  // One page on; after page 3 the wizard ends with OK. Also FinishButton's.
  void NextButtonClick(platform::TObject* Sender);
  // OpenAccountDialog := True and the wizard ends with OK.
  void MoreButtonClick(platform::TObject* Sender);
  // Sender's tag 0 (NameEdit): Next is enabled while the name is not empty;
  // tag 1 (page 1's edits): while e-mail and server are not empty.
  void NameEditChange(platform::TObject* Sender);
  // FolderList is enabled exactly while SelectFolder is checked (all three
  // radio buttons).
  void OldFolderClick(platform::TObject* Sender);

  // Empties the edits and checks OldFolder, or NewFolder when accounts exist.
  void ResetFields();
  // Shows page Page (4: ends the wizard with OK).
  void ShowPage();
  // FolderList := the names of ThreadFolders' top-level folders that hold a
  // contacts folder, StoreIDs their entry IDs, first line selected. An
  // Outlook failure ends the walk: the lines read so far stay, each with its
  // entry ID.
  void FillStoreList();
  // True when a direct sub-folder of Folder is a contacts folder; an
  // Outlook failure ends the look with what was found so far.
  static bool HasContactsFolder(const platform::Variant& Folder);
};

// The program's wizard (null while there is none).
extern TAddAccount* AddAccount;

// Registers TAddAccount with the form factory (in place of its placeholder).
void RegisterAddAccountForm();

}  // namespace qz
