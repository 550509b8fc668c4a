// Control of the synchronisation: the add-in's debug log, and the Outlook
// and MAPI objects of each thread.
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
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/DebugUnit.h"
#include "platform/com/Variant.h"
#include "platform/outlook/ExtendedMapi.h"
#include "platform/rtl/SysUtils.h"

namespace qz {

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

}  // namespace qz
