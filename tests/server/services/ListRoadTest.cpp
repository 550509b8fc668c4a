// A list message on the server's whole road: queued for a list account, taken
// by a queue thread, handed by local delivery and the list code to a list
// job, and sent by a list thread through the real delivery into the members'
// mailboxes and the outgoing queue, each member once, nothing left behind.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "QZTestPaths.h"
#include "base/ServerConfigUnit.h"
#include "server/core/CoreServicesUnit.h"
#include "server/core/DeliveryTransactionUnit.h"
#include "server/core/SMTPUnit.h"
#include "server/services/ListThreadUnit.h"
#include "server/services/MailQueueUnit.h"
#include "support/QueueHostRun.h"
#include "support/ServerRecords.h"
#include "support/TestUtil.h"
#include "server/core/AccountUnit.h"
#include "testsupport/FakeCoreServices.h"
#include "testsupport/ServerFixture.h"

namespace qz {
namespace {

namespace fs = std::filesystem;

using test::UsersCfg;

// MemberFile: the list's member file below config/.
test::TServerLayout Layout(const std::string& MemberFile) {
  test::TServerLayout L;
  L.Domains = {{"example.com", {{"users.cfg", UsersCfg(R"({"records": [
      {"Aliases": "ann"}, {"Aliases": "bob"}, {"Aliases": "cy"},
      {"AccountType": 1, "Aliases": "list", "List.Owner": "ann@example.com", "List.MembersFile": ")" +
                                                                       MemberFile + R"(",
       "List.ListTrackDead": true}
    ]})")}}}};
  L.ConfigFiles = {{MemberFile, "ann@example.com\r\nBob <bob@example.com>\r\ncy@example.com;2\r\n"
                                "far@remote.org\r\nnobody@example.com\r\n"}};
  L.Config = [](TServerConfig& C) {
    C.AntispamEnabled = false;
    C.AntivirusEnabled = false;
    C.ContentFiltersEnabled = false;
    C.MaxQueueThreads = -1;  // the test starts the queue thread itself
  };
  return L;
}

// Files below Dir whose bytes hold Text, by path relative to Dir.
std::vector<std::string> FilesHolding(const std::string& Dir, const std::string& Text) {
  std::vector<std::string> Names;
  std::error_code Error;
  for (const auto& E : fs::recursive_directory_iterator(Dir, Error))
    if (E.is_regular_file() && test::ReadFileBytes(E.path().string()).find(Text) != std::string::npos)
      Names.push_back(fs::relative(E.path(), Dir).string());
  std::sort(Names.begin(), Names.end());
  return Names;
}

// Queue threads signal here when one ends.
std::mutex gIdleLock;
std::condition_variable gIdle;

void WaitQueueIdle() {
  std::unique_lock<std::mutex> Guard(gIdleLock);
  gIdle.wait(Guard, [] { return IncomingQueueThreadCount() == 0; });
}

// Runs Threads queue threads until none is left and the list threads they
// started have ended, and then the queue threads those started for the
// batches they queued. Hook sees the queue's points.
void RunQueue(test::TServerFixture& Server, int32_t Threads,
              const std::function<void(const char*, const std::string&)>& Hook = nullptr) {
  IncomingQueue().Point = [&](const char* Point, const std::string& Name) {
    if (Hook) Hook(Point, Name);
    if (std::string(Point) != "idle") return;
    std::lock_guard<std::mutex> Guard(gIdleLock);
    gIdle.notify_all();
  };
  Server.Config()->MaxQueueThreads = Threads;
  for (int32_t i = 0; i < Threads; ++i) StartIncomingQueueThread();
  WaitQueueIdle();
  WaitForListThreads();
  WaitQueueIdle();
  IncomingQueue().Point = nullptr;
}

void RunRoad(const std::string& MemberFile) {
  test::TServerFixture Server{Layout(MemberFile)};
  TSMTPConnection Conn;
  Conn.FileName = Server.TempFile("in.eml",
                                  "From: s@other.org\r\nTo: list@example.com\r\nMessage-Id: <road-1@other.org>\r\n"
                                  "Subject: road\r\n\r\nbody\r\n");
  Conn.MailFrom = "<s@other.org>";
  Conn.Recipients = "<list@example.com>;";
  Conn.RecipientCount = 1;
  Conn.State = csReady;
  Conn.RemoteIP = "192.0.2.7";
  EXPECT_TRUE(EnqueueIncoming(Conn, true, "", true));

  RunQueue(Server, 1);

  // ann and bob in their mailboxes (cy's flags take no list mail), far in
  // the outgoing queue; nobody has no account and lands in the remove file.
  const std::vector<std::string> Stored = FilesHolding(Server.MailDir(), "Message-Id: <road-1@other.org>");
  std::map<std::string, int> PerMailbox;
  for (const std::string& Name : Stored) PerMailbox[Name.substr(0, Name.find('/', Name.find('/') + 1))]++;
  EXPECT_EQ(PerMailbox, (std::map<std::string, int>{{"example.com/ann", 1}, {"example.com/bob", 1}}))
      << testing::PrintToString(Stored);
  const std::vector<std::string> Outgoing = FilesHolding(Server.OutgoingDir(), "Message-Id: <road-1@other.org>");
  EXPECT_EQ(Outgoing.size(), 1u);
  const std::string Queued = Outgoing.empty() ? "" : test::ReadFileBytes(Server.OutgoingDir() + Outgoing[0]);
  EXPECT_NE(Queued.find("far@remote.org"), std::string::npos);
  const std::string Path = Server.ConfigDir() + MemberFile;
  if (Path.size() + 10 <= 137)
    EXPECT_NE(Queued.find("ListFile: " + Path + "\r\n"), std::string::npos) << Queued;
  else
    EXPECT_EQ(Queued.find("ListFile:"), std::string::npos) << Queued;
  EXPECT_EQ(test::ReadFileBytes(Path + ".rem"), "nobody@example.com\r\n");
  EXPECT_EQ(FilesHolding(ListJobsDir(), ""), std::vector<std::string>());
  EXPECT_EQ(Server.TempLeft(), std::vector<std::string>());
}

TEST(ListRoadTest, AQueuedListMessageReachesEachMemberOnce) {
  // The outgoing queue file names the member file for its dead addresses,
  // whole, or leaves the line out when the path is too long for it.
  {
    SCOPED_TRACE("short path");
    RunRoad("lists/list.txt");
  }
  {
    SCOPED_TRACE("long path");
    std::string Path(150, 'd');
    Path.append("/members.txt");
    RunRoad(Path);
  }
}

// A post whose list job, or whose working copy in temp/, cannot be made
// (the folder's path is a plain file) is a store fault of its delivery to
// the list: the list's recipient is deferred with it, the other recipient
// keeps her copy, and nothing of the list is made or sent.
TEST(ListRoadTest, APostWhoseListJobOrWorkingCopyCannotBeMadeWaitsForTheList) {
  struct TCase {
    const char* Name;
    std::function<void(test::TServerFixture&)> Block;
  } const Cases[] = {
      {"the list jobs folder",
       [](test::TServerFixture& S) { test::WriteFileBytes(S.IncomingDir() + "lists", "not a folder"); }},
      {"temp/ for the working copy",
       [](test::TServerFixture& S) {
         test::WriteFileBytes(S.TempDir() + "blocked", "not a folder");
         S.Config()->TempPath = S.TempDir() + "blocked/";
       }},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    test::TServerFixture Server{Layout("lists/list.txt")};
    TSMTPConnection Conn;
    Conn.FileName = Server.TempFile("in.eml",
                                    "From: s@other.org\r\nTo: list@example.com\r\nMessage-Id: <wait-1@other.org>\r\n"
                                    "Subject: wait\r\n\r\nbody\r\n");
    Conn.MailFrom = "<s@other.org>";
    Conn.Recipients = "<list@example.com>;<cy@example.com>;";
    Conn.RecipientCount = 2;
    Conn.State = csReady;
    C.Block(Server);
    TDeliveryTransaction Transaction;
    {
      TDeliveryTransactionScope Scope(Transaction);
      CoreServicesUnit::DeliverMessage(Conn, false, false, "", true);
    }
    ASSERT_EQ(Transaction.DeferredRecipients().size(), 1u);
    EXPECT_EQ(Transaction.DeferredRecipients()[0].Address, "<list@example.com>");
    EXPECT_TRUE(IsStoreError(Transaction.DeferredRecipients()[0].Fault.Error));
    EXPECT_TRUE(Transaction.Commit());
    WaitForListThreads();
    const std::vector<std::string> Stored = FilesHolding(Server.MailDir(), "Message-Id: <wait-1@other.org>");
    ASSERT_EQ(Stored.size(), 1u) << testing::PrintToString(Stored);
    EXPECT_EQ(Stored[0].rfind("example.com/cy/", 0), 0u) << Stored[0];
    EXPECT_EQ(FilesHolding(Server.OutgoingDir(), ""), std::vector<std::string>());
    std::error_code Error;
    if (fs::is_directory(ListJobsDir(), Error)) {
      EXPECT_EQ(FilesHolding(ListJobsDir(), ""), std::vector<std::string>());
    }
  }
}

// Three lists: a plain one, one that writes each member's own To:, and a
// members-only one.
test::TServerLayout ListsLayout() {
  test::TServerLayout L;
  L.Domains = {{"example.com", {{"users.cfg", UsersCfg(R"({"records": [
      {"Aliases": "ann"}, {"Aliases": "bob"}, {"Aliases": "cy"}, {"Aliases": "dee"},
      {"AccountType": 1, "Aliases": "plain", "List.MembersFile": "lists/plain.txt"},
      {"AccountType": 1, "Aliases": "personal", "List.ListPersonalTo": true, "List.MembersFile": "lists/personal.txt"},
      {"AccountType": 1, "Aliases": "mo", "List.MembersOnly": true, "List.MembersFile": "lists/mo.txt"}
    ]})")}}}};
  L.ConfigFiles = {{"lists/plain.txt", "ann@example.com\r\nbob@example.com\r\ncy@example.com\r\nfar@remote.org\r\n"},
                   {"lists/personal.txt", "ann@example.com\r\nBob <bob@example.com>\r\nfar@remote.org\r\n"},
                   {"lists/mo.txt", "ann@example.com;3\r\ncy@example.com;3\r\nposter@remote.org;3\r\n"}};
  L.Config = Layout("lists/plain.txt").Config;
  return L;
}

// "message-id" => place => copies; a mailbox's own subfolders count as the
// mailbox.
std::map<std::string, std::map<std::string, int>> CopiesPerPost(const test::TQueueCopies& Found) {
  std::map<std::string, std::map<std::string, int>> PerPost;
  for (const auto& [Key, N] : Found.Copies) {
    const size_t Space = Key.find(' ');
    std::string Place = Key.substr(Space + 1);
    if (Place.compare(0, 12, "example.com/") == 0) Place = Place.substr(0, Place.find('/', 12));
    PerPost[Key.substr(0, Space)][Place] += N;
  }
  return PerPost;
}

const std::map<std::string, int> kPlainMembers = {
    {"example.com/ann", 1}, {"example.com/bob", 1}, {"example.com/cy", 1}, {"outgoing", 1}};

// A list batch queued inside the list thread's delivery transaction
// becomes a message at the commit: the queue thread that takes it starts
// then, even when every queue thread has ended before the commit.
TEST(ListRoadTest, ABatchQueuedInsideItsListTransactionIsTakenOnceCommitted) {
  test::TServerLayout L = ListsLayout();
  L.Config = [](TServerConfig& C) {
    Layout("").Config(C);
    C.UseIncomingQueue = true;
  };
  test::TServerFixture Server{L};
  ListThreadHooks().Checkpoint = [](const char* Point) {
    if (std::string(Point) == "batch-recorded") WaitQueueIdle();
  };
  test::DropQueueMessages(Server.IncomingDir(), "batch", 1, "<poster@remote.org>", "<plain@example.com>");
  RunQueue(Server, 1);
  ListThreadHooks().Checkpoint = nullptr;
  const test::TQueueCopies Found = test::ScanQueueCopies(Server.ServerDir());
  EXPECT_EQ(CopiesPerPost(Found)["batch-0@test"], kPlainMembers);
  EXPECT_EQ(Found.Unfinished, std::vector<std::string>());
}

// A list job whose name the commit could not give it gets it when the
// queue tries the rename again after the commit; its threads start then.
TEST(ListRoadTest, AListJobNamedByTheRetryAfterTheCommitIsStarted) {
  test::TServerFixture Server{ListsLayout()};
  test::DropQueueMessages(Server.IncomingDir(), "retry", 1, "<poster@remote.org>", "<plain@example.com>");
  std::string Aside;
  RunQueue(Server, 1, [&](const char* Point, const std::string&) {
    const std::string P = Point;
    if (P == "commit") {
      for (const auto& E : fs::directory_iterator(ListJobsDir()))
        if (E.path().extension() == ".jbn") Aside = E.path().string();
      ASSERT_FALSE(Aside.empty());
      fs::rename(Aside, Aside + ".aside");
    } else if (P == "renamed" && !Aside.empty()) {
      fs::rename(Aside + ".aside", Aside);
    }
  });
  const test::TQueueCopies Found = test::ScanQueueCopies(Server.ServerDir());
  EXPECT_EQ(CopiesPerPost(Found)["retry-0@test"], kPlainMembers);
  EXPECT_EQ(FilesHolding(ListJobsDir(), ""), std::vector<std::string>());
}

// Posts to each list beside a mailbox recipient, and messages to two
// mailboxes, through eight queue threads: every post reaches every member
// once, every mailbox recipient once, nothing else is left. A few hundred
// here; make queue-load runs 5000 (QZ_QUEUE_LOAD), also under
// ThreadSanitizer.
TEST(ListRoadTest, ManyPostsToListsThroughEightThreadsReachEachMemberOnce) {
  test::TServerFixture Server{ListsLayout()};

  const char* Load = getenv("QZ_QUEUE_LOAD");
  const int kEach = (Load != nullptr && atoi(Load) > 0 ? atoi(Load) : 200) / 4;
  const struct {
    const char* Prefix;
    const char* Recipients;
    std::map<std::string, int> Want;  // place => copies of each post
  } Groups[] = {
      {"plain", "<dee@example.com>;<plain@example.com>",
       {{"example.com/ann", 1}, {"example.com/bob", 1}, {"example.com/cy", 1}, {"example.com/dee", 1}, {"outgoing", 1}}},
      {"personal", "<personal@example.com>;<dee@example.com>",
       {{"example.com/ann", 1}, {"example.com/bob", 1}, {"example.com/dee", 1}, {"outgoing", 1}}},
      // The poster is a member: left out as the sender.
      {"mo", "<dee@example.com>;<mo@example.com>", {{"example.com/ann", 1}, {"example.com/cy", 1}, {"example.com/dee", 1}}},
      {"direct", "<dee@example.com>;<bob@example.com>", {{"example.com/bob", 1}, {"example.com/dee", 1}}},
  };
  for (const auto& G : Groups)
    test::DropQueueMessages(Server.IncomingDir(), G.Prefix, kEach, "<poster@remote.org>", G.Recipients);
  RunQueue(Server, 8);

  const test::TQueueCopies Found = test::ScanQueueCopies(Server.ServerDir());
  std::map<std::string, std::map<std::string, int>> PerPost = CopiesPerPost(Found);
  EXPECT_EQ(PerPost.size(), std::size(Groups) * static_cast<size_t>(kEach));
  for (const auto& G : Groups) {
    SCOPED_TRACE(G.Prefix);
    int Wrong = 0;
    for (int i = 0; i < kEach && Wrong < 10; ++i) {
      const std::string Id = std::string(G.Prefix) + "-" + std::to_string(i) + "@test";
      EXPECT_EQ(PerPost[Id], G.Want) << Id;
      if (PerPost[Id] != G.Want) ++Wrong;
    }
  }
  EXPECT_EQ(Found.Unfinished, std::vector<std::string>());
  EXPECT_EQ(FilesHolding(ListJobsDir(), ""), std::vector<std::string>());
  EXPECT_EQ(IncomingQueueThreadCount(), 0);
  EXPECT_EQ(test::SizeFilesAgainstRecount(Server.MailDir()), std::vector<std::string>());
}

TEST(ListRoadTest, DomainUserListsSendToTheVisibleUsers) {
  test::TServerLayout L;
  L.Domains = {{"example.com", {{"users.cfg", UsersCfg(R"({"records": [
      {"Aliases": "ann"}, {"Aliases": "hid", "User.HideFromLists": true}, {"Aliases": "boss", "User.DomainAdmin": true},
      {"AccountType": 1, "Aliases": "all", "List.MemberSource": 1},
      {"AccountType": 1, "Aliases": "admins", "List.MemberSource": 3}
    ]})")}}},
               {"other.org", {{"users.cfg", UsersCfg(R"({"records": [{"Aliases": "zed"}]})")}}}};
  test::TServerFixture Server{L};
  test::FakeCoreServices Fake;
  struct Case {
    std::string Alias;
    std::string Recipients;
  };
  const std::vector<Case> Cases = {{"all", "<ann@example.com>;<boss@example.com>;"}, {"admins", "<boss@example.com>;"}};
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Alias);
    TAccountRecord List;
    ASSERT_TRUE(GetAccount(C.Alias + "@example.com", List));
    const size_t Before = Fake.Deliveries().size();
    const std::string Message = Server.TempFile("m.eml", "From: s@other.org\r\nSubject: x\r\n\r\nb\r\n");
    ASSERT_TRUE(CreateListJob(Message, "<s@other.org>", "", "example.com", 0, List, 0, false, false, "S"));
    StartListJobs();
    WaitForListThreads();
    const auto D = Fake.Deliveries();
    ASSERT_EQ(D.size(), Before + 1);
    EXPECT_EQ(D.back().Conn.Recipients, C.Recipients);
  }
}

}  // namespace
}  // namespace qz
