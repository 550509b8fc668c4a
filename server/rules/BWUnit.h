// Rule lines: one mail rule per line of a rules text, read into and written
// from a TContentFilterItem.
//
// A line is one of three forms:
//  - a bare action digit "0".."5": the action of the plain entries after it;
//  - a plain entry: an address, domain, IP pattern or pattern list matched
//    against the sender, optionally behind an action prefix "N:" or
//    "N(flags):" (held in the record as one condition of kind 29);
//  - a rule with conditions "N:conditions" or "N(flags):conditions", where
//    one of the first four characters of the conditions is a condition sign
//    (! # $ % & = ^ { } ~).
// Actions: 0 reject, 1 accept, 2 delete, 3 spam, 4 flags only, 5 quarantine.
// Flags are a comma-separated list of letters, some with "=" and a
// percent-encoded value (TBWFlags). Conditions are joined by "{(0)=&}" (AND)
// or "{(0)=|}" (OR); each is a prefix (kind letter, case signs "$" "#" "%",
// "!" and a comparison sign) and a value.
//
// Texts are held whole (nothing is cut at 255 bytes); the title is cut to 63
// bytes at a UTF-8 character boundary. A line is never trimmed as a whole;
// values behind a prefix and condition values are.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "server/rules/ContentFilterUnit.h"

namespace qz {

// The decoded flags text of a rule line.
struct TBWFlags {
  bool Disabled = false;     // X
  bool Continue = false;     // C
  std::string ForwardTo;     // F=
  std::string MessageText;   // M=
  std::string MoveToFolder;  // O=
  std::string CopyToFolder;  // P=
  bool Encrypt = false;      // E
  int32_t Priority = 0;      // Y=
  int32_t Flags = 0;         // G=
  std::string Title;         // T=
  std::string Header;        // H=

  bool operator==(const TBWFlags&) const = default;
};

// Separators placed in front of every condition but the first.
inline constexpr const char* kConditionAnd = "{(0)=&}";
inline constexpr const char* kConditionOr = "{(0)=|}";
// Longest title a rule keeps, in bytes.
inline constexpr size_t kRuleTitleMax = 63;

// Splits Line: 0 a bare action digit (Action and CurrentAction become it),
// 1 a plain entry, 2 a rule with conditions; Value, Action and Flags are set
// (Action is CurrentAction for a line without prefix). "N(" without ")" is a
// plain entry holding the whole line. Never fails.
int32_t SplitRuleAction(const std::string& Line, std::string& Value, uint8_t& Action, uint8_t& CurrentAction,
                        std::string& Flags);
// Reads the prefix of one condition from the first six characters of Text
// (kind, comparison, "!", case flags) and removes it; Text is then trimmed.
// Defaults: kind 11, comparison 8. Never fails.
void ParseConditionPrefix(std::string& Text, uint8_t& Kind, uint8_t& Comparison, bool& Negate, uint8_t& CaseFlags);
// Whether an item of a flags text, trimmed, starts with X or x: the rule is
// switched off (the rule engine skips it).
bool RuleDisabled(const std::string& FlagsText);
// Result = the flags of a flags text (zeroed first); unknown items are
// ignored; Disabled as RuleDisabled reads it. Never fails.
void ParseRuleFlags(const std::string& Flags, TBWFlags& Result);
// Item = the record of Line (zeroed first), a plain entry taking
// CurrentAction when it has no prefix. Always True.
// One condition of a rule value and whether it joins the one before it
// with AND (the separator "{(0)=&}"; any other sign after "{(0)=" is OR).
// True for the first condition.
struct TRuleConditionText {
  bool And = true;
  std::string Text;
};
// The conditions of a rule value, cut at each "{(0)=" separator.
std::vector<TRuleConditionText> SplitConditionValue(const std::string& Value);

bool ParseRuleLine(const std::string& Line, uint8_t CurrentAction, TContentFilterItem& Item);
// Line = the rule line of Item (its title cut as a rule keeps it). False
// when no line holds Item as it is; Line is then the nearest line, which
// reads back as a different rule. Not held: a kind-29 entry beside other
// conditions; a kind-29 value that is empty, has a condition sign in its
// first four characters or blanks at an end; flags without any condition; a
// value holding CR or LF, a condition separator or blanks at an end; a
// condition kind without letter, a comparison without sign, case flags
// other than 1, 2 and 4, an Expression its kind is not read with; a message
// text whose From, To or Subject would read back differently; a folder or
// header edit switched on with no text.
bool WriteRuleLine(const TContentFilterItem& Item, std::string& Line);
// The display name of a condition kind, or with AsLetter its letter; '' for
// a kind without a letter.
std::string ConditionKindText(uint8_t Kind, bool AsLetter);
// The display name of a comparison code, or with AsSign its sign; '' for a
// code above 13.
std::string ComparisonText(uint8_t Comparison, bool AsSign);
// Value becomes the rule list's text of a condition value of Kind;
// ShowComparison and Quote tell whether the comparison is shown and the
// value was quoted.
void FormatConditionValue(uint8_t Kind, bool& ShowComparison, bool& Quote, std::string& Value);
// Whether a comparison code is one of the negative ones (1 5 6 7 9 11 13).
bool IsNegativeComparison(uint8_t Code);
// The other code of the code's negation pair; a code outside the pairs
// stays itself.
uint8_t NegateComparison(uint8_t Code);
// Whether one of the first four characters of Value is a condition sign.
bool HasConditionSigns(const std::string& Value);

}  // namespace qz
