#include "server/rules/ContentFilterMatchUnit.h"

namespace qz {

// First cut: conditions that need no message ("always") only; the tests of
// the message come next.

bool MatchConditions(TSMTPConnection& Conn, const TContentFilterConditions& Conditions, TContentFilterRecord& State) {
  State.ConditionList = &Conditions;
  bool Result = false;
  for (size_t I = 0; I < Conditions.size(); ++I) {
    bool Outcome = MatchCondition(Conn, Conditions[I], State);
    if (Conditions[I].LogicalNot) Outcome = !Outcome;
    Result = I == 0 ? Outcome : (Conditions[I].And ? Result && Outcome : Result || Outcome);
  }
  return Result;
}

bool MatchCondition(TSMTPConnection&, const TContentFilterCondition& Condition, TContentFilterRecord&) {
  return Condition.Expression == 3;
}

bool MatchFieldCondition(TSMTPConnection&, uint8_t, uint8_t, uint8_t, const std::string*, const std::string&,
                         const TContentFilterRecord*) {
  return false;
}

bool EvaluateCachedCondition(TSMTPConnection&, uint8_t, uint8_t, TContentFilterRecord&, const std::string&, uint8_t) {
  return false;
}

void MakeScanKey(uint8_t, uint8_t, const std::string&, std::string& Key, uint8_t) { Key.clear(); }

bool MatchTimeCriteria(const TTimeCriteria&, platform::TDateTime) { return true; }

bool MatchSenderRecipientSelector(TSMTPConnection&, int32_t, const std::string&) { return false; }

}  // namespace qz
