// The account dialog as a user works it against the loopback server: every
// page edited and confirmed and gwo.cfg read back with Python's
// configparser; Cancel; friends and their rights; shared mailboxes and
// public folders (an owner with capitals subscribed once); the share and
// logon modes enabling their controls; a server that refuses the friends
// list; the proxy (through tinyproxy, ports out of range); a password
// change; backup and restore; duplicate removal in the Outlook stand-in;
// and many shows of one dialog.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>

#include "DialogTestSupport.h"
#include "addin/CalendarAccountFormUnit.h"
#include "addin/ChangePassFormUnit.h"
#include "addin/ProxySettingsFormUnit.h"
#include "base/MimeUnit.h"
#include "platform/forms/FormFactory.h"
#include "platform/outlook/OutlookApplication.h"
#include "platform/outlook/OutlookModel.h"
#include "platform/outlook/SafeItems.h"
#include "platform/win/CodePage.h"
#include "support/TinyProxy.h"
#include "sync/FolderMapUnit.h"
#include "sync/SyncControlUnit.h"
#include "sync/SyncHooksUnit.h"

namespace qz {
namespace {

using platform::TModalAction;
using platform::TModalAnswer;
using platform::TUserStep;
using Steps = std::vector<TUserStep>;
using platform::Utf8ToWide;
using platform::WideToUtf8;

// The login's look for new public folders (and its question) stays away.
constexpr double kNoGlobalCheck = 1e7;

class AccountDialogTest : public test::DialogFixture {
 protected:
  void SetUp() override {
    DialogFixture::SetUp();
    StartServer();
    Owner = std::make_unique<platform::TForm>(nullptr);
    // The three forms are created without keeping an owning pointer: Owner frees them. Form is
    // only a borrowed pointer and is dead once TearDown has reset Owner.
    new TProxySettingsForm(Owner.get());
    new TChangePassForm(Owner.get());
    Form = new TCalendarAccountForm(Owner.get());
    A = &AddAccount("a@x.org", "pw");
    A->Title = "Anna";
    A->DoEvents = A->Contacts = A->DoNotes = A->DoTasks = A->DoJournal = true;
    A->SynchroToServer = A->SynchroFromServer = true;
    A->GroupReports = 1;
    A->GroupShareMode = "P";
    A->LastGlobalCheck = kNoGlobalCheck;
    Form->Account = A;
    SetShareMode("P");
  }
  void TearDown() override {
    // The forms go while the base fixture is still set up; its own teardown comes after them.
    Owner.reset();
    DialogFixture::TearDown();
  }
  // Shows the dialog; the user plays Steps, then Action.
  int Show(Steps steps, TModalAction action = TModalAction::Ok,
           std::vector<std::pair<std::string, std::u16string>> edits = {}) {
    // The answer must be queued before ShowModal, which takes it by the form's name. The edits put
    // a text into a control as if pasted, while the steps act like a user at the keyboard and
    // mouse.
    Driver.Queue("CalendarAccountForm", TModalAnswer(std::move(edits), action, "", std::move(steps)));
    return Form->ShowModal();
  }
  // The control's text at the last showing.
  std::u16string Shown(const std::string& control) const {
    auto shows = Driver.Shows();
    for (const auto& s : shows)
      if (s.FormName == "CalendarAccountForm")
        for (const auto& c : s.Controls)
          if (c.Name == control) return c.Text;
    // A control that was not recorded gives this marker, so it cannot be mistaken for one with an
    // empty text.
    return u"<none>";
  }
  // The rows of a list as "caption|sub-item|image".
  static std::vector<std::string> Rows(const TExtListViewManagement& list) {
    std::vector<std::string> rows;
    for (int i = 0; i < list.ItemCount(); ++i) {
      const platform::TListItem* item = list.Items(i);
      std::string row = platform::WideToUtf8(item->GetCaption());
      for (const auto& s : item->SubItems()) row += "|" + platform::WideToUtf8(s);
      rows.push_back(row + "|" + std::to_string(item->GetImageIndex()));
    }
    return rows;
  }
  // Every key of gwo.cfg as "section/key", read by configparser.
  std::map<std::string, std::string> Cfg() const { return test::ConfigParserKeys(test::ReadFileBytes(CfgPath())); }
  std::vector<gwserver::GWGroupUser> ServerFriends() {
    // The lambda returns the list by value, so the test holds a copy that later changes on the
    // server do not touch.
    return Store([](gwserver::GWStore& s) { return s.FindGroup("G1")->Users; });
  }
  void AddPublicFolder(const std::string& id, const std::string& owner, const std::string& title) {
    Store([&](gwserver::GWStore& s) {
      auto& g = s.AddGroup(id, owner);
      g.Public = true;
      g.Title = title;
      return 0;
    });
  }
  // The sharing options of a@x.org's group, which the show's login reads:
  // daily reports on, reminder e-mails off.
  void SetShareMode(const std::string& mode) {
    Store([&](gwserver::GWStore& s) {
      auto* g = s.FindGroup("G1");
      g->ShareMode = mode;
      g->DailyEvents = "1";
      // This flag is the reverse of the account's GroupReminders: with "1" here reminders are off,
      // and one click on SendReminders saves GroupReminders as 1.
      g->RemindersDisabled = "1";
      return 0;
    });
  }
  void SetServerFriends(std::vector<gwserver::GWGroupUser> users) {
    // The comma makes the lambda return 0 instead of a copy of the assigned list.
    Store([&](gwserver::GWStore& s) { return s.FindGroup("G1")->Users = users, 0; });
  }

  std::unique_ptr<platform::TForm> Owner;
  TCalendarAccountForm* Form = nullptr;
  TUserSetting* A = nullptr;
};

// Numbers and lines are in different orders: 2 is "Owner", the last line, and 3 is "Read, Write",
// the second. 129 and 130 read like 1 and 2, while the unknown numbers 5 and -1 fall back to
// "Read".
TEST(AccountDialogLists, RightsNumbersMapToTheirLines) {
  const struct {
    int32_t rights;
    const char16_t* line;
  } cases[] = {{0, u"Read"},
               {1, u"Read, Write, Modify, Delete"},
               {2, u"Owner"},
               {3, u"Read, Write"},
               {4, u"Read, Write, Modify"},
               {129, u"Read, Write, Modify, Delete"},
               {5, u"Read"},
               {-1, u"Read"},
               {130, u"Owner"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rights);
    EXPECT_EQ(FriendsRightsItems[RightsIndexOf(c.rights)], std::u16string(c.line));
    // and back: the line's number reads as that line again
    const int32_t line = RightsIndexOf(c.rights);
    // The round trip holds for the line, not for the number: 129 gives the line "Read, Write,
    // Modify, Delete", whose own number is 1, and 1 gives the same line again.
    EXPECT_EQ(RightsIndexOf(FriendsRightsNumbers[line]), line);
  }
}

// ---- every page ----------------------------------------------------------------------------------
TEST_F(AccountDialogTest, EveryPageEditedAndConfirmedReachesGwoCfg) {
  SetServerFriends({{"f1@x.org", "3"}});
  // The title is split after the escape because a hexadecimal escape takes in all hex digits that
  // follow, and the "ff" of the word would become part of it. The "d" of the next title is split
  // off for the same reason.
  AddPublicFolder("P1", "pub@x.org",
                  "\xD6"
                  "ffentlich & Co ~1");
  // SharedAccounts and SharedAccountsInfo run side by side: the first entry of one belongs to the
  // first entry of the other, and each entry ends with ";". An info entry is the encoded title,
  // "|" and the group's id.
  A->SharedAccounts = "s1@x.org;";
  A->SharedAccountsInfo = URLEncodeText(
                              "Team ~ S\xFC"
                              "d") +
                          "|G9;";

  const int result = Show({
      TUserStep::TypeText("TitleEdit", u"  Anna Berg "),
      TUserStep::ClickOn("SSLBox"),
      TUserStep::SelectIndex("LogonMode", 1),
      TUserStep::SelectIndex("PageControl", 1),
      TUserStep::TypeText("SharedEmail", u"Neu@X.org"),
      TUserStep::ClickOn("AddButton"),
      TUserStep::SelectIndex("GlobalList", 0),
      TUserStep::ClickOn("AddGlobal"),
      TUserStep::SelectIndex("PageControl", 2),
      TUserStep::SelectIndex("ShareMode", 1),
      TUserStep::ClickOn("SendReport"),
      TUserStep::ClickOn("SendReminders"),
      TUserStep::TypeText("FriendEdit", u"f2@x.org"),
      TUserStep::SelectIndex("FriendsRights", 4),
      TUserStep::ClickOn("AddFriend"),
      TUserStep::SelectIndex("PageControl", 3),
      TUserStep::TickItem("SynchronizeObjects", 2),
      TUserStep::TickItem("SynchroDirection", 0),
  });
  ASSERT_EQ(result, platform::mrOk);
  EXPECT_EQ(Driver.ScriptErrors(), 0) << ::testing::PrintToString(Driver.Failures());

  // As the dialog showed the account.
  EXPECT_EQ(Shown("TitleEdit"), u"Anna");
  EXPECT_EQ(Shown("PassEdit"), u"pw");
  EXPECT_EQ(Shown("LogonMode"), u"SASL");
  EXPECT_EQ(Shown("ShareMode"), u"My account is not shared with anybody");
  EXPECT_EQ(Shown("FriendsRights"), u"Read");
  EXPECT_EQ(Driver.Shows().back().ActiveControl, "TitleEdit");
  // This keeps the mailboxes as they were when the dialog opened, even though OK has since put two
  // more into the account.
  EXPECT_EQ(Form->OldSharedAccounts, "s1@x.org;");
  EXPECT_TRUE(A->GroupChanged);
  EXPECT_EQ(Rows(*Form->SharedList), (std::vector<std::string>{"s1@x.org|Team ~ S\xC3\xBC"
                                                               "d|2",
                                                               "Neu@X.org||2"}));
  // The byte D6 given to the server arrives as the UTF-8 pair C3 96, and the image 2 shows that
  // the folder has been subscribed.
  EXPECT_EQ(Rows(*Form->GlobalList), (std::vector<std::string>{"pub@x.org|\xC3\x96"
                                                               "ffentlich & Co ~1|2"}));
  EXPECT_EQ(Rows(*Form->FriendList), (std::vector<std::string>{"f1@x.org|Read, Write|0", "f2@x.org|Owner|0"}));

  // Cfg() reads the file and not the account in memory, so the settings have to be written first.
  ASSERT_TRUE(SaveSettings(false));
  auto cfg = Cfg();
  // The blanks typed around the name are trimmed.
  EXPECT_EQ(cfg["a@x.org/Title"], "Anna Berg");
  EXPECT_EQ(cfg["a@x.org/SSL"], "1");
  EXPECT_EQ(cfg["a@x.org/PlainText"], "1");
  EXPECT_EQ(cfg["a@x.org/GroupShareMode"], "F");
  // Reports were on and reminders off at the show, so a single click on each box turns the values
  // round: 0 here and 1 on the next line.
  EXPECT_EQ(cfg["a@x.org/GroupReports"], "0");
  EXPECT_EQ(cfg["a@x.org/GroupReminders"], "1");
  EXPECT_EQ(cfg["a@x.org/Friends"], "f1@x.org|3;f2@x.org|2;");
  // The mailboxes of the shared list come first and the subscribed public folders after them. The
  // info entries checked at the end follow the same order.
  EXPECT_EQ(cfg["a@x.org/SharedAccounts"], "s1@x.org;neu@x.org;pub@x.org;");
  EXPECT_EQ(cfg["a@x.org/DoNotes"], "0");
  EXPECT_EQ(cfg["a@x.org/DoEvents"], "1");
  EXPECT_EQ(cfg["a@x.org/SynchroToServer"], "0");
  EXPECT_EQ(cfg["a@x.org/SynchroFromServer"], "1");
  // The titles as Python quotes their code-page bytes (it keeps "~", we do not).
  const std::string expected = test::RunPython(
      "import urllib.parse\n"
      "e = [('Team ~ S\\u00fcd', 'G9'), ('', ''), ('\\u00d6ffentlich & Co ~1', 'P1')]\n"
      "print(''.join(urllib.parse.quote(t.encode('cp1252'), safe='/').replace('~', '%7E') + '|' + g + ';'"
      " for t, g in e), end='')\n");
  EXPECT_EQ(cfg["a@x.org/SharedAccountsInfo"], expected);
}

TEST_F(AccountDialogTest, CancelAndEscapeKeepTheAccountButTheServersLists) {
  // This stored friend is not on the server, so its disappearance proves that the list was read
  // from there. The reading happens as the dialog opens, so Cancel does not bring the old friend
  // back.
  A->Friends = "old@x.org|1;";
  A->SharedAccounts = "s1@x.org;";
  SetServerFriends({{"f1@x.org", "4"}});
  AddPublicFolder("P1", "pub@x.org", "Pub");
  for (TModalAction action : {TModalAction::Cancel, TModalAction::Escape}) {
    SCOPED_TRACE(static_cast<int>(action));
    // Reset for each round, so that the second way of closing starts from the same state as the
    // first.
    A->GroupChanged = false;
    // Changes arrive both by steps and by direct edits, among them a new e-mail address and share
    // mode. None of them may reach the account, whose fields are written at OK.
    const int result = Show({TUserStep::ClickOn("SSLBox"), TUserStep::SelectIndex("PageControl", 2),
                             TUserStep::SelectIndex("ShareMode", 2), TUserStep::TypeText("FriendEdit", u"x@x.org")},
                            action, {{"TitleEdit", u"Other"}, {"EmailEdit", u"z@x.org"}});
    EXPECT_EQ(result, platform::mrCancel);
    EXPECT_EQ(A->Title, "Anna");
    EXPECT_EQ(A->Email, "a@x.org");
    EXPECT_EQ(A->SSL, 0);
    EXPECT_EQ(A->GroupShareMode, "P");
    EXPECT_EQ(A->SharedAccounts, "s1@x.org;");
    EXPECT_EQ(A->Friends, "f1@x.org|4;") << "the show reads the server's friends";
    // An entry of GlobalGroups is owner, title and group id, again closed by ";".
    EXPECT_EQ(A->GlobalGroups, "pub@x.org|Pub|P1;");
  }
  EXPECT_EQ(Driver.ScriptErrors(), 0);
  // Showing alone never counts as a change of the sharing settings.
  A->GroupChanged = true;
  Driver.QueueCancel("CalendarAccountForm");
  Form->ShowModal();
  EXPECT_FALSE(A->GroupChanged);
}

// ---- friends -------------------------------------------------------------------------------------
TEST_F(AccountDialogTest, FriendsKeepTheirRightsNumbers) {
  // The three friends cover an empty rights value, a number above the usual ones, and a plain one.
  // Each should come back from OK unchanged unless the user touches that friend.
  SetServerFriends({{"x@x.org", ""}, {"y@x.org", "129"}, {"z@x.org", "4"}});
  SetShareMode("F");
  const int result = Show({
      TUserStep::SelectIndex("PageControl", 2),
      // re-adding z@x.org changes its rights, "Z@x.org" is another friend
      TUserStep::TypeText("FriendEdit", u"z@x.org"),
      TUserStep::SelectIndex("FriendsRights", 1),
      TUserStep::ClickOn("AddFriend"),
      TUserStep::TypeText("FriendEdit", u"Z@x.org"),
      TUserStep::ClickOn("AddFriend"),
      // a double click puts a friend into the edit with its rights
      TUserStep::DoubleClick("FriendList", 1),
  });
  ASSERT_EQ(result, platform::mrOk);
  EXPECT_EQ(Driver.ScriptErrors(), 0);
  EXPECT_EQ(Rows(*Form->FriendList),
            (std::vector<std::string>{"x@x.org|Read|0", "y@x.org|Read, Write, Modify, Delete|0",
                                      "z@x.org|Read, Write|0", "Z@x.org|Read, Write|0"}));
  // The edit held y@x.org at OK: re-added with the number of its line.
  EXPECT_EQ(A->Friends, "x@x.org|;y@x.org|1;z@x.org|3;Z@x.org|3;");
  // OK adds the friend still standing in the edit and then empties it.
  EXPECT_EQ(Form->FriendEdit->GetText(), u"");
}

TEST_F(AccountDialogTest, TypedAddressesWithoutAddAreAddedAtOk) {
  // With the mode "P" from SetUp the friend controls are disabled, so the server is given a mode
  // that opens them.
  SetShareMode("A");
  Show({TUserStep::SelectIndex("PageControl", 1), TUserStep::TypeText("SharedEmail", u"Typed@X.org"),
        TUserStep::SelectIndex("PageControl", 2), TUserStep::TypeText("FriendEdit", u"f@x.org")});
  EXPECT_EQ(Driver.ScriptErrors(), 0);
  EXPECT_EQ(A->SharedAccounts, "typed@x.org;");
  // A mailbox typed by hand still gets an empty info entry, which keeps the two lists in step.
  EXPECT_EQ(A->SharedAccountsInfo, "|;");
  EXPECT_EQ(A->Friends, "f@x.org|0;");
  // The account started with "P". The new mode came from the server with the login at the show.
  EXPECT_EQ(A->GroupShareMode, "A");
}

TEST_F(AccountDialogTest, ShareAndLogonModesEnableTheirControls) {
  A->Invisible = true;
  // This logon mode switches off the password edit and its button. The friend controls are off for
  // another reason, the mode "P" from SetUp.
  A->PlainText = 2;
  Show({TUserStep::SelectIndex("PageControl", 2)}, TModalAction::Cancel);
  EXPECT_FALSE(Form->PassEdit->GetEnabled());
  EXPECT_FALSE(Form->ChangePassButton->GetEnabled());
  // The controls are of different classes; the explicit element type lets them share one loop.
  for (platform::TControl* c : std::initializer_list<platform::TControl*>{
           Form->FriendList, Form->FriendEdit, Form->FriendsRights, Form->AddFriend, Form->RemoveFriend})
    EXPECT_FALSE(c->GetEnabled()) << c->GetName();

  Driver.Clear();
  // Each mode is changed before the controls it opens are used: the share mode before a friend is
  // typed, the logon mode before the click into the password.
  Show({TUserStep::SelectIndex("PageControl", 2), TUserStep::SelectIndex("ShareMode", 1),
        TUserStep::TypeText("FriendEdit", u"f@x.org"), TUserStep::SelectIndex("PageControl", 0),
        TUserStep::SelectIndex("LogonMode", 0), TUserStep::ClickOn("PassEdit")});
  EXPECT_EQ(Driver.ScriptErrors(), 0);
  EXPECT_TRUE(Form->AddFriend->GetEnabled());
  EXPECT_TRUE(Form->ChangePassButton->GetEnabled());
  EXPECT_EQ(A->Pass, "pw");
  EXPECT_EQ(A->PlainText, 0);
  // No rights were picked, so the friend gets the first line, "Read", with the number 0.
  EXPECT_EQ(A->Friends, "f@x.org|0;");
  EXPECT_FALSE(A->Invisible) << "OK always clears Invisible";

  // A logon mode the list does not know stays as it was.
  A->PlainText = 7;
  // The value 7 has no line in the list. Confirming without touching the list must not replace it
  // with some default, and the password edit stays usable.
  Driver.QueueOk("CalendarAccountForm");
  Form->ShowModal();
  EXPECT_EQ(A->PlainText, 7);
  EXPECT_TRUE(Form->PassEdit->GetEnabled());
}

// ---- shared mailboxes and public folders ---------------------------------------------------------
TEST_F(AccountDialogTest, SharedMailboxAddedAndRemovedAfterAYes) {
  A->SharedAccounts = "s1@x.org;s2@x.org;";
  A->SharedAccountsInfo = "One|G5;Two|G6;";
  // The answers are used in the order queued: No goes to the Remove button, Yes to the Delete key.
  Boxes.Queue(platform::IDNO);
  Boxes.Queue(platform::IDYES);
  Show({TUserStep::SelectIndex("PageControl", 1), TUserStep::TypeText("SharedEmail", u"n@x.org"),
        TUserStep::ClickOn("AddButton"), TUserStep::SelectIndex("SharedList", 1), TUserStep::ClickOn("RemoveButton"),
        TUserStep::Press("SharedList", platform::VK_DELETE)});
  EXPECT_EQ(Driver.ScriptErrors(), 0);
  // The added row sorts first: n@x.org, s1@x.org, s2@x.org.
  auto boxes = Boxes.Calls();
  ASSERT_EQ(boxes.size(), 2u);
  for (const auto& b : boxes) {
    EXPECT_EQ(b.Text, u"Are you sure to continue?");
    EXPECT_EQ(b.Caption, u"Question");
    EXPECT_EQ(b.Style, platform::MB_YESNOCANCEL | platform::MB_ICONQUESTION | platform::MB_TASKMODAL);
    EXPECT_EQ(b.Owner, Form->Handle());
  }
  EXPECT_EQ(A->SharedAccounts, "s2@x.org;n@x.org;");
  EXPECT_EQ(A->SharedAccountsInfo, "Two|G6;|;");
  EXPECT_EQ(Form->OldSharedAccounts, "s1@x.org;s2@x.org;");
}

TEST_F(AccountDialogTest, PublicFoldersAreSubscribedOnceWhateverTheOwnersCase) {
  // The server writes the owner with capitals while the account holds it in lower case. If the two
  // were compared letter by letter, the folder would look unsubscribed and could be added twice.
  AddPublicFolder("P1", "Sales@Example.ORG", "Sales");
  AddPublicFolder("P2", "hr@x.org", "HR");
  A->SharedAccounts = "sales@example.org;";
  A->SharedAccountsInfo = "Sales|P1;";
  Show({TUserStep::SelectIndex("PageControl", 1), TUserStep::SelectIndex("GlobalList", 0)}, TModalAction::Cancel);
  EXPECT_TRUE(Rows(*Form->SharedList).empty()) << "a subscribed public folder is no shared mailbox";
  EXPECT_EQ(Rows(*Form->GlobalList), (std::vector<std::string>{"Sales@Example.ORG|Sales|2", "hr@x.org|HR|-1"}));
  // The selected folder is already subscribed, so only the way out is open.
  EXPECT_FALSE(Form->AddGlobal->GetEnabled());
  EXPECT_TRUE(Form->RemoveGlobal->GetEnabled());

  // Subscribe is closed for it; a double click toggles it off and on, and HR is subscribed.
  Driver.Clear();
  // The two double clicks on the first folder cancel each other out, and the second folder is
  // subscribed with the button. Selecting the first folder again leaves the dialog on a subscribed
  // row.
  Show({TUserStep::SelectIndex("PageControl", 1), TUserStep::SelectIndex("GlobalList", 0),
        TUserStep::DoubleClick("GlobalList", 0), TUserStep::DoubleClick("GlobalList", 0),
        TUserStep::SelectIndex("GlobalList", 1), TUserStep::ClickOn("AddGlobal"),
        TUserStep::SelectIndex("GlobalList", 0)});
  EXPECT_EQ(Driver.ScriptErrors(), 0);
  // The folder toggled off and on again is present once, still with its owner in lower case.
  EXPECT_EQ(A->SharedAccounts, "sales@example.org;hr@x.org;");
  EXPECT_EQ(A->SharedAccountsInfo, "Sales|P1;HR|P2;");

  // Unsubscribe takes it out.
  Driver.Clear();
  Show({TUserStep::SelectIndex("PageControl", 1), TUserStep::SelectIndex("GlobalList", 0),
        TUserStep::ClickOn("RemoveGlobal")});
  EXPECT_EQ(Driver.ScriptErrors(), 0);
  EXPECT_EQ(A->SharedAccounts, "hr@x.org;");
  // The folder stays in the list, since the server still offers it; just its image goes back to
  // -1.
  EXPECT_EQ(Rows(*Form->GlobalList)[0], "Sales@Example.ORG|Sales|-1");
  EXPECT_FALSE(Form->RemoveGlobal->GetEnabled());
}

// ---- a server that does not give its lists -------------------------------------------------------
TEST_F(AccountDialogTest, RefusedFriendsListKeepsTheFriendsOnTheServer) {
  SetServerFriends({{"f1@x.org", "3"}, {"f2@x.org", "2"}});
  AddPublicFolder("P1", "pub@x.org", "Pub");
  // The stored friends equal those on the server, so losing them in the dialog would show both
  // here and after the settings are sent.
  A->Friends = "f1@x.org|3;f2@x.org|2;";
  A->GlobalGroups = "old@x.org|Old|P0;";
  SetShareMode("F");
  // The server answers the request for the friends with an error while the login itself goes
  // through, so one list is missing and the other is fresh.
  gwserver::GWFaults faults;
  faults.FaultCommandName = "getgroupusers";
  faults.FaultCommand = 1;
  faults.CommandFault = gwserver::GWCommandFault::Err;
  Server->SetFaults(faults);
  Show({TUserStep::SelectIndex("PageControl", 2), TUserStep::SelectIndex("ShareMode", 2)});
  EXPECT_EQ(Driver.ScriptErrors(), 0);
  EXPECT_EQ(A->Friends, "f1@x.org|3;f2@x.org|2;");
  EXPECT_EQ(A->GlobalGroups, "pub@x.org|Pub|P1;") << "the public folders were read";
  // The caller sends the sharing settings.
  ASSERT_TRUE(A->GroupChanged);
  // The sharing settings carry the friends with them. Had the failed reading left an empty list in
  // the account, this call would wipe the friends on the server.
  EXPECT_TRUE(A->SaveGroupSettings());
  auto friends = ServerFriends();
  ASSERT_EQ(friends.size(), 2u);
  EXPECT_EQ(friends[0].Email, "f1@x.org");
  EXPECT_EQ(friends[0].Friend, "3");
  EXPECT_EQ(friends[1].Email, "f2@x.org");
  // The new mode reached the server, so the friends were kept by a real sending and not because
  // nothing was sent.
  EXPECT_EQ(Store([](gwserver::GWStore& s) { return s.FindGroup("G1")->ShareMode; }), "A");

  // An unreachable server: the stored lists are shown.
  Server->SetFaults({});
  // The login is made to fail by a wrong password. The faults were cleared just before, so this is
  // the sole cause.
  A->Pass = "wrong";
  GlobalSettings.Silent = true;
  Driver.QueueOk("CalendarAccountForm");
  Form->ShowModal();
  EXPECT_EQ(A->Friends, "f1@x.org|3;f2@x.org|2;");
  // The folder comes from the list stored at the previous show, and nothing is subscribed, hence
  // -1.
  EXPECT_EQ(Rows(*Form->GlobalList), (std::vector<std::string>{"pub@x.org|Pub|-1"}));
}

// ---- proxy and password --------------------------------------------------------------------------
TEST_F(AccountDialogTest, ProxySetHereCarriesTheNextLogin) {
  // The proxy has an address of its own, so the logon the server receives tells whether it came
  // through the proxy.
  test::TinyProxy proxy("pxuser", "px-pass", "127.0.0.2");
  ASSERT_TRUE(proxy.Accepts());
  A->PlainText = 1;
  // Two answers for two clicks on the proxy button: this one switches the proxy on and types host,
  // user and password, the next one sets just the port. What the first answer stored must survive
  // the second.
  Driver.Queue(
      "ProxySettingsForm",
      TModalAnswer({}, TModalAction::Ok, "",
                   {TUserStep::ClickOn("UseProxy"), TUserStep::TypeText("ProxyEdit", u"127.0.0.2"),
                    TUserStep::TypeText("ProxyUser", u"pxuser"), TUserStep::TypeText("ProxyPass", u"px-pass")}));
  // The port as pasted into the edit.
  Driver.Queue("ProxySettingsForm", TModalAnswer({{"ProxyPortEdit", Utf8ToWide(std::to_string(proxy.Port))}}));
  Show({TUserStep::ClickOn("ProxyButton"), TUserStep::ClickOn("ProxyButton")}, TModalAction::Cancel);
  EXPECT_EQ(Driver.ScriptErrors(), 0);
  auto shows = Driver.Shows();
  // The account dialog and the two showings of the proxy dialog.
  ASSERT_GE(shows.size(), 3u);
  EXPECT_EQ(A->ProxyServer, "127.0.0.2");
  EXPECT_EQ(A->ProxyPort, proxy.Port);
  EXPECT_TRUE(A->UseProxy) << "kept although the account dialog was cancelled";
  EXPECT_EQ(A->ProxyUser, "pxuser");
  EXPECT_EQ(A->ProxyPass, "px-pass");

  // The shows above already logged in. Without clearing, their logons would be counted too.
  Server->ClearReceived();
  ASSERT_TRUE(A->Login(false));
  A->Logout();
  int logons = 0;
  for (const auto& c : Server->Commands())
    if (c.Command == "loginuser") {
      ++logons;
      EXPECT_EQ(c.Params[2], "127.0.0.2") << "through the proxy";
    }
  // Guards the loop above, which would pass without checking anything if no logon had been
  // received.
  EXPECT_EQ(logons, 1);
}

TEST_F(AccountDialogTest, ProxyPortsOutsideTheRangeKeepTheAccountsPort) {
  // 70000 does not fit the 16-bit port and would turn into 4464 (70000 - 65536) if it were
  // narrowed before the range check. The last two cases are the ends of the valid range, 1 and
  // 65535.
  const struct {
    const char16_t* typed;
    uint16_t kept;
  } cases[] = {{u"70000", 3128}, {u"-1", 3128}, {u"0", 3128}, {u"x", 3128}, {u"65535", 65535}, {u"1", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(WideToUtf8(c.typed));
    Driver.Clear();
    A->ProxyPort = 3128;
    A->UseProxy = true;
    Driver.Queue("ProxySettingsForm", TModalAnswer({{"ProxyPortEdit", c.typed}}));
    Show({TUserStep::ClickOn("ProxyButton")});
    EXPECT_EQ(A->ProxyPort, c.kept);
    // Show 0 is the account dialog and show 1 the proxy dialog opened from it. The index holds
    // because the driver is cleared in every round.
    EXPECT_EQ(Driver.Shows()[1].FormName, "ProxySettingsForm");
    EXPECT_EQ(Driver.ScriptErrors(), 0);
  }
  // An account without a port shows the usual port, not the last one's.
  Driver.Clear();
  // The same proxy dialog last held port 1 from the final case, so a value left over would be seen
  // here instead of 80. Cancel then keeps the account's 0.
  A->ProxyPort = 0;
  Driver.QueueCancel("ProxySettingsForm");
  Show({TUserStep::ClickOn("ProxyButton")}, TModalAction::Cancel);
  EXPECT_EQ(ProxySettingsForm->ProxyPortEdit->GetText(), u"80");
  EXPECT_EQ(A->ProxyPort, 0);
}

TEST_F(AccountDialogTest, PasswordChangeTakesTheEditedPasswordAndStaysAfterCancel) {
  // The password typed into the dialog is the current one, not the stored one.
  Driver.Queue("ChangePassForm", TModalAnswer({{"CurrentEdit", u"pw"}, {"NewEdit", u"n2"}, {"ConfirmEdit", u"n2"}}));
  // A second answer is needed because a wrong current password does not end the change: after the
  // message the dialog waits for another answer.
  Driver.QueueCancel("ChangePassForm");
  Show({TUserStep::TypeText("PassEdit", u"typed"), TUserStep::ClickOn("ChangePassButton")}, TModalAction::Cancel);
  EXPECT_EQ(Boxes.Texts(), std::vector<std::string>{"Incorrect current password"});
  // "pw" is the stored password, yet it was refused, because the dialog's edit held "typed" at
  // that moment.
  EXPECT_EQ(A->Pass, "pw");

  Driver.Clear();
  Boxes.Clear();
  Driver.Queue("ChangePassForm", TModalAnswer({{"CurrentEdit", u"pw"}, {"NewEdit", u"n2"}, {"ConfirmEdit", u"n2"}}));
  // The change is made on the server at once, so cancelling the account dialog cannot take it
  // back. The account and the edit must both hold the new password, or the next login would fail.
  Show({TUserStep::ClickOn("ChangePassButton")}, TModalAction::Cancel);
  EXPECT_EQ(Driver.ScriptErrors(), 0);
  EXPECT_EQ(A->Pass, "n2");
  EXPECT_EQ(Form->PassEdit->GetText(), u"n2");
  auto boxes = Boxes.Calls();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].Text, u"Password has been changed");
  EXPECT_EQ(boxes[0].Caption, u"Tulvo Vavodez Ozazudizu Information");
  EXPECT_EQ(boxes[0].Owner, Form->Handle());
  EXPECT_EQ(Store([](gwserver::GWStore& s) { return s.FindUser("a@x.org")->Password; }), "n2");
}

// ---- backup, restore ----------------------------------------------------------------------------
TEST_F(AccountDialogTest, BackupAndRestoreTheGroup) {
  // Mode and friends are set to values that differ from the changed state later on, so the restore
  // has something visible to bring back.
  Store([](gwserver::GWStore& s) {
    auto* g = s.FindGroup("G1");
    g->Title = "Mine";
    g->ShareMode = "F";
    g->Users = {{"f1@x.org", "3"}, {"f2@x.org", "1"}};
    return 0;
  });
  test::TempDir dir;
  const std::string file = dir.File("backup.xml");
  const Steps backup = {TUserStep::SelectIndex("PageControl", 3), TUserStep::ClickOn("BackupButton")};
  const Steps restore = {TUserStep::SelectIndex("PageControl", 3), TUserStep::ClickOn("RestoreButton")};
  // Clears what earlier work left, so that the history checked below is the backup's alone: the
  // hourglass while it runs and the normal cursor afterwards.
  platform::Screen().ClearCursorHistory();
  Files.QueueFile(file);
  // Backup and restore act as soon as their button is clicked. The dialog itself is closed with
  // Cancel throughout.
  Show(backup, TModalAction::Cancel);
  EXPECT_EQ(Boxes.Texts(), std::vector<std::string>{"Groupware data backup successful"});
  EXPECT_EQ(Boxes.Calls()[0].Caption, u"Tulvo Vavodez Ozazudizu");
  EXPECT_EQ(platform::Screen().CursorHistory(),
            (std::vector<platform::TCursor>{platform::crHourGlass, platform::crDefault}));
  const std::string saved = test::ReadFileBytes(file);
  // The address stands percent-encoded in the file, with %40 for the "@".
  EXPECT_NE(saved.find("f2%40x.org"), std::string::npos) << saved;
  auto calls = Files.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Filter, u"XML files (*.xml)|*.XML");
  EXPECT_EQ(calls[0].DefaultExt, "xml");
  EXPECT_EQ(calls[0].DialogClass, "TTntSaveDialog");
  // The save dialog asks before it replaces an existing file.
  EXPECT_TRUE(calls[0].Options & platform::ofOverwritePrompt);

  // The group changes on the server; the restore brings it back.
  Store([](gwserver::GWStore& s) {
    auto* g = s.FindGroup("G1");
    g->ShareMode = "P";
    g->Users.clear();
    return 0;
  });
  Boxes.Clear();
  Files.QueueFile(file);
  Show(restore, TModalAction::Cancel);
  EXPECT_EQ(Boxes.Texts(), std::vector<std::string>{"Groupware data restore successful"});
  auto friends = ServerFriends();
  ASSERT_EQ(friends.size(), 2u);
  // Friends come back in their old order, so the second one is checked by its index.
  EXPECT_EQ(friends[1].Email, "f2@x.org");
  EXPECT_EQ(Store([](gwserver::GWStore& s) { return s.FindGroup("G1")->ShareMode; }), "F");
  EXPECT_EQ(Files.Calls().back().DialogClass, "TTntOpenDialog");

  // A backup onto a folder's name, and an empty file to restore: errors, nothing sent.
  Boxes.Clear();
  // Forgets the import sent by the good restore above. Otherwise the check that no import was sent
  // would find that one.
  Server->ClearReceived();
  const std::string folder = dir.File("folder");
  // A directory of that name cannot be opened as a file for writing, which makes the backup fail
  // without touching any rights on the disk.
  ASSERT_EQ(test::RunCommand("mkdir " + test::ShellQuote(folder)).ExitCode, 0);
  const std::string empty = dir.File("empty.xml");
  test::WriteFileBytes(empty, "");
  Files.QueueFile(folder);
  Show(backup, TModalAction::Cancel);
  Files.QueueFile(empty);
  Show(restore, TModalAction::Cancel);
  EXPECT_EQ(Boxes.Texts(), (std::vector<std::string>{"Groupware data backup failed", "Groupware data restore failed"}));
  for (const auto& b : Boxes.Calls()) {
    EXPECT_EQ(b.Caption, u"Tulvo Vavodez Ozazudizu Error");
    EXPECT_EQ(b.Style, platform::MB_OK | platform::MB_ICONERROR | platform::MB_TASKMODAL);
  }
  // The empty file is turned down before anything goes to the server, and the friends restored
  // earlier are still there.
  EXPECT_TRUE(CommandsNamed("importgroup").empty());
  EXPECT_EQ(ServerFriends().size(), 2u);

  // A refused restore (not a backup file) is reported.
  Boxes.Clear();
  // This file has content, so it gets past the check for an empty one, but the user sees the same
  // message.
  test::WriteFileBytes(empty, "<not a backup/>");
  Files.QueueFile(empty);
  Show(restore, TModalAction::Cancel);
  EXPECT_EQ(Boxes.Texts(), std::vector<std::string>{"Groupware data restore failed"});
  EXPECT_EQ(Driver.ScriptErrors(), 0);
}

// ---- many shows ----------------------------------------------------------------------------------
TEST_F(AccountDialogTest, TwentyShowsFreeWhatTheyDrop) {
  SetServerFriends({{"f1@x.org", "3"}});
  AddPublicFolder("P1", "pub@x.org", "Pub");
  A->SharedAccounts = "s1@x.org;pub@x.org;";
  A->SharedAccountsInfo = "S|G5;Pub|P1;";
  for (int i = 0; i < 20; ++i) {
    Show({TUserStep::SelectIndex("PageControl", 1), TUserStep::TypeText("SharedEmail", u"n@x.org"),
          TUserStep::ClickOn("AddButton"), TUserStep::SelectIndex("GlobalList", 0),
          TUserStep::DoubleClick("GlobalList", 0)},
         i % 2 ? TModalAction::Ok : TModalAction::Cancel);
    // The counts stay at one folder and one friend. Objects kept from earlier shows would make
    // them grow with each round.
    EXPECT_EQ(Form->GlobalList->Objects()->Count(), 1);
    EXPECT_EQ(Form->FriendList->Objects()->Count(), 1);
  }
  EXPECT_EQ(Driver.ScriptErrors(), 0);
  // Each confirmed show added n@x.org once more and toggled the folder (ten times: subscribed again).
  size_t added = 0;
  // Counts the entries by searching on from one character after the last hit. A mailbox typed
  // again is not merged with the earlier one, so ten confirmed shows leave ten entries.
  for (size_t p = A->SharedAccounts.find("n@x.org;"); p != std::string::npos;
       p = A->SharedAccounts.find("n@x.org;", p + 1))
    ++added;
  EXPECT_EQ(added, 10u);
  // The folder began subscribed, and ten toggles are an even number, so it ends subscribed. The
  // cancelled toggles do not count.
  EXPECT_NE(A->SharedAccounts.find("pub@x.org;"), std::string::npos);
  // A reverse search limited to position 0 is a test for the beginning: the first mailbox has kept
  // its place.
  EXPECT_EQ(A->SharedAccounts.rfind("s1@x.org;", 0), 0u);
}

// ---- the Outlook side: store name and duplicates -------------------------------------------------
class AccountDialogOutlookTest : public AccountDialogTest {
 protected:
  // The order matters: the Outlook classes and a profile have to exist before the logon, and the
  // settings are loaded after it so that the account gets its folders. Loading replaces the
  // accounts, so A is fetched again and handed to the dialog in place of the one from the base
  // SetUp.
  void SetUp() override {
    AccountDialogTest::SetUp();
    platform::outlook::RegisterOutlookClasses();
    platform::outlook::RegisterSafeItemClasses();
    platform::outlook::Model::Instance().CreateProfile("en");
    InstallSyncHooks();
    ASSERT_TRUE(OutlookLogon(true, platform::Variant()));
    WriteCfg(
        "[Global]\r\nAccountList=a@x.org;\r\n[a@x.org]\r\nEmail=a@x.org\r\nTitle=Anna\r\nServer=127.0.0.1\r\n"
        "AutoStart=1\r\nDoJournal=1\r\n");
    ASSERT_TRUE(LoadSettings());
    A = Account(0);
    ASSERT_TRUE(FolderListOf(*A));
    // The written file has no password and names the server without a port, so both are filled in
    // from the running server.
    A->Pass = "pw";
    A->Server = "127.0.0.1:" + std::to_string(Server->Port());
    A->LastGlobalCheck = kNoGlobalCheck;
    Form->Account = A;
  }
  // Undone from the top down: the settings, then the Outlook session, then the model with its
  // folders, and finally the forms and the server.
  void TearDown() override {
    ResetSettings();
    OutlookLogon(false, platform::Variant());
    platform::outlook::Model::Instance().Reset();
    AccountDialogTest::TearDown();
  }
  platform::Variant Folder(int32_t Type) const {
    std::string id;
    // Fills id with the folder's entry id, which the call below needs together with the store's
    // id.
    GetFolderEntryID(*A, Type, id);
    return ThreadNamespace.Call("GetFolderFromID", {platform::Variant(id), platform::Variant(A->MAPIStoreID)});
  }
  void AddNote(const std::string& body) {
    platform::Variant item = Folder(ftNotes).Get("Items").Call("Add");
    item.Put("Body", platform::Variant(body));
    item.Call("Save");
  }
  std::vector<std::string> Notes() const {
    std::vector<std::string> bodies;
    platform::Variant items = Folder(ftNotes).Get("Items");
    // Outlook collections are counted from 1, so the loop includes the count itself.
    for (int i = 1; i <= items.Get("Count").ToInt(); ++i)
      bodies.push_back(items.Call("Item", {platform::Variant(i)}).Get("Body").ToUTF8());
    // Sorted, so that the comparison does not depend on which of the equal notes was kept or where
    // it stood.
    std::sort(bodies.begin(), bodies.end());
    return bodies;
  }
};

TEST_F(AccountDialogOutlookTest, StoreNameAndDuplicateRemoval) {
  // Four equal notes and one other: one "milk" must stay, so three are removed and two notes are
  // left.
  for (const char* body : {"milk", "milk", "milk", "milk", "eggs"}) AddNote(body);
  const Steps remove = {TUserStep::SelectIndex("PageControl", 3), TUserStep::ClickOn("RemoveDuplicatesButton")};
  // No: nothing is removed.
  Boxes.Queue(platform::IDNO);
  Show(remove, TModalAction::Cancel);
  EXPECT_EQ(Notes().size(), 5u);
  // The expected name is read straight from the store's root folder, so the test does not depend
  // on how the profile names it.
  const std::string root =
      ThreadNamespace.Call("GetFolderFromID", {platform::Variant(A->MAPIEntryID), platform::Variant(A->MAPIStoreID)})
          .Get("Name")
          .ToUTF8();
  EXPECT_FALSE(root.empty());
  EXPECT_EQ(Shown("StoreEdit"), Utf8ToWide(root));
  EXPECT_TRUE(Form->StoreEdit->GetReadOnly());

  Boxes.Clear();
  Boxes.Queue(platform::IDYES);
  Show(remove, TModalAction::Cancel);
  auto boxes = Boxes.Calls();
  // First the question, then the result. The No above brought no second message into this list, as
  // the boxes were cleared in between.
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0].Text, u"Are you sure to continue?");
  EXPECT_EQ(boxes[0].Caption, u"Tulvo Vavodez Ozazudizu");
  EXPECT_EQ(boxes[1].Text, u"The duplicate removal has finished. Removed 3 duplicates.");
  EXPECT_EQ(boxes[1].Caption, u"Tulvo Vavodez Ozazudizu");
  EXPECT_EQ(Notes(), (std::vector<std::string>{"eggs", "milk"}));
  EXPECT_EQ(Driver.ScriptErrors(), 0);

  // A store that cannot be read leaves the edit empty.
  A->MAPIEntryID = "00BAD";
  // The dialog must still open and close normally, and the name from the previous show must not
  // remain in the edit.
  Driver.QueueCancel("CalendarAccountForm");
  Form->ShowModal();
  EXPECT_EQ(Form->StoreEdit->GetText(), u"");
}

TEST_F(AccountDialogTest, RegisteredInPlaceOfThePlaceholder) {
  RegisterCalendarAccountForm();
  // The form is made by its class name without an owner, so the test has to free it. The cast
  // below tells the real dialog from a placeholder registered under the same name.
  std::unique_ptr<platform::TForm> made(platform::CreateFormByClass("TCalendarAccountForm", nullptr));
  ASSERT_NE(dynamic_cast<TCalendarAccountForm*>(made.get()), nullptr);
  EXPECT_EQ(made->GetCaption(), u"Account");
  EXPECT_EQ(made->GetName(), "CalendarAccountForm");
}

}  // namespace
}  // namespace qz
