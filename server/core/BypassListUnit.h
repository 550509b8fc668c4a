// ";"-separated lists as the server keeps them (recipient, alias, owner and
// target lists): items are read by number, trimmed.
//
// Bypass lists: text files of lines that exempt a message in delivery from a
// step (tarpit, antispam, antivirus, content filters, ...). Each line, with
// comments removed, trimmed and lower-cased, is one of: an IP pattern (the
// peer); an address or domain pattern for the sender and the recipients
// ("s:" the sender only, "r:" the recipients only); "a:" host (the peer is
// the host's first IPv4 address); "{file}" or "f:" file (an include, at most
// 16 deep, each file of a chain read once); "l:" (a local sender's domain),
// "t:" (a trusted or authenticated session), "w:" zone (the peer is listed in
// that DNS blocklist zone); any other one-letter prefix an IP list. A file
// named like the list with ".local.dat" appended makes mail between two
// addresses of one local domain bypassed without the list being read.
// Include names are opened as written (file names keep their case) and
// compared without regard to case when a chain is checked for loops.
#pragma once

#include <cstdint>
#include <string>

#include "base/StringUnit.h"

namespace qz {

struct TSMTPConnection;

// Item := item Index (from 0) of the ";"-list List, trimmed; '' when the list
// has fewer items or Index is negative.
void GetListItem(const std::string& List, int32_t Index, std::string& Item);

// True when the bypass file FileName does not exempt Conn's message (also
// when the file is missing or unreadable); False when a line matched.
// Recipient, when not empty, is the only recipient considered. Visited is
// empty for outside callers (the ";"-list of the include chain's files).
bool NotBypassed(TSMTPConnection& Conn, const TShortString& FileName, const TShortString& Recipient,
                 const std::string& Visited);
// False for a trusted or authenticated session; otherwise whether
// "tarpitbypass.dat" of the configuration folder leaves the peer to the tarpit.
bool ShouldTarpit(TSMTPConnection& Conn);

}  // namespace qz
