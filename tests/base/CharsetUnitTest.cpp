/*
 * Checks charset conversion by IconvConvert, with fixed pairs, Python's codecs and the iconv
 * program as references. The library behind it is loaded on demand and shared by the whole
 * process, so tests that need a first load or a missing library call DoneIconv to drop it. A
 * conversion that cannot be done returns its input unchanged, which is why many checks compare the
 * result with the source text.
 */
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "base/CharsetUnit.h"
#include "platform/dynlib/DynLib.h"
#include "support/TestUtil.h"

namespace qz {
namespace {

const char* const kIconvNames[] = {"libiconv.dll", "libiconv2.dll", "iconv.dll"};

// Makes the charset library missing for the life of the object.
class IconvMissing {
 public:
  // The loaded library has to be dropped as well, or conversions would go on using it and never
  // meet the names marked as missing.
  IconvMissing() {
    DoneIconv();
    for (const char* n : kIconvNames) platform::SetLibraryMissing(n, true);
  }
  ~IconvMissing() {
    // Lifts the marks and drops the state again, so that the next test loads the library as usual.
    platform::ClearMissingLibraries();
    DoneIconv();
  }
};

const std::string kEuroUtf8 = "\xE2\x82\xAC";

TEST(CharsetUnit, ConvertsThroughGlibc) {
  ASSERT_TRUE(LoadIconv());
  const struct {
    const char *from, *to, *in, *out;
  } cases[] = {
      {"iso-8859-1", "utf-8", "abc", "abc"},
      {"iso-8859-1", "utf-8", "caf\xE9", "caf\xC3\xA9"},
      {"utf-8", "iso-8859-2", "\xC5\xA1", "\xB9"},
      {"windows-1252", "utf-8", "\x80", "\xE2\x82\xAC"},
      {"", "utf-8", "\x80\x93", "\xE2\x82\xAC\xE2\x80\x9C"},  // empty source: the Windows code page
      {"utf-8", "utf-16le", "A", "A\0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
    // The table holds plain C strings, which end at the first NUL, so the two-byte UTF-16 result
    // is built here with its length.
    const std::string out = std::string(c.to) == "utf-16le" ? std::string("A\0", 2) : std::string(c.out);
    EXPECT_EQ(IconvConvert(c.from, c.to, c.in), out);
  }
}

TEST(CharsetUnit, OutputGrowsBeyondTwiceTheInput) {
  // Each 0x80 becomes the three bytes of the euro sign, so 1000 bytes grow to 3000 and a buffer of
  // twice the input is too small.
  const std::string euros(1000, '\x80');
  std::string expected;
  for (int i = 0; i < 1000; ++i) expected += kEuroUtf8;
  EXPECT_EQ(IconvConvert("windows-1252", "utf-8", euros), expected);
  // UTF-8 to UTF-32 quadruples ASCII.
  EXPECT_EQ(IconvConvert("utf-8", "utf-32le", "ab").size(), 8u);
}

TEST(CharsetUnit, FailuresReturnTheInput) {
  const struct {
    const char *from, *to, *in;
  } cases[] = {
      {"no-such-charset", "utf-8", "abc"},
      {"utf-8", "no-such-charset", "abc"},
      {"utf-8", "iso-8859-1", "a\xC3"},          // incomplete sequence at the end
      {"utf-8", "iso-8859-1", "a\xFF" "b"},      // invalid sequence
      {"utf-8", "iso-8859-1", "a\xE2\x82\xAC"},  // no such character in the target
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // The whole input comes back, not the part converted before the error: the leading "a" is
    // never returned alone.
    EXPECT_EQ(IconvConvert(c.from, c.to, c.in), c.in);
  }
  EXPECT_EQ(IconvConvert("utf-8", "iso-8859-1", ""), "");
}

TEST(CharsetUnit, IgnoreSuffixDropsWhatCannotBeConverted) {
  // The accented letter exists in the target and becomes 0xE9; the euro sign does not and is
  // dropped. The expected string is split because "b" would otherwise count as another digit of
  // the hex escape.
  EXPECT_EQ(IconvConvert("utf-8", "iso-8859-1//IGNORE", "a\xC3\xA9" + kEuroUtf8 + "b"), "a\xE9" "b");
  EXPECT_EQ(IconvConvert("utf-8", "utf-8//ignore", "ok"), "ok");
  // Long input, so that glibc works through several internal rounds.
  std::string in, out;
  // Each round adds four bytes of input and one of output, 20000 against 5000 in the end.
  for (int i = 0; i < 5000; ++i) {
    in += "x" + kEuroUtf8;
    out += "x";
  }
  EXPECT_EQ(IconvConvert("utf-8", "ascii//IGNORE", in), out);
}

TEST(CharsetUnit, MissingLibraryPassesEverythingThrough) {
  {
    // The inner block ends the object's life before the reload below, which needs the library to
    // be found again.
    IconvMissing missing;
    EXPECT_FALSE(LoadIconv());
    EXPECT_EQ(IconvConvert("windows-1252", "utf-8", "\x80"), "\x80");
    EXPECT_EQ(IconvConvert("", "utf-8//ignore", "caf\xE9"), "caf\xE9");
  }
  // A failed load is not remembered.
  EXPECT_TRUE(LoadIconv());
  EXPECT_EQ(IconvConvert("windows-1252", "utf-8", "\x80"), kEuroUtf8);
}

TEST(CharsetUnit, FirstLoadFromSeveralThreads) {
  // Without this an earlier test's library would still be loaded and the threads would not compete
  // for the first load.
  DoneIconv();
  std::vector<std::thread> threads;
  std::vector<std::string> results(8);
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&results, t] {
      // Each thread writes only its own element, and the vector has its full size beforehand, so
      // the results need no lock.
      for (int i = 0; i < 50; ++i) results[t] = IconvConvert("iso-8859-1", "utf-8", "\xE9t\xE9");
    });
  for (auto& th : threads) th.join();
  for (const auto& r : results) EXPECT_EQ(r, "\xC3\xA9t\xC3\xA9");
}

// Random texts of several single-byte charsets against Python's codecs, in
// both directions, and one pair against the iconv program.
TEST(CharsetUnit, AgreesWithPythonCodecs) {
  std::mt19937 rng(7);
  const char* charsets[] = {"iso-8859-1", "iso-8859-2", "windows-1250", "windows-1252", "koi8-r", "cp850"};
  for (const char* cs : charsets) {
    SCOPED_TRACE(cs);
    // Bytes the codec defines.
    const std::string valid = test::RunPython(
        "import sys\nok=[]\nfor b in range(256):\n"
        "  try: bytes([b]).decode(sys.argv[1] if len(sys.argv)>1 else '" + std::string(cs) + "'); ok.append(b)\n"
        "  except UnicodeDecodeError: pass\nsys.stdout.buffer.write(bytes(ok))\n");
    ASSERT_FALSE(valid.empty());
    std::string text;
    // Only bytes the codec defines are drawn, since a single undefined one, such as 0x81 in
    // windows-1252, would make Python's decoding fail.
    for (int i = 0; i < 3000; ++i) text += valid[rng() % valid.size()];
    const std::string utf8 = test::RunPython(
        "import sys\nsys.stdout.buffer.write(sys.stdin.buffer.read().decode('" + std::string(cs) + "').encode('utf-8'))\n",
        text);
    EXPECT_EQ(IconvConvert(cs, "utf-8", text), utf8);
    EXPECT_EQ(IconvConvert("utf-8", cs, utf8), text);
  }
  std::string text;
  // Gives 0xA0 to 0xFF, the upper range in which ISO-8859-2 defines every byte.
  for (int i = 0; i < 2000; ++i) text += static_cast<char>(0xA0 + rng() % 96);
  const test::CommandResult r = test::RunCommand("iconv -f ISO-8859-2 -t UTF-8", text);
  ASSERT_EQ(r.ExitCode, 0);
  EXPECT_EQ(IconvConvert("ISO-8859-2", "UTF-8", text), r.Output);
}

}  // namespace
}  // namespace qz
