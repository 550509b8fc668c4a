// Local delivery on the server fixture: recipients walked, unknown
// recipients by their domain's type, mailbox, IMAP, archive and folder
// copies, loops, size limits and many stores into one mailbox.
#include "server/core/LocalDeliveryUnit.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/MailboxSizeUnit.h"
#include "base/ServerConfigUnit.h"
#include "server/core/CoreServicesUnit.h"
#include "server/core/DeliveryTransactionUnit.h"
#include "server/core/IMAPFolderNames.h"
#include "server/core/MailboxUnit.h"
#include "server/core/LocalDeliveryLayout.h"
#include "support/FakeTime.h"
#include "support/TestUtil.h"
#include "testsupport/FakeCoreServices.h"
#include "testsupport/StoringDispatch.h"

namespace qz {
namespace {

namespace fs = std::filesystem;

// The last line is dot-stuffed on purpose: a plain copy has to equal these 55 bytes, while an IMAP
// copy loses one of the two dots and reads ".dotted". The message also has its own "From: "
// header, which QueuedTo must not mistake for an envelope line.
const std::string kMessage = "From: a@remote.org\r\nSubject: hi\r\n\r\nline one\r\n..dotted\r\n";

// Each test runs on a fresh fixture, but ServerConfig, the service hooks and the archived accounts
// list live outside it. Tests change the first through Set, and those that swap a hook or fill the
// list put it back themselves.
class LocalDeliveryTest : public ::testing::Test {
 protected:
  std::string Box(const std::string& User) const { return Server.MailDir() + "example.com/" + User + "/"; }
  // The envelope's "To: " lines (those right after its "From: " line) of
  // the outgoing queue's ".tmp" files.
  std::vector<std::string> QueuedTo() const {
    // A small state machine per file: lines before "From: " (such as "Host: ") are passed over,
    // "From: " opens the envelope, "To: " lines are collected, and the first other line ends the
    // file. That break keeps message headers out of the result.
    std::vector<std::string> Lines;
    for (const std::string& F : test::FilesIn(Server.OutgoingDir(), ".tmp")) {
      bool InEnvelope = false;
      for (std::string L : test::NonEmptyLines(test::ReadFileBytes(F))) {
        // Cuts the carriage return and what follows it; a line without one stays whole, because
        // find then gives npos and substr takes everything.
        L = L.substr(0, L.find('\r'));
        if (L.rfind("From: ", 0) == 0) {
          InEnvelope = true;
        } else if (InEnvelope && L.rfind("To: ", 0) == 0) {
          Lines.push_back(L);
        } else if (InEnvelope) {
          break;
        }
      }
    }
    // Sorting makes the result independent of how recipients are spread over queue files and of
    // those files' names, so the expected lists in the tests have to be written in sorted order.
    std::sort(Lines.begin(), Lines.end());
    return Lines;
  }
  static void Set(const std::function<void(TServerConfig&)>& Edit) { Edit(ServerConfig); }
  bool Logged(const std::string& Text) const {
    // Searches the full text of the log files, whichever one a message went to. The iterator is
    // built without an error code, so a missing log folder throws instead of giving false.
    for (const auto& E : fs::recursive_directory_iterator(Server.LogDir()))
      if (E.is_regular_file() && test::ReadFileBytes(E.path().string()).find(Text) != std::string::npos) return true;
    return false;
  }

  // The order of these three members matters: they are built from the top and destroyed from the
  // bottom, so the server's folders exist before the fakes and outlast them.
  test::TServerFixture Server{test::DeliveryLayout()};
  test::FakeCoreServices Fake{{"DeliverMessage", "DeliverToAccountFolder", "CopyMessageTo", "ApplyAccountRules",
                               "ModifyMessageHeaders", "ExpandAccountVariables"}};
  test::TStoringDispatch Dispatch;
};

// Six recipients in one walk: alice has no attributes and is stored, bob and dave carry action
// values that keep them from being stored or queued, and the three remote ones go to the queue
// with or without a NOTIFY value.
TEST_F(LocalDeliveryTest, RecipientsAreSkippedStoredOrQueuedByTheirAttributes) {
  TSMTPConnection C;
  test::ReadyMessage(Server, C, kMessage,
                     "alice@example.com;bob@example.com;dave@example.com;x@remote.org;y@remote.org;z@remote.org");
  // The second argument is the recipient's position in the list above, from 0: 1 is bob, 2 is
  // dave, 3 is x and 4 is y.
  SetRecipientAttribute(C, 1, raAction, 1);
  SetRecipientAttribute(C, 2, raAction, 4);
  SetRecipientAttribute(C, 3, raNotify, "success,failure");
  // Written as it stands, this value would put a line "X: y" of its own into the queue file's
  // envelope. The expected result is a bare "To: " line for y and a log entry: the value is
  // dropped, the recipient is kept.
  SetRecipientAttribute(C, 4, raNotify, "SUCCESS\r\nX: y");
  EXPECT_TRUE(DeliverMessage(C, false, false, "", false));
  EXPECT_EQ(test::FilesIn(Box("alice"), ".tmp").size(), 1u);
  EXPECT_TRUE(test::FilesIn(Box("bob"), ".imap").empty());
  EXPECT_TRUE(test::FilesIn(Box("dave"), ".tmp").empty());
  const std::vector<std::string> Expected = {"To: <x@remote.org> NOTIFY=SUCCESS,FAILURE", "To: <y@remote.org>",
                                             "To: <z@remote.org>"};
  EXPECT_EQ(QueuedTo(), Expected);
  EXPECT_TRUE(Logged("NOTIFY value of <y@remote.org> left off"));
  EXPECT_TRUE(fs::exists(C.FileName)) << "the message stays without DeleteAfter";
}

TEST_F(LocalDeliveryTest, OneCopyPerAccountDisabledUsersAndTheIncomingQueue) {
  Set([](TServerConfig& S) { S.DeliverOncePerAccount = true; });
  TSMTPConnection C;
  // dave and d.alias are two names of one account, so with DeliverOncePerAccount the second is
  // skipped. Both ask for a success notice, which shows that a skipped name does not produce a
  // second one.
  test::ReadyMessage(Server, C, kMessage, "dave@example.com;d.alias@example.com;carol@example.com");
  SetRecipientAttribute(C, 0, raNotify, "success");
  SetRecipientAttribute(C, 1, raNotify, "SUCCESS");
  EXPECT_TRUE(DeliverMessage(C, true, false, "", false));
  EXPECT_EQ(test::FilesIn(Box("dave"), ".tmp").size(), 1u);
  EXPECT_TRUE(test::FilesIn(Box("carol"), "").empty()) << "a disabled user is an unknown recipient";
  EXPECT_EQ(Dispatch.Calls().size(), 1u);
  // The queued line is addressed to the sender: it is the success notice for dave, not a copy of
  // the message.
  EXPECT_EQ(QueuedTo(), std::vector<std::string>{"To: <sender@remote.org>"}) << "one notice: the skipped alias has none";
  EXPECT_FALSE(fs::exists(C.FileName)) << "DeleteAfter";
  EXPECT_EQ(C.DeliveredList, nullptr);

  Set([](TServerConfig& S) { S.UseIncomingQueue = true; });
  TSMTPConnection Q;
  test::ReadyMessage(Server, Q, kMessage, "alice@example.com");
  // With UseIncomingQueue on, the call below passes the message to EnqueueIncoming. The fake
  // answers false, so a false result from DeliverMessage can be told from the true of an ordinary
  // delivery.
  Fake.SetSlotResult("EnqueueIncoming", false);
  // Taken before the call, so that the comparison below does not depend on what DeliverMessage
  // leaves in the record.
  const std::string Queued = Q.FileName;
  EXPECT_FALSE(DeliverMessage(Q, true, true, "", false)) << "the queue's answer";
  std::vector<std::vector<std::string>> Calls;
  // Other recorded service calls are left out, so the comparison demands exactly one
  // EnqueueIncoming call with these four arguments and says nothing about the rest.
  for (const auto& Call : Fake.ServiceCalls())
    if (Call.Routine == "EnqueueIncoming") Calls.push_back(Call.Args);
  EXPECT_EQ(Calls, (std::vector<std::vector<std::string>>{{Queued, "1", "", "1"}}));
}

// alice is a local account, but nothing in this test sets up a match for her. With
// UseExternalBypass on, she therefore gets no mailbox copy and her address goes to the outgoing
// queue like a remote one.
TEST_F(LocalDeliveryTest, ExternalBypassSendsLocalRecipientsToTheQueueUnlessMatched) {
  Set([](TServerConfig& S) { S.UseExternalBypass = true; });
  TSMTPConnection C;
  test::ReadyMessage(Server, C, kMessage, "alice@example.com");
  EXPECT_TRUE(DeliverMessage(C, false, false, "", false));
  EXPECT_TRUE(test::FilesIn(Box("alice"), ".tmp").empty());
  EXPECT_EQ(QueuedTo(), std::vector<std::string>{"To: <alice@example.com>"});
}

TEST_F(LocalDeliveryTest, ARaisingStoreCostsOnlyItsRecipient) {
  // alice is first in the list, so the copies of bob and dave prove that the walk goes on after
  // the exception. The call as a whole still returns false, and the log names the recipient that
  // failed.
  Dispatch.RaiseFor("alice@example.com");
  TSMTPConnection C;
  test::ReadyMessage(Server, C, kMessage, "alice@example.com;bob@example.com;dave@example.com");
  EXPECT_FALSE(DeliverMessage(C, false, false, "", false));
  EXPECT_TRUE(test::FilesIn(Box("alice"), ".tmp").empty());
  // An IMAP account's mail goes to inbox/ below its mailbox folder, whereas a plain account's lies
  // directly in the mailbox folder.
  EXPECT_EQ(test::FilesIn(Box("bob") + "inbox/", ".imap").size(), 1u);
  EXPECT_EQ(test::FilesIn(Box("dave"), ".tmp").size(), 1u);
  EXPECT_TRUE(Logged("Delivery to <alice@example.com> failed"));
}

TEST_F(LocalDeliveryTest, UnknownRecipientsFollowTheirDomainType) {
  Set([](TServerConfig& S) { S.UnknownUsersForwardTo = "dave@example.com;ignored@example.com"; });
  const struct {
    const char* Recipient;
    bool Result;
    const char* StoredIn;  // the mailbox below mail/ that receives a copy, '' for none
    std::vector<std::string> Queued;
  } Cases[] = {
      {"postmaster@example.com", true, "example.com/alice/", {}},                // redirect alias
      {"nobody@fwd.com", true, "example.com/alice/", {"To: <x@remote.org>"}},    // mode 1 list
      {"nobody@alias.com", true, "example.com/alice/", {"To: <x@remote.org>"}},  // alias of fwd.com
      {"nobody@example.com", true, "example.com/dave/", {}},                     // mode 0 default
      {"nobody@none.com", true, "", {}},                                         // nothing: dropped
      {"anyone@first.com", true, "first.com/boss/", {}},                         // the first account
      {"nobody@relay.com", true, "", {"To: <nobody@relay.com>"}},                // relayed
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Recipient);
    // What the previous case stored and queued has to go, since the checks below count files.
    // Removing ".tmp" files is enough for the mail folder because the mailboxes the table expects
    // copies in (alice, dave and boss) are plain ones.
    for (const std::string& F : test::FilesIn(Server.OutgoingDir(), "")) fs::remove(F);
    for (const std::string& F : test::FilesIn(Server.MailDir(), ".tmp")) fs::remove(F);
    TSMTPConnection C;
    test::ReadyMessage(Server, C, kMessage, Case.Recipient);
    EXPECT_EQ(DeliverMessage(C, false, false, "", false), Case.Result);
    const auto Stored = test::FilesIn(Server.MailDir(), ".tmp");
    if (*Case.StoredIn != 0) {
      ASSERT_EQ(Stored.size(), 1u);
      // File names come from the clock, so only the folder is compared: the path is cut to the
      // length of the mail folder plus StoredIn, for example up to and including
      // "example.com/alice/".
      EXPECT_EQ(Stored[0].substr(0, Server.MailDir().size() + strlen(Case.StoredIn)),
                Server.MailDir() + Case.StoredIn);
    } else {
      EXPECT_TRUE(Stored.empty());
    }
    EXPECT_EQ(QueuedTo(), Case.Queued);
  }
  EXPECT_TRUE(Logged("Unknown recipient nobody@none.com dropped"));
  // Reads the queue file the last case left behind, so relay.com has to stay last in the table.
  // The at(0) throws if there is no such file, instead of reading past the end.
  const std::string Relayed = test::ReadFileBytes(test::FilesIn(Server.OutgoingDir(), ".tmp").at(0));
  // The layout sets the relay target to " smart.example.net ;other". The queue file must name the
  // first entry with its blanks trimmed.
  EXPECT_NE(Relayed.find("Host: smart.example.net\r\n"), std::string::npos) << Relayed;
}

TEST_F(LocalDeliveryTest, AFailingDefaultTargetFailsTheRecipient) {
  Set([](TServerConfig& S) { S.UnknownUsersForwardTo = "dave@example.com"; });
  Dispatch.FailFor("dave@example.com");
  TSMTPConnection C;
  test::ReadyMessage(Server, C, kMessage, "nobody@example.com;alice@example.com");
  EXPECT_FALSE(DeliverMessage(C, false, false, "", false));
  EXPECT_EQ(test::FilesIn(Box("alice"), ".tmp").size(), 1u);
  EXPECT_TRUE(Logged("Unknown recipient nobody@example.com: delivery to dave@example.com failed"));
}

TEST_F(LocalDeliveryTest, RelayedDomainsArchiveTheirOutgoingCopy) {
  const std::string Archive = Server.ServerDir() + "archive/";
  Set([&](TServerConfig& S) {
    S.ArchiveOn = true;
    // Mode 2 archives outgoing mail only; ArchiveModesSpamAndListedAccounts shows the three modes
    // side by side.
    S.ArchiveMode = 2;
    S.ArchivePath = Archive;
  });
  TSMTPConnection C;
  test::ReadyMessage(Server, C, kMessage, "nobody@relay4.com");
  EXPECT_TRUE(DeliverMessage(C, false, false, "", false));
  EXPECT_EQ(QueuedTo(), std::vector<std::string>{"To: <nobody@relay4.com>"});
  // The sender is remote, so there is no sender's folder to use here: the copy is filed under the
  // recipient's domain, in _outgoing/.
  const auto Copies = test::FilesIn(Archive + "relay4.com/_outgoing/", ".tmp");
  ASSERT_EQ(Copies.size(), 1u);
  EXPECT_EQ(test::ReadFileBytes(Copies[0]), kMessage);
}

// ---- stores ----

TEST_F(LocalDeliveryTest, PlainCopiesAreEqualAndKeepTheSourceDate) {
  TSMTPConnection C;
  test::ReadyMessage(Server, C, kMessage, "alice@example.com");
  // Thirty hours back, so that a copy stamped with the time of the store could not pass for one
  // that took over the source's date.
  const auto Date = fs::last_write_time(C.FileName) - std::chrono::hours(30);
  fs::last_write_time(C.FileName, Date);
  TAccountRecord Alice;
  ASSERT_TRUE(GetAccount("alice@example.com", Alice));
  // Called directly, DeliverToFolder stores into one account's mailbox without the recipient walk
  // of DeliverMessage.
  EXPECT_TRUE(DeliverToFolder(C, "alice@example.com", Alice, false, "", 0, false));
  EXPECT_TRUE(test::FilesIn(Box("alice"), MessageWorkExtension).empty());
  const auto Files = test::FilesIn(Box("alice"), ".tmp");
  ASSERT_EQ(Files.size(), 1u);
  EXPECT_EQ(test::ReadFileBytes(Files[0]), kMessage);
  EXPECT_EQ(fs::last_write_time(Files[0]), Date);
}

TEST_F(LocalDeliveryTest, ImapCopiesLoseTheirDotStuffingAtEveryBlockEdge) {
  // The fixed seed gives the same sources on each run. Drawing from five characters, among them
  // dot, line feed and carriage return, makes many line feed and dot pairs besides those placed by
  // hand.
  std::mt19937 Random(7);
  std::vector<std::string> Sources;
  for (const size_t Size : {0ul, 1ul, 65535ul, 65536ul, 65537ul, 200000ul}) {
    std::string Data(Size, 'a');
    for (char& Ch : Data) Ch = "ab.\n\r"[Random() % 5];
    // Dots at the block edges, after a line feed on either side, and at 0.
    for (const size_t At : {size_t{0}, size_t{65535}, size_t{65536}, size_t{131072}})
      if (At + 1 < Data.size()) {
        // At size 65537 the pair is split across the edge: the line feed is byte 65535 and the dot
        // is byte 65536, the last one. At 200000 the next pass turns byte 65536 into a line feed
        // and puts the dot at 65537. The condition above skips positions with no room for both
        // bytes.
        Data[At] = '\n';
        Data[At + 1] = '.';
      }
    // Replaces the line feed just set at 0. A dot at the very start has no line feed before it, so
    // the reference below keeps it, and CopyToImapFile has to do the same.
    if (!Data.empty()) Data[0] = '.';
    Sources.push_back(Data);
  }
  TAccountRecord Bob;
  ASSERT_TRUE(GetAccount("bob@example.com", Bob));
  test::TempDir Out;
  // An independent reference for the conversion: one dot is dropped after any line feed, with or
  // without a carriage return before it, so "\n.." becomes "\n.". Arguments come as source and
  // copy pairs, and one line is printed per pair.
  std::string Script = "import sys\nfor src, dst in zip(sys.argv[1::2], sys.argv[2::2]):\n"
                       "    a = open(src, 'rb').read().replace(b'\\n.', b'\\n')\n"
                       "    b = open(dst, 'rb').read()\n"
                       "    print('same' if a == b else 'differ ' + dst)\n";
  std::string Args;
  for (size_t I = 0; I < Sources.size(); ++I) {
    const std::string Source = Server.TempFile("src" + std::to_string(I), Sources[I]);
    TSMTPConnection C;
    C.FileName = Source;
    const std::string Target = Out.File("copy" + std::to_string(I) + ".imap");
    EXPECT_TRUE(CopyToImapFile(Target, C));
    Args += " " + test::ShellQuote(Source) + " " + test::ShellQuote(Target);
  }
  test::WriteFileBytes(Out.File("check.py"), Script);
  const test::CommandResult R = test::RunCommand(std::string(test::Python3()) + " " + Out.File("check.py") + Args);
  // One "same" per source: a differing copy fails the comparison, and so does a script that stops
  // early and prints fewer lines.
  std::string Same;
  for (size_t I = 0; I < Sources.size(); ++I) Same += "same\n";
  EXPECT_EQ(R.Output, Same);
  TSMTPConnection Missing;
  Missing.FileName = Server.TempDir() + "missing.eml";
  // With no source to read, the copy must report failure and also leave no empty target behind,
  // which could be taken for a message.
  EXPECT_FALSE(CopyToImapFile(Out.File("none.imap"), Missing));
  EXPECT_FALSE(fs::exists(Out.File("none.imap")));
}

TEST_F(LocalDeliveryTest, ImapStoresCarryTheFlagsAndStampTheFolder) {
  TSMTPConnection C;
  test::ReadyMessage(Server, C, kMessage, "bob@example.com");
  TAccountRecord Bob;
  ASSERT_TRUE(GetAccount("bob@example.com", Bob));
  test::FixedTimeZone Utc(0);
  test::FakeClock Clock(platform::FILETIME{133000000000000000ull});
  EXPECT_TRUE(DeliverToFolder(C, "bob@example.com", Bob, false, "", 0x2A, false));
  const auto Files = test::FilesIn(Box("bob") + "inbox/", ".imap");
  ASSERT_EQ(Files.size(), 1u);
  // The last 14 characters are the dash, the flags as eight hexadecimal digits and the ending: 1 +
  // 8 + 5. The flags 0x2A passed above therefore appear as 0000002A.
  EXPECT_EQ(Files[0].substr(Files[0].size() - 14), "-0000002A.imap");
  EXPECT_EQ(test::ReadFileBytes(Files[0]), "From: a@remote.org\r\nSubject: hi\r\n\r\nline one\r\n.dotted\r\n");
  ASSERT_TRUE(fs::exists(Box("bob") + "inbox/flagsext.dat"));
  const auto Stamp = fs::last_write_time(Box("bob") + "inbox/flagsext.dat");
  // The file clock's epoch is not the Unix one, hence to_sys. On the other side, the fake FILETIME
  // counts 100 ns steps since 1601: divided by 10000000 it is 13300000000 seconds, and less the
  // 11644473600 seconds up to 1970 it is 1655526400.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(
                std::chrono::file_clock::to_sys(Stamp).time_since_epoch()).count(),
            133000000000000000ll / 10000000 - 11644473600ll);
}

TEST_F(LocalDeliveryTest, UnsafeAndEmptyFoldersNeverLeaveTheMailbox) {
  TAccountRecord Alice;
  ASSERT_TRUE(GetAccount("alice@example.com", Alice));
  fs::create_directories(Box("alice") + "Work");
  // The first two names climb out of the mailbox, one with each kind of separator. They must still
  // be delivered, but inside alice's mailbox: three copies in all, one of them in Work/, and no
  // folder x next to alice.
  for (const char* Folder : {"../x", "..\\x", "Work"}) {
    SCOPED_TRACE(Folder);
    TSMTPConnection C;
    test::ReadyMessage(Server, C, kMessage, "alice@example.com");
    EXPECT_TRUE(DeliverToFolder(C, "alice@example.com", Alice, false, Folder, 0, false));
  }
  EXPECT_EQ(test::FilesIn(Box("alice"), ".tmp").size(), 3u);
  EXPECT_EQ(test::FilesIn(Box("alice") + "Work/", ".tmp").size(), 1u);
  EXPECT_FALSE(fs::exists(Box("x"))) << "nothing beside the mailbox";

  TShortString Target;
  // An empty target folder is refused, and the output name stays empty, so a caller has no path to
  // use by mistake.
  EXPECT_FALSE(CopyFileToFolder(Server.TempFile("m", kMessage), "", Target, true, ".tmp", false));
  EXPECT_TRUE(Target.empty());

  // A copy folder whose expansion came from the message is refused: an
  // absolute folder of this test's own, outside the server, stays as it was
  // (a shared one such as /tmp/x may be changed by anything else running).
  test::TempDir Outside;
  // The folder is made beforehand, so its absence cannot be the reason why nothing is stored
  // there.
  fs::create_directories(Outside.Path() + "/x");
  Fake.SetVariableValue("subject", Outside.Path());
  TSMTPConnection C;
  test::ReadyMessage(Server, C, kMessage, "alice@example.com");
  // The list has two entries: the first expands to the outside folder and is refused, the second
  // is relative to the mail folder. dave's copy shows that a refused entry does not end the list.
  CopyMessageTo(&C, C, "%%subject%%\\x;example.com\\dave\\", 0);
  EXPECT_EQ(test::FilesIn(Outside.Path() + "/x", ""), std::vector<std::string>());
  EXPECT_EQ(test::FilesIn(Box("dave"), ".tmp").size(), 1u);
}

// bob's IMAP delivery into alice's folder Projects, shared as "Public": only
// a right to insert that alice's acl.dat gives bob (or anyone, for that
// folder) lets the copy in; otherwise it goes to bob's own inbox.
TEST_F(LocalDeliveryTest, ASharedFolderTakesMailOnlyWithTheInsertRight) {
  // Maps the folder Projects of alice to the shared name Public, the name that the acl.dat lines
  // and the delivery below use.
  test::WriteFileBytes(Server.ConfigDir() + "sharedimap.dat", "alice@example.com\\Projects;Public\r\n");
  // Either w or i among the rights lets mail in; l and r alone do not. In "bob may read only" the
  // line for anyone would allow it, but bob's own line decides. A line for "*" does not count for
  // Public.
  const struct {
    const char* What;
    const char* Acl;  // nullptr: no acl.dat
    bool Shared;
  } Cases[] = {
      {"bob may write", "bob@example.com;Public=lrsw\r\n", true},
      {"bob may insert", "bob@example.com;Public=lri\r\n", true},
      {"anyone may write into the folder", "anyone;Public=lrsw\r\n", true},
      {"bob may read only", "anyone;Public=lrsw\r\nbob@example.com;Public=lr\r\n", false},
      {"anyone may read only", "anyone;Public=lr\r\n", false},
      {"no acl.dat", nullptr, false},
      {"no line for bob", "carol@example.com;Public=lrsw\r\n", false},
      {"anyone's rights for any folder only", "anyone;*=lrsw\r\n", false},
  };
  TAccountRecord Bob;
  ASSERT_TRUE(GetAccount("bob@example.com", Bob));
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.What);
    // Both mailboxes start empty, so neither a copy nor an acl.dat of the previous case is left.
    // Only alice's top folder is made again, to hold acl.dat; Projects/ is missing, and a
    // permitted store has to create it.
    fs::remove_all(Box("alice"));
    fs::remove_all(Box("bob"));
    fs::create_directories(Box("alice"));
    if (Case.Acl != nullptr) test::WriteFileBytes(Box("alice") + "acl.dat", Case.Acl);
    TSMTPConnection C;
    test::ReadyMessage(Server, C, kMessage, "bob@example.com");
    EXPECT_TRUE(DeliverToFolder(C, "bob@example.com", Bob, false, "Public", 0, false));
    // The two counts together demand exactly one copy in one of the two places. FilesIn gives an
    // empty list for a folder that was not created, so that counts as 0.
    EXPECT_EQ(test::FilesIn(Box("alice") + "Projects/", ".imap").size(), Case.Shared ? 1u : 0u);
    EXPECT_EQ(test::FilesIn(Box("bob") + "inbox/", ".imap").size(), Case.Shared ? 0u : 1u);
  }
}

TEST_F(LocalDeliveryTest, SizeFilesAgreeWithAWalkOfTheMailRoot) {
  Set([](TServerConfig& S) { S.SizeFileMode = 2; });
  TSMTPConnection C;
  test::ReadyMessage(Server, C, kMessage, "alice@example.com;bob@example.com;dave@example.com");
  // Three rounds of three recipients give the nine messages checked at the end. The second
  // argument is false, so the source file stays for the next round.
  for (int I = 0; I < 3; ++I) ASSERT_TRUE(DeliverMessage(C, false, false, "", false));
  // Python counts the files and their bytes itself, so an error in the server's own folder walk
  // cannot hide in both sides of the comparison.
  const test::CommandResult R = test::RunCommand(
      std::string(test::Python3()) + " -c " +
      test::ShellQuote("import os,sys\nn=s=0\nfor d,_,fs in os.walk(sys.argv[1]):\n"
                       "  for f in fs:\n    if f.endswith('.imap') or f.endswith('.tmp'):\n"
                       "      n+=1; s+=os.path.getsize(os.path.join(d,f))\nprint(s, n)") +
      " " + test::ShellQuote(Server.MailDir()));
  int64_t Size = 0, Count = 0;
  ReadSizeFile(Server.MailDir(), Size, Count);
  EXPECT_EQ(R.Output, std::to_string(Size) + " " + std::to_string(Count) + "\n");
  EXPECT_EQ(Count, 9);
}

// ---- archive ----

TEST_F(LocalDeliveryTest, ArchiveFoldersAreMappedBelowTheArchivePath) {
  const std::string Archive = Server.ServerDir() + "archive/";
  test::FixedTimeZone Utc(0);
  test::FakeClock Clock(platform::SYSTEMTIME{2026, 3, 0, 7, 10, 0, 0, 0});
  // The quoted part of the path is a date pattern filled in from the clock: on the fake date of 7
  // March 2026 it becomes 2026-03.
  Set([&](TServerConfig& S) { S.ArchivePath = Archive + "\"yyyy-mm\"/"; });
  const std::string Source = Server.TempFile("20260307100000001.tmp", kMessage);
  // Rules in order: the mail folder itself maps to the archive's root; a folder below it keeps its
  // relative path; a folder elsewhere is cut at the account's own domain and user part, keeping
  // what follows (Work/); without that part the account's address gives the folder; without an
  // account there is no copy, just a log entry.
  const struct {
    std::string Folder, Account;
    std::string Expected;  // the folder of the copy below Archive; '' none
  } Cases[] = {
      {Server.MailDir(), "", "2026-03/"},
      {Server.MailDir() + "example.com/alice/inbox/", "", "2026-03/example.com/alice/inbox/"},
      {"/elsewhere/example.com/bob/Work/", "bob@example.com", "2026-03/example.com/bob/Work/"},
      {"/elsewhere/box/", "bob@example.com", "2026-03/example.com/bob/"},
      {"/elsewhere/box/", "", ""},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Folder);
    fs::remove_all(Archive);
    ArchiveMessageCopy(Source, Case.Folder, false, Case.Account);
    const auto Copies = test::FilesIn(Archive, ".tmp");
    if (Case.Expected.empty()) {
      EXPECT_TRUE(Copies.empty());
      continue;
    }
    ASSERT_EQ(Copies.size(), 1u);
    EXPECT_EQ(Copies[0], Archive + Case.Expected + "20260307100000001.tmp");
  }
  EXPECT_TRUE(Logged("Error in autoarchive into /elsewhere/box/"));
  fs::remove_all(Archive);
  // The third argument gives the copy the ending ".imap" but does not change its content: the
  // stuffed dot stays, unlike in a copy made by CopyToImapFile.
  ArchiveMessageCopy(Source, Server.MailDir(), true, "");
  const auto Imap = test::FilesIn(Archive, ".imap");
  ASSERT_EQ(Imap.size(), 1u);
  EXPECT_EQ(test::ReadFileBytes(Imap[0]), kMessage);
}

TEST_F(LocalDeliveryTest, ArchiveModesSpamAndListedAccounts) {
  const std::string Archive = Server.ServerDir() + "archive/";
  // Mode 0 archives incoming mail, 2 outgoing mail and 1 both. Spam is left out only when SkipSpam
  // is on as well, and ListedOnly with no account listed archives nothing.
  const struct {
    uint8_t Mode;
    bool Spam, SkipSpam, ListedOnly;
    size_t Incoming, Outgoing;
  } Cases[] = {
      {0, false, false, false, 1, 0}, {1, false, false, false, 1, 1}, {2, false, false, false, 0, 1},
      {1, true, true, false, 0, 0},   {1, true, false, false, 1, 1},  {1, false, false, true, 0, 0},
  };
  for (const auto& Case : Cases) {
    // Packs the case into one number for the failure message: mode 1 with Spam and SkipSpam set
    // reads 1110.
    SCOPED_TRACE(int(Case.Mode) * 1000 + Case.Spam * 100 + Case.SkipSpam * 10 + Case.ListedOnly);
    fs::remove_all(Archive);
    Set([&](TServerConfig& S) {
      S.ArchiveOn = true;
      S.ArchiveMode = Case.Mode;
      S.ArchivePath = Archive;
      S.ArchiveSkipSpam = Case.SkipSpam;
      S.ArchiveListedOnly = Case.ListedOnly;
    });
    TSMTPConnection C;
    test::ReadyMessage(Server, C, kMessage, "dave@example.com");
    C.IsSpam = Case.Spam;
    // These four fields make alice the local sender, which is why the outgoing copy is looked for
    // in her ~sent/ folder in the archive.
    C.SenderDomainLocal = true;
    C.HasSenderAccount = true;
    ASSERT_TRUE(GetAccount("alice@example.com", C.SenderAccount));
    C.SenderAccountAddress = "alice@example.com";
    TAccountRecord Dave;
    ASSERT_TRUE(GetAccount("dave@example.com", Dave));
    DeliverToFolder(C, "dave@example.com", Dave, false, "", 0, Case.Spam);
    // Counted before DeliverMessage runs, because that call delivers to dave too and could add a
    // second incoming copy.
    EXPECT_EQ(test::FilesIn(Archive + "example.com/dave/", ".tmp").size(), Case.Incoming);
    DeliverMessage(C, false, false, "", false);
    EXPECT_EQ(test::FilesIn(Archive + "example.com/alice/~sent/", ".tmp").size(), Case.Outgoing);
  }
  // The question mark stands for one character, and the comparison is case-sensitive, so DAVE does
  // not match. The empty list set at the end keeps this mask from reaching later tests in the same
  // process.
  SetArchivedAccounts("dav?@example.com");
  EXPECT_TRUE(IsArchivedAccount("dave@example.com"));
  EXPECT_FALSE(IsArchivedAccount("DAVE@example.com"));
  SetArchivedAccounts("");
}

// A message gets one outgoing archive copy. What its walk queues of it (an
// account's forward, with the queue on) is a copy of the message the walk
// archives: it is marked while the walk runs, and a marked message (such a
// forward in its own delivery) makes no copy of its own.
TEST_F(LocalDeliveryTest, AForwardQueuedFromADeliveryIsNotArchivedTwice) {
  const std::string Archive = Server.ServerDir() + "archive/";
  const struct {
    const char* Name;
    bool ArchiveOn, Marked;
    bool MarkedInTheWalk, MarkedAfter;
    size_t Copies;
  } Cases[] = {
      {"archived here", true, false, true, false, 1},
      {"archived by its origin", true, true, true, true, 0},
      {"no archive", false, false, false, false, 0},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    fs::remove_all(Archive);
    Set([&](TServerConfig& S) {
      S.ArchiveOn = Case.ArchiveOn;
      S.ArchiveMode = 2;
      S.ArchivePath = Archive;
    });
    std::vector<bool> SeenInTheWalk;
    const auto Saved = CoreServiceHooks().DeliverToAccount;
    // Stands in for the real store to look at the mark at the moment an account is served, which
    // is when a forward would be queued. Returning true lets the walk count the recipient as
    // delivered.
    CoreServiceHooks().DeliverToAccount = [&](TSMTPConnection& Conn, TAccountRecord&, const TShortString&,
                                              int32_t) {
      SeenInTheWalk.push_back(Conn.OutgoingArchived);
      return true;
    };
    TSMTPConnection C;
    test::ReadyMessage(Server, C, kMessage, "dave@example.com;bob@example.com");
    C.SenderDomainLocal = true;
    C.HasSenderAccount = true;
    ASSERT_TRUE(GetAccount("alice@example.com", C.SenderAccount));
    C.SenderAccountAddress = "alice@example.com";
    C.OutgoingArchived = Case.Marked;
    EXPECT_TRUE(DeliverMessage(C, false, false, "", false));
    // The lambda refers to SeenInTheWalk, which ends with this round, so the hook has to be put
    // back before then.
    CoreServiceHooks().DeliverToAccount = Saved;
    // One entry for each of the two recipients: the mark must already be set for the first and
    // still be set for the second.
    EXPECT_EQ(SeenInTheWalk, std::vector<bool>(2, Case.MarkedInTheWalk));
    // A mark made by this walk is taken off again at its end; one the message arrived with stays.
    // Otherwise a record used again would wrongly count as archived.
    EXPECT_EQ(C.OutgoingArchived, Case.MarkedAfter);
    EXPECT_EQ(test::FilesIn(Archive + "example.com/alice/~sent/", ".tmp").size(), Case.Copies);
  }
}

// ---- loops ----

TEST_F(LocalDeliveryTest, ForwardLoopsDeliverOneCopyEach) {
  for (const char* Start : {"fa@example.com", "self@example.com"}) {
    SCOPED_TRACE(Start);
    TSMTPConnection C;
    test::ReadyMessage(Server, C, kMessage, Start);
    EXPECT_TRUE(DeliverMessage(C, false, false, "", false));
    // The path and depth that track forwards must be wound back by the time the call returns, or
    // the next delivery with the same record would start as if already inside a chain.
    EXPECT_TRUE(C.DeliveryPath.empty());
    EXPECT_EQ(C.Depth, 0);
  }
  // fa forwards to fb and fb back to fa, so the second visit to fa is where the loop is noticed.
  // Both have their copy by then, and neither gets another.
  EXPECT_EQ(test::FilesIn(Box("fa"), ".tmp").size(), 1u);
  EXPECT_EQ(test::FilesIn(Box("fb"), ".tmp").size(), 1u);
  EXPECT_EQ(test::FilesIn(Box("self"), ".tmp").size(), 1u);
  EXPECT_TRUE(Logged("forwarding loop"));
}

TEST_F(LocalDeliveryTest, AForwardChainStopsAtDepth32) {
  TSMTPConnection C;
  test::ReadyMessage(Server, C, kMessage, "c1@example.com");
  EXPECT_TRUE(DeliverMessage(C, false, false, "", false)) << "the first account's own store";
  size_t Copies = 0;
  // The layout chains c1 to c40. Forwarding goes down the chain in order, so 32 copies with c33
  // empty mean that c1 to c32 were served and the rest were not.
  for (int I = 1; I <= 40; ++I) Copies += test::FilesIn(Box("c" + std::to_string(I)), ".tmp").size();
  EXPECT_EQ(Copies, 32u);
  EXPECT_TRUE(test::FilesIn(Box("c33"), ".tmp").empty());
  EXPECT_TRUE(Logged("forwarding stopped at depth 32"));
}

TEST_F(LocalDeliveryTest, AForwardedCopyKeepsTheRecipientsRuleResults) {
  TSMTPConnection C;
  test::ReadyMessage(Server, C, kMessage, "alice@example.com");
  SetRecipientAttribute(C, 0, raFolder, "Work");
  SetRecipientAttribute(C, 0, raFlags, 0x20);
  TAccountRecord Dave;
  ASSERT_TRUE(GetAccount("dave@example.com", Dave));
  Fake.SetSlotResult("ApplyAccountRules", true);
  const auto Saved = CoreServiceHooks().ApplyAccountRules;
  // Plays a rule of dave's account that files the message in a folder of its own. It writes to the
  // recipient entry it is handed, the same record that holds alice's results.
  CoreServiceHooks().ApplyAccountRules = [](TSMTPConnection& Conn, const TAccountRecord&, const TShortString&,
                                            const TShortString&, int32_t Index) {
    SetRecipientAttribute(Conn, Index, raFolder, "DavesOwn");
    return true;
  };
  EXPECT_TRUE(PrepareAccountDelivery(C, Dave, "dave@example.com"));
  CoreServiceHooks().ApplyAccountRules = Saved;
  std::string Folder;
  int32_t Flags = 0;
  GetRecipientAttribute(C, 0, raFolder, Folder);
  GetRecipientAttribute(C, 0, raFlags, Flags);
  // The forward to dave runs in the middle of alice's delivery, so alice's folder and flags must
  // be back afterwards; otherwise her own copy would be stored in DavesOwn.
  EXPECT_EQ(Folder, "Work");
  EXPECT_EQ(Flags, 0x20);
}

// ---- quotas ----

TEST_F(LocalDeliveryTest, SizeLimits) {
  TDomainConfig Limited;
  Limited.SetUserSizeLimitKB(100);
  // An account value of 0 defers to the domain's limit of 100 kB if DomainLimits is on; -1 means
  // no limit. The limit itself still fits: 102400 bytes pass, 102401 do not. 4194304 kB is 2^32
  // bytes, which would become 0 in 32 bits. With AnyLimit set, having a limit at all is enough to
  // refuse, even for one byte.
  const struct {
    int32_t AccountKB;
    bool DomainLimits;
    bool AnyLimit;
    int64_t Size;
    bool Passes;
  } Cases[] = {
      {0, false, false, 1 << 30, true},   {0, false, true, 1, true},          {0, true, true, 1, false},
      {0, true, false, 102400, true},     {0, true, false, 102401, false},    {4194304, false, false, 1 << 20, true},
      {4194304, false, true, 1, false},   {-1, false, false, 1ll << 40, true}, {1, false, false, 1025, false},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(std::to_string(Case.AccountKB) + " kB, " + std::to_string(Case.Size) + " bytes");
    Set([&](TServerConfig& S) { S.DomainSizeLimits = Case.DomainLimits; });
    TAccountRecord A;
    A.Set(AccountField::User::SizeLimit, Case.AccountKB);
    EXPECT_EQ(CheckSizeLimit(A, Case.Size, "x@example.com", &Limited, Case.AnyLimit), Case.Passes);
  }
}

TEST_F(LocalDeliveryTest, AForwardIntoAFullMailboxStoresNothing) {
  Set([](TServerConfig& S) { S.SizeFileMode = 0; });
  TAccountRecord Alice;
  ASSERT_TRUE(GetAccount("alice@example.com", Alice));
  // The limits are set on this local copy of the record, which is handed straight to
  // PrepareAccountDelivery; users.cfg is not changed.
  Alice.Set(AccountField::User::MailboxLimitOn, true);
  Alice.Set(AccountField::User::MailboxLimitKB, 1);
  fs::create_directories(Box("alice"));
  test::WriteFileBytes(Box("alice") + "old.tmp", std::string(4096, 'x'));
  TSMTPConnection C;
  test::ReadyMessage(Server, C, kMessage, "dave@example.com");
  // The 4096 bytes of old.tmp already exceed the limit of 1024. With 8 kB there are 8192 bytes for
  // 4096 + 55 = 4151, so the second call passes.
  EXPECT_FALSE(PrepareAccountDelivery(C, Alice, "alice@example.com"));
  Alice.Set(AccountField::User::MailboxLimitKB, 8);
  EXPECT_TRUE(PrepareAccountDelivery(C, Alice, "alice@example.com")) << "room for the message";
}

// ---- many stores into one mailbox ----

TEST_F(LocalDeliveryTest, ParallelStoresOnAFrozenClockReplaceNothing) {
  test::FixedTimeZone Utc(0);
  test::FakeClock Clock(platform::SYSTEMTIME{2026, 3, 0, 7, 10, 0, 0, 0});
  TAccountRecord Alice;
  ASSERT_TRUE(GetAccount("alice@example.com", Alice));
  const std::string Source = Server.TempFile("m", "x");
  std::vector<std::thread> Threads;
  // The threads count failures in an atomic and the main thread checks it after the joins. Each
  // store has a connection record of its own; the source file is shared and only read.
  std::atomic<int> Failed{0};
  for (int T = 0; T < 8; ++T)
    Threads.emplace_back([&] {
      for (int I = 0; I < 1500; ++I) {
        TSMTPConnection C;
        C.FileName = Source;
        if (!DeliverToFolder(C, "alice@example.com", Alice, false, "", 0, false)) ++Failed;
      }
    });
  for (auto& T : Threads) T.join();
  EXPECT_EQ(Failed, 0);
  const auto Files = test::FilesIn(Box("alice"), ".tmp");
  // 8 threads with 1500 stores each. Fewer files here would mean that one store replaced another's
  // message.
  EXPECT_EQ(Files.size(), 12000u);
  std::set<std::string> Stamps;
  for (const std::string& F : Files) Stamps.insert(F.substr(Box("alice").size(), 14));
  // The first 14 characters of a name are the date and time to the second, followed by a
  // four-digit counter, so one second holds 10000 names. With the clock standing still, 12000
  // stores have to move on to the following second: two stamps.
  EXPECT_EQ(Stamps.size(), 2u);
}

// Another writer's work file at the name a store draws next (another
// process drawing from the same clock): the store moves on to the next
// name and leaves that file as it is.
TEST_F(LocalDeliveryTest, AWorkFileAnotherWriterHoldsIsPassedOver) {
  test::FixedTimeZone Utc(0);
  test::FakeClock Clock(platform::SYSTEMTIME{2026, 3, 0, 7, 10, 0, 0, 0});
  const struct {
    const char* User;
    std::string Folder;  // the mailbox folder the copy goes to
    const char* Ending;
    std::string Stored;  // what the copy holds
  } Cases[] = {
      {"alice", Box("alice"), ".tmp", kMessage},
      {"bob", Box("bob") + "inbox/", ".imap", "From: a@remote.org\r\nSubject: hi\r\n\r\nline one\r\n.dotted\r\n"},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.User);
    const std::string Address = std::string(Case.User) + "@example.com";
    TAccountRecord Account;
    ASSERT_TRUE(GetAccount(Address, Account));
    TSMTPConnection C;
    test::ReadyMessage(Server, C, kMessage, Address);
    // The name after the one drawn here is the store's.
    TShortString Drawn;
    // Draws a name just to learn where the shared counter stands. The frozen clock keeps the
    // 14-digit stamp the same, so the name the store tries first can be worked out.
    GetUniqueFileName(Case.Folder, Case.Ending, false, Drawn);
    const std::string Stamp = Drawn.substr(0, Case.Folder.size() + 14);
    const int Counter = std::stoi(Drawn.substr(Stamp.size(), 4));
    char Next[8];
    // Four digits that wrap around: after 0123 comes 0124, after 9999 comes 0000.
    snprintf(Next, sizeof Next, "%04d", (Counter + 1) % 10000);
    const std::string Taken = Stamp + Next + Case.Ending;
    // Only the work file is planted; the final name stays free. A store that looked just for the
    // final name would therefore write into the other writer's file.
    test::WriteFileBytes(MessageWorkFileName(Taken), "another writer's bytes");

    EXPECT_TRUE(DeliverToFolder(C, Address, Account, false, "", 0, false));
    EXPECT_EQ(test::ReadFileBytes(MessageWorkFileName(Taken)), "another writer's bytes");
    // The final name that belongs to the planted work file must stay free for its writer, so the
    // store may not publish its own copy there.
    EXPECT_FALSE(fs::exists(Taken));
    const auto Files = test::FilesIn(Case.Folder, Case.Ending);
    ASSERT_EQ(Files.size(), 1u);
    EXPECT_EQ(test::ReadFileBytes(Files[0]), Case.Stored);
    fs::remove(MessageWorkFileName(Taken));
  }
  EXPECT_EQ(test::SizeFilesAgainstRecount(Server.MailDir()), std::vector<std::string>());
}

TEST_F(LocalDeliveryTest, AFolderWithEveryNameTakenRefusesTheStore) {
  test::FixedTimeZone Utc(0);
  test::FakeClock Clock(platform::SYSTEMTIME{2026, 3, 0, 7, 10, 0, 0, 0});
  TAccountRecord Alice;
  ASSERT_TRUE(GetAccount("alice@example.com", Alice));
  fs::create_directories(Box("alice"));
  // Takes all 10000 names of the clock's second and of the two after it. The next second would be
  // free, so the expected refusal also shows that the search for a name has an end and does not
  // run ahead of the clock without limit.
  for (const char* Second : {"20260307100000", "20260307100001", "20260307100002"})
    for (int I = 0; I < 10000; ++I) {
      char Name[8];
      snprintf(Name, sizeof Name, "%04d", I);
      // The unnamed stream creates an empty file and closes it at once. Being empty, it would show
      // by its size if a message were written over it.
      std::ofstream(Box("alice") + Second + Name + ".tmp");
    }
  TSMTPConnection C;
  test::ReadyMessage(Server, C, kMessage, "alice@example.com");
  EXPECT_FALSE(DeliverToFolder(C, "alice@example.com", Alice, false, "", 0, false));
  for (const std::string& F : test::FilesIn(Box("alice"), ".tmp"))
    if (fs::file_size(F) != 0) ADD_FAILURE() << F;
  EXPECT_EQ(test::FilesIn(Box("alice"), ".tmp").size(), 30000u);
  for (const std::string& F : test::FilesIn(Box("alice"), ".tmp")) ASSERT_EQ(fs::file_size(F), 0u) << F;
  EXPECT_TRUE(Logged("no free name"));

  // A folder whose path leaves no room for the flags suffix.
  const std::string Deep(231 - Box("alice").size() - 1, 'd');
  fs::create_directories(Box("alice") + Deep);
  EXPECT_FALSE(DeliverToFolder(C, "alice@example.com", Alice, false, Deep, 0x2A, false));
  EXPECT_TRUE(test::FilesIn(Box("alice") + Deep, "").empty());
  EXPECT_TRUE(DeliverToFolder(C, "alice@example.com", Alice, false, Deep, 0, false)) << "the control";
}

// ---- transactions ----

TEST_F(LocalDeliveryTest, InATransactionNothingIsVisibleBeforeTheCommit) {
  TSMTPConnection C;
  test::ReadyMessage(Server, C, kMessage, "alice@example.com;bob@example.com;x@remote.org");
  TDeliveryTransaction T;
  {
    // Deliveries made while the scope stands are gathered in T. Leaving the scope does not publish
    // them; that takes the Commit further down.
    TDeliveryTransactionScope Scope(T);
    EXPECT_TRUE(DeliverMessage(C, false, false, "", false));
  }
  EXPECT_TRUE(test::FilesIn(Server.MailDir(), ".tmp").empty());
  EXPECT_TRUE(test::FilesIn(Server.MailDir(), ".imap").empty());
  EXPECT_TRUE(test::FilesIn(Server.OutgoingDir(), ".tmp").empty());
  // One entry per file to publish: alice's copy, bob's copy and the queue file for x.
  EXPECT_EQ(T.Pending().size(), 3u);
  EXPECT_TRUE(T.Commit());
  EXPECT_TRUE(fs::exists(C.FileName));
  EXPECT_EQ(test::FilesIn(Box("alice"), ".tmp").size(), 1u);
  EXPECT_EQ(test::FilesIn(Box("bob"), ".imap").size(), 1u);
  EXPECT_EQ(QueuedTo(), std::vector<std::string>{"To: <x@remote.org>"});

  TDeliveryTransaction Aborted;
  {
    TDeliveryTransactionScope Scope(Aborted);
    // The second argument is now true, so the delivery asks for its source to be deleted. In a
    // transaction that wish has to wait, since the message would be lost if the delivery were then
    // given up.
    EXPECT_TRUE(DeliverMessage(C, true, false, "", false));
  }
  EXPECT_EQ(test::ReadFileBytes(C.FileName), kMessage) << "the source waits for the commit";
  Aborted.Abort();
  EXPECT_EQ(test::ReadFileBytes(C.FileName), kMessage) << "an aborted delivery keeps its source";
  TDeliveryTransaction Committed;
  {
    TDeliveryTransactionScope Scope(Committed);
    EXPECT_TRUE(DeliverMessage(C, true, false, "", false));
  }
  EXPECT_TRUE(fs::exists(C.FileName));
  EXPECT_TRUE(Committed.Commit());
  EXPECT_FALSE(fs::exists(C.FileName)) << "the commit deletes the source";
  // Looks through the whole server folder, so work files of the aborted transaction would be found
  // as well as those of the two committed ones.
  EXPECT_EQ(test::FilesIn(Server.ServerDir(), MessageWorkExtension).size(), 0u);
  EXPECT_TRUE(test::FilesIn(Server.OutgoingDir(), ".tm$").empty());
  // One copy from the first commit and one from the last; the aborted delivery adds none.
  EXPECT_EQ(test::FilesIn(Box("alice"), ".tmp").size(), 2u);
}

// A commit whose mailbox totals cannot be written (files may not grow, as
// on a full disk) publishes its copies and marks their folders; the next
// commit, with room again, measures them anew: every size.dat equals a
// recount, also of the mailbox that commit does not deliver to. The first
// two commits run in a child (the marks are its own).
TEST_F(LocalDeliveryTest, TotalsACommitCouldNotWriteAreMeasuredAnewByTheNextCommit) {
  Set([](TServerConfig& S) { S.SizeFileMode = 2; });
  // One complete delivery: the message is written anew, since a commit with the second argument
  // true deletes it, then gathered under the scope, and committed after the scope has ended.
  auto Commit = [&](const std::string& Recipients) {
    TSMTPConnection C;
    test::ReadyMessage(Server, C, kMessage, Recipients);
    TDeliveryTransaction T;
    {
      TDeliveryTransactionScope Scope(T);
      if (!DeliverMessage(C, true, false, "", false)) return false;
    }
    return T.Commit();
  };
  ASSERT_TRUE(Commit("alice@example.com;bob@example.com"));
  const pid_t Child = fork();
  ASSERT_GE(Child, 0);
  // The child reports through its exit code, as a failed gtest check in it would not reach the
  // parent. Using _exit also skips the destructors, so the child does not tear down the fixture's
  // server folder while the parent still needs it.
  if (Child == 0) {
    TSMTPConnection C;
    test::ReadyMessage(Server, C, kMessage, "alice@example.com;bob@example.com");
    TDeliveryTransaction T;
    {
      TDeliveryTransactionScope Scope(T);
      if (!DeliverMessage(C, true, false, "", false)) _exit(10);
    }
    // The copies are written; their renames need no room, the totals do.
    signal(SIGXFSZ, SIG_IGN);
    rlimit Old{}, Full{};
    getrlimit(RLIMIT_FSIZE, &Old);
    Full = Old;
    // Only the soft limit goes to 0. The hard limit stays, which is what allows the old value to
    // be set again after the commit.
    Full.rlim_cur = 0;
    setrlimit(RLIMIT_FSIZE, &Full);
    const bool Committed = T.Commit();
    setrlimit(RLIMIT_FSIZE, &Old);
    // The messages themselves are in place after the renames, so Commit has to report success even
    // though the totals failed; a false here could make a caller deliver the same mail twice.
    if (!Committed) _exit(11);
    // Makes sure the situation really arose: if the size files already agreed with a recount, the
    // next commit would have nothing to repair and the test would prove nothing.
    if (test::SizeFilesAgainstRecount(Server.MailDir()).empty()) _exit(12);  // the totals were written
    // Delivers to alice alone although bob's folder was marked too, so the parent's recount finds
    // out whether bob's totals were put right as well.
    _exit(Commit("alice@example.com") ? 0 : 13);
  }
  int Status = 0;
  ASSERT_EQ(waitpid(Child, &Status, 0), Child);
  ASSERT_TRUE(WIFEXITED(Status));
  ASSERT_EQ(WEXITSTATUS(Status), 0);
  // One copy from the parent's commit and two from the child's.
  EXPECT_EQ(test::FilesIn(Box("alice"), ".tmp").size(), 3u);
  EXPECT_EQ(test::SizeFilesAgainstRecount(Server.MailDir()), std::vector<std::string>());
}

// A taken name must not be overwritten. RenameDeliveredFile picks another one, hands it back
// through its second argument and keeps the ending, which for a mailbox message includes the
// flags.
TEST(DeliveryTransactionTest, AClashDrawsAFreshNameOfTheSameKind) {
  test::TempDir Dir;
  const struct {
    TPublishKind Kind;
    std::string Final;
    std::string Ending;
  } Cases[] = {
      {TPublishKind::MailboxMessage, "202603071000000001-0000002A.imap", "-0000002A.imap"},
      {TPublishKind::QueueFile, "202603071000000001.tmp", ".tmp"},
      {TPublishKind::CopyFile, "copy.eml", ".eml"},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Final);
    const std::string Final = Dir.File(Case.Final);
    test::WriteFileBytes(Final, "old");
    // Written again for each case, because a successful rename takes the work file away.
    test::WriteFileBytes(Dir.File("work"), "new");
    std::string Name = Final;
    EXPECT_TRUE(RenameDeliveredFile(Dir.File("work"), Name, Case.Kind));
    EXPECT_NE(Name, Final);
    EXPECT_EQ(Name.substr(Name.size() - Case.Ending.size()), Case.Ending);
    EXPECT_EQ(test::ReadFileBytes(Final), "old");
    EXPECT_EQ(test::ReadFileBytes(Name), "new");
  }
  std::string Name = Dir.File("x.tmp");
  // The target name is free here, so the failure comes from the missing work file: drawing fresh
  // names cannot help, and the call has to return false.
  EXPECT_FALSE(RenameDeliveredFile(Dir.File("missing"), Name, TPublishKind::CopyFile));
}

}  // namespace
}  // namespace qz
