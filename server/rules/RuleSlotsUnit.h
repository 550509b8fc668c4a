// The rules, content filters and variables that local delivery, the account
// types and the list server reach through CoreServiceHooks(): filled at
// start-up, emptied at shut-down.
#pragma once

namespace qz {

void InitRuleSlotsUnit();
void DoneRuleSlotsUnit();

}  // namespace qz
