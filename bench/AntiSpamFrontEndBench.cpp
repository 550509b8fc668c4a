// The antispam front end over a folder of queued messages, timed: four
// threads take the messages in turn and run CheckMessageSpam and
// ApplySpamResult on each, inside the server fixture, with the work
// folder's rules and a spam.db learned from its training sets. It is our
// half of bench/antispam_vs_spamd.sh, which prepares the work folder, runs
// spamd over the same messages and compares the two; it can also be run by
// hand on a folder that script left behind (KEEP=1):
//   build-bench/bench/bench_AntiSpamFrontEndBench WORK
// WORK holds:
//   messages/NNN.eml and messages.list (name, HTML parts, text parts, class)
//   train-ham/*.eml, train-spam/*.eml  learned into spam.db before the clock
//   rules/                             the rule files both sides load
// and receives ours.verdicts ("name spam|ham score action", one line per
// message in list order) and ours.rate (messages per second).
//
// Everything the front end reads or writes lies in the fixture's server
// folder, below the system temporary folder; the messages are copied there
// before each round (the action step rewrites the Subject of spam). The
// rules and spam.db are loaded by a warm-up check before the first round,
// as spamd loads its rules and Bayes store before it answers; no learning
// happens during the rounds, so every round sees the same store.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/ServerConfigUnit.h"
#include "server/antispam/BayesianUnit.h"
#include "server/antispam/frontend/AntiSpamUnit.h"
#include "server/core/AntiSpamSettingsUnit.h"
#include "server/core/SMTPUnit.h"
#include "server/rules/ContentFilterUnit.h"
#include "testsupport/ServerFixture.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int Threads = 4;
constexpr int Rounds = 3;

struct TItem {
  std::string Name;
  std::string Label;  // "ham" or "spam", as generated
  std::string Copy;   // the queued copy in the fixture's folder
  bool IsSpam = false;
  int32_t Score = 0;
  uint16_t Action = 0;
  bool Delivered = false;
};

// The training messages of Dir (every *.eml), learned into Store as one class.
int LearnFolder(qz::TDBWordList& Store, const fs::path& Dir, bool IsSpam) {
  int Count = 0;
  if (!fs::is_directory(Dir)) return 0;
  std::vector<fs::path> Files;
  for (const auto& Entry : fs::directory_iterator(Dir))
    if (Entry.path().extension() == ".eml") Files.push_back(Entry.path());
  std::sort(Files.begin(), Files.end());
  for (const fs::path& File : Files)
    if (Store.LearnFile(File.string(), IsSpam, false)) ++Count;
  return Count;
}

// The store as the token file the front end loads (header line: token
// lines, ham messages, spam messages, two free fields; then token, last
// day, ham count, spam count).
bool SaveStore(qz::TDBWordList& Store, const std::string& FileName) {
  std::ostringstream Body;
  int32_t Lines = 0;
  for (qz::platform::TObject* O = Store.Tokens.First(); O != nullptr; O = Store.Tokens.Next()) {
    auto* R = static_cast<qz::TWordRecord*>(O);
    Body << R->Word << '\t' << R->LastDay << '\t' << R->HamCount << '\t' << R->SpamCount << "\r\n";
    ++Lines;
  }
  std::ofstream Out(FileName, std::ios::binary | std::ios::trunc);
  Out << Lines << '\t' << Store.HamMessages << '\t' << Store.SpamMessages << "\t0\t0\r\n" << Body.str();
  return static_cast<bool>(Out);
}

// One queued message through both steps, as a queue thread runs them.
void CheckOne(TItem& Item, int Index) {
  qz::TSMTPConnection Conn;
  Conn.FileName = Item.Copy;
  Conn.MailFrom = "<bounce@remote.test>";
  Conn.HeloName = "mail.remote.test";
  Conn.RemoteIP = "192.0.2.10";
  Conn.Recipients = "ann@example.test";
  Conn.RecipientCount = 1;
  Conn.SessionID = "B" + std::to_string(Index);
  std::error_code Ignored;
  Conn.Size = static_cast<int32_t>(fs::file_size(Item.Copy, Ignored));
  qz::TContentFilterRecord* Rec = nullptr;
  qz::CheckMessageSpam(Conn, Rec);
  delete Rec;
  uint8_t ChallengeSent = 0;
  Item.Delivered = qz::ApplySpamResult(Conn, ChallengeSent) && !Conn.Deleted;
  Item.IsSpam = Conn.IsSpam;
  Item.Score = Conn.SpamScore;
  Item.Action = Conn.SpamAction;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s WORK\n", argv[0]);
    return 2;
  }
  const fs::path Work = fs::absolute(argv[1]);
  std::vector<TItem> Items;
  {
    std::ifstream List(Work / "messages.list");
    for (std::string Line; std::getline(List, Line);) {
      std::istringstream F(Line);
      TItem I;
      int Html = 0, Text = 0;
      if (F >> I.Name >> Html >> Text >> I.Label) Items.push_back(I);
    }
  }
  if (Items.empty() || !fs::is_directory(Work / "rules")) {
    std::fprintf(stderr, "%s holds no messages.list or no rules/\n", Work.c_str());
    return 2;
  }

  qz::test::TServerLayout Layout;
  Layout.Domains = {{"example.test", {}}};
  Layout.Config = [](qz::TServerConfig& C) {
    C.HostName = "mx.example.test";
    C.AntiSpamLogMode = 1;  // a log line for every checked message, as spamd logs each
  };
  qz::test::TServerFixture Server(Layout);
  qz::TAntiSpamSettings& S = qz::AntiSpamSettings();
  if (S.AntiSpamFolder.empty()) S.AntiSpamFolder = Server.ServerDir() + "antispam/";
  fs::create_directories(S.AntiSpamFolder);
  S.RulesFolder = (Work / "rules").string() + "/";
  S.LiveEnabled = false;     // no network: the Live service is not asked
  S.WhitelistCheck = false;  // no challenge store in this folder
  S.NoAutoLearn = true;      // the store stays as learned, as spamd's does

  {
    qz::TDBWordList Store;
    const int Ham = LearnFolder(Store, Work / "train-ham", false);
    const int Spam = LearnFolder(Store, Work / "train-spam", true);
    if (!SaveStore(Store, S.AntiSpamFolder + "spam.db")) {
      std::fprintf(stderr, "cannot write spam.db\n");
      return 1;
    }
    std::printf("spam.db: %d ham and %d spam messages learned, %d tokens\n", Ham, Spam, Store.Tokens.Count());
  }

  const std::string Queue = Server.TempDir() + "queue/";
  fs::create_directories(Queue);
  for (TItem& I : Items) I.Copy = Queue + I.Name;
  auto CopyAll = [&] {
    for (const TItem& I : Items)
      fs::copy_file(Work / "messages" / I.Name, I.Copy, fs::copy_options::overwrite_existing);
  };

  // Warm-up: the rules and spam.db load on the first check.
  {
    TItem Warm = Items.front();
    Warm.Copy = Queue + "warmup.eml";
    fs::copy_file(Work / "messages" / Warm.Name, Warm.Copy, fs::copy_options::overwrite_existing);
    CheckOne(Warm, -1);
    fs::remove(Warm.Copy);
  }

  double Best = 1e9;
  std::vector<TItem> First;
  int Unstable = 0;  // messages whose verdict changed between rounds
  for (int Round = 0; Round < Rounds; ++Round) {
    CopyAll();
    std::atomic<size_t> Next{0};
    auto Worker = [&] {
      for (size_t I; (I = Next.fetch_add(1)) < Items.size();) CheckOne(Items[I], static_cast<int>(I));
    };
    const auto T0 = Clock::now();
    std::vector<std::thread> Pool;
    for (int T = 0; T < Threads; ++T) Pool.emplace_back(Worker);
    for (std::thread& T : Pool) T.join();
    Best = std::min(Best, std::chrono::duration<double>(Clock::now() - T0).count());
    if (Round == 0) {
      First = Items;
    } else {
      for (size_t I = 0; I < Items.size(); ++I)
        if (Items[I].IsSpam != First[I].IsSpam || Items[I].Score != First[I].Score) ++Unstable;
    }
  }

  int Spam = 0, Labelled = 0;
  {
    std::ofstream Out(Work / "ours.verdicts", std::ios::trunc);
    char Score[32];
    for (const TItem& I : First) {
      std::snprintf(Score, sizeof Score, "%.2f", I.Score / 100.0);
      Out << I.Name << ' ' << (I.IsSpam ? "spam" : "ham") << ' ' << Score << ' ' << I.Action << '\n';
      Spam += I.IsSpam;
      Labelled += (I.IsSpam ? "spam" : "ham") == I.Label;
    }
  }
  const double Rate = static_cast<double>(Items.size()) / Best;
  std::ofstream(Work / "ours.rate", std::ios::trunc) << Rate << '\n';
  std::printf("ours: %zu messages, best of %d rounds %.3f s, %.1f messages/s (%d threads)\n", Items.size(), Rounds,
              Best, Rate, Threads);
  std::printf("ours: %d spam, %d ham; %d of %zu as generated; %d changed between rounds\n", Spam,
              static_cast<int>(Items.size()) - Spam, Labelled, Items.size(), Unstable);
  if (std::none_of(First.begin(), First.end(), [](const TItem& I) { return I.Score != 0 || I.IsSpam; }))
    std::printf("ours: no message got a score: is the front end built in?\n");
  return Unstable == 0 ? 0 : 1;
}
