/*
 * Item lists, the desktop folder object and a scripted folder browser, built over a name space
 * where an item is just one string: a path starting with '/' or a "::" name for a virtual folder.
 * SHBrowseForFolderA takes the oldest queued script, opens a window, reports to the caller's
 * callback, plays the script's actions, many of them as window messages, and files a record of
 * what happened. Live items, scripts and records share one State under one lock. That lock is not
 * held while callbacks or actions run, so these may call back into the functions here. A script
 * has to be queued before its browser opens.
 */
#include "platform/win/ShellBrowse.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>

#include "platform/forms/Dialogs.h"
#include "platform/forms/Forms.h"
#include "platform/forms/MessageBoxes.h"
#include "platform/rtl/Classes.h"
#include "platform/win/CodePage.h"

namespace qz::platform {

// An item: its node in the stand-in name space (see NodeOf... below).
struct ITEMIDLIST {
  // The first character tells the kinds apart: '/' marks a file-system path (see IsFsNode), and
  // the virtual names below start with ':', so the two cannot collide.
  std::string Node;
};

namespace {

const char* const kDesktop = "::desktop";
const char* const kComputer = "::computer";
// Accepted as input by ParseDisplayName, which turns it into kComputer; it is not itself stored as
// a node.
const char* const kComputerParseName = "::{20D04FE0-3AEA-1069-A2D8-08002B30309D}";

struct State {
  // Guards the three members below. It is not recursive, so NewItem and CoTaskMemFree must not be
  // called while it is held.
  std::mutex Lock;
  // Items created and not yet freed. CoTaskMemFree deletes a pointer only when it finds it here.
  std::set<const ITEMIDLIST*> Live;
  // One entry per browser to come, oldest first.
  std::deque<std::vector<TBrowseAction>> Scripts;
  // Added as each browser returns, so one opened from another's callback is recorded before the
  // outer one.
  std::vector<TBrowseRecord> Records;
};

State& S() {
  // Allocated once and never deleted, so it can still be used by code that runs while static
  // objects are destroyed at exit.
  static State* s = new State;
  return *s;
}

// The one place that creates items. The result belongs to the caller, who gives it back through
// ILFree or CoTaskMemFree.
LPITEMIDLIST NewItem(const std::string& node) {
  auto* p = new ITEMIDLIST{node};
  State& s = S();
  std::lock_guard<std::mutex> guard(s.Lock);
  s.Live.insert(p);
  return p;
}

bool IsFsNode(const std::string& node) { return !node.empty() && node[0] == '/'; }

// The number is kept in decimal, so a csidl of 3 gives "::csidl:3".
std::string VirtualNode(int csidl) { return "::csidl:" + std::to_string(csidl); }

// Folders below the stand-in root for the special folders that have one.
const char* FolderOfCsidl(int csidl) {
  switch (csidl) {
    case CSIDL_PROGRAMS: return "Start Menu/Programs";
    case CSIDL_PERSONAL: return "Documents";
    case CSIDL_FAVORITES: return "Favorites";
    case CSIDL_STARTUP: return "Start Menu/Programs/Startup";
    case CSIDL_RECENT: return "Recent";
    case CSIDL_SENDTO: return "SendTo";
    case CSIDL_STARTMENU: return "Start Menu";
    case CSIDL_DESKTOPDIRECTORY: return "Desktop";
    case CSIDL_NETHOOD: return "NetHood";
    case CSIDL_FONTS: return "Windows/Fonts";
    case CSIDL_TEMPLATES: return "Templates";
    case CSIDL_COMMON_STARTMENU: return "ProgramData/Start Menu";
    case CSIDL_COMMON_PROGRAMS: return "ProgramData/Start Menu/Programs";
    case CSIDL_COMMON_STARTUP: return "ProgramData/Start Menu/Programs/Startup";
    case CSIDL_COMMON_DESKTOPDIRECTORY: return "Public/Desktop";
    case CSIDL_PRINTHOOD: return "PrintHood";
    // Null sends NodeOfCsidl on to its last resort, SHGetSpecialFolderPath.
    default: return nullptr;
  }
}

// These folders have no directory behind them, so PathOfNode gives "" for their nodes.
bool IsVirtualCsidl(int csidl) {
  return csidl == CSIDL_CONTROLS || csidl == CSIDL_PRINTERS || csidl == CSIDL_BITBUCKET || csidl == CSIDL_NETWORK;
}

// The node of a special folder; E_INVALIDARG or E_FAIL as SHGetSpecialFolderLocation.
HRESULT NodeOfCsidl(int csidl, std::string& node) {
  if (csidl == CSIDL_DESKTOP) {
    node = kDesktop;
    return S_OK;
  }
  if (csidl == CSIDL_DRIVES) {
    node = kComputer;
    return S_OK;
  }
  if (IsVirtualCsidl(csidl)) {
    node = VirtualNode(csidl);
    return S_OK;
  }
  if (const char* sub = FolderOfCsidl(csidl)) {
    node = QZRoot() + "/" + sub;
    // The folder is created on demand; otherwise AttributesOf would find nothing at the path and
    // Select would refuse it. After E_FAIL the node is already set, so callers must look at the
    // result first.
    return ForceFolders(node) ? S_OK : E_FAIL;
  }
  std::string path;
  if (SHGetSpecialFolderPath(csidl, path)) {
    node = path;
    return S_OK;
  }
  return E_INVALIDARG;
}

// The file-system path of a node, "" for none.
std::string PathOfNode(const std::string& node) {
  if (IsFsNode(node)) return node;
  // The desktop is the one virtual node with a path. Its folder is made here when missing, and if
  // that fails the desktop counts as having no path.
  if (node == kDesktop) {
    std::string desk = QZRoot() + "/Desktop";
    if (ForceFolders(desk)) return desk;
  }
  return "";
}

// An absolute native path without "." and ".." steps and trailing "/".
std::string NormalPath(const std::string& path) {
  // "/a/./b/../c/" becomes "/a/c/" and then "/a/c"; a lone "/" is kept by the size test. The work
  // is on the text alone, so symbolic links are not resolved. IsBelow compares paths as text and
  // relies on this form.
  std::string n = std::filesystem::path(path).lexically_normal().string();
  while (n.size() > 1 && n.back() == '/') n.pop_back();
  return n;
}

bool HasSubfolder(const std::string& path) {
  // The error_code overloads keep a folder that cannot be opened from throwing; it then counts as
  // having no subfolder. A link to a directory counts as one.
  std::error_code ec;
  for (std::filesystem::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_directory(ec)) return true;
  return false;
}

// The attributes of a node; 0 when it names nothing.
uint32_t AttributesOf(const std::string& node) {
  constexpr uint32_t kVirtual = SFGAO_FOLDER | SFGAO_HASSUBFOLDER;
  if (node == kDesktop) return kVirtual | SFGAO_FILESYSANCESTOR | SFGAO_FILESYSTEM;
  if (node == kComputer) return kVirtual | SFGAO_FILESYSANCESTOR;
  // The remaining virtual folders are not part of the file system, so they get neither of its
  // flags.
  if (!IsFsNode(node)) return kVirtual;
  struct stat st {};
  // Zero is what Select reads as "no such item"; an existing path has at least SFGAO_FILESYSTEM
  // set.
  if (::stat(node.c_str(), &st) != 0) return 0;
  uint32_t a = SFGAO_FILESYSTEM | SFGAO_CANCOPY | SFGAO_CANMOVE | SFGAO_CANLINK | SFGAO_CANRENAME | SFGAO_CANDELETE;
  if (S_ISDIR(st.st_mode)) {
    a |= SFGAO_FOLDER | SFGAO_FILESYSANCESTOR;
    if (HasSubfolder(node)) a |= SFGAO_HASSUBFOLDER;
  }
  std::string name = std::filesystem::path(node).filename().string();
  // The name of "/" is empty, hence the first test.
  if (!name.empty() && name[0] == '.') a |= SFGAO_HIDDEN;
  if (::access(node.c_str(), W_OK) != 0) a |= SFGAO_READONLY;
  return a;
}

std::string DisplayNameOf(const std::string& node) {
  if (node == kDesktop) return "Desktop";
  if (node == kComputer) return "My Computer";
  if (node == VirtualNode(CSIDL_CONTROLS)) return "Control Panel";
  if (node == VirtualNode(CSIDL_PRINTERS)) return "Printers";
  if (node == VirtualNode(CSIDL_BITBUCKET)) return "Recycle Bin";
  if (node == VirtualNode(CSIDL_NETWORK)) return "My Network Places";
  // The root has no last component, so filename() would give an empty name.
  if (node == "/") return "/";
  return std::filesystem::path(node).filename().string();
}

int ImageOf(const std::string& node) {
  if (node == kDesktop) return 34;
  if (node == kComputer) return 15;
  if (!IsFsNode(node)) return 17;
  // A path that no longer exists has no attributes and gets the same index as a plain file.
  return (AttributesOf(node) & SFGAO_FOLDER) ? 3 : 0;
}

// `node` is `root` or lies below it in the tree.
bool IsBelow(const std::string& node, const std::string& root) {
  // The desktop is the top of the tree, so every node lies below it.
  if (node == root || root == kDesktop) return true;
  // A virtual folder therefore lies below nothing but itself and the desktop, not below kComputer.
  if (!IsFsNode(node)) return false;
  if (root == kComputer) return true;
  if (!IsFsNode(root)) return false;
  // The added "/" keeps siblings apart: for root "/a/b" the first five characters must be "/a/b/",
  // which "/a/bc" fails. Root "/" needs its own case, as it would otherwise look for "//".
  return root == "/" || node.compare(0, root.size() + 1, root + "/") == 0;
}

// The text a recorded selection shows for a node: its path, else the node.
std::string RecordText(const std::string& node) {
  std::string path = PathOfNode(node);
  return path.empty() ? node : path;
}

// ---- the allocator and the desktop folder ----
class TTaskAllocator : public IMalloc {
 public:
  HRESULT QueryInterface(const IID& iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    // IUnknown is the one interface answered for; asking for IMalloc itself gives E_NOINTERFACE.
    if (!(iid == IID_IUnknown)) return E_NOINTERFACE;
    AddRef();
    *out = static_cast<IUnknown*>(this);
    return S_OK;
  }
  uint32_t AddRef() override { return ++FRefs; }
  // The process's allocator lives on; its count never ends it.
  uint32_t Release() override { return FRefs > 1 ? --FRefs : 1; }
  void Free(void* p) override { CoTaskMemFree(p); }

 private:
  std::atomic<uint32_t> FRefs{1};
};

class TDesktopFolder : public IShellFolder {
 public:
  HRESULT QueryInterface(const IID& iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!(iid == IID_IUnknown)) return E_NOINTERFACE;
    AddRef();
    *out = static_cast<IUnknown*>(this);
    return S_OK;
  }
  uint32_t AddRef() override { return ++FRefs; }
  // The single static folder is never deleted, so surplus releases stop at 1.
  uint32_t Release() override { return FRefs > 1 ? --FRefs : 1; }

  HRESULT ParseDisplayName(HWND, void*, const std::u16string& name, uint32_t* eaten, LPITEMIDLIST& pidl,
                           uint32_t* attributes) override {
    // Cleared first, so the caller sees null after any failure.
    pidl = nullptr;
    std::string text = WideToUtf8(name);
    std::string node;
    if (SameText(text, kComputerParseName)) {
      node = kComputer;
    } else {
      if (text.empty() || text[0] != '/') return E_INVALIDARG;
      node = NormalPath(text);
      struct stat st {};
      // A path has to exist to get an item, whether it is a file or a folder.
      if (::stat(node.c_str(), &st) != 0) return HRESULT_FILE_NOT_FOUND;
    }
    // Counted in UTF-16 units of the name as passed in, not in bytes of the converted text; the
    // whole name is taken.
    if (eaten) *eaten = static_cast<uint32_t>(name.size());
    // On entry the caller's mask says which flags it asks about; on return only those the item has
    // are left.
    if (attributes) *attributes &= AttributesOf(node);
    pidl = NewItem(node);
    return S_OK;
  }

  HRESULT GetAttributesOf(uint32_t count, const LPCITEMIDLIST* pidls, uint32_t& inOut) override {
    if (count > 0 && !pidls) return E_INVALIDARG;
    for (uint32_t i = 0; i < count; ++i) {
      if (!pidls[i]) return E_INVALIDARG;
      // The flags left at the end are those shared by all the items. With a count of 0 the mask
      // stays as it came, and a null item stops the loop with the mask already narrowed by the
      // items before it.
      inOut &= AttributesOf(pidls[i]->Node);
    }
    return S_OK;
  }

 private:
  std::atomic<uint32_t> FRefs{1};
};

// ---- the browser ----
struct Browser {
  // Borrowed from the caller of SHBrowseForFolderA, who keeps it alive for the length of that
  // call.
  BROWSEINFOA* Info = nullptr;
  std::string Root;
  // A node, not a path; this is what OK returns.
  std::string Selection;
  HWND Window = nullptr;
  HWND Ok = nullptr;
  HWND Status = nullptr;
  // Set by BrowserProc on OK, Cancel or close; Chosen has a meaning only once this is set.
  bool Ended = false;
  bool Chosen = false;
  bool Selected = false;  // a selection was made since the browser opened
  TBrowseRecord Record;
};

void Notify(Browser& b, const std::string& node) {
  // Stored before the callback runs, so that a callback which sends another selection message has
  // the last word; nothing here overwrites it afterwards.
  b.Selection = node;
  b.Selected = true;
  b.Record.Selections.push_back(RecordText(node));
  if (b.Info->lpfn) {
    // The item lives only as long as the callback runs; a callback that wants to keep it must
    // clone it.
    LPITEMIDLIST item = NewItem(node);
    b.Info->lpfn(b.Window, BFFM_SELCHANGED, reinterpret_cast<LPARAM>(item), b.Info->lParam);
    ILFree(item);
  }
}

// Selects a node when the tree shows it; False when it does not.
bool Select(Browser& b, const std::string& node) {
  // BrowserProc passes an empty node for text that is not an absolute path, and it is refused
  // here. A refused node leaves the old selection in place and the callback uncalled.
  if (node.empty() || !IsBelow(node, b.Root)) return false;
  uint32_t a = AttributesOf(node);
  if (a == 0) return false;
  // Plain files can be selected only when the caller asked for them.
  if (IsFsNode(node) && !(a & SFGAO_FOLDER) && !(b.Info->ulFlags & BIF_BROWSEINCLUDEFILES)) return false;
  Notify(b, node);
  return true;
}

LRESULT BrowserProc(Browser& b, HWND window, UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case BFFM_SETSTATUSTEXTA: {
      std::string text = lParam ? reinterpret_cast<const char*>(lParam) : "";
      // Recorded even when the browser has no status line to show the text in.
      b.Record.Messages.push_back(TBrowseMessage{msg, wParam, lParam, text});
      if (b.Status) SetWindowTextA(b.Status, text);
      return 0;
    }
    case BFFM_ENABLEOK:
      b.Record.Messages.push_back(TBrowseMessage{msg, wParam, lParam, ""});
      // Play checks this state before it presses OK.
      EnableWindow(b.Ok, lParam != 0);
      return 0;
    case BFFM_SETSELECTIONA:
    case BFFM_SETSELECTIONW: {
      std::string node;
      // A nonzero wParam means lParam points to text, narrow or UTF-16 by message; zero means it
      // is an item list.
      if (wParam) {
        std::string text = msg == BFFM_SETSELECTIONA
                               ? std::string(lParam ? reinterpret_cast<const char*>(lParam) : "")
                               : WideToUtf8(lParam ? reinterpret_cast<const char16_t*>(lParam) : u"");
        if (!text.empty() && text[0] == '/') node = NormalPath(text);
        b.Record.Messages.push_back(TBrowseMessage{msg, wParam, lParam, text});
      } else {
        if (lParam) node = reinterpret_cast<LPCITEMIDLIST>(lParam)->Node;
        b.Record.Messages.push_back(TBrowseMessage{msg, wParam, lParam, RecordText(node)});
      }
      // The result is dropped: a refused selection still shows among the messages, but not among
      // the selections.
      Select(b, node);
      return 0;
    }
    case WM_COMMAND:
      if (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL) {
        // Only marks the end. SHBrowseForFolderA still needs the window and destroys it itself.
        b.Ended = true;
        b.Chosen = LOWORD(wParam) == IDOK;
      }
      return 0;
    case WM_CLOSE:
      b.Ended = true;
      b.Chosen = false;
      return 0;
    default:
      return DefWindowProc(window, msg, wParam, lParam);
  }
}

// Dialog units to pixels, scaled from the classic browser to `size`.
RECT Place(const RECT& size, int32_t l, int32_t t, int32_t w, int32_t h) {
  // Positions are given for the classic size and stretched by the ratio of the two sizes. With a
  // classic width of 424 and a new one of 530, 40 pixels become 40 * 530 / 424 = 50. Multiplying
  // first keeps the integer division from losing the ratio.
  RECT classic = BrowserSize(0);
  auto sx = [&](int32_t du) { return DialogUnitsToPixelsX(du) * size.right / classic.right; };
  auto sy = [&](int32_t du) { return DialogUnitsToPixelsY(du) * size.bottom / classic.bottom; };
  return RECT{sx(l), sy(t), sx(l) + sx(w), sy(t) + sy(h)};
}

HWND Child(HWND parent, const char* cls, const std::u16string& text, int32_t id, const RECT& r, DWORD style = 0) {
  return CreateWindowEx(0, cls, text, WS_CHILD | WS_VISIBLE | style, r.left, r.top, r.right - r.left,
                        r.bottom - r.top, parent, id);
}

// False means the action could not be carried out; the caller counts it as a script error and goes
// on.
bool Play(Browser& b, const TBrowseAction& a) {
  switch (a.Kind) {
    case TBrowseActionKind::SelectPath:
      return !a.Path.empty() && a.Path[0] == '/' && Select(b, NormalPath(a.Path));
    case TBrowseActionKind::SelectSpecial: {
      std::string node;
      return SUCCEEDED(NodeOfCsidl(a.Csidl, node)) && Select(b, node);
    }
    case TBrowseActionKind::Ok:
      // The command is sent straight to the window, which would obey it even with the button
      // disabled, so the state is tested here as a user would meet it.
      if (!IsWindowEnabled(b.Ok)) return false;
      SendMessage(b.Window, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), reinterpret_cast<LPARAM>(b.Ok));
      return true;
    case TBrowseActionKind::Cancel:
      SendMessage(b.Window, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED),
                  reinterpret_cast<LPARAM>(GetDlgItem(b.Window, IDCANCEL)));
      return true;
    case TBrowseActionKind::Close:
      SendMessage(b.Window, WM_SYSCOMMAND, SC_CLOSE, 0);
      return true;
    case TBrowseActionKind::Click: {
      HWND c = GetDlgItem(b.Window, a.Id);
      // A control that is absent, hidden or disabled cannot be clicked.
      if (!c || !IsWindowVisible(c) || !IsWindowEnabled(c)) return false;
      SendMessage(b.Window, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(a.Id), BN_CLICKED),
                  reinterpret_cast<LPARAM>(c));
      return true;
    }
    case TBrowseActionKind::Inspect:
      if (a.Check) a.Check(b.Window);
      return true;
  }
  return false;
}

}  // namespace

// ---- item lists ------------------------------------------------------------------------------------
LPITEMIDLIST ILClone(LPCITEMIDLIST pidl) { return pidl ? NewItem(pidl->Node) : nullptr; }

void ILFree(LPITEMIDLIST pidl) { CoTaskMemFree(pidl); }

void CoTaskMemFree(void* p) {
  if (!p) return;
  auto* item = static_cast<ITEMIDLIST*>(p);
  {
    State& s = S();
    std::lock_guard<std::mutex> guard(s.Lock);
    // The pointer is looked up by address before anything is read through it, and one not in the
    // set is ignored. Looking up and removing in one step under the lock lets only one of two
    // threads freeing the same item go on to delete it.
    if (s.Live.erase(item) == 0) return;
  }
  delete item;
}

bool ILIsEqual(LPCITEMIDLIST a, LPCITEMIDLIST b) {
  // Two null lists are equal; a null and a real one are not.
  if (!a || !b) return a == b;
  return a->Node == b->Node;
}

// Includes the items callers still hold, so a count that grows across balanced calls points to a
// missing ILFree.
size_t LiveItemListCount() {
  State& s = S();
  std::lock_guard<std::mutex> guard(s.Lock);
  return s.Live.size();
}

HRESULT SHGetSpecialFolderLocation(HWND, int csidl, LPITEMIDLIST& pidl) {
  pidl = nullptr;
  std::string node;
  HRESULT hr = NodeOfCsidl(csidl, node);
  if (FAILED(hr)) return hr;
  pidl = NewItem(node);
  return S_OK;
}

BOOL SHGetPathFromIDListA(LPCITEMIDLIST pidl, std::string& path) {
  // False for virtual folders without a path, such as kComputer; the desktop does give one.
  path = pidl ? PathOfNode(pidl->Node) : "";
  return !path.empty();
}

HRESULT SHGetMalloc(IMalloc*& malloc) {
  static auto* allocator = new TTaskAllocator;
  // The static pointer keeps the first reference, so the first caller brings the count to 2 and a
  // matching Release takes it back to 1.
  allocator->AddRef();
  malloc = allocator;
  return S_OK;
}

HRESULT SHGetDesktopFolder(IShellFolder*& folder) {
  static auto* desktop = new TDesktopFolder;
  desktop->AddRef();
  folder = desktop;
  return S_OK;
}

// ---- the browser -----------------------------------------------------------------------------------
void QueueBrowse(std::vector<TBrowseAction> actions) {
  State& s = S();
  std::lock_guard<std::mutex> guard(s.Lock);
  s.Scripts.push_back(std::move(actions));
}

std::vector<TBrowseRecord> BrowseRecords() {
  State& s = S();
  std::lock_guard<std::mutex> guard(s.Lock);
  return s.Records;
}

void ClearBrowses() {
  State& s = S();
  std::lock_guard<std::mutex> guard(s.Lock);
  // Live items are left alone, since they belong to whoever holds them.
  s.Scripts.clear();
  s.Records.clear();
}

RECT BrowserSize(UINT flags) {
  int32_t w = DialogUnitsToPixelsX(212);
  int32_t h = DialogUnitsToPixelsY(188);
  if (flags & BIF_NEWDIALOGSTYLE) {
    w = w * 5 / 4;
    h = h * 5 / 4;
  }
  return RECT{0, 0, w, h};
}

LPITEMIDLIST SHBrowseForFolderA(BROWSEINFOA& bi) {
  std::vector<TBrowseAction> script;
  {
    State& s = S();
    std::lock_guard<std::mutex> guard(s.Lock);
    // Without a queued script the browser still opens and notifies, then is cancelled below.
    if (!s.Scripts.empty()) {
      script = std::move(s.Scripts.front());
      s.Scripts.pop_front();
    }
  }
  auto b = std::make_shared<Browser>();
  b->Info = &bi;
  b->Root = bi.pidlRoot ? bi.pidlRoot->Node : kDesktop;
  b->Selection = b->Root;
  b->Record.Owner = bi.hwndOwner;
  b->Record.Instruction = bi.lpszTitle ? bi.lpszTitle : "";
  b->Record.Flags = bi.ulFlags;

  RECT size = BrowserSize(bi.ulFlags);
  // The window procedure holds only a weak reference, so the window does not keep the Browser
  // alive; a message that comes after it is gone goes to DefWindowProc.
  std::weak_ptr<Browser> weak = b;
  b->Window = CreateWindowEx(0, "#32770", u"Browse For Folder", 0, 100, 100, size.right, size.bottom, nullptr, 0,
                             [weak](HWND w, UINT msg, WPARAM wp, LPARAM lp) -> LRESULT {
                               auto browser = weak.lock();
                               return browser ? BrowserProc(*browser, w, msg, wp, lp) : DefWindowProc(w, msg, wp, lp);
                             });
  HWND window = b->Window;
  Child(window, "Static", AnsiToWide(b->Record.Instruction), IDC_BROWSE_TITLE, Place(size, 7, 4, 198, 20));
  if (bi.ulFlags & BIF_STATUSTEXT)
    b->Status = Child(window, "Static", u"", IDC_BROWSE_STATUS, Place(size, 7, 27, 160, 12));
  if (bi.ulFlags & BIF_EDITBOX) Child(window, "Edit", u"", IDC_BROWSE_EDIT, Place(size, 7, 27, 198, 12), WS_TABSTOP);
  Child(window, "SysTreeView32", u"", IDC_BROWSE_TREE, Place(size, 7, 42, 198, 118), WS_TABSTOP);
  b->Ok = Child(window, "Button", u"OK", IDOK, Place(size, 100, 166, 50, 14), WS_TABSTOP | BS_DEFPUSHBUTTON);
  Child(window, "Button", u"Cancel", IDCANCEL, Place(size, 154, 166, 50, 14), WS_TABSTOP);

  // Comes before the first selection so that the callback can choose its own starting folder; the
  // root is announced next only if nothing was selected.
  if (bi.lpfn) bi.lpfn(window, BFFM_INITIALIZED, 0, bi.lParam);
  if (!b->Ended && IsWindow(window) && !b->Selected) Notify(*b, b->Root);
  if (!b->Ended && IsWindow(window)) {
    ShowWindow(window, SW_SHOW);
    // Read after the callback has run, so a caption or position it changed is what gets recorded.
    b->Record.Caption = GetWindowTextW(window);
    GetWindowRect(window, b->Record.Rect);
  }
  for (const TBrowseAction& a : script) {
    // Any action or callback may end the browser or destroy its window, so both are tested before
    // each step; the actions left over are skipped without counting as errors.
    if (b->Ended || !IsWindow(window)) break;
    if (!Play(*b, a)) ++b->Record.ScriptErrors;
  }
  // A script that runs out without ending the browser counts as Cancel, so the call cannot hang
  // waiting for input.
  if (!b->Ended && IsWindow(window))
    SendMessage(window, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED),
                reinterpret_cast<LPARAM>(GetDlgItem(window, IDCANCEL)));
  // A window destroyed without OK or Cancel leaves Ended false and so gives no choice.
  bool chosen = b->Ended && b->Chosen;
  if (IsWindow(window)) DestroyWindow(window);

  LPITEMIDLIST result = nullptr;
  if (chosen) {
    result = NewItem(b->Selection);
    b->Record.Chosen = true;
    b->Record.ChosenPath = PathOfNode(b->Selection);
    if (bi.pszDisplayName) {
      // Leaves room for the closing zero: with a MAX_PATH of 260, at most 259 characters are
      // copied. The caller's buffer must hold MAX_PATH characters.
      std::string name = DisplayNameOf(b->Selection).substr(0, MAX_PATH - 1);
      name.copy(bi.pszDisplayName, name.size());
      bi.pszDisplayName[name.size()] = '\0';
    }
    bi.iImage = ImageOf(b->Selection);
  }
  State& s = S();
  std::lock_guard<std::mutex> guard(s.Lock);
  // Moved out last, when nothing reads the record any more. Cancelled browsers are recorded too,
  // and the caller owns the returned item.
  s.Records.push_back(std::move(b->Record));
  return result;
}

}  // namespace qz::platform
