// The DNS sender checks against dnsmasq on a loopback port (its records
// confirmed with dig), against the hostile peer dns_peer.py (server failure,
// CR LF in PTR and TXT answers), and with a query object answering from a
// table where the order of the questions matters.
#include "server/antispam/DNSCheckUnit.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/DNSQueryUnit.h"
#include "base/ServerConfigUnit.h"
#include "base/ServerServicesUnit.h"
#include "platform/win/WinSock.h"
#include "server/core/CoreServicesUnit.h"
#include "support/DnsClient.h"
#include "support/DnsmasqPeer.h"
#include "support/NetPeers.h"
#include "support/TestUtil.h"
#include "testsupport/ServerConfigOverride.h"

namespace qz {
namespace {

// The reversed nibbles of 2001:db8::1.
const std::string V6Prefix = "1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2";

std::vector<std::string> ServerRecords() {
  return {"--local=/test/",
          "--local=/2.0.192.in-addr.arpa/",
          "--local=/32.172.in-addr.arpa/",
          // bl.test lists 127.0.0.2 (with a TXT reason), 1.2.3.4 (A only) and 2001:db8::1.
          "--host-record=2.0.0.127.bl.test,127.0.0.2",
          "--txt-record=2.0.0.127.bl.test,Listed by bl.test: see http://bl.test/127.0.0.2",
          "--host-record=4.3.2.1.bl.test,127.0.0.4",
          "--host-record=" + V6Prefix + ".bl.test,127.0.0.2",
          // flag.test lists 127.0.0.2; parked.test answers every name.
          "--host-record=2.0.0.127.flag.test,127.0.0.2",
          "--address=/parked.test/203.0.113.7",
          "--ptr-record=1.2.0.192.in-addr.arpa,mail.test",
          "--ptr-record=1.1.32.172.in-addr.arpa,host32.test",
          "--mx-host=mx.test,mail.mx.test,10",
          "--host-record=plain.test,10.1.1.1"};
}

// The DNS client of the checks aimed at one server, with a hosts file of
// its own (empty) and no back-off left over.
class DNSCheckTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { FServer = new test::DnsmasqPeer(test::FreeLoopbackPort(), ServerRecords()); }
  static void TearDownTestSuite() {
    delete FServer;
    FServer = nullptr;
  }
  // A new client for each test, so a UseServer call in one test does not carry over to the next.
  void SetUp() override {
    FClient.emplace(FServer->Address());
  }
  // Makers installed by tests can hold references to local variables, and those are gone when the
  // test ends. The maker is cleared so that the next test does not call into them.
  void TearDown() override {
    SetDNSCheckQueryMaker(nullptr);
    FClient.reset();
  }
  void UseServer(const std::string& Address) { FClient->Aim(Address); }
  // Each call overwrites the same rbl.dat, so a path from an earlier call then holds the newer
  // text.
  std::string ListFile(const std::string& Text) {
    std::string Path = FRoot.File("rbl.dat");
    test::WriteFileBytes(Path, Text);
    return Path;
  }

  static test::DnsmasqPeer* FServer;
  test::TempRoot FRoot;
  std::optional<test::TDnsClientOn> FClient;
};

test::DnsmasqPeer* DNSCheckTest::FServer = nullptr;

// dig exits with 0 for a name error too, and +short then prints nothing. An empty string therefore
// means no matching record; DigStatus tells why.
std::string DigShort(uint16_t Port, const std::string& Args) {
  test::CommandResult R = test::RunCommand("dig @127.0.0.1 -p " + std::to_string(Port) + " +short " + Args);
  EXPECT_EQ(R.ExitCode, 0) << R.Output;
  return R.Output;
}

// Cuts out the word between "status: " and the next comma of dig's header line: "status: NXDOMAIN,
// id: 7" gives NXDOMAIN. The 8 is the length of "status: ". Without a reply header the result is
// empty.
std::string DigStatus(uint16_t Port, const std::string& Args) {
  test::CommandResult R = test::RunCommand("dig @127.0.0.1 -p " + std::to_string(Port) + " +noall +comments " + Args);
  size_t P = R.Output.find("status: ");
  if (P == std::string::npos) return "";
  return R.Output.substr(P + 8, R.Output.find(',', P) - P - 8);
}

// ---- the records the tables below rely on --------------------------------------------

TEST_F(DNSCheckTest, DnsmasqServesTheRecordsTheTablesRelyOn) {
  const uint16_t Port = FServer->Port();
  struct Case {
    std::string Args;
    std::string Short;  // dig +short
  } Cases[] = {
      {"2.0.0.127.bl.test A", "127.0.0.2\n"},
      {"2.0.0.127.bl.test TXT", "\"Listed by bl.test: see http://bl.test/127.0.0.2\"\n"},
      {"4.3.2.1.bl.test A", "127.0.0.4\n"},
      {"4.3.2.1.bl.test TXT", ""},
      {V6Prefix + ".bl.test A", "127.0.0.2\n"},
      {"2.0.0.127.flag.test A", "127.0.0.2\n"},
      {"2.0.0.127.parked.test A", "203.0.113.7\n"},
      {"-x 192.0.2.1", "mail.test.\n"},
      {"-x 172.32.1.1", "host32.test.\n"},
      {"mx.test MX", "10 mail.mx.test.\n"},
      {"plain.test MX", ""},
      {"plain.test A", "10.1.1.1\n"},
  };
  for (const Case& C : Cases) EXPECT_EQ(DigShort(Port, C.Args), C.Short) << C.Args;
  // Two kinds of empty answer matter below: nosuch.test is a name error, while plain.test exists
  // but has no MX record. DomainExists gives False for the first and True for the second.
  EXPECT_EQ(DigStatus(Port, "3.0.0.127.bl.test A"), "NXDOMAIN");
  EXPECT_EQ(DigStatus(Port, "nosuch.test MX"), "NXDOMAIN");
  EXPECT_EQ(DigStatus(Port, "plain.test MX"), "NOERROR");
  EXPECT_EQ(DigStatus(Port, "-x 192.0.2.9"), "NXDOMAIN");
  EXPECT_EQ(DigStatus(Port, "example.org MX"), "REFUSED");
}

// ---- DNSBL list files -------------------------------------------------------------------

TEST_F(DNSCheckTest, ListFilesOnDnsmasq) {
  struct Case {
    const char* Name;
    // One entry a line: an optional "1:" that makes the zone flag-only, the zone, an optional ",1"
    // that asks for its TXT reason, and an optional ";" with the entry's own text. Blanks around
    // the parts are dropped.
    std::string List;
    std::string IP;
    // Cuts whatever is put in Listed: "Blocked here" at 7 gives "Blocked", "bl.test" at 2 gives
    // "bl".
    int32_t MaxLen;
    // The return value of CheckDNSBL: True means that no blocking zone was hit. A scan ended by a
    // flag-only zone also returns True and reports through FlagOnly.
    bool NotListed;
    // On a blocking hit this is the TXT reason if one came back, else the entry's own text, else
    // the entry itself.
    std::string Listed;  // ListedZone afterwards ("-" = untouched)
    bool FlagOnly;
  } Cases[] = {
      {"plain zone", "bl.test", "127.0.0.2", 255, false, "bl.test", false},
      {"TXT reason", "bl.test,1", "127.0.0.2", 255, false, "Listed by bl.test: see http://bl.test/127.0.0.2", false},
      {"TXT reason over own text", "bl.test,1;Blocked here", "127.0.0.2", 255, false,
       "Listed by bl.test: see http://bl.test/127.0.0.2", false},
      {"own text", " bl.test ; Blocked here ", "127.0.0.2", 255, false, "Blocked here", false},
      {"own text cut", "bl.test;Blocked here", "127.0.0.2", 7, false, "Blocked", false},
      {"entry cut", "bl.test", "127.0.0.2", 2, false, "bl", false},
      {"TXT zone without a TXT answer", "bl.test,1;Blocked here", "1.2.3.4", 255, true, "-", false},
      {"A answer 127.0.0.4", "bl.test", "1.2.3.4", 255, false, "bl.test", false},
      {"IPv6 address", "bl.test", "2001:db8::1", 255, false, "bl.test", false},
      {"not listed", "bl.test", "127.0.0.3", 255, true, "-", false},
      {"parked zone", "parked.test", "127.0.0.2", 255, true, "-", false},
      {"parked zone with TXT", "parked.test,1", "127.0.0.2", 255, true, "-", false},
      {"refused zone", "bl.example", "127.0.0.2", 255, true, "-", false},
      {"comments and blanks", "# lists\n\n   \n// none\nbl.test // main list\n", "127.0.0.2", 255, false, "bl.test",
       false},
      {"CR LF lines, second entry", "nothing.test\r\nbl.test\r\n", "127.0.0.2", 255, false, "bl.test", false},
      {"other prefix ignored", "x:bl.test", "127.0.0.2", 255, false, "bl.test", false},
      {"flag-only zone first", "1:flag.test\nbl.test", "127.0.0.2", 255, true, "-", true},
      {"flag-only zone not listing", "1:parked.test\nbl.test", "127.0.0.2", 255, false, "bl.test", false},
      {"flag-only zone after blocking", "bl.test\n1:flag.test", "127.0.0.2", 255, false, "bl.test", false},
      {"flag-only zone alone, not listed", "1:flag.test", "127.0.0.3", 255, true, "-", false},
      {"empty IP", "bl.test", "", 255, true, "-", false},
      {"text that is no address", "bl.test", "bl.test", 255, true, "-", false},
      {"address with a line end", "bl.test", "127.0.0.2\r\n", 255, true, "-", false},
      {"octet over 255", "bl.test", "127.0.0.256", 255, true, "-", false},
      {"empty file", "", "127.0.0.2", 255, true, "-", false},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    std::string Path = ListFile(C.List);
    std::string Listed = "-";
    // Starts as the opposite of the expected value, so the call has to write it in every row,
    // those with a rejected IP included.
    bool Flag = !C.FlagOnly;
    EXPECT_EQ(CheckDNSBL(C.IP, Path, Listed, C.MaxLen, "", &Flag), C.NotListed);
    EXPECT_EQ(Listed, C.Listed);
    EXPECT_EQ(Flag, C.FlagOnly);
  }
}

// With a zone argument the list file is not needed, and Listed stays untouched even on a hit. The
// argument takes the same ",1" and ";text" as a list entry: "bl.test,1" asks for TXT and so does
// not list 1.2.3.4.
TEST_F(DNSCheckTest, SingleZoneLeavesListedZoneAlone) {
  struct Case {
    std::string Zone;
    std::string IP;
    bool NotListed;
  } Cases[] = {
      {"bl.test", "127.0.0.2", false},       {"bl.test,1;why", "127.0.0.2", false},
      {" bl.test ", "1.2.3.4", false},       {"bl.test,1", "1.2.3.4", true},
      {"bl.test", "127.0.0.3", true},        {"parked.test", "127.0.0.2", true},
      {"flag.test", "127.0.0.2", false},     {"bl.test", "2001:db8::1", false},
  };
  for (const Case& C : Cases) {
    std::string Listed = "-";
    bool Flag = true;
    EXPECT_EQ(CheckDNSBL(C.IP, FRoot.File("missing.dat"), Listed, 255, C.Zone, &Flag), C.NotListed)
        << C.Zone << " " << C.IP;
    EXPECT_EQ(Listed, "-");
    EXPECT_FALSE(Flag);
  }
  // A list file that cannot be read lists nothing; FlagOnly may be nil.
  std::string Listed = "-";
  EXPECT_TRUE(CheckDNSBL("127.0.0.2", FRoot.File("missing.dat"), Listed, 255, "", nullptr));
  EXPECT_TRUE(CheckDNSBL("127.0.0.2", ListFile("1:flag.test"), Listed, 255, "", nullptr));
  EXPECT_EQ(Listed, "-");
}

// ---- reverse names, domains, host addresses -------------------------------------------

TEST_F(DNSCheckTest, ReverseNamesOnDnsmasq) {
  struct Case {
    std::string IP;
    int32_t MaxLen;
    bool Ok;
    std::string Name;
  } Cases[] = {
      {"192.0.2.1", 255, true, "mail.test"},
      {"192.0.2.1", 4, true, "mail"},
      {"192.0.2.9", 255, false, ""},        // name error
      {"172.32.1.1", 255, true, "host32.test"},
      {"172.20.1.1", 255, true, "172.20.1.1"},  // private ranges are their own name
      {"172.16.0.1", 255, true, "172.16.0.1"},
      {"172.31.255.1", 255, true, "172.31.255.1"},
      {"10.1.2.3", 255, true, "10.1.2.3"},
      {"192.168.7.7", 255, true, "192.168.7.7"},
      {"127.0.0.1", 255, true, "127.0.0.1"},
      {"127.0.0.1", 3, true, "127"},
      {"198.51.100.1", 255, true, ""},      // refused: no answer
      {"", 255, true, ""},
  };
  for (const Case& C : Cases) {
    TShortString Name = "old";
    EXPECT_EQ(GetReverseDNSName(C.IP, Name, C.MaxLen), C.Ok) << C.IP;
    EXPECT_EQ(Name, C.Name) << C.IP;
  }
}

TEST_F(DNSCheckTest, DomainsAndHostAddressesOnDnsmasq) {
  // False needs a definite name error. A refused lookup, an address without "@" and an empty
  // domain give True, so a DNS fault does not make a domain look missing.
  struct DomainCase {
    std::string Address;
    bool Exists;
  } Domains[] = {
      {"user@mx.test", true},
      {"user@MX.Test", true},
      {"user@plain.test", true},  // no MX records, but the name exists
      {"user@nosuch.test", false},
      {"user@example.org", true},  // refused
      {"no-domain", true},
      {"user@", true},
  };
  for (const DomainCase& C : Domains) EXPECT_EQ(DomainExists(C.Address), C.Exists) << C.Address;

  // A name error, a missing A record and a refusal all empty IP, so the caller cannot tell them
  // apart. x.parked.test resolves because --address also covers the names below its domain.
  struct HostCase {
    std::string Host;
    std::string IP;
  } Hosts[] = {
      {"plain.test", "10.1.1.1"},
      {"PLAIN.test", "10.1.1.1"},
      {"x.parked.test", "203.0.113.7"},
      {"nosuch.test", ""},
      {"mx.test", ""},  // no A record
      {"example.org", ""},
  };
  for (const HostCase& C : Hosts) {
    std::string IP = "old";
    ResolveHostAddress(C.Host, IP);
    EXPECT_EQ(IP, C.IP) << C.Host;
  }
}

TEST_F(DNSCheckTest, InitFillsTheSlotsAndDoneEmptiesThem) {
  // The empty slot logs a line: into this test's folder.
  test::TServerConfigOverride Config([&](TServerConfig& C) { C.LogPath = FRoot.Path() + "/logs/"; });
  InitDNSCheckUnit();
  std::string Address;
  ServerServicesUnit::ResolveHostAddress("plain.test", Address);
  EXPECT_EQ(Address, "10.1.1.1");
  TShortString Name;
  EXPECT_TRUE(CoreServicesUnit::GetReverseDNSName("172.32.1.1", Name, 255));
  EXPECT_EQ(Name, "host32.test");
  // Address and Name still hold the results from above, so the empty strings below show that a
  // call with an empty slot clears its output. GetReverseDNSName then returns False, where the
  // routine itself returns True for a refused lookup.
  DoneDNSCheckUnit();
  EXPECT_FALSE(ServerServiceHooks().ResolveHostAddress);
  EXPECT_FALSE(CoreServiceHooks().GetReverseDNSName);
  ServerServicesUnit::ResolveHostAddress("plain.test", Address);
  EXPECT_EQ(Address, "");
  EXPECT_FALSE(CoreServicesUnit::GetReverseDNSName("172.32.1.1", Name, 255));
  EXPECT_EQ(Name, "");
}

// ---- a hostile server -------------------------------------------------------------------

class DnsPeer : public test::PeerProcess {
 public:
  // The peer prints its port as its first line. It is read here, so Address can be used once the
  // constructor returns.
  DnsPeer() : PeerProcess({test::Python3(), test::DataPath("base/dns_peer.py")}) {
    bool Ok = false;
    std::string Line = ReadLine(&Ok);
    EXPECT_TRUE(Ok) << Seen();
    FPort = static_cast<uint16_t>(std::atoi(Line.c_str()));
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(FPort); }

 private:
  uint16_t FPort = 0;
};

TEST_F(DNSCheckTest, ServerFailureAndLineEndsFromAHostilePeer) {
  DnsPeer Peer;
  UseServer(Peer.Address());
  // For "txtfail.peer,1;Own text" the TXT question fails, A is asked and lists, and the own text
  // stands in for the reason; without own text Listed gets the entry as written, ",1" included. CR
  // LF in a TXT reason is removed and not replaced, so the text around it runs together on one
  // line.
  struct Case {
    std::string Zone;
    bool NotListed;
    std::string Listed;
  } Cases[] = {
      {"any.peer", false, "any.peer"},           // A 127.0.0.2
      {"servfail.peer", true, "-"},
      {"servfail.peer,1;Own text", true, "-"},   // TXT and the A retry both fail
      {"txtfail.peer,1;Own text", false, "Own text"},  // the A retry lists, the text stays
      {"txtfail.peer,1", false, "txtfail.peer,1"},
      {"crlftxt.peer,1;Own text", false, "listedX-Injected: yes"},
      {"refused.peer", true, "-"},
      {"nodata.peer", true, "-"},
  };
  for (const Case& C : Cases) {
    std::string Listed = "-";
    bool Flag = true;
    EXPECT_EQ(CheckDNSBL("127.0.0.2", ListFile(C.Zone), Listed, 255, "", &Flag), C.NotListed) << C.Zone;
    EXPECT_EQ(Listed, C.Listed) << C.Zone;
    EXPECT_FALSE(Flag);
  }

  // A PTR name with CR LF in it is dropped whole, unlike a TXT reason, which is cleaned and kept.
  // With no other answer the name is empty and the result still True, the same as for a server
  // failure.
  struct PtrCase {
    std::string IP;
    bool Ok;
    std::string Name;
  } Ptrs[] = {
      {"192.0.2.1", true, "mail.peer.example"},  // the CR LF answer after it is skipped
      {"192.0.2.2", true, ""},                   // server failure
      {"192.0.2.3", false, ""},                  // name error
      {"192.0.2.4", true, ""},                   // only a CR LF answer
  };
  for (const PtrCase& C : Ptrs) {
    TShortString Name = "old";
    EXPECT_EQ(GetReverseDNSName(C.IP, Name, 255), C.Ok) << C.IP;
    EXPECT_EQ(Name, C.Name) << C.IP;
  }
  EXPECT_TRUE(DomainExists("user@servfail.peer"));
  EXPECT_TRUE(DomainExists("user@refused.peer"));
  std::string IP = "old";
  ResolveHostAddress("servfail.peer", IP);
  EXPECT_EQ(IP, "");
}

// ---- the order of the questions ----------------------------------------------------------

// Answers from a table by "name/type"; a name not in the table gets no reply.
// Every question is recorded.
struct TableAnswer {
  // A DNS response code: 0 is no error, 3 a name error.
  uint8_t RCode = 0;
  std::vector<std::string> A;
  std::vector<std::string> Texts;  // TXT texts
};

class TableQuery : public TDnsQuery {
 public:
  TableQuery(const std::map<std::string, TableAnswer>& Table, std::vector<std::string>& Asked)
      : FTable(Table), FAsked(Asked) {}
  bool Query(const TShortString& Name, uint16_t QType) override {
    // A type other than TXT or A becomes "?", which no table key has: it gets no reply and shows
    // up in Asked.
    std::string Key = Name + "/" + (QType == DNS_TYPE_TXT ? "TXT" : QType == DNS_TYPE_A ? "A" : "?");
    // Recorded before the lookup, so a question without a reply is seen too.
    FAsked.push_back(Key);
    auto It = FTable.find(Key);
    if (It == FTable.end()) return false;
    RCode = It->second.RCode;
    for (const std::string& X : It->second.A) {
      AnswerTypes.push_back(DNS_TYPE_A);
      // AnswerTypes and AnswerTags run in step, and a tag is the counter's value before this
      // answer is counted. The two A answers of mixed.example get consecutive tags, in the order
      // of their entries in Addresses.
      AnswerTags.push_back(ACount++);
      Addresses.push_back(platform::inet_addr(X.c_str()));
    }
    for (const std::string& X : It->second.Texts) {
      AnswerTypes.push_back(DNS_TYPE_TXT);
      AnswerTags.push_back(HostnameCount++);
      Hostnames.push_back(X);
    }
    return true;
  }

 private:
  // References only, so the table and the list of questions must outlive each query object made
  // from them.
  const std::map<std::string, TableAnswer>& FTable;
  std::vector<std::string>& FAsked;
};

TEST_F(DNSCheckTest, ScanAsksZonesInOrderAndStopsAtTheFirstListing) {
  // silent.example has no row and so gets no reply. txtnx.example carries a text along with code
  // 3, which shows that a name error outweighs any texts in the same answer.
  const std::map<std::string, TableAnswer> Table = {
      {"4.3.2.1.flag.example/A", {0, {"127.0.0.2"}, {}}},
      {"4.3.2.1.block.example/A", {0, {"127.0.0.2"}, {}}},
      {"4.3.2.1.second.example/A", {0, {"127.0.0.3"}, {}}},
      {"4.3.2.1.clear.example/A", {3, {}, {}}},
      {"4.3.2.1.mixed.example/A", {0, {"203.0.113.7", "127.0.0.9"}, {}}},
      {"4.3.2.1.ctl.example/TXT", {0, {}, {"  why\x01\x7f\tnot \r\n"}}},
      {"4.3.2.1.blank.example/TXT", {0, {}, {"\r\n"}}},
      {"4.3.2.1.txtnx.example/TXT", {3, {}, {"stale"}}},
  };
  // In the first row clear.example gives a name error and the scan goes on; flag.example then hits
  // and ends it, so block.example is not asked although it would have blocked. The order of the
  // list's lines therefore decides the result. In the ctl.example row 0x01, 0x7F and the tab
  // vanish and outer blanks are trimmed, which leaves "whynot".
  struct Case {
    const char* Name;
    std::string List;
    bool NotListed;
    std::string Listed;
    bool FlagOnly;
    // Compared whole, so an extra question or another order fails: once block.example has listed,
    // second.example must not be asked.
    std::vector<std::string> Asked;
  } Cases[] = {
      {"flag-only hit ends the scan", "clear.example\n1:flag.example\nblock.example", true, "-", true,
       {"4.3.2.1.clear.example/A", "4.3.2.1.flag.example/A"}},
      {"blocking hit ends the scan", "block.example\nsecond.example", false, "block.example", false,
       {"4.3.2.1.block.example/A"}},
      {"no reply goes on", "silent.example;x\nsecond.example", false, "second.example", false,
       {"4.3.2.1.silent.example/A", "4.3.2.1.second.example/A"}},
      {"one loopback answer among others", "mixed.example", false, "mixed.example", false,
       {"4.3.2.1.mixed.example/A"}},
      {"TXT without reply retries A", "silent.example,1;own", true, "-", false,
       {"4.3.2.1.silent.example/TXT", "4.3.2.1.silent.example/A"}},
      {"TXT reason loses control bytes", "ctl.example,1;own", false, "whynot", false,
       {"4.3.2.1.ctl.example/TXT"}},
      {"TXT reason empty after cleaning", "blank.example,1;own", false, "own", false,
       {"4.3.2.1.blank.example/TXT"}},
      {"TXT name error lists nothing", "txtnx.example,1", true, "-", false, {"4.3.2.1.txtnx.example/TXT"}},
      {"switch other than 1 asks A", "block.example,2", false, "block.example,2", false,
       {"4.3.2.1.block.example/A"}},
      {"empty zone asks nothing", "1:\n;text\n,1", true, "-", false, {}},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    std::vector<std::string> Asked;
    // Asked is new in each pass, so the maker that refers to it is set again before the call.
    SetDNSCheckQueryMaker([&] { return std::make_unique<TableQuery>(Table, Asked); });
    std::string Listed = "-";
    bool Flag = false;
    EXPECT_EQ(CheckDNSBL("1.2.3.4", ListFile(C.List), Listed, 255, "", &Flag), C.NotListed);
    EXPECT_EQ(Listed, C.Listed);
    EXPECT_EQ(Flag, C.FlagOnly);
    EXPECT_EQ(Asked, C.Asked);
  }
}

// A query object that raises: every routine gives its "nothing found" answer.
class ThrowingQuery : public TDnsQuery {
 public:
  bool Query(const TShortString&, uint16_t) override { throw std::runtime_error("lookup failed"); }
};

TEST_F(DNSCheckTest, ExceptionsDoNotLeave) {
  SetDNSCheckQueryMaker([] { return std::make_unique<ThrowingQuery>(); });
  std::string Listed = "-";
  bool Flag = true;
  EXPECT_TRUE(CheckDNSBL("127.0.0.2", ListFile("bl.test\n1:flag.test"), Listed, 255, "", &Flag));
  EXPECT_FALSE(Flag);
  EXPECT_TRUE(CheckDNSBL("127.0.0.2", "", Listed, 255, "bl.test,1", nullptr));
  EXPECT_EQ(Listed, "-");
  TShortString Name = "old";
  // True with an empty name, the same as for a server failure: an exception is not reported as a
  // name error.
  EXPECT_TRUE(GetReverseDNSName("192.0.2.1", Name, 255));
  EXPECT_EQ(Name, "");
  EXPECT_TRUE(DomainExists("user@example.org"));
  std::string IP = "old";
  ResolveHostAddress("example.org", IP);
  EXPECT_EQ(IP, "");
}

}  // namespace
}  // namespace qz
