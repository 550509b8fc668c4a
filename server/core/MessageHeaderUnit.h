// The header block of a message the server writes itself (notices, replies,
// reports): the trace header, Date, From, To, and optionally Subject,
// Message-Id and the content headers of UTF-8 plain text. The caller writes
// the empty line and the body after it.
//
// From, To and Subject are single header lines: a CR, LF or NUL in them
// becomes a blank before the value is encoded, so no text handed in can start
// a header of its own. Message-Ids are "<" + the local DOS date-time of now in
// decimal + "." + a process-wide counter + "@" + ServerConfig.HostName + ">";
// the counter is raised under global lock 0, so two ids of one process never
// repeat even within the two seconds one date-time lasts.
#pragma once

#include <optional>
#include <string>

#include "base/StringUnit.h"
#include "platform/rtl/SysUtils.h"

namespace qz {

class TCustomWinSocket;

// Appends the header block to Out, each line ended by CR LF: the trace header
// of Socket (nil: made by the server) for To; "Date: " with Date (a local
// date-time; the current time when none is given), with its zone;
// "From: " and "To: " with 8-bit display names encoded; unless NoSubject
// "Subject: " (one UTF-8 encoded word when 8-bit); unless NoMessageId a
// "Message-Id: "; with AddContentType the text/plain UTF-8 8-bit lines.
void WriteMessageHeaders(std::string& Out, const TShortString& From, const TShortString& To,
                         const TShortString& Subject, TCustomWinSocket* Socket, bool NoSubject, bool NoMessageId,
                         bool AddContentType, std::optional<platform::TDateTime> Date = std::nullopt);
// A new Message-Id value with its angle brackets (see above).
std::string NewMessageId();
// How PostmasterAddress cuts its text. The settings hold the title and the
// name as short strings of 31 characters, within which the cuts never take
// anything; the forms differ for longer values only.
enum class TPostmasterCut {
  Stored,  // title and blank within 32, with "<" and the name within 64, the whole within 255
  None,    // nothing: the values joined whole
};
// The sender of the server's own notices: ServerConfig.PostmasterTitle and a
// blank, "<" + ServerConfig.PostmasterName, "@" + the primary local domain +
// ">", cut as Cut says (the virus report takes None, every other notice
// Stored; the domain table keeps names of at most 94 characters, so the
// whole never reaches 255 and the notices that never cut it read the same).
std::string PostmasterAddress(TPostmasterCut Cut = TPostmasterCut::Stored);

}  // namespace qz
