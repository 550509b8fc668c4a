// Windows of the user interface beyond the bare message windows of
// platform/forms/Messages.h: each window here has a class name, a caption,
// a rectangle, a parent, a control id, a style and its enabled, visible and
// focused state, and a window procedure that can be replaced (subclassing).
//
// A window made by CreateWindowEx is a message window (AllocateHWnd) whose
// messages go to its current procedure; SendMessage and PostMessage of
// Messages.h reach it as any other. A window made elsewhere (a control of
// the forms layer) can be placed inside one of these with PlaceChildWindow:
// it then has a parent, an id and a rectangle here, and nothing else
// changes for it.
//
// Rectangles of top-level windows are in screen coordinates, those of child
// windows in their parent's client coordinates; a window has no frame, so
// its client area is its whole rectangle. The screen is that of the forms
// layer, 1024 x 768 pixels.
//
// Everything runs on the windows' UI thread, as SendMessage requires.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/forms/Messages.h"
#include "platform/win/Processes.h"  // SW_HIDE, SW_SHOW
#include "platform/win/WinTypes.h"

namespace qz::platform {

struct RECT {
  int32_t left = 0;
  int32_t top = 0;
  int32_t right = 0;
  int32_t bottom = 0;
  bool operator==(const RECT&) const = default;
};

struct POINT {
  int32_t x = 0;
  int32_t y = 0;
  bool operator==(const POINT&) const = default;
};

// A window procedure of this layer.
using WNDPROC = std::function<LRESULT(HWND window, UINT msg, WPARAM wParam, LPARAM lParam)>;

constexpr UINT WM_DESTROY = 0x0002;
constexpr UINT WM_SETFOCUS = 0x0007;
constexpr UINT WM_KILLFOCUS = 0x0008;
constexpr UINT WM_ENABLE = 0x000A;
constexpr UINT WM_SHOWWINDOW = 0x0018;
constexpr UINT WM_NCDESTROY = 0x0082;
constexpr UINT WM_SYSCOMMAND = 0x0112;
constexpr WPARAM SC_CLOSE = 0xF060;

constexpr DWORD WS_CHILD = 0x40000000;
constexpr DWORD WS_VISIBLE = 0x10000000;
constexpr DWORD WS_DISABLED = 0x08000000;
constexpr DWORD WS_TABSTOP = 0x00010000;
constexpr DWORD BS_PUSHBUTTON = 0x0;
constexpr DWORD BS_DEFPUSHBUTTON = 0x1;

constexpr UINT SWP_NOSIZE = 0x0001;
constexpr UINT SWP_NOMOVE = 0x0002;
constexpr UINT SWP_NOZORDER = 0x0004;
constexpr UINT SWP_NOACTIVATE = 0x0010;

constexpr int SM_CXSCREEN = 0;
constexpr int SM_CYSCREEN = 1;

// The high and low words of a message parameter; a command's wParam.
constexpr WORD LOWORD(uintptr_t v) { return static_cast<WORD>(v & 0xFFFF); }
constexpr WORD HIWORD(uintptr_t v) { return static_cast<WORD>((v >> 16) & 0xFFFF); }
constexpr WPARAM MAKEWPARAM(WORD low, WORD high) {
  return static_cast<WPARAM>(low) | (static_cast<WPARAM>(high) << 16);
}

// A new window of the calling thread; `proc` null gives DefWindowProc. The
// rectangle is (x, y, width, height) as described above. Null
// (ERROR_INVALID_WINDOW_HANDLE) when `parent` is given and is no window.
HWND CreateWindowEx(DWORD exStyle, const std::string& className, const std::u16string& caption, DWORD style,
                    int32_t x, int32_t y, int32_t width, int32_t height, HWND parent, int32_t id,
                    WNDPROC proc = nullptr);
// Sends WM_DESTROY to the window, destroys its child windows (those made
// elsewhere are only let go), sends WM_NCDESTROY and removes the window.
// False (ERROR_INVALID_WINDOW_HANDLE) for a window that is not one of these.
BOOL DestroyWindow(HWND window);
// What a window does with a message it leaves alone: WM_SYSCOMMAND SC_CLOSE
// sends WM_CLOSE, WM_CLOSE destroys the window; everything else gives 0.
LRESULT DefWindowProc(HWND window, UINT msg, WPARAM wParam, LPARAM lParam);

// Puts `proc` in place of the window's procedure and returns the one it
// replaces (null, ERROR_INVALID_WINDOW_HANDLE, for a window that is not one
// of these). The replaced procedure is called with CallWindowProc.
WNDPROC SubclassWindow(HWND window, WNDPROC proc);
LRESULT CallWindowProc(const WNDPROC& proc, HWND window, UINT msg, WPARAM wParam, LPARAM lParam);

// Places a window made elsewhere inside `parent` with control id `id` and
// rectangle (x, y, width, height). False when either is no live window.
BOOL PlaceChildWindow(HWND child, HWND parent, int32_t id, int32_t x, int32_t y, int32_t width, int32_t height);

// Null when the window has no parent or is not one of these.
HWND GetParent(HWND window);
// The live child window of `parent` with that id, or null.
HWND GetDlgItem(HWND parent, int32_t id);
// 0 for a window that is not one of these.
int32_t GetDlgCtrlID(HWND window);
// "" for a window that is not one of these.
std::string GetClassName(HWND window);
DWORD GetWindowStyle(HWND window);
// The child windows in creation order.
std::vector<HWND> GetChildWindows(HWND parent);

// Captions: W as they are, A through the Windows code page.
std::u16string GetWindowTextW(HWND window);
std::string GetWindowTextA(HWND window);
BOOL SetWindowTextW(HWND window, const std::u16string& text);
BOOL SetWindowTextA(HWND window, const std::string& text);

// The rectangle in screen coordinates; False for a window that is not one of these.
BOOL GetWindowRect(HWND window, RECT& rect);
// (0, 0, width, height).
BOOL GetClientRect(HWND window, RECT& rect);
// Moves and sizes as the SWP_ flags allow; x and y as for CreateWindowEx.
BOOL SetWindowPos(HWND window, HWND insertAfter, int32_t x, int32_t y, int32_t width, int32_t height, UINT flags);
// Client coordinates of `window` to the screen and back.
BOOL ClientToScreen(HWND window, POINT& point);
BOOL ScreenToClient(HWND window, POINT& point);

// Sends WM_ENABLE when the state changes; the result is whether it was disabled before.
BOOL EnableWindow(HWND window, BOOL enable);
BOOL IsWindowEnabled(HWND window);
// SW_HIDE hides, anything else shows; WM_SHOWWINDOW is sent on a change.
// The result is whether it was visible before.
BOOL ShowWindow(HWND window, int cmd);
BOOL IsWindowVisible(HWND window);

// The calling thread's focus: the previous window gets WM_KILLFOCUS, the
// new one WM_SETFOCUS. The result is the previous focus.
HWND SetFocus(HWND window);
HWND GetFocus();

// SM_CXSCREEN and SM_CYSCREEN; 0 for any other index.
int GetSystemMetrics(int index);

// ---- a thread's top-level windows ------------------------------------------------
// The callback of EnumThreadWindows: False stops the walk.
using WNDENUMPROC = std::function<BOOL(HWND window)>;
// Calls `proc` for each live top-level window (no parent) that `threadId`
// made with CreateWindowEx, in creation order. False when `proc` stopped it.
BOOL EnumThreadWindows(DWORD threadId, const WNDENUMPROC& proc);
// The caption in the Windows code page, cut to maxCount - 1 bytes and
// terminated; the number of bytes copied (0 for no window or no buffer).
int GetWindowTextA(HWND window, char* buffer, int maxCount);

}  // namespace qz::platform

