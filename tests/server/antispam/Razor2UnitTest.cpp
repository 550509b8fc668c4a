#include "server/antispam/Razor2Unit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <random>
#include <sstream>

#include "base/DigestUnit.h"
#include "support/NetPeers.h"
#include "support/FakeTime.h"
#include "support/TestUtil.h"

namespace qz {
namespace {

// ---- the razor Perl modules as oracle ------------------------------------------------

// Runs a Perl script over Razor2's modules with Input on stdin; its output lines.
std::vector<std::string> PerlLines(const std::string& Script, const std::string& Input) {
  test::TempDir Dir;
  test::WriteFileBytes(Dir.File("oracle.pl"), Script);
  test::CommandResult R = test::RunCommand("perl " + test::ShellQuote(Dir.File("oracle.pl")), Input);
  EXPECT_EQ(R.ExitCode, 0) << R.Output;
  std::vector<std::string> Lines;
  std::istringstream In(R.Output);
  for (std::string L; std::getline(In, L);) Lines.push_back(L);
  return Lines;
}

// Razor2::String::hextobase64 of each hex text.
std::vector<std::string> PerlHexToBase64(const std::vector<std::string>& Hexes) {
  std::string Input;
  for (const std::string& H : Hexes) Input += H + "\n";
  return PerlLines(
      "use Razor2::String;\n"
      "while (my $h = <STDIN>) { chomp $h; print Razor2::String::hextobase64($h), \"\\n\"; }\n",
      Input);
}

struct TEphemeralCase {
  int32_t Seed;
  int32_t Separator;
  std::string Text;
};

// The Base64 text of Razor2::Signature::Ephemeral's digest for each case
// ("error" where it fails).
std::vector<std::string> PerlEphemeral(const std::vector<TEphemeralCase>& Cases) {
  std::string Input;
  for (const TEphemeralCase& C : Cases)
    Input += std::to_string(C.Seed) + " " + std::to_string(C.Separator) + " " + test::Hex(C.Text) + "\n";
  return PerlLines(
      "use Razor2::Signature::Ephemeral; use Razor2::String;\n"
      "while (my $l = <STDIN>) { chomp $l; my ($seed, $sep, $hex) = split / /, $l, 3;\n"
      "  my $e = Razor2::Signature::Ephemeral->new(seed => $seed, separator => $sep);\n"
      "  my $h = eval { $e->hexdigest(pack('H*', $hex // '')) };\n"
      "  print defined $h ? Razor2::String::hextobase64($h) : 'error', \"\\n\"; }\n",
      Input);
}

std::string RandomHex(std::mt19937& Gen, size_t Digits) {
  static const char Hex[] = "0123456789abcdef";
  std::string S;
  for (size_t I = 0; I < Digits; ++I) S += Hex[Gen() % 16];
  return S;
}

TEST(Razor2Base64, MatchesTheReferenceForOneToFortyDigits) {
  std::mt19937 Gen(7);
  std::vector<std::string> Hexes = {"abc", "000", "fff", "0", "f", "a9993e364706816aba3e25717850c26c9cd0d89d"};
  for (size_t Digits = 1; Digits <= 40; ++Digits)
    for (int K = 0; K < 5; ++K) Hexes.push_back(RandomHex(Gen, Digits));
  const std::vector<std::string> Expected = PerlHexToBase64(Hexes);
  ASSERT_EQ(Expected.size(), Hexes.size());
  for (size_t I = 0; I < Hexes.size(); ++I) {
    SCOPED_TRACE(Hexes[I]);
    EXPECT_EQ(HexToRazorBase64(Hexes[I]), Expected[I]);
    EXPECT_EQ(HexToRazorBase64(Hexes[I]).size(), (Hexes[I].size() + 2) / 3 * 2);
  }
  EXPECT_EQ(HexToRazorBase64("abc").size(), 2u);
  EXPECT_EQ(HexToRazorBase64(SHA1String("x", true)).size(), 28u);
}

// Lines of up to eleven words; none is just "0".
std::string RandomText(std::mt19937& Gen, int Lines, char Separator) {
  static const char* Words[] = {"razor", "spam", "the", "quick", "brown", "fox", "ham", "0", "jumps", "over",
                                "lazy", "dog", "http://example.com/x", "\xe4\xf6\xfc", "a", "zz"};
  std::string T;
  for (int L = 0; L < Lines; ++L) {
    const int W = static_cast<int>(Gen() % 12);
    std::string Line;
    for (int I = 0; I < W; ++I) Line += std::string(I ? " " : "") + Words[Gen() % 16];
    if (Line == "0") Line = "00";
    T += Line;
    if (L + 1 < Lines) T += Separator;
  }
  return T;
}

std::string Numbered(int From, int To, const std::string& Sep) {
  std::string T;
  for (int I = From; I <= To; ++I) T += "line " + std::to_string(I) + " of a message that is long enough" + Sep;
  return T;
}

// A text whose first section ends on a line boundary (seed 6053), and one
// with empty lines inside a section (seed 9017).
const char* const BoundaryText =
    "gamma beta delta gamma epsilon alpha delta\ntheta gamma epsilon theta alpha\neta\nzeta\n"
    "alpha alpha gamma eta\neta eta theta theta theta alpha delta eta\neta alpha\ndelta alpha gamma\n"
    "alpha gamma gamma alpha eta alpha delta alpha\nepsilon theta theta theta\neta delta\n"
    "alpha delta delta eta alpha delta epsilon theta\ndelta eta eta theta\nzeta delta zeta theta zeta gamma\n"
    "zeta gamma epsilon beta\ndelta alpha epsilon alpha zeta eta gamma zeta\n"
    "gamma theta epsilon beta zeta beta gamma\nzeta theta epsilon gamma zeta delta epsilon\nalpha alpha zeta\n"
    "beta theta delta alpha\ntheta\nalpha epsilon gamma beta epsilon alpha\neta\nalpha epsilon zeta delta beta\n"
    "theta\nbeta eta gamma\ngamma epsilon\ndelta gamma delta\neta epsilon beta eta\n";
const char* const EmptyLineText =
    "alpha\neta theta gamma eta\ntheta beta eta epsilon theta\ngamma epsilon epsilon gamma\n"
    "alpha eta epsilon gamma epsilon zeta delta\ndelta delta zeta epsilon beta zeta alpha epsilon\n"
    "beta epsilon epsilon alpha gamma delta\ndelta theta epsilon zeta\ndelta epsilon theta\nzeta\n\n"
    "epsilon zeta gamma delta gamma eta zeta\ndelta\n\ngamma theta eta epsilon zeta zeta beta\ndelta delta\n"
    "delta gamma epsilon alpha alpha eta epsilon theta\ndelta beta beta beta epsilon\n"
    "delta beta gamma alpha zeta beta\ntheta zeta\nalpha alpha gamma\ntheta beta\n"
    "delta alpha eta zeta zeta eta zeta zeta\nalpha\neta gamma\n\neta\nzeta eta delta theta beta\n"
    "epsilon theta theta beta delta beta epsilon\nzeta theta epsilon gamma beta gamma eta\n";

std::string Joined(char Sep) {
  std::string T;
  for (int I = 1; I < 40; ++I) T += (I > 1 ? std::string(1, Sep) : "") + "line " + std::to_string(I) +
                                    " of the message, long enough to count.";
  return T;
}

// Lines of blanks and tabs only: both sections are blanks.
std::string BlankLines() {
  std::string T;
  for (int I = 0; I < 40; ++I) T += std::string(60 + I % 7, ' ') + (I % 3 ? "\t" : "") + "\n";
  return T;
}

// Every table text and 200 random ones sign as the reference signs them.
TEST(Razor2Ephemeral, MatchesTheReferenceOnTableAndRandomTexts) {
  std::vector<TEphemeralCase> Cases = {
      {7542, 10, ""},
      {7542, 10, "short"},
      {7542, 10, "short\n"},
      {1, 10, "x\ny\nz"},
      {7542, 10, Numbered(1, 40, "\n")},
      {7542, 10, Numbered(1, 40, "\n") + "\n\n\n"},  // ends in empty lines
      {7542, 10, Numbered(1, 3, "\n")},
      {12345, 32, Numbered(1, 50, " ")},
      {1, 10, Numbered(1, 200, "\n")},
      {2147483647, 10, Numbered(1, 60, "\n")},
      {99, 59, Numbered(1, 30, ";")},  // separator-ended
      {7542, 10, Numbered(1, 10, "\n") + "0\n0\n" + Numbered(11, 30, "\n")},
      {7542, 10, "0\n" + Numbered(1, 30, "\n0\n") + "0"},
      {7542, 10, std::string(500, 'a')},
      {7542, 10, std::string(500, '\n') + "x"},
      {7542, 10, "x" + std::string(500, '\n')},
      {555, 10, Numbered(1, 20, "\n") + "0"},
      {0, 10, Numbered(1, 40, "\n")},  // seed 0
      {6053, 10, BoundaryText},
      {9017, 10, EmptyLineText},
      {7542, 10, Numbered(1, 10, "\n") + "\n\n0\n\n" + Numbered(11, 30, "\n\n")},
      {7542, 10, BlankLines()},
      {7542, 10, "0\n" + BlankLines() + "0"},
  };
  std::mt19937 Gen(42);
  for (int K = 0; K < 200; ++K) {
    const int Lines = 1 + static_cast<int>(Gen() % 80);
    Cases.push_back({static_cast<int32_t>(1 + Gen() % 100000), 10, RandomText(Gen, Lines, '\n')});
  }
  const std::vector<std::string> Reference = PerlEphemeral(Cases);
  ASSERT_EQ(Reference.size(), Cases.size());
  for (size_t I = 0; I < Cases.size(); ++I) {
    SCOPED_TRACE(testing::Message() << "case " << I << " seed " << Cases[I].Seed << " hex " << test::Hex(Cases[I].Text));
    EXPECT_EQ(EphemeralSignature(Cases[I].Seed, Cases[I].Separator, Cases[I].Text), Reference[I]);
  }
}

// Pinned values, ours and the reference's. Separators are taken literally
// here, where the reference reads them as a regular expression.
TEST(Razor2Ephemeral, PinnedRowsAgainstTheReference) {
  struct TRow {
    const char* What;
    TEphemeralCase Case;
    const char* Ours;
    const char* Reference;  // "error" when the reference fails on the input
  };
  const TRow Rows[] = {
      {"seed 0 signs as seed 42", {0, 10, Numbered(1, 40, "\n")}, "BC-ds42YYEnTg47Zer5ww2LLOFkA",
       "BC-ds42YYEnTg47Zer5ww2LLOFkA"},
      {"a section end at a line boundary ends on the next line", {6053, 10, BoundaryText},
       "uwrfh-TzTLDv8iz-JOkm8Jp7nUkA", "uwrfh-TzTLDv8iz-JOkm8Jp7nUkA"},
      {"an empty line in a section is passed over", {9017, 10, EmptyLineText}, "fDwSKmMkf4OxsgzRKWeK0Y_qengA",
       "fDwSKmMkf4OxsgzRKWeK0Y_qengA"},
      {"separator .", {7542, '.', Joined('.')}, "uyiyMNE-5tYn6uIif11dhXu6SckA", "l6qrRjohmfg-4rTXEiGmNH2Su9kA"},
      {"separator |", {7542, '|', Joined('|')}, "IH2OIbxRJURvnBVam1ryR7m2ltgA", "eoJ7Y0O0n-68P0PxRi0C3wC-CL0A"},
      {"separator ^", {7542, '^', Joined('^')}, "IH2OIbxRJURvnBVam1ryR7m2ltgA", "eFgyoSXyVWG6bUwBBPVNbIC1O0sA"},
      {"separator $", {7542, '$', Joined('$')}, "IH2OIbxRJURvnBVam1ryR7m2ltgA", "V8AlaB-qSrQNGEfaCjL_fnMOPIoA"},
      {"separator *", {7542, '*', Joined('*')}, "IH2OIbxRJURvnBVam1ryR7m2ltgA", "error"},
  };
  for (const TRow& Row : Rows) {
    SCOPED_TRACE(Row.What);
    EXPECT_EQ(EphemeralSignature(Row.Case.Seed, Row.Case.Separator, Row.Case.Text), Row.Ours);
    EXPECT_EQ(PerlEphemeral({Row.Case}).at(0), Row.Reference);
  }
}

// ---- framing and parsing ---------------------------------------------------------

TEST(Razor2Framing, PiecesAreWholeAtTheirEndAndWithinTheirLimits) {
  struct TCase {
    const char* What;
    std::string Input;
    bool SingleLine;
    int32_t State;
    std::string Text;
  };
  const std::string Mib(Razor2MaxReply - 5, 'x');
  const TCase Cases[] = {
      {"greeting", " ep4=1-10 \r\n", true, 1, "ep4=1-10"},
      {"greeting without LF", "ep4=1-10", true, 0, "ep4=1-10"},
      {"LF at the last byte of 4 KiB", std::string(4095, 'g') + "\n", true, 1, std::string(4095, 'g')},
      {"LF past 4 KiB", std::string(4096, 'g') + "\n", true, -1, ""},
      {"reply", "-p=1\r\n.\r\n", false, 1, "p=1\r\n"},
      {"framing only", "\r\n.\r\n", false, 1, "\n"},
      {"not ended", "-p=1\r\n", false, 0, "-p=1\r\n"},
      {"one MiB", Mib + "\r\n.\r\n", false, 1, Mib.substr(1) + "\r\n"},
      {"past one MiB", Mib + "x\r\n.\r\n", false, -1, ""},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.What);
    std::string Text;
    EXPECT_EQ(Razor2TakePiece(Text, C.Input, C.SingleLine), C.State);
    EXPECT_EQ(Text, C.Text);
  }
}

TEST(Razor2Framing, CheckReplyLinesAnswerCheckLinesInOrder) {
  struct TCase {
    const char* What;
    std::string Reply;
    int32_t Spam0, Confidence0, Spam1, Confidence1;
  };
  const TCase Cases[] = {
      {"one line each", "p=1&cf=10\r\np=2&cf=20\r\n", 1, 10, 2, 20},
      {"zero verdicts leave the results", "p=0&cf=99\r\np=&cf=99\r\n", 0, 0, 0, 0},
      {"an empty line drops out, so the next answers it", "\r\n\r\np=5&cf=7\r\n", 5, 7, 0, 0},
      {"blanks around lines", "  p=1&cf=3 \r\n\tp=4&cf=6\r\n", 1, 3, 4, 6},
      {"lines past the checks", "p=0\r\np=0\r\np=9&cf=9\r\n", 0, 0, 0, 0},
      {"a number is read up to its first other character", "p=12x&cf=3y\r\n", 12, 3, 0, 0},
      {"a verdict that reads as 0 is none", "p=00&cf=99\r\np=0x0&cf=98\r\n", 0, 0, 0, 0},
      {"a verdict after a 00 line", "p=00&cf=99\r\np=1&cf=2\r\n", 0, 0, 1, 2},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.What);
    TRazor2_Results Result;
    Razor2ParseCheckReply(C.Reply, {0, 1}, Result);
    EXPECT_EQ(Result[0].Spam, C.Spam0);
    EXPECT_EQ(Result[0].Confidence, C.Confidence0);
    EXPECT_EQ(Result[1].Spam, C.Spam1);
    EXPECT_EQ(Result[1].Confidence, C.Confidence1);
  }
}

// ---- the network ---------------------------------------------------------------------

// A JSON string of bytes (each byte one code point, as the peer reads them back).
std::string Json(const std::string& S) {
  std::string J = "\"";
  for (unsigned char C : S) {
    if (C == '"' || C == '\\') {
      J += '\\';
      J += static_cast<char>(C);
    } else if (C < 0x20 || C >= 0x7F) {
      char Buf[8];
      std::snprintf(Buf, sizeof Buf, "\\u%04x", C);
      J += Buf;
    } else {
      J += static_cast<char>(C);
    }
  }
  return J + "\"";
}

struct TAnswer {
  std::string Data;
  std::string Mode = "whole";
};

// One server of the peer: its greeting (nullptr: none) and its answers in order.
std::string Server(const char* Greeting, const std::vector<TAnswer>& Answers) {
  std::string J = "{\"greeting\": " + (Greeting ? Json(Greeting) : std::string("null")) + ", \"replies\": [";
  for (size_t I = 0; I < Answers.size(); ++I)
    J += (I ? ", " : "") + std::string("{\"data\": ") + Json(Answers[I].Data) + ", \"mode\": " +
         Json(Answers[I].Mode) + "}";
  return J + "]}";
}

const char* const CatalogGreeting = "sn=C&srl=3&ep4=7542-10&a=s";
// A discovery server listing Hosts (127.0.0.2 is catalogue 0).
std::string Discovery(const std::vector<std::string>& Hosts) {
  std::string List = "-sc=1\r\n";
  for (const std::string& H : Hosts) List += H + "\r\n";
  return Server("sn=D&srl=1&a=s", {{List + ".\r\n"}, {"-\r\n.\r\n"}});
}

std::string Config(const std::string& DiscoveryServer, const std::vector<std::string>& Catalogs) {
  std::string J = "{\"discovery\": " + DiscoveryServer + ", \"catalogs\": [";
  for (size_t I = 0; I < Catalogs.size(); ++I) J += (I ? ", " : "") + Catalogs[I];
  return J + "]}";
}

// razor_peer.py with a configuration.
class RazorPeer : public test::PeerProcess {
 public:
  explicit RazorPeer(const std::string& Config)
      : PeerProcess({test::Python3(), test::DataPath("server/antispam/razor_peer.py"), Config}) {
    const std::string Line = WaitFor("port ");
    EXPECT_FALSE(Line.empty()) << "razor peer did not start: " << Seen();
    FPort = Line.empty() ? 0 : static_cast<uint16_t>(std::atoi(Line.c_str() + 5));
  }
  uint16_t Port() const { return FPort; }
  // Everything the peer logged before now: its log up to a marker asked for now.
  std::string Log() {
    Write("b\n");
    WaitFor("idle");
    return Seen();
  }
  // The requests Name received, in order.
  std::vector<std::string> Requests(const std::string& Name) {
    std::vector<std::string> R;
    std::istringstream In(Log());
    const std::string Prefix = "req " + Name + " ";
    for (std::string L; std::getline(In, L);)
      if (L.rfind(Prefix, 0) == 0) R.push_back(test::Unhex(L.substr(Prefix.size())));
    return R;
  }
  int Count(const std::string& Line) {
    std::istringstream In(Log());
    int N = 0;
    for (std::string L; std::getline(In, L);) N += L == Line;
    return N;
  }

 private:
  uint16_t FPort = 0;
};

// Picks of the catalogue server, in order; the last repeats.
std::vector<uint32_t> Picks;
size_t PickIndex = 0;
uint32_t ScriptedPick(uint32_t) {
  const uint32_t V = Picks.empty() ? 0 : Picks[std::min(PickIndex, Picks.size() - 1)];
  ++PickIndex;
  return V;
}

class Razor2PeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitSocketsUnit();
    FOldHost = Razor2DiscoveryHost;
    FOldPort = Razor2Port;
    Picks.clear();
    PickIndex = 0;
  }
  void TearDown() override {
    Peer.reset();
    Razor2DiscoveryHost = FOldHost;
    Razor2Port = FOldPort;
    SetRazor2Random(nullptr);
    DoneSocketsUnit();
  }
  void Start(const std::string& Cfg) {
    Peer = std::make_unique<RazorPeer>(Cfg);
    Razor2DiscoveryHost = "127.0.0.1";
    Razor2Port = Peer->Port();
    ASSERT_TRUE(Razor2Init(Session));
  }
  std::string Message(const std::string& Text) {
    const std::string Name = Dir.File("msg" + std::to_string(++FCount) + ".eml");
    test::WriteFileBytes(Name, Text);
    return Name;
  }

  test::FakeClock Clock{test::SystemTime(2025, 1, 2, 3, 4, 5)};
  test::TempDir Dir;
  TRazor2_Session Session;
  std::unique_ptr<RazorPeer> Peer;

 private:
  std::string FOldHost;
  uint16_t FOldPort = 0;
  int FCount = 0;
};

const std::string PlainMessage =
    "From: a@example.org\r\nSubject: hi\r\nContent-Type: text/plain\r\n\r\n" + Numbered(1, 12, "\r\n");
// The text the signature of PlainMessage is taken over: LF lines, no final LF.
std::string PlainSignText() {
  std::string T = Numbered(1, 12, "\n");
  T.pop_back();
  return T;
}

TEST_F(Razor2PeerTest, DiscoversListsQueriesAndChecksATextMessage) {
  Start(Config(Discovery({"127.0.0.2"}), {Server(CatalogGreeting, {{"-p=1&cf=80\r\n.\r\n"}})}));
  TRazor2_Results Result;
  ASSERT_TRUE(Razor2Check(Session, Message(PlainMessage), Result));
  EXPECT_EQ(Result[0].Spam, 1);
  EXPECT_EQ(Result[0].Confidence, 80);
  EXPECT_EQ(Result[1].Spam, 0);
  EXPECT_EQ(Peer->Requests("disc"), (std::vector<std::string>{"-a=g&pm=csl\r\n.\r\n", "-a=q\r\n.\r\n"}));
  const std::string Sig = PerlEphemeral({{7542, 10, PlainSignText()}}).at(0);
  EXPECT_EQ(Peer->Requests("cat0"), (std::vector<std::string>{"-a=c&e=4&s=" + Sig + "\r\n.\r\n"}));
  ASSERT_EQ(Session.Catalogs.size(), 1u);
  EXPECT_EQ(Session.Catalogs[0].Host, "127.0.0.2");
  EXPECT_EQ(Session.Catalogs[0].Seed, 7542);
  EXPECT_EQ(Session.Catalogs[0].Separator, 10);

  // The connection stays: a second check sends on it without a new greeting.
  ASSERT_TRUE(Razor2Check(Session, Message(PlainMessage), Result));
  EXPECT_EQ(Peer->Count("accept cat0"), 1);
  EXPECT_EQ(Peer->Count("accept disc"), 1);
  EXPECT_EQ(Peer->Requests("cat0").size(), 2u);
}

// The engine-8 signature of a link of Domain in a body of BodyLength bytes, by Perl.
std::string PerlWhiplash(const std::string& Domain, size_t BodyLength) {
  return PerlLines("use Digest::SHA qw(sha1_hex); use Razor2::String;\n"
                   "my ($d, $n) = split / /, <STDIN>; chomp $n;\n"
                   "print Razor2::String::hextobase64(substr(sha1_hex($d), 0, 12) . substr(sha1_hex(int($n / 100) * "
                   "100), 0, 4)), \"\\n\";\n",
                   Domain + " " + std::to_string(BodyLength) + "\n")
      .at(0);
}

// The check lines of a request, without its framing.
std::vector<std::string> CheckLines(const std::string& Request) {
  std::vector<std::string> Lines;
  EXPECT_EQ(Request.substr(0, 1), "-");
  EXPECT_GE(Request.size(), 6u);
  if (Request.size() < 6) return Lines;
  std::istringstream In(Request.substr(1, Request.size() - 4));
  for (std::string L; std::getline(In, L);) {
    EXPECT_EQ(L.back(), '\r');
    L.pop_back();
    Lines.push_back(L);
  }
  return Lines;
}

TEST_F(Razor2PeerTest, HtmlOnlySendsOneEphemeralLineAndOneWhiplashLinePerLink) {
  Start(Config(Discovery({"127.0.0.2"}), {Server(CatalogGreeting, {{"-p=0\r\np=0\r\np=3&cf=12\r\n.\r\n"}})}));
  const std::string Html =
      "<html><body><p>Hello &amp; welcome</p>\r\n"
      "<a href=\"http://www.Example.com/a\">one</a> <a href=\"https://shop.example.co.uk/b\">two</a>\r\n"
      "</body></html>\r\n";
  TRazor2_Results Result;
  ASSERT_TRUE(Razor2Check(Session, Message("Subject: h\r\nContent-Type: text/html\r\n\r\n" + Html), Result));
  const std::vector<std::string> Requests = Peer->Requests("cat0");
  ASSERT_EQ(Requests.size(), 1u);
  const size_t BodyLength = Html.size() - 3;  // LF line ends
  EXPECT_EQ(CheckLines(Requests[0]),
            (std::vector<std::string>{
                "a=c&e=4&s=" + PerlEphemeral({{7542, 10, "Hello & welcome\none two"}}).at(0),
                "a=c&e=8&s=" + PerlWhiplash("example.co.uk", BodyLength),  // https links come first
                "a=c&e=8&s=" + PerlWhiplash("example.com", BodyLength),
            }));
  // Reply line i answers check line i: the third line is engine 8's.
  EXPECT_EQ(Result[0].Spam, 0);
  EXPECT_EQ(Result[1].Spam, 3);
  EXPECT_EQ(Result[1].Confidence, 12);
}

TEST_F(Razor2PeerTest, TextHtmlAndImagePartsAreCheckedInThatOrder) {
  Start(Config(Discovery({"127.0.0.2"}),
               {Server(CatalogGreeting, {{"-p=1&cf=5\r\np=2&cf=40\r\np=1&cf=30\r\np=0\r\np=7&cf=9\r\n.\r\n"}})}));
  const std::string Text = "see http://spam.example.net/offer now\r\n" + Numbered(1, 8, "\r\n");
  const std::string Message =
      "Subject: m\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
      "--b1\r\nContent-Type: text/plain\r\n\r\n" +
      Text +
      "--b1\r\nContent-Type: text/html\r\n\r\n<p>Visit <a href=\"http://www.other.org/\">us</a></p>\r\n"
      "--b1\r\nContent-Type: image/png\r\nContent-Transfer-Encoding: base64\r\n\r\niVBORw0KGgoAAAANSUhEUg==\r\n"
      "--b1--\r\n";
  TRazor2_Results Result;
  ASSERT_TRUE(Razor2Check(Session, this->Message(Message), Result));
  const std::vector<std::string> Requests = Peer->Requests("cat0");
  ASSERT_EQ(Requests.size(), 1u);
  const std::vector<std::string> Lines = CheckLines(Requests[0]);
  ASSERT_EQ(Lines.size(), 5u);
  std::string Engines;
  for (const std::string& L : Lines) Engines += L.substr(0, 10) + " ";
  EXPECT_EQ(Engines, "a=c&e=4&s= a=c&e=8&s= a=c&e=4&s= a=c&e=8&s= a=c&e=4&s= ");
  // A text part of a multipart message loses its final LF before CR LF
  // become LF: its last CR stays.
  std::string Lf;
  for (int I = 1; I <= 8; ++I) Lf += (I > 1 ? "\n" : "") + std::string("line ") + std::to_string(I) +
                                     " of a message that is long enough";
  Lf = "see http://spam.example.net/offer now\n" + Lf + "\r";
  EXPECT_EQ(Lines[0], "a=c&e=4&s=" + PerlEphemeral({{7542, 10, Lf}}).at(0));
  EXPECT_EQ(Lines[1], "a=c&e=8&s=" + PerlWhiplash("example.net", Lf.size()));
  EXPECT_EQ(Result[0].Spam, 7);  // the last non-zero verdict
  EXPECT_EQ(Result[0].Confidence, 30);  // the largest confidence
  EXPECT_EQ(Result[1].Spam, 2);
  EXPECT_EQ(Result[1].Confidence, 40);
}

TEST_F(Razor2PeerTest, ReplyInOneByteSegmentsIsReadWhole) {
  Start(Config(Discovery({"127.0.0.2"}), {Server(CatalogGreeting, {{"-p=1&cf=77\r\n.\r\n", "bytes"}})}));
  TRazor2_Results Result;
  ASSERT_TRUE(Razor2Check(Session, Message(PlainMessage), Result));
  EXPECT_EQ(Result[0].Spam, 1);
  EXPECT_EQ(Result[0].Confidence, 77);
}

// The peer logs "req" only after the client took the time it waits from, so
// moving the clock on that line is never too early.
TEST_F(Razor2PeerTest, ReplyAByteEveryTenSecondsEndsAtFifteen) {
  Start(Config(Discovery({"127.0.0.2"}), {Server(CatalogGreeting, {{"-p=1&cf=77\r\n.\r\n", "step"}})}));
  TRazor2_Results Result;
  const std::string File = Message(PlainMessage);
  auto Done = std::async(std::launch::async, [&] { return Razor2Check(Session, File, Result); });
  int Closed = 0, Bytes = 0;
  while (Closed < 2) {
    bool Ok = false;
    const std::string Line = Peer->ReadLine(&Ok);
    ASSERT_TRUE(Ok) << Peer->Seen();
    if (Line == "step cat0") Peer->Write("b\n");
    if (Line == "byte cat0") {
      ++Bytes;
      platform::AdvanceFakeClock(10000);
      Peer->Write("b\n");
    }
    if (Line == "closed cat0") ++Closed;
  }
  EXPECT_FALSE(Done.get());
  EXPECT_EQ(Result[0].Spam, 0);
  // Every byte came within 10 s of the one before, so no single wait ran
  // out: the limit counts from the request.
  EXPECT_GE(Bytes, 2);
  EXPECT_EQ(Peer->Requests("cat0").size(), 2u) << "the lost connection is checked once more";
}

TEST_F(Razor2PeerTest, SilentServerFailsFifteenSecondsAfterEachRequest) {
  Start(Config(Discovery({"127.0.0.2"}), {Server(CatalogGreeting, {{"", "silent"}})}));
  TRazor2_Results Result;
  const std::string File = Message(PlainMessage);
  auto Done = std::async(std::launch::async, [&] { return Razor2Check(Session, File, Result); });
  for (int Run = 0; Run < 2; ++Run) {
    ASSERT_FALSE(Peer->WaitFor("req cat0").empty());
    platform::AdvanceFakeClock(Razor2ReplyTimeout);
  }
  EXPECT_FALSE(Done.get());
  EXPECT_EQ(Peer->Count("accept cat0"), 2);
}

TEST_F(Razor2PeerTest, EndlessAndShortRepliesFail) {
  struct TCase {
    const char* Name;
    TAnswer Answer;
  };
  const TCase Cases[] = {
      {"endless", {"p=1&cf=1\r\n", "endless"}},
      {"no framing", {"-p=1&cf=90\r\n", "close"}},
      {"shorter than framing", {"\r\n", "close"}},
      {"closed at once", {"", "drop"}},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    Start(Config(Discovery({"127.0.0.2"}), {Server(CatalogGreeting, {C.Answer})}));
    TRazor2_Results Result;
    EXPECT_FALSE(Razor2Check(Session, Message(PlainMessage), Result));
    EXPECT_EQ(Result[0].Spam, 0);
    EXPECT_EQ(Result[0].Confidence, 0);
    EXPECT_EQ(Peer->Requests("cat0").size(), 2u) << "one retry on a new connection";
  }
}

TEST_F(Razor2PeerTest, DroppedConnectionIsCheckedOnceMore) {
  Start(Config(Discovery({"127.0.0.2"}),
               {Server(CatalogGreeting, {{"", "drop"}, {"-p=4&cf=60\r\n.\r\n"}})}));
  TRazor2_Results Result;
  ASSERT_TRUE(Razor2Check(Session, Message(PlainMessage), Result));
  EXPECT_EQ(Result[0].Spam, 4);
  EXPECT_EQ(Result[0].Confidence, 60);
  EXPECT_EQ(Peer->Count("accept cat0"), 2);
}

// Checks from several threads share the session; its socket lock keeps each
// request and its reply together.
TEST_F(Razor2PeerTest, ChecksFromSeveralThreadsTakeTurns) {
  Start(Config(Discovery({"127.0.0.2"}), {Server(CatalogGreeting, {{"-p=1&cf=80\r\n.\r\n", "bytes"}})}));
  const std::string File = Message(PlainMessage);
  std::atomic<int> Answered{0};
  std::vector<std::thread> Threads;
  for (int T = 0; T < 4; ++T)
    Threads.emplace_back([&] {
      for (int K = 0; K < 3; ++K) {
        TRazor2_Results Result;
        if (Razor2Check(Session, File, Result) && Result[0].Spam == 1 && Result[0].Confidence == 80) ++Answered;
      }
    });
  for (std::thread& T : Threads) T.join();
  EXPECT_EQ(Answered.load(), 12);
  EXPECT_EQ(Peer->Count("accept cat0"), 1);
  EXPECT_EQ(Peer->Count("accept disc"), 1);
}

TEST_F(Razor2PeerTest, ThreeFailedConnectsEmptyTheListAndDiscoveryWaitsTenMinutes) {
  for (const char* Greeting : {"", "sn=C&srl=3&a=s"}) {  // nobody listens; no "ep4"
    SCOPED_TRACE(Greeting);
    Start(Config(Discovery({"127.0.0.2"}), {*Greeting ? Server(Greeting, {}) : "null"}));
    TRazor2_Results Result;
    EXPECT_FALSE(Razor2Check(Session, Message(PlainMessage), Result));
    EXPECT_TRUE(Session.Catalogs.empty());
    if (*Greeting) {
      EXPECT_EQ(Peer->Count("accept cat0"), 3);
    }
    platform::AdvanceFakeClock(9 * 60 * 1000);
    EXPECT_FALSE(Razor2Check(Session, Message(PlainMessage), Result));
    EXPECT_EQ(Peer->Count("accept disc"), 1);
    platform::AdvanceFakeClock(61 * 1000);
    EXPECT_FALSE(Razor2Check(Session, Message(PlainMessage), Result));
    EXPECT_EQ(Peer->Count("accept disc"), 2);
  }
}

TEST_F(Razor2PeerTest, EachOfThreeServersIsPickedByTheRandomSource) {
  const std::string Cat = Server(CatalogGreeting, {{"-p=1\r\n.\r\n"}});
  SetRazor2Random(ScriptedPick);
  for (uint32_t Pick : {2u, 0u, 1u}) {
    SCOPED_TRACE(Pick);
    Picks = {Pick};
    Start(Config(Discovery({"127.0.0.2", "127.0.0.3", "127.0.0.4"}), {Cat, Cat, Cat}));
    TRazor2_Results Result;
    ASSERT_TRUE(Razor2Check(Session, Message(PlainMessage), Result));
    EXPECT_EQ(Session.Current, static_cast<int32_t>(Pick));
    for (uint32_t I = 0; I < 3; ++I)
      EXPECT_EQ(Peer->Count("accept cat" + std::to_string(I)), I == Pick ? 1 : 0);
  }
  // The default source: every server about a third of the time.
  SetRazor2Random(nullptr);
  Start(Config(Discovery({"127.0.0.2", "127.0.0.3", "127.0.0.4"}), {Cat, Cat, Cat}));
  Razor2Discover(Session, Razor2DiscoveryHost);
  ASSERT_EQ(Session.Catalogs.size(), 3u);
  int Seen[3] = {0, 0, 0};
  for (int I = 0; I < 150; ++I) {
    ASSERT_TRUE(Razor2ConnectCatalog(Session));
    ++Seen[Session.Current];
  }
  for (int N : Seen) EXPECT_GE(N, 20);
}

TEST_F(Razor2PeerTest, GreetingsWithoutAUsableSeedAndSeparatorFail) {
  struct TCase {
    std::string Greeting;
    bool Ok;
    int32_t Seed, Separator;
  };
  const std::vector<TCase> Cases = {
      {"ep4=7542-10", true, 7542, 10},
      {"a=1&ep4=0-255&b=2", true, 0, 255},
      {"ep4=2147483647-1", true, 2147483647, 1},
      {"ep4=7542-0", false, 0, 0},
      {"ep4=7542-256", false, 0, 0},
      {"ep4=abc-10", false, 0, 0},
      {"ep4=7542-x", false, 0, 0},
      {"ep4=7542", false, 0, 0},
      {"ep4=-10", false, 0, 0},
      {"ep4=+5-10", false, 0, 0},
      {"ep4=2147483648-10", false, 0, 0},
      {"ep4=", false, 0, 0},
      {"xep4=7542-10", false, 0, 0},
      {std::string(5000, 'x') + "&ep4=7542-10", false, 0, 0},  // past 4 KiB
  };
  std::vector<std::string> Servers;
  for (const TCase& C : Cases) Servers.push_back(Server(C.Greeting.c_str(), {}));
  Start(Config("null", Servers));
  SetRazor2Random(ScriptedPick);
  for (size_t I = 0; I < Cases.size(); ++I) {
    SCOPED_TRACE(Cases[I].Greeting.substr(0, 40));
    Session.Catalogs.assign(Cases.size(), TRazor2_Catalog{});
    for (size_t K = 0; K < Cases.size(); ++K) Session.Catalogs[K].Host = "127.0.0." + std::to_string(2 + K);
    Picks = {static_cast<uint32_t>(I)};
    EXPECT_EQ(Razor2ConnectCatalog(Session), Cases[I].Ok);
    EXPECT_EQ(Session.Socket->Connected, Cases[I].Ok);
    EXPECT_EQ(Session.Catalogs[I].Seed, Cases[I].Seed);
    EXPECT_EQ(Session.Catalogs[I].Separator, Cases[I].Separator);
    Session.Socket->Close();
  }
}

TEST_F(Razor2PeerTest, DiscoveryKeepsTheFirstThirtyTwoHostNames) {
  std::vector<std::string> Hosts = {"ab",         "bad host",   "a_b.example",  "-",         "..",
                                    "x..y",       "-o.example", "-razor",       "-127.0.0.2", "a.-b.example"};
  for (int I = 0; I < 40; ++I) Hosts.push_back("c" + std::to_string(I) + ".razor.example");
  Start(Config(Discovery(Hosts), {}));
  Razor2Discover(Session, Razor2DiscoveryHost);
  ASSERT_EQ(Session.Catalogs.size(), Razor2MaxCatalogs);
  EXPECT_EQ(Session.Catalogs.front().Host, "c0.razor.example");
  EXPECT_EQ(Session.Catalogs.back().Host, "c31.razor.example");
  EXPECT_NE(Session.DiscoveredAt, 0);
}

TEST(Razor2Whiplash, OneSignaturePerLinkAndAtMostThirtyTwo) {
  std::string Body;
  EXPECT_TRUE(WhiplashSignatures("no links here").empty());
  for (int I = 0; I < 1000; ++I) Body += "http://host" + std::to_string(I) + ".example" + std::to_string(I) + ".com/\n";
  const TStringArray Sigs = WhiplashSignatures(Body);
  ASSERT_EQ(Sigs.size(), Razor2MaxWhiplashLines);
  EXPECT_EQ(Sigs[0], PerlWhiplash("example0.com", Body.size()));
  EXPECT_EQ(Sigs[31], PerlWhiplash("example31.com", Body.size()));
}

}  // namespace
}  // namespace qz
