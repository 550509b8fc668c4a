// The list-view manager: which button clicks it takes over, the button
// actions on objects and rows (refused deletes, empty adds, moves at the
// ends, a disabled list), who frees the objects (counted under ASan), moves
// after a column sort, and the user's keys, clicks and double clicks
// through the scripted driver.
#include "addin/ExtListViewManagement.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/forms/ModalDriver.h"

namespace qz {
namespace {

using namespace platform;

// An object of the list that counts the living instances.
class TCounted : public TObject {
 public:
  TCounted(std::u16string name, int number) : Name(std::move(name)), Number(number) { ++Alive; }
  ~TCounted() override { --Alive; }
  std::u16string Name;
  int Number;
  static int Alive;
};
int TCounted::Alive = 0;

template <class T>
T* Make(TForm* form, const std::string& name, const std::u16string& caption = u"") {
  auto* c = new T(form);
  c->SetName(name);
  c->SetParent(form);
  c->SetCaption(caption);
  return c;
}

// A dialog with the list, its five buttons and OK / Cancel. Events and the
// buttons' own clicks are set by each test before Load (the form's
// description); the objects are owned by the form.
class TListForm : public TForm {
 public:
  explicit TListForm(TComponent* owner) : TForm(owner) {
    SetName("ListForm");
    List = Make<TExtListViewManagement>(this, "List");
    List->AddColumn(u"Name", 100);
    List->AddColumn(u"Number", 60);
    Add = Make<TButton>(this, "Add", u"&Add");
    Edit = Make<TButton>(this, "Edit", u"&Edit");
    Delete = Make<TButton>(this, "Delete", u"&Delete");
    Up = Make<TButton>(this, "Up", u"&Up");
    Down = Make<TButton>(this, "Down", u"D&own");
    Cancel = Make<TButton>(this, "CancelButton", u"&Cancel");
    Cancel->SetModalResult(mrCancel);
    List->ButtonAdd = Add;
    List->ButtonEdit = Edit;
    List->ButtonDelete = Delete;
    List->ButtonUp = Up;
    List->ButtonDown = Down;
    List->OnItemDisplay = [](TObject*, TObject* object, int32_t& image, std::u16string& caption,
                             std::vector<std::u16string>& subs) {
      auto* c = static_cast<TCounted*>(object);
      caption = c->Name;
      image = c->Number % 2;
      subs.clear();
      subs.push_back(std::u16string(1, static_cast<char16_t>(u'0' + c->Number)));
    };
  }
  // Objects named by their letters, numbered 1, 2, ... in order.
  void Fill(const std::u16string& names) {
    int n = 0;
    for (char16_t ch : names) List->Objects()->Add(new TCounted(std::u16string(1, ch), ++n));
    List->RefreshItems();
  }
  void Load() { NotifyLoaded(*this); }
  ~TListForm() override {
    // Objects is the list's; what is still in it belongs to the dialog.
    if (List) List->Objects()->FreeAll();
  }

  std::u16string Rows() const {
    std::u16string s;
    for (int i = 0; i < List->ItemCount(); ++i) s += List->Items(i)->GetCaption();
    return s;
  }
  std::u16string ObjectNames() const {
    std::u16string s;
    for (int32_t i = 0; i < List->Objects()->Count(); ++i) s += static_cast<TCounted*>(List->Objects()->Get(i))->Name;
    return s;
  }
  // Enabled buttons as letters: A E D U O.
  std::string Enabled() const {
    std::string s;
    if (Add->GetEnabled()) s += 'A';
    if (Edit->GetEnabled()) s += 'E';
    if (Delete->GetEnabled()) s += 'D';
    if (Up->GetEnabled()) s += 'U';
    if (Down->GetEnabled()) s += 'O';
    return s;
  }

  TExtListViewManagement* List;
  TButton *Add, *Edit, *Delete, *Up, *Down, *Cancel;
};

class ExtListViewManagementTest : public ::testing::Test {
 protected:
  void SetUp() override { TCounted::Alive = 0; }
  void TearDown() override { EXPECT_EQ(0, TCounted::Alive) << "objects leaked or freed twice"; }
};

TEST_F(ExtListViewManagementTest, ButtonsAreTakenOverOrKept) {
  struct Case {
    const char* what;
    bool eventsSet;   // OnItemAdd, OnItemEdit, OnItemDelete set
    bool ownClicks;   // every button has an OnClick of its own in the form
    std::string ran;  // what clicking Add, Edit, Delete, Up, Down ran, in order
  };
  const Case cases[] = {
      // The list's actions: a (add), e (edit), d (delete confirmation); Up and Down move (no mark).
      {"events set, no own clicks", true, false, "aed"},
      // Add, Edit and Delete are taken over whenever their event is set; Up and Down keep their own.
      {"events set, own clicks", true, true, "aedUO"},
      {"no events, own clicks", false, true, "AEDUO"},
      {"no events, no own clicks", false, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TListForm form(nullptr);
    std::string ran;
    if (c.eventsSet) {
      form.List->OnItemAdd = [&ran](TObject*, TObject*&) { ran += 'a'; };
      form.List->OnItemEdit = [&ran](TObject*, TObject*) { ran += 'e'; };
      form.List->OnItemDelete = [&ran](TObject*, TObject*, bool& del) {
        ran += 'd';
        del = false;
      };
    }
    if (c.ownClicks) {
      TButton* buttons[] = {form.Add, form.Edit, form.Delete, form.Up, form.Down};
      const char marks[] = "AEDUO";
      for (int i = 0; i < 5; ++i) {
        char mark = marks[i];
        buttons[i]->OnClick = [&ran, mark](TObject*) { ran += mark; };
      }
    }
    form.Fill(u"xyz");
    form.Load();
    form.Load();  // a second Loaded changes nothing
    form.List->SetItemIndex(1);
    for (TButton* b : {form.Add, form.Edit, form.Delete, form.Up, form.Down}) b->Click();
    EXPECT_EQ(c.ran, ran);
    // Up and Down without own clicks moved y up and then down again.
    EXPECT_EQ(u"xyz", form.Rows());
  }
}

TEST_F(ExtListViewManagementTest, ButtonActions) {
  struct Case {
    const char* what;
    std::u16string objects;
    int selected;
    std::function<void(TListForm&)> events;  // set before Load
    std::function<void(TListForm&)> act;
    std::u16string rows;
    std::u16string objectsAfter;
    int alive;
    std::string enabled;  // after the action
  };
  const auto none = [](TListForm&) {};
  const auto confirm = [](TListForm& f) {
    f.List->OnItemDelete = [](TObject*, TObject*, bool&) {};
    f.List->OnItemAdd = [](TObject*, TObject*& obj) { obj = new TCounted(u"n", 9); };
    f.List->OnItemEdit = [](TObject*, TObject* obj) { static_cast<TCounted*>(obj)->Name = u"e"; };
  };
  const Case cases[] = {
      // Deleting a row changes no selection, so the buttons stay as they were.
      {"delete confirmed frees the object", u"abc", 1, confirm, [](TListForm& f) { f.Delete->Click(); }, u"ac", u"ac",
       2, "AEDUO"},
      {"delete refused keeps row and object", u"abc", 1,
       [](TListForm& f) { f.List->OnItemDelete = [](TObject*, TObject*, bool& del) { del = false; }; },
       [](TListForm& f) { f.Delete->Click(); }, u"abc", u"abc", 3, "AEDUO"},
      {"delete without a selection does nothing", u"abc", -1, confirm, [](TListForm& f) { f.Delete->Click(); },
       u"abc", u"abc", 3, "A"},
      {"add appends object and row", u"ab", 0, confirm, [](TListForm& f) { f.Add->Click(); }, u"abn", u"abn", 3,
       "AEDO"},
      {"an add that makes nothing adds nothing", u"ab", 0,
       [](TListForm& f) { f.List->OnItemAdd = [](TObject*, TObject*&) {}; }, [](TListForm& f) { f.Add->Click(); },
       u"ab", u"ab", 2, "AEDO"},
      {"edit shows the row anew", u"ab", 1, confirm, [](TListForm& f) { f.Edit->Click(); }, u"ae", u"ae", 2, "AEDU"},
      {"first row up does nothing", u"abc", 0, none, [](TListForm& f) { f.Up->Click(); }, u"abc", u"abc", 3, "AEDO"},
      {"last row down does nothing", u"abc", 2, none, [](TListForm& f) { f.Down->Click(); }, u"abc", u"abc", 3,
       "AEDU"},
      {"up moves row and object", u"abc", 2, none, [](TListForm& f) { f.Up->Click(); }, u"acb", u"acb", 3, "AEDUO"},
      {"a refused move stays", u"abc", 1,
       [](TListForm& f) { f.List->OnItemDown = [](TObject*, TObject*, bool& move) { move = false; }; },
       [](TListForm& f) { f.Down->Click(); }, u"abc", u"abc", 3, "AEDUO"},
      {"a disabled list disables every button", u"abc", 1, none,
       [](TListForm& f) {
         f.List->SetEnabled(false);
         f.List->UpdateButtons();
       },
       u"abc", u"abc", 3, ""},
      {"Clear frees nothing", u"abc", 1, none,
       [](TListForm& f) {
         std::vector<TObject*> kept;
         for (int32_t i = 0; i < f.List->Objects()->Count(); ++i) kept.push_back(f.List->Objects()->Get(i));
         f.List->Clear();
         for (TObject* o : kept) f.List->Objects()->Add(o);  // back to the dialog's care
       },
       u"", u"abc", 3, "AEDUO"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TCounted::Alive = 0;
    {
      TListForm form(nullptr);
      c.events(form);
      form.Fill(c.objects);
      form.Load();
      form.List->SetItemIndex(c.selected);
      c.act(form);
      EXPECT_EQ(c.rows, form.Rows());
      EXPECT_EQ(c.objectsAfter, form.ObjectNames());
      EXPECT_EQ(c.alive, TCounted::Alive);
      EXPECT_EQ(c.enabled, form.Enabled());
    }
  }
}

TEST_F(ExtListViewManagementTest, RowsShowTheirObjectsAndMovesFollowThemAfterASort) {
  TListForm form(nullptr);
  form.List->SetAutoColumnSort(acsSortToggle);
  form.List->SetSortColumn(1);
  form.Fill(u"cab");  // numbers c1 a2 b3
  form.Load();
  ASSERT_EQ(u"cab", form.Rows());
  EXPECT_EQ(u"2", form.List->Items(1)->SubItems().at(0));
  EXPECT_EQ(0, form.List->Items(1)->GetImageIndex());
  EXPECT_EQ(form.List->Objects()->Get(1), form.List->Items(1)->GetData());

  ASSERT_TRUE(form.List->UserClickColumn(0));
  EXPECT_EQ(u"abc", form.Rows());
  EXPECT_EQ(u"cab", form.ObjectNames());  // the objects keep their order while sorted
  // Down on the first row: a and b change places, in the rows and among the objects.
  form.List->SetItemIndex(0);
  form.Down->Click();
  EXPECT_EQ(u"bac", form.Rows());
  EXPECT_EQ(u"cba", form.ObjectNames());
  EXPECT_EQ(1, form.List->GetItemIndex());
  EXPECT_EQ(u"a", static_cast<TCounted*>(form.List->GetSelected()->GetData())->Name);
  // A second click on the column sorts downwards; a refresh shows the objects' order.
  form.List->UserClickColumn(0);
  EXPECT_EQ(u"cba", form.Rows());
  form.List->RefreshItems();
  EXPECT_EQ(u"cba", form.Rows());
  EXPECT_EQ(acsSortToggle, form.List->GetAutoColumnSort());

  // A resort asked while updating waits for the last EndUpdate.
  form.List->BeginUpdate();
  form.List->BeginUpdate();
  form.List->UserClickColumn(1);
  EXPECT_EQ(u"cba", form.Rows());
  form.List->EndUpdate();
  EXPECT_EQ(u"cba", form.Rows());
  form.List->EndUpdate();
  EXPECT_EQ(u"cab", form.Rows());  // by number: c1 a2 b3
}

TEST_F(ExtListViewManagementTest, TheUserWorksTheListThroughTheDialog) {
  TScriptedModalDriver driver;
  TModalDriverScope scope(&driver);
  TListForm form(nullptr);
  form.List->SetCheckboxes(true);
  std::vector<std::u16string> edited, deleteAsked, checkedShown;
  std::string userEvents;
  form.List->OnItemEdit = [&edited](TObject*, TObject* obj) { edited.push_back(static_cast<TCounted*>(obj)->Name); };
  form.List->OnItemDelete = [&deleteAsked](TObject*, TObject* obj, bool&) {
    deleteAsked.push_back(static_cast<TCounted*>(obj)->Name);
  };
  // The dialog's own handlers still run after the list's.
  form.List->OnClick = [&userEvents](TObject*) { userEvents += 'c'; };
  form.List->OnEnter = [&userEvents](TObject*) { userEvents += 'n'; };
  form.List->OnKeyDown = [&userEvents](TObject*, WORD& key, TShiftState) { userEvents += key == VK_DELETE ? 'D' : 'k'; };
  // The display handler may set the row's check box while it is shown.
  const auto display = form.List->OnItemDisplay;
  form.List->OnItemDisplay = [&, display](TObject* s, TObject* o, int32_t& i, std::u16string& cap,
                                          std::vector<std::u16string>& subs) {
    display(s, o, i, cap, subs);
    ASSERT_NE(nullptr, form.List->DisplayingItem());
    form.List->DisplayingItem()->SetChecked(static_cast<TCounted*>(o)->Number == 1);
  };
  form.Fill(u"abc");
  form.Load();
  EXPECT_TRUE(form.List->Items(0)->GetChecked());
  EXPECT_EQ(nullptr, form.List->DisplayingItem());
  form.OnShow = [&form](TObject*) { form.List->SetFocus(); };

  driver.QueueSteps("ListForm", {
                                    TUserStep::ClickRowLabel("List", 1),     // b selected
                                    TUserStep::Press("List", VK_RETURN),     // edits b (no default button)
                                    TUserStep::DoubleClick("List", 2),       // selects and edits c
                                    TUserStep::Press("List", VK_DELETE),     // deletes c
                                    TUserStep::ClickStateIcon("List", 0),    // unticks a, selection stays
                                    TUserStep::Press("List", VK_UP),         // a selected
                                }, TModalAction::Cancel);
  EXPECT_EQ(mrCancel, form.ShowModal());
  EXPECT_EQ(0, driver.ScriptErrors());
  EXPECT_EQ((std::vector<std::u16string>{u"b", u"c"}), edited);
  EXPECT_EQ(std::vector<std::u16string>{u"c"}, deleteAsked);
  EXPECT_EQ(u"ab", form.Rows());
  EXPECT_EQ(u"ab", form.ObjectNames());
  EXPECT_FALSE(form.List->Items(0)->GetChecked());
  EXPECT_EQ(0, form.List->GetItemIndex());
  // Entered once (focus on show); clicks for the label, the double click's first press and the
  // state icon; keys Enter, Delete, Up.
  EXPECT_EQ("nckcDck", userEvents);
  // Row a is the first: Up is disabled, the others follow the selection.
  EXPECT_EQ("AEDO", form.Enabled());
}

TEST_F(ExtListViewManagementTest, EnteringAListWithoutSelectionFocusesTheFirstRow) {
  TScriptedModalDriver driver;
  TModalDriverScope scope(&driver);
  TListForm form(nullptr);
  form.Fill(u"ab");
  form.Load();
  driver.QueueSteps("ListForm", {TUserStep::ClickOn("Add")}, TModalAction::None);
  driver.QueueSteps("ListForm", {TUserStep::LeaveControl("CancelButton")}, TModalAction::Cancel);
  EXPECT_EQ(mrCancel, form.ShowModal());
  EXPECT_EQ(0, driver.ScriptErrors());
  EXPECT_EQ(nullptr, form.List->GetSelected());
  ASSERT_NE(nullptr, form.List->GetItemFocused());
  EXPECT_EQ(0, form.List->GetItemFocused()->GetIndex());
}

}  // namespace
}  // namespace qz
