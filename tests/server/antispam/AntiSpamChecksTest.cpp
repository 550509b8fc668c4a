// The antispam settings' initial values, score points, the reason text, the
// score classes, the per-recipient opt-in, the roster and the address-book
// precondition, on a test server with two local domains.
#include "server/antispam/AntiSpamChecksUnit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "QZTestPaths.h"
#include "base/ServerConfigUnit.h"
#include "base/StructureUnit.h"
#include "server/core/AntiSpamSettingsUnit.h"
#include "server/core/DomainUnit.h"
#include "server/core/SMTPUnit.h"
#include "support/ServerRecords.h"
#include "support/TestUtil.h"
#include "testsupport/ServerFixture.h"

namespace qz {
namespace {

// Puts the antispam settings back after each test.
class SettingsReset {
 public:
  // The constructor resets too, so a test starts from the initial values even when something that
  // ran earlier in the same process changed the global settings. The destructor also runs when a
  // failed ASSERT leaves the test early.
  SettingsReset() { ResetAntiSpamSettings(); }
  ~SettingsReset() { ResetAntiSpamSettings(); }
};

// Turns a setting into text so that numbers and flags fit into one table with the strings. A
// stream prints a bool as 0 or 1 and a double with up to six significant digits. A one-byte
// integer would come out as a character, which the rows with int(...) avoid.
template <class T>
std::string Show(const T& Value) {
  std::ostringstream Out;
  Out << Value;
  return Out.str();
}

// Changes a number, a string and a flag, resets, and compares the settings with a table. Other
// tests here rely on the values a reset gives, so a new initial value can affect more than its
// row.
TEST(AntiSpamSettingsTest, InitialValuesAndReset) {
  SettingsReset Reset;
  // A field changed by a test comes back with the reset.
  AntiSpamSettings().MaxScore = 5;
  AntiSpamSettings().SubjectTag = "x";
  AntiSpamSettings().HashCheck = true;
  ResetAntiSpamSettings();
  const TAntiSpamSettings& S = AntiSpamSettings();
  struct Row {
    const char* Name;
    std::string Value;
    const char* Expected;
  } Rows[] = {
      {"NoAutoLearn", Show(S.NoAutoLearn), "0"},
      {"LearnTrustedAsLegitimate", Show(S.LearnTrustedAsLegitimate), "1"},
      {"MaxSizeKB", Show(S.MaxSizeKB), "128"},
      {"SpamAssassinMaxText", Show(S.SpamAssassinMaxText), "1536"},
      {"DailyLearnLimit", Show(S.DailyLearnLimit), "0"},
      {"SpamFolderByDefault", Show(S.SpamFolderByDefault), "1"},
      {"ArchiveLearned", Show(S.ArchiveLearned), "0"},
      {"UrlOnlyCharsetCheck", Show(S.UrlOnlyCharsetCheck), "1"},
      {"CharsetScore", Show(S.CharsetScore), "2"},
      {"Raw8BitCheck", Show(S.Raw8BitCheck), "1"},
      {"Raw8BitScore", Show(S.Raw8BitScore), "2"},
      {"TagSubject", Show(S.TagSubject), "1"},
      {"SubjectTag", S.SubjectTag, "[Spam]"},
      {"BypassTrusted", Show(S.BypassTrusted), "1"},
      {"ReleaseWords", S.ReleaseWords, ""},
      {"BlacklistWords", S.BlacklistWords, ""},
      {"ChallengeBlacklistScore", Show(S.ChallengeBlacklistScore), "10"},
      {"BypassLocalSenders", Show(S.BypassLocalSenders), "0"},
      {"RemoteRecipientsMode", Show(int(S.RemoteRecipientsMode)), "0"},
      {"BayesUseDelta", Show(S.BayesUseDelta), "1"},
      {"BayesEnabled", Show(S.BayesEnabled), "1"},
      {"BayesMaxTokens", Show(S.BayesMaxTokens), "100000"},
      {"BayesNoScore", Show(S.BayesNoScore), "0"},
      {"ChallengeNoAccountExempt", Show(S.ChallengeNoAccountExempt), "1"},
      {"ChallengeAddressBook", Show(S.ChallengeAddressBook), "1"},
      {"AddressBookCheckLocal", Show(S.AddressBookCheckLocal), "1"},
      {"RosterTrust", Show(S.RosterTrust), "0"},
      {"RemoteImageCheck", Show(S.RemoteImageCheck), "1"},
      {"NoTextCheck", Show(S.NoTextCheck), "1"},
      {"ScriptCheck", Show(S.ScriptCheck), "1"},
      {"TextMismatchCheck", Show(S.TextMismatchCheck), "1"},
      {"ImageCheck", Show(S.ImageCheck), "1"},
      {"BlankSubjectCheck", Show(S.BlankSubjectCheck), "1"},
      {"HTMLWords", S.HTMLWords, ""},
      {"ReceivedCheck", Show(S.ReceivedCheck), "1"},
      {"RefuseAction", Show(S.RefuseAction), "0"},
      {"CopySpamTo", S.CopySpamTo, ""},
      {"ChallengeResponse", Show(S.ChallengeResponse), "0"},
      {"ChallengeConditions", Show(S.ChallengeConditions), "0"},
      {"ChallengeSpam", Show(S.ChallengeSpam), "0"},
      {"ChallengeNonSpam", Show(S.ChallengeNonSpam), "0"},
      {"ChallengeBayesBand", Show(S.ChallengeBayesBand), "0"},
      {"ChallengeScoreBand", Show(S.ChallengeScoreBand), "0"},
      {"ChallengeBayesHigh", Show(S.ChallengeBayesHigh), "90"},
      {"ChallengeBayesLow", Show(S.ChallengeBayesLow), "30"},
      {"ChallengeScoreLow", Show(S.ChallengeScoreLow), "2"},
      {"ChallengeScoreHigh", Show(S.ChallengeScoreHigh), "10"},
      {"ChallengePerRecipient", Show(S.ChallengePerRecipient), "1"},
      {"ChallengeMode", Show(S.ChallengeMode), "0"},
      {"SpamAssassinEnabled", Show(S.SpamAssassinEnabled), "1"},
      {"SpamAssassinAlways", Show(S.SpamAssassinAlways), "1"},
      {"RulesFolder", S.RulesFolder, ""},
      {"SpamAssassinApply", Show(int(S.SpamAssassinApply)), "0"},
      {"SpamAssassinSkipCustom", Show(int(S.SpamAssassinSkipCustom)), "0"},
      {"MaxScore", Show(S.MaxScore), "1000"},
      {"LiveEnabled", Show(S.LiveEnabled), "1"},
      {"LiveServer", S.LiveServer, "localhost:8088"},
      {"LiveConfirmedScore", Show(S.LiveConfirmedScore), "10"},
      {"LiveBulkScore", Show(S.LiveBulkScore), "7"},
      {"LiveUnknownScore", Show(S.LiveUnknownScore), "0"},
      {"LiveAlways", Show(S.LiveAlways), "0"},
      {"LiveMaxScore", Show(S.LiveMaxScore), "0"},
      {"SpamEnabled", Show(S.SpamEnabled), "1"},
      {"SpamThreshold", Show(S.SpamThreshold), "3"},
      {"QuarantineEnabled", Show(S.QuarantineEnabled), "0"},
      {"QuarantineThreshold", Show(S.QuarantineThreshold), "2.4"},
      {"RefuseEnabled", Show(S.RefuseEnabled), "1"},
      {"RefuseThreshold", Show(S.RefuseThreshold), "10"},
      {"RemoteImageScore", Show(S.RemoteImageScore), "1.5"},
      {"NoTextScore", Show(S.NoTextScore), "1.5"},
      {"ScriptScore", Show(S.ScriptScore), "1.5"},
      {"TextMismatchScore", Show(S.TextMismatchScore), "1.5"},
      {"ImageScore", Show(S.ImageScore), "1"},
      {"HTMLWordsScore", Show(S.HTMLWordsScore), "1.5"},
      {"BlankSubjectScore", Show(S.BlankSubjectScore), "1"},
      {"ReceivedScore", Show(S.ReceivedScore), "1"},
      {"HashCheck", Show(S.HashCheck), "0"},
      {"HashLimit", Show(S.HashLimit), "10"},
      {"HashMinutes", Show(S.HashMinutes), "10"},
      {"HashScore", Show(S.HashScore), "3"},
      {"HashMode", Show(S.HashMode), "0"},
      {"SenderDomainCheck", Show(S.SenderDomainCheck), "0"},
      {"SenderDomainScore", Show(S.SenderDomainScore), "1.5"},
      {"HeloCheck", Show(S.HeloCheck), "0"},
      {"HeloScore", Show(S.HeloScore), "1.5"},
      {"SMTPCallbackCheck", Show(S.SMTPCallbackCheck), "0"},
      {"SMTPCallbackScore", Show(S.SMTPCallbackScore), "1.5"},
      {"SMTPCallbackTimeout", Show(S.SMTPCallbackTimeout), "3000"},
      {"BlacklistCheck", Show(S.BlacklistCheck), "0"},
      {"WhitelistCheck", Show(S.WhitelistCheck), "1"},
      {"ChallengeDeleteRefused", Show(S.ChallengeDeleteRefused), "0"},
      {"AntiSpamFolder", S.AntiSpamFolder, ""},
      {"ChallengeNoMessage", Show(S.ChallengeNoMessage), "1"},
      {"ChallengeOnlyNew", Show(S.ChallengeOnlyNew), "1"},
      {"ChallengeURL", S.ChallengeURL, ""},
      {"ChallengeSender", S.ChallengeSender, "<>"},
      {"ChallengeSenderName", S.ChallengeSenderName, "Challenge Response <>"},
      {"ChallengeDatabase", S.ChallengeDatabase, "spam\\antispam.db;;;;7;3"},
  };
  for (const Row& R : Rows) EXPECT_EQ(R.Value, R.Expected) << R.Name;
}

TEST(SpamPointsTest, HundredthsWithoutBinaryFractionLoss) {
  // The Bayes amounts of 0.45, 0.9, 0.95 and 1.0 at threshold 0.9:
  // p * 3 / T below it, 3 + (p - T) * 7 / (1 - T) from it on.
  const double T = 0.9;
  struct Case {
    double Value;
    // Values out of range must saturate: 1e12 would be 1e14 points, far beyond int32_t, and
    // converting such a double directly is undefined behaviour. NaN gives 0 and so adds nothing to
    // a score.
    int32_t Points;
  } Cases[] = {
      {0.45 * 3 / T, 150},
      {3 + (0.9 - T) * 7 / (1 - T), 300},
      {3 + (0.95 - T) * 7 / (1 - T), 650},  // 6.4999999999999991 before the rounding
      {3 + (1.0 - T) * 7 / (1 - T), 1000},
      {1.5, 150},
      {0.019999, 1},
      {-1.5, -150},
      {0.0, 0},
      {1e12, INT32_MAX},
      {-1e12, INT32_MIN},
      {std::numeric_limits<double>::infinity(), INT32_MAX},
      {std::numeric_limits<double>::quiet_NaN(), 0},
  };
  for (const Case& C : Cases) EXPECT_EQ(SpamPoints(C.Value), C.Points) << C.Value;
}

// SpamReasonText joins the names of the set reason bits with commas, in a fixed order. Some names
// carry a number or letters after an equals sign, which it takes from the connection.
TEST(SpamReasonTextTest, TableOrderAndDetails) {
  struct Case {
    const char* Name;
    uint16_t Reasons;
    // Hundredths, printed with two decimals: 1234 gives 12.34 and 5 gives 0.05. Bayes is printed
    // the same way, 9500 as 95.00.
    int32_t SAScore;
    uint32_t Bayes;
    // One mask serves Body, Charset and Live. Each picks out its own bits, so sdRaw8Bit and
    // sdLiveConfirmed under srBody leave an empty "Body=". The nine low bits, 0x1FF, give the nine
    // body letters.
    uint32_t Details;
    uint16_t Bypass;
    const char* Text;
  } Cases[] = {
      {"none", 0, 0, 0, 0, 0, ""},
      {"whitelisted", srBypass, 0, 0, 0, sbWhitelisted, "Bypass=W"},
      {"rule engine and Bayes", srBayes | srSpamAssassin, 1234, 9500, 0, 0, "SpamAssassin=12.34,Bayes=95.00"},
      {"body letters in their order", srBody, 0, 0, 0x1FF, 0, "Body=PENIBRSFK"},
      {"charset letters", srCharset, 0, 0, sdUrlOnlyCharset | sdRaw8Bit, 0, "Charset=FM"},
      {"Live confirmed wins", srLive, 0, 0, sdLiveConfirmed | sdLiveBulk, 0, "Live=Y"},
      {"Live bulk", srLive, 0, 0, sdLiveBulk, 0, "Live=H"},
      {"Live neither", srLive, 0, 0, 0, 0, "Live=N"},
      {"bypass letters in their order", srBypass, 0, 0, 0, 0x3FE, "Bypass=WTQOSBMGK"},
      {"names without details", 0x2000 | 0x1000 | 0x0800 | 0x0400 | 0x0100 | 0x0080 | 0x0040 | 0x0020 | 0x0010,
       0, 0, 0, 0, "StaticFilter,ContentFilter,AntiSpam,Rules,AntiVirus,Hash,Quarantine,Sender,Blacklist"},
      {"Live before the filters, Bypass before Blacklist", srLive | srStaticFilter | srBlacklist | srBypass, 0, 0, 0,
       sbSize, "Live=N,StaticFilter,Bypass=S,Blacklist"},
      {"details only of their own kind", srBody, 0, 0, sdRaw8Bit | sdLiveConfirmed, 0, "Body="},
      {"every bit", 0x7FFF, 5, 1, sdTextMismatch, sbTrusted,
       "SpamAssassin=0.05,Bayes=0.01,Body=P,Charset=,Live=N,StaticFilter,ContentFilter,AntiSpam,Rules,AntiVirus,"
       "Hash,Quarantine,Sender,Bypass=T,Blacklist"},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    TSMTPConnection Conn;
    Conn.SpamAssassinScore = C.SAScore;
    Conn.BayesProbability = C.Bayes;
    Conn.SpamDetails = C.Details;
    Conn.SpamBypass = C.Bypass;
    // Starting from "old" shows that the routine replaces the text instead of adding to it; the
    // first case, with no reasons, must empty it.
    TShortString Text = "old";
    SpamReasonText(C.Reasons, &Conn, Text);
    EXPECT_EQ(Text, C.Text);
  }
  TShortString Text;
  // Without a connection the names stand alone, with no equals sign, so a caller that has only the
  // reason bits may pass null.
  SpamReasonText(srBayes | srHash, nullptr, Text);
  EXPECT_EQ(Text, "Bayes,Hash");
}

TEST(ClassifySpamScoreTest, ClampAndClasses) {
  SettingsReset Reset;
  struct Case {
    const char* Name;
    // In points, while the thresholds are scores: 299 misses a threshold of 3.0 and 300 reaches
    // it.
    int32_t Score;
    bool QuarantineOn;
    double Quarantine;
    double Spam;
    bool RefuseOn;
    uint8_t Class;
    // 1234 ends at 1000, which still reaches the refuse threshold of 10, so the clamping does not
    // keep a high score from being refused.
    int32_t Clamped;
    // Follows the spam threshold and not the class: 400 points with quarantine at 3.5 give class 2
    // and set IsSpam, while 250 points with quarantine at 2.4 give class 2 and leave it false.
    bool IsSpam;
  } Cases[] = {
      {"12.34 clamped and refused", 1234, false, 2.4, 3.0, true, 3, 1000, true},
      {"refuse off: spam", 1234, false, 2.4, 3.0, false, 1, 1000, true},
      {"at the spam threshold", 300, false, 2.4, 3.0, true, 1, 300, true},
      {"just below it", 299, false, 2.4, 3.0, true, 0, 299, false},
      {"negative clamped to 0", -50, false, 2.4, 3.0, true, 0, 0, false},
      {"quarantine below spam", 250, true, 2.4, 3.0, true, 2, 250, false},
      {"quarantine below spam, score spam", 350, true, 2.4, 3.0, true, 1, 350, true},
      {"quarantine above spam, score between", 320, true, 3.5, 3.0, true, 1, 320, true},
      {"quarantine 3.5, spam 3.0, score 4.0", 400, true, 3.5, 3.0, true, 2, 400, true},
      {"a filter library's 505", 505, false, 2.4, 3.0, true, 1, 505, true},
      {"a filter library's 505, quarantine 5.0", 505, true, 5.0, 3.0, true, 2, 505, true},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    // MaxScore, SpamEnabled and RefuseThreshold are not set here and keep the 1000, 1 and 10 that
    // the reset gave them.
    TAntiSpamSettings& S = AntiSpamSettings();
    S.QuarantineEnabled = C.QuarantineOn;
    S.QuarantineThreshold = C.Quarantine;
    S.SpamThreshold = C.Spam;
    S.RefuseEnabled = C.RefuseOn;
    TSMTPConnection Conn;
    Conn.SpamScore = C.Score;
    EXPECT_EQ(ClassifySpamScore(Conn), C.Class);
    EXPECT_EQ(Conn.SpamScore, C.Clamped);
    EXPECT_EQ(Conn.IsSpam, C.IsSpam);
  }
  // Spam switched off leaves IsSpam alone, also when it was set before.
  AntiSpamSettings().SpamEnabled = false;
  // The last case left quarantine on at 5.0. The 500 points below would reach it and give class 2
  // instead of 0.
  AntiSpamSettings().QuarantineEnabled = false;
  TSMTPConnection Conn;
  Conn.SpamScore = 500;
  Conn.IsSpam = true;
  EXPECT_EQ(ClassifySpamScore(Conn), 0);
  EXPECT_TRUE(Conn.IsSpam);
}

// ---- opt-in, roster, address book ------------------------------------------------

using test::UsersCfg;

// Builds the content of a domain.cfg. The record is scrambled in place, so the setter has to run
// first, and Config holds no readable settings afterwards.
std::string DomainCfg(bool AntiSpamOn) {
  TDomainConfig Config;
  Config.SetAntiSpamEnabled(AntiSpamOn);
  XorScramble(Config.Bytes, kDomainConfigSize, 0);
  // The explicit length matters, because the bytes may hold zeros, at which a string built from a
  // bare pointer would stop.
  return std::string(reinterpret_cast<const char*>(Config.Bytes), kDomainConfigSize);
}

// on.test has antispam on, off.test off; in each a plain user, a user whose
// flag turns antispam off, and a mailing list with its flag set.
test::TServerLayout OptInLayout() {
  // The order of the domains matters: the mode 0 case for "plain", an address without a domain,
  // expects the setting of on.test, which is listed first. UserFlags 32 is the bit 0x20 used
  // further down. For a mailing list the flag is the value 2 in ListFlags, which list2 lacks.
  test::TServerLayout L;
  L.Domains = {
      {"on.test",
       {{"users.cfg", UsersCfg(R"({"records": [{"Aliases": "plain"}, {"Aliases": "flagged", "User.UserFlags": 32},
                                              {"AccountType": 1, "Aliases": "list", "ListFlags": 2},
                                              {"AccountType": 1, "Aliases": "list2"}]})")},
        {"domain.cfg", DomainCfg(true)}}},
      {"off.test",
       {{"users.cfg", UsersCfg(R"({"records": [{"Aliases": "plain"}, {"Aliases": "flagged", "User.UserFlags": 32}]})")},
        {"domain.cfg", DomainCfg(false)}}},
  };
  return L;
}

// Members are built in the order of their declaration, so the settings are reset before the server
// is set up. Destruction runs the other way round, with the server gone before the last reset.
class OptInTest : public ::testing::Test {
 protected:
  OptInTest() : Fixture(OptInLayout()) {}
  SettingsReset Reset;
  test::TServerFixture Fixture;
};

// Runs CheckAddressOptIn over the values of the mode. The bit 1 makes no difference to the
// outcome, so 5 acts like 4. Apart from that bit the mode has to be exactly 0, 2, 4 or 8; the mix
// 6 opts nobody in.
TEST_F(OptInTest, ModesOfTheAddressTest) {
  struct Case {
    uint8_t Mode;
    const char* Address;
    bool Exempt;  // ChallengeNoAccountExempt
    uint8_t RemoteMode;
    bool OptedIn;
  } Cases[] = {
      // 0: the account's flag inverts the domain's setting.
      {0, "plain@on.test", true, 0, true},
      {0, "Plain@ON.test", true, 0, true},
      {0, "flagged@on.test", true, 0, false},
      {0, "list@on.test", true, 0, false},
      {0, "list2@on.test", true, 0, true},
      {0, "plain@off.test", true, 0, false},
      {0, "flagged@off.test", true, 0, true},
      {0, "nobody@on.test", true, 0, false},
      {0, "nobody@on.test", false, 0, true},
      {0, "plain", true, 0, true},  // no domain: the primary one
      // A domain without settings is on only while remote recipients count like local ones.
      {0, "x@remote.example", false, 0, true},
      {0, "x@remote.example", false, 1, false},
      {0, "x@remote.example", true, 1, true},
      // 1 is mode 0 with the per-recipient bit.
      {1, "flagged@on.test", true, 0, false},
      {1, "plain@on.test", true, 0, true},
      // 2: the list.
      {2, "plain@on.test", true, 0, true},
      {2, "flagged@on.test", true, 0, false},
      {2, "x@remote.example", true, 0, true},
      {2, "y@remote.example", true, 0, false},
      // 4: the domain's setting.
      {4, "flagged@on.test", true, 0, true},
      {4, "plain@off.test", true, 0, false},
      {4, "x@remote.example", true, 0, true},
      {5, "x@remote.example", true, 2, false},
      // 8: the account's flag.
      {8, "plain@off.test", true, 0, true},
      {8, "flagged@on.test", true, 0, false},
      {8, "list@on.test", true, 0, false},
      {8, "nobody@on.test", true, 0, false},
      {8, "nobody@on.test", false, 0, true},
      // Any other mode: never.
      {6, "plain@on.test", true, 0, false},
      {16, "plain@on.test", true, 0, false},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(std::to_string(C.Mode) + " " + C.Address + " exempt " + std::to_string(C.Exempt) + " remote " +
                 std::to_string(C.RemoteMode));
    ServerConfig.AntiSpamOptInMode = C.Mode;
    ServerConfig.AntiSpamOptInList = "plain@on.test; X@Remote.Example";
    AntiSpamSettings().ChallengeNoAccountExempt = C.Exempt;
    AntiSpamSettings().RemoteRecipientsMode = C.RemoteMode;
    EXPECT_EQ(CheckAddressOptIn(C.Address, nullptr), C.OptedIn);
  }
}

TEST_F(OptInTest, GivenAccountIsUsedInsteadOfALookup) {
  TAccountRecord Flagged;
  Flagged.Set(AccountField::AccountType, atUser);
  Flagged.Set(AccountField::User::UserFlags, uint8_t(0x20));
  // plain@on.test would be opted in; the record handed in says otherwise.
  EXPECT_FALSE(CheckAddressOptIn("plain@on.test", &Flagged));
  TAccountRecord Plain;
  // This address has no account, and with ChallengeNoAccountExempt at its initial 1 a lookup in
  // mode 0 would give no opt-in. The empty record has no flag set, so the domain's setting counts.
  EXPECT_TRUE(CheckAddressOptIn("nobody@on.test", &Plain));
}

// The first bool asks about the whole recipient list, where one opted-in address is enough. With
// it false a single recipient decides, and the last bool chooses which one.
TEST_F(OptInTest, RecipientsOfAMessage) {
  TSMTPConnection Conn;
  // Only the last of the three is opted in, so the answer depends on the walk reaching the end of
  // the list.
  Conn.Recipients = "flagged@on.test;plain@off.test;plain@on.test";
  Conn.RecipientCount = 3;
  EXPECT_TRUE(IsAntiSpamEnabledFor(Conn, nullptr, true, false));
  Conn.Recipients = "flagged@on.test;plain@off.test";
  EXPECT_FALSE(IsAntiSpamEnabledFor(Conn, nullptr, true, false));
  Conn.Recipients = "";
  EXPECT_FALSE(IsAntiSpamEnabledFor(Conn, nullptr, true, false));

  Conn.Recipients = "flagged@on.test;plain@on.test";
  Conn.CurrentRecipient = 0;
  EXPECT_FALSE(IsAntiSpamEnabledFor(Conn, nullptr, false, false));
  Conn.CurrentRecipient = 1;
  EXPECT_TRUE(IsAntiSpamEnabledFor(Conn, nullptr, false, false));
  // CurrentOnly tests the pending recipient instead.
  Conn.PendingRecipient = "flagged@off.test";
  Conn.CurrentRecipient = 0;
  EXPECT_TRUE(IsAntiSpamEnabledFor(Conn, nullptr, false, true));
  Conn.PendingRecipient = "plain@off.test";
  EXPECT_FALSE(IsAntiSpamEnabledFor(Conn, nullptr, false, true));
}

// IsRosterContact reads ~im/roster.dat below the account's mailbox folder and compares the first
// field of a line, up to the semicolon, with the bare address.
TEST_F(OptInTest, RosterLinesMatchWithoutLetterCase) {
  const std::string Folder = Fixture.MailDir() + "on.test/plain/~im/";
  std::filesystem::create_directories(Folder);
  test::WriteFileBytes(Folder + "roster.dat",
                       "Friend@Example.ORG;Friend;Buddies\r\nlower@example.org\r\n;empty@example.org\r\n"
                       "partner@example.org.evil;x\r\n");
  TAccountRecord Account;
  Account.Set(AccountField::User::MailboxPath, std::string("on.test/plain"));
  struct Case {
    const char* Address;
    bool Contact;
  } Cases[] = {
      {"friend@example.org", true},
      {"FRIEND@example.org", true},
      {"Friend <Friend@Example.Org>", true},
      {"<lower@EXAMPLE.org>", true},
      {"empty@example.org", false},
      {"partner@example.org", false},
      {"friend@example.org.evil", false},
      {"", false},
  };
  for (const Case& C : Cases) EXPECT_EQ(IsRosterContact(Account, C.Address), C.Contact) << C.Address;

  // This mailbox has no roster file, which counts as having no contacts. The record after it has
  // no mailbox path at all, with the same answer.
  TAccountRecord NoRoster;
  NoRoster.Set(AccountField::User::MailboxPath, std::string("on.test/flagged"));
  EXPECT_FALSE(IsRosterContact(NoRoster, "friend@example.org"));
  TAccountRecord NoMailbox;
  EXPECT_FALSE(IsRosterContact(NoMailbox, "friend@example.org"));
}

// With AddressBookCheckLocal off the sender qualifies. With it on, an authenticated or trusted
// connection qualifies; otherwise neither the connection's sender domain nor the domain of the
// address passed in may be local.
TEST_F(OptInTest, AddressBookSenderPrecondition) {
  struct Case {
    bool CheckLocal;
    bool SenderDomainLocal;
    const char* Sender;
    bool Authenticated;
    bool Trusted;
    bool Qualifies;
  } Cases[] = {
      {false, true, "a@on.test", false, false, true},
      {true, false, "", false, false, true},
      {true, false, "a@remote.example", false, false, true},
      {true, false, "a@on.test", false, false, false},
      {true, false, "Name <a@OFF.test>", false, false, false},
      {true, false, "a@on.test", true, false, true},
      {true, false, "a@on.test", false, true, true},
      {true, true, "", false, false, false},
      {true, true, "a@remote.example", false, false, false},
      {true, true, "", true, false, true},
      {true, true, "", false, true, true},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(std::string(C.Sender) + " check-local " + std::to_string(C.CheckLocal) + " domain-local " +
                 std::to_string(C.SenderDomainLocal) + " auth " + std::to_string(C.Authenticated) + " trusted " +
                 std::to_string(C.Trusted));
    AntiSpamSettings().AddressBookCheckLocal = C.CheckLocal;
    TSMTPConnection Conn;
    Conn.SenderDomainLocal = C.SenderDomainLocal;
    Conn.Authenticated = C.Authenticated;
    Conn.Trusted = C.Trusted;
    EXPECT_EQ(AddressBookSenderQualifies(Conn, C.Sender), C.Qualifies);
  }
}

}  // namespace
}  // namespace qz
