// The antispam checks that need no content-filter record: the reason text
// and the score classes, the per-recipient opt-in, the instant-message
// roster and address-book tests, the body heuristics, the duplicate-message
// counter, the sender checks and the Live classification. The front end
// (server/antispam/frontend) runs them in its scoring pass; the mail core
// reaches the opt-in, roster, reason-text and class routines through the
// slots of CoreServiceHooks() that the front end's Init fills.
#pragma once

#include <cstdint>
#include <string>

#include "base/StringUnit.h"
#include "server/core/AccountUnit.h"

namespace qz {

struct TSMTPConnection;

// Reason bits of TSMTPConnection.SpamReasons.
constexpr uint16_t srSpamAssassin = 0x0001;
constexpr uint16_t srBayes = 0x0002;
constexpr uint16_t srBody = 0x0004;
constexpr uint16_t srCharset = 0x0008;
constexpr uint16_t srStaticFilter = 0x0010;
constexpr uint16_t srContentFilter = 0x0020;
constexpr uint16_t srAntiSpam = 0x0040;
constexpr uint16_t srRules = 0x0080;
constexpr uint16_t srAntiVirus = 0x0100;
constexpr uint16_t srBypass = 0x0200;
constexpr uint16_t srHash = 0x0400;
constexpr uint16_t srQuarantine = 0x0800;
constexpr uint16_t srSender = 0x1000;
constexpr uint16_t srBlacklist = 0x2000;
constexpr uint16_t srLive = 0x4000;

// Detail bits of TSMTPConnection.SpamDetails: the body tests, the charset
// tests and the Live result.
constexpr uint32_t sdTextMismatch = 0x1;     // "P"
constexpr uint32_t sdRemoteImage = 0x2;      // "E"
constexpr uint32_t sdNoText = 0x4;           // "N"
constexpr uint32_t sdImage = 0x8;            // "I"
constexpr uint32_t sdBlankSubject = 0x10;    // "B"
constexpr uint32_t sdReceived = 0x20;        // "R"
constexpr uint32_t sdScript = 0x40;          // "S"
constexpr uint32_t sdHTMLWords = 0x80;       // "F"
constexpr uint32_t sdBlacklistWord = 0x100;  // "K"
constexpr uint32_t sdUrlOnlyCharset = 0x200; // charset "F"
constexpr uint32_t sdRaw8Bit = 0x400;        // charset "M"
constexpr uint32_t sdLiveConfirmed = 0x800;  // Live "Y"
constexpr uint32_t sdLiveBulk = 0x1000;      // Live "H"

// Bypass bits of TSMTPConnection.SpamBypass.
constexpr uint16_t sbWhitelisted = 0x2;        // "W"
constexpr uint16_t sbTrusted = 0x4;            // "T"
constexpr uint16_t sbRemoteRecipients = 0x8;   // "O"
constexpr uint16_t sbSize = 0x10;              // "S"
constexpr uint16_t sbBypassFile = 0x20;        // "B"
constexpr uint16_t sbLocalSender = 0x40;       // "Q"
constexpr uint16_t sbNoOptIn = 0x80;           // "M"
constexpr uint16_t sbAddressBook = 0x100;      // "G"
constexpr uint16_t sbReleaseWord = 0x200;      // "K"

// Points in hundredths: Trunc(100 * Value), with 100 * Value rounded to
// 1e-9 first so that 6.5 stays 650; NaN gives 0, and values beyond the
// Integer range stop at its ends.
int32_t SpamPoints(double Value);

// Text := the reason text of Reasons (each set bit's name, "=" and its
// detail where it has one, joined with ","), cut to 255. Without Conn the
// names stand alone.
void SpamReasonText(uint16_t Reasons, TSMTPConnection* Conn, TShortString& Text);
// Clamps Conn.SpamScore to 0 .. MaxScore and answers the class: 3 refuse,
// 1 spam (both set IsSpam), 2 quarantine by score, 0 none.
uint8_t ClassifySpamScore(TSMTPConnection& Conn);

// Whether the antispam check applies to the recipients of Conn: with
// AllRecipients the first recipient that opted in; else the pending
// recipient (CurrentOnly) or the current one.
bool IsAntiSpamEnabledFor(TSMTPConnection& Conn, TAccountRecord* Account, bool AllRecipients, bool CurrentOnly);
bool CheckAddressOptIn(const TShortString& Address, TAccountRecord* Account);
// Whether Address is in the instant-message roster of Account.
bool IsRosterContact(TAccountRecord& Account, const TShortString& Address);
// The precondition of the address-book release (Sender '' from the action
// step; the tested sender from the challenge-response).
bool AddressBookSenderQualifies(TSMTPConnection& Conn, const std::string& Sender);

// The body tests on Conn.FileName; True when one fired (each adds its score
// and detail bit).
bool HeuristicChecks(TSMTPConnection& Conn, int32_t HTMLParts, int32_t PlainParts, bool WordsChanged);
void NormalizeSpamText(std::string& Text, bool LettersOnly);
// Whether one of the non-empty items of List occurs in Text.
bool AnyItemFound(const TStringArray& List, const std::string& Text);
// The duplicate-message counter below AntiSpamFolder + "hash/"; True when
// the message was flagged. An empty AntiSpamFolder skips it (logged).
bool CheckMessageHash(TSMTPConnection& Conn);
// The sender domain, HELO and callback checks; True when one added its
// score (the caller sets reason "Sender").
bool SenderChecks(TSMTPConnection& Conn);
// False when a connection to IP's SMTP port is refused or does not come up
// within SMTPCallbackTimeout. True for an empty IP and when the attempt
// cannot even start (no address of that form, no socket).
bool SMTPCallback(const std::string& IP);
// The Live classification; False when the service failed.
bool LiveCheck(TSMTPConnection& Conn);

namespace test {
// The port SMTPCallback connects to (25 unless a test changes it).
void SetSMTPCallbackPort(uint16_t Port);
}  // namespace test

}  // namespace qz
