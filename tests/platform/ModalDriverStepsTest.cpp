// The modal driver's steps on rich edits and tree views, the keys held
// during the user's moves, the messages a modal form's handlers post, and
// the find dialog.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/forms/Dialogs.h"
#include "platform/forms/ModalDriver.h"
#include "platform/forms/RichEdit.h"
#include "platform/forms/StdCtrls2.h"
#include "platform/forms/TreeView.h"

namespace qz::platform {
namespace {

// Win32 leaves message numbers from WM_USER up to a window class for its own use, so this one
// cannot clash with a system message.
constexpr UINT WM_EDITITEM = WM_USER + 48;

// The form becomes both owner and parent, so no test deletes a control itself. The name matters
// because the steps address controls by it.
template <class T>
T* Make(TForm* form, const std::string& name) {
  auto* c = new T(form);
  c->SetName(name);
  c->SetParent(form);
  return c;
}

// A dialog with one control of each kind the steps reach; every handler
// notes what it saw and the keys held then.
class TStepsForm : public TForm {
 public:
  explicit TStepsForm(TComponent* owner) : TForm(owner) {
    SetName("StepsForm");
    Button = Make<TButton>(this, "Button");
    Check = Make<TCheckBox>(this, "Check");
    List = Make<TCheckListBox>(this, "List");
    List->SetItemsText(u"a\r\nb");
    View = Make<TListView>(this, "View");
    View->SetCheckboxes(true);
    View->AddItem()->SetCaption(u"row");
    Tree = Make<TTreeView>(this, "Tree");
    TTreeNode* top = Tree->Items().AddChild(nullptr, u"top");
    Tree->Items().AddChild(top, u"child");
    Tree->Items().AddChild(nullptr, u"second");
    // Opened so that the tree shows three rows: 0 is top, 1 is child and 2 is second. The steps
    // count shown rows, so with top closed row 1 would be second.
    top->Expand(false);
    Desc = Make<TRichEdit>(this, "Desc");
    // Positions count UTF-16 units: x is 0, the emoji takes 1 and 2, y is 3 and z is 4. Position 5
    // is already past the text.
    Desc->SetText(u"x\U0001F600yz");
    Ok = Make<TButton>(this, "OKButton");
    Ok->SetModalResult(mrOk);
    // Reads the held keys inside the handler, when the event runs, and appends them as the last
    // number. Shift counts 1, Alt 2 and Ctrl 4, so "Button click 4" means Ctrl was down.
    auto note = [this](const std::string& what) { Seen.push_back(what + " " + std::to_string(GetHeldKeys())); };
    Button->OnClick = [note](TObject*) { note("Button click"); };
    Check->OnClick = [note](TObject*) { note("Check click"); };
    List->OnClickCheck = [note](TObject*) { note("List check"); };
    // Two numbers end up in the line: the shift state passed to the handler, then the held keys
    // that note adds. Ctrl with Shift gives "View down 5 5", so both sources must agree.
    View->OnMouseDown = [note](TObject*, TMouseButton, TShiftState s, int, int) {
      note("View down " + std::to_string(s));
    };
    Tree->OnChange = [note](TObject*, TTreeNode* n) {
      const std::u16string text = n->GetText();
      note("Tree change " + std::string(text.begin(), text.end()));
    };
    Tree->OnDblClick = [note](TObject*) { note("Tree dblclick"); };
    Desc->OnMouseDown = [note](TObject*, TMouseButton b, TShiftState s, int, int) {
      note("Desc down " + std::to_string(b) + " " + std::to_string(s));
    };
    Desc->OnKeyDown = [note](TObject*, WORD& key, TShiftState s) {
      note("Desc key " + std::to_string(key) + " " + std::to_string(s));
    };
  }
  TButton* Button;
  TCheckBox* Check;
  TCheckListBox* List;
  TListView* View;
  TTreeView* Tree;
  TRichEdit* Desc;
  TButton* Ok;
  // Lines in the order the handlers ran. The tests compare the whole list, so an unexpected event
  // fails them as much as a missing one.
  std::vector<std::string> Seen;
};

TEST(ModalDriverSteps, StepsHoldTheirKeysForTheHandlers) {
  const struct {
    const char* name;
    TUserStep step;
    std::vector<std::string> seen;
  } cases[] = {
      {"click with Ctrl", TUserStep::ClickOn("Button", ssCtrl), {"Button click 4"}},
      {"click without keys", TUserStep::ClickOn("Button"), {"Button click 0"}},
      {"check box with Shift", TUserStep::ClickOn("Check", ssShift), {"Check click 1"}},
      {"tick with Alt", TUserStep::TickItem("List", 1, ssAlt), {"List check 2"}},
      {"list-view check box with Ctrl and Shift", TUserStep::ClickStateIcon("View", 0, ssCtrl | ssShift),
       {"View down 5 5"}},
      {"tree double click with Ctrl", TUserStep::DoubleClick("Tree", 1, ssCtrl),
       {"Tree change child 4", "Tree dblclick 4"}},
      {"key with Ctrl", TUserStep::Press("Desc", VK_HOME, ssCtrl), {"Desc key 36 4 4"}},
      {"right press on a character with Alt", TUserStep::PressChar("Desc", 3, mbRight, ssAlt), {"Desc down 1 2 2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TScriptedModalDriver driver;
    // Declared after the driver, so it is destroyed first and does not outlast the driver it
    // points to.
    TModalDriverScope scope(&driver);
    TStepsForm form(nullptr);
    driver.QueueSteps("StepsForm", {c.step}, TModalAction::Ok);
    EXPECT_EQ(mrOk, form.ShowModal());
    EXPECT_EQ(0, driver.ScriptErrors());
    EXPECT_EQ(c.seen, form.Seen);
    EXPECT_EQ(0, GetHeldKeys()) << "the keys are let go after the move";
  }
}

TEST(ModalDriverSteps, TreeNodesAndRichEditCharacters) {
  TScriptedModalDriver driver;
  TModalDriverScope scope(&driver);
  TStepsForm form(nullptr);
  // Double-clicking a row that is not selected first moves the selection, so OnChange comes before
  // OnDblClick.
  driver.QueueSteps("StepsForm",
                    {TUserStep::SelectIndex("Tree", 2), TUserStep::DoubleClick("Tree", 0),
                     TUserStep::PressChar("Desc", 3)},
                    TModalAction::Ok);
  EXPECT_EQ(mrOk, form.ShowModal());
  EXPECT_EQ(0, driver.ScriptErrors());
  EXPECT_EQ((std::vector<std::string>{"Tree change second 0", "Tree change top 0", "Tree dblclick 0",
                                      "Desc down 0 0 0"}),
            form.Seen);
  EXPECT_EQ(3, form.Desc->GetSelStart()) << "after the surrogate pair";

  // Such a step costs one script error and reaches no handler, yet the OK that follows still
  // closes the form.
  const struct {
    const char* name;
    TUserStep step;
  } refused[] = {
      {"a row not shown", TUserStep::SelectIndex("Tree", 3)},
      {"a double click below the rows", TUserStep::DoubleClick("Tree", 5)},
      {"past the text", TUserStep::PressChar("Desc", 5)},
      {"not a rich edit", TUserStep::PressChar("Button", 0)},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    // Driver and form are reused, so the error count and the notes must start from nothing for the
    // check of exactly one error to hold.
    driver.Clear();
    form.Seen.clear();
    driver.QueueSteps("StepsForm", {r.step}, TModalAction::Ok);
    EXPECT_EQ(mrOk, form.ShowModal());
    EXPECT_EQ(1, driver.ScriptErrors());
    EXPECT_TRUE(form.Seen.empty());
  }
}

// A posted message waits until the handler that posted it has returned. The expected lists show
// that the driver lets it run before making its next move.
TEST(ModalDriverSteps, PostedMessagesRunBeforeTheNextMove) {
  const struct {
    const char* name;
    bool postOnShow;
    std::vector<TUserStep> steps;
    TModalAction action;
    int result;
    std::vector<std::string> seen;
  } cases[] = {
      {"a click's post runs before the next click",
       false,
       {TUserStep::ClickOn("Button"), TUserStep::ClickOn("Check")},
       TModalAction::Ok,
       mrOk,
       {"Button click 0", "message 1", "Check click 0"}},
      {"OnShow's post runs before the first move",
       true,
       {TUserStep::ClickOn("Check")},
       TModalAction::Ok,
       mrOk,
       {"message 7", "Check click 0"}},
      {"a posted message ends the form",
       false,
       {TUserStep::ClickOn("Button"), TUserStep::ClickOn("Check")},
       TModalAction::None,
       mrOk,
       {"Button click 0", "message 1", "Check click 0", "message 2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TScriptedModalDriver driver;
    TModalDriverScope scope(&driver);
    TStepsForm form(nullptr);
    // WParam tells the posts apart: 1 comes from Button, 2 from Check and 7 from OnShow. Number 2
    // also sets the modal result, which is what ends the form when the driver's action is None.
    form.SetMessageHandler(WM_EDITITEM, [&form](TMessage& m) {
      form.Seen.push_back("message " + std::to_string(m.WParam));
      if (m.WParam == 2) form.SetModalResult(mrOk);
    });
    const bool ends = c.action == TModalAction::None;
    form.Button->OnClick = [&form](TObject*) {
      form.Seen.push_back("Button click 0");
      PostMessage(form.Handle(), WM_EDITITEM, 1, 0);
    };
    form.Check->OnClick = [&form, ends](TObject*) {
      form.Seen.push_back("Check click 0");
      if (ends) PostMessage(form.Handle(), WM_EDITITEM, 2, 0);
    };
    if (c.postOnShow) form.OnShow = [&form](TObject*) { PostMessage(form.Handle(), WM_EDITITEM, 7, 0); };
    driver.QueueSteps("StepsForm", c.steps, c.action);
    EXPECT_EQ(c.result, form.ShowModal());
    EXPECT_EQ(0, driver.ScriptErrors());
    EXPECT_TRUE(driver.Failures().empty());
    EXPECT_EQ(c.seen, form.Seen);
  }
}

TEST(FindDialog, TheUsersSearchRunsOnFindWhileShown) {
  TFindDialog dialog(nullptr);
  std::vector<std::pair<std::u16string, TFindOptions>> finds;
  dialog.OnFind = [&](TObject* Sender) {
    auto* d = static_cast<TFindDialog*>(Sender);
    finds.push_back({d->GetFindText(), d->GetOptions()});
  };
  EXPECT_EQ(frDown, dialog.GetOptions());
  EXPECT_TRUE(IsWindow(dialog.Handle()));
  EXPECT_FALSE(dialog.UserFindNext(u"text", frDown)) << "not shown";
  dialog.SetOptions(frDown | 0x8000);  // an option of the program's that the user cannot change
  EXPECT_TRUE(dialog.Execute());
  EXPECT_TRUE(dialog.GetVisible());
  // The user's choices replace direction, case and whole word; frFindNext is added and the
  // program's 0x8000 stays. In the second case frDown and the earlier frMatchCase are gone, and in
  // the third the 0x10 is dropped because it is not the user's to set.
  const struct {
    const char16_t* text;
    TFindOptions asked;
    TFindOptions options;
  } cases[] = {
      {u"regex:a.b", frDown | frMatchCase, 0x8000 | frDown | frMatchCase | frFindNext},
      {u"up", frWholeWord, 0x8000 | frWholeWord | frFindNext},
      {u"", frDown | 0x10, 0x8000 | frDown | frFindNext},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::u16string(c.text)));
    finds.clear();
    EXPECT_TRUE(dialog.UserFindNext(c.text, c.asked));
    ASSERT_EQ(1u, finds.size());
    EXPECT_EQ(c.text, finds[0].first);
    EXPECT_EQ(c.options, finds[0].second);
  }
  // A refused search leaves the text alone: it is still the empty text of the last case, not
  // "more".
  dialog.CloseDialog();
  EXPECT_FALSE(dialog.UserFindNext(u"more", frDown));
  EXPECT_EQ(u"", dialog.GetFindText());
}

}  // namespace
}  // namespace qz::platform
