// The message scan against messages built by Python's email package: the
// attachment names of walk()/get_filename(), the part counts, and the
// result of every body and name key over the decoded lines and names (see
// scan_oracle.py); then the strip and rename keys, the word list and the
// limits of the walk.
#include "server/rules/MessageScanUnit.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "server/antispam/BayesianUnit.h"
#include "server/core/SMTPUnit.h"
#include "server/rules/ContentFilterMatchUnit.h"
#include "server/rules/ContentFilterUnit.h"
#include "support/TestUtil.h"
#include "testsupport/FakeCoreServices.h"
#include "testsupport/ServerFixture.h"
#include "QZTestPaths.h"

namespace qz {
namespace {

using test::SplitTabs;

// Fills only the four fields the scan keys are made of; the rest of the condition keeps its
// defaults. The order is kind, comparison, text, case, while EvaluateCachedCondition takes the
// record between comparison and text.
TContentFilterCondition Cond(uint8_t Kind, uint8_t Comparison, const std::string& Contain, uint8_t Case = 0) {
  TContentFilterCondition C;
  C.HeaderType = Kind;
  C.ContainType = Comparison;
  C.Contain = Contain;
  C.Case = Case;
  return C;
}

// Each test gets a fresh server fixture, fresh fakes and a fresh connection, so cleaning calls
// recorded in one test are not counted in another.
class ContentFilterScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Server = std::make_unique<test::TServerFixture>();
    Fakes = std::make_unique<test::FakeCoreServices>();
  }
  // Released in the reverse order of SetUp, so the fakes are gone before the server fixture they
  // were created after.
  void TearDown() override {
    Fakes.reset();
    Server.reset();
  }
  // The scan finds the message through Conn.FileName, so this has to run before
  // ScanMessageConditions or MatchConditions. Calling it again in a test points the connection at
  // the new bytes.
  void Message(const std::string& Bytes) { Conn.FileName = Server->TempFile("msg.eml", Bytes); }

  std::unique_ptr<test::TServerFixture> Server;
  std::unique_ptr<test::FakeCoreServices> Fakes;
  TSMTPConnection Conn;
};

// One message with the results Python worked out for it. Names is compared byte for byte with the
// scan's AttachmentNames, line ends included.
struct TOracleMessage {
  std::string Bytes, Names;
  int Html = 0, Text = 0;
  // OracleMessages fills this by position, so the member order has to stay in step with the order
  // of the columns in a K line.
  struct TKey {
    uint8_t Kind, Cmp, Case;
    std::string Value;
    bool Expected;
  };
  std::vector<TKey> Keys;
};

// Parses tab-separated records. An M line opens a message, and the N, C and K lines after it add
// names, part counts and keys to the latest one. Message bytes, names and key values travel as
// hex, so tabs and line breaks inside them cannot split a record.
std::vector<TOracleMessage> OracleMessages() {
  const test::CommandResult R = test::RunCommand(std::string(test::Python3()) + " " + QZ_SOURCE_DIR +
                                                 "/tests/server/rules/scan_oracle.py");
  // A function that returns a value cannot use ASSERT, so a failing script is only recorded here.
  // The caller's check on the number of messages stops the test.
  EXPECT_EQ(R.ExitCode, 0) << R.Output;
  std::vector<TOracleMessage> Messages;
  std::istringstream In(R.Output);
  for (std::string Line; std::getline(In, Line);) {
    const std::vector<std::string> F = SplitTabs(Line);
    if (F[0] == "M") {
      Messages.emplace_back();
      Messages.back().Bytes = test::Unhex(F[1]);
    } else if (F[0] == "N" && !Messages.empty()) {
      // The check for an empty vector keeps back() valid when a record comes before the first M
      // line.
      Messages.back().Names = test::Unhex(F[1]);
    } else if (F[0] == "C" && F.size() == 3 && !Messages.empty()) {
      Messages.back().Html = std::stoi(F[1]);
      Messages.back().Text = std::stoi(F[2]);
    } else if (F[0] == "K" && F.size() == 6 && !Messages.empty()) {
      // The casts are required: brace initialisation refuses to narrow the int from stoi to
      // uint8_t. Only the text "1" in the last column means that the key is expected to hold.
      Messages.back().Keys.push_back({static_cast<uint8_t>(std::stoi(F[1])), static_cast<uint8_t>(std::stoi(F[2])),
                                      static_cast<uint8_t>(std::stoi(F[3])), test::Unhex(F[4]), F[5] == "1"});
    }
  }
  return Messages;
}

// Puts all keys of a message into one condition list, scans once, then asks for each result and
// compares it with Python's answer.
TEST_F(ContentFilterScanTest, MessagesBuiltByPythonEmail) {
  const std::vector<TOracleMessage> Messages = OracleMessages();
  // Without this a script that printed nothing would let the loop below run zero times and the
  // test pass.
  ASSERT_EQ(Messages.size(), 4u);
  for (size_t M = 0; M < Messages.size(); ++M) {
    const TOracleMessage& O = Messages[M];
    SCOPED_TRACE("message " + std::to_string(M + 1));
    Message(O.Bytes);
    TContentFilterConditions List;
    for (const auto& K : O.Keys) List.push_back(Cond(K.Kind, K.Cmp, K.Value, K.Case));
    List.push_back(Cond(21, 8, "words"));  // asks for the word list and the names
    TContentFilterRecord State;
    // The record holds a plain pointer to List, so List has to stay alive and in place for as long
    // as the scan uses it.
    State.ConditionList = &List;
    ScanMessageConditions(Conn, State);
    EXPECT_TRUE(State.Scanned);
    EXPECT_TRUE(State.NeedBody);
    EXPECT_TRUE(State.NeedAttachments);
    EXPECT_TRUE(State.NeedWords);
    EXPECT_EQ(State.AttachmentNames, O.Names);
    EXPECT_EQ(State.HtmlParts, O.Html);
    EXPECT_EQ(State.TextParts, O.Text);
    ASSERT_TRUE(State.WordList);
    EXPECT_TRUE(State.WordsChanged);
    for (const auto& K : O.Keys) {
      SCOPED_TRACE("kind " + std::to_string(K.Kind) + " cmp " + std::to_string(K.Cmp) + " case " +
                   std::to_string(K.Case) + " value " + K.Value);
      // A result is looked up with the same kind, comparison, value and case that went into the
      // list; a key that was not listed reads as not found.
      EXPECT_EQ(EvaluateCachedCondition(Conn, K.Kind, K.Cmp, State, K.Value, K.Case), K.Expected);
    }
  }
}

// No explicit scan here: MatchConditions has to bring in the message body and names by itself when
// a condition needs them.
TEST_F(ContentFilterScanTest, BodyEdgeCasesThroughConditionLists) {
  Message("Subject: s\r\n\r\nfirst line\r\nsecond line\r\n");
  struct TCase {
    TContentFilterCondition C;
    bool Expected;
  };
  // Negative comparisons are judged over the whole body, not line by line. Comparison 1 with
  // "first line" is false although "second line" differs from it, because one equal line is enough
  // to fail it.
  const std::vector<TCase> Cases = {
      // Comparison 5 holds when no line has the text, fails when one does.
      {Cond(6, 5, "third"), true},
      {Cond(6, 5, "second"), false},
      {Cond(6, 4, "second"), true},
      {Cond(6, 0, "first line"), true},
      {Cond(6, 1, "first line"), false},
      // No attachments: the name key finds nothing, "contains attachment" is false.
      {Cond(8, 4, "x"), false},
      {Cond(8, 5, "x"), true},
      {Cond(14, 8, ""), false},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.C.Contain + " " + std::to_string(C.C.ContainType));
    // A new record for each case, since a record that has been scanned keeps the keys of its first
    // scan.
    TContentFilterRecord State;
    EXPECT_EQ(MatchConditions(Conn, {C.C}, State), C.Expected);
  }
}

// With UseGlobalList set the keys come from the installed filters instead of a ConditionList, and
// only from the active ones.
TEST_F(ContentFilterScanTest, KeysFromTheProcessWideList) {
  Message("Subject: s\r\n\r\nbuy cheap pills\r\n");
  TContentFilterItem Active, Inactive;
  Active.Active = true;
  Active.Conditions = {Cond(6, 4, "cheap")};
  // "pills" does stand in the body, so a false result for it can only mean that no key was made
  // for this filter.
  Inactive.Conditions = {Cond(6, 4, "pills")};
  InstallContentFilters({Active, Inactive});
  TContentFilterRecord State;
  State.UseGlobalList = true;
  ScanMessageConditions(Conn, State);
  EXPECT_TRUE(EvaluateCachedCondition(Conn, 6, 4, State, "cheap", 0));
  // The inactive filter gave no key: its condition reads as not found.
  EXPECT_FALSE(EvaluateCachedCondition(Conn, 6, 4, State, "pills", 0));
  // The list belongs to the whole process, so it is emptied again before other tests run.
  InstallContentFilters({});
  // A second scan of the same state changes nothing.
  State.ScanKeys.clear();
  ScanMessageConditions(Conn, State);
  EXPECT_TRUE(State.ScanKeys.empty());
}

TEST_F(ContentFilterScanTest, StripAndRenameRunOnceAfterTheWalk) {
  Message(
      "Subject: s\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
      "--b\r\nContent-Type: text/plain\r\n\r\nhello\r\n"
      "--b\r\nContent-Type: application/octet-stream; name=\"evil.exe\"\r\n\r\nAAAA\r\n"
      "--b\r\nContent-Type: application/octet-stream; name=\"notes.txt\"\r\n\r\nBBBB\r\n"
      "--b--\r\n");
  // The strip key appears twice in the list but strips once.
  TContentFilterConditions List = {Cond(17, 3, ".exe"), Cond(17, 3, ".exe"), Cond(18, 0, "Renamed_*;notes.txt"),
                                   Cond(17, 4, "nothing")};
  TContentFilterRecord State;
  State.ConditionList = &List;
  ScanMessageConditions(Conn, State);
  // Four conditions lead to two cleaning calls: the two equal strip keys count as one, and the key
  // for "nothing" fits no attachment name and so makes no call.
  const auto Calls = Fakes->CleanCalls();
  ASSERT_EQ(Calls.size(), 2u);
  // Of the two attachments only the one ending in .exe is handed over.
  ASSERT_EQ(Calls[0].Items.size(), 1u);
  EXPECT_EQ(Calls[0].Items[0].Name, "evil.exe");
  // An empty pattern marks a strip, a filled one a rename. The rename value is split at the
  // semicolon: "Renamed_*" becomes the pattern and "notes.txt" is the name to look for.
  EXPECT_EQ(Calls[0].Pattern, "");
  EXPECT_EQ(Calls[1].Items[0].Name, "notes.txt");
  EXPECT_EQ(Calls[1].Pattern, "Renamed_*");
  // The strip and rename keys are also conditions: they hold when a name was found to act on, and
  // the one that found none is false.
  EXPECT_TRUE(EvaluateCachedCondition(Conn, 17, 3, State, ".exe", 0));
  EXPECT_TRUE(EvaluateCachedCondition(Conn, 18, 0, State, "Renamed_*;notes.txt", 0));
  EXPECT_FALSE(EvaluateCachedCondition(Conn, 17, 4, State, "nothing", 0));
}

TEST_F(ContentFilterScanTest, RegExRunThatFailsOnABodyLineIsAFailedTest) {
  Message("Subject: s\r\n\r\nfine line\r\n" + std::string(40, 'a') + "!\r\nlast aaa line\r\n");
  // The nested repeats can divide the 40 letters among the groups in 2^39 ways, and the "!" at the
  // end makes each of them fail. The run therefore ends in an error instead of a plain "no match".
  const std::string Pattern = "^(a+)+$";
  // Comparison 10 asks for a match, 11 for no match. The second is the telling one: if the failed
  // run counted as "no match", 11 would come out true.
  for (const uint8_t Cmp : {10, 11}) {
    SCOPED_TRACE(int(Cmp));
    TContentFilterCondition C = Cond(6, Cmp, Pattern);
    TContentFilterRecord State;
    EXPECT_FALSE(MatchConditions(Conn, {C}, State));
    // The value 2 is the mark of a failed run, kept apart from found and not found. It also
    // survives the harmless line that follows the long one.
    EXPECT_EQ(State.ScanKeys[0], '\2');
    // Negation does not make the failed test true.
    C.LogicalNot = true;
    TContentFilterRecord Negated;
    EXPECT_FALSE(MatchConditions(Conn, {C}, Negated));
  }
  // A pattern that runs: "does not match" holds on no line here.
  TContentFilterRecord State;
  // The same message with a harmless pattern finds its match in the last line, so the failure
  // above came from the pattern's run and not from the message.
  EXPECT_TRUE(MatchConditions(Conn, {Cond(6, 10, "^last a+ line$")}, State));
  TContentFilterRecord Other;
  // Two lines contain "line", and a single match already makes comparison 11 false.
  EXPECT_FALSE(MatchConditions(Conn, {Cond(6, 11, "line")}, Other));
}

// Scans the same kind of message twice, once nested too deeply and once not, so the missing text
// in the first half can be put down to the depth alone.
TEST_F(ContentFilterScanTest, NestingPastTheLimitIsReadPast) {
  // 70 nested multiparts; the text at the bottom lies past 64 levels.
  std::string Head, Tail;
  for (int I = 0; I < 70; ++I) {
    const std::string B = "b" + std::to_string(I);
    // Each round adds one level's header and its opening delimiter. Tail grows at the front, so
    // the innermost boundary closes first: after two rounds it reads --b1-- and then --b0--.
    Head += "Content-Type: multipart/mixed; boundary=\"" + B + "\"\r\n\r\n--" + B + "\r\n";
    Tail = "\r\n--" + B + "--" + Tail;
  }
  Message("Subject: deep\r\n" + Head + "Content-Type: text/plain\r\n\r\nburied FREE text" + Tail + "\r\n");
  // The text in the message is "FREE". With Case left at 0 the lower-case key still has to find
  // it.
  TContentFilterConditions List = {Cond(6, 4, "free")};
  TContentFilterRecord State;
  State.ConditionList = &List;
  ScanMessageConditions(Conn, State);
  EXPECT_FALSE(EvaluateCachedCondition(Conn, 6, 4, State, "free", 0));
  EXPECT_EQ(State.TextParts, 0);
  // 20 levels are walked.
  Head.clear();
  Tail.clear();
  for (int I = 0; I < 20; ++I) {
    const std::string B = "b" + std::to_string(I);
    Head += "Content-Type: multipart/mixed; boundary=\"" + B + "\"\r\n\r\n--" + B + "\r\n";
    Tail = "\r\n--" + B + "--" + Tail;
  }
  Message("Subject: deep\r\n" + Head + "Content-Type: text/plain\r\n\r\nburied FREE text" + Tail + "\r\n");
  TContentFilterRecord Again;
  Again.ConditionList = &List;
  ScanMessageConditions(Conn, Again);
  EXPECT_TRUE(EvaluateCachedCondition(Conn, 6, 4, Again, "free", 0));
  EXPECT_EQ(Again.TextParts, 1);
}

TEST_F(ContentFilterScanTest, AttachmentNamesAtEveryDepth) {
  // "deep.exe" and a text part at the bottom of Depth nested multiparts,
  // "outer.pif" beside the outermost one after they all close. Names are
  // seen at any depth; text is decoded above 64 levels only.
  struct TCase {
    int Depth;
    bool BodyDecoded;
  };
  // 63 and 64 stand on either side of the limit for decoding. The depth of 100000 also checks that
  // the walk itself gets through extreme nesting and still returns to the outermost level.
  const TCase Cases[] = {{1, true}, {63, true}, {64, false}, {65, false}, {200, false}, {100000, false}};
  for (const TCase& C : Cases) {
    SCOPED_TRACE("depth " + std::to_string(C.Depth));
    std::string Text = "Subject: deep\r\n";
    for (int I = 0; I < C.Depth; ++I) {
      const std::string B = "b" + std::to_string(I);
      Text += "Content-Type: multipart/mixed; boundary=\"" + B + "\"\r\n\r\n--" + B + "\r\n";
    }
    // The innermost boundary is still open after the text part, so "deep.exe" becomes its
    // neighbour at the same depth.
    const std::string Inner = "b" + std::to_string(C.Depth - 1);
    Text += "Content-Type: text/plain\r\n\r\nburied FREE text\r\n--" + Inner +
            "\r\nContent-Type: application/octet-stream\r\n"
            "Content-Disposition: attachment; filename=\"deep.exe\"\r\n\r\nTVqQAAMAAAAEAAAA\r\n";
    // Closes the levels from the inside out. Just before b0 is closed, "outer.pif" is added to the
    // outermost multipart, so it can only be seen if the walk finds its way back up.
    for (int I = C.Depth - 1; I >= 0; --I) {
      if (I == 0) Text += "--b0\r\nContent-Type: application/x-msdownload; name=\"outer.pif\"\r\n\r\nBBBB\r\n";
      Text += "--b" + std::to_string(I) + "--\r\n";
    }
    Message(Text);
    // The fakes live through all depths and their calls add up, so each round counts from where
    // the last one ended.
    const size_t CallsBefore = Fakes->CleanCalls().size();
    TContentFilterConditions List = {Cond(8, 3, ".exe"), Cond(8, 3, ".pif"), Cond(14, 8, ""),
                                     Cond(17, 3, ".exe"), Cond(6, 4, "free"),  Cond(21, 8, "")};
    TContentFilterRecord State;
    State.ConditionList = &List;
    ScanMessageConditions(Conn, State);
    EXPECT_TRUE(EvaluateCachedCondition(Conn, 8, 3, State, ".exe", 0));
    EXPECT_TRUE(EvaluateCachedCondition(Conn, 8, 3, State, ".pif", 0)) << "the walk comes back up";
    EXPECT_TRUE(EvaluateCachedCondition(Conn, 14, 8, State, "", 0));
    EXPECT_TRUE(EvaluateCachedCondition(Conn, 17, 3, State, ".exe", 0));
    const auto Calls = Fakes->CleanCalls();
    // One call with one item: only "deep.exe" fits the strip key, and "outer.pif" is left alone
    // though another key asks about its name.
    ASSERT_EQ(Calls.size(), CallsBefore + 1);
    ASSERT_EQ(Calls.back().Items.size(), 1u);
    EXPECT_EQ(Calls.back().Items[0].Name, "deep.exe");
    // The names the SpamAssassin rules are given.
    EXPECT_EQ(State.AttachmentNames, "deep.exe\r\nouter.pif\r\n");
    EXPECT_EQ(EvaluateCachedCondition(Conn, 6, 4, State, "free", 0), C.BodyDecoded);
    EXPECT_EQ(State.TextParts, C.BodyDecoded ? 1 : 0);
  }
}

// The words come from header values first and then the body, in message order. Header names are
// left out, and the address stays one word.
TEST_F(ContentFilterScanTest, WordsOfHeadersAndTextParts) {
  Message("Subject: cheap watches\r\nFrom: seller@example.com\r\n\r\nbest replica offers\r\n");
  TContentFilterConditions List = {Cond(21, 8, "")};
  TContentFilterRecord State;
  State.ConditionList = &List;
  ScanMessageConditions(Conn, State);
  ASSERT_TRUE(State.WordList);
  EXPECT_TRUE(State.WordsChanged);
  std::vector<std::string> Words;
  for (int32_t I = 0; I < State.WordList->Words.Count(); ++I) Words.push_back(State.WordList->Words[I]);
  EXPECT_EQ(Words, (std::vector<std::string>{"cheap", "watches", "seller@example.com", "best", "replica", "offers"}));
  // Nothing to look for: nothing is read.
  TContentFilterConditions None = {Cond(2, 4, "x")};
  TContentFilterRecord Empty;
  Empty.ConditionList = &None;
  ScanMessageConditions(Conn, Empty);
  // A condition of kind 2 needs neither body nor attachments. The record still counts as scanned,
  // but it gets no word list and no keys.
  EXPECT_TRUE(Empty.Scanned);
  EXPECT_FALSE(Empty.WordList);
  EXPECT_TRUE(Empty.ScanKeys.empty());
}

TEST_F(ContentFilterScanTest, EightBitTextWithoutACharsetMarksTheWordList) {
  const std::string Mime = "MIME-Version: 1.0\r\n";
  // Raw8Bit is expected only for 8-bit text in an unnamed text part that declares no charset;
  // headers and named parts do not count. The literals are split after \xdf because a hex escape
  // takes in all hex digits that follow, and the "e" would become part of it.
  const struct {
    const char* Name;
    std::string Bytes;
    bool Raw8Bit;
  } Cases[] = {
      {"untyped body", "Subject: s\r\n\r\ngew\xe4hlt heute\r\n", true},
      {"text/plain without charset",
       "Subject: s\r\n" + Mime + "Content-Type: text/plain\r\nContent-Transfer-Encoding: 8bit\r\n\r\nGr\xfc\xdf" "e\r\n", true},
      {"text/plain with charset",
       "Subject: s\r\n" + Mime + "Content-Type: text/plain; charset=iso-8859-1\r\n\r\nGr\xfc\xdf" "e\r\n", false},
      {"base64 text without charset",
       "Subject: s\r\n" + Mime + "Content-Type: text/plain\r\nContent-Transfer-Encoding: base64\r\n\r\n"
       "R3L832UgaGV1dGU=\r\n", true},  // "Grüße heute" in latin-1
      {"8-bit Subject, plain body", "Subject: gew\xe4hlt\r\n\r\nplain words\r\n", false},
      {"8-bit attachment",
       "Subject: s\r\n" + Mime + "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
       "--b\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\nplain words\r\n"
       "--b\r\nContent-Type: text/plain; name=\"a.txt\"\r\n\r\nGr\xfc\xdf" "e\r\n--b--\r\n", false},
      {"html part without charset in an alternative",
       "Subject: s\r\n" + Mime + "Content-Type: multipart/alternative; boundary=\"b\"\r\n\r\n"
       "--b\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nplain words\r\n"
       "--b\r\nContent-Type: text/html\r\n\r\n<p>Gr\xfc\xdf" "e</p>\r\n--b--\r\n", true},
      {"ASCII only", "Subject: s\r\n\r\nplain words\r\n", false},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    Message(C.Bytes);
    TContentFilterConditions List = {Cond(21, 8, "")};
    TContentFilterRecord State;
    State.ConditionList = &List;
    ScanMessageConditions(Conn, State);
    ASSERT_TRUE(State.WordList);
    EXPECT_EQ(State.WordList->Raw8Bit, C.Raw8Bit);
    // The tokeniser's own file reader reads the message the same way.
    TWordList* FromFile = nullptr;
    ASSERT_TRUE(TokenizeMessageFile(Conn.FileName, FromFile));
    EXPECT_EQ(FromFile->Raw8Bit, C.Raw8Bit);
    // The tokeniser hands the list over through the pointer, and the caller has to delete it.
    delete FromFile;
  }
}

TEST_F(ContentFilterScanTest, PartsWithoutANameAreBodyOfAnyType) {
  // An unnamed part of another type is body, not attachment: its decoded
  // lines meet the body keys, but its words stay out of the word list.
  Message("Subject: s\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
          "--b\r\nContent-Type: text/plain\r\n\r\nplain words\r\n"
          "--b\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n\r\n"
          "aGlkZGVuIHBheWxvYWQ=\r\n--b--\r\n");  // "hidden payload"
  TContentFilterConditions List = {Cond(6, 4, "hidden payload"), Cond(14, 8, ""), Cond(21, 8, "")};
  TContentFilterRecord State;
  State.ConditionList = &List;
  ScanMessageConditions(Conn, State);
  EXPECT_TRUE(EvaluateCachedCondition(Conn, 6, 4, State, "hidden payload", 0));
  EXPECT_FALSE(EvaluateCachedCondition(Conn, 14, 8, State, "", 0)) << "no attachment";
  ASSERT_TRUE(State.WordList);
  std::vector<std::string> Words;
  for (int32_t I = 0; I < State.WordList->Words.Count(); ++I) Words.push_back(State.WordList->Words[I]);
  // The body key above found this text, so its absence here concerns the word list alone. The
  // count for "plain" shows that the list was filled and the zero does not come from an empty one.
  EXPECT_EQ(std::count(Words.begin(), Words.end(), "hidden"), 0);
  EXPECT_EQ(std::count(Words.begin(), Words.end(), "plain"), 1);
}

}  // namespace
}  // namespace qz
