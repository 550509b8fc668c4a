/*
 * Runs the server log against real files in a temporary root and compares them byte for byte.
 * GetLogTarget and FormatLogLine are first checked alone, for where a message goes and how its
 * line looks; the later tests send messages through WriteLog and read back the files, the buffer
 * in GetLogData, the captured debugger lines, a syslog datagram or the database calls. Settings
 * travel through the shared ServerConfig, and the fake clock fixes the times and file names in the
 * expected text. Each test runs between InitServerLog and DoneServerLog, so one that shuts the log
 * down itself starts it again before it ends.
 */
#include "base/ServerLogUnit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/NetPeers.h"
#include "base/DBLibrary.h"
#include "base/GlobalLockUnit.h"
#include "base/ServerConfigUnit.h"
#include "base/ServiceCommandUnit.h"
#include "base/SocketsUnit.h"
#include "base/StructureUnit.h"
#include "platform/win/DebugOutput.h"
#include "platform/win/WinTypes.h"
#include "support/FakeTime.h"
#include "support/TestUtil.h"
#include "testsupport/ServerConfigOverride.h"
#include "QZTestPaths.h"

#ifndef QZ_DB_STANDIN
#error "the db.dll stand-in (testsupport/dbstandin) is not wired to this test program"
#endif

namespace qz {
namespace {

namespace fs = std::filesystem;
namespace pf = qz::platform;
using test::ReadFileBytes;
using test::WriteFileBytes;

// A fresh root and log folder, the global locks, a UTC zone and the clock at
// 2026-12-12 10:20:30; the debugger output is captured.
class ServerLogTest : public ::testing::Test {
 protected:
  // The root and log path are set before the log starts, and the global locks are set up before it
  // as well. TearDown takes these down in the opposite order.
  void SetUp() override {
    setenv("QZ_ROOT", Root.Path().c_str(), 1);
    // The closing slash matters, because a target such as "s" or "antivirus/" is joined straight
    // onto this path. The folder itself is not created here.
    Config->LogPath = Root.Path() + "/logs/";
    InitGlobalLocks(true);
    InitServerLog();
    // The sink holds a pointer to this fixture, so it must be removed before the fixture goes
    // away.
    pf::SetDebugOutputSink([this](const std::string& Text) { Debug.push_back(Text); });
  }
  // Runs while the members still exist, so lines that DoneServerLog writes out of the buffers
  // still find the temporary root and the test's settings.
  void TearDown() override {
    pf::SetDebugOutputSink(nullptr);
    DoneServerLog();
    DoneDBLibrary();
    InitGlobalLocks(false);
    unsetenv("QZ_ROOT");
  }
  std::string Log(const std::string& Name) const { return ReadFileBytes(Root.File("logs/" + Name)); }
  bool LogExists(const std::string& Name) const { return fs::exists(Root.File("logs/" + Name)); }
  // Every file below the log folder, as paths relative to it.
  std::vector<std::string> LogFiles() const {
    std::vector<std::string> files;
    // The iterator below throws on a folder that doesn't exist, and tests that write nothing may
    // never have one. A missing folder counts as no files.
    if (!fs::exists(Root.File("logs"))) return files;
    for (const auto& e : fs::recursive_directory_iterator(Root.File("logs")))
      if (e.is_regular_file()) files.push_back(fs::relative(e.path(), Root.File("logs")).string());
    // Directory order is unspecified; sorting lets a test compare against a fixed list.
    std::sort(files.begin(), files.end());
    return files;
  }

  // Declared first and therefore destroyed last: the shared settings return to their old values
  // only after the clock, zone and folder are gone.
  test::TServerConfigOverride Config;
  test::TempDir Root;
  test::FixedTimeZone Zone{0};
  test::FakeClock Clock{test::SystemTime(2026, 12, 12, 10, 20, 30)};
  std::vector<std::string> Debug;
};

TEST_F(ServerLogTest, TargetsAndWhenEachServiceWrites) {
  // Lvl follows the service's entry in LogLevels, while Maint and Queue follow their own switches.
  // Never refuses even with the settings on, and Always accepts even with them off. None marks a
  // service without a target, which is still accepted and leaves the target string alone.
  enum Rule { Lvl, Never, Always, Maint, Queue, None };
  const struct {
    int Service;
    const char* Target;
    Rule When;
  } cases[] = {
      {0, "s", Lvl},           {1, "p", Lvl},          {2, "m", Lvl},
      {3, "c", Lvl},           {4, "antivirus/", Lvl}, {5, "i", Lvl},
      {6, "im/", Never},       {7, "g", Lvl},          {8, "f", Lvl},
      {9, "antispam/", Lvl},   {10, "sip/", Lvl},      {11, "maintenance/", Maint},
      {12, "e", Always},       {13, "reports/", Always}, {14, "webmail/", Always},
      {15, "syncml/", Always}, {16, "im-presence/", Never}, {17, "webdav/", Always},
      {18, nullptr, None},     {19, nullptr, None},    {20, "queue/", Queue},
      {21, "sms/", Lvl},       {22, "ldap/", Lvl},     {23, nullptr, None},
      {24, "syncmlpush/", Lvl}, {25, nullptr, None},   {255, nullptr, None},
  };
  const std::string folder = ServerConfig.LogPath;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Service);
    const auto svc = static_cast<uint8_t>(c.Service);
    for (bool on : {false, true}) {
      SCOPED_TRACE(on ? "settings on" : "settings off");
      test::TServerConfigOverride settings([on](TServerConfig& C) {
        // The calls below pass message level 1, which setting 3 accepts and setting 0 refuses.
        for (auto& level : C.LogLevels) level = on ? 3 : 0;
        C.MaintenanceLog = on;
        C.QueueLog = on;
      });
      // Service 11 gives false and then true over the two rounds, service 6 gives false twice, and
      // service 18 gives true twice.
      bool expected = c.When == Always || c.When == None || (on && c.When != Never);
      // A marker text, set again before each call, shows whether the function wrote to the target
      // at all.
      TShortString target = "as passed";
      // The last argument asks for the bare name without the folder. The one before it asks for
      // the check to affect the target; the answer returned is the same without it, but then even
      // a refused service gets its folder.
      EXPECT_EQ(GetLogTarget(svc, target, 1, false, true), expected);
      EXPECT_EQ(target, c.Target ? c.Target : "as passed");
      target = "as passed";
      EXPECT_EQ(GetLogTarget(svc, target, 1, false, false), expected);
      EXPECT_EQ(target, c.Target ? folder + c.Target : "as passed");
      target = "as passed";
      GetLogTarget(svc, target, 1, true, false);
      // With the settings off, service 0 yields just "s"; with them on it yields the log folder
      // followed by "s".
      EXPECT_EQ(target, !c.Target ? "as passed" : expected ? folder + c.Target : c.Target)
          << "a refused service gets no folder when asked to check";
    }
  }
}

TEST_F(ServerLogTest, LevelSettingAgainstMessageLevel) {
  // Rows: the setting 0..4; columns: message levels 0..5 (only bits 0 and 1 count).
  const char* expected[] = {"------", "-XXX-X", "--XX--", "-XXX-X", "------"};
  // Setting 2 accepts levels 2 and 3 only. Level 5 counts as 1, so settings 1 and 3 accept it and
  // setting 2 doesn't; level 4 counts as 0 and is refused throughout. Setting 4 lies beyond the
  // useful range and refuses everything, as 0 does.
  for (int setting = 0; setting < 5; ++setting) {
    test::TServerConfigOverride levels(
        [setting](TServerConfig& C) { C.LogLevels[7] = static_cast<uint8_t>(setting); });
    std::string got;
    for (int level = 0; level < 6; ++level) {
      TShortString target;
      got += GetLogTarget(7, target, static_cast<uint8_t>(level), true, false) ? 'X' : '-';
    }
    EXPECT_EQ(got, expected[setting]) << "setting " << setting;
  }
  TShortString target;
  EXPECT_TRUE(GetLogTarget(0, target, 1, true, false)) << "service 0 defaults to level 3";
  EXPECT_FALSE(GetLogTarget(4, target, 1, true, false)) << "service 4 defaults to level 2";
  EXPECT_TRUE(GetLogTarget(4, target, 2, true, false));
  // Even level 3 is refused here, which matches the rows for settings 0 and 4 above.
  EXPECT_FALSE(GetLogTarget(1, target, 3, true, false));
}

// The account is filled up to 15 columns and followed by a space, and a longer one is not cut. The
// thread number is hexadecimal with at least four digits and always an even count, so 0x12345
// becomes 012345. Text ends at the first line feed, along with a carriage return just before it,
// unless the whole text is asked for; a carriage return alone ends nothing. Time formats 2 and 200
// give the same long form.
TEST_F(ServerLogTest, LineLayout) {
  const struct {
    uint32_t ThreadId;
    const char* Account;
    const char* Text;
    bool Whole;
    uint8_t TimeFormat;
    const char* Line;
  } cases[] = {
      {0, "bob", "hello", false, 0, "bob             [0000] 10:20:30 hello"},
      {0xA, "alice@example.com", "x", false, 0, "alice@example.com [000A] 10:20:30 x"},
      {0x1A2, "a", "t", false, 0, "a               [01A2] 10:20:30 t"},
      {0x12345, "a", "t", false, 0, "a               [012345] 10:20:30 t"},
      {0xDEADBEEF, "a", "t", false, 1, "a               [DEADBEEF] 2026-12-12 10:20:30 t"},
      {1, "a", "first\r\nsecond", false, 0, "a               [0001] 10:20:30 first"},
      {1, "a", "first\nsecond", false, 0, "a               [0001] 10:20:30 first"},
      {1, "a", "first\r\nsecond", true, 0, "a               [0001] 10:20:30 first\r\nsecond"},
      {1, "a", "cr\ronly", false, 0, "a               [0001] 10:20:30 cr\ronly"},
      {1, "a", "t", false, 2, "a               [0001] Sat, 12 Dec 2026 10:20:30 +0000 t"},
      {1, "a", "t", false, 200, "a               [0001] Sat, 12 Dec 2026 10:20:30 +0000 t"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Line);
    Config->LogTimeFormat = c.TimeFormat;
    TDateTime time = 0;
    EXPECT_EQ(FormatLogLine(c.ThreadId, c.Account, c.Text, c.Whole, time), c.Line);
    // The time handed back is a day number plus a fraction of a day: 10:20:30 is 37230 seconds,
    // about 0.431 of a day.
    EXPECT_DOUBLE_EQ(time, pf::EncodeDate(2026, 12, 12) + (10 * 3600 + 20 * 60 + 30) / 86400.0);
  }
  // The last row left format 200 behind, which would make the prefix longer than the one expected
  // below.
  Config->LogTimeFormat = 0;
  TDateTime time = 0;
  const std::string line = FormatLogLine(1, "a", std::string(300, 'x'), false, time);
  // The limit covers the whole line and not the text alone: the prefix takes 32 characters, so 223
  // of the 300 remain.
  EXPECT_EQ(line.size(), 255u);
  EXPECT_EQ(line, ("a               [0001] 10:20:30 " + std::string(300, 'x')).substr(0, 255));
}

TEST_F(ServerLogTest, WritesDailyFilesWithCrLf) {
  WriteLog(0x10, 0, "bob", "one\r\nignored", 1);
  WriteLog(0x10, 0, "bob", "two", 1);
  // Service 4 starts at setting 2, so this message needs level 2 to be written; the error line for
  // service 12 gets through with level 0.
  WriteLog(0x10, 4, "av", "found", 2);
  WriteLog(0x10, 12, "SYSTEM", "error", 0);
  EXPECT_EQ(Log("s20261212.log"),
            "bob             [0010] 10:20:30 one\r\n"
            "bob             [0010] 10:20:30 two\r\n");
  EXPECT_EQ(Log("antivirus/20261212.log"), "av              [0010] 10:20:30 found\r\n")
      << "a subfolder target is created with the file";
  EXPECT_EQ(Log("e20261212.log"), "SYSTEM          [0010] 10:20:30 error\r\n") << "service 12 always writes";
  EXPECT_EQ(LogFiles(), (std::vector<std::string>{"antivirus/20261212.log", "e20261212.log", "s20261212.log"}));
}

TEST_F(ServerLogTest, MessagesThatWriteNothing) {
  // With the level settings wide open, each refusal below has another cause: an empty account, a
  // service that never writes, or a switch that is off. The debugger output is on as well, to show
  // that a refused message reaches no output at all.
  for (auto& level : Config->LogLevels) level = 3;
  Config->DebugLog = true;
  WriteLog(1, 0, "", "no account", 1);
  WriteLog(1, 6, "a", "im", 3);
  WriteLog(1, 16, "a", "presence", 3);
  WriteLog(1, 11, "a", "maintenance off", 3);
  WriteLog(1, 20, "a", "queue off", 3);
  // Lowered only now, so that the last message is refused by its level alone.
  Config->LogLevels[1] = 2;
  WriteLog(1, 1, "a", "level 1 under setting 2", 1);
  EXPECT_EQ(LogFiles(), std::vector<std::string>{});
  EXPECT_TRUE(Debug.empty());
}

TEST_F(ServerLogTest, ServicesWithoutTargetWriteNoFileButReachOtherOutputs) {
  Config->DebugLog = true;
  for (int svc : {18, 19, 23, 25, 200}) {
    WriteLog(1, static_cast<uint8_t>(svc), "a", "t", 1);
    // The sixth argument makes this call a flush, so ten calls leave five debugger lines.
    WriteLog(1, static_cast<uint8_t>(svc), "a", "t", 1, true);
  }
  EXPECT_EQ(LogFiles(), std::vector<std::string>{});
  EXPECT_EQ(Debug.size(), 5u) << "one line each; the flushes reach no other output";
}

TEST_F(ServerLogTest, BufferingWaitsUntilTheBufferOverflowsOrThreadZero) {
  // A line waits until the buffer grows past this size. The lines below take 44 characters each,
  // so the third one brings it to 132 and sends all three to the file.
  Config->LogBufferSize = 100;
  const std::string line = "bob             [0005] 10:20:30 0123456789";  // 42 + CR LF = 44
  WriteLog(5, 0, "bob", "0123456789", 1);
  WriteLog(5, 0, "bob", "0123456789", 1);
  EXPECT_FALSE(LogExists("s20261212.log")) << "88 characters wait";
  EXPECT_EQ(GetLogData(0).Buffer.size(), 88u);
  WriteLog(5, 0, "bob", "0123456789", 1);
  EXPECT_EQ(Log("s20261212.log"), line + "\r\n" + line + "\r\n" + line + "\r\n") << "132 > 100 writes all";
  EXPECT_EQ(GetLogData(0).Buffer, "");

  WriteLog(5, 0, "bob", "0123456789", 1);
  WriteLog(0, 0, "bob", "now", 1);
  EXPECT_EQ(Log("s20261212.log"), line + "\r\n" + line + "\r\n" + line + "\r\n" + line + "\r\n" +
                                      "bob             [0000] 10:20:30 now\r\n")
      << "thread 0 writes the whole buffer at once";

  WriteLog(5, 0, "bob", "flushed", 1);
  EXPECT_EQ(Log("s20261212.log").find("flushed"), std::string::npos);
  // An ordinary message with an empty account is dropped, but a flush is carried out all the same.
  // It comes from thread 9, so it also writes out lines that another thread left.
  WriteLog(9, 0, "", "", 1, true);
  EXPECT_NE(Log("s20261212.log").find("bob             [0005] 10:20:30 flushed\r\n"), std::string::npos)
      << "a flush writes the buffer; its own line is not written";
  EXPECT_EQ(Log("s20261212.log").find("[0009]"), std::string::npos);

  // Services 11, 12 and 20 are written line by line.
  Config->MaintenanceLog = true;
  Config->QueueLog = true;
  // Each of these lines is 40 characters with its line end and would still be waiting under the
  // limit of 100 if it were buffered.
  for (int svc : {11, 12, 20}) WriteLog(5, static_cast<uint8_t>(svc), "a", "direct", 1);
  EXPECT_TRUE(LogExists("maintenance/20261212.log"));
  EXPECT_TRUE(LogExists("e20261212.log"));
  EXPECT_TRUE(LogExists("queue/20261212.log"));
}

TEST_F(ServerLogTest, ThreadsLoggingAtOnceLoseNoLine) {
  // Large enough to hold many lines, so the four threads compete for the shared buffer as well as
  // for the file.
  Config->LogBufferSize = 4096;
  std::vector<std::thread> threads;
  for (uint32_t t = 1; t <= 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 500; ++i) WriteLog(t, 0, "bob", "line " + std::to_string(i), 1);
    });
  for (auto& t : threads) t.join();
  // Thread 0 forces out what is still buffered; without this call the tail of the log would be
  // missing from the count.
  WriteLog(0, 0, "bob", "last", 1);
  const std::string log = Log("s20261212.log");
  size_t lines = 0;
  for (size_t at = 0; (at = log.find("\r\n", at)) != std::string::npos; at += 2) ++lines;
  // Four threads with 500 lines each, plus the closing one. A line torn apart by another thread
  // could keep this count right, so the loop below also looks for each thread's last line in one
  // piece.
  EXPECT_EQ(lines, 2001u);
  for (uint32_t t = 1; t <= 4; ++t) {
    const std::string tag = "[000" + std::to_string(t) + "] 10:20:30 line 499\r\n";
    EXPECT_NE(log.find(tag), std::string::npos) << tag;
  }
}

TEST_F(ServerLogTest, LinesBufferedBeforeMidnightGoToTheirOwnDay) {
  // Hides the fixture's clock with one that stands a second before midnight.
  test::FakeClock late(test::SystemTime(2026, 12, 31, 23, 59, 59));
  Config->LogBufferSize = 10000;
  WriteLog(5, 0, "bob", "old year", 1);
  WriteLog(5, 12, "bob", "old year", 1);
  // Two seconds take the clock from 23:59:59 to 00:00:01 on the next day. The buffer is far from
  // full, so only the change of day can cause the old line to be written, and it must land in the
  // file of the day it was logged.
  pf::AdvanceFakeClock(2000);
  WriteLog(5, 0, "bob", "new year", 1);
  WriteLog(5, 12, "bob", "new year", 1);
  EXPECT_EQ(Log("s20261231.log"), "bob             [0005] 23:59:59 old year\r\n");
  EXPECT_FALSE(LogExists("s20270101.log")) << "the new line waits in the buffer";
  EXPECT_EQ(GetLogData(0).Buffer, "bob             [0005] 00:00:01 new year\r\n");
  EXPECT_DOUBLE_EQ(GetLogData(0).Day, pf::EncodeDate(2027, 1, 1));
  EXPECT_EQ(Log("e20261231.log"), "bob             [0005] 23:59:59 old year\r\n");
  EXPECT_EQ(Log("e20270101.log"), "bob             [0005] 00:00:01 new year\r\n");

  // Shutting down is the only thing that writes the waiting line here. The log is started again
  // afterwards because TearDown shuts it down once more.
  DoneServerLog();
  EXPECT_EQ(Log("s20270101.log"), "bob             [0005] 00:00:01 new year\r\n") << "shut-down writes buffers out";
  InitServerLog();
}

TEST_F(ServerLogTest, RolloverBySize) {
  // Sizes are compared in whole units of 1024 bytes, and a file is left behind only when its size
  // exceeds this number.
  Config->MaxLogSize = 1;
  WriteLog(1, 12, "a", "first", 1);
  WriteLog(1, 13, "a", "first", 1);
  EXPECT_TRUE(LogExists("e20261212-00.log")) << "the first file of a day has index 00";
  EXPECT_TRUE(LogExists("reports/20261212-00.log"));

  WriteFileBytes(Root.File("logs/s20261212-00.log"), std::string(1500, 'x'));
  WriteLog(1, 0, "a", "still 00", 1);
  EXPECT_EQ(ReadFileBytes(Root.File("logs/s20261212-00.log")),
            std::string(1500, 'x') + "a               [0001] 10:20:30 still 00\r\n")
      << "1500 div 1024 = 1 fits";
  // 2100 div 1024 is 2, which is more than 1, so the line goes to the next index.
  WriteFileBytes(Root.File("logs/s20261212-00.log"), std::string(2100, 'x'));
  WriteLog(1, 0, "a", "next", 1);
  EXPECT_EQ(Log("s20261212-01.log"), "a               [0001] 10:20:30 next\r\n");
  EXPECT_EQ(GetLogData(0).Counter, 1);
  // Raised past every full file, and kept.
  WriteFileBytes(Root.File("logs/s20261212-01.log"), std::string(3000, 'x'));
  // Files 01 and 02 count as 2 and 3 units, both too large, so a single write has to step over
  // both and arrive at 03.
  WriteFileBytes(Root.File("logs/s20261212-02.log"), std::string(2048 + 1024, 'x'));
  WriteLog(1, 0, "a", "later", 1);
  EXPECT_EQ(Log("s20261212-03.log"), "a               [0001] 10:20:30 later\r\n");
  EXPECT_EQ(GetLogData(0).Counter, 3);
  // A new day starts again at 00.
  pf::AdvanceFakeClock(24ull * 3600 * 1000);
  WriteLog(1, 0, "a", "tomorrow", 1);
  EXPECT_TRUE(LogExists("s20261213-00.log"));
  EXPECT_EQ(GetLogData(0).Counter, 0);
}

TEST_F(ServerLogTest, BufferWhoseFileCannotBeOpenedIsKept) {
  Config->LogBufferSize = 10;
  // A file where the log folder should be: nothing can be opened below it.
  WriteFileBytes(Root.File("blocked"), "");
  // The path now leads through a regular file, so opening a log below it fails whatever the user's
  // rights are.
  Config->LogPath = Root.File("blocked") + "/";
  Config->DebugLog = true;
  // Each line is longer than the buffer size of 10, so each call tries to write and fails, and the
  // text stays in the buffer.
  WriteLog(5, 0, "a", "kept one", 1);
  WriteLog(5, 0, "a", "kept two", 1);
  EXPECT_EQ(GetLogData(0).Buffer,
            "a               [0005] 10:20:30 kept one\r\na               [0005] 10:20:30 kept two\r\n");
  EXPECT_EQ(Debug.size(), 2u) << "a file that cannot be opened is no fault: the other outputs still run";

  Config->LogPath = Root.Path() + "/logs/";
  // The first write after the folder works again takes the kept lines along, ahead of its own and
  // in their old order.
  WriteLog(5, 0, "a", "three", 1);
  EXPECT_EQ(Log("s20261212.log"),
            "a               [0005] 10:20:30 kept one\r\na               [0005] 10:20:30 kept two\r\n"
            "a               [0005] 10:20:30 three\r\n");

  // Beyond the limit the oldest whole lines go.
  Config->LogPath = Root.File("blocked") + "/";
  // Otherwise the sink would collect all 6000 lines.
  Config->DebugLog = false;
  const std::string text(200, 'y');
  for (int i = 0; i < 6000; ++i) WriteLog(5, 0, "a", text, 1);
  const std::string buffer = GetLogData(0).Buffer;
  EXPECT_LE(buffer.size(), LogBufferLimit);
  // Each line is 234 characters with its line end. Dropping whole lines leaves less than one line
  // of free room below the limit, so 300 is a loose bound.
  EXPECT_GT(buffer.size(), LogBufferLimit - 300);
  EXPECT_EQ(buffer.substr(0, 32), "a               [0005] 10:20:30 ") << "starts at a whole line";
  EXPECT_EQ(buffer.substr(buffer.size() - 2), "\r\n");
}

TEST_F(ServerLogTest, NoLogFilesStillFeedsTheOtherOutputs) {
  Config->NoLogFiles = true;
  Config->DebugLog = true;
  Config->LogBufferSize = 1000;
  WriteLog(5, 0, "a", "x\r\ny", 1);
  WriteLog(5, 0, "a", "", 1, true);
  EXPECT_EQ(LogFiles(), std::vector<std::string>{});
  EXPECT_EQ(Debug, std::vector<std::string>{"a               [0005] 10:20:30 x"}) << "a flush reaches no other output";
}

TEST_F(ServerLogTest, AppendFileToFailureShowsInTheSystemLog) {
  const std::string src = Root.File("src");
  WriteFileBytes(src, "data");
  // On Linux, writing to /dev/full fails with a full-disk error, which forces the failure without
  // filling a real disk.
  EXPECT_FALSE(AppendFileTo("/dev/full", src));
  EXPECT_EQ(Log("e20261212.log"), "smtp.exe        [0000] 10:20:30 Error by joining message to be placed into outgoing queu\r\n");
  DoneServerLog();
  EXPECT_EQ(StructureWriteLog, nullptr) << "shut-down detaches the log";
  InitServerLog();
}

TEST_F(ServerLogTest, APIErrorsGoToTheSystemLog) {
  const std::string program = GetServiceName(20, true);
  ASSERT_FALSE(program.empty());
  // The third argument decides the quotes: false puts them around the parameter, true leaves it
  // bare.
  LogAPIError("CreateFile", "c:/x.txt", false, 2);
  LogAPIError("connect", "127.0.0.1:25", true, 10061);
  // An error number of 0 makes the next call report the last system error, so the value set here
  // appears in its line.
  pf::SetLastError(5);
  LogAPIError("OpenProcess", "", false, 0);
  LogAPIError("Odd", "", true, 424242);
  // This switch is a separate global that the settings override doesn't cover, so the test turns
  // it on again by hand.
  APIErrorLog = false;
  LogAPIError("Silent", "", false, 2);
  APIErrorLog = true;
  const std::string prefix = "SYSTEM          [0000] 10:20:30 " + program;
  EXPECT_EQ(Log("e20261212.log"),
            prefix + " function CreateFile('c:/x.txt') error 2 : The system cannot find the file specified.\r\n" +
                prefix + " function connect(127.0.0.1:25) error 10061 : No connection could be made because the "
                         "target machine actively refused it.\r\n" +
                prefix + " function OpenProcess('') error 5 : Access is denied.\r\n" + prefix +
                " function Odd() error 424242 : Unknown error 424242\r\n");
}

TEST_F(ServerLogTest, DebuggerOutputGetsTheLine) {
  Config->DebugLog = true;
  WriteLog(0x2B, 12, "acct", "message\r\nmore", 1);
  // The last argument keeps the text after the line break. Unlike the files, the debugger gets no
  // line end added.
  WriteLog(0x2B, 12, "acct", "whole\r\nmore", 1, false, true);
  EXPECT_EQ(Debug, (std::vector<std::string>{"acct            [002B] 10:20:30 message",
                                             "acct            [002B] 10:20:30 whole\r\nmore"}));
}

// A Python UDP receiver on loopback: prints its port, then the hex of the
// first datagram it gets.
class SyslogReceiver : public test::PeerProcess {
 public:
  // Port 0 lets the system choose a free one. Reading the printed port here waits until the socket
  // is bound, so a datagram sent after construction can't arrive too early. The time limit keeps
  // the child process from waiting forever.
  SyslogReceiver()
      : PeerProcess({test::Python3(), "-c",
                     "import socket,sys\n"
                     "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
                     "s.bind(('127.0.0.1',0))\n"
                     "print(s.getsockname()[1],flush=True)\n"
                     "s.settimeout(20)\n"
                     "d,a=s.recvfrom(65536)\n"
                     "print(d.hex(),flush=True)\n"}) {
    Port = ReadLine();
  }
  std::string Port;
};

TEST_F(ServerLogTest, SyslogDatagramBytes) {
  InitSocketsUnit();
  const struct {
    uint8_t Service;
    uint32_t ThreadId;
    const char* Account;
    const char* Text;
    // The service's target serves as the tag, with its slash turned into a dot; a service without
    // a target leaves nothing after the dot. The thread number is decimal here, unlike in the
    // files.
    const char* Datagram;
  } cases[] = {
      {4, 1234, "virus@example.com", "  found EICAR  \r\nsecond line",
       "<190>Dec 12 10:20:30 tulvod.antivirus.[1234]: virus@example.com found EICAR"},
      {0, 0, "SYSTEM", "started", "<190>Dec 12 10:20:30 tulvod.s[0]: SYSTEM started"},
      {18, 4294967295u, "a", "no target", "<190>Dec 12 10:20:30 tulvod.[4294967295]: a no target"},
  };
  Config->SysLog = true;
  Config->NoLogFiles = true;
  // Service 4 would refuse level 1 under its initial setting of 2, and no datagram would be sent.
  Config->LogLevels[4] = 3;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Datagram);
    // A receiver takes one datagram and ends, so each row needs its own.
    SyslogReceiver peer;
    ASSERT_FALSE(peer.Port.empty());
    Config->SysLogServer = "127.0.0.1:" + peer.Port;
    WriteLog(c.ThreadId, c.Service, c.Account, c.Text, 1);
    EXPECT_EQ(test::Unhex(peer.ReadLine()), c.Datagram);
  }
  // By host name, and nothing at all without a server.
  SyslogReceiver peer;
  Config->SysLogServer = "localhost:" + peer.Port;
  WriteLog(7, 12, "a", "by name", 1);
  EXPECT_EQ(test::Unhex(peer.ReadLine()), "<190>Dec 12 10:20:30 tulvod.e[7]: a by name");
  Config->SysLogServer = "";
  WriteLog(7, 12, "a", "nowhere", 1);
}

// The database log hook, through the db.dll stand-in.
TEST_F(ServerLogTest, DatabaseHookGetsTheFirstLineTrimmed) {
  fs::create_directories(Root.File("Windows/System32"));
  // The library is looked for below the root, so the copy must be in place before the first
  // message with DBLog on.
  fs::copy_file(QZ_DB_STANDIN, Root.File("Windows/System32/db.dll"));
  Config->DBLog = true;
  Config->NoLogFiles = true;
  // The explicit length keeps all three raw bytes, which show up in the call log as 0102ff.
  Config->DBSettings = std::string("\x01\x02\xff", 3);
  WriteLog(0x123, 0, "bob", "  hello  \r\nsecond", 3);
  WriteLog(0x123, 0, "bob", "flush", 3, true);
  // Thread 0 reaches the hook as "00", while a log line shows 0000. The 255-character limit
  // applies to the text alone here, since the hook gets account, thread and time separately.
  WriteLog(0, 12, "SYSTEM", std::string(300, 'z'), 1);
  const std::string calls = ReadFileBytes(Root.File("dbstandin.log"));
  const std::string first = "DBDoLog\t0102ff\t0\t3\t\tbob\t0123\t2026-12-12 10:20:30\thello\n";
  const std::string second = "DBDoLog\t0102ff\t12\t1\t\tSYSTEM\t00\t2026-12-12 10:20:30\t" +
                             std::string(255, 'z') + "\n";
  EXPECT_NE(calls.find("DBSetConnection\t0102ff"), std::string::npos) << calls;
  // Searching for both calls joined together also shows that the flush between them made no call.
  EXPECT_NE(calls.find(first + second), std::string::npos) << calls;
  EXPECT_EQ(calls.find("flush"), std::string::npos) << "a flush skips the hook";
}

TEST_F(ServerLogTest, MissingDatabaseLibraryIsLoggedWithoutRecursion) {
  Config->DBLog = true;
  // No db.dll was copied into this root, so loading it fails. The failure is reported through the
  // system log while DBLog is still on, and a second attempt from there would add another line to
  // that file.
  WriteLog(1, 0, "bob", "to the database", 1);
  const std::string log = Log("e20261212.log");
  EXPECT_EQ(log, "SYSTEM          [0000] 10:20:30 " + GetServiceName(20, true) +
                     " function LoadLibrary('db.dll') error 126 : The specified module could not be found.\r\n")
      << "one report: the log call made inside the hook skips the hook";
  EXPECT_EQ(Log("s20261212.log"), "bob             [0001] 10:20:30 to the database\r\n");
}

}  // namespace
}  // namespace qz
