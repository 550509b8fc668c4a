/*
 * Receives COM events from Outlook and Office objects and turns them into handler calls. A
 * constructor installs the identifiers of its event interface and connects. From then on the
 * source object calls the inner Sink, which passes the event to InvokeEvent of the owning class,
 * and a switch on the dispatch identifier picks the handler slot and converts the arguments. The
 * sink and its owner share a raw back pointer, guarded by the sink's mutex and cleared on
 * disconnect, because the source may keep the sink alive longer than its owner. Identifiers must
 * be installed before connecting, and an old connection is dropped before a new source is stored.
 */
#include "sync/OutlookServerUnit.h"

#include <mutex>

#include "platform/com/ConnectionPoints.h"

namespace qz {

using namespace platform;

namespace {

const IID& Iid(const char* text) {
  // The table below is fixed; each text is parsed once.
  static std::mutex m;
  // The vector is never deleted, so it stays usable while other statics are being destroyed.
  static std::vector<std::pair<std::string, IID>>* cache = new std::vector<std::pair<std::string, IID>>;
  std::lock_guard<std::mutex> lock(m);
  // Compares the characters, not the pointers, so equal texts share one entry.
  for (auto& [t, g] : *cache)
    if (t == text) return g;
  cache->emplace_back(text, StringToGUID(text));
  return cache->back().second;
}

// A plain name is the interface of an object, and its Events partner is the interface a sink is
// advised for. kInspector, kMAPIFolder and kPropertyPages have no partner here and serve only as
// targets of Cast.
const char* const kApplication = "{00063001-0000-0000-C000-000000000046}";
const char* const kApplicationEvents = "{0006304E-0000-0000-C000-000000000046}";
const char* const kExplorer = "{00063003-0000-0000-C000-000000000046}";
const char* const kExplorerEvents = "{0006304F-0000-0000-C000-000000000046}";
const char* const kExplorers = "{0006300A-0000-0000-C000-000000000046}";
const char* const kExplorersEvents = "{00063078-0000-0000-C000-000000000046}";
const char* const kInspector = "{00063005-0000-0000-C000-000000000046}";
const char* const kInspectors = "{00063008-0000-0000-C000-000000000046}";
const char* const kInspectorsEvents = "{00063079-0000-0000-C000-000000000046}";
const char* const kItems = "{00063041-0000-0000-C000-000000000046}";
const char* const kItemsEvents = "{00063077-0000-0000-C000-000000000046}";
const char* const kFolders = "{00063040-0000-0000-C000-000000000046}";
const char* const kFoldersEvents = "{00063076-0000-0000-C000-000000000046}";
const char* const kMAPIFolder = "{00063006-0000-0000-C000-000000000046}";
const char* const kPropertyPages = "{00063080-0000-0000-C000-000000000046}";
const char* const kCommandBarButton = "{000C030E-0000-0000-C000-000000000046}";
const char* const kCommandBarButtonEvents = "{000C0351-0000-0000-C000-000000000046}";
const char* const kCommandBars = "{1CB97D2F-776E-4E5C-8EBE-0E66C9F0F57F}";
const char* const kCommandBarsEvents = "{000C0352-0000-0000-C000-000000000046}";

// Class identifiers of the matching Outlook and Office classes (unused: a
// sink is always attached to an object it is given).
const char* const kOutlookApplicationClass = "{0006F03A-0000-0000-C000-000000000046}";

// Every sink class gets the same ClassID. Connecting and disconnecting use only EventIID.
TServerData Data(const char* intf, const char* events) {
  return TServerData{Iid(kOutlookApplicationClass), Iid(intf), Iid(events), "", 500};
}

// An object argument as a dispatch reference.
TDispRef Obj(const Variant& v) { return v.Deref().ToDispatch(); }

// An object argument queried for the named interface.
TDispRef Cast(const Variant& v, const char* iid) {
  ComPtr<IUnknown> unk = v.Deref().ToUnknown();
  TDispRef d = QueryAs<IDispatch>(unk.Get(), Iid(iid));
  // Thrown while the handler's arguments are still being built, so the handler does not run;
  // Sink::Invoke reports the code to the event source.
  if (!d) throw EOleException("Interface not supported", E_NOINTERFACE);
  return d;
}

// A source that passes too few arguments yields an empty Variant here instead of a read past the
// end.
const Variant& Param(std::vector<Variant>& p, size_t i) {
  static const Variant empty;
  return i < p.size() ? p[i] : empty;
}

// Calls a handler with a var Boolean read from param i and writes it back.
template <class F>
void WithVarBool(std::vector<Variant>& p, size_t i, F&& call) {
  // For ItemSend with P = {item, Cancel=False}, a handler that sets its flag to True makes P[1]
  // True for Outlook to read. If the handler throws, the write-back is skipped and the argument
  // keeps its old value.
  bool value = Param(p, i).Deref().ToBool();
  call(value);
  if (i < p.size()) p[i].Assign(Variant(value));
}

}  // namespace

// ---- the COM side of a sink ---------------------------------------------------------------------
class TOutlookServer::Sink final : public IDispatch {
 public:
  Sink(TOutlookServer* server, const IID& events) : FServer(server), FEvents(events) { ComObjectCreated(); }
  HRESULT QueryInterface(const IID& iid, void** out) override {
    if (!out) return E_POINTER;
    // The event interface is answered with the plain IDispatch pointer, since its events all
    // arrive through Invoke. A connection point commonly asks for that interface when advised and
    // would refuse the sink without it.
    if (iid == IID_IUnknown || iid == IID_IDispatch || iid == FEvents) {
      AddRef();
      *out = static_cast<IDispatch*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  uint32_t AddRef() override { return ++FRefs; }
  uint32_t Release() override {
    // The count is kept in a local because FRefs no longer exists after the delete.
    uint32_t n = --FRefs;
    if (!n) delete this;
    return n;
  }
  HRESULT GetIDsOfNames(const std::u16string&, DISPID&) override { return DISP_E_UNKNOWNNAME; }
  HRESULT Invoke(DISPID id, uint16_t, std::vector<Variant>& args, Variant* result, EXCEPINFO* excep) override {
    if (result) *result = Variant();
    // Held for the whole handler call, so Detach on another thread waits until a running handler
    // returns. It is recursive because a handler may cause a further event, or disconnect the
    // sink, on the same thread.
    std::lock_guard<std::recursive_mutex> lock(FMutex);
    if (!FServer || id == -1) return S_OK;
    // These exceptions must not cross the COM boundary. An EOleException keeps its own code, such
    // as E_NOINTERFACE from Cast, and any other Exception becomes E_FAIL.
    try {
      FServer->InvokeEvent(id, args);
    } catch (const EOleException& e) {
      if (excep) excep->scode = e.ErrorCode;
      return DISP_E_EXCEPTION;
    } catch (const Exception&) {
      if (excep) excep->scode = E_FAIL;
      return DISP_E_EXCEPTION;
    }
    return S_OK;
  }
  // The server is going: later events find no handler.
  void Detach() {
    std::lock_guard<std::recursive_mutex> lock(FMutex);
    FServer = nullptr;
  }

 private:
  ~Sink() { ComObjectDestroyed(); }
  std::recursive_mutex FMutex;
  TOutlookServer* FServer;
  IID FEvents;
  // Starts at 1 for the creator's reference, which Connect adopts without a further AddRef.
  std::atomic<uint32_t> FRefs{1};
};

// ---- TOutlookServer -------------------------------------------------------------------------------
TOutlookServer::TOutlookServer() = default;

TOutlookServer::~TOutlookServer() {
  try {
    // The derived part is already gone, so this runs the base version even where a subclass
    // overrides Disconnect. Nothing may escape a destructor, hence the catch.
    Disconnect();
  } catch (...) {
  }
}

void TOutlookServer::ConnectTo(const Variant& Intf) {
  // Has to come first: it needs the old source to unadvise, and it clears FSourceIntf.
  Disconnect();
  FSourceIntf = Intf.Deref().ToUnknown();
  Connect();
}

void TOutlookServer::Connect() {
  // A nonzero cookie means connected, so a repeated call does not advise twice.
  if (FCookie || !FSourceIntf) return;
  FSink = ComPtr<Sink>::Adopt(new Sink(this, FServerData.EventIID));
  uint32_t cookie = 0;
  HRESULT hr = InterfaceConnect(FSourceIntf.Get(), FServerData.EventIID, FSink.Get(), cookie);
  if (FAILED(hr)) {
    // The source might still hold a reference after a failed advise, so the back pointer is
    // cleared before ours is released. FSourceIntf stays set, which lets Connect be tried again.
    FSink->Detach();
    FSink.Reset();
    std::string text = HResultText(hr);
    throw EOleException(text.empty() ? "Cannot connect to the event interface" : text, hr);
  }
  FCookie = cookie;
}

void TOutlookServer::Disconnect() {
  // Detaching first keeps events that arrive during the unadvise away from the handlers. The
  // source is released last because the unadvise needs it, so a later Connect does nothing until
  // ConnectTo supplies a new one.
  if (FSink) FSink->Detach();
  if (FCookie && FSourceIntf) InterfaceDisconnect(FSourceIntf.Get(), FServerData.EventIID, FCookie);
  FCookie = 0;
  FSink.Reset();
  FSourceIntf.Reset();
}

// ---- the sink classes ------------------------------------------------------------------------------
TOutlookApplication::TOutlookApplication(const Variant& Intf) {
  // Called here and not in the base constructor, where the virtual call could not reach this
  // class. Without it ConnectTo would have no EventIID to ask for. Handler slots are still empty
  // at this point, so an event arriving now is ignored.
  InitServerData();
  ConnectTo(Intf);
}
void TOutlookApplication::InitServerData() { SetServerData(Data(kApplication, kApplicationEvents)); }
void TOutlookApplication::InvokeEvent(DISPID DispID, std::vector<Variant>& P) {
  switch (DispID) {
    case 0xF002:
      // The test spares the argument conversion when no handler is set. A handler cleared just
      // after the test does no harm, since the slot's call checks again on its own copy.
      if (OnItemSend) WithVarBool(P, 1, [&](bool& c) { OnItemSend(this, Obj(Param(P, 0)), c); });
      break;
    case 0xF007:
      if (OnQuit) OnQuit(this);
      break;
    case 0xF006:
      if (OnStartup) OnStartup(this);
      break;
    case 0xF003:
      if (OnNewMail) OnNewMail(this);
      break;
    case 0xF005:
      if (OnOptionsPagesAdd) OnOptionsPagesAdd(this, Cast(Param(P, 0), kPropertyPages));
      break;
    case 0xF004:
      if (OnReminder) OnReminder(this, Obj(Param(P, 0)));
      break;
    default: break;
  }
}

TOutlookExplorer::TOutlookExplorer(const Variant& Intf) {
  InitServerData();
  ConnectTo(Intf);
}
void TOutlookExplorer::InitServerData() { SetServerData(Data(kExplorer, kExplorerEvents)); }
// Identifiers have meaning only within one event interface: 0xF003 is new mail for the application
// but a coming folder switch here.
void TOutlookExplorer::InvokeEvent(DISPID DispID, std::vector<Variant>& P) {
  switch (DispID) {
    case 0xF008:
      if (OnClose) OnClose(this);
      break;
    case 0xF003:
      if (OnBeforeFolderSwitch)
        WithVarBool(P, 1, [&](bool& c) { OnBeforeFolderSwitch(this, Obj(Param(P, 0)), c); });
      break;
    case 0xF005:
      if (OnBeforeViewSwitch)
        WithVarBool(P, 1, [&](bool& c) { OnBeforeViewSwitch(this, Param(P, 0).Deref(), c); });
      break;
    case 0xF007:
      if (OnSelectionChange) OnSelectionChange(this);
      break;
    case 0xF006:
      if (OnDeactivate) OnDeactivate(this);
      break;
    case 0xF002:
      if (OnFolderSwitch) OnFolderSwitch(this);
      break;
    case 0xF004:
      if (OnViewSwitch) OnViewSwitch(this);
      break;
    case 0xF001:
      if (OnActivate) OnActivate(this);
      break;
    default: break;
  }
}

TOutlookExplorers::TOutlookExplorers(const Variant& Intf) {
  InitServerData();
  ConnectTo(Intf);
}
void TOutlookExplorers::InitServerData() { SetServerData(Data(kExplorers, kExplorersEvents)); }
void TOutlookExplorers::InvokeEvent(DISPID DispID, std::vector<Variant>& P) {
  // The handler is tested before Cast, so without one no interface is queried and no error can
  // arise.
  if (DispID == 0xF001 && OnNewExplorer) OnNewExplorer(this, Cast(Param(P, 0), kExplorer));
}

TOutlookInspectors::TOutlookInspectors(const Variant& Intf) {
  InitServerData();
  ConnectTo(Intf);
}
void TOutlookInspectors::InitServerData() { SetServerData(Data(kInspectors, kInspectorsEvents)); }
void TOutlookInspectors::InvokeEvent(DISPID DispID, std::vector<Variant>& P) {
  if (DispID == 0xF001 && OnNewInspector) OnNewInspector(this, Cast(Param(P, 0), kInspector));
}

TItemsEvents::TItemsEvents(const Variant& Intf) {
  InitServerData();
  ConnectTo(Intf);
}
void TItemsEvents::InitServerData() { SetServerData(Data(kItems, kItemsEvents)); }
void TItemsEvents::InvokeEvent(DISPID DispID, std::vector<Variant>& P) {
  switch (DispID) {
    case 0xF001:
      if (OnItemAdd) OnItemAdd(this, Obj(Param(P, 0)));
      break;
    case 0xF002:
      if (OnItemChange) OnItemChange(this, Obj(Param(P, 0)));
      break;
    case 0xF003:
      // The handler learns only which collection lost an item, not which item.
      if (OnItemRemove) OnItemRemove(this);
      break;
    default: break;
  }
}

TFoldersEvents::TFoldersEvents(const Variant& Intf) {
  InitServerData();
  ConnectTo(Intf);
}
void TFoldersEvents::InitServerData() { SetServerData(Data(kFolders, kFoldersEvents)); }
void TFoldersEvents::InvokeEvent(DISPID DispID, std::vector<Variant>& P) {
  switch (DispID) {
    case 0xF001:
      // Folders are queried for MAPIFolder, while TItemsEvents passes items on as bare dispatch
      // references.
      if (OnFolderAdd) OnFolderAdd(this, Cast(Param(P, 0), kMAPIFolder));
      break;
    case 0xF002:
      if (OnFolderChange) OnFolderChange(this, Cast(Param(P, 0), kMAPIFolder));
      break;
    case 0xF003:
      if (OnFolderRemove) OnFolderRemove(this);
      break;
    default: break;
  }
}

TOutlookCommandBarButton::TOutlookCommandBarButton(const Variant& Intf) {
  InitServerData();
  ConnectTo(Intf);
}
void TOutlookCommandBarButton::InitServerData() { SetServerData(Data(kCommandBarButton, kCommandBarButtonEvents)); }
void TOutlookCommandBarButton::InvokeEvent(DISPID DispID, std::vector<Variant>& P) {
  // Cast runs inside the callback, so a failed query leaves CancelDefault as it came.
  if (DispID == 1 && OnClick)
    WithVarBool(P, 1, [&](bool& c) { OnClick(this, Cast(Param(P, 0), kCommandBarButton), c); });
}

TCommandBarsEvents::TCommandBarsEvents(const Variant& Intf) {
  InitServerData();
  ConnectTo(Intf);
}
void TCommandBarsEvents::InitServerData() { SetServerData(Data(kCommandBars, kCommandBarsEvents)); }
void TCommandBarsEvents::InvokeEvent(DISPID DispID, std::vector<Variant>& P) {
  (void)P;
  if (DispID == 1 && OnUpdate) OnUpdate(this);
}

}  // namespace qz
