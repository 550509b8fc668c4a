// The console routines the rules editor leans on: the console main form
// TConfigForm (account reads, service signals, size edits, the file editor's
// find, the file editor itself), the item selection dialog
// TAccountSelectForm and the database dialog TODBCForm. The forms hold only
// what these routines touch; the programs never create them (the rules
// dialogs reach the console through ConsoleHooks(), which holds "present"
// only while a TConfigForm exists).
//
// Remote mode is RemoteSocket being set (server/console/RemoteCommandUnit.h):
// then account reads and service signals go to the server's control service,
// otherwise they run locally. Routines that do not need the form are static.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/StringUnit.h"
#include "platform/forms/ComCtrls.h"
#include "platform/forms/Dialogs.h"
#include "platform/forms/Forms.h"
#include "platform/forms/StdCtrls2.h"
#include "platform/forms/TreeView.h"
#include "server/core/AccountUnit.h"

namespace qz {

// Commands and block sizes of the two remote calls made here.
constexpr int32_t RemoteReadAccountCommand = 4135;
constexpr int32_t RemoteReadAccountSize = 3112;
constexpr int32_t RemoteServiceMessageCommand = 4131;
constexpr int32_t RemoteServiceMessageSize = 20;
// The message SignalServices sends (the services reload their settings).
constexpr int32_t SignalServicesMessage = 1280;

// The console's file editor as the file editor unit makes it: Text is the
// file's text (IsText) or its path; the editor is owned by the application,
// maximised with Maximized, with ExampleHeight (above 0) as its example box's
// height. Null when the slot is empty.
struct TFileEditorRequest {
  std::string Kind;
  std::string Text;
  std::string Path;  // the file's path, also when Text is its text
  bool IsText = false;
  int32_t Option1 = 0, Option2 = 0, Option3 = 0;
  bool Maximized = false;
  int32_t ExampleHeight = 0;
};
using TFileEditorFactory = std::function<platform::TForm*(const TFileEditorRequest& Request)>;
// The slot the file editor unit fills.
TFileEditorFactory& FileEditorFactory();

// The console's folder dialog, placed against Sender: Folder is where it
// starts and, with True, the folder picked. The add-in fills it with its
// folder dialog; empty, nothing is picked.
using TFolderBrowser = std::function<bool(platform::TControl* Sender, std::string& Folder)>;
TFolderBrowser& FolderBrowser();

// The domain administrators' rights dialog, shown modally on File with no
// example and the remote-mode state (the file button of Tag 53). Empty,
// that button opens nothing.
using TDomainRightsDialog = std::function<void(const std::string& File, const std::string& Example, bool Remote)>;
TDomainRightsDialog& DomainRightsDialog();

// A page's list editor: a list and its buttons, enabled together.
struct TConsoleListEditor {
  platform::TTntListView* List = nullptr;
  std::vector<platform::TControl*> Buttons;
  // Fills the list anew; SetEnabled runs it.
  std::function<void()> OnRefresh;
  void SetEnabled(bool Enabled);
};

class TFrameAccounts;

// The sixteen log kinds of the services logging page, in the order of its
// two check lists.
constexpr int kLogKindCount = 16;
struct TLogKind {
  const char16_t* Caption;
  uint8_t Service;  // the log service (ServerConfig.LogLevels' index)
  int8_t Choice;    // -1, or which of TConfigForm::LogChoices holds the setting
};
extern const TLogKind LogKinds[kLogKindCount];

// The options of a find (the find dialog's).
struct TFindRequest {
  std::u16string FindText;
  bool Down = true;
  bool MatchCase = false;
  bool WholeWord = false;
};

class TConfigForm : public platform::TTntForm {
 public:
  explicit TConfigForm(platform::TComponent* Owner);
  ~TConfigForm() override;

  // The console's setting for maximised editors and the stored height of
  // the editors' example box (0: none stored).
  // The console's navigation tree.
  platform::TTreeView* NavTree;
  bool MaximizedEditors = false;
  int32_t EditorExampleHeight = 0;

  // Locally: GetAccount(Address, Account, following domain aliases, not
  // forwards). Remotely: the read-account call; Account is the answer's
  // record even when it found nothing, a non-zero error code shows the
  // protocol error box; the answer's found byte. False when the call failed.
  static bool ReadAccount(const TShortString& Address, TAccountRecord& Account);
  // RemoteError := (Code != 0); a non-zero Code shows cCommandTCPErr.
  static void ShowRemoteError(int32_t Code);
  // Locally the base routine's answer (nothing for a service that is not
  // running); remotely whether the control service answered the call.
  // False for an exception.
  static bool SendServiceMessage(uint8_t Service, int32_t Msg, int32_t WParam, int32_t LParam);
  // Message 1280 to the services 0, 1, 3, 4 and 2, in this order, under the
  // hourglass cursor.
  static void SignalServices();
  // Write: shows Value / Factor in Edit in the largest of the units bytes,
  // kB and MB (UnitBox's index 0, 1, 2) that holds it whole; 0. Read: Edit's
  // number in UnitBox's unit times Factor, truncated. The text is decimal
  // digits with blanks around them, and after them optionally the unit
  // UnitBox shows (any case); -1 for any other text (no digits, a sign, a
  // fraction, another unit) and for a result past 2^31 - 1.
  static int32_t SizeEdit(platform::TCustomEdit& Edit, platform::TCustomListControl& UnitBox, int32_t Value,
                          bool Write, double Factor);
  // Ctrl+A selects the sender's whole text (an edit) and clears Key.
  static void SelectAllKeyDown(platform::TObject* Sender, platform::WORD& Key, platform::TShiftState Shift);
  // Finds Request.FindText in Memo from its selection, down or up, and
  // selects the hit; no hit shows FindNotFound. "regex:" (any case) in front
  // makes the rest a regular expression (PCRE2 on the memo's UTF-8 text; a
  // match edge inside a character widens to the character). An empty text,
  // "regex:" alone and an empty match are no hit. BoxOwner owns the box.
  static void FindInMemo(platform::TCustomEdit& Memo, const TFindRequest& Request, platform::HWND BoxOwner = nullptr);
  // FindInMemo with the text and options (direction, match case, whole
  // word) of the console file editor's find dialog, which owns the box.
  static void FindInMemo(platform::TCustomEdit& Memo, platform::TFindDialog& FindDialog);
  // The edits the folder buttons browse for, by the button's tag: 0 to 9
  // and 11 edits of the console's pages, 10 the Directory edit of the
  // Extract Attachments dialog (set by that dialog). Not owned.
  platform::TCustomEdit* PathEdits[12] = {};
  // The folder buttons' handler: the edit of Sender's tag (none: nothing)
  // gets the folder picked, starting at its text with the date sections
  // ('"'-delimited) expanded for now, with a trailing path delimiter.
  void PathFolderAClick(platform::TObject* Sender);
  // The first node of NavTree whose text is Caption, searched depth first
  // with a node's descendants before the node, siblings in order; null
  // when none.
  platform::TTreeNode* FindTreeNode(const TShortString& Caption) const;
  // Shows or hides (Visible) the NavTree node whose text is Page's caption
  // (the first such node, as FindTreeNode finds it); nothing when none.
  void ShowPageNode(platform::TControl& Page, bool Visible);
  // The first hit at or after From (a UTF-16 index) that ends at or before
  // From + Count: its position, with Length its length; -1 when none.
  static int32_t SearchMemo(const std::u16string& Text, const std::u16string& Find, bool Regex, bool MatchCase,
                            bool WholeWord, int32_t From, int32_t Count, int32_t& Length);
  // The "Cannot find" information box.
  static void FindNotFound(const std::u16string& FindText, platform::HWND BoxOwner = nullptr);
  // What the console's pages hold for the file buttons (the pages are not
  // part of these programs; a page, or a test, fills them).
  struct TEditedValues {
    std::string ListMemberFile;    // Tag 1: the list's member file setting
    std::string ListDomain;        // Tag 1: the list's domain
    std::string ListAliases;       // Tag 1: the list's ";"-list of names
    std::string EditField;         // Tags 2, 4, 7, 22, 40, 41: the file named in an edit field
    std::string AccountRulesFile;  // Tag 19: the edited account's rules file
    std::string MailboxFolder;     // Tags 23, 54: the edited account's mailbox folder
    std::string DomainFolder;      // Tag 28: the edited domain's folder
    std::string EditedName;        // Tags 32, 37, 38: the edited name
    std::string AccountField;      // Tag 35: the file named in an account field
    std::string SpamFolder;        // Tags 52, 60: the spam folder setting
  } Edited;
  // What a file button opens; the console's own editors until a test sets them.
  struct TFileOpeners {
    std::function<void(const std::string& File, const std::string& Example, bool ReloadOnSave, bool ReadOnly)> Edit;
    std::function<void(const std::string& File)> Bypass;
    std::function<void(const std::string& File, int32_t Kind)> Rules;
    std::function<void(const std::string& File)> HeaderFooter;
    // The domain administrators' rights dialog (DomainRightsDialog() while
    // empty) and the name/value list editor (TNameValueForm while empty).
    std::function<void(const std::string& File, bool Remote)> DomainRights;
    std::function<void(const std::string& File)> NameValue;
  } Openers;
  // One handler for the console's file buttons: Sender's Tag selects the
  // file and its editor (any other Tag does nothing).
  void ListFileViewClick(platform::TObject* Sender);

  // ---- the pages' dependent controls
  // The controls are named as in the layout table of ConfigMain.cpp (check
  // boxes such as "TarpitCheck", the file buttons such as "TarpitBypassB"
  // with their Tags, which run ListFileViewClick); FindComponent finds them.
  // True while the form loads its settings into the controls.
  bool Loading = false;
  // The label whose caption the name/value editor of Tag 85 shows.
  platform::TTntLabel* ExceptionsLabel;
  // The DNSBL page's server list, governed by "UseRBLCheck".
  TConsoleListEditor RBLServers;
  TFrameAccounts* FrameAccounts;
  // The services logging page: bit 0 of a kind's setting is its item in
  // ServicesLoggingDebug, bit 1 in ServicesLoggingSummary.
  platform::TTntCheckListBox* ServicesLoggingDebug;
  platform::TTntCheckListBox* ServicesLoggingSummary;
  // The choices that hold three kinds' settings: "None", "Summary", "Debug".
  platform::TTntComboBox* LogChoices[3];
  // Unless Loading: every dependent control is enabled when its governing
  // check boxes are all on or its choice shows an item that governs it;
  // controls that reach the server's files directly need remote mode off;
  // the list editors are set through SetEnabled. Then LoadLogChecks(-1) and
  // the accounts frame's UpdateControls.
  void ConfigChange(platform::TObject* Sender);
  // Sets the items of Kind (an index into LogKinds; -1: all kinds, any
  // other value: none) in the two check lists from the kind's setting: its
  // ServerConfig.LogLevels entry, or for a kind with a choice 2 for its
  // item 1, 3 for its item 2 and 0 for any other.
  void LoadLogChecks(int32_t Kind);

  // The console's file editor for FileName (made absolute against the
  // configuration folder): remotely, with Option3 0, loaded with the file's
  // text fetched from the server. Null for an empty name, a failed remote
  // exchange or an empty factory slot; the caller owns and shows the editor.
  static platform::TForm* CreateFileEditor(const std::string& FileName, const std::string& Kind, int32_t Option1,
                                           int32_t Option2, int32_t Option3);
};

// The console's form while one exists, else null.
extern TConfigForm* ConfigForm;
// Set by ShowRemoteError.
extern bool RemoteError;

// "Select Item".
class TAccountSelectForm : public platform::TTntForm {
 public:
  explicit TAccountSelectForm(platform::TComponent* Owner);

  platform::TTntEdit* ValueEdit;        // the current value, and what OK returns
  platform::TTntListBox* ItemList;      // the accounts or domains listed
  platform::TTntComboBox* TypeBox;      // "User", "Group", "Mailing List"
  platform::TTntButton* DomainButton;   // "Select &Domain"
  platform::TTntButton* AccountButton;  // "Select &Account"
  platform::TTntButton* OKButton;
  platform::TTntButton* CancelButton;
  bool GroupsOnly = false;
  bool MultiSelect = false;  // several items may be picked (Append mode)

  // Flags: 1 domains may be chosen, 2, 4 or 8 accounts (4 groups only, 8
  // mailing lists); exactly 1 hides the account list. With OK: True and
  // Result := the chosen item, after Previous and ";" in Append mode when
  // Previous is not empty, in lower case.
  bool Execute(const std::string& Current, const std::string& Previous, std::string& Result, uint8_t Flags,
               bool Append);
};

// "Database".
class TODBCForm : public platform::TTntForm {
 public:
  explicit TODBCForm(platform::TComponent* Owner);

  platform::TTntEdit* DatabaseEdit;
  platform::TTntEdit* UserEdit;
  platform::TTntEdit* PasswordEdit;
  platform::TTntEdit* ServerEdit;
  platform::TTntComboBox* SyntaxBox;  // Default, MS Access, MS SQL, MySQL, InterBase, Oracle, Firebird, SQLite
  platform::TTntComboBox* DriverBox;  // ODBC, MySQL, SQLite, Firebird
  platform::TTntEdit* BackupDatabaseEdit;
  platform::TTntEdit* BackupUserEdit;
  platform::TTntEdit* BackupPasswordEdit;
  platform::TTntEdit* BackupServerEdit;
  std::string Extra;

  // Database;User;Password;Server;syntax index;driver number (its position
  // + 1); with a backup database name "|" and the backup's six fields joined
  // by "|" (the same syntax and driver). Fields travel unescaped.
  void GetConnectionString(std::string& Text);
  // Splits Text at its first "|": the primary's fields fill the primary
  // edits, the syntax (ServerConfig.DatabaseSyntax when its field is empty)
  // and the driver (the first when the number names none); the rest, "|"
  // read as ";", fills the four backup edits. Extra is kept.
  void SetConnectionString(const std::string& Text, const std::string& Extra);
};

// Fills ConsoleHooks() with this unit's routines (the add-in's start-up).
void InitConfigMain();
void DoneConfigMain();

}  // namespace qz
