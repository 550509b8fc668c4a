/*
 * Keeps the registered help viewers in one process-wide list and offers each help request to them
 * in registration order until one takes it. The Show functions pass a callback to
 * FirstUnderstanding, which works on a snapshot of the list, so the manager's lock is not held
 * while a viewer answers. The HTML Help binding is separate state under its own lock: HtmlHelp
 * reaches the library only after LoadHtmlHelp has succeeded, and UnloadHtmlHelp returns it to the
 * untried state.
 */
#include "platform/forms/HelpManager.h"

#include <mutex>
#include <utility>
#include <vector>

#include "platform/dynlib/DynLib.h"

namespace qz::platform {

const IID IID_ICustomHelpViewer = {0xB0FC9366, 0x5F0E, 0x11D3, {0xA3, 0xB9, 0x00, 0xC0, 0x4F, 0x79, 0xAD, 0x3A}};
const IID IID_IExtendedHelpViewer = {0xB0FC9364, 0x5F0E, 0x11D3, {0xA3, 0xB9, 0x00, 0xC0, 0x4F, 0x79, 0xAD, 0x3A}};
const IID IID_IWinHelpTester = {0xB0FC9354, 0x5F0E, 0x11D3, {0xA3, 0xB9, 0x00, 0xC0, 0x4F, 0x79, 0xAD, 0x3A}};
const IID IID_IHelpManager = {0x6B0CDB05, 0xC30D, 0x11D3, {0x80, 0xF5, 0x00, 0xC0, 0x4F, 0x79, 0xAD, 0x3A}};

namespace {

// The manager lives as long as the process; its own references are not counted.
class THelpManager final : public IHelpManager {
 public:
  HRESULT QueryInterface(const IID& iid, void** out) override {
    if (!out) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IHelpManager) {
      *out = static_cast<IHelpManager*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // AddRef and Release answer constants that never reach 0, so unbalanced calls cannot destroy the
  // manager.
  uint32_t AddRef() override { return 2; }
  uint32_t Release() override { return 1; }
  HWND GetHandle() override { return nullptr; }
  std::string GetHelpFile() override { return ApplicationHelpFile(); }
  void Release(int32_t ViewerID) override {
    // Declared outside the locked block so that the manager's reference is dropped after the lock
    // is left. If it was the last one, the viewer's destructor may call back into the manager,
    // which would deadlock on this non-recursive mutex. An unknown id leaves it empty and changes
    // nothing.
    ComPtr<ICustomHelpViewer> gone;
    {
      std::lock_guard<std::mutex> lock(FLock);
      for (auto it = FViewers.begin(); it != FViewers.end(); ++it)
        if (it->first == ViewerID) {
          gone = std::move(it->second);
          FViewers.erase(it);
          break;
        }
    }
  }

  int32_t Add(ICustomHelpViewer* viewer) {
    std::lock_guard<std::mutex> lock(FLock);
    // Ids only count up and are not reused: after viewers 1, 2 and 3 register and 2 leaves, the
    // next one gets 4 and the order is 1, 3, 4.
    FViewers.emplace_back(++FLastId, ComPtr<ICustomHelpViewer>(viewer));
    return FLastId;
  }
  int32_t Count() {
    std::lock_guard<std::mutex> lock(FLock);
    return static_cast<int32_t>(FViewers.size());
  }
  // Copies the list together with a reference to each viewer, so one that leaves during a request
  // stays alive until the snapshot is gone.
  std::vector<ComPtr<ICustomHelpViewer>> Viewers() {
    std::lock_guard<std::mutex> lock(FLock);
    std::vector<ComPtr<ICustomHelpViewer>> all;
    for (auto& v : FViewers) all.push_back(v.second);
    return all;
  }

 private:
  std::mutex FLock;
  int32_t FLastId = 0;
  std::vector<std::pair<int32_t, ComPtr<ICustomHelpViewer>>> FViewers;
};

THelpManager& Manager() {
  static THelpManager* manager = new THelpManager;  // lives to the process's end
  return *manager;
}

// After a load attempt, Module and HtmlHelpA are either both set or both null; Tried tells a
// failed attempt from none at all.
struct THtmlHelpBinding {
  std::mutex Lock;
  bool Tried = false;
  HMODULE Module = nullptr;
  using Proc = HWND (*)(HWND, const char*, uint32_t, uintptr_t);
  Proc HtmlHelpA = nullptr;
};

THtmlHelpBinding& Binding() {
  static THtmlHelpBinding* binding = new THtmlHelpBinding;
  return *binding;
}

// The callback must carry out the request itself before it returns true, because the search stops
// there. With no viewers the answer is false.
template <class F>
bool FirstUnderstanding(F f) {
  for (const ComPtr<ICustomHelpViewer>& v : Manager().Viewers())
    if (f(v.Get())) return true;
  return false;
}

}  // namespace

std::string& ApplicationHelpFile() {
  static std::string* file = new std::string;
  return *file;
}

int32_t RegisterViewer(ICustomHelpViewer* Viewer, IHelpManager*& Manager_) {
  // Cleared first, so a null viewer leaves the caller with a null manager and id 0, which no
  // viewer ever gets.
  Manager_ = nullptr;
  if (!Viewer) return 0;
  const int32_t id = Manager().Add(Viewer);
  Manager_ = &Manager();
  // Called last and without the lock: the viewer is already listed and Manager_ is set, so it may
  // use the manager or even give its id back from inside NotifyID.
  Viewer->NotifyID(id);
  return id;
}

int32_t RegisteredViewerCount() { return Manager().Count(); }

ComPtr<IWinHelpTester>& WinHelpTester() {
  static ComPtr<IWinHelpTester>* tester = new ComPtr<IWinHelpTester>;
  return *tester;
}

bool ShowHelpKeyword(const std::string& Keyword) {
  return FirstUnderstanding([&](ICustomHelpViewer* v) {
    // Only a positive answer counts as understanding; 0 or a negative number passes the keyword to
    // the next viewer.
    if (v->UnderstandsKeyword(Keyword) <= 0) return false;
    v->ShowHelp(Keyword);
    return true;
  });
}

bool ShowTopic(const std::string& Topic) {
  return FirstUnderstanding([&](ICustomHelpViewer* v) {
    // Topics need the extended interface; a viewer without it is passed over.
    const auto ext = QueryAs<IExtendedHelpViewer>(v, IID_IExtendedHelpViewer);
    if (!ext || !ext->UnderstandsTopic(Topic)) return false;
    ext->DisplayTopic(Topic);
    return true;
  });
}

bool ShowContext(int32_t ContextID) {
  // Copied once, so that all viewers are asked about the same file even if one of them changes the
  // application's setting meanwhile.
  const std::string file = ApplicationHelpFile();
  return FirstUnderstanding([&](ICustomHelpViewer* v) {
    const auto ext = QueryAs<IExtendedHelpViewer>(v, IID_IExtendedHelpViewer);
    if (!ext || !ext->UnderstandsContext(ContextID, file)) return false;
    ext->DisplayHelpByContext(ContextID, file);
    return true;
  });
}

bool ShowTableOfContents() {
  return FirstUnderstanding([](ICustomHelpViewer* v) {
    v->ShowTableOfContents();
    return true;
  });
}

bool LoadHtmlHelp() {
  THtmlHelpBinding& b = Binding();
  std::lock_guard<std::mutex> lock(b.Lock);
  if (b.Tried) return b.HtmlHelpA != nullptr;
  // Set before the attempt, so a failure is remembered too and later calls do not search for the
  // library again.
  b.Tried = true;
  b.Module = LoadLibrary("hhctrl.ocx");
  if (b.Module) b.HtmlHelpA = reinterpret_cast<THtmlHelpBinding::Proc>(GetProcAddress(b.Module, "HtmlHelpA"));
  // A library without the entry point is of no use and is let go at once.
  if (!b.HtmlHelpA && b.Module) {
    FreeLibrary(b.Module);
    b.Module = nullptr;
  }
  return b.HtmlHelpA != nullptr;
}

void UnloadHtmlHelp() {
  THtmlHelpBinding& b = Binding();
  std::lock_guard<std::mutex> lock(b.Lock);
  if (b.Module) FreeLibrary(b.Module);
  b.Module = nullptr;
  b.HtmlHelpA = nullptr;
  // Lets the next LoadHtmlHelp make a fresh attempt, also after an earlier failure.
  b.Tried = false;
}

uintptr_t HtmlHelp(HWND Caller, const char* File, uint32_t Command, uintptr_t Data) {
  // Only the pointer is read under the lock; the call runs outside it, so help code that comes
  // back into the binding does not deadlock.
  THtmlHelpBinding::Proc proc;
  {
    THtmlHelpBinding& b = Binding();
    std::lock_guard<std::mutex> lock(b.Lock);
    proc = b.HtmlHelpA;
  }
  if (!proc) return 0;
  return reinterpret_cast<uintptr_t>(proc(Caller, File, Command, Data));
}

}  // namespace qz::platform
