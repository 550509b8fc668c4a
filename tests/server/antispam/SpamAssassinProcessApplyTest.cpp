// What a check writes into the message file: templates of the "X-Spam-"
// fields, the report message read back by Python's email package, the order
// of the steps, encoded line breaks, replacement by rename (a writer killed
// at every write leaves a whole file), and checks from several threads.
#include "server/antispam/SpamAssassinReportUnit.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "SpamAssassinProcessFixture.h"
#include "support/FakeTime.h"
#include "support/TestUtil.h"

namespace qz {
namespace {

using SpamAssassinApply = test::SpamAssassinProcessFixture;

// Runs spam checks on message files and examines what they leave on disk. A typical test loads a
// rules text through the fixture, writes a message, calls CheckSpamAssassin and then looks at the
// returned score and at the changed file, read by GetFileHeader, as raw bytes or by Python. A
// check rewrites its file, so a second check starts from a fresh one. Rules and settings are
// shared by the whole process, and LoadRules resets the score cap and the host name, so it has to
// come before a test's own change to them. The preview template and the date parser are also
// tested directly.
const char* const Spam =
    "Received: from client.test (client.test [192.0.2.9])\n        by mx.test\n"
    "From: Joe <joe@example.test>\n"
    "To: Ann <ann@example.test>\n"
    "Subject: =?utf-8?q?cheap_caf=C3=A9?=\n"
    "Date: Tue, 5 Mar 2024 12:00:00 +0000\n"
    "Message-Id: <1@example.test>\n"
    "\n"
    "alpha beta gamma\n"
    "second\tline  with   blanks\n";

// Python's email package: the fields of a message file.
std::string PythonFields(const std::string& File) {
  // The path goes in on standard input, which the script reads when it gets no argument. The
  // compat32 policy leaves encoded words undecoded and keeps the line breaks of a folded value,
  // and repr makes both visible, so tests can compare a fold or an encoded subject exactly.
  return test::RunPython(
      "import email, email.policy, sys\n"
      "m = email.message_from_binary_file(open(sys.argv[1] if len(sys.argv) > 1 else sys.stdin.readline().strip(), "
      "'rb'), policy=email.policy.compat32)\n"
      "for k, v in m.items(): print(repr((k, v)))\n",
      File + "\n");
}

TEST_F(SpamAssassinApply, TemplatesExpandInHeaderFields) {
  LoadRules(
      "body ALPHA /alpha/\nscore ALPHA 60\ndescribe ALPHA Says alpha\n"
      "body BETA /beta/\nscore BETA -1\n"
      "report_contact postmaster@mx.test\n"
      "add_header all Stars _STARS_\nadd_header all StarsX _STARS(x)_\n"
      "add_header all Info _YESNOCAPS_ _HITS_/_REQD_ _VERSION_ _SUBVERSION_ _AUTOLEARN_ _HOSTNAME_ _BAYES_ "
      "_CONTACTADDRESS_\n"
      "add_header all Tests _TESTS_ _TESTS(;)_\nadd_header all Scores _TESTSSCORES(,)_\n"
      "add_header all Preview _PREVIEW_\nadd_header all Date _DATE_\n");
  // The clock is set before the check because _DATE_ is expanded during it. The pattern further
  // down leaves hour, minute and offset open, so it does not ask for one particular time zone.
  test::FakeClock Clock(test::SystemTime(2024, 3, 5, 12, 0, 0));
  TSAProcessParams Params;
  Params.BayesProbability = 0.5;
  std::string File = Message(Spam);
  EXPECT_EQ(CheckSpamAssassin(File, Params, true), 59);
  // The total is 60 - 1 = 59, yet 50 stars are expected: the star line has an upper limit, and the
  // variant with its own character has the same one.
  EXPECT_EQ(GetFileHeader(File, "X-Spam-Stars:"), std::string(50, '*'));
  EXPECT_EQ(GetFileHeader(File, "X-Spam-StarsX:"), std::string(50, 'x'));
  // The rules set no threshold, so the 3.00 after the slash is the default. The 0.50 is the
  // probability passed in Params, not the result of a rule.
  EXPECT_EQ(GetFileHeader(File, "X-Spam-Info:"), "YES 59.00/3.00 3.2.1 1.0 No mx.test 0.50 postmaster@mx.test");
  EXPECT_EQ(GetFileHeader(File, "X-Spam-Tests:"), "ALPHA,BETA ALPHA;BETA");
  EXPECT_EQ(GetFileHeader(File, "X-Spam-Scores:"), "ALPHA=60.00,BETA=-1.00");
  // The line break, the tab and the runs of blanks in the two body lines each come out as one
  // blank.
  EXPECT_EQ(GetFileHeader(File, "X-Spam-Preview:"), "alpha beta gamma second line with blanks");
  EXPECT_TRUE(std::regex_match(GetFileHeader(File, "X-Spam-Date:"),
                               std::regex("Tue, 0?5 Mar 2024 \\d\\d:\\d\\d:00 [+-]\\d{4}")))
      << GetFileHeader(File, "X-Spam-Date:");

  // No hit: no stars, and a negative total none either.
  LoadRules("body BETA /beta/\nscore BETA -4\nadd_header all Stars [_STARS_]\n");
  // The message is written again because the first check has already put its fields into the file.
  // The brackets in the new template make an empty star line visible, which would otherwise look
  // the same as a missing field.
  File = Message(Spam);
  EXPECT_EQ(CheckSpamAssassin(File, Params, true), -4);
  EXPECT_EQ(GetFileHeader(File, "X-Spam-Stars:"), "[]");
}

TEST_F(SpamAssassinApply, PreviewFoldsAndCuts) {
  LoadRules("add_header all Preview _PREVIEW_\n");
  std::string Words;
  // Each word stands on its own line with an empty line after it, so joining them by one blank
  // shows that whole runs of line breaks collapse. The words alone make 10 * 5 + 50 * 6 = 350
  // characters, more than the preview holds.
  for (int I = 0; I < 60; ++I) Words += "word" + std::to_string(I) + "\r\n\r\n";
  TSAMessageRecord M;
  ASSERT_TRUE(PrepareSAMessage(M, Message("Subject: x\n\n" + Words), {}));
  std::string Preview = ExpandReportTemplate(M, "_PREVIEW_", false);
  // The limit covers the finished text: the line breaks put in by folding count towards the 256
  // characters.
  EXPECT_EQ(Preview.size(), 256u);
  EXPECT_EQ(Preview.substr(0, 24), "word0 word1 word2 word3 ");
  // Folded at 78: each line break carries the blank.
  size_t Break = Preview.find("\r\n");
  ASSERT_NE(Break, std::string::npos);
  // The break comes at the first gap from column 78 on, not before it. Since a word here has at
  // most six letters, that gap lies well below column 90.
  EXPECT_GE(Break, 78u);
  EXPECT_LT(Break, 90u);
  EXPECT_EQ(Preview[Break + 2], ' ');
}

TEST_F(SpamAssassinApply, SummaryStaysOneFieldWithoutFolding) {
  // Lines of -1.0 and 10.0 begin without a blank; the field must still be one.
  LoadRules(
      "fold_headers 0\nbody NEG /alpha/\nscore NEG -1\ndescribe NEG Negative rule\n"
      "body TEN /beta/\nscore TEN 10\ndescribe TEN Ten points\n"
      "add_header all Report _SUMMARY_\nadd_header all After done\n");
  std::string File = Message(Spam);
  CheckSpamAssassin(File, {}, true);
  std::string Fields = PythonFields(File);
  // A score such as 5.0 is padded with a blank in front, but -1.0 and 10.0 fill the column.
  // Without the tab a line starting with 10.0 would not be a continuation, and a parser would end
  // the field there.
  EXPECT_NE(Fields.find("('X-Spam-Report', '-1.0 NEG                    Negative rule\\n\\t10.0 TEN                    "
                        "Ten points')"),
            std::string::npos)
      << Fields;
  // A field added after the summary has to be found as well, which shows that the header block
  // goes on behind the summary's lines.
  EXPECT_NE(Fields.find("('X-Spam-After', 'done')"), std::string::npos) << Fields;
  EXPECT_EQ(Fields.find("TEN'"), Fields.rfind("TEN'")) << Fields;
}

TEST_F(SpamAssassinApply, HeaderFoldingAt78WithATab) {
  // The field name with its blank takes 14 columns, and the first two test names with their
  // separators bring it to 71. The third name has 27 letters and would end at 98, so the field has
  // to fold.
  LoadRules("fold_headers 1\nbody ALPHA_RULE_WITH_A_LONG_NAME /alpha/\nbody BETA_RULE_WITH_A_LONG_NAME /beta/\n"
            "body GAMMA_RULE_WITH_A_LONG_NAME /gamma/\nbody DELTA_RULE_WITH_A_LONG_NAME /line/\n"
            "add_header all Tests _TESTS(, )_\n");
  std::string File = Message(Spam);
  CheckSpamAssassin(File, {}, true);
  std::string Text = test::ReadFileBytes(File);
  size_t P = Text.find("X-Spam-Tests: ");
  ASSERT_NE(P, std::string::npos);
  // Cutting at the empty line that ends the header keeps the body out of the search for a fold.
  std::string Field = Text.substr(P, Text.find("\r\n\r\n", P) - P);
  EXPECT_NE(Field.find("\r\n\t"), std::string::npos) << Field;
  // Read back, the fold counts as one blank again. The comma after the last name belongs to the
  // expected text: the separator here has two characters, and one of them stays, while the
  // one-character separators of the other tests leave nothing behind.
  EXPECT_EQ(GetFileHeader(File, "X-Spam-Tests:"),
            "ALPHA_RULE_WITH_A_LONG_NAME, BETA_RULE_WITH_A_LONG_NAME, GAMMA_RULE_WITH_A_LONG_NAME, "
            "DELTA_RULE_WITH_A_LONG_NAME,");
}

// The report for both report_safe values, read by Python: two parts, the
// original as the second one byte for byte, the "." line after the report.
TEST_F(SpamAssassinApply, ReportWrapsTheOriginalWhole) {
  for (int Safe : {1, 2}) {
    SCOPED_TRACE(Safe);
    LoadRules("report_safe " + std::to_string(Safe) +
              "\nbody ALPHA /alpha/\nscore ALPHA 5\nreport Spam detection software on _HOSTNAME_\n"
              "report \"  score _HITS_ \"\nreport _SUMMARY_\n");
    // The message file ends with a line holding a single dot. Wrapping has to take that line out
    // of the original and put it behind the closing boundary, or it would end up inside the second
    // part.
    const std::string Original = CRLF(Spam) + ".\r\n";
    std::string File = FServer.TempFile("dot.eml", Original);
    EXPECT_EQ(CheckSpamAssassin(File, {}, true), 5);
    std::string Text = test::ReadFileBytes(File);
    ASSERT_GE(Text.size(), 9u);
    // The nine bytes are the end of the closing boundary (2 dashes and CR LF), an empty line (2)
    // and the dot line (3).
    EXPECT_EQ(Text.substr(Text.size() - 9), "--\r\n\r\n.\r\n");
    // The three bytes of the dot line are dropped before parsing. For the byte comparison the
    // script does not rely on the parser: it splits the raw data at the boundary, where piece 0 is
    // the outer header, piece 1 the report and piece 2 the original, and then removes that part's
    // own header up to its first empty line.
    std::string Out = test::RunPython(
        "import email, email.policy, sys\n"
        "data = open(sys.stdin.readline().strip(), 'rb').read()\n"
        "assert data.endswith(b'\\r\\n.\\r\\n')\n"
        "m = email.message_from_bytes(data[:-3], policy=email.policy.compat32)\n"
        "print(m['From'], '|', m['Subject'], '|', m['Message-Id'], '|', m.get_content_type())\n"
        "parts = m.get_payload()\n"
        "print(len(parts), parts[0].get_content_type(), parts[1].get_content_type(), parts[1].get_param('x-spam-type'))\n"
        "print(repr(parts[0].get_payload()))\n"
        "b = m.get_boundary().encode()\n"
        "raw = data.split(b'--' + b + b'\\r\\n')[2]\n"
        "raw = raw.split(b'\\r\\n--' + b + b'--')[0]\n"
        "original = raw.split(b'\\r\\n\\r\\n', 1)[1]\n"
        "sys.stdout.buffer.write(original)\n",
        File + "\n");
    std::string Expected = "Joe <joe@example.test> | =?utf-8?q?cheap_caf=C3=A9?= | <1@example.test> | multipart/mixed\n";
    Expected += std::string("2 text/plain ") + (Safe == 1 ? "message/rfc822" : "text/plain") + " original\n";
    // The quoted report lines keep the blanks inside the quotes. The summary line ends in padding
    // because ALPHA has no description.
    Expected += "'Spam detection software on mx.test\\r\\n  score 5.00 \\r\\n 5.0 ALPHA                  \\r\\n'\n";
    EXPECT_EQ(Out, Expected + CRLF(Spam));
  }
}

TEST_F(SpamAssassinApply, ReportThenFieldsThenSubject) {
  // The tag is given with blanks on both sides, but the expected subject starts directly with the
  // bracket and has one blank before the old text.
  LoadRules(
      "report_safe 1\nrewrite_subject 1\nsubject_tag  [SPAM] \nbody ALPHA /alpha/\nscore ALPHA 5\n"
      "report text\nadd_header spam Flag YES\nadd_header ham Flag NO\nadd_header all Level _STARS_\n");
  std::string File = Message(Spam);
  CheckSpamAssassin(File, {}, true);
  std::string Out = PythonFields(File);
  const std::string Expected =
      "('From', 'Joe <joe@example.test>')\n"
      "('To', 'Ann <ann@example.test>')\n"
      "('Subject', '[SPAM] =?utf-8?q?cheap_caf=C3=A9?=')\n"
      "('Date', 'Tue, 5 Mar 2024 12:00:00 +0000')\n"
      "('Message-Id', '<1@example.test>')\n"
      "('MIME-Version', '1.0')\n";
  // The comparison starts at offset 0, so it also fixes that the wrapping message begins with From
  // and not with the original's Received field.
  EXPECT_EQ(Out.substr(0, Expected.size()), Expected) << Out;
  // The two fields must be neighbours in the order of the rules, which leaves no room for the ham
  // value NO between them.
  EXPECT_NE(Out.find("('X-Spam-Flag', 'YES')\n('X-Spam-Level', '*****')\n"), std::string::npos) << Out;
  // The original inside carries neither the fields nor the tag.
  std::string Text = test::ReadFileBytes(File);
  EXPECT_NE(Text.find(CRLF(Spam)), std::string::npos);
}

TEST_F(SpamAssassinApply, OldSpamFieldsGoEvenWithoutApply) {
  LoadRules("body ALPHA /alpha/\n");
  std::string File = Message(std::string("X-Spam-Flag: YES\nX-Spam-Status: Yes,\n  score=9\n") + Spam);
  // With the last argument false nothing is added, but the old fields still go, including the
  // continuation line of X-Spam-Status. What remains equals the message without them byte for
  // byte.
  CheckSpamAssassin(File, {}, false);
  EXPECT_EQ(test::ReadFileBytes(File), CRLF(Spam));
}

TEST_F(SpamAssassinApply, AnEncodedLineBreakStaysInItsField) {
  // The decoded subject holds CR LF; the report's fields and the tagged
  // subject take the encoded one.
  LoadRules("report_safe 2\nreport r\nrewrite_subject 1\nbody ALPHA /alpha/\nscore ALPHA 5\n");
  std::string File = Message(
      "From: a@example.test\nSubject: =?utf-8?q?one=0D=0AX-Injected:_yes?=\n\nalpha\n");
  // If the decoded subject were copied into the new header, its CR LF would end the field and the
  // rest would read as a field named X-Injected. Putting the tag in front of the still encoded
  // word avoids that. No subject_tag is set, so the default tag appears.
  CheckSpamAssassin(File, {}, true);
  std::string Fields = PythonFields(File);
  EXPECT_EQ(Fields.find("('X-Injected'"), std::string::npos) << Fields;
  EXPECT_NE(Fields.find("('Subject', '*****SPAM***** =?utf-8?q?one=0D=0AX-Injected:_yes?=')"), std::string::npos)
      << Fields;
}

TEST_F(SpamAssassinApply, CallerPointsCountForTheDecisionAndShowAsOther) {
  LoadRules(
      "body ALPHA /alpha/\ndescribe ALPHA Alpha seen\nbody _HIDDEN /alpha/\nscore _HIDDEN 9\n"
      "add_header all Flag _YESNO_ _HITS_\nadd_header all Tests _TESTS_|_TESTSSCORES_\n"
      "add_header all Report _SUMMARY_\n");
  TSAProcessParams Params;
  Params.ExtraScore = 2.5;
  std::string File = Message(Spam);
  // The caller's points are not in the returned score: ALPHA has no score line and counts 1. They
  // do enter the written total, 1 + 2.5 = 3.5, which passes the threshold of 3 and turns the flag
  // to Yes. The rule _HIDDEN matches too, but its 9 points and its name show up nowhere.
  EXPECT_EQ(CheckSpamAssassin(File, Params, true), 1);
  EXPECT_EQ(GetFileHeader(File, "X-Spam-Flag:"), "Yes 3.50");
  EXPECT_EQ(GetFileHeader(File, "X-Spam-Tests:"), "ALPHA,OTHER|ALPHA=1.00,OTHER=2.5");
  EXPECT_EQ(GetFileHeader(File, "X-Spam-Report:"),
            "1.0 ALPHA                  Alpha seen  2.5 OTHER");
}

TEST_F(SpamAssassinApply, ScoresAreCapped) {
  // The table's cap of 1000 comes first; the front end's cap applies to
  // what is written.
  LoadRules("body HUGE /alpha/\nscore HUGE 1500\nadd_header all Hits _HITS_\n");
  std::string File = Message(Spam);
  EXPECT_EQ(CheckSpamAssassin(File, {}, true), 1000);
  EXPECT_EQ(GetFileHeader(File, "X-Spam-Hits:"), "1000.00");
  LoadRules("body BIG /alpha/\nscore BIG 10\nadd_header all Hits _HITS_\n");
  // This has to follow LoadRules, which puts the cap back to 1000.
  SpamAssassinSettings().MaxScore = 4;
  TSAProcessParams Params;
  Params.ExtraScore = 1;
  File = Message(Spam);
  EXPECT_EQ(CheckSpamAssassin(File, Params, true), 10);
  // The rules' 10 points are cut to 4 first and the caller's 1 is added afterwards, giving 5.00.
  // The returned score stays at 10, so the cap touches only the written value.
  EXPECT_EQ(GetFileHeader(File, "X-Spam-Hits:"), "5.00");
}

// Every state the file passes through while a check writes it.
std::vector<std::string> States(SpamAssassinApply& F, const std::string& Original, const std::vector<std::string>& Steps,
                                const std::string& Base) {
  std::vector<std::string> Result{Original};
  // The steps add up: entry k is the finished file of a check that runs with the first k steps.
  // That equals an intermediate state of the full check only as long as Steps follows the order in
  // which a check writes, that is report, fields, subject.
  std::string Rules = Base;
  for (const std::string& Step : Steps) {
    Rules += Step;
    F.LoadRulesFor(Rules);
    std::string File = F.MessageFor(Original, "state.eml");
    CheckSpamAssassin(File, {}, true);
    Result.push_back(test::ReadFileBytes(File));
  }
  return Result;
}

TEST_F(SpamAssassinApply, AWriterKilledAtAnyWriteLeavesAWholeFile) {
  // The states are computed by separate checks and later compared byte for byte with files from
  // other runs, so time must not differ between them.
  test::FakeClock Clock(test::SystemTime(2024, 3, 5, 12, 0, 0));
  const std::string Base = "body ALPHA /alpha/\nscore ALPHA 5\n";
  // The fields go in together, in one copy.
  const std::vector<std::string> Steps = {"report_safe 1\nreport text\n", "add_header all One 1\nadd_header all Two 2\n",
                                          "rewrite_subject 1\n"};
  const std::string Original = CRLF(std::string("X-Spam-Old: 1\n") + Spam);
  std::vector<std::string> Allowed = States(*this, Original, Steps, Base);
  Allowed.push_back(CRLF(Spam));  // the old fields removed
  std::set<std::string> Seen;
  std::string Rules = Base;
  for (const std::string& Step : Steps) Rules += Step;
  LoadRules(Rules);
  const std::string File = FServer.TempFile("killed.eml", Original);
  // A limit at each state's size lets that state be written and stops the next.
  std::set<rlim_t> Limits{0};
  for (const std::string& A : Allowed) Limits.insert({A.size() - 1, A.size(), A.size() + 1});
  for (rlim_t Limit : Limits) {
    // The file is put back each time because the previous child may have replaced it.
    test::WriteFileBytes(File, Original);
    pid_t Child = fork();
    ASSERT_GE(Child, 0);
    if (Child == 0) {
      // The limit is set in the child only, so the parent can still write the file for the next
      // round. A write beyond it raises SIGXFSZ, which by default kills the process in the middle
      // of its work.
      rlimit R{Limit, Limit};
      setrlimit(RLIMIT_FSIZE, &R);
      CheckSpamAssassin(File, {}, true);
      // Leaving by _exit skips the destructors and exit handlers copied from the parent, which
      // would otherwise run a second time in the child.
      _exit(0);
    }
    // The exit status is not examined, since a killed child and one that finished are both
    // expected. Only the file decides.
    int Status = 0;
    ASSERT_EQ(waitpid(Child, &Status, 0), Child);
    std::string Now = test::ReadFileBytes(File);
    bool Whole = false;
    for (const std::string& A : Allowed) Whole = Whole || A == Now;
    EXPECT_TRUE(Whole) << "limit " << Limit << ":\n" << Now;
    Seen.insert(Now);
  }
  // The limits reached every state.
  EXPECT_EQ(Seen.size(), Allowed.size());
}

TEST_F(SpamAssassinApply, EightThreadsScoreAsOne) {
  LoadRules(
      "body ALPHA /alpha/\nscore ALPHA 1.1\nheader FROM_JOE From =~ /joe/i\nscore FROM_JOE 0.7\n"
      "rawbody RAW /line\\s+with/\nuri NOURI /example/\nmeta BOTH ALPHA && FROM_JOE\nscore BOTH 0.5\n"
      "add_header all Tests _TESTSSCORES(,)_\n");
  std::string One = Message(Spam, "one.eml");
  const double Expected = CheckSpamAssassin(One, {}, true);
  const std::string ExpectedText = test::ReadFileBytes(One);
  // ALPHA 1.1, FROM_JOE 0.7, RAW 1 by default and BOTH 0.5 make 3.3, compared without a tolerance.
  // The body holds no link, so NOURI adds nothing; the address in the header does not count as
  // one.
  EXPECT_EQ(Expected, 3.3);
  std::vector<std::string> Files;
  // Each thread has a file of its own, so the rules and settings are what the checks share.
  for (int I = 0; I < 8; ++I) Files.push_back(Message(Spam, "t" + std::to_string(I) + ".eml"));
  std::vector<double> Scores(8);
  std::vector<std::thread> Threads;
  // The index is captured by value because the loop goes on changing it while the threads run.
  // Each thread writes only its own element of Scores, so no lock is needed.
  for (int I = 0; I < 8; ++I)
    Threads.emplace_back([&, I] {
      for (int Round = 0; Round < 20; ++Round) {
        test::WriteFileBytes(Files[static_cast<size_t>(I)], CRLF(Spam));
        Scores[static_cast<size_t>(I)] = CheckSpamAssassin(Files[static_cast<size_t>(I)], {}, true);
      }
    });
  for (std::thread& T : Threads) T.join();
  for (int I = 0; I < 8; ++I) {
    EXPECT_EQ(Scores[static_cast<size_t>(I)], Expected);
    EXPECT_EQ(test::ReadFileBytes(Files[static_cast<size_t>(I)]), ExpectedText);
  }
}

TEST_F(SpamAssassinApply, DatesReadAsPythonReadsThem) {
  // "Ddd, D Mon YYYY hh:mm:ss +hhmm" with runs of blanks, against
  // email.utils.parsedate_tz; seconds since 1970 on both sides.
  const char* Days[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  const char* Months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // A fixed seed repeats the same sequence of draws. Which draw goes to which field may still vary
  // between compilers, as C++ leaves the order of evaluation in these expressions open; both
  // parsers get the same text anyway.
  std::mt19937 Random(7);
  auto Pick = [&Random](int N) { return static_cast<int>(Random() % static_cast<unsigned>(N)); };
  std::string Input;
  std::vector<std::string> Ours;
  for (int I = 0; I < 300; ++I) {
    auto Blanks = [&] { return std::string(static_cast<size_t>(1 + Pick(3)), ' '); };
    char Time[16];
    std::snprintf(Time, sizeof Time, "%02d:%02d:%02d", Pick(24), Pick(60), Pick(60));
    char Zone[8];
    std::snprintf(Zone, sizeof Zone, "%c%02d%02d", Pick(2) ? '+' : '-', Pick(15), Pick(4) * 15);
    // The weekday is drawn without regard to the date, so neither side may depend on it. Days stop
    // at 28 to be valid in every month, and years run from 1971 to 2100.
    std::string Date = std::string(Days[Pick(7)]) + "," + Blanks() + std::to_string(1 + Pick(28)) + Blanks() +
                       Months[Pick(12)] + Blanks() + std::to_string(1971 + Pick(130)) + Blanks() + Time + Blanks() +
                       Zone;
    Input += Date + "\n";
    double Utc = ParseSADate(Date);
    // ParseSADate counts in days, with 25569 standing for 1 January 1970: noon of that day is
    // 25569.5, which gives 43200 seconds. Rounding is needed because a fraction of a day is seldom
    // exact in binary, and cutting off could lose a second.
    Ours.push_back(std::to_string(std::llround((Utc - 25569.0) * 86400.0)));
  }
  std::string Theirs = test::RunPython(
      "import sys, email.utils\n"
      "for line in sys.stdin:\n"
      "    print(email.utils.mktime_tz(email.utils.parsedate_tz(line.strip())))\n",
      Input);
  std::string Expected;
  for (const std::string& S : Ours) Expected += S + "\n";
  EXPECT_EQ(Theirs, Expected);
}

}  // namespace
}  // namespace qz
