/*
 * Keeps the rows of a list view in step with a collection of objects, each row carrying its object
 * as data, and lets linked buttons and keys add, edit, delete and move them. Loaded saves the
 * host's event handlers and puts the list's own in their place, which call the saved ones in turn.
 * The actions ask the host through the OnItem events, then change FObjects and the rows together.
 * After FObjects is changed directly, RefreshItems rebuilds the rows from it.
 */
#include "addin/ExtListViewManagement.h"

namespace qz {

using platform::TButton;
using platform::TListItem;

namespace {

// Releases the rows' update lock however the filling ends.
class TUpdateLock {
 public:
  // Goes through the view's own BeginUpdate, which also raises FUpdateLevel, so ListSelectItem
  // leaves the buttons alone while the lock is held.
  explicit TUpdateLock(TExtListViewManagement& view) : FView(view) { FView.BeginUpdate(); }
  ~TUpdateLock() { FView.EndUpdate(); }
  // A copy would call EndUpdate a second time and unbalance the update level.
  TUpdateLock(const TUpdateLock&) = delete;
  TUpdateLock& operator=(const TUpdateLock&) = delete;

 private:
  TExtListViewManagement& FView;
};

bool AutoSorting(const TExtListViewManagement& view) { return view.GetAutoColumnSort() != platform::acsNoSort; }

}  // namespace

TExtListViewManagement::TExtListViewManagement(platform::TComponent* AOwner)
    : platform::TdfsEnhListView(AOwner), FObjects(new TObjectCollection) {}

TExtListViewManagement::~TExtListViewManagement() {
  delete FObjects;
  FObjects = nullptr;
  // The handlers wired in Loaded capture this, so these are dropped before the base destructor
  // runs.
  OnClick = nullptr;
  OnDblClick = nullptr;
  OnEnter = nullptr;
}

void TExtListViewManagement::Loaded() {
  platform::TdfsEnhListView::Loaded();
  // FWired lets the wiring happen once. A second pass would save the list's own lambdas as the
  // host's handlers, and each event would then call itself without end.
  if (!(ComponentState() & platform::csDesigning) && !FWired) {
    FOnClick = OnClick;
    FOnDblClick = OnDblClick;
    FOnKeyDown = OnKeyDown;
    FOnEnter = OnEnter;
    FOnSelectItem = OnSelectItem;
    OnClick = [this](TObject* Sender) { ListClick(Sender); };
    OnDblClick = [this](TObject* Sender) { ListDblClick(Sender); };
    OnKeyDown = [this](TObject* Sender, platform::WORD& Key, platform::TShiftState Shift) {
      ListKeyDown(Sender, Key, Shift);
    };
    OnEnter = [this](TObject* Sender) { ListEnter(Sender); };
    OnSelectItem = [this](TObject* Sender, TListItem* Item, bool Selected) { ListSelectItem(Sender, Item, Selected); };
    // Add, Edit and Delete are taken over only when the host handles the matching event; otherwise
    // the button keeps its own OnClick. Up and Down are taken over only when they have no OnClick
    // yet.
    if (ButtonAdd && OnItemAdd) ButtonAdd->OnClick = [this](TObject*) { AddItem(); };
    if (ButtonEdit && OnItemEdit) ButtonEdit->OnClick = [this](TObject*) { EditSelected(); };
    if (ButtonDelete && OnItemDelete) ButtonDelete->OnClick = [this](TObject*) { DeleteSelected(); };
    if (ButtonUp && !ButtonUp->OnClick) ButtonUp->OnClick = [this](TObject*) { MoveUp(); };
    if (ButtonDown && !ButtonDown->OnClick) ButtonDown->OnClick = [this](TObject*) { MoveDown(); };
    UpdateButtons();
  }
  FWired = true;
}

// ---- the list's own events ------------------------------------------------------------------------
void TExtListViewManagement::ListClick(TObject* Sender) {
  UpdateButtons();
  if (FOnClick) FOnClick(Sender);
}

void TExtListViewManagement::ListDblClick(TObject* Sender) {
  // The host's double-click handler replaces the edit action instead of following it.
  if (FOnDblClick)
    FOnDblClick(Sender);
  else
    EditSelected();
}

void TExtListViewManagement::ListKeyDown(TObject* Sender, platform::WORD& Key, platform::TShiftState Shift) {
  if (Key == platform::VK_RETURN && ButtonEdit)
    EditSelected();
  else if (Key == platform::VK_DELETE && ButtonDelete)
    DeleteSelected();
  // The host sees the key after the action has run, so the selected row may already be gone.
  if (FOnKeyDown) FOnKeyDown(Sender, Key, Shift);
}

void TExtListViewManagement::ListEnter(TObject* Sender) {
  // Gives the keyboard a row to start from without selecting it.
  if (!GetSelected() && ItemCount() > 0) SetItemFocused(Items(0));
  if (FOnEnter) FOnEnter(Sender);
}

void TExtListViewManagement::ListSelectItem(TObject* Sender, TListItem* Item, bool Selected) {
  // Selecting many rows raises this event row by row; the test avoids working out the buttons for
  // each of them.
  if (FUpdateLevel == 0 && SelCount() <= 1) UpdateButtons();
  if (FOnSelectItem) FOnSelectItem(Sender, Item, Selected);
}

// ---- rows -----------------------------------------------------------------------------------------
void TExtListViewManagement::DisplayItem(TListItem* Item) {
  if (!OnItemDisplay || !Item) return;
  std::u16string caption = Item->GetCaption();
  int32_t image = Item->GetImageIndex();
  // Set only for the length of the host's call and cleared on both ways out, so no pointer to a
  // row that is later deleted stays behind.
  FDisplayingItem = GetCheckboxes() ? Item : nullptr;
  try {
    OnItemDisplay(this, Item->GetData(), image, caption, Item->SubItems());
  } catch (...) {
    FDisplayingItem = nullptr;
    throw;
  }
  FDisplayingItem = nullptr;
  // The host changes local copies, so when it throws, the row keeps its old caption and image.
  Item->SetCaption(caption);
  Item->SetImageIndex(image);
}

void TExtListViewManagement::RefreshItems() {
  TUpdateLock lock(*this);
  const platform::TAutoColumnSort sorting = GetAutoColumnSort();
  // Sorting is off while filling, so rows stay in FObjects order until the end. The catch below
  // swallows exceptions, so the old mode is restored in either case.
  SetAutoColumnSort(platform::acsNoSort);
  try {
    // The base methods are named on purpose: this class's Clear would empty FObjects, and its
    // AddItem would ask the host for a new object.
    platform::TdfsEnhListView::Clear();
    for (int32_t i = 0; i < FObjects->Count(); ++i) {
      TListItem* item = platform::TdfsEnhListView::AddItem();
      item->SetData(FObjects->Get(i));
      item->SetImageIndex(-1);
      DisplayItem(item);
    }
  } catch (...) {
    // The filling ends here; the rows made so far stay.
  }
  SetAutoColumnSort(sorting);
}

void TExtListViewManagement::UpdateButtons() {
  if (ComponentState() & platform::csDestroying) return;
  const bool enabled = GetEnabled();
  const int index = GetItemIndex();
  const bool selected = GetSelected() != nullptr;
  if (ButtonAdd) ButtonAdd->SetEnabled(enabled);
  if (ButtonEdit) ButtonEdit->SetEnabled(enabled && selected);
  if (ButtonDelete) ButtonDelete->SetEnabled(enabled && selected);
  if (ButtonUp) ButtonUp->SetEnabled(enabled && index > 0);
  // The selection is tested too because an index of -1 would pass the comparison. With three rows,
  // index 0 enables Down but not Up, and index 2 Up but not Down.
  if (ButtonDown) ButtonDown->SetEnabled(enabled && selected && index < ItemCount() - 1);
  if (OnUpdateButtons) OnUpdateButtons(this);
}

// ---- button actions -------------------------------------------------------------------------------
void TExtListViewManagement::AddItem() {
  if (!OnItemAdd) return;
  TObject* object = nullptr;
  OnItemAdd(this, object);
  // A host that leaves the object null has cancelled, and nothing is added.
  if (!object) return;
  FObjects->Add(object);
  TListItem* item = platform::TdfsEnhListView::AddItem();
  item->SetData(object);
  DisplayItem(item);
  if (AutoSorting(*this)) Resort();
}

void TExtListViewManagement::EditSelected() {
  if (!OnItemEdit) {
    // Without OnItemEdit, Loaded left the button's own click in place, so this reaches the host's
    // code.
    if (ButtonEdit && ButtonEdit->OnClick) ButtonEdit->OnClick(ButtonEdit);
    return;
  }
  TListItem* item = GetSelected();
  if (!item) return;
  OnItemEdit(this, item->GetData());
  DisplayItem(item);
  if (AutoSorting(*this)) Resort();
}

void TExtListViewManagement::DeleteSelected() {
  TListItem* item = GetSelected();
  if (!item) return;
  if (!OnItemDelete) {
    if (ButtonDelete && ButtonDelete->OnClick) ButtonDelete->OnClick(ButtonDelete);
    return;
  }
  // Deletion goes ahead unless the host sets this to false.
  bool remove = true;
  TObject* object = item->GetData();
  OnItemDelete(this, object, remove);
  if (!remove) return;
  // The handler may have changed the rows: the row is looked up again by its object.
  const int index = IndexOf(item);
  if (object) {
    // Taken out of the collection before it is deleted, so FObjects holds no pointer to a dead
    // object.
    FObjects->Remove(object);
    delete object;
  }
  // The index is -1 when the handler has already removed the row.
  if (index >= 0) DeleteItem(index);
}

void TExtListViewManagement::MoveUp() {
  const int index = GetItemIndex();
  if (index < 1) return;
  bool move = true;
  if (OnItemUp) OnItemUp(this, Items(index)->GetData(), move);
  if (move) MoveTo(index, index - 1);
}

void TExtListViewManagement::MoveDown() {
  const int index = GetItemIndex();
  if (index < 0 || index >= ItemCount() - 1) return;
  bool move = true;
  if (OnItemDown) OnItemDown(this, Items(index)->GetData(), move);
  if (move) MoveTo(index, index + 1);
}

// Moving A down in A B C inserts the copy at 2, giving A B A C, and deleting the old row leaves B
// A C. Moving C up inserts at 1, giving A C B C, then A C B.
void TExtListViewManagement::MoveTo(int Index, int Other) {
  if (Index < 0 || Index >= ItemCount() || Other < 0 || Other >= ItemCount()) return;
  TListItem* old = Items(Index);
  TObject* moved = old->GetData();
  TObject* neighbour = Items(Other)->GetData();
  // A copy of the row goes to its new place, then the old row goes.
  TListItem* copy = InsertItem(Other < Index ? Other : Other + 1);
  copy->Assign(*old);
  // An insertion above pushes the old row down by one, so its index is looked up again.
  DeleteItem(IndexOf(old));
  SetSelected(copy);
  copy->SetFocused(true);
  copy->MakeVisible(false);
  // Objects follows the rows: the two rows' objects change places.
  const int32_t a = FObjects->IndexOf(moved);
  const int32_t b = FObjects->IndexOf(neighbour);
  // The positions are found by object because a sorted list can show rows in another order than
  // FObjects. An object that is not in the collection leaves it unchanged.
  if (a >= 0 && b >= 0 && a != b) {
    FObjects->Put(a, neighbour);
    FObjects->Put(b, moved);
  }
  UpdateButtons();
}

// ---- the list view's operations -------------------------------------------------------------------
void TExtListViewManagement::Clear() {
  // Emptied first, since RefreshItems would otherwise make the rows again.
  FObjects->Clear();
  if (FUpdateLevel == 0) RefreshItems();
  platform::TdfsEnhListView::Clear();
}

void TExtListViewManagement::BeginUpdate() {
  // A counter and not a flag, so that updates can nest; each call needs its EndUpdate.
  ++FUpdateLevel;
  platform::TdfsEnhListView::BeginUpdate();
}

void TExtListViewManagement::EndUpdate() {
  --FUpdateLevel;
  platform::TdfsEnhListView::EndUpdate();
}

}  // namespace qz
