// Deliveries cut short: a child process delivering to a plain mailbox, an
// IMAP mailbox and the archive dies at its N-th file write or rename, for
// every N. What it leaves is never a partial or doubly counted message; in
// a delivery transaction it leaves nothing visible (and every size.dat as
// a recount finds it), and a new run gives every mailbox one whole copy and
// totals that a recount confirms.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/MailboxSizeUnit.h"
#include "base/ServerConfigUnit.h"
#include "platform/win/Files.h"
#include "server/core/DeliveryTransactionUnit.h"
#include "server/core/IMAPFolderNames.h"
#include "server/core/LocalDeliveryLayout.h"
#include "server/core/LocalDeliveryUnit.h"
#include "support/TestUtil.h"
#include "testsupport/FakeCoreServices.h"
#include "testsupport/StoringDispatch.h"

namespace qz {
namespace {

namespace fs = std::filesystem;

const std::string kMessage = "Subject: cut\r\n\r\n" + std::string(70000, 'a') + "\r\n..dot\r\n" + std::string(3000, 'b');
const std::string kImapCopy = "Subject: cut\r\n\r\n" + std::string(70000, 'a') + "\r\n.dot\r\n" + std::string(3000, 'b');

class LocalDeliveryCrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerConfig.ArchiveOn = true;
    ServerConfig.ArchiveMode = 0;
    ServerConfig.ArchivePath = Archive();
  }
  std::string Archive() const { return Server.ServerDir() + "archive/"; }
  std::string Box(const std::string& User) const { return Server.MailDir() + "example.com/" + User + "/"; }

  // Runs one delivery in a child that dies at its N-th write; the exit code
  // (KillAtFileWriteExitCode when it died).
  int RunChild(uint64_t N, bool InTransaction, const std::string& Source) {
    const pid_t Pid = fork();
    if (Pid == 0) {
      TSMTPConnection C;
      C.FileName = Source;
      C.MailFrom = "<a@remote.org>";
      SetRecipients(C, "alice@example.com;bob@example.com", false);
      TDeliveryTransaction T;
      platform::SetKillAtFileWrite(N);
      if (InTransaction) {
        TDeliveryTransactionScope Scope(T);
        DeliverMessage(C, false, false, "", true);
      } else {
        DeliverMessage(C, false, false, "", true);
      }
      _exit(0);
    }
    int Status = 0;
    waitpid(Pid, &Status, 0);
    return WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
  }

  // Every counted file below the mail root and the archive holds a whole
  // message (the plain form, or the IMAP form of bob's mailbox).
  void ExpectOnlyWholeMessages() const {
    for (const std::string& Root : {Server.MailDir(), Archive()})
      for (const std::string& F : test::FilesIn(Root, "")) {
        if (!IsCountedFile(F)) continue;
        const bool Imap = F.find("/example.com/bob/") != std::string::npos;
        ASSERT_EQ(test::ReadFileBytes(F), Imap ? kImapCopy : kMessage) << F;
      }
  }
  // The mail root's totals after a rescan against Python's walk.
  void ExpectTotalsAsWalked() const {
    int64_t Size = 0, Count = 0;
    GetFolderSize(Server.MailDir(), Size, Count, false, true, true, true);
    const test::CommandResult R = test::RunCommand(
        std::string(test::Python3()) + " -c " +
        test::ShellQuote("import os,sys\nn=s=0\nfor d,_,fs in os.walk(sys.argv[1]):\n"
                         "  for f in fs:\n    if f.endswith('.imap') or f.endswith('.tmp'):\n"
                         "      n+=1; s+=os.path.getsize(os.path.join(d,f))\nprint(s, n)") +
        " " + test::ShellQuote(Server.MailDir()));
    int64_t FileSize = 0, FileCount = 0;
    ReadSizeFile(Server.MailDir(), FileSize, FileCount);
    EXPECT_EQ(R.Output, std::to_string(FileSize) + " " + std::to_string(FileCount) + "\n");
    EXPECT_EQ(test::SizeFilesAgainstRecount(Server.MailDir()), std::vector<std::string>());
  }
  size_t Copies(const std::string& Folder) const {
    return test::FilesIn(Folder, ".tmp").size() + test::FilesIn(Folder, ".imap").size();
  }

  test::TServerFixture Server{test::DeliveryLayout()};
  test::FakeCoreServices Fake{{"DeliverMessage", "DeliverToAccountFolder", "CopyMessageTo", "ApplyAccountRules"}};
  test::TStoringDispatch Dispatch;
};

TEST_F(LocalDeliveryCrashTest, ADeathAtAnyWriteLeavesOnlyWholeCountedMessages) {
  const std::string Source = Server.TempFile("msg.eml", kMessage);
  uint64_t N = 1;
  for (; N < 400; ++N) {
    SCOPED_TRACE("death at write " + std::to_string(N));
    const int Code = RunChild(N, false, Source);
    ExpectOnlyWholeMessages();
    ExpectTotalsAsWalked();
    ASSERT_EQ(test::ReadFileBytes(Source), kMessage);
    if (Code == 0) break;
    ASSERT_EQ(Code, platform::KillAtFileWriteExitCode);
  }
  EXPECT_GT(N, 6u) << "the sweep covered the stores";
  EXPECT_LT(N, 400u) << "a run without death was reached";
}

TEST_F(LocalDeliveryCrashTest, InATransactionADeathLeavesNothingVisibleAndARunDeliversOnce) {
  const std::string Source = Server.TempFile("msg.eml", kMessage);
  for (uint64_t N = 1; N < 400; ++N) {
    SCOPED_TRACE("death at write " + std::to_string(N));
    const int Code = RunChild(N, true, Source);
    EXPECT_EQ(Copies(Server.MailDir()) + Copies(Archive()), 0u);
    EXPECT_EQ(test::SizeFilesAgainstRecount(Server.MailDir()), std::vector<std::string>());
    ASSERT_EQ(test::ReadFileBytes(Source), kMessage);
    if (Code == 0) break;
    ASSERT_EQ(Code, platform::KillAtFileWriteExitCode);
  }
  TSMTPConnection C;
  C.FileName = Source;
  SetRecipients(C, "alice@example.com;bob@example.com", false);
  TDeliveryTransaction T;
  {
    TDeliveryTransactionScope Scope(T);
    EXPECT_TRUE(DeliverMessage(C, false, false, "", true));
  }
  EXPECT_TRUE(T.Commit());
  EXPECT_EQ(Copies(Box("alice")), 1u);
  EXPECT_EQ(Copies(Box("bob")), 1u);
  EXPECT_EQ(Copies(Archive()), 2u);
  ExpectOnlyWholeMessages();
  // The commit's own totals, before any rescan.
  EXPECT_EQ(test::SizeFilesAgainstRecount(Server.MailDir()), std::vector<std::string>());
  ExpectTotalsAsWalked();
}

}  // namespace
}  // namespace qz
