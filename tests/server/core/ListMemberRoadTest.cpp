// A member's life with a list on the server's road: every message goes in
// through local delivery (DeliverMessage), the list server and the list
// answer into the mailboxes and the outgoing queue, and the list threads
// send the posts. A local and a remote member subscribe and confirm, a post
// is held and approved by the owner, and the local member leaves. Reports
// and approval requests are read back by Python's email package, which
// also gives the subjects the replies quote.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "QZTestPaths.h"
#include "base/ServerConfigUnit.h"
#include "base/StringUnit.h"
#include "server/core/LocalDeliveryUnit.h"
#include "server/core/SMTPUnit.h"
#include "server/services/ListThreadUnit.h"
#include "support/ServerRecords.h"
#include "support/TestUtil.h"
#include "testsupport/ServerFixture.h"

namespace qz {
namespace {

namespace fs = std::filesystem;

using test::UsersCfg;

// ann and boss are local users; news is held for boss's approval (password
// "pw"); loop lists itself under both its names; ls serves news with
// confirmation by the member, ls2 serves loop without.
test::TServerLayout Layout() {
  test::TServerLayout L;
  L.Domains = {{"example.com", {{"users.cfg", UsersCfg(R"({"records": [
      {"Aliases": "ann"}, {"Aliases": "boss"},
      {"AccountType": 1, "Aliases": "news", "List.Owner": "boss@example.com", "List.MembersFile": "lists/news.txt",
       "List.Moderated": true, "List.ServerModerated": true, "List.Password": "pw"},
      {"AccountType": 1, "Aliases": "loop;loop2", "List.MembersFile": "lists/loop.txt"},
      {"AccountType": 1, "Aliases": "ls", "List.IsListServer": true, "List.MembersFile": "lists/lists.txt",
       "List.SubscribeConfirm": 1, "List.AllowJoin": true, "List.AllowLeave": true},
      {"AccountType": 1, "Aliases": "ls2", "List.IsListServer": true, "List.MembersFile": "lists/lists2.txt",
       "List.AllowJoin": true, "List.AllowLeave": true}
    ]})")}}}};
  L.ConfigFiles = {{"lists/lists.txt", "news@example.com\r\n"},
                   {"lists/lists2.txt", "loop@example.com\r\n"},
                   {"lists/news.txt", ""},
                   {"lists/loop.txt", "loop@example.com\r\nann@example.com\r\nLoop <LOOP2@example.com>\r\nboss@example.com\r\n"}};
  L.Config = [](TServerConfig& C) {
    C.AntispamEnabled = false;
    C.AntivirusEnabled = false;
    C.ContentFiltersEnabled = false;
  };
  return L;
}

class ListMemberRoadTest : public ::testing::Test {
 protected:
  // Delivers a message from From to To as a client would hand it in.
  void Send(const std::string& From, const std::string& To, const std::string& Subject, const std::string& Body) {
    TSMTPConnection Conn;
    const std::string N = std::to_string(++FCount);
    Conn.FileName = Server.TempFile("in" + N + ".eml",
                                    "From: " + From + "\r\nTo: " + To + "\r\nMessage-Id: <m" + N +
                                        "@test>\r\nSubject: " + Subject + "\r\n\r\n" + Body + "\r\n");
    Conn.MailFrom = "<" + From + ">";
    Conn.Recipients = "<" + To + ">;";
    Conn.RecipientCount = 1;
    Conn.State = csReady;
    Conn.RemoteIP = "127.0.0.1";
    DeliverMessage(Conn, true, true, "", true);
    WaitForListThreads();
  }
  // The messages below Dir not seen before, oldest first.
  std::vector<std::string> NewMessages(const std::string& Dir) {
    std::vector<std::string> Out;
    std::error_code Error;
    for (const auto& E : fs::recursive_directory_iterator(Dir, Error)) {
      const std::string Name = E.path().string();
      if (!E.is_regular_file() || E.path().filename() == "size.dat" || Seen.count(Name)) continue;
      Seen.insert(Name);
      Out.push_back(Name);
    }
    std::sort(Out.begin(), Out.end());
    return Out;
  }
  // Subject, Reply-To and Auto-Submitted of a stored message as Python's
  // email package reads them (the envelope lines of a queue file skipped).
  std::vector<std::string> Read(const std::string& File) {
    const test::CommandResult R = test::RunCommand(
        std::string(test::Python3()) + " -c " +
        test::ShellQuote("import email,sys\n"
                         "b=open(sys.argv[1],'rb').read()\n"
                         "i=b.find(b'From: ')\n"
                         "m=email.message_from_bytes(b[i:])\n"
                         "for h in ('Subject','Reply-To','Auto-Submitted'): print(str(m[h] or ''))\n") +
        " " + test::ShellQuote(File));
    EXPECT_EQ(R.ExitCode, 0) << R.Output;
    std::vector<std::string> Lines;
    for (size_t Start = 0; Start < R.Output.size();) {
      const size_t End = R.Output.find('\n', Start);
      Lines.push_back(R.Output.substr(Start, End - Start));
      Start = End == std::string::npos ? R.Output.size() : End + 1;
    }
    Lines.resize(3);
    return Lines;
  }
  std::string Members() const { return test::ReadFileBytes(Server.ConfigDir() + "lists/news.txt"); }
  std::string Mailbox(const std::string& User) const { return Server.MailDir() + "example.com/" + User; }

  test::TServerFixture Server{Layout()};
  std::set<std::string> Seen;
  int FCount = 0;
};

TEST_F(ListMemberRoadTest, SubscribeConfirmPostModerateAndLeave) {
  // ann asks; the confirmation request lands in her mailbox.
  Send("ann@example.com", "ls@example.com", "commands", "JOIN news");
  std::vector<std::string> Got = NewMessages(Mailbox("ann"));
  ASSERT_EQ(Got.size(), 1u);
  std::vector<std::string> Head = Read(Got[0]);
  EXPECT_NE(Head[0].find("has been added for the confirmation to the mailing list: news@example.com"),
            std::string::npos)
      << Head[0];
  EXPECT_EQ(Head[2], "auto-replied");
  EXPECT_EQ(Members(), "");

  // Her reply quoting the subject subscribes her.
  Send("ann@example.com", "ls@example.com", "Re: " + Head[0], "> quoted text");
  Got = NewMessages(Mailbox("ann"));
  ASSERT_EQ(Got.size(), 1u);
  EXPECT_EQ(Read(Got[0])[0],
            "List server report: User <ann@example.com> has been successfully subscribed to the mailing list: "
            "news@example.com");
  EXPECT_EQ(Members(), "<ann@example.com>\r\n");

  // A remote member: the request goes out through the outgoing queue, the
  // reply comes back in.
  Send("far@remote.org", "ls@example.com", "commands", "JOIN news");
  Got = NewMessages(Server.OutgoingDir());
  ASSERT_EQ(Got.size(), 1u);
  EXPECT_NE(test::ReadFileBytes(Got[0]).find("far@remote.org"), std::string::npos);
  Head = Read(Got[0]);
  Send("far@remote.org", "ls@example.com", "Re: " + Head[0], "");
  EXPECT_EQ(Members(), "<ann@example.com>\r\n<far@remote.org>\r\n");
  NewMessages(Server.OutgoingDir());

  // A post without the password is held; boss gets the approval request.
  Send("ann@example.com", "news@example.com", "Hello all", "First post.");
  EXPECT_TRUE(NewMessages(Mailbox("ann")).empty()) << "nothing distributed yet";
  Got = NewMessages(Mailbox("boss"));
  ASSERT_EQ(Got.size(), 1u);
  Head = Read(Got[0]);
  EXPECT_EQ(Head[0].rfind("$$msg-id:", 0), 0u) << Head[0];
  EXPECT_NE(Head[0].find("$$ Hello all"), std::string::npos) << Head[0];
  EXPECT_EQ(Head[1], "news@example.com");
  EXPECT_EQ(Head[2], "auto-generated");
  EXPECT_NE(test::ReadFileBytes(Got[0]).find("Approval request for list: <news@example.com> from user: <ann@example.com>"),
            std::string::npos);

  // boss's reply with the password releases it to both members.
  Send("boss@example.com", "news@example.com", "Re: " + Head[0] + " pw", "ok");
  Got = NewMessages(Mailbox("ann"));
  ASSERT_EQ(Got.size(), 1u);
  EXPECT_EQ(Read(Got[0])[0], "Hello all");
  EXPECT_NE(test::ReadFileBytes(Got[0]).find("First post."), std::string::npos);
  Got = NewMessages(Server.OutgoingDir());
  ASSERT_EQ(Got.size(), 1u);
  EXPECT_NE(test::ReadFileBytes(Got[0]).find("far@remote.org"), std::string::npos);
  EXPECT_NE(test::ReadFileBytes(Got[0]).find("First post."), std::string::npos);

  // ann leaves, confirming again (the report names her as her From: did).
  Send("ann@example.com", "ls@example.com", "commands", "LEAVE news");
  Got = NewMessages(Mailbox("ann"));
  ASSERT_EQ(Got.size(), 1u);
  Send("ann@example.com", "ls@example.com", "Re: " + Read(Got[0])[0], "");
  Got = NewMessages(Mailbox("ann"));
  ASSERT_EQ(Got.size(), 1u);
  EXPECT_EQ(Read(Got[0])[0],
            "List server report: User ann@example.com has been successfully unsubscribed from the mailing list: "
            "news@example.com");
  EXPECT_EQ(Members(), "<far@remote.org>\r\n");
  EXPECT_FALSE(fs::exists(Server.ConfigDir() + "lists/lists.txt.confirm.dat"));
}

TEST_F(ListMemberRoadTest, AStrangersJoinOfAnotherAddressWaitsForThatAddress) {
  Send("far@remote.org", "ls@example.com", "commands", "JOIN news, ann@example.com");
  const std::string Id = GetToken(test::ReadFileBytes(Server.ConfigDir() + "lists/lists.txt.confirm.dat"), 3, ';');
  ASSERT_EQ(Id.size(), 16u);
  std::vector<std::string> Got = NewMessages(Server.OutgoingDir());
  ASSERT_EQ(Got.size(), 1u) << "far's report";
  EXPECT_EQ(test::ReadFileBytes(Got[0]).find(Id), std::string::npos);
  const std::string Report = Read(Got[0])[0];
  Got = NewMessages(Mailbox("ann"));
  ASSERT_EQ(Got.size(), 1u) << "ann's confirmation request";
  const std::string Request = Read(Got[0])[0];
  EXPECT_NE(Request.find(Id), std::string::npos) << Request;

  // far answers his report in ann's name: nothing is subscribed.
  Send("ann@example.com", "ls@example.com", "Re: " + Report, "");
  EXPECT_EQ(Members(), "");
  // ann's own reply subscribes her.
  Send("ann@example.com", "ls@example.com", "Re: " + Request, "> quoted text");
  EXPECT_EQ(Members(), "<ann@example.com>\r\n");
}

TEST_F(ListMemberRoadTest, AListThatListsItselfSendsEachOtherMemberOneCopy) {
  // The body line ".dotted" as a message file holds it: stuffed once.
  Send("someone@remote.org", "loop@example.com", "Round", "..dotted\r\nend");
  for (const char* User : {"ann", "boss"}) {
    SCOPED_TRACE(User);
    const std::vector<std::string> Got = NewMessages(Mailbox(User));
    ASSERT_EQ(Got.size(), 1u);
    const std::string Bytes = test::ReadFileBytes(Got[0]);
    EXPECT_NE(Bytes.find("\r\n..dotted\r\n"), std::string::npos);
    EXPECT_EQ(Bytes.find("...dotted"), std::string::npos);
  }
  EXPECT_TRUE(NewMessages(Server.OutgoingDir()).empty());
}

TEST_F(ListMemberRoadTest, AMemberOnVacationGetsNoPost) {
  test::WriteFileBytes(Server.ConfigDir() + "lists/loop.txt", "ann@example.com;1\r\nboss@example.com\r\n");
  Send("ann@example.com", "ls2@example.com", "commands", "VACATION loop");
  EXPECT_EQ(test::ReadFileBytes(Server.ConfigDir() + "lists/loop.txt"), "ann@example.com;8\r\nboss@example.com\r\n");
  ASSERT_EQ(NewMessages(Mailbox("ann")).size(), 1u) << "the report";
  Send("someone@remote.org", "loop@example.com", "While away", "text");
  EXPECT_TRUE(NewMessages(Mailbox("ann")).empty());
  EXPECT_EQ(NewMessages(Mailbox("boss")).size(), 1u);
  Send("ann@example.com", "ls2@example.com", "commands", "NOVACATION loop");
  NewMessages(Mailbox("ann"));
  Send("someone@remote.org", "loop@example.com", "Back", "text");
  EXPECT_EQ(NewMessages(Mailbox("ann")).size(), 1u);
}

}  // namespace
}  // namespace qz
