// What a scored message gets written into its file: the report message
// that wraps a spam (report_safe 1: the original as message/rfc822, 2: as
// text/plain), the configured "X-Spam-" fields, and the subject tag, in that
// order. Each step writes a complete new file and renames it over the
// message file, so a crash at any point leaves the old or the new file,
// whole.
//
// Templates ("_HITS_", "_TESTS(,)_", "_SUMMARY_" ...) expand from the
// message record and the settings block. In header mode the values of the
// header fields are the raw (still encoded) ones, and every line break of
// an expanded value is followed by a tab, so the value stays one field.
#pragma once

#include <cstdint>
#include <string>

#include "server/antispam/SpamAssassinProcessUnit.h"

namespace qz {

// Forms of FormatHitList.
constexpr uint8_t saHitNames = 0;
constexpr uint8_t saHitNamesScores = 1;
constexpr uint8_t saHitSummary = 2;

// Writes the result Score of M into its file (see above); sets M.Score and
// M.IsSpam. A step whose new file cannot be made leaves the file as it was.
void ApplySpamAssassinResult(TSAMessageRecord& M, double Score);

// Template with its tags replaced; HeaderMode for an "X-Spam-" value.
std::string ExpandReportTemplate(const TSAMessageRecord& M, const std::string& Template, bool HeaderMode);

// The hit list of M in Form, items joined by Separator.
std::string FormatHitList(const TSAMessageRecord& M, uint8_t Form, const std::string& Separator);

// Writes the report message of M to M.FileName + ".tmp" and returns that
// name; '' when the message cannot be read or the report not written.
std::string BuildSpamReport(const TSAMessageRecord& M);

// Renames NewFile over Target in one step; False (NewFile removed) when the
// rename fails.
bool ReplaceMessageFile(const std::string& NewFile, const std::string& Target);

}  // namespace qz
