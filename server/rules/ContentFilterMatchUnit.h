// The conditions of rules and content filters, tested on a message in
// delivery. A condition list joins its conditions left to right with AND or
// OR, or, when any condition opens brackets, as an expression of their
// outcomes. Conditions on the body and the attachments are answered from one
// scan of the message (MessageScanUnit): each such condition becomes a scan
// key in TContentFilterRecord::ScanKeys, a result character followed by the
// kind, comparison, case flags and value, and the scan sets the result
// characters of every key at once.
//
// Comparison codes: 0/1 equals, 2/6 starts with, 3/7 ends with, 4/5
// contains, 8/9 any word of a ";"-list, 10/11 regular expression, 12/13 in a
// pattern list or list file; each odd code of a pair (and 5, 6, 7) is the
// negative one. Case flags: 1 case-sensitive, 2 HTML tags removed first, 4
// whole words.
#pragma once

#include <cstdint>
#include <string>

#include "platform/rtl/DateUtils.h"
#include "server/core/SMTPUnit.h"
#include "server/rules/ContentFilterUnit.h"

namespace qz {

// The outcome of Conditions on Conn's message. State.ConditionList becomes
// Conditions. False for an empty list.
bool MatchConditions(TSMTPConnection& Conn, const TContentFilterConditions& Conditions, TContentFilterRecord& State);
// One condition, dispatched by its Expression; LogicalNot is not applied
// here. A test that fails to run (an error, a regular expression over its
// limits) gives False.
bool MatchCondition(TSMTPConnection& Conn, const TContentFilterCondition& Condition, TContentFilterRecord& State);
// MatchCondition that also tells whether the test could not be run (its
// answer is False then); a caller that negates the answer must not negate a
// failure.
bool MatchCondition(TSMTPConnection& Conn, const TContentFilterCondition& Condition, TContentFilterRecord& State,
                    bool& Failed);
// One test of Kind with Comparison on Field (nullptr: the field of the kind,
// taken from Conn and its message) against Pattern. State, when given, tells
// whose rules name a list file (OwnerFolder).
bool MatchFieldCondition(TSMTPConnection& Conn, uint8_t Kind, uint8_t Comparison, uint8_t CaseFlags,
                         const std::string* Field, const std::string& Pattern,
                         const TContentFilterRecord* State = nullptr);
// Whether the last MatchFieldCondition of this thread could not run its
// test (a regular expression whose run failed, a list file refused); its
// answer was False then, whatever the comparison.
bool LastTestFailed();
// A body, attachment or word condition, answered from the scan (made now
// when State is not scanned yet). A key whose test could not be run (result
// character #2) answers False and counts as a failed test.
bool EvaluateCachedCondition(TSMTPConnection& Conn, uint8_t Kind, uint8_t Comparison, TContentFilterRecord& State,
                             const std::string& Pattern, uint8_t CaseFlags);
// Key := the scan key of the condition; '' for a kind the scan does not
// answer.
void MakeScanKey(uint8_t Kind, uint8_t Comparison, const std::string& Value, std::string& Key, uint8_t CaseFlags);
// Whether Now (local time) lies inside the criteria.
bool MatchTimeCriteria(const TTimeCriteria& Criteria, platform::TDateTime Now);
// The sender/recipient selector: Selector made of the flags 1 (recipients,
// else the sender), 2 (not local), 4 (also in List), 8 (keep the list
// outcome, else negate it).
bool MatchSenderRecipientSelector(TSMTPConnection& Conn, int32_t Selector, const std::string& List);

}  // namespace qz
