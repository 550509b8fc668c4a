/*
 * Starts and stops the server's units from one constant table of routine pairs. Start-up calls the
 * first routine of each row from top to bottom, and shut-down calls the second from bottom to top,
 * so a single row order settles both directions. No progress is recorded: each call runs through
 * the whole table, whatever was started before.
 */
#include "server/ServerStartupUnit.h"

#include <cstddef>
#include <iterator>

#include "base/DNSQueryUnit.h"
#include "base/GlobalLockUnit.h"
#include "base/RegEx.h"
#include "base/ServerLogUnit.h"
#include "base/SocketsUnit.h"
#include "server/antispam/AntiVirusUnit.h"
#include "server/antispam/DNSCheckUnit.h"
#include "server/antispam/SpamAssassinUnit.h"
#include "server/antispam/frontend/AntiSpamUnit.h"
#include "server/console/FastCGI.h"
#include "server/core/AccountDispatchUnit.h"
#include "server/core/AutoResponderUnit.h"
#include "server/core/CatalogUnit.h"
#include "server/core/DBConnectionTable.h"
#include "server/core/DomainUnit.h"
#include "server/core/ListServerUnit.h"
#include "server/core/LocalDeliveryUnit.h"
#include "server/core/MailingListProcessUnit.h"
#include "server/core/QuotaWarningUnit.h"
#include "server/rules/ContentFilterUnit.h"
#include "server/rules/PatternUnit.h"
#include "server/rules/RuleSlotsUnit.h"
#include "server/rules/SystemVariableUnit.h"
#include "server/services/ServicesStartupUnit.h"

namespace qz {
namespace {

// One row of the table. Both pointers are called without a null test, so a unit with nothing to do
// on one side still needs an empty routine there.
struct TServerUnit {
  void (*Init)();
  void (*Done)();
};

// InitGlobalLocks takes a flag, while the table holds routines without parameters; these two
// wrappers supply the flag.
void InitLocks() { InitGlobalLocks(true); }
void DoneLocks() { InitGlobalLocks(false); }

// The units in start-up order; shut-down walks the table backwards. A server
// unit adds its Init and Done routines after the units it stands on.
constexpr TServerUnit kServerUnits[] = {
    {InitLocks, DoneLocks},
    {InitServerLog, DoneServerLog},
    {InitSocketsUnit, DoneSocketsUnit},
    {InitDNSQueryUnit, DoneDNSQueryUnit},
    {InitRegEx, DoneRegEx},
    {InitDomainUnit, DoneDomainUnit},
    {InitPatternUnit, DonePatternUnit},
    {InitDBConnectionTable, DoneDBConnectionTable},
    {InitQuotaWarningUnit, DoneQuotaWarningUnit},
    {InitSystemVariableUnit, DoneSystemVariableUnit},
    {InitDNSCheckUnit, DoneDNSCheckUnit},
    {InitContentFilterUnit, DoneContentFilterUnit},
    {InitRuleSlotsUnit, DoneRuleSlotsUnit},
    {InitLocalDeliveryUnit, DoneLocalDeliveryUnit},
    {InitAccountDispatchUnit, DoneAccountDispatchUnit},
    {InitAutoResponderUnit, DoneAutoResponderUnit},
    {InitCatalogUnit, DoneCatalogUnit},
    {InitMailingListProcessUnit, DoneMailingListProcessUnit},
    {InitListServerUnit, DoneListServerUnit},
    {InitSpamAssassinUnit, DoneSpamAssassinUnit},
    {InitAntiVirusUnit, DoneAntiVirusUnit},
    {InitAntiSpamUnit, DoneAntiSpamUnit},
    {InitServicesUnit, DoneServicesUnit},
    {InitFastCGI, DoneFastCGI},
};

}  // namespace

// A unit may use in its Init routine what the rows above it have set up, so moving a row up can
// break it.
void InitServerUnits() {
  for (const TServerUnit& Unit : kServerUnits) Unit.Init();
}

void DoneServerUnits() {
  // The index is unsigned, so the loop counts from the size down to 1 and subtracts one on access;
  // a test for i >= 0 would never end it. With 24 rows it visits 23 down to 0, from DoneFastCGI to
  // DoneLocks.
  for (size_t i = std::size(kServerUnits); i > 0; --i) kServerUnits[i - 1].Done();
}

}  // namespace qz
