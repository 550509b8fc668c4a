// The list control of every list of objects in the dialogs: a report list
// view that holds a list of objects (Objects), shows one row per object
// through OnItemDisplay, and drives the Add, Edit, Delete, Up and Down
// buttons placed next to it. Loaded takes over the buttons' clicks and the
// list's own click, double click, key, focus and selection events; the
// dialog supplies only the object-level events (create, edit, confirm a
// delete or a move, show).
//
// Ownership: Objects is a collection of the control (freed with it), the
// objects in it are the dialog's. Only DeleteSelected frees an object;
// Clear and emptying Objects do not. Each row's data is its object; rows
// and objects are in the same order except while sorted by a column click.
// The buttons are the form's and must outlive the control's use of them.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/StructureUnit.h"
#include "platform/forms/StdCtrls2.h"

namespace qz {

class TExtListViewManagement;

// Fill one row from its object: ImageIndex and Caption come in as the row
// has them; the handler empties and refills SubStrings itself.
using TExtListOnDisplayEvent = std::function<void(TObject* Sender, TObject* FObject, int32_t& ImageIndex,
                                                  std::u16string& Caption, std::vector<std::u16string>& SubStrings)>;
// Create the object to add (leave it null to add nothing); the control then owns a place for it in Objects.
using TExtListOnAddEvent = std::function<void(TObject* Sender, TObject*& FObject)>;
// Edit an object in place.
using TExtListOnEditEvent = std::function<void(TObject* Sender, TObject* FObject)>;
// Confirm a delete (Delete starts True).
using TExtListOnDeleteEvent = std::function<void(TObject* Sender, TObject* FObject, bool& Delete)>;
// Confirm a move (Move starts True).
using TExtListOnMoveEvent = std::function<void(TObject* Sender, TObject* FObject, bool& Move)>;

class TExtListViewManagement : public platform::TdfsEnhListView {
 public:
  // No buttons, no events, an empty Objects.
  explicit TExtListViewManagement(platform::TComponent* AOwner);
  // Frees Objects (not the objects in it) and drops its own click, double
  // click and enter handlers.
  ~TExtListViewManagement() override;

  // After the form's description was read: takes over the list's OnClick,
  // OnDblClick, OnKeyDown, OnEnter and OnSelectItem (the form's handlers
  // still run after the control's own) and the buttons' clicks: ButtonAdd,
  // ButtonEdit, ButtonDelete whenever OnItemAdd, OnItemEdit, OnItemDelete
  // is set; ButtonUp and ButtonDown only when they have no OnClick of their
  // own. Then UpdateButtons. Done once.
  void Loaded() override;

  // Rebuilds all rows from Objects, in its order (rows locked for update,
  // column sorting off meanwhile; the lock is released on an exception).
  void RefreshItems();
  // Enables the buttons by the list's Enabled and its selection, then OnUpdateButtons.
  void UpdateButtons();
  // Refreshes one row through OnItemDisplay (nothing without it).
  void DisplayItem(platform::TListItem* Item);

  // The button actions.
  // OnItemAdd; a new object is appended to Objects and gets a row (re-sorted with column sorting on).
  void AddItem();
  // OnItemEdit for the selected row's object, then its row is shown anew;
  // without OnItemEdit ButtonEdit's own OnClick.
  void EditSelected();
  // OnItemDelete for the selected row's object; when confirmed the object is
  // taken out of Objects and freed and the row deleted. Without
  // OnItemDelete ButtonDelete's own OnClick.
  void DeleteSelected();
  // The selected row changes place with the row above / below it (OnItemUp
  // / OnItemDown may refuse); its object changes place in Objects with the
  // object of that other row, so that Objects follows the rows also after
  // a column sort. The moved row stays selected.
  void MoveUp();
  void MoveDown();

  // Empties Objects without freeing the objects and removes the rows.
  void Clear() override;
  void BeginUpdate() override;
  void EndUpdate() override;

  platform::TButton* ButtonAdd = nullptr;
  platform::TButton* ButtonEdit = nullptr;
  platform::TButton* ButtonDelete = nullptr;
  platform::TButton* ButtonUp = nullptr;
  platform::TButton* ButtonDown = nullptr;

  TExtListOnDisplayEvent OnItemDisplay;
  TExtListOnAddEvent OnItemAdd;
  TExtListOnEditEvent OnItemEdit;
  TExtListOnDeleteEvent OnItemDelete;
  TExtListOnMoveEvent OnItemUp;
  TExtListOnMoveEvent OnItemDown;
  platform::TNotifyEvent OnUpdateButtons;

  TObjectCollection* Objects() const { return FObjects; }
  // The row being shown by OnItemDisplay when the list shows check boxes
  // (so that the handler can set its check box), else null.
  platform::TListItem* DisplayingItem() const { return FDisplayingItem; }

 private:
  void ListClick(TObject* Sender);
  void ListDblClick(TObject* Sender);
  void ListKeyDown(TObject* Sender, platform::WORD& Key, platform::TShiftState Shift);
  void ListEnter(TObject* Sender);
  void ListSelectItem(TObject* Sender, platform::TListItem* Item, bool Selected);
  // Swaps the selected row with the row at Other (its neighbour).
  void MoveTo(int Index, int Other);

  TObjectCollection* FObjects;
  platform::TNotifyEvent FOnClick;
  platform::TNotifyEvent FOnDblClick;
  platform::TKeyEvent FOnKeyDown;
  platform::TNotifyEvent FOnEnter;
  platform::TLVSelectItemEvent FOnSelectItem;
  int FUpdateLevel = 0;
  bool FWired = false;
  platform::TListItem* FDisplayingItem = nullptr;
};

}  // namespace qz
