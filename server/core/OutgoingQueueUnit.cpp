/*
 * Turns a message into files of the outgoing queue, and appends message or template text to mail
 * the server makes. QueueRemoteDelivery drives the main path: it takes recipients off a
 * semicolon-separated list, writes envelope lines and then the message bytes into a work file, and
 * has CommitQueueFile publish it under a ".tmp" name. Creation and commit must run on one thread,
 * because the work file's ending holds the thread id. A failure is logged and noted for its own
 * file, and the loop goes on with the recipients left.
 */
#include "server/core/OutgoingQueueUnit.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <limits>
#include <set>
#include <vector>

#include "base/CharsetUnit.h"
#include "base/DateUnit.h"
#include "base/MimeMessageUnit.h"
#include "base/MimeUnit.h"
#include "base/ServerConfigUnit.h"
#include "base/ServerLogUnit.h"
#include "base/ServerRuntimeUnit.h"
#include "base/ServiceCommandUnit.h"
#include "base/SystemUnit.h"
#include "platform/rtl/DateUtils.h"
#include "platform/win/Clock.h"
#include "platform/win/Processes.h"
#include "server/core/AntiSpamSettingsUnit.h"
#include "server/core/BypassListUnit.h"
#include "server/core/CoreServicesUnit.h"
#include "server/core/DeliveryTransactionUnit.h"
#include "server/core/DomainUnit.h"
#include "server/core/MailboxUnit.h"
#include "server/core/SMTPUnit.h"

namespace qz {
namespace {

// Line returned without its LF and one CR before it; False at the end.
bool ReadTextLine(std::istream& In, std::string& Line) {
  if (!std::getline(In, Line)) return false;
  if (!Line.empty() && Line.back() == '\r') Line.pop_back();
  return true;
}

// Counts the bytes of the lines without their CR LF, so the copied part of the file may be
// somewhat longer.
constexpr size_t kReturnedTextLimit = 4096;

}  // namespace

// Appends Conn's message and the closing boundary to a file that exists already. Full counts only
// while the server setting allows whole copies. When the message cannot be read the boundary is
// still written, so the target stays a closed multipart, but the result is False.
bool AppendMessageCopy(const TShortString& TargetFile, TSMTPConnection& Conn, const TShortString& Boundary,
                       bool Full, bool SkipEnvelope) {
  Full = Full && ServerConfig.DSNFullMessage;
  // Opening for reading and writing neither creates nor empties the file, so a missing target is a
  // failure and the text written to it earlier is kept.
  std::fstream Out(TargetFile, std::ios::in | std::ios::out | std::ios::binary);
  if (!Out) {
    NoteStoreFault(TargetFile, errno);
    return false;
  }
  Out.seekp(0, std::ios::end);
  std::ifstream In(Conn.FileName, std::ios::binary);
  const bool Readable = static_cast<bool>(In);
  if (Readable) {
    std::string Line;
    bool Have = ReadTextLine(In, Line);
    // Everything up to the first line with "To: " and the run of "To: " lines from there is passed
    // over, so the copy starts behind the envelope.
    if (SkipEnvelope) {
      while (Have && Line.find("To: ") == std::string::npos) Have = ReadTextLine(In, Line);
      while (Have && Line.rfind("To: ", 0) == 0) Have = ReadTextLine(In, Line);
    }
    size_t Copied = 0;
    // A line holding a single "." ends the message as the end of the file does. For a short copy
    // the last line is cut to fit: with 4090 bytes copied, a line of 20 is cut to 6 and the loop
    // stops at 4096.
    for (; Have && Line != "."; Have = ReadTextLine(In, Line)) {
      if (!Full && Copied + Line.size() > kReturnedTextLimit) Line.resize(kReturnedTextLimit - Copied);
      Out << Line << "\r\n";
      Copied += Line.size();
      if (!Full && Copied >= kReturnedTextLimit) break;
    }
  }
  if (!Full) Out << "\r\n\r\n";
  // Only the closing dashes are added here, so Boundary has to come with its leading ones.
  Out << Boundary << "--\r\n";
  Out.close();
  if (Out.fail()) {
    // A stream does not promise a useful errno, so a value that is no store error is reported as a
    // full disk.
    NoteStoreFault(TargetFile, IsStoreError(errno) ? errno : ENOSPC);
    return false;
  }
  return Readable;
}

// Appends a text file line by line to F. The order matters: variables are expanded first, then the
// charset is converted, then the transfer encoding is applied, and the leading dot is doubled
// last, on the line as it will stand in the message. A file that is missing or unnamed adds
// nothing and is not reported.
void AppendTextFile(const TShortString& FileName, std::ostream& F, TSMTPConnection* Conn, uint8_t Encoding,
                    const std::string& Charset) {
  if (FileName.empty()) return;
  std::ifstream In(FileName, std::ios::binary);
  if (!In) return;
  std::string Line, Expanded;
  while (ReadTextLine(In, Line)) {
    if (Conn != nullptr) {
      CoreServicesUnit::ExpandVariablesText(*Conn, Line, false, false, Expanded);
      // An expanded value must not start a line of its own in the message.
      for (char& C : Expanded)
        if (C == '\r' || C == '\n' || C == '\0') C = ' ';
      Line.swap(Expanded);
    }
    if (!Charset.empty()) {
      bool EightBit = false;
      for (const char C : Line) EightBit = EightBit || static_cast<unsigned char>(C) >= 0x80;
      // Lines of plain ASCII skip the conversion.
      if (EightBit) Line = IconvConvert("utf-8", Charset, Line);
    }
    // Encoding 2 leaves the line as it is.
    if (Encoding != 2) Line = EncodeTransfer(Encoding, Line);
    // A leading dot is doubled so that a template line of one "." cannot be taken for the end of
    // the message.
    if (!Line.empty() && Line[0] == '.') F << '.';
    F << Line << "\r\n";
  }
}

}  // namespace qz

namespace qz {
namespace {

constexpr int32_t kSMTPService = 12;
const char* const kSMTPAccount = "smtp.exe";

void LogQueue(const std::string& Text) {
  WriteLog(platform::GetCurrentThreadId(), kSMTPService, kSMTPAccount, Text, 1);
}

bool HasLineBreak(const std::string& S) { return S.find_first_of("\r\n") != std::string::npos; }

// The item trimmed of blanks and with its surrounding "<" taken off, for
// the route test.
std::string RouteText(const std::string& Item) {
  std::string T = TrimBlanks(Item);
  if (!T.empty() && T[0] == '<') T = TrimBlanks(T.substr(1));
  return T;
}

bool IsRouted(const std::string& Item) {
  const std::string T = RouteText(Item);
  return !T.empty() && T[0] == '@' && T.find(':') != std::string::npos;
}

// The bare address of an item ("<a@b> NOTIFY=..." -> "a@b"; a route's
// address for a routed item).
std::string BareOfItem(const std::string& Item) {
  std::string T = TrimBlanks(Item);
  const size_t Open = T.find('<');
  if (Open != std::string::npos) {
    const size_t Close = T.find('>', Open);
    T = T.substr(Open + 1, Close == std::string::npos ? std::string::npos : Close - Open - 1);
  } else {
    const size_t Blank = T.find_first_of(" \t");
    if (Blank != std::string::npos) T.resize(Blank);
  }
  if (!T.empty() && T[0] == '@') {
    const size_t Colon = T.find(':');
    if (Colon != std::string::npos) T.erase(0, Colon + 1);
  }
  return TrimBlanks(T);
}

// The last "@" counts, so one inside a quoted local part does no harm. Without an "@" the domain
// is empty.
std::string DomainOf(const std::string& Address) {
  const size_t At = Address.rfind('@');
  return At == std::string::npos ? std::string() : Address.substr(At + 1);
}

// Appends "Name" + Value + CR LF when the line fits Cap characters and
// Value holds no line break; otherwise logs the line as left out.
void AddLine(std::string& Out, const char* Name, const std::string& Value, size_t Cap) {
  const std::string Line = Name + Value;
  // A line break in the value would start a further envelope line, which the reader of the queue
  // file would take as a field of its own.
  if (HasLineBreak(Value)) {
    LogQueue(std::string("Queue line left out, its value holds a line break: ") + Name);
    return;
  }
  // Cap covers the name and the value together, without the CR LF; 0 means no limit.
  if (Cap != 0 && Line.size() > Cap) {
    LogQueue("Queue line left out, its value is too long: " + Line.substr(0, 200));
    return;
  }
  Out += Line;
  Out += "\r\n";
}

// One write may take only part of the data, so it goes on from where the last one stopped. A
// signal just repeats the call, while a write of 0 bytes counts as a failure, since repeating it
// could loop for ever.
bool WriteAll(int Fd, const char* Data, size_t Size) {
  while (Size > 0) {
    const ssize_t N = write(Fd, Data, Size);
    if (N < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (N == 0) return false;
    Data += N;
    Size -= static_cast<size_t>(N);
  }
  return true;
}

// Copies the file Source to the end of Fd.
bool AppendFileToFd(int Fd, const std::string& Source) {
  const int In = open(Source.c_str(), O_RDONLY | O_CLOEXEC);
  if (In < 0) return false;
  std::vector<char> Buffer(64 * 1024);
  bool Ok = true;
  for (;;) {
    const ssize_t N = read(In, Buffer.data(), Buffer.size());
    if (N < 0 && errno == EINTR) continue;
    // A read error fails the whole copy even when earlier blocks were written; the caller then
    // removes the work file.
    if (N < 0) Ok = false;
    if (N <= 0) break;
    if (!WriteAll(Fd, Buffer.data(), static_cast<size_t>(N))) {
      Ok = false;
      break;
    }
  }
  close(In);
  return Ok;
}

std::string FolderOf(const std::string& FileName) {
  const size_t Slash = FileName.rfind('/');
  return Slash == std::string::npos ? std::string(".") : FileName.substr(0, Slash + 1);
}

// What follows the queue name in the calling thread's work files: the
// thread's id (unique among the running threads of every process) and
// ".tm$". Another writer that drew the same name never announces this work
// file as its own, so the end of its delivery never removes it.
std::string QueueWorkEnding() { return "." + std::to_string(platform::GetCurrentThreadId()) + ".tm$"; }

// Creates a new queue work file (the queue name and QueueWorkEnding)
// exclusively; Fd and Name on success. A name taken already is passed over
// for a fresh one; a missing folder is made once.
bool CreateQueueFile(platform::TDateTime Deferred, int& Fd, std::string& Name) {
  bool MadeFolder = false;
  for (int Tries = 0; Tries < 100; ++Tries) {
    TShortString Drawn;
    GetUniqueFileName(OutgoingQueueDir, ".tm$", true, Drawn);
    // A deferred message gets a name built from its delivery time in place of the drawn one.
    if (Deferred != 0) CoreServicesUnit::BuildQueueFileName(Drawn, 1, false, Deferred);
    // The 4 characters taken off are the drawn ".tm$", which the ending with the thread id
    // replaces.
    Name = std::string(Drawn).substr(0, Drawn.size() - 4) + QueueWorkEnding();
    // Announced before it exists: a kill between the creation and the
    // announcement would leave a work file no recovery knows of.
    NoteDeliveryWorkFile(Name);
    // O_EXCL makes the creation itself the test for a taken name, so two writers can never share a
    // file.
    Fd = open(Name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (Fd >= 0) {
      return true;
    }
    if (errno == EEXIST) continue;
    // The folder is made once at most; a second ENOENT gives up with errno still set for the
    // caller.
    if (errno != ENOENT || MadeFolder) return false;
    MadeFolder = true;
    ForceDirs(FolderOf(Name), false);
  }
  return false;
}

// The whole text must be a number: "30" passes, while "30a", "+30", an empty text and a value
// beyond int fail. Value may have been changed even on a False result, as with "30a".
bool ParseInt(const std::string& Text, int& Value) {
  const char* End = Text.data() + Text.size();
  const auto R = std::from_chars(Text.data(), End, Value);
  return R.ec == std::errc() && R.ptr == End;
}

// Zone offset in minutes east of UTC of an RFC 5322 zone ("+0100", "EST",
// "GMT"); False for a text that is none.
bool ParseZone(const std::string& Zone, int& Minutes) {
  if (Zone.size() == 5 && (Zone[0] == '+' || Zone[0] == '-')) {
    int HHMM = 0;
    if (!ParseInt(Zone.substr(1), HHMM) || HHMM % 100 > 59) return false;
    // Hours and minutes are split from one number: "-0530" gives 530, then 5 * 60 + 30 = 330, and
    // the sign makes it -330. Minutes above 59 were refused before.
    Minutes = (HHMM / 100 * 60 + HHMM % 100) * (Zone[0] == '-' ? -1 : 1);
    return true;
  }
  static const struct {
    const char* Name;
    int Hours;
  } kNames[] = {{"UT", 0},   {"GMT", 0},  {"Z", 0},    {"EST", -5}, {"EDT", -4}, {"CST", -6},
                {"CDT", -5}, {"MST", -7}, {"MDT", -6}, {"PST", -8}, {"PDT", -7}};
  const std::string Upper = platform::UpperCase(Zone);
  for (const auto& N : kNames)
    if (Upper == N.Name) {
      Minutes = N.Hours * 60;
      return true;
    }
  // Other military zones carry no reliable offset (RFC 5322 4.3): as UTC.
  if (Upper.size() == 1 && Upper[0] >= 'A' && Upper[0] <= 'Z' && Upper[0] != 'J') {
    Minutes = 0;
    return true;
  }
  return false;
}

// Returns 0 when a conversion step fails, which the callers read as no deferral.
platform::TDateTime UTCToLocal(platform::TDateTime UTC) {
  platform::SYSTEMTIME St;
  platform::DateTimeToSystemTime(UTC, St);
  platform::FILETIME Ft = 0, Local = 0;
  if (!platform::SystemTimeToFileTime(St, Ft) || !platform::FileTimeToLocalFileTime(Ft, Local) ||
      !platform::FileTimeToSystemTime(Local, St))
    return 0;
  return platform::SystemTimeToDateTime(St);
}

}  // namespace

// The first line of the exceptions file that names Domain decides, so "example.org: 5" gives 5. A
// count that is missing, unreadable or 0 falls back to the server-wide setting, and later lines
// for the same domain are not looked at.
int32_t RecipientsPerFile(const std::string& Domain) {
  std::ifstream In(ConfigPath + "smtplimitsexceptions.dat", std::ios::binary);
  std::string Line;
  while (In && std::getline(In, Line)) {
    const size_t Colon = Line.find(':');
    if (Trim(Line.substr(0, Colon)) != Domain) continue;
    int Count = 0;
    if (Colon != std::string::npos && ParseInt(Trim(Line.substr(Colon + 1)), Count) && Count != 0) return Count;
    break;
  }
  return ServerConfig.MaxRecipientsPerFile;
}

// Reads the wished delivery time as local server time; 0 means deliver now, and so does a header
// that is missing or cannot be read. "Tue, 05 Mar 2030 14:30:00 +0100" loses its weekday, its
// colons become blanks, and the seven fields give 14:30 stated, 13:30 in UTC, which is then turned
// into local time.
platform::TDateTime ParseDeferredDelivery(TSMTPConnection& Conn) {
  try {
    std::string Value = GetHeaderValue(Conn.FileName, "Deferred-Delivery: ", 0, "", "");
    if (Value.empty()) return 0;
    const size_t Comma = Value.find(", ");
    if (Comma != std::string::npos) Value.erase(0, Comma + 2);
    for (char& C : Value)
      if (C == ':') C = ' ';
    std::vector<std::string> F;
    for (size_t Pos = 0; Pos < Value.size();) {
      const size_t Start = Value.find_first_not_of(" \t", Pos);
      if (Start == std::string::npos) break;
      const size_t End = Value.find_first_of(" \t", Start);
      F.push_back(Value.substr(Start, End == std::string::npos ? std::string::npos : End - Start));
      Pos = End == std::string::npos ? Value.size() : End;
    }
    // day month year hour minute [second] [zone]
    if (F.size() < 5) return 0;
    int Day = 0, Year = 0, Hour = 0, Minute = 0, Second = 0;
    if (!ParseInt(F[0], Day) || !ParseInt(F[2], Year) || !ParseInt(F[3], Hour) || !ParseInt(F[4], Minute)) return 0;
    if (F[1].size() != 3 || Year < 0) return 0;
    const std::string Month = platform::LowerCase(F[1]);
    int MonthNo = 0;
    for (int M = 0; M < 12; ++M)
      if (platform::LowerCase(MonthNames[M]) == Month) MonthNo = M + 1;
    if (MonthNo == 0) return 0;
    size_t Next = 5;
    if (F.size() > Next && ParseInt(F[Next], Second)) ++Next;
    int Zone = 0;
    const bool HasZone = F.size() > Next && ParseZone(F[Next], Zone);
    // A text that is no known zone voids the whole date; reading it as local time could be hours
    // off.
    if (F.size() > Next && !HasZone) return 0;
    // RFC 5322 4.3: 00-49 are 2000-2049, 50-99 and three digits add 1900.
    if (F[2].size() <= 2) Year += Year < 50 ? 2000 : 1900;
    else if (F[2].size() == 3) Year += 1900;
    platform::TDateTime Date = 0, Time = 0;
    if (!platform::TryEncodeDate(Year, MonthNo, Day, Date) || !platform::TryEncodeTime(Hour, Minute, Second, 0, Time))
      return 0;
    const platform::TDateTime Stated = Date + Time;
    if (!HasZone) return Stated;  // no zone: the server's local time
    // Dates count in days, so minutes are divided by 1440. A zone east of UTC is taken off: +0100
    // moves the time back by 60/1440 of a day.
    return UTCToLocal(Stated - Zone / 1440.0);
  } catch (...) {
    // An exception on the way also counts as no deferral, so an odd header cannot stop the message
    // from being queued.
    return 0;
  }
}

bool ExtractRouteHost(std::string& Item, std::string& Host) {
  const std::string Trimmed = TrimBlanks(Item);
  const bool Bracketed = !Trimmed.empty() && Trimmed[0] == '<';
  const std::string T = RouteText(Item);
  if (T.empty() || T[0] != '@') return false;
  const size_t Colon = T.find(':');
  if (Colon == std::string::npos) return false;
  size_t End = Colon;
  const size_t Comma = T.find(',');
  // Of several relays only the first is used. A comma behind the colon or behind a blank is not
  // part of the relay list and does not shorten the host.
  if (Comma != std::string::npos && Comma < Colon) {
    const size_t Blank = T.find_first_of(" \t");
    if (Blank == std::string::npos || Comma < Blank) End = Comma;
  }
  std::string H = TrimBlanks(T.substr(1, End - 1));
  for (char& C : H)
    if (C == '#') C = ':';
  if (H.size() >= 2 && H.front() == '[' && H.back() == ']') H = H.substr(1, H.size() - 2);
  const std::string Rest = TrimBlanks(T.substr(Colon + 1));
  if (H.empty() || Rest.empty() || Rest[0] == '>') return false;
  Host = H;
  // A bracketed item still has its ">" inside Rest, so only the opening bracket is put back; a
  // bare one gets both.
  Item = Bracketed ? "<" + Rest : "<" + Rest + ">";
  return true;
}

// Moves the next recipient that may share the current queue file from List to Item. Routed items
// stay behind because they need a file with their own host, and items with a line break stay for
// the caller to report. Unless grouping by domain is on, the domain plays no part.
bool TakeNextRecipient(const std::string& Domain, std::string& Item, std::string& List) {
  const std::string Needle = "@" + Domain;
  size_t Start = 0;
  while (Start <= List.size()) {
    size_t End = List.find(';', Start);
    if (End == std::string::npos) End = List.size();
    const std::string Candidate = List.substr(Start, End - Start);
    const std::string Trimmed = TrimBlanks(Candidate);
    bool Take = !Trimmed.empty() && !IsRouted(Trimmed) && !HasLineBreak(Trimmed);
    if (Take && ServerConfig.GroupByDomain) {
      Take = false;
      for (size_t Pos = Candidate.find(Needle); Pos != std::string::npos && !Take;
           Pos = Candidate.find(Needle, Pos + 1)) {
        const size_t After = Pos + Needle.size();
        Take = After == Candidate.size() || Candidate[After] == ' ' || Candidate[After] == '>';
      }
    }
    if (Take) {
      Item = Trimmed;
      // One separator goes with the item, the one behind it or, for the last item, the one before.
      // From "a;b;c", taking "b" leaves "a;c" and taking "c" leaves "a;b".
      if (End < List.size())
        List.erase(Start, End + 1 - Start);
      else
        List.erase(Start > 0 ? Start - 1 : 0);
      return true;
    }
    Start = End + 1;
  }
  return false;
}

// The rewritten sender must be in a domain this server receives mail for, or bounces could not
// come back. So the sender's own domain is used only when the setting asks for it and it is local,
// otherwise the primary domain.
void SRSRewriteSender(const std::string& From, std::string& Result) {
  TShortString Domain;
  const std::string Own = DomainOf(BareOfItem(From));
  if (ServerConfig.SRSUseSenderDomain && !Own.empty() && IsLocalDomain(Own))
    Domain = Own;
  else
    GetDomainByIndex(0, Domain);
  CoreServicesUnit::SRSForward(ServerConfig.SRSSecret, From, Domain, Result);
}

// True when a whole line of the file, trimmed and in lower case, equals a line of the dial list.
// The search ends at the first empty line, where the headers stop. In a queue file the envelope
// lines come first and are compared as well.
bool DialHeaderMatch(const std::string& FileName) {
  std::ifstream List(ConfigPath + "dialheader.dat", std::ios::binary);
  if (!List) return false;
  std::set<std::string> Lines;
  std::string Line;
  while (std::getline(List, Line)) {
    Line = Trim(platform::LowerCase(StripComments(Line)));
    if (!Line.empty()) Lines.insert(Line);
  }
  std::ifstream In(FileName, std::ios::binary);
  while (In && std::getline(In, Line)) {
    Line = Trim(Line);
    if (Line.empty()) return false;
    if (Lines.count(platform::LowerCase(Line)) != 0) return true;
  }
  return false;
}

// Asks for a connection when forced, when the waiting files of the queue and retry folders
// together reach the threshold, or when a header of QueueFile matches. The result tells that the
// request was sent, not that a connection came up. A threshold of 0 turns the count off.
bool TriggerDialUp(const std::string& QueueFile, bool Force) {
  bool Go = Force;
  if (!Go && ServerConfig.DialUpThreshold > 0) {
    int64_t Count = 0;
    for (const TShortString* Dir : {&OutgoingQueueDir, &OutgoingRetryDir})
      if (!Dir->empty()) Count += CoreServicesUnit::CountTmpFiles(*Dir, false);
    Go = Count >= ServerConfig.DialUpThreshold;
  }
  if (!Go && !QueueFile.empty() && ServerConfig.DialUpOnHeader) Go = DialHeaderMatch(QueueFile);
  if (!Go) return false;
  SendServiceMessage(2, 0x50A, 0, 0);
  return true;
}

// Gives a finished work file its queue name: "A1.1234.tm$" becomes "A1.tmp" when thread 1234
// calls. From another thread the ending would not match and the name would come out as
// "A1.1234.tmp". QueueName is set on success only.
bool CommitQueueFile(const std::string& WorkName, platform::TDateTime Deferred, std::string& QueueName) {
  std::string Target = WorkName;
  const std::string Own = QueueWorkEnding();
  if (Target.size() > Own.size() && Target.compare(Target.size() - Own.size(), Own.size(), Own) == 0) {
    Target = Target.substr(0, Target.size() - Own.size()) + ".tmp";
  } else {
    const size_t Dot = Target.rfind('.');
    // A dot before the last slash belongs to a folder and is not taken as the start of an
    // extension.
    Target = (Dot == std::string::npos || Dot < Target.rfind('/') + 1 ? Target : Target.substr(0, Dot)) + ".tmp";
  }
  // A waiting file of the same name is never replaced: a fresh name is
  // taken. In a delivery transaction the file waits as it is for the commit.
  if (!PublishDeliveredFile(WorkName, Target, TPublishKind::QueueFile, Deferred)) return false;
  QueueName = Target;
  return true;
}

// Queues Conn's message for the recipients, each file holding as many as the limit of its first
// recipient's domain allows. False means at least one recipient was not queued, while others may
// have been, so calling again with the full list could send duplicates. Spam under remote mode 2
// is dropped and reported as True.
bool QueueRemoteDelivery(TSMTPConnection& Conn, const std::string& Recipients, const std::string& Sender) {
  if (Conn.IsSpam && AntiSpamSettings().RemoteRecipientsMode == 2) return true;
  if (OutgoingQueueDir.empty()) {
    LogQueue("Message was not placed into outgoing queue: the queue folder is not set");
    return false;
  }
  if (HasLineBreak(Conn.MailFrom)) {
    LogQueue("Message was not placed into outgoing queue: the sender holds a line break");
    return false;
  }
  bool Result = true;

  // Items as they stand, for the count of the sending limits.
  int32_t ItemCount = 0;
  for (size_t Pos = 0; Pos <= Recipients.size();) {
    size_t End = Recipients.find(';', Pos);
    if (End == std::string::npos) End = Recipients.size();
    if (!TrimBlanks(Recipients.substr(Pos, End - Pos)).empty()) ++ItemCount;
    Pos = End + 1;
  }
  // Counted once per call, before a file exists and whatever becomes of the files later.
  if (Conn.HasSenderAccount && !Conn.SenderAccount.Get(AccountField::Aliases).empty() &&
      (Conn.SenderAccount.Get(AccountField::User::SizeLimit) != 0 || Conn.SenderAccount.Get(AccountField::User::MailboxLimitOn) ||
       ServerConfig.DomainSizeLimits || ServerConfig.DomainSendLimits))
    CountSentMessage(Conn.SenderAccount, DomainOf(BareOfItem(Conn.MailFrom)), ItemCount, Conn.Size);

  const platform::TDateTime Deferred = ServerConfig.ProcessReceiptHeaders ? ParseDeferredDelivery(Conn) : 0;
  if (Deferred != 0 && OutgoingRetryDir.empty()) {
    LogQueue("Message was not placed into outgoing queue: the retry folder is not set");
    return false;
  }

  std::string From = Conn.MailFrom;
  // Rewritten once for all files and kept in a local copy, so Conn.MailFrom still names the real
  // sender for the statistics.
  if (ServerConfig.SRSEnabled && NotBypassed(Conn, ConfigPath + "srsbypass.dat", "", ""))
    SRSRewriteSender(Conn.MailFrom, From);

  std::string List = Recipients;
  std::string LastQueueFile;
  int32_t Files = 0;
  bool Signed = false;
  // Each pass takes the first item left, opens a file for it and fills that file with matching
  // items from the rest. List shrinks every time, so the loop ends.
  while (!List.empty()) {
    const size_t Semi = List.find(';');
    std::string Item = TrimBlanks(List.substr(0, Semi));
    List.erase(0, Semi == std::string::npos ? List.size() : Semi + 1);
    const std::string Bare = BareOfItem(Item);
    if (Item.empty() || Bare.empty()) continue;
    if (HasLineBreak(Item)) {
      LogQueue("Recipient not queued, it holds a line break: " + Bare.substr(0, 200));
      Result = false;
      continue;
    }
    const std::string Domain = DomainOf(Bare);
    const int32_t Count = RecipientsPerFile(Domain);

    int Fd = -1;
    std::string WorkName;
    // Cleared so that an error left by an earlier call is not reported as the cause of this one.
    errno = 0;
    if (!CreateQueueFile(Deferred, Fd, WorkName)) {
      const int Error = errno;
      LogQueue("Message was not placed into outgoing queue: cannot create " + WorkName);
      NoteStoreFault(WorkName, Error);
      Result = false;
      // Only this item is lost here; the items it might have shared the file with are still in the
      // list.
      continue;
    }

    std::string Head;
    if (Conn.TrackDeadAddresses) AddLine(Head, "ListFile: ", Conn.DeadAddressFile, 137);
    if (!Conn.EnvID.empty()) AddLine(Head, "EnvID: ", Conn.EnvID, 134);
    if (!Conn.Ret.empty()) AddLine(Head, "Ret: ", Conn.Ret, 36);
    if (!Conn.SessionID.empty()) AddLine(Head, "MsgID: ", Conn.SessionID, 38);
    if (!Conn.SourceSessionID.empty()) AddLine(Head, "OrigMsgID: ", Conn.SourceSessionID, 42);
    std::string Host;
    // A route given with the recipient wins over the host of the connection. This must come before
    // the "To: " line is written, since it also takes the route off Item.
    if (ExtractRouteHost(Item, Host))
      AddLine(Head, "Host: ", Host, 0);
    else if (Conn.UseHost)
      AddLine(Head, "Host: ", Conn.HeloName, 0);
    if (Conn.QueueFlags != 0) Head += "Flags: " + std::to_string(Conn.QueueFlags) + "\r\n";
    Head += "From: " + From + "\r\n";
    Head += "To: " + Item + "\r\n";
    // Starts at 1 because Item is in the file already: a Count of 3 adds up to two more, and a
    // Count of 1 or less adds none.
    for (int32_t N = 1; N < Count; ++N) {
      std::string Next;
      if (!TakeNextRecipient(Domain, Next, List)) break;
      Head += "To: " + Next + "\r\n";
    }

    // Signing may change which file Conn names, so it has to come before the copy below. The flag
    // is set before the attempt, so the message is signed at most once, and a failed attempt is
    // not repeated for the next file.
    if (ServerConfig.DKIMSignOutgoing && !Signed) {
      Signed = true;
      TShortString FileName = Conn.FileName;
      if (CoreServicesUnit::SignWithDomainKey(FileName, Conn)) Conn.FileName = FileName;
    }

    errno = 0;
    // The data is forced to disk before the file gets its queue name, so a published file does not
    // rely on blocks that a crash could lose.
    bool Written = WriteAll(Fd, Head.data(), Head.size()) && AppendFileToFd(Fd, Conn.FileName) && fsync(Fd) == 0;
    int Error = Written ? 0 : errno != 0 ? errno : ENOSPC;
    // Closing may be the first call to report a write error; an earlier error is kept as the
    // cause.
    if (close(Fd) != 0 && Written) {
      Written = false;
      Error = errno;
    }
    std::string QueueName;
    if (Written) {
      errno = 0;
      Written = CommitQueueFile(WorkName, Deferred, QueueName);
      if (!Written) Error = errno;
    }
    if (!Written) {
      LogQueue("Message was not placed into outgoing queue");
      // All recipients in this file's envelope have left the list by now, so they are not tried
      // again in this call. Error was saved before, as the removal may change errno.
      unlink(WorkName.c_str());
      NoteStoreFault(WorkName, Error);
      Result = false;
      continue;
    }
    LastQueueFile = QueueName;
    ++Files;
  }

  if (ServerConfig.UserStatistics && Conn.HasSenderAccount) {
    TUserStatRecord Counts;
    Counts.Counter3 = Files;
    // Multiplied in 64 bits and then capped, as the counter has 32: three files of 1,000,000,000
    // bytes are counted as 2,147,483,647.
    const int64_t Bytes = static_cast<int64_t>(Conn.Size) * Files;
    Counts.Counter6 = static_cast<int32_t>(std::min<int64_t>(Bytes, std::numeric_limits<int32_t>::max()));
    const std::string Whose = Sender.empty() ? std::string(Conn.MailFrom) : Sender;
    CoreServicesUnit::UpdateUserStatistics(ExtractLongAddress(Whose, true, false, false), Conn.SenderAccount, Counts);
  }
  // The sending service is another process: the wake goes over its pipe.
  SendServiceMessage(0, 0x600, 0, 0);
  // The files carry the same message, so the last one serves for the header test. If none was
  // queued the name is empty and that test is skipped.
  if (ServerConfig.DialUpEnabled || ServerConfig.DialUpAfterQueue) TriggerDialUp(LastQueueFile, false);
  return Result;
}

}  // namespace qz
