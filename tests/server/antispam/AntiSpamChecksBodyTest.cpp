// The body heuristics on small message files, the text normalisation, the
// plain/HTML comparison against python3-levenshtein and the duplicate
// counter (file names by Python's hashlib, the window on a fake clock,
// threads counting the same message).
#include "server/antispam/AntiSpamChecksUnit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/rtl/DateUtils.h"
#include "server/core/AntiSpamSettingsUnit.h"
#include "server/core/SMTPUnit.h"
#include "support/FakeTime.h"
#include "support/OpenCounter.h"
#include "support/TestUtil.h"
#include "testsupport/ServerFixture.h"

namespace qz {
namespace {

namespace fs = std::filesystem;

// The anti-spam settings are global to the process, so they are reset before and after each test;
// a test may change them freely without affecting the next one. The fixture member is built before
// the constructor body runs, so derived classes can already use its folders in their own
// constructors.
class SpamBodyTest : public ::testing::Test {
 protected:
  SpamBodyTest() { ResetAntiSpamSettings(); }
  ~SpamBodyTest() override { ResetAntiSpamSettings(); }

  // The running number gives each message of a test its own file, so a message written later
  // leaves the earlier ones in place.
  std::string MessageFile(const std::string& Text) {
    const std::string Name = Fixture.MailDir() + test::Numbered("msg", ++FMessages) + ".tmp";
    test::WriteFileBytes(Name, Text);
    return Name;
  }
  // Every line of the server's error log so far.
  std::string ErrorLog() {
    std::string All;
    // With the error_code overload a missing log folder gives an empty iteration and so an empty
    // string, where the other overload would throw.
    std::error_code Ec;
    for (const auto& E : fs::directory_iterator(Fixture.LogDir(), Ec))
      if (E.is_regular_file() && E.path().filename().string().rfind("e", 0) == 0)
        All += test::ReadFileBytes(E.path().string());
    return All;
  }

  test::TServerFixture Fixture;

 private:
  int FMessages = 0;
};

// Two Received lines and a subject: only what a case adds fires.
std::string Headers(const std::string& Extra = "") {
  // Extra must consist of whole lines ending in CRLF. The blank line that ends the header block is
  // not part of the result, so the caller has to add it.
  return "Received: from a\r\nReceived: from b\r\nFrom: Sender <sender@example.org>\r\nSubject: Hello there\r\n" +
         Extra;
}

// Head has to end with CRLF but without the blank line, because the MIME headers are appended
// straight to it. The plain part comes first, the HTML part second.
std::string Alternative(const std::string& Plain, const std::string& Html, const std::string& Head = Headers()) {
  return Head +
         "MIME-Version: 1.0\r\nContent-Type: multipart/alternative; boundary=\"b1\"\r\n\r\n"
         "--b1\r\nContent-Type: text/plain\r\n\r\n" +
         Plain + "\r\n--b1\r\nContent-Type: text/html\r\n\r\n" + Html + "\r\n--b1--\r\n";
}

std::string HtmlOnly(const std::string& Html) {
  return Headers("MIME-Version: 1.0\r\nContent-Type: text/html\r\n") + "\r\n" + Html + "\r\n";
}

// The two constants differ in case, punctuation, line breaks and tags only. Reduced to lower-case
// words both give the same 44 characters, which is why the "same text" row expects no mismatch.
const std::string Words = "hello there my good friend how are you today";
const std::string WordsHtml =
    "<html><body><p>Hello there my good friend, </p>\r\n<p>how are you today?</p></body></html>";

TEST_F(SpamBodyTest, EachLetterOnItsFixture) {
  // The part counts and WordsChanged are handed to the check as they stand, not derived from the
  // message, so a row can claim counts its file does not have. That is how counts 1 and 2 show
  // that no comparison takes place, while 1 and 0 in the HTML-only rows count as a mismatch.
  struct Case {
    const char* Name;
    std::string Message;
    int32_t HtmlParts, PlainParts;
    bool WordsChanged;
    // Null leaves the default settings in force.
    std::function<void(TAntiSpamSettings&)> Set;
    uint32_t Details;
    // Scores are in hundredths of the settings' values, and the tests that fire add up: an
    // HTML-only message without text gets 150 for the mismatch and 150 for the missing text, 300
    // together.
    int32_t Score;
  } Cases[] = {
      {"plain text only", Headers() + "\r\n" + Words + "\r\n", 0, 1, false, nullptr, 0, 0},
      {"alternative, same text", Alternative(Words, WordsHtml), 1, 1, false, nullptr, 0, 0},
      {"HTML only, empty text", HtmlOnly("<html><body></body></html>"), 1, 0, false, nullptr,
       sdTextMismatch | sdNoText, 300},
      {"HTML only, with text", HtmlOnly(WordsHtml), 1, 0, false, nullptr, sdTextMismatch, 150},
      {"remote image", Alternative(Words, "<html><body>" + Words + "<img SRC=\"https://x.example/a.png\"></body>"),
       1, 1, false, nullptr, sdRemoteImage, 150},
      {"remote image unquoted",
       Alternative(Words, "<html><body>" + Words + "<img\tsrc=http://x.example/a.png></body>"), 1, 1, false,
       nullptr, sdRemoteImage, 150},
      {"embedded image is no remote one",
       Alternative(Words, "<html><body>" + Words + "<img src=\"cid:a@b\"></body>"), 1, 1, false, nullptr, 0, 0},
      {"script", Alternative(Words, "<html><head><SCRIPT>var a;</SCRIPT></head><body>" + Words + "</body>"), 1, 1,
       false, nullptr, sdScript, 150},
      {"texts differ", Alternative(Words, "<html><body>cheap pills for sale in our online store now</body>"), 1, 1,
       false, nullptr, sdTextMismatch, 150},
      {"texts differ, test off",
       Alternative(Words, "<html><body>cheap pills for sale in our online store now</body>"), 1, 1, false,
       [](TAntiSpamSettings& S) { S.TextMismatchCheck = false; }, 0, 0},
      {"part counts differ: no comparison",
       Alternative(Words, "<html><body>cheap pills for sale in our online store now</body>"), 1, 2, false, nullptr,
       0, 0},
      {"HTML words", Alternative(Words, "<html><body>" + Words + "<span title=\"Casino\"></span></body>"), 1, 1, false,
       [](TAntiSpamSettings& S) { S.HTMLWords = "lottery;;casino"; }, sdHTMLWords, 150},
      {"blank subject",
       "Received: a\r\nReceived: b\r\nSubject:   \r\n\r\n" + Words + "\r\n", 0, 1, false, nullptr, sdBlankSubject,
       100},
      {"no subject", "Received: a\r\nReceived: b\r\n\r\n" + Words + "\r\n", 0, 1, false, nullptr, sdBlankSubject,
       100},
      {"blank subject, words changed", "Received: a\r\nReceived: b\r\nSubject:\r\n\r\n" + Words + "\r\n", 0, 1, true,
       nullptr, 0, 0},
      {"one Received line", "Received: a\r\nSubject: x\r\n\r\n" + Words + "\r\n", 0, 1, false, nullptr, sdReceived,
       100},
      {"no Received line", "Subject: x\r\n\r\n" + Words + "\r\n", 0, 1, false, nullptr, sdReceived, 100},
      {"image part",
       Headers() + "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n--b1\r\n"
                   "Content-Type: text/plain\r\n\r\n" + Words + "\r\n--b1\r\nContent-Type: image/gif; name=\"a.gif\"\r\n"
                   "Content-Transfer-Encoding: base64\r\n\r\nR0lGODlhAQABAAAAACw=\r\n--b1--\r\n",
       0, 1, false, nullptr, sdImage, 100},
      {"empty image part",
       Headers() + "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n--b1\r\n"
                   "Content-Type: text/plain\r\n\r\n" + Words + "\r\n--b1\r\nContent-Type: image/gif\r\n\r\n--b1--\r\n",
       0, 1, false, nullptr, 0, 0},
      {"blacklisted word in the HTML", Alternative(Words, "<html><body>" + Words + " VIAGRA</body>"), 1, 1, false,
       [](TAntiSpamSettings& S) {
         // The added word also sets off the comparison. The texts are 44 and 51 characters long,
         // and 7 / 51 is about 0.14, still under the 15% length rule; but 7 insertions exceed the
         // 44 / 10 = 4 edits allowed. Hence 1000 + 150.
         S.BlacklistCheck = true;
         S.BlacklistWords = "viagra";
       },
       sdBlacklistWord | sdTextMismatch, 1150},
      {"blacklisted word in the plain text", Headers() + "\r\nViagra now\r\n", 0, 1, false,
       [](TAntiSpamSettings& S) {
         // The list has a blank after the semicolon and the body starts directly with the word in
         // another case, so the row needs the items trimmed and the case ignored.
         S.BlacklistCheck = true;
         S.BlacklistWords = "casino; viagra";
       },
       sdBlacklistWord, 1000},
      {"blacklisted word in the encoded subject",
       "Received: a\r\nReceived: b\r\nSubject: =?utf-8?q?Cheap_VIAGRA?=\r\n\r\nhello\r\n", 0, 1, false,
       [](TAntiSpamSettings& S) {
         // The word is split off by the underscore, which stands for a blank in a Q-encoded
         // header. The body has no listed word, so the hit has to come from the subject.
         S.BlacklistCheck = true;
         S.BlacklistWords = "viagra";
       },
       sdBlacklistWord, 1000},
      {"blacklist words without the check", Headers() + "\r\nBuy Viagra now\r\n", 0, 1, false,
       [](TAntiSpamSettings& S) { S.BlacklistWords = "viagra"; }, 0, 0},
      {"every test off", HtmlOnly("<html><body><script>x</script><img src=\"http://a/b\"></body></html>"), 1, 0,
       false,
       [](TAntiSpamSettings& S) {
         // The message has a script, a remote image, no visible text and no plain part, so several
         // tests would fire if their switches were ignored.
         S.RemoteImageCheck = S.NoTextCheck = S.ScriptCheck = S.TextMismatchCheck = false;
         S.ImageCheck = S.BlankSubjectCheck = S.ReceivedCheck = false;
       },
       0, 0},
      {"scores are the settings'", HtmlOnly("<html><body></body></html>"), 1, 0, false,
       [](TAntiSpamSettings& S) {
         // 0.65 + 2.05 gives 270 only if the conversion rounds: 2.05 * 100 is slightly below 205
         // in binary floating point, and cutting it off would give 204 and a sum of 269.
         S.TextMismatchScore = 0.65;
         S.NoTextScore = 2.05;
       },
       sdTextMismatch | sdNoText, 270},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    // Without this reset the switches and word lists set by one row would still apply to the
    // following rows.
    ResetAntiSpamSettings();
    // Calling an empty std::function throws, so rows without a setter have to be skipped here.
    if (C.Set) C.Set(AntiSpamSettings());
    TSMTPConnection Conn;
    Conn.FileName = MessageFile(C.Message);
    // The score and details start with values of their own, so the row also shows that the check
    // adds to the score and sets further bits instead of overwriting what earlier checks left.
    Conn.SpamScore = 5;
    Conn.SpamDetails = sdLiveBulk;  // kept
    // The return value tells whether at least one test fired in this call; the sdLiveBulk bit
    // already present must not make it true.
    EXPECT_EQ(HeuristicChecks(Conn, C.HtmlParts, C.PlainParts, C.WordsChanged), C.Details != 0);
    EXPECT_EQ(Conn.SpamDetails, C.Details | sdLiveBulk);
    EXPECT_EQ(Conn.SpamScore, 5 + C.Score);
  }
}

// The blank subject and the missing Received lines are worth 100 each, but only 10 is left below
// the maximum. A plain addition would overflow a signed integer, so the sum has to stop at
// INT32_MAX.
TEST_F(SpamBodyTest, ScoresStopAtTheIntegerRange) {
  TSMTPConnection Conn;
  Conn.FileName = MessageFile("Subject:\r\n\r\nx\r\n");
  Conn.SpamScore = INT32_MAX - 10;
  EXPECT_TRUE(HeuristicChecks(Conn, 0, 1, false));
  EXPECT_EQ(Conn.SpamScore, INT32_MAX);
}

// Both modes convert to lower case, turn each run of white space into one blank and trim the ends.
// LettersOnly also removes other characters without leaving a gap, so "it's" becomes "its", and
// then drops words of a single letter. Bytes such as E9 count as letters: "caf\xE9" keeps its last
// one, while the lone E0 goes as a one-letter word.
TEST(NormalizeSpamTextTest, Table) {
  struct Case {
    std::string In;
    bool LettersOnly;
    std::string Out;
  } Cases[] = {
      {"  Hello\r\n\tWORLD  ", false, "hello world"},
      {"<IMG  SRC=\"http://x\">\r\n\r\n<b>", false, "<img src=\"http://x\"> <b>"},
      {"", false, ""},
      {" \r\n ", false, ""},
      {"Hello, World! 123 it's a b c test", true, "hello world its test"},
      {"a", true, ""},
      {"x y z", true, ""},
      {"ab c de", true, "ab de"},
      {"one\ttwo\nthree\r\nfour", true, "one two three four"},
      {std::string("caf\xE9 \xE0 la cr\xE8me"), true, std::string("caf\xE9 la cr\xE8me")},
      {"e-mail x-ray", true, "email xray"},
      {"  many     blanks  ", true, "many blanks"},
  };
  for (const Case& C : Cases) {
    // The function rewrites its argument in place, so the row's input is copied and stays
    // available for the failure message.
    std::string Text = C.In;
    NormalizeSpamText(Text, C.LettersOnly);
    EXPECT_EQ(Text, C.Out) << "'" << C.In << "' letters " << C.LettersOnly;
  }
}

// A search for an empty string succeeds at position 0 of whatever text it is given, so an empty
// entry, as in "lottery;;casino", would match each message if it were not skipped. The comparison
// is case-sensitive: "Thing" is not found in "anything", so callers must bring both sides to the
// same case first.
TEST(AnyItemFoundTest, EmptyItemsNeverMatch) {
  EXPECT_FALSE(AnyItemFound({"", ""}, "anything"));
  EXPECT_FALSE(AnyItemFound({}, "anything"));
  EXPECT_TRUE(AnyItemFound({"", "thing"}, "anything"));
  EXPECT_FALSE(AnyItemFound({"Thing"}, "anything"));
}

// Plain and HTML versions of one text with a number of letters changed,
// in lengths around the 15% rule and the 256-character prefix: whether "P"
// fires is asked of python3-levenshtein with the texts as latin-1.
TEST_F(SpamBodyTest, TextComparisonAgreesWithPythonLevenshtein) {
  // Words of 2 to 7 letters, 8-bit letters among them; no one-letter words,
  // so the normalisation leaves the texts as they are.
  const std::string Letters = std::string("abcdefghijklmnopqrstuvwxyz") + "\xE0\xE9\xEF\xF6\xFC";
  // A linear congruential generator with a fixed seed gives the same text on each run. The loop
  // stops after the word that reaches Length, so the result can be up to 7 characters longer than
  // asked.
  auto Text = [&](size_t Length, unsigned Seed) {
    std::string T;
    unsigned X = Seed;
    while (T.size() < Length) {
      X = X * 1103515245u + 12345u;
      // The remainder is 0 to 5, giving words of 2 to 7 letters. The upper bits are used because
      // the low bits of such a generator repeat after short periods.
      const size_t WordLen = 2 + (X >> 16) % 6;
      if (!T.empty()) T += ' ';
      for (size_t I = 0; I < WordLen; ++I) {
        X = X * 1103515245u + 12345u;
        T += Letters[(X >> 16) % Letters.size()];
      }
    }
    return T;
  };
  // Changes Count letters at the front (inside the prefix) to other letters.
  auto Change = [&](std::string T, size_t Count, size_t From) {
    // Blanks are passed over, so the word boundaries stay and no one-letter word arises. A 'q'
    // becomes 'z' because replacing it with itself would use up a change without making one.
    for (size_t I = From; I < T.size() && Count > 0; ++I) {
      if (T[I] == ' ') continue;
      T[I] = T[I] == 'q' ? 'z' : 'q';
      --Count;
    }
    return T;
  };
  struct Pair {
    std::string Plain, Html;
  };
  std::vector<Pair> Pairs;
  const std::string Base = Text(400, 7);
  // The compared prefix has 256 characters, so 256 / 10 = 25 edits are still accepted. The counts
  // 25 and 26 lie on either side of that limit.
  for (size_t Count : {0, 1, 20, 25, 26, 30, 80}) Pairs.push_back({Base, Change(Base, Count, 0)});
  Pairs.push_back({Base, Change(Base, 40, 300)});                 // changes after the prefix only
  Pairs.push_back({Base, Base + " " + Text(50, 9)});              // 12% longer, same prefix
  // The rule divides by the longer text: about 80 extra characters out of 480 are close to 0.17
  // and exceed 0.15. In the row before, about 50 out of 450 give 0.11, and the equal prefixes then
  // decide.
  Pairs.push_back({Base, Base + " " + Text(80, 9)});              // 20% longer
  // For texts of 100 to 107 characters the limit is 10 edits, so 10 changes are accepted and 11
  // are one more than allowed.
  Pairs.push_back({Text(100, 3), Change(Text(100, 3), 10, 0)});   // short texts
  Pairs.push_back({Text(100, 3), Change(Text(100, 3), 11, 0)});
  Pairs.push_back({Base, Text(400, 11)});                         // unrelated
  Pairs.push_back({"", Base});

  std::string Input;
  // Hex keeps the 8-bit letters and the blanks inside the texts apart from the separators. An
  // empty text leaves its field empty, which the script reads back as no bytes.
  for (const Pair& P : Pairs) Input += test::Hex(P.Plain) + " " + test::Hex(P.Html) + "\n";
  // Equality is tested first, which also avoids a division by zero for two empty texts. The edit
  // distance is computed only when the lengths are close enough, and one verdict is printed for
  // each pair.
  const std::string Verdicts = test::RunPython(R"(
import sys, Levenshtein
for line in sys.stdin.read().split("\n"):
    if not line:
        continue
    p, h = (bytes.fromhex(x).decode("latin-1") for x in (line.split(" ") + [""])[:2])
    if p == h:
        v = 0
    elif abs(len(p) - len(h)) / max(len(p), len(h)) > 0.15:
        v = 1
    else:
        a, b = p[:256], h[:256]
        v = 1 if a != b and Levenshtein.distance(a, b) > len(a) // 10 else 0
    print(v)
)",
                                               Input);
  const std::vector<std::string> Expected = test::NonEmptyLines(Verdicts);
  // This has to stop the test, because the loop below indexes Expected by the pair's number; a
  // script that failed would return fewer lines.
  ASSERT_EQ(Expected.size(), Pairs.size());

  // With these tests off the return value of the check stands for the text comparison alone.
  AntiSpamSettings().RemoteImageCheck = AntiSpamSettings().NoTextCheck = AntiSpamSettings().ScriptCheck = false;
  AntiSpamSettings().ImageCheck = AntiSpamSettings().BlankSubjectCheck = AntiSpamSettings().ReceivedCheck = false;
  int Fired = 0;
  for (size_t I = 0; I < Pairs.size(); ++I) {
    SCOPED_TRACE(I);
    TSMTPConnection Conn;
    Conn.FileName = MessageFile(Alternative(Pairs[I].Plain, "<html><body>" + Pairs[I].Html + "</body></html>"));
    const bool P = HeuristicChecks(Conn, 1, 1, false);
    EXPECT_EQ(P, Expected[I] == "1");
    Fired += P;
  }
  // The table has both outcomes.
  EXPECT_GT(Fired, 2);
  EXPECT_LT(Fired, static_cast<int>(Pairs.size()) - 2);
}

// ---- duplicate counter ---------------------------------------------------------------

class MessageHashTest : public SpamBodyTest {
 protected:
  // The base constructor has already reset the settings, so the values set here last for the whole
  // test. The folder lies inside the fixture's server folder, and its name ends with a slash
  // because "hash/" is appended directly.
  MessageHashTest() {
    AntiSpamSettings().AntiSpamFolder = Fixture.ServerDir() + "antispam/";
    AntiSpamSettings().HashCheck = true;
  }
  std::string HashFolder() const { return AntiSpamSettings().AntiSpamFolder + "hash/"; }
  // A folder that does not exist gives an empty list, which the tests that expect no counting rely
  // on. The order of the names is unspecified, so callers take the first one only where a single
  // file is expected.
  std::vector<std::string> HashFiles() {
    std::vector<std::string> Names;
    std::error_code Ec;
    for (const auto& E : fs::directory_iterator(HashFolder(), Ec)) Names.push_back(E.path().filename().string());
    return Names;
  }
  // Each call uses a new connection, so Score is what this copy alone received, while the count
  // carries over between calls in the file on disk.
  bool Check(const std::string& File, uint16_t Recipients, int32_t& Score) {
    TSMTPConnection Conn;
    Conn.FileName = File;
    Conn.RecipientCount = Recipients;
    const bool Flagged = CheckMessageHash(Conn);
    Score = Conn.SpamScore;
    return Flagged;
  }
};

TEST_F(MessageHashTest, FileNamesAreTheMD5OfTheKeyText) {
  const std::string Message = "Subject: Cheap =?utf-8?q?offer?=\r\nFrom: \"Shop\" <shop@example.org>\r\n\r\nbody\r\n";
  const std::string File = MessageFile(Message);
  // The key is the subject followed by the sender with nothing between them, taken as they stand
  // in the header: the encoded word is not decoded.
  const std::string Expected = Trim(test::RunPython(R"(
import sys, hashlib, email
m = email.message_from_bytes(sys.stdin.buffer.read())
print(hashlib.md5((m["Subject"] + m["From"]).encode("latin-1")).hexdigest())
)",
                                                     Message));
  int32_t Score = 0;
  EXPECT_FALSE(Check(File, 1, Score));
  EXPECT_EQ(HashFiles(), std::vector<std::string>{Expected});
  EXPECT_EQ(test::ReadFileBytes(HashFolder() + Expected).substr(0, 3), "1\r\n");
}

TEST_F(MessageHashTest, WhatTheModesHash) {
  const std::string A = MessageFile("Subject: s\r\nFrom: f\r\n\r\nbody one\r\n");
  const std::string SameHeadersOtherBody = MessageFile("Subject: s\r\nFrom: f\r\n\r\nbody two\r\n");
  const std::string OtherHeadersSameBody = MessageFile("Subject: t\r\nFrom: f\r\n\r\nbody one\r\n");
  // Mode 0 hashes subject and sender, so the first two messages share a file. Mode 1 adds the text
  // and all three differ. Mode 2 uses the text alone, so the first and third share one.
  struct Case {
    int32_t Mode;
    size_t Files;  // after checking all three
  } Cases[] = {{0, 2}, {1, 3}, {2, 2}};
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Mode);
    fs::remove_all(HashFolder());
    AntiSpamSettings().HashMode = C.Mode;
    int32_t Score = 0;
    for (const std::string& F : {A, SameHeadersOtherBody, OtherHeadersSameBody}) Check(F, 1, Score);
    EXPECT_EQ(HashFiles().size(), C.Files);
  }
  // Nothing to hash: nothing counted.
  fs::remove_all(HashFolder());
  AntiSpamSettings().HashMode = 0;
  int32_t Score = 0;
  // 50 recipients are far above the limit of 10, so a message counted under an empty key would be
  // flagged here.
  EXPECT_FALSE(Check(MessageFile("X-Other: 1\r\n\r\nbody\r\n"), 50, Score));
  EXPECT_TRUE(HashFiles().empty());
}

TEST_F(MessageHashTest, FifthCopyToTwoRecipientsScoresAndTheWindowEnds) {
  test::FakeClock Clock(test::SystemTime(2026, 3, 2, 10, 0, 0));
  const std::string File = MessageFile("Subject: Offer\r\nFrom: a@example.org\r\n\r\nx\r\n");
  int32_t Score = 0;
  // Each copy adds its two recipients, so the four copies bring the count to 2, 4, 6 and 8, still
  // below the limit of 10.
  for (int Copy = 1; Copy <= 4; ++Copy) {
    EXPECT_FALSE(Check(File, 2, Score)) << Copy;
    EXPECT_EQ(Score, 0);
    platform::AdvanceFakeClock(60 * 1000);
  }
  // On reaching the limit the excess is (10 - 10) / 10 * 10 = 0, and the base score of 3 remains,
  // which is 300 in hundredths.
  EXPECT_TRUE(Check(File, 2, Score));  // n = 10
  EXPECT_EQ(Score, 300);
  EXPECT_TRUE(Check(File, 2, Score));  // n = 12: (12 - 10) / 10 * 12 + 3
  EXPECT_EQ(Score, 540);
  const std::string Name = HashFolder() + HashFiles().at(0);
  std::istringstream Lines(test::ReadFileBytes(Name));
  std::string Count, Date;
  std::getline(Lines, Count);
  std::getline(Lines, Date);
  EXPECT_EQ(Count, "12\r");
  // The second line holds the time of the latest copy, and the window is measured from it.
  EXPECT_EQ(Date, std::to_string(platform::DateTimeToFileDate(platform::Now())) + "\r");

  // Ten minutes after the last copy the count starts again.
  platform::AdvanceFakeClock(9 * 60 * 1000);
  // It is now 10:13, 13 minutes after the first copy but 9 after the last, so the count goes on to
  // 13. A window that began with the first copy would have ended already.
  EXPECT_TRUE(Check(File, 1, Score));
  EXPECT_EQ(test::ReadFileBytes(Name).substr(0, 4), "13\r\n");
  platform::AdvanceFakeClock(11 * 60 * 1000);
  EXPECT_FALSE(Check(File, 1, Score));
  EXPECT_EQ(test::ReadFileBytes(Name).substr(0, 3), "1\r\n");
}

TEST_F(MessageHashTest, DamagedFilesCountZero) {
  const std::string File = MessageFile("Subject: Offer\r\nFrom: a@example.org\r\n\r\nx\r\n");
  int32_t Score = 0;
  Check(File, 1, Score);
  const std::string Name = HashFolder() + HashFiles().at(0);
  // With a count of 9 believed, one more copy would reach 10 and be flagged; the zero, unreadable
  // or absent date has to void it. The last entry has a current date, so there only the negative
  // count can be the reason to start again.
  for (const std::string& Damaged : {std::string("9\r\n0\r\n"), std::string("9\r\nnot a date\r\n"),
                                     std::string("9\r\n"), std::string(""),
                                     "-5\r\n" + std::to_string(platform::DateTimeToFileDate(platform::Now())) + "\r\n"}) {
    SCOPED_TRACE(test::Hex(Damaged));
    test::WriteFileBytes(Name, Damaged);
    EXPECT_FALSE(Check(File, 1, Score));
    EXPECT_EQ(test::ReadFileBytes(Name).substr(0, 3), "1\r\n");
  }
}

TEST_F(MessageHashTest, ThreadsLoseNoCount) {
  // The limit is far above the 200 copies made here, so the test is about the count alone.
  AntiSpamSettings().HashLimit = 100000;
  const std::string File = MessageFile("Subject: Offer\r\nFrom: a@example.org\r\n\r\nx\r\n");
  constexpr int kThreads = 8, kCopies = 25;
  std::vector<std::thread> Threads;
  for (int T = 0; T < kThreads; ++T)
    Threads.emplace_back([&] {
      // The threads share nothing but the message and the count file. Reading the count, adding to
      // it and writing it back must be one step between threads, or two of them would write the
      // same number and a copy would be lost. 8 * 25 copies with one recipient each make 200.
      for (int I = 0; I < kCopies; ++I) {
        TSMTPConnection Conn;
        Conn.FileName = File;
        Conn.RecipientCount = 1;
        CheckMessageHash(Conn);
      }
    });
  for (std::thread& T : Threads) T.join();
  ASSERT_EQ(HashFiles().size(), 1u);
  EXPECT_EQ(test::ReadFileBytes(HashFolder() + HashFiles()[0]).substr(0, 5), "200\r\n");
}

// Each check reads the header block once, however many of its values it
// takes; a body text it needs is one more reading.
TEST_F(MessageHashTest, EachCheckReadsTheHeaderBlockOnce) {
  // The blacklisted word below stands in the subject only.
  const std::string File = MessageFile(Headers() + "\r\nnothing listed here\r\n");
  struct Case {
    const char* Name;
    std::function<void(TAntiSpamSettings&)> Set;
    bool Heuristics, Fires;  // the heuristics (else the hash check); whether the check fires
    int Opens;
  } Cases[] = {
      {"blank subject and Received lines", [](TAntiSpamSettings&) {}, true, false, 1},
      {"and blacklisted words (subject and plain text)",
       [](TAntiSpamSettings& S) {
         S.BlacklistCheck = true;
         S.BlacklistWords = "there";
       },
       true, true, 2},
      {"hash of subject and sender", [](TAntiSpamSettings& S) { S.HashMode = 0; }, false, false, 1},
      {"hash of subject, sender and text", [](TAntiSpamSettings& S) { S.HashMode = 1; }, false, false, 2},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    // The switches are set anew for each row, as the row before may have changed them, and C.Set
    // comes last so that its choice wins.
    AntiSpamSettings().RemoteImageCheck = AntiSpamSettings().NoTextCheck = AntiSpamSettings().ScriptCheck = false;
    AntiSpamSettings().TextMismatchCheck = AntiSpamSettings().ImageCheck = false;
    AntiSpamSettings().BlankSubjectCheck = AntiSpamSettings().ReceivedCheck = true;
    AntiSpamSettings().BlacklistCheck = false;
    C.Set(AntiSpamSettings());
    TSMTPConnection Conn;
    Conn.FileName = File;
    Conn.RecipientCount = 1;
    // The counter is created after the message was written and anew for each row, so it sees only
    // the openings made by the check below.
    test::TOpenCounter Opens(File);
    EXPECT_EQ(C.Heuristics ? HeuristicChecks(Conn, 0, 1, false) : CheckMessageHash(Conn), C.Fires);
    EXPECT_EQ(Opens.Take(), C.Opens);
  }
}

// With an empty setting the path would shrink to the relative "hash/" and land in the current
// directory, so that place is examined too. 100 recipients would be flagged at once if the message
// were counted.
TEST_F(MessageHashTest, NoFolderNoFiles) {
  AntiSpamSettings().AntiSpamFolder.clear();
  const fs::path Before = fs::current_path();
  const std::string File = MessageFile("Subject: Offer\r\nFrom: a@example.org\r\n\r\nx\r\n");
  int32_t Score = 0;
  EXPECT_FALSE(Check(File, 100, Score));
  EXPECT_EQ(Score, 0);
  EXPECT_FALSE(fs::exists(Before / "hash"));
  EXPECT_NE(ErrorLog().find("Anti-Spam hash check skipped"), std::string::npos);
}

}  // namespace
}  // namespace qz
