// The SpamAssassin rule store: the rule files of a rules folder are read in a
// fixed order (numbered files "1*.cf" to "9*.cf", then "custom/*.cf", then
// "local.cf"; the files of one mask in byte order of their names, the masks
// ignoring letter case), each line is parsed by its keyword into a rule
// record (TSAFilter) or a setting, and everything lands in one process-wide
// settings block with the rule table. A later definition overrides an earlier
// one. Rule names are cut to 32 characters wherever they are looked up,
// through a hash index of the table.
//
// Scores belong to names, not to definitions: the last "score" line of a
// name holds whenever that name is defined, read before or after its
// definition, in whatever file; a redefinition keeps it. A rule without a
// score line scores 1.0, or -1.0 when its last "tflags" line says "nice".
//
// The block is filled by LoadSpamAssassinRules while no message is checked
// (the caller holds its own lock) and only read afterwards. Compiled
// patterns belong to the table: a reset or a valid redefinition frees them.
// The evaluation runs the compiled patterns one at a time under
// SpamAssassinPatternLock.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/StringUnit.h"
#include "server/antispam/Razor2Unit.h"

namespace qz {

// ---- rule records -----------------------------------------------------------------
// TSAFilter.Kind
constexpr uint8_t saKindFull = 0;
constexpr uint8_t saKindHeader = 1;
constexpr uint8_t saKindBody = 2;
constexpr uint8_t saKindUri = 3;
constexpr uint8_t saKindRawBody = 4;
constexpr uint8_t saKindMeta = 5;  // also the URI DNS list rules
constexpr uint8_t saKindMimeHeader = 6;
// TSAFilter.ListKind
constexpr uint8_t saListNone = 0;
constexpr uint8_t saListUriDnsbl = 1;
constexpr uint8_t saListUriRhsbl = 2;
constexpr uint8_t saListUriRhssub = 3;
// TSAFilter.TestKind
constexpr uint8_t saTestNone = 0;  // meta rules
constexpr uint8_t saTestPattern = 1;
constexpr uint8_t saTestExists = 2;
constexpr uint8_t saTestEval = 3;  // also every URI DNS list rule

constexpr size_t saMaxNameLength = 32;
constexpr size_t saMaxDescriptionLength = 50;
constexpr size_t saMaxListZoneLength = 32;

// One rule. The table owns Pattern (a RegExCompile handle, nullptr when the
// rule has none) and frees it; records are moved, never copied, by the table.
struct TSAFilter {
  TShortString Name;         // at most 32 characters, compared exactly
  TShortString Description;  // at most 50 characters
  uint8_t Kind = saKindFull;
  std::array<double, 4> Scores{};  // one per score set; 1.0 each when defined
  std::string Definition;          // the text after the name; "/pattern/options" for a pattern rule
  TShortString ListZone;           // zone, record type, sub-test of a URI DNS list rule (at most 32)
  uint8_t ListKind = saListNone;
  uint8_t TestKind = saTestNone;
  void* Pattern = nullptr;
  TShortString Target;    // header name of a header rule or "exists:" test, or the eval function
  TShortString Argument;  // the "[if-unset: ...]" default, or the eval call's argument text
  bool Negate = false;    // the header rule used "!~"
};

// TSAAddHeader.Kind
constexpr uint8_t saHeaderSpam = 0;
constexpr uint8_t saHeaderHam = 1;
constexpr uint8_t saHeaderAll = 2;

// One "add_header" line.
struct TSAAddHeader {
  uint8_t Kind = saHeaderAll;
  std::string Name;
  std::string Value;  // a report template
  bool Removed = false;
};

// TSAAddressEntry.ListKind
constexpr uint8_t saAddressBlack = 0;
constexpr uint8_t saAddressWhite = 1;
constexpr uint8_t saAddressMoreSpam = 2;
constexpr uint8_t saAddressAllSpam = 3;

// One entry of the sender and recipient lists.
struct TSAAddressEntry {
  uint8_t ListKind = saAddressBlack;
  bool IsFrom = false;   // sender list, else recipient list
  TShortString Address;  // lower case, may hold "*" and "?"
  bool Removed = false;
};

// What the "score" and "tflags" lines said of one rule name, whether or not
// the name is defined (yet).
struct TSARuleNameInfo {
  bool Scored = false;             // a "score" line was read
  std::array<double, 4> Scores{};  // its values
  bool Nice = false;               // the last "tflags" line holds "nice"
};

// The settings block with the rule table; reset as a whole.
struct TSASettings {
  double required_hits = 0;
  bool use_bayes = true;
  bool bayes_auto_learn = false;
  double bayes_auto_learn_threshold_nonspam = 0.0;
  double bayes_auto_learn_threshold_spam = 10.0;
  bool use_rbl = false;
  bool use_surbl = true;
  bool use_spf = false;
  bool use_domainkeys = false;
  bool use_razor2 = false;
  bool use_dcc = false;
  bool fold_headers = false;
  bool rewrite_subject = false;
  std::string subject_tag;
  int32_t report_safe = 0;
  std::string report_contact;
  std::string ReportTemplate;  // report lines, each ending with CR LF
  std::string DccprocCommand;  // "%0:s" the data folder, "%1:s" the message file
  std::vector<TSAFilter> Rules;
  // Rule name (cut to 32) -> index in Rules, kept by AddSpamAssassinRule.
  std::unordered_map<std::string, int32_t> RuleIndex;
  // Rule name (cut to 32) -> its "score" and "tflags" lines.
  std::unordered_map<std::string, TSARuleNameInfo> RuleNames;
  std::vector<TSAAddHeader> AddHeaders;
  TStringArray TrustedNetworks;  // IPMatch patterns
  TStringArray OkCharsets;       // lower case; "" accepts a message without a charset
  std::vector<TSAAddressEntry> AddressLists;
  // Filled by the antispam front end after loading.
  std::string HostName;
  std::string DataFolder;
  double MaxScore = 0;
};

// The default dccproc command ("%0:s" the data folder with its trailing
// delimiter, "%1:s" the message file).
extern const char* const SADefaultDccprocCommand;

// ---- the process-wide table ----------------------------------------------------------
// The settings block and its rule table (the same block for every call).
TSASettings& SpamAssassinSettings();
std::vector<TSAFilter>& SpamAssassinRules();
// Serialises the executions of the compiled patterns.
std::mutex& SpamAssassinPatternLock();
// The Razor2 session the loading initialised (once per process) when
// use_razor2 was on; Razor2Ready tells whether it was.
TRazor2_Session& SpamAssassinRazor2Session();
bool SpamAssassinRazor2Ready();

// Start-up: an empty table, no remembered local.cf date. Done: the table is
// reset (patterns freed); before the regular expression library is unbound.
void InitSpamAssassinUnit();
void DoneSpamAssassinUnit();

// ---- routines ----------------------------------------------------------------------
// Loads Folder's rule files into a fresh table (see above), then applies the
// defaults (required_hits 3.0, the subject tag, Razor2, the dccproc command).
// With CheckLocalDate an unchanged date of local.cf (the one remembered from
// the previous call) keeps the table as it is. Always True.
bool LoadSpamAssassinRules(const std::string& Folder, bool CheckLocalDate, bool SkipCustom);
// Frees the compiled patterns and empties the block to its reset values
// (use_bayes, use_surbl on, bayes_auto_learn_threshold_spam 10.0).
void ResetSpamAssassinRules();
// Index of the rule named Name (cut to 32 first), -1 when absent; a hash
// lookup.
int32_t FindSpamAssassinRule(const std::string& Name);
// 0..3: bit 0 any network test (rbl, surbl, domainkeys, razor2), bit 1 use_bayes.
int32_t ScoreSet();
// The rule's score in Set (0..3; 0 outside).
double GetRuleScore(const TSAFilter& Rule, int32_t Set);

// Per-line parsing. ParseRuleLine dispatches a trimmed, comment-free line by
// its keyword; unknown keywords are ignored.
void ParseRuleLine(const std::string& Line);
// Defines or redefines the rule Name of Kind from Rest (Rest is rewritten as
// it is parsed), with the scores its name was given (see above). An invalid
// new rule is dropped (a meta rule stays without a test); an invalid
// redefinition keeps the earlier test.
void AddSpamAssassinRule(uint8_t Kind, const std::string& Name, std::string& Rest, uint8_t ListKind = saListNone);
// "score NAME values": kept for the name, and set on the rule when it
// exists.
void SetRuleScore(const std::string& Name, const std::string& Rest);
// "tflags NAME flags": kept for the name; a rule flagged "nice" without a
// score line scores -1.0.
void SetRuleFlags(const std::string& Name, const std::string& Rest);
// "describe NAME text": nothing when the rule does not exist.
void SetRuleDescription(const std::string& Name, const std::string& Line);
// "add_header"/"remove_header" kind name [value].
void SetAddHeader(const std::string& Line, bool Remove);
// "trusted_networks" patterns; short forms become IPMatch patterns.
void SetTrustedNetworks(const std::string& Line);
// "ok_locales" locales: the ok-charset list anew.
void SetOkLocales(const std::string& Line);
// The list keywords: each address pattern of Line added, or flagged removed.
void SetAddressList(const std::string& Line, uint8_t ListKind, bool IsFrom, bool Remove);
// "report" text appended to the report template with CR LF.
void AddReportLine(const std::string& Line);
// Line without its comment ("\#" is a literal "#").
std::string StripRuleComment(const std::string& Line);
// "/pattern/options" or "m{pattern}options": Text := the pattern (trimmed),
// Options := the rest. False for any other text.
bool SplitRulePattern(std::string& Text, std::string& Options);
// Every file matching Mask (a file name with "*" and "?", letter case
// ignored) in byte order of the names, each line parsed. A file that cannot
// be opened is skipped.
void LoadRuleFiles(const std::string& Mask);

}  // namespace qz
