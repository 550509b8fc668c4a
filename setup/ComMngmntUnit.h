// Registering and unregistering a COM in-process server library the way
// regsvr32 does: the library is loaded by its file name, its registration
// entry is called, and the library is freed again. COM is neither
// initialised nor uninitialised here; a library that needs it does so itself.
#pragma once

#include <string>

namespace qz {

// Loads the library FileName, calls its export EntryName (no arguments,
// returns an HRESULT) and frees the library. True exactly when the entry
// returned S_OK; False, with no message, when the library cannot be loaded,
// has no such export, or the entry returned anything else.
bool CallServerDllEntry(const std::string& FileName, const std::string& EntryName);
// CallServerDllEntry with "DllRegisterServer".
bool RegisterServerDll(const std::string& FileName);
// CallServerDllEntry with "DllUnregisterServer".
bool UnregisterServerDll(const std::string& FileName);

}  // namespace qz
