// outlook-host's side of the add-in: it finds the add-ins as Outlook does
// (the "Software\Microsoft\Office\Outlook\Addins" keys of HKEY_CURRENT_USER
// and HKEY_LOCAL_MACHINE, a sub-key per ProgID with LoadBehavior 3), looks
// up the ProgID's CLSID and the class's InprocServer32 in HKEY_CLASSES_ROOT,
// loads that library, takes the class factory from DllGetClassObject and
// creates the add-in object with IDTExtensibility2. Outlook's main window
// ("Inbox - Microsoft Outlook") is made before the add-in connects.
//
// THostedAddin plays Outlook's side on the calling thread: Connect,
// StartupComplete, Pump (messages and timers, as Outlook's message loop),
// Shutdown (OnBeginShutdown, OnDisconnection, release, unload). The verbs
// "register LIBRARY" and "unregister LIBRARY" call the library's
// registration entry points, as the installer does; the verb "outlook"
// (also a run with no command, as the shell starts Outlook) plays a running
// Outlook until SIGTERM or SIGINT.
#pragma once

#include <string>
#include <vector>

#include "platform/com/ComServer.h"
#include "platform/com/Variant.h"
#include "platform/forms/Messages.h"
#include "platform/outlook/Extensibility.h"

namespace qz::platform::outlook {

class THostedAddin {
 public:
  THostedAddin() = default;
  // Shutdown when still loaded.
  ~THostedAddin();
  THostedAddin(const THostedAddin&) = delete;
  THostedAddin& operator=(const THostedAddin&) = delete;

  // Finds and creates the first registered add-in (LoadBehavior 3); False
  // with Error's text when none is registered or it cannot be loaded.
  bool Load(std::string& Error);
  // Outlook's main window (made by Load), the add-in's ProgID and library.
  HWND MainWindow() const { return FWindow; }
  const std::string& ProgID() const { return FProgID; }
  const std::string& LibraryFile() const { return FLibrary; }
  bool Loaded() const { return static_cast<bool>(FAddin); }

  // The IDTExtensibility2 calls with Outlook's application object
  // (ext_cm_Startup); each returns the add-in's HRESULT.
  HRESULT Connect(const Variant& Application);
  HRESULT StartupComplete();
  // Dispatches this thread's messages and fires its due timers; the number
  // of messages, events and timer calls.
  size_t Pump();
  // OnBeginShutdown, OnDisconnection (ext_dm_HostShutdown), releases the
  // object and unloads the library when it can unload; destroys the window.
  void Shutdown();

 private:
  std::string FProgID, FLibrary;
  TInprocServer FServer;
  ComPtr<IDTExtensibility2> FAddin;
  HWND FWindow = nullptr;
  bool FConnected = false;
};

// Opens Outlook's first explorer (on the default store's Inbox) as Outlook's
// start-up does before the add-ins connect; the window id.
int OpenStartupExplorer();

// The controls of the explorer's bar named Bar as Office holds them, one
// line each (a pop-up's controls follow it, indented): type, caption, tag,
// tooltip, parameter, face, and the flags that are set. Hidden controls
// are left out unless WithHidden. Empty when the bar is missing.
std::vector<std::string> DescribeCommandBar(int ExplorerId, const std::string& Bar, bool WithHidden);

// Clicks (Execute) the first button of the explorer's bars (in order,
// pop-ups depth first) whose caption (with or without its '&'), tag or
// tooltip is Name; False when there is none.
bool ClickCommandBarByName(int ExplorerId, const std::string& Name);
// Clicks (Execute) the first button placed directly on the explorer's bar
// named Bar; False when the bar or such a button is missing.
bool ClickFirstBarButton(int ExplorerId, const std::string& Bar);

}  // namespace qz::platform::outlook
