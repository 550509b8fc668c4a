/*
 * Checks the Bayesian spam filter from single texts up to whole stores: splitting text into
 * tokens, walking mail messages, loading and training token stores, and turning counts into a
 * probability. Fixed tables pin known results, while seeded random cases and generated messages go
 * both to the C++ code and, through RunBayesModel, to the Python model, whose answer lines are
 * matched by position. Small helpers turn a TWordList into a plain vector, so that order and
 * duplicates are compared too. For probabilities one TStoreCase feeds both sides: Fill loads it
 * into a TDBWordList and CaseText writes it out for the model. Stores, lists and temporary
 * directories are local to a test, so the tests can run in any order.
 */
#include "server/antispam/BayesianUnit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "BayesModel.h"
#include "base/ServerLogUnit.h"
#include "platform/rtl/DateUtils.h"
#include "support/FakeTime.h"
#include "support/TestUtil.h"
#include "testsupport/ServerFixture.h"

namespace qz {
namespace {

using test::Hex;
using test::RunBayesModel;
using test::TempDir;
using test::Unhex;
using test::WriteFileBytes;

std::vector<std::string> WordsOf(const TWordList& List) {
  // Copies the words in list order and keeps repeats, so comparing two results also checks order
  // and the number of occurrences.
  std::vector<std::string> Out;
  for (int32_t I = 0; I < List.Words.Count(); ++I) Out.push_back(List.Words[I]);
  return Out;
}

std::vector<std::string> Tokens(const std::string& Text, bool UrlOnly = false) {
  // The list starts empty, so the number AddText returns must equal the number of words held,
  // whether it counts new words or all of them. UrlOnly has to be set before the text is added.
  TWordList List;
  List.UrlOnly = UrlOnly;
  EXPECT_EQ(List.AddText(Text), List.Words.Count());
  return WordsOf(List);
}

// The model's answer line: hex tokens separated by blanks.
std::vector<std::string> ModelTokens(const std::string& Line) {
  std::vector<std::string> Out;
  size_t Start = 0;
  while (Start < Line.size()) {
    size_t End = Line.find(' ', Start);
    // The last token has no blank after it, so it runs to the end of the line; Start then becomes
    // Line.size() + 1 and ends the loop.
    if (End == std::string::npos) End = Line.size();
    // Leading or doubled blanks give End == Start and are skipped, so an empty answer line yields
    // an empty vector and not one empty token.
    if (End > Start) Out.push_back(Unhex(Line.substr(Start, End - Start)));
    Start = End + 1;
  }
  return Out;
}

// ---- tokeniser ------------------------------------------------------------------

TEST(BayesTokens, TableOfTexts) {
  struct Case {
    const char* Text;
    bool UrlOnly;
    std::vector<std::string> Expected;
  } Cases[] = {
      {"The FREE offer costs 100.00 at shop-time", false, {"The", "FREE", "offer", "costs", "shop-time"}},
      {"--abc..", false, {"abc"}},
      {"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMN", false, {"abcdefghijklmnopqrstuvwxyzABCDEF"}},
      {"1,000.50 and 12345678 x1y", false, {"and", "x1y"}},
      {"fw: re: Fwd RE FW", false, {"Fwd"}},
      {"me@host.example $100 C:\\dir\\file", false, {"me@host.example", "$100", "\\dir\\file"}},
      {"a.b .a. ---- -.-x-.-", false, {"a.b"}},
      {"caf\xc3\xa9 \xff\xfe\xfd", false, {"caf\xc3\xa9", "\xff\xfe\xfd"}},
      {"tab\there\r\nnew_line", false, {"tab", "here", "new", "line"}},
      {"", false, {}},
      {"Visit HTTP://Shop.Example.com/buy?x=1 or http://other.org", true, {"HTTP", "Shop.Example.com"}},
      {"no link at all", true, {}},
      {"see https://secure.example only", true, {}},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Text);
    EXPECT_EQ(Tokens(C.Text, C.UrlOnly), C.Expected);
  }
}

TEST(BayesTokens, Has8BitFollowsTheLastText) {
  // One list is used for all three texts, because the point is that a later AddText sets the flag
  // anew and does not keep it from an earlier text.
  TWordList List;
  List.AddText("na\xefve");
  EXPECT_TRUE(List.Has8Bit);
  List.AddText("plain");
  EXPECT_FALSE(List.Has8Bit);
  List.AddText("\x80");  // too short to be a token, still seen
  EXPECT_TRUE(List.Has8Bit);
}

TEST(BayesTokens, RandomTextsEqualModel) {
  // The seed is fixed and the standard defines mt19937's output, so a failing text comes up again
  // on the next run.
  std::mt19937 Random(101);
  // Mixes token characters, delimiters, line breaks and bytes above 0x7F, so that random texts
  // often hit the edges of words.
  const std::string Alphabet =
      "abcXYZ019-$.@\\,/;:!?()<>\"' \t\r\n\x80\xa9\xc3\xff";
  std::vector<std::pair<std::string, bool>> Texts;
  for (int I = 0; I < 400; ++I) {
    std::string Text;
    size_t Length = Random() % 120;
    for (size_t J = 0; J < Length; ++J) Text += Alphabet[Random() % Alphabet.size()];
    // URL-only texts are those with I = 3, 7, 11 and so on. These are all odd, so the branch below
    // gives each of them a link to find.
    bool UrlOnly = I % 4 == 3;
    if (I % 2 == 1) {
      // A clean link somewhere in the text.
      std::string Host = "host" + std::to_string(Random() % 1000) + (I % 3 ? ".Example.com" : "");
      std::string Link = std::string(I % 5 ? "http://" : "HtTp://") + Host + (I % 7 ? "/path x" : " tail");
      // The + 1 allows a link at the very end and avoids a remainder by zero when the text is
      // empty. The blanks keep random characters from joining the link.
      Text.insert(Random() % (Text.size() + 1), " " + Link + " ");
    }
    Texts.emplace_back(Text, UrlOnly);
  }
  std::string Commands;
  // The text goes over as hex because it may hold blanks and line breaks, which would otherwise
  // split the command.
  for (auto& [Text, UrlOnly] : Texts) Commands += std::string("text ") + (UrlOnly ? "1 " : "0 ") + Hex(Text) + "\n";
  std::vector<std::string> Answers = RunBayesModel(Commands);
  // Must stop the test on a mismatch, since the loop below indexes Answers by the position in
  // Texts.
  ASSERT_EQ(Answers.size(), Texts.size());
  for (size_t I = 0; I < Texts.size(); ++I) {
    SCOPED_TRACE(Hex(Texts[I].first));
    EXPECT_EQ(Tokens(Texts[I].first, Texts[I].second), ModelTokens(Answers[I]));
  }
}

TEST(BayesTokens, CutTrailingWord) {
  // The cut is made at the last delimiter. "one two,thr" keeps "one two", moves "thr" to the tail
  // and drops the comma. A line that ends in a delimiter is kept whole, and so is one without any
  // delimiter, such as "nodelimiter" or "a-b.c$d", both with an empty tail.
  struct Case {
    const char* Line;
    const char* Kept;
    const char* Tail;
  } Cases[] = {
      {"", "", ""},
      {"hello world ", "hello world ", ""},
      {"hello wor", "hello", "wor"},
      {"one two,thr", "one two", "thr"},
      {"nodelimiter", "nodelimiter", ""},
      {" lead", "", "lead"},
      {"a-b.c$d", "a-b.c$d", ""},
      {"x \xc3\xa9t\xc3", "x", "\xc3\xa9t\xc3"},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Line);
    // The tail starts with old content, so the rows with an empty tail prove that CutTrailingWord
    // clears it and does not leave it as it was.
    std::string Line = C.Line, Tail = "stale";
    CutTrailingWord(Line, Tail);
    EXPECT_EQ(Line, C.Kept);
    EXPECT_EQ(Tail, C.Tail);
  }
}

// ---- messages ---------------------------------------------------------------------

std::vector<std::string> MessageTokens(const std::string& Path, TWordList** Keep = nullptr) {
  // TokenizeMessageFile puts a newly made list in this pointer. The caller owns it: it is deleted
  // below, or passed on through Keep to a test that wants the flags and must then delete it.
  TWordList* List = nullptr;
  EXPECT_TRUE(TokenizeMessageFile(Path, List));
  std::vector<std::string> Words = WordsOf(*List);
  if (Keep)
    *Keep = List;
  else
    delete List;
  return Words;
}

// Messages built by Python's email package, each written with LF and with
// CRLF line ends.
const char* const MessageMaker = R"PY(
import base64, sys
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText
from email.mime.image import MIMEImage
from email.mime.application import MIMEApplication
from email.mime.message import MIMEMessage
from email.message import Message
from email import policy
from email.generator import BytesGenerator
import io

out = sys.argv[1]
long_words = " ".join("word%03d" % i for i in range(60))
msgs = []

m = MIMEText("Plain body with Cheap pills\nand 2nd line here\n", "plain", "us-ascii")
m["Subject"] = "Hello there friend"
m["From"] = "Seller <seller@shop.example>"
msgs.append(m)

m = MIMEMultipart()
m["Subject"] = "=?utf-8?q?Gr=C3=BC=C3=9Fe_aus_Berlin?="
m["From"] = "a@b.example"
m.attach(MIMEText(long_words + "\n" + long_words.upper() + "\n", "plain", "utf-8"))  # base64
m.attach(MIMEText("quoted " + "spliiiiiiiiiiiiit " * 10 + "caf\u00e9 end\n", "plain", "iso-8859-1"))
img = MIMEImage(b"GIF89a" + bytes(range(256)) * 4, "gif")
m.attach(img)
att = MIMEApplication(b"attached words never seen", "octet-stream")
att.add_header("Content-Disposition", "attachment", filename="notes.txt")
m.attach(att)
named = MIMEText("named text part words hidden", "plain")
named.add_header("Content-Disposition", "attachment", filename="hidden.txt")
m.attach(named)
msgs.append(m)

inner = MIMEText("inner message text survives\n", "plain")
inner["Subject"] = "inner subject"
outer = MIMEMultipart("alternative")
outer["Subject"] = "nested"
alt = MIMEMultipart("related")
alt.attach(MIMEText("<p>html <b>bold</b> words</p><br>more text\n", "html"))
alt.attach(MIMEText("deep plain words\n", "plain"))
outer.attach(alt)
outer.attach(MIMEMessage(inner))
msgs.append(outer)

m = MIMEText("big5 body http://spam.example.cn/buy now\nno link here\n", "plain", "big5")
m["Subject"] = "cheap http://subject.example/x"
msgs.append(m)

raw = (b"Subject: untyped part\n\n"
       b"body of a message without content type\n")
msgs.append(raw)

raw = (b"Subject: typeless parts\nMIME-Version: 1.0\n"
       b"Content-Type: multipart/mixed; boundary=\"xx\"\n\npreamble words\n--xx\n\n"
       b"typeless part words\n--xx\nContent-Type: text/plain\nContent-Transfer-Encoding: base64\n\n"
       + base64.b64encode(b"xx splita") + b"\n" + base64.b64encode(b"cross lines ") + b"\n"
       b"--xx--\nepilogue words\n")
msgs.append(raw)

for i, m in enumerate(msgs):
    data = m if isinstance(m, bytes) else m.as_bytes()
    data = data.replace(b"\r\n", b"\n")
    open("%s/m%d.lf" % (out, i), "wb").write(data)
    open("%s/m%d.crlf" % (out, i), "wb").write(data.replace(b"\n", b"\r\n"))
print(len(msgs))
)PY";

TEST(BayesMessages, PythonMessagesEqualModel) {
  TempDir Dir;
  WriteFileBytes(Dir.File("make.py"), MessageMaker);
  test::CommandResult Made =
      test::RunCommand(std::string(test::Python3()) + " " + test::ShellQuote(Dir.File("make.py")) + " " +
                       test::ShellQuote(Dir.Path()));
  // The generated files are needed for all that follows, so the test stops here if the script
  // failed.
  ASSERT_EQ(Made.ExitCode, 0);
  // The script prints the number of messages as its only output; stoi ignores the line break after
  // it.
  int Count = std::stoi(Made.Output);
  std::vector<std::string> Files;
  // Each message is read with both line ends, so a walk that handles only CRLF or only LF fails on
  // half of the files.
  for (int I = 0; I < Count; ++I)
    for (const char* Ending : {".lf", ".crlf"}) Files.push_back(Dir.File(test::Numbered("m", I) + Ending));
  std::string Commands;
  for (const std::string& F : Files) Commands += "message " + F + "\n";
  std::vector<std::string> Answers = RunBayesModel(Commands);
  ASSERT_EQ(Answers.size(), Files.size());
  for (size_t I = 0; I < Files.size(); ++I) {
    SCOPED_TRACE(Files[I]);
    std::vector<std::string> Got = MessageTokens(Files[I]);
    EXPECT_EQ(Got, ModelTokens(Answers[I]));
    // Words known to be in or out, so the model cannot agree with a wrong walk.
    auto Has = [&](const char* W) { return std::find(Got.begin(), Got.end(), W) != Got.end(); };
    // These words stand only in the attachments of message 1: a binary part, a text part with a
    // file name, and an image. They are checked in all files.
    EXPECT_FALSE(Has("attached"));
    EXPECT_FALSE(Has("hidden"));
    EXPECT_FALSE(Has("GIF89a"));
  }
  // Spot checks on what the walk must find.
  auto Check = [&](int Message, std::vector<const char*> In, std::vector<const char*> Out) {
    for (const char* Ending : {".lf", ".crlf"}) {
      std::vector<std::string> Got = MessageTokens(Dir.File(test::Numbered("m", Message) + Ending));
      for (const char* W : In) EXPECT_NE(std::find(Got.begin(), Got.end(), W), Got.end()) << Message << " " << W;
      for (const char* W : Out) EXPECT_EQ(std::find(Got.begin(), Got.end(), W), Got.end()) << Message << " " << W;
    }
  };
  Check(0, {"Hello", "there", "friend", "Seller", "seller@shop.example", "Cheap", "2nd"}, {});
  // Covers an encoded subject, a base64 part with 60 numbered words in both cases, and a
  // quoted-printable part. The literal is split before "e" because C++ would otherwise read that
  // letter as part of the hex escape.
  Check(1, {"Gr\xc3\xbc\xc3\x9f" "e", "word000", "word059", "WORD059", "spliiiiiiiiiiiiit", "caf\xc3\xa9"}, {});
  Check(2, {"html", "bold", "words", "deep", "inner", "survives"}, {});
  // The big5 charset turns on URL-only reading for this message, so the subject too gives only
  // "http" and its host, and "cheap" is lost.
  Check(3, {"http", "spam.example.cn", "subject.example"}, {"body", "link", "cheap"});
  Check(4, {"untyped", "body", "without", "content"}, {});
  // The two base64 lines decode to "xx splita" and "cross lines ", so the word must come out
  // joined as "splitacross". Text before the first boundary and after the last one belongs to no
  // part and gives no tokens.
  Check(5, {"typeless", "part", "splitacross", "lines"}, {"preamble", "epilogue", "splita"});
}

TEST(BayesMessages, MissingFileGivesNoTokens) {
  TempDir Dir;
  TWordList* List = nullptr;
  // A failed read still hands over an empty list, so callers can use the pointer without a null
  // check but have to delete it even when the result is false.
  EXPECT_FALSE(TokenizeMessageFile(Dir.File("absent.eml"), List));
  ASSERT_NE(List, nullptr);
  EXPECT_EQ(List->Words.Count(), 0);
  delete List;
}

TEST(BayesMessages, Base64CarryJoinsWordsAndDropsTheLastOne) {
  TempDir Dir;
  // Words split across encoded lines are joined; the word after the last
  // delimiter of the part's last line stays in the carry and is dropped.
  std::string Body = test::RunPython(
      "import base64,sys\n"
      "t=b'first alphabet soup unfinished tail'\n"
      "enc=[base64.b64encode(t[:9]),base64.b64encode(t[9:21]),base64.b64encode(t[21:])]\n"
      "sys.stdout.buffer.write(b'\\r\\n'.join(enc))\n");
  WriteFileBytes(Dir.File("m.eml"),
                 "Subject: s\r\nContent-Type: text/plain\r\nContent-Transfer-Encoding: base64\r\n\r\n" + Body + "\r\n");
  // The chunks decode to "first alp", "habet soup u" and "nfinished tail", so "alphabet" and
  // "unfinished" exist only if the carry is put before the next line. The subject "s" is too short
  // to add a token.
  EXPECT_EQ(MessageTokens(Dir.File("m.eml")), (std::vector<std::string>{"first", "alphabet", "soup", "unfinished"}));
}

TEST(BayesMessages, LineAndTokenLimits) {
  TempDir Dir;
  std::string Lines;
  // One token to a line and a subject too short to count make the number of tokens equal the
  // number of body lines read. The 1000 kept are below the token limit, so it is the line limit
  // that ends the walk.
  for (int I = 1; I <= 1001; ++I) Lines += test::Numbered("line", I) + "\r\n";
  WriteFileBytes(Dir.File("lines.eml"), "Subject: x\r\n\r\n" + Lines);
  std::vector<std::string> Got = MessageTokens(Dir.File("lines.eml"));
  ASSERT_EQ(Got.size(), 1000u);
  EXPECT_EQ(Got.back(), "line1000");

  // 1024 tokens in the subject: the first body line is still tokenised (the
  // header never stops the walk), then the limit ends it.
  std::string Subject;
  // Builds " s1000" to " s2023", which are 1024 distinct tokens of six bytes each with the blank.
  // The fixed width matters for the cut by six bytes further down.
  for (int I = 0; I < 1024; ++I) Subject += test::Numbered(" s", 1000 + I);
  WriteFileBytes(Dir.File("header.eml"), "Subject:" + Subject + "\r\n\r\nbody one\r\nbody two\r\n");
  Got = MessageTokens(Dir.File("header.eml"));
  // 1024 from the subject and two from "body one"; "body two" is no longer read.
  ASSERT_EQ(Got.size(), 1026u);
  EXPECT_EQ(Got[1024], "body");
  EXPECT_EQ(Got[1025], "one");

  // 1023 header tokens and a body line of two: the limit is reached inside
  // the line, which is kept whole.
  std::string Body;
  for (int I = 0; I < 3; ++I) Body += "alpha beta gamma\r\n";
  // Taking off the last six bytes removes exactly one token and leaves 1023 in the header.
  WriteFileBytes(Dir.File("mixed.eml"), "Subject:" + Subject.substr(0, Subject.size() - 6) + "\r\n\r\n" + Body);
  Got = MessageTokens(Dir.File("mixed.eml"));
  // 1023 + 3 = 1026: the first body line passes the limit and is kept whole, and the other two
  // lines add nothing.
  EXPECT_EQ(Got.size(), 1026u);
}

TEST(BayesMessages, DeepNestingIsCutAndTheWalkGoesOn) {
  TempDir Dir;
  // Deep enough that a walk calling itself once for each level, without a cap, could use up the
  // stack.
  const int Depth = 100000;
  std::string Text = "Subject: deep\r\nContent-Type: multipart/mixed; boundary=\"b0x\"\r\n\r\n";
  for (int I = 0; I < Depth; ++I) {
    // The "x" after the number keeps one boundary from being the start of another: "--b1" would
    // begin "--b10", but "--b1x" does not begin "--b10x".
    Text += "--" + test::Numbered("b", I) + "x\r\n";
    Text += "Content-Type: multipart/mixed; boundary=\"" + test::Numbered("b", I + 1) + "x\"\r\n\r\n";
  }
  Text += "--" + test::Numbered("b", Depth) + "x\r\n\r\ndeepest words\r\n";
  // Closes the levels from the inside out but leaves b0x open, so the plain part added next
  // belongs to the outermost multipart.
  for (int I = Depth; I >= 1; --I) Text += "--" + test::Numbered("b", I) + "x--\r\n";
  Text += "--b0x\r\nContent-Type: text/plain\r\n\r\nafterword visible\r\n--b0x--\r\n";
  WriteFileBytes(Dir.File("deep.eml"), Text);
  std::vector<std::string> Got = MessageTokens(Dir.File("deep.eml"));
  // "deep" comes from the subject. The text at the innermost level is beyond the depth cap and is
  // missing, while the part after the nest is still found.
  EXPECT_EQ(Got, (std::vector<std::string>{"deep", "afterword", "visible"}));
  std::vector<std::string> Model = RunBayesModel("message " + Dir.File("deep.eml") + "\n");
  ASSERT_EQ(Model.size(), 1u);
  EXPECT_EQ(Got, ModelTokens(Model[0]));
}

TEST(BayesMessages, RawEightBitAndUrlOnlyFlags) {
  TempDir Dir;
  // Raw8Bit is set for a high byte in a part without a declared charset, but not when iso-8859-1
  // is declared. BIG5 and gb2312 set UrlOnly whatever the letter case, also when they are declared
  // only on a part inside a multipart.
  struct Case {
    const char* Message;
    bool Raw8Bit;
    bool UrlOnly;
  } Cases[] = {
      {"Subject: a\r\n\r\nna\xefve text\r\n", true, false},
      {"Subject: a\r\nContent-Type: text/plain; charset=iso-8859-1\r\n\r\nna\xefve text\r\n", false, false},
      {"Subject: a\r\nContent-Type: text/plain; charset=BIG5\r\n\r\nhttp://x.example\r\n", false, true},
      {"Subject: a\r\nContent-Type: multipart/mixed; boundary=q\r\n\r\n--q\r\n"
       "Content-Type: text/plain; charset=gb2312\r\n\r\nhttp://y.example\r\n--q--\r\n",
       false, true},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Message);
    WriteFileBytes(Dir.File("m.eml"), C.Message);
    TWordList* List = nullptr;
    MessageTokens(Dir.File("m.eml"), &List);
    EXPECT_EQ(List->Raw8Bit, C.Raw8Bit);
    EXPECT_EQ(List->UrlOnly, C.UrlOnly);
    delete List;
  }
}

// ---- store ------------------------------------------------------------------------

TEST(BayesStore, TokenFilesAsWritten) {
  TempDir Dir;
  struct Case {
    const char* Name;
    const char* PythonBytes;  // the file's bytes as a Python expression
    // The header line holds a token count, ham messages and spam messages; a record line holds
    // word, day, ham and spam, all split by tabs. Ham comes first in both.
    uint32_t Ham, Spam;
    // Expected word, day, ham and spam. Words are looked up in any letter case. A number is read
    // up to its first bad character, so "12abc" gives 12 and "x" gives 0, and 99999999999 stops at
    // nine digits because a tenth would pass 4294967295.
    std::vector<std::tuple<std::string, int32_t, uint32_t, uint32_t>> Records;
    // Tokens in the store after loading, which can differ from the header. "dups" has three lines
    // but one word, and the last line wins; "short" and "empty" stop after the two records the
    // header names, with blank lines not counted; "headonly" promises five and has none.
    int32_t Count;
  } Cases[] = {
      {"crlf", "b'2\\t10\\t20\\tx\\ty\\r\\nalpha\\t45000\\t3\\t4\\r\\nBeta\\t45001\\t5\\t6\\r\\n'", 10, 20,
       {{"ALPHA", 45000, 3, 4}, {"beta", 45001, 5, 6}}, 2},
      {"lf", "b'2\\t1\\t2\\t\\t\\nalpha\\t1\\t3\\t4\\nbeta\\t2\\t5\\t6'", 1, 2, {{"alpha", 1, 3, 4}, {"beta", 2, 5, 6}},
       2},
      {"long", "b'1\\t1\\t1\\r\\n' + b'k'*40 + b'\\t7\\t8\\t9\\r\\n' + b'z'*300 + b'\\t1\\t1\\t1\\r\\n'", 1, 1,
       {{std::string(32, 'k'), 7, 8, 9}}, 1},
      {"cut", "b'2\\t1\\t1\\r\\n' + b'z'*300 + b'\\t1\\t1\\t1\\r\\nnext\\t1\\t2\\t3\\r\\n'", 1, 1,
       {{std::string(32, 'z'), 0, 0, 0}, {"next", 1, 2, 3}}, 2},
      {"dups", "b'3\\t0\\t0\\r\\nword\\t1\\t1\\t1\\r\\nWORD\\t2\\t2\\t2\\r\\nword\\t3\\t3\\t3\\r\\n'", 0, 0,
       {{"word", 3, 3, 3}}, 1},
      {"badnum", "b'2\\t12abc\\tx\\r\\nw1\\t5x\\t-\\t9z9\\r\\nw2\\t\\t \\t77\\r\\n'", 12, 0,
       {{"w1", 5, 0, 9}, {"w2", 0, 0, 77}}, 2},
      {"short", "b'2\\t1\\t1\\r\\na11\\t1\\t1\\t1\\r\\na22\\t1\\t1\\t1\\r\\na33\\t1\\t1\\t1\\r\\n'", 1, 1,
       {{"a11", 1, 1, 1}, {"a22", 1, 1, 1}}, 2},
      {"empty", "b'2\\t1\\t1\\r\\n\\r\\n\\r\\ne11\\t1\\t1\\t1\\r\\n\\r\\ne22\\t1\\t1\\t1\\r\\ne33\\t1\\t1\\t1\\r\\n'", 1, 1,
       {{"e11", 1, 1, 1}, {"e22", 1, 1, 1}}, 2},
      {"headonly", "b'5\\t3\\t4'", 3, 4, {}, 0},
      // negative, signed and hexadecimal counts read as 0, never as a huge Cardinal
      {"negative", "b'3\\t-3\\t0x10\\r\\nw1\\t1\\t-5\\t$FF\\r\\nw2\\t1\\t+7\\t 12\\r\\nw3\\t1\\t4294967295\\t99999999999\\r\\n'",
       0, 0, {{"w1", 1, 0, 0}, {"w2", 1, 0, 12}, {"w3", 1, 4294967295u, 999999999}}, 3},
  };
  // The directory arrives on standard input, and the files are written by Python in binary mode so
  // that their line ends stay exactly as given.
  std::string Script = "import sys\nd=sys.stdin.read()\n";
  for (const Case& C : Cases)
    Script += std::string("open(d+'/") + C.Name + "','wb').write(" + C.PythonBytes + ")\n";
  test::RunPython(Script, Dir.Path());
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    TDBWordList Store;
    EXPECT_TRUE(Store.LoadFromFile(Dir.File(C.Name)));
    EXPECT_EQ(Store.FileName, Dir.File(C.Name));
    EXPECT_EQ(Store.HamMessages, C.Ham);
    EXPECT_EQ(Store.SpamMessages, C.Spam);
    EXPECT_EQ(Store.Tokens.Count(), C.Count);
    for (auto& [Word, Day, Ham, Spam] : C.Records) {
      SCOPED_TRACE(Word);
      TWordRecord* R = Store.Find(Word);
      ASSERT_NE(R, nullptr);
      EXPECT_EQ(R->LastDay, Day);
      EXPECT_EQ(R->HamCount, Ham);
      EXPECT_EQ(R->SpamCount, Spam);
    }
    // A delta store is there after loading even with UseDelta off, but it stays empty.
    ASSERT_NE(Store.Delta, nullptr);
    EXPECT_EQ(Store.Delta->Tokens.Count(), 0);
  }
}

// A file with bad counts is logged once, however many it holds; a clean
// file is not logged.
TEST(BayesStore, BadCountsAreLoggedOncePerFile) {
  test::TServerLayout Layout;
  Layout.Config = [](TServerConfig& C) { C.LogLevels[9] = 3; };
  test::TServerFixture Server(Layout);
  // The two bad counts, -5 and 0x20, are in different records, so a message written for each
  // record would be counted twice below.
  const std::string Bad = Server.TempFile("bad.db", "2\t1\t1\r\nw1\t1\t-5\t1\r\nw2\t1\t1\t0x20\r\n");
  const std::string Good = Server.TempFile("good.db", "1\t1\t1\r\nw1\t1\t5\t1\r\n");
  TDBWordList Store;
  // The good file is loaded with the same store and log, so any message about it would raise the
  // count above one.
  ASSERT_TRUE(Store.LoadFromFile(Good));
  ASSERT_TRUE(Store.LoadFromFile(Bad));
  WriteLog(0, 9, "", "", 1, true);
  std::string Log;
  std::error_code Ec;
  // With the error code a missing log directory gives an empty loop instead of an exception, and
  // the test then fails on the count with the log text shown.
  for (const auto& E : std::filesystem::directory_iterator(Server.LogDir() + "antispam", Ec))
    Log += test::ReadFileBytes(E.path().string());
  size_t Lines = 0;
  for (size_t At = Log.find("Bayes token file "); At != std::string::npos; At = Log.find("Bayes token file ", At + 1))
    ++Lines;
  EXPECT_EQ(Lines, 1u) << Log;
  EXPECT_NE(Log.find("Bayes token file " + Bad + ": a negative or non-decimal count was read as 0"),
            std::string::npos)
      << Log;
}

TEST(BayesStore, MissingFileGivesEmptyStoreAndHalfProbability) {
  TempDir Dir;
  TDBWordList Store;
  WriteFileBytes(Dir.File("old"), "1\t5\t5\r\nword\t1\t1\t1\r\n");
  // Fills the store first, so that the failed load after it is seen to clear the old tokens and
  // message counts.
  ASSERT_TRUE(Store.LoadFromFile(Dir.File("old")));
  EXPECT_FALSE(Store.LoadFromFile(Dir.File("absent")));
  EXPECT_EQ(Store.Tokens.Count(), 0);
  EXPECT_EQ(Store.HamMessages + Store.SpamMessages, 0u);
  TWordList List;
  List.AddText("word other");
  // Starts outside the range 0 to 1, so the check fails if SpamProbability leaves P untouched.
  double P = -1;
  SpamProbability(&List, &Store, P);
  EXPECT_EQ(P, 0.5);
}

TEST(BayesStore, DeltaTakesLearningAndAddsToProbability) {
  TempDir Dir;
  WriteFileBytes(Dir.File("spam.db"), "1\t2\t2\r\nshared\t1\t2\t0\r\n");
  WriteFileBytes(Dir.File("spam.db.usr"), "1\t0\t1\r\nshared\t1\t0\t3\r\n");
  TDBWordList Store;
  // UseDelta and MaxTokens have to be set before LoadFromFile, which reads the ".usr" file beside
  // the main one into Delta and passes the token limit on to it.
  Store.UseDelta = true;
  Store.MaxTokens = 3;
  ASSERT_TRUE(Store.LoadFromFile(Dir.File("spam.db")));
  ASSERT_NE(Store.Delta, nullptr);
  EXPECT_EQ(Store.Delta->MaxTokens, 3u);
  EXPECT_EQ(Store.Delta->SpamMessages, 1u);
  TWordList List;
  List.AddText("shared fresh");
  EXPECT_TRUE(Store.Learn(&List, 1, true, false));
  // With a delta in use, Learn leaves the main store as it was loaded. The new message goes only
  // to Delta: spam messages 1 + 1 = 2 and "shared" 3 + 1 = 4.
  EXPECT_EQ(Store.SpamMessages, 2u);
  EXPECT_EQ(Store.Find("shared")->SpamCount, 0u);
  EXPECT_EQ(Store.Find("fresh"), nullptr);
  EXPECT_EQ(Store.Delta->SpamMessages, 2u);
  EXPECT_EQ(Store.Delta->Find("shared")->SpamCount, 4u);
  EXPECT_EQ(Store.Delta->Find("fresh")->SpamCount, 1u);

  // Spam 4 of 4 messages, ham 2 of 2: "shared" is combined from both stores.
  TWordList One;
  One.AddText("shared");
  double P = 0;
  SpamProbability(&One, &Store, P);
  // The lambda runs while the argument is built, so the case file is on disk before the model
  // starts.
  std::vector<std::string> Model = RunBayesModel([&] {
    TempDir* D = &Dir;
    WriteFileBytes(D->File("case"), "4 2\n" + Hex("shared") + " 4 2\n-\n" + Hex("shared") + "\n");
    return "prob 0 " + D->File("case") + "\n";
  }());
  ASSERT_EQ(Model.size(), 1u);
  EXPECT_NEAR(P, test::ParseFloatHex(Model[0]), 1e-9);
}

TEST(BayesStore, LearnCountsEveryOccurrenceAndDay) {
  test::FakeClock Clock(test::SystemTime(2024, 3, 1, 12));
  TDBWordList Store;
  TWordList List;
  // Letter case is ignored, so the first three words count as one token with three occurrences,
  // and the store ends with two tokens.
  List.AddText("thrice thrice THRICE once");
  EXPECT_TRUE(Store.Learn(&List, 1, false, false));
  EXPECT_EQ(Store.Find("thrice")->HamCount, 3u);
  EXPECT_EQ(Store.Find("once")->HamCount, 1u);
  EXPECT_EQ(Store.Find("once")->SpamCount, 0u);
  // The day is the whole part of the date, so the noon time of the fake clock must not show in it.
  EXPECT_EQ(Store.Find("once")->LastDay, static_cast<int32_t>(std::floor(platform::Date())));
  EXPECT_EQ(Store.HamMessages, 1u);
  EXPECT_EQ(Store.Tokens.Count(), 2);
  // Three occurrences give three probabilities, as three copies do.
  TWordList Three, Copies;
  Three.AddText("thrice thrice thrice");
  Copies.AddText("thrice");
  Copies.AddText("thrice");
  Copies.AddText("thrice");
  double A = 0, B = 0, One = 0;
  TWordList Single;
  Single.AddText("thrice");
  SpamProbability(&Three, &Store, A);
  SpamProbability(&Copies, &Store, B);
  SpamProbability(&Single, &Store, One);
  EXPECT_EQ(A, B);
  // The token was seen only in ham, so each further occurrence in the scored text pulls the result
  // closer to 0.
  EXPECT_LT(A, One);
}

TEST(BayesStore, MaxTokensStopsNewTokensOnly) {
  TDBWordList Store;
  Store.MaxTokens = 10;
  TWordList Seed;
  Seed.AddText("aa0 aa1 aa2 aa3 aa4 aa5 aa6 aa7 aa8 aa9");
  Store.Learn(&Seed, 1, true, false);
  ASSERT_EQ(Store.Tokens.Count(), 10);
  TWordList Fresh;
  // Two unknown words and one known one against a full store: the unknown words are refused, "aa3"
  // goes to 2, and the message itself is still counted.
  Fresh.AddText("new1 new2 aa3");
  Store.Learn(&Fresh, 1, true, false);
  EXPECT_EQ(Store.Tokens.Count(), 10);
  EXPECT_EQ(Store.Find("new1"), nullptr);
  EXPECT_EQ(Store.Find("aa3")->SpamCount, 2u);
  EXPECT_EQ(Store.SpamMessages, 2u);
}

TEST(BayesStore, RelearnTakesOffOnlyAboveOne) {
  // Learning as spam with the relearn flag takes one off the ham side, for the token and for the
  // messages alike. A count of 1 stays at 1, and 0 stays 0 and does not wrap round to a huge
  // value.
  struct Case {
    uint32_t Ham;
    uint32_t HamAfter;
  } Cases[] = {{2, 1}, {1, 1}, {0, 0}, {7, 6}};
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Ham);
    TDBWordList Store;
    auto* R = new TWordRecord();
    R->Word = "token";
    R->HamCount = C.Ham;
    // The store keeps this very record, so R shows the changes Learn makes without another lookup.
    Store.Tokens.Put("token", R);
    Store.HamMessages = C.Ham;
    TWordList List;
    List.AddText("token");
    Store.Learn(&List, 1, true, true);
    EXPECT_EQ(R->HamCount, C.HamAfter);
    EXPECT_EQ(R->SpamCount, 1u);
    EXPECT_EQ(Store.HamMessages, C.HamAfter);
    EXPECT_EQ(Store.SpamMessages, 1u);
  }
}

TEST(BayesStore, CountsSaturate) {
  const uint32_t Max = std::numeric_limits<uint32_t>::max();
  TDBWordList Store;
  auto* R = new TWordRecord();
  R->Word = "full";
  R->SpamCount = Max;
  R->HamCount = Max - 1;
  Store.Tokens.Put("full", R);
  Store.SpamMessages = Max - 1;
  TWordList List;
  List.AddText("full full");
  // Adding 5 to Max - 1 would wrap to a small number, so the message count must stop at Max. The
  // ham call below does the same to a token, with two occurrences on top of Max - 1.
  Store.Learn(&List, 5, true, false);
  Store.Learn(&List, 1, false, false);
  EXPECT_EQ(R->SpamCount, Max);
  EXPECT_EQ(R->HamCount, Max);
  EXPECT_EQ(Store.SpamMessages, Max);
  EXPECT_EQ(Store.HamMessages, 1u);
  // Sums over both stores stay exact too.
  TempDir Dir;
  WriteFileBytes(Dir.File("db"), "0\t0\t0\r\n");
  TDBWordList Both;
  Both.UseDelta = true;
  // Loading creates Delta and sets the message counts from the header, so the extreme values can
  // only be put in afterwards.
  Both.LoadFromFile(Dir.File("db"));
  Both.SpamMessages = Max;
  // Max in both stores adds up to 8589934590, which does not fit in 32 bits, so the sums need a
  // wider type.
  Both.Delta->SpamMessages = Max;
  Both.HamMessages = 1;
  auto* M = new TWordRecord();
  M->SpamCount = Max;
  Both.Tokens.Put("full", M);
  auto* D = new TWordRecord();
  D->SpamCount = Max;
  Both.Delta->Tokens.Put("full", D);
  double P = 0;
  SpamProbability(&List, &Both, P);
  EXPECT_GT(P, 0.9);
}

TEST(BayesStore, LearnFileOfMissingFileCountsTheMessage) {
  TempDir Dir;
  TDBWordList Store;
  // The result is false because nothing could be read, yet the message counter goes up. A caller
  // that tries again counts the message twice.
  EXPECT_FALSE(Store.LearnFile(Dir.File("absent.eml"), true, false));
  EXPECT_EQ(Store.SpamMessages, 1u);
  WriteFileBytes(Dir.File("m.eml"), "Subject: hello\r\n\r\nworld\r\n");
  EXPECT_TRUE(Store.LearnFile(Dir.File("m.eml"), false, false));
  EXPECT_EQ(Store.HamMessages, 1u);
  EXPECT_EQ(Store.Find("hello")->HamCount, 1u);
  EXPECT_EQ(Store.Find("world")->HamCount, 1u);
}

TEST(BayesStore, ThreadsLearningBesideReadersKeepExactCounts) {
  TDBWordList Store;
  TWordList List;
  // "alpha" stands twice in the list, so a single Learn call has to raise its count by two even
  // while other threads change the same record.
  List.AddText("alpha beta gamma alpha");
  const int Learners = 4, Rounds = 300;
  std::atomic<bool> Done{false};
  std::vector<std::thread> Threads;
  for (int T = 0; T < Learners; ++T)
    Threads.emplace_back([&, T] {
      // Threads 0 and 2 learn spam, 1 and 3 learn ham, so both classes are changed at the same
      // time.
      for (int I = 0; I < Rounds; ++I) Store.Learn(&List, 1, T % 2 == 0, false);
    });
  std::atomic<int> Reads{0};
  std::thread Reader([&] {
    while (!Done) {
      double P = 0;
      SpamProbability(&List, &Store, P);
      EXPECT_GE(P, 0.0);
      EXPECT_LE(P, 1.0);
      ++Reads;
    }
  });
  for (auto& T : Threads) T.join();
  // Set only after the learners have been joined, so the reader keeps scoring for as long as the
  // store is being changed.
  Done = true;
  Reader.join();
  // Two learners, 300 rounds and two occurrences make 1200 for "alpha"; "gamma" and the messages
  // come to 600. A single lost update would make the count too low.
  EXPECT_EQ(Store.Find("alpha")->SpamCount, 2u * Rounds * 2);
  EXPECT_EQ(Store.Find("alpha")->HamCount, 2u * Rounds * 2);
  EXPECT_EQ(Store.Find("gamma")->SpamCount, 2u * Rounds);
  EXPECT_EQ(Store.SpamMessages, 2u * Rounds);
  EXPECT_EQ(Store.HamMessages, 2u * Rounds);
}

// ---- probability ------------------------------------------------------------------

struct TStoreCase {
  // Spam comes before ham here and in the tuples below, the reverse of the token files.
  uint32_t SpamN, HamN;
  std::vector<std::tuple<std::string, uint32_t, uint32_t>> Tokens;  // token, spam, ham
  std::vector<std::string> Words;
};

void Fill(TDBWordList& Store, const TStoreCase& C) {
  // Sets the counts directly instead of through Learn, so a case can hold any mix of counts, also
  // ones that no training would give.
  Store.SpamMessages = C.SpamN;
  Store.HamMessages = C.HamN;
  for (auto& [Token, Spam, Ham] : C.Tokens) {
    auto* R = new TWordRecord();
    R->Word = Token;
    R->SpamCount = Spam;
    R->HamCount = Ham;
    Store.Tokens.Put(Token, R);
  }
}

double Probability(const TStoreCase& C) {
  TDBWordList Store;
  Fill(Store, C);
  TWordList List;
  // Adds the words past the tokeniser, so they are scored exactly as the case lists them.
  for (auto& W : C.Words) List.Words.Add(W);
  double P = -1;
  SpamProbability(&List, &Store, P);
  return P;
}

std::string CaseText(const TStoreCase& C) {
  // The model's case file: spam and ham messages on the first line, then one token with its spam
  // and ham counts on each line, a "-" as divider, and then the words to score. Tokens and words
  // are hex.
  std::string Text = std::to_string(C.SpamN) + " " + std::to_string(C.HamN) + "\n";
  for (auto& [Token, Spam, Ham] : C.Tokens)
    Text += Hex(Token) + " " + std::to_string(Spam) + " " + std::to_string(Ham) + "\n";
  Text += "-\n";
  for (auto& W : C.Words) Text += Hex(W) + "\n";
  return Text;
}

// The model's probability of each case: log sums (Fold false) or the
// running products folded on underflow (Fold true).
std::vector<double> ModelProbabilities(const std::vector<TStoreCase>& Cases, bool Fold) {
  TempDir Dir;
  std::string Commands;
  for (size_t I = 0; I < Cases.size(); ++I) {
    std::string Path = Dir.File(test::Numbered("case", static_cast<long long>(I)));
    WriteFileBytes(Path, CaseText(Cases[I]));
    Commands += std::string("prob ") + (Fold ? "1 " : "0 ") + Path + "\n";
  }
  // All cases go into one model run, and the answers come back in the order of the commands, so
  // Out[I] belongs to Cases[I]. Callers check the size before they index.
  std::vector<double> Out;
  for (auto& Line : RunBayesModel(Commands)) Out.push_back(test::ParseFloatHex(Line));
  return Out;
}

TEST(BayesProbability, RandomStoresEqualModel) {
  std::mt19937 Random(2024);
  std::vector<TStoreCase> Cases;
  for (int I = 0; I < 60; ++I) {
    TStoreCase C;
    C.SpamN = Random() % 5000;
    C.HamN = Random() % 5000;
    // From 1 to 250 known tokens, so the cases fall on both sides of the 150 that are combined.
    int Known = 1 + static_cast<int>(Random() % 250);
    for (int K = 0; K < Known; ++K) {
      // Distinct, uneven counts keep ties at the cut of 150 away.
      C.Tokens.emplace_back(test::Numbered("tok", K), Random() % 100000, Random() % 100000 + K);
    }
    int Words = static_cast<int>(Random() % 300);
    for (int W = 0; W < Words; ++W) {
      // The range goes 20 past the known tokens. With Known = 100, picks 100 to 119 become words
      // the store does not have, which must not affect the result.
      int Pick = static_cast<int>(Random() % static_cast<uint32_t>(Known + 20));
      // Every second word is in capitals, although the store holds lower case, so the lookup must
      // ignore letter case here too.
      C.Words.push_back(Pick < Known ? test::Numbered(W % 2 ? "TOK" : "tok", Pick) : test::Numbered("unknown", W));
    }
    Cases.push_back(C);
  }
  std::vector<double> Expected = ModelProbabilities(Cases, false);
  ASSERT_EQ(Expected.size(), Cases.size());
  for (size_t I = 0; I < Cases.size(); ++I) {
    SCOPED_TRACE(I);
    EXPECT_NEAR(Probability(Cases[I]), Expected[I], 1e-9);
  }
}

TEST(BayesProbability, LongClearSpamDoesNotDriftTowardHalf) {
  // 150 strong spam tokens: the product of the small f values falls below
  // the smallest double late in the run, and a running product folded only
  // then would lose nearly all its factors.
  TStoreCase C{1000, 1000, {}, {}};
  for (int K = 0; K < 150; ++K) {
    // The ham count switches between 6 and 7, so each token is strongly on the spam side. Exactly
    // 150 of them means that none is cut off.
    C.Tokens.emplace_back(test::Numbered("s", K), 1000, 6 + K % 2);
    C.Words.push_back(test::Numbered("s", K));
  }
  std::vector<double> LogSums = ModelProbabilities({C}, false);
  std::vector<double> Folded = ModelProbabilities({C}, true);
  ASSERT_EQ(LogSums.size(), 1u);
  ASSERT_EQ(Folded.size(), 1u);
  double P = Probability(C);
  EXPECT_NEAR(P, LogSums[0], 1e-9);
  EXPECT_GT(P, 0.99);
  // Guards the test itself: if folding gave nearly the same value, the checks above could not tell
  // log sums from a folded product.
  EXPECT_GT(P - Folded[0], 0.2) << "the case no longer shows the drift";
}

TEST(BayesProbability, SwappedClassesGiveTheComplement) {
  std::mt19937 Random(5);
  for (int I = 0; I < 20; ++I) {
    // The + 1 keeps both message counts between 1 and 900, so neither class is without messages.
    TStoreCase C{static_cast<uint32_t>(Random() % 900 + 1), static_cast<uint32_t>(Random() % 900 + 1), {}, {}};
    for (int K = 0; K < 40; ++K) {
      C.Tokens.emplace_back(test::Numbered("w", K), Random() % 500, Random() % 500);
      C.Words.push_back(test::Numbered("w", K));
    }
    TStoreCase Swapped = C;
    std::swap(Swapped.SpamN, Swapped.HamN);
    // Bound by reference, so this changes the counts inside Swapped while C keeps its own.
    for (auto& [Token, Spam, Ham] : Swapped.Tokens) std::swap(Spam, Ham);
    // Needs no model: turning spam into ham must mirror the result around one half. With only 40
    // tokens the cut at 150 plays no part.
    EXPECT_NEAR(Probability(Swapped), 1 - Probability(C), 1e-9);
  }
}

TEST(BayesProbability, OnlyTheStrongest150Count) {
  TStoreCase C{100, 100, {}, {}};
  for (int K = 0; K < 150; ++K) {
    // 90 spam to 1 ham is further from the middle than the 2 to 60 of the ham tokens below, so
    // these 150 take all the places.
    C.Tokens.emplace_back(test::Numbered("spam", K), 90, 1);
    C.Words.push_back(test::Numbered("spam", K));
  }
  double Strong = Probability(C);
  // 50 weaker ham tokens are cut off whatever their number or place.
  for (int K = 0; K < 50; ++K) {
    C.Tokens.emplace_back(test::Numbered("ham", K), 2, 60);
    // Puts the ham words at positions 0, 3, 6 up to 147, in among the spam words, so cutting the
    // list by position would give another result.
    C.Words.insert(C.Words.begin() + K * 3, test::Numbered("ham", K));
  }
  // Compared exactly, not with a tolerance, because the same 150 values must be combined in both
  // runs.
  EXPECT_EQ(Probability(C), Strong);
  // The model combines the first 150 sorted values with 2 * 150 degrees of freedom.
  std::vector<double> Model = ModelProbabilities({C}, false);
  ASSERT_EQ(Model.size(), 1u);
  EXPECT_NEAR(Strong, Model[0], 1e-9);
  EXPECT_GT(Strong, 0.99);
}

TEST(BayesProbability, UnknownAndNil) {
  // "known" is in the store but not among the words, so nothing scored has any counts and the
  // result is the neutral 0.5. An empty word list gives the same.
  TStoreCase C{10, 10, {{"known", 5, 5}}, {"other", "words"}};
  EXPECT_EQ(Probability(C), 0.5);
  C.Words.clear();
  EXPECT_EQ(Probability(C), 0.5);
  TDBWordList Store;
  TWordList List;
  List.AddText("known");
  double P = -1;
  // A null store or a null list gives 0, not 0.5. P is set to -1 before each call to show that it
  // is really written.
  SpamProbability(&List, nullptr, P);
  EXPECT_EQ(P, 0);
  P = -1;
  SpamProbability(nullptr, &Store, P);
  EXPECT_EQ(P, 0);
}

}  // namespace
}  // namespace qz
