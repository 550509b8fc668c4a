// A message through DeliverMessage to accounts of every type, with the real
// local delivery and dispatch: user mailboxes, envelope copies, programs,
// notices and routed copies, redirects and forwards, and the spam folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/ServerConfigUnit.h"
#include "platform/rtl/DateUtils.h"
#include "server/core/AntiSpamSettingsUnit.h"
#include "server/core/LocalDeliveryLayout.h"
#include "server/core/LocalDeliveryUnit.h"
#include "server/core/SMTPUnit.h"
#include "support/TestUtil.h"
#include "testsupport/ServerFixture.h"

namespace qz {
namespace {

namespace fs = std::filesystem;

// The mail these tests deliver unless they pass another. Its To header names u for each recipient,
// so a result that shows another address, as the envelope copy of env does, took it from the
// envelope. Subject "Hello" is what the program arguments and the notice must repeat, and the byte
// size is the figure the statistics test expects.
const std::string kMessage = "From: <sender@remote.org>\r\nTo: <u@local.test>\r\nSubject: Hello\r\n\r\nthe body\r\n";

class AccountDeliveryTest : public ::testing::Test {
 protected:
  // Static because the initializer of Server calls it while the fixture is still being built. The
  // accounts point at each other by alias, so renaming one also means changing the RedirectTo,
  // CopyTo, NotifyTo or RouteTarget values that name it. "again;u3" gives one route account two
  // aliases, which lets a message to u3 come back to the same account.
  static test::TServerLayout Layout() {
    test::TServerLayout L;
    L.Domains = {{"local.test",
                  {{"users.cfg", test::UsersCfg(R"({"records": [
        {"Aliases": "u"}, {"Aliases": "u2"}, {"Aliases": "n"}, {"Aliases": "r1"}, {"Aliases": "r2"},
        {"Aliases": "env", "User.StoreWithEnvelope": true},
        {"Aliases": "redir", "User.Redirect": true, "User.RedirectTo": "r1@local.test",
         "User.ForwardTo": "r2@local.test"},
        {"Aliases": "nobox", "User.NoMailbox": true, "User.CopyTo": "r1@local.test",
         "User.AddEnvelopeTo": true},
        {"Aliases": "tagged", "User.AddEnvelopeTo": true},
        {"Aliases": "spam0", "User.SpamFolderMode": 0}, {"Aliases": "spam2", "User.SpamFolderMode": 2},
        {"Aliases": "spam1", "User.SpamFolderMode": 1},
        {"AccountType": 2, "Aliases": "run", "Exec.ProgramPath": "dump.py",
         "Exec.ProgramParams": "ARGS %%Subject%%"},
        {"AccountType": 3, "Aliases": "note", "Notify.NotifyTo": "n@local.test", "Notify.ShowSubject": true},
        {"AccountType": 4, "Aliases": "route", "Route.RouteMode": 0, "Route.RouteTarget": "u2@local.test",
         "Route.FilterKind": 2},
        {"AccountType": 4, "Aliases": "again;u3", "Route.RouteMode": 4, "Route.FilterKind": 2,
         "Route.RouteKeepRecipient": true},
        {"Aliases": "imap", "User.MailboxType": 1}
      ]})")}}}};
    L.Config = [](TServerConfig& C) { C.HostName = "mx.local.test"; };
    return L;
  }
  void SetUp() override {
    // The path is fixed before the script is written, because the script text carries it as a
    // literal.
    Out = Server.Root() + "/argv.json";
    // The program writes its arguments to Out.
    const std::string Dumper = Server.ConfigDir() + "dump.py";
    test::WriteFileBytes(Dumper, "#!/usr/bin/python3\nimport sys, json\njson.dump(sys.argv[1:], open('" + Out + "', 'w'))\n");
    // The script is started as a program through its first line, so it needs the execute
    // permission.
    fs::permissions(Dumper, fs::perms::owner_all);
  }
  // Delivers kMessage (or Message) to Recipients through DeliverMessage.
  bool Deliver(const std::string& Recipients, const std::string& Message = kMessage, bool IsSpam = false) {
    TSMTPConnection Conn;
    // The counter gives each delivery its own incoming file, in1.eml, in2.eml and so on, so a test
    // that delivers several times doesn't reuse a name.
    test::ReadyMessage(Server, Conn, Message, Recipients, "in" + std::to_string(++FCount) + ".eml");
    Conn.IsSpam = IsSpam;
    // The name is kept before the call because the connection is handed over and its FileName may
    // be switched to a rewritten copy. The check below must read the file that came in.
    const std::string Name = Conn.FileName;
    const bool Result = DeliverMessage(Conn, false, false, "", true);
    // Runs in each test that uses this helper: whatever header steps an account asks for, the
    // incoming file must keep its exact bytes, since other recipients are served from it.
    EXPECT_EQ(test::ReadFileBytes(Name), Message);
    return Result;
  }
  // Lists the stored messages of a mailbox, subfolders included: the spam test relies on finding
  // files under ~spam here. IMAP copies end in .imap and don't show up. The local Out hides the
  // member of the same name.
  std::vector<std::string> Stored(const std::string& User) const {
    std::vector<std::string> Out;
    for (const std::string& F : test::FilesIn(Server.MailDir() + "local.test/" + User + "/", ".tmp"))
      Out.push_back(F);
    return Out;
  }
  std::string Dump() const { return test::ReadFileBytes(Out); }

  test::TServerFixture Server{Layout()};
  std::string Out;
  int FCount = 0;
};

// One delivery to five accounts, each leaving its result in a different place: u in its own
// mailbox, env in a wrapped copy, run in the argument file, note in the mailbox of n, and route in
// the mailbox of u2.
TEST_F(AccountDeliveryTest, AMessageReachesAccountsOfEveryType) {
  EXPECT_TRUE(Deliver("u@local.test;env@local.test;run@local.test;note@local.test;route@local.test"));
  // A fatal check, because the next line takes element 0.
  ASSERT_EQ(Stored("u").size(), 1u);
  EXPECT_NE(test::ReadFileBytes(Stored("u")[0]).find("the body"), std::string::npos);

  ASSERT_EQ(Stored("env").size(), 1u);
  const std::string Envelope = test::ReadFileBytes(Stored("env")[0]);
  // rfind with position 0 tests only the start of the text. The To line holds the envelope
  // recipient env, while the message's own header says u.
  EXPECT_EQ(Envelope.rfind("From: <sender@remote.org>\r\nTo: <env@local.test>\r\n", 0), 0u) << Envelope;
  EXPECT_NE(Envelope.find(kMessage), std::string::npos);

  // "ARGS %%Subject%%" arrives as two arguments, with the variable replaced by the subject.
  EXPECT_EQ(Dump(), "[\"ARGS\", \"Hello\"]");

  ASSERT_EQ(Stored("n").size(), 1u);
  const std::string Notice = test::ReadFileBytes(Stored("n")[0]);
  EXPECT_NE(Notice.find("S: Hello"), std::string::npos) << Notice;

  ASSERT_EQ(Stored("u2").size(), 1u);
  EXPECT_NE(test::ReadFileBytes(Stored("u2")[0]).find("the body"), std::string::npos);
  EXPECT_TRUE(Stored("route").empty());
}

// RedirectTo and ForwardTo are both set. Each target must get exactly one copy, and the redirect
// leaves the account's own mailbox empty.
TEST_F(AccountDeliveryTest, ARedirectWithAForwardStoresNothingAndReachesBothTargets) {
  EXPECT_TRUE(Deliver("redir@local.test"));
  EXPECT_TRUE(Stored("redir").empty());
  EXPECT_EQ(Stored("r1").size(), 1u);
  EXPECT_EQ(Stored("r2").size(), 1u);
}

TEST_F(AccountDeliveryTest, NoMailboxStillMakesItsCopies) {
  EXPECT_TRUE(Deliver("nobox@local.test"));
  EXPECT_TRUE(Stored("nobox").empty());
  EXPECT_EQ(Stored("r1").size(), 1u);
}

TEST_F(AccountDeliveryTest, TheStoredCopyNamesItsRecipientAndTheSourceStaysAsItWas) {
  EXPECT_TRUE(Deliver("tagged@local.test"));
  ASSERT_EQ(Stored("tagged").size(), 1u);
  // Python's parser reads the stored file, so the added header is judged by a reader independent
  // of the server. The path goes in through standard input.
  const std::string Out = test::RunPython(
      "import email, email.policy, sys\n"
      "m = email.message_from_bytes(open(sys.stdin.read(), 'rb').read(), policy=email.policy.default)\n"
      "print(m['X-Envelope-To']); print(m['Subject'])\n",
      Stored("tagged")[0]);
  EXPECT_EQ(Out, "<tagged@local.test>\nHello\n");
  // Only incoming .eml files and the name share file may remain. The copy made to add
  // X-Envelope-To would be listed here if the delivery did not remove it.
  std::vector<std::string> Left;
  for (const auto& F : fs::directory_iterator(Server.TempDir()))
    if (F.path().extension() != ".eml" && F.path().filename() != kNameShareFileName) Left.push_back(F.path().string());
  EXPECT_TRUE(Left.empty());
}

TEST_F(AccountDeliveryTest, SpamGoesToTheSpamFolderByTheAccountsMode) {
  ServerConfig.AntispamEnabled = true;
  // Mode 2 uses the spam folder though the server default is off, mode 1 avoids it though the
  // default is on, and mode 0 follows the default, which is why spam0 is listed with both values.
  const struct {
    const char* User;
    bool ServerDefault;
    bool InSpamFolder;
  } Cases[] = {{"spam2", false, true}, {"spam0", true, true}, {"spam0", false, false}, {"spam1", true, false}};
  for (const auto& C : Cases) {
    SCOPED_TRACE(std::string(C.User) + (C.ServerDefault ? " default" : ""));
    AntiSpamSettings().SpamFolderByDefault = C.ServerDefault;
    // spam0 runs twice, so the mailbox is emptied first; otherwise its second round would count
    // two files.
    fs::remove_all(Server.MailDir() + "local.test/" + C.User);
    EXPECT_TRUE(Deliver(std::string(C.User) + "@local.test", kMessage, true));
    const std::vector<std::string> Files = Stored(C.User);
    ASSERT_EQ(Files.size(), 1u);
    EXPECT_EQ(Files[0].find("/~spam/") != std::string::npos, C.InSpamFolder) << Files[0];
  }
}

TEST_F(AccountDeliveryTest, MessageFlagsOfTheRecipientNameTheStoredIMAPCopy) {
  // Each of the ten flag bits alone, then all of them.
  const int32_t Stored[11] = {0x8, 0x2, 0x400, 0x200, 0x2000, 0x4000, 0x8000, 0x10000, 0x20000, 0x40000, 0x7E60A};
  for (int I = 0; I <= 10; ++I) {
    SCOPED_TRACE(I);
    fs::remove_all(Server.MailDir() + "local.test/imap");
    TSMTPConnection Conn;
    test::ReadyMessage(Server, Conn, kMessage, "imap@local.test", "flags" + std::to_string(I) + ".eml");
    // Rounds 0 to 9 set one bit each, and round 10 sets all ten, 0x3FF.
    const int32_t Bits = I < 10 ? 1 << I : 0x3FF;
    // The message flags start at bit 6 of the recipient's flags value. Round 0 gives 0x20 | 0x40 =
    // 0x60, and round 10 gives 0x20 | 0xFFC0 = 0xFFE0.
    SetRecipientAttribute(Conn, 0, raFlags, 0x20 | (Bits << 6));
    EXPECT_TRUE(DeliverMessage(Conn, false, false, "", true));
    const std::vector<std::string> Files = test::FilesIn(Server.MailDir() + "local.test/imap/", ".imap");
    ASSERT_EQ(Files.size(), 1u);
    char Suffix[16];
    // The file name carries the mapped flags as eight hex digits: round 0 expects
    // "-00000008.imap". That is 14 characters and the closing zero, which fits the 16-byte buffer.
    snprintf(Suffix, sizeof Suffix, "-%08X.imap", Stored[I]);
    EXPECT_NE(Files[0].find(Suffix), std::string::npos) << Files[0] << " " << Suffix;
  }
}

TEST_F(AccountDeliveryTest, RouteModeFourMeetingItselfStopsAtOnce) {
  // u3 is the route account itself: the path guard stops the second round;
  // the kept recipient is queued once.
  EXPECT_TRUE(Deliver("u3@local.test"));
  EXPECT_TRUE(Stored("again").empty());
  const std::vector<std::string> Queued = test::FilesIn(Server.OutgoingDir(), ".tmp");
  ASSERT_EQ(Queued.size(), 1u);
  EXPECT_NE(test::ReadFileBytes(Queued[0]).find("To: <u3@local.test>"), std::string::npos);
  size_t Loops = 0;
  // Each comparison adds 0 or 1, so the sum is the number of log lines that report the loop. More
  // than one would mean the message went round again.
  for (const std::string& Line : Server.LogLines(0, platform::Date()))
    Loops += Line.find("forwarding loop") != std::string::npos;
  EXPECT_EQ(Loops, 1u);
}

TEST_F(AccountDeliveryTest, StatisticsCountTheReceivedMessageInTheMailboxFolder) {
  ServerConfig.UserStatistics = true;
  EXPECT_TRUE(Deliver("u@local.test"));
  const std::vector<std::string> Files = test::FilesIn(Server.MailDir() + "local.test/u/", "userstat.dat");
  ASSERT_EQ(Files.size(), 1u);
  // A record is 32 bytes: a double and six 32-bit integers, with no padding. The slice drops the
  // double, whose value the test doesn't fix.
  const std::string Out = test::RunPython(
      "import struct, sys\n"
      "data = open(sys.stdin.read(), 'rb').read()\n"
      "print(len(data) // 32)\n"
      "print(struct.unpack('<d6i', data[:32])[1:])\n",
      Files[0]);
  // One record, with 1 in the first integer for the received message and the message size in the
  // fourth.
  EXPECT_EQ(Out, "1\n(1, 0, 0, " + std::to_string(kMessage.size()) + ", 0, 0)\n");
}

}  // namespace
}  // namespace qz
