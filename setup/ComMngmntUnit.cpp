/*
 * Runs one named entry of a library and turns its result into a Boolean.
 */
#include "setup/ComMngmntUnit.h"

#include "platform/com/ComTypes.h"
#include "platform/dynlib/DynLib.h"

namespace qz {

namespace pf = qz::platform;

bool CallServerDllEntry(const std::string& FileName, const std::string& EntryName) {
  pf::HMODULE Library = pf::LoadLibrary(FileName);
  if (!Library) return false;
  bool Result = false;
  using TServerEntry = pf::HRESULT (*)();
  // Only 0 counts as success: S_FALSE, which is 1, gives False. The library is freed after the
  // call because the entry's code lives in it.
  if (auto Entry = reinterpret_cast<TServerEntry>(pf::GetProcAddress(Library, EntryName))) Result = Entry() == 0;
  pf::FreeLibrary(Library);
  return Result;
}

bool RegisterServerDll(const std::string& FileName) { return CallServerDllEntry(FileName, "DllRegisterServer"); }

bool UnregisterServerDll(const std::string& FileName) { return CallServerDllEntry(FileName, "DllUnregisterServer"); }

}  // namespace qz
