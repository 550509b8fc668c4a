// Placeholder bodies; the engine dispatcher replaces them.
#include "server/antispam/AVPluginUnit.h"

namespace qz {

bool LoadAVEngines() { return false; }
void UnloadAVEngines() {}
bool ScanFileWithEngine(const std::string&, std::string& VirusName, int32_t& Findings) {
  VirusName.clear();
  Findings = 0;
  return false;
}
bool RepairFileWithEngine(const std::string&) { return false; }
bool GetAVEngineInfo(TAVEngineInfo& Info) {
  Info = TAVEngineInfo();
  return false;
}
void LockAVEngines() {}
void UnlockAVEngines() {}

}  // namespace qz
