// Challenge-response: a message whose sender is not yet known to a
// protected local recipient is held, and the sender is asked by a challenge
// message to confirm on a web page. The state of each sender-recipient pair
// lives in the challenge store of the database library.
#pragma once

#include <cstdint>
#include <string>

#include "base/StringUnit.h"
#include "server/core/AccountUnit.h"

namespace qz {

struct TSMTPConnection;

// True when the message may go on to the remaining tests; Decided: the store
// settled at least one recipient. ChallengeSent may be nil.
bool ChallengeCheck(TSMTPConnection& Conn, bool& Decided, bool LookOnly, bool* ChallengeSent, bool HandleConfirmed,
                    bool HandleRefused);
bool RecipientUsesChallenge(const TShortString& Recipient, TAccountRecord* Account);
// RecipientUsesChallenge for Recipient ('' = the current one), or with
// AllRecipients for the recipients in turn until one uses it.
bool RecipientsUseChallenge(TSMTPConnection& Conn, TAccountRecord* Account, bool AllRecipients,
                            const TShortString& Recipient);
// The held-message folder of Folder for Recipient.
std::string ChallengeFolderPath(const std::string& Folder, const TShortString& Recipient, bool Force);
std::string NewChallengeFolder();
std::string NewChallengeCode();
// False when the message could not be held whole.
bool HoldMessage(TSMTPConnection& Conn, const std::string& Folder, bool WriteInfo, const std::string& Sender,
                 const std::string& Recipient, const std::string& Code);
void SendChallenge(TSMTPConnection& Conn, const std::string& Sender, const std::string& Folder);
bool IsAddressBookEmail(const std::string& Recipient, const std::string& Sender, bool PerRecipient);
bool ChallengeStoreRecipient(const std::string& Folder, TShortString& Other, TShortString& Recipient);

}  // namespace qz
