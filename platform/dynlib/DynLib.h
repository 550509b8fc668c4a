// Libraries bound at run time by name, the way the system loads its optional
// DLLs (iconv, the TLS libraries, the database library ...). A unit asks for a
// library by the name it knows ("libiconv.dll"); the name is looked up in one
// table of Linux equivalents (set up here, extended with MapLibraryName) and
// opened with dlopen. A bare name without an entry (no folder in it) is
// looked for as Windows does: in the running program's folder, the stand-in
// system folder (<QZ_ROOT>/Windows/System32), the current folder, and last
// through dlopen's own search; any other name is handed to dlopen as it
// stands. Tests can declare a library missing: loading it then fails as if
// no such file existed, whatever the table says.
//
// Built-in libraries are names bound to entry points inside this process
// (the stand-ins of "regex.dll", "iphlpapi.dll" and "advapi32.dll" with
// ChangeServiceConfig2A of the service control manager are set up here;
// tests may add their own). They are found before the table, obey the
// missing switch, and their handles need no FreeLibrary (it is harmless).
//
// Handles are never shared objects the caller must close twice: each
// successful LoadLibrary is balanced by one FreeLibrary (dlopen counts).
// A freed library stays mapped: our libraries bind to the loading process's
// own platform and leave hooks and registrations in it (a library whose
// DllRegisterServer ran), which must not point into unmapped code later.
// All routines are safe to call from several threads.
#pragma once

#include <map>
#include <string>

namespace qz::platform {

using HMODULE = void*;

constexpr unsigned ERROR_MOD_NOT_FOUND = 126;

// The loaded library, or nullptr when it is missing, marked missing, or
// cannot be opened. The caller owns one reference (release with FreeLibrary).
// A failed load sets the last error to ERROR_MOD_NOT_FOUND.
HMODULE LoadLibrary(const std::string& Name);
// The address of an exported function or variable; nullptr when the library
// has no such export (or Module is nullptr).
void* GetProcAddress(HMODULE Module, const std::string& Name);
// Drops one reference taken by LoadLibrary; nullptr is ignored.
void FreeLibrary(HMODULE Module);

// Binds the system's library name to a Linux shared object (file name for
// dlopen, e.g. "libc.so.6"); an empty LinuxName removes the entry.
void MapLibraryName(const std::string& Name, const std::string& LinuxName);
// The Linux file dlopen is given for Name (Name itself when it has no entry).
std::string MappedLibraryName(const std::string& Name);

// Binds Name to the given entry points (export name -> address), replacing
// any earlier built-in of that name; an empty table removes it. Handles given
// out for a replaced library stay valid and keep their old entries.
void RegisterBuiltInLibrary(const std::string& Name, const std::map<std::string, void*>& Entries);

// Test switch: while Missing is set, LoadLibrary(Name) fails. Names compare
// without regard to ASCII case, as Windows library names do.
void SetLibraryMissing(const std::string& Name, bool Missing);
// Clears every missing mark.
void ClearMissingLibraries();

}  // namespace qz::platform
