// The catalog account: an account (type 5) that answers request mails by
// sending files. Its definitions file (the account's CatalogFile, an XML
// text) holds CATALOG elements; each offers named items (a name mapped to a
// file) and, optionally, the files of a folder tree, optionally packed into
// a ZIP archive. The requests of one message ("GET catalog item
// [password]", "DIR catalog [folder]", "SENDTO address", each after the
// account's password when it has one) are answered by one multipart/mixed
// reply: a text part and one Base64 part per file.
//
// A requested name never leaves the catalog's folder: a name holding "..",
// or a sub-folder without Recursive, is not found. One message's requests
// attach at most MaxCatalogFiles files and MaxCatalogBytes bytes; a request
// past that is answered "Insufficient rights". A message that may not be
// answered automatically (IsAutoReplyAllowed) runs no request, and a reply
// address that IsReplyAddressAcceptable refuses gets no reply.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/StringUnit.h"
#include "base/XMLUnit.h"
#include "server/core/AccountUnit.h"

namespace qz {

struct TSMTPConnection;

// The most files and bytes the requests of one message attach.
inline constexpr int32_t MaxCatalogFiles = 20;
inline constexpr int64_t MaxCatalogBytes = int64_t{32} << 20;

// One CATALOG element of the definitions file.
struct TCatalogItem {
  TShortString Name;         // (255) compared without letter case
  TShortString Pass;         // (255) asked by GET when not empty
  bool PathEnabled = false;  // files of Path may be asked by name
  bool Recursive = false;    // names with sub-folders allowed
  bool Package = false;      // a name asked is sent as a ZIP of that folder
  TShortString Path;         // (255) the folder
  TShortString PackageName;  // (255) the file name shown for a package
  std::string Items;         // "name|file" lines separated by LF
};

// Item := the child elements of one CATALOG element, whose content X holds
// (cleared first; Booleans "true" in any case or "1").
void ReadCatalogItem(TXMLType& X, TCatalogItem& Item);

// The words of one request line: runs of blanks count as one, a text in
// double quotes is one word, the quotes go.
std::vector<std::string> CatalogRequestWords(const std::string& Line);

// Answers the requests of Conn's message to the catalog account Catalog
// reached as Recipient; always 1.
int32_t ProcessCatalogMessage(TSMTPConnection& Conn, TAccountRecord& Catalog, const TShortString& Recipient);

// Fills the ProcessCatalogMessage slot of CoreServiceHooks(); Done empties it.
void InitCatalogUnit();
void DoneCatalogUnit();

}  // namespace qz
