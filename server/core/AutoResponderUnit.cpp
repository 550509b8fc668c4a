#include "server/core/AutoResponderUnit.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

#include "base/AddressCheckUnit.h"
#include "base/FileUnit.h"
#include "base/MailboxSizeUnit.h"
#include "base/MimeMessageUnit.h"
#include "base/MimeUnit.h"
#include "base/ServerConfigUnit.h"
#include "base/ServerLogUnit.h"
#include "base/ServerRuntimeUnit.h"
#include "base/SystemUnit.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SysUtils.h"
#include "platform/win/Files.h"
#include "server/core/AutoReplyUnit.h"
#include "server/core/BypassListUnit.h"
#include "server/core/CoreServicesUnit.h"
#include "server/core/DeliveryTransactionUnit.h"
#include "server/core/DomainUnit.h"
#include "server/core/FolderValueUnit.h"
#include "server/core/HandOffUnit.h"
#include "server/core/LockedFile.h"
#include "server/core/MailboxUnit.h"
#include "server/core/MessageHeaderUnit.h"
#include "server/core/SMTPUnit.h"

namespace qz {
namespace {

void Log(const std::string& Text) { WriteLog(0, 0, "SYSTEM", SingleLineValue(Text), 1); }

int32_t Today() { return static_cast<int32_t>(std::floor(platform::Date())); }

std::string Lower(std::string Text) {
  for (char& C : Text)
    if (C >= 'A' && C <= 'Z') C = static_cast<char>(C + 32);
  return Text;
}

// The history key of an address: lower case, in angle brackets.
std::string HistoryKey(const std::string& Address) {
  std::string Bare = Trim(Address);
  if (Bare.size() >= 2 && Bare.front() == '<' && Bare.back() == '>') Bare = Bare.substr(1, Bare.size() - 2);
  return "<" + Lower(SingleLineValue(Bare)) + ">";
}

bool ReadText(const std::string& Path, std::string& Text) {
  std::ifstream In(Path, std::ios::binary);
  if (!In) return false;
  std::ostringstream Buffer;
  Buffer << In.rdbuf();
  Text = Buffer.str();
  return true;
}

// The lines of Text without their CR LF ends.
std::vector<std::string> Lines(const std::string& Text) {
  std::vector<std::string> Result;
  size_t Start = 0;
  while (Start < Text.size()) {
    size_t End = Text.find('\n', Start);
    if (End == std::string::npos) End = Text.size();
    std::string Line = Text.substr(Start, End - Start);
    if (!Line.empty() && Line.back() == '\r') Line.pop_back();
    Result.push_back(Line);
    Start = End + 1;
  }
  return Result;
}

// ---- the reply history ----

// A day field: its decimal digits; 0 for anything else.
int32_t DayNumber(const std::string& Text) {
  if (Text.empty() || Text.size() > 7) return 0;
  int32_t Day = 0;
  for (const char C : Text) {
    if (C < '0' || C > '9') return 0;
    Day = Day * 10 + (C - '0');
  }
  return Day;
}

struct THistoryLine {
  std::string Address;
  int32_t Day = 0;
};

std::vector<THistoryLine> ReadHistory(const std::string& Path) {
  std::vector<THistoryLine> History;
  std::string Text;
  if (!ReadText(Path, Text)) return History;
  for (const std::string& Line : Lines(Text)) {
    if (Trim(Line).empty()) continue;
    const size_t Semi = Line.rfind(';');
    THistoryLine Item;
    Item.Address = Line.substr(0, Semi);
    if (Semi != std::string::npos) Item.Day = DayNumber(Trim(Line.substr(Semi + 1)));
    History.push_back(Item);
  }
  return History;
}

std::vector<THistoryLine>::iterator FindLine(std::vector<THistoryLine>& History, const std::string& Key) {
  return std::find_if(History.begin(), History.end(), [&](const THistoryLine& L) { return L.Address == Key; });
}

bool Responded(std::vector<THistoryLine>& History, const std::string& Key, uint8_t Mode, int32_t PeriodDays) {
  const auto It = FindLine(History, Key);
  if (It == History.end()) return false;
  if (Mode == 3 && It->Day > 0) return Today() < It->Day + PeriodDays;
  return true;
}

// Writes History as respond.dat through respond.dat.new and a rename; the
// oldest days go first beyond MaxResponseHistory lines.
bool WriteHistory(const std::string& Path, std::vector<THistoryLine> History) {
  if (History.size() > MaxResponseHistory) {
    std::vector<size_t> Order(History.size());
    for (size_t I = 0; I < Order.size(); ++I) Order[I] = I;
    std::stable_sort(Order.begin(), Order.end(),
                     [&](size_t A, size_t B) { return History[A].Day < History[B].Day; });
    std::vector<bool> Drop(History.size(), false);
    for (size_t I = 0; I < History.size() - MaxResponseHistory; ++I) Drop[Order[I]] = true;
    std::vector<THistoryLine> Kept;
    for (size_t I = 0; I < History.size(); ++I)
      if (!Drop[I]) Kept.push_back(History[I]);
    History.swap(Kept);
  }
  std::string Text;
  for (const THistoryLine& L : History) Text += L.Address + ";" + std::to_string(L.Day) + "\r\n";
  int64_t OldSize = 0, CountDelta = 0;
  GetSizeBeforeChange(Path, OldSize, CountDelta);
  // Not a counted name: a work file a kill leaves stays out of the mailbox
  // totals, whatever a scan finds meanwhile.
  const std::string Temp = Path + ".new";
  {
    platform::CountFileWrite();
    std::ofstream Out(Temp, std::ios::binary | std::ios::trunc);
    if (!Out) return false;
    Out << Text;
    Out.close();
    if (!Out) {
      DeleteFileU(Temp, true);
      return false;
    }
  }
  platform::CountFileWrite();
  if (std::rename(Temp.c_str(), Path.c_str()) != 0) {
    DeleteFileU(Temp, true);
    return false;
  }
  UpdateMailboxSize(Path, static_cast<int64_t>(Text.size()) - OldSize, CountDelta);
  return true;
}

// The lock of one mailbox's history: a mutex of this process per file, and
// an flock of respond.dat for the other processes. A rewrite renames a new
// file over the locked one, so a waiter that got the old file tries again.
std::mutex& HistoryMutex(const std::string& Path) {
  static std::mutex TableLock;
  static std::map<std::string, std::unique_ptr<std::mutex>> Table;
  std::lock_guard<std::mutex> Guard(TableLock);
  auto& Slot = Table[Path];
  if (!Slot) Slot = std::make_unique<std::mutex>();
  return *Slot;
}

class THistoryLock {
 public:
  explicit THistoryLock(const std::string& Path) : FGuard(HistoryMutex(Path)) {
    for (int Try = 0; Try < 64; ++Try) {
      FFile = std::make_unique<TLockedFile>(Path, O_RDWR | O_CREAT);
      if (!FFile->IsOpen() || FFile->IsFileAt(Path)) return;
    }
  }

 private:
  std::lock_guard<std::mutex> FGuard;
  std::unique_ptr<TLockedFile> FFile;
};

// Key's line with Day in the history Path (added when missing), written
// under the mailbox's lock.
bool StoreLine(const std::string& Path, const std::string& Key, int32_t Day) {
  THistoryLock Lock(Path);
  std::vector<THistoryLine> History = ReadHistory(Path);
  const auto It = FindLine(History, Key);
  if (It != History.end()) It->Day = Day;
  else History.push_back({Key, Day});
  return WriteHistory(Path, History);
}

// The file that holds Key's line for the history Path until the delivery
// that answers Key commits: one name per address, so it also stands for an
// answer on its way.
std::string PendingLineName(const std::string& Path, const std::string& Key) {
  uint64_t Hash = 14695981039346656037ull;  // FNV-1a
  for (const char C : Key) Hash = (Hash ^ static_cast<uint8_t>(C)) * 1099511628211ull;
  char Text[17];
  std::snprintf(Text, sizeof Text, "%016llx", static_cast<unsigned long long>(Hash));
  return Path + "." + Text + ".new";
}

// Under the mailbox's lock: False when Key was answered (HasResponded) or
// another delivery is answering it (its file of Key's line exists);
// otherwise Pending names the new file that holds Key's line for today
// ('' when it could not be made: the reply still goes, unrecorded, as with
// any write error of the history). The file is announced to the delivery
// only once this delivery has made it: the clean-up of a delivery that
// found it taken must not remove the other's.
bool ClaimAnswer(const std::string& Path, const std::string& Key, uint8_t Mode, int32_t Period,
                 std::string& Pending) {
  THistoryLock Lock(Path);
  std::vector<THistoryLine> History = ReadHistory(Path);
  if (Responded(History, Key, Mode, Period)) return false;
  Pending = PendingLineName(Path, Key);
  const int Fd = ::open(Pending.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (Fd < 0) {
    const bool Taken = errno == EEXIST;
    Pending.clear();
    return !Taken;
  }
  NoteDeliveryWorkFile(Pending);
  const std::string Line = Key + ";" + std::to_string(Today()) + "\r\n";
  const bool Written = ::write(Fd, Line.data(), Line.size()) == static_cast<ssize_t>(Line.size());
  if (::close(Fd) != 0 || !Written) {
    std::remove(Pending.c_str());
    Pending.clear();
  }
  return true;
}

// ---- the reply file ----

bool WriteReplyFile(const std::string& FileName, const std::string& Text) {
  const auto Write = [&] {
    std::ofstream Out(FileName, std::ios::binary | std::ios::trunc);
    if (!Out) return false;
    Out << Text;
    Out.close();
    return static_cast<bool>(Out);
  };
  if (Write()) return true;
  const size_t Slash = FileName.find_last_of('/');
  if (Slash != std::string::npos) ForceDirs(FileName.substr(0, Slash + 1), true);
  return Write();
}

// One body line in the message file: a leading "." doubled.
void AddBodyLine(std::string& Out, const std::string& Line) {
  if (!Line.empty() && Line[0] == '.') Out += '.';
  Out += Line + "\r\n";
}

// The first value of the header Name ("Subject: ") of the message file.
std::string RawHeader(const TSMTPConnection& Conn, const std::string& Name) {
  return GetFileHeader(Conn.FileName, Name);
}

// The Index-th ";"-item of List.
std::string ListItem(const std::string& List, int32_t Index) {
  std::string Item;
  GetListItem(List, Index, Item);
  return Item;
}

std::string DecodedHeader(const TSMTPConnection& Conn, const std::string& Name) {
  return SingleLineValue(DecodeHeaderWords(RawHeader(Conn, Name), 0, true));
}

// Prefix + Subject unless Subject already starts with it (any case).
std::string Prefixed(const std::string& Prefix, const std::string& Subject) {
  const std::string Lowered = Lower(Trim(Subject));
  if (Lowered.compare(0, Prefix.size(), Lower(Prefix)) == 0) return Subject;
  return Prefix + Subject;
}

// Whether today lies in the period "yyyy/mm/dd-yyyy/mm/dd"; an empty side
// leaves that end open.
bool InPeriod(const std::string& Period) {
  const size_t Dash = Period.find('-');
  const std::string From = Trim(Period.substr(0, Dash));
  const std::string To = Dash == std::string::npos ? std::string() : Trim(Period.substr(Dash + 1));
  const double Day = platform::Date();
  if (!From.empty() && StrToDateYMD(From) > Day) return false;
  if (!To.empty() && StrToDateYMD(To) < Day) return false;
  return true;
}

// The responder's template: a named file inside the configuration folder by
// its name (the administrator's, with includes and programs), any other
// file as its text, which the template engine takes as text, never as the
// name of a file.
struct TResponderTemplate {
  std::string Template;   // for WriteTemplateMessage
  std::string Text;       // the body's lines
  bool Trusted = false;   // includes and programs allowed
};

TResponderTemplate LoadResponder(const TAccountRecord& Account, const TShortString& Domain,
                                 const std::string& Folder) {
  TResponderTemplate Result;
  const std::string Named = Trim(ListItem(Account.Get(AccountField::User::ResponderFile), 0));
  std::string Path;
  if (!Named.empty()) {
    Path = Named;
    ResolveResponderFile(Domain, Path);
    const std::string Config = ConfigFilePath(Path);
    if (!Config.empty()) {
      Result.Trusted = true;
      Result.Template = Config;
      ReadText(Config, Result.Text);
      return Result;
    }
  } else {
    Path = Folder + "responder.dat";
  }
  ReadText(Path, Result.Text);
  Result.Template = Result.Text;
  // A text that reads as the name of a configuration file is given a line
  // end, which no such name has.
  if (!ConfigFilePath(Trim(Result.Template)).empty() || !ConfigFilePath(Result.Template).empty())
    Result.Template += "\r\n";
  return Result;
}

}  // namespace

bool HasResponded(const std::string& Address, const std::string& Folder, uint8_t Mode, int32_t PeriodDays) {
  std::vector<THistoryLine> History = ReadHistory(Folder + "respond.dat");
  return Responded(History, HistoryKey(Address), Mode, PeriodDays);
}

bool RecordResponse(const std::string& Address, const std::string& Folder) {
  const std::string Key = HistoryKey(Address);
  if (Key == "<>" || Folder.empty()) return false;
  ForceDirs(Folder, true);
  return StoreLine(Folder + "respond.dat", Key, Today());
}

bool MergeHistoryLine(const std::string& LineFile, const std::string& History) {
  std::string Text;
  if (!ReadText(LineFile, Text)) return true;  // merged before
  const std::vector<std::string> Got = Lines(Text);
  const std::string Line = Got.empty() ? std::string() : Got[0];
  const size_t Semi = Line.rfind(';');
  if (Semi != std::string::npos && Semi > 0 &&
      !StoreLine(History, Line.substr(0, Semi), DayNumber(Trim(Line.substr(Semi + 1)))))
    return false;
  std::remove(LineFile.c_str());
  return true;
}

bool MatchNoRespondLine(const std::string& Line, const std::string& Alias, const std::string& Domain) {
  const std::string Address = Lower(Alias + "@" + Domain);
  const std::string LowerDomain = Lower(Domain);
  size_t Start = 0;
  while (Start <= Line.size()) {
    size_t End = Line.find(';', Start);
    if (End == std::string::npos) End = Line.size();
    std::string Pattern = Lower(Trim(Line.substr(Start, End - Start)));
    Start = End + 1;
    if (!Pattern.empty() && Pattern[0] == '@') Pattern.erase(0, 1);
    if (Pattern.empty()) continue;
    if (WildMatch(Pattern.find('@') != std::string::npos ? Address : LowerDomain, Pattern)) return true;
  }
  return false;
}

bool IsNoRespondSender(const std::string& Sender, const std::string& Folder) {
  const std::string Trimmed = Trim(Sender);
  if (Trimmed.empty() || Trimmed == "<>") return true;
  std::string Text;
  if (Folder.empty() || !ReadText(Folder + "norespond.dat", Text)) return false;
  TShortString Alias, Domain;
  SplitAddress(ExtractLongAddress(Trimmed, true, true, false), Alias, Domain, true);
  for (const std::string& Line : Lines(Text)) {
    const std::string Stripped = StripComments(Line);
    if (!Trim(Stripped).empty() && MatchNoRespondLine(Stripped, Alias, Domain)) return true;
  }
  return false;
}

void ResolveResponderFile(const TShortString& Domain, std::string& Path) {
  const std::string Name = Path;
  if (!Name.empty() && Name[0] == '/') return;
  const auto Build = [&](const std::string& D) {
    TShortString Result;
    ExpandPathFrom(ConfigPath + Lower(D) + "/autoresp/", Name, Result);
    return std::string(Result);
  };
  Path = Build(Domain);
  if (FileExistsU(Path, true)) return;
  TDomainConfig Config;
  if (LoadDomainConfig(Domain, Config) && Config.DomainType() == 2 && !Config.AliasTarget().empty()) {
    Path = Build(Config.AliasTarget());
    if (FileExistsU(Path, true)) return;
  }
  TShortString Parent = Lower(Domain);
  if (MapSubdomain(Parent) >= 0) Path = Build(Parent);
}

void SendAutoReply(TSMTPConnection& Conn, TAccountRecord& Account, uint8_t Kind, const TShortString& Recipient) {
  if (Conn.IsSpam) return;
  if (!IsAutoReplyAllowed(Conn)) {
    Log("No automatic reply: the message is automatic, from a list or in bulk (" + Conn.MailFrom + ")");
    return;
  }
  TShortString Alias, Domain;
  SplitAddress(ExtractAddress(Recipient, true, true, false), Alias, Domain, false);
  const uint8_t Flags = Account.Get(AccountField::User::ResponderFlags);
  const uint8_t Mode = Flags & 3;
  const int32_t Period = (Flags & 127) >> 2;
  std::string Folder;
  GetAccountMailboxPath(Account, ExtractLongAddress(Recipient, true, true, false), Folder);
  const std::string PrimaryAlias = Trim(ListItem(Account.Get(AccountField::Aliases), 0));
  const std::string Subject = DecodedHeader(Conn, "Subject: ");

  std::string ReplyTo;
  std::string ReplySubject;
  if (Kind == 0) {
    ReplyTo = Conn.MailFrom;
  } else {
    if (IsNoRespondSender(Conn.MailFrom, Folder)) return;
    const std::string PeriodText = ListItem(Account.Get(AccountField::User::ResponderFile), 1);
    if (!Trim(PeriodText).empty() && !InPeriod(PeriodText)) return;
    ReplyTo = Conn.MailFrom;
    if (Mode == 0) {
      ReplyTo = ExtractLongAddress(SingleLineValue(RawHeader(Conn, "Return-Receipt-To: ")), false, true, false);
      ReplySubject = Prefixed("Return Receipt: ", Subject);
    } else {
      if (Account.Get(AccountField::User::RespondToOnly)) {
        TShortString ToAlias, ToDomain;
        SplitAddress(ExtractLongAddress(DecodedHeader(Conn, "To: "), true, true, false), ToAlias, ToDomain, true);
        if (Lower(ToDomain) != Lower(Domain) ||
            !AnyInList(ToAlias, Account.Get(AccountField::Aliases), true))
          return;
      }
      const std::string ReplyHeader = RawHeader(Conn, "Reply-To: ");
      if (!Trim(ReplyHeader).empty()) ReplyTo = ExtractLongAddress(SingleLineValue(ReplyHeader), false, true, false);
      ReplySubject = Prefixed("Re: ", Subject);
    }
  }
  if (Trim(ReplyTo) == "<>" || Trim(ReplyTo).empty()) return;
  if (!IsReplyAddressAcceptable(ReplyTo)) {
    Log("No automatic reply: the reply address is not acceptable (" + ReplyTo + ")");
    return;
  }
  ReplyTo = "<" + ExtractLongAddress(ReplyTo, true, false, false) + ">";
  const std::string HistoryFile = Folder.empty() ? std::string() : Folder + "respond.dat";
  // The answered address goes into the history with the delivery's commit.
  std::string Pending;
  if (Kind == 1 && (Mode == 2 || Mode == 3)) {
    if (HistoryFile.empty()) return;
    ForceDirs(Folder, true);
    if (!ClaimAnswer(HistoryFile, HistoryKey(ReplyTo), Mode, Period, Pending)) return;
  }

  auto Reply = std::make_unique<TSMTPConnection>();
  DeriveConnection(Conn, *Reply, TDerivedKind::Onward);
  Reply->MailFrom = "<>";
  ClaimDeliveryTempFile(Reply->FileName);

  std::string Text;
  if (Kind == 0) {
    const bool User = Account.Get(AccountField::AccountType) == atUser;
    const std::string NoticeSubject =
        std::string("Delivery unsuccessful: ") +
        (User ? "Mailbox has exceeded the limit" : "The message is too long");
    WriteMessageHeaders(Text, PostmasterAddress(), ReplyTo, NoticeSubject, Conn.Socket, false, false, true);
    Text += AutoGeneratedHeader;
    Text += "\r\n" + NoticeSubject + "\r\n\r\n";
    Text += "  ----- The following addresses had permanent fatal errors -----\r\n";
    Text += "<" + PrimaryAlias + "@" + Domain + ">\r\n\r\n";
    Text += User ? "The size of this mailbox has exceeded the mailbox limit"
                 : "The size of the message exceeded the message size limit";
    Text += "\r\n\r\n";
    AddBodyLine(Text, "Subject: " + Subject);
    AddBodyLine(Text, "Date: " + SingleLineValue(RawHeader(Conn, "Date: ")));
    Log("Mailbox size exceeded <" + PrimaryAlias + "@" + Domain + ">");
  } else {
    std::string From = "<" + PrimaryAlias + "@" + Domain + ">";
    const std::string Name = Trim(ListItem(Account.Get(AccountField::Name), 0));
    if (!Name.empty()) From = Name + " " + From;
    TResponderTemplate Template;
    if (Mode != 0) {
      const std::string OwnFrom = Trim(Account.Get(AccountField::User::ResponderFrom));
      if (!OwnFrom.empty()) From = OwnFrom;
      Template = LoadResponder(Account, Domain, Folder);
    }
    std::string Sender, Target;
    CoreServicesUnit::WriteTemplateMessage(Text, Template.Template, Conn, From, ReplyTo, ReplySubject, Conn.Socket,
                                           !Template.Trusted, Sender, Target, nullptr);
    Text += AutoRepliedHeader;
    Text += "\r\n";
    if (Mode == 0) {
      Text += "A message which requested delivery confirmation recently arrived at this server.\r\n\r\n";
      Text += "Note: This Return Receipt only acknowledges that the message was received by the server. There is "
              "no guarantee that the content has been read or understood.\r\n\r\n";
      for (const char* Header : {"Message-Id: ", "From: ", "To: ", "Subject: ", "Date: "}) {
        AddBodyLine(Text, Header + SingleLineValue(RawHeader(Conn, Header)));
      }
      Text += "\r\n";
      AddBodyLine(Text, "Message Recipient: " + SingleLineValue(Recipient));
    } else {
      for (const std::string& Line : Lines(Template.Text)) {
        bool Keep = true;
        std::string Expanded;
        CoreServicesUnit::ExpandSystemVariables(Conn, Line, Keep, nullptr, !Template.Trusted, false, Expanded);
        if (!Keep) continue;
        for (const std::string& Part : Lines(Expanded.empty() ? std::string("\n") : Expanded + "\n"))
          AddBodyLine(Text, Part);
      }
    }
    Log("Reply to " + ReplyTo);
  }

  if (Reply->FileName.empty() || !WriteReplyFile(Reply->FileName, Text)) {
    Log("Automatic reply not sent: no reply file in " + ServerConfig.TempPath);
    // The delivery it answers waits with it (a claim that failed is noted).
    if (!Reply->FileName.empty()) DeliveryFileWritten(Reply->FileName, false, "the automatic reply");
    if (!Pending.empty()) std::remove(Pending.c_str());
    return;
  }
  const bool Sent = SendToRecipients(*Reply, ReplyTo, true, false);
  ResetConnection(*Reply, false);
  if (Pending.empty()) return;
  std::string Final = HistoryFile;
  if (!Sent) {
    Log("Automatic reply to " + ReplyTo + " not handed off; the address is not noted as answered");
    std::remove(Pending.c_str());
  } else if (!PublishDeliveredFile(Pending, Final, TPublishKind::HistoryLine)) {
    std::remove(Pending.c_str());
  }
}

void InitAutoResponderUnit() { CoreServiceHooks().SendAutoReply = SendAutoReply; }

void DoneAutoResponderUnit() { CoreServiceHooks().SendAutoReply = nullptr; }

}  // namespace qz
