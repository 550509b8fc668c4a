// The antivirus check on the incoming queue's road, with the queue as a
// process of its own (testsupport/queuehost, four threads) and a scanner
// program: messages whose virus can be removed arrive cleaned once with
// their reports, a message holding an item the scanner failed on is held
// whatever else was found, and the check leaves nothing in the queue folder
// that a queue thread could take for a message.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "QZTestPaths.h"
#include "base/Base64.h"
#include "support/ServerRecords.h"
#include "support/TestUtil.h"
#include "testsupport/ServerFixture.h"

namespace qz {
namespace {

namespace fs = std::filesystem;

constexpr char kEicar[] = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
constexpr char kReportSubject[] = "Subject: Warning: antivirus system report\r\n";

// The scanner: exit 1 for the test virus, 2 (a failed scan) for a file it
// cannot read, 0 for the rest.
constexpr char kScanner[] =
    "#!/bin/sh\n"
    "grep -q UNSCANNABLE \"$1\" && exit 2\n"
    "grep -q EICAR-STANDARD-ANTIVIRUS-TEST-FILE \"$1\" && exit 1\n"
    "exit 0\n";

// The MIME header lines and body that follow a dropped message's own headers.
std::string MimeRest(const std::vector<std::pair<std::string, std::string>>& Attachments) {
  std::string M =
      "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n--b1\r\n"
      "Content-Type: text/plain\r\n\r\nsee the files\r\n";
  for (const auto& [Name, Bytes] : Attachments)
    M += "--b1\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n"
         "Content-Disposition: attachment; filename=\"" + Name + "\"\r\n\r\n" + Base64Encode(Bytes) + "\r\n";
  return M + "--b1--\r\n";
}

// The names created in a folder (inotify), however briefly they lived.
class TCreatedNames {
 public:
  explicit TCreatedNames(const std::string& Folder) : FFd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (FFd < 0 || inotify_add_watch(FFd, Folder.c_str(), IN_CREATE) < 0) ADD_FAILURE() << "no watch on " << Folder;
  }
  ~TCreatedNames() {
    if (FFd >= 0) close(FFd);
  }
  TCreatedNames(const TCreatedNames&) = delete;
  TCreatedNames& operator=(const TCreatedNames&) = delete;

  std::vector<std::string> Read() {
    std::vector<std::string> Names;
    alignas(inotify_event) char Buffer[65536];
    for (;;) {
      const ssize_t N = read(FFd, Buffer, sizeof Buffer);
      if (N <= 0) {
        if (N < 0 && errno != EAGAIN) ADD_FAILURE() << "inotify read failed";
        return Names;
      }
      for (ssize_t At = 0; At < N;) {
        const auto* E = reinterpret_cast<const inotify_event*>(Buffer + At);
        if ((E->mask & IN_Q_OVERFLOW) != 0) ADD_FAILURE() << "inotify queue overflowed";
        if (E->len > 0) Names.emplace_back(E->name);
        At += static_cast<ssize_t>(sizeof(inotify_event) + E->len);
      }
    }
  }

 private:
  int FFd;
};

bool EndsWith(const std::string& S, const std::string& Tail) {
  return S.size() >= Tail.size() && S.compare(S.size() - Tail.size(), Tail.size(), Tail) == 0;
}

// Each file below Folder counted as "report <id>" (a virus report, by the
// Message-Id of the message it reports on, the last one it holds) or
// "message <id>" (by its Message-Id); Check sees every message's bytes.
std::map<std::string, int> CountFiles(const std::string& Folder,
                                      const std::function<void(const std::string&)>& Check = nullptr) {
  std::map<std::string, int> Counts;
  if (!fs::is_directory(Folder)) return Counts;
  for (const auto& E : fs::recursive_directory_iterator(Folder)) {
    if (!E.is_regular_file()) continue;
    const std::string Bytes = test::ReadFileBytes(E.path().string());
    const size_t Id = Bytes.rfind("Message-Id: <");
    if (Id == std::string::npos) continue;
    const std::string MessageId = Bytes.substr(Id + 13, Bytes.find('>', Id) - Id - 13);
    const bool Report = Bytes.find(kReportSubject) != std::string::npos;
    ++Counts[(Report ? "report " : "message ") + MessageId];
    if (!Report && Check) Check(Bytes);
  }
  return Counts;
}

// Drops Count messages <Prefix-i@test> from a remote sender to alice into
// the queue folder, Rest following their own headers.
void DropToAlice(const test::TServerFixture& Server, const std::string& Prefix, int Count, const std::string& Rest) {
  const std::string RestFile = Server.AppDir() + Prefix + ".rest";
  test::WriteFileBytes(RestFile, Rest);
  std::string Command = std::string(test::Python3()) + " " + QZ_SOURCE_DIR + "/tests/support/queue_drop.py drop";
  for (const std::string& Arg : {Server.IncomingDir(), Prefix, std::to_string(Count), std::string("<sender@remote.org>"),
                                 std::string("<alice@example.com>"), RestFile})
    Command += " " + test::ShellQuote(Arg);
  const test::CommandResult R = test::RunCommand(Command);
  ASSERT_EQ(R.ExitCode, 0) << R.Output;
}

TEST(IncomingQueueAntiVirusTest, CleanedOnceReportedAndNothingLeftInTheQueue) {
  test::TServerLayout Layout;
  Layout.Domains = {{"example.com", {{"users.cfg", test::UsersCfg(R"({"records": [{"Aliases": "alice"}]})")}}}};
  Layout.StartUnits = false;  // queuehost runs the server; this process lays out and reads
  test::TServerFixture Server(Layout);
  const std::string Scanner = Server.AppDir() + "scan.sh";
  test::WriteFileBytes(Scanner, kScanner);
  std::ofstream(Server.ServerDir() + "queuehost.ini", std::ios::binary)
      << "Domains=example.com\r\nMaxQueueThreads=4\r\nAntivirusEnabled=1\r\nAntivirusAction=2\r\n"
         "AVExtractMode=0\r\nAVNotifySender=1\r\nAVNotifyRecipient=1\r\nScanner=/bin/sh|"
      << Scanner << " %s|1;error=2\r\n";
  constexpr int kCleanable = 12, kHeld = 2;
  ASSERT_NO_FATAL_FAILURE(
      DropToAlice(Server, "clean", kCleanable, MimeRest({{"eicar.com", kEicar}, {"notes.bin", "harmless data"}})));
  ASSERT_NO_FATAL_FAILURE(
      DropToAlice(Server, "held", kHeld, MimeRest({{"eicar.com", kEicar}, {"archive.zip", "UNSCANNABLE"}})));

  TCreatedNames Created(Server.IncomingDir());
  const test::CommandResult R =
      test::RunCommand(test::ShellQuote(test::BuildFile("testsupport/queuehost")) + " " +
                       test::ShellQuote(Server.Root()) + " 2>&1");
  ASSERT_EQ(R.ExitCode, 0) << R.Output;

  // The queue names its messages ".tmp" only by renaming them into place:
  // a ".tmp" created in its folder is somebody else's file a thread may take.
  for (const std::string& Name : Created.Read()) EXPECT_FALSE(EndsWith(Name, ".tmp")) << Name;

  const std::string Eicar64 = Base64Encode(kEicar);
  const std::map<std::string, int> Mailbox = CountFiles(Server.MailDir() + "example.com/", [&](const std::string& M) {
    EXPECT_EQ(M.find(Eicar64), std::string::npos);
    EXPECT_NE(M.find("The file eicar.com was removed by the antivirus system."), std::string::npos) << M;
    EXPECT_NE(M.find(Base64Encode("harmless data")), std::string::npos) << M;
  });
  const std::map<std::string, int> Outgoing = CountFiles(Server.OutgoingDir());
  for (int I = 0; I < kCleanable; ++I) {
    const std::string Id = "clean-" + std::to_string(I) + "@test";
    SCOPED_TRACE(Id);
    // The cleaned copy once; the report to the recipient and to the sender.
    EXPECT_EQ(Mailbox.count("message " + Id) ? Mailbox.at("message " + Id) : 0, 1);
    EXPECT_EQ(Mailbox.count("report " + Id) ? Mailbox.at("report " + Id) : 0, 1);
    EXPECT_EQ(Outgoing.count("report " + Id) ? Outgoing.at("report " + Id) : 0, 1);
  }
  EXPECT_EQ(Mailbox.size() + Outgoing.size(), 3u * kCleanable);

  // Held as they came: nothing of them delivered or reported.
  const std::map<std::string, int> Held = CountFiles(Server.IncomingDir() + "hold/", [&](const std::string& M) {
    EXPECT_NE(M.find(Eicar64), std::string::npos);
  });
  for (int I = 0; I < kHeld; ++I) EXPECT_EQ(Held.count("message held-" + std::to_string(I) + "@test"), 1u) << I;

  // Nothing left in the queue folder (its work folder among it), the
  // temporary folder or "bad/".
  for (const auto& E : fs::directory_iterator(Server.IncomingDir()))
    EXPECT_TRUE(E.is_directory()) << E.path();
  EXPECT_FALSE(fs::exists(Server.IncomingDir() + "bad"));
  EXPECT_EQ(Server.TempLeft(), std::vector<std::string>());
  std::error_code Missing;
  for (const auto& E : fs::recursive_directory_iterator(Server.IncomingDir() + "work/", Missing))
    ADD_FAILURE() << "left " << E.path();
}

// The process is killed while the scanner looks at what the check
// extracted (the scanner itself kills it, the first time it runs): the next
// run's recovery removes the check's folder with the virus in it, and the
// message is cleaned and delivered once.
TEST(IncomingQueueAntiVirusTest, AKillDuringTheScanLeavesNoExtractedFile) {
  test::TServerLayout Layout;
  Layout.Domains = {{"example.com", {{"users.cfg", test::UsersCfg(R"({"records": [{"Aliases": "alice"}]})")}}}};
  Layout.StartUnits = false;
  test::TServerFixture Server(Layout);
  const std::string Scanner = Server.AppDir() + "scan.sh";
  const std::string Mark = Server.AppDir() + "killed";
  test::WriteFileBytes(Scanner, "#!/bin/sh\n"
                                "[ -e " + test::ShellQuote(Mark) + " ] || { : > " + test::ShellQuote(Mark) +
                                    "; kill -9 $PPID; exit 0; }\n" + std::string(kScanner).substr(10));
  for (const char* Mode : {"0", "1"}) {
    SCOPED_TRACE(std::string("AVExtractMode ") + Mode);
    fs::remove(Mark);
    std::ofstream(Server.ServerDir() + "queuehost.ini", std::ios::binary | std::ios::trunc)
        << "Domains=example.com\r\nMaxQueueThreads=1\r\nAntivirusEnabled=1\r\nAntivirusAction=2\r\n"
           "AVExtractMode=" << Mode << "\r\nScanner=/bin/sh|" << Scanner << " %s|1;error=2\r\n";
    const std::string Prefix = std::string("kill") + Mode;
    ASSERT_NO_FATAL_FAILURE(DropToAlice(Server, Prefix, 1, MimeRest({{"eicar.com", kEicar}})));
    const std::string Host =
        test::ShellQuote(test::BuildFile("testsupport/queuehost")) + " " + test::ShellQuote(Server.Root()) + " 2>&1";
    EXPECT_NE(test::RunCommand(Host).ExitCode, 0) << "not killed";
    ASSERT_TRUE(fs::exists(Mark)) << "the scanner did not run";
    const test::CommandResult R = test::RunCommand(Host);
    ASSERT_EQ(R.ExitCode, 0) << R.Output;
    EXPECT_EQ(Server.TempLeft(), std::vector<std::string>());
    std::error_code Missing;
    for (const auto& E : fs::recursive_directory_iterator(Server.IncomingDir() + "work/", Missing))
      ADD_FAILURE() << "left " << E.path();
    const std::map<std::string, int> Mailbox = CountFiles(Server.MailDir() + "example.com/");
    EXPECT_EQ(Mailbox.count("message " + Prefix + "-0@test") ? Mailbox.at("message " + Prefix + "-0@test") : 0, 1);
  }
}

}  // namespace
}  // namespace qz
