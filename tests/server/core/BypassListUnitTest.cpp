// Bypass lists: a table of (file lines, session) -> answer over the line
// forms, include chains (loops, letter case, depth), the ".local.dat"
// companion, IP lines checked against Python's ipaddress, and "a:" and "w:"
// lines against zones served by dnsmasq on loopback.
#include "server/core/BypassListUnit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/DNSQueryUnit.h"
#include "base/ServerRuntimeUnit.h"
#include "server/antispam/DNSCheckUnit.h"
#include "server/core/CoreServicesUnit.h"
#include "server/core/SMTPUnit.h"
#include "support/DnsClient.h"
#include "support/DnsmasqPeer.h"
#include "support/FakeTime.h"
#include "support/NetPeers.h"
#include "support/TestUtil.h"
#include "testsupport/FakeCoreServices.h"
#include "testsupport/ServerFixture.h"

namespace qz {
namespace {

// example.com comes first and is the primary domain, the one given to a recipient without a
// domain. other.org is missing on purpose, so the default sender is remote.
test::TServerLayout Layout() {
  test::TServerLayout L;
  L.Domains = {{"example.com", {}}, {"local.test", {}}};
  return L;
}

// The session a case runs with.
struct TSession {
  // The defaults describe a remote sender, one local recipient and an untrusted peer. A case
  // changes just the fields it is about, and many patterns in the tables are written to match
  // these values.
  std::string MailFrom = "<alice@other.org>";
  std::string Recipients = "<bob@example.com>";
  // Limits how many items of Recipients are looked at, counted from the front, so a case that adds
  // a recipient has to raise it as well.
  uint16_t RecipientCount = 1;
  std::string Pending;
  std::string IP = "10.0.0.9";
  bool Trusted = false;
  bool Authenticated = false;
};

// Builds a new connection from the plain values, so nothing an earlier case left in a connection
// can affect the next one.
TSMTPConnection MakeConn(const TSession& S) {
  TSMTPConnection Conn;
  Conn.MailFrom = S.MailFrom;
  Conn.Recipients = S.Recipients;
  Conn.RecipientCount = S.RecipientCount;
  Conn.PendingRecipient = S.Pending;
  Conn.RemoteIP = S.IP;
  Conn.Trusted = S.Trusted;
  Conn.Authenticated = S.Authenticated;
  return Conn;
}

class BypassListTest : public ::testing::Test {
 protected:
  // Writes the text over a file of the same name in the configuration folder and returns the full
  // path. Tests ignore the path when the file is to be found by its name, as an include or a
  // companion.
  std::string List(const std::string& Name, const std::string& Text) {
    const std::string Path = Server.ConfigDir() + Name;
    test::WriteFileBytes(Path, Text);
    return Path;
  }

  test::TServerFixture Server{Layout()};
};

// Starts from the defaults and applies one edit, so that a changed session can be written as an
// expression inside a table row.
TSession With(std::function<void(TSession&)> Edit) {
  TSession S;
  Edit(S);
  return S;
}

TEST_F(BypassListTest, LineFormsAgainstSessions) {
  // Rows often come in pairs that differ in one point. "t:" and "l:" stand for a kind of session,
  // but an IP list behind them is still matched when the session is not of that kind. Behind an
  // unknown prefix just an IP list counts, so "x:other.org" matches nothing.
  struct TCase {
    const char* What;
    std::string Lines;
    TSession Session;
    std::string Recipient;  // the only recipient considered, when given
    // Mind the sense of the answer: false means that a line matched and the session is exempt,
    // true that the check still applies.
    bool NotBypassed;
  } Cases[] = {
      {"an empty file", "", TSession(), "", true},
      {"only comments and blank lines", "# other.org\n\n   \n// example.com\n", TSession(), "", true},
      {"\"t:\" exempts an authenticated session", "t:\n", With([](TSession& S) { S.Authenticated = true; }), "",
       false},
      {"\"t:\" exempts a trusted session", "t:\n", With([](TSession& S) { S.Trusted = true; }), "", false},
      {"\"t:\" leaves other sessions", "t:\n", TSession(), "", true},
      {"\"t:\" with an IP list behind it", "t:10.0.0.9\n", TSession(), "", false},
      {"\"l:\" exempts a local sender's domain", "l:\n",
       With([](TSession& S) { S.MailFrom = "<carol@Local.Test>"; }), "", false},
      {"\"l:\" leaves a remote sender", "l:\n", TSession(), "", true},
      {"\"l:\" with an IP list behind it", "l:10.0.0.0/8\n", TSession(), "", false},
      {"\"@\" and the domain matches the sender's domain", "@other.org\n", TSession(), "", false},
      {"\"*@\" and the domain matches the whole address", "*@other.org\n", TSession(), "", false},
      {"the domain alone", "other.org\n", TSession(), "", false},
      {"lines are compared in lower case", "OTHER.ORG\n", TSession(), "", false},
      {"an address is lower-cased too", "alice@other.org\n",
       With([](TSession& S) { S.MailFrom = "Alice <ALICE@Other.ORG>"; }), "", false},
      {"a comment after the pattern", "other.org  # partner\n", TSession(), "", false},
      {"a domain pattern matches the whole domain only", "other\n", TSession(), "", true},
      {"a wildcard domain", "*.org\n", TSession(), "", false},
      {"a \"?\" wildcard", "?ther.org\n", TSession(), "", false},
      {"an address pattern matches the whole address", "alice@other\n", TSession(), "", true},
      {"an address pattern with a wildcard domain", "alice@*\n", TSession(), "", false},
      {"\"*\" matches every domain", "*\n", TSession(), "", false},
      {"a recipient's domain", "example.com\n", TSession(), "", false},
      {"a recipient's address", "bob@example.com\n", TSession(), "", false},
      {"\"s:\" tests the sender", "s:other.org\n", TSession(), "", false},
      {"\"s:\" does not test recipients", "s:example.com\n", TSession(), "", true},
      {"\"r:\" tests recipients", "r:bob@example.com\n", TSession(), "", false},
      {"\"r:\" does not test the sender", "r:other.org\n", TSession(), "", true},
      {"recipients beyond RecipientCount are not considered", "r:late.test\n",
       With([](TSession& S) { S.Recipients = "<bob@example.com>;<x@late.test>"; }), "", true},
      {"every counted recipient is considered", "r:late.test\n",
       With([](TSession& S) {
         // The same list and recipients as in the row before, but now the count is 2, so the
         // second address is reached and matches.
         S.Recipients = "<bob@example.com>;<x@late.test>";
         S.RecipientCount = 2;
       }),
       "", false},
      {"the pending recipient is considered", "r:pending.test\n",
       With([](TSession& S) { S.Pending = "<p@pending.test>"; }), "", false},
      {"a given recipient replaces the list", "r:example.com\n", TSession(), "<d@elsewhere.test>", true},
      {"a given recipient is matched", "r:elsewhere.test\n", TSession(), "<d@elsewhere.test>", false},
      {"no pending recipient stands for no domain", "r:example.com\n",
       With([](TSession& S) { S.Recipients = "<x@late.test>"; }), "", true},
      {"empty list items are no recipients", "r:example.com\n",
       With([](TSession& S) {
         // Splits into three items, two of them empty, and the count covers them all. If an empty
         // item were taken for a recipient without a domain, it would get the primary domain
         // example.com and match the line.
         S.Recipients = ";<x@late.test>;";
         S.RecipientCount = 3;
       }),
       "", true},
      {"a recipient without a domain has the primary domain", "r:x@example.com\n",
       With([](TSession& S) { S.Recipients = "x"; }), "", false},
      {"a sender without a domain has none", "s:example.com\n", With([](TSession& S) { S.MailFrom = "<x>"; }), "",
       true},
      {"an IP pattern \"192.168.*.*\"", "192.168.*.*\n", With([](TSession& S) { S.IP = "192.168.4.7"; }), "",
       false},
      {"an IP pattern ignores the addresses", "192.168.*.*\n",
       With([](TSession& S) {
         // The peer's second octet is 169 and misses the pattern, while the sender's domain is
         // written like a matching address. A match would mean that an IP pattern had been tried
         // on mail addresses.
         S.IP = "192.169.4.7";
         S.MailFrom = "<a@192.168.1.1>";
       }),
       "", true},
      {"an octet range", "10.0.0.5-10\n", With([](TSession& S) { S.IP = "10.0.0.7"; }), "", false},
      {"outside an octet range", "10.0.0.5-10\n", With([](TSession& S) { S.IP = "10.0.0.11"; }), "", true},
      {"an IP line without a peer address", "10.0.0.9\n", With([](TSession& S) { S.IP = ""; }), "", true},
      {"an unknown prefix reads an IP list", "x:10.0.0.0/8;192.0.2.1\n", TSession(), "", false},
      {"an unknown prefix is no address pattern", "x:other.org\n", TSession(), "", true},
      {"\"a:\" without a resolvable host", "a:nohost.invalid\n", TSession(), "", true},
      {"the first matching line decides", "nothing.test\n10.0.0.9\nother.org\n", TSession(), "", false},
      {"no line matches", "nothing.test\n10.0.0.8\ns:example.com\nr:other.org\n", TSession(), "", true},
      {"CR LF line ends", "nothing.test\r\nother.org\r\n", TSession(), "", false},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.What);
    // The same file name is rewritten for each row, so the answer has to follow the present text
    // of the file.
    const std::string File = List("bypass.dat", C.Lines);
    TSMTPConnection Conn = MakeConn(C.Session);
    EXPECT_EQ(NotBypassed(Conn, File, C.Recipient, ""), C.NotBypassed);
  }
}

TEST_F(BypassListTest, MissingFileBypassesNothing) {
  // An authenticated session is the strongest candidate for an exemption, yet without a file there
  // is no "t:" line to grant it.
  TSMTPConnection Conn = MakeConn(With([](TSession& S) { S.Authenticated = true; }));
  EXPECT_TRUE(NotBypassed(Conn, Server.ConfigDir() + "none.dat", "", ""));
}

TEST_F(BypassListTest, IncludesAndTheirChains) {
  List("inc.dat", "other.org\n");
  // A name that begins with another one on the chain.
  List("x.dat.bak", "{x.dat}\n");
  // x.dat.bak includes x.dat. If the chain were searched as plain text, "x.dat" would be found
  // inside "x.dat.bak" and this file would be skipped as a loop.
  List("x.dat", "other.org\n");
  List("a.dat", "{b.dat}\n");
  // A different file on this file system, but the same name without regard
  // to case: the chain a.dat -> b.dat does not read it again.
  List("b.dat", "{A.dat}\n");
  // Needs a file system that tells letter case apart, as otherwise this would overwrite a.dat.
  // Started from a.dat the name is already on the chain and the file is skipped; started from
  // b.dat it is new, gets read and matches.
  List("A.dat", "other.org\n");
  // Includes itself under both spellings, so a check that minds letter case would go round at
  // least once more.
  List("self.dat", "{self.dat}\n{SELF.DAT}\n");
  List("empty.dat", "{}\n{  }\nf:\n");
  // A chain of 18 files, the last one matching.
  for (int I = 0; I < 18; ++I)
    List("chain" + std::to_string(I) + ".dat",
         I == 17 ? std::string("other.org\n") : "{chain" + std::to_string(I + 1) + ".dat}\n");

  // Up to sixteen includes in a row are followed. From outer.dat, chain2 is the first and chain17
  // the sixteenth, so its matching line is found. Starting with chain1, chain17 would be the
  // seventeenth and is not read.
  struct TCase {
    const char* What;
    std::string Lines;
    bool NotBypassed;
  } Cases[] = {
      {"an include", "{inc.dat}\n", false},
      {"an include with blanks inside the braces", "{  inc.dat }\n", false},
      {"\"f:\" includes", "f:inc.dat\n", false},
      {"an absolute include", "{" + Server.ConfigDir() + "inc.dat}\n", false},
      {"a missing include is skipped", "{none.dat}\nnothing.test\n", true},
      {"a missing include, then a match", "{none.dat}\nother.org\n", false},
      {"names compare as whole items", "{x.dat.bak}\n", false},
      {"a loop whose names differ in case ends", "{a.dat}\n", true},
      {"the other end of the loop reads A.dat", "{b.dat}\n", false},
      {"a file including itself", "{self.dat}\n", true},
      {"empty names", "{empty.dat}\n", true},
      {"fifteen more below an include are followed", "{chain2.dat}\n", false},
      {"sixteen more are not", "{chain1.dat}\n", true},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.What);
    // The outer file is itself the start of the chain, so the include named in the row is already
    // one step down.
    const std::string File = List("outer.dat", C.Lines);
    TSMTPConnection Conn = MakeConn(TSession());
    EXPECT_EQ(NotBypassed(Conn, File, "", ""), C.NotBypassed);
  }
  // The chain read from its own files: chain1 reaches chain17 with sixteen
  // includes, chain0 would need seventeen.
  TSMTPConnection Conn = MakeConn(TSession());
  // Here the starting file is not an include, which gains one step over the table: chain2 to
  // chain17 make sixteen.
  EXPECT_FALSE(NotBypassed(Conn, Server.ConfigDir() + "chain1.dat", "", ""));
  EXPECT_TRUE(NotBypassed(Conn, Server.ConfigDir() + "chain0.dat", "", ""));
}

TEST_F(BypassListTest, LocalCompanionBypassesMailWithinOneLocalDomain) {
  // The list itself would match nothing these sessions hold.
  const std::string File = List("spambypass.dat", "nothing.test\n");
  // The companion is empty: its presence alone turns the rule on, and its name is the list's full
  // name with ".local.dat" added.
  List("spambypass.dat.local.dat", "");
  struct TCase {
    const char* What;
    // Recipient is handed to the call, Pending goes into the session. When both are set, the given
    // recipient decides, as the last row shows.
    std::string MailFrom, Pending, Recipient;
    bool NotBypassed;
  } Cases[] = {
      {"same local domain, recipient given", "<a@example.com>", "", "<b@example.com>", false},
      {"letter case of the domains", "<a@EXAMPLE.com>", "", "<b@example.COM>", false},
      {"same local domain, pending recipient", "<a@example.com>", "<b@example.com>", "", false},
      {"another sender domain", "<a@other.org>", "", "<b@example.com>", true},
      {"another local domain", "<a@local.test>", "", "<b@example.com>", true},
      {"one remote domain", "<a@remote.test>", "", "<b@remote.test>", true},
      {"the null sender", "<>", "", "<b@example.com>", true},
      {"a given recipient counts, not the pending one", "<a@example.com>", "<b@example.com>", "<c@other.org>",
       true},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.What);
    // The session keeps its default recipient at example.com in each row, so the rows that are not
    // exempt also show that this entry does not override a given recipient.
    TSMTPConnection Conn = MakeConn(With([&](TSession& S) {
      S.MailFrom = C.MailFrom;
      S.Pending = C.Pending;
    }));
    EXPECT_EQ(NotBypassed(Conn, File, C.Recipient, ""), C.NotBypassed);
  }
  // Without the companion the same local mail is not bypassed.
  std::filesystem::remove(File + ".local.dat");
  // Sender and recipient are those of a mail that was exempt above, so the companion was the
  // reason and not a line of the list.
  TSMTPConnection Conn = MakeConn(With([](TSession& S) { S.MailFrom = "<a@example.com>"; }));
  EXPECT_TRUE(NotBypassed(Conn, File, "<b@example.com>", ""));
}

TEST_F(BypassListTest, IPLinesAgreeWithPythonIpaddress) {
  // Covers prefix lengths from 0 to 32 as well as a plain address. The /31 holds just the two
  // addresses ending in .0 and .1, so of the peers below .1 is inside and .2 outside.
  const std::vector<std::string> Lines = {"10.0.0.0/8",     "192.168.1.0/24", "172.16.0.0/12", "203.0.113.77",
                                          "198.51.100.0/31", "0.0.0.0/0",      "100.64.0.0/10", "192.0.2.128/25",
                                          "8.8.8.8/32"};
  const std::vector<std::string> Peers = {"10.255.255.255", "11.0.0.0",      "192.168.1.200", "192.168.2.1",
                                          "172.31.255.254", "172.32.0.1",    "203.0.113.77",  "203.0.113.78",
                                          "198.51.100.1",   "198.51.100.2",  "100.127.0.1",   "100.128.0.1",
                                          "192.0.2.127",    "192.0.2.128",   "8.8.8.8",       "8.8.8.9"};
  // One row for each pair, lines in the outer loop and peers in the inner one. The answers are
  // read back by position, so the loops further down must run in the same order.
  std::string Input;
  for (const std::string& L : Lines)
    for (const std::string& P : Peers) Input += L + " " + P + "\n";
  // ip_network reads an address without a prefix as a network of one address, so the plain line
  // needs no special treatment. strict=False would also accept a network with host bits set.
  const std::string Out = test::RunPython(
      "import ipaddress, sys\n"
      "for row in sys.stdin.read().split('\\n'):\n"
      "    if not row: continue\n"
      "    net, ip = row.split(' ')\n"
      "    print(1 if ipaddress.ip_address(ip) in ipaddress.ip_network(net, strict=False) else 0)\n",
      Input);
  std::istringstream Answers(Out);
  int Checked = 0;
  for (const std::string& L : Lines) {
    const std::string File = List("ip.dat", "# peers\n" + L + "\n");
    for (const std::string& P : Peers) {
      // Stays -1 when the script's output runs out, because a read at the end of the stream leaves
      // the variable alone. The ASSERT then stops the test instead of taking a missing answer for
      // "not in the network".
      int InNet = -1;
      Answers >> InNet;
      SCOPED_TRACE(L + " " + P);
      ASSERT_TRUE(InNet == 0 || InNet == 1);
      TSMTPConnection Conn = MakeConn(With([&](TSession& S) { S.IP = P; }));
      // The senses are opposite: 0 from Python means outside the network, which is a session that
      // is not bypassed.
      EXPECT_EQ(NotBypassed(Conn, File, "", ""), InNet == 0);
      ++Checked;
    }
  }
  // 9 lines times 16 peers are 144 comparisons, and this confirms that the loops went through them
  // all.
  EXPECT_EQ(Checked, static_cast<int>(Lines.size() * Peers.size()));
}

TEST_F(BypassListTest, TarpitSkipsTrustedAndBypassedPeers) {
  // ShouldTarpit gets no file name, so it has to find the list under this name in the
  // configuration folder.
  List("tarpitbypass.dat", "192.0.2.*\n");
  struct TCase {
    const char* What;
    TSession Session;
    bool Tarpit;
  } Cases[] = {
      {"an unknown peer", TSession(), true},
      {"a listed peer", With([](TSession& S) { S.IP = "192.0.2.4"; }), false},
      {"a trusted session", With([](TSession& S) { S.Trusted = true; }), false},
      {"an authenticated session", With([](TSession& S) { S.Authenticated = true; }), false},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.What);
    TSMTPConnection Conn = MakeConn(C.Session);
    EXPECT_EQ(ShouldTarpit(Conn), C.Tarpit);
  }
  // Without the file, the peer that was listed before is slowed down like others: a missing list
  // exempts nobody.
  std::filesystem::remove(Server.ConfigDir() + "tarpitbypass.dat");
  TSMTPConnection Conn = MakeConn(With([](TSession& S) { S.IP = "192.0.2.4"; }));
  EXPECT_TRUE(ShouldTarpit(Conn));
}

TEST_F(BypassListTest, BlocklistLinesAskTheZoneSlot) {
  test::FakeCoreServices Fake;
  // The zone is entered in lower case while the list spells it "WL.test", so the match depends on
  // the line being lower-cased before the zone is asked.
  Fake.SetListedInZone("10.0.0.9", "wl.test");
  const std::string File = List("bypass.dat", "w:WL.test\n");
  TSMTPConnection Listed = MakeConn(TSession());
  EXPECT_FALSE(NotBypassed(Listed, File, "", ""));
  TSMTPConnection Other = MakeConn(With([](TSession& S) { S.IP = "10.0.0.8"; }));
  EXPECT_TRUE(NotBypassed(Other, File, "", ""));
  const auto Checks = Fake.ZoneChecks();
  // Each call asked the zone once. The fatal check guards the indexing below against a shorter
  // list.
  ASSERT_EQ(Checks.size(), 2u);
  EXPECT_EQ(Checks[0], (std::pair<std::string, std::string>("10.0.0.9", "wl.test")));
  EXPECT_EQ(Checks[1], (std::pair<std::string, std::string>("10.0.0.8", "wl.test")));
}

// The start-up fills the zone slot; without it a "w:" line lists nobody and
// the routine is named in the server log.
TEST(BypassListZoneSlot, FilledAtStartUpAndAnEmptyOneListsNobody) {
  test::FixedTimeZone Zone(0);
  // The log is read back by date further down, so the clock's day and the day passed to LogLines
  // must stay the same.
  test::FakeClock Clock(test::SystemTime(2026, 12, 13, 10, 0, 0));
  {
    // Lives in a block of its own, so that the state of the slot can be checked both while the
    // server runs and after it has been taken down.
    test::TServerFixture Server{Layout()};
    EXPECT_TRUE(CoreServiceHooks().CheckDNSBLZone);
    // Empties the slot while the server is still up, which is the situation under test.
    DoneDNSCheckUnit();
    test::WriteFileBytes(Server.ConfigDir() + "bypass.dat", "w:bl.test\n");
    TSMTPConnection Conn = MakeConn(TSession());
    EXPECT_TRUE(NotBypassed(Conn, Server.ConfigDir() + "bypass.dat", "", ""));
    bool Logged = false;
    for (const std::string& Line : Server.LogLines(0, platform::EncodeDate(2026, 12, 13)))
      if (Line.find("CheckDNSBLZone") != std::string::npos) Logged = true;
    EXPECT_TRUE(Logged);
    // Fills the slot again before the block ends, so the fixture's shutdown starts from the state
    // its start-up had set.
    InitDNSCheckUnit();
  }
  EXPECT_FALSE(CoreServiceHooks().CheckDNSBLZone);
}

// "a:" and "w:" against dnsmasq: each test host has one A record.
class BypassListDnsTest : public BypassListTest {
 protected:
  // The peer is started once for the whole suite and shared by its tests, which works because its
  // records do not change.
  static void SetUpTestSuite() {
    FDns = new test::DnsmasqPeer(test::FreeLoopbackPort(),
                                 {"--local=/test/", "--host-record=relay.test,10.9.8.7",
                                  "--host-record=other.test,10.9.8.1", "--host-record=2.0.0.127.bl.test,127.0.0.2",
                                  "--host-record=4.3.2.1.bl.test,127.0.0.4"});
  }
  static void TearDownTestSuite() {
    delete FDns;
    FDns = nullptr;
  }
  // The client is set up for each test, as opposed to the shared peer, and takes the address of
  // the peer that SetUpTestSuite has already started.
  void SetUp() override {
    FClient.emplace(FDns->Address());
  }
  void TearDown() override {
    FClient.reset();
  }

  static test::DnsmasqPeer* FDns;
  // Optional, so that it can be created in SetUp and ended in TearDown, before the base fixture's
  // server goes away.
  std::optional<test::TDnsClientOn> FClient;
};

test::DnsmasqPeer* BypassListDnsTest::FDns = nullptr;

TEST_F(BypassListDnsTest, HostAndZoneLines) {
  struct TCase {
    const char* What;
    std::string Lines;
    std::string IP;
    bool NotBypassed;
  } Cases[] = {
      {"the host's address", "a:relay.test\n", "10.9.8.7", false},
      {"the host's name in other letter case", "a:Relay.TEST\n", "10.9.8.7", false},
      {"another host's address", "a:other.test\n", "10.9.8.7", true},
      {"a host without a record", "a:none.test\n", "10.9.8.7", true},
      {"a listed peer", "w:bl.test\n", "127.0.0.2", false},
      {"another listed peer", "w:bl.test\n", "1.2.3.4", false},
      {"a peer the zone does not list", "w:bl.test\n", "127.0.0.3", true},
      {"a zone that lists nobody", "w:empty.test\n", "127.0.0.2", true},
      {"the zone after a miss, then a match", "w:bl.test\n127.0.0.*\n", "127.0.0.3", false},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.What);
    const std::string File = List("bypass.dat", C.Lines);
    TSMTPConnection Conn = MakeConn(With([&](TSession& S) { S.IP = C.IP; }));
    EXPECT_EQ(NotBypassed(Conn, File, "", ""), C.NotBypassed);
  }
}

}  // namespace
}  // namespace qz
