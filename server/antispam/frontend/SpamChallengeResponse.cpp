// Placeholder bodies; the challenge-response replaces them.
#include "server/antispam/frontend/SpamChallengeResponse.h"

namespace qz {

bool ChallengeCheck(TSMTPConnection&, bool& Decided, bool, bool* ChallengeSent, bool, bool) {
  Decided = false;
  if (ChallengeSent) *ChallengeSent = false;
  return true;
}
bool RecipientUsesChallenge(const TShortString&, TAccountRecord*) { return false; }
bool RecipientsUseChallenge(TSMTPConnection&, TAccountRecord*, bool, const TShortString&) { return false; }
std::string ChallengeFolderPath(const std::string&, const TShortString&, bool) { return {}; }
std::string NewChallengeFolder() { return {}; }
std::string NewChallengeCode() { return {}; }
bool HoldMessage(TSMTPConnection&, const std::string&, bool, const std::string&, const std::string&,
                 const std::string&) {
  return false;
}
void SendChallenge(TSMTPConnection&, const std::string&, const std::string&) {}
bool IsAddressBookEmail(const std::string&, const std::string&, bool) { return false; }
bool ChallengeStoreRecipient(const std::string&, TShortString& Other, TShortString& Recipient) {
  Other.clear();
  Recipient.clear();
  return false;
}

}  // namespace qz
