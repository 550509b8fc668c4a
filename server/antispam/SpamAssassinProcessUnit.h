// The message side of the SpamAssassin rules: one queued message file is
// prepared into a TSAMessageRecord (header block, decoded text and HTML,
// links, Date in UTC), then the rule table of SpamAssassinUnit runs over it
// in three passes: the pattern, exists and eval rules in table order, the
// meta rules in table order (each sees the non-meta hits and the earlier
// metas), and the scoring of the hits. With Apply the result goes into the
// file (SpamAssassinReportUnit): report, "X-Spam-" fields, tagged subject.
//
// Every text a pattern runs on has its NUL bytes turned into blanks first
// (the pattern library reads up to the first NUL). A pattern run that fails
// (the library's -1: an error or a match limit) is no hit, whatever "!~"
// says, and is logged once per rule and message. The file is replaced only
// by renaming a finished new copy over it.
//
// The record is private to one call; the table is only read. Pattern runs
// are serialised by SpamAssassinPatternLock.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "base/StringUnit.h"
#include "platform/rtl/DateUtils.h"
#include "server/antispam/Razor2Unit.h"

namespace qz {

// What the caller knows of the message.
struct TSAProcessParams {
  int32_t MaxTextBytes = 0;       // body text read per part (0: no limit)
  double BayesProbability = 0;    // 0 .. 1
  int32_t HtmlParts = 0;
  int32_t TextParts = 0;
  std::string ClientIP;           // '' : the first Received field's bracketed address
  std::string Charset;            // normalised charset name
  std::string MailFrom;           // envelope sender (SPF)
  std::string Helo;               // the client's HELO name (SPF)
  std::string EnvelopeFrom;       // envelope sender (check_rbl_envfrom)
  std::string AttachmentNames;    // one per line (check_boundary_name)
  double ExtraScore = 0;          // counted for the decision and the templates, not returned
  int32_t Flags = 0;
};

// One cached header value under its requested name (modifiers included).
struct TSAHeaderRecord {
  TShortString Name;
  std::string Value;
  bool Found = false;
};

// One answer of a DNS list test, kept for the "_sub" evals.
struct TSAListAnswer {
  TShortString SetName;
  TShortString Answer;
};

// The prepared message of one check.
struct TSAMessageRecord {
  std::string FileName;  // the whole path, not cut
  std::string ClientIP;
  std::string Text;        // decoded text/plain parts
  std::string Html;        // decoded text/html parts
  std::string BodyText;    // Subject CRLF Text CRLF Html as text
  std::string RawBody;     // Text CRLF Html
  std::string Header;      // CRLF + the header block (each line with CRLF)
  std::string HeaderLower;
  std::string Uris;        // every link of RawBody, one per CRLF line
  std::string MessageIds;  // Message-Id CRLF Resent-Message-Id, trimmed
  std::string HitList;     // NAME=score CRLF per scored hit
  std::vector<TSAHeaderRecord> HeaderCache;
  std::vector<bool> Hits;  // one per rule of the table
  std::vector<TSAListAnswer> ListAnswers;
  TStringArray AttachmentNameList;
  bool Razor2Done = false;
  TRazor2_Results Razor2{};
  int32_t SizeKB = 0;
  platform::TDateTime DateUtc = 0;
  platform::TDateTime NowUtc = 0;
  TSAProcessParams Params;
  bool SPFDone = false;
  uint8_t SPFResult = 0;
  bool DKIMDone = false;
  int32_t DKIMResult = 0;
  bool DCCDone = false;
  bool DCCResult = false;
  // The whole file for "full" rules, read when the first one runs.
  bool FullLoaded = false;
  std::string FullText;
  // Rules whose pattern run failed (logged once each).
  std::set<int32_t> FailedRules;
  // Set by the scoring for the templates.
  double Score = 0;
  bool IsSpam = false;
};

// The score of the message file Message (0 when it cannot be read or the
// table holds no rules), rounded to 3 decimals and capped at 1000; 0 for a
// client in a trusted network whose score reached required_hits. With Apply
// the result is written into the file.
double CheckSpamAssassin(const std::string& Message, const TSAProcessParams& Params, bool Apply);

// Fills M from the file (X-Spam fields removed from the file first, when it
// has any). False when the file cannot be opened.
bool PrepareSAMessage(TSAMessageRecord& M, const std::string& FileName, const TSAProcessParams& Params);

// Value := the header Name of the prepared message ("ALL", "MESSAGEID",
// "ToCc", or a field name with ":addr" and/or ":raw"); the first occurrence,
// continuation lines joined by blanks, encoded words decoded unless ":raw".
// Found tells whether the field (or one of To and Cc) is there. Cached by
// the requested name. Returns Found.
bool GetMessageHeader(TSAMessageRecord& M, const std::string& Name, bool& Found, std::string& Value);

// The Date value as UTC: fields by blanks (runs count as one) weekday, day,
// month name, year, hh:mm:ss, zone [+-]hhmm (another zone counts as UTC).
// 0 when the fields do not make a date.
platform::TDateTime ParseSADate(const std::string& Value);

// The client address the first "Received:" field of Header brackets, when
// it is an IP address; '' otherwise.
std::string ReceivedClientIP(const std::string& Header);

// Runs the compiled pattern of Rule on Text (NULs as blanks) under the
// pattern lock: 1 match, 0 none, -1 the run failed.
int32_t RunRulePattern(void* Pattern, const std::string& Text);

// Notes a failed pattern run of rule Index in the log, once per message.
void NoteFailedPattern(TSAMessageRecord& M, int32_t Index);

}  // namespace qz
