// One message in delivery: TSMTPConnection carries the message file, the
// envelope (sender, ";"-list of recipients, DSN parameters), the attributes
// rules and filters set per recipient (TSMTPAttributes), what is known of the
// session that brought the message, the sender's account record and the
// antispam and antivirus results. Every stage of delivery takes it by
// reference; one thread owns a record at a time.
//
// The fields from HeloName to SpamAssassinScore are stored in the envelope
// of the incoming queue as a fixed image of 3731 bytes (TSMTPImage, the
// record bytes 835 to 4565): fields at fixed offsets, integers little-endian,
// short strings as a length byte and their room, reserved bytes zero.
// StoreSMTPImage and LoadSMTPImage move the fields between the record and
// the image one by one.
//
// The routines here report nothing but their results; none raises. Session
// ids come from the UTC system clock; the last id's time is process-wide and
// kept under global lock 0.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/PackedRecord.h"
#include "base/StringUnit.h"
#include "server/core/AccountUnit.h"

namespace qz {

class TCustomWinSocket;

// One recipient's attributes; all-empty when never set.
struct TSMTPAttribute {
  // Rule verdict: 0 none, 1 and 4 do not deliver to this recipient, 2 spam,
  // 3 accept (spam check overridden).
  uint8_t Action = 0;
  // Delivery flags: 1 S/MIME-encrypt for the recipient; 2 set the priority
  // header, whose value is (Flags >> 2) & 7; 0x20 message flags present,
  // (Flags >> 6) & 0x3FF the flags of the stored copy.
  int32_t Flags = 0;
  std::string Notify;       // the recipient's DSN NOTIFY value as the client sent it
  std::string Folder;       // target folder inside the recipient's mailbox
  std::string HeaderEdits;  // header edit lines applied before storing
  uint16_t SpamBits = 0;    // ORed into SpamReasons when all recipients share the action
};
// Indexed like the recipients; may be shorter than the list (a missing slot
// reads as all-empty).
using TSMTPAttributes = std::vector<TSMTPAttribute>;

// Attribute kinds of SetRecipientAttribute and its companions.
constexpr uint8_t raAction = 0;       // uint8_t
constexpr uint8_t raFlags = 1;        // int32_t
constexpr uint8_t raNotify = 2;       // string
constexpr uint8_t raFolder = 3;       // string
constexpr uint8_t raHeaderEdits = 4;  // string
constexpr uint8_t raSpamBits = 5;     // uint16_t

// Values of TSMTPConnection::State.
constexpr uint8_t csEmpty = 0;
constexpr uint8_t csReceived = 3;  // the file still belongs to the receiving session
constexpr uint8_t csReady = 4;     // recipients set: ready for delivery

struct TSMTPConnection {
  TShortString FileName;          // full path of the message file (255)
  uint8_t State = csEmpty;
  uint32_t HasEnvelopeLines = 0;  // the file starts with queue envelope lines
  uint8_t AVFlags = 0;            // antivirus bits: 1 scanned, 2 infected, 4 a finding, 8 clean
  TShortString VirusName;         // (63)
  uint16_t CurrentRecipient = 0;  // index of the recipient being delivered
  TShortString PendingRecipient;  // (127) used instead of the current recipient when a caller asks
  bool ListPostCheck = false;     // a members-only list checks the sender first
  TShortString RemoteIP;          // (63) peer address when Socket is nil
  TShortString EnvID;             // (127) DSN ENVID
  TShortString Ret;               // (31) DSN RET, "FULL" or "HDRS"
  bool KeepFile = false;          // reset of a received message keeps the file and writes its ".dat"
  TCustomWinSocket* Socket = nullptr;      // the client connection; not owned
  std::string* DeliveredList = nullptr;    // a delivery run's once-per-address list; not owned
  std::string AuxList;                     // a second ";"-list; only ever cleared
  std::string Recipients;                  // ";"-list of envelope recipients
  TSMTPAttributes Attributes;

  // ---- the stored image ----
  TShortString HeloName;  // (63) HELO/EHLO name; the relay host with UseHost
  TShortString MailFrom;  // (255) envelope sender in angle brackets; "<>" for the null sender
  bool Authenticated = false;
  bool Secure = false;
  bool HasSenderAccount = false;  // SenderAccount holds the local sender's record
  bool SenderDomainLocal = false;
  bool Trusted = false;
  TAccountRecord SenderAccount;
  int32_t Size = 0;
  bool ESMTP = false;
  bool Deleted = false;  // not to be delivered any further
  bool UseHost = false;  // deliver remotely through the host in HeloName
  int32_t QueueFlags = 0;
  TShortString SessionID;  // (31)
  bool SpamBypassed = false;
  bool IsSpam = false;
  uint32_t BayesProbability = 0;  // times 10000
  int32_t SpamScore = 0;          // times 100
  uint32_t SpamDetails = 0;
  uint16_t SpamReasons = 0;
  uint16_t SpamBypass = 0;
  uint16_t SpamAction = 0;  // 0 none, 1 spam, 2 quarantine by score, 3 refuse, 4 quarantine
  bool TrackDeadAddresses = false;
  TShortString DeadAddressFile;  // (127)
  uint16_t RecipientCount = 0;
  uint16_t Depth = 0;                // nesting depth of account dispatch
  // The accounts this delivery passed through (";"-list of keys), the loop
  // guard of forwards; travels with Depth into every derived record, never
  // stored in the image (the incoming queue's envelope has a line for it).
  std::string DeliveryPath;
  // The outgoing archive copy of this message is made by the delivery it
  // was queued from (a forward queued while that delivery walked its
  // recipients): its own delivery makes none. Travels like DeliveryPath.
  bool OutgoingArchived = false;
  // The message is the antivirus copy of an infected message, or was made
  // from one: the queue's antivirus stage lets it pass unscanned, so it is
  // never scanned into a further copy or report. Never stored in the image
  // (the incoming queue's envelope and the list job file have a line for it).
  bool AntivirusCopy = false;
  // The message is the waiting part of a queued message: recipients whose
  // copies could not be stored by its first delivery, which ran the
  // pipeline and made the sender's copies; its delivery makes neither
  // again. Never stored in the image (the incoming queue's envelope has a
  // line for it); not inherited.
  bool DeliveryRetry = false;
  TShortString SourceSessionID;      // (31)
  TShortString SenderAccountAddress;  // (255)
  int32_t SpamAssassinScore = 0;
};

// ---- the stored image -------------------------------------------------------------
// Record byte 835 is image byte 0.
constexpr size_t SMTPImageStart = 835;
constexpr size_t SMTPImageSize = 3731;
using TSMTPImage = TPackedRecord<SMTPImageSize>;

// The fields of the image, at their image offsets.
namespace SMTPImageField {
constexpr size_t At(size_t RecordOffset) { return RecordOffset - SMTPImageStart; }
inline constexpr TStringField HeloName{At(836), 63};
inline constexpr TStringField MailFrom{At(900), 255};
inline constexpr TBoolField Authenticated{At(1156)};
inline constexpr TBoolField Secure{At(1157)};
inline constexpr TBoolField HasSenderAccount{At(1158)};
inline constexpr TBoolField SenderDomainLocal{At(1159)};
inline constexpr TBoolField Trusted{At(1160)};
inline constexpr size_t SenderAccount = At(1162);  // AccountRecordSize bytes
inline constexpr TIntField Size{At(4010)};
inline constexpr TBoolField ESMTP{At(4018)};
inline constexpr TBoolField Deleted{At(4019)};
inline constexpr TBoolField UseHost{At(4020)};
inline constexpr TIntField QueueFlags{At(4021)};
inline constexpr TStringField SessionID{At(4089), 31};
inline constexpr TBoolField SpamBypassed{At(4121)};
inline constexpr TBoolField IsSpam{At(4122)};
inline constexpr TIntField BayesProbability{At(4123)};
inline constexpr TIntField SpamScore{At(4127)};
inline constexpr TIntField SpamDetails{At(4131)};
inline constexpr TWordField SpamReasons{At(4135)};
inline constexpr TWordField SpamBypass{At(4137)};
inline constexpr TWordField SpamAction{At(4139)};
inline constexpr TBoolField TrackDeadAddresses{At(4141)};
inline constexpr TStringField DeadAddressFile{At(4142), 127};
inline constexpr TWordField RecipientCount{At(4270)};
inline constexpr TWordField Depth{At(4272)};
inline constexpr TStringField SourceSessionID{At(4274), 31};
inline constexpr TStringField SenderAccountAddress{At(4306), 255};
inline constexpr TIntField SpamAssassinScore{At(4562)};
}  // namespace SMTPImageField

// Image := the stored fields of Conn; reserved bytes zero, strings cut to
// their room. A user sender's password (account type 0) is written as zeros:
// nothing that reads an envelope back needs it.
void StoreSMTPImage(const TSMTPConnection& Conn, TSMTPImage& Image);
// The stored fields of Conn := those of Image; the other fields stay.
void LoadSMTPImage(const TSMTPImage& Image, TSMTPConnection& Conn);

// ---- ids and trace header -------------------------------------------------------------
// Id := three letters from the UTC date and time, then millisecond * 100 +
// second, at least 5 digits. Within one second the millisecond part always
// rises past that of the last id issued, so ids of one second differ (and the
// digits may grow to 6 or more).
void NewSessionID(TShortString& Id);
// Forgets the last id's time (for tests).
void ResetSessionIDs();

// Header := the "Received:" trace header of a message taken from Socket
// (nil: a message made by the server), with "for <address>" when Recipient
// is one address, ending in the current local date and CR LF; with
// ServerConfig.AddReturnPath and Conn, a "Return-Path:" line before it.
// When Conn is given it also sets Conn->SessionID to the header's id. No CR,
// LF or other control byte of the HELO name, the addresses or the reverse
// name reaches the header: such bytes become "?", and a reverse name that is
// no host name is left out.
void BuildReceivedHeader(TCustomWinSocket* Socket, const TShortString& HeloName, const TShortString& Recipient,
                         TSMTPConnection* Conn, std::string& Header);

// ---- recipient attributes --------------------------------------------------------------
// Stores one attribute of recipient Index: the numeric kinds (raAction,
// raFlags, raSpamBits) take Value cut to their width, the text kinds
// (raNotify, raFolder, raHeaderEdits) a text. Beyond the array, the array
// grows to Index + 1 all-empty slots only for a non-empty value (for
// raSpamBits always). A negative Index, an unknown kind or a value of the
// other sort does nothing.
void SetRecipientAttribute(TSMTPConnection& Conn, int32_t Index, uint8_t Kind, int32_t Value);
void SetRecipientAttribute(TSMTPConnection& Conn, int32_t Index, uint8_t Kind, const std::string& Value);
// Value := the attribute, after being emptied first; False when Index lies
// outside the array, or the kind is unknown or of the other sort.
bool GetRecipientAttribute(const TSMTPConnection& Conn, int32_t Index, uint8_t Kind, int32_t& Value);
bool GetRecipientAttribute(const TSMTPConnection& Conn, int32_t Index, uint8_t Kind, std::string& Value);
// Empties one attribute; nothing when Index lies outside the array.
void ClearRecipientAttribute(TSMTPConnection& Conn, int32_t Index, uint8_t Kind);

// When the array has exactly RecipientCount slots and every slot carries the
// same non-zero action, makes it the message's verdict: 1 deleted and
// refused, 2 spam, 3 accepted (not spam, bypassed), 4 deleted; the AND of
// the slots' SpamBits goes into SpamReasons (for 3: 0x200, and 2 into
// SpamBypass). Otherwise nothing changes.
void ApplyRecipientActions(TSMTPConnection& Conn);

// ---- envelope and session -------------------------------------------------------------
// Value := MailFrom for exactly "From: ", the current recipient for exactly
// "To: ", else the first value of that header in the message file ('' when
// it is missing or the file cannot be read).
void GetHeaderOrEnvelope(const TSMTPConnection& Conn, const TShortString& Header, std::string& Value);
// IP := the socket's remote address, or RemoteIP without a socket; '' when
// the socket cannot tell.
void GetRemoteIP(const TSMTPConnection& Conn, TShortString& IP);
// With RecipientsOnly: empties AuxList, Recipients and Attributes, nothing
// else. Otherwise a received message's file is deleted, or kept with
// KeepFile and its recipients written beside it to FileName + ".dat" (two
// CR LF lines: RecipientCount, Recipients; a failure is ignored; nothing
// for an empty FileName); then the
// lists and every field of the message are emptied. Socket, RemoteIP,
// HeloName, Authenticated, Trusted, SenderAccount, VirusName,
// CurrentRecipient, PendingRecipient and ListPostCheck keep their values.
void ResetConnection(TSMTPConnection& Conn, bool RecipientsOnly);

// ---- derived messages -------------------------------------------------------------
// A message the server makes from one in hand (a copy, forward, route or
// list batch of it, a reply, bounce, notice or report about it) gets a fresh
// record filled by DeriveConnection, so every such message inherits the
// same fields: the nesting Depth (the limit of 32 holds across them), the
// AntivirusCopy mark, and by Kind the session id and the DeliveryPath (the
// loop guard of forwards). The caller sets the rest (file, sender,
// recipients).
enum class TDerivedKind {
  // The message itself passed on: the origin's session id and delivery path.
  PassOn,
  // A new message that travels on from it (a list batch, a rule-made
  // message, a reply): a new session id, the origin's delivery path.
  Onward,
  // A report about it or its antivirus copy (the copy's mark ends its
  // loops): the origin's session id, no delivery path.
  Report,
  // A notice to its sender or an administrator (delivery-status notices,
  // the queue's bounce, challenges, warnings): a new session id, no
  // delivery path: its target may be an account the message itself passed
  // through.
  Notice,
};
// New := a fresh record (all fields empty, whatever New held before) with
// Origin's Depth and AntivirusCopy mark, and the session id and delivery
// path Kind gives; a new session id also where Origin has none.
void DeriveConnection(const TSMTPConnection& Origin, TSMTPConnection& New, TDerivedKind Kind);

// Adds Points to Conn.SpamScore; the sum stops at the ends of the Integer
// range instead of wrapping round.
void AddSpamScore(TSMTPConnection& Conn, int32_t Points);
// False for a nil List. True when ";" + Address + ";" is in *List (letter
// case counting); otherwise appends that text and returns False.
bool ListContainsOrAdd(const TShortString& Address, std::string* List);

}  // namespace qz
