// DKIM signing per domain with a 2048-bit key made by opendkim-genkey
// (tests/server/antispam/dkim), its record served by dnsmasq: signed files
// verified by our verifier through DNS and by dkim_peer.py (dkimpy's
// canonicalisation and RSA); which envelopes get this server's signature;
// the key file's switches; an older signature of the same selector; a key
// that cannot sign leaves the file as it was.
#include "server/services/DomainKeysUnit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/MimeMessageUnit.h"
#include "platform/rtl/DateUtils.h"
#include "server/antispam/DKIMPeer.h"
#include "server/antispam/DomainKeys.h"
#include "server/core/SMTPUnit.h"
#include "support/DnsClient.h"
#include "support/DnsmasqPeer.h"
#include "support/NetPeers.h"
#include "support/TestUtil.h"
#include "testsupport/ServerFixture.h"

namespace qz {
namespace {

// The private key as one line of bare Base64 (the PEM body joined).
std::string KeyLine(const std::string& Pem) {
  std::string Line;
  // Lines that start with five dashes are the PEM markers. What remains is joined without breaks
  // because the key file holds the key on a single line.
  for (const std::string& L : test::NonEmptyLines(Pem))
    if (L.rfind("-----", 0) != 0) Line += L;
  return Line;
}

std::string KeyFile(const std::string& Enabled, const std::string& Selector, const std::string& Domain,
                    const std::string& Canon, const std::string& Key) {
  // The lines are told apart by position alone, so their order matters and an unused field must
  // still be written as an empty line.
  return Enabled + "\r\n" + Selector + "\r\n" + Domain + "\r\n" + Canon + "\r\n" + Key + "\r\n";
}

// The text starts with the empty line that ends the headers, so Message can append it directly to
// the last header line. The doubled dot, the runs of blanks and the empty line at the end are
// places where dot stuffing and canonicalisation can change what gets hashed.
const std::string kBody =
    "\r\n"
    "Body line 1\r\n"
    "..a stuffed dot line\r\n"
    "  spaced   line  \r\n"
    "\r\n";

std::string Message(const std::string& Headers) {
  return Headers + "To: bob@remote.test\r\nSubject: Hello\r\nDate: Mon, 7 Dec 2026 10:00:00 +0000\r\n" + kBody;
}

class DomainKeysUnitTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string Record;
    // One string of a TXT record holds at most 255 bytes, too few for a 2048-bit key. The record
    // is therefore passed as several strings separated by commas, which a verifier joins again.
    for (const std::string& S : test::RecordStrings("k2048")) Record += "," + S;
    FDns = new test::DnsmasqPeer(test::FreeLoopbackPort(),
                                 {"--local=/example.test/", "--txt-record=sel._domainkey.example.test" + Record});
  }
  static void TearDownTestSuite() {
    delete FDns;
    FDns = nullptr;
  }
  // The client needs the address of the running DNS server. SetUpTestSuite has set FDns by then,
  // because it runs before the first fixture object is built.
  DomainKeysUnitTest() : FServer(Layout()), FClient(FDns->Address()) {}

  static test::TServerLayout Layout() {
    test::TServerLayout L;
    L.Domains = {{"example.test", {}}, {"sub.example.test", {}}};
    return L;
  }
  void SetKey(const std::string& Domain, const std::string& Text) {
    test::WriteFileBytes(FServer.DomainDir(Domain) + "domainkey.dat", Text);
  }
  void SetGoodKeys() {
    SetKey("example.test", KeyFile("1", "sel", "", "1", FKey));
    // The subdomain's file names its parent as signing domain, so the one DNS record under
    // example.test serves both domains. The first file leaves that line empty and signs for the
    // domain whose folder it is in. The fourth line differs so that both settings are used.
    SetKey("sub.example.test", KeyFile("1", "sel", "example.test", "0", FKey));
  }
  std::string Write(const std::string& Text) {
    // The counter gives each message its own path, which lets Logged search for that path without
    // finding the line of an earlier case.
    const std::string Path = FServer.TempDir() + "m" + std::to_string(++FCount) + ".tmp";
    test::WriteFileBytes(Path, Text);
    return Path;
  }
  // Both verifiers' verdicts on the file's first signature: ours through DNS
  // and dkim_peer.py's with the key's public part.
  static void ExpectVerifies(const std::string& Path) {
    EXPECT_EQ(DKIMVerify(Path, GetFileHeader(Path, "DKIM-Signature:"), true, ""), dkimValid);
    // The second verifier gets the public key directly and needs no DNS. It would catch a mistake
    // that the signer and our own verifier have in common.
    const test::TPeerAnswer A = test::DKIMPeer("{\"cmd\": \"verify\", \"jobs\": [{\"file\": " + test::JsonText(Path) +
                                               ", \"p\": " + test::JsonText(test::KeyInfo().at("k2048.p")) +
                                               ", \"dots\": true}]}");
    EXPECT_EQ(A.at("0"), "1");
  }
  // The "DKIM-Signature:" lines of a file, each with its selector.
  static std::vector<std::string> Selectors(const std::string& Path) {
    std::vector<std::string> Out;
    const std::string Text = test::ReadFileBytes(Path);
    // Only the headers are searched, so text in the body cannot count as a signature.
    const std::string Head = Text.substr(0, Text.find("\r\n\r\n"));
    for (size_t P = 0; (P = Head.find("DKIM-Signature:", P)) != std::string::npos; ++P) {
      // The blank before "s=" keeps the match off longer tag names that end in s. From " s=other;"
      // the next line takes "other", the text between the equals sign and the semicolon, so each
      // signature needs both.
      const size_t S = Head.find(" s=", P);
      Out.push_back(Head.substr(S + 3, Head.find(';', S) - S - 3));
    }
    return Out;
  }
  bool Logged(const std::string& Text) const {
    for (const std::string& Line : FServer.LogLines(0, platform::Date()))
      if (Line.find(Text) != std::string::npos) return true;
    return false;
  }

  static test::DnsmasqPeer* FDns;
  test::TServerFixture FServer;
  test::TDnsClientOn FClient;
  const std::string FKey = KeyLine(test::ReadFileBytes(test::KeyDir() + "/k2048.pem"));
  int FCount = 0;
};

test::DnsmasqPeer* DomainKeysUnitTest::FDns = nullptr;

TEST_F(DomainKeysUnitTest, OnlyThisServersOwnMailIsSigned) {
  SetGoodKeys();
  const struct {
    const char* Name;
    const char* Headers;
    const char* MailFrom;
    const char* RemoteIP;
    // Signed is the expected return value, and Logged tells two kinds of refusal apart. If the
    // header sender is remote or missing, the message is passed over silently. If it is local but
    // the envelope or the connection does not vouch for it, a line is logged. The null sender
    // shows the difference an address makes: it is signed with an empty RemoteIP and refused with
    // 192.0.2.1.
    bool Authenticated, Trusted, Signed, Logged;
  } Cases[] = {
      {"authenticated local sender", "From: a@example.test\r\n", "<a@example.test>", "192.0.2.1", true, false, true,
       false},
      {"trusted relay, local sender", "From: a@example.test\r\n", "<a@example.test>", "192.0.2.1", false, true, true,
       false},
      {"server notice", "From: postmaster@example.test\r\n", "<>", "", false, false, true, false},
      {"display name", "From: \"A, B\" <a@example.test>\r\n", "<a@example.test>", "", false, false, true, false},
      {"subdomain signed for its parent, relaxed", "From: c@sub.example.test\r\n", "<c@sub.example.test>", "", false,
       false, true, false},
      {"remote Sender decides", "Sender: x@remote.test\r\nFrom: a@example.test\r\n", "<a@example.test>", "", false,
       false, false, false},
      {"remote From", "From: x@remote.test\r\n", "<>", "", false, false, false, false},
      {"no sender at all", "Reply-To: a@example.test\r\n", "<>", "", false, false, false, false},
      {"remote envelope, local From", "From: a@example.test\r\n", "<x@remote.test>", "192.0.2.1", false, true, false,
       true},
      {"remote envelope, local From, made here", "From: a@example.test\r\n", "<x@remote.test>", "", false, false,
       false, true},
      {"remote null sender, local From", "From: a@example.test\r\n", "<>", "192.0.2.1", false, false, false, true},
      {"unauthenticated local envelope", "From: a@example.test\r\n", "<a@example.test>", "192.0.2.1", false, false,
       false, true},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    const std::string Text = Message(C.Headers);
    const std::string Path = Write(Text);
    TSMTPConnection Conn;
    Conn.MailFrom = C.MailFrom;
    Conn.RemoteIP = C.RemoteIP;
    Conn.Authenticated = C.Authenticated;
    Conn.Trusted = C.Trusted;
    // The name goes in and comes out. On success it is the path of a new signed file and the old
    // file is gone, so callers must use the returned name from then on.
    TShortString FileName = Path;
    EXPECT_EQ(SignWithDomainKey(FileName, Conn), C.Signed);
    EXPECT_EQ(Logged(Path + " not signed"), C.Logged);
    if (!C.Signed) {
      EXPECT_EQ(FileName, Path);
      EXPECT_EQ(test::ReadFileBytes(Path), Text);
      continue;
    }
    EXPECT_NE(FileName, Path);
    EXPECT_FALSE(std::filesystem::exists(Path));
    EXPECT_EQ(test::ReadFileBytes(FileName).substr(0, 16), "DKIM-Signature: ");
    // The first double line break ends the headers. Skipping two of its four characters leaves the
    // empty line with which kBody begins, so the whole body is compared byte for byte.
    EXPECT_EQ(test::ReadFileBytes(FileName).substr(test::ReadFileBytes(FileName).find("\r\n\r\n") + 2), kBody);
    ExpectVerifies(FileName);
  }
}

TEST_F(DomainKeysUnitTest, KeyFileSwitchesAndBadKeys) {
  const struct {
    const char* Name;
    std::string File;
    bool Signed;
  } Cases[] = {
      {"on", KeyFile("1", "sel", "", "0", FKey), true},
      {"off", KeyFile("0", "sel", "", "0", FKey), false},
      {"no number", KeyFile("x", "sel", "", "0", FKey), false},
      {"key missing", "1\r\nsel\r\n", false},
      {"key that cannot sign", KeyFile("1", "sel", "", "0", "bm90IGEga2V5"), false},
      {"no file", "", false},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    // All cases share one domain folder, so the previous key file is removed first. Otherwise "no
    // file" would still find the file of the case before. Removing a missing file is not an error.
    std::filesystem::remove(FServer.DomainDir("example.test") + "domainkey.dat");
    if (!C.File.empty()) SetKey("example.test", C.File);
    const std::string Text = Message("From: a@example.test\r\n");
    const std::string Path = Write(Text);
    TShortString FileName = Path;
    EXPECT_EQ(SignWithDomainKey(FileName, TSMTPConnection()), C.Signed);
    if (C.Signed) {
      ExpectVerifies(FileName);
      continue;
    }
    EXPECT_EQ(FileName, Path);
    EXPECT_EQ(test::ReadFileBytes(Path), Text);
    // No copy is left beside it.
    size_t Files = 0;
    for (const auto& E : std::filesystem::directory_iterator(FServer.TempDir()))
      if (E.path().string().rfind(Path, 0) == 0) ++Files;
    // The count includes the message itself, so 1 means that nothing was added under a name
    // beginning with its path.
    EXPECT_EQ(Files, 1u);
  }
}

TEST_F(DomainKeysUnitTest, OwnSelectorSignedOnceOtherSelectorKept) {
  SetGoodKeys();
  // The "sel" signature is folded over two lines, and its continuation line has to go with it.
  // "sel2" begins with "sel", so selectors must be compared whole or it would be removed as well.
  const std::string Text = Message(
      "DKIM-Signature: a=rsa-sha1; d=example.test; s=sel;\r\n"
      "\th=from; b=b2xk\r\n"
      "DKIM-Signature: a=rsa-sha1; d=example.test; s=other; b=b3RoZXI=\r\n"
      "DKIM-Signature: a=rsa-sha1; d=example.test; s=sel2; b=c2VsMg==\r\n"
      "From: a@example.test\r\n");
  const std::string Path = Write(Text);
  TShortString FileName = Path;
  ASSERT_TRUE(SignWithDomainKey(FileName, TSMTPConnection()));
  // The new signature stands first, which is also the one ExpectVerifies checks. The kept
  // signatures follow in their old order.
  EXPECT_EQ(Selectors(FileName), (std::vector<std::string>{"sel", "other", "sel2"}));
  EXPECT_EQ(test::ReadFileBytes(FileName).find("b2xk"), std::string::npos);
  ExpectVerifies(FileName);
  // Signing the signed file again still leaves one signature of the selector.
  ASSERT_TRUE(SignWithDomainKey(FileName, TSMTPConnection()));
  EXPECT_EQ(Selectors(FileName), (std::vector<std::string>{"sel", "other", "sel2"}));
  ExpectVerifies(FileName);
}

TEST_F(DomainKeysUnitTest, LoadDomainKeyReadsWhatIsThere) {
  TDomainKey Key;
  // The sample mixes both kinds of line ending, has no break after the last line and lacks the key
  // line. Each value must still be read, and the absent key comes back empty.
  const std::string Path = FServer.TempFile("k.dat", "7\nmy sel\r\nd.test\r\n2");
  ASSERT_TRUE(LoadDomainKey(Path, Key));
  EXPECT_EQ(Key.Enabled, 7);
  EXPECT_EQ(Key.Selector, "my sel");
  EXPECT_EQ(Key.SigningDomain, "d.test");
  EXPECT_EQ(Key.Canonicalization, 2);
  EXPECT_EQ(Key.PrivateKey, "");
  EXPECT_FALSE(LoadDomainKey(FServer.TempDir() + "missing.dat", Key));
  // Key still held 7 and "my sel" from the first load, so these checks show that a failed load
  // clears the record and leaves no old settings behind.
  EXPECT_EQ(Key.Enabled, 0);
  EXPECT_EQ(Key.Selector, "");
}

}  // namespace
}  // namespace qz
