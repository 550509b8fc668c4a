// The rule files of the server, of each local domain and of each account,
// run on every message delivered locally. A rule file holds rule lines
// (BWUnit); the first matching rule without "continue" ends the run. A
// matching rule's action and flag items set the message's result or, at
// domain and account level, per-recipient results in Conn.Attributes. A
// bypass list per level can undo a rejection or deletion. A line with a flag
// item starting with "X" is switched off.
#pragma once

#include <cstdint>
#include <string>

#include "base/StringUnit.h"
#include "server/core/AccountUnit.h"
#include "server/core/SMTPUnit.h"

namespace qz {

// Runs the server's rules (when enabled), then for each local recipient its
// domain's rules (once per domain and message) and its account's rules.
// False when a rule stopped the message; Title receives the T= texts of
// matched server rules.
bool ApplyMessageRules(TSMTPConnection& Conn, TShortString& Title);
// The rules of local Domain for the recipient at Index (True at once for a
// domain that is not local).
bool ApplyDomainRules(TSMTPConnection& Conn, const TShortString& Domain, const TShortString& BypassFile,
                      int32_t Index);
// The rules of Account for the recipient at Index; True at once without a
// rule set or a rule file.
bool ApplyAccountRules(TSMTPConnection& Conn, const TAccountRecord& Account, const TShortString& Domain,
                       const TShortString& BypassFile, int32_t Index);
// One rule file at server level; Title, when given, receives T= texts.
bool ApplyRuleFile(TSMTPConnection& Conn, const TShortString& FileName, const TShortString& BypassFile,
                   TShortString* Title);

}  // namespace qz
