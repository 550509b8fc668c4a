/*
 * Runs filter libraries against RunExternalFilters and checks both directions of the exchange: the
 * input block a library receives, and the verdict, reply text and spam score taken from its
 * output. Each test copies a library variant into a temporary directory, adds it to the shared
 * list, and steers it through files beside the copy. A .ctl file sets what the library returns,
 * .in1 and .in2 hold the input it saw, and .calls logs which entry point ran. The control file has
 * to be written before the run it is meant for.
 */
#include "server/rules/FiltersUnit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/TestUtil.h"
#include "testsupport/FakeCoreServices.h"

namespace qz {
namespace {

// One output entry as a filter writes it, encoded here by hand.
std::string Entry(uint16_t Id, const std::string& Value, int LengthOverride = -1) {
  const uint16_t Len = LengthOverride >= 0 ? static_cast<uint16_t>(LengthOverride) : static_cast<uint16_t>(Value.size());
  std::string S;
  S.push_back(static_cast<char>(Id & 0xFF));
  S.push_back(static_cast<char>(Id >> 8));
  S.push_back(static_cast<char>(Len & 0xFF));
  S.push_back(static_cast<char>(Len >> 8));
  return S + Value;
}
// The closing NUL counts in the length, so "ok" is written with length 3.
std::string Text(uint16_t Id, const std::string& Value) { return Entry(Id, Value + std::string(1, '\0')); }
std::string I32(int32_t V) {
  std::string S;
  // The cast to unsigned keeps the shifts well defined for negative values: -50 becomes CE FF FF
  // FF.
  for (int I = 0; I < 4; ++I) S.push_back(static_cast<char>((static_cast<uint32_t>(V) >> (8 * I)) & 0xFF));
  return S;
}

class FiltersUnitTest : public ::testing::Test {
 protected:
  // The list is shared by the whole process, so it is emptied on both sides of a test. The
  // destructor body runs before Dir is destroyed, so the list is cleared while the library files
  // still exist.
  FiltersUnitTest() { ClearFilterLibraries(); }
  ~FiltersUnitTest() override { ClearFilterLibraries(); }

  // Copies the filter library variant under Name; returns its path.
  std::string Library(const std::string& Variant, const std::string& Name) {
    const std::string Path = Dir.File(Name + ".so");
    std::filesystem::copy_file(test::BuildFile("testsupport/libfilterstandin_" + Variant + ".so"), Path);
    return Path;
  }
  // Length is the output size the library will report, kept apart from Output so that a test can
  // make it lie. The shorter form below reports the true size.
  static void Control(const std::string& Lib, int32_t Verdict, int32_t Length, const std::string& Output) {
    test::WriteFileBytes(Lib + ".ctl", I32(Verdict) + I32(Length) + Output);
  }
  static void Control(const std::string& Lib, int32_t Verdict, const std::string& Output) {
    Control(Lib, Verdict, static_cast<int32_t>(Output.size()), Output);
  }
  // Returns one digit for each call so far, 2 for the extended entry point and 1 for the simple
  // one. An empty string means the library was not called.
  static std::string Calls(const std::string& Lib) {
    return std::filesystem::exists(Lib + ".calls") ? test::ReadFileBytes(Lib + ".calls") : "";
  }

  // Trusted is the one flag left false, so that a mix-up with its neighbours shows in the encoded
  // block. The message file is only named here, not written.
  TSMTPConnection Conn() {
    TSMTPConnection C;
    C.RemoteIP = "192.0.2.7";
    C.MailFrom = "<alice@example.com>";
    C.Recipients = "bob@local.test;carol@local.test";
    C.HeloName = "mx.example.com";
    C.Authenticated = true;
    C.Trusted = false;
    C.Secure = true;
    C.FileName = Dir.File("msg.tmp");
    return C;
  }

  test::TempDir Dir;
  test::FakeCoreServices Fake;  // classes the spam score a filter adds
};

TEST_F(FiltersUnitTest, ExtendedFilterGetsEveryParameterInOrder) {
  const std::string Lib = Library("extended", "ext");
  ASSERT_TRUE(AddFilterLibrary(Lib, "", "", true));
  TSMTPConnection C = Conn();
  TShortString Response;
  EXPECT_EQ(RunExternalFilters(C.FileName, Response, &C), 0);

  const std::string Parsed = test::RunPython(R"(
import struct, sys
data = open(sys.stdin.read(), 'rb').read()
pos = 0
while True:
    ident, length = struct.unpack_from('<HH', data, pos)
    value = data[pos + 4:pos + 4 + length]
    assert value.endswith(b'\0') and b'\0' not in value[:-1], value
    print(ident, length, value[:-1].decode())
    pos += 4 + length
    if ident == 0:
        break
assert pos == len(data)
)", Lib + ".in2");
  const std::string File = C.FileName;
  EXPECT_EQ(Parsed, "1 10 192.0.2.7\n2 20 <alice@example.com>\n3 32 bob@local.test;carol@local.test\n"
                    "6 15 mx.example.com\n9 15 mx.example.com\n8 2 1\n10 2 0\n11 2 1\n7 " +
                        std::to_string(File.size() + 1) + " " + File + "\n0 1 \n");

  // Without a connection only the file name and the end.
  std::filesystem::remove(Lib + ".in2");
  test::WriteFileBytes(File, "From: =?utf-8?q?Ann_=C3=A9?= <ann@example.com>\r\nTo: dan@local.test\r\n\r\nbody\r\n");
  EXPECT_EQ(RunExternalFilters(File, Response, nullptr), 0);
  // The slice drops the four header bytes of the first entry and the last five bytes, which are
  // the end entry: id 0, length 1 and one NUL. The From and To fields of the message do not appear
  // in this block.
  const std::string Bare = test::RunPython(R"(
import struct, sys
data = open(sys.stdin.read(), 'rb').read()
print(struct.unpack_from('<HH', data, 0), data[4:-5], struct.unpack_from('<HHB', data, len(data) - 5))
)", Lib + ".in2");
  EXPECT_EQ(Bare, "(7, " + std::to_string(File.size() + 1) + ") b'" + File + "\\x00' (0, 1, 0)\n");
}

// The simple block is three fields of 256 bytes: sender, recipients and file name. Without a
// connection the first two come from the message header, with encoded words decoded to UTF-8. A
// rejection that has neither a reason nor a response line gets the default text.
TEST_F(FiltersUnitTest, SimpleFilterGetsTheMessageBlock) {
  const std::string Lib = Library("simple", "simple");
  ASSERT_TRUE(AddFilterLibrary(Lib, "", "", true));
  const std::string File = Dir.File("m.eml");
  test::WriteFileBytes(File, "From: =?utf-8?q?Ann_=C3=A9?= <ann@example.com>\r\nTo: dan@local.test\r\n\r\nbody\r\n");
  TShortString Response;
  Control(Lib, 1, "");
  EXPECT_EQ(RunExternalFilters(File, Response, nullptr), 1);
  EXPECT_EQ(Response, "554 5.7.1 Message cannot be accepted, filter rejection");
  const std::string Parsed = test::RunPython(R"(
import struct, sys
data = open(sys.stdin.read(), 'rb').read()
assert len(data) == 768
for field in struct.unpack('256s256s256s', data):
    print(field.split(b'\0')[0].decode())
)", Lib + ".in1");
  EXPECT_EQ(Parsed, "Ann \xC3\xA9 <ann@example.com>\ndan@local.test\n" + File + "\n");

  // A long sender is cut to 255 characters.
  TSMTPConnection C = Conn();
  C.MailFrom = std::string(300, 'a');
  EXPECT_EQ(RunExternalFilters(File, Response, &C), 1);
  const std::string Block = test::ReadFileBytes(Lib + ".in1");
  // The 255 characters and their NUL fill the field exactly, so the cut keeps the sender out of
  // the recipients field.
  EXPECT_EQ(Block.substr(0, 256), std::string(255, 'a') + std::string(1, '\0'));

  // A response line of the library stands before its reason.
  ClearFilterLibraries();
  ASSERT_TRUE(AddFilterLibrary(Lib, "Not this", "550 5.7.1 Filtered", true));
  EXPECT_EQ(RunExternalFilters(File, Response, &C), 1);
  EXPECT_EQ(Response, "550 5.7.1 Filtered");
}

// One library output and the reply expected from it. LineResponse is the text configured with the
// library, used when the output gives no reply.
struct TResponseCase {
  const char* Name;
  int32_t Verdict;
  std::string Output;
  const char* LineResponse;  // the library's response line
  std::string Expected;
};

// Entry 500 is the reply code, 501 the status and 502 the text, in whatever order they come. Text
// alone gets "554 5.7.1" in front. With a code but no status the status is left out, so " 451 "
// and "No" give "451 No". A long text is cut to 255 characters before the prefix is added.
TEST_F(FiltersUnitTest, ResponsesBuiltFromTheOutput) {
  const std::vector<TResponseCase> Cases = {
      {"only 502", 1, Text(502, "Go away"), "", "554 5.7.1 Go away"},
      {"500 501 502", 2, Text(500, "550") + Text(501, "5.7.0") + Text(502, "Refused here"), "",
       "550 5.7.0 Refused here"},
      {"500 and 502", 1, Text(502, "No") + Text(500, " 451 "), "", "451 No"},
      {"500 alone", 1, Text(500, "550"), "", "550 "},
      {"values trimmed", 1, Text(502, "  spaced \t"), "", "554 5.7.1 spaced"},
      {"long value cut", 1, Text(502, std::string(400, 'x')), "", ("554 5.7.1 " + std::string(255, 'x'))},
      {"nothing: the line", 1, "", "550 from the line", "550 from the line"},
      {"after the end entry", 1, Text(0, "") + Text(502, "hidden"), "line", "line"},
      {"unknown ids skipped", 1, Text(77, "zz") + Text(502, "found"), "", "554 5.7.1 found"},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    ClearFilterLibraries();
    // The index of the case makes the name unique. Taking it from the address works because Case
    // is a reference into Cases.
    const std::string Lib = Library("extended", std::string("r") + std::to_string(&Case - Cases.data()));
    ASSERT_TRUE(AddFilterLibrary(Lib, "", Case.LineResponse, true));
    Control(Lib, Case.Verdict, Case.Output);
    TSMTPConnection C = Conn();
    TShortString Response = "before";
    EXPECT_EQ(RunExternalFilters(C.FileName, Response, &C), Case.Verdict);
    EXPECT_EQ(Response, Case.Expected);
  }
}

// Entry 505 holds a 32-bit number that is added to the connection's score, here starting at 100,
// so 250 gives 350. Adding also sets bit 0x10 in the reasons and takes the action from the new
// score's class. 100 + 2147483600 would pass the Integer range and stops at 2147483647. A value
// shorter than four bytes changes nothing.
TEST_F(FiltersUnitTest, SpamScoreEntry) {
  struct TCase {
    const char* Name;
    std::string Output;
    int32_t Score;
    uint16_t Reasons;
    uint16_t Action;  // the class of the new score; unchanged without one
  };
  const std::vector<TCase> Cases = {
      {"250", Entry(505, I32(250)), 350, 0x11, 3},
      {"negative", Entry(505, I32(-50)), 50, 0x11, 3},
      {"past the Integer range: stops at its end", Entry(505, I32(2147483600)), 2147483647, 0x11, 3},
      {"longer value: first four bytes", Entry(505, I32(7) + "zz"), 107, 0x11, 3},
      {"short 505", Entry(505, "\x05\x01", 2), 100, 0x01, 9},
  };
  Fake.SetSpamClass(3);
  // The score counts whether the library rejects (1) or lets the message
  // pass (0).
  for (const int32_t Verdict : {1, 0})
  for (const auto& Case : Cases) {
    SCOPED_TRACE(std::string(Case.Name) + " verdict " + std::to_string(Verdict));
    ClearFilterLibraries();
    const std::string Lib = Library("extended", "s" + std::to_string(Verdict) + std::to_string(&Case - Cases.data()));
    ASSERT_TRUE(AddFilterLibrary(Lib, "", "", true));
    // The text after the score entry shows that reading goes on past it, even when that entry is
    // too short to count.
    Control(Lib, Verdict, Case.Output + Text(502, "spam"));
    TSMTPConnection C = Conn();
    C.SpamScore = 100;
    C.SpamReasons = 0x01;
    C.SpamAction = 9;
    const size_t Classed = Fake.ClassifiedScores().size();
    TShortString Response;
    EXPECT_EQ(RunExternalFilters(C.FileName, Response, &C), Verdict);
    // A library that lets the message pass leaves the response empty, although its output holds a
    // text.
    EXPECT_EQ(Response, Verdict ? "554 5.7.1 spam" : "");
    EXPECT_EQ(C.SpamScore, Case.Score);
    EXPECT_EQ(C.SpamReasons, Case.Reasons);
    EXPECT_EQ(C.SpamAction, Case.Action);
    const auto Scores = Fake.ClassifiedScores();
    // Action 9 is the starting value, so it marks the case in which no classification may take
    // place. The fake's list grows over the cases, hence the comparison with the earlier size.
    if (Case.Action == 9) {
      EXPECT_EQ(Scores.size(), Classed);
    } else {
      ASSERT_EQ(Scores.size(), Classed + 1);
      EXPECT_EQ(Scores.back(), Case.Score) << "classed after the score was added";
    }
  }
}

TEST_F(FiltersUnitTest, HostileOutputLengthsStayInsideTheBuffer) {
  // The output buffer is 1024 bytes: a filled buffer whose last entry claims
  // more than is left, lengths past the buffer, negative and no NUL.
  const std::string Fill = Entry(77, std::string(1000, 'f'));  // 1004 bytes
  struct TCase {
    const char* Name;
    int32_t Length;
    std::string Output;
    std::string Expected;
  };
  // A reported length past 1024 is held to the buffer, and one of zero or less means no output. An
  // entry is used only if its whole value lies inside what remains: with length 8, "toolong"
  // claims eight bytes where four are left and is dropped, while "abcd" just fits. A missing NUL
  // does no harm, as the entry's length bounds the text.
  const std::vector<TCase> Cases = {
      {"0xFFFF with a found entry", 0xFFFF, Text(502, "ok"), "554 5.7.1 ok"},
      {"5000, the entry running past the buffer", 5000, Fill + Entry(502, "abcdefghijklmnop", 40), ""},
      {"0xFFFF, the entry claiming 0xFFFF", 0xFFFF, Fill + Entry(502, "abcdefghijklmnop", 0xFFFF), ""},
      {"-1", -1, Text(502, "never"), ""},
      {"0", 0, Text(502, "never"), ""},
      {"length cuts the entry", 8, Text(502, "toolong"), ""},
      {"entry ending at the length, no NUL", 8, Entry(502, "abcd"), "554 5.7.1 abcd"},
      {"no NUL, ending the buffer", 5000, Fill + Entry(502, std::string(16, 'n')),
       ("554 5.7.1 " + std::string(16, 'n'))},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    ClearFilterLibraries();
    const std::string Lib = Library("extended", std::string("h") + std::to_string(&Case - Cases.data()));
    ASSERT_TRUE(AddFilterLibrary(Lib, "", "", true));
    ASSERT_LE(Case.Output.size(), 1024u);
    Control(Lib, 3, Case.Length, Case.Output + Entry(505, I32(1)));
    TSMTPConnection C = Conn();
    TShortString Response;
    // The verdict stands even when the output is unusable. The response is then empty, because the
    // extended entry point adds no default text as the simple one does.
    EXPECT_EQ(RunExternalFilters(C.FileName, Response, &C), 3);
    EXPECT_EQ(Response, Case.Expected);
  }
}

TEST_F(FiltersUnitTest, ListOrderDisabledAndMissingEntryPoints) {
  const std::string A = Library("both", "a"), B = Library("both", "b"), Cc = Library("simple", "c");
  ASSERT_TRUE(AddFilterLibrary(A, "", "", true));
  ASSERT_TRUE(AddFilterLibrary(B, "", "", false));  // disabled: skipped, the run goes on
  ASSERT_TRUE(AddFilterLibrary(Cc, "Not wanted", "", true));
  Control(A, 0, "");
  // B would reject with its own text if it were called, so the result 5 also proves that it was
  // skipped.
  Control(B, 1, Text(502, "b rejects"));
  Control(Cc, 5, "");
  TSMTPConnection C = Conn();
  TShortString Response;
  EXPECT_EQ(RunExternalFilters(C.FileName, Response, &C), 5);
  EXPECT_EQ(Response, "554 5.7.1 Not wanted");
  EXPECT_EQ(Calls(A), "2");  // the extended entry point wins
  EXPECT_EQ(Calls(B), "");
  EXPECT_EQ(Calls(Cc), "1");

  // A library with neither entry point ends the run.
  ClearFilterLibraries();
  const std::string None = Library("none", "none");
  ASSERT_TRUE(AddFilterLibrary(A, "", "", true));
  ASSERT_TRUE(AddFilterLibrary(None, "", "", true));
  ASSERT_TRUE(AddFilterLibrary(Cc, "", "", true));
  Response.clear();
  EXPECT_EQ(RunExternalFilters(C.FileName, Response, &C), 0);
  EXPECT_EQ(Response, "");
  // The .calls file survives clearing the list, so A now shows both runs, while the 1 of the
  // library behind None is still from the first.
  EXPECT_EQ(Calls(A), "22");
  EXPECT_EQ(Calls(Cc), "1");

  // The first rejection stops the run.
  ClearFilterLibraries();
  // The library reads its control file at the call, so A can be given a new verdict after earlier
  // runs.
  Control(A, 4, Text(502, "a"));
  ASSERT_TRUE(AddFilterLibrary(A, "", "", true));
  ASSERT_TRUE(AddFilterLibrary(Cc, "", "", true));
  EXPECT_EQ(RunExternalFilters(C.FileName, Response, &C), 4);
  EXPECT_EQ(Response, "554 5.7.1 a");
  EXPECT_EQ(Calls(Cc), "1");
}

TEST_F(FiltersUnitTest, ListSnapshotsKeepTheirLibraries) {
  EXPECT_FALSE(HasExternalFilters());
  TShortString Response = "x";
  // With an empty list the run returns 0 and leaves the caller's response as it was.
  EXPECT_EQ(RunExternalFilters(Dir.File("m"), Response, nullptr), 0);
  EXPECT_EQ(Response, "x");
  EXPECT_FALSE(AddFilterLibrary(Dir.File("absent.so"), "", "", true));
  EXPECT_FALSE(HasExternalFilters());

  const std::string Lib = Library("extended", "kept");
  ASSERT_TRUE(AddFilterLibrary(Lib, std::string(300, 'r'), std::string(300, 'l'), true));
  EXPECT_TRUE(HasExternalFilters());
  const auto Snapshot = FilterLibrariesSnapshot();
  ASSERT_EQ(Snapshot->size(), 1u);
  // Reason and response line are both cut from 300 to 255 characters when the library is added.
  EXPECT_EQ((*Snapshot)[0]->Reason.size(), 255u);
  EXPECT_EQ((*Snapshot)[0]->Response.size(), 255u);
  ClearFilterLibraries();
  EXPECT_FALSE(HasExternalFilters());
  // The snapshot still calls into the library.
  Control(Lib, 6, Text(502, "still here"));
  TSMTPConnection C = Conn();
  const auto Block = MakeFilterMessageBlock("a", "b", "c");
  // The entry's function is called directly, past the list, which is empty by now. The snapshot
  // has to stay alive until the call returns, since it is what keeps the library loaded.
  EXPECT_EQ(CallExternalFilter((*Snapshot)[0]->Extended, Block, &C, Response), 6);
  EXPECT_EQ(Response, "554 5.7.1 still here");
}

}  // namespace
}  // namespace qz
