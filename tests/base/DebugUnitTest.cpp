/*
 * Checks the debug log by writing into a temporary folder and comparing the exact bytes of the
 * files. The fixture stops the clock and fixes the zone, so a stamped line can be compared with
 * literal text. A test sets a TDebugStruct up with DebugInit and then logs through it with
 * DebugLog, whose result tells whether the line went into the file. The record carries the flags
 * and the lock from call to call, and the last test has eight threads share one.
 */
#include "base/DebugUnit.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/win/Clock.h"
#include "platform/win/Processes.h"
#include "support/FakeTime.h"
#include "support/TestUtil.h"

namespace qz {
namespace {

namespace pf = qz::platform;
using qz::test::ReadFileBytes;

// UTC, and the clock standing at 2026-12-12 10:13:19.
class DebugUnitTest : public ::testing::Test {
 protected:
  qz::test::FixedTimeZone Zone{0};
  qz::test::FakeClock Clock{qz::test::SystemTime(2026, 12, 12, 10, 13, 19)};
  qz::test::TempDir Dir;
};

// The expected tag is the thread id in upper-case hex, with a zero in front when the digit count
// is odd: 0xABC gives "[0ABC]" and 0x1A2C gives "[1A2C]". It must be called on the thread that
// logs.
std::string ThreadTag() {
  char b[16];
  std::snprintf(b, sizeof b, "%X", pf::GetCurrentThreadId());
  std::string id = b;
  return "[" + std::string(id.size() % 2, '0') + id + "]";
}

TEST_F(DebugUnitTest, LineLayoutAndFolderCreation) {
  TDebugStruct log;
  std::string file = Dir.File("new/folder/debug.log");
  EXPECT_FALSE(DebugLog("before init", &log)) << "not set up yet";
  EXPECT_TRUE(DebugInit(file, &log, dfDateTime | dfThreadId, 42));
  EXPECT_EQ(log.Extra, 42);
  EXPECT_TRUE(DebugLog("hello", &log));
  // Flags given with a call replace those of the record for that line, so this one has neither
  // time nor thread tag, and the next has the time alone.
  EXPECT_TRUE(DebugLog("plain", &log, dfFirstLine));
  EXPECT_TRUE(DebugLog("time only", &log, dfDateTime));
  std::string text = ReadFileBytes(file);
  EXPECT_EQ(text, "2026-12-12 10:13:19 " + ThreadTag() + " hello\r\nplain\r\n2026-12-12 10:13:19 time only\r\n");
  std::string tag = ThreadTag();
  EXPECT_TRUE(std::regex_match(tag, std::regex("\\[([0-9A-F]{2})+\\]"))) << tag;
}

TEST_F(DebugUnitTest, FlagsThatShapeOrSilenceLines) {
  TDebugStruct log;
  std::string file = Dir.File("d.log");
  DebugInit(file, &log, 0);
  // dfFirstLine cuts the text at its first line break. Without the flag the break inside the text
  // is written as it stands.
  EXPECT_TRUE(DebugLog("first line\r\nsecond line", &log, dfFirstLine));
  EXPECT_TRUE(DebugLog("kept\nwhole", &log));
  EXPECT_EQ(ReadFileBytes(file), "first line\r\nkept\nwhole\r\n");

  DebugInit(file, &log, dfDisabled);
  EXPECT_FALSE(DebugLog("silenced", &log));
  EXPECT_FALSE(DebugLog("also silenced", &log, dfDateTime)) << "the record's own flag rules";
  EXPECT_EQ(ReadFileBytes(file), "first line\r\nkept\nwhole\r\n");

  DebugInit(file, &log, dfDeleteLog);
  EXPECT_FALSE(std::filesystem::exists(file)) << "0x80 deletes the file at set-up";
  // The quoted part of the name is a date pattern filled in from the clock, which turns it into
  // 20261212.
  DebugInit(Dir.File("\"yyyymmdd\".log"), &log, 0);
  EXPECT_TRUE(DebugLog("dated", &log));
  EXPECT_EQ(ReadFileBytes(Dir.File("20261212.log")), "dated\r\n");

  // With dfConsole the text goes to standard output instead of the file, and without a time
  // although dfDateTime is set too.
  DebugInit(Dir.File("console.log"), &log, dfConsole | dfDateTime);
  testing::internal::CaptureStdout();
  EXPECT_FALSE(DebugLog("to the console", &log)) << "nothing went into the file";
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "to the console\r\n");
  EXPECT_FALSE(std::filesystem::exists(Dir.File("console.log")));

  // A folder already has the log's name, so opening the file fails and DebugLog must report that.
  std::filesystem::create_directory(Dir.File("blocked"));
  DebugInit(Dir.File("blocked"), &log, 0);
  EXPECT_FALSE(DebugLog("cannot open a folder", &log));
}

TEST_F(DebugUnitTest, ReinitKeepsItsLock) {
  TDebugStruct log;
  DebugInit(Dir.File("a.log"), &log, 0);
  // A second DebugInit must reuse the lock object: with a new one, a thread still holding the old
  // lock would no longer keep others out.
  platform::TCriticalSection* lock = log.Lock.get();
  DebugInit(Dir.File("b.log"), &log, 0);
  EXPECT_EQ(log.Lock.get(), lock);
  EXPECT_TRUE(DebugLog("to b", &log));
  EXPECT_EQ(ReadFileBytes(Dir.File("b.log")), "to b\r\n");
  EXPECT_FALSE(std::filesystem::exists(Dir.File("a.log")));
}

TEST_F(DebugUnitTest, DefaultRecordServesCallersThatPassNone) {
  std::string file = Dir.File("default.log");
  DebugInit(file);
  EXPECT_TRUE(DebugLog("default"));
  EXPECT_EQ(ReadFileBytes(file), "default\r\n");
  // The default record outlives this test but the temporary folder does not, so it is left
  // disabled.
  DebugInit("", nullptr, dfDisabled);
}

TEST_F(DebugUnitTest, EightThreadsWriteWholeLines) {
  TDebugStruct log;
  std::string file = Dir.File("threads.log");
  DebugInit(file, &log, dfThreadId);
  constexpr int kThreads = 8, kLines = 1000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&log, t] {
      for (int i = 0; i < kLines; ++i)
        DebugLog("thread " + std::to_string(t) + " line " + std::to_string(i) + " " + std::string(40, 'a' + t), &log);
    });
  for (auto& th : threads) th.join();
  std::string text = ReadFileBytes(file);
  // The size test comes first because size() - 2 would wrap around on a shorter text and make
  // substr throw.
  ASSERT_EQ(text.size() >= 2 ? text.substr(text.size() - 2) : "", "\r\n");
  std::regex line("\\[([0-9A-F]{2})+\\] thread ([0-7]) line ([0-9]+) ([a-h]{40})");
  // Holds the line number expected next from each thread. Threads may interleave freely, but the
  // lines of one thread must stay in order.
  int next[kThreads] = {};
  size_t pos = 0;
  int count = 0;
  while (pos < text.size()) {
    size_t end = text.find("\r\n", pos);
    ASSERT_NE(end, std::string::npos);
    std::string l = text.substr(pos, end - pos);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, line)) << "line " << count << ": " << l;
    int t = std::stoi(m[2]);
    EXPECT_EQ(std::stoi(m[3]), next[t]++) << "each thread's lines in order";
    EXPECT_EQ(m[4].str(), std::string(40, static_cast<char>('a' + t)));
    pos = end + 2;
    ++count;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace
}  // namespace qz
