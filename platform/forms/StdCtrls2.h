// Further headless controls beside those of Forms.h: check boxes, radio
// buttons, panels, tab sheets, list and combo boxes with their item lists,
// check list boxes, list views (their columns), menu items, and the wide
// (TntWare) variants that the dialogs use; plus the Hint and Font of any
// control.
//
// Every text here is wide, as in Forms.h. The plain classes stand for the
// class library's 8-bit controls and the TTnt... classes for the wide ones;
// they behave alike and differ in their class names, which is what callers
// that treat the two kinds apart look at (ClassName, dynamic_cast).
//
// Hint and Font belong to every control: they are kept by a hidden
// component that the control owns (made on the first Set...), so they go
// with the control; a control without one has an empty hint and the default
// font. Like every control property they raise EInvalidOperation off the
// control's UI thread.
//
// Replacing an item list (SetItemsText, ClearItems) drops the selection and,
// in a check list box, every item's checked and enabled state, as the list
// controls do.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/forms/Forms.h"

namespace qz::platform {

struct TFont {
  std::string Name = "MS Sans Serif";
  int32_t Size = 8;  // points
};

// '' when never set.
std::u16string GetHint(const TControl& control);
void SetHint(TControl& control, const std::u16string& hint);
// The default font when never set.
TFont GetFont(const TControl& control);
void SetFont(TControl& control, const TFont& font);

class TCheckBox : public TWinControl {
 public:
  using TWinControl::TWinControl;
  bool GetChecked() const;
  void SetChecked(bool checked);

 private:
  bool FChecked = false;
};

class TRadioButton : public TWinControl {
 public:
  using TWinControl::TWinControl;
  bool GetChecked() const;
  // Checking one clears the other radio buttons of the same parent.
  void SetChecked(bool checked);

 private:
  bool FChecked = false;
};

class TPanel : public TWinControl {
 public:
  using TWinControl::TWinControl;
};

class TTabSheet : public TWinControl {
 public:
  using TWinControl::TWinControl;
};

// The item list and selection shared by list and combo boxes.
class TCustomListControl : public TWinControl {
 public:
  using TWinControl::TWinControl;
  int ItemCount() const;
  // Raises EListError for an index out of range.
  std::u16string GetItem(int index) const;
  void AddItem(const std::u16string& item);
  // No items, nothing selected.
  void ClearItems();
  // Every item followed by CR LF.
  std::u16string GetItemsText() const;
  // The list anew from the lines of Text (CR, LF or CR LF; a last line
  // without a break counts), nothing selected.
  void SetItemsText(const std::u16string& text);
  // -1 when nothing is selected.
  int GetItemIndex() const;
  // An index outside the items selects nothing (-1).
  void SetItemIndex(int index);

 protected:
  // After the items were emptied / after one was appended.
  virtual void ItemsCleared() {}
  virtual void ItemAdded() {}

 private:
  std::vector<std::u16string> FItems;
  int FItemIndex = -1;
};

class TListBox : public TCustomListControl {
 public:
  using TCustomListControl::TCustomListControl;
};

class TComboBox : public TCustomListControl {
 public:
  using TCustomListControl::TCustomListControl;
};

// A list box with a check box per item; a new item is unchecked and enabled.
class TCheckListBox : public TListBox {
 public:
  using TListBox::TListBox;
  // All four raise EListError for an index out of range.
  bool GetChecked(int index) const;
  void SetChecked(int index, bool checked);
  bool GetItemEnabled(int index) const;
  void SetItemEnabled(int index, bool enabled);

 protected:
  void ItemsCleared() override;
  void ItemAdded() override;

 private:
  struct TState {
    bool Checked = false;
    bool Enabled = true;
  };
  // Raises EListError for an index out of range.
  void CheckIndex(int index) const;
  std::vector<TState> FStates;
};

// A report-style list view: here only its columns.
class TListView : public TWinControl {
 public:
  using TWinControl::TWinControl;
  int ColumnCount() const;
  void AddColumn(const std::u16string& caption);
  // Both raise EListError for an index out of range.
  std::u16string GetColumnCaption(int index) const;
  void SetColumnCaption(int index, const std::u16string& caption);

 private:
  std::vector<std::u16string> FColumns;
};

// A menu entry: a component, not a control, so it has no UI thread.
class TMenuItem : public TComponent {
 public:
  using TComponent::TComponent;
  const std::u16string& GetCaption() const { return FCaption; }
  void SetCaption(const std::u16string& caption) { FCaption = caption; }
  const std::u16string& GetHint() const { return FHint; }
  void SetHint(const std::u16string& hint) { FHint = hint; }

 private:
  std::u16string FCaption;
  std::u16string FHint;
};

// ---- the wide (TntWare) variants --------------------------------------------------------------------
class TTntForm : public TForm {
 public:
  using TForm::TForm;
};
class TTntLabel : public TLabel {
 public:
  using TLabel::TLabel;
};
class TTntButton : public TButton {
 public:
  using TButton::TButton;
};
class TTntGroupBox : public TGroupBox {
 public:
  using TGroupBox::TGroupBox;
};
class TTntCheckBox : public TCheckBox {
 public:
  using TCheckBox::TCheckBox;
};
class TTntRadioButton : public TRadioButton {
 public:
  using TRadioButton::TRadioButton;
};
class TTntPanel : public TPanel {
 public:
  using TPanel::TPanel;
};
class TTntTabSheet : public TTabSheet {
 public:
  using TTabSheet::TTabSheet;
};
class TTntListBox : public TListBox {
 public:
  using TListBox::TListBox;
};
class TTntComboBox : public TComboBox {
 public:
  using TComboBox::TComboBox;
};
class TTntCheckListBox : public TCheckListBox {
 public:
  using TCheckListBox::TCheckListBox;
};
class TTntMenuItem : public TMenuItem {
 public:
  using TMenuItem::TMenuItem;
};

}  // namespace qz::platform
