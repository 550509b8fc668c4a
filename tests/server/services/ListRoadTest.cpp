// A list message on the server's whole road: queued for a list account, taken
// by a queue thread, handed by local delivery and the list code to a list
// job, and sent by a list thread through the real delivery into the members'
// mailboxes and the outgoing queue, each member once, nothing left behind.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "QZTestPaths.h"
#include "base/ServerConfigUnit.h"
#include "server/core/SMTPUnit.h"
#include "server/services/ListThreadUnit.h"
#include "server/services/MailQueueUnit.h"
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

  std::mutex Lock;
  std::condition_variable Idle;
  IncomingQueue().Point = [&](const char* Point, const std::string&) {
    if (std::string(Point) != "idle") return;
    std::lock_guard<std::mutex> Guard(Lock);
    Idle.notify_all();
  };
  Server.Config()->MaxQueueThreads = 1;
  StartIncomingQueueThread();
  {
    std::unique_lock<std::mutex> Guard(Lock);
    Idle.wait(Guard, [] { return IncomingQueueThreadCount() == 0; });
  }
  WaitForListThreads();
  IncomingQueue().Point = nullptr;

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
  EXPECT_EQ(FilesHolding(Server.TempDir(), ""), std::vector<std::string>());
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
