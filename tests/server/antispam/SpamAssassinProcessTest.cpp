// The message side of the rules: preparation (header values, Date, client
// address, NUL bytes), the three passes (patterns, exists, evals, metas,
// scoring) and the eval functions that only this system defines.
#include "server/antispam/SpamAssassinProcessUnit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/rtl/SysUtils.h"
#include "server/antispam/SpamAssassinEvalUnit.h"
#include "support/FakeTime.h"
#include "support/TestUtil.h"
#include "testsupport/ServerConfigOverride.h"
#include "SpamAssassinProcessFixture.h"

namespace qz {
namespace {

using SpamAssassinProcess = test::SpamAssassinProcessFixture;

const char* const PlainMessage =
    "Received: from client.test (client.test [192.0.2.9])\n        by mx.test\n"
    "From: Joe <joe@example.test>\n"
    "To: Ann <ann@example.test>\n"
    "Subject: hello there\n"
    "Date: Tue, 5 Mar 2024 12:00:00 +0000\n"
    "Message-Id: <1@example.test>\n"
    "\n"
    "alpha beta gamma\n";

// Added in this order as doubles, 0.3 + 2.3 gives 2.5999999999999996 and 0.4 more gives
// 2.9999999999999996. Compared as it stands, that sum would miss required_hits 3.0, so the score
// has to be brought back to its decimal value first. The result is compared exactly, so being
// merely close to 3.0 is not enough.
TEST_F(SpamAssassinProcess, ScoresThatSumBelowTheirDecimalValueStillReachRequiredHits) {
  LoadRules(
      "required_hits 3.0\n"
      "body R_A /alpha/\nscore R_A 0.3\n"
      "body R_B /beta/\nscore R_B 2.3\n"
      "body R_C /gamma/\nscore R_C 0.4\n"
      "add_header all Flag _YESNO_ _HITS_\n");
  std::string File = Message(PlainMessage);
  EXPECT_EQ(CheckSpamAssassin(File, {}, true), 3.0);
  EXPECT_EQ(GetFileHeader(File, "X-Spam-Flag:"), "Yes 3.00");
}

// A run that stops at the limit says neither match nor mismatch. Taken as a mismatch, it would be
// turned into a hit by "!~" and NEG_LIMIT would join the result. NEG_PLAIN shows that a negated
// pattern which runs to its end without a match does hit.
TEST_F(SpamAssassinProcess, APatternRunThatFailsIsNoHitEvenNegated) {
  // (a|aa)+$ on 60 "a" and a "!" runs into the match limit.
  std::string Subject = std::string(60, 'a') + "!";
  // The "!" keeps $ from matching after the run, so a backtracking matcher tries the ways to split
  // 60 letters into ones and twos, about 2.5 million million of them.
  std::string Text = std::string("From: x@example.test\nSubject: ") + Subject + "\n\nbody\n";
  FServer.Config()->LogLevels[9] = 3;
  EXPECT_EQ(HitsOf("header NEG_LIMIT Subject !~ /(a|aa)+$/\n"
                   "header NEG_PLAIN Subject !~ /zzz/\n"
                   "header POS_LIMIT Subject =~ /(a|aa)+$/\n",
                   Text),
            "NEG_PLAIN");
  // Each failed run is noted in the antispam log, once.
  std::string Log;
  for (const auto& E : std::filesystem::recursive_directory_iterator(FServer.LogDir()))
    if (E.is_regular_file()) Log += test::ReadFileBytes(E.path().string());
  for (const char* Rule : {"NEG_LIMIT", "POS_LIMIT"}) {
    const std::string Line = std::string("pattern of rule ") + Rule + " failed";
    EXPECT_NE(Log.find(Line), std::string::npos) << Log;
    // First and last occurrence at one position mean a single line. The check above is needed as
    // well, since for a missing line both searches return npos and are equal too.
    EXPECT_EQ(Log.find(Line), Log.rfind(Line)) << Log;
  }
  EXPECT_EQ(Log.find("NEG_PLAIN"), std::string::npos) << Log;
}

TEST_F(SpamAssassinProcess, MetaRulesCountEachHitAsOne) {
  // A, B and C all hit, so A + B + C is 1 + 1 + 1 = 3; with their scores it would be 0.5 - 1 + 2 =
  // 1.5 and M_SUM would miss. __D takes part in M_NOT but is not listed itself. M_LATER is worked
  // out before M_LAST and finds no hit there yet, M_BAD has an unclosed parenthesis, and Y,
  // switched off by its score of 0, counts as no hit although its pattern would match.
  EXPECT_EQ(HitsOf("body A /alpha/\nscore A 0.5\n"
                   "body B /beta/\nscore B -1\n"
                   "body C /gamma/\nscore C 2\n"
                   "body __D /alpha/\n"
                   "body Z /zzz/\n"
                   "meta M_AND A && B\n"
                   "meta M_NE C != 0\n"
                   "meta M_SUM A + B + C == 3\n"
                   "meta M_NOT !Z && __D\n"
                   "meta M_OR Z || (A && !C)\n"
                   "meta M_BAD (A &&\n"
                   "meta M_LATER M_LAST\n"
                   "meta M_LAST A\n"
                   "meta M_ZERO_SUB A && Y\nbody Y /alpha/\nscore Y 0\n",
                   PlainMessage),
            "A,B,C,M_AND,M_NE,M_SUM,M_NOT,M_LAST");
}

// A zone is hours and minutes, not a decimal number: +0530 is 5 * 60 + 30 = 330 minutes ahead, so
// noon there is 06:30 UTC, and -0845 is 525 minutes behind, so noon there is 20:45 UTC. A missing
// zone reads as UTC. An impossible day or hour makes the whole date unparsable and does not roll
// over into the next one.
TEST_F(SpamAssassinProcess, DateZonesCountHoursAndMinutes) {
  const platform::TDateTime Noon = platform::EncodeDate(2024, 3, 5) + 0.5;
  const struct {
    const char* Date;
    double Utc;  // 0: unparsable
  } Cases[] = {
      {"Tue, 5 Mar 2024 12:00:00 +0530", Noon - 330 / 1440.0},
      {"Tue, 5 Mar 2024 12:00:00 -0845", Noon + 525 / 1440.0},
      {"Tue,   5  Mar   2024 12:00:00    +0000", Noon},
      {"Tue, 5 mar 2024 12:00 +0000", Noon},
      {"Tue, 5 Mar 2024 12:00:00 GMT", Noon},
      {"Tue, 5 Mar 2024 12:00:00", Noon},
      // Fixed positions: without the weekday the day is read as a month.
      {"5 Mar 2024 12:00:00 +0000", 0},
      {"Tue, 31 Feb 2024 12:00:00 +0000", 0},
      {"Tue, 5 Mar 2024 25:00:00 +0000", 0},
      {"Tue, 5 Foo 2024 12:00:00 +0000", 0},
      {"", 0},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Date);
    // The tolerance is in days: 1e-9 is under a tenth of a millisecond, which covers rounding but
    // not a wrong minute.
    EXPECT_NEAR(ParseSADate(C.Date), C.Utc, 1e-9);
  }
}

TEST_F(SpamAssassinProcess, ClientAddressFallsBackToTheFirstReceivedOnly) {
  const struct {
    const char* Header;
    const char* IP;
  } Cases[] = {
      {"Received: from a (a [192.0.2.9])\r\n        by mx.test (x) with ESMTP id 1;\r\n        date\r\nSubject: x\r\n",
       "192.0.2.9"},
      {"Received: from a ([2001:db8::1])\r\n        by mx.test\r\n", "2001:db8::1"},
      {"Received: from a ([IPv6:2001:db8::1])\r\n        by mx.test\r\n", "2001:db8::1"},
      // The client's HELO comes before the address this server wrote.
      {"Received: from [10.0.0.1] (mail.bad.example [198.51.100.7])\r\n        by mx.test\r\n", "198.51.100.7"},
      {"Received: from x ([10.0.0.1]) (a-long-name.bad.example [198.51.1\r\n        by mx.test\r\n", ""},
      {"Received: from a by mx.test\r\nReceived: from b ([10.0.0.1])\r\n", ""},
      {"Subject: [10.0.0.1]\r\nReceived: from a by mx.test\r\n", ""},
      {"Received: from a ([SPAM])\r\n        by mx.test\r\n", ""},
      {"Subject: [10.0.0.1]\r\n", ""},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Header);
    EXPECT_EQ(ReceivedClientIP(C.Header), C.IP);
  }
  {
    // With the address hidden the first line is the client's HELO alone.
    test::TServerConfigOverride Hidden([](TServerConfig& C) { C.ReceivedHideIP = true; });
    EXPECT_EQ(ReceivedClientIP("Received: from x ([10.0.0.1])\r\n        by mx.test\r\n"), "");
  }
  // A trusted network clears the score only for the client it names.
  const std::string Rules = "trusted_networks 10/8 192.0.2.0/24\nbody SPAMMY /alpha/\nscore SPAMMY 5\n";
  LoadRules(Rules);
  EXPECT_EQ(CheckSpamAssassin(Message(PlainMessage), {}, false), 0);
  LoadRules(Rules);
  EXPECT_EQ(CheckSpamAssassin(Message("Received: from a by mx.test\nSubject: [10.0.0.1]\n\nalpha\n"), {}, false), 5);
  TSAProcessParams Given;
  Given.ClientIP = "10.1.2.3";
  EXPECT_EQ(CheckSpamAssassin(Message("Subject: x\n\nalpha\n"), Given, false), 0);
}

TEST_F(SpamAssassinProcess, HeaderValuesAndModifiers) {
  const std::string Text =
      "From: \"Joe Q\" <Joe@Example.TEST>\n"
      "To: ann@example.test\n"
      "Cc: bob@example.test\n"
      "Subject: =?utf-8?q?caf=C3=A9?= menu\n"
      "X-Folded: one\n"
      "   two\n"
      "\tthree\n"
      "Message-Id: <m1@example.test>\n"
      "Resent-Message-Id: <m2@example.test>\n"
      "\n"
      "body\n";
  // The :addr form gives the bare address with its case kept, :raw the undecoded text, and a
  // folded field its lines joined by one blank whatever white space began them. ToCc and MESSAGEID
  // join the values of two fields with a CRLF. MISSING_NEG is not in the result because a missing
  // field does not hit, even negated, unless if-unset supplies a text, as for UNSET.
  EXPECT_EQ(HitsOf("header ADDR From:addr =~ /^Joe\\@Example\\.TEST$/\n"
                   "header DECODED Subject =~ /^caf\\xc3\\xa9 menu$/\n"
                   "header RAW Subject:raw =~ /^=\\?utf-8\\?q\\?caf=C3=A9\\?= menu$/\n"
                   "header FOLDED X-Folded =~ /^one two three$/\n"
                   "header TOCC ToCc =~ /ann\\@example\\.test\\r\\nbob\\@/\n"
                   "header MSGIDS MESSAGEID =~ /m1\\@example\\.test>\\r\\n<m2/\n"
                   "header CASE subject =~ /menu/\n"
                   "header UNSET X-Missing =~ /^none$/ [if-unset: none]\n"
                   "header MISSING_NEG X-Missing !~ /anything/\n"
                   "header PRESENT_NEG Subject !~ /nothing/\n",
                   Text),
            "ADDR,DECODED,RAW,FOLDED,TOCC,MSGIDS,CASE,UNSET,PRESENT_NEG");
}

TEST_F(SpamAssassinProcess, ExistsNeedsAFieldOfThatName) {
  const std::string Rules = "header HAS_MAILER exists:X-Mailer\n";
  EXPECT_EQ(HitsOf(Rules, "X-Mailer: m\nSubject: x\n\nb\n"), "HAS_MAILER");
  // The name has to start a header line and end at its colon: inside a Subject value, as the
  // beginning of X-Mailer-Version or in the body it does not count.
  EXPECT_EQ(HitsOf(Rules, "Subject: about X-Mailer: and x-mailer:\nX-Mailer-Version: 2\n\nX-Mailer: b\n"), "");
}

TEST_F(SpamAssassinProcess, TextAfterANulByteIsStillMatched) {
  std::string Text = "Subject: a\0b here\n\nharmless\0 then viagra\n";
  // The length has to be given, since the literal read as a C string ends at the first NUL, after
  // the 10 characters of "Subject: a". 41 counts both NULs and the last line end, and has to
  // follow a change of the text.
  Text.assign("Subject: a\0b here\n\nharmless\0 then viagra\n", 41);
  // SUBJ_AFTER_NUL wants a blank where the message has the NUL, so the byte is replaced; dropping
  // it would leave "ab here".
  EXPECT_EQ(HitsOf("body BODY_AFTER_NUL /then viagra/\nrawbody RAW_AFTER_NUL /then viagra/\n"
                   "header SUBJ_AFTER_NUL Subject =~ /a b here/\nfull FULL_AFTER_NUL /then viagra/\n",
                   Text),
            "BODY_AFTER_NUL,RAW_AFTER_NUL,SUBJ_AFTER_NUL,FULL_AFTER_NUL");
}

TEST_F(SpamAssassinProcess, FullRulesSeeTheWholeFileAndMimeheaderNothing) {
  // The patterns ask for \r\n although the text here has plain \n: the message file has CRLF line
  // ends, and a full rule sees them. MIME_CT would match text/plain, but a mimeheader rule gives
  // no hit.
  EXPECT_EQ(HitsOf("full FULL_HDR /^X-Custom: yes\\r$/m\n"
                   "full FULL_SPAN /plain\\r\\n\\r\\nfirst line/\n"
                   "mimeheader MIME_CT Content-Type =~ /text/\n"
                   "body BODY_HDR /X-Custom/\n",
                   "X-Custom: yes\nContent-Type: text/plain\n\nfirst line\n"),
            "FULL_HDR,FULL_SPAN");
}

TEST_F(SpamAssassinProcess, ListsMatchAddressesWhateverTheirCase) {
  // MS shows that each list is asked on its own: the To address is in blacklist_to but not in
  // more_spam_to.
  EXPECT_EQ(HitsOf("whitelist_from *@Example.TEST\nblacklist_to ann@example.test\nmore_spam_to nobody@x.test\n"
                   "header WL eval:check_from_in_whitelist()\nheader BL eval:check_to_in_blacklist()\n"
                   "header MS eval:check_to_in_more_spam()\n",
                   "From: Joe <JOE@EXAMPLE.test>\nTo: ANN@Example.Test\nSubject: x\n\nb\n"),
            "WL,BL");
}

TEST_F(SpamAssassinProcess, HtmlTagExistsLooksAtEveryOccurrence) {
  // <br> comes first and starts like <b>, so the search has to go on after a tag that only begins
  // with the name; stopping there would lose T_B. T_P hits on <P>, so case does not matter.
  EXPECT_EQ(HitsOf("rawbody T_B eval:html_tag_exists('b')\nrawbody T_I eval:html_tag_exists('i')\n"
                   "rawbody T_P eval:html_tag_exists('p')\nrawbody T_BODY eval:html_tag_exists('body')\n",
                   "Subject: x\nContent-Type: text/html\n\n<br><b>bold</b><P>para</p>\n"),
            "T_B,T_P");
}

// Each case: one rule, a message (after a fixed header) and the caller's
// parameters.
struct EvalCase {
  // Becomes the last part of the test's name, so it has to be unique and made of letters, digits
  // and underscores.
  const char* Name;
  // The rule has to be called T, the name the test expects; a setting may stand before it, as in
  // bayes_off.
  const char* Rule;
  const char* Header;
  const char* Body;
  double Bayes;
  const char* Charset;
  const char* Attachments;
  bool Hit;
};

class SpamAssassinEvalTable : public SpamAssassinProcess, public ::testing::WithParamInterface<EvalCase> {};

TEST_P(SpamAssassinEvalTable, HitsAsTheFunctionSays) {
  const EvalCase& C = GetParam();
  TSAProcessParams Params;
  Params.BayesProbability = C.Bayes;
  Params.Charset = C.Charset;
  Params.AttachmentNames = C.Attachments;
  // Has to live while HitsOf runs, because check_for_shifted_date compares the Date field with the
  // current time.
  test::FakeClock Clock(test::SystemTime(2024, 3, 5, 12, 0, 0));
  std::string Text = std::string("From: a@example.test\nTo: b@example.test\n") + C.Header + "\n" + C.Body;
  EXPECT_EQ(HitsOf(std::string(C.Rule) + "\nok_locales en ja\n", Text, Params), C.Hit ? "T" : "");
}

// With the header this makes about 2550 bytes, between 2 and 3 kilobytes of either 1000 or 1024.
// It is a named object because the case keeps only the pointer from c_str().
const std::string BigBody = std::string(2500, 'x') + "\n";

// Some cases in numbers: "  abcd  " has 4 characters once trimmed and fits 3 to 5. Eight "!" count
// as one mark against four letters, which stays under 0.5. Two of the four characters in the
// illegal_chars Subject are illegal, a share of 0.5 over the 0.2 asked, and their count of 2 meets
// a minimum of 2 but not of 3. A date 168 hours ahead hits ('48', '0'), since a maximum of 0 sets
// no upper limit.
INSTANTIATE_TEST_SUITE_P(
    OurOwn, SpamAssassinEvalTable,
    ::testing::Values(
        EvalCase{"bayes_in", "body T eval:check_bayes('0.90', '0.99')", "Subject: s\n", "b\n", 0.95, "", "", true},
        EvalCase{"bayes_max_excluded", "body T eval:check_bayes('0.90', '0.99')", "Subject: s\n", "b\n", 0.99, "", "",
                 false},
        EvalCase{"bayes_one", "body T eval:check_bayes('0.99', '1.00')", "Subject: s\n", "b\n", 1.0, "", "", true},
        EvalCase{"bayes_off", "use_bayes 0\nbody T eval:check_bayes('0.0', '1.00')", "Subject: s\n", "b\n", 0.5, "",
                 "", false},
        EvalCase{"size_kb", "body T eval:check_message_size('2', '3')", "Subject: s\n", BigBody.c_str(), 0, "", "", true},
        EvalCase{"text_size", "body T eval:check_message_text_size('3', '5')", "Subject: s\n", "  abcd  \n", 0, "", "",
                 true},
        EvalCase{"text_size_over", "body T eval:check_message_text_size('3', '5')", "Subject: s\n", "abcdef\n", 0, "",
                 "", false},
        EvalCase{"html_size", "body T eval:check_message_html_size('1', '100')",
                 "Subject: s\nContent-Type: text/html\n", "<p>x</p>\n", 0, "", "", true},
        EvalCase{"boundary_name", "body T eval:check_boundary_name('\\.exe$')", "Subject: s\n", "b\n", 0, "",
                 "readme.txt\r\n  setup.exe  \r\n", true},
        EvalCase{"boundary_none", "body T eval:check_boundary_name('\\.exe$')", "Subject: s\n", "b\n", 0, "",
                 "setup.exe.txt\r\n", false},
        EvalCase{"alnum_ratio", "body T eval:check_text_alphanum_ratio('0.5')", "Subject: s\n", "ab!?\n", 0, "", "",
                 true},
        // A run of one punctuation character counts once.
        EvalCase{"alnum_run", "body T eval:check_text_alphanum_ratio('0.5')", "Subject: s\n", "abcd!!!!!!!!\n", 0, "",
                 "", false},
        EvalCase{"alnum_none", "body T eval:check_text_alphanum_ratio('0')", "Subject: s\n", "!?\n", 0, "", "",
                 false},
        EvalCase{"faraway", "body T eval:check_for_faraway_charset_in_headers()", "Subject: s\n", "b\n", 0, "koi8r",
                 "", true},
        EvalCase{"faraway_ok_locale", "body T eval:check_for_faraway_charset_in_headers()", "Subject: s\n", "b\n", 0,
                 "shiftjis", "", false},
        EvalCase{"faraway_known", "body T eval:check_for_faraway_charset_in_headers()", "Subject: s\n", "b\n", 0,
                 "iso88591", "", false},
        EvalCase{"faraway_none", "body T eval:check_for_faraway_charset_in_headers()", "Subject: s\n", "b\n", 0, "",
                 "", false},
        // The clock stands at 2024-03-05 12:00 UTC (a zone of its own may move it).
        EvalCase{"shifted_future", "body T eval:check_for_shifted_date('6', '12')",
                 "Subject: s\nDate: Tue, 5 Mar 2024 20:00:00 +0000\n", "b\n", 0, "", "", true},
        EvalCase{"shifted_past", "body T eval:check_for_shifted_date('-6', '-3')",
                 "Subject: s\nDate: Tue, 5 Mar 2024 08:00:00 +0000\n", "b\n", 0, "", "", true},
        EvalCase{"shifted_open_max", "body T eval:check_for_shifted_date('48', '0')",
                 "Subject: s\nDate: Tue, 12 Mar 2024 12:00:00 +0000\n", "b\n", 0, "", "", true},
        EvalCase{"shifted_near", "body T eval:check_for_shifted_date('6', '12')",
                 "Subject: s\nDate: Tue, 5 Mar 2024 12:30:00 +0000\n", "b\n", 0, "", "", false},
        EvalCase{"shifted_no_date", "body T eval:check_for_shifted_date('-100000', '0')", "Subject: s\n", "b\n", 0,
                 "", "", false},
        EvalCase{"all_caps", "header T eval:subject_is_all_caps()", "Subject: BUY NOW 100%\n", "b\n", 0, "", "",
                 true},
        EvalCase{"all_caps_short", "header T eval:subject_is_all_caps()", "Subject: BUY NOW\n", "b\n", 0, "", "",
                 false},
        EvalCase{"to_in_subject", "header T eval:check_for_to_in_subject()", "Subject: Hi B, news\n", "b\n", 0, "",
                 "", true},
        EvalCase{"illegal_chars", "header T eval:check_illegal_chars('Subject', '0.2', '2')",
                 "Subject: ab\xe9\xe9\n", "b\n", 0, "", "", true},
        EvalCase{"illegal_chars_few", "header T eval:check_illegal_chars('Subject', '0.2', '3')",
                 "Subject: ab\xe9\xe9\n", "b\n", 0, "", "", false},
        EvalCase{"unknown_eval", "body T eval:no_such_function()", "Subject: s\n", "b\n", 0, "", "", false}),
    [](const ::testing::TestParamInfo<EvalCase>& I) { return std::string(I.param.Name); });

// How the stock rule folder is read: each case a numbered rule file read
// before local.cf, local.cf, a message and the hits and score it gets.
struct ReadingCase {
  const char* Name;
  const char* Early;  // 50_scores.cf, read first
  const char* Rules;  // local.cf
  const char* Header;
  bool LFOnly;  // the message file keeps LF line ends
  const char* Hits;
  double Score;
};

class SpamAssassinReadings : public SpamAssassinProcess, public ::testing::WithParamInterface<ReadingCase> {};

TEST_P(SpamAssassinReadings, ScoreAsTheFolderMeansIt) {
  const ReadingCase& C = GetParam();
  // Has to be on disk before LoadRules reads the folder; its number puts it before local.cf.
  test::WriteFileBytes(RulesDir() + "50_scores.cf", C.Early);
  // The hits are read back from the field this line adds. It says "all" because some cases score 0
  // and need the field too.
  LoadRules(std::string(C.Rules) + "\nadd_header all Tests _TESTS(,)_\n");
  const std::string Text = std::string(C.Header) + "\nbody text with an offer\n";
  const std::string File = C.LFOnly ? FServer.TempFile("msg.eml", Text) : Message(Text);
  EXPECT_NEAR(CheckSpamAssassin(File, {}, true), C.Score, 1e-9);
  EXPECT_EQ(GetFileHeader(File, "X-Spam-Tests:"), C.Hits);
}

// A header block of more than 64 KiB with LF line ends.
const std::string WideLFHeader = [] {
  std::string H = "From: a@example.test\nSubject: s\n";
  // Each line is 9 + 5 + 2 + 30 + 1 = 47 bytes, so 1500 of them make 70500 bytes, more than the
  // 65536 of 64 KiB.
  for (int I = 0; I < 1500; ++I) H += "X-Filler-" + std::to_string(10000 + I) + ": " + std::string(30, 'f') + "\n";
  return H;
}();

// The names with two leading underscores only feed the meta rule: they are neither listed nor
// scored, so a message with Reply-To and To shows no hits and scores 0.
const char* const ReplyToRules =
    "header __HAS_REPLY_TO exists:Reply-To\nheader __TOCC_EXISTS exists:ToCc\n"
    "meta REPLYTO_WITHOUT_TO_CC (__HAS_REPLY_TO && !__TOCC_EXISTS)\nscore REPLYTO_WITHOUT_TO_CC 2.4\n";

// OFF_RULE would match "offer" as well; its absence shows that a score of 0 read before the
// definition is kept. In nice_without_score the two hits cancel out: -1 for LIST_RULE and the
// usual 1 for PLAIN_RULE.
INSTANTIATE_TEST_SUITE_P(
    StockFolder, SpamAssassinReadings,
    ::testing::Values(
        // Scores read in an earlier file than the definitions.
        ReadingCase{"score_before_definition", "score OFF_RULE 0\nscore LATE_RULE 2.5\n",
                    "body OFF_RULE /offer/\nbody LATE_RULE /offer/\n", "Subject: s\n", false, "LATE_RULE", 2.5},
        ReadingCase{"score_after_definition_still_wins", "score LATE_RULE 2.5\n", "body LATE_RULE /offer/\nscore LATE_RULE 0.5\n",
                    "Subject: s\n", false, "LATE_RULE", 0.5},
        // The ToCc pseudo-header exists when To or Cc does.
        ReadingCase{"tocc_from_to", "", ReplyToRules, "To: b@example.test\nReply-To: c@example.test\n", false, "", 0},
        ReadingCase{"tocc_from_cc", "", ReplyToRules, "Cc: b@example.test\nReply-To: c@example.test\n", false, "", 0},
        ReadingCase{"tocc_missing", "", ReplyToRules, "Subject: s\nReply-To: c@example.test\n", false,
                    "REPLYTO_WITHOUT_TO_CC", 2.4},
        // A nice rule without a score of its own counts -1.0.
        ReadingCase{"nice_without_score", "tflags LIST_RULE nice\n",
                    "body LIST_RULE /offer/\nbody PLAIN_RULE /offer/\n", "Subject: s\n", false, "LIST_RULE,PLAIN_RULE", 0},
        ReadingCase{"nice_with_score", "", "body LIST_RULE /offer/\ntflags LIST_RULE nice\nscore LIST_RULE -3\n",
                    "Subject: s\n", false, "LIST_RULE", -3},
        // The "X-Spam-" fields go after the 64 KiB the block splitter keeps,
        // where the header readers of an LF file find them.
        ReadingCase{"lf_file_with_a_64k_header", "", "body OFFER /offer/\n", WideLFHeader.c_str(), true, "OFFER", 1}),
    [](const ::testing::TestParamInfo<ReadingCase>& I) { return std::string(I.param.Name); });

}  // namespace
}  // namespace qz
