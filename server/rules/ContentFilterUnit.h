// The record of one mail rule or content filter. A rule line (BWUnit) and a
// content-filter file element are both read into a TContentFilterItem: a
// list of conditions, each testing one part of a message, and the actions
// taken when they hold. Conditions join the one before them with AND or OR
// (And; ignored on the first). A zero-initialised record (every Boolean
// false, every number 0, every text empty, no conditions) is the start state
// of every parse.
//
// Texts are held whole: a rule line's values are not cut at 255 bytes; only
// Title is kept to 63 bytes by the parsers that fill it.
//
// A content-filter file is an XML document whose CONTENTFILTER element holds
// one child element per filter; LoadContentFilters reads it into a
// TContentFilters list. The process-wide filter list is installed whole and
// read through snapshots, so a reader keeps the list it took while another
// one is installed. A local-time condition keeps its 42-byte TTimeCriteria
// record as Base64 text in Contain.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/rtl/DateUtils.h"

namespace qz {

// One condition. HeaderType is the condition kind, ContainType the
// comparison code, Case a set of case flags (1 case-sensitive, 2 HTML tags
// removed first, 4 whole words only). Expression selects how the condition
// is tested: 0 a text test of Contain, 2 message size, 6 sender/recipient
// selector, 9 spam score; other values belong to content filters. Sizes,
// scores and selectors keep their number in MessageSize (MessageSizeSmaller:
// the number is an upper limit).
struct TContentFilterCondition {
  bool And = false;
  bool LogicalNot = false;
  uint16_t BracketsLeft = 0;
  uint16_t BracketsRight = 0;
  uint8_t Expression = 0;
  uint8_t HeaderType = 0;
  uint8_t ContainType = 0;
  std::string Contain;
  uint8_t Case = 0;
  bool MessageSizeSmaller = false;
  int32_t MessageSize = 0;
  std::string DummyString;

  bool operator==(const TContentFilterCondition&) const = default;
};

using TContentFilterConditions = std::vector<TContentFilterCondition>;

// What a matching rule or filter does. MarkSpam: 0 none, 1 spam,
// 2 quarantine. ContinueProcessing: evaluation goes on after a match. A
// "...Set" Boolean tells whether its folder text is used.
struct TContentFilterActions {
  bool Accept = false;
  bool Delete = false;
  bool Reject = false;
  int32_t MarkSpam = 0;
  bool ContinueProcessing = false;
  bool Encrypt = false;
  bool Execute = false;
  std::string ExecuteFilter;
  uint8_t ExternalFilterType = 0;
  int32_t Priority = 0;
  std::string Forward;
  int32_t Score = 0;
  bool TarpitSender = false;
  bool FixRFC822 = false;
  bool SMTPResponse = false;
  std::string SMTPMessage;
  bool StripAll = false;
  bool Respond = false;
  std::string RespondFrom;
  std::string RespondSubject;
  bool RespondType = false;
  std::string RespondMsg;
  bool SendMessage = false;
  std::string SendFrom;
  std::string SendTo;
  std::string SendSubject;
  bool SendMessageType = false;
  std::string SendMsg;
  uint8_t SendType = 0;
  bool Header = false;
  std::string HeaderValue;
  bool HeaderFooter = false;
  std::string HeaderFile;
  std::string FooterFile;
  bool CopyMessage = false;
  std::string CopyMessageTo;
  bool Append = false;
  std::string AppendText;
  std::string AppendFile;
  bool AppendRewrite = false;
  bool Extract = false;
  std::string ExtractTo;
  uint8_t ExtractPackage = 0;
  bool MoveToFolderSet = false;
  std::string MoveToFolder;
  bool CopyToFolderSet = false;
  std::string CopyToFolder;
  bool DB = false;
  std::string DBConn;
  std::string DBSQL;
  int32_t Flags = 0;

  bool operator==(const TContentFilterActions&) const = default;
};

// One rule or content filter.
struct TContentFilterItem {
  bool Active = false;
  std::string Title;  // at most 63 bytes as the parsers fill it
  bool ReadOnly = false;
  int32_t ID = 0;
  TContentFilterConditions Conditions;
  TContentFilterActions Actions;

  bool operator==(const TContentFilterItem&) const = default;
};

// Filters in file order.
using TContentFilters = std::vector<TContentFilterItem>;

class TWordList;

// The state of one message's content-filter evaluation; cleared before use.
struct TContentFilterRecord {
  TContentFilterRecord();
  ~TContentFilterRecord();
  TContentFilterRecord(const TContentFilterRecord&) = delete;
  TContentFilterRecord& operator=(const TContentFilterRecord&) = delete;

  bool KeysGiven = false;      // the caller put in the scan keys
  bool Scanned = false;        // the message has been scanned
  bool UseGlobalList = false;  // collect the keys from the process-wide list
  const TContentFilterConditions* ConditionList = nullptr;  // not owned
  bool NeedAttachments = false;
  bool NeedBody = false;
  bool NeedWords = false;
  bool WordsChanged = false;
  std::unique_ptr<TWordList> WordList;  // made on demand
  std::string AttachmentNames;          // lower case, each followed by CR LF
  std::string ScanKeys;
  int32_t HtmlParts = 0;
  int32_t TextParts = 0;
  // Rules of one account: a list file they name (and any file it includes)
  // must lie in this folder or in the configuration folder, else it matches
  // nothing. Empty for the server's own rules and filters.
  std::string OwnerFolder;
};

// Frees the word list and empties AttachmentNames and ScanKeys.
void ClearContentFilterRecord(TContentFilterRecord& State);

// Empties Filters.
void ClearContentFilters(TContentFilters& Filters);
// Filters := the filters of the file, in order; True when at least one was
// read. A missing or unreadable file or one without CONTENTFILTER gives an
// empty list and False. A number too wide for its field keeps its low bytes,
// logged once per file.
bool LoadContentFilters(const std::string& FileName, TContentFilters& Filters);

// Puts Filters in place of the process-wide list; earlier snapshots stay valid.
void InstallContentFilters(TContentFilters Filters);
// The process-wide list as it stands now (never nullptr; empty at first).
std::shared_ptr<const TContentFilters> ContentFiltersSnapshot();
// Start-up (nothing to do) and shut-down (empties the process-wide list).
void InitContentFilterUnit();
void DoneContentFilterUnit();

// A local-time condition: the days of the week (Sunday first), a time-of-day
// range and a date range, each tested only when its switch is on.
struct TTimeCriteria {
  bool Weekdays = false;
  bool Days[7] = {};
  bool Times = false;
  platform::TDateTime FromTime = 0;  // only the time of day counts
  platform::TDateTime ToTime = 0;
  bool Dates = false;
  platform::TDateTime FromDate = 0;
  platform::TDateTime ToDate = 0;
};

constexpr size_t kTimeCriteriaSize = 42;

// The Base64 text of the record's 42 bytes.
std::string TimeCriteriaText(const TTimeCriteria& Criteria);
// Criteria from Base64 Text; False (Criteria filled from the bytes there
// are, the rest zero) unless Text decodes to exactly 42 bytes.
bool TimeCriteriaText(const std::string& Text, TTimeCriteria& Criteria);

}  // namespace qz

#include "base/StringUnit.h"
#include "server/core/SMTPUnit.h"

namespace qz {

// The time limit of a filter program in ms (300000 at start); tests lower it.
uint32_t FilterProgramTimeLimit();
void SetFilterProgramTimeLimit(uint32_t Ms);
// Runs the filter program of a condition or action. Kinds 0 and 1: the
// filter library Command (1: C calling convention) through the core's
// CallFilterLibrary slot, True when it was called and rejects. Kind 3: the
// URL Command fetched through the CallURLHook slot (variables expanded, no
// includes), True when something was fetched. Kind 2: an executable,
// from an argument vector (never a shell): the command up to its first "|"
// split by the Windows rules; with "%" each argument is expanded on its own,
// else (without "|") the message file is added as the last argument. True
// when it ended by itself with a non-zero exit code; a program still running
// at FilterProgramTimeLimit() is ended (False). Logged as "SYSTEM". Other
// kinds: False.
bool ExecuteFilterProgram(TSMTPConnection& Conn, uint8_t Kind, const TShortString& Command);

}  // namespace qz
