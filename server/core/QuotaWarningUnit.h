// The notice a mailbox or domain owner gets when the mailbox or domain nears
// its quota: a plain-text message from the postmaster of the primary domain,
// written into the temporary folder and handed to delivery (which deletes
// it). InitQuotaWarningUnit puts SendQuotaWarning into the SendQuotaWarning
// slot of CoreServiceHooks(); DoneQuotaWarningUnit empties it.
#pragma once

#include "base/StringUnit.h"

namespace qz {

struct TSMTPConnection;

// Sends the mailbox (Mailbox) or domain quota warning to the ";"-list
// Address. Conn, the delivery that found the quota near (nil allowed), gives
// the nesting depth. A notice that cannot be written is dropped silently.
void SendQuotaWarning(TSMTPConnection* Conn, const TShortString& Address, bool Mailbox);

void InitQuotaWarningUnit();
void DoneQuotaWarningUnit();

}  // namespace qz
