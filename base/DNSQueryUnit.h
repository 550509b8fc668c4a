// A small stub resolver over UDP. TDnsQuery builds one query (RD set, one
// question of class IN), sends it to a DNS server, waits for the reply and
// parses its answer section into typed arrays: A and AAAA addresses, MX
// preferences and exchanges, and one "hostname" array for TXT texts and the
// target names of every other record type. TDNSQueryCache puts the Windows
// hosts file (drivers/etc/hosts in the system folder), a shared reply cache
// and a process-wide failure back-off in front of the network.
//
// Servers: a query object asks its own Server, or the servers of its
// TDnsServerConfig (the current one first, then the others in list order; the
// first that answers becomes the current one). With neither, it uses the
// process-wide client configuration (SetDnsClientConfig) and, without that,
// the name servers GetNetworkParams of the IP helper library gives.
//
// A reply counts only when its ID and question are those of the query; other
// datagrams are ignored while the wait goes on. The parser reads nothing past
// the bytes received, follows only compression pointers that point backwards,
// and keeps at most 51 A, 51 MX, 51 AAAA answers, 51 TXT texts and 11 other
// hostname entries; names are cut at 255 characters, a TXT answer's joined
// strings at 4096 bytes. A reply with the TC bit set is asked for again over
// TCP from the same server (RFC 7766), waiting up to Timeout again; when that
// fails (no connection, a reply cut short, closed or late, or one that does
// not match) the truncated reply is parsed and kept and the query fails.
// Nothing here raises.
//
// Each query object is used by one thread. Cache lists and their hosts tables
// are shared and touched only under the unit's cache lock; the back-off state
// is updated atomically.
//
// InitDNSQueryUnit registers the AAAA query with the IPv6 unit (and the A
// lookup with the socket layer while a client configuration is on);
// DoneDNSQueryUnit takes both back. The deliverable's entry point calls them.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/SocketsUnit.h"
#include "base/StringUnit.h"
#include "platform/rtl/SysUtils.h"

namespace qz {

// Record types the client asks for.
constexpr uint16_t DNS_TYPE_A = 1;
constexpr uint16_t DNS_TYPE_PTR = 12;
constexpr uint16_t DNS_TYPE_MX = 15;
constexpr uint16_t DNS_TYPE_TXT = 16;
constexpr uint16_t DNS_TYPE_AAAA = 28;
constexpr uint16_t DNS_CLASS_IN = 1;

// Limits of the parsed reply and of a cache list.
constexpr int32_t DnsMaxAddresses = 51;  // A, MX and AAAA answers kept, each
constexpr int32_t DnsMaxHostnames = 11;  // target names of types other than TXT
constexpr int32_t DnsMaxTexts = 51;      // TXT answers
constexpr int32_t DnsMaxTextLength = 4096;  // bytes of one TXT answer's joined strings
constexpr int32_t DnsMaxCacheEntries = 128;
constexpr int32_t DnsMaxServers = 16;

using TDnsIPv6Address = std::array<uint8_t, 16>;
using TDnsAnswerNameArray = std::vector<TShortString>;
using TDnsAnswerTypeArray = std::vector<uint16_t>;
using TDnsAnswerClassArray = std::vector<uint16_t>;
using TDnsAnswerTTLArray = std::vector<uint32_t>;  // seconds
using TDnsAnswerTagArray = std::vector<int32_t>;   // index into the kind's array, -1 when not kept
using TDnsMXPreferenceArray = std::vector<uint16_t>;
using TDnsMXExchangeArray = std::vector<TShortString>;
using TDnsAddressArray = std::vector<uint32_t>;  // IPv4, network order
using TDnsIPv6AddressArray = std::vector<TDnsIPv6Address>;
using TDnsHostnameArray = std::vector<TShortString>;

// One cached reply or one hosts-file line (with its ready-made reply).
struct TDnsCacheEntry {
  TShortString Name;  // lower case for cache entries, as written for hosts entries
  int32_t QType = 0;
  double TTL = 0;              // days
  platform::TDateTime Stored = 0;
  std::string Reply;           // a whole DNS reply
};

// A reply cache (at most DnsMaxCacheEntries entries) with the hosts table
// read on its first use. Shared between threads: touched only under the
// unit's cache lock.
struct TDnsCacheList {
  std::vector<TDnsCacheEntry> Items;
  bool HostsLoaded = false;
  std::vector<TDnsCacheEntry> HostsEntries;
};

// A client configuration, owned by whoever sets up the client. Fill it before
// queries use it; only CurrentServer changes afterwards.
struct TDnsServerConfig {
  TDnsCacheList CacheList;
  bool UseCache = false;
  int32_t Attempts = 1;
  int32_t Timeout = 3;  // seconds
  std::array<TShortString, DnsMaxServers> Servers;  // "address", "name", "address:port", "[v6]:port"
  int32_t ServerCount = 0;
  std::atomic<int32_t> CurrentServer{0};
};

class TDnsQuery : public platform::TObject {
 public:
  // Timeout 3 s, one attempt, port 53, no server, no configuration, empty
  // arrays; the query ID counter starts at a random value.
  TDnsQuery();
  ~TDnsQuery() override;
  TDnsQuery(const TDnsQuery&) = delete;
  TDnsQuery& operator=(const TDnsQuery&) = delete;

  // Sends Request and waits up to Timeout for a reply whose ID and question
  // match; True with Reply parsed. False on time-out or when sending fails.
  virtual bool ReceiveReply();
  // The same exchange over TCP to the server of the last one: Request with
  // its two-byte length, then the reply's length and bytes within Timeout.
  // True with Reply parsed when the whole reply came, matches and is not
  // truncated itself; False otherwise (Reply and the fields then say nothing).
  bool ReceiveReplyTCP();
  // True when a usable reply was parsed: not truncated (TC), from a server
  // that did not answer with server failure (2) or refused (5), and for type
  // A not with an empty NOERROR. The caller then reads RCode and the arrays. False when no server
  // answered so, or before sending when Name cannot be encoded (a label over
  // 63 bytes, an empty label, a name over 255 bytes).
  virtual bool Query(const TShortString& Name, uint16_t QType);
  virtual bool LookupMX(const TShortString& Name);
  virtual bool LookupA(const TShortString& Name);
  virtual bool LookupAAAA(const TShortString& Name);
  // With BuildName the name is the reverse form of IP + ".in-addr.arpa", or
  // the nibble form of IPv6 text + ".ip6.arpa"; without it the root is asked.
  virtual bool LookupPTR(const std::string& IP, bool BuildName);
  virtual bool LookupTXT(const TShortString& Name);
  // Appends a 12-byte header (flags: opcode and RD; counts) to Out.
  virtual void BuildHeader(uint16_t Id, uint8_t Opcode, std::string& Out, uint16_t ARCount, uint16_t NSCount,
                           uint16_t ANCount, uint16_t QDCount, bool RD);
  // Appends name labels, type and class to Out. False, Out unchanged, when
  // the name cannot be encoded (see Query). A final "." is allowed.
  virtual bool BuildQuestion(const TShortString& Name, uint16_t QType, std::string& Out, uint16_t QClass);
  // Appends name labels, type, class, TTL, data length and Data to Out;
  // False, Out unchanged, as BuildQuestion.
  virtual bool BuildRecord(const TShortString& Name, uint16_t Type, std::string& Out, const std::string& Data,
                           uint32_t TTL, uint16_t Class);

  // Parses Reply into the header fields, the question and the arrays. False
  // when it is not a reply (QR clear) or its header or first question is
  // incomplete; an answer that would run past the end ends the parse with
  // the answers before it kept.
  bool ParseReply();

  // Empty values (0, "", a zero address) for an index out of range.
  TShortString GetMXHost(int32_t Index) const;
  uint16_t GetAnswerType(int32_t Index) const;
  uint32_t GetAddress(int32_t Index) const;
  TDnsIPv6Address GetIPv6Address(int32_t Index) const;
  TShortString GetHostname(int32_t Index) const;

  int32_t Timeout = 3;  // seconds per attempt
  int32_t Attempts = 1;  // sends per server
  std::unique_ptr<TCustomWinSocket> Socket;  // only during an exchange
  uint16_t Port = 53;  // a port in a server text replaces it for good
  TShortString Server;
  uint16_t QueryId = 0;  // incremented before every query, used as its ID
  std::string Request;
  std::string Reply;

  // Header of the last reply.
  uint16_t ID = 0;
  uint8_t RCode = 0;
  uint8_t Opcode = 0;
  bool AA = false;
  bool TC = false;
  bool RA = false;
  uint16_t QDCount = 0;
  uint16_t ANCount = 0;
  uint16_t NSCount = 0;
  uint16_t ARCount = 0;
  // Its first question (zero/empty when it has none).
  uint16_t QuestionType = 0;
  uint16_t QuestionClass = 0;
  TShortString QuestionName;

  int32_t MXCount = 0;
  int32_t ACount = 0;
  int32_t HostnameCount = 0;
  int32_t AAAACount = 0;
  // One entry per answer record read.
  TDnsAnswerNameArray AnswerNames;
  TDnsAnswerTypeArray AnswerTypes;
  TDnsAnswerClassArray AnswerClasses;
  TDnsAnswerTTLArray AnswerTTLs;
  TDnsAnswerTagArray AnswerTags;
  // Typed answers.
  TDnsMXPreferenceArray MXPreferences;
  TDnsMXExchangeArray MXExchanges;
  TDnsAddressArray Addresses;
  TDnsIPv6AddressArray IPv6Addresses;
  TDnsHostnameArray Hostnames;

  TDnsServerConfig* Config = nullptr;  // not owned

 protected:
  // The configuration a query uses: Config, or with an empty Server the
  // process-wide one (nil when none).
  TDnsServerConfig* ActiveConfig() const;

 private:
  bool TryServer(const std::string& Text);
  bool ReplyMatches() const;
  TShortString FQueryName;  // without a final "."
  uint16_t FQueryType = 0;
  std::string FServerIP;
};

class TDNSQueryCache : public TDnsQuery {
 public:
  // CacheList is used only with UseList (not owned).
  TDNSQueryCache(TDnsCacheList* ACacheList, bool UseList);
  ~TDNSQueryCache() override;

  // Type A is answered from the hosts file first (names without regard to
  // case), then any type from an unexpired cache entry (TTLs lowered by the
  // seconds since it was stored), then from the network unless the back-off
  // is on. A network success is stored in the cache list.
  bool Query(const TShortString& Name, uint16_t QType) override;

  TDnsCacheList* CacheList = nullptr;
};

// The process-wide client configuration (nil = none, the default). Setting
// one also registers the socket layer's A lookup through it; nil removes it.
// The record must outlive its use.
void SetDnsClientConfig(TDnsServerConfig* Config);
TDnsServerConfig* DnsClientConfig();

// The name servers the IP helper library's GetNetworkParams gives, in its
// order, at most DnsMaxServers; empty without the library or when the call
// fails.
std::vector<std::string> SystemDnsServers();

// Milliseconds that one second of a Timeout lasts: 1000; tests shorten it.
void SetDnsWaitUnit(uint32_t Milliseconds);
// Forgets recorded failures and switches the back-off off.
void ResetDnsBackOff();
// True while the failure back-off holds queries off the network.
bool DnsBackOffActive();

// Unit start-up and unload (see the top of this header).
void InitDNSQueryUnit();
void DoneDNSQueryUnit();

}  // namespace qz
