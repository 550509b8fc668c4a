// The avast engine: the library "aswengin.dll" below AppFolder + "avast/".
// Every scan opens a work handle (avworkInitialize) and scans the file with
// avfilesScanReal; the engine reports through a progress callback (virus id,
// status 42056 for a password-protected archive) and asks a filter callback
// whether a file is to be scanned (not when flagged and above 16 MiB). The
// first scan of the process keeps its handle open until the engine is
// unloaded; every other scan closes its own.
//
// The entry points, all with the C calling convention:
//   int avworkInitialize(int, int, int, int, int, progress, filter, void* context, void** handle)
//   int avworkClose(void* handle)
//   int avworkCleanup(void)
//   int avfilesScanReal(void* handle, const char* file, int result[2], int flags)
//   int avscanGetVirusDetails(void* handle, int virus_id, char buffer[36])
//   int avscanGetVpsInformation(char buffer[23])
//   int avscanRepair(void* handle, const char* file, int virus_id, int mode, int* out)
//   progress: int (void* context, int virus_id, int status, int final, int* result, int* flag)
//   filter:   int (void* context, const char* file, int flag, long long size)
// and, taken but not called, avscanGetVirusID, avscanGetVirusCount,
// fsSetAvastDataPath and fsGetAvastDataPath.
#pragma once

#include <cstdint>
#include <string>

#include "server/antispam/AVPluginUnit.h"
#include "server/core/CoreServicesUnit.h"

namespace qz {

// The status the engine reports for a password-protected archive.
constexpr int32_t AvastPasswordStatus = 42056;
// Files above this size are passed over when the engine flags them.
constexpr int64_t AvastMaxFlaggedSize = 16777216;

// True when the library loaded with the entry points it is called through.
bool AvastLoad();
// Closes the kept handle, cleans up and frees the library.
void AvastUnload();
bool AvastLoaded();
// Findings bit avfPasswordProtected for a password-protected archive; that
// is infected ("Password Protected") only with PasswordProtectedIsVirus.
TAVEngineResult AvastScan(const std::string& FileName, std::string& VirusName, int32_t& Findings);
// True when the file was infected, repaired, and found clean afterwards.
bool AvastRepair(const std::string& FileName);
// Date, Version and Count from the engine's VPS information record.
bool AvastInfo(TAVEngineInfo& Info);

}  // namespace qz
