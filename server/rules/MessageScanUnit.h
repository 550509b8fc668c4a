// One pass over a message file that answers every body, attachment-name and
// word condition of a rule file or filter list at once: the MIME structure is
// walked (nested multiparts and attached messages included), each decoded
// body line and each attachment name is tested against the scan keys of
// TContentFilterRecord, and the words of the text parts go to its word list.
//
// A positive key's result becomes #1 at its first hit, a negative key's #0
// at its first miss, and #2 when its test could not be run (a regular
// expression over its limits): such a key answers False. Attachments are
// the parts with a file name (RFC 2231 and RFC 2047 forms decoded) and the
// uuencoded blocks inside other parts; body lines are the decoded lines of
// every part without a name, and the words come from its text parts. A
// text part that names no charset but holds 8-bit bytes marks the word
// list Raw8Bit.
//
// Every part's header is read and every attachment name tested, at any
// depth (the walk keeps its open multiparts on a stack, not in recursion).
// Parts nested 64 levels deep or more are not decoded: their lines meet no
// body key, give no words and count in no part count; only a uuencoded
// block in a body without transfer encoding still names an attachment.
// The walk ends early once no further line can change a result (no words
// wanted, no strip or rename keys), so the part counts then cover the
// parts read.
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
