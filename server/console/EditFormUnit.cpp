/*
 * Edits one text file in a memo, either a file on this machine or a local copy of a server file
 * that is sent back on saving. InitEditForm installs a factory that sets ExampleFile first and
 * then calls LoadFile, which reads the bytes, picks the encoding and prepares the example pane.
 * ReadText records the encoding and byte-order mark, and SaveItemClick uses both to write the text
 * back in the same form. Modified ties the handlers together: typing sets it, a completed load,
 * save or reload clears it, and closing or reloading asks about it first.
 */
#include "server/console/EditFormUnit.h"

#include <memory>

#include "base/FileUnit.h"
#include "base/NumberUnit.h"
#include "base/ServerRuntimeUnit.h"
#include "base/StringUnit.h"
#include "base/SystemUnit.h"
#include "platform/forms/MessageBoxes.h"
#include "platform/win/CodePage.h"
#include "server/console/ConfigMain.h"
#include "server/console/RemoteCommandUnit.h"
#include "server/rules/ConsoleTextUnit.h"
#include "server/rules/editor/DialogParts.h"

namespace qz {

using namespace platform;

namespace {

// Owner is the component passed to the item's constructor, while Parent only decides which menu
// the item appears in. The top-level entries pass an empty Click because they just open their
// submenu.
TMenuItem* MenuEntry(TComponent* Owner, TMenuItem& Parent, const char* Name, const std::u16string& Caption,
                     TNotifyEvent Click) {
  auto* item = new TMenuItem(Owner);
  item->SetName(Name);
  item->SetCaption(Caption);
  item->OnClick = std::move(Click);
  Parent.Add(item);
  return item;
}

// Whether Text is well-formed UTF-8 (no overlong forms, surrogates or
// code points past U+10FFFF).
bool IsValidUtf8(const std::string& Text) {
  size_t i = 0;
  while (i < Text.size()) {
    const auto c = static_cast<unsigned char>(Text[i]);
    size_t n = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is invalid. With 3 bytes, a three-byte lead at i =
    // 1 needs index 3, and 1 + 2 >= 3 rejects it before the loop can read past the end.
    if (i + n >= Text.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      const auto d = static_cast<unsigned char>(Text[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: E2 82 AC starts as 0x02, becomes 0x82 and ends as
      // 0x20AC.
      cp = (cp << 6) | (d & 0x3F);
    }
    // Indexed by the number of continuation bytes, this is the smallest code point that needs that
    // length. C0 80 decodes to 0, which is below 0x80, so it is refused as overlong.
    static constexpr uint32_t kMin[4] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

const std::string kBom = "\xEF\xBB\xBF";

}  // namespace

// Builds the parts first and connects the form's and memo's handlers after them, since those
// handlers use the memo, the status bar and the button. NotifyLoaded comes last, when the form is
// complete.
TTntEditForm::TTntEditForm(TComponent* Owner) : TTntForm(Owner) {
  SetName("TntEditForm");
  SetCaption(u"Editor");
  MainMenu = new TMainMenu(this);
  MainMenu->SetName("MainMenu");
  HeaderControl = MakePart<TTntPanel>(this, "HeaderControl", this);
  SpeedButton = MakePart<TSpeedButton>(this, "SpeedButton", HeaderControl, u"Comment");
  // A group of its own together with AllowAllUp lets this single button stay down or come up
  // again, so GetDown can serve as the state of the example pane.
  SpeedButton->SetGroupIndex(1);
  SpeedButton->SetAllowAllUp(true);
  ExampleEdit = MakePart<TTntPanel>(this, "ExampleEdit", this);
  WebBrowser = MakePart<TWebBrowser>(this, "WebBrowser", ExampleEdit);
  Splitter = MakePart<TSplitter>(this, "Splitter", this);
  TextMemo = MakePart<TTntMemo>(this, "TextMemo", this);
  StatusBar = MakePart<TTntStatusBar>(this, "StatusBar", this);
  FileItem = MenuEntry(this, MainMenu->Items(), "FileItem", u"&File", {});
  ReloadItem = MenuEntry(this, *FileItem, "ReloadItem", u"&Reload", [this](TObject* S) { ReloadItemClick(S); });
  SaveItem = MenuEntry(this, *FileItem, "SaveItem", u"&Save", [this](TObject* S) { SaveItemClick(S); });
  SaveAsItem = MenuEntry(this, *FileItem, "SaveAsItem", u"Save &As...", [this](TObject* S) { SaveAsItemClick(S); });
  ExitItem = MenuEntry(this, *FileItem, "ExitItem", u"E&xit", [this](TObject* S) { ExitItemClick(S); });
  SearchItem = MenuEntry(this, MainMenu->Items(), "SearchItem", u"&Edit", {});
  FindItem = MenuEntry(this, *SearchItem, "FindItem", u"&Find...", [this](TObject* S) { FindItemClick(S); });
  FindNextItem =
      MenuEntry(this, *SearchItem, "FindNextItem", u"Find Next", [this](TObject* S) { FindNextItemClick(S); });
  GoToItem = MenuEntry(this, *SearchItem, "GoToItem", u"Go To...", [this](TObject* S) { GoToItemClick(S); });
  FindDialog = new TTntFindDialog(this);
  FindDialog->SetName("FindDialog");
  FindDialog->OnFind = [this](TObject* S) { FindDialogFind(S); };
  ActionList = new TActionList(this);
  ActionList->SetName("ActionList");
  RedoAction = ActionList->Add("RedoAction", u"Redo");
  RedoAction->OnExecute = [this](TObject* S) { RedoActionExecute(S); };
  OtherSave = ActionList->Add("OtherSave", u"");
  OtherSave->OnExecute = [this](TObject* S) { SaveItemClick(S); };
  FindNext = ActionList->Add("FindNext", u"");
  FindNext->OnExecute = [this](TObject* S) { FindNextExecute(S); };
  // The timer is created without an owner, so the destructor has to delete it.
  Timer = new TTimer();
  Timer->SetInterval(250);
  Timer->OnTimer = [this](TObject* S) { TimerTimer(S); };

  OnShow = [this](TObject* S) { FormShow(S); };
  // Closing takes two steps: the question may veto it, and only then does FormClose run. The early
  // return matters because FormClose may delete the file that a form kept open still needs.
  OnClose = [this](TObject* S, TCloseAction& Action) {
    bool canClose = true;
    FormCloseQuery(S, canClose);
    if (!canClose) {
      Action = caNone;
      return;
    }
    FormClose(S, Action);
  };
  SpeedButton->OnClick = [this](TObject* S) { SpeedButtonClick(S); };
  TextMemo->OnChange = [this](TObject* S) { TextMemoSChange(S); };
  TextMemo->OnKeyDown = [this](TObject* S, WORD& Key, TShiftState Shift) { TextMemoKeyDown(S, Key, Shift); };
  NotifyLoaded(*this);
}

TTntEditForm::~TTntEditForm() { delete Timer; }

// The mark is removed before the encoding test and kept in FBom, so it never shows up as a
// character in the memo. Plain ASCII and empty content pass as UTF-8, so the code page is used
// only when some byte sequence is malformed.
void TTntEditForm::ReadText() {
  std::string bytes = LoadFileText(FileName, false, false);
  FBom = bytes.compare(0, kBom.size(), kBom) == 0;
  if (FBom) bytes.erase(0, kBom.size());
  FAnsi = !IsValidUtf8(bytes);
  TextMemo->SetText(FAnsi ? AnsiToWide(bytes) : UTF8ToWideText(bytes));
}

// ExampleFile must be set before this call. The steps run from resetting the flags, through the
// example page and the text, to the caption, which depends on DisplayName and ShowServerName.
void TTntEditForm::LoadFile(const std::string& AFileName, const std::string& ADisplayName, bool LocalFile,
                            bool ADeleteOnClose, bool NoShow) {
  Saved = Modified = ReloadConfigOnSave = false;
  DeleteOnClose = ADeleteOnClose;
  FileName = AFileName;
  FBom = FAnsi = false;
  if (!ExampleFile.empty()) {
    std::string example = ExampleFile;
    // A bare name is looked up in the examples folder, while a name containing a slash is taken as
    // a path. If the name with ".html" added exists, it wins over the exact name.
    if (example.find('/') == std::string::npos) example = std::string(AppFolder) + "examples/" + example;
    if (FileExistsU(example + ".html", false)) example += ".html";
    if (FileExistsU(example, false)) {
      ShowHTML(LoadFileText(example, false, false), *WebBrowser);
      SpeedButton->SetDown(true);
    } else {
      // An example that cannot be found is treated as none at all, which hides the header and its
      // button below.
      ExampleFile.clear();
    }
  }
  if (ExampleFile.empty()) HeaderControl->SetVisible(false);
  TextMemo->SetText(u"");
  // A missing or empty file leaves the memo blank and the button as it was, so an example that was
  // found stays visible while new text is written. A file with content starts with the example
  // hidden.
  if (FileExistsU(FileName, false) && !LoadFileText(FileName, false, false).empty()) {
    ReadText();
    SpeedButton->SetDown(false);
  }
  DisplayName = ADisplayName.empty() ? FileName : ADisplayName;
  // A file that is not local counts as remote only while a RemoteSocket exists. Without one,
  // saving just writes the file.
  if (!LocalFile) Remote = RemoteSocket != nullptr;
  ShowServerName = Remote;
  ShowExample(SpeedButton->GetDown());
  if (!NoShow) Show();
  // Filling the memo can go through TextMemoSChange, so the mark is cleared after the text is in
  // place and before the caption is built.
  Modified = false;
  UpdateCaption();
}

void TTntEditForm::ShowExample(bool Visible) {
  Splitter->SetVisible(Visible);
  ExampleEdit->SetVisible(Visible);
}

// For a server file, the first character of the encoded path selects the folder shown and is then
// dropped: "1a.dat" is shown as "tulvo\config\a.dat" and "2a.dat" as "tulvo\a.dat". Any other
// first character leaves just the rest.
void TTntEditForm::UpdateCaption() {
  std::string name = DisplayName;
  if (ShowServerName) {
    TShortString coded;
    EncodeRemotePath(DisplayName, "", coded);
    const std::string rest = coded.size() > 1 ? coded.substr(1) : std::string();
    if (!coded.empty() && coded[0] == '1')
      name = "tulvo\\config\\" + rest;
    else if (!coded.empty() && coded[0] == '2')
      name = "tulvo\\" + rest;
    else
      name = rest;
  }
  std::u16string caption = UTF8ToWideText(name);
  if (Modified) caption += u" *";
  SetCaption(caption);
  UpdatePosition();
}

void TTntEditForm::UpdatePosition() {
  const std::u16string text = TextMemo->GetText();
  // Keeps the caret within the text, so a negative or too large selection start cannot make the
  // loop read outside it.
  const size_t caret = std::min(text.size(), static_cast<size_t>(std::max(TextMemo->GetSelStart(), 0)));
  int32_t line = 0;
  size_t lineStart = 0;
  for (size_t i = 0; i < caret; ++i)
    if (text[i] == u'\n') {
      ++line;
      lineStart = i + 1;
    }
  Line = line + 1;
  Column = static_cast<int32_t>(caret - lineStart) + 1;
  StatusBar->SetSimpleText(u" " + UTF8ToWideText(std::to_string(Line) + ":" + std::to_string(Column)));
}

void TTntEditForm::ShowHTML(const std::string& HTML, TWebBrowser& Browser) {
  if (!Browser.HasDocument() || HTML.empty()) Browser.Navigate("about:blank");
  if (!HTML.empty()) Browser.LoadDocument(HTML);
}

void TTntEditForm::FormShow(TObject*) { UpdatePosition(); }

void TTntEditForm::SpeedButtonClick(TObject*) { ShowExample(SpeedButton->GetDown()); }

void TTntEditForm::TextMemoSChange(TObject*) {
  Modified = true;
  UpdateCaption();
}

void TTntEditForm::TextMemoKeyDown(TObject* Sender, WORD& Key, TShiftState Shift) {
  if ((Shift & ssCtrl) != 0 && (Key == 'A' || Key == 'a')) TConfigForm::SelectAllKeyDown(Sender, Key, Shift);
}

// The text goes to the local file first, because RemotePutFile sends that file and not the memo.
// Each failure returns before Modified is cleared, and FormCloseQuery passes the result on, so a
// failed save also keeps the form open.
bool TTntEditForm::SaveItemClick(TObject*) {
  Saved = true;
  const std::u16string text = TextMemo->GetText();
  std::string bytes = FAnsi ? WideToAnsi(text) : WideTextToUTF8(text);
  if (FBom) bytes = kBom + bytes;
  if (!SaveFileText(bytes, FileName, false, false, false)) return false;
  if (Remote) {
    Screen().SetCursor(crHourGlass);
    bool sent = false;
    try {
      // An exception while sending leaves sent false, so it is handled like a refusal and the
      // normal cursor is still restored.
      sent = RemotePutFile(DisplayName, FileName, false, false);
    } catch (...) {
    }
    Screen().SetCursor(crDefault);
    // A refused save keeps the text marked: closing would delete the only copy.
    if (!sent) {
      MessageBoxW(Handle(), cCommandErr, u"Error", MB_OK | MB_ICONERROR | MB_TASKMODAL);
      return false;
    }
  }
  Modified = false;
  // LoadFile clears ReloadConfigOnSave, so an opener that wants the services signalled must set it
  // after loading.
  if (ReloadConfigOnSave && ConfigForm != nullptr) TConfigForm::SignalServices();
  UpdateCaption();
  return true;
}

void TTntEditForm::SaveAsItemClick(TObject*) {
  // The console main form's file dialog: nothing without the console.
  if (ConfigForm == nullptr) return;
  TSaveDialog dialog(nullptr);
  dialog.FileName = FileName;
  if (!dialog.Execute()) return;
  if (Remote) DeleteFileU(FileName, false);
  Remote = false;
  FileName = DisplayName = dialog.FileName;
  SaveItemClick(this);
}

void TTntEditForm::ExitItemClick(TObject*) { Close(); }

// Asks the same question as closing: Cancel stops the reload, Yes saves first, and No lets the
// file's content replace the edits.
void TTntEditForm::ReloadItemClick(TObject* Sender) {
  bool canClose = true;
  FormCloseQuery(Sender, canClose);
  if (!canClose) return;
  const int32_t selStart = TextMemo->GetSelStart();
  const int32_t selLength = TextMemo->GetSelLength();
  Screen().SetCursor(crHourGlass);
  bool read = true;
  if (Remote) {
    // The local copy is replaced only by a fetch that worked.
    std::string fetched;
    int32_t status = -1;
    // The fetch counts only when the call succeeds and the status is 0. A local file skips this
    // block, and read stays true.
    read = RemoteGetFile(DisplayName, 1, "", fetched, status) && status == 0;
    if (read) read = SaveFileText(fetched, FileName, false, false, false);
  }
  Screen().SetCursor(crDefault);
  if (read) {
    ReadText();
    // ReadText replaces the whole text, so the selection noted before it is put back afterwards.
    TextMemo->SetSelStart(selStart);
    TextMemo->SetSelLength(selLength);
    Modified = false;
  }
  UpdateCaption();
}

// CanClose is written only on Cancel or Yes, so callers must set it to true beforehand. After Yes,
// it carries the result of the save.
void TTntEditForm::FormCloseQuery(TObject*, bool& CanClose) {
  if (!Modified) return;
  const int answer =
      MessageBoxW(Handle(), cSaveFile, u"Question", MB_YESNOCANCEL | MB_ICONQUESTION | MB_TASKMODAL);
  if (answer == IDCANCEL) {
    CanClose = false;
  } else if (answer == IDYES) {
    CanClose = SaveItemClick(this);
  }
}

void TTntEditForm::FormClose(TObject*, TCloseAction&) {
  if (Remote || DeleteOnClose) DeleteFileU(FileName, false);
  if (ConfigForm != nullptr) ConfigForm->EditorExampleHeight = ExampleEdit->GetHeight();
}

void TTntEditForm::FindItemClick(TObject*) { FindDialog->Execute(); }

void TTntEditForm::FindNextItemClick(TObject* Sender) { FindNextExecute(Sender); }

// With nothing to look for yet, the dialog opens instead, and its OnFind then runs the same
// search.
void TTntEditForm::FindNextExecute(TObject*) {
  if (FindDialog->GetFindText().empty()) {
    FindDialog->Execute();
    return;
  }
  TConfigForm::FindInMemo(*TextMemo, *FindDialog);
}

void TTntEditForm::FindDialogFind(TObject*) { TConfigForm::FindInMemo(*TextMemo, *FindDialog); }

void TTntEditForm::RedoActionExecute(TObject*) {
  // The memo's undo message; the headless memo keeps no undo history.
}

// Moving the caret without changing the text does not reach TextMemoSChange, so the position is
// polled every 250 ms. The timer is off during the update so that ticks do not overlap.
void TTntEditForm::TimerTimer(TObject*) {
  Timer->SetEnabled(false);
  UpdatePosition();
  Timer->SetEnabled(true);
}

// The form lives on the stack and owns its parts, so the text must be copied out before returning.
// Value supplies the initial text and is left unchanged unless OK is chosen.
bool TTntEditForm::AskLine(std::u16string& Value) {
  TTntForm ask(nullptr);
  ask.SetName("GoToLineForm");
  ask.SetCaption(CGoToLine);
  auto* edit = MakePart<TTntEdit>(&ask, "ValueEdit", &ask, Value);
  auto* ok = MakePart<TTntButton>(&ask, "OKButton", &ask, u"OK");
  ok->SetModalResult(mrOk);
  ok->SetDefault(true);
  auto* cancel = MakePart<TTntButton>(&ask, "CancelButton", &ask, u"Cancel");
  cancel->SetModalResult(mrCancel);
  cancel->SetCancel(true);
  if (ask.ShowModal() != mrOk) return false;
  Value = edit->GetText();
  return true;
}

void TTntEditForm::GoToItemClick(TObject*) {
  // Line may be as old as the last timer tick, so it is refreshed before being offered as the
  // default.
  UpdatePosition();
  std::u16string value = UTF8ToWideText(std::to_string(Line));
  if (!AskLine(value)) return;
  GoToLine(TextToNum(WideTextToUTF8(value)));
}

void TTntEditForm::GoToLine(int32_t N) {
  const std::u16string text = TextMemo->GetText();
  size_t at = 0;
  if (N > 1) {
    int32_t seen = 0;
    size_t i = 0;
    // Stops just after newline N - 1, because i is advanced once more after the match. In
    // "a\nb\nc" with N = 3, the second newline is at 3 and i ends at 4, the start of "c".
    for (; i < text.size() && seen < N - 1; ++i)
      if (text[i] == u'\n') ++seen;
    if (seen < N - 1) return;  // past the last line
    at = i;
  }
  TextMemo->SetSelStart(static_cast<int>(at));
  TextMemo->SetSelLength(0);
  UpdatePosition();
}

// The caller receives a form that is not yet shown and owns it, or gets nullptr when the temporary
// copy cannot be written. In that case the unique_ptr frees the form.
void InitEditForm() {
  FileEditorFactory() = [](const TFileEditorRequest& Request) -> TForm* {
    auto form = std::make_unique<TTntEditForm>(nullptr);
    form->ExampleFile = Request.Kind;
    if (Request.IsText) {
      // A local copy of the server's file, deleted when the editor closes.
      TShortString local;
      if (!SaveRemoteTempFile(Request.Text, local)) return nullptr;
      form->LoadFile(local, Request.Path, false, true, true);
    } else {
      // Here Request.Text is the path of an existing file rather than its content, so the file is
      // kept when the editor closes.
      form->LoadFile(Request.Text, "", true, false, true);
    }
    if (Request.ExampleHeight > 0) form->ExampleEdit->SetHeight(Request.ExampleHeight);
    return form.release();
  };
}

}  // namespace qz
