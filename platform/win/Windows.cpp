/*
 * Keeps a process-wide list of windows with their class names and captions, and answers lookups
 * from it. Registration and withdrawal change the list under gLock; a lookup holds the lock only
 * while it copies the list. An entry is live only as long as IsWindow accepts its handle.
 */
#include "platform/win/Windows.h"

#include <mutex>
#include <vector>

namespace qz::platform {

namespace {

struct Entry {
  HWND Window;
  std::string ClassName;
  std::string Caption;
};

std::mutex gLock;
// Allocated on first use and not freed, so the list still exists while static objects are being
// destroyed.
std::vector<Entry>& Entries() {
  static auto* v = new std::vector<Entry>;
  return *v;
}

bool SameText(const std::string& a, const char* b) {
  std::string bs(b);
  if (a.size() != bs.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = bs[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

}  // namespace

void RegisterTopLevelWindow(HWND window, const std::string& className, const std::string& caption) {
  std::lock_guard<std::mutex> g(gLock);
  auto& e = Entries();
  // Entries of windows that are gone, and the window's earlier entry, leave.
  for (auto it = e.begin(); it != e.end();) it = it->Window == window || !IsWindow(it->Window) ? e.erase(it) : it + 1;
  e.push_back(Entry{window, className, caption});
}

void UnregisterTopLevelWindow(HWND window) {
  std::lock_guard<std::mutex> g(gLock);
  auto& e = Entries();
  for (auto it = e.begin(); it != e.end(); ++it)
    if (it->Window == window) {
      // Stopping here is enough, and the erased iterator is not used again: registration drops a
      // window's earlier entry, so a handle occurs at most once.
      e.erase(it);
      return;
    }
}

HWND FindWindow(const char* className, const char* windowName) {
  std::vector<Entry> copy;
  {
    std::lock_guard<std::mutex> g(gLock);
    copy = Entries();
  }
  // Walked backwards because new entries are appended.
  for (auto it = copy.rbegin(); it != copy.rend(); ++it) {
    if (className && !SameText(it->ClassName, className)) continue;
    if (windowName && !SameText(it->Caption, windowName)) continue;
    if (!IsWindow(it->Window)) continue;
    return it->Window;
  }
  return nullptr;
}

}  // namespace qz::platform
