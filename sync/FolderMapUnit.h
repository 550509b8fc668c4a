// The Outlook folders of each account that hold groupware items.
//
// Every account owns a tree of Outlook folders under one root folder (the
// top of its personal store). TFolderList, the account's Folders, lists the
// folders of that tree whose default item type is a groupware kind, with
// their path below the root, their folder type, their entry and store IDs
// and two event sinks (on the folder's Items and on its sub-folders). Folder
// types are Outlook's default-folder numbers: 9 calendar, 10 contacts,
// 11 journal, 12 notes, 13 tasks (0 = none, the root). Paths are the names
// of the folders from below the root down to the folder, in UTF-8, joined by
// backslashes ("Calendar\Team"); the root's path is two backslashes.
//
// The map only grows: folders found by a scan or created for a server path
// are appended, a renamed folder gets its new path at the next scan, and
// everything is freed with the account (FreeFolderList). Entries live at a
// fixed address until then, so lookups hand out the entry pointer. All
// fields of a listed entry stay as they were when it was listed, except its
// path, which is read and changed through Path()/SetPath() under the
// entry's own lock. The list has a lock of its own: the run's thread appends
// while Outlook's thread looks entries up by sink or entry ID. No lock of
// this unit is held while Outlook is called.
//
// Every Outlook and MAPI call goes to the calling thread's session
// (ThreadNamespace, ThreadMAPISession of SyncControlUnit). Outlook and MAPI
// errors never leave these routines: they are logged ("Error: " + message,
// while Logging is on) and the routine gives its empty result.
//
// The server's folder paths differ from Outlook's in their first segment:
// the server calls the default folders "Events", "Tasks", "Journal",
// "Notes" and "Contacts", Outlook by the names of the user's default
// folders (cached at each thread's logon by CacheDefaultFolderNames).
// Segment and path comparisons are exact.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/com/Variant.h"
#include "sync/OutlookServerUnit.h"
#include "sync/UserSettingUnit.h"

namespace qz {

// Folder types.
inline constexpr int32_t ftNone = 0;
inline constexpr int32_t ftCalendar = 9;
inline constexpr int32_t ftContacts = 10;
inline constexpr int32_t ftJournal = 11;
inline constexpr int32_t ftNotes = 12;
inline constexpr int32_t ftTasks = 13;

// The root folder's path: two backslash characters.
inline constexpr const char* RootFolderPath = "\\\\";

// One mapped folder.
struct TFolderItem {
  TFolderItem() = default;
  TFolderItem(const TFolderItem&) = delete;
  TFolderItem& operator=(const TFolderItem&) = delete;

  int32_t FolderType = ftNone;
  std::string EntryID;
  std::string StoreID;
  std::unique_ptr<TItemsEvents> ItemsSink;      // on the folder's Items; nil when it could not attach
  std::unique_ptr<TFoldersEvents> FoldersSink;  // on the folder's Folders; nil likewise
  TUserSetting* Owner = nullptr;                // the account, set when the Items sink exists

  // The path (a copy, taken under the entry's lock).
  std::string Path() const;
  void SetPath(const std::string& Path);

 private:
  mutable std::mutex FPathLock;
  std::string FPath;
};

// The mapped folders of one account, in the order they were found. Owns its
// entries; every member takes the list's lock and calls nothing outside.
class TFolderList {
 public:
  TFolderList() = default;
  ~TFolderList();
  TFolderList(const TFolderList&) = delete;
  TFolderList& operator=(const TFolderList&) = delete;

  int32_t Count() const;
  // The entry at Index (0-based); nullptr out of range.
  TFolderItem* Item(int32_t Index) const;
  // Every entry in list order, as listed at the moment of the call.
  std::vector<TFolderItem*> Items() const;
  // The first entry with this entry ID / path / sink (exact comparison);
  // nullptr when none. An empty entry ID or a nil sink finds nothing.
  TFolderItem* FindEntryID(const std::string& EntryID) const;
  TFolderItem* FindPath(const std::string& Path) const;
  TFolderItem* FindItemsSink(const platform::TObject* Sink) const;
  TFolderItem* FindFoldersSink(const platform::TObject* Sink) const;
  // Appends Entry (which then belongs to the list and Entry is emptied);
  // False, leaving Entry with the caller, when an entry with its entry ID
  // is listed already.
  bool Add(std::unique_ptr<TFolderItem>& Entry);
  // Frees every entry and its sinks.
  void Clear();

 private:
  mutable std::mutex FLock;
  std::vector<std::unique_ptr<TFolderItem>> FItems;
};

// One row of a mapped folder's contents table.
struct TTableItem {
  std::string EntryID;            // the item's entry ID, upper-case hex, at most 127 characters
  TFolderItem* Folder = nullptr;  // the mapped folder it came from (owned by the account's list)
};

// Slots that later layers fill at start-up; an empty slot does nothing.
struct TFolderMapHooks {
  // Attaches (Suspend False) or detaches the event handlers of every mapped
  // folder of the account; called after a scan that added a folder.
  std::function<void(TUserSetting& Setting, bool Suspend)> SetSuspended;
  // Deletes the other items of Folder with the contents of the item EntryID,
  // adding the number deleted to Count.
  std::function<bool(TUserSetting& Setting, const std::string& EntryID, TFolderItem& Folder, int32_t& Count)>
      RemoveDuplicateItems;
};
TFolderMapHooks& FolderMapHooks();

// ---- the account's list --------------------------------------------------------------------
// The account's folder list; nullptr while nothing is mapped. Safe to call
// while another thread maps the account.
TFolderList* FolderListOf(TUserSetting& Setting);
// Frees the account's entries and their sinks (disconnecting them) and the
// list; Folders is nil afterwards. No lookup of the account may be running.
void FreeFolderList(TUserSetting& Setting);

// ---- folder types, letters, default names ----------------------------------------------------------------
// ByClass: an item's Class (26 -> 9, 40 and 69 -> 10, 42 -> 11, 44 -> 12,
// 48 -> 13); otherwise a folder's DefaultItemType (1 -> 9, 2 and 7 -> 10,
// 3 -> 13, 4 -> 11, 5 -> 12). Anything else 0.
int32_t ItemTypeToFolderType(int32_t Value, bool ByClass);
// The wire's class letter of a folder type: 9 "E", 10 "C", 11 "J", 12 "N",
// 13 "T"; "E" for any other type.
void FolderTypeToClass(int32_t FolderType, std::string& Letter);
// "E" 9, "T" 13, "J" 11, "N" 12, "C" and "L" (distribution lists) 10; other 0.
int32_t ClassToFolderType(const std::string& Letter);
// Whether the account synchronises the kind of a class letter ("E"
// DoEvents, "T" DoTasks, "J" DoJournal, "N" DoNotes, "C"/"L" Contacts);
// True for any other letter.
bool IsClassEnabled(const TUserSetting& Setting, const std::string& Letter);

// The server's name of a type's default folder ("Events" ...); '' for an unknown type.
std::string ServerDefaultName(int32_t FolderType);
// The Outlook name of a type's default folder as last cached; '' for an
// unknown type or before the first cache.
std::string OutlookDefaultName(int32_t FolderType);
// Reads the names of the five default folders through the thread's
// namespace (9, 12, 13, 11, 10 in this order, each Name in UTF-8); an error
// is logged and leaves the names not yet read unchanged.
void CacheDefaultFolderNames();

// A first segment equal to the type's Outlook default name becomes the
// server name; the rest follows after a backslash when not empty. Other
// paths stay as they are.
void OutlookToServerPath(std::string& Path, int32_t FolderType);
// An empty path becomes the type's Outlook default name ('' for an unknown
// type); a first segment equal to the server name becomes the Outlook name.
void ServerToOutlookPath(std::string& Path, int32_t FolderType);

// ---- the account's IDs ---------------------------------------------------------------------------------
// EntryID := the account's key of the type (9 CalendarEntryID, 10
// ContactEntryID, 11 JournalEntryID, 12 NoteEntryID, 13 TaskEntryID); ''
// otherwise.
void GetFolderEntryID(const TUserSetting& Setting, int32_t FolderType, std::string& EntryID);
// StoreID := the store ID of that folder, opened through the thread's
// namespace; '' when there is no such folder (errors logged).
void GetFolderStoreID(const TUserSetting& Setting, int32_t FolderType, std::string& StoreID);

// ---- mapping ---------------------------------------------------------------------------------------------
// Maps the account's tree: opens the root (MAPIEntryID, MAPIStoreID), lists
// it when the list is empty, scans every folder below it and, when anything
// was added, re-arms the event handlers (FolderMapHooks().SetSuspended with
// False). False when the thread has no namespace or the root cannot be
// opened (logged "Could not get root folder").
bool MapAccountFolders(TUserSetting& Setting);
// Scans a Folders collection and everything below it, mapping each folder
// of a groupware type with the path Prefix + its name; mail and other
// folders are not mapped but searched. A folder that fails is logged and
// the scan goes on with the next. True when an entry was added.
bool MapSubFolders(TUserSetting& Setting, const platform::Variant& Folders, const std::string& Prefix);
// True when a new entry was listed: with an empty StoreID the store ID of
// the type's folder is taken; the folder is opened by its entry ID and gets
// its two sinks (and Owner) when it opens. For an entry ID already listed
// the entry takes Path (unless its path is empty) and the result is False;
// also False without a namespace or for an empty entry ID.
bool AddMappedFolder(TUserSetting& Setting, const std::string& Path, int32_t FolderType,
                     const std::string& StoreID, const std::string& EntryID);

// ---- lookups (entry pointers stay valid until the account is freed) ------------------------------------------
// The first entry whose FoldersSink is Sink (when given) or whose entry ID
// equals EntryID, in Setting's list or, with Setting nil, in every account
// in UserSettings order.
bool FindMappedFolder(const std::string& EntryID, TUserSetting* Setting, TFolderItem*& Item,
                      const platform::TObject* Sink = nullptr);
// The first entry of the account whose path equals Path.
bool FindFolderByPath(const std::string& Path, TUserSetting& Setting, TFolderItem*& Item);
// The entry whose ItemsSink is ItemsSink, over every account; Setting is its account.
bool FindFolderBySink(const platform::TObject* ItemsSink, TUserSetting*& Setting, TFolderItem*& Item);

// ---- folders for server paths ------------------------------------------------------------------------------
// Folder := the Outlook folder for an Outlook path of the type. Root, when
// not an object, becomes the account's folder of the type and is not
// changed otherwise. An empty path gives Root; a mapped path its folder;
// any other path the last folder that CreateFolderPath reaches. Root when
// the path cannot be followed. True when Folder holds an object.
bool GetFolderForPath(TUserSetting& Setting, platform::Variant& Root, int32_t FolderType, const std::string& Path,
                      platform::Variant& Folder);
// Walks Path's segments (trimmed, up to the first empty one) from the
// account's root, creating each missing folder with the type and mapping
// it; an existing folder of the type that is not mapped yet is mapped as
// found. The last folder reached, found or created; empty for a path
// without segments or on an error (logged).
platform::Variant CreateFolderPath(TUserSetting& Setting, const std::string& Path, int32_t FolderType);

// ---- items ------------------------------------------------------------------------------------------------
// List := one row per item of every mapped folder of the type (only the
// folder EntryIDFilter when not empty), read from the folders' contents
// tables through the thread's MAPI session; rows of a folder come only when
// all of them were read. True when at least one folder was read. Complete
// is False when a folder of the type could not be read (logged): the list
// then lacks that folder's items.
bool GetFolderTable(TUserSetting& Setting, int32_t FolderType, std::vector<TTableItem>& List,
                    const std::string& EntryIDFilter, bool& Complete);
bool GetFolderTable(TUserSetting& Setting, int32_t FolderType, std::vector<TTableItem>& List,
                    const std::string& EntryIDFilter = "");
// Item := the item of EntryID opened in the store of a mapped folder of the
// type (the first that has it); empty and False when none has.
bool GetOutlookItem(TUserSetting& Setting, const std::string& EntryID, int32_t FolderType, platform::Variant& Item);
// Path := the path of the mapped folder that holds Item (server naming with
// ServerNaming); '' when its folder is not mapped in the account.
void GetItemFolderPath(const platform::Variant& Item, TUserSetting& Setting, bool ServerNaming, std::string& Path);
// The folder type of an item's Class; 0 when it cannot be read.
int32_t GetItemFolderType(const platform::Variant& Item);

// The account's duplicate removal: for each kind it synchronises (calendar,
// tasks, notes, contacts, journal) the engine's RemoveDuplicateItems runs
// for every item of the mapped folders, adding to Count. True when any
// table was read; False with Count 0 on a thread that is not logged on.
bool RemoveAccountDuplicates(TUserSetting& Setting, int32_t& Count);

}  // namespace qz
