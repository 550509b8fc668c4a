// The antivirus engine plug-ins: the avast and Symantec client libraries,
// the DKAV library and the AVG daemon. The dispatcher loads the engines the
// server settings switch on, routes each scan to them in a fixed order (the
// first that finds something ends it), asks for engine information and
// unloads them.
//
// The engine libraries are loaded by full path below AppFolder (the server's
// program folder): "avast/aswengin.dll", "symcsapi/symcsapi.dll" and
// "DKAV.dll"; with an empty AppFolder none is loaded (logged). Every engine
// that is switched on and cannot scan a file (not loaded, a failing call, an
// exception, no whole daemon reply) makes the scan a failure, never a clean
// result: its cause goes to the error log (service 12) and the scan's
// Findings get avfScanFailed when no other engine found a virus.
//
// Loading and unloading run under the dispatcher's lock; scans and
// information requests run side by side (unloading is for the shut-down,
// after the scanning threads ended).
#pragma once

#include <cstdint>
#include <string>

#include "server/core/CoreServicesUnit.h"

namespace qz {

// Findings of a scan.
constexpr int32_t avfInfected = 1;
constexpr int32_t avfPasswordProtected = 2;
// An engine that is switched on could not scan the file (not loaded, a
// failing call, no whole reply); set only when no engine found a virus.
constexpr int32_t avfScanFailed = 0x100;

// Loads every engine switched on (avast, Symantec, AVG, DKAV); True when at
// least one loaded. Once per process until UnloadAVEngines.
bool LoadAVEngines();
void UnloadAVEngines();
// True when an engine reports FileName infected (VirusName, Findings).
bool ScanFileWithEngine(const std::string& FileName, std::string& VirusName, int32_t& Findings);
// avast only: True when the file was repaired.
bool RepairFileWithEngine(const std::string& FileName);
// False when no engine loads.
bool GetAVEngineInfo(TAVEngineInfo& Info);
void LockAVEngines();
void UnlockAVEngines();

// ---- shared by the engine units ----
// What one engine made of a file.
enum class TAVEngineResult { Clean, Infected, Failed };
// Logs "Antivirus - <Engine>: <Cause>" to the error log (service 12).
void LogAVEngineFailure(const std::string& Engine, const std::string& Cause);
// Loads AppFolder + RelativePath; nullptr when AppFolder is empty or the
// library cannot be loaded (both logged through LogAPIError).
void* LoadAVEngineLibrary(const std::string& RelativePath);

}  // namespace qz
