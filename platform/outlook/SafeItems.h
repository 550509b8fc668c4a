// The safe-item library: the COM classes ("Redemption.SafeMailItem" ...)
// the add-in creates by ProgID to reach Outlook items without the object
// model's security prompts.
//
// A safe item wraps an Outlook item (its Item property) and passes every
// member it does not have itself through to that item by late binding: the
// names it answers are its own plus whatever the wrapped item answers. Its
// own members are Item, Attachments (whose attachments show an embedded
// message), a mail's Sender and a distribution list's members by address;
// changes stay on the wrapped item until its Save. Beside the items:
// MAPIUtils reads and writes one MAPI property of an item, MAPITable runs a
// small SQL query (evaluated here, never handed to SQLite) over a folder's
// items, and RDOSession lists the profile's stores with their file paths.
//
// A property set through MAPIUtils lives in the item's record under its tag
// written "0xXXXXXXXX" (8 upper-case hex digits; a PT_STRING8 tag is kept as
// its PT_UNICODE twin), a name no object-model property can have, so it goes
// to the store and back with the item's other properties.
//
// Every failure is a ComError with the library's HRESULT (E_FAIL for a safe
// item used before its Item is set, E_INVALIDARG for a value of the wrong
// kind or a query the table cannot run, MAPI_E_NOT_FOUND for what is gone).
#pragma once

#include <vector>

#include "platform/com/ComRuntime.h"

namespace qz::platform::outlook {

// Registers every class of the library with the COM run time (idempotent: a
// second call replaces each factory with an equal one).
void RegisterSafeItemClasses();

// One class of the library: its ProgID, CLSID and the maker of a new object
// (one reference for the caller).
struct TSafeItemClass {
  const char* ProgId;
  CLSID Clsid;
  ComPtr<IUnknown> (*Create)();
};
// Every class of the library, in a fixed order (the table lives to the
// process's end).
const std::vector<TSafeItemClass>& SafeItemClasses();

// Makes every class of the library missing, or present again: CreateOleObject
// of its ProgIDs then fails as on a machine without the library.
void SetSafeItemLibraryMissing(bool missing);

// A new "Redemption.MAPITable" object (SafeItemsSql.cpp), one reference for
// the caller.
ComPtr<IDispatch> NewMAPITable();

}  // namespace qz::platform::outlook
