// The outgoing queue: messages for recipients outside the local domains
// become queue files that the sending service (another process) takes.
// Beside it, builders for messages the server writes itself around a
// message in delivery: the copy of that message inside a delivery-status
// report, and a text file copied line by line into a message being written.
//
// A queue file is text lines ended by CR LF, then the message's bytes:
//   "ListFile: " file    with Conn.TrackDeadAddresses (line <= 137)
//   "EnvID: " id         EnvID not empty (line <= 134)
//   "Ret: " value        Ret not empty (line <= 36)
//   "MsgID: " id         SessionID not empty (line <= 38)
//   "OrigMsgID: " id     SourceSessionID not empty (line <= 42)
//   "Host: " host        the relay host of every recipient of the file: a
//                        source route of the first item, else HeloName with
//                        UseHost
//   "Flags: " number     QueueFlags not 0
//   "From: " sender      MailFrom, or its SRS form
//   "To: " item          once per recipient item of the file
// A value that does not fit its line, or holds CR or LF, leaves its line out
// (logged) rather than being cut or splitting the line.
//
// A queue file is made exclusively under a unique ".tm$" name, written,
// flushed to disk and then renamed to its ".tmp" name without replacing a
// file (CommitQueueFile), and the folder is flushed: the sending service
// takes only ".tmp" files, so it sees a file whole or not at all; a crash
// leaves at most a ".tm$" file that nothing takes. Files go into
// OutgoingQueueDir, or into OutgoingRetryDir under a name that carries the
// delivery time when the message asks for deferred delivery.
//
// The copy and the text file are read as text lines (LF or CR LF ends; the
// line ends written are CR LF). Nothing here raises.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "base/StringUnit.h"
#include "platform/rtl/SysUtils.h"

namespace qz {

struct TSMTPConnection;

// Queues Conn's message for the ";"-list Recipients (items as the delivery
// gives them: "<a@b>", "<a@b> NOTIFY=FAILURE", "<@relay:a@b>"). Sender names
// whose statistics count the message ('' = MailFrom). True with nothing
// queued for spam when the antispam settings drop spam to remote
// recipients. False, logged, when OutgoingQueueDir (or, for a deferred
// message, OutgoingRetryDir) is unset or MailFrom holds CR or LF (nothing
// written), or when a file could not be made or written (the others are
// still queued; a recipient holding CR or LF is left out). Wakes the sending
// service and, when set, checks the dial-up trigger.
bool QueueRemoteDelivery(TSMTPConnection& Conn, const std::string& Recipients, const std::string& Sender);
// The most recipients of Domain in one queue file: the number of Domain's
// line in the configuration folder's "smtplimitsexceptions.dat" ("domain:n",
// the first line whose trimmed domain equals Domain exactly; a 0 there does
// not count), else ServerConfig.MaxRecipientsPerFile. 0 and 1 mean one.
int32_t RecipientsPerFile(const std::string& Domain);
// The local date-time of the message's first "Deferred-Delivery: " header
// (an RFC 5322 date; its zone honoured, two- and three-digit years read as
// RFC 5322 says); 0 when absent or not readable.
platform::TDateTime ParseDeferredDelivery(TSMTPConnection& Conn);
// For a source-routed item ("@host:a@b" or "<@host,@h2:a@b> NOTIFY=..."):
// Host := the first host ("#" read as ":", "[" "]" removed), Item := the
// rest as an address in angle brackets (what follows it kept); True. False
// with both unchanged for an item without a route.
bool ExtractRouteHost(std::string& Item, std::string& Host);
// Takes the next item for the file of Domain's first recipient out of List
// (with its ";"): with ServerConfig.GroupByDomain the first item addressed
// to "@" + Domain (exact case), else the first item. Source-routed items and
// items holding CR or LF are never taken (they go in files of their own).
// False, List unchanged, when none is left.
bool TakeNextRecipient(const std::string& Domain, std::string& Item, std::string& List);
// Result := the SRS form of the sender From through the sender's own domain
// (ServerConfig.SRSUseSenderDomain and local) or the primary domain.
void SRSRewriteSender(const std::string& From, std::string& Result);
// Asks the control service to dial (message 0x50A) when Force, when the
// ".tmp" files of both queue folders reach ServerConfig.DialUpThreshold (> 0)
// or, with DialUpOnHeader, when QueueFile's header has a line of
// "dialheader.dat"; True when it asked.
bool TriggerDialUp(const std::string& QueueFile, bool Force);
// Whether a header line of FileName (trimmed, any case) equals a line of the
// configuration folder's "dialheader.dat" (comments removed, trimmed); False
// without that file.
bool DialHeaderMatch(const std::string& FileName);
// Renames the written queue file WorkName (".tm$"; one made by the calling
// thread carries the thread's id before it, which goes too) to the same
// name with ".tmp" without replacing a file: a taken name is replaced by a fresh
// unique one in the same folder (carrying Deferred's date when Deferred is
// not 0). The folder is flushed. QueueName := the name taken. False (the
// work file left) when no name could be taken.
bool CommitQueueFile(const std::string& WorkName, platform::TDateTime Deferred, std::string& QueueName);

// Appends Conn's message and Boundary + "--" to the existing file TargetFile.
// Full (honoured only with ServerConfig.DSNFullMessage) copies the whole
// message; otherwise at most 4096 characters of line text, then an empty line
// pair before the closing line. Copying ends early at a line of "." alone.
// SkipEnvelope passes over the queue envelope up to and including the run of
// "To: " lines. False when TargetFile cannot be opened (nothing written) or
// written whole (both noted as store faults, NoteStoreFault), or the message
// cannot be read (the closing line is still written).
bool AppendMessageCopy(const TShortString& TargetFile, TSMTPConnection& Conn, const TShortString& Boundary,
                       bool Full, bool SkipEnvelope);
// Writes every line of the text file FileName to F, each ended by CR LF:
// with Conn, message variables expanded (CR, LF and NUL of the expanded line
// become blanks); with Charset and 8-bit bytes, converted from UTF-8 to
// Charset; unless Encoding is 2, transfer-encoded with code Encoding; a
// leading "." doubled. Nothing for an empty name or an unreadable file.
void AppendTextFile(const TShortString& FileName, std::ostream& F, TSMTPConnection* Conn, uint8_t Encoding,
                    const std::string& Charset);

}  // namespace qz
