/*
 * Scores one message file against the rule table and, on request, hands the result over to be
 * written into that file. CheckSpamAssassin has PrepareSAMessage fill a fresh record first,
 * because the rule tests work from it. RuleHits then picks the test by the rule's kind:
 * RuleSubject chooses the text, RunRulePattern runs the pattern under the shared lock, and the
 * outcome lands in M.Hits, which the meta and scoring passes read. GetMessageHeader serves both
 * the preparation and the rules and keeps its answers in the record. The header block has to be
 * ready before the address, message ids and date are drawn from it.
 */
#include "server/antispam/SpamAssassinProcessUnit.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>

#include "base/DateUnit.h"
#include "base/FileUnit.h"
#include "base/IPv6Unit.h"
#include "base/MimeMessageUnit.h"
#include "base/MimeUnit.h"
#include "base/NumberUnit.h"
#include "base/RegEx.h"
#include "base/ServerLogUnit.h"
#include "base/ServerConfigUnit.h"
#include "base/SocketsUnit.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/TextFiles.h"
#include "platform/win/Clock.h"
#include "platform/win/Processes.h"
#include "server/antispam/SpamAssassinEvalUnit.h"
#include "server/antispam/SpamAssassinReportUnit.h"
#include "server/antispam/SpamAssassinUnit.h"

namespace qz {

namespace {

constexpr uint8_t AntispamLog = 9;

void Log(const std::string& Text) {
  WriteLog(platform::GetCurrentThreadId(), AntispamLog, "SYSTEM", "SpamAssassin: " + Text, 1);
}

// Replaces in place, one byte for one, so the text keeps its length and offsets into it stay
// valid.
void BlankNULs(std::string& Text) {
  for (char& C : Text)
    if (C == '\0') C = ' ';
}

// The mail notation "IPv6:2001:db8::1" is tested without its prefix; only these two spellings of
// the prefix are taken off.
bool IsIPText(const std::string& Text) {
  if (Text.compare(0, 5, "IPv6:") == 0 || Text.compare(0, 5, "ipv6:") == 0) return IsIPAddressText(Text.substr(5));
  return IsIPAddressText(Text);
}

// Lower case, because ParseSADate lowers the month name before comparing; the index plus 1 is the
// month number.
const char* const SAMonthNames[12] = {"jan", "feb", "mar", "apr", "may", "jun",
                                    "jul", "aug", "sep", "oct", "nov", "dec"};

// The subject text of a non-meta rule; Have is False when the rule has none.
const std::string* RuleSubject(TSAMessageRecord& M, const TSAFilter& Rule, std::string& Buffer) {
  // Header values are built per call, so they live in the caller's Buffer; the other kinds point
  // into M. The returned pointer is good only while both exist.
  switch (Rule.Kind) {
    case saKindHeader: {
      bool Found = false;
      GetMessageHeader(M, Rule.Target, Found, Buffer);
      // A missing or empty header is replaced by the rule's Argument, so the pattern can still run
      // on that default text.
      if (Buffer.empty()) Buffer = Rule.Argument;
      BlankNULs(Buffer);
      return &Buffer;
    }
    case saKindBody:
      return &M.BodyText;
    case saKindUri:
      return &M.Uris;
    case saKindRawBody:
      return &M.RawBody;
    case saKindFull:
      // The flag is set before the read, so the file is read at most once per message, even when
      // the read fails.
      if (!M.FullLoaded) {
        M.FullLoaded = true;
        ReadWholeFile(M.FileName, M.FullText);
        BlankNULs(M.FullText);
      }
      return &M.FullText;
    default:
      return nullptr;
  }
}

bool RuleHits(TSAMessageRecord& M, int32_t Index) {
  const TSAFilter& Rule = SpamAssassinRules()[static_cast<size_t>(Index)];
  switch (Rule.TestKind) {
    case saTestPattern: {
      std::string Buffer;
      const std::string* Subject = RuleSubject(M, Rule, Buffer);
      // An empty subject ends here, before Negate is looked at: a negated rule does not hit just
      // because there is nothing to search.
      if (Subject == nullptr || Subject->empty() || Rule.Pattern == nullptr) return false;
      int32_t Result = RunRulePattern(Rule.Pattern, *Subject);
      if (Result < 0) {
        NoteFailedPattern(M, Index);
        return false;
      }
      // Negate turns only a finished run around: result 0 with Negate is a hit, result 1 with
      // Negate is none.
      return (Result > 0) != Rule.Negate;
    }
    case saTestExists: {
      const std::string Name = Trim(Rule.Target);
      auto Exists = [&M](const std::string& Field) {
        // The leading line break ties the name to the start of a line, so "To" does not match
        // inside "Reply-To:". It works for the first field too, because the block begins with
        // CRLF.
        return M.HeaderLower.find("\n" + platform::LowerCase(Field) + ":") != std::string::npos;
      };
      // The pseudo-header ToCc (as GetMessageHeader reads it) exists when
      // either of its fields does.
      if (Name == "ToCc") return Exists("To") || Exists("Cc");
      return Exists(Name);
    }
    case saTestEval:
      return RunEvalTest(M, Index);
    default:
      return false;
  }
}

}  // namespace

int32_t RunRulePattern(void* Pattern, const std::string& Text) {
  const std::string* Subject = &Text;
  std::string Copy;
  // The copy is made only when a NUL is present, and before the lock is taken, so other threads
  // wait for the pattern run alone. The caller must not hold the pattern lock already: a
  // std::mutex cannot be locked twice by one thread.
  if (std::memchr(Text.data(), 0, Text.size()) != nullptr) {
    Copy = Text;
    BlankNULs(Copy);
    Subject = &Copy;
  }
  std::lock_guard<std::mutex> Guard(SpamAssassinPatternLock());
  int32_t Result = RegExExecute(Pattern, Subject->c_str());
  if (Result < 0) return -1;
  return Result > 0 ? 1 : 0;
}

void NoteFailedPattern(TSAMessageRecord& M, int32_t Index) {
  // insert reports False in second when the index is already in the set, which is what limits the
  // log to one line per rule.
  if (!M.FailedRules.insert(Index).second) return;
  const std::vector<TSAFilter>& Rules = SpamAssassinRules();
  std::string Name = Index >= 0 && static_cast<size_t>(Index) < Rules.size() ? Rules[static_cast<size_t>(Index)].Name
                                                                               : std::string();
  Log("pattern of rule " + Name + " failed on " + M.FileName + "; counted as no hit");
}

platform::TDateTime ParseSADate(const std::string& Value) {
  TStringArray Fields;
  std::string Field;
  // The added blank closes the last field, which would otherwise never be pushed.
  for (char C : Value + " ") {
    if (C == ' ' || C == '\t' || C == '\r' || C == '\n') {
      if (!Field.empty()) Fields.push_back(Field);
      Field.clear();
    } else {
      Field += C;
    }
  }
  // The weekday is counted but not read. Without it, "3 Mar 2025 10:20:30 +0100" still has five
  // fields, but "2025" then stands in the month's place, matches no name and gives 0.
  if (Fields.size() < 5) return 0;
  int Day = 0;
  int Year = 0;
  if (!ReadPlainDecimal(Fields[1], Day) || !ReadPlainDecimal(Fields[3], Year)) return 0;
  int Month = 0;
  std::string MonthName = platform::LowerCase(Fields[2]);
  for (int I = 0; I < 12; ++I)
    if (MonthName == SAMonthNames[I]) Month = I + 1;
  if (Month == 0) return 0;
  const std::string& Time = Fields[4];
  int Hour = 0;
  int Minute = 0;
  int Second = 0;
  size_t C1 = Time.find(':');
  if (C1 == std::string::npos || !ReadPlainDecimal(Time.substr(0, C1), Hour)) return 0;
  // Seconds are optional: for "10:20" no second colon is found, the minutes run to the end of the
  // text and Second stays 0.
  size_t C2 = Time.find(':', C1 + 1);
  if (!ReadPlainDecimal(Time.substr(C1 + 1, C2 == std::string::npos ? std::string::npos : C2 - C1 - 1), Minute)) return 0;
  if (C2 != std::string::npos && !ReadPlainDecimal(Time.substr(C2 + 1), Second)) return 0;
  platform::TDateTime DatePart = 0;
  platform::TDateTime TimePart = 0;
  if (!platform::TryEncodeDate(Year, Month, Day, DatePart)) return 0;
  if (!platform::TryEncodeTime(Hour, Minute, Second, 0, TimePart)) return 0;
  // A zone counts sign * (hh * 60 + mm) minutes.
  int ZoneMinutes = 0;
  if (Fields.size() > 5) {
    const std::string& Zone = Fields[5];
    int Digits = 0;
    // "+0530" reads as 530, giving 5 * 60 + 30 = 330 minutes; "-0800" gives -480. A zone such as
    // "GMT" fails the length test and leaves 0.
    if (Zone.size() == 5 && (Zone[0] == '+' || Zone[0] == '-') && ReadPlainDecimal(Zone.substr(1), Digits))
      ZoneMinutes = (Zone[0] == '-' ? -1 : 1) * ((Digits / 100) * 60 + Digits % 100);
  }
  // Dates count in days, so minutes are divided by 1440. The zone is subtracted because a local
  // time of 12:00 at +0100 is 11:00 UTC.
  return DatePart + TimePart - ZoneMinutes / 1440.0;
}

std::string ReceivedClientIP(const std::string& Header) {
  std::string Lower = platform::LowerCase(Header);
  // The field may open the text or follow a line break; in the second case Start is on the break
  // itself and is moved past it below.
  size_t Start = Lower.compare(0, 9, "received:") == 0 ? 0 : Lower.find("\nreceived:");
  if (Start == std::string::npos) return std::string();
  if (Lower[Start] == '\n') ++Start;
  // The field with its continuation lines.
  size_t End = Start;
  while (true) {
    End = Header.find('\n', End);
    if (End == std::string::npos) {
      End = Header.size();
      break;
    }
    // A line that begins with a blank or tab continues the field, so the search for its end goes
    // on.
    if (End + 1 < Header.size() && (Header[End + 1] == ' ' || Header[End + 1] == '\t')) {
      ++End;
      continue;
    }
    break;
  }
  std::string Field = Header.substr(Start, End - Start);
  // This server writes "from HELO (name [address])" as the field's first
  // line. The client's HELO comes first and may bring brackets of its own
  // ("HELO [10.0.0.1]"), so only a line that ends with the bracketed
  // address counts; a line cut short, or one holding the HELO alone (the
  // address hidden), gives none.
  if (ServerConfig.ReceivedHideIP) return std::string();
  const std::string Line = TrimRight(Field.substr(0, Field.find_first_of("\r\n")));
  if (Line.size() < 4 || Line.compare(Line.size() - 2, 2, "])") != 0) return std::string();
  const size_t Open = Line.rfind('[');
  if (Open == std::string::npos) return std::string();
  std::string IP = Trim(Line.substr(Open + 1, Line.size() - 2 - Open - 1));
  if (!IsIPText(IP)) return std::string();
  // Callers get the bare address, without the mail prefix.
  if (IP.compare(0, 5, "IPv6:") == 0 || IP.compare(0, 5, "ipv6:") == 0) IP = IP.substr(5);
  return IP;
}

bool GetMessageHeader(TSAMessageRecord& M, const std::string& Name, bool& Found, std::string& Value) {
  Found = false;
  Value.clear();
  // The three special names are answered before the cache is consulted. "MESSAGEID" depends on
  // M.MessageIds, which PrepareSAMessage fills near its end, so until then it counts as not found.
  if (Name == "ALL") {
    Value = M.Header;
    Found = true;
    return true;
  }
  if (Name == "MESSAGEID") {
    Value = M.MessageIds;
    Found = !Value.empty();
    return Found;
  }
  if (Name == "ToCc") {
    std::string To;
    std::string Cc;
    bool FoundTo = false;
    bool FoundCc = false;
    GetMessageHeader(M, "To", FoundTo, To);
    GetMessageHeader(M, "Cc", FoundCc, Cc);
    Value = To + "\r\n" + Cc;
    Found = FoundTo || FoundCc;
    return Found;
  }
  TShortString Key = ShortStr(Name);
  for (const TSAHeaderRecord& R : M.HeaderCache)
    if (R.Name == Key) {
      Value = R.Value;
      Found = R.Found;
      return Found;
    }
  size_t Colon = Name.find(':');
  // "From:addr" splits into the field "From:" and the modifier "addr"; a plain "From" only gets
  // its colon added.
  std::string Field = Colon == std::string::npos ? Name + ":" : Name.substr(0, Colon + 1);
  std::string Modifiers = Colon == std::string::npos ? std::string() : platform::LowerCase(Name.substr(Colon + 1));
  bool Raw = Modifiers.find("raw") != std::string::npos;
  bool Addr = Modifiers.find("addr") != std::string::npos;
  std::string Needle = "\n" + platform::LowerCase(Trim(Field));
  // The position is found in HeaderLower but used on Header, so the two must keep the same length
  // and layout.
  size_t P = M.HeaderLower.find(Needle);
  if (P != std::string::npos) {
    Found = true;
    size_t Pos = P + Needle.size();
    if (Pos < M.Header.size() && M.Header[Pos] == ' ') ++Pos;
    size_t LineEnd = M.Header.find('\n', Pos);
    if (LineEnd == std::string::npos) LineEnd = M.Header.size();
    Value = Trim(M.Header.substr(Pos, LineEnd - Pos));
    // Unfolds the value: "a", line break, tab, "b" becomes "a b". Continuation lines holding only
    // blanks add nothing.
    while (LineEnd + 1 < M.Header.size() && (M.Header[LineEnd + 1] == ' ' || M.Header[LineEnd + 1] == '\t')) {
      size_t Next = M.Header.find('\n', LineEnd + 1);
      if (Next == std::string::npos) Next = M.Header.size();
      std::string Line = Trim(M.Header.substr(LineEnd + 1, Next - LineEnd - 1));
      if (!Line.empty()) Value = Value.empty() ? Line : Value + " " + Line;
      LineEnd = Next;
    }
    // Decoding waits until the lines are joined, and the address is taken from the decoded text.
    if (!Raw && Value.find("=?") != std::string::npos) Value = DecodeHeaderWords(Value, 0, false);
    if (Addr) Value = ExtractLongAddress(Value, true, true, false);
  }
  // A field that is not there is cached as well, so asking again costs no new search. Anything
  // that changes M.Header later would leave old answers here.
  M.HeaderCache.push_back(TSAHeaderRecord{Key, Value, Found});
  return Found;
}

bool PrepareSAMessage(TSAMessageRecord& M, const std::string& FileName, const TSAProcessParams& Params) {
  // Starts from an empty record, so no cached header, hit or list answer of an earlier message
  // survives.
  M = TSAMessageRecord();
  std::string RawHeader;
  TShortString ContentType, Charset, Boundary, PartName, Encoding;
  {
    platform::TTextRec F;
    try {
      platform::AssignFile(F, FileName);
      platform::Reset(F);
    } catch (...) {
      return false;
    }
    try {
      ReadPartHeader(F, ContentType, Charset, Boundary, PartName, Encoding, nullptr, "", RawHeader);
    } catch (...) {
      // Closing has its own guard, so an error there does not escape and the result stays False.
      try {
        platform::CloseFile(F);
      } catch (...) {
      }
      return false;
    }
    try {
      platform::CloseFile(F);
    } catch (...) {
    }
  }
  M.FileName = FileName;  // not cut: the whole path, however long
  M.Params = Params;
  int64_t Size = FileSizeU(FileName, false);
  // Whole KB, rounded down: 1500 bytes give 1, 1000 bytes give 0. The size is taken before old
  // X-Spam fields are removed.
  M.SizeKB = Size > 0 ? static_cast<int32_t>(Size / 1024) : 0;
  {
    TStringArray Lines;
    SplitToArray(Params.AttachmentNames, '\n', Lines, true);
    for (const std::string& Line : Lines)
      if (!Trim(Line).empty()) M.AttachmentNameList.push_back(Trim(Line));
  }
  // One flag per rule under the same index as the table; all passes rely on the two sizes being
  // equal.
  M.Hits.assign(SpamAssassinRules().size(), false);
  // The block without its closing empty line.
  if (RawHeader.size() >= 2 && RawHeader.compare(RawHeader.size() - 2, 2, "\r\n") == 0) {
    // For "A: 1" CRLF CRLF (8 bytes) the search starts at 5 and finds the break at 4. The last
    // line is then the bare CRLF at 6, and the block is cut to 6 bytes.
    size_t Last = RawHeader.rfind("\r\n", RawHeader.size() - 3);
    std::string LastLine =
        RawHeader.substr(Last == std::string::npos ? 0 : Last + 2, RawHeader.size() - (Last == std::string::npos ? 0 : Last + 2));
    if (LastLine == "\r\n") RawHeader.resize(RawHeader.size() - 2);
  }
  // The CRLF in front lets the first field be found by a line break plus its name, like the
  // others.
  M.Header = "\r\n" + RawHeader;
  if (M.Header.size() < 2 || M.Header.compare(M.Header.size() - 2, 2, "\r\n") != 0) M.Header += "\r\n";
  BlankNULs(M.Header);
  M.HeaderLower = platform::LowerCase(M.Header);
  // The file is rewritten only when such a field is present. This happens during preparation, so
  // it also applies to a check without Apply.
  if (M.Header.find("\nX-Spam") != std::string::npos) RemoveFileHeader(M.FileName, "X-Spam*", M.FileName, true, 0);
  M.ClientIP = !Params.ClientIP.empty() ? Params.ClientIP : ReceivedClientIP(M.Header.substr(2));
  std::string Type = platform::LowerCase(ContentType);
  std::string Subtype = Type.find('/') == std::string::npos ? std::string() : Type.substr(Type.find('/') + 1);
  bool Multipart = Type.compare(0, 10, "multipart/") == 0;
  // A multipart message is read for both HTML and plain text, a single HTML body only for HTML,
  // and anything else only for plain text.
  if (Multipart || Subtype == "html") {
    int32_t Lines = 0;
    ExtractMessageText(M.FileName, M.Html, Params.MaxTextBytes, Lines, "text/html", nullptr, 0, false);
  }
  if (Subtype != "html") {
    int32_t Lines = 0;
    ExtractMessageText(M.FileName, M.Text, Params.MaxTextBytes, Lines, "text/plain", nullptr, 0, false);
  }
  BlankNULs(M.Text);
  BlankNULs(M.Html);
  bool Found = false;
  std::string Subject;
  GetMessageHeader(M, "Subject", Found, Subject);
  M.BodyText = Subject + "\r\n" + M.Text + "\r\n" + HTMLToText(M.Html, "");
  M.RawBody = M.Text + "\r\n" + M.Html;
  M.Uris = ExtractLinks(M.RawBody);
  BlankNULs(M.BodyText);
  BlankNULs(M.Uris);
  std::string Id;
  std::string ResentId;
  GetMessageHeader(M, "Message-Id", Found, Id);
  GetMessageHeader(M, "Resent-Message-Id", Found, ResentId);
  // Trim also removes the joining CRLF, so with neither id present the value is empty and
  // "MESSAGEID" counts as missing.
  M.MessageIds = Trim(Id + "\r\n" + ResentId);
  std::string Date;
  GetMessageHeader(M, "Date", Found, Date);
  M.DateUtc = ParseSADate(Date);
  // The bias is the minutes to add to local time to reach UTC: one hour east of it the bias is
  // -60, and 12:00 becomes 11:00.
  M.NowUtc = platform::Now() + platform::CurrentBias() / 1440.0;
  return true;
}

double CheckSpamAssassin(const std::string& Message, const TSAProcessParams& Params, bool Apply) {
  TSAMessageRecord M;
  const std::vector<TSAFilter>& Rules = SpamAssassinRules();
  // Preparation comes first, so old X-Spam fields are taken out of the file even when the table is
  // empty.
  if (!PrepareSAMessage(M, Message, Params) || Rules.empty()) return 0;
  const TSASettings& S = SpamAssassinSettings();
  const int32_t Set = ScoreSet();
  const int32_t Count = static_cast<int32_t>(Rules.size());
  for (int32_t I = 0; I < Count; ++I) {
    const TSAFilter& Rule = Rules[static_cast<size_t>(I)];
    // A rule scoring 0 in the active set is not run at all; its flag stays False, also for the
    // metas that name it.
    if (Rule.Kind == saKindMeta || GetRuleScore(Rule, Set) == 0) continue;
    M.Hits[static_cast<size_t>(I)] = RuleHits(M, I);
  }
  for (int32_t I = 0; I < Count; ++I) {
    const TSAFilter& Rule = Rules[static_cast<size_t>(I)];
    if (Rule.Kind == saKindMeta) M.Hits[static_cast<size_t>(I)] = EvaluateMetaRule(M, Rule.Definition);
  }
  double Score = 0;
  for (int32_t I = 0; I < Count; ++I) {
    const TSAFilter& Rule = Rules[static_cast<size_t>(I)];
    // Names starting with "_" can feed meta rules, but add no score and do not appear in the hit
    // list.
    if (!M.Hits[static_cast<size_t>(I)] || Rule.Name.empty() || Rule.Name[0] == '_') continue;
    double RuleScore = GetRuleScore(Rule, Set);
    Score += RuleScore;
    if (RuleScore != 0) M.HitList += Rule.Name + "=" + FloatToTextDigits(RuleScore, 2) + "\r\n";
  }
  // Sums of scores like 0.3 + 2.3 + 0.4 land just below their decimal value.
  Score = std::round(Score * 1000) / 1000;
  if (Score > 1000) Score = 1000;
  // The networks matter only once the total reaches the limit. With required_hits 5, a score of
  // 4.2 and an extra of 1 make 5.2, so a matching client drops to 0; at 3.5 the score would stay
  // as it is.
  if (!S.TrustedNetworks.empty() && std::round((Score + Params.ExtraScore) * 1000) / 1000 >= S.required_hits) {
    for (const std::string& Pattern : S.TrustedNetworks)
      if (IPMatch(M.ClientIP, Pattern)) {
        Score = 0;
        break;
      }
  }
  M.Score = Score;
  // Score is passed by value, so the MaxScore limit applied there changes the record but not the
  // number returned here.
  if (Apply) ApplySpamAssassinResult(M, Score);
  return Score;
}

}  // namespace qz
