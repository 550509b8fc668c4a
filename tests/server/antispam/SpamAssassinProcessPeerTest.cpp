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

class SAPeerTest : public test::SpamAssassinProcessFixture {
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

TEST_F(SAPeerTest, GeneratedMessagesScoreAlike) {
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
  EXPECT_EQ(RulesHit.size(), 25u);
}

}  // namespace
}  // namespace qz
