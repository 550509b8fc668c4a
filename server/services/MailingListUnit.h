// Distribution of a mailing-list message. The list code hands its working
// copy of a message to DistributeListMessage, which edits the copy for the
// list (sender and reply headers, subject prefix, extra header lines, header
// and footer texts, the daily archive) and turns it into a list job that a
// list thread sends to the members (server/services/ListThreadUnit.h).
//
// Dead addresses: a list message whose local recipient has no account gets
// the address appended to the list's remove file (the member file's name,
// or DeadAddressesPath for a database list, + ".rem"); the next distribution
// takes those addresses off the list (ApplyRemoveFile). Both run under global
// lock 2, which never waits for global lock 0.
//
// Placeholders: with personalisation a message line may hold "{{name}}",
// filled per member from the member line's fields ("name=value&...",
// percent-encoded values); a name holding "%%" is expanded as message
// variables instead (no includes, no programs, no "$$" commands). A filled
// value never holds CR, LF or NUL.
//
// Nothing here raises; failures are logged ("SYSTEM", service 0) or give
// False.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/StringUnit.h"
#include "server/core/AccountUnit.h"
#include "server/core/SMTPUnit.h"

namespace qz {

// Edits Conn's message file (a copy made for List) for the list and starts
// its distribution; older copies are deleted and the last one stays in
// Conn.FileName. Domain '' = the primary local domain.
void DistributeListMessage(TSMTPConnection& Conn, TAccountRecord& List, const TShortString& Domain);
// Appends the bare addresses of the ";"-list Addresses ('' = Conn's
// recipients) as lines to Conn.DeadAddressFile + ".rem", making the file
// and its folder; under global lock 2. False when DeadAddressFile is empty
// or nothing could be written.
bool AppendToRemoveFile(TSMTPConnection& Conn, const TShortString& Addresses);
// MailPath + Domain + "/" + the first alias of Aliases + "/deadaddresses".
TShortString DeadAddressesPath(const TShortString& Domain, const TShortString& Aliases);
// Takes the addresses of Base + ".rem" off the list, under global lock 2.
// File mode: the member file Base is rewritten through a temporary file and
// a rename, leaving out each line whose bare address (any letter case) is
// listed; other lines stay as they were, whatever their length. Database
// mode: each address is removed through the account database with the
// member source Source. The ".rem" file goes only when every removal was
// made (a missing database library keeps it for a later attempt). True when
// nothing was left to do.
bool ApplyRemoveFile(const TShortString& Base, bool Database, const std::string& Source = std::string());
// Appends Conn's message to the list's archive of today (the ".lst" index
// and the ".tmp" text in MailPath + Domain + "/" + first alias + "/"); the
// text is a counted file, appended with its totals (AppendFileAccounted).
void ArchiveListMessage(TSMTPConnection& Conn, TAccountRecord& List, const TShortString& Domain);
// Sends the list's owners, but the list's own addresses at Domain (the
// notice would come back as a post), the notice that the list exceeds
// MaxMembers; the notice takes Depth, the depth of the post that found it
// out. Nothing but a log line when no other owner is left.
void NotifyListMemberLimit(TAccountRecord& List, const TShortString& Domain, uint16_t Depth = 0);

// ---- placeholders ----
// The trimmed non-empty names between "{{" and the next "}}" on the lines of
// Text, each once (first spelling kept, letter case ignored), in order.
std::vector<std::string> CollectPlaceholderNames(const std::string& Text);
// The names of Names that may be asked of the account database as fields:
// letters, digits, "_" and "-" only, joined by ";".
std::string DatabaseFieldNames(const std::vector<std::string>& Names);
// The percent-decoded value of field Name (any letter case) in Fields
// ("&name=value&...&"); '' when missing. CR, LF and NUL are dropped.
std::string MemberFieldValue(const std::string& Fields, const std::string& Name);
// Line with each "{{name}}" whose trimmed name is one of Names replaced: a
// name holding "%%" by Expand(name), others by their member field; CR, LF
// and NUL dropped from every value. Other text stays.
std::string FillPlaceholders(const std::string& Line, const std::vector<std::string>& Names, const std::string& Fields,
                             const std::function<std::string(const std::string&)>& Expand);
// The lower-cased ";"-wrapped removal text of a ".rem" file's bytes: CR LF
// (and lone LF) become ";"; '' when it lists no address.
std::string RemoveFileText(const std::string& Bytes);
// Whether a member line's bare address is listed in the removal text Text.
bool MemberLineRemoved(const std::string& Line, const std::string& Text);

// Fills the AppendToRemoveFile and DistributeListMessage slots of
// CoreServiceHooks(), then recovers the list jobs a killed process left and
// starts them (after the incoming queue's recovery). Done waits for the list
// threads and empties the slots.
void InitListDistribution();
void DoneListDistribution();

}  // namespace qz
