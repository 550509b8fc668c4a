// libQZOutlook.so: the add-in as Outlook loads it. The module's start-up
// (run by the COM server frame before its first entry point) runs the
// units' start-up in dependency order (the base library, the hooks that
// join the layers, the add-in object's unit with its class factory). The
// module is never unmapped (its classes and handlers stay registered with
// the process's platform), so what it made lives to the process's end; the
// dialogs go with the application object (DoneApplication). The rest of
// the module is reached through the COM server frame's four entry points,
// the only names it exports.
#include "addin/AddinHooksUnit.h"
#include "addin/C2HtmlHelp.h"
#include "addin/FreeBusyUnit.h"
#include "addin/fPropertyPage.h"
#include "addin/uAddin.h"
#include "addin/uParentedWnd.h"
#include "base/GlobalLockUnit.h"
#include "base/SocketsUnit.h"
#include "base/SystemUnit.h"
#include "sync/SyncControlUnit.h"
#include "sync/SyncHooksUnit.h"

// Called once by the COM server frame before its first entry point's work.
extern "C" void QZModuleLoad() {
  qz::InitSystemUnit();
  qz::InitGlobalLocks(true);
  qz::InitSocketsUnit();
  qz::InstallSyncHooks();
  qz::InstallAddinHooks();
  qz::InitAddinUnit();
  qz::InitParentedWnd();       // the window hook, on the loading thread
  qz::InitToolsOptionsPage();  // the options page's class factory
  qz::InitFreeBusyUnit();      // the free/busy provider's three class factories
  qz::InitC2HtmlHelp();        // the HTML Help viewer, registered with the help manager
}
