// Placeholder bodies; the antivirus check replaces them.
#include "server/antispam/AntiVirusUnit.h"

namespace qz {

bool CheckMessageViruses(TSMTPConnection*, const TShortString&, int32_t&, uint8_t) { return false; }
bool HasAttachmentFlags(const TSMTPConnection&, uint8_t) { return false; }
void InitAntiVirusUnit() {}
void DoneAntiVirusUnit() {}

}  // namespace qz
