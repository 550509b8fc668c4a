// Rule evaluation against spamassassin in one run: 2,000 generated messages
// (the comparison tests' generator), the comparison tests' rules folder plus
// 300 generated rules (header, body, rawbody, uri and meta). First both
// sides score every message and their hits must be equal; then the timing.
// Theirs: one spamassassin process over an mbox of all the messages, its
// start-up (the same run over a one-message mbox) subtracted. Ours:
// CheckSpamAssassin with Apply on fresh copies of the files, one thread.
// Prints both rates and their ratio. Run by hand from the build folder:
//   build-bench/bench/bench_SpamAssassinBench [SOURCE_TREE [WORK_ROOT]]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/MimeMessageUnit.h"
#include "base/RegEx.h"
#include "server/antispam/SpamAssassinProcessUnit.h"
#include "server/antispam/SpamAssassinUnit.h"

namespace {

constexpr int Count = 2000;
constexpr int GeneratedRules = 300;

using Clock = std::chrono::steady_clock;

std::string Run(const std::string& Command) {
  std::string Out;
  FILE* P = popen(Command.c_str(), "r");
  if (!P) return Out;
  char Buf[65536];
  size_t N;
  while ((N = std::fread(Buf, 1, sizeof Buf, P)) > 0) Out.append(Buf, N);
  pclose(P);
  return Out;
}

std::string Quote(const std::string& S) {
  std::string Out = "'";
  for (char C : S) Out += C == '\'' ? std::string("'\\''") : std::string(1, C);
  return Out + "'";
}

std::string ReadAll(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

void WriteAll(const std::string& Path, const std::string& Data) {
  std::ofstream Out(Path, std::ios::binary | std::ios::trunc);
  Out << Data;
}

// The generated rules: words of the generator's vocabulary in varied places.
// Body rules look for single words without word bounds: spamassassin joins
// the lines of a paragraph and ends HTML paragraphs with a break, while our
// HTML text loses the line ends, so patterns across words or bounds differ.
std::string RuleFile() {
  const char* Words[] = {"alpha", "budget", "coffee", "delta", "eagle", "forest", "garden", "harbor", "island",
                         "jungle", "cheap", "pills", "free", "money", "winner", "offer", "report", "meet"};
  const int N = static_cast<int>(sizeof Words / sizeof Words[0]);
  std::mt19937 R(11);
  auto W = [&] { return std::string(Words[R() % N]); };
  std::ostringstream Out;
  for (int I = 0; I < GeneratedRules; ++I) {
    const std::string Name = "GEN_" + std::to_string(I);
    switch (I % 6) {
      case 0:
        Out << "body " << Name << " /" << W() << "(?:s|es)?/i\n";
        break;
      case 1:
        Out << "header " << Name << " Subject =~ /\\b" << W() << "\\b/i\n";
        break;
      case 2:
        Out << "rawbody " << Name << " /" << W() << "[^a-z\\r\\n]+" << W() << "/\n";
        break;
      case 3:
        Out << "uri " << Name << " /" << W() << "|" << (R() % 2 ? "shop" : "news") << "\\.test\\/" << W() << "/\n";
        break;
      case 4:
        Out << "body " << Name << " /(?:" << W() << "|" << W() << "|" << W() << ")/\n";
        break;
      default:
        Out << "meta " << Name << " (GEN_" << I - 5 << " && !GEN_" << I - 4 << ") || (GEN_" << I - 3 << " + GEN_"
            << I - 2 << " + GEN_" << I - 1 << ") > 1\n";
        break;
    }
    Out << "score " << Name << " " << (1 + R() % 9) / 10.0 << "\n";
  }
  return Out.str();
}

struct TVerdict {
  std::string Tests;
  std::string Hits;
};

// "id \t tests \t hits" lines into a map; tests sorted by name.
std::map<std::string, TVerdict> ReadVerdicts(const std::string& Lines) {
  std::map<std::string, TVerdict> Out;
  std::istringstream In(Lines);
  for (std::string L; std::getline(In, L);) {
    std::istringstream F(L);
    std::string Id, Tests, Hits;
    std::getline(F, Id, '\t');
    std::getline(F, Tests, '\t');
    std::getline(F, Hits, '\t');
    std::map<std::string, double> Sorted;
    std::istringstream T(Tests);
    for (std::string Item; std::getline(T, Item, ',');) {
      size_t Eq = Item.rfind('=');
      if (Eq != std::string::npos) Sorted[Item.substr(0, Eq)] = std::atof(Item.c_str() + Eq + 1);
    }
    std::string Norm;
    char Buf[32];
    for (const auto& [Name, Score] : Sorted) {
      std::snprintf(Buf, sizeof Buf, "%.2f", Score);
      Norm += Name + "=" + Buf + ",";
    }
    std::snprintf(Buf, sizeof Buf, "%.1f", std::atof(Hits.c_str()));
    Out[Id] = TVerdict{Norm, Buf};
  }
  return Out;
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  fs::path Source = argc > 1 ? fs::path(argv[1]) : fs::path(__FILE__).parent_path().parent_path();
  const std::string Helper = (Source / "tests/server/antispam/spamassassin_process_peer.py").string();
  const std::string CompareRules = (Source / "tests/server/antispam/SpamAssassinProcessRules/compare/10_cmp.cf").string();
  if (!fs::exists(Helper) || !fs::exists(CompareRules)) {
    std::fprintf(stderr, "source tree not found; give it as the first argument\n");
    return 2;
  }
  if (!qz::LoadRegExLibrary("")) return 2;
  // The work folder on tmpfs when there is one: both sides read their
  // messages from memory, and ours writes its copies there.
  // A second argument names another folder for it (a disk, where each
  // replacement of a message file costs a flush of the file system).
  std::string Root = argc > 2 ? argv[2] : fs::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
  std::string Template = Root + "/qz-sabench-XXXXXX";
  if (mkdtemp(Template.data()) == nullptr) return 2;
  const std::string Work = Template + "/";
  const std::string Messages = Work + "messages/";
  const std::string Rules = Work + "rules/";
  const std::string Site = Work + "site/";
  const std::string Copies = Work + "copies/";
  for (const std::string& D : {Messages, Rules, Site, Copies}) fs::create_directories(D);
  fs::copy_file(CompareRules, Rules + "10_cmp.cf");
  WriteAll(Rules + "20_generated.cf", RuleFile());

  const std::string Python = "/usr/bin/python3 " + Quote(Helper);
  const std::string List = Run(Python + " gen " + Quote(Messages) + " " + std::to_string(Count) + " 3");
  struct TItem {
    std::string Name;
    qz::TSAProcessParams Params;
  };
  std::vector<TItem> Items;
  {
    std::istringstream In(List);
    for (std::string Name; In >> Name;) {
      TItem I;
      I.Name = Name;
      In >> I.Params.HtmlParts >> I.Params.TextParts;
      Items.push_back(I);
    }
  }
  if (static_cast<int>(Items.size()) != Count) return 1;
  // A one-message mbox for spamassassin's start-up.
  {
    std::string All = ReadAll(Messages + "all.mbox");
    size_t Second = All.find("\nFrom cmp@example.test ", 1);
    WriteAll(Messages + "one.mbox", All.substr(0, Second + 1));
  }
  const std::string Spamassassin = "spamassassin -L -x -t -p /dev/null -C " + Quote(Rules) +
                                   " --siteconfigpath=" + Quote(Site) + " --mbox ";
  // Theirs, timed: the full run and the start-up run, the best of two each.
  double TheirFull = 1e9;
  double TheirStart = 1e9;
  for (int Round = 0; Round < 2; ++Round) {
    auto T0 = Clock::now();
    Run(Spamassassin + Quote(Messages + "one.mbox") + " > " + Quote(Work + "one.out") + " 2>/dev/null");
    auto T1 = Clock::now();
    Run(Spamassassin + Quote(Messages + "all.mbox") + " > " + Quote(Work + "all.out") + " 2>/dev/null");
    auto T2 = Clock::now();
    TheirStart = std::min(TheirStart, std::chrono::duration<double>(T1 - T0).count());
    TheirFull = std::min(TheirFull, std::chrono::duration<double>(T2 - T1).count());
  }
  const std::map<std::string, TVerdict> Theirs = ReadVerdicts(Run(Python + " parse " + Quote(Work + "all.out")));

  // Ours: the same folder; copies made before the clock starts.
  qz::LoadSpamAssassinRules(Rules, false, false);
  qz::SpamAssassinSettings().MaxScore = 1000;
  double OurBest = 1e9;
  int Mismatches = 0;
  for (int Round = 0; Round < 3; ++Round) {
    for (const TItem& I : Items) fs::copy_file(Messages + I.Name, Copies + I.Name, fs::copy_options::overwrite_existing);
    auto T0 = Clock::now();
    for (const TItem& I : Items) qz::CheckSpamAssassin(Copies + I.Name, I.Params, true);
    auto T1 = Clock::now();
    OurBest = std::min(OurBest, std::chrono::duration<double>(T1 - T0).count());
    if (Round == 0) {
      std::string Lines;
      for (const TItem& I : Items) {
        const std::string File = Copies + I.Name;
        Lines += qz::GetFileHeader(File, "Message-Id:") + "\t" + qz::GetFileHeader(File, "X-Spam-Tests:") + "\t" +
                 qz::GetFileHeader(File, "X-Spam-Hits:") + "\n";
      }
      const std::map<std::string, TVerdict> Ours = ReadVerdicts(Lines);
      for (const auto& [Id, V] : Ours) {
        auto It = Theirs.find(Id);
        if (It == Theirs.end() || It->second.Tests != V.Tests || It->second.Hits != V.Hits) {
          if (++Mismatches <= 3) {
            std::printf("differs %s\n  ours:   %s %s\n  theirs: %s %s\n", Id.c_str(), V.Tests.c_str(), V.Hits.c_str(),
                        It == Theirs.end() ? "(none)" : It->second.Tests.c_str(),
                        It == Theirs.end() ? "" : It->second.Hits.c_str());
            for (const qz::TSAFilter& Rule : qz::SpamAssassinRules()) {
              const std::string Item = std::string(Rule.Name) + "=";
              const bool InOurs = V.Tests.find("," + Item) != std::string::npos || V.Tests.rfind(Item, 0) == 0;
              const bool InTheirs = It != Theirs.end() && (It->second.Tests.find("," + Item) != std::string::npos ||
                                                           It->second.Tests.rfind(Item, 0) == 0);
              if (InOurs != InTheirs)
                std::printf("  %s %s: %s\n", InOurs ? "only ours" : "only theirs", Rule.Name.c_str(),
                            Rule.Definition.c_str());
            }
          }
        }
      }
    }
  }
  const double TheirScan = TheirFull - TheirStart;
  const double TheirRate = Count / TheirScan;
  const double OurRate = Count / OurBest;
  std::printf("messages %d, rules %zu, verdicts equal: %d of %d\n", Count, qz::SpamAssassinRules().size(),
              Count - Mismatches, Count);
  std::printf("spamassassin: %.2f s for the mbox, %.2f s start-up, %.1f messages/s\n", TheirFull, TheirStart,
              TheirRate);
  std::printf("ours:         %.3f s, %.1f messages/s (one thread, Apply)\n", OurBest, OurRate);
  std::printf("ratio ours/spamassassin: %.1f\n", OurRate / TheirRate);
  qz::ResetSpamAssassinRules();
  fs::remove_all(Work);
  return Mismatches == 0 ? 0 : 1;
}
