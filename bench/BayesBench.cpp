// The Bayesian filter's per-message work, TokenizeMessageFile and
// SpamProbability, over 2,000 generated messages (short headers, under 1,000
// lines and 1,024 tokens each) against bogofilter classifying the same files
// in streaming bulk mode (-b, file names on its standard input) with a word
// list trained on the same messages; both stores learn every message, half
// as spam. One timed run each (training is not timed); prints both rates in
// messages per second and ours/bogofilter.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "server/antispam/BayesianUnit.h"

namespace {

const int Messages = 2000;

std::string Word(std::mt19937& Random, bool Spam) {
  // Two overlapping vocabularies of 4,000 words, skewed by class.
  std::uniform_int_distribution<int> Pick(0, 3999);
  int N = Pick(Random) + (Spam ? 2000 : 0);
  static const char* Stems[] = {"offer", "meet", "price", "report", "cash", "team", "free", "plan", "deal", "note"};
  return std::string(Stems[N % 10]) + std::to_string(N);
}

std::string MakeMessage(std::mt19937& Random, bool Spam, int Index) {
  std::string M = "From: sender" + std::to_string(Index % 97) + "@example.com\r\nTo: user@example.org\r\n";
  M += "Subject: " + Word(Random, Spam) + " " + Word(Random, Spam) + "\r\n";
  M += "Message-ID: <" + std::to_string(Index) + "@example.com>\r\nContent-Type: text/plain\r\n\r\n";
  int Lines = 10 + static_cast<int>(Random() % 60);
  for (int L = 0; L < Lines; ++L) {
    for (int W = 0; W < 8; ++W) M += Word(Random, Spam) + (W < 7 ? " " : "\r\n");
  }
  return M;
}

double Seconds(std::chrono::steady_clock::time_point Start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
}

}  // namespace

int main() {
  char Template[] = "/tmp/qz-bayesbench-XXXXXX";
  if (mkdtemp(Template) == nullptr) return 1;
  std::string Dir = Template;
  std::filesystem::create_directories(Dir + "/bogo");
  std::mt19937 Random(42);
  std::vector<std::string> Files;
  std::string SpamList, HamList, AllList;
  for (int I = 0; I < Messages; ++I) {
    std::string Name = Dir + "/m" + std::to_string(I) + ".eml";
    std::ofstream(Name, std::ios::binary) << MakeMessage(Random, I % 2 == 0, I);
    Files.push_back(Name);
    (I % 2 == 0 ? SpamList : HamList) += " " + Name;
    AllList += Name + "\n";
  }

  // Training, not timed.
  qz::TDBWordList Store;
  for (int I = 0; I < Messages; ++I) Store.LearnFile(Files[static_cast<size_t>(I)], I % 2 == 0, false);
  std::string Bogo = "bogofilter -d " + Dir + "/bogo";
  if (std::system((Bogo + " -s -B" + SpamList).c_str()) != 0 || std::system((Bogo + " -n -B" + HamList).c_str()) != 0) {
    std::fprintf(stderr, "bogofilter training failed\n");
    return 1;
  }
  std::ofstream(Dir + "/list") << AllList;

  auto Start = std::chrono::steady_clock::now();
  int OursSpam = 0;
  for (const std::string& Name : Files) {
    qz::TWordList* List = nullptr;
    qz::TokenizeMessageFile(Name, List);
    double P = 0;
    qz::SpamProbability(List, &Store, P);
    if (P >= qz::BayesSpamThreshold) ++OursSpam;
    delete List;
  }
  double Ours = Seconds(Start);

  Start = std::chrono::steady_clock::now();
  int Rc = std::system((Bogo + " -t -b < " + Dir + "/list > " + Dir + "/bogo.out").c_str());
  double Theirs = Seconds(Start);
  int TheirsSpam = 0;
  std::ifstream Out(Dir + "/bogo.out");
  for (std::string Line; std::getline(Out, Line);)
    if (Line.rfind("S ", 0) == 0 || Line.find(" S ") != std::string::npos) ++TheirsSpam;
  std::filesystem::remove_all(Dir);
  if (Rc == -1) return 1;

  std::printf("messages: %d (spam by ours %d, by bogofilter %d)\n", Messages, OursSpam, TheirsSpam);
  std::printf("ours:       %.3f s, %.0f messages/s\n", Ours, Messages / Ours);
  std::printf("bogofilter: %.3f s, %.0f messages/s\n", Theirs, Messages / Theirs);
  std::printf("ours/bogofilter messages per second: %.2f\n", Theirs / Ours);
  return 0;
}
