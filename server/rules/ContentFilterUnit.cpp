/*
 * Reads an XML content-filter file into filter records, holds the process-wide filter list,
 * converts local-time criteria to and from Base64 text, and runs the program a filter names.
 * Loading and installing are separate steps: LoadContentFilters fills a list the caller owns, and
 * InstallContentFilters then publishes it whole. Readers take a shared pointer through
 * ContentFiltersSnapshot, so the mutex guards just the exchange of that pointer and no reader
 * holds it while walking the filters. ExecuteFilterProgram stands apart from the list and takes
 * its connection and command from the caller.
 */
#include "server/rules/ContentFilterUnit.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <mutex>
#include <utility>

#include "base/Base64.h"
#include "base/NumberUnit.h"
#include "base/ServerLogUnit.h"
#include "base/SystemUnit.h"
#include "base/XMLUnit.h"
#include "platform/win/Processes.h"
#include "server/antispam/BayesianUnit.h"
#include "server/core/CoreServicesUnit.h"
#include "server/rules/SystemVariableUnit.h"

namespace qz {

namespace {

constexpr uint8_t kTextMode = 1;   // entities decoded, bytes kept
constexpr uint8_t kValueMode = 0;  // entities decoded, UTF-8 converted

// One file's reading: notes the first number that did not fit its field.
class TFilterReader {
 public:
  explicit TFilterReader(const std::string& FileName) : FFileName(FileName) {}

  // Max counts bytes, not characters, so a cut can fall inside a multi-byte character.
  static std::string Text(const TXMLObject* Obj, const char* Name, size_t Max = std::string::npos) {
    std::string S = GetChildText(Obj, Name, kTextMode, "");
    if (S.size() > Max) S.resize(Max);
    return S;
  }
  static bool Switch(const TXMLObject* Obj, const char* Name) {
    return TextToBool(GetChildText(Obj, Name, kValueMode, ""));
  }
  static int32_t Number(const TXMLObject* Obj, const char* Name) {
    return TextToNum(GetChildText(Obj, Name, kValueMode, ""));
  }
  // The number's low bytes; a number outside the field's range is logged
  // once per file.
  template <typename T>
  T Narrow(const TXMLObject* Obj, const char* Name) {
    // The number is read as 32 bits first so that the range test sees its full value. For a
    // uint8_t field, 300 is above 255, gets noted, and is stored as 44 (300 - 256); -1 is noted
    // too and stored as 255.
    const int32_t N = Number(Obj, Name);
    if (N < static_cast<int32_t>(std::numeric_limits<T>::min()) ||
        N > static_cast<int32_t>(std::numeric_limits<T>::max()))
      NoteWide(Name, N);
    return static_cast<T>(static_cast<uint32_t>(N));
  }

  // MessageSize is read with Number because its field holds the full 32 bits; the narrower fields
  // go through Narrow, which notes a value that does not fit.
  void ReadCondition(const TXMLObject* Obj, TContentFilterCondition& C) {
    C.And = Switch(Obj, "AND");
    C.LogicalNot = Switch(Obj, "LOGICALNOT");
    C.BracketsLeft = Narrow<uint16_t>(Obj, "BRACKETSLEFT");
    C.BracketsRight = Narrow<uint16_t>(Obj, "BRACKETSRIGHT");
    C.Expression = Narrow<uint8_t>(Obj, "EXPRESSION");
    C.HeaderType = Narrow<uint8_t>(Obj, "HEADERTYPE");
    C.ContainType = Narrow<uint8_t>(Obj, "CONTAINTYPE");
    C.Contain = Text(Obj, "CONTAIN", 255);
    C.DummyString = Text(Obj, "DUMMYSTRING", 255);
    C.Case = Narrow<uint8_t>(Obj, "CASE");
    C.MessageSizeSmaller = Switch(Obj, "MESSAGESIZESMALLER");
    C.MessageSize = Number(Obj, "MESSAGESIZE");
  }

  // Expects a fresh F: conditions are appended to those already there, and the action blocks below
  // set their switch to true but never back to false.
  void ReadFilter(const TXMLObject* Obj, TContentFilterItem& F) {
    F.Active = Switch(Obj, "ACTIVE");
    F.Title = Text(Obj, "TITLE", 63);
    F.ID = Number(Obj, "ID");
    F.ReadOnly = Switch(Obj, "READONLY");
    for (const auto& Child : Obj->Children) {
      if (Child->Kind != 0 || Child->Name != "CONDITION") continue;
      // The reference from emplace_back is used up within this call, before the next condition can
      // make the vector move its elements.
      ReadCondition(Child.get(), F.Conditions.emplace_back());
    }
    TContentFilterActions& A = F.Actions;
    A.Accept = Switch(Obj, "ACCEPT");
    // MARKGENUINE is a second name for the same action, looked at just when ACCEPT did not already
    // turn it on.
    if (!A.Accept) A.Accept = Switch(Obj, "MARKGENUINE");
    A.Reject = Switch(Obj, "REJECT");
    A.Delete = Switch(Obj, "DELETE");
    A.Encrypt = Switch(Obj, "ENCRYPT");
    A.Priority = Number(Obj, "PRIORITY");
    A.Flags = Number(Obj, "FLAGS");
    A.Score = Number(Obj, "SCORE");
    A.MarkSpam = Number(Obj, "MARKSPAM");
    // The file stores the opposite sense: a STOP that reads as true ends the evaluation after a
    // match, one that reads as false lets it go on.
    A.ContinueProcessing = !Switch(Obj, "STOP");
    A.Execute = Switch(Obj, "EXECUTE");
    A.ExecuteFilter = Text(Obj, "EXECUTEFILTER");
    A.ExternalFilterType = Narrow<uint8_t>(Obj, "EXTERNALFILTERTYPE");
    A.Forward = Text(Obj, "FORWARD");
    A.TarpitSender = Switch(Obj, "TARPITSENDER");
    A.FixRFC822 = Switch(Obj, "FIXRFC822");
    A.SMTPResponse = Switch(Obj, "SMTPRESPONSE");
    A.SMTPMessage = Text(Obj, "SMTPMESSAGE");
    A.StripAll = Switch(Obj, "STRIPALL");
    A.MoveToFolder = Text(Obj, "MOVETOFOLDER");
    // The switch is derived from the text, so an empty MOVETOFOLDER element counts the same as
    // none.
    A.MoveToFolderSet = !A.MoveToFolder.empty();
    A.CopyToFolder = Text(Obj, "COPYTOFOLDER");
    A.CopyToFolderSet = !A.CopyToFolder.empty();
    // For the nested elements from here on, the presence of the element itself turns the action
    // on, even when its own children are empty.
    if (const TXMLObject* E = Obj->FindChild("DB")) {
      A.DB = true;
      A.DBSQL = Text(E, "SQL");
      A.DBConn = Text(E, "CONN");
    }
    if (const TXMLObject* E = Obj->FindChild("RESPOND")) {
      A.Respond = true;
      A.RespondFrom = Text(E, "FROM");
      A.RespondSubject = Text(E, "SUBJECT");
      A.RespondType = Switch(E, "TYPE");
      A.RespondMsg = Text(E, "MSG");
    }
    if (const TXMLObject* E = Obj->FindChild("SENDMESSAGE")) {
      A.SendMessage = true;
      A.SendFrom = Text(E, "FROM");
      A.SendTo = Text(E, "TO");
      A.SendSubject = Text(E, "SUBJECT");
      A.SendMessageType = Switch(E, "TYPE");
      A.SendMsg = Text(E, "MSG");
      A.SendType = Narrow<uint8_t>(E, "SENDTYPE");
    }
    if (const TXMLObject* E = Obj->FindChild("HEADER")) {
      A.Header = true;
      A.HeaderValue = Text(E, "VAL");
      // VAL takes precedence; VALUE is read when VAL is missing or empty.
      if (A.HeaderValue.empty()) A.HeaderValue = Text(E, "VALUE");
    }
    if (const TXMLObject* E = Obj->FindChild("HEADERFOOTER")) {
      A.HeaderFooter = true;
      A.HeaderFile = Text(E, "HEADERFILE");
      A.FooterFile = Text(E, "FOOTERFILE");
    }
    if (const TXMLObject* E = Obj->FindChild("COPYMESSAGE")) {
      A.CopyMessage = true;
      A.CopyMessageTo = Text(E, "COPYMESSAGETO");
    }
    if (const TXMLObject* E = Obj->FindChild("APPEND")) {
      A.Append = true;
      A.AppendText = Text(E, "APPENDTEXT");
      A.AppendFile = Text(E, "APPENDFILE");
      A.AppendRewrite = Switch(E, "APPENDREWRITE");
    }
    if (const TXMLObject* E = Obj->FindChild("EXTRACT")) {
      A.Extract = true;
      A.ExtractTo = Text(E, "EXTRACTTO");
      A.ExtractPackage = Narrow<uint8_t>(E, "EXTRACTPACKAGE");
    }
  }

 private:
  // FLogged lives as long as the reader, and LoadContentFilters makes one reader per file, so a
  // file with ten wide numbers logs the first and stays silent on the other nine.
  void NoteWide(const char* Name, int32_t N) {
    if (FLogged) return;
    FLogged = true;
    WriteLog(platform::GetCurrentThreadId(), 0, "SYSTEM",
             "Content filter file " + FFileName + ": " + Name + " " + std::to_string(N) +
                 " does not fit its field, its low bytes kept",
             1, false, false);
  }

  std::string FFileName;
  bool FLogged = false;
};

// Guards the pointer GlobalList, not the filters behind it; those are const once installed and can
// be read without the lock.
std::mutex ListMutex;
// Starts as an empty list rather than a null pointer, so users of a snapshot can walk it without a
// null test.
std::shared_ptr<const TContentFilters> GlobalList = std::make_shared<const TContentFilters>();

// Byte offsets of the time-criteria record.
constexpr size_t kWeekdaysAt = 0, kDaysAt = 1, kTimesAt = 8, kFromTimeAt = 9, kToTimeAt = 17, kDatesAt = 25,
                 kFromDateAt = 26, kToDateAt = 34;

// Writes the low byte first by shifting, so the stored form does not depend on the machine's byte
// order. 1.0 has the bits 0x3FF0000000000000 and becomes six zero bytes, then 0xF0, then 0x3F.
void PutDouble(uint8_t* Bytes, double V) {
  uint64_t Bits;
  std::memcpy(&Bits, &V, 8);
  for (size_t i = 0; i < 8; ++i) Bytes[i] = static_cast<uint8_t>(Bits >> (8 * i));
}
double GetDouble(const uint8_t* Bytes) {
  uint64_t Bits = 0;
  // The byte must be widened before the shift; shifting a 32-bit int by 32 or more is undefined.
  for (size_t i = 0; i < 8; ++i) Bits |= static_cast<uint64_t>(Bytes[i]) << (8 * i);
  double V;
  std::memcpy(&V, &Bits, 8);
  return V;
}

}  // namespace

// Constructor and destructor are defined here because the header only forward-declares TWordList,
// and destroying the unique_ptr needs the complete type.
TContentFilterRecord::TContentFilterRecord() = default;
TContentFilterRecord::~TContentFilterRecord() = default;

// Releases the collected data only. The flags, the part counters, ConditionList and OwnerFolder
// keep their values.
void ClearContentFilterRecord(TContentFilterRecord& State) {
  State.WordList.reset();
  State.AttachmentNames.clear();
  State.ScanKeys.clear();
}

void ClearContentFilters(TContentFilters& Filters) { Filters.clear(); }

// Filters is emptied first, so a failed load leaves no old entries behind. A child element of
// CONTENTFILTER becomes a filter whatever its name, as long as its Kind is 0.
bool LoadContentFilters(const std::string& FileName, TContentFilters& Filters) {
  ClearContentFilters(Filters);
  TXMLObject Doc;
  try {
    if (!Doc.LoadFromFile(FileName, false)) return false;
  } catch (const platform::Exception&) {
    return false;
  }
  const TXMLObject* List = Doc.FindChild("CONTENTFILTER");
  if (!List) return false;
  TFilterReader Reader(FileName);
  for (const auto& Child : List->Children) {
    if (Child->Kind != 0) continue;
    Reader.ReadFilter(Child.get(), Filters.emplace_back());
  }
  // An existing CONTENTFILTER without filters also gives False, so the result does not tell an
  // empty file from an unreadable one.
  return !Filters.empty();
}

void InstallContentFilters(TContentFilters Filters) {
  // Fresh is declared before Lock and therefore destroyed after it: following the swap it holds
  // the old list, whose release, if no snapshot keeps it, happens with the mutex already free.
  auto Fresh = std::make_shared<const TContentFilters>(std::move(Filters));
  std::lock_guard<std::mutex> Lock(ListMutex);
  GlobalList.swap(Fresh);
}

std::shared_ptr<const TContentFilters> ContentFiltersSnapshot() {
  std::lock_guard<std::mutex> Lock(ListMutex);
  return GlobalList;
}

void InitContentFilterUnit() {}

void DoneContentFilterUnit() { InstallContentFilters({}); }

// The layout is 1 + 7 + 1 + 8 + 8 + 1 + 8 + 8 = 42 bytes without padding, written field by field
// so that the compiler's struct layout plays no part. The offsets must stay in step with the
// reading overload below.
std::string TimeCriteriaText(const TTimeCriteria& Criteria) {
  uint8_t Bytes[kTimeCriteriaSize] = {};
  Bytes[kWeekdaysAt] = Criteria.Weekdays ? 1 : 0;
  for (size_t i = 0; i < 7; ++i) Bytes[kDaysAt + i] = Criteria.Days[i] ? 1 : 0;
  Bytes[kTimesAt] = Criteria.Times ? 1 : 0;
  PutDouble(&Bytes[kFromTimeAt], Criteria.FromTime);
  PutDouble(&Bytes[kToTimeAt], Criteria.ToTime);
  Bytes[kDatesAt] = Criteria.Dates ? 1 : 0;
  PutDouble(&Bytes[kFromDateAt], Criteria.FromDate);
  PutDouble(&Bytes[kToDateAt], Criteria.ToDate);
  return Base64Encode(std::string(reinterpret_cast<const char*>(Bytes), kTimeCriteriaSize));
}

bool TimeCriteriaText(const std::string& Text, TTimeCriteria& Criteria) {
  const std::string Raw = Base64Decode(Text);
  uint8_t Bytes[kTimeCriteriaSize] = {};
  // Copies no more than the record holds and leaves missing bytes zero. If 25 bytes were decoded,
  // the weekday and time parts are filled while Dates, at offset 25, stays false.
  std::memcpy(Bytes, Raw.data(), std::min(Raw.size(), kTimeCriteriaSize));
  Criteria.Weekdays = Bytes[kWeekdaysAt] != 0;
  for (size_t i = 0; i < 7; ++i) Criteria.Days[i] = Bytes[kDaysAt + i] != 0;
  Criteria.Times = Bytes[kTimesAt] != 0;
  Criteria.FromTime = GetDouble(&Bytes[kFromTimeAt]);
  Criteria.ToTime = GetDouble(&Bytes[kToTimeAt]);
  Criteria.Dates = Bytes[kDatesAt] != 0;
  Criteria.FromDate = GetDouble(&Bytes[kFromDateAt]);
  Criteria.ToDate = GetDouble(&Bytes[kToDateAt]);
  return Raw.size() == kTimeCriteriaSize;
}

// ---- filter programs ----

namespace {
// Atomic because the limit can be changed while other threads start programs; 300000 ms are five
// minutes.
std::atomic<uint32_t> GFilterProgramTimeLimit{300000};
}  // namespace

uint32_t FilterProgramTimeLimit() { return GFilterProgramTimeLimit.load(); }
void SetFilterProgramTimeLimit(uint32_t Ms) { GFilterProgramTimeLimit.store(Ms); }

bool ExecuteFilterProgram(TSMTPConnection& Conn, uint8_t Kind, const TShortString& Command) {
  if (Kind == 0 || Kind == 1) {
    bool Verdict = false;
    // Verdict counts only if the library was really called, so a failed call reads as no match.
    return CoreServicesUnit::CallFilterLibrary(Conn, Trim(Command), Kind == 1, Verdict) && Verdict;
  }
  if (Kind == 3) return CoreServicesUnit::CallURLHook(Conn, Command, true);
  if (Kind != 2) return false;
  // The account part after "|" is never used; the cut is made on the text as
  // written, so a "|" inside an expanded value stays in its argument.
  const size_t Bar = Command.find('|');
  const std::string Written = Bar == std::string::npos ? Command : Command.substr(0, Bar);
  // Tested on the part before the "|" only; a "%" behind the bar does not switch expansion on.
  const bool HasVariables = Written.find('%') != std::string::npos;
  std::vector<std::string> Args = platform::SplitCommandLine(Written);
  if (HasVariables) {
    // Expansion comes after the split, so a value containing spaces or quotes stays within its one
    // argument.
    for (auto& Arg : Args) {
      std::string Expanded;
      ExpandVariablesText(Conn, Arg, false, false, Expanded);
      Arg = std::move(Expanded);
    }
  } else if (Bar == std::string::npos && !Args.empty()) {
    // The message file is added only for a command with neither "%" nor "|": "check.exe -q" gets
    // it as a further argument, "check.exe -q|x" runs with "-q" alone.
    Args.push_back(Conn.FileName);
  }
  TProgramRun Run;
  // An empty command never reaches RunProgramArgs; it is logged as a failure below and gives
  // False.
  const bool Ended = !Args.empty() && RunProgramArgs(Args, "", FilterProgramTimeLimit(), false, 0, Run);
  if (!Ended) {
    WriteLog(platform::GetCurrentThreadId(), 0, "SYSTEM", "Executable " + Command + " Failure", 1);
    return false;
  }
  WriteLog(platform::GetCurrentThreadId(), 0, "SYSTEM",
           "Executable " + Command + " Success [" + std::to_string(Run.ExitCode) + "]", 1);
  return Run.ExitCode != 0;
}

}  // namespace qz
