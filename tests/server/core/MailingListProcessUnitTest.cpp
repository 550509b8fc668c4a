// Mailing-list messages on a server folder: lists of every moderation kind
// in users.cfg, member files below config/lists/, the distribution caught at
// its slot with the bytes it was handed (and published as a job file, with
// the delivery's transaction when one is open), held messages in the list
// folders and the hand-offs recorded by the fake delivery.
#include "server/core/MailingListProcessUnit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/MimeMessageUnit.h"
#include "server/core/CoreServicesUnit.h"
#include "server/core/DeliveryTransactionUnit.h"
#include "server/core/SMTPUnit.h"
#include "support/ServerRecords.h"
#include "support/TestUtil.h"
#include "testsupport/FakeCoreServices.h"
#include "testsupport/ServerFixture.h"
#include "QZTestPaths.h"

namespace qz {
namespace {

namespace fs = std::filesystem;

using test::UsersCfg;

// example.com: users ann (a member), boss (owner of every list, no member)
// and lists of each kind: plain (copies to its owner), mod (server
// moderated, password "s3cret"), nopw (server moderated, no password),
// client (moderated by the sender, password "pw"), open (moderated, no
// password, not on the server), members (members only, server moderated,
// no password), seven (kind 7, members only), small (1 kB limit), db
// (members from a database query).
test::TServerLayout MakeLayout() {
  test::TServerLayout L;
  // Aliases are separated by semicolons and the first is the primary one, so the list "plain;p2"
  // is recorded as "plain". The account for ann has no password or moderation of its own; she
  // matters as the member that most cases below send from.
  L.Domains = {{"example.com", {{"users.cfg", UsersCfg(R"({"records": [
      {"Aliases": "ann", "Name": "Ann Lee"},
      {"Aliases": "boss"},
      {"AccountType": 1, "Aliases": "plain;p2", "List.MembersFile": "lists/members.txt",
       "List.CopyToOwner": true, "List.Owner": "boss@example.com"},
      {"AccountType": 1, "Aliases": "mod", "List.MembersFile": "lists/members.txt", "List.Moderated": true,
       "List.ServerModerated": true, "List.Password": "s3cret", "List.Owner": "Boss <boss@example.com>"},
      {"AccountType": 1, "Aliases": "nopw", "List.MembersFile": "lists/members.txt", "List.Moderated": true,
       "List.ServerModerated": true, "List.Owner": "boss@example.com"},
      {"AccountType": 1, "Aliases": "client", "List.MembersFile": "lists/members.txt", "List.Moderated": true,
       "List.Password": "pw", "List.Owner": "boss@example.com"},
      {"AccountType": 1, "Aliases": "open", "List.MembersFile": "lists/members.txt", "List.Moderated": true},
      {"AccountType": 1, "Aliases": "members", "List.MembersFile": "lists/members.txt", "List.MembersOnly": true,
       "List.Moderated": true, "List.ServerModerated": true, "List.Owner": "boss@example.com"},
      {"AccountType": 7, "Aliases": "seven", "List.MembersFile": "lists/members.txt", "List.MembersOnly": true},
      {"AccountType": 1, "Aliases": "small", "List.MembersFile": "lists/members.txt", "List.MaxSizeOn": true,
       "List.MaxSizeKB": 1},
      {"AccountType": 1, "Aliases": "db", "List.MembersOnly": true, "List.MemberSource": 5,
       "List.MembersFile": "DBPATH,u,p,SELECT email, flags FROM members;x;db2,u2,p2"}
    ]})")}}}};
  // On a list of kind 1 the digit after the semicolon decides who may post: the cases below accept
  // 3 (ann) and 2 (the partner.net wildcard) and refuse 1 (reader). The bracketed address and the
  // empty line are there to be read past without upsetting the other entries.
  L.ConfigFiles = {
      {"lists/members.txt",
       "Ann Lee <ann@example.com>;3\r\nreader@x.org;1\r\n*@partner.net;2\r\n[friends@example.com]\r\n\r\n"},
  };
  return L;
}

// One call of the distribution slot. The bytes are copied during the call, because the working
// copy behind them no longer exists when a test looks at the result.
struct TDistributed {
  std::string Bytes, List, Domain;
};

// Fixture shared by the tests: Message builds an incoming mail, Post runs it through a list, and
// Distributed, Jobs, Held, HandOffs and TempFiles show where it ended up. GoogleTest builds a new
// fixture for each test, so counters and folders start afresh.
class MailingListProcessTest : public ::testing::Test {
 protected:
  // Runs after the members are constructed, so this handler is set on top of what Fake has put in
  // place. It captures the fixture by pointer and may be called only while the fixture lives.
  void SetUp() override {
    CoreServiceHooks().DistributeListMessage = [this](TSMTPConnection& Conn, TAccountRecord& List,
                                                      const TShortString& Domain) {
      // The file must be read here, inside the call. The alias stored is the primary one,
      // whichever alias the post was addressed to.
      Distributed.push_back({test::ReadFileBytes(Conn.FileName), PrimaryListAlias(List), Domain});
      // The record was added just before, so numbering starts at 1 and the first call writes
      // jobs/1.jbn and publishes jobs/1.job. An undone attempt uses up its number too, as long as
      // Distributed is not cleared.
      const std::string Job = JobDir() + std::to_string(Distributed.size());
      test::WriteFileBytes(Job + ".jbn", Distributed.back().Bytes);
      std::string Final = Job + ".job";
      // With a delivery transaction open, the .job name appears only when that transaction
      // commits; without one it appears at once. Jobs() relies on this to tell published mail from
      // mail that was merely handed over.
      PublishDeliveredFile(Job + ".jbn", Final, TPublishKind::ListJob);
    };
    // Needed before any post: the handler writes straight into this folder, and the directory
    // iterator in Jobs() throws if it does not exist.
    fs::create_directories(JobDir());
  }
  // Ends with a slash, so callers append a file name directly.
  std::string JobDir() const { return Server.ServerDir() + "jobs/"; }
  // The published jobs' bytes.
  std::vector<std::string> Jobs() const {
    std::vector<std::string> Out;
    // Unpublished .jbn files are passed over. The directory order is unspecified, so a test should
    // index the result only after checking that it holds one entry.
    for (const auto& E : fs::directory_iterator(JobDir()))
      if (E.path().extension() == ".job") Out.push_back(test::ReadFileBytes(E.path().string()));
    return Out;
  }
  // A message file in the temp folder sent by MailFrom, with Headers (each
  // line ended by CR LF) and a one-line body.
  TSMTPConnection Message(const std::string& Headers, const std::string& MailFrom = "<ann@example.com>",
                          bool PostCheck = false) {
    TSMTPConnection Conn;
    // Gives in1.tmp, in2.tmp and so on. The "in" prefix is what TempFiles() uses to leave incoming
    // mail out of its list, so the two must change together.
    Conn.FileName = Server.TempDir() + "in" + std::to_string(++FCount) + ".tmp";
    // The first CR LF here closes the header as an empty line, which works only because Headers
    // already ends with CR LF.
    const std::string Text = Headers + "\r\nHello list\r\n";
    test::WriteFileBytes(Conn.FileName, Text);
    Conn.MailFrom = MailFrom;
    // The true byte count by default; the size limit test overwrites it afterwards without
    // touching the file.
    Conn.Size = static_cast<int32_t>(Text.size());
    Conn.ListPostCheck = PostCheck;
    return Conn;
  }
  // Runs the list List (alias) on Conn; the incoming file must come back
  // untouched.
  void Post(const std::string& Alias, TSMTPConnection& Conn) {
    TAccountRecord List;
    // A failed ASSERT leaves only this function, not the calling test, which then goes on with its
    // own checks.
    ASSERT_TRUE(GetAccount(Alias + "@example.com", List));
    // Name and bytes are noted before processing because approval headers and passwords are taken
    // out for distribution; that editing has to happen on a copy, never on the received file.
    const std::string Before = test::ReadFileBytes(Conn.FileName);
    const TShortString Name = Conn.FileName;
    // As the dispatcher names the list: in angle brackets.
    EXPECT_TRUE(ProcessMailingListMessage(Conn, List, "<" + Alias + "@example.com>"));
    EXPECT_EQ(Conn.FileName, Name);
    EXPECT_EQ(test::ReadFileBytes(Conn.FileName), Before) << "the received file is never changed";
  }
  // The names returned double as message ids: a reply quotes one between "$$msg-id:" and "$$". A
  // list that has held nothing may have no folder yet, which gives an empty result, and files with
  // another extension, such as size.dat, do not count.
  std::vector<std::string> Held(const std::string& Alias) const {
    std::vector<std::string> Out;
    const std::string Dir = Server.MailDir() + "example.com/" + Alias;
    if (fs::exists(Dir))
      for (const auto& E : fs::directory_iterator(Dir))
        if (E.path().extension() == ".tmp") Out.push_back(E.path().filename().string());
    return Out;
  }
  // Lists what processing left in the temp folder. The rfind call with position 0 is a prefix test
  // that skips the incoming files, and the name share file is skipped as well, so a clean run
  // gives an empty vector.
  std::vector<std::string> TempFiles() const {
    std::vector<std::string> Out;
    for (const auto& E : fs::directory_iterator(Server.TempDir()))
      if (E.path().filename().string().rfind("in", 0) != 0 && E.path().filename() != kNameShareFileName)
        Out.push_back(E.path().filename().string());
    return Out;
  }
  static std::string Header(const std::string& Bytes, const std::string& Name) {
    // Cuts the text after the CR LF of the last header line, so body lines cannot match. For
    // "Subject: Hi" followed by an empty line, find gives 11 and 13 bytes are kept. Bytes must
    // contain an empty line: otherwise npos + 2 wraps to 1 and a single byte is searched. Encoded
    // values come back still encoded.
    return GetHeaderValue("", Name, 0, "", Bytes.substr(0, Bytes.find("\r\n\r\n") + 2));
  }
  std::vector<test::FakeCoreServices::TDelivery> HandOffs() const { return Fake.Deliveries(); }

  // Declared before Fake, so it is constructed first and destroyed last, and the accounts and
  // folders exist for the whole life of the fake services.
  test::TServerFixture Server{MakeLayout()};
  // Delivery to the accounts stays real: forwards land in the mailboxes.
  test::FakeCoreServices Fake{{"SplitRuleAction", "HasConditionSigns", "DeliverToAccount"}};
  std::vector<TDistributed> Distributed;
  int FCount = 0;
};

TEST_F(MailingListProcessTest, ModerationDecidesWhatIsDistributedHeldOrReturned) {
  // A row with neither Distributed nor Held set means the post went to neither place. Only the
  // password itself is cut from a subject: "Hi s3cret there" keeps both surrounding blanks and
  // becomes "Hi  there", while at the start of the encoded subject the blank after it goes too.
  // Subject is compared only for distributed rows.
  struct Case {
    const char* Name;
    const char* List;
    const char* Headers;
    bool Distributed;
    const char* Subject;  // of the distributed copy
    size_t Held;
  } Cases[] = {
      {"not moderated", "plain", "From: ann@example.com\r\nSubject: Hi\r\n", true, "Hi", 0},
      {"X-Approved with the password", "mod", "From: ann@example.com\r\nX-Approved: s3cret\r\nSubject: Hi\r\n", true,
       "Hi", 0},
      {"a wrong X-Approved (removed), the password in the subject", "mod",
       "From: ann@example.com\r\nX-Approved: nope\r\nSubject: Hi s3cret there\r\n", true, "Hi  there", 0},
      {"the password leaves an encoded subject", "mod",
       "From: ann@example.com\r\nSubject: =?utf-8?Q?s3cret_Gr=C3=BC=C3=9Fe?=\r\n", true, "=?utf-8?Q?Gr=C3=BC=C3=9Fe?=",
       0},
      {"no password: held", "mod", "From: ann@example.com\r\nSubject: Hi\r\n", false, "", 1},
      {"the password in another case: held", "mod", "From: ann@example.com\r\nSubject: S3CRET Hi\r\n", false, "", 1},
      {"server moderation without a password holds all", "nopw", "From: ann@example.com\r\nSubject: Hi\r\n", false,
       "", 1},
      {"moderated without a password or the server: open", "open", "From: ann@example.com\r\nSubject: Hi\r\n", true,
       "Hi", 0},
      {"client moderation without the password", "client", "From: ann@example.com\r\nSubject: Hi\r\n", false, "", 0},
      {"an automatic message is never held", "mod",
       "From: ann@example.com\r\nAuto-Submitted: auto-generated\r\nSubject: Hi\r\n", false, "", 0},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    Distributed.clear();
    // Several rows use the list mod, so mail held by an earlier row is removed to make the count
    // below belong to this row alone. Held() has collected the names before the first removal.
    for (const std::string& F : Held(C.List)) fs::remove(Server.MailDir() + "example.com/" + C.List + "/" + F);
    TSMTPConnection Conn = Message(C.Headers);
    Post(C.List, Conn);
    // Must be an ASSERT, since the checks below index the first record.
    ASSERT_EQ(Distributed.size(), C.Distributed ? 1u : 0u);
    if (C.Distributed) {
      EXPECT_EQ(Distributed[0].List, C.List);
      EXPECT_EQ(Distributed[0].Domain, "example.com");
      EXPECT_EQ(Header(Distributed[0].Bytes, "Subject: "), C.Subject);
      EXPECT_EQ(Header(Distributed[0].Bytes, "X-Approved: "), "") << "the approval header never reaches members";
      // Editing the header must leave the separating empty line and the body as they were.
      EXPECT_NE(Distributed[0].Bytes.find("\r\n\r\nHello list\r\n"), std::string::npos);
    }
    EXPECT_EQ(Held(C.List).size(), C.Held);
    EXPECT_EQ(TempFiles(), std::vector<std::string>()) << "no working copy is left behind";
  }
}

TEST_F(MailingListProcessTest, TheOwnerApprovesOrDeletesHeldMail) {
  TSMTPConnection Post1 = Message("From: ann@example.com\r\nSubject: First\r\nThread-Topic: t\r\n");
  Post("mod", Post1);
  ASSERT_EQ(Held("mod").size(), 1u);
  const std::string Id = Held("mod")[0];
  // Eighteen characters of name and ".tmp".
  EXPECT_EQ(Id.size(), 22u) << Id;
  EXPECT_TRUE(Distributed.empty());

  // A reply that names an unknown or unsafe id changes nothing.
  test::WriteFileBytes(Server.MailDir() + "example.com/x", "sentinel");
  test::WriteFileBytes(Server.MailDir() + "x", "sentinel");
  // Seen from the folder of mod, "../x" is the first sentinel and "../../x" the second, so
  // following such an id would release or delete one of them. "12345.tmp" is a plain name that
  // matches no held mail. Each subject carries the right password, so the id alone is at fault.
  for (const char* BadId : {"../x", "..\\x", "/x", "../../x", "12345.tmp"}) {
    for (const char* Verb : {"", "-DELETE "}) {
      SCOPED_TRACE(std::string(Verb) + BadId);
      TSMTPConnection Reply = Message(std::string("From: boss@example.com\r\nSubject: ") + Verb + "s3cret $$msg-id:" +
                                          BadId + "$$ First\r\n",
                                      "<boss@example.com>");
      Post("mod", Reply);
    }
  }
  EXPECT_TRUE(Distributed.empty());
  EXPECT_EQ(test::ReadFileBytes(Server.MailDir() + "example.com/x"), "sentinel");
  EXPECT_EQ(test::ReadFileBytes(Server.MailDir() + "x"), "sentinel");
  // The post is still there, and none of the ten replies was held as a new post.
  EXPECT_EQ(Held("mod"), std::vector<std::string>{Id});

  // The owner's approval: the held message goes out as it was held.
  TSMTPConnection Approval =
      Message("From: Boss <boss@example.com>\r\nSubject: Re: $$msg-id:" + Id + "$$ First s3cret\r\n", "<boss@example.com>");
  Post("mod", Approval);
  ASSERT_EQ(Distributed.size(), 1u);
  // The reply's subject is "Re: ..." with id and password, so "First" proves that the held post
  // was sent and not the approval.
  EXPECT_EQ(Header(Distributed[0].Bytes, "Subject: "), "First");
  EXPECT_TRUE(Held("mod").empty());

  // "-DELETE" removes a held message and sends nothing.
  TSMTPConnection Post2 = Message("From: ann@example.com\r\nSubject: Second\r\n");
  Post("mod", Post2);
  ASSERT_EQ(Held("mod").size(), 1u);
  // Earlier steps may have handed mail over, so the deletion is judged by the difference.
  const size_t HandOffsBefore = HandOffs().size();
  TSMTPConnection Delete = Message("From: boss@example.com\r\nSubject: s3cret -DELETE $$msg-id:" + Held("mod")[0] +
                                       "$$\r\n",
                                   "<boss@example.com>");
  Post("mod", Delete);
  EXPECT_TRUE(Held("mod").empty());
  EXPECT_EQ(Distributed.size(), 1u);
  EXPECT_EQ(HandOffs().size(), HandOffsBefore);
  EXPECT_EQ(TempFiles(), std::vector<std::string>());
}

// An approval whose delivery is undone (a later stage fails) leaves the post
// held; approved again, it goes out once. Two approvals at the same time
// send it once.
TEST_F(MailingListProcessTest, AnApprovalGoesWithItsDelivery) {
  TSMTPConnection Post1 = Message("From: ann@example.com\r\nSubject: Held\r\n");
  Post("mod", Post1);
  ASSERT_EQ(Held("mod").size(), 1u);
  const std::string Folder = Server.MailDir() + "example.com/mod/";
  // Name and bytes are kept to prove after the abort that the same post is back under the same id,
  // which a second approval needs.
  const std::string Id = Held("mod")[0];
  const std::string Bytes = test::ReadFileBytes(Folder + Id);
  // Every approval is a new incoming message, as two replies by the owner would be.
  const auto Approve = [&] {
    TSMTPConnection Approval = Message("From: boss@example.com\r\nSubject: Re: $$msg-id:" + Id + "$$ Held s3cret\r\n",
                                       "<boss@example.com>");
    Post("mod", Approval);
  };
  // Stricter than Held(): it lists files of any extension except size.dat, so a post left under
  // another name would show up as well.
  const auto FolderFiles = [&] {
    std::vector<std::string> Names;
    for (const auto& E : fs::directory_iterator(Folder))
      if (E.path().filename() != "size.dat") Names.push_back(E.path().filename().string());
    return Names;
  };

  // Lives outside the block because the scope only makes it the current transaction; it is ended
  // by hand after the scope has closed.
  TDeliveryTransaction Undone;
  {
    TDeliveryTransactionScope Scope(Undone);
    Approve();
  }
  // Stands for a later stage failing after the list has done its work: the post must be back in
  // its folder and no job published.
  Undone.Abort();
  EXPECT_EQ(FolderFiles(), std::vector<std::string>{Id});
  EXPECT_EQ(test::ReadFileBytes(Folder + Id), Bytes);
  EXPECT_TRUE(Jobs().empty());

  // The second approval runs in its own transaction while the first is still open, and commits
  // earlier. It must neither send the post nor remove it, since the first approval already has a
  // claim on it.
  TDeliveryTransaction First, Second;
  {
    TDeliveryTransactionScope Scope(First);
    Approve();
    {
      TDeliveryTransactionScope Inner(Second);
      Approve();
    }
    EXPECT_TRUE(Second.Commit());
  }
  EXPECT_EQ(Held("mod"), std::vector<std::string>{Id}) << "held until the commit";
  EXPECT_TRUE(First.Commit());
  EXPECT_TRUE(FolderFiles().empty());
  const std::vector<std::string> Sent = Jobs();
  ASSERT_EQ(Sent.size(), 1u);
  EXPECT_EQ(Header(Sent[0], "Subject: "), "Held");
  // Runs without a transaction, so a job would be published at once if the post could still be
  // found.
  Approve();
  EXPECT_EQ(Jobs().size(), 1u) << "a later approval finds nothing";
  EXPECT_EQ(TempFiles(), std::vector<std::string>());
}

TEST_F(MailingListProcessTest, WithoutAPasswordOnlyTheOwnerCanApprove) {
  TSMTPConnection Post1 = Message("From: ann@example.com\r\nSubject: Hi\r\n");
  Post("nopw", Post1);
  ASSERT_EQ(Held("nopw").size(), 1u);
  // Read while a single message is held; once the stranger's mail lies beside it, the first
  // directory entry could be either.
  const std::string Id = Held("nopw")[0];

  // A stranger's approval is a new post, held beside the first.
  TSMTPConnection Stranger =
      Message("From: eve@evil.org\r\nSubject: Re: $$msg-id:" + Id + "$$ Hi\r\n", "<eve@evil.org>");
  Post("nopw", Stranger);
  EXPECT_TRUE(Distributed.empty());
  EXPECT_EQ(Held("nopw").size(), 2u);

  // The owner's absence reply releases nothing.
  TSMTPConnection Away = Message("From: boss@example.com\r\nAuto-Submitted: auto-replied\r\nSubject: Away: $$msg-id:" +
                                     Id + "$$ Hi\r\n",
                                 "<boss@example.com>");
  Post("nopw", Away);
  EXPECT_TRUE(Distributed.empty());
  EXPECT_EQ(Held("nopw").size(), 2u);

  // The owner's reply (by the envelope sender) releases it.
  TSMTPConnection Owner = Message("From: Someone <someone@example.net>\r\nSubject: Re: $$msg-id:" + Id + "$$ Hi\r\n",
                                  "<boss@example.com>");
  Post("nopw", Owner);
  ASSERT_EQ(Distributed.size(), 1u);
  EXPECT_EQ(Header(Distributed[0].Bytes, "Subject: "), "Hi");
  // The one left is the stranger's mail; the approval released only the id it named.
  EXPECT_EQ(Held("nopw").size(), 1u);
}

TEST_F(MailingListProcessTest, MembersOnlyTestsTheSenderAgainstTheMemberFile) {
  // The table covers an exact entry, the wildcard in both cases of spelling, a stranger and the
  // empty sender "<>". The last row repeats the stranger without the post check and passes, so
  // membership is tested only when the connection asks for it.
  struct Case {
    const char* List;
    const char* MailFrom;
    bool PostCheck;
    bool Passes;
  } Cases[] = {
      {"seven", "<ann@example.com>", true, true},
      {"seven", "<reader@x.org>", true, true},     // kind 7: any member
      {"seven", "<x@partner.net>", true, true},    // wildcard line
      {"seven", "<X@Partner.NET>", true, true},
      {"seven", "<stranger@x.org>", true, false},
      {"seven", "<>", true, false},
      {"seven", "<stranger@x.org>", false, true},  // the test is not asked for
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(std::string(C.List) + " " + C.MailFrom);
    Distributed.clear();
    // The From header names no member in any row, so a pass can come only from the envelope
    // sender.
    TSMTPConnection Conn = Message("From: x@y.z\r\nSubject: Hi\r\n", C.MailFrom, C.PostCheck);
    Post(C.List, Conn);
    EXPECT_EQ(Distributed.size(), C.Passes ? 1u : 0u);
  }
  // On a list of kind 1 the line must carry the post flag.
  TAccountRecord Members;
  // The function is asked directly here: this list is also server moderated without a password, so
  // even a permitted post would be held and Distributed could not show the difference.
  ASSERT_TRUE(GetAccount("members@example.com", Members));
  struct PosterCase {
    const char* MailFrom;
    bool Poster;
  } Posters[] = {{"<ann@example.com>", true}, {"<reader@x.org>", false}, {"<a@partner.net>", true},
                 {"<stranger@x.org>", false}};
  for (const PosterCase& P : Posters) {
    SCOPED_TRACE(P.MailFrom);
    TSMTPConnection Conn = Message("From: x@y.z\r\n", P.MailFrom, true);
    EXPECT_EQ(IsListPoster(Conn, Members, "members@example.com"), P.Poster);
  }
  // A local sender counts by the primary alias of its account.
  TSMTPConnection Local = Message("From: x@y.z\r\n", "<ANN.alias@example.com>", true);
  Local.HasSenderAccount = true;
  ASSERT_TRUE(GetAccount("ann@example.com", Local.SenderAccount));
  EXPECT_TRUE(IsListPoster(Local, Members, "members@example.com"));
}

TEST_F(MailingListProcessTest, AnOwnerWhoIsNoMemberModeratesAMembersOnlyList) {
  TSMTPConnection Post1 = Message("From: ann@example.com\r\nSubject: Hi\r\n", "<ann@example.com>", true);
  Post("members", Post1);
  ASSERT_EQ(Held("members").size(), 1u);
  // Both counts are taken after ann's post was held, so the loop and the comparison below cover
  // the stranger's mail alone.
  const size_t CallsBefore = Fake.ServiceCalls().size(), HandOffsBefore = HandOffs().size();
  TSMTPConnection Stranger = Message("From: eve@evil.org\r\nSubject: Hi\r\n", "<eve@evil.org>", true);
  Post("members", Stranger);
  EXPECT_EQ(Held("members").size(), 1u) << "a non-member's post is dropped silently";
  for (size_t i = CallsBefore; i < Fake.ServiceCalls().size(); ++i)
    EXPECT_EQ(Fake.ServiceCalls()[i].Routine, "IsSRSAddress") << "no answer of any kind";
  EXPECT_EQ(HandOffs().size(), HandOffsBefore);

  TSMTPConnection Approval = Message("From: boss@example.com\r\nSubject: Re: $$msg-id:" + Held("members")[0] +
                                         "$$ Hi\r\n",
                                     "<boss@example.com>", true);
  // boss is not in the member file and the post check is on, so the reply gets through only
  // because its sender is the list's owner. No password is needed in the subject, as the list has
  // none.
  Post("members", Approval);
  EXPECT_EQ(Distributed.size(), 1u);
  EXPECT_TRUE(Held("members").empty());

  TSMTPConnection Post2 = Message("From: ann@example.com\r\nSubject: Two\r\n", "<ann@example.com>", true);
  Post("members", Post2);
  ASSERT_EQ(Held("members").size(), 1u);
  TSMTPConnection Delete = Message("From: boss@example.com\r\nSubject: -DELETE $$msg-id:" + Held("members")[0] +
                                       "$$\r\n",
                                   "<boss@example.com>", true);
  Post("members", Delete);
  EXPECT_TRUE(Held("members").empty());
  EXPECT_EQ(Distributed.size(), 1u);
}

// The messages stored in a user's mailbox so far.
std::vector<std::string> Stored(const test::TServerFixture& Server, const std::string& User) {
  std::vector<std::string> Out;
  // With an error code the iterator for a mailbox that does not exist yet compares equal to the
  // end instead of throwing, and the result is empty.
  std::error_code Error;
  for (const auto& E : fs::recursive_directory_iterator(Server.MailDir() + "example.com/" + User, Error))
    if (E.is_regular_file() && E.path().filename() != "size.dat") Out.push_back(test::ReadFileBytes(E.path().string()));
  return Out;
}

TEST_F(MailingListProcessTest, CopiesGoToTheOwnerOrBackToTheSender) {
  // Without moderation the owner gets a copy after the distribution.
  TSMTPConnection Plain = Message("From: ann@example.com\r\nSubject: Hi\r\n");
  Post("plain", Plain);
  EXPECT_EQ(Distributed.size(), 1u);
  // The fake leaves DeliverToAccount real, so the copy can be read from the mailbox itself.
  std::vector<std::string> Boss = Stored(Server, "boss");
  ASSERT_EQ(Boss.size(), 1u);
  EXPECT_NE(Boss[0].find("Subject: Hi\r\n"), std::string::npos);

  // Moderated by the sender: the message goes back with the note on top.
  TSMTPConnection Client = Message("From: ann@example.com\r\nSubject: No password\r\n");
  Post("client", Client);
  // Still the one from "plain": the client list sent nothing to its members.
  EXPECT_EQ(Distributed.size(), 1u);
  const std::vector<std::string> Ann = Stored(Server, "ann");
  ASSERT_EQ(Ann.size(), 1u);
  EXPECT_NE(Ann[0].find("Approval request for list: <client@example.com> from user: <ann@example.com>\r\n\r\n"),
            std::string::npos)
      << Ann[0];
  EXPECT_NE(Ann[0].find("Hello list"), std::string::npos);

  // An approval naming no held message goes back to whoever sent it.
  TSMTPConnection Stale = Message("From: boss@example.com\r\nSubject: s3cret $$msg-id:20200101000000.tmp$$ Hi\r\n",
                                  "<boss@example.com>");
  Post("mod", Stale);
  EXPECT_EQ(Distributed.size(), 1u);
  Boss = Stored(Server, "boss");
  // The owner's copy from "plain" and the returned approval. Directory order is unspecified, so
  // the id is looked for in both.
  ASSERT_EQ(Boss.size(), 2u);
  EXPECT_TRUE(Boss[0].find("20200101000000.tmp") != std::string::npos ||
              Boss[1].find("20200101000000.tmp") != std::string::npos);
  EXPECT_EQ(TempFiles(), std::vector<std::string>());
}

TEST_F(MailingListProcessTest, TheSizeLimitCountsWholeKilobytes) {
  // The limit is 1 kB and the size is divided without remainder: 2047 / 1024 gives 1 and fits,
  // 2048 / 1024 gives 2 and is refused.
  for (const int32_t Size : {1024 + 1023, 2048}) {
    SCOPED_TRACE(Size);
    Distributed.clear();
    const size_t Before = Fake.ServiceCalls().size();
    TSMTPConnection Conn = Message("From: ann@example.com\r\nSubject: Hi\r\n");
    // Only the recorded size changes; the file stays a few dozen bytes long, so the limit is seen
    // to go by this field.
    Conn.Size = Size;
    Post("small", Conn);
    const bool Fits = Size < 2048;
    EXPECT_EQ(Distributed.size(), Fits ? 1u : 0u);
    const auto Calls = Fake.ServiceCalls();
    // A post that fits makes no recorded service call, and one that is too large makes exactly
    // one, the automatic reply checked below.
    ASSERT_EQ(Calls.size() - Before, Fits ? 0u : 1u);
    if (!Fits) {
      EXPECT_EQ(Calls.back().Routine, "SendAutoReply");
      EXPECT_EQ(Calls.back().Args, (std::vector<std::string>{Conn.FileName, "small", "0", "<small@example.com>"}));
    }
  }
}

TEST_F(MailingListProcessTest, AHeaderTooLargeToEditRefusesThePost) {
  // The subject carries the right password, so the size alone can stop the post. Each filler line
  // adds 82 bytes until the header reaches at least 65536.
  std::string Headers = "From: ann@example.com\r\nSubject: s3cret Hi\r\n";
  while (Headers.size() < 0x10000) Headers += "X-Filler: " + std::string(70, 'f') + "\r\n";
  TSMTPConnection Conn = Message(Headers);
  Post("mod", Conn);
  EXPECT_TRUE(Distributed.empty());
  // Not held either, because a post that cannot be edited could not be released later with its
  // password removed.
  EXPECT_TRUE(Held("mod").empty());
  const auto Sent = HandOffs();
  ASSERT_EQ(Sent.size(), 1u) << "a notice to the sender";
  EXPECT_EQ(Sent[0].Conn.Recipients, "<ann@example.com>;");
  // The empty return path keeps a failed notice from causing a further bounce, and the
  // Auto-Submitted header marks it as automatic for other mail programs.
  EXPECT_EQ(Sent[0].Conn.MailFrom, "<>");
  EXPECT_NE(Sent[0].File.find("Auto-Submitted: auto-generated\r\n"), std::string::npos);
  EXPECT_NE(Sent[0].File.find("mod@example.com"), std::string::npos);
}

TEST_F(MailingListProcessTest, DatabaseMembersComeFromTheQuery) {
  // copy_file does not create folders, so the path must exist first.
  fs::create_directories(Server.Root() + "/Windows/System32");
  fs::copy_file(QZ_DB_STANDIN, Server.Root() + "/Windows/System32/db.dll");
  const std::string Db = Server.ServerDir() + "lists.db";
  const test::CommandResult R = test::RunCommand(
      std::string(test::Python3()) + " -c " +
      test::ShellQuote("import sqlite3,sys; c=sqlite3.connect(sys.argv[1]); "
                       "c.execute('CREATE TABLE members (email TEXT, flags INTEGER)'); "
                       "c.executemany('INSERT INTO members VALUES (?,?)', [('Poster@Db.org', 2), ('reader@db.org', 1)]); "
                       "c.commit()") +
      " " + test::ShellQuote(Db));
  ASSERT_EQ(R.ExitCode, 0) << R.Output;
  TAccountRecord List;
  ASSERT_TRUE(GetAccount("db@example.com", List));
  std::string Source = List.Get(AccountField::List::MembersFile);
  // The database path is known only at run time, so it is put into this copy of the record and
  // users.cfg stays as it was. That is why the test passes List on directly and does not use Post,
  // which would load the account again. The 6 is the length of "DBPATH".
  Source.replace(Source.find("DBPATH"), 6, Db);
  List.Set(AccountField::List::MembersFile, Source);
  for (const auto& [MailFrom, Poster] : std::vector<std::pair<std::string, bool>>{
           {"<poster@db.org>", true}, {"<reader@db.org>", false}, {"<other@db.org>", false}}) {
    SCOPED_TRACE(MailFrom);
    TSMTPConnection Conn = Message("From: x@y.z\r\n", MailFrom, true);
    // The flags column works like the digit in a member file: 2 may post, 1 may not, and an
    // address without a row is refused.
    EXPECT_EQ(IsListPoster(Conn, List, "db@example.com"), Poster);
  }
  EXPECT_EQ(TempFiles(), std::vector<std::string>()) << "the exported member file goes";
  const std::string Calls = test::ReadFileBytes(Server.Root() + "/dbstandin.log");
  // Shows how the source string is taken apart: path, user and password come first, then the query
  // up to the semicolon with its own comma intact, and the second set db2, u2, p2 joins the first
  // in the connection text.
  EXPECT_NE(Calls.find("DBEmailFile\t" + Db + ";u;p;db2;u2;p2\tSELECT email, flags FROM members\t"), std::string::npos)
      << Calls;
}

}  // namespace
}  // namespace qz
