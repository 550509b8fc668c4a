// A filter library called for one message (loaded and freed per call) with
// the 1024-byte block, as executable accounts and filter programs call it,
// and the notification account's single stored condition, on the server
// fixture with the rules' slots as the start-up fills them.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/ServerConfigUnit.h"
#include "platform/rtl/DateUtils.h"
#include "server/core/AccountTypesUnit.h"
#include "server/core/CoreServicesUnit.h"
#include "server/rules/FiltersUnit.h"
#include "support/TestUtil.h"
#include "testsupport/ServerFixture.h"

namespace qz {
namespace {

namespace fs = std::filesystem;

// Packs V as four bytes, lowest first, the integer form used in the .ctl files: 250 becomes FA 00
// 00 00. The unsigned cast keeps the shifts well defined for a negative V.
std::string I32(int32_t V) {
  std::string S;
  for (int I = 0; I < 4; ++I) S.push_back(static_cast<char>((static_cast<uint32_t>(V) >> (8 * I)) & 0xFF));
  return S;
}

class CallFilterLibraryTest : public ::testing::Test {
 protected:
  // Static because the initialiser of Server calls it while the fixture object is still being
  // built.
  static test::TServerLayout Layout() {
    test::TServerLayout L;
    L.Domains = {{"local.test", {}}};
    return L;
  }
  // The library variant copied under Name into the configuration folder.
  std::string Library(const std::string& Variant, const std::string& Name) {
    // The side files (.ctl, .wide, .calls, .in1) are named after this path, so each Name has its
    // own set. copy_file fails if the target exists, so a Name works once per configuration
    // folder.
    const std::string Path = Server.ConfigDir() + Name + ".so";
    fs::copy_file(test::BuildFile("testsupport/libfilterstandin_" + Variant + ".so"), Path);
    return Path;
  }
  // A missing .calls file reads as empty, which is how a test sees that the library was not
  // entered. Otherwise the text is 1 for the simple entry and 2 for the extended one.
  static std::string Calls(const std::string& Lib) {
    return fs::exists(Lib + ".calls") ? test::ReadFileBytes(Lib + ".calls") : "";
  }
  TSMTPConnection Conn(const std::string& Recipients = "<bob@local.test>") {
    TSMTPConnection C;
    C.MailFrom = "<alice@example.com>";
    C.Recipients = Recipients;
    C.FileName = Server.TempFile("msg.eml", "From: <alice@example.com>\r\nSubject: Hello\r\n\r\nbody line\r\n");
    return C;
  }
  size_t LogCount(uint8_t Service, const std::string& Text) const {
    size_t N = 0;
    for (const std::string& Line : Server.LogLines(Service, platform::Date()))
      if (Line.find(Text) != std::string::npos) ++N;
    return N;
  }

  test::TServerFixture Server{Layout()};
};

TEST_F(CallFilterLibraryTest, TheSimpleEntryGetsTheWholeBlockAsStructReadsIt) {
  const std::string Lib = Library("simple", "simple");
  test::WriteFileBytes(Lib + ".wide", "");
  // The first number is the library's answer; a nonzero one such as 7 comes back as a true
  // verdict. The second is the byte count of the score data after it, here none.
  test::WriteFileBytes(Lib + ".ctl", I32(7) + I32(0));
  std::string Long;
  // Entries of 21, later 22, characters end at 408 in total, well past the 255 that a 256-byte
  // field holds beside its NUL.
  for (int I = 0; Long.size() < 400; ++I) Long += "<member" + std::to_string(I) + "@local.test>;";
  TSMTPConnection C = Conn(Long);
  bool Verdict = false;
  ASSERT_TRUE(CoreServicesUnit::CallFilterLibrary(C, Lib, false, Verdict));
  EXPECT_TRUE(Verdict);
  EXPECT_EQ(Calls(Lib), "1");
  // The script reads the path of the saved block from stdin. With '<' there is no padding, so the
  // format adds up to 3 * 256 + 1 + 255 = 1024. It prints the size, then text and last byte of
  // each NUL-terminated field, then the length byte and the path it measures.
  const std::vector<std::string> Fields = test::NonEmptyLines(test::RunPython(
      "import struct, sys\n"
      "data = open(sys.stdin.read(), 'rb').read()\n"
      "print(len(data))\n"
      "s, r, f, n, p = struct.unpack('<256s256s256sB255s', data)\n"
      "for t in (s, r, f): print(t.split(b'\\0')[0].decode()); print(t[255])\n"
      "print(n); print(p[:n].decode())\n",
      Lib + ".in1"));
  // NonEmptyLines drops empty lines, so an empty field would shift the indexes below; nine lines
  // rule that out.
  ASSERT_EQ(Fields.size(), 9u);
  EXPECT_EQ(Fields[0], "1024");
  EXPECT_EQ(Fields[1], "<alice@example.com>");
  EXPECT_EQ(Fields[3], Long.substr(0, 255));
  EXPECT_EQ(Fields[4], "0");  // the cut list keeps its NUL
  EXPECT_EQ(Fields[5], C.FileName);
  EXPECT_EQ(Fields[7], std::to_string(Lib.size()));
  EXPECT_EQ(Fields[8], Lib);
}

TEST_F(CallFilterLibraryTest, TheExtendedEntryIsPreferredAndItsScoreCountsWhateverTheVerdict) {
  const std::string Lib = Library("both", "both");
  std::string Score;
  // Appended one character at a time because a literal containing '\0' would be cut there. With
  // the number the data is 8 bytes long, the size written ahead of it in the .ctl file.
  Score += '\xF9';
  Score += '\x01';
  Score += '\x04';
  Score += '\0';
  Score += I32(250);
  test::WriteFileBytes(Lib + ".ctl", I32(0) + I32(static_cast<int32_t>(Score.size())) + Score);
  TSMTPConnection C = Conn();
  bool Verdict = true;
  ASSERT_TRUE(CoreServicesUnit::CallFilterLibrary(C, Lib, true, Verdict));
  EXPECT_FALSE(Verdict);
  EXPECT_EQ(Calls(Lib), "2");
  EXPECT_EQ(C.SpamScore, 250);
}

TEST_F(CallFilterLibraryTest, NoEntryPointsAMissingFileOrALongPathCallNothing) {
  const std::string None = Library("none", "none");
  TSMTPConnection C = Conn();
  // Starts true so that the check below shows a failed call clearing it.
  bool Verdict = true;
  EXPECT_FALSE(CoreServicesUnit::CallFilterLibrary(C, None, false, Verdict));
  EXPECT_FALSE(Verdict);

  EXPECT_FALSE(CoreServicesUnit::CallFilterLibrary(C, Server.ConfigDir() + "missing.so", false, Verdict));
  EXPECT_EQ(LogCount(12, "missing.so"), 1u);

  const std::string Lib = Library("simple", "simple");
  TSMTPConnection LongName = Conn();
  // The 260 characters alone exceed a field. Unlike the recipient list, the file name is not cut:
  // the call is refused before the library is entered.
  LongName.FileName = Server.TempDir() + std::string(260, 'm');
  EXPECT_FALSE(CoreServicesUnit::CallFilterLibrary(LongName, Lib, false, Verdict));
  EXPECT_EQ(Calls(Lib), "");
  EXPECT_EQ(LogCount(0, "does not fit"), 1u);
}

TEST_F(CallFilterLibraryTest, ExecutableAccountsCallTheirLibraryInBothConventions) {
  for (uint8_t Kind : {uint8_t{1}, uint8_t{2}}) {
    SCOPED_TRACE(static_cast<int>(Kind));
    // A separate name per kind gives each pass a fresh copy and call record, and keeps the log
    // search from counting the other pass's line.
    const std::string Name = "exec" + std::to_string(Kind);
    const std::string Lib = Library("simple", Name);
    TSMTPConnection C = Conn();
    TAccountRecord A;
    A.Set(AccountField::AccountType, atExecutable);
    // Only the file name is stored; the log line expected below has the full path, so the
    // configuration folder is added on the way.
    A.Set(AccountField::Exec::ProgramPath, Name + ".so");
    A.Set(AccountField::Exec::ExecKind, Kind);
    EXPECT_TRUE(ProcessExecutableAccount(C, A, "<exec@local.test>"));
    EXPECT_EQ(Calls(Lib), "1");
    EXPECT_EQ(LogCount(0, "Executable " + Lib + " Success [0]"), 1u);
  }
}

TEST_F(CallFilterLibraryTest, TheStoredConditionTestsFieldsAndTheScannedBody) {
  // Conn writes the subject Hello, so Hell matches as a part of it: comparison 4 gives true and
  // its negation 5 gives false.
  const struct {
    uint8_t Kind, Comparison;
    const char* Value;
    bool Match;
  } Cases[] = {
      {2, 4, "Hell", true},        // subject contains
      {2, 5, "Hell", false},       // subject does not contain
      {2, 0, "Goodbye", false},    // subject equals
      {6, 4, "body line", true},   // body contains, through the scan
      {6, 4, "no such", false},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Value);
    TSMTPConnection M = Conn();
    EXPECT_EQ(CoreServicesUnit::MatchStoredCondition(M, C.Kind, C.Comparison, C.Value), C.Match);
  }
}

}  // namespace
}  // namespace qz
