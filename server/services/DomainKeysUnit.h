// DKIM signing of outgoing messages per local domain.
//
// A domain signs when its configuration folder holds "domainkey.dat", five
// lines read in order: Enabled (a number; not 0 = on), Selector, the signing
// domain (empty: the sender's domain), the canonicalisation (0 relaxed, 1
// simple, 2 nofws) and the RSA private key on one line. The signature itself
// is made by DKIMSign (server/antispam/DomainKeys.h), rsa-sha1, default
// headers, the body read as dot-stuffed.
//
// Only this server's own mail is signed: the "Sender:" (else "From:")
// address must be of a local domain, and so must the envelope sender as
// received. An empty envelope sender counts as the server's own only on a
// record without a peer (notices, replies, challenges); a record from an
// SMTP session is signed only when it authenticated or is trusted. Forwarded
// mail that claims a local From keeps no signature of ours.
//
// Signing works on a copy: an older signature of the same selector is left
// out of the copy (one of another selector stays), and the message file is
// replaced only when the signed copy is complete.
#pragma once

#include <cstdint>
#include <string>

#include "base/StringUnit.h"

namespace qz {

struct TSMTPConnection;

struct TDomainKey {
  uint8_t Enabled = 0;
  TShortString Selector;        // (255)
  TShortString SigningDomain;   // (255)
  uint8_t Canonicalization = 0;
  std::string PrivateKey;
};

// Key := the five lines of FileName (missing lines leave their fields zero
// or empty); False only when the file cannot be opened.
bool LoadDomainKey(const std::string& FileName, TDomainKey& Key);
// Signs the message file of Conn's envelope: on success the unsigned file is
// deleted, FileName names the signed copy and the result is True. False, with
// the file and FileName as they were, when the message is not this server's
// own (logged), its domain does not sign, or signing failed.
bool SignWithDomainKey(TShortString& FileName, const TSMTPConnection& Conn);

}  // namespace qz
