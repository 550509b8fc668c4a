// The checks that ask the network: the sender checks against dnsmasq and a
// loopback listener, the SMTP callback, and Live against the classification
// daemon played by tests/base/download_server.py.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "CommTouchDaemon.h"
#include "server/antispam/AntiSpamChecksUnit.h"
#include "server/core/AntiSpamSettingsUnit.h"
#include "server/core/SMTPUnit.h"
#include "support/DnsClient.h"
#include "support/DnsmasqPeer.h"
#include "support/NetPeers.h"
#include "support/TestUtil.h"
#include "testsupport/ServerFixture.h"

namespace qz {
namespace {

namespace fs = std::filesystem;

// A listening TCP socket on 127.0.0.2: port 25 when this process may bind
// it, else a free port. Connections complete in the backlog; none is taken.
class SMTPListener {
 public:
  // Port 0 in the second round lets the kernel pick a free port, which getsockname then reads
  // back. If both rounds fail, the test is marked as failed and Port() stays 0.
  SMTPListener() {
    for (uint16_t Port : {uint16_t(25), uint16_t(0)}) {
      // Close-on-exec keeps the socket out of the helper processes started by tests; one that
      // inherited it would hold the port open after the listener is gone.
      FFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in A{};
      A.sin_family = AF_INET;
      A.sin_port = htons(Port);
      ::inet_pton(AF_INET, "127.0.0.2", &A.sin_addr);
      if (::bind(FFd, reinterpret_cast<sockaddr*>(&A), sizeof(A)) == 0 && ::listen(FFd, 16) == 0) {
        socklen_t Len = sizeof(A);
        ::getsockname(FFd, reinterpret_cast<sockaddr*>(&A), &Len);
        FPort = ntohs(A.sin_port);
        return;
      }
      ::close(FFd);
      // The destructor closes whatever is not negative, so a descriptor already closed must not
      // stay in the field.
      FFd = -1;
    }
    ADD_FAILURE() << "no listening socket on 127.0.0.2";
  }
  ~SMTPListener() {
    if (FFd >= 0) ::close(FFd);
  }
  // A copy would close the same descriptor a second time, by when the number may belong to another
  // file.
  SMTPListener(const SMTPListener&) = delete;
  SMTPListener& operator=(const SMTPListener&) = delete;
  uint16_t Port() const { return FPort; }

 private:
  int FFd = -1;
  uint16_t FPort = 0;
};

// The callback aimed at the listener's port while it lives.
class CallbackPortGuard {
 public:
  // The port is a process-wide setting, so the destructor puts back 25 for the tests that follow.
  explicit CallbackPortGuard(uint16_t Port) { test::SetSMTPCallbackPort(Port); }
  ~CallbackPortGuard() { test::SetSMTPCallbackPort(25); }
};

TEST(SMTPCallbackTest, ListenerAcceptsAndNoListenerRefuses) {
  ResetAntiSpamSettings();
  SMTPListener Listener;
  CallbackPortGuard Port(Listener.Port());
  struct Case {
    const char* IP;
    bool Result;
  } Cases[] = {
      {"127.0.0.2", true},
      {"127.0.0.3", false},  // refused
      {"", true},            // nothing to call
      {"not-an-address", true},  // the attempt cannot start
  };
  for (const Case& C : Cases) EXPECT_EQ(SMTPCallback(C.IP), C.Result) << C.IP;
}

std::vector<std::string> SenderRecords() {
  // The first option makes dnsmasq answer names under "test" from its own records without
  // forwarding them, so nosuch.test is reliably unknown. The other two give one domain with an MX
  // record and one with an address only.
  return {"--local=/test/", "--mx-host=mx.test,mail.mx.test,10", "--host-record=plain.test,10.1.1.1"};
}

class SenderChecksTest : public ::testing::Test {
 protected:
  // One server is shared by the tests of the suite. It has to exist before a test object is built,
  // because the constructor takes its address for FClient.
  static void SetUpTestSuite() { FServer = new test::DnsmasqPeer(test::FreeLoopbackPort(), SenderRecords()); }
  static void TearDownTestSuite() {
    delete FServer;
    FServer = nullptr;
  }
  SenderChecksTest() : FClient(FServer->Address()) { ResetAntiSpamSettings(); }
  ~SenderChecksTest() override { ResetAntiSpamSettings(); }

  static test::DnsmasqPeer* FServer;
  test::TDnsClientOn FClient;
};

test::DnsmasqPeer* SenderChecksTest::FServer = nullptr;

TEST_F(SenderChecksTest, EachCheckAddsItsScore) {
  SMTPListener Listener;
  CallbackPortGuard Port(Listener.Port());
  // The values are separate bits, so a row can combine checks, as "all three" does.
  enum : uint8_t { Domain = 1, Helo = 2, Callback = 4 };
  struct Case {
    const char* Name;
    uint8_t Checks;
    const char* MailFrom;
    const char* HeloName;
    const char* IP;
    // Each failed check adds 150, three of them 450. Zero also stands for a return value of false,
    // since the loop compares it with the result of the call.
    int32_t Score;
  } Cases[] = {
      {"sender domain missing", Domain, "<user@nosuch.test>", "", "10.1.1.1", 150},
      {"sender domain with MX", Domain, "<user@MX.test>", "", "10.1.1.1", 0},
      {"sender domain with an address only", Domain, "<user@plain.test>", "", "10.1.1.1", 0},
      {"null sender", Domain, "<>", "", "10.1.1.1", 0},
      {"HELO resolves to the peer", Helo, "<>", "plain.test", "10.1.1.1", 0},
      {"HELO resolves elsewhere", Helo, "<>", "PLAIN.test", "10.1.1.2", 150},
      {"HELO does not resolve", Helo, "<>", "nosuch.test", "10.1.1.1", 150},
      {"no HELO name", Helo, "<>", "", "10.1.1.1", 0},
      {"callback answered", Callback, "<>", "", "127.0.0.2", 0},
      {"callback refused", Callback, "<>", "", "127.0.0.3", 150},
      {"all three", Domain | Helo | Callback, "<user@nosuch.test>", "nosuch.test", "127.0.0.3", 450},
      {"none switched on", 0, "<user@nosuch.test>", "nosuch.test", "127.0.0.3", 0},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    TAntiSpamSettings& S = AntiSpamSettings();
    S.SenderDomainCheck = C.Checks & Domain;
    S.HeloCheck = C.Checks & Helo;
    S.SMTPCallbackCheck = C.Checks & Callback;
    TSMTPConnection Conn;
    Conn.MailFrom = C.MailFrom;
    Conn.HeloName = C.HeloName;
    Conn.RemoteIP = C.IP;
    // Starting at 10 shows that the score is added to and not replaced.
    Conn.SpamScore = 10;
    EXPECT_EQ(SenderChecks(Conn), C.Score != 0);
    EXPECT_EQ(Conn.SpamScore, 10 + C.Score);
    EXPECT_EQ(Conn.SpamReasons, 0);  // the caller sets "Sender"
  }
  // The settings' scores.
  AntiSpamSettings().SenderDomainCheck = AntiSpamSettings().HeloCheck = AntiSpamSettings().SMTPCallbackCheck = true;
  AntiSpamSettings().SenderDomainScore = 0.25;
  AntiSpamSettings().HeloScore = 1.05;
  AntiSpamSettings().SMTPCallbackScore = 2.0;
  TSMTPConnection Conn;
  Conn.MailFrom = "<user@nosuch.test>";
  Conn.HeloName = "nosuch.test";
  Conn.RemoteIP = "127.0.0.3";
  EXPECT_TRUE(SenderChecks(Conn));
  // 0.25 + 1.05 + 2.0 = 3.30, counted in hundredths.
  EXPECT_EQ(Conn.SpamScore, 330);
}

class LiveCheckTest : public ::testing::Test {
 protected:
  // The daemon member is already running when the body executes, so its address is known. It is
  // entered after the reset, which would otherwise wipe it.
  LiveCheckTest() {
    ResetAntiSpamSettings();
    AntiSpamSettings().LiveServer = Daemon.Server();
  }
  ~LiveCheckTest() override { ResetAntiSpamSettings(); }

  std::string MessageFile() {
    const std::string Name = Fixture.MailDir() + test::Numbered("live", ++FMessages) + ".tmp";
    test::WriteFileBytes(Name, "From: a@example.org\r\nSubject: x\r\n\r\nbody\r\n");
    return Name;
  }
  std::string ErrorLog() {
    std::string All;
    std::error_code Ec;
    for (const auto& E : fs::directory_iterator(Fixture.LogDir(), Ec))
      if (E.is_regular_file() && E.path().filename().string().rfind("e", 0) == 0)
        All += test::ReadFileBytes(E.path().string());
    return All;
  }

  test::TServerFixture Fixture;
  test::CommTouchDaemon Daemon;

 private:
  int FMessages = 0;
};

TEST_F(LiveCheckTest, ClassesGiveScoresAndDetails) {
  // A value other than zero makes the rows for unknown mail visible: 0.5 appears as 50.
  AntiSpamSettings().LiveUnknownScore = 0.5;
  // Both classes of an answer can set a detail bit, and each bit scores once: Confirmed with Virus
  // stays at 1000 and Bulk with High at 700, while Confirmed with High sets two bits and gets 1000
  // + 700. The unknown score depends on the spam class alone, as Confirmed with Unknown gets no
  // extra 50.
  struct Case {
    const char* Spam;
    const char* Vod;
    int32_t Score;
    uint32_t Details;
  } Cases[] = {
      {"Confirmed", "Unknown", 1000, sdLiveConfirmed},
      {"Bulk", "Unknown", 700, sdLiveBulk},
      {"Suspected", "Unknown", 0, 0},
      {"Unknown", "Unknown", 50, 0},
      {"NonSpam", "Unknown", 50, 0},
      {"Suspected", "Virus", 1000, sdLiveConfirmed},
      {"Confirmed", "Virus", 1000, sdLiveConfirmed},
      {"Suspected", "High", 700, sdLiveBulk},
      {"Bulk", "High", 700, sdLiveBulk},
      {"Confirmed", "High", 1700, sdLiveConfirmed | sdLiveBulk},
      {"Suspected", "Medium", 0, 0},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(std::string(C.Spam) + "/" + C.Vod);
    Daemon.SetAnswer(std::string("X-CTCH-Spam: ") + C.Spam + "\r\nX-CTCH-VOD: " + C.Vod + "\r\nX-CTCH-RefID: r1\r\n");
    TSMTPConnection Conn;
    // A new file for each row is needed because the check writes its verdict into the message; a
    // stamp from an earlier row would satisfy the search below.
    Conn.FileName = MessageFile();
    Conn.RemoteIP = "192.0.2.1";
    Conn.MailFrom = "<a@example.org>";
    Conn.SpamReasons = srBayes;
    // True means that a verdict arrived, not that the message is spam: rows with a score of 0
    // return it too and get the srLive bit beside the srBayes bit set before.
    EXPECT_TRUE(LiveCheck(Conn));
    EXPECT_EQ(Conn.SpamScore, C.Score);
    EXPECT_EQ(Conn.SpamDetails, C.Details);
    EXPECT_EQ(Conn.SpamReasons, srBayes | srLive);
    // The verdict is stamped into the message.
    EXPECT_NE(test::ReadFileBytes(Conn.FileName).find("X-CTCH: "), std::string::npos);
  }
}

TEST_F(LiveCheckTest, FailureIsLoggedAndAddsNothing) {
  // The body names the worst class, but the status is 500, so nothing of it may reach the score,
  // the reasons or the details.
  Daemon.SetAnswer("X-CTCH-Spam: Confirmed\r\n", 500);
  TSMTPConnection Conn;
  Conn.FileName = MessageFile();
  Conn.RemoteIP = "192.0.2.1";
  Conn.MailFrom = "<a@example.org>";
  Conn.SpamScore = 20;
  EXPECT_FALSE(LiveCheck(Conn));
  EXPECT_EQ(Conn.SpamScore, 20);
  EXPECT_EQ(Conn.SpamReasons, 0);
  EXPECT_EQ(Conn.SpamDetails, 0u);
  const std::string Log = ErrorLog();
  const size_t At = Log.find("Anti-Spam Live error");
  ASSERT_NE(At, std::string::npos) << Log;
  // The nearest "SYSTEM" before the message must stand at the start of its line. For the first
  // line of the log no line break is found, and npos + 1 wraps to 0, which is the right position
  // there as well.
  EXPECT_EQ(Log.rfind("SYSTEM", At), Log.rfind("\n", At) + 1);
}

}  // namespace
}  // namespace qz
