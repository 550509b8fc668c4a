#include "server/services/SMSGateway.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/DownloadUnit.h"
#include "base/ServerConfigUnit.h"
#include "platform/rtl/DateUtils.h"
#include "support/FakeModem.h"
#include "support/FakeTime.h"
#include "support/NetPeers.h"
#include "support/TestUtil.h"
#include "testsupport/FakeCoreServices.h"
#include "testsupport/ServerFixture.h"

namespace qz {
namespace {

namespace fs = std::filesystem;

// ---- PDUs, written here from GSM 03.40 ------------------------------------------------------

std::string Hex(const std::string& Bytes) {
  static const char D[] = "0123456789ABCDEF";
  std::string Out;
  for (unsigned char C : Bytes) {
    Out += D[C >> 4];
    Out += D[C & 15];
  }
  return Out;
}
std::string Octet(int V) { return Hex(std::string(1, static_cast<char>(V))); }

// Digits as swapped semi-octets, "F"-padded.
std::string Semi(std::string Digits) {
  if (Digits.size() % 2) Digits += 'F';
  for (size_t i = 0; i < Digits.size(); i += 2) std::swap(Digits[i], Digits[i + 1]);
  return Digits;
}

// Septets packed least significant bits first.
std::string Pack(const std::string& Septets) {
  std::string Out;
  int Bits = 0, Acc = 0;
  for (unsigned char C : Septets) {
    Acc |= (C & 0x7F) << Bits;
    Bits += 7;
    while (Bits >= 8) {
      Out += static_cast<char>(Acc & 0xFF);
      Acc >>= 8;
      Bits -= 8;
    }
  }
  if (Bits > 0) Out += static_cast<char>(Acc & 0xFF);
  return Out;
}

// The concatenation header of part Seq of Total.
std::string Concat(int Ref, int Total, int Seq) {
  return std::string{0, 3, static_cast<char>(Ref), static_cast<char>(Total), static_cast<char>(Seq)};
}

// An SMS-DELIVER from an international number with 8-bit data; Stamp in
// semi-octets (default 2026-12-13 10:00:00, zone 0).
std::string Deliver(const std::string& Number, const std::string& Data, const std::string& UDH = "",
                    const std::string& Stamp = "62213101000000") {
  std::string P = "00" + Octet(UDH.empty() ? 0x04 : 0x44) + Octet(static_cast<int>(Number.size())) + "91" +
                  Semi(Number) + "00" + "04" + Stamp;
  const size_t Header = UDH.empty() ? 0 : 1 + UDH.size();
  P += Octet(static_cast<int>(Header + Data.size()));
  if (!UDH.empty()) P += Octet(static_cast<int>(UDH.size())) + Hex(UDH);
  return P + Hex(Data);
}

// An SMS-DELIVER from an alphanumeric originator (GSM text = ASCII here).
std::string DeliverFromName(const std::string& Name, const std::string& Data) {
  const std::string Packed = Pack(Name);
  const int SemiOctets = static_cast<int>((Name.size() * 7 + 3) / 4);
  return "00" + Octet(0x04) + Octet(SemiOctets) + "D0" + Hex(Packed) + "00" + "04" + "62213101000000" +
         Octet(static_cast<int>(Data.size())) + Hex(Data);
}

// The classic SMS-SUBMIT of "hellohello" (7-bit) to +46708251358.
const std::string kHello = "0011000B916407281553F80000AA0AE8329BFD4697D9EC37";

// An SMS-SUBMIT of 8-bit data with a header, to Number (national digits).
std::string Submit8Bit(const std::string& Number, const std::string& Data, const std::string& UDH) {
  std::string P = "00" + Octet(UDH.empty() ? 0x11 : 0x51) + "00" + Octet(static_cast<int>(Number.size())) + "81" +
                  Semi(Number) + "00" + "04" + "A7";
  const size_t Header = UDH.empty() ? 0 : 1 + UDH.size();
  P += Octet(static_cast<int>(Header + Data.size()));
  if (!UDH.empty()) P += Octet(static_cast<int>(UDH.size())) + Hex(UDH);
  return P + Hex(Data);
}

std::vector<std::string> Lines(const std::string& Text) {
  std::vector<std::string> Out;
  std::istringstream In(Text);
  std::string Line;
  while (std::getline(In, Line)) Out.push_back(Line);
  return Out;
}

// A mail as Python's email package reads it: "From", "Date", "Subject"
// values, the count of From headers, the defects and the body.
std::vector<std::string> ReadMail(const std::string& Bytes) {
  return Lines(test::RunPython(
      "import email, email.policy, sys\n"
      "m = email.message_from_bytes(sys.stdin.buffer.read(), policy=email.policy.default)\n"
      "print(m['From']); print(m['Date']); print(m['Subject'])\n"
      "print(len(m.get_all('From', []))); print(len(m.get_all('Date', []))); print(len(m.defects))\n"
      "print(m.get_content().replace('\\r\\n', '|').replace('\\n', '|'))\n",
      Bytes));
}

// download_server.py on 127.0.0.1.
class HttpPeer : public test::PeerProcess {
 public:
  HttpPeer()
      : PeerProcess({test::Python3(), test::DataPath("base/download_server.py"), "127.0.0.1"}) {
    bool Ok = false;
    FPort = static_cast<uint16_t>(std::atoi(ReadLine(&Ok).c_str()));
    EXPECT_TRUE(Ok) << Seen();
  }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(FPort); }
  uint16_t Port() const { return FPort; }
  // Every later request for Path is answered with Status.
  void Answer(const std::string& Path, int Status) const {
    std::string Ignored;
    DownloadURLToString(Base() + "/set-answer?path=" + Path + "&status=" + std::to_string(Status), false, "POST\nx",
                        "Content-Length: 1\r\n", 0, "", nullptr, true, Ignored);
  }

 private:
  uint16_t FPort = 0;
};

// The fake modem as the gateway meets it: a message store for listings and
// deletions, "+CPIN: READY" or "+CPIN: SIM PIN", and "+CMGS:" for a sent PDU.
test::TModemScript GatewayScript(bool AsksForPIN = false) {
  test::TModemScript S;
  S.MessageStore = true;
  S.Rules = {{"AT+CPIN?", {std::string("\r\n+CPIN: ") + (AsksForPIN ? "SIM PIN" : "READY") + "\r\n\r\nOK\r\n"}},
             {"PDU:", {std::string("\r\n+CMGS: 1\r\n\r\nOK\r\n")}}};
  return S;
}

class SMSGatewayTest : public ::testing::Test {
 protected:
  static test::TServerLayout Layout() {
    test::TServerLayout L;
    L.Domains = {{"example.com", {}}};
    L.Config = [](TServerConfig& C) {
      C.SMSLog = true;
      C.LogLevels[21] = 2;
      C.HostName = "mx.example.com";
    };
    return L;
  }

  std::string Queue() const { return Server.ServerDir() + "smsqueue/"; }
  // Written aside and renamed into place, as a queue writer does: a running
  // gateway thread must never see the file half written.
  void QueueFile(const std::string& Name, const std::string& Content) {
    fs::create_directories(Queue());
    test::WriteFileBytes(Queue() + Name + ".new", Content);
    fs::rename(Queue() + Name + ".new", Queue() + Name);
  }
  std::vector<std::string> QueueNames() const {
    std::vector<std::string> Out;
    std::error_code E;
    for (const auto& F : fs::directory_iterator(Queue(), E)) Out.push_back(F.path().filename().string());
    std::sort(Out.begin(), Out.end());
    return Out;
  }
  // The SMS log's lines that hold " Text" (after the account, thread and time).
  std::vector<std::string> LogWith(const std::string& Text) const {
    std::vector<std::string> Out;
    for (const std::string& L : Server.LogLines(21, platform::Now()))
      if (L.find(" " + Text) != std::string::npos) Out.push_back(L.substr(L.find(" " + Text) + 1));
    return Out;
  }
  // Waits (at most 30 s) until Done, while the gateway's thread runs.
  static bool WaitUntil(const std::function<bool()>& Done) {
    const auto Until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!Done()) {
      if (std::chrono::steady_clock::now() > Until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  std::unique_ptr<TSMSGateway> Http(const std::string& URL) {
    return std::make_unique<TSMSGateway>(SMSGatewayHTTP, "", URL, "", "", "", Queue(), nullptr);
  }
  std::unique_ptr<TSMSGateway> Modem(const test::FakeModem& Peer, const std::string& PIN = "",
                                     const std::string& SenderFormat = "") {
    auto G = std::make_unique<TSMSGateway>(SMSGatewayModem, "", Peer.Link(), "", PIN, SenderFormat, Queue(), nullptr);
    G->Device->Timeout = 200;
    return G;
  }
  void Rules(const std::string& Text) { test::WriteFileBytes(Server.ConfigDir() + "smsrules.dat", Text); }
  // The indexes of the "AT+CMGD=" commands the gateway's open device sent to Peer so far.
  static std::vector<std::string> Deletes(const test::FakeModem& Peer, TSMSGateway& G) {
    std::vector<std::string> Out;
    for (const std::string& L : Peer.RecordAfter(*G.Device))
      if (L.rfind("AT+CMGD=", 0) == 0) Out.push_back(L.substr(8));
    return Out;
  }

  test::FixedTimeZone Zone{0};
  test::FakeClock Clock{test::SystemTime(2026, 12, 13, 12, 0, 0)};
  test::TServerFixture Server{Layout()};
  test::FakeCoreServices Fake;
  test::TempDir ModemDir;
};

// ---- sender texts ---------------------------------------------------------------------------------

TEST(SMSGatewaySender, NumbersAreCleanedAndFormatted) {
  struct TCase {
    const char* Number;
    const char* Clean;
    bool Changed;
  } Cases[] = {
      {"+46708251358", "+46708251358", false}, {"0046708", "0046708", false},
      {"a>b;c\r\nX", "abcX", true},            {"Bank.Info-1_x", "Bank.Info-1_x", false},
      {"<>;\r\n", "unknown", true},            {"", "unknown", true},
      {"+", "unknown", true},                  {"Caf\xC3\xA9", "Caf", true},
  };
  for (const TCase& C : Cases) {
    bool Changed = false;
    EXPECT_EQ(TSMSGateway::CleanSenderNumber(C.Number, Changed), C.Clean) << C.Number;
    EXPECT_EQ(Changed, C.Changed) << C.Number;
  }
  struct TFormat {
    const char* Format;
    const char* Sender;
  } Formats[] = {
      {"", "123 <123>"},
      {"%s@sms.example.com", "123@sms.example.com"},
      {"SMS %s <%s@sms.example.com>", "SMS 123 <123@sms.example.com>"},
      {"%d@sms", "123 <123>"},
      {"%n%s", "123 <123>"},
      {"100%", "123 <123>"},
      {"%%s", "123 <123>"},
  };
  for (const TFormat& F : Formats) EXPECT_EQ(TSMSGateway::FormatSender(F.Format, "123"), F.Sender) << F.Format;
}

// ---- sending ------------------------------------------------------------------------------------

TEST_F(SMSGatewayTest, HttpGatewayGetsTheMessageInItsQuery) {
  HttpPeer Peer;
  struct TCase {
    std::string PDU;
    const char* To;
    std::string Data;  // after Base64 decoding when binary
    std::string UDH;
    const char* Binary;
    const char* DCS;
  } Cases[] = {
      {kHello, "+46708251358", "hellohello", "", "0", "0"},
      {Submit8Bit("0701234", std::string("\xFB\xFF\xBF\x00+/", 6), Concat(0xFB, 2, 1)), "0701234",
       std::string("\xFB\xFF\xBF\x00+/", 6), Concat(0xFB, 2, 1), "1", "4"},
  };
  auto G = Http(Peer.Base() + "/send?to=%number%&text=%data%&udh=%udh%&bin=%binary%&pid=%pid%&dcs=%dcs%");
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.PDU);
    QueueFile("a.tmp", "1\r\n" + C.PDU + "\r\n");
    TSMSStruct SMS;
    ASSERT_TRUE(G->TakeQueuedSMS(SMS, true));
    EXPECT_EQ(SMS.PDU, C.PDU);
    EXPECT_EQ(QueueNames(), std::vector<std::string>{"a.tm$"});
    EXPECT_TRUE(G->SendQueuedSMS(SMS));
    EXPECT_TRUE(QueueNames().empty());
    const std::string Request = Peer.WaitFor("req GET /send?");
    const std::string Path = Request.substr(8, Request.rfind(' ') - 8);
    const auto Fields = Lines(test::RunPython(
        "import base64, sys, urllib.parse\n"
        "q = urllib.parse.parse_qs(urllib.parse.urlsplit(sys.stdin.read()).query, keep_blank_values=True)\n"
        "one = lambda k: q[k][0] if len(q[k]) == 1 else '<several>'\n"
        "data = one('text').encode('latin-1')\n"
        "if one('bin') == '1': data = base64.b64decode(one('text'))\n"
        "print(one('to')); print(data.hex()); print(base64.b64decode(one('udh')).hex())\n"
        "print(one('bin')); print(one('pid')); print(one('dcs'))\n",
        Path));
    EXPECT_EQ(Fields, (std::vector<std::string>{C.To, platform::LowerCase(Hex(C.Data)),
                                                platform::LowerCase(Hex(C.UDH)), C.Binary, "0", C.DCS}));
    // The URL names a port: so does the Host line.
    EXPECT_EQ(Peer.WaitFor("hdr Host: "), "hdr Host: 127.0.0.1:" + std::to_string(Peer.Port()));
  }
}

TEST_F(SMSGatewayTest, AFailedFileWaitsBehindTheNext) {
  HttpPeer Peer;
  Peer.Answer("/to/111", 500);
  auto G = Http(Peer.Base() + "/to/%number%");
  QueueFile("a.tmp", "1\r\n" + Submit8Bit("111", "one", "") + "\r\n");
  QueueFile("b.tmp", "2\r\n" + Submit8Bit("222", "two", "") + "\r\n");

  TSMSStruct SMS;
  ASSERT_TRUE(G->TakeQueuedSMS(SMS, true));
  EXPECT_EQ(fs::path(SMS.FileName).filename(), "a.tm$");
  EXPECT_FALSE(G->SendQueuedSMS(SMS));
  EXPECT_EQ(QueueNames(), (std::vector<std::string>{"a.tmp", "b.tmp"}));
  // b goes next although a sorts first; then a is tried again.
  ASSERT_TRUE(G->TakeQueuedSMS(SMS, true));
  EXPECT_EQ(fs::path(SMS.FileName).filename(), "b.tm$");
  EXPECT_TRUE(G->SendQueuedSMS(SMS));
  EXPECT_EQ(QueueNames(), std::vector<std::string>{"a.tmp"});
  ASSERT_TRUE(G->TakeQueuedSMS(SMS, true));
  EXPECT_EQ(fs::path(SMS.FileName).filename(), "a.tm$");
  EXPECT_FALSE(G->SendQueuedSMS(SMS));
  EXPECT_EQ(QueueNames(), std::vector<std::string>{"a.tmp"});

  EXPECT_EQ(LogWith("Sent "), std::vector<std::string>{"Sent " + Submit8Bit("222", "two", "") + " b.tmp"});
}

TEST_F(SMSGatewayTest, AFileWithoutAValidPduIsSetAside) {
  HttpPeer Peer;
  auto G = Http(Peer.Base() + "/to/%number%");
  const std::string Bad[] = {"1\r\n\r\n", "1\r\n", "1\r\nZZ00\r\n", "1\r\n001\r\n", "1\r\n0011\r\n"};
  for (const std::string& Content : Bad) {
    SCOPED_TRACE(Content);
    QueueFile("a.tmp", Content);
    QueueFile("b.tmp", "2\r\n" + kHello + "\r\n");
    TSMSStruct SMS;
    for (int i = 0; i < 3 && G->TakeQueuedSMS(SMS, true); ++i) EXPECT_TRUE(G->SendQueuedSMS(SMS));
    EXPECT_EQ(QueueNames(), std::vector<std::string>{"a.bad"});
    for (const std::string& L : LogWith("Sent ")) EXPECT_EQ(L, "Sent " + kHello + " b.tmp");
    EXPECT_FALSE(LogWith("Bad PDU ").empty());
    fs::remove(Queue() + "a.bad");
  }
}

// The thread: a file claimed by an ended process is sent again, and one
// queued later goes out when Event is set.
TEST_F(SMSGatewayTest, ThreadSendsQueuedFilesAndTakesBackClaimedOnes) {
  HttpPeer Peer;
  QueueFile("left.tm$", "1\r\n" + Submit8Bit("111", "left", "") + "\r\n");
  auto G = Http(Peer.Base() + "/to/%number%");
  G->Start();
  Peer.WaitFor("req GET /to/111 ");
  QueueFile("next.tmp", "1\r\n" + Submit8Bit("222", "next", "") + "\r\n");
  G->Event().SetEvent();
  Peer.WaitFor("req GET /to/222 ");
  G.reset();
  EXPECT_TRUE(QueueNames().empty());
}

// After a failed send the polls leave the queue alone until the thread is
// woken or a minute has passed; a wake works the queue off, the new file
// first, then the failed one.
TEST_F(SMSGatewayTest, AFailedSendWaitsForAWakeOrAMinute) {
  HttpPeer Peer;
  Peer.Answer("/to/111", 500);
  struct TCase {
    const char* Name;
    uint64_t After;  // ms after the failure
    bool Woken;
    bool Queued;  // a new file came with the wake
    bool Retried;
  } Cases[] = {
      {"the next poll", SMSPollInterval + 1, false, false, false},
      {"just under a minute", SMSRetryInterval - 1000, false, false, false},
      {"a minute", SMSRetryInterval, false, false, true},
      {"woken", 0, true, false, true},
      {"woken by a new file", 0, true, true, true},
  };
  const std::string Failing = Submit8Bit("111", "one", ""), Fresh = Submit8Bit("222", "two", "");
  const auto Count = [&](const std::string& Line) {
    const auto L = LogWith(Line);
    return std::count(L.begin(), L.end(), Line);
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    auto G = Http(Peer.Base() + "/to/%number%");
    QueueFile("a.tmp", "1\r\n" + Failing + "\r\n");
    EXPECT_GT(G->RunPass(false), 0u);
    const auto Tries = Count("Get " + Failing + " " + Queue() + "a.tm$");
    const auto Sent = Count("Sent " + Fresh + " b.tmp");
    platform::AdvanceFakeClock(C.After);
    if (C.Queued) QueueFile("b.tmp", "2\r\n" + Fresh + "\r\n");
    // As the thread does it: passes follow at once while files go.
    uint32_t Wait;
    while ((Wait = G->RunPass(C.Woken)) == 0) {
    }
    EXPECT_LE(Wait, SMSPollInterval + 1);
    EXPECT_EQ(Count("Get " + Failing + " " + Queue() + "a.tm$") - Tries, C.Retried ? 1 : 0);
    EXPECT_EQ(Count("Sent " + Fresh + " b.tmp") - Sent, C.Queued ? 1 : 0);
    EXPECT_EQ(QueueNames(), std::vector<std::string>{"a.tmp"});
    fs::remove(Queue() + "a.tmp");
  }
}

// A send that keeps failing is tried about once a minute while nothing wakes
// the thread, not at each of the polls in between. The fake clock runs on as
// the thread waits.
TEST_F(SMSGatewayTest, TheThreadRetriesAFailedSendOnceAMinute) {
  HttpPeer Peer;
  Peer.Answer("/to/111", 500);
  QueueFile("a.tmp", "1\r\n" + Submit8Bit("111", "one", "") + "\r\n");
  auto G = Http(Peer.Base() + "/to/%number%");
  const uint64_t From = platform::GetTickCount64();
  G->Start();
  Peer.WaitFor("req GET /to/111 ");
  WaitUntil([&] { return platform::GetTickCount64() - From >= 10 * 60000; });
  G.reset();
  const uint64_t Minutes = (platform::GetTickCount64() - From) / 60000;
  ASSERT_GE(Minutes, 10u);
  const size_t Tries = LogWith("Get ").size();
  EXPECT_GE(Tries, Minutes);
  EXPECT_LE(Tries, Minutes + 2);
  EXPECT_EQ(QueueNames(), std::vector<std::string>{"a.tmp"});
}

// ---- receiving ------------------------------------------------------------------------------------

class SMSReceiveTest : public SMSGatewayTest {
 protected:
  void SetUp() override {
    Rules("4(F=bob%40example.com):*\r\n");
    StartModem(GatewayScript());
  }
  void StartModem(const test::TModemScript& Script) {
    Peer.reset();
    Peer = std::make_unique<test::FakeModem>(ModemDir.File("modem"), Script);
  }
  // The mails forwarded to bob, as Python reads them.
  std::vector<std::vector<std::string>> Mails() {
    std::vector<std::vector<std::string>> Out;
    for (const auto& D : Fake.Deliveries()) {
      EXPECT_EQ(D.Conn.Recipients, "<bob@example.com>;");
      Out.push_back(ReadMail(D.File));
    }
    return Out;
  }
  std::vector<std::string> Bodies() {
    std::vector<std::string> Out;
    for (const auto& M : Mails()) Out.push_back(M.empty() ? "" : M.back());
    return Out;
  }
  std::unique_ptr<test::FakeModem> Peer;
};

TEST_F(SMSReceiveTest, PartsJoinOnceAllAreListed) {
  auto G = Modem(*Peer);
  Peer->Store(1, Deliver("46708251358", "one ", Concat(7, 3, 1)));
  Peer->Store(2, Deliver("46708251358", "three", Concat(7, 3, 3)));
  ASSERT_TRUE(G->PollModem());
  EXPECT_TRUE(Fake.Deliveries().empty());
  EXPECT_TRUE(Deletes(*Peer, *G).empty());

  Peer->Store(5, Deliver("46708251358", "two ", Concat(7, 3, 2), "62213101300000"));
  ASSERT_TRUE(G->PollModem());
  const auto M = Mails();
  ASSERT_EQ(M.size(), 1u);
  EXPECT_EQ(M[0], (std::vector<std::string>{"+46708251358 <+46708251358>", "Sun, 13 Dec 2026 10:00:00 +0000",
                                            "one two three", "1", "1", "0", "one two three"}));
  EXPECT_EQ(Fake.Deliveries()[0].Conn.MailFrom, "<+46708251358>");
  auto Deleted = Deletes(*Peer, *G);
  std::sort(Deleted.begin(), Deleted.end());
  EXPECT_EQ(Deleted, (std::vector<std::string>{"1", "2", "5"}));
}

TEST_F(SMSReceiveTest, AnIncompleteSetIsMailedADayAfterItsOldestPart) {
  auto G = Modem(*Peer);
  Peer->Store(1, Deliver("46708251358", "one ", Concat(7, 3, 1), "62213101000000"));
  Peer->Store(2, Deliver("46708251358", "three", Concat(7, 3, 3), "62213111000000"));
  ASSERT_TRUE(G->PollModem());
  platform::AdvanceFakeClock(21ull * 3600 * 1000);  // 09:00 the next day: 23 hours after part 1
  ASSERT_TRUE(G->PollModem());
  EXPECT_TRUE(Fake.Deliveries().empty());
  platform::AdvanceFakeClock(3600ull * 1000 + 60000);
  ASSERT_TRUE(G->PollModem());
  EXPECT_EQ(Bodies(), std::vector<std::string>{"one three"});
  auto Deleted = Deletes(*Peer, *G);
  std::sort(Deleted.begin(), Deleted.end());
  EXPECT_EQ(Deleted, (std::vector<std::string>{"1", "2"}));
}

TEST_F(SMSReceiveTest, PartsOfTwoSendersStayApart) {
  auto G = Modem(*Peer);
  Peer->Store(1, Deliver("111", "a1 ", Concat(9, 2, 1)));
  Peer->Store(2, Deliver("222", "b1 ", Concat(9, 2, 1)));
  Peer->Store(3, Deliver("222", "b2", Concat(9, 2, 2)));
  Peer->Store(4, Deliver("111", "a2", Concat(9, 2, 2)));
  ASSERT_TRUE(G->PollModem());
  auto Got = Bodies();
  std::sort(Got.begin(), Got.end());
  EXPECT_EQ(Got, (std::vector<std::string>{"a1 a2", "b1 b2"}));
  EXPECT_EQ(Deletes(*Peer, *G).size(), 4u);
}

TEST_F(SMSReceiveTest, AnAlphanumericSenderIsCleaned) {
  auto G = Modem(*Peer);
  Peer->Store(3, DeliverFromName("a>b;c\r\nX", "hi"));
  ASSERT_TRUE(G->PollModem());
  const auto D = Fake.Deliveries();
  ASSERT_EQ(D.size(), 1u);
  EXPECT_EQ(D[0].Conn.MailFrom, "<abcX>");
  const auto M = ReadMail(D[0].File);
  ASSERT_GE(M.size(), 4u);
  EXPECT_EQ(M[0], "abcX <abcX>");
  EXPECT_EQ(M[3], "1");
}

TEST_F(SMSReceiveTest, AnUndecodablePduIsMailedAsHex) {
  auto G = Modem(*Peer);
  Peer->Store(4, "0004FF");
  ASSERT_TRUE(G->PollModem());
  EXPECT_EQ(Bodies(), std::vector<std::string>{"0004FF"});
  EXPECT_EQ(Deletes(*Peer, *G), std::vector<std::string>{"4"});
}

// The message leaves the modem only once its mail was handled.
TEST_F(SMSReceiveTest, RuleFileDecidesWhetherTheMessageLeaves) {
  struct TCase {
    const char* Name;
    std::function<void()> Arrange;
    bool Deleted;
  } Cases[] = {
      {"no rule takes it", [&] { Rules("4(F=bob%40example.com):nobody@nowhere.test\r\n"); }, true},
      {"no rule file", [&] { fs::remove(Server.ConfigDir() + "smsrules.dat"); }, true},
      {"unreadable rule file",
       [&] {
         fs::remove(Server.ConfigDir() + "smsrules.dat");
         fs::create_directory(Server.ConfigDir() + "smsrules.dat");
       },
       false},
  };
  int Index = 10;
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    test::FakeModem Own(ModemDir.File("own-" + std::to_string(Index)), GatewayScript());
    auto G = Modem(Own);
    C.Arrange();
    Own.Store(++Index, Deliver("111", "hello"));
    ASSERT_TRUE(G->PollModem());
    EXPECT_EQ(Deletes(Own, *G).size(), C.Deleted ? 1u : 0u);
    std::error_code E;
    fs::remove_all(Server.ConfigDir() + "smsrules.dat", E);
  }
  EXPECT_TRUE(Fake.Deliveries().empty());
  // Nothing is left in the temporary folder (but the name share file).
  EXPECT_EQ(Server.TempLeft(), std::vector<std::string>());
}

TEST_F(SMSReceiveTest, APinWithCommandsNeverReachesTheModem) {
  StartModem(GatewayScript(true));
  auto G = Modem(*Peer, "1234\r\nAT+CMGD=1");
  // The store is empty: a deletion could only come from the PIN.
  G->PollModem();
  for (const std::string& L : Peer->RecordAfter(*G->Device)) {
    EXPECT_EQ(L.find("AT+CPIN="), std::string::npos) << L;
    EXPECT_EQ(L.find("AT+CMGD"), std::string::npos) << L;
  }
}

// The modem answers its start-up and then nothing more. Every command costs
// the device's timeout: the polls end, the second empty listing has the modem
// opened again, the queued file is tried and kept, and the thread stops.
TEST_F(SMSReceiveTest, ASilentModemNeverHoldsTheThread) {
  test::TModemScript Script = GatewayScript();
  Script.SilentFrom = "AT+CMGL";
  StartModem(Script);
  QueueFile("a.tmp", "1\r\n" + kHello + "\r\n");
  auto G = std::make_unique<TSMSGateway>(SMSGatewayModem, "", Peer->Link(), "", "", "", Queue(), nullptr);
  // The gateway's own device waits a few seconds for an answer, never for ever;
  // the test shortens that wait.
  ASSERT_GE(G->Device->Timeout, 1000);
  ASSERT_LE(G->Device->Timeout, 10000);
  G->Device->Timeout = 100;
  G->Start();
  EXPECT_TRUE(WaitUntil([&] { return !LogWith("Device will be reinitialized").empty(); }));
  EXPECT_FALSE(LogWith("Get ").empty());
  // A pass holds the stop at most for a few commands of the modem.
  const auto Stop = std::chrono::steady_clock::now();
  G.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - Stop, std::chrono::seconds(2));
  EXPECT_EQ(QueueNames(), std::vector<std::string>{"a.tmp"});
}

TEST_F(SMSReceiveTest, TheModemSendsQueuedFiles) {
  auto G = Modem(*Peer);
  QueueFile("a.tmp", "1\r\n" + kHello + "\r\n");
  TSMSStruct SMS;
  ASSERT_TRUE(G->TakeQueuedSMS(SMS, true));
  EXPECT_TRUE(G->SendQueuedSMS(SMS));
  const std::vector<std::string> Record = Peer->RecordAfter(*G->Device);
  const auto Sent = std::find(Record.begin(), Record.end(), "AT+CMGS=23");
  ASSERT_NE(Sent, Record.end());
  ASSERT_NE(Sent + 1, Record.end());
  EXPECT_EQ(Sent[1], "PDU:" + kHello);
  EXPECT_TRUE(QueueNames().empty());
}

}  // namespace
}  // namespace qz
