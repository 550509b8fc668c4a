// Sender rewriting: every hash and time field against a model of the
// published scheme (srs_model.py, hashlib) over 1000 random addresses on a
// fake clock that passes the 1024-day wrap; Mail::SRS forwarding twice for
// the shared layout; the address forms of other forwarders; the length cap.
#include "server/services/SPFSRSUnit.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "QZTestPaths.h"
#include "platform/rtl/DateUtils.h"
#include "support/FakeTime.h"
#include "support/TestUtil.h"

namespace qz {
namespace {

std::string Forward(const std::string& Secret, const std::string& Address, const std::string& Domain) {
  std::string R;
  SRSForward(Secret, Address, Domain, R);
  return R;
}
std::string Reverse(const std::string& Address, bool Recursive) {
  std::string R;
  SRSReverse(Address, Recursive, R);
  return R;
}
std::string Bare(const std::string& A) { return A.size() > 1 && A[0] == '<' ? A.substr(1, A.size() - 2) : A; }

platform::FILETIME UnixFileTime(int64_t Unix) {
  return platform::kUnixEpochFileTime + static_cast<uint64_t>(Unix) * 10000000ULL;
}

// A random address: local parts with dots, "+", "=" and "-"; domains with "-".
std::string RandomAddress(std::mt19937& Rng) {
  static const std::string LocalChars = "abcdefghijklmnopqrstuvwxyz0123456789._+=-";
  static const std::string DomainChars = "abcdefghijklmnopqrstuvwxyz0123456789-";
  auto Pick = [&](const std::string& From, size_t Min, size_t Max) {
    std::string S;
    const size_t N = Min + Rng() % (Max - Min + 1);
    for (size_t I = 0; I < N; ++I) S += From[Rng() % From.size()];
    return S;
  };
  std::string Local = std::string(1, "abcxyz"[Rng() % 6]) + Pick(LocalChars, 0, 40);
  std::string Domain = "d" + Pick(DomainChars, 0, 20) + "x." + (Rng() % 2 ? "test" : "example");
  return Local + "@" + Domain;
}

TEST(SPFSRSUnitTest, ThousandAddressesMatchTheModelFieldByField) {
  test::FixedTimeZone Zone(-120);  // local = UTC + 2 h
  std::mt19937 Rng(1234);
  std::string Lines;
  for (int I = 0; I < 1000; ++I) {
    // 1000 steps of 97 hours pass the 1024-day wrap about four times; the
    // step puts the clock on both sides of local midnight.
    const int64_t Unix = 1700000000 + static_cast<int64_t>(I) * 97 * 3600 + (I % 7) * 1111;
    test::FakeClock Clock(UnixFileTime(Unix));
    const std::string Secret = I % 5 == 0 ? "" : "s" + std::to_string(I);
    const std::string Address = RandomAddress(Rng);
    const std::string F1 = Forward(Secret, I % 3 == 0 ? "Someone <" + Address + ">" : Address, "fwd1.test");
    const std::string F2 = Forward(Secret, F1, "fwd2.test");
    const std::string F3 = Forward(Secret, F2, "fwd3.test");
    Lines += Secret + "\t" + std::to_string(Unix) + "\t-120\t" + Address + "\t" + F1 + "\t" + F2 + "\t" + F3 + "\t" +
             Reverse(F1, false) + "\t" + Reverse(F2, false) + "\t" + Reverse(F2, true) + "\n";
  }
  const test::CommandResult R = test::RunCommand(
      std::string(test::Python3()) + " " + QZ_SOURCE_DIR + "/tests/server/services/srs_model.py", Lines);
  EXPECT_EQ(R.ExitCode, 0);
  EXPECT_EQ(R.Output, "OK\n");
}

TEST(SPFSRSUnitTest, DayFieldWrapsAfter1024Days) {
  const platform::TDateTime Day = 46000;  // a local date
  EXPECT_EQ(SRSDay(Day), SRSDay(Day + 1024));
  EXPECT_EQ(SRSDay(Day + 1), (SRSDay(Day) + 1) % 1024);
  EXPECT_EQ(SRSDay(Day + 0.99), SRSDay(Day));
  std::string Hash;
  SRSHash("k", 5, "orig.test", "u@fwd.test", Hash);
  EXPECT_EQ(Hash.size(), 40u);
  EXPECT_EQ(Hash, test::RunPython("import hashlib; print(hashlib.sha1(b'k5orig.testu@fwd.testk').hexdigest(), end='')"));
}

TEST(SPFSRSUnitTest, MailSRSForwardingTwiceSharesTheLayout) {
  for (const std::string Separator : {"=", "+", "-"}) {
    SCOPED_TRACE(Separator);
    const test::CommandResult R =
        test::RunCommand("perl " + test::ShellQuote(std::string(QZ_SOURCE_DIR) + "/tests/server/services/srs_perl.pl") +
                         " user.name@orig-site.test " + Separator);
    ASSERT_EQ(R.ExitCode, 0) << R.Output;
    const std::vector<std::string> Theirs = test::NonEmptyLines(R.Output);
    ASSERT_EQ(Theirs.size(), 3u);
    const std::string& TheirSRS0 = Theirs[0];  // SRS0<sep>HHHH=TT=orig-site.test=user.name@fwd1.test
    const std::string& TheirSRS1 = Theirs[1];  // SRS1=HHHH=fwd1.test=<sep>HHHH=TT=orig-site.test=user.name@fwd2.test
    ASSERT_EQ(TheirSRS0.substr(0, 5), "SRS0" + Separator);

    // Their SRS0 and SRS1 read field by field as theirs.
    TSRSAddress Rec;
    ASSERT_TRUE(ParseSRSAddress(TheirSRS0, Rec));
    EXPECT_TRUE(Rec.IsSRS0);
    EXPECT_EQ(Rec.OrigDomain, "orig-site.test");
    EXPECT_EQ(Rec.Local, "user.name");
    EXPECT_EQ(Rec.Domain, "fwd1.test");
    EXPECT_EQ(Rec.SRS0Separator, Separator[0]);
    ASSERT_TRUE(ParseSRSAddress(TheirSRS1, Rec));
    EXPECT_FALSE(Rec.IsSRS0);
    EXPECT_EQ(Rec.FirstHop, "fwd1.test");
    EXPECT_EQ(Rec.Domain, "fwd2.test");
    EXPECT_EQ(Rec.Local, "user.name");

    // Our reversal of their SRS1 is their own reversal; recursively, the sender.
    EXPECT_EQ(Reverse(TheirSRS1, false), "<" + Theirs[2] + ">");
    EXPECT_EQ(Reverse(TheirSRS1, true), "<user.name@orig-site.test>");
    // Forwarding their SRS0 gives the SRS1 they make, but for the hash.
    const std::string Ours = Bare(Forward("x", TheirSRS0, "fwd2.test"));
    EXPECT_EQ(Ours.substr(0, 5), "SRS1=");
    EXPECT_EQ(Ours.find('=', 5), 45u) << Ours;
    EXPECT_EQ(Ours.substr(Ours.find('=', 5)), TheirSRS1.substr(TheirSRS1.find('=', 5)));
    EXPECT_EQ(Reverse(Ours, false), "<" + TheirSRS0 + ">");
  }
}

TEST(SPFSRSUnitTest, RecognisesOnlySRS0AndSRS1Forms) {
  const struct {
    const char* Address;
    bool IsSRS;
  } Cases[] = {
      {"SRS0=h=1=a.test=u@f.test", true},    {"SRS0+h=1=a.test=u@f.test", true},
      {"SRS1-h=f.test==h=1=a.test=u@g", true}, {"Bob <SRS0=h=1=a.test=u@f.test>", true},
      {"srs0=h=1=a.test=u@f.test", false},   {"Srs0=h=1=a.test=u@f.test", false},
      {"SRS2=h=1=a.test=u@f.test", false},   {"SRS0.h=1=a.test=u@f.test", false},
      {"SRS0", false},                       {"SRS0=", true},
      {"user@example.test", false},          {"", false},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Address);
    EXPECT_EQ(IsSRSAddress(C.Address), C.IsSRS);
  }
}

TEST(SPFSRSUnitTest, ReversesTheFormsOtherForwardersWrite) {
  const struct {
    const char* Address;
    bool Recursive;
    const char* Expected;
  } Cases[] = {
      // "+" and "-" after the tag, later fields always "=".
      {"SRS0+HHH=T1=orig.test=user@fwd.test", false, "<user@orig.test>"},
      {"SRS0-HHH=T1=orig.test=user@fwd.test", false, "<user@orig.test>"},
      // a domain with "-" and a local part with "=" and "-"
      {"SRS0-HHH=T1=my-site.test=a=b-c@fwd.test", false, "<a=b-c@my-site.test>"},
      {"<SRS0=HHH=77=orig.test=user@fwd.test>", false, "<user@orig.test>"},
      // SRS1: the first forwarder's separator is kept, the time text as written
      {"SRS1=GGG=first.test=+HHH=AB=orig.test=user@fwd2.test", false, "<SRS0+HHH=AB=orig.test=user@first.test>"},
      {"SRS1=GGG=first.test==HHH=AB=orig.test=user@fwd2.test", false, "<SRS0=HHH=AB=orig.test=user@first.test>"},
      {"SRS1+GGG=first.test=-HHH=AB=orig.test=user@fwd2.test", true, "<user@orig.test>"},
      // plain and malformed addresses come back as they are, bare, in angle brackets
      {"user@orig.test", true, "<user@orig.test>"},
      {"User <user@orig.test>", false, "<user@orig.test>"},
      {"<user@orig.test>", false, "<user@orig.test>"},
      {"SRS0=HHH=12@fwd.test", false, "<SRS0=HHH=12@fwd.test>"},
      {"SRS0=HHH=12=orig.test=@fwd.test", true, "<SRS0=HHH=12=orig.test=@fwd.test>"},
      {"SRS0=HHH=12=orig.test=user", false, "<SRS0=HHH=12=orig.test=user>"},
      {"SRS1=GGG=first.test@fwd.test", false, "<SRS1=GGG=first.test@fwd.test>"},
      {"", false, "<>"},
      {"<>", true, "<>"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Address);
    EXPECT_EQ(Reverse(C.Address, C.Recursive), C.Expected);
  }
}

TEST(SPFSRSUnitTest, ForwardingAnswersInAngleBracketsForEveryInput) {
  test::FakeClock Clock(UnixFileTime(1800000000));
  for (const std::string Address : {"user@orig.test", "User <user@orig.test>", "SRS0=HHH=12@fwd.test",
                                    "SRS1=GGG=first.test@fwd.test", "no-domain", "", "<>"}) {
    SCOPED_TRACE(Address);
    const std::string F = Forward("s", Address, "fwd.test");
    ASSERT_GE(F.size(), 2u);
    EXPECT_EQ(F.front(), '<');
    EXPECT_EQ(F.back(), '>');
    EXPECT_EQ(F.find_first_of("<> ", 1), F.size() - 1) << F;
  }
}

TEST(SPFSRSUnitTest, LongAddressesAreNeverCut) {
  test::FakeClock Clock(UnixFileTime(1800000000));
  // A 70-byte local part goes whole and comes back whole.
  const std::string Local70(70, 'l');
  const std::string F = Forward("s", Local70 + "@orig.test", "fwd.test");
  EXPECT_NE(F.find("=" + Local70 + "@fwd.test>"), std::string::npos) << F;
  EXPECT_EQ(Reverse(F, false), "<" + Local70 + "@orig.test>");
  // An SRS form past 255 characters is not made: the sender stays.
  const std::string Long = std::string(200, 'u') + "@orig.test";
  EXPECT_EQ(Forward("s", Long, "fwd.test"), "<" + Long + ">");
  const size_t Fixed = Bare(Forward("s", "v@orig.test", "fwd.test")).size() - 1;  // all but the local part
  const std::string Edge = std::string(255 - Fixed, 'v') + "@orig.test";  // an SRS form of exactly 255
  EXPECT_EQ(Bare(Forward("s", Edge, "fwd.test")).size(), 255u);
  const std::string Over = "w" + Edge;
  EXPECT_EQ(Forward("s", Over, "fwd.test"), "<" + Over + ">");
  EXPECT_EQ(Forward("s", "", "fwd.test"), "<>");
}

}  // namespace
}  // namespace qz
