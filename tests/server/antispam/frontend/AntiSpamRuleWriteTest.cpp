// The rule engine rewriting a spam message in the front end (report, fields,
// tagged subject) on a disk that fills up part way: a child process with a
// file-size limit (SIGXFSZ ignored, so a write past the limit fails) runs
// the check. Whatever step fails, the rule engine adds no score, the
// message is left as it came, nothing of the attempt stays behind, and the
// server log says so.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/ServerConfigUnit.h"
#include "server/antispam/SpamAssassinUnit.h"
#include "server/antispam/frontend/AntiSpamUnit.h"
#include "server/core/AntiSpamSettingsUnit.h"
#include "server/core/SMTPUnit.h"
#include "server/rules/ContentFilterUnit.h"
#include "support/FakeTime.h"
#include "support/TestUtil.h"
#include "testsupport/FakeCoreServices.h"
#include "testsupport/ServerFixture.h"

namespace qz {
namespace {

namespace fs = std::filesystem;

// PILLS alone gives 6 points against 5 required, so one match of the phrase in kSpam's body makes
// the message spam; the scores read back are in hundredths, 600 here.
const char* kReportRule = "required_hits 5\r\nbody PILLS /cheap pills/\r\nscore PILLS 6\r\nreport_safe 1\r\n";
// Kept apart from kReportRule so that a run without these lines measures the size of the message
// with the report alone.
const char* kFieldRules = "add_header all Tests _TESTS(,)_\r\nrewrite_subject 1\r\n";

const char* kSpam =
    "From: Ann <ann@example.org>\r\nTo: bob@example.com\r\nSubject: offer\r\n"
    "Date: Sun, 13 Dec 2026 08:00:00 +0000\r\nMessage-ID: <1@example.org>\r\n\r\n"
    "cheap pills for everybody\r\n";

test::TServerLayout Layout() {
  test::TServerLayout L;
  L.Domains = {{"example.com", {}}};
  L.Config = [](TServerConfig& C) {
    C.HostName = "mx.example.com";
    // Log 0 is the one searched for the rule engine's failure line.
    C.LogLevels[0] = 1;
  };
  return L;
}

// What the check gave in the child.
struct TChildResult {
  // -1 is neither the 0 nor the 600 the test expects as rule score, so a child that never reported
  // cannot pass for a result.
  int32_t RuleScore = -1, Score = -1;
};

class AntiSpamRuleWrite : public ::testing::Test {
 protected:
  AntiSpamRuleWrite() {
    test::ResetAntiSpamState();
    TAntiSpamSettings& S = AntiSpamSettings();
    S.LiveEnabled = false;
    S.WhitelistCheck = false;
    // With the other content checks off, a failed rewrite must leave a total of exactly 0.
    S.RemoteImageCheck = S.NoTextCheck = S.ScriptCheck = S.TextMismatchCheck = S.ImageCheck = false;
    S.BlankSubjectCheck = S.ReceivedCheck = false;
    S.UrlOnlyCharsetCheck = S.Raw8BitCheck = false;
    S.SpamAssassinApply = 1;
    fs::create_directories(Server.AntiSpamDir() + "rules");
  }
  ~AntiSpamRuleWrite() override {
    test::ResetAntiSpamState();
    ResetSpamAssassinRules();
  }

  // The date goes back from the fresh write time by one hour on the first call, two on the second
  // and so on, so files written within the same moment still differ in date.
  void UseRules(const std::string& Rules) {
    test::ResetAntiSpamState();
    const std::string File = Server.AntiSpamDir() + "rules/local.cf";
    test::WriteFileBytes(File, Rules);
    // Another date each time, so the table is read again.
    fs::last_write_time(File, fs::last_write_time(File) - std::chrono::hours(++FLoads));
  }

  TSMTPConnection Queued(const std::string& Name) {
    TSMTPConnection Conn;
    Conn.FileName = Server.TempFile(Name, kSpam);
    Conn.MailFrom = "<ann@example.org>";
    Conn.RemoteIP = "192.0.2.7";
    Conn.HeloName = "mail.example.org";
    Conn.SessionID = "ABC12345";
    Conn.Recipients = "<bob@example.com>;";
    Conn.RecipientCount = 1;
    Conn.Size = static_cast<int32_t>(std::string(kSpam).size());
    return Conn;
  }

  static void Check(TSMTPConnection& Conn) {
    // Deleting a null pointer does nothing, so this holds whether or not the check sets Rec.
    TContentFilterRecord* Rec = nullptr;
    CheckMessageSpam(Conn, Rec);
    delete Rec;
  }

  // The check in a child process that may write files of up to Limit bytes.
  static TChildResult CheckWithFileLimit(TSMTPConnection& Conn, rlim_t Limit) {
    int Pipe[2];
    if (pipe(Pipe) != 0) return {};
    // The child works on its own copy of Conn, so the caller's stays unchanged: scores come back
    // through the pipe, and the rewritten file is seen on disk.
    const pid_t Child = fork();
    if (Child == 0) {
      close(Pipe[0]);
      signal(SIGXFSZ, SIG_IGN);
      rlimit R{};
      getrlimit(RLIMIT_FSIZE, &R);
      // Only the soft limit is lowered; the hard limit just read is passed back unchanged.
      R.rlim_cur = Limit;
      setrlimit(RLIMIT_FSIZE, &R);
      Check(Conn);
      const int32_t Out[2] = {Conn.SpamAssassinScore, Conn.SpamScore};
      // The file-size limit does not apply to pipes, so the scores get through even with a limit
      // of 0.
      const bool Sent = write(Pipe[1], Out, sizeof Out) == static_cast<ssize_t>(sizeof Out);
      // _exit keeps the child from returning into the test and from running exit handlers or
      // flushing stdio buffers copied from the parent.
      _exit(Sent ? 0 : 1);
    }
    // The parent's write end has to be closed before reading, or a child that dies without
    // answering would leave the read waiting forever.
    close(Pipe[1]);
    TChildResult Result;
    int32_t In[2] = {-1, -1};
    if (Child > 0 && read(Pipe[0], In, sizeof In) == static_cast<ssize_t>(sizeof In)) {
      Result.RuleScore = In[0];
      Result.Score = In[1];
    }
    close(Pipe[0]);
    int Status = 0;
    // Once the child has been waited for, it can no longer change the files the test goes on to
    // read.
    if (Child > 0) waitpid(Child, &Status, 0);
    return Result;
  }

  std::vector<std::string> TempFiles() const {
    std::vector<std::string> Names;
    for (const auto& E : fs::directory_iterator(Server.TempDir()))
      if (E.path().filename() != kNameShareFileName) Names.push_back(E.path().filename().string());
    // Directory iteration has no fixed order; sorting makes the list comparable.
    std::sort(Names.begin(), Names.end());
    return Names;
  }

  int FLoads = 0;
  test::FixedTimeZone Zone{0};
  // The day must match the one passed to LogLines when the log is read back.
  test::FakeClock Clock{test::SystemTime(2026, 12, 13, 9, 0, 0)};
  test::TServerFixture Server{Layout()};
  test::FakeCoreServices Fakes{{"SpamReasonText", "ClassifySpamScore", "IsAntiSpamEnabledFor", "IsRosterContact"}};
};

TEST_F(AntiSpamRuleWrite, AFailedRewriteAddsNoScoreAndLeavesTheMessageAsItCame) {
  // Two runs without a limit, in this process, measure the sizes from which the limits below are
  // taken.
  const size_t Original = std::string(kSpam).size();
  // The sizes of the rewrite's states: the report alone, then all of it.
  UseRules(kReportRule);
  TSMTPConnection ReportOnly = Queued("report.eml");
  Check(ReportOnly);
  const size_t Report = fs::file_size(ReportOnly.FileName);
  UseRules(std::string(kReportRule) + kFieldRules);
  TSMTPConnection Whole = Queued("whole.eml");
  Check(Whole);
  ASSERT_EQ(Whole.SpamAssassinScore, 600);
  const std::string Rewritten = test::ReadFileBytes(Whole.FileName);
  ASSERT_NE(Rewritten.find("X-Spam-Tests: PILLS"), std::string::npos) << Rewritten;
  // The sizes must grow strictly from original to report to full rewrite, or the limits would not
  // stop the rewrite at different steps.
  ASSERT_GT(Report, Original);
  ASSERT_GT(Rewritten.size(), Report);
  // Both files go, because TempFiles must later list nothing but the message under test.
  fs::remove(ReportOnly.FileName);
  fs::remove(Whole.FileName);

  // The limit holds for each file separately, the server log included. One byte less than the full
  // size stops the last growth of the message; a limit of Report lets the report fit exactly and
  // nothing after it.
  const struct {
    const char* Name;
    rlim_t Limit;
    bool Fails;
    char Logged;  // y, n, or ? when the log cannot grow either
  } Cases[] = {
      {"the report and the fields written, the subject not", Rewritten.size() - 1, true, 'y'},
      {"the report written, the fields not", Report, true, 'y'},
      {"nothing can be written", 0, true, '?'},
      {"room for all of it", Rewritten.size(), false, 'n'},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    UseRules(std::string(kReportRule) + kFieldRules);
    // The limits differ, so each case has its own file name, and a log line left by an earlier
    // case cannot match this one.
    const std::string Name = "limit" + std::to_string(C.Limit) + ".eml";
    // Written by the parent, before any limit applies, so the message starts out complete even
    // when the limit is 0.
    TSMTPConnection Conn = Queued(Name);
    const TChildResult R = CheckWithFileLimit(Conn, C.Limit);
    const std::string Now = test::ReadFileBytes(Conn.FileName);
    if (C.Fails) {
      EXPECT_EQ(R.RuleScore, 0);
      EXPECT_EQ(R.Score, 0);
      EXPECT_EQ(Now, kSpam);
    } else {
      EXPECT_EQ(R.RuleScore, 600);
      // The rewrite has to come out byte for byte as in the run without a limit, though the file
      // name differs.
      EXPECT_EQ(Now, Rewritten);
    }
    EXPECT_EQ(TempFiles(), std::vector<std::string>{Name}) << "nothing of the attempt stays";
    bool Logged = false;
    for (const std::string& Line : Server.LogLines(0, platform::EncodeDate(2026, 12, 13)))
      Logged = Logged || (Line.find("rule engine failed on " + Conn.FileName) != std::string::npos &&
                          Line.find("no score, message kept as it was") != std::string::npos);
    if (C.Logged != '?') {
      EXPECT_EQ(Logged, C.Logged == 'y');
    }
    fs::remove(Conn.FileName);
  }
}

}  // namespace
}  // namespace qz
