// Window hooks of a thread: SetWindowsHookEx installs a hook procedure in
// the calling thread's chain of its kind, newest first; CallNextHookEx hands
// a call on to the hook after the given one; UnhookWindowsHookEx removes one.
//
// Only the call-window-procedure kind (WH_CALLWNDPROC) exists here:
// SendMessage runs the thread's chain (CallWndProcHooks) with code HC_ACTION
// before the window's procedure gets the message, and lParam points to a
// CWPSTRUCT describing it. Each thread has its own chains; hooks of other
// threads never see the message. A hook removed while a chain runs is
// skipped from then on.
#pragma once

#include <cstdint>

#include "platform/forms/Messages.h"

namespace qz::platform {

using HHOOK = void*;
using HINSTANCE = void*;
// A hook procedure: code, wParam and lParam of the call.
using HOOKPROC = LRESULT (*)(int code, WPARAM wParam, LPARAM lParam);

constexpr int WH_CALLWNDPROC = 4;
constexpr int HC_ACTION = 0;
constexpr DWORD ERROR_INVALID_HOOK_HANDLE = 1404;

// What a WH_CALLWNDPROC hook receives through lParam.
struct CWPSTRUCT {
  LPARAM lParam = 0;
  WPARAM wParam = 0;
  UINT message = 0;
  HWND hwnd = nullptr;
};

// A new hook of kind `idHook` at the head of thread `threadId`'s chain;
// threadId 0 or another thread than the caller's, an unknown kind or a null
// procedure give null (ERROR_INVALID_PARAMETER). `module` is not used.
HHOOK SetWindowsHookEx(int idHook, HOOKPROC proc, HINSTANCE module, DWORD threadId);
// Calls the hook after `hook` in its chain and returns its result; 0 at the
// end of the chain and for a hook no longer in it.
LRESULT CallNextHookEx(HHOOK hook, int code, WPARAM wParam, LPARAM lParam);
// Removes the hook; False (ERROR_INVALID_HOOK_HANDLE) for a handle that is
// no hook of the calling thread.
BOOL UnhookWindowsHookEx(HHOOK hook);

// Runs the calling thread's WH_CALLWNDPROC chain for a message about to be
// sent (SendMessage calls it); nothing when the chain is empty.
void CallWndProcHooks(HWND window, UINT msg, WPARAM wParam, LPARAM lParam);
// The number of hooks in the calling thread's chain of that kind.
size_t HookCount(int idHook);

}  // namespace qz::platform
