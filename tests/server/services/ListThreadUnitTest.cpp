// List jobs across kills: a child process runs a job and ends itself at a
// named point of its second batch (or after loading its members); after
// recovery the job resumes and every member holds exactly one delivered copy,
// with nothing temporary left. Also: a batch that raises is logged and the
// job goes on; a job starts only under its final names, and one that cannot
// be read is logged and left; recovery removes jobs that never became
// visible.
#include "server/services/ListThreadUnit.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/ServerRuntimeUnit.h"
#include "platform/rtl/DateUtils.h"
#include "server/core/CoreServicesUnit.h"
#include "server/core/DeliveryTransactionUnit.h"
#include "server/core/SMTPUnit.h"
#include "server/services/MailQueueUnit.h"
#include "support/FakeTime.h"
#include "support/TestUtil.h"
#include "testsupport/ServerFixture.h"

namespace qz {
namespace {

namespace fs = std::filesystem;
namespace LF = AccountField::List;

std::vector<std::string> FilesBelow(const std::string& Dir) {
  std::vector<std::string> Names;
  std::error_code Error;
  for (const auto& E : fs::recursive_directory_iterator(Dir, Error))
    if (E.is_regular_file()) Names.push_back(fs::relative(E.path(), Dir).string());
  std::sort(Names.begin(), Names.end());
  return Names;
}

// The files below Dir but the name share file of temp/.
std::vector<std::string> WorkFilesBelow(const std::string& Dir) {
  std::vector<std::string> Names = FilesBelow(Dir);
  Names.erase(std::remove(Names.begin(), Names.end(), kNameShareFileName), Names.end());
  return Names;
}

class ListJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A delivery that stores one counted file per recipient the way mailbox
    // stores do: written under a temporary name, published through the
    // transaction. The copy of LateMember is published into LateFolder,
    // which a test may leave missing so that its rename fails after the
    // copy was written.
    Delivered = Server.MailDir() + "delivered/";
    LateFolder = Delivered + "late/";
    fs::create_directories(LateFolder);
    // The copy of a member in Broken fails as a full mailbox does: its
    // store fault is noted, what was done for it rolled back and the member
    // deferred, as the delivery does.
    CoreServiceHooks().DeliverMessage = [this](TSMTPConnection& Conn, bool, bool, const std::string&, bool) {
      size_t Pos = 0;
      uint16_t Index = 0;
      while (Pos < Conn.Recipients.size()) {
        size_t End = Conn.Recipients.find(';', Pos);
        if (End == std::string::npos) End = Conn.Recipients.size();
        const std::string R = Conn.Recipients.substr(Pos + 1, End - Pos - 2);
        Pos = End + 1;
        TDeliveryTransaction* Transaction = CurrentDeliveryTransaction();
        const TDeliveryTransaction::TMark Mark = Transaction != nullptr ? Transaction->Mark() : TDeliveryTransaction::TMark{};
        TShortString Final;
        GetUniqueFileName(Delivered, "." + R + ".imap", false, Final);
        const std::string Temp = Final + ".part";
        fs::copy_file(Conn.FileName, Temp);
        std::string Name = R == LateMember ? LateFolder + fs::path(Final).filename().string() : Final;
        if (!PublishDeliveredFile(Temp, Name, TPublishKind::MailboxMessage)) return false;
        if (Broken.count(R) != 0 && Transaction != nullptr) {
          NoteStoreFault("the mailbox of " + R, ENOSPC);
          Transaction->RollbackTo(Mark);
          Transaction->Defer({Index, "<" + R + ">", Transaction->Faults().back()});
        }
        ++Index;
      }
      return true;
    };
    std::string Bytes;
    for (int i = 0; i < 250; ++i) Bytes += "m" + std::to_string(1000 + i) + "@r.org\r\n";
    fs::create_directories(Server.ConfigDir() + "lists");
    test::WriteFileBytes(Server.ConfigDir() + "lists/list.txt", Bytes);
  }
  void TearDown() override { CoreServiceHooks().DeliverMessage = nullptr; }

  // Makes a job of the list named Aliases for the members in lists/<Members>
  // (inside the calling thread's delivery transaction, if any); False when
  // CreateListJob refused it.
  bool CreateJobOf(const std::string& Aliases, const std::string& Members, const std::string& Session,
                   bool Expand = false) {
    TAccountRecord List;
    List.Set(AccountField::AccountType, atMailingList);
    List.Set(AccountField::Aliases, Aliases);
    if (Expand) List.Set(LF::ListExpandVariables, true);
    if (!Owner.empty()) {
      // The batches go out from the owner, who gets their notices.
      List.Set(LF::Owner, Owner);
      List.Set(LF::ReplyOriginator, 2);
    }
    const std::string Message = Server.TempFile("in.eml", "From: a@b.org\r\nSubject: %%subject%%\r\n\r\nx\r\n");
    const bool Made = CreateListJob(Message, "<a@b.org>", Server.ConfigDir() + "lists/" + Members, "example.com", 0,
                                    List, 0, false, false, Session);
    fs::remove(Message);
    return Made;
  }
  void CreateJob() { EXPECT_TRUE(CreateJobOf("list", "list.txt", "S1", true)); }
  // Makes the job; its base name.
  std::string MakeJob() {
    CreateJob();
    for (const std::string& Name : FilesBelow(ListJobsDir()))
      if (fs::path(Name).extension() == ".job") return ListJobsDir() + fs::path(Name).stem().string();
    ADD_FAILURE() << "no job";
    return "";
  }
  // Whether the server log of today holds Text.
  bool Logged(const std::string& Text) const {
    for (const std::string& Line : Server.LogLines(0, platform::Date()))
      if (Line.find(Text) != std::string::npos) return true;
    return false;
  }
  void ExpectEachMemberOnce() {
    const auto Count = Copies();
    EXPECT_EQ(Count.size(), 250u);
    for (const auto& [Member, N] : Count) EXPECT_EQ(N, 1) << Member;
  }

  // Copies per member.
  std::map<std::string, int> Copies() {
    std::map<std::string, int> Count;
    for (const std::string& Name : FilesBelow(Delivered)) {
      EXPECT_EQ(fs::path(Name).extension() == ".part", false) << Name;
      if (fs::path(Name).extension() != ".imap") continue;  // size.dat
      const std::string Stem = fs::path(Name).stem().string();  // "<unique name>.<member>"
      Count[Stem.substr(Stem.find('.') + 1)]++;
    }
    return Count;
  }

  test::TServerFixture Server{[] {
    test::TServerLayout L;
    L.Domains = {{"example.com", {}}};
    return L;
  }()};
  std::string Delivered;
  std::string LateFolder;
  std::string LateMember = "m1150@r.org";  // in the second batch
  std::set<std::string> Broken;            // members whose stores fail
  std::string Owner;                       // the list's owner ('' none)
};

// The members each log line "<Head><a>, <b>, ..." names, of the lines
// logged after the first Skip.
std::set<std::string> NamedInLog(const test::TServerFixture& Server, const std::string& Head, size_t Skip = 0) {
  std::set<std::string> Names;
  const std::vector<std::string> Log = Server.LogLines(0, platform::Date());
  for (size_t I = Skip; I < Log.size(); ++I) {
    const size_t At = Log[I].find(Head);
    if (At == std::string::npos) continue;
    std::stringstream S(Log[I].substr(At + Head.size()));
    std::string Name;
    while (std::getline(S, Name, ',')) Names.insert(Name.substr(Name.find_first_not_of(' ')));
  }
  return Names;
}

std::set<std::string> Members(int From, int To) {
  std::set<std::string> Names;
  for (int i = From; i < To; ++i) Names.insert("m" + std::to_string(1000 + i) + "@r.org");
  return Names;
}

// In the rows with a late copy, the late member's folder is missing while
// the child runs, so that copy's rename fails at the second batch's commit:
// made before the recovery, the recovery publishes it; made only after, the
// member gets no copy and its work file stays. Either way every size.dat
// counts what was published. The job expands the message's variables in
// each batch (into a working copy that then replaces the batch's copy): a
// kill once that working copy is made and named in the journal leaves it,
// and the recovery of the job removes it.
TEST_F(ListJobTest, AKilledJobResumesAfterItsLastCommittedBatch) {
  enum TLate { kNone, kMadeBeforeRecovery, kMadeAfterRecovery };
  struct Case {
    const char* Point;
    int Hit;  // which time the point is reached
    TLate Late = kNone;
    bool Expanding = false;  // the kill finds the expansion's working copy written
  };
  for (const Case& C : {Case{"loaded", 1}, Case{"batch-recorded", 2}, Case{"batch-committed", 2},
                        Case{"batch-recorded", 3}, Case{"batch-committed", 2, kMadeBeforeRecovery},
                        Case{"batch-published", 2, kMadeAfterRecovery}, Case{"batch-totals", 3, kMadeAfterRecovery},
                        Case{"batch-published", 2, kMadeBeforeRecovery}, Case{"batch-work", 2, kNone, true}}) {
    SCOPED_TRACE(std::string(C.Point) + " #" + std::to_string(C.Hit) +
                 (C.Late == kNone ? "" : C.Late == kMadeBeforeRecovery ? " late folder before recovery"
                                                                        : " late folder after recovery"));
    // Each row starts from an empty mail folder.
    for (const auto& E : fs::directory_iterator(Server.MailDir())) fs::remove_all(E.path());
    fs::create_directories(C.Late == kNone ? LateFolder : Delivered);
    const std::string Base = MakeJob();
    const pid_t Child = fork();
    ASSERT_GE(Child, 0);
    if (Child == 0) {
      int Seen = 0;
      ListThreadHooks().Checkpoint = [&](const char* Point) {
        if (std::string(Point) == C.Point && ++Seen == C.Hit) _exit(9);
      };
      RunListJob(Base);
      _exit(0);
    }
    int Status = 0;
    ASSERT_EQ(waitpid(Child, &Status, 0), Child);
    ASSERT_TRUE(WIFEXITED(Status));
    EXPECT_EQ(WEXITSTATUS(Status), 9);
    if (C.Expanding) {
      // The working copy is there, wherever the batch makes it.
      std::vector<std::string> Copies;
      for (const std::string& Dir : {Server.TempDir(), IncomingQueueWorkDir()})
        for (const std::string& Name : WorkFilesBelow(Dir)) Copies.push_back(Dir + Name);
      EXPECT_EQ(Copies.size(), 1u);
    }
    // What the server's start-up does after a kill.
    if (C.Late == kMadeBeforeRecovery) fs::create_directories(LateFolder);
    RecoverListJobs();
    if (C.Late == kMadeAfterRecovery) fs::create_directories(LateFolder);
    StartListJobs();
    WaitForListThreads();
    if (C.Late == kMadeAfterRecovery) {
      std::vector<std::string> Parts;
      for (const std::string& Name : FilesBelow(Delivered))
        if (fs::path(Name).extension() == ".part") Parts.push_back(Name);
      ASSERT_EQ(Parts.size(), 1u);
      EXPECT_NE(Parts[0].find(LateMember), std::string::npos) << Parts[0];
      fs::remove(Delivered + Parts[0]);  // not counted: the totals stay as they are
      std::map<std::string, int> Count = Copies();
      EXPECT_EQ(Count.count(LateMember), 0u);
      Count[LateMember] = 1;
      EXPECT_EQ(Count.size(), 250u);
      for (const auto& [Member, N] : Count) EXPECT_EQ(N, 1) << Member;
    } else {
      ExpectEachMemberOnce();
    }
    EXPECT_EQ(test::SizeFilesAgainstRecount(Server.MailDir()), std::vector<std::string>());
    EXPECT_EQ(FilesBelow(ListJobsDir()), std::vector<std::string>());
    EXPECT_EQ(WorkFilesBelow(Server.TempDir()), std::vector<std::string>());
    EXPECT_EQ(WorkFilesBelow(IncomingQueueWorkDir()), std::vector<std::string>());
  }
}

// The late member's folder is missing at the second batch's commit, so its
// copy's rename fails there. When the folder appears after the commit's
// renames, the batch tries the rename once more before it ends (as a queue
// pass does) and every member holds one copy; when it never appears, the
// copy's work file stays in the mailbox and the log names that file. Either
// way every size.dat counts what was published.
TEST_F(ListJobTest, ARenameThatFailsAtABatchsCommitIsTriedOnceMore) {
  for (const bool Appears : {true, false}) {
    SCOPED_TRACE(Appears ? "the folder appears after the commit's renames" : "the folder never appears");
    for (const auto& E : fs::directory_iterator(Server.MailDir())) fs::remove_all(E.path());
    fs::create_directories(Delivered);
    const size_t LogBefore = Server.LogLines(0, platform::Date()).size();
    const std::string Base = MakeJob();
    test::RestoreOnExit<TListThreadHooks> Restore(ListThreadHooks());
    int Published = 0;
    ListThreadHooks().Checkpoint = [&](const char* Point) {
      if (Appears && std::string(Point) == "batch-published" && ++Published == 2) fs::create_directories(LateFolder);
    };
    EXPECT_TRUE(RunListJob(Base));
    std::vector<std::string> Parts;
    for (const std::string& Name : FilesBelow(Delivered))
      if (fs::path(Name).extension() == ".part") Parts.push_back(Delivered + Name);
    if (Appears) {
      ExpectEachMemberOnce();
    } else {
      ASSERT_EQ(Parts.size(), 1u);
      EXPECT_NE(Parts[0].find("." + LateMember + ".imap.part"), std::string::npos) << Parts[0];
      fs::remove(Parts[0]);  // not counted: the totals stay as they are
      std::map<std::string, int> Count = Copies();
      EXPECT_EQ(Count.count(LateMember), 0u);
      EXPECT_EQ(Count.size(), 249u);
    }
    // The failed rename is logged with the work file it left, in the
    // mailbox where the copy was written.
    std::vector<std::string> Named;
    const std::string Failed = "Delivered file could not be published: ";
    const std::vector<std::string> Log = Server.LogLines(0, platform::Date());
    for (size_t I = LogBefore; I < Log.size(); ++I)
      if (const size_t At = Log[I].find(Failed); At != std::string::npos) Named.push_back(Log[I].substr(At + Failed.size()));
    ASSERT_FALSE(Named.empty());
    for (const std::string& Name : Named) {
      EXPECT_EQ(fs::path(Name).parent_path(), fs::path(Delivered).parent_path()) << Name;
      EXPECT_EQ(fs::path(Name).extension(), ".part") << Name;
      if (!Appears) {
        EXPECT_EQ(Name, Parts[0]);
      }
    }
    EXPECT_EQ(test::SizeFilesAgainstRecount(Server.MailDir()), std::vector<std::string>());
    EXPECT_EQ(FilesBelow(ListJobsDir()), std::vector<std::string>());
  }
}

// A batch that cannot be sent at all is undone: every one of its members
// waits and is named in the log, the job goes on with the next batch, and
// the retry sends the post to those members once.
TEST_F(ListJobTest, ABatchThatRaisesIsUndoneItsMembersWaitAndTheJobGoesOnWithTheNext) {
  test::FakeClock Clock(test::SystemTime(2026, 3, 2, 12));
  const std::string Base = MakeJob();
  int Calls = 0;
  std::vector<std::string> Sent;  // the recipients of each batch
  CoreServiceHooks().DeliverMessage = [&](TSMTPConnection& Conn, bool, bool, const std::string&, bool) -> bool {
    ++Calls;
    Sent.push_back(Conn.Recipients);
    const std::string Temp = Delivered + "x.part";
    fs::copy_file(Conn.FileName, Temp, fs::copy_options::overwrite_existing);
    std::string Final = Delivered + "batch" + std::to_string(Calls) + ".eml";
    PublishDeliveredFile(Temp, Final, TPublishKind::MailboxMessage);
    if (Calls == 2) throw std::runtime_error("disk full");
    return true;
  };
  int64_t Due = 0;
  EXPECT_TRUE(RunListJob(Base, &Due));
  // Three batches of 250 members: the second one's file was never renamed.
  EXPECT_EQ(Calls, 3);
  EXPECT_EQ(FilesBelow(Delivered), (std::vector<std::string>{"batch1.eml", "batch3.eml"}));
  EXPECT_TRUE(Logged("disk full"));
  EXPECT_EQ(NamedInLog(Server, "waits for: "), Members(100, 200));
  EXPECT_EQ(Due, StoreWaitClock() + kStoreRetryFirstDelay);
  EXPECT_TRUE(fs::exists(Base + ".job"));

  platform::AdvanceFakeClock(kStoreRetryFirstDelay * 1000);
  EXPECT_TRUE(RunListJob(Base, &Due));
  EXPECT_EQ(Due, 0);
  ASSERT_EQ(Calls, 4);
  EXPECT_EQ(Sent[3], Sent[1]);
  EXPECT_EQ(FilesBelow(Delivered), (std::vector<std::string>{"batch1.eml", "batch3.eml", "batch4.eml"}));
  EXPECT_EQ(FilesBelow(ListJobsDir()), std::vector<std::string>());
}

// Members whose stores fail wait while the others keep their copies; the
// job is not taken again before its delay has passed, and each try that
// fails doubles the delay up to an hour. Once the stores work, each of them
// gets the post once.
TEST_F(ListJobTest, MembersWhoseStoresFailWaitWithAGrowingDelayAndThenGetThePostOnce) {
  test::FakeClock Clock(test::SystemTime(2026, 3, 2, 12));
  Broken = {"m1001@r.org", "m1150@r.org"};
  int Calls = 0;
  const auto Store = CoreServiceHooks().DeliverMessage;
  CoreServiceHooks().DeliverMessage = [&](TSMTPConnection& Conn, bool A, bool B, const std::string& S, bool C) {
    ++Calls;
    return Store(Conn, A, B, S, C);
  };
  const size_t LogBefore = Server.LogLines(0, platform::Date()).size();
  const std::string Base = MakeJob();
  StartListJobs();
  WaitForListThreads();
  EXPECT_EQ(Calls, 3);
  std::map<std::string, int> Count = Copies();
  EXPECT_EQ(Count.size(), 248u);
  for (const std::string& M : Broken) EXPECT_EQ(Count.count(M), 0u) << M;
  for (const auto& [Member, N] : Count) EXPECT_EQ(N, 1) << Member;
  EXPECT_EQ(NamedInLog(Server, "waits for: ", LogBefore), Broken);
  EXPECT_TRUE(fs::exists(Base + ".job"));

  int64_t Delay = kStoreRetryFirstDelay;
  for (int Try = 0; Try < 8; ++Try) {
    SCOPED_TRACE("try " + std::to_string(Try + 1));
    platform::AdvanceFakeClock((Delay - 1) * 1000);
    StartListJobs();
    WaitForListThreads();
    EXPECT_EQ(Calls, 3 + Try) << "tried before its delay had passed";
    platform::AdvanceFakeClock(1000);
    StartListJobs();
    WaitForListThreads();
    EXPECT_EQ(Calls, 4 + Try);  // one batch of the two
    Delay = std::min(Delay * 2, kStoreRetryMaxDelay);
  }
  EXPECT_EQ(Delay, kStoreRetryMaxDelay);
  EXPECT_EQ(Copies().size(), 248u);

  Broken.clear();
  platform::AdvanceFakeClock(Delay * 1000);
  StartListJobs();
  WaitForListThreads();
  ExpectEachMemberOnce();
  EXPECT_EQ(test::SizeFilesAgainstRecount(Server.MailDir()), std::vector<std::string>());
  EXPECT_EQ(FilesBelow(ListJobsDir()), std::vector<std::string>());
  EXPECT_EQ(Server.TempLeft(), std::vector<std::string>());
}

// The runner's look at its queue folder is what brings a running server's
// waiting members back: it starts their job once they are due (by the
// clock of the waits, which --later moves on), not before, and leaves a
// job that could not be read to the next start of the jobs.
TEST_F(ListJobTest, TheLookAtTheQueueFolderStartsAJobOnceItsWaitingMembersAreDue) {
  test::FakeClock Clock(test::SystemTime(2026, 3, 2, 12));
  struct TAhead {
    ~TAhead() { IncomingQueue().ClockAheadSeconds = 0; }
  } Ahead;
  Broken = {"m1001@r.org"};
  const std::string Base = MakeJob();
  StartListJobs();
  WaitForListThreads();
  EXPECT_EQ(Copies().size(), 249u);
  EXPECT_EQ(WaitingListJobs(), 1);
  Broken.clear();

  platform::AdvanceFakeClock((kStoreRetryFirstDelay - 1) * 1000);
  ScanIncomingQueueFolder();
  WaitForListThreads();
  EXPECT_EQ(Copies().size(), 249u) << "tried before its delay had passed";
  IncomingQueue().ClockAheadSeconds = 1;
  ScanIncomingQueueFolder();
  WaitForListThreads();
  ExpectEachMemberOnce();
  EXPECT_EQ(WaitingListJobs(), 0);
  EXPECT_EQ(FilesBelow(ListJobsDir()), std::vector<std::string>());

  // A job a thread could not read is not read again at every look.
  const std::string Cut = MakeJob();
  test::WriteFileBytes(Cut + ".job", "QZListJob 1\n");
  const auto Unreadable = [&] {
    size_t N = 0;
    for (const std::string& Line : Server.LogLines(0, platform::Date()))
      N += Line.find("List job cannot be read") != std::string::npos;
    return N;
  };
  StartListJobs();
  WaitForListThreads();
  const size_t Logged = Unreadable();
  EXPECT_GE(Logged, 1u);
  ScanIncomingQueueFolder();
  WaitForListThreads();
  EXPECT_EQ(Unreadable(), Logged);
  StartListJobs();
  WaitForListThreads();
  EXPECT_GT(Unreadable(), Logged);
}

// A member whose store still fails when its first failure is the lifetime
// ago is given up: the log names it, and the batches' sender (the owner
// here) gets one failure notice naming it; the job ends.
TEST_F(ListJobTest, AMemberStillFailingAfterTheLifetimeIsGivenUpNamedAndReported) {
  test::FakeClock Clock(test::SystemTime(2026, 3, 2, 12));
  Broken = {"m1001@r.org"};
  Owner = "owner@example.com";
  const std::string Base = MakeJob();
  StartListJobs();
  WaitForListThreads();
  int Hours = 0;
  while (fs::exists(Base + ".job") && Hours < 200) {
    platform::AdvanceFakeClock(3600 * 1000);
    ++Hours;
    StartListJobs();
    WaitForListThreads();
  }
  EXPECT_EQ(Hours, kStoreFaultLifetime / 3600);
  EXPECT_EQ(NamedInLog(Server, "never reached: "), std::set<std::string>{"m1001@r.org"});
  std::map<std::string, int> Count = Copies();
  EXPECT_EQ(Count.count("m1001@r.org"), 0u);
  EXPECT_EQ(Count["owner@example.com"], 1);
  std::string Notice;
  for (const std::string& Name : FilesBelow(Delivered))
    if (Name.find(".owner@example.com.imap") != std::string::npos) Notice = test::ReadFileBytes(Delivered + Name);
  EXPECT_NE(Notice.find("m1001@r.org"), std::string::npos) << Notice;
  EXPECT_EQ(Count.size(), 250u);  // the other members and the owner
  EXPECT_EQ(FilesBelow(ListJobsDir()), std::vector<std::string>());
}

// A kill in the batch that defers a member (before or after its commit) or
// in the batch that retries it: after recovery each member holds one copy.
TEST_F(ListJobTest, AKillInABatchThatDefersOrRetriesAMemberLeavesEachMemberOneCopy) {
  struct Case {
    const char* Point;
    int Hit;
    bool InRetry;  // the member waits already; the kill is in its retry
  };
  for (const Case& C : {Case{"batch-recorded", 2, false}, Case{"batch-committed", 2, false},
                        Case{"batch-published", 2, false}, Case{"batch-recorded", 1, true}, Case{"batch-published", 1, true},
                        Case{"batch-committed", 1, true}}) {
    SCOPED_TRACE(std::string(C.Point) + " #" + std::to_string(C.Hit) + (C.InRetry ? " in the retry" : ""));
    for (const auto& E : fs::directory_iterator(Server.MailDir())) fs::remove_all(E.path());
    fs::create_directories(LateFolder);
    Broken = {LateMember};
    const std::string Base = MakeJob();
    if (C.InRetry) {
      EXPECT_TRUE(RunListJob(Base));
      EXPECT_EQ(Copies().count(LateMember), 0u);
      Broken.clear();
    }
    const pid_t Child = fork();
    ASSERT_GE(Child, 0);
    if (Child == 0) {
      int Seen = 0;
      ListThreadHooks().Checkpoint = [&](const char* Point) {
        if (std::string(Point) == C.Point && ++Seen == C.Hit) _exit(9);
      };
      RunListJob(Base);
      _exit(0);
    }
    int Status = 0;
    ASSERT_EQ(waitpid(Child, &Status, 0), Child);
    ASSERT_TRUE(WIFEXITED(Status));
    EXPECT_EQ(WEXITSTATUS(Status), 9);
    Broken.clear();
    // What the server's start-up does after a kill: a job whose members
    // wait is tried at once.
    RecoverListJobs();
    StartListJobs();
    WaitForListThreads();
    ExpectEachMemberOnce();
    EXPECT_EQ(test::SizeFilesAgainstRecount(Server.MailDir()), std::vector<std::string>());
    EXPECT_EQ(FilesBelow(ListJobsDir()), std::vector<std::string>());
    EXPECT_EQ(Server.TempLeft(), std::vector<std::string>());
  }
}

// A batch queued for the incoming queue whose commit raises after its
// renames (a hook that runs after them) is sent: its queued message keeps
// its envelope and reaches every member once.
TEST_F(ListJobTest, ABatchWhoseCommitRaisesAfterItsRenamesKeepsItsQueuedMessage) {
  const auto Store = CoreServiceHooks().DeliverMessage;
  CoreServiceHooks().DeliverMessage = [](TSMTPConnection& Conn, bool, bool, const std::string&, bool) {
    const bool Queued = EnqueueIncoming(Conn, false, "", false);
    if (TDeliveryTransaction* Transaction = CurrentDeliveryTransaction())
      Transaction->OnCommitted = [] { throw std::runtime_error("after the commit"); };
    return Queued;
  };
  Server.Config()->MaxQueueThreads = -1;  // the queue waits until the job is done
  EXPECT_TRUE(RunListJob(MakeJob()));
  std::vector<std::string> Queued;
  for (const std::string& Name : FilesBelow(Server.IncomingDir()))
    if (fs::path(Name).extension() == ".tmp") Queued.push_back(Name);
  ASSERT_EQ(Queued.size(), 3u);  // a batch per 100 members
  for (const std::string& Name : Queued)
    EXPECT_TRUE(fs::exists(Server.IncomingDir() + fs::path(Name).stem().string() + ".dat")) << Name;
  EXPECT_FALSE(Logged("not sent"));

  CoreServiceHooks().DeliverMessage = Store;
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
  IncomingQueue().Point = nullptr;
  ExpectEachMemberOnce();
  EXPECT_EQ(FilesBelow(Server.IncomingDir()), std::vector<std::string>());
}

TEST_F(ListJobTest, TheListsOwnAddressesAreLeftOutOfItsMembers) {
  // Its names at its domain in any letter case and form; the same name at
  // another domain is someone else.
  test::WriteFileBytes(Server.ConfigDir() + "lists/self.txt",
                       "ann@example.com\r\nList@Example.COM\r\nUs <second@example.com>;1\r\nlist@other.org\r\n");
  ASSERT_TRUE(CreateJobOf("list; second", "self.txt", "S1"));
  StartListJobs();
  WaitForListThreads();
  EXPECT_EQ(Copies(), (std::map<std::string, int>{{"ann@example.com", 1}, {"list@other.org", 1}}));
  EXPECT_TRUE(Logged("the list's own address second@example.com left out"));
}

// Each batch is a message derived from the job's: it carries the job's
// depth, delivery path and antivirus copy mark. The job file holds the mark
// only when set, so a job file written before reads as unmarked.
TEST_F(ListJobTest, EachBatchCarriesTheDepthPathAndAntivirusMarkOfItsJob) {
  struct TBatch {
    uint16_t Depth;
    std::string Path;
    bool Mark;
    bool operator==(const TBatch&) const = default;
  };
  for (const bool Mark : {false, true}) {
    SCOPED_TRACE(Mark ? "marked" : "unmarked");
    std::vector<TBatch> Batches;
    CoreServiceHooks().DeliverMessage = [&](TSMTPConnection& Conn, bool, bool, const std::string&, bool) {
      Batches.push_back({Conn.Depth, Conn.DeliveryPath, Conn.AntivirusCopy});
      return true;
    };
    TAccountRecord List;
    List.Set(AccountField::AccountType, atMailingList);
    List.Set(AccountField::Aliases, "list");
    const std::string Message = Server.TempFile("in.eml", "From: a@b.org\r\nSubject: s\r\n\r\nx\r\n");
    ASSERT_TRUE(CreateListJob(Message, "<a@b.org>", Server.ConfigDir() + "lists/list.txt", "example.com", 5, List, 0,
                              false, false, "S1", "fwd@example.com", Mark));
    fs::remove(Message);
    std::string JobText;
    for (const std::string& Name : FilesBelow(ListJobsDir()))
      if (fs::path(Name).extension() == ".job") JobText = test::ReadFileBytes(ListJobsDir() + Name);
    EXPECT_EQ(JobText.find("AntivirusCopy") != std::string::npos, Mark) << JobText;
    StartListJobs();
    WaitForListThreads();
    ASSERT_EQ(Batches.size(), 3u);  // 250 members
    for (const TBatch& B : Batches) EXPECT_EQ(B, (TBatch{5, "fwd@example.com", Mark}));
  }
}

TEST_F(ListJobTest, AJobMadeInADeliveryStartsOnlyOnceItsFilesHaveTheirFinalNames) {
  std::vector<std::vector<std::string>> SeenAtStart;
  test::RestoreOnExit<TListThreadHooks> Restore(ListThreadHooks());
  ListThreadHooks().ThreadStarted = [&](int32_t) { SeenAtStart.push_back(FilesBelow(ListJobsDir())); };
  TDeliveryTransaction Transaction;
  {
    TDeliveryTransactionScope Scope(Transaction);
    CreateJob();
    // As the list code does right after making it: not visible yet.
    StartListJobs();
  }
  EXPECT_EQ(SeenAtStart.size(), 0u);
  ASSERT_TRUE(Transaction.Commit());
  WaitForListThreads();
  ASSERT_EQ(SeenAtStart.size(), 1u);
  std::vector<std::string> Extensions;
  for (const std::string& Name : SeenAtStart[0]) Extensions.push_back(fs::path(Name).extension().string());
  EXPECT_EQ(Extensions, (std::vector<std::string>{".job", ".mem", ".msg"}));
  ExpectEachMemberOnce();
  EXPECT_EQ(FilesBelow(ListJobsDir()), std::vector<std::string>());
}

// A delivery that made a job and is then rolled back to a mark before it,
// or undone, leaves none of the job's files in the jobs folder.
TEST_F(ListJobTest, AJobMadeInADeliveryThatIsRolledBackOrUndoneLeavesNoFile) {
  for (const bool Undo : {false, true}) {
    SCOPED_TRACE(Undo ? "undone" : "rolled back");
    TDeliveryTransaction Transaction;
    {
      TDeliveryTransactionScope Scope(Transaction);
      const TDeliveryTransaction::TMark Mark = Transaction.Mark();
      CreateJob();
      EXPECT_EQ(FilesBelow(ListJobsDir()).size(), 3u);  // .jbn, .mem, .msg
      if (Undo)
        Transaction.Abort();
      else
        Transaction.RollbackTo(Mark);
    }
    EXPECT_EQ(FilesBelow(ListJobsDir()), std::vector<std::string>());
    ASSERT_TRUE(Transaction.Commit());
    WaitForListThreads();
    EXPECT_EQ(Copies().size(), 0u);
  }
}

TEST_F(ListJobTest, AJobWhoseFilesCannotBeReadIsLoggedAndLeftForALaterPass) {
  struct Case {
    const char* Name;
    std::function<void(const std::string& Base)> Damage;
  };
  const std::vector<Case> Cases = {
      {"job file gone", [](const std::string& Base) { fs::remove(Base + ".job"); }},
      {"job file cut", [](const std::string& Base) { test::WriteFileBytes(Base + ".job", "QZListJob 1\n"); }},
      {"message gone", [](const std::string& Base) { fs::remove(Base + ".msg"); }},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    fs::remove_all(ListJobsDir());
    const std::string Base = MakeJob();
    C.Damage(Base);
    const std::vector<std::string> Left = FilesBelow(ListJobsDir());
    EXPECT_FALSE(RunListJob(Base));
    EXPECT_EQ(FilesBelow(ListJobsDir()), Left);
    // A thread that meets it leaves it too, and ends.
    StartListJobs();
    WaitForListThreads();
    EXPECT_EQ(FilesBelow(ListJobsDir()), Left);
    EXPECT_EQ(Copies().size(), 0u);
  }
  EXPECT_TRUE(Logged("List job cannot be read"));
}

TEST_F(ListJobTest, RecoveryRemovesJobsThatNeverBecameVisible) {
  // A whole job keeps its files, less the work copies of its batch.
  const std::string Base = MakeJob();
  const std::string Dir = ListJobsDir();
  // Made but never published (its rename was undone), and one whose
  // message is gone (it had ended while its job file was going).
  test::WriteFileBytes(Dir + "1.msg", "m");
  test::WriteFileBytes(Dir + "1.mem", "a@b.org\r\n");
  test::WriteFileBytes(Dir + "1.jbn", "QZListJob 1\n");
  test::WriteFileBytes(Dir + "2.job", "QZListJob 1\n");
  test::WriteFileBytes(Base + ".w3", "copy");
  test::WriteFileBytes(Base + ".pos$", "1");
  RecoverListJobs();
  std::vector<std::string> Want = {fs::path(Base).filename().string() + ".job",
                                   fs::path(Base).filename().string() + ".mem",
                                   fs::path(Base).filename().string() + ".msg"};
  std::sort(Want.begin(), Want.end());
  EXPECT_EQ(FilesBelow(Dir), Want);
}

TEST_F(ListJobTest, AJobMadeWhileTheOnlyThreadIsBusyIsTakenByThatThread) {
  Server.Config()->MaxQueueThreads = 1;
  std::mutex Lock;
  std::condition_variable Changed;
  bool Entered = false, Released = false;
  std::vector<std::string> Sessions;
  CoreServiceHooks().DeliverMessage = [&](TSMTPConnection& Conn, bool, bool, const std::string&, bool) {
    std::unique_lock<std::mutex> Guard(Lock);
    Sessions.push_back(Conn.SourceSessionID);
    Entered = true;
    Changed.notify_all();
    Changed.wait(Guard, [&] { return Released; });
    return true;
  };
  std::atomic<int32_t> Started{0};
  test::RestoreOnExit<TListThreadHooks> Restore(ListThreadHooks());
  ListThreadHooks().ThreadStarted = [&](int32_t) { ++Started; };
  ASSERT_TRUE(CreateJobOf("list", "list.txt", "FIRST"));
  StartListJobs();
  {
    std::unique_lock<std::mutex> Guard(Lock);
    Changed.wait(Guard, [&] { return Entered; });
  }
  // The one thread is busy: the second job waits in the folder.
  ASSERT_TRUE(CreateJobOf("list", "list.txt", "SECOND"));
  StartListJobs();
  EXPECT_EQ(Started.load(), 1);
  EXPECT_EQ(RunningListThreads(), 1);
  {
    std::lock_guard<std::mutex> Guard(Lock);
    Released = true;
    Changed.notify_all();
  }
  WaitForListThreads();
  EXPECT_EQ(Started.load(), 1);
  std::vector<std::string> Want(3, "FIRST");
  Want.insert(Want.end(), 3, "SECOND");
  EXPECT_EQ(Sessions, Want);
  EXPECT_EQ(FilesBelow(ListJobsDir()), std::vector<std::string>());
}

}  // namespace
}  // namespace qz
