// Placeholder bodies; the attachment walk replaces them.
#include "server/antispam/AntiVirusUnit.h"

namespace qz {

void CollectAttachments(const TShortString&, const TShortString&, TObjectCollection&, uint8_t, bool, bool) {}
bool CleanInfectedMessage(TObjectCollection&, bool, bool, const TShortString&) { return false; }
void GetAttachmentNames(TSMTPConnection*, std::string& Names) { Names.clear(); }

}  // namespace qz
