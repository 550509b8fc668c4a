// The challenge-response against the database stand-in's challenge store:
// the look and the challenge step, held folders and their files, the
// challenge message, the opt-in rules, store replies that name no safe
// folder, codes, and many threads at once while the confirmation page
// writes the store.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include "ChallengeFixture.h"
#include "server/antispam/frontend/SpamChallengeResponse.h"
#include "server/core/CoreServicesUnit.h"
#include "server/rules/SystemVariableUnit.h"
#include "testsupport/ServerConfigOverride.h"

namespace qz {
namespace {

namespace fs = std::filesystem;
using test::ChallengeFixture;

// Drives ChallengeCheck with whole messages and judges it by what it leaves behind: the action of
// each recipient, the store's rows, the files in the held folder and the challenge messages
// recorded by the fake delivery. A typical test changes settings or adds a row, builds a message,
// runs the look (third argument true) or the challenge step (false), and then reads the traces
// through the helpers below. Rows come in insertion order, so the last one belongs to the newest
// challenge. Cases looped inside one test share the store and the deliveries, so several of them
// use new senders or count from a value taken before.
const char* kPlainHeaders = "From: Alice <alice@sender.org>\r\nTo: bob@example.com\r\nSubject: hello\r\n";

// A header block from Sender ("a@b.c" or "<a@b.c>").
std::string HeadersFrom(const std::string& Sender) {
  // The To line names bob whatever the envelope says; the recipients under test are those given to
  // Message.
  return "From: " + Sender + "\r\nTo: bob@example.com\r\nSubject: hello\r\n";
}

// The fields of a challenge.dat block, read by Python's struct.
std::vector<std::string> ChallengeDat(const std::string& Path) {
  // Each 256p field is a length byte followed by up to 255 characters, and unpack returns just the
  // used part. Four of them make the 1024 bytes asserted in the script. Latin-1 gives a character
  // for every byte value, so the decoding cannot fail.
  return test::NonEmptyLines(test::RunPython(
      "import struct, sys\n"
      "data = open(sys.stdin.read(), 'rb').read()\n"
      "assert len(data) == 1024, len(data)\n"
      "for v in struct.unpack('256p256p256p256p', data):\n"
      "    print(v.decode('latin-1'))\n",
      Path));
}

// The lines of a file split at CR LF.
std::vector<std::string> CrLfLines(const std::string& Text) {
  std::vector<std::string> Lines;
  size_t Start = 0;
  while (Start < Text.size()) {
    const size_t End = Text.find("\r\n", Start);
    // A last piece without CR LF still counts as a line, while a text ending in CR LF gives no
    // empty line after it: "a\r\nb\r\n" gives a and b, and so does "a\r\nb".
    if (End == std::string::npos) {
      Lines.push_back(Text.substr(Start));
      break;
    }
    Lines.push_back(Text.substr(Start, End - Start));
    Start = End + 2;
  }
  return Lines;
}

// The fields of a store row ("a|b|c").
std::vector<std::string> Fields(const std::string& Row) {
  std::vector<std::string> Out;
  size_t Start = 0;
  // Empty fields are kept so that the positions hold: "a||c" gives three fields, the middle one
  // empty. In a store row 0 is the sender, 1 the recipient, 2 the status, 3 the folder and 4 the
  // code.
  for (;;) {
    const size_t Bar = Row.find('|', Start);
    Out.push_back(Row.substr(Start, Bar == std::string::npos ? std::string::npos : Bar - Start));
    if (Bar == std::string::npos) return Out;
    Start = Bar + 1;
  }
}

// Reads the decision for one recipient. In the tests below 3 means passed, 4 held, 2 refused as
// spam, 1 refused and deleted, and 0 undecided. Action starts at 0, so a lookup that sets nothing
// reads as undecided.
int32_t ActionOf(const TSMTPConnection& Conn, int32_t Index) {
  int32_t Action = 0;
  GetRecipientAttribute(Conn, Index, raAction, Action);
  return Action;
}

// Adds nothing to the fixture; it gives these tests a suite name of their own.
class ChallengeResponseTest : public ChallengeFixture {};

TEST_F(ChallengeResponseTest, ConfirmedRecipientPassesTheOtherIsHeldAndChallenged) {
  // Status 1 is a confirmed sender, 2 a pending one and 0 a refused one. The row covers bob alone,
  // so one message meets both a known and an unknown pair of sender and recipient.
  AddRow("alice@sender.org", "bob@example.com", "1", "confirmedfolder");
  TSMTPConnection Conn = Message(kPlainHeaders, "bob@example.com;carol@example.com");
  Conn.Depth = 2;

  bool Decided = false;
  EXPECT_TRUE(ChallengeCheck(Conn, Decided, true, nullptr, true, true));
  // Decided is already true although carol is still open: with decisions per recipient, one
  // decided recipient is enough to set it. The challenge step below starts with it true and still
  // deals with carol.
  EXPECT_TRUE(Decided);
  EXPECT_EQ(ActionOf(Conn, 0), 3);
  EXPECT_EQ(ActionOf(Conn, 1), 0) << "the look holds nothing";
  EXPECT_TRUE(HeldCopies().empty());

  bool Sent = false;
  EXPECT_TRUE(ChallengeCheck(Conn, Decided, false, &Sent, true, true));
  EXPECT_TRUE(Sent);
  EXPECT_EQ(ActionOf(Conn, 0), 3);
  EXPECT_EQ(ActionOf(Conn, 1), 4);
  EXPECT_FALSE(Conn.Deleted) << "per-recipient decisions leave the message to the other recipient";

  const std::vector<std::string> Rows = this->Rows();
  ASSERT_EQ(Rows.size(), 2u);
  // The first row is the one added above for bob, so the second is the challenge made for carol.
  const std::vector<std::string> Row = Fields(Rows[1]);
  ASSERT_EQ(Row.size(), 5u);
  EXPECT_EQ(Row[0], "alice@sender.org");
  EXPECT_EQ(Row[1], "carol@example.com");
  EXPECT_EQ(Row[2], "2");
  const std::string Folder = Row[3];
  const std::string Held = MailboxHeld("carol", Folder);
  const std::vector<std::string> Files = FilesBelow(Held);
  ASSERT_EQ(Files.size(), 3u) << "copy, envelope and challenge, nothing temporary left";
  EXPECT_EQ(Files[2], "challenge.dat");
  // The names are sorted, so the ".dat" envelope comes before the ".tmp" copy. Cutting off the
  // four characters of the ending shows that both share one name, which is what ties them together
  // as a pair.
  EXPECT_EQ(Files[0].substr(0, Files[0].size() - 4) + ".tmp", Files[1]);
  EXPECT_EQ(test::ReadFileBytes(Held + Files[1]), test::ReadFileBytes(Conn.FileName));
  // The envelope names carol alone, so a later release of this copy does not reach bob, who has
  // already passed, a second time.
  EXPECT_EQ(test::ReadFileBytes(Held + Files[0]), "alice@sender.org\r\ncarol@example.com;\r\n1\r\n");
  // The code in the file has to equal the one in the store's row, and the last field is the remote
  // address that Message sets.
  EXPECT_EQ(ChallengeDat(Held + "challenge.dat"),
            (std::vector<std::string>{"alice@sender.org", "carol@example.com", Row[4], "192.0.2.7"}));

  const auto Sent1 = Challenges();
  ASSERT_EQ(Sent1.size(), 1u);
  EXPECT_EQ(Sent1[0].Conn.Recipients, "<alice@sender.org>;");
  // The null sender keeps a bounce of the challenge from coming back as new mail, as is usual for
  // automatic replies.
  EXPECT_EQ(Sent1[0].Conn.MailFrom, "<>");
  EXPECT_EQ(Sent1[0].Conn.Depth, 2) << "the depth of the message challenged";
  // The leading CR LF ties the match to the start of a header line.
  EXPECT_NE(Sent1[0].File.find("\r\nAuto-Submitted: auto-replied\r\n"), std::string::npos);
  EXPECT_NE(Sent1[0].File.find("http://mail.example.com/challenge/?folder=" + Folder), std::string::npos);
  EXPECT_NE(Sent1[0].File.find("Content-Type: text/plain; charset=\"utf-8\"\r\n\r\n"), std::string::npos);
}

// Messages held but never answered, and the sender tested for each.
TEST_F(ChallengeResponseTest, SenderTestedAndWhetherTheChallengeGoesOut) {
  struct Case {
    const char* Name;
    std::string Headers;
    const char* MailFrom;
    const char* Tested;   // the sender the store gets
    bool Challenged;
  };
  // A message without any address is stored under "blank:" and its remote address, and there is
  // nobody to challenge. Bulk and auto-replied mail is held without an answer, which avoids mail
  // loops. The encoded word decodes to an address followed by CR LF and a To line, and the other
  // odd From holds a quote; in both the envelope sender is tested and challenged instead.
  const Case Cases[] = {
      {"plain From", kPlainHeaders, "<alice@sender.org>", "alice@sender.org", true},
      {"no From, null sender", "To: bob@example.com\r\nSubject: hi\r\n", "<>", "blank:192.0.2.7", false},
      {"bulk", HeadersFrom("bulk@sender.org") + "Precedence: bulk\r\n", "<bulk@sender.org>", "bulk@sender.org",
       false},
      {"auto-replied", HeadersFrom("Auto <auto@sender.org>") + "Auto-Submitted: auto-replied\r\n",
       "<other@sender.org>", "auto@sender.org", false},
      {"From word with CR LF", "From: =?utf-8?q?mallory@bad.test=0D=0ATo:=20victim@example.com?=\r\nSubject: x\r\n",
       "<env@sender.org>", "env@sender.org", true},
      {"From with a quote", "From: \"x\"y@bad.test\r\nSubject: x\r\n", "<env2@sender.org>", "env2@sender.org", true},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    // The cases share one store and one list of deliveries, so both are measured as growth from
    // here.
    const size_t RowsBefore = Rows().size();
    const size_t SentBefore = Challenges().size();
    TSMTPConnection Conn = Message(C.Headers, "bob@example.com", C.MailFrom);
    bool Decided = false;
    bool Sent = false;
    // The challenge step is run without a look before it, so it has to find the sender and ask the
    // store by itself.
    ChallengeCheck(Conn, Decided, false, &Sent, true, true);
    EXPECT_EQ(ActionOf(Conn, 0), 4) << "held";
    const std::vector<std::string> Rows = this->Rows();
    ASSERT_EQ(Rows.size(), RowsBefore + 1);
    const std::vector<std::string> Row = Fields(Rows.back());
    EXPECT_EQ(Row[0], C.Tested);
    const std::string Held = MailboxHeld("bob", Row[3]);
    bool SawDat = false;
    for (const std::string& F : FilesBelow(Held)) {
      // The length is tested first because substr would throw on a name shorter than four
      // characters, where the subtraction wraps round. challenge.dat has the same ending but is a
      // binary block, not an envelope.
      if (F.size() < 4 || F.substr(F.size() - 4) != ".dat" || F == "challenge.dat") continue;
      // Without this flag a folder holding no envelope would pass the loop unchecked.
      SawDat = true;
      const std::vector<std::string> Lines = CrLfLines(test::ReadFileBytes(Held + F));
      EXPECT_EQ(Lines, (std::vector<std::string>{C.Tested, "bob@example.com;", "1"}));
    }
    EXPECT_TRUE(SawDat);
    EXPECT_EQ(ChallengeDat(Held + "challenge.dat")[0], C.Tested);
    const auto Sent1 = Challenges();
    ASSERT_EQ(Sent1.size(), SentBefore + (C.Challenged ? 1 : 0));
    // The challenge goes to the tested address as well, so for the two odd From headers it reaches
    // the envelope sender.
    if (C.Challenged) {
      EXPECT_EQ(Sent1.back().Conn.Recipients, "<" + std::string(C.Tested) + ">;");
    }
  }
}

TEST_F(ChallengeResponseTest, PendingSenderJoinsItsFolderWithOrWithoutANewChallenge) {
  for (const bool OnlyNew : {true, false}) {
    SCOPED_TRACE(OnlyNew);
    AntiSpamSettings().ChallengeOnlyNew = OnlyNew;
    const std::string Sender = OnlyNew ? "<once@sender.org>" : "<twice@sender.org>";
    const size_t SentBefore = Challenges().size();
    for (int I = 0; I < 2; ++I) {
      TSMTPConnection Conn = Message(HeadersFrom(Sender), "bob@example.com", Sender);
      bool Decided = false;
      bool Sent = false;
      ChallengeCheck(Conn, Decided, false, &Sent, true, true);
      // Sent is true for the second message too, even when ChallengeOnlyNew keeps a second
      // challenge from going out. It tells that the message was taken into a challenge, not that
      // mail was sent; the deliveries counted below show that.
      EXPECT_TRUE(Sent);
      EXPECT_EQ(ActionOf(Conn, 0), 4);
    }
    const std::vector<std::string> Rows = this->Rows();
    const std::vector<std::string> Row = Fields(Rows.back());
    EXPECT_EQ(Row[0], Sender.substr(1, Sender.size() - 2));
    // Each held message is a copy and an envelope, and the folder has a single challenge.dat: 2 *
    // 2 + 1 = 5.
    EXPECT_EQ(FilesBelow(MailboxHeld("bob", Row[3])).size(), 5u) << "two held messages and one challenge.dat";
    EXPECT_EQ(Challenges().size() - SentBefore, OnlyNew ? 1u : 2u);
  }
  EXPECT_EQ(Rows().size(), 2u) << "one challenge per sender";
}

TEST_F(ChallengeResponseTest, MessageWideDecisionDeletesTheHeldMessage) {
  AntiSpamSettings().ChallengePerRecipient = 0;
  TSMTPConnection Conn = Message(kPlainHeaders, "bob@example.com;carol@example.com");
  bool Decided = false;
  bool Sent = false;
  // The result is false when the whole message is held. It does not simply follow Deleted: a
  // refused sender in the message-wide mode gets true even where the message is deleted.
  EXPECT_FALSE(ChallengeCheck(Conn, Decided, false, &Sent, true, true));
  EXPECT_TRUE(Conn.Deleted);
  EXPECT_EQ(Conn.SpamAction, 4);
  // Carol gets no row, because the first recipient settles the whole message.
  ASSERT_EQ(Rows().size(), 1u) << "decided by the first recipient";
  const std::string Folder = Fields(Rows()[0])[3];
  size_t Envelopes = 0;
  for (const std::string& F : FilesBelow(MailboxHeld("bob", Folder))) {
    if (F == "challenge.dat" || F.substr(F.size() - 4) != ".dat") continue;
    ++Envelopes;
    // One copy stands for the whole message, so its envelope keeps both recipients, unlike the
    // single one of a hold per recipient.
    EXPECT_EQ(test::ReadFileBytes(MailboxHeld("bob", Folder) + F),
              "alice@sender.org\r\nbob@example.com;carol@example.com\r\n2\r\n");
  }
  EXPECT_EQ(Envelopes, 1u);
}

TEST_F(ChallengeResponseTest, RefusedSenderIsSpamOrDeleted) {
  struct Case {
    int32_t PerRecipient;
    bool DeleteRefused;
    int32_t Action;       // per recipient
    uint16_t SpamAction;  // message-wide
  };
  // The two result columns use different numbers. For a recipient 2 is spam and 1 is deleted; for
  // the whole message SpamAction 1 is spam and 3 is deleted. The column of the mode not in use has
  // to stay 0.
  const Case Cases[] = {{1, false, 2, 0}, {1, true, 1, 0}, {0, false, 0, 1}, {0, true, 0, 3}};
  AddRow("alice@sender.org", "bob@example.com", "0", "refusedfolder");
  for (const Case& C : Cases) {
    SCOPED_TRACE(testing::Message() << C.PerRecipient << " " << C.DeleteRefused);
    AntiSpamSettings().ChallengePerRecipient = C.PerRecipient;
    AntiSpamSettings().ChallengeDeleteRefused = C.DeleteRefused;
    TSMTPConnection Conn = Message(kPlainHeaders, "bob@example.com");
    bool Decided = false;
    // The look alone settles a refused sender; no challenge step is needed.
    EXPECT_TRUE(ChallengeCheck(Conn, Decided, true, nullptr, true, true));
    EXPECT_TRUE(Decided);
    EXPECT_EQ(ActionOf(Conn, 0), C.Action);
    if (C.PerRecipient > 0) {
      int32_t Bits = 0;
      GetRecipientAttribute(Conn, 0, raSpamBits, Bits);
      // The same reason bit is kept on the recipient here and in SpamReasons when the decision is
      // message-wide. The message itself must stay unmarked here, since other recipients could
      // still accept it.
      EXPECT_EQ(Bits, 0x2000);
      EXPECT_FALSE(Conn.IsSpam);
    } else {
      EXPECT_TRUE(Conn.IsSpam);
      EXPECT_EQ(Conn.SpamScore, 1000);
      EXPECT_EQ(Conn.SpamReasons, 0x2000);
      EXPECT_EQ(Conn.SpamAction, C.SpamAction);
      EXPECT_EQ(Conn.Deleted, C.DeleteRefused);
    }
  }
  EXPECT_TRUE(HeldCopies().empty());
}

TEST_F(ChallengeResponseTest, OptInRules) {
  struct Case {
    uint8_t Mode;
    bool Bob, Dave, Nobody, Olga, Team;
  };
  // bob: account flag set, domain on; dave: opted out; nobody: no account
  // (exempt); olga: domain off; team: a list whose flag opts it out.
  const Case Cases[] = {
      {0, true, false, false, false, false}, {1, true, false, false, false, false},
      {2, true, false, false, true, false},  {4, true, true, true, false, true},
      {8, true, false, false, true, false},  {9, true, false, false, true, false},
      {6, false, false, false, false, false},
  };
  test::TServerConfigOverride Config;
  // Olga is listed although her domain is off, so modes 2, 8 and 9 can turn her on. Dave is not
  // listed and stays off in them.
  Config->ChallengeOptInList = "bob@example.com;olga@other.test";
  for (const Case& C : Cases) {
    SCOPED_TRACE(static_cast<int>(C.Mode));
    Config->ChallengeOptInMode = C.Mode;
    EXPECT_EQ(RecipientUsesChallenge("bob@example.com", nullptr), C.Bob);
    EXPECT_EQ(RecipientUsesChallenge("dave@example.com", nullptr), C.Dave);
    EXPECT_EQ(RecipientUsesChallenge("nobody@example.com", nullptr), C.Nobody);
    EXPECT_EQ(RecipientUsesChallenge("olga@other.test", nullptr), C.Olga);
    EXPECT_EQ(RecipientUsesChallenge("team@example.com", nullptr), C.Team);
  }
  // Bit 0: the rule is asked before the store, per recipient.
  Config->ChallengeOptInMode = 9;
  TSMTPConnection Conn = Message(kPlainHeaders, "dave@example.com;bob@example.com");
  // Of these two only bob uses the challenge. With the third argument false that is not enough for
  // a yes; with true one such recipient is.
  EXPECT_FALSE(RecipientsUseChallenge(Conn, nullptr, false, ""));
  EXPECT_TRUE(RecipientsUseChallenge(Conn, nullptr, true, ""));
  bool Decided = false;
  ChallengeCheck(Conn, Decided, false, nullptr, true, true);
  // Dave is left undecided and gets no row, while bob in the same message is held.
  EXPECT_EQ(ActionOf(Conn, 0), 0);
  EXPECT_EQ(ActionOf(Conn, 1), 4);
  ASSERT_EQ(Rows().size(), 1u);
  // The bars on both sides make the match cover the whole recipient field.
  EXPECT_NE(Rows()[0].find("|bob@example.com|"), std::string::npos);
}

TEST_F(ChallengeResponseTest, ThirtyTwoCharacterFolderLiesUnderTheAntispamFolder) {
  const std::string Folder32 = "0123456789abcdef0123456789ABCDEF";
  // Both rows are pending, so the message joins the folders they name. The length of the name
  // picks the place: 32 characters lie below the antispam folder, and the 13 characters of the
  // other name below the recipient's mailbox.
  AddRow("alice@sender.org", "bob@example.com", "2", Folder32);
  AddRow("alice@sender.org", "carol@example.com", "2", "short22folder");
  TSMTPConnection Conn = Message(kPlainHeaders, "bob@example.com;carol@example.com");
  bool Decided = false;
  ChallengeCheck(Conn, Decided, false, nullptr, true, true);
  EXPECT_EQ(ActionOf(Conn, 0), 4);
  EXPECT_EQ(ActionOf(Conn, 1), 4);
  // A copy and an envelope only: challenge.dat is written when a challenge is made, and here the
  // rows were there before.
  EXPECT_EQ(FilesBelow(SpamDir() + "challenge/" + Folder32 + "/").size(), 2u);
  EXPECT_EQ(FilesBelow(MailboxHeld("carol", "short22folder")).size(), 2u);
  EXPECT_TRUE(Challenges().empty()) << "pending challenges get no new message";
  EXPECT_EQ(ChallengeFolderPath(Folder32, "", false), SpamDir() + "challenge/" + Folder32 + "/");
  EXPECT_EQ(ChallengeFolderPath("short22folder", "", false), MailboxHeld("carol", "short22folder"))
      << "the recipient comes from the store";
}

// Folders that cannot hold the message: the recipient stays undecided,
// nothing is written anywhere and the message file stays.
TEST_F(ChallengeResponseTest, StoreRepliesAndFoldersThatCannotHold) {
  const std::string Folder32 = "0123456789abcdef0123456789ABCDEF";
  struct Case {
    const char* Name;
    std::string Folder;
    std::function<void()> Prepare;
  };
  // With "challenge/", the folder of 32 characters and its slash, and a held name of 18 characters
  // plus ".tmp", the path is 237 characters longer than the server root, which is too long for a
  // held name.
  const std::string LongData = Server.Root() + "/" + std::string(170, 'd') + "/";
  const Case Cases[] = {
      {"parent", "../x", nullptr},
      {"dots", "....", nullptr},
      {"slash", "a/b", nullptr},
      {"backslash", "a\\b", nullptr},
      {"empty", "", nullptr},
      {"65 characters", std::string(65, 'a'), nullptr},
      {"no antispam folder", Folder32, [] { AntiSpamSettings().AntiSpamFolder.clear(); }},
      {"no room for the name", Folder32, [&] { AntiSpamSettings().AntiSpamFolder = LongData; }},
      {"mailbox is a file", "goodfolder",
       [&] {
         // A file takes the place of the "~spam" folder, so the folders below it cannot be
         // created.
         fs::create_directories(Server.MailDir() + "example.com/bob");
         test::WriteFileBytes(Server.MailDir() + "example.com/bob/~spam", "not a folder");
       }},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    // Undoes the antispam folder set by an earlier case, so it has to come before Prepare. AddRow
    // is not affected by the setting, since it takes the store's path from SpamDir.
    AntiSpamSettings().AntiSpamFolder = SpamDir();
    if (C.Prepare) C.Prepare();
    const std::string Sender = std::string("s") + std::to_string(&C - Cases) + "@sender.org";
    AddRow(Sender, "bob@example.com", "2", C.Folder);
    TSMTPConnection Conn = Message(HeadersFrom(Sender), "bob@example.com", "<" + Sender + ">");
    // Taken after the row and the message file exist, so that whatever differs later was written
    // by ChallengeCheck.
    const std::vector<std::string> WithMessage = FilesBelow(Server.Root());
    bool Decided = false;
    bool Sent = false;
    EXPECT_TRUE(ChallengeCheck(Conn, Decided, false, &Sent, true, true));
    EXPECT_FALSE(Sent);
    EXPECT_EQ(ActionOf(Conn, 0), 0) << "undecided";
    EXPECT_FALSE(Conn.Deleted);
    EXPECT_TRUE(fs::exists(Conn.FileName));
    std::vector<std::string> After;
    for (const std::string& F : FilesBelow(Server.Root()))
      if (F.find("logs/") == std::string::npos && F != "dbstandin.log") After.push_back(F);
    std::vector<std::string> Expected;
    for (const std::string& F : WithMessage)
      if (F.find("logs/") == std::string::npos && F != "dbstandin.log") Expected.push_back(F);
    EXPECT_EQ(After, Expected) << "nothing written";
    if (fs::exists(LongData)) fs::remove_all(LongData);
  }
  EXPECT_TRUE(Challenges().empty());
}

TEST_F(ChallengeResponseTest, WithoutTheStoreNothingIsHeld) {
  fs::remove(Server.Root() + "/Windows/System32/db.dll");
  DoneDBLibrary();
  TSMTPConnection Conn = Message(kPlainHeaders, "bob@example.com");
  bool Decided = false;
  bool Sent = false;
  // A missing store does not stop the mail: the call still returns true, and the message goes on
  // without a decision.
  EXPECT_TRUE(ChallengeCheck(Conn, Decided, false, &Sent, true, true));
  EXPECT_FALSE(Decided);
  EXPECT_FALSE(Sent);
  EXPECT_EQ(ActionOf(Conn, 0), 0);
  EXPECT_TRUE(HeldCopies().empty());
  bool Logged = false;
  for (const std::string& Line : AntispamLog()) Logged |= Line.find("challenge store is not available") != std::string::npos;
  EXPECT_TRUE(Logged);
}

TEST_F(ChallengeResponseTest, RemoteRecipientsOnlyWithChallengeMode) {
  for (const int32_t Mode : {0, 2}) {
    SCOPED_TRACE(Mode);
    AntiSpamSettings().ChallengeMode = Mode;
    const std::string Sender = Mode == 0 ? "<m0@sender.org>" : "<m2@sender.org>";
    TSMTPConnection Conn = Message(HeadersFrom(Sender), "bob@example.com;someone@remote.test", Sender);
    bool Decided = false;
    ChallengeCheck(Conn, Decided, false, nullptr, true, true);
    // In mode 0 the remote recipient keeps even bob from being held. In mode 2 bob is held and
    // only the remote recipient is passed over.
    EXPECT_EQ(ActionOf(Conn, 0), Mode == 0 ? 0 : 4);
    EXPECT_EQ(ActionOf(Conn, 1), 0) << "a remote recipient has no account";
  }
}

// The challenge message: its URL, its kind chosen on the template, values
// escaped in an HTML template, and the restricted expansion of the real
// variable routines (no includes).
TEST_F(ChallengeResponseTest, ChallengeMessageTextAndKind) {
  // The variable slots of the start-up, not the fake's.
  InitSystemVariableUnit();
  struct Case {
    const char* Name;
    const char* Template;  // challenge.txt; nullptr: built in
    const char* URL;
    bool HTML;
    std::vector<std::string> Has, HasNot;
  };
  const Case Cases[] = {
      {"built in", nullptr, "",
       false,
       {"Subject: [Challenge Response] Confirm your email by visiting "
        "http://mail.example.com/challenge/?folder=",
        "Subject: <b>x</b>\r\n", "has been just received by example.com mailserver.\r\n"},
       {"&lt;"}},
      {"HTML template", "Please confirm %s\r\n<p>Subject: %%subject%%</p>\r\n<a href=\"%s\">here</a>\r\n",
       "https://confirm.example.com/page", true,
       {"Subject: Please confirm https://confirm.example.com/page/?folder=", "<p>Subject: &lt;b&gt;x&lt;/b&gt;</p>",
        "<a href=\"https://confirm.example.com/page/?folder="},
       {"<b>x</b>"}},
      {"a less-than only", "Confirm %s\r\nwhen 1 < 2 see %s\r\n", "http://c.test/", false, {"when 1 < 2 see http://c.test/?folder="}, {}},
      {"no includes", "Confirm %s\r\n%%include secret.txt%%\r\n", "", false, {"%%include secret.txt%%"}, {"TOPSECRET"}},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    if (C.Template)
      test::WriteFileBytes(SpamDir() + "challenge.txt", C.Template);
    else
      fs::remove(SpamDir() + "challenge.txt");
    AntiSpamSettings().ChallengeURL = C.URL;
    const size_t Before = Challenges().size();
    TSMTPConnection Conn = Message("From: alice@sender.org\r\nTo: bob@example.com\r\nSubject: <b>x</b>\r\n",
                                   "bob@example.com", "<" + std::string("k") + std::to_string(&C - Cases) + "@s.org>");
    // Called directly, so no row and no held folder are needed; the sender and the folder name are
    // simply given.
    SendChallenge(Conn, "alice@sender.org", "folder1");
    const auto Sent = Challenges();
    ASSERT_EQ(Sent.size(), Before + 1);
    const std::string& Text = Sent.back().File;
    EXPECT_NE(Text.find(C.HTML ? "Content-Type: text/html; charset=\"utf-8\"\r\n"
                               : "Content-Type: text/plain; charset=\"utf-8\"\r\n"),
              std::string::npos);
    EXPECT_NE(Text.find("Auto-Submitted: auto-replied\r\n"), std::string::npos);
    EXPECT_NE(Text.find("?folder=folder1"), std::string::npos);
    for (const std::string& S : C.Has) EXPECT_NE(Text.find(S), std::string::npos) << S << "\n" << Text;
    for (const std::string& S : C.HasNot) EXPECT_EQ(Text.find(S), std::string::npos) << S << "\n" << Text;
  }
  // With this setting the same call has to add nothing to the deliveries.
  AntiSpamSettings().ChallengeNoMessage = true;
  const size_t Before = Challenges().size();
  TSMTPConnection Conn = Message(kPlainHeaders, "bob@example.com");
  SendChallenge(Conn, "alice@sender.org", "folder1");
  EXPECT_EQ(Challenges().size(), Before) << "ChallengeNoMessage";
}

TEST_F(ChallengeResponseTest, CodesAndFolderNames) {
  const std::string Letters = "ABCDEFGHJKLMNPQRSTUVWXYZ";
  const std::string Digits = "23456789";
  std::set<std::string> Codes;
  std::set<std::string> Folders;
  for (int I = 0; I < 300; ++I) {
    const std::string Code = NewChallengeCode();
    // Two groups of four with a blank between them, and exactly two digits among the eight
    // characters, as in "AB3D 7FGH".
    ASSERT_EQ(Code.size(), 9u) << Code;
    EXPECT_EQ(Code[4], ' ') << Code;
    int DigitCount = 0;
    for (size_t P = 0; P < Code.size(); ++P) {
      if (P == 4) continue;
      if (Digits.find(Code[P]) != std::string::npos)
        ++DigitCount;
      else
        EXPECT_NE(Letters.find(Code[P]), std::string::npos) << Code;
    }
    EXPECT_EQ(DigitCount, 2) << Code;
    Codes.insert(Code);
    const std::string Folder = NewChallengeFolder();
    // With 22 characters a new name never has the 32 that would place it below the antispam
    // folder, so new challenges are held in the recipient's mailbox.
    ASSERT_EQ(Folder.size(), 22u) << Folder;
    EXPECT_EQ(Folder.find_first_not_of("0123456789"), std::string::npos) << Folder;
    Folders.insert(Folder);
  }
  // Made within a few clock ticks, yet all different.
  EXPECT_EQ(Codes.size(), 300u);
  EXPECT_EQ(Folders.size(), 300u);
}

// Eight threads challenge new senders while the confirmation page, another
// process, confirms earlier challenges in the same store.
TEST_F(ChallengeResponseTest, ThreadsChallengeWhileThePageConfirms) {
  AntiSpamSettings().ChallengeNoMessage = true;
  constexpr int kEarly = 12;
  std::vector<std::pair<std::string, std::string>> Early;  // held folder, code
  for (int I = 0; I < kEarly; ++I) {
    const std::string Sender = "<early" + std::to_string(I) + "@sender.org>";
    TSMTPConnection Conn = Message(HeadersFrom(Sender), "carol@example.com", Sender);
    bool Decided = false;
    ChallengeCheck(Conn, Decided, false, nullptr, true, true);
    // The last row is this sender's only because the early challenges are made one after another,
    // before any thread starts.
    const std::vector<std::string> Row = Fields(Rows().back());
    Early.push_back({MailboxHeld("carol", Row[3]), Row[4]});
  }
  std::string Script;
  for (const auto& [Held, Code] : Early)
    Script += std::string(test::Python3()) + " " + Page() + " confirm " + test::ShellQuote(Store()) + " " +
              test::ShellQuote(Held) + " " + test::ShellQuote(Code) + " " +
              test::ShellQuote(Server.TempDir() + "released") + " || echo failed\n";
  // Written by the page's thread and read only after its join, so it needs no lock.
  test::CommandResult PageResult;
  std::thread PageThread([&] { PageResult = test::RunCommand("/bin/sh", Script); });

  constexpr int kThreads = 8;
  constexpr int kEach = 6;
  std::vector<std::thread> Threads;
  std::atomic<int> Held{0};
  // The messages are built before the threads start, since Message counts up a member without a
  // lock. The vector must not grow afterwards either, because the threads hold references into it.
  std::vector<TSMTPConnection> Conns;
  for (int T = 0; T < kThreads; ++T)
    for (int I = 0; I < kEach; ++I)
      Conns.push_back(Message(HeadersFrom("t" + std::to_string(T) + "m" + std::to_string(I) + "@sender.org"),
                              "bob@example.com", "<>"));
  for (int T = 0; T < kThreads; ++T)
    Threads.emplace_back([&, T] {
      for (int I = 0; I < kEach; ++I) {
        // Each thread has a block of its own: thread 2 with I = 3 takes entry 2 * 6 + 3 = 15, so
        // no two threads touch the same record.
        TSMTPConnection& Conn = Conns[static_cast<size_t>(T * kEach + I)];
        bool Decided = false;
        bool Sent = false;
        ChallengeCheck(Conn, Decided, false, &Sent, true, true);
        if (Sent && ActionOf(Conn, 0) == 4) ++Held;
      }
    });
  for (std::thread& T : Threads) T.join();
  PageThread.join();
  EXPECT_EQ(PageResult.ExitCode, 0);
  // The exit code alone is not enough: a failed confirm is followed by echo, which ends with 0.
  // The word in the output is what reveals it.
  EXPECT_EQ(PageResult.Output.find("failed"), std::string::npos) << PageResult.Output;
  EXPECT_EQ(Held.load(), kThreads * kEach);

  const std::vector<std::string> Rows = this->Rows();
  // 12 early challenges and 8 * 6 = 48 from the threads make 60 rows.
  ASSERT_EQ(Rows.size(), static_cast<size_t>(kEarly + kThreads * kEach));
  int Confirmed = 0;
  std::set<std::string> Senders;
  for (const std::string& R : Rows) {
    const std::vector<std::string> Row = Fields(R);
    Senders.insert(Row[0]);
    if (Row[2] == "1") ++Confirmed;
  }
  EXPECT_EQ(Confirmed, kEarly);
  // Every sender was used once, so a set as large as the row list means that no sender has two
  // rows.
  EXPECT_EQ(Senders.size(), Rows.size()) << "no challenge lost or doubled";
  // Each confirmed folder releases one copy and its envelope, so 12 of them give 24 files.
  EXPECT_EQ(FilesBelow(Server.TempDir() + "released").size(), static_cast<size_t>(2 * kEarly));
  for (const std::string& Line : AntispamLog()) EXPECT_EQ(Line.find("store failed"), std::string::npos) << Line;
}

// Held folders of recipients without an account lie below the mail folder
// of their domain; a domain that is no folder name gives none.
TEST_F(ChallengeResponseTest, FolderPathsOfRecipientsWithoutAnAccount) {
  struct Case {
    const char* Recipient;
    std::string Expected;
  };
  // Relay.test has no accounts, so its folder lies directly below the domain. A slash, a backslash
  // or two dots in a row give an empty path, even inside a name as in "a..b".
  const Case Cases[] = {
      {"x@relay.test", Server.MailDir() + "relay.test/~spam/~quarantine/folder1/"},
      {"bob@example.com", MailboxHeld("bob", "folder1")},
      {"x@a/b", ""},
      {"x@a\\b", ""},
      {"x@..", ""},
      {"x@a..b", ""},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Recipient);
    EXPECT_EQ(ChallengeFolderPath("folder1", C.Recipient, false), C.Expected);
  }
  // A relayed recipient is held below its domain's mail folder.
  TSMTPConnection Conn = Message(kPlainHeaders, "x@relay.test");
  bool Decided = false;
  ChallengeCheck(Conn, Decided, false, nullptr, true, true);
  EXPECT_EQ(ActionOf(Conn, 0), 4);
  const std::string Folder = Fields(Rows().back())[3];
  EXPECT_EQ(Fields(Rows().back())[1], "x@relay.test");
  // The copy, its envelope and challenge.dat, just as for a recipient with a mailbox.
  EXPECT_EQ(FilesBelow(Server.MailDir() + "relay.test/~spam/~quarantine/" + Folder).size(), 3u);
}

// A mail folder so deep that the held name does not fit: not held.
TEST_F(ChallengeResponseTest, MailFolderLeavingNoRoomForTheHeldName) {
  // mail/ + "relay.test/~spam/~quarantine/" + 22 + "/" fits in 255; the
  // name's 18 characters and ".tmp" do not.
  const std::string Deep = Server.Root() + "/" + std::string(200 - Server.Root().size(), 'm') + "/";
  // The deep path has 202 characters. "relay.test/~spam/~quarantine/" adds 29 and the folder with
  // its slash 23, which makes 254; the held name and its ending add 22 more and reach 276.
  Server.Config()->MailPath = Deep;
  TSMTPConnection Conn = Message(kPlainHeaders, "x@relay.test");
  bool Decided = false;
  bool Sent = false;
  EXPECT_TRUE(ChallengeCheck(Conn, Decided, false, &Sent, true, true));
  EXPECT_FALSE(Sent);
  EXPECT_EQ(ActionOf(Conn, 0), 0);
  std::vector<std::string> Held;
  for (const std::string& F : FilesBelow(Deep)) Held.push_back(F);
  EXPECT_TRUE(Held.empty());
  EXPECT_TRUE(Challenges().empty());
  bool Logged = false;
  for (const std::string& Line : AntispamLog()) Logged |= Line.find("no room for a held message name") != std::string::npos;
  EXPECT_TRUE(Logged);
}

// A store that raises, cannot be opened or does not take a challenge:
// nothing held, nothing decided, logged.
TEST_F(ChallengeResponseTest, StoreFailures) {
  struct Case {
    const char* Name;
    std::function<void()> Break;
    const char* Logged;
  };
  // The order matters: the table made by the last case stays in the store and would break any case
  // after it, while the other two are undone after the call.
  const Case Cases[] = {
      {"raises", [] { setenv("QZ_DBSTANDIN_RAISE", "1", 1); }, "challenge store failed"},
      {"no file", [] { AntiSpamSettings().ChallengeDatabase = "missing/folder/x.db"; }, "challenge store failed"},
      {"refuses the row",
       [this] {
         // This table is there before the store needs one and has no column for the code, among
         // others, so the new challenge cannot be inserted.
         test::RunPython("import sqlite3, sys\n"
                         "sqlite3.connect(sys.stdin.read()).execute('CREATE TABLE challenges (sender, recipient, "
                         "status, folder)')\n",
                         Store());
       },
       "did not take the challenge"},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    C.Break();
    TSMTPConnection Conn = Message(kPlainHeaders, "bob@example.com;carol@example.com");
    bool Decided = false;
    bool Sent = false;
    EXPECT_TRUE(ChallengeCheck(Conn, Decided, false, &Sent, true, true));
    // The variable belongs to the whole process, so it is cleared right after the call, before the
    // checks and before the next case opens the store.
    unsetenv("QZ_DBSTANDIN_RAISE");
    // A fresh settings object supplies the default connection text again.
    AntiSpamSettings().ChallengeDatabase = TAntiSpamSettings().ChallengeDatabase;
    EXPECT_FALSE(Decided);
    EXPECT_FALSE(Sent);
    EXPECT_EQ(ActionOf(Conn, 0), 0);
    EXPECT_EQ(ActionOf(Conn, 1), 0);
    EXPECT_FALSE(Conn.Deleted);
    EXPECT_TRUE(HeldCopies().empty());
    bool Logged = false;
    for (const std::string& Line : AntispamLog()) Logged |= Line.find(C.Logged) != std::string::npos;
    EXPECT_TRUE(Logged);
  }
  EXPECT_TRUE(Challenges().empty());
}

TEST_F(ChallengeResponseTest, OneHoldPerAddressWithDeliverOncePerAccount) {
  for (const bool Once : {true, false}) {
    SCOPED_TRACE(Once);
    test::TServerConfigOverride Config;
    Config->DeliverOncePerAccount = Once;
    const std::string Sender = Once ? "once@sender.org" : "every@sender.org";
    // The two recipients differ only in letter case and mean the same mailbox.
    TSMTPConnection Conn = Message(HeadersFrom(Sender), "bob@example.com;Bob@example.com", "<" + Sender + ">");
    bool Decided = false;
    ChallengeCheck(Conn, Decided, false, nullptr, true, true);
    EXPECT_EQ(ActionOf(Conn, 0), 4);
    EXPECT_EQ(ActionOf(Conn, 1), 4);
    const std::string Folder = Fields(Rows().back())[3];
    // Both recipients count as held either way. With the setting on they share one copy, 2 + 1 = 3
    // files; without it each has its own, 2 * 2 + 1 = 5.
    EXPECT_EQ(FilesBelow(MailboxHeld("bob", Folder)).size(), Once ? 3u : 5u);
  }
}

// A local sender towards its own domain: challenged only with mode 1.
TEST_F(ChallengeResponseTest, LocalSenderWithinItsDomain) {
  struct Case {
    int32_t Mode;
    bool Held;
  };
  for (const Case& C : {Case{1, true}, Case{2, false}}) {
    SCOPED_TRACE(C.Mode);
    AntiSpamSettings().ChallengeMode = C.Mode;
    // Another sender for each mode, so the row left by the first pass cannot decide the second.
    const std::string Sender = C.Mode == 1 ? "carol@example.com" : "dave@example.com";
    TSMTPConnection Conn = Message(HeadersFrom(Sender), "bob@example.com", "<" + Sender + ">");
    // Message does not set this, and the rule for local senders needs it.
    Conn.HasSenderAccount = true;
    bool Decided = false;
    ChallengeCheck(Conn, Decided, false, nullptr, true, true);
    EXPECT_EQ(ActionOf(Conn, 0), C.Held ? 4 : 0);
  }
}

// The address asked of the store and the mailbox holding the message: the
// account's, a forwarded or redirected one's, or none.
TEST_F(ChallengeResponseTest, RecipientStandsForTheAccountThatTakesItsMail) {
  struct Case {
    const char* Recipient;
    const char* Tested;  // '' = skipped
    const char* Mailbox;
  };
  const Case Cases[] = {
      {"Bob@Example.com", "bob@example.com", "example.com/bob"},
      {"gone@fwd.test", "catch@fwd.test", "fwd.test/catch"},
      {"unknown@fwd.test", "catch@fwd.test", "fwd.test/catch"},
      {"unknown@redir.test", "admin@redir.test", "redir.test/admin"},
      {"unknown@example.com", "", ""},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Recipient);
    const std::string Sender = std::string("from-") + std::to_string(&C - Cases) + "@sender.org";
    const size_t Before = Rows().size();
    TSMTPConnection Conn = Message(HeadersFrom(Sender), C.Recipient, "<" + Sender + ">");
    bool Decided = false;
    ChallengeCheck(Conn, Decided, false, nullptr, true, true);
    // A skipped recipient has to leave no trace: no new row and no action. The checks further down
    // need a row, so the case ends here.
    if (*C.Tested == '\0') {
      EXPECT_EQ(Rows().size(), Before);
      EXPECT_EQ(ActionOf(Conn, 0), 0);
      continue;
    }
    ASSERT_EQ(Rows().size(), Before + 1);
    const std::vector<std::string> Row = Fields(Rows().back());
    EXPECT_EQ(Row[1], C.Tested);
    EXPECT_EQ(ActionOf(Conn, 0), 4);
    EXPECT_EQ(FilesBelow(Server.MailDir() + C.Mailbox + "/~spam/~quarantine/" + Row[3]).size(), 3u);
  }
}

}  // namespace
}  // namespace qz
