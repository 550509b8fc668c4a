/*
 * Keeps a list view's rows, columns and flags in memory and works out where the rows would lie, so
 * that clicks and keys can be played without a screen. A click point goes through GetHitTestInfoAt
 * and ItemRect to a row, whose setters change its flags and, for the selection, call back into the
 * view's SelectItem. In the enhanced view a header click reaches DoSort by way of ColumnClick,
 * Resort and SortRows, unless BeginUpdate holds the sort back until the last EndUpdate. Rows and
 * view are friends and use each other's private fields directly.
 */
#include "platform/forms/ComCtrls.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "platform/forms/StdCtrls2.h"
#include "platform/rtl/Classes.h"

namespace qz::platform {

namespace {

constexpr int kHeaderHeight = 20;
// ItemRect multiplies by this height and the hit test divides by it, so it must stay above zero.
constexpr int kRowHeight = 17;
constexpr int kIconWidth = 16;
constexpr int kIconLeft = 2;
constexpr int kDefaultColumnWidth = 50;

// Accepts 0 to count - 1, so an empty list rejects index 0 as well.
void CheckRange(int index, size_t count) {
  if (index < 0 || static_cast<size_t>(index) >= count)
    throw EListError("List index out of bounds (" + IntToStr(index) + ")");
}

// The text as a number when it is one (an optional sign, digits, an optional fraction).
bool AsNumber(const std::u16string& text, double& value) {
  if (text.empty() || text.size() > 60) return false;
  std::string narrow;
  for (char16_t c : text) {
    // Rejected before the narrowing cast, which keeps only the low byte: U+0131 would otherwise
    // turn into 0x31, the digit '1'.
    if (c > 0x7F) return false;
    narrow += static_cast<char>(c);
  }
  size_t i = 0;
  if (narrow[i] == '-' || narrow[i] == '+') ++i;
  // One digit on either side of the point is enough: "5." and ".5" are numbers, "-" and "." are
  // not.
  bool digits = false;
  while (i < narrow.size() && narrow[i] >= '0' && narrow[i] <= '9') digits = true, ++i;
  if (i < narrow.size() && narrow[i] == '.') {
    ++i;
    while (i < narrow.size() && narrow[i] >= '0' && narrow[i] <= '9') digits = true, ++i;
  }
  // The whole text has to be used up, so "12 KB", "1e5" and " 7" are compared as text.
  if (!digits || i != narrow.size()) return false;
  // strtod sets errno on an error but does not reset it on success, so a value left by an earlier
  // call would make a good number fail.
  errno = 0;
  value = std::strtod(narrow.c_str(), nullptr);
  return errno == 0;
}

// Folds to upper case, which also settles where the characters between 'Z' and 'a' go: '_' (0x5F)
// sorts after every ASCII letter.
char16_t FoldAscii(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c; }

int CompareTexts(const std::u16string& a, const std::u16string& b, bool smart) {
  double x = 0, y = 0;
  // By value "9" goes before "10"; as text it would go after it. "1" and "1.0" give 0 here, so the
  // stable sort leaves them in the order they had.
  if (smart && AsNumber(a, x) && AsNumber(b, y)) return x < y ? -1 : x > y ? 1 : 0;
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    char16_t p = FoldAscii(a[i]), q = FoldAscii(b[i]);
    if (p != q) return p < q ? -1 : 1;
  }
  // With an equal start the shorter text goes first: "ab" before "abc".
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

}  // namespace

// ---- TListItem ----------------------------------------------------------------------------------
int TListItem::GetIndex() const { return FOwner->IndexOf(this); }

std::u16string TListItem::GetCaption() const {
  FOwner->CheckThread();
  return FCaption;
}

void TListItem::SetCaption(const std::u16string& caption) {
  FOwner->CheckThread();
  FCaption = caption;
}

int TListItem::GetImageIndex() const {
  FOwner->CheckThread();
  return FImageIndex;
}

void TListItem::SetImageIndex(int index) {
  FOwner->CheckThread();
  FImageIndex = index;
}

TObject* TListItem::GetData() const {
  FOwner->CheckThread();
  return FData;
}

void TListItem::SetData(TObject* data) {
  FOwner->CheckThread();
  FData = data;
}

bool TListItem::GetChecked() const {
  FOwner->CheckThread();
  return FChecked;
}

void TListItem::SetChecked(bool checked) {
  FOwner->CheckThread();
  FChecked = checked;
}

bool TListItem::GetSelected() const {
  FOwner->CheckThread();
  return FSelected;
}

void TListItem::SetSelected(bool selected) {
  FOwner->CheckThread();
  // Returning early on an unchanged state keeps OnSelectItem to real changes.
  if (selected == FSelected) return;
  // The other rows are cleared first, so handlers hear of the deselection before the new
  // selection. The nested call passes false and therefore does not enter this loop again.
  if (selected && !FOwner->FMultiSelect)
    for (auto& other : FOwner->FItems)
      if (other.get() != this && other->FSelected) other->SetSelected(false);
  // Set before the event runs, so that a handler asking the view for its selection gets the new
  // state.
  FSelected = selected;
  FOwner->SelectItem(this, selected);
}

bool TListItem::GetFocused() const {
  FOwner->CheckThread();
  return FFocused;
}

void TListItem::SetFocused(bool focused) {
  FOwner->CheckThread();
  // Clears the flag on all rows, this one included, and the line after the loop sets it again
  // here. Unlike selection, focus runs no event.
  if (focused)
    for (auto& other : FOwner->FItems) other->FFocused = false;
  FFocused = focused;
}

// The owner and the Selected and Focused flags stay as they are, so no OnSelectItem runs. Only the
// data pointer is copied, which leaves both rows referring to the same object.
void TListItem::Assign(const TListItem& Source) {
  FOwner->CheckThread();
  FCaption = Source.FCaption;
  FSubItems = Source.FSubItems;
  FImageIndex = Source.FImageIndex;
  FData = Source.FData;
  FChecked = Source.FChecked;
}

void TListItem::MakeVisible(bool) { FOwner->CheckThread(); }

std::u16string TListItem::ColumnText(int column) const {
  if (column <= 0) return FCaption;
  // Column 0 is the caption, so the sub-items are shifted by one: column 2 reads FSubItems[1].
  size_t sub = static_cast<size_t>(column - 1);
  return sub < FSubItems.size() ? FSubItems[sub] : std::u16string();
}

// ---- TListView ----------------------------------------------------------------------------------
TListView::TListView(TComponent* owner) : TWinControl(owner) {}

TListView::~TListView() = default;

int TListView::ColumnCount() const {
  CheckThread();
  return static_cast<int>(FColumns.size());
}

void TListView::AddColumn(const std::u16string& caption, int width) {
  CheckThread();
  FColumns.push_back(TColumn{caption, width});
}

std::u16string TListView::GetColumnCaption(int index) const {
  CheckThread();
  CheckRange(index, FColumns.size());
  return FColumns[static_cast<size_t>(index)].Caption;
}

void TListView::SetColumnCaption(int index, const std::u16string& caption) {
  CheckThread();
  CheckRange(index, FColumns.size());
  FColumns[static_cast<size_t>(index)].Caption = caption;
}

int TListView::GetColumnWidth(int index) const {
  CheckThread();
  CheckRange(index, FColumns.size());
  return FColumns[static_cast<size_t>(index)].Width;
}

void TListView::CheckRowIndex(int index) const {
  CheckThread();
  CheckRange(index, FItems.size());
}

int TListView::ItemCount() const {
  CheckThread();
  return static_cast<int>(FItems.size());
}

TListItem* TListView::Items(int index) const {
  CheckRowIndex(index);
  return FItems[static_cast<size_t>(index)].get();
}

TListItem* TListView::AddItem() { return InsertItem(ItemCount()); }

TListItem* TListView::InsertItem(int index) {
  CheckThread();
  // An index equal to the count is allowed and appends, which is why CheckRange, with its stricter
  // upper limit, is not used.
  if (index < 0 || static_cast<size_t>(index) > FItems.size())
    throw EListError("List index out of bounds (" + IntToStr(index) + ")");
  // The constructor is private and open to the view as a friend; std::make_unique could not call
  // it.
  std::unique_ptr<TListItem> item(new TListItem(this));
  // Taken before the move below, which leaves item empty. The vector holds pointers, so growing or
  // sorting it does not move the row itself and raw stays valid until the row is deleted.
  TListItem* raw = item.get();
  FItems.insert(FItems.begin() + index, std::move(item));
  return raw;
}

void TListView::DeleteItem(int index) {
  CheckRowIndex(index);
  FItems.erase(FItems.begin() + index);
}

void TListView::Clear() {
  CheckThread();
  FItems.clear();
}

// Rows start with null data, so a null Data finds the first row that has none.
TListItem* TListView::FindData(const TObject* Data) const {
  CheckThread();
  for (const auto& item : FItems)
    if (item->FData == Data) return item.get();
  return nullptr;
}

// Compares addresses without reading through Item, so null or a row of another view just gives -1.
// The search is linear, and so is TListItem::GetIndex, which relies on it.
int TListView::IndexOf(const TListItem* Item) const {
  CheckThread();
  for (size_t i = 0; i < FItems.size(); ++i)
    if (FItems[i].get() == Item) return static_cast<int>(i);
  return -1;
}

bool TListView::GetMultiSelect() const {
  CheckThread();
  return FMultiSelect;
}

void TListView::SetMultiSelect(bool value) {
  CheckThread();
  FMultiSelect = value;
  if (value) return;
  bool first = true;
  for (auto& item : FItems)
    if (item->FSelected) {
      // Goes through SetSelected and not the bare flag, so OnSelectItem runs for each row that is
      // dropped.
      if (!first) item->SetSelected(false);
      first = false;
    }
}

TListItem* TListView::GetSelected() const {
  CheckThread();
  for (const auto& item : FItems)
    if (item->FSelected) return item.get();
  return nullptr;
}

// Clears the other rows here because with MultiSelect on TListItem::SetSelected would leave them
// selected. If item was selected already, no event runs for it.
void TListView::SetSelected(TListItem* item) {
  CheckThread();
  for (auto& other : FItems)
    if (other.get() != item && other->FSelected) other->SetSelected(false);
  if (item) item->SetSelected(true);
}

int TListView::GetItemIndex() const {
  TListItem* item = GetSelected();
  return item ? IndexOf(item) : -1;
}

void TListView::SetItemIndex(int index) {
  CheckThread();
  SetSelected(index >= 0 && static_cast<size_t>(index) < FItems.size() ? FItems[static_cast<size_t>(index)].get()
                                                                       : nullptr);
}

int TListView::SelCount() const {
  CheckThread();
  return static_cast<int>(std::count_if(FItems.begin(), FItems.end(), [](const auto& i) { return i->FSelected; }));
}

TListItem* TListView::GetItemFocused() const {
  CheckThread();
  for (const auto& item : FItems)
    if (item->FFocused) return item.get();
  return nullptr;
}

void TListView::SetItemFocused(TListItem* item) {
  CheckThread();
  // Null takes the focus away and leaves no row focused.
  if (item)
    item->SetFocused(true);
  else
    for (auto& other : FItems) other->FFocused = false;
}

bool TListView::GetCheckboxes() const {
  CheckThread();
  return FCheckboxes;
}

void TListView::SetCheckboxes(bool value) {
  CheckThread();
  FCheckboxes = value;
}

TViewStyle TListView::GetViewStyle() const {
  CheckThread();
  return FViewStyle;
}

void TListView::SetViewStyle(TViewStyle style) {
  CheckThread();
  FViewStyle = style;
}

bool TListView::GetReadOnly() const {
  CheckThread();
  return FReadOnly;
}

void TListView::SetReadOnly(bool value) {
  CheckThread();
  FReadOnly = value;
}

bool TListView::GetRowSelect() const {
  CheckThread();
  return FRowSelect;
}

void TListView::SetRowSelect(bool value) {
  CheckThread();
  FRowSelect = value;
}

bool TListView::GetHideSelection() const {
  CheckThread();
  return FHideSelection;
}

void TListView::SetHideSelection(bool value) {
  CheckThread();
  FHideSelection = value;
}

TImageList* TListView::GetSmallImages() const {
  CheckThread();
  return FSmallImages;
}

void TListView::SetSmallImages(TImageList* images) {
  CheckThread();
  FSmallImages = images;
}

TRect TListView::ItemRect(int index, TDisplayCode code) const {
  CheckRowIndex(index);
  // Row 2 runs from 20 + 2 * 17 = 54 to 71.
  const int top = kHeaderHeight + index * kRowHeight;
  const int bottom = top + kRowHeight;
  int x = kIconLeft;
  // The check box and the icon start with zero width and are widened only when shown. With both
  // shown they take x 2 to 18 and 18 to 34, and the label starts at 34.
  TRect state{x, top, x, bottom};
  if (FCheckboxes) {
    state.Right = x + kIconWidth;
    x = state.Right;
  }
  TRect icon{x, top, x, bottom};
  if (FSmallImages) {
    icon.Right = x + kIconWidth;
    x = icon.Right;
  }
  const int column0 = FColumns.empty() ? kDefaultColumnWidth : FColumns[0].Width;
  // Keeps Right from falling below Left in a narrow column: with both icons and a column 0 of
  // width 20 the label is 34 to 34, not 34 to 20.
  TRect label{x, top, std::max(x, column0), bottom};
  int right = 0;
  for (const TColumn& c : FColumns) right += c.Width;
  if (FColumns.empty()) right = kDefaultColumnWidth;
  switch (code) {
    // Reaches at least to the label's end, even if the columns together are narrower than the
    // icons.
    case drBounds: return TRect{0, top, std::max(right, label.Right), bottom};
    case drIcon: return icon;
    case drLabel: return label;
    case drSelectBounds: return TRect{icon.Left, top, label.Right, bottom};
    case drStateIcon: return state;
  }
  return TRect{};
}

THitTests TListView::GetHitTestInfoAt(int X, int Y) const {
  CheckThread();
  // The vertical test comes first, so a point both above and left of the view is htAbove alone.
  if (Y < 0) return htAbove;
  if (X < 0) return htToLeft;
  if (Y < kHeaderHeight) return htNowhere;
  // Y is at least the header height here, so the quotient cannot be negative: Y = 60 gives 40 / 17
  // = 2.
  const int row = (Y - kHeaderHeight) / kRowHeight;
  if (row >= ItemCount()) return htNowhere;
  const TPoint p{X, Y};
  // A point right of the bounds is htNowhere, like one below the last row; htToRight and htBelow
  // are not returned.
  if (!ItemRect(row, drBounds).Contains(p)) return htNowhere;
  if (ItemRect(row, drStateIcon).Contains(p)) return htOnItem | htOnStateIcon;
  if (ItemRect(row, drIcon).Contains(p)) return htOnItem | htOnIcon;
  if (ItemRect(row, drLabel).Contains(p)) return htOnItem | htOnLabel;
  // On the row but on none of its parts, for instance over a sub-item column.
  return htOnItem;
}

TListItem* TListView::GetItemAt(int X, int Y) const {
  if (!(GetHitTestInfoAt(X, Y) & htOnItem)) return nullptr;
  // The same division as in the hit test, which has already found the row to exist, so Items does
  // not raise here.
  return Items((Y - kHeaderHeight) / kRowHeight);
}

void TListView::BeginUpdate() {
  CheckThread();
  ++FUpdateCount;
}

void TListView::EndUpdate() {
  CheckThread();
  // A surplus EndUpdate leaves the count at zero instead of making it negative, which would spoil
  // the next BeginUpdate.
  if (FUpdateCount > 0) --FUpdateCount;
  if (FUpdateCount == 0 && FSortPending) {
    // Cleared before sorting, so an OnCompare handler that itself calls BeginUpdate and EndUpdate
    // does not start the same sort again.
    FSortPending = false;
    DoSort(FPendingColumn, FPendingAscending, FPendingSmart);
  }
}

bool TListView::Updating() const {
  CheckThread();
  return FUpdateCount > 0;
}

// OnCompare is looked up in DoSort and not here, so a deferred sort uses the handler set at the
// time of the last EndUpdate.
void TListView::SortRows(int column, bool ascending, bool smart) {
  CheckThread();
  if (FUpdateCount > 0) {
    FSortPending = true;
    FPendingColumn = column;
    FPendingAscending = ascending;
    FPendingSmart = smart;
    return;
  }
  DoSort(column, ascending, smart);
}

bool TListView::SortPending() const {
  CheckThread();
  return FSortPending;
}

void TListView::DoSort(int column, bool ascending, bool smart) {
  auto compare = [&](const std::unique_ptr<TListItem>& a, const std::unique_ptr<TListItem>& b) {
    // A handler that leaves the result alone makes the two rows equal.
    int result = 0;
    if (OnCompare)
      OnCompare(this, a.get(), b.get(), column, result);
    else
      result = CompareTexts(a->ColumnText(column), b->ColumnText(column), smart);
    // Descending flips the test instead of reversing the sorted rows. Equal rows give false either
    // way, as std::stable_sort requires, and keep their order in both directions.
    return ascending ? result < 0 : result > 0;
  };
  std::stable_sort(FItems.begin(), FItems.end(), compare);
}

bool TListView::UserClickLabel(int index) {
  CheckThread();
  // Answers false where ItemRect would raise EListError.
  if (index < 0 || index >= ItemCount()) return false;
  TRect r = ItemRect(index, drLabel);
  // Row 0 without columns, check boxes or images has its label at x 2 to 50 and y 20 to 37, so the
  // click lands on (26, 28).
  return UserClickAt(TPoint{(r.Left + r.Right) / 2, (r.Top + r.Bottom) / 2});
}

bool TListView::UserClickStateIcon(int index) {
  CheckThread();
  // Without check boxes the state rectangle has no width, and its middle would lie on the edge of
  // the next part.
  if (index < 0 || index >= ItemCount() || !FCheckboxes) return false;
  TRect r = ItemRect(index, drStateIcon);
  return UserClickAt(TPoint{(r.Left + r.Right) / 2, (r.Top + r.Bottom) / 2});
}

bool TListView::UserDblClickLabel(int index) {
  CheckThread();
  if (index < 0 || index >= ItemCount()) return false;
  TRect r = ItemRect(index, drLabel);
  return UserDblClickAt(TPoint{(r.Left + r.Right) / 2, (r.Top + r.Bottom) / 2});
}

bool TListView::UserClickColumn(int column) {
  CheckThread();
  // Visibility and enabling are tested here because this path calls ColumnClick directly and does
  // not pass through UserClickAt.
  if (column < 0 || column >= ColumnCount() || !GetVisible() || !GetEnabled()) return false;
  ColumnClick(column);
  return true;
}

bool TListView::MouseClick(TPoint p) {
  const THitTests hit = GetHitTestInfoAt(p.X, p.Y);
  TListItem* item = GetItemAt(p.X, p.Y);
  // A click on the check box changes Checked alone; selection and focus stay where they were.
  if (item && (hit & htOnStateIcon)) {
    item->SetChecked(!item->GetChecked());
  } else if (item) {
    // OnSelectItem runs in this call, so its handler still sees the old focus.
    SetSelected(item);
    item->SetFocused(true);
  } else {
    // Any point that is on no row ends up here, the header included. The focus is left alone.
    SetSelected(nullptr);
  }
  return false;
}

void TListView::ColumnClick(int column) {
  if (OnColumnClick) OnColumnClick(this, column);
}

void TListView::SelectItem(TListItem* item, bool selected) {
  if (OnSelectItem) OnSelectItem(this, item, selected);
}

void TListView::KeyDown(WORD& key, TShiftState shift) {
  // The key goes in by reference, so the test below sees whatever the inherited handler left in
  // it.
  TWinControl::KeyDown(key, shift);
  // An empty view has to stop here: Down would compute min(0, -1) = -1, and Items would raise.
  if ((key != VK_UP && key != VK_DOWN) || FItems.empty()) return;
  TListItem* from = GetItemFocused();
  if (!from) from = GetSelected();
  int index = from ? IndexOf(from) : -1;
  // With no starting row the index is -1, and both keys go to row 0. At either end the row stays:
  // Down on row 2 of 3 gives min(3, 2) = 2.
  index = key == VK_UP ? std::max(index - 1, 0) : std::min(index + 1, ItemCount() - 1);
  SetSelected(Items(index));
  Items(index)->SetFocused(true);
}

// ---- TdfsEnhListView ----------------------------------------------------------------------------
TAutoColumnSort TdfsEnhListView::GetAutoColumnSort() const {
  CheckThread();
  return FAutoColumnSort;
}

void TdfsEnhListView::SetAutoColumnSort(TAutoColumnSort value) {
  CheckThread();
  FAutoColumnSort = value;
}

TAutoSortStyle TdfsEnhListView::GetAutoSortStyle() const {
  CheckThread();
  return FAutoSortStyle;
}

void TdfsEnhListView::SetAutoSortStyle(TAutoSortStyle value) {
  CheckThread();
  FAutoSortStyle = value;
}

bool TdfsEnhListView::GetAutoResort() const {
  CheckThread();
  return FAutoResort;
}

void TdfsEnhListView::SetAutoResort(bool value) {
  CheckThread();
  FAutoResort = value;
}

int TdfsEnhListView::GetSortColumn() const {
  CheckThread();
  return FSortColumn;
}

// Stores the column only; the rows move at the next Resort or header click.
void TdfsEnhListView::SetSortColumn(int column) {
  CheckThread();
  FSortColumn = column;
}

bool TdfsEnhListView::GetSortAscending() const {
  CheckThread();
  return FSortAscending;
}

void TdfsEnhListView::SetSortAscending(bool value) {
  CheckThread();
  FSortAscending = value;
}

void TdfsEnhListView::Resort() {
  CheckThread();
  if (FAutoColumnSort == acsNoSort) return;
  SortRows(FSortColumn, FSortAscending, FAutoSortStyle == assSmart);
}

void TdfsEnhListView::ColumnClick(int column) {
  if (FAutoColumnSort != acsNoSort) {
    // The sort column starts as 0, ascending, so with acsSortToggle a first click on column 0
    // already sorts descending.
    if (column == FSortColumn && FAutoColumnSort == acsSortToggle) {
      FSortAscending = !FSortAscending;
    } else {
      FSortColumn = column;
      FSortAscending = true;
    }
    // Sorted, or noted while updating, before OnColumnClick runs, so its handler reads the new
    // column and direction.
    Resort();
  }
  TTntListView::ColumnClick(column);
}

}  // namespace qz::platform
