#include "platform/win/Bitmaps.h"

#include <map>
#include <mutex>

#include "platform/rtl/Classes.h"

namespace qz::platform {

namespace {

struct Picture {
  std::string Module;
  std::string Name;
  int32_t Width = 0;
  int32_t Height = 0;
};

struct State {
  std::mutex Lock;
  std::vector<Picture> Pictures;
  std::map<HBITMAP, Picture> Objects;
  HBITMAP Next = 0x100;
};

State& S() {
  static State* s = new State;
  return *s;
}

// Lock held.
Picture* FindPicture(State& s, const std::string& module, const std::string& name) {
  for (Picture& p : s.Pictures)
    if (SameText(p.Module, module) && SameText(p.Name, name)) return &p;
  return nullptr;
}

}  // namespace

void RegisterModuleBitmap(const std::string& module, const std::string& name, int32_t width, int32_t height) {
  State& s = S();
  std::lock_guard<std::mutex> guard(s.Lock);
  if (Picture* p = FindPicture(s, module, name)) {
    p->Width = width;
    p->Height = height;
    return;
  }
  s.Pictures.push_back(Picture{module, name, width, height});
}

void ClearModuleBitmaps(const std::string& module) {
  State& s = S();
  std::lock_guard<std::mutex> guard(s.Lock);
  std::erase_if(s.Pictures, [&module](const Picture& p) { return SameText(p.Module, module); });
}

std::vector<std::string> ModuleBitmapNames(const std::string& module) {
  State& s = S();
  std::lock_guard<std::mutex> guard(s.Lock);
  std::vector<std::string> names;
  for (const Picture& p : s.Pictures)
    if (SameText(p.Module, module)) names.push_back(p.Name);
  return names;
}

bool HasModuleBitmap(const std::string& module, const std::string& name) {
  State& s = S();
  std::lock_guard<std::mutex> guard(s.Lock);
  return FindPicture(s, module, name) != nullptr;
}

HBITMAP LoadBitmap(const std::string& module, const std::string& name) {
  State& s = S();
  std::lock_guard<std::mutex> guard(s.Lock);
  Picture* p = FindPicture(s, module, name);
  if (!p) {
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return 0;
  }
  HBITMAP h = s.Next++;
  s.Objects[h] = *p;
  return h;
}

BOOL GetBitmapSize(HBITMAP bitmap, int32_t& width, int32_t& height) {
  State& s = S();
  std::lock_guard<std::mutex> guard(s.Lock);
  auto it = s.Objects.find(bitmap);
  if (it == s.Objects.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  width = it->second.Width;
  height = it->second.Height;
  return true;
}

std::string GetBitmapName(HBITMAP bitmap) {
  State& s = S();
  std::lock_guard<std::mutex> guard(s.Lock);
  auto it = s.Objects.find(bitmap);
  return it == s.Objects.end() ? std::string() : it->second.Name;
}

BOOL DeleteObject(HBITMAP bitmap) {
  State& s = S();
  std::lock_guard<std::mutex> guard(s.Lock);
  if (s.Objects.erase(bitmap) == 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  return true;
}

size_t LiveBitmapCount() {
  State& s = S();
  std::lock_guard<std::mutex> guard(s.Lock);
  return s.Objects.size();
}

}  // namespace qz::platform
