#include "server/rules/MessageScanUnit.h"

namespace qz {

void ScanMessageConditions(TSMTPConnection&, TContentFilterRecord& State) { State.Scanned = true; }

}  // namespace qz
