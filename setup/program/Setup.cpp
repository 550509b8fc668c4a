// The installer program block: the units' start-up, the application object,
// the script driver when the environment names a script, the process table
// entry (left again at every end), then the wizard form (the main form)
// and the add-in's account wizard, and the message loop. Everything else
// starts in the main form's OnShow handler; the program always ends through
// Halt.
#include <memory>

#include "addin/AddAccountFormUnit.h"
#include "addin/uAddin.h"
#include "base/GlobalLockUnit.h"
#include "base/SystemUnit.h"
#include "platform/dynlib/DynLib.h"
#include "platform/forms/Forms.h"
#include "platform/rtl/SysUtils.h"
#include "platform/win/KnownFolders.h"
#include "platform/win/ProcessTable.h"
#include "platform/win/Psapi.h"
#include "setup/Main.h"

#if __has_include("platform/forms/ScriptFile.h")
#include "platform/forms/ScriptFile.h"
#define QZ_SETUP_SCRIPT_DRIVER 1
#endif

int main() {
  namespace pf = qz::platform;
  qz::InitSystemUnit();
  qz::InitGlobalLocks(true);
  pf::RegisterBuiltInLibrary("psapi.dll", pf::psapi::PsapiEntries());

  pf::Application().Initialize();
#ifdef QZ_SETUP_SCRIPT_DRIVER
  // A script named by QZ_FORMS_SCRIPT plays the user (tests run the program so).
  pf::InstallScriptFromEnvironment();
#endif
  pf::EnterProcessTable(pf::GetModuleFileName());
  // Every end leaves the table again: a Halt (before the script driver
  // records the end, so the entry is gone once the journal says so) and the
  // return from the message loop.
  struct TTableEntry {
    ~TTableEntry() { pf::LeaveProcessTable(); }
  } tableEntry;
  auto nextHalt = std::make_shared<pf::THaltHandler>();
  *nextHalt = pf::SetHaltHandler([nextHalt](int code) {
    pf::LeaveProcessTable();
    if (*nextHalt) (*nextHalt)(code);
  });
  // The installer carries the add-in's code but never serves its class.
  qz::CreateAddinFactory = false;

  auto* form = new qz::TMainForm(&pf::Application());
  new qz::TAddAccount(&pf::Application());
  pf::Application().SetMainForm(form);
  pf::Application().Run();
  return 0;
}
