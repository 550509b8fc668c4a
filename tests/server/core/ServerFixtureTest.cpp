/*
 * Builds test servers in temporary folders and checks what they leave on disk and in the
 * process-wide settings. A layout goes into the fixture, whose constructor writes the folder, sets
 * the globals and starts the units; its end takes all of this back. The tests therefore compare
 * the same globals (ConfigPath, ServerConfig, the banners, GlobalLocks, QZ_ROOT) before, during
 * and after a fixture's scope. As that state is shared by the whole process, each test has to
 * leave it as the next one expects it.
 */
#include "testsupport/ServerFixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "base/DBLibrary.h"
#include "base/GlobalLockUnit.h"
#include "base/ServerConfigUnit.h"
#include "base/ServerLogUnit.h"
#include "base/ServerRuntimeUnit.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SysUtils.h"
#include "server/ServerStartupUnit.h"
#include "support/FakeTime.h"
#include "support/TestUtil.h"

namespace qz {
namespace {

namespace fs = std::filesystem;
namespace pf = qz::platform;
using test::ReadFileBytes;
using test::TServerDomain;
using test::TServerFixture;
using test::TServerLayout;

using test::FreeForOthers;

// Every global lock is made and excludes other threads while held.
void ExpectGlobalLocksReal() {
  for (uint8_t i = 0; i < 8; ++i) {
    SCOPED_TRACE(static_cast<int>(i));
    TCriticalSection* cs = GlobalLocks[i].load();
    ASSERT_NE(cs, nullptr);
    // The guard lets go at the end of each round, so only one of the eight locks is held at a
    // time. A null lock ends this helper early through the assertion above and leaves the later
    // locks unchecked.
    TGlobalLockGuard guard(i);
    EXPECT_FALSE(FreeForOthers(cs));
  }
}

// QZ_ROOT as it stands; nullopt when unset.
std::optional<std::string> RootVariable() {
  // The text is copied at once, because a later setenv or unsetenv may invalidate the pointer. An
  // empty value stays distinct from an unset one.
  const char* v = getenv("QZ_ROOT");
  return v ? std::optional<std::string>(v) : std::nullopt;
}

TServerLayout TwoDomains() {
  TServerLayout L;
  // The mixed-case name must end up as a lower-case folder. The explicit length 3 keeps the zero
  // byte, where a plain C string would end.
  L.Domains = {
      {"Example.COM", {{"users.cfg", std::string("\x01\x00\xff", 3)}, {"bind.dat", "10.0.0.1;10.0.0.2\r\n"}}},
      {"example.org", {{"domain.cfg", std::string(70, '\x5a')}}},
  };
  L.ConfigFiles = {{"subdomains.dat", "*.example.com=example.com\r\n"}, {"lists/groups.dat", "[staff]\r\n"}};
  L.MailFiles = {{"example.com/john/size.dat", "1000"}};
  L.TempFiles = {{"queued.tmp", "Subject: x\r\n"}};
  L.DefaultBanner = "Test banner";
  L.IPBanners = {{"127.0.0.2", "Second banner"}};
  // The callback appends to MailPath instead of replacing it. The result
  // "mail/override-after-paths/" can only come about if the fixture has set its own path before
  // calling it.
  L.Config = [](TServerConfig& C) {
    C.EncryptAccountPasswords = true;
    C.MailPath += "override-after-paths/";
  };
  return L;
}

TEST(ServerFixtureTest, LaysOutTheServerFolderAndPointsTheServerThere) {
  TServerFixture F(TwoDomains());
  const std::string server = F.Root() + "/Server/";
  EXPECT_EQ(RootVariable(), F.Root());
  EXPECT_EQ(F.ServerDir(), server);

  // Each domain's files lie in its lower-case folder below config/; each
  // domain has a mail folder.
  EXPECT_EQ(ReadFileBytes(server + "config/example.com/users.cfg"), std::string("\x01\x00\xff", 3));
  EXPECT_EQ(ReadFileBytes(server + "config/example.com/bind.dat"), "10.0.0.1;10.0.0.2\r\n");
  EXPECT_EQ(ReadFileBytes(server + "config/example.org/domain.cfg"), std::string(70, '\x5a'));
  // The look-up takes the domain in yet another case and still has to give the lower-case folder.
  EXPECT_EQ(F.DomainDir("EXAMPLE.com"), server + "config/example.com/");
  EXPECT_TRUE(fs::is_directory(server + "mail/example.com"));
  // This domain has no mail files in the layout, so its folder has to come from the domain list
  // alone.
  EXPECT_TRUE(fs::is_directory(server + "mail/example.org"));
  EXPECT_EQ(ReadFileBytes(server + "config/subdomains.dat"), "*.example.com=example.com\r\n");
  EXPECT_EQ(ReadFileBytes(server + "config/lists/groups.dat"), "[staff]\r\n");
  EXPECT_EQ(ReadFileBytes(server + "mail/example.com/john/size.dat"), "1000");
  EXPECT_EQ(ReadFileBytes(server + "temp/queued.tmp"), "Subject: x\r\n");
  EXPECT_TRUE(fs::is_directory(server + "logs"));

  // The paths, the domain count and the test's own settings (applied last).
  EXPECT_EQ(ConfigPath, server + "config/");
  EXPECT_EQ(ServerConfig.TempPath, server + "temp/");
  EXPECT_EQ(ServerConfig.LogPath, server + "logs/");
  EXPECT_EQ(ServerConfig.MailPath, server + "mail/override-after-paths/");
  EXPECT_EQ(ServerConfig.DomainCount, 2);
  EXPECT_TRUE(ServerConfig.EncryptAccountPasswords);
  TShortString resolved;
  // The input has a backslash while the expected path has a forward slash, so this checks the
  // separator's conversion along with the base folder.
  ResolveConfigPath("lists\\groups.dat", "", false, resolved);
  EXPECT_EQ(resolved, server + "config/lists/groups.dat") << "relative configuration paths resolve below config/";

  TShortString banner;
  GetBannerForIP("127.0.0.2", banner);
  EXPECT_EQ(banner, "Second banner");
  GetBannerForIP("127.0.0.1", banner);
  EXPECT_EQ(banner, "Test banner");
}

// Everything the fixture set is put back when it goes, with QZ_ROOT set or
// not before it, also after the test changed settings through the fixture.
TEST(ServerFixtureTest, UndoesAllAtExit) {
  // An untouched configuration serves as the reference for the values the fixture has to bring
  // back.
  const TServerConfig defaults;
  for (bool rootSet : {false, true}) {
    SCOPED_TRACE(rootSet ? "QZ_ROOT set before" : "QZ_ROOT unset before");
    // The folder is declared outside the inner block so that it outlives the fixture and its path
    // can still be compared with QZ_ROOT afterwards.
    test::TempDir outer;
    if (rootSet)
      setenv("QZ_ROOT", outer.Path().c_str(), 1);
    else
      unsetenv("QZ_ROOT");
    // These marks differ from the defaults and from what the fixture sets, so a reset to defaults
    // would not pass for a restore.
    ConfigPath = "/before/";
    DefaultBanner = "before";
    IPBanners = {{"10.1.1.1", "before"}};
    std::string root;
    {
      // The fixture's destructor runs at the end of this block; the root was copied out because
      // the object is gone when the checks run.
      TServerFixture F(TwoDomains());
      root = F.Root();
      // Changed after construction, these show that the restore also covers settings the fixture
      // did not set itself: DomainCount goes from 2 to 7 and must end at 0.
      F.Config()->SizeFileMode = 1;
      F.Config()->DomainCount = 7;
      // Without proof that the units were running, finding null locks and no hook afterwards would
      // show nothing.
      ASSERT_NE(GlobalLocks[lkCaches].load(), nullptr);
      ASSERT_TRUE(DBLibraryHooks().LogAPIError);
    }
    EXPECT_FALSE(fs::exists(root)) << "the folder is removed";
    EXPECT_EQ(RootVariable(), rootSet ? std::optional<std::string>(outer.Path()) : std::nullopt);
    EXPECT_EQ(ConfigPath, "/before/");
    EXPECT_EQ(DefaultBanner, "before");
    ASSERT_EQ(IPBanners.size(), 1u);
    EXPECT_EQ(IPBanners[0].Banner, "before");
    EXPECT_EQ(ServerConfig.MailPath, defaults.MailPath);
    EXPECT_EQ(ServerConfig.TempPath, defaults.TempPath);
    EXPECT_EQ(ServerConfig.LogPath, defaults.LogPath);
    EXPECT_EQ(ServerConfig.DomainCount, 0);
    EXPECT_EQ(ServerConfig.SizeFileMode, defaults.SizeFileMode);
    EXPECT_FALSE(ServerConfig.EncryptAccountPasswords);
    for (uint8_t i = 0; i < 8; ++i) EXPECT_EQ(GlobalLocks[i].load(), nullptr) << "lock " << int(i);
    EXPECT_FALSE(DBLibraryHooks().LogAPIError) << "the server log is shut down";
  }
  // The last round leaves QZ_ROOT naming a removed folder and the "before" marks in the globals. A
  // later test expects an empty ConfigPath, so they must not outlive this one.
  unsetenv("QZ_ROOT");
  ResetServerRuntime();
}

// A layout that cannot be written fails the fixture before it changes
// anything, and leaves no folder behind.
TEST(ServerFixtureTest, LayoutThatCannotBeWrittenChangesNothing) {
  test::TempDir tmp;
  const char* oldTmp = getenv("TMPDIR");
  const std::optional<std::string> savedTmp = oldTmp ? std::optional<std::string>(oldTmp) : std::nullopt;
  // With TMPDIR pointing to an empty folder of the test's own, a folder left behind by the fixture
  // can be found there.
  setenv("TMPDIR", tmp.Path().c_str(), 1);
  unsetenv("QZ_ROOT");
  TServerLayout L;
  // "a" is written as a file, so "a/b" would need a folder where that file stands, and the layout
  // fails halfway.
  L.ConfigFiles = {{"a", "a file"}, {"a/b", "below a file"}};
  L.Config = [](TServerConfig& C) { C.DomainCount = 5; };
  // A constructor that throws gets no destructor call for its object, so the half-made folder has
  // to be cleaned up within the construction itself.
  EXPECT_THROW(TServerFixture F(L), std::exception);
  if (savedTmp)
    setenv("TMPDIR", savedTmp->c_str(), 1);
  else
    unsetenv("TMPDIR");
  EXPECT_TRUE(fs::is_empty(tmp.Path())) << "the half-made folder is removed";
  EXPECT_EQ(RootVariable(), std::nullopt);
  EXPECT_EQ(ServerConfig.DomainCount, 0);
  EXPECT_EQ(ConfigPath, "");
  EXPECT_EQ(GlobalLocks[lkGeneral].load(), nullptr);
}

TEST(ServerFixtureTest, StartUpMakesTheGlobalLocksReal) {
  {
    // With StartUnits off the locks stay null, which ties the real locks below to the start-up.
    // The block ends this fixture before the next one begins, so the two never overlap.
    TServerLayout L;
    L.StartUnits = false;
    TServerFixture F(L);
    for (uint8_t i = 0; i < 8; ++i) EXPECT_EQ(GlobalLocks[i].load(), nullptr) << "lock " << int(i);
  }
  TServerFixture F;
  ExpectGlobalLocksReal();
  // The pool must use the very same lock object as the global number, or the two would not exclude
  // each other.
  EXPECT_EQ(PoolLocks[plDatabase].Lock, GlobalLocks[lkDatabase].load());
}

// The server log writes below logs/, where the helpers read its lines.
TEST(ServerFixtureTest, LogLinesAreReadFromTheLogFolder) {
  // Zone and clock are fixed so that the date in the file names and the stamp 10:20:30 do not
  // depend on the machine.
  test::FixedTimeZone zone(0);
  test::FakeClock clock(test::SystemTime(2026, 12, 12, 10, 20, 30));
  TServerFixture F;
  const pf::TDateTime day = pf::EncodeDate(2026, 12, 12);
  EXPECT_EQ(TServerFixture::LogFileName(0, day), "s20261212.log");
  EXPECT_EQ(TServerFixture::LogFileName(4, day), "antivirus/20261212.log");
  EXPECT_EQ(TServerFixture::LogFileName(18, day), "") << "service 18 writes no file";
  EXPECT_TRUE(F.LogLines(0, day).empty()) << "no file yet";

  // The name is padded to 16 columns and 0x10 appears as [0010]; the service number picks the
  // file, 0 the "s" file and 4 the one below antivirus/.
  WriteLog(0x10, 0, "bob", "one", 1);
  WriteLog(0x10, 0, "bob", "two", 1);
  WriteLog(0x10, 4, "av", "found", 2);
  EXPECT_EQ(F.LogLines(0, day), (std::vector<std::string>{"bob             [0010] 10:20:30 one",
                                                          "bob             [0010] 10:20:30 two"}));
  EXPECT_EQ(F.LogLines("antivirus/20261212.log"),
            (std::vector<std::string>{"av              [0010] 10:20:30 found"}));
  // The raw bytes show the CR LF after each line, which LogLines leaves out of its results.
  EXPECT_EQ(ReadFileBytes(F.LogDir() + "s20261212.log"),
            "bob             [0010] 10:20:30 one\r\nbob             [0010] 10:20:30 two\r\n");

  // The start-up attached the system log to the database library's error report.
  DBLibraryHooks().LogAPIError("LoadLibrary", "db.dll", false, 126);
  // The hook's report lands in the log of service 12. Only part of the line is compared, after the
  // count has made the index valid.
  const std::vector<std::string> system = F.LogLines(12, day);
  ASSERT_EQ(system.size(), 1u);
  EXPECT_NE(system[0].find("function LoadLibrary('db.dll') error 126"), std::string::npos) << system[0];
}

}  // namespace
}  // namespace qz
