// The antispam front end: the scoring pass over a queued message (bypasses,
// heuristics, Bayes, the rule engine, Live, sender checks, the duplicate
// counter) and the action step that applies its result (whitelists, release
// words, challenge-response, the address-book release, refusal, the subject
// tag, copies), with the shared token store spam.db and automatic learning.
#pragma once

#include <cstdint>

namespace qz {

struct TSMTPConnection;
struct TContentFilterRecord;

// The check; Rec is nil when it was bypassed, else a record the caller frees
// after the content filters ran.
void CheckMessageSpam(TSMTPConnection& Conn, TContentFilterRecord*& Rec);
// The action step; False: the message is not to be delivered.
bool ApplySpamResult(TSMTPConnection& Conn, uint8_t& ChallengeSent);
bool AntiSpamAppliesToMessage(TSMTPConnection& Conn);

// The start-up table's entries.
void InitAntiSpamUnit();
void DoneAntiSpamUnit();

}  // namespace qz
