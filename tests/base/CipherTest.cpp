/*
 * Checks the Blowfish and CAST-256 ciphers and the block modes they share through TCipher. A
 * cipher must be keyed first, by Init with raw key bytes or by InitKey with a text, and Mode then
 * selects how blocks are linked: 0 to 3 carry a state from one call to the next, 4 is plain ECB.
 * Done puts that state back to its start, so tests call it wherever a second coding or decoding
 * has to begin like the first. Published vectors, the classes' own vectors and a Python model
 * supply the expected results.
 */
#include "base/Cipher.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/DigestUnit.h"
#include "support/TestUtil.h"

namespace qz {
namespace {

using test::Hex;
using test::Unhex;

// Eric Young's Blowfish ECB vector set: key, plain, coded.
const char* const BlowfishEcb[][3] = {
    {"0000000000000000", "0000000000000000", "4EF997456198DD78"},
    {"FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF", "51866FD5B85ECB8A"},
    {"3000000000000000", "1000000000000001", "7D856F9A613063F2"},
    {"1111111111111111", "1111111111111111", "2466DD878B963C9D"},
    {"0123456789ABCDEF", "1111111111111111", "61F9C3802281B096"},
    {"1111111111111111", "0123456789ABCDEF", "7D0CC630AFDA1EC7"},
    {"FEDCBA9876543210", "0123456789ABCDEF", "0ACEAB0FC6A0A28D"},
    {"7CA110454A1A6E57", "01A1D6D039776742", "59C68245EB05282B"},
    {"0131D9619DC1376E", "5CD54CA83DEF57DA", "B1B8CC0B250F09A0"},
    {"07A1133E4A0B2686", "0248D43806F67172", "1730E5778BEA1DA4"},
    {"3849674C2602319E", "51454B582DDF440A", "A25E7856CF2651EB"},
    {"04B915BA43FEB5B6", "42FD443059577FA2", "353882B109CE8F1A"},
    {"0113B970FD34F2CE", "059B5E0851CF143A", "48F4D0884C379918"},
    {"0170F175468FB5E6", "0756D8E0774761D2", "432193B78951FC98"},
    {"43297FAD38E373FE", "762514B829BF486A", "13F04154D69D1AE5"},
    {"07A7137045DA2A16", "3BDD119049372802", "2EEDDA93FFD39C79"},
    {"04689104C2FD3B2F", "26955F6835AF609A", "D887E0393C2DA6E3"},
    {"37D06BB516CB7546", "164D5E404F275232", "5F99D04F5B163969"},
    {"1F08260D1AC2465E", "6B056E18759F5CCA", "4A057A3B24D3977B"},
    {"584023641ABA6176", "004BD6EF09176062", "452031C1E4FADA8E"},
    {"025816164629B007", "480D39006EE762F2", "7555AE39F59B87BD"},
    {"49793EBC79B3258F", "437540C8698F3CFA", "53C55F9CB49FC019"},
    {"4FB05E1515AB73A7", "072D43A077075292", "7A8E7BFA937E89A3"},
    {"49E95D6D4CA229BF", "02FE55778117F12A", "CF9C5D7A4986ADB5"},
    {"018310DC409B26D6", "1D9D5C5018F728C2", "D1ABB290658BC778"},
    {"1C587F1C13924FEF", "305532286D6F295A", "55CB3774D13EF201"},
    {"0101010101010101", "0123456789ABCDEF", "FA34EC4847B268B2"},
    {"1F1F1F1F0E0E0E0E", "0123456789ABCDEF", "A790795108EA3CAE"},
    {"E0FEE0FEF1FEF1FE", "0123456789ABCDEF", "C39E072D9FAC631D"},
    {"0000000000000000", "FFFFFFFFFFFFFFFF", "014933E0CDAFF6E4"},
    {"FFFFFFFFFFFFFFFF", "0000000000000000", "F21E9A77B71C49BC"},
    {"0123456789ABCDEF", "0000000000000000", "245946885754369A"},
    {"FEDCBA9876543210", "FFFFFFFFFFFFFFFF", "6B5C5A9C5D9E0A5A"},
};

// Same set, variable key length: the first 1..24 bytes of one key.
const char* const BlowfishSetKey[] = {
    "F9AD597C49DB005E", "E91D21C1D961A6D6", "E9C2B70A1BC65CF3", "BE1E639408640F05", "B39E44481BDB1E6E",
    "9457AA83B1928C0D", "8BB77032F960629D", "E87A244E2CC85E82", "15750E7A4F4EC577", "122BA70B3AB64AE0",
    "3A833C9AFFC537F6", "9409DA87A90F6BF2", "884F80625060B8B4", "1F85031C19E11968", "79D9373A714CA34F",
    "93142887EE3BE15C", "03429E838CE2D14B", "A4299E27469FF67B", "AFD5AED1C1BC96A8", "10851C0E3858DA9F",
    "E6F51ED79B9DB21F", "64A6E14AFD36B46F", "80C7D7D45A5479AD", "05044B62FA52D080",
};

// The Blowfish tables are in upper case while Hex gives lower case. The cast to unsigned char is
// needed because tolower is undefined for negative values other than EOF.
std::string Lower(std::string S) {
  for (auto& C : S) C = static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
  return S;
}

// Leaves the cipher keyed and in ECB mode, so the caller can decode with the same object right
// away. ECB carries nothing from block to block, hence no Done in between. Plain must be a whole
// number of blocks, or EncodeString throws.
std::string EcbEncode(TCipher& C, const std::string& Key, const std::string& Plain) {
  C.Init(Key.data(), static_cast<int32_t>(Key.size()), nullptr);
  C.Mode = 4;
  return C.EncodeString(Plain);
}

TEST(CipherTest, BlowfishEcbVectors) {
  TCipher_Blowfish C;
  for (const auto& V : BlowfishEcb) {
    SCOPED_TRACE(V[0]);
    const std::string Coded = EcbEncode(C, Unhex(V[0]), Unhex(V[1]));
    EXPECT_EQ(Hex(Coded), Lower(V[2]));
    EXPECT_EQ(Hex(C.DecodeString(Coded)), Lower(V[1]));
  }
  const std::string LongKey = Unhex("F0E1D2C3B4A5968778695A4B3C2D1E0F0011223344556677");
  for (size_t Len = 1; Len <= 24; ++Len) {
    SCOPED_TRACE(Len);
    // The table starts with the one-byte key, so the result for Len bytes stands at Len - 1.
    EXPECT_EQ(Hex(EcbEncode(C, LongKey.substr(0, Len), Unhex("FEDCBA9876543210"))), Lower(BlowfishSetKey[Len - 1]));
  }
  // Key sizes are clamped: all 56 bytes count, more are cut, a negative size
  // is an empty key.
  std::string Key60;
  // The step of 7 makes all 60 bytes differ modulo 256, so no two cuts of the key end in the same
  // byte.
  for (int i = 0; i < 60; ++i) Key60 += static_cast<char>(i * 7 + 1);
  const std::string Block = Unhex("0123456789ABCDEF");
  EXPECT_EQ(EcbEncode(C, Key60, Block), EcbEncode(C, Key60.substr(0, 56), Block));
  // Guards against a limit set too low: byte 56 has to change the result, while bytes 57 to 60
  // above must not.
  EXPECT_NE(EcbEncode(C, Key60.substr(0, 56), Block), EcbEncode(C, Key60.substr(0, 55), Block));
  TCipher_Blowfish Empty, Negative;
  Empty.Init(Key60.data(), 0, nullptr);
  Negative.Init(Key60.data(), -5, nullptr);
  EXPECT_TRUE(Negative.GetFlag(TCipher::FlagInitialized));
  EXPECT_EQ(Negative.Vector, Empty.Vector);
  // Both objects are new and in the default mode with equal vectors, so equal output means the key
  // schedules agree too.
  EXPECT_EQ(Negative.EncodeString(Block), Empty.EncodeString(Block));
}

TEST(CipherTest, Cast256Rfc2612Vectors) {
  const char* const Cases[][2] = {
      {"2342bb9efa38542c0af75647f29f615d", "c842a08972b43d20836c91d1b7530f6b"},
      {"2342bb9efa38542cbed0ac83940ac298bac77a7717942863", "1b386c0210dcadcbdd0e41aa08a7a7e8"},
      {"2342bb9efa38542cbed0ac83940ac2988d7c47ce264908461cc1b5137ae6b604", "4f6a2038286897b9c9870136553317fa"},
  };
  TCipher_Cast256 C;
  for (const auto& V : Cases) {
    SCOPED_TRACE(V[0]);
    // The vectors encipher one block of 16 zero bytes, under keys of 16, 24 and 32 bytes.
    const std::string Coded = EcbEncode(C, Unhex(V[0]), std::string(16, '\0'));
    EXPECT_EQ(Hex(Coded), V[1]);
    EXPECT_EQ(C.DecodeString(Coded), std::string(16, '\0'));
  }
  // Keys beyond 32 bytes are cut to 32.
  const std::string Key256 = Unhex(Cases[2][0]);
  // The key has 37 bytes here, and the result must be that of its first 32.
  EXPECT_EQ(Hex(EcbEncode(C, Key256 + "extra", std::string(16, '\0'))), Cases[2][1]);
}

TEST(CipherTest, ClassSizesAndOwnTestVectors) {
  std::unique_ptr<TCipher> All[] = {std::make_unique<TCipher_Blowfish>(), std::make_unique<TCipher_Cast256>()};
  const int32_t Sizes[][3] = {{8, 56, 4168}, {16, 32, 384}};
  for (int i = 0; i < 2; ++i) {
    TCipher& C = *All[i];
    SCOPED_TRACE(C.ClassName());
    // BufSize is the block length in bytes and KeySize the longest key taken. Both are read before
    // keying, so they must be set by the constructor.
    EXPECT_EQ(C.BufSize, Sizes[i][0]);
    EXPECT_EQ(C.KeySize, Sizes[i][1]);
    EXPECT_EQ(C.UserSize, Sizes[i][2]);
    EXPECT_EQ(C.Mode, 0);
    EXPECT_FALSE(C.GetFlag(TCipher::FlagInitialized));
    const TCipherTestVector& V = C.TestVector();
    const size_t N = static_cast<size_t>(C.BufSize);
    // The class's own vector covers exactly one block, so Plain and Coded are read for BufSize
    // bytes and only the key brings its own length.
    const std::string Coded = EcbEncode(C, std::string(reinterpret_cast<const char*>(V.Key), size_t(V.KeySize)),
                                        std::string(reinterpret_cast<const char*>(V.Plain), N));
    EXPECT_EQ(Coded, std::string(reinterpret_cast<const char*>(V.Coded), N));
  }
}

TEST(CipherTest, CodingBeforeInitRaises) {
  // The message starts with the name of the concrete class, so both ciphers are tried, one on the
  // encoding and one on the decoding side.
  TCipher_Blowfish C;
  try {
    C.EncodeString("x");
    FAIL() << "no exception";
  } catch (const ECipherException& E) {
    EXPECT_EQ(E.ErrorCode, 3);
    EXPECT_EQ(E.Message, "TCipher_Blowfish is not initialized call Init() or InitKey() before.");
  }
  // Protect makes an initialised cipher uninitialised again.
  TCipher_Cast256 K;
  K.InitKey("key");
  EXPECT_TRUE(K.GetFlag(TCipher::FlagKeyed));
  EXPECT_TRUE(K.GetFlag(TCipher::FlagInitialized));
  K.Protect();
  EXPECT_FALSE(K.GetFlag(TCipher::FlagKeyed));
  try {
    // Even an empty text raises: the check for a keyed cipher comes before any look at the length.
    K.DecodeString("");
    FAIL() << "no exception";
  } catch (const ECipherException& E) {
    EXPECT_EQ(E.ErrorCode, 3);
    EXPECT_EQ(E.Message, "TCipher_Cast256 is not initialized call Init() or InitKey() before.");
  }
}

TEST(CipherTest, EcbRefusesPartialBlocksAndUnknownModes) {
  TCipher_Blowfish C;
  C.InitKey("secret");
  C.Mode = 4;
  // 20 bytes are two Blowfish blocks and four bytes over. The length has to be checked before the
  // first block is coded, or Out would already hold 16 new bytes when the exception comes.
  std::string Data(20, 'a');
  std::string Out(20, 'z');
  try {
    C.EncodeBuffer(Data.data(), Out.data(), Data.size());
    FAIL() << "no exception";
  } catch (const ECipherException& E) {
    EXPECT_EQ(E.ErrorCode, CipherErrPartialBlock);
  }
  EXPECT_EQ(Out, std::string(20, 'z'));  // nothing written
  EXPECT_THROW(C.DecodeString(Data), ECipherException);
  // The same object codes 16 bytes correctly afterwards, so a refused call does not spoil it.
  EXPECT_EQ(C.DecodeString(C.EncodeString(Data.substr(0, 16))), Data.substr(0, 16));
  // Mode is a plain field that takes any value; the first number past ECB is noticed only when
  // coding starts.
  C.Mode = 5;
  try {
    C.EncodeString("abc");
    FAIL() << "no exception";
  } catch (const ECipherException& E) {
    EXPECT_EQ(E.ErrorCode, CipherErrInvalidMode);
  }
}

// Every mode codes every length reversibly, in place and into another area;
// the coded text differs from the plain one.
TEST(CipherTest, AllModesRoundTripEveryLength) {
  // The step of 37 gives 70 different bytes, so swapped or repeated bytes show up in the
  // comparison.
  std::string Plain;
  for (int i = 0; i < 70; ++i) Plain += static_cast<char>(i * 37 + 11);
  std::unique_ptr<TCipher> All[] = {std::make_unique<TCipher_Blowfish>(), std::make_unique<TCipher_Cast256>()};
  for (auto& C : All) {
    C->InitKey("round trip");
    for (uint8_t Mode = 0; Mode <= 4; ++Mode) {
      C->Mode = Mode;
      for (size_t Len = 0; Len <= Plain.size(); ++Len) {
        // ECB takes whole blocks only, which leaves the multiples of 8 for Blowfish and of 16 for
        // CAST-256, zero included.
        if (Mode == 4 && Len % static_cast<size_t>(C->BufSize) != 0) continue;
        SCOPED_TRACE(C->ClassName() + " mode " + std::to_string(Mode) + " length " + std::to_string(Len));
        const std::string P = Plain.substr(0, Len);
        // The object is keyed once for all lengths, so each coding has to start from the initial
        // state. Without this call, and the ones below, decoding would go on from where encoding
        // stopped and give other bytes.
        C->Done();
        const std::string Coded = C->EncodeString(P);
        ASSERT_EQ(Coded.size(), Len);
        // Very short texts may code to themselves by chance, about once in 256 for a single byte,
        // so the check starts at four bytes.
        if (Len >= 4) {
          EXPECT_NE(Coded, P);
        }
        C->Done();
        EXPECT_EQ(C->DecodeString(Coded), P);
        std::string InPlace = P;
        C->Done();
        // Source and target are the same memory: a mode that needs the old coded block after
        // writing the new one must have saved it first.
        C->EncodeBuffer(InPlace.data(), InPlace.data(), InPlace.size());
        EXPECT_EQ(InPlace, Coded);
        C->Done();
        C->DecodeBuffer(InPlace.data(), InPlace.data(), InPlace.size());
        EXPECT_EQ(InPlace, P);
      }
    }
  }
}

TEST(CipherTest, DoneRestartsTheChaining) {
  // ECB is left out because it has no state to restart and would refuse these 15 bytes.
  for (uint8_t Mode = 0; Mode <= 3; ++Mode) {
    SCOPED_TRACE(Mode);
    TCipher_Blowfish C;
    C.Mode = Mode;
    C.InitKey("password");
    const std::string First = C.EncodeString("same text twice");
    // No Done before this call, so it continues the chain of the first one and the same text must
    // code differently.
    const std::string Chained = C.EncodeString("same text twice");
    EXPECT_NE(First, Chained);
    C.Done();
    EXPECT_EQ(C.EncodeString("same text twice"), First);
    // The empty string codes to nothing and leaves the state alone.
    C.Done();
    // Checked right after Done, so that the next line would differ from First if the empty call
    // had moved the state.
    EXPECT_EQ(C.EncodeString(""), "");
    EXPECT_EQ(C.EncodeString("same text twice"), First);
  }
}

// InitKey keys with the SHA-1 digest of the text (20 bytes for both
// ciphers), the vector being the enciphered all-0xFF block; the empty text
// keys with the digest of no bytes.
TEST(CipherTest, InitKeyUsesTheSha1DigestOfTheText) {
  for (const std::string Text : {"", "secret", "a much longer pass phrase than any key size"}) {
    SCOPED_TRACE(Text);
    // Init gets the digest as 20 raw bytes. That is within the key limits of both ciphers, 56 and
    // 32, so nothing is cut.
    const std::string Digest = SHA1String(Text, false);
    TCipher_Blowfish A, B;
    A.InitKey(Text);
    B.Init(Digest.data(), 20, nullptr);
    // With a null IV the vector comes from enciphering under the new key, so equal vectors already
    // point to equal keys.
    EXPECT_EQ(A.Vector, B.Vector);
    // 20 bytes end in a short piece for both ciphers: two blocks and four bytes for Blowfish, one
    // block and four bytes for CAST-256.
    EXPECT_EQ(A.EncodeString("twenty bytes of text"), B.EncodeString("twenty bytes of text"));
    TCipher_Cast256 C, D;
    C.InitKey(Text);
    D.Init(Digest.data(), 20, nullptr);
    EXPECT_EQ(C.EncodeString("twenty bytes of text"), D.EncodeString("twenty bytes of text"));
    // The plain digest does not stay in the hash object.
    ASSERT_TRUE(A.Hash);
    EXPECT_NE(A.Hash->DigestText(), Digest);
  }
  // Keying works in every mode: the 20-byte digest is no whole number of
  // blocks, yet ECB keying does not refuse it.
  for (uint8_t Mode = 0; Mode <= 4; ++Mode) {
    SCOPED_TRACE(Mode);
    TCipher_Cast256 C;
    // Set before keying, unlike in most tests here, so that InitKey itself runs in this mode. D
    // keeps the default mode, and equal vectors show that the mode has no influence on keying.
    C.Mode = Mode;
    EXPECT_NO_THROW(C.InitKey("any mode"));
    TCipher_Cast256 D;
    D.InitKey("any mode");
    EXPECT_EQ(C.Vector, D.Vector);
  }
  // An explicit IV replaces the enciphered all-0xFF block.
  TCipher_Blowfish C;
  // The IV is passed as a bare pointer without a length, so it must supply a full block, 8 bytes
  // for Blowfish.
  const std::string IV = "12345678";
  C.InitKey("k", IV.data());
  EXPECT_EQ(std::string(C.Vector.begin(), C.Vector.end()), IV);
  // Feedback is the running state and starts as a copy of the vector.
  EXPECT_EQ(std::string(C.Feedback.begin(), C.Feedback.end()), IV);
}

TEST(CipherTest, XORBuffersAllLengths) {
  // Lengths from 0 to 9 take in a full four- or eight-byte word as well as the odd bytes before
  // and after it. 0x5A xor 0x0F is 0x55 in every position.
  for (size_t Len = 0; Len <= 9; ++Len) {
    std::string A(Len, '\x5a'), B(Len, '\x0f'), D(Len, '\0');
    XORBuffers(A.data(), B.data(), Len, D.data());
    EXPECT_EQ(D, std::string(Len, '\x55'));
  }
}

// The default mode (and CBC, 8-bit CFB and OFB) against the model of
// support/blowfish_model.py over python3-cryptography's Blowfish, keyed with
// the SHA-1 digest of the text; lengths with short last pieces included.
TEST(CipherTest, BlowfishModesMatchPythonModel) {
  // The fixed seed gives the same texts on every run, so a failing case can be repeated.
  std::mt19937 Rng(5);
  struct Case {
    int Mode;
    std::string Key, Plain;
  };
  std::vector<Case> Cases;
  std::ostringstream In;
  const char* Keys[] = {"", "password", "\xe4\xf6\xfc-8bit key"};
  for (int Mode = 0; Mode <= 3; ++Mode) {
    for (const char* Key : Keys) {
      for (size_t Len : {0, 1, 4, 7, 8, 9, 15, 16, 20, 23, 24, 33, 100, 257}) {
        std::string P(Len, '\0');
        for (auto& C : P) C = static_cast<char>(Rng());
        Cases.push_back({Mode, Key, P});
        // One line per case with mode, key and text in hex. Empty values are written as "-",
        // because an empty field would vanish between the blanks and shift the ones after it.
        In << Mode << ' ' << (Hex(Key).empty() ? "-" : Hex(Key)) << ' ' << (P.empty() ? "-" : Hex(P)) << '\n';
      }
    }
  }
  // All 168 cases (4 modes, 3 keys, 14 lengths) go through a single run of the model, which saves
  // starting Python for each one.
  const test::CommandResult Model = test::RunCommand(
      std::string(test::Python3()) + " " + test::ShellQuote(test::DataPath("support/blowfish_model.py")), In.str());
  ASSERT_EQ(Model.ExitCode, 0) << "the Blowfish model did not run";
  std::istringstream Lines(Model.Output);
  for (const auto& C : Cases) {
    SCOPED_TRACE("mode " + std::to_string(C.Mode) + " key '" + C.Key + "' length " + std::to_string(C.Plain.size()));
    std::string Want;
    // Results are matched by order alone, so every case must read exactly one word. The assertion
    // stops the test when the model gave too few lines.
    ASSERT_TRUE(Lines >> Want);
    // The model also marks an empty result with "-", since the stream operator skips blank lines
    // and would take the next case's result.
    if (Want == "-") Want.clear();
    TCipher_Blowfish Enc;
    Enc.Mode = static_cast<uint8_t>(C.Mode);
    Enc.InitKey(C.Key);
    const std::string Coded = Enc.EncodeString(C.Plain);
    EXPECT_EQ(Hex(Coded), Want);
    // Decoding with its own object shows that key text and mode are all it needs, and no Done is
    // called since its state is still the initial one.
    TCipher_Blowfish Dec;  // a fresh object keyed with the same text
    Dec.Mode = static_cast<uint8_t>(C.Mode);
    Dec.InitKey(C.Key);
    EXPECT_EQ(Dec.DecodeString(Coded), C.Plain);
  }
}

}  // namespace
}  // namespace qz
