/*
 * Keeps the state of standard controls (check boxes, tabs, lists, combos, memos, calendars, menus,
 * speed buttons) in plain fields and runs the program's handlers when that state changes. Program
 * code goes through Get and Set methods, while the User methods and MouseClick play a user's
 * action, with the focus moves, refusals and events that go with it. List classes share one item
 * store and keep extra state in step through the ItemAdded and ItemsCleared hooks. Control
 * accessors begin with CheckThread, directly or through a method they call. AssignPublished copies
 * fields directly, so copying runs no click or change handler here.
 */
#include "platform/forms/StdCtrls2.h"

#include <algorithm>
#include <cmath>

#include "platform/forms/ModalDriver.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/DateUtils.h"

namespace qz::platform {

namespace {

// Keeps a control's Hint and Font; owned by the control, so freed with it.
class TControlExtras : public TComponent {
 public:
  using TComponent::TComponent;
  std::u16string Hint;
  TFont Font;
};

// Searches the control's owned components and gives null when no hint or font was ever stored. The
// getters rely on that null, so reading never creates a holder.
TControlExtras* FindExtras(const TControl& control) {
  for (int i = 0; i < control.ComponentCount(); ++i)
    if (auto* e = dynamic_cast<TControlExtras*>(control.Components(i))) return e;
  return nullptr;
}

// Creates the holder on the first write. Passing the control as owner is also what puts it among
// the components FindExtras searches, so later calls find the same one.
TControlExtras& Extras(TControl& control) {
  if (TControlExtras* e = FindExtras(control)) return *e;
  return *new TControlExtras(&control);
}

// Valid indexes are 0 to count - 1: with 3 items, 2 passes and 3 throws. The negative test must
// come before the cast, which would turn -1 into a huge unsigned number; an empty list rejects
// every index.
void CheckRange(int index, size_t count) {
  if (index < 0 || static_cast<size_t>(index) >= count)
    throw EListError("List index out of bounds (" + IntToStr(index) + ")");
}

}  // namespace

// ---- Hint and Font --------------------------------------------------------------------------------
std::u16string GetHint(const TControl& control) {
  control.CheckThread();
  const TControlExtras* e = FindExtras(control);
  return e ? e->Hint : std::u16string();
}

void SetHint(TControl& control, const std::u16string& hint) {
  control.CheckThread();
  // Clearing a hint that was never set creates no holder. An existing holder is still overwritten,
  // so an old hint does get cleared.
  if (hint.empty() && !FindExtras(control)) return;
  Extras(control).Hint = hint;
}

TFont GetFont(const TControl& control) {
  control.CheckThread();
  const TControlExtras* e = FindExtras(control);
  // A holder made by SetHint alone carries a default font, so the answer is the same as with no
  // holder.
  return e ? e->Font : TFont();
}

void SetFont(TControl& control, const TFont& font) {
  control.CheckThread();
  Extras(control).Font = font;
}

// ---- check boxes and radio buttons ----------------------------------------------------------------
bool TCheckBox::GetChecked() const {
  CheckThread();
  return FChecked;
}

void TCheckBox::SetChecked(bool checked) {
  CheckThread();
  // Setting the value already held does nothing, so Click runs on real changes only. The field is
  // stored before Click so that a handler reads the new state; program changes click too, unless
  // clicks are disabled.
  if (checked == FChecked) return;
  FChecked = checked;
  if (!GetClicksDisabled()) Click();
}

bool TCheckBox::MouseClick(TPoint) {
  // SetChecked already runs Click. Calling it here as well would run the handler twice for one
  // mouse click.
  SetChecked(!FChecked);
  return true;
}

void TCheckBox::DefaultHandler(TMessage& message) {
  // WM_COMMAND style notifications carry their code in the high word of WParam, hence the shift by
  // 16; the mask drops anything above it where WParam is 64 bits wide.
  if (message.Msg == CN_COMMAND && ((message.WParam >> 16) & 0xFFFF) == BN_CLICKED)
    SetChecked(!FChecked);
  else
    TButtonControl::DefaultHandler(message);
}

void TCheckBox::AssignPublished(const TControl& Source) {
  TButtonControl::AssignPublished(Source);
  if (auto* s = dynamic_cast<const TCheckBox*>(&Source)) FChecked = s->FChecked;
}

bool TRadioButton::GetChecked() const {
  CheckThread();
  return FChecked;
}

// Checking a button clears the other radio buttons under the same parent. With A checked,
// B.SetChecked(true) leaves A false and runs only B's Click, because A's field is written
// directly.
void TRadioButton::SetChecked(bool checked) {
  CheckThread();
  if (checked == FChecked) return;
  FChecked = checked;
  // Unchecking ends here: no Click runs and no sibling is checked in its place, so a group can be
  // left with no choice.
  if (!checked) return;
  if (TWinControl* parent = GetParent())
    for (int i = 0; i < parent->ControlCount(); ++i)
      if (auto* r = dynamic_cast<TRadioButton*>(parent->Controls(i)); r && r != this) r->FChecked = false;
  if (!GetClicksDisabled()) Click();
}

bool TRadioButton::MouseClick(TPoint) {
  // A click on a button that is already checked changes nothing and runs no handler, since
  // SetChecked returns early.
  SetChecked(true);
  return true;
}

void TRadioButton::DefaultHandler(TMessage& message) {
  if (message.Msg == CN_COMMAND && ((message.WParam >> 16) & 0xFFFF) == BN_CLICKED)
    SetChecked(true);
  else
    TButtonControl::DefaultHandler(message);
}

void TRadioButton::AssignPublished(const TControl& Source) {
  TButtonControl::AssignPublished(Source);
  if (auto* s = dynamic_cast<const TRadioButton*>(&Source)) FChecked = s->FChecked;
}

// ---- panels -----------------------------------------------------------------------------------------
TBevelCut TPanel::GetBevelOuter() const {
  CheckThread();
  return FBevelOuter;
}

void TPanel::SetBevelOuter(TBevelCut bevel) {
  CheckThread();
  FBevelOuter = bevel;
}

int TPanel::GetBorderWidth() const {
  CheckThread();
  return FBorderWidth;
}

void TPanel::SetBorderWidth(int width) {
  CheckThread();
  FBorderWidth = width;
}

TAlignment TPanel::GetAlignment() const {
  CheckThread();
  return FAlignment;
}

void TPanel::SetAlignment(TAlignment alignment) {
  CheckThread();
  FAlignment = alignment;
}

TColor TPanel::GetColor() const {
  CheckThread();
  return FColor;
}

void TPanel::SetColor(TColor color) {
  CheckThread();
  FColor = color;
}

void TPanel::AssignPublished(const TControl& Source) {
  TWinControl::AssignPublished(Source);
  // A source of another class gives only what the base class copies; the panel's own fields then
  // stay as they are.
  if (auto* s = dynamic_cast<const TPanel*>(&Source)) {
    FBevelOuter = s->FBevelOuter;
    FBorderWidth = s->FBorderWidth;
    FAlignment = s->FAlignment;
    FColor = s->FColor;
  }
}

// ---- page controls ----------------------------------------------------------------------------------
TTabSheet::~TTabSheet() {
  // Rule: FPageControl is set exactly while this page is in that control's FPages, so the find
  // always succeeds. The active pointer is cleared too, or the control would keep a pointer to a
  // destroyed page; no other page is activated.
  if (FPageControl) {
    auto& pages = FPageControl->FPages;
    pages.erase(std::find(pages.begin(), pages.end(), this));
    if (FPageControl->FActivePage == this) FPageControl->FActivePage = nullptr;
  }
}

TPageControl* TTabSheet::GetPageControl() const {
  CheckThread();
  return FPageControl;
}

// Moves the page between controls: it leaves the old list first, then joins the end of the new
// one. Null just detaches it. If it was the old control's active page, that control is left with
// none.
void TTabSheet::SetPageControl(TPageControl* control) {
  CheckThread();
  if (control == FPageControl) return;
  if (FPageControl) {
    auto& pages = FPageControl->FPages;
    pages.erase(std::find(pages.begin(), pages.end(), this));
    if (FPageControl->FActivePage == this) FPageControl->FActivePage = nullptr;
  }
  FPageControl = control;
  SetParent(control);
  if (!control) return;
  control->FPages.push_back(this);
  // Must be worked out before the next line sets FActivePage. The first page added becomes active
  // and visible, and later ones start hidden; in the other order the first page would be hidden as
  // well.
  FVisible = !control->FActivePage;
  if (!control->FActivePage) control->FActivePage = this;
}

int TTabSheet::GetPageIndex() const {
  CheckThread();
  if (!FPageControl) return -1;
  auto& pages = FPageControl->FPages;
  return static_cast<int>(std::find(pages.begin(), pages.end(), this) - pages.begin());
}

TPageControl::~TPageControl() {
  // Pages destroyed after this control would otherwise reach through FPageControl into a list that
  // no longer exists.
  for (TTabSheet* page : FPages) page->FPageControl = nullptr;
}

int TPageControl::PageCount() const {
  CheckThread();
  return static_cast<int>(FPages.size());
}

TTabSheet* TPageControl::Pages(int index) const {
  CheckThread();
  CheckRange(index, FPages.size());
  return FPages[static_cast<size_t>(index)];
}

TTabSheet* TPageControl::GetActivePage() const {
  CheckThread();
  return FActivePage;
}

// Null is allowed and hides every page. This is the program's path, so neither OnChanging nor
// OnChange runs; UserSelectPage adds those.
void TPageControl::SetActivePage(TTabSheet* page) {
  CheckThread();
  if (page && page->FPageControl != this) throw EInvalidOperation("The page does not belong to this page control");
  FActivePage = page;
  for (TTabSheet* p : FPages) p->FVisible = p == page;
}

int TPageControl::GetActivePageIndex() const {
  CheckThread();
  return FActivePage ? FActivePage->GetPageIndex() : -1;
}

void TPageControl::SetActivePageIndex(int index) {
  CheckThread();
  // An index out of range selects no page, where Pages would throw.
  SetActivePage(index >= 0 && static_cast<size_t>(index) < FPages.size() ? FPages[static_cast<size_t>(index)]
                                                                         : nullptr);
}

// Plays a user's tab change: OnChanging may clear allow to keep the old page, and OnChange runs
// once the new page is in place. False means the index was bad, the control disabled or the change
// vetoed.
bool TPageControl::UserSelectPage(int index) {
  CheckThread();
  if (index < 0 || static_cast<size_t>(index) >= FPages.size() || !GetEnabled()) return false;
  bool allow = true;
  if (OnChanging) OnChanging(this, allow);
  if (!allow) return false;
  SetActivePageIndex(index);
  if (OnChange) OnChange(this);
  return true;
}

// ---- item lists -------------------------------------------------------------------------------------
int TCustomListControl::ItemCount() const {
  CheckThread();
  return static_cast<int>(FItems.size());
}

std::u16string TCustomListControl::GetItem(int index) const {
  CheckThread();
  CheckRange(index, FItems.size());
  return FItems[static_cast<size_t>(index)];
}

void TCustomListControl::AddItem(const std::u16string& item) {
  CheckThread();
  FItems.push_back(item);
  // Called after the item is stored, so that a derived list can add its matching state;
  // TCheckListBox adds a check state here.
  ItemAdded();
}

void TCustomListControl::ClearItems() {
  CheckThread();
  FItems.clear();
  FItemIndex = -1;
  ItemsCleared();
}

// Every item is followed by a line break, the last one too: items a and b give "a\r\nb\r\n", which
// SetItemsText reads back as two items.
std::u16string TCustomListControl::GetItemsText() const {
  CheckThread();
  std::u16string text;
  for (const std::u16string& item : FItems) {
    text += item;
    text += u"\r\n";
  }
  return text;
}

// Replaces all items, taking CR, LF or CR LF as one break. "a\r\n\r\nb" gives a, an empty item and
// b; a break at the very end adds no empty item, and empty text just clears the list.
void TCustomListControl::SetItemsText(const std::u16string& text) {
  ClearItems();
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find_first_of(u"\r\n", start);
    if (end == std::u16string::npos) end = text.size();
    AddItem(text.substr(start, end - start));
    start = end;
    if (start < text.size() && text[start] == u'\r') ++start;
    if (start < text.size() && text[start] == u'\n') ++start;
  }
}

int TCustomListControl::GetItemIndex() const {
  CheckThread();
  return FItemIndex;
}

void TCustomListControl::SetItemIndex(int index) {
  CheckThread();
  // Anything out of range becomes -1, meaning no selection, so a stored index always pointed at an
  // item when it was set.
  FItemIndex = index >= 0 && static_cast<size_t>(index) < FItems.size() ? index : -1;
}

// Plays a user's choice, moving the focus first when the form is visible. A bad index is refused
// before the focus moves. True does not prove the selection changed: when another control keeps
// the focus the index stays as it was, so the overrides compare GetItemIndex with the index asked
// for.
bool TCustomListControl::UserSelect(int index) {
  CheckThread();
  if (index < 0 || static_cast<size_t>(index) >= FItems.size()) return false;
  TForm* form = GetParentForm(this);
  if (form && form->GetVisible() && CanFocus() && !Focused()) {
    SetFocus();
    if (!Focused()) return true;  // the control that was left kept the focus
  } else if (form && !CanFocus()) {
    return false;
  }
  SetItemIndex(index);
  return true;
}

bool TListBox::UserSelect(int index) {
  if (!TCustomListControl::UserSelect(index)) return false;
  // The base also returns true when the focus did not move, so Click waits until the selection
  // really is the one asked for.
  if (GetItemIndex() == index) Click();
  return true;
}

// ---- combo boxes ------------------------------------------------------------------------------------
TComboBoxStyle TComboBox::GetStyle() const {
  CheckThread();
  return FStyle;
}

void TComboBox::SetStyle(TComboBoxStyle style) {
  CheckThread();
  FStyle = style;
  // In this style the text can only be that of the selected item, so typed text is dropped, or
  // emptied when nothing is selected. Other styles keep the text.
  if (style == csDropDownList) {
    int index = GetItemIndex();
    FText = index >= 0 ? GetItem(index) : std::u16string();
  }
}

// Keeps the text in step with the selection: an invalid index empties it. The text selection goes
// back to the start because it referred to the old text.
void TComboBox::SetItemIndex(int index) {
  TCustomListControl::SetItemIndex(index);
  int now = GetItemIndex();
  FText = now >= 0 ? GetItem(now) : std::u16string();
  FSelStart = 0;
  FSelLength = 0;
}

int TComboBox::GetSelStart() const {
  CheckThread();
  return FSelStart;
}

int TComboBox::GetSelLength() const {
  CheckThread();
  return FSelLength;
}

void TComboBox::SelectAll() {
  CheckThread();
  FSelStart = 0;
  FSelLength = static_cast<int>(FText.size());
}

// Takes the whole new text, not a single key. The first item equal to it becomes selected: with
// items red and blue, "blue" gives index 1, while "blu" gives -1 but stays as the text, with the
// caret at 3. A drop-down list refuses typing.
bool TComboBox::UserInput(const std::u16string& value) {
  CheckThread();
  if (FStyle == csDropDownList) return false;
  int match = -1;
  for (int i = 0; i < ItemCount() && match < 0; ++i)
    if (GetItem(i) == value) match = i;
  TCustomListControl::SetItemIndex(match);
  FText = value;
  FSelStart = static_cast<int>(value.size());
  FSelLength = 0;
  if (OnChange) OnChange(this);
  return true;
}

bool TComboBox::UserSelect(int index) {
  if (!TCustomListControl::UserSelect(index)) return false;
  // The focus stayed elsewhere, so the text is left alone and no event runs.
  if (GetItemIndex() != index) return true;
  // Brings the text in line with the new item before the handlers run; OnChange comes before
  // OnSelect.
  SetItemIndex(index);
  if (OnChange) OnChange(this);
  if (OnSelect) OnSelect(this);
  return true;
}

void TComboBox::AssignPublished(const TControl& Source) {
  TCustomListControl::AssignPublished(Source);
  if (auto* s = dynamic_cast<const TComboBox*>(&Source)) {
    // Written to the field, since SetStyle could replace the text as a side effect.
    FStyle = s->FStyle;
    OnChange = s->OnChange;
    OnSelect = s->OnSelect;
  }
}

void TComboBox::ItemsCleared() {
  FText.clear();
  FSelStart = 0;
  FSelLength = 0;
}

void TComboBox::TextChanged() {
  // Offsets counted in the old text could lie past the end of the new one.
  FSelStart = 0;
  FSelLength = 0;
}

// FStates runs parallel to FItems: ItemAdded appends one entry and ItemsCleared empties it, so an
// item's index is also its state's index.
void TCheckListBox::CheckIndex(int index) const {
  CheckThread();
  CheckRange(index, FStates.size());
}

bool TCheckListBox::GetChecked(int index) const {
  CheckIndex(index);
  return FStates[static_cast<size_t>(index)].Checked;
}

void TCheckListBox::SetChecked(int index, bool checked) {
  CheckIndex(index);
  FStates[static_cast<size_t>(index)].Checked = checked;
}

bool TCheckListBox::GetItemEnabled(int index) const {
  CheckIndex(index);
  return FStates[static_cast<size_t>(index)].Enabled;
}

void TCheckListBox::SetItemEnabled(int index, bool enabled) {
  CheckIndex(index);
  FStates[static_cast<size_t>(index)].Enabled = enabled;
}

// Plays a click on the check box itself: it selects the item, flips its state and runs
// OnClickCheck. Disabled items are refused before the focus moves. SetChecked, the program's path,
// runs no event.
bool TCheckListBox::UserToggle(int index) {
  CheckThread();
  if (index < 0 || static_cast<size_t>(index) >= FStates.size() || !FStates[static_cast<size_t>(index)].Enabled)
    return false;
  if (!TCustomListControl::UserSelect(index)) return false;
  if (GetItemIndex() != index) return true;
  FStates[static_cast<size_t>(index)].Checked = !FStates[static_cast<size_t>(index)].Checked;
  if (OnClickCheck) OnClickCheck(this);
  return true;
}

void TCheckListBox::ItemsCleared() { FStates.clear(); }

void TCheckListBox::ItemAdded() { FStates.emplace_back(); }

// ---- memos ------------------------------------------------------------------------------------------
namespace {

// Breaks are read as in SetItemsText: empty text has no lines, and "a\r\n" has one, not two.
std::vector<std::u16string> SplitLines(const std::u16string& text) {
  std::vector<std::u16string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find_first_of(u"\r\n", start);
    if (end == std::u16string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end;
    if (start < text.size() && text[start] == u'\r') ++start;
    if (start < text.size() && text[start] == u'\n') ++start;
  }
  return lines;
}

}  // namespace

// Lines are not stored; this and GetLine split the whole text again on each call, so a loop over a
// long memo costs a full split per line.
int TMemo::LineCount() const { return static_cast<int>(SplitLines(GetText()).size()); }

std::u16string TMemo::GetLine(int index) const {
  std::vector<std::u16string> lines = SplitLines(GetText());
  CheckRange(index, lines.size());
  return lines[static_cast<size_t>(index)];
}

void TMemo::AddLine(const std::u16string& line) {
  std::u16string text = GetText();
  // Closes an unfinished last line first, so the new text starts its own line: adding c to "ab"
  // gives "ab\r\nc\r\n".
  if (!text.empty() && text.back() != u'\n') text += u"\r\n";
  SetText(text + line + u"\r\n");
}

void TMemo::ClearLines() { SetText(u""); }

TScrollStyle TMemo::GetScrollBars() const {
  CheckThread();
  return FScrollBars;
}

void TMemo::SetScrollBars(TScrollStyle style) {
  CheckThread();
  FScrollBars = style;
}

bool TMemo::GetWordWrap() const {
  CheckThread();
  return FWordWrap;
}

void TMemo::SetWordWrap(bool value) {
  CheckThread();
  FWordWrap = value;
}

bool TMemo::GetWantReturns() const {
  CheckThread();
  return FWantReturns;
}

void TMemo::SetWantReturns(bool value) {
  CheckThread();
  FWantReturns = value;
}

bool TMemo::WantsKey(WORD key) const { return key == VK_RETURN && FWantReturns; }

// Enter arrives as a lone CR but is stored as CR LF, replacing the selection. With "abcd", start 1
// and length 2, the text becomes "a\r\nd" and the caret goes to 3, past both characters. Other
// characters go to the base edit.
void TMemo::CharTyped(char16_t ch) {
  if (ch != u'\r') {
    TCustomEdit::CharTyped(ch);
    return;
  }
  if (!FWantReturns || GetReadOnly()) return;
  std::u16string text = FText;
  size_t start = static_cast<size_t>(GetSelStart());
  text.replace(start, static_cast<size_t>(GetSelLength()), u"\r\n");
  SetText(text);
  SetSelStart(static_cast<int>(start) + 2);
}

void TMemo::AssignPublished(const TControl& Source) {
  TCustomEdit::AssignPublished(Source);
  if (auto* s = dynamic_cast<const TMemo*>(&Source)) {
    FScrollBars = s->FScrollBars;
    FWordWrap = s->FWordWrap;
    FWantReturns = s->FWantReturns;
  }
}

// ---- month calendars --------------------------------------------------------------------------------
TMonthCalendar::TMonthCalendar(TComponent* owner) : TWinControl(owner), FDate(std::trunc(Date())) {}

TDateTime TMonthCalendar::GetDate() const {
  CheckThread();
  return FDate;
}

void TMonthCalendar::SetDate(TDateTime value) {
  CheckThread();
  // The whole part of a TDateTime counts days and the fraction is the time of day, so 45000.75 is
  // stored as 45000.
  FDate = std::trunc(value);
}

bool TMonthCalendar::GetShowTodayCircle() const {
  CheckThread();
  return FShowTodayCircle;
}

void TMonthCalendar::SetShowTodayCircle(bool value) {
  CheckThread();
  FShowTodayCircle = value;
}

// Returns true with the date unchanged when another control keeps the focus. Otherwise the date is
// stored before Click, so a handler reads the new one; SetDate alone runs no Click.
bool TMonthCalendar::UserSelectDate(TDateTime value) {
  CheckThread();
  if (!GetVisible() || !GetEnabled()) return false;
  TForm* form = GetParentForm(this);
  if (form && form->GetVisible() && CanFocus() && !Focused()) {
    SetFocus();
    if (!Focused()) return true;
  }
  SetDate(value);
  Click();
  return true;
}

void TMonthCalendar::AssignPublished(const TControl& Source) {
  TWinControl::AssignPublished(Source);
  if (auto* s = dynamic_cast<const TMonthCalendar*>(&Source)) {
    FDate = s->FDate;
    FShowTodayCircle = s->FShowTodayCircle;
  }
}

// ---- image lists ------------------------------------------------------------------------------------
int TImageList::Count() const { return static_cast<int>(FPictures.size()); }

// Returns the new picture's index. Equal pictures are not merged, and since pictures are only
// appended or all cleared, an index holds until Clear.
int TImageList::Add(const std::string& picture) {
  FPictures.push_back(picture);
  return Count() - 1;
}

std::string TImageList::GetPicture(int index) const {
  CheckRange(index, FPictures.size());
  return FPictures[static_cast<size_t>(index)];
}

void TImageList::Clear() { FPictures.clear(); }

// ---- menus ------------------------------------------------------------------------------------------
TMenuItem::~TMenuItem() {
  // Sub-items are detached, not deleted. Without this, their own destructors would call Remove on
  // a parent that is gone.
  for (TMenuItem* item : FItems) item->FParentItem = nullptr;
  if (FParentItem) FParentItem->Remove(this);
}

void TMenuItem::Add(TMenuItem* Item) {
  if (!Item || Item == this) return;
  // An item sits in one parent's list at a time. Adding it again to the same parent moves it to
  // the end.
  if (Item->FParentItem) Item->FParentItem->Remove(Item);
  FItems.push_back(Item);
  Item->FParentItem = this;
}

void TMenuItem::Remove(TMenuItem* Item) {
  for (auto it = FItems.begin(); it != FItems.end(); ++it)
    if (*it == Item) {
      FItems.erase(it);
      Item->FParentItem = nullptr;
      // Must leave the loop here, as the erase made the iterator invalid. An item not in this list
      // is ignored and keeps its parent.
      return;
    }
}

TMenuItem* TMenuItem::Items(int index) const {
  CheckRange(index, FItems.size());
  return FItems[static_cast<size_t>(index)];
}

// Searches depth first: an item, then its whole submenu, then the next item. The first exact match
// wins, and this item's own caption is not tested.
TMenuItem* TMenuItem::Find(const std::u16string& Caption) const {
  for (TMenuItem* item : FItems) {
    if (item->FCaption == Caption) return item;
    if (TMenuItem* found = item->Find(Caption)) return found;
  }
  return nullptr;
}

void TMenuItem::Click() {
  if (OnClick) OnClick(this);
}

// The root item is owned by the menu, which is why the destructor has nothing to delete.
TPopupMenu::TPopupMenu(TComponent* owner) : TComponent(owner), FItems(new TMenuItem(this)) {}

TPopupMenu::~TPopupMenu() = default;

void TPopupMenu::Popup(int X, int Y) {
  FPopupPoint = TPoint{X, Y};
  // Runs before the driver picks, so the handler can still change the items, and after FPopupPoint
  // is set, so it can read the position. Without a driver nothing is picked.
  if (OnPopup) OnPopup(this);
  TModalDriver* driver = GetModalDriver();
  if (!driver) return;
  if (TMenuItem* item = driver->PopupPick(*this)) item->Click();
}

// ---- speed buttons ----------------------------------------------------------------------------
bool TSpeedButton::GetDown() const {
  CheckThread();
  return FDown;
}

void TSpeedButton::SetDown(bool down) {
  CheckThread();
  // Group 0 means no group. Pressing a button in another group releases its siblings with the same
  // number through their fields, so their handlers do not run. Releasing a button leaves the
  // siblings alone.
  if (down && FGroupIndex != 0 && GetParent() != nullptr) {
    TWinControl* parent = GetParent();
    for (int i = 0; i < parent->ControlCount(); ++i) {
      auto* other = dynamic_cast<TSpeedButton*>(parent->Controls(i));
      if (other != nullptr && other != this && other->FGroupIndex == FGroupIndex) other->FDown = false;
    }
  }
  FDown = down;
}

int TSpeedButton::GetGroupIndex() const {
  CheckThread();
  return FGroupIndex;
}

void TSpeedButton::SetGroupIndex(int index) {
  CheckThread();
  FGroupIndex = index;
}

bool TSpeedButton::GetAllowAllUp() const {
  CheckThread();
  return FAllowAllUp;
}

void TSpeedButton::SetAllowAllUp(bool value) {
  CheckThread();
  FAllowAllUp = value;
}

void TSpeedButton::Click() {
  CheckThread();
  // An up button in a group goes down; a down one comes up only if FAllowAllUp is set, else it
  // stays down. The state is settled before the base Click runs.
  if (FGroupIndex != 0) SetDown(FDown ? !FAllowAllUp : true);
  TControl::Click();
}

void TSpeedButton::AssignPublished(const TControl& Source) {
  TControl::AssignPublished(Source);
  if (const auto* s = dynamic_cast<const TSpeedButton*>(&Source)) {
    // Copied as it stands, without SetDown, so no sibling is released.
    FDown = s->FDown;
    FGroupIndex = s->FGroupIndex;
    FAllowAllUp = s->FAllowAllUp;
  }
}

}  // namespace qz::platform
