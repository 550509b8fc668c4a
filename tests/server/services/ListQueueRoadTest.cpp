// Mailing lists on the server's whole road, through the incoming queue as a
// process (testsupport/queuehost) with four threads: posts dropped into the
// queue reach every member once, a list that names itself or a list that
// names another list naming it back stops, and a process killed inside a
// list batch and run again leaves each member's copy once and no work file.
// Python's scan by Message-Id counts the copies.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "QZTestPaths.h"
#include "base/ServerRuntimeUnit.h"
#include "server/core/SMTPUnit.h"
#include "server/services/MailQueueUnit.h"
#include "support/QueueHostRun.h"
#include "support/ServerRecords.h"
#include "support/TestUtil.h"
#include "testsupport/ServerFixture.h"

namespace qz {
namespace {

using test::UsersCfg;

constexpr char kSender[] = "<sender@remote.org>";

test::TServerLayout Layout() {
  test::TServerLayout L;
  L.Domains = {{"example.com", {{"users.cfg", UsersCfg(R"({"records": [
      {"Aliases": "ann"}, {"Aliases": "bob"}, {"Aliases": "cy"},
      {"AccountType": 1, "Aliases": "plain", "List.MembersFile": "lists/plain.txt"},
      {"AccountType": 1, "Aliases": "self;selfie", "List.MembersFile": "lists/self.txt"},
      {"AccountType": 1, "Aliases": "both;bothy", "List.MembersFile": "lists/both.txt"},
      {"AccountType": 1, "Aliases": "pa", "List.MembersFile": "lists/pa.txt"},
      {"AccountType": 1, "Aliases": "pb", "List.MembersFile": "lists/pb.txt"},
      {"AccountType": 1, "Aliases": "personal", "List.ListPersonalTo": true, "List.MembersFile": "lists/plain.txt"}
    ]})")}}}};
  L.ConfigFiles = {
      {"lists/plain.txt", "ann@example.com\r\nbob@example.com\r\ncy@example.com\r\nfar@remote.org\r\n"},
      // Under one of its names, and (in another letter case) under both.
      {"lists/self.txt", "ann@example.com\r\nself@example.com\r\nbob@example.com\r\n"},
      {"lists/both.txt", "ann@example.com\r\nBoth@Example.com\r\nList <bothy@example.com>\r\nbob@example.com\r\n"},
      // Two lists that hold each other; ann is on both.
      {"lists/pa.txt", "ann@example.com\r\npb@example.com\r\n"},
      {"lists/pb.txt", "bob@example.com\r\nann@example.com\r\npa@example.com\r\n"}};
  L.StartUnits = false;  // queuehost runs the server; this process only lays out and reads
  return L;
}

class ListQueueRoadTest : public ::testing::Test {
 protected:
  void SetUp() override { Fresh(); }

  // A new server folder with the lists above, run with four threads; with
  // Queued, list batches go through the incoming queue too.
  void Fresh(bool Queued = false) {
    Server.reset();
    Server = std::make_unique<test::TServerFixture>(Layout());
    std::ofstream(Server->ServerDir() + "queuehost.ini", std::ios::binary | std::ios::trunc)
        << "Domains=example.com\r\nMaxQueueThreads=4\r\nUseIncomingQueue=" << (Queued ? "1" : "0") << "\r\n";
  }

  int Host(const std::string& Args = "") { return test::RunQueueHost(Server->Root(), Args, Output); }
  void Drop(const std::string& Prefix, int Count, const std::string& List) {
    test::DropQueueMessages(Server->IncomingDir(), Prefix, Count, kSender, "<" + List + "@example.com>");
  }

  // Each of the Count posts "Prefix-i" is in exactly the places Want, each
  // as often as it says, and nowhere else.
  static void ExpectPlaces(const test::TQueueCopies& Found, const std::string& Prefix, int Count,
                           const std::map<std::string, int>& Want) {
    for (int i = 0; i < Count; ++i) {
      const std::string Id = Prefix + "-" + std::to_string(i) + "@test ";
      std::map<std::string, int> Got;
      for (const auto& [Key, N] : Found.Copies)
        if (Key.compare(0, Id.size(), Id) == 0) Got[Key.substr(Id.size())] = N;
      EXPECT_EQ(Got, Want) << Id;
    }
  }

  std::unique_ptr<test::TServerFixture> Server;
  std::string Output;
};

const std::map<std::string, int> kPlainMembers = {
    {"example.com/ann", 1}, {"example.com/bob", 1}, {"example.com/cy", 1}, {"outgoing", 1}};

// Runs of 20 posts each; QZ_LIST_ROAD_RUNS=50 runs the long road.
TEST_F(ListQueueRoadTest, EveryPostReachesEveryMemberOnceRunAfterRun) {
  const char* Runs = getenv("QZ_LIST_ROAD_RUNS");
  const int kRuns = Runs != nullptr && atoi(Runs) > 0 ? atoi(Runs) : 3;
  constexpr int kPosts = 20;
  for (int Run = 0; Run < kRuns; ++Run) {
    SCOPED_TRACE("run " + std::to_string(Run));
    const std::string Prefix = "run" + std::to_string(Run);
    Drop(Prefix, kPosts, "plain");
    ASSERT_EQ(Host(), 0) << Output;
    const test::TQueueCopies Found = test::ScanQueueCopies(Server->ServerDir());
    ExpectPlaces(Found, Prefix, kPosts, kPlainMembers);
    EXPECT_EQ(Found.Unfinished, std::vector<std::string>());
    EXPECT_EQ(test::SizeFilesAgainstRecount(Server->MailDir()), std::vector<std::string>());
  }
}

TEST_F(ListQueueRoadTest, AListNeverSendsToItself) {
  struct Case {
    const char* List;
    std::map<std::string, int> Want;
  };
  // ann is on both lists of the pair: once through each.
  const std::vector<Case> Cases = {
      {"self", {{"example.com/ann", 1}, {"example.com/bob", 1}}},
      {"both", {{"example.com/ann", 1}, {"example.com/bob", 1}}},
      {"pa", {{"example.com/ann", 2}, {"example.com/bob", 1}}},
      {"pb", {{"example.com/ann", 2}, {"example.com/bob", 1}}},
  };
  for (const bool Queued : {false, true}) {
    SCOPED_TRACE(Queued ? "batches queued" : "batches delivered at once");
    Fresh(Queued);
    for (const Case& C : Cases) Drop(C.List, 5, C.List);
    // A list that kept sending to itself would not stop: the run is bounded.
    ASSERT_EQ(test::RunQueueHost(Server->Root(), "", Output, 120), 0) << Output;
    const test::TQueueCopies Found = test::ScanQueueCopies(Server->ServerDir());
    for (const Case& C : Cases) {
      SCOPED_TRACE(C.List);
      ExpectPlaces(Found, C.List, 5, C.Want);
    }
    EXPECT_EQ(Found.Unfinished, std::vector<std::string>());
    EXPECT_EQ(test::SizeFilesAgainstRecount(Server->MailDir()), std::vector<std::string>());
  }
}

TEST_F(ListQueueRoadTest, AKillInsideAListBatchLeavesEachCopyOnceAndNoWorkFile) {
  struct Case {
    const char* Point;  // a list job's point (see testsupport/queuehost.cpp)
    int Hit;            // the time it is reached
    bool Queued;        // batches go through the incoming queue
    const char* List = "plain";
  };
  // A batch of a post to "plain" makes three mailbox copies and one
  // outgoing queue file (or one queued message, its envelope written
  // first): a work file announced, written and held for the commit each.
  const Case Cases[] = {
      {"loaded", 2, false},        {"batch-work", 1, false},     {"batch-work", 6, false},
      {"batch-store", 1, false},   {"batch-store", 3, false},    {"batch-store", 4, false},
      {"batch-store", 6, false},   {"batch-recorded", 2, false}, {"batch-committed", 1, false},
      {"batch-store", 1, true},    {"batch-recorded", 1, true},  {"enveloped", 1, true},
      // Inside the commit's mailbox totals: a member's folder, the domain's
      // and the mail root's shares (each after its size.dat holds it,
      // before and after the journal notes it).
      {"batch-totals", 1, false},  {"batch-totalled", 1, false}, {"batch-totals", 3, false},
      {"batch-totalled", 4, false},
      // A personal-To list: each member's copy gets its own To: header in
      // the temporary folder before it joins the job's files, one batch
      // per member.
      {"member-edited", 1, false, "personal"}, {"member-edited", 3, false, "personal"},
      {"member-edited", 2, true, "personal"},  {"batch-work", 2, false, "personal"},
      {"batch-store", 2, false, "personal"},
      // A member's edited copy made and not yet named in the job's journal:
      // the first member's, and (each member names its copy, then the file
      // it is written through) the second's.
      {"batch-naming", 1, false, "personal"},  {"batch-naming", 3, true, "personal"},
  };
  constexpr int kPosts = 3;
  for (const Case& C : Cases) {
    const std::string At = std::string(C.Point) + ":" + std::to_string(C.Hit);
    SCOPED_TRACE(At + (C.Queued ? " queued " : " ") + C.List);
    Fresh(C.Queued);
    Drop("kill", kPosts, C.List);
    EXPECT_NE(Host("--kill-at " + At), 0) << "not killed: " << Output;
    ASSERT_EQ(Host(), 0) << Output;
    const test::TQueueCopies Found = test::ScanQueueCopies(Server->ServerDir());
    ExpectPlaces(Found, "kill", kPosts, kPlainMembers);
    EXPECT_EQ(test::SizeFilesAgainstRecount(Server->MailDir()), std::vector<std::string>());
    EXPECT_EQ(Found.Unfinished, std::vector<std::string>());
    // Nothing of the jobs.
    std::vector<std::string> Left;
    for (const auto& E : std::filesystem::recursive_directory_iterator(Server->IncomingDir() + "lists"))
      Left.push_back(E.path().string());
    EXPECT_EQ(Left, std::vector<std::string>());
    // Nor a work file in the temporary folder (but the name share file)
    // or in the queue's work folder.
    std::vector<std::string> Temp;
    for (const std::string& Dir : {Server->TempDir(), Server->IncomingDir() + "work/"}) {
      std::error_code Missing;
      for (const auto& E : std::filesystem::recursive_directory_iterator(Dir, Missing))
        if (E.path() != Server->TempDir() + kNameShareFileName) Temp.push_back(E.path().string());
    }
    EXPECT_EQ(Temp, std::vector<std::string>());
    // An envelope another thread had just written when the kill came is
    // young at the next start-up, which leaves it to a later one.
    bool Young = false;
    for (const auto& E : std::filesystem::directory_iterator(Server->IncomingDir()))
      if (E.path().extension() == ".dat") {
        std::filesystem::last_write_time(
            E.path(), std::filesystem::file_time_type::clock::now() - std::chrono::minutes(2));
        Young = true;
      }
    if (Young) {
      ASSERT_EQ(Host(), 0) << Output;
    }
    // Nor an envelope of a batch the kill left unqueued.
    std::vector<std::string> Queue;
    for (const auto& E : std::filesystem::directory_iterator(Server->IncomingDir()))
      if (E.is_regular_file()) Queue.push_back(E.path().filename().string());
    EXPECT_EQ(Queue, std::vector<std::string>());
  }
}

// The accounts a message passed through travel with it through the queue,
// on an envelope line of their own, only when there are any (so an envelope
// without them is the one written before), read and written alike by the
// peer.
TEST(ListQueueEnvelopeTest, TheDeliveryPathTravelsInTheEnvelope) {
  test::TempDir Dir;
  const std::string File = Dir.File("e.dat");
  const std::string Peer = std::string(test::Python3()) + " " + QZ_SOURCE_DIR + "/tests/support/queue_envelope.py ";
  for (const std::string Path : {"pa@example.com;pb@example.com", "odd%name+x@example.com;a b@example.com", ""}) {
    SCOPED_TRACE(Path);
    const std::string PeerLine = Path.empty() ? "" : "DeliveryPath=" + Path + "\n";
    TSMTPConnection Conn;
    Conn.MailFrom = "<s@remote.org>";
    Conn.Recipients = "<ann@example.com>;";
    Conn.Depth = 2;
    Conn.DeliveryPath = Path;
    ASSERT_TRUE(QueueEnvelopeFile(Conn, ShortStr(File), false));
    const test::CommandResult Read = test::RunCommand(Peer + "read", test::ReadFileBytes(File));
    ASSERT_EQ(Read.ExitCode, 0) << Read.Output;
    EXPECT_NE(Read.Output.find("Recipients=<ann@example.com>;\n" + PeerLine), std::string::npos) << Read.Output;
    EXPECT_EQ(Read.Output.find("DeliveryPath") == std::string::npos, Path.empty()) << Read.Output;

    const test::CommandResult Written = test::RunCommand(
        Peer + "write -1", "MailFrom=" + test::Hex("<s@remote.org>") + "\nDepth=2\nRecipients=<ann@example.com>;\n" +
                               PeerLine);
    ASSERT_EQ(Written.ExitCode, 0) << Written.Output;
    test::WriteFileBytes(File, Written.Output);
    TSMTPConnection Loaded;
    ASSERT_TRUE(QueueEnvelopeFile(Loaded, ShortStr(File), true));
    EXPECT_EQ(Loaded.DeliveryPath, Path);
    EXPECT_EQ(Loaded.Depth, 2);
    EXPECT_EQ(Loaded.Recipients, "<ann@example.com>;");
  }
}

// The optional marks travel on lines of their own after the delivery path,
// each only when set: the outgoing archive mark of a forward queued from a
// delivery that archived the post, and the antivirus copy mark. An envelope
// without them (as written before) loads unmarked. Read and written alike
// by the peer.
TEST(ListQueueEnvelopeTest, TheArchiveAndAntivirusMarksTravelInTheEnvelope) {
  test::TempDir Dir;
  const std::string File = Dir.File("e.dat");
  const std::string Peer = std::string(test::Python3()) + " " + QZ_SOURCE_DIR + "/tests/support/queue_envelope.py ";
  struct TCase {
    const char* Path;
    bool Archived;
    bool AvCopy;
  } const Cases[] = {{"", false, false},
                     {"pa@example.com", false, false},
                     {"", true, false},
                     {"pa@example.com;pb@example.com", true, false},
                     {"", false, true},
                     {"pa@example.com;pb@example.com", false, true},
                     {"pa@example.com", true, true}};
  for (const TCase& C : Cases) {
    SCOPED_TRACE(std::string(C.Path) + (C.Archived ? " archived" : "") + (C.AvCopy ? " antivirus copy" : ""));
    const std::string PeerLines = (*C.Path ? "DeliveryPath=" + std::string(C.Path) + "\n" : std::string()) +
                                  (C.Archived ? "OutgoingArchived=1\n" : "") + (C.AvCopy ? "AntivirusCopy=1\n" : "");
    TSMTPConnection Conn;
    Conn.MailFrom = "<s@remote.org>";
    Conn.Recipients = "<ann@example.com>;";
    Conn.DeliveryPath = C.Path;
    Conn.OutgoingArchived = C.Archived;
    Conn.AntivirusCopy = C.AvCopy;
    ASSERT_TRUE(QueueEnvelopeFile(Conn, ShortStr(File), false));
    const test::CommandResult Read = test::RunCommand(Peer + "read", test::ReadFileBytes(File));
    ASSERT_EQ(Read.ExitCode, 0) << Read.Output;
    EXPECT_NE(Read.Output.find("Recipients=<ann@example.com>;\n" + PeerLines), std::string::npos) << Read.Output;
    EXPECT_EQ(Read.Output.find("OutgoingArchived") != std::string::npos, C.Archived) << Read.Output;
    EXPECT_EQ(Read.Output.find("AntivirusCopy") != std::string::npos, C.AvCopy) << Read.Output;

    const test::CommandResult Written = test::RunCommand(
        Peer + "write -1", "MailFrom=" + test::Hex("<s@remote.org>") + "\nRecipients=<ann@example.com>;\n" + PeerLines);
    ASSERT_EQ(Written.ExitCode, 0) << Written.Output;
    test::WriteFileBytes(File, Written.Output);
    TSMTPConnection Loaded;
    Loaded.OutgoingArchived = !C.Archived;  // the read starts from a fresh record
    Loaded.AntivirusCopy = !C.AvCopy;
    ASSERT_TRUE(QueueEnvelopeFile(Loaded, ShortStr(File), true));
    EXPECT_EQ(Loaded.OutgoingArchived, C.Archived);
    EXPECT_EQ(Loaded.AntivirusCopy, C.AvCopy);
    EXPECT_EQ(Loaded.DeliveryPath, C.Path);
    EXPECT_EQ(Loaded.MailFrom, "<s@remote.org>");
    EXPECT_EQ(Loaded.Recipients, "<ann@example.com>;");
  }
}

}  // namespace
}  // namespace qz
