/*
 * Connects the add-in to Outlook's life cycle. OnConnection stores the host object, finds its
 * window, runs the add-in's start-up and attaches the event sinks; OnStartupComplete adds the
 * one-second timer whose ticks start the automatic runs. OnBeginShutdown ends a run, saves and
 * logs off, and OnDisconnection drops timer, sinks and host object. These calls report S_OK even
 * when a step throws, so a failure here doesn't reach Outlook as an error. InitAddinUnit gives the
 * COM server the type library and the factory that makes the object, and DoneAddinUnit undoes this
 * after freeing the dialogs.
 */
#include "addin/uAddin.h"

#include <atomic>

#include "addin/FreeBusyUnit.h"
#include "addin/fPropertyPage.h"

#include "base/GlobalLockUnit.h"
#include "base/StringUnit.h"
#include "platform/forms/FormFactory.h"
#include "platform/registry/Registry.h"
#include "platform/rtl/DateUtils.h"
#include "platform/win/FileVersions.h"
#include "platform/win/WinWindows.h"
#include "sync/ItemsListUnit.h"
#include "sync/SettingsUnit.h"
#include "sync/SyncControlUnit.h"

namespace qz {

using platform::HRESULT;
using platform::S_OK;
using platform::TObject;
using platform::Variant;

namespace {

constexpr const char* kAppPathsKey = "Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\OUTLOOK.EXE";
// The library's own identifier (the type library of the module).
// {5C1E0F52-6F0B-4C7E-9B8A-2D4E7A31C6B0}
constexpr platform::GUID kLibId = {0x5C1E0F52, 0x6F0B, 0x4C7E, {0x9B, 0x8A, 0x2D, 0x4E, 0x7A, 0x31, 0xC6, 0xB0}};
// Set while the server holds the factory from InitAddinUnit, so a repeated call makes no second
// one; DoneAddinUnit clears it.
bool FactoryMade = false;

// A caption is read as Outlook's window procedure gives it: at most 255 characters.
constexpr int kCaptionBuffer = 256;

// Step 4 of the connection: the first top-level window of this thread is the
// fallback, the first one whose trimmed caption contains "Outlook" wins.
void FindOutlookWindow() {
  // A handle left from an earlier connection may belong to a destroyed window and would block the
  // fallback below. One that still exists is kept unless a caption matches.
  if (OutlookWindow && !platform::IsWindow(OutlookWindow)) OutlookWindow = nullptr;
  // Sees the calling thread's windows alone, so this must run on Outlook's thread. With windows
  // captioned "Reminder" and then "Inbox - Outlook", the first becomes the fallback, the second
  // replaces it, and returning false ends the search.
  platform::EnumThreadWindows(platform::GetCurrentThreadId(), [](platform::HWND window) -> platform::BOOL {
    char caption[kCaptionBuffer];
    platform::GetWindowTextA(window, caption, kCaptionBuffer);
    if (!OutlookWindow) OutlookWindow = window;
    if (Trim(caption).find("Outlook") != std::string::npos) {
      OutlookWindow = window;
      return false;
    }
    return true;
  });
}

void Log(const char* text) {
  if (GlobalSettings.Logging) AddinLog(text);
}

// Drops whatever f throws, and with it the rest of f's statements. Steps that must run regardless
// of each other therefore need a Swallow each.
template <class F>
void Swallow(F&& f) {
  try {
    f();
  } catch (...) {
  }
}

}  // namespace

// These ids are the add-in's identity outside the module: the factory registers the class id and
// QueryExtra answers to the interface id. Changing one breaks existing registrations and callers.
const platform::CLSID CLASS_NorvaneCalendaring = {0xA30175FA, 0x68A4, 0x4D8D, {0x8D, 0x49, 0x3E, 0xD2, 0xAB, 0x48, 0x81, 0xAE}};
const platform::IID IID_INorvaneCalendaring = {0x7F239832, 0x3F61, 0x4989, {0x9A, 0xAA, 0x35, 0x50, 0x79, 0x03, 0xC9, 0xE2}};

const platform::TTypeLibrary& QZOutlookTypeLibrary() {
  using platform::TTypeLibEntry;
  // Has static storage because InitAddinUnit hands the server its address, not a copy.
  static const platform::TTypeLibrary lib = {
      "QZOutlook",
      kLibId,
      1,
      0,
      "QZOutlook Library",
      {
          {TTypeLibEntry::tkDispInterface, "INorvaneCalendaring", IID_INorvaneCalendaring,
           "Dispatch interface for Norvane Calendaring Object"},
          {TTypeLibEntry::tkCoClass, "NorvaneCalendaring", CLASS_NorvaneCalendaring, "Norvane Calendaring Object"},
          {TTypeLibEntry::tkDispInterface, "IToolsOptionsPage", IID_IToolsOptionsPage, ""},
          {TTypeLibEntry::tkCoClass, "ToolsOptionsPage", CLASS_ToolsOptionsPage, ""},
          {TTypeLibEntry::tkDispInterface, "IMyFreeBusySupport", IID_IMyFreeBusySupport, "Dispatch interface for MyFreeBusySupport Object"},
          {TTypeLibEntry::tkCoClass, "MyFreeBusySupport", CLASS_FreeBusySupport, "MyFreeBusySupport Object"},
      }};
  return lib;
}

// The object connected last. Disconnecting or destroying an object clears this only if it still
// points to that object, so an old one can't unset its successor.
TNorvaneCalendaring* AddinObject = nullptr;
// Must be cleared before InitAddinUnit runs to have an effect; the type library is then still set,
// but no factory is made.
bool CreateAddinFactory = true;

// ---- IDTExtensibility2 ------------------------------------------------------------------
// The interface as a part of the object: references go to the object.
class TNorvaneCalendaring::TExtensibility : public platform::outlook::IDTExtensibility2 {
 public:
  explicit TExtensibility(TNorvaneCalendaring& owner) : FOwner(owner) {}
  HRESULT QueryInterface(const platform::IID& iid, void** out) override { return FOwner.QueryInterface(iid, out); }
  uint32_t AddRef() override { return FOwner.AddRef(); }
  uint32_t Release() override { return FOwner.Release(); }
  HRESULT OnConnection(platform::IDispatch* Application, int32_t ConnectMode, platform::IDispatch* AddInInst,
                       Variant& Custom) override {
    return FOwner.OnConnection(Application, ConnectMode, AddInInst, Custom);
  }
  HRESULT OnDisconnection(int32_t RemoveMode, Variant& Custom) override {
    return FOwner.OnDisconnection(RemoveMode, Custom);
  }
  HRESULT OnAddInsUpdate(Variant& Custom) override { return FOwner.OnAddInsUpdate(Custom); }
  HRESULT OnStartupComplete(Variant& Custom) override { return FOwner.OnStartupComplete(Custom); }
  HRESULT OnBeginShutdown(Variant& Custom) override { return FOwner.OnBeginShutdown(Custom); }

 private:
  // A plain reference, not a counted one: the owner holds this part through FExtensibility, and a
  // counted reference back would keep both alive for good.
  TNorvaneCalendaring& FOwner;
};

TNorvaneCalendaring::TNorvaneCalendaring() : FExtensibility(std::make_unique<TExtensibility>(*this)) {}

void TNorvaneCalendaring::AfterConstruction() {
  ExplorerWrappers.clear();
  AccountMenuButtons.clear();
  Inspectors.reset();
  Explorers.reset();
  Application.reset();
  Timer.reset();
}

// Covers an object released without OnDisconnection. The exception has to stop here, since one
// leaving a destructor ends the process.
TNorvaneCalendaring::~TNorvaneCalendaring() {
  Swallow([&] { ReleaseConnection(); });
  if (AddinObject == this) AddinObject = nullptr;
}

const platform::DispatchTable& TNorvaneCalendaring::Table() const {
  static const platform::DispatchTable table;  // INorvaneCalendaring declares no members
  return table;
}

// The reference is taken before the pointer is handed out, and the caller must release it. Both
// interfaces share this object's count, as the extensibility part forwards to it. Another id gives
// null and takes no reference.
void* TNorvaneCalendaring::QueryExtra(const platform::IID& iid) {
  if (iid == platform::outlook::IID_IDTExtensibility2) {
    AddRef();
    return static_cast<platform::outlook::IDTExtensibility2*>(FExtensibility.get());
  }
  if (iid == IID_INorvaneCalendaring) {
    AddRef();
    return static_cast<platform::IDispatch*>(this);
  }
  return nullptr;
}

// Runs on disconnection and again from the destructor, when the pointers are already empty. The
// timer goes first so that no tick meets a half-released connection, and each later step has its
// own Swallow so that one failure doesn't leave the others undone.
void TNorvaneCalendaring::ReleaseConnection() {
  Timer.reset();
  Swallow([&] { Inspectors.reset(); });
  Swallow([&] { Explorers.reset(); });
  Swallow([&] { ReleaseToolbar(); });
  Swallow([&] { Application.reset(); });
}

HRESULT TNorvaneCalendaring::OnConnection(platform::IDispatch* App, int32_t, platform::IDispatch*, Variant&) {
  Swallow([&] {
    AddinObject = this;
    AddinToolbar = this;
    TickCount = 0;
    InContextUpdate = false;
    DialButton.reset();
    OutlookVersion = GetOutlookVersion();
    // Host object and window must be in place before InitializeAddin, which logs on to Outlook and
    // loads the settings. The sinks below are built from the same object.
    HostOutlook = Variant(App);
    FindOutlookWindow();
    InitializeAddin();

    Application = std::make_unique<TOutlookApplication>(HostOutlook);
    Application->OnOptionsPagesAdd = [](TObject*, const TDispRef&) {};

    Variant inspectors = HostOutlook.Get("Inspectors");
    Inspectors = std::make_unique<TOutlookInspectors>(inspectors);
    auto newInspector = [](TObject*, const TDispRef&) {};
    Inspectors->OnNewInspector = newInspector;
    const int32_t inspectorCount = inspectors.Get("Count").ToInt();
    for (int32_t i = 1; i <= inspectorCount; ++i)
      newInspector(Inspectors.get(), inspectors.Call("Item", {Variant(i)}).ToDispatch());

    Variant explorers = HostOutlook.Get("Explorers");
    Explorers = std::make_unique<TOutlookExplorers>(explorers);
    // The handler captures this, so the sink must not outlive the object; ReleaseConnection sees
    // to that.
    Explorers->OnNewExplorer = [this](TObject* Sender, const TDispRef& Explorer) { NewExplorer(Sender, Explorer); };
    // Explorers that are already open raise no event, so they are passed to the handler by hand.
    // Outlook's collections count from 1: with two open, items 1 and 2 are taken.
    const int32_t explorerCount = explorers.Get("Count").ToInt();
    for (int32_t i = 1; i <= explorerCount; ++i)
      NewExplorer(Explorers.get(), explorers.Call("Item", {Variant(i)}).ToDispatch());

    Log("AddIn OnConnection complete");
  });
  return S_OK;
}

HRESULT TNorvaneCalendaring::OnDisconnection(int32_t, Variant&) {
  // A worker's run ends before the add-in lets Outlook go: unloaded without
  // a shutdown, the module may be unloaded under it. The stop is lifted again
  // afterwards, so a later connection in this process can still run.
  const bool stopping = std::atomic_ref<bool>(GlobalSettings.StopRequested).load();
  Swallow([&] { StopSynchronization(); });
  // The timer and the sinks go with the connection: a tick or an event after
  // it would reach an Outlook that let the add-in go.
  Swallow([&] { ReleaseConnection(); });
  // What the sinks queued up to here reaches the disk.
  Swallow([&] { SaveChangedItemLists(); });
  // Puts back the value read on entry: false lets a later connection run, while a stop that was
  // already requested stays in force. The access is atomic because a worker thread may read the
  // flag.
  std::atomic_ref<bool>(GlobalSettings.StopRequested).store(stopping);
  HostOutlook = Variant();
  if (AddinObject == this) AddinObject = nullptr;
  return S_OK;
}

HRESULT TNorvaneCalendaring::OnAddInsUpdate(Variant&) { return S_OK; }

HRESULT TNorvaneCalendaring::OnStartupComplete(Variant&) {
  Swallow([&] {
    if (GlobalSettings.SynchronizeStartExit) StartSynchronization("");
    Timer = std::make_unique<platform::TTimer>();
    // Kept off until interval and handler are set, so no tick comes too early.
    Timer->SetEnabled(false);
    Timer->SetInterval(1000);
    Timer->OnTimer = [this](TObject* Sender) { TimerTick(Sender); };
    Timer->SetEnabled(true);
  });
  return S_OK;
}

HRESULT TNorvaneCalendaring::OnBeginShutdown(Variant&) {
  Swallow([&] {
    Log("AddIn BeginShutdown");
    FreeContentMessageForm();
    // The run has to end before SaveAndLogoff, or it would lose its Outlook session midway. Sinks
    // and timer stay until OnDisconnection.
    StopSynchronization();
    SaveAndLogoff();
    Log("AddIn BeginShutdown finished");
  });
  return S_OK;
}

void TNorvaneCalendaring::TimerTick(TObject*) {
  // Off during the work: a run on this thread can outlast the interval, and a tick must not enter
  // here again. The returns below leave just the lambda, so the timer is switched on again at the
  // end.
  if (Timer) Timer->SetEnabled(false);
  Swallow([&] {
    // Ticks 1 to 59 stop here; the 60th resets the count and goes on, so the schedule is checked
    // about once a minute.
    if (++TickCount < 60) return;
    TickCount = 0;
    if (!GlobalSettings.AutoSynchronize) return;
    const int32_t minutes = GlobalSettings.SynchronizeMinutes > 0 ? GlobalSettings.SynchronizeMinutes : 5;
    platform::TDateTime lastSync;
    {
      // A worker may be writing LastSync. It is copied so that the lock is free again before a run
      // starts.
      TGlobalLockGuard lock(lkGeneral);
      lastSync = GlobalSettings.LastSync;
    }
    // TDateTime counts days, hence the division by 86400 seconds: 5 minutes are 300 / 86400, about
    // 0.0035. After a run at 10:00, the first check later than 10:05 starts the next. The empty
    // filter limits the run to neither direction.
    if (platform::Now() > lastSync + minutes * 60.0 / 86400.0) StartSynchronization("");
  });
  if (Timer) Timer->SetEnabled(true);
}

// ---- version -----------------------------------------------------------------------------
std::string FileVersionText(const std::string& FileName, const std::string& Format) {
  platform::VS_FIXEDFILEINFO info;
  if (!platform::GetFileFixedVersion(FileName, info)) return "";
  // Each 32-bit half packs two 16-bit numbers, the higher first: 0x000C0004 gives 12 and 4.
  const uint32_t numbers[4] = {info.dwFileVersionMS >> 16, info.dwFileVersionMS & 0xFFFF,
                               info.dwFileVersionLS >> 16, info.dwFileVersionLS & 0xFFFF};
  std::string text;
  size_t next = 0;
  for (size_t i = 0; i < Format.size(); ++i) {
    // Takes the next number for each "%d". For version 12.0.4518.1014, "%d.%d" gives "12.0"; a
    // fifth "%d" would stay as text.
    if (Format[i] == '%' && i + 1 < Format.size() && Format[i + 1] == 'd' && next < 4) {
      text += std::to_string(numbers[next++]);
      ++i;
    } else {
      text += Format[i];
    }
  }
  return text;
}

int32_t GetOutlookVersion() {
  try {
    platform::TRegistry reg(platform::KEY_READ);
    reg.SetRootKey(platform::HKEY_LOCAL_MACHINE);
    if (!reg.OpenKeyReadOnly(kAppPathsKey)) return 0;
    const std::string path = reg.ReadString("Path");
    if (path.empty()) return 0;
    // The path is joined as it stands, so the registry value must end with a backslash. An
    // unreadable file gives an empty text and so 0; "12.0.4518.1014" gives 12.
    const std::string text = FileVersionText(path + "outlook.exe", "%d.%d.%d.%d");
    const std::string major = text.substr(0, text.find('.'));
    return major.empty() ? 0 : std::stoi(major);
  } catch (...) {
    return 0;
  }
}

std::function<void()>& FreeContentMessageFormHook() {
  // Empty until another unit assigns it through the returned reference; FreeContentMessageForm
  // then does nothing.
  static std::function<void()> hook;
  return hook;
}

void FreeContentMessageForm() {
  Swallow([] {
    if (FreeContentMessageFormHook()) FreeContentMessageFormHook()();
  });
}

// ---- factory ---------------------------------------------------------------------------------
void TNorvaneCalendaringFactory::UpdateRegistry(bool Register) {
  platform::TAutoObjectFactory::UpdateRegistry(Register);
  RegisterOutlookAddin(Register);
}

void InitAddinUnit() {
  platform::ComServer().SetTypeLib(&QZOutlookTypeLibrary());
  if (!CreateAddinFactory || FactoryMade) return;
  FactoryMade = true;
  // Not stored here because the server owns and frees it. Apartment threading keeps an object's
  // calls on the thread that made it, which the window search relies on.
  new TNorvaneCalendaringFactory(platform::ComServer(), &platform::CreateAutoObject<TNorvaneCalendaring>,
                                 CLASS_NorvaneCalendaring, "NorvaneCalendaring", "Norvane Calendaring Object",
                                 platform::TClassInstancing::ciMultiInstance,
                                 platform::TThreadingModel::tmApartment);
}

void DoneAddinUnit() {
  // The dialogs the start-up made (the About, Accounts, Account, Options,
  // progress and Dial dialogs among them) are freed here rather than with
  // each add-in object: a later connection in the same process uses them
  // again. Their classes go too, as their code leaves with the module.
  Swallow([] {
    platform::TApplication& app = platform::Application();
    // Deleting a component takes it out of the application's list, so counting down keeps the
    // remaining indexes valid.
    for (int i = app.ComponentCount() - 1; i >= 0; --i) {
      platform::TComponent* c = app.Components(i);
      // Copied first, because the object is gone when its class is unregistered.
      const std::string name = c->ClassName();
      Swallow([c] { delete c; });
      platform::UnregisterFormClass(name);
    }
  });
  if (FactoryMade) platform::DoneComServer();
  FactoryMade = false;
}

}  // namespace qz
