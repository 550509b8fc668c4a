/*
 * Runs the commands that people mail to a list server address, such as joining or leaving a list,
 * and mails a report back. ProcessListServerMessage builds one TListServerRun per message; Run
 * works out who is asking and passes a confirmed command, the subject or the body lines to
 * ExecuteListServerCommand, which checks password and rights before a command method acts. The
 * methods share state through fields: the sender must be prepared before a command runs, and
 * UsableList must succeed before FList is used. Member and confirmation files are rewritten under
 * lkMailingLists, and reports go out after its release.
 */
#include "server/core/ListServerUnit.h"

#include <sys/random.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "base/DBLibrary.h"
#include "base/FileUnit.h"
#include "base/GlobalLockUnit.h"
#include "base/MailboxSizeUnit.h"
#include "base/MimeMessageUnit.h"
#include "base/MimeUnit.h"
#include "base/NumberUnit.h"
#include "base/ServerConfigUnit.h"
#include "base/ServerLogUnit.h"
#include "base/ServerRuntimeUnit.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/DateUtils.h"
#include "server/core/AddressListUnit.h"
#include "server/core/AutoReplyUnit.h"
#include "server/core/CoreServicesUnit.h"
#include "server/core/DeliveryTransactionUnit.h"
#include "server/core/DomainUnit.h"
#include "server/core/HandOffUnit.h"
#include "server/core/MailboxUnit.h"
#include "server/core/MailingListProcessUnit.h"
#include "server/core/MemberLineUnit.h"
#include "server/core/MessageHeaderUnit.h"
#include "server/core/SMTPUnit.h"

namespace qz {

namespace {

namespace af = AccountField;
using platform::LowerCase;
using platform::UpperCase;

// Counted in days like platform::Now(), so it can be added directly to a creation time: a request
// stored at 10:00 lapses after 14:00.
constexpr double kConfirmationLife = 1.0 / 6;  // 4 hours

void Log(const std::string& Text) { WriteLog(0, 0, "SYSTEM", Text, 1); }

// The form in which addresses are compared. Both sides of a comparison have to go through it, or
// through LowerCase of an already extracted address, since member lines keep the letter case they
// were written with.
std::string Bare(const std::string& Address) { return LowerCase(ExtractLongAddress(Address, true, false, false)); }

std::string PrimaryDomain() {
  TShortString Domain;
  GetDomainByIndex(0, Domain);
  return Domain;
}

// "Text" with each %s replaced in turn by Values.
std::string FormatText(const std::string& Format, const std::vector<std::string>& Values) {
  // Inserted values are not scanned again, so a "%s" inside a subscriber's name stays as it is. A
  // "%s" with no value left disappears, and a "%" before any other character is copied.
  std::string Out;
  size_t Next = 0;
  for (size_t i = 0; i < Format.size(); ++i) {
    if (Format[i] == '%' && i + 1 < Format.size() && Format[i + 1] == 's') {
      if (Next < Values.size()) Out += Values[Next++];
      ++i;
    } else {
      Out += Format[i];
    }
  }
  return Out;
}

// The explicit length 3 brings the NUL into the search set; without it the literal would end at
// the NUL and only CR and LF would be found.
bool HasLineBreak(const std::string& Text) { return Text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos; }

// The file's bytes; False when it cannot be read.
bool ReadWholeFile(const std::string& FileName, std::string& Text) {
  // Binary mode keeps CR and LF as they are, which the callers need when they test the last byte
  // and write the text back. On failure Text is left untouched, so callers pass in an empty string
  // and may treat a missing file as an empty one.
  std::ifstream In(FileName, std::ios::binary);
  if (!In) return false;
  Text.assign(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
  return true;
}

// Writes Text into FileName + ".tmp" and renames it over FileName, so a
// failed write leaves FileName as it was. False on failure (the temporary
// file is removed).
bool ReplaceFileText(const std::string& FileName, const std::string& Text) {
  const std::string Temp = FileName + ".tmp";
  {
    std::ofstream Out(Temp, std::ios::binary | std::ios::trunc);
    if (!Out) return false;
    Out << Text;
    // Closing flushes the buffer, so a full disk can show up only here; the stream state is
    // therefore tested after close and before the rename. The temporary file lies beside FileName,
    // which keeps the rename within one file system.
    Out.close();
    if (!Out) {
      std::remove(Temp.c_str());
      return false;
    }
  }
  if (std::rename(Temp.c_str(), FileName.c_str()) != 0) {
    std::remove(Temp.c_str());
    return false;
  }
  return true;
}

// 16 hexadecimal digits from the system's random source; '' when it fails.
std::string NewConfirmationId() {
  unsigned char Bytes[8];
  size_t Got = 0;
  while (Got < sizeof Bytes) {
    // getrandom may deliver fewer bytes than asked for, hence the loop. An error ends it with an
    // empty id, and RequestConfirmation then stores and sends nothing.
    const ssize_t N = getrandom(Bytes + Got, sizeof Bytes - Got, 0);
    if (N <= 0) return {};
    Got += static_cast<size_t>(N);
  }
  static const char Digits[] = "0123456789ABCDEF";
  std::string Id;
  for (const unsigned char b : Bytes) {
    Id += Digits[b >> 4];
    Id += Digits[b & 15];
  }
  return Id;
}

std::string PercentEncodeCommand(const std::string& Text) {
  static const char Digits[] = "0123456789ABCDEF";
  std::string Out;
  for (const char ch : Text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '/' || c == '_') {
      Out += ch;
    } else {
      Out += '%';
      Out += Digits[c >> 4];
      Out += Digits[c & 15];
    }
  }
  return Out;
}

// The address part of a member line (first field, trimmed): a list
// reference as it stands, else bare.
std::string MemberAddress(const std::string& Line, std::string* Flags = nullptr) {
  // Only the first 255 bytes of the line are looked at. The result keeps its letter case, so
  // callers lower it before comparing.
  std::string Address = Line.substr(0, 255);
  std::string F;
  SplitMemberLine(Address, F, false);
  if (Flags != nullptr) *Flags = F;
  if (IsListReference(Address)) return Address;
  return ExtractLongAddress(Address, true, false, false);
}

// The ";"-list Text with each item reduced to its bare alias "@" domain
// (domain lower-case, the primary domain when missing); references stay.
std::string NormalisedAddressList(const std::string& Text) {
  std::string Out;
  size_t Start = 0;
  while (Start <= Text.size()) {
    size_t End = Text.find(';', Start);
    if (End == std::string::npos) End = Text.size();
    const std::string Item = Trim(Text.substr(Start, End - Start));
    Start = End + 1;
    if (Item.empty()) continue;
    std::string Entry;
    if (IsListReference(Item)) {
      Entry = Item;
    } else {
      const std::string Plain = ExtractLongAddress(Item, true, false, false);
      const size_t At = Plain.find('@');
      Entry = At == std::string::npos ? Plain + "@" + LowerCase(PrimaryDomain())
                                      : Plain.substr(0, At) + "@" + LowerCase(Plain.substr(At + 1));
    }
    if (!Out.empty()) Out += ";";
    Out += Entry;
  }
  return Out;
}

// One run of the list server on one message: the state its nested routines
// share.
class TListServerRun {
 public:
  // Conn and ListServer are held by reference and must outlive the run. The recipient's domain
  // decides which accounts are enumerated and appears in the From: of the reports; a recipient
  // without a domain counts as one of the primary domain.
  TListServerRun(TSMTPConnection& Conn, TAccountRecord& ListServer, const TShortString& Recipient)
      : FConn(Conn), FServer(ListServer), FRecipient(Recipient) {
    const std::string Domain = GetToken(ExtractLongAddress(Recipient, true, false, false), 1, '@', true, true, true);
    FDomain = LowerCase(Domain.empty() ? PrimaryDomain() : Domain);
    TShortString Lists;
    ResolveConfigPath(GetToken(ListServer.Get(af::List::MembersFile), 0, ';'), "", false, Lists);
    FListsFile = Lists;
  }

  void Run();

 private:
  void PrepareCommandSender();
  bool IsListServerOwner();
  void ExecuteListServerCommand(const std::string& Line, bool Confirmed);
  void SendListServerReply(uint8_t Kind, const std::string& Text, bool Suppressible);
  bool IsServedList(const std::string& ListAddr);
  bool StoreConfirmation(const std::string& Member, const std::string& ListAddr, const std::string& ConfirmID,
                         const std::string& CommandLine);
  bool FindConfirmation(const std::string& Subject, TConfirmation& Found);
  // Stores the confirmation of Line for the subscriber and asks for it: the
  // request with the id goes to the subscriber alone, or to the owners when
  // ToOwners, since the id is what proves a reply; a requester who is not
  // the subscriber is told of it without the id.
  void RequestConfirmation(const std::string& Line, bool ToOwners);

  // Whether ListAddr names a mailing list this server serves; loads FList.
  bool UsableList(const std::string& ListAddr);
  // Whether Address reaches the loaded list itself.
  bool IsOwnListAddress(const std::string& Address) const;
  std::string Completed(const std::string& Address) const;
  // On the record of a list server, MaxSizeOn acts as the switch that holds back the reports sent
  // as Suppressible.
  bool SuppressesReplies() const { return FServer.Get(af::List::MaxSizeOn); }
  // The confirmations lie next to the lists file. With FListsFile empty there is no such file, so
  // nothing can be stored or found.
  std::string ConfirmationFile() const { return FListsFile.empty() ? std::string() : FListsFile + ".confirm.dat"; }
  // Item picks a ";"-field of the loaded list's MembersFile: 0 is the member file itself, 1 the
  // file of addresses allowed to subscribe. FList must have been loaded by UsableList.
  std::string MembersFileOf(int32_t Item) const {
    TShortString Name;
    ResolveConfigPath(GetToken(FList.Get(af::List::MembersFile), Item, ';'), "", false, Name);
    return Name;
  }
  void CommandError(const std::string& Args) {
    SendListServerReply(0, "List server command error: " + Args, true);
  }
  // Commands.
  void Join(const std::string& Command, const std::string& Line, bool Confirmed);
  void Leave(const std::string& Command, const std::string& Line, bool Confirmed);
  void BlackWhite(const std::string& Command);
  // Body parts of the replies.
  void AppendFileLines(std::string& Body, const std::string& FileName, bool& Opened);
  void ListsBody(std::string& Body, const std::string& From);
  void WhichBody(std::string& Body, const std::string& Who);
  void MembersBody(std::string& Body, const std::string& ListAddr);

  TSMTPConnection& FConn;
  TAccountRecord& FServer;
  std::string FRecipient;
  std::string FDomain;      // of the recipient, lower-case
  std::string FListsFile;   // the lists file, resolved
  // FReportTo is the ";"-list that gets the report, FSubscriber the address a command acts on, and
  // FReplyAddress the requester. The first two start out equal to the third and drift apart when a
  // command names someone else or is confirmed.
  std::string FReplyAddress, FReportTo, FSubscriber, FFrom;
  // Lifts the per-command rights in ExecuteListServerCommand, but not the password check that
  // comes before them.
  bool FIsOwner = false;
  std::string FArgs;        // the command's arguments
  std::string FListAddr;    // the mailing list of the command
  TAccountRecord FList;     // its record
};

// The requester is taken from Reply-To:, else From:, else the envelope sender. Run calls this
// again before each body line, because a command may have changed FReportTo and FSubscriber and
// the next one must start afresh.
void TListServerRun::PrepareCommandSender() {
  FFrom = DecodedHeader(FConn.FileName, "From: ");
  FReplyAddress = DecodedHeader(FConn.FileName, "Reply-To: ");
  if (FReplyAddress.empty()) FReplyAddress = FFrom;
  if (FReplyAddress.empty()) FReplyAddress = FConn.MailFrom;
  FReplyAddress = SingleLineValue(FReplyAddress);
  FReportTo = FReplyAddress;
  FSubscriber = FReplyAddress;
  FIsOwner = IsListServerOwner();
}

bool TListServerRun::IsListServerOwner() {
  const std::string Owners = NormalisedAddressList(FServer.Get(af::List::Owner));
  if (Owners.empty()) return false;
  // Both sides are completed with the primary domain, so an owner entered as a bare alias still
  // matches. One matching From: address is enough; items in list syntax are passed over, so a
  // header cannot match by naming a list.
  const std::string Froms = NormalisedAddressList(FFrom);
  size_t Start = 0;
  while (Start <= Froms.size() && !Froms.empty()) {
    size_t End = Froms.find(';', Start);
    if (End == std::string::npos) End = Froms.size();
    const std::string Item = Froms.substr(Start, End - Start);
    Start = End + 1;
    if (!Item.empty() && !IsListReference(Item) && AddressInListText(Item, Owners)) return true;
  }
  return false;
}

std::string TListServerRun::Completed(const std::string& Address) const {
  if (Address.empty() || Address.find('@') != std::string::npos) return Address;
  const size_t Close = Address.rfind('>');
  if (Close != std::string::npos) return Address.substr(0, Close) + "@" + PrimaryDomain() + Address.substr(Close);
  return Address + "@" + PrimaryDomain();
}

bool TListServerRun::IsServedList(const std::string& ListAddr) {
  auto DomainOf = [](const std::string& Address) {
    const std::string D = AddressDomain(ExtractAddress(Address, true, false, false));
    return LowerCase(D.empty() ? PrimaryDomain() : D);
  };
  // Without a lists file, or with another member source, the server serves the mailing lists of
  // its own domain; otherwise the list has to stand in the file. A file that cannot be read serves
  // no list.
  if (FListsFile.empty() || FServer.Get(af::List::MemberSource) != 0) return DomainOf(ListAddr) == DomainOf(FRecipient);
  TStringArray Lines;
  if (!ReadTextLines(FListsFile, Lines)) return false;
  const std::string Wanted = Bare(ListAddr);
  for (const std::string& Line : Lines)
    if (!Wanted.empty() && Bare(Trim(Line)) == Wanted) return true;
  return false;
}

bool TListServerRun::UsableList(const std::string& ListAddr) {
  // GetAccount may fill FList with an account that then turns out to be no mailing list, so
  // callers must not use FList or MembersFileOf after a False.
  FList.Clear();
  if (ListAddr.empty() || !GetAccount(ListAddr, FList, true)) return false;
  return FList.Get(af::AccountType) == atMailingList && IsServedList(ListAddr);
}

bool TListServerRun::IsOwnListAddress(const std::string& Address) const {
  // Any of its aliases, in any letter case, with a sub-address tag or at an
  // alias of its domain: the address finds the list's own record.
  TAccountRecord Account;
  // Equal bytes stand for the same account here, so this works only after UsableList has loaded
  // FList.
  return !Address.empty() && GetAccount(Address, Account, true) && Account.Bytes == FList.Bytes;
}

// Reads the whole file, adds one record and writes it back, so the caller must hold lkMailingLists
// or two requests could overwrite each other. Lapsed records are not removed here;
// TakeConfirmation does that.
bool TListServerRun::StoreConfirmation(const std::string& Member, const std::string& ListAddr,
                                       const std::string& ConfirmID, const std::string& CommandLine) {
  const std::string File = ConfirmationFile();
  if (File.empty()) return false;
  std::string Text;
  ReadWholeFile(File, Text);
  // A last line without its line end would otherwise run together with the new record and spoil
  // both.
  if (!Text.empty() && Text.back() != '\n') Text += "\r\n";
  Text += ConfirmationRecord(Member, ListAddr, ConfirmID, CommandLine, platform::Now()) + "\r\n";
  if (!ReplaceFileText(File, Text)) {
    Log("List server: the confirmation could not be stored in " + File);
    return false;
  }
  return true;
}

bool TListServerRun::FindConfirmation(const std::string& Subject, TConfirmation& Found) {
  const std::string File = ConfirmationFile();
  if (File.empty()) return false;
  // The id went only to the member or the owners: whoever quotes it
  // confirms, whatever the reply's From:, Reply-To: or sender claim.
  TGlobalLockGuard Guard(lkMailingLists);
  try {
    std::string Text;
    if (!ReadWholeFile(File, Text)) return false;
    bool Changed = false;
    // The null filter accepts any record whose id stands in Subject. Changed may be set without a
    // match, because lapsed records are dropped on the way; the file is then written back all the
    // same, or removed once no record is left.
    const bool Matched = TakeConfirmation(Text, Subject, platform::Now(), nullptr, Found, Changed);
    if (Changed) {
      if (Text.empty())
        std::remove(File.c_str());
      else if (!ReplaceFileText(File, Text))
        Log("List server: " + File + " could not be rewritten");
    }
    return Matched;
  } catch (...) {
    Log("List server: the confirmations of " + File + " could not be read");
    return false;
  }
}

void TListServerRun::Run() {
  // Checked first, so that bounces and other automatic messages cannot start an exchange of mail
  // between two programs.
  if (!IsAutoReplyAllowed(FConn)) {
    Log("List server " + FRecipient + ": automatic message from " + FConn.MailFrom + " runs no command");
    return;
  }
  PrepareCommandSender();
  const std::string Subject = DecodedHeader(FConn.FileName, "Subject: ");
  // Looked for before the message is read as a command, since a confirming reply holds none: its
  // subject is the quoted report subject with the id in it.
  if (FServer.Get(af::List::SubscribeConfirm) != 0) {
    TConfirmation Found;
    if (FindConfirmation(Subject, Found)) {
      // The stored member is the one (un)subscribed, whoever confirms.
      FReportTo = Found.Member;
      FSubscriber = Found.Member;
      try {
        // The stored line is replayed in full, including its password word, so it goes through the
        // same password and argument checks again. Confirmed only keeps it from asking for another
        // confirmation.
        ExecuteListServerCommand(Found.CommandLine, true);
      } catch (...) {
        Log("List server " + FRecipient + ": the confirmed command failed");
      }
      return;
    }
  }
  // In this mode the body is never read, and the subject holds the one command of the message.
  if (FServer.Get(af::List::CommandInSubject)) {
    try {
      ExecuteListServerCommand(TrimBlanks(Subject), false);
    } catch (...) {
      Log("List server " + FRecipient + ": the command failed");
    }
    return;
  }
  std::string Text;
  int32_t Counter = 0;
  // At most 65536 bytes of text are searched for commands; the resize enforces the limit on the
  // result, so the last line may be cut short.
  ExtractMessageText(FConn.FileName, Text, 65536, Counter, "", nullptr, 0, false);
  if (Text.size() > 65536) Text.resize(65536);
  size_t Start = 0;
  while (Start < Text.size()) {
    size_t End = Text.find('\n', Start);
    if (End == std::string::npos) End = Text.size();
    const std::string Line = Trim(Text.substr(Start, End - Start));
    Start = End + 1;
    if (Line.empty()) continue;
    // The try stands inside the loop, so a line that throws is logged and the ones after it still
    // run.
    try {
      PrepareCommandSender();
      ExecuteListServerCommand(Line, false);
    } catch (...) {
      Log("List server " + FRecipient + ": the command line failed");
    }
  }
}

void TListServerRun::ExecuteListServerCommand(const std::string& Line, bool Confirmed) {
  std::string Command;
  SplitListServerCommand(Line, Command, FArgs);
  if (FServer.Get(af::List::Moderated)) {
    const size_t Blank = FArgs.find(' ');
    std::string Password = Blank == std::string::npos ? FArgs : FArgs.substr(0, Blank);
    FArgs = Blank == std::string::npos ? std::string() : FArgs.substr(Blank + 1);
    if (Password.size() > 127) Password.resize(127);
    if (Password != FServer.Get(af::List::Password)) {
      SendListServerReply(7, "Incorrect password", true);
      return;
    }
  }
  if (!FIsOwner) {
    // A command that no branch names, such as HELP or an unknown word, stays allowed. The change
    // to or from digest delivery counts as joining. The DenyCommands bits work the other way round
    // from the Allow fields: a set bit forbids, 2 for the black list, 4 for the white list, 8 for
    // vacation.
    bool Allowed = true;
    if (Command == "JOIN" || Command == "SUBSCRIBE" || Command == "JOIN-DIGEST" || Command == "SUBSCRIBE-DIGEST" ||
        Command == "DIGEST" || Command == "NORMAL")
      Allowed = FServer.Get(af::List::AllowJoin);
    else if (Command == "LEAVE" || Command == "UNSUBSCRIBE" || Command == "LEAVE-DIGEST" ||
             Command == "UNSUBSCRIBE-DIGEST")
      Allowed = FServer.Get(af::List::AllowLeave);
    else if (Command == "LISTS")
      Allowed = FServer.Get(af::List::AllowLists);
    else if (Command == "WHICH")
      Allowed = FServer.Get(af::List::AllowWhich);
    else if (Command == "RECIPIENTS" || Command == "REVIEW")
      Allowed = FServer.Get(af::List::AllowReview);
    else if (Command == "BL" || Command == "BLACKLIST")
      Allowed = (FServer.Get(af::List::DenyCommands) & 2) == 0;
    else if (Command == "WL" || Command == "WHITELIST")
      Allowed = (FServer.Get(af::List::DenyCommands) & 4) == 0;
    else if (Command == "VACATION" || Command == "NOVACATION")
      Allowed = (FServer.Get(af::List::DenyCommands) & 8) == 0;
    if (!Allowed) {
      SendListServerReply(6, "You do not have the sufficient rights to perform the command: " + Command, true);
      return;
    }
  }

  if (Command == "JOIN" || Command == "SUBSCRIBE" || Command == "JOIN-DIGEST" || Command == "SUBSCRIBE-DIGEST") {
    // Line is passed on whole besides FArgs, because a request for confirmation stores the line as
    // it was sent.
    Join(Command, Line, Confirmed);
  } else if (Command == "LEAVE" || Command == "UNSUBSCRIBE" || Command == "LEAVE-DIGEST" ||
             Command == "UNSUBSCRIBE-DIGEST" || Command == "NORMAL" || Command == "DIGEST" ||
             Command == "VACATION" || Command == "NOVACATION") {
    Leave(Command, Line, Confirmed);
  } else if (Command == "LISTS") {
    SendListServerReply(2, "LISTS", false);
  } else if (Command == "WHICH") {
    // A given address changes only whose lists are looked up; the report still goes to FReportTo.
    if (!FArgs.empty()) FSubscriber = SingleLineValue(FArgs);
    SendListServerReply(3, FSubscriber, false);
  } else if (Command == "RECIPIENTS" || Command == "REVIEW") {
    FListAddr = Completed(Trim(FArgs));
    // Besides testing the name, this loads FList, from which MembersBody reads the source of the
    // members.
    if (UsableList(FListAddr))
      SendListServerReply(4, FListAddr, false);
    else
      SendListServerReply(0, "No such mailing list: " + FListAddr, false);
  } else if (Command == "BL" || Command == "BLACKLIST" || Command == "WL" || Command == "WHITELIST") {
    BlackWhite(Command);
  } else if (Command == "HELP") {
    SendListServerReply(1, "HELP", false);
  } else {
    SendListServerReply(0, "Unknown list server command: " + Line, true);
  }
}

void TListServerRun::RequestConfirmation(const std::string& Line, bool ToOwners) {
  // The record is split at ";", so only the part of the subscriber before the first one is stored.
  const std::string Member = GetToken(FSubscriber, 0, ';');
  const std::string Id = NewConfirmationId();
  bool Stored;
  {
    // The lock covers just the change to the file and is released before any report is built or
    // sent.
    TGlobalLockGuard Guard(lkMailingLists);
    Stored = !Id.empty() && StoreConfirmation(Member, FListAddr, Id, SingleLineValue(Line));
  }
  // Without a stored record the id could never be redeemed, so nobody is sent one.
  if (!Stored) return;
  const std::string Requester = FReplyAddress;
  const std::string Added = "has been added for the confirmation to the mailing list: ";
  FReportTo = ToOwners ? std::string(FServer.Get(af::List::Owner)) : Member;
  // The text also becomes the subject of the report, which is how the id comes back: a reply
  // quotes the subject, and TakeConfirmation searches for the id there. The report is not
  // suppressible, as the command could not be completed without it.
  SendListServerReply(8, FormatText("User %s [%s] " + Added, {FSubscriber, Id}) + FListAddr, false);
  // Nothing more to tell when the request went to the owners, or when the requester is one single
  // address and the same as the member.
  if (ToOwners || (Requester.find(';') == std::string::npos && Bare(Requester) == Bare(Member))) return;
  FReportTo = Requester;
  SendListServerReply(0, FormatText("User %s " + Added, {FSubscriber}) + FListAddr, true);
}

// Whether Text may go into a member line's address, name or flags field.
bool PlainMemberField(const std::string& Text) {
  // A ";" would start the next field of the member line, and an address in "[...]" would read back
  // as a list reference instead of a person.
  return !HasLineBreak(Text) && Text.find_first_of(";[]") == std::string::npos;
}

// Arguments are list, address, full name, flags and extra fields, separated by commas. The checks
// run from cheap to costly and all come before the confirmation, so only a request that could
// succeed is stored; the confirmed replay passes them again, since the list may have changed
// meanwhile.
void TListServerRun::Join(const std::string& Command, const std::string& Line, bool Confirmed) {
  const bool Digest = UpperCase(Command).find("-DIGEST") != std::string::npos;
  FListAddr = Completed(ListServerArgument(FArgs, 0));
  if (!UsableList(FListAddr)) {
    SendListServerReply(0, "No such mailing list: " + FListAddr, true);
    return;
  }
  const std::string Address = Completed(ListServerArgument(FArgs, 1));
  const std::string FullName = ListServerArgument(FArgs, 2);
  const std::string FlagsArg = ListServerArgument(FArgs, 3);
  const std::string Fields = ListServerArgument(FArgs, 4);
  // The extra fields go to the end of the line and may hold ";" themselves, so for them only line
  // breaks are refused.
  if (!PlainMemberField(Address) || !PlainMemberField(FullName) || !PlainMemberField(FlagsArg) ||
      HasLineBreak(Fields) || HasLineBreak(FListAddr)) {
    CommandError(FArgs);
    return;
  }
  if (!Address.empty()) {
    FSubscriber = "<" + ExtractLongAddress(Address, true, false, false) + ">";
    if (!FullName.empty()) FSubscriber = FullName + " " + FSubscriber;
  } else if (!Confirmed) {
    // Only the address of the sender: a display name could hold ";".
    FSubscriber = "<" + ExtractLongAddress(FSubscriber, true, false, false) + ">";
  }
  const std::string SubscriberAddress = ExtractLongAddress(FSubscriber, true, false, false);
  // A member that cannot be answered, or that is the list itself, must not get into the member
  // file: a list subscribed to itself would send its own messages back to itself.
  if (!IsReplyAddressAcceptable("<" + SubscriberAddress + ">") || !PlainMemberField(SubscriberAddress) ||
      IsOwnListAddress(SubscriberAddress)) {
    Log("List server " + FRecipient + ": subscriber " + FSubscriber + " refused for " + FListAddr);
    // Only whoever asked hears of it; a list never gets mail from here about
    // joining itself.
    FReportTo = IsOwnListAddress(ExtractLongAddress(FReplyAddress, true, false, false)) ? "" : FReplyAddress;
    CommandError(FArgs);
    return;
  }
  // When someone subscribes another person, both get the report. After a confirmation FReportTo
  // already is the member, so the address is not doubled.
  if (!Address.empty() && Bare(FReportTo) != Bare(FSubscriber)) FReportTo += ";" + FSubscriber;

  // The second field of MembersFile limits who may join: either a reference to an address list or
  // a file in member format. An empty field lets anybody through.
  const std::string Allowed = GetToken(FList.Get(af::List::MembersFile), 1, ';');
  if (!Allowed.empty()) {
    const bool Member = IsListReference(Allowed) ? IsAddressInList(Bare(FSubscriber), Allowed, true, nullptr)
                                                 : IsAddressInMemberFile(MembersFileOf(1), FSubscriber, 0, nullptr);
    if (!Member) {
      SendListServerReply(0, FormatText("User %s is not an allowed subscriber for the mailing list: ", {FSubscriber}) +
                                 FListAddr,
                          true);
      return;
    }
  }
  const std::string Members = MembersFileOf(0);
  const int32_t MaxMembers = FList.Get(af::List::MaxMembers);
  int32_t Count = 0;
  if (IsAddressInMemberFile(Members, FSubscriber, MaxMembers != 0 ? 1 : 0, &Count)) {
    SendListServerReply(0, FormatText("User %s is already subscribed to the mailing list: ", {FSubscriber}) + FListAddr,
                        true);
    return;
  }
  // Count is the number of lines in the member file. With a limit of 50, the join is refused at 50
  // lines and accepted at 49; a limit of 0 means none.
  if (MaxMembers > 0 && Count >= MaxMembers) {
    SendListServerReply(
        0,
        FormatText("User %s cannot be subscribed to the mailing list: %s. Max number of members exceeded.",
                   {FSubscriber, FListAddr}),
        true);
    return;
  }
  // Bit 4 marks digest delivery and is combined with the flags given: JOIN-DIGEST with flags 1
  // stores 5. With fields but no flags the suffix becomes ";;fields", so the fields stay in third
  // place. With neither, the line holds just the subscriber.
  std::string Flags = Digest ? "4" : "";
  if (!FlagsArg.empty()) Flags = std::to_string(TextToNum(Flags) | TextToNum(FlagsArg));
  if (!Fields.empty()) Flags += ";" + Fields;
  const std::string Suffix = Flags.empty() ? std::string() : ";" + Flags;

  if (FServer.Get(af::List::SubscribeConfirm) != 0 && !Confirmed) {
    // A value of 1 asks the subscriber; a higher one asks the owners, but falls back to the
    // subscriber when no owner is set, as the id would reach nobody otherwise.
    RequestConfirmation(Line,
                        FServer.Get(af::List::SubscribeConfirm) > 1 && !FServer.Get(af::List::Owner).empty());
    return;
  }
  bool Written = false;
  if (!Members.empty()) {
    TGlobalLockGuard Guard(lkMailingLists);
    try {
      std::string Existing;
      const bool Had = ReadWholeFile(Members, Existing);
      std::ofstream Out(Members, std::ios::binary | std::ios::app);
      if (Out) {
        // A file edited by hand may lack the last line end; without this the new member would be
        // glued to the one before it.
        if (Had && !Existing.empty() && Existing.back() != '\n') Out << "\r\n";
        Out << FSubscriber << Suffix << "\r\n";
        // As in ReplaceFileText, write errors may surface only on closing, so Written is read from
        // the stream afterwards. An exception counts as a failed write too.
        Out.close();
        Written = static_cast<bool>(Out);
      }
    } catch (...) {
      Written = false;
    }
  }
  if (!Written) {
    Log("List server " + FRecipient + ": " + FSubscriber + " could not be added to " + Members);
    CommandError(FArgs);
    return;
  }
  SendListServerReply(5, FormatText("User %s has been successfully subscribed to the mailing list: ", {FSubscriber}) +
                             FListAddr,
                      true);
}

// Serves leaving, switching between digest and normal delivery, and vacation, since they share the
// lookup and the rewrite of the member file and differ only in what becomes of the matching line.
void TListServerRun::Leave(const std::string& Command, const std::string& Line, bool Confirmed) {
  const bool ModeChange = Command == "NORMAL" || Command == "DIGEST";
  // Digest matters only together with ModeChange; LEAVE-DIGEST removes the member just as LEAVE
  // does.
  const bool Digest = Command == "DIGEST" || Command.find("-DIGEST") != std::string::npos;
  const bool VacationChange = Command == "VACATION" || Command == "NOVACATION";
  const bool VacationOn = Command == "VACATION";
  FListAddr = Completed(ListServerArgument(FArgs, 0));
  if (!UsableList(FListAddr)) {
    SendListServerReply(0, "No such mailing list: " + FListAddr, true);
    return;
  }
  const std::string Address = Completed(ListServerArgument(FArgs, 1));
  if (HasLineBreak(Address) || HasLineBreak(FListAddr)) {
    CommandError(FArgs);
    return;
  }
  if (!Address.empty()) {
    FSubscriber = "<" + ExtractLongAddress(Address, true, false, false) + ">";
    if (Bare(FReportTo) != Bare(FSubscriber)) FReportTo += ";" + FSubscriber;
  }
  const std::string Member = Bare(FSubscriber);
  const std::string Members = MembersFileOf(0);
  const std::string NotFound =
      FormatText("User %s was not found in the mailing list: ", {FSubscriber}) + FListAddr;
  // This test also follows list references, whereas the rewrite below changes only lines that hold
  // the address itself. Someone who is a member just through a reference passes here and is
  // reported as not found afterwards.
  if (Member.empty() || !IsAddressInMemberFile(Members, Member, 0, nullptr)) {
    SendListServerReply(0, NotFound, true);
    return;
  }
  if (FServer.Get(af::List::SubscribeConfirm) != 0 && !Confirmed) {
    // The request goes to the subscriber whatever the level of SubscribeConfirm, so the owners are
    // not asked about leaving or about a change of delivery.
    RequestConfirmation(Line, false);
    return;
  }
  int32_t Matched = 0;
  {
    // Held from reading to renaming, so that a join appended in between is not lost when the old
    // contents are written back.
    TGlobalLockGuard Guard(lkMailingLists);
    try {
      TStringArray Lines;
      if (ReadTextLines(Members, Lines)) {
        const int32_t Default = FList.Get(af::List::DefaultRights);
        std::string Text;
        for (const std::string& Line : Lines) {
          std::string Flags;
          if (LowerCase(MemberAddress(Line, &Flags)) != Member) {
            Text += Line + "\r\n";
            continue;
          }
          ++Matched;
          // Skipping the line without adding it to Text is what removes the member. Several lines
          // with the same address are all removed, or all changed.
          if (!ModeChange && !VacationChange) continue;  // left the list
          int32_t Value = MemberFlagsValue(Flags, Default);
          if (ModeChange) Value = Digest ? (Value | 4) : (Value & ~4);
          // Bit 1 means that the member receives messages, so VACATION clears it: 5 becomes 4, and
          // NOVACATION makes it 5 again. A lone 1 becomes 0 and is replaced by 8 just below;
          // NOVACATION later turns that into 9.
          if (VacationChange) Value = VacationOn ? (Value & ~1) : (Value | 1);
          // No flag left would read back as the default: a known-nothing bit
          // keeps the member from receiving.
          if (Value == 0) Value = 8;
          std::string FlagsText;
          MemberFlagsText(Value, Default, FlagsText);
          // The first field and everything from the third on are carried over; only the flags
          // field between them is written anew.
          std::string NewLine = GetToken(Line, 0, ';', false, true, true) + ";" + FlagsText;
          const std::string Rest = GetToken(Line, 2, ';', true, true, true);
          if (!Rest.empty()) NewLine += ";" + Rest;
          Text += NewLine + "\r\n";
        }
        if (Matched > 0 && !ReplaceFileText(Members, Text)) {
          Log("List server " + FRecipient + ": " + Members + " could not be rewritten; kept as it was");
          Matched = -1;
        }
      }
    } catch (...) {
      Log("List server " + FRecipient + ": " + Members + " could not be rewritten");
      Matched = -1;
    }
  }
  // A failed rewrite has been logged already, and no report is sent, as neither "changed" nor "not
  // found" would be true.
  if (Matched < 0) return;
  if (Matched == 0) {
    SendListServerReply(0, NotFound, true);
  } else if (!ModeChange && !VacationChange) {
    SendListServerReply(
        9, FormatText("User %s has been successfully unsubscribed from the mailing list: ", {FSubscriber}) + FListAddr,
        true);
  } else {
    SendListServerReply(9,
                        FormatText("User %s has been successfully changed to %s in the the mailing list: ",
                                   {FSubscriber, Command}) +
                            FListAddr,
                        true);
  }
}

void TListServerRun::BlackWhite(const std::string& Command) {
  const bool White = Command == "WL" || Command == "WHITELIST";
  bool Remove = UpperCase(ListServerArgument(FArgs, 2)) == "REMOVE";
  std::string User = ListServerArgument(FArgs, 1);
  if (UpperCase(User) == "REMOVE") {
    Remove = true;
    User.clear();
  }
  if (User.empty()) User = FSubscriber;
  User = Bare(Completed(User));
  const std::string Entry = ExtractLongAddress(ListServerArgument(FArgs, 0), true, false, false);
  // Only a plain entry: no rule conditions, no list syntax, no line break.
  if (Entry.empty() || HasLineBreak(Entry) || HasLineBreak(User) ||
      Entry.find_first_of("(,;{") != std::string::npos || CoreServicesUnit::HasConditionSigns(Entry)) {
    CommandError(FArgs);
    return;
  }
  // A user's own rules: from that user's authenticated account, or from an
  // owner who gave the list server's password.
  bool OwnAccount = false;
  if (FConn.HasSenderAccount) {
    const std::string SenderDomain = LowerCase(AddressDomain(ExtractAddress(FConn.MailFrom, true, false, false)));
    OwnAccount = Bare(FConn.SenderAccountAddress) == User ||
                 LowerCase(PrimaryListAlias(FConn.SenderAccount)) + "@" + SenderDomain == User;
  }
  if (!OwnAccount && !(FIsOwner && FServer.Get(af::List::Moderated))) {
    SendListServerReply(6, "You do not have the sufficient rights to perform the command: " + Command, true);
    return;
  }
  TAccountRecord Account;
  std::string Folder;
  if (GetAccount(User, Account, true) && Account.Get(af::AccountType) == atUser)
    GetAccountMailboxPath(Account, User, Folder);
  if (Folder.empty()) {
    CommandError(FArgs);
    return;
  }
  const std::string File = Folder + "filter.dat";
  std::string Text;
  ReadWholeFile(File, Text);
  if (!Text.empty() && Text.back() != '\n') Text += "\r\n";
  if (Text.size() > 2) {
    // Lines from the last to the first; a matching entry loses its text but
    // keeps its line end.
    std::vector<std::pair<size_t, size_t>> Spans;  // start, length without the line end
    size_t Start = 0;
    while (Start < Text.size()) {
      size_t End = Text.find('\n', Start);
      if (End == std::string::npos) End = Text.size();
      size_t Len = End - Start;
      if (Len > 0 && Text[Start + Len - 1] == '\r') --Len;
      Spans.emplace_back(Start, Len);
      Start = End + 1;
    }
    // Going backwards keeps the recorded starts of the earlier lines valid, since an erase shifts
    // only what follows it.
    for (auto It = Spans.rbegin(); It != Spans.rend(); ++It) {
      const std::string Rule = Trim(StripComments(Text.substr(It->first, It->second)));
      if (Rule.size() < 2 || Rule[0] < '0' || Rule[0] > '9' || Rule[1] != ':') continue;
      std::string Value, Flags;
      uint8_t Action = 0, Current = 0;
      CoreServicesUnit::SplitRuleAction(Rule, Value, Action, Current, Flags);
      // The action is not compared, so adding an address to the white list also takes its black
      // list entry out, and the reverse.
      if (Value == Entry) Text.erase(It->first, It->second);
    }
  }
  // Here 1 accepts and 0 rejects. After the loop above this is the only plain entry left for the
  // address.
  if (!Remove) Text += std::string(White ? "1" : "0") + ":" + Entry + "\r\n";
  if (!ReplaceFileText(File, Text)) {
    Log("List server " + FRecipient + ": " + File + " could not be written");
    return;
  }
  SendListServerReply(10, FormatText("Rules for %s were successfully updated with email: %s", {User, Entry}), true);
}

void TListServerRun::AppendFileLines(std::string& Body, const std::string& FileName, bool& Opened) {
  TStringArray Lines;
  // Opened tells the caller whether to use its built-in text instead, so a readable but empty file
  // still counts as opened.
  Opened = !FileName.empty() && ReadTextLines(FileName, Lines);
  if (!Opened) return;
  for (const std::string& Line : Lines) {
    // Caught line by line: one whose variables cannot be expanded is logged and left out, and the
    // rest of the file is still sent.
    try {
      std::string Expanded;
      CoreServicesUnit::ExpandVariablesText(FConn, Line, false, false, Expanded);
      Body += Expanded + "\r\n";
    } catch (...) {
      Log("List server " + FRecipient + ": a line of " + FileName + " could not be written");
    }
  }
}

void TListServerRun::ListsBody(std::string& Body, const std::string& From) {
  Body += "All public mailing lists served by this list server: " + From + "\r\n\r\n";
  if (!FListsFile.empty() && FServer.Get(af::List::MemberSource) == 0) {
    TStringArray Lines;
    if (ReadTextLines(FListsFile, Lines))
      for (const std::string& Line : Lines) Body += Line + "\r\n";
    return;
  }
  TAccountEnum Enum;
  if (!OpenAccountEnum(FDomain, Enum, "U_Type = 1", 0, 1)) return;
  // NextAccount answers True at the end of the enumeration, so the loop runs while it is False.
  // The type is tested again below, where list servers are sorted out as well.
  while (!NextAccount(Enum)) {
    const TAccountRecord& A = Enum.Account;
    if (A.Get(af::AccountType) != atMailingList || A.Get(af::List::IsListServer)) continue;
    Body += GetToken(A.Get(af::Name), 0, ';') + " <" + PrimaryListAlias(A) + "@" + FDomain + ">\r\n";
  }
  CloseAccountEnum(Enum);
}

void TListServerRun::WhichBody(std::string& Body, const std::string& Who) {
  Body += "List of all subscribed mailing lists for: " + Who + "\r\n\r\n";
  const std::string Wanted = Bare(Who);
  if (Wanted.empty()) return;
  // Whether the member file File has a line of Wanted (with the receive bit
  // when Receive).
  auto HasMember = [&](const std::string& File, const TAccountRecord& List, bool Receive) {
    TStringArray Lines;
    if (File.empty() || !ReadTextLines(File, Lines)) return false;
    for (const std::string& Line : Lines) {
      std::string Flags;
      if (LowerCase(MemberAddress(Line, &Flags)) != Wanted) continue;
      if (!Receive || MemberHasFlag(Flags, 1, List.Get(af::List::DefaultRights))) return true;
    }
    return false;
  };
  // Reads the record it is given instead of using MembersFileOf, because FList does not belong to
  // the list being looked at here.
  auto FirstFile = [](const TAccountRecord& List) {
    TShortString Name;
    ResolveConfigPath(GetToken(List.Get(af::List::MembersFile), 0, ';'), "", false, Name);
    return std::string(Name);
  };
  if (!FListsFile.empty() && FServer.Get(af::List::MemberSource) == 0) {
    TStringArray Lines;
    if (!ReadTextLines(FListsFile, Lines)) return;
    for (const std::string& Line : Lines) {
      const std::string ListAddr = Bare(Trim(Line));
      TAccountRecord List;
      if (ListAddr.empty() || !GetAccount(ListAddr, List, true) || List.Get(af::AccountType) != atMailingList)
        continue;
      if (HasMember(FirstFile(List), List, true)) Body += ListAddr + "\r\n";
    }
    return;
  }
  TAccountEnum Enum;
  if (!OpenAccountEnum(FDomain, Enum, "U_Type = 1", 0, 1)) return;
  while (!NextAccount(Enum)) {
    const TAccountRecord& A = Enum.Account;
    if (A.Get(af::AccountType) != atMailingList || A.Get(af::List::IsListServer)) continue;
    if (HasMember(FirstFile(A), A, false))
      Body += GetToken(A.Get(af::Name), 0, ';') + " <" + PrimaryListAlias(A) + "@" + FDomain + ">\r\n";
  }
  CloseAccountEnum(Enum);
}

void TListServerRun::MembersBody(std::string& Body, const std::string& ListAddr) {
  Body += "All members of the mailing list: " + ListAddr + "\r\n\r\n";
  const uint8_t Source = FList.Get(af::List::MemberSource);
  // For these sources the members are accounts of the list's domain and no file exists;
  // AddDomainUsersToList takes the selector counted from 0, so source 3 is passed as 2.
  if (Source >= 1 && Source <= 4) {
    TStringList Users;
    const std::string Domain = LowerCase(AddressDomain(ExtractAddress(ListAddr, true, false, false)));
    AddDomainUsersToList(Domain, &Users, static_cast<uint8_t>(Source - 1), "");
    for (int32_t i = 0; i < Users.Count(); ++i) Body += Users[i] + "\r\n";
    return;
  }
  std::string File = MembersFileOf(0);
  TShortString TempFile;
  // The members come from a database: the first and third fields of MembersFile describe
  // connection and query, and the result is exported to a temporary file that is then read like an
  // ordinary member file.
  if (Source == 5) {
    const std::string Members = FList.Get(af::List::MembersFile);
    std::string Connection, Query;
    SplitListSQLSource(GetToken(Members, 0, ';', false, true, true) + ";" + GetToken(Members, 2, ';', false, true, true),
                       Connection, Query);
    ClaimDeliveryTempFile(TempFile);
    bool Written = false;
    if (!TempFile.empty() && LoadDBLibrary() && InitDBConnection(false)) {
      LockDBPool(true);
      try {
        Written = CallDBExport<TDBEmailFile>(TDBExport::DBEmailFile, Connection.c_str(), Query.c_str(),
                                             TempFile.c_str(), static_cast<const char*>(nullptr))
                      .value_or(false);
      } catch (...) {
        Written = false;
      }
      // Reached after an exception too, since the catch swallows it; the pool would otherwise stay
      // locked.
      LockDBPool(false);
    }
    // After a failed export File is empty, so the report names no members and gives a total of 0.
    File = Written ? std::string(TempFile) : std::string();
  }
  TStringArray Lines;
  if (!File.empty()) ReadTextLines(File, Lines);
  // Only the first field is sent, so flags and extra fields of the members are not disclosed.
  for (const std::string& Line : Lines) Body += GetToken(Line, 0, ';', false, true, true) + "\r\n";
  Body += "\r\nMembers total: " + std::to_string(Lines.size()) + "\r\n";
  if (!TempFile.empty()) std::remove(TempFile.c_str());
}

// Kind selects the body: 1 help, 2 lists, 3 lists of an address, 4 members, 5 joined, 8
// confirmation request, 9 left or changed; any other kind sends Text alone. Text is always part of
// the subject, and for 3 and 4 it is also the address that is looked up.
void TListServerRun::SendListServerReply(uint8_t Kind, const std::string& Text, bool Suppressible) {
  const bool Send = Kind == 1 || !(Suppressible && SuppressesReplies());
  // Only addresses that can be answered safely receive the report.
  std::string Recipients;
  size_t Start = 0;
  const std::string Report = FReportTo;
  while (Start <= Report.size()) {
    size_t End = Report.find(';', Start);
    if (End == std::string::npos) End = Report.size();
    const std::string Item = Trim(Report.substr(Start, End - Start));
    Start = End + 1;
    if (Item.empty()) continue;
    if (!IsReplyAddressAcceptable("<" + ExtractLongAddress(Item, true, false, false) + ">")) {
      Log("List server " + FRecipient + ": no report to " + Item);
      continue;
    }
    if (!Recipients.empty()) Recipients += ";";
    Recipients += "<" + ExtractLongAddress(Item, true, false, false) + ">";
  }
  // Tested after the loop, so refused addresses are logged even when the report itself is
  // suppressed.
  if (!Send || Recipients.empty()) return;

  TSMTPConnection Reply;
  DeriveConnection(FConn, Reply, TDerivedKind::Onward);
  switch (FServer.Get(af::List::ReplyOriginator)) {
    // The empty sender "<>" keeps delivery failures of the report from coming back as mail; the
    // other choices send them to the requester or to the first owner.
    case 0: Reply.MailFrom = "<>"; break;
    case 1: Reply.MailFrom = FConn.MailFrom; break;
    default: Reply.MailFrom = "<" + ExtractLongAddress(GetToken(FServer.Get(af::List::Owner), 0, ';'), true, false, false) + ">";
  }
  ClaimDeliveryTempFile(Reply.FileName);
  if (Reply.FileName.empty()) return;

  std::string From;
  if (FServer.Get(af::List::FromAction) != 0) {
    From = FServer.Get(af::List::FromValue);
    if (From.find('<') == std::string::npos) From = "<" + From + ">";
  } else {
    From = "<" + PrimaryListAlias(FServer) + "@" + FDomain + ">";
    const std::string Name = GetToken(FServer.Get(af::Name), 0, ';');
    if (!Name.empty()) From = Name + " " + From;
  }

  std::string Body;
  switch (Kind) {
    case 1: {
      TShortString HelpFile;
      ResolveConfigPath(GetToken(FServer.Get(af::List::HelpFiles), 0, ';'), "", false, HelpFile);
      bool Opened = false;
      if (!HelpFile.empty()) AppendFileLines(Body, HelpFile, Opened);
      // The built-in help replaces a help file that is not set or cannot be read.
      if (!Opened) Body = ListServerHelpText();
      break;
    }
    case 2: ListsBody(Body, From); break;
    case 3: WhichBody(Body, Text); break;
    case 4: MembersBody(Body, Text); break;
    case 5:
    case 9: {
      Body = Text + "\r\n";
      TShortString JoinFile;
      // A join uses the first file and bit 1 of NotifyOwner; kind 9 uses the second file and bit
      // 2, and that covers digest and vacation changes as well as leaving. The owner is added to
      // Recipients only, so the To: header does not show it.
      ResolveConfigPath(GetToken(FList.Get(af::List::JoinLeaveFiles), Kind == 5 ? 0 : 1, ';'), "", false, JoinFile);
      std::string Lines;
      bool Opened = false;
      if (!JoinFile.empty()) AppendFileLines(Lines, JoinFile, Opened);
      if (Opened) Body += "\r\n" + Lines;
      const std::string Owner = FList.Get(af::List::Owner);
      if ((FList.Get(af::List::NotifyOwner) & (Kind == 5 ? 1 : 2)) != 0 && !Owner.empty())
        Recipients += ";" + Owner;
      break;
    }
    case 8: {
      TShortString RequestFile;
      // The text of this file replaces the standard wording entirely; the id still reaches the
      // reader because it stands in the subject.
      ResolveConfigPath(GetToken(FServer.Get(af::List::HelpFiles), 1, ';'), "", false, RequestFile);
      bool Opened = false;
      if (!RequestFile.empty()) AppendFileLines(Body, RequestFile, Opened);
      if (!Opened)
        Body = Text + "\r\n" +
               "Please, reply to this message so the user can be subscribed/unsubscribed to/from the mailing list.\r\n";
      break;
    }
    default: Body = Text + "\r\n";
  }

  std::string Out;
  WriteMessageHeaders(Out, From, FReportTo, "List server report: " + Text, FConn.Socket, false, false, true);
  Out += AutoRepliedHeader;
  Out += "\r\n";
  // Body lines go into a message file: a line starting with "." gets a
  // second one.
  size_t Pos = 0;
  while (Pos < Body.size()) {
    size_t End = Body.find('\n', Pos);
    if (End == std::string::npos) End = Body.size();
    std::string Line = Body.substr(Pos, End - Pos);
    Pos = End + 1;
    // Lines are split at LF and written with CRLF, so files with either line end give a uniform
    // message.
    if (!Line.empty() && Line.back() == '\r') Line.pop_back();
    if (!Line.empty() && Line[0] == '.') Line.insert(0, ".");
    Out += SingleLineValue(Line) + "\r\n";
  }
  bool Written;
  {
    std::ofstream File(Reply.FileName, std::ios::binary | std::ios::trunc);
    File << Out;
    File.close();
    Written = static_cast<bool>(File);
  }
  if (!Written) {
    std::remove(Reply.FileName.c_str());
    Log("List server " + FRecipient + ": the report could not be written");
    return;
  }
  // From here on the message goes to Recipients, the filtered list, and not to FReportTo, which is
  // only shown in the To: header.
  SendToRecipients(Reply, Recipients, true, false);
  ResetConnection(Reply, false);
}

}  // namespace

// Answers True even when the run failed, and lets no exception out to the caller; a failure is
// only logged.
bool ProcessListServerMessage(TSMTPConnection& Conn, TAccountRecord& ListServer, const TShortString& Recipient) {
  try {
    TListServerRun Run(Conn, ListServer, Recipient);
    Run.Run();
  } catch (...) {
    Log("List server " + std::string(Recipient) + ": the message could not be processed");
  }
  return true;
}

// Count receives the number of lines read, blank ones included. With CountAll 0 the scan stops at
// the first match, so Count is then the position of that line; any other value reads to the end
// for a full count. A missing name or unreadable file gives False and 0.
bool IsAddressInMemberFile(const TShortString& FileName, const TShortString& Address, int32_t CountAll,
                           int32_t* Count) {
  if (Count != nullptr) *Count = 0;
  if (FileName.empty()) return false;
  const std::string Wanted = Bare(Address);
  TStringArray Lines;
  if (!ReadTextLines(FileName, Lines)) return false;
  bool Found = false;
  int32_t Read = 0;
  for (const std::string& Line : Lines) {
    ++Read;
    const std::string Member = MemberAddress(Line);
    if (Member.empty() || Wanted.empty()) continue;
    bool Match;
    // A member line may name a list instead of a person. A name without "@" is treated like a
    // reference, so "sales" is looked up as "[sales]".
    if (IsListReference(Member))
      Match = IsAddressInList(Wanted, Member, true, nullptr);
    else if (Member.find('@') == std::string::npos)
      Match = IsAddressInList(Wanted, "[" + Member + "]", true, nullptr);
    else
      Match = LowerCase(Member) == Wanted;
    if (Match) {
      Found = true;
      if (CountAll == 0) break;
    }
  }
  if (Count != nullptr) *Count = Read;
  return Found;
}

const std::string& ListServerHelpText() {
  // Built on the first call and kept, so the returned reference stays valid. The table is separate
  // from the dispatch in ExecuteListServerCommand; a command added there needs an entry here to
  // appear in the help.
  static const std::string Text = [] {
    struct TEntry {
      const char* Title;
      const char* Sentence;
      const char* Usage;
    };
    static const TEntry Entries[] = {
        {"JOIN", "Subscribes you, or the address given, to a mailing list.",
         "join [password] {listname}, [mail address], [full name], [flags], [fields]"},
        {"SUBSCRIBE", "The same as join.",
         "subscribe [password] {listname}, [mail address], [full name], [flags], [fields]"},
        {"LEAVE", "Unsubscribes you, or the address given, from a mailing list.",
         "leave [password] {listname}, [mail address]"},
        {"UNSUBSCRIBE", "The same as leave.", "unsubscribe [password] {listname}, [mail address]"},
        {"NORMAL", "Delivers every message of the list to you as it arrives.",
         "NORMAL [password] {listname}, [mail address]"},
        {"DIGEST", "Delivers the messages of the list to you as a digest.",
         "DIGEST [password] {listname}, [mail address]"},
        {"VACATION", "Stops the delivery of the list's messages to you until NOVACATION.",
         "VACATION [password] {listname}, [mail address]"},
        {"NOVACATION", "Starts the delivery of the list's messages to you again.",
         "NOVACATION [password] {listname}, [mail address]"},
        {"LISTS", "Lists the public mailing lists this list server serves.", "lists [password]"},
        {"WHICH", "Lists the mailing lists you, or the address given, are subscribed to.",
         "which [password] [mail address]"},
        {"RECIPIENTS", "Lists the members of a mailing list.", "recipients [password] {list}"},
        {"REVIEW", "The same as recipients.", "review [password] {list}"},
        {"HELP", "Sends you this text.", "help [password]"},
        {"BLACKLIST", "Adds an address to the black list of your rules, or removes it with remove.",
         "blacklist [password] {email}, [sender], [\"remove\"]"},
        {"WHITELIST", "Adds an address to the white list of your rules, or removes it with remove.",
         "whitelist [password] {email}, [sender], [\"remove\"]"},
    };
    std::string Out = "List server commands:\r\n";
    for (const TEntry& E : Entries) {
      Out += "\r\n";
      Out += std::string(E.Title) + "\r\n";
      Out += std::string(E.Sentence) + "\r\n";
      Out += "Usage:\r\n";
      Out += std::string(E.Usage) + "\r\n";
    }
    return Out;
  }();
  return Text;
}

void SplitListServerCommand(const std::string& Line, std::string& Command, std::string& Args) {
  const std::string Text = TrimLeft(Line);
  size_t End = 0;
  while (End < Text.size() && Text[End] != ' ' && Text[End] != '\t') ++End;
  Command = UpperCase(Text.substr(0, End));
  size_t Rest = End;
  while (Rest < Text.size() && (Text[Rest] == ' ' || Text[Rest] == '\t')) ++Rest;
  Args = Text.substr(Rest);
}

std::string ListServerArgument(const std::string& Args, int32_t Index) {
  return GetToken(Args, Index, ',');
}

std::string ConfirmationRecord(const std::string& Member, const std::string& List, const std::string& Id,
                               const std::string& CommandLine, double Created) {
  // The fields are member, list, time, id and encoded command, in the order in which
  // TakeConfirmation reads them as 0 to 4; a change here has to be made there too. The single-line
  // form of each keeps the record on one line.
  return SingleLineValue(GetToken(Member, 0, ';', false, true, true)) + ";" + SingleLineValue(GetToken(List, 0, ';')) +
         ";" + std::to_string(platform::DateTimeToFileDate(Created)) + ";" + SingleLineValue(Id) + ";" +
         PercentEncodeCommand(CommandLine);
}

bool TakeConfirmation(std::string& Text, const std::string& Subject, double Now,
                      const std::function<bool(const TConfirmation&)>& Allowed, TConfirmation& Found,
                      bool& Changed) {
  std::vector<std::string> Lines;
  size_t Start = 0;
  while (Start < Text.size()) {
    size_t End = Text.find('\n', Start);
    if (End == std::string::npos) End = Text.size();
    const std::string Line = Trim(Text.substr(Start, End - Start));
    Start = End + 1;
    if (!Line.empty()) Lines.push_back(Line);
  }
  Changed = false;
  bool Matched = false;
  // Runs from the newest record to the oldest, so the latest match wins and erasing does not
  // disturb the indexes still to come. It stops at the match, so older lapsed records wait for a
  // later call.
  for (size_t i = Lines.size(); i-- > 0;) {
    const std::string& Line = Lines[i];
    double Created = -1;
    try {
      // A time that cannot be read leaves Created at -1, and the record is dropped like a lapsed
      // one.
      Created = platform::FileDateToDateTime(TextToNum(GetToken(Line, 2, ';', false, true, true)));
    } catch (...) {
      Created = -1;
    }
    if (Created < 0 || Created + kConfirmationLife < Now) {
      Lines.erase(Lines.begin() + static_cast<std::ptrdiff_t>(i));
      Changed = true;
      continue;
    }
    TConfirmation C;
    C.Member = GetToken(Line, 0, ';', false, true, true);
    C.List = GetToken(Line, 1, ';', false, true, true);
    C.Id = GetToken(Line, 3, ';', false, true, true);
    // An empty id would be found in any subject and confirm the record, so it is ruled out first.
    if (C.Id.empty() || Subject.find(C.Id) == std::string::npos) continue;
    // Undoes PercentEncodeCommand; decoding can bring line breaks back, hence the single-line form
    // afterwards.
    C.CommandLine = SingleLineValue(URLDecodeText(GetToken(Line, 4, ';', false, true, true), true));
    if (Allowed && !Allowed(C)) continue;
    Found = C;
    // Line refers into Lines and is no longer valid after this erase. Taking the record out makes
    // the id good for one use.
    Lines.erase(Lines.begin() + static_cast<std::ptrdiff_t>(i));
    Changed = true;
    Matched = true;
    break;
  }
  // Without a change Text stays as it was, byte for byte. When the last record is gone it ends up
  // empty, which FindConfirmation takes as the sign to remove the file.
  if (Changed) {
    Text.clear();
    for (const std::string& Line : Lines) Text += Line + "\r\n";
  }
  return Matched;
}

// The core reaches the list server through this hook instead of calling it by name;
// DoneListServerUnit takes the pointer out again.
void InitListServerUnit() { CoreServiceHooks().ProcessListServerMessage = ProcessListServerMessage; }

void DoneListServerUnit() { CoreServiceHooks().ProcessListServerMessage = nullptr; }

}  // namespace qz
