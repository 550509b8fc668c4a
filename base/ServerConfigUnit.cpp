/*
 * Holds the process-wide settings record and resets it by assigning a fresh one.
 */
#include "base/ServerConfigUnit.h"

namespace qz {

TServerConfig ServerConfig;

void ResetServerConfig() { ServerConfig = TServerConfig(); }

}  // namespace qz
