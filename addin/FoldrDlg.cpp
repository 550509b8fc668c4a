/*
 * Wraps one run of the shell's folder browser: Execute fills the browse structure and blocks in
 * SHBrowseForFolderA, while BrowseCallback receives the browser's messages and routes them to
 * InitDialog and SelChanged. At initialisation the window is also subclassed, so that WndProc sees
 * the copied button's clicks, the OK command and the window's end. A small shared context stands
 * between the browser and the component; the destructor clears its Self, and callback, window
 * procedure and Execute test that before touching the component. FCurrent holds the selection,
 * FLast the item chosen by the last run, and FHandle is set only while the browser's window
 * exists.
 */
#include "addin/FoldrDlg.h"

#include <sys/stat.h>

#include "platform/forms/Dialogs.h"
#include "platform/forms/MessageBoxes.h"
#include "platform/forms/StdCtrls2.h"
#include "platform/win/CodePage.h"

namespace qz {

using namespace platform;

namespace {

// Layout of the classic browser, in dialog units (left, top, width, height).
struct TDialogRect {
  int32_t Left, Top, Width, Height;
};
// Only the width and height are used; they are the reference size against which ScaleX and ScaleY
// compare the real client area.
constexpr TDialogRect kReferenceBrowser{46, 21, 212, 188};
constexpr TDialogRect kStatusLine{7, 27, 160, 12};
constexpr TDialogRect kCancelButton{154, 166, 50, 14};

// The layout in pixels, computed once from the system's dialog base units.
struct TLayout {
  int32_t BrowserWidth, BrowserHeight;
  int32_t StatusLeft, StatusTop, StatusWidth, StatusHeight;
  int32_t CancelTop, CancelWidth, CancelHeight;
};

// GetDialogBaseUnits packs the horizontal unit in the low word and the vertical one in the high
// word; a dialog unit is a quarter of the first and an eighth of the second. With base units 8 by
// 16 the reference browser becomes 212 * 8 / 4 = 424 by 188 * 16 / 8 = 376 pixels.
const TLayout& Layout() {
  static const TLayout layout = [] {
    const long base = GetDialogBaseUnits();
    const int32_t bx = static_cast<int32_t>(base & 0xFFFF), by = static_cast<int32_t>((base >> 16) & 0xFFFF);
    auto x = [bx](int32_t du) { return du * bx / 4; };
    auto y = [by](int32_t du) { return du * by / 8; };
    return TLayout{x(kReferenceBrowser.Width), y(kReferenceBrowser.Height), x(kStatusLine.Left),
                   y(kStatusLine.Top),          x(kStatusLine.Width),       y(kStatusLine.Height),
                   y(kCancelButton.Top),        x(kCancelButton.Width),     y(kCancelButton.Height)};
  }();
  return layout;
}

// The shell's allocator and desktop folder, shared by all dialogs.
IMalloc* gMalloc = nullptr;
IShellFolder* gDesktop = nullptr;

// Fetched on first use and kept; callers borrow the pointer and must not release it. After a
// failure it stays null, so the next call tries again, and callers must handle null.
IMalloc* ShellMalloc() {
  if (!gMalloc && FAILED(SHGetMalloc(gMalloc))) gMalloc = nullptr;
  return gMalloc;
}

IShellFolder* DesktopFolder() {
  if (!gDesktop && FAILED(SHGetDesktopFolder(gDesktop))) gDesktop = nullptr;
  return gDesktop;
}

bool DirectoryExists(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// An empty result means a null item or one without a file-system path; SelChanged relies on this
// to tell real folders from virtual ones.
std::string PathOf(LPCITEMIDLIST item) {
  std::string path;
  if (!item || !SHGetPathFromIDListA(item, path)) return "";
  return path;
}

constexpr TFolderDialogOptions O(TFolderDialogOption o) { return FolderOption(o); }

}  // namespace

uint32_t FolderOptionFlag(TFolderDialogOption o) {
  switch (o) {
    case bfFileSysDirsOnly: return BIF_RETURNONLYFSDIRS;
    case bfDontGoBelowDomain: return BIF_DONTGOBELOWDOMAIN;
    case bfStatusText: return BIF_STATUSTEXT;
    case bfFileSysAncestors: return BIF_RETURNFSANCESTORS;
    case bfBrowseForComputer: return BIF_BROWSEFORCOMPUTER;
    case bfBrowseForPrinter: return BIF_BROWSEFORPRINTER;
    // The new folder button belongs to the newer browser style, so this option changes the look of
    // the whole window and not just one button.
    case bfCreateFolderButton: return BIF_USENEWUI;
    case bfBrowseIncludeFiles: return BIF_BROWSEINCLUDEFILES;
    default: return 0;
  }
}

// The table is indexed by the enumerator's value, so its order must follow TShellFolder exactly:
// sfoPrograms is 2 and picks the third entry, CSIDL_PROGRAMS. A value outside the table gives -1,
// a negative one too, since the cast to size_t makes it huge.
int ShellFolderCSIDL(TShellFolder folder) {
  static const int kCsidl[] = {-1,
                               CSIDL_DESKTOP,
                               CSIDL_PROGRAMS,
                               CSIDL_CONTROLS,
                               CSIDL_PRINTERS,
                               CSIDL_PERSONAL,
                               CSIDL_FAVORITES,
                               CSIDL_STARTUP,
                               CSIDL_RECENT,
                               CSIDL_SENDTO,
                               CSIDL_BITBUCKET,
                               CSIDL_STARTMENU,
                               CSIDL_DESKTOPDIRECTORY,
                               CSIDL_DRIVES,
                               CSIDL_NETWORK,
                               CSIDL_NETHOOD,
                               CSIDL_FONTS,
                               CSIDL_TEMPLATES,
                               CSIDL_COMMON_STARTMENU,
                               CSIDL_COMMON_PROGRAMS,
                               CSIDL_COMMON_STARTUP,
                               CSIDL_COMMON_DESKTOPDIRECTORY,
                               CSIDL_APPDATA,
                               CSIDL_PRINTHOOD};
  const auto i = static_cast<size_t>(folder);
  return i < sizeof(kCsidl) / sizeof(kCsidl[0]) ? kCsidl[i] : -1;
}

// What the browser's callback and the subclassed window reach the dialog
// through; cleared when the dialog goes, so that a browser outliving it
// calls nothing that is gone.
struct TFolderDialog::TContext {
  TFolderDialog* Self = nullptr;
  // Kept here and not only in the dialog, because the subclassed window still needs it to pass
  // messages on after the dialog is gone.
  WNDPROC OldProc;
};

// A component owned by a watched component: freed with it, it tells the dialog.
class TFolderDialog::TWatch : public TComponent {
 public:
  TWatch(TComponent* target, TFolderDialog* dialog) : TComponent(target), FDialog(dialog) {}
  ~TWatch() override {
    if (FDialog) FDialog->Dropped(this);
  }
  // Null once the dialog has let go of this watch; the destructor then reports nothing.
  TFolderDialog* FDialog;
};

TFolderDialog::TFolderDialog(TComponent* owner) : TComponent(owner), FContext(std::make_shared<TContext>()) {
  FContext->Self = this;
  SetParentControl(dynamic_cast<TWinControl*>(owner));
}

TFolderDialog::~TFolderDialog() {
  // Must come first: closing the window below sends messages through the subclass, and with Self
  // null they go straight to the old procedure and not into a half-destroyed object. Execute,
  // still on the stack, sees the same null when the browser returns.
  FContext->Self = nullptr;
  if (FHandle) {
    const HWND window = FHandle;
    SendMessage(window, WM_SYSCOMMAND, SC_CLOSE, 0);
    // Reached when the window did not close on the command; the original procedure is put back so
    // that the subclass no longer stands in between.
    if (IsWindow(window) && FContext->OldProc) SubclassWindow(window, FContext->OldProc);
  }
  // The watches are detached before they are freed, so their destructors do not call Dropped on
  // this object.
  for (auto* w : {&FButtonWatch, &FCopyWatch, &FParentWatch})
    if (*w) (*w)->FDialog = nullptr;
  FButtonWatch.reset();
  FCopyWatch.reset();
  FParentWatch.reset();
  delete FCopy;
  FreeItem(FRoot);
  FreeItem(FCurrent);
  FreeItem(FLast);
}

// Replaces what a watch slot observes; a null target just empties the slot. The old watch is
// detached first, so that freeing it is not mistaken for the end of its target.
void TFolderDialog::Watch(std::unique_ptr<TWatch>& watch, TComponent* target) {
  if (watch) watch->FDialog = nullptr;
  watch.reset(target ? new TWatch(target, this) : nullptr);
}

// Runs from the watch's destructor when its target is being freed. The slot gives up its pointer
// with release, because the watch is already being destroyed and a reset would delete it a second
// time; then the matching reference is nulled.
void TFolderDialog::Dropped(TWatch* watch) {
  if (FButtonWatch.get() == watch) {
    (void)FButtonWatch.release();
    FCustomButton = nullptr;
  }
  if (FCopyWatch.get() == watch) {
    (void)FCopyWatch.release();
    FCopy = nullptr;
  }
  if (FParentWatch.get() == watch) {
    (void)FParentWatch.release();
    FParentControl = nullptr;
  }
}

// Takes the pointer by reference and nulls it, so freeing the same field again does nothing.
// ILFree serves when the shell's allocator cannot be had.
void TFolderDialog::FreeItem(LPITEMIDLIST& item) {
  if (!item) return;
  if (IMalloc* m = ShellMalloc())
    m->Free(item);
  else
    ILFree(item);
  item = nullptr;
}

// The watch goes and FCopy is nulled before the delete, so nothing reached from the button's
// destructor finds a pointer to the dying copy.
void TFolderDialog::FreeCopy() {
  TButtonControl* copy = FCopy;
  Watch(FCopyWatch, nullptr);
  FCopy = nullptr;
  delete copy;
}

// Converts a length measured on the reference browser to the open one, in proportion to the client
// widths. With a reference width of 424, a length of 100 in a client area 848 wide gives 100 * 848
// / 424 + 1 = 201. FClientWidth must have been read by InitDialog.
int32_t TFolderDialog::ScaleX(int32_t pixels) const { return pixels * FClientWidth / Layout().BrowserWidth + 1; }

int32_t TFolderDialog::ScaleY(int32_t pixels) const { return pixels * FClientHeight / Layout().BrowserHeight + 1; }

// ---- properties -------------------------------------------------------------------------------------
std::string TFolderDialog::GetTitle() const { return FHandle ? GetWindowTextA(FHandle) : FTitle; }

void TFolderDialog::SetTitle(const std::string& title) {
  FTitle = title;
  if (FHandle) SetWindowTextA(FHandle, title);
}

std::string TFolderDialog::GetDirectory() const { return FHandle ? PathOf(FCurrent) : FDirectory; }

// The text is stored even if SelectPath ignores it because no such folder exists. InitDialog tries
// it again when the browser next opens.
void TFolderDialog::SetDirectory(const std::string& directory) {
  FDirectory = directory;
  SelectPath(directory);
}

void TFolderDialog::SetOptions(TFolderDialogOptions value) {
  const TFolderDialogOptions before = FOptions;
  // Taken from the requested value before the rules change it, so the tests below see what the
  // caller newly asked for.
  const TFolderDialogOptions added = value & ~before;
  // The two centring options exclude each other and the newcomer wins: if screen centring was
  // already on, it gives way to parent centring, otherwise parent centring is dropped. When both
  // arrive at once, screen centring stays.
  if ((value & O(bfScreenCenter)) && (value & O(bfParentCenter)))
    value &= (before & O(bfScreenCenter)) ? ~O(bfScreenCenter) : ~O(bfParentCenter);
  // Handled before the printer option, which it clears; if a caller adds both in one call,
  // browsing for computers therefore wins. The root folder is also moved to the network.
  if ((added & O(bfBrowseForComputer)) && (value & O(bfBrowseForComputer))) {
    SetRootFolder(sfoNetwork);
    value &= ~(O(bfFileSysDirsOnly) | O(bfFileSysAncestors) | O(bfBrowseForPrinter));
  }
  if ((added & O(bfBrowseForPrinter)) && (value & O(bfBrowseForPrinter)))
    value &= ~(O(bfFileSysDirsOnly) | O(bfDontGoBelowDomain) | O(bfFileSysAncestors) | O(bfBrowseForComputer));
  // The path is shown in the status line, so asking for it forces the line on. Conversely, taking
  // the status line away also removes the path option, unless that option was added in the same
  // call.
  if (added & O(bfShowPathInStatusArea)) value |= O(bfStatusText);
  if ((before & O(bfStatusText)) && !(value & O(bfStatusText))) value &= ~O(bfShowPathInStatusArea);
  FOptions = value;
}

void TFolderDialog::SetRootFolder(TShellFolder folder) {
  FRootFolder = folder;
  // FCurrent and FLast were found under the former root and are dropped with it; FDirectory is
  // kept, so the next run parses it afresh.
  FreeItem(FRoot);
  FreeItem(FCurrent);
  FreeItem(FLast);
  const int csidl = ShellFolderCSIDL(folder);
  // FRoot stays null here, which the shell takes as its default root, the desktop.
  if (csidl < 0) return;
  LPITEMIDLIST root = nullptr;
  if (SUCCEEDED(SHGetSpecialFolderLocation(nullptr, csidl, root))) FRoot = root;
}

// While a copy is in the browser, callers get the copy, so changes they make show there; the
// original is returned at other times.
TButtonControl* TFolderDialog::GetCustomButton() const { return FHandle && FCopy ? FCopy : FCustomButton; }

void TFolderDialog::SetCustomButton(TButtonControl* button) {
  if (button == FCustomButton) return;
  FCustomButton = button;
  Watch(FButtonWatch, button);
}

TWinControl* TFolderDialog::GetParentControl() const { return FParentControl; }

void TFolderDialog::SetParentControl(TWinControl* control) {
  FParentControl = control;
  Watch(FParentWatch, control);
  // The constructor comes through here too; the window handle is still null then, so nothing is
  // moved.
  UpdatePosition();
}

// ---- running the browser ----------------------------------------------------------------------------
bool TFolderDialog::Execute() {
  std::shared_ptr<TContext> context = FContext;  // tells whether the dialog is still there afterwards
  char name[MAX_PATH] = "";
  BROWSEINFOA bi;
  bi.hwndOwner = FParentControl ? FParentControl->Handle() : nullptr;
  bi.pidlRoot = FRoot;
  bi.pszDisplayName = name;
  bi.lpszTitle = FText.empty() ? nullptr : FText.c_str();
  // Covers the options that map to shell flags. They must stay consecutive at the head of the
  // enumeration; the ones after them are handled by this component itself.
  for (int o = bfFileSysDirsOnly; o <= bfBrowseIncludeFiles; ++o)
    if (HasOption(FOptions, static_cast<TFolderDialogOption>(o)))
      bi.ulFlags |= FolderOptionFlag(static_cast<TFolderDialogOption>(o));
  bi.lpfn = &TFolderDialog::BrowseCallback;
  bi.lParam = reinterpret_cast<LPARAM>(context.get());

  LPITEMIDLIST chosen = SHBrowseForFolderA(bi);
  // Only the local context may be read at this point; members are gone if a handler freed the
  // dialog during the call.
  if (!context->Self) {  // freed while the browser was open
    ILFree(chosen);
    return false;
  }
  FreeItem(FCurrent);
  // Returns the keyboard focus to the control the browser was opened from; a form is left out.
  if (FParentControl && !dynamic_cast<TForm*>(FParentControl) && FParentControl->CanFocus())
    FParentControl->SetFocus();
  if (!chosen) {
    FDirectory.clear();
    FAttributes = 0;
    return false;
  }
  FreeItem(FLast);
  // Takes ownership of the item list returned by the shell; it is freed by the next InitDialog,
  // SetRootFolder or the destructor.
  FLast = chosen;
  FImageIndex = bi.iImage;
  FDisplayName = name;
  FDirectory = PathOf(FLast);
  return true;
}

int TFolderDialog::BrowseCallback(HWND window, UINT msg, LPARAM lParam, LPARAM data) {
  auto* context = reinterpret_cast<TContext*>(data);
  TFolderDialog* self = context ? context->Self : nullptr;
  if (!self) return 0;
  if (msg == BFFM_INITIALIZED) {
    self->FHandle = window;
    std::shared_ptr<TContext> shared = self->FContext;
    // The lambda holds the shared context by value, so the context lives as long as the window
    // procedure does, even if the dialog and Execute's own reference are gone.
    context->OldProc = SubclassWindow(window, [shared](HWND w, UINT m, WPARAM wp, LPARAM lp) -> LRESULT {
      if (shared->Self) return shared->Self->WndProc(w, m, wp, lp);
      return CallWindowProc(shared->OldProc, w, m, wp, lp);
    });
    self->InitDialog();
  } else if (msg == BFFM_SELCHANGED) {
    self->SelChanged(reinterpret_cast<LPCITEMIDLIST>(lParam));
  }
  return 0;
}

void TFolderDialog::InitDialog() {
  RECT client;
  // The client size is read before anything else because UpdatePosition, the status line and the
  // copied button are all computed from it.
  if (GetClientRect(FHandle, client)) {
    FClientWidth = client.right - client.left;
    FClientHeight = client.bottom - client.top;
  }
  FOkButton = GetDlgItem(FHandle, IDOK);
  UpdatePosition();
  if (!FDirectory.empty()) {
    // If the last chosen item still matches FDirectory, its item list is selected directly, which
    // spares parsing the path again. The zero wParam tells the browser that lParam is an item list
    // and not a string.
    if (FLast && PathOf(FLast) == FDirectory)
      SendMessage(FHandle, BFFM_SETSELECTIONA, 0, reinterpret_cast<LPARAM>(FLast));
    else
      SelectPath(FDirectory);
  }
  FreeItem(FLast);
  // Comes after the first selection, so that the copy can take over the state the OK button has by
  // then.
  if (FCustomButton) CloneButton();
  SetWindowTextA(FHandle, FTitle);
  if (OnShow) OnShow(this);
}

void TFolderDialog::SelChanged(LPCITEMIDLIST item) {
  FreeItem(FCurrent);
  // The item passed in belongs to the browser, so a copy is kept for later use by GetDirectory and
  // others.
  FCurrent = ILClone(item);
  // In and out value: it goes in as the mask of attributes wanted and comes back as those the item
  // has. On failure it must be reset, or the mask itself would pass for an answer.
  FAttributes = FolderDialogAttributeMask;
  IShellFolder* desktop = DesktopFolder();
  LPCITEMIDLIST items[] = {FCurrent};
  if (!desktop || !FCurrent || FAILED(desktop->GetAttributesOf(1, items, FAttributes))) FAttributes = 0;
  const std::string path = PathOf(FCurrent);
  if (HasOption(FOptions, bfFileSysDirsOnly)) {
    SendMessage(FHandle, BFFM_ENABLEOK, 0, path.empty() ? 0 : 1);
    if (FCopy && HasOption(FOptions, bfSyncCustomButton)) SetCopyEnabled(!path.empty());
  }
  if (!path.empty()) {
    if (HasOption(FOptions, bfShowPathInStatusArea)) SetStatusText(path);
    // Runs only for an item with a path. The handler comes last, after selection, attributes, OK
    // button and status line are up to date.
    if (OnChange) OnChange(this);
  } else if (HasOption(FOptions, bfFileSysDirsOnly) || HasOption(FOptions, bfShowPathInStatusArea)) {
    SetStatusText("");
  }
}

void TFolderDialog::SetStatusText(const std::string& text) {
  if (!FHandle) return;
  const int32_t width = ScaleX(Layout().StatusWidth);
  // The added W is measured with the text and its place is cut off afterwards, which keeps about
  // one wide letter of room at the end. The check for an empty result is needed because pop_back
  // on an empty string is undefined.
  std::string shown = FitText(text + "W", width,
                              HasOption(FOptions, bfShowPathInStatusArea) ? TEllipsis::Path : TEllipsis::End);
  if (!shown.empty()) shown.pop_back();
  SendMessage(FHandle, BFFM_SETSTATUSTEXTA, 0, reinterpret_cast<LPARAM>(shown.c_str()));
}

void TFolderDialog::SelectPath(const std::string& directory) {
  std::string path = directory;
  // Only the dot is cut, so "/home/." becomes "/home/" and "/." becomes the root "/".
  if (path.size() >= 2 && path.compare(path.size() - 2, 2, "/.") == 0) path.pop_back();
  if (!DirectoryExists(path)) return;
  IShellFolder* desktop = DesktopFolder();
  if (!desktop) return;
  LPITEMIDLIST item = nullptr;
  // Goes in as the attribute asked about and comes back with the bit set only if the item is part
  // of the file system.
  uint32_t attributes = SFGAO_FILESYSTEM;
  if (FAILED(desktop->ParseDisplayName(nullptr, nullptr, Utf8ToWide(path), nullptr, item, &attributes))) return;
  if (!(attributes & SFGAO_FILESYSTEM)) {
    FreeItem(item);
    return;
  }
  // An open browser gets the item by a synchronous message and it can be freed right after; while
  // closed, FCurrent takes over ownership instead.
  if (FHandle) {
    SendMessage(FHandle, BFFM_SETSELECTIONA, 0, reinterpret_cast<LPARAM>(item));
    FreeItem(item);
  } else {
    FreeItem(FCurrent);
    FCurrent = item;
  }
}

void TFolderDialog::UpdatePosition() {
  if (!FHandle) return;
  TPoint parentOrigin;
  int parentWidth = 0, parentHeight = 0;
  if (FParentControl) {
    parentOrigin = FParentControl->ClientToScreen(TPoint{0, 0});
    parentWidth = FParentControl->GetWidth();
    parentHeight = FParentControl->GetHeight();
  }
  int32_t x, y;
  // Centres across the parent but sits a quarter of its height down: a parent at (100, 100) of 800
  // by 600 and a client width of 424 give x = 100 + 376 / 2 = 288 and y = 100 + 150 = 250.
  if (HasOption(FOptions, bfParentCenter) && FParentControl) {
    x = parentOrigin.X + (parentWidth - FClientWidth) / 2;
    // Parent centring without a parent falls through to the screen, where the window goes a third
    // of the way down the free height.
    y = parentOrigin.Y + parentHeight / 4;
  } else if (HasOption(FOptions, bfScreenCenter) || HasOption(FOptions, bfParentCenter)) {
    x = (GetSystemMetrics(SM_CXSCREEN) - FClientWidth) / 2;
    y = (GetSystemMetrics(SM_CYSCREEN) - FClientHeight) / 3;
  } else {
    // Left and Top count from the parent's client origin, or from the screen's when there is no
    // parent.
    x = parentOrigin.X + FLeft;
    y = parentOrigin.Y + FTop;
  }
  SetWindowPos(FHandle, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void TFolderDialog::CloneButton() {
  if (!FCustomButton || !FHandle) return;
  FreeCopy();
  TButtonControl* copy = nullptr;
  try {
    copy = dynamic_cast<TButtonControl*>(CloneControl(*FCustomButton, nullptr));
    if (!copy) throw EInvalidOperation("not a button");
    copy->SetParentWindow(FHandle);
    const TLayout& l = Layout();
    int left, top, width, height;
    if (HasOption(FOptions, bfAlignCustomButton)) {
      // Lines the copy up with the status line's left edge and the Cancel button's top, both
      // scaled to the real window. The small corrections offset the 1 added by the scaling and
      // leave a pixel on the left.
      left = ScaleX(l.StatusLeft) + 1;
      top = ScaleY(l.CancelTop) - 1;
    } else {
      left = FCustomButton->GetLeft();
      top = FCustomButton->GetTop();
    }
    if (HasOption(FOptions, bfResizeCustomButton)) {
      width = ScaleX(l.CancelWidth);
      height = ScaleY(l.CancelHeight);
    } else {
      width = FCustomButton->GetWidth();
      // A push button takes the Cancel button's height even without the resize option; check boxes
      // and radio buttons keep their own.
      height = dynamic_cast<TButton*>(FCustomButton) ? ScaleY(l.CancelHeight) : FCustomButton->GetHeight();
    }
    copy->SetBounds(left, top, width, height);
    if (!PlaceChildWindow(copy->Handle(), FHandle, 0, left, top, width, height))
      throw EInvalidOperation("the browser is gone");
    copy->SetVisible(false);
    copy->SetVisible(true);
  } catch (const std::exception&) {
    delete copy;
    return;
  }
  // Stored only after each step has succeeded, so a failed attempt leaves FCopy null and the
  // browser runs without the extra button.
  FCopy = copy;
  Watch(FCopyWatch, copy);
  SetCopyEnabled(FCustomButton->GetEnabled());
  // With synchronising on, the OK button's state replaces the one just taken from the original.
  if (HasOption(FOptions, bfSyncCustomButton)) SetCopyEnabled(IsWindowEnabled(FOkButton));
}

void TFolderDialog::SetCopyEnabled(bool enabled) {
  FCopy->SetEnabled(enabled);
  EnableWindow(FCopy->Handle(), enabled);  // the browser's window list sees the state too
}

void TFolderDialog::CopyCheckedStateBack() {
  if (!FCopy || !FCustomButton) return;
  bool checked;
  if (auto* c = dynamic_cast<TCheckBox*>(FCopy))
    checked = c->GetChecked();
  else if (auto* r = dynamic_cast<TRadioButton*>(FCopy))
    checked = r->GetChecked();
  else
    return;
  // Setting the state could otherwise fire the original's click handler, as if the user had
  // clicked again. The former setting is put back and not simply cleared, since the caller may
  // have disabled clicks itself.
  const bool disabled = FCustomButton->GetClicksDisabled();
  FCustomButton->SetClicksDisabled(true);
  if (auto* c = dynamic_cast<TCheckBox*>(FCustomButton))
    c->SetChecked(checked);
  else if (auto* r = dynamic_cast<TRadioButton*>(FCustomButton))
    r->SetChecked(checked);
  FCustomButton->SetClicksDisabled(disabled);
}

LRESULT TFolderDialog::WndProc(HWND window, UINT msg, WPARAM wParam, LPARAM lParam) {
  const WNDPROC old = FContext->OldProc;  // kept: a handler below may free the dialog
  switch (msg) {
    case WM_SHOWWINDOW:
      // Focus goes to the folder tree on the first show only; later shows leave it where the user
      // put it.
      if (wParam && !FShown) {
        FShown = true;
        SetFocus(GetDlgItem(window, IDC_BROWSE_TREE));
      }
      break;
    case WM_COMMAND:
      // For a command from a control, lParam is that control's window. It is reflected to the copy
      // as CN_COMMAND, so its own click handling runs, and the browser never sees it.
      if (FCopy && lParam == reinterpret_cast<LPARAM>(FCopy->Handle())) {
        if (ComponentState() & csDesigning)
          MessageBoxUtf8(window, "Current path is " + PathOf(FCurrent), "", MB_OK | MB_ICONINFORMATION);
        else
          SendMessage(FCopy->Handle(), CN_COMMAND, wParam, lParam);
        return 0;
      }
      // Must happen before the browser handles OK, because that ends the dialog and WM_DESTROY
      // frees the copy with its checked state.
      if (LOWORD(wParam) == IDOK) CopyCheckedStateBack();
      break;
    case WM_DESTROY: {
      // The copy is freed while its parent window still exists. OnClose comes after the browser's
      // own handling, with FHandle still set, so a handler can still read the selection through
      // GetDirectory.
      FreeCopy();
      const LRESULT result = CallWindowProc(old, window, msg, wParam, lParam);
      if (OnClose) OnClose(this);
      return result;
    }
    // The last message the window gets, so the handle is forgotten here and the properties return
    // to their stored values. Resetting FShown lets the next run focus the tree again.
    case WM_NCDESTROY: {
      const LRESULT result = CallWindowProc(old, window, msg, wParam, lParam);
      if (FContext->Self == this) {
        FHandle = nullptr;
        FCopy = nullptr;
        FShown = false;
      }
      return result;
    }
    default:
      break;
  }
  return CallWindowProc(old, window, msg, wParam, lParam);
}

// Nulling the pointers makes a second call harmless and lets a later use fetch the interfaces
// again.
void DoneFoldrDlg() {
  if (gMalloc) gMalloc->Release();
  if (gDesktop) gDesktop->Release();
  gMalloc = nullptr;
  gDesktop = nullptr;
}

}  // namespace qz
