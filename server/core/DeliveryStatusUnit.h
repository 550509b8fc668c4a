// Delivery-status notices (multipart/report; report-type=delivery-status) and
// the small decisions of the delivery path around them.
//
// A report has three parts: a plain-text part, a message/delivery-status part
// (the per-message fields, then one block per reported recipient with
// "Final-Recipient: rfc822; ", "Action: ", "Status: " and, for failures,
// "Last-Attempt-Date: ") and the returned message as message/rfc822. Its
// boundary holds 16 hex digits of a random source besides the time, the
// message's name and the host, so a returned message cannot guess it and
// close a part early. The success notice is written to a temporary file and
// handed to delivery with that file to be deleted; the failure notice of the
// incoming queue writes its own text part and shares the boundary and the
// delivery-status part.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>

#include "base/StringUnit.h"
#include "platform/rtl/SysUtils.h"

namespace qz {

struct TSMTPConnection;

// The random source of report boundaries: 64 random bits a call.
using TReportRandom = uint64_t (*)();
// Installs Source (nullptr: the default, the system's random device).
void SetReportRandom(TReportRandom Source);

// Boundary := local DOS date-time now in decimal + the name of FileName
// (without folder) up to its first "." + "." + 16 hex digits + "." +
// ServerConfig.HostName; bytes that may not stand in a boundary become "-",
// and the whole is cut to 70 characters.
void MakeReportBoundary(const TShortString& FileName, std::string& Boundary);

// Writes the delivery-status part and the head of the returned message to F
// (the open report file ReportFile, positioned after the text part;
// BoundaryLine is "--" + boundary), closes F, then appends the returned
// message and the closing line (AppendMessageCopy; the whole message only
// when Conn.Ret is not "HDRS"). Recipients: the ";"-list to report, '' for
// Conn.Recipients. Status: the code of every block, '' for "2.0.0" with
// Success and "5.0.0" without. False when the returned message could not be
// read or ReportFile could not be opened again.
bool WriteDeliveryStatus(TSMTPConnection& Conn, std::ofstream& F, const TShortString& BoundaryLine, bool Success,
                         const TShortString& ReportFile, const std::string& Recipients = std::string(),
                         const std::string& Status = std::string());
// Sends the success notice for the ";"-list Recipients to Conn.MailFrom via
// SendToRecipients (from "<>", report file deleted after sending). Nothing
// for a sender without a local part (the null sender) or when the report
// file cannot be created. Conn.Ret is the same after the call.
void SendDeliveryNotification(TSMTPConnection& Conn, const std::string& Recipients);
// The failure notice of the same form ("Delivery notification (failure)",
// Status the code of every block, Reason one line of text before them) for
// the ";"-list Recipients, when ShouldNotifySender allows it. Nothing for the
// null sender.
void SendFailureNotification(TSMTPConnection& Conn, const std::string& Recipients, const std::string& Status,
                             const std::string& Reason);
// Whether a failure notice may go to Conn.MailFrom by
// ServerConfig.NotifySenderPolicy: 1 never; 2 only to local domains; else always.
bool ShouldNotifySender(TSMTPConnection& Conn);
// Line := "*** " sender, first recipient, RecipientCount, Size, Time as
// hh:nn:ss, the outcome word of Result and Reason, SessionID, separated by
// blanks; cut to 255.
void FormatSessionResult(TSMTPConnection& Conn, uint8_t Result, uint8_t Reason, platform::TDateTime Time,
                         TShortString& Line);
// The outcome word of a queue result ('' for unknown ones).
std::string SessionOutcomeWord(uint8_t Result, uint8_t Reason);
// Renames (after Pattern, its first "*" the old name) or, with an empty
// Pattern, empties the attachment AttachmentName of the message file
// FileName, every named attachment when AttachmentName is ''; the result of
// the antivirus front end's CleanInfectedMessage.
bool StripAttachment(const TShortString& FileName, const TShortString& AttachmentName, const TShortString& Pattern);

}  // namespace qz
