// The dialogs that edit the settings of one rule action: Action, Message
// (respond and send), Edit Message Headers, Message Flags, Header/Footer
// (also the console's header/footer file), Extract Attachments and Add
// Text. Each is made once and kept; its global pointer is set while it
// exists. The Edit... routines load the record's fields into the controls,
// show the dialog modally and, with OK only, store them back (True); what a
// dialog hid is shown again afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/forms/StdCtrls2.h"
#include "server/rules/ContentFilterUnit.h"
#include "server/rules/editor/RuleDialogUnit.h"

namespace qz {

// "Action" (action 0): accept, reject, delete, spam or quarantine.
class TContentActionForm : public TRuleDialog {
 public:
  explicit TContentActionForm(platform::TComponent* Owner);
  ~TContentActionForm() override;

  platform::TTntGroupBox* ActionGroup;
  platform::TTntRadioButton* Accept;
  platform::TTntRadioButton* Reject;
  platform::TTntRadioButton* Delete;
  platform::TTntRadioButton* Spam;
  platform::TTntRadioButton* Quarantine;

  void LoadActions(const TContentFilterActions& Actions);
  void StoreActions(TContentFilterActions& Actions) const;
  bool EditActions(TContentFilterActions& Actions);

  void FormShow(platform::TObject* Sender);
};

// "Message": the message of actions 7 (respond) and 8 (send).
class TContentMessageForm : public TRuleDialog {
 public:
  explicit TContentMessageForm(platform::TComponent* Owner);
  ~TContentMessageForm() override;

  platform::TTntGroupBox* MessageGroup;
  platform::TTntLabel* FromLabel;
  platform::TTntEdit* FromEdit;
  platform::TTntButton* FromSelectButton;
  platform::TTntLabel* ToLabel;
  platform::TTntEdit* ToEdit;
  platform::TTntButton* ToSelectButton;
  platform::TTntLabel* SubjectLabel;
  platform::TTntEdit* SubjectEdit;
  platform::TTntRadioButton* TextButton;
  platform::TTntMemo* Memo;
  platform::TTntButton* PatternBox;
  platform::TTntRadioButton* FileNameButton;
  platform::TTntEdit* MessageFileEdit;
  platform::TTntButton* MsgFileButton;
  platform::TTntPanel* HiddenPanel;
  platform::TTntLabel* MessageTypeLabel;
  platform::TTntComboBox* MessageTypeBox;  // "Email", "Instant Messaging", "Email & Instant Messaging"
  platform::TPopupMenu* PatternMenu;
  platform::TTntMenuItem* PlainItem;
  platform::TTntMenuItem* HtmlItem;
  platform::TTntMenuItem* BoundaryItem;

  // Action 7 (RespondFrom, RespondSubject, RespondType, RespondMsg) and
  // action 8 (SendFrom, SendTo, SendSubject, SendMessageType, SendMsg,
  // SendType). In RulesMode the file controls are hidden while the dialog runs.
  bool EditRespond(TContentFilterActions& Actions, bool RulesMode);
  bool EditSend(TContentFilterActions& Actions, bool RulesMode);

  void FormShow(platform::TObject* Sender);
  void TextButtonClick(platform::TObject* Sender);
  void PatternBoxClick(platform::TObject* Sender);
  // Inserts the pattern of the menu item at the memo's caret.
  void PatternItemClick(platform::TObject* Sender);
  void FromSelectButtonClick(platform::TObject* Sender);
  void MsgFileButtonClick(platform::TObject* Sender);
  void MemoKeyDown(platform::TObject* Sender, platform::WORD& Key, platform::TShiftState Shift);
};

// "Edit Message Headers" (action 9): the header edit lines of HeaderValue,
// one per line ended by CR LF, "0" add or replace / "1" delete, then the
// header text in UTF-8.
class TContentEditHeader : public TRuleDialog {
 public:
  explicit TContentEditHeader(platform::TComponent* Owner);
  ~TContentEditHeader() override;

  platform::TTntGroupBox* HeadersGroup;
  platform::TTntListView* HeaderList;
  platform::TTntLabel* ActionLabel;
  platform::TTntComboBox* ActionEdit;  // "Add / Edit", "Delete"
  platform::TTntLabel* HeaderLabel;
  platform::TTntEdit* HeaderEdit;
  platform::TTntButton* AddButton;
  platform::TTntButton* ChangeButton;
  platform::TTntButton* DeleteButton;

  std::string Headers;
  std::string CurrentLine;
  bool Editing = false;
  bool Adding = false;

  // Headers := HeaderValue; with OK HeaderValue := Headers.
  bool EditHeaders(std::string& HeaderValue);

  void FormShow(platform::TObject* Sender);
  void FillList();
  void ShowLine();
  void UpdateControls();
  void AddButtonClick(platform::TObject* Sender);
  void ChangeButtonClick(platform::TObject* Sender);
  void DeleteButtonClick(platform::TObject* Sender);
  void HeaderListClick(platform::TObject* Sender);
  void FormClose(platform::TObject* Sender, platform::TCloseAction& Action);

 private:
  // The line of Headers each row of the list shows.
  std::vector<int32_t> FRowLines;
};

// "Message Flags" (action 11): 1 Flagged, 2 Seen, 4 Junk, 8 NonJunk,
// 16 ... 512 Label1 ... Label6.
class TContentMessageFlags : public TRuleDialog {
 public:
  explicit TContentMessageFlags(platform::TComponent* Owner);
  ~TContentMessageFlags() override;

  platform::TTntGroupBox* FlagsGroup;
  platform::TTntCheckBox* FlagBoxes[10];  // "Flagged", "Seen", "Junk", "NonJunk", "Label1" ... "Label6"

  // The sum of the ticked values after any close; kept between uses.
  int32_t Flags = 0;
  // Flags := Value; with OK Value := Flags.
  bool EditFlags(int32_t& Value);

  void FormShow(platform::TObject* Sender);
  void FormClose(platform::TObject* Sender, platform::TCloseAction& Action);
};

// "Header/Footer": action 14's files (EditFiles) and the console's
// header/footer file (EditFile).
class THeaderFooterForm : public TRuleDialog {
 public:
  explicit THeaderFooterForm(platform::TComponent* Owner);
  ~THeaderFooterForm() override;

  platform::TTntLabel* HeaderLabel;
  platform::TTntEdit* HeaderEdit;
  platform::TTntButton* ButtonA;  // tag 0
  platform::TTntLabel* HeaderHTMLLabel;
  platform::TTntEdit* HeaderHTMLEdit;
  platform::TTntButton* Button1;  // tag 1
  platform::TTntLabel* FooterLabel;
  platform::TTntEdit* FooterEdit;
  platform::TTntButton* ButtonB;  // tag 2
  platform::TTntLabel* FooterHTMLLabel;
  platform::TTntEdit* FooterHTMLEdit;
  platform::TTntButton* Button2;  // tag 3
  platform::TTntLabel* CL;
  platform::TTntCheckBox* L2L;  // 1
  platform::TTntCheckBox* L2R;  // 2
  platform::TTntCheckBox* R2R;  // 8
  platform::TTntCheckBox* R2L;  // 4

  // "text;html" split at its first ";" / joined back (either alone without the other).
  static void SplitFiles(const std::string& Value, std::string& Text, std::string& Html);
  static std::string JoinFiles(const std::string& Text, const std::string& Html);

  // Action 14: HeaderFile and FooterFile; the condition controls are hidden
  // while the dialog runs.
  bool EditFiles(std::string& HeaderFile, std::string& FooterFile, bool RulesMode);
  // The console's five-line file (fetched and sent back in remote mode);
  // OK writes it, or deletes it when the four file fields are empty, then
  // the services reload. A failed remote fetch opens and sends nothing.
  bool EditFile(const std::string& FileName);

  void FormShow(platform::TObject* Sender);
  void ButtonAClick(platform::TObject* Sender);
};

// "Extract Attachments" (action 16).
class TExtractAttach : public TRuleDialog {
 public:
  explicit TExtractAttach(platform::TComponent* Owner);
  ~TExtractAttach() override;

  platform::TTntLabel* DirectoryLabel;
  platform::TTntEdit* Directory;
  platform::TTntButton* PathFolderB;  // tag 10
  platform::TTntCheckBox* Package;    // 1
  platform::TTntCheckBox* Overwrite;  // 2

  bool EditActions(TContentFilterActions& Actions, bool RulesMode);

  void FormShow(platform::TObject* Sender);
  void PathFolderBClick(platform::TObject* Sender);
};

// "Add Text" (action 17).
class TAppendFile : public TRuleDialog {
 public:
  explicit TAppendFile(platform::TComponent* Owner);
  ~TAppendFile() override;

  platform::TTntLabel* FileLabel;
  platform::TTntEdit* AppendFileEdit;  // named "AppendFile"
  platform::TTntButton* ButtonA;
  platform::TTntLabel* TextLabel;
  platform::TTntEdit* AppendTextEdit;  // named "AppendText"
  platform::TTntCheckBox* AppendRewrite;

  bool EditActions(TContentFilterActions& Actions, bool RulesMode);

  void FormShow(platform::TObject* Sender);
  void ButtonAClick(platform::TObject* Sender);
};

extern TContentActionForm* ContentActionForm;
extern TContentMessageForm* ContentMessageForm;
extern TContentEditHeader* ContentEditHeader;
extern TContentMessageFlags* ContentMessageFlags;
extern THeaderFooterForm* HeaderFooterForm;
extern TExtractAttach* ExtractAttach;
extern TAppendFile* AppendFile;

}  // namespace qz
