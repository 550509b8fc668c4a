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
#include <chrono>
#include <cstdio>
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
#include "platform/outlook/OutlookEvents.h"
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
    for (int32_t i = 0; i < accounts; ++i) {
      if (havePassword)
        user.QueueOk("PassForm", {{"Password", platform::Utf8ToWide(password)}});
      else
        user.QueueCancel("PassForm");
    }
    for (const auto& [entryID, assignment] : edits) {
      const std::string name = assignment.substr(0, assignment.find('='));
      const std::string text = assignment.substr(name.size() + 1);
      try {
        platform::Variant item = ThreadNamespace.Call("GetItemFromID", {platform::Variant(entryID)});
        item.Put(name.c_str(), platform::Variant(text));
        item.Call("Save");
        platform::ProcessMessages();
        Print("edited in Outlook: " + entryID + " " + name + "=" + text);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "outlook-host: cannot edit %s: %s\n", entryID.c_str(), e.what());
        code = 1;
      }
    }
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
