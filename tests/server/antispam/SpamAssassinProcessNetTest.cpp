// The network evals against loopback peers: DNS lists, URI lists, SPF and
// DKIM against dnsmasq (its query log counts the lookups), the DCC client
// through its stand-in program, and Razor2 against its peer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "DKIMPeer.h"
#include "SpamAssassinProcessFixture.h"
#include "base/SocketsUnit.h"
#include "server/antispam/DomainKeys.h"
#include "server/antispam/Razor2Unit.h"
#include "server/antispam/SpamAssassinEvalUnit.h"
#include "support/DnsClient.h"
#include "support/DnsmasqPeer.h"
#include "support/NetPeers.h"
#include "support/TestUtil.h"

namespace qz {
namespace {

// Runs the rules that ask other hosts or programs, with peers on the local machine giving the
// answers. Most tests build a rules text and a message whose Received line names the client
// address, pass both to HitsOf and compare the names of the rules that hit, in rule order. One
// dnsmasq, started with the options from Records, serves the whole suite, while each test gets a
// client object pointing at it. The DCC and Razor2 tests change process-wide values and set them
// again at their end, so later tests do not inherit the short timeout or the peer's port.
std::string TxtOption(const std::string& Name, const std::vector<std::string>& Strings) {
  std::string Option = "--txt-record=" + Name;
  for (const std::string& S : Strings) Option += "," + S;
  return Option;
}

std::vector<std::string> Records() {
  std::vector<std::string> R = {
      "--local=/test/", "--log-queries",
      // RFC 5782 test points of a DNS list: 127.0.0.2 listed, 127.0.0.1 not.
      "--host-record=2.0.0.127.bl.test,127.0.0.2", "--txt-record=2.0.0.127.bl.test,listed for tests",
      "--host-record=2.0.0.127.mask.test,127.0.0.6",
      // A zone that answers every name with an address outside 127/8.
      "--address=/parked.test/192.0.2.1",
      // URI lists: a host's address, registrable domains, and a sub-test zone.
      "--host-record=www.linked.test,192.0.2.77", "--host-record=77.2.0.192.ubl.test,127.0.0.2",
      "--host-record=spammy.test.rhs.test,127.0.0.2", "--host-record=spammy.test.sub.test,127.0.0.4",
      "--host-record=spammy.test.scop.test,127.0.0.2", "--host-record=h21.test.many.test,127.0.0.2",
      // SPF for the sender domain; DKIM key of selector k1024.
      "--txt-record=example.test,v=spf1 ip4:127.0.0.2 ~all",
      TxtOption("k1024._domainkey.example.test", test::RecordStrings("k1024")),
      "--host-record=marker.test,127.0.0.9"};
  return R;
}

// The server outlives the single tests, and so does its query log: a test that counts lookups must
// first read off what earlier ones left. The client is an optional so that a test can drop it
// early; the reset in TearDown then does nothing.
class SpamAssassinNetTest : public test::SpamAssassinProcessFixture {
 protected:
  static void SetUpTestSuite() { FDns = new test::DnsmasqPeer(test::FreeLoopbackPort(), Records()); }
  static void TearDownTestSuite() {
    delete FDns;
    FDns = nullptr;
  }
  void SetUp() override {
    SpamAssassinProcessFixture::SetUp();
    FClient.emplace(FDns->Address());
  }
  void TearDown() override { FClient.reset(); }
  // The query lines dnsmasq logged since the last call.
  std::vector<std::string> LoggedQueries() {
    // The marker is asked last, so its line in the log stands behind those of the earlier queries.
    // Reading up to it collects them without waiting for a timeout.
    test::RunCommand("dig @127.0.0.1 -p " + std::to_string(FDns->Port()) + " +short marker.test A");
    std::vector<std::string> Lines;
    while (true) {
      bool Ok = false;
      std::string Line = FDns->ReadLine(&Ok);
      if (!Ok || Line.find("query[A] marker.test") != std::string::npos) break;
      // Other log lines, such as the answers, are passed over. This also covers the answer to the
      // previous marker, which is still in the log at the next call.
      if (Line.find("query[") != std::string::npos) Lines.push_back(Line);
    }
    return Lines;
  }

  static test::DnsmasqPeer* FDns;
  std::optional<test::TDnsClientOn> FClient;
};

test::DnsmasqPeer* SpamAssassinNetTest::FDns = nullptr;

// The receiving host is mx.test, the same name LoadRules sets as the host name. The text ends with
// the empty line after the header, so callers append just the body.
std::string From127(const std::string& Last) {
  return "Received: from c (c [127.0.0." + Last + "])\n        by mx.test\nFrom: joe@example.test\nSubject: s\n\n";
}

TEST_F(SpamAssassinNetTest, DnsListsOfTheClientAddress) {
  const std::string Rules =
      "use_rbl 1\n"
      "header SUB_EARLY eval:check_rbl_sub('set', '127.0.0.2')\n"
      "header RBL eval:check_rbl('set', 'bl.test')\n"
      "header RBL_TXT eval:check_rbl_txt('txt', 'bl.test.')\n"
      "header SUB_EXACT eval:check_rbl_sub('set', '127.0.0.2')\n"
      "header SUB_WILD eval:check_rbl_sub('set', '127.0.*')\n"
      "header SUB_OTHER eval:check_rbl_sub('set', '127.0.0.3')\n"
      "header SUB_TXT eval:check_rbl_sub('txt', 'listed*')\n"
      "header MASK eval:check_rbl('mask', 'mask.test', '2')\n"
      "header MASK_MISS eval:check_rbl('mask2', 'mask.test', '8')\n"
      "header MASK_SUB eval:check_rbl_sub('mask', '4')\n"
      "header PARKED eval:check_rbl('p', 'parked.test')\n"
      "header ENVFROM eval:check_rbl_envfrom('e', 'bl.test')\n";
  EXPECT_EQ(HitsOf(Rules, From127("2") + "b\n"), "RBL,RBL_TXT,SUB_EXACT,SUB_WILD,SUB_TXT,MASK,MASK_SUB");
  EXPECT_EQ(HitsOf(Rules, From127("1") + "b\n"), "");
  // The appended line overrides the use_rbl 1 at the top of the rules, as the later setting wins.
  EXPECT_EQ(HitsOf(Rules + "use_rbl 0\n", From127("2") + "b\n"), "");
}

TEST_F(SpamAssassinNetTest, UriListsAskHostsAndDomains) {
  const std::string Rules =
      "uridnsbl U_DNS ubl.test. A\nbody U_DNS eval:check_uridnsbl('U_DNS')\n"
      "urirhsbl U_RHS rhs.test. A\nbody U_RHS eval:check_uridnsbl('U_RHS')\n"
      "urirhssub U_SUB4 sub.test. A 4\nbody U_SUB4 eval:check_uridnsbl('U_SUB4')\n"
      "urirhssub U_SUB2 sub.test. A 2\nbody U_SUB2 eval:check_uridnsbl('U_SUB2')\n"
      "body SCOP eval:check_spamcop_uri_rbl('scop.test', '127.0.0.2')\n";
  const std::string Links = "see http://www.linked.test/a and http://www.spammy.test:8080/b\n";
  EXPECT_EQ(HitsOf(Rules, From127("1") + Links), "U_DNS,U_RHS,U_SUB4,SCOP");
  EXPECT_EQ(HitsOf(Rules, From127("1") + "no links here\n"), "");
  EXPECT_EQ(HitsOf(Rules + "use_surbl 0\n", From127("1") + Links), "");
  LoggedQueries();
}

TEST_F(SpamAssassinNetTest, AtMostTwentyHostsPerRuleAndMessage) {
  std::string Body;
  // Every second link repeats h1.test, so repeated hosts are part of the input. The zone lists
  // just h21.test: the empty result below shows that the 21st host was not asked.
  for (int I = 1; I <= 1000; ++I) Body += "http://h" + std::to_string(I) + ".test/ http://h1.test/x\n";
  // Throws away the queries of earlier tests, which would otherwise be in the count.
  LoggedQueries();
  EXPECT_EQ(HitsOf("urirhsbl MANY many.test. A\nbody MANY eval:check_uridnsbl('MANY')\n", From127("1") + Body), "");
  int Asked = 0;
  for (const std::string& Line : LoggedQueries())
    if (Line.find(".many.test") != std::string::npos) ++Asked;
  EXPECT_EQ(Asked, SAMaxUriHosts);
}

TEST_F(SpamAssassinNetTest, SpfOfTheEnvelopeSender) {
  const std::string Rules =
      "use_spf 1\nheader PASS eval:check_for_spf_pass()\nheader FAIL eval:check_for_spf_fail()\n"
      "header SOFT eval:check_for_spf_softfail()\n";
  TSAProcessParams Params;
  Params.MailFrom = "<joe@example.test>";
  Params.Helo = "c.test";
  EXPECT_EQ(HitsOf(Rules, From127("2") + "b\n", Params), "PASS");
  EXPECT_EQ(HitsOf(Rules, From127("3") + "b\n", Params), "SOFT");
  EXPECT_EQ(HitsOf(Rules + "use_spf 0\n", From127("2") + "b\n", Params), "");
}

TEST_F(SpamAssassinNetTest, DkimOfTheMessage) {
  const std::string Rules =
      "use_domainkeys 1\nheader VERIFIED eval:check_dkim_verified()\nheader SIGNED eval:check_dkim_signed()\n";
  // The line ends are converted before signing because the signature covers the bytes. HitsOf
  // converts again, which leaves existing CR LF pairs alone.
  const std::string Plain = CRLF("From: joe@example.test\nTo: ann@example.test\nSubject: s\n\nbody text\n");
  std::string Path = FServer.TempFile("tosign.eml", Plain);
  std::string Signed;
  // The selector and domain must match the key record that dnsmasq serves. Signed receives the
  // path of the signed file, not its text.
  DKIMSign(Path, "k1024", "example.test", test::ReadFileBytes(test::KeyInfo().at("k1024.pem")), 1, 0, -1, "", false,
           Signed);
  ASSERT_FALSE(Signed.empty());
  const std::string SignedText = test::ReadFileBytes(Signed);
  // A message that verifies hits VERIFIED alone; SIGNED is left for a signature that is present
  // but does not hold.
  EXPECT_EQ(HitsOf(Rules, SignedText), "VERIFIED");
  std::string Tampered = SignedText;
  // The signature field stays as it was and the length does not change, so only the content of the
  // body differs from what was signed.
  Tampered.replace(Tampered.find("body text"), 9, "body TEXT");
  EXPECT_EQ(HitsOf(Rules, Tampered), "SIGNED");
  EXPECT_EQ(HitsOf(Rules, Plain), "");
}

TEST_F(SpamAssassinNetTest, DccThroughTheClientProgram) {
  const std::string Home = FServer.Root() + "/dcc";
  std::filesystem::create_directories(Home);
  // In the command, %1:s becomes the message file and %0:s the data folder, so %0:sdcc ends in the
  // dcc folder made above.
  const std::string Rules = "use_dcc 1\ndccproc \"" + test::BuildFile("testsupport/dccstandin") +
                            "\" -i \"%1:s\" -H -h \"%0:sdcc\"\nbody DCC eval:check_dcc()\n";
  SetSADccTimeout(2000);
  const struct {
    const char* Mode;
    bool Hit;
  } Cases[] = {{"hit", true}, {"miss", false}, {"hit-flood", true}, {"flood", false}, {"hang", false}};
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Mode);
    test::WriteFileBytes(Home + "/standin.mode", C.Mode);
    // HitsOf is not used here because the data folder has to be set between loading the rules and
    // checking. It needs its closing slash, since the command appends dcc to it directly.
    LoadRules(Rules + "\nadd_header all Tests _TESTS(,)_\n");
    SpamAssassinSettings().DataFolder = FServer.Root() + "/";
    std::string File = Message(From127("1") + "b\n", "dcc message.eml");
    CheckSpamAssassin(File, {}, true);
    EXPECT_EQ(GetFileHeader(File, "X-Spam-Tests:"), C.Hit ? "DCC" : "");
    // One argument per place, the blank in the file name kept.
    EXPECT_EQ(test::ReadFileBytes(Home + "/standin.args"),
              test::BuildFile("testsupport/dccstandin") + "\n-i\n" + File + "\n-H\n-h\n" + Home + "\n");
  }
  SetSADccTimeout(30000);
}

// The Razor2 peer (razor_peer.py): a discovery server naming one catalogue
// server, whose answers to the checks come in the order given.
std::string RazorConfig(const std::vector<std::string>& Answers) {
  // Escapes CR and LF only, which is enough for the answers used here; a quote or backslash in the
  // text would break the JSON.
  auto Quoted = [](const std::string& T) {
    std::string J = "\"";
    for (char C : T) J += C == '\r' ? std::string("\\r") : C == '\n' ? std::string("\\n") : std::string(1, C);
    return J + "\"";
  };
  std::string Catalog = "{\"greeting\": \"sn=C&srl=3&ep4=7542-10&a=s\", \"replies\": [";
  // The answers become the reply list of a single catalogue server, in the order of the vector.
  for (size_t I = 0; I < Answers.size(); ++I)
    Catalog += std::string(I ? ", " : "") + "{\"data\": " + Quoted(Answers[I]) + ", \"mode\": \"whole\"}";
  Catalog += "]}";
  const std::string Discovery = "{\"greeting\": \"sn=D&srl=1&a=s\", \"replies\": [{\"data\": " +
                                Quoted("-sc=1\r\n127.0.0.2\r\n.\r\n") + ", \"mode\": \"whole\"}]}";
  return "{\"discovery\": " + Discovery + ", \"catalogs\": [" + Catalog + "]}";
}

TEST_F(SpamAssassinNetTest, Razor2VerdictsOfBothEngines) {
  // Without the DNS client of the list tests: with it, connecting to the
  // address text "127.0.0.1" fails here.
  FClient.reset();
  InitSocketsUnit();
  test::PeerProcess Peer({test::Python3(), test::DataPath("server/antispam/razor_peer.py"),
                          RazorConfig({"-p=1&cf=80\r\n.\r\n", "-p=0\r\n.\r\n"})});
  const std::string PortLine = Peer.WaitFor("port ");
  ASSERT_FALSE(PortLine.empty()) << Peer.Seen();
  // Host and port are global variables, so the old values are kept and put back at the end.
  const std::string OldHost = Razor2DiscoveryHost;
  const uint16_t OldPort = Razor2Port;
  Razor2DiscoveryHost = "127.0.0.1";
  // The peer reports the port it listens on, and the 5 skips the word port and its blank.
  Razor2Port = static_cast<uint16_t>(std::atoi(PortLine.c_str() + 5));
  const std::string Rules =
      "use_razor2 1\nbody RAZOR eval:check_razor2()\nbody RANGE_4 eval:check_razor2_range('4', '50', '100')\n"
      "body RANGE_8 eval:check_razor2_range('8', '0', '100')\nbody RANGE_ANY eval:check_razor2_range('', '81', '100')\n";
  // A plain text without links is one check line, of engine 4.
  EXPECT_EQ(HitsOf(Rules, From127("1") + "a plain text message\nwith two lines\n"), "RAZOR,RANGE_4");
  // Takes the peer's second answer, so the order of these two checks matters.
  EXPECT_EQ(HitsOf(Rules, From127("1") + "another plain text\n"), "");
  Razor2DiscoveryHost = OldHost;
  Razor2Port = OldPort;
  DoneSocketsUnit();
}

}  // namespace
}  // namespace qz
