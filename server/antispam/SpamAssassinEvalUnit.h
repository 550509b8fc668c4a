// The tests of the SpamAssassin rules that are not patterns: meta
// expressions over earlier hits, the eval functions ("eval:name(args)"),
// and the DNS list lookups behind them.
//
// A meta expression stands each rule name for 1 when that rule hit, else 0;
// "&&", "||", "!" and "==" become AND, OR, NOT and "=", "!=" becomes "<>";
// the text then goes to the platform's expression evaluator, and the rule
// hits when the integer result is above 0 (a rejected expression: no hit).
//
// DNS list lookups go through a TDNSQueryCache of the server's DNS client
// configuration. An A answer lists only inside 127.0.0.0/8. In URI mode at
// most the first SAMaxUriHosts distinct hosts of a message's links are
// asked per rule. The DCC client runs from an argument vector (never a
// shell) with a time limit; at most 64 KiB of its output are read.
#pragma once

#include <cstdint>
#include <string>

#include "server/antispam/SpamAssassinProcessUnit.h"

namespace qz {

constexpr int32_t SAMaxUriHosts = 20;
constexpr size_t SAMaxDccOutput = 64 * 1024;

// Milliseconds the DCC client may run (30000); tests lower it.
uint32_t SADccTimeout();
void SetSADccTimeout(uint32_t Milliseconds);

// True when the meta expression Definition holds on the hits of M.
bool EvaluateMetaRule(const TSAMessageRecord& M, const std::string& Definition);

// The eval test of rule Index (its Target names the function, Argument the
// arguments); unknown functions give no hit.
bool RunEvalTest(TSAMessageRecord& M, int32_t Index);

// Looks Key.Zone up for RecordType (DNS_TYPE_A or DNS_TYPE_TXT), the key
// being the reversed ClientIP, or in URI mode a key per link host (the
// reversed address of an IP host; with ResolveHost the reversed first A
// address of the host, else its registrable domain). Answers are recorded
// under SetName when it is not empty. True when an answer came and matches
// SubTest (any answer without one).
bool CheckDnsList(TSAMessageRecord& M, uint16_t RecordType, const std::string& SetName, const std::string& Zone,
                  const std::string& SubTest, bool UriMode, bool ResolveHost);

// True when Answer fits SubTest: '' always; decimal digits as a bit mask on
// the last dotted part of Answer; otherwise a WildMatch pattern.
bool MatchListAnswer(const std::string& SubTest, const std::string& Answer);

// The argument vector of the dccproc command line: split at blanks outside
// double quotes (the quotes removed), "%0:s" and "%1:s" replaced inside each
// argument by DataFolder and FileName.
TStringArray DccArguments(const std::string& Command, const std::string& DataFolder, const std::string& FileName);

// True when the DCC client's output holds an "X-DCC" line whose Body, Fuz1
// or Fuz2 value is "many".
bool DccOutputHits(const std::string& Output);

}  // namespace qz
