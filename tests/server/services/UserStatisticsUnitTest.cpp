// userstat.dat read and written by Python's struct ('<d6i'): sums of one day,
// a new day, the year's roll onto a new or an existing "~stat/<year>.dat", a
// torn last record, saturated sums, and two processes updating at once.
#include "server/services/UserStatisticsUnit.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "server/core/AccountUnit.h"
#include "support/FakeTime.h"
#include "support/TestUtil.h"
#include "QZTestPaths.h"
#include "testsupport/ServerFixture.h"

namespace qz {
namespace {

// Records "YYYY-MM-DD c1 c2 c3 c4 c5 c6" one per line (empty text when the
// file is missing); a torn tail shows as "torn N".
const char* kReader = R"(
import datetime, os, struct, sys
path = sys.stdin.read()
if os.path.exists(path):
    data = open(path, 'rb').read()
    for i in range(0, len(data) - len(data) % 32, 32):
        d, *c = struct.unpack_from('<d6i', data, i)
        day = datetime.date(1899, 12, 30) + datetime.timedelta(days=d)
        print(day.isoformat(), *c)
    if len(data) % 32:
        print('torn', len(data) % 32)
)";

// The bytes of records given as (ISO date, six counters) lines, by struct.
const char* kWriter = R"(
import datetime, struct, sys
out = b''
for line in sys.stdin.read().splitlines():
    day, *c = line.split()
    d = (datetime.date.fromisoformat(day) - datetime.date(1899, 12, 30)).days
    out += struct.pack('<d6i', float(d), *map(int, c))
sys.stdout.write(out.hex())
)";

// Runs the Python script against a path in a temporary directory and hands back the bytes, not the
// path, because Dir is local to this call. The exit code is checked with EXPECT, since an ASSERT
// macro cannot return from a function with a result.
std::string UsersFile() {
  test::TempDir Dir;
  const test::CommandResult R = test::RunCommand(
      std::string(test::Python3()) + " " + QZ_SOURCE_DIR + "/tests/support/server_records.py " + QZ_SOURCE_DIR + " " +
      test::ShellQuote(Dir.File("users.cfg")) + " " +
      test::ShellQuote(R"({"records": [{"AccountType": 0, "Aliases": "bob", "User.MailboxPath": "example.test/bob"},
                                       {"AccountType": 1, "Aliases": "list"}]})"));
  EXPECT_EQ(R.ExitCode, 0) << R.Output;
  return test::ReadFileBytes(Dir.File("users.cfg"));
}

// Midday keeps the date well clear of midnight, so the day under test is exactly the one given.
platform::SYSTEMTIME Noon(int Year, int Month, int Day) {
  platform::SYSTEMTIME St;
  St.wYear = static_cast<platform::WORD>(Year);
  St.wMonth = static_cast<platform::WORD>(Month);
  St.wDay = static_cast<platform::WORD>(Day);
  St.wHour = 12;
  return St;
}

class UserStatisticsUnitTest : public ::testing::Test {
 protected:
  // The lookup sits in the constructor body because FServer must be fully built before an account
  // can be found.
  UserStatisticsUnitTest() : FServer(Layout()) {
    EXPECT_TRUE(GetAccount("bob@example.test", FBob));
  }
  // The static local runs the Python script once per process, although gtest builds a new fixture
  // for each test.
  static test::TServerLayout Layout() {
    static const std::string Users = UsersFile();
    test::TServerLayout L;
    L.Domains = {{"example.test", {{"users.cfg", Users}}}};
    return L;
  }
  std::string Box() const { return FServer.MailDir() + "example.test/bob/"; }
  static std::string Read(const std::string& Path) { return test::RunPython(kReader, Path); }
  // Tail is added raw after the packed records, so any tail shorter than 32 bytes leaves an
  // incomplete last record. The parent folder is created first, which lets a test write into
  // "~stat" directly.
  static void WriteRecords(const std::string& Path, const std::string& Lines, const std::string& Tail = "") {
    std::filesystem::create_directories(std::filesystem::path(Path).parent_path());
    test::WriteFileBytes(Path, test::Unhex(test::RunPython(kWriter, Lines)) + Tail);
  }
  void Add(const TUserStatRecord& Counts) { UpdateUserStatistics("bob@example.test", FBob, Counts); }
  // The other four counters keep their defaults, which the expected lines show as 0.
  static TUserStatRecord Counts(int32_t C1, int32_t C4) {
    TUserStatRecord R;
    R.Counter1 = C1;
    R.Counter4 = C4;
    return R;
  }

  // Members are built in declaration order, so the zone is fixed before the server starts and
  // stays fixed until the server is gone.
  test::FixedTimeZone FZone{0};
  test::TServerFixture FServer;
  TAccountRecord FBob;
};

TEST_F(UserStatisticsUnitTest, OneRecordPerDayWithTheSums) {
  {
    test::FakeClock Clock(Noon(2026, 3, 9));
    TUserStatRecord C;
    C.Counter1 = 1, C.Counter2 = 2, C.Counter3 = 3, C.Counter4 = 400, C.Counter5 = 500, C.Counter6 = 600;
    Add(C);
    Add(C);
  }
  EXPECT_EQ(Read(Box() + "userstat.dat"), "2026-03-09 2 4 6 800 1000 1200\n");
  {
    test::FakeClock Clock(Noon(2026, 3, 10));
    Add(Counts(1, 10));
  }
  EXPECT_EQ(Read(Box() + "userstat.dat"), "2026-03-09 2 4 6 800 1000 1200\n2026-03-10 1 0 0 10 0 0\n");
}

TEST_F(UserStatisticsUnitTest, SumsStopAtTheIntegerLimits) {
  // Counter4 starts 647 below the 32-bit maximum and Counter6 648 above the minimum. Adding or
  // subtracting 31457280 would wrap, so both must stop at the limit, while Counter1 still sums
  // normally to 6.
  WriteRecords(Box() + "userstat.dat", "2026-03-09 5 0 0 2147483000 0 -2147483000\n");
  test::FakeClock Clock(Noon(2026, 3, 9));
  TUserStatRecord C;
  C.Counter1 = 1, C.Counter4 = 30 * 1024 * 1024, C.Counter6 = -30 * 1024 * 1024;
  Add(C);
  EXPECT_EQ(Read(Box() + "userstat.dat"), "2026-03-09 6 0 0 2147483647 0 -2147483648\n");
}

TEST_F(UserStatisticsUnitTest, YearRollMovesTheFileOrAppendsToTheYearFile) {
  for (const bool YearFileExists : {false, true}) {
    SCOPED_TRACE(YearFileExists);
    // Without this the second pass would find the 2025 file left by the first.
    std::filesystem::remove_all(Box());
    // Two records and 4 stray bytes make 68 bytes. The reader would print a "torn" line if the
    // roll carried the tail along.
    WriteRecords(Box() + "userstat.dat", "2025-12-30 1 0 0 10 0 0\n2025-12-31 2 0 0 20 0 0\n", "torn");
    // The year file is 34 bytes long, so the moved records must start at offset 32, over the "xx".
    // Appending at 34 would shift every field that follows.
    if (YearFileExists) WriteRecords(Box() + "~stat/2025.dat", "2025-01-02 7 0 0 70 0 0\n", "xx");
    test::FakeClock Clock(Noon(2026, 1, 1));
    Add(Counts(3, 30));
    EXPECT_EQ(Read(Box() + "~stat/2025.dat"), std::string(YearFileExists ? "2025-01-02 7 0 0 70 0 0\n" : "") +
                                                  "2025-12-30 1 0 0 10 0 0\n2025-12-31 2 0 0 20 0 0\n");
    EXPECT_EQ(Read(Box() + "userstat.dat"), "2026-01-01 3 0 0 30 0 0\n");
  }
}

TEST_F(UserStatisticsUnitTest, TornLastRecordIsOverwritten) {
  // The file is 42 bytes long. The new record has to start at offset 32, where its 32 bytes cover
  // the whole tail and end the file at 64.
  WriteRecords(Box() + "userstat.dat", "2026-03-08 1 0 0 10 0 0\n", "0123456789");
  {
    test::FakeClock Clock(Noon(2026, 3, 9));
    Add(Counts(1, 5));
  }
  EXPECT_EQ(Read(Box() + "userstat.dat"), "2026-03-08 1 0 0 10 0 0\n2026-03-09 1 0 0 5 0 0\n");
}

TEST_F(UserStatisticsUnitTest, MissingFolderIsMadeAndOtherAccountsNeedAnAddress) {
  std::filesystem::remove_all(Box());
  test::FakeClock Clock(Noon(2026, 3, 9));
  Add(Counts(1, 1));
  EXPECT_EQ(Read(Box() + "userstat.dat"), "2026-03-09 1 0 0 1 0 0\n");
  TAccountRecord List;
  ASSERT_TRUE(GetAccount("list@example.test", List));
  // With an empty address the list account gets no file; the same call with its address creates
  // one in the folder of that name.
  UpdateUserStatistics("", List, Counts(1, 1));
  EXPECT_FALSE(std::filesystem::exists(FServer.MailDir() + "example.test/list/userstat.dat"));
  UpdateUserStatistics("list@example.test", List, Counts(1, 1));
  EXPECT_EQ(Read(FServer.MailDir() + "example.test/list/userstat.dat"), "2026-03-09 1 0 0 1 0 0\n");
}

TEST_F(UserStatisticsUnitTest, TwoProcessesLoseNoUpdate) {
  test::FakeClock Clock(Noon(2026, 3, 9));
  pid_t Children[2];
  // The clock is set before the fork, so both children start from the same date and compete for a
  // single record.
  for (pid_t& Child : Children) {
    Child = fork();
    ASSERT_GE(Child, 0);
    if (Child == 0) {
      for (int I = 0; I < 1000; ++I) Add(Counts(1, 1000));
      // _exit ends the child here, without running the parent's fixture teardown or going on to
      // the remaining tests.
      _exit(0);
    }
  }
  for (pid_t Child : Children) {
    int Status = 0;
    ASSERT_EQ(waitpid(Child, &Status, 0), Child);
    EXPECT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0);
  }
  // Two children with 1000 updates each give 2000 and 2000 * 1000 = 2000000. Any update that read
  // the record before the other process had written its own would leave a smaller sum.
  EXPECT_EQ(Read(Box() + "userstat.dat"), "2026-03-09 2000 0 0 2000000 0 0\n");
}

}  // namespace
}  // namespace qz
