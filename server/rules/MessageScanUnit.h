// One pass over a message file that answers every body, attachment-name and
// word condition of a rule file or filter list at once: the MIME structure is
// walked (nested multiparts and attached messages included), each decoded
// body line and each attachment name is tested against the scan keys of
// TContentFilterRecord, and the words of the text parts go to its word list.
#pragma once

#include "server/core/SMTPUnit.h"
#include "server/rules/ContentFilterUnit.h"

namespace qz {

// Scans Conn's message once for State (nothing when State.Scanned): builds
// the scan keys unless State.KeysGiven, then sets each key's result
// character. Attachments named by matched strip and rename conditions are
// removed or renamed after the walk.
void ScanMessageConditions(TSMTPConnection& Conn, TContentFilterRecord& State);

}  // namespace qz
