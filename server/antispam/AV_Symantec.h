// The Symantec scan-engine client: the library "symcsapi.dll" below
// AppFolder + "symcsapi/", which hands files to a scan server (by default
// "server:127.0.0.1:1344"; the trimmed text of AppFolder +
// "symcsapi/symcsapi.dat" replaces it when that file exists). Each scan
// starts a client, scans with the policy "ScanOnly:1" and reads the first
// problem of an infected result as the virus name.
//
// The entry points, all with the C calling convention:
//   int ScanClientStartUp(void** client, const char* server)
//   int ScanClientShutDown(void* client)
//   int ScanClientScanFile(void* client, const char* local, const char* remote, int flags,
//                          const char* policy, void** result)
//       0 clean, -1 or -3 infected (with a result); anything else fails
//   int ScanResultGetNumProblems(void* result, int* count)
//   int ScanResultGetProblem(void* result, int index, int attribute, char* buffer, int* length)
//   int ScanResultsFree(void* result)
#pragma once

#include <cstdint>
#include <string>

#include "server/antispam/AVPluginUnit.h"

namespace qz {

// The scan server's address as the client library takes it.
extern std::string SymantecServer;

bool SymantecLoad();
void SymantecUnload();
bool SymantecLoaded();
TAVEngineResult SymantecScan(const std::string& FileName, std::string& VirusName, int32_t& Findings);

}  // namespace qz
