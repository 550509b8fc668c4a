// The list server: an account of a list kind with IsListServer set takes
// commands by mail (the subject, or every line of the plain-text body) that
// subscribe and unsubscribe members of the mailing lists it serves, change
// their delivery modes, list lists and members, and add black and white
// list entries to a local user's filter.dat. Every command is answered by a
// report ("List server report: " + text) unless the server suppresses that
// kind of answer.
//
// Subscriptions and unsubscriptions may wait for a confirmation: the
// request is stored in the lists file's ".confirm.dat" (one record a line:
// member;list;created;id;command, created a local DOS date-time, id 16
// hexadecimal digits from the system's random source, the command line
// percent-encoded) and runs when a reply whose subject holds the id arrives
// within 4 hours. The id goes only to the address subscribed or
// unsubscribed (to the owners with owner confirmation), never to another
// requester, so holding it is the proof: the reply's From:, Reply-To: and
// sender are not judged. A list's own address is never added to its member
// file.
//
// Member files, ".confirm.dat" and filter.dat are rewritten through a
// temporary file and a rename (a failed write keeps the old file); member
// files and confirmations change under global lock 2 (lkMailingLists). No
// value written holds CR, LF or NUL. An automatic message (RFC 3834) runs no
// command. Nothing raises; failures are logged.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/StringUnit.h"
#include "server/core/AccountUnit.h"

namespace qz {

struct TSMTPConnection;

// Runs the commands of Conn's message for ListServer reached as Recipient.
// Always True.
bool ProcessListServerMessage(TSMTPConnection& Conn, TAccountRecord& ListServer, const TShortString& Recipient);
// Whether Address (made bare) is a member of the member file FileName: a
// line's address equal to it (any letter case), or an address-list reference
// (or a name without "@") whose list holds it. Count (when given) receives
// the number of lines read: every line when CountAll is not 0, else up to
// the match. An empty or unreadable file gives False and Count 0.
bool IsAddressInMemberFile(const TShortString& FileName, const TShortString& Address, int32_t CountAll,
                           int32_t* Count);

// The built-in help text: 76 lines, CR LF ended, beginning "List server
// commands:".
const std::string& ListServerHelpText();
// Command := the first blank-separated word of Line, upper-cased; Args :=
// the rest (leading blanks dropped).
void SplitListServerCommand(const std::string& Line, std::string& Command, std::string& Args);
// Argument Index (0-based) of the comma-separated Args, trimmed.
std::string ListServerArgument(const std::string& Args, int32_t Index);

// One pending confirmation as stored.
struct TConfirmation {
  std::string Member, List, Id, CommandLine;  // CommandLine decoded
};
// Looks through the text of a ".confirm.dat" from its last line to its
// first: records older than 4 hours at Now are dropped; the first valid
// record whose id occurs in Subject and that Allowed accepts (nil: any) is
// the match and is dropped too. Text := the remaining records joined by CR
// LF (with a final CR LF; '' when none remain). Changed tells whether any
// record was dropped. True when a record matched.
bool TakeConfirmation(std::string& Text, const std::string& Subject, double Now,
                      const std::function<bool(const TConfirmation&)>& Allowed, TConfirmation& Found,
                      bool& Changed);
// One record line (without its CR LF) for Member, List, Id and the command
// line at Created (a TDateTime).
std::string ConfirmationRecord(const std::string& Member, const std::string& List, const std::string& Id,
                               const std::string& CommandLine, double Created);

// Fills the ProcessListServerMessage slot of CoreServiceHooks(); Done
// empties it.
void InitListServerUnit();
void DoneListServerUnit();

}  // namespace qz
