// TFolderDialog: a non-visual dialog component around the shell's folder
// browser (SHBrowseForFolderA). It sets the browser's caption, instruction
// text, root folder and first selection, keeps a status line with the
// selected path, enables OK only for file-system folders, places the
// browser (centred on its parent or on the screen, or at Left/Top), and can
// copy a button of the calling form (a push button, check box or radio
// button) into the browser window, where it acts for the original: its
// click handler runs on a click, it follows the OK button's state, and its
// checked state goes back to the original when OK is pressed.
//
// While the browser is open the component has subclassed its window; the
// browser runs inside Execute, on the calling thread. Item lists are the
// shell's, freed through its task allocator. Directory is a native path.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/forms/Forms.h"
#include "platform/win/ShellBrowse.h"

namespace qz {

enum TFolderDialogOption {
  bfFileSysDirsOnly,
  bfDontGoBelowDomain,
  bfStatusText,
  bfFileSysAncestors,
  bfBrowseForComputer,
  bfBrowseForPrinter,
  bfCreateFolderButton,
  bfBrowseIncludeFiles,
  bfShowPathInStatusArea,
  bfSyncCustomButton,
  bfAlignCustomButton,
  bfScreenCenter,
  bfParentCenter,
  bfResizeCustomButton,
};

// A set of options: bit (1 << option).
using TFolderDialogOptions = uint32_t;
constexpr TFolderDialogOptions FolderOption(TFolderDialogOption o) { return 1u << o; }
constexpr bool HasOption(TFolderDialogOptions set, TFolderDialogOption o) { return (set & FolderOption(o)) != 0; }

constexpr TFolderDialogOptions DefaultFolderDialogOptions =
    FolderOption(bfFileSysDirsOnly) | FolderOption(bfStatusText) | FolderOption(bfShowPathInStatusArea) |
    FolderOption(bfSyncCustomButton) | FolderOption(bfAlignCustomButton) | FolderOption(bfParentCenter);

// The shell browse flag of an option; 0 for the component's own options.
uint32_t FolderOptionFlag(TFolderDialogOption o);

enum TShellFolder {
  sfoDesktopExpanded,
  sfoDesktop,
  sfoPrograms,
  sfoControlPanel,
  sfoPrinters,
  sfoPersonal,
  sfoFavorites,
  sfoStartup,
  sfoRecent,
  sfoSendto,
  sfoRecycleBin,
  sfoStartMenu,
  sfoDesktopDirectory,
  sfoMyComputer,
  sfoNetwork,
  sfoNetworkNeighborhood,
  sfoFonts,
  sfoTemplates,
  sfoCommonStartMenu,
  sfoCommonPrograms,
  sfoCommonStartup,
  sfoCommonDesktopDirectory,
  sfoAppData,
  sfoPrintHood,
};

// The special-folder number of a root; -1 for sfoDesktopExpanded.
int ShellFolderCSIDL(TShellFolder folder);

// The attribute mask asked for the selection.
constexpr uint32_t FolderDialogAttributeMask = 0x800F0177;

class TFolderDialog : public platform::TComponent {
 public:
  // The parent control is the owner when that is a windowed control.
  explicit TFolderDialog(platform::TComponent* owner);
  // Closes an open browser (its close command) and frees the item lists.
  ~TFolderDialog() override;

  // Runs the browser; True when a folder was chosen (Directory is then its
  // path, "" for an item without one), False when cancelled (Directory "").
  bool Execute();

  // While the browser is open: the window's caption.
  std::string GetTitle() const;
  // Changes the open browser's caption at once.
  void SetTitle(const std::string& title);
  const std::string& GetText() const { return FText; }
  void SetText(const std::string& text) { FText = text; }
  // While the browser is open: the current selection's path.
  std::string GetDirectory() const;
  // Selects the folder (see SelectPath); while closed, also the first selection of the next Execute.
  void SetDirectory(const std::string& directory);
  TFolderDialogOptions GetOptions() const { return FOptions; }
  // Applies the option rules (centring, browse for computer or printer, status text).
  void SetOptions(TFolderDialogOptions options);
  TShellFolder GetRootFolder() const { return FRootFolder; }
  // Releases the item lists and takes the special folder's (none for sfoDesktopExpanded or on failure).
  void SetRootFolder(TShellFolder folder);
  // The copy while the browser is open, otherwise the button; null when none
  // (or when the button was freed).
  platform::TButtonControl* GetCustomButton() const;
  void SetCustomButton(platform::TButtonControl* button);
  int16_t GetLeft() const { return FLeft; }
  int16_t GetTop() const { return FTop; }
  void SetLeft(int16_t left) { FLeft = left; }
  void SetTop(int16_t top) { FTop = top; }
  bool GetCtl3D() const { return FCtl3D; }
  void SetCtl3D(bool value) { FCtl3D = value; }

  // The control the browser is placed on (null when none, or when it was freed).
  platform::TWinControl* GetParentControl() const;
  void SetParentControl(platform::TWinControl* control);
  // Places the open browser as the centring options say (nothing while closed).
  virtual void UpdatePosition();
  // Shows Text in the status line, fitted with an ellipsis (a path ellipsis
  // with bfShowPathInStatusArea); nothing while closed.
  void SetStatusText(const std::string& text);

  // The open browser's window (null while closed).
  platform::HWND Handle() const { return FHandle; }
  // The current selection's shell attributes (0 when unknown).
  uint32_t GetSelectionAttributes() const { return FAttributes; }
  // Of the last chosen folder.
  const std::string& GetDisplayName() const { return FDisplayName; }
  int GetImageIndex() const { return FImageIndex; }

  platform::TNotifyEvent OnShow;
  platform::TNotifyEvent OnClose;
  platform::TNotifyEvent OnChange;

 protected:
  // The browser is up: size, position, first selection, copied button, caption, OnShow.
  virtual void InitDialog();
  // The browser's selection changed to `item`.
  virtual void SelChanged(platform::LPCITEMIDLIST item);
  // Copies the custom button into the browser (no copy on failure).
  void CloneButton();
  // Selects an existing folder: in the open browser, otherwise as the current selection.
  void SelectPath(const std::string& path);

 private:
  struct TContext;
  class TWatch;
  friend class TWatch;
  static int BrowseCallback(platform::HWND window, platform::UINT msg, platform::LPARAM lParam,
                            platform::LPARAM data);
  platform::LRESULT WndProc(platform::HWND window, platform::UINT msg, platform::WPARAM wParam,
                            platform::LPARAM lParam);
  void FreeItem(platform::LPITEMIDLIST& item);
  void FreeCopy();
  void SetCopyEnabled(bool enabled);
  // The copied button's click, checked-state and OK handling.
  void CopyCheckedStateBack();
  int32_t ScaleX(int32_t pixels) const;
  int32_t ScaleY(int32_t pixels) const;
  // Watched references: dropped when what they name is freed.
  void Watch(std::unique_ptr<TWatch>& watch, platform::TComponent* target);
  void Dropped(TWatch* watch);

  std::string FTitle = "Browse for Folder";
  std::string FText;
  std::string FDirectory;
  TFolderDialogOptions FOptions = DefaultFolderDialogOptions;
  TShellFolder FRootFolder = sfoDesktopExpanded;
  platform::TButtonControl* FCustomButton = nullptr;
  platform::TWinControl* FParentControl = nullptr;
  int16_t FLeft = 0;
  int16_t FTop = 0;
  bool FCtl3D = true;

  std::shared_ptr<TContext> FContext;
  platform::HWND FHandle = nullptr;
  platform::WNDPROC FOldProc;
  int32_t FClientWidth = 0;
  int32_t FClientHeight = 0;
  platform::HWND FOkButton = nullptr;
  platform::TButtonControl* FCopy = nullptr;
  platform::LPITEMIDLIST FRoot = nullptr;
  platform::LPITEMIDLIST FCurrent = nullptr;
  platform::LPITEMIDLIST FLast = nullptr;
  uint32_t FAttributes = 0;
  std::string FDisplayName;
  int FImageIndex = 0;
  bool FShown = false;
  std::unique_ptr<TWatch> FButtonWatch;
  std::unique_ptr<TWatch> FCopyWatch;
  std::unique_ptr<TWatch> FParentWatch;
};

// Releases the shell's allocator and desktop folder (unit finalisation).
void DoneFoldrDlg();

}  // namespace qz
