// Libraries bound at run time by name, the way the system loads its optional
// DLLs (iconv, the TLS libraries, the database library ...). A unit asks for a
// library by the name it knows ("libiconv.dll"); the name is looked up in one
// table of Linux equivalents (set up here, extended with MapLibraryName) and
// opened with dlopen. A name without an entry is handed to dlopen as it
// stands. Tests can declare a library missing: loading it then fails as if
// no such file existed, whatever the table says.
//
// Handles are never shared objects the caller must close twice: each
// successful LoadLibrary is balanced by one FreeLibrary (dlopen counts).
// All routines are safe to call from several threads.
#pragma once

#include <string>

namespace qz::platform {

using HMODULE = void*;

// The loaded library, or nullptr when it is missing, marked missing, or
// cannot be opened. The caller owns one reference (release with FreeLibrary).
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

// Test switch: while Missing is set, LoadLibrary(Name) fails. Names compare
// without regard to ASCII case, as Windows library names do.
void SetLibraryMissing(const std::string& Name, bool Missing);
// Clears every missing mark.
void ClearMissingLibraries();

}  // namespace qz::platform
