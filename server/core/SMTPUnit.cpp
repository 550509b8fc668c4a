/*
 * Looks after the record of one message on its way through delivery: converts it to and from the
 * fixed queue image, gives it ids and a trace header, and derives or empties records. Verdicts set
 * per recipient gather in Attributes until ApplyRecipientActions folds them into the message
 * fields, which StoreSMTPImage can then save. BuildReceivedHeader and DeriveConnection both draw
 * ids from NewSessionID, whose last-issued time is the one state shared between threads and is
 * touched under the global lock.
 */
#include "server/core/SMTPUnit.h"

#include <algorithm>
#include <limits>

#include "base/DateUnit.h"
#include "base/FileUnit.h"
#include "base/GlobalLockUnit.h"
#include "base/MimeMessageUnit.h"
#include "base/MimeUnit.h"
#include "base/ServerConfigUnit.h"
#include "base/ServerRuntimeUnit.h"
#include "base/SocketsUnit.h"
#include "base/SystemUnit.h"
#include "platform/win/Clock.h"
#include "server/core/CoreServicesUnit.h"

namespace qz {
namespace {

// ---- session ids ----
// The second (date and time down to seconds) and millisecond part of the
// last id issued; under global lock 0.
uint64_t LastIdSecond = 0;
// Together with a zero second, which matches no real date, this lets the first id use its clock
// reading unraised.
int32_t LastIdMillisecond = -1;

// Packs the time into one decimal number, two digits for each part after the year, so month 3 and
// day 7 append 0307. Equal keys therefore mean the same second of the same day.
uint64_t SecondKey(const platform::SYSTEMTIME& T) {
  uint64_t Key = T.wYear;
  for (uint32_t Part : {uint32_t{T.wMonth}, uint32_t{T.wDay}, uint32_t{T.wHour}, uint32_t{T.wMinute},
                        uint32_t{T.wSecond}})
    Key = Key * 100 + Part;
  return Key;
}

// ---- trace header ----
bool IsControl(char C) {
  // Where plain char is signed, bytes from 0x80 up would be negative and count as controls; the
  // cast lets UTF-8 text through unchanged.
  const auto B = static_cast<unsigned char>(C);
  return B < 0x20 || B == 0x7F;
}

// Text with every control byte (CR and LF among them) made "?".
std::string ControlsToQuestionMarks(std::string Text) {
  std::replace_if(Text.begin(), Text.end(), IsControl, '?');
  return Text;
}

// A reverse name fit for the trace header: a host name or an address text.
bool IsTraceName(const std::string& Name) {
  if (Name.empty()) return false;
  // Explicit ASCII ranges keep the test independent of the locale, and the colon admits IPv6 text.
  // A blank, bracket or parenthesis fails the whole name, since it could be mistaken for the
  // header's own "(name [address])" punctuation.
  return std::all_of(Name.begin(), Name.end(), [](char C) {
    return (C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') || (C >= '0' && C <= '9') || C == '-' || C == '.' ||
           C == '_' || C == ':';
  });
}

std::string Cut(const std::string& Text, size_t Max) { return Text.size() > Max ? Text.substr(0, Max) : Text; }

// ---- attributes ----
bool IsNumericKind(uint8_t Kind) { return Kind == raAction || Kind == raFlags || Kind == raSpamBits; }
bool IsTextKind(uint8_t Kind) { return Kind == raNotify || Kind == raFolder || Kind == raHeaderEdits; }

// The value cut to the width of its kind.
int32_t CutToKind(uint8_t Kind, int32_t Value) {
  // Keeps the low bits: 257 becomes action 1, and 256 becomes 0, which SetRecipientAttribute then
  // treats as an empty value.
  if (Kind == raAction) return static_cast<uint8_t>(Value);
  if (Kind == raSpamBits) return static_cast<uint16_t>(Value);
  return Value;
}

// Call only after IsTextKind has accepted Kind, because whatever is neither raNotify nor raFolder
// ends up at HeaderEdits.
std::string& TextOf(TSMTPAttribute& A, uint8_t Kind) {
  return Kind == raNotify ? A.Notify : Kind == raFolder ? A.Folder : A.HeaderEdits;
}
const std::string& TextOf(const TSMTPAttribute& A, uint8_t Kind) {
  return Kind == raNotify ? A.Notify : Kind == raFolder ? A.Folder : A.HeaderEdits;
}

// Index lies in the array, or the array was grown to hold it.
bool SlotFor(TSMTPConnection& Conn, int32_t Index, bool Grow) {
  // Must precede the cast below, which would turn a negative index into a huge size.
  if (Index < 0) return false;
  const auto Wanted = static_cast<size_t>(Index) + 1;
  if (Wanted <= Conn.Attributes.size()) return true;
  if (!Grow) return false;
  // May move the whole array, so a reference to a slot has to be taken after this call, as both
  // setters do.
  Conn.Attributes.resize(Wanted);
  return true;
}

bool InArray(const TSMTPConnection& Conn, int32_t Index) {
  return Index >= 0 && static_cast<size_t>(Index) < Conn.Attributes.size();
}

}  // namespace

// ---- the stored image ------------------------------------------------------------------

void StoreSMTPImage(const TSMTPConnection& Conn, TSMTPImage& Image) {
  namespace F = SMTPImageField;
  // Clearing first removes what the caller's image held in the gaps no field covers, such as
  // record byte 1161 between Trusted and the account.
  Image.Clear();
  Image.Set(F::HeloName, Conn.HeloName);
  Image.Set(F::MailFrom, Conn.MailFrom);
  Image.Set(F::Authenticated, Conn.Authenticated);
  Image.Set(F::Secure, Conn.Secure);
  Image.Set(F::HasSenderAccount, Conn.HasSenderAccount);
  Image.Set(F::SenderDomainLocal, Conn.SenderDomainLocal);
  Image.Set(F::Trusted, Conn.Trusted);
  uint8_t* Account = Image.Bytes.data() + F::SenderAccount;
  std::copy(Conn.SenderAccount.Bytes.begin(), Conn.SenderAccount.Bytes.end(), Account);
  // Blanks the password in the image alone; Conn keeps its own. The offset belongs to the layout
  // of a user record, so accounts of other types stay as copied. The extra byte in the count is
  // the length byte in front of the text.
  if (Conn.SenderAccount.Get(AccountField::AccountType) == atUser) {
    constexpr TStringField Password = AccountField::User::Password;
    std::fill_n(Account + Password.Offset, Password.Max + 1, uint8_t{0});
  }
  Image.Set(F::Size, Conn.Size);
  Image.Set(F::ESMTP, Conn.ESMTP);
  Image.Set(F::Deleted, Conn.Deleted);
  Image.Set(F::UseHost, Conn.UseHost);
  Image.Set(F::QueueFlags, Conn.QueueFlags);
  Image.Set(F::SessionID, Conn.SessionID);
  Image.Set(F::SpamBypassed, Conn.SpamBypassed);
  Image.Set(F::IsSpam, Conn.IsSpam);
  // The image has signed integers only, so the unsigned value passes through a cast that
  // LoadSMTPImage reverses; values above 0x7FFFFFFF survive the round trip.
  Image.Set(F::BayesProbability, static_cast<int32_t>(Conn.BayesProbability));
  Image.Set(F::SpamScore, Conn.SpamScore);
  Image.Set(F::SpamDetails, static_cast<int32_t>(Conn.SpamDetails));
  Image.Set(F::SpamReasons, Conn.SpamReasons);
  Image.Set(F::SpamBypass, Conn.SpamBypass);
  Image.Set(F::SpamAction, Conn.SpamAction);
  Image.Set(F::TrackDeadAddresses, Conn.TrackDeadAddresses);
  Image.Set(F::DeadAddressFile, Conn.DeadAddressFile);
  Image.Set(F::RecipientCount, Conn.RecipientCount);
  Image.Set(F::Depth, Conn.Depth);
  Image.Set(F::SourceSessionID, Conn.SourceSessionID);
  Image.Set(F::SenderAccountAddress, Conn.SenderAccountAddress);
  Image.Set(F::SpamAssassinScore, Conn.SpamAssassinScore);
}

// Mirrors StoreSMTPImage field by field, so a new stored field needs a line in both and an offset
// of its own. A user account comes back with an empty password.
void LoadSMTPImage(const TSMTPImage& Image, TSMTPConnection& Conn) {
  namespace F = SMTPImageField;
  Conn.HeloName = Image.Get(F::HeloName);
  Conn.MailFrom = Image.Get(F::MailFrom);
  Conn.Authenticated = Image.Get(F::Authenticated);
  Conn.Secure = Image.Get(F::Secure);
  Conn.HasSenderAccount = Image.Get(F::HasSenderAccount);
  Conn.SenderDomainLocal = Image.Get(F::SenderDomainLocal);
  Conn.Trusted = Image.Get(F::Trusted);
  const uint8_t* Account = Image.Bytes.data() + F::SenderAccount;
  std::copy_n(Account, AccountRecordSize, Conn.SenderAccount.Bytes.begin());
  Conn.Size = Image.Get(F::Size);
  Conn.ESMTP = Image.Get(F::ESMTP);
  Conn.Deleted = Image.Get(F::Deleted);
  Conn.UseHost = Image.Get(F::UseHost);
  Conn.QueueFlags = Image.Get(F::QueueFlags);
  Conn.SessionID = Image.Get(F::SessionID);
  Conn.SpamBypassed = Image.Get(F::SpamBypassed);
  Conn.IsSpam = Image.Get(F::IsSpam);
  Conn.BayesProbability = static_cast<uint32_t>(Image.Get(F::BayesProbability));
  Conn.SpamScore = Image.Get(F::SpamScore);
  Conn.SpamDetails = static_cast<uint32_t>(Image.Get(F::SpamDetails));
  Conn.SpamReasons = Image.Get(F::SpamReasons);
  Conn.SpamBypass = Image.Get(F::SpamBypass);
  Conn.SpamAction = Image.Get(F::SpamAction);
  Conn.TrackDeadAddresses = Image.Get(F::TrackDeadAddresses);
  Conn.DeadAddressFile = Image.Get(F::DeadAddressFile);
  Conn.RecipientCount = Image.Get(F::RecipientCount);
  Conn.Depth = Image.Get(F::Depth);
  Conn.SourceSessionID = Image.Get(F::SourceSessionID);
  Conn.SenderAccountAddress = Image.Get(F::SenderAccountAddress);
  Conn.SpamAssassinScore = Image.Get(F::SpamAssassinScore);
}

// ---- ids and trace header ----------------------------------------------------------------

void NewSessionID(TShortString& Id) {
  platform::SYSTEMTIME T;
  platform::GetSystemTime(T);
  int32_t Millisecond = T.wMilliseconds;
  {
    TGlobalLockGuard Guard(lkGeneral);
    const uint64_t Second = SecondKey(T);
    // Within one second every id gets a millisecond part above the last one,
    // however the clock stands: equal readings, and readings below an
    // earlier raised value, would otherwise repeat an id.
    if (Second == LastIdSecond && Millisecond <= LastIdMillisecond) Millisecond = LastIdMillisecond + 1;
    // Stores the raised value, not the clock reading, so a third call in the same millisecond
    // rises above the second: readings 7, 7, 7 give 7, 8, 9.
    LastIdSecond = Second;
    LastIdMillisecond = Millisecond;
  }
  Id.clear();
  Id += static_cast<char>('A' + (T.wYear + T.wDay) % 26);
  // The remainder wraps the sum into the alphabet: month 9 and hour 20 give 29, then 3, the letter
  // D.
  Id += static_cast<char>('A' + (T.wMonth + T.wHour) % 26);
  Id += static_cast<char>('A' + (T.wDay + T.wMinute) % 26);
  // Millisecond 7 at second 42 gives 742, padded to 00742; a part raised to 1000 gives 100042. The
  // seconds always keep the last two digits. The 64-bit product leaves room for raised parts.
  std::string Digits = std::to_string(static_cast<int64_t>(Millisecond) * 100 + T.wSecond);
  if (Digits.size() < 5) Digits.insert(0, 5 - Digits.size(), '0');
  Id += Digits;
}

// An id issued afterwards in the same second may repeat an earlier one, because nothing is left to
// compare with.
void ResetSessionIDs() {
  TGlobalLockGuard Guard(lkGeneral);
  LastIdSecond = 0;
  LastIdMillisecond = -1;
}

void BuildReceivedHeader(TCustomWinSocket* Socket, const TShortString& HeloName, const TShortString& Recipient,
                         TSMTPConnection* Conn, std::string& Header) {
  const std::string Helo = ControlsToQuestionMarks(HeloName);
  std::string From;
  TShortString Banner;
  // An exception from the socket or a lookup must not cost the message its header. What was
  // gathered before it is kept: a failing local address leaves From intact and the banner empty.
  try {
    if (Socket != nullptr) {
      // With the address hidden, neither the remote address nor its reverse name is even asked
      // for; the HELO name stands alone, and an empty one falls back to HostName below.
      if (ServerConfig.ReceivedHideIP) {
        From = Cut(Helo, 127);
      } else {
        std::string IP;
        Socket->GetRemoteAddress(IP);
        std::string Name;
        if (ServerConfig.ReceivedReverseDNS) {
          TShortString Reverse;
          if (CoreServicesUnit::GetReverseDNSName(IP, Reverse, 127) && IsTraceName(Reverse))
            Name = Cut(Reverse, 127) + " ";
        }
        From = "(" + Name + "[" + ControlsToQuestionMarks(IP) + "])";
      }
      std::string Local;
      Socket->GetLocalAddress(Local);
      GetBannerForIP(Local, Banner);
    } else {
      GetBannerForIP("", Banner);
    }
  } catch (...) {
  }
  if (!From.empty() && !Helo.empty() && !ServerConfig.ReceivedHideIP) From = Helo + " " + From;
  if (From.empty()) From = ServerConfig.HostName;
  // The pieces taken from the session were filtered above; this pass also covers HostName when it
  // had to stand in.
  From = ControlsToQuestionMarks(Cut(From, 127));

  TShortString Id;
  // An id is drawn even without Conn, as the header needs one; with Conn it replaces the session
  // id held so far.
  NewSessionID(Id);
  std::string Protocol = "SMTP";
  if (Conn != nullptr) {
    // Authentication outranks ESMTP, so an authenticated ESMTP session over a secure link reads
    // "ASMTP (SSL)".
    Protocol = Conn->Authenticated ? "ASMTP" : Conn->ESMTP ? "ESMTP" : "SMTP";
    if (Conn->Secure) Protocol += " (SSL)";
    Conn->SessionID = Id;
  }
  const std::string By = ControlsToQuestionMarks(ServerConfig.HostName + " (" + Banner + ")");
  Header = "Received: from " + From + "\r\n        by " + By + " with " + Protocol + " id " + Id;
  if (Conn != nullptr && ServerConfig.AddReturnPath)
    Header = "Return-Path: " + ControlsToQuestionMarks(ExtractAddress(Conn->MailFrom, false, false, false)) +
             "\r\n" + Header;
  const std::string Date = RFC822DateNow(false, false);
  // A semicolon anywhere marks a list, even behind a single address. The "for" clause is then
  // dropped and the semicolon before the date follows the id directly.
  if (!Recipient.empty() && Recipient.find(';') == std::string::npos)
    Header += "\r\n        for " + ControlsToQuestionMarks(ExtractAddress(Recipient, false, false, false)) + "; " +
              Date + "\r\n";
  else
    Header += ";\r\n        " + Date + "\r\n";
}

// ---- recipient attributes ----------------------------------------------------------------

void SetRecipientAttribute(TSMTPConnection& Conn, int32_t Index, uint8_t Kind, int32_t Value) {
  if (!IsNumericKind(Kind)) return;
  Value = CutToKind(Kind, Value);
  // A missing slot already reads as zero, so a zero action or zero flags need no growth. Spam bits
  // grow the array even when zero, which counts towards the size ApplyRecipientActions compares.
  if (!SlotFor(Conn, Index, Value != 0 || Kind == raSpamBits)) return;
  TSMTPAttribute& A = Conn.Attributes[static_cast<size_t>(Index)];
  if (Kind == raAction)
    A.Action = static_cast<uint8_t>(Value);
  else if (Kind == raFlags)
    A.Flags = Value;
  else
    A.SpamBits = static_cast<uint16_t>(Value);
}

void SetRecipientAttribute(TSMTPConnection& Conn, int32_t Index, uint8_t Kind, const std::string& Value) {
  if (!IsTextKind(Kind)) return;
  // An empty text does not grow the array, but it still erases the value of a slot that exists.
  if (!SlotFor(Conn, Index, !Value.empty())) return;
  TextOf(Conn.Attributes[static_cast<size_t>(Index)], Kind) = Value;
}

bool GetRecipientAttribute(const TSMTPConnection& Conn, int32_t Index, uint8_t Kind, int32_t& Value) {
  Value = 0;
  if (!IsNumericKind(Kind) || !InArray(Conn, Index)) return false;
  const TSMTPAttribute& A = Conn.Attributes[static_cast<size_t>(Index)];
  Value = Kind == raAction ? A.Action : Kind == raFlags ? A.Flags : A.SpamBits;
  return true;
}

bool GetRecipientAttribute(const TSMTPConnection& Conn, int32_t Index, uint8_t Kind, std::string& Value) {
  Value.clear();
  if (!IsTextKind(Kind) || !InArray(Conn, Index)) return false;
  Value = TextOf(Conn.Attributes[static_cast<size_t>(Index)], Kind);
  return true;
}

// The slot itself stays, so the array keeps its length. A cleared action makes
// ApplyRecipientActions find no common verdict.
void ClearRecipientAttribute(TSMTPConnection& Conn, int32_t Index, uint8_t Kind) {
  if (!InArray(Conn, Index)) return;
  TSMTPAttribute& A = Conn.Attributes[static_cast<size_t>(Index)];
  switch (Kind) {
    case raAction: A.Action = 0; break;
    case raFlags: A.Flags = 0; break;
    case raSpamBits: A.SpamBits = 0; break;
    case raNotify:
    case raFolder:
    case raHeaderEdits: TextOf(A, Kind).clear(); break;
    default: break;
  }
}

void ApplyRecipientActions(TSMTPConnection& Conn) {
  const TSMTPAttributes& All = Conn.Attributes;
  // A shorter array means some recipient has no verdict, so nothing may be decided for the whole
  // message. Testing the first action for zero is enough, as the loop demands that the others
  // equal it.
  if (All.empty() || All.size() != Conn.RecipientCount || All[0].Action == 0) return;
  const uint8_t Action = All[0].Action;
  // All ones is the neutral start for AND: slots with 6 and 3 leave 2, the reasons common to all
  // recipients.
  uint16_t Bits = 0xFFFF;
  for (const TSMTPAttribute& A : All) {
    // Leaves before Conn has been touched, so differing verdicts stay a matter of the single
    // recipients.
    if (A.Action != Action) return;
    Bits &= A.SpamBits;
  }
  switch (Action) {
    case 1:
      Conn.Deleted = true;
      Conn.SpamAction = 3;
      Conn.SpamReasons |= Bits;
      break;
    case 2:
      Conn.IsSpam = true;
      Conn.SpamAction = 1;
      Conn.SpamReasons |= Bits;
      break;
    // Overrides an earlier spam verdict and ignores the collected bits; reasons already in
    // SpamReasons remain, with 0x200 added.
    case 3:
      Conn.SpamBypassed = true;
      Conn.IsSpam = false;
      Conn.SpamAction = 0;
      Conn.SpamReasons |= 0x200;
      Conn.SpamBypass |= 2;
      break;
    // Unlike action 1, this leaves SpamAction at whatever it was before.
    case 4:
      Conn.Deleted = true;
      Conn.SpamReasons |= Bits;
      break;
    default: break;
  }
}

// ---- envelope and session -------------------------------------------------------------------

void GetHeaderOrEnvelope(const TSMTPConnection& Conn, const TShortString& Header, std::string& Value) {
  // The match is exact, blank and letter case included; "from: " would be looked up in the message
  // file instead of the envelope.
  if (Header == "From: ")
    Value = Conn.MailFrom;
  else if (Header == "To: ")
    Value = GetToken(Conn.Recipients, Conn.CurrentRecipient, ';');
  else
    Value = GetFileHeader(Conn.FileName, Header);
}

void GetRemoteIP(const TSMTPConnection& Conn, TShortString& IP) {
  IP.clear();
  try {
    if (Conn.Socket != nullptr) {
      std::string Address;
      Conn.Socket->GetRemoteAddress(Address);
      IP = Address;
    } else {
      IP = Conn.RemoteIP;
    }
  } catch (...) {
    IP.clear();
  }
}

void AddSpamScore(TSMTPConnection& Conn, int32_t Points) {
  // The sum is formed in 64 bits because signed 32-bit overflow is undefined: 2147483600 plus 100
  // ends at 2147483647.
  const int64_t Sum = int64_t{Conn.SpamScore} + Points;
  Conn.SpamScore = static_cast<int32_t>(
      std::clamp<int64_t>(Sum, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

void DeriveConnection(const TSMTPConnection& Origin, TSMTPConnection& New, TDerivedKind Kind) {
  // Origin may be New itself: take what is inherited first.
  const uint16_t Depth = Origin.Depth;
  const bool AntivirusCopy = Origin.AntivirusCopy;
  const bool OwnSession = Kind == TDerivedKind::PassOn || Kind == TDerivedKind::Report;
  const TShortString SessionID = OwnSession ? Origin.SessionID : TShortString();
  const bool WithPath = Kind == TDerivedKind::PassOn || Kind == TDerivedKind::Onward;
  std::string DeliveryPath = WithPath ? Origin.DeliveryPath : std::string();
  // Replacing the whole record returns each field to its default, so a field added to
  // TSMTPConnection is not inherited unless it is saved above and put back below.
  New = TSMTPConnection();
  New.Depth = Depth;
  New.AntivirusCopy = AntivirusCopy;
  New.DeliveryPath = std::move(DeliveryPath);
  if (SessionID.empty())
    NewSessionID(New.SessionID);
  else
    New.SessionID = SessionID;
}

// Touches the file only in state csReceived; a record in csReady merely forgets the name.
void ResetConnection(TSMTPConnection& Conn, bool RecipientsOnly) {
  // A record without a file has nothing to dispose of: its ".dat" name
  // would fall in the working folder.
  if (!RecipientsOnly && Conn.State == csReceived && !Conn.FileName.empty()) {
    // Has to happen before the clearing below, since the ".dat" text is built from RecipientCount
    // and Recipients.
    if (Conn.KeepFile)
      SaveFileText(std::to_string(Conn.RecipientCount) + "\r\n" + Conn.Recipients + "\r\n", Conn.FileName + ".dat",
                   false, false, false);
    else
      DeleteFileU(Conn.FileName, false);
  }
  Conn.AuxList.clear();
  Conn.Recipients.clear();
  Conn.Attributes.clear();
  // RecipientCount keeps its value on this path although the lists are now empty.
  if (RecipientsOnly) return;

  // Fields are emptied one by one because session data must survive, so a new message field needs
  // its own line here or it leaks into the next message on this record.
  Conn.State = csEmpty;
  Conn.FileName.clear();
  Conn.MailFrom.clear();
  Conn.HasEnvelopeLines = 0;
  Conn.RecipientCount = 0;
  Conn.EnvID.clear();
  Conn.KeepFile = false;
  Conn.Ret.clear();
  Conn.SessionID.clear();
  Conn.SourceSessionID.clear();
  Conn.Size = 0;
  Conn.Depth = 0;
  Conn.DeliveryPath.clear();
  Conn.OutgoingArchived = false;
  Conn.AntivirusCopy = false;
  Conn.DeliveryRetry = false;
  Conn.SenderDomainLocal = false;
  Conn.SenderAccountAddress.clear();
  Conn.HasSenderAccount = false;
  Conn.UseHost = false;
  Conn.QueueFlags = 0;
  Conn.ESMTP = false;
  Conn.DeadAddressFile.clear();
  Conn.TrackDeadAddresses = false;
  Conn.IsSpam = false;
  Conn.SpamAction = 0;
  Conn.SpamBypassed = false;
  Conn.Deleted = false;
  Conn.SpamReasons = 0;
  Conn.SpamScore = 0;
  Conn.SpamAssassinScore = 0;
  Conn.BayesProbability = 0;
  Conn.SpamDetails = 0;
  Conn.SpamBypass = 0;
  Conn.Secure = false;
  Conn.AVFlags = 0;
  // Only the pointer is dropped; the list belongs to the delivery run.
  Conn.DeliveredList = nullptr;
}

bool ListContainsOrAdd(const TShortString& Address, std::string* List) {
  if (List == nullptr) return false;
  // Separators on both sides stop an address from matching inside a longer one. Adding x and then
  // y leaves ";x;;y;".
  const std::string Item = ";" + Address + ";";
  if (List->find(Item) != std::string::npos) return true;
  *List += Item;
  return false;
}

}  // namespace qz
