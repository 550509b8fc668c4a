// Ending running programs by their executable's name, as the installer does
// before it replaces the add-in under a running Outlook. Processes are found
// through the process-status library ("psapi.dll", bound at run time) and
// ended with all access rights after "SeDebugPrivilege" is enabled.
#pragma once

#include <cstdint>
#include <string>

namespace qz {

// Loads "psapi.dll" and binds its four calls on the first success; True
// while the library is loaded. A failed load is tried again at the next call.
bool LoadProcessApi();
// Ends the process with exit code 0. False when it cannot be opened (not
// listed, already gone), else whether the termination succeeded.
bool KillProcess(uint32_t ProcessId);
// Ends every process whose main module is named ExeName (letter case aside;
// ".exe" is added to a name without an extension), however many processes
// run, except this program itself. True when at least one matched and every
// match was ended; False when none matched, the library cannot be loaded or
// the processes cannot be listed.
bool KillProcessesByName(const std::string& ExeName);

}  // namespace qz
