// QueueRemoteDelivery of 10,000 messages of 20 KiB, each for 3 recipients at
// 2 domains (grouped: 2 queue files a message), against a C loop that makes
// the same files the same way: exclusive create, control lines and the
// message file's bytes written, fsync, rename without replacing, folder
// fsync. One run each; the queue folder is emptied between them, untimed.
// QZ_QUEUE_DIR puts the folders elsewhere (the default is the test server
// folder under $TMPDIR).
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/ServerConfigUnit.h"
#include "base/ServerRuntimeUnit.h"
#include "bench/BenchCompare.h"
#include "server/core/OutgoingQueueUnit.h"
#include "server/core/SMTPUnit.h"
#include "testsupport/ServerFixture.h"

namespace {

constexpr int kMessages = 10000;
constexpr size_t kMessageSize = 20 * 1024;
// The two x.test recipients share one queue file and the y.test recipient gets another, which is
// the split CLoop writes by hand.
const char* const kRecipients = "<a@x.test>;<b@y.test>;<c@x.test>";

qz::test::TServerFixture& Server() {
  // The fixture is built first and the folder override is assigned afterwards, so the fixture's
  // own setup cannot replace it.
  static qz::test::TServerFixture* S = [] {
    qz::test::TServerLayout L;
    L.Domains = {{"local.test", {}}};
    L.Config = [](qz::TServerConfig& C) { C.MaxRecipientsPerFile = 10; };
    auto* F = new qz::test::TServerFixture(L);
    if (const char* Dir = std::getenv("QZ_QUEUE_DIR")) {
      qz::OutgoingQueueDir = std::string(Dir) + "/outgoing/";
      std::filesystem::create_directories(qz::OutgoingQueueDir);
    }
    return F;
  }();
  return *S;
}

const std::string& MessageFile() {
  static const std::string Name = [] {
    std::string Text = "Subject: bench\r\nFrom: <s@local.test>\r\n\r\n";
    const std::string& Body = qz::bench::RandomData(kMessageSize);
    for (size_t I = 0; Text.size() < kMessageSize; ++I) {
      // The cast to unsigned char keeps the remainder from going negative, so the result is a
      // letter from a to z.
      Text += static_cast<char>('a' + static_cast<unsigned char>(Body[I]) % 26);
      if (I % 76 == 75) Text += "\r\n";
    }
    return Server().TempFile("bench.eml", Text);
  }();
  return Name;
}

// Removes the entries but keeps the folder, which the next run writes into.
void EmptyQueue() {
  for (const auto& E : std::filesystem::directory_iterator(std::string(qz::OutgoingQueueDir)))
    std::filesystem::remove(E.path());
}

void Ours(benchmark::State& State) {
  Server();
  for (auto _ : State) {
    for (int I = 0; I < kMessages; ++I) {
      qz::TSMTPConnection Conn;
      Conn.FileName = MessageFile();
      Conn.MailFrom = "<s@local.test>";
      if (!qz::QueueRemoteDelivery(Conn, kRecipients, "")) State.SkipWithError("not queued");
    }
    State.PauseTiming();
    EmptyQueue();
    State.ResumeTiming();
  }
}

// The same files made by hand.
bool CWrite(const std::string& Folder, int N, const std::string& Head) {
  // The file is written under a work name and gets its final name only once complete. O_EXCL makes
  // the open fail if a work file of that name is already there.
  const std::string Work = Folder + "c" + std::to_string(N) + ".tm$";
  const std::string Done = Folder + "c" + std::to_string(N) + ".tmp";
  const int Fd = open(Work.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (Fd < 0) return false;
  // A short write counts as failure and is not continued.
  bool Ok = write(Fd, Head.data(), Head.size()) == static_cast<ssize_t>(Head.size());
  const int In = open(MessageFile().c_str(), O_RDONLY | O_CLOEXEC);
  // Shared by all calls, so no allocation is timed per file. At 64 KiB it can take the whole
  // message of about 20 KiB in one read; a further read returning 0 ends the loop.
  static std::vector<char> Buffer(64 * 1024);
  for (ssize_t Got; Ok && (Got = read(In, Buffer.data(), Buffer.size())) > 0;)
    Ok = write(Fd, Buffer.data(), static_cast<size_t>(Got)) == Got;
  close(In);
  // The call stands before Ok in the condition so that it runs even after an earlier failure. For
  // close below, this order keeps the descriptor from leaking.
  Ok = fsync(Fd) == 0 && Ok;
  Ok = close(Fd) == 0 && Ok;
  // RENAME_NOREPLACE makes the rename fail if the final name exists, instead of overwriting that
  // file.
  Ok = Ok && renameat2(AT_FDCWD, Work.c_str(), AT_FDCWD, Done.c_str(), RENAME_NOREPLACE) == 0;
  // Syncing the file does not cover its directory entry, so the folder is synced as well to make
  // the new name durable.
  const int Dir = open(Folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  fsync(Dir);
  close(Dir);
  return Ok;
}

void CLoop(benchmark::State& State) {
  // Called for its side effect: the queue folder must be settled before it is read on the next
  // line.
  Server();
  const std::string Folder = qz::OutgoingQueueDir;
  for (auto _ : State) {
    int N = 0;
    for (int I = 0; I < kMessages; ++I) {
      // N numbers the files, not the messages, and so goes from 0 to 19999. If the first write
      // fails, the second is not tried.
      if (!CWrite(Folder, N++, "From: <s@local.test>\r\nTo: <a@x.test>\r\nTo: <c@x.test>\r\n") ||
          !CWrite(Folder, N++, "From: <s@local.test>\r\nTo: <b@y.test>\r\n"))
        State.SkipWithError("not written");
    }
    State.PauseTiming();
    EmptyQueue();
    State.ResumeTiming();
  }
}

}  // namespace

// One iteration is the whole batch of kMessages. Real time is needed because waiting for fsync
// uses hardly any CPU time.
BENCHMARK(Ours)->Name("queue_10000x20KiB/ours")->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(CLoop)->Name("queue_10000x20KiB/c_loop")->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) { return qz::bench::RunWithRatios(argc, argv); }
