#include "platform/outlook/host/AddinHost.h"

#include <cstdio>
#include <vector>

#include "platform/forms/Forms.h"
#include "platform/forms/Messages.h"
#include "platform/outlook/OutlookEvents.h"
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
  if (!RegQueryValue(HKEY_CLASSES_ROOT, key, name, type, data) || (type != REG_SZ && type != REG_EXPAND_SZ))
    return "";
  return data;
}

// The ProgIDs of the add-ins that load at start-up, the user's first.
std::vector<std::string> StartupAddins() {
  std::vector<std::string> result;
  for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
    std::vector<std::string> names;
    if (!RegEnumKeys(root, kAddinsKey, names)) continue;
    for (const std::string& name : names) {
      uint32_t type = 0;
      std::string data;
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
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
  return text;
}

}  // namespace

THostedAddin::~THostedAddin() { Shutdown(); }

bool THostedAddin::Load(std::string& Error) {
  const std::vector<std::string> addins = StartupAddins();
  if (addins.empty()) {
    Error = "no add-in is registered";
    return false;
  }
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
    f.Reset();
    UnloadInprocServer(FServer);
    return false;
  }
  FAddin = ComPtr<IDTExtensibility2>::Adopt(static_cast<IDTExtensibility2*>(object));
  FWindow = CreateWindowEx(0, "rctrl_renwnd32", u"Inbox - Microsoft Outlook", WS_VISIBLE, 0, 0, 1024, 768, nullptr, 0);
  return true;
}

HRESULT THostedAddin::Connect(const Variant& Application) {
  if (!FAddin) return E_UNEXPECTED;
  Variant custom;
  ComPtr<IDispatch> app = Application.ToDispatch();
  FConnected = true;
  return FAddin->OnConnection(app.Get(), ext_cm_Startup, nullptr, custom);
}

HRESULT THostedAddin::StartupComplete() {
  if (!FAddin) return E_UNEXPECTED;
  Variant custom;
  return FAddin->OnStartupComplete(custom);
}

size_t THostedAddin::Pump() {
  size_t n = ProcessMessages();
  n += ProcessTimers();
  return n + ProcessMessages();
}

void THostedAddin::Shutdown() {
  if (FAddin) {
    Variant custom;
    if (FConnected) {
      FAddin->OnBeginShutdown(custom);
      FAddin->OnDisconnection(ext_dm_HostShutdown, custom);
    }
    FConnected = false;
    FAddin.Reset();
    ProcessMessages();
  }
  if (FServer.Handle && FServer.CanUnloadNow() == S_OK) UnloadInprocServer(FServer);
  if (FWindow) DestroyWindow(FWindow);
  FWindow = nullptr;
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

int RegisterVerb(const std::vector<std::string>& Args) { return RegistrationVerb(Args, true); }
int UnregisterVerb(const std::vector<std::string>& Args) { return RegistrationVerb(Args, false); }

const bool kRegistered =
    RegisterHostVerb("register", RegisterVerb,
                     "  register LIBRARY                          the library's DllRegisterServer\n") &&
    RegisterHostVerb("unregister", UnregisterVerb,
                     "  unregister LIBRARY                        the library's DllUnregisterServer\n") &&
    RegisterHostVerb("addin", AddinVerb,
                     "  addin                                     loads the registered add-in, connects it, shuts it down\n");

}  // namespace

}  // namespace qz::platform::outlook
