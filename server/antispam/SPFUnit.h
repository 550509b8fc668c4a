// Sender Policy Framework checks (records of version "v=spf1"): whether the
// address that delivered a message may send for the sender's domain. A check
// (TSPFCheck) holds the client address, the sender (local part and domain;
// an empty sender is postmaster at the HELO name), the HELO name, the query
// object all its DNS traffic goes through, the nesting depth and its counters.
// A record is checked whole before any term is evaluated: a malformed term,
// an unknown mechanism or a malformed macro anywhere is a permanent error;
// unknown modifiers are ignored. The first matching mechanism decides; a
// redirect counts only when nothing matched, wherever it stands.
//
// Limits of one check (each past it: permanent error): 10 DNS terms (include,
// a, mx, ptr, exists, redirect), 10 MX hosts per mx, 2 void lookups (a query
// answering NXDOMAIN or no records of its type), nesting 20. Only the first
// 10 PTR names of a ptr are looked at. A query that does not complete (no
// answer, server failure, a truncated reply, an unexpected reply code) and a
// check still running after 20 seconds of the clock give a temporary error.
//
// Result codes, the same in every routine:
//   0 permanent error or no evaluation, 1 none, 2 temporary error,
//   3 fail, 4 pass, 5 neutral, 6 softfail.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/DNSQueryUnit.h"
#include "base/StringUnit.h"

namespace qz {

constexpr uint8_t SPFPermError = 0;
constexpr uint8_t SPFNone = 1;
constexpr uint8_t SPFTempError = 2;
constexpr uint8_t SPFFail = 3;
constexpr uint8_t SPFPass = 4;
constexpr uint8_t SPFNeutral = 5;
constexpr uint8_t SPFSoftFail = 6;

constexpr int32_t SPFMaxDnsTerms = 10;
constexpr int32_t SPFMaxMXHosts = 10;
constexpr int32_t SPFMaxPTRNames = 10;
constexpr int32_t SPFMaxVoidLookups = 2;
constexpr int32_t SPFMaxDepth = 20;
constexpr int32_t SPFMaxSeconds = 20;

// Kinds of SPFQuery.
constexpr uint8_t SPFQueryTXT = 0;
constexpr uint8_t SPFQueryA = 1;  // A for an IPv4 client, AAAA for an IPv6 one
constexpr uint8_t SPFQueryMX = 2;
constexpr uint8_t SPFQueryPTR = 3;
constexpr uint8_t SPFQueryIPv4 = 4;  // A whatever the client

// One term of a record as read before evaluation.
struct TSPFTerm {
  bool Modifier = false;
  uint8_t Qualifier = SPFPass;
  std::string Name;   // lower case
  std::string Value;  // domain-spec, address or modifier value, macros not expanded
  int32_t Prefix4 = -1;  // "/n"; -1 when not given
  int32_t Prefix6 = -1;  // "//m" (a, mx) or the ip6 prefix; -1 when not given
};

class TSPFCheck {
 public:
  // Query is not owned and must outlive the check. The clock starts now. IP
  // is IPv4 or IPv6 text (a dotted IPv4 tail allowed, as in ip6 terms); an
  // IPv4-mapped address is checked as IPv4.
  TSPFCheck(TDnsQuery& Query, const std::string& IP, const std::string& Sender, const std::string& Helo);

  // The check of the sender's domain (the HELO name's for an empty sender).
  // 0 when sender and HELO are both empty or IP is no address.
  uint8_t Run();
  // Looks Domain's record up and evaluates it one level deeper: 1 for a name
  // with an empty label or one over 63 characters (no query), without a
  // record or without an answer; 0 for two records or past the depth limit.
  uint8_t EvaluateSPFDomain(const TShortString& Domain, bool CountVoid);
  // Evaluates one record text ("v=spf1 ...") for Domain.
  uint8_t EvaluateSPFRecord(const std::string& Record, const TShortString& Domain);
  // One query of Kind for Name. Status: 2 not completed (also past the time
  // limit), 1 completed without answers of the kind (NXDOMAIN or none), 5
  // with answers, then in Answers (TXT texts, addresses as text, MX hosts,
  // PTR names). True for 5.
  bool SPFQuery(const TShortString& Name, uint8_t Kind, uint8_t& Status, std::vector<std::string>& Answers);

  // Splits Record (from Pos) into its next blank-separated term; False at
  // the end.
  static bool NextSPFTerm(const std::string& Record, size_t& Pos, std::string& Term);
  // Takes a leading "+", "-", "?" or "~" off Term; its code (4 without one).
  static uint8_t ParseSPFQualifier(std::string& Term);
  // Name: the lower-case leading letters and digits; Separator the character
  // after them (0 at the end); Value the rest behind it.
  static void SplitSPFTerm(const std::string& Term, std::string& Name, char& Separator, std::string& Value);
  // Takes "/n" and then "//m" off the end of Value (Dual) or "/n" alone.
  // False for a prefix over Max4 / Max6.
  static bool SplitSPFPrefix(std::string& Value, bool Dual, int32_t Max4, int32_t Max6, int32_t& Prefix4,
                             int32_t& Prefix6);
  // Reads one term into Term; False when it is malformed or unknown.
  static bool ParseSPFTerm(const std::string& Text, TSPFTerm& Term);
  // True when Text is a macro-string: visible ASCII, every "%" starting
  // "%%", "%_", "%-" or "%{" letter digits ["r"] delimiters "}" with a letter
  // of s l o d i p h v (either case) and digits not 0.
  static bool ValidSPFMacroString(const std::string& Text);
  // A macro-string ending in a macro or in "." and a top label (one final
  // "." allowed).
  static bool ValidSPFDomainSpec(const std::string& Text);

  // Expands the macros of Value for Domain in one pass left to right. With
  // ForName the result, longer than 253 characters (a final "." not
  // counted), loses labels on the left until it fits. False, Out empty, for
  // a malformed macro or the letters c, r and t.
  bool ExpandSPFMacros(const std::string& Value, const TShortString& Domain, bool ForName, std::string& Out);
  // 254 when Term matches, 255 when it does not, else the code that ends the
  // check.
  uint8_t EvalSPFMechanism(const TSPFTerm& Term, const TShortString& Domain);

  int32_t DnsTerms() const { return FDnsTerms; }
  int32_t VoidLookups() const { return FVoids; }

 private:
  uint8_t CountDnsTerm();
  uint8_t CountVoid();
  bool TimeUp() const;
  // Addresses of Name for this client's family; Status as SPFQuery.
  uint8_t ClientAddresses(const TShortString& Name, std::vector<std::string>& Out);
  bool InPrefix(const std::string& Address, int32_t Prefix) const;
  std::string FirstPTRName();
  // The PTR question for the client: the reverse name under in-addr.arpa
  // or ip6.arpa.
  std::string ReverseName() const;

  TDnsQuery& FQuery;
  std::string FIP;
  bool FValidIP = false;
  bool FIPv6 = false;
  std::vector<uint8_t> FIPBytes;
  std::string FLocal, FSenderDomain, FHelo;
  bool FNoSender = false;
  double FStart = 0;
  int32_t FDepth = 0;
  int32_t FDnsTerms = 0;
  int32_t FVoids = 0;
  bool FHaveP = false;
  std::string FP;
};

// The check of IP for Sender (a bare address) and Helo through a query object
// of the process-wide DNS configuration (or the maker's). Never raises.
uint8_t CheckSPF(const std::string& IP, const std::string& Sender, const std::string& Helo);

// Makes the query object CheckSPF uses; an empty maker restores the default.
// Set it while no check runs (tests and the fuzz target answer from tables).
using TSPFQueryMaker = std::function<std::unique_ptr<TDnsQuery>()>;
void SetSPFQueryMaker(TSPFQueryMaker Maker);

}  // namespace qz
