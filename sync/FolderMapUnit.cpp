/*
 * Keeps a list of mapped Outlook folders per account and uses it to get from paths, entry IDs,
 * event sinks and items to folders. MapAccountFolders walks the tree below the account's root, and
 * CreateFolderPath follows or makes a single path; both enter folders through AddMappedFolder,
 * which also connects the event sinks. The lookups and table reads work on that list, so a folder
 * must be mapped before they can find it. One lock guards the accounts' list pointers, another the
 * entries of a list and a third the path of an entry. Outlook errors become a False or empty
 * result, or leave out the folder concerned.
 */
#include "sync/FolderMapUnit.h"

#include <utility>

#include "base/StringUnit.h"
#include "platform/outlook/ExtendedMapi.h"
#include "platform/outlook/OutlookApplication.h"
#include "sync/MapiTools.h"
#include "sync/SettingsUnit.h"
#include "sync/SyncControlUnit.h"

namespace qz {

using namespace platform;
using namespace platform::outlook;

// ---- TFolderItem, TFolderList ----------------------------------------------------------------------
std::string TFolderItem::Path() const {
  // A copy is returned under the lock because AddMappedFolder may change the path of a listed
  // folder while another thread reads it.
  std::lock_guard<std::mutex> l(FPathLock);
  return FPath;
}

void TFolderItem::SetPath(const std::string& Path) {
  std::lock_guard<std::mutex> l(FPathLock);
  FPath = Path;
}

TFolderList::~TFolderList() { Clear(); }

// The number may be out of date as soon as the lock is released, which is why Item checks its
// index again and answers nullptr beyond the end.
int32_t TFolderList::Count() const {
  std::lock_guard<std::mutex> l(FLock);
  return static_cast<int32_t>(FItems.size());
}

TFolderItem* TFolderList::Item(int32_t Index) const {
  std::lock_guard<std::mutex> l(FLock);
  if (Index < 0 || static_cast<size_t>(Index) >= FItems.size()) return nullptr;
  return FItems[static_cast<size_t>(Index)].get();
}

// A snapshot for loops that call Outlook or add folders without holding the lock. The pointers are
// borrowed: the list still owns the entries, and they end with Clear or the list itself.
std::vector<TFolderItem*> TFolderList::Items() const {
  std::lock_guard<std::mutex> l(FLock);
  std::vector<TFolderItem*> r;
  r.reserve(FItems.size());
  for (const auto& f : FItems) r.push_back(f.get());
  return r;
}

TFolderItem* TFolderList::FindEntryID(const std::string& EntryID) const {
  if (EntryID.empty()) return nullptr;
  std::lock_guard<std::mutex> l(FLock);
  for (const auto& f : FItems)
    if (f->EntryID == EntryID) return f.get();
  return nullptr;
}

// Exact, case-sensitive comparison; the first entry in list order wins. The path lock is taken
// inside the list lock here, so code holding a path lock must not ask for the list lock.
TFolderItem* TFolderList::FindPath(const std::string& Path) const {
  std::lock_guard<std::mutex> l(FLock);
  for (const auto& f : FItems)
    if (f->Path() == Path) return f.get();
  return nullptr;
}

// Both sides are compared as TObject addresses, so the caller needs no knowledge of the sink's own
// type. Entries whose sink could not be made are passed over.
TFolderItem* TFolderList::FindItemsSink(const TObject* Sink) const {
  if (!Sink) return nullptr;
  std::lock_guard<std::mutex> l(FLock);
  for (const auto& f : FItems)
    if (f->ItemsSink && static_cast<const TObject*>(f->ItemsSink.get()) == Sink) return f.get();
  return nullptr;
}

TFolderItem* TFolderList::FindFoldersSink(const TObject* Sink) const {
  if (!Sink) return nullptr;
  std::lock_guard<std::mutex> l(FLock);
  for (const auto& f : FItems)
    if (f->FoldersSink && static_cast<const TObject*>(f->FoldersSink.get()) == Sink) return f.get();
  return nullptr;
}

// The duplicate test and the insertion share one lock, so two threads cannot both list the same
// entry ID. On True the list owns the entry and the caller's pointer is empty; on False the caller
// keeps it.
bool TFolderList::Add(std::unique_ptr<TFolderItem>& Entry) {
  if (!Entry) return false;
  std::lock_guard<std::mutex> l(FLock);
  for (const auto& f : FItems)
    if (f->EntryID == Entry->EntryID) return false;
  FItems.push_back(std::move(Entry));
  return true;
}

// Pointers handed out earlier by Item, Items or the Find functions are invalid after this.
// Swapping the entries out first means that a lookup made while they are being destroyed sees an
// empty list.
void TFolderList::Clear() {
  std::vector<std::unique_ptr<TFolderItem>> gone;
  {
    std::lock_guard<std::mutex> l(FLock);
    gone.swap(FItems);
  }
  // The sinks disconnect from Outlook here, outside the list's lock.
  gone.clear();
}

TFolderMapHooks& FolderMapHooks() {
  static TFolderMapHooks hooks;
  return hooks;
}

namespace {

// Guards every account's Folders pointer (made on first use, freed with the account).
std::mutex& FolderListsLock() {
  static std::mutex m;
  return m;
}

// Test and creation happen under one lock; otherwise two threads mapping the same account could
// each make a list and one would be lost. The reference is good until FreeFolderList.
TFolderList& EnsureFolderList(TUserSetting& Setting) {
  std::lock_guard<std::mutex> l(FolderListsLock());
  if (!Setting.Folders) Setting.Folders = new TFolderList;
  return *Setting.Folders;
}

void Log(const std::string& Message) {
  if (GlobalSettings.Logging) AddinLog(Message);
}

void LogError(const std::exception& e) { Log(std::string("Error: ") + e.what()); }

bool HasNamespace() { return ThreadNamespace.IsObject(); }

// Turns a failed MAPI result into an exception, so that a chain of calls can leave at its first
// failure and the caller's handler deals with it. Success codes that carry a warning pass.
void Check(HRESULT hr) {
  if (FAILED(hr)) {
    std::string text = HResultText(hr);
    throw EOleException(text.empty() ? "MAPI error" : text, hr);
  }
}

// The default-name tables are indexed 0 calendar, 1 tasks, 2 journal, 3 notes, 4 contacts.
int32_t NameIndex(int32_t FolderType) {
  switch (FolderType) {
    case ftCalendar: return 0;
    case ftTasks: return 1;
    case ftJournal: return 2;
    case ftNotes: return 3;
    case ftContacts: return 4;
    // No table entry; a caller that may pass another type must test for -1 before indexing.
    default: return -1;
  }
}

const char* const kServerNames[5] = {"Events", "Tasks", "Journal", "Notes", "Contacts"};

// Lock guards Names, which are filled by CacheDefaultFolderNames. A name is '' until then, and the
// path translations take that as "not known".
struct TOutlookNames {
  std::mutex Lock;
  std::string Names[5];
};
TOutlookNames& OutlookNames() {
  static TOutlookNames names;
  return names;
}

struct TLetter {
  int32_t FolderType;
  const char* Letter;
};
const TLetter kLetters[] = {{ftCalendar, "E"}, {ftContacts, "C"}, {ftJournal, "J"}, {ftNotes, "N"}, {ftTasks, "T"}};

// Splits a path at its first backslash.
void SplitFirst(const std::string& Path, std::string& First, std::string& Rest) {
  // "Tasks\Home\Garden" gives "Tasks" and "Home\Garden". Without a backslash p is npos, so First
  // takes the whole path and Rest is ''.
  size_t p = Path.find('\\');
  First = Path.substr(0, p);
  Rest = p == std::string::npos ? std::string() : Path.substr(p + 1);
}

// Calls f on every account in question: Setting alone, or every account of
// UserSettings in order; stops when f returns True.
template <class F>
bool AnyAccount(TUserSetting* Setting, F f) {
  if (Setting) return f(*Setting);
  if (!UserSettings) return false;
  for (int32_t i = 0; i < UserSettings->Count(); ++i)
    if (auto* s = static_cast<TUserSetting*>(UserSettings->Get(i)); s && f(*s)) return true;
  return false;
}

// The hex text of a binary property; '' for a property of another type.
std::string BinaryPropToHex(const SPropValue& Prop) {
  // Value is a union: for another type, bin would read unrelated bits as a length and a pointer.
  if (PROP_TYPE(Prop.ulPropTag) != PT_BINARY) return "";
  std::string hex;
  BinToHex(std::string(reinterpret_cast<const char*>(Prop.Value.bin.lpb), Prop.Value.bin.cb), hex);
  if (hex.size() > 127) hex.resize(127);
  return hex;
}

// Every row's PR_ENTRYID as hex, read in one query (rows without one are left out).
void QueryEntryIDRows(IMAPITable* Table, std::vector<std::string>& EntryIDs) {
  EntryIDs.clear();
  MapiPtr<SPropTagArray> columns = MakePropTagArray({PR_ENTRYID});
  Check(Table->SetColumns(columns.get(), 0));
  uint32_t count = 0;
  Check(Table->GetRowCount(0, &count));
  if (count == 0) return;
  SRowSet* raw = nullptr;
  Check(Table->QueryRows(static_cast<int32_t>(count), 0, &raw));
  RowSetPtr rows(raw);
  // The loop goes by the rows actually delivered, which may be fewer than the count asked for.
  for (uint32_t i = 0; i < rows->cRows; ++i) {
    const SRow& row = rows->aRow[i];
    const SPropValue* eid = PpropFindProp(row.lpProps, row.cValues, PR_ENTRYID);
    if (!eid) continue;
    std::string hex = BinaryPropToHex(*eid);
    if (!hex.empty()) EntryIDs.push_back(std::move(hex));
  }
}

// The account's root folder; raises when it cannot be opened.
Variant OpenRoot(const TUserSetting& Setting) {
  return ThreadNamespace.Call("GetFolderFromID", {Variant(Setting.MAPIEntryID), Variant(Setting.MAPIStoreID)});
}

}  // namespace

// ---- the account's list -------------------------------------------------------------------------------
TFolderList* FolderListOf(TUserSetting& Setting) {
  // The lock covers reading the pointer, not the use of the list afterwards. The result is nullptr
  // until a first folder has been added for the account.
  std::lock_guard<std::mutex> l(FolderListsLock());
  return Setting.Folders;
}

// The pointer is taken out under the lock and the list destroyed after it, so later callers get
// nullptr and the sinks are released without blocking other accounts. A second call deletes
// nullptr, which does nothing.
void FreeFolderList(TUserSetting& Setting) {
  TFolderList* list = nullptr;
  {
    std::lock_guard<std::mutex> l(FolderListsLock());
    std::swap(list, Setting.Folders);
  }
  delete list;
}

// ---- folder types, letters, default names ----------------------------------------------------------------
int32_t ItemTypeToFolderType(int32_t Value, bool ByClass) {
  // ByClass chooses between two separate number ranges: the class of an item (40 and 69 are
  // contacts) and the default item type of a folder (2 and 7 are contacts). A value from one must
  // not be looked up in the other; an unlisted value gives ftNone.
  struct TMap {
    int32_t Value, FolderType;
  };
  static const TMap kByClass[] = {{26, ftCalendar}, {40, ftContacts}, {69, ftContacts},
                                  {42, ftJournal},  {44, ftNotes},    {48, ftTasks}};
  static const TMap kByItemType[] = {{1, ftCalendar}, {2, ftContacts}, {7, ftContacts},
                                     {3, ftTasks},    {4, ftJournal},  {5, ftNotes}};
  if (ByClass) {
    for (const TMap& m : kByClass)
      if (m.Value == Value) return m.FolderType;
  } else {
    for (const TMap& m : kByItemType)
      if (m.Value == Value) return m.FolderType;
  }
  return ftNone;
}

void FolderTypeToClass(int32_t FolderType, std::string& Letter) {
  // The preset stays for a type without a letter, so ftNone also gives "E" and does not survive a
  // round trip through ClassToFolderType.
  Letter = "E";
  for (const TLetter& l : kLetters)
    if (l.FolderType == FolderType) Letter = l.Letter;
}

int32_t ClassToFolderType(const std::string& Letter) {
  // "L" is accepted as a second letter for contacts; in the other direction contacts give "C".
  if (Letter == "L") return ftContacts;
  for (const TLetter& l : kLetters)
    if (Letter == l.Letter) return l.FolderType;
  return ftNone;
}

bool IsClassEnabled(const TUserSetting& Setting, const std::string& Letter) {
  switch (ClassToFolderType(Letter)) {
    case ftCalendar: return Setting.DoEvents;
    case ftTasks: return Setting.DoTasks;
    case ftJournal: return Setting.DoJournal;
    case ftNotes: return Setting.DoNotes;
    case ftContacts: return Setting.Contacts;
    // A letter that stands for no folder type is not tied to a setting and counts as enabled.
    default: return true;
  }
}

std::string ServerDefaultName(int32_t FolderType) {
  int32_t i = NameIndex(FolderType);
  return i < 0 ? std::string() : kServerNames[i];
}

// '' has two meanings here, an unknown type and a name not cached yet; both make the path
// translations leave a path's first part alone.
std::string OutlookDefaultName(int32_t FolderType) {
  int32_t i = NameIndex(FolderType);
  if (i < 0) return "";
  TOutlookNames& n = OutlookNames();
  std::lock_guard<std::mutex> l(n.Lock);
  return n.Names[i];
}

void CacheDefaultFolderNames() {
  if (!HasNamespace()) return;
  try {
    for (int32_t type : {ftCalendar, ftNotes, ftTasks, ftJournal, ftContacts}) {
      // Outlook is asked before the lock is taken, so readers of the names do not wait for the
      // call. If a call fails the loop ends: names stored so far stay, and the remaining ones keep
      // their former values.
      std::string name = ThreadNamespace.Call("GetDefaultFolder", {Variant(type)}).Get("Name").ToUTF8();
      TOutlookNames& n = OutlookNames();
      std::lock_guard<std::mutex> l(n.Lock);
      n.Names[NameIndex(type)] = name;
    }
  } catch (const std::exception& e) {
    LogError(e);
  }
}

void OutlookToServerPath(std::string& Path, int32_t FolderType) {
  const std::string outlook = OutlookDefaultName(FolderType);
  if (outlook.empty()) return;  // nothing known to translate
  // Just the first part is translated. If the calendar is called "Kalender", "Kalender\Work"
  // becomes "Events\Work", while "Work\Kalender" stays as it is.
  std::string first, rest;
  SplitFirst(Path, first, rest);
  if (first != outlook) return;
  Path = ServerDefaultName(FolderType);
  if (!rest.empty()) Path += "\\" + rest;
}

void ServerToOutlookPath(std::string& Path, int32_t FolderType) {
  const std::string outlook = OutlookDefaultName(FolderType);
  // An empty server path means the default folder itself, so it becomes that folder's Outlook
  // name, or stays '' while the name is not cached.
  if (Path.empty()) {
    Path = outlook;
    return;
  }
  if (outlook.empty()) return;
  std::string first, rest;
  SplitFirst(Path, first, rest);
  if (first != ServerDefaultName(FolderType)) return;
  Path = outlook;
  if (!rest.empty()) Path += "\\" + rest;
}

// ---- the account's IDs ----------------------------------------------------------------------------------
void GetFolderEntryID(const TUserSetting& Setting, int32_t FolderType, std::string& EntryID) {
  switch (FolderType) {
    case ftCalendar: EntryID = Setting.CalendarEntryID; break;
    case ftContacts: EntryID = Setting.ContactEntryID; break;
    case ftJournal: EntryID = Setting.JournalEntryID; break;
    case ftNotes: EntryID = Setting.NoteEntryID; break;
    case ftTasks: EntryID = Setting.TaskEntryID; break;
    default: EntryID.clear();
  }
}

void GetFolderStoreID(const TUserSetting& Setting, int32_t FolderType, std::string& StoreID) {
  // Cleared first, so that the early return for a type without an entry ID or a missing namespace
  // leaves ''.
  StoreID.clear();
  std::string entryId;
  GetFolderEntryID(Setting, FolderType, entryId);
  if (entryId.empty() || !HasNamespace()) return;
  try {
    StoreID = ThreadNamespace.Call("GetFolderFromID", {Variant(entryId)}).Get("StoreID").ToUTF8();
  } catch (const std::exception& e) {
    StoreID.clear();
    LogError(e);
  }
}

// ---- mapping -----------------------------------------------------------------------------------------------
bool MapAccountFolders(TUserSetting& Setting) {
  // May be run again on a mapped account: folders already listed are at most given a new path.
  // False means that the root could not be opened; trouble further down is logged and still gives
  // True.
  if (!HasNamespace()) return false;
  Variant root;
  try {
    root = OpenRoot(Setting);
  } catch (const std::exception& e) {
    LogError(e);
    root = Variant();
  }
  if (!root.IsObject()) {
    Log("Could not get root folder");
    return false;
  }
  bool added = false;
  try {
    // The root goes in first and once, with type ftNone, so searches for a real folder type pass
    // it by while its sinks still watch the top level.
    TFolderList* list = FolderListOf(Setting);
    if (!list || list->Count() == 0)
      added = AddMappedFolder(Setting, RootFolderPath, ftNone, "", root.Get("EntryID").ToUTF8());
  } catch (const std::exception& e) {
    LogError(e);
  }
  // A separate try, so that failing to list the root does not keep its sub-folders from being
  // mapped.
  try {
    if (MapSubFolders(Setting, root.Get("Folders"), "")) added = true;
  } catch (const std::exception& e) {
    LogError(e);
  }
  if (added && FolderMapHooks().SetSuspended) FolderMapHooks().SetSuspended(Setting, false);
  return true;
}

// Walks the tree depth first. Prefix is '' at the top and otherwise ends in a backslash, so
// "Work\" and a folder "Plans" give "Work\Plans". True when at least one folder was newly listed.
bool MapSubFolders(TUserSetting& Setting, const Variant& Folders, const std::string& Prefix) {
  bool added = false;
  int32_t count = 0;
  try {
    count = Folders.Get("Count").ToInt();
  } catch (const std::exception& e) {
    LogError(e);
    return false;
  }
  // Outlook collections count from 1. The try is inside the loop so that one unreadable folder
  // costs just itself and what lies below it.
  for (int32_t i = 1; i <= count; ++i) {
    try {
      Variant item = Folders.Call("Item", {Variant(i)});
      ComPtr<IDispatch> asFolder = QueryAs<IDispatch>(item.ToDispatch().Get(), IID_MAPIFolder);
      if (!asFolder) throw EOleException("Interface not supported", E_NOINTERFACE);
      Variant f(asFolder);
      const int32_t itemType = f.Get("DefaultItemType").ToInt();
      const std::string entryId = f.Get("EntryID").ToUTF8();
      const std::string storeId = f.Get("StoreID").ToUTF8();
      const std::string path = Prefix + WideTextToUTF8(f.Get("Name").ToWide());
      const int32_t type = ItemTypeToFolderType(itemType, false);
      // A folder of an unsupported type is not listed, but the recursion below still runs, and its
      // name stays part of its sub-folders' paths.
      if (type != ftNone && AddMappedFolder(Setting, path, type, storeId, entryId)) added = true;
      // The call stands first in its own condition: joined to added with ||, it would be skipped
      // once something had been added.
      if (MapSubFolders(Setting, f.Get("Folders"), path + "\\")) added = true;
    } catch (const std::exception& e) {
      LogError(e);  // this folder is left out; its siblings are still mapped
    }
  }
  return added;
}

bool AddMappedFolder(TUserSetting& Setting, const std::string& Path, int32_t FolderType, const std::string& StoreID,
                     const std::string& EntryID) {
  // True means that a new entry was listed. A known folder gives False, even when its path is
  // updated, so callers do not take a rename for an addition.
  if (!HasNamespace() || EntryID.empty()) return false;
  TFolderList& list = EnsureFolderList(Setting);
  // The entry ID identifies the folder, so a different path under the same ID is a rename or a
  // move. The entry and its sinks are kept and just the path changes.
  if (TFolderItem* known = list.FindEntryID(EntryID)) {
    const std::string old = known->Path();
    if (!old.empty() && old != Path) known->SetPath(Path);
    return false;
  }
  auto entry = std::make_unique<TFolderItem>();
  entry->SetPath(Path);
  entry->FolderType = FolderType;
  entry->EntryID = EntryID;
  entry->StoreID = StoreID;
  // Falls back to the store of the account's own folder of this type; for the root, which has type
  // ftNone, the result is ''.
  if (entry->StoreID.empty()) GetFolderStoreID(Setting, FolderType, entry->StoreID);
  // An error here does not discard the entry. It is listed with the sinks made so far and can
  // still be found by ID and path, but not by a sink it lacks.
  try {
    Variant folder = ThreadNamespace.Call("GetFolderFromID", {Variant(EntryID)});
    entry->ItemsSink = std::make_unique<TItemsEvents>(folder.Get("Items"));
    entry->Owner = &Setting;
    entry->FoldersSink = std::make_unique<TFoldersEvents>(folder.Get("Folders"));
  } catch (const std::exception& e) {
    LogError(e);
  }
  // Another thread may have listed the folder meanwhile; then this entry
  // and its sinks go again (outside the list's lock).
  return list.Add(entry);
}

// ---- lookups -----------------------------------------------------------------------------------------------------
bool FindMappedFolder(const std::string& EntryID, TUserSetting* Setting, TFolderItem*& Item, const TObject* Sink) {
  Item = nullptr;
  return AnyAccount(Setting, [&](TUserSetting& s) {
    TFolderList* list = FolderListOf(s);
    if (!list) return false;
    for (TFolderItem* f : list->Items()) {
      // Either key is enough. Both are tested for being given at all, because a null Sink would
      // otherwise match the first entry without a folders sink.
      if ((Sink && static_cast<const TObject*>(f->FoldersSink.get()) == Sink) ||
          (!EntryID.empty() && f->EntryID == EntryID)) {
        Item = f;
        return true;
      }
    }
    return false;
  });
}

bool FindFolderByPath(const std::string& Path, TUserSetting& Setting, TFolderItem*& Item) {
  // Compares with the paths as listed, which use Outlook's names; a server path has to go through
  // ServerToOutlookPath first.
  TFolderList* list = FolderListOf(Setting);
  Item = list ? list->FindPath(Path) : nullptr;
  return Item != nullptr;
}

bool FindFolderBySink(const TObject* ItemsSink, TUserSetting*& Setting, TFolderItem*& Item) {
  Setting = nullptr;
  Item = nullptr;
  // A sink does not tell its account, so nullptr is passed to search all of them. On False both
  // results stay null.
  return AnyAccount(nullptr, [&](TUserSetting& s) {
    TFolderList* list = FolderListOf(s);
    TFolderItem* f = list ? list->FindItemsSink(ItemsSink) : nullptr;
    if (!f) return false;
    Setting = &s;
    Item = f;
    return true;
  });
}

// ---- folders for server paths ------------------------------------------------------------------------------
bool GetFolderForPath(TUserSetting& Setting, Variant& Root, int32_t FolderType, const std::string& Path,
                      Variant& Folder) {
  // Root works in both directions: an object passed in is reused, and one opened here is left with
  // the caller, who can pass it again for the next path of the same type.
  if (!Root.IsObject() && HasNamespace()) {
    std::string entryId;
    GetFolderEntryID(Setting, FolderType, entryId);
    if (!entryId.empty()) {
      try {
        Root = ThreadNamespace.Call("GetFolderFromID", {Variant(entryId)});
      } catch (const std::exception& e) {
        LogError(e);
        Root = Variant();
      }
    }
  }
  Folder = Root;
  if (Path.empty() || !HasNamespace()) return Folder.IsObject();
  TFolderItem* mapped = nullptr;
  if (FindFolderByPath(Path, Setting, mapped)) {
    try {
      Folder = ThreadNamespace.Call("GetFolderFromID", {Variant(mapped->EntryID)});
      return true;
    } catch (const std::exception& e) {
      // The mapped folder is gone: the path is followed (and made) again.
      LogError(e);
      Folder = Root;
    }
  }
  // When the path can be neither followed nor made, Folder stays at Root. True therefore says that
  // there is a folder to use, not that Path itself was reached.
  Variant reached = CreateFolderPath(Setting, Path, FolderType);
  if (reached.IsObject()) Folder = reached;
  return Folder.IsObject();
}

Variant CreateFolderPath(TUserSetting& Setting, const std::string& Path, int32_t FolderType) {
  if (!HasNamespace()) return Variant();
  try {
    Variant current = OpenRoot(Setting);
    Variant reached;
    std::string accumulated;
    size_t start = 0;
    // For "A\B" start runs 0, 2, 4 and the loop ends, as 4 is past the size 3. With a trailing
    // backslash start equals the size, the segment is empty and the loop breaks with the last
    // folder reached. A path that begins with a backslash yields no folder.
    while (start <= Path.size()) {
      size_t end = Path.find('\\', start);
      if (end == std::string::npos) end = Path.size();
      const std::string segment = Trim(Path.substr(start, end - start));
      if (segment.empty()) break;
      Variant sub;
      try {
        // Asking for a missing name raises, and that is taken as "not there" so the folder gets
        // made below. Hence the inner try; the outer one would give up the whole path.
        sub = current.Get("Folders").Call("Item", {Variant(UTF8ToWideText(segment))});
      } catch (const EOleException&) {
        sub = Variant();  // no sub-folder of that name
      }
      if (sub.IsObject()) {
        // A folder found keeps its own name in the path.
        accumulated += (accumulated.empty() ? "" : "\\") + WideTextToUTF8(sub.Get("Name").ToWide());
        // A folder of another type on the way is walked through but not listed. AddMappedFolder
        // does nothing new for one already known.
        if (ItemTypeToFolderType(sub.Get("DefaultItemType").ToInt(), false) == FolderType)
          AddMappedFolder(Setting, accumulated, FolderType, sub.Get("StoreID").ToUTF8(),
                          sub.Get("EntryID").ToUTF8());
      } else {
        accumulated += (accumulated.empty() ? "" : "\\") + segment;
        // Each missing level is created with the type wanted for the last one, so intermediate
        // folders also hold items of that type.
        sub = current.Get("Folders").Call("Add", {Variant(UTF8ToWideText(segment)), Variant(FolderType)});
        AddMappedFolder(Setting, accumulated, FolderType, sub.Get("StoreID").ToUTF8(), sub.Get("EntryID").ToUTF8());
      }
      current = sub;
      reached = sub;
      start = end + 1;
    }
    return reached;
  } catch (const std::exception& e) {
    // Folders created before the error remain in Outlook and in the list; a later call finds them
    // and goes on from there.
    LogError(e);
    return Variant();
  }
}

// ---- items ----------------------------------------------------------------------------------------------------------
bool GetFolderTable(TUserSetting& Setting, int32_t FolderType, std::vector<TTableItem>& List,
                    const std::string& EntryIDFilter, bool& Complete) {
  // Result and Complete answer different questions: True means that at least one folder was read,
  // even an empty one, and Complete turns False when a matching folder failed. Without a list the
  // result is False while Complete stays True, so a caller that relies on missing rows must test
  // both.
  List.clear();
  Complete = true;
  TFolderList* list = FolderListOf(Setting);
  if (!list) return false;
  bool anyRead = false;
  bool storeTried = false;
  ComPtr<IMsgStore> store;
  for (TFolderItem* f : list->Items()) {
    if (f->FolderType != FolderType) continue;
    if (!EntryIDFilter.empty() && f->EntryID != EntryIDFilter) continue;
    try {
      // The store is opened at the first matching folder and tried once per call. If that fails,
      // each matching folder ends in the exception below and Complete becomes False.
      if (!storeTried) {
        storeTried = true;
        OpenStoreByRootID(ThreadMAPISession.Get(), Setting.MAPIEntryID, store);
      }
      if (!store) throw EOleException("The account's message store cannot be opened", MAPI_E_NOT_FOUND);
      ComPtr<IMAPIFolder> folder;
      ComPtr<IMAPITable> table;
      if (!OpenFolderContents(store.Get(), f->EntryID, folder, table))
        throw EOleException("The folder's contents table cannot be opened", MAPI_E_NOT_FOUND);
      // Rows are gathered per folder first, so a read that fails halfway adds none of that
      // folder's rows to List.
      std::vector<std::string> ids;
      QueryEntryIDRows(table.Get(), ids);
      // The row refers to the list's own entry, so rows must not be used after the account's list
      // is cleared or freed.
      for (std::string& id : ids) List.push_back(TTableItem{std::move(id), f});
      anyRead = true;
    } catch (const std::exception& e) {
      Complete = false;
      LogError(e);
    }
  }
  return anyRead;
}

bool GetFolderTable(TUserSetting& Setting, int32_t FolderType, std::vector<TTableItem>& List,
                    const std::string& EntryIDFilter) {
  bool complete = true;
  return GetFolderTable(Setting, FolderType, List, EntryIDFilter, complete);
}

bool GetOutlookItem(TUserSetting& Setting, const std::string& EntryID, int32_t FolderType, Variant& Item) {
  Item = Variant();
  TFolderList* list = FolderListOf(Setting);
  if (!list || !HasNamespace()) return false;
  // An item is looked up by store, not by folder, so each store is asked once: three calendars in
  // one store make one call. An item in a store without a mapped folder of this type is not found.
  std::vector<std::string> tried;
  for (TFolderItem* f : list->Items()) {
    if (f->FolderType != FolderType) continue;
    bool seen = false;
    for (const std::string& s : tried) seen = seen || s == f->StoreID;
    if (seen) continue;  // that store said no already
    tried.push_back(f->StoreID);
    try {
      Item = ThreadNamespace.Call("GetItemFromID", {Variant(EntryID), Variant(f->StoreID)});
      if (Item.IsObject()) return true;
    } catch (const std::exception& e) {
      LogError(e);
    }
    Item = Variant();
  }
  return false;
}

void GetItemFolderPath(const Variant& Item, TUserSetting& Setting, bool ServerNaming, std::string& Path) {
  Path.clear();
  try {
    // The item's parent is looked up in the list, so Path stays '' for an item whose folder is not
    // mapped.
    const std::string parentId = Item.Get("Parent").Get("EntryID").ToUTF8();
    TFolderItem* f = nullptr;
    if (!FindMappedFolder(parentId, &Setting, f)) return;
    Path = f->Path();
    if (ServerNaming) OutlookToServerPath(Path, f->FolderType);
  } catch (const std::exception& e) {
    Path.clear();
    LogError(e);
  }
}

int32_t GetItemFolderType(const Variant& Item) {
  try {
    return ItemTypeToFolderType(Item.Get("Class").ToInt(), true);
  } catch (const std::exception&) {
    // An object whose class cannot be read counts as no known item and is not logged.
    return ftNone;
  }
}

// Tables are read through the MAPI session and folders through the namespace, so both must be
// there. True means that a table could be read for at least one enabled type, whether or not
// duplicates turned up.
bool RemoveAccountDuplicates(TUserSetting& Setting, int32_t& Count) {
  Count = 0;
  if (!HasNamespace() || !ThreadMAPISession) return false;
  const std::pair<int32_t, bool> kinds[] = {{ftCalendar, Setting.DoEvents},
                                            {ftTasks, Setting.DoTasks},
                                            {ftNotes, Setting.DoNotes},
                                            {ftContacts, Setting.Contacts},
                                            {ftJournal, Setting.DoJournal}};
  bool anyTable = false;
  for (const auto& [type, enabled] : kinds) {
    if (!enabled) continue;
    std::vector<TTableItem> rows;
    // The entry IDs of a type are collected before the hook sees the first one, so removals do not
    // disturb a table still being read. Rows of the readable folders are used even if another
    // folder failed.
    if (!GetFolderTable(Setting, type, rows)) continue;
    anyTable = true;
    if (!FolderMapHooks().RemoveDuplicateItems) continue;
    for (const TTableItem& row : rows) {
      // One try per row, so an item that fails does not stop the pass. Count is handed from call
      // to call and starts at 0 for the account.
      try {
        FolderMapHooks().RemoveDuplicateItems(Setting, row.EntryID, *row.Folder, Count);
      } catch (const std::exception& e) {
        LogError(e);
      }
    }
  }
  return anyTable;
}

}  // namespace qz
