// The account dialog (TCalendarAccountForm): edits one synchronised account
// (a TUserSetting) on four pages: name, e-mail address, password, server,
// TLS and logon mode, with buttons for the proxy and a password change on
// the server; the shared mailboxes subscribed under the account and its
// public-folder subscriptions; how the account's own calendar is shared
// (share mode, friends with rights, daily reports and reminder e-mails);
// the folder kinds and directions that are synchronised, and three server
// actions (backup to an XML file, restore from one, duplicate removal in the
// account's Outlook folders).
//
// The caller sets Account and shows the dialog modally. Every show reloads
// the controls from the account (friends and public folders from the server
// when it can be reached; a list the server does not give keeps the one
// held). Closed with OK the dialog writes the edited values into the
// account; it never saves gwo.cfg, its caller does. OldSharedAccounts then
// holds SharedAccounts as shown and the account's GroupChanged tells whether
// the sharing settings were touched. Proxy and password changes confirmed in
// their own dialogs reach the account at once, also when the dialog is
// cancelled.
//
// The three lists hold their objects (TFriendObject, TSharedObject) in the
// object lists of their list controls; the dialog owns and frees them.
// SharedList's object list also holds the subscribed public folders
// (IsPublic), which only GlobalList shows.
#pragma once

#include <cstdint>
#include <string>

#include "addin/ExtListViewManagement.h"
#include "addin/FoldrDlg.h"
#include "platform/forms/Dialogs.h"
#include "platform/forms/StdCtrls2.h"

namespace qz {

class TUserSetting;

// The fixed lists; a line's index is what is stored.
// LogonMode: PlainText = index.
inline constexpr const char16_t* LogonModeItems[] = {u"SASL", u"Plain", u"Windows Identity"};
// ShareMode: GroupShareMode = the code of the line.
inline constexpr const char16_t* ShareModeItems[] = {
    u"My account is not shared with anybody", u"Only friends can access my account", u"Anybody can access my account"};
inline constexpr const char* ShareModeCodes[] = {"P", "F", "A"};
// FriendsRights: the server's rights number of each line.
inline constexpr const char16_t* FriendsRightsItems[] = {u"Read", u"Read, Write", u"Read, Write, Modify",
                                                         u"Read, Write, Modify, Delete", u"Owner"};
inline constexpr int32_t FriendsRightsNumbers[] = {0, 3, 4, 1, 2};
// SynchronizeObjects: DoEvents, Contacts, DoNotes, DoTasks, DoJournal.
inline constexpr const char16_t* SynchronizeObjectsItems[] = {u"Calendar", u"Contacts", u"Notes", u"Tasks", u"Journal"};
// SynchroDirection: SynchroToServer, SynchroFromServer.
inline constexpr const char16_t* SynchroDirectionItems[] = {u"Items from Outlook", u"Items from GroupWare"};
// The pictures of the lists' image list: 0 a friend, 2 a shared mailbox or
// a subscribed public folder.
inline constexpr const char* AccountImageNames[] = {"ACCFRIEND", "ACCFOLDER", "ACCSHARED"};

// The FriendsRights line of a rights number: only its low seven bits count;
// a number without a line gives 0 ("Read").
int32_t RightsIndexOf(int32_t Rights);

// One friend of the account's calendar.
class TFriendObject : public platform::TObject {
 public:
  std::string Email;   // at most 255 characters
  std::string Rights;  // the server's rights number as decimal text; may be empty
  int32_t RightsIndex = 0;
};

// One shared mailbox, or a subscribed public folder (IsPublic; Email is
// then the folder's owner).
class TSharedObject : public platform::TObject {
 public:
  std::string Email;    // at most 255 characters
  std::string Title;    // 8-bit, at most 255
  std::string GroupID;  // at most 255
  bool IsPublic = false;
};

class TCalendarAccountForm : public platform::TTntForm {
 public:
  // Becomes CalendarAccountForm.
  explicit TCalendarAccountForm(platform::TComponent* owner);
  // Frees the list objects.
  ~TCalendarAccountForm() override;

  // The account edited; set before every show (not owned).
  TUserSetting* Account = nullptr;
  // The account's SharedAccounts as it stood at the last show.
  std::string OldSharedAccounts;

  platform::TTntPageControl* PageControl;
  platform::TTntTabSheet* AccountSheet;
  platform::TTntGroupBox* AccountBox;
  platform::TTntLabel* TitleL;
  platform::TTntEdit* TitleEdit;
  platform::TTntLabel* EmailL;
  platform::TTntEdit* EmailEdit;
  platform::TTntLabel* PassL;
  platform::TTntEdit* PassEdit;
  platform::TTntLabel* ServerL;
  platform::TTntEdit* ServerEdit;
  platform::TTntCheckBox* SSLBox;
  platform::TTntLabel* StoreL;
  platform::TTntEdit* StoreEdit;
  platform::TTntLabel* LogonModeL;
  platform::TTntComboBox* LogonMode;
  platform::TTntButton* ProxyButton;
  platform::TTntButton* ChangePassButton;
  platform::TTntTabSheet* SharedTab;
  platform::TTntGroupBox* SharedBox;
  platform::TTntLabel* SharedEmailL;
  platform::TTntEdit* SharedEmail;
  platform::TTntButton* AddButton;
  platform::TTntButton* RemoveButton;
  TExtListViewManagement* SharedList;
  platform::TTntGroupBox* GlobalBox;
  TExtListViewManagement* GlobalList;
  platform::TTntButton* AddGlobal;
  platform::TTntButton* RemoveGlobal;
  platform::TTntTabSheet* FriendsSheet;
  platform::TTntGroupBox* ShareBox;
  platform::TTntLabel* ShareModeL;
  platform::TTntComboBox* ShareMode;
  platform::TTntCheckBox* SendReport;
  platform::TTntCheckBox* SendReminders;
  platform::TTntGroupBox* FriendsBox;
  platform::TTntLabel* FriendEditL;
  platform::TTntEdit* FriendEdit;
  platform::TTntComboBox* FriendsRights;
  platform::TTntButton* AddFriend;
  platform::TTntButton* RemoveFriend;
  TExtListViewManagement* FriendList;
  platform::TTntTabSheet* OtherSheet;
  platform::TTntGroupBox* OtherBox;
  platform::TTntLabel* SynchronizeObjectsL;
  platform::TTntCheckListBox* SynchronizeObjects;
  platform::TTntLabel* SynchroDirectionL;
  platform::TTntCheckListBox* SynchroDirection;
  platform::TTntGroupBox* AdvancedBox;
  platform::TTntButton* BackupButton;
  platform::TTntButton* RestoreButton;
  platform::TTntButton* RemoveDuplicatesButton;
  platform::TTntButton* OKButton;
  platform::TTntButton* CancelButton;
  platform::TImageList* ImageList;
  platform::TTntSaveDialog* SaveDialog;
  platform::TTntOpenDialog* OpenDialog;
  TFolderDialog* FolderDialog;

  // Handlers.
  // FriendsRights selects "Read".
  void FormCreate(platform::TObject* Sender);
  // Reloads every control from Account (see the unit's comment); the sharing
  // settings count as unchanged afterwards; the first page, TitleEdit focused.
  void FormShow(platform::TObject* Sender);
  // With the modal result OK: a typed shared address and friend are added,
  // then the controls are written into Account (Invisible cleared).
  void FormClose(platform::TObject* Sender, platform::TCloseAction& Action);
  // Escape is swallowed and closes the dialog (Cancel).
  void FormKeyPress(platform::TObject* Sender, char& Key);
  // Marks the sharing settings changed; friends enabled by the share mode,
  // the password by the logon mode.
  void GWUpdate(platform::TObject* Sender);
  // The proxy dialog on the account's proxy; after OK the account takes it at
  // once (a port outside 1 to 65535 is not taken).
  void ProxyButtonClick(platform::TObject* Sender);
  // The change-password dialog on the account; a change shows MPassOk.
  void ChangePassButtonClick(platform::TObject* Sender);
  // Backs the account's groupware data up into a chosen file (MBackupSuccess,
  // or MBackupError when the server gave nothing or the file was not written).
  void BackupButtonClick(platform::TObject* Sender);
  // Restores from a chosen file (MRestoreSuccess, or MRestoreError; an empty
  // or unreadable file is refused before anything is sent).
  void RestoreButtonClick(platform::TObject* Sender);
  // After a confirmation removes duplicate items from the account's folders
  // and tells how many.
  void RemoveDuplicatesButtonClick(platform::TObject* Sender);
  // Unsubscribes the selected public folder.
  void RemoveGlobalClick(platform::TObject* Sender);

  void SharedListItemDisplay(platform::TObject* Sender, platform::TObject* FObject, int32_t& ImageIndex,
                             std::u16string& Caption, std::vector<std::u16string>& SubStrings);
  // A new shared mailbox of the typed address (nothing for an empty one).
  void SharedListItemAdd(platform::TObject* Sender, platform::TObject*& FObject);
  // Asks MAreYouSure; only Yes deletes.
  void SharedListItemDelete(platform::TObject* Sender, platform::TObject* FObject, bool& Delete);
  void GlobalListItemDisplay(platform::TObject* Sender, platform::TObject* FObject, int32_t& ImageIndex,
                             std::u16string& Caption, std::vector<std::u16string>& SubStrings);
  // Subscribes the selected public folder.
  void GlobalListItemEdit(platform::TObject* Sender, platform::TObject* FObject);
  // Subscribe and Unsubscribe by the selected folder's state.
  void GlobalListUpdateButtons(platform::TObject* Sender);
  // Toggles the selected folder's subscription.
  void GlobalListDblClick(platform::TObject* Sender);
  void FriendListItemDisplay(platform::TObject* Sender, platform::TObject* FObject, int32_t& ImageIndex,
                             std::u16string& Caption, std::vector<std::u16string>& SubStrings);
  // The typed friend with the chosen rights: a listed address (exact
  // comparison) gets the rights, another one is a new friend.
  void FriendListItemAdd(platform::TObject* Sender, platform::TObject*& FObject);
  // Asks MAreYouSure; only Yes deletes.
  void FriendListItemDelete(platform::TObject* Sender, platform::TObject* FObject, bool& Delete);
  // The selected friend into the edit and the rights list.
  void FriendListDblClick(platform::TObject* Sender);

  // Index of the first public folder / shared entry whose Email equals Email
  // without regard to ASCII case, of the first friend whose Email equals it
  // exactly; -1 when none.
  int32_t FindGlobalFolder(const std::string& Email) const;
  int32_t FindSharedEntry(const std::string& Email) const;
  int32_t FindFriend(const std::string& Email) const;
  // 2 when the folder's owner is among SharedList's objects, else -1.
  int32_t PublicFolderImage(const TSharedObject& Folder) const;
  // Subscribes (adds a hidden public entry to SharedList's objects) or
  // unsubscribes (removes and frees it) the folder of Item; nothing without
  // an item or its object.
  void SetSubscribed(bool Subscribe, platform::TListItem* Item);
  // SharedList's rows anew: the objects that are not public folders.
  void RefreshSharedList();
  // The name of the account's root folder; '' when it cannot be read.
  std::string GetStoreName() const;

 private:
  // Frees the objects of List and empties it (rows included).
  static void FreeObjects(TExtListViewManagement& List);
  // The yes/no/cancel question of the deletes; True for Yes.
  bool Confirmed(const std::string& Caption);
};

// The add-in's account dialog (null while there is none).
extern TCalendarAccountForm* CalendarAccountForm;

// Registers TCalendarAccountForm with the form factory (in place of its placeholder).
void RegisterCalendarAccountForm();

}  // namespace qz
