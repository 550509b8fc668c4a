// The further controls: item lists split and joined like string lists,
// selections and check states dropped when the items are replaced, radio
// buttons of one parent, Hint and Font kept with the control, and the
// UI-thread rule; menu entries that hold entries, and the pop-up menu whose
// pick the modal driver plays.
#include "platform/forms/StdCtrls2.h"

#include <gtest/gtest.h>

#include "platform/forms/ModalDriver.h"

#include <string>
#include <thread>

namespace qz::platform {
namespace {

TEST(StdCtrls2, ItemTextsSplitAtEveryLineBreak) {
  // Joining puts CR LF after each item, the last one included, so "one" comes back as "one\r\n".
  // CR LF counts as one break, a lone CR or LF also splits, a final break adds no empty item, and
  // blanks around a text are kept.
  const struct {
    const char16_t* text;
    int count;
    const char16_t* joined;
  } cases[] = {
      {u"", 0, u""},
      {u"one", 1, u"one\r\n"},
      {u"one\r\ntwo\r\n", 2, u"one\r\ntwo\r\n"},
      {u"one\ntwo\rthree", 3, u"one\r\ntwo\r\nthree\r\n"},
      {u"one\r\n\r\n two ", 3, u"one\r\n\r\n two \r\n"},
      {u"\r\n", 1, u"\r\n"},
  };
  // One list serves all cases, so each assignment must replace the items of the case before. The
  // last case leaves a single empty item, which the checks after the loop rely on.
  TListBox list(nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::u16string(c.text)));
    list.SetItemsText(c.text);
    EXPECT_EQ(c.count, list.ItemCount());
    EXPECT_EQ(c.joined, list.GetItemsText());
  }
  EXPECT_EQ(u"", list.GetItem(0));
  EXPECT_THROW(list.GetItem(1), EListError);
}

TEST(StdCtrls2, ReplacingItemsDropsSelectionAndCheckStates) {
  TCheckListBox list(nullptr);
  list.SetItemsText(u"a\r\nb\r\nc");
  EXPECT_EQ(-1, list.GetItemIndex());
  list.SetItemIndex(2);
  EXPECT_EQ(2, list.GetItemIndex());
  list.SetItemIndex(3);
  EXPECT_EQ(-1, list.GetItemIndex()) << "an index outside the items selects nothing";
  list.SetItemIndex(1);
  // Rows 1 and 2 get states that differ from those of a new item. The later replacement again has
  // three items, so a state kept by index would show up at the same rows.
  list.SetChecked(1, true);
  list.SetItemEnabled(2, false);
  list.AddItem(u"d");
  EXPECT_FALSE(list.GetChecked(3));
  EXPECT_TRUE(list.GetItemEnabled(3));
  EXPECT_EQ(1, list.GetItemIndex()) << "adding keeps the selection";
  list.SetItemsText(u"x\r\ny\r\nz");
  EXPECT_EQ(-1, list.GetItemIndex());
  EXPECT_FALSE(list.GetChecked(1));
  EXPECT_TRUE(list.GetItemEnabled(2));
  EXPECT_THROW(list.GetChecked(3), EListError);
  EXPECT_THROW(list.SetItemEnabled(-1, true), EListError);
  list.ClearItems();
  EXPECT_EQ(0, list.ItemCount());

  // Index 1 would still be valid in the new two-item list, yet the selection goes: it is dropped
  // because the items were replaced, not because it fell out of range.
  TTntComboBox combo(nullptr);
  EXPECT_EQ("TTntComboBox", combo.ClassName());
  combo.SetItemsText(u"Day\r\nWeek");
  combo.SetItemIndex(1);
  combo.SetItemsText(u"Tag\r\nWoche");
  EXPECT_EQ(-1, combo.GetItemIndex());
}

TEST(StdCtrls2, CheckingARadioButtonClearsItsSiblingsOnly) {
  // The form is declared first and so destroyed last, after the controls that name it as their
  // owner.
  TForm form(nullptr);
  TGroupBox box(&form);
  box.SetParent(&form);
  TRadioButton a(&form), b(&form), other(&form);
  a.SetParent(&box);
  b.SetParent(&box);
  other.SetParent(&form);
  TCheckBox check(&form);
  check.SetParent(&box);
  check.SetChecked(true);
  // The parent decides the group, not the owner: all three radio buttons are owned by the form,
  // but this one sits directly on it and keeps its check when a and b change. The check box shares
  // the group box and is left alone too.
  other.SetChecked(true);
  a.SetChecked(true);
  b.SetChecked(true);
  EXPECT_FALSE(a.GetChecked());
  EXPECT_TRUE(b.GetChecked());
  EXPECT_TRUE(other.GetChecked());
  EXPECT_TRUE(check.GetChecked());
  // Unchecking the checked button does not check a sibling in its place, so a group may end with
  // none checked.
  b.SetChecked(false);
  EXPECT_FALSE(a.GetChecked());
}

TEST(StdCtrls2, HintAndFontStayWithTheControl) {
  TForm form(nullptr);
  auto* label = new TTntLabel(&form);
  EXPECT_EQ(u"", GetHint(*label));
  SetHint(*label, u"");
  EXPECT_EQ(0, label->ComponentCount()) << "an empty hint needs nothing kept";
  EXPECT_EQ("MS Sans Serif", GetFont(form).Name);
  EXPECT_EQ(8, GetFont(form).Size);
  // Hint and font are set in turn, then the hint again, to show that neither overwrites the other.
  // The label still holds one component afterwards, so repeated calls do not pile up helpers.
  SetHint(*label, u"Hint \u2713");
  SetFont(*label, TFont{"Tahoma", 9});
  SetHint(*label, u"Second");
  SetFont(form, TFont{"Arial", 11});
  EXPECT_EQ(u"Second", GetHint(*label));
  EXPECT_EQ("Tahoma", GetFont(*label).Name);
  EXPECT_EQ(11, GetFont(form).Size);
  EXPECT_EQ(u"", GetHint(form));
  EXPECT_EQ(1, label->ComponentCount());

  std::string message;
  // The refused call must leave the old hint in place. The message names the control's own class,
  // TTntLabel.
  std::thread worker([&] {
    try {
      SetHint(*label, u"x");
    } catch (const EInvalidOperation& e) {
      message = e.Message;
    }
  });
  worker.join();
  EXPECT_EQ("TTntLabel touched outside its UI thread", message);
  EXPECT_EQ(u"Second", GetHint(*label));
  delete label;  // takes what keeps its hint along (the leak check sees it)

  TMenuItem item(nullptr);
  item.SetCaption(u"&Open");
  item.SetHint(u"Opens");
  EXPECT_EQ(u"Opens", item.GetHint());
}

TEST(StdCtrls2, ListViewColumns) {
  TListView view(nullptr);
  view.AddColumn(u"Account");
  view.AddColumn(u"Server");
  // Renaming changes a column in place, so the count stays 2 and index 2 is the first one out of
  // range.
  view.SetColumnCaption(1, u"Host");
  EXPECT_EQ(2, view.ColumnCount());
  EXPECT_EQ(u"Host", view.GetColumnCaption(1));
  EXPECT_THROW(view.SetColumnCaption(2, u"x"), EListError);
}

TEST(StdCtrls2, MenuEntriesHoldEntriesTheirOwnersFree) {
  TComponent owner(nullptr);
  // The entries are owned by the local component, which frees them at the end of the test. Add
  // only places an entry under another one and does not change who frees it.
  auto* root = new TMenuItem(&owner);
  auto* file = new TMenuItem(&owner);
  auto* open = new TMenuItem(&owner);
  file->SetCaption(u"&File");
  open->SetCaption(u"Open");
  root->Add(file);
  file->Add(open);
  EXPECT_EQ(1, root->Count());
  EXPECT_EQ(open, root->Find(u"Open"));
  // Captions are matched with their letter case.
  EXPECT_EQ(nullptr, root->Find(u"open"));
  EXPECT_THROW(root->Items(1), EListError);
  // Moved to another entry, it leaves the first.
  root->Add(open);
  EXPECT_EQ(0, file->Count());
  EXPECT_EQ(root, open->GetParentItem());
  // Freed, it leaves the entry that held it.
  delete open;
  EXPECT_EQ(1, root->Count());
  int clicks = 0;
  file->OnClick = [&](TObject* Sender) {
    EXPECT_EQ(file, Sender);
    ++clicks;
  };
  file->Click();
  EXPECT_EQ(1, clicks);
}

TEST(StdCtrls2, PopupMenuPicksThroughTheDriver) {
  TComponent owner(nullptr);
  TPopupMenu menu(&owner);
  std::vector<std::u16string> clicked;
  auto add = [&](TMenuItem& parent, const std::u16string& caption) {
    auto* item = new TMenuItem(&owner);
    item->SetCaption(caption);
    // The caption is captured by value because the handler outlives this call's parameter; clicked
    // is captured by reference and must outlive the clicks.
    item->OnClick = [&clicked, caption](TObject*) { clicked.push_back(caption); };
    parent.Add(item);
    return item;
  };
  add(menu.Items(), u"Text");
  TMenuItem* more = add(menu.Items(), u"More");
  add(*more, u"Deep");
  // No driver: nothing is picked.
  menu.Popup(5, 6);
  EXPECT_TRUE(clicked.empty());
  EXPECT_EQ((TPoint{5, 6}), menu.GetPopupPoint());

  TScriptedModalDriver driver;
  // Declared after the driver, the scope ends first, so the driver is still alive while it is
  // installed.
  TModalDriverScope scope(&driver);
  menu.Popup(1, 1);  // none queued
  driver.QueuePopupPick(u"Deep");
  driver.QueuePopupPick(u"Text");
  driver.QueuePopupPick(u"Missing");
  // The queued picks are used in order, one for each Popup. "Deep" is found although it lies under
  // "More", while "Missing" clicks nothing and counts as a script error. With the earlier Popup
  // that had no pick queued, the driver has seen four shows, and each lists top-level captions
  // such as "Text" and "More".
  menu.Popup(1, 1);
  menu.Popup(1, 1);
  menu.Popup(1, 1);
  EXPECT_EQ((std::vector<std::u16string>{u"Deep", u"Text"}), clicked);
  EXPECT_EQ(1, driver.ScriptErrors());  // a caption the menu lacks
  ASSERT_EQ(4u, driver.PopupShows().size());
  EXPECT_EQ((std::vector<std::u16string>{u"Text", u"More"}), driver.PopupShows()[0]);
}

}  // namespace
}  // namespace qz::platform
