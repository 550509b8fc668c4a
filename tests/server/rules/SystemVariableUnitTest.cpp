// Message variables: the values of a fixture message (decoded words and the
// unique id checked by Python), arguments, one-pass expansion of hostile
// values, includes, programs started from argument vectors, file expansion,
// "$$" commands of whole message texts and of templates.
#include "server/rules/SystemVariableUnit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/MimeMessageUnit.h"
#include "base/StringUnit.h"
#include "platform/rtl/DateUtils.h"
#include "platform/win/Processes.h"
#include "support/FakeTime.h"
#include "support/TestUtil.h"
#include "testsupport/FakeCoreServices.h"
#include "testsupport/ServerFixture.h"

namespace qz {
namespace {

namespace fs = std::filesystem;

// The expected values below follow from these lines. "_" in a Q word is a blank and the gap
// between adjacent encoded words vanishes, so From reads "Jürgen Müller". The body's "..dot line"
// comes back from %%body%% with one dot. X-Tag holds its own zero-based positions, so copy and
// delete results can be read off directly.
const char* const kMessage =
    "Return-Path: <bounce@example.net>\r\n"
    "From: =?utf-8?Q?J=C3=BCrgen?= =?utf-8?Q?_M=C3=BCller?= <Juergen@Example.org>\r\n"
    "To: \"Team\" <team+ops@example.com>\r\n"
    "Subject: Re: =?utf-8?B?w5xiZXI=?= =?utf-8?B?IGRpZQ==?= Sache\r\n"
    "Message-Id: <abc.123@example.org>\r\n"
    "X-Tag: 0123456789\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "\r\n"
    "Hello there,\r\n"
    "..dot line\r\n";

// A server folder, a message file and its delivery record.
class VariablesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::TServerLayout Layout;
    Layout.Domains = {{"example.com", {}}};
    // The separator splits "team+ops" for the extension variables, giving "+ops" and "ops".
    // RecipientDomainFallsBackToThePrimaryDomain sets it to 0 and then gets an empty extension.
    Layout.Config = [](TServerConfig& C) { C.SubAddressSeparator = '+'; };
    // The server comes first because the fakes are laid over the slots its start-up filled.
    Server = std::make_unique<test::TServerFixture>(Layout);
    // The fakes answer the texts; the start-up's variable, DNS and quota
    // slots stay.
    Services.emplace(std::set<std::string>{"ExpandVariablesText", "WriteTemplateMessage", "ExpandSystemVariables",
                                           "GetReverseDNSName", "CheckDNSBLZone", "SendQuotaWarning"});
    Conn.FileName = WriteMessage("msg.eml", kMessage);
    Conn.MailFrom = "<bounce@example.net>";
    Conn.Recipients = "team+ops@example.com;second@example.org";
    Conn.CurrentRecipient = 0;
    Conn.VirusName = "EICAR-Test";
    // Probability and score are held in hundredths: 9876 prints as 98.76 for %%spampercentage%%
    // and rounded as 0.99 for %%spamprobability%%, and 1234 prints as 12.34.
    Conn.BayesProbability = 9876;
    Conn.SpamScore = 1234;
    // FixedVariablesOfTheFixture registers its reason text with the fake under this same value, so
    // the two have to change together.
    Conn.SpamReasons = 0x41;
    // %%size%% prints 2048 as "2.00", that is, in units of 1024 with two decimals.
    Conn.Size = 2048;
    Conn.RemoteIP = "192.0.2.5";
  }
  void TearDown() override {
    // The limit outlives a single test, so the 300 set by AHungProgramEndsAtTheLimit is replaced
    // here before the next test starts programs.
    SetProgramTimeLimit(60000);
    // The fakes go before the server, the reverse of SetUp.
    Services.reset();
    Server.reset();
  }

  std::string WriteMessage(const std::string& Name, const std::string& Bytes) {
    const std::string Path = Server->TempDir() + Name;
    test::WriteFileBytes(Path, Bytes);
    return Path;
  }
  // Creates missing parent folders, so names such as "inc/a.txt" work, and returns the full path,
  // which the template test passes to LoadTemplate as a second way to name the file.
  std::string WriteConfig(const std::string& Name, const std::string& Bytes) {
    const std::string Path = Server->ConfigDir() + Name;
    fs::create_directories(fs::path(Path).parent_path());
    test::WriteFileBytes(Path, Bytes);
    return Path;
  }
  std::string Expand(const std::string& Text, bool NoIncludes = false, bool URLEncode = false) {
    std::string Result;
    ExpandVariablesText(Conn, Text, NoIncludes, URLEncode, Result);
    return Result;
  }
  // Starts from kMessage on each call, so subjects do not pile up, and replaces the text from
  // "Subject: " up to its line end. It rewrites msg.eml and points Conn.FileName back to it, which
  // undoes an earlier change of the file name.
  void SetSubject(const std::string& Subject) {
    std::string Message = kMessage;
    const size_t At = Message.find("Subject: ");
    Message.replace(At, Message.find("\r\n", At) - At, "Subject: " + Subject);
    Conn.FileName = WriteMessage("msg.eml", Message);
  }
  // A program that appends each of its arguments as one line to a file.
  std::string Recorder() {
    // The log appears only once the script has run with at least one argument, so tests take a
    // missing args.log as proof that the recorder did not run. Lines are appended: two runs in one
    // test leave both sets of arguments in order.
    const std::string Log = Server->TempDir() + "args.log";
    // The script's own output, "recorded" without a line end, is what an exec variable inserts.
    // Each argument becomes one log line, so a value split at its blanks would show up as several
    // lines.
    const std::string Script = WriteConfig("record.sh", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> " +
                                                            Log + "; done\nprintf recorded\n");
    // Tests start the script by its path, which needs the execute bit that a newly written file
    // lacks.
    fs::permissions(Script, fs::perms::owner_all);
    return Script;
  }
  std::string RecordedArgs() { return test::ReadFileBytes(Server->TempDir() + "args.log"); }

  std::unique_ptr<test::TServerFixture> Server;
  // Optional, so that SetUp can build it after the server and TearDown can drop it before the
  // server.
  std::optional<test::FakeCoreServices> Services;
  TSMTPConnection Conn;
};

// ---- values of the fixture message ----------------------------------------------------------

TEST_F(VariablesTest, DecodedHeadersMatchPython) {
  // Python parses the same bytes on its standard input, so the expected values do not come from
  // the code under test. Its dec helper accepts both str and bytes because decode_header returns a
  // plain str for a header without encoded words, such as To.
  const std::string Python = test::RunPython(
      "import sys, email\n"
      "from email.header import decode_header\n"
      "m = email.message_from_bytes(sys.stdin.buffer.read())\n"
      "def dec(v):\n"
      "    return ''.join(b.decode(c or 'ascii') if isinstance(b, bytes) else b for b, c in decode_header(v))\n"
      "for h in ('From', 'To', 'Subject'):\n"
      "    sys.stdout.buffer.write((dec(m[h]) + '\\n').encode())\n",
      kMessage);
  std::istringstream Lines(Python);
  std::string From, To, Subject;
  std::getline(Lines, From);
  std::getline(Lines, To);
  std::getline(Lines, Subject);
  // Checked against a fixed text first, so that a Python run without output cannot pass empty
  // strings on as expectations. The literal is split after \x9C because "be" would otherwise be
  // read as further hex digits of the escape.
  ASSERT_EQ(Subject, "Re: \xC3\x9C" "ber die Sache");
  EXPECT_EQ(Expand("%%from%%"), From);
  EXPECT_EQ(Expand("%%to%%"), To);
  EXPECT_EQ(Expand("[%%SUBJECT%%]"), "[" + Subject + "]") << "names match in any letter case";
  // The name is the part of the decoded From before "<", without the blank at its end.
  EXPECT_EQ(Expand("%%from_name%%"), Trim(From.substr(0, From.find('<'))));
}

TEST_F(VariablesTest, FixedVariablesOfTheFixture) {
  Services->SetSpamReasonText(0x41, "Bayes=0.99,DNSBL");
  Services->SetAttachmentNames("a.pdf, b.zip");
  // Positions count from 0: "copy X-Tag 2 3" gives "234" and delete leaves "0156789". A start of
  // -5 acts as 0, a start past the end selects nothing, a length that is too large stops at the
  // end, and a negative length deletes nothing. An unknown name stays as written, a missing header
  // gives an empty text, and "%%" followed by a backslash yields a plain "%%".
  struct Case {
    const char* Text;
    const char* Expected;
  } Cases[] = {
      {"%%sender%%", "<bounce@example.net>"},
      {"%%recipient%%", "team+ops@example.com;second@example.org"},
      {"%%current_recipient%%", "team+ops@example.com"},
      {"%%from_email%%", "Juergen@Example.org"},
      {"%%to_email%%", "team+ops@example.com"},
      {"%%sender_email%%", "bounce@example.net"},
      {"%%recipient_email%%", "team+ops@example.com"},
      {"%%message-id%%", "<abc.123@example.org>"},
      {"%%virusname%%", "EICAR-Test"},
      {"%%spamprobability%%", "0.99"},
      {"%%spampercentage%%", "98.76"},
      {"%%spamhits%%/%%spamscore%%", "12.34/12.34"},
      {"%%spamreason%%", "Bayes=0.99,DNSBL"},
      {"%%from_alias%%|%%to_alias%%|%%sender_alias%%|%%recipient_alias%%", "Juergen|team+ops|bounce|team+ops"},
      {"%%from_domain%%|%%to_domain%%|%%sender_domain%%|%%recipient_domain%%",
       "example.org|example.com|example.net|example.com"},
      {"%%extension%%|%%extensionnosep%%", "+ops|ops"},
      {"%%to_name%%", "\"Team\""},
      {"%%size%%", "2.00"},
      {"%%ip%%", "192.0.2.5"},
      {"%%attachmentnames%%", "a.pdf, b.zip"},
      {"%%virusdbdate%%", "%%virusdbdate%%"},  // no engine: not replaced
      {"%%header X-Tag%%|%%header x-tag:%%", "0123456789|0123456789"},
      {"%%header Missing%%.", "."},
      {"%%body%%", "Hello there,\r\n.dot line\r\n"},
      {"%%body 5%%", "Hello"},
      {"%%body_html%%", ""},
      {"100%% sure %%\\ %%nothing%%", "100%% sure %% %%nothing%%"},
      {"%%copy X-Tag 2 3%%|%%delete X-Tag 2 3%%", "234|0156789"},
      {"%%delete X-Tag -5 3%%|%%delete X-Tag 99999 3%%|%%delete X-Tag 2 99999%%|%%delete X-Tag 2 -5%%",
       "3456789|0123456789|01|0123456789"},
      {"%%copy X-Tag -5 2%%|%%copy X-Tag 99999 5%%|%%copy X-Tag 8 99999%%|%%copy X-Tag x y%%", "01||89|"},
      {"no variables", "no variables"},
  };
  for (const Case& C : Cases) EXPECT_EQ(Expand(C.Text), C.Expected) << C.Text;
  // One case in the table uses %%attachmentnames%%, so a count of 1 shows that the names are
  // fetched on demand and not for each expansion.
  EXPECT_EQ(Services->AttachmentNameCalls().size(), 1u);

  // Has to follow the table, whose %%virusdbdate%% case expects the variable to stay unreplaced
  // while no engine information is set.
  Services->SetAVEngineInfo({"12/1/2026", "4.2", 7});
  EXPECT_EQ(Expand("%%virusdbdate%%"), "12/1/2026");
  // Without a name, %%header%% gives the whole header as it stands in the file, encoded words
  // included. The +2 keeps the line end of the last header line and leaves out the blank line.
  EXPECT_EQ(Expand("%%header%%"),
            std::string(kMessage).substr(0, std::string(kMessage).find("\r\n\r\n") + 2));
  EXPECT_EQ(Expand("%%sender%% %%subject%%", false, true), "%3Cbounce%40example.net%3E Re%3A%20%C3%9Cber%20die%20Sache")
      << "values are URL-encoded, the text is not";
}

TEST_F(VariablesTest, RecipientDomainFallsBackToThePrimaryDomain) {
  // An address without "@" has no domain of its own, so the layout's domain, example.com, is used.
  Conn.Recipients = "postmaster";
  EXPECT_EQ(Expand("%%recipient_domain%%"), "example.com");
  test::TServerConfigOverride Override([](TServerConfig& C) { C.SubAddressSeparator = 0; });
  // The address carries "+ops" again, so the empty extension can only come from the missing
  // separator.
  Conn.Recipients = "team+ops@example.com";
  EXPECT_EQ(Expand("[%%extension%%]"), "[]") << "no separator set, no extension";
}

TEST_F(VariablesTest, DatesAndTheUniqueIdOnTheFakeClock) {
  // Zone and clock are both fixed, which makes the expected texts independent of the machine and
  // of the moment the test runs.
  test::FixedTimeZone Zone(0);
  test::FakeClock Clock(test::SystemTime(2026, 12, 12, 10, 20, 30));
  EXPECT_EQ(Expand("%%date%% %%time%%"), "12/12/2026 10:20 AM");
  EXPECT_EQ(Expand("%%formatdatetime yyyy-mm-dd hh:nn%%"), "2026-12-12 10:20");
  const std::string Id = Expand("%%uniqueid%%");
  ASSERT_EQ(Id.size(), 32u);
  // The digest of the time and a number below a million.
  const std::string Found = test::RunPython(
      "import hashlib, sys\n"
      "want = sys.stdin.read().strip()\n"
      "for n in range(1000000):\n"
      "    if hashlib.md5(('2026/12/12 10:20:30' + str(n)).encode()).hexdigest() == want:\n"
      "        print(n); break\n"
      "else:\n"
      "    print('none')\n",
      Id);
  EXPECT_NE(Trim(Found), "none") << Id;
  // The clock stands still between the two calls, so only the number in the digest can make the
  // ids differ.
  EXPECT_NE(Expand("%%uniqueid%%"), Id);
  EXPECT_EQ(Expand("%%rfc822_date%%").substr(0, 16), "Sat, 12 Dec 2026");
}

// ---- one pass -------------------------------------------------------------------------------

TEST_F(VariablesTest, InsertedValuesAreNeverScannedAgain) {
  // The file exists, so a second scan of an inserted %%include%% would really put SECRET into the
  // result.
  WriteConfig("secret.txt", "SECRET\r\n");
  const std::string Recorded = Recorder();
  struct Case {
    const char* Subject;
  } Cases[] = {
      {"%%exec /bin/echo pwned%%"},
      {"%%include secret.txt%%"},
      {"$$setsubject x$$"},
      {"%%sender%% %%header X-Tag%%"},
      {"%%\\"},
  };
  for (const Case& C : Cases) {
    SetSubject(C.Subject);
    // Starts as false, so the true expected below has to come from the call. A subject holding
    // $$setsubject would turn it to false if inserted values were scanned for commands.
    bool KeepLine = false;
    std::string Result;
    ExpandSystemVariables(Conn, "S: %%subject%%", KeepLine, nullptr, false, false, Result);
    // The value has to match character for character. The subject of "%%" and a backslash shows it
    // best: written in the text itself, the backslash would be dropped.
    EXPECT_EQ(Result, std::string("S: ") + C.Subject);
    EXPECT_TRUE(KeepLine);
  }
  // A header that names itself ends.
  std::string Message = kMessage;
  // The header's value is the very variable that reads it. The expansion inserts it once and
  // stops, where repeated scanning would never end.
  Message.insert(0, "X-A: %%header X-A%%\r\n");
  Conn.FileName = WriteMessage("self.eml", Message);
  EXPECT_EQ(Expand("X-A: %%header X-A%%"), "X-A: %%header X-A%%");
  EXPECT_FALSE(fs::exists(Server->TempDir() + "args.log"));
}

TEST_F(VariablesTest, SQLModeDoublesQuotesOfValuesOnly) {
  const struct {
    const char* Subject;
    const char* Expected;
  } Cases[] = {
      {"plain", "INSERT INTO t VALUES ('plain', 'it''s')"},
      {"x'); DROP TABLE t;--", "INSERT INTO t VALUES ('x''); DROP TABLE t;--', 'it''s')"},
      {"''", "INSERT INTO t VALUES ('''''', 'it''s')"},
      {"%%include secret.txt%%", "INSERT INTO t VALUES ('%%include secret.txt%%', 'it''s')"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Subject);
    SetSubject(C.Subject);
    // Puts X-Q in front of the message that SetSubject has just written. The old bytes are read
    // completely before WriteMessage opens the same file for writing.
    Conn.FileName = WriteMessage("msg.eml", "X-Q: it's\r\n" + test::ReadFileBytes(Conn.FileName));
    std::string Result;
    // The statement's own quotes stay as written; "it''s" is the value of a
    // header the message carries, doubled once.
    ExpandVariablesSQL(Conn, "INSERT INTO t VALUES ('%%subject%%', '%%header X-Q%%')", Result);
    // A subject of two quotes shows the count: each is doubled, giving four, and the statement's
    // own pair around them makes six.
    EXPECT_EQ(Result, C.Expected);
  }
}

TEST_F(VariablesTest, SetCommandsDropTheLine) {
  bool KeepLine = true;
  std::string Result;
  // The command goes without a trace in the text, so the blanks on both sides remain and give "a
  // b". KeepLine is set to false to tell the caller to leave the line out.
  ExpandSystemVariables(Conn, "a $$setsubject Hi %%subject%%$$ b", KeepLine, nullptr, false, false, Result);
  EXPECT_FALSE(KeepLine);
  EXPECT_EQ(Result, "a  b");
  // "$$" with no known command behind it is ordinary text: the line is kept unchanged.
  ExpandSystemVariables(Conn, "costs $$5", KeepLine, nullptr, false, false, Result);
  EXPECT_TRUE(KeepLine);
  EXPECT_EQ(Result, "costs $$5");
}

// ---- includes -------------------------------------------------------------------------------

TEST_F(VariablesTest, IncludesStayInsideTheConfigurationFolder) {
  // Covers what happens to included lines: LF becomes CRLF, a leading dot is doubled, and the line
  // with the command disappears. The line end after the last line is not passed on.
  WriteConfig("inc/a.txt", "A1 %%sender%%\n.leading dot\n$$setsubject gone$$\n%%include b.txt%%\n");
  // Points back to inc/a.txt, which is still being included at that moment. The inner include
  // gives nothing and leaves the empty line between B1 and B2, so the cycle ends.
  WriteConfig("b.txt", "B1\r\n%%include inc/a.txt%%\r\nB2");
  WriteConfig("self.txt", "S %%include self.txt%%");
  const std::string Outside = Server->TempDir() + "outside.txt";
  test::WriteFileBytes(Outside, "OUTSIDE");
  // The link's name lies inside the configuration folder and its target outside, so comparing
  // names alone would let it through.
  fs::create_symlink(Outside, Server->ConfigDir() + "link.txt");
  struct Case {
    const char* Text;
    // Refused and missing files look the same: the variable is replaced by an empty text, not left
    // standing. With NoIncludes, in contrast, it stays as written.
    std::string Expected;
  } Cases[] = {
      {"%%include inc/a.txt%%", "A1 <bounce@example.net>\r\n..leading dot\r\nB1\r\n\r\nB2"},
      {"[%%include self.txt%%]", "[S ]"},
      {"[%%include /etc/hostname%%]", "[]"},
      {"[%%include ../temp/outside.txt%%]", "[]"},
      {"[%%include link.txt%%]", "[]"},
      {"[%%include missing.txt%%]", "[]"},
  };
  for (const Case& C : Cases) EXPECT_EQ(Expand(C.Text), C.Expected) << C.Text;
  EXPECT_EQ(Expand("[%%include inc/a.txt%%]", true), "[%%include inc/a.txt%%]") << "not with NoIncludes";

  // Nesting stops at depth 8.
  for (int I = 0; I < 12; ++I)
    WriteConfig("n" + std::to_string(I) + ".txt", std::to_string(I) + "%%include n" + std::to_string(I + 1) + ".txt%%");
  // Files n0 to n11 exist and each adds its own digit, so the stop after "7", the eighth file,
  // comes from the depth limit and not from a missing file.
  EXPECT_EQ(Expand("%%include n0.txt%%"), "01234567");
}

TEST_F(VariablesTest, IncludeBase64WritesTheFileAfterTheLine) {
  // The length is given because the data starts with a zero byte, at which a plain C string would
  // end. The bytes are 3 binary ones and the 5 of "hello".
  WriteConfig("logo.bin", std::string("\x00\x01\xFFhello", 8));
  std::ostringstream Out;
  bool KeepLine = true;
  std::string Result;
  ExpandSystemVariables(Conn, "Part: %%include_base64 logo.bin%%x", KeepLine, &Out, false, false, Result);
  // The call has already written the rest of the line, then the Base64 text, to Out. False keeps
  // the caller from writing the line a second time.
  EXPECT_FALSE(KeepLine);
  EXPECT_EQ(Out.str(), "Part: x\r\nAAH/aGVsbG8=\r\n");
  ExpandSystemVariables(Conn, "Part: %%include_base64 logo.bin%%x", KeepLine, nullptr, false, false, Result);
  EXPECT_TRUE(KeepLine) << "no output file: left as it is";
}

// ---- programs -------------------------------------------------------------------------------

TEST_F(VariablesTest, MessageValuesReachAProgramAsOneArgument) {
  const std::string Program = Recorder();
  platform::ClearLogonAccounts();
  // Makes "admin" a real account, so that the "|admin;;pw" inside the subject could select it if
  // the value were read as part of the program's specification.
  platform::AddLogonAccount("admin", "", "pw");
  // Mixes blanks, quotes, backslashes, an account suffix and shell substitutions: each would
  // change the call if the value were split again or handed to a shell.
  const std::string Hostile = "a b \"q\" back\\slash\\\" x|admin;;pw $(id) ;`id`";
  SetSubject(Hostile);
  EXPECT_EQ(Expand("[%%exec " + Program + " first %%subject%% \"last one\"%%]"), "[recorded]");
  // Three log lines mean three arguments. Quotes in the template's own text still group "last
  // one", while those inside the subject arrive as plain characters.
  EXPECT_EQ(RecordedArgs(), "first\n" + Hostile + "\nlast one\n");
  // The account list is shared beyond this fixture, so it is emptied again for the tests that
  // follow.
  platform::ClearLogonAccounts();
}

TEST_F(VariablesTest, AHungProgramEndsAtTheLimit) {
  SetProgramTimeLimit(300);
  const auto Start = std::chrono::steady_clock::now();
  // Output written before the program was ended is kept, including its line end.
  EXPECT_EQ(Expand("[%%exec sh -c \"echo partial; sleep 100\"%%]"), "[partial\n]");
  // The bound is loose for slow machines, yet far below the 100 seconds the program would sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - Start, std::chrono::seconds(30));
}

// ---- files ----------------------------------------------------------------------------------

TEST_F(VariablesTest, AMessageFileExpandsWithoutIncludesOrPrograms) {
  const std::string Program = Recorder();
  WriteConfig("secret.txt", "SECRET");
  // Line ends are mixed on purpose: the LF of the include line and the missing one after "last"
  // must survive, while the $$ line goes together with its CRLF.
  const std::string Body =
      "Subject: %%sender%%\r\n"
      "\r\n"
      "include: %%include secret.txt%%\n"
      "exec: %%exec " + Program + " x%%\r\n"
      "$$setsubject dropped$$\r\n"
      "last";
  Conn.FileName = WriteMessage("file.eml", Body);
  const std::string Keep = Server->TempDir() + "orig.eml";
  ASSERT_TRUE(ExpandVariablesInFile(Conn, Keep));
  EXPECT_EQ(test::ReadFileBytes(Conn.FileName),
            "Subject: <bounce@example.net>\r\n\r\ninclude: %%include secret.txt%%\nexec: %%exec " + Program +
                " x%%\r\nlast");
  // The second parameter names where the untouched original is kept, while the expanded text takes
  // over Conn.FileName.
  EXPECT_EQ(test::ReadFileBytes(Keep), Body);
  EXPECT_FALSE(fs::exists(Server->TempDir() + "args.log"));
  size_t TempFiles = 0;
  for (const auto& E : fs::directory_iterator(Server->TempDir()))
    if (E.path().extension() == ".tmp") ++TempFiles;
  EXPECT_EQ(TempFiles, 0u);

  // A file that cannot be read: False, nothing left behind.
  Conn.FileName = Server->TempDir() + "missing.eml";
  EXPECT_FALSE(ExpandVariablesInFile(Conn, ""));
  // A keep name that cannot be written: the original stays, no temporary file.
  Conn.FileName = WriteMessage("file2.eml", Body);
  EXPECT_FALSE(ExpandVariablesInFile(Conn, Server->TempDir() + "no/such/folder/x.eml"));
  // If the original cannot be kept, the message must not be replaced, as its old content would
  // then be lost.
  EXPECT_EQ(test::ReadFileBytes(Conn.FileName), Body);
  for (const auto& E : fs::directory_iterator(Server->TempDir())) EXPECT_NE(E.path().extension(), ".tmp");
}

TEST_F(VariablesTest, AccountVariablesInTheSamePass) {
  TAccountRecord Account;
  Account.Set(AccountField::User::MailboxPath, std::string("/srv/mail/example.com/bob/"));
  Account.Set(AccountField::User::Mailbox, std::string("bob"));
  Account.Set(AccountField::Aliases, std::string("bob;robert"));
  // The subject holds the name of an account variable. Since account and message variables are
  // replaced in one pass, it comes out as text, while the same name in the template itself is
  // replaced.
  SetSubject("%%mailboxpath%%");
  std::string Result;
  ExpandAccountVariables(Conn, Account, "Re: %%subject%% (%%mailbox%%, %%alias%%, %%MailboxPath%%)", Result);
  // %%alias%% takes the first entry of the list "bob;robert".
  EXPECT_EQ(Result, "Re: %%mailboxpath%% (bob, bob, /srv/mail/example.com/bob/)");
  EXPECT_EQ(Expand("%%mailbox%%"), "%%mailbox%%") << "account variables only with an account";
}

// ---- "$$" commands ----------------------------------------------------------------------------

TEST_F(VariablesTest, DollarCommandsOfAMessageTextSetItsHeader) {
  // Commands may follow each other directly, as $$setreplyto and $$setmessageid do, and the last
  // one has no closing "$$" and runs to the end of its line. The boundary is given by a command of
  // its own and ends up as a parameter of Content-Type.
  std::string Text =
      "From: a@example.org\r\nTo: b@example.org\r\nSubject: old\r\n\r\n"
      "$$setsubject New %%sender_alias%%$$ $$setactualto c@example.org$$\r\n"
      "$$setreplyto r@example.org$$$$setmessageid <m@x>$$\r\n"
      "$$setcontenttype multipart/alternative; x=1$$ $$setpartboundary b1$$\r\n"
      "$$setactualfrom f@example.org\r\n";
  // Copied before the call because Text is changed in place. The comparison starts at the blank
  // line since the header's length changes.
  const std::string BodyPart = Text.substr(Text.find("\r\n\r\n"));
  ExpandDollarCommands(Text, Conn);
  const std::string Python = test::RunPython(
      "import sys, email\n"
      "m = email.message_from_bytes(sys.stdin.buffer.read())\n"
      "for h in ('From', 'To', 'Subject', 'Reply-To', 'Message-Id'):\n"
      "    print(h, '=', m[h])\n"
      "print('Boundary =', m.get_boundary(), m.get_content_type())\n",
      Text);
  EXPECT_EQ(Python,
            "From = f@example.org\nTo = c@example.org\nSubject = New bounce\nReply-To = r@example.org\n"
            "Message-Id = <m@x>\nBoundary = b1 multipart/alternative\n");
  EXPECT_EQ(Text.substr(Text.find("\r\n\r\n")), BodyPart) << "the commands stay in the body";

  // Without a blank line there is no header to set, so the text is returned unchanged.
  std::string NoBody = "$$setsubject x$$";
  ExpandDollarCommands(NoBody, Conn);
  EXPECT_EQ(NoBody, "$$setsubject x$$");
}

TEST_F(VariablesTest, TemplateCommandsFromAFileOfTheConfigurationFolder) {
  const std::string Program = Recorder();
  const std::string Name = WriteConfig(
      "reply.txt",
      "$$setactualto %%sender_email%%$$\r\n"
      "$$setactualfrom auto@example.com$$\r\n"
      "$$setsubject Re: %%subject%%$$\r\n"
      "$$setreplyto help@example.com$$\r\n"
      "$$setheader X-Auto: yes$$\r\n"
      "$$setmessageid <fixed@example.com>$$\r\n"
      "$$setcontenttype multipart/mixed$$\r\n"
      "$$setpartboundary part-1$$\r\n"
      "$$setsender <>$$\r\n"
      "$$setrecipient rcpt@example.org$$\r\n"
      "$$exec " + Program + " %%subject%%$$\r\n"
      "Dear %%from_name%%,\r\n"
      "%%exec " + Program + " second%%\r\n");
  bool FromFile = false;
  const std::string Text = LoadTemplate("reply.txt", FromFile);
  EXPECT_TRUE(FromFile);
  // The bare name and the full path inside the configuration folder load the same text.
  EXPECT_EQ(LoadTemplate(Name, FromFile), Text);
  // Set after loading: the variables are still unexpanded in Text and take their values in
  // ApplyTemplateCommands.
  SetSubject("x|admin;;pw");
  TTemplateCommands Commands;
  ApplyTemplateCommands(Conn, Text, FromFile, Commands);
  EXPECT_EQ(Commands.ActualTo, "bounce@example.net");
  EXPECT_EQ(Commands.ActualFrom, "auto@example.com");
  EXPECT_EQ(Commands.Subject, "Re: x|admin;;pw");
  EXPECT_EQ(Commands.Sender, "<>");
  EXPECT_EQ(Commands.Recipient, "rcpt@example.org");
  EXPECT_EQ(Commands.MessageID, "<fixed@example.com>");
  EXPECT_TRUE(Commands.OwnContentType);
  // MIME-Version comes first and has no command of its own; it accompanies the content type, as
  // the test with only $$setheader gets none. The boundary is merged into Content-Type.
  EXPECT_EQ(Commands.ExtraHeaders,
            "MIME-Version: 1.0\r\nReply-To: help@example.com\r\nX-Auto: yes\r\nMessage-Id: <fixed@example.com>\r\n"
            "Content-Type: multipart/mixed; boundary=\"part-1\"\r\n");
  // Lines that hold commands vanish from the body, while %%exec%% leaves the program's output in
  // its place.
  EXPECT_EQ(Commands.Body, "Dear J\xC3\xBCrgen M\xC3\xBCller,\r\nrecorded\r\n");
  EXPECT_EQ(RecordedArgs(), "x|admin;;pw\nsecond\n") << "the subject is one argument and picks no account";
}

TEST_F(VariablesTest, TemplateTextsRunNothing) {
  const std::string Program = Recorder();
  struct Case {
    std::string Template;
  } Cases[] = {
      {"/etc/passwd"},
      {"../temp/args.log"},
      {"$$exec " + Program + " x$$\r\nBody %%exec " + Program + " y%%"},
  };
  for (const Case& C : Cases) {
    // Starts as true, so the false expected below must be set by LoadTemplate. A template that
    // names no file of the configuration folder is returned as the text itself.
    bool FromFile = true;
    const std::string Text = LoadTemplate(C.Template, FromFile);
    EXPECT_FALSE(FromFile) << C.Template;
    EXPECT_EQ(Text, C.Template);
    TTemplateCommands Commands;
    ApplyTemplateCommands(Conn, Text, FromFile, Commands);
  }
  EXPECT_FALSE(fs::exists(Server->TempDir() + "args.log"));
}

TEST_F(VariablesTest, TemplateHeaderValuesStayOnOneLine) {
  SetSubject("=?utf-8?B?" + std::string("SGkNCkJjYzogeEBleGFtcGxlLm9yZw==") + "?=");
  TTemplateCommands Commands;
  ApplyTemplateCommands(Conn, "$$setsubject Re: %%subject%%$$\r\n$$setheader X-S: %%subject%%$$", false,
                        Commands);
  // "Bcc:" stays part of the subject's value instead of starting a header line of its own, and the
  // same holds for $$setheader below.
  EXPECT_EQ(Commands.Subject, "Re: Hi  Bcc: x@example.org");
  EXPECT_EQ(Commands.ExtraHeaders, "X-S: Hi  Bcc: x@example.org\r\n");
}

// ---- generated messages ------------------------------------------------------------------

TEST_F(VariablesTest, TemplateMessagesReadByPython) {
  test::FixedTimeZone Zone(0);
  test::FakeClock Clock(test::SystemTime(2026, 12, 12, 10, 20, 30));
  WriteConfig("notice.txt",
              "$$setactualto %%sender_email%%$$\r\n"
              "$$setactualfrom Robot <auto@example.com>$$\r\n"
              "$$setsubject Re: %%subject%%$$\r\n"
              "$$setreplyto help@example.com$$\r\n"
              "$$setheader X-Auto: yes$$\r\n"
              "$$setheader Content-Transfer-Encoding: 8bit$$\r\n"
              "$$setmessageid <fixed@example.com>$$\r\n"
              "$$setcontenttype text/plain; charset=utf-8$$\r\n"
              "$$setsender <>$$\r\n"
              "Your message %%message-id%% arrived.\r\n");
  // The old envelope values make it visible that the call replaces both.
  std::string Out, Body, Sender = "old-sender", Recipient = "old-recipient";
  // The header goes to Out and the body to Body, without the blank line between them, which is
  // added when both are joined for Python.
  WriteTemplateMessage(Out, "notice.txt", Conn, "from@example.com", "to@example.com", "Plain", nullptr, false, Sender,
                       Recipient, &Body);
  const std::string Python = test::RunPython(
      "import sys, email\n"
      "from email.header import decode_header, make_header\n"
      "m = email.message_from_bytes(sys.stdin.buffer.read())\n"
      "for h in ('From', 'To', 'Subject', 'Reply-To', 'X-Auto', 'Message-Id', 'MIME-Version'):\n"
      "    print(h, '=', str(make_header(decode_header(m[h]))), len(m.get_all(h)))\n"
      "print(m.get_content_type(), m.get_content_charset(), m['Content-Transfer-Encoding'])\n"
      "print(repr(m.get_payload(decode=True).decode()))\n",
      Out + "\r\n" + Body);
  // The number after each value counts how often the header occurs; 1 shows that a command
  // replaces the caller's field and does not add a second one. "Re: Re:" is right, since the
  // message's own subject already begins with "Re: ".
  EXPECT_EQ(Python,
            "From = Robot <auto@example.com> 1\nTo = bounce@example.net 1\n"
            "Subject = Re: Re: \xC3\x9C" "ber die Sache 1\nReply-To = help@example.com 1\nX-Auto = yes 1\n"
            "Message-Id = <fixed@example.com> 1\nMIME-Version = 1.0 1\ntext/plain utf-8 8bit\n"
            "'Your message <abc.123@example.org> arrived.\\r\\n'\n");
  EXPECT_EQ(Sender, "<>");
  // The template has no $$setrecipient, so the envelope recipient follows the address from
  // $$setactualto.
  EXPECT_EQ(Recipient, "bounce@example.net");

  // Without commands: the caller's fields, a generated Message-Id, the
  // plain-text content lines; the envelope stays.
  Out.clear();
  Sender = "s";
  Recipient = "r";
  WriteTemplateMessage(Out, "Hello %%from_name%%", Conn, "from@example.com", "to@example.com", "Plain", nullptr,
                       false, Sender, Recipient, &Body);
  const std::string Plain = test::RunPython(
      "import sys, email\n"
      "m = email.message_from_bytes(sys.stdin.buffer.read())\n"
      "print(m['From'], m['To'], m['Subject'], m['Message-Id'] is not None, m.get_content_type())\n",
      Out + "\r\n" + Body);
  EXPECT_EQ(Plain, "from@example.com to@example.com Plain True text/plain\n");
  EXPECT_EQ(Sender + Recipient, "sr");
}

TEST_F(VariablesTest, TemplateMessagesFromTextsRunNothingAndReadNoFile) {
  const std::string Program = Recorder();
  WriteConfig("runs.txt", "$$exec " + Program + " file$$\r\nx");
  // A path outside the folder becomes the body itself. In a plain text the $$exec line is dropped
  // without running and %%exec%% stays readable. With NoPrograms even a file of the configuration
  // folder starts nothing.
  struct Case {
    std::string Template;
    bool NoPrograms;
    std::string Body;
  } Cases[] = {
      {"/etc/passwd", false, "/etc/passwd\r\n"},
      {"$$exec " + Program + " text$$\r\n%%exec " + Program + " text%%", false,
       "%%exec " + Program + " text%%\r\n"},
      {"runs.txt", true, "x\r\n"},
  };
  for (const Case& C : Cases) {
    std::string Out, Body, Sender, Recipient;
    WriteTemplateMessage(Out, C.Template, Conn, "a@example.com", "b@example.com", "S", nullptr, C.NoPrograms, Sender,
                         Recipient, &Body);
    EXPECT_EQ(Body, C.Body);
    EXPECT_NE(Out.find("Subject: S\r\n"), std::string::npos);
  }
  // Has to stand before the last call, which does run the recorder and creates the log.
  EXPECT_FALSE(fs::exists(Server->TempDir() + "args.log"));
  std::string Out, Sender, Recipient;
  WriteTemplateMessage(Out, "runs.txt", Conn, "a@example.com", "b@example.com", "S", nullptr, false, Sender,
                       Recipient, nullptr);
  EXPECT_EQ(RecordedArgs(), "file\n") << "a template file of the configuration folder may run programs";
}

}  // namespace
}  // namespace qz
