// The antispam front end: the scoring pass over a queued message (bypasses,
// heuristics, Bayes, the rule engine, Live, sender checks, the duplicate
// counter) and the action step that applies its result (whitelists, release
// words, challenge-response, the address-book release, refusal, the subject
// tag, copies), with the shared token store spam.db and automatic learning.
//
// Scores are in hundredths of a point and go through AddSpamScore. The
// unit's state is process-wide: the token store (loaded on first use from
// AntiSpamFolder + "spam.db", reloaded when asked and the file changed), the
// rule-load flag, and the learning day with its two counters (atomic). The
// store and the rule loading are guarded by global lock 3 and a lock of the
// unit; the learning counters by compare-and-swap.
//
// With an empty AntiSpamFolder every step that would read or write spam.db,
// spambypass.dat, hash/, archive/ or rules/ is skipped, with a line in the
// server log; nothing is read relative to the working folder.
//
// A header edit that the editor refuses as too large (THeaderEdit::
// HeaderTooLarge) never lets the message go on unedited: the sender gets a
// failure notice (when the server's notice policy allows one), the refusal
// is logged, and the message is marked Deleted.
#pragma once

#include <cstdint>
#include <string>

namespace qz {

struct TSMTPConnection;
struct TContentFilterRecord;

// The check; Rec is nil when it was bypassed, else a record the caller frees
// after the content filters ran.
void CheckMessageSpam(TSMTPConnection& Conn, TContentFilterRecord*& Rec);
// The action step; False: the message is not to be delivered.
bool ApplySpamResult(TSMTPConnection& Conn, uint8_t& ChallengeSent);
// True when every recipient is local; else by RemoteRecipientsMode: 0 True,
// 1 True with IsSpam cleared, 2 False.
bool AntiSpamAppliesToMessage(TSMTPConnection& Conn);

// ---- the steps, for the pipeline's tests and the console ----
// The points the Bayesian probability BayesProbability (x 10000) adds:
// 3.00 at the threshold 0.9, 10.00 at 1.0, linear below the threshold.
int32_t BayesPoints(uint32_t BayesProbability);
// Sets Conn.BayesProbability from the record's word list against the
// store. False without a store; else whether the probability reached the
// threshold. Ran tells whether a store answered.
bool BayesCheck(TSMTPConnection& Conn, TContentFilterRecord& Rec);
bool BayesCheck(TSMTPConnection& Conn, TContentFilterRecord& Rec, bool& Ran);
// Loads the store when there is none (False when spam.db cannot be read or
// AntiSpamFolder is empty); honours a pending reload request.
bool LoadSpamDatabase();
// Asks for the store to be read again at its next use when spam.db changed.
void RequestSpamDatabaseReload();
// Learns Conn's message (the record's word list with FromWordList, else the
// file) as legitimate (Legitimate) or by its score; stamps the file with
// "X-Spam-IndexStatus". Nothing over DailyLearnLimit (the counter of the
// class above the limit) or without a store.
void LearnMessage(TSMTPConnection& Conn, TContentFilterRecord* Rec, bool FromWordList, bool Legitimate);
// The score of the rule engine in hundredths. When it fails (a rewrite of
// the file that cannot be written) the score is 0, the file is put back as
// it was and a line is logged.
int32_t RunSpamAssassin(TSMTPConnection& Conn, TContentFilterRecord& Rec, const std::string& Charset);
// Loads the rules once; then sets the engine's host name, data folder and
// score limit.
bool LoadSpamRules();
// Tags the Subject of spam. False when the edit was refused as too large
// (the message is then refused, see above).
bool TagSpamSubject(TSMTPConnection& Conn);
// Whether a release word occurs in the plain text or the decoded Subject.
bool CheckReleaseWords(TSMTPConnection& Conn);
// One recipient: Deleted, True. Several: each recipient without an action
// gets action 1, False.
bool RefuseRecipients(TSMTPConnection& Conn);
// The actions on a message that is spam or under challenge-response.
bool ApplySpamActions(TSMTPConnection& Conn, uint8_t& ChallengeSent);
// One line to the antispam log (by ServerConfig.AntiSpamLogMode); without
// Conn, Text.
void LogSpamResult(TSMTPConnection* Conn, const std::string& Text);
// The log word of an action code.
void SpamActionWord(uint16_t Code, const TSMTPConnection& Conn, std::string& Word);

// The start-up table's entries: fill and empty the antispam slots of
// CoreServiceHooks() (SpamReasonText, ClassifySpamScore,
// IsAntiSpamEnabledFor, IsRosterContact).
void InitAntiSpamUnit();
void DoneAntiSpamUnit();

namespace test {
// Forgets the store, the rule-load flag, the learning day and counters, and
// the once-only log notes.
void ResetAntiSpamState();
// The messages learned today, per class.
int32_t LearnedToday(bool Spam);
}  // namespace test

}  // namespace qz
