// The add-in object: the COM object Outlook creates through the module's
// class factory and drives through IDTExtensibility2. Connecting it
// remembers Outlook's application object and main window, runs the add-in's
// start-up, hooks the application, inspector and explorer events and builds
// the toolbar in every explorer (its toolbar side is TAddinToolbar); the
// start-up's end starts the first run and the one-minute timer that starts
// later ones; shutdown waits for a running run and logs off.
//
// One instance exists per connection and AddinObject points to it. Every
// IDTExtensibility2 method returns S_OK and swallows its failures. A
// disconnection waits for a running run, stops the timer and releases the
// sinks and toolbars; the dialogs made by the start-up live until the
// module unloads (DoneAddinUnit), so a later connection finds them intact.
//
// The module's class factory (TNorvaneCalendaringFactory) is made by
// InitAddinUnit while CreateAddinFactory is set; its registration also
// writes Outlook's Addins key for the class's ProgID.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "addin/uAddinToolbar.h"
#include "platform/com/ComServer.h"
#include "platform/forms/Timers.h"
#include "platform/outlook/Extensibility.h"
#include "sync/OutlookServerUnit.h"

namespace qz {

// {A30175FA-68A4-4D8D-8D49-3ED2AB4881AE}, "QZOutlook.NorvaneCalendaring".
extern const platform::CLSID CLASS_NorvaneCalendaring;
// {7F239832-3F61-4989-9AAA-35507903C9E2}: the dual interface without members.
extern const platform::IID IID_INorvaneCalendaring;
// The module's type library "QZOutlook": the add-in's interface and class,
// those of the options page and those of the free/busy provider.
const platform::TTypeLibrary& QZOutlookTypeLibrary();

class TNorvaneCalendaring : public platform::TAutoObject, public TAddinToolbar {
 public:
  TNorvaneCalendaring();
  // AfterConstruction's counterpart (the class's Destroy): frees the timer,
  // the sinks and the toolbar; failures ignored. Clears AddinObject when it
  // names this object.
  ~TNorvaneCalendaring() override;

  void AfterConstruction() override;
  std::string TypeName() const override { return "NorvaneCalendaring"; }

  // IDTExtensibility2 (through QueryInterface); each gives S_OK.
  platform::HRESULT OnConnection(platform::IDispatch* Application, int32_t ConnectMode,
                                 platform::IDispatch* AddInInst, platform::Variant& Custom);
  platform::HRESULT OnDisconnection(int32_t RemoveMode, platform::Variant& Custom);
  platform::HRESULT OnAddInsUpdate(platform::Variant& Custom);
  platform::HRESULT OnStartupComplete(platform::Variant& Custom);
  platform::HRESULT OnBeginShutdown(platform::Variant& Custom);

  // The timer's handler: once in 60 ticks a run when AutoSynchronize is on
  // and the interval since LastSync has passed (failures swallowed).
  void TimerTick(platform::TObject* Sender);

  std::unique_ptr<TOutlookInspectors> Inspectors;
  std::unique_ptr<TOutlookExplorers> Explorers;
  std::unique_ptr<TOutlookApplication> Application;
  std::unique_ptr<platform::TTimer> Timer;
  int32_t TickCount = 0;

 protected:
  const platform::DispatchTable& Table() const override;
  void* QueryExtra(const platform::IID& iid) override;

 private:
  class TExtensibility;
  std::unique_ptr<TExtensibility> FExtensibility;
  void ReleaseConnection();
};

// The connected add-in object (null while none).
extern TNorvaneCalendaring* AddinObject;

// The major version of the installed Outlook from its App Paths key and the
// version of its outlook.exe; 0 on any failure.
int32_t GetOutlookVersion();
// The file's four version numbers through Format ("%d.%d.%d.%d"); "" when
// the file has no version.
std::string FileVersionText(const std::string& FileName, const std::string& Format);
// Frees the rules editor's message-action dialog (through the hook below;
// failures ignored).
void FreeContentMessageForm();
// Filled by the rules editor when it is linked in; empty: nothing to free.
std::function<void()>& FreeContentMessageFormHook();

class TNorvaneCalendaringFactory : public platform::TAutoObjectFactory {
 public:
  using platform::TAutoObjectFactory::TAutoObjectFactory;
  // The class keys, then Outlook's Addins key (RegisterOutlookAddin).
  void UpdateRegistry(bool Register) override;
};

// While set, InitAddinUnit makes the add-in's class factory. A program that
// shares this code but must not serve the add-in clears it first.
extern bool CreateAddinFactory;

// The unit's module initialisation: the type library on the module's
// server, and the factory when CreateAddinFactory is set (once).
void InitAddinUnit();
// The module's unload: frees the dialogs the start-up made.
void DoneAddinUnit();

}  // namespace qz
