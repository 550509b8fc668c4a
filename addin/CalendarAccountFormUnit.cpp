/*
 * Lets the user edit one account's settings, sharing lists and friends in a tabbed dialog. Account
 * has to be set before the form is shown: FormShow refreshes the friends and public folders from
 * the server and copies the account into the controls, and FormClose copies them back only after
 * OK. In between, the lists hold heap objects that their callbacks create and change. The proxy,
 * password, backup, restore and duplicate buttons act on the account at once, so Cancel does not
 * undo them.
 */
#include "addin/CalendarAccountFormUnit.h"

#include "addin/ChangePassFormUnit.h"
#include "addin/DialogControls.h"
#include "addin/ProxySettingsFormUnit.h"
#include "base/CalendarCore.h"
#include "base/MimeUnit.h"
#include "base/NumberUnit.h"
#include "base/StringUnit.h"
#include "base/SystemUnit.h"
#include "platform/forms/FormFactory.h"
#include "platform/forms/MessageBoxes.h"
#include "platform/rtl/Classes.h"
#include "platform/win/CodePage.h"
#include "sync/FolderMapUnit.h"
#include "sync/SettingsUnit.h"
#include "sync/SyncControlUnit.h"
#include "sync/UserSettingUnit.h"

namespace qz {

using namespace platform;

// Set at the end of the constructor and cleared by the destructor, so it is null while no form
// exists.
TCalendarAccountForm* CalendarAccountForm = nullptr;

namespace {

// The array size is deduced, so a list always receives exactly the entries of its table, in table
// order; several callers rely on that order because the item index is the stored value.
template <class T, size_t N>
void FillItems(T& control, const char16_t* const (&items)[N]) {
  for (const char16_t* item : items) control.AddItem(item);
}

// The entries of a ";"-list, trimmed, empty ones left out.
TStringArray ListEntries(const std::string& List) {
  TStringArray entries;
  SplitToArray(List, ';', entries, true);
  return entries;
}

// Counts bytes, not characters. It is applied to the texts put into the list objects.
std::string Cut255(std::string Text) {
  if (Text.size() > 255) Text.resize(255);
  return Text;
}

std::string EditText(const TCustomEdit& Edit) { return WideToAnsi(Edit.GetText()); }

// A table answer of the open session. False when it could not be read: the
// command failed, the server refused it in an ERR frame (whose text would
// read as a table without rows), or the answer has no header line.
bool ReadServerTable(TUserSetting& Account, const std::string& Cmd, const std::string& P1,
                     std::vector<std::string>& Rows, THeaderIndexList& Index) {
  std::string body;
  bool refused = false;
  // Rows is touched only after the header was accepted, so a failed read leaves the caller's rows
  // as they were.
  if (!Account.SendCommand(body, refused, Cmd, P1, "", "", "") || refused) return false;
  if (!ParseResponseHeader(body, Index)) return false;
  Rows.clear();
  size_t pos = 0;
  while (pos < body.size()) {
    size_t nl = body.find('\n', pos);
    // A last line without a line break still counts: in "a\n\nb" the rows are "a" and "b", the
    // blank line is dropped, and pos ends one past the size, which stops the loop.
    if (nl == std::string::npos) nl = body.size();
    std::string row = Trim(body.substr(pos, nl - pos));
    if (!row.empty()) Rows.push_back(row);
    pos = nl + 1;
  }
  return true;
}

std::string Field(const std::string& Row, const char* Name, const THeaderIndexList& Index) {
  // Starts empty, so a lookup that writes nothing yields an empty text.
  std::string value;
  GetResponseField(Row, Name, Index, value);
  return value;
}

// Friends := the members of the open group, as the settings keep them
// (e-mail, and "|" with the rights number unless it is 0). False, with
// Friends as it was, when the list could not be read.
bool ReadFriends(TUserSetting& Account) {
  std::vector<std::string> rows;
  THeaderIndexList index;
  // The group members are asked for with the group's session, whereas ReadGlobalGroups uses the
  // login's own SessionID.
  if (!ReadServerTable(Account, "getgroupusers", Account.GroupSession, rows, index)) return false;
  std::string friends;
  for (const std::string& row : rows) {
    std::string entry = Field(row, "UsrEmail", index);
    const std::string rights = Field(row, "UsrFriend", index);
    // Member "a" with rights 3 becomes "a|3;", with rights 0 just "a;".
    if (TextToNum(rights) != 0) entry += "|" + rights;
    friends += entry + ";";
  }
  Account.Friends = friends;
  return true;
}

// GlobalGroups := the public folders (owner | URL-encoded title | group id).
// False, with GlobalGroups as it was, when the list could not be read.
bool ReadGlobalGroups(TUserSetting& Account) {
  std::vector<std::string> rows;
  THeaderIndexList index;
  if (!ReadServerTable(Account, "getglobalgrouplist", Account.SessionID, rows, index)) return false;
  std::string groups;
  // The title is encoded because it may itself contain "|" or ";", which separate the fields and
  // entries here; FormShow decodes it again.
  for (const std::string& row : rows)
    groups += Field(row, "Own_Email", index) + "|" + URLEncodeText(Field(row, "GrpTitle", index)) + "|" +
              Field(row, "GRP_ID", index) + ";";
  Account.GlobalGroups = groups;
  return true;
}

// Puts the screen's cursor back however the work ends.
class THourGlass {
 public:
  THourGlass() : FSaved(Screen().GetCursor()) { Screen().SetCursor(crHourGlass); }
  ~THourGlass() { Screen().SetCursor(FSaved); }
  THourGlass(const THourGlass&) = delete;
  THourGlass& operator=(const THourGlass&) = delete;

 private:
  TCursor FSaved;
};

// Gives null both for no row and for a row whose data is of another class, so callers need one
// test only.
template <class T>
T* ObjectOf(TListItem* Item) {
  return Item ? dynamic_cast<T*>(Item->GetData()) : nullptr;
}

}  // namespace

int32_t RightsIndexOf(int32_t Rights) {
  const int32_t number = Rights & 0x7F;
  for (int32_t i = 0; i < static_cast<int32_t>(std::size(FriendsRightsNumbers)); ++i)
    if (FriendsRightsNumbers[i] == number) return i;
  return 0;
}

// Builds the controls in code, then sets up the lists and connects the handlers. The handlers
// capture this, so they are valid only as long as the form lives.
TCalendarAccountForm::TCalendarAccountForm(TComponent* owner) : TTntForm(owner) {
  SetName("CalendarAccountForm");
  SetCaption(u"Account");
  SetBorderStyle(bsToolWindow);
  SetPosition(poScreenCenter);
  // Lets the form see keys before the focused control does; FormKeyPress depends on it for Escape.
  SetKeyPreview(true);

  ImageList = new TImageList(this);
  ImageList->SetName("ImageList");
  // The order matters: the lists refer to these pictures by number, 0 for a friend and 2 for a
  // shared or subscribed account.
  for (const char* name : AccountImageNames) ImageList->Add(name);

  PageControl = MakeControl<TTntPageControl>(this, "PageControl", this);
  AccountSheet = MakeControl<TTntTabSheet>(this, "AccountSheet", PageControl, u"Account");
  AccountSheet->SetPageControl(PageControl);
  AccountBox = MakeControl<TTntGroupBox>(this, "AccountBox", AccountSheet, u"Account");
  TitleL = MakeControl<TTntLabel>(this, "TitleL", AccountBox, u"Name:");
  TitleEdit = MakeControl<TTntEdit>(this, "TitleEdit", AccountBox);
  EmailL = MakeControl<TTntLabel>(this, "EmailL", AccountBox, u"Email address:");
  EmailEdit = MakeControl<TTntEdit>(this, "EmailEdit", AccountBox);
  PassL = MakeControl<TTntLabel>(this, "PassL", AccountBox, u"Password:");
  PassEdit = MakeControl<TTntEdit>(this, "PassEdit", AccountBox);
  PassEdit->SetPasswordChar(u'*');
  ServerL = MakeControl<TTntLabel>(this, "ServerL", AccountBox, u"Server:");
  ServerEdit = MakeControl<TTntEdit>(this, "ServerEdit", AccountBox);
  SSLBox = MakeControl<TTntCheckBox>(this, "SSLBox", AccountBox, u"Use SSL connection");
  StoreL = MakeControl<TTntLabel>(this, "StoreL", AccountBox, u"Store:");
  StoreEdit = MakeControl<TTntEdit>(this, "StoreEdit", AccountBox);
  // For display only; FormClose does not read it back.
  StoreEdit->SetReadOnly(true);
  LogonModeL = MakeControl<TTntLabel>(this, "LogonModeL", AccountBox, u"Logon Mode:");
  LogonMode = MakeControl<TTntComboBox>(this, "LogonMode", AccountBox);
  LogonMode->SetStyle(csDropDownList);
  // The item index is stored directly as the account's PlainText value, and GWUpdate compares it
  // with 2, so the entries must keep their order.
  FillItems(*LogonMode, LogonModeItems);
  ProxyButton = MakeControl<TTntButton>(this, "ProxyButton", AccountBox, u"Proxy Settings...");
  ChangePassButton = MakeControl<TTntButton>(this, "ChangePassButton", AccountBox, u"Change Password...");

  SharedTab = MakeControl<TTntTabSheet>(this, "SharedTab", PageControl, u"Shared Accounts");
  SharedTab->SetPageControl(PageControl);
  SharedBox = MakeControl<TTntGroupBox>(this, "SharedBox", SharedTab, u"Shared Accounts");
  SharedEmailL = MakeControl<TTntLabel>(this, "SharedEmailL", SharedBox, u"Shared email:");
  SharedEmail = MakeControl<TTntEdit>(this, "SharedEmail", SharedBox);
  AddButton = MakeControl<TTntButton>(this, "AddButton", SharedBox, u"Add");
  RemoveButton = MakeControl<TTntButton>(this, "RemoveButton", SharedBox, u"Remove");
  SharedList = MakeControl<TExtListViewManagement>(this, "SharedList", SharedBox);
  GlobalBox = MakeControl<TTntGroupBox>(this, "GlobalBox", SharedTab, u"Public Folders");
  GlobalList = MakeControl<TExtListViewManagement>(this, "GlobalList", GlobalBox);
  AddGlobal = MakeControl<TTntButton>(this, "AddGlobal", GlobalBox, u"Subscribe");
  RemoveGlobal = MakeControl<TTntButton>(this, "RemoveGlobal", GlobalBox, u"Unsubscribe");

  FriendsSheet = MakeControl<TTntTabSheet>(this, "FriendsSheet", PageControl, u"My Friends");
  FriendsSheet->SetPageControl(PageControl);
  ShareBox = MakeControl<TTntGroupBox>(this, "ShareBox", FriendsSheet, u"Groupware");
  ShareModeL = MakeControl<TTntLabel>(this, "ShareModeL", ShareBox, u"Share mode:");
  ShareMode = MakeControl<TTntComboBox>(this, "ShareMode", ShareBox);
  ShareMode->SetStyle(csDropDownList);
  // Parallel to ShareModeCodes, through which FormClose turns the chosen index into the stored
  // letter.
  FillItems(*ShareMode, ShareModeItems);
  SendReport = MakeControl<TTntCheckBox>(this, "SendReport", ShareBox, u"Send daily event reports by email");
  SendReminders = MakeControl<TTntCheckBox>(this, "SendReminders", ShareBox, u"Send reminder notification by email");
  FriendsBox = MakeControl<TTntGroupBox>(this, "FriendsBox", FriendsSheet, u"My Friends");
  FriendEditL = MakeControl<TTntLabel>(this, "FriendEditL", FriendsBox, u"Friend's email:");
  FriendEdit = MakeControl<TTntEdit>(this, "FriendEdit", FriendsBox);
  FriendsRights = MakeControl<TTntComboBox>(this, "FriendsRights", FriendsBox);
  FriendsRights->SetStyle(csDropDownList);
  // Line i of this list belongs to FriendsRightsNumbers[i]; the two tables must be changed
  // together.
  FillItems(*FriendsRights, FriendsRightsItems);
  AddFriend = MakeControl<TTntButton>(this, "AddFriend", FriendsBox, u"Add");
  RemoveFriend = MakeControl<TTntButton>(this, "RemoveFriend", FriendsBox, u"Remove");
  FriendList = MakeControl<TExtListViewManagement>(this, "FriendList", FriendsBox);

  OtherSheet = MakeControl<TTntTabSheet>(this, "OtherSheet", PageControl, u"Other");
  OtherSheet->SetPageControl(PageControl);
  OtherBox = MakeControl<TTntGroupBox>(this, "OtherBox", OtherSheet, u"Synchronization");
  SynchronizeObjectsL = MakeControl<TTntLabel>(this, "SynchronizeObjectsL", OtherBox, u"Synchronize these objects:");
  SynchronizeObjects = MakeControl<TTntCheckListBox>(this, "SynchronizeObjects", OtherBox);
  // FormShow and FormClose address these entries by fixed index (events, contacts, notes, tasks,
  // journal), so a reordered table would mix up the settings.
  FillItems(*SynchronizeObjects, SynchronizeObjectsItems);
  SynchroDirectionL = MakeControl<TTntLabel>(this, "SynchroDirectionL", OtherBox, u"Synchronize these resources:");
  SynchroDirection = MakeControl<TTntCheckListBox>(this, "SynchroDirection", OtherBox);
  FillItems(*SynchroDirection, SynchroDirectionItems);
  AdvancedBox = MakeControl<TTntGroupBox>(this, "AdvancedBox", OtherSheet, u"Advanced");
  BackupButton = MakeControl<TTntButton>(this, "BackupButton", AdvancedBox, u"Backup groupware data to file...");
  RestoreButton = MakeControl<TTntButton>(this, "RestoreButton", AdvancedBox, u"Restore groupware data from file...");
  RemoveDuplicatesButton = MakeControl<TTntButton>(this, "RemoveDuplicatesButton", AdvancedBox, u"Remove duplicate objects");

  OKButton = MakeControl<TTntButton>(this, "OKButton", this, u"&OK");
  // The result FormClose tests for; with any other one the account's fields are not written.
  OKButton->SetModalResult(mrOk);
  OKButton->SetDefault(true);
  CancelButton = MakeControl<TTntButton>(this, "CancelButton", this, u"&Cancel");
  CancelButton->SetModalResult(mrCancel);

  SaveDialog = new TTntSaveDialog(this);
  SaveDialog->SetName("SaveDialog");
  SaveDialog->Filter = u"XML files (*.xml)|*.XML";
  SaveDialog->DefaultExt = "xml";
  SaveDialog->Options = ofOverwritePrompt | ofHideReadOnly | ofPathMustExist | ofEnableSizing;
  OpenDialog = new TTntOpenDialog(this);
  OpenDialog->SetName("OpenDialog");
  OpenDialog->Filter = u"XML files (*.xml)|*.XML";
  OpenDialog->DefaultExt = "xml";
  OpenDialog->Options = ofHideReadOnly | ofFileMustExist | ofEnableSizing;
  FolderDialog = new TFolderDialog(this);
  FolderDialog->SetName("FolderDialog");
  FolderDialog->SetTitle("Browse for Folder");

  SharedList->AddColumn(u"Account", 180);
  SharedList->AddColumn(u"Title", 180);
  GlobalList->AddColumn(u"Account");
  GlobalList->AddColumn(u"Title");
  FriendList->AddColumn(u"Friend");
  FriendList->AddColumn(u"Mode");
  for (TExtListViewManagement* list : {SharedList, GlobalList, FriendList}) {
    list->SetViewStyle(vsReport);
    list->SetRowSelect(true);
    list->SetReadOnly(true);
    list->SetAutoColumnSort(acsSortToggle);
    list->SetSmallImages(ImageList);
  }
  SharedList->ButtonAdd = AddButton;
  SharedList->ButtonDelete = RemoveButton;
  SharedList->OnItemDisplay = [this](TObject* S, TObject* O, int32_t& I, std::u16string& C,
                                     std::vector<std::u16string>& Sub) { SharedListItemDisplay(S, O, I, C, Sub); };
  SharedList->OnItemAdd = [this](TObject* S, TObject*& O) { SharedListItemAdd(S, O); };
  SharedList->OnItemDelete = [this](TObject* S, TObject* O, bool& D) { SharedListItemDelete(S, O, D); };
  // Subscribing uses the list's edit action because the folder stays in the list and only its
  // state changes. Unsubscribing has a click handler of its own for the same reason, not the
  // list's delete action.
  GlobalList->ButtonEdit = AddGlobal;
  GlobalList->OnItemDisplay = [this](TObject* S, TObject* O, int32_t& I, std::u16string& C,
                                     std::vector<std::u16string>& Sub) { GlobalListItemDisplay(S, O, I, C, Sub); };
  GlobalList->OnItemEdit = [this](TObject* S, TObject* O) { GlobalListItemEdit(S, O); };
  GlobalList->OnUpdateButtons = [this](TObject* S) { GlobalListUpdateButtons(S); };
  GlobalList->OnDblClick = [this](TObject* S) { GlobalListDblClick(S); };
  RemoveGlobal->OnClick = [this](TObject* S) { RemoveGlobalClick(S); };
  FriendList->ButtonAdd = AddFriend;
  FriendList->ButtonDelete = RemoveFriend;
  FriendList->OnItemDisplay = [this](TObject* S, TObject* O, int32_t& I, std::u16string& C,
                                     std::vector<std::u16string>& Sub) { FriendListItemDisplay(S, O, I, C, Sub); };
  FriendList->OnItemAdd = [this](TObject* S, TObject*& O) { FriendListItemAdd(S, O); };
  FriendList->OnItemDelete = [this](TObject* S, TObject* O, bool& D) { FriendListItemDelete(S, O, D); };
  FriendList->OnDblClick = [this](TObject* S) { FriendListDblClick(S); };

  // These four controls share GWUpdate, which marks the group settings as changed and adjusts what
  // is enabled.
  LogonMode->OnChange = [this](TObject* S) { GWUpdate(S); };
  ShareMode->OnChange = [this](TObject* S) { GWUpdate(S); };
  SendReport->OnClick = [this](TObject* S) { GWUpdate(S); };
  SendReminders->OnClick = [this](TObject* S) { GWUpdate(S); };
  ProxyButton->OnClick = [this](TObject* S) { ProxyButtonClick(S); };
  ChangePassButton->OnClick = [this](TObject* S) { ChangePassButtonClick(S); };
  BackupButton->OnClick = [this](TObject* S) { BackupButtonClick(S); };
  RestoreButton->OnClick = [this](TObject* S) { RestoreButtonClick(S); };
  RemoveDuplicatesButton->OnClick = [this](TObject* S) { RemoveDuplicatesButtonClick(S); };
  OnShow = [this](TObject* S) { FormShow(S); };
  OnClose = [this](TObject* S, TCloseAction& A) { FormClose(S, A); };
  OnKeyPress = [this](TObject* S, char& K) { FormKeyPress(S, K); };
  NotifyLoaded(*this);
  FormCreate(this);
  // Assigned last, so the global never points to a form whose constructor did not finish.
  CalendarAccountForm = this;
}

TCalendarAccountForm::~TCalendarAccountForm() {
  // Another instance may have taken over the global since; it is then left alone.
  if (CalendarAccountForm == this) CalendarAccountForm = nullptr;
  // The objects behind the rows belong to the form, and they are freed while the list controls
  // still exist.
  for (TExtListViewManagement* list : {SharedList, GlobalList, FriendList}) FreeObjects(*list);
}

// Empties a list and deletes its objects. The pointers are collected first, because Clear drops
// them from the list, and deleted last, so that no row still refers to a deleted object.
void TCalendarAccountForm::FreeObjects(TExtListViewManagement& List) {
  std::vector<TObject*> objects;
  for (int32_t i = 0; i < List.Objects()->Count(); ++i) objects.push_back(List.Objects()->Get(i));
  List.Clear();
  for (TObject* object : objects) delete object;
}

// Done once at creation; FormShow does not touch the choice, so the rights picked last remain
// selected at the next show.
void TCalendarAccountForm::FormCreate(TObject*) { FriendsRights->SetItemIndex(0); }

// ---- show ----------------------------------------------------------------------------------------
void TCalendarAccountForm::FormShow(TObject*) {
  if (!Account) return;
  TUserSetting& a = *Account;
  // Without a login, or when one of the reads fails, the dialog shows the lists the account
  // already had. A successful read replaces the account's lists right away, even if the user
  // cancels later.
  if (a.Login(true)) {
    ReadFriends(a);
    ReadGlobalGroups(a);
    a.Logout();
  }
  // Keeps the list from before any edit made in this dialog.
  OldSharedAccounts = a.SharedAccounts;
  SharedEmail->SetText(u"");
  FriendEdit->SetText(u"");
  TitleEdit->SetText(AnsiToWide(a.Title));
  EmailEdit->SetText(AnsiToWide(a.Email));
  PassEdit->SetText(AnsiToWide(a.Pass));
  ServerEdit->SetText(AnsiToWide(a.Server));
  // The store name arrives as UTF-8, unlike the account's texts above, hence the other conversion.
  StoreEdit->SetText(Utf8ToWide(GetStoreName()));

  // The order is that of the check list and must match the indexes FormClose reads.
  const bool kinds[] = {a.DoEvents, a.Contacts, a.DoNotes, a.DoTasks, a.DoJournal};
  for (int i = 0; i < 5; ++i) SynchronizeObjects->SetChecked(i, kinds[i]);
  SynchroDirection->SetChecked(0, a.SynchroToServer);
  SynchroDirection->SetChecked(1, a.SynchroFromServer);
  SSLBox->SetChecked(a.SSL != 0);
  LogonMode->SetItemIndex(a.PlainText);
  SendReport->SetChecked(a.GroupReports != 0);
  SendReminders->SetChecked(a.GroupReminders != 0);
  ShareMode->SetItemIndex(a.GroupShareMode == "F" ? 1 : a.GroupShareMode == "A" ? 2 : 0);

  // The form can be shown repeatedly, so the objects of the previous show are freed first. The
  // public folders must be loaded before the shared accounts, whose IsPublic is found by searching
  // this list.
  FreeObjects(*GlobalList);
  for (const std::string& entry : ListEntries(a.GlobalGroups)) {
    auto* folder = new TSharedObject;
    folder->Email = Cut255(GetToken(entry, 0, '|'));
    folder->Title = Cut255(URLDecodeText(GetToken(entry, 1, '|'), false));
    folder->GroupID = Cut255(GetToken(entry, 2, '|'));
    GlobalList->Objects()->Add(folder);
  }

  FreeObjects(*SharedList);
  const TStringArray shared = ListEntries(a.SharedAccounts);
  for (size_t i = 0; i < shared.size(); ++i) {
    // The two settings run in parallel, entry i of one describing entry i of the other: with
    // accounts "a;b;" and info "T|7;U|9;", account b gets title U and group 9.
    const std::string info = GetToken(a.SharedAccountsInfo, static_cast<int32_t>(i), ';');
    auto* entry = new TSharedObject;
    entry->Email = Cut255(shared[i]);
    entry->Title = Cut255(URLDecodeText(GetToken(info, 0, '|'), false));
    entry->GroupID = Cut255(GetToken(info, 1, '|'));
    // An account that is also a public folder gets no row in the shared list; it appears in the
    // public list with the subscribed picture.
    entry->IsPublic = FindGlobalFolder(entry->Email) != -1;
    SharedList->Objects()->Add(entry);
  }
  RefreshSharedList();
  // Comes after the shared objects are loaded, because each folder's picture depends on finding
  // its address among them.
  GlobalList->RefreshItems();

  FreeObjects(*FriendList);
  for (const std::string& entry : ListEntries(a.Friends)) {
    auto* friendObject = new TFriendObject;
    friendObject->Email = Cut255(GetToken(entry, 0, '|'));
    friendObject->Rights = Cut255(GetToken(entry, 1, '|'));
    // Rights keeps the stored text and only the index is derived from it. A friend stored with 133
    // thus shows the line for 5 and, unless edited, is saved as 133 again.
    friendObject->RightsIndex = RightsIndexOf(TextToNum(friendObject->Rights));
    FriendList->Objects()->Add(friendObject);
  }
  FriendList->RefreshItems();

  // Called for the enabled states only. It also sets GroupChanged, so the flag has to be reset
  // after this call, or every show would count as a change.
  GWUpdate(this);
  a.GroupChanged = false;
  PageControl->SetActivePageIndex(0);
  TitleEdit->SetFocus();
  TitleEdit->SelectAll();
}

// Asks Outlook for the folder by its entry and store ids. Any failure gives an empty name, so a
// folder that was removed or cannot be reached does not keep the dialog from opening.
std::string TCalendarAccountForm::GetStoreName() const {
  if (!Account) return std::string();
  try {
    Variant folder =
        ThreadNamespace.Call("GetFolderFromID", {Variant(Account->MAPIEntryID), Variant(Account->MAPIStoreID)});
    return folder.Get("Name").ToUTF8();
  } catch (...) {
    return std::string();
  }
}

// Serves as change handler and as refresh of the enabled states. Friends can be edited only with a
// share mode other than the first; no selection (-1) counts as the first.
void TCalendarAccountForm::GWUpdate(TObject*) {
  if (Account) Account->GroupChanged = true;
  const bool shared = ShareMode->GetItemIndex() > 0;
  FriendList->SetEnabled(shared);
  FriendEdit->SetEnabled(shared);
  FriendsRights->SetEnabled(shared);
  // After the list's own state was set, so that its add and remove buttons can follow it.
  FriendList->UpdateButtons();
  // The first two logon modes use the typed password; with no selection (-1) the password fields
  // stay enabled as well.
  const bool password = LogonMode->GetItemIndex() < 2;
  PassEdit->SetEnabled(password);
  ChangePassButton->SetEnabled(password);
}

// ---- close ---------------------------------------------------------------------------------------
void TCalendarAccountForm::FormClose(TObject*, TCloseAction&) {
  // Leaving in another way writes nothing here; the edited list objects are discarded when the
  // next FormShow reloads them.
  if (GetModalResult() != mrOk || !Account) return;
  TUserSetting& a = *Account;
  // What was typed without "Add" counts as added.
  if (!SharedEmail->GetText().empty()) SharedList->AddItem();
  // Both additions have to happen before the lists are turned into text further down.
  if (!FriendEdit->GetText().empty()) FriendList->AddItem();

  a.Title = Trim(EditText(*TitleEdit));
  a.Email = Trim(EditText(*EmailEdit));
  a.Pass = Trim(EditText(*PassEdit));
  a.Server = Trim(EditText(*ServerEdit));

  a.DoEvents = SynchronizeObjects->GetChecked(0);
  a.Contacts = SynchronizeObjects->GetChecked(1);
  a.DoNotes = SynchronizeObjects->GetChecked(2);
  a.DoTasks = SynchronizeObjects->GetChecked(3);
  a.DoJournal = SynchronizeObjects->GetChecked(4);
  a.SynchroToServer = SynchroDirection->GetChecked(0);
  a.SynchroFromServer = SynchroDirection->GetChecked(1);
  a.GroupReports = SendReport->GetChecked() ? 1 : 0;
  a.GroupReminders = SendReminders->GetChecked() ? 1 : 0;
  const int share = ShareMode->GetItemIndex();
  // No selection (-1) is stored as the first code instead of reading outside the table.
  a.GroupShareMode = ShareModeCodes[share >= 0 && share < 3 ? share : 0];

  std::string accounts, info;
  // Both texts are built in one pass, and an object is either in both or in neither, which keeps
  // their positions matched for FormShow. Entries hidden as public folders are included, since the
  // loop goes over the objects, not the rows.
  for (int32_t i = 0; i < SharedList->Objects()->Count(); ++i) {
    auto* entry = dynamic_cast<TSharedObject*>(SharedList->Objects()->Get(i));
    if (!entry) continue;
    accounts += platform::LowerCase(entry->Email) + ";";
    info += URLEncodeText(entry->Title) + "|" + entry->GroupID + ";";
  }
  a.SharedAccounts = accounts;
  a.SharedAccountsInfo = info;

  std::string friends;
  // Here the "|" is written even without rights, as in "a|0;" or "a|;", while ReadFriends leaves
  // it out for 0. FormShow reads both forms.
  for (int32_t i = 0; i < FriendList->Objects()->Count(); ++i)
    if (auto* f = dynamic_cast<TFriendObject*>(FriendList->Objects()->Get(i)))
      friends += f->Email + "|" + f->Rights + ";";
  a.Friends = friends;

  a.SSL = SSLBox->GetChecked() ? 1 : 0;
  // A stored mode the list does not know stays as it was.
  const int logon = LogonMode->GetItemIndex();
  if (logon >= 0) a.PlainText = static_cast<uint8_t>(logon);
  a.Invisible = false;
}

void TCalendarAccountForm::FormKeyPress(TObject*, char& Key) {
  if (Key == 27) {
    // Cleared so that the focused control does not get the Escape as well.
    Key = 0;
    Close();
  }
}

// ---- account page --------------------------------------------------------------------------------
void TCalendarAccountForm::ProxyButtonClick(TObject*) {
  // One proxy dialog serves all accounts, so each field is filled anew before it is shown. Its OK
  // writes to the account at once, independent of how this form is closed.
  if (!Account || !ProxySettingsForm) return;
  TUserSetting& a = *Account;
  TProxySettingsForm& proxy = *ProxySettingsForm;
  proxy.ProxyEdit->SetText(AnsiToWide(a.ProxyServer));
  proxy.ProxyUser->SetText(AnsiToWide(a.ProxyUser));
  proxy.ProxyPass->SetText(AnsiToWide(a.ProxyPass));
  proxy.UseProxy->SetChecked(a.UseProxy);
  // An account without a port shows the usual one, not the last account's.
  proxy.ProxyPortEdit->SetText(a.ProxyPort != 0 ? AnsiToWide(std::to_string(a.ProxyPort)) : u"80");
  if (proxy.ShowModal() != mrOk) return;
  a.ProxyServer = EditText(*proxy.ProxyEdit);
  a.ProxyUser = EditText(*proxy.ProxyUser);
  a.ProxyPass = EditText(*proxy.ProxyPass);
  a.UseProxy = proxy.UseProxy->GetChecked();
  // A port that is no port leaves the account's own.
  const int32_t port = TextToNum(EditText(*proxy.ProxyPortEdit));
  // Tested before the value is narrowed to 16 bits: 65616 would otherwise turn into port 80.
  if (port >= 1 && port <= 65535) a.ProxyPort = static_cast<uint16_t>(port);
}

void TCalendarAccountForm::ChangePassButtonClick(TObject*) {
  if (!Account || !ChangePassForm) return;
  // The password dialog works on the same account object; only its success is reported here.
  ChangePassForm->Account = Account;
  if (ChangePassForm->ShowModal() != mrOk) return;
  MessageBoxUtf8(Handle(), MPassOk(), PluginTitle() + " " + cInformation(), MB_OK | MB_ICONINFORMATION | MB_TASKMODAL);
}

// ---- server actions ------------------------------------------------------------------------------
void TCalendarAccountForm::BackupButtonClick(TObject*) {
  if (!Account || !SaveDialog->Execute()) return;
  bool ok = false;
  {
    // The inner block ends before the message box, so the normal cursor is back when the box
    // appears.
    THourGlass hourGlass;
    try {
      std::string data;
      // The file is written only if the server delivered the data; a refusal, a failed write and
      // an exception all lead to the same error box.
      ok = Account->BackupRestore(data, true) && SaveFileText(data, SaveDialog->FileName, false, false, true);
    } catch (...) {
      ok = false;
    }
  }
  if (ok)
    MessageBoxUtf8(Handle(), MBackupSuccess(), PluginTitle(), MB_OK | MB_ICONINFORMATION | MB_TASKMODAL);
  else
    MessageBoxUtf8(Handle(), MBackupError(), PluginTitle() + " " + cError(), MB_OK | MB_ICONERROR | MB_TASKMODAL);
}

void TCalendarAccountForm::RestoreButtonClick(TObject*) {
  if (!Account || !OpenDialog->Execute()) return;
  bool ok = false;
  {
    // As in the backup, the scope restores the cursor before the result is shown.
    THourGlass hourGlass;
    try {
      std::string data = LoadFileText(OpenDialog->FileName, false, true);
      // An empty or unreadable file would wipe the group: nothing is sent.
      ok = !data.empty() && Account->BackupRestore(data, false);
    } catch (...) {
      ok = false;
    }
  }
  if (ok)
    MessageBoxUtf8(Handle(), MRestoreSuccess(), PluginTitle(), MB_OK | MB_ICONINFORMATION | MB_TASKMODAL);
  else
    MessageBoxUtf8(Handle(), MRestoreError(), PluginTitle() + " " + cError(), MB_OK | MB_ICONERROR | MB_TASKMODAL);
}

void TCalendarAccountForm::RemoveDuplicatesButtonClick(TObject*) {
  if (!Account) return;
  // Only Yes goes on; No and Cancel leave the account untouched.
  if (MessageBoxUtf8(Handle(), MAreYouSure(), PluginTitle(), MB_YESNOCANCEL | MB_ICONQUESTION | MB_TASKMODAL) != IDYES)
    return;
  int32_t count = 0;
  {
    THourGlass hourGlass;
    // An exception ends the work without an error box; the message below then shows the count as
    // it stands.
    try {
      RemoveAccountDuplicates(*Account, count);
    } catch (...) {
    }
  }
  // With a count of 3 the "%d" in the text becomes "3".
  MessageBoxUtf8(Handle(), ReplaceText(MDuplicatesFinished(), "%d", std::to_string(count), 0), PluginTitle(),
                 MB_OK | MB_ICONINFORMATION | MB_TASKMODAL);
}

// ---- lists ---------------------------------------------------------------------------------------
bool TCalendarAccountForm::Confirmed(const std::string& Caption) {
  return MessageBoxUtf8(Handle(), MAreYouSure(), Caption, MB_YESNOCANCEL | MB_ICONQUESTION | MB_TASKMODAL) == IDYES;
}

// Searches the objects, ignoring case, and returns the position among them or -1. It is not a row
// number, as sorting may order the rows differently.
int32_t TCalendarAccountForm::FindGlobalFolder(const std::string& Email) const {
  for (int32_t i = 0; i < GlobalList->Objects()->Count(); ++i)
    if (auto* o = dynamic_cast<TSharedObject*>(GlobalList->Objects()->Get(i)); o && platform::SameText(o->Email, Email))
      return i;
  return -1;
}

// Also finds the public entries that have no row in the shared list; that is how a subscription is
// recognised.
int32_t TCalendarAccountForm::FindSharedEntry(const std::string& Email) const {
  for (int32_t i = 0; i < SharedList->Objects()->Count(); ++i)
    if (auto* o = dynamic_cast<TSharedObject*>(SharedList->Objects()->Get(i)); o && platform::SameText(o->Email, Email))
      return i;
  return -1;
}

// Compares exactly, so unlike the two searches above, addresses that differ in case are two
// friends.
int32_t TCalendarAccountForm::FindFriend(const std::string& Email) const {
  for (int32_t i = 0; i < FriendList->Objects()->Count(); ++i)
    if (auto* o = dynamic_cast<TFriendObject*>(FriendList->Objects()->Get(i)); o && o->Email == Email) return i;
  return -1;
}

// Picture 2 marks a subscribed folder, -1 shows none.
int32_t TCalendarAccountForm::PublicFolderImage(const TSharedObject& Folder) const {
  return FindSharedEntry(Folder.Email) != -1 ? 2 : -1;
}

// Rebuilds the visible rows from the objects, leaving out the public ones; the objects themselves
// are not changed.
void TCalendarAccountForm::RefreshSharedList() {
  const TAutoColumnSort sorting = SharedList->GetAutoColumnSort();
  // Sorting is off while rows are added, so they are not moved during the filling; the saved mode
  // is put back at the end.
  SharedList->SetAutoColumnSort(acsNoSort);
  SharedList->BeginUpdate();
  try {
    // The base class's Clear is named explicitly to remove the rows only; the list's own Clear
    // would drop the objects this loop is about to read.
    SharedList->TdfsEnhListView::Clear();
    for (int32_t i = 0; i < SharedList->Objects()->Count(); ++i) {
      auto* entry = dynamic_cast<TSharedObject*>(SharedList->Objects()->Get(i));
      if (!entry || entry->IsPublic) continue;
      // Again the base class's version, which makes a bare row; the list's own AddItem would ask
      // OnItemAdd for a new object.
      TListItem* item = SharedList->TdfsEnhListView::AddItem();
      // The row only refers to the object, so an object must not be deleted before its row is
      // gone.
      item->SetData(entry);
      item->SetImageIndex(-1);
      SharedList->DisplayItem(item);
    }
  } catch (...) {
    // The filling ends here; the rows made so far stay.
  }
  SharedList->EndUpdate();
  SharedList->SetAutoColumnSort(sorting);
}

// Brings a folder into the wanted state by adding or removing its entry among the shared objects.
// Asking for the state it already has changes nothing but the refresh.
void TCalendarAccountForm::SetSubscribed(bool Subscribe, TListItem* Item) {
  auto* folder = ObjectOf<TSharedObject>(Item);
  if (!folder) return;
  const int32_t index = FindSharedEntry(folder->Email);
  TObject* dropped = nullptr;
  if (Subscribe && index == -1) {
    // A copy, not the folder object itself: each list has its objects deleted separately, so a
    // shared pointer would be deleted twice.
    auto* entry = new TSharedObject;
    entry->Email = folder->Email;
    entry->Title = folder->Title;
    entry->GroupID = folder->GroupID;
    entry->IsPublic = true;
    SharedList->Objects()->Add(entry);
  } else if (!Subscribe && index != -1) {
    dropped = SharedList->Objects()->Get(index);
    SharedList->Objects()->Delete(index);
  }
  // Worked out after the objects changed, because the picture depends on whether the entry is
  // found.
  Item->SetImageIndex(PublicFolderImage(*folder));
  RefreshSharedList();
  delete dropped;  // after its row is gone
}

void TCalendarAccountForm::SharedListItemDisplay(TObject*, TObject* FObject, int32_t& ImageIndex,
                                                 std::u16string& Caption, std::vector<std::u16string>& SubStrings) {
  auto* entry = dynamic_cast<TSharedObject*>(FObject);
  if (!entry) return;
  ImageIndex = 2;
  Caption = AnsiToWide(entry->Email);
  SubStrings = {AnsiToWide(entry->Title)};
}

void TCalendarAccountForm::SharedListItemAdd(TObject*, TObject*& FObject) {
  // FObject is left as it came, so there is nothing for the list to add.
  if (SharedEmail->GetText().empty()) return;
  auto* entry = new TSharedObject;
  entry->Email = Cut255(EditText(*SharedEmail));
  FObject = entry;
  // Emptied so that FormClose does not add the same address a second time.
  SharedEmail->SetText(u"");
}

// Only answers the question; the removal itself is left to the list.
void TCalendarAccountForm::SharedListItemDelete(TObject*, TObject*, bool& Delete) { Delete = Confirmed(MQuestion()); }

void TCalendarAccountForm::GlobalListItemDisplay(TObject*, TObject* FObject, int32_t& ImageIndex,
                                                 std::u16string& Caption, std::vector<std::u16string>& SubStrings) {
  auto* folder = dynamic_cast<TSharedObject*>(FObject);
  if (!folder) return;
  ImageIndex = PublicFolderImage(*folder);
  Caption = AnsiToWide(folder->Email);
  SubStrings = {AnsiToWide(folder->Title)};
}

// Works on the selected row instead of the object passed in, because the row's picture has to
// change too.
void TCalendarAccountForm::GlobalListItemEdit(TObject*, TObject*) {
  SetSubscribed(true, GlobalList->GetSelected());
  GlobalListUpdateButtons(GlobalList);
}

void TCalendarAccountForm::RemoveGlobalClick(TObject*) {
  SetSubscribed(false, GlobalList->GetSelected());
  GlobalListUpdateButtons(GlobalList);
}

// Toggles: a subscribed folder is unsubscribed and the other way round.
void TCalendarAccountForm::GlobalListDblClick(TObject*) {
  TListItem* item = GlobalList->GetSelected();
  auto* folder = ObjectOf<TSharedObject>(item);
  if (!folder) return;
  SetSubscribed(FindSharedEntry(folder->Email) == -1, item);
  GlobalListUpdateButtons(GlobalList);
}

void TCalendarAccountForm::GlobalListUpdateButtons(TObject*) {
  TListItem* item = GlobalList->GetSelected();
  auto* folder = ObjectOf<TSharedObject>(item);
  // With a row selected, exactly one of the two buttons is enabled; without one, both are off.
  const bool subscribed = folder && FindSharedEntry(folder->Email) != -1;
  AddGlobal->SetEnabled(item && !subscribed);
  RemoveGlobal->SetEnabled(item && subscribed);
}

void TCalendarAccountForm::FriendListItemDisplay(TObject*, TObject* FObject, int32_t& ImageIndex,
                                                 std::u16string& Caption, std::vector<std::u16string>& SubStrings) {
  auto* f = dynamic_cast<TFriendObject*>(FObject);
  if (!f) return;
  ImageIndex = 0;
  Caption = AnsiToWide(f->Email);
  // An index outside the rights list shows the first line instead of failing.
  const int32_t line = f->RightsIndex >= 0 && f->RightsIndex < FriendsRights->ItemCount() ? f->RightsIndex : 0;
  SubStrings = {FriendsRights->GetItem(line)};
}

void TCalendarAccountForm::FriendListItemAdd(TObject*, TObject*& FObject) {
  if (FriendEdit->GetText().empty()) return;
  const std::string email = Cut255(EditText(*FriendEdit));
  // An address already in the list is updated in place, so adding it again changes its rights and
  // makes no duplicate.
  const int32_t index = FindFriend(email);
  TFriendObject* f = index >= 0 ? static_cast<TFriendObject*>(FriendList->Objects()->Get(index)) : new TFriendObject;
  f->Email = email;
  const int line = FriendsRights->GetItemIndex();
  f->RightsIndex = line >= 0 && line < static_cast<int>(std::size(FriendsRightsNumbers)) ? line : 0;
  f->Rights = std::to_string(FriendsRightsNumbers[f->RightsIndex]);
  FriendEdit->SetText(u"");
  GWUpdate(FriendList);
  // For an existing friend FObject stays untouched and a refresh shows the new rights; only a new
  // object is handed to the list.
  if (index >= 0)
    FriendList->RefreshItems();
  else
    FObject = f;
}

void TCalendarAccountForm::FriendListItemDelete(TObject*, TObject*, bool& Delete) {
  Delete = Confirmed(MQuestion());
  // A declined question must not mark the group as changed.
  if (Delete) GWUpdate(FriendList);
}

void TCalendarAccountForm::FriendListDblClick(TObject*) {
  auto* f = ObjectOf<TFriendObject>(FriendList->GetSelected());
  if (!f) return;
  // Loads the friend into the input fields; pressing Add, or closing with OK, then updates this
  // same entry through FindFriend.
  FriendEdit->SetText(AnsiToWide(f->Email));
  FriendsRights->SetItemIndex(f->RightsIndex);
}

void RegisterCalendarAccountForm() {
  // The factory only creates the form; the constructor itself sets CalendarAccountForm.
  RegisterFormClass("TCalendarAccountForm",
                    [](TComponent* Owner) -> TForm* { return new TCalendarAccountForm(Owner); });
}

}  // namespace qz
