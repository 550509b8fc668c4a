// The incoming queue: the envelope file against an independent reader and
// writer (tests/support/queue_envelope.py), queue names on a frozen clock,
// the nesting limit, envelopes that cannot be read, the pipeline's
// verdicts and bounce, the header-size refusal, a stage that raises, and a
// process killed at each named point of a message's pass, or at each of its
// file writes (a forked child that ends itself there), recovered exactly
// once with mailbox totals that agree with a recount, what recovery makes
// of each journal a killed pass can leave, and a pass that outlives the
// stop.
#include "server/services/MailQueueUnit.h"

#include <gtest/gtest.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/ServerConfigUnit.h"
#include "QZTestPaths.h"
#include "base/MailboxSizeUnit.h"
#include "base/ServerRuntimeUnit.h"
#include "platform/rtl/DateUtils.h"
#include "platform/win/Clock.h"
#include "platform/win/Files.h"
#include "server/antispam/AntiVirusUnit.h"
#include "server/core/CoreServicesUnit.h"
#include "server/core/DeliveryTransactionUnit.h"
#include "server/core/SMTPUnit.h"
#include "server/rules/ContentFilterUnit.h"
#include "server/rules/FiltersUnit.h"
#include "server/services/ServicesStartupUnit.h"
#include "support/FakeTime.h"
#include "support/TestUtil.h"
#include "testsupport/FakeCoreServices.h"
#include "testsupport/ServerFixture.h"

namespace qz {
namespace {

namespace fs = std::filesystem;
using Fields = std::map<std::string, std::string>;

std::string EnvelopeScript() { return test::DataPath("support/queue_envelope.py"); }

Fields ParseFields(const std::string& Text, std::vector<std::string>* Attrs = nullptr) {
  Fields Result;
  std::istringstream In(Text);
  std::string Line;
  while (std::getline(In, Line)) {
    const size_t Eq = Line.find('=');
    if (Eq == std::string::npos) continue;
    if (Attrs != nullptr && Line.compare(0, Eq, "Attr") == 0) Attrs->push_back(Line.substr(Eq + 1));
    Result[Line.substr(0, Eq)] = Line.substr(Eq + 1);
  }
  return Result;
}

std::string ReadFile(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(In), {});
}

void WriteFile(const std::string& Path, const std::string& Bytes) {
  fs::create_directories(fs::path(Path).parent_path());
  std::ofstream(Path, std::ios::binary | std::ios::trunc) << Bytes;
}

// Names in Folder (not below it) ending in Ext ("" for all).
std::vector<std::string> FilesIn(const std::string& Folder, const std::string& Ext = "") {
  std::vector<std::string> Names;
  std::error_code Error;
  for (const auto& E : fs::directory_iterator(Folder, Error)) {
    if (!E.is_regular_file()) continue;
    const std::string Name = E.path().filename().string();
    if (Ext.empty() || (Name.size() >= Ext.size() && Name.compare(Name.size() - Ext.size(), Ext.size(), Ext) == 0))
      Names.push_back(Name);
  }
  return Names;
}

std::string Message(const std::string& Id, const std::string& Extra = "") {
  return "From: a@remote.test\r\nTo: b@example.com\r\nMessage-Id: <" + Id + ">\r\nSubject: hi\r\n" + Extra +
         "\r\nbody of " + Id + "\r\n";
}

class IncomingQueueTest : public ::testing::Test {
 protected:
  static test::TServerLayout Layout() {
    test::TServerLayout L;
    L.Domains = {{"example.com", {}}};
    L.Config = [](TServerConfig& C) {
      C.AntispamEnabled = false;
      C.AntivirusEnabled = false;
      C.ContentFiltersEnabled = false;
      C.MaxQueueThreads = -1;  // tests start the threads themselves
      C.PostmasterName = "postmaster";
    };
    return L;
  }

  void SetUp() override {
    // Delivery as a mailbox store makes it: a copy per recipient, written
    // under a temporary name and published as a counted mailbox file (its
    // totals go to size.dat). The copy of "late@example.com" is published
    // into the folder LateFolder, which a test may leave missing so that
    // the rename fails after the copy was written.
    CoreServiceHooks().DeliverMessage = [this](TSMTPConnection& Conn, bool DeleteAfter, bool, const std::string&,
                                               bool NoQueue) {
      if (ThrowInDelivery) throw std::runtime_error("disk full");
      const std::string Bytes = ReadFile(Conn.FileName);
      {
        std::lock_guard<std::mutex> Guard(Lock);
        Calls.push_back({Conn.MailFrom, Conn.Recipients, Bytes, NoQueue});
        IsSpamSeen = IsSpamSeen || Conn.IsSpam;
      }
      int Index = 0;
      for (const std::string& R : Split(Conn.Recipients)) {
        const std::string Name =
            Conn.SessionID + "-" + std::to_string(Index++) + "-" + R.substr(1, R.size() - 2) + ".imap";
        const std::string Temp = Server.MailDir() + "store/" + Name + ".part";
        std::string Final = (R == "<late@example.com>" ? LateFolder : Server.MailDir() + "store/") + Name;
        WriteFile(Temp, Bytes);
        if (!PublishDeliveredFile(Temp, Final, TPublishKind::MailboxMessage)) return false;
      }
      if (DeleteAfter) fs::remove(std::string(Conn.FileName));
      return true;
    };
    fs::create_directories(Server.MailDir() + "store/");
  }

  void TearDown() override {
    // No thread is left in a hook when it goes.
    IncomingQueue().StopWaitMs = TIncomingQueueRuntime().StopWaitMs;
    StopIncomingQueueThreads();
    IncomingQueue().Point = nullptr;
  }

  static std::vector<std::string> Split(const std::string& List) {
    std::vector<std::string> Items;
    std::string Item;
    std::istringstream In(List);
    while (std::getline(In, Item, ';'))
      if (!Item.empty()) Items.push_back(Item);
    return Items;
  }

  // A received message with its envelope.
  TSMTPConnection Received(const std::string& Id, const std::string& Recipients = "<b@example.com>",
                           const std::string& Extra = "") {
    TSMTPConnection Conn;
    Conn.FileName = Server.TempFile(Id + ".eml", Message(Id, Extra));
    Conn.MailFrom = "<a@remote.test>";
    Conn.Recipients = Recipients;
    Conn.RecipientCount = static_cast<uint16_t>(Split(Recipients).size());
    Conn.SessionID = ShortStr(Id.substr(0, 31));
    Conn.RemoteIP = "192.0.2.7";
    Conn.Size = static_cast<int32_t>(Message(Id, Extra).size());
    return Conn;
  }

  // Starts queue threads (Hook sees their points); WaitIdle waits until
  // none runs.
  void StartThreads(int32_t Threads) {
    LetThreadsRun(Threads);
    for (int32_t i = 0; i < (Threads > 1 ? Threads : 1); ++i) StartIncomingQueueThread();
  }
  // Queue threads may start (up to Threads), seen by Hook and WaitIdle.
  void LetThreadsRun(int32_t Threads) {
    Server.Config()->MaxQueueThreads = Threads;
    IncomingQueue().Point = [this](const char* Point, const std::string& Name) {
      if (Hook) Hook(Point, Name);
      if (std::string(Point) == "idle") {
        std::lock_guard<std::mutex> Guard(Lock);
        Idle.notify_all();
      }
    };
  }
  void WaitIdle() {
    std::unique_lock<std::mutex> Guard(Lock);
    Idle.wait(Guard, [] { return IncomingQueueThreadCount() == 0; });
  }
  // Starts one queue thread and holds its pass at its journal point until
  // ReleasePass.
  void HoldPassAtJournal() {
    Hook = [this](const char* Point, const std::string&) {
      if (std::string(Point) != "journal") return;
      std::unique_lock<std::mutex> Guard(FGate);
      FAtJournal = true;
      FMoved.notify_all();
      FMoved.wait(Guard, [this] { return FGo; });
    };
    StartThreads(0);
    std::unique_lock<std::mutex> Guard(FGate);
    FMoved.wait(Guard, [this] { return FAtJournal; });
  }
  void ReleasePass() {
    {
      std::lock_guard<std::mutex> Guard(FGate);
      FGo = true;
    }
    FMoved.notify_all();
  }
  // Runs queue threads until the queue folder has nothing to take.
  void Drain(int32_t Threads = 0) {
    StartThreads(Threads);
    WaitIdle();
  }
  // Drain in a child process, for the tests that fork again afterwards: the
  // queue threads end with the child, so none of this process can still
  // hold a lock (a thread leaving after WaitIdle) when the next child is
  // forked.
  void DrainInChild() { EXPECT_EQ(InChild([this] { Drain(); }), 0); }
  // Runs Body in a child process, which then exits 0 unless Body ended it:
  // its exit status; -1 when a signal ended it, -2 when it could not be
  // forked.
  static int InChild(const std::function<void()>& Body) {
    const pid_t Child = fork();
    if (Child < 0) return -2;
    if (Child == 0) {
      Body();
      _exit(0);
    }
    int Status = 0;
    waitpid(Child, &Status, 0);
    return WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
  }

  // The stored copies per Message-Id.
  std::map<std::string, int> Copies() {
    std::map<std::string, int> Result;
    for (const std::string& Folder : {Server.MailDir() + "store/", LateFolder})
      for (const std::string& Name : FilesIn(Folder, ".imap")) {
        const std::string Bytes = ReadFile(Folder + Name);
        const size_t At = Bytes.find("Message-Id: <");
        if (At != std::string::npos) ++Result[Bytes.substr(At + 13, Bytes.find('>', At) - At - 13)];
      }
    return Result;
  }

  struct TCall {
    std::string From, Recipients, Bytes;
    bool NoQueue;
  };

  test::FixedTimeZone Zone{0};
  test::FakeClock Clock{test::SystemTime(2026, 12, 13, 9, 0, 0)};
  test::TServerFixture Server{Layout()};
  test::FakeCoreServices Fakes;
  std::mutex Lock;
  std::condition_variable Idle;
  std::mutex FGate;  // HoldPassAtJournal
  std::condition_variable FMoved;
  bool FAtJournal = false, FGo = false;
  std::vector<TCall> Calls;
  bool ThrowInDelivery = false;
  std::string LateFolder = Server.MailDir() + "store/late/";
  bool IsSpamSeen = false;
  std::function<void(const char*, const std::string&)> Hook;
};

// ---- the envelope -----------------------------------------------------------------

TEST_F(IncomingQueueTest, EnvelopeReadsBackByThePeer) {
  TSMTPConnection Conn = Received("env1", "<b@example.com>;<c@example.com>");
  Conn.HeloName = "mx.remote.test";
  Conn.SpamScore = -1234;
  Conn.Depth = 3;
  SetRecipientAttribute(Conn, 0, raNotify, std::string("SUCCESS,FAILURE"));
  SetRecipientAttribute(Conn, 1, raFolder, std::string("Inbox/a b;c"));
  SetRecipientAttribute(Conn, 1, raAction, 3);
  ASSERT_TRUE(QueueEnvelopeFile(Conn, ShortStr(Server.TempDir() + "e.dat"), false));

  std::vector<std::string> Attrs;
  const test::CommandResult R =
      test::RunCommand(std::string(test::Python3()) + " " + test::ShellQuote(EnvelopeScript()) + " read",
                       ReadFile(Server.TempDir() + "e.dat"));
  ASSERT_EQ(R.ExitCode, 0) << R.Output;
  const Fields F = ParseFields(R.Output, &Attrs);
  EXPECT_EQ(F.at("ZlibHeader"), "789c");
  EXPECT_EQ(F.at("ImageLength"), "3731");
  EXPECT_EQ(F.at("HeloName"), test::Hex("mx.remote.test"));
  EXPECT_EQ(F.at("MailFrom"), test::Hex("<a@remote.test>"));
  EXPECT_EQ(F.at("SpamScore"), "-1234");
  EXPECT_EQ(F.at("Depth"), "3");
  EXPECT_EQ(F.at("IP"), "192.0.2.7");
  EXPECT_EQ(F.at("Recipients"), "<b@example.com>;<c@example.com>");
  EXPECT_EQ(Attrs, (std::vector<std::string>{test::Hex("SUCCESS,FAILURE") + "||0",
                                              "|" + test::Hex("Inbox/a b;c") + "|3"}));
  EXPECT_EQ(F.at("ReservedNonZero"), "0");
}

TEST_F(IncomingQueueTest, EnvelopesWrittenByThePeerLoadAtAnyLevel) {
  for (const char* Level : {"-1", "9", "1"}) {
    SCOPED_TRACE(Level);
    const std::string Input = "MailFrom=" + test::Hex("<x@remote.test>") + "\nSize=4321\nDepth=7\nSessionID=" +
                              test::Hex("ABC12345") + "\nIP=198.51.100.2\nRecipients=<b@example.com>\n" +
                              "Attr=NEVER|Junk, mail|2\nAttr=||0\n";
    const test::CommandResult R = test::RunCommand(
        std::string(test::Python3()) + " " + test::ShellQuote(EnvelopeScript()) + " write " + Level, Input);
    ASSERT_EQ(R.ExitCode, 0);
    WriteFile(Server.TempDir() + "p.dat", R.Output);
    TSMTPConnection Conn;
    ASSERT_TRUE(QueueEnvelopeFile(Conn, ShortStr(Server.TempDir() + "p.dat"), true));
    EXPECT_EQ(Conn.MailFrom, "<x@remote.test>");
    EXPECT_EQ(Conn.Size, 4321);
    EXPECT_EQ(Conn.Depth, 7);
    EXPECT_EQ(Conn.SessionID, "ABC12345");
    EXPECT_EQ(Conn.RemoteIP, "198.51.100.2");
    EXPECT_EQ(Conn.Recipients, "<b@example.com>");
    ASSERT_EQ(Conn.Attributes.size(), 2u);
    EXPECT_EQ(Conn.Attributes[0].Notify, "NEVER");
    EXPECT_EQ(Conn.Attributes[0].Folder, "Junk, mail");
    EXPECT_EQ(Conn.Attributes[0].Action, 2);
    EXPECT_EQ(Conn.Attributes[1].Notify, "");
  }
}

// The envelope of recipients whose copies waited carries the retry mark and
// what the rules gave each of them, both ways with the peer; the peer's
// wait lines are read by neither side as anything else.
TEST_F(IncomingQueueTest, ARetryEnvelopeKeepsEachRecipientsRuleResultsWithThePeer) {
  const std::string Edits = "0X-Tag: a;b,c\r\n1X-Old";
  TSMTPConnection Conn = Received("retry", "<b@example.com>;<c@example.com>");
  Conn.DeliveryRetry = true;
  SetRecipientAttribute(Conn, 0, raFlags, 0x25);
  SetRecipientAttribute(Conn, 0, raHeaderEdits, Edits);
  SetRecipientAttribute(Conn, 1, raSpamBits, 3);
  ASSERT_TRUE(QueueEnvelopeFile(Conn, ShortStr(Server.TempDir() + "r.dat"), false));
  const std::string Peer = std::string(test::Python3()) + " " + test::ShellQuote(EnvelopeScript());
  const test::CommandResult Read = test::RunCommand(Peer + " read", ReadFile(Server.TempDir() + "r.dat"));
  ASSERT_EQ(Read.ExitCode, 0) << Read.Output;
  std::vector<std::string> States;
  std::istringstream Lines(Read.Output);
  for (std::string Line; std::getline(Lines, Line);)
    if (Line.rfind("RecipientState=", 0) == 0) States.push_back(Line.substr(15));
  EXPECT_NE(Read.Output.find("DeliveryRetry=1\n"), std::string::npos) << Read.Output;
  EXPECT_EQ(States, (std::vector<std::string>{"37|" + test::Hex(Edits) + "|0", "0||3"}));

  // The peer takes one line a value.
  const std::string OneEdit = "0X-Tag: a;b,c";
  const test::CommandResult Written = test::RunCommand(
      Peer + " write -1", "MailFrom=" + test::Hex("<x@remote.test>") + "\nRecipients=<b@example.com>\nAttr=||0\n" +
                              "DeliveryRetry=1\nRecipientState=5|" + OneEdit + "|2\nDeferrals=3\nNextAttempt=1800000000\n"
                              "FirstQueued=1799990000\nCounted=1\n");
  ASSERT_EQ(Written.ExitCode, 0) << Written.Output;
  WriteFile(Server.TempDir() + "w.dat", Written.Output);
  TSMTPConnection Loaded;
  ASSERT_TRUE(QueueEnvelopeFile(Loaded, ShortStr(Server.TempDir() + "w.dat"), true));
  EXPECT_TRUE(Loaded.DeliveryRetry);
  ASSERT_EQ(Loaded.Attributes.size(), 1u);
  EXPECT_EQ(Loaded.Attributes[0].Flags, 5);
  EXPECT_EQ(Loaded.Attributes[0].HeaderEdits, OneEdit);
  EXPECT_EQ(Loaded.Attributes[0].SpamBits, 2);
  const test::CommandResult Again = test::RunCommand(Peer + " read", Written.Output);
  for (const char* Line : {"Deferrals=3\n", "NextAttempt=1800000000\n", "FirstQueued=1799990000\n", "Counted=1\n"})
    EXPECT_NE(Again.Output.find(Line), std::string::npos) << Line << Again.Output;
}

TEST_F(IncomingQueueTest, EnvelopesThatCannotBeReadGoToBadWithTheirMessage) {
  std::string Good;
  {
    TSMTPConnection Conn = Received("good");
    ASSERT_TRUE(QueueEnvelopeFile(Conn, ShortStr(Server.TempDir() + "g.dat"), false));
    Good = ReadFile(Server.TempDir() + "g.dat");
  }
  const std::string Line1 = Good.substr(0, Good.find("\r\n"));
  const std::string Rest = Good.substr(Good.find("\r\n"));
  auto Zlib = [](const std::string& Bytes) {
    return Trim(test::RunPython("import sys,zlib,base64\n"
                                "sys.stdout.write(base64.b64encode(zlib.compress(bytes.fromhex(sys.stdin.read()))).decode())",
                                test::Hex(Bytes)));
  };
  std::string Image(3731, '\0');
  std::string OverlongString = Image;
  OverlongString[900 - 835] = static_cast<char>(255);  // MailFrom's room is 255: fine
  OverlongString[836 - 835] = 64;                      // HeloName's room is 63
  const struct {
    const char* Name;
    std::string Line1;
  } Cases[] = {
      {"cut Base64", Line1.substr(0, Line1.size() / 2)},
      {"no zlib stream", Trim(test::RunPython("import base64,sys\nsys.stdout.write(base64.b64encode(b'x'*3731).decode())"))},
      {"3730 bytes", Zlib(Image.substr(1))},
      {"3732 bytes", Zlib(Image + "x")},
      {"length byte past its field", Zlib(OverlongString)},
      {"empty", ""},
  };
  int N = 0;
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    const std::string Base = Server.IncomingDir() + "bad" + std::to_string(N++);
    WriteFile(Base + ".dat", C.Line1 + Rest);
    WriteFile(Base + ".tmp", Message(C.Name));
  }
  Drain();
  EXPECT_TRUE(Calls.empty());
  EXPECT_EQ(FilesIn(Server.IncomingDir()), std::vector<std::string>());
  EXPECT_EQ(FilesIn(Server.IncomingDir() + "bad/", ".tmp").size(), std::size(Cases));
  EXPECT_EQ(FilesIn(Server.IncomingDir() + "bad/", ".dat").size(), std::size(Cases));
  EXPECT_EQ(ReadFile(Server.IncomingDir() + "bad/bad1.tmp"), Message("no zlib stream"));
}

// ---- queueing -----------------------------------------------------------------------

TEST_F(IncomingQueueTest, QueueingCopiesWithItsOwnRecipientsAndKeepsTheCaller) {
  TSMTPConnection Conn = Received("copy", "<b@example.com>;<c@example.com>");
  ASSERT_TRUE(EnqueueIncoming(Conn, false, "<c@example.com>;bad\r\nBcc: x@y", false));
  EXPECT_EQ(Conn.Recipients, "<b@example.com>;<c@example.com>");
  EXPECT_EQ(Conn.Depth, 0);
  EXPECT_TRUE(fs::exists(std::string(Conn.FileName)));
  const std::vector<std::string> Envelopes = FilesIn(Server.IncomingDir(), ".dat");
  ASSERT_EQ(Envelopes.size(), 1u);
  TSMTPConnection Queued;
  ASSERT_TRUE(QueueEnvelopeFile(Queued, ShortStr(Server.IncomingDir() + Envelopes[0]), true));
  EXPECT_EQ(Queued.Recipients, "<c@example.com>;");
  EXPECT_EQ(Queued.Depth, 1);

  // A list that leaves no recipient queues nothing.
  EXPECT_FALSE(EnqueueIncoming(Conn, false, "bad\r\n;\0", false));
  EXPECT_EQ(FilesIn(Server.IncomingDir(), ".dat").size(), 1u);
}

TEST_F(IncomingQueueTest, NestingOf32OrMoreIsRefusedAndAMovedFileGoes) {
  for (uint16_t Depth : {31, 39}) {
    SCOPED_TRACE(Depth);
    TSMTPConnection Conn = Received("deep" + std::to_string(Depth));
    Conn.Depth = Depth;
    EXPECT_FALSE(EnqueueIncoming(Conn, false, "", true));
    EXPECT_FALSE(fs::exists(std::string(Conn.FileName)));
  }
  EXPECT_EQ(FilesIn(Server.IncomingDir()), std::vector<std::string>());
}

TEST_F(IncomingQueueTest, AnUnsetQueueFolderQueuesNothing) {
  const TShortString Saved = IncomingQueueDir;
  IncomingQueueDir.clear();
  TSMTPConnection Conn = Received("nodir");
  EXPECT_FALSE(EnqueueIncoming(Conn, false, "", false));
  IncomingQueueDir = Saved;
  EXPECT_EQ(FilesIn(Server.IncomingDir()), std::vector<std::string>());
}

TEST_F(IncomingQueueTest, TenThousandNamesOnAFrozenClockAllQueue) {
  constexpr int kCount = 10050;
  TSMTPConnection Conn = Received("many");
  for (int i = 0; i < kCount; ++i) ASSERT_TRUE(EnqueueIncoming(Conn, false, "", false)) << i;
  EXPECT_EQ(FilesIn(Server.IncomingDir(), ".tmp").size(), static_cast<size_t>(kCount));
  EXPECT_EQ(FilesIn(Server.IncomingDir(), ".dat").size(), static_cast<size_t>(kCount));
}

TEST_F(IncomingQueueTest, TwoProcessesQueueingOnOneFrozenClockReplaceNothing) {
  constexpr int kEach = 300;
  TSMTPConnection Conn = Received("twin");
  const pid_t Child = fork();
  ASSERT_GE(Child, 0);
  int Failures = 0;
  for (int i = 0; i < kEach; ++i)
    if (!EnqueueIncoming(Conn, false, "", false)) ++Failures;
  if (Child == 0) _exit(Failures == 0 ? 0 : 1);
  int Status = 0;
  waitpid(Child, &Status, 0);
  EXPECT_EQ(Failures, 0);
  EXPECT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0);
  EXPECT_EQ(FilesIn(Server.IncomingDir(), ".tmp").size(), 2u * kEach);
  EXPECT_EQ(FilesIn(Server.IncomingDir(), ".dat").size(), 2u * kEach);
}

// ---- the pipeline ---------------------------------------------------------------------

// A record without a recipient is not queued, as a list that names none.
TEST_F(IncomingQueueTest, ARecordWithoutARecipientIsNotQueued) {
  TSMTPConnection Conn = Received("none", "");
  EXPECT_FALSE(EnqueueIncoming(Conn, false, "", false));
  EXPECT_FALSE(EnqueueIncoming(Conn, false, " ; ", false));
  EXPECT_EQ(FilesIn(Server.IncomingDir()), std::vector<std::string>());
}

// The runner's look at its folder: a message another process dropped (no
// thread was started for it) is taken, and a waiting message ("<name>.wai")
// only once its time has come by the server's clock; the one whose
// envelope names no time is due at once.
TEST_F(IncomingQueueTest, TheLookAtTheFolderTakesDroppedMessagesAndWaitingOnesWhenDue) {
  const std::string Dir = Server.IncomingDir();
  int64_t Now = 0, Nanos = 0;
  platform::FileTimeToUnix(platform::GetSystemTimeAsFileTime(), Now, Nanos);
  const struct {
    const char* Id;
    const char* Ext;
    int64_t Due;  // 0: no line
  } Messages[] = {{"dropped", ".tmp", 0}, {"due", ".wai", Now - 1}, {"later", ".wai", Now + 60},
                  {"untimed", ".wai", 0}};
  for (const auto& M : Messages) {
    TSMTPConnection Conn = Received(M.Id);
    ASSERT_TRUE(QueueEnvelopeFile(Conn, ShortStr(Dir + M.Id + ".dat"), false));
    if (M.Due != 0) {
      std::ofstream(Dir + M.Id + ".dat", std::ios::binary | std::ios::app) << "NextAttempt=" << M.Due << "\r\n";
    }
    WriteFile(Dir + M.Id + M.Ext, Message(M.Id));
  }
  LetThreadsRun(1);
  ScanIncomingQueueFolder();
  WaitIdle();
  EXPECT_EQ(Copies(), (std::map<std::string, int>{{"dropped", 1}, {"due", 1}, {"untimed", 1}}));
  std::vector<std::string> Left = FilesIn(Dir);
  std::sort(Left.begin(), Left.end());
  EXPECT_EQ(Left, (std::vector<std::string>{"later.dat", "later.wai"}));
  // Looked at again before its time: it waits on.
  platform::AdvanceFakeClock(59 * 1000);
  ScanIncomingQueueFolder();
  WaitIdle();
  EXPECT_EQ(Copies().count("later"), 0u);
  platform::AdvanceFakeClock(1000);
  ScanIncomingQueueFolder();
  WaitIdle();
  EXPECT_EQ(Copies().count("later"), 1u);
  EXPECT_EQ(FilesIn(Dir), std::vector<std::string>());
}

TEST_F(IncomingQueueTest, AQueuedMessageIsDeliveredOnceAndTheQueueEmpties) {
  TSMTPConnection Conn = Received("plain", "<b@example.com>;<c@example.com>");
  ASSERT_TRUE(EnqueueIncoming(Conn, false, "", false));
  Drain();
  ASSERT_EQ(Calls.size(), 1u);
  EXPECT_EQ(Calls[0].Recipients, "<b@example.com>;<c@example.com>");
  EXPECT_TRUE(Calls[0].NoQueue);
  EXPECT_EQ(Calls[0].Bytes, Message("plain"));
  EXPECT_EQ(Copies(), (std::map<std::string, int>{{"plain", 2}}));
  EXPECT_EQ(FilesIn(Server.IncomingDir()), std::vector<std::string>());
  EXPECT_EQ(IncomingQueueThreadCount(), 0);
}

TEST_F(IncomingQueueTest, HeaderBlocksAtTheLimitPassAndOneMoreIsRefusedWithABounce) {
  auto Filler = [](size_t Bytes) {  // one header of Bytes bytes with its CR LF
    return "X-Fill: " + std::string(Bytes - 10, 'f') + "\r\n";
  };
  auto Lines = [](size_t Count) {
    std::string S;
    for (size_t i = 0; i < Count; ++i) S += "X-L: 1\r\n";
    return S;
  };
  // The bytes of Message(Id)'s own four header lines.
  auto Own = [](const std::string& Id) { return Message(Id).find("\r\n\r\n") + 2; };
  const struct {
    const char* Id;
    std::string Extra;
    bool Passes;
  } Cases[] = {
      {"bytes-at", Filler(0xFFFF - Own("bytes-at")), true},
      {"bytes-over", Filler(0xFFFF - Own("bytes-over") + 1), false},
      {"lines-at", Lines(2048 - 4), true},
      {"lines-over", Lines(2048 - 4 + 1), false},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Id);
    Calls.clear();
    TSMTPConnection Conn = Received(C.Id, "<b@example.com>", C.Extra);
    ASSERT_TRUE(EnqueueIncoming(Conn, false, "", false));
    Drain();
    ASSERT_EQ(Calls.size(), 1u);
    if (C.Passes) {
      EXPECT_EQ(Calls[0].Recipients, "<b@example.com>");
      continue;
    }
    // The one delivery is the bounce to the sender.
    EXPECT_EQ(Calls[0].From, "<>");
    EXPECT_EQ(Calls[0].Recipients, "<a@remote.test>;");
    const std::string Parsed = test::RunPython(
        "import sys, email\n"
        "m = email.message_from_bytes(sys.stdin.buffer.read())\n"
        "print(m['MIME-Version'], m.get_content_type(), m.get_param('report-type'))\n"
        "text = m.get_payload()[0].get_payload()\n"
        "print('<<< 451 4.3.5 Requested action aborted: local error processing' in text)\n"
        "print(m.get_payload()[1].get_content_type())\n",
        Calls[0].Bytes);
    EXPECT_EQ(Parsed, "1.0 multipart/report delivery-status\nTrue\nmessage/delivery-status\n");
  }
  EXPECT_EQ(FilesIn(Server.IncomingDir()), std::vector<std::string>());
}

// A content filter whose header edits carry a block at the limit past it:
// one edit that goes through leaves a block the readers cannot take (the
// queue refuses it as a local error), a second edit that is refused makes
// the filter refuse the message; either way it is not delivered and its
// sender gets the bounce.
TEST_F(IncomingQueueTest, HeaderEditsThatOverflowTheBlockRefuseTheMessage) {
  const std::string Path = Server.ConfigDir() + "contentfilter.xml";
  auto Filters = [&](const std::string& Headers) {
    test::RunPython(R"py(
import sys, xml.etree.ElementTree as ET
path, headers = sys.stdin.read().split('\n', 1)
root = ET.Element('CONTENTFILTER')
f = ET.SubElement(root, 'FILTER')
for k, v in dict(ACTIVE='1', TITLE='tag', STOP='0').items():
    ET.SubElement(f, k).text = v
ET.SubElement(ET.SubElement(f, 'HEADER'), 'VAL').text = headers
c = ET.SubElement(f, 'CONDITION')
for k, v in dict(EXPRESSION='0', HEADERTYPE='2', CONTAINTYPE='4', CONTAIN='hi').items():
    ET.SubElement(c, k).text = v
ET.ElementTree(root).write(path, encoding='utf-8', xml_declaration=True)
)py",
                    Path + "\n" + Headers);
    TContentFilters List;
    ASSERT_TRUE(LoadContentFilters(Path, List));
    InstallContentFilters(List);
  };
  Server.Config()->ContentFiltersEnabled = true;
  const struct {
    const char* Id;
    std::string Headers;
    const char* Reply;
  } Cases[] = {
      {"one-edit", "0X-Tag: 1", "<<< 451 4.3.5 Requested action aborted: local error processing"},
      {"two-edits", "0X-Tag: 1\r\n0X-Tag2: 2",
       "<<< 554 5.7.1 Message cannot be accepted, content filter rejection tag"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Id);
    Filters(C.Headers);
    Calls.clear();
    const size_t Own = Message(C.Id).find("\r\n\r\n") + 2;
    const std::string Filler = "X-Fill: " + std::string(0xFFFF - Own - 10, 'f') + "\r\n";
    TSMTPConnection Conn = Received(C.Id, "<b@example.com>", Filler);
    ASSERT_TRUE(EnqueueIncoming(Conn, false, "", false));
    Drain();
    ASSERT_EQ(Calls.size(), 1u);
    EXPECT_EQ(Calls[0].From, "<>");
    EXPECT_NE(Calls[0].Bytes.find(C.Reply), std::string::npos) << Calls[0].Bytes.substr(0, 1500);
    EXPECT_EQ(FilesIn(Server.IncomingDir()), std::vector<std::string>());
  }
  InstallContentFilters({});
}

// The verdicts of an outside filter library named in staticfilters.dat: 0
// and 4 pass, 2 deletes, 3 marks spam and passes, 1 and 5 refuse with the
// library's reply.
TEST_F(IncomingQueueTest, ExternalFilterVerdictsFromTheLibraryList) {
  const std::string Lib = Server.ConfigDir() + "filters/verdict.so";
  fs::create_directories(Server.ConfigDir() + "filters");
  fs::copy_file(test::BuildFile("testsupport/libfilterstandin_simple.so"), Lib);
  WriteFile(Server.ConfigDir() + "staticfilters.dat",
            "# the outside filters\r\nfilters/verdict.so|reason|554 5.7.1 Refused by the filter\r\n"
            "-filters/disabled.so\r\n");
  EXPECT_EQ(LoadFilterLibraries(Server.ConfigDir() + "staticfilters.dat"), 1);
  auto Verdict = [&](int32_t V) {
    std::string Ctl(8, '\0');
    std::memcpy(&Ctl[0], &V, 4);
    WriteFile(Lib + ".ctl", Ctl);
  };
  const struct {
    int32_t Verdict;
    const char* Outcome;  // "delivered", "spam", "deleted", "refused"
  } Cases[] = {{0, "delivered"}, {4, "delivered"}, {3, "spam"}, {2, "deleted"}, {1, "refused"}, {5, "refused"}};
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Verdict);
    Verdict(C.Verdict);
    Calls.clear();
    IsSpamSeen = false;
    TSMTPConnection Conn = Received("verdict" + std::to_string(C.Verdict));
    ASSERT_TRUE(EnqueueIncoming(Conn, false, "", false));
    Drain();
    const std::string Outcome = C.Outcome;
    if (Outcome == "deleted") {
      EXPECT_TRUE(Calls.empty());
    } else if (Outcome == "refused") {
      ASSERT_EQ(Calls.size(), 1u);
      EXPECT_EQ(Calls[0].From, "<>");
    } else {
      ASSERT_EQ(Calls.size(), 1u);
      EXPECT_EQ(Calls[0].From, "<a@remote.test>");
      EXPECT_EQ(IsSpamSeen, Outcome == "spam");
    }
  }
  ClearFilterLibraries();
}

TEST_F(IncomingQueueTest, SizeLimitRejectsWithTheFixedReply) {
  Server.Config()->MaxMessageSizeOn = true;
  Server.Config()->MaxMessageSize = 10;
  TSMTPConnection Conn = Received("big");
  TQueueResult Result;
  Conn.FileName = Server.TempFile("big.tm$", Message("big"));
  EXPECT_FALSE(ProcessIncomingMessage(Conn, Result, false, false, false));
  EXPECT_EQ(Result.Code, 2);
  EXPECT_EQ(Result.Text, "554 5.3.4 Message size exceeds fixed maximum message size");
  EXPECT_TRUE(Calls.empty());  // neither Queued nor Notify: no bounce
  EXPECT_FALSE(fs::exists(Server.TempDir() + "big.tm$"));
}

// EICAR before and after the rules, refused or deleted; a scanner that
// cannot run holds the message with its envelope.
TEST_F(IncomingQueueTest, AntivirusVerdictsReachTheirEnds) {
  const std::string Inputs = Server.TempDir() + "inputs/";
  const test::CommandResult R = test::RunCommand(std::string(test::Python3()) + " " + QZ_SOURCE_DIR +
                                                 "/tests/server/antispam/av_messages.py " + Inputs);
  ASSERT_EQ(R.ExitCode, 0) << R.Output;
  platform::UseRealClock();  // the scanner's wait counts real time
  Server.Config()->AntivirusEnabled = true;
  Server.Config()->AVEngineEnabled = false;
  Server.Config()->AVExternalOff = false;
  Server.Config()->AVMaxSizeKB = 0;
  Server.Config()->AVExtractMode = 0;
  struct TCase {
    const char* Name;
    std::string Message, Program;
    bool AfterRules;
    uint8_t Action;
    const char* Outcome;  // "delivered", "bounced", "deleted", "held"
  } Cases[] = {
      {"clean", "clean.eml", "clamscan", false, 0, "delivered"},
      {"refused", "nested.eml", "clamscan", false, 0, "bounced"},
      {"refused after rules", "zip.eml", "clamscan", true, 0, "bounced"},
      {"deleted", "nested.eml", "clamscan", false, 3, "deleted"},
      {"no scanner", "nested.eml", Server.AppDir() + "no-such-clamscan", false, 0, "held"},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    Calls.clear();
    TAVScanner Scanner;
    Scanner.Program = ShortStr(C.Program);
    Scanner.Arguments = ShortStr("--no-summary -d " + Inputs + "db %s");
    Scanner.ExitCodes = "1;error=2";
    SetAVScanners({Scanner});
    Server.Config()->AntivirusAfterRules = C.AfterRules;
    Server.Config()->AntivirusAction = C.Action;
    TSMTPConnection Conn = Received(C.Name);
    Conn.FileName = ShortStr(Inputs + C.Message);
    ASSERT_TRUE(EnqueueIncoming(Conn, false, "", false));
    Drain();
    const std::string Outcome = C.Outcome;
    if (Outcome == "delivered") {
      ASSERT_EQ(Calls.size(), 1u);
      EXPECT_EQ(Calls[0].Recipients, "<b@example.com>");
    } else if (Outcome == "bounced") {
      ASSERT_EQ(Calls.size(), 1u);
      EXPECT_EQ(Calls[0].From, "<>");
      EXPECT_NE(Calls[0].Bytes.find("<<< 554 5.7.1 Message cannot be accepted, virus found 'Unknown Virus'"),
                std::string::npos);
    } else {
      EXPECT_TRUE(Calls.empty());
    }
    const std::vector<std::string> Held = FilesIn(Server.IncomingDir() + "hold/");
    EXPECT_EQ(Held.size(), Outcome == "held" ? 2u : 0u);
    if (Outcome == "held") {
      const std::string Name = FilesIn(Server.IncomingDir() + "hold/", ".tmp").at(0);
      EXPECT_EQ(ReadFile(Server.IncomingDir() + "hold/" + Name), ReadFile(Inputs + C.Message));
      // Moved back, it is queued again.
      SetAVScanners({});
      Server.Config()->AntivirusEnabled = false;
      for (const std::string& F : Held) fs::rename(Server.IncomingDir() + "hold/" + F, Server.IncomingDir() + F);
      Drain();
      EXPECT_EQ(Calls.size(), 1u);
    }
    EXPECT_EQ(FilesIn(Server.IncomingDir()), std::vector<std::string>());
  }
  SetAVScanners({});
  bool Logged = false;
  for (const std::string& Line : Server.LogLines(0, platform::Date()))
    if (Line.find("Message deleted by") != std::string::npos) Logged = true;
  EXPECT_TRUE(Logged);
}

// ---- attempts that do not finish --------------------------------------------------------

TEST_F(IncomingQueueTest, AStageThatRaisesLeavesTheMessageQueuedUntilTheThirdTime) {
  ThrowInDelivery = true;
  TSMTPConnection Conn = Received("raises");
  ASSERT_TRUE(EnqueueIncoming(Conn, false, "", false));
  for (int Attempt = 1; Attempt <= 3; ++Attempt) {
    SCOPED_TRACE(Attempt);
    Drain();
    const bool Last = Attempt == 3;
    EXPECT_EQ(FilesIn(Server.IncomingDir(), ".tmp").size(), Last ? 0u : 1u);
    EXPECT_EQ(FilesIn(Server.IncomingDir() + "bad/", ".tmp").size(), Last ? 1u : 0u);
  }
  EXPECT_EQ(ReadFile(Server.IncomingDir() + "bad/" + FilesIn(Server.IncomingDir() + "bad/", ".tmp")[0]),
            Message("raises"));
  EXPECT_EQ(FilesIn(Server.IncomingDir()), std::vector<std::string>());
  EXPECT_TRUE(Copies().empty());
}

// A child process queues and processes the messages and ends itself (as
// kill -9 would) at the Nth time it passes Point; the parent recovers the
// queue, drains it and finds every message stored exactly once. In the
// rows with a late copy, the folder of the second copy is missing while
// the child runs, so its rename fails at the commit: made before the
// recovery, the recovery publishes that copy; made only after it, the
// first message keeps one copy and its unpublished work file. Either way
// the totals count what was published.
TEST_F(IncomingQueueTest, AKillAtEachPointLeavesEachMessageDeliveredOnceOrQueued) {
  enum TLate { kNone, kMadeBeforeRecovery, kMadeAfterRecovery };
  const struct {
    const char* Point;
    int Nth;
    TLate Late = kNone;
  } Cases[] = {
      {"claimed", 1},   {"journal", 1},  {"recorded", 1},  {"recorded", 2}, {"commit", 1},
      {"committed", 1}, {"renamed", 1},  {"claimed", 3},   {"committed", 4}, {"published", 1},
      {"totals", 1},    {"totals", 3},   {"totalled", 1},  {"totalled", 3},
      {"renamed", 1, kMadeBeforeRecovery},    {"published", 1, kMadeAfterRecovery},
      {"published", 1, kMadeBeforeRecovery},  {"totalled", 2, kMadeAfterRecovery},
  };
  int Round = 0;
  for (const auto& C : Cases) {
    SCOPED_TRACE(std::string(C.Point) + " #" + std::to_string(C.Nth) +
                 (C.Late == kNone ? "" : C.Late == kMadeBeforeRecovery ? " late folder before recovery"
                                                                        : " late folder after recovery"));
    const std::string Tag = "k" + std::to_string(Round++) + "-";
    // Each row starts from an empty mail folder, so that a wrong total of
    // one row is neither reported again nor evened out by a later one.
    for (const auto& E : fs::directory_iterator(Server.MailDir())) fs::remove_all(E.path());
    fs::create_directories(Server.MailDir() + "store/");
    LateFolder = Server.MailDir() + "store/late/";
    for (int i = 0; i < 5; ++i) {
      TSMTPConnection Conn =
          Received(Tag + std::to_string(i), C.Late == kNone ? "<b@example.com>;<c@example.com>"
                                                            : "<b@example.com>;<late@example.com>");
      Server.Config()->MaxQueueThreads = -1;
      ASSERT_TRUE(EnqueueIncoming(Conn, false, "", false));
    }
    const int Status = InChild([&] {
      int Seen = 0;
      Hook = [&](const char* Point, const std::string&) {
        if (std::string(Point) == C.Point && ++Seen == C.Nth) _exit(9);
      };
      Drain();
    });
    ASSERT_GE(Status, 0) << "the child did not exit";
    EXPECT_EQ(Status, 9);
    if (C.Late == kMadeBeforeRecovery) fs::create_directories(LateFolder);
    RecoverIncomingQueue();
    if (C.Late == kMadeAfterRecovery) fs::create_directories(LateFolder);
    DrainInChild();
    const std::map<std::string, int> Stored = Copies();
    const std::vector<std::string> Parts = FilesIn(Server.MailDir() + "store/", ".part");
    int Short = 0;
    for (int i = 0; i < 5; ++i) {
      const std::string Id = Tag + std::to_string(i);
      const auto It = Stored.find(Id);
      const int N = It == Stored.end() ? 0 : It->second;
      // A message keeps one copy for each work file no rename published.
      int Unpublished = 0;
      for (const std::string& Part : Parts) Unpublished += Part.rfind(Id + "-", 0) == 0;
      Short += N == 1;
      EXPECT_EQ(N, 2 - Unpublished) << Id;
      EXPECT_LE(Unpublished, C.Late == kMadeAfterRecovery ? 1 : 0) << Id;
    }
    EXPECT_EQ(Short, C.Late == kMadeAfterRecovery ? 1 : 0);
    EXPECT_EQ(FilesIn(Server.IncomingDir()), std::vector<std::string>());
    EXPECT_EQ(Parts.size(), C.Late == kMadeAfterRecovery ? 1u : 0u);
    EXPECT_EQ(test::SizeFilesAgainstRecount(Server.MailDir()), std::vector<std::string>());
  }
}

// A child process dies at each file write or rename of a message's pass in
// turn (the stores, their renames, the size.dat writes of the totals); after
// recovery and a drain the message is stored once per recipient and every
// size.dat agrees with a recount. With a late copy, its folder is missing
// during the pass (its rename fails at the commit) and made before the
// recovery, whose death at each of its writes in turn is tried too before
// one runs through, or only after the recovery; a late copy that no rename
// published keeps its work file.
TEST_F(IncomingQueueTest, ADeathAtAnyWriteOfAPassLeavesEachCopyOnceAndTheTotalsRight) {
  enum TLate { kNone, kMadeBeforeRecovery, kMadeAfterRecovery };
  for (const TLate Late : {kNone, kMadeBeforeRecovery, kMadeAfterRecovery}) {
    SCOPED_TRACE(Late == kNone ? "two copies" : Late == kMadeBeforeRecovery ? "late folder before recovery"
                                                                            : "late folder after recovery");
    uint64_t N = 1;
    for (; N < 200; ++N) {
      SCOPED_TRACE("death at write " + std::to_string(N));
      const std::string Id = "w" + std::to_string(Late) + "-" + std::to_string(N);
      LateFolder = Server.MailDir() + "store/late-" + Id + "/";
      TSMTPConnection Conn =
          Received(Id, Late != kNone ? "<b@example.com>;<late@example.com>" : "<b@example.com>;<c@example.com>");
      Server.Config()->MaxQueueThreads = -1;  // no thread of this process while it forks
      ASSERT_TRUE(EnqueueIncoming(Conn, false, "", false));
      const int Status = InChild([&] {
        platform::SetKillAtFileWrite(N);
        Drain();
      });
      ASSERT_GE(Status, 0) << "the child did not exit";
      if (Late == kMadeBeforeRecovery) {
        fs::create_directories(LateFolder);
        for (uint64_t K = 1; K < 100; ++K) {
          const int RecoveryStatus = InChild([K] {
            platform::SetKillAtFileWrite(K);
            RecoverIncomingQueue();
          });
          ASSERT_GE(RecoveryStatus, 0) << "the recovery did not exit";
          if (RecoveryStatus == 0) break;
          ASSERT_EQ(RecoveryStatus, platform::KillAtFileWriteExitCode) << "recovery death at " << K;
        }
      }
      RecoverIncomingQueue();
      fs::create_directories(LateFolder);
      DrainInChild();
      int Unpublished = 0;
      for (const std::string& Part : FilesIn(Server.MailDir() + "store/", ".part"))
        Unpublished += Part.rfind(Id + "-", 0) == 0;
      EXPECT_LE(Unpublished, Late == kNone ? 0 : 1);
      if (Late != kNone && Status == 0) {
        EXPECT_EQ(Unpublished, 1);
      }
      EXPECT_EQ(Copies()[Id], 2 - Unpublished);
      EXPECT_EQ(test::SizeFilesAgainstRecount(Server.MailDir()), std::vector<std::string>());
      if (Status == 0) break;
      ASSERT_EQ(Status, platform::KillAtFileWriteExitCode);
    }
    // At least two renames and the two size.dat writes of the totals.
    EXPECT_GT(N, 4u) << "the sweep covered the pass";
    EXPECT_LT(N, 200u) << "a pass without death was reached";
  }
}

// A message whose attempts are cut three times goes to "bad", also when a
// later run dies between its claim and its journal's "S" line (the journal
// then holds only the count of the attempts before).
TEST_F(IncomingQueueTest, AMessageThatKillsEveryRunIsInBadAfterTheThirdRecovery) {
  const std::vector<std::vector<const char*>> Runs = {{"recorded", "recorded", "recorded"},
                                                      {"recorded", "claimed", "claimed"}};
  for (const std::vector<const char*>& Points : Runs) {
    SCOPED_TRACE(std::string(Points[0]) + ", " + Points[1] + ", " + Points[2]);
    fs::remove_all(Server.IncomingDir() + "bad/");
    TSMTPConnection Conn = Received("killer");
    ASSERT_TRUE(EnqueueIncoming(Conn, false, "", false));
    for (const char* Point : Points) {
      SCOPED_TRACE(Point);
      EXPECT_EQ(InChild([&] {
                  Hook = [Point](const char* Reached, const std::string&) {
                    if (std::string(Reached) == Point) _exit(9);
                  };
                  Drain();
                }),
                9);
      RecoverIncomingQueue();
    }
    EXPECT_EQ(FilesIn(Server.IncomingDir()), std::vector<std::string>());
    EXPECT_EQ(FilesIn(Server.IncomingDir() + "bad/").size(), 2u);
    EXPECT_TRUE(Copies().empty());
  }
}

// What a killed process left of a claimed message, judged by its journal at
// the next start: one whose journal has no start line (cut, or killed
// before the line was written) is undone like a started one.
TEST_F(IncomingQueueTest, RecoveryUndoesEveryClaimedMessageWhateverItsJournalHolds) {
  const struct {
    const char* Name;
    const char* Journal;  // nullptr: none
    const char* Left;     // the message file left: claimed ".tm$" or waiting ".tmp"
    const char* Outcome;  // "queued" (with the journal after), "bad", "hold"
    const char* After;
    const char* Logged;  // the recovery's line on it (nullptr: none)
  } Cases[] = {
      {"empty", "", ".tm$", "queued", "A 1\r\n", "empty queued again after attempt 1"},
      {"cut", "A 1\r\n", ".tm$", "queued", "A 2\r\n", "cut queued again after attempt 2"},
      {"third", "A 2\r\n", ".tm$", "bad", nullptr, "third moved to bad/: attempt 3 did not finish"},
      {"started", "A 1\r\nS\r\n", ".tm$", "queued", "A 2\r\n", "started queued again after attempt 2"},
      {"none", nullptr, ".tm$", "queued", "A 1\r\n", nullptr},
      {"waiting", "A 1\r\n", ".tmp", "queued", "A 1\r\n", nullptr},
      {"held", "S\r\nH\r\n", ".tm$", "hold", nullptr, "held moved to hold/"},
  };
  for (const auto& C : Cases) {
    const std::string Base = Server.IncomingDir() + C.Name;
    WriteFile(Base + ".dat", "envelope\r\n");
    WriteFile(Base + C.Left, Message(C.Name));
    if (C.Journal != nullptr) WriteFile(Base + ".jnl", C.Journal);
  }
  RecoverIncomingQueue();
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    const std::string Outcome = C.Outcome;
    const std::string Dir = Server.IncomingDir() + (Outcome == "queued" ? "" : Outcome + "/");
    EXPECT_EQ(ReadFile(Dir + C.Name + ".tmp"), Message(C.Name));
    EXPECT_TRUE(fs::exists(Dir + C.Name + ".dat"));
    if (C.After != nullptr) {
      EXPECT_EQ(ReadFile(Dir + C.Name + ".jnl"), C.After);
    }
    // Each message's line says what was done with it, and only that.
    std::vector<std::string> Lines;
    for (const std::string& Line : Server.LogLines(0, platform::Date()))
      if (Line.find("Incoming queue: " + std::string(C.Name) + " ") != std::string::npos) Lines.push_back(Line);
    if (C.Logged == nullptr) {
      EXPECT_EQ(Lines, std::vector<std::string>());
    } else {
      ASSERT_EQ(Lines.size(), 1u) << ::testing::PrintToString(Lines);
      EXPECT_NE(Lines[0].find(C.Logged), std::string::npos) << Lines[0];
    }
  }
  EXPECT_EQ(FilesIn(Server.IncomingDir(), ".tm$"), std::vector<std::string>());
  EXPECT_EQ(FilesIn(Server.IncomingDir() + "bad/").size(), 2u);
  EXPECT_EQ(FilesIn(Server.IncomingDir() + "hold/").size(), 2u);
}

// A committed journal whose pass rolled back the renames of a recipient
// whose store failed ("U n": the first n stay): the recovery publishes the
// kept ones only and removes the temporary files of the others, with the
// envelope of a message the rolled-back recipient queued.
TEST_F(IncomingQueueTest, ACommittedJournalNeverPublishesTheRenamesItRolledBack) {
  const std::string Store = Server.MailDir() + "store/", Dir = Server.IncomingDir();
  const std::string Base = Dir + "undone";
  WriteFile(Base + ".dat", "envelope\r\n");
  WriteFile(Base + ".tm$", Message("undone"));
  for (const char* Name : {"kept", "dropped"}) WriteFile(Store + Name + ".part", Message(Name));
  // The rolled-back recipient's forward, queued: its message and envelope.
  WriteFile(Dir + "fwd.in", Message("fwd"));
  WriteFile(Dir + "fwd.dat", "envelope\r\n");
  const std::string R = "R " + std::to_string(static_cast<int>(TPublishKind::MailboxMessage)) + "\t";
  const std::string Q = "R " + std::to_string(static_cast<int>(TPublishKind::CopyFile)) + "\t";
  WriteFile(Base + ".jnl", "S\r\nW " + Store + "kept.part\r\n" + R + Store + "kept.part\t" + Store +
                               "kept.imap\t0\r\nW " + Store + "dropped.part\r\n" + R + Store + "dropped.part\t" +
                               Store + "dropped.imap\t0\r\nW " + Dir + "fwd.in\r\n" + Q + Dir + "fwd.in\t" + Dir +
                               "fwd.tmp\t0\r\nU 1\r\nC\r\n");
  RecoverIncomingQueue();
  EXPECT_EQ(FilesIn(Store, ".imap"), std::vector<std::string>{"kept.imap"});
  EXPECT_EQ(FilesIn(Store, ".part"), std::vector<std::string>());
  EXPECT_EQ(FilesIn(Dir), std::vector<std::string>());
  EXPECT_EQ(test::SizeFilesAgainstRecount(Server.MailDir()), std::vector<std::string>());
}

// Committed journals as older versions wrote them, with the mailbox
// totals' own lines ("MT" shares, "MA" notes, "MU"/"MP" files the commit
// could not publish) and size.dat marks, still finish: the copies are
// published once and every size.dat ends equal to a recount, also when a
// rescan counted the published copies before the recovery.
TEST_F(IncomingQueueTest, CommittedJournalsOfOlderVersionsFinishWithTheTotalsOfARecount) {
  const std::string Store = Server.MailDir() + "store/";
  const struct {
    const char* Name;
    bool SecondLeft;         // the second copy still under its work name
    const char* StoreBefore;  // store/size.dat before the recovery (nullptr: none)
    const char* RootBefore;   // the mail root's
    const char* Tail;         // journal lines after "C"
  } Cases[] = {
      {"rescanned after the renames", false, "40\r\n2\r\n", "40\r\n2\r\n", ""},
      {"the store's share added, its mark left", false, "40\r\n2\r\n+7-1-2/0\r\n", nullptr, ""},
      {"both shares noted", false, "40\r\n2\r\n", "40\r\n2\r\n",
       "MA\t7-1-2\t0\tadded\r\nMA\t7-1-2\t1\tadded\r\n"},
      {"a copy not published at the commit", true, "20\r\n1\r\n", "20\r\n1\r\n",
       "MU\t7-1-2\t0\t20\tWORK\tFINAL\r\nMP\t7-1-2\t1\r\nMA\t7-1-2\t0\tadded\r\nMA\t7-1-2\t1\tadded\r\n"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    for (const auto& E : fs::directory_iterator(Server.MailDir())) fs::remove_all(E.path());
    fs::create_directories(Store);
    const std::string Base = Server.IncomingDir() + "old";
    const std::string First = Store + "old-0.imap", Second = Store + "old-1.imap";
    WriteFile(First, std::string(20, '1'));
    WriteFile(C.SecondLeft ? Second + ".part" : Second, std::string(20, '2'));
    if (C.StoreBefore != nullptr) WriteFile(Store + "size.dat", C.StoreBefore);
    if (C.RootBefore != nullptr) WriteFile(Server.MailDir() + "size.dat", C.RootBefore);
    std::string Tail = C.Tail;
    for (const auto& [From, To] : {std::pair<std::string, std::string>{"WORK", Second + ".part"}, {"FINAL", Second}})
      if (const size_t At = Tail.find(From); At != std::string::npos) Tail.replace(At, From.size(), To);
    WriteFile(Base + ".jnl", "S\r\nR 0\t" + First + ".part\t" + First + "\t0\r\nR 0\t" + Second + ".part\t" + Second +
                                 "\t0\r\nMT\t7-1-2\t40\t2\t" + Store + "\r\nMT\t7-1-2\t40\t2\t" + Server.MailDir() +
                                 "\r\nC\r\n" + Tail);
    WriteFile(Base + ".dat", "envelope\r\n");
    WriteFile(Base + ".tm$", Message("old"));
    RecoverIncomingQueue();
    std::vector<std::string> Copies = FilesIn(Store, ".imap");
    std::sort(Copies.begin(), Copies.end());
    EXPECT_EQ(Copies, (std::vector<std::string>{"old-0.imap", "old-1.imap"}));
    EXPECT_EQ(FilesIn(Store, ".part"), std::vector<std::string>());
    EXPECT_EQ(FilesIn(Server.IncomingDir()), std::vector<std::string>());
    EXPECT_EQ(test::SizeFilesAgainstRecount(Server.MailDir()), std::vector<std::string>());
  }
}

// An envelope without its message is left by a writer killed before the
// message, or is being written by another process right now: recovery
// removes it only once it has not changed for a minute by the server's
// clock.
TEST_F(IncomingQueueTest, RecoveryRemovesALoneEnvelopeOnlyOnceItIsAMinuteOld) {
  int64_t Now = 0, Nanos = 0;
  platform::FileTimeToUnix(platform::GetSystemTimeAsFileTime(), Now, Nanos);
  const struct {
    const char* Name;
    int64_t Age;  // seconds before the clock's now
    bool Kept;
  } Cases[] = {
      {"justnow", 0, true},   {"young", 30, true},  {"ahead", -3600, true},
      {"minute", 61, false},  {"old", 86400, false},
  };
  for (const auto& C : Cases) {
    const std::string Path = Server.IncomingDir() + C.Name + ".dat";
    WriteFile(Path, "envelope\r\n");
    const timeval Times[2] = {{static_cast<time_t>(Now - C.Age), 0}, {static_cast<time_t>(Now - C.Age), 0}};
    ASSERT_EQ(utimes(Path.c_str(), Times), 0);
  }
  RecoverIncomingQueue();
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    EXPECT_EQ(fs::exists(Server.IncomingDir() + C.Name + ".dat"), C.Kept);
  }
}

// ---- threads ---------------------------------------------------------------------------------

// The stop's wait ends while a pass is still at work, and the slots are
// emptied under it: its message is left queued with no attempt counted and
// goes out once at the next start.
TEST_F(IncomingQueueTest, APassThatOutlivesTheStopLeavesItsMessageQueued) {
  TSMTPConnection Conn = Received("outlives");
  ASSERT_TRUE(EnqueueIncoming(Conn, false, "", false));
  HoldPassAtJournal();
  IncomingQueue().StopWaitMs = 0;
  StopIncomingQueueThreads();
  const auto Deliver = std::move(CoreServiceHooks().DeliverMessage);
  CoreServiceHooks().DeliverMessage = nullptr;
  ReleasePass();
  WaitIdle();
  CoreServiceHooks().DeliverMessage = Deliver;
  EXPECT_TRUE(Calls.empty());
  EXPECT_EQ(FilesIn(Server.IncomingDir(), ".tmp").size(), 1u);
  EXPECT_EQ(FilesIn(Server.IncomingDir(), ".jnl"), std::vector<std::string>());
  bool Logged = false;
  for (const std::string& Line : Server.LogLines(0, platform::Date()))
    Logged = Logged || Line.find("still at work after 0 ms") != std::string::npos;
  EXPECT_TRUE(Logged);

  // Stopped, nothing starts; the next start-up delivers it once.
  StartIncomingQueueThread();
  EXPECT_EQ(IncomingQueueThreadCount(), 0);
  InitMailQueueUnit();
  Drain();
  EXPECT_EQ(Copies(), (std::map<std::string, int>{{"outlives", 1}}));
  EXPECT_EQ(FilesIn(Server.IncomingDir()), std::vector<std::string>());
}


// The server's shut-down stops the queue threads before the list threads
// and again as the queue unit ends: with a pass stuck past the wait, the
// stop waits for it once.
TEST_F(IncomingQueueTest, AStopWaitsOnceForAStuckPass) {
  TSMTPConnection Conn = Received("stuck");
  ASSERT_TRUE(EnqueueIncoming(Conn, false, "", false));
  HoldPassAtJournal();
  IncomingQueue().StopWaitMs = 0;
  DoneServicesUnit();
  ReleasePass();
  WaitIdle();
  size_t Waits = 0, GaveUp = 0;
  for (const std::string& Line : Server.LogLines(0, platform::Date())) {
    if (Line.find("Incoming queue: stopping; waiting for 1 queue thread(s)") != std::string::npos) ++Waits;
    if (Line.find("still at work after 0 ms") != std::string::npos) ++GaveUp;
  }
  EXPECT_EQ(Waits, 1u);
  EXPECT_EQ(GaveUp, 1u);
  // The pass kept its delivery slot: its message went out.
  EXPECT_EQ(Copies(), (std::map<std::string, int>{{"stuck", 1}}));
  InitServicesUnit();
}

// What runs after a pass's commit raises: the pass is committed all the
// same, and its thread goes on with the next message and leaves the count
// as it ends.
TEST_F(IncomingQueueTest, AHookAfterTheCommitThatRaisesEndsNothing) {
  const auto Store = CoreServiceHooks().DeliverMessage;
  CoreServiceHooks().DeliverMessage = [Store](TSMTPConnection& Conn, bool DeleteAfter, bool ResetAfter,
                                              const std::string& Sender, bool NoQueue) {
    const bool Done = Store(Conn, DeleteAfter, ResetAfter, Sender, NoQueue);
    if (TDeliveryTransaction* Transaction = CurrentDeliveryTransaction())
      Transaction->OnCommitted = [] { throw std::runtime_error("after the commit"); };
    return Done;
  };
  for (const char* Id : {"r1", "r2", "r3"}) {
    TSMTPConnection Conn = Received(Id);
    ASSERT_TRUE(EnqueueIncoming(Conn, false, "", false));
  }
  StartThreads(0);
  {
    // Bounded: a thread that died would never report idle.
    std::unique_lock<std::mutex> Guard(Lock);
    EXPECT_TRUE(Idle.wait_for(Guard, std::chrono::seconds(30), [] { return IncomingQueueThreadCount() == 0; }));
  }
  EXPECT_EQ(Copies(), (std::map<std::string, int>{{"r1", 1}, {"r2", 1}, {"r3", 1}}));
  EXPECT_EQ(FilesIn(Server.IncomingDir()), std::vector<std::string>());
  EXPECT_EQ(FilesIn(Server.IncomingDir() + "bad/"), std::vector<std::string>());
}

TEST_F(IncomingQueueTest, AFileQueuedWhileTheLastThreadLeavesIsProcessed) {
  TSMTPConnection First = Received("first");
  TSMTPConnection Late = Received("late");
  bool Queued = false;
  Hook = [&](const char* Point, const std::string&) {
    if (std::string(Point) != "idle" || Queued) return;
    Queued = true;  // the thread has left the count and not yet ended
    EXPECT_TRUE(EnqueueIncoming(Late, false, "", false));
  };
  Server.Config()->MaxQueueThreads = 0;
  ASSERT_TRUE(EnqueueIncoming(First, false, "", false));
  Drain();
  {
    std::unique_lock<std::mutex> Guard(Lock);
    Idle.wait(Guard, [&] { return IncomingQueueThreadCount() == 0 && Copies().size() == 2; });
  }
  EXPECT_EQ(Copies(), (std::map<std::string, int>{{"first", 1}, {"late", 1}}));
}

// 500 messages here; make queue-load runs 5000 (QZ_QUEUE_LOAD), also under
// ThreadSanitizer.
TEST_F(IncomingQueueTest, ManyMessagesThroughEightThreadsAreEachDeliveredOnce) {
  const char* Load = getenv("QZ_QUEUE_LOAD");
  const int kCount = Load != nullptr && atoi(Load) > 0 ? atoi(Load) : 500;
  for (int i = 0; i < kCount; ++i) {
    TSMTPConnection Conn = Received("load" + std::to_string(i));
    ASSERT_TRUE(EnqueueIncoming(Conn, false, "", false));
  }
  Drain(8);
  const std::map<std::string, int> Stored = Copies();
  EXPECT_EQ(Stored.size(), static_cast<size_t>(kCount));
  for (const auto& [Id, N] : Stored) EXPECT_EQ(N, 1) << Id;
  EXPECT_EQ(FilesIn(Server.IncomingDir()), std::vector<std::string>());
  EXPECT_EQ(IncomingQueueThreadCount(), 0);
  EXPECT_EQ(test::SizeFilesAgainstRecount(Server.MailDir()), std::vector<std::string>());
}

// Copies published into a tree of mailboxes by eight queue threads while
// another thread rescans the whole mail root again and again: every copy
// is stored once and every size.dat agrees with a recount. 200 messages
// here; make queue-load runs QZ_QUEUE_LOAD of them.
TEST_F(IncomingQueueTest, ManyMessagesBesideRescansAreEachCountedOnce) {
  const char* Load = getenv("QZ_QUEUE_LOAD");
  const int kCount = Load != nullptr && atoi(Load) > 0 ? atoi(Load) : 200;
  CoreServiceHooks().DeliverMessage = [this](TSMTPConnection& Conn, bool DeleteAfter, bool, const std::string&,
                                             bool) {
    const std::string Bytes = ReadFile(Conn.FileName);
    int Index = 0;
    for (const std::string& R : Split(Conn.Recipients)) {
      const size_t Pick = std::hash<std::string>()(std::string(Conn.SessionID)) + Index;
      const std::string Box =
          Server.MailDir() + "d" + std::to_string(Pick % 2) + "/u" + std::to_string(Pick % 3) + "/Inbox/";
      fs::create_directories(Box);
      std::string Final = Box + std::string(Conn.SessionID) + "-" + std::to_string(Index++) + ".imap";
      WriteFile(Final + ".part", Bytes + R);
      if (!PublishDeliveredFile(Final + ".part", Final, TPublishKind::MailboxMessage)) return false;
    }
    if (DeleteAfter) fs::remove(std::string(Conn.FileName));
    return true;
  };
  for (int i = 0; i < kCount; ++i) {
    TSMTPConnection Conn = Received("scan" + std::to_string(i), "<b@example.com>;<c@example.com>");
    ASSERT_TRUE(EnqueueIncoming(Conn, false, "", false));
  }
  std::atomic<bool> Delivered{false};
  std::atomic<int> Scans{0};
  std::thread Rescanner([&] {
    // Bounded by the deliveries: it rescans until they are done.
    while (!Delivered || Scans < 2) {
      int64_t Size = 0, Count = 0;
      GetFolderSize(Server.MailDir(), Size, Count, false, true, true, true);
      ++Scans;
    }
  });
  Drain(8);
  Delivered = true;
  Rescanner.join();
  std::map<std::string, int> Stored;
  for (const auto& E : fs::recursive_directory_iterator(Server.MailDir()))
    if (E.path().extension() == ".imap") ++Stored[E.path().filename().string()];
  EXPECT_EQ(Stored.size(), static_cast<size_t>(2 * kCount));
  EXPECT_EQ(FilesIn(Server.IncomingDir()), std::vector<std::string>());
  EXPECT_EQ(test::SizeFilesAgainstRecount(Server.MailDir()), std::vector<std::string>());
}

// Three threads meet at the queue's lock and the mailbox totals' gate: a
// commit (B) whose delivery queued a message, held inside the gate (after
// its renames) until the others are in place; a scan (C) that has its turn
// at the gate and waits for B's update to end; the recovery (A) of a
// committed pass, holding the queue's lock. Then B goes on and starts a
// queue thread for what it queued. All three must end: a commit takes the
// queue's lock only once it has left the gate, the order the recovery
// keeps. Run in a child, which reports a hang by its exit code.
struct TMeeting {
  static std::mutex Lock;
  static std::condition_variable Moved;
  static bool InGate, ScanHasTurn, RecoveryHasLock, GoOn;
  static void Await(bool& Flag) {
    std::unique_lock<std::mutex> Guard(Lock);
    Moved.wait(Guard, [&] { return Flag; });
  }
  static void Set(bool& Flag) {
    {
      std::lock_guard<std::mutex> Guard(Lock);
      Flag = true;
    }
    Moved.notify_all();
  }
};
std::mutex TMeeting::Lock;
std::condition_variable TMeeting::Moved;
bool TMeeting::InGate = false, TMeeting::ScanHasTurn = false, TMeeting::RecoveryHasLock = false,
     TMeeting::GoOn = false;

TEST_F(IncomingQueueTest, ACommitThatQueuesBesideARecoveryAndAScanEndsWithBoth) {
  // The committed pass the recovery finishes: one copy still to publish.
  const std::string Base = Server.IncomingDir() + "20261213090000" + "0001";
  const std::string Temp = Server.MailDir() + "store/left.imap.part";
  WriteFile(Temp, Message("left"));
  WriteFile(Base + ".jnl", "S\r\nR 0\t" + Temp + "\t" + Server.MailDir() + "store/left.imap\t0\r\nC\r\n");
  WriteFile(Base + ".dat", "");
  const int Status = InChild([&] {
    Server.Config()->MaxQueueThreads = 1;
    IncomingQueue().Point = [](const char* Point, const std::string&) {
      if (std::string(Point) == "recovery") TMeeting::Set(TMeeting::RecoveryHasLock);
    };
    std::mutex DoneLock;
    std::condition_variable DoneMoved;
    int Done = 0;
    auto Ends = [&] {
      std::lock_guard<std::mutex> Guard(DoneLock);
      ++Done;
      DoneMoved.notify_all();
    };
    std::thread B([&] {
      TDeliveryTransaction Transaction;
      Transaction.OnPublished = [] {
        TMeeting::Set(TMeeting::InGate);
        TMeeting::Await(TMeeting::GoOn);
      };
      {
        TDeliveryTransactionScope Scope(Transaction);
        TSMTPConnection Conn = Received("queued");
        EnqueueIncoming(Conn, false, "", false);
        const std::string Work = Server.MailDir() + "store/b.imap.part";
        std::string Final = Server.MailDir() + "store/b.imap";
        WriteFile(Work, Message("b"));
        PublishDeliveredFile(Work, Final, TPublishKind::MailboxMessage);
      }
      Transaction.Commit();
      Ends();
    });
    TMeeting::Await(TMeeting::InGate);
    ScanTurnHook = [] {
      ScanTurnHook = nullptr;
      TMeeting::Set(TMeeting::ScanHasTurn);
    };
    std::thread C([&] {
      int64_t Size = 0, Count = 0;
      GetFolderSize(Server.MailDir(), Size, Count, false, true, true, true);
      Ends();
    });
    TMeeting::Await(TMeeting::ScanHasTurn);
    std::thread A([&] {
      RecoverIncomingQueue();
      Ends();
    });
    TMeeting::Await(TMeeting::RecoveryHasLock);
    TMeeting::Set(TMeeting::GoOn);
    std::unique_lock<std::mutex> Guard(DoneLock);
    // Bounded only to report a hang instead of hanging.
    if (!DoneMoved.wait_for(Guard, std::chrono::seconds(30), [&] { return Done == 3; })) _exit(7);
    Guard.unlock();
    A.join();
    B.join();
    C.join();
    IncomingQueue().Point = nullptr;
  });
  EXPECT_EQ(Status, 0) << (Status == 7 ? "the commit, the scan and the recovery wait for each other" : "");
}

}  // namespace
}  // namespace qz
