/*
 * Takes a message sent to a mailing list through fixed gates: size, membership, moderation,
 * distribution, then a copy to the owner or back to the sender. ProcessMailingListMessage drives
 * this and links the later steps by a few flags, while Conn.FileName moves from the received file
 * to a working copy, an approval request or a released message, and is set back at the end.
 * IsListPoster decides membership from the sender's account or from member lines in a file or
 * query result. ApprovalId turns a reply's subject back into the name of a held file.
 * InitMailingListUnit must run before the core hooks can reach this code.
 */
#include "server/core/MailingListUnit.h"

#include <cstdio>
#include <fstream>

#include "base/AddressCheckUnit.h"
#include "base/DBLibrary.h"
#include "base/FileUnit.h"
#include "base/GlobalLockUnit.h"
#include "base/MailboxSizeUnit.h"
#include "base/MimeMessageUnit.h"
#include "base/MimeUnit.h"
#include "base/ServerConfigUnit.h"
#include "base/ServerLogUnit.h"
#include "base/ServerRuntimeUnit.h"
#include "base/SystemUnit.h"
#include "platform/rtl/Classes.h"
#include "server/core/AddressListUnit.h"
#include "server/core/AutoReplyUnit.h"
#include "server/core/BodyTagUnit.h"
#include "server/core/CoreServicesUnit.h"
#include "server/core/DomainUnit.h"
#include "server/core/HandOffUnit.h"
#include "server/core/LocalDeliveryUnit.h"
#include "server/core/MemberLineUnit.h"
#include "server/core/MessageHeaderUnit.h"
#include "server/core/SMTPUnit.h"

namespace qz {

namespace {

namespace af = AccountField;
using platform::LowerCase;
using platform::UpperCase;

void Log(const std::string& Text) { WriteLog(0, 0, "SYSTEM", Text, 1); }

std::string FileNameOnly(const std::string& Path) {
  const size_t Slash = Path.find_last_of('/');
  return Slash == std::string::npos ? Path : Path.substr(Slash + 1);
}

std::string Bare(const std::string& Address) { return LowerCase(ExtractLongAddress(Address, true, false, false)); }

// A subject value for the header: one Q-encoded UTF-8 word when it holds
// 8-bit bytes, else as it stands.
std::string SubjectValue(const std::string& Subject) {
  // Line breaks go first: a decoded subject may contain them, and one left in would start a new
  // header line.
  const std::string Safe = LineSafeText(Subject);
  return HasSpecialChars(Safe, 0) ? EncodeHeaderWord(Safe, "utf-8", 3) : Safe;
}

// Whether the list's Owner text names the bare Address (items compared
// without letter case, address-list references followed).
bool IsOwnerAddress(const TAccountRecord& List, const std::string& Address) {
  const std::string Owner = List.Get(af::List::Owner);
  const std::string BareAddress = Bare(Address);
  // An empty sender, as on a bounce, never counts as an owner.
  if (Owner.empty() || BareAddress.empty()) return false;
  std::string Items;
  size_t Start = 0;
  while (Start <= Owner.size()) {
    size_t End = Owner.find(';', Start);
    if (End == std::string::npos) End = Owner.size();
    const std::string Item = Trim(Owner.substr(Start, End - Start));
    Start = End + 1;
    if (Item.empty()) continue;
    if (!Items.empty()) Items += ";";
    Items += IsListReference(Item) ? Item : Bare(Item);
  }
  return AddressInListText(BareAddress, Items);
}

// Whether From: or the envelope sender of the message is one of the list's
// owners.
bool IsFromOwner(const TSMTPConnection& Conn, const TAccountRecord& List, const std::string& From) {
  return IsOwnerAddress(List, From) || IsOwnerAddress(List, Conn.MailFrom);
}

bool WriteTextFile(const std::string& FileName, const std::string& Text) {
  std::ofstream Out(FileName, std::ios::binary | std::ios::trunc);
  if (!Out) return false;
  Out << Text;
  Out.close();
  // Buffered text may reach the disk only at the close, so the stream state is tested after it.
  return static_cast<bool>(Out);
}

// Tells the sender that the list refused the message (a header edit the
// message's header block was too large for). Nothing for an automatic
// message or a sender that cannot be answered.
void SendRefusalNotice(TSMTPConnection& Conn, const std::string& ListAddress) {
  if (!IsAutoReplyAllowed(Conn) || !IsReplyAddressSafe(Conn.MailFrom)) return;
  TSMTPConnection Notice;
  Notice.Depth = Conn.Depth;
  // The null sender keeps a failed delivery of this notice from producing a bounce in return.
  Notice.MailFrom = "<>";
  NewSessionID(Notice.SessionID);
  GetUniqueFileName(ServerConfig.TempPath, ".tmp", false, Notice.FileName);
  if (Notice.FileName.empty()) return;
  TShortString Domain;
  GetDomainByIndex(0, Domain);
  std::string Text;
  WriteMessageHeaders(Text, ServerConfig.PostmasterTitle + " <" + ServerConfig.PostmasterName + "@" + Domain + ">",
                      Conn.MailFrom, "Message to the mailing list " + LineSafeText(ListAddress) + " refused",
                      nullptr, false, false, true);
  // The blank line ends the header block, so this field has to come after the headers written
  // above and before the body.
  Text += "Auto-Submitted: auto-generated\r\n\r\n";
  Text += "Your message to the mailing list " + LineSafeText(ListAddress) +
          " was not distributed: its header is too large to be edited.\r\n";
  if (!WriteTextFile(Notice.FileName, Text)) {
    DeleteFileAccounted(Notice.FileName);
    return;
  }
  SendToRecipients(Notice, Conn.MailFrom, true, false);
  ResetConnection(Notice, false);
}

// One header edit of the working copy; False when the header block was too
// large (the post is refused).
bool EditDone(THeaderEdit Result) { return Result != THeaderEdit::HeaderTooLarge; }

// The bare message id of an approval subject ("$$msg-id:" + id + "$$");
// '' when the subject carries no id that can name a held file (digits and
// ".tmp" only).
std::string ApprovalId(const std::string& Subject) {
  // The tag is searched in the lower-case copy but cut from Subject, so both must have the same
  // byte positions. In "Re: $$MSG-ID:123.tmp$$" the tag is at 4, the id starts at 13 and the
  // result is "123.tmp".
  const std::string Lower = LowerCase(Subject);
  const size_t Tag = Lower.find("$$msg-id:");
  if (Tag == std::string::npos) return {};
  const size_t Start = Tag + 9;
  const size_t End = Subject.find("$$", Start);
  std::string Id = Trim(Subject.substr(Start, End == std::string::npos ? std::string::npos : End - Start));
  if (Id.size() <= 4 || LowerCase(Id.substr(Id.size() - 4)) != ".tmp") return {};
  // The id is appended to the list's folder path, so digits alone may precede ".tmp". "../7.tmp"
  // fails at its first character, and no id can lead out of the folder.
  for (size_t i = 0; i + 4 < Id.size(); ++i)
    if (Id[i] < '0' || Id[i] > '9') return {};
  return Id;
}

// The sender as the member files name it: the local sender's primary alias
// at the sender's domain, an SRS address reversed; bare and lower-case.
std::string ListSender(TSMTPConnection& Conn) {
  std::string Sender = Conn.MailFrom;
  if (Conn.HasSenderAccount)
    Sender = PrimaryListAlias(Conn.SenderAccount) + "@" + std::string(AddressDomain(ExtractAddress(Sender, true, false, false)));
  std::string Plain = ExtractLongAddress(Sender, true, false, false);
  if (CoreServicesUnit::IsSRSAddress(Plain)) {
    std::string Reversed;
    CoreServicesUnit::SRSReverse(Plain, true, Reversed);
    Plain = ExtractLongAddress(Reversed, true, false, false);
  }
  return LowerCase(Plain);
}

// The nested member-file test of IsListPoster.
bool IsSenderInMemberFile(TSMTPConnection& Conn, TAccountRecord& List, const std::string& MembersFile) {
  const std::string Sender = ListSender(Conn);
  if (Sender.empty() || Sender == "<>") return false;
  TStringArray Lines;
  if (MembersFile.empty() || !ReadTextLines(MembersFile, Lines)) return false;
  const int32_t Default = List.Get(af::List::DefaultRights);
  const bool AnyMember = List.Get(af::AccountType) == 7;
  for (const std::string& Raw : Lines) {
    std::string Address = Raw.substr(0, 255);
    std::string Flags;
    // False keeps the address field whole, since it may be a list reference, which is tested
    // before any address is extracted.
    SplitMemberLine(Address, Flags, false);
    if (Address.empty()) continue;
    bool Match;
    if (IsListReference(Address)) {
      Match = IsAddressInList(Sender, Address, true, nullptr);
    } else {
      Address = LowerCase(ExtractLongAddress(Address, true, false, false));
      Match = Address.find('*') != std::string::npos ? WildMatch(Sender, Address) : Address == Sender;
    }
    // A match without the post flag does not end the search; a later line may still grant it.
    // Flags "1" give 1 & 2 = 0 and fail, while empty flags with a default of 0 count as 3 and
    // pass.
    if (Match && (AnyMember || MemberHasFlag(Flags, 2, Default))) return true;
  }
  return false;
}

}  // namespace

std::string PrimaryListAlias(const TAccountRecord& Account) {
  const std::string Aliases = Account.Get(af::Aliases);
  return Trim(Aliases.substr(0, Aliases.find(';')));
}

std::string LineSafeText(const std::string& Text) {
  std::string Out = Text;
  for (char& c : Out)
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  return Out;
}

std::string DecodedHeader(const std::string& FileName, const std::string& Header) {
  return DecodeHeaderWords(GetHeaderValue(FileName, Header, 0, "", ""), 0, true);
}

bool IsReplyAddressSafe(const std::string& Address) {
  // The address must stay a single recipient and a single header value, so separators, quotes,
  // brackets, blanks and control characters are refused, as is anything without exactly one "@"
  // inside it. Bytes above 0x7F pass this loop and are left to the syntax check.
  const std::string Plain = ExtractLongAddress(Address, true, false, false);
  if (Plain.empty() || Plain.size() > 250) return false;
  int32_t Ats = 0;
  for (const char c : Plain) {
    const auto b = static_cast<unsigned char>(c);
    if (c == '@') ++Ats;
    if (b < 0x20 || b == 0x7F || c == ';' || c == ',' || c == '"' || c == '\'' || c == ' ' || c == '<' ||
        c == '>')
      return false;
  }
  if (Ats != 1 || Plain.front() == '@' || Plain.back() == '@') return false;
  TShortString Reply;
  return CheckAddressSyntax("<" + Plain + ">", Reply, true);
}

bool IsListPoster(TSMTPConnection& Conn, TAccountRecord& List, const TShortString& Recipient) {
  const std::string Source = List.Get(af::List::MembersFile);
  TShortString MembersFile;
  ResolveConfigPath(GetToken(Source, 0, ';'), "", false, MembersFile);
  const uint8_t MemberSource = List.Get(af::List::MemberSource);
  // These sources read no member lines: the sender needs an account here, and the source picks the
  // further condition. Source 1 wants the list's own domain, 2 any account, 3 a domain
  // administrator, the last an administrator.
  if (MemberSource >= 1 && MemberSource <= 4) {
    TAccountRecord Sender;
    const std::string From = ExtractLongAddress(Conn.MailFrom, true, false, false);
    if (From.empty() || !GetAccount(From, Sender, true)) return false;
    switch (MemberSource) {
      case 1:
        return LowerCase(AddressDomain(ExtractAddress(Recipient, true, false, false))) ==
               LowerCase(AddressDomain(From));
      case 2: return true;
      case 3: return Sender.Get(af::User::DomainAdmin);
      default: return Sender.Get(af::User::Admin);
    }
  }
  if (MemberSource == 5) {
    std::string Connection, Query;
    // The two database parts are items 0 and 2 of the setting; item 1 is skipped. They are joined
    // again because SplitListSQLSource expects them as neighbours.
    SplitListSQLSource(GetToken(Source, 0, ';', false, true, true) + ";" + GetToken(Source, 2, ';', false, true, true),
                       Connection, Query);
    TShortString TempFile;
    GetUniqueFileName(ServerConfig.TempPath, ".tmp", false, TempFile);
    bool Written = false;
    if (!TempFile.empty() && LoadDBLibrary() && InitDBConnection(false)) {
      LockDBPool(true);
      // An exception from the export must not skip the unlock below, or the pool would stay locked
      // for other users of it.
      try {
        const auto Result = CallDBExport<TDBEmailFile>(TDBExport::DBEmailFile, Connection.c_str(), Query.c_str(),
                                                       TempFile.c_str(), static_cast<const char*>(nullptr));
        Written = Result.value_or(false);
      } catch (...) {
        Written = false;
      }
      LockDBPool(false);
    }
    // The query result is read like an ordinary member file, so wildcards, references and flags
    // work the same. The test has to finish before the file is removed.
    const bool Result = Written && IsSenderInMemberFile(Conn, List, TempFile);
    if (!TempFile.empty()) std::remove(TempFile.c_str());
    return Result;
  }
  return IsSenderInMemberFile(Conn, List, MembersFile);
}

bool ProcessMailingListMessage(TSMTPConnection& Conn, TAccountRecord& List, const TShortString& Recipient) {
  const std::string ListAddress = Recipient;
  // 1. The size limit, in whole kB.
  if (List.Get(af::List::MaxSizeOn) && Conn.Size / 1024 > List.Get(af::List::MaxSizeKB)) {
    // The division drops the remainder: with a limit of 100, a message of 103423 bytes counts as
    // 100 and passes, while 103424 bytes count as 101 and end here.
    CoreServicesUnit::SendAutoReply(Conn, List, 0, Recipient);
    return true;
  }
  const bool Moderated = List.Get(af::List::Moderated);
  const bool ServerModerated = List.Get(af::List::ServerModerated);
  const std::string Password = List.Get(af::List::Password);
  const std::string From = GetHeaderValue(Conn.FileName, "From: ", 0, "", "");
  const std::string OriginalSubject = DecodedHeader(Conn.FileName, "Subject: ");
  // Only the tag is looked for here; whether the id is usable is settled later by ApprovalId.
  // These values are read from the received file because the membership test needs them before a
  // working copy exists.
  const bool LooksLikeApproval = LowerCase(OriginalSubject).find("$$msg-id:") != std::string::npos;
  const bool FromOwner = IsFromOwner(Conn, List, From);

  // 2. Members only; an owner's approval reply goes on to moderation.
  if (List.Get(af::List::MembersOnly) && Conn.ListPostCheck && !(Moderated && LooksLikeApproval && FromOwner) &&
      !IsListPoster(Conn, List, Recipient))
    return true;

  // 3. The list's domain.
  std::string Domain = LowerCase(GetToken(ListAddress, 1, '@', true, true, true));
  // A recipient without a domain belongs to the first configured domain; the folder path and the
  // Reply-To address below depend on this.
  if (ListAddress.find('@') == std::string::npos || Domain.empty()) {
    TShortString Primary;
    GetDomainByIndex(0, Primary);
    Domain = LowerCase(Primary);
  }
  const std::string Alias = PrimaryListAlias(List);
  const std::string ListFolder = ServerConfig.MailPath + Domain + "/" + Alias + "/";

  // 4. The working copy.
  const TShortString Incoming = Conn.FileName;
  TShortString Work;
  GetUniqueFileName(ServerConfig.TempPath, ".tmp", false, Work);
  if (Work.empty() || !CopyFileAccounted(Incoming, Work, false, false)) {
    Log("Mailing list " + ListAddress + ": no working copy of " + Incoming);
    if (!Work.empty()) DeleteFileAccounted(Work);
    return true;
  }
  // From here on edits hit the copy. Every later path must reach the end of the function, where
  // the caller's name is restored.
  Conn.FileName = Work;

  // 5.
  bool Distribute = true, NeedsApproval = false, RejectRequest = false, IsApprovalReply = false;
  bool Refused = false;  // a header edit failed: nothing goes anywhere
  bool Dropped = false;  // an automatic message a moderated list does not take
  // Path of the message this call put on hold, kept so that a refusal afterwards can delete it.
  TShortString HeldFile;

  // 6. Moderation.
  if (Moderated) {
    const std::string Approved = GetHeaderValue(Conn.FileName, "X-Approved: ", 0, "", "");
    std::string Subject = OriginalSubject;
    IsApprovalReply = LooksLikeApproval;
    // With a fixed sender and an empty last argument, the Auto-Submitted value alone decides the
    // answer.
    const bool Automatic =
        !IsAutoReplyAllowed("<x@x>", GetHeaderValue(Conn.FileName, "Auto-Submitted: ", 0, "", ""), "");
    // The header must be non-empty, otherwise a list without a password would accept every message
    // that lacks it. It is removed before distribution so that members do not see the password.
    if (!Approved.empty() && Approved == Password) {
      Refused = !EditDone(DeleteMessageHeader(Conn.FileName, "X-Approved: ", true, false));
    } else if (Password.empty() || Subject.find(Password) != std::string::npos) {
      // Removing the password first also brings a command to the front: with the password "pw7",
      // "pw7 -delete $$msg-id:12.tmp$$" becomes "-delete $$msg-id:12.tmp$$", which the prefix test
      // below recognises.
      if (!Password.empty()) Subject.erase(Subject.find(Password), Password.size());
      Subject = TrimBlanks(Subject);
      // Without a password only an owner can approve or delete held mail;
      // anybody else's reply is a new post.
      if (IsApprovalReply && Password.empty() && !FromOwner) IsApprovalReply = false;
      // An automatic answer to an approval request may quote its subject, id included. Without
      // this test an owner's absence notice could release the held message.
      if (ServerModerated && IsApprovalReply && Automatic) {
        Dropped = true;
      } else if (ServerModerated && IsApprovalReply) {
        RejectRequest = UpperCase(Subject).rfind("-DELETE", 0) == 0;
        const std::string Id = ApprovalId(Subject);
        const std::string Held = Id.empty() ? std::string() : ListFolder + Id;
        bool Exists = !Held.empty() && FileExistsU(Held, false);
        if (Exists && RejectRequest) {
          DeleteFileAccounted(Held);
          // With Exists false and RejectRequest true, nothing is distributed and step 9 sends no
          // copy to anyone.
          Exists = false;
        }
        if (Exists) {
          // The reply has done its work; the released message takes its place as Conn.FileName. It
          // is moved out of the list's folder because the current file is deleted at the end, so a
          // later reply with the same id finds nothing and returns to its sender.
          DeleteFileAccounted(Conn.FileName);
          TShortString Released;
          GetUniqueFileName(ServerConfig.TempPath, ".tmp", false, Released);
          if (!Released.empty() && MoveFileAccounted(Held, Released, false)) {
            Conn.FileName = Released;
          } else {
            Log("Mailing list " + ListAddress + ": held message " + Id + " could not be released");
            Exists = false;
            Dropped = true;  // the working copy is gone: nothing left to return
          }
        }
        Distribute = Exists;
      } else {
        // Thread-Topic usually repeats the subject and could still show the password, so it goes
        // when the cleaned subject is written.
        Refused = !EditDone(DeleteMessageHeader(Conn.FileName, "Thread-Topic: ", true, false)) ||
                  !EditDone(SetMessageHeader(Conn.FileName, "Subject: ", SubjectValue(Subject), true));
        // Without a password no post can approve itself, so each new one waits for the owner, even
        // the owner's own.
        if (ServerModerated && !IsApprovalReply && Password.empty()) NeedsApproval = true;
      }
    } else {
      NeedsApproval = true;
    }
    // An automatic message gets no approval request, which could otherwise set two responders
    // answering each other.
    if (NeedsApproval && Automatic) {
      NeedsApproval = false;
      Dropped = true;
    }

    // 7. The approval request.
    if (NeedsApproval && !Refused) {
      Distribute = false;
      TShortString Note;
      GetUniqueFileName(ServerConfig.TempPath, ".tmp", false, Note);
      const std::string NoteText = "Approval request for list: " + LineSafeText(ListAddress) +
                                   " from user: " + LineSafeText(Conn.MailFrom) + "\r\n\r\n";
      if (!Note.empty() && !WriteTextFile(Note, NoteText)) {
        ForceDirs(ServerConfig.TempPath, false);
        if (!WriteTextFile(Note, NoteText)) WriteTextFile(Note, "");
      }
      TShortString Request;
      AddBodyTags(Conn.FileName, Note, "", &Conn, false, Request);
      if (!Note.empty()) std::remove(Note.c_str());
      if (Request.empty() || Request == Conn.FileName) {
        // No tagged copy: the request is a plain copy of the message.
        GetUniqueFileName(ServerConfig.TempPath, ".tmp", false, Request);
        if (!CopyFileAccounted(Conn.FileName, Request, false, false)) Request = Conn.FileName;
      }
      if (ServerModerated) {
        // Only a new post is held. A reply with an id but without the password leaves the held
        // file alone and goes back to its sender in step 9.
        if (!IsApprovalReply) {
          ForceDirs(ListFolder, false);
          GetUniqueFileName(ListFolder, ".tmp", false, HeldFile);
          if (HeldFile.empty() || !MoveFileAccounted(Conn.FileName, HeldFile, false)) {
            Log("Mailing list " + ListAddress + ": the message could not be held in " + ListFolder);
            HeldFile.clear();
          }
          // The id travels in the request's subject so that the owner's answer brings it back: a
          // file "123.tmp" and the subject "Hello" give "$$msg-id:123.tmp$$ Hello".
          Subject = "$$msg-id:" + FileNameOnly(HeldFile) + "$$ " + Subject;
        }
        if (Request != Conn.FileName) DeleteFileAccounted(Conn.FileName);
        Conn.FileName = Request;
        // Reply-To points at the list, so the owner's answer comes back through this function. An
        // approval reply keeps its subject as received.
        Refused = !EditDone(DeleteMessageHeader(Conn.FileName, "Thread-Topic: ", true, false)) ||
                  !EditDone(SetMessageHeader(Conn.FileName, "Reply-To: ", Alias + "@" + Domain, true)) ||
                  (!IsApprovalReply &&
                   !EditDone(SetMessageHeader(Conn.FileName, "Subject: ", SubjectValue(Subject), true)));
      } else {
        // Without server moderation nothing is kept here; step 9 returns the request to the
        // sender.
        if (Request != Conn.FileName) DeleteFileAccounted(Conn.FileName);
        Conn.FileName = Request;
      }
      // The request is a message of the server's own making.
      if (!Refused) Refused = !EditDone(SetMessageHeader(Conn.FileName, "Auto-Submitted: ", "auto-generated", true));
    }
  }

  if (Refused || Dropped) {
    Distribute = false;
    if (Refused) {
      Log("Mailing list " + ListAddress + ": header of the message from " + Conn.MailFrom +
          " too large to edit; refused");
      // The request carrying the id is not sent, so nobody could release this file.
      if (!HeldFile.empty()) DeleteFileAccounted(HeldFile);
      SendRefusalNotice(Conn, ListAddress);
    } else {
      Log("Mailing list " + ListAddress + ": automatic message from " + Conn.MailFrom + " dropped");
    }
  }

  // 8. Distribution and the archive copy.
  if (Distribute) {
    CoreServicesUnit::DistributeListMessage(Conn, List, Domain);
    if (ServerConfig.ArchiveOn && (ServerConfig.ArchiveMode == 1 || ServerConfig.ArchiveMode == 2) &&
        !(Conn.IsSpam && ServerConfig.ArchiveSkipSpam))
      ArchiveMessageCopy(Conn.FileName, ListFolder, false, "");
  }

  // 9. The copy to the owner or back to the sender.
  if (!Refused && !Dropped) {
    // A new post awaiting approval goes to the owner, or to the sender when no owner is set. A
    // reply that released nothing goes back to its sender. An unmoderated list may add an owner's
    // copy to the normal distribution.
    std::string Target;
    if (Moderated && !Distribute && !RejectRequest) {
      if (ServerModerated && !IsApprovalReply) {
        Target = List.Get(af::List::Owner);
        if (Target.empty()) Target = Conn.MailFrom;
      } else {
        Target = Conn.MailFrom;
      }
    } else if (!Moderated && List.Get(af::List::CopyToOwner)) {
      Target = List.Get(af::List::Owner);
    }
    if (!Target.empty() && Target != "<>") DeliverToAddressList(Conn, Target, "", false);
  }

  // 10.
  if (Conn.FileName != Incoming) DeleteFileAccounted(Conn.FileName);
  // The file just deleted may be the working copy, the request or the released message; the
  // received file stays with the caller.
  Conn.FileName = Incoming;
  return true;
}

void InitMailingListUnit() { CoreServiceHooks().ProcessMailingListMessage = ProcessMailingListMessage; }

void DoneMailingListUnit() { CoreServiceHooks().ProcessMailingListMessage = nullptr; }

}  // namespace qz
