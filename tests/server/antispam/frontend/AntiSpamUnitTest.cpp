// The antispam front end on small message files in a server folder: the
// bypasses, the Bayesian score from a spam.db, learning and its daily
// limit, the action step (release words, refusal, copies, the subject tag),
// the log line, and what happens without an antispam folder or with a
// header block the editor refuses.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/MimeMessageUnit.h"
#include "base/ServerConfigUnit.h"
#include "platform/win/Clock.h"
#include "server/antispam/AntiSpamChecksUnit.h"
#include "server/antispam/BayesianUnit.h"
#include "server/antispam/SpamAssassinUnit.h"
#include "server/antispam/frontend/AntiSpamUnit.h"
#include "server/core/AntiSpamSettingsUnit.h"
#include "server/core/LocalDeliveryUnit.h"
#include "server/core/SMTPUnit.h"
#include "server/rules/ContentFilterUnit.h"
#include "support/FakeTime.h"
#include "support/TestUtil.h"
#include "testsupport/FakeCoreServices.h"
#include "testsupport/ServerFixture.h"

namespace qz {
namespace {

const std::set<std::string> kAntiSpamSlots = {"SpamReasonText", "ClassifySpamScore", "IsAntiSpamEnabledFor",
                                              "IsRosterContact"};

test::TServerLayout Layout() {
  test::TServerLayout L;
  L.Domains = {{"example.com", {}}};
  L.Config = [](TServerConfig& C) {
    C.PostmasterName = "postmaster";
    C.PostmasterTitle = "Mail Server";
    C.HostName = "mx.example.com";
    C.LogLevels[0] = 1;
    C.LogLevels[9] = 3;
  };
  return L;
}

// One token line of a spam.db.
struct TToken {
  std::string Word;
  int Ham, Spam;
};

std::string SpamDB(int HamMessages, int SpamMessages, const std::vector<TToken>& Tokens) {
  std::string Text = std::to_string(Tokens.size()) + "\t" + std::to_string(HamMessages) + "\t" +
                     std::to_string(SpamMessages) + "\t0\t0\r\n";
  for (const TToken& T : Tokens)
    Text += T.Word + "\t46000\t" + std::to_string(T.Ham) + "\t" + std::to_string(T.Spam) + "\r\n";
  return Text;
}

class AntiSpamFront : public ::testing::Test {
 protected:
  AntiSpamFront() {
    test::ResetAntiSpamState();
    // Only what a test switches on scores.
    TAntiSpamSettings& S = AntiSpamSettings();
    S.LiveEnabled = false;
    S.WhitelistCheck = false;
    S.RemoteImageCheck = S.NoTextCheck = S.ScriptCheck = S.TextMismatchCheck = S.ImageCheck = false;
    S.BlankSubjectCheck = S.ReceivedCheck = false;
    S.UrlOnlyCharsetCheck = S.Raw8BitCheck = false;
  }
  ~AntiSpamFront() override { test::ResetAntiSpamState(); }

  // A queued message from ann@example.org to Recipients (";"-list without
  // brackets); LF line ends become CR LF.
  TSMTPConnection Message(const std::string& Text, const std::vector<std::string>& Recipients = {"bob@example.com"},
                          const std::string& Name = "msg.eml") {
    std::string Bytes;
    for (char C : Text) {
      if (C == '\n') Bytes += '\r';
      Bytes += C;
    }
    TSMTPConnection Conn;
    Conn.FileName = Server.TempFile(Name, Bytes);
    Conn.MailFrom = "<ann@example.org>";
    Conn.RemoteIP = "192.0.2.7";
    Conn.HeloName = "mail.example.org";
    Conn.SessionID = "ABC12345";
    Conn.Size = static_cast<int32_t>(Bytes.size());
    for (const std::string& R : Recipients) Conn.Recipients += "<" + R + ">;";
    Conn.RecipientCount = static_cast<uint16_t>(Recipients.size());
    return Conn;
  }

  // CheckMessageSpam; the record (nil when bypassed) is kept by the fixture.
  bool Check(TSMTPConnection& Conn) {
    TContentFilterRecord* Rec = nullptr;
    CheckMessageSpam(Conn, Rec);
    FRecords.emplace_back(Rec);
    return Rec != nullptr;
  }

  std::vector<std::string> SpamLog() const { return Server.LogLines(9, platform::EncodeDate(2026, 12, 13)); }
  std::vector<std::string> ServerLog() const { return Server.LogLines(0, platform::EncodeDate(2026, 12, 13)); }
  static bool AnyLineHas(const std::vector<std::string>& Lines, const std::string& Text) {
    for (const std::string& L : Lines)
      if (L.find(Text) != std::string::npos) return true;
    return false;
  }

  test::FixedTimeZone Zone{0};
  test::FakeClock Clock{test::SystemTime(2026, 12, 13, 9, 0, 0)};
  test::TServerFixture Server{Layout()};
  test::FakeCoreServices Fakes{kAntiSpamSlots};
  std::vector<std::unique_ptr<TContentFilterRecord>> FRecords;
};

const char* kPlain = "From: Ann <ann@example.org>\nTo: bob@example.com\nSubject: hello\n\nlunch at noon\n";

// ==== bypasses ====================================================================

TEST_F(AntiSpamFront, EachBypassSkipsTheScoringWithItsBit) {
  struct Case {
    const char* Name;
    std::function<void(TSMTPConnection&)> Set;
    uint16_t Bits;  // 0: not bypassed
  } Cases[] = {
      {"whitelisted", [](TSMTPConnection& C) { C.SpamBypassed = true; }, 0x2},
      {"trusted", [](TSMTPConnection& C) { C.Trusted = true; }, 0x4},
      {"authenticated", [](TSMTPConnection& C) { C.Authenticated = true; }, 0x4},
      {"trusted, bypass off",
       [](TSMTPConnection& C) {
         C.Trusted = true;
         AntiSpamSettings().BypassTrusted = false;
       },
       0},
      {"local sender",
       [](TSMTPConnection& C) {
         C.HasSenderAccount = true;
         AntiSpamSettings().BypassLocalSenders = true;
       },
       0x40},
      {"local sender, bypass off", [](TSMTPConnection& C) { C.HasSenderAccount = true; }, 0},
      {"remote recipient",
       [](TSMTPConnection& C) {
         C.Recipients = "<bob@example.com>;<eve@elsewhere.org>;";
         C.RecipientCount = 2;
         AntiSpamSettings().RemoteRecipientsMode = 1;
       },
       0x8},
      {"local recipients only", [](TSMTPConnection&) { AntiSpamSettings().RemoteRecipientsMode = 1; }, 0},
      {"128 KB", [](TSMTPConnection& C) { C.Size = 128 * 1024; }, 0x10},
      {"a byte less", [](TSMTPConnection& C) { C.Size = 128 * 1024 - 1; }, 0},
      {"size limit off",
       [](TSMTPConnection& C) {
         C.Size = 4 << 20;
         AntiSpamSettings().MaxSizeKB = 0;
       },
       0},
      {"no recipient opted in", [](TSMTPConnection&) { ServerConfig.AntiSpamOptInMode = 1 | 2; }, 0x80},
      {"recipient opted in",
       [](TSMTPConnection&) {
         ServerConfig.AntiSpamOptInMode = 1 | 2;
         ServerConfig.AntiSpamOptInList = "bob@example.com";
       },
       0},
      {"spambypass.dat",
       [this](TSMTPConnection&) { test::WriteFileBytes(Server.AntiSpamDir() + "spambypass.dat", "192.0.2.7\r\n"); },
       0x20},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    const TAntiSpamSettings Saved = AntiSpamSettings();
    const uint8_t OptIn = ServerConfig.AntiSpamOptInMode;
    const std::string OptInList = ServerConfig.AntiSpamOptInList;
    TSMTPConnection Conn = Message(kPlain);
    Conn.SpamReasons = 0x10;  // set earlier by a filter: kept
    C.Set(Conn);
    const bool Scored = Check(Conn);
    EXPECT_EQ(Scored, C.Bits == 0);
    EXPECT_EQ(Conn.SpamBypass, C.Bits);
    EXPECT_EQ(Conn.SpamReasons, C.Bits ? 0x210 : 0x10);
    EXPECT_EQ(Conn.SpamAction, 0);
    std::filesystem::remove(Server.AntiSpamDir() + "spambypass.dat");
    AntiSpamSettings() = Saved;
    ServerConfig.AntiSpamOptInMode = OptIn;
    ServerConfig.AntiSpamOptInList = OptInList;
  }
}

// ==== Bayes =======================================================================

TEST_F(AntiSpamFront, TheBayesianProbabilityScoresOnItsCurve) {
  // One known token makes the probability that token's estimate; counts
  // chosen so that it lands just above the value of the case.
  std::vector<TToken> Certain;
  for (int I = 0; I < 40; ++I) Certain.push_back({"sure" + std::string(1, char('a' + I % 26)) + std::to_string(I), 0, 1000});
  struct Case {
    const char* Name;
    std::string DB;
    uint32_t Probability;
    int32_t Points;
    uint16_t Action;
  } Cases[] = {
      {"half the threshold", SpamDB(2, 3, {{"zqxjtoken", 31, 38}}), 4500, 150, 0},
      {"the threshold", SpamDB(13, 1, {{"zqxjtoken", 32, 23}}), 9000, 300, 1},
      {"0.95", SpamDB(6, 1, {{"zqxjtoken", 10, 35}}), 9500, 650, 1},
      {"certain", SpamDB(1000, 1000, Certain), 10000, 1000, 3},
      {"no known token", SpamDB(10, 10, {{"other", 1, 9}}), 5000, 166, 0},
  };
  std::string Body = "zqxjtoken\n";
  for (const TToken& T : Certain) Body += T.Word + "\n";
  // The rule engine counts the probability itself and takes the front end's
  // amount off its score: here the front end's amount alone.
  AntiSpamSettings().SpamAssassinEnabled = false;
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    test::ResetAntiSpamState();
    test::WriteFileBytes(Server.AntiSpamDir() + "spam.db", C.DB);
    TSMTPConnection Conn = Message(std::string(kPlain) + Body);
    ASSERT_TRUE(Check(Conn));
    EXPECT_EQ(Conn.BayesProbability, C.Probability);
    EXPECT_EQ(Conn.SpamScore, C.Points);
    EXPECT_EQ(Conn.SpamReasons, srBayes);
    EXPECT_EQ(Conn.SpamAction, C.Action);
    EXPECT_EQ(Conn.IsSpam, C.Action != 0);
  }

  // The test runs but adds nothing; switched off it does not run.
  test::ResetAntiSpamState();
  test::WriteFileBytes(Server.AntiSpamDir() + "spam.db", SpamDB(1000, 1000, Certain));
  AntiSpamSettings().BayesNoScore = true;
  TSMTPConnection Quiet = Message(std::string(kPlain) + Body);
  ASSERT_TRUE(Check(Quiet));
  EXPECT_EQ(Quiet.BayesProbability, 10000u);
  EXPECT_EQ(Quiet.SpamScore, 0);
  AntiSpamSettings().BayesEnabled = false;
  TSMTPConnection Off = Message(std::string(kPlain) + Body);
  ASSERT_TRUE(Check(Off));
  EXPECT_EQ(Off.BayesProbability, 0u);
}

TEST_F(AntiSpamFront, WithoutSpamDbTheBayesianTestIsLeftOut) {
  TSMTPConnection Conn = Message(kPlain);
  ASSERT_TRUE(Check(Conn));
  EXPECT_EQ(Conn.BayesProbability, 0u);
  EXPECT_EQ(Conn.SpamScore, 0);
  EXPECT_FALSE(LoadSpamDatabase());
}

TEST_F(AntiSpamFront, TheStoreIsReadAgainOnlyWhenAskedAndChanged) {
  const std::string DB = Server.AntiSpamDir() + "spam.db";
  test::WriteFileBytes(DB, SpamDB(1, 1, {{"zqxjtoken", 0, 50}}));
  TSMTPConnection First = Message(std::string(kPlain) + "zqxjtoken\n");
  ASSERT_TRUE(Check(First));
  EXPECT_GT(First.BayesProbability, 9000u);

  // The file now calls the token legitimate; nothing changes until a
  // reload is asked for, and then only once the file's time differs.
  test::WriteFileBytes(DB, SpamDB(1, 1, {{"zqxjtoken", 50, 0}}));
  std::filesystem::last_write_time(DB, std::filesystem::last_write_time(DB) - std::chrono::hours(2));
  TSMTPConnection Second = Message(std::string(kPlain) + "zqxjtoken\n");
  ASSERT_TRUE(Check(Second));
  EXPECT_EQ(Second.BayesProbability, First.BayesProbability);
  RequestSpamDatabaseReload();
  TSMTPConnection Third = Message(std::string(kPlain) + "zqxjtoken\n");
  ASSERT_TRUE(Check(Third));
  EXPECT_LT(Third.BayesProbability, 1000u);
}

// ==== learning ====================================================================

TEST_F(AntiSpamFront, LearningStopsAboveTheDailyLimitAndBothCountersStartAgainNextDay) {
  test::WriteFileBytes(Server.AntiSpamDir() + "spam.db", SpamDB(1, 1, {{"seed", 1, 1}}));
  ASSERT_TRUE(LoadSpamDatabase());
  AntiSpamSettings().DailyLearnLimit = 5;
  const auto Learn = [this](int N, int32_t Score, bool Legitimate) {
    TSMTPConnection Conn = Message(std::string(kPlain) + "learnedword\n", {"bob@example.com"},
                                   "learn" + std::to_string(N) + ".eml");
    Conn.SpamScore = Score;
    LearnMessage(Conn, nullptr, false, Legitimate);
    return GetFileHeader(Conn.FileName, "X-Spam-IndexStatus: ");
  };
  // "Above" the limit: the sixth spam message is still learned, the
  // seventh is not.
  for (int N = 1; N <= 6; ++N) EXPECT_EQ(Learn(N, 1000, false), "1") << N;
  EXPECT_EQ(Learn(7, 1000, false), "");
  EXPECT_EQ(test::LearnedToday(true), 6);
  // A score between the two learning thresholds learns nothing.
  EXPECT_EQ(Learn(8, 500, false), "");
  EXPECT_EQ(Learn(9, 0, false), "0");
  EXPECT_EQ(Learn(10, 1000, true), "0");
  EXPECT_EQ(test::LearnedToday(false), 2);

  // What was learned counts: the word now reads as spam.
  TContentFilterRecord Rec;
  Rec.WordList = std::make_unique<TWordList>();
  Rec.WordList->AddText("learnedword");
  TSMTPConnection Probe = Message(kPlain);
  BayesCheck(Probe, Rec);
  EXPECT_GT(Probe.BayesProbability, 5000u);

  platform::AdvanceFakeClock(24ull * 3600 * 1000);
  EXPECT_EQ(Learn(11, 1000, false), "1");
  EXPECT_EQ(test::LearnedToday(true), 1);
  EXPECT_EQ(test::LearnedToday(false), 0);
}

TEST_F(AntiSpamFront, LearnedMessagesAreArchivedByClass) {
  test::WriteFileBytes(Server.AntiSpamDir() + "spam.db", SpamDB(1, 1, {{"seed", 1, 1}}));
  ASSERT_TRUE(LoadSpamDatabase());
  AntiSpamSettings().ArchiveLearned = true;
  TSMTPConnection Spam = Message(kPlain, {"bob@example.com"}, "s.eml");
  Spam.SpamScore = 1200;
  LearnMessage(Spam, nullptr, false, false);
  TSMTPConnection Ham = Message(kPlain, {"bob@example.com"}, "h.eml");
  LearnMessage(Ham, nullptr, false, true);
  const auto Names = [](const std::string& Folder) {
    std::vector<std::string> Out;
    for (const auto& E : std::filesystem::directory_iterator(Folder)) Out.push_back(E.path().filename().string());
    return Out;
  };
  ASSERT_EQ(Names(Server.AntiSpamDir() + "archive/spam/").size(), 1u);
  ASSERT_EQ(Names(Server.AntiSpamDir() + "archive/genuine/").size(), 1u);
  EXPECT_EQ(test::ReadFileBytes(Server.AntiSpamDir() + "archive/spam/" + Names(Server.AntiSpamDir() + "archive/spam/")[0]),
            test::ReadFileBytes(Spam.FileName));
}

TEST_F(AntiSpamFront, TrustedMailIsLearnedAsLegitimateWhenAutoLearnIsOn) {
  test::WriteFileBytes(Server.AntiSpamDir() + "spam.db", SpamDB(1, 1, {{"seed", 1, 1}}));
  ASSERT_TRUE(LoadSpamDatabase());
  SpamAssassinSettings().bayes_auto_learn = true;
  TSMTPConnection Conn = Message(kPlain);
  Conn.Authenticated = true;
  EXPECT_FALSE(Check(Conn));
  EXPECT_EQ(GetFileHeader(Conn.FileName, "X-Spam-IndexStatus: "), "0");
  EXPECT_EQ(test::LearnedToday(false), 1);
  AntiSpamSettings().NoAutoLearn = true;
  TSMTPConnection Again = Message(kPlain, {"bob@example.com"}, "again.eml");
  Again.Authenticated = true;
  EXPECT_FALSE(Check(Again));
  EXPECT_EQ(GetFileHeader(Again.FileName, "X-Spam-IndexStatus: "), "");
  SpamAssassinSettings().bayes_auto_learn = false;
}

// ==== the action step =============================================================

TEST_F(AntiSpamFront, ReleaseWordsInTextOrSubjectReleaseSpam) {
  AntiSpamSettings().ReleaseWords = "Project Falcon;budget";
  struct Case {
    const char* Name;
    const char* Text;
    bool Released;
  } Cases[] = {
      {"in the text", "Subject: hi\n\nabout project falcon today\n", true},
      {"in an encoded subject", "Subject: =?utf-8?q?the_BUDGET_plan?=\n\nhello\n", true},
      {"nowhere", "Subject: cheap pills\n\nbuy now\n", false},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    TSMTPConnection Conn = Message(C.Text);
    Conn.IsSpam = true;
    Conn.SpamAction = 1;
    uint8_t Sent = 9;
    EXPECT_TRUE(ApplySpamResult(Conn, Sent));
    EXPECT_EQ(Sent, 0);
    EXPECT_EQ(Conn.IsSpam, !C.Released);
    EXPECT_EQ(Conn.SpamAction, C.Released ? 0 : 1);
    EXPECT_EQ(Conn.SpamBypass, C.Released ? 0x200 : 0);
    EXPECT_EQ(GetFileHeader(Conn.FileName, "Subject: ").rfind("[Spam] ", 0) == 0, !C.Released);
  }
}

TEST_F(AntiSpamFront, RefusedSpamIsDeletedOrMarkedPerRecipientAndCopied) {
  struct Case {
    const char* Name;
    int RefuseAction;
    std::vector<std::string> Recipients;
    bool Result, Deleted, Tagged;
    std::vector<int32_t> Actions;  // per recipient afterwards
  } Cases[] = {
      {"one recipient", 0, {"bob@example.com"}, true, true, false, {}},
      {"two recipients", 0, {"bob@example.com", "carol@example.com"}, true, false, true, {1, 2}},
      {"one recipient, rejected", 1, {"bob@example.com"}, false, true, false, {}},
      {"two recipients, rejected", 1, {"bob@example.com", "carol@example.com"}, false, false, false, {1, 2}},
  };
  AntiSpamSettings().CopySpamTo = "quarantine@example.com;audit@example.com";
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    AntiSpamSettings().RefuseAction = C.RefuseAction;
    TSMTPConnection Conn = Message(kPlain, C.Recipients);
    if (C.Recipients.size() > 1) SetRecipientAttribute(Conn, 1, raAction, 2);  // a rule's verdict stays
    const std::string Before = test::ReadFileBytes(Conn.FileName);
    Conn.IsSpam = true;
    Conn.SpamAction = 3;
    const size_t Copies = Fakes.CopyCalls().size();
    uint8_t Sent = 0;
    EXPECT_EQ(ApplySpamResult(Conn, Sent), C.Result);
    EXPECT_EQ(Conn.Deleted, C.Deleted);
    EXPECT_EQ(GetFileHeader(Conn.FileName, "Subject: "), C.Tagged ? "[Spam] hello" : "hello");
    for (size_t I = 0; I < C.Actions.size(); ++I) {
      int32_t Action = -1;
      GetRecipientAttribute(Conn, static_cast<int32_t>(I), raAction, Action);
      EXPECT_EQ(Action, C.Actions[I]) << I;
    }
    const auto Calls = Fakes.CopyCalls();
    ASSERT_EQ(Calls.size(), Copies + 1);
    EXPECT_EQ(Calls.back().Targets, "quarantine@example.com;audit@example.com");
    EXPECT_EQ(Calls.back().File, Before);  // the copy is made before the tag
    EXPECT_TRUE(Calls.back().HadConn);
  }
  // Spam that is not refused is tagged, not copied.
  TSMTPConnection Spam = Message(kPlain);
  Spam.IsSpam = true;
  Spam.SpamAction = 1;
  const size_t Copies = Fakes.CopyCalls().size();
  uint8_t Sent = 0;
  EXPECT_TRUE(ApplySpamResult(Spam, Sent));
  EXPECT_EQ(Fakes.CopyCalls().size(), Copies);
  EXPECT_FALSE(Spam.Deleted);
}

// Prints the Subject of the message on stdin, decoded, and the number of
// header fields.
const char* kReadSubject = R"(
import email, email.header, sys
m = email.message_from_bytes(sys.stdin.buffer.read())
s = str(email.header.make_header(email.header.decode_header(m['Subject'])))
sys.stdout.buffer.write((s + '\n' + str(len(m.keys())) + '\n').encode('utf-8'))
)";

TEST_F(AntiSpamFront, TheSubjectTagIsOneHeaderLineAndEncodedWhenEightBit) {
  struct Case {
    const char* Name;
    std::string Tag;
    std::string Subject;  // decoded
  } Cases[] = {
      {"plain", "[Spam]", "[Spam] hello"},
      {"blanks around", "  ***SPAM***  ", "***SPAM*** hello"},
      {"eight-bit", "[Sp\xc3\xa4m]", "[Sp\xc3\xa4m] hello"},
      {"line ends", "[Spam]\r\nBcc: eve@elsewhere.org", "[Spam]  Bcc: eve@elsewhere.org hello"},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    AntiSpamSettings().SubjectTag = C.Tag;
    TSMTPConnection Conn = Message(kPlain);
    ASSERT_TRUE(TagSpamSubject(Conn));
    const std::string Raw = GetFileHeader(Conn.FileName, "Subject: ");
    for (unsigned char Ch : Raw) EXPECT_LT(Ch, 0x80);
    EXPECT_EQ(test::RunPython(kReadSubject, test::ReadFileBytes(Conn.FileName)), C.Subject + "\n3\n");
  }
  // Per-recipient opt-in: no recipient opted in, no tag.
  ServerConfig.AntiSpamOptInMode = 1 | 2;
  TSMTPConnection Conn = Message(kPlain);
  ASSERT_TRUE(TagSpamSubject(Conn));
  EXPECT_EQ(GetFileHeader(Conn.FileName, "Subject: "), "hello");
  ServerConfig.AntiSpamOptInMode = 0;
}

TEST_F(AntiSpamFront, AHeaderBlockTooLargeToEditRefusesTheMessageWithANotice) {
  std::string Text = "From: Ann <ann@example.org>\nTo: bob@example.com\nSubject: hello\n";
  for (int I = 0; I < 2100; ++I) Text += "X-Pad: " + std::to_string(I) + "\n";
  Text += "\nbody\n";

  // The subject tag of spam.
  TSMTPConnection Spam = Message(Text);
  Spam.IsSpam = true;
  Spam.SpamAction = 1;
  Spam.Depth = 6;
  uint8_t Sent = 0;
  ApplySpamResult(Spam, Sent);
  EXPECT_TRUE(Spam.Deleted);
  auto Deliveries = Fakes.Deliveries();
  ASSERT_EQ(Deliveries.size(), 1u);
  EXPECT_EQ(Deliveries[0].Conn.Recipients, "<ann@example.org>;");
  EXPECT_EQ(Deliveries[0].Conn.MailFrom, "<>");
  EXPECT_NE(Deliveries[0].File.find("Subject: Delivery notification (failure)"), std::string::npos);
  EXPECT_NE(Deliveries[0].File.find("Status: 5.3.4"), std::string::npos);
  EXPECT_EQ(Deliveries[0].Conn.Depth, 6) << "the notice takes the depth of the refused message";
  EXPECT_TRUE(AnyLineHas(ServerLog(), "header block too large"));

  // The learning stamp: nothing learned, the same refusal.
  test::WriteFileBytes(Server.AntiSpamDir() + "spam.db", SpamDB(1, 1, {{"seed", 1, 1}}));
  ASSERT_TRUE(LoadSpamDatabase());
  TSMTPConnection Learned = Message(Text, {"bob@example.com"}, "big2.eml");
  Learned.SpamScore = 1000;
  LearnMessage(Learned, nullptr, false, false);
  EXPECT_TRUE(Learned.Deleted);
  EXPECT_EQ(test::LearnedToday(true), 0);
  EXPECT_EQ(Fakes.Deliveries().size(), 2u);

  // The null sender gets no notice.
  TSMTPConnection Bounce = Message(Text, {"bob@example.com"}, "big3.eml");
  Bounce.MailFrom = "<>";
  Bounce.IsSpam = true;
  Bounce.SpamAction = 1;
  ApplySpamResult(Bounce, Sent);
  EXPECT_TRUE(Bounce.Deleted);
  EXPECT_EQ(Fakes.Deliveries().size(), 2u);

  // The notice's sender: settings longer than their stored 31 characters
  // are cut as they would be stored.
  ServerConfig.PostmasterTitle = std::string(40, 'T');
  ServerConfig.PostmasterName = std::string(40, 'n');
  TSMTPConnection Long = Message(Text, {"bob@example.com"}, "big4.eml");
  Long.IsSpam = true;
  Long.SpamAction = 1;
  ApplySpamResult(Long, Sent);
  ASSERT_EQ(Fakes.Deliveries().size(), 3u);
  const std::string Notice = Fakes.Deliveries()[2].File;
  EXPECT_NE(Notice.find("\r\nFrom: " + std::string(32, 'T') + "<" + std::string(31, 'n') + "@example.com>\r\n"),
            std::string::npos)
      << Notice;
}

// ==== the log line ================================================================

TEST_F(AntiSpamFront, OneLogLinePerCheckedMessageNamesItsAction) {
  ServerConfig.AntiSpamLogMode = 1;
  struct Case {
    uint16_t Action;
    bool IsSpam;
    const char* Word;
  } Words[] = {{0, false, "NONE"}, {1, true, "SPAM"}, {2, true, "SPAM"}, {2, false, "NONE"},
               {3, true, "REFUSE"}, {4, false, "QUARANTINE"}, {9, false, ""}};
  for (const Case& C : Words) {
    TSMTPConnection Conn;
    Conn.IsSpam = C.IsSpam;
    std::string Word = "stale";
    SpamActionWord(C.Action, Conn, Word);
    EXPECT_EQ(Word, C.Word) << C.Action;
  }

  // A whitelisted message.
  TSMTPConnection White = Message(kPlain);
  White.SpamBypassed = true;
  EXPECT_FALSE(Check(White));
  uint8_t Sent = 0;
  EXPECT_TRUE(ApplySpamResult(White, Sent));
  // A refused one with two recipients.
  TSMTPConnection Refused = Message(kPlain, {"bob@example.com", "carol@example.com"}, "r.eml");
  Refused.SessionID = "XYZ98765";
  Refused.IsSpam = true;
  Refused.SpamAction = 3;
  Refused.SpamScore = 1234;
  Refused.SpamReasons = srSpamAssassin | srHash;
  Refused.SpamAssassinScore = 1234;
  EXPECT_TRUE(ApplySpamResult(Refused, Sent));

  const auto Lines = SpamLog();
  ASSERT_EQ(Lines.size(), 2u);
  EXPECT_NE(Lines[0].find("192.0.2.7"), std::string::npos);
  EXPECT_NE(Lines[0].find("ABC12345 '<ann@example.org>' '<bob@example.com>' 1 score 0.00 reason [Bypass=W] action NONE"),
            std::string::npos)
      << Lines[0];
  EXPECT_NE(Lines[1].find("XYZ98765 '<ann@example.org>' '<bob@example.com>' 2 score 12.34 "
                          "reason [SpamAssassin=12.34,Hash] action REFUSE"),
            std::string::npos)
      << Lines[1];

  // Spam only: a clean message leaves no line.
  ServerConfig.AntiSpamLogMode = 2;
  TSMTPConnection Clean = Message(kPlain, {"bob@example.com"}, "c.eml");
  EXPECT_TRUE(ApplySpamResult(Clean, Sent));
  EXPECT_EQ(SpamLog().size(), 2u);
  ServerConfig.AntiSpamLogMode = 0;
}

// ==== the remote-recipient setting ================================================

TEST_F(AntiSpamFront, RemoteRecipientsFollowTheirMode) {
  struct Case {
    uint8_t Mode;
    bool Applies, StillSpam;
  } Cases[] = {{0, true, true}, {1, true, false}, {2, false, true}};
  for (const Case& C : Cases) {
    AntiSpamSettings().RemoteRecipientsMode = C.Mode;
    TSMTPConnection Remote = Message(kPlain, {"bob@example.com", "eve@elsewhere.org"});
    Remote.IsSpam = true;
    EXPECT_EQ(AntiSpamAppliesToMessage(Remote), C.Applies) << int(C.Mode);
    EXPECT_EQ(Remote.IsSpam, C.StillSpam) << int(C.Mode);
    TSMTPConnection Local = Message(kPlain);
    Local.IsSpam = true;
    EXPECT_TRUE(AntiSpamAppliesToMessage(Local));
    EXPECT_TRUE(Local.IsSpam);
  }
}

// ==== the rule engine and the folder ==============================================

TEST_F(AntiSpamFront, RulesLoadOnceAndGetTheServerSettings) {
  std::filesystem::create_directories(Server.AntiSpamDir() + "rules");
  test::WriteFileBytes(Server.AntiSpamDir() + "rules/local.cf",
                       "body PILLS /cheap pills/\r\nscore PILLS 2.5\r\nrequired_hits 5\r\n");
  AntiSpamSettings().MaxScore = 1500;
  TSMTPConnection Conn = Message("Subject: x\n\ncheap pills here\n");
  ASSERT_TRUE(Check(Conn));
  EXPECT_EQ(Conn.SpamAssassinScore, 250);
  EXPECT_EQ(Conn.SpamScore, 250);
  EXPECT_EQ(Conn.SpamReasons, srSpamAssassin);
  EXPECT_EQ(SpamAssassinSettings().HostName, "mx.example.com");
  EXPECT_EQ(SpamAssassinSettings().DataFolder, Server.AntiSpamDir());
  EXPECT_DOUBLE_EQ(SpamAssassinSettings().MaxScore, 15.0);

  // Loaded once: a changed file is not read again.
  test::WriteFileBytes(Server.AntiSpamDir() + "rules/local.cf", "body PILLS /cheap pills/\r\nscore PILLS 4\r\n");
  TSMTPConnection Again = Message("Subject: x\n\ncheap pills here\n", {"bob@example.com"}, "again.eml");
  ASSERT_TRUE(Check(Again));
  EXPECT_EQ(Again.SpamAssassinScore, 250);
}

TEST_F(AntiSpamFront, WithoutAnAntiSpamFolderNothingIsReadFromTheWorkingFolder) {
  // A spam.db, a bypass list and rules in the working folder would all
  // change the result if they were read.
  const std::string Work = Server.TempDir() + "work/";
  std::filesystem::create_directories(Work + "rules");
  test::WriteFileBytes(Work + "spam.db", SpamDB(1, 1, {{"zqxjtoken", 0, 90}}));
  test::WriteFileBytes(Work + "spambypass.dat", "192.0.2.7\r\n");
  test::WriteFileBytes(Work + "rules/local.cf", "body PILLS /zqxjtoken/\r\nscore PILLS 2.5\r\n");
  const auto Old = std::filesystem::current_path();
  std::filesystem::current_path(Work);
  AntiSpamSettings().AntiSpamFolder.clear();
  AntiSpamSettings().HashCheck = true;
  AntiSpamSettings().ArchiveLearned = true;
  SpamAssassinSettings().bayes_auto_learn = true;

  TSMTPConnection Conn = Message(std::string(kPlain) + "zqxjtoken\n");
  Conn.SpamScore = 0;
  const bool Scored = Check(Conn);
  LearnMessage(Conn, nullptr, false, true);
  std::filesystem::current_path(Old);
  SpamAssassinSettings().bayes_auto_learn = false;

  EXPECT_TRUE(Scored);
  EXPECT_EQ(Conn.SpamBypass, 0);
  EXPECT_EQ(Conn.BayesProbability, 0u);
  EXPECT_EQ(Conn.SpamScore, 0);
  EXPECT_FALSE(std::filesystem::exists(Work + "hash"));
  EXPECT_FALSE(std::filesystem::exists(Work + "archive"));
  for (const char* What : {"spambypass.dat", "spam.db", "rules", "hash"})
    EXPECT_TRUE(AnyLineHas(ServerLog(), std::string("no antispam folder set, ") + What + " skipped")) << What;
}

// ==== the slots ===================================================================

TEST(AntiSpamSlots, TheStartUpFillsThemAndEmptySlotsAnswerNo) {
  test::FixedTimeZone Zone{0};
  test::FakeClock Clock{test::SystemTime(2026, 12, 13, 9, 0, 0)};
  TAccountRecord Account;
  TSMTPConnection Conn;
  Conn.Recipients = "<bob@example.com>;";
  Conn.RecipientCount = 1;
  {
    test::TServerFixture Server(Layout());
    EXPECT_TRUE(CoreServiceHooks().SpamReasonText);
    EXPECT_TRUE(CoreServiceHooks().ClassifySpamScore);
    EXPECT_TRUE(CoreServiceHooks().IsAntiSpamEnabledFor);
    EXPECT_TRUE(CoreServiceHooks().IsRosterContact);
    EXPECT_TRUE(CoreServiceHooks().CopyMessageTo);  // local delivery fills it
    TShortString Text;
    CoreServicesUnit::SpamReasonText(srBayes | srBypass, &Conn, Text);
    EXPECT_EQ(Text, "Bayes=0.00,Bypass=");
    Conn.SpamScore = 1234;
    EXPECT_EQ(CoreServicesUnit::ClassifySpamScore(Conn), 3);
    EXPECT_EQ(Conn.SpamScore, 1000);

    {
      // A fake keeps what it is told to and puts back what it found.
      test::FakeCoreServices Fakes({"SpamReasonText"});
      CoreServicesUnit::SpamReasonText(srHash, &Conn, Text);
      EXPECT_EQ(Text, "Hash");
      Fakes.SetOptedIn("bob@example.com");
      EXPECT_TRUE(CoreServicesUnit::IsAntiSpamEnabledFor(Conn, nullptr, true, false));
      Fakes.SetRosterContact("ann@example.org");
      EXPECT_TRUE(CoreServicesUnit::IsRosterContact(Account, "ann@example.org"));
      EXPECT_FALSE(CoreServicesUnit::IsRosterContact(Account, "eve@example.org"));
      CoreServicesUnit::CopyMessageTo(nullptr, Conn, "x@example.com", 2);
      ASSERT_EQ(Fakes.CopyCalls().size(), 1u);
      EXPECT_EQ(Fakes.CopyCalls()[0].Kind, 2);
      EXPECT_FALSE(Fakes.CopyCalls()[0].HadConn);
      ASSERT_EQ(Fakes.OptInCalls().size(), 1u);
      EXPECT_TRUE(Fakes.OptInCalls()[0].AllRecipients);
      EXPECT_EQ(Fakes.RosterCalls(), (std::vector<std::string>{"ann@example.org", "eve@example.org"}));
      EXPECT_THROW(test::FakeCoreServices({"NoSuchSlot"}), std::invalid_argument);
    }
    EXPECT_TRUE(CoreServiceHooks().IsAntiSpamEnabledFor);
    EXPECT_TRUE(CoreServiceHooks().CopyMessageTo);
    CoreServicesUnit::SpamReasonText(srHash, &Conn, Text);
    EXPECT_EQ(Text, "Hash");

    // Emptied slots answer no and say so in the log.
    DoneAntiSpamUnit();
    DoneLocalDeliveryUnit();
    EXPECT_FALSE(CoreServicesUnit::IsAntiSpamEnabledFor(Conn, nullptr, true, false));
    EXPECT_FALSE(CoreServicesUnit::IsRosterContact(Account, "ann@example.org"));
    CoreServicesUnit::CopyMessageTo(&Conn, Conn, "x@example.com", 0);
    const auto Lines = Server.LogLines(0, platform::EncodeDate(2026, 12, 13));
    for (const char* Routine : {"IsAntiSpamEnabledFor", "IsRosterContact", "CopyMessageTo"}) {
      bool Logged = false;
      for (const std::string& Line : Lines) Logged |= Line.find(std::string(Routine) + ":") != std::string::npos;
      EXPECT_TRUE(Logged) << Routine;
    }
    InitLocalDeliveryUnit();
    InitAntiSpamUnit();
  }
  EXPECT_FALSE(CoreServiceHooks().SpamReasonText);
  EXPECT_FALSE(CoreServiceHooks().IsRosterContact);
}

}  // namespace
}  // namespace qz
