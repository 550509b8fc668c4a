// The controls the dialogs use beyond the basic ones: typing key by key
// through the filters, focus exit that keeps the focus, the report list
// view (hit tests, selection events, deferred sorts), check boxes and their
// clicks, copying published properties, page, combo and check-list
// selections played by the modal driver, scripts that leave a form open,
// file dialogs answered by script, and the text measure.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/forms/Dialogs.h"
#include "platform/forms/ModalDriver.h"
#include "platform/forms/StdCtrls2.h"
#include "support/TestUtil.h"

namespace qz::platform {
namespace {

template <class T>
T* Make(TComponent* owner, const std::string& name, TWinControl* parent, const std::u16string& text = u"") {
  auto* c = new T(owner);
  c->SetName(name);
  c->SetParent(parent);
  c->SetText(text);
  return c;
}

// A dialog with a number edit that swallows letters and checks its value
// when it is left, a second edit, OK and Cancel.
class TEditForm : public TForm {
 public:
  explicit TEditForm(TComponent* owner) : TForm(owner) {
    SetName("EditForm");
    Number = Make<TEdit>(this, "Number", this);
    Other = Make<TEdit>(this, "Other", this);
    OK = Make<TButton>(this, "OKButton", this, u"&OK");
    OK->SetModalResult(mrOk);
    OK->SetDefault(true);
    Cancel = Make<TButton>(this, "CancelButton", this, u"&Cancel");
    Cancel->SetModalResult(mrCancel);
    Number->OnKeyPress = [](TObject*, char& key) {
      if (key >= 'A' && key <= 'z') key = 0;
    };
    Number->OnChange = [this](TObject*) { ++Changes; };
    Number->OnExit = [this](TObject*) {
      ++Exits;
      if (Number->GetText() == u"0") Number->SetFocus();  // refused: the focus stays
    };
  }
  TEdit *Number, *Other;
  TButton *OK, *Cancel;
  int Changes = 0;
  int Exits = 0;
};

TEST(Controls, TypingGoesKeyByKeyThroughTheFilters) {
  struct Case {
    const char* what;
    std::u16string typed;
    int maxLength;
    bool preview;  // the form swallows '-'
    std::u16string text;
    int changes;
  };
  const Case cases[] = {
      {"letters swallowed", u"1a2B3", 0, false, u"123", 3},
      {"backspace deletes before the caret", u"12\b3", 0, false, u"13", 4},
      {"backspace on an empty edit changes nothing", u"\b\b", 0, false, u"", 0},
      {"MaxLength stops typing", u"12345", 3, false, u"123", 3},
      {"the form sees keys first with KeyPreview", u"-1-2", 0, true, u"12", 2},
      {"non-ASCII characters go in as typed", u"1\u00e92", 0, false, u"1\u00e92", 3},
      {"control characters other than backspace do nothing", u"1\x1b\t2", 0, false, u"12", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TScriptedModalDriver driver;
    TModalDriverScope scope(&driver);
    TEditForm form(nullptr);
    form.Number->SetMaxLength(c.maxLength);
    if (c.preview) {
      form.SetKeyPreview(true);
      form.OnKeyPress = [](TObject*, char& key) {
        if (key == '-') key = 0;
      };
    }
    driver.QueueSteps("EditForm", {TUserStep::TypeText("Number", c.typed)}, TModalAction::Ok);
    EXPECT_EQ(mrOk, form.ShowModal());
    EXPECT_EQ(c.text, form.Number->GetText());
    EXPECT_EQ(c.changes, form.Changes);
    EXPECT_EQ(0, driver.ScriptErrors());
  }
}

TEST(Controls, AControlThatKeepsTheFocusOnExitDropsTheClick) {
  TScriptedModalDriver driver;
  TModalDriverScope scope(&driver);
  TEditForm form(nullptr);
  // "0" is refused on exit: the click on OK is lost and the form stays open;
  // the user corrects the text and leaves the edit, then OK goes through.
  driver.QueueSteps("EditForm", {TUserStep::TypeText("Number", u"0"), TUserStep::ClickOn("OKButton")},
                    TModalAction::None);
  driver.QueueSteps("EditForm", {TUserStep::TypeText("Number", u"\b7"), TUserStep::LeaveControl("Number")},
                    TModalAction::Ok);
  EXPECT_EQ(mrOk, form.ShowModal());
  EXPECT_EQ(u"7", form.Number->GetText());
  EXPECT_EQ(2, form.Exits);
  EXPECT_EQ(0, driver.ScriptErrors());
  EXPECT_EQ(form.Other, form.GetActiveControl());  // left to the next control
}

TEST(Controls, ListViewRowsHitTestsAndSorting) {
  TForm form(nullptr);
  auto* view = Make<TListView>(&form, "View", &form);
  view->AddColumn(u"Name", 100);
  view->AddColumn(u"Size", 40);
  view->SetCheckboxes(true);
  std::vector<std::string> events;
  view->OnSelectItem = [&](TObject*, TListItem* item, bool selected) {
    events.push_back((selected ? "+" : "-") + std::string(1, static_cast<char>(item->GetCaption()[0])));
  };
  const char16_t* rows[][2] = {{u"b", u"10"}, {u"C", u"9"}, {u"a", u"100"}};
  for (auto& r : rows) {
    TListItem* item = view->AddItem();
    item->SetCaption(r[0]);
    item->SubItems().push_back(r[1]);
  }
  // Geometry: the check box, then the label; nothing below the rows.
  TRect state = view->ItemRect(1, drStateIcon);
  TRect label = view->ItemRect(1, drLabel);
  EXPECT_EQ((htOnItem | htOnStateIcon), view->GetHitTestInfoAt(state.Left + 1, state.Top + 1));
  EXPECT_EQ((htOnItem | htOnLabel), view->GetHitTestInfoAt(label.Left + 1, label.Top + 1));
  EXPECT_EQ(htOnItem, view->GetHitTestInfoAt(110, label.Top + 1));  // the Size column
  EXPECT_EQ(htNowhere, view->GetHitTestInfoAt(label.Left, view->ItemRect(2, drBounds).Bottom));
  EXPECT_EQ(htAbove, view->GetHitTestInfoAt(5, -1));
  EXPECT_EQ(nullptr, view->GetItemAt(5, 300));

  // A click on the label selects (and without MultiSelect unselects the other); on the box it ticks.
  EXPECT_FALSE(view->UserClickLabel(1));  // nobody clicks on a hidden form
  form.Show();
  view->SetItemIndex(0);
  EXPECT_TRUE(view->UserClickLabel(1));
  EXPECT_TRUE(view->UserClickStateIcon(2));
  EXPECT_EQ((std::vector<std::string>{"+b", "-b", "+C"}), events);
  EXPECT_TRUE(view->Items(2)->GetChecked());
  EXPECT_EQ(1, view->GetItemIndex());
  EXPECT_TRUE(view->Items(1)->GetFocused());
  view->SetMultiSelect(true);
  view->Items(2)->SetSelected(true);
  EXPECT_EQ(2, view->SelCount());
  view->SetMultiSelect(false);
  EXPECT_EQ(1, view->SelCount());
  EXPECT_EQ(1, view->GetItemIndex());

  // Sorting: text without regard to case, numbers by value; deferred while updating.
  auto order = [&] {
    std::u16string s;
    for (int i = 0; i < view->ItemCount(); ++i) s += view->Items(i)->GetCaption();
    return s;
  };
  TListItem* c = view->Items(1);
  view->SortRows(0, true);
  EXPECT_EQ(u"abC", order());
  view->BeginUpdate();
  view->SortRows(1, true);
  view->SortRows(1, false);
  EXPECT_TRUE(view->SortPending());
  EXPECT_EQ(u"abC", order());
  view->EndUpdate();
  EXPECT_EQ(u"abC", order());  // sizes 100, 10, 9 downwards
  view->SortRows(1, true, false);
  EXPECT_EQ(u"baC", order());  // as texts: "10" < "100" < "9"
  EXPECT_EQ(c, view->Items(2));
  EXPECT_TRUE(c->GetSelected());
  EXPECT_THROW(view->Items(3), EListError);
}

TEST(Controls, CheckBoxClicksAndCopiesOfPublishedProperties) {
  TForm form(nullptr);
  auto* box = Make<TTntCheckBox>(&form, "Box", &form, u"Leave a copy");
  int clicks = 0;
  box->OnClick = [&clicks](TObject*) { ++clicks; };
  box->SetChecked(true);
  box->SetChecked(true);
  EXPECT_EQ(1, clicks);  // only a change clicks
  box->SetClicksDisabled(true);
  box->SetChecked(false);
  box->SetClicksDisabled(false);
  EXPECT_EQ(1, clicks);
  // The notification a parent reflects to the control that sent BN_CLICKED toggles and clicks it.
  EXPECT_EQ(0, SendMessage(box->Handle(), CN_COMMAND, static_cast<WPARAM>(BN_CLICKED) << 16, 0));
  EXPECT_TRUE(box->GetChecked());
  EXPECT_EQ(2, clicks);

  box->SetBounds(10, 20, 90, 17);
  box->SetTag(7);
  box->SetEnabled(false);
  SetHint(*box, u"hint");
  std::unique_ptr<TControl> copy(CloneControl(*box, nullptr));
  auto* copied = dynamic_cast<TTntCheckBox*>(copy.get());
  ASSERT_NE(nullptr, copied);
  EXPECT_EQ("TTntCheckBox", copied->ClassName());
  EXPECT_EQ(u"Leave a copy", copied->GetCaption());
  EXPECT_TRUE(copied->GetChecked());
  EXPECT_FALSE(copied->GetEnabled());
  EXPECT_EQ(90, copied->GetWidth());
  EXPECT_EQ(7, copied->GetTag());
  EXPECT_EQ(u"hint", GetHint(*copied));
  EXPECT_EQ("", copied->GetName());
  EXPECT_EQ(nullptr, copied->GetParent());
  copied->Click();  // the copy runs the original's handler
  EXPECT_EQ(3, clicks);

  auto* button = Make<TButton>(&form, "Clone", &form, u"&Browse");
  button->SetModalResult(mrRetry);
  std::unique_ptr<TControl> again(CloneControl(*button, nullptr));
  EXPECT_EQ(mrRetry, dynamic_cast<TButton&>(*again).GetModalResult());
  class TUnknown : public TButton {
   public:
    using TButton::TButton;
  };
  TUnknown unknown(nullptr);
  EXPECT_THROW(CloneControl(unknown, nullptr), EClassNotFound);
}

// A dialog with pages, a combo box, a check list and a button that asks a nested dialog.
class TPagesForm : public TForm {
 public:
  explicit TPagesForm(TComponent* owner) : TForm(owner) {
    SetName("PagesForm");
    Pages = Make<TTntPageControl>(this, "Pages", this);
    General = Make<TTntTabSheet>(this, "General", nullptr, u"General");
    General->SetPageControl(Pages);
    Advanced = Make<TTntTabSheet>(this, "Advanced", nullptr, u"Advanced");
    Advanced->SetPageControl(Pages);
    Mode = Make<TTntComboBox>(this, "Mode", General);
    Mode->SetItemsText(u"Disabled\r\nAlways\r\nOnce\r\n");
    Mode->SetStyle(csDropDownList);
    Mode->SetItemIndex(0);
    Rules = Make<TTntCheckListBox>(this, "Rules", Advanced);
    Rules->SetItemsText(u"one\r\ntwo\r\n");
    Rules->SetItemEnabled(1, false);
    Ask = Make<TButton>(this, "Ask", this, u"Ask");
    Ask->OnClick = [this](TObject*) {
      TEditForm nested(nullptr);
      NestedResult = nested.ShowModal();
      NestedText = nested.Number->GetText();
    };
    Pages->OnChange = [this](TObject*) { ++PageChanges; };
  }
  TTntPageControl* Pages;
  TTntTabSheet *General, *Advanced;
  TTntComboBox* Mode;
  TTntCheckListBox* Rules;
  TButton* Ask;
  int PageChanges = 0;
  int NestedResult = -1;
  std::u16string NestedText;
};

TEST(Controls, TheDriverPlaysSelectionsAndNestedDialogs) {
  TScriptedModalDriver driver;
  TModalDriverScope scope(&driver);
  TPagesForm form(nullptr);
  EXPECT_EQ(form.General, form.Pages->GetActivePage());
  EXPECT_FALSE(form.Advanced->GetVisible());
  driver.QueueSteps("PagesForm",
                    {
                        TUserStep::SelectIndex("Mode", 2),
                        TUserStep::TickItem("Rules", 0),  // on a hidden page: refused
                        TUserStep::SelectIndex("Pages", 1),
                        TUserStep::TickItem("Rules", 0),
                        TUserStep::TickItem("Rules", 1),  // a disabled item: refused
                        TUserStep::ClickOn("Ask"),
                    },
                    TModalAction::Escape);
  driver.QueueSteps("EditForm", {TUserStep::TypeText("Number", u"42")}, TModalAction::Ok);
  auto* cancel = Make<TButton>(&form, "CancelButton", &form, u"&Cancel");
  cancel->SetModalResult(mrCancel);
  cancel->SetCancel(true);
  EXPECT_EQ(mrCancel, form.ShowModal());
  EXPECT_EQ(2, driver.ScriptErrors());
  EXPECT_EQ(u"Once", form.Mode->GetText());
  EXPECT_EQ(1, form.Pages->GetActivePageIndex());
  EXPECT_EQ(1, form.PageChanges);
  EXPECT_TRUE(form.Rules->GetChecked(0));
  EXPECT_FALSE(form.Rules->GetChecked(1));
  EXPECT_EQ(mrOk, form.NestedResult);
  EXPECT_EQ(u"42", form.NestedText);
  EXPECT_TRUE(driver.Failures().empty());
}

TEST(Controls, AScriptThatLeavesItsFormOpenFailsAndTellsTheFormsState) {
  TScriptedModalDriver driver;
  TModalDriverScope scope(&driver);
  TEditForm form(nullptr);
  form.OK->OnClick = [&form](TObject*) { form.SetModalResult(mrNone); };  // OK refused
  driver.QueueSteps("EditForm", {TUserStep::TypeText("Number", u"5")}, TModalAction::Ok);
  EXPECT_EQ(mrCancel, form.ShowModal());
  ASSERT_EQ(1u, driver.Failures().size());
  EXPECT_EQ("script ended with the form still modal: TEditForm \"EditForm\" caption \"\" focus \"Number\" "
            "modal result 0; Number:TEdit=\"5\" Other:TEdit=\"\" OKButton:TButton=\"&OK\" "
            "CancelButton:TButton=\"&Cancel\"",
            driver.Failures()[0]);
  EXPECT_EQ(1, driver.ScriptErrors());

  // A step after the one that ended the form is left unplayed: a script error too.
  driver.Clear();
  TEditForm second(nullptr);
  driver.QueueSteps("EditForm", {TUserStep::ClickOn("CancelButton"), TUserStep::TypeText("Number", u"1")});
  EXPECT_EQ(mrCancel, second.ShowModal());
  EXPECT_EQ(u"", second.Number->GetText());
  EXPECT_EQ(1, driver.ScriptErrors());
  EXPECT_TRUE(driver.Failures().empty());
}

TEST(Controls, FileDialogsAnsweredByScript) {
  qz::test::TempDir dir;
  const std::string wave = dir.Path() + "/start.wav";
  std::ofstream(wave) << "RIFF";
  TScriptedFileDialogDriver driver;
  TFileDialogDriverScope scope(&driver);
  TOpenDialog dialog(nullptr);
  dialog.Filter = u"Wave files|*.wav";
  dialog.Options = ofHideReadOnly | ofFileMustExist;
  dialog.InitialDir = dir.Path();
  dialog.FileName = "old.wav";
  driver.QueueFile(wave);
  driver.QueueCancel();
  driver.QueueFile(dir.Path() + "/missing.wav");
  EXPECT_TRUE(dialog.Execute());
  EXPECT_EQ(wave, dialog.FileName);
  EXPECT_FALSE(dialog.Execute());
  EXPECT_EQ(wave, dialog.FileName);  // a cancel keeps it
  EXPECT_FALSE(dialog.Execute());    // the dialog refuses a missing file
  EXPECT_FALSE(dialog.Execute());    // nothing queued: cancelled
  EXPECT_EQ(1, driver.ScriptErrors());
  std::vector<TFileDialogCall> calls = driver.Calls();
  ASSERT_EQ(4u, calls.size());
  EXPECT_EQ("TOpenDialog", calls[0].DialogClass);
  EXPECT_EQ(u"Wave files|*.wav", calls[0].Filter);
  EXPECT_EQ(dir.Path(), calls[0].InitialDir);
  EXPECT_EQ("old.wav", calls[0].FileName);
  EXPECT_EQ(ofHideReadOnly | ofFileMustExist, calls[0].Options);
  EXPECT_TRUE(calls[0].Confirmed);
  EXPECT_FALSE(calls[2].Confirmed);

  TSaveDialog save(nullptr);
  save.Options = ofFileMustExist;  // does not apply to saving
  driver.QueueFile(dir.Path() + "/new.wav");
  EXPECT_TRUE(save.Execute());
  SetFileDialogDriver(nullptr);
  EXPECT_FALSE(save.Execute());
  SetFileDialogDriver(&driver);
}

TEST(Controls, DialogUnitsAndTheTextMeasure) {
  EXPECT_EQ(8, GetDialogBaseUnits() & 0xFFFF);
  EXPECT_EQ(16, (GetDialogBaseUnits() >> 16) & 0xFFFF);
  EXPECT_EQ(424, DialogUnitsToPixelsX(212));
  EXPECT_EQ(376, DialogUnitsToPixelsY(188));
  EXPECT_EQ(30, TextWidth(std::u16string(u"ab\u00e9de")));
  const struct {
    std::string text;
    int width;
    TEllipsis mode;
    std::string fitted;
  } cases[] = {
      {"/home/ann/mail", 84, TEllipsis::Path, "/home/ann/mail"},
      {"/home/ann/calendar/data", 84, TEllipsis::Path, "/home/.../data"},
      {"/home/ann/calendar/data", 84, TEllipsis::End, "/home/ann/c..."},
      {"/a/averyveryverylongname", 60, TEllipsis::Path, ".../ave..."},
      {"no separators at all", 60, TEllipsis::Path, "no sepa..."},
      {"x", 0, TEllipsis::End, "..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.fitted, FitText(c.text, c.width, c.mode));
    EXPECT_LE(TextWidth(FitText(c.text, c.width, c.mode)), std::max(c.width, 18));
  }
}

TEST(Controls, ScreenCursorChangesAreRecorded) {
  Screen().ClearCursorHistory();
  Screen().SetCursor(crHourGlass);
  Screen().SetCursor(crDefault);
  EXPECT_EQ((std::vector<TCursor>{crHourGlass, crDefault}), Screen().CursorHistory());
  EXPECT_EQ(crDefault, Screen().GetCursor());
}

}  // namespace
}  // namespace qz::platform
