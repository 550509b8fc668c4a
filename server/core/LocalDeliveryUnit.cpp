#include "server/core/LocalDeliveryUnit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include "base/AddressCheckUnit.h"
#include "base/FileUnit.h"
#include "base/MailboxSizeUnit.h"
#include "base/MimeUnit.h"
#include "base/NumberUnit.h"
#include "base/ServerConfigUnit.h"
#include "base/ServerLogUnit.h"
#include "base/ServerRuntimeUnit.h"
#include "base/StructureUnit.h"
#include "base/SystemUnit.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/Classes.h"
#include "platform/win/CodePage.h"
#include "platform/win/Files.h"
#include "server/core/BypassListUnit.h"
#include "server/core/CoreServicesUnit.h"
#include "server/core/DeliveryStatusUnit.h"
#include "server/core/DeliveryTransactionUnit.h"
#include "server/core/FolderValueUnit.h"
#include "server/core/HandOffUnit.h"
#include "server/core/IMAPFolderNames.h"
#include "server/core/IMAPShared.h"
#include "server/core/MailboxUnit.h"
#include "server/core/OutgoingQueueUnit.h"
#include "server/core/UserStatRecord.h"

namespace qz {

namespace pf = qz::platform;

namespace {

// The nesting depth at which forwarding stops.
constexpr uint16_t kMaxDepth = 32;
// A message file is read and written in blocks of this size.
constexpr size_t kBlockSize = 65536;

std::mutex gArchiveLock;
std::string gArchivedAccounts;  // ";"-list of patterns

void LogDelivery(const std::string& Text) { WriteLog(0, 0, "SYSTEM", Text, 1); }

// The non-empty trimmed items of a ";"-list.
std::vector<std::string> ListItems(const std::string& List) {
  std::vector<std::string> Items;
  size_t Pos = 0;
  while (Pos < List.size()) {
    size_t End = List.find(';', Pos);
    if (End == std::string::npos) End = List.size();
    std::string Item = TrimBlanks(List.substr(Pos, End - Pos));
    if (!Item.empty()) Items.push_back(std::move(Item));
    Pos = End + 1;
  }
  return Items;
}

std::string FirstAliasOf(const TAccountRecord& Account) {
  TShortString First;
  FirstOfList(Account.Get(AccountField::Aliases), First);
  return TrimBlanks(First);
}

std::string DomainPart(const std::string& Address) {
  TShortString User, Domain;
  SplitAddress(ExtractLongAddress(Address, true, false, false), User, Domain, false);
  return Domain;
}

bool IsDisabledUser(const TAccountRecord& Account) {
  return Account.Get(AccountField::AccountType) == atUser && Account.Get(AccountField::User::AccountState) == 2;
}

bool IsPlainMailbox(const TAccountRecord& Account) {
  return Account.Get(AccountField::AccountType) == atUser && Account.Get(AccountField::User::MailboxType) == 0;
}

std::string WithSlash(std::string Folder) {
  for (char& C : Folder)
    if (C == '\\') C = '/';
  if (!Folder.empty() && Folder.back() != '/') Folder += '/';
  return Folder;
}

bool IsFolder(const std::string& Path) {
  struct stat St {};
  return !Path.empty() && stat(Path.c_str(), &St) == 0 && S_ISDIR(St.st_mode);
}

std::string FileNameOnly(const std::string& Path) {
  const size_t Slash = Path.find_last_of("/\\");
  return Slash == std::string::npos ? Path : Path.substr(Slash + 1);
}

std::string FolderPart(const std::string& Path) {
  const size_t Slash = Path.rfind('/');
  return Slash == std::string::npos ? std::string() : Path.substr(0, Slash + 1);
}

// Writes all of Data to Fd; each write counts for the crash switch.
bool WriteAll(int Fd, const char* Data, size_t Size) {
  while (Size > 0) {
    pf::CountFileWrite();
    const ssize_t N = ::write(Fd, Data, Size);
    if (N < 0 && errno == EINTR) continue;
    if (N <= 0) return false;
    Data += N;
    Size -= static_cast<size_t>(N);
  }
  return true;
}

// Tries to draw a free name this many times before a store gives up.
constexpr int kMaxNameDraws = 100;

// Creates the work file of Target for writing, as a file of its own: a work
// name another writer (another process drawing from the same clock) holds
// is passed over for a fresh Target of Kind, never truncated. The folder is
// made once when missing. The descriptor, Target and Work set; -1 when no
// work file could be made.
int CreateWorkFile(TShortString& Target, TPublishKind Kind, std::string& Work) {
  bool MadeFolder = false;
  int Draws = 0;
  while (!Target.empty()) {
    Work = MessageWorkFileName(Target);
    // Announced before it exists: a kill between the two would leave a
    // work file no recovery knows of.
    NoteDeliveryWorkFile(Work);
    const int Fd = ::open(Work.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (Fd >= 0) return Fd;
    if (errno == ENOENT && !MadeFolder) {
      MadeFolder = true;
      ForceDirs(FolderPart(Work), false);
      continue;
    }
    if (errno != EEXIST || ++Draws >= kMaxNameDraws) break;
    Target = FreshDeliveredFileName(Target, Kind);
  }
  return -1;
}

// Writes Source's bytes into Target's work file (dot-stuffing removed with
// Unstuff), with Source's date, flushed; Target and Work as CreateWorkFile
// sets them. SourceRead: whether the whole source was read. False (the work
// file removed, Error the errno of the step that failed) when anything
// failed.
bool WriteWorkFile(const std::string& Source, TShortString& Target, TPublishKind Kind, std::string& Work, bool Unstuff,
                   bool& SourceRead, int& Error) {
  SourceRead = false;
  Error = 0;
  // The errno of a failed step; a write that took nothing is a full disk.
  auto Failed = [&Error] {
    if (Error == 0) Error = errno != 0 ? errno : ENOSPC;
    return false;
  };
  const int In = ::open(Source.c_str(), O_RDONLY | O_CLOEXEC);
  if (In < 0) return Failed();
  struct stat St {};
  if (fstat(In, &St) != 0) {
    Failed();
    ::close(In);
    return false;
  }
  errno = 0;
  const int Out = CreateWorkFile(Target, Kind, Work);
  if (Out < 0) {
    Failed();
    ::close(In);
    return false;
  }
  std::vector<char> Block(kBlockSize);
  std::string Cleaned;
  bool Ok = true;
  bool AfterLineFeed = false;
  int64_t Left = St.st_size;
  while (Ok && Left > 0) {
    const ssize_t N = ::read(In, Block.data(), static_cast<size_t>(std::min<int64_t>(Left, kBlockSize)));
    if (N < 0 && errno == EINTR) continue;
    if (N <= 0) {
      Ok = N < 0 ? Failed() : (Error = EIO, false);
      break;
    }
    Left -= N;
    errno = 0;
    if (!Unstuff) {
      Ok = WriteAll(Out, Block.data(), static_cast<size_t>(N)) || Failed();
      continue;
    }
    // A "." right after a line feed goes, also at a block's start when the
    // block before ended with one.
    Cleaned.clear();
    for (ssize_t I = 0; I < N; ++I) {
      const char C = Block[static_cast<size_t>(I)];
      if (!(C == '.' && AfterLineFeed)) Cleaned += C;
      AfterLineFeed = C == '\n';
    }
    Ok = WriteAll(Out, Cleaned.data(), Cleaned.size()) || Failed();
  }
  SourceRead = Ok && Left == 0;
  ::close(In);
  if (Ok) {
    const struct timespec Times[2] = {St.st_atim, St.st_mtim};
    futimens(Out, Times);
    Ok = fsync(Out) == 0 || Failed();
  }
  if (::close(Out) != 0 && Ok) Ok = Failed();
  if (!Ok) ::unlink(Work.c_str());
  return Ok;
}

// Writes Source as Target's work file and publishes it as Target (a work
// name or final name that is taken takes a fresh name of Kind; Target
// receives it). A store that fails is noted as a store fault of the
// delivery (NoteStoreFault): the copy waits.
bool StoreFile(const std::string& Source, TShortString& Target, TPublishKind Kind, bool Unstuff, bool& SourceRead) {
  std::string Work;
  int Error = 0;
  if (!WriteWorkFile(Source, Target, Kind, Work, Unstuff, SourceRead, Error)) {
    NoteStoreFault(Target.empty() ? Source : std::string(Target), Error);
    return false;
  }
  std::string Final = Target;
  errno = 0;
  if (!PublishDeliveredFile(Work, Final, Kind)) {
    const int PublishError = errno;
    ::unlink(Work.c_str());
    NoteStoreFault(Target, PublishError);
    return false;
  }
  Target = Final;
  return true;
}

// Writes Conn's message (dot-stuffing removed) as the IMAP message file
// Target, which receives the name used; False unless the whole message was
// stored.
bool StoreImapFile(TShortString& Target, TSMTPConnection& Conn) {
  bool SourceRead = false;
  const bool Stored = StoreFile(Conn.FileName, Target, TPublishKind::MailboxMessage, true, SourceRead);
  return Stored && SourceRead;
}

bool ArchiveApplies(bool IsSpam, bool Incoming) {
  if (!ServerConfig.ArchiveOn) return false;
  if (Incoming ? ServerConfig.ArchiveMode > 1 : (ServerConfig.ArchiveMode != 1 && ServerConfig.ArchiveMode != 2))
    return false;
  return !(IsSpam && ServerConfig.ArchiveSkipSpam);
}

// The mailbox folder of Account reached at Address with Folder (safe items
// only) or, without one, its inbox when WithInbox; '' when there is none.
std::string MailboxTarget(const TAccountRecord& Account, const std::string& Address, bool WithInbox,
                          const std::string& Folder) {
  std::string Path;
  if (Account.Get(AccountField::AccountType) == atUser && !Account.Get(AccountField::User::MailboxPath).empty()) {
    GetMailboxPath(Account.Get(AccountField::User::MailboxPath), WithInbox, Folder, Path);
    return Path;
  }
  GetAccountMailboxPath(Account, Address, Path);
  if (Path.empty()) return Path;
  std::string Item;
  GetListItem(Folder, 0, Item);
  if (!Item.empty() && IsSafeSubPath(Item)) return Path + WithSlash(Item.substr(0, 63));
  return WithInbox ? Path + "inbox/" : Path;
}

// The folder below a mailbox that a folder name stands for: "\" made "/",
// "inbox" and the spam folder mapped, non-ASCII names in modified UTF-7.
std::string FolderDirectory(const std::string& Folder) {
  TShortString Name = Folder;
  for (char& C : Name)
    if (C == '\\') C = '/';
  MapIMAPFolderName(Name, true, '/', false);
  return WideToIMAPUTF7(pf::AnsiToWide(Name));
}

// The key of an account on the delivery path and in the once-per-account
// list.
std::string AccountKey(const TAccountRecord& Account, const std::string& Domain) {
  return pf::LowerCase(FirstAliasOf(Account) + "@" + Domain);
}

bool OnDeliveryPath(const TSMTPConnection& Conn, const std::string& Key) {
  return (";" + Conn.DeliveryPath + ";").find(";" + Key + ";") != std::string::npos;
}

// Puts Key on Conn's delivery path for the life of the scope.
class TPathEntry {
 public:
  TPathEntry(TSMTPConnection& Conn, const std::string& Key) : FConn(Conn), FSaved(Conn.DeliveryPath) {
    FConn.DeliveryPath += (FConn.DeliveryPath.empty() ? "" : ";") + Key;
  }
  ~TPathEntry() { FConn.DeliveryPath = FSaved; }
  TPathEntry(const TPathEntry&) = delete;
  TPathEntry& operator=(const TPathEntry&) = delete;

 private:
  TSMTPConnection& FConn;
  std::string FSaved;
};

// Hands the message to Account's dispatch with the account on the path.
// A forward, redirect or default-target copy (Index -1) to an account
// already on the path is a loop: nothing is delivered and the answer is
// True.
bool DispatchToAccount(TSMTPConnection& Conn, TAccountRecord& Account, const TShortString& Address, int32_t Index) {
  const std::string Key = AccountKey(Account, DomainPart(Address));
  if (OnDeliveryPath(Conn, Key)) {
    LogDelivery("Message to " + std::string(Address) + " not delivered: forwarding loop");
    return true;
  }
  if (Conn.Depth >= kMaxDepth) {
    LogDelivery("Message to " + std::string(Address) + " not delivered: forwarding stopped at depth 32");
    return false;
  }
  TPathEntry Entry(Conn, Key);
  return CoreServicesUnit::DeliverToAccount(Conn, Account, Address, Index);
}

// Whether the once-per-account list already holds Account's key at Domain
// (and adds it when not).
bool DeliveredOnce(TSMTPConnection& Conn, const TAccountRecord& Account, const std::string& Domain) {
  if (!ServerConfig.DeliverOncePerAccount) return false;
  return ListContainsOrAdd(FirstAliasOf(Account) + "@" + Domain, Conn.DeliveredList);
}

// A relayed domain's unknown recipient: a record of its own goes to the
// outgoing queue through the domain's relay host.
bool RelayUnknownRecipient(TSMTPConnection& Conn, const TShortString& User, const TShortString& Domain,
                           const TDomainConfig& Config) {
  TSMTPConnection Relay;
  DeriveConnection(Conn, Relay, TDerivedKind::PassOn);
  Relay.FileName = Conn.FileName;
  Relay.MailFrom = Conn.MailFrom;
  Relay.DeadAddressFile = Conn.DeadAddressFile;
  Relay.TrackDeadAddresses = Conn.TrackDeadAddresses;
  SetRecipients(Relay, std::string(User) + "@" + std::string(Domain), false);
  Relay.UseHost = true;
  TShortString Host;
  FirstOfList(Config.AliasTarget(), Host);
  Relay.HeloName = TrimBlanks(Host).substr(0, 63);
  const bool Result = QueueRemoteDelivery(Relay, Relay.Recipients, "");
  Conn.FileName = Relay.FileName;
  Relay.FileName.clear();
  ResetConnection(Relay, false);
  if (ArchiveApplies(Conn.IsSpam, false))
    ArchiveMessageCopy(Conn.FileName, ServerConfig.MailPath + std::string(Domain) + "/_outgoing/", false, "");
  return Result;
}

// The default target (the server-wide unknown-user address) receives the
// message; True when it has no account.
bool DeliverToDefaultTarget(TSMTPConnection& Conn, const std::string& Target, bool& Found) {
  Found = false;
  if (Target.empty()) return true;
  TAccountRecord Account;
  if (!GetAccount(Target, Account, true)) return true;
  Found = true;
  return DispatchToAccount(Conn, Account, Target, -1);
}

// The forward list of an unknown recipient of UnknownDomain.
bool DeliverForwardList(TSMTPConnection& Conn, std::string List, const TShortString& UnknownDomain,
                        const std::string& DefaultTarget) {
  bool Result = true;
  if (!List.empty() && List.back() != ';') List += ';';
  for (const std::string& Item : ListItems(List)) {
    const std::string Bare = ExtractLongAddress(Item, true, false, false);
    TShortString User, Domain;
    SplitAddress(Bare, User, Domain, false);
    if (!IsLocalDomain(Domain)) {
      Result = QueueRemoteDelivery(Conn, "<" + Bare + ">", "") && Result;
      continue;
    }
    TAccountRecord Account;
    if (GetAccount(Bare, Account, true)) {
      if (IsDisabledUser(Account)) continue;
      if (DeliveredOnce(Conn, Account, Domain)) continue;
      if (PrepareAccountDelivery(Conn, Account, Bare)) Result = DispatchToAccount(Conn, Account, Bare, -1) && Result;
    } else if (pf::LowerCase(Domain) != pf::LowerCase(UnknownDomain)) {
      Result = DeliverToUnknownRecipient(Conn, User, Domain) && Result;
    } else {
      bool Found = false;
      const bool Delivered = DeliverToDefaultTarget(Conn, DefaultTarget, Found);
      if (Found) Result = Delivered && Result;
    }
  }
  return Result;
}

// Saves and puts back the rule results of the current recipient around a
// forwarded copy's own rules.
class TRecipientRuleResults {
 public:
  explicit TRecipientRuleResults(TSMTPConnection& Conn) : FConn(Conn), FIndex(Conn.CurrentRecipient) {
    GetRecipientAttribute(Conn, FIndex, raFolder, FFolder);
    GetRecipientAttribute(Conn, FIndex, raHeaderEdits, FHeaderEdits);
    GetRecipientAttribute(Conn, FIndex, raFlags, FFlags);
  }
  ~TRecipientRuleResults() {
    if (static_cast<size_t>(FIndex) >= FConn.Attributes.size()) return;
    FConn.Attributes[FIndex].Folder = FFolder;
    FConn.Attributes[FIndex].HeaderEdits = FHeaderEdits;
    FConn.Attributes[FIndex].Flags = FFlags;
  }
  TRecipientRuleResults(const TRecipientRuleResults&) = delete;
  TRecipientRuleResults& operator=(const TRecipientRuleResults&) = delete;

 private:
  TSMTPConnection& FConn;
  int32_t FIndex;
  std::string FFolder, FHeaderEdits;
  int32_t FFlags = 0;
};

// A NOTIFY value as RFC 3461 allows it: NEVER, or a comma list of SUCCESS,
// FAILURE and DELAY.
bool IsNotifyValue(const std::string& Upper) {
  if (Upper == "NEVER") return true;
  if (Upper.empty()) return false;
  size_t Pos = 0;
  while (Pos <= Upper.size()) {
    size_t End = Upper.find(',', Pos);
    if (End == std::string::npos) End = Upper.size();
    const std::string Word = Upper.substr(Pos, End - Pos);
    if (Word != "SUCCESS" && Word != "FAILURE" && Word != "DELAY") return false;
    Pos = End + 1;
  }
  return true;
}

// One recipient of DeliverMessage's walk.
bool DeliverRecipient(TSMTPConnection& Conn, uint16_t Index, std::string& RemoteList) {
  TSMTPAttribute Attribute;
  if (Index < Conn.Attributes.size()) Attribute = Conn.Attributes[Index];
  if (Attribute.Action == 1 || Attribute.Action == 4) return true;
  std::string Item;
  GetListItem(Conn.Recipients, Index, Item);
  TShortString User, Domain;
  SplitAddress(ExtractLongAddress(Item, true, false, false), User, Domain, false);
  const bool Local =
      IsLocalDomain(Domain) && (!ServerConfig.UseExternalBypass ||
                                !NotBypassed(Conn, ConfigPath + "externalbypass.dat", "", ""));
  if (!Local) {
    std::string Notify;
    if (!Attribute.Notify.empty()) {
      const std::string Upper = pf::UpperCase(Attribute.Notify);
      if (IsNotifyValue(Upper))
        Notify = " NOTIFY=" + Upper;
      else
        LogDelivery("NOTIFY value of " + Item + " left off: not a valid value");
    }
    RemoteList += Item + Notify + ";";
    return true;
  }
  Conn.CurrentRecipient = Index;
  bool Result = true;
  TAccountRecord Account;
  if (GetAccount(Item, Account, true) && !IsDisabledUser(Account)) {
    if (DeliveredOnce(Conn, Account, Domain)) return true;
    Result = DispatchToAccount(Conn, Account, Item, Index);
  } else {
    Result = DeliverToUnknownRecipient(Conn, User, Domain);
  }
  // The success notice follows a stored copy only.
  if (Result && pf::LowerCase(Attribute.Notify).find("success") != std::string::npos)
    SendDeliveryNotification(Conn, Item);
  return Result;
}

// A store fault for an exception that a write inside the recipient loop
// raised: an I/O or system error is the storage's (its errno when it
// carries one); any other exception as well, since its copy was not
// stored for a reason the message gave.
void NoteStoreFaultOfException(const std::exception& E, const std::string& Item) {
  int Error = EIO;
  if (const auto* System = dynamic_cast<const std::system_error*>(&E)) {
    if (System->code().category() == std::generic_category() || System->code().category() == std::system_category())
      Error = System->code().value();
  } else if (const auto* OS = dynamic_cast<const platform::EOSError*>(&E)) {
    if (OS->ErrorCode != 0) Error = static_cast<int>(OS->ErrorCode);
  }
  NoteStoreFault("the delivery to " + Item + " (" + E.what() + ")", Error);
}

// Item I of Conn's recipients waits: the last store fault noted says why.
void DeferRecipient(TDeliveryTransaction& Transaction, const TSMTPConnection& Conn, uint16_t I) {
  TDeferredRecipient Deferred;
  Deferred.Index = I;
  GetListItem(Conn.Recipients, I, Deferred.Address);
  if (!Transaction.Faults().empty()) Deferred.Fault = Transaction.Faults().back();
  LogDelivery("Delivery to " + Deferred.Address + " deferred: " + Deferred.Fault.What + ": " +
              std::strerror(Deferred.Fault.Error == 0 ? EIO : Deferred.Fault.Error));
  Transaction.Defer(Deferred);
}

}  // namespace

bool IsArchivedAccount(const TShortString& Address) {
  std::lock_guard<std::mutex> Guard(gArchiveLock);
  for (int32_t I = 0;; ++I) {
    std::string Pattern;
    GetListItem(gArchivedAccounts, I, Pattern);
    if (Pattern.empty()) return false;
    if (WildMatch(Address, Pattern)) return true;
  }
}

void SetArchivedAccounts(const std::string& Patterns) {
  std::lock_guard<std::mutex> Guard(gArchiveLock);
  gArchivedAccounts = Patterns;
}

bool DeliverMessage(TSMTPConnection& Conn, bool DeleteAfter, bool ResetAfter, const std::string& Sender,
                    bool NoQueue) {
  bool Result = true;
  if (Conn.State == csReady) {
    if (ServerConfig.UseIncomingQueue && !NoQueue)
      return CoreServicesUnit::EnqueueIncoming(Conn, ResetAfter, "", DeleteAfter);
    std::string Delivered;
    std::string* SavedList = Conn.DeliveredList;
    if (ServerConfig.DeliverOncePerAccount) Conn.DeliveredList = &Delivered;
    const std::string Remembered = DeleteAfter ? std::string() : std::string(Conn.FileName);
    std::string RemoteList;
    // A message gets one outgoing archive copy, made here after the walk.
    // What the walk queues of it (an account's forward, with the queue on)
    // is the same message going on to another place: it carries the mark,
    // and its own delivery adds no second copy.
    const bool ArchiveOutgoing =
        !Conn.OutgoingArchived && Conn.SenderDomainLocal && ArchiveApplies(Conn.IsSpam, false);
    if (ArchiveOutgoing) Conn.OutgoingArchived = true;
    try {
      // A retry of recipients whose copies waited: the first delivery of the
      // message counted it and made the sender's copies.
      if (Conn.HasSenderAccount && !Conn.DeliveryRetry) {
        if (ServerConfig.UserStatistics) {
          TUserStatRecord Counts;
          Counts.Counter2 = 1;
          Counts.Counter5 = Conn.Size;
          const std::string Whose = Sender.empty() ? std::string(Conn.MailFrom) : Sender;
          CoreServicesUnit::UpdateUserStatistics(ExtractLongAddress(Whose, true, false, false), Conn.SenderAccount,
                                                 Counts);
          RecordAccountAccess(Conn.SenderAccount, akSent, "");
        }
        if (Conn.SenderAccount.Get(AccountField::AccountType) == atUser &&
            !Conn.SenderAccount.Get(AccountField::Aliases).empty() &&
            !Conn.SenderAccount.Get(AccountField::User::CopyOutgoingTo).empty()) {
          std::string Targets;
          CoreServicesUnit::ExpandAccountVariables(Conn, Conn.SenderAccount,
                                                   Conn.SenderAccount.Get(AccountField::User::CopyOutgoingTo), Targets);
          CopyMessageTo(&Conn, Conn, Targets, Conn.SenderAccount.Get(AccountField::User::MailboxType));
        }
      }
    } catch (const std::exception& E) {
      LogDelivery("Delivery of the sender's copies failed: " + std::string(E.what()));
    }
    // The outermost delivery of a transaction keeps each recipient apart:
    // a recipient whose store failed has what its delivery did rolled back
    // and waits (the transaction's deferred recipients); the others keep
    // their copies. A nested delivery (a forward, a copy) leaves its store
    // faults to the recipient around it.
    TDeliveryTransaction* Transaction = CurrentDeliveryTransaction();
    const bool Outermost = Transaction != nullptr && Transaction->DeliveryDepth == 0;
    struct TDepthGuard {
      TDeliveryTransaction* T;
      ~TDepthGuard() {
        if (T != nullptr) --T->DeliveryDepth;
      }
    } DepthGuard{Transaction};
    if (Transaction != nullptr) ++Transaction->DeliveryDepth;
    std::vector<uint16_t> RemoteIndexes;
    for (uint16_t I = 0; I < Conn.RecipientCount; ++I) {
      const TDeliveryTransaction::TMark Mark = Transaction != nullptr ? Transaction->Mark() : TDeliveryTransaction::TMark{};
      const size_t RemoteBefore = RemoteList.size();
      // One recipient's failure costs only that recipient's copy.
      bool Stored = false;
      try {
        Stored = DeliverRecipient(Conn, I, RemoteList);
        if (!Stored) Result = false;
      } catch (const std::exception& E) {
        std::string Item;
        GetListItem(Conn.Recipients, I, Item);
        LogDelivery("Delivery to " + Item + " failed: " + E.what());
        NoteStoreFaultOfException(E, Item);
        Result = false;
      } catch (...) {
        LogDelivery("Delivery to a recipient failed");
        NoteStoreFault("the delivery to a recipient", EIO);
        Result = false;
      }
      if (RemoteList.size() != RemoteBefore) RemoteIndexes.push_back(I);
      if (Outermost && Transaction->FaultedSince(Mark)) {
        Transaction->RollbackTo(Mark);
        Transaction->AbsorbFaultsSince(Mark);
        RemoteList.resize(RemoteBefore);
        if (!RemoteIndexes.empty() && RemoteIndexes.back() == I) RemoteIndexes.pop_back();
        DeferRecipient(*Transaction, Conn, I);
        Result = false;
      } else if (Outermost && !Stored) {
        Transaction->Refuse(I);
      }
    }
    if (!RemoteList.empty()) {
      const TDeliveryTransaction::TMark Mark = Transaction != nullptr ? Transaction->Mark() : TDeliveryTransaction::TMark{};
      Result = QueueRemoteDelivery(Conn, RemoteList, Sender) && Result;
      // The outgoing queue file holds every remote recipient: they wait
      // together.
      if (Outermost && Transaction->FaultedSince(Mark)) {
        Transaction->RollbackTo(Mark);
        Transaction->AbsorbFaultsSince(Mark);
        for (uint16_t I : RemoteIndexes) DeferRecipient(*Transaction, Conn, I);
        Result = false;
      }
    }
    if (ArchiveOutgoing) {
      Conn.OutgoingArchived = false;
      if (Conn.HasSenderAccount && Conn.SenderAccount.Get(AccountField::AccountType) == atUser) {
        const std::string Folder =
            MailboxTarget(Conn.SenderAccount, Conn.SenderAccountAddress, false, "") + "~sent/";
        ArchiveMessageCopy(Conn.FileName, Folder, Conn.SenderAccount.Get(AccountField::User::MailboxType) != 0,
                           Conn.SenderAccountAddress);
      } else {
        ArchiveMessageCopy(Conn.FileName, ServerConfig.MailPath + "_outgoing/", false, "");
      }
    }
    if (DeleteAfter) {
      // In a delivery transaction the source goes with the commit.
      if (TDeliveryTransaction* Transaction = CurrentDeliveryTransaction())
        Transaction->RecordDelete(Conn.FileName);
      else
        DeleteFileAccounted(Conn.FileName);
    } else if (Conn.FileName != Remembered && !Remembered.empty()) {
      // The rewritten copy goes beside the remembered name first, so the
      // name always holds a whole message.
      const std::string Beside = MessageWorkFileName(Remembered);
      if (CopyFileU(Conn.FileName, Beside, false, false) && MoveFileAccounted(Beside, Remembered, false))
        DeleteFileAccounted(Conn.FileName);
      else
        ::unlink(Beside.c_str());
      Conn.FileName = Remembered;
    }
    Conn.DeliveredList = SavedList;
  }
  if (ResetAfter) ResetConnection(Conn, false);
  return Result;
}

bool DeliverToUnknownRecipient(TSMTPConnection& Conn, const TShortString& User, const TShortString& Domain) {
  if (Conn.Depth >= kMaxDepth) {
    LogDelivery("Message to " + std::string(User) + "@" + std::string(Domain) +
                " not delivered: forwarding stopped at depth 32");
    return false;
  }
  ++Conn.Depth;
  struct TDepthGuard {
    TSMTPConnection& C;
    ~TDepthGuard() { --C.Depth; }
  } Guard{Conn};
  bool Result = true;
  std::string DefaultTarget;
  GetListItem(ServerConfig.UnknownUsersForwardTo, 0, DefaultTarget);
  TDomainConfig Config;
  LoadDomainConfig(Domain, Config);
  const uint8_t Type = Config.DomainType();
  if (Type == 2) {
    TDomainConfig Target;
    LoadDomainConfig(pf::LowerCase(TrimBlanks(Config.AliasTarget())), Target);
    Config = Target;
  }
  const std::string Address = std::string(User) + "@" + std::string(Domain);
  bool Delivered = false;
  switch (Type) {
    case 0:
    case 2:
      if (IsRedirectAlias(Config, User)) {
        Delivered = true;
        Result = DeliverForwardList(Conn, TrimBlanks(Config.RedirectAccount()), Domain, DefaultTarget);
      } else if (Config.UnknownUsersMode() == 1) {
        Delivered = true;
        Result = DeliverForwardList(Conn, TrimBlanks(Config.ForwardUnknownTo()), Domain, DefaultTarget);
      } else {
        if (Config.UnknownUsersMode() == 0) {
          bool Found = false;
          const bool Done = DeliverToDefaultTarget(Conn, DefaultTarget, Found);
          if (Found) {
            Delivered = true;
            if (!Done) {
              LogDelivery("Unknown recipient " + Address + ": delivery to " + DefaultTarget + " failed");
              Result = false;
            }
          }
        }
        if (Conn.TrackDeadAddresses) CoreServicesUnit::AppendToRemoveFile(Conn, Address);
      }
      break;
    case 1: {
      TAccountRecord Account;
      if (ReadRealAccountRecord(pf::LowerCase(Domain), Account, 0) > 0) {
        Delivered = true;
        Result = DispatchToAccount(Conn, Account, FirstAliasOf(Account) + "@" + std::string(Domain), -1);
      }
      break;
    }
    case 3:
    case 4:
      Delivered = true;
      Result = RelayUnknownRecipient(Conn, User, Domain, Config);
      break;
    default:
      break;
  }
  if (!Delivered) WriteLog(0, 0, "SYSTEM", "Unknown recipient " + Address + " dropped", 1);
  return Result;
}

bool DeliverToAddressList(TSMTPConnection& Conn, const TShortString& List, const TShortString& Sender, bool NoQueue) {
  if (List.empty()) return true;
  if (ServerConfig.UseIncomingQueue && !NoQueue) return CoreServicesUnit::EnqueueIncoming(Conn, false, List, false);
  std::string Items = List;
  if (Items.find("%%") != std::string::npos) {
    std::string Expanded;
    CoreServicesUnit::ExpandVariablesText(Conn, Items, true, false, Expanded);
    Items = Expanded;
  }
  bool Result = true;
  for (const std::string& Item : ListItems(Items)) {
    if (pf::LowerCase(Item).find("xmpp:") != std::string::npos) {
      CoreServicesUnit::SendAsInstantMessage(Conn, Item, "", false);
      continue;
    }
    if (pf::LowerCase(Item).find("sms:") != std::string::npos) {
      CoreServicesUnit::SendAsSMS(Conn, Item);
      continue;
    }
    const std::string Address = "<" + ExtractLongAddress(Item, true, false, false) + ">";
    TShortString User, Domain;
    SplitAddress(ExtractLongAddress(Item, true, false, false), User, Domain, false);
    if (IsLocalDomain(Domain)) {
      try {
        auto Account = std::make_unique<TAccountRecord>();
        if (GetAccount(Address, *Account, true)) {
          if (IsDisabledUser(*Account) || DeliveredOnce(Conn, *Account, Domain)) continue;
          if (PrepareAccountDelivery(Conn, *Account, Address))
            Result = DispatchToAccount(Conn, *Account, Address, -1) && Result;
        } else {
          Result = DeliverToUnknownRecipient(Conn, User, Domain) && Result;
        }
      } catch (const std::exception& E) {
        LogDelivery("Delivery to " + Address + " failed: " + E.what());
        Result = false;
      }
      continue;
    }
    const TShortString SavedFrom = Conn.MailFrom;
    if (!Sender.empty()) Conn.MailFrom = Sender;
    Result = QueueRemoteDelivery(Conn, Address, "") && Result;
    Conn.MailFrom = SavedFrom;
  }
  return Result;
}

bool PrepareAccountDelivery(TSMTPConnection& Conn, TAccountRecord& Account, const TShortString& Address) {
  const std::string Domain = DomainPart(Address);
  if (Account.Get(AccountField::AccountType) == atUser && !CheckMailboxQuota(Account, 0, Address, Domain))
    return false;
  // The copy's own rules work on the current recipient's slots; what the
  // recipient's own rules left there comes back afterwards.
  TRecipientRuleResults Saved(Conn);
  ClearRecipientAttribute(Conn, Conn.CurrentRecipient, raFolder);
  ClearRecipientAttribute(Conn, Conn.CurrentRecipient, raHeaderEdits);
  ClearRecipientAttribute(Conn, Conn.CurrentRecipient, raFlags);
  return CoreServicesUnit::ApplyAccountRules(Conn, Account, Domain, "", Conn.CurrentRecipient);
}

bool DeliverToFolder(TSMTPConnection& Conn, const TShortString& Address, TAccountRecord& Account, bool ToSpam,
                     const TShortString& Folder, int32_t MessageFlags, bool IsSpam) {
  const bool Plain = IsPlainMailbox(Account);
  std::string Wanted = Folder;
  if (Wanted.empty()) GetRecipientAttribute(Conn, Conn.CurrentRecipient, raFolder, Wanted);
  std::string Bare = ExtractLongAddress(Address, true, false, false);
  if (Bare.find('@') == std::string::npos) {
    TShortString Primary;
    GetDomainByIndex(0, Primary);
    Bare += "@" + std::string(Primary);
  }
  const std::string Domain = DomainPart(Bare);
  std::string Target;
  if (!Wanted.empty() && Wanted.find("..") == std::string::npos) {
    const std::string Base = MailboxTarget(Account, Bare, false, "");
    std::string Shared;
    if (!Base.empty() && IsFolder(Base + WithSlash(Wanted))) {
      Target = Base + WithSlash(Wanted);
    } else if (!Plain && IsSharedFolder(Wanted)) {
      // Only rights read from the owner's list that let the recipient add
      // messages ("w", or the IMAP insert right "i") open the folder.
      TShortString Rights, Path;
      if (GetSharedFolderRights(Wanted, FirstAliasOf(Account) + "@" + Domain, Rights) &&
          Rights.find_first_of("wi") != std::string::npos) {
        GetSharedFolderPath(Wanted, Path);
        Target = Path;
      } else {
        LogDelivery("Shared folder " + Wanted + " refused to " + Bare + ": no right to insert");
      }
    } else if (!Base.empty()) {
      const std::string Dir = FolderDirectory(Wanted);
      if (IsSafeSubPath(Dir) && IsFolder(Base + WithSlash(Dir))) Target = Base + WithSlash(Dir);
    }
  }
  if (Target.empty())
    Target = MailboxTarget(Account, Bare, !Plain || Account.Get(AccountField::AccountType) != atUser,
                           ToSpam ? "~spam" : "");
  if (Target.empty()) {
    LogDelivery("Message to " + Bare + " not stored: the account has no mailbox folder");
    return false;
  }
  std::string Ending = MessageFlags != 0 ? "-" + std::string(IntToHex8(MessageFlags)) : "";
  Ending += Plain ? ".tmp" : ".imap";
  TShortString Name;
  MakeMessageFileNameEnding(Target, Ending, Name);
  if (Name.empty()) {
    LogDelivery("Message to " + Bare + " not stored: no file name in " + Target);
    return false;
  }
  bool Result;
  if (Plain) {
    Result = CopyFileToFolder(Conn.FileName, Target, Name, true, ".tmp", IsSpam);
  } else {
    Result = StoreImapFile(Name, Conn);
    if (Result) TouchFolderChange(Target);
  }
  if (ServerConfig.NotifyChanges != 0)
    CoreServicesUnit::SendChangeNotification(0, Bare, 0, 0, FileNameOnly(Name) + ";" + Wanted);
  // In a delivery transaction the stored copy still waits under its work
  // name.
  if (ArchiveApplies(IsSpam, true))
    ArchiveMessageCopy(FileExistsU(Name, false) ? std::string(Name) : MessageWorkFileName(Name), Target, false,
                       FirstAliasOf(Account) + "@" + Domain);
  return Result;
}

bool DeliverToAccountFolder(TSMTPConnection& Conn, const TShortString& Address, const TShortString& Folder) {
  TAccountRecord Account;
  if (!GetAccount(Address, Account, true)) return false;
  return DeliverToFolder(Conn, ExtractLongAddress(Address, true, false, false), Account, false, Folder, 0, false);
}

bool CopyFileToFolder(const TShortString& Source, const TShortString& Dir, TShortString& Target, bool NoArchive,
                      const std::string& Ext, bool IsSpam) {
  if (Dir.empty()) {
    LogDelivery("Copy of " + Source + " not stored: no target folder");
    return false;
  }
  const std::string Folder = WithSlash(Dir);
  if (Target.empty()) MakeMessageFileNameEnding(Folder, Ext, Target);
  if (Target.empty()) return false;
  bool SourceRead = false;
  const TPublishKind Kind = IsCountedFile(Target) ? TPublishKind::MailboxMessage : TPublishKind::CopyFile;
  const bool Result = StoreFile(Source, Target, Kind, false, SourceRead);
  if (!NoArchive && ArchiveApplies(IsSpam, true)) ArchiveMessageCopy(Target, Folder, false, "");
  return Result;
}

void ArchiveMessageCopy(const TShortString& FileName, const TShortString& Folder, bool ToImap,
                        const std::string& Account) {
  if (ServerConfig.ArchiveListedOnly && !IsArchivedAccount(Account)) return;
  if (Folder.empty()) {
    LogDelivery("Archive copy of " + FileName + " not stored: no folder");
    return;
  }
  const std::string Source = WithSlash(Folder);
  const std::string Root = WithSlash(ServerConfig.MailPath);
  const std::string Archive = WithSlash(ServerConfig.ArchivePath);
  std::string Target;
  if (Source == Root) {
    Target = Archive;
  } else if (Source.compare(0, Root.size(), Root) == 0) {
    Target = Archive + Source.substr(Root.size());
  } else if (!Account.empty()) {
    TShortString User, Domain;
    SplitAddress(ExtractLongAddress(Account, true, false, false), User, Domain, false);
    const std::string Sub = std::string(Domain) + "/" + std::string(User) + "/";
    const size_t At = Source.find("/" + Sub);
    Target = At == std::string::npos ? Archive + Sub : Archive + Sub + Source.substr(At + 1 + Sub.size());
  } else {
    WriteLog(0, 12, "SYSTEM", "Error in autoarchive into " + Folder, 1);
    return;
  }
  Target = ExpandDatePlaceholders(Target, '"', pf::Now());
  std::string Name = FileNameOnly(FileName);
  // A file of the incoming queue is named as a new message of the archive
  // folder: its own name is a queue name no reader counts.
  const bool Counted = IsCountedFile(Name);
  if (ToImap || !Counted) {
    TShortString Fresh;
    MakeMessageFileNameEnding(Target, ToImap ? ".imap" : ".tmp", Fresh);
    if (Fresh.empty()) {
      LogDelivery("Archive copy of " + FileName + " not stored: no file name in " + Target);
      return;
    }
    Name = FileNameOnly(Fresh);
  }
  TShortString Copy = Target + Name;
  bool SourceRead = false;
  if (!StoreFile(FileName, Copy, TPublishKind::MailboxMessage, false, SourceRead))
    LogDelivery("Archive copy of " + FileName + " into " + Target + " failed");
}

void CopyMessageTo(TSMTPConnection* Conn, TSMTPConnection& Source, const TShortString& Targets, uint8_t Kind) {
  if (Targets.empty()) return;
  std::string Addresses;
  for (const std::string& Written : ListItems(Targets)) {
    std::string Item = Written;
    if (Conn != nullptr && Item.find("%%") != std::string::npos) {
      std::string Expanded;
      CoreServicesUnit::ExpandVariablesText(*Conn, Item, true, false, Expanded);
      Item = TrimBlanks(Expanded);
    }
    if (Written.find('\\') == std::string::npos) {
      if (!Item.empty()) Addresses += Item + ";";
      continue;
    }
    // A folder item, relative to the mail root unless absolute as written;
    // one that expansion made unsafe or absolute is refused.
    if (!CheckExpandedFolder(Written, Item, "copy folder")) continue;
    std::string Folder;
    if (Item[0] == '/' || Item[0] == '\\')
      Folder = WithSlash(Item);
    else
      GetMailboxPath(Item, false, "", Folder);
    if (Folder.empty()) continue;
    TShortString Target;
    CopyFileToFolder(Source.FileName, Folder, Target, true, Kind == 1 || Kind == 2 ? ".imap" : ".tmp", Source.IsSpam);
  }
  if (Addresses.empty()) return;
  if (Conn != nullptr) {
    DeliverToAddressList(*Conn, Addresses, "", true);
    return;
  }
  TSMTPConnection Copy;
  DeriveConnection(Source, Copy, TDerivedKind::Onward);
  Copy.MailFrom = "<>";
  Copy.FileName = Source.FileName;
  SendToRecipients(Copy, Addresses, false, true);
  Copy.FileName.clear();
  ResetConnection(Copy, false);
}

bool CheckSizeLimit(TAccountRecord& Account, int64_t Size, const TShortString& Address, TDomainConfig* Domain,
                    bool AnyLimit) {
  int64_t Limit = static_cast<uint32_t>(Account.Get(AccountField::User::SizeLimit));
  if (Limit == 0) {
    if (!ServerConfig.DomainSizeLimits) return true;
    if (Domain != nullptr) {
      Limit = static_cast<uint32_t>(Domain->UserSizeLimitKB());
    } else {
      const std::string Name = Address.find('@') == std::string::npos ? std::string(Address) : DomainPart(Address);
      TDomainConfig Config;
      if (LoadDomainByIndex(Config, DomainIndexOrPrimary(Name, false)))
        Limit = static_cast<uint32_t>(Config.UserSizeLimitKB());
    }
  }
  if (AnyLimit) return Limit == 0;
  return !(Limit != 0 && static_cast<uint64_t>(Limit) * 1024 < static_cast<uint64_t>(Size));
}

bool CopyToImapFile(const TShortString& Target, TSMTPConnection& Conn) {
  TShortString Name = Target;
  return StoreImapFile(Name, Conn);
}

void InitLocalDeliveryUnit() {
  TCoreServiceHooks& Hooks = CoreServiceHooks();
  Hooks.DeliverMessage = DeliverMessage;
  Hooks.DeliverToAccountFolder = DeliverToAccountFolder;
  Hooks.CopyMessageTo = CopyMessageTo;
}

void DoneLocalDeliveryUnit() {
  TCoreServiceHooks& Hooks = CoreServiceHooks();
  Hooks.DeliverMessage = nullptr;
  Hooks.DeliverToAccountFolder = nullptr;
  Hooks.CopyMessageTo = nullptr;
  SetArchivedAccounts("");
}

}  // namespace qz
