/*
 * Plugs the rule engine, the content filters and the account variables into the function slots of
 * CoreServiceHooks(), so that callers reach them through a slot instead of a direct call.
 * InitRuleSlotsUnit fills nine slots and DoneRuleSlotsUnit sets the same nine to null, so a slot
 * added to one must be added to the other. Most slots pass their arguments straight on; the two
 * matchers above them do work of their own and build a fresh scan record for each call.
 */
#include "server/rules/RuleSlotsUnit.h"

#include "server/core/CoreServicesUnit.h"
#include "server/rules/BWUnit.h"
#include "server/rules/ContentFilterActionUnit.h"
#include "server/rules/ContentFilterMatchUnit.h"
#include "server/rules/ContentFilterUnit.h"
#include "server/rules/FiltersUnit.h"
#include "server/rules/MessageScanUnit.h"
#include "server/rules/RuleEngineUnit.h"
#include "server/rules/SystemVariableUnit.h"

namespace qz {
namespace {

// Only the conditions of the first filter in the file decide; later filters and the filter's own
// actions play no part. A file that cannot be loaded or holds no filter counts as no match.
bool MatchFirstFilter(TSMTPConnection& Conn, const std::string& FileName) {
  TContentFilters Filters;
  if (!LoadContentFilters(FileName, Filters) || Filters.empty()) return false;
  TContentFilterRecord State;
  return MatchConditions(Conn, Filters.front().Conditions, State);
}

// A notification account's single stored condition: Flags is the comparison
// code as content-filter files store it (CONTAINTYPE), tested without case
// flags; body, attachment and word kinds through a fresh scan record.
bool MatchStoredCondition(TSMTPConnection& Conn, uint8_t Kind, uint8_t Flags, const std::string& Value) {
  // The kinds listed here need the message scanned before they can be evaluated; the others go
  // straight to MatchFieldCondition.
  switch (Kind) {
    case 6:
    case 8:
    case 13:
    case 14:
    case 17:
    case 18:
    case 21: {
      // The scan answers the keys it is given: this condition's key alone.
      TContentFilterRecord State;
      State.KeysGiven = true;
      State.NeedAttachments = Kind == 8 || Kind == 14;
      State.NeedBody = Kind == 6;
      std::string Key;
      MakeScanKey(Kind, Flags, Value, Key, 0);
      State.ScanKeys = Key;
      // Without a key there is nothing to look for, so the scan is skipped and the condition is
      // evaluated against the empty record.
      if (!Key.empty()) ScanMessageConditions(Conn, State);
      return EvaluateCachedCondition(Conn, Kind, Flags, State, Value, 0);
    }
    default: return MatchFieldCondition(Conn, Kind, Flags, 0, nullptr, Value);
  }
}

}  // namespace

void InitRuleSlotsUnit() {
  TCoreServiceHooks& Hooks = CoreServiceHooks();
  Hooks.ApplyAccountRules = [](TSMTPConnection& Conn, const TAccountRecord& Account, const TShortString& Domain,
                               const TShortString& BypassFile, int32_t Index) {
    return ApplyAccountRules(Conn, Account, Domain, BypassFile, Index);
  };
  Hooks.ModifyMessageHeaders = [](TSMTPConnection& Conn, const std::string& Edits, bool DeleteOldFirst) {
    return ModifyMessageHeaders(Conn, Edits, DeleteOldFirst);
  };
  Hooks.MatchFilterFile = MatchFirstFilter;
  Hooks.MatchStoredCondition = MatchStoredCondition;
  Hooks.CallFilterLibrary = [](TSMTPConnection& Conn, const TShortString& LibraryPath, bool CDecl, bool& Verdict) {
    return CallFilterLibrary(Conn, LibraryPath, CDecl, Verdict);
  };
  Hooks.ExecuteFilterProgram = [](TSMTPConnection& Conn, uint8_t Kind, const TShortString& Command) {
    return ExecuteFilterProgram(Conn, Kind, Command);
  };
  Hooks.ExpandAccountVariables = [](TSMTPConnection& Conn, const TAccountRecord& Account, const std::string& Text,
                                    std::string& Result) { ExpandAccountVariables(Conn, Account, Text, Result); };
  Hooks.SplitRuleAction = [](const std::string& Line, std::string& Value, uint8_t& Action, uint8_t& CurrentAction,
                             std::string& Flags) { return SplitRuleAction(Line, Value, Action, CurrentAction, Flags); };
  Hooks.HasConditionSigns = [](const std::string& Value) { return HasConditionSigns(Value); };
}

void DoneRuleSlotsUnit() {
  // Callers that run after this find null slots, so the work using them has to end first.
  TCoreServiceHooks& Hooks = CoreServiceHooks();
  Hooks.ApplyAccountRules = nullptr;
  Hooks.ModifyMessageHeaders = nullptr;
  Hooks.MatchFilterFile = nullptr;
  Hooks.MatchStoredCondition = nullptr;
  Hooks.CallFilterLibrary = nullptr;
  Hooks.ExecuteFilterProgram = nullptr;
  Hooks.ExpandAccountVariables = nullptr;
  Hooks.SplitRuleAction = nullptr;
  Hooks.HasConditionSigns = nullptr;
}

}  // namespace qz
