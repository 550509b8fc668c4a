/*
 * Tests the small record files kept beside a mailbox: access times, daily send counts, the mailbox
 * size and the quota warning flag. Most tests build a fixture with two domains, run server calls
 * on an account record, then read the files back, partly through Python so that the byte layout is
 * checked by a second reader. State carries over between calls within a test, so the order of
 * steps and clock changes matters. Several tests list the files below the fixture's root instead
 * of probing one path, which also catches a file written in the wrong place.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/AddressCheckUnit.h"
#include "base/MailboxSizeUnit.h"
#include "base/StructureUnit.h"
#include "platform/rtl/DateUtils.h"
#include "server/core/DomainUnit.h"
#include "server/core/FlagFileUnit.h"
#include "server/core/MailboxUnit.h"
#include "support/FakeTime.h"
#include "support/TestUtil.h"
#include "testsupport/FakeCoreServices.h"
#include "testsupport/ServerFixture.h"

namespace qz {
namespace {

namespace fs = std::filesystem;

// Every file below Root, by path relative to it.
std::set<std::string> FilesBelow(const std::string& Root) {
  // Folders are left out, so a test that compares this set does not notice an empty folder; those
  // need their own exists check. A missing Root throws.
  std::set<std::string> Files;
  for (const auto& E : fs::recursive_directory_iterator(Root))
    if (E.is_regular_file()) Files.insert(fs::relative(E.path(), Root).string());
  return Files;
}

// The files named Name below Root, by path relative to it.
std::set<std::string> FilesNamed(const std::string& Root, const std::string& Name) {
  // The whole file name has to match, at any depth, so a stray copy in an unexpected folder turns
  // up in the result.
  std::set<std::string> Found;
  for (const std::string& F : FilesBelow(Root))
    if (fs::path(F).filename() == Name) Found.insert(F);
  return Found;
}

// Builds the content of a domain.cfg. The bytes are scrambled in place after the limit is set, and
// the string is made with an explicit length because the record may contain zero bytes.
std::string DomainCfgWithUserLimit(int32_t LimitKB) {
  TDomainConfig Config;
  Config.SetUserMailboxLimitKB(LimitKB);
  XorScramble(Config.Bytes, kDomainConfigSize, 0);
  return std::string(reinterpret_cast<const char*>(Config.Bytes), kDomainConfigSize);
}

// Only example.com sets a limit for its users, 2 kB, and it has no effect until a test turns on
// DomainSizeLimits. The subdomain file is passed in either way; the parameter decides whether the
// mapping is switched on.
test::TServerLayout Layout(bool SubdomainMapping = false) {
  test::TServerLayout L;
  L.Domains = {{"Example.com", {{"domain.cfg", DomainCfgWithUserLimit(2)}}}, {"example.org", {}}};
  L.ConfigFiles = {{"subdomains.dat", "*.example.com=example.com\r\n"}};
  L.SubdomainMapping = SubdomainMapping;
  return L;
}

// Makes a user without a mailbox limit of its own. With an empty MailboxPath, the first name in
// Aliases decides which folder the send counts go to.
TAccountRecord User(const std::string& MailboxPath, const std::string& Aliases = "bob") {
  TAccountRecord A;
  A.Set(AccountField::AccountType, atUser);
  A.Set(AccountField::Aliases, Aliases);
  A.Set(AccountField::User::MailboxPath, MailboxPath);
  return A;
}

// Python's struct module as the reader of the record files: dates as ISO
// date-times counted from 1899-12-30, short strings as their text.
const char* const kDecodeAccess =
    "import struct, sys, datetime\n"
    "d = sys.stdin.buffer.read()\n"
    "assert len(d) == 160, len(d)\n"
    "f = struct.unpack('<ddd64sd64s', d)\n"
    "t = lambda x: (datetime.datetime(1899, 12, 30) + datetime.timedelta(days=x)).isoformat(timespec='seconds')\n"
    "s = lambda b: b[1:1 + b[0]].decode('latin-1')\n"
    "print(t(f[0]), t(f[1]), t(f[2]), s(f[3]), t(f[4]), s(f[5]), sep='|', end='')\n";
// The format is little-endian without padding: an 8-byte day and two 4-byte integers, 16 bytes in
// all. The assert makes a file of another length fail instead of being half decoded.
const char* const kDecodeLimits =
    "import struct, sys, datetime\n"
    "d = sys.stdin.buffer.read()\n"
    "assert len(d) == 16, len(d)\n"
    "day, count, kb = struct.unpack('<dii', d)\n"
    "print((datetime.datetime(1899, 12, 30) + datetime.timedelta(days=day)).isoformat(), count, kb, end='')\n";

// The expected length of 160 is three 8-byte times, a 64-byte string, one more time and another
// 64-byte string. Each string starts with a length byte, which leaves 63 for text.
std::string DecodeAccess(const std::string& File) { return test::RunPython(kDecodeAccess, test::ReadFileBytes(File)); }
std::string DecodeLimits(const std::string& File) { return test::RunPython(kDecodeLimits, test::ReadFileBytes(File)); }

// The fake clock at a local time (the zone is UTC for these tests).
struct TClockAt {
  // Declared before Clock, so the zone is in place before a clock is set and is removed after it.
  test::FixedTimeZone Zone{0};
  std::optional<test::FakeClock> Clock;
  // Replacing the optional's value destroys the previous fake clock before the new one is built,
  // so two are not active at once.
  void Set(int Y, int M, int D, int H, int N, int S) { Clock.emplace(test::SystemTime(Y, M, D, H, N, S)); }
};

TEST(MailboxRecords, AccessTimesAsStructReadsThem) {
  test::TServerFixture Server(Layout());
  const std::string Box = Server.MailDir() + "example.com/bob/";
  fs::create_directories(Box);
  const TAccountRecord Bob = User("example.com\\bob\\");
  TClockAt Now;

  Now.Set(2026, 3, 1, 8, 0, 0);
  // A send stamps the first field only; its text is not stored.
  RecordAccountAccess(Bob, akSent, "ignored");
  // A time that was never stamped is stored as 0, which decodes to day zero, 1899-12-30.
  EXPECT_EQ(DecodeAccess(Box + "useraccess.dat"),
            "2026-03-01T08:00:00|1899-12-30T00:00:00|1899-12-30T00:00:00||1899-12-30T00:00:00|");
  Now.Set(2026, 3, 1, 9, 30, 15);
  RecordAccountAccess(Bob, akReceived, "");
  Now.Set(2026, 3, 2, 10, 0, 0);
  RecordAccountAccess(Bob, akAccess, "10.0.0.5");
  EXPECT_EQ(DecodeAccess(Box + "useraccess.dat"),
            "2026-03-01T08:00:00|2026-03-01T09:30:15|2026-03-02T10:00:00|10.0.0.5|1899-12-30T00:00:00|");
  // A login without a text keeps the address of the last access and copies it.
  Now.Set(2026, 3, 2, 11, 0, 0);
  // A login also counts as an access: it moves the third time as well as the login time.
  RecordAccountAccess(Bob, akLogin, "");
  EXPECT_EQ(DecodeAccess(Box + "useraccess.dat"),
            "2026-03-01T08:00:00|2026-03-01T09:30:15|2026-03-02T11:00:00|10.0.0.5|2026-03-02T11:00:00|10.0.0.5");
  // A long text is cut to 63 characters; the login fields stay.
  Now.Set(2026, 3, 3, 12, 0, 0);
  // Of the 70 characters 63 remain, because the 64-byte field spends one byte on the length. An
  // access leaves the login time and address as they were.
  RecordAccountAccess(Bob, akAccess, std::string(70, 'h'));
  EXPECT_EQ(DecodeAccess(Box + "useraccess.dat"), "2026-03-01T08:00:00|2026-03-01T09:30:15|2026-03-03T12:00:00|" +
                                                      std::string(63, 'h') + "|2026-03-02T11:00:00|10.0.0.5");
}

TEST(MailboxRecords, DamagedAccessFileIsRewrittenWhole) {
  test::TServerFixture Server(Layout());
  const std::string Box = Server.MailDir() + "example.com/bob/";
  // The comma operator creates the folder before the file is written. At 200 bytes the file is
  // longer than a record, so the rewrite has to shorten it as well as replace a field.
  test::WriteFileBytes((fs::create_directories(Box), Box + "useraccess.dat"), std::string(200, '\xff'));
  TClockAt Now;
  Now.Set(2026, 3, 1, 8, 0, 0);
  RecordAccountAccess(User("example.com/bob"), akSent, "");
  const std::string Bytes = test::ReadFileBytes(Box + "useraccess.dat");
  ASSERT_EQ(Bytes.size(), 160u);
  // The first 8 bytes are the time just stamped; the other 160 - 8 = 152 come from the old
  // content, even though it was not a valid record.
  EXPECT_EQ(Bytes.substr(8), std::string(152, '\xff')) << "fields other than LastSent are kept";
}

TEST(MailboxRecords, LoginRegistersPopBeforeSmtpOnlyWithBothSettings) {
  const struct {
    bool On, Login;
    uint8_t Kind;
    bool Registered;
  } Cases[] = {
      {true, true, akLogin, true},
      {true, false, akLogin, false},
      {false, true, akLogin, false},
      {true, true, akAccess, false},
  };
  // A fresh fixture for each row keeps the settings and the mailbox of one row out of the next.
  for (const auto& C : Cases) {
    test::TServerFixture Server(Layout());
    fs::create_directories(Server.MailDir() + "example.com/bob/");
    Server.Config()->POPBeforeSMTPOn = C.On;
    Server.Config()->POPBeforeSMTPLogin = C.Login;
    RecordAccountAccess(User("example.com/bob/"), C.Kind, "192.0.2.7");
    // Turned on for the lookup in every row, so that the rows differ only in the settings that
    // held during the access.
    Server.Config()->POPBeforeSMTPOn = true;
    EXPECT_EQ(CheckPopBeforeSmtp("192.0.2.7", false), C.Registered) << C.On << C.Login << " kind " << int(C.Kind);
  }
}

// Unlike the send counts, which fall back to the alias's folder, access times are dropped when the
// account has no mailbox path.
TEST(MailboxRecords, UserWithoutMailboxPathGetsNoAccessFile) {
  test::TServerFixture Server(Layout());
  for (uint8_t Kind : {akSent, akReceived, akAccess, akLogin}) RecordAccountAccess(User(""), Kind, "10.0.0.1");
  EXPECT_EQ(FilesNamed(Server.Root(), "useraccess.dat"), std::set<std::string>());
}

TEST(MailboxRecords, SendCountsPerAccountAndDomainAsStructReadsThem) {
  test::TServerFixture Server(Layout());
  Server.Config()->DomainSendLimits = true;
  const std::string Box = Server.MailDir() + "example.com/bob/";
  const std::string DomainFolder = Server.MailDir() + "example.com/";
  const TAccountRecord Bob = User("example.com\\bob\\");
  TClockAt Now;

  Now.Set(2026, 3, 1, 8, 0, 0);
  // The domain is given in mixed case and still counts in the lower-case folder.
  CountSentMessage(Bob, "Example.COM", 2, 3000);  // 6000 bytes: 5 kB
  // The last second of the day still adds to the same record: 2 + 1 messages, while 100 bytes do
  // not complete another kB.
  Now.Set(2026, 3, 1, 23, 59, 59);
  CountSentMessage(Bob, "example.com", 1, 100);
  EXPECT_EQ(DecodeLimits(Box + "limits.dat"), "2026-03-01T00:00:00 3 5");
  EXPECT_EQ(DecodeLimits(DomainFolder + "limits.dat"), "2026-03-01T00:00:00 3 5");

  // The first message of a new day starts the counts again.
  Now.Set(2026, 3, 2, 0, 0, 1);
  CountSentMessage(Bob, "example.com", 1, 4096);
  EXPECT_EQ(DecodeLimits(Box + "limits.dat"), "2026-03-02T00:00:00 1 4");
  EXPECT_EQ(DecodeLimits(DomainFolder + "limits.dat"), "2026-03-02T00:00:00 1 4");

  // 100 x 25 MiB is counted in 64 bits; the sums stop at the 32-bit maximum.
  CountSentMessage(Bob, "", 100, 25 * 1024 * 1024);
  // 100 x 26214400 bytes is 2621440000, more than a signed 32-bit integer holds, and makes 2560000
  // kB. Added to the 4 kB and 1 message already there, this gives 2560004 and 101.
  EXPECT_EQ(DecodeLimits(Box + "limits.dat"), "2026-03-02T00:00:00 101 2560004");
  // The record carries today's date, because a record of another day would be started again
  // instead of being added to. Both numbers are close enough to the maximum for the next call to
  // pass it.
  WriteLimits(Box, {platform::Date(), INT_MAX - 1, INT_MAX - 10});
  CountSentMessage(Bob, "", 5, INT_MAX);
  EXPECT_EQ(DecodeLimits(Box + "limits.dat"), "2026-03-02T00:00:00 2147483647 2147483647");
  EXPECT_EQ(DecodeLimits(DomainFolder + "limits.dat"), "2026-03-02T00:00:00 1 4") << "no domain given";

  TSendLimits Read;
  ASSERT_TRUE(ReadLimits(DomainFolder, Read));
  EXPECT_EQ(Read.Day, platform::Date());
  EXPECT_EQ(Read.MessageCount, 1);
  EXPECT_EQ(Read.SizeKB, 4);
  // Read still holds the counts of example.com, so the zero below shows that a failed read clears
  // the result.
  EXPECT_FALSE(ReadLimits(Server.MailDir() + "example.org/", Read));
  EXPECT_EQ(Read.MessageCount, 0);
}

// Domain is the sender's domain: only a local one is counted, in the folder
// of the domain it maps to, and no name ever makes a folder of its own.
TEST(MailboxRecords, DomainCountsOnlyForLocalDomains) {
  // Each row expects the account's own file, since the account is counted whatever the domain is;
  // the domain only decides whether a second file appears.
  const struct {
    std::string Domain;
    std::set<std::string> LimitFiles;  // below the fixture's root
  } Cases[] = {
      {"example.org", {"Server/mail/example.com/bob/limits.dat", "Server/mail/example.org/limits.dat"}},
      {"x1.example.com", {"Server/mail/example.com/bob/limits.dat", "Server/mail/example.com/limits.dat"}},
      {"remote.net", {"Server/mail/example.com/bob/limits.dat"}},
      {"../../x", {"Server/mail/example.com/bob/limits.dat"}},
      {"..", {"Server/mail/example.com/bob/limits.dat"}},
      {"example.com/../..", {"Server/mail/example.com/bob/limits.dat"}},
      {"[127.0.0.1]", {"Server/mail/example.com/bob/limits.dat"}},
  };
  for (const auto& C : Cases) {
    // Mapping is on so that x1.example.com resolves to example.com through the wildcard entry.
    test::TServerFixture Server(Layout(true));
    Server.Config()->DomainSendLimits = true;
    CountSentMessage(User("example.com/bob"), C.Domain, 1, 10);
    EXPECT_EQ(FilesNamed(Server.Root(), "limits.dat"), C.LimitFiles) << C.Domain;
  }
  // A user without a mailbox path counts in its alias's folder at the local
  // domain; a domain that is not local (unsafe, remote) names no folder: the
  // alias's folder at the primary domain counts.
  test::TServerFixture Server(Layout());
  Server.Config()->DomainSendLimits = true;
  // Of the two aliases the first, Ann, names the folder, with its capital letter kept.
  CountSentMessage(User("", "Ann;anna"), "example.org", 1, 10);
  CountSentMessage(User("", "Ann;anna"), "../../x", 1, 10);
  CountSentMessage(User("", "Ann;anna"), "remote.net", 1, 10);
  EXPECT_EQ(FilesNamed(Server.Root(), "limits.dat"),
            (std::set<std::string>{"Server/mail/example.org/Ann/limits.dat", "Server/mail/example.org/limits.dat",
                                   "Server/mail/example.com/Ann/limits.dat"}));
  TSendLimits Read;
  // The list of files cannot tell one count from two; the 2 shows that both the unsafe and the
  // remote domain ended up in this folder.
  ASSERT_TRUE(ReadLimits(Server.MailDir() + "example.com/Ann/", Read));
  EXPECT_EQ(Read.MessageCount, 2);
}

TEST(MailboxRecords, LimitsFoldersAreMadeOnlyBelowTheMailRoot) {
  test::TServerFixture Server(Layout());
  test::TempDir Outside;
  const std::string Mail = Server.MailDir();
  const struct {
    std::string Folder;
    bool Written;
  } Cases[] = {
      {Mail + "example.com/new/deep/", true},
      {Mail + "example.com/", true},
      {"", false},
      {"mail/example.com/", false},
      {Mail + "../escape/", false},
      {Mail + "a/../../b/", false},
      {Mail + "a//b/", false},
      {Mail + "a\x01/", false},
      {Outside.Path() + "/sub/", false},
  };
  for (const auto& C : Cases) {
    // Day 45000 counted from 1899-12-30 is 2023-03-15, the date the decoder has to print.
    WriteLimits(C.Folder, {45000, 1, 2});
    TSendLimits Read;
    // A refused write reports nothing, so reading the same folder back is how the row learns
    // whether a file was made.
    EXPECT_EQ(ReadLimits(C.Folder, Read), C.Written) << C.Folder;
    if (C.Written) {
      EXPECT_EQ(DecodeLimits(C.Folder + "limits.dat"), "2023-03-15T00:00:00 1 2");
    }
  }
  // Covers the whole root, so a file that a ".." row put beside the mail folder would show up
  // here.
  EXPECT_EQ(
      FilesNamed(Server.Root(), "limits.dat"),
      (std::set<std::string>{"Server/mail/example.com/limits.dat", "Server/mail/example.com/new/deep/limits.dat"}));
  // This folder is not below the fixture's root, so the listing above cannot see it.
  EXPECT_FALSE(fs::exists(Outside.Path() + "/sub"));
  // An existing folder outside the mail root (an absolute mailbox) is written.
  WriteLimits(Outside.Path() + "/", {45000, 3, 4});
  EXPECT_EQ(DecodeLimits(Outside.File("limits.dat")), "2023-03-15T00:00:00 3 4");
}

// Each count reads a record, adds to it and writes it back. Two threads doing so without mutual
// exclusion would overwrite each other's sums, and the totals would fall below 2 x 1000. The
// account's file and the domain's file are both checked.
TEST(MailboxRecords, ConcurrentCountsLoseNothing) {
  test::TServerFixture Server(Layout());
  Server.Config()->DomainSendLimits = true;
  const TAccountRecord Bob = User("example.com/bob/");
  auto Send = [&] {
    for (int i = 0; i < 1000; ++i) CountSentMessage(Bob, "example.com", 1, 1024);
  };
  std::thread A(Send), B(Send);
  A.join();
  B.join();
  TSendLimits Read;
  ASSERT_TRUE(ReadLimits(Server.MailDir() + "example.com/bob/", Read));
  EXPECT_EQ(Read.MessageCount, 2000);
  EXPECT_EQ(Read.SizeKB, 2000);
  ASSERT_TRUE(ReadLimits(Server.MailDir() + "example.com/", Read));
  EXPECT_EQ(Read.MessageCount, 2000);
}

// One mailbox through a series of deliveries: each step sets what the
// mailbox holds, then checks a message against the quota.
struct TQuotaStep {
  int64_t Held;  // bytes in the mailbox (size.dat, or message files in scan mode)
  int32_t MessageSize;
  bool Accepted;
  size_t Warnings;   // warnings sent so far
  const char* Flag;  // flags.dat's first line afterwards ("" none)
};

// Plays the steps against one server and one mailbox, so the flag file and the list of warnings
// carry over from step to step; that is what lets a series show a warning being held back. Held is
// laid down as a real message file in mode 1 and as a size record otherwise.
void RunQuotaSteps(uint8_t SizeFileMode, int32_t LimitKB, uint8_t Threshold, const std::vector<TQuotaStep>& Steps,
                   const std::string& Name) {
  test::TServerFixture Server(Layout());
  test::FakeCoreServices Services;
  Server.Config()->SizeFileMode = SizeFileMode;
  Server.Config()->QuotaWarningPercent = Threshold;
  const std::string Box = Server.MailDir() + "example.com/bob/";
  fs::create_directories(Box + "inbox");
  TAccountRecord Bob = User("example.com/bob/");
  Bob.Set(AccountField::User::MailboxLimitOn, true);
  Bob.Set(AccountField::User::MailboxLimitKB, LimitKB);
  Bob.Set(AccountField::User::QuotaCopyAddress, "boss@example.com");
  for (size_t i = 0; i < Steps.size(); ++i) {
    const TQuotaStep& S = Steps[i];
    // The same file name is used in each step, so the new content replaces the old and the mailbox
    // holds exactly Held bytes.
    if (SizeFileMode == 1)
      test::WriteFileBytes(Box + "inbox/1.imap", std::string(static_cast<size_t>(S.Held), 'm'));
    else
      WriteSizeFile(Box, S.Held, 1);
    EXPECT_EQ(CheckMailboxQuota(Bob, S.MessageSize, "bob@example.com", "example.com"), S.Accepted)
        << Name << " step " << i;
    // The list is not cleared between steps, which is why Warnings is a running total.
    const auto Sent = Services.QuotaWarnings();
    EXPECT_EQ(Sent.size(), S.Warnings) << Name << " step " << i;
    const std::string Flag = test::ReadFileBytes(Box + "flags.dat");
    // Without a carriage return find gives npos and substr takes the whole text, so empty content
    // compares equal to "".
    EXPECT_EQ(Flag.substr(0, Flag.find('\r')), S.Flag) << Name << " step " << i;
    for (const auto& W : Sent) {
      // The warning goes to the recipient and to the account's copy address, joined by a semicolon
      // in that order.
      EXPECT_EQ(W.Address, "bob@example.com;boss@example.com");
      EXPECT_TRUE(W.Mailbox);
      EXPECT_EQ(W.Conn, nullptr);
    }
  }
}

// Held and new bytes are added before dividing by 1024. With a limit of 100 kB, 90 * 1024 - 100
// plus 100 is exactly 90 kB and warns; 89 * 1024 + 1023 is still 89 and resets the flag to 0; one
// byte more is 90 and warns again. A refused message, 101 kB here, sends no warning and leaves the
// flag alone. While no warning has been sent, staying below the threshold writes no flag.
TEST(MailboxRecords, QuotaAndWarningSeries) {
  // 1 kB and a mailbox of 1023 bytes: 2023 div 1024 = 1 fits, 2123 div 1024 = 2 does not.
  for (uint8_t Mode : {uint8_t{2}, uint8_t{1}})
    RunQuotaSteps(Mode, 1, 0, {{1023, 1000, true, 0, ""}, {1023, 1100, false, 0, ""}}, "1 kB");
  // 90 %: once at 90, not again at 95, again after falling below and rising.
  RunQuotaSteps(2, 100, 90,
                {{80 * 1024, 0, true, 0, ""},
                 {90 * 1024 - 100, 100, true, 1, "1"},
                 {95 * 1024, 0, true, 1, "1"},
                 {89 * 1024, 1023, true, 1, "0"},
                 {89 * 1024, 1024, true, 2, "1"},
                 {99 * 1024, 0, true, 2, "1"},
                 {100 * 1024, 1024, false, 2, "1"}},
                "90 %");
  // The same series by a scan of the message files.
  RunQuotaSteps(1, 100, 90, {{90 * 1024, 0, true, 1, "1"}, {10 * 1024, 0, true, 1, "0"}, {91 * 1024, 0, true, 2, "1"}},
                "90 % scanned");
  // A threshold above 100 is 100.
  RunQuotaSteps(2, 100, 120, {{99 * 1024, 1023, true, 0, ""}, {99 * 1024, 1024, true, 1, "1"}}, "120 %");
}

// The mailbox holds 5000 bytes but has no size record. Mode 2 takes it as 0, so 1000 bytes come to
// 0 kB and fit the 1 kB limit. Mode 1 adds up the files, and 6000 bytes come to 5 kB, which does
// not fit.
TEST(MailboxRecords, TrustedSizeFilesCountAFolderWithoutOneAsEmpty) {
  test::TServerFixture Server(Layout());
  Server.Config()->SizeFileMode = 2;
  const std::string Box = Server.MailDir() + "example.com/bob/";
  test::WriteFileBytes((fs::create_directories(Box + "inbox"), Box + "inbox/1.imap"), std::string(5000, 'm'));
  TAccountRecord Bob = User("example.com/bob/");
  Bob.Set(AccountField::User::MailboxLimitOn, true);
  Bob.Set(AccountField::User::MailboxLimitKB, 1);
  EXPECT_TRUE(CheckMailboxQuota(Bob, 1000, "bob@example.com", "example.com"));
  Server.Config()->SizeFileMode = 1;
  EXPECT_FALSE(CheckMailboxQuota(Bob, 1000, "bob@example.com", "example.com"));
}

// The domain passed as the last argument selects the limit, not the folder the mailbox lies in.
// With 2000 bytes held, 3000 in total is 2 kB and fits, 4100 is 4 kB and does not, and the same
// 4100 passes for example.org.
TEST(MailboxRecords, DomainUserLimitAppliesWithoutTheAccountsOwn) {
  test::TServerFixture Server(Layout());
  const std::string Box = Server.MailDir() + "example.com/bob/";
  fs::create_directories(Box);
  WriteSizeFile(Box, 2000, 1);
  const TAccountRecord Bob = User("example.com/bob/");
  EXPECT_TRUE(CheckMailboxQuota(Bob, 2000, "bob@example.com", "example.com")) << "no limit at all";
  Server.Config()->DomainSizeLimits = true;  // example.com's users: 2 kB
  EXPECT_TRUE(CheckMailboxQuota(Bob, 1000, "bob@example.com", "example.com"));
  EXPECT_FALSE(CheckMailboxQuota(Bob, 2100, "bob@example.com", "example.com"));
  EXPECT_TRUE(CheckMailboxQuota(Bob, 2100, "bob@example.org", "example.org")) << "example.org sets none";
}

TEST(MailboxRecords, UnwritableFlagFileSendsNoWarningPerDelivery) {
  TClockAt Now;
  // Keeps the date fixed, so the log searched at the end is that of the day on which the lines
  // were written.
  Now.Set(2026, 3, 1, 8, 0, 0);
  test::TServerFixture Server(Layout());
  test::FakeCoreServices Services;
  Server.Config()->QuotaWarningPercent = 90;
  const std::string Box = Server.MailDir() + "example.com/bob/";
  // A folder with the flag file's name makes the file impossible to write.
  fs::create_directories(Box + "flags.dat");
  WriteSizeFile(Box, 95 * 1024, 1);
  TAccountRecord Bob = User("example.com/bob/");
  Bob.Set(AccountField::User::MailboxLimitOn, true);
  Bob.Set(AccountField::User::MailboxLimitKB, 100);
  // At 95 % a warning is due, but the flag that would hold back the next one cannot be stored.
  // Sending anyway would repeat the warning with each delivery, so none is sent and the message is
  // still accepted.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(CheckMailboxQuota(Bob, 0, "bob@example.com", "example.com"));
  // Calling the warning directly follows the same rule, so the protection does not depend on the
  // quota check.
  QuotaWarning(Bob, 90, 95, "bob@example.com");
  EXPECT_LE(Services.QuotaWarnings().size(), 1u);
  EXPECT_EQ(Services.QuotaWarnings().size(), 0u);
  bool Logged = false;
  // The failure must leave a trace: some log line has to name the file.
  for (const std::string& Line : Server.LogLines(0, platform::Date()))
    Logged = Logged || Line.find("flags.dat") != std::string::npos;
  EXPECT_TRUE(Logged);
}

// Only the first line counts, with blanks around it ignored, and its number must be exactly 1:
// "01" is set, while "10", "1x" and "-1" are not. An empty first line is not set even if a 1
// follows.
TEST(MailboxRecords, FlagFileLines) {
  test::TempDir Dir;
  const std::string File = Dir.File("flags.dat");
  const struct {
    std::string Content;
    bool Set;
  } Cases[] = {
      {"1\r\n", true}, {"1", true}, {" 1 \r\n0\r\n", true}, {"01\n", true}, {"0\r\n", false}, {"10", false},
      {"1x", false},   {"", false}, {"\r\n1", false},       {"-1", false},
  };
  for (const auto& C : Cases) {
    test::WriteFileBytes(File, C.Content);
    EXPECT_EQ(ReadWriteFlagFile(File, 0, 0), C.Set) << "'" << C.Content << "'";
    // Of the modes used here only 1 writes; 2 reads just as 0 does.
    EXPECT_EQ(ReadWriteFlagFile(File, 2, 0), C.Set) << "'" << C.Content << "'";
  }
  // The result of a write is False even when the flag stored is 1, so a caller cannot use it as
  // the flag's value or as a sign of success.
  EXPECT_FALSE(ReadWriteFlagFile(File, 1, 1)) << "writing gives False";
  EXPECT_EQ(test::ReadFileBytes(File), "1\r\n");
  EXPECT_TRUE(ReadWriteFlagFile(File, 0, 0));
  EXPECT_FALSE(ReadWriteFlagFile(File, 1, 0));
  EXPECT_EQ(test::ReadFileBytes(File), "0\r\n");
  EXPECT_FALSE(ReadWriteFlagFile(Dir.File("missing.dat"), 0, 0));
  // Writing does not create missing folders, and the failure gives the same False.
  EXPECT_FALSE(ReadWriteFlagFile(Dir.File("no/such/flags.dat"), 1, 1));
  EXPECT_FALSE(fs::exists(Dir.File("no")));
}

// Empty and relative paths never reach the working folder.
TEST(MailboxRecords, WorkingFolderStaysEmpty) {
  test::TempDir Scratch;
  const fs::path Previous = fs::current_path();
  // A relative path resolves against the working folder, so moving to an empty one makes a stray
  // file visible. The setting belongs to the whole process and has to be put back.
  fs::current_path(Scratch.Path());
  {
    test::TServerFixture Server(Layout());
    test::FakeCoreServices Services;
    Server.Config()->DomainSendLimits = true;
    Server.Config()->QuotaWarningPercent = 50;
    // With neither a mailbox path nor an alias there is no folder to fall back to.
    TAccountRecord Nobody = User("", "");
    Nobody.Set(AccountField::User::MailboxLimitOn, true);
    Nobody.Set(AccountField::User::MailboxLimitKB, 1);
    RecordAccountAccess(Nobody, akLogin, "10.0.0.1");
    CountSentMessage(Nobody, "", 1, 10);
    CountSentMessage(Nobody, "../x", 1, 10);
    WriteLimits("", {45000, 1, 1});
    TSendLimits Read;
    EXPECT_FALSE(ReadLimits("", Read));
    // 5000 bytes are 4 kB, over the 1 kB limit with nothing held, so the limit applies even
    // without a mailbox.
    EXPECT_FALSE(CheckMailboxQuota(Nobody, 5000, "", "")) << "a limit without a mailbox";
    QuotaWarning(Nobody, 50, 99, "");
    // The working folder exists and could take the file; it is the relative name that is refused.
    EXPECT_FALSE(ReadWriteFlagFile("flags.dat", 1, 1));
    EXPECT_FALSE(ReadWriteFlagFile("", 1, 1));
    // A mail root that is not absolute gives relative mailboxes: refused too.
    Server.Config()->MailPath = "";
    // With an empty mail root this mailbox path stays relative and would otherwise become a bob
    // folder in the working folder.
    const TAccountRecord Rel = User("bob", "bob");
    RecordAccountAccess(Rel, akSent, "");
    CountSentMessage(Rel, "example.com", 1, 10);
    EXPECT_FALSE(CheckMailboxQuota(Nobody, 5000, "", ""));
    EXPECT_EQ(Services.QuotaWarnings().size(), 0u);
  }
  // Looked at after the block has ended, so that files written while the server shuts down count
  // too, and before the working folder is changed back.
  const bool Empty = fs::is_empty(Scratch.Path());
  fs::current_path(Previous);
  EXPECT_TRUE(Empty);
}

}  // namespace
}  // namespace qz
