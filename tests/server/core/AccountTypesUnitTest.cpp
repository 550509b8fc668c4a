// The per-account-type routines on the server fixture: the header steps of a
// user delivery seen in the copy its CopyTo makes, the envelope store, the
// executable account's argument vector, time limit and path checks, the
// notification parts, the instant and text message senders, and the text
// routines behind them.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/ServerConfigUnit.h"
#include "base/ServerRuntimeUnit.h"
#include "platform/rtl/DateUtils.h"
#include "server/core/AccountTypesUnit.h"
#include "server/core/AntiSpamSettingsUnit.h"
#include "server/core/SMTPUnit.h"
#include "support/FakeTime.h"
#include "support/LocalServerTest.h"
#include "support/ServiceDemo.h"
#include "support/TestUtil.h"
#include "testsupport/FakeCoreServices.h"
#include "testsupport/ServerFixture.h"

namespace qz {
namespace {

namespace fs = std::filesystem;

// X-Mailer is there for the header edit to delete, and Message-Id and the rest let the encryption
// test check that the outer headers are carried over in order.
const std::string kMessage =
    "From: Sender <s@remote.test>\r\nTo: <u@local.test>\r\nSubject: Hello there\r\n"
    "Message-Id: <1@remote.test>\r\nX-Mailer: test\r\n\r\nbody line\r\n";

// Most user tests don't look into a mailbox: the account has a CopyTo address, and the fake
// records the file handed to the copy step. That file is the message after the header steps.
class AccountTypesTest : public test::LocalServerTest {
 protected:
  TSMTPConnection NewConn(const std::string& Message = kMessage) { return LocalConn(Message, "<u@local.test>"); }
  // NoMailbox and a copy target make the recorded copy the only result to look at. MailboxPath
  // still matters, since certificates and envelope copies live in that folder. Pass an empty
  // CopyTo for a test that wants no copies.
  static TAccountRecord User(const std::string& CopyTo = "copies@elsewhere.test") {
    TAccountRecord A;
    A.Set(AccountField::AccountType, atUser);
    A.Set(AccountField::Aliases, std::string("u"));
    A.Set(AccountField::User::MailboxPath, std::string("local.test/u"));
    A.Set(AccountField::User::NoMailbox, true);
    A.Set(AccountField::User::CopyTo, CopyTo);
    return A;
  }
  // The files left in the temporary folder but the incoming ones (and the
  // name share file).
  std::vector<std::string> TempLeftovers() const {
    std::vector<std::string> Out;
    // With an error code the iterator of an unreadable folder is simply the end, so the list comes
    // back empty and no exception is thrown.
    std::error_code E;
    for (const auto& F : fs::directory_iterator(Server.TempDir(), E))
      if (F.path().extension() != ".eml" && F.path().filename() != kNameShareFileName)
        Out.push_back(F.path().filename().string());
    return Out;
  }
  // Header values of a message as Python's email package reads them.
  static std::vector<std::string> PythonHeaders(const std::string& Bytes, const std::string& Name) {
    // get_all returns repeated headers too, so a test that compares with a list of one also proves
    // that the header was not added twice. An absent header and an empty value both give an empty
    // list.
    const std::string Out = test::RunPython(
        "import email, email.policy, sys\n"
        "m = email.message_from_bytes(sys.stdin.buffer.read(), policy=email.policy.default)\n"
        "for v in m.get_all('" + Name + "', []): print(str(v))\n",
        Bytes);
    return test::NonEmptyLines(Out);
  }
};

// ---- text routines -------------------------------------------------------------------

TEST(AccountTypesText, MapMessageFlagsMapsEachBitAndTheirUnion) {
  const int32_t Expected[10] = {0x8, 0x2, 0x400, 0x200, 0x2000, 0x4000, 0x8000, 0x10000, 0x20000, 0x40000};
  int32_t All = 0;
  for (int I = 0; I < 10; ++I) {
    SCOPED_TRACE(I);
    EXPECT_EQ(MapMessageFlags(1 << I), Expected[I]);
    All |= Expected[I];
  }
  // The ten results together are 0x7E60A, so no two bits may share or hide a target bit.
  EXPECT_EQ(MapMessageFlags(0x3FF), All);
  EXPECT_EQ(MapMessageFlags(0), 0);
}

TEST(AccountTypesText, SpamTagGoesOnlyFromTheStartOfTheSubject) {
  // The tag goes with the blank or line fold after it. Inside a reply's subject it stays, and a
  // subject that is only the tag becomes empty.
  const struct {
    const char* Subject;
    const char* Expected;
  } Cases[] = {
      {"[Spam] Cheap pills", "Cheap pills"},
      {"Re: [Spam] Cheap pills", "Re: [Spam] Cheap pills"},
      {"[Spam]", ""},
      {"[Spam]\r\n\tfolded", "folded"},
      {"Plain", "Plain"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Subject);
    EXPECT_EQ(StripSpamTag(C.Subject, "[Spam]"), C.Expected);
  }
}

TEST(AccountTypesText, SubjectPrefixIsRequiredRemovedAndTheRestCleaned) {
  std::string Rest;
  EXPECT_TRUE(StripSubjectPrefix("RUN: job 1", "RUN:", Rest));
  EXPECT_EQ(Rest, "job 1");
  // The line break in front and the control byte at the end are dropped, so the rest can't begin a
  // new header line when it is written as a subject.
  EXPECT_TRUE(StripSubjectPrefix("RUN:\r\nBcc: x@y\x01", "RUN:", Rest));
  EXPECT_EQ(Rest, "Bcc: x@y");
  EXPECT_TRUE(StripSubjectPrefix("RUN: caf\xC3\xA9", "RUN:", Rest));
  // Text outside ASCII comes back as an encoded word, ready to be put into a header.
  EXPECT_EQ(Rest.rfind("=?utf-8?Q?", 0), 0u) << Rest;
  // The prefix counts only at the very start. On a mismatch Rest is cleared, though the call
  // before left text in it.
  EXPECT_FALSE(StripSubjectPrefix("Re: RUN: job", "RUN:", Rest));
  EXPECT_EQ(Rest, "");
}

TEST(AccountTypesText, SMSRequestKeepsOrAddsTheMessageCountAsParseQsReadsIt) {
  // The number ends at the question mark. maxmsgs is taken from the address when present and is 1
  // otherwise, also when the address carries some other parameter such as flash.
  const struct {
    const char* Address;
    const char* Number;
    const char* MaxMsgs;
  } Cases[] = {
      {"<sms:+4912345@local.test>", "+4912345", "1"},
      {"<sms:+4912345?maxmsgs=3@local.test>", "+4912345", "3"},
      {"sms:555?flash=1@local.test", "555", "1"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Address);
    // The double blank and the line break must each become one blank, and the & must be encoded,
    // or parse_qs would end the text there.
    const std::string Request = BuildSMSRequest(C.Address, "Hi  there\r\nyou & me");
    ASSERT_FALSE(Request.empty());
    // parse_qs gives a list for each key, so a maxmsgs that was both kept and added would print
    // two values and fail.
    const std::vector<std::string> Q = test::NonEmptyLines(test::RunPython(
        "import sys, urllib.parse\n"
        "q = urllib.parse.parse_qs(sys.stdin.read(), keep_blank_values=True)\n"
        "print(q['data']); print(q['number']); print(q['maxmsgs'])\n",
        Request));
    ASSERT_EQ(Q.size(), 3u) << Request;
    EXPECT_EQ(Q[0], "['Hi there you & me']");
    EXPECT_EQ(Q[1], std::string("['") + C.Number + "']");
    EXPECT_EQ(Q[2], std::string("['") + C.MaxMsgs + "']");
  }
  // Text that is only white space leaves nothing to send, and the empty request says so.
  EXPECT_EQ(BuildSMSRequest("<sms:1@local.test>", " \r\n "), "");
}

// ---- the rewritten-copy rule ----------------------------------------------------------

TEST_F(AccountTypesTest, RewrittenCopyDeletesEachReplacedCopyAndRestoresTheName) {
  TSMTPConnection Conn = NewConn();
  const std::string Original = Conn.FileName;
  const std::string First = Server.TempFile("copy1.tmp", "one");
  const std::string Second = Server.TempFile("copy2.tmp", "two");
  {
    // The inner block sets the object's lifetime, because the restoring and deleting checked after
    // it happen in the destructor.
    TRewrittenCopy Copy(Conn);
    EXPECT_FALSE(Copy.HasCopy());
    Copy.Replace(First);
    EXPECT_TRUE(Copy.HasCopy());
    // A second replacement deletes the copy before it. Without that, an account with several
    // header steps would leave one temporary file for each step but the last.
    Copy.Replace(Second);
    EXPECT_FALSE(fs::exists(First));
    EXPECT_EQ(Conn.FileName, Second);
  }
  // At the end of the block the connection names the incoming file again, and the last copy is
  // gone. The original itself is never deleted or changed.
  EXPECT_EQ(Conn.FileName, Original);
  EXPECT_FALSE(fs::exists(Second));
  EXPECT_EQ(test::ReadFileBytes(Original), kMessage);
}

// ---- user accounts ---------------------------------------------------------------------

TEST_F(AccountTypesTest, UserStepsShowInTheCopyAndLeaveTheSourceAsItWas) {
  test::FakeCoreServices Fake({"ModifyMessageHeaders", "ExpandVariablesText"});
  TSMTPConnection Conn = NewConn();
  // The value is 2 | 20 = 22. The 5 held from bit 2 upward is the number that must appear as
  // X-Priority.
  SetRecipientAttribute(Conn, 0, raFlags, 2 | (5 << 2));
  // One edit for each line, told apart by the first character: 0 adds the header that follows, 1
  // deletes the header of that name.
  SetRecipientAttribute(Conn, 0, raHeaderEdits, std::string("0X-Rule: applied\r\n1X-Mailer"));
  TAccountRecord Account = User();
  Account.Set(AccountField::User::NoMailbox, false);
  Account.Set(AccountField::User::AddEnvelopeTo, true);
  const std::string Before = Conn.FileName;
  DeliverToUser(Conn, Account, "<u@local.test>", 0);
  ASSERT_EQ(Fake.CopyCalls().size(), 1u);
  // All steps have to show in this one file, since each works on the result of the step before it.
  const std::string Copy = Fake.CopyCalls()[0].File;
  EXPECT_EQ(PythonHeaders(Copy, "X-Priority"), std::vector<std::string>{"5"});
  EXPECT_EQ(PythonHeaders(Copy, "X-Rule"), std::vector<std::string>{"applied"});
  EXPECT_TRUE(PythonHeaders(Copy, "X-Mailer").empty());
  EXPECT_EQ(PythonHeaders(Copy, "X-Envelope-To"), std::vector<std::string>{"<u@local.test>"});
  EXPECT_EQ(Fake.CopyCalls()[0].Targets, "copies@elsewhere.test");
  EXPECT_EQ(Conn.FileName, Before);
  // The same connection serves the other recipients, so one account's priority, edits and envelope
  // header must not reach the incoming file.
  EXPECT_EQ(test::ReadFileBytes(Before), kMessage);
  EXPECT_TRUE(TempLeftovers().empty());
}

TEST_F(AccountTypesTest, AHeaderBlockTooLargeFailsTheDeliveryWithNothingCopied) {
  test::FakeCoreServices Fake;
  std::string Big;
  // 2100 header lines, numbered 0 to 2099, add 32,490 bytes in front of the usual headers.
  for (int I = 0; I < 2100; ++I) Big += "X-Line-" + std::to_string(I) + ": v\r\n";
  TSMTPConnection Conn = NewConn(Big + kMessage);
  SetRecipientAttribute(Conn, 0, raFlags, 2);
  TAccountRecord Account = User();
  EXPECT_FALSE(DeliverToUser(Conn, Account, "<u@local.test>", 0));
  // The failure must stop the delivery before the copy step, so a message whose headers could not
  // be rewritten is not passed on half done.
  EXPECT_TRUE(Fake.CopyCalls().empty());
  EXPECT_EQ(LogCount("header block is too large"), 1u);
  // The sender gets a failure notice.
  ASSERT_EQ(Fake.Deliveries().size(), 1u);
  const test::FakeCoreServices::TDelivery Notice = Fake.Deliveries()[0];
  EXPECT_EQ(Notice.Conn.Recipients, "<s@remote.test>;");
  // The notice has the empty envelope sender, which by SMTP custom keeps a notice that can't be
  // delivered from causing another one.
  EXPECT_EQ(Notice.Conn.MailFrom, "<>");
  EXPECT_NE(Notice.File.find("Subject: Delivery notification (failure)\r\n"), std::string::npos);
  // 5.3.4 is the permanent status for a message too big for the system. Only the first 2000
  // characters are printed on a failure.
  EXPECT_NE(Notice.File.find("Status: 5.3.4"), std::string::npos) << Notice.File.substr(0, 2000);
}

TEST_F(AccountTypesTest, SpamTagStripsOnlyForRecipientsOutsideTheAntispam) {
  ServerConfig.AntispamEnabled = true;
  ServerConfig.AntiSpamOptInMode = 1;
  AntiSpamSettings().TagSubject = true;
  AntiSpamSettings().SubjectTag = "[Spam]";
  // A recipient who has not opted in gets the subject without a leading tag and the sender gets an
  // auto-reply. One who has opted in keeps the tag, and the message counts as spam, so no reply
  // goes out. A tag after "Re:" stays in either case.
  const struct {
    const char* Subject;
    bool OptedIn;
    const char* Stored;
    bool AutoReply;
  } Cases[] = {
      {"[Spam] Cheap", false, "Cheap", true},
      {"Re: [Spam] Cheap", false, "Re: [Spam] Cheap", true},
      {"[Spam] Cheap", true, "[Spam] Cheap", false},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(std::string(C.Subject) + (C.OptedIn ? " opted in" : ""));
    test::FakeCoreServices Fake({"ExpandVariablesText"});
    if (C.OptedIn) Fake.SetOptedIn("u@local.test");
    const std::string Message = std::string("From: <s@remote.test>\r\nSubject: ") + C.Subject + "\r\n\r\nx\r\n";
    TSMTPConnection Conn = NewConn(Message);
    Conn.IsSpam = true;
    TAccountRecord Account = User();
    Account.Set(AccountField::User::NoMailbox, false);
    Account.Set(AccountField::User::ResponderFlags, uint8_t{1});
    DeliverToUser(Conn, Account, "<u@local.test>", 0);
    ASSERT_EQ(Fake.CopyCalls().size(), 1u);
    EXPECT_EQ(PythonHeaders(Fake.CopyCalls()[0].File, "Subject"), std::vector<std::string>{C.Stored});
    // The subject is changed in a copy only; a recipient who has opted in must still find the tag
    // in the shared file.
    EXPECT_EQ(test::ReadFileBytes(Conn.FileName), Message);
    size_t Replies = 0;
    // Adds 1 for each recorded call to the auto-reply routine; other calls add 0.
    for (const auto& Call : Fake.ServiceCalls()) Replies += Call.Routine == "SendAutoReply";
    EXPECT_EQ(Replies, C.AutoReply ? 1u : 0u);
  }
}

TEST_F(AccountTypesTest, ARosterContactIsNeverSpam) {
  ServerConfig.AntispamEnabled = true;
  AntiSpamSettings().RosterTrust = true;
  test::FakeCoreServices Fake({"ExpandVariablesText"});
  // The contact is matched by the envelope sender, in angle brackets.
  Fake.SetRosterContact("<s@remote.test>");
  TSMTPConnection Conn = NewConn();
  Conn.IsSpam = true;
  TAccountRecord Account = User();
  Account.Set(AccountField::User::NoMailbox, false);
  Account.Set(AccountField::User::ResponderFlags, uint8_t{2});
  DeliverToUser(Conn, Account, "<u@local.test>", 0);
  EXPECT_EQ(Fake.RosterCalls(), std::vector<std::string>{"<s@remote.test>"});
  size_t Replies = 0;
  for (const auto& Call : Fake.ServiceCalls()) Replies += Call.Routine == "SendAutoReply";
  // The connection is marked as spam, which held the reply back for the recipient who had opted
  // in. The single reply here shows that the roster entry overrides the mark.
  EXPECT_EQ(Replies, 1u);
}

TEST_F(AccountTypesTest, SMIMEEncryptedCopyDecryptsToTheMessageWithItsHeadersInFront) {
  const std::string Folder = Server.MailDir() + "local.test/u/";
  fs::create_directories(Folder);
  // Makes a self-signed certificate in the mailbox folder, where the delivery looks for cert.pem.
  // The key has no passphrase, so the decryption below can run without asking for one.
  const test::CommandResult Made = test::RunCommand(
      "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=u -days 2 -keyout " + test::ShellQuote(Folder + "key.pem") +
      " -out " + test::ShellQuote(Folder + "cert.pem") + " 2>&1");
  ASSERT_EQ(Made.ExitCode, 0) << Made.Output;
  test::FakeCoreServices Fake({"SMIMEEncryptFile"});
  TSMTPConnection Conn = NewConn();
  // The value 1 asks for the encryption of this recipient's copy.
  SetRecipientAttribute(Conn, 0, raFlags, 1);
  TAccountRecord Account = User();
  DeliverToUser(Conn, Account, "<u@local.test>", 0);
  ASSERT_EQ(Fake.CopyCalls().size(), 1u);
  const std::string Encrypted = Fake.CopyCalls()[0].File;
  // The original headers must stand at the very start and in their order, so the encrypted mail
  // can still be sorted and shown by sender and subject.
  EXPECT_EQ(Encrypted.rfind("From: Sender <s@remote.test>\r\nTo: <u@local.test>\r\nSubject: Hello there\r\n"
                             "Message-Id: <1@remote.test>\r\nX-Mailer: test\r\n",
                             0),
            0u)
      << Encrypted.substr(0, 300);
  EXPECT_NE(Encrypted.find("X-Mailer: test\r\n"), std::string::npos);
  // Written to the server's root and not to the temporary folder, whose contents are checked at
  // the end.
  test::WriteFileBytes(Server.Root() + "/enc.eml", Encrypted);
  const test::CommandResult Plain =
      test::RunCommand("openssl smime -decrypt -in " + test::ShellQuote(Server.Root() + "/enc.eml") + " -inkey " +
                       test::ShellQuote(Folder + "key.pem") + " 2>&1");
  ASSERT_EQ(Plain.ExitCode, 0) << Plain.Output;
  EXPECT_NE(Plain.Output.find("body line"), std::string::npos) << Plain.Output;
  // The subject is found again inside the decrypted content: the whole message was encrypted, not
  // only its body.
  EXPECT_NE(Plain.Output.find("Subject: Hello there"), std::string::npos);
  EXPECT_TRUE(TempLeftovers().empty());
}

TEST_F(AccountTypesTest, AFailedEncryptionKeepsTheMessageUnencrypted) {
  const std::string Folder = Server.MailDir() + "local.test/u/";
  fs::create_directories(Folder);
  // The file exists but can't be read as a certificate, so the encryption itself fails, which is a
  // different case from an account without one.
  test::WriteFileBytes(Folder + "cert.pem", "not a certificate");
  test::FakeCoreServices Fake({"SMIMEEncryptFile"});
  TSMTPConnection Conn = NewConn();
  SetRecipientAttribute(Conn, 0, raFlags, 1);
  TAccountRecord Account = User();
  DeliverToUser(Conn, Account, "<u@local.test>", 0);
  ASSERT_EQ(Fake.CopyCalls().size(), 1u);
  // The message is kept in plain form rather than lost, and the log line is the only sign of it.
  EXPECT_EQ(Fake.CopyCalls()[0].File, kMessage);
  EXPECT_EQ(LogCount("stored unencrypted"), 1u);
  EXPECT_TRUE(TempLeftovers().empty());
}

// ---- envelope copies -------------------------------------------------------------------

TEST_F(AccountTypesTest, EnvelopeCopyHoldsTheEnvelopeLinesThenTheMessage) {
  test::FakeCoreServices Fake;
  TSMTPConnection Conn = NewConn();
  TAccountRecord Account = User("");
  Account.Set(AccountField::User::StoreWithEnvelope, true);
  ASSERT_TRUE(StoreEnvelopeCopy(Conn, Account, "<u@local.test>"));
  std::vector<std::string> Stored;
  for (const auto& F : fs::directory_iterator(Server.MailDir() + "local.test/u/"))
    if (F.path().filename() != "size.dat") Stored.push_back(F.path());
  ASSERT_EQ(Stored.size(), 1u) << Stored[0] << " " << Stored.back();
  EXPECT_EQ(fs::path(Stored[0]).extension(), ".tmp");
  // The exact bytes: two envelope lines, then the message with no blank line between, so its own
  // headers follow straight on.
  EXPECT_EQ(test::ReadFileBytes(Stored[0]), "From: <s@remote.test>\r\nTo: <u@local.test>\r\n" + kMessage);
}

TEST_F(AccountTypesTest, AFailedEnvelopeAppendLeavesNothing) {
  test::FakeCoreServices Fake;
  TSMTPConnection Conn = NewConn();
  // With the source gone the message can't be appended after the envelope lines, and a file
  // holding only those two lines would look like a stored message.
  fs::remove(Conn.FileName);
  TAccountRecord Account = User("");
  EXPECT_FALSE(StoreEnvelopeCopy(Conn, Account, "<u@local.test>"));
  std::error_code E;
  // Counts every entry, so a leftover of any name fails the test. If the folder was never made,
  // the error code form gives 0 as well.
  EXPECT_EQ(std::distance(fs::directory_iterator(Server.MailDir() + "local.test/u/", E), fs::directory_iterator()),
            0);
}

// ---- executable accounts ----------------------------------------------------------------

class ExecutableAccountTest : public AccountTypesTest {
 protected:
  void SetUp() override {
    Dumper = Server.ConfigDir() + "dump.py";
    // The script writes to the path in its first argument and dumps only those after it, so each
    // test puts Out first in the parameters.
    test::WriteFileBytes(Dumper,
                         "#!/usr/bin/python3\nimport sys, json\n"
                         "json.dump(sys.argv[2:], open(sys.argv[1], 'w'))\n");
    fs::permissions(Dumper, fs::perms::owner_all);
    Out = Server.Root() + "/argv.json";
  }
  // ExecKind and SubjectPrefix stay at their defaults; the tests about them set their own values.
  TAccountRecord Exec(const std::string& Program, const std::string& Params) {
    TAccountRecord A;
    A.Set(AccountField::AccountType, atExecutable);
    A.Set(AccountField::Aliases, std::string("run"));
    A.Set(AccountField::Exec::ProgramPath, Program);
    A.Set(AccountField::Exec::ProgramParams, Params);
    return A;
  }
  // The arguments the dumper got; empty when it did not run.
  std::vector<std::string> DumpedArgs() const {
    // No output file means the program did not run. A run with no further arguments gives the same
    // empty list, so tests that must tell them apart check the file itself.
    if (!fs::exists(Out)) return {};
    std::vector<std::string> Args;
    // Each argument is printed as hex on its own line, so one that holds a line break stays one
    // entry. surrogateescape brings back bytes that are not valid UTF-8.
    for (const std::string& Hex : test::NonEmptyLines(
             test::RunCommand(std::string(test::Python3()) + " -c " +
                              test::ShellQuote("import json,sys\nfor a in json.load(open(sys.argv[1])): "
                                               "print(a.encode('utf-8', 'surrogateescape').hex())") +
                              " " + test::ShellQuote(Out))
                 .Output))
      Args.push_back(test::Unhex(Hex));
    return Args;
  }
  std::string Dumper, Out;
};

TEST_F(ExecutableAccountTest, EverySubjectReachesTheProgramAsOneExactArgument) {
  test::FakeCoreServices Fake({"ExpandVariablesText"});
  // Subjects with quotes, command substitution, a pipe, a variable-like text, backslashes and an
  // encoded line break. Each must arrive unchanged as the single argument between "first" and "two
  // words", so the parameter line can't be split, or variables expanded, again after the subject
  // is in place.
  const struct {
    const char* Header;
    const char* Argument;
  } Cases[] = {
      {"\"; touch x; \"", "\"; touch x; \""},
      {"$(touch x)", "$(touch x)"},
      {"`touch x`", "`touch x`"},
      {"a | touch x", "a | touch x"},
      {"%%exec touch x%%", "%%exec touch x%%"},
      {"it's \"quoted\" \\ back\\", "it's \"quoted\" \\ back\\"},
      {"=?utf-8?Q?one=0D=0Atwo?=", "one\r\ntwo"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Header);
    // Without this a round whose program did not start would read the output of the round before.
    fs::remove(Out);
    TSMTPConnection Conn = NewConn(std::string("From: <s@remote.test>\r\nSubject: ") + C.Header + "\r\n\r\nx\r\n");
    TAccountRecord Account = Exec("dump.py", Out + " first %%Subject%% \"two words\"");
    EXPECT_TRUE(ProcessExecutableAccount(Conn, Account, "<run@local.test>"));
    EXPECT_EQ(DumpedArgs(), (std::vector<std::string>{"first", C.Argument, "two words"}));
  }
  // A shell that acted on one of the subjects would create a file x, either in the configuration
  // folder or in the current one.
  EXPECT_FALSE(fs::exists(Server.ConfigDir() + "x"));
  EXPECT_FALSE(fs::exists("x"));
  EXPECT_EQ(LogCount("Success [0]"), std::size(Cases));
}

TEST_F(ExecutableAccountTest, AProgramPastItsTimeLimitIsEnded) {
  test::FakeCoreServices Fake({"ExpandVariablesText"});
  const std::string Sleeper = Server.ConfigDir() + "sleep.py";
  test::WriteFileBytes(Sleeper, "#!/usr/bin/python3\nimport time\ntime.sleep(60)\n");
  fs::permissions(Sleeper, fs::perms::owner_all);
  // The wait runs on this clock, so the limit passes without the test really waiting.
  test::FakeClock Clock(platform::kUnixEpochFileTime);
  TSMTPConnection Conn = NewConn();
  TAccountRecord Account = Exec("sleep.py", "");
  EXPECT_FALSE(ProcessExecutableAccount(Conn, Account, "<run@local.test>"));
  // 300000 milliseconds, which is five minutes: the time limit, measured from a clock that started
  // at 0.
  EXPECT_EQ(platform::GetTickCount64(), 300000u);
  EXPECT_EQ(LogCount("sleep.py Failure"), 1u);
}

TEST_F(ExecutableAccountTest, AProgramPathLongerThanAPathMayBeRunsNothing) {
  test::FakeCoreServices Fake({"ExpandVariablesText"});
  // The cut form of the long name is the dumper's own path.
  std::string Long = "dump.py";
  while ((std::string(ConfigPath) + Long).size() <= 255) Long += "x";
  ASSERT_EQ((std::string(ConfigPath) + Long).substr(0, 255).size(), 255u);
  // The loop stops at 256 characters and this keeps the first 255. The program asked for below has
  // 257, so only a path cut to 255 would find this file.
  const std::string Cut = (std::string(ConfigPath) + Long).substr(0, 255);
  // The copy keeps the execute permission, so the dumper would run and write Out if the path were
  // cut instead of refused.
  fs::copy_file(Dumper, Cut);
  TSMTPConnection Conn = NewConn();
  TAccountRecord Account = Exec(Long + "y", Out);
  EXPECT_FALSE(ProcessExecutableAccount(Conn, Account, "<run@local.test>"));
  EXPECT_FALSE(fs::exists(Out));
  EXPECT_EQ(LogCount("path too long"), 1u);
}

TEST_F(ExecutableAccountTest, SubjectPrefixDecidesAndIsRemoved) {
  // The prefix is compared with the decoded subject, so the encoded form also matches, and the
  // program gets the plain UTF-8 bytes. A prefix after "Re:" doesn't count.
  const struct {
    const char* Subject;
    bool Runs;
    const char* Seen;
  } Cases[] = {
      {"RUN: job 7", true, "job 7"},
      {"=?utf-8?Q?RUN:_caf=C3=A9?=", true, "caf\xC3\xA9"},
      {"Re: RUN: job 7", false, ""},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Subject);
    test::FakeCoreServices Fake({"ExpandVariablesText"});
    fs::remove(Out);
    TSMTPConnection Conn = NewConn(std::string("From: <s@remote.test>\r\nSubject: ") + C.Subject + "\r\n\r\nx\r\n");
    const std::string Source = test::ReadFileBytes(Conn.FileName);
    TAccountRecord Account = Exec("dump.py", Out + " %%Subject%%");
    Account.Set(AccountField::Exec::SubjectPrefix, std::string("RUN:"));
    Account.Set(AccountField::Exec::ExecForwardTo, std::string("fw@elsewhere.test"));
    // True in all three cases: a message without the prefix is skipped, not failed.
    EXPECT_TRUE(ProcessExecutableAccount(Conn, Account, "<run@local.test>"));
    if (C.Runs) {
      EXPECT_EQ(DumpedArgs(), std::vector<std::string>{C.Seen});
    } else {
      EXPECT_FALSE(fs::exists(Out));
    }
    // The prefix is taken off in a copy, which must be gone afterwards, and the incoming file
    // still has its full subject.
    EXPECT_EQ(test::ReadFileBytes(Conn.FileName), Source);
    EXPECT_TRUE(TempLeftovers().empty());
  }
}

TEST_F(ExecutableAccountTest, AnUnknownKindRunsNothingAndFails) {
  test::FakeCoreServices Fake;
  TSMTPConnection Conn = NewConn();
  TAccountRecord Account = Exec("dump.py", Out);
  Account.Set(AccountField::Exec::ExecKind, uint8_t{9});
  EXPECT_FALSE(ProcessExecutableAccount(Conn, Account, "<run@local.test>"));
  EXPECT_FALSE(fs::exists(Out));
  // The two blanks are part of the expected text; nothing stands between them, as no program was
  // started.
  EXPECT_EQ(LogCount("Executable  Failure"), 1u);
}

// ---- notification accounts ---------------------------------------------------------------

class NotificationAccountTest : public AccountTypesTest {
 protected:
  // Only the target is set. The tests turn on the parts they need, such as ShowBody, ShowSubject
  // or the templates.
  static TAccountRecord Notify() {
    TAccountRecord A;
    A.Set(AccountField::AccountType, atNotification);
    A.Set(AccountField::Aliases, std::string("note"));
    A.Set(AccountField::Notify::NotifyTo, std::string("pager@elsewhere.test"));
    return A;
  }
  struct TNotice {
    // A list, so that a second Subject header in a notice shows up instead of being hidden.
    std::vector<std::string> Subjects;
    std::string Body;
    std::string MailFrom, Recipients;
  };
  // Each notice handed on, as Python's email package reads it.
  static std::vector<TNotice> Notices(const test::FakeCoreServices& Fake) {
    std::vector<TNotice> Out;
    for (const auto& D : Fake.Deliveries()) {
      // The body is printed first and in hex. An empty one is printed as "-", because an empty
      // line would be dropped and the first subject would be taken for the body.
      const std::vector<std::string> Lines = test::NonEmptyLines(test::RunPython(
          "import email, email.policy, sys\n"
          "m = email.message_from_bytes(sys.stdin.buffer.read(), policy=email.policy.default)\n"
          "print(m.get_content().encode().hex() or '-')\n"
          "for v in m.get_all('Subject', []): print(str(v).encode().hex())\n",
          D.File));
      TNotice N;
      if (!Lines.empty()) N.Body = Lines[0] == "-" ? "" : test::Unhex(Lines[0]);
      for (size_t I = 1; I < Lines.size(); ++I) N.Subjects.push_back(test::Unhex(I < Lines.size() ? Lines[I] : ""));
      N.MailFrom = D.Conn.MailFrom;
      N.Recipients = D.Conn.Recipients;
      Out.push_back(N);
    }
    return Out;
  }
  static std::string Text(size_t Bytes) {
    std::string T;
    while (T.size() < Bytes) T += std::string(48, static_cast<char>('a' + (T.size() / 50) % 26)) + "\r\n";
    return T.substr(0, Bytes);
  }
};

TEST_F(NotificationAccountTest, BodyChunksAreNumberedAndStopAtMaxParts) {
  // With chunks of 100 bytes, 250 bytes need three notices, 1000 bytes would need ten but stop at
  // MaxParts, and 80 bytes fit in one.
  const struct {
    size_t TextBytes;
    size_t Notices;
  } Cases[] = {{250, 3}, {1000, 3}, {80, 1}};
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.TextBytes);
    test::FakeCoreServices Fake({"ExpandVariablesText"});
    TSMTPConnection Conn = NewConn("From: <s@remote.test>\r\nSubject: Hello\r\n\r\n" + Text(C.TextBytes));
    TAccountRecord Account = Notify();
    Account.Set(AccountField::Notify::ShowBody, true);
    Account.Set(AccountField::Notify::ChunkSize, int32_t{100});
    Account.Set(AccountField::Notify::MaxParts, uint8_t{3});
    EXPECT_TRUE(ProcessNotificationAccount(Conn, Account, "<note@local.test>"));
    const std::vector<TNotice> Got = Notices(Fake);
    ASSERT_EQ(Got.size(), C.Notices);
    std::string Joined;
    for (size_t K = 0; K < Got.size(); ++K) {
      // The total is the number of notices really sent, so the capped case also counts up to 3/3.
      // A single notice has no number.
      const std::string Number = " " + std::to_string(K + 1) + "/" + std::to_string(Got.size());
      EXPECT_EQ(Got[K].Subjects, std::vector<std::string>{C.Notices > 1 ? "Hello" + Number : "Hello"});
      EXPECT_EQ(Got[K].MailFrom, "<>");
      EXPECT_EQ(Got[K].Recipients, "<pager@elsewhere.test>;");
      Joined += Got[K].Body;
    }
    EXPECT_NE(Joined.find(std::string(48, 'a')), std::string::npos);
    if (C.TextBytes == 250) {
      EXPECT_NE(Joined.find(std::string(48, 'e')), std::string::npos);
    }
    if (C.TextBytes == 1000) {
      EXPECT_EQ(Joined.find(std::string(48, 'l')), std::string::npos);
    }
  }
}

TEST_F(NotificationAccountTest, AChunkSizeBelowOneSendsNoBodyText) {
  // Neither value could move forward through the text. The notice still goes out once with its
  // subject, and the body is left out.
  for (int32_t Chunk : {0, -1}) {
    SCOPED_TRACE(Chunk);
    test::FakeCoreServices Fake({"ExpandVariablesText"});
    TSMTPConnection Conn = NewConn();
    TAccountRecord Account = Notify();
    Account.Set(AccountField::Notify::ShowBody, true);
    Account.Set(AccountField::Notify::ShowSubject, true);
    Account.Set(AccountField::Notify::ChunkSize, Chunk);
    Account.Set(AccountField::Notify::MaxParts, uint8_t{5});
    EXPECT_TRUE(ProcessNotificationAccount(Conn, Account, "<note@local.test>"));
    const std::vector<TNotice> Got = Notices(Fake);
    ASSERT_EQ(Got.size(), 1u);
    EXPECT_EQ(Got[0].Body.find("body line"), std::string::npos);
  }
  // One log line for each of the two values.
  EXPECT_EQ(LogCount("chunk size below 1"), 2u);
}

TEST_F(NotificationAccountTest, SubjectOnlyPutsTheTextInOneSubjectLine) {
  test::FakeCoreServices Fake({"ExpandVariablesText"});
  TSMTPConnection Conn =
      NewConn("From: Sender <s@remote.test>\r\nSubject: =?utf-8?Q?one=0D=0ABcc:_x@y.test?=\r\n\r\nbody\r\n");
  TAccountRecord Account = Notify();
  Account.Set(AccountField::Notify::SubjectOnly, true);
  Account.Set(AccountField::Notify::ShowFrom, true);
  Account.Set(AccountField::Notify::ShowSubject, true);
  EXPECT_TRUE(ProcessNotificationAccount(Conn, Account, "<note@local.test>"));
  const std::vector<TNotice> Got = Notices(Fake);
  ASSERT_EQ(Got.size(), 1u);
  // The encoded line break turns into two blanks, so the Bcc text stays inside the one subject.
  // Sender and subject are joined behind their labels.
  EXPECT_EQ(Got[0].Subjects, std::vector<std::string>{"F: <s@remote.test> S: one  Bcc: x@y.test"});
  ASSERT_EQ(Fake.Deliveries().size(), 1u);
  const std::string File = Fake.Deliveries()[0].File;
  // Looks at the raw bytes, because the parsed view above lists only the Subject headers and would
  // not show an extra Bcc line.
  EXPECT_EQ(File.find("\r\nBcc:"), std::string::npos) << File;
}

TEST_F(NotificationAccountTest, TemplatesAndSenderModesShapeTheNotice) {
  // The mode changes the envelope sender only: 0 leaves it empty, 1 takes the sender of the
  // message, and 2 takes the address out of SenderTemplate without its display name.
  const struct {
    uint8_t SenderMode;
    const char* MailFrom;
  } Cases[] = {{0, "<>"}, {1, "<s@remote.test>"}, {2, "<alerts@local.test>"}};
  for (const auto& C : Cases) {
    SCOPED_TRACE(static_cast<int>(C.SenderMode));
    test::FakeCoreServices Fake({"ExpandVariablesText"});
    // Written with bare line feeds, to show that the notice turns them into CRLF.
    test::WriteFileBytes(Server.ConfigDir() + "notice.txt", "line one\nline two\n");
    TSMTPConnection Conn = NewConn();
    TAccountRecord Account = Notify();
    Account.Set(AccountField::Notify::NotifySenderMode, C.SenderMode);
    Account.Set(AccountField::Notify::SenderTemplate, std::string("Alerts <alerts@local.test>"));
    Account.Set(AccountField::Notify::SubjectTemplate, std::string("About: %%Subject%%"));
    Account.Set(AccountField::Notify::TextTemplate, std::string("Note for %%Subject%%"));
    Account.Set(AccountField::Notify::TextFile, std::string("notice.txt"));
    EXPECT_TRUE(ProcessNotificationAccount(Conn, Account, "<note@local.test>"));
    const std::vector<TNotice> Got = Notices(Fake);
    ASSERT_EQ(Got.size(), 1u);
    EXPECT_EQ(Got[0].MailFrom, C.MailFrom);
    EXPECT_EQ(Got[0].Subjects, std::vector<std::string>{"About: Hello there"});
    // The expanded text template comes first and the text file follows.
    EXPECT_EQ(Got[0].Body.rfind("Note for Hello there\r\nline one\r\nline two\r\n", 0), 0u) << Got[0].Body;
    EXPECT_NE(Fake.Deliveries()[0].File.find("From: Alerts <alerts@local.test>\r\n"), std::string::npos);
  }
}

TEST_F(NotificationAccountTest, TheConditionDecidesWithNotifyOnMatch) {
  // A notice goes out when Match equals OnMatch, so with NotifyOnMatch off the condition works the
  // other way round.
  const struct {
    bool Match, OnMatch, Notified;
  } Cases[] = {{true, true, true}, {false, true, false}, {true, false, false}, {false, false, true}};
  for (const auto& C : Cases) {
    SCOPED_TRACE(std::to_string(C.Match) + std::to_string(C.OnMatch));
    test::FakeCoreServices Fake({"ExpandVariablesText"});
    Fake.SetSlotResult("MatchStoredCondition", C.Match);
    TSMTPConnection Conn = NewConn();
    TAccountRecord Account = Notify();
    Account.Set(AccountField::Notify::ConditionMode, uint8_t{2});
    Account.Set(AccountField::Notify::NotifyOnMatch, C.OnMatch);
    Account.Set(AccountField::Notify::ConditionField, uint8_t{2});
    Account.Set(AccountField::Notify::ConditionFlags, uint8_t{4});
    Account.Set(AccountField::Notify::ConditionValue, std::string("Hello"));
    // True also when the condition holds the notice back.
    EXPECT_TRUE(ProcessNotificationAccount(Conn, Account, "<note@local.test>"));
    EXPECT_EQ(Fake.Deliveries().size(), C.Notified ? 1u : 0u);
    ASSERT_FALSE(Fake.ServiceCalls().empty());
    // The condition gets the message file, the field, the flags and the value, in that order, with
    // the numbers as text.
    EXPECT_EQ(Fake.ServiceCalls()[0].Args, (std::vector<std::string>{Conn.FileName, "2", "4", "Hello"}));
  }
  // A condition file that exists decides instead of the stored condition.
  test::FakeCoreServices Fake({"ExpandVariablesText"});
  Fake.SetSlotResult("MatchFilterFile", true);
  test::WriteFileBytes(Server.ConfigDir() + "cond.xml", "x");
  TSMTPConnection Conn = NewConn();
  TAccountRecord Account = Notify();
  Account.Set(AccountField::Notify::ConditionMode, uint8_t{2});
  Account.Set(AccountField::Notify::NotifyOnMatch, true);
  Account.Set(AccountField::Notify::ConditionFile, std::string("cond.xml"));
  EXPECT_TRUE(ProcessNotificationAccount(Conn, Account, "<note@local.test>"));
  ASSERT_FALSE(Fake.ServiceCalls().empty());
  // The file matcher is the first routine called, and the relative name was resolved against the
  // configuration folder.
  EXPECT_EQ(Fake.ServiceCalls()[0].Routine, "MatchFilterFile");
  EXPECT_EQ(Fake.ServiceCalls()[0].Args[1], Server.ConfigDir() + "cond.xml");
  EXPECT_EQ(Fake.Deliveries().size(), 1u);
}

// ---- instant messages ------------------------------------------------------------------

TEST_F(AccountTypesTest, AnInstantMessageCarriesOneSubjectAndOneFromLine) {
  test::FakeCoreServices Fake;
  ServerConfig.InstantMessageGateway = "gw.test";
  TSMTPConnection Conn =
      NewConn("From: <s@remote.test>\r\nSubject: =?utf-8?Q?hi=0D=0AFrom:_boss@local.test?=\r\n\r\nthe body\r\n");
  // Of the two recipients only the one with the xmpp: form is sent an instant message, so exactly
  // one call is expected below.
  SendAsInstantMessage(Conn, "<xmpp:u@local.test>;<other@local.test>", "", false);
  std::vector<std::vector<std::string>> Calls;
  for (const auto& Call : Fake.ServiceCalls())
    if (Call.Routine == "SendIMMessage") Calls.push_back(Call.Args);
  ASSERT_EQ(Calls.size(), 1u);
  EXPECT_EQ(Calls[0][0], "<s%remote.test@gw.test>");
  EXPECT_EQ(Calls[0][1], "<xmpp:u@local.test>");
  EXPECT_EQ(Calls[0][3], "\r\nSubject: hi  From: boss@local.test\r\nFrom: <s%remote.test@gw.test>\r\n\r\nthe body\r\n");
  EXPECT_TRUE(fs::exists(Conn.FileName));
  ServerConfig.IMDeliveryOff = true;
  SendAsInstantMessage(Conn, "<xmpp:u@local.test>", "", true);
  // Still the one call from before: with IMDeliveryOff set, nothing is sent.
  EXPECT_EQ(Fake.ServiceCalls().size(), 1u);
}

TEST_F(NotificationAccountTest, ANoticeSentAsAnInstantMessageForgesNoFromLine) {
  // SendAsInstantMessage is named so that its own code runs and the text it builds can be read
  // from the SendIMMessage call.
  test::FakeCoreServices Fake({"ExpandVariablesText", "SendAsInstantMessage"});
  TSMTPConnection Conn =
      NewConn("From: <s@remote.test>\r\nSubject: =?utf-8?Q?hi=0D=0AFrom:_boss@local.test?=\r\n\r\nbody\r\n");
  TAccountRecord Account = Notify();
  Account.Set(AccountField::Notify::SendAsIM, true);
  Account.Set(AccountField::Notify::ShowSubject, true);
  EXPECT_TRUE(ProcessNotificationAccount(Conn, Account, "<note@local.test>"));
  std::vector<std::string> Texts;
  for (const auto& Call : Fake.ServiceCalls())
    if (Call.Routine == "SendIMMessage") Texts.push_back(Call.Args[3]);
  ASSERT_EQ(Texts.size(), 1u);
  size_t FromLines = 0;
  // Moving Pos on by one after each find keeps the search from returning the same place forever.
  for (size_t Pos = 0; (Pos = Texts[0].find("\r\nFrom: ", Pos)) != std::string::npos; ++Pos) ++FromLines;
  EXPECT_EQ(FromLines, 1u) << Texts[0];
  // With SendAsIM the notice replaces the mail, so no delivery may be recorded.
  EXPECT_TRUE(Fake.Deliveries().empty());
}

// ---- text messages through the control service -----------------------------------------

// The control service of testsupport/servicedemo, which logs each request.
class SMSServiceTest : public AccountTypesTest {
 protected:
  // If the service can't be opened, the failed ASSERT here keeps the test body from running.
  void SetUp() override { ASSERT_TRUE(FServices.Open({"TulvoControl"})); }
  // The requests the service logged, as parse_qs reads each: data, number,
  // maxmsgs.
  std::vector<std::string> Requests() const {
    const std::string Log = Server.Root() + "/servicedemo/TulvoControl.log";
    if (!fs::exists(Log)) return {};
    // Undoes the escapes of the log. %25 must come last: the logged text "%250D" stands for a
    // literal "%0D", and replacing %25 first would turn it into a line break.
    return test::NonEmptyLines(test::RunPython(
        "import sys, urllib.parse\n"
        "for line in open(sys.stdin.read()).read().splitlines():\n"
        "    if ' SMSHTTP|' not in line: continue\n"
        "    field = line.split(' SMSHTTP|', 1)[1].split('|')[0]\n"
        "    field = field.replace('%0D', '\\r').replace('%0A', '\\n').replace('%25', '%')\n"
        "    q = urllib.parse.parse_qs(field, keep_blank_values=True)\n"
        "    print(q['data'], q['number'], q['maxmsgs'])\n",
        Log));
  }

  // A member, so the service stays open for the whole test.
  test::TServiceDemo FServices;
};

TEST_F(SMSServiceTest, TheRequestCarriesTheTextTheNumberAndTheMessageCount) {
  ServerConfig.SMSDeliveryOn = true;
  TSMTPConnection Conn = NewConn("From: <s@remote.test>\r\nSubject: Hi & bye\r\n\r\nline one\r\nline  two\r\n");
  SendAsSMS(Conn, "<sms:+4912345?maxmsgs=2@local.test>");
  SendAsSMS(Conn, "<sms:555@local.test>");
  ServerConfig.SMSDeliveryOn = false;
  // Sent with the switch off, so 777 must be missing from the requests below.
  SendAsSMS(Conn, "<sms:777@local.test>");
  // The text is the subject followed by the body with white space drawn together. The first
  // address brings its own count of 2, and the second gets 1.
  EXPECT_EQ(Requests(), (std::vector<std::string>{"['Hi & bye line one line two'] ['+4912345'] ['2']",
                                                  "['Hi & bye line one line two'] ['555'] ['1']"}));
}

}  // namespace
}  // namespace qz
