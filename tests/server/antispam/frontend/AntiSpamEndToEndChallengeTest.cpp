// Challenge-response through the whole front end: the scoring pass (whose
// look finds confirmed and refused senders) and the action step (whose
// conditions say which messages need a challenge), the confirmation page
// in another process, the released copy handed to the recording delivery
// beside the real antispam slots, and the next messages of the sender.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ChallengeFixture.h"
#include "server/antispam/frontend/AntiSpamUnit.h"
#include "server/core/CoreServicesUnit.h"
#include "server/core/HandOffUnit.h"
#include "server/rules/ContentFilterUnit.h"
#include "testsupport/ServerConfigOverride.h"

namespace qz {
namespace {

namespace fs = std::filesystem;

std::string HeadersFrom(const std::string& Sender) {
  return "From: " + Sender + "\r\nTo: carol@example.com\r\nSubject: lunch\r\n";
}

// What the front end made of one message.
struct TPass {
  bool Go = false;
  uint8_t ChallengeSent = 0;
  std::string Word, Reasons;
};

class AntiSpamEndToEndChallenge : public test::ChallengeFixture {
 protected:
  AntiSpamEndToEndChallenge() {
    // The recording delivery beside the real antispam slots.
    Fake.reset();
    Fake = std::make_unique<test::FakeCoreServices>(
        std::set<std::string>{"SpamReasonText", "ClassifySpamScore", "IsAntiSpamEnabledFor", "IsRosterContact"});
    test::ResetAntiSpamState();
    TAntiSpamSettings& S = AntiSpamSettings();
    S.LiveEnabled = false;
    S.RemoteImageCheck = S.NoTextCheck = S.ScriptCheck = S.TextMismatchCheck = S.ImageCheck = false;
    S.BlankSubjectCheck = S.ReceivedCheck = false;
    S.WhitelistCheck = true;
    S.ChallengeResponse = true;
  }
  ~AntiSpamEndToEndChallenge() override { test::ResetAntiSpamState(); }

  test::TServerConfigOverride Config{[](TServerConfig& C) { C.AntiSpamLogMode = 1; }};

  // The queue's antispam stages; delivery when the message may go on.
  TPass Run(TSMTPConnection& Conn) {
    TContentFilterRecord* Rec = nullptr;
    CheckMessageSpam(Conn, Rec);
    delete Rec;
    TPass P;
    P.Go = ApplySpamResult(Conn, P.ChallengeSent) && !Conn.Deleted;
    if (P.Go) CoreServicesUnit::DeliverMessage(Conn, false, false, "", true);
    SpamActionWord(Conn.SpamAction, Conn, P.Word);
    TShortString Reasons;
    CoreServicesUnit::SpamReasonText(Conn.SpamReasons, &Conn, Reasons);
    P.Reasons = Reasons;
    return P;
  }
  test::CommandResult RunPage(const std::string& Arguments) {
    return test::RunCommand(std::string(test::Python3()) + " " + Page() + " " + Arguments);
  }
  // The deliveries to carol (challenges go to their senders).
  std::vector<test::FakeCoreServices::TDelivery> ToCarol() const {
    std::vector<test::FakeCoreServices::TDelivery> Out;
    for (const auto& D : Fake->Deliveries())
      if (D.Conn.Recipients.find("carol@example.com") != std::string::npos) Out.push_back(D);
    return Out;
  }
  size_t ChallengesTo(const std::string& Sender) const {
    size_t N = 0;
    for (const auto& D : Fake->Deliveries()) N += D.Conn.Recipients == "<" + Sender + ">;";
    return N;
  }
  // A file where carol's "~spam" folder should be: no message can be held
  // for her, whoever runs the test.
  std::string BlockCarolsHolds() const {
    const std::string Mailbox = Server.MailDir() + "example.com/carol/";
    fs::create_directories(Mailbox);
    test::WriteFileBytes(Mailbox + "~spam", "not a folder");
    return Mailbox + "~spam";
  }
  std::string LastLogLine() const {
    const std::vector<std::string> Log = AntispamLog();
    return Log.empty() ? std::string() : Log.back();
  }
};

TEST_F(AntiSpamEndToEndChallenge, AHeldMessageIsReleasedOnConfirmationAndTheSenderPassesNextTime) {
  // Messages that are no spam need a challenge.
  AntiSpamSettings().ChallengeNonSpam = true;
  TSMTPConnection First = Message(HeadersFrom("Dan <dan@sender.org>"), "carol@example.com", "<dan@sender.org>");
  const std::string Original = test::ReadFileBytes(First.FileName);
  const TPass Held = Run(First);
  EXPECT_EQ(Held.ChallengeSent, 1);
  EXPECT_FALSE(Held.Go);
  EXPECT_TRUE(ToCarol().empty()) << "held, not delivered";
  ASSERT_EQ(ChallengesTo("dan@sender.org"), 1u);

  ASSERT_EQ(Rows().size(), 1u);
  const std::string Row = Rows()[0];
  const std::string Folder = Row.substr(Row.find("|2|") + 3, 22);
  const std::string Code = Row.substr(Row.rfind('|') + 1);
  const std::string Release = Server.TempDir() + "released/";
  ASSERT_EQ(RunPage("confirm " + test::ShellQuote(Store()) + " " + test::ShellQuote(MailboxHeld("carol", Folder)) +
                    " " + test::ShellQuote(Code) + " " + test::ShellQuote(Release))
                .ExitCode,
            0);

  // The released copy goes to delivery for the recipient its ".dat" names.
  const std::vector<std::string> Released = FilesBelow(Release);
  ASSERT_EQ(Released.size(), 2u);
  const std::vector<std::string> Lines = test::NonEmptyLines(test::ReadFileBytes(Release + Released[0]));
  ASSERT_EQ(Lines.size(), 3u);
  TSMTPConnection Copy;
  Copy.FileName = Release + Released[1];
  Copy.MailFrom = "<" + Lines[0].substr(0, Lines[0].size() - 1) + ">";
  SetRecipients(Copy, Lines[1].substr(0, Lines[1].size() - 1), false);
  EXPECT_TRUE(CoreServicesUnit::DeliverMessage(Copy, true, true, "", false));
  ASSERT_EQ(ToCarol().size(), 1u);
  EXPECT_EQ(ToCarol()[0].File, Original);

  // The next message passes at the look: whitelisted, delivered, nothing
  // held or sent.
  TSMTPConnection Next = Message(HeadersFrom("dan@sender.org"), "carol@example.com", "<dan@sender.org>");
  const TPass Passed = Run(Next);
  EXPECT_TRUE(Passed.Go);
  EXPECT_EQ(Passed.ChallengeSent, 0);
  EXPECT_EQ(Passed.Word, "NONE");
  EXPECT_EQ(Passed.Reasons, "Bypass=W");
  EXPECT_EQ(ToCarol().size(), 2u);
  EXPECT_EQ(ChallengesTo("dan@sender.org"), 1u);
  EXPECT_EQ(Rows().size(), 1u);
  EXPECT_TRUE(HeldCopies().empty());
  const std::vector<std::string> Log = AntispamLog();
  ASSERT_FALSE(Log.empty());
  EXPECT_NE(Log.back().find("reason [Bypass=W] action NONE"), std::string::npos) << Log.back();
}

TEST_F(AntiSpamEndToEndChallenge, ARefusedSenderIsSpamOrDeleted) {
  AntiSpamSettings().ChallengeNonSpam = true;
  TSMTPConnection First = Message(HeadersFrom("fay@sender.org"), "carol@example.com", "<fay@sender.org>");
  ASSERT_EQ(Run(First).ChallengeSent, 1);
  SetStatus("fay@sender.org", "0");
  for (const bool DeleteRefused : {false, true}) {
    SCOPED_TRACE(DeleteRefused);
    AntiSpamSettings().ChallengeDeleteRefused = DeleteRefused;
    TSMTPConnection Next = Message(HeadersFrom("fay@sender.org"), "carol@example.com", "<fay@sender.org>");
    const TPass P = Run(Next);
    EXPECT_EQ(P.ChallengeSent, 0);
    EXPECT_EQ(Next.IsSpam, !DeleteRefused);
    EXPECT_EQ(Next.Deleted, DeleteRefused);
    EXPECT_EQ(P.Reasons, "Blacklist");
    EXPECT_EQ(P.Go, !DeleteRefused);
    EXPECT_EQ(P.Word, DeleteRefused ? "REFUSE" : "SPAM");
  }
  EXPECT_EQ(ChallengesTo("fay@sender.org"), 1u);
  EXPECT_EQ(Rows().size(), 1u);
  // Only the spam copy was delivered, its subject tagged.
  const auto Delivered = ToCarol();
  ASSERT_EQ(Delivered.size(), 1u);
  EXPECT_NE(Delivered[0].File.find("Subject: [Spam] lunch"), std::string::npos) << Delivered[0].File;
}

// A hold that fails leaves nothing behind: no challenge in the store, and the
// message goes on as its score said. Once the mailbox can hold again, the
// sender's next message is held and challenged as a first one.
TEST_F(AntiSpamEndToEndChallenge, AFailedHoldLeavesNoChallengeAndTheNextMessageIsChallenged) {
  AntiSpamSettings().ChallengeNonSpam = true;
  const std::string Block = BlockCarolsHolds();
  TSMTPConnection First = Message(HeadersFrom("eve@sender.org"), "carol@example.com", "<eve@sender.org>");
  const TPass Failed = Run(First);
  EXPECT_EQ(Failed.ChallengeSent, 0);
  EXPECT_TRUE(Failed.Go);
  EXPECT_EQ(Failed.Word, "NONE");
  EXPECT_EQ(ToCarol().size(), 1u) << "delivered, not lost";
  EXPECT_TRUE(Rows().empty()) << "no pending challenge without a held message";
  EXPECT_EQ(ChallengesTo("eve@sender.org"), 0u);

  fs::remove(Block);
  TSMTPConnection Next = Message(HeadersFrom("eve@sender.org"), "carol@example.com", "<eve@sender.org>");
  const TPass Held = Run(Next);
  EXPECT_EQ(Held.ChallengeSent, 1);
  EXPECT_FALSE(Held.Go);
  EXPECT_EQ(Held.Word, "QUARANTINE");
  EXPECT_EQ(ChallengesTo("eve@sender.org"), 1u);
  EXPECT_EQ(ToCarol().size(), 1u);
  ASSERT_EQ(Rows().size(), 1u);
  const std::string Folder = Rows()[0].substr(Rows()[0].find("|2|") + 3, 22);
  const std::vector<std::string> Files = FilesBelow(MailboxHeld("carol", Folder));
  ASSERT_EQ(Files.size(), 3u);
  EXPECT_EQ(Files[2], "challenge.dat");
}

// A message its score refuses stays refused when its challenge cannot be
// held; with a mailbox that holds, the same message is challenged.
TEST_F(AntiSpamEndToEndChallenge, ARefusedMessageWhoseHoldFailsIsRefused) {
  AntiSpamSettings().ChallengeConditions = true;
  AntiSpamSettings().ChallengeSpam = true;
  const std::string Block = BlockCarolsHolds();
  const struct {
    int32_t PerRecipient;
    bool Blocked;
    const char* Word;
  } Cases[] = {{1, true, "REFUSE"}, {0, true, "REFUSE"}, {1, false, "QUARANTINE"}, {0, false, "QUARANTINE"}};
  int Sender = 0;
  for (const auto& C : Cases) {
    SCOPED_TRACE(std::to_string(C.PerRecipient) + (C.Blocked ? " blocked" : " holds"));
    if (!C.Blocked && fs::is_regular_file(Block)) fs::remove(Block);
    AntiSpamSettings().ChallengePerRecipient = C.PerRecipient;
    const std::string Address = "r" + std::to_string(++Sender) + "@sender.org";
    TSMTPConnection Conn = Message(HeadersFrom(Address), "carol@example.com", "<" + Address + ">");
    Conn.IsSpam = true;
    Conn.SpamAction = 3;
    uint8_t Sent = 0;
    ApplySpamResult(Conn, Sent);
    std::string Word;
    SpamActionWord(Conn.SpamAction, Conn, Word);
    EXPECT_EQ(Word, C.Word);
    EXPECT_NE(LastLogLine().find(std::string("action ") + C.Word), std::string::npos) << LastLogLine();
    EXPECT_EQ(Sent, C.Blocked ? 0 : 1);
    EXPECT_EQ(ChallengesTo(Address), C.Blocked ? 0u : 1u);
    EXPECT_EQ(Rows().size(), C.Blocked ? 0u : static_cast<size_t>(Sender - 2));
    if (C.Blocked) {
      EXPECT_TRUE(Conn.Deleted) << "refused";
    }
  }
  EXPECT_TRUE(ToCarol().empty());
}

// Which messages the action step challenges: each switched-on condition
// names some, and a message quarantined by its score always needs one.
TEST_F(AntiSpamEndToEndChallenge, TheConditionsNameTheMessagesThatNeedAChallenge) {
  struct TMessage {
    const char* Name;
    bool IsSpam;
    uint16_t SpamAction;
  };
  const TMessage Messages[] = {
      {"ham", false, 0}, {"spam", true, 1}, {"quarantined spam", true, 2}, {"quarantined", false, 2}};
  const struct {
    const char* Name;
    bool Conditions, Spam, NonSpam;
    const char* Challenged;  // per message above: C challenged, - not
  } Cases[] = {
      {"no condition", false, false, false, "--CC"},
      {"spam", true, true, false, "-CCC"},
      {"spam not switched on", false, true, false, "--CC"},
      {"conditions without spam", true, false, false, "--CC"},
      {"non-spam", false, false, true, "C-CC"},
      {"spam and non-spam", true, true, true, "CCCC"},
  };
  int Sender = 0;
  for (const auto& C : Cases) {
    AntiSpamSettings().ChallengeConditions = C.Conditions;
    AntiSpamSettings().ChallengeSpam = C.Spam;
    AntiSpamSettings().ChallengeNonSpam = C.NonSpam;
    for (size_t M = 0; M < std::size(Messages); ++M) {
      SCOPED_TRACE(std::string(C.Name) + ", " + Messages[M].Name);
      const std::string Address = "s" + std::to_string(++Sender) + "@sender.org";
      TSMTPConnection Conn = Message(HeadersFrom(Address), "carol@example.com", "<" + Address + ">");
      Conn.IsSpam = Messages[M].IsSpam;
      Conn.SpamAction = Messages[M].SpamAction;
      uint8_t Sent = 0;
      const bool Go = ApplySpamResult(Conn, Sent);
      const bool Challenged = C.Challenged[M] == 'C';
      EXPECT_EQ(Sent, Challenged ? 1 : 0);
      EXPECT_EQ(ChallengesTo(Address), Challenged ? 1u : 0u);
      EXPECT_EQ(Go && !Conn.Deleted, !Challenged);
    }
  }
}

}  // namespace
}  // namespace qz
