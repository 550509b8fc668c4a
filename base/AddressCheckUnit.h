// Checks the server's mail code applies to envelope addresses and client
// IP addresses: SMTP path syntax with its exact replies, alias and domain of
// an address, whether addresses belong to local domains, whether an IP is in
// a ";"-list or a list file (IP patterns, named pattern lists, per-domain IP
// shields, host names), whether two lists share an item, and the
// POP-before-SMTP table of recently authenticated client addresses.
//
// Local domains, pattern lists and host lookups come from the server
// subsystems through ServerServicesUnit. popsmtp.dat and domainshield.dat lie
// in ConfigPath (ServerRuntimeUnit).
//
// popsmtp.dat: 64-byte records, no header: bytes 0..55 the client IP as a
// short string (length byte + up to 55 characters), bytes 56..63 the local
// time of its last authentication (a little-endian double, days since
// 1899-12-30). A record is valid while that time plus
// ServerConfig.PopBeforeSmtpValidity minutes is not before now.
//
// domainshield.dat: one rule a line, "domain=ip pattern;ip pattern;...",
// comments removed, blank lines skipped.
#pragma once

#include <cstdint>
#include <string>

#include "base/StringUnit.h"

namespace qz {

// The replies of CheckAddressSyntax.
extern const char* const cUnbalancedReply;       // "501 5.5.2 %s... Unbalanced \"%s\""
extern const char* const cDomainRequiredReply;   // "501 5.5.2 %s... Domain name required"
extern const char* const cSyntaxErrorReply;      // "501 5.5.4 Syntax error in parameters scanning"

constexpr int32_t kPopSmtpRecordSize = 64;

// True when Address is an acceptable SMTP path; otherwise Reply gets the
// reply text and the result is False. Reply is written only on failure.
bool CheckAddressSyntax(const TShortString& Address, TShortString& Reply, bool RequireDomain);
// Alias and Domain (lower case) of the bare address; without "@" Domain is
// '' with NoDefault, else the primary domain.
void SplitAddress(const TShortString& Address, TShortString& Alias, TShortString& Domain, bool NoDefault);
// S without one trailing ";"; "<>" when that leaves nothing.
void AddressOrNull(const TShortString& S, TShortString& Result);
// Whether the first Count items of the ";"-list are local (Any False: all of
// them, Any True: at least one). Count 0 with a non-empty list means 1;
// items without a domain, and missing ones, count as the primary domain. An
// empty list with Count 0 gives False.
bool CheckLocalAddresses(const std::string& List, int32_t Count, bool Any);
// True when IP matches an item of the ";"-list List, or of a line of the
// file ListFile (when given and readable). Empty items are skipped.
bool IPInList(const TShortString& IP, const TShortString& List, const TShortString& ListFile);
// True when the first domainshield.dat rule for Domain (any case) has an
// address pattern IP matches; False without the file or a rule.
bool DomainShieldMatch(const TShortString& Domain, const TShortString& IP);
// True when an item of Items equals one of List (both lower-cased, split at
// ";"), or with UsePatterns matches a pattern-list reference of List.
bool AnyInList(const TShortString& Items, const TShortString& List, bool UsePatterns);
// Under global lock 3. Add: records IP as just authenticated (reusing its
// own or an expired record, else appending) and gives True, or False when
// the file cannot be written. Not Add: True when IP's record is still valid.
bool CheckPopBeforeSmtp(const TShortString& IP, bool Add);

}  // namespace qz
