// Messages made by Python's email package through the whole antispam path:
// a spam.db trained on ham and spam of the same generator, the test's rule
// file with DNS list, SPF, DKIM, body and Bayes rules, dnsmasq serving the
// list zone, the SPF record and the DKIM key, signatures made by the
// reference signer. The reference SPF evaluator and DKIM verifier say which
// of those rules must hit; the check's verdict, score, reasons, headers, log
// line and delivery are read back. Eight threads checking copies at once
// give what one thread gives.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../DKIMPeer.h"
#include "base/MimeMessageUnit.h"
#include "base/StringUnit.h"
#include "base/ServerConfigUnit.h"
#include "server/antispam/SpamAssassinUnit.h"
#include "server/antispam/frontend/AntiSpamUnit.h"
#include "server/core/AntiSpamSettingsUnit.h"
#include "server/core/CoreServicesUnit.h"
#include "server/core/SMTPUnit.h"
#include "server/rules/ContentFilterUnit.h"
#include "support/DnsClient.h"
#include "support/DnsmasqPeer.h"
#include "support/FakeTime.h"
#include "support/NetPeers.h"
#include "support/TestUtil.h"
#include "testsupport/FakeCoreServices.h"
#include "testsupport/ServerFixture.h"

namespace qz {
namespace {

// Writes the training messages train-ham-N.eml and train-spam-N.eml and the
// checked ones into the folder named on stdin. Every message has two
// Received fields, a Date and a Message-ID; vocabularies are fixed.
const char* kGenerator = R"(
import email.message, email.policy, email.utils, sys, os
out = sys.stdin.read().strip()
HAM = 'meeting agenda quarterly report minutes schedule colleague review budget draft'.split()
SPAM = 'casino jackpot winner lottery discount bonus prize offer guaranteed unclaimed'.split()
def head(m, subject, n):
    m['Received'] = 'from relay.example.test (relay.example.test [127.0.0.9]) by mx.example.com'
    m['Received'] = 'from inner.example.test by relay.example.test'
    m['From'] = 'News <news@example.test>'
    m['To'] = 'bob@example.com'
    m['Subject'] = subject
    m['Date'] = 'Sun, 13 Dec 2026 08:00:%02d +0000' % n
    m['Message-ID'] = '<%d.%s@example.test>' % (n, subject.replace(' ', '.'))
def words(vocab, n, count=30):
    return ' '.join(vocab[(n * 7 + i * 3) % len(vocab)] for i in range(count))
def save(name, m):
    open(os.path.join(out, name), 'wb').write(m.as_bytes(policy=email.policy.SMTP))
for n in range(8):
    m = email.message.EmailMessage(); head(m, 'team notes %d' % n, n)
    m.set_content(words(HAM, n) + '\n')
    save('train-ham-%d.eml' % n, m)
    m = email.message.EmailMessage(); head(m, 'big win %d' % n, n)
    m.set_content('<html><body><p>' + words(SPAM, n) + '</p></body></html>\n', subtype='html')
    save('train-spam-%d.eml' % n, m)
m = email.message.EmailMessage(); head(m, 'notes for monday', 40)
m.set_content(words(HAM, 3) + '\nsee you there\n')
save('ham-plain.eml', m)
m = email.message.EmailMessage(); head(m, 'agenda', 41)
text = words(HAM, 5) + '\n'
m.set_content(text)
m.add_alternative('<html><body><p>' + text + '</p></body></html>\n', subtype='html')
save('ham-alt.eml', m)
m = email.message.EmailMessage(); head(m, 'you are a winner', 42)
m.set_content('<html><body><p>' + words(SPAM, 2) + ' cheap pills</p></body></html>\n', subtype='html')
save('spam-html.eml', m)
# Raw 8-bit text without a declared charset.
body = (words(SPAM, 4) + ' cheap pills gew\xe4hlt\r\n').encode('latin-1')
hdr = ('Received: from relay.example.test (relay.example.test [127.0.0.9]) by mx.example.com\r\n'
       'Received: from inner.example.test by relay.example.test\r\n'
       'From: News <news@example.test>\r\nTo: bob@example.com\r\nSubject: lottery news\r\n'
       'Date: Sun, 13 Dec 2026 08:00:43 +0000\r\nMessage-ID: <43@example.test>\r\n'
       'MIME-Version: 1.0\r\nContent-Type: text/plain\r\nContent-Transfer-Encoding: 8bit\r\n\r\n')
open(os.path.join(out, 'spam-raw8.eml'), 'wb').write(hdr.encode() + body)
# Copies of one message: the same Subject and From, each with its own Date
# and Message-ID.
for n in range(6):
    m = email.message.EmailMessage(); head(m, 'weekly digest', 50 + n)
    m.set_content(words(HAM, 6) + '\n')
    save('copy-%d.eml' % n, m)
)";

// The Subject of the message on stdin, decoded.
const char* kReadSubject = R"(
import email, email.header, sys
m = email.message_from_bytes(sys.stdin.buffer.read())
sys.stdout.buffer.write(str(email.header.make_header(email.header.decode_header(m['Subject']))).encode('utf-8'))
)";

const char* kRules =
    "required_hits 5\n"
    "use_rbl 1\nheader RBL_LISTED eval:check_rbl('bl', 'bl.test')\nscore RBL_LISTED 3.0\n"
    "use_spf 1\nheader SPF_FAIL eval:check_for_spf_fail()\nscore SPF_FAIL 2.0\n"
    "header SPF_PASS eval:check_for_spf_pass()\nscore SPF_PASS -0.5\n"
    "use_domainkeys 1\nheader DKIM_OK eval:check_dkim_verified()\nscore DKIM_OK -1.0\n"
    "body PILLS /cheap pills/i\nscore PILLS 2.5\n"
    "use_bayes 1\nbody BAYES_HIGH eval:check_bayes('0.90', '1.00')\nscore BAYES_HIGH 3.0\n"
    "bayes_auto_learn 1\nbayes_auto_learn_threshold_spam 5.0\nbayes_auto_learn_threshold_nonspam 0.5\n"
    "add_header all Tests _TESTS(,)_\n";

std::string KeyRecord(const std::string& Selector, const std::vector<std::string>& Strings) {
  std::string Option = "--txt-record=" + Selector + "._domainkey.example.test";
  for (const std::string& S : Strings) Option += "," + S;
  return Option;
}

// The 4096-bit key's record is too long for a UDP reply (the client asks
// without EDNS): it comes over TCP after a truncated one.
std::vector<std::string> Records() {
  return {"--local=/test/",
          "--host-record=2.0.0.127.bl.test,127.0.0.2",
          "--txt-record=example.test,v=spf1 ip4:127.0.0.3 -all",
          "--host-record=mail.example.test,127.0.0.3",
          KeyRecord("k2048", test::RecordStrings("k2048")),
          KeyRecord("k4096", test::RecordStrings("k4096")),
          KeyRecord("revoked", {"v=DKIM1; k=rsa; p="})};
}

test::TServerLayout Layout() {
  test::TServerLayout L;
  L.Domains = {{"example.com", {}}};
  L.Config = [](TServerConfig& C) {
    C.HostName = "mx.example.com";
    C.AntiSpamLogMode = 1;
    C.LogLevels[9] = 3;
  };
  return L;
}

// What one message came to.
struct TOutcome {
  std::string Word, Score, Reasons, Subject, IndexStatus, Tests;
  bool Delivered = false;
  bool operator==(const TOutcome& O) const {
    return Word == O.Word && Score == O.Score && Reasons == O.Reasons && Subject == O.Subject &&
           IndexStatus == O.IndexStatus && Tests == O.Tests && Delivered == O.Delivered;
  }
};
std::ostream& operator<<(std::ostream& Out, const TOutcome& O) {
  return Out << O.Word << " " << O.Score << " [" << O.Reasons << "] '" << O.Subject << "' index=" << O.IndexStatus
             << " tests=" << O.Tests << (O.Delivered ? " delivered" : " kept");
}

class AntiSpamEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { FDns = new test::DnsmasqPeer(test::FreeLoopbackPort(), Records()); }
  static void TearDownTestSuite() {
    delete FDns;
    FDns = nullptr;
  }

  AntiSpamEndToEnd() {
    test::ResetAntiSpamState();
    TAntiSpamSettings& S = AntiSpamSettings();
    S.LiveEnabled = false;
    S.WhitelistCheck = false;
    S.SpamAssassinApply = 1;
    std::filesystem::create_directories(Server.AntiSpamDir() + "rules");
    test::WriteFileBytes(Server.AntiSpamDir() + "rules/local.cf", kRules);
    test::WriteFileBytes(Server.AntiSpamDir() + "spam.db", "0\t0\t0\t0\t0\r\n");
    Made = Server.TempDir() + "made/";
    std::filesystem::create_directories(Made);
    test::RunPython(kGenerator, Made);
  }
  ~AntiSpamEndToEnd() override { test::ResetAntiSpamState(); }

  TSMTPConnection Queued(const std::string& Source, const std::string& Name, const std::string& IP) {
    TSMTPConnection Conn;
    Conn.FileName = Server.TempDir() + Name;
    std::filesystem::copy_file(Source, Conn.FileName, std::filesystem::copy_options::overwrite_existing);
    Conn.MailFrom = "<news@example.test>";
    Conn.HeloName = "mail.example.test";
    Conn.RemoteIP = IP;
    Conn.SessionID = "S" + Name.substr(0, 20);
    Conn.Recipients = "<bob@example.com>;";
    Conn.RecipientCount = 1;
    Conn.Size = static_cast<int32_t>(std::filesystem::file_size(Conn.FileName));
    return Conn;
  }

  // The queue's antispam stages, then delivery when the message may go on.
  static TOutcome Run(TSMTPConnection& Conn) {
    TContentFilterRecord* Rec = nullptr;
    CheckMessageSpam(Conn, Rec);
    delete Rec;
    uint8_t Sent = 0;
    TOutcome O;
    const bool Go = ApplySpamResult(Conn, Sent);
    O.Delivered = Go && !Conn.Deleted && CoreServicesUnit::DeliverMessage(Conn, false, false, "", true);
    SpamActionWord(Conn.SpamAction, Conn, O.Word);
    O.Score = std::to_string(Conn.SpamScore);
    TShortString Reasons;
    CoreServicesUnit::SpamReasonText(Conn.SpamReasons, &Conn, Reasons);
    O.Reasons = Reasons;
    O.IndexStatus = GetFileHeader(Conn.FileName, "X-Spam-IndexStatus: ");
    O.Tests = GetFileHeader(Conn.FileName, "X-Spam-Tests: ");
    return O;
  }
  static std::string DecodedSubject(const std::string& File) {
    return test::RunPython(kReadSubject, test::ReadFileBytes(File));
  }

  // Trains the store on the generated corpus through the learning step.
  void Train() {
    ASSERT_TRUE(LoadSpamDatabase());
    for (int N = 0; N < 8; ++N)
      for (bool Spam : {false, true}) {
        TSMTPConnection Conn = Queued(Made + (Spam ? "train-spam-" : "train-ham-") + std::to_string(N) + ".eml",
                                      "train.eml", "127.0.0.3");
        Conn.SpamScore = Spam ? 1000 : 0;
        LearnMessage(Conn, nullptr, false, false);
      }
  }

  // The reference SPF result codes of (IP, sender, HELO) rows.
  static std::vector<int> OracleSPF(const std::vector<std::string>& IPs) {
    std::string Input;
    for (const std::string& IP : IPs) Input += IP + "\tnews@example.test\tmail.example.test\n";
    const test::CommandResult Py =
        test::RunCommand(std::string(test::Python3()) + " " + test::DataPath("server/antispam/spf_oracle.py") + " " +
                             std::to_string(FDns->Port()),
                         Input);
    std::vector<int> Codes;
    std::istringstream Lines(Py.Output);
    for (std::string Line; std::getline(Lines, Line);) Codes.push_back(std::atoi(Line.c_str()));
    return Codes;
  }

  // Signs File with Key (2048 or 4096 bits) under Selector through the
  // reference signer.
  std::string Sign(const std::string& File, const std::string& Out, const std::string& Key = "k2048",
                   const std::string& Selector = "k2048") {
    using test::JsonText;
    test::DKIMPeer("{\"cmd\": \"sign\", \"jobs\": [{\"file\": " + JsonText(File) + ", \"out\": " + JsonText(Out) +
                   ", \"key\": " + JsonText(test::KeyInfo().at(Key + ".pem")) + ", \"a\": \"rsa-sha256\", \"s\": " +
                   JsonText(Selector) +
                   ", \"d\": \"example.test\", \"c\": \"relaxed/relaxed\", "
                   "\"h\": \"From:Subject:To\", \"dots\": false, \"forge\": \"\"}]}");
    return Out;
  }
  static bool OracleDKIM(const std::string& File, const std::string& Key = "k2048") {
    using test::JsonText;
    const test::TPeerAnswer A = test::DKIMPeer("{\"cmd\": \"verify\", \"jobs\": [{\"file\": " + JsonText(File) +
                                               ", \"p\": " + JsonText(test::KeyInfo().at(Key + ".p")) + "}]}");
    return A.count("0") != 0 && A.at("0") == "1";
  }
  // dig's answer for the TXT record of Name at the peer, with Options.
  static std::string Dig(const std::string& Name, const std::string& Options) {
    return test::RunCommand("dig -p " + std::to_string(FDns->Port()) + " @127.0.0.1 " + Options + " TXT " + Name)
        .Output;
  }

  static test::DnsmasqPeer* FDns;
  test::FixedTimeZone Zone{0};
  test::FakeClock Clock{test::SystemTime(2026, 12, 13, 9, 0, 0)};
  test::TServerFixture Server{Layout()};
  test::FakeCoreServices Fakes{{"SpamReasonText", "ClassifySpamScore", "IsAntiSpamEnabledFor", "IsRosterContact"}};
  test::TDnsClientOn Dns{FDns->Address()};
  std::string Made;
};

test::DnsmasqPeer* AntiSpamEndToEnd::FDns = nullptr;

TEST_F(AntiSpamEndToEnd, HamAndSpamGetTheirVerdictsHeadersAndLogLines) {
  Train();
  // Signed ham: one signature valid, one over a body changed afterwards.
  const std::string Good = Sign(Made + "ham-plain.eml", Made + "ham-plain-signed.eml");
  std::string Altered = test::ReadFileBytes(Sign(Made + "ham-alt.eml", Made + "ham-alt-signed.eml"));
  Altered.replace(Altered.find("agenda", Altered.find("\r\n\r\n")), 6, "AGENDA");
  test::WriteFileBytes(Made + "ham-alt-signed.eml", Altered);
  ASSERT_TRUE(OracleDKIM(Good));
  ASSERT_FALSE(OracleDKIM(Made + "ham-alt-signed.eml"));
  // The same message signed with the 4096-bit key, whose record the UDP
  // reply cannot hold, and under a selector whose key was revoked.
  ASSERT_TRUE(OracleDKIM(Sign(Made + "ham-plain.eml", Made + "ham-plain-k4096.eml", "k4096", "k4096"), "k4096"));
  ASSERT_TRUE(OracleDKIM(Sign(Made + "ham-plain.eml", Made + "ham-plain-revoked.eml", "k2048", "revoked")));
  const std::string Truncated = Dig("k4096._domainkey.example.test", "+noedns +notcp +ignore");
  ASSERT_NE(Truncated.find(" tc"), std::string::npos) << Truncated;
  ASSERT_NE(Dig("k4096._domainkey.example.test", "+tcp +short").find(test::KeyInfo().at("k4096.p").substr(0, 200)),
            std::string::npos);
  ASSERT_EQ(Dig("revoked._domainkey.example.test", "+short"), "\"v=DKIM1; k=rsa; p=\"\n");
  // 127.0.0.3 is the sender domain's only address, 127.0.0.2 is listed.
  ASSERT_EQ(OracleSPF({"127.0.0.3", "127.0.0.2"}), (std::vector<int>{4, 3}));

  struct Case {
    const char* Source;
    const char* IP;
    TOutcome Expected;
    const char* Subject;
  } Cases[] = {
      // The rule engine's score is its rules' sum less the front end's Bayes
      // amount (which its own Bayes rule stands for); a negative total is 0.
      {"ham-plain-signed.eml",
       "127.0.0.3",
       {"NONE", "0", "SpamAssassin=-1.50", "", "0", "SPF_PASS,DKIM_OK", true},
       "notes for monday"},
      {"ham-alt-signed.eml", "127.0.0.3", {"NONE", "0", "SpamAssassin=-0.50", "", "0", "SPF_PASS", true}, "agenda"},
      // HTML only ("P" 1.50), Bayes 10.00, and 10.50 of rules: past the
      // refuse threshold, cut to 10.00; one recipient: deleted, not tagged.
      {"spam-html.eml",
       "127.0.0.2",
       {"REFUSE", "1000", "SpamAssassin=0.50,Bayes=100.00,Body=P", "", "1",
        "RBL_LISTED,SPF_FAIL,PILLS,BAYES_HIGH,OTHER", false},
       "you are a winner"},
      // Raw 8-bit text without a charset: Bayes 10.00, charset "M" 2.00 and
      // 5.00 of rules: spam, tagged, delivered.
      {"spam-raw8.eml",
       "127.0.0.3",
       {"SPAM", "700", "SpamAssassin=-5.00,Bayes=100.00,Charset=M", "", "1", "SPF_PASS,PILLS,BAYES_HIGH,OTHER",
        true},
       "[Spam] lottery news"},
      // The 4096-bit key is found over TCP; a revoked key verifies nothing.
      {"ham-plain-k4096.eml",
       "127.0.0.3",
       {"NONE", "0", "SpamAssassin=-1.50", "", "0", "SPF_PASS,DKIM_OK", true},
       "notes for monday"},
      {"ham-plain-revoked.eml",
       "127.0.0.3",
       {"NONE", "0", "SpamAssassin=-0.50", "", "0", "SPF_PASS", true},
       "notes for monday"},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Source);
    TSMTPConnection Conn = Queued(Made + C.Source, C.Source, C.IP);
    TOutcome O = Run(Conn);
    EXPECT_EQ(O, C.Expected);
    EXPECT_EQ(DecodedSubject(Conn.FileName), C.Subject);
  }

  // One log line each, in the checked order, with its action.
  std::vector<std::string> Lines = Server.LogLines(9, platform::EncodeDate(2026, 12, 13));
  ASSERT_EQ(Lines.size(), 6u);
  EXPECT_NE(Lines[0].find("'<news@example.test>' '<bob@example.com>' 1 score 0.00 reason [SpamAssassin=-1.50] action NONE"),
            std::string::npos)
      << Lines[0];
  EXPECT_NE(Lines[2].find("1 score 10.00 reason [SpamAssassin=0.50,Bayes=100.00,Body=P] action REFUSE"),
            std::string::npos)
      << Lines[2];
  EXPECT_NE(Lines[3].find("action SPAM"), std::string::npos) << Lines[3];
  // Delivered: the ham messages and the tagged spam, each once.
  const auto Deliveries = Fakes.Deliveries();
  ASSERT_EQ(Deliveries.size(), 5u);
  EXPECT_NE(Deliveries[2].File.find("Subject: [Spam] lottery news"), std::string::npos);
}

TEST_F(AntiSpamEndToEnd, CopiesOfOneMessageReachTheDuplicateScore) {
  Train();
  AntiSpamSettings().HashCheck = true;
  // Subject and From make the key; the counter's file is named by its MD5.
  const std::string Name = Trim(test::RunPython(R"(
import email, hashlib, sys
m = email.message_from_bytes(open(sys.stdin.read().strip(), 'rb').read())
print(hashlib.md5((m['Subject'] + m['From']).encode('latin-1')).hexdigest())
)",
                                                Made + "copy-0.eml"));
  const std::string Counter = Server.AntiSpamDir() + "hash/" + Name;
  // Each copy goes to two recipients. The fifth brings the count to the
  // limit of 10 and adds 3.00 to the rules' -0.50; the sixth (12) adds
  // (12 - 10) / 10 x 12 + 3 = 5.40: spam.
  const struct {
    const char* Count;
    const char* Word;
    const char* Score;
    const char* Reasons;
    const char* Subject;
  } Copies[] = {
      {"2", "NONE", "0", "SpamAssassin=-0.50", "weekly digest"},
      {"4", "NONE", "0", "SpamAssassin=-0.50", "weekly digest"},
      {"6", "NONE", "0", "SpamAssassin=-0.50", "weekly digest"},
      {"8", "NONE", "0", "SpamAssassin=-0.50", "weekly digest"},
      {"10", "NONE", "250", "SpamAssassin=-0.50,Hash", "weekly digest"},
      {"12", "SPAM", "490", "SpamAssassin=-0.50,Hash", "[Spam] weekly digest"},
  };
  for (size_t N = 0; N < std::size(Copies); ++N) {
    SCOPED_TRACE(N);
    TSMTPConnection Conn = Queued(Made + "copy-" + std::to_string(N) + ".eml", "copy.eml", "127.0.0.3");
    Conn.Recipients = "<bob@example.com>;<carol@example.com>;";
    Conn.RecipientCount = 2;
    const TOutcome O = Run(Conn);
    const std::string Count = test::ReadFileBytes(Counter);
    EXPECT_EQ(Count.substr(0, Count.find('\r')), Copies[N].Count);
    EXPECT_EQ(O.Word, Copies[N].Word);
    EXPECT_EQ(O.Score, Copies[N].Score);
    EXPECT_EQ(O.Reasons, Copies[N].Reasons);
    EXPECT_EQ(DecodedSubject(Conn.FileName), Copies[N].Subject);
    EXPECT_TRUE(O.Delivered);
  }
  const std::vector<std::string> Lines = Server.LogLines(9, platform::EncodeDate(2026, 12, 13));
  ASSERT_EQ(Lines.size(), std::size(Copies));
  EXPECT_NE(Lines.back().find("2 score 4.90 reason [SpamAssassin=-0.50,Hash] action SPAM"), std::string::npos)
      << Lines.back();
}

TEST_F(AntiSpamEndToEnd, EightThreadsGiveWhatOneGives) {
  Train();
  AntiSpamSettings().NoAutoLearn = true;  // the store stays as trained
  const std::vector<std::pair<std::string, std::string>> Messages = {
      {"ham-plain.eml", "127.0.0.3"}, {"ham-alt.eml", "127.0.0.3"}, {"spam-html.eml", "127.0.0.2"},
      {"spam-raw8.eml", "127.0.0.3"}};
  std::vector<TOutcome> One;
  for (const auto& [Source, IP] : Messages) {
    TSMTPConnection Conn = Queued(Made + Source, "one-" + Source, IP);
    One.push_back(Run(Conn));
  }
  EXPECT_EQ(One[2].Word, "REFUSE");
  EXPECT_EQ(One[3].Word, "SPAM");

  std::vector<std::vector<TOutcome>> Many(8);
  std::vector<std::thread> Threads;
  for (int T = 0; T < 8; ++T)
    Threads.emplace_back([&, T] {
      for (int Round = 0; Round < 3; ++Round)
        for (const auto& [Source, IP] : Messages) {
          TSMTPConnection Conn =
              Queued(Made + Source, "t" + std::to_string(T) + "-" + std::to_string(Round) + "-" + Source, IP);
          Many[static_cast<size_t>(T)].push_back(Run(Conn));
        }
    });
  for (std::thread& T : Threads) T.join();
  for (int T = 0; T < 8; ++T)
    for (size_t I = 0; I < Many[static_cast<size_t>(T)].size(); ++I)
      EXPECT_EQ(Many[static_cast<size_t>(T)][I], One[I % One.size()]) << "thread " << T << " message " << I;
}

}  // namespace
}  // namespace qz
