// The account store's read side: users.cfg records of every kind read field
// by field, counts, torn files, enumeration, stored passwords, alias tags,
// the cache and concurrent readers. The files are written by
// tests/support/server_records.py from the record tables.
#include "server/core/AccountUnit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "QZTestPaths.h"
#include "base/Base64.h"
#include "base/DBLibrary.h"
#include "base/ServerRuntimeUnit.h"
#include "base/StructureUnit.h"
#include "server/core/DomainUnit.h"
#include "support/FakeTime.h"
#include "support/ServerRecords.h"
#include "support/TestUtil.h"
#include "testsupport/ServerConfigOverride.h"
#include "testsupport/ServerFixture.h"

namespace qz {
namespace {

namespace fs = std::filesystem;
namespace af = AccountField;

// Each test writes its own account data under a temporary root, calls the account functions by
// domain name or address, and compares the outcome with literal values. The base fixture points
// the global ConfigPath at that root, and a derived fixture adds a database library found through
// QZ_ROOT. The address lookup tests use neither and start a server fixture from a layout of files.
// The path, the account cache, the loaded library, the enumeration filter and the environment
// variables outlive a single call, so setup and teardown must change and restore them in matching
// order.
class AccountUnitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FSavedConfigPath = ConfigPath;
    // Reads by domain name now land in the directories that WriteUsers creates under FRoot. The
    // old value has to be saved first, because TearDown puts it back for the tests that follow.
    ConfigPath = FRoot.Path() + "/";
  }
  void TearDown() override {
    // This runs after every test of the fixture, including those that never created a cache. It
    // drops entries made from files under this test's root before the path moves elsewhere.
    FreeAccountCache();
    ConfigPath = FSavedConfigPath;
  }
  // Writes Domain's users.cfg from the JSON description (see the script).
  void WriteUsers(const std::string& Domain, const std::string& Json, const std::string& File = "users.cfg") {
    // An existing directory is no error here, so a test may call this several times for one domain
    // to replace users.cfg or to put a second file beside it.
    fs::create_directories(FRoot.File(Domain));
    // The script takes the source directory, the output path and the JSON as separate arguments.
    // The JSON contains quotes, spaces and brackets, so it must pass through ShellQuote to arrive
    // as one argument.
    const test::CommandResult r = test::RunCommand(std::string(test::Python3()) + " " + QZ_SOURCE_DIR +
                                                   "/tests/support/server_records.py " + QZ_SOURCE_DIR + " " +
                                                   test::ShellQuote(FRoot.File(Domain + "/" + File)) + " " +
                                                   test::ShellQuote(Json));
    // A fatal assertion in a helper returns from the helper only. The calling test carries on, so
    // this message with the script's output is the first place to look when later reads fail.
    ASSERT_EQ(r.ExitCode, 0) << r.Output;
  }
  // Members are destroyed in reverse order, so the directory object outlives both the
  // configuration override and the saved path.
  test::TempDir FRoot;
  test::TServerConfigOverride FConfig;
  std::string FSavedConfigPath;
};

std::string Chars(char C, size_t N) { return std::string(N, C); }

// The seven records have indexes 0 to 6, and their order here is the index used in the reads
// below. The strings of 254, 255, 127, 93 and 128 characters check that long values come back
// uncut. Several numbers have distinct or high bytes: 305419896 is 0x12345678, so swapped bytes
// would show, and 129 and 160 would turn negative if their byte were read as signed.
TEST_F(AccountUnitTest, EveryKindOfRecordReadsFieldByField) {
  const std::string name254 = Chars('n', 254), aliases255 = Chars('a', 255);
  WriteUsers("example.com",
             R"({"records": [
  {"AccountType": 0, "RuleSet": 513, "Name": ")" + name254 + R"(", "ListFlags": 3, "Aliases": ")" + aliases255 + R"(",
   "User.Mailbox": ")" + Chars('m', 127) + R"(", "User.AccountState": 2, "User.DefaultFolder": ")" + Chars('f', 93) + R"(",
   "User.SizeLimit": -2, "User.Password": "plain", "User.MailboxPath": "boxes/john", "User.MailboxLimitKB": 305419896,
   "User.ResponderFlags": 129, "User.UserFlags": 160, "User.ForwardTo": "a@x;b@y", "User.RedirectTo": ")" + Chars('r', 255) + R"("},
  {"AccountType": 6, "Aliases": "list", "List.Owner": "o@x", "List.Password": ")" + Chars('p', 128) + R"(",
   "List.MaxSizeKB": 77, "List.AllowJoin": true, "List.ListRouteLocal": true, "List.MaxMembers": 2147483647,
   "List.ListSubjectHeaders": "[l]|X-A: 1"},
  {"AccountType": 5, "Catalog.CatalogFile": "cat.txt", "Catalog.CatalogPassword": "cp", "Catalog.CatalogAllowSendTo": true},
  {"AccountType": 2, "Exec.ProgramPath": "/bin/x", "Exec.ExecKind": 3, "Exec.SubjectPrefix": "RUN:"},
  {"AccountType": 3, "Notify.ChunkSize": 160, "Notify.ShowDate": true, "Notify.SenderTemplate": "s", "Notify.SendAsIM": true},
  {"AccountType": 4, "Route.RouteMode": 2, "Route.RouteTarget": "relay.example.net", "Route.FilterProgramKind": 7},
  {"AccountType": 0, "Aliases": "long", "Name": {"raw": [255, "x"]}}
]})");
  TAccountRecord r;
  // The directory is example.com in lower case, so the mixed-case name must be folded before the
  // path is built. The result is the number of records in the file, not the index that was read.
  ASSERT_EQ(ReadAccountRecord("Example.COM", r, 0), 7);
  EXPECT_EQ(r.Get(af::AccountType), atUser);
  EXPECT_EQ(r.Get(af::RuleSet), 513);
  EXPECT_EQ(r.Get(af::Name), name254);
  EXPECT_EQ(r.Get(af::ListFlags), 3);
  EXPECT_EQ(r.Get(af::Aliases), aliases255);
  EXPECT_EQ(r.Get(af::User::Mailbox), Chars('m', 127));
  EXPECT_EQ(r.Get(af::User::AccountState), 2);
  EXPECT_EQ(r.Get(af::User::DefaultFolder), Chars('f', 93));
  EXPECT_EQ(r.Get(af::User::SizeLimit), -2);
  EXPECT_EQ(r.Get(af::User::Password), "plain");
  EXPECT_EQ(r.Get(af::User::MailboxPath), "boxes/john");
  EXPECT_EQ(r.Get(af::User::MailboxLimitKB), 305419896);
  EXPECT_EQ(r.Get(af::User::ResponderFlags), 129);
  EXPECT_EQ(r.Get(af::User::UserFlags), 160);
  EXPECT_EQ(r.Get(af::User::ForwardTo), "a@x;b@y");
  EXPECT_EQ(r.Get(af::User::RedirectTo), Chars('r', 255));

  // The same variable is reused for each record, so every read also has to replace what the
  // previous record left in it.
  ASSERT_EQ(ReadAccountRecord("example.com", r, 1), 7);
  EXPECT_EQ(r.Get(af::AccountType), 6);
  EXPECT_EQ(r.Get(af::List::Owner), "o@x");
  EXPECT_EQ(r.Get(af::List::Password), Chars('p', 128)) << "list passwords are not decrypted";
  EXPECT_EQ(r.Get(af::List::MaxSizeKB), 77);
  EXPECT_TRUE(r.Get(af::List::AllowJoin));
  EXPECT_TRUE(r.Get(af::List::AllowLists)) << "the same byte as ListRouteLocal";
  EXPECT_EQ(r.Get(af::List::MaxMembers), 2147483647);
  EXPECT_EQ(r.Get(af::List::ListSubjectHeaders), "[l]|X-A: 1");

  // The count was already checked twice, so from here on only the fields are compared.
  ReadAccountRecord("example.com", r, 2);
  EXPECT_EQ(r.Get(af::Catalog::CatalogFile), "cat.txt");
  EXPECT_EQ(r.Get(af::Catalog::CatalogPassword), "cp");
  EXPECT_TRUE(r.Get(af::Catalog::CatalogAllowSendTo));
  ReadAccountRecord("example.com", r, 3);
  EXPECT_EQ(r.Get(af::Exec::ProgramPath), "/bin/x");
  EXPECT_EQ(r.Get(af::Exec::ExecKind), 3);
  EXPECT_EQ(r.Get(af::Exec::SubjectPrefix), "RUN:");
  ReadAccountRecord("example.com", r, 4);
  EXPECT_EQ(r.Get(af::Notify::ChunkSize), 160);
  EXPECT_TRUE(r.Get(af::Notify::ShowDate));
  // The JSON for record 4 does not mention ShowBody. It must read as false although r held the
  // data of record 3 just before.
  EXPECT_FALSE(r.Get(af::Notify::ShowBody));
  EXPECT_EQ(r.Get(af::Notify::SenderTemplate), "s");
  EXPECT_TRUE(r.Get(af::Notify::SendAsIM));
  ReadAccountRecord("example.com", r, 5);
  EXPECT_EQ(r.Get(af::Route::RouteMode), 2);
  EXPECT_EQ(r.Get(af::Route::RouteTarget), "relay.example.net");
  EXPECT_EQ(r.Get(af::Route::FilterProgramKind), 7);
  ReadAccountRecord("example.com", r, 6);
  // The raw entry writes a length byte of 255 followed by a single character. Name holds at most
  // 254, so the reader has to clamp the length rather than run into the field behind it.
  EXPECT_EQ(r.Get(af::Name).size(), 254u) << "a length byte past the field reads as the field's width";
}

TEST_F(AccountUnitTest, CountsWholeRecordsAndZeroFillsOutsideThem) {
  // The torn entry asks for an incomplete record after the three whole ones. The count must stay
  // 3, and index 3, where that remainder begins, must read as empty.
  WriteUsers("example.com", R"({"records": [{"Aliases": "a"}, {"Aliases": "b"}, {"Aliases": "c"}], "torn": 1000})");
  // Index 2 is the last valid one, 3 is one past the end and -1 lies before the start. The odd
  // names must give a count of 0: ".." and "a..b" contain two dots, and "x/../example.com" would
  // lead to the existing directory if the path were merely normalised.
  struct Case {
    const char* Domain;
    int32_t Index;
    int32_t Count;
    const char* Aliases;
  } cases[] = {
      {"example.com", 2, 3, "c"},  {"example.com", 3, 3, ""},  {"example.com", -1, 3, ""},
      {"missing.com", 0, 0, ""},   {"..", 0, 0, ""},           {"a..b", 0, 0, ""},
      {"x/../example.com", 0, 0, ""}, {"", 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Domain) + " " + std::to_string(c.Index));
    TAccountRecord r;
    // A value left from before makes the zero fill visible. With index 3 the alias must become
    // empty instead of staying "stale".
    r.Set(af::Aliases, "stale");
    EXPECT_EQ(ReadAccountRecord(c.Domain, r, c.Index), c.Count);
    EXPECT_EQ(ReadRealAccountRecord(c.Domain, r, c.Index), c.Count);
    // With a count of 0 only the return value is checked, so this test makes no promise about the
    // record's contents in that case.
    if (c.Count > 0) {
      EXPECT_EQ(r.Get(af::Aliases), c.Aliases);
    }
  }
}

TEST_F(AccountUnitTest, EnumerationSkipsAndEnds) {
  WriteUsers("example.com", R"({"records": [{"Aliases": "a"}, {"Aliases": "b"}, {"Aliases": "c"}]})");
  // Skip 3 equals the number of records and 5 lies beyond it. Both must still open successfully
  // and report a count of 3, and then end at once.
  struct Case {
    int32_t Skip;
    std::vector<std::string> Seen;
  } cases[] = {{0, {"a", "b", "c"}}, {1, {"b", "c"}}, {2, {"c"}}, {3, {}}, {5, {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Skip);
    // NextAccount returns true when there is nothing more, which is why the loops negate it. After
    // a false result the current record is in e.Account, and it must be used before the next call.
    TAccountEnum e;
    ASSERT_TRUE(OpenAccountEnum("example.com", e, "", c.Skip, 0));
    EXPECT_EQ(e.Count, 3);
    std::vector<std::string> seen;
    while (!NextAccount(e)) seen.push_back(e.Account.Get(af::Aliases));
    EXPECT_EQ(seen, c.Seen);
    EXPECT_TRUE(NextAccount(e)) << "stays at its end";
    CloseAccountEnum(e);
    EXPECT_FALSE(e.Open);
    EXPECT_TRUE(NextAccount(e)) << "closed";
  }
  // A failed open must leave the enumeration in a state where asking for the next record reports
  // the end and closing it is allowed, so callers can share one exit path.
  TAccountEnum none;
  EXPECT_FALSE(OpenAccountEnum("missing.com", none, "", 0, 0));
  EXPECT_TRUE(NextAccount(none));
  CloseAccountEnum(none);

  // With a filter text the server's filter decides; unset, every record passes.
  AccountEnumFilter() = [](const TAccountEnum& e) { return e.Account.Get(af::Aliases) != "b"; };
  TAccountEnum filtered;
  ASSERT_TRUE(OpenAccountEnum("example.com", filtered, "not b", 0, 1));
  std::vector<std::string> seen;
  while (!NextAccount(filtered)) seen.push_back(filtered.Account.Get(af::Aliases));
  CloseAccountEnum(filtered);
  // The filter is set through a returned reference and would stay in force for later enumerations
  // with a filter text. It is cleared before the comparison, so a mismatch cannot leave it behind.
  AccountEnumFilter() = nullptr;
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "c"}));
}

TEST_F(AccountUnitTest, StoredPasswords) {
  FConfig->EncryptAccountPasswords = true;
  // The length of 93 is the largest that fits. Base64 turns 93 bytes into 31 groups of four, which
  // is 124 characters, and the three of the prefix make 127. The other values cover an ordinary
  // word, the empty password, and bytes outside ASCII together with a space.
  for (const std::string& plain : {std::string("secret"), std::string(), Chars('x', 93), std::string("\xE9t\xE9 1")}) {
    SCOPED_TRACE(plain);
    std::string stored = plain;
    CryptAccountPassword(stored, true);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    ASSERT_EQ(stored.rfind("~#1", 0), 0u);
    EXPECT_LE(stored.size(), 127u);
    std::string back = stored;
    CryptAccountPassword(back, false);
    EXPECT_EQ(back, plain);
  }
  // One byte more needs 32 Base64 groups, so the stored form would be 128 plus 3, or 131
  // characters. Cutting it would make the password unrecoverable, so the call leaves the text as
  // it was.
  std::string tooLong = Chars('x', 94);
  CryptAccountPassword(tooLong, true);
  EXPECT_EQ(tooLong, Chars('x', 94)) << "an encrypted form past 127 characters is not cut: the password stays plain";
  // A leading tilde alone does not mark an encrypted password. Without the full "~#1" prefix,
  // decryption must return the text unchanged.
  std::string plain = "~x plain";
  CryptAccountPassword(plain, false);
  EXPECT_EQ(plain, "~x plain");

  FConfig->EncryptAccountPasswords = false;
  std::string off = "secret";
  CryptAccountPassword(off, true);
  EXPECT_EQ(off, "secret");

  // A user's stored form is read back decrypted; a list's password is not touched.
  std::string stored = "pw-1";
  // The setting was just switched off, and with it off the next call would leave "pw-1" plain. The
  // records below would then no longer show that reading decrypts.
  FConfig->EncryptAccountPasswords = true;
  CryptAccountPassword(stored, true);
  // The stored form can go into the JSON without escaping, because neither the prefix nor the
  // Base64 alphabet contains a quote or a backslash.
  WriteUsers("example.com", R"({"records": [{"AccountType": 0, "Aliases": "u", "User.Password": ")" + stored +
                                R"("}, {"AccountType": 0, "Aliases": "p", "User.Password": "plain"}, {"AccountType": 1, "Aliases": "l", "List.Password": ")" +
                                stored + R"("}]})");
  TAccountRecord r;
  ReadAccountRecord("example.com", r, 0);
  EXPECT_EQ(r.Get(af::User::Password), "pw-1");
  ReadAccountRecord("example.com", r, 1);
  EXPECT_EQ(r.Get(af::User::Password), "plain");
  ReadAccountRecord("example.com", r, 2);
  EXPECT_EQ(r.Get(af::List::Password), stored);
}

// The stored form against the independent cipher model: "~#1" and the
// Base64 of the mode-0 encryption under the key text.
TEST_F(AccountUnitTest, StoredPasswordsAgreeWithTheCipherModel) {
  FConfig->EncryptAccountPasswords = true;
  // Blowfish works on blocks of 8 bytes. The lengths lie below one block, exactly on it, and at
  // 93, which is eleven blocks and 5 bytes, so a wrong treatment of the last partial block would
  // show.
  const std::vector<std::string> plains = {"a", "secret", "exactly8", "\xE9t\xE9 \x01\xFF", Chars('q', 93)};
  // Each line holds the mode, the key and the text, separated by spaces. Hex keeps spaces and
  // control bytes in a password from breaking this format.
  std::string input;
  for (const std::string& p : plains)
    input += "0 " + test::Hex(AccountPasswordKey) + " " + test::Hex(p) + "\n";
  const test::CommandResult r = test::RunCommand(std::string(test::Python3()) + " " + QZ_SOURCE_DIR +
                                                     "/tests/support/blowfish_model.py",
                                                 input);
  ASSERT_EQ(r.ExitCode, 0) << r.Output;
  std::vector<std::string> lines;
  // A final line without a newline is still taken: the length passed to substr is then larger than
  // the rest and gets clamped, and the position jumps to the end. Output that does end in a
  // newline adds no empty entry.
  for (size_t at = 0; at < r.Output.size();) {
    const size_t nl = r.Output.find('\n', at);
    lines.push_back(r.Output.substr(at, nl - at));
    at = nl == std::string::npos ? r.Output.size() : nl + 1;
  }
  // This must stop the test when it fails, because the loop below indexes lines by the position of
  // the plain text.
  ASSERT_EQ(lines.size(), plains.size()) << r.Output;
  for (size_t i = 0; i < plains.size(); ++i) {
    SCOPED_TRACE(plains[i]);
    // Comparing the whole text works because the stored form has no random part: the same password
    // and key give the same characters each time. Decrypting the model's text then checks the
    // other direction independently of our own encryption.
    const std::string model = "~#1" + Base64Encode(test::Unhex(lines[i]));
    std::string ours = plains[i];
    CryptAccountPassword(ours, true);
    EXPECT_EQ(ours, model);
    std::string back = model;
    CryptAccountPassword(back, false);
    EXPECT_EQ(back, plains[i]);
  }
}

TEST_F(AccountUnitTest, AliasTags) {
  // The first separator splits, so "john+a+b" gives "john" and "a+b". KeepWhole leaves the alias
  // complete but still hands back the tag. A separator of 0 turns splitting off, yet surrounding
  // quotes are removed all the same, and a lone quote becomes an empty alias.
  struct Case {
    char Separator;
    const char* Alias;
    bool KeepWhole;
    bool Found;
    const char* AliasAfter;
    const char* Tag;
  } cases[] = {
      {'+', "john+news", false, true, "john", "news"},
      {'+', "john+news", true, true, "john+news", "news"},
      {'+', "john+a+b", false, true, "john", "a+b"},
      {'+', "john", false, false, "john", "-"},
      {0, "john+news", false, false, "john+news", "-"},
      {'+', "\"john+news\"", false, true, "john", "news"},
      {0, "\"john doe\"", false, false, "john doe", "-"},
      {'+', "\"", false, false, "", "-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Alias);
    FConfig->SubAddressSeparator = c.Separator;
    // The tag starts as "-" to show that it stays untouched when no tag is found, rather than
    // being emptied.
    std::string alias = c.Alias, tag = "-";
    EXPECT_EQ(SplitAliasTag(alias, &tag, c.KeepWhole), c.Found);
    EXPECT_EQ(alias, c.AliasAfter);
    EXPECT_EQ(tag, c.Tag);
  }
}

TEST_F(AccountUnitTest, CacheEntriesLastWhileUsersCfgIsUnchanged) {
  WriteUsers("example.com", R"({"records": [{"Aliases": "john"}]})");
  TAccountRecord r;
  r.Set(af::Aliases, "john");
  // The last argument selects the direction: false stores the record under the alias and domain,
  // true looks it up into the record. Storing without a cache reports false and is otherwise
  // harmless.
  EXPECT_FALSE(AccountCacheLookup("john", "example.com", r, false)) << "no cache until the server makes one";
  CreateAccountCache(60);
  ASSERT_TRUE(AccountCacheLookup("john", "example.com", r, false));
  TAccountRecord out;
  ASSERT_TRUE(AccountCacheLookup("john", "example.com", out, true));
  EXPECT_EQ(out.Get(af::Aliases), "john");
  EXPECT_FALSE(AccountCacheLookup("jane", "example.com", out, true));

  // Rewritten at once with the same size (within the same second): stale.
  WriteUsers("example.com", R"({"records": [{"Aliases": "jane"}]})");
  const fs::path users = FRoot.File("example.com/users.cfg");
  // Two quick writes may receive the same time stamp from a coarse file clock. One nanosecond more
  // makes the stamp differ from the cached one even then, while the size gives no hint.
  fs::last_write_time(users, fs::last_write_time(users) + std::chrono::nanoseconds(1));
  EXPECT_FALSE(AccountCacheLookup("john", "example.com", out, true));
  // The file has not changed since the previous lookup, so this checks that a stale entry stays
  // gone once a lookup has rejected it.
  EXPECT_FALSE(AccountCacheLookup("john", "example.com", out, true)) << "dropped";
}

TEST_F(AccountUnitTest, DatabaseEntriesExpireOnTheClock) {
  // The clock must be in place before the entry is stored, so that its age is measured in fake
  // time only.
  test::FakeClock clock(test::SystemTime(2024, 5, 6, 10, 0, 0));
  // No users.cfg exists in this test. With database storage there is no file to compare, and the
  // age of an entry alone decides.
  FConfig->AccountStorage = 2;
  CreateAccountCache(60);
  TAccountRecord r;
  r.Set(af::Aliases, "john");
  ASSERT_TRUE(AccountCacheLookup("john", "example.com", r, false));
  TAccountRecord out;
  // Advances are in milliseconds and the cache interval is in seconds. The uses fall at 58 and 116
  // seconds: the second is past 60 since storing, but only 58 since the last use, so it still
  // hits. At 180 seconds the gap is 64 and the entry has expired.
  platform::AdvanceFakeClock(58 * 1000);
  EXPECT_TRUE(AccountCacheLookup("john", "example.com", out, true)) << "within the interval; the use renews it";
  platform::AdvanceFakeClock(58 * 1000);
  EXPECT_TRUE(AccountCacheLookup("john", "example.com", out, true));
  platform::AdvanceFakeClock(64 * 1000);
  EXPECT_FALSE(AccountCacheLookup("john", "example.com", out, true)) << "older than the interval";
  EXPECT_FALSE(AccountCacheLookup("john", "example.com", out, true)) << "dropped";
}

TEST_F(AccountUnitTest, ReadersWhileUsersCfgIsRenamedOver) {
  WriteUsers("example.com", R"({"records": [{"Aliases": "a"}, {"Aliases": "b"}]})");
  // Both replacement files are prepared beforehand, so the loop below only has to copy and rename
  // and no script runs while the readers are busy.
  WriteUsers("example.com", R"({"records": [{"Aliases": "c"}, {"Aliases": "d"}, {"Aliases": "e"}]})", "next.cfg");
  WriteUsers("example.com", R"({"records": [{"Aliases": "a"}, {"Aliases": "b"}]})", "first.cfg");
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; ++t)
    readers.emplace_back([&] {
      while (!stop) {
        TAccountEnum e;
        // An open that fails is retried and not counted. The test is about what a successful
        // enumeration delivers.
        if (!OpenAccountEnum("example.com", e, "", 0, 0)) continue;
        std::string seen;
        while (!NextAccount(e)) seen += e.Account.Get(af::Aliases);
        CloseAccountEnum(e);
        // An enumeration must see one version from start to end. A mixture such as "abe", or a
        // short one such as "cd", would mean that it moved between files or read a partial one.
        if (seen != "ab" && seen != "cde") ++bad;
      }
    });
  const std::string dir = FRoot.File("example.com/");
  for (int i = 0; i < 200; ++i) {
    // The copy goes to a temporary name in the same directory and is then renamed over users.cfg.
    // The rename swaps the name in one step, and a reader with the old file open keeps its
    // contents; copying straight onto users.cfg would expose half-written data. Even rounds
    // install the three records and odd rounds the two, so each round changes the file.
    fs::copy_file(dir + (i % 2 ? "first.cfg" : "next.cfg"), dir + "users.tmp", fs::copy_options::overwrite_existing);
    fs::rename(dir + "users.tmp", dir + "users.cfg");
  }
  // The readers loop until this is set, so it has to come before the joins. The threads refer to
  // local variables by reference and must have ended before the test returns.
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad, 0);
}

// Database storage through the db.dll stand-in, which reads its records from
// $QZ_ROOT/Server/accounts.db and raises when QZ_DBSTANDIN_RAISE is set.
class AccountDatabaseTest : public AccountUnitTest {
 protected:
  // The base setup runs first. The library is released after QZ_ROOT changes, so that one loaded
  // under an earlier root is not used with this test's database.
  void SetUp() override {
    AccountUnitTest::SetUp();
    setenv("QZ_ROOT", FRoot.Path().c_str(), 1);
    DoneDBLibrary();
    FConfig->AccountStorage = 2;
  }
  // The steps undo the setup in reverse. The raise switch is removed here too, so a test that
  // stopped early cannot pass it on to the next one.
  void TearDown() override {
    unsetenv("QZ_DBSTANDIN_RAISE");
    DoneDBLibrary();
    unsetenv("QZ_ROOT");
    AccountUnitTest::TearDown();
  }
  void PlaceLibrary() {
    fs::create_directories(FRoot.File("Windows/System32"));
    fs::copy_file(QZ_DB_STANDIN, FRoot.File("Windows/System32/db.dll"), fs::copy_options::overwrite_existing);
  }
  // The domain's records, plain, into the stand-in's database.
  void StoreRecords(const std::string& Domain, const std::string& Json) {
    const std::string plain = FRoot.File("records.bin");
    test::CommandResult r = test::RunCommand(std::string(test::Python3()) + " " + QZ_SOURCE_DIR +
                                             "/tests/support/server_records.py " + QZ_SOURCE_DIR + " " +
                                             test::ShellQuote(plain) + " " + test::ShellQuote(Json) + " --plain");
    ASSERT_EQ(r.ExitCode, 0) << r.Output;
    fs::create_directories(FRoot.File("Server"));
    // With "-c" the script's own arguments begin at index 1: the database, the record file and the
    // domain. The data is cut into pieces of 2848 bytes whose index becomes the position, and an
    // incomplete tail is ignored. Rows are added, not replaced, so a second call for a domain
    // would duplicate positions. The domain is passed unquoted and must hold no shell characters.
    r = test::RunCommand(std::string(test::Python3()) + " -c " +
                         test::ShellQuote("import sqlite3, sys\n"
                                          "db = sqlite3.connect(sys.argv[1])\n"
                                          "db.execute('CREATE TABLE IF NOT EXISTS users (domain TEXT, position INTEGER, record BLOB)')\n"
                                          "data = open(sys.argv[2], 'rb').read()\n"
                                          "for i in range(len(data) // 2848):\n"
                                          "    db.execute('INSERT INTO users VALUES (?, ?, ?)', (sys.argv[3], i, data[i * 2848:(i + 1) * 2848]))\n"
                                          "db.commit()\n") +
                         " " + test::ShellQuote(FRoot.File("Server/accounts.db")) + " " + test::ShellQuote(plain) + " " +
                         Domain);
    ASSERT_EQ(r.ExitCode, 0) << r.Output;
  }
  // The library appears in this log as one line per call, with the function name and its arguments
  // separated by tabs.
  std::string Calls() const { return test::ReadFileBytes(FRoot.File("dbstandin.log")); }
};

TEST_F(AccountDatabaseTest, RecordsAndEnumerationComeFromTheLibrary) {
  PlaceLibrary();
  StoreRecords("example.com", R"({"records": [{"Aliases": "a", "User.Password": "~#1notdecrypted"}, {"Aliases": "b"}, {"Aliases": "c"}]})");
  TAccountRecord r;
  EXPECT_EQ(ReadAccountRecord("example.com", r, 1), 3);
  EXPECT_EQ(r.Get(af::Aliases), "b");
  EXPECT_EQ(ReadRealAccountRecord("example.com", r, 0), 3);
  EXPECT_EQ(r.Get(af::User::Password), "~#1notdecrypted") << "the library's records are taken as they come";
  EXPECT_EQ(ReadAccountRecord("missing.com", r, 0), 0);

  TAccountEnum e;
  // The skip of 1 drops "a". The filter text does not remove "b" or "c" here; the log check below
  // shows that it reaches the library unchanged.
  ASSERT_TRUE(OpenAccountEnum("example.com", e, "only some", 1, 4));
  std::vector<std::string> seen;
  while (!NextAccount(e)) seen.push_back(e.Account.Get(af::Aliases));
  CloseAccountEnum(e);
  EXPECT_EQ(seen, (std::vector<std::string>{"b", "c"}));
  const std::string calls = Calls();
  EXPECT_NE(calls.find("DBInitUsers\texample.com\t-1\t1\tonly some\n"), std::string::npos) << calls;
  EXPECT_NE(calls.find("DBDoneUsers\texample.com\n"), std::string::npos) << calls;
  EXPECT_NE(calls.find("DBGetUsersReal\texample.com\t0\n"), std::string::npos) << calls;
}

TEST_F(AccountDatabaseTest, ARaisingOrAbsentLibraryGivesNothing) {
  for (const bool present : {true, false}) {
    SCOPED_TRACE(present ? "raising" : "absent");
    // The library is released at the start of each pass. Otherwise the second pass could still use
    // the one loaded in the first, even though its file is gone.
    DoneDBLibrary();
    if (present) {
      PlaceLibrary();
      StoreRecords("example.com", R"({"records": [{"Aliases": "a"}]})");
      setenv("QZ_DBSTANDIN_RAISE", "1", 1);
    } else {
      fs::remove_all(FRoot.File("Windows"));
    }
    TAccountRecord r;
    EXPECT_EQ(ReadAccountRecord("example.com", r, 0), 0);
    // The two reads report failure differently: the ordinary one gives 0, as for an unknown
    // domain, while this one gives -1, so its callers can tell a failed library from an empty
    // domain.
    EXPECT_EQ(ReadRealAccountRecord("example.com", r, 0), -1);
    TAccountEnum e;
    EXPECT_FALSE(OpenAccountEnum("example.com", e, "", 0, 0));
    EXPECT_TRUE(NextAccount(e));
    CloseAccountEnum(e);
    unsetenv("QZ_DBSTANDIN_RAISE");
  }
}

// ---- finding the account of an address --------------------------------------

// users.cfg bytes from the record tables.
using test::UsersCfg;

// domain.cfg bytes of a record.
std::string DomainCfg(TDomainConfig Config) {
  // The record came in by value, so scrambling it in place leaves the caller's copy readable.
  XorScramble(Config.Bytes, kDomainConfigSize, 0);
  // The explicit length matters because the bytes may include zeros, which would end a plain C
  // string early.
  return std::string(reinterpret_cast<const char*>(Config.Bytes), kDomainConfigSize);
}

// example.com (primary, standard: postmaster and abuse go to its admin,
// unknown users to catch@second.com), second.com, and alias.com, an alias
// domain of second.com; the pattern list [vip] in groups.dat.
test::TServerLayout Layout() {
  TDomainConfig primary;
  primary.SetRedirectAccount("admin@example.com");
  primary.SetRedirectAliases("postmaster; Abuse");
  primary.SetUnknownUsersMode(1);
  // Of the two addresses the first one counts: unknown users must end up at catch in second.com.
  primary.SetForwardUnknownTo(" catch@second.com ;other@example.com");
  TDomainConfig alias;
  alias.SetDomainType(2);
  alias.SetAliasTarget(" second.com ");
  test::TServerLayout l;
  l.Domains = {
      {"example.com",
       {{"users.cfg", UsersCfg(R"({"records": [{"Aliases": "john;j.doe", "User.Password": "pw"},
                                              {"Aliases": "admin"}, {"AccountType": 1, "Aliases": "[vip]"}]})")},
        {"domain.cfg", DomainCfg(primary)}}},
      {"second.com", {{"users.cfg", UsersCfg(R"({"records": [{"Aliases": "only2"}, {"Aliases": "catch"}, {"Aliases": "mary"}]})")}}},
      {"alias.com", {{"domain.cfg", DomainCfg(alias)}}},
  };
  // The name in brackets ties this list to the account whose alias is "[vip]". Its lines are
  // patterns: "boss" matches itself and "chief*" also matches chief9.
  l.ConfigFiles = {{"groups.dat", "[vip]\r\nboss\r\nchief*\r\n"}};
  return l;
}

TEST(GetAccountTest, AddressesResolveByAliasTagDomainRedirectAndPatternList) {
  // A bare "john" belongs to the primary domain. Either follow flag makes postmaster or abuse
  // reach the admin, but an unknown user is forwarded only with FollowForward. AliasInAllDomains
  // finds only2 from example.com, though not from alias.com. With separator 0, "john+news" is one
  // alias and finds nothing.
  struct Case {
    const char* Address;
    bool FollowDomainAlias, FollowForward;
    char Separator;
    bool AllDomains;
    const char* Found;    // the found record's aliases; "" for none
    const char* PDomain;  // the domain handed back
  } cases[] = {
      {"john@example.com", false, false, 0, false, "john;j.doe", "example.com"},
      {"J.DOE@Example.COM", false, false, 0, false, "john;j.doe", "example.com"},
      {"john", false, false, 0, false, "john;j.doe", "example.com"},
      {"John Doe <john@example.com>", false, false, 0, false, "john;j.doe", "example.com"},
      {"\"john\"@example.com", false, false, 0, false, "john;j.doe", "example.com"},
      {"john+news@example.com", false, false, '+', false, "john;j.doe", "example.com"},
      {"john+news@example.com", false, false, 0, false, "", "example.com"},
      {"chief9@example.com", false, false, 0, false, "[vip]", "example.com"},
      {"boss@example.com", false, false, 0, false, "[vip]", "example.com"},
      {"only2@example.com", false, false, 0, false, "", "example.com"},
      {"only2@example.com", false, false, 0, true, "only2", "example.com"},
      {"only2@alias.com", false, false, 0, true, "", "alias.com"},
      {"mary@alias.com", false, false, 0, false, "", "alias.com"},
      {"mary@alias.com", true, false, 0, false, "mary", "second.com"},
      {"john@alias.com", true, false, 0, false, "", "second.com"},
      {"postmaster@example.com", true, false, 0, false, "admin", "example.com"},
      {"abuse@example.com", false, true, 0, false, "admin", "example.com"},
      {"nobody@example.com", false, true, 0, false, "catch", "example.com"},
      {"nobody@example.com", true, false, 0, false, "", "example.com"},
      {"john@unknown.org", true, true, 0, true, "", "unknown.org"},
      {"@example.com", true, true, 0, true, "", "example.com"},
      {"john@..", true, true, 0, true, "", "."},
  };
  test::TServerFixture server(Layout());
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Address) + (c.FollowDomainAlias ? " alias" : "") + (c.FollowForward ? " forward" : "") +
                 (c.Separator ? " separator" : "") + (c.AllDomains ? " all domains" : ""));
    // A new override is built for each case, because the cases share one server and differ in
    // these two settings.
    test::TServerConfigOverride config([&](TServerConfig& s) {
      s.SubAddressSeparator = c.Separator;
      s.AliasInAllDomains = c.AllDomains;
    });
    TAccountRecord account;
    // The start value shows up in the comparison if a lookup returns without setting the domain.
    std::string domain = "-";
    EXPECT_EQ(GetAccount(c.Address, account, c.FollowDomainAlias, &domain, c.FollowForward), *c.Found != '\0');
    if (*c.Found) {
      EXPECT_EQ(account.Get(af::Aliases), c.Found);
    }
    EXPECT_EQ(domain, c.PDomain);
  }
  TAccountRecord account;
  ASSERT_TRUE(GetAccount("john@example.com", account));
  EXPECT_EQ(account.Get(af::User::Password), "pw");
  EXPECT_TRUE(AccountExists("mary@alias.com")) << "follows the alias domain";
  EXPECT_FALSE(AccountExists("nobody@example.com")) << "does not forward";
}

TEST(GetAccountTest, CachedLookupsSeeARewrittenUsersCfgAndAStoredPassword) {
  test::TServerFixture server(Layout());
  // Encryption must be on before the next call, or the text written to the file would be plain and
  // the final password check would prove nothing.
  server.Config()->EncryptAccountPasswords = true;
  std::string stored = "secret";
  CryptAccountPassword(stored, true);
  TAccountRecord account;
  ASSERT_TRUE(GetAccount("john@example.com", account));
  ASSERT_TRUE(GetAccount("john@example.com", account)) << "from the cache";
  test::WriteFileBytes(server.DomainDir("example.com") + "users.cfg",
                       UsersCfg(R"({"records": [{"Aliases": "jane;john", "User.Password": ")" + stored + R"("}]})"));
  // The address still exists in the new file but under different aliases, so a hit alone would not
  // be enough: only the changed alias text proves a fresh read.
  ASSERT_TRUE(GetAccount("john@example.com", account));
  EXPECT_EQ(account.Get(af::Aliases), "jane;john") << "the cache saw the new file";
  EXPECT_EQ(account.Get(af::User::Password), "secret");
  server.Config()->DisableCaches = true;
  // With caches disabled the lookup has to work from the file alone.
  ASSERT_TRUE(GetAccount("jane@example.com", account));
}

TEST(GetAccountTest, LookupsWhileUsersCfgIsRenamedOver) {
  test::TServerFixture server(Layout());
  const std::string dir = server.DomainDir("example.com");
  // Both versions contain john, but at index 1 of two records and at index 0 of one. A lookup must
  // therefore succeed at any moment, and combining the position from one version with the contents
  // of the other would miss.
  const std::string a = UsersCfg(R"({"records": [{"Aliases": "x"}, {"Aliases": "john"}]})");
  const std::string b = UsersCfg(R"({"records": [{"Aliases": "john;new"}]})");
  std::atomic<bool> stop{false};
  std::atomic<int> missed{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; ++t)
    readers.emplace_back([&] {
      while (!stop) {
        TAccountRecord account;
        // A found record without john in its aliases counts as a miss too, since it would have
        // been read from the wrong place.
        if (!GetAccount("john@example.com", account) || account.Get(af::Aliases).find("john") == std::string::npos)
          ++missed;
      }
    });
  for (int i = 0; i < 200; ++i) {
    test::WriteFileBytes(dir + "users.tmp", i % 2 ? a : b);
    fs::rename(dir + "users.tmp", dir + "users.cfg");
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(missed, 0);
}

// The library is asked exactly when AccountStorage is 2; every other value
// reads users.cfg, as the domain table does.
TEST(GetAccountTest, DatabaseStorageAsksTheLibrary) {
  for (const uint8_t Storage : {0, 1, 2, 3}) {
    SCOPED_TRACE("AccountStorage " + std::to_string(Storage));
    const bool Database = Storage == 2;
    test::TServerLayout layout = Layout();
    // The setting goes into the layout so that it is in force when the server fixture starts. The
    // lambda copies Storage and does not depend on the loop variable.
    layout.Config = [Storage](TServerConfig& c) {
      c.AccountStorage = Storage;
      c.SubAddressSeparator = '+';
    };
    test::TServerFixture server(layout);
    // The library and its database are supplied in every pass. In file storage it is therefore the
    // setting, not a missing library, that keeps dbuser from being found.
    fs::create_directories(server.Root() + "/Windows/System32");
    fs::copy_file(QZ_DB_STANDIN, server.Root() + "/Windows/System32/db.dll");
    const std::string plain = server.Root() + "/records.bin";
    test::CommandResult r = test::RunCommand(
        std::string(test::Python3()) + " " + QZ_SOURCE_DIR + "/tests/support/server_records.py " + QZ_SOURCE_DIR +
        " " + test::ShellQuote(plain) + " " + test::ShellQuote(R"({"records": [{"Aliases": "dbuser"}]})") +
        " --plain");
    ASSERT_EQ(r.ExitCode, 0) << r.Output;
    r = test::RunCommand(std::string(test::Python3()) + " -c " +
                         test::ShellQuote("import sqlite3, sys\n"
                                          "db = sqlite3.connect(sys.argv[1])\n"
                                          "db.execute('CREATE TABLE users (domain TEXT, position INTEGER, record BLOB)')\n"
                                          "db.execute('INSERT INTO users VALUES (?, 0, ?)', ('example.com', open(sys.argv[2], 'rb').read()))\n"
                                          "db.commit()\n") +
                         " " + test::ShellQuote(server.ServerDir() + "accounts.db") + " " + test::ShellQuote(plain));
    ASSERT_EQ(r.ExitCode, 0) << r.Output;
    TAccountRecord account;
    // dbuser exists only in the database and john, below, only in users.cfg, so each lookup tells
    // which source was asked.
    EXPECT_EQ(GetAccount("DBUser+tag@example.com", account), Database);
    if (Database) {
      EXPECT_EQ(account.Get(af::Aliases), "dbuser");
    }
    EXPECT_EQ(GetAccount("john@example.com", account), !Database) << "users.cfg is read exactly in file storage";
    if (!Database) continue;
    setenv("QZ_DBSTANDIN_RAISE", "1", 1);
    // This address has not been looked up before, so no earlier result can stand in for the
    // failing call.
    EXPECT_FALSE(GetAccount("other@example.com", account)) << "a raising library finds nothing";
    unsetenv("QZ_DBSTANDIN_RAISE");
    const std::string calls = test::ReadFileBytes(server.Root() + "/dbstandin.log");
    // The logged address shows what the library receives: the tag is already removed, while the
    // capital letters are kept and matching them is left to the library.
    EXPECT_NE(calls.find("DBGetLocalUser\tDBUser@example.com\n"), std::string::npos) << calls;
  }
}

}  // namespace
}  // namespace qz
