/*
 * Signs threads on and off Outlook and MAPI, starts the add-in and synchronises its accounts, on
 * the calling thread or on a worker. Start-up opens the debug log, creates the dialogs, finds the
 * installation folder, logs on and then loads the settings. A run goes from StartSynchronization
 * through SynchronizeAllAccounts to SynchronizeAccount and RunPhases, which calls the phase
 * functions that other units put into SyncPhases. GlobalSettings.SyncBusy lets in one run at a
 * time, and StopRequested turns new ones away. The session objects are thread-local, so a worker
 * has to log on and off by itself. The closing steps wait for the workers before the debug log is
 * switched off.
 */
#include "sync/SyncControlUnit.h"

#include <array>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include "base/FileUnit.h"
#include "base/GlobalLockUnit.h"
#include "base/SSLUnit.h"
#include "base/StringLocalizationUnit.h"
#include "platform/com/ComRuntime.h"
#include "platform/forms/FormFactory.h"
#include "platform/forms/TreeView.h"
#include "platform/rtl/DateUtils.h"
#include "platform/win/Clock.h"
#include "platform/win/CodePage.h"
#include "sync/FolderMapUnit.h"
#include "sync/ItemsListUnit.h"
#include "sync/PassFormUnit.h"
#include "sync/SettingsUnit.h"
#include "sync/SyncProgressFormUnit.h"
#include "sync/UserSettingUnit.h"
#include "sync/uOutlookEvents.h"

namespace qz {

using namespace platform;
using namespace platform::outlook;

// Opened by InitializeAddin and made inactive by DoneSyncControlUnit, after the last worker has
// ended.
TDebugStruct AddinDebug;

// Does not test Logging itself; Log below does so for the callers in this unit.
void AddinLog(const std::string& Message) { DebugLog(Message, &AddinDebug, 0); }

// One set per thread, because COM and MAPI pointers belong to the thread that obtained them.
// OutlookLogon fills the set and ReleaseThread empties it.
thread_local ComPtr<IMAPISession> ThreadMAPISession;
thread_local Variant ThreadOutlook;
thread_local Variant ThreadNamespace;
thread_local Variant ThreadFolders;
// InitializeAddin hands this to AddinLogon. If it holds no object on the calling thread,
// OutlookLogon creates an Outlook object instead.
thread_local Variant HostOutlook;

// Tells of the add-in's own logon through AddinLogon; the logons that workers make for themselves
// leave it alone. While it is false, SynchronizeAllAccounts refuses to run.
bool AddinLoggedOn = false;
std::unique_ptr<TObject> OutlookEvents;

// The static is built at the first call, so another unit can fill the hooks during its own static
// initialisation, whatever the order of the units.
TSessionControlHooks& SessionControlHooks() {
  static TSessionControlHooks hooks;
  return hooks;
}

namespace {

// What this thread's logon started and its logoff must undo.
thread_local bool tJoinedCom = false;
// Kept apart from tJoinedCom because a logon can fail between the two steps: when Outlook cannot
// be created, COM has been joined but MAPI not started, and only COM is undone.
thread_local bool tMapiInitialized = false;

void Log(const std::string& Message) {
  if (GlobalSettings.Logging) AddinLog(Message);
}

// Turns a failed HRESULT into an exception that OutlookLogon catches and logs. A code without a
// system text reads, for instance, "MAPILogonEx: MAPI error".
void Check(HRESULT hr, const char* what) {
  if (FAILED(hr)) {
    std::string text = HResultText(hr);
    throw EOleException(std::string(what) + ": " + (text.empty() ? "MAPI error" : text), hr);
  }
}

// Releases the thread's objects and undoes its MAPI and COM initialisation.
void ReleaseThread() {
  // The order matters: the session and the Outlook objects must be let go while MAPI and COM are
  // still initialised, since releasing them calls into those libraries. Each flag is lowered after
  // its step, so a second call finds nothing left to undo.
  if (ThreadMAPISession) {
    ThreadMAPISession->Logoff(0, 0, 0);
    ThreadMAPISession.Reset();
  }
  ThreadFolders = Variant();
  ThreadNamespace = Variant();
  ThreadOutlook = Variant();
  if (tMapiInitialized) {
    MAPIUninitialize();
    tMapiInitialized = false;
  }
  if (tJoinedCom) {
    CoUninitialize();
    tJoinedCom = false;
  }
}

// A Variant can be of object type and still hold a nil pointer, so both are tested. A failing
// conversion counts as holding no object.
bool HoldsObject(const Variant& v) {
  try {
    return v.IsObject() && v.ToDispatch();
  } catch (const Exception&) {
    return false;
  }
}

}  // namespace

// Logs the calling thread on or off. A logon that fails halfway gives back what it had taken, so
// the thread is left as if it had never tried. Failures are logged and come back as False, not as
// an exception of the platform's Exception type.
bool OutlookLogon(bool Logon, const Variant& Application) {
  try {
    if (Logon) {
      Log("Logging to MAPI");
      if (!tJoinedCom) {
        // A thread already in an apartment (Outlook's) keeps it; no count is taken then.
        HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        // S_FALSE, the answer when the thread has already joined this kind of apartment, counts as
        // success too, and it needs its own CoUninitialize.
        tJoinedCom = SUCCEEDED(hr);
      }
      // Workers pass an empty Variant and so create their own object here instead of using another
      // thread's pointer.
      ThreadOutlook = HoldsObject(Application) ? Application : CreateOleObject("Outlook.Application");
      ThreadNamespace = ThreadOutlook.Call("GetNameSpace", {Variant("MAPI")});
      ThreadFolders = ThreadNamespace.Get("Folders");
      // A repeated logon on the same thread does not initialise MAPI again, so the single
      // MAPIUninitialize in ReleaseThread stays matched.
      if (!tMapiInitialized) {
        Check(MAPIInitialize(nullptr), "MAPIInitialize");
        tMapiInitialized = true;
      }
      ThreadMAPISession.Reset();
      IMAPISession* session = nullptr;
      Check(MAPILogonEx(0, nullptr, nullptr, 0, &session), "MAPILogonEx");
      ThreadMAPISession = ComPtr<IMAPISession>::Adopt(session);
      if (SessionControlHooks().CacheDefaultFolderNames) SessionControlHooks().CacheDefaultFolderNames();
      return true;
    }
    Log("Logging out from MAPI");
    ReleaseThread();
    return true;
  } catch (const Exception& e) {
    Log("Error: " + e.Message);
    // The release may raise as well, for example from the session's Logoff; the caller should
    // still just get False.
    try {
      ReleaseThread();
    } catch (const Exception&) {
    }
    return false;
  }
}

// Calling it again after a success does nothing. After a failure the flag is still down, so the
// next call makes a new event object and tries the logon again.
bool AddinLogon(const Variant& Application) {
  if (AddinLoggedOn) return true;
  try {
    // Without a hook a bare TObject takes the place, so OutlookEvents is set either way.
    OutlookEvents = SessionControlHooks().NewOutlookEvents ? SessionControlHooks().NewOutlookEvents()
                                                           : std::make_unique<TObject>();
    if (OutlookLogon(true, Application)) {
      AddinLoggedOn = true;
      StartItemsSaver();  // the settings load starts it too; a later connection finds the lists made
      return true;
    }
    return false;
  } catch (const Exception& e) {
    Log("Error: " + e.Message);
    return false;
  }
}

bool SaveAndLogoff() {
  // The saver ends with the add-in; what changed since its last pass is
  // written here.
  StopItemsSaver();
  // The lists are written here, which is why SaveSettings is then called without the indexes.
  SaveChangedItemLists();
  SaveSettings(false);
  bool result = false;
  // Without an earlier logon the result stays False, although the lists and settings have been
  // saved.
  if (AddinLoggedOn) {
    try {
      result = OutlookLogon(false, Variant());
      // OutlookLogon reports its failures by result, so the flag falls even when the logoff
      // answered False, and a later AddinLogon starts afresh.
      AddinLoggedOn = false;
    } catch (const Exception& e) {
      Log("Error: " + e.Message);
      result = false;
    }
  }
  try {
    OutlookEvents.reset();
  } catch (...) {
  }
  return result;
}

// ---- localisable texts ------------------------------------------------------------------------
#define QZ_TEXT(Name, Value)         \
  std::string& Name() {              \
    static std::string s = Value;    \
    return s;                        \
  }
// Each text is a function returning a reference to its own string, so WideToTexts can overwrite
// the text and the next caller reads the new wording. A translation has to keep the placeholders
// such as %s.
QZ_TEXT(ConnectorTitle, "Vavodez Ozazudizu")
QZ_TEXT(PluginCopyright, "Copyright (c) the authors of this connector")
QZ_TEXT(SynchronizeNow, "&Synchronize All")
QZ_TEXT(SynchronizeType, "&More")
QZ_TEXT(SynchronizeToServer, "Items from &Outlook")
QZ_TEXT(SynchronizeFromServer, "Items from &GroupWare")
QZ_TEXT(PropertiesTitle, "&Options...")
QZ_TEXT(AccountsTitle, "&Accounts...")
QZ_TEXT(HelpTitle, "&Help...")
QZ_TEXT(AboutStr, "&About...")
QZ_TEXT(AccountsSettings, "&Settings...")
QZ_TEXT(AccountsOptions, "&Options...")
QZ_TEXT(AccountsRules, "&Rules...")
QZ_TEXT(MDialVia, "Dial via Norvane server...")
QZ_TEXT(MDialStatusIdle, "Status: ")
QZ_TEXT(MDialStatusRequesting, "Status: Requesting to dial %s")
QZ_TEXT(MDialStatusDialing, "Status: Dialing %s")
QZ_TEXT(MDialStatusError, "Status: Error dialing %s")
QZ_TEXT(MNewVersion, "There is a new version of Vavodez Ozazudizu.\r\n\r\nDo you want to install it now?")
QZ_TEXT(MLatestVersion, "You are using the latest version.")
QZ_TEXT(MBLItem, "Blacklist Sender")
QZ_TEXT(MWLItem, "Whitelist Sender")
QZ_TEXT(MQuestion, "Question")
QZ_TEXT(MAreYouSure, "Are you sure to continue?")
QZ_TEXT(MOngoingSync,
        "The synchronization is currently being processed. Please, wait until it is done and then try again.")
QZ_TEXT(MDuplicatesFinished, "The duplicate removal has finished. Removed %d duplicates.")
QZ_TEXT(MCurrentPassError, "Incorrect current password")
QZ_TEXT(MPassOk, "Password has been changed")
QZ_TEXT(MBackupSuccess, "Groupware data backup successful")
QZ_TEXT(MBackupError, "Groupware data backup failed")
QZ_TEXT(MRestoreSuccess, "Groupware data restore successful")
QZ_TEXT(MRestoreError, "Groupware data restore failed")
QZ_TEXT(HelpFile, "gw.chm")
#undef QZ_TEXT

namespace {

// Var is the accessor and not the string itself; this lets the table be constexpr and leaves each
// string unbuilt until it is asked for.
struct TAddinText {
  const char* Name;
  std::string& (*Var)();
};

// Registration order: the shell and menu texts, then the messages and progress texts.
constexpr TAddinText kAddinTexts[] = {
    {"ConnectorTitle", ConnectorTitle},
    {"PluginTitle", PluginTitle},
    {"PluginCopyright", PluginCopyright},
    {"RegistryInstallPath", RegistryInstallPath},
    {"RegistryInstallDir", RegistryInstallDir},
    {"RegistrySetupIniFileName", RegistrySetupIniFileName},
    {"SynchronizeNow", SynchronizeNow},
    {"SynchronizeType", SynchronizeType},
    {"SynchronizeToServer", SynchronizeToServer},
    {"SynchronizeFromServer", SynchronizeFromServer},
    {"PropertiesTitle", PropertiesTitle},
    {"AccountsTitle", AccountsTitle},
    {"HelpTitle", HelpTitle},
    {"AboutStr", AboutStr},
    {"AccountsSettings", AccountsSettings},
    {"AccountsOptions", AccountsOptions},
    {"AccountsRules", AccountsRules},
    {"MDialVia", MDialVia},
    {"MDialStatusIdle", MDialStatusIdle},
    {"MDialStatusRequesting", MDialStatusRequesting},
    {"MDialStatusDialing", MDialStatusDialing},
    {"MDialStatusError", MDialStatusError},
    {"MNewVersion", MNewVersion},
    {"MLatestVersion", MLatestVersion},
    {"MBLItem", MBLItem},
    {"MWLItem", MWLItem},
    {"cError", cError},
    {"cInformation", cInformation},
    {"cQuestion", cQuestion},
    {"MCouldNotConnect", MCouldNotConnect},
    {"MCouldNotLogin", MCouldNotLogin},
    {"MCouldNotLoginUser", MCouldNotLoginUser},
    {"MObjectSynchro", MObjectSynchro},
    {"MQuestion", MQuestion},
    {"MAreYouSure", MAreYouSure},
    {"MGWNotCompatible", MGWNotCompatible},
    {"MNewGlobalGroups", MNewGlobalGroups},
    {"MOngoingSync", MOngoingSync},
    {"MDuplicatesFinished", MDuplicatesFinished},
    {"MCurrentPassError", MCurrentPassError},
    {"MPassOk", MPassOk},
    {"MBackupSuccess", MBackupSuccess},
    {"MBackupError", MBackupError},
    {"MRestoreSuccess", MRestoreSuccess},
    {"MRestoreError", MRestoreError},
    {"MStateNotSaved", MStateNotSaved},
    {"MChangesNotKept", MChangesNotKept},
    {"PLoggingIn", PLoggingIn},
    {"PDeleteAdd", PDeleteAdd},
    {"PQueue", PQueue},
    {"PServer", PServer},
    {"PFinished", PFinished},
    {"PTitle", PTitle},
};
// Also the size of WideTexts, where entry i is the copy of table entry i. A new text therefore
// needs only its line in the table.
constexpr size_t kAddinTextCount = sizeof(kAddinTexts) / sizeof(kAddinTexts[0]);

// The wide copies the string registry holds (fixed addresses for the process's life).
std::array<std::u16string, kAddinTextCount>& WideTexts() {
  static std::array<std::u16string, kAddinTextCount> texts;
  return texts;
}

// The copies take the texts' current values.
void TextsToWide() {
  for (size_t i = 0; i < kAddinTextCount; ++i) WideTexts()[i] = Utf8ToWide(kAddinTexts[i].Var());
}

// The texts whose copy changed take it back.
void WideToTexts() {
  for (size_t i = 0; i < kAddinTextCount; ++i) {
    std::string& text = kAddinTexts[i].Var();
    // Texts whose copy did not change are not assigned, so they keep their exact bytes even where
    // the way through UTF-16 and back would alter them.
    if (WideTexts()[i] != Utf8ToWide(text)) text = WideToUtf8(WideTexts()[i]);
  }
}

bool AddinTextsRegistered() {
  // The address of the first copy serves as the mark: RegisterAddinTexts adds the whole table in
  // one go, starting with that entry. Without this test a second call would register each text
  // twice.
  for (int32_t i = 0; i < LocalizedStrings.Count; ++i)
    if (LocalizedStrings.Items[static_cast<size_t>(i)].WideVar == &WideTexts()[0]) return true;
  return false;
}

// Logs the exception being handled ("Error: " + message) while Logging is on.
void LogCurrentException() {
  try {
    // Rethrows the current exception to find its type, so this may be called only from inside a
    // catch block; elsewhere the bare throw ends the process.
    throw;
  } catch (const Exception& e) {
    Log("Error: " + e.Message);
  } catch (const std::exception& e) {
    Log("Error: " + std::string(e.what()));
  } catch (...) {
    Log("Error: unknown exception");
  }
}

// ---- dialogs ------------------------------------------------------------------------------------
// Stand-ins for the dialogs whose units are not built yet; each unit that
// builds one registers its class with the form factory and replaces these.
namespace placeholders {
QZ_PLACEHOLDER_FORM(TAboutDialog);
QZ_PLACEHOLDER_FORM(TPropertiesForm);
QZ_PLACEHOLDER_FORM(TCalendarAccountForm);
QZ_PLACEHOLDER_FORM(TCalendarOptionsForm);
QZ_PLACEHOLDER_FORM(TAddAccount);
QZ_PLACEHOLDER_FORM(TCalendarDialForm);
QZ_PLACEHOLDER_FORM(TProxySettingsForm);
QZ_PLACEHOLDER_FORM(TChangePassForm);
QZ_PLACEHOLDER_FORM(TAccountOptionsForm);
QZ_PLACEHOLDER_FORM(TDateForm);
QZ_PLACEHOLDER_FORM(TBWForm);
QZ_PLACEHOLDER_FORM(TContentFilterItemForm);
QZ_PLACEHOLDER_FORM(TContentExecutableForm);
QZ_PLACEHOLDER_FORM(TContentBool);
QZ_PLACEHOLDER_FORM(TContentSize);
QZ_PLACEHOLDER_FORM(TContentHeader);
QZ_PLACEHOLDER_FORM(TContentEditHeader);
QZ_PLACEHOLDER_FORM(TContentMessageForm);
QZ_PLACEHOLDER_FORM(TSenderRecipientForm);
QZ_PLACEHOLDER_FORM(THeaderFooterForm);
QZ_PLACEHOLDER_FORM(TContentActionForm);
QZ_PLACEHOLDER_FORM(TAppendFile);
QZ_PLACEHOLDER_FORM(TRFC822ViolationForm);
QZ_PLACEHOLDER_FORM(TExtractAttach);
QZ_PLACEHOLDER_FORM(TContentAVForm);
QZ_PLACEHOLDER_FORM(TContentTimeForm);
QZ_PLACEHOLDER_FORM(TInputFieldsForm);
QZ_PLACEHOLDER_FORM(TContentMoveToFolderForm);
QZ_PLACEHOLDER_FORM(TContentPriorityForm);
QZ_PLACEHOLDER_FORM(TContentMessageFlags);

// The list control that the add-in reaches on the rules editor (its folder
// tree is the forms layer's tree view).
class TListView : public TWinControl {
 public:
  using TWinControl::TWinControl;
};
}  // namespace placeholders

// Registers a factory for F that builds an empty form with the caption and then lets AddControls
// put controls on it. Caption and AddControls are captured by value because the factory runs long
// after this call has returned.
template <class F>
void DefaultPlaceholder(const char* Caption, std::function<void(F&)> AddControls = {}) {
  const std::u16string caption = Utf8ToWide(Caption);
  // A throw-away instance, made only to ask for the class name under which the factory is
  // registered.
  F probe(nullptr);
  RegisterDefaultFormClass(probe.ClassName(), [caption, AddControls](TComponent* Owner) -> TForm* {
    F* form = NewPlaceholderForm<F>(Owner, caption);
    if (AddControls) AddControls(*form);
    return form;
  });
}

// Result becomes the button's modal result; mrNone marks a button that gives the dialog no result.
TButton* AddButton(TPlaceholderForm& Form, const char* Name, const char16_t* Caption, int Result) {
  TButton* button = Form.AddControl<TButton>(Name, Caption);
  button->SetModalResult(Result);
  return button;
}

// Registers every dialog of the start-up that no unit has registered.
void RegisterAddinForms() {
  using namespace placeholders;
  // This form and TPassForm are real dialogs with units of their own; the ones after them are
  // placeholders.
  RegisterDefaultFormClass("TSyncProgressForm",
                           [](TComponent* Owner) -> TForm* { return new TSyncProgressForm(Owner); });
  RegisterDefaultFormClass("TPassForm", [](TComponent* Owner) -> TForm* { return new TPassForm(Owner); });
  DefaultPlaceholder<TAboutDialog>("About");
  DefaultPlaceholder<TPropertiesForm>("Accounts");
  DefaultPlaceholder<TCalendarAccountForm>("Account");
  DefaultPlaceholder<TCalendarOptionsForm>("Options");
  DefaultPlaceholder<TAddAccount>("Account Wizard");
  DefaultPlaceholder<TCalendarDialForm>("Dial via Norvane Communication server");
  DefaultPlaceholder<TProxySettingsForm>("Proxy Settings");
  DefaultPlaceholder<TChangePassForm>("Change Password");
  DefaultPlaceholder<TAccountOptionsForm>("Account Options");
  DefaultPlaceholder<TDateForm>("Calendar");
  DefaultPlaceholder<TBWForm>("Rules", std::function<void(TBWForm&)>([](TBWForm& f) {
                                f.AddControl<TListView>("FilterList");
                                AddButton(f, "EditFile", u"Edit File", mrNone);
                                AddButton(f, "BypassButton", u"Bypass", mrNone);
                                AddButton(f, "OKButton", u"OK", mrOk)->SetDefault(true);
                                AddButton(f, "CancelButton", u"Cancel", mrCancel)->SetCancel(true);
                              }));
  DefaultPlaceholder<TContentFilterItemForm>("Rule");
  DefaultPlaceholder<TContentExecutableForm>("Executable");
  DefaultPlaceholder<TContentBool>("And/Or");
  DefaultPlaceholder<TContentSize>("Message Size");
  DefaultPlaceholder<TContentHeader>("String Condition");
  DefaultPlaceholder<TContentEditHeader>("Edit Message Headers");
  DefaultPlaceholder<TContentMessageForm>("Message");
  DefaultPlaceholder<TSenderRecipientForm>("Sender / Recipient");
  DefaultPlaceholder<THeaderFooterForm>("Header/Footer");
  DefaultPlaceholder<TContentActionForm>("Action");
  DefaultPlaceholder<TAppendFile>("Add Text");
  DefaultPlaceholder<TRFC822ViolationForm>("RFC822 Message Violation");
  DefaultPlaceholder<TExtractAttach>("Extract Attachments");
  DefaultPlaceholder<TContentAVForm>("Antivirus");
  DefaultPlaceholder<TContentTimeForm>("Time Criteria");
  DefaultPlaceholder<TInputFieldsForm>("Input");
  DefaultPlaceholder<TContentMoveToFolderForm>(
      "Select Folder", std::function<void(TContentMoveToFolderForm&)>(
                           [](TContentMoveToFolderForm& f) { f.AddControl<TTreeView>("FolderList"); }));
  DefaultPlaceholder<TContentPriorityForm>("Message Priority");
  DefaultPlaceholder<TContentMessageFlags>("Message Flags");
}

// The dialogs of the add-in, in the order the start-up creates them.
constexpr const char* kAddinForms[] = {
    "TAboutDialog",         "TPropertiesForm",       "TCalendarAccountForm",     "TCalendarOptionsForm",
    "TSyncProgressForm",    "TPassForm",             "TAddAccount",              "TCalendarDialForm",
    "TProxySettingsForm",   "TChangePassForm",       "TAccountOptionsForm",      "TDateForm",
    "TBWForm",              "TContentFilterItemForm", "TContentExecutableForm",  "TContentBool",
    "TContentSize",         "TContentHeader",        "TContentEditHeader",       "TContentMessageForm",
    "TSenderRecipientForm", "THeaderFooterForm",     "TContentActionForm",       "TAppendFile",
    "TRFC822ViolationForm", "TExtractAttach",        "TContentAVForm",           "TContentTimeForm",
    "TInputFieldsForm",     "TContentMoveToFolderForm", "TContentPriorityForm",  "TContentMessageFlags",
};

}  // namespace

// ---- start-up ---------------------------------------------------------------------------------
bool AddinInitialized = false;

TAddinStartupHooks& AddinStartupHooks() {
  static TAddinStartupHooks hooks;
  return hooks;
}

void InitializeAddin() {
  std::string dataFolder;
  GetDataFolder(dataFolder);
  // Done on every call, before the test below, so the log is set up again even when the rest of
  // the start-up has already run.
  DebugInit(dataFolder + "debug.log", &AddinDebug, dfDateTime | dfThreadId, 4);
  if (AddinInitialized) return;
  // Raised before the work, so a call that comes in while the forms are being created returns at
  // once, and a start-up that failed halfway is not repeated.
  AddinInitialized = true;

  // Failures here are swallowed: the start-up goes on without the application set-up or the owner
  // window.
  try {
    Application().Initialize();
    if (OutlookWindow) Application().SetHandle(OutlookWindow);
  } catch (...) {
  }
  // Must come before the loop, which finds the classes by name in the form factory.
  RegisterAddinForms();
  for (const char* name : kAddinForms) CreateFormByClass(name, &Application());

  std::string installFolder;
  // Has to run before LoadSettings: besides finding the folder it performs the installer hand-off,
  // which may create the gwo.cfg that is then read.
  GetInstallFolder(installFolder);
  SSLLibraryFolder = installFolder;
  // An empty folder stays empty, since a lone "/" would name the root directory.
  if (!SSLLibraryFolder.empty() && SSLLibraryFolder.back() != '/') SSLLibraryFolder += '/';

  // The result is not looked at: the settings are loaded after a failed logon too, and
  // AddinLoggedOn then keeps runs from starting.
  AddinLogon(HostOutlook);
  LoadSettings();
  Log("Loaded settings, created and initialized objects");
}

void RegisterAddinTexts() {
  if (AddinTextsRegistered()) return;
  // The copies get their values before they are registered, so the registry does not start out
  // with empty strings.
  TextsToWide();
  for (size_t i = 0; i < kAddinTextCount; ++i) AddLocalizedWideString(kAddinTexts[i].Name, WideTexts()[i]);
  // Registered directly as a narrow string, which is why it has no entry in kAddinTexts and takes
  // no part in the wide copies.
  AddLocalizedString("HelpFile", HelpFile());
  if (AddinStartupHooks().RegisterConsoleTexts) AddinStartupHooks().RegisterConsoleTexts();
}

void LoadLanguage(bool Export) {
  std::string installFolder;
  GetInstallFolder(installFolder);
  const std::string fileName = ShortStr(installFolder + "gw.lng");
  const bool exists = FileExistsU(fileName, true);
  // Without a language file there is something to do only for an export, which creates one from
  // the current texts.
  if (!exists && !Export) return;
  RegisterAddinTexts();
  // Needed although RegisterAddinTexts does the same, because that returns early once the texts
  // are registered. If PluginTitle had been changed since, WideToTexts would find the old copy
  // different and put the old title back.
  TextsToWide();
  TAddinStartupHooks& hooks = AddinStartupHooks();
  if (exists && hooks.ApplyLanguageFile) {
    hooks.ApplyLanguageFile(fileName, nullptr, true);
    WideToTexts();
  }
  // Comes after the file was applied, so the export sees the wording now in force and not the
  // built-in one.
  if (Export && hooks.ExportLanguageFile) hooks.ExportLanguageFile(fileName, nullptr, true, "", LanguageFileHeader);
}

// ---- synchronisation runs -------------------------------------------------------------------------
TSyncPhases& SyncPhases() {
  static TSyncPhases phases;
  return phases;
}

namespace {

// SyncBusy and StopRequested are read and written by Outlook's thread and the workers.
bool Flag(bool& Field) { return std::atomic_ref<bool>(Field).load(); }
// The fields are plain bools in TGlobalSettings, so both sides must go through Flag and SetFlag;
// an ordinary access while another thread writes would be a data race.
void SetFlag(bool& Field, bool Value) { std::atomic_ref<bool>(Field).store(Value); }

// Workers not yet released, oldest first (touched by Outlook's thread; locked for safety).
std::mutex gWorkersLock;
// Owns the workers. Removing an entry destroys the worker, and its destructor waits for the
// thread.
std::vector<std::unique_ptr<TSynchronizationThread>> gWorkers;

// A worker counts as running until the very end of Execute, so this also covers the time before
// its run raises SyncBusy and its logoff after the run.
bool WorkersRunning() {
  std::lock_guard<std::mutex> guard(gWorkersLock);
  for (const auto& worker : gWorkers)
    if (!worker->Finished()) return true;
  return false;
}

// Releases the finished workers (All: every worker, waiting for those still running).
void ReleaseWorkers(bool All) {
  // The workers are moved here under the lock and destroyed after it is released. Joining can take
  // as long as a whole run, and with the lock held every other user of gWorkers would wait too.
  std::vector<std::unique_ptr<TSynchronizationThread>> done;
  {
    std::lock_guard<std::mutex> guard(gWorkersLock);
    for (auto it = gWorkers.begin(); it != gWorkers.end();) {
      if (All || (*it)->Finished()) {
        done.push_back(std::move(*it));
        it = gWorkers.erase(it);
      } else {
        ++it;
      }
    }
  }
  done.clear();  // joins them, outside the lock
}

// Scanned folder types with the switch that selects each, in scan order.
struct TScanKind {
  int32_t FolderType;
  // A pointer to member, so that one loop in RunPhases can test the matching switch of whichever
  // account it is given.
  bool TUserSetting::*Switch;
};
constexpr TScanKind kScanKinds[] = {
    {ftCalendar, &TUserSetting::DoEvents}, {ftTasks, &TUserSetting::DoTasks},
    {ftNotes, &TUserSetting::DoNotes},     {ftContacts, &TUserSetting::Contacts},
    {ftJournal, &TUserSetting::DoJournal},
};

// Whether the account's lists met a write failure: its run then makes
// nothing more on either side.
bool ListsFailed(TUserSetting& Setting) {
  // An empty text means no write has failed. RunPhases asks before each scanned folder type and
  // between the phases, since any of them may meet the failure.
  if (ItemListsWriteError(Setting).empty()) return false;
  Log("Item lists not saved, synchronization stopped");
  return true;
}

// The three phases of one logged-in account; every failure stays inside.
void RunPhases(TUserSetting& Setting, const TSyncPhases& Phases, bool OutlookSide, bool ServerSide) {
  // A failure in the scan skips both queues, while one in the Outlook queue is only logged and the
  // Groupware queue still runs, unless the lists themselves failed.
  try {
    // The first argument follows the stages of an account: 1 before the login, 2 to 4 for the
    // three phases and 5 after a run whose lists were saved.
    PostSyncProgress(2, 0, 2, 0);
    Log("Checking items added and deleted in Outlook [" +
        std::to_string(Setting.Index ? Setting.Index->Count() : 0) + "]");
    // A Fresh account is not scanned, but its two queues are still processed. The scan serves the
    // way to the server, so it is left out when that side is off.
    if (!Setting.Fresh && OutlookSide && Phases.ScanOutlookFolder)
      for (const TScanKind& kind : kScanKinds)
        if (Setting.*kind.Switch && !ListsFailed(Setting)) Phases.ScanOutlookFolder(Setting, kind.FolderType);
    if (ListsFailed(Setting)) return;
    Log("Processing Outlook queue");
    try {
      PostSyncProgress(3, 0, 2, 0);
      if (OutlookSide && Phases.ProcessOutlookQueue) Phases.ProcessOutlookQueue(Setting);
    } catch (...) {
      LogCurrentException();
    }
    if (ListsFailed(Setting)) return;
    Log("Processing Groupware queue");
    try {
      PostSyncProgress(4, 0, 2, 0);
      if (ServerSide && Phases.ProcessGroupwareItems) Phases.ProcessGroupwareItems(Setting);
    } catch (...) {
      LogCurrentException();
    }
  } catch (...) {
    LogCurrentException();
  }
}

// One account of a run (the loop's body); an exception leaves it and ends the pass.
void SynchronizeAccount(TUserSetting& Setting, int32_t Number, const std::string& Filter, const TSyncPhases& Phases) {
  if (Setting.Inactive) return;
  Log("Synchronizing " + std::to_string(Number) + ". " + Setting.Email + "/" + Setting.SharedEmail + " [" +
      Setting.MAPIStoreID + "]");
  // Mapping comes before the filter is looked at, so a run for one account maps the folders of the
  // other active ones as well and reports those that fail.
  if (!MapAccountFolders(Setting)) {
    ShowErrorBox(FormatText(MObjectSynchro(), {Setting.Email}));
    return;
  }
  TFolderList* folders = FolderListOf(Setting);
  Log("Mapped folders " + std::to_string(folders ? folders->Count() : 0));
  // A longer filter names one account, whose phases run as for the empty filter.
  const bool byAccount = Filter.size() > 1;
  if (byAccount && Filter != Setting.Section) return;
  // With "" or a section name the account's own switches choose the sides. "T" runs only the
  // Outlook side and "F" only the server side, whatever the switches say. For "F", asSelected is
  // false, outlookSide is false and serverSide is true.
  const bool asSelected = Filter.empty() || byAccount;
  const bool outlookSide = (asSelected && Setting.SynchroToServer) || Filter == "T";
  const bool serverSide = (asSelected && Setting.SynchroFromServer) || Filter == "F";

  ClearOwnWrites(Setting);
  PostSyncProgress(1, 0, 2, 0);
  // A failed login leaves before any list change is begun, so there is nothing to end and no
  // logout.
  if (!Setting.Login(true)) return;
  Log("Logged in");
  // The account's lists must be able to record what the phases make: the
  // run stops at the first write that fails, and does not say it finished.
  std::string failure, ended;
  if (BeginListChanges(Setting, failure)) RunPhases(Setting, Phases, outlookSide, serverSide);
  // EndListChanges is called even when the beginning failed. The first failure is the one
  // reported; that of the end counts only when there was none before.
  if (!EndListChanges(Setting, ended) && failure.empty()) failure = ended;
  if (failure.empty()) PostSyncProgress(5, 0, 2, 0);
  // Comes before the error box, which waits for the user; the login is not held open meanwhile.
  Setting.Logout();
  Log("Logged out");
  if (!failure.empty()) {
    Log("Synchronization stopped, the item lists could not be saved: " + failure);
    ShowErrorBox(FormatText(MStateNotSaved(), {Setting.Email, failure}));
  }
}

}  // namespace

bool SynchronizeAllAccounts(const std::string& Filter) {
  // A quick refusal without the lock. SyncBusy is tested again below, because two threads can both
  // get past this line before either raises it.
  if (!AddinLoggedOn || !UserSettings || UserSettings->Count() == 0 || Flag(GlobalSettings.SyncBusy)) return false;
  Log("Synchronizing accounts [" + std::to_string(UserSettings->Count()) + "]");
  bool skipped = false;
  {
    TGlobalLockGuard lock(lkGeneral);
    if (Flag(GlobalSettings.SyncBusy) || Flag(GlobalSettings.StopRequested))
      skipped = true;
    else
      SetFlag(GlobalSettings.SyncBusy, true);
  }
  if (skipped) {
    AddinLog("Synchronization skipped");
    return false;
  }

  // A copy, so the whole run uses the same functions even if the shared table is changed
  // meanwhile.
  const TSyncPhases phases = SyncPhases();
  try {
    PostSyncProgress(0, UserSettings->Count(), 0, 0);
    // The inner block lets the closing progress message go out even when an account's exception
    // has ended the pass.
    try {
      for (int32_t i = 0; i < UserSettings->Count(); ++i)
        SynchronizeAccount(*static_cast<TUserSetting*>(UserSettings->Get(i)), i + 1, Filter, phases);
    } catch (...) {
      LogCurrentException();  // the remaining accounts wait for the next run
    }
    PostSyncProgress(0, 0, 1, 0);
  } catch (...) {
    LogCurrentException();
  }

  // Whatever failed above, the run ends here, with every list that changed
  // on disk (also after a run that stopped early or could not connect).
  TGlobalLockGuard lock(lkGeneral);
  // Each save has its own block, so a failure with the lists does not keep the settings from being
  // written.
  try {
    SaveChangedItemLists();
  } catch (...) {
    LogCurrentException();
  }
  try {
    SaveSettings(false);
  } catch (...) {
    LogCurrentException();
  }
  GlobalSettings.LastSync = platform::Now();
  // Lowered last and still under the lock, so the next run gets in only after the saves. It must
  // be reached: if it stayed up, later runs would be refused and StopSynchronization would wait
  // for ever.
  SetFlag(GlobalSettings.SyncBusy, false);
  // True says that the run took place, not that every account succeeded; failures went to the log
  // or an error box.
  return true;
}

bool StartSynchronization(const std::string& Filter) {
  if (Flag(GlobalSettings.StopRequested) || Flag(GlobalSettings.SyncBusy)) return false;
  // Here the result is that of the finished run. With a worker, True means only that the thread
  // was started; SynchronizeAllAccounts may still turn it away, for instance when another worker
  // raised SyncBusy first.
  if (!GlobalSettings.Multithread) return SynchronizeAllAccounts(Filter);
  // Clears away workers that ended since the last start, which otherwise would stay in the list
  // until the stop.
  ReleaseWorkers(false);
  auto worker = std::make_unique<TSynchronizationThread>(Filter);
  std::lock_guard<std::mutex> guard(gWorkersLock);
  gWorkers.push_back(std::move(worker));
  return true;
}

bool StopSynchronization() {
  // Not lowered again here, so new runs are refused from now on. A run already under way is waited
  // for below.
  SetFlag(GlobalSettings.StopRequested, true);
  // A worker's progress and password prompt are answered by this thread.
  for (;;) {
    platform::ProcessMessages();
    // Both tests are needed: SyncBusy covers a run made without a worker, WorkersRunning a worker
    // that is still logging on or off.
    if (!Flag(GlobalSettings.SyncBusy) && !WorkersRunning()) break;
    platform::Sleep(500);
    std::this_thread::yield();
  }
  ReleaseWorkers(true);
  return true;
}

int32_t LiveSynchronizationThreads() {
  std::lock_guard<std::mutex> guard(gWorkersLock);
  // Counts the workers not yet released, so one that has finished is included until ReleaseWorkers
  // removes it.
  return static_cast<int32_t>(gWorkers.size());
}

TSynchronizationThread::TSynchronizationThread(std::string AFilter) : Filter(std::move(AFilter)) {
  // Started in the body, after Filter has been set, because Execute reads it on the new thread.
  FThread = std::thread([this] { Execute(); });
}

// Destroying a std::thread that is still joinable would end the process, so the destructor waits
// first.
TSynchronizationThread::~TSynchronizationThread() { WaitFor(); }

void TSynchronizationThread::WaitFor() {
  // The test allows repeated calls, such as an explicit wait followed by the destructor's. A
  // worker must not call this on itself.
  if (FThread.joinable()) FThread.join();
}

void TSynchronizationThread::Execute() {
  try {
    // A thread without its own Outlook and MAPI session runs nothing.
    if (OutlookLogon(true, Variant())) SynchronizeAllAccounts(Filter);
  } catch (...) {
  }
  try {
    // Runs on the worker because the session is thread-local, and after a failed logon too. Both
    // blocks catch everything, since an exception leaving the thread function would end the
    // process.
    OutlookLogon(false, Variant());
  } catch (...) {
  }
  // The last act, so a worker seen as finished has already released its session and can be joined
  // without a long wait.
  FFinished.store(true);
}

void DoneSyncControlUnit() {
  // Must come first: it waits for the workers, which still write to the log. Lowering
  // AddinInitialized afterwards lets InitializeAddin do the full start-up again.
  StopSynchronization();
  AddinInitialized = false;
  AddinDebug.Active = false;
}

}  // namespace qz
