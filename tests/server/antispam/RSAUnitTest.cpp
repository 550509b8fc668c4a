// RSA keys, DER items and PKCS #1 signatures against openssl: key files made
// by opendkim-genkey and openssl genrsa (dkim/, see make_dkim_keys.sh),
// their fields as `openssl rsa -text` prints them, signatures as `openssl
// dgst -sign` makes them and verified by `openssl dgst -verify`.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/Base64.h"
#include "base/DigestUnit.h"
#include "base/FGInt.h"
#include "server/antispam/DERUnit.h"
#include "server/antispam/DKIMPeer.h"
#include "server/antispam/DomainKeys.h"
#include "server/antispam/FGIntRSA.h"
#include "server/antispam/RSAUnit.h"
#include "support/TestUtil.h"

namespace qz {
namespace {

std::string HexOf(const TFGInt& A) {
  std::string Bytes;
  FGIntToBytes(A, Bytes);
  std::string H = test::Hex(Bytes);
  size_t I = 0;
  while (I + 1 < H.size() && H[I] == '0') ++I;
  return H.substr(I);
}

TEST(DERUnitTest, ReaderChecksEveryLengthAgainstTheBytesLeft) {
  struct Case {
    const char* Hex;
    bool Ok;
    const char* Content;
  } Cases[] = {
      {"020101", true, "01"},
      {"0200", true, ""},
      {"0202ff", false, ""},                // length past the end
      {"02", false, ""},                    // no length byte
      {"0281", false, ""},                  // long form without its bytes
      {"028101ab", false, ""},              // long form for a short length
      {"02820080", false, ""},              // long form with a leading zero byte
      {"0280", false, ""},                  // indefinite length
      {"0285000000000100", false, ""},      // five length bytes
      {"0284ffffffff00", false, ""},        // a huge length over the few bytes left
      {"1f0100", false, ""},                // multi-byte tag
      {"0482010000", false, ""},            // 256 claimed, 1 there
  };
  for (const Case& C : Cases) {
    const std::string Data = test::Unhex(C.Hex);
    TDERReader R(Data);
    uint8_t Tag = 0;
    std::string Content;
    EXPECT_EQ(R.ReadItem(Tag, Content), C.Ok) << C.Hex;
    if (C.Ok) {
      EXPECT_EQ(test::Hex(Content), C.Content) << C.Hex;
    } else {
      EXPECT_EQ(R.Position(), 0u) << C.Hex;
    }
  }
}

TEST(DERUnitTest, ObjectIdentifiersAndItemsRoundTrip) {
  struct Case {
    const char* Dotted;
    const char* Hex;
  } Cases[] = {
      {"1.3.14.3.2.26", "2b0e03021a"},
      {"2.16.840.1.101.3.4.2.1", "608648016503040201"},
      {"1.2.840.113549.1.1.1", "2a864886f70d010101"},
  };
  for (const Case& C : Cases) {
    EXPECT_EQ(test::Hex(DEREncodeOID(C.Dotted)), C.Hex);
    EXPECT_EQ(DERDecodeOID(test::Unhex(C.Hex)), C.Dotted);
  }
  for (const char* Bad : {"", "1", "3.1", "1.40", "1..2", "1.2.", "a.b"}) EXPECT_EQ(DEREncodeOID(Bad), "") << Bad;
  for (const char* Bad : {"", "2b86", "2b8001"}) EXPECT_EQ(DERDecodeOID(test::Unhex(Bad)), "") << Bad;
  // Long lengths: 127 bytes stay short-form, 128 and 300 take one and two length bytes.
  for (size_t N : {size_t{127}, size_t{128}, size_t{300}}) {
    const std::string Item = DEREncodeItem(DER_OCTET_STRING, std::string(N, 'x'));
    TDERReader R(Item);
    std::string Content;
    ASSERT_TRUE(R.ReadExpected(DER_OCTET_STRING, Content));
    EXPECT_EQ(Content.size(), N);
    EXPECT_TRUE(R.AtEnd());
  }
  EXPECT_EQ(test::Hex(DEREncodeUnsigned(test::Unhex("0080"))), "0080");
  EXPECT_EQ(test::Hex(DEREncodeUnsigned(test::Unhex("00007f"))), "7f");
  EXPECT_EQ(test::Hex(DEREncodeUnsigned("")), "00");
}

std::string Pem(const std::string& Key) { return test::ReadFileBytes(test::KeyInfo().at(Key + ".pem")); }

const char* const KeyNames[] = {"k1024", "k2048", "e3", "k1000", "k1032", "k512"};

TEST(RSAUnitTest, PrivateKeysReadAsOpensslPrintsThem) {
  const struct {
    const char* Name;
    int32_t Bits;
  } Sizes[] = {{"k1024", 1024}, {"k2048", 2048}, {"e3", 1024}, {"k1000", 1000}, {"k1032", 1032}, {"k512", 512}};
  for (const auto& S : Sizes) {
    const test::TPeerAnswer& Info = test::KeyInfo();
    const std::string Prefix = std::string(S.Name) + ".fields.";
    TRSAKey Key;
    ASSERT_TRUE(LoadRSAPrivateKey(Info.at(std::string(S.Name) + ".pem"), Key, false, false)) << S.Name;
    EXPECT_EQ(Key.KeyBits, S.Bits) << S.Name;
    EXPECT_EQ(HexOf(Key.N), Info.at(Prefix + "N")) << S.Name;
    EXPECT_EQ(HexOf(Key.E), Info.at(Prefix + "E")) << S.Name;
    EXPECT_EQ(HexOf(Key.D), Info.at(Prefix + "D")) << S.Name;
    EXPECT_EQ(HexOf(Key.P), Info.at(Prefix + "P")) << S.Name;
    EXPECT_EQ(HexOf(Key.Q), Info.at(Prefix + "Q")) << S.Name;
    EXPECT_EQ(HexOf(Key.DP), Info.at(Prefix + "DP")) << S.Name;
    EXPECT_EQ(HexOf(Key.DQ), Info.at(Prefix + "DQ")) << S.Name;
    EXPECT_EQ(HexOf(Key.QInv), Info.at(Prefix + "QInv")) << S.Name;
    TRSAKey Public;
    ASSERT_TRUE(LoadRSAPublicKey(Info.at(std::string(S.Name) + ".p"), Public, true, true)) << S.Name;
    EXPECT_EQ(HexOf(Public.N), Info.at(Prefix + "N"));
    EXPECT_EQ(HexOf(Public.E), Info.at(Prefix + "E"));
    EXPECT_EQ(Public.KeyBits, S.Bits);
  }
  TRSAKey E3;
  ASSERT_TRUE(LoadRSAPrivateKey(test::KeyInfo().at("e3.pem"), E3, false, false));
  EXPECT_EQ(HexOf(E3.E), "3");
}

TEST(RSAUnitTest, FormsAndLabels) {
  const std::string Pem = test::ReadFileBytes(test::KeyInfo().at("k1024.pem"));
  std::string Body;
  ASSERT_TRUE(ExtractPEMBody(Pem, "-----BEGIN RSA PRIVATE KEY-----", "-----END RSA PRIVATE KEY-----", Body));
  TRSAKey Key;
  EXPECT_TRUE(LoadRSAPrivateKey(Pem, Key, true, false));
  // Bare Base64 without label lines: only with AllowBare.
  EXPECT_TRUE(LoadRSAPrivateKey(Body, Key, true, true));
  EXPECT_EQ(Key.KeyBits, 1024);
  EXPECT_FALSE(LoadRSAPrivateKey(Body, Key, true, false));
  EXPECT_EQ(Key.KeyBits, 0);
  // PKCS #8 (opendkim-genkey's own file), a public key, garbage and nothing read no private key.
  const std::string Bad[] = {test::ReadFileBytes(test::KeyInfo().at("k1024.pkcs8")),
                             "-----BEGIN PUBLIC KEY-----\n" + test::KeyInfo().at("k1024.p") + "\n-----END PUBLIC KEY-----\n",
                             "not a key at all", "", Base64Encode(std::string("\x30\x03\x02\x01\x00", 5)),
                             Body.substr(0, Body.size() / 2)};
  for (const std::string& B : Bad) {
    EXPECT_FALSE(LoadRSAPrivateKey(B, Key, true, true)) << B.substr(0, 40);
    EXPECT_EQ(Key.KeyBits, 0);
  }
  EXPECT_FALSE(LoadRSAPrivateKey("/nonexistent/key.pem", Key, false, true));
  // The public form with its labels, and a truncated one.
  const std::string Pub = "-----BEGIN PUBLIC KEY-----\n" + test::KeyInfo().at("k2048.p") + "\n-----END PUBLIC KEY-----\n";
  EXPECT_TRUE(LoadRSAPublicKey(Pub, Key, true, false));
  EXPECT_EQ(Key.KeyBits, 2048);
  EXPECT_FALSE(LoadRSAPublicKey(test::KeyInfo().at("k2048.p").substr(0, 200), Key, true, true));
}

// Signatures equal openssl's byte for byte, and openssl verifies ours.
TEST(RSAUnitTest, SignaturesEqualOpenssl) {
  test::TempDir Dir;
  struct Row {
    std::string Key;
    uint8_t Algorithm;
    std::string Text;
  };
  std::vector<Row> Rows;
  for (const char* Name : KeyNames)
    for (uint8_t Algorithm : {uint8_t{0}, uint8_t{1}})
      for (const std::string& Text : {std::string(), std::string(3000, 'a') + "\r\n"})
        Rows.push_back({Name, Algorithm, Text});
  Rows.push_back({"k1024", 1, test::KeyInfo().at("zero")});
  std::string Jobs;
  std::vector<std::string> Ours;
  int N = 0;
  for (const Row& R : Rows) {
    std::string Signature;
    ASSERT_TRUE(RSASignText(R.Text, Pem(R.Key), R.Algorithm, Signature)) << R.Key;
    Ours.push_back(Signature);
    Jobs += std::string(Jobs.empty() ? "" : ", ") + "{\"key\": " + test::JsonText(test::KeyInfo().at(R.Key + ".pem")) +
            ", \"hash\": \"" + (R.Algorithm == 1 ? "sha256" : "sha1") + "\", \"text\": \"" + test::Hex(R.Text) +
            "\", \"textfile\": " + test::JsonText(Dir.File("t" + std::to_string(N++))) +
            ", \"ours\": " + test::JsonText(Signature) + "}";
  }
  const test::TPeerAnswer A = test::DKIMPeer("{\"cmd\": \"openssl\", \"jobs\": [" + Jobs + "]}");
  for (size_t I = 0; I < Ours.size(); ++I) {
    EXPECT_EQ(Ours[I], A.at(std::to_string(I) + ".sig")) << I;
    EXPECT_EQ(A.at(std::to_string(I) + ".ok"), "1") << I;
  }
  // The searched text's rsa-sha256 signature under the 1024-bit key starts with byte 0
  // and still has the modulus' length.
  std::string Zero;
  ASSERT_TRUE(RSASignText(test::KeyInfo().at("zero"), Pem("k1024"), 1, Zero));
  const std::string Raw = Base64Decode(Zero);
  ASSERT_EQ(Raw.size(), 128u);
  EXPECT_EQ(Raw[0], '\0');
  EXPECT_TRUE(RSAVerifyText(test::KeyInfo().at("zero"), test::KeyInfo().at("k1024.p"), Zero, 1));
}

TEST(RSAUnitTest, KeysThatCannotSignGiveNoSignature) {
  std::string Signature = "old";
  EXPECT_FALSE(RSASignText("x", test::ReadFileBytes(test::KeyInfo().at("k1024.pkcs8")), 1, Signature));
  EXPECT_EQ(Signature, "");
  EXPECT_FALSE(RSASignText("x", "garbage", 1, Signature));
  EXPECT_FALSE(RSASignText("x", "", 0, Signature));
}

TEST(RSAUnitTest, PKCS1BlocksAreBuiltAndReadExactly) {
  const std::string D1 = SHA1String("abc", false), D256 = SHA256String("abc", false);
  std::string Block, Digest;
  ASSERT_TRUE(EncodePKCS1Digest(D256, 128, 1, Block));
  EXPECT_EQ(Block.size(), 127u);
  EXPECT_EQ(test::Hex(Block.substr(0, 2)), "01ff");
  EXPECT_EQ(test::Hex(Block.substr(Block.size() - 52)),
            "003031300d060960864801650304020105000420" + test::Hex(D256));
  ASSERT_TRUE(DecodePKCS1Digest(Block, Digest));
  EXPECT_EQ(Digest, D256);
  ASSERT_TRUE(EncodePKCS1Digest(D1, 125, 0, Block));
  EXPECT_EQ(test::Hex(Block.substr(Block.size() - 36)), "003021300906052b0e03021a05000414" + test::Hex(D1));
  ASSERT_TRUE(DecodePKCS1Digest(Block, Digest));
  EXPECT_EQ(Digest, D1);
  // Too short for eight padding bytes.
  EXPECT_FALSE(EncodePKCS1Digest(D256, 61, 1, Block));
  EXPECT_TRUE(EncodePKCS1Digest(D256, 62, 1, Block));
  // Faulty blocks.
  ASSERT_TRUE(EncodePKCS1Digest(D256, 128, 1, Block));
  std::string Faults[] = {Block + "x", Block.substr(0, Block.size() - 1), "\x02" + Block.substr(1),
                          Block.substr(0, 1) + std::string(7, '\xFF') + Block.substr(Block.size() - 52), ""};
  Faults[4] = Block;
  Faults[4][10] = '\xFE';
  for (const std::string& F : Faults) EXPECT_FALSE(DecodePKCS1Digest(F, Digest)) << test::Hex(F.substr(0, 12));
}

TEST(RSAUnitTest, OperationsRoundTripAndCount) {
  TRSAKey Key;
  ASSERT_TRUE(LoadRSAPrivateKey(test::KeyInfo().at("k1000.pem"), Key, false, false));
  const uint64_t Before = RSAOperationCount();
  std::string S, M;
  RSAPrivateOp("message", Key.D, Key.N, S);
  RSAPublicOp(S, Key.E, Key.N, M);
  EXPECT_EQ(M, "message");
  EXPECT_EQ(RSAOperationCount(), Before + 2);
  TFGInt Zero;
  RSAPublicOp("x", Key.E, Zero, M);
  EXPECT_EQ(M, "");
}

}  // namespace
}  // namespace qz
