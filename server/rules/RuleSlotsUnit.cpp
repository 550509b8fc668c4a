#include "server/rules/RuleSlotsUnit.h"

#include "server/core/CoreServicesUnit.h"
#include "server/rules/BWUnit.h"
#include "server/rules/ContentFilterActionUnit.h"
#include "server/rules/ContentFilterMatchUnit.h"
#include "server/rules/ContentFilterUnit.h"
#include "server/rules/RuleEngineUnit.h"
#include "server/rules/SystemVariableUnit.h"

namespace qz {
namespace {

bool MatchFirstFilter(TSMTPConnection& Conn, const std::string& FileName) {
  TContentFilters Filters;
  if (!LoadContentFilters(FileName, Filters) || Filters.empty()) return false;
  TContentFilterRecord State;
  return MatchConditions(Conn, Filters.front().Conditions, State);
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
  TCoreServiceHooks& Hooks = CoreServiceHooks();
  Hooks.ApplyAccountRules = nullptr;
  Hooks.ModifyMessageHeaders = nullptr;
  Hooks.MatchFilterFile = nullptr;
  Hooks.MatchStoredCondition = nullptr;
  Hooks.ExecuteFilterProgram = nullptr;
  Hooks.ExpandAccountVariables = nullptr;
  Hooks.SplitRuleAction = nullptr;
  Hooks.HasConditionSigns = nullptr;
}

}  // namespace qz
