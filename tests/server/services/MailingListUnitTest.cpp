// Mailing-list distribution on a server folder with a recorded delivery:
// batches of 100, member flags, the member limit and its notice, personal
// "To:" headers, personal fields checked against Python's unquote_plus, the
// remote-per-minute throttle on the fake clock, header edits (read back with
// Python's email.header), extra header lines that cannot add a field,
// placeholders that run nothing, remove files, and the list-thread limit.
#include "server/services/MailingListUnit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "base/MimeMessageUnit.h"
#include "base/ServerConfigUnit.h"
#include "platform/win/Clock.h"
#include "server/core/SMTPUnit.h"
#include "server/services/ListThreadUnit.h"
#include "support/TestUtil.h"
#include "testsupport/FakeCoreServices.h"
#include "testsupport/ServerFixture.h"
#include "QZTestPaths.h"

namespace qz {
namespace {

namespace fs = std::filesystem;
namespace LF = AccountField::List;

// The delivered file is compared with this text byte for byte where no list setting changes the
// message. Its "To:" names the list, which the personal "To:" test expects to be replaced.
const char* kMessage =
    "From: Sender <sender@other.org>\r\nTo: list@example.com\r\nSubject: Hello\r\n\r\nBody line\r\n";

test::TServerLayout Layout() {
  test::TServerLayout L;
  L.Domains = {{"example.com", {}}, {"local.net", {}}};
  return L;
}

// Splits a ";" list and drops empty items, so the closing ";" of a recipient list adds nothing:
// "<a>;<b>;" gives two items.
std::vector<std::string> Split(const std::string& List) {
  std::vector<std::string> Items;
  size_t Pos = 0;
  while (Pos < List.size()) {
    size_t End = List.find(';', Pos);
    if (End == std::string::npos) End = List.size();
    if (End > Pos) Items.push_back(List.substr(Pos, End - Pos));
    Pos = End + 1;
  }
  return Items;
}

// Files below Dir, recursively (names relative to Dir).
std::vector<std::string> FilesBelow(const std::string& Dir) {
  std::vector<std::string> Names;
  // With an error code a missing folder yields an empty list instead of an exception, so a job
  // folder that was never made counts as empty.
  std::error_code Error;
  for (const auto& E : fs::recursive_directory_iterator(Dir, Error))
    if (E.is_regular_file()) Names.push_back(fs::relative(E.path(), Dir).string());
  return Names;
}

// Tests write a member file, adjust the record from MakeList and call Send, which posts a message
// and returns the batches it led to. The fake records deliveries where the real core would send
// them on.
class MailingListTest : public ::testing::Test {
 protected:
  TAccountRecord MakeList() {
    TAccountRecord List;
    List.Set(AccountField::AccountType, atMailingList);
    List.Set(AccountField::Aliases, "list;list-alias");
    List.Set(LF::Owner, "owner@example.com;second@example.com");
    List.Set(LF::MembersFile, "lists/list.txt");
    return List;
  }
  // Replaces the member file with one CRLF line per entry and makes its folder first, since the
  // fixture does not promise one.
  void Members(const std::vector<std::string>& Lines) {
    std::string Bytes;
    for (const std::string& L : Lines) Bytes += L + "\r\n";
    fs::create_directories(fs::path(MemberPath()).parent_path());
    test::WriteFileBytes(MemberPath(), Bytes);
  }
  std::string MemberPath() const { return Server.ConfigDir() + "lists/list.txt"; }

  // Distributes Message to List as a message from Sender and waits for the
  // list threads; the deliveries recorded since.
  std::vector<test::FakeCoreServices::TDelivery> Send(TAccountRecord& List, const std::string& Message = kMessage,
                                                const std::string& Sender = "<sender@other.org>") {
    // The fake keeps the deliveries of the whole test. Remembering the count lets a loop of
    // several posts look at its own batches alone.
    const size_t Before = Fake.Deliveries().size();
    TSMTPConnection Conn;
    // The counter gives each post its own file name, so posts in one test do not share a file.
    Conn.FileName = Server.TempFile("in" + std::to_string(++FCount) + ".eml", Message);
    Conn.MailFrom = Sender;
    Conn.Recipients = "<list@example.com>;";
    Conn.RecipientCount = 1;
    Conn.SessionID = "ABC12345";
    Conn.Depth = 3;
    DistributeListMessage(Conn, List, "example.com");
    // Distribution runs on list threads, so the record is complete only after this wait; reading
    // it earlier would miss batches.
    WaitForListThreads();
    std::remove(Conn.FileName.c_str());
    const auto All = Fake.Deliveries();
    return {All.begin() + static_cast<long>(Before), All.end()};
  }

  // Nothing of the distribution is left in the temp folder (but the name
  // share file) or the job folder.
  void ExpectNothingLeft() {
    // Checked at the end of a test because job files and temporary copies are removed by the
    // distribution itself, not by the caller.
    EXPECT_EQ(Server.TempLeft(), std::vector<std::string>());
    EXPECT_EQ(FilesBelow(ListJobsDir()), std::vector<std::string>());
  }

  test::TServerFixture Server{Layout()};
  // The two routines named here keep their real implementation while the other slots are faked. It
  // is built after Server, so it replaces slots the start-up has already filled.
  test::FakeCoreServices Fake{{"AppendToRemoveFile", "DistributeListMessage"}};
  int FCount = 0;
};

TEST_F(MailingListTest, MembersGoInBatchesOfAHundredWithTheBatchSettings) {
  std::vector<std::string> Lines;
  // Numbers from 1000 to 1249 have the same width, so sorting the addresses as text keeps them in
  // numeric order and the first and last member can be predicted.
  for (int i = 0; i < 250; ++i) Lines.push_back("m" + std::to_string(1000 + i) + "@remote.org");
  Members(Lines);
  struct Case {
    uint8_t Originator;
    std::string MailFrom;
  };
  // The setting picks the envelope sender: 0 gives the empty sender, 1 the sender of the post, 2
  // the first owner, although the list has two.
  for (const Case& C : {Case{0, "<>"}, Case{1, "<sender@other.org>"}, Case{2, "<owner@example.com>"}}) {
    SCOPED_TRACE(int(C.Originator));
    TAccountRecord List = MakeList();
    List.Set(LF::ReplyOriginator, C.Originator);
    List.Set(LF::ListTrackDead, true);
    const auto D = Send(List);
    ASSERT_EQ(D.size(), 3u);
    std::vector<std::string> All;
    for (size_t b = 0; b < D.size(); ++b) {
      const auto R = Split(D[b].Conn.Recipients);
      // The count has to agree with the list of addresses in the same batch, since both travel in
      // the connection record.
      EXPECT_EQ(D[b].Conn.RecipientCount, R.size());
      All.insert(All.end(), R.begin(), R.end());
      EXPECT_EQ(D[b].Conn.MailFrom, C.MailFrom);
      EXPECT_EQ(D[b].Sender, "list@example.com");
      EXPECT_FALSE(D[b].DeleteAfter);
      EXPECT_TRUE(D[b].ResetAfter);
      EXPECT_FALSE(D[b].NoQueue);
      EXPECT_EQ(D[b].Conn.Depth, 3);
      EXPECT_EQ(D[b].Conn.State, csReady);
      EXPECT_EQ(D[b].Conn.SourceSessionID, "ABC12345");
      EXPECT_TRUE(D[b].Conn.HasSenderAccount);
      EXPECT_EQ(D[b].Conn.SenderAccount.Bytes, List.Bytes);
      // For a list kept in a file, dead addresses are tracked against the member file itself.
      EXPECT_EQ(D[b].Conn.DeadAddressFile, MemberPath());
      EXPECT_TRUE(D[b].Conn.TrackDeadAddresses);
      EXPECT_EQ(D[b].File, kMessage);
    }
    // 250 members fill two batches of 100 and leave 50 for the last.
    EXPECT_EQ(Split(D[0].Conn.Recipients).size(), 100u);
    EXPECT_EQ(Split(D[1].Conn.Recipients).size(), 100u);
    EXPECT_EQ(Split(D[2].Conn.Recipients).size(), 50u);
    EXPECT_EQ(All.front(), "<m1000@remote.org>");
    EXPECT_EQ(All.back(), "<m1249@remote.org>");
    ExpectNothingLeft();
  }
}

TEST_F(MailingListTest, MemberFlagsDecideWhoGetsTheMessage) {
  // The second field holds the member's flags. A missing, zero or unreadable value takes the
  // list's default, so none, zero and text behave alike. The blank line is skipped, and the last
  // member is the sender of the post.
  Members({"none@r.org", "zero@r.org;0", "one@r.org;1", "two@r.org;2", "three@r.org;3", "four@r.org;4",
           "five@r.org;5", "seven@r.org;7", "text@r.org;abc", "Named Member <named@r.org>;1;x=1", "",
           "sender@other.org"});
  struct Case {
    const char* Name;
    uint8_t DefaultRights;
    bool Flag4, All, SendToSender;
    std::vector<std::string> Expected;
  };
  // A default of 0 counts as 3. A normal post needs flag 1 without flag 4, so 1 and 3 pass while
  // 2, 4, 5 and 7 do not. The flag 4 run needs both: 5 and 7 pass, 4 alone does not. The run for
  // all members ignores flags but still leaves out the sender.
  const std::vector<Case> Cases = {
      {"default flags 3", 0, false, false, false,
       {"<named@r.org>", "<none@r.org>", "<one@r.org>", "<text@r.org>", "<three@r.org>", "<zero@r.org>"}},
      {"sender wanted", 0, false, false, true,
       {"<named@r.org>", "<none@r.org>", "<one@r.org>", "<sender@other.org>", "<text@r.org>", "<three@r.org>",
        "<zero@r.org>"}},
      {"default 2 keeps bare lines out", 2, false, false, false, {"<named@r.org>", "<one@r.org>", "<three@r.org>"}},
      {"flag 4 members", 0, true, false, false, {"<five@r.org>", "<seven@r.org>"}},
      {"all members", 0, false, true, false,
       {"<five@r.org>", "<four@r.org>", "<named@r.org>", "<none@r.org>", "<one@r.org>", "<seven@r.org>",
        "<text@r.org>", "<three@r.org>", "<two@r.org>", "<zero@r.org>"}},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    TAccountRecord List = MakeList();
    List.Set(LF::DefaultRights, C.DefaultRights);
    List.Set(LF::ListSendToSender, C.SendToSender);
    const size_t Before = Fake.Deliveries().size();
    TShortString Copy;
    GetUniqueFileName(Server.TempDir(), ".eml", false, Copy);
    test::WriteFileBytes(Copy, kMessage);
    // The job is created directly because Send has no way to pass the choice of flag 4 members or
    // all members.
    ASSERT_TRUE(CreateListJob(Copy, "<sender@other.org>", MemberPath(), "example.com", 0, List, 0, C.Flag4, C.All,
                              "S1"));
    // The copy goes before the jobs start, so the job must already hold the message on its own.
    std::remove(Copy.c_str());
    StartListJobs();
    WaitForListThreads();
    const auto D = Fake.Deliveries();
    ASSERT_EQ(D.size(), Before + 1);
    auto Got = Split(D.back().Conn.Recipients);
    // Sorting makes the comparison depend on who is in the batch, not on the order within it.
    std::sort(Got.begin(), Got.end());
    EXPECT_EQ(Got, C.Expected);
  }
  ExpectNothingLeft();
}

TEST_F(MailingListTest, TheMemberLimitTakesTheFirstSortedMembersAndTellsTheOwners) {
  // Written backwards, so taking the first ten lines would give the wrong members. Sorted, the
  // limit of 10 keeps a to j and cuts k and l; b then drops out by its flag and nine remain.
  Members({"l@r.org", "k@r.org", "j@r.org", "i@r.org", "h@r.org", "g@r.org", "f@r.org", "e@r.org", "d@r.org",
           "c@r.org", "b@r.org;4", "a@r.org"});
  TAccountRecord List = MakeList();
  List.Set(LF::MaxMembers, 10);
  const auto D = Send(List);
  // The notice travels as a generated message to the owners, then the batch.
  ASSERT_EQ(D.size(), 2u);
  EXPECT_EQ(Split(D[0].Conn.Recipients), (std::vector<std::string>{"<owner@example.com>", "<second@example.com>"}));
  EXPECT_NE(D[0].File.find("Subject: Mailing list list@example.com exceeds the max number of members (10)"),
            std::string::npos);
  EXPECT_NE(D[0].File.find("MAILER-DAEMON@example.com"), std::string::npos);
  EXPECT_EQ(D[0].Conn.Depth, 3) << "the depth of the post";
  // b has flag 4 only: counted against the limit, then filtered out.
  EXPECT_EQ(Split(D[1].Conn.Recipients),
            (std::vector<std::string>{"<a@r.org>", "<c@r.org>", "<d@r.org>", "<e@r.org>", "<f@r.org>", "<g@r.org>",
                                      "<h@r.org>", "<i@r.org>", "<j@r.org>"}));
  ExpectNothingLeft();
}

// A list among its own owners (by any of its aliases, in any case, with a
// display name) is left out of the notice, as it is of its members: the
// notice would come back to it as a post and find the limit again.
TEST_F(MailingListTest, TheMemberLimitNoticeLeavesTheListOutOfItsOwners) {
  // Two members against a limit of 1, so each case passes the limit and the notice depends on the
  // owners alone.
  Members({"b@r.org", "a@r.org"});
  const struct {
    const char* Owner;
    std::vector<std::string> Told;  // empty: no notice
  } Cases[] = {
      {"List <LIST@example.com>;owner@example.com;list-alias@Example.com", {"<owner@example.com>"}},
      {"list@example.com", {}},
      {"list@local.net;owner@example.com", {"<list@local.net>", "<owner@example.com>"}},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Owner);
    TAccountRecord List = MakeList();
    List.Set(LF::MaxMembers, 1);
    List.Set(LF::Owner, C.Owner);
    const auto D = Send(List);
    // When the list is its own sole owner nobody is left to tell, and the batch is the single
    // delivery.
    ASSERT_EQ(D.size(), C.Told.empty() ? 1u : 2u);
    if (!C.Told.empty()) {
      EXPECT_NE(D[0].File.find("exceeds the max number of members (1)"), std::string::npos);
      EXPECT_EQ(Split(D[0].Conn.Recipients), C.Told);
    }
    EXPECT_EQ(Split(D.back().Conn.Recipients), std::vector<std::string>{"<a@r.org>"});
  }
  ExpectNothingLeft();
}

TEST_F(MailingListTest, PersonalToSendsEachMemberItsOwnCopy) {
  Members({"Ann <ann@r.org>", "bob@r.org", "J\xC3\xB6rg <joerg@r.org>"});
  TAccountRecord List = MakeList();
  List.Set(LF::ListPersonalTo, true);
  const auto D = Send(List);
  // Three members give three deliveries, since a message with its own "To:" cannot be shared by a
  // batch.
  ASSERT_EQ(D.size(), 3u);
  const std::vector<std::pair<std::string, std::string>> Expected = {
      {"<ann@r.org>", "Ann <ann@r.org>"},
      {"<bob@r.org>", "bob@r.org"},
      {"<joerg@r.org>", "=?utf-8?B?SsO2cmc=?= <joerg@r.org>"}};  // the name encoded, the address readable
  for (size_t i = 0; i < D.size(); ++i) {
    EXPECT_EQ(D[i].Conn.Recipients, Expected[i].first + ";");
    EXPECT_EQ(GetHeaderValue("", "To: ", 0, "", D[i].File), Expected[i].second);
    // The personal header has to replace the list's one; adding it beside the old one would leave
    // two "To:" fields.
    EXPECT_EQ(D[i].File.find("To: list@example.com"), std::string::npos);
  }
  ExpectNothingLeft();
}

TEST_F(MailingListTest, PersonalFieldsAreDecodedAsPythonDecodesThem) {
  // Covers escaped UTF-8, "+" as a blank, escaped separators and broken escapes, which stay as
  // they are: "%zz+100%" becomes "%zz 100%". The escaped line break is dropped, so that value
  // stays on one line as "Bcc: x@y".
  const std::vector<std::string> Values = {"J%C3%B6rg+M%C3%BCller", "a%2Bb%26c%3Dd", "100%25", "%0D%0ABcc:+x@y",
                                           "%zz+100%", "plain"};
  std::vector<std::string> Lines;
  for (size_t i = 0; i < Values.size(); ++i)
    Lines.push_back("m" + std::to_string(i) + "@r.org;1;Other=1&NAME=" + Values[i] + "&z=2");
  // A member without the field gets an empty text for it. The name sorts behind m0 to m5, so this
  // is the last delivery.
  Lines.push_back("nofield@r.org;1;other=1");
  Members(Lines);
  TAccountRecord List = MakeList();
  List.Set(LF::ListPersonalize, true);
  List.Set(LF::ListExpandVariables, true);
  // The placeholders differ in case and inner blanks but ask for the same field. An unknown name
  // gives nothing, and "{{x" without an end stays as text.
  const std::string Message =
      "From: s@other.org\r\nSubject: For {{Name}}\r\n\r\nDear {{ name }},\r\n{{unknown}} {{%%subject%%}} {{x\r\n";
  const auto D = Send(List, Message);
  ASSERT_EQ(D.size(), Values.size() + 1);
  // Python removes line breaks after decoding, as the list does, and ends each value with "|", a
  // character none of the decoded values contains.
  std::string Script = "import sys, urllib.parse\nfor v in sys.stdin.read().split('\\n'):\n"
                       "    sys.stdout.write(urllib.parse.unquote_plus(v).replace('\\r','').replace('\\n','')+'|')\n";
  std::string Input;
  for (size_t i = 0; i < Values.size(); ++i) Input += (i ? "\n" : "") + Values[i];
  const std::string Decoded = test::RunPython(Script, Input);
  std::vector<std::string> Want;
  size_t Pos = 0;
  // Each "|" closes one value, so even an empty value would be kept and the positions still match
  // Values.
  for (size_t End; (End = Decoded.find('|', Pos)) != std::string::npos; Pos = End + 1)
    Want.push_back(Decoded.substr(Pos, End - Pos));
  ASSERT_EQ(Want.size(), Values.size());
  for (size_t i = 0; i < Values.size(); ++i) {
    SCOPED_TRACE(Values[i]);
    EXPECT_EQ(D[i].Conn.Recipients, "<m" + std::to_string(i) + "@r.org>;");
    // The subject inside the body still shows "{{Name}}": the variable is filled from the subject
    // before the member's values are put in, and the result is not searched for placeholders
    // again.
    EXPECT_EQ(D[i].File, "From: s@other.org\r\nSubject: For " + Want[i] + "\r\n\r\nDear " + Want[i] +
                             ",\r\n For {{Name}} {{x\r\n")
        << "a placeholder holding variables gives the subject as it stood";
  }
  EXPECT_EQ(D.back().File, "From: s@other.org\r\nSubject: For \r\n\r\nDear ,\r\n For {{Name}} {{x\r\n");
  ExpectNothingLeft();
}

TEST_F(MailingListTest, PlaceholdersHoldingProgramsOrIncludesRunNothing) {
  // The command in the first placeholder would create this file, so its absence shows that nothing
  // was started.
  const std::string Mark = Server.TempDir() + "ran";
  Members({"a@r.org"});
  TAccountRecord List = MakeList();
  List.Set(LF::ListPersonalize, true);
  const std::string Message = "From: s@other.org\r\nSubject: x\r\n\r\n[{{%%exec /usr/bin/touch " + Mark +
                              "%%}}][{{%%include /etc/passwd%%}}][{{$$setsubject y$$ %%subject%%}}]\r\n";
  const auto D = Send(List, Message);
  ASSERT_EQ(D.size(), 1u);
  // One check for each effect: the program's file, text from the included file, and a changed
  // subject. The full comparison below then fixes what is left in the text.
  EXPECT_FALSE(fs::exists(Mark));
  EXPECT_EQ(D[0].File.find("root:"), std::string::npos);
  EXPECT_EQ(D[0].File.find("Subject: y"), std::string::npos);
  // The program and include placeholders come out as their own text without the braces, and the
  // one that sets a subject comes out empty.
  EXPECT_EQ(D[0].File, "From: s@other.org\r\nSubject: x\r\n\r\n[%%exec /usr/bin/touch " + Mark +
                           "%%][%%include /etc/passwd%%][]\r\n");
}

TEST(ListPlaceholderTest, NamesAndDatabaseFields) {
  // Names are trimmed and listed once regardless of case, in the spelling met first, so ONE adds
  // nothing to One. Empty braces and a name broken over two lines are dropped.
  EXPECT_EQ(CollectPlaceholderNames("a {{ One }} {{two}}{{}} {{ONE}}\r\n{{three\r\n}} {{x' OR '1'='1}} {{%%subject%%}}"),
            (std::vector<std::string>{"One", "two", "x' OR '1'='1", "%%subject%%"}));
  // These names become fields of a database request, so names with quotes, blanks, percent signs
  // or semicolons are left out. Letters, digits, "_" and "-" pass.
  EXPECT_EQ(DatabaseFieldNames({"One", "two_2", "a-b", "x' OR '1'='1", "%%subject%%", "name;drop", ""}),
            "One;two_2;a-b");
  EXPECT_EQ(MemberFieldValue("&a=1&name=J%C3%B6rg+M&", "NAME"), "J\xC3\xB6rg M");
  // The whole field name must match; "name" is not found inside "xname".
  EXPECT_EQ(MemberFieldValue("&xname=1&", "name"), "");
  // Decoded line breaks and zero bytes are removed, so a value cannot start a new header line or
  // end the text early.
  EXPECT_EQ(MemberFieldValue("&name=%0d%0aBcc:%00x&", "name"), "Bcc:x");
}

TEST_F(MailingListTest, TheThrottleWaitsOutEachMinuteOnTheClock) {
  // The start is 1,700,000,000 seconds after the Unix epoch, given in steps of 100 nanoseconds.
  // Waiting then costs time on this clock instead of minutes of test time.
  platform::UseFakeClock(platform::kUnixEpochFileTime + 17000000000000000ULL, 1000);
  // Puts the real clock back on each way out of the test, including a failed assertion, and does
  // so before the fixture is torn down.
  struct RealClock {
    ~RealClock() { platform::UseRealClock(); }
  } Restore;
  Members({"a@r.org", "b@r.org", "c@r.org", "d@example.com", "e@r.org", "f@r.org"});
  TAccountRecord List = MakeList();
  // Two remote members are allowed per minute. a and b fill the first minute, c and e the second,
  // with the local d riding along uncounted, and f goes in the third.
  List.Set(LF::ListMaxRemotePerMinute, 2);
  const uint64_t Start = platform::GetTickCount64();
  const auto D = Send(List);
  std::vector<std::string> Batches;
  for (const auto& B : D) Batches.push_back(B.Conn.Recipients);
  EXPECT_EQ(Batches, (std::vector<std::string>{"<a@r.org>;<b@r.org>;", "<c@r.org>;<d@example.com>;<e@r.org>;",
                                               "<f@r.org>;"}));
  // Two full windows were waited out, the last batch needed no wait.
  EXPECT_GE(platform::GetTickCount64() - Start, 120000u);
  // Two waits of 60,000 ms make at least 120,000; reaching 180,000 would mean a third wait after
  // the last batch.
  EXPECT_LT(platform::GetTickCount64() - Start, 180000u);
}

TEST_F(MailingListTest, HeaderEditsForTheList) {
  Members({"a@r.org"});
  // Set changes the list record and Headers gives what a reader should see after decoding. "None"
  // stands for a header that must be absent.
  struct Case {
    const char* Name;
    std::function<void(TAccountRecord&)> Set;
    std::string Message;
    std::vector<std::pair<std::string, std::string>> Headers;  // decoded by Python
  };
  // Carries a Reply-To of its own, so the cases that set this header have to replace an existing
  // one and not just add it.
  const std::string Plain = "From: Sender <s@other.org>\r\nSubject: Hello\r\nReply-To: r@other.org\r\n\r\nb\r\n";
  const std::vector<Case> Cases = {
      {"prefix", [](TAccountRecord& L) { L.Set(LF::ListSubjectHeaders, "[List]"); }, Plain,
       {{"Subject", "[List] Hello"}}},
      {"prefix present in another case", [](TAccountRecord& L) { L.Set(LF::ListSubjectHeaders, "[List]"); },
       "From: s@other.org\r\nSubject: Re: [LIST] Hello\r\n\r\nb\r\n", {{"Subject", "Re: [LIST] Hello"}}},
      {"no subject", [](TAccountRecord& L) { L.Set(LF::ListSubjectHeaders, "[List]"); },
       "From: s@other.org\r\n\r\nb\r\n", {{"Subject", "[List]"}}},
      {"8-bit prefix on an encoded subject",
       [](TAccountRecord& L) { L.Set(LF::ListSubjectHeaders, "[Gr\xC3\xBC\xC3\x9F" "e]"); },
       "From: s@other.org\r\nSubject: =?iso-8859-1?Q?caf=E9?=\r\n\r\nb\r\n",
       {{"Subject", "[Gr\xC3\xBC\xC3\x9F" "e] caf\xC3\xA9"}}},
      {"sender into Reply-To", [](TAccountRecord& L) { L.Set(LF::ListSenderReplyMode, 1); }, Plain,
       {{"Reply-To", "Sender <s@other.org>"}, {"From", "Sender <s@other.org>"}}},
      {"fixed From and Reply-To",
       [](TAccountRecord& L) {
         L.Set(LF::FromAction, 2);
         // The part before "|" becomes From and the part after it Reply-To. The name has an 8-bit
         // letter, so the header needs encoding and the comparison uses the decoded text.
         L.Set(LF::FromValue, "Die Liste \xC3\xBC <list@example.com>|replies@example.com");
       },
       "From: s@other.org\r\nSubject: x\r\n\r\nb\r\n",
       {{"From", "Die Liste \xC3\xBC <list@example.com>"}, {"Reply-To", "replies@example.com"}}},
      {"fixed Reply-To when swapped",
       [](TAccountRecord& L) {
         L.Set(LF::FromAction, 1);
         // With the swap set, the fixed value goes to Reply-To and the sender's From stays
         // untouched.
         L.Set(LF::ListSwapFromReplyTo, true);
         L.Set(LF::FromValue, "list@example.com");
       },
       Plain, {{"From", "Sender <s@other.org>"}, {"Reply-To", "list@example.com"}}},
      {"extra headers stay one field each",
       [](TAccountRecord& L) { L.Set(LF::ListSubjectHeaders, "|X-Orig-Subject %%subject%%\nX-List  yes\n\nX-No 1"); },
       "From: s@other.org\r\nSubject: =?utf-8?Q?a=0D=0ABcc:_victim@x.org?=\r\n\r\nb\r\n",
       {{"X-Orig-Subject", "aBcc: victim@x.org"}, {"X-List", "yes"}, {"Bcc", "None"}, {"X-No", "None"}}},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    TAccountRecord List = MakeList();
    C.Set(List);
    const auto D = Send(List, C.Message);
    ASSERT_EQ(D.size(), 1u);
    // The names go to Python ahead of the message, parted from it by a zero byte. That byte is
    // built as a one-character string because a plain "\0" literal would add nothing.
    std::string Names;
    for (const auto& H : C.Headers) Names += H.first + "\n";
    // Python reads the header block; X-Orig-Subject is written as the list
    // writes it (a name and a blank, no colon) and is read by its line.
    const std::string Got = test::RunPython(
        "import sys, email, email.header\n"
        "raw = sys.stdin.buffer.read()\n"
        "names, msg = raw.split(b'\\0', 1)\n"
        "m = email.message_from_bytes(msg)\n"
        "lines = msg.split(b'\\r\\n\\r\\n')[0].split(b'\\r\\n')\n"
        "for n in names.decode().split('\\n'):\n"
        "    if not n: continue\n"
        "    v = m.get(n)\n"
        "    if v is None:\n"
        "        for l in lines:\n"
        "            if l.lower().startswith(n.lower().encode() + b' '): v = l[len(n) + 1:].decode('utf-8', 'replace')\n"
        "    if v is None: print('None'); continue\n"
        "    print(''.join(t.decode(c or 'ascii') if isinstance(t, bytes) else t\n"
        "                  for t, c in email.header.decode_header(str(v))))\n",
        Names + std::string(1, '\0') + D[0].File);
    // Python prints one line per requested header in the same order, so the wanted text is built
    // in the same form.
    std::string Want;
    for (const auto& H : C.Headers) Want += H.second + "\n";
    EXPECT_EQ(Got, Want) << D[0].File;
  }
  ExpectNothingLeft();
}

TEST_F(MailingListTest, DistributionFlagsKeepTheMessageInTheListsMailbox) {
  Members({"a@r.org"});
  TAccountRecord List = MakeList();
  List.Set(LF::DistributionFlags, 5);
  // With these flags the post leads to no delivery, and the check below shows that no job was left
  // waiting either.
  EXPECT_TRUE(Send(List).empty());
  EXPECT_EQ(FilesBelow(ListJobsDir()), std::vector<std::string>());
}

TEST_F(MailingListTest, RemoveFilesTakeDeadMembersOff) {
  // The line is 309 characters long, past the 255 of a short string. It has to survive the
  // rewriting of the member file whole.
  const std::string Long = "Long Name " + std::string(280, 'x') + " <long@r.org>;1;f=1";
  Members({"# members", "Keep <keep@r.org>;1", "Dead@R.org;1", Long, "", "gone@r.org", "other@r.org"});
  // The delivery records dead addresses through the core slot.
  TSMTPConnection Conn;
  Conn.DeadAddressFile = MemberPath();
  Conn.Recipients = "<x@y.org>;";
  EXPECT_TRUE(CoreServicesUnit::AppendToRemoveFile(Conn, "DEAD@r.org;Someone <GONE@R.ORG>; ;"));
  EXPECT_EQ(test::ReadFileBytes(MemberPath() + ".rem"), "DEAD@r.org\r\nGONE@R.ORG\r\n");
  // Without a dead-address file nothing is written.
  TSMTPConnection NoTrack;
  NoTrack.Recipients = "<x@y.org>;";
  // The false result says that nothing was recorded, because this connection names no file to
  // track against.
  EXPECT_FALSE(AppendToRemoveFile(NoTrack, ""));
  // A remove file in a folder that does not exist yet is made with it.
  TSMTPConnection Deep;
  Deep.DeadAddressFile = Server.MailDir() + "example.com/list/deadaddresses";
  Deep.Recipients = "<a@b.org>;<c@d.org>;";
  // Without addresses of its own the call falls back to the connection's recipients, here two,
  // each on its own line.
  EXPECT_TRUE(AppendToRemoveFile(Deep, ""));
  EXPECT_EQ(test::ReadFileBytes(Deep.DeadAddressFile + ".rem"), "a@b.org\r\nc@d.org\r\n");
  // The folder is named after the first alias, so "list;alias" leads to the same path as "list".
  EXPECT_EQ(DeadAddressesPath("example.com", "list;alias"), Deep.DeadAddressFile);

  TAccountRecord List = MakeList();
  // The post applies the waiting remove file before it reads the members, so Dead and gone already
  // miss this message. Addresses are compared without regard to case.
  const auto D = Send(List);
  ASSERT_EQ(D.size(), 1u);
  EXPECT_EQ(D[0].Conn.Recipients, "<keep@r.org>;<long@r.org>;<other@r.org>;");
  // The file is rewritten without the two dead lines, while the comment, the blank line, the flags
  // and the long line stay as they were.
  EXPECT_EQ(test::ReadFileBytes(MemberPath()),
            "# members\r\nKeep <keep@r.org>;1\r\n" + Long + "\r\n\r\nother@r.org\r\n");
  // Once applied the remove file has to go, or its addresses would be taken off again after they
  // had been added back. The folder check also covers temporary files of the rewriting.
  EXPECT_FALSE(fs::exists(MemberPath() + ".rem"));
  EXPECT_EQ(FilesBelow(Server.ConfigDir() + "lists"), std::vector<std::string>{"list.txt"});
  ExpectNothingLeft();
}

TEST_F(MailingListTest, ADatabaseRemoveFileStaysWhileTheLibraryIsMissing) {
  const std::string Rem = DeadAddressesPath("example.com", "list") + ".rem";
  fs::create_directories(fs::path(Rem).parent_path());
  test::WriteFileBytes(Rem, "A@B.ORG\r\n");
  // No database library has been put into this server folder, so the removal cannot be done. The
  // file stays unchanged and the addresses wait for a later try.
  EXPECT_FALSE(ApplyRemoveFile(DeadAddressesPath("example.com", "list"), true, "db,u,p,select 1;db2,u2,p2"));
  EXPECT_EQ(test::ReadFileBytes(Rem), "A@B.ORG\r\n");
  // A file of blank lines holds no address, so there is nothing to ask the database for: the call
  // succeeds without a source and deletes the file.
  test::WriteFileBytes(Rem, "\r\n\r\n");
  EXPECT_TRUE(ApplyRemoveFile(DeadAddressesPath("example.com", "list"), true, ""));
  EXPECT_FALSE(fs::exists(Rem));
}

TEST_F(MailingListTest, AMemberFilePathOfAnyLengthStaysWholeInTheBatch) {
  // A folder name of 150 letters makes the path long enough to show a cut on its way into the
  // connection record.
  const std::string Dir = Server.ConfigDir() + std::string(150, 'd') + "/";
  fs::create_directories(Dir);
  test::WriteFileBytes(Dir + "members.txt", "a@r.org\r\n");
  TAccountRecord List = MakeList();
  // A full path is taken as it stands, unlike the relative name in MakeList. The file is therefore
  // written by hand, since Members writes to the usual place.
  List.Set(LF::MembersFile, Dir + "members.txt");
  List.Set(LF::ListTrackDead, true);
  const auto D = Send(List);
  ASSERT_EQ(D.size(), 1u);
  EXPECT_EQ(D[0].Conn.DeadAddressFile, Dir + "members.txt");
}

TEST_F(MailingListTest, ArchiveKeepsAnIndexAndTheTextOfTheDay) {
  Members({"a@r.org"});
  TAccountRecord List = MakeList();
  List.Set(LF::ListArchive, 1);
  // The encoded name has to appear decoded in both archive files, while the second post has no
  // display name and adds a Reply-To, which the text shows when it is present.
  Send(List, "From: =?utf-8?Q?J=C3=B6rg?= <j@o.org>\r\nTo: list@example.com\r\nSubject: One\r\n\r\nFirst body\r\n");
  Send(List, "From: k@o.org\r\nTo: list@example.com\r\nReply-To: r@o.org\r\nSubject: Two\r\n\r\nSecond\r\n");
  const std::string Day = platform::FormatDateTime("yyyymmdd", platform::Now());
  const std::string Folder = Server.MailDir() + "example.com/list/";
  // Each post adds one line to the index, its subject followed by the sender in brackets.
  EXPECT_EQ(test::ReadFileBytes(Folder + Day + ".lst"), "One [J\xC3\xB6rg <j@o.org>]\r\nTwo [k@o.org]\r\n");
  const std::string Dashes(28, '-');
  // The second post is appended under the number 2, so the archive continues the day's count
  // across separate distributions.
  EXPECT_EQ(test::ReadFileBytes(Folder + Day + ".tmp"),
            Dashes + "\r\nMessage 1\r\n" + Dashes + "\r\n\r\nFrom: J\xC3\xB6rg <j@o.org>\r\nTo: list@example.com\r\n" +
                "Subject: One\r\n\r\nFirst body\r\n\r\n" + Dashes + "\r\nMessage 2\r\n" + Dashes +
                "\r\n\r\nFrom: k@o.org\r\nTo: list@example.com\r\nReply-To: r@o.org\r\nSubject: Two\r\n\r\n"
                "Second\r\n\r\n");
  // The day's text is a counted file of the list's folder.
  EXPECT_EQ(test::SizeFilesAgainstRecount(Server.MailDir()), std::vector<std::string>());
}

TEST_F(MailingListTest, NoMoreListThreadsRunThanTheQueueThreadLimit) {
  // Kept far below the 50 posts, so the limit is really reached for if threads are started without
  // regard to it.
  Server.Config()->MaxQueueThreads = 3;
  Members({"a@r.org", "b@r.org"});
  // The hook is called from several list threads, so the highest number seen must be atomic.
  std::atomic<int32_t> Most{0};
  // The hook refers to a local variable. Restore is declared after Most and so takes the hook away
  // before Most is gone.
  test::RestoreOnExit<TListThreadHooks> Restore(ListThreadHooks());
  ListThreadHooks().ThreadStarted = [&](int32_t Running) {
    int32_t Seen = Most.load();
    // Raises the maximum without a lock. If another thread changed it in between, the exchange
    // fails and loads the new value into Seen, and the loop ends once Running is no longer larger.
    while (Running > Seen && !Most.compare_exchange_weak(Seen, Running)) {
    }
  };
  TAccountRecord List = MakeList();
  for (int i = 0; i < 50; ++i) {
    TSMTPConnection Conn;
    Conn.FileName = Server.TempFile("m" + std::to_string(i) + ".eml", kMessage);
    Conn.MailFrom = "<s@other.org>";
    DistributeListMessage(Conn, List, "example.com");
    // Deleted while the threads may still be waiting for their turn, so each job has to work from
    // its own copy of the post.
    std::remove(Conn.FileName.c_str());
  }
  WaitForListThreads();
  // Two members fit in one batch, so 50 posts give exactly 50 deliveries and none was lost while
  // waiting for a free thread.
  EXPECT_EQ(Fake.Deliveries().size(), 50u);
  // Shows that the hook was called at all; without this the upper limit would also hold for a hook
  // that never ran.
  EXPECT_GE(Most.load(), 1);
  EXPECT_LE(Most.load(), 3);
  EXPECT_EQ(RunningListThreads(), 0);
  ExpectNothingLeft();
}

TEST_F(MailingListTest, ADatabaseListReadsItsMembersAndTakesDeadOnesOut) {
  fs::create_directories(Server.Root() + "/Windows/System32");
  // The library is placed in the server folder's own Windows/System32 before the post, as the
  // members cannot be read without it.
  fs::copy_file(QZ_DB_STANDIN, Server.Root() + "/Windows/System32/db.dll");
  const std::string Db = Server.ServerDir() + "lists.db";
  // The flags cover the default, 1 and 2, so bob is a member who gets no posts. The names hold
  // "&", "%" and an 8-bit letter, which must reach the text unharmed although such characters have
  // a meaning in personal fields.
  const test::CommandResult Made = test::RunCommand(
      std::string(test::Python3()) + " -c " +
      test::ShellQuote("import sqlite3, sys\n"
                       "db = sqlite3.connect(sys.argv[1])\n"
                       "db.execute('CREATE TABLE members (email TEXT, flags TEXT, name TEXT, city TEXT, secret TEXT)')\n"
                       "db.executemany('INSERT INTO members VALUES (?, ?, ?, ?, ?)', [\n"
                       "  ('ann@r.org', '', 'Ann & Co', 'Z\\u00fcrich', 's1'), ('bob@r.org', '2', 'Bob', 'Bern', 's2'),\n"
                       "  ('Dead@R.org', '1', 'Dead', 'Gone', 's3'), ('cy@r.org', '1', 'Cy 100%', 'Chur', 's4')])\n"
                       "db.commit()\n") +
      " " + test::ShellQuote(Db));
  ASSERT_EQ(Made.ExitCode, 0) << Made.Output;
  TAccountRecord List = MakeList();
  List.Set(LF::MemberSource, 5);
  // The first part gives database, user, password and query. The query has commas of its own, so
  // they must not be taken for further separators.
  List.Set(LF::MembersFile, "lists.db,user,pw,SELECT email, flags, name, city, secret FROM members;ignored;lists.db,u2,p2");
  List.Set(LF::ListPersonalize, true);
  List.Set(LF::ListTrackDead, true);
  const std::string Dead = DeadAddressesPath("example.com", "list");
  fs::create_directories(fs::path(Dead).parent_path());
  // Differs in case from the address in the table, so the removal has to ignore case to find the
  // row.
  test::WriteFileBytes(Dead + ".rem", "DEAD@r.org\r\n");
  // City is spelled differently from the column. The last two placeholders are not plain field
  // names and come out empty.
  const auto D = Send(List, "From: s@other.org\r\nSubject: x\r\n\r\n{{name}} in {{City}}{{x' OR '1'='1}}{{secret;x}}.\r\n");
  // The table as Python reads it now, in the list's order.
  const std::string Rows = test::RunPython(
      "import sqlite3, sys\n"
      "db = sqlite3.connect(sys.stdin.read())\n"
      "for e, f, n, c in sorted(db.execute('SELECT email, flags, name, city FROM members')):\n"
      "    if f in ('', '1', '3'): sys.stdout.write(e + '|' + n + ' in ' + c + '.\\n')\n",
      Db);
  std::string Got;
  for (const auto& B : D) {
    EXPECT_EQ(B.Conn.DeadAddressFile, Dead);
    // Cuts "<" and ">;" off the single recipient, three characters in all, and takes the body from
    // behind the blank line up to its closing CRLF. That gives the same "address|text" lines as
    // Python prints.
    Got += B.Conn.Recipients.substr(1, B.Conn.Recipients.size() - 3) + "|" +
           B.File.substr(B.File.find("\r\n\r\n") + 4, B.File.size() - B.File.find("\r\n\r\n") - 6) + "\n";
  }
  EXPECT_EQ(Got, Rows);
  // Fixes the rows themselves as well, so the comparison above cannot pass with both sides empty.
  // bob is missing because of flag 2 and Dead because his row was deleted.
  EXPECT_EQ(Rows, "ann@r.org|Ann & Co in Z\xC3\xBCrich.\ncy@r.org|Cy 100% in Chur.\n");
  EXPECT_FALSE(fs::exists(Dead + ".rem"));
  // Only plain names were asked for as fields.
  const std::string Calls = test::ReadFileBytes(Server.Root() + "/dbstandin.log");
  // The log shows the fields asked for, in the spelling of the post and in the order they appear
  // in it.
  EXPECT_NE(Calls.find("name;City"), std::string::npos) << Calls;
  EXPECT_EQ(Calls.find("'1'='1"), std::string::npos) << Calls;
  ExpectNothingLeft();
}

}  // namespace
}  // namespace qz
