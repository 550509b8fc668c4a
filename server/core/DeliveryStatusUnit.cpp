/*
 * Builds the delivery status reports mailed back to a message's sender, and serves two smaller
 * tasks: the session result line and the removal of one attachment. A notice is a multipart/report
 * file written in stages. SendNotice writes the headers and the readable text, WriteDeliveryStatus
 * adds the status fields to the same stream and closes it, and AppendMessageCopy then appends the
 * original by file name. The finished file is sent under the sender "<>" through SendToRecipients.
 * Write failures travel through the store fault counter, which SendNotice compares before and
 * after.
 */
#include "server/core/DeliveryStatusUnit.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <memory>
#include <random>

#include "base/AddressCheckUnit.h"
#include "base/DateUnit.h"
#include "base/MimeMessageUnit.h"
#include "base/MimeUnit.h"
#include "base/ServerConfigUnit.h"
#include "base/ServerRuntimeUnit.h"
#include "base/StructureUnit.h"
#include "base/SystemUnit.h"
#include "platform/rtl/DateUtils.h"
#include "platform/win/Clock.h"
#include "platform/win/Files.h"
#include "server/core/BypassListUnit.h"
#include "server/core/CoreServicesUnit.h"
#include "server/core/DeliveryTransactionUnit.h"
#include "server/core/DomainUnit.h"
#include "server/core/HandOffUnit.h"
#include "server/core/MessageHeaderUnit.h"
#include "server/core/OutgoingQueueUnit.h"
#include "server/core/SMTPUnit.h"

namespace qz {
namespace {

uint64_t DefaultRandom() {
  std::random_device Device;
  return (static_cast<uint64_t>(Device()) << 32) ^ Device();
}

// Atomic, so the source can be exchanged while another thread makes a boundary. It holds no null
// pointer, because SetReportRandom turns null into DefaultRandom; MakeReportBoundary therefore
// calls it unchecked.
std::atomic<TReportRandom> RandomSource{DefaultRandom};

// Bytes RFC 2046 allows in a boundary, blank excepted.
bool IsBoundaryChar(char C) {
  if ((C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') || (C >= '0' && C <= '9')) return true;
  return std::string("'()+_,-./:=?").find(C) != std::string::npos;
}

// Text as one header line: CR, LF and NUL become blanks.
std::string OneLine(std::string Text) {
  // Each byte is replaced singly, so the length stays and "a\r\nb" becomes "a", two blanks, "b".
  // Without this a line break inside an envelope value would start a new header field in the
  // report.
  for (char& C : Text)
    if (C == '\r' || C == '\n' || C == '\0') C = ' ';
  return Text;
}

std::string Cut(std::string Text, size_t Max) {
  if (Text.size() > Max) Text.resize(Max);
  return Text;
}

// The last-write time of FileName in RFC 822 form with the local zone; now
// when it cannot be read.
std::string FileDateRFC822(const std::string& FileName) {
  platform::WIN32_FILE_ATTRIBUTE_DATA Data;
  platform::FILETIME Local = 0;
  TSystemTime Time;
  // The calls are chained, so a failure of any one leads to the current time below.
  if (platform::GetFileAttributesExA(FileName, Data) && platform::FileTimeToLocalFileTime(Data.ftLastWriteTime, Local) &&
      platform::FileTimeToSystemTime(Local, Time))
    return FormatRFC822Date(Time, false, TShortString());
  return RFC822DateNow(false, false);
}

// True for the four letters in either case, such as "hdrs"; "HDR" fails on its length before any
// letter is read.
bool IsHdrs(const std::string& Ret) {
  if (Ret.size() != 4) return false;
  for (size_t I = 0; I < 4; ++I)
    if (std::toupper(static_cast<unsigned char>(Ret[I])) != "HDRS"[I]) return false;
  return true;
}

std::string BareAddress(const std::string& Item) { return ExtractLongAddress(Item, true, false, true); }

}  // namespace

void SetReportRandom(TReportRandom Source) { RandomSource.store(Source != nullptr ? Source : DefaultRandom); }

// Joins the DOS time, up to 16 bytes of the file name before its first dot, a dot, 16 hex digits,
// a dot and the host name. "/in/abc.x.tmp" contributes "abc". The result lacks the leading "--",
// which SendNotice adds.
void MakeReportBoundary(const TShortString& FileName, std::string& Boundary) {
  const size_t Slash = FileName.rfind('/');
  std::string Name = Slash == std::string::npos ? FileName : FileName.substr(Slash + 1);
  Name = Name.substr(0, Name.find('.'));
  char Hex[17];
  std::snprintf(Hex, sizeof Hex, "%016llx", static_cast<unsigned long long>(RandomSource.load()()));
  const auto DosTime = static_cast<uint32_t>(platform::DateTimeToFileDate(platform::Now()));
  Boundary = std::to_string(DosTime) + Cut(Name, 16) + "." + Hex + "." + ServerConfig.HostName;
  for (char& C : Boundary)
    if (!IsBoundaryChar(C)) C = '-';
  // RFC 2046 allows 70 characters. The parts before the host name take at most 10 + 16 + 1 + 16 +
  // 1 = 44, so the cut shortens only the host name and the random digits stay whole.
  Boundary = Cut(Boundary, 70);
}

// F must be open on ReportFile, and BoundaryLine must already start with "--". F is closed on
// return, whatever the result. Empty Recipients means those of Conn.
bool WriteDeliveryStatus(TSMTPConnection& Conn, std::ofstream& F, const TShortString& BoundaryLine, bool Success,
                         const TShortString& ReportFile, const std::string& Recipients, const std::string& Status) {
  const std::string& List = Recipients.empty() ? Conn.Recipients : Recipients;
  // A given Status wins even for a success.
  const std::string Code = !Status.empty() ? OneLine(Status) : Success ? "2.0.0" : "5.0.0";
  std::string Out = BoundaryLine + "\r\nContent-Type: message/delivery-status\r\n\r\n";
  // The cut comes before the line end is added, so a long host name cannot swallow the CR LF.
  Out += Cut("Reporting-MTA: DNS; " + ServerConfig.HostName, 147) + "\r\n";
  if (!Conn.EnvID.empty()) Out += Cut("Original-Envelope-ID: " + OneLine(Conn.EnvID), 149) + "\r\n";
  Out += "Arrival-Date: " + FileDateRFC822(Conn.FileName) + "\r\n\r\n";
  const std::string AttemptDate = Success ? std::string() : RFC822DateNow(false, false);
  // For "a;b" Start runs 0, 2, 4 and stops past the size of 3. An empty list or a trailing ";"
  // yields one empty item, which is skipped below.
  for (size_t Start = 0; Start <= List.size();) {
    size_t End = List.find(';', Start);
    if (End == std::string::npos) End = List.size();
    const std::string Address = BareAddress(List.substr(Start, End - Start));
    Start = End + 1;
    if (Address.empty()) continue;
    Out += "Final-Recipient: rfc822; " + Address + "\r\n";
    Out += Success ? "Action: delivered\r\n" : "Action: failed\r\n";
    Out += "Status: " + Code + "\r\n";
    if (!Success) Out += "Last-Attempt-Date: " + AttemptDate + "\r\n";
    // The empty line ends this recipient's group of fields; the next group needs it as separator.
    Out += "\r\n";
  }
  Out += BoundaryLine + "\r\nContent-Type: message/rfc822\r\n\r\n";
  Out += "Return-Path: " + Conn.MailFrom + "\r\n";
  F << Out;
  // Closing flushes the buffer, so a full disk may show only now; the test has to follow it. The
  // file must also be complete before AppendMessageCopy adds to it by name.
  F.close();
  if (F.fail()) {
    DeliveryFileWritten(ReportFile, false, "the report");
    return false;
  }
  return AppendMessageCopy(ReportFile, Conn, BoundaryLine, !IsHdrs(Conn.Ret), Conn.HasEnvelopeLines != 0);
}

namespace {

// The notice of SendDeliveryNotification (Success) or SendFailureNotification.
void SendNotice(TSMTPConnection& Conn, const std::string& Recipients, bool Success, const std::string& Status,
                const std::string& Reason) {
  // Tested before a file is claimed, so this return leaves nothing behind.
  TShortString Alias, Domain;
  SplitAddress(Conn.MailFrom, Alias, Domain, true);
  if (Alias.empty()) return;

  TShortString ReportFile;
  ClaimDeliveryTempFile(ReportFile);
  if (ReportFile.empty()) return;
  std::ofstream F(ReportFile, std::ios::binary | std::ios::trunc);
  if (!F) {
    // The folder may be missing: it is made and the open is tried once more. A successful open
    // also clears the stream's failed state.
    const size_t Slash = ReportFile.rfind('/');
    if (Slash != std::string::npos) ForceDirs(ReportFile.substr(0, Slash + 1), false);
    F.open(ReportFile, std::ios::binary | std::ios::trunc);
    if (!F) {
      DeliveryFileWritten(ReportFile, false, "the delivery notice");
      return;
    }
  }
  const std::string EnvelopeId = GetFileHeader(Conn.FileName, "Original-Envelope-Id: ");

  const TShortString From = PostmasterAddress();
  std::string Boundary;
  MakeReportBoundary(Conn.FileName, Boundary);

  std::string Out;
  // The header block stays open here; the fields below join it, and the empty line after
  // Content-Type ends it.
  WriteMessageHeaders(Out, From, Conn.MailFrom, TShortString(), nullptr, true, false, false);
  Out += Success ? "Subject: Delivery notification (success)\r\n" : "Subject: Delivery notification (failure)\r\n";
  if (!EnvelopeId.empty()) Out += Cut("Original-Envelope-Id: " + OneLine(EnvelopeId), 255) + "\r\n";
  Out += "MIME-Version: 1.0\r\n";
  Out += "Content-Type: multipart/report; report-type=delivery-status; boundary=\"" + Boundary + "\"\r\n\r\n";
  Out += "--" + Boundary + "\r\n\r\n";
  Out += "The original message was received at " + RFC822DateNow(false, false) + "\r\n\r\n";
  const std::string Id = Conn.EnvID.empty() ? std::string() : "(id " + OneLine(Conn.EnvID) + ") ";
  Out += "Your message " + Id + (Success ? "was successfully delivered to:\r\n" : "could not be delivered to:\r\n");
  std::string Item;
  for (int32_t I = 0; GetListItem(Recipients, I, Item), !Item.empty(); ++I) Out += OneLine(Item) + "\r\n";
  if (!Reason.empty()) Out += "\r\n" + OneLine(Reason) + "\r\n";
  Out += "\r\n\r\n";
  // Not checked here: a stream error persists, so the test after the close in WriteDeliveryStatus
  // finds it.
  F << Out;

  // WriteDeliveryStatus reads Conn.Ret to choose how much of the original to enclose. The sender's
  // own choice is set aside for the notice and put back afterwards, since Conn is still in
  // delivery.
  const TShortString SavedRet = Conn.Ret;
  Conn.Ret = "HDRS";
  // A notice that could not be written whole is not sent: its store fault
  // (noted where the write failed) keeps the delivery that makes it waiting.
  const size_t Faults = StoreFaultsNoted();
  WriteDeliveryStatus(Conn, F, "--" + Boundary, Success, ReportFile, Recipients, Status);
  Conn.Ret = Cut(SavedRet, 31);
  if (StoreFaultsNoted() != Faults) {
    std::remove(ReportFile.c_str());
    return;
  }

  auto Notice = std::make_unique<TSMTPConnection>();
  DeriveConnection(Conn, *Notice, TDerivedKind::Notice);
  // The null sender is the standard one for reports, so that a failing report does not cause
  // another.
  Notice->MailFrom = "<>";
  Notice->FileName = ReportFile;
  SendToRecipients(*Notice, Conn.MailFrom, true, false);
  ResetConnection(*Notice, true);
}

}  // namespace

// Does not ask ShouldNotifySender; that policy governs failures only.
void SendDeliveryNotification(TSMTPConnection& Conn, const std::string& Recipients) {
  SendNotice(Conn, Recipients, true, std::string(), std::string());
}

void SendFailureNotification(TSMTPConnection& Conn, const std::string& Recipients, const std::string& Status,
                             const std::string& Reason) {
  if (!ShouldNotifySender(Conn)) return;
  SendNotice(Conn, Recipients, false, Status, Reason);
}

// Policy 1 notifies nobody, 2 only senders in a local domain, and every other value all senders.
bool ShouldNotifySender(TSMTPConnection& Conn) {
  switch (ServerConfig.NotifySenderPolicy) {
    case 1:
      return false;
    case 2:
      return IsLocalDomain(AddressDomain(Conn.MailFrom));
    default:
      return true;
  }
}

// Reason counts only for Result 8. Unknown values give an empty word, which leaves two blanks in a
// row in the line of FormatSessionResult.
std::string SessionOutcomeWord(uint8_t Result, uint8_t Reason) {
  switch (Result) {
    case 0:
      return "OK";
    case 1:
      return "ERROR";
    case 2:
      return "TOO-DATA";
    case 3:
      return "CONTENT-FILTER";
    case 4:
      return "ANTI-VIRUS";
    case 5:
    case 6:
      return "FILTER";
    case 7:
      return "SPAM";
    case 8:
      switch (Reason) {
        case 0:
        case 1:
          return "OK";
        case 2:
          return "INCOMPLETE-SESSION";
        case 3:
          return "ERROR";
        case 4:
          return "TIMEOUT";
        default:
          return std::string();
      }
    default:
      return std::string();
  }
}

void FormatSessionResult(TSMTPConnection& Conn, uint8_t Result, uint8_t Reason, platform::TDateTime Time,
                         TShortString& Line) {
  TShortString Sender, Recipient;
  std::string First;
  GetListItem(Conn.Recipients, 0, First);
  AddressOrNull(Conn.MailFrom, Sender);
  AddressOrNull(First, Recipient);
  int Hour = 0, Min = 0, Sec = 0, MSec = 0;
  platform::DecodeTime(Time, Hour, Min, Sec, MSec);
  char Clock[16];
  std::snprintf(Clock, sizeof Clock, "%02d:%02d:%02d", Hour % 100, Min, Sec);
  // Only the first recipient is named; the count follows it. The session id stands last, so the
  // cut to 255 reaches it first.
  Line = Cut("*** " + Sender + " " + Recipient + " " + std::to_string(Conn.RecipientCount) + " " +
                 std::to_string(Conn.Size) + " " + Clock + " " + SessionOutcomeWord(Result, Reason) + " " +
                 Conn.SessionID,
             255);
}

// Hands CleanInfectedMessage a list of one hand-made item. An empty AttachmentName selects every
// named attachment; an empty Pattern removes the parts instead of renaming them.
bool StripAttachment(const TShortString& FileName, const TShortString& AttachmentName, const TShortString& Pattern) {
  // The destructor frees the item on every way out, an exception included.
  struct TItems : TObjectCollection {
    ~TItems() override { FreeAll(); }
  } Items;
  auto* Item = new TAttachmentObject();
  Item->Name = AttachmentName;
  Item->Path = FileName;
  Item->SourceFile = FileName;
  // Kind 0 with Status 2 presents the item as a named attachment that may be removed, though no
  // scan has run.
  Item->Kind = 0;
  Item->Status = 2;
  Item->Size = 0;
  Items.Add(Item);
  const bool Result = CoreServicesUnit::CleanInfectedMessage(Items, true, AttachmentName.empty(), Pattern);
  return Result;
}

}  // namespace qz
