/*
 * Checks the system helpers against independent references and real side effects: Python for
 * calendar arithmetic, the shell for program output, and files on disk for loading and saving.
 * Tests that change process-wide state, such as environment variables, logon accounts or
 * command-line parameters, put it back or clear it at their end. Time limits mostly run on a fake
 * clock, so a 60-second program is timed out without a real wait. Such a clock has to exist before
 * the timed call, and the tick count afterwards shows how long the code believed it waited.
 */
#include "base/SystemUnit.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <sstream>

#include "base/FileUnit.h"
#include "platform/rtl/DateUtils.h"
#include "platform/win/Clock.h"
#include "platform/win/KnownFolders.h"
#include "platform/win/Processes.h"
#include "support/FakeTime.h"
#include "support/TestUtil.h"

namespace qz {
namespace {

namespace pf = qz::platform;
using qz::test::ReadFileBytes;
using qz::test::TempDir;
using qz::test::WriteFileBytes;

// ---- Julian days and Unix time against Python --------------------------------------------

TEST(SystemUnitDates, JulianDaysMatchPythonOverTheWholeRange) {
  // Every 997th day from 0001-01-01 to 9999-12-31, plus the edges.
  std::string py = qz::test::RunPython(
      "import datetime\n"
      "lo=datetime.date(1,1,1).toordinal(); hi=datetime.date(9999,12,31).toordinal()\n"
      "days=list(range(lo,hi+1,997))+[lo,hi,datetime.date(2000,2,29).toordinal(),datetime.date(1582,10,15).toordinal()]\n"
      "for o in days:\n"
      "  d=datetime.date.fromordinal(o); print(d.year,d.month,d.day,o+1721425)\n");
  // Each line holds year, month, day and the expected Julian day. Python's ordinal 1 is
  // 0001-01-01, so adding 1721425 gives Julian days, for instance 730120 + 1721425 = 2451545 for
  // 2000-01-01.
  std::istringstream in(py);
  int y, m, d, jdn, count = 0;
  while (in >> y >> m >> d >> jdn) {
    SCOPED_TRACE(std::to_string(y) + "-" + std::to_string(m) + "-" + std::to_string(d));
    TDateTime date = pf::EncodeDate(y, m, d);
    // ASSERT rather than EXPECT, so that a systematic error stops at the first date instead of
    // printing thousands of failures.
    ASSERT_EQ(DateToJulianDay(date), jdn);
    // The time of day is ignored (before 1899-12-30 it counts away from zero).
    ASSERT_EQ(DateToJulianDay(date >= 0 ? date + 0.75 : date - 0.75), jdn);
    ASSERT_EQ(JulianDayToDate(jdn), date);
    ++count;
  }
  // Without this the test would pass if Python printed nothing, as the loop would simply not run.
  // The step of 997 gives 3664 days, plus the 4 extra dates.
  EXPECT_GT(count, 3600);
}

TEST(SystemUnitDates, JulianDayEdges) {
  // Julian days outside the years 1 to 9999 give 0, which here means no date. The last valid day
  // is 5373484, so 5373485 is the first one rejected at the top.
  struct Case {
    int32_t Jdn;
    TDateTime Date;
  } cases[] = {
      {2451545, pf::EncodeDate(2000, 1, 1)},  {2440588, pf::EncodeDate(1970, 1, 1)},
      {2451604, pf::EncodeDate(2000, 2, 29)}, {2451605, pf::EncodeDate(2000, 3, 1)},
      {0, 0},                                 {1721425, 0},  // 0000-12-31: no such year
      {5373485, 0},                           // 10000-01-01
      {-5, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Jdn);
    EXPECT_EQ(JulianDayToDate(c.Jdn), c.Date);
  }
  EXPECT_EQ(DateToJulianDay(0), 0);
  // The largest 32-bit value must be rejected as well, not overflow into something that looks like
  // a valid date.
  EXPECT_EQ(JulianDayToDate(2147483647), 0);
}

TEST(SystemUnitDates, UnixTimeMatchesTimegm) {
  struct Case {
    int Y, Mo, D, H, Mi, S;
  } cases[] = {{1970, 1, 1, 0, 0, 0},    {1970, 1, 2, 12, 0, 0},   {2000, 2, 29, 23, 59, 59},
               {2038, 1, 19, 3, 14, 8},  {1969, 12, 31, 23, 59, 59}, {1900, 3, 1, 12, 0, 1},
               {9999, 12, 31, 23, 59, 59}, {1601, 1, 1, 0, 0, 1},    {2026, 12, 12, 10, 13, 19}};
  // All cases go into one script, so Python starts once and its answers come back in the order of
  // the table.
  std::ostringstream script;
  script << "import calendar\n";
  for (const auto& c : cases)
    script << "print(calendar.timegm((" << c.Y << "," << c.Mo << "," << c.D << "," << c.H << "," << c.Mi << ","
           << c.S << ",0,0,0)))\n";
  std::istringstream py(qz::test::RunPython(script.str()));
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.Y) + "-" + std::to_string(c.Mo) + "-" + std::to_string(c.D));
    int64_t expected = 0;
    // Must stop on a failed read: each answer belongs to the case at the same position, and later
    // comparisons would be meaningless.
    ASSERT_TRUE(py >> expected);
    TDateTime dt = pf::EncodeDate(c.Y, c.Mo, c.D);
    TDateTime t = pf::EncodeTime(c.H, c.Mi, c.S, 0);
    dt = dt >= 0 ? dt + t : dt - t;  // before 1899-12-30 the time counts away from zero
    EXPECT_EQ(DateTimeToUnix(dt), expected);
  }
  // One and a half days after the epoch: 86400 + 43200 = 129600 seconds.
  EXPECT_EQ(DateTimeToUnix(pf::EncodeDate(1970, 1, 2) + 0.5), 129600);
  // 25569 is the date value of 1970-01-01. One and a half seconds on either side give 1 and -1, so
  // the cut goes toward zero and not down to -2.
  EXPECT_EQ(DateTimeToUnix(25569.0 + 1.5 / 86400), 1) << "fractions of a second are cut";
  EXPECT_EQ(DateTimeToUnix(25569.0 - 1.5 / 86400), -1) << "toward zero";
}

// ---- files as strings --------------------------------------------------------------------

TEST(SystemUnitFiles, SaveAndLoadWholeFiles) {
  TempDir dir;
  // The length is given because the text contains a zero byte, at which a plain C string would
  // end. The line break and the 0xFF byte show that nothing is translated on the way.
  std::string data("bin\0\r\n\xFF", 7);
  std::string name = dir.File("new/deeper/f\xC3\xA9.bin");
  EXPECT_TRUE(SaveFileText(data, name, false, false, true)) << "missing folders are created";
  EXPECT_EQ(ReadFileBytes(name), data);
  EXPECT_EQ(LoadFileText(name, false, true), data);
  // In SaveFileText the flags after the name mean delete if empty, append, and name is UTF-8. In
  // LoadFileText they mean delete after reading and name is UTF-8.
  EXPECT_TRUE(SaveFileText("more", name, false, true, true));
  EXPECT_EQ(LoadFileText(name, false, true), data + "more");
  EXPECT_TRUE(SaveFileText("new", name, false, false, true));
  EXPECT_EQ(LoadFileText(name, false, true), "new") << "without Append the file is replaced";
  // Without the flag a name is in the code page: "\xE9" is the file "\xC3\xA9" on disk.
  EXPECT_TRUE(SaveFileText("ansi", dir.File("new/\xE9"), false, false, false));
  EXPECT_EQ(ReadFileBytes(dir.File("new/\xC3\xA9")), "ansi");
  EXPECT_TRUE(SaveFileText("+", dir.File("new/\xE9"), false, true, false));
  EXPECT_EQ(LoadFileText(dir.File("new/\xE9"), true, false), "ansi+");
  EXPECT_FALSE(FileExistsU(dir.File("new/\xC3\xA9"), true)) << "DeleteAfter used the same reading of the name";
  EXPECT_TRUE(SaveFileText("first", dir.File("app"), false, true, false)) << "Append to a missing file creates it";
  EXPECT_EQ(ReadFileBytes(dir.File("app")), "first");

  EXPECT_TRUE(SaveFileText("", dir.File("app"), false, false, false));
  EXPECT_TRUE(FileExistsU(dir.File("app"), false));
  EXPECT_EQ(FileSizeU(dir.File("app"), false), 0) << "an empty text leaves an empty file";
  EXPECT_TRUE(SaveFileText("", dir.File("app"), true, false, false));
  EXPECT_FALSE(FileExistsU(dir.File("app"), false)) << "DeleteIfEmpty deletes it";
  // The file went in the step before, so the same call now reports false. Callers can't treat
  // false as a write error alone.
  EXPECT_FALSE(SaveFileText("", dir.File("app"), true, false, false)) << "nothing to delete";

  EXPECT_FALSE(SaveFileText("x", "", false, false, false));
  // LoadFileText reports no errors: an empty name, a missing file and a folder all give the same
  // empty string as an empty file.
  EXPECT_EQ(LoadFileText("", false, false), "");
  EXPECT_EQ(LoadFileText(dir.File("missing"), true, false), "");
  EXPECT_EQ(LoadFileText(dir.Path(), false, false), "") << "a folder cannot be read";
  WriteFileBytes(dir.File("ro"), "");
  EXPECT_FALSE(SaveFileText("x", dir.File("ro/child"), false, false, false)) << "a file is in the way";
}

TEST(SystemUnitFiles, DeleteAfterOnlyAfterARead) {
  TempDir dir;
  WriteFileBytes(dir.File("once"), "payload");
  EXPECT_EQ(LoadFileText(dir.File("once"), true, false), "payload");
  EXPECT_FALSE(FileExistsU(dir.File("once"), false));
  // Reading a folder fails, and the delete must then be skipped. Otherwise an empty folder could
  // be removed by a mere attempt to load it.
  std::filesystem::create_directory(dir.File("d"));
  EXPECT_EQ(LoadFileText(dir.File("d"), true, false), "");
  EXPECT_TRUE(DirectoryExistsU(dir.File("d"), false));
}

TEST(SystemUnitFiles, LongNamesAreNotCut) {
  TempDir dir;
  // The total length passes 255, the limit of a short string, while each folder name stays short
  // enough for the file system.
  std::string name = dir.Path();
  while (name.size() < 300) name += "/folder_with_a_long_name";
  name += "/file.txt";
  ASSERT_GT(name.size(), 255u);
  EXPECT_TRUE(SaveFileText("deep", name, false, false, false));
  EXPECT_EQ(ReadFileBytes(name), "deep");
  EXPECT_EQ(LoadFileText(name, true, false), "deep");
  EXPECT_FALSE(FileExistsU(name, false));
  // A name cut to 255 bytes would have created something under this shorter path.
  EXPECT_FALSE(FileExistsU(name.substr(0, 255), false));
}

// ---- paths and folders ------------------------------------------------------------------------

TEST(SystemUnitPaths, NormalizePath) {
  // An added separator follows the style of the text: C:\a gets a backslash, a\b/c a slash.
  // Without a trailing separator the root "/" becomes an empty string, so callers must be ready to
  // lose it.
  struct Case {
    const char* In;
    bool Trailing, ToBackslash;
    const char* Out;
  } cases[] = {
      {"", true, false, ""},         {"/a", true, false, "/a/"},      {"/a/", true, false, "/a/"},
      {"/a", false, false, "/a"},    {"/a/", false, false, "/a"},     {"/", false, false, ""},
      {"c:/a/b", true, true, "c:\\a\\b\\"}, {"C:\\a", true, false, "C:\\a\\"}, {"C:\\", false, false, "C:"},
      {"a\\b/", false, true, "a\\b"}, {"a\\b/c", true, false, "a\\b/c/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.In);
    EXPECT_EQ(NormalizePath(c.In, c.Trailing, c.ToBackslash), c.Out);
  }
}

TEST(SystemUnitPaths, IsAbsolutePath) {
  // Only a leading slash makes a path absolute; drive letters and backslashes do not count.
  EXPECT_TRUE(IsAbsolutePath("/"));
  EXPECT_TRUE(IsAbsolutePath("/etc/hosts"));
  EXPECT_FALSE(IsAbsolutePath(""));
  EXPECT_FALSE(IsAbsolutePath("a/b"));
  EXPECT_FALSE(IsAbsolutePath("c:x"));
  EXPECT_FALSE(IsAbsolutePath("\\x"));
}

TEST(SystemUnitPaths, ForceDirs) {
  TempDir dir;
  EXPECT_TRUE(ForceDirs(dir.File("a/b/c\xC3\xA9/"), true));
  EXPECT_TRUE(DirectoryExistsU(dir.File("a/b/c\xC3\xA9"), true));
  EXPECT_TRUE(ForceDirs(dir.File("a/b"), false)) << "an existing folder";
  EXPECT_TRUE(ForceDirs("/", false));
  WriteFileBytes(dir.File("file"), "");
  EXPECT_FALSE(ForceDirs(dir.File("file/sub"), false));
  // The path exists, but as a file. Success means that a folder is there, not just that the name
  // is taken.
  EXPECT_FALSE(ForceDirs(dir.File("file"), false));
  // ForceDirsRec is judged by its effect on disk alone.
  ForceDirsRec(dir.File("x/y"), false);
  EXPECT_TRUE(DirectoryExistsU(dir.File("x/y"), false));
}

TEST(SystemUnitPaths, SpecialFoldersComeFromTheRoot) {
  TempDir root;
  const char* old = getenv("QZ_ROOT");
  // Copied before setenv, because changing the variable may invalidate the pointer from getenv.
  // Later the pointer serves only to tell whether the variable was set at all.
  std::string saved = old ? old : "";
  setenv("QZ_ROOT", (root.Path() + "/\xC3\xA9").c_str(), 1);
  std::string base = root.Path() + "/\xC3\xA9";
  // Kind 0 is the temporary folder and kind 1 the Windows folder, both below the root. Results end
  // in a slash, so a file name can be appended directly.
  EXPECT_EQ(GetSpecialDir(0, false, true), base + "/Temp/");
  EXPECT_EQ(GetTempDir(true, true), base + "/Temp/");
  EXPECT_EQ(GetSpecialDir(1, false, true), base + "/Windows/");
  EXPECT_EQ(GetSystemDir(false, true), base + "/Windows/System32/");
  EXPECT_EQ(GetSystemDir(false, false), root.Path() + "/\xE9/Windows/System32/") << "ANSI: the code page";
  std::string exeDir = pf::GetModuleFileName();
  exeDir.erase(exeDir.find_last_of('/') + 1);
  EXPECT_EQ(GetSpecialDir(9, false, true), exeDir) << "unknown kind: the executable's folder";
  // With the second argument true an unknown kind gives an empty string in place of the
  // executable's folder.
  EXPECT_EQ(GetSpecialDir(9, true, true), "");
  // Restores the variable for the tests that follow in this process. The checks above are all
  // EXPECT, so a failed one does not skip this step.
  if (old)
    setenv("QZ_ROOT", saved.c_str(), 1);
  else
    unsetenv("QZ_ROOT");
}

// ---- versions ---------------------------------------------------------------------------------

TEST(SystemUnitVersions, VersionToNumber) {
  // Each part after the first takes two decimal digits: 9.3.2-5 is 9*1000000 + 3*10000 + 2*100 + 5
  // = 9030205. Missing parts count as zero and text after the number is ignored.
  struct Case {
    const char* Text;
    int32_t Number;
  } cases[] = {{"9.3.2", 9030200}, {"9.3.2-5", 9030205}, {"9", 9000000}, {"9.3", 9030000},
               {"", 0},            {"10.0.0-12", 10000012}, {"1.2.3-4 beta", 1020304}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    EXPECT_EQ(VersionToNumber(c.Text), c.Number);
  }
}

TEST(SystemUnitVersions, CompareVersions) {
  // The result is true when A is at least B. Only with Full does the word after the number matter:
  // a release ranks above its beta and rc above beta, while without it 9.3.0 beta equals 9.3.0.
  struct Case {
    const char *A, *B;
    bool Full, AtLeast;
  } cases[] = {
      {"9.2.5", "9.3.0", false, false}, {"9.3.0", "9.3.0", false, true},  {"9.3.1", "9.3.0", true, true},
      {"9.3.0", "9.3.0 beta", true, true}, {"9.3.0 beta", "9.3.0", true, false}, {"9.3.0 beta", "9.3.0", false, true},
      {"9.3.0 rc", "9.3.0 beta", true, true}, {"9.3.0 beta", "9.3.0 rc", true, false},
      {"10.0.0", "9.9.9-99", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.A) + " vs " + c.B);
    EXPECT_EQ(CompareVersions(c.A, c.B, c.Full), c.AtLeast);
  }
}

// ---- programs ---------------------------------------------------------------------------------

TEST(SystemUnitPrograms, RunProgramWaitsAndReportsTheExitCode) {
  int32_t code = 0;
  // The result tells whether the program ran to its end, not whether it succeeded: exit code 3
  // still returns true.
  EXPECT_TRUE(RunProgram("sh -c \"exit 3\"", code, pf::SW_HIDE, pf::INFINITE, false));
  EXPECT_EQ(code, 3);
  EXPECT_TRUE(RunProgram("true", code, pf::SW_HIDE, 60000, false));
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(RunProgram("/nonexistent/prog", code, pf::SW_HIDE, 1000, false));
  // The code held 0 from the run before, so -1 was set by the failed start.
  EXPECT_EQ(code, -1);
}

TEST(SystemUnitPrograms, RunProgramNoWaitAndTimeOut) {
  int32_t code = 0;
  EXPECT_TRUE(RunProgram("true", code, pf::SW_HIDE, 0, true)) << "started, not waited for";
  // With no wait there is no exit code yet, so -1 here comes together with a true result.
  EXPECT_EQ(code, -1);
  // The limit of 2000 ms passes on this clock, so the test need not sit through it. The tick count
  // below shows that the wait lasted exactly the limit.
  qz::test::FakeClock clock(pf::kUnixEpochFileTime);
  EXPECT_FALSE(RunProgram("sleep 60", code, pf::SW_HIDE, 2000, false)) << "a time-out is no success";
  EXPECT_EQ(code, -1);
  EXPECT_EQ(pf::GetTickCount64(), 2000u);
  for (const auto& e : pf::EnumProcesses()) EXPECT_NE(e.ExeFile, "sleep") << "the program was ended";
}

TEST(SystemUnitPrograms, AccountsThatCannotLogOnRunAsTheCaller) {
  // Starts with no known accounts, so the logon named after the '|' must fail and the command runs
  // under the caller's own account.
  pf::ClearLogonAccounts();
  int32_t code = 0;
  EXPECT_TRUE(RunProgram("sh -c \"exit 4\"|bob; ;secret", code, pf::SW_HIDE, pf::INFINITE, false));
  EXPECT_EQ(code, 4) << "the command is the part before '|'";
  pf::AddLogonAccount("bob", "", "secret");
  uint32_t ucode = 0;
  std::string out;
  // The logon text has the form user;domain;password, here with blanks around each part. In the
  // command, $0 is the word after the script, so the shell prints ok.
  EXPECT_TRUE(RunProgramOutput("sh -c \"printf $0\" ok| bob ; ; secret ", ucode, pf::SW_HIDE, out, pf::INFINITE));
  EXPECT_EQ(out, "ok");
  // The accounts are shared by the whole process and would change how later tests log on.
  pf::ClearLogonAccounts();
}

TEST(SystemUnitPrograms, RunProgramOutputJoinsOutputAndErrorLikeTheShell) {
  const std::string script = "printf a; echo e >&2; printf b; exit 3";
  uint32_t code = 0;
  std::string out = "stale";
  ASSERT_TRUE(RunProgramOutput("sh -c \"" + script + "\"", code, pf::SW_HIDE, out, 60000));
  EXPECT_EQ(code, 3u);
  // The same script run by a shell with both streams joined serves as the reference. The order a,
  // e, b holds only if output and error go into one pipe.
  auto peer = qz::test::RunCommand("sh -c " + qz::test::ShellQuote(script) + " 2>&1");
  EXPECT_EQ(peer.ExitCode, 3);
  EXPECT_EQ(out, peer.Output);
  EXPECT_EQ(out, "ae\nb");

  // More than one 2048-byte block, and no standard input to read.
  ASSERT_TRUE(RunProgramOutput("sh -c \"head -c 10000 /dev/zero; cat; echo done\"", code, pf::SW_HIDE, out, pf::INFINITE));
  // Four full blocks of 2048 bytes and a rest of 1808, all zero bytes, must arrive uncut. That
  // done follows shows cat met the end of its input at once instead of waiting.
  EXPECT_EQ(out, std::string(10000, '\0') + "done\n");
  EXPECT_EQ(code, 0u);

  EXPECT_FALSE(RunProgramOutput("/nonexistent/prog", code, pf::SW_HIDE, out, 1000));
  // The output of the run before was still in the string, so a failed start clears it.
  EXPECT_EQ(out, "");
  EXPECT_EQ(code, 0u);
}

TEST(SystemUnitPrograms, RunProgramOutputHonoursItsTimeOut) {
  qz::test::FakeClock clock(pf::kUnixEpochFileTime);
  uint32_t code = 99;
  std::string out;
  EXPECT_FALSE(RunProgramOutput("sleep 60", code, pf::SW_HIDE, out, 1500));
  EXPECT_EQ(pf::GetTickCount64(), 1500u) << "the wait ran on the injected clock";
  for (const auto& e : pf::EnumProcesses()) EXPECT_NE(e.ExeFile, "sleep") << "the program was ended";
}

// ---- URLs and domains -------------------------------------------------------------------------

TEST(SystemUnitUrls, HostFromURL) {
  // The host runs from "//" to the next slash and keeps its port and letter case. User data ends
  // at the first '@', so a@b@c gives b@c, and an '@' in the path has no effect. Without "//" the
  // result is empty.
  struct Case {
    const char *Url, *Host;
  } cases[] = {
      {"http://user:pw@Mail.Example.com:81/path/x@y", "Mail.Example.com:81"},
      {"https://example.com", "example.com"},
      {"//host/x", "host"},
      {"example.com/path", ""},
      {"ftp://a@b@c/", "b@c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Url);
    EXPECT_EQ(HostFromURL(c.Url), c.Host);
  }
}

TEST(SystemUnitUrls, MainDomain) {
  struct Case {
    const char *In, *Out;
  } cases[] = {
      {"https://user@www.shop.example.co.uk:8080/path", "example.co.uk"},
      {"shop.example.co.uk", "example.co.uk"},
      {"a.b.example.com", "example.com"},
      {"www.example.com", "example.com"},
      {"Example.COM", "example.com"},
      {"com", "com"},
      {"x", "x"},
      {"", ""},
      {"www.example.com./", "example.com"},
      {"mail_server.example.org", "example.org"},
      {"www.example-", "www.example"},
      {"a..b...c.net", "c.net"},
      {"192.168.1.10", "192.168.1.10"},
      {"http://192.168.1.10:8080/x", "192.168.1.10"},
      {"http://[2001:db8::1]:443/", "[2001:db8::1]"},
      {"2001:db8::1", "2001:db8::1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.In);
    EXPECT_EQ(MainDomain(c.In), c.Out);
  }
  // The two exclamation marks become one dot, so no empty label appears between b and c.
  EXPECT_EQ(CleanHostChars("a_b!!c-d"), "a.b.c.d");
  EXPECT_EQ(CleanHostChars("x-y.z"), "x-y.z");
}

// ---- miscellaneous ----------------------------------------------------------------------------

TEST(SystemUnitMisc, IsNumberText) {
  EXPECT_TRUE(IsNumberText("0123", false));
  EXPECT_FALSE(IsNumberText("", false));
  EXPECT_FALSE(IsNumberText("12a", false));
  // The second argument allows hexadecimal digits in either case. Signs and blanks are refused in
  // both modes, and an empty text is not a number.
  EXPECT_TRUE(IsNumberText("12aF", true));
  EXPECT_FALSE(IsNumberText("12g", true));
  EXPECT_FALSE(IsNumberText("-1", false));
  EXPECT_FALSE(IsNumberText(" 1", false));
}

TEST(SystemUnitMisc, FindCmdSwitch) {
  // A switch starts with /, - or -- and takes its value after the first '=', so C:/a=b stays
  // whole. Without '=' the next parameter is the value even if it looks like a switch itself:
  // /autoupdate /silent gives "/silent". The first match wins, so in the last row "/a=3" is not
  // reached.
  struct Case {
    std::vector<std::string> Params;
    const char* Name;
    bool Sensitive, Found;
    const char* Value;
  } cases[] = {
      {{"p", "/SILENT"}, "silent", false, true, ""},
      {{"p", "-silent", "x"}, "silent", false, true, "x"},
      {{"p", "--Silent=1"}, "silent", false, true, "1"},
      {{"p", "/outlookpath=C:/a=b"}, "OUTLOOKPATH", false, true, "C:/a=b"},
      {{"p", "/autoupdate", "/silent"}, "autoupdate", false, true, "/silent"},
      {{"p", "/SILENT"}, "silent", true, false, ""},
      {{"p", "silent"}, "silent", false, false, ""},
      {{"p", "/"}, "", false, false, ""},
      {{"p", "/a", "/b=2", "/a=3"}, "a", false, true, "/b=2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    pf::SetProcessParams(c.Params);
    // Old text shows that the value is emptied when the switch is missing or has none.
    std::string value = "stale";
    EXPECT_EQ(FindCmdSwitch(c.Name, value, c.Sensitive), c.Found);
    EXPECT_EQ(value, c.Value);
  }
  // The replaced parameters apply to the whole process, so the real ones have to come back.
  pf::ResetProcessParams();
}

TEST(SystemUnitMisc, ThrottleOnTheInjectedClock) {
  // Starts 256 ms below 2^32, so the first 500 ms already cross the 32-bit border.
  qz::test::FakeClock clock(pf::kUnixEpochFileTime, 0xFFFFFF00ULL);  // near the 32-bit wrap
  TRateLimit rate;
  Throttle(1000, rate);
  EXPECT_EQ(rate.NextTick, 0u) << "no limit: nothing happens";
  rate.BytesPerSecond = 1000;
  Throttle(500, rate);
  EXPECT_EQ(pf::GetTickCount64(), 0xFFFFFF00ULL) << "the first transfer does not wait";
  // A transfer is charged after it happens: 500 bytes at 1000 per second reserve 500 ms, which the
  // next call has to wait out.
  EXPECT_EQ(rate.NextTick, 0xFFFFFF00ULL + 500);
  Throttle(300, rate);
  EXPECT_EQ(pf::GetTickCount64(), 0xFFFFFF00ULL + 500) << "waited for the first transfer's share";
  EXPECT_EQ(rate.NextTick, 0xFFFFFF00ULL + 800) << "beyond 32 bits without wrapping";
  pf::AdvanceFakeClock(1000);
  Throttle(1, rate);
  EXPECT_EQ(pf::GetTickCount64(), 0xFFFFFF00ULL + 1500) << "already late: no wait";
  // The new time counts from now, 1500 + 1, and not from the old mark at 800. Idle time is
  // therefore not saved up for a later burst.
  EXPECT_EQ(rate.NextTick, 0xFFFFFF00ULL + 1501);
  // GetTicks keeps only the low 32 bits and has wrapped here to 1500 - 256 = 1244.
  EXPECT_EQ(GetTicks(), static_cast<uint32_t>(0xFFFFFF00ULL + 1500));
}

TEST(SystemUnitMisc, InitSetsIsNT) {
  InitSystemUnit();
  EXPECT_TRUE(IsNT);
}

// ---- programs from an argument vector ------------------------------------------------------

// True once no process of that id runs any more (gone, or a zombie waiting
// for its reaper); polled until a deadline.
bool ProcessEnds(pid_t Pid) {
  // Uses the real steady clock, since a real process has to go away and a fake clock would not
  // move that along.
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < Deadline) {
    std::string Stat = ReadFileBytes("/proc/" + std::to_string(Pid) + "/stat");
    // The state letter stands two characters after the parenthesis that closes the program name.
    // The last one is searched for because the name may itself contain blanks or parentheses.
    size_t Paren = Stat.rfind(')');
    if (Stat.empty() || (Paren != std::string::npos && Paren + 2 < Stat.size() && Stat[Paren + 2] == 'Z'))
      return true;
    std::this_thread::yield();
  }
  return false;
}

TEST(SystemUnitArgsRunner, EveryArgumentArrivesAsItIs) {
  // Values that a shell or a command-line parser would change: blanks, quotes, a substitution, a
  // wildcard and an empty argument. The one with '|' must not be read as a logon, which this
  // function takes as a separate parameter.
  const std::vector<std::string> Values = {"two words", "\"quoted\"", "back\\slash\\\"", "x|admin;;pw",
                                           "$(touch /tmp/never)", "*", "", "a\tb", "'single'"};
  // The last "sh" becomes $0, so the values start at $1 and appear in "$@". Brackets around each
  // one make an empty argument and the borders between arguments visible.
  std::vector<std::string> Args = {"sh", "-c", "for a in \"$@\"; do printf '[%s]' \"$a\"; done", "sh"};
  std::string Expected;
  for (const std::string& V : Values) {
    Args.push_back(V);
    Expected += "[" + V + "]";
  }
  TProgramRun Run;
  ASSERT_TRUE(RunProgramArgs(Args, "", 60000, true, 1 << 20, Run));
  EXPECT_TRUE(Run.Started);
  EXPECT_EQ(Run.Output, Expected);
  EXPECT_EQ(Run.ExitCode, 0u);
  EXPECT_FALSE(Run.TimedOut || Run.OutputCut);
}

TEST(SystemUnitArgsRunner, ExitCodesAndStartFailures) {
  pf::ClearLogonAccounts();
  // A non-zero exit code is still a true result. An unknown program, an empty list and an empty
  // program name give false with Started unset and code 0.
  struct Case {
    std::vector<std::string> Args;
    bool Capture;
    bool Result;
    bool Started;
    uint32_t Code;
  } Cases[] = {
      {{"sh", "-c", "exit 5"}, false, true, true, 5},
      {{"sh", "-c", "cat; exit 6"}, true, true, true, 6},  // no standard input to wait on
      {{"/nonexistent/prog"}, true, false, false, 0},
      {{"/nonexistent/prog"}, false, false, false, 0},
      {{}, false, false, false, 0},
      {{""}, true, false, false, 0},
  };
  for (const Case& C : Cases) {
    TProgramRun Run;
    // The output must be emptied in every case, even when nothing is captured or the start fails.
    Run.Output = "stale";
    EXPECT_EQ(RunProgramArgs(C.Args, "bob;;refused", 60000, C.Capture, 1 << 20, Run), C.Result);
    EXPECT_EQ(Run.Started, C.Started);
    EXPECT_EQ(Run.ExitCode, C.Code);
    EXPECT_EQ(Run.Output, "");
  }
}

TEST(SystemUnitArgsRunner, TheOutputCapEndsTheProgram) {
  TProgramRun Run;
  // This program prints without end and there is no time limit, so only the cap of 100000 bytes
  // can stop it. The bytes read up to then are kept.
  EXPECT_FALSE(RunProgramArgs({"yes", "0123456789"}, "", pf::INFINITE, true, 100000, Run));
  EXPECT_TRUE(Run.OutputCut);
  EXPECT_FALSE(Run.TimedOut);
  ASSERT_EQ(Run.Output.size(), 100000u);
  EXPECT_EQ(Run.Output.substr(0, 22), "0123456789\n0123456789\n");
  for (const auto& E : pf::EnumProcesses()) EXPECT_NE(E.ExeFile, "yes") << "the program was ended";

  // Exactly the cap, then the end: still cut.
  EXPECT_FALSE(RunProgramArgs({"head", "-c", "4096", "/dev/zero"}, "", pf::INFINITE, true, 4096, Run));
  EXPECT_TRUE(Run.OutputCut);
  // One byte below the cap is the longest output that counts as complete. A caller that expects n
  // bytes must therefore pass at least n + 1.
  EXPECT_TRUE(RunProgramArgs({"head", "-c", "4095", "/dev/zero"}, "", pf::INFINITE, true, 4096, Run));
  EXPECT_EQ(Run.Output.size(), 4095u);
}

TEST(SystemUnitArgsRunner, TheTimeLimitEndsAHungProgram) {
  for (bool Capture : {true, false}) {
    // Made anew in each pass so that the ticks start from zero again; otherwise the second pass
    // would not end at 2000.
    qz::test::FakeClock Clock(pf::kUnixEpochFileTime);
    TProgramRun Run;
    EXPECT_FALSE(RunProgramArgs({"sleep", "60"}, "", 2000, Capture, 1 << 20, Run));
    EXPECT_TRUE(Run.TimedOut);
    EXPECT_EQ(pf::GetTickCount64(), 2000u);
    for (const auto& E : pf::EnumProcesses()) EXPECT_NE(E.ExeFile, "sleep") << "the program was ended";
  }
}

TEST(SystemUnitArgsRunner, ABackgroundChildHoldingThePipeEndsWithTheGroup) {
  // The shell ends at once; its background child keeps the output open until
  // the (short) limit ends the whole group.
  TProgramRun Run;
  // The shell prints the process id of its child through $!. No fake clock is used here, so the
  // 300 ms pass for real.
  EXPECT_FALSE(RunProgramArgs({"sh", "-c", "sleep 100 & echo $!"}, "", 300, true, 1 << 20, Run));
  EXPECT_TRUE(Run.TimedOut);
  // The id was printed before the limit struck, so output captured up to a time-out is kept. The
  // line break has to go before the number check.
  const std::string Pid = Trim(Run.Output);
  ASSERT_TRUE(IsNumberText(Pid, false)) << Run.Output;
  // The child would sleep for 100 seconds, far longer than the 10 seconds ProcessEnds waits, so it
  // can't pass by ending on its own.
  EXPECT_TRUE(ProcessEnds(static_cast<pid_t>(std::stol(Pid))));
}

}  // namespace
}  // namespace qz
