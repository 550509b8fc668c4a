// The Accounts dialog as a user works it, with the wizard and the account
// dialog it opens, against the loopback server and the Outlook stand-in:
// an account created in each integration mode (gwo.cfg read back with
// Python's configparser, its store and five folders in Outlook, the menus
// rebuilt at close), "More Settings..." going on to the account dialog
// whose share-mode change reaches the server, a blank e-mail address, the
// check boxes, an account removed with its shared mailboxes, the edit of
// an account, the options and rules commands, and closing.
#include "addin/PropertiesFormUnit.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "DialogTestSupport.h"
#include "addin/AddAccountFormUnit.h"
#include "addin/CalendarAccountFormUnit.h"
#include "addin/ChangePassFormUnit.h"
#include "addin/ProxySettingsFormUnit.h"
#include "platform/outlook/OutlookApplication.h"
#include "platform/outlook/OutlookModel.h"
#include "platform/outlook/OutlookSchema.h"
#include "platform/win/CodePage.h"
#include "sync/AccountStoreUnit.h"
#include "sync/SyncControlUnit.h"

namespace qz {
namespace {

using platform::TModalAction;
using platform::TModalAnswer;
using platform::TUserStep;
using platform::Variant;
namespace ol = platform::outlook;
using Steps = std::vector<TUserStep>;

// One call of the RunAccountCommand hook. Account is the caller's pointer, not a copy, so tests
// compare it by address with the account they created, and it is good only while UserSettings
// still holds that account.
struct TCommandCall {
  TUserSetting* Account;
  std::string Command;
};

// The test presses OK, Cancel and row clicks through Driver, and then reads the results from three
// places: the form's own list, gwo.cfg on disk and the Outlook model. Every dialog that a step
// will open needs its answer queued before ShowAccounts, because ShowModal does not return until
// the dialog is closed.
class AccountsDialogTest : public test::DialogFixture {
 protected:
  // The order matters: the model is reset and given its memory profile before the logon, and the
  // logon comes before any test uses ThreadNamespace. The server is started first because
  // SavedAccount and the wizard answers write its port into the account.
  void SetUp() override {
    DialogFixture::SetUp();
    StartServer();
    ol::RegisterOutlookClasses();
    ol::Model::Instance().Reset();
    ol::Model::Instance().UseMemoryProfile("en");
    ASSERT_TRUE(OutlookLogon(true, Variant()));
    MoreSettingsAllowed = false;
    // Owner owns the dialogs made below with plain new, so nothing here deletes them one by one.
    // Form is a borrowed pointer that is dead once Owner is reset.
    Owner = std::make_unique<platform::TForm>(nullptr);
    new TProxySettingsForm(Owner.get());
    new TChangePassForm(Owner.get());
    new TCalendarAccountForm(Owner.get());
    new TAddAccount(Owner.get());
    Form = new TPropertiesForm(Owner.get());
    // Both hooks capture the fixture. They stand in for the code that runs account commands and
    // rebuilds menus, and only record that they were called.
    AccountsDialogHooks().RunAccountCommand = [this](platform::TObject*, TUserSetting* s, const std::string& c) {
      Runs.push_back({s, c});
    };
    AccountsDialogHooks().RebuildAccountMenus = [this] { ++Rebuilds; };
  }
  // The hooks go first, since they hold the fixture's address, and the forms go next. Only then
  // does the session log off, while the model still has its profile, and the model is emptied
  // last.
  void TearDown() override {
    AccountsDialogHooks() = TAccountsDialogHooks{};
    Owner.reset();
    MoreSettingsAllowed = false;
    SavedNextCaption.clear();
    OutlookLogon(false, Variant());
    DialogFixture::TearDown();
    ol::Model::Instance().Reset();
  }

  // Every key of gwo.cfg as "section/key" (a section alone as "section/"),
  // read by configparser (strict: a section written twice fails the test).
  std::map<std::string, std::string> Cfg() const { return test::ConfigParserKeys(test::ReadFileBytes(CfgPath())); }
  // Looks the folder up in the live session, so an ID read from gwo.cfg is checked against what
  // Outlook really holds. It works only after the logon in SetUp.
  static Variant Folder(const std::string& entryId) {
    return ThreadNamespace.Call("GetFolderFromID", {Variant(entryId)});
  }
  // Takes an olFolder constant and returns the EntryID in the same UTF-8 form in which gwo.cfg is
  // read, so the two can be compared as strings.
  static std::string DefaultID(int kind) {
    return ThreadNamespace.Call("GetDefaultFolder", {Variant(kind)}).Get("EntryID").ToUTF8();
  }
  static size_t StoreCount() { return ol::Model::Instance().StorePaths().size(); }
  // The wizard's answer: every page filled in, the integration chosen with
  // Radio (and FolderLine of the list), then Last pressed on the last page.
  static TModalAnswer Wizard(const std::u16string& name, const std::u16string& email, const std::string& server,
                             const char* radio, int folderLine = -1, const std::string& last = "NextButton") {
    // NextButton is clicked three times within the steps, once for each page left behind, and the
    // final press comes from the Click action with Last. Without a folder line that makes eight
    // steps, with one nine.
    Steps steps = {TUserStep::TypeText("NameEdit", name),
                   TUserStep::ClickOn("NextButton"),
                   TUserStep::TypeText("EmailEdit", email),
                   TUserStep::TypeText("ServerEdit", platform::Utf8ToWide(server)),
                   TUserStep::TypeText("PassEdit", u"pw"),
                   TUserStep::ClickOn("NextButton"),
                   TUserStep::ClickOn(radio)};
    // The line is picked after the radio button and before the page is left. The default of -1
    // means that the list is not touched.
    if (folderLine >= 0) steps.push_back(TUserStep::SelectIndex("FolderList", folderLine));
    steps.push_back(TUserStep::ClickOn("NextButton"));
    return TModalAnswer({}, TModalAction::Click, last, steps);
  }
  std::string ServerText() const { return "127.0.0.1:" + std::to_string(Server->Port()); }
  // The accounts dialog is shown; the user plays Steps and presses OK.
  int ShowAccounts(Steps steps, TModalAction action = TModalAction::Ok) {
    // The answer is queued under the form's name before the form is shown; queued later it would
    // come too late, as ShowModal blocks.
    Driver.Queue("PropertiesForm", TModalAnswer({}, action, "", std::move(steps)));
    return Form->ShowModal();
  }
  // A saved account of UserSettings (owned there) with its store and folders.
  TUserSetting& SavedAccount(const std::string& email, const std::string& title,
                             const std::string& shared = "") {
    // The account is handed to UserSettings before its fields are filled in. The returned
    // reference stays valid until the account is removed there.
    auto* a = new TUserSetting;
    UserSettings->Add(a);
    a->Email = email;
    a->Pass = "pw";
    a->Title = title;
    a->Server = ServerText();
    a->SharedAccounts = shared;
    a->DoEvents = a->Contacts = a->DoNotes = a->DoTasks = a->DoJournal = true;
    a->SynchroToServer = a->SynchroFromServer = true;
    EXPECT_TRUE(SaveSettings(false));
    EXPECT_TRUE(SetUpAccount(*a, "", false, "", ""));
    return *a;
  }
  std::vector<std::u16string> Rows() const {
    std::vector<std::u16string> rows;
    for (int i = 0; i < Form->AccountList->ItemCount(); ++i) {
      const platform::TListItem* item = Form->AccountList->Items(i);
      rows.push_back(item->GetCaption() + u"|" + item->SubItems().at(0) + (item->GetChecked() ? u"|on" : u"|off"));
    }
    return rows;
  }

  std::unique_ptr<platform::TForm> Owner;
  TPropertiesForm* Form = nullptr;
  std::vector<TCommandCall> Runs;
  int Rebuilds = 0;
};

// Tests only that the path exists; the file may be unreadable or empty and still counts.
bool FileThere(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// ---- a new account -------------------------------------------------------------------------------------
TEST_F(AccountsDialogTest, CreateAnAccountAsANewUserWould) {
  // A second store whose top folder holds contacts: the third mode's choice.
  ol::Model::Instance().AddStore("/mem/work.pst");
  const Variant folders = ThreadNamespace.Get("Folders");
  // Outlook collections count from 1, so item 2 is the store just added behind the profile's own.
  const Variant work = folders.Call("Item", {2});
  work.Put("Name", Variant(u"Work Files"));
  work.Get("Folders").Call("Add", {Variant(u"People"), Variant(ol::olFolderContacts)});
  const std::string workID = work.Get("EntryID").ToUTF8();

  struct Case {
    const char* radio;
    int line;
    int mode;
  };
  const Case cases[] = {{"NewFolder", -1, 0}, {"OldFolder", -1, 1}, {"SelectFolder", 1, 2}};
  // kinds and keys run in parallel: entry k of one names the Outlook folder kind whose ID is
  // stored under entry k of the other. Reorder them only together.
  const int kinds[] = {ol::olFolderCalendar, ol::olFolderTasks, ol::olFolderNotes, ol::olFolderContacts,
                       ol::olFolderJournal};
  const char* keys[] = {"CalendarEntryID", "TaskEntryID", "NoteEntryID", "ContactEntryID", "JournalEntryID"};
  int rebuilds = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.radio);
    const std::string email = "m" + std::to_string(c.mode) + "@x.org";
    // Counted before the wizard runs, so that the check below sees only the stores this case adds.
    const size_t stores = StoreCount();
    // The name and the address are typed with spaces around them on purpose; the row and the
    // gwo.cfg values checked below must come out trimmed.
    Driver.Queue("AddAccount", Wizard(u"  Anna Lind ", u" " + platform::Utf8ToWide(email) + u" ", ServerText(),
                                      c.radio, c.line));
    ASSERT_EQ(ShowAccounts({TUserStep::ClickOn("AddButton")}), platform::mrOk);
    EXPECT_EQ(Driver.ScriptErrors(), 0);
    EXPECT_EQ(Rebuilds, ++rebuilds) << "the menus are rebuilt at close";
    EXPECT_TRUE(MoreSettingsAllowed);
    EXPECT_TRUE(Form->Changed);
    // This must stop the test when it fails, because Rows().back() on an empty list would be
    // undefined.
    ASSERT_EQ(Form->AccountList->ItemCount(), c.mode + 1);
    EXPECT_EQ(Rows().back(), u"Anna Lind|" + platform::Utf8ToWide(email) + u"|on");

    auto cfg = Cfg();
    const std::string s = email + "/";
    EXPECT_EQ(cfg[s + "Title"], "Anna Lind");
    EXPECT_EQ(cfg[s + "Email"], email);
    EXPECT_EQ(cfg[s + "Server"], ServerText());
    // The password is kept in its scrambled form, so the expected text is made with the same
    // function. This relies on equal input giving equal output.
    EXPECT_EQ(cfg[s + "Pass"], ScramblePass("pw"));
    EXPECT_EQ(cfg[s + "IntegrateDefault"], std::to_string(c.mode));
    for (const char* on : {"DoEvents", "Contacts", "DoNotes", "DoTasks", "DoJournal", "SynchroToServer",
                           "SynchroFromServer", "GroupReports", "GroupReminders", "Fresh"})
      EXPECT_EQ(cfg[s + on], "1") << on;
    for (const char* off : {"SSL", "PlainText", "Inactive", "Invisible"}) EXPECT_EQ(cfg[s + off], "0") << off;
    // Looking up a key that is not in the map also gives an empty string, so these checks accept a
    // blank value and an absent key alike.
    for (const char* empty : {"SharedAccounts", "SharedAccountsInfo", "Friends", "GroupShareMode", "SharedEmail",
                              "AccountPath"})
      EXPECT_EQ(cfg[s + empty], "") << empty;
    EXPECT_NE(cfg["Global/AccountList"].find(email), std::string::npos);

    // The store and the five folders in Outlook.
    TUserSetting* a = FindAccount(email);
    ASSERT_NE(a, nullptr);
    // Only the first mode creates a store of its own. The other two place the account in stores
    // that exist already, so their count must not move.
    EXPECT_EQ(StoreCount(), stores + (c.mode == 0 ? 1 : 0));
    for (size_t k = 0; k < 5; ++k) {
      SCOPED_TRACE(keys[k]);
      const std::string id = cfg[s + keys[k]];
      ASSERT_FALSE(id.empty());
      const Variant f = Folder(id);
      // The folder's type is compared with that of Outlook's default folder of the same kind,
      // which keeps item type numbers out of the test.
      EXPECT_EQ(f.Get("DefaultItemType").ToInt(),
                Folder(DefaultID(kinds[k])).Get("DefaultItemType").ToInt());
      const std::string parent = f.Get("Parent").Get("EntryID").ToUTF8();
      // The three modes differ in where the folders lie: mode 1 uses Outlook's default folders
      // themselves, mode 0 puts new ones directly under the top of the account's store, and mode 2
      // puts them under the chosen folder.
      if (c.mode == 1) {
        EXPECT_EQ(id, DefaultID(kinds[k]));
      }
      if (c.mode == 0) {
        EXPECT_EQ(parent, a->MAPIEntryID);
      }
      if (c.mode == 2) {
        EXPECT_EQ(parent, workID);
      }
    }
    if (c.mode == 0) {
      EXPECT_EQ(Folder(a->MAPIEntryID).Get("Name").ToUTF8(), "Anna Lind");
    }
    if (c.mode == 2) {
      EXPECT_EQ(a->SelectedRootID, workID);
    }
  }
}

TEST_F(AccountsDialogTest, MoreSettingsGoesOnToTheAccountDialog) {
  // MoreButton replaces the last Next, so the account dialog opens while the accounts dialog is
  // still running; its answer is therefore queued below, before anything is shown.
  Driver.Queue("AddAccount", Wizard(u"Anna", u"a@x.org", ServerText(), "NewFolder", -1, "MoreButton"));
  Driver.QueueSteps("CalendarAccountForm",
                    {TUserStep::SelectIndex("PageControl", 2), TUserStep::SelectIndex("ShareMode", 1)},
                    TModalAction::Ok);
  ASSERT_EQ(ShowAccounts({TUserStep::ClickOn("AddButton")}), platform::mrOk);
  EXPECT_EQ(Driver.ScriptErrors(), 0);
  for (const auto& f : Driver.Failures()) ADD_FAILURE() << f;

  // The account dialog was shown on the new account.
  bool shown = false;
  // The driver's record of shown forms holds each form's controls, so the address can be checked
  // after the dialog is gone. The flag is needed because the loop would pass silently if the form
  // had never appeared.
  for (const auto& show : Driver.Shows()) {
    if (show.FormName != "CalendarAccountForm") continue;
    shown = true;
    for (const auto& c : show.Controls)
      if (c.Name == "EmailEdit") {
        EXPECT_EQ(c.Text, u"a@x.org");
      }
  }
  EXPECT_TRUE(shown);
  EXPECT_EQ(Cfg()["a@x.org/GroupShareMode"], "F");
  // The share mode reached the server.
  const auto sent = CommandsNamed("addgroup");
  // An empty list would let the loop below pass without checking anything.
  ASSERT_FALSE(sent.empty());
  // The closing "&" is part of the search, so the value must be exactly F and not merely begin
  // with it.
  for (const auto& c : sent) EXPECT_NE(c.Params[1].find("GrpShareMode=F&"), std::string::npos) << c.Params[1];
  EXPECT_EQ(Store([](gwserver::GWStore& s) { return s.FindGroup("G1")->ShareMode; }), "F");
  EXPECT_EQ(Form->AccountList->ItemCount(), 1);
}

TEST_F(AccountsDialogTest, BlankEmailCreatesNothing) {
  // The address is three spaces. The wizard script still plays to its end without an error, and
  // the test then requires that no account, row, store or change mark came of it.
  const size_t stores = StoreCount();
  Driver.Queue("AddAccount", Wizard(u"Anna", u"   ", "gw.x.org", "NewFolder"));
  ASSERT_EQ(ShowAccounts({TUserStep::ClickOn("AddButton")}), platform::mrOk);
  EXPECT_EQ(Driver.ScriptErrors(), 0);
  EXPECT_EQ(UserSettings->Count(), 0);
  EXPECT_EQ(Form->AccountList->ItemCount(), 0);
  EXPECT_FALSE(Form->Changed);
  EXPECT_EQ(StoreCount(), stores);
  EXPECT_EQ(Cfg()["Global/AccountList"], "");

  // A cancelled wizard creates nothing either.
  Driver.QueueCancel("AddAccount");
  ASSERT_EQ(ShowAccounts({TUserStep::ClickOn("AddButton")}), platform::mrOk);
  EXPECT_EQ(UserSettings->Count(), 0);
}

// ---- the list --------------------------------------------------------------------------------------------
TEST_F(AccountsDialogTest, CheckBoxSwitchesTheAccountAtOnce) {
  TUserSetting& a = SavedAccount("a@x.org", "Anna", "s@x.org;");
  SavedAccount("b@x.org", "Bert");
  ASSERT_EQ(UserSettings->Count(), 3);  // the shared mailbox's sub-account too
  Form->Show();
  // Sub-accounts are never listed.
  EXPECT_EQ(Rows(), (std::vector<std::u16string>{u"Anna|a@x.org|on", u"Bert|b@x.org|on"}));
  // No row is selected after a fresh show, so there is no account for these commands to act on.
  EXPECT_FALSE(Form->OptionsButton->GetEnabled());
  EXPECT_FALSE(Form->RulesButton->GetEnabled());

  // A click on the label selects the row and changes nothing.
  ASSERT_TRUE(Form->AccountList->UserClickLabel(0));
  EXPECT_FALSE(a.Inactive);
  EXPECT_EQ(Cfg()["a@x.org/Inactive"], "0");
  EXPECT_TRUE(Form->OptionsButton->GetEnabled());
  EXPECT_TRUE(Form->RulesButton->GetEnabled());

  // The check box: written at once, while the dialog is still open.
  ASSERT_TRUE(Form->AccountList->UserClickStateIcon(0));
  EXPECT_TRUE(a.Inactive);
  EXPECT_EQ(Cfg()["a@x.org/Inactive"], "1");
  // The other account's section must stay as it was: the click belongs to one row.
  EXPECT_EQ(Cfg()["b@x.org/Inactive"], "0");
  EXPECT_EQ(Rows()[0], u"Anna|a@x.org|off");
  ASSERT_TRUE(Form->AccountList->UserClickStateIcon(0));
  EXPECT_FALSE(a.Inactive);
  EXPECT_EQ(Cfg()["a@x.org/Inactive"], "0");
  Form->Close();
  EXPECT_FALSE(Form->GetVisible());

  // An inactive account shows unticked; the list is rebuilt at every show.
  a.Inactive = true;
  // The field is set directly, without touching the file, so the rows must be read from the
  // accounts in memory. Repeating the show would reveal rows that were added to the old ones
  // instead of replacing them.
  for (int i = 0; i < 20; ++i) {
    Form->Show();
    ASSERT_EQ(Rows(), (std::vector<std::u16string>{u"Anna|a@x.org|off", u"Bert|b@x.org|on"}));
    Form->Close();
  }
  // One close after the clicks and twenty in the loop.
  EXPECT_EQ(Rebuilds, 21);
}

TEST_F(AccountsDialogTest, RemovingAnAccountTakesItsSharedMailboxes) {
  SavedAccount("a@x.org", "Anna", "s@x.org;t@x.org;");
  TUserSetting& b = SavedAccount("b@x.org", "Bert");
  ASSERT_EQ(UserSettings->Count(), 4);
  // A sub-account's section is the main address, a dot and the shared address. FindAccount accepts
  // the same text.
  const std::vector<std::string> sections = {"a@x.org", "a@x.org.s@x.org", "a@x.org.t@x.org"};
  std::vector<std::string> files;
  for (const std::string& section : sections) {
    TUserSetting* s = FindAccount(section);
    ASSERT_NE(s, nullptr) << section;
    std::string base;
    s->GetFileBase(base);
    // The files are written by hand so that the removal has something to delete; without them the
    // later check would pass trivially.
    for (const char* ext : {".idx", ".out"}) {
      files.push_back(base + ext);
      test::WriteFileBytes(base + ext, "x");
    }
  }
  // The profile's own store and one for each of the four accounts. Removing Anna and her two
  // shared mailboxes takes three away, which leaves the two expected below.
  ASSERT_EQ(StoreCount(), 5u);
  {
    auto cfg = Cfg();
    for (const std::string& section : sections) EXPECT_EQ(cfg.count(section + "/"), 1u) << section;
  }

  // No, then Yes.
  Boxes.Queue(platform::IDNO);
  // Answers are used in the order queued: the first press of RemoveButton gets No and must leave
  // the row selected, as the second press relies on that selection.
  Boxes.Queue(platform::IDYES);
  ASSERT_EQ(ShowAccounts({TUserStep::ClickRowLabel("AccountList", 0), TUserStep::ClickOn("RemoveButton"),
                          TUserStep::ClickOn("RemoveButton")}),
            platform::mrOk);
  EXPECT_EQ(Driver.ScriptErrors(), 0);
  ASSERT_EQ(Boxes.Calls().size(), 2u);
  EXPECT_EQ(Boxes.Texts()[0], "Are you sure to continue?");
  EXPECT_EQ(Boxes.Calls()[0].Caption, u"Question");
  EXPECT_EQ(Boxes.Calls()[0].Style, platform::MB_YESNOCANCEL | platform::MB_ICONQUESTION | platform::MB_TASKMODAL);
  EXPECT_EQ(Boxes.Calls()[0].Owner, Form->Handle());

  ASSERT_EQ(UserSettings->Count(), 1);
  // Compared by address: the remaining entry must be the same object, so that references to other
  // accounts survive a removal.
  EXPECT_EQ(UserSettings->Get(0), &b);
  EXPECT_EQ(StoreCount(), 2u);
  for (const std::string& f : files) EXPECT_FALSE(FileThere(f)) << f;
  auto cfg = Cfg();
  for (const std::string& section : sections) EXPECT_EQ(cfg.count(section + "/"), 0u) << section;
  EXPECT_EQ(cfg.count("b@x.org/"), 1u);
  EXPECT_TRUE(Form->Changed);
  EXPECT_EQ(Form->AccountList->ItemCount(), 1);
}

TEST_F(AccountsDialogTest, EditSavesAndBuildsTheSharedMailboxes) {
  Store([](gwserver::GWStore& s) {
    // The lambda returns 0 only because Store passes its result back to the caller; nothing uses
    // the value here.
    s.FindGroup("G2")->Users.push_back({"a@x.org", "3"});
    return 0;
  });
  TUserSetting& a = SavedAccount("a@x.org", "Anna");
  // Cancel changes nothing.
  Driver.QueueSteps("CalendarAccountForm", {TUserStep::TypeText("TitleEdit", u"Nope")}, TModalAction::Cancel);
  ASSERT_EQ(ShowAccounts({TUserStep::ClickRowLabel("AccountList", 0), TUserStep::ClickOn("ChangeButton")}),
            platform::mrOk);
  EXPECT_EQ(a.Title, "Anna");
  // Opening and cancelling the account dialog must not count as a change.
  EXPECT_FALSE(Form->Changed);

  Driver.QueueSteps("CalendarAccountForm",
                    {TUserStep::TypeText("TitleEdit", u"Anna L"), TUserStep::SelectIndex("PageControl", 1),
                     TUserStep::TypeText("SharedEmail", u"b@x.org")},
                    TModalAction::Ok);
  // A double click on the row opens the account dialog too.
  ASSERT_EQ(ShowAccounts({TUserStep::DoubleClick("AccountList", 0)}), platform::mrOk);
  EXPECT_EQ(Driver.ScriptErrors(), 0);
  for (const auto& f : Driver.Failures()) ADD_FAILURE() << f;
  EXPECT_EQ(Rows(), (std::vector<std::u16string>{u"Anna L|a@x.org|on"}));
  auto cfg = Cfg();
  EXPECT_EQ(cfg["a@x.org/Title"], "Anna L");
  EXPECT_NE(cfg["a@x.org/SharedAccounts"].find("b@x.org"), std::string::npos);
  EXPECT_EQ(cfg["a@x.org.b@x.org/Invisible"], "1");
  // A folder ID in the sub-account's section shows that its store was really set up, and not just
  // its settings written.
  EXPECT_FALSE(cfg["a@x.org.b@x.org/MAPIEntryID"].empty());
  EXPECT_EQ(Rows().size(), 1u) << "the new sub-account is not listed";
}

TEST_F(AccountsDialogTest, OptionsAndRulesRunTheRowsAccountCommand) {
  SavedAccount("a@x.org", "Anna");
  TUserSetting& b = SavedAccount("b@x.org", "Bert");
  ASSERT_EQ(ShowAccounts({TUserStep::ClickRowLabel("AccountList", 1), TUserStep::ClickOn("OptionsButton"),
                          TUserStep::ClickOn("RulesButton")}),
            platform::mrOk);
  EXPECT_EQ(Driver.ScriptErrors(), 0);
  ASSERT_EQ(Runs.size(), 2u);
  // Row 1 is Bert, so both commands must carry his account and not the first in the list. The
  // options button sends "1" and the rules button "2".
  EXPECT_EQ(Runs[0].Account, &b);
  EXPECT_EQ(Runs[0].Command, "1");
  EXPECT_EQ(Runs[1].Account, &b);
  EXPECT_EQ(Runs[1].Command, "2");
  EXPECT_FALSE(Form->Changed);

  // Without a runner nothing happens.
  AccountsDialogHooks().RunAccountCommand = nullptr;
  ASSERT_EQ(ShowAccounts({TUserStep::ClickRowLabel("AccountList", 0), TUserStep::ClickOn("OptionsButton")}),
            platform::mrOk);
  // Still the two calls from the first showing; the click with no hook set must neither crash nor
  // record anything.
  EXPECT_EQ(Runs.size(), 2u);
}

// ---- closing ---------------------------------------------------------------------------------------------------
TEST_F(AccountsDialogTest, ClosesOnlyWhileAllowed) {
  TUserSetting& a = SavedAccount("a@x.org", "Anna");
  // Escape closes the modal dialog; gwo.cfg is saved and the menus rebuilt.
  a.Title = "Changed";
  // The title was changed only in memory. Escape gives mrCancel, yet closing still saves, so
  // Cancel in this dialog does not undo changes.
  ASSERT_EQ(ShowAccounts({}, TModalAction::Escape), platform::mrCancel);
  EXPECT_EQ(Rebuilds, 1);
  EXPECT_EQ(Cfg()["a@x.org/Title"], "Changed");

  // Docked: the form stays.
  Form->Show();
  // With CanClose false, Close has no effect at all: the form stays visible and the menus are not
  // rebuilt, so the count remains 1 until the close is allowed.
  Form->CanClose = false;
  Form->Close();
  EXPECT_TRUE(Form->GetVisible());
  EXPECT_EQ(Rebuilds, 1);
  Form->CanClose = true;
  Form->Close();
  EXPECT_FALSE(Form->GetVisible());
  EXPECT_EQ(Rebuilds, 2);
}

}  // namespace
}  // namespace qz
