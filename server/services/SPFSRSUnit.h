// Sender rewriting for forwarded mail (the SRS0/SRS1 address forms).
//
// A plain sender user@orig forwarded by this server becomes
//   SRS0=HHH=TT=orig=user@ours
// and a sender that is already an SRS0 address made by another forwarder
// becomes an SRS1 address that keeps the first forwarder's pieces:
//   SRS1=HHH=first=+HHH0=TT=orig=user@ours
// (the character right after "first=" is the SRS0 separator of the first
// forwarder). The character after "SRS0"/"SRS1" may be "=", "+" or "-";
// every later field is separated by "=". The local part is everything after
// the fourth field of the SRS0 form and may itself hold "=".
//
// TT is the local day number (Unix days) modulo 1024; HHH the lower-case hex
// SHA-1 of Secret + TT + domain + local@forwarding-domain + Secret. Reversal
// does not check hash or age: its callers only look up list members.
//
// Addresses are never cut: an SRS form longer than a short string's 255
// characters is not made (the sender stays as it was, logged), since a cut
// address would bounce astray.
#pragma once

#include <cstdint>
#include <string>

#include "platform/rtl/SysUtils.h"

namespace qz {

// The parsed form of an address.
struct TSRSAddress {
  bool IsSRS0 = false;       // an SRS0 address
  std::string Local;         // local part (of the original sender for SRS forms)
  std::string Domain;        // domain (the forwarding domain for SRS forms)
  std::string OrigDomain;    // the original sender's domain
  int32_t Time = 0;          // the time field as a number
  std::string SRS0Hash;      // hash field of the SRS0 part
  std::string FirstHop;      // first forwarder's domain of an SRS1 address
  std::string FirstHopHash;  // hash field of an SRS1 address
  // The time field as written (another forwarder may not write decimals)
  // and the separator after "SRS0" of the SRS0 part ("=", "+" or "-").
  std::string TimeText;
  char SRS0Separator = '=';
};

// True when the bare address is longer than 4 characters and begins with
// "SRS0" or "SRS1" (case-sensitive) followed by "=", "+" or "-".
bool IsSRSAddress(const std::string& Address);
// Rec := the parts of the bare address. A plain address gives Local and
// Domain (split at the first "@") and False. An SRS address with all its
// fields gives True; one that lacks a field is malformed: False, Rec holding
// only Local and Domain.
bool ParseSRSAddress(const std::string& Address, TSRSAddress& Rec);
// Result := the rewritten sender in angle brackets for forwarding through
// OurDomain; the bare address in angle brackets when the SRS form would be
// longer than 255 characters (logged), or "<>" for an empty address.
void SRSForward(const std::string& Secret, const std::string& Address, const std::string& OurDomain,
                std::string& Result);
// Result := the address an SRS address was made from, in angle brackets: the
// original sender of an SRS0 address, the first forwarder's SRS0 address of
// an SRS1 address (reversed once more with Recursive). A plain or malformed
// address comes back as it is, bare, in angle brackets ("<>" for an empty one).
void SRSReverse(const std::string& Address, bool Recursive, std::string& Result);
// The time field of Time (local): Unix days modulo 1024.
int32_t SRSDay(platform::TDateTime Time);
// Hash := lower-case hex SHA-1 of Secret + Time + Domain + LocalAtDomain + Secret.
void SRSHash(const std::string& Secret, int32_t Time, const std::string& Domain, const std::string& LocalAtDomain,
             std::string& Hash);

}  // namespace qz
