// What a local account does with a message, by its type: a user account
// stores it in its mailbox (or an envelope file) with its per-recipient
// steps, spam handling, forwards and copies; an executable account runs a
// program, a filter library or a URL for it; a notification account sends a
// short notice (in parts, under a condition). Beside them the two senders
// that turn a message into an instant message or a text message.
//
// Steps that change the message write a new copy in the delivery's
// temporary folder (DeliveryTempFolder) and point Conn.FileName at it; TRewrittenCopy remembers the file a routine
// started from, deletes every copy it replaces and, when the routine returns
// by any road, deletes the last copy and puts the first name back, so the
// caller always sees its own file again.
//
// No routine raises; failures are logged to the server log ("SYSTEM",
// service 0) and show in the Boolean results.
#pragma once

#include <cstdint>
#include <string>

#include "base/StringUnit.h"
#include "server/core/AccountUnit.h"
#include "server/core/HandOffUnit.h"
#include "server/core/SMTPUnit.h"

namespace qz {

// The rewritten-copy rule of one routine (see above).
class TRewrittenCopy {
 public:
  explicit TRewrittenCopy(TSMTPConnection& Conn);
  ~TRewrittenCopy();
  TRewrittenCopy(const TRewrittenCopy&) = delete;
  TRewrittenCopy& operator=(const TRewrittenCopy&) = delete;

  // Whether Conn.FileName is a copy of ours (a header editor may then delete
  // the file it replaces).
  bool HasCopy() const;
  // Takes NewFile as the message: the copy it replaces is deleted.
  void Replace(const TShortString& NewFile);
  // The name the routine started from.
  const TShortString& Original() const { return FOriginal; }

 private:
  TSMTPConnection& FConn;
  TShortString FOriginal;
};

// User account, mailbox delivery. Action: the recipient's Action attribute
// (0 without an index). The store's (or the redirect's) result; False, with
// nothing stored, when a header step met a header block too large to edit.
bool DeliverToUser(TSMTPConnection& Conn, TAccountRecord& Account, const TShortString& Address, uint8_t Action);
// User account with StoreWithEnvelope: forwards and copies, then a ".tmp"
// file in the mailbox folder with "From: " and "To: " lines before the whole
// message. False unless that file was written whole (a failed append leaves
// nothing).
bool StoreEnvelopeCopy(TSMTPConnection& Conn, TAccountRecord& Account, const TShortString& Address);
// Executable account: program (an argument vector, never a shell), filter
// library or URL. True when it ran (or the subject prefix excluded the
// message); False when it did not run, failed, timed out, or ExecKind is
// unknown.
bool ProcessExecutableAccount(TSMTPConnection& Conn, TAccountRecord& Account, const TShortString& Address);
// Notification account. False when a notice part was not written or not
// handed on.
bool ProcessNotificationAccount(TSMTPConnection& Conn, TAccountRecord& Account, const TShortString& Address);
// The message as an instant message to the first item of Address, from From
// ('' = the decoded From header); DeleteFile: the file goes afterwards.
void SendAsInstantMessage(TSMTPConnection& Conn, const TShortString& Address, const TShortString& From,
                          bool DeleteFile);
// The message as a text message to the "sms:" number of Address.
void SendAsSMS(TSMTPConnection& Conn, const TShortString& Address);
// The stored-message flags of the ten message-flag bits Flags.
int32_t MapMessageFlags(int32_t Flags);

// The text message request for Address and Text (data, number and options;
// "maxmsgs=1&" put in front of options without a maxmsgs parameter); ''
// when Text is empty after its clean-up.
std::string BuildSMSRequest(const TShortString& Address, const std::string& Text);
// The subject left after Prefix (encoded when 8-bit, trimmed of blanks and
// controls); False when Subject does not begin with Prefix.
bool StripSubjectPrefix(const std::string& Subject, const std::string& Prefix, std::string& Result);
// Subject without a leading spam Tag, trimmed; unchanged when it does not
// start with the tag.
std::string StripSpamTag(const std::string& Subject, const std::string& Tag);
// Text with every CR, LF and other control byte made a blank.
std::string BlankControls(const std::string& Text);

}  // namespace qz
