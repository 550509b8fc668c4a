/*
 * Keeps a table of window records beside the message windows of the forms layer and answers
 * queries about captions, rectangles, styles and parents from it. One process-wide table under one
 * lock holds the records, while the focus is kept per thread. A message arrives at the handler
 * CreateWindowEx installs, which looks up the window's current procedure and runs it with the lock
 * released. Functions that change state follow the same order: update the record under the lock,
 * leave it, then send the message. The lock is not recursive, so a procedure calling back into
 * this layer would otherwise block on it.
 */
#include "platform/win/WinWindows.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

#include "platform/win/CodePage.h"

namespace qz::platform {

namespace {

// One record per window. For a window with Own false the record holds only its placement: it has
// no procedure here, and dropping the record does not end the window.
struct WinInfo {
  bool Own = true;  // made by CreateWindowEx (else a window made elsewhere, placed here)
  std::string ClassName;
  std::u16string Caption;
  DWORD Style = 0;
  RECT Rect;  // screen for top-level windows, parent client otherwise
  HWND Parent = nullptr;
  int32_t Id = 0;
  bool Enabled = true;
  bool Visible = false;
  bool Destroying = false;
  WNDPROC Proc;
  std::vector<HWND> Children;
  DWORD ThreadId = 0;  // the thread that made it
  uint64_t Seq = 0;    // creation order
};

struct State {
  std::mutex Lock;  // never held while a window procedure runs
  std::map<HWND, WinInfo> Windows;
  uint64_t NextSeq = 0;
};

// Allocated once and never deleted, so the table can still be used while static objects are
// destroyed at process exit.
State& S() {
  static State* s = new State;
  return *s;
}

thread_local HWND tFocus = nullptr;

// The screen of the forms layer (Screen()).
constexpr int32_t kScreenWidth = 1024;
constexpr int32_t kScreenHeight = 768;

// The entry of a window of this layer that is still alive, or null. Lock held.
WinInfo* Find(State& s, HWND window) {
  // A miss also sets the last error, so callers can simply return. The pointer is good only while
  // the lock is held, since another thread could erase the record afterwards.
  auto it = s.Windows.find(window);
  if (it == s.Windows.end()) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  return &it->second;
}

// The screen position of the client origin of `window` (0,0 for none). Lock held.
POINT Origin(State& s, HWND window) {
  POINT p;
  // Adds up the offsets along the parent chain: a child at (10, 20) in a top-level window at (100,
  // 50) has its origin at (110, 70). A parent without a record ends the walk.
  for (HWND w = window; w;) {
    auto it = s.Windows.find(w);
    if (it == s.Windows.end()) break;
    p.x += it->second.Rect.left;
    p.y += it->second.Rect.top;
    w = it->second.Parent;
  }
  return p;
}

// Takes the child out of the parent's list only; the child's own Parent field is left to the
// caller. A null or vanished parent is ignored.
void Detach(State& s, HWND child, HWND parent) {
  auto it = s.Windows.find(parent);
  if (it == s.Windows.end()) return;
  auto& c = it->second.Children;
  c.erase(std::remove(c.begin(), c.end(), child), c.end());
}

}  // namespace

HWND CreateWindowEx(DWORD, const std::string& className, const std::u16string& caption, DWORD style, int32_t x,
                    int32_t y, int32_t width, int32_t height, HWND parent, int32_t id, WNDPROC proc) {
  State& s = S();
  // Checked before the handle is allocated, so this failure has nothing to release.
  if (parent) {
    std::lock_guard<std::mutex> guard(s.Lock);
    if (!Find(s, parent)) return nullptr;
  }
  // The handler needs its own handle, which is known only after AllocateHWnd returns; the shared
  // cell hands it over later. A message arriving before the record is stored finds no entry and is
  // dropped.
  auto cell = std::make_shared<HWND>(nullptr);
  HWND h = AllocateHWnd([cell](TMessage& m) {
    WNDPROC p;
    {
      State& st = S();
      std::lock_guard<std::mutex> guard(st.Lock);
      auto it = st.Windows.find(*cell);
      if (it == st.Windows.end()) return;
      // Copied rather than referenced, so the procedure stays alive while it runs even if it
      // subclasses or destroys its own window.
      p = it->second.Proc;
    }
    m.Result = p ? p(*cell, m.Msg, m.WParam, m.LParam) : DefWindowProc(*cell, m.Msg, m.WParam, m.LParam);
  });
  *cell = h;
  std::lock_guard<std::mutex> guard(s.Lock);
  WinInfo info;
  info.ClassName = className;
  info.Caption = caption;
  info.Style = style;
  info.Rect = RECT{x, y, x + width, y + height};
  info.Parent = parent;
  info.Id = id;
  // Enabled and Visible are the live state from here on; these two bits of Style are not updated
  // later.
  info.Enabled = (style & WS_DISABLED) == 0;
  info.Visible = (style & WS_VISIBLE) != 0;
  info.Proc = std::move(proc);
  info.ThreadId = GetCurrentThreadId();
  info.Seq = ++s.NextSeq;
  s.Windows[h] = std::move(info);
  if (parent) s.Windows[parent].Children.push_back(h);
  return h;
}

BOOL DestroyWindow(HWND window) {
  State& s = S();
  std::vector<HWND> children;
  {
    std::lock_guard<std::mutex> guard(s.Lock);
    WinInfo* w = Find(s, window);
    if (!w || !w->Own) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return false;
    }
    // A procedure that calls DestroyWindow again while handling WM_DESTROY ends here, so the
    // teardown runs once.
    if (w->Destroying) return true;
    w->Destroying = true;
  }
  SendMessage(window, WM_DESTROY, 0, 0);
  {
    std::lock_guard<std::mutex> guard(s.Lock);
    // Read after WM_DESTROY, so children added or removed by its handler are accounted for. It is
    // a copy because destroying a child removes it from the original list.
    children = s.Windows[window].Children;
  }
  for (HWND c : children) {
    bool own;
    {
      std::lock_guard<std::mutex> guard(s.Lock);
      auto it = s.Windows.find(c);
      // The handler of an earlier sibling may already have destroyed this one.
      if (it == s.Windows.end()) continue;
      own = it->second.Own;
      if (!own) s.Windows.erase(it);
    }
    if (own) DestroyWindow(c);
    if (tFocus == c) tFocus = nullptr;
  }
  SendMessage(window, WM_NCDESTROY, 0, 0);
  WNDPROC dying;  // destroyed after the lock is left
  {
    std::lock_guard<std::mutex> guard(s.Lock);
    auto it = s.Windows.find(window);
    if (it != s.Windows.end()) {
      Detach(s, window, it->second.Parent);
      // Moved out because destroying the objects a procedure has captured may run code that calls
      // back into this layer, which would block on the lock.
      dying = std::move(it->second.Proc);
      s.Windows.erase(it);
    }
  }
  if (tFocus == window) tFocus = nullptr;
  // Comes last, as WM_NCDESTROY still needs a live handle to reach the procedure.
  DeallocateHWnd(window);
  return true;
}

LRESULT DefWindowProc(HWND window, UINT msg, WPARAM wParam, LPARAM) {
  // The low four bits of wParam are masked off, so 0xF063 counts as SC_CLOSE too. WM_CLOSE is
  // sent, not acted on directly, so that the window's own procedure can refuse to close.
  if (msg == WM_SYSCOMMAND && (wParam & 0xFFF0) == SC_CLOSE) return SendMessage(window, WM_CLOSE, 0, 0);
  if (msg == WM_CLOSE) DestroyWindow(window);
  return 0;
}

WNDPROC SubclassWindow(HWND window, WNDPROC proc) {
  State& s = S();
  WNDPROC old;
  std::lock_guard<std::mutex> guard(s.Lock);
  WinInfo* w = Find(s, window);
  if (!w || !w->Own) return nullptr;
  old = std::move(w->Proc);
  w->Proc = std::move(proc);
  // An empty procedure is handed back as DefWindowProc, so a null result always means failure.
  if (!old) old = DefWindowProc;
  return old;
}

LRESULT CallWindowProc(const WNDPROC& proc, HWND window, UINT msg, WPARAM wParam, LPARAM lParam) {
  return proc ? proc(window, msg, wParam, lParam) : DefWindowProc(window, msg, wParam, lParam);
}

BOOL PlaceChildWindow(HWND child, HWND parent, int32_t id, int32_t x, int32_t y, int32_t width, int32_t height) {
  if (!IsWindow(child)) return false;
  State& s = S();
  std::lock_guard<std::mutex> guard(s.Lock);
  if (!Find(s, parent)) return false;
  // Looked up without Find, because a child with no record is normal here and must not set the
  // last error.
  auto it = s.Windows.find(child);
  if (it != s.Windows.end()) {
    // A window placed again leaves its old parent first, so it is never listed twice. Within the
    // same parent it moves to the end of the list.
    Detach(s, child, it->second.Parent);
  } else {
    WinInfo info;
    info.Own = false;
    info.Visible = true;
    it = s.Windows.emplace(child, std::move(info)).first;
  }
  it->second.Parent = parent;
  it->second.Id = id;
  it->second.Style |= WS_CHILD;
  it->second.Rect = RECT{x, y, x + width, y + height};
  s.Windows[parent].Children.push_back(child);
  return true;
}

HWND GetParent(HWND window) {
  State& s = S();
  std::lock_guard<std::mutex> guard(s.Lock);
  WinInfo* w = Find(s, window);
  return w ? w->Parent : nullptr;
}

HWND GetDlgItem(HWND parent, int32_t id) {
  // If several children share an id, the first in the list wins.
  for (HWND c : GetChildWindows(parent))
    if (GetDlgCtrlID(c) == id) return c;
  return nullptr;
}

int32_t GetDlgCtrlID(HWND window) {
  State& s = S();
  std::lock_guard<std::mutex> guard(s.Lock);
  WinInfo* w = Find(s, window);
  return w ? w->Id : 0;
}

std::string GetClassName(HWND window) {
  State& s = S();
  std::lock_guard<std::mutex> guard(s.Lock);
  WinInfo* w = Find(s, window);
  return w ? w->ClassName : std::string();
}

DWORD GetWindowStyle(HWND window) {
  State& s = S();
  std::lock_guard<std::mutex> guard(s.Lock);
  WinInfo* w = Find(s, window);
  if (!w) return 0;
  // The creation-time bits are replaced by the live state: a window created with WS_VISIBLE and
  // then hidden reports the style without it.
  return (w->Style & ~(WS_VISIBLE | WS_DISABLED)) | (w->Visible ? WS_VISIBLE : 0) | (w->Enabled ? 0 : WS_DISABLED);
}

std::vector<HWND> GetChildWindows(HWND parent) {
  State& s = S();
  std::vector<HWND> children;
  {
    std::lock_guard<std::mutex> guard(s.Lock);
    WinInfo* w = Find(s, parent);
    if (w) children = w->Children;
  }
  // A control of the forms layer placed here may be gone already.
  children.erase(std::remove_if(children.begin(), children.end(), [](HWND c) { return !IsWindow(c); }),
                 children.end());
  return children;
}

std::u16string GetWindowTextW(HWND window) {
  State& s = S();
  std::lock_guard<std::mutex> guard(s.Lock);
  WinInfo* w = Find(s, window);
  return w ? w->Caption : std::u16string();
}

std::string GetWindowTextA(HWND window) { return WideToAnsi(GetWindowTextW(window)); }

BOOL SetWindowTextW(HWND window, const std::u16string& text) {
  State& s = S();
  std::lock_guard<std::mutex> guard(s.Lock);
  WinInfo* w = Find(s, window);
  if (!w) return false;
  w->Caption = text;
  return true;
}

BOOL SetWindowTextA(HWND window, const std::string& text) { return SetWindowTextW(window, AnsiToWide(text)); }

BOOL GetWindowRect(HWND window, RECT& rect) {
  State& s = S();
  std::lock_guard<std::mutex> guard(s.Lock);
  WinInfo* w = Find(s, window);
  if (!w) return false;
  // Starts from the parent because Rect already contains the window's own offset; starting from
  // the window would count it twice.
  POINT o = Origin(s, w->Parent);
  rect = RECT{w->Rect.left + o.x, w->Rect.top + o.y, w->Rect.right + o.x, w->Rect.bottom + o.y};
  return true;
}

BOOL GetClientRect(HWND window, RECT& rect) {
  State& s = S();
  std::lock_guard<std::mutex> guard(s.Lock);
  WinInfo* w = Find(s, window);
  if (!w) return false;
  rect = RECT{0, 0, w->Rect.right - w->Rect.left, w->Rect.bottom - w->Rect.top};
  return true;
}

BOOL SetWindowPos(HWND window, HWND, int32_t x, int32_t y, int32_t width, int32_t height, UINT flags) {
  State& s = S();
  std::lock_guard<std::mutex> guard(s.Lock);
  WinInfo* w = Find(s, window);
  if (!w) return false;
  RECT r = w->Rect;
  if (!(flags & SWP_NOMOVE)) {
    // The far edges shift before left and top are overwritten, which keeps the size: {10, 20, 110,
    // 70} moved to (30, 25) becomes {30, 25, 130, 75}. The sizing step below then measures from
    // the new corner.
    r.right += x - r.left;
    r.bottom += y - r.top;
    r.left = x;
    r.top = y;
  }
  if (!(flags & SWP_NOSIZE)) {
    r.right = r.left + width;
    r.bottom = r.top + height;
  }
  w->Rect = r;
  return true;
}

BOOL ClientToScreen(HWND window, POINT& point) {
  State& s = S();
  std::lock_guard<std::mutex> guard(s.Lock);
  if (!Find(s, window)) return false;
  POINT o = Origin(s, window);
  point.x += o.x;
  point.y += o.y;
  return true;
}

BOOL ScreenToClient(HWND window, POINT& point) {
  State& s = S();
  std::lock_guard<std::mutex> guard(s.Lock);
  if (!Find(s, window)) return false;
  POINT o = Origin(s, window);
  point.x -= o.x;
  point.y -= o.y;
  return true;
}

BOOL EnableWindow(HWND window, BOOL enable) {
  State& s = S();
  bool was;
  {
    std::lock_guard<std::mutex> guard(s.Lock);
    WinInfo* w = Find(s, window);
    if (!w) return false;
    was = w->Enabled;
    w->Enabled = enable;
  }
  // Setting the state it already has sends nothing.
  if (was != enable) SendMessage(window, WM_ENABLE, enable ? 1 : 0, 0);
  return !was;
}

BOOL IsWindowEnabled(HWND window) {
  State& s = S();
  std::lock_guard<std::mutex> guard(s.Lock);
  WinInfo* w = Find(s, window);
  return w && w->Enabled;
}

BOOL ShowWindow(HWND window, int cmd) {
  State& s = S();
  bool was;
  bool now = cmd != SW_HIDE;
  {
    std::lock_guard<std::mutex> guard(s.Lock);
    WinInfo* w = Find(s, window);
    if (!w) return false;
    was = w->Visible;
    w->Visible = now;
  }
  if (was != now) SendMessage(window, WM_SHOWWINDOW, now ? 1 : 0, 0);
  return was;
}

BOOL IsWindowVisible(HWND window) {
  State& s = S();
  std::lock_guard<std::mutex> guard(s.Lock);
  WinInfo* w = Find(s, window);
  return w && w->Visible;
}

HWND SetFocus(HWND window) {
  HWND previous = tFocus;
  if (window == previous) return previous;
  if (window && !IsWindow(window)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  // Set before the messages go out, so a handler that calls GetFocus already sees the new window.
  // A null window just clears the focus.
  tFocus = window;
  if (previous && IsWindow(previous))
    SendMessage(previous, WM_KILLFOCUS, reinterpret_cast<WPARAM>(window), 0);
  if (window) SendMessage(window, WM_SETFOCUS, reinterpret_cast<WPARAM>(previous), 0);
  return previous;
}

HWND GetFocus() {
  // DestroyWindow clears only the focus of the thread it runs on, and a forms control can vanish
  // without it, so a stale handle is dropped here.
  if (tFocus && !IsWindow(tFocus)) tFocus = nullptr;
  return tFocus;
}

int GetSystemMetrics(int index) {
  if (index == SM_CXSCREEN) return kScreenWidth;
  if (index == SM_CYSCREEN) return kScreenHeight;
  return 0;
}

BOOL EnumThreadWindows(DWORD threadId, const WNDENUMPROC& proc) {
  std::vector<std::pair<uint64_t, HWND>> tops;
  {
    State& s = S();
    std::lock_guard<std::mutex> guard(s.Lock);
    for (const auto& [h, info] : s.Windows)
      if (!info.Parent && info.Own && info.ThreadId == threadId && !info.Destroying) tops.emplace_back(info.Seq, h);
  }
  // The map is ordered by handle, so the creation numbers restore the order. They are unique, so
  // the handle never decides.
  std::sort(tops.begin(), tops.end());
  // Works on a snapshot without the lock, so `proc` may create or destroy windows. Those destroyed
  // meanwhile are skipped and new ones are not visited.
  for (const auto& [seq, h] : tops)
    if (IsWindow(h) && !proc(h)) return false;
  return true;
}

int GetWindowTextA(HWND window, char* buffer, int maxCount) {
  if (!buffer || maxCount <= 0) return 0;
  const std::string text = GetWindowTextA(window);
  // Leaves room for the terminator: with maxCount 5, a 10-byte caption yields 4 bytes and a zero,
  // and the result is 4.
  const size_t n = std::min(text.size(), static_cast<size_t>(maxCount - 1));
  text.copy(buffer, n);
  buffer[n] = 0;
  return static_cast<int>(n);
}

}  // namespace qz::platform
