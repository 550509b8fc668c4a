// The DKAV engine: the library "DKAV.dll" in AppFolder. DKAV_Init must
// answer True for the engine to count as loaded; each scan hands the file
// name in a zero-filled buffer of 1025 bytes (a longer path fails) and
// reads a status (1 or 3 infected, 4 password-protected archive, else
// clean) and a virus name from a buffer of the same size.
//
// The entry points, all with the C calling convention (int as Boolean):
//   int DKAV_Init(void)
//   int DKAV_ScanFile(char file[1025], int* status, char name[1025])
//   int DKAV_ReloadDatabase(void)   (taken, not called)
#pragma once

#include <cstdint>
#include <string>

#include "server/antispam/AVPluginUnit.h"

namespace qz {

constexpr size_t DKAVBufferSize = 1025;

bool DKAVLoad();
void DKAVUnload();
bool DKAVLoaded();
// Findings bit avfPasswordProtected for status 4; that is infected
// ("Password Protected") only with PasswordProtectedIsVirus.
TAVEngineResult DKAVScan(const std::string& FileName, std::string& VirusName, int32_t& Findings);

}  // namespace qz
