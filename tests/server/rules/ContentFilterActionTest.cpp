// The actions of the process-wide content-filter list on a message in
// delivery. Messages the actions write or hand on are read back with
// Python's email package; deliveries, folder deliveries, attachment
// collection and spam classing go to the recording fakes.
#include "server/rules/ContentFilterActionUnit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/ArchiveUnit.h"
#include "base/MailboxSizeUnit.h"
#include "platform/rtl/DateUtils.h"
#include "server/core/BypassListUnit.h"
#include "server/core/SMTPUnit.h"
#include "server/rules/ContentFilterUnit.h"
#include "server/rules/SystemVariableUnit.h"
#include "server/rules/TarpitUnit.h"
#include "support/FakeTime.h"
#include "support/ScanBesideUpdate.h"
#include "support/TestUtil.h"
#include "testsupport/FakeCoreServices.h"
#include "testsupport/ServerFixture.h"
#include "QZTestPaths.h"

namespace qz {
namespace {

namespace fs = std::filesystem;

// Every header of the message on stdin as "Name: decoded value", in order;
// CR and LF in a decoded value shown as \r and \n.
const char* kHeaders = R"(
import email, sys
from email.header import decode_header, make_header
m = email.message_from_bytes(sys.stdin.buffer.read())
for k, v in m.items():
    text = str(make_header(decode_header(v)))
    print(k + ': ' + text.replace('\r', '\\r').replace('\n', '\\n'))
)";

// Splits at LF only, so a CR stays at the end of its line, and text after the last LF is dropped:
// "a\nb" gives just "a". Counting lines this way therefore counts finished lines.
std::vector<std::string> Lines(const std::string& Text) {
  std::vector<std::string> Out;
  size_t Start = 0;
  // The condition stores the position it finds, and the step moves one past that LF. Two LFs in a
  // row thus yield an empty string rather than being skipped.
  for (size_t Lf; (Lf = Text.find('\n', Start)) != std::string::npos; Start = Lf + 1)
    Out.push_back(Text.substr(Start, Lf - Start));
  return Out;
}

// Python's print ends each header with LF, which is what Lines needs to keep the last one. Values
// come back decoded, so an encoded word in the message compares as plain UTF-8 text.
std::vector<std::string> Headers(const std::string& Message) { return Lines(test::RunPython(kHeaders, Message)); }

// The value of the first header Name ("Subject") in a Headers() list; "<none>"
// when missing.
std::string HeaderOf(const std::vector<std::string>& List, const std::string& Name) {
  for (const std::string& Line : List)
    if (Line.compare(0, Name.size() + 2, Name + ": ") == 0) return Line.substr(Name.size() + 2);
  return "<none>";
}

// The body starts after the first CR LF CR LF. A message with bare LF line ends has no such mark
// and gives "", so this helper suits only messages already in CR LF form.
std::string Body(const std::string& Message) {
  const size_t End = Message.find("\r\n\r\n");
  return End == std::string::npos ? "" : Message.substr(End + 4);
}

// Expression 3 is the condition the tests lean on to match whatever message they apply. It needs
// no header or text to compare, so the tests of actions do not depend on matching.
TContentFilterCondition Always() {
  TContentFilterCondition C;
  C.Expression = 3;
  return C;
}

// The counterpart of Always: a filter holding only this condition must not run its actions.
// OrderResponsesAndStop shows it with a Delete that has to stay undone.
TContentFilterCondition Never() {
  TContentFilterCondition C;
  C.Expression = 99;
  return C;
}

// Builds an active filter with exactly one condition, so Matches alone decides whether Actions
// run. The title is kept as given, blanks included, because tests check how it turns into the
// response.
TContentFilterItem Filter(const std::string& Title, const TContentFilterActions& Actions, bool Matches = true) {
  TContentFilterItem F;
  F.Active = true;
  F.Title = Title;
  F.Conditions = {Matches ? Always() : Never()};
  F.Actions = Actions;
  return F;
}

// The second line starts with a dot, the character SMTP doubles on the wire. An edit that stuffs
// or unstuffs dots while rewriting the file would show up in a body comparison.
const std::string kBody = "first line\r\n.dotted\r\nlast line\r\n";

// Holds one running server layout, one set of fakes and one message in delivery. Tests change Conn
// or call Message again, run Apply, then read the file, the connection and the fakes' records.
class ContentFilterActionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The order matters: Message writes its file through Server, and the system variables are set
    // up after the fakes so that the real ones are in place when a filter expands %%subject%%.
    test::TServerLayout Layout;
    Layout.Domains = {{"example.com", {}}};
    Server = std::make_unique<test::TServerFixture>(Layout);
    Fake = std::make_unique<test::FakeCoreServices>();
    InitSystemVariableUnit();  // the real variables and templates
    Message("hello");
  }
  void TearDown() override {
    // The filter list and the tarpit table belong to the process, not to the fixture, so they
    // would carry over into the next test. The fakes go before the server, in reverse order of
    // creation.
    InstallContentFilters({});
    ClearTarpitTable();
    Fake.reset();
    Server.reset();
  }

  // A fresh message with Subject (written as given) from Sender.
  void Message(const std::string& Subject, const std::string& Sender = "<ann@example.org>",
               const std::string& Extra = "") {
    // Extra lands between Subject and the X-Spam headers and must bring its own CR LF after each
    // field. The two X-Spam headers are there for tests that delete by mask.
    Original = "From: Ann <ann@example.org>\r\nTo: bob@example.com, carol@example.com\r\nSubject: " + Subject +
               "\r\n" + Extra + "X-Spam-Flag: NO\r\nX-Spam-Level: **\r\n\r\n" + kBody;
    // Starting from a new connection clears the score, the Deleted mark and the recipient
    // attributes of an earlier case. Fields a test sets itself must therefore be set after
    // Message, not before.
    Conn = TSMTPConnection();
    // The counter gives each message its own file, so a later message in the same test does not
    // overwrite one that an earlier check still refers to.
    Conn.FileName = Server->TempFile("in" + std::to_string(++Files) + ".eml", Original);
    Conn.MailFrom = Sender;
    Conn.Recipients = "<bob@example.com>;<carol@example.com>";
    Conn.RecipientCount = 2;
    Conn.RemoteIP = "192.0.2.9";
    Conn.SessionID = "S1";
  }

  // Installs Filters in place of the previous list and runs them on Conn. The result is true when
  // the message is refused. Response starts as "stale", so a test comparing it sees whether this
  // run wrote it; UseSMTPMessage is left from the run before, so the call itself has to set it.
  bool Apply(const TContentFilters& Filters) {
    InstallContentFilters(Filters);
    Response = "stale";
    return ApplyContentFilters(Conn, Response, UseSMTPMessage, nullptr);
  }
  // One matching filter titled "t". ContinueProcessing stays at whatever Actions holds, which
  // makes no difference with a single filter in the list.
  bool Apply(const TContentFilterActions& Actions) { return Apply(TContentFilters{Filter("t", Actions)}); }

  std::string File() const { return test::ReadFileBytes(Conn.FileName); }
  // Searches the log of the current day for a part of a line. The log outlives FreshFakes, so in a
  // loop of cases the part must name something particular to the case, such as its file.
  bool Logged(const std::string& Part) const {
    for (const std::string& Line : Server->LogLines(0, platform::Date()))
      if (Line.find(Part) != std::string::npos) return true;
    return false;
  }
  // A new set of fakes (the old one empties every slot as it goes).
  void FreshFakes() {
    // The old set has to go before the new one is made. Assigning the new one directly would
    // construct it first and then destroy the old one, whose destructor would empty the slots just
    // filled.
    Fake.reset();
    Fake = std::make_unique<test::FakeCoreServices>();
    // The slots emptied above include what the variables were set up with, so they are installed
    // again; otherwise later cases would run without them.
    InitSystemVariableUnit();
  }

  std::unique_ptr<test::TServerFixture> Server;
  // Declared after Server, so it is also destroyed before it if TearDown has not reset it.
  std::unique_ptr<test::FakeCoreServices> Fake;
  TSMTPConnection Conn;
  std::string Original;
  TShortString Response;
  bool UseSMTPMessage = false;
  int Files = 0;
};

TEST_F(ContentFilterActionTest, EmptyListDoesNothing) {
  // A score other than zero shows that an empty list leaves the field alone and does not merely
  // reset it.
  Conn.SpamScore = 7;
  EXPECT_FALSE(Apply(TContentFilters{}));
  EXPECT_EQ(File(), Original);
  EXPECT_TRUE(Fake->Deliveries().empty());
  EXPECT_FALSE(Conn.Deleted);
  EXPECT_EQ(Conn.SpamScore, 7);
  EXPECT_TRUE(Conn.Attributes.empty());
}

// Each line of HeaderValue starts with an operation digit: 0 sets a header, replacing one of that
// name or adding it at the end, and 1 deletes by name or mask. Names match without regard to case,
// so "1x-spam*" removes both X-Spam-Flag and X-Spam-Level.
TEST_F(ContentFilterActionTest, HeaderEdits) {
  struct TCase {
    const char* Name;
    std::string Subject;
    std::string Edits;
    std::vector<std::string> Expected;  // the headers after the edit
  };
  const std::vector<TCase> Cases = {
      {"set an existing header", "hello", "0Subject: [x] %%subject%%",
       {"From: Ann <ann@example.org>", "To: bob@example.com, carol@example.com", "Subject: [x] hello",
        "X-Spam-Flag: NO", "X-Spam-Level: **"}},
      {"add a missing one, an 8-bit value encoded", "hello", "0X-Checked: yes\r\n0X-Name: Zoë",
       {"From: Ann <ann@example.org>", "To: bob@example.com, carol@example.com", "Subject: hello",
        "X-Spam-Flag: NO", "X-Spam-Level: **", "X-Checked: yes", "X-Name: Zoë"}},
      {"delete by name and by mask", "hello", "1To\r\n1x-spam*",
       {"From: Ann <ann@example.org>", "Subject: hello"}},
      {"a line without a colon sets an empty value", "hello", "0X-Empty",
       {"From: Ann <ann@example.org>", "To: bob@example.com, carol@example.com", "Subject: hello",
        "X-Spam-Flag: NO", "X-Spam-Level: **", "X-Empty: "}},
      {"CR LF Bcc in the decoded subject adds no field", "=?utf-8?q?hi=0D=0ABcc:_eve@example.net?=",
       "0X-Subject: %%subject%%",
       {"From: Ann <ann@example.org>", "To: bob@example.com, carol@example.com",
        "Subject: hi\\r\\nBcc: eve@example.net", "X-Spam-Flag: NO", "X-Spam-Level: **",
        "X-Subject: hi  Bcc: eve@example.net"}},
      {"unknown operations are skipped", "hello", "2Subject: x\r\n\r\n9X: y",
       {"From: Ann <ann@example.org>", "To: bob@example.com, carol@example.com", "Subject: hello",
        "X-Spam-Flag: NO", "X-Spam-Level: **"}},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Message(Case.Subject);
    // An edit may write a new file and point Conn.FileName at it, so the old name is kept to check
    // that the replaced file has been removed.
    const std::string Before = Conn.FileName;
    TContentFilterActions A;
    A.Header = true;
    A.HeaderValue = Case.Edits;
    EXPECT_FALSE(Apply(A));
    EXPECT_EQ(Headers(File()), Case.Expected);
    EXPECT_EQ(Body(File()), kBody);
    if (Conn.FileName != Before) {
      EXPECT_FALSE(fs::exists(Before)) << "the replaced file goes";
    }
  }
}

// Contrasts the four ways a message can be passed on: forward and copy become deliveries of their
// own, a folder copy becomes one folder delivery per recipient, and a folder move only leaves an
// attribute on the recipient.
TEST_F(ContentFilterActionTest, ForwardCopyAndFolders) {
  TContentFilterActions A;
  // %%sender%% expands to an address that already has angle brackets, while the first one has
  // none. Both must come out in the same bracketed form, each followed by a semicolon.
  A.Forward = "fwd@example.net;%%sender%%";
  A.CopyMessage = true;
  A.CopyMessageTo = "archive@example.net";
  A.MoveToFolderSet = true;
  A.MoveToFolder = "Lists/%%sender_domain%%";
  A.CopyToFolderSet = true;
  A.CopyToFolder = "Seen";
  A.Encrypt = true;
  A.Priority = 3;
  A.Flags = 5;
  // Values away from their defaults, so that the loop over the deliveries proves they were carried
  // into the copies' connections.
  Conn.SpamScore = 420;
  Conn.IsSpam = true;
  Conn.Depth = 2;
  EXPECT_FALSE(Apply(A));

  const auto Deliveries = Fake->Deliveries();
  ASSERT_EQ(Deliveries.size(), 2u);
  EXPECT_EQ(Deliveries[0].Conn.Recipients, "<fwd@example.net>;<ann@example.org>;");
  EXPECT_TRUE(Deliveries[0].NoQueue);
  EXPECT_EQ(Deliveries[1].Conn.Recipients, "<archive@example.net>;");
  // Queued, the copy would meet this filter again and be copied again.
  EXPECT_TRUE(Deliveries[1].NoQueue);
  for (const auto& D : Deliveries) {
    EXPECT_EQ(D.File, Original);
    EXPECT_FALSE(D.DeleteAfter) << "the message in delivery keeps its file";
    EXPECT_EQ(D.Conn.MailFrom, "<ann@example.org>");
    EXPECT_EQ(D.Conn.SpamScore, 420);
    EXPECT_TRUE(D.Conn.IsSpam);
    EXPECT_EQ(D.Conn.Depth, 2);
    EXPECT_EQ(D.Conn.SessionID, "S1");
  }
  EXPECT_EQ(File(), Original);
  // Forwarding adds a separate delivery; it does not redirect this one, so the original recipients
  // stay as they were.
  EXPECT_EQ(Conn.Recipients, "<bob@example.com>;<carol@example.com>");

  const auto Copies = Fake->FolderDeliveries();
  ASSERT_EQ(Copies.size(), 2u);
  EXPECT_EQ(Copies[0].Address, "<bob@example.com>");
  EXPECT_EQ(Copies[1].Address, "<carol@example.com>");
  for (const auto& C : Copies) {
    EXPECT_EQ(C.Folder, "Seen");
    EXPECT_EQ(C.File, Original);
  }
  // The attributes are counted from 0 in the order of the recipient list. Both recipients must
  // carry the same folder and flags, since the filter acts on the whole message.
  for (int32_t I = 0; I < 2; ++I) {
    std::string Folder;
    ASSERT_TRUE(GetRecipientAttribute(Conn, I, raFolder, Folder));
    EXPECT_EQ(Folder, "Lists/example.org");
    int32_t Flags = 0;
    ASSERT_TRUE(GetRecipientAttribute(Conn, I, raFlags, Flags));
    // Priority 3 sits in three bits from bit 2 and Flags 5 in ten bits from bit 6: 1 + 2 + 12 + 32
    // + 320 = 367. Back again, 367 >> 2 is 91, whose low three bits are 3, and 367 >> 6 is 5.
    EXPECT_EQ(Flags, 1 | 2 | (3 << 2) | 0x20 | (5 << 6));
    EXPECT_EQ((Flags >> 2) & 7, 3);
    EXPECT_EQ((Flags >> 6) & 0x3FF, 5);
  }
}

TEST_F(ContentFilterActionTest, RecipientResultsKeepTheirListPlaces) {
  // An empty item of the recipient list keeps its place, as the recipient
  // attributes count them.
  Conn.Recipients = "<bob@example.com>;;<carol@example.com>";
  TContentFilterActions A;
  A.MoveToFolderSet = true;
  A.MoveToFolder = "Held";
  Apply(A);
  std::string Folder;
  EXPECT_TRUE(GetRecipientAttribute(Conn, 0, raFolder, Folder) && Folder == "Held");
  // Place 1 is the empty item. It may have no folder attribute or an empty one, but not "Held"; if
  // empty items were skipped while counting, carol's folder would end up here instead of at place
  // 2.
  EXPECT_FALSE(GetRecipientAttribute(Conn, 1, raFolder, Folder) && !Folder.empty());
  EXPECT_TRUE(GetRecipientAttribute(Conn, 2, raFolder, Folder) && Folder == "Held");
  // The list itself must not be compacted either, or the attribute at place 2 would no longer
  // belong to an address.
  std::string Third;
  GetListItem(Conn.Recipients, 2, Third);
  EXPECT_EQ(Third, "<carol@example.com>");
}

TEST_F(ContentFilterActionTest, FolderValuesFromTheMessageAreChecked) {
  struct TCase {
    const char* Subject;
    bool Accepted;
  };
  // The subject is chosen by whoever sends the message, so a folder built from it may not climb
  // out through "..", start at the root or hold a control character. A plain name passes
  // unchanged.
  const std::vector<TCase> Cases = {{"News", true}, {"../../bob", false}, {"/etc", false}, {"a\tb", false}};
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Subject);
    Message(Case.Subject);
    // The fakes add up their records, so each case needs a new set for the folder deliveries to
    // count from zero.
    FreshFakes();
    TContentFilterActions A;
    A.MoveToFolderSet = true;
    A.MoveToFolder = "%%subject%%";
    A.CopyToFolderSet = true;
    // A fixed prefix does not make the value acceptable: "Copies/../../bob" still climbs above the
    // folder, and "/etc" after the prefix is refused as well.
    A.CopyToFolder = "Copies/%%subject%%";
    Apply(A);
    std::string Folder;
    EXPECT_EQ(GetRecipientAttribute(Conn, 0, raFolder, Folder) && !Folder.empty(), Case.Accepted);
    if (Case.Accepted) {
      EXPECT_EQ(Folder, Case.Subject);
    }
    // Two copies when accepted, one for each of the two recipients; a refused folder yields none.
    EXPECT_EQ(Fake->FolderDeliveries().size(), Case.Accepted ? 2u : 0u);
  }
  EXPECT_TRUE(Logged("Filter move folder refused: ../../bob"));
  EXPECT_TRUE(Logged("Filter copy folder refused: Copies/../../bob"));
}

// No reply goes to a null or empty sender, nor to automatic, bulk or list mail, since answering
// those can start a mail loop. "Auto-Submitted: no" marks a message written by a person and is
// answered.
TEST_F(ContentFilterActionTest, Respond) {
  struct TCase {
    const char* Name;
    std::string Subject, Sender, Extra;
    std::string RespondSubject;
    std::string ReplySubject;  // '' when no reply goes out
  };
  // Percent signs next to each other in a subject are parted by spaces so no variable marker
  // remains. "%%recipient%%" becomes "% %recipient% %" and "50%%%" becomes "50% % %". Without this
  // the reply's own expansion would fill in the variable.
  const std::vector<TCase> Cases = {
      {"plain", "hello", "<ann@example.org>", "", "", "Re: hello"},
      {"already a reply", "RE: hello", "<ann@example.org>", "", "", "RE: hello"},
      {"own subject", "hello", "<ann@example.org>", "", "Out of office", "Out of office"},
      {"CR LF Bcc in the decoded subject", "=?utf-8?q?hi=0D=0ABcc:_eve@example.net?=", "<ann@example.org>", "",
       "", "Re: hi  Bcc: eve@example.net"},
      {"variables in the subject stay text", "%%recipient%% 50%%% off", "<ann@example.org>", "", "",
       "Re: % %recipient% % 50% % % off"},
      {"null sender", "hello", "<>", "", "", ""},
      {"empty sender", "hello", "", "", "", ""},
      {"automatic message", "hello", "<ann@example.org>", "Auto-Submitted: auto-generated\r\n", "", ""},
      {"Auto-Submitted: no", "hello", "<ann@example.org>", "Auto-Submitted: no\r\n", "", "Re: hello"},
      {"bulk", "hello", "<ann@example.org>", "Precedence: bulk\r\n", "", ""},
      {"list", "hello", "<ann@example.org>", "Precedence: list\r\n", "", ""},
      // The address would be expanded on its way out.
      {"variables in the address", "hello", "<%%recipient%%@example.org>", "", "", ""},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Message(Case.Subject, Case.Sender, Case.Extra);
    FreshFakes();
    TContentFilterActions A;
    A.Respond = true;
    A.RespondFrom = "robot@example.com";
    A.RespondSubject = Case.RespondSubject;
    A.RespondMsg = "Thanks for your message.";
    Apply(A);
    const auto Deliveries = Fake->Deliveries();
    if (Case.ReplySubject.empty()) {
      EXPECT_TRUE(Deliveries.empty());
      // Without a delivery there is no reply to read, so the checks below must be skipped.
      continue;
    }
    ASSERT_EQ(Deliveries.size(), 1u);
    EXPECT_EQ(Deliveries[0].Conn.Recipients, "<ann@example.org>;");
    const auto Reply = Headers(Deliveries[0].File);
    EXPECT_EQ(HeaderOf(Reply, "Subject"), Case.ReplySubject);
    // This header tells other automatic responders not to answer the reply; the function under
    // test applies the same rule to incoming mail.
    EXPECT_EQ(HeaderOf(Reply, "Auto-Submitted"), "auto-replied");
    EXPECT_EQ(HeaderOf(Reply, "To"), "ann@example.org");
    EXPECT_EQ(HeaderOf(Reply, "From"), "robot@example.com");
    EXPECT_EQ(HeaderOf(Reply, "Bcc"), "<none>");
    EXPECT_NE(Deliveries[0].File.find("Thanks for your message."), std::string::npos);
    EXPECT_EQ(File(), Original);
  }
}

// A reply or notice template runs includes and programs only when it is a
// file inside the configuration folder; a filter's text, a file elsewhere,
// one reached through ".." or a symbolic link leaving the folder run none.
TEST_F(ContentFilterActionTest, TemplatesRunProgramsOnlyFromConfigurationFiles) {
  const std::string Config = Server->ConfigDir();
  // The programs in the template only touch these files, so their existence is the proof that a
  // program ran. There is one for the %% form and one for the $$ form, because both have to follow
  // the same rule.
  const std::string Mark = Server->TempDir() + "ran";
  const std::string DollarMark = Server->TempDir() + "ran-dollar";
  const std::string Template = "Hello\r\n%%exec /usr/bin/touch " + Mark + "%%\r\n[%%include inc.txt%%]\r\n" +
                               "[%%include /etc/hostname%%]\r\n$$exec /usr/bin/touch " + DollarMark + "$$\r\n";
  test::WriteFileBytes(Config + "inc.txt", "INCLUDED");
  test::WriteFileBytes(Config + "reply.tmpl", Template);
  const std::string Outside = Server->TempFile("outside.tmpl", Template);
  // The folder must exist for "sub/../../temp/outside.tmpl" to resolve to a real file. Otherwise
  // that case would not run programs simply because the file is missing, and would prove nothing.
  fs::create_directories(Config + "sub");
  fs::create_symlink(Outside, Config + "linked.tmpl");
  struct TCase {
    const char* Name;
    std::string Msg;
    bool FromFile;
    bool Runs;
  } Cases[] = {
      {"a template text", Template, false, false},
      {"a file outside the folder", Outside, true, false},
      {"a name leaving the folder through ..", "sub/../../temp/outside.tmpl", true, false},
      {"a link inside the folder to a file outside", "linked.tmpl", true, false},
      {"a file of the folder", "reply.tmpl", true, true},
      {"a file of the folder by its full name", Config + "reply.tmpl", true, true},
  };
  for (const TCase& C : Cases) {
    for (const bool Respond : {true, false}) {
      SCOPED_TRACE(std::string(C.Name) + (Respond ? ", respond" : ", send message"));
      // A mark left by an earlier case would look like a program run by this one.
      fs::remove(Mark);
      fs::remove(DollarMark);
      Message("hello");
      FreshFakes();
      TContentFilterActions A;
      if (Respond) {
        A.Respond = true;
        A.RespondFrom = "robot@example.com";
        A.RespondMsg = C.Msg;
        // With RespondType set, RespondMsg names a template file; without it, it is the template
        // text itself. SendMessageType does the same for SendMsg below.
        A.RespondType = C.FromFile;
      } else {
        A.SendMessage = true;
        A.SendFrom = "filter@example.com";
        A.SendTo = "admin@example.com";
        A.SendSubject = "Filtered";
        A.SendMsg = C.Msg;
        A.SendMessageType = C.FromFile;
      }
      Apply(A);
      const auto Deliveries = Fake->Deliveries();
      ASSERT_EQ(Deliveries.size(), 1u);
      const std::string Sent = Deliveries[0].File;
      EXPECT_EQ(fs::exists(Mark), C.Runs);
      EXPECT_EQ(fs::exists(DollarMark), C.Runs);
      // In the cases that run nothing the markers stay in the sent text as they were written. The
      // message still goes out with its "Hello", so a template elsewhere is read but not acted on.
      EXPECT_EQ(Sent.find("[INCLUDED]") != std::string::npos, C.Runs) << Sent;
      EXPECT_NE(Sent.find("Hello"), std::string::npos) << Sent;
      // A file outside the folder is never included, not even from a template of the folder.
      EXPECT_NE(Sent.find(C.Runs ? "\r\n[]\r\n" : "[%%include /etc/hostname%%]"), std::string::npos) << Sent;
    }
  }
}

TEST_F(ContentFilterActionTest, ReplyGoesToTheFirstAddressOnly) {
  // The sender field holds two addresses here. Only the first may receive the reply, or a sender
  // could have the server write to people of its choosing.
  Message("hello", "<ann@example.org>, <eve@example.net>");
  TContentFilterActions A;
  A.Respond = true;
  A.RespondMsg = "x";
  Apply(A);
  const auto Deliveries = Fake->Deliveries();
  ASSERT_EQ(Deliveries.size(), 1u);
  EXPECT_EQ(Deliveries[0].Conn.Recipients, "<ann@example.org>;");
}

// Runs three actions from one filter to show that they do not hinder one another: a notice to an
// administrator, stripping of attachments and a call to a URL hook.
TEST_F(ContentFilterActionTest, SendMessageAndStripAndExecute) {
  TContentFilterActions A;
  A.SendMessage = true;
  A.SendFrom = "filter@example.com";
  A.SendTo = "admin@example.com";
  A.SendSubject = "Filtered: %%subject%%";
  A.SendMsg = "Held from %%sender%%";
  A.StripAll = true;
  A.Execute = true;
  A.ExternalFilterType = 3;
  A.ExecuteFilter = "http://127.0.0.1:9/hook?s=%%subject%%";
  Apply(A);
  const auto Deliveries = Fake->Deliveries();
  ASSERT_EQ(Deliveries.size(), 1u);
  EXPECT_EQ(Deliveries[0].Conn.Recipients, "<admin@example.com>;");
  // Queued, the new message would meet this filter again and be sent again.
  EXPECT_TRUE(Deliveries[0].NoQueue);
  const auto Notice = Headers(Deliveries[0].File);
  EXPECT_EQ(HeaderOf(Notice, "Subject"), "Filtered: hello");
  // A notice is not a reply to the sender, so unlike the message made by Respond it carries no
  // Auto-Submitted header.
  EXPECT_EQ(HeaderOf(Notice, "Auto-Submitted"), "<none>");
  EXPECT_NE(Deliveries[0].File.find("Held from <ann@example.org>"), std::string::npos);

  const auto Strips = Fake->CleanCalls();
  ASSERT_EQ(Strips.size(), 1u);
  EXPECT_TRUE(Strips[0].All);
  ASSERT_EQ(Strips[0].Items.size(), 1u);
  // The cleaning works on the message's own file, not on a copy, so its source has to be the file
  // the connection names.
  EXPECT_EQ(Strips[0].Items[0].SourceFile, std::string(Conn.FileName));
  // The hook receives the URL as the filter holds it, with %%subject%% still in it; expansion is
  // not done before the call.
  EXPECT_EQ(Fake->URLHookCalls(), std::vector<std::string>{A.ExecuteFilter});
}

TEST_F(ContentFilterActionTest, SpamMarksScoreTarpitAndDelete) {
  Fake->SetSpamClass(2);
  TContentFilterActions A;
  A.MarkSpam = 2;
  A.Score = 250;
  A.TarpitSender = true;
  A.Delete = true;
  Conn.SpamScore = 100;
  Conn.SpamReasons = 0x01;
  EXPECT_FALSE(Apply(A));
  EXPECT_TRUE(Conn.Deleted);
  EXPECT_TRUE(Conn.IsSpam);
  // The filter's 250 is added to the 100 the message already had, and the sum of 350, not the
  // filter's share, is what gets classed.
  EXPECT_EQ(Conn.SpamScore, 350);
  // The filter adds its own bit and keeps those already set: 0x01 | 0x20 = 0x21.
  EXPECT_EQ(Conn.SpamReasons, 0x21);
  EXPECT_EQ(Conn.SpamAction, 2);
  EXPECT_EQ(Fake->ClassifiedScores(), std::vector<int32_t>{350});
  TTarpitObject Entry;
  // The tarpit entry is keyed by the address of the remote host, the value Message puts into
  // RemoteIP.
  ASSERT_TRUE(TarpitFind("192.0.2.9", Entry));
  EXPECT_EQ(Entry.Reason, 'C');

  // A mark without a score keeps the class it asks for; no score, no
  // classing.
  Message("again");
  // With the fake now answering class 0, a SpamAction of 1 can only come from the mark.
  Fake->SetSpamClass(0);
  TContentFilterActions Mark;
  Mark.MarkSpam = 1;
  Apply(Mark);
  EXPECT_EQ(Conn.SpamAction, 1);
  // The fakes were not renewed, so the count still includes the call made for 350; one means that
  // the mark caused none.
  EXPECT_EQ(Fake->ClassifiedScores().size(), 1u);

  // A score past the end of the field stops there instead of wrapping round
  // to a negative one.
  Message("edge");
  TContentFilterActions Edge;
  // The largest value of a signed 32-bit field, to which the message's own score of 1 is added.
  Edge.Score = 2147483647;
  Conn.SpamScore = 1;
  Apply(Edge);
  EXPECT_EQ(Conn.SpamScore, 2147483647);
}

TEST_F(ContentFilterActionTest, OrderResponsesAndStop) {
  TContentFilterActions Continue;
  Continue.ContinueProcessing = true;
  Continue.Score = 1;
  TContentFilterActions Rejects;
  Rejects.Reject = true;
  Rejects.ContinueProcessing = true;
  TContentFilterActions Stops;
  Stops.SMTPResponse = true;
  Stops.SMTPMessage = "  550 5.7.1 Not here  ";
  TContentFilterActions After;
  After.Delete = true;
  TContentFilterItem Inactive = Filter("inactive", After);
  Inactive.Active = false;
  // "inactive" and "not matching" are passed over. "one" adds 1 and goes on, "  two  " rejects and
  // goes on, "three" sets the response and ends the list. "four" is not reached, so its Delete
  // does not happen.
  const TContentFilters List = {Inactive, Filter("one", Continue), Filter("not matching", After, false),
                                Filter("  two  ", Rejects), Filter("three", Stops), Filter("four", After)};
  // The rejection by the second filter still stands, although the filter that ends the list sets
  // only a response text.
  EXPECT_TRUE(Apply(List));
  // The blanks around SMTPMessage are trimmed, and the configured text takes the place of the
  // title as the response.
  EXPECT_EQ(Response, "550 5.7.1 Not here");
  EXPECT_TRUE(UseSMTPMessage);
  EXPECT_FALSE(Conn.Deleted) << "nothing runs after a filter without continue";
  EXPECT_EQ(Conn.SpamScore, 1);

  // Accept undoes an earlier rejection; the title is the response.
  Message("x");
  TContentFilterActions Accepts;
  Accepts.Accept = true;
  // Set beforehand so that Accept has something to clear: it removes the spam mark and class and
  // records the message as bypassed.
  Conn.IsSpam = true;
  Conn.SpamAction = 2;
  EXPECT_FALSE(Apply(TContentFilters{Filter("  two  ", Rejects), Filter(" accepted ", Accepts)}));
  EXPECT_EQ(Response, "accepted");
  // The run before left this at true, so the value here shows that each run resets it when no SMTP
  // message is configured.
  EXPECT_FALSE(UseSMTPMessage);
  EXPECT_FALSE(Conn.IsSpam);
  EXPECT_TRUE(Conn.SpamBypassed);
  EXPECT_EQ(Conn.SpamAction, 0);

  // A later filter's Reject keeps an earlier rejection.
  Message("y");
  TContentFilterActions Plain;
  Plain.ContinueProcessing = true;
  EXPECT_TRUE(Apply(TContentFilters{Filter("r", Rejects), Filter("p", Plain)}));
  // The response is the title of the last filter that ran, even when the rejection came from an
  // earlier one.
  EXPECT_EQ(Response, "p");
}

TEST_F(ContentFilterActionTest, FiltersFromAFileOnBodyAndSubject) {
  // A body condition (answered by the scan) and a subject condition; the
  // first filter lets the list go on.
  const std::string Path = Server->TempDir() + "filters.xml";
  // The script gets the output path on stdin. An action given as a dict becomes a nested element,
  // such as HEADER with a VAL child. STOP is 0 in the first filter so that one message can meet
  // both filters.
  test::RunPython(R"py(
import sys, xml.etree.ElementTree as ET
root = ET.Element('CONTENTFILTER')
def F(title, cond, **actions):
    f = ET.SubElement(root, 'FILTER')
    for k, v in dict(ACTIVE='1', TITLE=title, **actions).items():
        e = ET.SubElement(f, k)
        if isinstance(v, dict):
            for ck, cv in v.items(): ET.SubElement(e, ck).text = cv
        else:
            e.text = v
    c = ET.SubElement(f, 'CONDITION')
    for k, v in cond.items(): ET.SubElement(c, k).text = v
F('lottery', dict(EXPRESSION='0', HEADERTYPE='6', CONTAINTYPE='4', CONTAIN='lottery'), SCORE='300', STOP='0',
  HEADER=dict(VAL='0X-Filter: lottery'))
F('urgent', dict(EXPRESSION='0', HEADERTYPE='2', CONTAINTYPE='4', CONTAIN='urgent'), REJECT='1', STOP='1',
  SMTPRESPONSE='1', SMTPMESSAGE='550 5.7.1 Not today')
ET.ElementTree(root).write(sys.stdin.read(), encoding='utf-8', xml_declaration=True)
)py",
                  Path);
  TContentFilters Filters;
  ASSERT_TRUE(LoadContentFilters(Path, Filters));
  // The list is installed once and ApplyContentFilters is called directly in the loop, because
  // Apply would put another list in its place.
  InstallContentFilters(Filters);
  struct TCase {
    std::string Subject, Body;
    bool Reject;
    int32_t Score;
    std::string Header;  // X-Filter
  };
  // Matching ignores case in both body and subject. The third message meets both filters: the
  // first adds 300 and the header, then the second refuses it.
  const std::vector<TCase> Cases = {
      {"hello", "you won the LOTTERY\r\n", false, 300, "lottery"},
      {"Urgent: call", "plain\r\n", true, 0, "<none>"},
      {"urgent", "lottery\r\n", true, 300, "lottery"},
      {"hello", "plain\r\n", false, 0, "<none>"},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Subject + " / " + Case.Body);
    Conn.FileName = Server->TempFile("f" + std::to_string(++Files) + ".eml",
                                     "From: ann@example.org\r\nSubject: " + Case.Subject + "\r\n\r\n" + Case.Body);
    // The same connection serves every case, so without this reset the scores of 300 would add up.
    Conn.SpamScore = 0;
    Response = "stale";
    EXPECT_EQ(ApplyContentFilters(Conn, Response, UseSMTPMessage, nullptr), Case.Reject);
    EXPECT_EQ(Conn.SpamScore, Case.Score);
    EXPECT_EQ(HeaderOf(Headers(File()), "X-Filter"), Case.Header);
    if (Case.Reject) {
      EXPECT_EQ(Response, "550 5.7.1 Not today");
    }
  }
}

TEST_F(ContentFilterActionTest, HeaderEditsKeepTheFileTheyWereGiven) {
  const std::string First = Conn.FileName;
  // Three edits in one call, with the last argument false to keep the given file. The connection
  // must end up naming a new file with all three applied.
  ModifyMessageHeaders(Conn, "0X-A: 1\r\n0X-B: 2\r\n1X-Spam-Level", false);
  EXPECT_TRUE(fs::exists(First)) << "not deleted without DeleteOldFirst";
  EXPECT_EQ(test::ReadFileBytes(First), Original);
  // Collects what remains in the temporary folder, leaving out the name share file, which is not a
  // message. Only the given file and the final one may be left.
  std::set<std::string> Left;
  for (const auto& E : fs::directory_iterator(Server->TempDir()))
    if (E.path().filename() != kNameShareFileName) Left.insert(E.path().string());
  EXPECT_EQ(Left, (std::set<std::string>{First, std::string(Conn.FileName)})) << "the copies between go";
  EXPECT_EQ(Headers(File()), (std::vector<std::string>{"From: Ann <ann@example.org>",
                                                       "To: bob@example.com, carol@example.com", "Subject: hello",
                                                       "X-Spam-Flag: NO", "X-A: 1", "X-B: 2"}));
}

// A header block the editors refuse (over 2048 lines or 0xFFFF bytes) never
// lets the message go on unedited: the filter refuses it, and says why.
TEST_F(ContentFilterActionTest, AHeaderBlockTooLargeToEditIsRefused) {
  // The cases set off one limit at a time. 2100 lines of 16 bytes are 33,600 bytes, over only in
  // lines; 600 lines of 120 bytes are 72,000, over only in bytes; 1000 lines of 16 bytes pass
  // both.
  struct TCase {
    const char* Name;
    size_t Lines, LineSize;
    bool Refused;
  } Cases[] = {
      {"2,100 filler lines", 2100, 16, true},
      {"a block over 0xFFFF bytes", 600, 120, true},
      {"a block within the limits", 1000, 16, false},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    std::string Filler;
    for (size_t I = 0; I < C.Lines; ++I) {
      std::string Line = "X-Filler-" + std::to_string(I) + ": ";
      // Two bytes are left for the CR LF, so every line is exactly LineSize long and the sums of
      // the cases hold.
      Line.resize(C.LineSize - 2, 'f');
      Filler += Line + "\r\n";
    }
    // The flag to be removed comes after all the filler, so an edit that handled only the first
    // part of the block would leave it behind.
    Message("hello", "<ann@example.org>", Filler + "X-Spam-Flag: YES\r\n");
    FreshFakes();
    TContentFilterActions A;
    A.Header = true;
    A.HeaderValue = "1X-Spam*";
    A.CopyMessage = true;
    A.CopyMessageTo = "archive@example.net";
    A.ContinueProcessing = true;
    // Accept normally undoes an earlier rejection. Placed after the failed edit, it shows that
    // this refusal ends the list even though the first filter asks to continue.
    TContentFilterActions Accept;
    Accept.Accept = true;
    // A successful edit changes Conn.FileName, while the log line names the file that was to be
    // edited.
    const std::string Name = Conn.FileName;
    EXPECT_EQ(Apply(TContentFilters{Filter("strip flags", A), Filter("accept", Accept)}), C.Refused);
    EXPECT_EQ(Fake->Deliveries().size(), C.Refused ? 0u : 1u) << "no copy of an unedited message";
    EXPECT_EQ(Logged("the header block of " + Name + " is too large to edit"), C.Refused);
    const std::string After = File();
    EXPECT_EQ(After.find("X-Spam-Flag: ") != std::string::npos, C.Refused) << "edited only when not refused";
    if (C.Refused) {
      EXPECT_EQ(Response, "strip flags");
      EXPECT_EQ(After, Original) << "nothing changed";
    }
  }
}

TEST_F(ContentFilterActionTest, DatabaseStatementWithQuotedValues) {
  fs::create_directories(Server->Root() + "/Windows/System32");
  fs::copy_file(QZ_DB_STANDIN, Server->Root() + "/Windows/System32/db.dll");
  const std::string Db = Server->TempDir() + "log.db";
  const char* kRows = R"(
import sqlite3, sys
db = sqlite3.connect(sys.stdin.read())
if sys.argv[1:] == ['make']:
    db.execute('CREATE TABLE log (s TEXT)')
    db.commit()
for (s,) in db.execute('SELECT s FROM log ORDER BY rowid'):
    print(s)
)";
  // The same script creates the table when its argument list holds "make". Only a script and its
  // input are passed to Python here, so the argument is added by a line in front.
  test::RunPython("import sys\nsys.argv.append('make')\n" + std::string(kRows), Db);
  TContentFilterActions A;
  A.DB = true;
  A.DBConn = Db;
  A.DBSQL = "INSERT INTO log VALUES ('%%subject%%')";
  // Apart from the first, each subject holds a single quote that would end the SQL literal if put
  // in as it stands: "it's" would break the statement and the third would drop the table. Each
  // must come back as plain text.
  const std::vector<std::string> Subjects = {"hello", "it's", "x'); DROP TABLE log;--", "x' || (SELECT 1) || '"};
  std::string Expected;
  for (const auto& Subject : Subjects) {
    Message(Subject);
    Apply(A);
    Expected += Subject + "\n";
  }
  EXPECT_EQ(test::RunPython(kRows, Db), Expected);
}

TEST_F(ContentFilterActionTest, AppendLines) {
  TContentFilterActions A;
  A.Append = true;
  // The quotes around the name are removed and a relative name is taken from the configuration
  // folder. The variable in it picks one file per sender domain.
  A.AppendFile = "\"logs/%%sender_domain%%.txt\"";
  A.AppendText = "%%subject%% from %%sender%%";
  Apply(A);
  Message("second");
  Apply(A);
  const std::string Log = Server->ConfigDir() + "logs/example.org.txt";
  EXPECT_EQ(test::ReadFileBytes(Log), "hello from <ann@example.org>\r\nsecond from <ann@example.org>\r\n");
  // With rewrite on, the file holds only the newest text; the two lines written before are
  // replaced.
  A.AppendRewrite = true;
  Message("third");
  Apply(A);
  EXPECT_EQ(test::ReadFileBytes(Log), "third from <ann@example.org>\r\n");

  // A subject that names a file elsewhere is refused.
  const std::string Outside = Server->Root() + "/x";
  Message(Outside);
  TContentFilterActions Bad;
  Bad.Append = true;
  Bad.AppendFile = "%%subject%%";
  Bad.AppendText = "owned";
  Apply(Bad);
  EXPECT_FALSE(fs::exists(Outside));
  EXPECT_TRUE(Logged("Filter append file refused: " + Outside));
  Message("../x");
  Apply(Bad);
  EXPECT_FALSE(fs::exists(Server->ServerDir() + "x"));
}

// An append into a counted file under the mail root is one change of the
// mailbox totals: two threads appending to one file (or rewriting it), and
// a rescan that meets an append between its write and its totals, leave
// every size.dat equal to a recount.
class ContentFilterAppendTotalsTest : public ContentFilterActionTest {
 protected:
  // The base goes first because it creates the server whose configuration is changed here.
  void SetUp() override {
    ContentFilterActionTest::SetUp();
    Server->Config()->SizeFileMode = 2;
    Server->Config()->SizeFileMaxAge = 0;
  }
  void TearDown() override {
    // The hook is shared by the whole process and would otherwise run in later tests too.
    FilterAppendHook = nullptr;
    ContentFilterActionTest::TearDown();
  }
  // The mail root afresh, with File holding Old when Old is given, and a
  // size.dat in every folder.
  void FreshMail(const std::string& File, const char* Old) {
    fs::remove_all(Server->MailDir());
    fs::create_directories(fs::path(File).parent_path());
    if (Old != nullptr) test::WriteFileBytes(File, Old);
    int64_t Size = 0, Count = 0;
    // Called for its side effect of writing a size.dat in every folder; the totals it returns are
    // not used. The check after it makes sure that a difference found later comes from the append.
    GetFolderSize(Server->MailDir(), Size, Count, false, true, true, true);
    ASSERT_EQ(test::SizeFilesAgainstRecount(Server->MailDir()), std::vector<std::string>());
  }
  TContentFilterActions AppendTo(const std::string& File, bool Rewrite) const {
    TContentFilterActions A;
    A.Append = true;
    A.AppendFile = File;
    A.AppendText = "%%subject%% from %%sender%%";
    A.AppendRewrite = Rewrite;
    return A;
  }
};

const struct TAppendCase {
  const char* Name;
  const char* File;  // below the mail root
  const char* Old;   // what it holds before; nullptr: missing
  bool Rewrite;
} kAppendCases[] = {
    {"a line added to a mailbox's file", "example.com/bob/filter.imap", "old line\r\n", false},
    {"a new file", "example.com/bob/new.tmp", nullptr, false},
    {"a file rewritten", "example.com/bob/filter.imap", "old line\r\nanother\r\n", true},
};

TEST_F(ContentFilterAppendTotalsTest, TwoThreadsAppendingToOneFileCountEachLineOnce) {
  constexpr int kAppends = 150;
  // Whatever runs between a write and its totals lets the other thread in.
  FilterAppendHook = [](const std::string&) { std::this_thread::yield(); };
  for (const TAppendCase& C : kAppendCases) {
    SCOPED_TRACE(C.Name);
    const std::string File = Server->MailDir() + C.File;
    FreshMail(File, C.Old);
    InstallContentFilters({Filter("append", AppendTo(File, C.Rewrite))});
    // Both connections are made before any thread starts, because Message changes members of the
    // fixture that the threads must not share.
    std::vector<TSMTPConnection> Conns;
    for (int T = 0; T < 2; ++T) {
      Message("thread" + std::to_string(T));
      Conns.push_back(Conn);
    }
    std::vector<std::thread> Threads;
    for (int T = 0; T < 2; ++T)
      Threads.emplace_back([&, T] {
        // Each thread has its own response variables and its own connection; only the installed
        // filter list and the target file are shared.
        TShortString Text;
        bool UseText = false;
        for (int I = 0; I < kAppends; ++I) ApplyContentFilters(Conns[T], Text, UseText, nullptr);
      });
    for (std::thread& T : Threads) T.join();
    // Appending gives 2 * 150 = 300 lines, or 301 where an old line was there first. Fewer would
    // mean that one thread wrote over the other's line. A rewritten file holds just the last text.
    EXPECT_EQ(Lines(test::ReadFileBytes(File)).size(), C.Rewrite ? 1u : 2u * kAppends + (C.Old != nullptr ? 1u : 0u));
    EXPECT_EQ(test::SizeFilesAgainstRecount(Server->MailDir()), std::vector<std::string>());
  }
}

TEST_F(ContentFilterAppendTotalsTest, ARescanThatMeetsAnAppendCountsItOnce) {
  // The hook's lambda captures nothing, so all it needs is kept in statics that are set again for
  // every case.
  static std::unique_ptr<test::TScanBesideUpdate> Scan;
  static std::string Mail, Target;
  static bool Rescan = false;
  Mail = Server->MailDir();
  for (const TAppendCase& C : kAppendCases) {
    for (const bool AllAgain : {true, false}) {
      SCOPED_TRACE(std::string(C.Name) + (AllAgain ? ", rescan, mode 2" : ", stale size files, mode 0"));
      const std::string File = Mail + C.File;
      Server->Config()->SizeFileMode = AllAgain ? 2 : 0;
      FreshMail(File, C.Old);
      // Made after FreshMail, so the size files carry the real time and are a day old (86,400
      // seconds) by this clock. That is what makes them stale in the mode 0 cases.
      test::FakeClock Later{platform::UnixToFileTime(::time(nullptr) + 86400, 0)};
      Rescan = AllAgain;
      // The folder of the file with its trailing slash: for "example.com/bob/filter.imap" it ends
      // in "example.com/bob/".
      Target = File.substr(0, File.rfind('/') + 1);
      // The scan starts once the line is written, before its totals.
      FilterAppendHook = [](const std::string&) {
        Scan = std::make_unique<test::TScanBesideUpdate>(Mail, Target, Rescan);
        Scan->Meet();
      };
      EXPECT_FALSE(Apply(AppendTo(File, C.Rewrite)));
      // Cleared before the checks, so that nothing after the append can start a second scan.
      FilterAppendHook = nullptr;
      // Scan is emptied at the end of every round, so a value here proves that the hook ran in
      // this one. The scan must then finish before the size files are compared, as it may still be
      // writing them.
      ASSERT_NE(Scan, nullptr);
      Scan->Finish();
      Scan.reset();
      EXPECT_EQ(test::SizeFilesAgainstRecount(Mail), std::vector<std::string>());
    }
  }
}

TEST_F(ContentFilterActionTest, FixLinesAndBodyTags) {
  // Every line ends in a bare LF. The expected file has CR LF throughout, with the footer added
  // after the last body line.
  Conn.FileName = Server->TempFile("lf.eml", "Subject: lf\nFrom: a@example.org\n\nline\n");
  // The path climbs from the temporary folder into the configuration folder, where the relative
  // FooterFile is looked up.
  Server->TempFile("../config/footer.txt", "-- filtered --\r\n");
  TContentFilterActions A;
  A.FixRFC822 = true;
  A.HeaderFooter = true;
  A.FooterFile = "footer.txt";
  Apply(A);
  EXPECT_EQ(File(), "Subject: lf\r\nFrom: a@example.org\r\n\r\nline\r\n-- filtered --\r\n");
}

// ---- extraction ----

class ContentFilterExtractTest : public ContentFilterActionTest {
 protected:
  // An archive made by Python's zipfile: Script gets the path as z.
  std::string Zip(const std::string& Script) {
    const std::string Path = Server->TempDir() + "made" + std::to_string(++Archives) + ".zip";
    test::RunPython("import sys, zipfile\nz = zipfile.ZipFile(sys.stdin.read(), 'w', zipfile.ZIP_DEFLATED, compresslevel=1)\n" +
                        Script + "\nz.close()\n",
                    Path);
    return test::ReadFileBytes(Path);
  }
  // With ExtractPackage at 1 archives are unpacked and existing files are not overwritten; with 2
  // it is the other way round. The target depends on the sender's domain, so a test can get a new
  // folder by changing the sender.
  TContentFilterActions Extracting() {
    TContentFilterActions A;
    A.Extract = true;
    A.ExtractTo = "out/%%sender_domain%%";
    A.ExtractPackage = 1;
    return A;
  }
  // Lists files and folders alike, relative to Folder and with forward slashes. A missing folder
  // gives an empty set, so a test cannot tell it from an empty one.
  std::set<std::string> Tree(const std::string& Folder) {
    std::set<std::string> Names;
    if (!fs::exists(Folder)) return Names;
    for (const auto& E : fs::recursive_directory_iterator(Folder))
      Names.insert(fs::relative(E.path(), Folder).generic_string());
    return Names;
  }
  int Archives = 0;
};

TEST_F(ContentFilterExtractTest, AttachmentsSavedAndArchivesUnpacked) {
  Fake->SetCollectedFiles({{"report.pdf", "%PDF"},
                           {"pack.zip", Zip("z.writestr('a.txt', 'alpha')\nz.writestr('sub/b.txt', 'beta')")}});
  Apply(Extracting());
  const std::string Out = Server->ConfigDir() + "out/example.org/";
  // The archive is gone once it is unpacked, while the ordinary attachment stays. "sub" is listed
  // by itself because folders count as names too.
  EXPECT_EQ(Tree(Out), (std::set<std::string>{"report.pdf", "a.txt", "sub", "sub/b.txt"}));
  EXPECT_EQ(test::ReadFileBytes(Out + "sub/b.txt"), "beta");
  const auto Calls = Fake->CollectCalls();
  ASSERT_EQ(Calls.size(), 1u);
  EXPECT_EQ(Calls[0].Folder, Out);
  EXPECT_EQ(Calls[0].FileName, std::string(Conn.FileName));
  EXPECT_FALSE(Calls[0].Overwrite);
  EXPECT_FALSE(Calls[0].NamesOnly);

  // Without the unpack flag the archive stays as it is.
  Message("again", "<ann@example.net>");
  TContentFilterActions Keep = Extracting();
  Keep.ExtractPackage = 2;
  Apply(Keep);
  EXPECT_EQ(Tree(Server->ConfigDir() + "out/example.net/"), (std::set<std::string>{"report.pdf", "pack.zip"}));
  EXPECT_TRUE(Fake->CollectCalls().back().Overwrite);
}

TEST_F(ContentFilterExtractTest, HostileArchivesLeaveNothing) {
  struct TCase {
    const char* Name;
    std::string Script;
    int Copies;        // attachments carrying the archive
    int64_t MaxBytes;  // the byte limit of the case
  };
  // The third case needs a total across attachments: one archive of 614,400 bytes fits into
  // 1,048,576, but two make 1,228,800. Neither is unpacked, so the sizes are added up before the
  // first file is written.
  const std::vector<TCase> Cases = {
      {"2000 entries", "for i in range(2000): z.writestr('f%d.txt' % i, 'x', zipfile.ZIP_STORED)", 1, 100 << 20},
      {"1 GiB of zeros",
       "with z.open('zeros.bin', 'w') as f:\n"
       "    block = bytes(1 << 20)\n"
       "    for _ in range(1024): f.write(block)",
       1, 100 << 20},
      {"two archives together past the limit", "z.writestr('big.bin', bytes(600 << 10))", 2, 1 << 20},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    // The index of the case gives each one its own domain and so its own folder. It is worked out
    // from the element's address, which requires the loop to go by reference.
    const std::string Domain = "d" + std::to_string(&Case - Cases.data()) + ".example";
    Message("x", "<ann@" + Domain + ">");
    Server->Config()->FilterExtractMaxBytes = Case.MaxBytes;
    const std::string Bytes = Zip(Case.Script);
    std::vector<std::pair<std::string, std::string>> Files;
    // Only the archives themselves may be left in the folder, as they were attached.
    std::set<std::string> Expected;
    for (int I = 0; I < Case.Copies; ++I) {
      Files.push_back({"a" + std::to_string(I) + ".zip", Bytes});
      Expected.insert(Files.back().first);
    }
    Fake->SetCollectedFiles(Files);
    Apply(Extracting());
    EXPECT_EQ(Tree(Server->ConfigDir() + "out/" + Domain + "/"), Expected);
  }
  EXPECT_TRUE(Logged("over the limits; nothing unpacked"));

  // Names that leave the folder stop the archive there.
  Message("x", "<ann@evil.example>");
  // Entries are written in order: ok.txt arrives, "../evil" ends the unpacking, and later.txt is
  // not reached. The archive is kept because it was not unpacked to the end.
  Fake->SetCollectedFiles({{"e.zip", Zip("z.writestr('ok.txt', 'ok')\nz.writestr('../evil', 'x')\n"
                                         "z.writestr('later.txt', 'x')")}});
  Apply(Extracting());
  EXPECT_EQ(Tree(Server->ConfigDir() + "out/evil.example/"), (std::set<std::string>{"ok.txt", "e.zip"}));
  EXPECT_FALSE(fs::exists(Server->ConfigDir() + "out/evil"));
}

TEST_F(ContentFilterExtractTest, LimitsAreSettings) {
  Server->Config()->FilterExtractMaxEntries = 2;
  // Three entries of one byte each. A limit of 2 entries refuses them, then 3 entries with 2
  // bytes, and 3 with 3 passes, so a limit may be reached but not passed.
  Fake->SetCollectedFiles({{"three.zip", Zip("for n in 'abc': z.writestr(n, n)")}});
  Apply(Extracting());
  EXPECT_EQ(Tree(Server->ConfigDir() + "out/example.org/"), (std::set<std::string>{"three.zip"}));
  Server->Config()->FilterExtractMaxEntries = 3;
  Server->Config()->FilterExtractMaxBytes = 2;
  Apply(Extracting());
  EXPECT_EQ(Tree(Server->ConfigDir() + "out/example.org/"), (std::set<std::string>{"three.zip"}));
  Server->Config()->FilterExtractMaxBytes = 3;
  Apply(Extracting());
  EXPECT_EQ(Tree(Server->ConfigDir() + "out/example.org/"), (std::set<std::string>{"a", "b", "c"}));
}

TEST_F(ContentFilterExtractTest, ILDSArchivesCountEntryByEntry) {
  const std::string Source = Server->TempDir() + "src/";
  // Three files of 5 bytes make 15 in all, so in the cases below 14 bytes is one too few and 15 is
  // just enough.
  for (const char* Name : {"a.txt", "b.txt", "c.txt"}) Server->TempFile(std::string("src/") + Name, "12345");
  const std::string Archive = Server->TempDir() + "pack.idp";
  ASSERT_TRUE(AddToArchive(Archive, Source, false, "", "", false, 0, 0, false, "", true, ArchiveLevelDefault, false,
                           nullptr, 0, true));
  Fake->SetCollectedFiles({{"pack.idp", test::ReadFileBytes(Archive)}});
  struct TCase {
    int32_t MaxEntries;
    int64_t MaxBytes;
    std::set<std::string> Left;
  };
  const std::vector<TCase> Cases = {
      {2, 100, {"pack.idp"}},
      {3, 14, {"pack.idp"}},
      {3, 15, {"a.txt", "b.txt", "c.txt"}},
  };
  for (const auto& Case : Cases) {
    // Puts both limits into one number for the trace: 2100, 3014 and 3015.
    SCOPED_TRACE(Case.MaxEntries * 1000 + Case.MaxBytes);
    Server->Config()->FilterExtractMaxEntries = Case.MaxEntries;
    Server->Config()->FilterExtractMaxBytes = Case.MaxBytes;
    Apply(Extracting());
    EXPECT_EQ(Tree(Server->ConfigDir() + "out/example.org/"), Case.Left);
  }
}

TEST_F(ContentFilterExtractTest, FoldersFromTheMessageAreChecked) {
  Fake->SetCollectedFiles({{"a.txt", "a"}});
  // The domain is four dots, of which two remain, so the target becomes "out/..". That is the
  // configuration folder itself, where a.txt would otherwise have been written.
  Message("x", "<ann@....>");  // two trailing dots go as the address is read
  Apply(Extracting());
  // The folder is checked before the attachments are collected, so a refusal leaves no call at
  // all.
  EXPECT_TRUE(Fake->CollectCalls().empty());
  EXPECT_TRUE(Logged("Filter extraction folder refused: out/.."));
  EXPECT_FALSE(fs::exists(Server->ConfigDir() + "a.txt"));
}

}  // namespace
}  // namespace qz
