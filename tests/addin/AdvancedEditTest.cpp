// The filtering edit as a user meets it: characters typed key by key are
// kept or swallowed by mode, leaving the edit with a value outside its
// range shows the message and keeps the focus there, and the change
// notification comes only for a real change.
#include "addin/AdvancedEdit.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/forms/MessageBoxes.h"
#include "platform/win/CodePage.h"

namespace qz {
namespace {

using namespace platform;

// A shown form with the edit and a second control to move the focus to.
struct EditForm {
  EditForm() {
    Form.SetBounds(0, 0, 300, 200);
    Edit = new TAdvancedEdit(&Form);
    Edit->SetName("Edit");
    Edit->SetParent(&Form);
    Other = new TEdit(&Form);
    Other->SetName("Other");
    Other->SetParent(&Form);
    Form.Show();
    Form.SetActiveControl(Edit);
  }
  TForm Form{nullptr};
  TAdvancedEdit* Edit;
  TEdit* Other;
};

TEST(AdvancedEditTest, TypedCharactersAreKeptOrSwallowedByMode) {
  struct Case {
    TCharType Mode;
    const char* Filter;
    std::u16string Typed;
    std::u16string Kept;
  } cases[] = {
      {ctNormal, "", u"a!\u00E9 9", u"a!\u00E9 9"},
      {ctNumber, "", u"1a-,.5x9E", u"1-,.59"},
      {ctNumber, "", u"1.5", u"1.5"},
      {ctHex, "", u"0fAgz9e G", u"0fA9e "},  // lower case passes, as typed
      {ctFilter, "XY", u"xyzXq y", u"xyX y"},
      {ctFilter, "", u"abc 1", u" "},
      {ctNumber, "", u"12\b3", u"13"},  // control characters always pass
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(WideToUtf8(c.Typed));
    EditForm f;
    f.Edit->SetEditMode(c.Mode);
    f.Edit->SetEditFilter(c.Filter);
    f.Form.TypeText(c.Typed);
    EXPECT_EQ(f.Edit->GetText(), c.Kept);
  }
}

TEST(AdvancedEditTest, LeavingWithAValueOutsideTheRangeShowsTheMessageAndKeepsTheFocus) {
  struct Case {
    TCharType Mode;
    bool Enabled;
    int32_t Start, End;
    std::u16string Text;
    std::u16string Message;  // "" when the value is accepted
  } cases[] = {
      {ctNumber, true, 1, 65535, u"0", u"'0' is not in the valid integer range of (1..65535)."},
      {ctNumber, true, 1, 65535, u"65536", u"'65536' is not in the valid integer range of (1..65535)."},
      {ctNumber, true, 1, 65535, u"1.5", u""},  // reads as 1
      {ctNumber, true, 1, 65535, u"80", u""},
      {ctNumber, true, -10, -1, u"", u"'' is not in the valid integer range of (-10..-1)."},
      {ctNumber, false, 1, 65535, u"0", u""},
      {ctHex, true, 0x10, 0xFFF, u"f", u"'f' is not in the valid integer range of (10..0FFF)."},
      {ctHex, true, 0, 0xFF, u"ff", u""},
      {ctHex, true, 0, 0xFF, u"100", u"'100' is not in the valid integer range of (00..FF)."},
      {ctNormal, true, 1, 2, u"9", u""},  // only numbers and hexadecimal are checked
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(WideToUtf8(c.Text));
    TScriptedBoxDriver boxes;
    TMessageBoxDriverScope scope(&boxes);
    EditForm f;
    int exits = 0;
    f.Edit->OnExit = [&exits](TObject*) { ++exits; };
    f.Edit->SetEditMode(c.Mode);
    f.Edit->SetEditRangeEnabled(c.Enabled);
    f.Edit->SetEditRangeStart(c.Start);
    f.Edit->SetEditRangeEnd(c.End);
    f.Edit->SetText(c.Text);
    f.Form.SetActiveControl(f.Other);
    EXPECT_EQ(exits, 1);
    auto calls = boxes.Calls();
    if (c.Message.empty()) {
      EXPECT_TRUE(calls.empty());
      EXPECT_EQ(f.Form.GetActiveControl(), f.Other);
    } else {
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].Text, c.Message);
      EXPECT_EQ(calls[0].Style & 0xF, MB_OK);
      EXPECT_EQ(calls[0].Owner, f.Form.Handle());
      EXPECT_EQ(f.Form.GetActiveControl(), f.Edit);
      EXPECT_TRUE(f.Edit->Focused());
    }
  }
}

// The edit with its change notification in reach, as the window's own
// notification reaches it (the edit control also notifies a text set again).
class TNotifiedEdit : public TAdvancedEdit {
 public:
  using TAdvancedEdit::TAdvancedEdit;
  void WindowNotifiesChange() { Change(); }
};

TEST(AdvancedEditTest, ChangeIsNotifiedOnlyForARealChange) {
  TForm form(nullptr);
  auto* edit = new TNotifiedEdit(&form);
  edit->SetParent(&form);
  form.Show();
  form.SetActiveControl(edit);
  edit->SetEditMode(ctNumber);
  std::u16string seen;
  edit->OnChange = [&](TObject*) { seen += edit->GetText() + u"|"; };
  edit->WindowNotifiesChange();  // nothing changed yet
  form.TypeText(u"4x2");          // x is swallowed: no change for it
  edit->WindowNotifiesChange();
  form.TypeText(u"\b\b\b");  // the last backspace has nothing to delete
  edit->SetText(u"7");
  edit->SetText(u"7");
  edit->WindowNotifiesChange();
  EXPECT_EQ(seen, u"4|42|4||7|");
}

TEST(AdvancedEditTest, ACopyKeepsTheModeRangeAndFilter) {
  EditForm f;
  f.Edit->SetEditMode(ctFilter);
  f.Edit->SetEditFilter("AB");
  f.Edit->SetEditRangeEnabled(true);
  f.Edit->SetEditRangeStart(3);
  f.Edit->SetEditRangeEnd(9);
  TAdvancedEdit copy(nullptr);
  copy.AssignPublished(*f.Edit);
  EXPECT_EQ(copy.GetEditMode(), ctFilter);
  EXPECT_EQ(copy.GetEditFilter(), "AB");
  EXPECT_TRUE(copy.GetEditRangeEnabled());
  EXPECT_EQ(copy.GetEditRangeStart(), 3);
  EXPECT_EQ(copy.GetEditRangeEnd(), 9);
}

}  // namespace
}  // namespace qz
