// The incoming queue end to end: 2000 messages of 1 to 64 KiB, each for
// three local accounts, taken from the queue folder by four queue threads
// and delivered into the three mailboxes, with the rules and the antispam
// check off, then on (the server rules with one test rule, the antispam
// rule file with a handful of body rules; the Bayes store is the one of
// the antispam folder, so without a spam.db it scores nothing), against
// four threads that plainly copy the same message files into the same
// mailbox folders (read, three writes, three renames). One run each;
// queueing the messages and emptying the mailboxes are not timed.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/ServerConfigUnit.h"
#include "base/ServerRuntimeUnit.h"
#include "base/StructureUnit.h"
#include "bench/BenchCompare.h"
#include "server/core/AccountUnit.h"
#include "server/core/HandOffUnit.h"
#include "server/core/SMTPUnit.h"
#include "server/services/MailQueueUnit.h"
#include "testsupport/ServerFixture.h"

namespace {

namespace fs = std::filesystem;

constexpr int kMessages = 2000;
constexpr int kThreads = 4;
const char* const kUsers[] = {"u1", "u2", "u3"};

std::string UsersCfg() {
  std::string Bytes;
  for (const char* User : kUsers) {
    qz::TAccountRecord Account;
    Account.Set(qz::AccountField::Aliases, std::string(User));
    qz::XorScramble(Account.Bytes.data(), static_cast<int32_t>(Account.Bytes.size()), 0);
    Bytes.append(reinterpret_cast<const char*>(Account.Bytes.data()), Account.Bytes.size());
  }
  return Bytes;
}

qz::test::TServerFixture& Server() {
  static qz::test::TServerFixture* S = [] {
    qz::test::TServerLayout L;
    L.Domains = {{"local.test", {{"users.cfg", UsersCfg()}}}};
    L.ConfigFiles["filter.dat"] = "0:H~Subject: never seen here\r\n";
    L.Config = [](qz::TServerConfig& C) {
      C.MaxQueueThreads = -1;
      C.AntispamEnabled = false;
      C.AntivirusEnabled = false;
      C.ContentFiltersEnabled = false;
      C.EnableGlobalRules = false;
    };
    auto* F = new qz::test::TServerFixture(L);
    fs::create_directories(F->AntiSpamDir() + "rules");
    std::ofstream(F->AntiSpamDir() + "rules/local.cf")
        << "required_hits 5\nbody PILLS /cheap pills/i\nscore PILLS 2.5\nbody CASINO /online casino/i\n"
           "score CASINO 2.0\nheader SUBJ_WIN Subject =~ /winner/i\nscore SUBJ_WIN 1.5\n"
           "body GTUBE /XJS\\*C4JDBQADN1\\.NSBN3\\*2IDNEN\\*GTUBE-STANDARD-ANTI-UBE-TEST-EMAIL\\*C\\.34X/\n"
           "score GTUBE 1000\n";
    return F;
  }();
  return *S;
}

// The message files, made once: sizes spread over 1 to 64 KiB.
const std::vector<std::string>& Messages() {
  static const std::vector<std::string> Files = [] {
    std::vector<std::string> Names;
    std::mt19937 Rng(2000);
    const std::string& Random = qz::bench::RandomData(64 * 1024);
    for (int I = 0; I < kMessages; ++I) {
      const size_t Size = 1024 + Rng() % (63 * 1024);
      std::string Text = "From: <s@remote.test>\r\nTo: <u1@local.test>\r\nSubject: bench " + std::to_string(I) +
                         "\r\nMessage-Id: <" + std::to_string(I) + "@bench>\r\n\r\n";
      for (size_t J = 0; Text.size() < Size; ++J) {
        Text += static_cast<char>('a' + static_cast<unsigned char>(Random[J % Random.size()]) % 26);
        if (J % 76 == 75) Text += "\r\n";
      }
      Names.push_back(Server().TempFile("msg/" + std::to_string(I) + ".eml", Text));
    }
    return Names;
  }();
  return Files;
}

void EmptyMailboxes() {
  for (const char* User : kUsers) {
    const std::string Box = Server().MailDir() + "local.test/" + User;
    std::error_code Ignored;
    fs::remove_all(Box, Ignored);
    fs::create_directories(Box);
  }
}

void Fill() {
  for (int I = 0; I < kMessages; ++I) {
    qz::TSMTPConnection Conn;
    Conn.FileName = Messages()[I];
    Conn.MailFrom = "<s@remote.test>";
    Conn.SessionID = qz::ShortStr("B" + std::to_string(I));
    Conn.Size = static_cast<int32_t>(fs::file_size(Messages()[I]));
    qz::SetRecipients(Conn, "<u1@local.test>;<u2@local.test>;<u3@local.test>", false);
    qz::EnqueueIncoming(Conn, false, "", false);
  }
}

std::mutex gLock;
std::condition_variable gIdle;

void Drain() {
  qz::IncomingQueue().Point = [](const char* Point, const std::string&) {
    if (Point[0] == 'i') {  // "idle"
      std::lock_guard<std::mutex> Guard(gLock);
      gIdle.notify_all();
    }
  };
  qz::ServerConfig.MaxQueueThreads = kThreads;
  for (int I = 0; I < kThreads; ++I) qz::StartIncomingQueueThread();
  std::unique_lock<std::mutex> Guard(gLock);
  gIdle.wait(Guard, [] { return qz::IncomingQueueThreadCount() == 0; });
  qz::ServerConfig.MaxQueueThreads = -1;
}

void Queue(benchmark::State& State, bool On) {
  Server();
  Messages();
  qz::ServerConfig.AntispamEnabled = On;
  qz::ServerConfig.EnableGlobalRules = On;
  for (auto _ : State) {
    State.PauseTiming();
    EmptyMailboxes();
    Fill();
    State.ResumeTiming();
    Drain();
  }
  qz::ServerConfig.AntispamEnabled = false;
  qz::ServerConfig.EnableGlobalRules = false;
}

void QueueOff(benchmark::State& State) { Queue(State, false); }
void QueueOn(benchmark::State& State) { Queue(State, true); }

// One message into one mailbox: work file, then a rename.
bool CopyInto(const std::string& Source, const std::string& Folder, int N) {
  const std::string Work = Folder + "c" + std::to_string(N) + ".tmp.part";
  const std::string Done = Folder + "c" + std::to_string(N) + ".tmp";
  const int In = open(Source.c_str(), O_RDONLY | O_CLOEXEC);
  const int Out = open(Work.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  bool Ok = In >= 0 && Out >= 0;
  char Buffer[64 * 1024];
  for (ssize_t Got; Ok && (Got = read(In, Buffer, sizeof Buffer)) > 0;)
    Ok = write(Out, Buffer, static_cast<size_t>(Got)) == Got;
  if (In >= 0) close(In);
  if (Out >= 0) Ok = close(Out) == 0 && Ok;
  return Ok && rename(Work.c_str(), Done.c_str()) == 0;
}

void PlainCopy(benchmark::State& State) {
  Server();
  Messages();
  for (auto _ : State) {
    State.PauseTiming();
    EmptyMailboxes();
    State.ResumeTiming();
    std::atomic<int> Next{0};
    std::atomic<bool> Failed{false};
    std::vector<std::thread> Threads;
    for (int T = 0; T < kThreads; ++T)
      Threads.emplace_back([&] {
        for (int I; (I = Next++) < kMessages;)
          for (const char* User : kUsers)
            if (!CopyInto(Messages()[I], Server().MailDir() + "local.test/" + User + "/", I)) Failed = true;
      });
    for (std::thread& T : Threads) T.join();
    if (Failed) State.SkipWithError("copy failed");
  }
}

}  // namespace

BENCHMARK(QueueOff)->Name("queue_2000x1-64KiB_off/ours")->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(PlainCopy)->Name("queue_2000x1-64KiB_off/copy")->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(QueueOn)->Name("queue_2000x1-64KiB_on/ours")->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(PlainCopy)->Name("queue_2000x1-64KiB_on/copy")->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) { return qz::bench::RunWithRatios(argc, argv); }
