/*
 * Checks how rule text becomes the rule table and settings that the whole process shares, first
 * with small texts in a temporary folder, then with spamassassin's own folder where it is
 * installed. The tests load text, read the shared state back through its accessors and mostly
 * compare it as one line of text. The regular expression library has to be loaded before any rule,
 * because patterns are compiled while rules are read. One test swaps in a library that counts live
 * patterns. The stock folder is loaded once, copied, and compared with a Python helper's reading
 * of the same files.
 */
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/RegEx.h"
#include "platform/dynlib/DynLib.h"
#include "platform/dynlib/RegExLib.h"
#include "server/antispam/SpamAssassinUnit.h"
#include "support/TestUtil.h"

namespace qz {
namespace {

namespace fs = std::filesystem;

// %g keeps six significant digits and drops trailing zeros, so 2.50 prints as 2.5 and 3.0 as 3;
// the wanted texts below are written that way.
std::string Num(double V) {
  char Buf[32];
  std::snprintf(Buf, sizeof Buf, "%g", V);
  return Buf;
}

// One rule as a line of text: kind, test, definition, target, argument,
// negation, scores; the list fields and the description when set.
std::string RuleText(const std::string& Name) {
  const int32_t Index = FindSpamAssassinRule(Name);
  if (Index < 0) return "absent";
  const TSAFilter& R = SpamAssassinRules()[static_cast<size_t>(Index)];
  // The position of a word is the number stored in Kind, and in Tests the number stored in
  // TestKind. A new kind needs its word at its own number, or the index reads past the array.
  static const char* const Kinds[] = {"full", "header", "body", "uri", "rawbody", "meta", "mimeheader"};
  static const char* const Tests[] = {"none", "pattern", "exists", "eval"};
  std::string T = std::string(Kinds[R.Kind]) + " " + Tests[R.TestKind] + " def=" + R.Definition;
  if (!R.Target.empty()) T += " target=" + R.Target;
  if (!R.Argument.empty()) T += " arg=" + R.Argument;
  if (R.Negate) T += " negate";
  T += " scores=" + Num(R.Scores[0]) + "," + Num(R.Scores[1]) + "," + Num(R.Scores[2]) + "," + Num(R.Scores[3]);
  if (R.ListKind != saListNone) T += " list=" + std::to_string(R.ListKind) + ":" + R.ListZone;
  if (!R.Description.empty()) T += " desc=" + R.Description;
  return T;
}

// Whether the compiled pattern of rule Name matches Text.
bool PatternHits(const std::string& Name, const std::string& Text) {
  const int32_t Index = FindSpamAssassinRule(Name);
  if (Index < 0) return false;
  void* Pattern = SpamAssassinRules()[static_cast<size_t>(Index)].Pattern;
  // A rule without a pattern, such as a meta or eval rule, counts as no match, and so does any
  // result that is not above 0.
  return Pattern != nullptr && RegExExecute(Pattern, Text.c_str()) > 0;
}

// An empty item prints as '', because the charset list can start with an empty entry that would
// otherwise look like no entry at all.
std::string Joined(const TStringArray& Items) {
  std::string T;
  for (const std::string& I : Items) T += (T.empty() ? "" : " ") + (I.empty() ? std::string("''") : I);
  return T;
}

// Removing a header only marks its entry, so the removed one keeps its place in the text, and a
// later add_header of the same name makes a second entry.
std::string HeadersText() {
  std::string T;
  for (const TSAAddHeader& H : SpamAssassinSettings().AddHeaders)
    T += std::to_string(H.Kind) + ":" + H.Name + "=" + H.Value + (H.Removed ? " (removed)" : "") + "|";
  return T;
}

std::string AddressesText() {
  std::string T;
  for (const TSAAddressEntry& E : SpamAssassinSettings().AddressLists)
    T += std::to_string(E.ListKind) + (E.IsFrom ? "from:" : "to:") + E.Address + (E.Removed ? " (removed)" : "") + "|";
  return T;
}

class SARuleFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The library comes first because patterns are compiled while rules are read. A failure here
    // skips the test body, but TearDown still runs.
    ASSERT_TRUE(LoadRegExLibrary(""));
    InitSpamAssassinUnit();
  }
  void TearDown() override { DoneSpamAssassinUnit(); }

  // Text as the only rule file of a fresh table.
  void LoadText(const std::string& Text) {
    test::WriteFileBytes(Dir.File("20_test.cf"), Text);
    // Without the reset the rules, settings and score lines of the call before would carry over.
    // The defaults that LoadSpamAssassinRules fills in, such as required_hits 3, are not applied
    // on this way.
    ResetSpamAssassinRules();
    LoadRuleFiles(Dir.File("2*.cf"));
  }
  void Write(const std::string& Name, const std::string& Text) {
    // Creates the folders in the name too, so "custom/a.cf" works and "3_folder.cf/ignored.cf"
    // makes a folder that is named like a rule file.
    fs::create_directories(fs::path(Dir.File(Name)).parent_path());
    test::WriteFileBytes(Dir.File(Name), Text);
  }

  test::TempDir Dir;
};

TEST_F(SARuleFiles, RuleLines) {
  struct Case {
    const char* Title;
    const char* File;
    const char* Rule;
    const char* Want;
  };
  // Three defaults show up in the scores: 1 for a plain rule, 0.1 for a name that starts with T_
  // and -1 for a nice one. A score line without a value goes back to the default, so 5 becomes 1.
  // A single score fills all four places, while a list leaves 0 in the places it does not reach.
  // The zone in the urirhssub case is 17 + 1 + 1 + 1 + 12 = 32 characters once cut, which ends it
  // at "102x".
  const Case Cases[] = {
      {"a score read before the definition holds", "score FOO 2.5\nbody FOO /x/\n", "FOO",
       "body pattern def=/x/ scores=2.5,2.5,2.5,2.5"},
      {"a score of 0 before the definition switches the rule off", "score FOO 0\nbody FOO /x/\n", "FOO",
       "body pattern def=/x/ scores=0,0,0,0"},
      {"the last score line wins, before or after", "score FOO 2\nbody FOO /x/\nscore FOO 3\n", "FOO",
       "body pattern def=/x/ scores=3,3,3,3"},
      {"a nice rule without a score", "body FOO /x/\ntflags FOO nice\n", "FOO", "body pattern def=/x/ scores=-1,-1,-1,-1"},
      {"tflags nice before the definition", "tflags FOO net nice\nbody FOO /x/\n", "FOO",
       "body pattern def=/x/ scores=-1,-1,-1,-1"},
      {"a nice rule keeps its own score", "score FOO 0.5\ntflags FOO nice\nbody FOO /x/\n", "FOO",
       "body pattern def=/x/ scores=0.5,0.5,0.5,0.5"},
      {"a later tflags line without nice", "body FOO /x/\ntflags FOO nice\ntflags FOO net\n", "FOO",
       "body pattern def=/x/ scores=1,1,1,1"},
      {"one score sets all four", "body FOO /x/\nscore FOO 2.5\n", "FOO", "body pattern def=/x/ scores=2.5,2.5,2.5,2.5"},
      {"four scores one by one", "body FOO /x/\nscore FOO 1 2 3 4\n", "FOO", "body pattern def=/x/ scores=1,2,3,4"},
      {"missing scores read 0", "body FOO /x/\nscore FOO 1  2\n", "FOO", "body pattern def=/x/ scores=1,2,0,0"},
      {"a comma is a decimal separator", "body FOO /x/\nscore FOO 0,5\n", "FOO", "body pattern def=/x/ scores=0.5,0.5,0.5,0.5"},
      {"a bad number reads its leading digits", "body FOO /x/\nscore FOO 3x -\n", "FOO", "body pattern def=/x/ scores=3,0,0,0"},
      {"score without value", "body FOO /x/\nscore FOO 5\nscore FOO\n", "FOO", "body pattern def=/x/ scores=1,1,1,1"},
      {"score without value, T_ rule", "body T_FOO /x/\nscore T_FOO\n", "T_FOO", "body pattern def=/x/ scores=0.1,0.1,0.1,0.1"},
      {"header with if-unset", "header H From =~ /x/i [if-unset: none]\n", "H",
       "header pattern def=/x/i target=From arg=none scores=1,1,1,1"},
      {"header with !~", "header H Subject:raw !~ /^Re:/\n", "H", "header pattern def=/^Re:/ target=Subject:raw negate scores=1,1,1,1"},
      {"header exists", "header H exists:X-Foo\n", "H", "header exists def=exists:X-Foo target=X-Foo scores=1,1,1,1"},
      {"header eval", "header H eval:check_illegal_chars('Subject','0.2','2')\n", "H",
       "header eval def=eval:check_illegal_chars('Subject','0.2','2') target=check_illegal_chars "
       "arg='Subject','0.2','2' scores=1,1,1,1"},
      {"eval with nested parentheses", "body E eval:f(g(1), 2) \n", "E", "body eval def=eval:f(g(1), 2) target=f arg=g(1), 2 scores=1,1,1,1"},
      {"eval without parentheses", "body E eval:check_for_mime_html\n", "E",
       "body eval def=eval:check_for_mime_html target=check_for_mime_html scores=1,1,1,1"},
      {"eval without a closing parenthesis", "body E eval:f('a'\n", "E", "body eval def=eval:f('a' target=f scores=1,1,1,1"},
      {"m with braces", "body B m{a/b}i\n", "B", "body pattern def=/a/b/i scores=1,1,1,1"},
      {"m with another delimiter", "rawbody B m!a/b!s\n", "B", "rawbody pattern def=/a/b/s scores=1,1,1,1"},
      {"the last delimiter ends the pattern", "uri U /a/b/ix\n", "U", "uri pattern def=/a/b/ix scores=1,1,1,1"},
      {"a pattern's inner blanks stay", "body B / a  b /\n", "B", "body pattern def=/a  b/ scores=1,1,1,1"},
      {"tabs separate like blanks", "body\tB\t\t/x/\nscore\tB\t2\n", "B", "body pattern def=/x/ scores=2,2,2,2"},
      {"a text without delimiter is dropped", "body B abc\n", "B", "absent"},
      {"an empty definition is dropped", "body B\n", "B", "absent"},
      {"a pattern that does not compile is dropped", "body B /(/\n", "B", "absent"},
      {"escaped # stays in the pattern", "body B /a\\#b/ # comment\n", "B", "body pattern def=/a#b/ scores=1,1,1,1"},
      {"unescaped # cuts the line", "body B /a#b/\n", "B", "absent"},
      {"a comment line", "# body B /x/\n", "B", "absent"},
      {"meta stays without test", "meta M A && B\n", "M", "meta none def=A && B scores=1,1,1,1"},
      {"meta without expression stays", "meta M\n", "M", "meta none def= scores=1,1,1,1"},
      {"full", "full F /x/\n", "F", "full pattern def=/x/ scores=1,1,1,1"},
      {"mimeheader", "mimeheader F Content-Type =~ m,zip,i\n", "F", "mimeheader pattern def=/zip/i target=Content-Type scores=1,1,1,1"},
      {"uridnsbl", "uridnsbl U1 sbl.example.org.\tTXT\n", "U1", "meta eval def=sbl.example.org. TXT scores=1,1,1,1 list=1:sbl.example.org. TXT"},
      {"urirhssub: runs of blanks become one, zone cut to 32", "urirhssub U3 dbl.spamhaus.org.    A    127.0.1.102xyz\n", "U3",
       "meta eval def=dbl.spamhaus.org.    A    127.0.1.102xyz scores=1,1,1,1 list=3:dbl.spamhaus.org. A 127.0.1.102x"},
      {"urirhsbl", "urirhsbl U2 rhs.example.org. A\n", "U2", "meta eval def=rhs.example.org. A scores=1,1,1,1 list=2:rhs.example.org. A"},
      {"describe cuts to 50", "body D /x/\ndescribe D  12345678901234567890123456789012345678901234567890XYZ\n", "D",
       "body pattern def=/x/ scores=1,1,1,1 desc=12345678901234567890123456789012345678901234567890"},
      {"describe before the rule is ignored", "describe D text\nbody D /x/\n", "D", "body pattern def=/x/ scores=1,1,1,1"},
      {"keywords compare exactly", "BODY K /x/\nBody K /x/\n", "K", "absent"},
      {"no name, no rule", "meta\n", "", "absent"},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Title);
    LoadText(C.File);
    EXPECT_EQ(RuleText(C.Rule), C.Want);
  }
}

TEST_F(SARuleFiles, PatternOptionsReachTheCompiledPattern) {
  // RuleText shows only the text of a definition, so these rules are run to see that the options
  // arrived in the compiled pattern. The options i, s and m each have a twin rule without the
  // option, which has to fail on the same text.
  LoadText(
      "header H From =~ /x/i\n"
      "header C From =~ /x/\n"
      "rawbody S /a.b/s\n"
      "rawbody D /a.b/\n"
      "body M /^b$/m\n"
      "body L /^b$/\n"
      "uri U /\\.exe$/\n"
      "header I MESSAGEID =~ /^<b@c>$/\n");
  EXPECT_TRUE(PatternHits("H", "aXb"));
  EXPECT_FALSE(PatternHits("C", "aXb"));
  EXPECT_TRUE(PatternHits("S", "a\nb"));
  EXPECT_FALSE(PatternHits("D", "a\nb"));
  // In multi-line mode $ has to match before a CRLF, since that is the line end in these texts.
  EXPECT_TRUE(PatternHits("M", "a\r\nb\r\nc"));
  EXPECT_FALSE(PatternHits("L", "a\r\nb\r\nc"));
  EXPECT_TRUE(PatternHits("U", "http://a/x.exe\r\nhttp://b/\r\n")) << "uri patterns are multi-line";
  EXPECT_TRUE(PatternHits("I", "<a@b>\r\n<b@c>")) << "MESSAGEID patterns are multi-line";
}

TEST_F(SARuleFiles, Settings) {
  struct Case {
    const char* Title;
    const char* File;
    // Called only after the load of its case, since the settings it prints are replaced by each
    // load.
    std::function<std::string()> Probe;
    const char* Want;
  };
  auto Networks = [] { return Joined(SpamAssassinSettings().TrustedNetworks); };
  auto Charsets = [] { return Joined(SpamAssassinSettings().OkCharsets); };
  const Case Cases[] = {
      {"trusted networks, short forms",
       "trusted_networks 10/8 192.168. 172.16.0.0/12 10.1/16 10.1.2/24 1.2.3.4 192.168.1.*\n", Networks,
       "10.*.*.* 192.168.*.* 172.16.0.0/12 10.1.*.* 10.1.2.* 1.2.3.4 192.168.1.*"},
      {"a short form's other prefix stays a prefix", "trusted_networks 172.16/12 192.168/23 10/16\n", Networks,
       "172.16.0.0/12 192.168.0.0/23 10.0.0.0/16"},
      {"a prefix that is no number", "trusted_networks 10/x 10.1/ 10/33\n", Networks, "10.*.*.* 10.1.*.* 10.*.*.*"},
      {"a full address with a prefix that is no number trusts nothing",
       "trusted_networks 1.2.3.4/abc 1.2.3.0/33 1.2.3.0/ 1.2.3.0/24\n", Networks, "1.2.3.0/24"},
      {"IPv6 stays as written", "trusted_networks 2001:db8::/32 ::1\n", Networks, "2001:db8::/32 ::1"},
      {"lines add, clear empties", "trusted_networks 1.2.3.4\ntrusted_networks 5.6.7.8\nclear_trusted_networks\ntrusted_networks 9.9.9.9\n",
       Networks, "9.9.9.9"},
      {"ok_locales en ja", "ok_locales en ja\n", Charsets,
       "'' eucjp jisx020119760 jisx020819830 jisx020819900 jisx020819970 jisx021219900 jisx021320001 jisx021320002 "
       "shift_jis shiftjis iso2022jp sjis jis7 jisx0201 jisx0208 jisx0212"},
      {"ok_locales all", "ok_locales ko\nok_locales ko all th\n", Charsets, ""},
      {"ok_locales anew", "ok_locales ko\nok_locales TH xx\n", Charsets, "tis620"},
      {"ok_locales, the Cyrillic group", "ok_locales uk\n", Charsets, "koi8r koi8u koi8t isoir111 cp1251 georgianps cp1251 pt154 cp866"},
      {"add and remove headers",
       "add_header spam Flag _YESNOCAPS_\nadd_header all Status _YESNO_, score=_HITS_\nadd_header ham Flag x\n"
       "remove_header spam Flag\nadd_header spam Flag again\nadd_header other Level _STARS(*)_\n",
       HeadersText,
       "0:Flag=_YESNOCAPS_ (removed)|2:Status=_YESNO_, score=_HITS_|1:Flag=x|0:Flag=again|2:Level=_STARS(*)_|"},
      {"clear_headers", "add_header all A b\nclear_headers\nadd_header all C d\n", HeadersText, "2:C=d|"},
      {"address lists",
       "whitelist_from Foo@Example.COM *@b.org\nblacklist_from x@y\nwhitelist_to a@b\nmore_spam_to c@d\nall_spam_to e@f\n"
       "blacklist_to g?@h\nunwhitelist_from foo@example.com\nunblacklist_from A@B\n",
       AddressesText,
       "1from:foo@example.com (removed)|1from:*@b.org|0from:x@y|1to:a@b (removed)|2to:c@d|3to:e@f|0to:g?@h|"},
      {"report lines", "report \"  quoted  \"\nreport plain  text\nreport \"\n", [] { return SpamAssassinSettings().ReportTemplate; },
       "  quoted  \r\nplain  text\r\n\r\n"},
      {"clear_report_template", "report a\nclear_report_template\nreport b\n", [] { return SpamAssassinSettings().ReportTemplate; },
       "b\r\n"},
      {"values",
       "required_hits 5,5\nuse_bayes 0\nfold_headers 1\nsubject_tag  [SPAM]  tagged\nrewrite_subject 1\nreport_safe 2\n"
       "bayes_auto_learn 1\nbayes_auto_learn_threshold_nonspam -1.5\nbayes_auto_learn_threshold_spam 12\nuse_rbl 1\n"
       "use_razor2 0\nuse_spf 1\nuse_dcc 1\ndccproc  /usr/bin/dccproc   -i \"%1:s\" \nuse_surbl 0\nuse_domainkeys 1\n"
       "report_contact postmaster@x.org more\n",
       [] {
         // The flags run together as digits in the order printed here: "01" is use_bayes and
         // fold_headers, "121" is rewrite_subject, report_safe and bayes_auto_learn, and "101101"
         // runs from use_rbl to use_domainkeys. A new flag shifts the digits after it in the
         // wanted text.
         const TSASettings& S = SpamAssassinSettings();
         return Num(S.required_hits) + " " + std::to_string(S.use_bayes) + std::to_string(S.fold_headers) + " [" +
                S.subject_tag + "] " + std::to_string(S.rewrite_subject) + std::to_string(S.report_safe) +
                std::to_string(S.bayes_auto_learn) + " " + Num(S.bayes_auto_learn_threshold_nonspam) + " " +
                Num(S.bayes_auto_learn_threshold_spam) + " " + std::to_string(S.use_rbl) + std::to_string(S.use_razor2) +
                std::to_string(S.use_spf) + std::to_string(S.use_dcc) + std::to_string(S.use_surbl) +
                std::to_string(S.use_domainkeys) + " [" + S.DccprocCommand + "] " + S.report_contact;
       },
       "5.5 01 [[SPAM]  tagged] 121 -1.5 12 101101 [/usr/bin/dccproc -i \"%1:s\"] postmaster@x.org"},
      {"flags need 1", "use_bayes 2\nuse_surbl yes\n",
       [] { return std::to_string(SpamAssassinSettings().use_bayes) + std::to_string(SpamAssassinSettings().use_surbl); },
       "00"},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Title);
    LoadText(C.File);
    EXPECT_EQ(C.Probe(), C.Want);
  }
}

TEST_F(SARuleFiles, ResetValuesAndScoreSets) {
  // The reference stays good over the resets and loads below, so one name shows the settings
  // before and after each of them.
  const TSASettings& S = SpamAssassinSettings();
  // More rules than one growth step of the table: each is found where it stands.
  std::string Many;
  // These rules take the positions 0 to 2499 in the order read, so R7 is found at 7 and A, defined
  // after them, at 2500.
  for (int I = 0; I < 2500; ++I) Many += "body R" + std::to_string(I) + " /r/\n";
  LoadText(Many + "use_bayes 0\nuse_surbl 0\nrequired_hits 4\nbody A /a/\ntrusted_networks 1.2.3.4\n"
                  "add_header all A b\nscore A 2\n");
  for (int I = 0; I < 2500; I += 7) EXPECT_EQ(FindSpamAssassinRule("R" + std::to_string(I)), I);
  EXPECT_EQ(FindSpamAssassinRule("A"), 2500);
  EXPECT_EQ(FindSpamAssassinRule("R2500"), -1);
  EXPECT_EQ(ScoreSet(), 0);
  ResetSpamAssassinRules();
  EXPECT_TRUE(S.Rules.empty() && S.TrustedNetworks.empty() && S.AddHeaders.empty());
  EXPECT_EQ(FindSpamAssassinRule("A"), -1) << "the reset empties the index";
  LoadText("body A /a/\n");
  EXPECT_EQ(RuleText("A"), "body pattern def=/a/ scores=1,1,1,1") << "the reset forgets the score lines";
  ResetSpamAssassinRules();
  // The reset alone leaves required_hits at 0, with use_bayes and use_surbl on; these two are
  // enough for score set 3.
  EXPECT_EQ(S.required_hits, 0);
  EXPECT_TRUE(S.use_bayes && S.use_surbl && !S.use_rbl && !S.use_dcc);
  EXPECT_EQ(S.bayes_auto_learn_threshold_spam, 10.0);
  EXPECT_EQ(S.bayes_auto_learn_threshold_nonspam, 0.0);
  EXPECT_EQ(ScoreSet(), 3);

  struct Case {
    const char* File;
    int32_t Set;
  };
  // The set number is 2 for use_bayes plus 1 when at least one of use_rbl, use_surbl, use_razor2
  // and use_domainkeys is on. Bayes is on after a reset, so "use_surbl 0" alone gives 2, and
  // use_spf with use_dcc does not raise it.
  const Case Cases[] = {
      {"use_bayes 0\nuse_surbl 0\n", 0},          {"use_bayes 0\nuse_surbl 0\nuse_rbl 1\n", 1},
      {"use_surbl 0\n", 2},                       {"use_surbl 0\nuse_domainkeys 1\n", 3},
      {"use_surbl 0\nuse_razor2 1\nuse_bayes 0\n", 1}, {"use_surbl 0\nuse_spf 1\nuse_dcc 1\n", 2},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.File);
    LoadText(C.File);
    EXPECT_EQ(ScoreSet(), C.Set);
  }
  LoadText("body A /a/\nscore A 1 2 3 4\n");
  const TSAFilter& A = SpamAssassinRules()[0];
  EXPECT_EQ(GetRuleScore(A, 0), 1);
  EXPECT_EQ(GetRuleScore(A, 3), 4);
  // A set outside 0 to 3 gives 0 instead of reading past the four scores.
  EXPECT_EQ(GetRuleScore(A, 4), 0);
  EXPECT_EQ(GetRuleScore(A, -1), 0);
}

TEST_F(SARuleFiles, StripRuleComment) {
  struct Case {
    const char* Line;
    const char* Want;
  };
  // The first # without a backslash ends the line, and the blank before it stays. An escaped one
  // loses its backslash, so the pattern gets a plain #.
  const Case Cases[] = {
      {"body A /x/", "body A /x/"},
      {"# all of it", ""},
      {"body A /x/ # note", "body A /x/ "},
      {"body A /a\\#b/", "body A /a#b/"},
      {"body A /a\\#b\\#c/ # x # y", "body A /a#b#c/ "},
      {"body A /a#b/", "body A /a"},
      {"\\#x", "#x"},
      {"a#", "a"},
  };
  for (const Case& C : Cases) EXPECT_EQ(StripRuleComment(C.Line), C.Want) << C.Line;
}

TEST_F(SARuleFiles, SplitRulePattern) {
  struct Case {
    const char* Text;
    bool Ok;
    const char* Pattern;
    const char* Options;
  };
  // An opening brace is closed by a brace, any other delimiter by itself, and the last one found
  // counts, so "m{a}b}" yields "a}b" and "/a/b/" yields "a/b". Blanks next to the delimiters are
  // dropped, and a text without a closing delimiter is refused.
  const Case Cases[] = {
      {"/abc/i", true, "abc", "i"},     {"m{a/b}is", true, "a/b", "is"}, {"m!a!", true, "a", ""},
      {"/ a b /", true, "a b", ""},     {"/a/b/", true, "a/b", ""},      {"m{a}b}", true, "a}b", ""},
      {"abc", false, "", ""},           {"/abc", false, "", ""},         {"m", false, "", ""},
      {"", false, "", ""},              {"m{abc", false, "", ""},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Text);
    std::string Text = C.Text, Options;
    ASSERT_EQ(SplitRulePattern(Text, Options), C.Ok);
    if (!C.Ok) continue;
    EXPECT_EQ(Text, C.Pattern);
    EXPECT_EQ(Options, C.Options);
  }
}

TEST_F(SARuleFiles, LongNamesAreCutBeforeEveryLookup) {
  const std::string Long = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456";  // 33 characters
  // Differs from Long in the 33rd character alone, 7 against 6, so the two are equal once cut.
  const std::string Other = Long.substr(0, 32) + "7";
  ASSERT_EQ(Long.size(), 33u);
  LoadText("body " + Long + " /x/\nscore " + Long + " 2.5\ndescribe " + Long + " a text\n");
  ASSERT_EQ(SpamAssassinRules().size(), 1u);
  EXPECT_EQ(SpamAssassinRules()[0].Name, Long.substr(0, 32));
  EXPECT_EQ(FindSpamAssassinRule(Long), 0);
  EXPECT_EQ(FindSpamAssassinRule(Other), 0) << "names equal in their first 32 characters are one rule";
  EXPECT_EQ(RuleText(Long), "body pattern def=/x/ scores=2.5,2.5,2.5,2.5 desc=a text");

  // A second long name with the same first 32 characters redefines it.
  LoadText("body " + Long + " /x/\nbody B /b/\nscore " + Long + " 2\nbody " + Other + " /y/\nscore " + Other + " 3\n");
  // Two rules and not three: the second long name finds the first rule by the cut name and
  // replaces its pattern, and the score line after it then counts for both names.
  ASSERT_EQ(SpamAssassinRules().size(), 2u);
  EXPECT_EQ(RuleText(Long), "body pattern def=/y/ scores=3,3,3,3");
}

// Handles of the regular expression library alive now, counted through a
// library that passes every call on to the stand-in.
std::atomic<int> LiveHandles{0};
// A pattern that does not compile gives null and is not counted, so the count covers just the
// handles that have to be freed again.
void* CountingCompile(const char* P, int32_t F) {
  void* H = reinterpret_cast<platform::TRegExCompile>(platform::RegExLibraryEntries()["recomp"])(P, F);
  if (H) ++LiveHandles;
  return H;
}
int32_t CountingExecute(void* H, const char* T) {
  return reinterpret_cast<platform::TRegExExecute>(platform::RegExLibraryEntries()["regexec"])(H, T);
}
// Lowers the count for each handle given back, so a pattern kept after its rule was replaced shows
// up as a count too high.
void CountingFree(void* H) {
  --LiveHandles;
  reinterpret_cast<platform::TRegExFreeFn>(platform::RegExLibraryEntries()["regfree"])(H);
}

TEST_F(SARuleFiles, Redefinitions) {
  platform::RegisterBuiltInLibrary("sacountingregex.dll", {{"recomp", reinterpret_cast<void*>(&CountingCompile)},
                                                           {"regexec", reinterpret_cast<void*>(&CountingExecute)},
                                                           {"regfree", reinterpret_cast<void*>(&CountingFree)}});
  // SetUp has already loaded a library; it has to be given up before the counting one can take its
  // place.
  DoneRegEx();
  ASSERT_TRUE(LoadRegExLibrary("sacountingregex.dll"));
  LiveHandles = 0;
  struct Case {
    const char* Title;
    const char* File;
    const char* Rule;
    const char* Want;
    int Handles;  // compiled patterns alive after the load
  };
  // In the first case /c/i replaces /a/ while /b/ stays, so two patterns are alive. The invalid
  // /(/ must not cost the rule its old pattern, which leaves /a/i as the one handle and the score
  // of 3 in force. A change to a meta rule frees the pattern and makes no new one, hence 0. The
  // uridnsbl pair gives one name both a list and an eval test: the body line replaces the test and
  // leaves the list.
  const Case Cases[] = {
      {"a valid redefinition replaces the test, frees the old pattern and keeps the score",
       "body A /a/\nbody B /b/\ndescribe A text\nscore A 3\nheader A Subject =~ /c/i\n", "A",
       "header pattern def=/c/i target=Subject scores=3,3,3,3 desc=text", 2},
      {"an invalid redefinition keeps the test and the score", "body A /a/i\nscore A 3\nbody A /(/\n", "A",
       "body pattern def=/a/i scores=3,3,3,3", 1},
      {"an empty redefinition keeps the test", "header A From =~ /a/\nscore A 3\nheader A\n", "A",
       "header pattern def=/a/ target=From scores=3,3,3,3", 1},
      {"a pattern rule becomes a meta rule", "body A /a/\nmeta A B && C\n", "A", "meta none def=B && C scores=1,1,1,1", 0},
      {"a meta rule gets a new expression", "meta A B\nmeta A C || D\n", "A", "meta none def=C || D scores=1,1,1,1", 0},
      {"the uridnsbl pair keeps the list", "uridnsbl U sbl.example.org. A\nbody U eval:check_uridnsbl('U')\nscore U 2\n", "U",
       "body eval def=eval:check_uridnsbl('U') target=check_uridnsbl arg='U' scores=2,2,2,2 list=1:sbl.example.org. A", 0},
      {"a list redefinition sets the new list", "uridnsbl U a.org. A\nurirhssub U b.org. A 2\n", "U",
       "meta eval def=b.org. A 2 scores=1,1,1,1 list=3:b.org. A 2", 0},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Title);
    LoadText(C.File);
    EXPECT_EQ(RuleText(C.Rule), C.Want);
    EXPECT_EQ(FindSpamAssassinRule(C.Rule), 0) << "a redefined rule keeps its place";
    // LoadText resets the table first, so the patterns of the case before are already freed and do
    // not add to this count.
    EXPECT_EQ(LiveHandles.load(), C.Handles);
  }
  ResetSpamAssassinRules();
  EXPECT_EQ(LiveHandles.load(), 0) << "the reset frees every pattern";
  // The library is given up before its entries are emptied, so that no call goes through a
  // registration that is gone; the next SetUp loads its own again.
  DoneRegEx();
  platform::RegisterBuiltInLibrary("sacountingregex.dll", {});
}

TEST_F(SARuleFiles, FolderLoadOrder) {
  // R is defined in several files; the last file read gives its pattern.
  Write("10_X.CF", "body UPPER /u/\nbody R /10x/\n");
  // In the main folder a name that starts with 0 or a letter is not read; local.cf is the
  // exception.
  Write("0_base.cf", "body ZERO /z/\n");
  Write("base.cf", "body NODIGIT /n/\n");
  Write("20_B.cf", "body R /20B/\n");
  Write("20_b.cf", "body R /20b/\nbody ORDER /first/\n");
  // Sorts after the 20_ files, because "0" comes before "_": the files are ordered by their names
  // as text, not by their numbers.
  Write("2_a.cf", "body ORDER /second/\nscore ORDER 4\n");
  Write("9_last.cf", "body R /9/\nscore ORDER 5\n");
  Write("custom/a.cf", "body CUSTOM /c/\nbody R /custom/\n");
  Write("custom/10_x.cf.bak", "body BAK /b/\n");
  Write("local.cf", "score R 7\n");
  // A folder whose name fits the mask has to be passed over, and the files in it are not read.
  Write("3_folder.cf/ignored.cf", "body SUB /s/\n");

  ASSERT_TRUE(LoadSpamAssassinRules(Dir.Path(), false, false));
  EXPECT_NE(FindSpamAssassinRule("UPPER"), -1) << "masks ignore letter case";
  EXPECT_EQ(FindSpamAssassinRule("ZERO"), -1);
  EXPECT_EQ(FindSpamAssassinRule("NODIGIT"), -1);
  EXPECT_EQ(FindSpamAssassinRule("BAK"), -1);
  EXPECT_EQ(FindSpamAssassinRule("SUB"), -1);
  EXPECT_EQ(RuleText("ORDER"), "body pattern def=/second/ scores=5,5,5,5") << "20_b.cf before 2_a.cf, 9_last.cf after";
  EXPECT_EQ(RuleText("R"), "body pattern def=/custom/ scores=7,7,7,7") << "custom after the numbered files, local.cf last";
  EXPECT_NE(FindSpamAssassinRule("CUSTOM"), -1);
  std::vector<std::string> Names;
  for (const TSAFilter& F : SpamAssassinRules()) Names.push_back(F.Name);
  // A rule stands where it was first defined: R keeps the place it got from 10_X.CF although its
  // last pattern comes from custom/a.cf.
  EXPECT_EQ(Names, (std::vector<std::string>{"UPPER", "R", "ORDER", "CUSTOM"}));

  // The slash at the end shows that the path may be written either way. Without the custom folder
  // the last file to define R is 9_last.cf, and local.cf still gives it the score 7.
  ASSERT_TRUE(LoadSpamAssassinRules(Dir.Path() + "/", false, true));
  EXPECT_EQ(FindSpamAssassinRule("CUSTOM"), -1) << "SkipCustom";
  EXPECT_EQ(RuleText("R"), "body pattern def=/9/ scores=7,7,7,7");
}

TEST_F(SARuleFiles, DefaultsAfterLoading) {
  // A folder that does not exist is no failure: the load reports success with an empty table and
  // the defaults filled in.
  ASSERT_TRUE(LoadSpamAssassinRules(Dir.File("missing"), false, false));
  const TSASettings& S = SpamAssassinSettings();
  EXPECT_TRUE(S.Rules.empty());
  EXPECT_EQ(S.required_hits, 3.0);
  EXPECT_EQ(S.subject_tag, "*****SPAM*****");
  EXPECT_EQ(S.DccprocCommand, "") << "no DCC command without use_dcc";

  // A required_hits of 0 looks the same as one never set, as the reset leaves 0 too, so it becomes
  // 3; the -2 further down is kept.
  Write("local.cf", "use_dcc 1\nrequired_hits 0\nsubject_tag [S]\n");
  ASSERT_TRUE(LoadSpamAssassinRules(Dir.Path(), false, false));
  EXPECT_EQ(S.required_hits, 3.0);
  EXPECT_EQ(S.subject_tag, "[S]");
  EXPECT_EQ(S.DccprocCommand, "\"%0:sdcc/dccproc\" -i \"%1:s\" -H -h \"%0:sdcc\"");

  Write("local.cf", "use_dcc 1\ndccproc /bin/dcc %1:s\nrequired_hits -2\n");
  ASSERT_TRUE(LoadSpamAssassinRules(Dir.Path(), false, false));
  EXPECT_EQ(S.DccprocCommand, "/bin/dcc %1:s");
  EXPECT_EQ(S.required_hits, -2);

  // The Razor2 client is made once per process, by the first load that asks for it.
  Write("local.cf", "use_razor2 1\n");
  ASSERT_TRUE(LoadSpamAssassinRules(Dir.Path(), false, false));
  ASSERT_TRUE(SpamAssassinRazor2Ready());
  // Kept only to compare addresses: the same socket after a second load means that the session was
  // not made anew. The pointer owns nothing.
  const TCustomWinSocket* Socket = SpamAssassinRazor2Session().Socket.get();
  EXPECT_NE(Socket, nullptr);
  ASSERT_TRUE(LoadSpamAssassinRules(Dir.Path(), false, false));
  EXPECT_EQ(SpamAssassinRazor2Session().Socket.get(), Socket);
}

TEST_F(SARuleFiles, UnchangedLocalDateKeepsTheTable) {
  Write("20_a.cf", "body A /a/\n");
  Write("local.cf", "score A 2\n");
  // Remembered so that the second write can get its old date back; writing the file would
  // otherwise change the date and cause a reload.
  const auto Stamp = fs::last_write_time(Dir.File("local.cf"));
  ASSERT_TRUE(LoadSpamAssassinRules(Dir.Path(), true, false));
  EXPECT_EQ(RuleText("A"), "body pattern def=/a/ scores=2,2,2,2");

  // Both files change, so the old pattern and the old score together prove that neither was read
  // again.
  Write("20_a.cf", "body A /b/\n");
  Write("local.cf", "score A 3\n");
  fs::last_write_time(Dir.File("local.cf"), Stamp);
  ASSERT_TRUE(LoadSpamAssassinRules(Dir.Path(), true, false));
  EXPECT_EQ(RuleText("A"), "body pattern def=/a/ scores=2,2,2,2") << "local.cf has its old date";

  ASSERT_TRUE(LoadSpamAssassinRules(Dir.Path(), false, false));
  EXPECT_EQ(RuleText("A"), "body pattern def=/b/ scores=3,3,3,3") << "without the date check the folder is read";

  Write("20_a.cf", "body A /c/\n");
  fs::last_write_time(Dir.File("local.cf"), Stamp + std::chrono::hours(1));
  ASSERT_TRUE(LoadSpamAssassinRules(Dir.Path(), true, false));
  EXPECT_EQ(RuleText("A"), "body pattern def=/c/ scores=3,3,3,3") << "a new date reloads";

  fs::remove(Dir.File("local.cf"));
  Write("20_a.cf", "body A /d/\n");
  ASSERT_TRUE(LoadSpamAssassinRules(Dir.Path(), true, false));
  EXPECT_EQ(RuleText("A"), "body pattern def=/d/ scores=1,1,1,1") << "a local.cf gone is a change";
  Write("20_a.cf", "body A /e/\n");
  // Only the state of local.cf is compared, so a change in 20_a.cf alone is not noticed.
  ASSERT_TRUE(LoadSpamAssassinRules(Dir.Path(), true, false));
  EXPECT_EQ(RuleText("A"), "body pattern def=/d/ scores=1,1,1,1") << "still no local.cf";
}

// ---- spamassassin's own rules -----------------------------------------------------------
struct TStockRule {
  // Plain copies of the fields the tests need, since the unit is shut down again before the first
  // test runs.
  uint8_t Kind = 0;
  uint8_t TestKind = 0;
  std::array<double, 4> Scores{};
  std::string ListZone;
};

struct TStockFolder {
  std::string Folder;
  std::map<std::string, TStockRule> Loaded;  // what our loader kept
  double LoadSeconds = 0;
  std::map<std::string, std::array<double, 4>> WantScores;            // from the helper
  std::map<std::string, std::vector<std::string>> Definitions;       // name -> "keyword rest"
  std::set<std::string> ScoredEarly;  // names with a score line read before their last definition
};

// The first folder that holds 50_scores.cf wins. An empty result makes the tests of the suite
// skip, so a machine without the rules does not fail.
std::string StockRulesFolder() {
  for (const char* Dir : {"/usr/share/spamassassin", "/var/lib/spamassassin"})
    if (fs::exists(fs::path(Dir) / "50_scores.cf")) return Dir;
  return "";
}

class SAStockRules : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Stock = new TStockFolder;
    Stock->Folder = StockRulesFolder();
    // Both conditions leave Loaded empty, but SetUp treats them differently: no folder skips the
    // tests, while a library that did not load makes them fail.
    if (Stock->Folder.empty() || !LoadRegExLibrary("")) return;
    InitSpamAssassinUnit();
    const auto Start = std::chrono::steady_clock::now();
    // Custom files are left out here, and the helper gets skip-custom below; the two have to agree
    // or they would describe different rules.
    LoadSpamAssassinRules(Stock->Folder, false, true);
    Stock->LoadSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
    for (const TSAFilter& F : SpamAssassinRules()) Stock->Loaded[F.Name] = TStockRule{F.Kind, F.TestKind, F.Scores, F.ListZone};
    DoneSpamAssassinUnit();

    const std::string Out = test::RunPython(test::ReadFileBytes(test::DataPath("server/antispam/sa_rule_lines.py")),
                                            Stock->Folder + " skip-custom");
    std::istringstream In(Out);
    std::string Line;
    while (std::getline(In, Line)) {
      std::istringstream Fields(Line);
      std::string Tag, Name, Rest;
      std::getline(Fields, Tag, '\t');
      std::getline(Fields, Name, '\t');
      // Reads to the end of the line, so tabs inside Rest survive; a definition has one between
      // its keyword and its text.
      std::getline(Fields, Rest);
      if (Tag == "D") {
        Stock->Definitions[Name].push_back(Rest);
      } else if (Tag == "R") {
        Stock->ScoredEarly.insert(Name);
      } else if (Tag == "S") {
        std::istringstream V(Rest);
        std::array<double, 4>& S = Stock->WantScores[Name];
        for (double& D : S) V >> D;
      }
    }
  }
  static void TearDownTestSuite() {
    delete Stock;
    Stock = nullptr;
  }
  void SetUp() override {
    if (Stock->Folder.empty()) GTEST_SKIP() << "spamassassin's rules are not installed";
    ASSERT_FALSE(Stock->Loaded.empty());
  }
  static TStockFolder* Stock;
};
TStockFolder* SAStockRules::Stock = nullptr;

TEST_F(SAStockRules, NamesAreTheRuleLinesLessRefusedPatterns) {
  std::cout << "[ stock    ] " << Stock->Folder << ": " << Stock->Loaded.size() << " rules of "
            << Stock->Definitions.size() << " names, loaded in " << Stock->LoadSeconds << " s\n";
  for (const auto& [Name, Rule] : Stock->Loaded) EXPECT_TRUE(Stock->Definitions.count(Name)) << Name;

  // A name that did not load: each of its definitions, loaded alone, is
  // refused, and each is a pattern (an eval, exists or list rule always loads).
  ASSERT_TRUE(LoadRegExLibrary(""));
  // The suite's setup has shut the unit down, so this test starts it for the single rules below
  // and stops it at the end.
  InitSpamAssassinUnit();
  int Refused = 0;
  for (const auto& [Name, Lines] : Stock->Definitions) {
    if (Stock->Loaded.count(Name)) continue;
    ++Refused;
    for (const std::string& Line : Lines) {
      const std::string Keyword = Line.substr(0, Line.find('\t'));
      std::string Rest = Line.substr(Line.find('\t') + 1);
      std::cout << "[ refused  ] " << Name << " " << Keyword << " " << Rest << "\n";
      ResetSpamAssassinRules();
      ParseRuleLine(Keyword + " " + Name + " " + Rest);
      EXPECT_EQ(FindSpamAssassinRule(Name), -1) << Name << " loads alone";
      // These two have the field and the operator before the pattern: from "Subject =~ /x/i" only
      // "/x/i" is kept for the check below.
      if (Keyword == "header" || Keyword == "mimeheader") {
        std::istringstream R(Rest);
        std::string Target, Op;
        R >> Target >> Op;
        std::getline(R, Rest);
        Rest = Trim(Rest);
      }
      EXPECT_TRUE(Rest.rfind("/", 0) == 0 || Rest.rfind("m", 0) == 0) << Name << ": " << Rest;
    }
  }
  DoneSpamAssassinUnit();
  std::cout << "[ stock    ] patterns refused: " << Refused << " rules\n";
  // Fewer than one name in twenty may be refused: with 3000 names that means fewer than 150.
  EXPECT_LT(Refused, static_cast<int>(Stock->Definitions.size() / 20)) << "most patterns compile";
}

TEST_F(SAStockRules, ScoresAreTheLastScoreLineOfTheNameInAnyOrder) {
  int KeepOne = 0, Compared = 0, Early = 0, Nice = 0;
  for (const auto& [Name, Rule] : Stock->Loaded) {
    if (Stock->ScoredEarly.count(Name)) ++Early;
    if (Rule.Scores == std::array<double, 4>{-1, -1, -1, -1}) ++Nice;
    auto Want = Stock->WantScores.find(Name);
    // Stops the test on a name without scores from the helper, because the next line reads through
    // the iterator. The helper therefore has to give the default scores for rules that have no
    // score line.
    ASSERT_NE(Want, Stock->WantScores.end()) << Name;
    for (size_t I = 0; I < 4; ++I) EXPECT_NEAR(Rule.Scores[I], Want->second[I], 1e-9) << Name << " set " << I;
    if (Rule.Scores == std::array<double, 4>{1, 1, 1, 1}) ++KeepOne;
    ++Compared;
  }
  std::cout << "[ stock    ] scores compared for " << Compared << " rules, " << KeepOne << " keep 1.0, " << Early
            << " scored before their last definition, " << Nice << " nice ones at -1.0\n";
  // Guards the test itself: with few such rules the order of score and definition would hardly be
  // tried.
  EXPECT_GT(Early, 100) << "the folder scores rules before it defines them";
  // Rules the folder scores before it defines them, and a nice one without a score.
  const std::pair<const char*, double> Scored[] = {
      {"TVD_RATWARE_MSGID_02", 0}, {"REPLYTO_WITHOUT_TO_CC", 2.399}, {"MAILING_LIST_MULTI", -1}};
  for (const auto& [Name, Score] : Scored) {
    auto It = Stock->Loaded.find(Name);
    if (It == Stock->Loaded.end()) continue;  // not in every release
    EXPECT_NEAR(It->second.Scores[0], Score, 1e-9) << Name;
  }
  // A few rules by name, from the folder's own files.
  struct Case {
    const char* Name;
    uint8_t Kind;
    uint8_t TestKind;
    const char* ListZone;
  };
  // An eval rule can have a zone when its name is defined by a pair: the list line sets the zone
  // and the eval line after it keeps it, as the uridnsbl case in Redefinitions shows.
  const Case Cases[] = {{"SUBJ_ALL_CAPS", saKindHeader, saTestEval, ""},
                        {"MISSING_SUBJECT", saKindMeta, saTestNone, ""},
                        {"URIBL_DBL_SPAM", saKindBody, saTestEval, "dbl.spamhaus.org. A 127.0.1.2"},
                        {"BAYES_99", saKindBody, saTestEval, ""}};
  for (const Case& C : Cases) {
    auto It = Stock->Loaded.find(C.Name);
    if (It == Stock->Loaded.end()) continue;  // not in every release
    EXPECT_EQ(It->second.Kind, C.Kind) << C.Name;
    EXPECT_EQ(It->second.TestKind, C.TestKind) << C.Name;
    EXPECT_EQ(It->second.ListZone, C.ListZone) << C.Name;
  }
}

}  // namespace
}  // namespace qz
