// Placeholder bodies; the checks replace them.
#include "server/antispam/AntiSpamChecksUnit.h"

namespace qz {

int32_t SpamPoints(double Value) { return static_cast<int32_t>(Value * 100); }
void SpamReasonText(uint16_t, TSMTPConnection*, TShortString& Text) { Text.clear(); }
uint8_t ClassifySpamScore(TSMTPConnection&) { return 0; }
bool IsAntiSpamEnabledFor(TSMTPConnection&, TAccountRecord*, bool, bool) { return true; }
bool CheckAddressOptIn(const TShortString&, TAccountRecord*) { return true; }
bool IsRosterContact(TAccountRecord&, const TShortString&) { return false; }
bool AddressBookSenderQualifies(TSMTPConnection&, const std::string&) { return true; }
bool HeuristicChecks(TSMTPConnection&, int32_t, int32_t, bool) { return false; }
void NormalizeSpamText(std::string&, bool) {}
bool AnyItemFound(const TStringArray&, const std::string&) { return false; }
bool CheckMessageHash(TSMTPConnection&) { return false; }
bool SenderChecks(TSMTPConnection&) { return false; }
bool SMTPCallback(const std::string&) { return true; }
bool LiveCheck(TSMTPConnection&) { return false; }
namespace test {
void SetSMTPCallbackPort(uint16_t) {}
}  // namespace test

}  // namespace qz
