/*
 * Plays Outlook's part towards a registered COM add-in: the registry names the library, the
 * library supplies the object, and the object is taken through connection, start-up and shutdown
 * on one thread. A session prepares that thread, opens an explorer, loads and connects the add-in,
 * pumps messages and timers, and then reads or clicks command bars as the command line asks. On
 * the way out the add-in is disconnected and released before its library is unloaded, and the
 * explorer closes after that. The static initialiser at the end hands the verbs to the program's
 * verb table.
 */
#include "platform/outlook/host/AddinHost.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <optional>
#include <thread>
#include <vector>

#include "platform/forms/Forms.h"
#include "platform/forms/MessageBoxes.h"
#include "platform/forms/Messages.h"
#include "platform/forms/ModalDriver.h"
#include "platform/forms/ScriptFile.h"
#include "platform/outlook/OfficeCommandBars.h"
#include "platform/outlook/OutlookEvents.h"
#include "platform/win/CodePage.h"
#include "platform/forms/Timers.h"
#include "platform/outlook/host/HostVerbs.h"
#include "platform/registry/Registry.h"
#include "platform/win/WinWindows.h"

namespace qz::platform::outlook {

namespace {

constexpr const char* kAddinsKey = "Software\\Microsoft\\Office\\Outlook\\Addins";

// The string value (the default value for an empty name), "" when missing.
std::string ClassesValue(const std::string& key, const std::string& name = "") {
  uint32_t type = 0;
  std::string data;
  // The type is tested as well as the lookup because the data comes back as plain bytes: a number
  // stored under this name would otherwise be passed on as text.
  if (!RegQueryValue(HKEY_CLASSES_ROOT, key, name, type, data) || (type != REG_SZ && type != REG_EXPAND_SZ))
    return "";
  return data;
}

// The ProgIDs of the add-ins that load at start-up, the user's first.
std::vector<std::string> StartupAddins() {
  std::vector<std::string> result;
  // The order matters, since Load takes the front of the result. A ProgID present under both roots
  // is listed twice.
  for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
    std::vector<std::string> names;
    // A root without the key is passed over, so the result may come from one root alone or be
    // empty.
    if (!RegEnumKeys(root, kAddinsKey, names)) continue;
    for (const std::string& name : names) {
      uint32_t type = 0;
      std::string data;
      // LoadBehavior is a little-endian DWORD, so its low byte is data[0]. Bits 0 and 1 must both
      // be set: 3 passes, and so does 19 (0x13 & 3 is 3), while 2 and 9 (9 & 3 is 1) are left out.
      if (!RegQueryValue(root, std::string(kAddinsKey) + "\\" + name, "LoadBehavior", type, data) ||
          type != REG_DWORD || data.size() != 4 || (static_cast<uint8_t>(data[0]) & 3) != 3)
        continue;
      result.push_back(name);
    }
  }
  return result;
}

std::string Hex(HRESULT hr) {
  char text[16];
  // The cast prints the HRESULT in its usual form: E_UNEXPECTED gives 0x8000FFFF. Those ten
  // characters and the terminator fit in the buffer.
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
  return text;
}

}  // namespace

// Shutdown may have been called already. FAddin and FWindow are null by then, so the second pass
// notifies no one and destroys no window.
THostedAddin::~THostedAddin() { Shutdown(); }

// Goes from ProgID to CLSID to library to class factory to object and stops at the first link that
// fails, with the reason in Error. Failures after the library was loaded unload it again, and the
// window is made last, so a failed Load leaves neither behind. FProgID and FLibrary may be filled
// in even then.
bool THostedAddin::Load(std::string& Error) {
  const std::vector<std::string> addins = StartupAddins();
  if (addins.empty()) {
    Error = "no add-in is registered";
    return false;
  }
  // Further registered add-ins are ignored; one object hosts one add-in.
  FProgID = addins.front();
  CLSID clsid;
  const std::string clsidText = ClassesValue(FProgID + "\\CLSID");
  if (!TryStringToGUID(clsidText, clsid)) {
    Error = "the class of " + FProgID + " is not registered";
    return false;
  }
  FLibrary = ClassesValue("CLSID\\" + clsidText + "\\InprocServer32");
  if (FLibrary.empty()) {
    Error = "the class " + clsidText + " has no InprocServer32";
    return false;
  }
  if (!LoadInprocServer(FLibrary, FServer, Error)) return false;
  IClassFactory* factory = nullptr;
  HRESULT hr = FServer.GetClassObject(clsid, IID_IClassFactory, reinterpret_cast<void**>(&factory));
  if (FAILED(hr) || !factory) {
    Error = "DllGetClassObject failed (" + Hex(hr) + ")";
    UnloadInprocServer(FServer);
    return false;
  }
  ComPtr<IClassFactory> f = ComPtr<IClassFactory>::Adopt(factory);
  void* object = nullptr;
  hr = f->CreateInstance(nullptr, IID_IDTExtensibility2, &object);
  if (FAILED(hr) || !object) {
    Error = "the add-in object cannot be created (" + Hex(hr) + ")";
    // The factory's code lives in the library, so its reference is dropped first. Left to the end
    // of the scope, the release would call into a library that is no longer there.
    f.Reset();
    UnloadInprocServer(FServer);
    return false;
  }
  // The cast needs no further QueryInterface, because CreateInstance was asked for exactly this
  // interface.
  FAddin = ComPtr<IDTExtensibility2>::Adopt(static_cast<IDTExtensibility2*>(object));
  FWindow = CreateWindowEx(0, "rctrl_renwnd32", u"Inbox - Microsoft Outlook", WS_VISIBLE, 0, 0, 1024, 768, nullptr, 0);
  return true;
}

HRESULT THostedAddin::Connect(const Variant& Application) {
  if (!FAddin) return E_UNEXPECTED;
  Variant custom;
  ComPtr<IDispatch> app = Application.ToDispatch();
  // Set before the call and whatever HRESULT it returns, so Shutdown sends its two notifications
  // once a connection was tried, even a refused one.
  FConnected = true;
  return FAddin->OnConnection(app.Get(), ext_cm_Startup, nullptr, custom);
}

HRESULT THostedAddin::StartupComplete() {
  // FConnected is not looked at; calling Connect first is up to the caller, as the verbs below do.
  if (!FAddin) return E_UNEXPECTED;
  Variant custom;
  return FAddin->OnStartupComplete(custom);
}

size_t THostedAddin::Pump() {
  // Timers run between two rounds of messages, so what a timer handler posts is dispatched in the
  // same call. Two messages, one timer call and one message posted by it return 4.
  size_t n = ProcessMessages();
  n += ProcessTimers();
  return n + ProcessMessages();
}

void THostedAddin::Shutdown() {
  if (FAddin) {
    Variant custom;
    // An object that was loaded but not connected is released without these notifications.
    if (FConnected) {
      FAddin->OnBeginShutdown(custom);
      FAddin->OnDisconnection(ext_dm_HostShutdown, custom);
    }
    FConnected = false;
    FAddin.Reset();
    // Runs after the release and before the unload, so that messages still queued are dispatched
    // while the library's code is in memory.
    ProcessMessages();
  }
  // By COM's rules S_OK says that the library has no live objects. On another answer it stays
  // loaded, because unloading would take the code away from objects still in use.
  if (FServer.Handle && FServer.CanUnloadNow() == S_OK) UnloadInprocServer(FServer);
  if (FWindow) DestroyWindow(FWindow);
  FWindow = nullptr;
}

namespace {

// Calls Visit on every control of Controls (depth first) until it returns
// True; True when it did.
template <class F>
bool WalkControls(const Variant& Controls, int Depth, F& Visit) {
  // Office collections count from 1. Visit sees a pop-up before the controls inside it, which
  // follow at Depth + 1.
  const int count = Controls.Get("Count").ToInt();
  for (int i = 1; i <= count; ++i) {
    const Variant control = Controls.Get("Item", {Variant(i)});
    CommandBarControlData data;
    const ComPtr<IDispatch> disp = control.ToDispatch();
    // A control that cannot be read is skipped together with what lies below it.
    if (!ReadCommandBarControl(disp.Get(), data)) continue;
    if (Visit(control, data, Depth)) return true;
    // True from a nested level is passed straight up, so a match ends the whole walk and not just
    // the inner loop.
    if (data.Type == msoControlPopup && WalkControls(control.Get("Controls"), Depth + 1, Visit)) return true;
  }
  return false;
}

std::string WithoutAccelerator(const std::u16string& caption) {
  std::string text = WideToUtf8(caption);
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // Drops the '&' and copies the next character without testing it, so a doubled one leaves one:
    // "&Reply" becomes "Reply" and "A && B" becomes "A & B". An '&' at the very end is kept. Going
    // byte by byte works because UTF-8 has no '&' byte inside a longer sequence.
    if (text[i] == '&' && i + 1 < text.size()) ++i;
    out += text[i];
  }
  return out;
}

}  // namespace

int OpenStartupExplorer() {
  const Variant app = CreateOleObject("Outlook.Application");
  // 6 is olFolderInbox in Outlook's object model.
  const Variant inbox = app.Call("GetNamespace", {Variant("MAPI")}).Call("GetDefaultFolder", {Variant(6)});
  return UserOpenExplorer(inbox.Get("StoreID").ToUTF8(), inbox.Get("EntryID").ToUTF8());
}

std::vector<std::string> DescribeCommandBar(int ExplorerId, const std::string& Bar, bool WithHidden) {
  std::vector<std::string> lines;
  const Variant bars(NewCommandBars(ExplorerId));
  Variant bar;
  // The try covers the lookup alone: a bar that is not found gives an empty list, whereas an error
  // while the controls are read reaches the caller.
  try {
    bar = bars.Get("Item", {Variant(Bar)});
  } catch (const std::exception&) {
    return lines;
  }
  // Returns False throughout, so that WalkControls goes through the whole tree. The line is
  // indented by two blanks per depth and then reads, for example, button "&Call" tag=dial face
  // disabled.
  auto visit = [&](const Variant&, const CommandBarControlData& d, int depth) {
    if (!d.Visible && !WithHidden) return false;
    std::string line(static_cast<size_t>(depth) * 2, ' ');
    line += d.Type == msoControlPopup ? "popup" : "button";
    line += " \"" + WideToUtf8(d.Caption) + "\"";
    if (!d.Tag.empty()) line += " tag=" + WideToUtf8(d.Tag);
    if (!d.TooltipText.empty()) line += " tooltip=\"" + WideToUtf8(d.TooltipText) + "\"";
    if (!d.Parameter.empty()) line += " parameter=" + WideToUtf8(d.Parameter);
    if (d.HasFace) line += " face";
    if (d.BeginGroup) line += " group";
    if (!d.Visible) line += " hidden";
    if (!d.Enabled) line += " disabled";
    lines.push_back(line);
    return false;
  };
  WalkControls(bar.Get("Controls"), 0, visit);
  return lines;
}

// Stays on the bar's top level, where ClickCommandBarByName also enters pop-ups. The first control
// of type button is taken by position, without a look at its caption, Visible or Enabled.
bool ClickFirstBarButton(int ExplorerId, const std::string& Bar) {
  const Variant bars(NewCommandBars(ExplorerId));
  Variant controls;
  try {
    controls = bars.Get("Item", {Variant(Bar)}).Get("Controls");
  } catch (const std::exception&) {
    return false;
  }
  const int count = controls.Get("Count").ToInt();
  for (int i = 1; i <= count; ++i) {
    const Variant control = controls.Get("Item", {Variant(i)});
    CommandBarControlData data;
    if (!ReadCommandBarControl(control.ToDispatch().Get(), data) || data.Type != msoControlButton) continue;
    control.Call("Execute");
    return true;
  }
  return false;
}

// The walk just records the match, and Execute comes after it: a click may run code that adds or
// removes controls, which would disturb a walk still going through them.
bool ClickCommandBarByName(int ExplorerId, const std::string& Name) {
  const Variant bars(NewCommandBars(ExplorerId));
  Variant found;
  auto visit = [&](const Variant& control, const CommandBarControlData& d, int) {
    if (d.Type != msoControlButton) return false;
    // The comparison is exact, letter case included. A button captioned "&Dial" answers to "&Dial"
    // and to "Dial", and also to its tag or tooltip.
    if (WideToUtf8(d.Caption) != Name && WithoutAccelerator(d.Caption) != Name && WideToUtf8(d.Tag) != Name &&
        WideToUtf8(d.TooltipText) != Name)
      return false;
    found = control;
    return true;
  };
  const int count = bars.Get("Count").ToInt();
  // Stops after the first bar with a match, so a name found on two bars clicks the button on the
  // earlier one.
  for (int i = 1; i <= count && found.IsEmpty(); ++i) WalkControls(bars.Get("Item", {Variant(i)}).Get("Controls"), 0, visit);
  if (found.IsEmpty()) return false;
  found.Call("Execute");
  return true;
}

namespace {

int RegistrationVerb(const std::vector<std::string>& Args, bool Register) {
  if (Args.size() != 1) {
    std::fprintf(stderr, "usage: outlook-host %s LIBRARY\n", Register ? "register" : "unregister");
    return 2;
  }
  TInprocServer server;
  std::string error;
  if (!LoadInprocServer(Args[0], server, error)) {
    std::fprintf(stderr, "outlook-host: %s\n", error.c_str());
    return 1;
  }
  // hr is a plain number and outlives the library, so the unload can come before the test and
  // serve both outcomes.
  const HRESULT hr = Register ? server.RegisterServer() : server.UnregisterServer();
  UnloadInprocServer(server);
  if (FAILED(hr)) {
    std::fprintf(stderr, "outlook-host: %s failed (%s)\n", Register ? "DllRegisterServer" : "DllUnregisterServer",
                 Hex(hr).c_str());
    return 1;
  }
  std::printf("%s %s\n", Register ? "registered" : "unregistered", Args[0].c_str());
  return 0;
}

// Loads the registered add-in, connects it, completes the start-up, serves
// the thread's messages and timers once, and shuts it down.
int AddinVerb(const std::vector<std::string>& Args) {
  if (!Args.empty()) {
    std::fprintf(stderr, "usage: outlook-host addin\n");
    return 2;
  }
  // These three steps are undone in reverse order at the end. The add-in lives in the block
  // between, so it is destroyed before DoneApplication.
  SetMainThread();
  SetOutlookOwnerThread();
  Application();
  int code = 0;
  {
    THostedAddin addin;
    std::string error;
    if (!addin.Load(error)) {
      std::fprintf(stderr, "outlook-host: %s\n", error.c_str());
      code = 1;
    } else {
      std::printf("loaded %s from %s\n", addin.ProgID().c_str(), addin.LibraryFile().c_str());
      const Variant app = CreateOleObject("Outlook.Application");
      // The HRESULTs of the two calls are printed but do not change the exit code.
      std::printf("OnConnection %s\n", Hex(addin.Connect(app)).c_str());
      std::printf("OnStartupComplete %s\n", Hex(addin.StartupComplete()).c_str());
      addin.Pump();
      addin.Shutdown();
      std::printf("unloaded\n");
    }
  }
  DoneApplication();
  ClearOutlookOwnerThread();
  return code;
}

bool IsEntryIDText(const std::string& text) {
  // 48 hex digits are the text of 24 bytes. SessionVerb uses this test to tell another ID of a
  // select from the next verb.
  if (text.size() != 48) return false;
  for (char c : text)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

bool IsSessionVerb(const std::string& word) {
  return word == "toolbar" || word == "click" || word == "select" || word == "context";
}

// Boxes are printed and answered with their default button; dialogs end
// with Cancel (no one is there to answer them) and are printed.
class TSessionBoxDriver : public TMessageBoxDriver {
 public:
  int Answer(const TMessageBoxCall& call) override {
    const int answer = MessageBoxDefault(call.Style);
    std::printf("message box: [%s] %s -> %d\n", WideToUtf8(call.Caption).c_str(), WideToUtf8(call.Text).c_str(),
                answer);
    return answer;
  }
};

class TSessionModalDriver : public TScriptedModalDriver {
 public:
  void Ended(TForm& form, int result) override {
    TScriptedModalDriver::Ended(form, result);
    std::printf("dialog: %s [%s] -> %d\n", form.GetName().c_str(), WideToUtf8(form.GetCaption()).c_str(), result);
  }
};

void PrintLines(const std::string& title, const std::vector<std::string>& lines) {
  std::printf("%s\n", title.c_str());
  for (const std::string& line : lines) std::printf("  %s\n", line.c_str());
}

// The verbs toolbar, click, select and context: one Outlook session with the
// registered add-in loaded and connected, in which the steps of the command
// line run in order (a verb word starts the next step); Verb is the first.
int SessionVerb(const std::string& Verb, const std::vector<std::string>& Args) {
  struct Step {
    std::string Verb;
    std::vector<std::string> Args;
  };
  std::vector<Step> steps{{Verb, {}}};
  for (const std::string& a : Args) {
    const Step& last = steps.back();
    // Tells that the last step takes no more words. With "select ID context click X", ID joins
    // select; "context" is no ID and opens a step; context takes nothing, so "click" opens the
    // next; X becomes its argument. As click takes the word after it unseen, a control named
    // "toolbar" can be clicked too.
    const bool full = last.Verb == "toolbar" || last.Verb == "context" || (last.Verb == "click" && !last.Args.empty()) ||
                      (last.Verb == "select" && !IsEntryIDText(a));
    if (full && IsSessionVerb(a))
      steps.push_back({a, {}});
    else if (!full)
      steps.back().Args.push_back(a);
    else
      steps.back().Args.push_back(a), steps.back().Verb += "?";
  }
  // A word that fits nowhere puts '?' behind its step's verb, so "toolbar x" becomes "toolbar?"
  // and is refused here. The whole line is checked before Outlook starts; a wrong last step
  // therefore keeps the first from running.
  for (const Step& step : steps) {
    if ((step.Verb == "click" && step.Args.size() != 1) || step.Verb.back() == '?' ||
        (step.Verb == "select" && step.Args.empty())) {
      std::fprintf(stderr,
                   "usage: outlook-host toolbar | click CAPTION|TAG | select ENTRYID... | context  (steps may follow)\n");
      return 2;
    }
  }

  SetMainThread();
  SetOutlookOwnerThread();
  Application();
  // A script file (QZ_HOST_FORMS_SCRIPT) plays the user when one is named;
  // otherwise boxes take their default button and dialogs end with Cancel.
  TSessionBoxDriver boxes;
  TSessionModalDriver dialogs;
  const bool scripted = InstallScriptFromEnvironment("QZ_HOST_FORMS_SCRIPT", "QZ_HOST_FORMS_JOURNAL");
  // Declared after the drivers they point to, and so destroyed before them. Both stay empty when a
  // script is in charge.
  std::optional<TMessageBoxDriverScope> boxScope;
  std::optional<TModalDriverScope> dialogScope;
  if (!scripted) {
    boxScope.emplace(&boxes);
    dialogScope.emplace(&dialogs);
  }
  int code = 0;
  {
    THostedAddin addin;
    std::string error;
    int explorer = 0;
    if (!addin.Load(error)) {
      std::fprintf(stderr, "outlook-host: %s\n", error.c_str());
      code = 1;
    } else {
      try {
        // Opened before Connect, so that an explorer exists when the add-in starts. Its ID then
        // serves the steps and the closing.
        explorer = OpenStartupExplorer();
        const Variant app = CreateOleObject("Outlook.Application");
        addin.Connect(app);
        addin.StartupComplete();
        addin.Pump();
        for (const Step& step : steps) {
          if (step.Verb == "toolbar") {
            PrintLines("toolbar:", DescribeCommandBar(explorer, "QZOutlook.Toolbar", true));
          } else if (step.Verb == "click") {
            if (!ClickCommandBarByName(explorer, step.Args[0])) {
              std::fprintf(stderr, "outlook-host: no control \"%s\"\n", step.Args[0].c_str());
              code = 1;
              // Gives up the remaining steps but still passes through the shutdown below.
              break;
            }
            std::printf("clicked %s\n", step.Args[0].c_str());
            addin.Pump();
          } else if (step.Verb == "select") {
            // Items are selected in the folder that holds them: the explorer shows the first one's folder.
            const Variant parent =
                app.Call("GetNamespace", {Variant("MAPI")}).Call("GetItemFromID", {Variant(step.Args[0])}).Get("Parent");
            UserSwitchFolder(explorer, parent.Get("StoreID").ToUTF8(), parent.Get("EntryID").ToUTF8());
            UserSelect(explorer, step.Args);
            std::printf("selected %zu\n", step.Args.size());
            addin.Pump();
          } else {
            // The update event is sent and pumped before the bar is read, which gives the add-in
            // its chance to adjust the menu to the selection.
            FireCommandBarsUpdate(explorer);
            addin.Pump();
            PrintLines("context menu:", DescribeCommandBar(explorer, "Context Menu", false));
          }
        }
      } catch (const std::exception& e) {
        std::fprintf(stderr, "outlook-host: %s\n", e.what());
        code = 1;
      }
      // Reached after an exception too, as the handler above has absorbed it. The explorer closes
      // last and is still there while the add-in disconnects; 0 means that none was opened.
      addin.Shutdown();
      if (explorer) UserCloseExplorer(explorer);
    }
  }
  DoneApplication();
  ClearOutlookOwnerThread();
  std::fflush(stdout);
  return code;
}

// Outlook as the user (or the shell) starts it: the profile opened with its
// first explorer, the registered add-in loaded and connected, and the
// message loop served until SIGTERM or SIGINT, which shut the add-in down
// and end the run with 0. A line "running" on stdout tells the starter the
// run is ready. The loop sleeps in WaitMessage: a watcher thread takes the
// signals (blocked everywhere else) and posts the stop, and wakes the loop
// every 200 ms so that the add-in's timers fire when they are due.
int OutlookVerb(const std::vector<std::string>& Args) {
  if (!Args.empty()) {
    std::fprintf(stderr, "usage: outlook-host [outlook]\n");
    return 2;
  }
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  // Must come before the watcher starts, because a new thread inherits the mask. Unblocked, either
  // signal would end the process by its default action instead of waiting for sigtimedwait.
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);

  constexpr UINT kWake = WM_USER + 1;
  constexpr UINT kStop = WM_USER + 2;
  SetMainThread();
  SetOutlookOwnerThread();
  Application();
  // A script file (QZ_HOST_FORMS_SCRIPT) plays the user when one is named;
  // otherwise boxes take their default button and dialogs end with Cancel.
  TSessionBoxDriver boxes;
  TSessionModalDriver dialogs;
  const bool scripted = InstallScriptFromEnvironment("QZ_HOST_FORMS_SCRIPT", "QZ_HOST_FORMS_JOURNAL");
  std::optional<TMessageBoxDriverScope> boxScope;
  std::optional<TModalDriverScope> dialogScope;
  if (!scripted) {
    boxScope.emplace(&boxes);
    dialogScope.emplace(&dialogs);
  }
  int code = 0;
  {
    bool stopped = false;
    // The handler runs on this thread when ProcessMessages dispatches, so a plain bool is enough
    // for stopped.
    const HWND loopWindow = AllocateHWnd([&stopped](TMessage& m) {
      if (m.Msg == kStop) stopped = true;
    });
    std::atomic<bool> ending{false};
    std::thread watcher([&stops, &ending, loopWindow] {
      const timespec tick{0, 200 * 1000 * 1000};
      while (!ending) {
        // On a timeout the call returns -1 and the wake message goes out. After a stop signal the
        // thread posts kStop and ends, and no more wakes follow.
        const int sig = sigtimedwait(&stops, nullptr, &tick);
        if (sig == SIGTERM || sig == SIGINT) {
          PostMessage(loopWindow, kStop, 0, 0);
          return;
        }
        PostMessage(loopWindow, kWake, 0, 0);
      }
    });
    THostedAddin addin;
    int explorer = 0;
    try {
      explorer = OpenStartupExplorer();
      std::string error;
      // An add-in that cannot be loaded is reported, but the run carries on without it and the
      // exit code stays 0, unlike in SessionVerb.
      if (!addin.Load(error)) {
        std::fprintf(stderr, "outlook-host: %s\n", error.c_str());
      } else {
        std::printf("loaded %s from %s\n", addin.ProgID().c_str(), addin.LibraryFile().c_str());
        const Variant app = CreateOleObject("Outlook.Application");
        addin.Connect(app);
        addin.StartupComplete();
      }
      std::printf("running\n");
      std::fflush(stdout);
      while (!stopped) {
        ProcessMessages();
        ProcessTimers();
        // Tested again because the stop may just have been dispatched. The watcher is gone by
        // then, so WaitMessage could sleep with nothing left to wake it.
        if (!stopped) WaitMessage();
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "outlook-host: %s\n", e.what());
      code = 1;
    }
    // The watcher is joined before its window is deallocated, so it cannot post to a window that
    // no longer exists. The join takes about one tick of 200 ms at most, and it is required:
    // destroying a joinable std::thread ends the program.
    ending = true;
    watcher.join();
    addin.Shutdown();
    if (explorer) UserCloseExplorer(explorer);
    DeallocateHWnd(loopWindow);
  }
  DoneApplication();
  ClearOutlookOwnerThread();
  std::printf("ended\n");
  std::fflush(stdout);
  return code;
}

// The verb's own word is passed on as the first step, because main removes it from Args.
int ToolbarVerb(const std::vector<std::string>& Args) { return SessionVerb("toolbar", Args); }
int ClickVerb(const std::vector<std::string>& Args) { return SessionVerb("click", Args); }
int SelectVerb(const std::vector<std::string>& Args) { return SessionVerb("select", Args); }
int ContextVerb(const std::vector<std::string>& Args) { return SessionVerb("context", Args); }

int RegisterVerb(const std::vector<std::string>& Args) { return RegistrationVerb(Args, true); }
int UnregisterVerb(const std::vector<std::string>& Args) { return RegistrationVerb(Args, false); }

// Initialised before the verbs are looked up in main. && works from left to right, which fixes the
// order in --help and stops at the first name already taken.
const bool kRegistered =
    RegisterHostVerb("register", RegisterVerb,
                     "  register LIBRARY                          the library's DllRegisterServer\n") &&
    RegisterHostVerb("unregister", UnregisterVerb,
                     "  unregister LIBRARY                        the library's DllUnregisterServer\n") &&
    RegisterHostVerb("addin", AddinVerb,
                     "  addin                                     loads the registered add-in, connects it, shuts it down\n") &&
    RegisterHostVerb("outlook", OutlookVerb,
                     "  outlook                                   runs as Outlook (also with no command at all): the\n"
                     "                                            registered add-in connected until SIGTERM or SIGINT\n") &&
    RegisterHostVerb("toolbar", ToolbarVerb,
                     "  toolbar                                   the add-in's toolbar controls (the registered add-in loaded)\n") &&
    RegisterHostVerb("click", ClickVerb,
                     "  click CAPTION|TAG                         clicks a toolbar or menu button\n") &&
    RegisterHostVerb("select", SelectVerb,
                     "  select ENTRYID...                         sets the explorer's selection (in the first item's folder)\n") &&
    RegisterHostVerb("context", ContextVerb,
                     "  context                                   opens the item context menu and prints its visible items\n"
                     "                                            (toolbar, click, select and context run in one session,\n"
                     "                                            in order: e.g. select ID context click _DIALTULVO)\n");

}  // namespace

}  // namespace qz::platform::outlook
