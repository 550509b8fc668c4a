// The sender-domain conversion of "headerconvert.dat" (configuration
// folder): each line "old.domain=new.domain" (comments removed, trimmed;
// lines without "=" skipped) renames a sender domain. The first line whose
// text starts with the envelope sender's domain and "=" (any letter case)
// applies: the envelope sender becomes the lower-case alias at the new
// domain (as the file writes it), and in the message's From header the
// domain of the first address whose domain is the old one (any letter case)
// becomes the new one; display names, comments, other addresses and longer
// domains ("sub.old.domain", "old.domain.x") stay as they are.
//
// Nothing here raises; a missing file or no matching line changes nothing.
#pragma once

#include <string>

#include "base/StringUnit.h"

namespace qz {

struct TSMTPConnection;

// Applies "headerconvert.dat" to Conn.MailFrom and to the From header of
// Conn.FileName (a new copy through the header editor; FileName then names
// it, the old file goes). A From header without the old domain stays while
// MailFrom is still converted.
void ConvertSenderDomain(TSMTPConnection& Conn);
// Value with the domain of its first address at OldDomain (outside quoted
// strings and comments, any letter case) replaced by NewDomain; False and
// Value unchanged when no address has that domain.
bool ReplaceAddressDomain(std::string& Value, const std::string& OldDomain, const std::string& NewDomain);

}  // namespace qz
