// The one entry through which a message reaches a local account: the
// dispatcher guards the nesting depth, counts the message for the
// recipient, notices the antivirus-update address and runs the routine of
// the account's type. Beside it the filter/route accounts (type 4), which
// test a message and pass it on, and the URL hook of executable accounts and
// content filters.
//
// Account types whose routines live above the core (mailing lists, list
// server, catalog) are reached through CoreServiceHooks(); the rules'
// filter-file test, stored conditions, filter programs and variables too.
// InitAccountDispatchUnit fills the DeliverToAccount, SendAsInstantMessage,
// SendAsSMS and CallURLHook slots; DoneAccountDispatchUnit empties them.
#pragma once

#include <cstdint>
#include <string>

#include "base/StringUnit.h"
#include "server/core/AccountUnit.h"
#include "server/core/SMTPUnit.h"

namespace qz {

// The most nested dispatches of one message: at this depth a delivery gives
// False, logged.
inline constexpr uint16_t MaxDispatchDepth = 32;

// Delivers Conn's message to the local Account reached as Address; Index:
// the recipient's index in Recipients, -1 for forwards, copies and defaults.
// The AND of what the account's routine gives (lists and the catalog
// included); False at the depth limit.
bool DeliverToAccount(TSMTPConnection& Conn, TAccountRecord& Account, const TShortString& Address, int32_t Index);
// Filter/route account: tests the message and routes a passing one. The
// routed delivery's result; True when the verdict drops the message (no
// failure); False when the filter file's path is too long or the route
// mode 1 destination is refused.
bool ProcessFilterAccount(TSMTPConnection& Conn, TAccountRecord& Account, const TShortString& Address);
// Fetches URL with its message variables expanded (values URL-encoded); True
// when an answer of status 200 was fetched (its file is deleted at once).
bool CallURLHook(TSMTPConnection& Conn, const std::string& URL, bool NoIncludes);
// Route mode 1: Result := the local part of the first address of the
// decoded To header ToHeader + "@" + Domain. False (Result '') when that
// local part is empty or holds ";", ",", "<", ">", a blank or a control
// byte: it would add recipients.
bool RouteToHeaderUser(const std::string& ToHeader, const std::string& Domain, std::string& Result);

void InitAccountDispatchUnit();
void DoneAccountDispatchUnit();

}  // namespace qz
