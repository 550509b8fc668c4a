// outlook-host run [--filter T|F] [--password P] [--edit ENTRYID NAME=TEXT ...]:
// one synchronisation run as
// the add-in makes it inside Outlook, on the command line. The program's
// thread plays Outlook's thread: it makes the add-in's start-up calls in
// their order (hooks, base units, Outlook's application object, the add-in's
// start-up with its logon and settings load), starts a run with the filter
// and serves the thread's messages until the run has ended (a worker's
// progress and password prompt arrive as messages), then shuts down as the
// add-in does. It prints the progress window's caption, state, bar and
// counter as they change, every message box with the answer it takes (its
// default button) and the password prompt with the answer it gets: OK with
// --password P entered, Cancel without. Each --edit sets a text property of
// an item and saves it after the start-up, before the run: a change the user
// makes in Outlook while the add-in is loaded, which the add-in learns of
// from Outlook's events (an edit made while it is not loaded is not seen).
// Exit code 0 when the run ended, 1 when it did not start or did not end or
// an edit failed, 2 for a wrong command line.
//
// When an add-in library is registered (outlook-host register LIBRARY), the
// run goes through it as in Outlook: the library is loaded by its
// registration, connected and started, and the run is a click on the
// synchronise button of its toolbar ("T" and "F": the items of its "more"
// menu); the run has ended when the progress window that the run opened has
// been closed (the window must be shown and closed: ProgressShow and
// ProgressClose on). Without a registered library the program makes the
// add-in's start-up calls itself.
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "addin/AddinHooksUnit.h"
#include "base/GlobalLockUnit.h"
#include "base/SocketsUnit.h"
#include "base/SystemUnit.h"
#include "platform/com/ComRuntime.h"
#include "platform/forms/Forms.h"
#include "platform/forms/Messages.h"
#include "platform/forms/MessageBoxes.h"
#include "platform/forms/ModalDriver.h"
#include "platform/outlook/OfficeCommandBars.h"
#include "platform/outlook/OutlookEvents.h"
#include "platform/outlook/host/AddinHost.h"
#include "platform/outlook/host/HostVerbs.h"
#include "platform/win/CodePage.h"
#include "sync/PassFormUnit.h"
#include "sync/SettingsUnit.h"
#include "sync/SyncControlUnit.h"
#include "sync/SyncHooksUnit.h"
#include "sync/SyncProgressFormUnit.h"
#include "sync/UserSettingUnit.h"

namespace qz {
namespace {

using platform::WideToUtf8;

const char* const kRunUsage =
    "  run [--filter T|F] [--password P] [--edit ENTRYID NAME=TEXT ...]\n"
    "                                            one synchronisation run of the accounts in gwo.cfg\n"
    "                                            (T: items from Outlook only, F: from the server only);\n"
    "                                            P answers the password prompt (Cancel without it);\n"
    "                                            --edit changes an item while the add-in is loaded\n";

// Longest a run may take before the program gives up on it (a bound for a
// broken run, not a timing assumption).
constexpr auto kRunBound = std::chrono::minutes(10);

const char* ButtonName(int id) {
  switch (id) {
    case platform::IDOK: return "OK";
    case platform::IDCANCEL: return "Cancel";
    case platform::IDABORT: return "Abort";
    case platform::IDRETRY: return "Retry";
    case platform::IDIGNORE: return "Ignore";
    case platform::IDYES: return "Yes";
    case platform::IDNO: return "No";
    default: return "?";
  }
}

std::string OneLine(std::string s) {
  for (size_t i = 0; (i = s.find_first_of("\r\n", i)) != std::string::npos;)
    s.replace(i, s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n' ? 2 : 1, " / ");
  return s;
}

void Print(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// Every box is printed and answered with its default button, as Enter would.
class TPrintingBoxDriver : public platform::TMessageBoxDriver {
 public:
  int Answer(const platform::TMessageBoxCall& call) override {
    const int answer = platform::MessageBoxDefault(call.Style);
    Print("message box: [" + WideToUtf8(call.Caption) + "] " + OneLine(WideToUtf8(call.Text)) + " -> " +
          ButtonName(answer));
    return answer;
  }
};

// The scripted user of the password prompt, printing each showing.
class TPrintingModalDriver : public platform::TScriptedModalDriver {
 public:
  void Ended(platform::TForm& form, int result) override {
    platform::TScriptedModalDriver::Ended(form, result);
    const bool ok = result == platform::mrOk;
    Print("prompt: [" + WideToUtf8(form.GetCaption()) + "] answered " + (ok ? "OK" : "Cancel"));
  }
};

// The progress window as one line; printed when it changed.
class TProgressPrinter {
 public:
  void Update() {
    TSyncProgressForm* form = SyncProgressForm;
    if (!form) return;
    const std::string line =
        "progress: [" + WideToUtf8(form->GetCaption()) + "] " + (form->GetVisible() ? "shown" : "hidden") +
        " | state: " + WideToUtf8(form->StateLabel->GetCaption()) + " | bar: " +
        std::to_string(form->ProgressBar->GetPosition()) + "/" + std::to_string(form->ProgressBar->GetMax()) +
        " | counter: " + WideToUtf8(form->ProgressLabel->GetCaption());
    if (line != FLast) Print(line);
    FLast = line;
  }

 private:
  std::string FLast;
};

platform::TDateTime LastSync() {
  TGlobalLockGuard lock(lkGeneral);
  return GlobalSettings.LastSync;
}

bool Busy() {
  TGlobalLockGuard lock(lkGeneral);
  return GlobalSettings.SyncBusy;
}

void FreeAccounts() {
  if (!UserSettings) return;
  for (int32_t i = 0; i < UserSettings->Count(); ++i) FreeUserSetting(static_cast<TUserSetting*>(UserSettings->Get(i)));
  UserSettings->Clear();
}

// The progress window (made by the loaded add-in, owned by the application
// object) as one line; printed when it changed.
class TAddinProgressPrinter {
 public:
  void Update() {
    auto* form = dynamic_cast<platform::TForm*>(platform::Application().FindComponent("SyncProgressForm"));
    if (!form) return;
    std::string line = "progress: [" + WideToUtf8(form->GetCaption()) + "] " + (form->GetVisible() ? "shown" : "hidden");
    if (auto* state = dynamic_cast<platform::TLabel*>(form->FindComponent("StateLabel")))
      line += " | state: " + WideToUtf8(state->GetCaption());
    if (auto* bar = dynamic_cast<platform::TProgressBar*>(form->FindComponent("ProgressBar")))
      line += " | bar: " + std::to_string(bar->GetPosition()) + "/" + std::to_string(bar->GetMax());
    if (auto* counter = dynamic_cast<platform::TLabel*>(form->FindComponent("ProgressLabel")))
      line += " | counter: " + WideToUtf8(counter->GetCaption());
    if (line != FLast) Print(line);
    FLast = line;
  }

 private:
  std::string FLast;
};

// Clicks the toolbar control that starts a run with Filter: the bar's
// synchronise button for "", else the first ("T") or second ("F") item of
// the title menu's pop-up. False when it is missing.
bool ClickSynchronize(int explorer, const std::string& filter) {
  if (filter.empty()) return platform::outlook::ClickFirstBarButton(explorer, "QZOutlook.Toolbar");
  const platform::Variant bars(platform::outlook::NewCommandBars(explorer));
  try {
    const platform::Variant menu =
        bars.Get("Item", {platform::Variant("QZOutlook.Toolbar")}).Get("Controls").Get("Item", {platform::Variant(1)}).Get("Controls");
    for (int i = 1; i <= menu.Get("Count").ToInt(); ++i) {
      const platform::Variant control = menu.Get("Item", {platform::Variant(i)});
      if (control.Get("Type").ToInt() != platform::outlook::msoControlPopup) continue;
      control.Get("Controls").Get("Item", {platform::Variant(filter == "T" ? 1 : 2)}).Call("Execute");
      return true;
    }
  } catch (const std::exception&) {
  }
  return false;
}

// Queues Count answers to the password prompt: OK with Password when one was
// given, else Cancel.
void QueuePasswordAnswers(platform::TScriptedModalDriver& User, int Count, bool HavePassword,
                          const std::string& Password) {
  for (int i = 0; i < Count; ++i) {
    if (HavePassword)
      User.QueueOk("PassForm", {{"Password", platform::Utf8ToWide(Password)}});
    else
      User.QueueCancel("PassForm");
  }
}

// Makes each edit (entry id, "NAME=TEXT") on the item ItemByID gives and
// saves it, calling Pump after each save; false (reported) when one failed.
bool MakeEdits(const std::vector<std::pair<std::string, std::string>>& Edits,
               const std::function<platform::Variant(const std::string&)>& ItemByID, const std::function<void()>& Pump) {
  bool ok = true;
  for (const auto& [entryID, assignment] : Edits) {
    const std::string name = assignment.substr(0, assignment.find('='));
    const std::string text = assignment.substr(name.size() + 1);
    try {
      platform::Variant item = ItemByID(entryID);
      item.Put(name.c_str(), platform::Variant(text));
      item.Call("Save");
      Pump();
      Print("edited in Outlook: " + entryID + " " + name + "=" + text);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "outlook-host: cannot edit %s: %s\n", entryID.c_str(), e.what());
      ok = false;
    }
  }
  return ok;
}

// The run through the registered add-in (loaded by the caller).
int RunThroughAddin(platform::outlook::THostedAddin& addin, const std::string& filter,
                    const std::vector<std::pair<std::string, std::string>>& edits,
                    platform::TScriptedModalDriver& user, bool havePassword, const std::string& password) {
  Print("add-in: " + addin.ProgID() + " from " + addin.LibraryFile());
  int code = 0;
  const int explorer = platform::outlook::OpenStartupExplorer();
  const platform::Variant app = platform::CreateOleObject("Outlook.Application");
  addin.Connect(app);
  addin.StartupComplete();
  addin.Pump();
  // One prompt answer per account (at most this many); a prompt after those ends with Cancel.
  QueuePasswordAnswers(user, 64, havePassword, password);
  if (!MakeEdits(
          edits,
          [&app](const std::string& entryID) {
            return app.Call("GetNamespace", {platform::Variant("MAPI")})
                .Call("GetItemFromID", {platform::Variant(entryID)});
          },
          [&addin] { addin.Pump(); }))
    code = 1;

  TAddinProgressPrinter progress;
  auto* form = dynamic_cast<platform::TForm*>(platform::Application().FindComponent("SyncProgressForm"));
  int shown = 0, closed = 0;
  if (form) {
    form->OnShow = [&shown](platform::TObject*) { ++shown; };
    form->OnClose = [&closed, &shown](platform::TObject*, platform::TCloseAction&) {
      if (shown) ++closed;
    };
  }
  if (code != 0) {
    // An edit failed: no run.
  } else if (!form) {
    std::fprintf(stderr, "outlook-host: the add-in made no progress window\n");
    code = 1;
  } else if (!ClickSynchronize(explorer, filter)) {
    std::fprintf(stderr, "outlook-host: the add-in's toolbar has no synchronise button\n");
    code = 1;
  } else {
    Print("clicked synchronise" + (filter.empty() ? std::string() : " (" + filter + ")"));
    const auto bound = std::chrono::steady_clock::now() + kRunBound;
    for (;;) {
      addin.Pump();
      progress.Update();
      if (closed > 0) break;
      if (std::chrono::steady_clock::now() > bound) {
        std::fprintf(stderr, "outlook-host: the run did not end\n");
        code = 1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  if (form) {
    form->OnShow = nullptr;
    form->OnClose = nullptr;
  }
  progress.Update();
  addin.Shutdown();
  platform::outlook::UserCloseExplorer(explorer);
  if (code == 0) Print("run ended");
  return code;
}

int RunVerb(const std::vector<std::string>& args) {
  std::string filter, password;
  bool havePassword = false;
  std::vector<std::pair<std::string, std::string>> edits;  // entry ID, NAME=TEXT
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--filter" && i + 1 < args.size() && (args[i + 1] == "T" || args[i + 1] == "F")) {
      filter = args[++i];
    } else if (args[i] == "--password" && i + 1 < args.size()) {
      password = args[++i];
      havePassword = true;
    } else if (args[i] == "--edit" && i + 2 < args.size() && args[i + 2].find('=') != std::string::npos) {
      edits.emplace_back(args[i + 1], args[i + 2]);
      i += 2;
    } else {
      std::fprintf(stderr, "usage: outlook-host run [--filter T|F] [--password P] [--edit ENTRYID NAME=TEXT ...]\n");
      return 2;
    }
  }

  // This thread is Outlook's thread and the forms layer's main thread.
  platform::SetMainThread();
  platform::outlook::SetOutlookOwnerThread();
  platform::Application();
  {
    platform::outlook::THostedAddin addin;
    std::string error;
    if (addin.Load(error)) {
      TPrintingBoxDriver boxes;
      platform::TMessageBoxDriverScope boxScope(&boxes);
      TPrintingModalDriver user;
      platform::TModalDriverScope userScope(&user);
      int code = 1;
      try {
        code = RunThroughAddin(addin, filter, edits, user, havePassword, password);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "outlook-host: %s\n", e.what());
      }
      addin.Shutdown();
      platform::DoneApplication();
      platform::outlook::ClearOutlookOwnerThread();
      return code;
    }
    if (error != "no add-in is registered") {
      // A registered add-in that cannot be loaded is Outlook's failure, not a reason to run without it.
      std::fprintf(stderr, "outlook-host: %s\n", error.c_str());
      platform::DoneApplication();
      platform::outlook::ClearOutlookOwnerThread();
      return 1;
    }
  }
  InitSystemUnit();
  InitGlobalLocks(true);
  InitSocketsUnit();
  InstallSyncHooks();
  InstallAddinHooks();

  TPrintingBoxDriver boxes;
  platform::TMessageBoxDriverScope boxScope(&boxes);
  TPrintingModalDriver user;
  platform::TModalDriverScope userScope(&user);

  OutlookWindow = platform::AllocateHWnd([](platform::TMessage&) {});
  HostOutlook = platform::CreateOleObject("Outlook.Application");
  InitializeAddin();

  int code = 0;
  TProgressPrinter progress;
  if (!AddinLoggedOn) {
    std::fprintf(stderr, "outlook-host: the add-in could not log on to Outlook\n");
    code = 1;
  } else {
    const int32_t accounts = UserSettings ? UserSettings->Count() : 0;
    Print("accounts: " + std::to_string(accounts) + (GlobalSettings.Multithread ? ", worker thread" : ", this thread") +
          ", filter '" + filter + "'");
    // One prompt answer per account; a prompt after those ends with Cancel.
    QueuePasswordAnswers(user, accounts, havePassword, password);
    if (!MakeEdits(
            edits,
            [](const std::string& entryID) {
              return ThreadNamespace.Call("GetItemFromID", {platform::Variant(entryID)});
            },
            [] { platform::ProcessMessages(); }))
      code = 1;
    const platform::TDateTime before = LastSync();
    if (code != 0) {
      // An edit failed: no run.
    } else if (!StartSynchronization(filter)) {
      std::fprintf(stderr, "outlook-host: the run did not start\n");
      code = 1;
    } else if (GlobalSettings.Multithread) {
      // The worker's progress and prompts are messages to this thread.
      const auto bound = std::chrono::steady_clock::now() + kRunBound;
      for (;;) {
        platform::ProcessMessages();
        progress.Update();
        if (LastSync() != before && !Busy()) break;
        if (std::chrono::steady_clock::now() > bound) {
          std::fprintf(stderr, "outlook-host: the run did not end\n");
          code = 1;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
    progress.Update();
  }

  // The add-in's shutdown.
  StopSynchronization();
  platform::ProcessMessages();
  progress.Update();
  SaveAndLogoff();
  FreeAccounts();
  platform::DoneApplication();
  DoneSyncControlUnit();
  HostOutlook = platform::Variant();
  platform::DeallocateHWnd(OutlookWindow);
  OutlookWindow = nullptr;
  platform::outlook::ClearOutlookOwnerThread();
  DoneSocketsUnit();
  InitGlobalLocks(false);
  if (code == 0) Print("run ended");
  return code;
}

const bool kRegistered = platform::outlook::RegisterHostVerb("run", RunVerb, kRunUsage);

}  // namespace
}  // namespace qz
