// Folders (MAPIFolder), folder collections and item collections.
#include <algorithm>

#include "platform/outlook/OutlookEvents.h"
#include "platform/outlook/OutlookObjects.h"
#include "platform/win/CodePage.h"

namespace qz::platform::outlook {

namespace {

const char* const kNotFound = "The operation failed. An object could not be found.";

// Folds only A to Z. "Work" and "WORK" become equal, while other letters, accented capitals for
// example, have to match exactly.
std::u16string LowerW(std::u16string s) {
  for (char16_t& c : s)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
  return s;
}

// Returns a copy of the record. It does not follow later changes in the store, which Delete and
// MoveTo rely on to know the old parent after the folder has moved.
FolderRecord FolderOrFail(StoreFile& s, uint32_t number) {
  auto f = s.Folder(number);
  if (!f) throw ComError(MAPI_E_NOT_FOUND, kNotFound);
  return *f;
}

}  // namespace

// ---- MAPIFolder -----------------------------------------------------------------------------------
class OutlookFolder final : public OlObject {
 public:
  // A handle keeps only the store ID and the number and does not check here that the folder
  // exists. Methods look the record up at each call, so all handles on a folder agree, and one
  // whose folder has gone fails with MAPI_E_NOT_FOUND.
  OutlookFolder(std::string storeId, uint32_t number) : FStoreId(std::move(storeId)), FNumber(number) {}
  std::string TypeName() const override { return "MAPIFolder"; }
  int ObjectClass() const override { return olFolder; }

  Variant ParentObject() override {
    Lock l(Model::Instance().Lock());
    StoreFile& s = StoreOrFail(FStoreId);
    FolderRecord f = FolderOrFail(s, FNumber);
    // The root folder is internal to the store, so a folder directly below it has the namespace as
    // its parent instead.
    if (FNumber == s.TopFolder() || f.Parent == s.RootFolder()) return Variant(NewNameSpace());
    return Variant(NewFolder(FStoreId, f.Parent));
  }

 protected:
  std::vector<IID> Interfaces() const override { return {IID_MAPIFolder}; }
  void* QueryExtra(const IID& iid) override {
    if (iid == IID_QZOutlookFolder) {
      AddRef();
      return static_cast<IDispatch*>(this);
    }
    return OlObject::QueryExtra(iid);
  }
  const DispatchTable& Table() const override {
    static const DispatchTable t = [] {
      DispatchTable t;
      AddCommon(t);
      t.Prop("Name", &OutlookFolder::GetName, &OutlookFolder::SetName);
      t.Prop("EntryID", &OutlookFolder::EntryID);
      t.Prop("StoreID", &OutlookFolder::StoreID);
      t.Prop("DefaultItemType", &OutlookFolder::DefaultItemType);
      t.Prop("DefaultMessageClass", &OutlookFolder::DefaultMessageClass);
      t.Prop("Folders", &OutlookFolder::Folders);
      t.Prop("Items", &OutlookFolder::Items);
      t.Prop("FolderPath", &OutlookFolder::FolderPath);
      t.Prop("UnReadItemCount", &OutlookFolder::UnRead);
      t.Method("Delete", &OutlookFolder::Delete);
      t.Method("MoveTo", &OutlookFolder::MoveTo);
      t.Method("Display", &OutlookFolder::Display);
      return t;
    }();
    return t;
  }

 private:
  using Lock = std::lock_guard<std::recursive_mutex>;
  // Fetches store and record together. The caller must hold the model's lock for as long as it
  // uses the store. Methods that ignore the result call this to fill in the store pointer and to
  // fail when the folder no longer exists.
  FolderRecord Record(StoreFile*& store) {
    store = &StoreOrFail(FStoreId);
    return FolderOrFail(*store, FNumber);
  }
  Variant GetName() {
    Lock l(Model::Instance().Lock());
    StoreFile* s = nullptr;
    return Variant(Record(s).Name);
  }
  void SetName(const Variant& v) {
    Model& m = Model::Instance();
    Lock l(m.Lock());
    StoreFile* s = nullptr;
    FolderRecord f = Record(s);
    std::u16string name = v.ToWide();
    if (name.empty()) throw ComError(E_INVALIDARG, "A folder name cannot be empty.");
    if (f.Role > 0) throw ComError(MAPI_E_NO_ACCESS, "Cannot rename this folder.");
    // An identical name is no change and raises no event. A change of case alone, "Work" to
    // "work", passes here, and because the folder itself is left out of the sibling check it is
    // carried out.
    if (name == f.Name) return;
    for (const FolderRecord& sib : s->Children(f.Parent))
      if (sib.Number != f.Number && LowerW(sib.Name) == LowerW(name))
        throw ComError(MAPI_E_COLLISION, "Cannot rename the folder. A folder with that name already exists.");
    s->RenameFolder(FNumber, name);
    m.NotifyFolderChanged(*s, f.Parent, FNumber);
  }
  Variant EntryID() {
    Lock l(Model::Instance().Lock());
    StoreFile* s = nullptr;
    Record(s);
    return Variant(s->EntryIDOf(FNumber));
  }
  Variant StoreID() {
    Lock l(Model::Instance().Lock());
    StoreFile* s = nullptr;
    Record(s);
    return Variant(s->StoreID());
  }
  Variant DefaultItemType() {
    Lock l(Model::Instance().Lock());
    StoreFile* s = nullptr;
    return Variant(Record(s).DefaultItemType);
  }
  Variant DefaultMessageClass() {
    Lock l(Model::Instance().Lock());
    StoreFile* s = nullptr;
    // A default item type without a known kind falls back to the plain mail class.
    const ItemKind* k = KindByItemType(Record(s).DefaultItemType);
    return Variant(k ? k->MessageClass : "IPM.Note");
  }
  Variant Folders() {
    Lock l(Model::Instance().Lock());
    StoreFile* s = nullptr;
    Record(s);
    return Variant(NewFolders(FStoreId, FNumber));
  }
  Variant Items() {
    Lock l(Model::Instance().Lock());
    StoreFile* s = nullptr;
    Record(s);
    return Variant(NewItems(FStoreId, FNumber));
  }
  Variant FolderPath() {
    Lock l(Model::Instance().Lock());
    StoreFile* s = nullptr;
    FolderRecord f = Record(s);
    std::u16string path;
    // Builds the path from the folder upwards, leaving out the root. For Inbox below the top
    // folder Personal, path is "\Inbox", then "\Personal\Inbox", and the final backslash makes it
    // "\\Personal\Inbox". The limit of 1000 steps ends the walk even if the parent links form a
    // loop.
    for (int depth = 0; depth < 1000 && f.Number != s->RootFolder(); ++depth) {
      path = u"\\" + f.Name + path;
      f = FolderOrFail(*s, f.Parent);
    }
    return Variant(u"\\" + path);
  }
  Variant UnRead() { return Variant(0); }
  Variant Delete(CallArgs&) {
    Model& m = Model::Instance();
    Lock l(m.Lock());
    StoreFile* s = nullptr;
    FolderRecord f = Record(s);
    // Only folders without a special role can be deleted; the same rule holds in MoveTo.
    if (f.Role != kRoleNone) throw ComError(MAPI_E_NO_ACCESS, "Cannot delete this folder.");
    uint32_t deleted = s->FolderByRole(olFolderDeletedItems);
    // Deleting has two stages. The first Delete moves the folder into the deleted-items folder; it
    // is destroyed with its whole tree when it already lies in there, or when the store has no
    // such folder.
    if (!deleted || s->IsInside(FNumber, deleted)) {
      s->DeleteFolderTree(FNumber);
      m.NotifyFolderRemoved(*s, f.Parent);
    } else {
      s->MoveFolder(FNumber, deleted);
      // f was read before the move, so f.Parent is still the old parent. Its listeners hear of the
      // removal first, then those of the new parent hear of the arrival; by then the store already
      // shows the folder in its new place.
      m.NotifyFolderRemoved(*s, f.Parent);
      m.NotifyFolderAdded(*s, deleted, FNumber);
    }
    return Variant();
  }
  Variant MoveTo(CallArgs& a) {
    Model& m = Model::Instance();
    Lock l(m.Lock());
    StoreFile* s = nullptr;
    FolderRecord f = Record(s);
    if (f.Role != kRoleNone) throw ComError(MAPI_E_NO_ACCESS, "Cannot move this folder.");
    ComPtr<IDispatch> d = a[0].ToDispatch();
    // Any automation object can be passed in, so its kind is checked before its StoreID and
    // EntryID are trusted to name a folder.
    if (!QueryAs<IUnknown>(d.Get(), IID_QZOutlookFolder)) throw ComError(E_INVALIDARG, "The destination is not a folder.");
    // These property calls enter the destination's own getters, which take the model's lock again
    // on this thread; that works because the lock is recursive.
    std::string destStore = OleGet(d.Get(), "StoreID").ToUTF8();
    uint32_t dest = 0;
    // Both tests must pass: the destination belongs to this store, and its entry ID yields a
    // folder number, which is left in dest.
    if (!s->IsStoreID(destStore) || !s->ParseEntryID(OleGet(d.Get(), "EntryID").ToUTF8(), dest))
      throw ComError(MAPI_E_NO_SUPPORT, "A folder cannot be moved to another store.");
    // Moving a folder below one of its own descendants would cut the branch off from the root.
    if (s->IsInside(dest, FNumber)) throw ComError(E_INVALIDARG, "A folder cannot be moved into itself.");
    s->MoveFolder(FNumber, dest);
    m.NotifyFolderRemoved(*s, f.Parent);
    m.NotifyFolderAdded(*s, dest, FNumber);
    return Variant();
  }
  Variant Display(CallArgs&) {
    Lock l(Model::Instance().Lock());
    StoreFile* s = nullptr;
    Record(s);
    std::string entryId = s->EntryIDOf(FNumber);
    // Goes the same way as the user's action, so listeners of the Explorers collections get
    // NewExplorer. The model's lock is held meanwhile.
    UserOpenExplorer(FStoreId, entryId);
    return Variant();
  }

  std::string FStoreId;
  uint32_t FNumber;
};

// ---- Folders ------------------------------------------------------------------------------------------------
namespace {

// The GetFirst / GetNext / GetLast / GetPrevious walk of a collection:
// Derived gives Entries() (the collection as it is now) and At(entries, i)
// (the object at 1-based position i). Past either end the walk gives
// Nothing.
template <class Derived>
class CursorWalk {
 public:
  Variant GetFirst(CallArgs&) {
    FCursor = 1;
    return Cursor();
  }
  Variant GetNext(CallArgs&) {
    // The cursor starts at 0, so GetNext without a GetFirst before it gives the first entry.
    ++FCursor;
    return Cursor();
  }
  Variant GetLast(CallArgs&) {
    // For an empty collection this sets 0, which Cursor answers with Nothing.
    FCursor = static_cast<int>(Self().Entries().size());
    return Cursor();
  }
  Variant GetPrevious(CallArgs&) {
    --FCursor;
    return Cursor();
  }
  // T is named explicitly because the address of an inherited method has the type of a CursorWalk
  // member; the table needs it as a member of the collection class.
  template <class T>
  static void AddTo(DispatchTable& t) {
    t.Method<T>("GetFirst", &T::GetFirst);
    t.Method<T>("GetNext", &T::GetNext);
    t.Method<T>("GetLast", &T::GetLast);
    t.Method<T>("GetPrevious", &T::GetPrevious);
  }

 private:
  Derived& Self() { return static_cast<Derived&>(*this); }
  Variant Cursor() {
    // The list is read anew at every step, and the cursor is a position rather than a particular
    // entry, so additions and removals during a walk shift what comes next. With three entries, a
    // step to 4 gives Nothing and leaves the cursor at 4, from where GetPrevious returns the
    // third. The test for values below 1 comes first so that a negative cursor is not converted to
    // a huge unsigned one.
    auto list = Self().Entries();
    if (FCursor < 1 || static_cast<size_t>(FCursor) > list.size()) return Variant(static_cast<IDispatch*>(nullptr));
    return Self().At(list, FCursor);
  }
  int FCursor = 0;
};

// The folders below one parent or, with FParent 0, the top folders of all open stores. Each object
// has its own cursor and its own event source.
class FoldersObj final : public OlObject, public CursorWalk<FoldersObj> {
  friend class CursorWalk<FoldersObj>;

 public:
  FoldersObj(std::string storeId, uint32_t parent)
      : FStoreId(std::move(storeId)), FParent(parent), FEvents(this, {DIID_FoldersEvents}) {
    // The key must equal what FoldersKey in the event unit builds: an empty store ID and 0 for the
    // namespace's collection. It uses FStoreId because the parameter has already been moved from.
    RegisterEventSource(SourceKey{SourceKind::Folders, FParent ? FStoreId : std::string(), FParent}, &FEvents);
  }
  // Runs before the members are destroyed, so FEvents is off the list while it is still whole.
  ~FoldersObj() override { UnregisterEventSource(&FEvents); }
  std::string TypeName() const override { return "_Folders"; }
  int ObjectClass() const override { return olFolders; }
  Variant ParentObject() override {
    if (!FParent) return Variant(NewNameSpace());
    return Variant(NewFolder(FStoreId, FParent));
  }
  const std::string& StoreID() const { return FStoreId; }
  uint32_t ParentFolder() const { return FParent; }

 protected:
  std::vector<IID> Interfaces() const override { return {IID_Folders}; }
  EventSource* Events() override { return &FEvents; }
  const DispatchTable& Table() const override {
    static const DispatchTable t = [] {
      DispatchTable t;
      AddCommon(t);
      t.Prop("Count", &FoldersObj::Count);
      t.IndexedProp("Item", &FoldersObj::Item);
      t.Method("Add", &FoldersObj::Add);
      t.Method("Remove", &FoldersObj::Remove);
      CursorWalk<FoldersObj>::AddTo<FoldersObj>(t);
      return t;
    }();
    return t;
  }

 private:
  using Lock = std::lock_guard<std::recursive_mutex>;
  // Carries its own store ID because the namespace's list mixes folders of different stores.
  struct Entry {
    std::string StoreId;
    FolderRecord Folder;
  };
  std::vector<Entry> List() {
    Model& m = Model::Instance();
    Lock l(m.Lock());
    std::vector<Entry> r;
    if (!FParent) {
      // A store without a top folder is left out, so positions here need not match those in
      // Stores().
      for (StoreFile* s : m.Stores())
        if (auto f = s->Folder(s->TopFolder())) r.push_back(Entry{s->StoreID(), *f});
      return r;
    }
    StoreFile& s = StoreOrFail(FStoreId);
    // Called for its check alone: a deleted parent gives an error instead of looking like an empty
    // collection.
    FolderOrFail(s, FParent);
    for (FolderRecord& f : s.Children(FParent)) r.push_back(Entry{FStoreId, std::move(f)});
    return r;
  }
  Variant At(const std::vector<Entry>& list, int i) {
    if (i < 1 || static_cast<size_t>(i) > list.size()) throw ComError(DISP_E_BADINDEX, "Array index out of bounds.");
    const Entry& e = list[static_cast<size_t>(i - 1)];
    return Variant(NewFolder(e.StoreId, e.Folder.Number));
  }
  Variant Count() { return Variant(static_cast<int>(List().size())); }
  Variant Item(CallArgs& a) {
    auto list = List();
    const Variant& key = a[0];
    // Text is always taken as a name, ignoring the case of A to Z, and the first match wins; the
    // text "2" looks for a folder called 2, the number 2 for the second folder.
    if (key.IsText()) {
      std::u16string name = LowerW(key.ToWide());
      for (size_t i = 0; i < list.size(); ++i)
        if (LowerW(list[i].Folder.Name) == name) return At(list, static_cast<int>(i + 1));
      throw ComError(MAPI_E_NOT_FOUND, kNotFound);
    }
    return At(list, key.ToInt());
  }
  Variant Add(CallArgs& a) {
    Model& m = Model::Instance();
    // Held from the check for an equal name to the creation, so no other thread can add the same
    // name in between.
    Lock l(m.Lock());
    if (!FParent) throw ComError(MAPI_E_NO_SUPPORT, "Cannot create a top-level folder here.");
    StoreFile& s = StoreOrFail(FStoreId);
    FolderRecord parent = FolderOrFail(s, FParent);
    std::u16string name = a[0].ToWide();
    if (name.empty()) throw ComError(E_INVALIDARG, "A folder name cannot be empty.");
    // Without a second argument the new folder takes over its parent's item type. A folder type
    // given by the caller is translated, and a negative result means it is unknown.
    int itemType = parent.DefaultItemType;
    if (a.Has(1)) {
      itemType = ItemTypeForFolderType(a[1].ToInt());
      if (itemType < 0) throw ComError(E_INVALIDARG, "The folder type is not valid.");
    }
    for (const FolderRecord& sib : s.Children(FParent))
      if (LowerW(sib.Name) == LowerW(name))
        throw ComError(MAPI_E_COLLISION, "Cannot create the folder. A folder with that name already exists.");
    uint32_t n = s.AddFolder(FParent, name, itemType, kRoleNone);
    // On the owner thread FolderAdd handlers run here, before the caller of Add has received the
    // new folder.
    m.NotifyFolderAdded(s, FParent, n);
    return Variant(NewFolder(FStoreId, n));
  }
  Variant Remove(CallArgs& a) {
    Variant f = At(List(), a[0].ToInt());
    // Uses the folder's own Delete, so the role check, the move to the deleted items and the
    // events are the same as for a direct call.
    return f.Call("Delete");
  }
  std::vector<Entry> Entries() { return List(); }

  std::string FStoreId;
  uint32_t FParent;
  EventSource FEvents;
};

// ---- Items -----------------------------------------------------------------------------------------------------
class ItemsObj final : public OlObject, public CursorWalk<ItemsObj> {
  friend class CursorWalk<ItemsObj>;

 public:
  ItemsObj(std::string storeId, uint32_t folder)
      : FStoreId(std::move(storeId)), FFolder(folder), FEvents(this, {DIID_ItemsEvents}) {
    // Has to match the key that the model's observer builds for item events: the store ID and the
    // number of the folder.
    RegisterEventSource(SourceKey{SourceKind::Items, FStoreId, FFolder}, &FEvents);
  }
  ~ItemsObj() override { UnregisterEventSource(&FEvents); }
  std::string TypeName() const override { return "_Items"; }
  int ObjectClass() const override { return olItems; }
  Variant ParentObject() override { return Variant(NewFolder(FStoreId, FFolder)); }

 protected:
  std::vector<IID> Interfaces() const override { return {IID_Items}; }
  EventSource* Events() override { return &FEvents; }
  const DispatchTable& Table() const override {
    static const DispatchTable t = [] {
      DispatchTable t;
      AddCommon(t);
      t.Prop("Count", &ItemsObj::Count);
      t.IndexedProp("Item", &ItemsObj::Item);
      t.Method("Add", &ItemsObj::Add);
      t.Method("Remove", &ItemsObj::Remove);
      CursorWalk<ItemsObj>::AddTo<ItemsObj>(t);
      t.Prop("IncludeRecurrences", &ItemsObj::GetInclude, &ItemsObj::SetInclude);
      return t;
    }();
    return t;
  }

 private:
  using Lock = std::lock_guard<std::recursive_mutex>;
  // Gives a copy of the item numbers as they are now, or fails when the folder is gone. The lock
  // ends with this call, so the list can be out of date by the time it is used.
  std::vector<uint32_t> Numbers() {
    Lock l(Model::Instance().Lock());
    StoreFile& s = StoreOrFail(FStoreId);
    FolderOrFail(s, FFolder);
    return s.ItemsIn(FFolder);
  }
  Variant At(const std::vector<uint32_t>& list, int i) {
    if (i < 1 || static_cast<size_t>(i) > list.size()) throw ComError(DISP_E_BADINDEX, "Array index out of bounds.");
    return Variant(OpenItem(FStoreId, list[static_cast<size_t>(i - 1)]));
  }
  Variant Count() { return Variant(static_cast<int>(Numbers().size())); }
  Variant Item(CallArgs& a) {
    auto list = Numbers();
    const Variant& key = a[0];
    if (key.IsText()) {
      // An item is found by its subject.
      std::u16string subject = key.ToWide();
      // The subject must match exactly, case included, unlike folder names. Each item is opened in
      // turn until one fits, so a search in a large folder is slow.
      for (uint32_t n : list) {
        Variant item(OpenItem(FStoreId, n));
        // An item whose subject cannot be read is passed over and does not end the search.
        try {
          if (item.Get("Subject").ToWide() == subject) return item;
        } catch (const EOleException&) {
        }
      }
      throw ComError(MAPI_E_NOT_FOUND, kNotFound);
    }
    return At(list, key.ToInt());
  }
  Variant Add(CallArgs& a) {
    Lock l(Model::Instance().Lock());
    StoreFile& s = StoreOrFail(FStoreId);
    FolderRecord f = FolderOrFail(s, FFolder);
    int type = a.Has(0) ? a[0].ToInt() : f.DefaultItemType;
    const ItemKind* kind = KindByItemType(type);
    // Only a missing argument falls back to mail, when the folder's default type has no kind of
    // its own. A type that the caller gave and that is unknown is an error.
    if (!kind && !a.Has(0)) kind = KindByItemType(olMailItem);
    if (!kind) throw ComError(E_INVALIDARG, "The item type is not valid.");
    return Variant(NewItem(FStoreId, FFolder, *kind));
  }
  Variant Remove(CallArgs& a) {
    // At checks the position, so a bad one raises an error before anything is deleted. The removal
    // itself is left to the item's own Delete.
    Variant item = At(Numbers(), a[0].ToInt());
    return item.Call("Delete");
  }
  std::vector<uint32_t> Entries() { return Numbers(); }
  Variant GetInclude() { return Variant(FInclude); }
  void SetInclude(const Variant& v) { FInclude = v.ToBool(); }

  std::string FStoreId;
  uint32_t FFolder;
  bool FInclude = false;
  EventSource FEvents;
};

}  // namespace

// Does not look the folder up; a wrong number shows only when the handle is used.
ComPtr<IDispatch> NewFolder(const std::string& storeId, uint32_t number) {
  return ComPtr<IDispatch>::Adopt(new OutlookFolder(storeId, number));
}

// Parent 0 asks for the namespace's collection, for which the store ID plays no part.
ComPtr<IDispatch> NewFolders(const std::string& storeId, uint32_t parent) {
  return ComPtr<IDispatch>::Adopt(new FoldersObj(storeId, parent));
}

// Every call makes a separate collection with its own cursor and connections. A caller that walks
// the items or listens to their events has to keep the one object: a new one starts before the
// first item and has no sinks.
ComPtr<IDispatch> NewItems(const std::string& storeId, uint32_t folder) {
  return ComPtr<IDispatch>::Adopt(new ItemsObj(storeId, folder));
}

}  // namespace qz::platform::outlook
