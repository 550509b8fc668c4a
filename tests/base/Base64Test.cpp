#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <sstream>
#include <string_view>
#include <vector>

#include "base/Base64.h"
#include "support/TestUtil.h"

namespace qz {
namespace {

std::string RandomBytes(std::mt19937& rng, size_t n) {
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

TEST(Base64, Rfc4648Vectors) {
  const struct {
    const char *plain, *coded;
  } cases[] = {{"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plain);
    EXPECT_EQ(Base64Encode(c.plain), c.coded);
    EXPECT_EQ(Base64Decode(c.coded, false), c.plain);
  }
  EXPECT_EQ(Base64Encode(std::string(1, '\0')), "AA==");
  EXPECT_EQ(Base64Encode(std::string(2, '\0')), "AAA=");
}

TEST(Base64, DecoderSkipsWhatIsNotInTheAlphabet) {
  const std::string five = "\x01\x02\xFE\xFF\x80";
  const std::string coded = Base64Encode(five);
  ASSERT_EQ(coded.back(), '=');
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"no padding", coded.substr(0, coded.find('='))},
      {"CRLF inside", coded.substr(0, 3) + "\r\n" + coded.substr(3)},
      {"blanks and tabs", " " + coded.substr(0, 1) + " \t" + coded.substr(1) + " "},
      {"high bytes and punctuation", "\xC3" + coded.substr(0, 5) + "!*" + coded.substr(5) + "\x80"},
      {"padding inside", coded.substr(0, 2) + "==" + coded.substr(2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Base64Decode(c.text, false), five);
  }
  // Leftover values: 1 gives nothing, 2 give one byte, 3 give two.
  EXPECT_EQ(Base64Decode("Q", false), "");
  EXPECT_EQ(Base64Decode("QQ", false), "A");
  EXPECT_EQ(Base64Decode("QUI", false), "AB");
  EXPECT_EQ(Base64Decode("", false), "");
}

// OpenSSL's block coder as the oracle for random data of every length class,
// and random junk spliced into the text at random places.
TEST(Base64, AgreesWithOpenSSL) {
  std::mt19937 rng(42);
  for (size_t n : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 63u, 64u, 65u, 1000u, 4097u, 100000u}) {
    SCOPED_TRACE(n);
    const std::string data = RandomBytes(rng, n);
    std::string ref(4 * ((n + 2) / 3) + 1, '\0');
    const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(ref.data()),
                                    reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(n));
    ref.resize(static_cast<size_t>(len));
    EXPECT_EQ(Base64Encode(data), ref);
    EXPECT_EQ(Base64Decode(ref, false), data);
    std::string noisy;
    for (char c : ref) {
      noisy += c;
      if (rng() % 7 == 0) noisy += " \r\n\t=.\x90"[rng() % 7];
    }
    EXPECT_EQ(Base64Decode(noisy, false), data);
  }
}

// The uuencode alphabet against Python's binascii (backtick for zero).
TEST(Base64, UUAlphabetAgreesWithBinascii) {
  std::mt19937 rng(3);
  for (size_t n : {1u, 2u, 3u, 44u, 45u}) {
    SCOPED_TRACE(n);
    const std::string data = RandomBytes(rng, n);
    const std::string line = test::RunPython(
        "import sys,binascii\nsys.stdout.buffer.write(binascii.b2a_uu(sys.stdin.buffer.read(), backtick=True))\n",
        data);
    ASSERT_GE(line.size(), 2u);
    const std::string body = line.substr(1, line.size() - 2);  // without length char and LF
    const std::string decoded = Base64Decode(body, true);
    ASSERT_GE(decoded.size(), n);
    EXPECT_EQ(decoded.substr(0, n), data);
  }
  EXPECT_EQ(Base64Decode("````", true), std::string(3, '\0'));
  EXPECT_EQ(Base64Decode("____", true), std::string(3, '\xFF'));
}

// The streaming decoder against the whole-text one: every text fed one byte
// at a time and cut in two at every point gives the same bytes; the texts
// are wrapped lines, junk between the characters, padding in the middle
// and unfinished last groups, in both alphabets.
TEST(Base64, StreamingGivesTheWholeTextResultWhereverTheTextIsCut) {
  std::mt19937 rng(7);
  struct Case {
    std::string name;
    std::string text;
    bool uu;
    std::string plain = "";  // what the text codes, where a case knows it
  };
  std::vector<Case> cases;
  for (size_t n : {0u, 1u, 2u, 3u, 4u, 5u, 57u, 58u, 59u, 200u}) {
    const std::string data = RandomBytes(rng, n);
    const std::string coded = Base64Encode(data);
    std::string lines;
    for (size_t at = 0; at < coded.size(); at += 76) lines += coded.substr(at, 76) + "\r\n";
    cases.push_back({"lines of " + std::to_string(n) + " bytes", lines, false, data});
    std::string noisy;
    for (char c : coded) {
      noisy += c;
      if (rng() % 3 == 0) noisy += " \r\n\t=.\x90"[rng() % 7];
    }
    cases.push_back({"noise in " + std::to_string(n) + " bytes", noisy, false, data});
  }
  cases.push_back({"padding in the middle", "Zg==Zm8=Zm9v", false, std::string("f\x06" "f\xf1\x99\xbd")});
  cases.push_back({"one value left", "Zm9vY", false, "foo"});
  cases.push_back({"two values left", "Zm9vYm", false, "foob"});
  cases.push_back({"three values left", "Zm9vYmF", false, "fooba"});
  cases.push_back({"nothing of the alphabet", "=\r\n=\x80 ", false});
  cases.push_back({"uuencode alphabet", "9F]O\n8F%R\n", true, "foobar"});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string whole = Base64Decode(c.text, c.uu);
    EXPECT_EQ(whole, c.plain);
    std::string bytewise;
    TBase64Decoder single(c.uu);
    for (char ch : c.text) single.Decode(std::string_view(&ch, 1), bytewise);
    single.Finish(bytewise);
    EXPECT_EQ(bytewise, whole) << "one byte at a time";
    for (size_t cut = 0; cut <= c.text.size(); ++cut) {
      // The second piece goes through the pointer form into a buffer of
      // just the room it asks for (the sanitizer sees any byte beyond).
      const size_t rest = c.text.size() - cut;
      std::string out;
      TBase64Decoder decoder(c.uu);
      decoder.Decode(std::string_view(c.text).substr(0, cut), out);
      std::vector<char> room(rest / 4 * 3 + 3);
      char* end = decoder.Decode(c.text.data() + cut, rest, room.data());
      out.append(room.data(), static_cast<size_t>(end - room.data()));
      std::vector<char> tail(2);
      out.append(tail.data(), static_cast<size_t>(decoder.Finish(tail.data()) - tail.data()));
      ASSERT_EQ(out, whole) << "cut at " << cut;
    }
  }
  // Finish starts afresh: one decoder for two texts in turn.
  TBase64Decoder decoder;
  std::string out;
  decoder.Decode("Zm9vYmE", out);
  decoder.Finish(out);
  decoder.Decode("Zg", out);
  decoder.Finish(out);
  EXPECT_EQ(out, "foobaf");
}

class FileToBase64Test : public ::testing::Test {
 protected:
  test::TempDir Dir;
  std::string Write(const std::string& data) {
    const std::string f = Dir.File("in.bin");
    test::WriteFileBytes(f, data);
    return f;
  }
};

TEST_F(FileToBase64Test, MatchesBase64ProgramWithCRLF) {
  std::mt19937 rng(9);
  for (size_t n : {0u, 1u, 53u, 54u, 55u, 2159u, 2160u, 2161u, 6480u, 100001u}) {
    SCOPED_TRACE(n);
    const std::string f = Write(RandomBytes(rng, n));
    const test::CommandResult r = test::RunCommand("base64 -w 72 " + test::ShellQuote(f) + " | sed 's/$/\\r/'");
    ASSERT_EQ(r.ExitCode, 0);
    std::string buffer = "old";
    EXPECT_TRUE(FileToBase64(nullptr, f, &buffer, false));
    EXPECT_EQ(buffer, r.Output);
    std::ostringstream out;
    out << "head:";
    EXPECT_TRUE(FileToBase64(&out, f, nullptr, true));
    EXPECT_EQ(out.str(), "head:" + r.Output);
  }
}

TEST_F(FileToBase64Test, BlockOf2161BytesGives40FullLinesAndOneShort) {
  const std::string f = Write(std::string(2161, 'x'));
  std::string buffer;
  ASSERT_TRUE(FileToBase64(nullptr, f, &buffer, false));
  size_t lines = 0, pos = 0;
  std::string last;
  while (pos < buffer.size()) {
    const size_t e = buffer.find("\r\n", pos);
    ASSERT_NE(e, std::string::npos);
    last = buffer.substr(pos, e - pos);
    if (lines < 40) {
      EXPECT_EQ(last.size(), 72u);
    }
    ++lines;
    pos = e + 2;
  }
  EXPECT_EQ(lines, 41u);
  EXPECT_EQ(last, "eA==");
}

TEST_F(FileToBase64Test, EmptyAndMissingFiles) {
  std::string buffer = "x";
  EXPECT_TRUE(FileToBase64(nullptr, Write(""), &buffer, false));
  EXPECT_EQ(buffer, "");
  buffer = "x";
  EXPECT_FALSE(FileToBase64(nullptr, Dir.File("missing"), &buffer, false));
  EXPECT_EQ(buffer, "");
}

// UTF8Name picks the name form: UTF-8 with it, the system code page (where
// 0xE4 is U+00E4) without it. A folder is no file to read.
TEST_F(FileToBase64Test, NameFormsAndFolders) {
  test::WriteFileBytes(Dir.File("\xC3\xA4.bin"), "abc");
  std::string buffer;
  EXPECT_TRUE(FileToBase64(nullptr, Dir.File("\xC3\xA4.bin"), &buffer, true));
  EXPECT_EQ(buffer, "YWJj\r\n");
  buffer.clear();
  EXPECT_TRUE(FileToBase64(nullptr, Dir.File("\xE4.bin"), &buffer, false));
  EXPECT_EQ(buffer, "YWJj\r\n");
  EXPECT_FALSE(FileToBase64(nullptr, Dir.File("\xE4.bin"), &buffer, true));
  buffer = "x";
  EXPECT_FALSE(FileToBase64(nullptr, Dir.Path(), &buffer, false));
  EXPECT_EQ(buffer, "");
}

}  // namespace
}  // namespace qz

namespace qz {
namespace {

TEST(Base64, ResultMayBeTheInput) {
  std::string s = "Zm9vYmFy";
  Base64Decode(s, false, s);
  EXPECT_EQ(s, "foobar");
  std::string r = "left over from before, longer than the result";
  Base64Decode("Zm8=", false, r);
  EXPECT_EQ(r, "fo");
}

}  // namespace
}  // namespace qz
