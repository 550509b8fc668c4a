// Account dispatch on the server fixture: the depth limit, the
// antivirus-update address, the statistics count, the routine of each
// account type; filter accounts (their tests, route modes and copies, the
// route-mode-1 destination read from the To header); and the URL hook
// against a loopback HTTP peer.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/ServerConfigUnit.h"
#include "base/ServerRuntimeUnit.h"
#include "platform/rtl/DateUtils.h"
#include "server/core/AccountDispatchUnit.h"
#include "server/core/SMTPUnit.h"
#include "support/NetPeers.h"
#include "support/LocalServerTest.h"
#include "support/TestUtil.h"
#include "testsupport/FakeCoreServices.h"
#include "testsupport/ServerFixture.h"

namespace qz {
namespace {

namespace fs = std::filesystem;

const std::string kMessage =
    "From: <s@remote.test>\r\nTo: Bob <bob@somewhere.test>\r\nSubject: Antivirus Active Update\r\n\r\nbody\r\n";

// Accounts are built in code here and passed straight to the dispatch routines. A FakeCoreServices
// object in each test records the calls that leave dispatch and supplies the results set for them,
// so the tests check which routine was chosen and with what arguments.
class AccountDispatchTest : public test::LocalServerTest {
 protected:
  TSMTPConnection NewConn(const std::string& Message = kMessage) {
    TSMTPConnection C = LocalConn(Message, "<route@local.test>");
    // A known session name lets the route tests see that it is carried over to the routed message.
    C.SessionID = "SID1";
    return C;
  }
  static TAccountRecord Account(uint8_t Type) {
    TAccountRecord A;
    A.Set(AccountField::AccountType, Type);
    A.Set(AccountField::Aliases, std::string("acct"));
    return A;
  }
  // Kind 2 passes each message without a file or program, so a test that is only about the
  // destination needs no filter setup.
  static TAccountRecord Route(uint8_t Mode, const std::string& Target, uint8_t Kind = 2) {
    TAccountRecord A = Account(atFilter);
    A.Set(AccountField::Route::RouteMode, Mode);
    A.Set(AccountField::Route::RouteTarget, Target);
    A.Set(AccountField::Route::FilterKind, Kind);
    return A;
  }
  static std::vector<std::string> Routines(const test::FakeCoreServices& Fake) {
    std::vector<std::string> Out;
    for (const auto& Call : Fake.ServiceCalls()) Out.push_back(Call.Routine);
    return Out;
  }
};

TEST_F(AccountDispatchTest, TheDepthLimitDeliversNothingAndFails) {
  test::FakeCoreServices Fake;
  TSMTPConnection Conn = NewConn();
  // Starts exactly at the limit: the call must fail before it reaches a routine, and must leave
  // Depth as it was.
  Conn.Depth = MaxDispatchDepth;
  TAccountRecord A = Account(atCatalog);
  EXPECT_FALSE(DeliverToAccount(Conn, A, "<acct@local.test>", 0));
  EXPECT_TRUE(Fake.ServiceCalls().empty());
  EXPECT_EQ(Conn.Depth, MaxDispatchDepth);
  EXPECT_EQ(LogCount("nesting depth 32"), 1u);
  // One level below the limit still works. The equal Depth afterwards shows that whatever the call
  // adds is taken off again; if it were not, later recipients on the same connection would run
  // into the limit.
  Conn.Depth = MaxDispatchDepth - 1;
  EXPECT_TRUE(DeliverToAccount(Conn, A, "<acct@local.test>", 0));
  EXPECT_EQ(Conn.Depth, MaxDispatchDepth - 1);
}

TEST_F(AccountDispatchTest, EachAccountTypeReachesItsRoutine) {
  // The IsListServer flag, not the type alone, picks the list server routine: atMailingList
  // appears with both values. The routine's result becomes the delivery's result, while type 9,
  // which has no routine, succeeds without calling one.
  const struct {
    uint8_t Type;
    bool ListServer;
    const char* Routine;
    bool SlotResult;
    bool Result;
  } Cases[] = {
      {atMailingList, false, "ProcessMailingListMessage", true, true},
      {atMailingList, false, "ProcessMailingListMessage", false, false},
      {6, false, "ProcessMailingListMessage", true, true},
      {7, true, "ProcessListServerMessage", true, true},
      {atMailingList, true, "ProcessListServerMessage", false, false},
      {atCatalog, false, "ProcessCatalogMessage", true, true},
      {9, false, "", true, true},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(std::to_string(C.Type) + " " + C.Routine);
    test::FakeCoreServices Fake;
    Fake.SetSlotResult(C.Routine, C.SlotResult);
    TSMTPConnection Conn = NewConn();
    TAccountRecord A = Account(C.Type);
    A.Set(AccountField::List::IsListServer, C.ListServer);
    EXPECT_EQ(DeliverToAccount(Conn, A, "<acct@local.test>", 0), C.Result);
    // The empty routine name of type 9 stands for an empty call list.
    EXPECT_EQ(Routines(Fake), (*C.Routine ? std::vector<std::string>{C.Routine} : std::vector<std::string>{}));
  }
}

TEST_F(AccountDispatchTest, TheAntivirusUpdateAddressInAnotherCaseTriggersTheCheckAndIsDelivered) {
  ServerConfig.AVUpdateByMail = true;
  ServerConfig.AVUpdateAddress = "AVUpdate@Local.Test";
  test::FakeCoreServices Fake;
  TSMTPConnection Conn = NewConn();
  TAccountRecord A = Account(atCatalog);
  // The address differs from the configured one only in letter case and must still match. The
  // catalog routine runs as well, so the update check doesn't use up the message.
  EXPECT_TRUE(DeliverToAccount(Conn, A, "<avupdate@local.test>", 0));
  EXPECT_EQ(LogCount("Active Update"), 1u);
  EXPECT_EQ(Routines(Fake), std::vector<std::string>{"ProcessCatalogMessage"});
  TSMTPConnection Other = NewConn();
  EXPECT_TRUE(DeliverToAccount(Other, A, "<someone@local.test>", 0));
  // The log is counted from the start of the test, so the count staying at 1 shows that another
  // address triggers nothing.
  EXPECT_EQ(LogCount("Active Update"), 1u);
}

TEST_F(AccountDispatchTest, StatisticsCountOneReceivedMessageOfItsSize) {
  ServerConfig.UserStatistics = true;
  test::FakeCoreServices Fake;
  TSMTPConnection Conn = NewConn();
  TAccountRecord A = Account(atCatalog);
  // The recipient comes with a display name, and the statistics key must still be the bare
  // address.
  DeliverToAccount(Conn, A, "Someone <acct@local.test>", -1);
  ASSERT_FALSE(Fake.ServiceCalls().empty());
  // The first recorded call: the count is made before the catalog routine runs.
  EXPECT_EQ(Fake.ServiceCalls()[0].Routine, "UpdateUserStatistics");
  EXPECT_EQ(Fake.ServiceCalls()[0].Args,
            (std::vector<std::string>{"acct@local.test", "1,0,0," + std::to_string(kMessage.size()) + ",0,0"}));
}

// ---- filter accounts -------------------------------------------------------------------

TEST_F(AccountDispatchTest, FilterFileDecidesAndAMissingOrEmptyFilePassesAll) {
  // With no file or an empty one, Match is false and the message is still routed, so the matcher's
  // answer plays no part. With content in the file, the matcher decides.
  const struct {
    const char* File;  // nullptr: no file
    bool Match;
    bool Routed;
  } Cases[] = {{nullptr, false, true}, {"", false, true}, {"<filters/>", false, false}, {"<filters/>", true, true}};
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.File ? C.File : "(none)");
    test::FakeCoreServices Fake;
    Fake.SetSlotResult("MatchFilterFile", C.Match);
    // Removes the file of the round before, so the nullptr case really has none.
    fs::remove(Server.ConfigDir() + "route.xml");
    if (C.File) test::WriteFileBytes(Server.ConfigDir() + "route.xml", C.File);
    TSMTPConnection Conn = NewConn();
    TAccountRecord A = Route(0, "fixed@elsewhere.test", 0);
    A.Set(AccountField::Route::FilterFile, std::string("route.xml"));
    // True even when the filter rejects the message: a message that is not routed is not a failed
    // delivery.
    EXPECT_TRUE(DeliverToAccount(Conn, A, "<route@local.test>", 0));
    EXPECT_EQ(Fake.Deliveries().size(), C.Routed ? 1u : 0u);
  }
}

TEST_F(AccountDispatchTest, FilterProgramAndFixedKindsGiveTheVerdict) {
  // For kinds 2 and 3 the program's answer is set to the opposite of the expected outcome, so the
  // round fails if the program's verdict is used by mistake.
  const struct {
    uint8_t Kind;
    bool ProgramVerdict;
    bool Routed;
  } Cases[] = {{1, true, true}, {1, false, false}, {2, false, true}, {3, true, false}};
  for (const auto& C : Cases) {
    SCOPED_TRACE(static_cast<int>(C.Kind));
    test::FakeCoreServices Fake;
    Fake.SetSlotResult("ExecuteFilterProgram", C.ProgramVerdict);
    TSMTPConnection Conn = NewConn();
    TAccountRecord A = Route(0, "fixed@elsewhere.test", C.Kind);
    A.Set(AccountField::Route::FilterCommand, std::string("check.sh"));
    A.Set(AccountField::Route::FilterProgramKind, uint8_t{3});
    EXPECT_TRUE(ProcessFilterAccount(Conn, A, "<route@local.test>"));
    EXPECT_EQ(Fake.Deliveries().size(), C.Routed ? 1u : 0u);
    if (C.Kind == 1) {
      ASSERT_FALSE(Fake.ServiceCalls().empty());
      // The program gets the message file, the program kind as text, and the command, in that
      // order.
      EXPECT_EQ(Fake.ServiceCalls()[0].Args, (std::vector<std::string>{Conn.FileName, "3", "check.sh"}));
    }
  }
}

TEST_F(AccountDispatchTest, RouteModesChooseTheDestination) {
  // Mode 0 uses the target as it is, mode 1 joins the user of the To header with the target domain
  // (bob and other.test), mode 3 routes nothing, and mode 5 makes one delivery with an empty
  // recipient list.
  const struct {
    uint8_t Mode;
    const char* Target;
    const char* Recipients;  // of the routed delivery; nullptr: none
  } Cases[] = {
      {0, "fixed@elsewhere.test", "<fixed@elsewhere.test>;"},
      {1, "other.test", "<bob@other.test>;"},
      {3, "ignored", nullptr},
      {5, "ignored", ""},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(static_cast<int>(C.Mode));
    test::FakeCoreServices Fake;
    TSMTPConnection Conn = NewConn();
    const std::string Name = Conn.FileName;
    TAccountRecord A = Route(C.Mode, C.Target);
    // The filter copy is separate from the route: one copy is expected in each mode, including
    // mode 3, which has no routed delivery.
    A.Set(AccountField::Route::FilterCopyTo, std::string("archive@elsewhere.test"));
    EXPECT_TRUE(DeliverToAccount(Conn, A, "<route@local.test>", 0));
    ASSERT_EQ(Fake.CopyCalls().size(), 1u);
    EXPECT_EQ(Fake.CopyCalls()[0].Targets, "archive@elsewhere.test");
    if (C.Recipients == nullptr) {
      EXPECT_TRUE(Fake.Deliveries().empty());
    } else {
      ASSERT_EQ(Fake.Deliveries().size(), 1u);
      const TSMTPConnection Routed = Fake.Deliveries()[0].Conn;
      EXPECT_EQ(Routed.Recipients, C.Recipients);
      EXPECT_EQ(Routed.MailFrom, "<s@remote.test>");
      EXPECT_EQ(Routed.SessionID, "SID1");
      // The routed message is one level deeper than the one that caused it. This is what lets the
      // depth limit end a chain of routes.
      EXPECT_EQ(Routed.Depth, 1);
      EXPECT_EQ(Fake.Deliveries()[0].File, kMessage);
    }
    EXPECT_EQ(Conn.FileName, Name);
  }
}

TEST_F(AccountDispatchTest, RouteModeTwoQueuesTheRecipientThroughTheRelayHost) {
  test::FakeCoreServices Fake;
  TSMTPConnection Conn = NewConn();
  TAccountRecord A = Route(2, "relay.elsewhere.test");
  EXPECT_TRUE(DeliverToAccount(Conn, A, "<route@local.test>", 0));
  // A separate Python reader lists the queue as one line for each file with tab-separated fields.
  // Its error output is joined in, so a failure shows the cause.
  const test::CommandResult R = test::RunCommand(std::string(test::Python3()) + " " +
                                                 test::ShellQuote(test::DataPath("server/core/queue_reader.py")) +
                                                 " " + test::ShellQuote(Server.OutgoingDir()) + " 2>&1");
  ASSERT_EQ(R.ExitCode, 0) << R.Output;
  const std::vector<std::string> Files = test::NonEmptyLines(R.Output);
  ASSERT_EQ(Files.size(), 1u) << R.Output;
  const std::vector<std::string> F = test::SplitTabs(Files[0]);
  ASSERT_EQ(F.size(), 4u);
  EXPECT_NE(F[2].find("route@local.test"), std::string::npos) << F[2];
  EXPECT_NE(F[2].find("relay.elsewhere.test"), std::string::npos) << F[2];
  // The message bytes come as hex, which keeps their line breaks from splitting the reader's
  // output line.
  EXPECT_EQ(test::Unhex(F[3]), kMessage);
}

TEST_F(AccountDispatchTest, ARouteModeOneUserThatWouldAddRecipientsIsRefused) {
  // User parts with a semicolon, a comma, a blank or a control character, and an empty header. In
  // a recipient list such as "<a>;<b>" a raw separator could turn one user into two recipients, so
  // each value must fail the delivery.
  const char* Tos[] = {"<a;b@x.test>", "\"a,b\"@x.test", "<a b@x.test>", "=?utf-8?Q?a=0D=0Ab?= <a\x01@x.test>", ""};
  for (const char* To : Tos) {
    SCOPED_TRACE(To);
    test::FakeCoreServices Fake;
    TSMTPConnection Conn = NewConn(std::string("From: <s@remote.test>\r\nTo: ") + To + "\r\nSubject: x\r\n\r\nb\r\n");
    TAccountRecord A = Route(1, "other.test");
    EXPECT_FALSE(DeliverToAccount(Conn, A, "<route@local.test>", 0));
    EXPECT_TRUE(Fake.Deliveries().empty());
  }
  // The count runs over the whole loop: one log line for each of the five values.
  EXPECT_EQ(LogCount("names no single user"), std::size(Tos));
}

TEST(RouteToHeaderUser, TakesTheFirstAddressLocalPart) {
  std::string Result;
  EXPECT_TRUE(RouteToHeaderUser("Bob <bob@a.test>, carol@b.test", "other.test", Result));
  EXPECT_EQ(Result, "bob@other.test");
  EXPECT_TRUE(RouteToHeaderUser("=?utf-8?Q?B=C3=B6b?= <bob.smith@a.test>", "other.test", Result));
  EXPECT_EQ(Result, "bob.smith@other.test");
  EXPECT_FALSE(RouteToHeaderUser("<@a.test>", "other.test", Result));
  EXPECT_EQ(Result, "");
}

// ---- the URL hook -----------------------------------------------------------------------

class HttpPeer : public test::PeerProcess {
 public:
  HttpPeer() : PeerProcess({test::Python3(), test::DataPath("base/download_server.py"), "127.0.0.1"}) {
    bool Ok = false;
    // The server script prints the port it listens on as its first line, and the constructor waits
    // for that line, so Base is usable as soon as the object exists.
    FPort = std::atoi(ReadLine(&Ok).c_str());
    EXPECT_TRUE(Ok) << Seen();
  }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(FPort); }

 private:
  int FPort = 0;
};

TEST_F(AccountDispatchTest, TheURLHookSendsTheValuesEncodedAndAnswersByStatus) {
  test::FakeCoreServices Fake({"ExpandVariablesText"});
  HttpPeer Peer;
  TSMTPConnection Conn =
      NewConn("From: <s@remote.test>\r\nSubject: a&b=c d/e?f#g%h\r\n\r\nbody\r\n");
  EXPECT_TRUE(CallURLHook(Conn, Peer.Base() + "/hook?s=%%Subject%%", true));
  const std::string Line = Peer.WaitFor("req GET /hook");
  ASSERT_FALSE(Line.empty()) << Peer.Seen();
  const std::string Path = Line;
  // Takes the text between "?s=" and the last blank of the logged request line, which is the value
  // still in its encoded form.
  const std::string Query = Path.substr(Path.find("?s=") + 3, Path.rfind(' ') - Path.find("?s=") - 3);
  // unquote leaves a plus sign alone, so the blank in the subject has to be sent in percent form
  // for the text to come back equal.
  EXPECT_EQ(test::RunPython("import sys, urllib.parse\nsys.stdout.write(urllib.parse.unquote(sys.stdin.read()))\n",
                            Query),
            "a&b=c d/e?f#g%h");
  // A raw & or = would start another parameter, and a raw # would cut the query off, so none of
  // these may remain.
  EXPECT_EQ(Query.find_first_of("&=?# "), std::string::npos) << Query;
  // The answer follows the HTTP status: the path the server doesn't know gives false.
  EXPECT_FALSE(CallURLHook(Conn, Peer.Base() + "/notfound", true));
  std::vector<std::string> Left;
  for (const auto& F : fs::directory_iterator(Server.TempDir()))
    if (F.path().extension() != ".eml" && F.path().filename() != kNameShareFileName) Left.push_back(F.path().string());
  EXPECT_TRUE(Left.empty());
}

}  // namespace
}  // namespace qz
