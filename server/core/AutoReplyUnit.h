// Whether the server may answer a message automatically (a filter's reply,
// a responder, a challenge): never to the null sender, nor to a message
// that is itself automatic ("Auto-Submitted:" other than "no") or sent to a
// list or in bulk ("Precedence:" bulk, junk or list). Every automatic
// answer carries AutoRepliedHeader, so two servers never answer each other.
#pragma once

#include <string>

namespace qz {

struct TSMTPConnection;

// The header line of an automatic answer, with its CR LF.
inline constexpr const char* AutoRepliedHeader = "Auto-Submitted: auto-replied\r\n";

// EnvelopeSender: the envelope sender as received ("<a@b>", "<>" or '');
// AutoSubmitted and Precedence: the raw values of those headers ('' when
// missing). Letter case, blanks and a comment or parameter after the
// keyword do not count.
bool IsAutoReplyAllowed(const std::string& EnvelopeSender, const std::string& AutoSubmitted,
                        const std::string& Precedence);
// The same for Conn's MailFrom and the first such headers of its message
// file (a file that cannot be read has none).
bool IsAutoReplyAllowed(const TSMTPConnection& Conn);

}  // namespace qz
