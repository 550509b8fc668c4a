/*
 * Holds one settings record, built on first use and reset in place.
 */
#include "server/core/AntiSpamSettingsUnit.h"

namespace qz {

TAntiSpamSettings& AntiSpamSettings() {
  static TAntiSpamSettings Settings;
  return Settings;
}

void ResetAntiSpamSettings() { AntiSpamSettings() = TAntiSpamSettings(); }

}  // namespace qz
