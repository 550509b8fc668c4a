/*
 * Implements the modal dialogs that edit the actions of a content filter rule, and the header and
 * footer file. An Edit method loads the caller's values into the controls, runs ShowModal, and
 * writes back only when the result is mrOk; otherwise it returns False and the caller's values
 * stay untouched. FormShow runs inside ShowModal and sets focus and enabled states, so the values
 * must be loaded before it. Two dialogs also finish their working copy in FormClose, before the
 * Edit method reads it. Browse and select buttons go through the console hooks and are disabled
 * where the console or the hook is absent.
 */
#include "server/rules/editor/ActionDialogsUnit.h"

#include <algorithm>

#include "base/NumberUnit.h"
#include "base/StringUnit.h"
#include "base/SystemUnit.h"
#include "platform/forms/MessageBoxes.h"
#include "platform/win/CodePage.h"
#include "server/rules/ConsoleTextUnit.h"
#include "server/rules/editor/ConsoleHooksUnit.h"
#include "server/rules/editor/DialogParts.h"

namespace qz {

using namespace platform;

// Each pointer names the form of its type that was constructed last and owns nothing. The
// constructors set it as their last step, once the parts and handlers exist.
TContentActionForm* ContentActionForm = nullptr;
TContentMessageForm* ContentMessageForm = nullptr;
TContentEditHeader* ContentEditHeader = nullptr;
TContentMessageFlags* ContentMessageFlags = nullptr;
THeaderFooterForm* HeaderFooterForm = nullptr;
TExtractAttach* ExtractAttach = nullptr;
TAppendFile* AppendFile = nullptr;

namespace {
// Text without blanks at its end.
std::u16string TrimEnd(const std::u16string& Text) {
  // "Hello" followed by blanks and a line end gives "Hello"; a text of blanks only gives an empty
  // string. Blanks at the start stay.
  const size_t last = Text.find_last_not_of(u" \t\r\n");
  return last == std::u16string::npos ? std::u16string() : Text.substr(0, last + 1);
}

// The edit changes only when the console is present, its OpenFile hook is set and the hook returns
// True; otherwise it keeps its text and the result is False. The name arrives as UTF-8 and is
// widened for the control.
bool OpenFileInto(TCustomEdit& Edit) {
  const TConsoleHooks& h = ConsoleHooks();
  if (!ConsolePresent() || !h.OpenFile) return false;
  std::string fileName;
  if (!h.OpenFile(fileName)) return false;
  Edit.SetText(Utf8ToWide(fileName));
  return true;
}

// Makes the same test as OpenFileInto without opening anything, so the "..." buttons can be
// disabled where a click would do nothing.
bool OpenFileThere() { return ConsolePresent() && ConsoleHooks().OpenFile; }
}  // namespace

// ---- Action ----------------------------------------------------------------------------------------
TContentActionForm::TContentActionForm(TComponent* Owner) : TRuleDialog(Owner, "ContentActionForm", u"Action") {
  ActionGroup = MakePart<TTntGroupBox>(this, "ActionGroup", this, u"Action");
  Accept = MakePart<TTntRadioButton>(this, "Accept", ActionGroup, u"Accept");
  Reject = MakePart<TTntRadioButton>(this, "Reject", ActionGroup, u"Reject");
  Delete = MakePart<TTntRadioButton>(this, "Delete", ActionGroup, u"Delete");
  Spam = MakePart<TTntRadioButton>(this, "Spam", ActionGroup, u"Spam");
  Quarantine = MakePart<TTntRadioButton>(this, "Quarantine", ActionGroup, u"Quarantine");
  // A new form starts on Reject, and LoadActions leaves that standing when the record has no
  // action set.
  Reject->SetChecked(true);
  OnShow = [this](TObject* S) { FormShow(S); };
  NotifyLoaded(*this);
  ContentActionForm = this;
}

TContentActionForm::~TContentActionForm() {
  // A form made later may have taken over the pointer, so it is cleared only while it still names
  // this one.
  if (ContentActionForm == this) ContentActionForm = nullptr;
}

// The record could have several actions set, but the buttons show one choice, so the first match
// wins: Reject, Accept, Delete, then MarkSpam 1 (Spam) or 2 (Quarantine). A record with Reject and
// Delete both set shows Reject, and after OK StoreActions leaves Reject alone.
void TContentActionForm::LoadActions(const TContentFilterActions& Actions) {
  if (Actions.Reject)
    Reject->SetChecked(true);
  else if (Actions.Accept)
    Accept->SetChecked(true);
  else if (Actions.Delete)
    Delete->SetChecked(true);
  else if (Actions.MarkSpam == 1)
    Spam->SetChecked(true);
  else if (Actions.MarkSpam == 2)
    Quarantine->SetChecked(true);
}

// Writes all four fields and not just the chosen one, so an earlier action cannot survive beside
// the new one. Quarantine sets the three flags to False and MarkSpam to 2; with Reject, Accept or
// Delete chosen, MarkSpam becomes 0.
void TContentActionForm::StoreActions(TContentFilterActions& Actions) const {
  Actions.Reject = Reject->GetChecked();
  Actions.Accept = Accept->GetChecked();
  Actions.Delete = Delete->GetChecked();
  Actions.MarkSpam = Spam->GetChecked() ? 1 : Quarantine->GetChecked() ? 2 : 0;
}

bool TContentActionForm::EditActions(TContentFilterActions& Actions) {
  LoadActions(Actions);
  if (ShowModal() != mrOk) return false;
  StoreActions(Actions);
  return true;
}

// Puts the focus on the checked button, so the dialog opens on the current action; EditActions has
// called LoadActions by then.
void TContentActionForm::FormShow(TObject*) {
  for (TTntRadioButton* radio : {Accept, Reject, Delete, Spam, Quarantine})
    if (radio->GetChecked() && radio->CanFocus()) radio->SetFocus();
}

// ---- Message ---------------------------------------------------------------------------------------
TContentMessageForm::TContentMessageForm(TComponent* Owner) : TRuleDialog(Owner, "ContentMessageForm", u"Message") {
  MessageGroup = MakePart<TTntGroupBox>(this, "MessageGroup", this, u"Message");
  FromLabel = MakePart<TTntLabel>(this, "FromLabel", MessageGroup, u"From:");
  FromEdit = MakePart<TTntEdit>(this, "FromEdit", MessageGroup);
  FromEdit->SetMaxLength(kValueLimit);
  FromSelectButton = MakePart<TTntButton>(this, "FromSelectButton", MessageGroup, u"...");
  ToLabel = MakePart<TTntLabel>(this, "ToLabel", MessageGroup, u"To:");
  ToEdit = MakePart<TTntEdit>(this, "ToEdit", MessageGroup);
  ToEdit->SetMaxLength(kValueLimit);
  ToSelectButton = MakePart<TTntButton>(this, "ToSelectButton", MessageGroup, u"...");
  ToSelectButton->SetTag(1);
  SubjectLabel = MakePart<TTntLabel>(this, "SubjectLabel", MessageGroup, u"Subject:");
  SubjectEdit = MakePart<TTntEdit>(this, "SubjectEdit", MessageGroup);
  SubjectEdit->SetMaxLength(kValueLimit);
  TextButton = MakePart<TTntRadioButton>(this, "TextButton", MessageGroup, u"Text:");
  Memo = MakePart<TTntMemo>(this, "Memo", MessageGroup);
  Memo->SetScrollBars(ssBoth);
  Memo->SetWordWrap(false);
  PatternBox = MakePart<TTntButton>(this, "PatternBox", MessageGroup, u"Message patterns...");
  FileNameButton = MakePart<TTntRadioButton>(this, "FileNameButton", MessageGroup, u"Message file:");
  MessageFileEdit = MakePart<TTntEdit>(this, "MessageFileEdit", MessageGroup);
  MsgFileButton = MakePart<TTntButton>(this, "MsgFileButton", MessageGroup, u"...");
  HiddenPanel = MakePart<TTntPanel>(this, "HiddenPanel", MessageGroup);
  MessageTypeLabel = MakePart<TTntLabel>(this, "MessageTypeLabel", HiddenPanel, u"Message type:");
  MessageTypeBox = MakePart<TTntComboBox>(this, "MessageTypeBox", HiddenPanel);
  MessageTypeBox->SetStyle(csDropDownList);
  // The position in this list is the value kept in SendType, 0 to 2, so the order of the items
  // must not change.
  MessageTypeBox->SetItemsText(u"Email\r\nInstant Messaging\r\nEmail & Instant Messaging");
  MessageTypeBox->SetItemIndex(0);
  TextButton->SetChecked(true);
  PatternMenu = new TTntPopupMenu(this);
  PatternMenu->SetName("PatternMenu");
  PlainItem = new TTntMenuItem(this);
  PlainItem->SetName("PlainItem");
  PlainItem->SetCaption(u"Text message");
  HtmlItem = new TTntMenuItem(this);
  HtmlItem->SetName("HtmlItem");
  HtmlItem->SetCaption(u"HTML message");
  BoundaryItem = new TTntMenuItem(this);
  BoundaryItem->SetName("BoundaryItem");
  BoundaryItem->SetCaption(u"Message with attachment");
  // The three items share one handler, which tells them apart by Sender.
  for (TTntMenuItem* item : {PlainItem, HtmlItem, BoundaryItem}) {
    PatternMenu->Items().Add(item);
    item->OnClick = [this](TObject* S) { PatternItemClick(S); };
  }
  TextButton->OnClick = [this](TObject* S) { TextButtonClick(S); };
  // Both radio buttons can run the same handler because it reads their checked states and ignores
  // the sender.
  FileNameButton->OnClick = [this](TObject* S) { TextButtonClick(S); };
  PatternBox->OnClick = [this](TObject* S) { PatternBoxClick(S); };
  FromSelectButton->OnClick = [this](TObject* S) { FromSelectButtonClick(S); };
  ToSelectButton->OnClick = [this](TObject* S) { FromSelectButtonClick(S); };
  MsgFileButton->OnClick = [this](TObject* S) { MsgFileButtonClick(S); };
  Memo->OnKeyDown = [this](TObject* S, WORD& Key, TShiftState Shift) { MemoKeyDown(S, Key, Shift); };
  OnShow = [this](TObject* S) { FormShow(S); };
  NotifyLoaded(*this);
  ContentMessageForm = this;
}

TContentMessageForm::~TContentMessageForm() {
  if (ContentMessageForm == this) ContentMessageForm = nullptr;
}

namespace {
// Hides the file controls of the Message dialog for the life of a scope when asked.
class TFileControlsHidden {
 public:
  // Because the destructor restores the controls, they come back even when ShowModal throws, and
  // the next use of the form finds them visible. With Hide False, Set returns at once at both ends
  // and the visibility is not touched.
  TFileControlsHidden(TContentMessageForm& Form, bool Hide) : FForm(Form), FHide(Hide) { Set(!Hide); }
  ~TFileControlsHidden() {
    if (FHide) Set(true);
  }
  TFileControlsHidden(const TFileControlsHidden&) = delete;
  TFileControlsHidden& operator=(const TFileControlsHidden&) = delete;

 private:
  void Set(bool Visible) {
    if (!FHide) return;
    FForm.MessageFileEdit->SetVisible(Visible);
    FForm.FileNameButton->SetVisible(Visible);
    FForm.MsgFileButton->SetVisible(Visible);
  }
  TContentMessageForm& FForm;
  bool FHide;
};
}  // namespace

// Edits the Respond fields. The form is shared with EditSend, so the text controls are all filled
// afresh, even those with no value here; otherwise text from the last use would show. No recipient
// is loaded or stored, so its edit is empty and disabled.
bool TContentMessageForm::EditRespond(TContentFilterActions& Actions, bool RulesMode) {
  LoadText(*FromEdit, Actions.RespondFrom, vcUtf8);
  LoadText(*ToEdit, "", vcUtf8);
  // Must come before ShowModal, since FormShow reads this state to disable the recipient's select
  // button too.
  ToEdit->SetEnabled(false);
  LoadText(*SubjectEdit, Actions.RespondSubject, vcUtf8);
  LoadText(*Memo, "", vcUtf8);
  LoadText(*MessageFileEdit, "", vcUtf8);
  // RespondMsg holds a file name when RespondType is set, else the message text itself. It goes
  // into the matching control and the other one stays empty.
  if (Actions.RespondType) {
    FileNameButton->SetChecked(true);
    LoadText(*MessageFileEdit, Actions.RespondMsg, vcUtf8);
  } else {
    TextButton->SetChecked(true);
    LoadText(*Memo, TrimRight(Actions.RespondMsg), vcUtf8);
  }
  int result = mrCancel;
  {
    // The inner scope ends right after the dialog closes, which brings the file controls back
    // before the values are stored.
    TFileControlsHidden hidden(*this, RulesMode);
    try {
      result = ShowModal();
    } catch (...) {
      // The recipient must be enabled again on both ways out, or a later EditSend on this form
      // could not change it.
      ToEdit->SetEnabled(true);
      throw;
    }
  }
  ToEdit->SetEnabled(true);
  if (result != mrOk) return false;
  Actions.RespondFrom = StoredText(*FromEdit, vcUtf8, RulesMode);
  Actions.RespondSubject = StoredText(*SubjectEdit, vcUtf8, RulesMode);
  Actions.RespondType = FileNameButton->GetChecked();
  Actions.RespondMsg =
      Actions.RespondType ? StoredText(*MessageFileEdit, vcUtf8, RulesMode) : StoredMemo(*Memo, vcUtf8);
  return true;
}

// Works as EditRespond does, but on the Send fields and with the recipient open to editing, so
// only the file controls need restoring afterwards. SendMessageType tells whether SendMsg is a
// file name or text; SendType is a separate value, the position in MessageTypeBox.
bool TContentMessageForm::EditSend(TContentFilterActions& Actions, bool RulesMode) {
  LoadText(*FromEdit, Actions.SendFrom, vcUtf8);
  LoadText(*ToEdit, Actions.SendTo, vcUtf8);
  LoadText(*SubjectEdit, Actions.SendSubject, vcUtf8);
  LoadText(*Memo, "", vcUtf8);
  LoadText(*MessageFileEdit, "", vcUtf8);
  MessageTypeBox->SetItemIndex(Actions.SendType);
  if (Actions.SendMessageType) {
    FileNameButton->SetChecked(true);
    LoadText(*MessageFileEdit, Actions.SendMsg, vcUtf8);
  } else {
    TextButton->SetChecked(true);
    LoadText(*Memo, TrimRight(Actions.SendMsg), vcUtf8);
  }
  int result = mrCancel;
  {
    TFileControlsHidden hidden(*this, RulesMode);
    result = ShowModal();
  }
  if (result != mrOk) return false;
  Actions.SendFrom = StoredText(*FromEdit, vcUtf8, RulesMode);
  Actions.SendTo = StoredText(*ToEdit, vcUtf8, RulesMode);
  Actions.SendSubject = StoredText(*SubjectEdit, vcUtf8, RulesMode);
  Actions.SendMessageType = FileNameButton->GetChecked();
  Actions.SendMsg =
      Actions.SendMessageType ? StoredText(*MessageFileEdit, vcUtf8, RulesMode) : StoredMemo(*Memo, vcUtf8);
  // A type the list does not hold stays as it was.
  if (MessageTypeBox->GetItemIndex() >= 0) Actions.SendType = static_cast<uint8_t>(MessageTypeBox->GetItemIndex());
  return true;
}

void TContentMessageForm::FormShow(TObject* S) {
  // The panel holds the message type controls. Though hidden, the box still carries SendType from
  // loading to storing, so a type from the list comes back unchanged.
  HiddenPanel->SetVisible(false);
  // A memo holding only blanks or line ends is emptied; other text stays as loaded.
  if (TrimEnd(Memo->GetText()).empty() && !Memo->GetText().empty()) Memo->SetText(u"");
  const TConsoleHooks& h = ConsoleHooks();
  const bool select = ConsolePresent() && h.SelectItem;
  // A select button needs both an enabled edit and the SelectItem hook, so during EditRespond the
  // one for the recipient is off.
  FromSelectButton->SetEnabled(FromEdit->GetEnabled() && select);
  ToSelectButton->SetEnabled(ToEdit->GetEnabled() && select);
  if (FromEdit->GetEnabled() && FromEdit->CanFocus())
    FocusEdit(*FromEdit);
  else if (Memo->CanFocus())
    Memo->SetFocus();
  // The radio buttons were set before the dialog opened, so the enabled states are brought in line
  // with them here.
  TextButtonClick(S);
}

// Enables the controls of the chosen message source and disables those of the other. Their
// contents are not cleared, so switching to and fro loses nothing.
void TContentMessageForm::TextButtonClick(TObject*) {
  const bool file = FileNameButton->GetChecked();
  MessageFileEdit->SetEnabled(file);
  MsgFileButton->SetEnabled(file && OpenFileThere());
  const bool text = TextButton->GetChecked();
  Memo->SetEnabled(text);
  PatternBox->SetEnabled(text);
}

void TContentMessageForm::PatternBoxClick(TObject*) {
  const TPoint at = GetMouseCursorPos();
  PatternMenu->Popup(at.X, at.Y);
}

// Puts a message pattern into the memo at the cursor, in place of any selected text. A sender
// other than the HTML or boundary item gives the plain pattern.
void TContentMessageForm::PatternItemClick(TObject* Sender) {
  const std::u16string& pattern = Sender == HtmlItem       ? MessagePatternHtml
                                  : Sender == BoundaryItem ? MessagePatternBoundary
                                                           : MessagePatternPlain;
  std::u16string text = Memo->GetText();
  // Start and length are clamped so that replace stays inside the text. With 10 characters, start
  // 8 and length 5 become 8 and 2; negative values count as 0.
  const size_t start = std::min(static_cast<size_t>(std::max(Memo->GetSelStart(), 0)), text.size());
  const size_t length = std::min(static_cast<size_t>(std::max(Memo->GetSelLength(), 0)), text.size() - start);
  text.replace(start, length, pattern);
  Memo->SetText(text);
  // The cursor ends up right after the pattern: 20 characters inserted at 4 leave it at 24, ready
  // for typing on.
  Memo->SetSelStart(static_cast<int>(start + pattern.size()));
}

// Serves both select buttons: Sender decides which edit is read and written, and isTo passes the
// same choice to the hook. The edit changes only when the hook returns True.
void TContentMessageForm::FromSelectButtonClick(TObject* Sender) {
  const TConsoleHooks& h = ConsoleHooks();
  if (!ConsolePresent() || !h.SelectItem) return;
  const bool isTo = Sender == ToSelectButton;
  TTntEdit* edit = isTo ? ToEdit : FromEdit;
  std::string result;
  if (h.SelectItem("", WideToUtf8(edit->GetText()), result, 2, isTo)) edit->SetText(Utf8ToWide(result));
}

void TContentMessageForm::MsgFileButtonClick(TObject*) { OpenFileInto(*MessageFileEdit); }

// Ctrl+A selects the whole memo while the console is present. Setting Key to 0 marks the key as
// handled, so it is not processed further.
void TContentMessageForm::MemoKeyDown(TObject*, WORD& Key, TShiftState Shift) {
  if (!ConsolePresent() || Key != 'A' || (Shift & ssCtrl) == 0) return;
  Memo->SelectAll();
  Key = 0;
}

// ---- Edit Message Headers --------------------------------------------------------------------------
namespace {
// The index is both the action digit that starts a header line and the position in ActionEdit, so
// the items set in the constructor must keep this order.
const char16_t* const kHeaderActions[2] = {u"Add / Edit", u"Delete"};
}  // namespace

TContentEditHeader::TContentEditHeader(TComponent* Owner)
    : TRuleDialog(Owner, "ContentEditHeader", u"Edit Message Headers") {
  HeadersGroup = MakePart<TTntGroupBox>(this, "HeadersGroup", this, u"Headers");
  HeaderList = MakePart<TTntListView>(this, "HeaderList", HeadersGroup);
  HeaderList->SetViewStyle(vsReport);
  HeaderList->AddColumn(u"Action", 80);
  HeaderList->AddColumn(u"Header", 300);
  HeaderList->SetRowSelect(true);
  HeaderList->SetReadOnly(true);
  ActionLabel = MakePart<TTntLabel>(this, "ActionLabel", HeadersGroup, u"Action:");
  ActionEdit = MakePart<TTntComboBox>(this, "ActionEdit", HeadersGroup);
  ActionEdit->SetStyle(csDropDownList);
  ActionEdit->SetItemsText(u"Add / Edit\r\nDelete");
  ActionEdit->SetItemIndex(0);
  HeaderLabel = MakePart<TTntLabel>(this, "HeaderLabel", HeadersGroup, u"Header:");
  HeaderEdit = MakePart<TTntEdit>(this, "HeaderEdit", HeadersGroup);
  HeaderEdit->SetMaxLength(kValueLimit);
  AddButton = MakePart<TTntButton>(this, "AddButton", HeadersGroup, u"&Add");
  ChangeButton = MakePart<TTntButton>(this, "ChangeButton", HeadersGroup, u"&Edit");
  DeleteButton = MakePart<TTntButton>(this, "DeleteButton", HeadersGroup, u"&Delete");
  AddButton->OnClick = [this](TObject* S) { AddButtonClick(S); };
  ChangeButton->OnClick = [this](TObject* S) { ChangeButtonClick(S); };
  DeleteButton->OnClick = [this](TObject* S) { DeleteButtonClick(S); };
  HeaderList->OnClick = [this](TObject* S) { HeaderListClick(S); };
  OnShow = [this](TObject* S) { FormShow(S); };
  OnClose = [this](TObject* S, TCloseAction& Action) { FormClose(S, Action); };
  NotifyLoaded(*this);
  ContentEditHeader = this;
}

TContentEditHeader::~TContentEditHeader() {
  if (ContentEditHeader == this) ContentEditHeader = nullptr;
}

// Headers is a working copy that the buttons change while the dialog is open; it reaches the
// caller only after OK. Each line is an action digit, 0 for add or edit and 1 for delete, followed
// directly by the header text.
bool TContentEditHeader::EditHeaders(std::string& HeaderValue) {
  Headers = HeaderValue;
  if (ShowModal() != mrOk) return false;
  HeaderValue = Headers;
  return true;
}

void TContentEditHeader::FormShow(TObject*) {
  // AddButtonClick appends at the end of Headers, so the last line must be closed first. Without
  // this, "0X-A: 1" and a new "0X-B: 2" would run together into one line.
  if (!Headers.empty() && Headers.back() != '\n') Headers += "\r\n";
  // The form can be shown again after being closed in the middle of an edit, so both flags start
  // afresh.
  Editing = false;
  Adding = false;
  if (HeaderList->CanFocus()) HeaderList->SetFocus();
  FillList();
  UpdateControls();
}

namespace {
// The header edit line of an action index and a header text.
std::string HeaderEditLine(int ActionIndex, const std::u16string& Header) {
  // FirstLine keeps a line break in the text from starting a second entry. Index 1 with "X-Test"
  // gives "1X-Test"; any other index, including -1 for no selection, gives the digit 0.
  return std::string(1, ActionIndex == 1 ? '1' : '0') + WideToValue(FirstLine(Header), vcUtf8);
}
}  // namespace

// Rebuilds the rows and FRowLines from Headers and loads the line of the first row into the edit
// controls. It overwrites CurrentLine, so a caller that wants another row shown must load that row
// after this call.
void TContentEditHeader::FillList() {
  CurrentLine.clear();
  HeaderList->Clear();
  HeaderEdit->SetText(u"");
  ActionEdit->SetItemIndex(0);
  std::vector<int32_t>& rows = FRowLines;
  rows.clear();
  const std::vector<std::string> lines = CutLines(Headers);
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string line = Trim(lines[i]);
    if (line.empty()) continue;
    TListItem* row = HeaderList->AddItem();
    // A line that starts with neither digit gets an empty action, and its first character is still
    // cut from the header column. Blank lines were skipped above, so there is a first character to
    // cut.
    row->SetCaption(line[0] == '0' ? kHeaderActions[0] : line[0] == '1' ? kHeaderActions[1] : u"");
    row->SubItems().push_back(Utf8ToWide(line.substr(1)));
    rows.push_back(static_cast<int32_t>(i));
  }
  GetLineAt(Headers, CurrentLine, rows.empty() ? 0 : rows.front());
  ShowLine();
}

void TContentEditHeader::ShowLine() {
  if (CurrentLine.empty()) {
    ActionEdit->SetItemIndex(0);
    HeaderEdit->SetText(u"");
    return;
  }
  // The index -1 leaves the action box without a selection when the line starts with neither
  // digit.
  ActionEdit->SetItemIndex(CurrentLine[0] == '1' ? 1 : CurrentLine[0] == '0' ? 0 : -1);
  HeaderEdit->SetText(Utf8ToWide(CurrentLine.substr(1)));
}

// While editing, the button that began it stays enabled, because its second press stores the
// entry: Add for an addition, Edit for a change. Delete is off meanwhile. Call this after changing
// Editing, Adding or Headers, as nothing else refreshes the buttons.
void TContentEditHeader::UpdateControls() {
  if (Editing) {
    ActionEdit->SetEnabled(true);
    HeaderEdit->SetEnabled(true);
    ChangeButton->SetEnabled(!Adding);
    DeleteButton->SetEnabled(false);
    AddButton->SetEnabled(Adding);
  } else {
    ActionEdit->SetEnabled(false);
    HeaderEdit->SetEnabled(false);
    ChangeButton->SetEnabled(!Headers.empty());
    DeleteButton->SetEnabled(!Headers.empty());
    AddButton->SetEnabled(true);
  }
}

// Works in two presses: the first clears the edits and opens them for input, the second appends
// the entry to Headers and ends editing.
void TContentEditHeader::AddButtonClick(TObject*) {
  if (!Editing) {
    ActionEdit->SetItemIndex(0);
    HeaderEdit->SetText(u"");
    Editing = true;
    Adding = true;
    UpdateControls();
    if (HeaderEdit->CanFocus()) HeaderEdit->SetFocus();
    return;
  }
  // An addition without text stores nothing and just ends the editing state.
  if (!FirstLine(HeaderEdit->GetText()).empty()) {
    Headers += HeaderEditLine(ActionEdit->GetItemIndex(), HeaderEdit->GetText()) + "\r\n";
    FillList();
    const int last = HeaderList->ItemCount() - 1;
    HeaderList->SetItemIndex(last);
    const std::vector<int32_t>& rows = FRowLines;
    // FillList has loaded the first row, so the new entry, last because it was appended, has to be
    // loaded over it.
    if (last >= 0) GetLineAt(Headers, CurrentLine, rows[static_cast<size_t>(last)]);
    ShowLine();
  }
  Editing = false;
  Adding = false;
  UpdateControls();
}

// Takes two presses like AddButtonClick: the first opens the selected row for editing, the second
// writes it back. Without a selected row nothing happens.
void TContentEditHeader::ChangeButtonClick(TObject*) {
  const int row = HeaderList->GetItemIndex();
  if (Headers.empty() || row < 0) return;
  if (!Editing) {
    Editing = true;
    Adding = false;
    UpdateControls();
    FocusEdit(*HeaderEdit);
    return;
  }
  const int32_t line = FRowLines[static_cast<size_t>(row)];
  // The new line replaces the old one in place and holds at least its action digit, so it is not
  // skipped as blank by FillList. That keeps both line and row valid for the steps below.
  SetLineAt(Headers, HeaderEditLine(ActionEdit->GetItemIndex(), HeaderEdit->GetText()), line);
  FillList();
  GetLineAt(Headers, CurrentLine, line);
  ShowLine();
  Editing = false;
  UpdateControls();
  // FillList cleared the list and with it the selection, so the edited row is selected again.
  HeaderList->SetItemIndex(row);
}

void TContentEditHeader::DeleteButtonClick(TObject*) {
  const int row = HeaderList->GetItemIndex();
  if (Headers.empty() || row < 0) return;
  if (MessageBoxW(Handle(), u"Are you sure to remove this item(s)?", u"Question", MB_YESNO | MB_ICONQUESTION) !=
      IDYES)
    return;
  // FRowLines still matches Headers here; after the deletion it is out of date until FillList
  // rebuilds it.
  DeleteLineAt(Headers, FRowLines[static_cast<size_t>(row)]);
  FillList();
  const int count = HeaderList->ItemCount();
  // Selects the row that moved up into the gap, or the new last row if the last one went: deleting
  // row 2 of rows 0 to 2 leaves two rows and selects row 1. An emptied list gives -1 and no
  // selection.
  const int select = row < count ? row : count - 1;
  if (select >= 0) {
    HeaderList->SetItemIndex(select);
    GetLineAt(Headers, CurrentLine, FRowLines[static_cast<size_t>(select)]);
    ShowLine();
  }
  UpdateControls();
}

// A click in the list drops an unfinished addition or change without storing it. If no row is
// selected, the edits keep what they show.
void TContentEditHeader::HeaderListClick(TObject*) {
  Editing = false;
  Adding = false;
  const int row = HeaderList->GetItemIndex();
  if (row >= 0) {
    GetLineAt(Headers, CurrentLine, FRowLines[static_cast<size_t>(row)]);
    ShowLine();
  }
  UpdateControls();
}

// Runs before EditHeaders copies Headers, so an entry stored here still reaches the caller. Since
// Editing is True, the click handler called below acts as the second press, the one that stores.
// On any result but OK the pending entry is dropped.
void TContentEditHeader::FormClose(TObject* Sender, TCloseAction&) {
  if (GetModalResult() != mrOk || !Editing) return;
  // OK while editing stores the pending addition or change first.
  if (Adding)
    AddButtonClick(Sender);
  else
    ChangeButtonClick(Sender);
}

// ---- Message Flags ---------------------------------------------------------------------------------
TContentMessageFlags::TContentMessageFlags(TComponent* Owner)
    : TRuleDialog(Owner, "ContentMessageFlags", u"Message Flags") {
  FlagsGroup = MakePart<TTntGroupBox>(this, "FlagsGroup", this, u"Flags");
  // The position in this array is the bit number in Flags, so reordering the names would change
  // what stored values mean. Each name serves as both control name and caption.
  static const char* const names[10] = {"Flagged", "Seen",   "Junk",   "NonJunk", "Label1",
                                        "Label2",  "Label3", "Label4", "Label5",  "Label6"};
  for (int i = 0; i < 10; ++i) FlagBoxes[i] = MakePart<TTntCheckBox>(this, names[i], FlagsGroup, Utf8ToWide(names[i]));
  OnShow = [this](TObject* S) { FormShow(S); };
  OnClose = [this](TObject* S, TCloseAction& Action) { FormClose(S, Action); };
  NotifyLoaded(*this);
  ContentMessageFlags = this;
}

TContentMessageFlags::~TContentMessageFlags() {
  if (ContentMessageFlags == this) ContentMessageFlags = nullptr;
}

// Flags carries the value into FormShow and back from FormClose; the caller's number changes only
// after OK.
bool TContentMessageFlags::EditFlags(int32_t& Value) {
  Flags = Value;
  if (ShowModal() != mrOk) return false;
  Value = Flags;
  return true;
}

void TContentMessageFlags::FormShow(TObject*) {
  // A value of 18 is 2 + 16 and checks Seen (bit 1) and Label1 (bit 4).
  for (int i = 0; i < 10; ++i) FlagBoxes[i]->SetChecked((Flags & (1 << i)) != 0);
  if (FlagBoxes[0]->CanFocus()) FlagBoxes[0]->SetFocus();
}

// Collects the boxes on every close, also after Cancel, when EditFlags ignores the result. The new
// value is built from zero and holds bits 0 to 9 alone.
void TContentMessageFlags::FormClose(TObject*, TCloseAction&) {
  int32_t flags = 0;
  for (int i = 0; i < 10; ++i)
    if (FlagBoxes[i]->GetChecked()) flags |= 1 << i;
  Flags = flags;
}

// ---- Header/Footer ---------------------------------------------------------------------------------
THeaderFooterForm::THeaderFooterForm(TComponent* Owner) : TRuleDialog(Owner, "HeaderFooterForm", u"Header/Footer") {
  HeaderLabel = MakePart<TTntLabel>(this, "HeaderLabel", this, u"Header text file:");
  HeaderEdit = MakePart<TTntEdit>(this, "HeaderEdit", this);
  ButtonA = MakePart<TTntButton>(this, "ButtonA", this, u"...");
  HeaderHTMLLabel = MakePart<TTntLabel>(this, "HeaderHTMLLabel", this, u"Header HTML file:");
  HeaderHTMLEdit = MakePart<TTntEdit>(this, "HeaderHTMLEdit", this);
  Button1 = MakePart<TTntButton>(this, "Button1", this, u"...");
  // The tags 0 to 3 are positions in the edits array of ButtonAClick; ButtonA is given none and
  // counts as 0.
  Button1->SetTag(1);
  FooterLabel = MakePart<TTntLabel>(this, "FooterLabel", this, u"Footer text file:");
  FooterEdit = MakePart<TTntEdit>(this, "FooterEdit", this);
  ButtonB = MakePart<TTntButton>(this, "ButtonB", this, u"...");
  ButtonB->SetTag(2);
  FooterHTMLLabel = MakePart<TTntLabel>(this, "FooterHTMLLabel", this, u"Footer HTML file:");
  FooterHTMLEdit = MakePart<TTntEdit>(this, "FooterHTMLEdit", this);
  Button2 = MakePart<TTntButton>(this, "Button2", this, u"...");
  Button2->SetTag(3);
  CL = MakePart<TTntLabel>(this, "CL", this, u"Condition:");
  L2L = MakePart<TTntCheckBox>(this, "L2L", this, u"Local to local");
  L2R = MakePart<TTntCheckBox>(this, "L2R", this, u"Local to remote");
  R2R = MakePart<TTntCheckBox>(this, "R2R", this, u"Remote to remote");
  R2L = MakePart<TTntCheckBox>(this, "R2L", this, u"Remote to local");
  for (TTntEdit* edit : {HeaderEdit, HeaderHTMLEdit, FooterEdit, FooterHTMLEdit}) edit->SetMaxLength(kValueLimit);
  for (TTntButton* button : {ButtonA, Button1, ButtonB, Button2})
    button->OnClick = [this](TObject* S) { ButtonAClick(S); };
  OnShow = [this](TObject* S) { FormShow(S); };
  NotifyLoaded(*this);
  HeaderFooterForm = this;
}

THeaderFooterForm::~THeaderFooterForm() {
  if (HeaderFooterForm == this) HeaderFooterForm = nullptr;
}

// Cuts at the first semicolon: "a.txt;a.htm" gives both names, while "a.txt" gives the text name
// and an empty HTML name. Any later semicolon stays in Html.
void THeaderFooterForm::SplitFiles(const std::string& Value, std::string& Text, std::string& Html) {
  const size_t semicolon = Value.find(';');
  Text = Value.substr(0, semicolon);
  Html = semicolon == std::string::npos ? std::string() : Value.substr(semicolon + 1);
}

std::string THeaderFooterForm::JoinFiles(const std::string& Text, const std::string& Html) {
  if (Html.empty()) return Text;
  if (Text.empty()) return Html;
  return Text + ";" + Html;
}

namespace {
void ShowConditionControls(THeaderFooterForm& Form, bool Visible) {
  for (TControl* control : std::initializer_list<TControl*>{Form.CL, Form.L2L, Form.L2R, Form.R2R, Form.R2L})
    control->SetVisible(Visible);
}
}  // namespace

bool THeaderFooterForm::EditFiles(std::string& HeaderFile, std::string& FooterFile, bool RulesMode) {
  std::string text, html;
  SplitFiles(HeaderFile, text, html);
  LoadText(*HeaderEdit, text, vcAnsi);
  LoadText(*HeaderHTMLEdit, html, vcAnsi);
  SplitFiles(FooterFile, text, html);
  LoadText(*FooterEdit, text, vcAnsi);
  LoadText(*FooterHTMLEdit, html, vcAnsi);
  // The conditions are not part of HeaderFile or FooterFile, so they are hidden here. They must be
  // shown again on both ways out, because EditFile uses them on the same form.
  ShowConditionControls(*this, false);
  int result = mrCancel;
  try {
    result = ShowModal();
  } catch (...) {
    ShowConditionControls(*this, true);
    throw;
  }
  ShowConditionControls(*this, true);
  if (result != mrOk) return false;
  HeaderFile = JoinFiles(StoredText(*HeaderEdit, vcAnsi, RulesMode), StoredText(*HeaderHTMLEdit, vcAnsi, RulesMode));
  FooterFile = JoinFiles(StoredText(*FooterEdit, vcAnsi, RulesMode), StoredText(*FooterHTMLEdit, vcAnsi, RulesMode));
  return true;
}

// Edits a file of five lines: the header names, the footer names, two lines carried through
// unchanged, and a number for the conditions. In remote mode the content travels through the
// console hooks, else the local file is read and written.
bool THeaderFooterForm::EditFile(const std::string& FileName) {
  const TConsoleHooks& h = ConsoleHooks();
  const bool remote = ConsoleRemoteMode();
  std::string content;
  if (remote) {
    int32_t status = 0;
    // A failed exchange opens nothing (what would be sent back lacks the kept lines).
    if (!h.RemoteGetFile || !h.RemoteGetFile(FileName, content, status)) return false;
    if (status != 0) content.clear();  // not on the server yet
  } else {
    content = LoadFileText(FileName, false, false);
  }
  std::string lines[5];
  for (int i = 0; i < 5; ++i) GetLineAt(content, lines[i], i);
  std::string text, html;
  SplitFiles(lines[0], text, html);
  LoadText(*HeaderEdit, text, vcAnsi);
  LoadText(*HeaderHTMLEdit, html, vcAnsi);
  SplitFiles(lines[1], text, html);
  LoadText(*FooterEdit, text, vcAnsi);
  LoadText(*FooterHTMLEdit, html, vcAnsi);
  // An empty file starts with 10, that is 2 + 8: local to remote and remote to remote. The bits
  // are 1 L2L, 2 L2R, 4 R2L and 8 R2R, which differs from the order in which the boxes are
  // created.
  const int32_t placement = Trim(content).empty() ? 10 : TextToNum(lines[4]);
  L2L->SetChecked((placement & 1) != 0);
  L2R->SetChecked((placement & 2) != 0);
  R2L->SetChecked((placement & 4) != 0);
  R2R->SetChecked((placement & 8) != 0);
  if (ShowModal() != mrOk) return false;
  const std::string headerText = StoredText(*HeaderEdit, vcAnsi, false);
  const std::string headerHtml = StoredText(*HeaderHTMLEdit, vcAnsi, false);
  const std::string footerText = StoredText(*FooterEdit, vcAnsi, false);
  const std::string footerHtml = StoredText(*FooterHTMLEdit, vcAnsi, false);
  const int32_t bits = (L2L->GetChecked() ? 1 : 0) | (L2R->GetChecked() ? 2 : 0) | (R2L->GetChecked() ? 4 : 0) |
                       (R2R->GetChecked() ? 8 : 0);
  std::string out;
  // The semicolon is written even when one name of a pair is empty, so SplitFiles can put the
  // other back into its own edit: an HTML name alone gives ";a.htm". Without any name the text
  // stays empty, and the two carried lines and the conditions are left out as well.
  if (!(headerText.empty() && headerHtml.empty() && footerText.empty() && footerHtml.empty()))
    out = headerText + ";" + headerHtml + "\r\n" + footerText + ";" + footerHtml + "\r\n" + lines[2] + "\r\n" +
          lines[3] + "\r\n" + std::to_string(bits) + "\r\n";
  if (remote) {
    if (h.RemotePutFile) h.RemotePutFile(FileName, out);
  } else {
    SaveFileText(out, FileName, true, false, false);
  }
  // The signal comes after storing, so that a service reading the file in response finds the new
  // content.
  if (h.SignalServices) h.SignalServices();
  return true;
}

void THeaderFooterForm::FormShow(TObject*) {
  for (TTntButton* button : {ButtonA, Button1, ButtonB, Button2}) button->SetEnabled(OpenFileThere());
  FocusEdit(*HeaderEdit);
}

// One handler serves the four buttons, and the tag picks the edit to fill. A sender that is no
// component counts as 0; a tag outside 0 to 3 does nothing.
void THeaderFooterForm::ButtonAClick(TObject* Sender) {
  auto* button = dynamic_cast<TComponent*>(Sender);
  TTntEdit* edits[4] = {HeaderEdit, HeaderHTMLEdit, FooterEdit, FooterHTMLEdit};
  const intptr_t tag = button ? button->GetTag() : 0;
  if (tag >= 0 && tag < 4) OpenFileInto(*edits[tag]);
}

// ---- Extract Attachments ---------------------------------------------------------------------------
TExtractAttach::TExtractAttach(TComponent* Owner) : TRuleDialog(Owner, "ExtractAttach", u"Extract Attachments") {
  DirectoryLabel = MakePart<TTntLabel>(this, "DirectoryLabel", this, u"Directory:");
  Directory = MakePart<TTntEdit>(this, "Directory", this);
  Directory->SetMaxLength(kValueLimit);
  PathFolderB = MakePart<TTntButton>(this, "PathFolderB", this, u"...");
  PathFolderB->SetTag(10);
  PathFolderB->OnClick = [this](TObject* S) { PathFolderBClick(S); };
  Package = MakePart<TTntCheckBox>(this, "Package", this, u"Extract IDP archives");
  Overwrite = MakePart<TTntCheckBox>(this, "Overwrite", this, u"Overwrite existing files");
  OnShow = [this](TObject* S) { FormShow(S); };
  NotifyLoaded(*this);
  ExtractAttach = this;
}

TExtractAttach::~TExtractAttach() {
  if (ExtractAttach == this) ExtractAttach = nullptr;
}

// ExtractPackage holds both boxes as bits, 1 for Package and 2 for Overwrite, so both checked give
// 3. It is rebuilt from the boxes alone.
bool TExtractAttach::EditActions(TContentFilterActions& Actions, bool RulesMode) {
  LoadText(*Directory, Actions.ExtractTo, vcAnsi);
  Package->SetChecked((Actions.ExtractPackage & 1) != 0);
  Overwrite->SetChecked((Actions.ExtractPackage & 2) != 0);
  if (ShowModal() != mrOk) return false;
  Actions.ExtractTo = StoredText(*Directory, vcAnsi, RulesMode);
  Actions.ExtractPackage = static_cast<uint8_t>((Package->GetChecked() ? 1 : 0) | (Overwrite->GetChecked() ? 2 : 0));
  return true;
}

void TExtractAttach::FormShow(TObject*) {
  // Uses the same condition as PathFolderBClick, so the button is enabled only when a click has a
  // hook to call.
  PathFolderB->SetEnabled(ConsolePresent() && ConsoleHooks().PathFolderClick);
  FocusEdit(*Directory);
}

void TExtractAttach::PathFolderBClick(TObject* Sender) {
  const TConsoleHooks& h = ConsoleHooks();
  if (ConsolePresent() && h.PathFolderClick) h.PathFolderClick(Sender, *Directory);
}

// ---- Add Text --------------------------------------------------------------------------------------
TAppendFile::TAppendFile(TComponent* Owner) : TRuleDialog(Owner, "AppendFile", u"Add Text") {
  FileLabel = MakePart<TTntLabel>(this, "FileLabel", this, u"Filename:");
  // The part is named "AppendFile" but the member is AppendFileEdit, as AppendFile is already the
  // global pointer to the form.
  AppendFileEdit = MakePart<TTntEdit>(this, "AppendFile", this);
  AppendFileEdit->SetMaxLength(kValueLimit);
  ButtonA = MakePart<TTntButton>(this, "ButtonA", this, u"...");
  ButtonA->OnClick = [this](TObject* S) { ButtonAClick(S); };
  TextLabel = MakePart<TTntLabel>(this, "TextLabel", this, u"Text:");
  AppendTextEdit = MakePart<TTntEdit>(this, "AppendText", this);
  AppendTextEdit->SetMaxLength(kValueLimit);
  AppendRewrite = MakePart<TTntCheckBox>(this, "AppendRewrite", this, u"Always create a new file");
  OnShow = [this](TObject* S) { FormShow(S); };
  NotifyLoaded(*this);
  AppendFile = this;
}

TAppendFile::~TAppendFile() {
  if (AppendFile == this) AppendFile = nullptr;
}

// The file name is converted as vcAnsi and the text as vcUtf8. Each must be stored with the
// conversion it was loaded with, or characters outside ASCII could change on a plain OK.
bool TAppendFile::EditActions(TContentFilterActions& Actions, bool RulesMode) {
  LoadText(*AppendFileEdit, Actions.AppendFile, vcAnsi);
  LoadText(*AppendTextEdit, Actions.AppendText, vcUtf8);
  AppendRewrite->SetChecked(Actions.AppendRewrite);
  if (ShowModal() != mrOk) return false;
  Actions.AppendFile = StoredText(*AppendFileEdit, vcAnsi, RulesMode);
  Actions.AppendText = StoredText(*AppendTextEdit, vcUtf8, RulesMode);
  Actions.AppendRewrite = AppendRewrite->GetChecked();
  return true;
}

void TAppendFile::FormShow(TObject*) {
  ButtonA->SetEnabled(OpenFileThere());
  FocusEdit(*AppendFileEdit);
}

void TAppendFile::ButtonAClick(TObject*) { OpenFileInto(*AppendFileEdit); }

}  // namespace qz
