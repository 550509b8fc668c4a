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
#include <mutex>
#include <string>
#include <utility>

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

// One handler field of a sink. It may be set and cleared on any thread
// while events arrive on Outlook's: the field is read and written under its
// own lock, and a call runs a copy of the handler outside that lock (an
// empty field does nothing), so a handler may clear or set fields itself.
template <class F>
class THandlerSlot {
 public:
  THandlerSlot() = default;
  THandlerSlot(const THandlerSlot&) = delete;
  THandlerSlot& operator=(const THandlerSlot&) = delete;
  THandlerSlot& operator=(F Handler) {
    std::lock_guard<std::mutex> l(FLock);
    FHandler.swap(Handler);
    return *this;  // the old handler goes outside the lock
  }
  // A copy of the handler (empty when none).
  F Get() const {
    std::lock_guard<std::mutex> l(FLock);
    return FHandler;
  }
  explicit operator bool() const { return static_cast<bool>(Get()); }
  template <class... A>
  void operator()(A&&... Args) const {
    if (F handler = Get()) handler(std::forward<A>(Args)...);
  }

 private:
  mutable std::mutex FLock;
  F FHandler;
};
using TNotifyEvent = std::function<void(platform::TObject* Sender)>;
using TObjectEvent = std::function<void(platform::TObject* Sender, const TDispRef& Obj)>;
using TObjectCancelEvent = std::function<void(platform::TObject* Sender, const TDispRef& Obj, bool& Cancel)>;
using TVariantCancelEvent = std::function<void(platform::TObject* Sender, const platform::Variant& Value, bool& Cancel)>;

// Outlook's Application object.
class TOutlookApplication : public TOutlookServer {
 public:
  explicit TOutlookApplication(const platform::Variant& Intf);
  THandlerSlot<TObjectCancelEvent> OnItemSend;   // 0xF002: Item, var Cancel
  THandlerSlot<TNotifyEvent> OnQuit;             // 0xF007
  THandlerSlot<TNotifyEvent> OnStartup;          // 0xF006
  THandlerSlot<TNotifyEvent> OnNewMail;          // 0xF003
  THandlerSlot<TObjectEvent> OnOptionsPagesAdd;  // 0xF005: Pages (as PropertyPages)
  THandlerSlot<TObjectEvent> OnReminder;         // 0xF004: Item
  void InvokeEvent(platform::DISPID DispID, std::vector<platform::Variant>& Params) override;

 protected:
  void InitServerData() override;
};

// An Explorer window.
class TOutlookExplorer : public TOutlookServer {
 public:
  explicit TOutlookExplorer(const platform::Variant& Intf);
  THandlerSlot<TNotifyEvent> OnClose;                      // 0xF008
  THandlerSlot<TObjectCancelEvent> OnBeforeFolderSwitch;   // 0xF003: NewFolder, var Cancel
  THandlerSlot<TVariantCancelEvent> OnBeforeViewSwitch;    // 0xF005: NewView, var Cancel
  THandlerSlot<TNotifyEvent> OnSelectionChange;            // 0xF007
  THandlerSlot<TNotifyEvent> OnDeactivate;                 // 0xF006
  THandlerSlot<TNotifyEvent> OnFolderSwitch;               // 0xF002
  THandlerSlot<TNotifyEvent> OnViewSwitch;                 // 0xF004
  THandlerSlot<TNotifyEvent> OnActivate;                   // 0xF001
  void InvokeEvent(platform::DISPID DispID, std::vector<platform::Variant>& Params) override;

 protected:
  void InitServerData() override;
};

// The Explorers collection.
class TOutlookExplorers : public TOutlookServer {
 public:
  explicit TOutlookExplorers(const platform::Variant& Intf);
  THandlerSlot<TObjectEvent> OnNewExplorer;  // 0xF001: Explorer (as Explorer)
  void InvokeEvent(platform::DISPID DispID, std::vector<platform::Variant>& Params) override;

 protected:
  void InitServerData() override;
};

// The Inspectors collection.
class TOutlookInspectors : public TOutlookServer {
 public:
  explicit TOutlookInspectors(const platform::Variant& Intf);
  THandlerSlot<TObjectEvent> OnNewInspector;  // 0xF001: Inspector (as Inspector)
  void InvokeEvent(platform::DISPID DispID, std::vector<platform::Variant>& Params) override;

 protected:
  void InitServerData() override;
};

// A folder's Items collection.
class TItemsEvents : public TOutlookServer {
 public:
  explicit TItemsEvents(const platform::Variant& Intf);
  THandlerSlot<TObjectEvent> OnItemAdd;     // 0xF001: Item
  THandlerSlot<TObjectEvent> OnItemChange;  // 0xF002: Item
  THandlerSlot<TNotifyEvent> OnItemRemove;  // 0xF003
  void InvokeEvent(platform::DISPID DispID, std::vector<platform::Variant>& Params) override;

 protected:
  void InitServerData() override;
};

// A folder's Folders collection.
class TFoldersEvents : public TOutlookServer {
 public:
  explicit TFoldersEvents(const platform::Variant& Intf);
  THandlerSlot<TObjectEvent> OnFolderAdd;     // 0xF001: Folder (as MAPIFolder)
  THandlerSlot<TObjectEvent> OnFolderChange;  // 0xF002: Folder (as MAPIFolder)
  THandlerSlot<TNotifyEvent> OnFolderRemove;  // 0xF003
  void InvokeEvent(platform::DISPID DispID, std::vector<platform::Variant>& Params) override;

 protected:
  void InitServerData() override;
};

// An Office command bar button.
class TOutlookCommandBarButton : public TOutlookServer {
 public:
  explicit TOutlookCommandBarButton(const platform::Variant& Intf);
  THandlerSlot<TObjectCancelEvent> OnClick;  // 1: Ctrl (as CommandBarButton), var CancelDefault
  void InvokeEvent(platform::DISPID DispID, std::vector<platform::Variant>& Params) override;

 protected:
  void InitServerData() override;
};

// An Office CommandBars collection.
class TCommandBarsEvents : public TOutlookServer {
 public:
  explicit TCommandBarsEvents(const platform::Variant& Intf);
  THandlerSlot<TNotifyEvent> OnUpdate;  // 1
  void InvokeEvent(platform::DISPID DispID, std::vector<platform::Variant>& Params) override;

 protected:
  void InitServerData() override;
};

}  // namespace qz
