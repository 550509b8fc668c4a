// The one Outlook of this process: its profile (the list of stores, the
// default store, the language of the default folder names), the open store
// files, the explorer and inspector windows, the clock that stamps
// modification times, and the observer that learns of every change.
//
// Every "Outlook.Application" object, on any thread, is a handle onto this
// model; the objects of the object model hold store and folder numbers, never
// pointers into it. Every call that reads or writes a store holds Lock().
//
// The profile lives under QZ_ROOT/Outlook: "profile.ini" lists the stores
// (the first is the default store, "Outlook.pst" beside it when the profile
// is created). A model used by unit tests can live in memory instead: every
// store is then an in-memory database kept, by its path, for the life of the
// process, so removing a store and adding it again finds its content.
//
// When QZ_NOW holds an ISO time ("2026-03-01T09:30:00"), UseEnvironmentClock
// freezes the platform clock at it (local time of the zone in force), so that
// runs can be repeated to the byte. Modification times still rise strictly:
// a save stamps the later of now and one second after the store's last stamp.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/outlook/OutlookStore.h"

namespace qz::platform::outlook {

// Told of every change to the stores, on the thread that made it, after the
// change is committed and with Lock() held.
class ModelObserver {
 public:
  virtual ~ModelObserver() = default;
  // `saved`: the record the caller has just written for the item (so that
  // the observer need not read it back), or nullptr.
  virtual void ItemAdded(StoreFile& store, uint32_t folder, uint32_t item, const ItemRecord* saved) = 0;
  virtual void ItemChanged(StoreFile& store, uint32_t folder, uint32_t item, const ItemRecord* saved) = 0;
  virtual void ItemRemoved(StoreFile& store, uint32_t folder) = 0;
  virtual void FolderAdded(StoreFile& store, uint32_t parent, uint32_t folder) = 0;
  // A folder's name or content (its item count) changed.
  virtual void FolderChanged(StoreFile& store, uint32_t parent, uint32_t folder) = 0;
  virtual void FolderRemoved(StoreFile& store, uint32_t parent) = 0;
};

// Default folder names of a profile language ("en", "de", "fr"; anything
// else is English).
struct FolderNames {
  std::u16string Top;
  std::u16string DeletedItems, Inbox, Outbox, SentItems, Calendar, Contacts, Journal, Notes, Tasks, Drafts;
  const std::u16string& ForRole(int role) const;
};
const FolderNames& FolderNamesFor(const std::string& language);

// An explorer window: the folder it shows and its selected items.
struct ExplorerState {
  int Id = 0;
  std::string FolderStoreID;
  std::string FolderEntryID;
  std::vector<std::string> Selection;  // entry IDs, in selection order
  bool Closed = false;
};

// An inspector window: the item it shows.
struct InspectorState {
  int Id = 0;
  std::string ItemEntryID;
  bool Closed = false;
};

class Model {
 public:
  static Model& Instance();

  std::recursive_mutex& Lock() { return FMutex; }

  // ---- profile ----------------------------------------------------------------------
  // Creates the profile under QZ_ROOT/Outlook (with a default store) when
  // there is none, else loads it. Raises ComError when the folder or the
  // default store cannot be written.
  void EnsureProfile();
  // Creates a new profile under QZ_ROOT/Outlook with a new default store, the
  // default folders named in `language`; an existing profile is replaced (its
  // store files stay).
  void CreateProfile(const std::string& language);
  // Switches to a profile kept in memory (a fresh one, default folders in
  // `language`); every later store is in memory too.
  void UseMemoryProfile(const std::string& language = "en");
  // Forgets the loaded profile, the open stores, the windows and the faults
  // (the next use loads the profile again). In-memory stores are dropped.
  void Reset();
  bool InMemory() const { return FMemory; }
  std::string ProfileFolder() const;
  const std::string& Language();

  // ---- stores -----------------------------------------------------------------------------
  // The open stores in profile order (the default store first). A store that
  // cannot be opened is left out.
  std::vector<StoreFile*> Stores();
  StoreFile& DefaultStore();
  // Adds a store file to the profile (creating the file when missing) and
  // opens it; a store already in the profile is returned as it is.
  StoreFile& AddStore(const std::string& path);
  // Takes a store out of the profile; its file stays. MAPI_E_NOT_FOUND for a
  // store that is not in the profile; MAPI_E_NO_SUPPORT for the default store.
  void RemoveStore(const std::string& storeId);
  // The open store of a store ID (either case); nullptr when none.
  StoreFile* StoreByID(const std::string& storeId);
  // The store an entry ID belongs to and the number in it; nullptr when none.
  StoreFile* StoreOfEntry(const std::string& entryId, uint32_t& number);
  // Paths of the profile's stores as listed, open or not.
  std::vector<std::string> StorePaths();
  // The profile's stores as listed: each path with its open store, or
  // nullptr for a store that cannot be opened.
  std::vector<std::pair<std::string, StoreFile*>> ProfileStores();

  // ---- time ----------------------------------------------------------------------------------
  // Local time now, as TDateTime.
  double Now();
  // The modification time for the next save into `store`.
  double NextStamp(StoreFile& store);
  // Freezes the platform clock at QZ_NOW when it is set; False when it is set
  // but not an ISO time.
  static bool UseEnvironmentClock();

  // ---- windows ----------------------------------------------------------------------------------
  int OpenExplorer(const std::string& storeId, const std::string& folderEntryId);
  int OpenInspector(const std::string& itemEntryId);
  // Live windows (not closed), oldest first.
  std::vector<ExplorerState> Explorers();
  std::vector<InspectorState> Inspectors();
  bool Explorer(int id, ExplorerState& out);
  void SetExplorerFolder(int id, const std::string& storeId, const std::string& folderEntryId);
  void SetExplorerSelection(int id, std::vector<std::string> entryIds);
  void CloseExplorer(int id);
  void CloseInspector(int id);
  // The explorer last opened or activated; 0 when none is open.
  int ActiveExplorer();
  void ActivateExplorer(int id);

  // ---- observer and faults --------------------------------------------------------------------
  void SetObserver(ModelObserver* observer) { FObserver = observer; }
  ModelObserver* Observer() const { return FObserver; }
  // Test switch: a store file that cannot be opened (left out of Stores()).
  void SetStoreUnopenable(const std::string& path, bool unopenable);

  // Calls the observer if there is one.
  void NotifyItemAdded(StoreFile& s, uint32_t folder, uint32_t item, const ItemRecord* saved = nullptr);
  void NotifyItemChanged(StoreFile& s, uint32_t folder, uint32_t item, const ItemRecord* saved = nullptr);
  void NotifyItemRemoved(StoreFile& s, uint32_t folder);
  void NotifyFolderAdded(StoreFile& s, uint32_t parent, uint32_t folder);
  void NotifyFolderChanged(StoreFile& s, uint32_t parent, uint32_t folder);
  void NotifyFolderRemoved(StoreFile& s, uint32_t parent);

 private:
  Model() = default;
  struct StoreEntry {
    std::string Path;
    std::shared_ptr<StoreFile> File;  // nullptr when it cannot be opened
  };
  void LoadProfile();
  void SaveProfile();
  std::shared_ptr<StoreFile> OpenStoreFile(const std::string& path, bool create, bool isDefault);
  void CreateDefaultFolders(StoreFile& s, bool full);

  std::recursive_mutex FMutex;
  bool FLoaded = false;
  bool FMemory = false;
  std::string FLanguage = "en";
  std::vector<StoreEntry> FStores;
  std::vector<std::string> FUnopenable;
  // In-memory stores by path, kept while the process lives.
  std::vector<std::pair<std::string, std::shared_ptr<StoreFile>>> FMemoryFiles;
  std::vector<ExplorerState> FExplorers;
  std::vector<InspectorState> FInspectors;
  int FNextWindow = 1;
  int FActiveExplorer = 0;
  ModelObserver* FObserver = nullptr;
};

}  // namespace qz::platform::outlook
