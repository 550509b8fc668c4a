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
void CollectAttachments(const TShortString& FileName, const TShortString& Folder, TObjectCollection& Items,
                        uint8_t Mode, bool Overwrite, bool NamesOnly);
// Rewrites the message files of Items without their selected parts (Status
// 2; All: every named attachment); with Rename the parts are renamed after
// Pattern instead. False when nothing was done.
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
