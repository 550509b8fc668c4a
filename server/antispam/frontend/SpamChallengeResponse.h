// Challenge-response: a message whose sender is not yet known to a
// protected local recipient is held, and the sender is asked by a challenge
// message to confirm on a web page. The state of each sender-recipient pair
// lives in the challenge store of the database library (its exports
// DBSenderChallenge, DBAddSenderChallenge and DBGetChallengeFolder, called
// under a lock of this unit); without the library nothing is checked.
//
// The tested sender is the bare address of From (encoded words decoded)
// when it holds no control byte, blank, ";" or '"'; else the envelope
// sender's; else "blank:" + the client's IP. A held folder is named by 1 to
// 64 letters and digits: one of 32 lies below the antispam folder's
// "challenge/", any other below the recipient's mailbox (or its domain's
// mail folder) in "~spam/~quarantine/". It holds per message NAME.tmp (the
// copy) and NAME.dat (sender, recipients, count: three CR LF lines, no other
// line break), and challenge.dat (sender, recipient, code, IP: four short
// strings of 256 bytes) for the new challenge; each goes to a temporary
// name first and NAME.dat is renamed last, so a message is held whole or
// not at all. A new challenge is stored only after its message was held
// whole. Store failures, unusable folders and failed holds leave the
// recipient undecided, the message's spam action as it was and no challenge
// in the store; they are logged to the antispam log.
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
// The held-message folder of Folder for Recipient ('' = the one the store
// holds for the folder), with a trailing "/"; Force makes it with its
// parents. '' (logged) for a name that is no folder name, a recipient whose
// domain names no folder, a 32-character name without an antispam folder,
// or a folder that cannot be made.
std::string ChallengeFolderPath(const std::string& Folder, const TShortString& Recipient, bool Force);
// A new folder name: GetUniqueFileName's 18 digits and 4 random digits.
std::string NewChallengeFolder();
// A new code "ABCD EFGH": 6 letters of "ABCDEFGHJKLMNPQRSTUVWXYZ" and 2
// digits of "23456789" at random places (the kernel's random source).
std::string NewChallengeCode();
// Holds Conn's message in Folder for Recipient (challenge.dat too with
// WriteInfo); False (logged, nothing left behind) when it could not be held
// whole, also when the folder leaves no room for a message file name.
bool HoldMessage(TSMTPConnection& Conn, const std::string& Folder, bool WriteInfo, const std::string& Sender,
                 const std::string& Recipient, const std::string& Code);
// Sends the challenge for Folder to Sender (nothing with ChallengeNoMessage):
// challenge.txt of the antispam folder or the built-in texts, each variable
// expanded on its own without includes or programs (HTML-escaped when the
// body template holds "<" and "</", which makes the message text/html),
// "%s" the page's URL + "?folder=" + Folder, marked Auto-Submitted.
void SendChallenge(TSMTPConnection& Conn, const std::string& Sender, const std::string& Folder);
// The groupware service's answer to "IsAddressBookEmail"; False for an empty
// Sender or a failed command.
bool IsAddressBookEmail(const std::string& Recipient, const std::string& Sender, bool PerRecipient);
// The recipient the store holds for Folder (Other: the other short string
// of the reply); False when the store has none or failed.
bool ChallengeStoreRecipient(const std::string& Folder, TShortString& Other, TShortString& Recipient);

}  // namespace qz
