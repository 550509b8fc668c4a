// The GSM modem dialogue against the fake modem on a pseudo-terminal: the
// start-up (PIN, service centre tried twice, the fixed waits on the fake
// clock, the PIN kept out of the log), sending a PDU (the length, the
// prompt, Ctrl-Z, a silent modem cancelled), long listings with and
// without blank lines, deleting, opening and closing the port, and what a
// silent modem costs: one read timeout per command.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/win/Clock.h"
#include "server/services/SMSClassUnit.h"
#include "support/FakeModem.h"
#include "support/FakeTime.h"
#include "support/TestUtil.h"

namespace qz {
namespace {

using test::TModemReply;
using test::TModemRule;
using test::TModemScript;
using Lines = std::vector<std::string>;

const std::string kOK = "\r\nOK\r\n";
constexpr int32_t kPatience = 10000;  // a read that answers never waits this long
constexpr int32_t kShortTimeout = 100;

// Each test scripts a modem, calls Start, runs one device method, then compares the modem's
// record, the log and the fake clock's ticks. Waits move that clock, so a cost in milliseconds can
// be checked exactly.
class SMSDeviceTest : public ::testing::Test {
 protected:
  SMSDeviceTest() : FClock(test::SystemTime(2024, 5, 1, 12, 0, 0), 1000000) {}

  // Starts the modem and opens the device on it.
  void Start(const TModemScript& Script, int32_t Timeout = kPatience) {
    FModem = std::make_unique<test::FakeModem>(FRoot.File("modem"), Script);
    Device.Port = FModem->Link();
    Device.Timeout = Timeout;
    // Set before Open so that the opening is checked for its level too. Start then clears Log, and
    // a test sees only the lines of its own calls.
    Device.OnLog = [this](const std::string& Text, int32_t Level) {
      EXPECT_EQ(Level, 1);
      Log.push_back(Text);
    };
    Device.Open();
    ASSERT_TRUE(Device.Opened);
    Log.clear();
  }
  Lines Record() { return FModem->RecordAfter(Device); }
  uint64_t Ticks() const { return platform::GetTickCount64(); }
  bool Logged(const std::string& Text) const { return std::find(Log.begin(), Log.end(), Text) != Log.end(); }

  // Members are destroyed in reverse order, so the device and the modem are gone before the folder
  // that holds the modem's link.
  test::TempRoot FRoot;
  test::FakeClock FClock;
  std::unique_ptr<test::FakeModem> FModem;
  TGSMDevice Device;
  Lines Log;
};

// The rows differ in one part of the dialogue each, which shows where the time goes: 1000 ms in
// every row, 2000 + 4000 more when a PIN is sent, and 4000 more for a second try at the centre.
// The first row has all of them, 11000 ms.
TEST_F(SMSDeviceTest, InitializeAnswersThePINAndSetsTheServiceCentre) {
  const std::string askPIN = "\r\n+CPIN: SIM PIN\r\n" + kOK;
  const std::string ready = "\r\n+CPIN: READY\r\n" + kOK;
  const std::string busy = "\r\n+CME ERROR: 14\r\n";
  struct Row {
    const char* Name;
    std::string CPIN;
    // Replies are used in turn and the last one repeats: {busy, kOK} fails once, while {busy}
    // alone fails both tries.
    std::vector<TModemReply> CSCA;
    std::string SMSC;
    bool Echo;
    Lines Want;
    uint64_t Waits;
  };
  const Row rows[] = {
      {"PIN asked, centre busy once", askPIN, {busy, kOK}, "+491710760000", false,
       {"^Z", "AT", "ATE0", "AT+CPIN?", "AT+CPIN=1234", "AT+CSCA=\"+491710760000\",145",
        "AT+CSCA=\"+491710760000\",145"},
       1000 + 2000 + 4000 + 4000},
      {"PIN not asked, echo on, national centre", ready, {kOK}, "01710760000", true,
       {"^Z", "AT", "ATE0", "AT+CPIN?", "AT+CSCA=\"01710760000\",129"}, 1000},
      {"centre busy twice: tried twice only", ready, {busy}, "+4917", false,
       {"^Z", "AT", "ATE0", "AT+CPIN?", "AT+CSCA=\"+4917\",145", "AT+CSCA=\"+4917\",145"}, 1000 + 4000},
      {"no centre to set", askPIN, {kOK}, "", false, {"^Z", "AT", "ATE0", "AT+CPIN?", "AT+CPIN=1234"},
       1000 + 2000 + 4000},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.Name);
    TModemScript script;
    script.Echo = r.Echo;
    // A rule matches by the start of the command, so "AT+CSCA=" covers any centre. In the expected
    // commands a number with "+" gets type 145, one without gets 129.
    script.Rules = {{"AT+CPIN?", {r.CPIN}}, {"AT+CSCA=", r.CSCA}};
    Start(script);
    Device.PIN = "1234";
    Device.SMSC = r.SMSC;
    uint64_t before = Ticks();
    // True in the row with the centre refused twice as well: a centre that can't be set does not
    // fail the start-up.
    EXPECT_TRUE(Device.Initialize());
    EXPECT_TRUE(Device.Initialized);
    EXPECT_EQ(Ticks() - before, r.Waits);
    EXPECT_EQ(Log.back(), "Device initialized");
    // The centres in the table must not contain "1234" either, or this check would fail without a
    // leaked PIN.
    for (const std::string& line : Log) EXPECT_EQ(line.find("1234"), std::string::npos) << line;
    // The masked line appears only if the modem asked for the PIN. Its count is that of the real
    // command: 12 characters plus two, as "AT+CMGD=7" is logged with 11.
    EXPECT_EQ(Logged(">>> AT+CPIN=**** [14]"), r.CPIN == askPIN);
    EXPECT_EQ(Record(), r.Want);
    Device.Close();
  }
}

// PIN and centre go into AT commands: anything but a plain number stops
// the start-up before a byte goes out.
TEST_F(SMSDeviceTest, InitializeRefusesAPINOrCentreThatIsNoNumber) {
  // One bad value per row with the other left empty, so a refusal points to one check. The values
  // with a line break would carry a second command that deletes message 1.
  const struct {
    std::string PIN;
    std::string SMSC;
  } rows[] = {{"1234\r\nAT+CMGD=1", ""}, {"12a4", ""}, {"1234;", ""}, {"", "+49 171"}, {"", "++49"},
              {"", "+"},                 {"", "49\"1"}, {"", "0171\r\nAT+CMGD=1"}};
  Start(TModemScript{});
  for (const auto& r : rows) {
    SCOPED_TRACE(r.PIN + "|" + r.SMSC);
    Device.PIN = r.PIN;
    Device.SMSC = r.SMSC;
    Log.clear();
    EXPECT_FALSE(Device.Initialize());
    EXPECT_FALSE(Device.Initialized);
    // Compared with the whole log, hence the clear before each row: a refusal leaves this one
    // line.
    EXPECT_EQ(Log, Lines{"Device initialization error"});
  }
  // One modem serves all rows, so this covers every refusal: not even the Ctrl-Z and AT that begin
  // a normal start-up were sent.
  EXPECT_EQ(Record(), Lines{});
}

TEST_F(SMSDeviceTest, InitializeFailsWhenTheModemRefusesAT) {
  TModemScript script;
  script.Rules = {{"AT", {"\r\nERROR\r\n"}}};
  Start(script);
  Device.PIN = "1234";
  EXPECT_FALSE(Device.Initialize());
  EXPECT_EQ(Log.back(), "Device initialization error");
  // The PIN was set but is never reached: the start-up ends at the first command that is refused.
  EXPECT_EQ(Record(), (Lines{"^Z", "AT"}));
}

TEST_F(SMSDeviceTest, SendPDUGivesTheTPDULengthThenThePDUAndCtrlZ) {
  TGSMSMSClass msg;
  msg.Number = "+4917612345678";
  msg.Text = "Hello, world";
  msg.DCS = 0;
  std::string ours;
  // Encode runs on a copy, so msg reaches SendPDU just as it was filled in above.
  ASSERT_TRUE(TGSMSMSClass(msg).Encode(ours));
  // A PDU with its own service-centre field (7 octets).
  const std::string withCentre = "07919471060040F0" + ours.substr(2);
  const std::string sent = "\r\n+CMGS: 12\r\n" + kOK;
  const struct {
    const char* Name;
    std::string Given;
    std::string Want;
    // The octet count given to AT+CMGS leaves out the service-centre field. Two hex digits make an
    // octet, so ours loses 1 for its "00". The centre's 16 digits are 8 octets, so withCentre
    // loses 8, and both rows come to the same length.
    size_t Length;
    bool Bytewise;
  } rows[] = {
      {"encoded from the message", "", ours, ours.size() / 2 - 1, false},
      {"given, with a centre", withCentre, withCentre, withCentre.size() / 2 - 8, false},
      {"byte by byte", ours, ours, ours.size() / 2 - 1, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.Name);
    TModemScript script;
    script.Bytewise = r.Bytewise;
    script.Rules = {{"PDU:", {sent}}};
    Start(script);
    uint64_t before = Ticks();
    EXPECT_TRUE(Device.SendPDU(msg, r.Given));
    EXPECT_EQ(Ticks(), before);  // no read waited
    EXPECT_EQ(Record(), (Lines{"AT+CMGF=0", "AT+CMGS=" + std::to_string(r.Length), "PDU:" + r.Want}));
    // The closing Ctrl-Z is logged and counted, and no line end follows it, hence size + 1. The
    // space after \x1A also ends the escape in the source.
    EXPECT_TRUE(Logged(">>> " + r.Want + "\x1A [" + std::to_string(r.Want.size() + 1) + "]"));
    Device.Close();
  }
}

TEST_F(SMSDeviceTest, SendPDUSendsNothingThatIsNoWholePDU) {
  TGSMSMSClass good;
  good.Number = "+491";
  good.Text = "abc";
  good.DCS = 4;
  std::string pdu;
  ASSERT_TRUE(good.Encode(pdu));
  TGSMSMSClass deliver = good;
  deliver.MessageType = 0;
  // Each bad PDU breaks one rule. With "00" added it is still even and hexadecimal, so only the
  // lengths stated inside the PDU give it away. "G0" replaces the last octet, so the length is
  // right and only the digits are wrong.
  const struct {
    const char* Name;
    TGSMSMSClass Msg;
    std::string PDU;
  } rows[] = {
      {"one octet too many", good, pdu + "00"},
      {"one octet short", good, pdu.substr(0, pdu.size() - 2)},
      {"odd", good, pdu + "0"},
      {"not hexadecimal", good, pdu.substr(0, pdu.size() - 2) + "G0"},
      {"a message that does not encode", deliver, ""},
      {"too long to encode", [] {
         TGSMSMSClass m;
         m.Number = "+491";
         // One more than the 140 octets of user data an SMS holds. DCS keeps its default here, and
         // the row relies on that not being 7-bit, where 160 characters fit.
         m.Text = std::string(141, 'x');
         return m;
       }(), ""},
  };
  Start(TModemScript{});
  for (const auto& r : rows) {
    SCOPED_TRACE(r.Name);
    TGSMSMSClass msg = r.Msg;
    EXPECT_FALSE(Device.SendPDU(msg, r.PDU));
  }
  // AT+CMGF=0 is missing as well: the PDU is checked before the first command.
  EXPECT_EQ(Record(), Lines{});
}

TEST_F(SMSDeviceTest, SendPDUToASilentModemIsCancelled) {
  TModemScript script;
  // No value means no answer. Only the PDU meets silence; the mode command and the prompt are
  // still served.
  script.Rules = {{"PDU:", {std::nullopt}}};
  Start(script, kShortTimeout);
  TGSMSMSClass msg;
  msg.Number = "+491";
  msg.Text = "abc";
  uint64_t before = Ticks();
  EXPECT_FALSE(Device.SendPDU(msg, ""));
  EXPECT_EQ(Ticks() - before, 2u * kShortTimeout);  // the reply is waited for twice
  // Tells silence from a refusal, since SendPDU returns false for both.
  EXPECT_TRUE(Device.ReplyEmpty);
  Lines record = Record();
  ASSERT_EQ(record.size(), 4u);
  EXPECT_EQ(record[3], "^Z");

  // A modem refusing the PDU is not cancelled.
  script.Rules = {{"PDU:", {"\r\n+CMS ERROR: 304\r\n"}}};
  Device.Close();
  Start(script, kShortTimeout);
  // Taken again after Close and Start, because closing the port moves the clock by 1000 ms.
  before = Ticks();
  EXPECT_FALSE(Device.SendPDU(msg, ""));
  EXPECT_EQ(Ticks(), before);
  EXPECT_EQ(Record().size(), 3u);
}

// Each command read of a silent modem ends at its first timeout.
TEST_F(SMSDeviceTest, ASilentModemCostsOneTimeoutPerCommand) {
  TModemScript script;
  script.Default = std::nullopt;
  Start(script, kShortTimeout);
  TGSMSMSClass msg;
  msg.Number = "+491";
  msg.Text = "abc";
  TStringArray items;
  const struct {
    const char* Name;
    // Held as functions so that a call runs inside the loop, between the two clock readings, and
    // not while the table is built.
    std::function<bool()> Run;
    uint64_t Waited;
  } rows[] = {
      {"Initialize", [&] { return Device.Initialize(); }, 1000 + kShortTimeout},
      {"SelectService", [&] { return Device.SelectService(); }, kShortTimeout},
      {"DeleteMessage", [&] { return Device.DeleteMessage(3); }, kShortTimeout},
      {"ListMessages", [&] { return Device.ListMessages(items, true); }, kShortTimeout},
      // AT+CMGF, the prompt, and the reply to the PDU read twice.
      {"SendPDU", [&] { return Device.SendPDU(msg, ""); }, 4 * kShortTimeout},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.Name);
    uint64_t before = Ticks();
    EXPECT_FALSE(r.Run());
    EXPECT_EQ(Ticks() - before, r.Waited);
    EXPECT_TRUE(Device.ReplyEmpty);
  }
  EXPECT_TRUE(items.empty());
}

// 20 long messages (more than the first 2048 bytes of a reply), listed
// with blank lines between entries and without.
TEST_F(SMSDeviceTest, ListMessagesTakesEveryEntryInBothLayouts) {
  TStringArray pdus;
  std::vector<int32_t> indexes;
  for (int i = 0; i < 20; ++i) {
    TGSMSMSClass m;
    m.Number = "+49176" + std::to_string(1000000 + i);
    // The first character needs two bytes in UTF-8 and DCS 8 stores two octets per character. Each
    // text is 61 characters, 122 octets or 244 hex digits, so 20 of them pass 2048 bytes easily.
    // The letter differs per message, so swapped entries would show.
    m.Text = std::string(i % 2 ? "\xD0\x96" : "\xC3\xA9") + std::string(60, static_cast<char>('a' + i));
    m.DCS = 8;
    std::string pdu;
    ASSERT_TRUE(m.Encode(pdu));
    pdus.push_back(pdu);
    // Store indexes run 1, 4, 7 up to 58, so an entry's place in the list can't pass for its
    // index.
    indexes.push_back(3 * i + 1);
  }
  for (bool blankLines : {true, false}) {
    for (bool bytewise : {false, true}) {
      SCOPED_TRACE(std::string(blankLines ? "blank lines" : "no blank lines") + (bytewise ? ", byte by byte" : ""));
      std::string listing = "\r\n";
      for (size_t i = 0; i < pdus.size(); ++i) {
        listing += "+CMGL: " + std::to_string(indexes[i]) + ",1,," + std::to_string(pdus[i].size() / 2 - 1) +
                   "\r\n" + pdus[i] + "\r\n";
        if (blankLines) listing += "\r\n";
      }
      // kOK starts with its own line break, so a blank line stands before OK in both layouts.
      listing += kOK;
      ASSERT_GT(listing.size(), 2048u);
      TModemScript script;
      script.Bytewise = bytewise;
      script.Rules = {{"AT+CMGL=4", {listing}}};
      Start(script);
      TStringArray items;
      // With true, the listed messages are also deleted, one AT+CMGD each, in list order and after
      // the whole listing has been read.
      ASSERT_TRUE(Device.ListMessages(items, true));
      ASSERT_EQ(items.size(), pdus.size());
      Lines want = {"AT+CMGL=4"};
      for (size_t i = 0; i < pdus.size(); ++i) {
        EXPECT_EQ(items[i], pdus[i] + ";" + std::to_string(indexes[i]));
        want.push_back("AT+CMGD=" + std::to_string(indexes[i]));
      }
      EXPECT_EQ(Record(), want);
      Device.Close();
    }
  }
}

// A broken entry is dropped alone and the listing still succeeds. A header without a PDU does not
// swallow the next header, and a bad index takes its PDU with it. The stated length is not
// compared: "0011" is 2 octets under a length of 5.
TEST_F(SMSDeviceTest, ListMessagesKeepsOnlyWholeEntries) {
  const struct {
    const char* Name;
    std::string Reply;
    bool Result;
    TStringArray Items;
  } rows[] = {
      {"empty store", kOK, true, {}},
      {"error", "\r\n+CMS ERROR: 321\r\n", false, {}},
      {"entry without its PDU", "\r\n+CMGL: 1,0,,5\r\n+CMGL: 2,0,,5\r\n0011\r\n" + kOK, true, {"0011;2"}},
      {"index that is no number", "\r\n+CMGL: x,0,,5\r\n0011\r\n+CMGL: 4,0,,5\r\n0022\r\n" + kOK, true,
       {"0022;4"}},
      {"other lines around", "\r\n+CSQ: 9\r\n+CMGL: 7 ,0,,5\r\n0033\r\n" + kOK, true, {"0033;7"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.Name);
    TModemScript script;
    script.Rules = {{"AT+CMGL=4", {r.Reply}}};
    Start(script);
    // The old content must go even when the modem answers with an error.
    TStringArray items = {"stale"};
    EXPECT_EQ(Device.ListMessages(items, false), r.Result);
    EXPECT_EQ(items, r.Items);
    EXPECT_EQ(Record(), Lines{"AT+CMGL=4"});
    Device.Close();
  }
}

TEST_F(SMSDeviceTest, DeleteMessageAndSelectServiceAnswerByTheResultCode) {
  TModemScript script;
  // The two replies are used in turn: message 7 gets OK, message 8 the error. The information line
  // before OK must not spoil SelectService.
  script.Rules = {{"AT+CMGD=", {kOK, "\r\n+CMS ERROR: 321\r\n"}}, {"AT+CSMS=0", {"\r\n+CSMS: 1,1,1\r\n" + kOK}}};
  Start(script);
  EXPECT_TRUE(Device.DeleteMessage(7));
  EXPECT_FALSE(Device.DeleteMessage(8));
  EXPECT_TRUE(Device.SelectService());
  EXPECT_EQ(Record(), (Lines{"AT+CMGD=7", "AT+CMGD=8", "AT+CSMS=0"}));
  EXPECT_EQ(Log[0], ">>> AT+CMGD=7 [11]");
  // The text is logged without its line breaks, but the count is of the 6 bytes received.
  EXPECT_EQ(Log[1], "<<< OK [6]");
}

TEST_F(SMSDeviceTest, OpenAndCloseThePort) {
  TModemScript script;
  Start(script);
  // The port is not shared.
  TGSMDevice second;
  Lines secondLog;
  second.OnLog = [&](const std::string& Text, int32_t) { secondLog.push_back(Text); };
  second.Port = Device.Port;
  second.Open();
  EXPECT_FALSE(second.Opened);
  EXPECT_EQ(secondLog, Lines{"Device " + Device.Port + " open error"});

  uint64_t before = Ticks();
  Device.Close();
  // Close itself waits a second on the fake clock.
  EXPECT_EQ(Ticks() - before, 1000u);
  EXPECT_EQ(Device.Handle, platform::INVALID_HANDLE_VALUE);
  EXPECT_EQ(Log, Lines{"Device closed"});
  Device.Close();  // closed already: nothing
  EXPECT_EQ(Log.size(), 1u);

  // "COM3" stands for QZ_ROOT/dev/COM3.
  std::filesystem::create_directories(FRoot.File("dev"));
  // The link leads to the same modem, which can be opened now only because Device has let go of
  // the port.
  std::filesystem::create_symlink(FModem->Link(), FRoot.File("dev/COM3"));
  second.Port = "COM3";
  secondLog.clear();
  second.Open();
  EXPECT_TRUE(second.Opened);
  // The log names the port as it was set, not the path it stands for.
  EXPECT_EQ(secondLog, Lines{"Device COM3 opened"});
  // An answer from the modem proves that the name led to the right port.
  EXPECT_TRUE(second.SelectService());
  second.Close();

  // Nothing exists under this name, and the error reads the same as for a port in use.
  second.Port = "COM4";
  secondLog.clear();
  second.Open();
  EXPECT_FALSE(second.Opened);
  EXPECT_EQ(secondLog, Lines{"Device COM4 open error"});
}

}  // namespace
}  // namespace qz
