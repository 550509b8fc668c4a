// The antispam settings: scores, thresholds, switches, word lists, the
// challenge-response settings and the antispam data folder, in one
// process-wide record. The antispam front end reads most of it, the
// challenge-response its challenge fields, the per-account delivery the
// roster, spam-folder and tag fields, and the outgoing queue
// RemoteRecipientsMode.
//
// Nothing in these programs loads the record: a configuration layer would
// fill it before the server's threads start; until then every field holds
// the initial value below, and it does not change while messages are
// checked (tests set fields and call ResetAntiSpamSettings afterwards).
// Folders are native and end in "/".
#pragma once

#include <cstdint>
#include <string>

#include "base/StringUnit.h"

namespace qz {

struct TAntiSpamSettings {
  // ---- learning and size ----
  bool NoAutoLearn = false;               // nothing is learned automatically
  bool LearnTrustedAsLegitimate = true;   // with bayes_auto_learn: trusted or authenticated mail learned as good
  int32_t MaxSizeKB = 128;                // size div 1024 at or above this bypasses; <= 0: no limit
  int32_t SpamAssassinMaxText = 1536;     // MaxTextBytes of the rule engine's parameters
  int32_t DailyLearnLimit = 0;            // messages learned per class and day; <= 0: no limit
  bool SpamFolderByDefault = true;        // spam goes to the spam folder of accounts that leave it to the server
  bool ArchiveLearned = false;            // learned messages are copied below archive/
  // ---- charset tests ----
  bool UrlOnlyCharsetCheck = true;        // test "F"
  double CharsetScore = 2.0;
  bool Raw8BitCheck = true;               // test "M"
  double Raw8BitScore = 2.0;
  // ---- subject tag, bypasses, word lists ----
  bool TagSubject = true;
  std::string SubjectTag = "[Spam]";
  bool BypassTrusted = true;              // bypass "T"
  std::string ReleaseWords;               // ";"-list
  std::string BlacklistWords;             // ";"-list, test "K"
  double ChallengeBlacklistScore = 10.0;  // test "K", and a sender the challenge store refused
  bool BypassLocalSenders = false;        // bypass "Q"
  // 0 remote recipients count like local ones; 1 a message with a non-local
  // recipient bypasses the check; 2 spam with a non-local recipient is not
  // delivered.
  uint8_t RemoteRecipientsMode = 0;
  // ---- Bayes ----
  bool BayesUseDelta = true;
  bool BayesEnabled = true;
  int32_t BayesMaxTokens = 100000;
  bool BayesNoScore = false;              // the test runs but adds nothing
  // ---- challenge-response and address book ----
  bool ChallengeNoAccountExempt = true;   // an address without account is not opted in
  bool ChallengeAddressBook = true;       // release senders found in the recipient's address book
  bool AddressBookCheckLocal = true;      // a local-domain sender is released only in a trusted session
  bool RosterTrust = false;               // read by the per-account delivery with IsRosterContact
  // ---- body tests ----
  bool RemoteImageCheck = true;           // "E"
  bool NoTextCheck = true;                // "N"
  bool ScriptCheck = true;                // "S"
  bool TextMismatchCheck = true;          // "P"
  bool ImageCheck = true;                 // "I"
  bool BlankSubjectCheck = true;          // "B"
  std::string HTMLWords;                  // ";"-list, test "F"
  bool ReceivedCheck = true;              // "R"
  // ---- actions ----
  int32_t RefuseAction = 0;               // 1: a refused message is rejected as a whole
  TShortString CopySpamTo;                // ";"-list of addresses that get a copy of refused spam
  bool ChallengeResponse = false;         // the action step also runs for messages that are not spam
  bool ChallengeConditions = false;
  bool ChallengeSpam = false;
  bool ChallengeNonSpam = false;
  bool ChallengeBayesBand = false;
  bool ChallengeScoreBand = false;
  int32_t ChallengeBayesHigh = 90;        // percent
  int32_t ChallengeBayesLow = 30;         // percent
  double ChallengeScoreLow = 2.0;
  double ChallengeScoreHigh = 10.0;
  int32_t ChallengePerRecipient = 1;      // > 0: every recipient is decided on its own
  int32_t ChallengeMode = 0;              // > 0: also for local senders (1: also within the domain)
  // ---- rule engine ----
  bool SpamAssassinEnabled = true;
  bool SpamAssassinAlways = true;         // run it even when the spam threshold is already reached
  std::string RulesFolder;                // empty: AntiSpamFolder + "rules/"
  uint8_t SpamAssassinApply = 0;          // Apply of the rule engine's evaluation
  uint8_t SpamAssassinSkipCustom = 0;     // SkipCustom of the rule loader
  int32_t MaxScore = 1000;                // largest score, hundredths
  // ---- Live classification ----
  bool LiveEnabled = true;
  std::string LiveServer = "localhost:8088";
  double LiveConfirmedScore = 10.0;
  double LiveBulkScore = 7.0;
  double LiveUnknownScore = 0.0;
  bool LiveAlways = false;
  int32_t LiveMaxScore = 0;               // hundredths; without LiveAlways Live runs while the score is not above it
  // ---- thresholds ----
  bool SpamEnabled = true;
  double SpamThreshold = 3.0;
  bool QuarantineEnabled = false;
  double QuarantineThreshold = 2.4;
  bool RefuseEnabled = true;
  double RefuseThreshold = 10.0;
  // ---- body test scores ----
  double RemoteImageScore = 1.5;
  double NoTextScore = 1.5;
  double ScriptScore = 1.5;
  double TextMismatchScore = 1.5;
  double ImageScore = 1.0;
  double HTMLWordsScore = 1.5;
  double BlankSubjectScore = 1.0;
  double ReceivedScore = 1.0;
  // ---- duplicate-message counter ----
  bool HashCheck = false;
  int32_t HashLimit = 10;
  int32_t HashMinutes = 10;
  double HashScore = 3.0;
  int32_t HashMode = 0;                   // 0 Subject and From, 1 these and the plain text, 2 the plain text
  // ---- sender checks ----
  bool SenderDomainCheck = false;
  double SenderDomainScore = 1.5;
  bool HeloCheck = false;
  double HeloScore = 1.5;
  bool SMTPCallbackCheck = false;
  double SMTPCallbackScore = 1.5;
  int32_t SMTPCallbackTimeout = 3000;     // milliseconds
  // ---- sender lists of the challenge store ----
  bool BlacklistCheck = false;            // also runs the heuristics and enables test "K"
  bool WhitelistCheck = true;
  bool ChallengeDeleteRefused = false;
  // The antispam data folder, ending in "/". Empty: every step that reads or
  // writes spam.db, hash/, archive/ or a held folder is skipped and logged;
  // nothing is read or written relative to the working folder.
  std::string AntiSpamFolder;
  // ---- read only by the challenge-response ----
  bool ChallengeNoMessage = true;         // no challenge message is sent (holding still happens)
  bool ChallengeOnlyNew = true;           // a pending sender gets no further challenge message
  std::string ChallengeURL;               // empty: "http://" + host (+ ":" + port unless 80) + "/challenge/"
  std::string ChallengeSender = "<>";     // envelope sender of challenges
  std::string ChallengeSenderName = "Challenge Response <>";  // their From
  std::string ChallengeDatabase = "spam\\antispam.db;;;;7;3"; // connection text of the challenge store
};

// The process's record.
TAntiSpamSettings& AntiSpamSettings();
// Puts every field back to its initial value.
void ResetAntiSpamSettings();

}  // namespace qz
