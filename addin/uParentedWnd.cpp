#include "addin/uParentedWnd.h"

#include "platform/win/Processes.h"
#include "platform/win/WinWindows.h"

namespace qz {

std::vector<platform::TForm*>* ParentedForms = nullptr;
platform::HHOOK WindowHook = nullptr;

platform::LRESULT CallWndProcHook(int Code, platform::WPARAM wParam, platform::LPARAM lParam) {
  const platform::LRESULT result = platform::CallNextHookEx(WindowHook, Code, wParam, lParam);
  if (Code != platform::HC_ACTION || !ParentedForms || !lParam) return result;
  const auto* call = reinterpret_cast<const platform::CWPSTRUCT*>(lParam);
  if (call->message != platform::WM_DESTROY && call->message != platform::WM_CLOSE) return result;
  // Walked from the end so that freeing a form (which may close windows and
  // come back here) leaves the entries still to visit in place; each form
  // leaves the list before it is freed, so WM_CLOSE followed by WM_DESTROY
  // frees it once.
  for (size_t i = ParentedForms->size(); i-- > 0;) {
    if (i >= ParentedForms->size()) continue;
    platform::TForm* form = (*ParentedForms)[i];
    if (form->GetParentWindow() != call->hwnd) continue;
    ParentedForms->erase(ParentedForms->begin() + static_cast<std::ptrdiff_t>(i));
    delete form;
  }
  return result;
}

void InitParentedWnd() {
  if (ParentedForms) return;
  ParentedForms = new std::vector<platform::TForm*>;
  WindowHook = platform::SetWindowsHookEx(platform::WH_CALLWNDPROC, &CallWndProcHook, nullptr,
                                          platform::GetCurrentThreadId());
}

void DoneParentedWnd() {
  if (WindowHook) platform::UnhookWindowsHookEx(WindowHook);
  WindowHook = nullptr;
  delete ParentedForms;
  ParentedForms = nullptr;
}

}  // namespace qz
