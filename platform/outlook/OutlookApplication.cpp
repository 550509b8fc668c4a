// The Application object, the "MAPI" namespace, explorer and inspector
// windows, and the registration of "Outlook.Application".
#include "platform/outlook/OutlookApplication.h"

#include <mutex>

#include "platform/outlook/ExtendedMapi.h"
#include "platform/outlook/OfficeCommandBars.h"
#include "platform/outlook/OutlookEvents.h"
#include "platform/outlook/OutlookObjects.h"
#include "platform/win/CodePage.h"

namespace qz::platform::outlook {

namespace {
// Fills in the fixed tail of the IDs below, which differ only in their first field:
// OutlookIID(0x00063001) gives {00063001-0000-0000-C000-000000000046}. The function is not
// constexpr, so code that runs during static initialisation in another file must not count on
// these constants being set.
GUID OutlookIID(uint32_t data1) { return GUID{data1, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}}; }
}  // namespace

const CLSID CLSID_OutlookApplication = OutlookIID(0x0006F03A);
const IID IID_Application = OutlookIID(0x00063001);
const IID IID_Explorer = OutlookIID(0x00063003);
const IID IID_Inspector = OutlookIID(0x00063005);
const IID IID_MAPIFolder = OutlookIID(0x00063006);
const IID IID_Inspectors = OutlookIID(0x00063008);
const IID IID_Explorers = OutlookIID(0x0006300A);
const IID IID_Folders = OutlookIID(0x00063040);
const IID IID_Items = OutlookIID(0x00063041);
const IID IID_PropertyPages = OutlookIID(0x00063080);
const IID DIID_ApplicationEvents = OutlookIID(0x0006304E);
const IID DIID_ExplorerEvents = OutlookIID(0x0006304F);
const IID DIID_FoldersEvents = OutlookIID(0x00063076);
const IID DIID_ItemsEvents = OutlookIID(0x00063077);
const IID DIID_ExplorersEvents = OutlookIID(0x00063078);
const IID DIID_InspectorsEvents = OutlookIID(0x00063079);
// Private interfaces of this stand-in (not Outlook's).
const IID IID_QZOutlookItem = {0x5A0E7C11, 0x2B44, 0x4E19, {0x9C, 0x61, 0x0F, 0x3D, 0x51, 0x7A, 0x20, 0x01}};
// Serves as a marker: RemoveStore, SetCurrentFolder and Explorers.Add query for it to tell a
// folder object of this model from other dispatch objects before they read StoreID and EntryID.
const IID IID_QZOutlookFolder = {0x5A0E7C11, 0x2B44, 0x4E19, {0x9C, 0x61, 0x0F, 0x3D, 0x51, 0x7A, 0x20, 0x02}};

// ---- OlObject -------------------------------------------------------------------------------------
Variant OlObject::ParentObject() { return Variant(); }

// Makes a new handle on each read, so two reads give different pointers. Code must not compare
// such pointers to decide whether two objects belong to the same application.
Variant OlObject::GetApplication() { return Variant(NewApplication()); }
Variant OlObject::GetSession() { return Variant(NewNameSpace()); }
Variant OlObject::GetClass() { return Variant(ObjectClass()); }
// Goes through the virtual ParentObject, so the one table entry made in AddCommon serves each
// class. A class that does not override it reports an empty Variant.
Variant OlObject::GetParent() { return ParentObject(); }

// Called from the captureless lambdas that build each class's static table, so it has to work
// without an object: it stores member pointers and nothing that belongs to one instance.
void OlObject::AddCommon(DispatchTable& t) {
  t.Prop("Application", &OlObject::GetApplication);
  t.Prop("Session", &OlObject::GetSession);
  t.Prop("Class", &OlObject::GetClass);
  t.Prop("Parent", &OlObject::GetParent);
}

// Answers for interfaces beyond the basic ones. The IDs a class lists in Interfaces() all lead to
// the same IDispatch pointer, since callers reach the members by late binding; other IDs go to the
// event source if the class has one. Null means the interface is not supported.
void* OlObject::QueryExtra(const IID& iid) {
  for (const IID& i : Interfaces())
    if (i == iid) {
      // The reference taken here belongs to the caller, as QueryInterface requires.
      AddRef();
      return static_cast<IDispatch*>(this);
    }
  if (EventSource* e = Events()) return e->Query(iid);
  return nullptr;
}

// Turns a missing store into a COM error, so callers can use the result without a null test. The
// reference points into the Model, so take the Model's lock first and keep it while using the
// store, as RemoveStore does.
StoreFile& StoreOrFail(const std::string& storeId) {
  StoreFile* s = Model::Instance().StoreByID(storeId);
  if (!s) throw ComError(MAPI_E_NOT_FOUND, "The message store is not available.");
  return *s;
}

namespace {

// A Variant that holds a null object pointer, which a script sees as Nothing. This differs from
// the empty Variant that methods without a result return.
Variant Nothing() { return Variant(static_cast<IDispatch*>(nullptr)); }

// The folder of a store ID and entry ID; MAPI_E_NOT_FOUND when it is not there.
ComPtr<IDispatch> FolderFromIds(const std::string& entryId, const std::string* storeId) {
  Model& m = Model::Instance();
  // Held until the handle is made, so the store found here cannot be removed by another thread
  // that takes the lock between lookup and use. The mutex is recursive, so a caller that already
  // holds it may call this.
  std::lock_guard<std::recursive_mutex> lock(m.Lock());
  uint32_t number = 0;
  StoreFile* s = nullptr;
  if (storeId) {
    s = m.StoreByID(*storeId);
    // An entry ID that cannot be parsed for the named store is treated like a missing store; no
    // other store is searched.
    if (s && !s->ParseEntryID(entryId, number)) s = nullptr;
  } else {
    // With no store named, the entry ID alone has to identify the owner; the call also fills in
    // the number within that store.
    s = m.StoreOfEntry(entryId, number);
  }
  if (!s || !s->Folder(number)) throw ComError(MAPI_E_NOT_FOUND, "The operation failed. An object could not be found.");
  return NewFolder(s->StoreID(), number);
}

// ---- Application ------------------------------------------------------------------------------------
class ApplicationObj final : public OlObject {
 public:
  // Each handle has its own event source, registered under one key shared by all Application
  // handles. The registry is given a raw pointer to a member, so the destructor must unregister it
  // before the object goes.
  ApplicationObj() : FEvents(this, {DIID_ApplicationEvents}) {
    RegisterEventSource(SourceKey{SourceKind::Application, "", 0}, &FEvents);
  }
  ~ApplicationObj() override { UnregisterEventSource(&FEvents); }
  std::string TypeName() const override { return "_Application"; }
  int ObjectClass() const override { return olApplication; }

 protected:
  std::vector<IID> Interfaces() const override { return {IID_Application}; }
  EventSource* Events() override { return &FEvents; }
  // The table is built on the first call and then shared by all instances of the class; C++ makes
  // that first initialisation thread-safe. It may therefore hold only member pointers, never
  // values of one object. The other classes here follow the same pattern.
  const DispatchTable& Table() const override {
    static const DispatchTable t = [] {
      DispatchTable t;
      AddCommon(t);
      t.Prop("Name", &ApplicationObj::GetName);
      t.Prop("Version", &ApplicationObj::GetVersion);
      t.Prop("ProductCode", &ApplicationObj::GetProductCode);
      t.Method("GetNamespace", &ApplicationObj::GetNamespace);
      t.Method("ActiveExplorer", &ApplicationObj::ActiveExplorer);
      t.Method("ActiveInspector", &ApplicationObj::ActiveInspector);
      t.Prop("Explorers", &ApplicationObj::Explorers);
      t.Prop("Inspectors", &ApplicationObj::Inspectors);
      t.Method("CreateItem", &ApplicationObj::CreateItem);
      t.Method("Quit", &ApplicationObj::Quit);
      return t;
    }();
    return t;
  }

 private:
  Variant GetName() { return Variant("Outlook"); }
  Variant GetVersion() { return Variant("12.0.0.6680"); }
  Variant GetProductCode() { return Variant("{00000000-0000-0000-0000-000000000000}"); }
  Variant GetNamespace(CallArgs& a) {
    std::string type = a[0].ToUTF8();
    // Uppercases ASCII letters only, so "mapi" and "Mapi" are accepted as well: 'm' is 109, and
    // 109 - 32 = 77 is 'M'. The error text quotes the name as the caller wrote it.
    for (char& c : type)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (type != "MAPI") throw ComError(E_INVALIDARG, "Could not open the namespace \"" + a[0].ToUTF8() + "\".");
    return Variant(NewNameSpace());
  }
  Variant ActiveExplorer(CallArgs&) {
    // An ID of 0 means that no explorer is active.
    int id = Model::Instance().ActiveExplorer();
    return id ? Variant(NewExplorer(id)) : Nothing();
  }
  Variant ActiveInspector(CallArgs&) {
    auto list = Model::Instance().Inspectors();
    // The last entry of the Model's list counts as the active inspector, so the order of that list
    // decides the answer.
    return list.empty() ? Nothing() : Variant(NewInspector(list.back().Id));
  }
  Variant Explorers() { return Variant(NewExplorers()); }
  Variant Inspectors() { return Variant(NewInspectors()); }
  Variant CreateItem(CallArgs& a) {
    const ItemKind* kind = KindByItemType(a[0].ToInt());
    if (!kind) throw ComError(E_INVALIDARG, "The item type is not valid.");
    // Chooses the default folder the new item will belong to. Contacts and distribution lists
    // share the contacts folder; a kind not named in the chain, such as a mail item, falls through
    // to Drafts.
    int role = kind->Class == olAppointment ? olFolderCalendar
               : kind->Class == olContact || kind->Class == olDistributionList ? olFolderContacts
               : kind->Class == olJournal ? olFolderJournal
               : kind->Class == olNote ? olFolderNotes
               : kind->Class == olTask ? olFolderTasks
                                       : olFolderDrafts;
    // Covers the store lookup, the folder lookup and the making of the item, so that the folder
    // number still fits the store when NewItem uses it.
    std::lock_guard<std::recursive_mutex> lock(Model::Instance().Lock());
    StoreFile& s = Model::Instance().DefaultStore();
    uint32_t folder = s.FolderByRole(role);
    if (!folder) throw ComError(MAPI_E_NOT_FOUND, "The default folder does not exist.");
    return Variant(NewItem(s.StoreID(), folder, *kind));
  }
  Variant Quit(CallArgs&) { return Variant(); }

  EventSource FEvents;
};

// ---- NameSpace ----------------------------------------------------------------------------------------
class NameSpaceObj final : public OlObject {
 public:
  std::string TypeName() const override { return "_NameSpace"; }
  int ObjectClass() const override { return olNamespace; }
  Variant ParentObject() override { return Variant(NewApplication()); }

 protected:
  const DispatchTable& Table() const override {
    static const DispatchTable t = [] {
      DispatchTable t;
      AddCommon(t);
      t.Prop("Type", &NameSpaceObj::GetType);
      t.Prop("Folders", &NameSpaceObj::Folders);
      t.Prop("CurrentUser", &NameSpaceObj::CurrentUser);
      t.Prop("MAPIOBJECT", &NameSpaceObj::MapiObject);
      t.Method("GetDefaultFolder", &NameSpaceObj::GetDefaultFolder);
      t.Method("GetFolderFromID", &NameSpaceObj::GetFolderFromID);
      t.Method("GetItemFromID", &NameSpaceObj::GetItemFromID);
      t.Method("AddStore", &NameSpaceObj::AddStore);
      t.Method("RemoveStore", &NameSpaceObj::RemoveStore);
      t.Method("Logon", &NameSpaceObj::Logon);
      // Logoff shares Logon's handler because neither changes any state: both return an empty
      // Variant.
      t.Method("Logoff", &NameSpaceObj::Logon);
      return t;
    }();
    return t;
  }

 private:
  Variant GetType() { return Variant("MAPI"); }
  Variant Folders() { return Variant(NewFolders("", 0)); }
  Variant CurrentUser() { return Variant("Outlook User"); }
  // The profile's Extended MAPI session, as an unknown interface.
  Variant MapiObject() { return Variant::Unknown(NewProfileSession().Get()); }
  Variant GetDefaultFolder(CallArgs& a) {
    int type = a[0].ToInt();
    // Separates two failures: a number that is no default folder type gives E_INVALIDARG, while a
    // valid type whose folder is absent from the default store gives MAPI_E_NOT_FOUND below.
    if (ItemTypeForFolderType(type) < 0) throw ComError(E_INVALIDARG, "The default folder type is not valid.");
    std::lock_guard<std::recursive_mutex> lock(Model::Instance().Lock());
    StoreFile& s = Model::Instance().DefaultStore();
    uint32_t n = s.FolderByRole(type);
    if (!n) throw ComError(MAPI_E_NOT_FOUND, "The default folder does not exist.");
    return Variant(NewFolder(s.StoreID(), n));
  }
  Variant GetFolderFromID(CallArgs& a) {
    std::string entryId = a[0].ToUTF8();
    // The store ID is optional. Has(1) must be tested before the argument is read, and an empty
    // string counts as not given, which selects the search by entry ID alone.
    if (a.Has(1) && !a[1].ToUTF8().empty()) {
      std::string storeId = a[1].ToUTF8();
      return Variant(FolderFromIds(entryId, &storeId));
    }
    return Variant(FolderFromIds(entryId, nullptr));
  }
  Variant GetItemFromID(CallArgs& a) {
    Model& m = Model::Instance();
    std::lock_guard<std::recursive_mutex> lock(m.Lock());
    std::string entryId = a[0].ToUTF8();
    uint32_t number = 0;
    StoreFile* s = nullptr;
    if (a.Has(1) && !a[1].ToUTF8().empty()) {
      s = m.StoreByID(a[1].ToUTF8());
      if (s && !s->ParseEntryID(entryId, number)) s = nullptr;
    } else {
      s = m.StoreOfEntry(entryId, number);
    }
    // The record is loaded only to prove that the item exists and is then discarded. A bad ID thus
    // fails in this call with MAPI_E_NOT_FOUND. The null test on the store has to come first.
    ItemRecord probe;
    if (!s || !s->LoadItem(number, probe))
      throw ComError(MAPI_E_NOT_FOUND, "The operation failed. An object could not be found.");
    return Variant(OpenItem(s->StoreID(), number));
  }
  Variant AddStore(CallArgs& a) {
    Model& m = Model::Instance();
    // Keeps the store reference valid from the moment it is added until the notification has been
    // sent.
    std::lock_guard<std::recursive_mutex> lock(m.Lock());
    StoreFile& s = m.AddStore(a[0].ToUTF8());
    // Announces the store's top folder under parent number 0, the same number Folders passes to
    // NewFolders for the list of the namespace.
    m.NotifyFolderAdded(s, 0, s.TopFolder());
    return Variant();
  }
  Variant RemoveStore(CallArgs& a) {
    ComPtr<IDispatch> f = a[0].ToDispatch();
    // Checked before the two property reads, so that an unrelated object gives a clear
    // E_INVALIDARG and not an error about a missing property.
    if (!QueryAs<IUnknown>(f.Get(), IID_QZOutlookFolder)) throw ComError(E_INVALIDARG, "The argument is not a folder.");
    std::string storeId = OleGet(f.Get(), "StoreID").ToUTF8();
    std::string entryId = OleGet(f.Get(), "EntryID").ToUTF8();
    Model& m = Model::Instance();
    std::lock_guard<std::recursive_mutex> lock(m.Lock());
    StoreFile& s = StoreOrFail(storeId);
    uint32_t n = 0;
    // Parsing comes first because it fills in the number that is then compared. If the top folder
    // has number 5 and the argument is folder 8, the call fails and the store stays.
    if (!s.ParseEntryID(entryId, n) || n != s.TopFolder())
      throw ComError(E_INVALIDARG, "Only the top folder of a store can be removed.");
    // The reference to the store must not be used after this call.
    m.RemoveStore(storeId);
    return Variant();
  }
  Variant Logon(CallArgs&) { return Variant(); }
};

// ---- Explorers, Explorer, Selection ---------------------------------------------------------------------------
class SelectionObj final : public OlObject {
 public:
  // Holds just the explorer's ID and no copy of the selection. Count and Item read the current
  // selection each time, so a handle kept by a script follows later changes, and an index that was
  // valid a moment ago can be out of range.
  explicit SelectionObj(int explorer) : FExplorer(explorer) {}
  std::string TypeName() const override { return "Selection"; }
  int ObjectClass() const override { return olSelection; }
  Variant ParentObject() override { return Variant(NewExplorer(FExplorer)); }

 protected:
  const DispatchTable& Table() const override {
    static const DispatchTable t = [] {
      DispatchTable t;
      AddCommon(t);
      t.Prop("Count", &SelectionObj::Count);
      t.IndexedProp("Item", &SelectionObj::Item);
      return t;
    }();
    return t;
  }

 private:
  std::vector<std::string> Ids() {
    ExplorerState e;
    if (!Model::Instance().Explorer(FExplorer, e)) throw ComError(E_FAIL, "The explorer has been closed.");
    return e.Selection;
  }
  Variant Count() { return Variant(static_cast<int>(Ids().size())); }
  Variant Item(CallArgs& a) {
    auto ids = Ids();
    int i = a[0].ToInt();
    // Indexes start at 1: with three selected items, 1 to 3 are valid and 3 reads ids[2]. Testing
    // for less than 1 first keeps a negative number from becoming a huge size_t in the cast.
    if (i < 1 || static_cast<size_t>(i) > ids.size()) throw ComError(DISP_E_BADINDEX, "Array index out of bounds.");
    return Variant(OpenItem(ids[static_cast<size_t>(i - 1)]));
  }
  int FExplorer;
};

class ExplorerObj final : public OlObject {
 public:
  // Handles onto the same explorer register under the same key, which carries its ID. Whether the
  // window exists is not checked here; the members find out through State().
  explicit ExplorerObj(int id) : FId(id), FEvents(this, {DIID_ExplorerEvents}) {
    RegisterEventSource(SourceKey{SourceKind::Explorer, "", static_cast<uint32_t>(id)}, &FEvents);
  }
  ~ExplorerObj() override { UnregisterEventSource(&FEvents); }
  std::string TypeName() const override { return "_Explorer"; }
  int ObjectClass() const override { return olExplorer; }
  Variant ParentObject() override { return Variant(NewApplication()); }
  int Id() const { return FId; }

 protected:
  std::vector<IID> Interfaces() const override { return {IID_Explorer}; }
  EventSource* Events() override { return &FEvents; }
  const DispatchTable& Table() const override {
    static const DispatchTable t = [] {
      DispatchTable t;
      AddCommon(t);
      t.Prop("CurrentFolder", &ExplorerObj::GetCurrentFolder, &ExplorerObj::SetCurrentFolder);
      t.Prop("Selection", &ExplorerObj::Selection);
      t.Prop("CommandBars", &ExplorerObj::CommandBars);
      t.Prop("Caption", &ExplorerObj::Caption);
      t.Method("Close", &ExplorerObj::Close);
      t.Method("Activate", &ExplorerObj::Activate);
      t.Method("Display", &ExplorerObj::Activate);
      return t;
    }();
    return t;
  }

 private:
  // Returns a copy of the window's state, or raises E_FAIL once it is closed. Several members call
  // it and drop the result, purely as a check that the explorer is still open.
  ExplorerState State() {
    ExplorerState e;
    if (!Model::Instance().Explorer(FId, e)) throw ComError(E_FAIL, "The explorer has been closed.");
    return e;
  }
  Variant GetCurrentFolder() {
    ExplorerState e = State();
    // An explorer that shows no folder reports Nothing, whereas a folder ID that no longer
    // resolves raises MAPI_E_NOT_FOUND from FolderFromIds.
    if (e.FolderEntryID.empty()) return Nothing();
    return Variant(FolderFromIds(e.FolderEntryID, &e.FolderStoreID));
  }
  void SetCurrentFolder(const Variant& v) {
    // Comes first, so a closed explorer raises E_FAIL whatever value is being assigned.
    State();
    ComPtr<IDispatch> f = v.ToDispatch();
    if (!QueryAs<IUnknown>(f.Get(), IID_QZOutlookFolder)) throw ComError(E_INVALIDARG, "The value is not a folder.");
    // Goes through the function for a user's folder switch and passes IDs, not the object, so the
    // explorer does not depend on the lifetime of the caller's folder handle.
    UserSwitchFolder(FId, OleGet(f.Get(), "StoreID").ToUTF8(), OleGet(f.Get(), "EntryID").ToUTF8());
  }
  Variant Selection() {
    State();
    return Variant(ComPtr<IDispatch>::Adopt(new SelectionObj(FId)));
  }
  Variant CommandBars() {
    // Must precede NewCommandBars, which makes a collection on first use: without the check,
    // reading this property on a closed explorer would create a new collection for a window that
    // is gone.
    State();
    return Variant(NewCommandBars(FId));
  }
  Variant Caption() {
    ExplorerState e = State();
    std::u16string name;
    // Failure to find the folder or read its name must not make the caption fail, so both error
    // types leave the name empty. A folder named "Inbox" gives "Inbox - Microsoft Outlook";
    // without a name only the suffix, with its leading space, remains.
    try {
      name = OleGet(FolderFromIds(e.FolderEntryID, &e.FolderStoreID).Get(), "Name").ToWide();
    } catch (const Exception&) {
    } catch (const ComError&) {
    }
    return Variant(name + u" - Microsoft Outlook");
  }
  Variant Close(CallArgs&) {
    // A second Close raises E_FAIL here, before anything is closed or dropped again.
    State();
    UserCloseExplorer(FId);
    // Follows the closing, so code that runs inside UserCloseExplorer can still use this
    // explorer's bars. Handles onto them stop working from here on.
    DropCommandBars(FId);
    return Variant();
  }
  Variant Activate(CallArgs&) {
    State();
    UserActivateExplorer(FId);
    return Variant();
  }
  int FId;
  EventSource FEvents;
};

class ExplorersObj final : public OlObject {
 public:
  ExplorersObj() : FEvents(this, {DIID_ExplorersEvents}) {
    RegisterEventSource(SourceKey{SourceKind::Explorers, "", 0}, &FEvents);
  }
  ~ExplorersObj() override { UnregisterEventSource(&FEvents); }
  std::string TypeName() const override { return "_Explorers"; }
  int ObjectClass() const override { return olExplorers; }
  Variant ParentObject() override { return Variant(NewApplication()); }

 protected:
  std::vector<IID> Interfaces() const override { return {IID_Explorers}; }
  EventSource* Events() override { return &FEvents; }
  const DispatchTable& Table() const override {
    static const DispatchTable t = [] {
      DispatchTable t;
      AddCommon(t);
      t.Prop("Count", &ExplorersObj::Count);
      t.IndexedProp("Item", &ExplorersObj::Item);
      t.Method("Add", &ExplorersObj::Add);
      return t;
    }();
    return t;
  }

 private:
  Variant Count() { return Variant(static_cast<int>(Model::Instance().Explorers().size())); }
  Variant Item(CallArgs& a) {
    // Works on its own copy of the list, so the range check and the access below agree even if a
    // window opens or closes in between.
    auto list = Model::Instance().Explorers();
    int i = a[0].ToInt();
    if (i < 1 || static_cast<size_t>(i) > list.size()) throw ComError(DISP_E_BADINDEX, "Array index out of bounds.");
    return Variant(NewExplorer(list[static_cast<size_t>(i - 1)].Id));
  }
  Variant Add(CallArgs& a) {
    ComPtr<IDispatch> f = a[0].ToDispatch();
    if (!QueryAs<IUnknown>(f.Get(), IID_QZOutlookFolder)) throw ComError(E_INVALIDARG, "The value is not a folder.");
    // Opens the window through the function for a user's action, then wraps the ID it returns. As
    // in SetCurrentFolder, only the folder's IDs are passed on.
    int id = UserOpenExplorer(OleGet(f.Get(), "StoreID").ToUTF8(), OleGet(f.Get(), "EntryID").ToUTF8());
    return Variant(NewExplorer(id));
  }
  EventSource FEvents;
};

// ---- Inspectors, Inspector ---------------------------------------------------------------------------------------
class InspectorObj final : public OlObject {
 public:
  explicit InspectorObj(int id) : FId(id) {}
  std::string TypeName() const override { return "_Inspector"; }
  int ObjectClass() const override { return olInspector; }
  Variant ParentObject() override { return Variant(NewApplication()); }

 protected:
  std::vector<IID> Interfaces() const override { return {IID_Inspector}; }
  const DispatchTable& Table() const override {
    static const DispatchTable t = [] {
      DispatchTable t;
      AddCommon(t);
      t.Prop("CurrentItem", &InspectorObj::CurrentItem);
      t.Prop("Caption", &InspectorObj::Caption);
      t.Method("Close", &InspectorObj::Close);
      return t;
    }();
    return t;
  }

 private:
  // Searches the open inspectors for this ID on each call, since the object keeps nothing but the
  // number. An ID that is no longer listed means the window was closed.
  InspectorState State() {
    for (const auto& i : Model::Instance().Inspectors())
      if (i.Id == FId) return i;
    throw ComError(E_FAIL, "The inspector has been closed.");
  }
  Variant CurrentItem() {
    // The item is opened again from its entry ID at each read, so callers get a handle made for
    // them and the inspector keeps no item alive.
    return Variant(OpenItem(State().ItemEntryID));
  }
  Variant Caption() {
    // The text is constant; the call is there so that a closed inspector raises E_FAIL here too.
    State();
    return Variant("Inspector");
  }
  Variant Close(CallArgs&) {
    // Passes the ID on without calling State(), so, unlike Explorer.Close, a second call is not
    // turned into E_FAIL by this method.
    Model::Instance().CloseInspector(FId);
    return Variant();
  }
  int FId;
};

class InspectorsObj final : public OlObject {
 public:
  InspectorsObj() : FEvents(this, {DIID_InspectorsEvents}) {
    // One key serves all Inspectors handles. As with the other event sources, the registration has
    // to end in the destructor because the registry is given the address of a member.
    RegisterEventSource(SourceKey{SourceKind::Inspectors, "", 0}, &FEvents);
  }
  ~InspectorsObj() override { UnregisterEventSource(&FEvents); }
  std::string TypeName() const override { return "_Inspectors"; }
  int ObjectClass() const override { return olInspectors; }
  Variant ParentObject() override { return Variant(NewApplication()); }

 protected:
  std::vector<IID> Interfaces() const override { return {IID_Inspectors}; }
  EventSource* Events() override { return &FEvents; }
  const DispatchTable& Table() const override {
    static const DispatchTable t = [] {
      DispatchTable t;
      AddCommon(t);
      t.Prop("Count", &InspectorsObj::Count);
      t.IndexedProp("Item", &InspectorsObj::Item);
      return t;
    }();
    return t;
  }

 private:
  Variant Count() { return Variant(static_cast<int>(Model::Instance().Inspectors().size())); }
  Variant Item(CallArgs& a) {
    auto list = Model::Instance().Inspectors();
    // Converted before the range test, with the same 1-based rule as the other collections: 0 and
    // Count + 1 both raise DISP_E_BADINDEX.
    int i = a[0].ToInt();
    if (i < 1 || static_cast<size_t>(i) > list.size()) throw ComError(DISP_E_BADINDEX, "Array index out of bounds.");
    return Variant(NewInspector(list[static_cast<size_t>(i - 1)].Id));
  }
  EventSource FEvents;
};

}  // namespace

// Adopt takes over the reference the new object is created with. Wrapping the raw pointer in the
// usual way would add a second one that nobody releases, and the object would never be destroyed.
// The functions below work alike.
ComPtr<IDispatch> NewApplication() { return ComPtr<IDispatch>::Adopt(new ApplicationObj); }
ComPtr<IDispatch> NewNameSpace() { return ComPtr<IDispatch>::Adopt(new NameSpaceObj); }
// Does not test the ID: a handle onto a closed explorer can be made, and its members that need the
// window then raise E_FAIL.
ComPtr<IDispatch> NewExplorer(int id) { return ComPtr<IDispatch>::Adopt(new ExplorerObj(id)); }
ComPtr<IDispatch> NewExplorers() { return ComPtr<IDispatch>::Adopt(new ExplorersObj); }
ComPtr<IDispatch> NewInspector(int id) { return ComPtr<IDispatch>::Adopt(new InspectorObj(id)); }
ComPtr<IDispatch> NewInspectors() { return ComPtr<IDispatch>::Adopt(new InspectorsObj); }

// May be called repeatedly and from several threads; the body takes effect once. If it throws,
// call_once leaves the flag unset, so the next call tries again.
void RegisterOutlookClasses() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Done before the class is registered, so that no Application created through the factory
    // exists before the events are installed.
    InstallOutlookEvents();
    CoRegisterClass(CLSID_OutlookApplication, "Outlook.Application", MakeClassFactory([] {
                      // Opening the profile may fail (an unwritable root): the creation fails then.
                      Model::Instance().DefaultStore();
                      ComPtr<IDispatch> app = NewApplication();
                      // Takes a reference of its own, which keeps the object alive when the local
                      // pointer is released at the end of the lambda.
                      return ComPtr<IUnknown>(app.Get());
                    }));
  });
}

}  // namespace qz::platform::outlook
