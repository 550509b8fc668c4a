// The report-style list view of the headless forms layer, its wide
// (TntWare) variant, and the enhanced list view (TdfsEnhListView) that adds
// sorting by column click on top of it.
//
// A list view has columns and rows (TListItem): a row has a caption (column
// 0), sub-items (columns 1, 2, ...), an image index, a data object that the
// program owns (the view never frees it), a check box state (shown with
// Checkboxes), and Selected and Focused flags. Without MultiSelect selecting
// a row clears the others' selection. Every change of a row's selection runs
// OnSelectItem (Sender, Item, Selected), from the program as from the user;
// deleting a row runs nothing. At most one row is focused.
//
// Rows are laid out one under the other below a header, with a fixed
// geometry (ItemRect): the check box (with Checkboxes), the small image
// (with SmallImages) and then the label. GetHitTestInfoAt tells these parts
// apart; a user's click on the check box toggles the row's Checked, a click
// on the label selects and focuses the row.
//
// Sorting: SortRows / AlphaSort order the rows (stable) by the text of a
// column; between BeginUpdate and the last EndUpdate a sort is only noted
// and done at that EndUpdate. Row pointers stay valid across sorts.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/forms/Forms.h"

namespace qz::platform {

class TListView;
class TImageList;

class TListItem {
 public:
  TListView* GetOwner() const { return FOwner; }
  // The row's position in the view (changes with inserts, deletes and sorts).
  int GetIndex() const;
  std::u16string GetCaption() const;
  void SetCaption(const std::u16string& caption);
  // The texts of columns 1, 2, ...; change them in place.
  std::vector<std::u16string>& SubItems() { return FSubItems; }
  const std::vector<std::u16string>& SubItems() const { return FSubItems; }
  int GetImageIndex() const;
  void SetImageIndex(int index);
  TObject* GetData() const;
  void SetData(TObject* data);
  bool GetChecked() const;
  void SetChecked(bool checked);
  bool GetSelected() const;
  // Runs the view's OnSelectItem when the state changes; without MultiSelect
  // selecting a row clears the others' selection first.
  void SetSelected(bool selected);
  bool GetFocused() const;
  // Focusing a row takes the focus from the row that had it.
  void SetFocused(bool focused);
  // Caption, sub-items, image index, data and check box state of Source.
  void Assign(const TListItem& Source);
  // Scrolls the row into view (nothing to do without a screen).
  void MakeVisible(bool PartialOK);
  // The text of column `column` (0: the caption; a missing sub-item: '').
  std::u16string ColumnText(int column) const;

 private:
  friend class TListView;
  explicit TListItem(TListView* owner) : FOwner(owner) {}
  TListView* FOwner;
  std::u16string FCaption;
  std::vector<std::u16string> FSubItems;
  int FImageIndex = -1;
  TObject* FData = nullptr;
  bool FChecked = false;
  bool FSelected = false;
  bool FFocused = false;
};

// Where a point of the view's client area lies.
using THitTests = uint16_t;
constexpr THitTests htAbove = 0x1;
constexpr THitTests htBelow = 0x2;
constexpr THitTests htNowhere = 0x4;
constexpr THitTests htOnItem = 0x8;  // on any part of a row
constexpr THitTests htOnIcon = 0x10;
constexpr THitTests htOnLabel = 0x20;
constexpr THitTests htOnStateIcon = 0x40;  // the row's check box
constexpr THitTests htToLeft = 0x80;
constexpr THitTests htToRight = 0x100;

enum TDisplayCode { drBounds, drIcon, drLabel, drSelectBounds, drStateIcon };
enum TViewStyle { vsIcon, vsSmallIcon, vsList, vsReport };

using TLVSelectItemEvent = std::function<void(TObject* Sender, TListItem* Item, bool Selected)>;
using TLVColumnClickEvent = std::function<void(TObject* Sender, int Column)>;
// Result < 0 when Item1 goes before Item2.
using TLVCompareEvent = std::function<void(TObject* Sender, TListItem* Item1, TListItem* Item2, int Data,
                                           int& Compare)>;

class TListView : public TWinControl {
 public:
  explicit TListView(TComponent* owner);
  ~TListView() override;

  // ---- columns
  int ColumnCount() const;
  void AddColumn(const std::u16string& caption, int width = 50);
  // Both raise EListError for an index out of range.
  std::u16string GetColumnCaption(int index) const;
  void SetColumnCaption(int index, const std::u16string& caption);
  int GetColumnWidth(int index) const;

  // ---- rows
  int ItemCount() const;
  // Raises EListError for an index out of range.
  TListItem* Items(int index) const;
  // A new empty row at the end / before `index` (0..count; else EListError).
  TListItem* AddItem();
  TListItem* InsertItem(int index);
  // Frees the row (EListError for an index out of range); its data stays.
  void DeleteItem(int index);
  // Removes every row (their data stays). Overrides call the inherited
  // Clear to remove the rows.
  virtual void Clear();
  // The row whose data is Data, or null.
  TListItem* FindData(const TObject* Data) const;
  int IndexOf(const TListItem* Item) const;

  // ---- selection
  bool GetMultiSelect() const;
  // Switching it off keeps only the first selected row.
  void SetMultiSelect(bool value);
  // The first selected row, or null; setting it selects only that row
  // (null: none).
  TListItem* GetSelected() const;
  void SetSelected(TListItem* item);
  // The index of the first selected row, -1 for none; setting it selects
  // only that row (out of range: none).
  int GetItemIndex() const;
  void SetItemIndex(int index);
  int SelCount() const;
  TListItem* GetItemFocused() const;
  void SetItemFocused(TListItem* item);

  // ---- looks
  bool GetCheckboxes() const;
  void SetCheckboxes(bool value);
  TViewStyle GetViewStyle() const;
  void SetViewStyle(TViewStyle style);
  bool GetReadOnly() const;
  void SetReadOnly(bool value);
  bool GetRowSelect() const;
  void SetRowSelect(bool value);
  bool GetHideSelection() const;
  void SetHideSelection(bool value);
  // Not owned.
  TImageList* GetSmallImages() const;
  void SetSmallImages(TImageList* images);

  // ---- geometry and hit tests
  // Rows are 17 pixels high below a 20-pixel header; the check box (with
  // Checkboxes) and the small image (with SmallImages) are 16 pixels wide
  // each, from x = 2; the label follows and runs to the end of column 0
  // (its width; 50 without columns); the row runs over all columns.
  TRect ItemRect(int index, TDisplayCode code) const;
  THitTests GetHitTestInfoAt(int X, int Y) const;
  // The row at a point of the client area (any part of it), or null.
  TListItem* GetItemAt(int X, int Y) const;

  // ---- updates and sorting
  // Nest; while locked a sort is only noted (SortPending) and done at the
  // last EndUpdate.
  virtual void BeginUpdate();
  virtual void EndUpdate();
  bool Updating() const;
  // Sorts the rows by the text of `column`, ascending or not, stably;
  // Smart compares two texts that both read as numbers by value, others
  // without regard to ASCII case. With OnCompare set, it decides instead.
  // While updating the sort is deferred (the last request wins).
  void SortRows(int column, bool ascending, bool smart = true);
  bool SortPending() const;

  // ---- the user
  // A click on row `index`'s label / check box (UserClickAt its middle);
  // False for a row that does not exist or a view the user cannot reach.
  bool UserClickLabel(int index);
  bool UserClickStateIcon(int index);
  // A double click on the row's label.
  bool UserDblClickLabel(int index);
  // The user selects row `index` as a click on its label does.
  bool UserSelect(int index) { return UserClickLabel(index); }
  // A click on column `column`'s header: OnColumnClick.
  bool UserClickColumn(int column);

  TLVSelectItemEvent OnSelectItem;
  TLVColumnClickEvent OnColumnClick;
  TLVCompareEvent OnCompare;

 protected:
  // A press on the check box toggles Checked; on another part of a row
  // selects it (only it) and focuses it; below the rows clears the
  // selection (without MultiSelect).
  bool MouseClick(TPoint p) override;
  // Runs OnColumnClick; TdfsEnhListView sorts here.
  virtual void ColumnClick(int column);
  // Runs OnSelectItem.
  virtual void SelectItem(TListItem* item, bool selected);
  // Up and Down move the selection (and focus) by one row.
  void KeyDown(WORD& key, TShiftState shift) override;

 private:
  friend class TListItem;
  struct TColumn {
    std::u16string Caption;
    int Width;
  };
  void CheckRowIndex(int index) const;
  void DoSort(int column, bool ascending, bool smart);
  std::vector<TColumn> FColumns;
  std::vector<std::unique_ptr<TListItem>> FItems;
  bool FMultiSelect = false;
  bool FCheckboxes = false;
  TViewStyle FViewStyle = vsReport;
  bool FReadOnly = false;
  bool FRowSelect = false;
  bool FHideSelection = true;
  TImageList* FSmallImages = nullptr;
  int FUpdateCount = 0;
  bool FSortPending = false;
  int FPendingColumn = 0;
  bool FPendingAscending = true;
  bool FPendingSmart = true;
};

class TTntListView : public TListView {
 public:
  using TListView::TListView;
};

// The enhanced list view: a click on a column header sorts the rows by it.
// acsSort sorts ascending by the clicked column, acsSortToggle also
// reverses the order when the column clicked is already the sort column.
// Resort sorts again by the current column and direction (deferred while
// updating); AutoResort asks callers to resort after edits.
enum TAutoColumnSort { acsNoSort, acsSort, acsSortToggle };
enum TAutoSortStyle { assSmart, assDefault };

class TdfsEnhListView : public TTntListView {
 public:
  using TTntListView::TTntListView;
  TAutoColumnSort GetAutoColumnSort() const;
  void SetAutoColumnSort(TAutoColumnSort value);
  TAutoSortStyle GetAutoSortStyle() const;
  void SetAutoSortStyle(TAutoSortStyle value);
  bool GetAutoResort() const;
  void SetAutoResort(bool value);
  // The column the rows are sorted by (0 at first) and the direction.
  int GetSortColumn() const;
  void SetSortColumn(int column);
  bool GetSortAscending() const;
  void SetSortAscending(bool value);
  // Sorts by SortColumn and SortAscending (nothing with acsNoSort).
  void Resort();

 protected:
  void ColumnClick(int column) override;

 private:
  TAutoColumnSort FAutoColumnSort = acsNoSort;
  TAutoSortStyle FAutoSortStyle = assSmart;
  bool FAutoResort = true;
  int FSortColumn = 0;
  bool FSortAscending = true;
};

}  // namespace qz::platform
