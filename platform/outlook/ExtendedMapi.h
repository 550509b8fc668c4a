// Extended MAPI over the Outlook stand-in: sessions, message stores,
// folders, messages, contents tables and a one-entry-per-address address
// book, all reading the same stores as the object model (OutlookModel.h).
//
// A thread joins MAPI with MAPIInitialize (counted per thread, like
// CoInitializeEx) and logs on with MAPILogonEx to the model's profile; the
// object model's NameSpace.MAPIOBJECT hands out a session of its own
// (NewProfileSession) that needs no MAPIInitialize. Objects are handles: a
// store is its store ID, a folder or a message its store ID and number; each
// call takes the model's lock, and an object whose store or entry is gone
// answers MAPI_E_NOT_FOUND. After Logoff every call of the session and of
// the objects opened through it answers MAPI_E_CALL_FAILED.
//
// Entry IDs travel as their bytes (the hex text of the object model decoded):
// a store ID is 20 bytes, a folder's or a message's entry ID 24. The address
// book's entry IDs are our own: 4 zero bytes, the 16 bytes of
// kAddressBookProviderUID, then the SMTP address in UTF-8 (no terminator).
//
// Memory handed to callers (GetProps results, row sets) comes from
// MAPIAllocateBuffer: the caller frees property arrays with MAPIFreeBuffer
// and row sets with FreeProws. Texts asked for as PT_STRING8 come in the
// system code page (CP1252), as PT_UNICODE in UTF-16. A property the object
// lacks comes back as PT_ERROR holding MAPI_E_NOT_FOUND, and the call then
// answers MAPI_W_ERRORS_RETURNED. Objects count themselves in
// LiveComObjects; tests read the counters below and can inject faults.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>

#include "platform/com/ComObject.h"
#include "platform/win/Clock.h"

namespace qz::platform::outlook {

// ---- codes, types, tags, flags ----------------------------------------------------------------
constexpr HRESULT MAPI_W_ERRORS_RETURNED = HR(0x00040380);
constexpr HRESULT MAPI_E_INTERFACE_NOT_SUPPORTED = E_NOINTERFACE;

constexpr uint32_t PT_UNSPECIFIED = 0x0000;
constexpr uint32_t PT_LONG = 0x0003;
constexpr uint32_t PT_ERROR = 0x000A;
constexpr uint32_t PT_BOOLEAN = 0x000B;
constexpr uint32_t PT_STRING8 = 0x001E;
constexpr uint32_t PT_UNICODE = 0x001F;
constexpr uint32_t PT_SYSTIME = 0x0040;
constexpr uint32_t PT_BINARY = 0x0102;

constexpr uint32_t PROP_TYPE(uint32_t tag) { return tag & 0xFFFFu; }
constexpr uint32_t PROP_ID(uint32_t tag) { return tag >> 16; }
constexpr uint32_t PROP_TAG(uint32_t type, uint32_t id) { return (id << 16) | type; }
constexpr uint32_t CHANGE_PROP_TYPE(uint32_t tag, uint32_t type) { return (tag & 0xFFFF0000u) | type; }

constexpr uint32_t PR_MESSAGE_CLASS = 0x001A001E;
constexpr uint32_t PR_SUBJECT = 0x0037001E;
constexpr uint32_t PR_STORE_ENTRYID = 0x0FFB0102;
constexpr uint32_t PR_ENTRYID = 0x0FFF0102;
constexpr uint32_t PR_OBJECT_TYPE = 0x0FFE0003;
constexpr uint32_t PR_DISPLAY_NAME = 0x3001001E;
constexpr uint32_t PR_DISPLAY_NAME_W = 0x3001001F;
constexpr uint32_t PR_ADDRTYPE = 0x3002001E;
constexpr uint32_t PR_EMAIL_ADDRESS = 0x3003001E;
constexpr uint32_t PR_CREATION_TIME = 0x30070040;
constexpr uint32_t PR_LAST_MODIFICATION_TIME = 0x30080040;
constexpr uint32_t PR_DEFAULT_STORE = 0x3400000B;
constexpr uint32_t PR_IPM_SUBTREE_ENTRYID = 0x35E00102;

// Object types (PR_OBJECT_TYPE, OpenEntry's objType).
constexpr uint32_t MAPI_STORE = 1;
constexpr uint32_t MAPI_ADDRBOOK = 2;
constexpr uint32_t MAPI_FOLDER = 3;
constexpr uint32_t MAPI_MESSAGE = 5;
constexpr uint32_t MAPI_MAILUSER = 6;

// Flags (accepted where MAPI takes them; this stand-in never shows a dialog
// and its objects are read-only, so only MAPI_UNICODE and TBL_NOADVANCE
// change an answer).
constexpr uint32_t MAPI_MODIFY = 0x00000001;
constexpr uint32_t MAPI_LOGON_UI = 0x00000001;
constexpr uint32_t MAPI_NEW_SESSION = 0x00000002;
constexpr uint32_t MAPI_DEFERRED_ERRORS = 0x00000008;
constexpr uint32_t MAPI_BEST_ACCESS = 0x00000010;
constexpr uint32_t MAPI_EXTENDED = 0x00000020;
constexpr uint32_t MAPI_USE_DEFAULT = 0x00000040;
constexpr uint32_t MAPI_NO_MAIL = 0x00008000;
constexpr uint32_t MAPI_UNICODE = 0x80000000;
constexpr uint32_t MDB_NO_DIALOG = 0x00000001;
constexpr uint32_t AB_NO_DIALOG = 0x00000001;
constexpr uint32_t TBL_NOADVANCE = 0x00000001;

using BOOKMARK = uintptr_t;
constexpr BOOKMARK BOOKMARK_BEGINNING = 0;
constexpr BOOKMARK BOOKMARK_CURRENT = 1;
constexpr BOOKMARK BOOKMARK_END = 2;

// ---- structures -------------------------------------------------------------------------------------
// Arrays declared with one element are allocated for as many as cValues / cRows say.
struct ENTRYID {
  uint8_t abFlags[4];
  uint8_t ab[1];
};
using LPENTRYID = ENTRYID*;

struct SPropTagArray {
  uint32_t cValues;
  uint32_t aulPropTag[1];
};
constexpr size_t CbNewSPropTagArray(size_t n) {
  return offsetof(SPropTagArray, aulPropTag) + (n ? n : 1) * sizeof(uint32_t);
}

struct SBinary {
  uint32_t cb;
  uint8_t* lpb;
};

union PV {
  int16_t i;
  int32_t l;
  uint32_t ul;
  uint16_t b;  // 0 or 1
  double dbl;
  FILETIME ft;  // UTC
  char* lpszA;
  char16_t* lpszW;
  SBinary bin;
  HRESULT err;
  int32_t x;
};

struct SPropValue {
  uint32_t ulPropTag;
  uint32_t dwAlignPad;
  PV Value;
};

struct SRow {
  uint32_t ulAdrEntryPad;
  uint32_t cValues;
  SPropValue* lpProps;
};

struct SRowSet {
  uint32_t cRows;
  SRow aRow[1];
};
constexpr size_t CbNewSRowSet(size_t n) { return offsetof(SRowSet, aRow) + (n ? n : 1) * sizeof(SRow); }

// ---- memory -------------------------------------------------------------------------------------------
// A new buffer of `size` bytes in *out, freed by the caller with MAPIFreeBuffer;
// E_INVALIDARG when out is nullptr.
HRESULT MAPIAllocateBuffer(uint32_t size, void** out);
// A buffer freed together with `link` (a buffer from MAPIAllocateBuffer);
// E_INVALIDARG when link is not one.
HRESULT MAPIAllocateMore(uint32_t size, void* link, void** out);
// Frees a buffer and every buffer linked to it; S_OK for nullptr,
// E_INVALIDARG for a pointer MAPIAllocateBuffer did not give.
HRESULT MAPIFreeBuffer(void* buffer);
// Frees every row's properties, then the set; nothing for nullptr.
void FreeProws(SRowSet* rows);

struct MAPIBufferDeleter {
  void operator()(void* p) const { MAPIFreeBuffer(p); }
};
template <class T>
using MapiPtr = std::unique_ptr<T, MAPIBufferDeleter>;
struct RowSetDeleter {
  void operator()(SRowSet* rows) const { FreeProws(rows); }
};
using RowSetPtr = std::unique_ptr<SRowSet, RowSetDeleter>;

// A tag array holding `tags`, in a MAPI buffer the pointer owns.
MapiPtr<SPropTagArray> MakePropTagArray(std::initializer_list<uint32_t> tags);
// The value in props[0..count) with this tag (with a PT_UNSPECIFIED tag, the
// first of its property ID); nullptr when none. Points into `props`.
const SPropValue* PpropFindProp(const SPropValue* props, uint32_t count, uint32_t tag);

// ---- interfaces ---------------------------------------------------------------------------------------
extern const IID IID_IMAPISession;    // {00020300-0000-0000-C000-000000000046}
extern const IID IID_IMAPITable;      // {00020301-...}
extern const IID IID_IMAPIProp;       // {00020303-...}
extern const IID IID_IMsgStore;       // {00020306-...}
extern const IID IID_IMessage;        // {00020307-...}
extern const IID IID_IAddrBook;       // {00020309-...}
extern const IID IID_IMailUser;       // {0002030A-...}
extern const IID IID_IMAPIContainer;  // {0002030B-...}
extern const IID IID_IMAPIFolder;     // {0002030C-...}

// Rows of a table as they were when it was made; the columns are set by
// SetColumns (PR_ENTRYID until then), and a column a row lacks comes as
// PT_ERROR / MAPI_E_NOT_FOUND. A contents table answers MAPI_E_NOT_FOUND
// once its folder or store is gone.
class IMAPITable : public IUnknown {
 public:
  // E_INVALIDARG for nullptr or an empty array.
  virtual HRESULT SetColumns(const SPropTagArray* columns, uint32_t flags) = 0;
  // The number of rows in *count.
  virtual HRESULT GetRowCount(uint32_t flags, uint32_t* count) = 0;
  // Up to rowCount rows from the current position in *rows (the caller frees
  // them with FreeProws; 0 rows at the end); the position moves past them
  // unless flags hold TBL_NOADVANCE. E_INVALIDARG for a count below 1.
  virtual HRESULT QueryRows(int32_t rowCount, uint32_t flags, SRowSet** rows) = 0;
  // Moves rowCount rows from the bookmark, stopping at either end; the rows
  // actually moved in *rowsSought when given. E_INVALIDARG for another bookmark.
  virtual HRESULT SeekRow(BOOKMARK bookmark, int32_t rowCount, int32_t* rowsSought) = 0;
};

class IMAPIProp : public IUnknown {
 public:
  // One value per tag of `tags` (every property the object has when tags is
  // nullptr: texts as PT_UNICODE with MAPI_UNICODE in flags, else PT_STRING8)
  // in *props, a buffer the caller frees with MAPIFreeBuffer; *count values.
  // MAPI_W_ERRORS_RETURNED when some came as PT_ERROR.
  virtual HRESULT GetProps(const SPropTagArray* tags, uint32_t flags, uint32_t* count, SPropValue** props) = 0;
};

class IMAPIContainer : public IMAPIProp {
 public:
  // A new table with one row per item in the folder's order (PR_ENTRYID,
  // PR_STORE_ENTRYID, PR_OBJECT_TYPE, PR_MESSAGE_CLASS, PR_SUBJECT,
  // PR_CREATION_TIME, PR_LAST_MODIFICATION_TIME); the caller releases it.
  virtual HRESULT GetContentsTable(uint32_t flags, IMAPITable** table) = 0;
};

class IMAPIFolder : public IMAPIContainer {};

class IMessage : public IMAPIProp {};

class IMailUser : public IMAPIProp {};

class IMsgStore : public IMAPIProp {
 public:
  // A folder (MAPI_FOLDER, IMAPIFolder) or message (MAPI_MESSAGE, IMessage)
  // of this store, with the interface `iface` (its own when nullptr) in *out,
  // the type in *objType (when given); the root folder for an empty entry ID.
  // MAPI_E_INVALID_ENTRYID for an ID that is not 24 bytes with a zero
  // header, MAPI_E_NOT_FOUND for another store's entry or an unknown number,
  // MAPI_E_INTERFACE_NOT_SUPPORTED for an interface the object lacks.
  virtual HRESULT OpenEntry(uint32_t cbEntryID, const void* lpEntryID, const IID* iface, uint32_t flags,
                            uint32_t* objType, IUnknown** out) = 0;
};

class IAddrBook : public IMAPIProp {
 public:
  // The mail user (MAPI_MAILUSER, IMailUser) of an address-book entry ID:
  // PR_EMAIL_ADDRESS and PR_DISPLAY_NAME are its address, PR_ADDRTYPE "SMTP".
  // MAPI_E_INVALID_ENTRYID for a malformed ID or an empty address,
  // MAPI_E_NOT_FOUND for an ID of another provider.
  virtual HRESULT OpenEntry(uint32_t cbEntryID, const void* lpEntryID, const IID* iface, uint32_t flags,
                            uint32_t* objType, IUnknown** out) = 0;
};

class IMAPISession : public IUnknown {
 public:
  // A new table (the caller releases it) of the open stores in profile order:
  // PR_ENTRYID (the store ID), PR_DISPLAY_NAME (its top folder's name),
  // PR_DEFAULT_STORE, PR_OBJECT_TYPE, PR_IPM_SUBTREE_ENTRYID.
  virtual HRESULT GetMsgStoresTable(uint32_t flags, IMAPITable** table) = 0;
  // The store of a 20-byte store ID in *out (the caller releases it);
  // MAPI_E_INVALID_ENTRYID for a malformed ID, MAPI_E_NOT_FOUND for a store
  // not open in the profile, MAPI_E_INTERFACE_NOT_SUPPORTED for another iface.
  virtual HRESULT OpenMsgStore(uintptr_t uiParam, uint32_t cbEntryID, const void* lpEntryID, const IID* iface,
                               uint32_t flags, IMsgStore** out) = 0;
  // The address book in *out (the caller releases it).
  virtual HRESULT OpenAddressBook(uintptr_t uiParam, const IID* iface, uint32_t flags, IAddrBook** out) = 0;
  // Ends the session (S_OK, also when repeated).
  virtual HRESULT Logoff(uintptr_t uiParam, uint32_t flags, uint32_t reserved) = 0;
  // A folder or message of any open store, or an address-book entry, as the
  // OpenEntry of IMsgStore and IAddrBook hand them out and with their failures.
  virtual HRESULT OpenEntry(uint32_t cbEntryID, const void* lpEntryID, const IID* iface, uint32_t flags,
                            uint32_t* objType, IUnknown** out) = 0;
};

// Every out-pointer of type IUnknown** receives the interface asked for (the
// object's own when none was), to be cast to it with static_cast.

// ---- entry points ----------------------------------------------------------------------------------
// Joins the calling thread (S_OK; each call is balanced by one MAPIUninitialize).
HRESULT MAPIInitialize(void* init);
// Drops one of the calling thread's counts; nothing when it has none.
void MAPIUninitialize();
// A new session over the model's profile in *session (the caller releases
// it); profile name and password are not checked. MAPI_E_NOT_INITIALIZED on
// a thread without MAPIInitialize, MAPI_E_LOGON_FAILED when the profile
// cannot be loaded.
HRESULT MAPILogonEx(uintptr_t uiParam, const char* profile, const char* password, uint32_t flags,
                    IMAPISession** session);
// The session the object model hands out (NameSpace.MAPIOBJECT): an
// IMAPISession as IUnknown, usable without MAPIInitialize.
ComPtr<IUnknown> NewProfileSession();

// ---- address-book entry IDs ------------------------------------------------------------------------
extern const uint8_t kAddressBookProviderUID[16];
// The entry ID of an SMTP address (bytes).
std::string AddressBookEntryID(const std::string& smtpAddress);
// The address of one of our address-book entry IDs; False for any other bytes.
bool ParseAddressBookEntryID(const std::string& entryId, std::string& smtpAddress);

// ---- mail users set by tests (until cleared) ------------------------------------------------------------
// The address book opens this entry ID (any bytes) as a mail user whose
// PR_EMAIL_ADDRESS and PR_DISPLAY_NAME are emailAddress.
void SetMailUser(const std::string& entryId, const std::string& emailAddress);
void ClearMailUsers();

// ---- counters for tests ------------------------------------------------------------------------------
// The calling thread's MAPIInitialize count.
int MAPIInitializeCount();
// The sum of every thread's counts (a thread that ends keeps its share).
int64_t MAPIInitializedTotal();
// Session objects alive (logged off or not).
int64_t LiveMAPISessions();
// Buffers from MAPIAllocateBuffer and MAPIAllocateMore not yet freed.
int64_t OutstandingMAPIBuffers();

// ---- faults for tests (until cleared) ----------------------------------------------------------------
// MAPIInitialize answers hr and takes no count (S_OK switches it off).
void SetMAPIInitializeFault(HRESULT hr);
// MAPILogonEx answers hr (S_OK switches it off).
void SetMAPILogonFault(HRESULT hr);
// OpenMsgStore of the store with this ID (hex, either case) answers hr.
void SetOpenMsgStoreFault(const std::string& storeIdHex, HRESULT hr);
// GetContentsTable of the folder with this entry ID (hex, either case) answers hr.
void SetContentsTableFault(const std::string& folderEntryIdHex, HRESULT hr);
void ClearMAPIFaults();

}  // namespace qz::platform::outlook
