/*
 * Decides whether conditions of filters and rules hold for a message in delivery. MatchConditions
 * joins the outcomes of a list, and TestCondition picks the test for each condition by its
 * Expression. Kinds that need the message scanned are answered by EvaluateCachedCondition from the
 * keys in the shared record, scanning first if that is still to be done; the others go to
 * MatchFieldCondition, which fetches a text and compares it. A test that cannot be run sets the
 * thread's TestFailed flag, which TestCondition turns into a false that negation must not flip.
 */
#include "server/rules/ContentFilterMatchUnit.h"

#include <cmath>
#include <filesystem>
#include <optional>
#include <set>
#include <system_error>

#include "base/AddressCheckUnit.h"
#include "base/DBLibrary.h"
#include "base/GlobalLockUnit.h"
#include "base/MimeMessageUnit.h"
#include "base/MimeUnit.h"
#include "base/RegEx.h"
#include "base/ServerLogUnit.h"
#include "base/ServerRuntimeUnit.h"
#include "base/XMLUnit.h"
#include "base/NumberUnit.h"
#include "base/SystemUnit.h"
#include "platform/rtl/Classes.h"
#include "platform/win/Processes.h"
#include "server/antispam/DNSCheckUnit.h"
#include "server/core/AccountUnit.h"
#include "server/core/AddressListUnit.h"
#include "server/core/CoreServicesUnit.h"
#include "server/core/DeliveryStatusUnit.h"
#include "server/core/DomainUnit.h"
#include "server/core/MessageCheckUnit.h"
#include "server/rules/BWUnit.h"
#include "server/rules/MessageScanUnit.h"
#include "server/rules/PatternUnit.h"
#include "server/rules/SystemVariableUnit.h"

namespace qz {

namespace {

namespace fs = std::filesystem;

// The calling form of the database library's query export: connection text,
// statement, mode; True when the statement ran and gave rows.
using TDBProcessQuery = bool (*)(const char* Connection, const char* Statement, int32_t Mode);

// Set when a test could not be run (a regular expression whose run failed,
// a refused list file, an exception); read by the evaluation of a list.
thread_local bool TestFailed = false;

void LogRule(const std::string& Text) { WriteLog(platform::GetCurrentThreadId(), 0, "SYSTEM", Text, 1); }

// ASCII letters and digits alone count as word bytes, so an underscore or a byte of a multi-byte
// character ends a word: "caf" is a whole word in UTF-8 "café".
bool IsWordByte(char C) {
  return (C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') || (C >= '0' && C <= '9');
}

// Whole word looks just at the byte after the pattern: "free" starts "free!" but not "freedom".
bool StartsWith(const std::string& Field, const std::string& Pattern, bool WholeWord) {
  if (Field.compare(0, Pattern.size(), Pattern) != 0 || Field.size() < Pattern.size()) return false;
  return !WholeWord || Field.size() == Pattern.size() || !IsWordByte(Field[Pattern.size()]);
}

bool EndsWith(const std::string& Field, const std::string& Pattern, bool WholeWord) {
  if (Field.size() < Pattern.size()) return false;
  // The size test above must come first, since this unsigned difference would wrap for a field
  // shorter than the pattern.
  const size_t At = Field.size() - Pattern.size();
  if (Field.compare(At, Pattern.size(), Pattern) != 0) return false;
  return !WholeWord || At == 0 || !IsWordByte(Field[At - 1]);
}

bool Contains(const std::string& Field, const std::string& Pattern, bool WholeWord) {
  if (!WholeWord) return Field.find(Pattern) != std::string::npos;
  if (Pattern.empty()) return true;
  // A hit inside a longer word does not end the search. For "cat" in "concat cat" the hit at 3
  // follows an "n" and is passed over, and the one at 7 follows a space and counts.
  for (size_t At = Field.find(Pattern); At != std::string::npos; At = Field.find(Pattern, At + 1)) {
    const size_t End = At + Pattern.size();
    if ((At == 0 || !IsWordByte(Field[At - 1])) && (End == Field.size() || !IsWordByte(Field[End]))) return true;
  }
  return false;
}

// 1 match, 0 none, -1 the pattern was refused or its run failed.
int32_t RunRegEx(const std::string& Pattern, const std::string& Text, bool CaseSensitive) {
  // A pattern refused, or no library to run it: the test cannot be run.
  void* Handle = RegExCompile(Pattern.c_str(), CaseSensitive ? 256 : 257);
  if (Handle == nullptr) return -1;
  const int32_t Result = RegExExecute(Handle, Text.c_str());
  RegExFree(Handle);
  // The library's result is reduced to its sign, so a negative one stays apart from an ordinary
  // miss and the caller can treat it as a test that was not run.
  return Result > 0 ? 1 : (Result < 0 ? -1 : 0);
}

// ---- list files of an account's rules ----

// Whether Path (made absolute and free of links) lies below Folder.
bool PathInside(const std::string& Path, const std::string& Folder) {
  // A folder without components would leave the loop below nothing to compare, and any path would
  // then count as inside.
  if (Folder.empty()) return false;
  std::error_code Ec;
  // Resolving links and ".." before comparing keeps a path such as "lists/../../x" from passing by
  // its prefix. The weak form also takes a path whose last parts do not exist; an error counts as
  // outside.
  const fs::path P = fs::weakly_canonical(fs::path(Path), Ec);
  if (Ec) return false;
  const fs::path F = fs::weakly_canonical(fs::path(Folder), Ec);
  if (Ec) return false;
  // Comparing component by component keeps "/data/ab" from counting as inside "/data/a", which a
  // plain prefix test would accept.
  auto FIt = F.begin(), PIt = P.begin();
  for (; FIt != F.end(); ++FIt, ++PIt) {
    if (FIt->empty()) continue;  // the trailing separator of a folder
    if (PIt == P.end() || *PIt != *FIt) return false;
  }
  return true;
}

// Checks, before any matching, every list that a search could reach through includes and group
// references. One guard serves one search, because the lists it has entered stay recorded in
// FSeen.
class TListGuard {
 public:
  // The most lists one search may enter before it is refused.
  static constexpr size_t kMaxListFiles = 256;

  explicit TListGuard(const std::string& Owner) : FOwner(Owner) {}

  // False (logged) when File, or a file its lines include on any road, lies
  // outside the owner's folder and the configuration folder.
  bool FileAllowed(const std::string& File) { return Allowed(File, std::string()); }
  // The same for a section "[name]" of groups.dat.
  bool SectionAllowed(const std::string& Section) {
    return Walk(ConfigPath + "groups.dat", platform::LowerCase(Section));
  }

 private:
  // Includes come through here for the folder test, while group references go straight to Walk,
  // since their file is built from ConfigPath and needs none.
  bool Allowed(const std::string& File, const std::string& Section) {
    if (!PathInside(File, FOwner) && !PathInside(File, ConfigPath)) {
      LogRule("Rule list file " + File + " lies outside the account's folder, no match");
      return false;
    }
    return Walk(File, Section);
  }

  bool Walk(const std::string& File, const std::string& Section) {
    // The section is part of the key because groups.dat may be entered once for each of its
    // sections.
    const std::string Key = File + "\n" + Section;
    // A list already entered is either finished or still being walked further up. Answering true
    // ends include cycles and hides no refusal, since the first refusal stops the whole walk.
    if (FSeen.count(Key) != 0) return true;
    // Tested before the insert, so 256 lists can be entered and a 257th is refused. This also
    // bounds the depth of the recursion.
    if (FSeen.size() >= kMaxListFiles) {
      LogRule("Rule list file " + File + " lies past " + std::to_string(kMaxListFiles) + " nested lists, no match");
      return false;
    }
    FSeen.insert(Key);
    // Held for the whole walk, so that the entries stay alive while the callback recurses into
    // other lists.
    const std::shared_ptr<const TPatternItem> Item = GetPatternItem(File);
    // Stops at the first include or list reference that is refused.
    const bool Refused = FindSectionEntry(
        *Item, Section, Section.empty(), [this](const TPatternItem::TEntry& E, const std::string& Line) {
          // True from this callback means refused and ends the search of the section. An include
          // line that yields no path is passed over.
          if (E.Kind == TPatternItem::ekInclude) {
            const std::string Path = PatternIncludePath(Line);
            return !Path.empty() && !Allowed(Path, std::string());
          }
          if (E.Kind == TPatternItem::ekReference) return !Walk(ConfigPath + "groups.dat", E.Lower);
          return false;
        });
    return !Refused;
  }

  std::string FOwner;
  // Entries are not removed when a walk returns, so the limit counts all lists of the search, not
  // just the nesting depth.
  std::set<std::string> FSeen;
};

// Codes 12/13: Field in the named list or list file Pattern.
bool InPatternList(const std::string& Field, const std::string& Pattern, bool Substring, bool CaseSensitive,
                   bool WholeWord, const TContentFilterRecord* State, bool& Refused) {
  // Pattern is either a reference to a section of groups.dat or a file name; a relative file name
  // is taken from ConfigPath.
  const bool Named = IsPatternReference(Pattern);
  const std::string File = Named ? std::string() : (IsAbsolutePath(Pattern) ? Pattern : ConfigPath + Pattern);
  // The guard applies when the record names an owner's folder. Without a record or a folder the
  // list is matched directly.
  if (State != nullptr && !State->OwnerFolder.empty()) {
    TListGuard Guard(State->OwnerFolder);
    if (!(Named ? Guard.SectionAllowed(Pattern) : Guard.FileAllowed(File))) {
      // Reported apart from the false result; otherwise comparison 13, "not in the list", would
      // turn a refused file into a match.
      Refused = true;
      return false;
    }
  }
  return MatchPatternList(Field, Named ? Pattern : File, "", !Named, Substring, CaseSensitive, WholeWord);
}


// Reads the message file on each call, so a header edited between two conditions is seen with its
// new value. Encoded words are decoded before the comparison.
std::string HeaderField(const TSMTPConnection& Conn, const std::string& Name) {
  return DecodeHeaderWords(GetFileHeader(Conn.FileName, Name + ": "), 0, false);
}

// The ";"-list items of Recipients, trimmed, empty ones dropped.
std::vector<std::string> RecipientItems(const std::string& Recipients) {
  std::vector<std::string> Items;
  size_t Start = 0;
  while (Start <= Recipients.size()) {
    size_t End = Recipients.find(';', Start);
    if (End == std::string::npos) End = Recipients.size();
    std::string Item = Trim(Recipients.substr(Start, End - Start));
    if (!Item.empty()) Items.push_back(Item);
    Start = End + 1;
  }
  return Items;
}

// The recipients as bare addresses, the recipient being accepted last,
// joined by ";".
std::string BareRecipients(const TSMTPConnection& Conn) {
  std::vector<std::string> Items = RecipientItems(Conn.Recipients);
  if (!Trim(Conn.PendingRecipient).empty()) Items.push_back(Conn.PendingRecipient);
  std::string Out;
  for (const std::string& Item : Items) {
    if (!Out.empty()) Out += ';';
    Out += ExtractLongAddress(Item, true, false, false);
  }
  return Out;
}

// The outcome of the kinds that look at no text; nullopt for the others.
std::optional<bool> NoFieldOutcome(TSMTPConnection& Conn, uint8_t Kind, const std::string& Pattern) {
  // These outcomes ignore the comparison's sense; MatchFieldCondition inverts them for a negative
  // comparison.
  switch (Kind) {
    case 14:
    case 25: return true;
    case 20: return Conn.IsSpam;
    case 23: return Conn.Authenticated;
    // The limits of kinds 26 and 27 include the number itself, unlike the size test of Expression
    // 2, which is strict.
    case 26: return Conn.Size <= TextToNum(Pattern);
    case 27: return Conn.Size >= TextToNum(Pattern);
    case 28: return Conn.Trusted;
    case 31: {
      const int64_t N = TextToNum(Pattern);
      // The sign of the number picks the direction: "50" holds for a score of 50 or more, "-50"
      // for a score of 50 or less.
      return N < 0 ? Conn.SpamScore <= -N : Conn.SpamScore >= N;
    }
    case 32: {
      const size_t Semi = Pattern.find(';');
      const int32_t Selector = TextToNum(Pattern.substr(0, Semi));
      return MatchSenderRecipientSelector(Conn, Selector,
                                          Semi == std::string::npos ? std::string() : Trim(Pattern.substr(Semi + 1)));
    }
    default: return std::nullopt;
  }
}

bool IsTimeCriteriaDay(platform::TDateTime Now, const TTimeCriteria& C) {
  const int64_t Day = static_cast<int64_t>(std::floor(Now));
  // Shifts the day number to an index with Sunday at 0: day 0 gives 6, Saturday, and day 1 gives 7
  // % 7 = 0, Sunday. Adding 7 and reducing again keeps days before 1899-12-30 from giving a
  // negative index.
  const int64_t Sunday0 = ((Day + 6) % 7 + 7) % 7;  // day 0 (1899-12-30) was a Saturday
  return C.Days[Sunday0];
}

int64_t TimeOfDayMs(platform::TDateTime T) {
  // In a TDateTime the fraction is the time of day even for negative dates, so its sign is
  // dropped: -1.25 means 06:00, as 1.25 does.
  double Frac = std::fabs(T - std::trunc(T));
  // 0.75 gives 64800000, which is 18:00. The remainder brings a time that rounds up to a full day
  // back to 0.
  return std::llround(Frac * 86400000.0) % 86400000;
}

bool RunDBQuery(TSMTPConnection& Conn, const std::string& Connection, const std::string& Statement) {
  std::string SQL;
  ExpandVariablesSQL(Conn, Statement, SQL);
  if (!LoadDBLibrary()) return false;
  // Taken while TestCondition holds the content-filter lock, so the order is that lock first, then
  // the database pool. Code that takes both in the other order could deadlock.
  LockDBPool(true);
  std::optional<bool> Result;
  try {
    Result = CallDBExport<TDBProcessQuery>(TDBExport::DBProcessQuery, Connection.c_str(), SQL.c_str(), 1);
  } catch (...) {
    // The pool is unlocked before the exception goes on to TestCondition, which records it as a
    // failed test.
    LockDBPool(false);
    throw;
  }
  LockDBPool(false);
  return Result.value_or(false);
}

// TestCondition and MakeScanKey must agree on this set: a kind sent to the scan keys but given no
// key would get the answer for nothing found.
bool IsScanKind(uint8_t Kind) {
  return Kind == 6 || Kind == 8 || Kind == 13 || Kind == 14 || Kind == 17 || Kind == 18 || Kind == 21;
}

// The test of one condition; Failed when it could not be run.
bool TestCondition(TSMTPConnection& Conn, const TContentFilterCondition& C, TContentFilterRecord& State,
                   bool& Failed) {
  TestFailed = false;
  // Held while the test runs, including an external program or a database query, so a slow test
  // delays other users of this lock. The catch below makes sure the unlock is reached.
  LockPool(PoolLocks[plContentFilter], true);
  bool Result = false;
  try {
    switch (C.Expression) {
      case 0:
        if (IsScanKind(C.HeaderType))
          Result = EvaluateCachedCondition(Conn, C.HeaderType, C.ContainType, State, C.Contain, C.Case);
        else if (C.HeaderType == 24)
          Result = CoreServicesUnit::HasAttachmentFlags(Conn, C.Case);
        else
          Result = MatchFieldCondition(Conn, C.HeaderType, C.ContainType, C.Case, nullptr, C.Contain, &State);
        break;
      case 2:
        // Both directions are strict, so a message of exactly the given size matches neither.
        Result = C.MessageSizeSmaller ? Conn.Size < C.MessageSize : Conn.Size > C.MessageSize;
        break;
      case 3: Result = true; break;
      case 4:
        // MessageSize carries a different number for each Expression. Here its low byte is the
        // program's mode, and in case 6 the whole value is the selector.
        Result = ExecuteFilterProgram(Conn, static_cast<uint8_t>(C.MessageSize & 0xFF), C.Contain);
        break;
      case 5: {
        TShortString IP, Zone;
        GetRemoteIP(Conn, IP);
        Result = !IP.empty() && !CheckDNSBL(IP, ConfigPath + "rbl.dat", Zone, 255, C.DummyString, nullptr);
        break;
      }
      case 6: Result = MatchSenderRecipientSelector(Conn, C.MessageSize, C.Contain); break;
      case 7: Result = CheckMessageDefects(Conn, C.Case); break;
      case 8: {
        // The probability is held in hundredths of a percent: 9950 becomes 99.5. Dividing as a
        // floating-point number keeps that fraction, so 99.5 still counts as more than 99.
        const double Percent = Conn.BayesProbability / 100.0;
        Result = C.MessageSizeSmaller ? Percent < C.MessageSize : Percent > C.MessageSize;
        break;
      }
      case 9:
        Result = C.MessageSizeSmaller ? Conn.SpamScore < C.MessageSize : Conn.SpamScore > C.MessageSize;
        break;
      case 10: {
        TTimeCriteria Criteria;
        if (!TimeCriteriaText(C.Contain, Criteria)) {
          // Criteria that cannot be read make the test fail instead of giving a plain false, so a
          // negated condition does not match because of them.
          TestFailed = true;
          break;
        }
        Result = MatchTimeCriteria(Criteria, platform::Now());
        break;
      }
      case 11: Result = RunDBQuery(Conn, C.Contain, C.DummyString); break;
      default: Result = false;
    }
  } catch (...) {
    TestFailed = true;
    Result = false;
  }
  LockPool(PoolLocks[plContentFilter], false);
  // The flag is handed out through Failed and then cleared, so it does not reach a later reader on
  // the same thread.
  Failed = TestFailed;
  TestFailed = false;
  return Failed ? false : Result;
}

}  // namespace

// Without brackets AND does not bind tighter than OR: "A or B and C" is worked out as (A or B) and
// C. An empty list gives false. A skipped condition also has no side effects, such as a program
// run.
bool MatchConditions(TSMTPConnection& Conn, const TContentFilterConditions& Conditions, TContentFilterRecord& State) {
  State.ConditionList = &Conditions;
  // One opening bracket anywhere means that every condition is tested, because the running result
  // no longer tells which outcomes matter.
  bool Brackets = false;
  for (const TContentFilterCondition& C : Conditions)
    if (C.BracketsLeft > 0) Brackets = true;
  bool Result = false;
  std::string Expr;
  for (size_t I = 0; I < Conditions.size(); ++I) {
    const TContentFilterCondition& C = Conditions[I];
    // Left to right without brackets: a condition joined by AND to a false
    // result, or by OR to a true one, cannot change it and is not tested.
    if (!Brackets && I > 0 && (C.And ? !Result : Result)) continue;
    bool Failed = false;
    bool Outcome = TestCondition(Conn, C, State, Failed);
    // A failed test stays false under NOT. It can still be outweighed in the list, as in "A or
    // failed" with A true.
    if (C.LogicalNot && !Failed) Outcome = !Outcome;
    if (Brackets) {
      TShortString Term;
      BuildConditionTerm(Outcome ? '\1' : '\0', C.And, C.BracketsLeft, C.BracketsRight, I > 0, Term);
      Expr += Term;
    }
    Result = I == 0 ? Outcome : (C.And ? (Result && Outcome) : (Result || Outcome));
  }
  // With brackets the collected expression decides, and the running result of the loop is dropped.
  if (Brackets) Result = EvalCondition(Expr) != 0;
  return Result;
}

// Gives a failed test as a plain false. A caller that negates the answer itself needs the overload
// with Failed.
bool MatchCondition(TSMTPConnection& Conn, const TContentFilterCondition& Condition, TContentFilterRecord& State) {
  bool Failed = false;
  return TestCondition(Conn, Condition, State, Failed);
}

bool MatchCondition(TSMTPConnection& Conn, const TContentFilterCondition& Condition, TContentFilterRecord& State,
                    bool& Failed) {
  Failed = false;
  return TestCondition(Conn, Condition, State, Failed);
}

// Meaningful right after a direct call of MatchFieldCondition or EvaluateCachedCondition on the
// same thread. After MatchCondition the flag is already cleared, and Failed is the way to learn of
// a failure.
bool LastTestFailed() { return TestFailed; }

// Field, when given, is the text to compare, as for a part found by a scan; when null, the text is
// fetched here by Kind. With a non-empty Field, a match of kind 17 or 18 also changes the message
// file, so such a call is more than a test.
bool MatchFieldCondition(TSMTPConnection& Conn, uint8_t Kind, uint8_t Comparison, uint8_t CaseFlags,
                         const std::string* Field, const std::string& Pattern, const TContentFilterRecord* State) {
  TestFailed = false;
  const bool Negative = IsNegativeComparison(Comparison);
  if (const std::optional<bool> Outcome = NoFieldOutcome(Conn, Kind, Pattern)) return *Outcome != Negative;

  std::string Value = Field != nullptr ? *Field : std::string();
  // The sender and the recipients are also compared as bare addresses, the
  // form a rule is written in; the envelope's form ("<a@b.c>") is still
  // compared, so that a pattern written for it keeps matching.
  std::optional<std::string> Bare;
  std::string Pat = Pattern;
  const bool Equality = Comparison == 0 || Comparison == 1;
  if (Field == nullptr) {
    switch (Kind) {
      case 0: Value = HeaderField(Conn, "From"); break;
      case 1: Value = HeaderField(Conn, "To"); break;
      case 2: Value = HeaderField(Conn, "Subject"); break;
      case 3: Value = HeaderField(Conn, "Cc"); break;
      case 5: Value = HeaderField(Conn, "Date"); break;
      case 7: Value = HeaderField(Conn, "Reply-To"); break;
      case 30: Value = HeaderField(Conn, "X-Priority"); break;
      case 11: {
        // The pattern holds the header's name and the value to compare, cut at the first colon:
        // "X-Info: a:b" reads header "X-Info" and compares with "a:b".
        const size_t Colon = Pattern.find(':');
        Value = HeaderField(Conn, Trim(Pattern.substr(0, Colon)));
        Pat = Colon == std::string::npos ? std::string() : Trim(Pattern.substr(Colon + 1));
        break;
      }
      case 4:
        Value = Conn.Recipients + Conn.PendingRecipient;
        Bare = BareRecipients(Conn);
        break;
      case 9:
        if (Equality) {
          const std::vector<std::string> Items = RecipientItems(Conn.Recipients);
          // Equality here means the sole recipient. With several recipients the text stays empty,
          // so it does not equal any address.
          Value = Items.size() == 1 ? ExtractLongAddress(Items[0], true, false, false) : std::string();
          Pat = ExtractLongAddress(Pat, true, false, false);
        } else {
          Value = Conn.Recipients + Conn.PendingRecipient;
          Bare = BareRecipients(Conn);
        }
        break;
      case 10:
        Value = Conn.MailFrom;
        if (Equality) {
          Value = ExtractLongAddress(Value, true, false, false);
          Pat = ExtractLongAddress(Pat, true, false, false);
        } else {
          Bare = ExtractLongAddress(Value, true, false, false);
        }
        break;
      case 12: Value = LoadMessageHeader(Conn.FileName); break;
      case 15: {
        TShortString IP;
        GetRemoteIP(Conn, IP);
        Value = IP;
        if (Equality && !IP.empty() && IPInList(IP, Pat, "")) Pat = IP;
        break;
      }
      case 16: Value = Conn.HeloName; break;
      case 19: {
        TShortString IP, Name;
        GetRemoteIP(Conn, IP);
        if (!IP.empty()) CoreServicesUnit::GetReverseDNSName(IP, Name, 255);
        Value = Name;
        break;
      }
      case 22: Value = GetMessageCharset(Conn.FileName); break;
      case 6:
      case 8:
      case 13:
      case 17:
      case 18: break;  // only the scan gives these a text
      default: {
        // For the remaining kinds the text of the kind serves as the header's name; a kind without
        // one is compared as an empty text.
        const std::string Name = ConditionKindText(Kind, false);
        if (!Name.empty()) Value = HeaderField(Conn, Name);
      }
    }
  }

  // Expanded after kind 11 was cut at its colon, so a colon in a variable's value cannot change
  // which header is read.
  if (Pat.find("%%") != std::string::npos) {
    std::string Expanded;
    ExpandVariablesText(Conn, Pat, true, false, Expanded);
    Pat = Expanded;
  }
  std::string NewName;
  if (Kind == 18) {
    // For kind 18 the part before ";" is the new name: "new.txt;invoice" compares with "invoice"
    // and renames to "new.txt". Without a ";" nothing is renamed.
    const size_t Semi = Pat.find(';');
    if (Semi != std::string::npos) {
      NewName = Pat.substr(0, Semi);
      Pat = Pat.substr(Semi + 1);
    }
  }
  const bool CaseSensitive = (CaseFlags & 1) != 0;
  const bool WholeWord = (CaseFlags & 4) != 0;
  const bool RegEx = Comparison == 10 || Comparison == 11;
  const bool List = Comparison == 12 || Comparison == 13;
  // Bit 2 of CaseFlags asks for HTML tags to be stripped first. Regular expressions get the text
  // in its own case, since RunRegEx passes the case rule to the compiler of the pattern.
  const auto Prepare = [&](std::string& Text) {
    if ((CaseFlags & 2) != 0 && Text.find('<') != std::string::npos) Text = StripHTMLTags(Text, false, true, true);
    if (!CaseSensitive && !RegEx) Text = platform::LowerCase(Text);
  };
  Prepare(Value);
  if (Bare) Prepare(*Bare);
  // A list's name or file is kept as written; the list compares itself.
  if (!CaseSensitive && !RegEx && !List) Pat = platform::LowerCase(Pat);

  // The comparison of one form of the field; nullopt when it could not be run.
  const auto Compare = [&](const std::string& Text) -> std::optional<bool> {
    bool Result = false;
    switch (Comparison) {
      case 0: Result = Text == Pat; break;
      case 1: Result = Text != Pat; break;
      case 2: Result = StartsWith(Text, Pat, WholeWord); break;
      case 6: Result = !StartsWith(Text, Pat, WholeWord); break;
      case 3: Result = EndsWith(Text, Pat, WholeWord); break;
      case 7: Result = !EndsWith(Text, Pat, WholeWord); break;
      case 4: Result = Contains(Text, Pat, WholeWord); break;
      case 5: Result = !Contains(Text, Pat, WholeWord); break;
      case 8: Result = ContainsAnyWord(Pat, Text, CaseSensitive, WholeWord, ';'); break;
      case 9: Result = !ContainsAnyWord(Pat, Text, CaseSensitive, WholeWord, ';'); break;
      case 10:
      case 11: {
        const int32_t Run = RunRegEx(Pat, Text, CaseSensitive);
        if (Run < 0) {
          LogRule("Regular expression " + Pat + " could not be run, condition false");
          // No outcome rather than false, because comparison 11 holds when the expression does not
          // match and would otherwise take a failure for a match.
          return std::nullopt;
        }
        // Comparison 10 wants a hit and 11 a miss: with Run 0, false == false makes 11 hold.
        Result = (Run > 0) == (Comparison == 10);
        break;
      }
      case 12:
      case 13: {
        bool Refused = false;
        // Substring mode for text fields (an entry found inside "<a@b.com>"
        // or a host name), not for the peer IP.
        const bool Found = InPatternList(Text, Pat, Kind != 15, CaseSensitive, WholeWord, State, Refused);
        if (Refused) return std::nullopt;
        Result = Found == (Comparison == 12);
        break;
      }
      default: Result = false;
    }
    return Result;
  };

  // A positive comparison holds when either form meets it, a negative one
  // when both do.
  std::optional<bool> Outcome = Compare(Value);
  if (Outcome && Bare && *Outcome == Negative) Outcome = Compare(*Bare);
  if (!Outcome) {
    TestFailed = true;
    return false;
  }
  const bool Result = *Outcome;
  // The attachment is stripped or renamed at the moment its condition matches, not later with the
  // filter's actions.
  if (Result && Field != nullptr && !Field->empty()) {
    if (Kind == 17) StripAttachment(Conn.FileName, *Field, "");
    if (Kind == 18 && !NewName.empty()) StripAttachment(Conn.FileName, *Field, NewName);
  }
  return Result;
}

bool EvaluateCachedCondition(TSMTPConnection& Conn, uint8_t Kind, uint8_t Comparison, TContentFilterRecord& State,
                             const std::string& Pattern, uint8_t CaseFlags) {
  // The scan covers the conditions for the whole record, so later conditions on the same record
  // read its keys without opening the message again.
  if (!State.Scanned) ScanMessageConditions(Conn, State);
  // Cleared after the scan, whose own comparisons may have set it. A failure there is told by the
  // key's first byte instead.
  TestFailed = false;
  const bool Negative = IsNegativeComparison(Comparison);
  if (Kind == 21) return Negative;
  std::string Key;
  MakeScanKey(Kind, Comparison, Pattern, Key, CaseFlags);
  if (Key.empty()) return Negative;
  // Keys are walked one by one: a value may hold any byte but 0xFF.
  const std::string_view Body = std::string_view(Key).substr(1);
  // Body leaves out the key's first byte, which holds the outcome and may differ from the fresh
  // key's. The rest must agree in full, up to and including the closing 0xFF.
  const std::string& Keys = State.ScanKeys;
  size_t At = 0;
  while (At < Keys.size()) {
    const size_t End = Keys.find('\xFF', At);
    if (End == std::string::npos) break;
    if (std::string_view(Keys).substr(At + 1, End + 1 - (At + 1)) == Body) {
      // The first byte is 1 for a match, 0 for none and 2 for a test that could not be run; 2 sets
      // the flag and answers false.
      if (Keys[At] == '\2') TestFailed = true;
      return Keys[At] == '\1';
    }
    At = End + 1;
  }
  // Without a stored key the answer is that of nothing found: false for a positive comparison,
  // true for a negative one.
  return Negative;
}

// The numbers go in as raw bytes, so a key can hold zero bytes and must not be handled as a C
// string. Kind 13, comparison 4, flags 0 and "abc" give 00 ; 0D ; 04 ; 00 ; abc FF, 12 bytes in
// all.
void MakeScanKey(uint8_t Kind, uint8_t Comparison, const std::string& Value, std::string& Key, uint8_t CaseFlags) {
  Key.clear();
  if (!IsScanKind(Kind)) return;
  // A new key starts with the outcome for nothing found, so a negative comparison begins as true.
  Key += IsNegativeComparison(Comparison) ? '\1' : '\0';
  Key += ';';
  Key += static_cast<char>(Kind);
  Key += ';';
  Key += static_cast<char>(Comparison);
  Key += ';';
  Key += static_cast<char>(CaseFlags);
  Key += ';';
  Key += Value;
  Key += '\xFF';
}

// Each part that is switched on must hold; with none switched on, any time matches.
bool MatchTimeCriteria(const TTimeCriteria& Criteria, platform::TDateTime Now) {
  if (Criteria.Weekdays && !IsTimeCriteriaDay(Now, Criteria)) return false;
  if (Criteria.Times) {
    const int64_t T = TimeOfDayMs(Now), From = TimeOfDayMs(Criteria.FromTime), To = TimeOfDayMs(Criteria.ToTime);
    // A start at or after the end means a span over midnight: for 22:00 to 06:00, 23:00 and 05:00
    // are inside and 12:00 is not. Both ends count, and equal times cover the whole day.
    const bool Inside = From >= To ? (T >= From || T <= To) : (T >= From && T <= To);
    if (!Inside) return false;
  }
  if (Criteria.Dates) {
    // Whole days are compared, so the last date counts until its midnight whatever time ToDate
    // carries.
    const double Today = std::floor(Now);
    if (Today < std::floor(Criteria.FromDate) || Today > std::floor(Criteria.ToDate)) return false;
  }
  return true;
}

// Selector is a set of bits: 1 looks at the recipients instead of the sender, 2 asks for
// non-local, 4 adds the list test to a local address, and 8 wants the address found rather than
// absent. So 12 holds for a local sender that is in the list.
bool MatchSenderRecipientSelector(TSMTPConnection& Conn, int32_t Selector, const std::string& List) {
  auto InList = [&](const std::string& Address) {
    const bool Found = List.empty() ? AccountExists(Address) : AddressInListText(Address, List);
    return (Selector & 8) != 0 ? Found : !Found;
  };
  if ((Selector & 1) == 0) {
    const std::string Sender = ExtractLongAddress(Conn.MailFrom, true, false, false);
    const bool Local = !Sender.empty() && IsLocalDomain(AddressDomain(Sender));
    // Bit 2 is tested before bit 4, so the list plays no part when both are set. An empty sender
    // is not local and therefore matches here.
    if ((Selector & 2) != 0) return !Local;
    if (Local && (Selector & 4) != 0) return InList(Sender);
    return Local;
  }
  const std::vector<std::string> Items = RecipientItems(Conn.Recipients);
  const int32_t Count = static_cast<int32_t>(Items.size());
  if ((Selector & 2) != 0) return !CheckLocalAddresses(Conn.Recipients, Count, false);
  const bool AnyLocal = CheckLocalAddresses(Conn.Recipients, Count, true);
  if (AnyLocal && (Selector & 4) != 0) {
    // The list test looks at the first recipient; the others count just for the locality test
    // above.
    return !Items.empty() && InList(ExtractLongAddress(Items[0], true, false, false));
  }
  return AnyLocal;
}

}  // namespace qz
