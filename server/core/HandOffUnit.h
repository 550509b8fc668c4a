// Changes to a message file in delivery and the hand-off of a message to a
// new list of recipients.
//
// The header editors never change a file in place: each writes a new copy
// under a unique ".tmp" name in the delivery's temporary folder
// (DeliveryTempFolder; the folder is made when missing) and, on success,
// points FileName at it, deleting the old file
// (with mailbox-size accounting) when asked. A header name is passed with its
// colon and blank ("Subject: "). Edits see the whole header block: a set or a
// delete takes every occurrence of the header (a sender cannot keep a second
// copy past a filter), masks match header names without letter case, and a
// block larger than the readers' limits (0xFFFF bytes or 2048 lines) is
// refused, never cut into body: the caller refuses such a message. A CR or LF
// in a value that does not start a continuation line becomes a blank. The
// new copy (and the ".part" file it is written through) is announced to the
// calling thread's delivery transaction (NoteDeliveryWorkFile), whose
// recovery removes what a killed delivery left.
//
// The routines take no locks: the file and the record belong to the calling
// delivery.
#pragma once

#include <cstdint>
#include <string>

#include "base/StringUnit.h"
#include "server/core/DomainUnit.h"

namespace qz {

struct TSMTPConnection;

enum class THeaderEdit : uint8_t {
  Done,            // FileName names the new copy
  Failed,          // the copy could not be made; FileName and the file stay
  HeaderTooLarge,  // the header block exceeds the limits; nothing changed
};

// Sets Header to Value: every occurrence goes and the new line takes the
// first one's place; a missing header is added at the end of the block when
// AddIfMissing.
THeaderEdit SetMessageHeader(TShortString& FileName, const std::string& Header, const std::string& Value,
                             bool DeleteOld, bool AddIfMissing = true);
// Removes every header called Header or, with ByMask, every header whose
// name + ":" matches the mask (any letter case).
THeaderEdit DeleteMessageHeader(TShortString& FileName, const std::string& Header, bool DeleteOld, bool ByMask);
// Adds the line Header + Value (blanks, TAB, CR and LF trimmed from Value)
// after the last header line.
THeaderEdit AppendMessageHeader(TShortString& FileName, const std::string& Header, const std::string& Value,
                                bool DeleteOld);

// Whether the header block of the message file FileName fits the readers'
// limits (0xFFFF bytes, 2048 lines); True for a file that cannot be read.
bool MessageHeaderBlockFits(const std::string& FileName);

// Replaces Conn's recipients by the addresses of the ";"-list List (items
// untrimmed, each reduced to its address in angle brackets; blank items and
// "<>" skipped):
// EnvID, Ret, KeepFile, Recipients, Attributes and RecipientCount are cleared
// first, State becomes csReady. An item holding CR, LF or NUL is dropped and
// logged. With Divert an address holding "xmpp:" goes to the instant-message
// gateway and one holding "sms:" to the text-message gateway instead of the
// list. Nothing is cut at 255.
void SetRecipients(TSMTPConnection& Conn, const std::string& List, bool Divert);
// SetRecipients with Divert, then delivery of the message (DeleteFile: the
// file goes afterwards; the record is reset; NoQueue passed on); the
// delivery's result.
bool SendToRecipients(TSMTPConnection& Conn, const std::string& List, bool DeleteFile, bool NoQueue);

// Whether the domain has a redirect account and Alias is a whole item of its
// ";"-list of redirected aliases (any letter case).
bool IsRedirectAlias(const TDomainConfig& Config, const TShortString& Alias);
// Whether Address holds "sms:" anywhere.
bool IsSMSAddress(const std::string& Address);

}  // namespace qz
