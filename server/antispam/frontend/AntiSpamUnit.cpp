// Placeholder bodies; the front end replaces them.
#include "server/antispam/frontend/AntiSpamUnit.h"

namespace qz {

void CheckMessageSpam(TSMTPConnection&, TContentFilterRecord*& Rec) { Rec = nullptr; }
bool ApplySpamResult(TSMTPConnection&, uint8_t& ChallengeSent) {
  ChallengeSent = 0;
  return true;
}
bool AntiSpamAppliesToMessage(TSMTPConnection&) { return true; }
void InitAntiSpamUnit() {}
void DoneAntiSpamUnit() {}

}  // namespace qz
