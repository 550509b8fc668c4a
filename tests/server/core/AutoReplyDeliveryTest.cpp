// Automatic replies and catalog answers on the server fixture, as users
// meet them: messages delivered through DeliverMessage to responders and a
// catalog account, the answers stored in local mailboxes or queued for a
// remote sender, read back by Python's email package.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "server/core/LocalDeliveryLayout.h"
#include "server/core/LocalDeliveryUnit.h"
#include "server/core/SMTPUnit.h"
#include "support/TestUtil.h"
#include "testsupport/ServerFixture.h"

namespace qz {
namespace {

// The folder given as Files goes word for word into the PATH element, so it must hold no
// characters that XML treats as markup. Three names have to stay in step: cat's CatalogFile must
// be the file that ConfigFiles writes, and the catalog's NAME, docs, is the word that the GET and
// DIR requests below ask for.
test::TServerLayout Layout(const std::string& Files) {
  test::TServerLayout L;
  L.Domains = {{"example.com",
                {{"users.cfg", test::UsersCfg(R"({"records": [
      {"Aliases": "ann", "Name": "Ann", "User.ResponderFlags": 1},
      {"Aliases": "bob", "Name": "Bob", "User.ResponderFlags": 1},
      {"Aliases": "cat", "AccountType": 5, "Catalog.CatalogFile": "catalog.xml", "Catalog.CatalogAllowGet": true,
       "Catalog.CatalogAllowDir": true}]})")}}}};
  L.ConfigFiles = {{"catalog.xml", "<CATALOG><NAME>docs</NAME><PATHENABLED>1</PATHENABLED><PATH>" + Files +
                                       "</PATH></CATALOG>"}};
  return L;
}

class AutoReplyDeliveryTest : public ::testing::Test {
 protected:
  AutoReplyDeliveryTest() {
    std::filesystem::create_directories(Files);
    // The file is 28 bytes long, 7 for "Guide" with its CR LF and 21 for the dotted line with its
    // own; the DIR test expects that number in the listing.
    test::WriteFileBytes(Files + "guide.txt", "Guide\r\n.with a dotted line\r\n");
    std::filesystem::create_directories(Box("ann"));
    std::filesystem::create_directories(Box("bob"));
    test::WriteFileBytes(Box("ann") + "responder.dat", "Ann is away.\r\n");
    // The second line begins with a dot so that the reply has to pass through dot doubling in the
    // stored file and come back with a single dot.
    test::WriteFileBytes(Box("bob") + "responder.dat", "Bob is away.\r\n.dot\r\n");
  }

  std::string Box(const std::string& User) const { return Server.MailDir() + "example.com/" + User + "/"; }

  // Count gives each message of a test its own file name, in1.eml, in2.eml and so on. MailFrom is
  // set after ReadyMessage so that the sender given here is the one delivery sees.
  void Deliver(const std::string& From, const std::string& To, const std::string& Message) {
    TSMTPConnection Conn;
    test::ReadyMessage(Server, Conn, Message, To, "in" + std::to_string(++Count) + ".eml");
    Conn.MailFrom = From;
    EXPECT_TRUE(DeliverMessage(Conn, true, true, "", true));
  }

  // The bytes of the messages stored in User's mailbox, oldest name first.
  std::vector<std::string> Stored(const std::string& User) const {
    std::vector<std::string> Messages;
    // The .tmp filter keeps responder.dat, which lies in the same folder, out of the messages.
    for (const std::string& F : test::FilesIn(Box(User), ".tmp")) Messages.push_back(test::ReadFileBytes(F));
    return Messages;
  }

  // Files must stay declared above Server: members are built in declaration order, and Server's
  // initialiser reads this path. The process id keeps test programs that run side by side out of
  // each other's folder.
  const std::string Files = std::filesystem::temp_directory_path().string() + "/qz-catalog-" +
                            std::to_string(::getpid()) + "/";
  test::TServerFixture Server{Layout(Files)};
  int Count = 0;

  // A destructor's body runs before the members are destroyed, so Files is still valid here.
  ~AutoReplyDeliveryTest() override { std::filesystem::remove_all(Files); }
};

// One message through Python's email package: "Subject|Auto-Submitted|plain
// text" with the text's line ends made LF.
std::string Summary(const std::string& Stored) {
  // The doubled dots are undone before parsing. The walk stops at the first text/plain part, so
  // one script serves both plain replies and answers with an attachment. A missing Auto-Submitted
  // header prints as None.
  return test::RunPython(R"(
import sys, email
raw = sys.stdin.buffer.read()
raw = b"\n".join(l[1:] if l.startswith(b"..") else l for l in raw.split(b"\n"))
m = email.message_from_bytes(raw)
text = ""
for p in m.walk():
    if p.get_content_type() == "text/plain":
        text = p.get_payload(decode=True).decode("utf-8").replace("\r\n", "\n")
        break
print("%s|%s|%s" % (m["Subject"], m["Auto-Submitted"], text), end="")
)",
                         Stored);
}

TEST_F(AutoReplyDeliveryTest, TwoRespondersStopAfterOneReplyEach) {
  Deliver("<ann@example.com>", "<Bob@Example.com>", "From: ann@example.com\r\nTo: bob@example.com\r\nSubject: lunch\r\n\r\nHi\r\n");
  Deliver("<bob@example.com>", "ann@example.com", "From: bob@example.com\r\nTo: ann@example.com\r\nSubject: tea\r\n\r\nHi\r\n");
  const auto Ann = Stored("ann"), Bob = Stored("bob");
  // Each mailbox: the other's message and the other's one reply.
  ASSERT_EQ(Ann.size(), 2u);
  ASSERT_EQ(Bob.size(), 2u);
  std::vector<std::string> Summaries;
  for (const auto& M : Ann) Summaries.push_back(Summary(M));
  for (const auto& M : Bob) Summaries.push_back(Summary(M));
  // Sorting frees the check from the order of the mailboxes; capitals sort first, so the two "Re:"
  // lines lead.
  std::sort(Summaries.begin(), Summaries.end());
  EXPECT_EQ(Summaries, (std::vector<std::string>{"Re: lunch|auto-replied|Bob is away.\n.dot\n",
                                                 "Re: tea|auto-replied|Ann is away.\n", "lunch|None|Hi\n",
                                                 "tea|None|Hi\n"}));
}

TEST_F(AutoReplyDeliveryTest, ACatalogFileReachesTheMailboxOfItsRequester) {
  Deliver("<ann@example.com>", "cat@example.com", "From: Ann <ann@example.com>\r\nSubject: request\r\n\r\nGET docs guide.txt\r\n");
  const auto Ann = Stored("ann");
  ASSERT_EQ(Ann.size(), 1u);
  EXPECT_EQ(Summary(Ann[0]), "Catalog server response|auto-replied|Enclosed item guide.txt [guide.txt] from the catalog docs\n\n");
  const std::string Part = test::RunPython(R"(
import sys, email
raw = sys.stdin.buffer.read()
raw = b"\n".join(l[1:] if l.startswith(b"..") else l for l in raw.split(b"\n"))
m = email.message_from_bytes(raw)
for p in m.walk():
    if p.get_content_type() == "application/octet-stream":
        sys.stdout.buffer.write(p.get_payload(decode=True))
)",
                                           Ann[0]);
  // The attachment must equal the file on disk byte for byte, CR LF and leading dot included.
  EXPECT_EQ(Part, test::ReadFileBytes(Files + "guide.txt"));
  // Ann's own responder does not answer the catalog.
  EXPECT_TRUE(Stored("cat").empty());
}

TEST_F(AutoReplyDeliveryTest, ARemoteRequesterIsAnsweredThroughTheOutgoingQueue) {
  Deliver("<zed@remote.org>", "<Cat@Example.com>", "From: zed@remote.org\r\nSubject: x\r\n\r\nDIR docs\r\n");
  // remote.org is no domain of the layout, so the answer has to appear here rather than in a
  // mailbox.
  const auto Queued = test::FilesIn(Server.OutgoingDir(), ".tmp");
  ASSERT_EQ(Queued.size(), 1u);
  const std::string Bytes = test::ReadFileBytes(Queued[0]);
  EXPECT_NE(Bytes.find("To: <zed@remote.org>"), std::string::npos);
  EXPECT_NE(Bytes.find("The docs catalog contains the following files:\r\n\r\nguide.txt, 28 bytes, "),
            std::string::npos);
}

}  // namespace
}  // namespace qz
