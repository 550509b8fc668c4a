// Named pattern lists: sections of groups.dat, list files, references and
// includes (cycles end), IP entries, substring mode, the line cache (a
// rewrite is seen at once, files that are too large or not regular give no
// lines, eight threads match while the file is replaced), and the hooks the
// base library's address checks call. Wildcard entries are checked against
// Python's fnmatch.fnmatchcase and network entries against ipaddress.
#include "server/rules/PatternUnit.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/AddressCheckUnit.h"
#include "base/GlobalLockUnit.h"
#include "base/ServerConfigUnit.h"
#include "base/ServerRuntimeUnit.h"
#include "base/ServerServicesUnit.h"
#include "base/SocketsUnit.h"
#include "platform/rtl/Classes.h"
#include "support/TestUtil.h"
#include "testsupport/ServerConfigOverride.h"

namespace qz {
namespace {

// A fresh configuration folder as ConfigPath; the cache is emptied after
// each test.
class PatternUnitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FSavedConfigPath = ConfigPath;
    ConfigPath = FDir.Path() + "/";
  }
  void TearDown() override {
    DonePatternUnit();
    ConfigPath = FSavedConfigPath;
  }
  void Write(const std::string& Name, const std::string& Text) { test::WriteFileBytes(Path(Name), Text); }
  std::string Path(const std::string& Name) const { return FDir.File(Name); }
  // Sets the file's modification time to Seconds + Nanos.
  void SetTime(const std::string& Name, time_t Seconds, long Nanos) {
    const struct timespec Times[2] = {{Seconds, Nanos}, {Seconds, Nanos}};
    ASSERT_EQ(utimensat(AT_FDCWD, Path(Name).c_str(), Times, 0), 0);
  }
  static bool Group(const std::string& Value, const std::string& List, const std::string& IP = "") {
    return MatchPatternList(Value, List, IP, false, false, false, false);
  }

  test::TempDir FDir;
  TShortString FSavedConfigPath;
};

TEST(PatternReference, Forms) {
  const struct {
    const char* Text;
    bool Is;
  } Cases[] = {
      {"[friends]", true}, {"[F]", true},     {"[z1]", true},        {"[]", false},   {"[", false},
      {"[1abc]", false},   {"[ab", false},    {"ab]", false},        {"", false},     {" [ab]", false},
      {"[-x]", false},     {"[\xc4x]", false}, {"[a]x]", true},      {"{file}", false},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Text);
    EXPECT_EQ(IsPatternReference(C.Text), C.Is);
  }
}

// The sections, entry kinds and their order, as one groups.dat.
TEST_F(PatternUnitTest, GroupsSectionsAndEntries) {
  Write("groups.dat",
        "[Friends]\n"
        "alice@example.com\n"
        "  example.org   # every address there\n"
        "\n"
        "[Others]\n"
        "bob@example.com\n"
        "\n"
        "[exact]\n"
        "@example.net\n"
        "\n"
        "[domains]\n"
        "*example.info\n"
        "\n"
        "[nets]\n"
        "10.1.*.*\n"
        "\n"
        "[self]\n"
        "[self]\n"
        "[Friends]\n"
        "\n"
        "[a]\n"
        "[b]\n"
        "\n"
        "[b]\n"
        "[a]\n"
        "carol@example.com\n"
        "\n"
        "[x]\n"
        "[y]\n"
        "[y]\n"
        "\n"
        "[y]\n"
        "[x]\n"
        "[x]\n"
        "\n"
        "[inc]\n"
        "{sub/list.txt}\n"
        "{missing.txt}\n"
        "\n"
        "[case]\n"
        "John@Example.COM\n"
        "\n"
        "notaheader\n"
        "[hidden]\n"
        "dave@example.com\n"
        "\n"
        "[stars]\n"
        "ab**\n"
        "a*b*c\n"
        "/* block */ x?z@q.com\n");
  ASSERT_EQ(mkdir(Path("sub").c_str(), 0755), 0);
  Write("sub/list.txt", "erin@example.com\n{" + Path("abs.txt") + "}\n");
  Write("abs.txt", "frank@example.com\n");

  const struct {
    const char* Value;
    const char* List;
    const char* IP;
    bool Match;
  } Cases[] = {
      {"alice@example.com", "[friends]", "", true},   // the list name in any case
      {"ALICE@Example.com", "[FRIENDS]", "", true},   // and the value
      {"x@example.org", "[friends]", "", true},       // a bare domain: every address there
      {"x@sub.example.org", "[friends]", "", false},
      {"example.org", "[friends]", "", true},
      {"bob@example.com", "[friends]", "", false},    // the next section is not searched
      {"bob@example.com", "[others]", "", true},
      {"[others]", "[friends]", "", false},           // a header is not an entry
      {"@example.net", "[exact]", "", true},          // "@" + domain: only that value
      {"x@example.net", "[exact]", "", false},
      {"x@mail.example.info", "[domains]", "", true}, // "*" + domain: the value's domain
      {"x@example.info", "[domains]", "", true},
      {"example.info@x.com", "[domains]", "", false},
      {"x@a.com", "[nets]", "10.1.2.3", true},        // IP entries test the peer IP
      {"x@a.com", "[nets]", "10.2.2.3", false},
      {"10.1.2.3", "[nets]", "", true},               // or the value without one
      {"10.1.2.3", "[nets]", "10.2.2.3", false},
      {"alice@example.com", "[self]", "", true},      // itself skipped, Friends searched
      {"nobody@example.com", "[self]", "", false},
      {"carol@example.com", "[a]", "", true},         // a -> b -> a ends
      {"nobody@example.com", "[a]", "", false},
      {"nobody@example.com", "[x]", "", false},       // each list once, not once per path
      {"erin@example.com", "[inc]", "", true},        // include relative to ConfigPath
      {"frank@example.com", "[inc]", "", true},       // and an absolute one inside it
      {"nobody@example.com", "[inc]", "", false},
      {"john@example.com", "[case]", "", true},
      {"dave@example.com", "[hidden]", "", false},    // "[hidden]" does not follow an empty line
      {"dave@example.com", "[notaheader]", "", false},
      {"ab", "[stars]", "", false},                   // "**" needs text left at the end
      {"abx", "[stars]", "", true},
      {"aXbYc", "[stars]", "", true},
      {"xyz@q.com", "[stars]", "", true},
      {"alice@example.com", "[missing]", "", false},
      {"", "[friends]", "", false},
      {"alice@example.com", "", "", false},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(std::string(C.Value) + " in " + C.List + " ip " + C.IP);
    EXPECT_EQ(Group(C.Value, C.List, C.IP), C.Match);
  }
}

TEST_F(PatternUnitTest, ListFilesAndSubstrings) {
  Write("words.txt",
        "viagra\n"
        "\n"
        "Free Money\n"
        "555-1234\n"
        "[more]\n"
        "{dice.txt}\n"
        "// only a comment\n");
  Write("groups.dat", "[more]\ncasino\n{words.txt}\n");
  Write("dice.txt", "roulette\n");
  Write("addr.txt", "[more]\n*@spam.example\n");
  const std::string Words = Path("words.txt");
  const struct {
    const char* Value;
    bool CaseSensitive, WholeWord, Match;
  } Cases[] = {
      {"buy viagra now", false, false, true},
      {"buy cheapviagra now", false, false, true},
      {"buy cheapviagra now", false, true, false},   // whole words only
      {"get free money here", false, false, true},   // the entry is lower-cased
      {"get Free Money here", false, false, false},  // the value is taken as given
      {"get Free Money here", true, false, true},
      {"get free money here", true, false, false},
      {"call 555-1234 today", false, false, true},   // an IP-like entry is a substring too
      // "[name]" and "{file}" are substrings too: no list or file is entered
      {"best casino", false, false, false},
      {"see [more] inside", false, false, true},
      {"see [MORE] inside", false, false, false},
      {"read {dice.txt} first", false, false, true},
      {"play roulette", false, false, false},
      {"nothing here", false, false, false},
      {"only a comment", false, false, false},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Value);
    EXPECT_EQ(MatchPatternList(C.Value, Words, "", true, true, C.CaseSensitive, C.WholeWord), C.Match);
  }
  // Outside substring mode a list file is a list of patterns.
  EXPECT_TRUE(MatchPatternList("x@spam.example", Path("addr.txt"), "", true, false, false, false));
  EXPECT_TRUE(MatchPatternList("casino", Path("addr.txt"), "", true, false, false, false));
  EXPECT_FALSE(MatchPatternList("viagra now", Path("addr.txt"), "", true, false, false, false));
  EXPECT_FALSE(MatchPatternList("x", Path("nofile.txt"), "", true, false, false, false));
}

// Wildcard entries against fnmatch.fnmatchcase (every "[" written "[[]",
// bytes, both sides lower-cased, the value reduced to its domain when the
// entry has no "@"), one section per entry.
TEST_F(PatternUnitTest, WildcardsAgreeWithFnmatch) {
  std::mt19937 Rng(4711);
  auto Random = [&](const std::string& Alphabet, size_t MaxLen) {
    std::string S;
    const size_t Len = Rng() % (MaxLen + 1);
    for (size_t I = 0; I < Len; ++I) S += Alphabet[Rng() % Alphabet.size()];
    return S;
  };
  std::vector<std::pair<std::string, std::string>> Cases;
  std::string Groups, Input;
  while (Cases.size() < 1500) {
    const std::string Entry = Random("aAb.@**?[]", 6);
    const std::string Value = Random("aAb.@[]", 7);
    if (Entry.empty() || Entry.find("**") != std::string::npos || IsIPPattern(Entry) ||
        IsPatternReference(Entry) || Value.empty())
      continue;
    Groups += "[s" + std::to_string(Cases.size()) + "]\n" + Entry + "\n\n";
    Input += test::Hex(Entry) + " " + test::Hex(Value) + "\n";
    Cases.emplace_back(Entry, Value);
  }
  Write("groups.dat", Groups);
  const std::string Out = test::RunPython(
      "import sys, fnmatch\n"
      "for line in sys.stdin:\n"
      "  e, v = (bytes.fromhex(x).lower() for x in line.split())\n"
      "  if b'@' not in e and b'@' in v: v = v.split(b'@', 1)[1]\n"
      "  print(1 if fnmatch.fnmatchcase(v, e.replace(b'[', b'[[]')) else 0)\n",
      Input);
  std::istringstream Answers(Out);
  int Matches = 0;
  for (size_t I = 0; I < Cases.size(); ++I) {
    int Expected = -1;
    Answers >> Expected;
    SCOPED_TRACE("entry '" + Cases[I].first + "' value '" + Cases[I].second + "'");
    const bool Ours = Group(Cases[I].second, "[s" + std::to_string(I) + "]");
    EXPECT_EQ(Ours ? 1 : 0, Expected);
    Matches += Ours;
  }
  EXPECT_GT(Matches, 60);  // the cases are not all misses
}

// Network entries with a masked base against ipaddress; the unmasked base
// and octet ranges follow the base library's address rule.
TEST_F(PatternUnitTest, NetworksAgreeWithIpaddress) {
  const std::vector<std::string> Nets = {"10.0.0.0/8", "192.168.4.0/22", "172.16.5.128/25", "203.0.113.7/32",
                                         "2001:db8::/32", "fe80::/10"};
  const std::vector<std::string> IPs = {"10.200.1.1", "11.0.0.1",     "192.168.7.255", "192.168.8.0",
                                        "172.16.5.200", "172.16.5.100", "203.0.113.7",  "203.0.113.8",
                                        "2001:db8:1::5", "2001:db9::1", "fe80::1",      "fec0::1"};
  std::string Groups, Input;
  for (size_t I = 0; I < Nets.size(); ++I) Groups += "[n" + std::to_string(I) + "]\n" + Nets[I] + "\n\n";
  Groups += "[odd]\n192.168.1.10/24\n10.0.0.10-20\n";
  Write("groups.dat", Groups);
  for (const std::string& N : Nets)
    for (const std::string& IP : IPs) Input += N + " " + IP + "\n";
  const std::string Out = test::RunPython(
      "import sys, ipaddress\n"
      "for line in sys.stdin:\n"
      "  n, a = line.split()\n"
      "  a = ipaddress.ip_address(a); n = ipaddress.ip_network(n)\n"
      "  print(1 if a.version == n.version and a in n else 0)\n",
      Input);
  std::istringstream Answers(Out);
  for (size_t N = 0; N < Nets.size(); ++N) {
    for (const std::string& IP : IPs) {
      int Expected = -1;
      Answers >> Expected;
      SCOPED_TRACE(Nets[N] + " " + IP);
      EXPECT_EQ(Group("user@example.com", "[n" + std::to_string(N) + "]", IP) ? 1 : 0, Expected);
    }
  }
  const struct {
    const char* IP;
    bool Match;
  } Odd[] = {{"192.168.1.0", true},  {"192.168.1.255", true}, {"192.168.2.10", false},
             {"10.0.0.10", true},    {"10.0.0.20", true},     {"10.0.0.21", false}, {"10.0.1.15", false}};
  for (const auto& C : Odd) {
    SCOPED_TRACE(C.IP);
    EXPECT_EQ(Group("user@example.com", "[odd]", C.IP), C.Match);
  }
}

// A rewrite is seen at the next lookup, also with the same size and a time
// within the same two seconds; readers keep the item they got.
TEST_F(PatternUnitTest, CacheFollowsTheFile) {
  Write("groups.dat", "[l]\nalice@example.com\n");
  SetTime("groups.dat", 1700000000, 0);
  EXPECT_TRUE(Group("alice@example.com", "[l]"));
  const std::shared_ptr<const TPatternItem> Before = GetPatternItem(Path("groups.dat"));
  EXPECT_EQ(Before, GetPatternItem(Path("groups.dat")));  // served from the cache
  EXPECT_NE(Before->FileDate, 0);

  Write("groups.dat", "[l]\nbobby@example.com\n");  // same size
  SetTime("groups.dat", 1700000000, 1000000);        // one millisecond later
  EXPECT_FALSE(Group("alice@example.com", "[l]"));
  EXPECT_TRUE(Group("bobby@example.com", "[l]"));
  ASSERT_EQ(Before->Lines.size(), 2u);
  EXPECT_EQ(Before->Lines[1], "alice@example.com");

  ASSERT_EQ(unlink(Path("groups.dat").c_str()), 0);
  EXPECT_FALSE(Group("bobby@example.com", "[l]"));
  EXPECT_TRUE(GetPatternItem(Path("groups.dat"))->Lines.empty());
  EXPECT_EQ(GetPatternItem(Path("groups.dat"))->FileDate, 0);
}

TEST_F(PatternUnitTest, OnlyRegularFilesUpToTheLimit) {
  test::TServerConfigOverride Config([&](TServerConfig& C) { C.LogPath = Path("logs") + "/"; });
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0644), 0);
  EXPECT_TRUE(GetPatternItem(Path("fifo"))->Lines.empty());  // returns without a writer
  EXPECT_FALSE(MatchPatternList("x", Path("fifo"), "", true, false, false, false));
  EXPECT_TRUE(GetPatternItem(FDir.Path())->Lines.empty());

  // "hit", then zero bytes up to the size (a last line that trims to nothing).
  for (const int64_t Size : {kMaxPatternFileSize, kMaxPatternFileSize + 1}) {
    SCOPED_TRACE(Size);
    Write("big.txt", "hit\n");
    ASSERT_EQ(truncate(Path("big.txt").c_str(), Size), 0);
    EXPECT_EQ(MatchPatternList("hit", Path("big.txt"), "", true, false, false, false),
              Size <= kMaxPatternFileSize);
  }
  // Each refusal is logged once, to the system service's file.
  std::string Log;
  for (const auto& File : std::filesystem::directory_iterator(Path("logs")))
    Log += test::ReadFileBytes(File.path().string());
  for (const std::string& Name : {Path("fifo"), FDir.Path(), Path("big.txt")}) {
    const std::string Line = "Pattern list " + Name + " not loaded";
    EXPECT_NE(Log.find(Line + ":"), std::string::npos) << Log;
    EXPECT_EQ(Log.find(Line + ":"), Log.rfind(Line + ":")) << Log;
  }
}

// Eight threads match while the list is replaced again and again; each
// answer is one that either version of the file gives.
TEST_F(PatternUnitTest, ThreadsMatchWhileTheFileIsReplaced) {
  InitGlobalLocks(true);
  std::string Version[2];
  for (int V = 0; V < 2; ++V) {
    Version[V] = "[big]\n";
    for (int I = 0; I < 300; ++I) Version[V] += "user" + std::to_string(I) + "@v" + std::to_string(V) + ".example\n";
    Version[V] += "common@example.com\n";
  }
  Write("groups.dat", Version[0]);
  std::atomic<bool> Stop{false};
  std::atomic<int> Wrong{0}, Rounds{0};
  std::vector<std::thread> Readers;
  for (int T = 0; T < 8; ++T) {
    Readers.emplace_back([&] {
      while (!Stop.load()) {
        if (!Group("common@example.com", "[big]")) ++Wrong;
        if (Group("nobody@example.com", "[big]")) ++Wrong;
        ++Rounds;
      }
    });
  }
  for (int I = 0; I < 60; ++I) {
    Write("groups.tmp", Version[I % 2]);
    SetTime("groups.tmp", 1700000000 + I, 0);
    ASSERT_EQ(rename(Path("groups.tmp").c_str(), Path("groups.dat").c_str()), 0);
    // Let the readers run between two replacements.
    const int Seen = Rounds.load();
    while (Rounds.load() < Seen + 8) std::this_thread::yield();
  }
  Stop = true;
  for (std::thread& T : Readers) T.join();
  InitGlobalLocks(false);
  EXPECT_EQ(Wrong.load(), 0);
  EXPECT_TRUE(Group("user7@v1.example", "[big]"));  // the last version written
}

// The address checks of the base library reach the lists through the hooks.
TEST_F(PatternUnitTest, HooksServeTheAddressChecks) {
  Write("groups.dat", "[Friends]\njohn@example.com\n\n[nets]\n10.1.0.0/16\n");
  EXPECT_FALSE(AnyInList("John@Example.com", "[Friends]", true));  // slots empty
  InitPatternUnit();
  EXPECT_TRUE(ServerServicesUnit::IsPatternReference("[x]"));
  EXPECT_TRUE(AnyInList("John@Example.com", "[Friends]", true));
  EXPECT_TRUE(AnyInList("other@example.com;John@Example.com", "a@b.c;[friends]", true));
  EXPECT_FALSE(AnyInList("John@Example.com", "[Friends]", false));
  EXPECT_TRUE(IPInList("10.1.200.3", "192.0.2.1;[nets]", ""));
  EXPECT_FALSE(IPInList("10.2.0.1", "[nets]", ""));
  DonePatternUnit();
  EXPECT_FALSE(ServerServiceHooks().MatchPatternList);
  EXPECT_FALSE(AnyInList("John@Example.com", "[Friends]", true));
}

}  // namespace
}  // namespace qz
