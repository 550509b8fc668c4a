#include "platform/outlook/OutlookModel.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/outlook/OfficeCommandBars.h"
#include "platform/outlook/OutlookSchema.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/DateUtils.h"
#include "platform/win/Clock.h"
#include "platform/win/KnownFolders.h"

namespace qz::platform::outlook {

namespace {

// A TDateTime counts days, so one second is 1/86400.
constexpr double kOneSecond = 1.0 / 86400.0;

bool SamePath(const std::string& a, const std::string& b) { return a == b; }

}  // namespace

// A role without a default folder of its own gets the name of the top folder.
const std::u16string& FolderNames::ForRole(int role) const {
  switch (role) {
    case olFolderDeletedItems: return DeletedItems;
    case olFolderInbox: return Inbox;
    case olFolderOutbox: return Outbox;
    case olFolderSentMail: return SentItems;
    case olFolderCalendar: return Calendar;
    case olFolderContacts: return Contacts;
    case olFolderJournal: return Journal;
    case olFolderNotes: return Notes;
    case olFolderTasks: return Tasks;
    case olFolderDrafts: return Drafts;
    default: return Top;
  }
}

// The initializers follow the field order of FolderNames, so a name put in another place would
// label the wrong folder. The language must match exactly: "de" gives German, while "DE" or an
// unknown code gives English.
const FolderNames& FolderNamesFor(const std::string& language) {
  static const FolderNames en{u"Personal Folders", u"Deleted Items", u"Inbox",   u"Outbox",
                              u"Sent Items",       u"Calendar",      u"Contacts", u"Journal",
                              u"Notes",            u"Tasks",         u"Drafts"};
  static const FolderNames de{u"Pers\u00F6nliche Ordner", u"Gel\u00F6schte Objekte", u"Posteingang", u"Postausgang",
                              u"Gesendete Objekte",      u"Kalender",               u"Kontakte",    u"Journal",
                              u"Notizen",                u"Aufgaben",               u"Entw\u00FCrfe"};
  static const FolderNames fr{u"Dossiers personnels", u"\u00C9l\u00E9ments supprim\u00E9s", u"Bo\u00EEte de r\u00E9ception",
                              u"Bo\u00EEte d'envoi", u"\u00C9l\u00E9ments envoy\u00E9s",   u"Calendrier",
                              u"Contacts",           u"Journal",                            u"Notes",
                              u"T\u00E2ches",        u"Brouillons"};
  if (language == "de") return de;
  if (language == "fr") return fr;
  return en;
}

Model& Model::Instance() {
  static Model* model = new Model;  // lives as long as the process: objects may outlive static teardown
  return *model;
}

std::string Model::ProfileFolder() const { return QZRoot() + "/Outlook"; }

const std::string& Model::Language() {
  std::lock_guard<std::recursive_mutex> lock(FMutex);
  EnsureProfile();
  return FLanguage;
}

// ---- profile ------------------------------------------------------------------------------
void Model::EnsureProfile() {
  std::lock_guard<std::recursive_mutex> lock(FMutex);
  if (FLoaded) return;
  struct stat st;
  if (::stat((ProfileFolder() + "/profile.ini").c_str(), &st) == 0)
    LoadProfile();
  else
    CreateProfile("en");
}

// Replaces the whole profile with one that has a single new default store. FMemory and FLanguage
// have to be set before OpenStoreFile runs, since it reads both: the first to choose between disk
// and memory, the second to name the folders.
void Model::CreateProfile(const std::string& language) {
  std::lock_guard<std::recursive_mutex> lock(FMutex);
  FStores.clear();
  FExplorers.clear();
  FInspectors.clear();
  FActiveExplorer = 0;
  FMemory = false;
  FLanguage = language.empty() ? "en" : language;
  if (!ForceFolders(ProfileFolder())) throw ComError(MAPI_E_NO_ACCESS, "The profile folder cannot be created.");
  std::string path = ProfileFolder() + "/Outlook.pst";
  std::remove(path.c_str());  // a new profile starts with a new default store
  FStores.push_back(StoreEntry{path, OpenStoreFile(path, true, true)});
  FLoaded = true;
  SaveProfile();
}

// Sets up a profile that leaves the disk alone: with FMemory set, OpenStoreFile keeps its stores
// in FMemoryFiles and SaveProfile returns without writing. Reset has to come first, because it
// clears FMemory and the language.
void Model::UseMemoryProfile(const std::string& language) {
  std::lock_guard<std::recursive_mutex> lock(FMutex);
  Reset();
  FMemory = true;
  FLanguage = language.empty() ? "en" : language;
  const std::string path = "memory:/Outlook.pst";
  FMemoryFiles.erase(std::remove_if(FMemoryFiles.begin(), FMemoryFiles.end(),
                                    [&](const auto& e) { return SamePath(e.first, path); }),
                     FMemoryFiles.end());
  FStores.push_back(StoreEntry{path, OpenStoreFile(path, true, true)});
  FLoaded = true;
}

// Returns the model to its unloaded state, so the next call that needs a profile reads it from
// disk again. Store pointers handed out earlier must not be used after this. FNextWindow is left
// as it is, so window numbers from before are not given out again.
void Model::Reset() {
  std::lock_guard<std::recursive_mutex> lock(FMutex);
  FStores.clear();
  FExplorers.clear();
  FInspectors.clear();
  FUnopenable.clear();
  FMemoryFiles.clear();
  FActiveExplorer = 0;
  FLoaded = false;
  FMemory = false;
  FLanguage = "en";
  ForgetCommandBars();
}

void Model::LoadProfile() {
  std::ifstream in(ProfileFolder() + "/profile.ini");
  FStores.clear();
  FLanguage = "en";
  FMemory = false;
  std::string line;
  std::vector<std::string> paths;
  while (std::getline(in, line)) {
    // SaveProfile ends its lines with CR LF and getline removes only the LF.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    // Only the first "=" splits the line, so "Store2=/a=b.pst" gives the path "/a=b.pst".
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "Language")
      FLanguage = value;
    else if (key.rfind("Store", 0) == 0 && !value.empty())
      paths.push_back(value);
  }
  FLoaded = true;
  // The stores are opened only after the whole file has been read, so the Language line counts
  // wherever it stands. Only the first store may be created when its file is missing.
  for (size_t i = 0; i < paths.size(); ++i) {
    std::shared_ptr<StoreFile> file;
    try {
      file = OpenStoreFile(paths[i], i == 0, i == 0);
    } catch (const ComError&) {
      // A store that fails to open keeps its entry with a null File. Its path thus survives the
      // next SaveProfile, and AddStore can try it again.
      file.reset();
    }
    FStores.push_back(StoreEntry{paths[i], std::move(file)});
  }
  if (FStores.empty()) CreateProfile(FLanguage);
}

// Writes the whole profile to a temporary file and then renames it over profile.ini, so a failed
// write leaves the previous profile in place. The inner block closes the stream before the rename.
void Model::SaveProfile() {
  if (FMemory) return;
  std::ostringstream out;
  out << "[Profile]\r\nLanguage=" << FLanguage << "\r\n";
  for (size_t i = 0; i < FStores.size(); ++i) out << "Store" << (i + 1) << "=" << FStores[i].Path << "\r\n";
  const std::string path = ProfileFolder() + "/profile.ini", tmp = path + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << out.str();
    f.flush();
    if (!f) throw ComError(MAPI_E_NO_ACCESS, "The profile cannot be written.");
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) throw ComError(MAPI_E_NO_ACCESS, "The profile cannot be written.");
}

// Opens the file for a path, or raises ComError when the path is marked unopenable. Default
// folders are made only in a store that is new; isDefault then decides whether it gets the full
// set or Deleted Items alone.
std::shared_ptr<StoreFile> Model::OpenStoreFile(const std::string& path, bool create, bool isDefault) {
  if (std::find(FUnopenable.begin(), FUnopenable.end(), path) != FUnopenable.end())
    throw ComError(MAPI_E_CORRUPT_STORE, "The file " + path + " cannot be opened.");
  const FolderNames& names = FolderNamesFor(FLanguage);
  std::shared_ptr<StoreFile> file;
  if (FMemory) {
    // In a memory profile the path is only a key. FMemoryFiles holds its own reference to each
    // file, so a store that is removed and added again comes back with its contents.
    for (auto& [p, f] : FMemoryFiles)
      if (SamePath(p, path)) file = f;
    if (!file) {
      file = StoreFile::Open(":memory:", true, names.Top);
      FMemoryFiles.emplace_back(path, file);
      CreateDefaultFolders(*file, isDefault);
    }
    return file;
  }
  struct stat st;
  // This has to be checked before Open, which may create the file; afterwards a new store could
  // not be told from an old one.
  const bool existed = ::stat(path.c_str(), &st) == 0;
  file = StoreFile::Open(path, create, names.Top);
  if (!existed) CreateDefaultFolders(*file, isDefault);
  return file;
}

// A default store gets every default folder; a store added later gets
// Deleted Items only, as a new personal folders file has.
void Model::CreateDefaultFolders(StoreFile& s, bool full) {
  const FolderNames& n = FolderNamesFor(FLanguage);
  const uint32_t top = s.TopFolder();
  s.AddFolder(top, n.DeletedItems, olMailItem, olFolderDeletedItems);
  if (!full) return;
  for (int role : {olFolderInbox, olFolderOutbox, olFolderSentMail, olFolderCalendar, olFolderContacts,
                   olFolderJournal, olFolderNotes, olFolderTasks, olFolderDrafts}) {
    int type = ItemTypeForFolderType(role);
    s.AddFolder(top, n.ForRole(role), type, role);
  }
}

// ---- stores ------------------------------------------------------------------------------
std::vector<StoreFile*> Model::Stores() {
  std::lock_guard<std::recursive_mutex> lock(FMutex);
  EnsureProfile();
  std::vector<StoreFile*> r;
  for (auto& e : FStores)
    if (e.File && std::find(FUnopenable.begin(), FUnopenable.end(), e.Path) == FUnopenable.end())
      r.push_back(e.File.get());
  return r;
}

StoreFile& Model::DefaultStore() {
  std::lock_guard<std::recursive_mutex> lock(FMutex);
  EnsureProfile();
  if (FStores.empty() || !FStores.front().File)
    throw ComError(MAPI_E_NOT_FOUND, "The default message store cannot be opened.");
  return *FStores.front().File;
}

// Adding a path that is already in the profile returns its existing store and makes no second
// entry; one that could not be opened before is tried again, this time with leave to create the
// file. A new store is opened before it is listed, so a failure leaves the profile unchanged.
StoreFile& Model::AddStore(const std::string& path) {
  std::lock_guard<std::recursive_mutex> lock(FMutex);
  if (path.empty()) throw ComError(E_INVALIDARG, "The file name is not valid.");
  EnsureProfile();
  for (auto& e : FStores)
    if (SamePath(e.Path, path)) {
      if (!e.File) e.File = OpenStoreFile(path, true, false);
      return *e.File;
    }
  std::shared_ptr<StoreFile> file = OpenStoreFile(path, true, false);
  FStores.push_back(StoreEntry{path, file});
  SaveProfile();
  return *file;
}

void Model::RemoveStore(const std::string& storeId) {
  std::lock_guard<std::recursive_mutex> lock(FMutex);
  EnsureProfile();
  for (size_t i = 0; i < FStores.size(); ++i) {
    // Without an open file there is nothing to compare the ID with, so such an entry is passed
    // over and cannot be removed here.
    if (!FStores[i].File || !FStores[i].File->IsStoreID(storeId)) continue;
    if (i == 0) throw ComError(MAPI_E_NO_SUPPORT, "The default store cannot be removed from the profile.");
    FStores.erase(FStores.begin() + static_cast<std::ptrdiff_t>(i));
    SaveProfile();
    return;
  }
  throw ComError(MAPI_E_NOT_FOUND, "The store is not in the profile.");
}

StoreFile* Model::StoreByID(const std::string& storeId) {
  std::lock_guard<std::recursive_mutex> lock(FMutex);
  for (StoreFile* s : Stores())
    if (s->IsStoreID(storeId)) return s;
  return nullptr;
}

// Asks each open store in turn whether the entry ID is one of its own; the store that accepts it
// also fills in number. The result is nullptr when none does.
StoreFile* Model::StoreOfEntry(const std::string& entryId, uint32_t& number) {
  std::lock_guard<std::recursive_mutex> lock(FMutex);
  for (StoreFile* s : Stores())
    if (s->ParseEntryID(entryId, number)) return s;
  return nullptr;
}

std::vector<std::string> Model::StorePaths() {
  std::lock_guard<std::recursive_mutex> lock(FMutex);
  EnsureProfile();
  std::vector<std::string> r;
  for (auto& e : FStores) r.push_back(e.Path);
  return r;
}

// Unlike Stores, this also lists the stores that cannot be used, with a null pointer beside their
// path.
std::vector<std::pair<std::string, StoreFile*>> Model::ProfileStores() {
  std::lock_guard<std::recursive_mutex> lock(FMutex);
  EnsureProfile();
  std::vector<std::pair<std::string, StoreFile*>> r;
  for (auto& e : FStores) {
    bool open = e.File && std::find(FUnopenable.begin(), FUnopenable.end(), e.Path) == FUnopenable.end();
    r.emplace_back(e.Path, open ? e.File.get() : nullptr);
  }
  return r;
}

void Model::SetStoreUnopenable(const std::string& path, bool unopenable) {
  std::lock_guard<std::recursive_mutex> lock(FMutex);
  // Removing the path first keeps it in the list at most once, so setting it twice and clearing it
  // once makes the store usable again.
  FUnopenable.erase(std::remove(FUnopenable.begin(), FUnopenable.end(), path), FUnopenable.end());
  if (unopenable) FUnopenable.push_back(path);
}

// ---- time ---------------------------------------------------------------------------------
double Model::Now() {
  SYSTEMTIME st;
  GetLocalTime(st);
  return SystemTimeToDateTime(st);
}

// Gives a time stamp at least one second later than the store's last one, so stamps in a store
// keep rising even when the clock stands still or goes back. With a last stamp of 10:00:05 and a
// clock at 10:00:05.7, the time is cut to 10:00:05 and then raised to 10:00:06.
double Model::NextStamp(StoreFile& store) {
  double now = Now();
  // Whole seconds, as Outlook keeps them.
  now = std::floor(now * 86400.0 + 1e-6) / 86400.0;
  double last = store.LastTime();
  // The tolerance of 1e-9 days, under a tenth of a millisecond, lets a time exactly one second
  // later pass despite rounding.
  if (now < last + kOneSecond - 1e-9) now = last + kOneSecond;
  return now;
}

// Freezes the clock at the local time in QZ_NOW. An unset or empty variable leaves the clock alone
// and counts as success; False means the text or the date could not be used.
bool Model::UseEnvironmentClock() {
  const char* env = std::getenv("QZ_NOW");
  if (!env || !*env) return true;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  int n = std::sscanf(env, "%4d-%2d-%2dT%2d:%2d:%2d", &y, &mo, &d, &h, &mi, &s);
  if (n != 6) {
    // The first attempt may have stopped after reading an hour; clearing the fields makes a date
    // alone mean midnight.
    h = mi = s = 0;
    n = std::sscanf(env, "%4d-%2d-%2d %2d:%2d:%2d", &y, &mo, &d, &h, &mi, &s);
    if (n != 6 && n != 3) return false;
  }
  SYSTEMTIME st;
  st.wYear = static_cast<WORD>(y);
  st.wMonth = static_cast<WORD>(mo);
  st.wDay = static_cast<WORD>(d);
  st.wHour = static_cast<WORD>(h);
  st.wMinute = static_cast<WORD>(mi);
  st.wSecond = static_cast<WORD>(s);
  FILETIME local = 0, utc = 0;
  if (!SystemTimeToFileTime(st, local)) return false;
  // Freeze first at the local value, then move by the bias in force then.
  UseFakeClock(local, 0);
  // The conversion uses the bias of the current clock, which is why the clock must already stand
  // at the wanted date: a July value set during a January run would otherwise be shifted by the
  // winter bias.
  LocalFileTimeToFileTime(local, utc);
  UseFakeClock(utc, 0);
  return true;
}

// ---- windows ------------------------------------------------------------------------------
int Model::OpenExplorer(const std::string& storeId, const std::string& folderEntryId) {
  std::lock_guard<std::recursive_mutex> lock(FMutex);
  ExplorerState e;
  e.Id = FNextWindow++;
  e.FolderStoreID = UpperCase(storeId);
  e.FolderEntryID = UpperCase(folderEntryId);
  FExplorers.push_back(e);
  FActiveExplorer = e.Id;
  return e.Id;
}

int Model::OpenInspector(const std::string& itemEntryId) {
  std::lock_guard<std::recursive_mutex> lock(FMutex);
  InspectorState i;
  i.Id = FNextWindow++;
  i.ItemEntryID = UpperCase(itemEntryId);
  FInspectors.push_back(i);
  return i.Id;
}

std::vector<ExplorerState> Model::Explorers() {
  std::lock_guard<std::recursive_mutex> lock(FMutex);
  std::vector<ExplorerState> r;
  for (const auto& e : FExplorers)
    if (!e.Closed) r.push_back(e);
  return r;
}

std::vector<InspectorState> Model::Inspectors() {
  std::lock_guard<std::recursive_mutex> lock(FMutex);
  std::vector<InspectorState> r;
  for (const auto& i : FInspectors)
    if (!i.Closed) r.push_back(i);
  return r;
}

// Copies the state of an open explorer; for an unknown or closed one the result is False and out
// is left untouched.
bool Model::Explorer(int id, ExplorerState& out) {
  std::lock_guard<std::recursive_mutex> lock(FMutex);
  for (const auto& e : FExplorers)
    if (e.Id == id && !e.Closed) {
      out = e;
      return true;
    }
  return false;
}

void Model::SetExplorerFolder(int id, const std::string& storeId, const std::string& folderEntryId) {
  std::lock_guard<std::recursive_mutex> lock(FMutex);
  for (auto& e : FExplorers)
    if (e.Id == id) {
      e.FolderStoreID = UpperCase(storeId);
      e.FolderEntryID = UpperCase(folderEntryId);
      // The selection named items of the folder shown before, so it does not carry over.
      e.Selection.clear();
    }
}

void Model::SetExplorerSelection(int id, std::vector<std::string> entryIds) {
  std::lock_guard<std::recursive_mutex> lock(FMutex);
  for (auto& s : entryIds) s = UpperCase(s);
  for (auto& e : FExplorers)
    if (e.Id == id) e.Selection = entryIds;
}

// A closed explorer stays in the list with its Closed flag set, and the lookups skip it. If it was
// the active one, the loop runs to the end and so picks the open explorer that was opened last:
// with 1, 2 and 3 open and 1 active, closing 1 activates 3. With none left the active number is 0.
void Model::CloseExplorer(int id) {
  std::lock_guard<std::recursive_mutex> lock(FMutex);
  for (auto& e : FExplorers)
    if (e.Id == id) e.Closed = true;
  if (FActiveExplorer == id) {
    FActiveExplorer = 0;
    for (const auto& e : FExplorers)
      if (!e.Closed) FActiveExplorer = e.Id;
  }
}

void Model::CloseInspector(int id) {
  std::lock_guard<std::recursive_mutex> lock(FMutex);
  for (auto& i : FInspectors)
    if (i.Id == id) i.Closed = true;
}

int Model::ActiveExplorer() {
  std::lock_guard<std::recursive_mutex> lock(FMutex);
  return FActiveExplorer;
}

// An unknown or closed number changes nothing, so the active explorer stays as it was.
void Model::ActivateExplorer(int id) {
  std::lock_guard<std::recursive_mutex> lock(FMutex);
  for (const auto& e : FExplorers)
    if (e.Id == id && !e.Closed) FActiveExplorer = id;
}

// ---- observer -------------------------------------------------------------------------------
void Model::NotifyItemAdded(StoreFile& s, uint32_t folder, uint32_t item, const ItemRecord* saved) {
  if (FObserver) FObserver->ItemAdded(s, folder, item, saved);
}
void Model::NotifyItemChanged(StoreFile& s, uint32_t folder, uint32_t item, const ItemRecord* saved) {
  if (FObserver) FObserver->ItemChanged(s, folder, item, saved);
}
// A removal names only the folder that held the item, not the item itself.
void Model::NotifyItemRemoved(StoreFile& s, uint32_t folder) {
  if (FObserver) FObserver->ItemRemoved(s, folder);
}
void Model::NotifyFolderAdded(StoreFile& s, uint32_t parent, uint32_t folder) {
  if (FObserver) FObserver->FolderAdded(s, parent, folder);
}
void Model::NotifyFolderChanged(StoreFile& s, uint32_t parent, uint32_t folder) {
  if (FObserver) FObserver->FolderChanged(s, parent, folder);
}
void Model::NotifyFolderRemoved(StoreFile& s, uint32_t parent) {
  if (FObserver) FObserver->FolderRemoved(s, parent);
}

}  // namespace qz::platform::outlook
