// The challenge-response from the first message of an unknown sender to the
// confirmation page and back: the front end's two calls (look, then
// challenge), the page (challenge_page.py, another process) confirming with
// the code or expiring what nobody confirmed, the released copy handed to
// delivery with the recipient of its ".dat", and the next messages.
#include <gtest/gtest.h>

#include <filesystem>

#include "ChallengeFixture.h"
#include "server/antispam/frontend/SpamChallengeResponse.h"
#include "server/core/CoreServicesUnit.h"
#include "server/core/HandOffUnit.h"

namespace qz {
namespace {

namespace fs = std::filesystem;

std::string HeadersFrom(const std::string& Sender) {
  return "From: " + Sender + "\r\nTo: carol@example.com\r\nSubject: lunch\r\n";
}

int32_t ActionOf(const TSMTPConnection& Conn) {
  int32_t Action = 0;
  GetRecipientAttribute(Conn, 0, raAction, Action);
  return Action;
}

class ChallengeEndToEndTest : public test::ChallengeFixture {
 protected:
  // The front end's look, then its challenge step when still undecided;
  // the recipient's action at the end.
  int32_t Check(TSMTPConnection& Conn) {
    bool Decided = false;
    ChallengeCheck(Conn, Decided, true, nullptr, true, true);
    if (Decided) return ActionOf(Conn);
    bool Sent = false;
    ChallengeCheck(Conn, Decided, false, &Sent, true, true);
    return ActionOf(Conn);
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
};

TEST_F(ChallengeEndToEndTest, ConfirmedSenderIsReleasedOnceAndPassesNextTime) {
  TSMTPConnection First = Message(HeadersFrom("Dan <dan@sender.org>"), "carol@example.com", "<bounce@sender.org>");
  const std::string Original = test::ReadFileBytes(First.FileName);
  EXPECT_EQ(Check(First), 4);

  // The challenge names the folder; the code is what the page shows.
  const auto Challenges = this->Challenges();
  ASSERT_EQ(Challenges.size(), 1u);
  EXPECT_EQ(Challenges[0].Conn.Recipients, "<dan@sender.org>;");
  const size_t At = Challenges[0].File.find("?folder=");
  ASSERT_NE(At, std::string::npos);
  const std::string Folder = Challenges[0].File.substr(At + 8, 22);
  const std::string Held = MailboxHeld("carol", Folder);
  ASSERT_TRUE(fs::exists(Held + "challenge.dat"));
  const std::string Code = Rows()[0].substr(Rows()[0].rfind('|') + 1);
  const std::string Release = Server.TempDir() + "released/";

  EXPECT_EQ(RunPage("confirm " + test::ShellQuote(Store()) + " " + test::ShellQuote(Held) + " WRONG " +
                    test::ShellQuote(Release))
                .ExitCode,
            2);
  EXPECT_TRUE(fs::exists(Held + "challenge.dat")) << "a wrong code releases nothing";
  // Letter case and blanks as a person types them.
  std::string Typed;
  for (char C : Code)
    if (C != ' ') Typed += static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
  ASSERT_EQ(RunPage("confirm " + test::ShellQuote(Store()) + " " + test::ShellQuote(Held) + " " + Typed + " " +
                    test::ShellQuote(Release))
                .ExitCode,
            0);
  EXPECT_FALSE(fs::exists(Held));
  EXPECT_NE(Rows()[0].find("|1|"), std::string::npos);

  // The released pair goes to delivery for the recipient its ".dat" names.
  std::vector<std::string> Released = FilesBelow(Release);
  ASSERT_EQ(Released.size(), 2u);
  const std::string Info = test::ReadFileBytes(Release + Released[0]);
  const std::vector<std::string> Lines = test::NonEmptyLines(Info);
  ASSERT_EQ(Lines.size(), 3u);
  EXPECT_EQ(Lines[0], "dan@sender.org\r");
  TSMTPConnection Copy;
  Copy.FileName = Release + Released[1];
  Copy.MailFrom = "<" + Lines[0].substr(0, Lines[0].size() - 1) + ">";
  SetRecipients(Copy, Lines[1].substr(0, Lines[1].size() - 1), false);
  EXPECT_TRUE(CoreServicesUnit::DeliverMessage(Copy, true, true, "", false));
  const auto Delivered = ToCarol();
  ASSERT_EQ(Delivered.size(), 1u);
  EXPECT_EQ(Delivered[0].File, Original);
  EXPECT_EQ(Delivered[0].Conn.Recipients, "<carol@example.com>;");

  // The next message passes at the look: nothing held, no new challenge.
  TSMTPConnection Next = Message(HeadersFrom("dan@sender.org"), "carol@example.com", "<bounce@sender.org>");
  bool Decided = false;
  EXPECT_TRUE(ChallengeCheck(Next, Decided, true, nullptr, true, true));
  EXPECT_TRUE(Decided);
  EXPECT_EQ(ActionOf(Next), 3);
  EXPECT_EQ(Rows().size(), 1u);
  EXPECT_EQ(this->Challenges().size(), 2u) << "the challenge and the release, nothing more";
  EXPECT_TRUE(HeldCopies().empty());
}

TEST_F(ChallengeEndToEndTest, UnconfirmedFolderExpiresAndARefusedSenderIsSpam) {
  TSMTPConnection Old = Message(HeadersFrom("eve@sender.org"), "carol@example.com", "<eve@sender.org>");
  TSMTPConnection Recent = Message(HeadersFrom("fay@sender.org"), "carol@example.com", "<fay@sender.org>");
  EXPECT_EQ(Check(Old), 4);
  EXPECT_EQ(Check(Recent), 4);
  const std::vector<std::string> Rows = this->Rows();
  ASSERT_EQ(Rows.size(), 2u);
  const std::string OldHeld = MailboxHeld("carol", Rows[0].substr(Rows[0].find("|2|") + 3, 22));
  const std::string RecentHeld = MailboxHeld("carol", Rows[1].substr(Rows[1].find("|2|") + 3, 22));
  // The page keeps its own clock: the files' times are set back nine days.
  test::RunPython(
      "import os, sys, time\n"
      "d = sys.stdin.read()\n"
      "t = time.time() - 9 * 86400\n"
      "for f in os.listdir(d):\n"
      "    os.utime(os.path.join(d, f), (t, t))\n",
      OldHeld);
  const test::CommandResult Expired =
      RunPage("--expire 8 " + test::ShellQuote(Store()) + " " + test::ShellQuote(Server.MailDir()));
  EXPECT_EQ(Expired.ExitCode, 0);
  EXPECT_FALSE(fs::exists(OldHeld));
  EXPECT_TRUE(fs::exists(RecentHeld + "challenge.dat"));
  ASSERT_EQ(this->Rows().size(), 1u);
  EXPECT_EQ(this->Rows()[0].rfind("fay@sender.org|", 0), 0u);
  EXPECT_TRUE(ToCarol().empty()) << "nothing expired is delivered";

  // fay is refused on the page: her next message is spam, or deleted.
  SetStatus("fay@sender.org", "0");
  for (const bool DeleteRefused : {false, true}) {
    SCOPED_TRACE(DeleteRefused);
    AntiSpamSettings().ChallengeDeleteRefused = DeleteRefused;
    TSMTPConnection Next = Message(HeadersFrom("fay@sender.org"), "carol@example.com", "<fay@sender.org>");
    EXPECT_EQ(Check(Next), DeleteRefused ? 1 : 2);
  }
  EXPECT_EQ(FilesBelow(RecentHeld).size(), 3u) << "refused messages are not held";
  EXPECT_TRUE(ToCarol().empty());
}

}  // namespace
}  // namespace qz
