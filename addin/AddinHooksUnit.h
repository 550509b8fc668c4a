// The one place where the add-in shell fills the slots the synchronisation
// leaves for it (the language file of the start-up, ...). The add-in's
// start-up calls InstallAddinHooks after InstallSyncHooks; so do the host
// program and the tests that load settings with the language file.
#pragma once

namespace qz {

// Fills every slot whose add-in unit is built (idempotent).
void InstallAddinHooks();

}  // namespace qz
