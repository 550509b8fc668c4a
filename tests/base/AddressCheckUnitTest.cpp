// Address checks and list matching: the syntax check's exact replies,
// SplitAddress against Python's email.utils.parseaddr, IPInList against
// Python's ipaddress with host items resolved through dnsmasq, the domain
// shield, and popsmtp.dat against Python's struct '<B55sd' on the fake clock.
// The server subsystems' services are the fakes of testsupport.
#include "base/AddressCheckUnit.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "support/DnsmasqPeer.h"
#include "support/NetPeers.h"
#include "base/ServerConfigUnit.h"
#include "base/ServerRuntimeUnit.h"
#include "base/ServerServicesUnit.h"
#include "platform/rtl/DateUtils.h"
#include "support/FakeTime.h"
#include "support/TestUtil.h"
#include "testsupport/FakeServerServices.h"
#include "testsupport/ServerConfigOverride.h"

namespace qz {
namespace {

namespace pf = qz::platform;

// A fresh configuration folder and fake services with two local domains.
class AddressCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // QZ_ROOT and ConfigPath name the same temporary folder, so the files a test writes through
    // FRoot are the ones the address checks read. ConfigPath carries the trailing slash.
    setenv("QZ_ROOT", FRoot.Path().c_str(), 1);
    ResetServerRuntime();
    ConfigPath = FRoot.Path() + "/";
    // Order matters: the first entry serves as the primary domain, the one given to addresses that
    // have no domain.
    Services.Domains = {"example.com", "example.org"};
  }
  void TearDown() override {
    ResetServerRuntime();
    unsetenv("QZ_ROOT");
  }
  test::TServerConfigOverride Config;
  test::TempDir FRoot;
  test::FakeServerServices Services;
};

// ---- syntax ------------------------------------------------------------------------

TEST_F(AddressCheckTest, SyntaxRepliesAreExact) {
  // Bracket faults and a missing domain give a 5.5.2 reply that quotes the address, while other
  // faults give the fixed 5.5.4 text. "user" fails only when a domain is required, but "<>" passes
  // even then. "user@" has an empty domain, which counts as a syntax error and not as a missing
  // domain. A source route before the mailbox is accepted.
  struct Case {
    const char* Address;
    bool RequireDomain;
    bool Ok;
    const char* Reply;  // "" when accepted
  } cases[] = {
      {"", false, false, "501 5.5.4 Syntax error in parameters scanning"},
      {"<user@example.com", false, false, "501 5.5.2 <user@example.com... Unbalanced \"<\""},
      {"user@example.com>", false, false, "501 5.5.2 user@example.com>... Unbalanced \">\""},
      {"<<a@b.com>", false, false, "501 5.5.2 <<a@b.com>... Unbalanced \"<\""},
      {"<a@[10.0.0.1>", false, false, "501 5.5.2 <a@[10.0.0.1>... Unbalanced \"[\""},
      {"<a@10.0.0.1]>", false, false, "501 5.5.2 <a@10.0.0.1]>... Unbalanced \"]\""},
      {"<user>", true, false, "501 5.5.2 <user>... Domain name required"},
      {"user", true, false, "501 5.5.2 user... Domain name required"},
      {"user", false, true, ""},
      {"<>", true, true, ""},
      {"<>", false, true, ""},
      {"user@", false, false, "501 5.5.4 Syntax error in parameters scanning"},
      {"<user@>", true, false, "501 5.5.4 Syntax error in parameters scanning"},
      {"<user@exa mple.com>", false, false, "501 5.5.4 Syntax error in parameters scanning"},
      {"<user@exa_mple.com>", false, false, "501 5.5.4 Syntax error in parameters scanning"},
      {"<User@Example.COM>", true, true, ""},
      {"<user@[10.0.0.1]>", true, true, ""},
      {"<@relay.example.net:user@example.com>", true, true, ""},
      {"a@b@c.com", false, false, "501 5.5.4 Syntax error in parameters scanning"},
      {"<user@ex\xc3\xa4mple.com>", true, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Address);
    // The preset text shows whether the reply was written: an accepted address must leave it
    // alone.
    TShortString reply = "untouched";
    EXPECT_EQ(CheckAddressSyntax(c.Address, reply, c.RequireDomain), c.Ok);
    EXPECT_EQ(reply, c.Ok ? "untouched" : c.Reply);
  }
}

TEST_F(AddressCheckTest, SplitAddressAgreesWithParseaddr) {
  const std::vector<std::string> inputs = {
      "user@example.com",         "<user@example.com>",      "User Name <User.Name@Example.COM>",
      "\"Doe, John\" <jd@Mail.Example.org>", "<>",         "postmaster",
      "<first.last+tag@sub.example.net>",
  };
  std::string script =
      "import sys, email.utils\n"
      "for line in sys.stdin.read().split('\\n')[:-1]:\n"
      "    addr = email.utils.parseaddr(line)[1]\n"
      "    alias, at, domain = addr.partition('@')\n"
      "    print(alias + '|' + (domain.lower() if at else '-'))\n";
  std::string input;
  for (const std::string& i : inputs) input += i + "\n";
  std::istringstream expected(test::RunPython(script, input));
  for (const std::string& address : inputs) {
    SCOPED_TRACE(address);
    std::string line;
    // Answers are matched to inputs by position, so a missing line has to stop the test.
    ASSERT_TRUE(std::getline(expected, line));
    TShortString alias, domain;
    SplitAddress(address, alias, domain, true);
    EXPECT_EQ(alias + "|" + (domain.empty() ? "-" : domain), line);
  }
  TShortString alias, domain;
  // With true as the last argument, as in the loop, an address without a domain leaves the domain
  // empty. With false it gets the primary domain.
  SplitAddress("postmaster", alias, domain, false);
  EXPECT_EQ(alias, "postmaster");
  EXPECT_EQ(domain, "example.com") << "the primary domain";
}

// Just one trailing semicolon is removed, so "a;b;;" becomes "a;b;". If nothing is left, the
// result is the null address "<>".
TEST_F(AddressCheckTest, AddressOrNull) {
  const std::pair<const char*, const char*> cases[] = {
      {"a@b.com;", "a@b.com"}, {"a@b.com", "a@b.com"}, {";", "<>"}, {"", "<>"}, {"a;b;;", "a;b;"}};
  for (const auto& [in, out] : cases) {
    TShortString r;
    AddressOrNull(in, r);
    EXPECT_EQ(r, out) << in;
  }
}

TEST_F(AddressCheckTest, LocalAddressesAllOrAny) {
  struct Case {
    const char* List;
    int32_t Count;
    bool Any;
    bool Result;
  } cases[] = {
      {"a@example.com;b@EXAMPLE.org", 2, false, true},
      {"a@example.com;b@other.net", 2, false, false},
      {"a@other.net;b@example.org", 2, true, true},
      {"a@other.net;b@other.org", 2, true, false},
      {"a@example.com;b@other.net", 0, false, true},  // 0 means the first item only
      {"a@other.net;b@example.com", 0, true, false},
      {"postmaster;b@example.org", 2, false, true},  // no domain: the primary one
      {"a@example.com", 3, false, true},             // missing items count as the primary domain
      {"", 0, false, false},
      {"", 0, true, false},
      {"", 2, false, true},
      {"a@other.net", -1, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.List) + " " + std::to_string(c.Count) + (c.Any ? " any" : " all"));
    EXPECT_EQ(CheckLocalAddresses(c.List, c.Count, c.Any), c.Result);
  }
}

TEST_F(AddressCheckTest, AnyInListWithAndWithoutPatterns) {
  Services.PatternLists["[friends]"] = {"*@partner.example", "boss@example.com"};
  struct Case {
    const char* Items;
    const char* List;
    bool UsePatterns;
    bool Result;
  } cases[] = {
      {"A@Example.com;b@x.net", "c@y.net; a@example.COM", false, true},
      {"a@example.com", "c@y.net", false, false},
      {"", "a", false, false},
      {"a", "", false, false},
      {"a;;b", ";", false, false},
      {"joe@partner.example", "[friends]", true, true},
      {"joe@partner.example", "[friends]", false, false},
      {"joe@elsewhere.example", "x;[friends]", true, false},
      {"[friends]", "[FRIENDS]", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Items) + " / " + c.List);
    EXPECT_EQ(AnyInList(c.Items, c.List, c.UsePatterns), c.Result);
  }
}

// This runs without the fixture because the fixture brings fake services, while here all service
// slots must be empty. The "stale" values show that the output arguments are cleared and not
// merely left alone.
TEST(ServerServicesTest, EmptySlotsGiveEmptyAnswers) {
  ServerServiceHooks() = TServerServiceHooks();
  TShortString name = "stale";
  ServerServicesUnit::GetDomainByIndex(0, name);
  EXPECT_EQ(name, "");
  EXPECT_FALSE(ServerServicesUnit::IsLocalDomain("example.com"));
  EXPECT_FALSE(ServerServicesUnit::IsValidDomainName("example.com"));
  EXPECT_FALSE(ServerServicesUnit::IsPatternReference("[list]"));
  EXPECT_FALSE(ServerServicesUnit::MatchPatternList("1.2.3.4", "[list]"));
  std::string address = "stale";
  ServerServicesUnit::ResolveHostAddress("host.test", address);
  EXPECT_EQ(address, "");
  // Without the mail core no domain is valid, and no list item resolves.
  TShortString reply;
  EXPECT_FALSE(CheckAddressSyntax("<a@example.com>", reply, true));
  EXPECT_FALSE(IPInList("10.1.2.3", "host.test", ""));
}

// ---- IP lists --------------------------------------------------------------------------

// dnsmasq answering for the zone "test" only.
class Dnsmasq : public test::DnsmasqPeer {
 public:
  // With --local, names under test that have no record are answered as unknown instead of being
  // passed on to another server, so nothing.test fails without outside DNS. v6.test has only an
  // IPv6 record and therefore gives no IPv4 address to compare.
  explicit Dnsmasq(uint16_t Port)
      : DnsmasqPeer(Port, {"--local=/test/", "--host-record=relay.test,10.9.8.7",
                           "--host-record=mx.test,192.168.5.5", "--host-record=v6.test,2001:db8::1"}) {}
};

TEST_F(AddressCheckTest, IPInListAgreesWithPythonIpaddress) {
  Dnsmasq dns(test::FreeLoopbackPort());
  // Host items are looked up through this address, so it has to be set before the first IPInList
  // call.
  Services.DnsServer = "127.0.0.1:" + std::to_string(dns.Port());
  Services.PatternLists["[office]"] = {"172.16.0.0/12"};
  // Each list: items our matcher and the oracle both read.
  const std::vector<std::string> lists = {
      "10.0.0.1",
      "10.0.0.1;192.168.0.0/16",
      "10.*.*.*",
      "192.168.1.10-20",
      "1.2.3.4;;10.0.0.0/8",  // an empty item does not end the list
      "relay.test;127.0.0.0/30",
      "mx.test",
      "nothing.test;v6.test",
      "[office];8.8.8.8",
      "0.0.0.0/0",
      "192.168.1.1/32;10.10.10.10",
  };
  const std::vector<std::string> ips = {"10.0.0.1",     "10.0.0.2",   "192.168.1.15", "192.168.1.21",
                                        "192.168.200.1", "10.9.8.7",   "127.0.0.3",    "127.0.0.4",
                                        "192.168.5.5",  "172.20.1.1", "8.8.8.8",      "1.2.3.4"};
  // The oracle: networks and per-octet ranges with ipaddress; host items by
  // the records given to dnsmasq; pattern lists by the fake's table.
  const std::string script = R"(
import sys, ipaddress
hosts = {'relay.test': '10.9.8.7', 'mx.test': '192.168.5.5'}
patterns = {'[office]': ['172.16.0.0/12']}
def item_matches(ip, item):
    if item in patterns:
        return any(item_matches(ip, p) for p in patterns[item])
    if item in hosts:
        item = hosts[item]
    if '/' in item:
        return ipaddress.ip_address(ip) in ipaddress.ip_network(item, strict=False)
    if not item[0].isdigit() and item[0] != '*':
        return False
    octets = ipaddress.ip_address(ip).packed
    for octet, part in zip(octets, item.split('.')):
        if part == '*':
            continue
        low, _, high = part.partition('-')
        if not int(low) <= octet <= int(high or low):
            return False
    return True
lines = sys.stdin.read().split('\n')[:-1]
ips, lists = lines[0].split(' '), lines[1:]
for l in lists:
    print(''.join('1' if any(item_matches(ip, i) for i in l.split(';') if i) else '0' for ip in ips))
)";
  std::string input;
  for (const std::string& ip : ips) input += (input.empty() ? "" : " ") + ip;
  input += "\n";
  for (const std::string& l : lists) input += l + "\n";
  std::istringstream expected(test::RunPython(script, input));
  for (const std::string& list : lists) {
    std::string line;
    ASSERT_TRUE(std::getline(expected, line));
    std::string ours;
    // The empty last argument means no list file, so only the inline list decides.
    for (const std::string& ip : ips) ours += IPInList(ip, list, "") ? '1' : '0';
    EXPECT_EQ(ours, line) << list;
  }
  // Agreement on the digits does not show where the address came from, so this checks that
  // relay.test really went through the resolver service.
  EXPECT_NE(std::find(Services.Resolved.begin(), Services.Resolved.end(), "relay.test"), Services.Resolved.end());
}

TEST_F(AddressCheckTest, ListFilesAndDomainShields) {
  // The file uses CRLF line ends, a full-line comment, a blank line, a comment after an item, and
  // two items on one line with an empty one between them. None of these may hide the items that
  // follow.
  const std::string file = FRoot.File("relay.txt");
  test::WriteFileBytes(file,
                       "# trusted networks\r\n"
                       "\r\n"
                       "10.1.*.*   # branch\r\n"
                       "192.168.7.0/24;;192.168.9.9\r\n");
  EXPECT_TRUE(IPInList("10.1.200.3", "", file));
  EXPECT_TRUE(IPInList("192.168.9.9", "", file)) << "past an empty item";
  // The inline list and the file are combined: this address matches only in the file, and the next
  // one matches inline although its file does not exist.
  EXPECT_TRUE(IPInList("192.168.7.77", "8.8.8.8", file));
  EXPECT_TRUE(IPInList("8.8.8.8", "8.8.8.8", FRoot.File("missing.txt")));
  EXPECT_FALSE(IPInList("10.2.0.1", "", file));
  // A missing file counts as an empty list, not as an error.
  EXPECT_FALSE(IPInList("10.2.0.1", "", FRoot.File("missing.txt")));

  EXPECT_FALSE(DomainShieldMatch("example.com", "10.0.0.5")) << "no domainshield.dat";
  test::WriteFileBytes(FRoot.File("domainshield.dat"),
                       "// shields\r\n"
                       "EXAMPLE.com = 10.0.0.*; 192.168.1.1\r\n"
                       "example.com=172.16.0.1\r\n"
                       "\r\n"
                       "example.org=10.5.0.0/16  # lab\r\n");
  EXPECT_TRUE(DomainShieldMatch("Example.COM", "10.0.0.5"));
  EXPECT_TRUE(DomainShieldMatch("example.com", "192.168.1.1"));
  EXPECT_FALSE(DomainShieldMatch("example.com", "172.16.0.1")) << "only the first rule counts";
  EXPECT_TRUE(DomainShieldMatch("example.org", "10.5.3.3"));
  EXPECT_FALSE(DomainShieldMatch("example.net", "10.0.0.5"));

  // In a list: only with the switch on, and only for local domains.
  EXPECT_FALSE(IPInList("10.0.0.5", "user@example.com", ""));
  Config->DomainShield = true;
  EXPECT_TRUE(IPInList("10.0.0.5", "user@example.com", ""));
  EXPECT_TRUE(IPInList("10.5.1.1", "example.org", ""));
  EXPECT_FALSE(IPInList("10.0.0.6", "example.net;user@example.org", ""));
}

// ---- POP before SMTP -----------------------------------------------------------------------

TEST_F(AddressCheckTest, PopBeforeSmtpRecordsAgainstPythonStruct) {
  // With a zero offset the fake system time and the local time are the same, so the stored times
  // can be compared with t0 directly.
  test::FixedTimeZone zone(0);
  const pf::SYSTEMTIME start = test::SystemTime(2024, 3, 1, 12, 0, 0);
  const std::string file = FRoot.File("popsmtp.dat");
  // A record is one length byte, 55 bytes of address text and an 8-byte double, 64 bytes in all;
  // the "<" in the format rules out padding. The reader cuts the text to its length byte, and its
  // last line reports any bytes beyond whole records.
  const std::string reader = R"(
import sys, struct
data = open(sys.argv[1], 'rb').read()
for off in range(0, len(data) - len(data) % 64, 64):
    n, ip, t = struct.unpack_from('<B55sd', data, off)
    print(ip[:n].decode(), '%.6f' % t)
print('tail', len(data) % 64)
)";
  auto records = [&] {
    return test::RunCommand(std::string(test::Python3()) + " -c " + test::ShellQuote(reader) + " " + file).Output;
  };
  // Times are counted in days, so 0.5 means noon and a minute is 1/1440.
  const double t0 = pf::EncodeDate(2024, 3, 1) + 0.5;
  // Formats the time with the same six decimals as the Python reader, so both sides can be
  // compared as text.
  auto at = [&](double minutes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6f", t0 + minutes / 1440.0);
    return std::string(text);
  };
  {
    test::FakeClock clock(start);
    // The second argument chooses the mode: false only asks whether the address has a valid
    // record, true also stores one with the current time. Asking before any file exists is simply
    // answered with false.
    EXPECT_FALSE(CheckPopBeforeSmtp("10.0.0.1", false)) << "no file";
    EXPECT_TRUE(CheckPopBeforeSmtp("10.0.0.1", true));
    EXPECT_TRUE(CheckPopBeforeSmtp("10.0.0.2", true));
    EXPECT_EQ(records(), "10.0.0.1 " + at(0) + "\n10.0.0.2 " + at(0) + "\ntail 0\n");
  }
  {
    // Each block has its own clock, and the previous one is gone before the next starts. This
    // successful check at 44 minutes must not renew the record, as the same address is refused at
    // 46 minutes.
    test::FakeClock clock(test::SystemTime(2024, 3, 1, 12, 44, 0));
    EXPECT_TRUE(CheckPopBeforeSmtp("10.0.0.1", false)) << "44 minutes";
    EXPECT_FALSE(CheckPopBeforeSmtp("10.0.0.3", false));
  }
  {
    test::FakeClock clock(test::SystemTime(2024, 3, 1, 12, 46, 0));
    EXPECT_FALSE(CheckPopBeforeSmtp("10.0.0.1", false)) << "46 minutes";
    // The first expired record is reused.
    EXPECT_TRUE(CheckPopBeforeSmtp("10.0.0.9", true));
    // Both records have expired by now, but only the first is overwritten. The second keeps its
    // old time, and the file does not grow.
    EXPECT_EQ(records(), "10.0.0.9 " + at(46) + "\n10.0.0.2 " + at(0) + "\ntail 0\n");
    // The address already owns the first record, so recording it again must reuse that one and not
    // take the expired second record.
    EXPECT_TRUE(CheckPopBeforeSmtp("10.0.0.9", true));
    EXPECT_EQ(records(), "10.0.0.9 " + at(46) + "\n10.0.0.2 " + at(0) + "\ntail 0\n") << "its own record";
  }
}

TEST_F(AddressCheckTest, PopBeforeSmtpReadsPythonRecordsAndMendsATornTail) {
  test::FixedTimeZone zone(0);
  test::FakeClock clock(test::SystemTime(2024, 3, 1, 12, 0, 0));
  // std::to_string hands this to Python with six decimals, which is off by less than a tenth of a
  // second and does not matter to checks that work in minutes.
  const double now = pf::EncodeDate(2024, 3, 1) + 0.5;
  const std::string file = FRoot.File("popsmtp.dat");
  // Fills the text field of a record to its last byte, the longest address that can be stored.
  const std::string ip55(55, '7');
  // Three records and half of a fourth, written by Python.
  test::RunPython(
      "import struct\n"
      "now = " + std::to_string(now) + "\n"
      "recs = [('192.0.2.1', now - 10/1440), ('" + ip55 + "', now), ('192.0.2.3', now - 100/1440)]\n"
      "data = b''.join(struct.pack('<B55sd', len(ip), ip.encode(), t) for ip, t in recs)\n"
      "data += struct.pack('<B55sd', 9, b'192.0.2.4', now)[:30]\n"
      "open('" + file + "', 'wb').write(data)\n");
  // The file now holds three whole records and the first 30 bytes of a fourth, 222 bytes in all.
  // This record is 10 minutes old and so still valid.
  EXPECT_TRUE(CheckPopBeforeSmtp("192.0.2.1", false));
  // The argument has 57 characters, and the match depends on dropping the last two before
  // comparing.
  EXPECT_TRUE(CheckPopBeforeSmtp(ip55 + "99", false)) << "an address is cut to 55 characters";
  EXPECT_FALSE(CheckPopBeforeSmtp("192.0.2.3", false)) << "expired";
  // The cut keeps the address of the fourth record but not its time, which sits in the last 8 of
  // the 64 bytes.
  EXPECT_FALSE(CheckPopBeforeSmtp("192.0.2.4", false)) << "the torn record is no record";

  // Expired record 3 is taken first; then the next new address goes over the torn tail.
  ASSERT_TRUE(CheckPopBeforeSmtp("198.51.100.1", true));
  ASSERT_TRUE(CheckPopBeforeSmtp("198.51.100.2", true));
  // The fourth record must start at byte 192, over the torn bytes, which gives 256. Appending
  // after them would give 286 and put the record off the 64-byte grid.
  EXPECT_EQ(test::ReadFileBytes(file).size(), 4u * 64u) << "no bytes left of the torn record";
  // Prints each time as whole minutes from now. The first two records must be unchanged, at -10
  // and 0, followed by the two new addresses at 0.
  const std::string out = test::RunPython(
      "import struct\n"
      "data = open('" + file + "', 'rb').read()\n"
      "for off in range(0, len(data), 64):\n"
      "    n, ip, t = struct.unpack_from('<B55sd', data, off)\n"
      "    print(ip[:n].decode(), round((t - " + std::to_string(now) + ") * 1440))\n");
  EXPECT_EQ(out, "192.0.2.1 -10\n" + ip55 + " 0\n198.51.100.1 0\n198.51.100.2 0\n");
}

}  // namespace
}  // namespace qz
