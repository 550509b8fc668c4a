// The DNS client against dnsmasq on a loopback port (dig as the oracle) and
// against a hostile UDP peer (dns_peer.py); the cache and the failure
// back-off on the fake clock.
#include "base/DNSQueryUnit.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/DnsmasqPeer.h"
#include "support/NetPeers.h"
#include "base/IPHelper.h"
#include "base/IPv6Unit.h"
#include "base/SocketsUnit.h"
#include "platform/dynlib/DynLib.h"
#include "platform/win/IpHlpApi.h"
#include "platform/win/KnownFolders.h"
#include "support/FakeTime.h"
#include "support/TestUtil.h"

namespace qz {
namespace {

using test::PeerProcess;

std::string Loopback(uint16_t Port) { return "127.0.0.1:" + std::to_string(Port); }

std::string IPv4Text(uint32_t A) { return platform::inet_ntoa(A); }

// dnsmasq answering only for the zone "test" (REFUSED elsewhere).
class Dnsmasq : public test::DnsmasqPeer {
 public:
  explicit Dnsmasq(uint16_t Port, int LocalTTL = 300) : DnsmasqPeer(Port, Options(LocalTTL)) {}

 private:
  static std::vector<std::string> Options(int LocalTTL) {
    std::vector<std::string> A = {"--local=/test/",
                                  "--local-ttl=" + std::to_string(LocalTTL),
                                  "--host-record=host.test,10.1.2.3,2001:db8::5",
                                  "--host-record=v6only.test,2001:db8::9",
                                  "--mx-host=test,mail.test,10",
                                  "--mx-host=test,backup.test,20",
                                  "--txt-record=txt.test,hello,world",
                                  "--cname=a.test,b.test",
                                  "--cname=b.test,host.test",
                                  "--address=/wild.test/10.0.0.9"};
    for (int I = 1; I <= 60; ++I) A.push_back("--host-record=big.test,10.0.1." + std::to_string(I));
    return A;
  }
};

class DnsPeer : public PeerProcess {
 public:
  DnsPeer() : PeerProcess({test::Python3(), test::DataPath("base/dns_peer.py")}) {
    bool Ok = false;
    std::string Line = ReadLine(&Ok);
    EXPECT_TRUE(Ok) << PeerProcess::Seen();
    FPort = static_cast<uint16_t>(std::atoi(Line.c_str()));
  }
  uint16_t Port() const { return FPort; }
  // Questions the peer has seen so far (its "count" questions excluded).
  int Questions() {
    TDnsQuery Q;
    Q.Server = Loopback(FPort);
    if (!Q.LookupTXT("count.peer") || Q.HostnameCount != 1) return -1;
    return std::atoi(Q.GetHostname(0).c_str());
  }
 private:
  uint16_t FPort = 0;
};

const char* TypeName(uint16_t T) {
  switch (T) {
    case 1: return "A";
    case 5: return "CNAME";
    case 12: return "PTR";
    case 15: return "MX";
    case 16: return "TXT";
    case 28: return "AAAA";
    default: return "?";
  }
}

// Our answers as dig writes them: "name. ttl TYPE data" (TXT strings joined).
std::vector<std::string> OurAnswers(const TDnsQuery& Q) {
  std::vector<std::string> Lines;
  for (size_t I = 0; I < Q.AnswerTypes.size(); ++I) {
    uint16_t T = Q.AnswerTypes[I];
    int32_t Tag = Q.AnswerTags[I];
    std::string Data;
    if (T == 1) Data = IPv4Text(Q.GetAddress(Tag));
    if (T == 28) {
      TIPv6Bytes B;
      TDnsIPv6Address V = Q.GetIPv6Address(Tag);
      std::copy(V.begin(), V.end(), B.begin());
      IPv6BytesToText(B, Data);
    }
    if (T == 15) Data = std::to_string(Q.MXPreferences[size_t(Tag)]) + " " + Q.GetMXHost(Tag) + ".";
    if (T == 16) Data = Q.GetHostname(Tag);
    if (T == 5 || T == 12) Data = Q.GetHostname(Tag) + ".";
    Lines.push_back(Q.AnswerNames[I] + ". " + std::to_string(Q.AnswerTTLs[I]) + " " + TypeName(T) + " " + Data);
  }
  return Lines;
}

std::string Dig(uint16_t Port, const std::string& Args) {
  test::CommandResult R = test::RunCommand("dig @127.0.0.1 -p " + std::to_string(Port) + " " + Args);
  EXPECT_EQ(R.ExitCode, 0) << R.Output;
  return R.Output;
}

// dig's answer section in the same form.
std::vector<std::string> DigAnswers(uint16_t Port, const std::string& Args) {
  std::vector<std::string> Lines;
  std::istringstream In(Dig(Port, "+noall +answer " + Args));
  std::string Line;
  while (std::getline(In, Line)) {
    std::istringstream F(Line);
    std::string Name, TTL, Class, Type, Data, Word;
    F >> Name >> TTL >> Class >> Type;
    while (F >> Word) Data += (Data.empty() || Type == "TXT" ? "" : " ") + Word;
    if (Type == "TXT") {
      std::string Bare;
      for (char C : Data)
        if (C != '"') Bare += C;
      Data = Bare;
    }
    if (!Name.empty()) Lines.push_back(Name + " " + TTL + " " + Type + " " + Data);
  }
  return Lines;
}

std::string DigStatus(uint16_t Port, const std::string& Args) {
  std::string Out = Dig(Port, "+noall +comments " + Args);
  size_t P = Out.find("status: ");
  if (P == std::string::npos) return "";
  return Out.substr(P + 8, Out.find(',', P) - P - 8);
}

class DnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* Old = std::getenv("QZ_ROOT");
    FHadRoot = Old != nullptr;
    if (FHadRoot) FOldRoot = Old;
    setenv("QZ_ROOT", FRoot.Path().c_str(), 1);
    InitDNSQueryUnit();
  }
  void TearDown() override {
    SetDnsClientConfig(nullptr);
    DoneDNSQueryUnit();
    SetDnsWaitUnit(1000);
    ResetDnsBackOff();
    IPv6DNSServers.clear();
    if (FHadRoot)
      setenv("QZ_ROOT", FOldRoot.c_str(), 1);
    else
      unsetenv("QZ_ROOT");
  }
  void WriteHosts(const std::string& Text) {
    std::string Dir = FRoot.Path() + "/Windows/System32/drivers/etc";
    ASSERT_TRUE(platform::ForceFolders(Dir));
    test::WriteFileBytes(Dir + "/hosts", Text);
  }

  test::TempDir FRoot;
  bool FHadRoot = false;
  std::string FOldRoot;
};

// ---- against dnsmasq ---------------------------------------------------------------

TEST_F(DnsTest, AnswersMatchDig) {
  Dnsmasq Server(test::FreeLoopbackPort());
  struct Case {
    const char* Name;
    uint16_t Type;
    const char* DigArgs;
    const char* Status;
  };
  const Case Cases[] = {
      {"host.test", DNS_TYPE_A, "A host.test", "NOERROR"},
      {"host.test", DNS_TYPE_AAAA, "AAAA host.test", "NOERROR"},
      {"test", DNS_TYPE_MX, "MX test", "NOERROR"},
      {"txt.test", DNS_TYPE_TXT, "TXT txt.test", "NOERROR"},
      {"3.2.1.10.in-addr.arpa", DNS_TYPE_PTR, "-x 10.1.2.3", "NOERROR"},
      {"a.test", DNS_TYPE_A, "A a.test", "NOERROR"},  // CNAME chain
      {"nope.test", DNS_TYPE_A, "A nope.test", "NXDOMAIN"},
      {"HOST.Test.", DNS_TYPE_A, "A HOST.Test.", "NOERROR"},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.DigArgs);
    TDnsQuery Q;
    Q.Server = Loopback(Server.Port());
    ASSERT_TRUE(Q.Query(C.Name, C.Type));
    std::vector<std::string> Expected = DigAnswers(Server.Port(), C.DigArgs);
    std::vector<std::string> Got = OurAnswers(Q);
    // dig keeps the case of the question in the owner name; we keep the reply's.
    for (std::string& L : Expected)
      for (char& Ch : L) Ch = static_cast<char>(std::tolower(static_cast<unsigned char>(Ch)));
    for (std::string& L : Got)
      for (char& Ch : L) Ch = static_cast<char>(std::tolower(static_cast<unsigned char>(Ch)));
    // dnsmasq turns the order of a record set round from one answer to the next.
    std::sort(Got.begin(), Got.end());
    std::sort(Expected.begin(), Expected.end());
    EXPECT_EQ(Got, Expected);
    EXPECT_EQ(Q.RCode == 3 ? "NXDOMAIN" : Q.RCode == 0 ? "NOERROR" : "?", std::string(C.Status));
    EXPECT_EQ(DigStatus(Server.Port(), C.DigArgs), C.Status);
    EXPECT_EQ(Q.QDCount, 1);
    EXPECT_EQ(Q.QuestionType, C.Type);
    EXPECT_FALSE(Q.TC);
  }
  // The PTR lookup builds the reverse name itself.
  TDnsQuery Q;
  Q.Server = Loopback(Server.Port());
  ASSERT_TRUE(Q.LookupPTR("10.1.2.3", true));
  EXPECT_EQ(Q.QuestionName, "3.2.1.10.in-addr.arpa");
  EXPECT_EQ(Q.GetHostname(0), "host.test");
  ASSERT_TRUE(Q.LookupMX("test"));
  EXPECT_EQ(Q.MXCount, 2);
  // The chain comes in order: a.test -> b.test -> host.test -> address.
  ASSERT_TRUE(Q.LookupA("a.test"));
  EXPECT_EQ(Q.AnswerTypes, (TDnsAnswerTypeArray{5, 5, 1}));
  EXPECT_EQ(Q.Hostnames, (TDnsHostnameArray{"b.test", "host.test"}));
  EXPECT_EQ(Q.AnswerTags, (TDnsAnswerTagArray{0, 1, 0}));
}

// dnsmasq cuts a UDP answer of 60 A records (TC set); asked again over TCP
// it sends them all, of which 51 are kept. dig over TCP gives the lines
// (dnsmasq turns the set round from one answer to the next, so as a set).
TEST_F(DnsTest, TruncatedAnswerIsAskedAgainOverTCP) {
  Dnsmasq Server(test::FreeLoopbackPort());
  TDnsQuery Q;
  Q.Server = Loopback(Server.Port());
  ASSERT_TRUE(Q.LookupA("big.test"));
  EXPECT_FALSE(Q.TC);
  EXPECT_EQ(Q.ANCount, 60);
  EXPECT_EQ(Q.ACount, DnsMaxAddresses);
  std::vector<std::string> Expected = DigAnswers(Server.Port(), "+tcp +noedns A big.test");
  ASSERT_EQ(Expected.size(), 60u);
  std::vector<std::string> Got = OurAnswers(Q);
  ASSERT_EQ(Got.size(), 60u);
  Got.resize(size_t(DnsMaxAddresses));
  std::sort(Got.begin(), Got.end());
  EXPECT_EQ(std::unique(Got.begin(), Got.end()), Got.end());
  for (const std::string& L : Got) EXPECT_NE(std::find(Expected.begin(), Expected.end(), L), Expected.end()) << L;

  // A TXT answer of 20 strings of 250 bytes comes over TCP and is cut at 4096.
  std::string Option = "--txt-record=huge.test", Joined;
  for (int I = 0; I < 20; ++I) {
    const std::string Part(250, static_cast<char>('a' + I));
    Option += "," + Part;
    Joined += Part;
  }
  test::DnsmasqPeer Huge(test::FreeLoopbackPort(), {"--local=/test/", Option});
  Q.Server = Huge.Address();
  ASSERT_TRUE(Q.LookupTXT("huge.test"));
  EXPECT_FALSE(Q.TC);
  ASSERT_EQ(Q.HostnameCount, 1);
  EXPECT_EQ(Q.GetHostname(0), Joined.substr(0, size_t(DnsMaxTextLength)));
}

TEST_F(DnsTest, AnswerOverTCPIsCachedLikeAnyOther) {
  Dnsmasq Server(test::FreeLoopbackPort());
  TDnsServerConfig Config;
  Config.UseCache = true;
  Config.Servers[0] = Loopback(Server.Port());
  Config.ServerCount = 1;
  TDNSQueryCache Q(nullptr, false);
  Q.Config = &Config;
  ASSERT_TRUE(Q.LookupA("big.test"));
  ASSERT_EQ(Config.CacheList.Items.size(), 1u);
  EXPECT_EQ(Config.CacheList.Items[0].Reply, Q.Reply);
  const std::string First = Q.Reply;
  // From the cache: the same reply, although dnsmasq would turn the set round.
  ASSERT_TRUE(Q.LookupA("big.test"));
  EXPECT_EQ(Q.Reply, First);
  EXPECT_EQ(Q.ACount, DnsMaxAddresses);
}

// The hostile peer answers "tc..." names truncated over UDP and by the name
// over TCP: a whole answer replaces the truncated one; any other keeps the
// truncated reply (TC set, A 9.9.9.9) and fails the query, and it is not
// cached.
TEST_F(DnsTest, TCPRetryTakesOnlyAWholeMatchingAnswer) {
  DnsPeer Peer;
  TDnsServerConfig Config;
  Config.UseCache = true;
  Config.Servers[0] = Loopback(Peer.Port());
  Config.ServerCount = 1;
  struct Case {
    const char* Name;
    bool Ok;
  } Cases[] = {
      {"tcwhole.peer", true}, {"tcbytes.peer", true},    {"tchalf.peer", false}, {"tcshort.peer", false},
      {"tcnone.peer", false}, {"tcwrongid.peer", false}, {"tctc.peer", false},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    TDNSQueryCache Q(nullptr, false);
    Q.Config = &Config;
    const size_t Cached = Config.CacheList.Items.size();
    EXPECT_EQ(Q.LookupA(C.Name), C.Ok);
    EXPECT_EQ(Q.TC, !C.Ok);
    if (C.Ok) {
      ASSERT_EQ(Q.ACount, 2);
      EXPECT_EQ(IPv4Text(Q.GetAddress(0)), "1.2.3.4");
      EXPECT_EQ(IPv4Text(Q.GetAddress(1)), "1.2.3.5");
      EXPECT_EQ(Config.CacheList.Items.size(), Cached + 1);
    } else {
      ASSERT_EQ(Q.ACount, 1);
      EXPECT_EQ(IPv4Text(Q.GetAddress(0)), "9.9.9.9");
      EXPECT_EQ(Config.CacheList.Items.size(), Cached);
    }
    ResetDnsBackOff();
  }
}

TEST_F(DnsTest, TxtAnswersOverOneStringAreJoinedWhole) {
  // Two strings of 200 bytes each: one TXT answer of 400 bytes, as dig
  // joins them.
  std::string First(200, 'a'), Second(200, 'b');
  Second[0] = 'v';
  Dnsmasq Server(test::FreeLoopbackPort());
  TDnsQuery Q;
  Q.Server = Loopback(Server.Port());
  ASSERT_TRUE(Q.LookupTXT("txt.test"));
  EXPECT_EQ(Q.GetHostname(0), "helloworld");
  test::DnsmasqPeer Long(test::FreeLoopbackPort(),
                         {"--local=/test/", "--txt-record=long.test," + First + "," + Second});
  Q.Server = Long.Address();
  ASSERT_TRUE(Q.LookupTXT("long.test"));
  EXPECT_FALSE(Q.TC);
  ASSERT_EQ(Q.HostnameCount, 1);
  EXPECT_EQ(Q.GetHostname(0), First + Second);
  std::vector<std::string> Expected = DigAnswers(Long.Port(), "+notcp +ignore +noedns TXT long.test");
  EXPECT_EQ(OurAnswers(Q), Expected);
}

TEST_F(DnsTest, PortInTheServerTextStaysForLaterQueries) {
  Dnsmasq Server(test::FreeLoopbackPort());
  TDnsQuery Q;
  Q.Server = Loopback(Server.Port());
  ASSERT_TRUE(Q.LookupA("host.test"));
  EXPECT_EQ(Q.Port, Server.Port());
  Q.Server = "127.0.0.1";
  ASSERT_TRUE(Q.LookupA("host.test"));
  EXPECT_EQ(IPv4Text(Q.GetAddress(0)), "10.1.2.3");
}

TEST_F(DnsTest, ServersRotateOnRefusedServerFailureAndEmptyA) {
  Dnsmasq First(test::FreeLoopbackPort());
  DnsPeer Second;
  TDnsServerConfig Config;
  Config.Servers[0] = Loopback(First.Port());
  Config.Servers[1] = Loopback(Second.Port());
  Config.ServerCount = 2;
  struct Case {
    const char* Name;
    uint16_t Type;
    int32_t StartAt;
    bool Ok;
    int32_t CurrentAfter;
    const char* Why;
  };
  const Case Cases[] = {
      {"example.com", DNS_TYPE_A, 0, true, 1, "REFUSED moves on"},
      {"v6only.test", DNS_TYPE_A, 0, true, 1, "NOERROR without A records moves on"},
      {"v6only.test", DNS_TYPE_AAAA, 0, true, 0, "an AAAA answer stays"},
      {"nope.test", DNS_TYPE_A, 0, true, 0, "NXDOMAIN is an answer"},
      {"host.test", DNS_TYPE_A, 1, true, 1, "the current server is asked first"},
      {"servfail.peer", DNS_TYPE_A, 1, false, 1, "SERVFAIL, then REFUSED: no server"},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Why);
    Config.CurrentServer = C.StartAt;
    TDnsQuery Q;
    Q.Config = &Config;
    EXPECT_EQ(Q.Query(C.Name, C.Type), C.Ok);
    EXPECT_EQ(Config.CurrentServer.load(), C.CurrentAfter);
  }
  // The peer answers any other name with 127.0.0.2; dnsmasq knows host.test.
  TDnsQuery Q;
  Q.Config = &Config;
  Config.CurrentServer = 1;
  ASSERT_TRUE(Q.LookupA("host.test"));
  EXPECT_EQ(IPv4Text(Q.GetAddress(0)), "127.0.0.2");
}

TEST_F(DnsTest, ProcessWideConfigurationServesQueriesAndTheSocketLayer) {
  Dnsmasq Server(test::FreeLoopbackPort());
  TDnsServerConfig Config;
  Config.Servers[0] = Loopback(Server.Port());
  Config.ServerCount = 1;
  SetDnsClientConfig(&Config);
  TDnsQuery Q;  // no Config, no Server
  ASSERT_TRUE(Q.LookupA("host.test"));
  EXPECT_EQ(IPv4Text(Q.GetAddress(0)), "10.1.2.3");
  EXPECT_EQ(IPv4Text(ResolveHost("a.test", false)), "10.1.2.3");
  EXPECT_EQ(ResolveHost("nope.test", false), 0u);
  // An address text needs no lookup, with the DNS client configured too.
  EXPECT_EQ(IPv4Text(ResolveHost("127.0.0.9", false)), "127.0.0.9");

  IPv6DNSServers = Loopback(Server.Port());
  std::string V6;
  ResolveAAAA("host.test", V6);
  EXPECT_EQ(V6, "2001:db8::5");
  ResolveAAAA("nope.test", V6);
  EXPECT_EQ(V6, "");
}

// ---- against the hostile peer -------------------------------------------------------

TEST_F(DnsTest, HostileReplies) {
  DnsPeer Peer;
  TDnsQuery Q;
  Q.Server = Loopback(Peer.Port());

  ASSERT_TRUE(Q.LookupA("many.peer"));
  EXPECT_EQ(Q.ANCount, 60);
  EXPECT_EQ(Q.ACount, 51);
  ASSERT_EQ(Q.AnswerTags.size(), 60u);
  for (int32_t I = 0; I < 60; ++I) EXPECT_EQ(Q.AnswerTags[size_t(I)], I < 51 ? I : -1) << I;
  EXPECT_EQ(IPv4Text(Q.GetAddress(50)), "10.0.0.51");
  EXPECT_EQ(Q.GetAddress(51), 0u);

  ASSERT_TRUE(Q.LookupTXT("txt.peer"));
  EXPECT_EQ(Q.GetHostname(0), "abcdef");
  EXPECT_EQ(Q.GetHostname(1), "other.txt.peer");
  EXPECT_EQ(IPv4Text(Q.GetAddress(0)), "5.6.7.8");
  EXPECT_EQ(Q.GetMXHost(0), "mail.txt.peer");
  EXPECT_EQ(Q.MXPreferences[0], 10);
  EXPECT_EQ(Q.AnswerTags, (TDnsAnswerTagArray{0, 0, 0, 1}));

  EXPECT_FALSE(Q.LookupA("servfail.peer"));
  EXPECT_EQ(Q.RCode, 2);

  struct Case {
    const char* Name;
    size_t Answers;
    const char* FirstAddress;  // "" = no A kept
  };
  const Case Cases[] = {
      {"wrongid.peer", 1, "1.2.3.4"},  // other ID and other question ignored
      {"junk.peer", 1, "1.2.3.4"},
      {"loop.peer", 0, ""},
      {"loop2.peer", 0, ""},
      {"pastend.peer", 1, "1.2.3.4"},
      {"labelend.peer", 0, ""},
      {"badlen.peer", 3, "1.2.3.4"},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    ASSERT_TRUE(Q.LookupA(C.Name));
    EXPECT_EQ(Q.AnswerTypes.size(), C.Answers);
    EXPECT_EQ(Q.GetAddress(0) == 0 ? "" : IPv4Text(Q.GetAddress(0)), C.FirstAddress);
    EXPECT_LE(Q.ACount, 1);
  }
  EXPECT_EQ(Q.AAAACount, 0);  // badlen: the 4-byte AAAA is skipped
  EXPECT_EQ(Q.AnswerTags, (TDnsAnswerTagArray{-1, -1, 0}));
}

TEST_F(DnsTest, SilenceTimesOutAfterEveryAttempt) {
  DnsPeer Peer;
  SetDnsWaitUnit(40);
  TDnsQuery Q;
  Q.Server = Loopback(Peer.Port());
  Q.Attempts = 3;
  EXPECT_FALSE(Q.LookupA("silent.peer"));
  EXPECT_EQ(Peer.Questions(), 3);
}

TEST_F(DnsTest, NamesThatCannotBeEncodedFailBeforeSending) {
  DnsPeer Peer;
  const std::string L63(63, 'a');
  const std::string Long = L63 + "." + L63 + "." + L63 + "." + L63;  // 256 bytes on the wire
  const std::string Bad[] = {std::string(64, 'a') + ".peer", "a..peer", ".peer", Long};
  for (const std::string& Name : Bad) {
    SCOPED_TRACE(Name);
    TDnsQuery Q;
    Q.Server = Loopback(Peer.Port());
    EXPECT_FALSE(Q.LookupA(Name));
    TDNSQueryCache C(nullptr, false);
    C.Server = Q.Server;
    EXPECT_FALSE(C.LookupA(Name));
    EXPECT_FALSE(DnsBackOffActive());
  }
  EXPECT_EQ(Peer.Questions(), 0);
  TDnsQuery Q;
  Q.Server = Loopback(Peer.Port());
  EXPECT_TRUE(Q.LookupA(L63 + ".peer"));
  std::string Out;
  EXPECT_TRUE(Q.BuildQuestion(Long.substr(2), 1, Out, 1));
  EXPECT_EQ(Out.size(), 255u + 4u);
}

TEST_F(DnsTest, RequestLayoutAndRandomFirstId) {
  DnsPeer Peer;
  TDnsQuery Q;
  Q.Server = Loopback(Peer.Port());
  uint16_t Before = Q.QueryId;
  ASSERT_TRUE(Q.LookupA("Ab.peer."));
  uint16_t Id = static_cast<uint16_t>(Before + 1);
  EXPECT_EQ(Q.ID, Id);
  EXPECT_EQ(test::Hex(Q.Request), test::Hex(std::string{char(Id >> 8), char(Id & 0xFF)}) +
                                      "010000010000000000000241620470656572000001" "0001");
  std::string Record;
  ASSERT_TRUE(Q.BuildRecord("x", 16, Record, "\x02hi", 0x01020304, 1));
  EXPECT_EQ(test::Hex(Record), "0178000010000101020304000302" "6869");
  bool AllSame = true;
  uint16_t First = TDnsQuery().QueryId;
  for (int I = 0; I < 8; ++I) AllSame = AllSame && TDnsQuery().QueryId == First;
  EXPECT_FALSE(AllSame);
}

// ---- hosts file, cache and back-off ---------------------------------------------------

TEST_F(DnsTest, HostsFileAnswersAQueriesWithoutTraffic) {
  DnsPeer Peer;
  WriteHosts(
      "# hosts\r\n"
      "10.9.8.7  MyHost.Example  alias # comment\r\n"
      "\t10.0.0.1\tother\r\n"
      "::1 localhost\n"
      "10.0.0.2\n"
      "notanaddress name\n");
  TDnsCacheList List;
  TDNSQueryCache Q(&List, true);
  Q.Server = Loopback(Peer.Port());
  ASSERT_TRUE(Q.LookupA("myhost.example"));
  EXPECT_EQ(IPv4Text(Q.GetAddress(0)), "10.9.8.7");
  EXPECT_EQ(Q.AnswerTTLs, (TDnsAnswerTTLArray{60}));
  EXPECT_EQ(Q.QuestionName, "MyHost.Example");
  ASSERT_TRUE(Q.LookupA("other"));
  EXPECT_EQ(IPv4Text(Q.GetAddress(0)), "10.0.0.1");
  EXPECT_EQ(List.HostsEntries.size(), 2u);
  EXPECT_EQ(Peer.Questions(), 0);
  // Not in the table: the network answers.
  ASSERT_TRUE(Q.LookupA("localhost"));
  EXPECT_EQ(IPv4Text(Q.GetAddress(0)), "127.0.0.2");
  ASSERT_TRUE(Q.LookupA("alias"));
  EXPECT_EQ(Peer.Questions(), 2);
  // Other types do not look at the hosts file; a list without UseList is not used.
  TDNSQueryCache NoList(&List, false);
  NoList.Server = Q.Server;
  EXPECT_TRUE(NoList.LookupA("myhost.example"));
  EXPECT_EQ(Peer.Questions(), 3);
}

TEST_F(DnsTest, CacheAgesTTLsAndExpires) {
  test::FixedTimeZone Zone(0);
  test::FakeClock Clock(test::SystemTime(2024, 3, 1, 12, 0, 0));
  auto Server = std::make_unique<Dnsmasq>(test::FreeLoopbackPort(), 300);
  TDnsServerConfig Config;
  Config.UseCache = true;
  Config.Servers[0] = Loopback(Server->Port());
  Config.ServerCount = 1;
  TDNSQueryCache Q(nullptr, false);
  Q.Config = &Config;
  ASSERT_TRUE(Q.LookupA("a.test"));
  EXPECT_EQ(Q.AnswerTTLs, (TDnsAnswerTTLArray{300, 300, 300}));
  ASSERT_EQ(Config.CacheList.Items.size(), 1u);
  EXPECT_EQ(Config.CacheList.Items[0].Name, "a.test");
  ASSERT_TRUE(Q.LookupMX("TEST"));
  ASSERT_TRUE(Q.LookupA("nope.test"));  // NXDOMAIN is kept for 60 s
  EXPECT_EQ(Config.CacheList.Items.size(), 3u);

  Server.reset();  // from here on only the cache answers
  platform::AdvanceFakeClock(100 * 1000);
  ASSERT_TRUE(Q.LookupA("A.Test"));
  EXPECT_EQ(Q.AnswerTTLs, (TDnsAnswerTTLArray{200, 200, 200}));
  EXPECT_EQ(IPv4Text(Q.GetAddress(0)), "10.1.2.3");
  ASSERT_TRUE(Q.LookupMX("test"));
  EXPECT_EQ(Q.MXCount, 2);
  SetDnsWaitUnit(20);
  EXPECT_FALSE(Q.LookupA("nope.test"));  // expired after 60 s
  platform::AdvanceFakeClock(201 * 1000);
  EXPECT_FALSE(Q.LookupA("a.test"));
}

TEST_F(DnsTest, CacheReplacesExpiredThenOldestEntries) {
  test::FixedTimeZone Zone(0);
  test::FakeClock Clock(test::SystemTime(2024, 3, 1, 12, 0, 0));
  Dnsmasq Server(test::FreeLoopbackPort(), 300);
  TDnsCacheList List;
  TDNSQueryCache Q(&List, true);
  Q.Server = Loopback(Server.Port());
  ASSERT_TRUE(Q.LookupA("w0.wild.test"));
  platform::AdvanceFakeClock(100 * 1000);
  for (int I = 1; I < DnsMaxCacheEntries; ++I) {
    ASSERT_TRUE(Q.LookupA(test::Numbered("w", I) + ".wild.test"));
    platform::AdvanceFakeClock(10);
  }
  ASSERT_EQ(List.Items.size(), size_t(DnsMaxCacheEntries));
  platform::AdvanceFakeClock(250 * 1000);  // w0 has run out, the others not
  ASSERT_TRUE(Q.LookupA("new.wild.test"));
  EXPECT_EQ(List.Items[0].Name, "new.wild.test");
  ASSERT_TRUE(Q.LookupA("new2.wild.test"));  // full, nothing expired: the oldest goes
  EXPECT_EQ(List.Items[1].Name, "new2.wild.test");
  EXPECT_EQ(List.Items[2].Name, "w2.wild.test");
  EXPECT_EQ(List.Items.size(), size_t(DnsMaxCacheEntries));
  ASSERT_TRUE(Q.LookupA("NEW.wild.test"));  // the same name replaces its own entry
  EXPECT_EQ(List.Items.size(), size_t(DnsMaxCacheEntries));
  EXPECT_EQ(List.Items[0].Name, "new.wild.test");
}

TEST_F(DnsTest, FailureBackOff) {
  test::FixedTimeZone Zone(0);
  test::FakeClock Clock(test::SystemTime(2024, 3, 1, 12, 0, 0));
  DnsPeer Peer;
  auto Lookup = [&] {
    TDNSQueryCache Q(nullptr, false);
    Q.Server = Loopback(Peer.Port());
    return Q.LookupA("servfail.peer");
  };
  auto At = [&](uint64_t From, uint64_t To) { platform::AdvanceFakeClock((To - From) * 1000); };
  EXPECT_FALSE(Lookup());  // 0 s
  At(0, 10);
  EXPECT_FALSE(Lookup());
  EXPECT_FALSE(DnsBackOffActive());
  At(10, 20);
  EXPECT_FALSE(Lookup());
  EXPECT_TRUE(DnsBackOffActive());
  EXPECT_EQ(Peer.Questions(), 3);
  At(20, 24);
  EXPECT_FALSE(Lookup());  // held off: no traffic
  EXPECT_EQ(Peer.Questions(), 3);
  EXPECT_TRUE(DnsBackOffActive());
  At(24, 26);
  EXPECT_FALSE(Lookup());  // still held off, and this failure after 25 s ends it
  EXPECT_EQ(Peer.Questions(), 3);
  EXPECT_FALSE(DnsBackOffActive());
  EXPECT_FALSE(Lookup());
  EXPECT_EQ(Peer.Questions(), 4);
  // A success forgets the failures.
  TDNSQueryCache Good(nullptr, false);
  Good.Server = Loopback(Peer.Port());
  EXPECT_TRUE(Good.LookupA("fine.peer"));
  At(26, 40);
  EXPECT_FALSE(Lookup());  // the first failure counted anew
  At(40, 50);
  EXPECT_FALSE(Lookup());
  EXPECT_FALSE(DnsBackOffActive());
  At(50, 56);
  EXPECT_FALSE(Lookup());
  EXPECT_TRUE(DnsBackOffActive());
  EXPECT_EQ(Peer.Questions(), 8);
}

// ---- the reply parser on its own ----------------------------------------------------

TEST(DnsReplyParser, EveryPrefixOfAReplyParsesWithinItsBytes) {
  // A reply with a compressed MX answer and a TXT answer, written by hand.
  std::string R = test::Unhex(
      "abcd8180000100020000000004746573740000ff0001"
      "c00c000f0001000000780009000a046d61696cc00c"
      "c00c00100001000000780008036162630364656" "6");
  TDnsQuery Q;
  Q.Reply = R;
  ASSERT_TRUE(Q.ParseReply());
  EXPECT_EQ(Q.GetMXHost(0), "mail.test");
  EXPECT_EQ(Q.GetHostname(0), "abcdef");
  for (size_t N = 0; N < R.size(); ++N) {
    SCOPED_TRACE(N);
    Q.Reply = R.substr(0, N);
    bool Ok = Q.ParseReply();
    EXPECT_EQ(Ok, N >= 22);  // header and question complete
    EXPECT_LE(Q.AnswerTypes.size(), N == R.size() ? 2u : 1u);
    EXPECT_EQ(Q.MXCount, N >= 43 ? 1 : 0);
  }
  Q.Reply = std::string("\x00\x01\x01\x00", 4) + std::string(8, '\0');  // QR clear: a query
  EXPECT_FALSE(Q.ParseReply());
}

TEST(DnsReplyParser, LongNamesAreCutAt255) {
  // Five 60-byte labels: the fifth would pass 255 characters and is dropped,
  // and the answer after the name is still read in its place.
  std::string Label = "\x3c" + std::string(60, 'x');
  std::string Name = Label + Label + Label + Label + Label + std::string(1, '\0');
  std::string R = test::Unhex("000181800000000100000000") + Name + test::Unhex("000100010000003c000401020304");
  TDnsQuery Q;
  Q.Reply = R;
  ASSERT_TRUE(Q.ParseReply());
  ASSERT_EQ(Q.AnswerNames.size(), 1u);
  EXPECT_EQ(Q.AnswerNames[0].size(), 4u * 60 + 3);
  EXPECT_EQ(IPv4Text(Q.GetAddress(0)), "1.2.3.4");
}

// One answer record of Type and Data for the name at offset 12 of a reply
// whose question is "t." type ANY.
std::string AnswerRecord(uint16_t Type, const std::string& Data) {
  std::string R = test::Unhex("c00c");
  R += char(Type >> 8);
  R += char(Type & 0xFF);
  R += test::Unhex("000100000078");
  R += char(Data.size() >> 8);
  R += char(Data.size() & 0xFF);
  return R + Data;
}

std::string ReplyWith(const std::vector<std::string>& Answers) {
  std::string R = test::Unhex("abcd81800001");
  R += char(Answers.size() >> 8);
  R += char(Answers.size() & 0xFF);
  R += test::Unhex("00000000") + test::Unhex("01740000ff0001");
  for (const std::string& A : Answers) R += A;
  return R;
}

// Character strings of the given lengths, each filled with its own letter.
std::string TxtData(const std::vector<size_t>& Lengths, std::string* Joined) {
  std::string D;
  for (size_t I = 0; I < Lengths.size(); ++I) {
    std::string S(Lengths[I], char('a' + I % 26));
    D += char(Lengths[I]);
    D += S;
    *Joined += S;
  }
  return D;
}

TEST(DnsReplyParser, TxtTextsKeepUpTo4096BytesAndUpTo51Answers) {
  struct Case {
    const char* Name;
    std::vector<size_t> Strings;  // lengths of one answer's strings
    size_t Kept;                  // bytes of the joined text kept
  };
  const Case Cases[] = {
      {"one string", {255}, 255},
      {"two strings over 255", {255, 100}, 355},
      {"sixteen full strings", std::vector<size_t>(16, 255), 4080},
      {"exactly 4096", {255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 16}, 4096},
      {"past 4096 is cut", std::vector<size_t>(20, 255), 4096},
      {"empty string", {0}, 0},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    std::string Joined;
    TDnsQuery Q;
    Q.Reply = ReplyWith({AnswerRecord(DNS_TYPE_TXT, TxtData(C.Strings, &Joined))});
    ASSERT_TRUE(Q.ParseReply());
    ASSERT_EQ(Q.HostnameCount, 1);
    EXPECT_EQ(Q.GetHostname(0), Joined.substr(0, C.Kept));
  }

  // 60 TXT answers and 20 CNAME answers mixed: 51 texts and 11 names kept,
  // the names still cut at 255 characters.
  std::vector<std::string> Answers;
  std::string Label = std::string(1, '\x3f') + std::string(63, 'n');
  std::string LongName = Label + Label + Label + Label + Label + std::string(1, '\0');
  for (int I = 0; I < 80; ++I) {
    std::string Joined;
    Answers.push_back(I % 4 == 3 ? AnswerRecord(5, LongName) : AnswerRecord(DNS_TYPE_TXT, TxtData({44}, &Joined)));
  }
  TDnsQuery Q;
  Q.Reply = ReplyWith(Answers);
  ASSERT_TRUE(Q.ParseReply());
  EXPECT_EQ(Q.AnswerTypes.size(), 80u);
  EXPECT_EQ(Q.HostnameCount, 51 + 11);
  int32_t Texts = 0, Names = 0;
  for (size_t I = 0; I < Q.AnswerTags.size(); ++I) {
    int32_t Tag = Q.AnswerTags[I];
    if (Tag < 0) continue;
    if (Q.AnswerTypes[I] == DNS_TYPE_TXT) {
      ++Texts;
      EXPECT_EQ(Q.GetHostname(Tag).size(), 44u);
    } else {
      ++Names;
      EXPECT_EQ(Q.GetHostname(Tag).size(), 4u * 63 + 3) << I;
    }
  }
  EXPECT_EQ(Texts, 51);
  EXPECT_EQ(Names, 11);
}

// Without a configuration and a server the client asks the name servers of
// GetNetworkParams (the stand-in reads the resolv.conf it is pointed at).
class DnsFallbackTest : public DnsTest {
 protected:
  void SetUp() override {
    DnsTest::SetUp();
    platform::SetResolvConfPath(FRoot.File("resolv.conf"));
  }
  void TearDown() override {
    platform::SetLibraryMissing("iphlpapi.dll", false);
    DoneIPHelper();
    platform::SetResolvConfPath("");
    DnsTest::TearDown();
  }
  void WriteResolvConf(const std::string& Text) { test::WriteFileBytes(FRoot.File("resolv.conf"), Text); }
};

TEST_F(DnsFallbackTest, NameServersOfGetNetworkParamsInOrder) {
  EXPECT_TRUE(SystemDnsServers().empty());  // no resolv.conf
  WriteResolvConf(
      "# generated\nsearch example\nnameserver 10.0.0.1\n  nameserver\t::1  # v6\n"
      "nameserver 10.0.0.2 extra\nnameserverx 1.1.1.1\n;nameserver 9.9.9.9\nnameserver\n");
  // GetNetworkParams lists IPv4 servers only.
  EXPECT_EQ(SystemDnsServers(), (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
  std::string Many;
  for (int I = 1; I <= DnsMaxServers + 3; ++I) Many += "nameserver 10.0.1." + std::to_string(I) + "\n";
  WriteResolvConf(Many);
  std::vector<std::string> Servers = SystemDnsServers();
  ASSERT_EQ(Servers.size(), size_t(DnsMaxServers));
  EXPECT_EQ(Servers.back(), "10.0.1." + std::to_string(DnsMaxServers));
}

TEST_F(DnsFallbackTest, QueryWithoutServerAsksThemInTurn) {
  DnsPeer Peer;
  SetDnsWaitUnit(40);
  // Nothing answers on the first address; the port is the object's own.
  WriteResolvConf("nameserver 127.0.0.3\nnameserver 127.0.0.1\n");
  TDnsQuery Q;
  Q.Port = Peer.Port();
  ASSERT_TRUE(Q.LookupA("fine.peer"));
  EXPECT_EQ(IPv4Text(Q.GetAddress(0)), "127.0.0.2");
  EXPECT_EQ(Q.Server, "");
  EXPECT_EQ(Peer.Questions(), 1);

  // A process-wide configuration comes first.
  TDnsServerConfig Config;
  Config.ServerCount = 1;
  Config.Servers[0] = "127.0.0.3:" + std::to_string(Peer.Port());
  SetDnsClientConfig(&Config);
  EXPECT_FALSE(Q.LookupA("fine.peer"));
  SetDnsClientConfig(nullptr);
  EXPECT_EQ(Peer.Questions(), 1);

  // Without the library there are no servers to ask.
  platform::SetLibraryMissing("iphlpapi.dll", true);
  DoneIPHelper();
  EXPECT_TRUE(SystemDnsServers().empty());
  TDnsQuery NoLibrary;
  NoLibrary.Port = Peer.Port();
  EXPECT_FALSE(NoLibrary.LookupA("fine.peer"));
  EXPECT_EQ(Peer.Questions(), 1);
}

}  // namespace
}  // namespace qz
