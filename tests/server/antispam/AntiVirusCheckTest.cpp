/*
 * Runs message files through the virus check on a test server with two local domains and looks at
 * what comes out: the return value, the failure mark, the flags and virus name on the connection,
 * log lines, deliveries and files left behind. The fixture writes one message, which most tests
 * replace with attachments of their own before calling the check. An in-process function that
 * looks for marker words serves as the usual scanner. Copies and reports end up in the fake
 * services, where the tests read them back. Scanners, blocked extensions and the time limit are
 * global, so they are put back after each test.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "QZTestPaths.h"
#include "base/Base64.h"
#include "base/ServerConfigUnit.h"
#include "base/StructureUnit.h"
#include "platform/rtl/DateUtils.h"
#include "server/antispam/AntiVirusUnit.h"
#include "server/core/DomainUnit.h"
#include "server/core/SMTPUnit.h"
#include "support/FakeTime.h"
#include "support/ServerRecords.h"
#include "support/TestUtil.h"
#include "testsupport/FakeCoreServices.h"
#include "testsupport/ServerFixture.h"

namespace qz {
namespace {

namespace fs = std::filesystem;

// An in-process scanner function: "VIRUS" in a file is the virus
// "Test.Virus", "FAIL" makes the scan fail.
std::atomic<int> GScans{0};
// The return value tells whether the scan worked, and Status whether a virus was found. The two
// stay apart so that a failed scan is not read as a clean one.
int32_t FindTestVirus(const char* FileName, int32_t, int32_t* Status, char* Name) {
  // Counted before the file is read, so failed scans count too. The counter is atomic because
  // ChecksInEightThreads scans in parallel.
  ++GScans;
  const std::string Bytes = test::ReadFileBytes(FileName);
  // Comes first, so a file with both words counts as failed, and Status and Name stay untouched.
  if (Bytes.find("FAIL") != std::string::npos) return 1;
  *Status = Bytes.find("VIRUS") != std::string::npos ? 1 : 0;
  if (*Status) std::strcpy(Name, "Test.Virus");
  return 0;
}

// Kind 2 goes with the Function pointer; ProgramScanner leaves Kind at its default and fills in a
// command instead.
TAVScanner FunctionScanner() {
  TAVScanner S;
  S.Kind = 2;
  S.Function = &FindTestVirus;
  return S;
}
// Codes is a list split by semicolons. In "1;error=2" the exit code 2 is marked as a failure of
// the scanner, and the log then names "the error code 2".
TAVScanner ProgramScanner(const std::string& Program, const std::string& Arguments, const std::string& Codes) {
  TAVScanner S;
  S.Program = Program;
  S.Arguments = Arguments;
  S.ExitCodes = Codes;
  return S;
}

using test::UsersCfg;

// Admin becomes the domain's redirect account, the address at which the tests expect the
// administrator's report. Scrambling changes the record in place, so the setters must come first.
std::string DomainCfg(uint8_t OptIn, const std::string& Admin) {
  TDomainConfig C;
  C.SetAntivirusOptIn(OptIn);
  C.SetRedirectAccount(Admin);
  XorScramble(C.Bytes, kDomainConfigSize, 0);
  return std::string(reinterpret_cast<const char*>(C.Bytes), kDomainConfigSize);
}

constexpr const char* kMessage =
    "From: Sender <sender@remote.org>\r\n"
    "To: Alice <alice@d1.com>\r\n"
    "Subject: files\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"outer\"\r\n"
    "\r\n"
    "--outer\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    "hello\r\n"
    "--outer--\r\n";

// A multipart message with the attachments in Base64 (named parts).
std::string WithAttachments(const std::vector<std::pair<std::string, std::string>>& Attachments) {
  // The bytes travel in Base64, so VIRUS and FAIL are not legible in the message file itself; the
  // scanner function meets them only in the decoded attachment.
  std::string M =
      "From: Sender <sender@remote.org>\r\nTo: Alice <alice@d1.com>\r\nSubject: files\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"outer\"\r\n\r\n--outer\r\nContent-Type: text/plain\r\n\r\n"
      "hello\r\n";
  for (const auto& [Name, Bytes] : Attachments)
    M += "--outer\r\nContent-Type: application/octet-stream; name=\"" + Name +
         "\"\r\nContent-Transfer-Encoding: base64\r\nContent-Disposition: attachment; filename=\"" + Name +
         "\"\r\n\r\n" + Base64Encode(Bytes) + "\r\n";
  return M + "--outer--\r\n";
}

class AntiVirusCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::TServerLayout L;
    const std::string Users = UsersCfg(
        R"({"records": [{"Aliases": "alice", "ListFlags": 1}, {"Aliases": "bob", "ListFlags": 0}]})");
    L.Domains = {{"d1.com", {{"users.cfg", Users}, {"domain.cfg", DomainCfg(1, "admin@d1.com")}}},
                 {"d0.com", {{"users.cfg", Users}, {"domain.cfg", DomainCfg(0, "")}}}};
    // The built-in engine is off and external scanners are on, so the function set below is the
    // only scanner at work. An AVMaxSizeKB of 0 sets no size limit.
    L.Config = [](TServerConfig& C) {
      C.AVEngineEnabled = false;
      C.AVExternalOff = false;
      C.AVMaxSizeKB = 0;
      C.AVLogEnabled = 1;
      C.LogLevels[4] = 3;  // clean items are logged at level 1
    };
    Server = std::make_unique<test::TServerFixture>(L);
    Fake = std::make_unique<test::FakeCoreServices>();
    SetAVScanners({FunctionScanner()});
    Conn.FileName = Server->TempFile("queue/msg.eml", kMessage);
    Conn.MailFrom = "<sender@remote.org>";
    Conn.Recipients = "<alice@d1.com>;<bob@d1.com>";
    Conn.RecipientCount = 2;
    Conn.SessionID = "S123";
    GScans = 0;
  }
  // The setters write to global state that outlives the fixture, so a scanner left in place would
  // reach the next test. The fake services go before the server, the reverse of SetUp.
  void TearDown() override {
    SetAVScanners({});
    SetBlockedExtensions({});
    SetScannerTimeLimit(3600000);
    Fake.reset();
    Server.reset();
  }
  // Copies to a folder and an address, cleaning, and every report switched on.
  void AllActionsOn() {
    ServerConfig.AVCopyInfected = true;
    // The first entry becomes a folder below the config folder, the second gets the message by
    // mail.
    ServerConfig.AVCopyFolders = "copies/;keeper@d1.com";
    ServerConfig.AntivirusAction = 2;
    ServerConfig.AVNotifyAdmin = ServerConfig.AVNotifySender = ServerConfig.AVNotifyRecipient = true;
  }
  void Message(const std::vector<std::pair<std::string, std::string>>& Attachments) {
    test::WriteFileBytes(Conn.FileName, WithAttachments(Attachments));
  }
  // Service 0 is where the tests look for failed scans, 4 for the result of a single item. Only
  // the log of the current day is searched.
  bool Logged(uint8_t Service, const std::string& Part) {
    for (const std::string& Line : Server->LogLines(Service, platform::Date()))
      if (Line.find(Part) != std::string::npos) return true;
    return false;
  }
  // The entries TempPath holds besides the message folder.
  std::vector<std::string> TempLeftovers() {
    // A name returned here means that a check left its work folder or another file behind. The
    // message folder and the shared name file are expected to stay and are left out.
    std::vector<std::string> Names;
    for (const auto& E : fs::directory_iterator(Server->TempDir()))
      if (E.path().filename() != "queue" && E.path().filename() != kNameShareFileName)
        Names.push_back(E.path().filename().string());
    return Names;
  }
  // A report has the empty return path "<>", which tells it from a copy of the infected message,
  // sent with the original sender. An empty string means that no report went to the address.
  std::string ReportTo(const std::string& Address) {
    for (const auto& D : Fake->Deliveries())
      if (D.Conn.MailFrom == "<>" && D.Conn.Recipients.find(Address) != std::string::npos) return D.File;
    return std::string();
  }

  std::unique_ptr<test::TServerFixture> Server;
  std::unique_ptr<test::FakeCoreServices> Fake;
  TSMTPConnection Conn;
};

// With copies, cleaning and reports switched on, a scan that fails must set off none of them.
TEST_F(AntiVirusCheckTest, FailedScanIsNeitherCleanNorInfected) {
  AllActionsOn();
  struct TCase {
    std::string Name;
    std::vector<TAVScanner> Scanners;
    std::string FileName;  // '' the message
    std::string Cause;
  };
  const std::vector<TCase> Cases = {
      {"function fails", {FunctionScanner()}, "", "the scanner function answered 1"},
      {"program missing", {ProgramScanner("/nonexistent/scanner", "", "1")}, "", "the program did not start"},
      {"error code", {ProgramScanner("/bin/sh", "-c \"exit 2\"", "1;error=2")}, "", "the error code 2"},
      {"timed out", {ProgramScanner("/bin/sh", "-c \"sleep 30\"", "timeout=60")}, "", "the program timed out"},
      {"unreadable message", {FunctionScanner()}, "gone.eml", "the message cannot be read"},
  };
  // The low limit ends the scanner that sleeps for 30 seconds, so the timeout case does not take
  // that long.
  SetScannerTimeLimit(100);
  Message({{"report.pdf", "FAIL"}, {"notes.txt", "plain"}});
  const std::string Original = test::ReadFileBytes(Conn.FileName);
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    SetAVScanners(Case.Scanners);
    // The connection is shared by the cases, so the result of the one before has to be cleared.
    Conn.AVFlags = 0;
    Conn.VirusName.clear();
    const std::string File = Case.FileName.empty() ? Conn.FileName : Server->TempDir() + Case.FileName;
    bool Failed = false;
    int32_t Flags = 0;
    EXPECT_FALSE(CheckMessageViruses(&Conn, File, Flags, 0, &Failed));
    EXPECT_TRUE(Failed);
    // Bit 1 says that the message went through the check. Bit 2, infected, and bit 8, no virus,
    // are both missing, so a caller can tell a failure from a clean message.
    EXPECT_EQ(Conn.AVFlags, 1);
    EXPECT_EQ(Conn.VirusName, "");
    EXPECT_FALSE(HasAttachmentFlags(Conn, 8));
    EXPECT_FALSE(HasAttachmentFlags(Conn, 2));
    EXPECT_TRUE(Logged(0, Case.Cause));
  }
  EXPECT_TRUE(Fake->Deliveries().empty());
  EXPECT_FALSE(fs::exists(Server->ConfigDir() + "copies"));
  EXPECT_EQ(test::ReadFileBytes(Conn.FileName), Original);
  EXPECT_TRUE(TempLeftovers().empty());
}

// Nothing unscanned counts clean: a virus that could be removed beside an
// item the scanner failed on makes a failed scan, and the message stays as
// it came (no copy, no report, nothing removed) for the scan that follows
// its hold. A virus that stays makes the message infected whatever failed.
TEST_F(AntiVirusCheckTest, VirusBesideAFailedItemIsAFailedScan) {
  struct TCase {
    std::string Name;
    std::vector<std::pair<std::string, std::string>> Attachments;
    uint8_t Action;
    bool Infected, Failed;
  };
  const std::vector<TCase> Cases = {
      {"failed item first", {{"bad.bin", "FAIL"}, {"v.com", "VIRUS"}, {"after.txt", "VIRUS"}}, 2, false, true},
      {"failed item last", {{"v.com", "VIRUS"}, {"bad.bin", "FAIL"}}, 2, false, true},
      {"virus kept", {{"bad.bin", "FAIL"}, {"v.com", "VIRUS"}}, 0, true, false},
  };
  AllActionsOn();
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    // Assigning the new object straight away would build it while the old one still lives; the
    // reset makes sure that two never exist together.
    Fake.reset();
    Fake = std::make_unique<test::FakeCoreServices>();
    fs::remove_all(Server->ConfigDir() + "copies");
    ServerConfig.AntivirusAction = Case.Action;
    Message(Case.Attachments);
    const std::string Original = test::ReadFileBytes(Conn.FileName);
    Conn.AVFlags = 0;
    Conn.VirusName.clear();
    // Starts as the opposite of what is expected, so a call that does not write it fails the case.
    bool Failed = !Case.Failed;
    int32_t Flags = 0;
    EXPECT_EQ(CheckMessageViruses(&Conn, Conn.FileName, Flags, 0, &Failed), Case.Infected);
    EXPECT_EQ(Failed, Case.Failed);
    // The finding is recorded on the connection even in the two cases where the return value is
    // false. A caller has to go by the return value and Failed, not by VirusName alone.
    EXPECT_EQ(Conn.AVFlags, 1 | 2);
    EXPECT_EQ(Conn.VirusName, "Test.Virus");
    // v.com holds 5 bytes, about 0.005 kB, hence 0.00. The line ends with the first recipient and
    // the number of recipients, 2.
    EXPECT_TRUE(Logged(4, "Virus 'Test.Virus' in 'v.com' (0.00kB), S123 '<sender@remote.org>' '<alice@d1.com>' 2"));
    EXPECT_EQ(test::ReadFileBytes(Conn.FileName), Original);
    if (Case.Failed) {
      EXPECT_TRUE(Logged(0, "Antivirus - Scan Failed '" + Conn.FileName + "'"));
      EXPECT_TRUE(Fake->Deliveries().empty());
      EXPECT_FALSE(fs::exists(Server->ConfigDir() + "copies"));
    } else {
      EXPECT_FALSE(ReportTo("admin@d1.com").empty());
    }
    EXPECT_TRUE(TempLeftovers().empty());
  }
}

TEST_F(AntiVirusCheckTest, InfectedMessageIsCopiedAndReported) {
  AllActionsOn();
  // Overrides the 2 from AllActionsOn: nothing is removed, so the virus stays and the message
  // counts as infected.
  ServerConfig.AntivirusAction = 0;
  Conn.Depth = 4;
  Message({{"clean.txt", "plain"}, {"v.com", "VIRUS"}, {"w.com", "VIRUS"}});
  const std::string Original = test::ReadFileBytes(Conn.FileName);
  bool Failed = true;
  int32_t Flags = 7;
  EXPECT_TRUE(CheckMessageViruses(&Conn, Conn.FileName, Flags, 0, &Failed));
  EXPECT_FALSE(Failed);
  EXPECT_EQ(Conn.AVFlags, 1 | 2);
  EXPECT_TRUE(HasAttachmentFlags(Conn, 2));
  // The text part, clean.txt and v.com: the first virus that stays ends the
  // scan before w.com and the whole message.
  EXPECT_EQ(GScans.load(), 3);
  EXPECT_TRUE(Logged(4, "No virus in 'clean.txt' (0.00kB), S123"));
  // Nothing removable: the message stays as it is.
  EXPECT_EQ(test::ReadFileBytes(Conn.FileName), Original);
  EXPECT_EQ(test::ReadFileBytes(Server->ConfigDir() + "copies/msg.eml"), Original);
  bool CopySent = false;
  for (const auto& D : Fake->Deliveries())
    if (D.Conn.Recipients == "<keeper@d1.com>;") {
      CopySent = true;
      EXPECT_EQ(D.Conn.MailFrom, "<sender@remote.org>");
      EXPECT_EQ(D.Conn.SessionID, "S123");
      EXPECT_EQ(D.File, Original);
      // Queued, the copy would be scanned and copied again.
      EXPECT_TRUE(D.NoQueue);
    }
  EXPECT_TRUE(CopySent);
  for (const char* To : {"admin@d1.com", "sender@remote.org", "alice@d1.com"}) {
    SCOPED_TRACE(To);
    const std::string Report = ReportTo(To);
    ASSERT_FALSE(Report.empty());
    EXPECT_NE(Report.find("Subject: Warning: antivirus system report\r\n"), std::string::npos);
    EXPECT_NE(Report.find("The virus found was: Test.Virus\r\n"), std::string::npos);
    EXPECT_NE(Report.find("The message was sent from: Sender <sender@remote.org>\r\n"), std::string::npos);
    EXPECT_EQ(Report.find("hello"), std::string::npos);  // the original's body stays out
  }
  for (const auto& D : Fake->Deliveries()) {
    EXPECT_EQ(D.Conn.SessionID, "S123");
    EXPECT_EQ(D.Conn.Depth, 4) << "copies and reports take the depth of the message they come from";
  }
  // Report files are deleted after sending, the check's folder after the check.
  EXPECT_EQ(fs::directory_iterator(Server->TempDir() + "queue") != fs::directory_iterator(), true);
  size_t Files = 0;
  // A bool is added as 0 or 1. The one file that may remain is msg.eml itself; a report file left
  // in the folder would make it 2.
  for (const auto& E : fs::directory_iterator(Server->TempDir() + "queue")) Files += E.is_regular_file();
  EXPECT_EQ(Files, 1u);
  EXPECT_TRUE(TempLeftovers().empty());
}

// The report as Python's email package reads it.
constexpr const char* kReportReader =
    "import email, sys\n"
    "m = email.message_from_binary_file(open(sys.argv[1], 'rb'))\n"
    "print(m.get_content_type(), m.get_param('report-type'), m.is_multipart())\n"
    "for p in m.get_payload():\n"
    "    print(p.get_content_type())\n"
    "    if p.get_content_type() == 'message/rfc822':\n"
    "        inner = p.get_payload()[0]\n"
    "        print(inner['Subject'], repr(inner.get_payload()))\n"
    "    else:\n"
    "        print(repr(p.get_payload()))\n";

TEST_F(AntiVirusCheckTest, ReportHoldsTheHeaderBlockOnly) {
  ServerConfig.AVNotifyAdmin = true;
  // The original's header block holds lines that look like boundaries.
  const std::string Original =
      "From: s@remote.org\r\nTo: =?utf-8?q?Al=0Dice?= <alice@d1.com>\r\nSubject: x\r\nX-Trap: a\r\n"
      "--trap\r\nContent-Type: multipart/mixed; boundary=\"inner\"\r\n\r\n--inner\r\n\r\nVIRUS\r\n--inner--\r\n";
  // The encoded name in the To line decodes to "Al", a carriage return and "ice". The report must
  // show "Alice", because a raw carriage return could break the line that holds it.
  const std::string File = Server->TempFile("queue/orig.eml", Original);
  int32_t Flags = 0;
  EXPECT_TRUE(CheckMessageViruses(&Conn, File, Flags, 0));
  const std::string Report = ReportTo("admin@d1.com");
  ASSERT_FALSE(Report.empty());
  EXPECT_NE(Report.find("Content-Type: multipart/report; report-type=virus-report; boundary=\""), std::string::npos);
  EXPECT_NE(Report.find("The message was sent to: Alice <alice@d1.com>\r\n"), std::string::npos);
  const std::string Path = Server->TempFile("report.eml", Report);
  const std::string Script = Server->TempFile("read.py", kReportReader);
  // An independent parser reads the report, since text searches alone would not show whether the
  // --trap line had ended a part too early.
  const test::CommandResult R = test::RunCommand(std::string(test::Python3()) + " " + Script + " " + Path);
  ASSERT_EQ(R.ExitCode, 0) << R.Output;
  EXPECT_EQ(R.Output.substr(0, R.Output.find('\n')), "multipart/report virus-report True");
  EXPECT_NE(R.Output.find("text/plain\n"), std::string::npos);
  EXPECT_NE(R.Output.find("message/rfc822\nx "), std::string::npos) << R.Output;
  // VIRUS stands in the original's body, so it would turn up in a payload if more than the header
  // block were attached.
  EXPECT_EQ(R.Output.find("VIRUS"), std::string::npos) << R.Output;
}

TEST_F(AntiVirusCheckTest, ReportTemplatesAndBypassFiles) {
  ServerConfig.AVNotifyAdmin = ServerConfig.AVNotifySender = ServerConfig.AVNotifyRecipient = true;
  // The path climbs out of the temp folder into the config folder beside it, where the check finds
  // its templates.
  Server->TempFile("../config/virusmsgadmin.txt", "Found %virus%\r\n.dot line\r\n");
  Server->TempFile("../config/virusmsgrecipient.txt", "$$setsender x\r\nbody\r\n");
  Server->TempFile("../config/virusmsgsenderbypass.txt", "s:*@remote.org\r\n");
  Fake->SetVariableValue("%virus%", "Test.Virus");
  Message({{"v.com", "VIRUS"}});
  int32_t Flags = 0;
  EXPECT_TRUE(CheckMessageViruses(&Conn, Conn.FileName, Flags, 0));
  const std::string Admin = ReportTo("admin@d1.com");
  // The variable is replaced by the value given to the fake services. The leading dot is doubled
  // because an SMTP receiver strips one from the start of a line.
  EXPECT_NE(Admin.find("\r\n\r\nFound Test.Virus\r\n..dot line\r\n"), std::string::npos) << Admin;
  EXPECT_EQ(ReportTo("sender@remote.org"), "");  // bypassed
  const std::string Recipient = ReportTo("alice@d1.com");
  EXPECT_EQ(Recipient.rfind("From: Mail Delivery Subsystem <MAILER-DAEMON@d1.com>\r\n", 0), 0u) << Recipient;
  bool TemplateWritten = false;
  for (const auto& Call : Fake->VariableCalls())
    TemplateWritten |= Call.Routine == "template" && Call.Text == Server->ConfigDir() + "virusmsgrecipient.txt";
  EXPECT_TRUE(TemplateWritten);
}

// The report's sender takes the settings whole, however long they are.
TEST_F(AntiVirusCheckTest, ReportSenderTakesTheSettingsWhole) {
  ServerConfig.AVNotifyAdmin = true;
  ServerConfig.PostmasterTitle = std::string(40, 'T');
  ServerConfig.PostmasterName = std::string(40, 'n');
  Message({{"v.com", "VIRUS"}});
  int32_t Flags = 0;
  EXPECT_TRUE(CheckMessageViruses(&Conn, Conn.FileName, Flags, 0));
  const std::string Admin = ReportTo("admin@d1.com");
  EXPECT_NE(Admin.find("\r\nFrom: " + std::string(40, 'T') + " <" + std::string(40, 'n') + "@d1.com>\r\n"),
            std::string::npos)
      << Admin;
}

// The attachment holds FAIL, so a scan that ran in spite of the setting would count in GScans and
// could set Failed. A message skipped by configuration must not look like one whose scan failed.
TEST_F(AntiVirusCheckTest, ConfiguredSkipsAreNoFailure) {
  struct TCase {
    std::string Name;
    std::function<void()> Set;
    uint8_t AVFlags;
  };
  const std::vector<TCase> Cases = {
      {"size limit", [] { ServerConfig.AVMaxSizeKB = 1; }, 0},
      {"local only", [&] { ServerConfig.AVLocalOnly = true; Conn.Recipients = "<alice@d1.com>;<x@remote.org>"; }, 0},
      {"opt-in", [] { ServerConfig.AVOptInMode = 1 | 8; }, 0},  // bob has no account flag
      {"nothing on", [] { ServerConfig.AVExternalOff = true; }, 1 | 8},
  };
  // The 2048 added bytes push the file over the limit of 1 kB in the first case.
  const std::string Big = Server->TempFile("queue/big.eml", WithAttachments({{"v.com", "FAIL"}}) + std::string(2048, 'x'));
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    // A case changes the global configuration; the copy goes back at the end of the loop so that
    // the settings do not pile up.
    const TServerConfig Saved = ServerConfig;
    Conn.AVFlags = 0;
    Conn.Recipients = "<bob@d1.com>";
    Conn.RecipientCount = 1;
    GScans = 0;
    // Runs after the default recipients are set, because the local-only case replaces them.
    Case.Set();
    bool Failed = true;
    int32_t Flags = 0;
    EXPECT_FALSE(CheckMessageViruses(&Conn, Big, Flags, 0, &Failed));
    EXPECT_FALSE(Failed);
    // A skipped message keeps 0, as if it had not been checked, whereas having no scanner switched
    // on gives 1 | 8.
    EXPECT_EQ(Conn.AVFlags, Case.AVFlags);
    EXPECT_EQ(GScans.load(), 0);
    ServerConfig = Saved;
  }
  EXPECT_TRUE(TempLeftovers().empty());
}

TEST_F(AntiVirusCheckTest, OptInModes) {
  struct TCase {
    uint8_t Mode;
    std::string Recipients;
    bool LocalOnly;
    bool Applies;
  };
  // d1.com has the domain flag, d0.com not; alice has the account flag, bob not.
  const std::vector<TCase> Cases = {
      {0, "<bob@d0.com>", false, true},
      {1, "<alice@d1.com>", false, true},         {1, "<bob@d1.com>", false, false},
      {1, "<bob@d0.com>", false, true},           {1, "<alice@d0.com>", false, false},
      {1 | 4, "<bob@d1.com>", false, true},       {1 | 4, "<alice@d0.com>", false, false},
      {1 | 8, "<alice@d0.com>", false, true},     {1 | 8, "<bob@d1.com>", false, false},
      {1 | 2, "<bob@d0.com>", false, true},       {1 | 2, "<alice@d1.com>", false, false},
      {1 | 16, "<alice@d1.com>", false, false},   {1 | 8, "<nobody@d0.com>", false, true},
      {1 | 8, "<x@remote.org>", false, true},     {1 | 8, "<x@remote.org>", true, false},
      {1 | 8, "<bob@d1.com>;<alice@d1.com>", false, true},
  };
  ServerConfig.AVOptInList = "bob@d0.com";
  for (const auto& Case : Cases) {
    SCOPED_TRACE(std::to_string(Case.Mode) + " " + Case.Recipients);
    ServerConfig.AVOptInMode = Case.Mode;
    ServerConfig.AVLocalOnly = Case.LocalOnly;
    Conn.Recipients = Case.Recipients;
    // One more than the number of semicolons. The last case has 2 recipients, and alice's flag is
    // enough for the whole message although bob has none.
    Conn.RecipientCount = static_cast<uint16_t>(std::count(Case.Recipients.begin(), Case.Recipients.end(), ';') + 1);
    EXPECT_EQ(AntivirusAppliesTo(&Conn), Case.Applies);
  }
  EXPECT_TRUE(AntivirusAppliesTo(nullptr));
}

// Without bit 1 the answer is false, as 2 | 8 with mask 8 shows. With it, a mask of 0 is
// satisfied, and otherwise one common bit is enough, so 1 | 2 with 2 | 8 holds. Bit 1 itself does
// not count as a match: 1 with mask 1 is false.
TEST(AntiVirusFlagsTest, HasAttachmentFlags) {
  struct TCase {
    uint8_t AVFlags, Mask;
    bool Result;
  };
  const std::vector<TCase> Cases = {
      {0, 0, false}, {1, 0, true},  {1 | 8, 8, true}, {1 | 8, 2, false}, {1 | 2 | 4, 4, true},
      {2 | 8, 8, false}, {1, 1, false}, {1 | 2, 2 | 8, true},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(std::to_string(Case.AVFlags) + "/" + std::to_string(Case.Mask));
    TSMTPConnection C;
    C.AVFlags = Case.AVFlags;
    EXPECT_EQ(HasAttachmentFlags(C, Case.Mask), Case.Result);
  }
}

// The attachment's content is harmless to the scanner function, so only its extension makes the
// message infected. The list holds .exe, and Setup.EXE matches without regard to letter case.
TEST_F(AntiVirusCheckTest, BlockedTypesNeedAScanner) {
  SetBlockedExtensions({".exe"});
  ServerConfig.BlockedTypesEnabled = true;
  Message({{"Setup.EXE", "plain"}});
  int32_t Flags = 0;
  EXPECT_TRUE(CheckMessageViruses(&Conn, Conn.FileName, Flags, 0));
  EXPECT_EQ(Conn.AVFlags, 1 | 2 | 4);
  EXPECT_EQ(Conn.VirusName, "Blocked File Type");
  Conn.AVFlags = 0;
  // The blocked types are still enabled, yet with the external scanners off the same message
  // passes with 1 | 8: extensions are looked at only when a scanner is on.
  ServerConfig.AVExternalOff = true;
  EXPECT_FALSE(CheckMessageViruses(&Conn, Conn.FileName, Flags, 0));
  EXPECT_EQ(Conn.AVFlags, 1 | 8);
}

TEST_F(AntiVirusCheckTest, ChecksInEightThreads) {
  Message({{"a.txt", "plain"}, {"v.com", "VIRUS"}});
  std::vector<std::thread> Threads;
  std::atomic<int> Infected{0};
  for (int T = 0; T < 8; ++T)
    Threads.emplace_back([&, T] {
      for (int I = 0; I < 10; ++I) {
        // Each check gets a connection of its own, since the check writes the flags and the virus
        // name into it.
        TSMTPConnection C;
        C.Recipients = "<alice@d1.com>";
        C.RecipientCount = 1;
        int32_t Flags = 0;
        bool Failed = false;
        const std::string File = Server->TempDir() + "queue/msg.eml";
        // Counts only a full result: infected, not failed, and bits 1 and 2 set. Eight threads
        // with ten checks each make the 80 expected below.
        if (CheckMessageViruses(&C, File, Flags, 0, &Failed) && !Failed && C.AVFlags == 3) ++Infected;
        (void)T;
      }
    });
  for (auto& T : Threads) T.join();
  EXPECT_EQ(Infected.load(), 80);
  EXPECT_TRUE(TempLeftovers().empty());
}

// Two processes on one TempPath whose clocks and name counters stand alike
// draw the same folder names: each check still gets a folder of its own.
TEST_F(AntiVirusCheckTest, TwoProcessesShareTheTempFolder) {
  // Set before the fork, so that the child inherits the fake time along with the rest of the
  // memory. With different clocks the two processes could draw different names, and no clash would
  // be tested.
  test::FakeClock Clock(test::SystemTime(2026, 3, 1, 12, 0, 0));
  Message({{"a.txt", "plain"}, {"v.com", "VIRUS"}});
  auto RunChecks = [&]() {
    int Good = 0;
    for (int I = 0; I < 40; ++I) {
      TSMTPConnection C;
      int32_t Flags = 0;
      bool Failed = false;
      if (CheckMessageViruses(&C, Conn.FileName, Flags, 0, &Failed) && !Failed) ++Good;
    }
    return Good;
  };
  const pid_t Child = fork();
  ASSERT_GE(Child, 0);
  // _exit ends the child without running destructors or the rest of the test. A normal return
  // would carry out TearDown in the child as well, on the folders the parent still uses. The exit
  // code carries the result to the parent.
  if (Child == 0) _exit(RunChecks() == 40 ? 0 : 1);
  EXPECT_EQ(RunChecks(), 40);
  int Status = 0;
  // The wait comes before the check for leftovers, because a running child may still have its
  // folder in TempPath.
  ASSERT_EQ(waitpid(Child, &Status, 0), Child);
  EXPECT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0);
  EXPECT_TRUE(TempLeftovers().empty());
}

}  // namespace
}  // namespace qz
