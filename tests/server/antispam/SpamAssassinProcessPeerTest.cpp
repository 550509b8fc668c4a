// Our evaluation against spamassassin on the same rules folder: 200
// generated messages in one spamassassin run over an mbox, each compared by
// its hits with their scores and its total to one decimal. A second folder
// pins the known differences, each with both results.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "SpamAssassinProcessFixture.h"
#include "support/TestUtil.h"

namespace qz {
namespace {

struct TResult {
  std::map<std::string, double> Hits;  // name => score
  double Total = 0;
};

std::string Json(const std::string& S) {
  std::string Out = "\"";
  for (char C : S) {
    if (C == '"' || C == '\\') Out += '\\';
    Out += C;
  }
  return Out + "\"";
}

// Runs the helper script with its arguments.
std::string Peer(const std::vector<std::string>& Args) {
  std::string List = "['spamassassin_process_peer.py'";
  for (const std::string& A : Args) List += ", " + Json(A);
  List += "]";
  return test::RunPython("import runpy, sys\nsys.argv = " + List + "\nrunpy.run_path(" +
                         Json(test::DataPath("server/antispam/spamassassin_process_peer.py")) +
                         ", run_name='__main__')\n");
}

TResult ParseResult(const std::string& Tests, const std::string& Hits) {
  TResult R;
  std::stringstream In(Tests);
  std::string Item;
  while (std::getline(In, Item, ',')) {
    size_t Eq = Item.rfind('=');
    if (Eq == std::string::npos) continue;
    R.Hits[Item.substr(0, Eq)] = std::round(std::stod(Item.substr(Eq + 1)) * 100) / 100;
  }
  R.Total = Hits.empty() ? 0 : std::stod(Hits);
  return R;
}

std::string Show(const TResult& R) {
  std::string Out;
  for (const auto& [Name, Score] : R.Hits) Out += Name + "=" + std::to_string(Score) + " ";
  return Out;
}

// spamassassin's results by Message-Id.
std::map<std::string, TResult> PeerResults(const std::string& Rules, const std::string& Site, const std::string& Mbox) {
  std::map<std::string, TResult> Out;
  std::stringstream In(Peer({"run", Rules, Site, Mbox}));
  std::string Line;
  while (std::getline(In, Line)) {
    std::vector<std::string> F;
    std::stringstream L(Line);
    std::string Part;
    while (std::getline(L, Part, '\t')) F.push_back(Part);
    F.resize(3);
    Out[F[0]] = ParseResult(F[1], F[2]);
  }
  return Out;
}

class SpamAssassinPeerTest : public test::SpamAssassinProcessFixture {
 protected:
  void SetUp() override {
    SpamAssassinProcessFixture::SetUp();
    std::filesystem::create_directories(FSite);
    std::filesystem::create_directories(FMessages);
  }
  void CopyRules(const std::string& Name) {
    for (const auto& E :
         std::filesystem::directory_iterator(test::DataPath("server/antispam/SpamAssassinProcessRules/" + Name)))
      std::filesystem::copy_file(E.path(), RulesDir() + E.path().filename().string(),
                                 std::filesystem::copy_options::overwrite_existing);
    test::CommandResult Lint = test::RunCommand("spamassassin --lint -p /dev/null -C " + test::ShellQuote(RulesDir()) +
                                                " --siteconfigpath=" + test::ShellQuote(FSite) + " 2>&1");
    EXPECT_EQ(Lint.ExitCode, 0) << Lint.Output;
    LoadSpamAssassinRules(RulesDir(), false, false);
    SpamAssassinSettings().MaxScore = 1000;
  }
  // Our result for a message file (checked with Apply on the file).
  static TResult Ours(const std::string& File, const TSAProcessParams& Params) {
    CheckSpamAssassin(File, Params, true);
    return ParseResult(GetFileHeader(File, "X-Spam-Tests:"), GetFileHeader(File, "X-Spam-Hits:"));
  }

  std::string FSite = FServer.Root() + "/site";
  std::string FMessages = FServer.Root() + "/messages/";
};

TEST_F(SpamAssassinPeerTest, GeneratedMessagesScoreAlike) {
  CopyRules("compare");
  std::stringstream List(Peer({"gen", FMessages, "200", "1"}));
  const std::map<std::string, TResult> Theirs = PeerResults(RulesDir(), FSite, FMessages + "all.mbox");
  ASSERT_EQ(Theirs.size(), 200u);
  std::string Line;
  int Count = 0;
  std::map<std::string, int> RulesHit;
  while (std::getline(List, Line)) {
    std::stringstream L(Line);
    std::string Name;
    TSAProcessParams Params;
    L >> Name >> Params.HtmlParts >> Params.TextParts;
    const std::string File = FMessages + Name;
    const std::string Id = GetFileHeader(File, "Message-Id:");
    SCOPED_TRACE(Name + " " + Id);
    ASSERT_EQ(Theirs.count(Id), 1u);
    const TResult& T = Theirs.at(Id);
    const TResult O = Ours(File, Params);
    EXPECT_EQ(Show(O), Show(T)) << test::ReadFileBytes(File);
    EXPECT_NEAR(O.Total, T.Total, 0.051);
    for (const auto& [Rule, Score] : O.Hits) ++RulesHit[Rule];
    ++Count;
  }
  EXPECT_EQ(Count, 200);
  // Every scored rule of the folder met a message that it hits.
  EXPECT_EQ(RulesHit.size(), 28u);
}


// One known difference: a message (LF line ends) and the rule whose score
// each side gives it (-1: no hit).
struct DiffCase {
  const char* Name;
  std::string Text;
  const char* Rule;
  double Ours;
  double Theirs;
};

TEST_F(SpamAssassinPeerTest, KnownDifferencesStayAsPinned) {
  CopyRules("differences");
  const std::string Head = "From: joe@example.test\nTo: ann@example.test\nDate: Tue, 5 Mar 2024 12:00:00 +0000\n";
  const std::vector<DiffCase> Cases = {
      // Metas see only the metas before them.
      {"meta_later", Head + "Subject: s\n\ndifftoken\n", "D_META_EARLY", -1, 0.5},
      // A header rule reads the first occurrence; the peer all of them.
      {"two_received", "Received: from a by mx.test\nReceived: from b.second.test by a\n" + Head + "Subject: s\n\nb\n",
       "D_RCVD_SECOND", -1, 0.5},
      {"neg_missing", Head + "Subject: s\n\nb\n", "D_NEG_MISSING", -1, 0.5},
      // The peer matches body rules paragraph by paragraph.
      {"anchored", Head + "Subject: s\n\nfirst paragraph\n\nanchored line\n", "D_ANCHORED", -1, 0.5},
      {"t_rule", Head + "Subject: s\n\ntscoretoken\n", "T_NOSCORE", 1, 0.01},
      {"re_caps", Head + "Subject: Re: MEETING NOTES TODAY\n\nb\n", "D_CAPS", -1, 0.5},
      {"to_in_subject", Head + "Subject: news for ann today\n\nb\n", "D_TO_IN_SUBJ", 0.5, -1},
      // The peer compares the Date with the Received date, we with now.
      {"shifted", "Received: from c.test by mx.test; Tue, 5 Mar 2024 02:00:00 +0000\n" + Head +
                      "Subject: s\n\nb\n",
       "D_SHIFTED", -1, 0.5},
      {"mimeheader", Head + "Subject: s\nContent-Type: text/plain\n\nb\n", "D_MIMEHDR", -1, 0.5},
      {"phrase_line_break", Head + "Subject: s\n\nbuy cheap\npills now\n", "D_PHRASE", -1, 0.5},
      {"phrase_blanks", Head + "Subject: s\n\nbuy cheap    pills now\n", "D_PHRASE", -1, 0.5},
      {"html_br_case", Head + "Subject: s\nContent-Type: text/html\n\n<p>a<Br>b</p>\n", "D_HTML_BR", -1, 0.5},
      {"html_comment", Head + "Subject: s\nContent-Type: text/html\n\n<p>a <!-- <i>x</i> --> b</p>\n", "D_HTML_I", 0.5,
       -1},
      // The line end between two HTML paragraphs separates their words on
      // both sides.
      {"html_paragraph_lines", Head + "Subject: s\nContent-Type: text/html\n\n<p>first</p>\n<p>secondword</p>\n",
       "D_HTML_WORD", 0.5, 0.5},
      {"nul", Head + "Subject: s\n\nharmless" + std::string(1, '\0') + " nulspamtoken\n", "D_AFTER_NUL", 0.5, 0.5},
      // HTML of an attached message counts on both sides, HTML written into a
      // text attachment on neither.
      {"html_in_rfc822",
       Head + "Subject: s\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"B\"\n\n--B\n"
              "Content-Type: text/plain\n\nplain\n--B\nContent-Type: message/rfc822\n\nSubject: inner\n"
              "Content-Type: text/html\n\n<p><b>bold</b></p>\n--B--\n",
       "D_HTML_B", 0.5, 0.5},
      {"html_in_text_attachment",
       Head + "Subject: s\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"B\"\n\n--B\n"
              "Content-Type: text/plain\n\nplain\n--B\nContent-Type: text/plain\n"
              "Content-Disposition: attachment; filename=\"a.txt\"\n\n<p><b>bold</b></p>\n--B--\n",
       "D_HTML_B", -1, -1},
      {"uri_exe", Head + "Subject: s\n\nsee http://a.test/setup.exe and http://b.test/page\n", "D_URI_EXE", 0.5, 0.5},
  };
  std::string Mbox;
  for (size_t I = 0; I < Cases.size(); ++I) {
    const std::string Id = "<diff" + std::to_string(I) + "@example.test>";
    Mbox += "From cmp@example.test Tue Mar  5 12:00:00 2024\nMessage-Id: " + Id + "\n" + Cases[I].Text + "\n";
  }
  test::WriteFileBytes(FMessages + "diff.mbox", Mbox);
  const std::map<std::string, TResult> Theirs = PeerResults(RulesDir(), FSite, FMessages + "diff.mbox");
  for (size_t I = 0; I < Cases.size(); ++I) {
    const DiffCase& C = Cases[I];
    SCOPED_TRACE(C.Name);
    const std::string Id = "<diff" + std::to_string(I) + "@example.test>";
    const std::string File = Message("Message-Id: " + Id + "\n" + C.Text, std::string(C.Name) + ".eml");
    TSAProcessParams Params;
    Params.HtmlParts = C.Text.find("text/html") != std::string::npos ? 1 : 0;
    const TResult O = Ours(File, Params);
    ASSERT_EQ(Theirs.count(Id), 1u);
    const TResult& T = Theirs.at(Id);
    EXPECT_EQ(O.Hits.count(C.Rule) ? O.Hits.at(C.Rule) : -1, C.Ours) << Show(O);
    EXPECT_EQ(T.Hits.count(C.Rule) ? T.Hits.at(C.Rule) : -1, C.Theirs) << Show(T);
  }
  // A client in a trusted network that reaches required_hits scores 0 here;
  // the peer only marks its relays as trusted.
  const std::string Trusted = "Received: from c (c [192.0.2.9])\n        by mx.test\n" + Head + "Subject: s\n\ntrustedtoken\n";
  test::WriteFileBytes(FMessages + "trusted.mbox",
                       "From cmp@example.test Tue Mar  5 12:00:00 2024\nMessage-Id: <t@example.test>\n" + Trusted + "\n");
  const std::map<std::string, TResult> TheirsTrusted = PeerResults(RulesDir(), FSite, FMessages + "trusted.mbox");
  ASSERT_EQ(TheirsTrusted.count("<t@example.test>"), 1u);
  EXPECT_GE(TheirsTrusted.at("<t@example.test>").Total, 9);
  EXPECT_EQ(Ours(Message("Message-Id: <t@example.test>\n" + Trusted, "trusted.eml"), {}).Total, 0);
}

}  // namespace
}  // namespace qz
