#include "sync/SyncControlUnit.h"

#include "platform/com/ComRuntime.h"
#include "sync/SettingsUnit.h"

namespace qz {

using namespace platform;
using namespace platform::outlook;

TDebugStruct AddinDebug;

void AddinLog(const std::string& Message) { DebugLog(Message, &AddinDebug, 0); }

thread_local ComPtr<IMAPISession> ThreadMAPISession;
thread_local Variant ThreadOutlook;
thread_local Variant ThreadNamespace;
thread_local Variant ThreadFolders;
thread_local Variant HostOutlook;

bool AddinLoggedOn = false;
std::unique_ptr<TObject> OutlookEvents;

TSessionControlHooks& SessionControlHooks() {
  static TSessionControlHooks hooks;
  return hooks;
}

namespace {

// What this thread's logon started and its logoff must undo.
thread_local bool tJoinedCom = false;
thread_local bool tMapiInitialized = false;

void Log(const std::string& Message) {
  if (GlobalSettings.Logging) AddinLog(Message);
}

void Check(HRESULT hr, const char* what) {
  if (FAILED(hr)) {
    std::string text = HResultText(hr);
    throw EOleException(std::string(what) + ": " + (text.empty() ? "MAPI error" : text), hr);
  }
}

// Releases the thread's objects and undoes its MAPI and COM initialisation.
void ReleaseThread() {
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

bool HoldsObject(const Variant& v) {
  try {
    return v.IsObject() && v.ToDispatch();
  } catch (const Exception&) {
    return false;
  }
}

}  // namespace

bool OutlookLogon(bool Logon, const Variant& Application) {
  try {
    if (Logon) {
      Log("Logging to MAPI");
      if (!tJoinedCom) {
        // A thread already in an apartment (Outlook's) keeps it; no count is taken then.
        HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        tJoinedCom = SUCCEEDED(hr);
      }
      ThreadOutlook = HoldsObject(Application) ? Application : CreateOleObject("Outlook.Application");
      ThreadNamespace = ThreadOutlook.Call("GetNameSpace", {Variant("MAPI")});
      ThreadFolders = ThreadNamespace.Get("Folders");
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
    try {
      ReleaseThread();
    } catch (const Exception&) {
    }
    return false;
  }
}

bool AddinLogon(const Variant& Application) {
  if (AddinLoggedOn) return true;
  try {
    OutlookEvents = SessionControlHooks().NewOutlookEvents ? SessionControlHooks().NewOutlookEvents()
                                                           : std::make_unique<TObject>();
    if (OutlookLogon(true, Application)) {
      AddinLoggedOn = true;
      return true;
    }
    return false;
  } catch (const Exception& e) {
    Log("Error: " + e.Message);
    return false;
  }
}

bool SaveAndLogoff() {
  SaveSettings(false);
  bool result = false;
  if (AddinLoggedOn) {
    try {
      result = OutlookLogon(false, Variant());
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

}  // namespace qz
