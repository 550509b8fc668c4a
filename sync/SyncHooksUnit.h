// The one place that connects the synchronisation's units through the hook
// slots the lower units declare (settings, session, thread logon, folder
// map): the settings load and save then make each account's index and
// queue, its store and folders, and its folder map with live event sinks.
// The add-in's start-up calls InstallSyncHooks before the first settings
// load; tests call it in their set-up.
#pragma once

namespace qz {

// Fills every hook slot whose unit is built (idempotent).
void InstallSyncHooks();

}  // namespace qz
