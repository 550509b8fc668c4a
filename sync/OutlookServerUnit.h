// Event sinks for Outlook's and Office's COM events. A sink attaches to one
// given object (it never creates one) through that object's connection point
// for one event interface, turns each incoming event (a dispatch identifier
// with its arguments) into a call of the handler held in one of its fields,
// and writes by-reference Booleans (Cancel, CancelDefault) back so a handler
// can cancel. An event without a handler, and a dispid the class does not
// list (or -1), are ignored.
//
// TOutlookServer is the common base: it keeps the object (SourceIntf) and
// the connection. Creating a sink connects it; a failure to connect raises
// EOleException from the constructor (creators catch it). Destroying a sink,
// or Disconnect, unadvises it and releases the object. Handlers may be set
// and cleared at any time; the connection stays. Events arrive on the thread
// that owns the Outlook object (Outlook's thread).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/com/ComObject.h"
#include "platform/com/Variant.h"
#include "platform/rtl/SysUtils.h"

namespace qz {

// What a sink class describes its server with: class, interface and event
// interface identifiers, licence key, version.
struct TServerData {
  platform::CLSID ClassID;
  platform::IID IntfIID;
  platform::IID EventIID;
  std::string LicenseKey;
  int32_t Version = 500;
};

class TOutlookServer : public platform::TObject {
 public:
  ~TOutlookServer() override;
  TOutlookServer(const TOutlookServer&) = delete;
  TOutlookServer& operator=(const TOutlookServer&) = delete;

  // Disconnects, keeps Intf as SourceIntf and connects the sink to the event
  // interface on it; raises EOleException when the object offers no such
  // connection point or refuses the sink.
  void ConnectTo(const platform::Variant& Intf);
  // Connects to SourceIntf again when no connection is held (nothing
  // without a SourceIntf).
  virtual void Connect();
  // Unadvises the sink and releases SourceIntf (nothing when not connected).
  virtual void Disconnect();
  bool Connected() const { return FCookie != 0; }
  const platform::ComPtr<platform::IUnknown>& SourceIntf() const { return FSourceIntf; }
  const TServerData& ServerData() const { return FServerData; }

  // One incoming event; Params in call order (by-reference values written back).
  virtual void InvokeEvent(platform::DISPID DispID, std::vector<platform::Variant>& Params) = 0;

 protected:
  TOutlookServer();
  // Installs the class's server record; each class calls it from its constructor.
  virtual void InitServerData() = 0;
  void SetServerData(const TServerData& Data) { FServerData = Data; }

 private:
  class Sink;
  TServerData FServerData;
  platform::ComPtr<platform::IUnknown> FSourceIntf;
  platform::ComPtr<Sink> FSink;
  uint32_t FCookie = 0;
};

using TDispRef = platform::ComPtr<platform::IDispatch>;
using TNotifyEvent = std::function<void(platform::TObject* Sender)>;
using TObjectEvent = std::function<void(platform::TObject* Sender, const TDispRef& Obj)>;
using TObjectCancelEvent = std::function<void(platform::TObject* Sender, const TDispRef& Obj, bool& Cancel)>;
using TVariantCancelEvent = std::function<void(platform::TObject* Sender, const platform::Variant& Value, bool& Cancel)>;

// Outlook's Application object.
class TOutlookApplication : public TOutlookServer {
 public:
  explicit TOutlookApplication(const platform::Variant& Intf);
  TObjectCancelEvent OnItemSend;   // 0xF002: Item, var Cancel
  TNotifyEvent OnQuit;             // 0xF007
  TNotifyEvent OnStartup;          // 0xF006
  TNotifyEvent OnNewMail;          // 0xF003
  TObjectEvent OnOptionsPagesAdd;  // 0xF005: Pages (as PropertyPages)
  TObjectEvent OnReminder;         // 0xF004: Item
  void InvokeEvent(platform::DISPID DispID, std::vector<platform::Variant>& Params) override;

 protected:
  void InitServerData() override;
};

// An Explorer window.
class TOutlookExplorer : public TOutlookServer {
 public:
  explicit TOutlookExplorer(const platform::Variant& Intf);
  TNotifyEvent OnClose;                      // 0xF008
  TObjectCancelEvent OnBeforeFolderSwitch;   // 0xF003: NewFolder, var Cancel
  TVariantCancelEvent OnBeforeViewSwitch;    // 0xF005: NewView, var Cancel
  TNotifyEvent OnSelectionChange;            // 0xF007
  TNotifyEvent OnDeactivate;                 // 0xF006
  TNotifyEvent OnFolderSwitch;               // 0xF002
  TNotifyEvent OnViewSwitch;                 // 0xF004
  TNotifyEvent OnActivate;                   // 0xF001
  void InvokeEvent(platform::DISPID DispID, std::vector<platform::Variant>& Params) override;

 protected:
  void InitServerData() override;
};

// The Explorers collection.
class TOutlookExplorers : public TOutlookServer {
 public:
  explicit TOutlookExplorers(const platform::Variant& Intf);
  TObjectEvent OnNewExplorer;  // 0xF001: Explorer (as Explorer)
  void InvokeEvent(platform::DISPID DispID, std::vector<platform::Variant>& Params) override;

 protected:
  void InitServerData() override;
};

// The Inspectors collection.
class TOutlookInspectors : public TOutlookServer {
 public:
  explicit TOutlookInspectors(const platform::Variant& Intf);
  TObjectEvent OnNewInspector;  // 0xF001: Inspector (as Inspector)
  void InvokeEvent(platform::DISPID DispID, std::vector<platform::Variant>& Params) override;

 protected:
  void InitServerData() override;
};

// A folder's Items collection.
class TItemsEvents : public TOutlookServer {
 public:
  explicit TItemsEvents(const platform::Variant& Intf);
  TObjectEvent OnItemAdd;     // 0xF001: Item
  TObjectEvent OnItemChange;  // 0xF002: Item
  TNotifyEvent OnItemRemove;  // 0xF003
  void InvokeEvent(platform::DISPID DispID, std::vector<platform::Variant>& Params) override;

 protected:
  void InitServerData() override;
};

// A folder's Folders collection.
class TFoldersEvents : public TOutlookServer {
 public:
  explicit TFoldersEvents(const platform::Variant& Intf);
  TObjectEvent OnFolderAdd;     // 0xF001: Folder (as MAPIFolder)
  TObjectEvent OnFolderChange;  // 0xF002: Folder (as MAPIFolder)
  TNotifyEvent OnFolderRemove;  // 0xF003
  void InvokeEvent(platform::DISPID DispID, std::vector<platform::Variant>& Params) override;

 protected:
  void InitServerData() override;
};

// An Office command bar button.
class TOutlookCommandBarButton : public TOutlookServer {
 public:
  explicit TOutlookCommandBarButton(const platform::Variant& Intf);
  TObjectCancelEvent OnClick;  // 1: Ctrl (as CommandBarButton), var CancelDefault
  void InvokeEvent(platform::DISPID DispID, std::vector<platform::Variant>& Params) override;

 protected:
  void InitServerData() override;
};

// An Office CommandBars collection.
class TCommandBarsEvents : public TOutlookServer {
 public:
  explicit TCommandBarsEvents(const platform::Variant& Intf);
  TNotifyEvent OnUpdate;  // 1
  void InvokeEvent(platform::DISPID DispID, std::vector<platform::Variant>& Params) override;

 protected:
  void InitServerData() override;
};

}  // namespace qz
