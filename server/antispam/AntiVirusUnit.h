// The antivirus front end: the attachment walk of a message (MIME parts and
// uuencoded blocks saved into a folder), the scan of every item with the
// engine plug-ins and the external scanners, the removal of infected
// attachments, copies of infected messages and the virus reports.
#pragma once

#include <cstdint>
#include <string>

#include "base/StringUnit.h"
#include "base/StructureUnit.h"
#include "server/core/CoreServicesUnit.h"

namespace qz {

struct TSMTPConnection;

// ---- the attachment walk and the cleaning of a message ----
// Saves the attachments of the message file FileName into Folder, one
// TAttachmentObject per item in Items (Mode 0 attachments, 1 these and the
// whole message, 2 the whole message only; Overwrite: a file of the same
// name is replaced; NamesOnly: items are recorded, nothing is written).
// Every item's Size is its file's size. Items get names of the message but
// their files never leave Folder: a name loses "/", "\", control
// characters and :*?"<>|, one left empty (or "." or "..") is made up, and a
// path is cut to 255 keeping its extension. A walk stopped by its cap of 201
// items with parts left, or by multiparts nested deeper than 64, adds the
// whole message as one more item (Kind 1, not Extracted), as Mode 1 does.
// Never raises.
void CollectAttachments(const TShortString& FileName, const TShortString& Folder, TObjectCollection& Items,
                        uint8_t Mode, bool Overwrite, bool NamesOnly);
// CollectAttachments that tells how the walk ended: False when the message
// could not be opened, an item's file could not be written or an exception
// ended the walk (what was found so far stays in Items); then the items do
// not cover the whole message.
bool WalkAttachments(const TShortString& FileName, const TShortString& Folder, TObjectCollection& Items,
                     uint8_t Mode, bool Overwrite, bool NamesOnly);
// Rewrites the message files of Items without their selected parts (Status
// 2; All: every named attachment); with Rename the parts are renamed after
// Pattern instead. A removed part becomes a warning text part, or the
// repaired file when the engine repaired it; a selected uuencoded block is
// dropped through its "end" line (renamed with a Pattern). Each file is
// written as a copy beside it that then replaces it, so a failure leaves
// the original whole. False when nothing was done, a file could not be
// rewritten or (unless All) an item's name was not found in its file.
bool CleanInfectedMessage(TObjectCollection& Items, bool Rename, bool All, const TShortString& Pattern);
// Names := the attachment names of Conn's message joined with ", ".
void GetAttachmentNames(TSMTPConnection* Conn, std::string& Names);

// ---- the check ----
// True when the message holds a virus that was not removed.
bool CheckMessageViruses(TSMTPConnection* Conn, const TShortString& FileName, int32_t& Flags, uint8_t LogService);
bool HasAttachmentFlags(const TSMTPConnection& Conn, uint8_t Mask);

// The start-up table's entries.
void InitAntiVirusUnit();
void DoneAntiVirusUnit();

}  // namespace qz
