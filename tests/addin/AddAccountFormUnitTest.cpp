// The account wizard as a user walks it: the pages with their headings and
// buttons, Next enabled by the edits of each page, the integration default,
// the folder list read from the Outlook stand-in (stores without contacts
// left out, a failing walk keeping lines and entry IDs together), a second
// run, and "More Settings..." offered only when allowed.
#include "addin/AddAccountFormUnit.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "DialogTestSupport.h"
#include "platform/com/ComObject.h"
#include "platform/outlook/OutlookApplication.h"
#include "platform/outlook/OutlookModel.h"
#include "platform/outlook/OutlookSchema.h"
#include "sync/SyncControlUnit.h"

namespace qz {
namespace {

using platform::TModalAction;
using platform::TModalAnswer;
using platform::TUserStep;
using platform::Variant;
namespace ol = platform::outlook;

// Walks one wizard object through its pages, either control by control or as a modal run scripted
// beforehand, over an Outlook profile held in memory. The folder list is read through the session
// on this thread, so SetUp logs on first, and tests add their stores before the form is shown. The
// form survives being closed, and later shows must reset what earlier ones left: page, edits,
// captions and the default mode. Two globals, SavedNextCaption and MoreSettingsAllowed, outlive
// the form and are therefore reset both before and after each test.
class WizardTest : public test::DialogFixture {
 protected:
  void SetUp() override {
    DialogFixture::SetUp();
    ol::RegisterOutlookClasses();
    ol::Model::Instance().Reset();
    ol::Model::Instance().UseMemoryProfile("en");
    // The logon comes after the classes and the profile have been set up, since it needs both.
    // AddStore and DefaultTopID then work through ThreadNamespace.
    ASSERT_TRUE(OutlookLogon(true, Variant()));
    SavedNextCaption.clear();
    MoreSettingsAllowed = false;
    Form = new TAddAccount(nullptr);
  }
  void TearDown() override {
    // The form goes while the session still exists. The model is reset last, after the logoff and
    // the base fixture, so nothing still in use loses its store.
    delete Form;
    SavedNextCaption.clear();
    MoreSettingsAllowed = false;
    OutlookLogon(false, Variant());
    platform::ClearMemberFaults();
    DialogFixture::TearDown();
    ol::Model::Instance().Reset();
  }
  // A store added to the profile whose top folder is called Name, with a
  // contacts folder below it when WithContacts; its top folder's entry ID.
  static std::string AddStore(const std::string& path, const std::u16string& name, bool WithContacts) {
    ol::Model::Instance().AddStore(path);
    const Variant folders = ThreadNamespace.Get("Folders");
    // Outlook collections count from 1 and the new store is the last one, so Count is its index.
    const Variant top = folders.Call("Item", {folders.Get("Count").ToInt()});
    top.Put("Name", Variant(name));
    // The mail folder is added in either case, so a store without contacts is left out for lack of
    // a contacts folder and not because it is empty.
    top.Get("Folders").Call("Add", {Variant(u"Mail"), Variant(ol::olFolderInbox)});
    if (WithContacts) top.Get("Folders").Call("Add", {Variant(u"People"), Variant(ol::olFolderContacts)});
    return top.Get("EntryID").ToUTF8();
  }
  static std::string DefaultTopID() {
    // Goes up from the default contacts folder to its parent, the top folder of the default store,
    // and so does not depend on the order of the stores.
    return ThreadNamespace.Call("GetDefaultFolder", {Variant(ol::olFolderContacts)}).Get("Parent").Get("EntryID").ToUTF8();
  }
  std::vector<std::u16string> Lines() const {
    std::vector<std::u16string> lines;
    for (int i = 0; i < Form->FolderList->ItemCount(); ++i) lines.push_back(Form->FolderList->GetItem(i));
    return lines;
  }
  platform::TTntPanel* VisiblePage() const {
    platform::TTntPanel* shown = nullptr;
    for (platform::TTntPanel* p : {Form->NamePanel, Form->EmailPanel, Form->OtherPanel, Form->FinishPanel})
      if (p->GetVisible()) {
        // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value. Null means that no page is visible.
        EXPECT_EQ(shown, nullptr) << "two pages shown";
        shown = p;
      }
    return shown;
  }
  static std::string Focused(const platform::TForm& f) {
    // An empty name stands for no focus, which keeps the comparison with a row's text free of a
    // null check.
    return f.GetActiveControl() ? f.GetActiveControl()->GetName() : "";
  }

  TAddAccount* Form = nullptr;
};

// ---- pages -------------------------------------------------------------------------------------
TEST_F(WizardTest, PagesNextAndBack) {
  // Allowed from the start, so the rows also show that the button stays hidden until the last
  // page.
  MoreSettingsAllowed = true;
  Form->Show();
  struct Step {
    const char* what;
    std::function<void(TAddAccount&)> act;
    int page;
    const char* panel;
    const char16_t* heading;
    bool backVisible, backEnabled, nextEnabled;
    const char16_t* nextCaption;
    bool moreVisible;
    const char* focus;
  };
  // The rows are built from pointers to members, so each action names its control and is given the
  // form only when it runs. Focus is set first, as the row expects it on the edit just typed into.
  auto type = [](platform::TTntEdit* TAddAccount::*edit, const char16_t* text) {
    return [edit, text](TAddAccount& f) {
      (f.*edit)->SetFocus();
      EXPECT_TRUE((f.*edit)->UserInput(text));
    };
  };
  auto click = [](platform::TTntButton* TAddAccount::*button) {
    return [button](TAddAccount& f) { EXPECT_TRUE((f.*button)->UserClick()); };
  };
  // The rows build on each other, so their order matters. Page 1 needs both e-mail and server but
  // no password. After "back" the edits are kept, which is why the second "next" finds the button
  // enabled at once.
  const Step steps[] = {
      {"shown", [](TAddAccount&) {}, 0, "NamePanel", u"Your Name", true, false, false, u"Next >", false, "NameEdit"},
      {"name typed", type(&TAddAccount::NameEdit, u"Anna"), 0, "NamePanel", u"Your Name", true, false, true,
       u"Next >", false, "NameEdit"},
      {"name emptied", type(&TAddAccount::NameEdit, u""), 0, "NamePanel", u"Your Name", true, false, false,
       u"Next >", false, "NameEdit"},
      {"name again", type(&TAddAccount::NameEdit, u"Anna"), 0, "NamePanel", u"Your Name", true, false, true,
       u"Next >", false, "NameEdit"},
      {"next", click(&TAddAccount::NextButton), 1, "EmailPanel", u"Account Properties", true, true, false, u"Next >",
       false, "EmailEdit"},
      {"e-mail only", type(&TAddAccount::EmailEdit, u"a@x.org"), 1, "EmailPanel", u"Account Properties", true, true,
       false, u"Next >", false, "EmailEdit"},
      {"server, no password", type(&TAddAccount::ServerEdit, u"gw.x.org"), 1, "EmailPanel", u"Account Properties",
       true, true, true, u"Next >", false, "ServerEdit"},
      {"password", type(&TAddAccount::PassEdit, u"pw"), 1, "EmailPanel", u"Account Properties", true, true, true,
       u"Next >", false, "PassEdit"},
      {"back", click(&TAddAccount::PreviousButton), 0, "NamePanel", u"Your Name", true, false, true, u"Next >", false,
       "NameEdit"},
      {"next", click(&TAddAccount::NextButton), 1, "EmailPanel", u"Account Properties", true, true, true, u"Next >",
       false, "EmailEdit"},
      {"next", click(&TAddAccount::NextButton), 2, "OtherPanel", u"Integration Mode", true, true, true, u"Next >",
       false, "OldFolder"},
      {"next", click(&TAddAccount::NextButton), 3, "FinishPanel", u"Account Configuration Complete", false, true,
       true, u"&Finish", true, "NextButton"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    s.act(*Form);
    EXPECT_EQ(Form->Page, s.page);
    // Fatal, because the next line uses the pointer.
    ASSERT_NE(VisiblePage(), nullptr);
    EXPECT_EQ(VisiblePage()->GetName(), s.panel);
    EXPECT_EQ(Form->TopMenuLabel->GetCaption(), s.heading);
    EXPECT_EQ(Form->PreviousButton->GetVisible(), s.backVisible);
    // On the last page the button is hidden, and the row's value for its enabled state says
    // nothing.
    if (s.backVisible) {
      EXPECT_EQ(Form->PreviousButton->GetEnabled(), s.backEnabled);
    }
    EXPECT_EQ(Form->NextButton->GetEnabled(), s.nextEnabled);
    EXPECT_EQ(Form->NextButton->GetCaption(), s.nextCaption);
    EXPECT_EQ(Form->MoreButton->GetVisible(), s.moreVisible);
    EXPECT_EQ(Focused(*Form), s.focus);
  }
  // The three clicks on Next so far have only turned pages; the dialog is not to close before
  // Finish.
  EXPECT_EQ(Form->GetModalResult(), platform::mrNone);
  Form->NextButton->UserClick();
  // The pages are 0 to 3, so 4 means that the wizard has gone past the last one.
  EXPECT_EQ(Form->Page, 4);
  EXPECT_EQ(Form->GetModalResult(), platform::mrOk);
  Form->Hide();
}

TEST_F(WizardTest, TagsAndTheSharedChangeHandler) {
  EXPECT_EQ(Form->NameEdit->GetTag(), 0);
  // The tag tells the shared handler which rule to apply: 0 judges by the name, 1 by e-mail and
  // server together.
  for (auto* e : {Form->EmailEdit, Form->ServerEdit, Form->PassEdit}) EXPECT_EQ(e->GetTag(), 1) << e->GetName();
  EXPECT_EQ(Form->PassEdit->GetPasswordChar(), u'*');
  EXPECT_EQ(Form->FolderList->GetStyle(), platform::csDropDownList);
  // A change of the name on a later page judges by the name alone.
  Form->EmailEdit->SetText(u"a@x.org");
  Form->ServerEdit->SetText(u"");
  Form->NameEdit->SetText(u"x");
  EXPECT_TRUE(Form->NextButton->GetEnabled());
  // The same handler now goes by the tag 1 of the password edit. The server is still empty, so
  // Next is disabled although the name is filled in.
  Form->PassEdit->SetText(u"p");
  EXPECT_FALSE(Form->NextButton->GetEnabled());
}

// Eight runs on one form. Each must begin on page 0 with empty edits, or the steps for its page
// would lead elsewhere.
TEST_F(WizardTest, CancelAndEscapeOnEveryPage) {
  for (int page = 0; page < 4; ++page) {
    for (TModalAction how : {TModalAction::Cancel, TModalAction::Escape}) {
      SCOPED_TRACE(testing::Message() << "page " << page << (how == TModalAction::Cancel ? " cancel" : " escape"));
      std::vector<TUserStep> steps;
      // The steps add up: page 2, for instance, takes the name, Next, then e-mail, server and
      // Next. Page 0 needs none.
      if (page >= 1) steps = {TUserStep::TypeText("NameEdit", u"A"), TUserStep::ClickOn("NextButton")};
      if (page >= 2) {
        steps.push_back(TUserStep::TypeText("EmailEdit", u"a@x.org"));
        steps.push_back(TUserStep::TypeText("ServerEdit", u"s"));
        steps.push_back(TUserStep::ClickOn("NextButton"));
      }
      if (page >= 3) steps.push_back(TUserStep::ClickOn("NextButton"));
      Driver.Queue("AddAccount", TModalAnswer({}, how, "", steps));
      EXPECT_EQ(Form->ShowModal(), platform::mrCancel);
      // Cancelling does not move the page, so it tells how far the steps really came.
      EXPECT_EQ(Form->Page, page);
    }
  }
  EXPECT_EQ(Driver.ScriptErrors(), 0);
}

// ---- integration mode ------------------------------------------------------------------------------
TEST_F(WizardTest, FirstAccountIntegratesLaterOnesGetAStore) {
  Form->Show();
  EXPECT_TRUE(Form->OldFolder->GetChecked());
  EXPECT_FALSE(Form->FolderList->GetEnabled());
  // Jumps straight to the mode page: setting Page changes nothing on the screen until ShowPage is
  // called, and the edits of the earlier pages are not checked on this way.
  Form->Page = 2;
  Form->ShowPage();
  // The list is usable only while SelectFolder is chosen; either of the other two modes disables
  // it.
  EXPECT_TRUE(Form->SelectFolder->UserClick());
  EXPECT_TRUE(Form->FolderList->GetEnabled());
  EXPECT_FALSE(Form->OldFolder->GetChecked());
  EXPECT_TRUE(Form->NewFolder->UserClick());
  EXPECT_FALSE(Form->FolderList->GetEnabled());
  Form->Hide();

  auto* account = new TUserSetting;
  account->Section = account->Email = "a@x.org";
  UserSettings->Add(account);
  // The default is worked out anew at each show. With one account present it is NewFolder,
  // whatever was chosen in the show before.
  Form->Show();
  EXPECT_TRUE(Form->NewFolder->GetChecked());
  EXPECT_FALSE(Form->OldFolder->GetChecked());
  EXPECT_FALSE(Form->FolderList->GetEnabled());
  Form->Page = 2;
  Form->ShowPage();
  EXPECT_EQ(Focused(*Form), "NewFolder");
  EXPECT_TRUE(Form->SelectFolder->UserClick());
  // Showing the page again must put the focus on the chosen button, not on the default one.
  Form->Page = 2;
  Form->ShowPage();
  EXPECT_EQ(Focused(*Form), "SelectFolder");
  Form->Hide();
}

// ---- the folder list ---------------------------------------------------------------------------------
TEST_F(WizardTest, FolderListHoldsTopFoldersWithContacts) {
  const std::string work = AddStore("/mem/work.pst", u"Work Files", true);
  AddStore("/mem/archive.pst", u"Archive", false);
  const std::string club = AddStore("/mem/club.pst", u"Club Ärzte", true);
  Form->Show();
  EXPECT_EQ(Lines(), (std::vector<std::u16string>{u"Personal Folders", u"Work Files", u"Club Ärzte"}));
  // Both lists run in step: line i of the box belongs to StoreIDs[i]. "Archive" is missing from
  // both, so "Club Ärzte" has index 2 and not 3.
  EXPECT_EQ(Form->StoreIDs, (std::vector<std::string>{DefaultTopID(), work, club}));
  EXPECT_EQ(Form->FolderList->GetItemIndex(), 0);
  EXPECT_EQ(Form->FolderList->GetText(), u"Personal Folders");
  Form->Hide();
}

// All three top folders have contacts here, so the number of lines is the number of folders read
// in full before the fault.
TEST_F(WizardTest, FailingWalkKeepsLinesAndIDsTogether) {
  const std::string work = AddStore("/mem/work.pst", u"Work Files", true);
  AddStore("/mem/club.pst", u"Club", true);
  struct Case {
    const char* type;
    const char* member;
    int call;
    size_t lines;
  };
  // The number is the call that fails, counted from 1. With Name failing at 2, the first folder is
  // complete and the second has only its entry ID, which must not be kept.
  const Case cases[] = {
      {"MAPIFolder", "Name", 2, 1},     // the second folder's name fails after its entry ID was read
      {"MAPIFolder", "EntryID", 3, 2},  // the third folder's entry ID
      {"_Folders", "Item", 1, 0},       // the first top-level folder cannot be taken
      {"_Folders", "Count", 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + "." + c.member);
    platform::ClearMemberFaults();
    platform::InjectMemberFault(c.type, c.member, c.call, platform::E_FAIL);
    // Called again and again on the same form, so it must empty both lists first; otherwise the
    // counts would grow from row to row.
    Form->FillStoreList();
    EXPECT_EQ(static_cast<size_t>(Form->FolderList->ItemCount()), c.lines);
    EXPECT_EQ(Form->StoreIDs.size(), c.lines);
    // Read only after the walk: DefaultTopID asks for an entry ID itself, which would count
    // towards the call that is to fail.
    const std::vector<std::string> ids = {DefaultTopID(), work};
    for (size_t i = 0; i < c.lines && i < ids.size(); ++i) EXPECT_EQ(Form->StoreIDs[i], ids[i]);
    // The first line is chosen even when the walk broke off later; an empty list has no choice.
    EXPECT_EQ(Form->FolderList->GetItemIndex(), c.lines ? 0 : -1);
  }
}

TEST_F(WizardTest, NoOutlookSessionGivesAnEmptyList) {
  OutlookLogon(false, Variant());  // no session on this thread at all
  Form->Show();
  EXPECT_EQ(Form->FolderList->ItemCount(), 0);
  EXPECT_TRUE(Form->StoreIDs.empty());
  // The caller then falls back to a store of the account's own.
  EXPECT_EQ(Form->FolderList->GetText(), u"");
  Form->Hide();
  // Logged on again so that TearDown ends a session here as it does after the other tests.
  ASSERT_TRUE(OutlookLogon(true, Variant()));
}

// ---- repeated runs and "More Settings..." ----------------------------------------------------------------
// The user's whole walk to the last page; then `last`.
std::vector<TUserStep> WalkToEnd() {
  // Three clicks on Next lead from page 0 to page 3. Each needs the button enabled, hence the name
  // before the first and e-mail and server before the second; the mode page is passed with its
  // default.
  return {TUserStep::TypeText("NameEdit", u"Anna"), TUserStep::ClickOn("NextButton"),
          TUserStep::TypeText("EmailEdit", u"a@x.org"), TUserStep::TypeText("ServerEdit", u"gw"),
          TUserStep::ClickOn("NextButton"), TUserStep::ClickOn("NextButton")};
}

TEST_F(WizardTest, SecondRunStartsAfreshWithNextAndBack) {
  // The closing click is on the same NextButton, which reads "&Finish" by then, and it ends the
  // dialog with mrOk.
  Driver.Queue("AddAccount", TModalAnswer({}, TModalAction::Click, "NextButton", WalkToEnd()));
  ASSERT_EQ(Form->ShowModal(), platform::mrOk);
  // The closed form keeps the look of the last page, which is what the second run has to undo.
  EXPECT_EQ(Form->NextButton->GetCaption(), u"&Finish");
  EXPECT_FALSE(Form->PreviousButton->GetVisible());
  EXPECT_EQ(Form->EmailEdit->GetText(), u"a@x.org");

  // The second run: empty edits, "Next >", Back usable on page 1.
  Driver.Queue("AddAccount", TModalAnswer({}, TModalAction::Cancel, "",
                                          {TUserStep::TypeText("NameEdit", u"B"), TUserStep::ClickOn("NextButton"),
                                           TUserStep::ClickOn("PreviousButton")}));
  EXPECT_EQ(Form->ShowModal(), platform::mrCancel);
  const auto shows = Driver.Shows();
  ASSERT_EQ(shows.size(), 2u);
  // The controls are recorded as the dialog opens, before the steps are played: NameEdit is empty
  // here although the script types "B" into it.
  for (const auto& c : shows[1].Controls) {
    if (c.Name == "NextButton") {
      EXPECT_EQ(c.Text, u"Next >");
    }
    if (c.Name == "NameEdit" || c.Name == "EmailEdit" || c.Name == "ServerEdit" || c.Name == "PassEdit") {
      EXPECT_EQ(c.Text, u"") << c.Name;
    }
  }
  EXPECT_EQ(Form->Page, 0) << "Back was played";
  EXPECT_FALSE(Form->OpenAccountDialog);
  // The caption saved is that of the first pages and not "&Finish", or later runs would start with
  // the wrong text.
  EXPECT_EQ(SavedNextCaption, "Next >");
  EXPECT_EQ(Driver.ScriptErrors(), 0);

  // A wizard made anew later in the program takes the saved caption.
  delete Form;
  Form = new TAddAccount(nullptr);
  // Set after the form was made but before it is shown, so the caption must be taken at the show
  // and not in the constructor.
  SavedNextCaption = "Weiter >";
  Form->Show();
  EXPECT_EQ(Form->NextButton->GetCaption(), u"Weiter >");
  Form->Hide();
}

TEST_F(WizardTest, MoreSettingsOnlyWhenAllowed) {
  for (bool allowed : {false, true}) {
    SCOPED_TRACE(allowed);
    Driver.Clear();
    MoreSettingsAllowed = allowed;
    Driver.Queue("AddAccount", TModalAnswer({}, TModalAction::Click, "MoreButton", WalkToEnd()));
    // When the button is hidden the click fails, which counts as a script error, and the run ends
    // as cancelled. When it is allowed, the click finishes the wizard with mrOk like Finish does.
    const int result = Form->ShowModal();
    if (allowed) {
      EXPECT_EQ(result, platform::mrOk);
      EXPECT_TRUE(Form->OpenAccountDialog);
      EXPECT_EQ(Driver.ScriptErrors(), 0);
    } else {
      EXPECT_EQ(result, platform::mrCancel) << "there is no More Settings button to press";
      EXPECT_FALSE(Form->OpenAccountDialog);
      EXPECT_GT(Driver.ScriptErrors(), 0);
    }
  }
  // Finishing normally leaves the flag clear.
  Driver.Clear();
  // The run before left OpenAccountDialog set and the button still allowed, so a clear flag at the
  // end shows that each run resets it.
  Driver.Queue("AddAccount", TModalAnswer({}, TModalAction::Click, "NextButton", WalkToEnd()));
  EXPECT_EQ(Form->ShowModal(), platform::mrOk);
  EXPECT_FALSE(Form->OpenAccountDialog);
}

}  // namespace
}  // namespace qz
