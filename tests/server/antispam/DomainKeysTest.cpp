// Message signatures: canonical text against dkimpy's canonicalisation,
// cross-signing with a reference signer and verifier (dkim_peer.py: dkimpy's
// canonicalisation and RSASSA-PKCS1-v1_5 assembling the same signed text),
// forged and altered messages, and the result codes from key records served
// by dnsmasq on a loopback port in opendkim-genkey's strings.
#include "server/antispam/DomainKeys.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/Base64.h"
#include "base/DNSQueryUnit.h"
#include "base/MimeMessageUnit.h"
#include "server/antispam/DERUnit.h"
#include "server/antispam/DKIMPeer.h"
#include "server/antispam/FGIntRSA.h"
#include "server/antispam/RSAUnit.h"
#include "support/DnsClient.h"
#include "support/DnsmasqPeer.h"
#include "support/FakeTime.h"
#include "support/NetPeers.h"
#include "support/TestUtil.h"

namespace qz {
namespace {

using test::JsonText;

std::string Pem(const std::string& Key) { return test::ReadFileBytes(test::KeyInfo().at(Key + ".pem")); }

// A dnsmasq TXT option with the strings as given (none holds a comma).
std::string TxtOption(const std::string& Name, const std::vector<std::string>& Strings) {
  std::string Option = "--txt-record=" + Name;
  for (const std::string& S : Strings) Option += "," + S;  // dnsmasq keeps quotes given on its command line
  return Option;
}

std::vector<std::string> Chunks(const std::string& Text) {
  std::vector<std::string> Out;
  for (size_t P = 0; P < Text.size(); P += 250) Out.push_back(Text.substr(P, 250));
  return Out;
}

// SubjectPublicKeyInfo (bare Base64) of a modulus and exponent.
std::string PublicKeyText(const std::string& N, const std::string& E) {
  const std::string Alg = DEREncodeItem(DER_SEQUENCE, DEREncodeItem(DER_OID, DEREncodeOID("1.2.840.113549.1.1.1")) +
                                                          DEREncodeItem(DER_NULL, ""));
  const std::string Inner = DEREncodeItem(DER_SEQUENCE, DEREncodeItem(DER_INTEGER, DEREncodeUnsigned(N)) +
                                                            DEREncodeItem(DER_INTEGER, DEREncodeUnsigned(E)));
  return Base64Encode(DEREncodeItem(DER_SEQUENCE, Alg + DEREncodeItem(DER_BIT_STRING, std::string(1, '\0') + Inner)));
}

std::string ModulusOf(const std::string& Key) { return test::Unhex(test::KeyInfo().at(Key + ".fields.N")); }

std::vector<std::string> Records() {
  std::mt19937 Rng(7);
  std::string Big(1024, '\0');
  for (char& C : Big) C = static_cast<char>(Rng());
  Big[0] = '\xC1';
  Big.back() = '\x01';
  const std::string D = "._domainkey.example.test";
  return {"--local=/example.test/",
          TxtOption("k1024" + D, test::RecordStrings("k1024")),
          TxtOption("k2048" + D, test::RecordStrings("k2048")),
          TxtOption("k4096" + D, test::RecordStrings("k4096")),
          TxtOption("e3" + D, {"v=DKIM1; k=rsa; p=" + test::KeyInfo().at("e3.p")}),
          TxtOption("revoked" + D, {"v=DKIM1; k=rsa; p="}),
          TxtOption("boss" + D, {"g=boss; p=" + test::KeyInfo().at("e3.p")}),
          TxtOption("k512" + D, {"p=" + test::KeyInfo().at("k512.p")}),
          TxtOption("k8192" + D, Chunks("p=" + PublicKeyText(Big, std::string("\x01\x00\x01", 3)))),
          TxtOption("e2" + D, Chunks("p=" + PublicKeyText(ModulusOf("k2048"), "\x02"))),
          TxtOption("split" + D, Chunks("v=DKIM1; k=rsa; p=" + test::KeyInfo().at("k2048.p")))};
}

class DomainKeysTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { FServer = new test::DnsmasqPeer(test::FreeLoopbackPort(), Records()); }
  static void TearDownTestSuite() {
    delete FServer;
    FServer = nullptr;
  }
  void SetUp() override {
    FClient.emplace(FServer->Address());
  }
  void TearDown() override {
    FClient.reset();
  }
  std::string Write(const std::string& Name, const std::string& Text) {
    const std::string Path = FRoot.File(Name);
    test::WriteFileBytes(Path, Text);
    return Path;
  }
  // The verification of a file's first signature as the rule engine asks for it.
  static uint8_t Verify(const std::string& Path, bool Dots = false) {
    return DKIMVerify(Path, GetFileHeader(Path, "DKIM-Signature:"), Dots, "");
  }

  static test::DnsmasqPeer* FServer;
  test::TempRoot FRoot;
  std::optional<test::TDnsClientOn> FClient;
};

test::DnsmasqPeer* DomainKeysTest::FServer = nullptr;

const std::string Plain =
    "From: Alice <alice@example.test>\r\n"
    "To: bob@other.test\r\n"
    "Subject:  Hello   world \r\n"
    "Date: Mon, 7 Dec 2026 10:00:00 +0000\r\n"
    "Message-ID: <1@example.test>\r\n"
    "\r\n"
    "Body line 1\r\n"
    "  indented\t tabs  \r\n"
    "\r\n"
    "last\r\n"
    "\r\n"
    "\r\n";

const std::string Folded =
    "Received: from a\r\n"
    "To: first@other.test\r\n"
    "From: \"Alice\"\r\n"
    "\t<alice@mail.example.test>\r\n"
    "Subject: a long\r\n"
    "  folded\tsubject\r\n"
    "To: second@other.test\r\n"
    "\r\n"
    "text\r\n";

const std::string Stuffed =
    "From: alice@example.test\r\n"
    "Subject: dots\r\n"
    "\r\n"
    "..hidden line\r\n"
    "plain\r\n"
    "...\r\n";

const std::string EmptyBody = "From: alice@example.test\r\nSubject: nothing\r\n\r\n\r\n\r\n";

// ---- canonicalisation -----------------------------------------------------------

// Header occurrences (name, value as after the colon) canonicalised here and by dkimpy.
TEST_F(DomainKeysTest, HeaderCanonicalisationEqualsDkimpy) {
  std::vector<std::pair<std::string, std::string>> Pairs = {
      {"Subject", "  Hello   world \r\n"},
      {"Subject", " a\r\n\tfolded\r\n  value\r\n"},
      {"SUBJECT", "\ttab\tseparated\t\r\n"},
      {"X-Empty", "\r\n"},
      {"From", "Alice <a@b.test>\r\n"},
      {"Mixed-Case", "  trailing blanks   \t \r\n"},
  };
  std::mt19937 Rng(11);
  const std::string Alphabet = "abcXYZ09<>@.;=()\"  \t";
  for (int I = 0; I < 40; ++I) {
    std::string V = " ";
    const int Len = static_cast<int>(Rng() % 30);
    for (int J = 0; J < Len; ++J) {
      V += Alphabet[Rng() % Alphabet.size()];
      if (Rng() % 9 == 0) V += "\r\n" + std::string(1, (Rng() % 2) ? ' ' : '\t');
    }
    Pairs.push_back({"X-Random-" + std::to_string(I), V + "\r\n"});
  }
  for (const char* Mode : {"relaxed", "simple"}) {
    std::string Heads;
    for (const auto& P : Pairs)
      Heads += std::string(Heads.empty() ? "" : ", ") + "[" + JsonText(P.first) + ", " + JsonText(P.second) + "]";
    const test::TPeerAnswer A =
        test::DKIMPeer(std::string("{\"cmd\": \"canon\", \"mode\": \"") + Mode + "\", \"headers\": [" + Heads + "]}");
    for (size_t I = 0; I < Pairs.size(); ++I) {
      std::string Ours;
      CanonicalizeLine(std::string(Mode) == "relaxed" ? 0 : 1, Ours, Pairs[I].first + ":" + Pairs[I].second, true);
      EXPECT_EQ(Ours, A.at("headers." + std::to_string(I))) << Mode << " " << I;
    }
  }
}

// Bodies canonicalised inside BuildDKIMText (no signed headers) and by dkimpy;
// an empty body is empty in both modes here, where dkimpy's simple gives CR LF.
TEST_F(DomainKeysTest, BodyCanonicalisationEqualsDkimpy) {
  std::vector<std::string> Bodies = {
      "", "\r\n", "\r\n\r\n\r\n", "line\r\n", "line", "a  b\t\tc  \r\n \r\n\t\r\n", "x\r\n\r\n\r\n\r\n",
      "  lead\r\ntrail \t\r\nmid  dle\r\n", "one\r\n\r\ntwo\r\n\r\n"};
  // Long lines are squeezed sixteen bytes at a time where nothing changes:
  // a double blank, a tab, a blank before a blank and a trailing blank at
  // every offset around those blocks, a run of blanks longer than a block,
  // and random lines of blank-rich text.
  for (const char* Mark : {"  ", "\t", " \t ", " ", " \t  \t   \t    \t     "}) {
    std::string B;
    for (size_t K = 0; K < 40; ++K)
      B += std::string(K, 'x') + Mark + std::string(K % 3 == 0 ? 0 : 20, 'y') + " z w\r\n";
    Bodies.push_back(B);
  }
  std::mt19937 Rng(16);
  for (int I = 0; I < 7; ++I) {
    const int Lines = I < 6 ? 20 : 500;  // the last one runs past the reader's first 4 KiB
    std::string B;
    for (int L = 0; L < Lines; ++L) {
      const size_t Len = Rng() % 90;
      for (size_t J = 0; J < Len; ++J) B += "ab c  \t"[Rng() % 8];
      B += "\r\n";
    }
    Bodies.push_back(B);
  }
  for (const char* Mode : {"relaxed", "simple"}) {
    std::string List;
    for (const std::string& B : Bodies) List += std::string(List.empty() ? "" : ", ") + JsonText(B);
    const test::TPeerAnswer A = test::DKIMPeer(std::string("{\"cmd\": \"canon\", \"mode\": \"") + Mode +
                                               "\", \"headers\": [], \"bodies\": [" + List + "]}");
    for (size_t I = 0; I < Bodies.size(); ++I) {
      const std::string Path = Write("b" + std::to_string(I), "From: a@b.test\r\n\r\n" + Bodies[I]);
      std::string Names, Text;
      ASSERT_TRUE(BuildDKIMText(Path, 0, std::string(Mode) == "relaxed" ? 0 : 1, -1, "", false, Names, Text));
      std::string Expected = A.at("bodies." + std::to_string(I));
      if (Expected == "\r\n") Expected.clear();
      EXPECT_EQ(Text, "\r\n" + Expected) << Mode << " " << I;
    }
  }
}

// Body lines end at LF with or without CR before it; a last line without LF
// keeps a CR it ends with (simple form shows the lines as read).
TEST_F(DomainKeysTest, BodyLinesEndAtLineFeeds) {
  const struct {
    const char* Body;
    const char* Text;
  } Cases[] = {
      {"a\nb\r\nc", "a\r\nb\r\nc\r\n"},
      {"a\r\r\nb\n\n", "a\r\r\nb\r\n"},
      {"a\r\nc\r", "a\r\nc\r\r\n"},
      {"\n\nx", "\r\n\r\nx\r\n"},
  };
  for (const auto& C : Cases) {
    const std::string Path = Write("lf", std::string("From: a@b.test\r\n\r\n") + C.Body);
    std::string Names, Text;
    ASSERT_TRUE(BuildDKIMText(Path, 1, 1, -1, "", false, Names, Text));
    EXPECT_EQ(Text, std::string("\r\n") + C.Text) << C.Body;
  }
}

TEST_F(DomainKeysTest, NofwsByTable) {
  struct Case {
    const char* Line;
    bool Header;
    const char* Out;
  } Cases[] = {
      {"Subject:  Hello   world \r\n", true, "Subject:Helloworld\r\n"},
      {"Subject: a\r\n\tb c\r\n", true, "Subject:abc\r\n"},
      {"X: \t \r\n", true, "X:\r\n"},
      {"  a b\tc  \r\n", false, "abc\r\n"},
      {"\t\r\n", false, "\r\n"},
  };
  for (const Case& C : Cases) {
    std::string Out;
    CanonicalizeLine(2, Out, C.Line, C.Header);
    EXPECT_EQ(Out, C.Out) << C.Line;
  }
}

TEST_F(DomainKeysTest, SignedTextPicksOccurrencesFromTheBottom) {
  const std::string Path = Write("m", Folded);
  std::string Names, Text;
  ASSERT_TRUE(BuildDKIMText(Path, 1, 1, -1, "To:To:To:Subject:Missing:From", false, Names, Text));
  EXPECT_EQ(Names, ":To:To:To:Subject:From");
  EXPECT_EQ(Text,
            "To: second@other.test\r\nTo: first@other.test\r\nSubject: a long\r\n  folded\tsubject\r\n"
            "From: \"Alice\"\r\n\t<alice@mail.example.test>\r\n\r\ntext\r\n");
  // The relaxed Subject with a blank before the colon.
  const std::string Subject = Write("s", "Subject :  two   words \r\n\r\nbody\r\n\r\n\r\n\r\n");
  ASSERT_TRUE(BuildDKIMText(Subject, 0, 0, -1, "subject", false, Names, Text));
  EXPECT_EQ(Text, "subject:two words\r\n\r\nbody\r\n");
  // Body length, dot-stuffing, an unreadable file.
  ASSERT_TRUE(BuildDKIMText(Write("d", Stuffed), 1, 1, 5, "", true, Names, Text));
  EXPECT_EQ(Text, "\r\n.hidd");
  EXPECT_FALSE(BuildDKIMText(Write("d2", Stuffed), 1, 1, 500, "", true, Names, Text));
  EXPECT_FALSE(BuildDKIMText(FRoot.File("missing"), 1, 1, -1, "From", false, Names, Text));
  EXPECT_EQ(Text, "");
}

TEST_F(DomainKeysTest, TagListsAndSignatureValues) {
  EXPECT_EQ(DKIMTagValue("a=rsa-sha1; s=sel ; d= example.test;b=abc", "d"), "example.test");
  EXPECT_EQ(DKIMTagValue("a=rsa-sha1; s=sel ; d= example.test;b=abc", "s"), "sel");
  EXPECT_EQ(DKIMTagValue("a=rsa-sha1; s=sel ; d= example.test;b=abc", "b"), "abc");
  EXPECT_EQ(DKIMTagValue("bh=xyz; h=from:d=x", "b"), "");
  struct Case {
    const char* In;
    const char* Out;
  } Cases[] = {
      {"DKIM-Signature: a=x; b=SIG; d=y\r\n", "DKIM-Signature: a=x; b=; d=y"},
      {"DKIM-Signature: a=x; h=a;\r\n   b=SIG\r\n\r\n", "DKIM-Signature: a=x; h=a;\r\n   b="},
      {"DKIM-Signature: bh=K; b=SIG", "DKIM-Signature: bh=K; b="},
      {"DKIM-Signature: a=x", "DKIM-Signature: a=x"},
  };
  for (const Case& C : Cases) {
    std::string H = C.In;
    StripSignatureValue(H);
    EXPECT_EQ(H, C.Out);
  }
}

// ---- signing ------------------------------------------------------------------------

TEST_F(DomainKeysTest, SignedCopyCarriesTheHeaderAndTheClock) {
  test::FakeClock Clock(test::SystemTime(2026, 12, 7, 10, 0, 0));
  const std::string Path = Write("m.tmp", Plain);
  std::string Out;
  DKIMSign(Path, "k1024", "example.test", Pem("k1024"), 1, 0, -1, "", false, Out);
  ASSERT_EQ(Out, Path + ".tmp");
  const std::string Signed = test::ReadFileBytes(Out);
  const std::string Head = "DKIM-Signature: a=rsa-sha256; t=1796637600; x=1797242400; s=k1024; d=example.test; "
                           "c=relaxed/relaxed; q=dns; h=From:Subject:Date:Message-ID:To;\r\n   b=";
  EXPECT_EQ(Signed.substr(0, Head.size()), Head);
  EXPECT_EQ(Signed.substr(Signed.find("\r\n", Head.size()) + 2), Plain);
  EXPECT_EQ(Verify(Out), dkimValid);
  // The signature header handed in by the caller instead of read from the file.
  std::string Line = Signed.substr(0, Signed.find("\r\n", Head.size()) + 2);
  StripSignatureValue(Line);
  const std::string Tags = GetFileHeader(Out, "DKIM-Signature:");
  EXPECT_EQ(DKIMVerify(Out, Tags, false, Line), dkimValid);
  EXPECT_EQ(DKIMVerify(Out, Tags, false, Line + " "), dkimValid);  // relaxed: trailing blanks do not count
  Line.replace(Line.find("q=dns"), 5, "q=DNS");
  EXPECT_EQ(DKIMVerify(Out, Tags, false, Line), dkimBadSignature);
  // A bare Base64 key signs too.
  std::string Body;
  ASSERT_TRUE(ExtractPEMBody(Pem("k1024"), "-----BEGIN RSA PRIVATE KEY-----", "-----END RSA PRIVATE KEY-----", Body));
  DKIMSign(Path, "k1024", "example.test", Body, 0, 1, -1, "From:Subject", false, Out);
  ASSERT_FALSE(Out.empty());
  EXPECT_EQ(Verify(Out), dkimValid);
}

TEST_F(DomainKeysTest, AQueueFileInDeepFoldersIsSignedUnderItsWholeName) {
  const std::string Deep = FRoot.File(std::string(120, 'q') + "/" + std::string(120, 'r'));
  std::filesystem::create_directories(Deep);
  const std::string Path = Deep + "/m.tmp";
  ASSERT_GT(Path.size(), 255u);
  test::WriteFileBytes(Path, Plain);
  std::string Out;
  DKIMSign(Path, "k1024", "example.test", Pem("k1024"), 1, 0, -1, "", false, Out);
  ASSERT_EQ(Out, Path + ".tmp");
  EXPECT_EQ(Verify(Out), dkimValid);
}

TEST_F(DomainKeysTest, KeysThatCannotSignWriteNoCopy) {
  const std::string Path = Write("m.eml", Plain);
  for (const std::string& Key : {std::string(), test::ReadFileBytes(test::KeyInfo().at("k1024.pkcs8")),
                                 std::string("garbage")}) {
    std::string Out = "old";
    DKIMSign(Path, "k1024", "example.test", Key, 1, 0, -1, "", false, Out);
    EXPECT_EQ(Out, "");
    EXPECT_FALSE(test::RunCommand("test -e " + test::ShellQuote(Path + ".eml")).ExitCode == 0);
  }
}

// ---- cross-signing ----------------------------------------------------------------

struct TCross {
  const char* Key;
  uint8_t Algorithm;
  uint8_t Canon;
  int32_t Length;
  const char* Headers;
  const std::string* Message;
  bool Dots;
};

const TCross CrossRows[] = {
    {"k1024", 0, 1, -1, "From:Subject:To", &Plain, false},
    {"k1024", 1, 0, -1, "From:Subject:Date", &Plain, false},
    {"k2048", 1, 1, -1, "From:To:To:Subject", &Folded, false},
    {"k2048", 0, 0, -1, "From:To:To:Subject:Received", &Folded, false},
    {"k1024", 1, 0, 7, "From:Subject", &Plain, false},
    {"k2048", 1, 1, 3, "From:Subject", &Plain, false},
    {"k1024", 1, 1, -1, "From:Subject", &Stuffed, true},
    {"k2048", 1, 0, -1, "From:Subject", &Stuffed, true},
    {"k1024", 1, 1, -1, "From:Subject", &EmptyBody, false},
    {"k2048", 0, 0, -1, "From:Subject", &EmptyBody, false},
};

std::string CanonText(uint8_t Canon) { return Canon == 0 ? "relaxed/relaxed" : "simple/simple"; }

TEST_F(DomainKeysTest, ReferenceVerifiesEveryCopyWeSign) {
  std::string Jobs;
  int N = 0;
  for (const TCross& R : CrossRows) {
    const std::string Path = Write("ours" + std::to_string(N++), *R.Message);
    std::string Out;
    DKIMSign(Path, R.Key, "example.test", Pem(R.Key), R.Algorithm, R.Canon, R.Length, R.Headers, R.Dots, Out);
    ASSERT_FALSE(Out.empty());
    EXPECT_EQ(Verify(Out, R.Dots), dkimValid) << N;
    Jobs += std::string(Jobs.empty() ? "" : ", ") + "{\"file\": " + JsonText(Out) +
            ", \"p\": " + JsonText(test::KeyInfo().at(std::string(R.Key) + ".p")) +
            ", \"dots\": " + (R.Dots ? "true" : "false") + "}";
  }
  const test::TPeerAnswer A = test::DKIMPeer("{\"cmd\": \"verify\", \"jobs\": [" + Jobs + "]}");
  for (int I = 0; I < N; ++I) EXPECT_EQ(A.at(std::to_string(I)), "1") << I;
}

// One message for the reference signer.
struct TRef {
  std::string Key;       // private key file name (k1024, ...)
  std::string Selector;  // s=
  std::string Domain;    // d=
  std::string A;         // a=
  std::string C;         // c=
  int32_t L;             // l=, -1 for none
  std::string H;         // h=
  std::string Message;
  bool Dots;
  std::string Forge;  // a faulty block: "badpad", "sha1", "trailing"; '' for none
};

class DomainKeysReferenceTest : public DomainKeysTest {
 protected:
  // The reference signer's files, one per row.
  std::vector<std::string> ReferenceSign(const std::vector<TRef>& Rows) {
    std::string Jobs;
    std::vector<std::string> Outs;
    for (size_t I = 0; I < Rows.size(); ++I) {
      const TRef& R = Rows[I];
      const std::string In = Write("ref-in-" + std::to_string(I), R.Message);
      Outs.push_back(FRoot.File("ref-out-" + std::to_string(I)));
      Jobs += std::string(Jobs.empty() ? "" : ", ") + "{\"file\": " + JsonText(In) + ", \"out\": " +
              JsonText(Outs.back()) + ", \"key\": " + JsonText(test::KeyInfo().at(R.Key + ".pem")) +
              ", \"a\": " + JsonText(R.A) + ", \"s\": " + JsonText(R.Selector) + ", \"d\": " + JsonText(R.Domain) +
              ", \"c\": " + JsonText(R.C) + ", \"h\": " + JsonText(R.H) +
              (R.L >= 0 ? ", \"l\": " + std::to_string(R.L) : std::string()) +
              ", \"dots\": " + (R.Dots ? "true" : "false") + ", \"forge\": " + JsonText(R.Forge) + "}";
    }
    test::DKIMPeer("{\"cmd\": \"sign\", \"jobs\": [" + Jobs + "]}");
    return Outs;
  }
  // The reference verifier's verdicts on files under the public keys named.
  static std::vector<bool> ReferenceVerify(const std::vector<std::string>& Files, const std::vector<std::string>& Keys) {
    std::string Jobs;
    for (size_t I = 0; I < Files.size(); ++I)
      Jobs += std::string(Jobs.empty() ? "" : ", ") + "{\"file\": " + JsonText(Files[I]) +
              ", \"p\": " + JsonText(test::KeyInfo().at(Keys[I] + ".p")) + "}";
    const test::TPeerAnswer A = test::DKIMPeer("{\"cmd\": \"verify\", \"jobs\": [" + Jobs + "]}");
    std::vector<bool> Out;
    for (size_t I = 0; I < Files.size(); ++I) Out.push_back(A.at(std::to_string(I)) == "1");
    return Out;
  }
};

TEST_F(DomainKeysReferenceTest, EveryReferenceSignaturePasses) {
  std::vector<TRef> Rows;
  for (const TCross& R : CrossRows)
    Rows.push_back({R.Key, R.Key, "example.test", R.Algorithm == 1 ? "rsa-sha256" : "rsa-sha1", CanonText(R.Canon),
                    R.Length, R.Headers, *R.Message, R.Dots, ""});
  // opendkim-genkey's 2048-bit record in several strings, read under another selector.
  Rows.push_back({"k2048", "split", "example.test", "rsa-sha256", "relaxed/relaxed", -1, "From", Plain, false, ""});
  // opendkim-genkey's 4096-bit record: its answer does not fit a UDP reply
  // and comes over TCP.
  Rows.push_back({"k4096", "k4096", "example.test", "rsa-sha256", "relaxed/relaxed", -1, "From:Subject", Plain, false,
                  ""});
  const std::vector<std::string> Files = ReferenceSign(Rows);
  for (size_t I = 0; I < Files.size(); ++I) EXPECT_EQ(Verify(Files[I], Rows[I].Dots), dkimValid) << I;
}

// Each case fails here and, where the signature itself is at fault, in the reference verifier too.
TEST_F(DomainKeysReferenceTest, ForgedOrAlteredMessagesFail) {
  const TRef Good{"k2048", "k2048", "example.test", "rsa-sha256", "relaxed/relaxed", -1, "From:Subject:To",
                  Plain, false, ""};
  std::vector<TRef> Rows(7, Good);
  Rows[1].Key = "e3";     // another key than the published one
  Rows[2].Key = "k2048";  // a wrong signature under the testing key (t=y)
  Rows[2].Selector = "k1024";
  Rows[3].Forge = "badpad";
  Rows[4].Forge = "sha1";
  Rows[5].Forge = "trailing";
  const std::vector<std::string> Files = ReferenceSign(Rows);
  ASSERT_EQ(Verify(Files[0]), dkimValid);
  struct Alteration {
    const char* What;
    std::string From;
    std::string To;
  } Alterations[] = {
      {"a body byte", "Body line 1", "Body line 2"},
      {"a signed header changed", "Subject:  Hello", "Subject:  Jello"},
      {"a signed header added", "Date:", "To: carol@other.test\r\nDate:"},
  };
  std::vector<std::string> Bad;
  std::vector<std::string> Keys;
  for (const Alteration& A : Alterations) {
    std::string Text = test::ReadFileBytes(Files[0]);
    Text.replace(Text.find(A.From), A.From.size(), A.To);
    Bad.push_back(Write(std::string("alt-") + A.What, Text));
  }
  for (size_t I = 1; I <= 5; ++I) Bad.push_back(Files[I]);
  // A short signature: the b= value loses its last block.
  {
    std::string Text = test::ReadFileBytes(Files[0]);
    size_t B = Text.find("b=") + 2;
    size_t E = Text.find("\r\n", B);
    Text.erase(E - 4, 4);
    Bad.push_back(Write("short", Text));
  }
  for (const std::string& F : Bad) {
    EXPECT_EQ(Verify(F), dkimBadSignature) << F;
    Keys.push_back(F == Files[2] ? "k1024" : "k2048");
  }
  const std::vector<bool> Ref = ReferenceVerify(Bad, Keys);
  for (size_t I = 0; I < Bad.size(); ++I) EXPECT_FALSE(Ref[I]) << Bad[I];
}

TEST_F(DomainKeysReferenceTest, SenderChecks) {
  const TRef Base{"k2048", "k2048", "example.test", "rsa-sha256", "simple/simple", -1, "From:Subject", Plain,
                  false, ""};
  std::vector<TRef> Rows(6, Base);
  auto WithFrom = [](const std::string& From) {
    std::string M = Plain;
    M.replace(0, M.find("\r\n"), "From: " + From);
    return M;
  };
  Rows[0].Message = WithFrom("a@example.test.attacker.net");
  Rows[1].Message = WithFrom("a@Mail.Example.Test");
  Rows[2].Message = WithFrom("a@notexample.test");
  Rows[3].Message = WithFrom("alice");
  Rows[4].Message = "Sender: x@example.test\r\n" + Plain;
  Rows[5].H = "Subject:To";
  const std::vector<std::string> Files = ReferenceSign(Rows);
  EXPECT_EQ(Verify(Files[0]), dkimForeignDomain);
  EXPECT_EQ(Verify(Files[1]), dkimValid);
  EXPECT_EQ(Verify(Files[2]), dkimForeignDomain);
  EXPECT_EQ(Verify(Files[3]), dkimNoSenderDomain);
  EXPECT_EQ(Verify(Files[4]), dkimValid);
  EXPECT_EQ(Verify(Files[5]), dkimBadSignature);  // h= without From
  // A second From: or Sender: put above a signed message.
  const uint64_t Before = RSAOperationCount();
  const std::string Signed = test::ReadFileBytes(Files[4]);
  const size_t Top = Signed.find("\r\n", Signed.find("b=")) + 2;
  EXPECT_EQ(Verify(Write("from2", Signed.substr(0, Top) + "From: boss@example.test\r\n" + Signed.substr(Top))),
            dkimBadSignature);
  EXPECT_EQ(Verify(Write("sender2", "Sender: boss@example.test\r\n" + Signed)), dkimBadSignature);
  EXPECT_EQ(RSAOperationCount(), Before);
}

TEST_F(DomainKeysReferenceTest, CodesFromRecordsAndTags) {
  const TRef Base{"e3", "e3", "example.test", "rsa-sha256", "relaxed/relaxed", -1, "From:Subject", Plain, false, ""};
  std::vector<TRef> Rows(4, Base);
  Rows[1].Selector = "nothing";
  Rows[2].Selector = "revoked";
  Rows[3].Selector = "boss";
  const std::vector<std::string> Files = ReferenceSign(Rows);
  const std::string Tags = GetFileHeader(Files[0], "DKIM-Signature:");
  EXPECT_EQ(Verify(Files[0]), dkimValid);
  EXPECT_EQ(Verify(Files[1]), dkimNoKeyRecord);
  EXPECT_EQ(Verify(Files[2]), dkimKeyRevoked);
  EXPECT_EQ(Verify(Files[3]), dkimGranularity);
  EXPECT_EQ(DKIMVerify(Files[0], "", false, ""), dkimNoSignature);
  EXPECT_EQ(DKIMVerify(Files[0], "a=rsa-sha256; s=e3; d=example.test; h=From", false, ""), dkimNoSignature);
  EXPECT_EQ(DKIMVerify(Files[0], "a=rsa-sha256; d=example.test; h=From; b=AAAA", false, ""), dkimNoSelectorOrDomain);
  EXPECT_EQ(DKIMVerify(Files[0], "a=rsa-sha256; s=e3; h=From; b=AAAA", false, ""), dkimNoSelectorOrDomain);
  // An unreadable message file has no sender; without tags it is still unsigned.
  EXPECT_EQ(DKIMVerify(FRoot.File("missing"), Tags, false, ""), dkimNoSenderDomain);
  EXPECT_EQ(DKIMVerify(FRoot.File("missing"), "", false, ""), dkimNoSignature);
}

// Keys and tags refused before any RSA operation.
TEST_F(DomainKeysReferenceTest, RefusalsMakeNoRSAOperation) {
  const TRef Base{"k512", "k512", "example.test", "rsa-sha256", "relaxed/relaxed", -1, "From:Subject", Plain, false,
                  ""};
  std::vector<TRef> Rows(2, Base);
  Rows[1].Key = "k1024";
  Rows[1].Selector = "k1024";
  const std::vector<std::string> Files = ReferenceSign(Rows);
  const std::string Tags = GetFileHeader(Files[1], "DKIM-Signature:");
  ASSERT_EQ(Verify(Files[1]), dkimValid);
  auto Retag = [&](const std::string& From, const std::string& To) {
    std::string T = Tags;
    T.replace(T.find(From), From.size(), To);
    return T;
  };
  std::string Names = "From";
  for (int I = 0; I < 64; ++I) Names += ":X" + std::to_string(I);
  const uint64_t Before = RSAOperationCount();
  EXPECT_EQ(Verify(Files[0]), dkimBadSignature);  // 512 bits
  // An 8192-bit key's record comes over TCP and the key is refused by its size.
  EXPECT_EQ(DKIMVerify(Files[1], Retag("s=k1024", "s=k8192"), false, ""), dkimBadSignature);
  EXPECT_EQ(DKIMVerify(Files[1], Retag("s=k1024", "s=e2"), false, ""), dkimBadSignature);
  EXPECT_EQ(DKIMVerify(Files[1], Retag("q=dns;", "q=dns; l=1e9;"), false, ""), dkimBadSignature);
  EXPECT_EQ(DKIMVerify(Files[1], Retag("q=dns;", "q=dns; l=100000;"), false, ""), dkimBadSignature);
  EXPECT_EQ(DKIMVerify(Files[1], Retag("q=dns;", "q=dns; l=+5;"), false, ""), dkimBadSignature);
  EXPECT_EQ(DKIMVerify(Files[1], Retag("h=From:Subject", "h=" + Names), false, ""), dkimBadSignature);
  EXPECT_EQ(RSAOperationCount(), Before);
  // Public keys checked one by one: size and exponent.
  const std::string N2048 = ModulusOf("k2048");
  struct Case {
    std::string Key;
    bool Refused;
  } Cases[] = {
      {PublicKeyText(N2048, std::string("\x01\x00\x01", 3)), false}, {PublicKeyText(N2048, "\x03"), false},
      {PublicKeyText(N2048, "\x02"), true},          {PublicKeyText(N2048, "\x01"), true},
      {PublicKeyText(N2048, std::string("\x01\x00\x00\x00\x01", 5)), true},
      {PublicKeyText(N2048.substr(0, 127), "\x03"), true},  // 1016 bits
      {PublicKeyText(N2048.substr(0, 128), "\x03"), false},
      {PublicKeyText(N2048 + N2048 + N2048, "\x03"), true},  // 6144 bits
      {PublicKeyText(N2048 + N2048 + N2048 + N2048, std::string("\x01\x00\x01", 3)), true},  // 8192 bits
  };
  for (const Case& C : Cases) {
    const uint64_t Start = RSAOperationCount();
    TRSAKey K;
    ASSERT_TRUE(LoadRSAPublicKey(C.Key, K, true, true));
    EXPECT_FALSE(RSAVerifyText("t", C.Key, Base64Encode(std::string(static_cast<size_t>(RSAKeyBytes(K)), '\x01')), 1));
    EXPECT_EQ(RSAOperationCount() == Start, C.Refused) << K.KeyBits;
  }
  // A signature at or above the modulus, or not modulus-long, is refused before the RSA step too.
  const uint64_t Start = RSAOperationCount();
  EXPECT_FALSE(RSAVerifyText("t", test::KeyInfo().at("k2048.p"), Base64Encode(N2048), 1));
  EXPECT_FALSE(RSAVerifyText("t", test::KeyInfo().at("k2048.p"), Base64Encode(N2048.substr(1)), 1));
  EXPECT_EQ(RSAOperationCount(), Start);
}

// The RFC 6376 form and this one do not accept each other.
TEST_F(DomainKeysReferenceTest, RFC6376SignaturesDiffer) {
  const std::string Path = Write("plain", Plain);
  const std::string Records = "{\"k2048._domainkey.example.test\": " +
                              JsonText("v=DKIM1; k=rsa; p=" + test::KeyInfo().at("k2048.p")) + "}";
  test::DKIMPeer("{\"cmd\": \"dkimpy\", \"op\": \"sign\", \"file\": " + JsonText(Path) + ", \"out\": " +
                 JsonText(FRoot.File("rfc")) + ", \"s\": \"k2048\", \"d\": \"example.test\", \"key\": " +
                 JsonText(test::KeyInfo().at("k2048.pem")) + ", \"records\": " + Records + "}");
  const test::TPeerAnswer Self = test::DKIMPeer("{\"cmd\": \"dkimpy\", \"op\": \"verify\", \"file\": " +
                                                JsonText(FRoot.File("rfc")) + ", \"records\": " + Records + "}");
  EXPECT_EQ(Self.at(""), "1");
  EXPECT_EQ(Verify(FRoot.File("rfc")), dkimBadSignature);
  std::string Ours;
  DKIMSign(Path, "k2048", "example.test", Pem("k2048"), 1, 0, -1, "From:Subject", false, Ours);
  ASSERT_EQ(Verify(Ours), dkimValid);
  const test::TPeerAnswer Theirs = test::DKIMPeer("{\"cmd\": \"dkimpy\", \"op\": \"verify\", \"file\": " +
                                                  JsonText(Ours) + ", \"records\": " + Records + "}");
  EXPECT_EQ(Theirs.at(""), "0");
}

}  // namespace
}  // namespace qz
