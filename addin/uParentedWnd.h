// Forms that live as long as a window of someone else: the module keeps a
// list of such forms (ParentedForms) and, on the thread that loaded it, a
// call-window-procedure hook (WindowHook) that watches every window
// procedure call of that thread. When a window is closed or destroyed, the
// hook frees each listed form whose parent window is that window and takes
// it off the list.
//
// Nothing in the add-in lists a form today, so the hook only passes the
// messages on.
#pragma once

#include <vector>

#include "platform/forms/Forms.h"
#include "platform/win/WindowsHooks.h"

namespace qz {

// The forms freed with their parent window (not owned by the list: the hook
// frees them); null while the module is not loaded.
extern std::vector<platform::TForm*>* ParentedForms;
// The hook on the loading thread; null while the module is not loaded.
extern platform::HHOOK WindowHook;

// The hook procedure: hands the call on first, then for an action call of
// WM_CLOSE or WM_DESTROY frees, last to first, each listed form whose
// parent window is the message's window. Returns what the next hook gave.
platform::LRESULT CallWndProcHook(int Code, platform::WPARAM wParam, platform::LPARAM lParam);

// Module load: an empty ParentedForms and WindowHook on the calling thread
// (once; a second call does nothing).
void InitParentedWnd();
// Module unload, on the thread that loaded it: removes WindowHook and frees
// the list (the forms still on it are left alone).
void DoneParentedWnd();

}  // namespace qz
