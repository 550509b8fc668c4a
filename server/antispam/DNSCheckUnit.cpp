/*
 * Answers the DNS questions of the spam checks, each with a fresh query object that NewQuery takes
 * from an installable maker or, without one, builds as a TDNSQueryCache. CheckDNSBL reverses the
 * address once and hands it with each list entry to CheckZone, which does the TXT and A lookups
 * and yields the reason text. The maker is the state the calls share, so it has to be in place
 * before they run. The four lookup calls swallow exceptions and then give their permissive result,
 * or an empty address. InitDNSCheckUnit publishes three of the checks through the service hooks,
 * and DoneDNSCheckUnit withdraws them.
 */
#include "server/antispam/DNSCheckUnit.h"

#include <cstring>
#include <utility>

#include "base/FileUnit.h"
#include "base/IPv6Unit.h"
#include "base/ServerServicesUnit.h"
#include "base/SocketsUnit.h"
#include "platform/rtl/Classes.h"
#include "platform/win/WinSock.h"
#include "server/core/CoreServicesUnit.h"

namespace qz {

namespace {

// Held in a function-local static, so the maker is constructed on first use and can be set or read
// from other static initialisers.
TDNSCheckQueryMaker& QueryMaker() {
  static TDNSCheckQueryMaker Maker;
  return Maker;
}

std::unique_ptr<TDnsQuery> NewQuery() {
  if (QueryMaker()) return QueryMaker()();
  return std::make_unique<TDNSQueryCache>(nullptr, false);
}

// Cuts by bytes, not characters: "abcdef" with MaxLen 4 gives "abcd". Zero and negative limits are
// handled first, because the cast to size_t would turn a negative one into a huge length.
std::string CutTo(const std::string& Text, int32_t MaxLen) {
  if (MaxLen <= 0) return std::string();
  return Text.size() > static_cast<size_t>(MaxLen) ? Text.substr(0, static_cast<size_t>(MaxLen)) : Text;
}


// Labels of letters, digits, "-" and "_", none empty, 253 characters at most.
bool IsPlainHostName(const std::string& Name) {
  if (Name.empty() || Name.size() > 253) return false;
  size_t Label = 0;
  for (char C : Name) {
    if (C == '.') {
      // Label counts the characters since the last dot, so "a..b" and ".a" fail here, while "a."
      // ends with a count of 0 and fails at the final return.
      if (Label == 0) return false;
      Label = 0;
      continue;
    }
    bool Ok = (C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') || (C >= '0' && C <= '9') || C == '-' || C == '_';
    if (!Ok || ++Label > 63) return false;
  }
  return Label > 0;
}

std::string WithoutControlBytes(const std::string& Text) {
  std::string Out;
  Out.reserve(Text.size());
  for (char C : Text) {
    // Through unsigned char, bytes from 0x80 up are kept; as a signed char they would be negative
    // and be dropped as control bytes.
    unsigned char B = static_cast<unsigned char>(C);
    if (B >= 0x20 && B != 0x7F) Out += C;
  }
  return Out;
}

// The text of the first TXT answer; False when there is none.
bool FirstTXTAnswer(const TDnsQuery& Q, std::string& Text) {
  // Types and tags are parallel arrays, so the shorter one bounds the walk; an answer with a
  // negative tag is passed over.
  for (size_t I = 0; I < Q.AnswerTypes.size() && I < Q.AnswerTags.size(); ++I)
    if (Q.AnswerTypes[I] == DNS_TYPE_TXT && Q.AnswerTags[I] >= 0) {
      Text = Q.GetHostname(Q.AnswerTags[I]);
      return true;
    }
  return false;
}

// True when the reply holds an A answer in 127.0.0.0/8.
bool HasLoopbackAnswer(const TDnsQuery& Q) {
  for (int32_t I = 0; I < Q.ACount; ++I) {
    uint32_t Address = Q.GetAddress(I);  // network order: the first octet first in memory
    unsigned char Octets[4];
    // Copying the bytes keeps their memory order, so Octets[0] is the first octet on any byte
    // order.
    std::memcpy(Octets, &Address, 4);
    if (Octets[0] == 127) return true;
  }
  return false;
}

// Asks one zone entry ("zone[,1][;text]") about the reversed address Prefix.
// True when not listed; Text := the reason the zone reports ('' for none).
bool CheckZone(const std::string& Prefix, const std::string& Entry, std::string& Text) {
  // For "bl.test,1;spam" the steps below give Text "spam", TXT True and Zone "bl.test". Text is
  // set before any lookup, so the entry's own words stand unless the zone supplies better ones.
  Text.clear();
  size_t Semi = Entry.find(';');
  if (Semi != std::string::npos) Text = Trim(Entry.substr(Semi + 1));
  std::string Rest = Entry.substr(0, Semi);
  size_t Comma = Rest.find(',');
  bool TXT = false;
  if (Comma != std::string::npos) {
    std::string Second = Rest.substr(Comma + 1);
    TXT = Trim(Second.substr(0, Second.find(','))) == "1";
  }
  std::string Zone = Trim(Rest.substr(0, Comma));
  if (Zone.empty()) return true;
  std::string Name = Prefix + "." + Zone;
  try {
    std::unique_ptr<TDnsQuery> Q = NewQuery();
    if (TXT && Q->LookupTXT(ShortStr(Name))) {
      std::string Reason;
      // A completed TXT exchange decides alone: an error code or a reply without TXT means not
      // listed, and the A lookup below is not tried.
      if (Q->RCode != 0 || !FirstTXTAnswer(*Q, Reason)) return true;
      Reason = Trim(WithoutControlBytes(Reason));
      // A reason that is blank after cleaning still lists the address, but leaves the entry's own
      // text in place.
      if (!Reason.empty()) Text = Reason;
      return false;
    }
    // A zone without the TXT switch, or one whose TXT exchange did not complete.
    if (Q->LookupA(ShortStr(Name)) && Q->RCode == 0 && HasLoopbackAnswer(*Q)) return false;
  } catch (...) {
  }
  return true;
}

}  // namespace

bool DomainExists(const TShortString& Address) {
  size_t At = Address.find('@');
  if (At == std::string::npos) return true;
  std::string Domain = platform::LowerCase(Address.substr(At + 1));
  if (Domain.empty()) return true;
  try {
    std::unique_ptr<TDnsQuery> Q = NewQuery();
    // Code 2 is a server failure, which says nothing about the domain, so it passes like 0; code
    // 3, no such name, gives False.
    if (Q->LookupMX(ShortStr(Domain)) && Q->RCode != 0 && Q->RCode != 2) return false;
  } catch (...) {
  }
  return true;
}

bool CheckDNSBL(const TShortString& IP, const TShortString& ListFile, TShortString& ListedZone, int32_t MaxLen,
                const TShortString& Zone, bool* FlagOnly) {
  // Set before the early returns, so the caller's flag is definite on each path.
  if (FlagOnly != nullptr) *FlagOnly = false;
  if (IP.empty() || !IsIPAddressText(IP)) return true;
  try {
    std::string Prefix;
    ReverseIPName(IP, Prefix);
    if (Prefix.empty()) return true;
    std::string Text;
    if (!Zone.empty()) return CheckZone(Prefix, Zone, Text);
    TStringArray Lines;
    if (!ReadTextLines(ListFile, Lines)) return true;
    for (const std::string& Line : Lines) {
      std::string Entry = Trim(StripComments(Line));
      if (Entry.empty()) continue;
      bool FlagZone = false;
      // The prefix is removed whatever its first character is, so "0:bl.test" and "1:bl.test" ask
      // the same zone and differ only in FlagZone.
      if (Entry.size() >= 2 && Entry[1] == ':') {
        FlagZone = Entry[0] == '1';
        Entry.erase(0, 2);
      }
      if (CheckZone(Prefix, Entry, Text)) continue;
      // A flag-only hit ends the scan, so entries below it are not asked and the order of the list
      // matters.
      if (FlagZone) {
        if (FlagOnly != nullptr) *FlagOnly = true;
        return true;
      }
      ListedZone = CutTo(Text.empty() ? Trim(Entry) : Text, MaxLen);
      return false;
    }
  } catch (...) {
  }
  return true;
}

bool GetReverseDNSName(const TShortString& IP, TShortString& Name, int32_t MaxLen) {
  Name.clear();
  if (IP.empty()) return true;
  try {
    // These addresses are answered without a query, so no lookup for them leaves the server.
    if (IP == "127.0.0.1" || IPMatch(IP, "192.168.*.*") || IPMatch(IP, "10.*.*.*") || IPMatch(IP, "172.16-31.*.*")) {
      Name = CutTo(IP, MaxLen);
      return true;
    }
    std::unique_ptr<TDnsQuery> Q = NewQuery();
    if (!Q->LookupPTR(IP, true)) return true;
    if (Q->RCode != 0 && Q->RCode != 2) return false;
    for (size_t I = 0; I < Q->AnswerTypes.size() && I < Q->AnswerTags.size(); ++I) {
      if (Q->AnswerTypes[I] != DNS_TYPE_PTR || Q->AnswerTags[I] < 0) continue;
      std::string Host = Q->GetHostname(Q->AnswerTags[I]);
      // Name is overwritten by each acceptable answer, which is why the last one wins; a rejected
      // answer leaves the earlier name standing.
      if (IsPlainHostName(Host)) Name = CutTo(Host, MaxLen);
    }
  } catch (...) {
  }
  return true;
}

void ResolveHostAddress(const TShortString& Host, std::string& IP) {
  IP.clear();
  try {
    std::unique_ptr<TDnsQuery> Q = NewQuery();
    // All three conditions are needed before answer 0 is read: a completed lookup, code 0 and at
    // least one address.
    if (Q->LookupA(ShortStr(Host)) && Q->RCode == 0 && Q->ACount > 0) IP = platform::inet_ntoa(Q->GetAddress(0));
  } catch (...) {
  }
}

void SetDNSCheckQueryMaker(TDNSCheckQueryMaker Maker) { QueryMaker() = std::move(Maker); }

void InitDNSCheckUnit() {
  ServerServiceHooks().ResolveHostAddress = [](const TShortString& HostName, std::string& Address) {
    ResolveHostAddress(HostName, Address);
  };
  CoreServiceHooks().GetReverseDNSName = [](const TShortString& IP, TShortString& Name, int32_t MaxLen) {
    return GetReverseDNSName(IP, Name, MaxLen);
  };
  // This slot wants only a yes or no for one zone, so the reason goes into a local that is dropped
  // and no flag is asked for.
  CoreServiceHooks().CheckDNSBLZone = [](const TShortString& IP, const TShortString& Zone) {
    TShortString Listed;
    return CheckDNSBL(IP, "", Listed, 255, Zone, nullptr);
  };
}

void DoneDNSCheckUnit() {
  ServerServiceHooks().ResolveHostAddress = nullptr;
  CoreServiceHooks().GetReverseDNSName = nullptr;
  CoreServiceHooks().CheckDNSBLZone = nullptr;
}

}  // namespace qz
