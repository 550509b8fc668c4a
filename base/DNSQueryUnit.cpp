/*
 * Asks DNS servers over UDP, repeats a truncated answer over TCP and decodes replies into parallel
 * answer lists. A live lookup runs from Query through TryServer and ReceiveReply to ParseReply;
 * TDNSQueryCache::Query puts the hosts file, a reply cache and a failure back-off in front of that
 * path. The cache keeps raw reply messages, so cached and live answers pass through the same
 * parser. CacheLock and BackOffLock are separate, and neither is held during network traffic.
 * InitDNSQueryUnit installs the lookups that other units call, and DoneDNSQueryUnit takes them
 * out.
 */
#include "base/DNSQueryUnit.h"

#include <sys/random.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <random>

#include "base/IPHelper.h"
#include "base/IPv6Unit.h"
#include "base/SystemUnit.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/DateUtils.h"
#include "platform/win/WinSock.h"

namespace qz {

namespace {

constexpr double SecondsPerDay = 86400.0;

// Guards every cache list and hosts table.
std::mutex CacheLock;

// Not owned: nothing here frees it, so the configuration must outlive every query that may read
// it.
std::atomic<TDnsServerConfig*> ClientConfig{nullptr};
// Milliseconds in one unit of a query's Timeout: with 1000, a Timeout of 5 waits 5000 ms.
std::atomic<uint32_t> WaitUnitMs{1000};

// Failure back-off, shared by all cached queries.
std::mutex BackOffLock;
// Start of the current run of failures; 0 means no run is open.
platform::TDateTime FirstFailure = 0;
bool BackOff = false;

std::string NoFinalDot(const std::string& Name) {
  return !Name.empty() && Name.back() == '.' ? Name.substr(0, Name.size() - 1) : Name;
}

// High byte first, the network order of DNS: 0x8100 becomes the bytes 81 00.
void Put16(std::string& Out, uint32_t V) {
  Out += static_cast<char>((V >> 8) & 0xFF);
  Out += static_cast<char>(V & 0xFF);
}

void Put32(std::string& Out, uint32_t V) {
  Put16(Out, V >> 16);
  Put16(Out, V & 0xFFFF);
}

// The cast keeps bytes above 127 from turning negative where char is signed. These readers check
// no bounds; the caller must have compared P with the message size.
uint8_t Byte(const std::string& M, size_t P) { return static_cast<uint8_t>(M[P]); }
uint16_t Get16(const std::string& M, size_t P) { return static_cast<uint16_t>((Byte(M, P) << 8) | Byte(M, P + 1)); }
uint32_t Get32(const std::string& M, size_t P) { return (uint32_t(Get16(M, P)) << 16) | Get16(M, P + 2); }

// The wire labels of Name; False for an empty label (other than a final
// "."), a label over 63 bytes or a name over 255 bytes.
bool EncodeName(const std::string& Name, std::string& Out) {
  // "example.com" becomes 7 "example" 3 "com" 0, 13 bytes in all. An empty name and "." both give
  // the root, a single zero byte.
  std::string N = NoFinalDot(Name);
  std::string Wire;
  if (!N.empty()) {
    size_t Start = 0;
    for (;;) {
      size_t End = N.find('.', Start);
      size_t Len = (End == std::string::npos ? N.size() : End) - Start;
      if (Len == 0 || Len > 63) return false;
      Wire += static_cast<char>(Len);
      Wire.append(N, Start, Len);
      if (End == std::string::npos) break;
      Start = End + 1;
    }
  }
  Wire += '\0';
  // The limit counts the length bytes and the closing zero, not just the visible text. Out is
  // touched only after this check.
  if (Wire.size() > 255) return false;
  Out += Wire;
  return true;
}

// Reads the name at Pos; on success Pos is after the name as it stands in
// the message. A pointer must point before the stretch of name being read,
// so every walk ends; labels that would take the text past 255 characters are
// dropped (the walk still finds where the name ends).
bool ReadName(const std::string& M, size_t& Pos, std::string& Name) {
  Name.clear();
  size_t P = Pos;
  size_t SegmentStart = Pos;
  size_t End = 0;
  bool Jumped = false;
  bool Full = false;
  for (;;) {
    if (P >= M.size()) return false;
    uint8_t L = Byte(M, P);
    if (L == 0) {
      if (!Jumped) End = P + 1;
      break;
    }
    if (L >= 192) {
      if (P + 1 >= M.size()) return false;
      // The two top bits mark a pointer and the other 14 are an offset from the message start: C0
      // 0C points to 12, just behind the header, where the first question's name stands.
      size_t Target = (size_t(L & 0x3F) << 8) | Byte(M, P + 1);
      if (Target >= SegmentStart) return false;
      if (!Jumped) {
        // Only the first jump fixes End: the name occupies the message up to and including that
        // pointer, wherever the walk goes afterwards.
        End = P + 2;
        Jumped = true;
      }
      if (Full) break;
      P = Target;
      SegmentStart = Target;
      continue;
    }
    if (P + 1 + L > M.size()) return false;
    if (!Full) {
      size_t Need = Name.size() + (Name.empty() ? 0 : 1) + L;
      if (Need > 255) {
        // Once one label does not fit, later shorter ones are dropped too, so Name stays a leading
        // part of the real name.
        Full = true;
      } else {
        if (!Name.empty()) Name += '.';
        Name.append(M, P + 1, L);
      }
    }
    P += 1 + L;
  }
  Pos = End;
  return true;
}

// Whole seconds between two date-times (not below 0).
int64_t SecondsBetween(platform::TDateTime From, platform::TDateTime To) {
  // Date-times count days as floating point. Rounding to milliseconds first keeps an exact 2 s,
  // computed as 1.9999999 s, from being cut to 1.
  int64_t Ms = std::llround((To - From) * SecondsPerDay * 1000.0);
  return Ms < 0 ? 0 : Ms / 1000;
}

// Steers the back-off by the age of the failure run. With failures at 0, 16, 20 and 26 s, the one
// at 16 switches it on, and the one at 26 switches it off and closes the run, so the next query
// may use the network again. A single failure after a long pause can therefore close an old run
// without any back-off.
void RecordFailure(platform::TDateTime T) {
  std::lock_guard<std::mutex> Guard(BackOffLock);
  if (FirstFailure == 0) FirstFailure = T;
  int64_t Ms = std::llround((T - FirstFailure) * SecondsPerDay * 1000.0);
  if (Ms <= 15000) return;
  if (Ms <= 25000) {
    BackOff = true;
  } else {
    BackOff = false;
    FirstFailure = 0;
  }
}

void RecordSuccess() {
  std::lock_guard<std::mutex> Guard(BackOffLock);
  FirstFailure = 0;
  BackOff = false;
}

// Reads the hosts file of the system folder into List (once per list; the
// caller holds the cache lock). Lines whose address is not a dotted IPv4
// address (the "::1" lines) are skipped.
void LoadHosts(TDnsCacheList& List, TDnsQuery& Builder) {
  if (List.HostsLoaded) return;
  // Set before reading, so a missing or empty file is not read again for this list.
  List.HostsLoaded = true;
  std::string Text = LoadFileText(GetSystemDir(false, true) + "drivers/etc/hosts", false, true);
  size_t Pos = 0;
  while (Pos < Text.size()) {
    size_t Eol = Text.find('\n', Pos);
    if (Eol == std::string::npos) Eol = Text.size();
    std::string Line = Text.substr(Pos, Eol - Pos);
    Pos = Eol + 1;
    size_t Hash = Line.find('#');
    if (Hash != std::string::npos) Line.resize(Hash);
    std::vector<std::string> Fields;
    std::string Field;
    // The added space closes the last field. Counting the carriage return as a separator handles
    // files with Windows line ends.
    for (char C : Line + " ") {
      if (C == ' ' || C == '\t' || C == '\r') {
        if (!Field.empty()) Fields.push_back(Field);
        Field.clear();
      } else {
        Field += C;
      }
    }
    if (Fields.size() < 2) continue;
    uint32_t Address = platform::inet_addr(Fields[0].c_str());
    // inet_addr gives the same value for an error and for the broadcast address, so only the text
    // can tell them apart.
    if (Address == platform::WS_INADDR_NONE && Fields[0] != "255.255.255.255") continue;
    // inet_addr already returns network byte order, so the four bytes go into the record
    // unchanged.
    std::string Data(reinterpret_cast<const char*>(&Address), 4);
    TDnsCacheEntry E;
    E.Name = Fields[1];
    E.QType = DNS_TYPE_A;
    // A complete reply is made up for the entry: one question, one answer. The top bit of 0x8100
    // marks a response, without which ParseReply would reject it. Id 0 does no harm, because
    // cached replies are not passed through ReplyMatches.
    std::string Reply;
    Put16(Reply, 0);
    Put16(Reply, 0x8100);
    Put16(Reply, 1);
    Put16(Reply, 1);
    Put16(Reply, 0);
    Put16(Reply, 0);
    if (!Builder.BuildQuestion(E.Name, DNS_TYPE_A, Reply, DNS_CLASS_IN)) continue;
    if (!Builder.BuildRecord(E.Name, DNS_TYPE_A, Reply, Data, 60, DNS_CLASS_IN)) continue;
    E.Reply = Reply;
    // The hosts search does not look at this value, so these entries do not expire; callers see
    // the 60 seconds in the record itself.
    E.TTL = 60 / SecondsPerDay;
    List.HostsEntries.push_back(std::move(E));
  }
}

bool ClientLookupA(const std::string& Name, uint32_t& Address) {
  TDnsServerConfig* C = ClientConfig.load();
  if (C == nullptr) return false;
  // No list is passed because Query picks up the configuration's own cache when that is switched
  // on.
  TDNSQueryCache Q(nullptr, false);
  Q.Config = C;
  if (!Q.LookupA(Name) || Q.RCode != 0 || Q.ACount == 0) return false;
  Address = Q.Addresses[0];
  return true;
}

// The AAAA query of the IPv6 unit: asks Server, through the client
// configuration's cache when it has one switched on.
bool ClientQueryAAAA(const std::string& ServerText, const std::string& Name, std::string& Address) {
  TDnsServerConfig* C = ClientConfig.load();
  TDNSQueryCache Q(C != nullptr && C->UseCache ? &C->CacheList : nullptr, true);
  // A named server keeps ActiveConfig from falling back to the client configuration. That is why
  // the cache, timeout and attempts are taken over by hand here.
  Q.Server = ShortStr(ServerText);
  if (C != nullptr) {
    Q.Timeout = C->Timeout;
    Q.Attempts = C->Attempts;
  }
  if (!Q.LookupAAAA(Name) || Q.RCode != 0 || Q.AAAACount == 0) return false;
  TIPv6Bytes B;
  std::copy(Q.IPv6Addresses[0].begin(), Q.IPv6Addresses[0].end(), B.begin());
  IPv6BytesToText(B, Address);
  return !Address.empty();
}

}  // namespace

// ---- TDnsQuery ------------------------------------------------------------------

TDnsQuery::TDnsQuery() {
  // Two bytes from the kernel's generator: a std::random_device made per
  // query cost more than a cached lookup.
  uint16_t Id = 0;
  // GRND_NONBLOCK fails at once instead of waiting when the generator is not ready yet;
  // random_device then supplies the number.
  if (getrandom(&Id, sizeof Id, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof Id))
    Id = static_cast<uint16_t>(std::random_device()());
  QueryId = Id;
}

TDnsQuery::~TDnsQuery() = default;

// The query's own configuration wins. The shared client configuration is used only when no server
// was named, so an explicit Server is not replaced by the configured ones.
TDnsServerConfig* TDnsQuery::ActiveConfig() const {
  if (Config != nullptr) return Config;
  return Server.empty() ? ClientConfig.load() : nullptr;
}

// Tells the awaited reply from late or foreign datagrams: id, type, class and name of the echoed
// question must all agree. Letter case in the name is ignored.
bool TDnsQuery::ReplyMatches() const {
  return ID == QueryId && QDCount > 0 && QuestionType == FQueryType && QuestionClass == DNS_CLASS_IN &&
         platform::SameText(QuestionName, FQueryName);
}

// One attempt: sends the request once, then reads datagrams until one matches or the time is up. A
// stray datagram is dropped without ending the attempt.
bool TDnsQuery::ReceiveReply() {
  if (!Socket) return false;
  int32_t Len = static_cast<int32_t>(Request.size());
  if (Socket->SendTo(Request.data(), Len, "", FServerIP, Port) != Len) return false;
  using Clock = std::chrono::steady_clock;
  // The product is formed in 64 bits so that large settings cannot overflow, and a negative
  // Timeout counts as 0. The steady clock is unaffected by changes of the system time.
  Clock::time_point Deadline =
      Clock::now() + std::chrono::milliseconds(int64_t(Timeout < 0 ? 0 : Timeout) * WaitUnitMs.load());
  for (;;) {
    int64_t Left = std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - Clock::now()).count();
    // Each read gets only the time still left, so a stream of stray datagrams cannot prolong the
    // attempt.
    Socket->Timeout = static_cast<uint32_t>(Left < 0 ? 0 : Left);
    if (!Socket->ReadAvailable(Reply)) return false;
    if (!Reply.empty() && ParseReply() && ReplyMatches()) return true;
    if (Clock::now() >= Deadline) return false;
  }
}

bool TDnsQuery::ReceiveReplyTCP() {
  using Clock = std::chrono::steady_clock;
  // Taken before connecting, so the time the connection needs is deducted from the wait for the
  // reply.
  const Clock::time_point Deadline =
      Clock::now() + std::chrono::milliseconds(int64_t(Timeout < 0 ? 0 : Timeout) * WaitUnitMs.load());
  Socket = std::make_unique<TCustomWinSocket>();
  Socket->Mode = 0;
  Socket->IPv6 = IsIPv6Text(FServerIP);
  bool Got = false;
  std::string Framed;
  // Over TCP a two-byte length precedes each message, since the stream itself has no message
  // borders.
  Put16(Framed, static_cast<uint32_t>(Request.size()));
  Framed += Request;
  if (Socket->Connect("", FServerIP, Port) == 0 &&
      Socket->SendAll(Framed.data(), static_cast<int32_t>(Framed.size()))) {
    // The two-byte length, then that many bytes; what follows is not read.
    std::string In;
    char Buf[4096];
    for (;;) {
      // One receive may bring only part of the reply. With a length of 512 the loop goes on until
      // 514 bytes are there.
      if (In.size() >= 2 && In.size() >= 2 + size_t(Get16(In, 0))) {
        Reply = In.substr(2, Get16(In, 0));
        // A reply that is still marked truncated counts as a failure here too.
        Got = ParseReply() && ReplyMatches() && !TC;
        break;
      }
      const int64_t Left = std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - Clock::now()).count();
      if (Left <= 0 || !Socket->WaitReadable(static_cast<uint32_t>(Left))) break;
      const int32_t N = Socket->Receive(Buf, static_cast<int32_t>(sizeof Buf));
      if (N <= 0) break;  // closed before the reply was whole
      In.append(Buf, static_cast<size_t>(N));
    }
  }
  Socket.reset();
  return Got;
}

// Runs the whole exchange with one server. False means that Query may go on to the next: the
// server was unreachable, silent, unable to answer, or gave an answer not accepted below.
bool TDnsQuery::TryServer(const std::string& Text) {
  TShortString IP, Host;
  ParseHostPort(ShortStr(Text), Port, IP, Host, Port);
  if (!Host.empty()) {
    // The server may be given by host name, which has to be resolved before it can be asked.
    uint32_t Address = ResolveHost(Host, true);
    if (Address == 0) return false;
    IP = platform::inet_ntoa(Address);
  }
  if (IP.empty()) return false;
  bool V6 = IsIPv6Text(IP);
  // Anything that is neither IPv6 text nor a dotted IPv4 address is refused before a socket is
  // opened.
  if (!V6 && platform::inet_addr(IP.c_str()) == platform::WS_INADDR_NONE) return false;
  FServerIP = IP;
  Socket = std::make_unique<TCustomWinSocket>();
  Socket->Mode = 1;
  Socket->IPv6 = V6;
  bool Got = false;
  if (Socket->Connect("", IP, Port) == 0) {
    // The port is chosen at the first send. A socket that lets its address be
    // reused may be given a port another such socket holds (a DNS server on
    // this machine, a query of another thread), and the replies go astray.
    uint32_t Off = 0;
    platform::setsockopt(Socket->Handle, platform::WS_SOL_SOCKET, platform::WS_SO_REUSEADDR, &Off, sizeof(Off));
    // Each round sends the same request again on the same socket, so a late reply to an earlier
    // round still matches.
    for (int32_t I = 0; I < Attempts && !Got; ++I) Got = ReceiveReply();
  }
  // Closed before the TCP attempt, which puts its own socket into the same member.
  Socket.reset();
  if (!Got) return false;
  if (TC) {
    // A cut answer set is no answer: ask again over TCP. When that fails the
    // truncated reply stays as it came (TC set), and so does the failure.
    const std::string Truncated = Reply;
    if (!ReceiveReplyTCP()) {
      Reply = Truncated;
      // The TCP attempt may have parsed another message; parsing again brings the fields back in
      // line with the restored Reply.
      ParseReply();
      return false;
    }
  }
  // Codes 2 (server failure) and 5 (refused) concern this server, so another one may do better.
  // Code 3, no such name, is accepted as an answer, and callers must check RCode.
  if (RCode == 2 || RCode == 5) return false;
  // An address query without any answer record also moves on to the next server; for other types
  // an empty answer is accepted.
  if (FQueryType == DNS_TYPE_A && RCode == 0 && ANCount == 0) return false;
  return true;
}

bool TDnsQuery::Query(const TShortString& Name, uint16_t QType) {
  // A fresh id for each query keeps a late reply to the previous one from matching.
  ++QueryId;
  std::string Question;
  if (!BuildQuestion(Name, QType, Question, DNS_CLASS_IN)) return false;
  Request.clear();
  BuildHeader(QueryId, 0, Request, 0, 0, 0, 1, true);
  Request += Question;
  // Kept for ReplyMatches. The final dot goes because ReadName returns names without one.
  FQueryName = NoFinalDot(Name);
  FQueryType = QType;

  TDnsServerConfig* C = ActiveConfig();
  if (C != nullptr && C->ServerCount > 0) {
    Attempts = C->Attempts;
    Timeout = C->Timeout;
    // The configured count is capped, and a remembered index outside it falls back to the first
    // server.
    int32_t Count = std::min(C->ServerCount, DnsMaxServers);
    int32_t Current = C->CurrentServer.load();
    if (Current < 0 || Current >= Count) Current = 0;
    Server = C->Servers[static_cast<size_t>(Current)];
    if (TryServer(Server)) return true;
    // The remaining servers follow in list order: with three servers and Current 1, the order is
    // 1, 0, 2.
    for (int32_t I = 0; I < Count; ++I) {
      if (I == Current) continue;
      Server = C->Servers[static_cast<size_t>(I)];
      if (TryServer(Server)) {
        // Later queries with this configuration start at the server that answered.
        C->CurrentServer.store(I);
        return true;
      }
    }
    return false;
  }
  // Without a configuration or a named server, the system's own server list is tried in order.
  if (C == nullptr && Server.empty()) {
    for (const std::string& S : SystemDnsServers())
      if (TryServer(S)) return true;
    return false;
  }
  return TryServer(Server);
}

bool TDnsQuery::LookupMX(const TShortString& Name) { return Query(Name, DNS_TYPE_MX); }
bool TDnsQuery::LookupA(const TShortString& Name) { return Query(Name, DNS_TYPE_A); }
bool TDnsQuery::LookupAAAA(const TShortString& Name) { return Query(Name, DNS_TYPE_AAAA); }
bool TDnsQuery::LookupTXT(const TShortString& Name) { return Query(Name, DNS_TYPE_TXT); }

bool TDnsQuery::LookupPTR(const std::string& IP, bool BuildName) {
  std::string Name;
  if (BuildName) {
    if (IsIPv6Text(IP)) {
      ReverseIPv6Name(IP, Name);
      Name += ".ip6.arpa";
    } else {
      ReverseIPName(IP, Name);
      Name += ".in-addr.arpa";
    }
  }
  return Query(ShortStr(Name), DNS_TYPE_PTR);
}

// The count parameters stand in the reverse of their order on the wire. In Query's call the final
// 1 is therefore the question count.
void TDnsQuery::BuildHeader(uint16_t Id, uint8_t AOpcode, std::string& Out, uint16_t AARCount, uint16_t ANSCount,
                            uint16_t AANCount, uint16_t AQDCount, bool RD) {
  Put16(Out, Id);
  // The opcode occupies bits 11 to 14 and recursion desired is bit 8, so a standard recursive
  // query has the flags 0x0100.
  Put16(Out, (uint32_t(AOpcode & 0x0F) << 11) | (RD ? 0x0100u : 0u));
  Put16(Out, AQDCount);
  Put16(Out, AANCount);
  Put16(Out, ANSCount);
  Put16(Out, AARCount);
}

bool TDnsQuery::BuildQuestion(const TShortString& Name, uint16_t QType, std::string& Out, uint16_t QClass) {
  // Assembled apart and appended at the end, so a failure leaves Out as it was.
  std::string Q;
  if (!EncodeName(Name, Q)) return false;
  Put16(Q, QType);
  Put16(Q, QClass);
  Out += Q;
  return true;
}

bool TDnsQuery::BuildRecord(const TShortString& Name, uint16_t Type, std::string& Out, const std::string& Data,
                            uint32_t TTL, uint16_t Class) {
  std::string R;
  // The record's length field has 16 bits, so longer data cannot be expressed.
  if (!EncodeName(Name, R) || Data.size() > 0xFFFF) return false;
  Put16(R, Type);
  Put16(R, Class);
  Put32(R, TTL);
  Put16(R, static_cast<uint32_t>(Data.size()));
  R += Data;
  Out += R;
  return true;
}

// False means the message is unusable: shorter than the header, not a response, or without a
// readable first question. Damage further on only ends the parse, and what was read until then
// stays. Everything is cleared first, so no value of an earlier reply survives.
bool TDnsQuery::ParseReply() {
  ID = 0;
  RCode = Opcode = 0;
  AA = TC = RA = false;
  QDCount = ANCount = NSCount = ARCount = 0;
  QuestionType = QuestionClass = 0;
  QuestionName.clear();
  MXCount = ACount = HostnameCount = AAAACount = 0;
  AnswerNames.clear();
  AnswerTypes.clear();
  AnswerClasses.clear();
  AnswerTTLs.clear();
  AnswerTags.clear();
  MXPreferences.clear();
  MXExchanges.clear();
  Addresses.clear();
  IPv6Addresses.clear();
  Hostnames.clear();

  const std::string& M = Reply;
  if (M.size() < 12) return false;
  uint16_t Flags = Get16(M, 2);
  if ((Flags & 0x8000) == 0) return false;
  ID = Get16(M, 0);
  RCode = Flags & 0x0F;
  Opcode = (Flags >> 11) & 0x0F;
  AA = (Flags & 0x0400) != 0;
  TC = (Flags & 0x0200) != 0;
  RA = (Flags & 0x0080) != 0;
  QDCount = Get16(M, 4);
  ANCount = Get16(M, 6);
  NSCount = Get16(M, 8);
  ARCount = Get16(M, 10);

  int32_t TextCount = 0;
  size_t Pos = 12;
  for (uint32_t Q = 0; Q < QDCount; ++Q) {
    std::string Name;
    if (!ReadName(M, Pos, Name) || Pos + 4 > M.size()) {
      if (Q == 0) return false;
      return true;
    }
    if (Q == 0) {
      QuestionName = Name;
      QuestionType = Get16(M, Pos);
      QuestionClass = Get16(M, Pos + 2);
    }
    Pos += 4;
  }

  for (uint32_t A = 0; A < ANCount; ++A) {
    std::string Name;
    // ANCount keeps the number the header announced; after a break here the answer lists are
    // shorter, so loops must go by their sizes.
    if (!ReadName(M, Pos, Name) || Pos + 10 > M.size()) break;
    uint16_t Type = Get16(M, Pos);
    uint16_t Class = Get16(M, Pos + 2);
    uint32_t TTL = Get32(M, Pos + 4);
    size_t DataLen = Get16(M, Pos + 8);
    size_t Data = Pos + 10;
    if (Data + DataLen > M.size()) break;
    // Index of the record's value within the list for its type, or -1 when none was stored. A
    // CNAME followed by two A records gives the tags 0, 0 and 1: Hostnames[0], Addresses[0],
    // Addresses[1].
    int32_t Tag = -1;
    switch (Type) {
      case DNS_TYPE_A:
        if (DataLen == 4 && ACount < DnsMaxAddresses) {
          uint32_t Address;
          // Copied without conversion, so the address stays in network byte order.
          std::memcpy(&Address, M.data() + Data, 4);
          Addresses.push_back(Address);
          Tag = ACount++;
        }
        break;
      case DNS_TYPE_MX:
        // Two bytes of preference and at least one byte of name.
        if (DataLen >= 3 && MXCount < DnsMaxAddresses) {
          // A separate position, because the name may point elsewhere in the message and must not
          // move Pos.
          size_t P = Data + 2;
          std::string Exchange;
          if (ReadName(M, P, Exchange)) {
            MXPreferences.push_back(Get16(M, Data));
            MXExchanges.push_back(Exchange);
            Tag = MXCount++;
          }
        }
        break;
      case DNS_TYPE_TXT:
        // Texts share Hostnames with the name records; TextCount lets each kind have its own
        // limit.
        if (TextCount < DnsMaxTexts) {
          std::string Text;
          size_t P = Data;
          // The data is a row of strings, each behind its length byte, joined without a separator:
          // 3 "abc" 2 "de" gives "abcde".
          while (P < Data + DataLen) {
            size_t L = Byte(M, P);
            if (P + 1 + L > Data + DataLen) break;
            Text.append(M, P + 1, L);
            P += 1 + L;
          }
          if (Text.size() > size_t(DnsMaxTextLength)) Text.resize(size_t(DnsMaxTextLength));
          Hostnames.push_back(Text);
          Tag = HostnameCount++;
          ++TextCount;
        }
        break;
      case DNS_TYPE_AAAA:
        if (DataLen == 16 && AAAACount < DnsMaxAddresses) {
          TDnsIPv6Address V6;
          std::memcpy(V6.data(), M.data() + Data, 16);
          IPv6Addresses.push_back(V6);
          Tag = AAAACount++;
        }
        break;
      default:
        // Covers types whose data starts with a name, such as CNAME and PTR. Where no name can be
        // read, the record is still listed, with tag -1.
        if (HostnameCount - TextCount < DnsMaxHostnames) {
          size_t P = Data;
          std::string Target;
          if (ReadName(M, P, Target)) {
            Hostnames.push_back(Target);
            Tag = HostnameCount++;
          }
        }
        break;
    }
    // Done for every complete record, stored value or not, so one index fits all five lists.
    AnswerNames.push_back(Name);
    AnswerTypes.push_back(Type);
    AnswerClasses.push_back(Class);
    AnswerTTLs.push_back(TTL);
    AnswerTags.push_back(Tag);
    // The declared length alone decides where the next record starts, however much of the data was
    // used.
    Pos = Data + DataLen;
  }
  return true;
}

// Like the getters below, answers an index out of range with an empty or zero value, so a zero
// result can also mean that there is no such entry.
TShortString TDnsQuery::GetMXHost(int32_t Index) const {
  return Index >= 0 && size_t(Index) < MXExchanges.size() ? MXExchanges[size_t(Index)] : TShortString();
}

uint16_t TDnsQuery::GetAnswerType(int32_t Index) const {
  return Index >= 0 && size_t(Index) < AnswerTypes.size() ? AnswerTypes[size_t(Index)] : 0;
}

uint32_t TDnsQuery::GetAddress(int32_t Index) const {
  return Index >= 0 && size_t(Index) < Addresses.size() ? Addresses[size_t(Index)] : 0;
}

TDnsIPv6Address TDnsQuery::GetIPv6Address(int32_t Index) const {
  return Index >= 0 && size_t(Index) < IPv6Addresses.size() ? IPv6Addresses[size_t(Index)] : TDnsIPv6Address{};
}

TShortString TDnsQuery::GetHostname(int32_t Index) const {
  return Index >= 0 && size_t(Index) < Hostnames.size() ? Hostnames[size_t(Index)] : TShortString();
}

// ---- TDNSQueryCache ----------------------------------------------------------

TDNSQueryCache::TDNSQueryCache(TDnsCacheList* ACacheList, bool UseList) {
  if (UseList) CacheList = ACacheList;
}

TDNSQueryCache::~TDNSQueryCache() = default;

bool TDNSQueryCache::Query(const TShortString& Name, uint16_t QType) {
  // A name that cannot be asked is no failure of the network.
  std::string Probe;
  if (!BuildQuestion(Name, QType, Probe, DNS_CLASS_IN)) return false;

  TDnsServerConfig* C = ActiveConfig();
  // The configuration's cache takes precedence over the list given to the constructor.
  if (C != nullptr && C->UseCache) CacheList = &C->CacheList;

  if (CacheList != nullptr) {
    // An exception while searching the cache does not fail the lookup; it goes on as if nothing
    // had been found.
    try {
      std::string Found;
      int64_t Age = -1;
      {
        std::lock_guard<std::mutex> Guard(CacheLock);
        // Hosts entries come before cached replies and so override them, but only for IPv4 address
        // queries.
        if (QType == DNS_TYPE_A) {
          LoadHosts(*CacheList, *this);
          for (const TDnsCacheEntry& E : CacheList->HostsEntries)
            if (platform::SameText(E.Name, Name)) {
              Found = E.Reply;
              break;
            }
        }
        if (Found.empty()) {
          // Names are stored in lower case, so a plain comparison is enough below.
          std::string Key = platform::LowerCase(Name);
          platform::TDateTime T = platform::Now();
          for (const TDnsCacheEntry& E : CacheList->Items)
            if (E.QType == QType && E.Name == Key && T <= E.Stored + E.TTL) {
              Found = E.Reply;
              Age = SecondsBetween(E.Stored, T);
              break;
            }
        }
      }
      if (!Found.empty()) {
        Reply = Found;
        if (ParseReply()) {
          // Reports the lifetime still left: a TTL of 300 read after 100 seconds becomes 200, and
          // it does not go below 0.
          if (Age > 0)
            for (uint32_t& TTL : AnswerTTLs) TTL = TTL > uint64_t(Age) ? static_cast<uint32_t>(TTL - Age) : 0;
          return true;
        }
      }
    } catch (...) {
    }
  }

  // Read only after the cache search, so cached answers are still served during a back-off.
  bool Held;
  {
    std::lock_guard<std::mutex> Guard(BackOffLock);
    Held = BackOff;
  }
  // A held query is recorded as a failure as well. This matters: while the network is not asked,
  // these calls are what carry the run past 25 seconds and lift the back-off.
  if (Held || !TDnsQuery::Query(Name, QType)) {
    RecordFailure(platform::Now());
    return false;
  }
  if (CacheList != nullptr) {
    try {
      TDnsCacheEntry E;
      E.Name = platform::LowerCase(Name);
      E.QType = QType;
      // The first answer's TTL stands for the whole reply, converted to days: 300 seconds are
      // about 0.0035. A reply without answers, as for a name that does not exist, is kept for 60
      // seconds.
      E.TTL = (AnswerTTLs.empty() ? 60.0 : double(AnswerTTLs[0])) / SecondsPerDay;
      E.Stored = platform::Now();
      E.Reply = Reply;
      std::lock_guard<std::mutex> Guard(CacheLock);
      std::vector<TDnsCacheEntry>& Items = CacheList->Items;
      // The place is chosen in this order: the entry with the same name and type, the first
      // expired one, a new one while there is room, and finally the one stored longest ago.
      // Checking the same key first keeps duplicates out.
      TDnsCacheEntry* Slot = nullptr;
      for (TDnsCacheEntry& X : Items)
        if (X.QType == QType && X.Name == E.Name) {
          Slot = &X;
          break;
        }
      if (Slot == nullptr)
        for (TDnsCacheEntry& X : Items)
          if (E.Stored > X.Stored + X.TTL) {
            Slot = &X;
            break;
          }
      if (Slot == nullptr && Items.size() < size_t(DnsMaxCacheEntries)) {
        Items.push_back(std::move(E));
      } else {
        if (Slot == nullptr) {
          Slot = &Items[0];
          for (TDnsCacheEntry& X : Items)
            if (X.Stored < Slot->Stored) Slot = &X;
        }
        *Slot = std::move(E);
      }
    } catch (...) {
    }
  }
  // Reached even when storing failed, since the network did answer.
  RecordSuccess();
  return true;
}

// ---- module --------------------------------------------------------------------

void SetDnsClientConfig(TDnsServerConfig* Config) {
  ClientConfig.store(Config);
  // The lookup is installed only while a configuration is set; null takes it out again.
  SetDNSClientLookup(Config != nullptr ? &ClientLookupA : nullptr);
}

TDnsServerConfig* DnsClientConfig() { return ClientConfig.load(); }

std::vector<std::string> SystemDnsServers() {
  std::vector<std::string> Servers;
  try {
    platform::TGetNetworkParams GetParams = IPHelperGetNetworkParams();
    if (GetParams == nullptr) return Servers;
    platform::ULONG Size = 0;
    // The first call passes no buffer and only asks for the size, so the overflow error is the
    // expected result.
    if (GetParams(nullptr, &Size) != platform::ERROR_BUFFER_OVERFLOW || Size == 0) return Servers;
    // The record and the server entries it links to share this block.
    const size_t Count = Size / sizeof(platform::FIXED_INFO) + 1;
    // Whole records are allocated, at least one more than the division gives, so the block is
    // aligned for FIXED_INFO and not smaller than the size asked for.
    std::unique_ptr<platform::FIXED_INFO[]> Block(new platform::FIXED_INFO[Count]);
    Size = static_cast<platform::ULONG>(Count * sizeof(platform::FIXED_INFO));
    if (GetParams(Block.get(), &Size) != platform::ERROR_SUCCESS) return Servers;
    for (const platform::IP_ADDR_STRING* E = &Block[0].DnsServerList;
         E != nullptr && Servers.size() < size_t(DnsMaxServers); E = E->Next) {
      // The length is bounded by the field, in case the text fills it without a closing zero.
      std::string Address(E->IpAddress.String, strnlen(E->IpAddress.String, sizeof E->IpAddress.String));
      if (!Address.empty()) Servers.push_back(Address);
    }
  } catch (...) {
    // No list: the fallback has no servers.
  }
  return Servers;
}

void SetDnsWaitUnit(uint32_t Milliseconds) { WaitUnitMs.store(Milliseconds); }

void ResetDnsBackOff() { RecordSuccess(); }

bool DnsBackOffActive() {
  std::lock_guard<std::mutex> Guard(BackOffLock);
  return BackOff;
}

void InitDNSQueryUnit() {
  platform::TWSAData Data;
  // Requests Winsock 1.1; DoneDNSQueryUnit holds the matching cleanup call.
  platform::WSAStartup(0x0101, Data);
  ResetDnsBackOff();
  SetAAAAQuery(&ClientQueryAAAA);
  SetDNSClientLookup(ClientConfig.load() != nullptr ? &ClientLookupA : nullptr);
}

void DoneDNSQueryUnit() {
  // The lookups are taken out before the socket layer is closed, so other units do not start a
  // query through them afterwards.
  SetAAAAQuery(nullptr);
  SetDNSClientLookup(nullptr);
  platform::WSACleanup();
}

}  // namespace qz
