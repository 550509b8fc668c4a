// A contact's certificate between Outlook's hexadecimal record blob and PEM:
// the worked blob pinned byte for byte, a real certificate made by openssl
// checked by openssl and by Python's ssl module, the record walk over broken
// blobs, the 16-bit length limit, and the PEM forms the server may send.
#include "sync/CertUnit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/Base64.h"
#include "base/DebugUnit.h"
#include "support/TestUtil.h"
#include "sync/SettingsUnit.h"
#include "sync/SyncControlUnit.h"

namespace qz {
namespace {

using test::Unhex;

// Two upper-case hex digits per byte, written apart from the unit's own code.
std::string UpperHex(const std::string& bytes) {
  // The digits 0 to 9 pass through unchanged and a to f become A to F. The cast to unsigned char
  // is needed because toupper is undefined for a negative char.
  std::string h = test::Hex(bytes);
  for (char& c : h) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return h;
}

// Builds one record: the tag and the length as two little-endian bytes each, then the value. The
// length counts its own four header bytes, so Record(1, "abcd") starts 01 00 08 00. Nothing here
// checks the size: a value longer than 65531 bytes would lose the upper bits of its length.
std::string Record(int tag, const std::string& value) {
  const size_t len = value.size() + 4;
  return std::string{static_cast<char>(tag & 0xFF), static_cast<char>(tag >> 8), static_cast<char>(len & 0xFF),
                     static_cast<char>(len >> 8)} +
         value;
}

// Lines of a CRLF text; False when a line end is a bare LF or the text does
// not end with CRLF.
bool CRLFLines(const std::string& text, std::vector<std::string>& lines) {
  lines.clear();
  size_t p = 0;
  while (p < text.size()) {
    const size_t e = text.find("\r\n", p);
    // What follows the last CRLF must be empty, so a text whose last line lacks its line end fails
    // here. An empty text never enters the loop and gives True with no lines.
    if (e == std::string::npos) return false;
    const std::string line = text.substr(p, e - p);
    // The search stops at the first CR LF pair, so a CR or LF still inside the line is one that
    // stands alone.
    if (line.find('\n') != std::string::npos || line.find('\r') != std::string::npos) return false;
    lines.push_back(line);
    p = e + 2;
  }
  return true;
}

// Four records in a fixed order, with tags 1, 6, 3 and 32. The certificate has five bytes, so the
// length in its record is 5 + 4 = 9, written 0900. The other three carry four bytes each and have
// length 8.
TEST(CertUnit, WorkedBlobPinned) {
  const std::string der = Unhex("3082000130");
  const std::string blob = PEMToCertBlob("-----BEGIN CERTIFICATE-----\r\nMIIAATA=\r\n-----END CERTIFICATE-----\r\n");
  EXPECT_EQ(
      "0100080001000000"
      "0600080001000000"
      "030009003082000130"
      "2000080003000000",
      blob);
  EXPECT_EQ(der, GetCertBlobRecord(HexToBytes(blob)));
  EXPECT_EQ("-----BEGIN CERTIFICATE-----\r\nMIIAATA=\r\n-----END CERTIFICATE-----\r\n", CertBlobToPEM(blob));
}

// Needs the openssl program and Python on the machine. openssl makes a certificate as DER and as
// PEM; the DER bytes are the reference for all later comparisons.
TEST(CertUnit, OpenSSLCertificateThroughBothForms) {
  test::TempDir dir;
  // The && chain stops at the first step that fails, and 2>&1 brings openssl's messages into
  // Output, where the assertion below can show them. The file names are relative because the chain
  // starts with cd.
  const auto made = test::RunCommand("cd " + test::ShellQuote(dir.Path()) +
                                     " && openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=x -keyout k"
                                     " -outform DER -out c.der 2>&1"
                                     " && openssl x509 -inform DER -in c.der -out c.pem 2>&1");
  ASSERT_EQ(0, made.ExitCode) << made.Output;
  const std::string der = test::ReadFileBytes(dir.File("c.der"));
  // Keeps an empty or cut file from making the comparisons below pass for nothing. The RSA-2048
  // modulus and the signature take 256 bytes each, so a whole certificate is well over 500.
  ASSERT_GT(der.size(), 500u);

  // openssl's own PEM (64-column LF lines) into a blob and out again.
  const std::string blob = PEMToCertBlob(test::ReadFileBytes(dir.File("c.pem")));
  EXPECT_EQ(UpperHex(Record(1, Unhex("01000000")) + Record(6, Unhex("01000000")) + Record(3, der) +
                     Record(32, Unhex("03000000"))),
            blob);
  const std::string pem = CertBlobToPEM(blob);
  std::vector<std::string> lines;
  ASSERT_TRUE(CRLFLines(pem, lines)) << pem;
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ("-----BEGIN CERTIFICATE-----", lines.front());
  EXPECT_EQ("-----END CERTIFICATE-----", lines.back());
  // The body lines are those between the two armour lines. Each one but the last has 72
  // characters, which carry 54 bytes, and the last takes what is left.
  for (size_t i = 1; i + 1 < lines.size(); ++i) {
    SCOPED_TRACE(i);
    if (i + 2 < lines.size())
      EXPECT_EQ(72u, lines[i].size());
    else
      EXPECT_LE(lines[i].size(), 72u);
  }
  // The blob must not depend on the wrapping: it came from 64-column LF lines and has to come out
  // the same from 72-column CRLF lines.
  EXPECT_EQ(blob, PEMToCertBlob(pem));

  test::WriteFileBytes(dir.File("ours.pem"), pem);
  // The fingerprint is a hash over the DER bytes, so equal output means that openssl reads the
  // same certificate from our PEM as from its own DER file.
  const auto fpOurs =
      test::RunCommand("openssl x509 -in " + test::ShellQuote(dir.File("ours.pem")) + " -noout -fingerprint -sha256");
  const auto fpDer = test::RunCommand("openssl x509 -inform DER -in " + test::ShellQuote(dir.File("c.der")) +
                                      " -noout -fingerprint -sha256");
  ASSERT_EQ(0, fpOurs.ExitCode);
  ASSERT_EQ(0, fpDer.ExitCode);
  // Without this, two runs that both printed nothing would count as equal.
  EXPECT_NE(std::string::npos, fpOurs.Output.find("Fingerprint="));
  EXPECT_EQ(fpDer.Output, fpOurs.Output);

  // Python's print ends its line with LF, hence the line end added to the expected text below.
  const std::string pyDer =
      test::RunPython("import sys, ssl\nprint(ssl.PEM_cert_to_DER_cert(sys.stdin.read()).hex())\n", pem);
  EXPECT_EQ(test::Hex(der) + "\n", pyDer);
}

TEST(CertUnit, RecordWalk) {
  // None of these bytes is zero, so the plain literal keeps all five. The literals below that
  // contain zero bytes give their length explicitly.
  const std::string der = "\x30\x03\x02\x01\x05";
  struct Case {
    const char* What;
    std::string Blob;
    std::string Value;
  };
  // The walk steps by the length field, so a length below 4 has to end it: a length of 0 would
  // never move on. A tag-3 value cut by the end of the blob is still returned as far as it goes: 7
  // of the record's 9 bytes leave 3 bytes of value. Tag 0x0103 has the low byte 3, so a walk
  // comparing just that byte would return "xx".
  const Case cases[] = {
      {"tag 3 first", Record(3, der) + Record(1, "abcd"), der},
      {"tag 3 after others", Record(1, "abcd") + Record(6, "ab") + Record(3, der) + Record(32, "wxyz"), der},
      {"first of two tag-3 records", Record(3, "one") + Record(3, "two"), "one"},
      {"no tag 3", Record(1, "abcd") + Record(32, "wxyz"), ""},
      {"empty", "", ""},
      {"fewer than 4 bytes", std::string("\x03\x00\x08", 3), ""},
      {"header only, length 4", std::string("\x03\x00\x04\x00", 4), ""},
      {"first length below 4", std::string("\x01\x00\x02\x00", 4) + Record(3, der), ""},
      {"zero length", std::string(4, '\0') + Record(3, der), ""},
      {"tag-3 value cut by the end", Record(3, der).substr(0, 7), der.substr(0, 3)},
      {"record running past the end", Record(1, "abcdefgh").substr(0, 9), ""},
      {"record ending exactly at the end", Record(1, "abcd"), ""},
      {"tail shorter than a header", Record(1, "abcd") + std::string("\x03\x00", 2), ""},
      {"tag above 255", Record(0x0103, "xx") + Record(3, der), der},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    EXPECT_EQ(test::Hex(c.Value), test::Hex(GetCertBlobRecord(c.Blob)));
    // The same blob again, now as hex through the whole conversion. An empty value has to give no
    // text at all, not a pair of armour lines with nothing between them.
    const std::string pem = CertBlobToPEM(UpperHex(c.Blob));
    if (c.Value.empty())
      EXPECT_EQ("", pem);
    else
      EXPECT_EQ(test::Hex(c.Value), test::Hex(DecodePEMBody(StripPEMArmour(pem))));
  }
}

TEST(CertUnit, RecordsAndHex) {
  EXPECT_EQ(Unhex("0100080000000000"), MakeCertBlobRecord(1, ""));
  EXPECT_EQ(Unhex("20000800") + "wxyz", MakeCertBlobRecord(32, "wxyz"));
  // The limit seen from both sides: 65531 + 4 = 65535 still fits as FFFF, while one byte more
  // makes 65536, which 16 bits cannot hold, and the result is empty.
  EXPECT_EQ(Unhex("0301FFFF"), MakeCertBlobRecord(0x0103, std::string(65531, 'a')).substr(0, 4));
  EXPECT_EQ("", MakeCertBlobRecord(3, std::string(65532, 'a')));

  struct Case {
    const char* Hex;
    std::string Bytes;
  };
  // Digits are taken in pairs, and a last one without a partner is dropped. A character that is no
  // hex digit keeps its place and counts as 0: "G1Z" gives 01 from "G1" and drops the Z, and "1
  // 2-" gives 10 20.
  const Case cases[] = {
      {"", ""},
      {"A", ""},
      {"00ff7A", std::string("\x00\xFF\x7A", 3)},
      {"ABC", "\xAB"},
      {"G1Z", "\x01"},
      {"1 2-", std::string("\x10\x20", 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Hex);
    EXPECT_EQ(test::Hex(c.Bytes), test::Hex(HexToBytes(c.Hex)));
  }
  // Covers zero and the values above 127, which are negative where char is signed.
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  EXPECT_EQ(UpperHex(all), BytesToUpperHex(all));
  EXPECT_EQ(all, HexToBytes(BytesToUpperHex(all)));
}

TEST(CertUnit, PEMForms) {
  // "MIIAATA=" is 30 82 00 01 30.
  const std::string want =
      "0100080001000000"
      "0600080001000000"
      "030009003082000130"
      "2000080003000000";
  struct Case {
    const char* What;
    std::string PEM;
  };
  // Seven characters without padding carry 42 bits, so the unpadded form still gives the five
  // bytes, with two bits left over. The other rows show that line ends, blanks and text outside
  // the armour do not reach the blob, and that a missing END line is accepted.
  const Case cases[] = {
      {"CR LF", "-----BEGIN CERTIFICATE-----\r\nMIIA\r\nATA=\r\n-----END CERTIFICATE-----\r\n"},
      {"LF", "-----BEGIN CERTIFICATE-----\nMIIA\nATA=\n-----END CERTIFICATE-----\n"},
      {"one line", "-----BEGIN CERTIFICATE-----MIIAATA=-----END CERTIFICATE-----"},
      {"one line, blank after BEGIN", "-----BEGIN CERTIFICATE----- MIIAATA= -----END CERTIFICATE-----"},
      {"bare body", "MIIAATA="},
      {"bare body without padding, wrapped", "  MII\nAATA\n"},
      {"text around the armour",
       "Subject: x\n-----BEGIN CERTIFICATE-----\nMIIAATA=\n-----END CERTIFICATE-----\ntrailer"},
      {"no END line", "-----BEGIN CERTIFICATE-----\nMIIAATA=\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    EXPECT_EQ(want, PEMToCertBlob(c.PEM));
  }
  EXPECT_EQ("MIIAATA=", StripPEMArmour("-----BEGIN CERTIFICATE-----MIIAATA=-----END CERTIFICATE-----"));
  EXPECT_EQ("MIIA\nATA=",
            StripPEMArmour("\r\n-----BEGIN CERTIFICATE-----\r\nMIIA\r\nATA=\r\n-----END CERTIFICATE-----"));
  // Characters outside the Base64 alphabet are skipped, not refused: without the blank, the LF and
  // the asterisk this is "MIIAATA=".
  EXPECT_EQ(Unhex("3082000130"), DecodePEMBody("MI IA\nAT*A="));

  // No certificate, no text; and no refusal: the contact is to have none.
  for (const char* none : {"", "-----BEGIN CERTIFICATE-----\r\n-----END CERTIFICATE-----\r\n", "***"}) {
    SCOPED_TRACE(none);
    EXPECT_EQ("", PEMToCertBlob(none));
    // Starts with old content, so the check below shows that the call clears it.
    std::string blob = "old";
    EXPECT_TRUE(PEMToCertBlob(none, blob));
    EXPECT_EQ("", blob);
  }
  EXPECT_EQ("", CertBlobToPEM(""));
  EXPECT_EQ("", CertBlobToPEM("0100080001000000"));
}

// Points the global debug log at a file in the test's own directory, because the refusal of a
// certificate that is too long is also checked by its log message.
class CertUnitLimit : public ::testing::Test {
 protected:
  void SetUp() override {
    DebugInit(FDir.File("debug.log"), &AddinDebug);
    GlobalSettings.Logging = true;
  }
  // Takes the global log settings back while FDir still exists; a member is destroyed only after
  // TearDown.
  void TearDown() override {
    GlobalSettings.Logging = false;
    DebugInit("", &AddinDebug);
  }
  std::string Log() const { return test::ReadFileBytes(FDir.File("debug.log")); }
  test::TempDir FDir;
};

TEST_F(CertUnitLimit, LongestCertificateFitsAndOneByteMoreIsRefused) {
  std::string der(65531, '\0');
  // The bytes start 1, 8, 15. As 7 is odd, the pattern goes through all 256 values before it
  // repeats, so lost or shifted bytes show up in the comparison.
  for (size_t i = 0; i < der.size(); ++i) der[i] = static_cast<char>(i * 7 + 1);
  const std::string pem = "-----BEGIN CERTIFICATE-----\n" + Base64Encode(der) + "\n-----END CERTIFICATE-----\n";
  const std::string blob = PEMToCertBlob(pem);
  ASSERT_FALSE(blob.empty());
  // The records before this one take 8 bytes each, so the certificate's record starts at byte 16,
  // which is hex digit 32. Its length is 65531 + 4 = 65535.
  EXPECT_EQ("03 00 FF FF",
            blob.substr(32, 2) + " " + blob.substr(34, 2) + " " + blob.substr(36, 2) + " " + blob.substr(38, 2));
  const std::string back = CertBlobToPEM(blob);
  EXPECT_EQ(test::Hex(der), test::Hex(DecodePEMBody(StripPEMArmour(back))));
  EXPECT_EQ(blob, PEMToCertBlob(back));
  // Has to stand before the refusal below, which writes to the same log.
  EXPECT_EQ("", Log());

  std::string checked;
  EXPECT_TRUE(PEMToCertBlob(pem, checked));
  EXPECT_EQ(blob, checked);

  der.push_back('x');
  const std::string tooLong = "-----BEGIN CERTIFICATE-----\n" + Base64Encode(der) + "\n-----END CERTIFICATE-----\n";
  EXPECT_EQ("", PEMToCertBlob(tooLong));
  EXPECT_NE(std::string::npos, Log().find("Certificate of 65532 bytes is too large for a contact"));
  // Refused, not "no certificate".
  EXPECT_FALSE(PEMToCertBlob(tooLong, checked));
  EXPECT_EQ("", checked);
}

}  // namespace
}  // namespace qz
