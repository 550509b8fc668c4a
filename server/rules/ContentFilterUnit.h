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
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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

}  // namespace qz

#include "base/StringUnit.h"
#include "server/core/SMTPUnit.h"

namespace qz {

// The time limit of a filter program in ms (300000 at start); tests lower it.
uint32_t FilterProgramTimeLimit();
void SetFilterProgramTimeLimit(uint32_t Ms);
// Runs the filter program of a condition or action. Kind 2: an executable,
// from an argument vector (never a shell): the command up to its first "|"
// split by the Windows rules; with "%" each argument is expanded on its own,
// else (without "|") the message file is added as the last argument. True
// when it ended by itself with a non-zero exit code; a program still running
// at FilterProgramTimeLimit() is ended (False). Logged as "SYSTEM". Other
// kinds: False.
bool ExecuteFilterProgram(TSMTPConnection& Conn, uint8_t Kind, const TShortString& Command);

}  // namespace qz
