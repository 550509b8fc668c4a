// The shell's name space as far as the folder browser needs it: item
// identifier lists, the special folders, the desktop folder's parsing and
// attributes, the task allocator, and SHBrowseForFolderA.
//
// The stand-in name space: the desktop at the top (its file-system folder
// is <root>/Desktop); below it the computer node, which has no file-system
// path, and the virtual folders (control panel, printers, recycle bin,
// network), none with a path; below the computer every native folder and
// file of the machine, named by its absolute native path. Special folders
// with a path lie below the stand-in root (platform/win/KnownFolders.h) and
// are created when asked for.
//
// An item list is an object of the shell's task allocator: the caller owns
// what the calls below return and frees it with ILFree, CoTaskMemFree or the
// allocator's Free. Freeing what is not a live item list does nothing.
//
// SHBrowseForFolderA opens the browser: a dialog window (platform/win/
// WinWindows.h) with the instruction text, the folder tree (id 14145), the
// status line (id 14147, with BIF_STATUSTEXT), an edit box (id 14148, with
// BIF_EDITBOX), OK (1) and Cancel (2). It calls back BFFM_INITIALIZED, then
// BFFM_SELCHANGED for the first selection (the root, unless the callback
// selected another), shows the window and lets the user act. The user is a
// script that tests queue, one per browse; without one the user cancels,
// and a script that ends with the browser open cancels it. Every BFFM_
// message the browser receives is recorded with the browse.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/com/ComObject.h"
#include "platform/com/ComTypes.h"
#include "platform/win/KnownFolders.h"
#include "platform/win/WinWindows.h"

namespace qz::platform {

// Special folders (those not in KnownFolders.h).
constexpr int CSIDL_DESKTOP = 0x00;
constexpr int CSIDL_PROGRAMS = 0x02;
constexpr int CSIDL_CONTROLS = 0x03;
constexpr int CSIDL_PRINTERS = 0x04;
constexpr int CSIDL_PERSONAL = 0x05;
constexpr int CSIDL_FAVORITES = 0x06;
constexpr int CSIDL_STARTUP = 0x07;
constexpr int CSIDL_RECENT = 0x08;
constexpr int CSIDL_SENDTO = 0x09;
constexpr int CSIDL_BITBUCKET = 0x0A;
constexpr int CSIDL_STARTMENU = 0x0B;
constexpr int CSIDL_DESKTOPDIRECTORY = 0x10;
constexpr int CSIDL_DRIVES = 0x11;
constexpr int CSIDL_NETWORK = 0x12;
constexpr int CSIDL_NETHOOD = 0x13;
constexpr int CSIDL_FONTS = 0x14;
constexpr int CSIDL_TEMPLATES = 0x15;
constexpr int CSIDL_COMMON_STARTMENU = 0x16;
constexpr int CSIDL_COMMON_PROGRAMS = 0x17;
constexpr int CSIDL_COMMON_STARTUP = 0x18;
constexpr int CSIDL_COMMON_DESKTOPDIRECTORY = 0x19;
constexpr int CSIDL_PRINTHOOD = 0x1B;

// Browse flags.
constexpr UINT BIF_RETURNONLYFSDIRS = 0x0001;
constexpr UINT BIF_DONTGOBELOWDOMAIN = 0x0002;
constexpr UINT BIF_STATUSTEXT = 0x0004;
constexpr UINT BIF_RETURNFSANCESTORS = 0x0008;
constexpr UINT BIF_EDITBOX = 0x0010;
constexpr UINT BIF_VALIDATE = 0x0020;
constexpr UINT BIF_NEWDIALOGSTYLE = 0x0040;
constexpr UINT BIF_USENEWUI = BIF_NEWDIALOGSTYLE | BIF_EDITBOX;
constexpr UINT BIF_BROWSEFORCOMPUTER = 0x1000;
constexpr UINT BIF_BROWSEFORPRINTER = 0x2000;
constexpr UINT BIF_BROWSEINCLUDEFILES = 0x4000;

// Browser callback messages and messages to the browser.
constexpr UINT BFFM_INITIALIZED = 1;
constexpr UINT BFFM_SELCHANGED = 2;
constexpr UINT BFFM_SETSTATUSTEXTA = WM_USER + 100;
constexpr UINT BFFM_ENABLEOK = WM_USER + 101;
constexpr UINT BFFM_SETSELECTIONA = WM_USER + 102;
constexpr UINT BFFM_SETSELECTIONW = WM_USER + 103;

// Shell attributes.
constexpr uint32_t SFGAO_CANCOPY = 0x1;
constexpr uint32_t SFGAO_CANMOVE = 0x2;
constexpr uint32_t SFGAO_CANLINK = 0x4;
constexpr uint32_t SFGAO_CANRENAME = 0x10;
constexpr uint32_t SFGAO_CANDELETE = 0x20;
constexpr uint32_t SFGAO_HIDDEN = 0x80000;
constexpr uint32_t SFGAO_READONLY = 0x40000;
constexpr uint32_t SFGAO_FILESYSANCESTOR = 0x10000000;
constexpr uint32_t SFGAO_FOLDER = 0x20000000;
constexpr uint32_t SFGAO_FILESYSTEM = 0x40000000;
constexpr uint32_t SFGAO_HASSUBFOLDER = 0x80000000;

// Control ids inside the browser.
constexpr int32_t IDC_BROWSE_TREE = 14145;
constexpr int32_t IDC_BROWSE_TITLE = 14146;
constexpr int32_t IDC_BROWSE_STATUS = 14147;
constexpr int32_t IDC_BROWSE_EDIT = 14148;

constexpr size_t MAX_PATH = 260;

// HRESULT of a path that names nothing.
constexpr HRESULT HRESULT_FILE_NOT_FOUND = HR(0x80070002);

struct ITEMIDLIST;
using LPITEMIDLIST = ITEMIDLIST*;
using LPCITEMIDLIST = const ITEMIDLIST*;

using BFFCALLBACK = int (*)(HWND window, UINT msg, LPARAM lParam, LPARAM data);

struct BROWSEINFOA {
  HWND hwndOwner = nullptr;
  LPCITEMIDLIST pidlRoot = nullptr;  // null: the desktop
  char* pszDisplayName = nullptr;    // MAX_PATH characters, or null
  const char* lpszTitle = nullptr;   // the instruction text, or null
  UINT ulFlags = 0;
  BFFCALLBACK lpfn = nullptr;
  LPARAM lParam = 0;
  int iImage = 0;
};

// ---- item lists ------------------------------------------------------------------------------------
// A copy (null for null).
LPITEMIDLIST ILClone(LPCITEMIDLIST pidl);
void ILFree(LPITEMIDLIST pidl);
void CoTaskMemFree(void* p);
// Both name the same item (null equals only null).
bool ILIsEqual(LPCITEMIDLIST a, LPCITEMIDLIST b);
// Item lists not yet freed.
size_t LiveItemListCount();

// The item list of a special folder (the caller frees it); E_INVALIDARG for
// an id the stand-in has not, E_FAIL when its folder cannot be created.
HRESULT SHGetSpecialFolderLocation(HWND owner, int csidl, LPITEMIDLIST& pidl);
// The item's file-system path; False (and "") when it has none.
BOOL SHGetPathFromIDListA(LPCITEMIDLIST pidl, std::string& path);

class IMalloc : public IUnknown {
 public:
  virtual void Free(void* p) = 0;
};

class IShellFolder : public IUnknown {
 public:
  // Parses an absolute native path (or the computer's "::{20D04FE0-3AEA-1069-A2D8-08002B30309D}");
  // `attributes`, when given, is reduced to the item's attributes it asks for.
  // HRESULT_FILE_NOT_FOUND for a path that names nothing, E_INVALIDARG for a relative one.
  virtual HRESULT ParseDisplayName(HWND owner, void* bindContext, const std::u16string& name, uint32_t* eaten,
                                   LPITEMIDLIST& pidl, uint32_t* attributes) = 0;
  // `inOut` is reduced to the attributes all `count` items have; E_INVALIDARG for a null item.
  virtual HRESULT GetAttributesOf(uint32_t count, const LPCITEMIDLIST* pidls, uint32_t& inOut) = 0;
};

// The process's allocator and desktop folder, each with one reference for the caller.
HRESULT SHGetMalloc(IMalloc*& malloc);
HRESULT SHGetDesktopFolder(IShellFolder*& folder);

// ---- the browser -----------------------------------------------------------------------------------
enum class TBrowseActionKind {
  SelectPath,     // Path: an existing folder below the root
  SelectSpecial,  // Csidl: a special folder below the root (CSIDL_DRIVES: the computer node)
  Ok,             // presses OK (refused while it is disabled)
  Cancel,         // presses Cancel
  Close,          // the window's close command
  Click,          // Id: clicks a visible, enabled child window with that id
  Inspect,        // Check: runs with the open browser's window
};

struct TBrowseAction {
  TBrowseActionKind Kind = TBrowseActionKind::Cancel;
  std::string Path;
  int Csidl = 0;
  int32_t Id = 0;
  std::function<void(HWND browser)> Check;

  static TBrowseAction Select(const std::string& path) { return Make(TBrowseActionKind::SelectPath, path); }
  static TBrowseAction Special(int csidl) {
    TBrowseAction a = Make(TBrowseActionKind::SelectSpecial);
    a.Csidl = csidl;
    return a;
  }
  static TBrowseAction Ok() { return Make(TBrowseActionKind::Ok); }
  static TBrowseAction Cancel() { return Make(TBrowseActionKind::Cancel); }
  static TBrowseAction Close() { return Make(TBrowseActionKind::Close); }
  static TBrowseAction Click(int32_t id) {
    TBrowseAction a = Make(TBrowseActionKind::Click);
    a.Id = id;
    return a;
  }
  static TBrowseAction Inspect(std::function<void(HWND browser)> check) {
    TBrowseAction a = Make(TBrowseActionKind::Inspect);
    a.Check = std::move(check);
    return a;
  }

 private:
  static TBrowseAction Make(TBrowseActionKind kind, const std::string& path = "") {
    TBrowseAction a;
    a.Kind = kind;
    a.Path = path;
    return a;
  }
};

// A BFFM_ message the browser received: for the status text and a selection
// by path its text, for a selection by item list the item's path (or
// "::desktop", "::computer", "::csidl:N" for items without one).
struct TBrowseMessage {
  UINT Msg = 0;
  WPARAM WParam = 0;
  LPARAM LParam = 0;
  std::string Text;
};

struct TBrowseRecord {
  HWND Owner = nullptr;
  std::string Instruction;
  UINT Flags = 0;
  std::u16string Caption;  // the window's caption when it was shown
  RECT Rect;              // its screen rectangle when it was shown
  std::vector<TBrowseMessage> Messages;
  std::vector<std::string> Selections;  // every selection the callback was told of, as above
  bool Chosen = false;
  std::string ChosenPath;
  int ScriptErrors = 0;  // actions that could not be played
};

// Queues the user's actions for the next browse.
void QueueBrowse(std::vector<TBrowseAction> actions);
// Every browse since the last clear, in order.
std::vector<TBrowseRecord> BrowseRecords();
// Drops queued scripts and records.
void ClearBrowses();

// Runs the browser; the chosen item (the caller frees it), or null when the
// user cancelled. A chosen item fills pszDisplayName (cut to MAX_PATH - 1)
// and iImage.
LPITEMIDLIST SHBrowseForFolderA(BROWSEINFOA& bi);

// The browser's size in pixels (client = window): the classic dialog of
// 212 x 188 dialog units (GetDialogBaseUnits of platform/forms/Dialogs.h),
// or the new-style one with BIF_NEWDIALOGSTYLE, a quarter larger each way.
RECT BrowserSize(UINT flags);

}  // namespace qz::platform
