/*
 * Carries changes in the model and actions of the user to the sinks connected to Outlook's
 * objects. Firing an event looks up the sources registered under a key, takes a snapshot of their
 * connections, and then either calls the sinks at once or, away from the owner thread, queues one
 * entry per sink for PumpOutlookEvents. Sources, queue, owner and hold flag share one State under
 * a plain mutex, which is let go before a sink runs because sinks may connect, disconnect or fire
 * again. Model changes become events only after InstallOutlookEvents, while the User functions
 * fire by themselves.
 */
#include "platform/outlook/OutlookEvents.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/outlook/OutlookObjects.h"

namespace qz::platform::outlook {

namespace {

struct Registered {
  SourceKey Key;
  EventSource* Source;
};

// One delivery to one sink. The counted references keep connection point and sink alive while the
// entry waits; the cookie lets the pump check that the sink is still connected.
struct Pending {
  ComPtr<ConnectionPoint> Point;
  uint32_t Cookie;
  ComPtr<IDispatch> Sink;
  DISPID Id;
  std::vector<Variant> Args;
};

struct State {
  std::mutex Mutex;  // guards Sources, Queue and Owner; never held while a sink runs
  std::vector<Registered> Sources;
  std::deque<Pending> Queue;
  // Empty means that no thread owns Outlook, and then every thread delivers at once.
  std::optional<std::thread::id> Owner;
  bool Held = false;  // queued events wait for ReleaseOutlookEvents
};

State& S() {
  static State* s = new State;  // outlives every object that may unregister late
  return *s;
}

bool SameKey(const SourceKey& a, const SourceKey& b) {
  return a.Kind == b.Kind && a.Store == b.Store && a.Number == b.Number;
}

struct Target {
  ComPtr<ConnectionPoint> Point;
  uint32_t Cookie;
  ComPtr<IDispatch> Sink;
};

// Snapshot of the sinks to call for a key. The mutex keeps another thread from unregistering a
// source while it is read here; afterwards the counted references in each Target are enough, and a
// sink may change the connections without disturbing the caller's loop.
std::vector<Target> Targets(const SourceKey& key, const IID& iid) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.Mutex);
  std::vector<Target> r;
  for (const Registered& reg : s.Sources) {
    if (!SameKey(reg.Key, key)) continue;
    ComPtr<ConnectionPoint> p = reg.Source->Point(iid);
    if (!p) continue;
    for (auto& [cookie, sink] : p->Connections()) r.push_back(Target{p, cookie, sink});
  }
  return r;
}

// With no owner set this is true on every thread, whereas OnOutlookOwnerThread is false in that
// case.
bool DeliverNow() {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.Mutex);
  return !s.Owner || *s.Owner == std::this_thread::get_id();
}

// ---- model changes to events --------------------------------------------------------------------
SourceKey FoldersKey(StoreFile& store, uint32_t parent) {
  // Both ways of naming the top level end in the one key {Folders, "", 0}, under which the
  // namespace's Folders register, so those hear of top folders in every store. If RootFolder() is
  // 1, parents 0 and 1 give that key, while parent 5 gives {Folders, StoreID(), 5}.
  if (parent == 0 || parent == store.RootFolder()) return SourceKey{SourceKind::Folders, "", 0};
  return SourceKey{SourceKind::Folders, store.StoreID(), parent};
}

class EventObserver final : public ModelObserver {
 public:
  void ItemAdded(StoreFile& store, uint32_t folder, uint32_t item, const ItemRecord* saved) override {
    ItemEvent(store, folder, item, saved, DISPID_ItemAdd);
  }
  void ItemChanged(StoreFile& store, uint32_t folder, uint32_t item, const ItemRecord* saved) override {
    ItemEvent(store, folder, item, saved, DISPID_ItemChange);
  }
  void ItemRemoved(StoreFile& store, uint32_t folder) override {
    // The event carries no arguments: handlers learn that something left the folder, not which
    // item.
    std::vector<Variant> args;
    FireOutlookEvent(SourceKey{SourceKind::Items, store.StoreID(), folder}, DIID_ItemsEvents, DISPID_ItemRemove, args);
  }
  void FolderAdded(StoreFile& store, uint32_t parent, uint32_t folder) override {
    FolderEvent(store, parent, folder, DISPID_FolderAdd);
  }
  void FolderChanged(StoreFile& store, uint32_t parent, uint32_t folder) override {
    FolderEvent(store, parent, folder, DISPID_FolderChange);
  }
  void FolderRemoved(StoreFile& store, uint32_t parent) override {
    std::vector<Variant> args;
    FireOutlookEvent(FoldersKey(store, parent), DIID_FoldersEvents, DISPID_FolderRemove, args);
  }

 private:
  static void ItemEvent(StoreFile& store, uint32_t folder, uint32_t item, const ItemRecord* saved, DISPID id) {
    SourceKey key{SourceKind::Items, store.StoreID(), folder};
    if (Targets(key, DIID_ItemsEvents).empty()) return;  // nobody listens: no handle to make
    // A handle of its own on the item as stored: made from the record just
    // written when the saver passes it, else read from the store.
    std::vector<Variant> args{Variant(saved && saved->Number == item ? OpenItemRecord(store.StoreID(), StoredForm(*saved))
                                                                     : OpenItem(store.StoreID(), item))};
    FireOutlookEvent(key, DIID_ItemsEvents, id, args);
  }
  static void FolderEvent(StoreFile& store, uint32_t parent, uint32_t folder, DISPID id) {
    SourceKey key = FoldersKey(store, parent);
    if (Targets(key, DIID_FoldersEvents).empty()) return;
    std::vector<Variant> args{Variant(NewFolder(store.StoreID(), folder))};
    FireOutlookEvent(key, DIID_FoldersEvents, id, args);
  }
};

// ---- the property-page collection of OptionsPagesAdd ---------------------------------------------
class PropertyPagesObj final : public DispatchObject {
 public:
  std::string TypeName() const override { return "PropertyPages"; }
  int Count() const { return static_cast<int>(FPages.size()); }

 protected:
  void* QueryExtra(const IID& iid) override {
    // The caller receives a counted reference, hence the AddRef before the pointer is handed out.
    if (iid == IID_PropertyPages) {
      AddRef();
      return static_cast<IDispatch*>(this);
    }
    return nullptr;
  }
  const DispatchTable& Table() const override {
    static const DispatchTable t = [] {
      DispatchTable t;
      t.Prop("Count", &PropertyPagesObj::GetCount);
      t.IndexedProp("Item", &PropertyPagesObj::Item);
      t.Method("Add", &PropertyPagesObj::Add);
      t.Method("Remove", &PropertyPagesObj::Remove);
      t.Prop("Class", &PropertyPagesObj::GetClass);
      return t;
    }();
    return t;
  }

 private:
  Variant GetCount() { return Variant(Count()); }
  Variant GetClass() { return Variant(71); }
  Variant Item(CallArgs& a) {
    int i = a[0].ToInt();
    // Positions are 1-based: with three pages 1 to 3 are valid, and Item(3) reads FPages[2].
    if (i < 1 || i > Count()) throw ComError(DISP_E_BADINDEX, "Array index out of bounds.");
    return FPages[static_cast<size_t>(i - 1)];
  }
  Variant Add(CallArgs& a) {
    if (!a[0].IsObject() && !a[0].IsText()) throw ComError(E_INVALIDARG, "The page is not valid.");
    FPages.push_back(a[0]);
    return Variant();
  }
  Variant Remove(CallArgs& a) {
    int i = a[0].ToInt();
    if (i < 1 || i > Count()) throw ComError(DISP_E_BADINDEX, "Array index out of bounds.");
    // Later pages move down by one, so after Remove(1) the former page 2 answers to position 1.
    FPages.erase(FPages.begin() + (i - 1));
    return Variant();
  }
  std::vector<Variant> FPages;
};

void FireApplication(DISPID id, std::vector<Variant>& args) {
  FireOutlookEvent(SourceKey{SourceKind::Application, "", 0}, DIID_ApplicationEvents, id, args);
}

void FireExplorer(int explorer, DISPID id, std::vector<Variant>& args) {
  FireOutlookEvent(SourceKey{SourceKind::Explorer, "", static_cast<uint32_t>(explorer)}, DIID_ExplorerEvents, id, args);
}

}  // namespace

// The pointer is kept but not owned, so the source must unregister before it dies. Several sources
// may share a key, and each of them gets the event.
void RegisterEventSource(const SourceKey& key, EventSource* source) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.Mutex);
  s.Sources.push_back(Registered{key, source});
}

// Takes the same mutex as Targets, so once this returns no lookup still touches the source and its
// owner may destroy it. An unknown source changes nothing.
void UnregisterEventSource(EventSource* source) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.Mutex);
  s.Sources.erase(std::remove_if(s.Sources.begin(), s.Sources.end(),
                                 [&](const Registered& r) { return r.Source == source; }),
                  s.Sources.end());
}

void SetOutlookOwnerThread() {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.Mutex);
  s.Owner = std::this_thread::get_id();
}

void ClearOutlookOwnerThread() {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.Mutex);
  s.Owner.reset();
}

bool OnOutlookOwnerThread() {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.Mutex);
  return s.Owner && *s.Owner == std::this_thread::get_id();
}

void FireOutlookEvent(const SourceKey& key, const IID& eventIid, DISPID id, std::vector<Variant>& args) {
  // Targets and DeliverNow each take and release the mutex themselves. It is not recursive, so
  // neither may be called while this function holds it further down.
  std::vector<Target> targets = Targets(key, eventIid);
  if (targets.empty()) return;
  if (DeliverNow()) {
    // The connection is checked again right before each call, because an earlier sink in this loop
    // may have disconnected a later one.
    for (Target& t : targets)
      if (t.Point->IsAdvised(t.Cookie)) InvokeSink(t.Sink.Get(), id, args);
    return;
  }
  State& s = S();
  std::lock_guard<std::mutex> lock(s.Mutex);
  // A queued event cannot write back: by-reference values travel as their values.
  std::vector<Variant> values;
  // A by-reference argument points at a variable of the firer, such as the local cancel in
  // UserSendItem, which may be gone by the time the owner pumps.
  for (const Variant& a : args) values.push_back(a.Deref());
  for (Target& t : targets) s.Queue.push_back(Pending{t.Point, t.Cookie, t.Sink, id, values});
}

size_t PumpOutlookEvents() {
  if (!OnOutlookOwnerThread()) return 0;
  size_t delivered = 0;
  // Runs until the queue is empty, so events that other threads add during the loop are delivered
  // too. An entry is taken out under the lock and delivered without it; a sink that pumps again
  // therefore continues with the next entry and does not repeat this one.
  for (;;) {
    Pending p;
    {
      State& s = S();
      std::lock_guard<std::mutex> lock(s.Mutex);
      if (s.Held || s.Queue.empty()) break;
      p = std::move(s.Queue.front());
      s.Queue.pop_front();
    }
    // A skipped entry is not counted: with three queued and one sink disconnected, the result is
    // 2.
    if (!p.Point->IsAdvised(p.Cookie)) continue;
    InvokeSink(p.Sink.Get(), p.Id, p.Args);
    ++delivered;
  }
  return delivered;
}

size_t PendingOutlookEvents() {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.Mutex);
  // Counts deliveries, not events: one event queued for two sinks counts as 2, including sinks
  // that have disconnected since.
  return s.Held ? 0 : s.Queue.size();
}

void HoldOutlookEvents() {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.Mutex);
  s.Held = true;
}

void ReleaseOutlookEvents() {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.Mutex);
  s.Held = false;
}

void ForgetOutlookEvents() {
  // Declared before the lock so that it is destroyed after it. Dropping the last reference to an
  // object can run a destructor that calls UnregisterEventSource, which would wait for this same
  // mutex.
  std::deque<Pending> dropped;  // released outside the lock
  State& s = S();
  std::lock_guard<std::mutex> lock(s.Mutex);
  dropped.swap(s.Queue);
  s.Held = false;
}

void InstallOutlookEvents() {
  static EventObserver* observer = new EventObserver;  // lives with the process, as the model does
  Model::Instance().SetObserver(observer);
}

// ---- user actions ------------------------------------------------------------------------------------
int UserOpenExplorer(const std::string& storeId, const std::string& folderEntryId) {
  // The window exists in the model before the event is fired, so handlers receive an explorer they
  // can use.
  int id = Model::Instance().OpenExplorer(storeId, folderEntryId);
  std::vector<Variant> args{Variant(NewExplorer(id))};
  FireOutlookEvent(SourceKey{SourceKind::Explorers, "", 0}, DIID_ExplorersEvents, DISPID_NewExplorer, args);
  return id;
}

bool UserSwitchFolder(int explorer, const std::string& storeId, const std::string& folderEntryId) {
  ComPtr<IDispatch> folder;
  {
    // The lock covers only the lookup; this function no longer holds it when the events go out.
    std::lock_guard<std::recursive_mutex> lock(Model::Instance().Lock());
    StoreFile& s = StoreOrFail(storeId);
    uint32_t n = 0;
    if (!s.ParseEntryID(folderEntryId, n) || !s.Folder(n))
      throw ComError(MAPI_E_NOT_FOUND, "The operation failed. An object could not be found.");
    folder = NewFolder(s.StoreID(), n);
  }
  Variant cancel(false);
  // The handler's answer arrives through the reference only when delivery is immediate. From
  // another thread the event is queued, cancel stays False and the switch goes ahead.
  std::vector<Variant> args{Variant(folder), Variant::ByRef(&cancel)};
  FireExplorer(explorer, DISPID_BeforeFolderSwitch, args);
  if (cancel.ToBool()) return false;
  Model::Instance().SetExplorerFolder(explorer, storeId, folderEntryId);
  std::vector<Variant> none;
  FireExplorer(explorer, DISPID_FolderSwitch, none);
  return true;
}

void UserSelect(int explorer, const std::vector<std::string>& entryIds) {
  Model::Instance().SetExplorerSelection(explorer, entryIds);
  std::vector<Variant> none;
  FireExplorer(explorer, DISPID_SelectionChange, none);
}

void UserActivateExplorer(int explorer) {
  Model& m = Model::Instance();
  int previous = m.ActiveExplorer();
  // Activating the window that is already active fires nothing. Otherwise Deactivate goes out
  // while the old window is still the active one, and Activate after the change; a previous value
  // of 0 means there was none.
  if (previous == explorer) return;
  std::vector<Variant> none;
  if (previous) FireExplorer(previous, DISPID_Deactivate, none);
  m.ActivateExplorer(explorer);
  FireExplorer(explorer, DISPID_Activate, none);
}

void UserCloseExplorer(int explorer) {
  std::vector<Variant> none;
  // Fired before the window is removed, so handlers can still ask the closing explorer about
  // itself.
  FireExplorer(explorer, DISPID_Close, none);
  Model::Instance().CloseExplorer(explorer);
}

int UserOpenInspector(const std::string& itemEntryId) {
  OpenItem(itemEntryId);  // the item must exist
  int id = Model::Instance().OpenInspector(itemEntryId);
  std::vector<Variant> args{Variant(NewInspector(id))};
  FireOutlookEvent(SourceKey{SourceKind::Inspectors, "", 0}, DIID_InspectorsEvents, DISPID_NewInspector, args);
  return id;
}

void UserStartup() {
  std::vector<Variant> none;
  FireApplication(DISPID_Startup, none);
}

void UserQuit() {
  std::vector<Variant> none;
  FireApplication(DISPID_Quit, none);
}

void UserNewMail() {
  std::vector<Variant> none;
  FireApplication(DISPID_NewMail, none);
}

// Only asks the handlers and reports their answer; the caller acts on it. If the event had to be
// queued, cancel is still False and the result is True.
bool UserSendItem(const std::string& itemEntryId) {
  Variant cancel(false);
  std::vector<Variant> args{Variant(OpenItem(itemEntryId)), Variant::ByRef(&cancel)};
  FireApplication(DISPID_ItemSend, args);
  return !cancel.ToBool();
}

int UserOpenOptions() {
  auto* pages = new PropertyPagesObj;
  // This reference keeps the collection alive, so the plain pointer can still be read after the
  // event. The count includes only pages added by handlers that ran during the call; with a queued
  // event it is 0.
  ComPtr<IDispatch> ref = ComPtr<IDispatch>::Adopt(pages);
  std::vector<Variant> args{Variant(ref)};
  FireApplication(DISPID_OptionsPagesAdd, args);
  return pages->Count();
}

}  // namespace qz::platform::outlook
