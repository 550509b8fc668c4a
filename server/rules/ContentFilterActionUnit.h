// The actions of the process-wide content-filter list on a message in
// delivery, and the header edits that filters and rules share.
#pragma once

#include <string>

#include "base/StringUnit.h"
#include "server/core/SMTPUnit.h"
#include "server/rules/ContentFilterUnit.h"

namespace qz {

// Runs every active filter of the process-wide list whose conditions match
// Conn's message, in order, and performs its actions; stops after a matching
// filter without ContinueProcessing. Answers the reject flag; ResponseText
// and UseSMTPMessage tell the reply. State, when given, is used (its scan
// keys are cleared at the end); else a record collecting the keys of the
// whole list is made here.
bool ApplyContentFilters(TSMTPConnection& Conn, TShortString& ResponseText, bool& UseSMTPMessage,
                         TContentFilterRecord* State);
// Applies the header edits Edits (lines "0Name: value" set, "1Name" delete)
// to Conn's message file. False, with the later edits not made, when the
// header block is too large to edit (THeaderEdit::HeaderTooLarge): the
// caller must not let the message pass as if edited. A copy that cannot be
// written skips that edit and answers True.
bool ModifyMessageHeaders(TSMTPConnection& Conn, const std::string& Edits, bool DeleteOldFirst);

// For tests: when set, the append action calls it with the file's name
// after it wrote its line and before the mailbox totals hold the change.
extern void (*FilterAppendHook)(const std::string& FileName);

}  // namespace qz
