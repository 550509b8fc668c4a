// Extended MAPI access from entry IDs held as hexadecimal text (the form in
// which Outlook's object model gives them and gwo.cfg keeps them): a store
// found by the entry ID of its top-of-information-store folder, and a
// folder's contents table, so that a folder's item entry IDs come in one
// table query.
//
// Text form of an entry ID: the upper-case hexadecimal digits of its bytes,
// two per byte, most significant digit first.
#pragma once

#include <string>

#include "platform/outlook/ExtendedMapi.h"

namespace qz {

// The bytes of a hex text (either letter case). False, with Bin empty, for
// a text of odd length or with a character that is not a hex digit.
bool HexToBin(const std::string& Hex, std::string& Bin);
// Two upper-case hex digits per byte.
void BinToHex(const std::string& Bin, std::string& Hex);

// Walks the session's store table in order and opens each store; the first
// whose PR_IPM_SUBTREE_ENTRYID, as hex, equals RootIDHex exactly (so a root
// ID in lower case is not found) becomes Store, result True. A store that
// cannot be opened is skipped; any other failure ends the search with the
// result so far. Never raises.
bool OpenStoreByRootID(platform::outlook::IMAPISession* Session, const std::string& RootIDHex,
                       platform::ComPtr<platform::outlook::IMsgStore>& Store);

// Opens the folder of FolderIDHex in Store and its contents table; True when
// a table was obtained. Failures raise EOleException with the MAPI code
// (MAPI_E_INVALID_ENTRYID for a text HexToBin refuses).
bool OpenFolderContents(platform::outlook::IMsgStore* Store, const std::string& FolderIDHex,
                        platform::ComPtr<platform::outlook::IMAPIFolder>& Folder,
                        platform::ComPtr<platform::outlook::IMAPITable>& Table);

}  // namespace qz
