// The console's editor of the server's text files (TTntEditForm): a memo
// with the file's text, beside it an optional example page in an embedded
// browser, a status bar with the caret's line and column, and the File and
// Edit menus (reload, save, save as, exit; find, find next, go to).
//
// The file is local; in remote mode it is a local copy of the server file
// DisplayName, fetched with RemoteGetFile and sent back with RemotePutFile
// on every save. A refused remote save keeps the text marked as modified
// (" *") and shows the "Command error." box; a failed reload keeps the
// text. Text that is valid UTF-8 is edited as such; any other text in the
// 8-bit code page; a byte-order mark stays: an unchanged file saves byte
// for byte. The opener owns the form (its close deletes a remote or
// temporary local copy). UI thread only.
#pragma once

#include <cstdint>
#include <string>

#include "platform/forms/Dialogs.h"
#include "platform/forms/ExtControls.h"
#include "platform/forms/StdCtrls2.h"
#include "platform/forms/Timers.h"

namespace qz {

class TTntEditForm : public platform::TTntForm {
 public:
  explicit TTntEditForm(platform::TComponent* Owner);
  ~TTntEditForm() override;

  platform::TMainMenu* MainMenu;
  platform::TTntPanel* HeaderControl;
  platform::TSpeedButton* SpeedButton;  // "Comment", a toggle
  platform::TTntPanel* ExampleEdit;
  platform::TWebBrowser* WebBrowser;
  platform::TSplitter* Splitter;
  platform::TTntMemo* TextMemo;
  platform::TTntStatusBar* StatusBar;
  platform::TMenuItem* FileItem;
  platform::TMenuItem* ReloadItem;
  platform::TMenuItem* SaveItem;
  platform::TMenuItem* SaveAsItem;
  platform::TMenuItem* ExitItem;
  platform::TMenuItem* SearchItem;
  platform::TMenuItem* FindItem;
  platform::TMenuItem* FindNextItem;
  platform::TMenuItem* GoToItem;
  platform::TTntFindDialog* FindDialog;
  platform::TActionList* ActionList;
  platform::TAction* RedoAction;
  platform::TAction* OtherSave;
  platform::TAction* FindNext;
  platform::TTimer* Timer;

  std::string ExampleFile;
  std::string FileName;
  std::string DisplayName;
  int32_t Line = 1;
  int32_t Column = 1;
  bool Saved = false;
  bool DeleteOnClose = false;
  bool Remote = false;
  bool ShowServerName = false;
  bool Modified = false;
  bool ReloadConfigOnSave = false;

  // Prepares and (unless NoShow) shows the editor on FileName.
  void LoadFile(const std::string& AFileName, const std::string& ADisplayName, bool LocalFile, bool ADeleteOnClose,
                bool NoShow);
  void ShowExample(bool Visible);
  void UpdateCaption();
  void UpdatePosition();
  // HTML into the browser's document ("about:blank" first when it has none;
  // an empty text shows "about:blank").
  static void ShowHTML(const std::string& HTML, platform::TWebBrowser& Browser);

  void FormShow(platform::TObject* Sender);
  // Asks to save a modified text: Cancel keeps the form open, Yes saves first.
  void FormCloseQuery(platform::TObject* Sender, bool& CanClose);
  void FormClose(platform::TObject* Sender, platform::TCloseAction& Action);
  void SpeedButtonClick(platform::TObject* Sender);
  void TextMemoSChange(platform::TObject* Sender);
  void TextMemoKeyDown(platform::TObject* Sender, platform::WORD& Key, platform::TShiftState Shift);
  void ReloadItemClick(platform::TObject* Sender);
  // True when the text was written (and, remotely, the server took it).
  bool SaveItemClick(platform::TObject* Sender);
  void SaveAsItemClick(platform::TObject* Sender);
  void ExitItemClick(platform::TObject* Sender);
  void FindItemClick(platform::TObject* Sender);
  void FindNextItemClick(platform::TObject* Sender);
  void GoToItemClick(platform::TObject* Sender);
  void FindDialogFind(platform::TObject* Sender);
  void RedoActionExecute(platform::TObject* Sender);
  void FindNextExecute(platform::TObject* Sender);
  void TimerTimer(platform::TObject* Sender);
  // The "Go to line" question (a modal form "GoToLineForm" with the edit
  // "ValueEdit"): True with Value the text typed.
  static bool AskLine(std::u16string& Value);
  // The caret to the start of line N (1-based): beyond the last line
  // nothing changes, 0 or less goes to the start.
  void GoToLine(int32_t N);

 private:
  // Reads FileName into the memo (empty or missing: nothing).
  void ReadText();
  bool FBom = false;   // the file began with a UTF-8 byte-order mark
  bool FAnsi = false;  // the file was not valid UTF-8: the code page
};

// Fills the console's file editor slot (FileEditorFactory) with this form.
void InitEditForm();

}  // namespace qz
