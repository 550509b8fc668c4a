// The incoming queue end to end against the floor its durability sets: 2000
// messages of 1 to 64 KiB, each for three local accounts, queued (not
// timed), then taken from the queue folder by 1 and by 4 queue threads and
// delivered into the three mailboxes with their mailbox totals. The floor
// is a loop that gives each copy the same durability the queue gives it:
// the message read once, then per copy an exclusive create, the write, an
// fsync and a rename (3 fsyncs a message), over 1 and 4 threads sharing the
// messages. A third pair runs the queue with the rules (one test rule),
// the antispam check (a handful of body rules) and the antivirus check (an
// external scanner program, /bin/true, run once a message, as a scanner
// daemon's client would be) on, against the floor with 4 threads.
//
// Each round runs every side once, queue and floor alternately; the
// figures are the medians of the rounds (3 unless --rounds N). The data
// lies where the server fixture makes its folder: TMPDIR, else /tmp (use a
// disk, not tmpfs, for figures that mean something).
//
//   bench_QueueBench [--rounds N]
//   bench_QueueBench --once THREADS --from DIR [--on 1]
//       the queue alone, once, on the messages DIR/*.eml (for
//       bench/queue_vs_postfix.sh, or under a profiler; --on 1 with the
//       rules, antispam and antivirus): prints "seconds S" for the drain.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/ServerConfigUnit.h"
#include "base/ServerRuntimeUnit.h"
#include "base/StructureUnit.h"
#include "bench/BenchCompare.h"
#include "server/antispam/AntiVirusUnit.h"
#include "server/core/AccountUnit.h"
#include "server/core/HandOffUnit.h"
#include "server/core/SMTPUnit.h"
#include "server/services/MailQueueUnit.h"
#include "testsupport/ServerFixture.h"

namespace {

namespace fs = std::filesystem;

constexpr int kMessages = 2000;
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

// The server folder, made at the first call and removed by ReleaseServer.
std::unique_ptr<qz::test::TServerFixture>& ServerSlot() {
  static std::unique_ptr<qz::test::TServerFixture> S;
  return S;
}

qz::test::TServerFixture& Server() {
  if (ServerSlot()) return *ServerSlot();
  ServerSlot().reset([] {
    qz::test::TServerLayout L;
    L.Domains = {{"local.test", {{"users.cfg", UsersCfg()}}}};
    L.ConfigFiles["filter.dat"] = "0:H~Subject: never seen here\r\n";
    L.Config = [](qz::TServerConfig& C) {
      C.MaxQueueThreads = -1;
      C.AntispamEnabled = false;
      C.AntivirusEnabled = false;
      C.ContentFiltersEnabled = false;
      C.EnableGlobalRules = false;
      C.AVEngineEnabled = false;
      C.AVExternalOff = false;
      C.AVMaxSizeKB = 0;
    };
    auto* F = new qz::test::TServerFixture(L);
    fs::create_directories(F->AntiSpamDir() + "rules");
    std::ofstream(F->AntiSpamDir() + "rules/local.cf")
        << "required_hits 5\nbody PILLS /cheap pills/i\nscore PILLS 2.5\nbody CASINO /online casino/i\n"
           "score CASINO 2.0\nheader SUBJ_WIN Subject =~ /winner/i\nscore SUBJ_WIN 1.5\n"
           "body GTUBE /XJS\\*C4JDBQADN1\\.NSBN3\\*2IDNEN\\*GTUBE-STANDARD-ANTI-UBE-TEST-EMAIL\\*C\\.34X/\n"
           "score GTUBE 1000\n";
    return F;
  }());
  return *ServerSlot();
}

// Takes the server folder away with the fixture (its units stopped first).
void ReleaseServer() { ServerSlot().reset(); }

// The message files: made once (sizes spread over 1 to 64 KiB), or those
// of a folder.
std::vector<std::string>& Messages() {
  static std::vector<std::string> Files;
  return Files;
}

void MakeMessages() {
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
    Messages().push_back(Server().TempFile("msg/" + std::to_string(I) + ".eml", Text));
  }
}

std::string Box(const char* User) { return Server().MailDir() + "local.test/" + User + "/"; }

void EmptyMailboxes() {
  std::error_code Ignored;
  for (const char* User : kUsers) {
    fs::remove_all(Box(User), Ignored);
    fs::create_directories(Box(User));
  }
  fs::remove(Server().MailDir() + "local.test/size.dat", Ignored);
  fs::remove(Server().MailDir() + "size.dat", Ignored);
}

void Fill() {
  for (size_t I = 0; I < Messages().size(); ++I) {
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

double Seconds(const std::function<void()>& Work) {
  const auto Start = std::chrono::steady_clock::now();
  Work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
}

// The queue with Threads threads and everything on or off: the drain of the
// filled queue, in seconds.
double RunQueue(int Threads, bool On) {
  qz::ServerConfig.AntispamEnabled = On;
  qz::ServerConfig.EnableGlobalRules = On;
  qz::ServerConfig.AntivirusEnabled = On;
  if (On) {
    qz::TAVScanner Scanner;
    Scanner.Program = "/bin/true";
    Scanner.Arguments = "%s";
    Scanner.ExitCodes = "1;error=2";
    qz::SetAVScanners({Scanner});
  }
  EmptyMailboxes();
  qz::ServerConfig.MaxQueueThreads = -1;
  Fill();
  qz::IncomingQueue().Point = [](const char* Point, const std::string&) {
    if (Point[0] == 'i') {  // "idle"
      std::lock_guard<std::mutex> Guard(gLock);
      gIdle.notify_all();
    }
  };
  const double Time = Seconds([&] {
    qz::ServerConfig.MaxQueueThreads = Threads;
    for (int I = 0; I < Threads; ++I) qz::StartIncomingQueueThread();
    std::unique_lock<std::mutex> Guard(gLock);
    gIdle.wait(Guard, [] { return qz::IncomingQueueThreadCount() == 0; });
  });
  qz::ServerConfig.MaxQueueThreads = -1;
  qz::IncomingQueue().Point = nullptr;
  qz::SetAVScanners({});
  qz::ServerConfig.AntispamEnabled = qz::ServerConfig.EnableGlobalRules = qz::ServerConfig.AntivirusEnabled = false;
  return Time;
}

// One copy as durable as the queue makes it: exclusive create, write,
// fsync, rename.
bool DurableCopy(const std::string& Bytes, const std::string& Folder, int N) {
  const std::string Work = Folder + "c" + std::to_string(N) + ".tmp.part";
  const std::string Done = Folder + "c" + std::to_string(N) + ".tmp";
  const int Out = open(Work.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (Out < 0) return false;
  bool Ok = write(Out, Bytes.data(), Bytes.size()) == static_cast<ssize_t>(Bytes.size());
  Ok = fsync(Out) == 0 && Ok;
  Ok = close(Out) == 0 && Ok;
  return Ok && rename(Work.c_str(), Done.c_str()) == 0;
}

bool ReadAll(const std::string& FileName, std::string& Bytes) {
  const int In = open(FileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (In < 0) return false;
  Bytes.clear();
  char Buffer[64 * 1024];
  for (ssize_t Got; (Got = read(In, Buffer, sizeof Buffer)) > 0;) Bytes.append(Buffer, static_cast<size_t>(Got));
  close(In);
  return true;
}

double RunFloor(int Threads) {
  EmptyMailboxes();
  std::atomic<bool> Failed{false};
  const double Time = Seconds([&] {
    std::atomic<size_t> Next{0};
    std::vector<std::thread> Workers;
    for (int T = 0; T < Threads; ++T)
      Workers.emplace_back([&] {
        std::string Bytes;
        for (size_t I; (I = Next++) < Messages().size();) {
          if (!ReadAll(Messages()[I], Bytes)) Failed = true;
          for (const char* User : kUsers)
            if (!DurableCopy(Bytes, Box(User), static_cast<int>(I))) Failed = true;
        }
      });
    for (std::thread& W : Workers) W.join();
  });
  if (Failed) std::fprintf(stderr, "the floor's copies failed\n");
  return Time;
}

double Median(std::vector<double> V) {
  std::sort(V.begin(), V.end());
  return V.size() % 2 ? V[V.size() / 2] : (V[V.size() / 2 - 1] + V[V.size() / 2]) / 2;
}

struct TSide {
  std::string Name;
  std::function<double()> Run;
  std::vector<double> Times;
};

}  // namespace

int main(int argc, char** argv) {
  int Rounds = 3, Once = 0;
  bool On = false;
  std::string From;
  for (int I = 1; I + 1 < argc; I += 2) {
    const std::string Arg = argv[I];
    if (Arg == "--rounds") Rounds = std::max(1, std::atoi(argv[I + 1]));
    else if (Arg == "--once") Once = std::max(1, std::atoi(argv[I + 1]));
    else if (Arg == "--from") From = argv[I + 1];
    else if (Arg == "--on") On = std::atoi(argv[I + 1]) != 0;
  }
  Server();
  if (Once > 0) {
    std::vector<std::string> Files;
    for (const auto& E : fs::directory_iterator(From))
      if (E.path().extension() == ".eml") Files.push_back(E.path().string());
    std::sort(Files.begin(), Files.end());
    Messages() = Files;
    std::printf("seconds %.4f\n", RunQueue(Once, On));
    ReleaseServer();
    return 0;
  }
  MakeMessages();
  std::vector<TSide> Sides = {
      {"queue, 1 thread", [] { return RunQueue(1, false); }, {}},
      {"floor, 1 thread", [] { return RunFloor(1); }, {}},
      {"queue, 4 threads", [] { return RunQueue(4, false); }, {}},
      {"floor, 4 threads", [] { return RunFloor(4); }, {}},
      {"queue, 4 threads, rules+antispam+antivirus", [] { return RunQueue(4, true); }, {}},
  };
  for (int R = 1; R <= Rounds; ++R)
    for (TSide& S : Sides) {
      S.Times.push_back(S.Run());
      std::printf("round %d  %-44s %8.3f s\n", R, S.Name.c_str(), S.Times.back());
      std::fflush(stdout);
    }
  const double N = static_cast<double>(Messages().size());
  std::printf("\n%d messages of 1-64 KiB, each to 3 mailboxes; medians of %d rounds\n", kMessages, Rounds);
  std::map<std::string, double> Rate;
  for (const TSide& S : Sides) {
    Rate[S.Name] = N / Median(S.Times);
    std::printf("%-44s %8.1f messages/s\n", S.Name.c_str(), Rate[S.Name]);
  }
  std::printf("ratio queue/floor, 1 thread:  %.2f\n", Rate["queue, 1 thread"] / Rate["floor, 1 thread"]);
  std::printf("ratio queue/floor, 4 threads: %.2f\n", Rate["queue, 4 threads"] / Rate["floor, 4 threads"]);
  std::printf("ratio queue (all on)/floor, 4 threads: %.2f\n",
              Rate["queue, 4 threads, rules+antispam+antivirus"] / Rate["floor, 4 threads"]);
  ReleaseServer();
  return 0;
}
