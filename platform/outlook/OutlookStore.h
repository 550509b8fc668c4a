// One Outlook message store kept in an SQLite database file (":memory:" for
// a store that lives only as long as the process): its folders and items
// with their properties, recipients, attachments, recurrence, exceptions and
// distribution-list members.
//
// IDs are what Outlook hands out as upper-case hexadecimal text. A new
// store's UID is random, except while QZ_NOW freezes the clock: then it is
// made from QZ_NOW and the file's path below QZ_ROOT, so that a repeated run
// gives the same IDs. The store
// ID is 4 zero bytes followed by the store's 16-byte UID; a folder's or an
// item's entry ID is the store ID followed by a 4-byte number (big-endian)
// that the store never hands out twice, also after a restart. Lookups accept
// either letter case.
//
// The store knows nothing of COM: callers (the object model) load an item
// record, change it in memory and save it back whole in one transaction.
// Failures raise ComError with a MAPI code (MAPI_E_NOT_FOUND for a missing
// folder or item, MAPI_E_CORRUPT_STORE / MAPI_E_NO_ACCESS when the file
// cannot be opened or written). A StoreFile is not safe for concurrent use;
// the model serialises every call.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/com/Variant.h"
#include "platform/outlook/Recurrence.h"

struct sqlite3;

namespace qz::platform::outlook {

struct CaseLess {
  bool operator()(const std::string& a, const std::string& b) const;
};
using PropMap = std::map<std::string, Variant, CaseLess>;

struct RecipientRecord {
  std::u16string Name;
  std::u16string Address;
  int Type = 1;  // olRequired
  int MeetingResponseStatus = 0;
  bool Resolved = false;
};

struct AttachmentRecord {
  int Type = 1;  // olByValue
  std::u16string FileName;
  std::u16string DisplayName;
  std::u16string PathName;  // by reference: the link target
  std::string Data;         // by value: the file's bytes
  int Position = 0;
  // An embedded item: its class, message class, properties and the entry ID
  // of the item it was made from ("" when none).
  int EmbeddedClass = 0;
  std::string EmbeddedMessageClass;
  std::string EmbeddedEntryID;
  PropMap EmbeddedProps;
};

struct ExceptionRecord {
  double OriginalDate = 0;  // date and time the occurrence had in the pattern
  bool Deleted = false;
  PropMap Props;            // the changed occurrence's own values (Start, End, Subject ...)
};

struct MemberRecord {
  std::u16string Name;
  std::u16string Address;
  std::u16string AddressType;
};

struct ItemRecord {
  uint32_t Number = 0;  // 0 until first saved
  uint32_t Folder = 0;
  int Class = 0;
  std::string MessageClass;
  double CreationTime = 0;
  double LastModificationTime = 0;
  PropMap Props;
  std::vector<RecipientRecord> Recipients;
  std::vector<AttachmentRecord> Attachments;
  bool Recurring = false;
  RecurrenceRule Rule;
  std::vector<ExceptionRecord> Exceptions;
  std::vector<MemberRecord> Members;
};

// The role a folder plays in its store.
constexpr int kRoleNone = 0;
constexpr int kRoleRoot = -1;        // the store's root (not shown by the object model)
constexpr int kRoleIpmSubtree = -2;  // the top of the information store
// Positive roles are the default-folder numbers (olFolderCalendar ...).

struct FolderRecord {
  uint32_t Number = 0;
  uint32_t Parent = 0;  // 0 for the root
  std::u16string Name;
  int DefaultItemType = 0;
  int Role = kRoleNone;
};

class StoreFile {
 public:
  // Opens the store at `path`; with `create` a missing file becomes a new
  // empty store (a root and a top folder named `topName`). Raises ComError
  // MAPI_E_NOT_FOUND when the file is missing and `create` is off, and
  // MAPI_E_CORRUPT_STORE when it is not a store.
  static std::unique_ptr<StoreFile> Open(const std::string& path, bool create, const std::u16string& topName);
  ~StoreFile();
  StoreFile(const StoreFile&) = delete;
  StoreFile& operator=(const StoreFile&) = delete;

  const std::string& Path() const { return FPath; }
  const std::string& UID() const { return FUid; }  // 32 upper-case hex digits
  std::string StoreID() const;
  std::string EntryIDOf(uint32_t number) const;
  // The number of an entry ID of this store (either letter case); False for
  // another store's ID or a malformed text.
  bool ParseEntryID(const std::string& entryId, uint32_t& number) const;
  // Whether `storeId` names this store (either letter case).
  bool IsStoreID(const std::string& storeId) const;

  uint32_t RootFolder() const { return FRoot; }
  uint32_t TopFolder() const { return FTop; }
  // The folder with a default-folder role; 0 when the store has none.
  uint32_t FolderByRole(int role);

  std::optional<FolderRecord> Folder(uint32_t number);
  // Sub-folders in creation order.
  std::vector<FolderRecord> Children(uint32_t parent);
  uint32_t AddFolder(uint32_t parent, const std::u16string& name, int defaultItemType, int role);
  void RenameFolder(uint32_t number, const std::u16string& name);
  void MoveFolder(uint32_t number, uint32_t newParent);
  // Removes the folder, its sub-folders and all their items for good.
  void DeleteFolderTree(uint32_t number);
  // Whether `number` is `ancestor` or lies below it.
  bool IsInside(uint32_t number, uint32_t ancestor);

  // Item numbers of a folder in creation order.
  std::vector<uint32_t> ItemsIn(uint32_t folder);
  size_t ItemCount(uint32_t folder);
  // Every item of the store whose series it is not part of (for the
  // tables that list a store's content).
  // Reads the record of an item (in one read transaction); False when the
  // store has no item of that number.
  bool LoadItem(uint32_t number, ItemRecord& out);
  // Calls f with the record of each item of a folder in creation order, all
  // read in one read transaction (one lock of the file for the whole folder).
  // With `onlyProps`, a record carries just those of its properties (letter
  // case ignored) and none of its recipients, attachments, recurrence,
  // exceptions or members: for tables that show a few columns of every item.
  void ForEachItem(uint32_t folder, const std::function<void(ItemRecord&)>& f,
                   const std::vector<std::string>* onlyProps = nullptr);
  // Writes the whole record in one transaction; a record without a number
  // gets a new one. `modified` becomes its LastModificationTime (and its
  // CreationTime when new).
  void SaveItem(ItemRecord& record, double modified);
  void DeleteItem(uint32_t number);
  // Moves an item into another folder under a new number; the new number.
  uint32_t MoveItem(uint32_t number, uint32_t folder);

  // The highest modification time handed out so far (so times rise
  // strictly even when the clock stands still).
  double LastTime();

  std::string Meta(const std::string& key);
  void SetMeta(const std::string& key, const std::string& value);

  // Runs `work` in one transaction of the file, so that its statements lock
  // the file once rather than once each: a write transaction (taken at
  // once) when `write`, else a read transaction. Inside a transaction that
  // is already open, `work` simply runs in it. What `work` raises rolls the
  // transaction back and is raised again.
  void InTransaction(bool write, const std::function<void()>& work);

 private:
  StoreFile() = default;
  uint32_t NextNumber();
  bool ReadItem(uint32_t number, ItemRecord& out);
  void Exec(const std::string& sql);
  void Begin();
  void Commit();
  void Rollback();

  sqlite3* FDb = nullptr;
  std::string FPath;
  std::string FUid;
  uint32_t FRoot = 0;
  uint32_t FTop = 0;
};

// Serialised form of a property map (for nested records kept in one column).
std::string EncodeProps(const PropMap& props);
PropMap DecodeProps(const std::string& text);

// The record exactly as LoadItem reads it back after SaveItem wrote
// `saved` (values in the kinds and forms the file keeps them in, exceptions
// in date order), made without reading the file.
ItemRecord StoredForm(const ItemRecord& saved);

}  // namespace qz::platform::outlook
