#include "server/rules/RuleEngineUnit.h"

#include <algorithm>
#include <fstream>
#include <vector>

#include "base/AddressCheckUnit.h"
#include "base/DateUnit.h"
#include "base/FileUnit.h"
#include "base/MimeUnit.h"
#include "base/NumberUnit.h"
#include "base/ServerConfigUnit.h"
#include "base/ServerLogUnit.h"
#include "base/ServerRuntimeUnit.h"
#include "base/SocketsUnit.h"
#include "base/SystemUnit.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/SysUtils.h"
#include "platform/win/Processes.h"
#include "server/core/BypassListUnit.h"
#include "server/core/CoreServicesUnit.h"
#include "server/core/DeliveryTransactionUnit.h"
#include "server/core/DomainUnit.h"
#include "server/core/FolderValueUnit.h"
#include "server/core/HandOffUnit.h"
#include "server/core/MailboxUnit.h"
#include "server/rules/BWUnit.h"
#include "server/rules/ContentFilterMatchUnit.h"
#include "server/rules/ContentFilterUnit.h"
#include "server/rules/MessageScanUnit.h"
#include "server/rules/PatternUnit.h"
#include "server/rules/SystemVariableUnit.h"

namespace qz {
namespace {

enum class TRuleLevel { Server, Domain, Account };

// Bits of a recipient's flag integer (raFlags).
constexpr int32_t kFlagEncrypt = 1;
constexpr int32_t kFlagPriority = 2;
constexpr int32_t kPriorityShift = 2;
constexpr int32_t kPriorityMask = 7 << kPriorityShift;
constexpr int32_t kPriorityMax = 5;
constexpr int32_t kFlagMessageFlags = 0x20;
constexpr int32_t kMessageFlagsShift = 6;
constexpr int32_t kMessageFlagsMask = 0x3FF;

// Spam reason of a server rule's spam or quarantine action.
constexpr uint16_t kRuleSpamReason = 0x80;

// The state of one run over one rule file.
struct TRuleRun {
  TRuleRun(TSMTPConnection& AConn, const std::string& AFileName) : Conn(AConn), FileName(AFileName) {}

  TSMTPConnection& Conn;
  const std::string& FileName;  // read again for the scan keys
  TRuleLevel Level = TRuleLevel::Server;
  int32_t Index = 0;              // the recipient at domain and account level
  TShortString* Title = nullptr;  // T= texts of server rules
  bool Result = true;
  // Of the matched rule whose flags are being read.
  bool Encrypt = false;
  int32_t Priority = 0;
  int32_t Flags = 0;
  std::string Folder;
  std::string HeaderEdits;
  // Taken once per run.
  std::string Sender;  // bare, lower case
  std::string SenderDomain;
  TShortString IP;
  TContentFilterRecord State;
  bool ScanPrepared = false;
};

char UpperChar(char Ch) { return Ch >= 'a' && Ch <= 'z' ? static_cast<char>(Ch - 'a' + 'A') : Ch; }

void LogRule(const std::string& Text) {
  WriteLog(platform::GetCurrentThreadId(), 0, "SYSTEM", Text, 1, false, false);
}

bool IsScanKind(uint8_t Kind) { return Kind == 6 || Kind == 8 || Kind == 11 || Kind == 12 || Kind == 14; }

// The recipient at Index, bare.
std::string RecipientAt(const TSMTPConnection& Conn, int32_t Index) {
  std::string Item;
  GetListItem(Conn.Recipients, Index, Item);
  return ExtractLongAddress(Item, true, false, false);
}

std::string DomainOf(const std::string& Address) {
  const size_t At = Address.find('@');
  return At == std::string::npos ? std::string() : platform::LowerCase(Address.substr(At + 1));
}

// The recipients a rule of the run's level acts on.
std::vector<int32_t> LevelRecipients(const TRuleRun& Run) {
  std::vector<int32_t> Result;
  const int32_t Count = Run.Conn.RecipientCount;
  switch (Run.Level) {
    case TRuleLevel::Server:
      for (int32_t I = 0; I < Count; ++I) Result.push_back(I);
      break;
    case TRuleLevel::Domain: {
      const std::string Domain = DomainOf(RecipientAt(Run.Conn, Run.Index));
      for (int32_t I = 0; I < Count; ++I)
        if (DomainOf(RecipientAt(Run.Conn, I)) == Domain) Result.push_back(I);
      break;
    }
    case TRuleLevel::Account:
      Result.push_back(Run.Index);
      break;
  }
  return Result;
}

// The flag integer of the matched rule so far.
int32_t FlagInteger(const TRuleRun& Run) {
  int32_t Value = 0;
  if (Run.Encrypt) Value |= kFlagEncrypt;
  if (Run.Priority > 0) Value |= kFlagPriority | (Run.Priority << kPriorityShift);
  if (Run.Flags > 0) Value |= kFlagMessageFlags | (Run.Flags << kMessageFlagsShift);
  return Value;
}

// ORs Value into the recipient's flag integer; a priority in Value takes the
// place of the one stored.
void StoreFlagInteger(TSMTPConnection& Conn, int32_t Index, int32_t Value) {
  if (Value == 0) return;
  int32_t Old = 0;
  GetRecipientAttribute(Conn, Index, raFlags, Old);
  if ((Value & kFlagPriority) != 0) Old &= ~kPriorityMask;
  SetRecipientAttribute(Conn, Index, raFlags, Old | Value);
}

void ApplyFlagInteger(TRuleRun& Run) {
  const int32_t Value = FlagInteger(Run);
  for (const int32_t I : LevelRecipients(Run)) StoreFlagInteger(Run.Conn, I, Value);
}

// Stores the matched rule's results for the recipients of the level.
void SetRuleResults(TRuleRun& Run, uint8_t Action, const std::string& Folder, const std::string& HeaderEdits) {
  const int32_t Value = FlagInteger(Run);
  for (const int32_t I : LevelRecipients(Run)) {
    if (!Folder.empty()) SetRecipientAttribute(Run.Conn, I, raFolder, Folder);
    if (!HeaderEdits.empty()) SetRecipientAttribute(Run.Conn, I, raHeaderEdits, HeaderEdits);
    StoreFlagInteger(Run.Conn, I, Value);
    switch (Action) {
      case 0:
        // With several recipients a rejecting rule drops the recipients of
        // its level and lets the message go on to the others.
        if (Run.Conn.RecipientCount > 1) {
          SetRecipientAttribute(Run.Conn, I, raAction, 1);
          Run.Result = true;
        }
        break;
      case 1: SetRecipientAttribute(Run.Conn, I, raAction, 3); break;
      case 2: SetRecipientAttribute(Run.Conn, I, raAction, 1); break;
      case 3:
      case 5: SetRecipientAttribute(Run.Conn, I, raAction, 2); break;
      default: break;
    }
  }
}

// Result := Text with the message variables expanded (no includes, no
// programs), the rule's recipient being the current one meanwhile.
void ExpandRuleValue(TRuleRun& Run, const std::string& Text, std::string& Result) {
  const uint16_t Saved = Run.Conn.CurrentRecipient;
  if (Run.Level != TRuleLevel::Server) Run.Conn.CurrentRecipient = static_cast<uint16_t>(Run.Index);
  ExpandVariablesText(Run.Conn, Text, true, false, Result);
  Run.Conn.CurrentRecipient = Saved;
}

// Folder := the decoded, expanded folder value of an O or P item; False
// (logged) when expansion made it unsafe.
bool FolderValue(TRuleRun& Run, const std::string& Value, std::string& Folder) {
  std::string Text = URLDecodeText(Value, false);
  ReplaceInPlace(Text, "%%extension%%", "%%extensionnosep%%", false, true);
  ExpandRuleValue(Run, Text, Folder);
  if (CheckExpandedFolder(Text, Folder, "Rule folder")) return true;
  Folder.clear();
  return false;
}

// Sends a copy of the message, or MessageText when an M item gave one, to
// the ";"-list Targets. The copy is delivered at once, never queued: queued,
// it would meet these rules again and be forwarded again.
void ForwardMessage(TRuleRun& Run, const std::string& Targets, bool HasMessageText, const std::string& MessageText) {
  TSMTPConnection Copy;
  DeriveConnection(Run.Conn, Copy, TDerivedKind::PassOn);
  Copy.MailFrom = Run.Conn.MailFrom;
  Copy.FileName = Run.Conn.FileName;
  TShortString TempFile;
  if (HasMessageText) {
    std::string Text = Trim(MessageText);
    if (!Text.empty() && Text[0] == '.') Text.insert(0, ".");
    ReplaceInPlace(Text, "\n.", "\n..", true, true);
    if (Text.find("Date: ") == std::string::npos) Text = "Date: " + RFC822DateNow(false, false) + "\r\n" + Text;
    Text += "\r\n";
    ClaimDeliveryTempFile(TempFile);
    bool Saved = false;
    try {
      Saved = !TempFile.empty() && SaveFileText(Text, TempFile, false, false, false);
    } catch (...) {
      Saved = false;  // a write that failed half-way (a full disk)
    }
    if (!Saved) {
      LogRule("Rule forward: cannot write " + TempFile);
      if (!TempFile.empty()) DeliveryFileWritten(TempFile, false, "the rule's message");
      return;
    }
    Copy.FileName = TempFile;
  } else {
    Copy.IsSpam = Run.Conn.IsSpam;
    Copy.SpamBypassed = Run.Conn.SpamBypassed;
    Copy.SpamAction = Run.Conn.SpamAction;
    Copy.SpamBypass = Run.Conn.SpamBypass;
  }
  try {
    SendToRecipients(Copy, Targets, false, true);
  } catch (...) {
    if (!TempFile.empty()) DeleteFileU(TempFile, false);
    throw;
  }
  if (!TempFile.empty()) DeleteFileU(TempFile, false);
  ResetConnection(Copy, true);
}

// Performs the flag items of a matched rule; True when evaluation goes on
// with the next rule.
bool ApplyRuleFlagList(TRuleRun& Run, const std::string& FlagsText) {
  bool Continue = false;
  bool HasMessageText = false;
  std::string MessageText;
  const std::string List = FlagsText + ",";
  size_t Start = 0;
  while (Start < List.size()) {
    const size_t Comma = List.find(',', Start);
    const std::string Item = Trim(List.substr(Start, Comma - Start));
    Start = Comma + 1;
    if (Item.empty()) break;
    const std::string Value = Item.size() > 2 ? Item.substr(2) : std::string();
    switch (UpperChar(Item[0])) {
      case 'C': Continue = true; break;
      case 'E':
        Run.Encrypt = true;
        ApplyFlagInteger(Run);
        break;
      case 'F': {
        std::string Targets;
        ExpandRuleValue(Run, URLDecodeText(Value, false), Targets);
        ForwardMessage(Run, Targets, HasMessageText, MessageText);
        break;
      }
      case 'G': {
        const int32_t N = TextToNum(Value);
        Run.Flags = N > 0 ? N & kMessageFlagsMask : 0;
        ApplyFlagInteger(Run);
        break;
      }
      case 'H': Run.HeaderEdits = URLDecodeText(Value, false); break;
      case 'M':
        if (!Run.Conn.FileName.empty()) {
          std::string Text = URLDecodeText(Value, false);
          if (Text.find("$$") != std::string::npos) ExpandDollarCommands(Text, Run.Conn);
          ExpandRuleValue(Run, Text, MessageText);
          HasMessageText = true;
        }
        break;
      case 'O': FolderValue(Run, Value, Run.Folder); break;
      case 'P':
        if (Run.Level == TRuleLevel::Account) {
          std::string Folder;
          if (FolderValue(Run, Value, Folder))
            CoreServicesUnit::DeliverToAccountFolder(Run.Conn, RecipientAt(Run.Conn, Run.Index), Folder);
        }
        break;
      case 'R': Run.Result = TextToNum(Value) == 1; break;
      case 'S':
        Run.Result = true;
        return true;
      case 'T':
        if (Run.Title != nullptr) {
          const std::string Text = URLDecodeText(Value, false);
          if (!Text.empty()) *Run.Title = ShortStr(Text);
        }
        break;
      case 'Y': {
        const int32_t N = TextToNum(Value);
        Run.Priority = N > 0 ? std::min(N, kPriorityMax) : 0;
        ApplyFlagInteger(Run);
        break;
      }
      default: break;  // B, unknown letters (X never comes here: the line was skipped)
    }
  }
  return Continue;
}


// Registers the scan keys of every condition of the file at once (rules
// switched off too) and scans the message when there are any. Lines are read
// as the evaluation reads them, a comment kept in its value, so each
// condition finds its own key.
void PrepareRuleScan(TRuleRun& Run) {
  Run.ScanPrepared = true;
  TContentFilterRecord& State = Run.State;
  State.KeysGiven = true;
  bool Added = false;
  std::vector<std::string> Lines;
  ReadTextLines(Run.FileName, Lines);
  uint8_t CurrentAction = 0;
  for (const std::string& Line : Lines) {
    if (Trim(StripComments(Line)).empty()) continue;
    std::string Value, Flags;
    uint8_t Action = 0;
    if (SplitRuleAction(Line, Value, Action, CurrentAction, Flags) != 2) continue;
    for (TRuleConditionText& Piece : SplitConditionValue(Value)) {
      uint8_t Kind = 0, Comparison = 0, CaseFlags = 0;
      bool Negate = false;
      ParseConditionPrefix(Piece.Text, Kind, Comparison, Negate, CaseFlags);
      if (Kind == 8 || Kind == 14) State.NeedAttachments = true;
      if (Kind == 6) State.NeedBody = true;
      std::string Key;
      if (IsScanKind(Kind)) MakeScanKey(Kind, Comparison, Piece.Text, Key, CaseFlags);
      if (Key.empty()) continue;
      State.ScanKeys += Key;
      Added = true;
    }
  }
  if (Added) ScanMessageConditions(Run.Conn, State);
}

// One condition (prefix and value) on the message.
bool MatchRuleCondition(TRuleRun& Run, std::string Text) {
  uint8_t Kind = 0, Comparison = 0, CaseFlags = 0;
  bool Negate = false;
  ParseConditionPrefix(Text, Kind, Comparison, Negate, CaseFlags);
  if (IsScanKind(Kind) && !Run.ScanPrepared) PrepareRuleScan(Run);
  TContentFilterCondition Condition;
  Condition.Expression = 0;
  Condition.HeaderType = Kind;
  Condition.ContainType = Comparison;
  Condition.Contain = Text;
  Condition.Case = CaseFlags;
  bool Failed = false;
  const bool Outcome = MatchCondition(Run.Conn, Condition, Run.State, Failed);
  // "!" never turns a test that could not be run into a match.
  if (Failed) return false;
  return Negate ? !Outcome : Outcome;
}

// Joined conditions: every one is evaluated; AND binds more tightly than OR.
bool MatchRuleExpression(TRuleRun& Run, const std::string& Value) {
  bool Any = false;   // OR of the finished AND groups
  bool Group = true;  // the AND group being read
  bool First = true;
  for (const TRuleConditionText& Piece : SplitConditionValue(Value)) {
    const bool Outcome = MatchRuleCondition(Run, Piece.Text);
    if (First) {
      Group = Outcome;
      First = false;
    } else if (Piece.And) {
      Group = Group && Outcome;
    } else {
      Any = Any || Group;
      Group = Outcome;
    }
  }
  return Any || Group;
}

// A plain entry: an IP pattern for the peer, a pattern list or an address,
// domain or wildcard for the sender.
bool MatchPlainEntry(TRuleRun& Run, const std::string& Entry) {
  const std::string Value = platform::LowerCase(Trim(Entry));
  if (Value.empty()) return false;
  if (IsIPPattern(Value)) return !Run.IP.empty() && IPInList(Run.IP, Value, "");
  if (IsPatternReference(Value)) return MatchPatternList(Run.Sender, Value, Run.IP, false, false, false, false);
  std::string Pattern = ExtractLongAddress(Value, true, false, false);
  if (!Pattern.empty() && Pattern[0] == '@') Pattern.erase(0, 1);
  if (Pattern.find('@') != std::string::npos) return WildMatch(Run.Sender, Pattern);
  return WildMatch(Run.SenderDomain, Pattern);
}

// The server-level action of a matched rule on the message itself.
void ApplyServerAction(TSMTPConnection& Conn, uint8_t Action) {
  switch (Action) {
    case 1:
      Conn.SpamBypassed = true;
      Conn.IsSpam = false;
      Conn.SpamAction = 0;
      break;
    case 2: Conn.Deleted = true; break;
    case 3:
    case 5:
      Conn.IsSpam = true;
      Conn.SpamReasons |= kRuleSpamReason;
      Conn.SpamAction = Action == 3 ? 1 : 2;
      break;
    default: break;
  }
}

bool RunRuleFile(TSMTPConnection& Conn, const std::string& FileName, const TShortString& BypassFile, TRuleLevel Level,
                 int32_t Index, TShortString* Title, const std::string& OwnerFolder) {
  if (!FileExistsU(FileName, false)) return true;
  // Read line by line: evaluation usually ends long before a large file
  // does. A file that cannot be opened reads as empty.
  std::ifstream In(FileName, std::ios::binary);

  TRuleRun Run(Conn, FileName);
  Run.Level = Level;
  Run.Index = Index;
  Run.Title = Title;
  Run.State.OwnerFolder = OwnerFolder;
  GetRemoteIP(Conn, Run.IP);
  Run.Sender = platform::LowerCase(ExtractLongAddress(Conn.MailFrom, true, false, false));
  Run.SenderDomain = DomainOf(Run.Sender);

  uint8_t CurrentAction = 0;
  for (std::string Line; std::getline(In, Line);) {
    if (!Line.empty() && Line.back() == '\r') Line.pop_back();
    if (Trim(StripComments(Line)).empty()) continue;
    std::string Value, Flags;
    uint8_t Action = 0;
    const int32_t Form = SplitRuleAction(Line, Value, Action, CurrentAction, Flags);
    if (Form == 0) continue;
    if (RuleDisabled(Flags)) continue;
    bool Matched;
    if (Form == 1)
      Matched = MatchPlainEntry(Run, Value);
    else if (Value.find("{(0)=") != std::string::npos)
      Matched = MatchRuleExpression(Run, Value);
    else
      Matched = MatchRuleCondition(Run, Value);
    if (!Matched) continue;

    Run.Result = Action != 0;
    Run.Encrypt = false;
    Run.Priority = 0;
    Run.Flags = 0;
    Run.Folder.clear();
    Run.HeaderEdits.clear();
    const bool Continue = ApplyRuleFlagList(Run, Flags);
    if (Level == TRuleLevel::Server) {
      SetRuleResults(Run, 4, Run.Folder, Run.HeaderEdits);
      ApplyServerAction(Conn, Action);
    } else {
      SetRuleResults(Run, Action, Run.Folder, Run.HeaderEdits);
    }
    if (!Continue) break;
  }

  if ((!Run.Result || Conn.Deleted) && !BypassFile.empty()) {
    const bool Bypassed = !NotBypassed(Conn, BypassFile, "", "");
    if (Bypassed) {
      Conn.Deleted = false;
      Run.Result = true;
    }
  }
  return Run.Result;
}

}  // namespace

bool ApplyRuleFile(TSMTPConnection& Conn, const TShortString& FileName, const TShortString& BypassFile,
                   TShortString* Title) {
  return RunRuleFile(Conn, FileName, BypassFile, TRuleLevel::Server, 0, Title, "");
}

bool ApplyDomainRules(TSMTPConnection& Conn, const TShortString& Domain, const TShortString& BypassFile,
                      int32_t Index) {
  const std::string Name = platform::LowerCase(Domain);
  if (!IsLocalDomain(Name)) return true;
  if (!IsDomainFolderName(Name)) return true;
  return RunRuleFile(Conn, ConfigPath + Name + "/filter.dat", BypassFile, TRuleLevel::Domain, Index, nullptr, "");
}

bool ApplyAccountRules(TSMTPConnection& Conn, const TAccountRecord& Account, const TShortString& Domain,
                       const TShortString& BypassFile, int32_t Index) {
  const uint16_t RuleSet = Account.Get(AccountField::RuleSet);
  if (RuleSet == 0) return true;
  std::string Folder;
  GetAccountMailboxPath(Account, "@" + platform::LowerCase(Domain), Folder);
  std::string FileName, Owner;
  if (!Folder.empty() && FileExistsU(Folder + "filter.dat", false)) {
    // The account's own rules: the files they name must lie in its folder
    // or the configuration folder.
    FileName = Folder + "filter.dat";
    Owner = Folder;
  } else {
    // A shared rule set, written by the administrator like the server's.
    FileName = ConfigPath + "antispam/" + PadLeftTo(platform::IntToStr(RuleSet), 5, '0', false) + ".dat";
  }
  if (!FileExistsU(FileName, false)) return true;
  return RunRuleFile(Conn, FileName, BypassFile, TRuleLevel::Account, Index, nullptr, Owner);
}

bool ApplyMessageRules(TSMTPConnection& Conn, TShortString& Title) {
  bool Result = true;
  if (ServerConfig.EnableGlobalRules)
    Result = ApplyRuleFile(Conn, ConfigPath + "filter.dat", ConfigPath + "gabypass.dat", &Title);
  if (!Result) return false;

  // A domain's rules run once per message, however its recipients are
  // ordered.
  std::vector<std::string> DomainsDone;
  for (int32_t I = 0; I < Conn.RecipientCount; ++I) {
    const std::string Address = RecipientAt(Conn, I);
    TShortString Alias, Domain;
    SplitAddress(Address, Alias, Domain, true);
    Domain = platform::LowerCase(Domain);
    if (Domain.empty() || !IsLocalDomain(Domain)) continue;
    if (std::find(DomainsDone.begin(), DomainsDone.end(), Domain) == DomainsDone.end()) {
      DomainsDone.push_back(Domain);
      Result = ApplyDomainRules(Conn, Domain, ConfigPath + "dabypass.dat", I);
      if (!Result) return false;
    }
    TAccountRecord Account;
    TShortString AccountDomain;
    if (GetAccount(Address, Account, true, &AccountDomain, true)) {
      if (AccountDomain.empty()) AccountDomain = Domain;
      Result = ApplyAccountRules(Conn, Account, AccountDomain, ConfigPath + "uabypass.dat", I);
      if (!Result) return false;
    }
  }
  if (Conn.RecipientCount > 0) ApplyRecipientActions(Conn);
  return Result;
}

}  // namespace qz
