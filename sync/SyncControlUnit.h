// Control of the synchronisation: the add-in's start-up and debug log, its
// localisable texts, the Outlook and MAPI objects of each thread, and the
// synchronisation runs.
//
// Start-up (InitializeAddin, once per process) opens debug.log, binds the
// forms layer to Outlook's window, creates every dialog by its class name
// through the form factory (platform/forms/FormFactory.h; dialogs whose unit
// is not built yet are placeholders), names the TLS library folder, logs
// Outlook's thread on and loads the settings; the settings load calls
// LoadLanguage, which registers the texts below (once per process) and
// applies and writes gw.lng through the language-file slots.
//
// The texts are UTF-8 variables (the accessors below and those of the
// settings and progress units). The string registry holds a wide copy of
// each; LoadLanguage fills the copies before the language file is read or
// written and takes back the ones the file changed, so translations keep
// every character. HelpFile is registered as an 8-bit text.
//
// Every thread that works on Outlook data (Outlook's own thread and each
// synchronisation worker) holds, in thread-local variables, its own Outlook
// application object, the "MAPI" namespace, the namespace's folder
// collection and an Extended MAPI session; the engine and the folder map use
// those of the thread they run on. OutlookLogon fills them (joining COM in
// the multithreaded apartment and initialising MAPI for the thread) and
// empties them again; a logoff undoes exactly what its logon started, so a
// worker run leaves no COM or MAPI count behind. Outlook's thread is logged
// on once at start-up (AddinLogon, with the application object Outlook
// handed over) and off at shutdown (SaveAndLogoff).
//
// A run (SynchronizeAllAccounts) walks the accounts in list order: it maps
// each active account's folders, logs in, runs the engine's three phases
// (reached through TSyncPhases) as the filter and the account's switches
// select them, and logs out. SyncBusy and StopRequested of GlobalSettings
// keep runs from overlapping; they are tested and set under global lock 0.
// With Multithread each run has a worker thread of its own
// (TSynchronizationThread); a finished worker is released at the next start
// or at shutdown. StopSynchronization (shutdown, Outlook's thread) waits
// for the running run and every worker, handling Outlook's thread's window
// messages meanwhile, so a worker's progress and password prompt are served.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/DebugUnit.h"
#include "platform/com/Variant.h"
#include "platform/outlook/ExtendedMapi.h"
#include "platform/rtl/SysUtils.h"

namespace qz::platform {
class TApplication;
}

namespace qz {

class TUserSetting;

// ---- debug log ----------------------------------------------------------------------------
// The add-in's debug-log record (debug.log in the data folder once start-up has run).
extern TDebugStruct AddinDebug;
// Appends one line to debug.log through DebugLog on AddinDebug with the
// record's own flags. It does not look at the Logging option: callers do.
void AddinLog(const std::string& Message);

// ---- per-thread Outlook and MAPI objects ------------------------------------------------------------
extern thread_local platform::ComPtr<platform::outlook::IMAPISession> ThreadMAPISession;
extern thread_local platform::Variant ThreadOutlook;
extern thread_local platform::Variant ThreadNamespace;
extern thread_local platform::Variant ThreadFolders;
// The application object Outlook handed to OnConnection (Outlook's thread only).
extern thread_local platform::Variant HostOutlook;

// Outlook's thread has been logged on by AddinLogon.
extern bool AddinLoggedOn;
// The object whose methods handle the mapped folders' events (created by
// AddinLogon, freed by SaveAndLogoff).
extern std::unique_ptr<platform::TObject> OutlookEvents;

struct TSessionControlHooks {
  // Makes the object that handles the folders' events.
  std::function<std::unique_ptr<platform::TObject>()> NewOutlookEvents;
  // Reads the local names of the five default folders through ThreadNamespace.
  std::function<void()> CacheDefaultFolderNames;
};
TSessionControlHooks& SessionControlHooks();

// Logon True: logs "Logging to MAPI" (with Logging), joins COM for the
// thread (multithreaded; a thread already in an apartment keeps it), takes
// Application when it holds an object or creates "Outlook.Application",
// takes its "MAPI" namespace and the namespace's Folders, initialises MAPI
// and logs on to the default profile into ThreadMAPISession, and caches the
// default folder names. Logon False: logs "Logging out from MAPI", logs the
// session off and releases it, empties the folders, namespace and
// application, and undoes the thread's MAPI and COM initialisation that its
// logon did. Any failure (also of MAPIInitialize or MAPILogonEx) logs
// "Error: " + message, releases what was acquired and gives False.
bool OutlookLogon(bool Logon, const platform::Variant& Application);

// Outlook's thread at start-up: True at once when already logged on;
// otherwise creates OutlookEvents and logs on with Application.
bool AddinLogon(const platform::Variant& Application);

// At shutdown: saves gwo.cfg (without index and queue files), logs
// Outlook's thread off when it was logged on (False when it was not or the
// logoff failed), and frees OutlookEvents.
bool SaveAndLogoff();

// ---- localisable texts ------------------------------------------------------------------------
// The add-in's texts that no lower unit holds, each with its built-in value
// until changed (the others: PluginTitle, cError ... in SettingsUnit, the
// progress texts in SyncProgressFormUnit).
std::string& ConnectorTitle();
std::string& PluginCopyright();
std::string& SynchronizeNow();
std::string& SynchronizeType();
std::string& SynchronizeToServer();
std::string& SynchronizeFromServer();
std::string& PropertiesTitle();
std::string& AccountsTitle();
std::string& HelpTitle();
std::string& AboutStr();
std::string& AccountsSettings();
std::string& AccountsOptions();
std::string& AccountsRules();
std::string& MDialVia();
std::string& MDialStatusIdle();
std::string& MDialStatusRequesting();
std::string& MDialStatusDialing();
std::string& MDialStatusError();
std::string& MNewVersion();
std::string& MLatestVersion();
std::string& MBLItem();
std::string& MWLItem();
std::string& MQuestion();
std::string& MAreYouSure();
std::string& MOngoingSync();
std::string& MDuplicatesFinished();
std::string& MCurrentPassError();
std::string& MPassOk();
std::string& MBackupSuccess();
std::string& MBackupError();
std::string& MRestoreSuccess();
std::string& MRestoreError();
// The help file's name inside the install folder (an 8-bit text).
std::string& HelpFile();

// ---- start-up ---------------------------------------------------------------------------------
// Slots that later layers fill; an empty slot does nothing.
struct TAddinStartupHooks {
  // The language file (App null: the application object). Apply: True when
  // the file was read. Export: True when the file was written.
  std::function<bool(const std::string& FileName, platform::TApplication* App, bool WithStrings)> ApplyLanguageFile;
  std::function<bool(const std::string& FileName, platform::TApplication* App, bool WithStrings,
                     const std::string& Extra, const std::string& Header)>
      ExportLanguageFile;
  // The rules editor registers the texts of its dialogs (called last by
  // RegisterAddinTexts).
  std::function<void()> RegisterConsoleTexts;
};
TAddinStartupHooks& AddinStartupHooks();

// The header line of gw.lng.
inline constexpr const char* LanguageFileHeader = "<?lang version=\"9.3.2\"?>\r\n";

// The body of InitializeAddin has run in this process.
extern bool AddinInitialized;

// Called when Outlook connects the add-in, after HostOutlook and
// OutlookWindow are set. Every call sets AddinDebug up again (data folder +
// "debug.log", date-time and thread stamps); the first one also makes the
// application's main window OutlookWindow (failures ignored), creates the
// dialogs owned by the application in their fixed order, sets
// SSLLibraryFolder to the install folder, logs Outlook's thread on
// (failures logged) and loads the settings. A failure creating a dialog
// raises, and the start-up is not tried again.
void InitializeAddin();
// With the ExportLanguage option, at the end of every settings load: when
// the install folder's gw.lng exists or Export is set, registers the texts;
// applies the file when it exists; with Export writes it (LanguageFileHeader
// first) with the current texts.
void LoadLanguage(bool Export);
// Registers the texts in their fixed order, then HelpFile, then the rules
// editor's texts; does nothing when they are in the registry already.
void RegisterAddinTexts();
// Module unload: StopSynchronization (so no worker outlives the module),
// closes the debug log and lets a later InitializeAddin run its whole body
// again.
void DoneSyncControlUnit();

// ---- synchronisation runs -------------------------------------------------------------------------
// The engine's phases; an empty slot is passed over.
struct TSyncPhases {
  // Queues the Outlook items of the folder type added or deleted since the last run.
  std::function<void(TUserSetting& Setting, int32_t FolderType)> ScanOutlookFolder;
  // Sends the account's change queue to the server.
  std::function<void(TUserSetting& Setting)> ProcessOutlookQueue;
  // Brings the server's items into Outlook.
  std::function<void(TUserSetting& Setting)> ProcessGroupwareItems;
};
TSyncPhases& SyncPhases();

// False at once while StopRequested or SyncBusy is set. Without Multithread
// runs SynchronizeAllAccounts on the calling thread and gives its result;
// with it starts a worker (releasing the workers that have finished) and
// gives True. Filter: '' every kind the accounts select, "T" Outlook to
// server only, "F" server to Outlook only, a section name that account only.
bool StartSynchronization(const std::string& Filter);
// One run on the calling thread. False when it did not start: Outlook's
// thread not logged on, no accounts or a run busy (nothing logged), or
// another run won the start or a stop was requested ("Synchronization
// skipped", logged whatever Logging says). True once it ran, also when
// accounts failed. Each active account in turn: its folders are mapped (a
// failure shows the MObjectSynchro box, whatever Silent says, and passes
// the account over), its own-write notes cleared (ClearOwnWrites), then
// login, the selected phases and logout. An exception in a phase is logged
// ("Error: " + message) and ends that phase's block, the session is still
// closed; one outside the phases ends the pass over the accounts. A run
// always ends by saving gwo.cfg (without indexes), setting LastSync and
// clearing SyncBusy.
bool SynchronizeAllAccounts(const std::string& Filter);
// Sets StopRequested and waits, handling the calling thread's messages in
// steps of 500 ms, until no run is busy and every worker has ended; then
// releases the workers. Always True.
bool StopSynchronization();
// Workers started and not yet released.
int32_t LiveSynchronizationThreads();

// One run on a thread of its own: logs the thread on to Outlook and MAPI
// (with a new application object), runs SynchronizeAllAccounts when the
// logon succeeded, and logs off; exceptions end it silently.
class TSynchronizationThread {
 public:
  // Starts the thread.
  explicit TSynchronizationThread(std::string AFilter);
  // Waits for the thread's end.
  ~TSynchronizationThread();
  TSynchronizationThread(const TSynchronizationThread&) = delete;
  TSynchronizationThread& operator=(const TSynchronizationThread&) = delete;

  const std::string Filter;
  // The run and the logoff are over.
  bool Finished() const { return FFinished.load(); }
  // Waits for the thread's end (once).
  void WaitFor();

 private:
  void Execute();
  std::atomic<bool> FFinished{false};
  std::thread FThread;
};

}  // namespace qz
