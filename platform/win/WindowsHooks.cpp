#include "platform/win/WindowsHooks.h"

#include <algorithm>
#include <atomic>
#include <vector>

#include "platform/win/Processes.h"
#include "platform/win/WinTypes.h"

namespace qz::platform {

namespace {

struct Hook {
  uintptr_t Id = 0;
  int Kind = 0;
  HOOKPROC Proc = nullptr;
};

// The calling thread's hooks of every kind, newest first.
thread_local std::vector<Hook> tHooks;
std::atomic<uintptr_t> gNextId{0};

HHOOK HandleOf(uintptr_t id) { return reinterpret_cast<HHOOK>(id); }

// The first hook of `kind` at or after position `from`, or null.
const Hook* NextOfKind(size_t from, int kind) {
  for (size_t i = from; i < tHooks.size(); ++i)
    if (tHooks[i].Kind == kind) return &tHooks[i];
  return nullptr;
}

// Calls a hook with the chain left free to change under it.
LRESULT Call(const Hook* hook, int code, WPARAM wParam, LPARAM lParam) {
  if (!hook) return 0;
  const HOOKPROC proc = hook->Proc;
  return proc(code, wParam, lParam);
}

}  // namespace

HHOOK SetWindowsHookEx(int idHook, HOOKPROC proc, HINSTANCE, DWORD threadId) {
  if (idHook != WH_CALLWNDPROC || !proc || threadId != GetCurrentThreadId()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const uintptr_t id = ++gNextId;
  tHooks.insert(tHooks.begin(), Hook{id, idHook, proc});
  return HandleOf(id);
}

LRESULT CallNextHookEx(HHOOK hook, int code, WPARAM wParam, LPARAM lParam) {
  const auto it = std::find_if(tHooks.begin(), tHooks.end(), [&](const Hook& h) { return HandleOf(h.Id) == hook; });
  if (it == tHooks.end()) return 0;
  const size_t at = static_cast<size_t>(it - tHooks.begin());
  return Call(NextOfKind(at + 1, it->Kind), code, wParam, lParam);
}

BOOL UnhookWindowsHookEx(HHOOK hook) {
  const auto it = std::find_if(tHooks.begin(), tHooks.end(), [&](const Hook& h) { return HandleOf(h.Id) == hook; });
  if (it == tHooks.end()) {
    SetLastError(ERROR_INVALID_HOOK_HANDLE);
    return false;
  }
  tHooks.erase(it);
  return true;
}

void CallWndProcHooks(HWND window, UINT msg, WPARAM wParam, LPARAM lParam) {
  const Hook* head = NextOfKind(0, WH_CALLWNDPROC);
  if (!head) return;
  CWPSTRUCT call;
  call.lParam = lParam;
  call.wParam = wParam;
  call.message = msg;
  call.hwnd = window;
  // wParam is nonzero when the message came from another thread; SendMessage
  // here only reaches windows of the calling thread.
  Call(head, HC_ACTION, 0, reinterpret_cast<LPARAM>(&call));
}

size_t HookCount(int idHook) {
  return static_cast<size_t>(std::count_if(tHooks.begin(), tHooks.end(), [&](const Hook& h) { return h.Kind == idHook; }));
}

}  // namespace qz::platform
