// Further headless controls beside those of Forms.h: check boxes, radio
// buttons, panels, page controls and tab sheets, list and combo boxes with
// their item lists, check list boxes, memos, month calendars, image lists,
// menu items, pop-up menus, and the wide (TntWare) variants that the dialogs use; plus
// the Hint and Font of any control. The report list view is in
// ComCtrls.h (included here).
//
// Setting a check box's or radio button's Checked to a new value runs its
// Click (OnClick), from the program as from the user, unless ClicksDisabled.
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

#include "platform/forms/ComCtrls.h"
#include "platform/forms/Forms.h"

namespace qz::platform {

using TColor = int32_t;

struct TFont {
  std::string Name = "MS Sans Serif";
  int32_t Size = 8;  // points
  TColor Color = 0;  // black (clWindowText)
};

// '' when never set.
std::u16string GetHint(const TControl& control);
void SetHint(TControl& control, const std::u16string& hint);
// The default font when never set.
TFont GetFont(const TControl& control);
void SetFont(TControl& control, const TFont& font);

constexpr TColor clBlack = 0x000000;
constexpr TColor clWhite = 0xFFFFFF;
constexpr TColor clBtnFace = -16777201;  // the system's button face colour
constexpr TColor clWindow = -16777211;

enum TAlignment { taLeftJustify, taRightJustify, taCenter };
enum TBevelCut { bvNone, bvLowered, bvRaised, bvSpace };

class TCheckBox : public TButtonControl {
 public:
  using TButtonControl::TButtonControl;
  bool GetChecked() const;
  // A new value runs Click unless ClicksDisabled.
  void SetChecked(bool checked);
  void AssignPublished(const TControl& Source) override;

 protected:
  // The user's press toggles the box (which clicks it).
  bool MouseClick(TPoint) override;
  // CN_COMMAND with BN_CLICKED toggles it too.
  void DefaultHandler(TMessage& message) override;

 private:
  bool FChecked = false;
};

class TRadioButton : public TButtonControl {
 public:
  using TButtonControl::TButtonControl;
  bool GetChecked() const;
  // Checking one clears the other radio buttons of the same parent; a new
  // value runs Click unless ClicksDisabled (only the one checked is clicked).
  void SetChecked(bool checked);
  void AssignPublished(const TControl& Source) override;

 protected:
  // The user's press checks it.
  bool MouseClick(TPoint) override;
  void DefaultHandler(TMessage& message) override;

 private:
  bool FChecked = false;
};

class TPanel : public TWinControl {
 public:
  using TWinControl::TWinControl;
  TBevelCut GetBevelOuter() const;
  void SetBevelOuter(TBevelCut bevel);
  int GetBorderWidth() const;
  void SetBorderWidth(int width);
  TAlignment GetAlignment() const;
  void SetAlignment(TAlignment alignment);
  TColor GetColor() const;
  void SetColor(TColor color);
  void AssignPublished(const TControl& Source) override;

 private:
  TBevelCut FBevelOuter = bvRaised;
  int FBorderWidth = 0;
  TAlignment FAlignment = taCenter;
  TColor FColor = clBtnFace;
};

class TPageControl;

// A page of a page control; only the active page is visible.
class TTabSheet : public TWinControl {
 public:
  using TWinControl::TWinControl;
  ~TTabSheet() override;
  TPageControl* GetPageControl() const;
  // Joins the page control's pages at their end (and takes it as parent);
  // null leaves it. The first page becomes the active one.
  void SetPageControl(TPageControl* control);
  // Its index among the page control's pages; -1 without one.
  int GetPageIndex() const;

 private:
  friend class TPageControl;
  TPageControl* FPageControl = nullptr;
};

class TPageControl : public TWinControl {
 public:
  using TWinControl::TWinControl;
  ~TPageControl() override;
  int PageCount() const;
  // Raises EListError for an index out of range.
  TTabSheet* Pages(int index) const;
  TTabSheet* GetActivePage() const;
  // Shows that page and hides the others (null: none shown); a page of
  // another control raises EInvalidOperation. No OnChange (as from code).
  void SetActivePage(TTabSheet* page);
  // -1 without an active page; an index out of range activates none.
  int GetActivePageIndex() const;
  void SetActivePageIndex(int index);
  // The user picks a page's tab: OnChanging (which may refuse), the page
  // becomes active, OnChange. False for an index out of range or a refusal.
  bool UserSelectPage(int index);

  TNotifyEvent OnChange;
  std::function<void(TObject* Sender, bool& AllowChange)> OnChanging;

 private:
  friend class TTabSheet;
  std::vector<TTabSheet*> FPages;
  TTabSheet* FActivePage = nullptr;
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
  virtual void SetItemIndex(int index);
  // The user picks item `index` (the control takes the focus): the
  // selection moves and the control reports it (a list box clicks, a combo
  // box changes its text, OnChange and OnSelect). False for an index out of
  // range or a control the user cannot reach.
  virtual bool UserSelect(int index);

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
  bool UserSelect(int index) override;
};

enum TComboBoxStyle { csDropDown, csSimple, csDropDownList };

// A combo box: its Text is the edit part; selecting an item puts the
// item's text there (no item: an empty text), and emptying the items
// empties it. In a drop-down list (csDropDownList) the text is always the
// selected item's and the user cannot type.
class TComboBox : public TCustomListControl {
 public:
  using TCustomListControl::TCustomListControl;
  TComboBoxStyle GetStyle() const;
  void SetStyle(TComboBoxStyle style);
  void SetItemIndex(int index) override;
  // The selection of the edit part.
  int GetSelStart() const;
  int GetSelLength() const;
  void SelectAll();
  // The user types Value into the edit part (the selection follows a
  // matching item, as the combo box does; no item matches: none selected),
  // then OnChange. False for a drop-down list.
  bool UserInput(const std::u16string& value) override;
  // The item's text goes into the edit part, then OnChange and OnSelect.
  bool UserSelect(int index) override;
  void AssignPublished(const TControl& Source) override;

  TNotifyEvent OnChange;
  TNotifyEvent OnSelect;

 protected:
  void ItemsCleared() override;
  void TextChanged() override;

 private:
  TComboBoxStyle FStyle = csDropDown;
  int FSelStart = 0;
  int FSelLength = 0;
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
  // The user ticks (or unticks) item `index`'s box: the item is selected,
  // its state toggles and OnClickCheck runs. False for an index out of
  // range, a disabled item or a list the user cannot reach.
  bool UserToggle(int index);

  TNotifyEvent OnClickCheck;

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

enum TScrollStyle { ssNone, ssHorizontal, ssVertical, ssBoth };

// A multi-line edit. Its lines are the text split at CR LF; Enter typed
// into it breaks the line (it wants Enter, unless WantReturns is off).
class TMemo : public TCustomEdit {
 public:
  using TCustomEdit::TCustomEdit;
  int LineCount() const;
  // Raises EListError for an index out of range.
  std::u16string GetLine(int index) const;
  void AddLine(const std::u16string& line);
  void ClearLines();
  TScrollStyle GetScrollBars() const;
  void SetScrollBars(TScrollStyle style);
  bool GetWordWrap() const;
  void SetWordWrap(bool value);
  bool GetWantReturns() const;
  void SetWantReturns(bool value);
  bool WantsKey(WORD key) const override;
  void AssignPublished(const TControl& Source) override;

 protected:
  void CharTyped(char16_t ch) override;

 private:
  TScrollStyle FScrollBars = ssNone;
  bool FWordWrap = true;
  bool FWantReturns = true;
};

// A month calendar: one date (whole days), today's date at creation
// (platform/rtl DateUtils Date, so the stand-in clock). A double click on
// the date shown runs DblClick.
class TMonthCalendar : public TWinControl {
 public:
  explicit TMonthCalendar(TComponent* owner);
  TDateTime GetDate() const;
  // The day of Value (the time of day is dropped).
  void SetDate(TDateTime value);
  bool GetShowTodayCircle() const;
  void SetShowTodayCircle(bool value);
  // The user picks a day: the date changes, then OnClick.
  bool UserSelectDate(TDateTime value);
  void AssignPublished(const TControl& Source) override;

 private:
  TDateTime FDate;
  bool FShowTodayCircle = true;
};

// A list of pictures of one size, known by their names (the module's
// bitmaps or names of the program's own); a component, not a control.
class TImageList : public TComponent {
 public:
  using TComponent::TComponent;
  int Count() const;
  // Appends a picture; its index.
  int Add(const std::string& picture);
  // Raises EListError for an index out of range.
  std::string GetPicture(int index) const;
  void Clear();
  int GetWidth() const { return FWidth; }
  int GetHeight() const { return FHeight; }
  void SetWidth(int width) { FWidth = width; }
  void SetHeight(int height) { FHeight = height; }

 private:
  std::vector<std::string> FPictures;
  int FWidth = 16;
  int FHeight = 16;
};

// A menu entry: a component, not a control, so it has no UI thread. An
// entry may hold entries of its own (Add); they are listed, not owned: their
// owner frees them, and an entry being freed leaves the entry that holds it.
class TMenuItem : public TComponent {
 public:
  using TComponent::TComponent;
  ~TMenuItem() override;
  const std::u16string& GetCaption() const { return FCaption; }
  void SetCaption(const std::u16string& caption) { FCaption = caption; }
  const std::u16string& GetHint() const { return FHint; }
  void SetHint(const std::u16string& hint) { FHint = hint; }
  // Appends Item to the entries held (it leaves the entry that held it before).
  void Add(TMenuItem* Item);
  int Count() const { return static_cast<int>(FItems.size()); }
  // Raises EListError for an index out of range.
  TMenuItem* Items(int index) const;
  TMenuItem* GetParentItem() const { return FParentItem; }
  // The entry held, at any depth, whose caption is Caption (exactly), or null.
  TMenuItem* Find(const std::u16string& Caption) const;
  // The user picks the entry: OnClick.
  virtual void Click();

  TNotifyEvent OnClick;

 private:
  void Remove(TMenuItem* Item);
  std::u16string FCaption;
  std::u16string FHint;
  std::vector<TMenuItem*> FItems;
  TMenuItem* FParentItem = nullptr;
};

// A pop-up menu: its entries are held by Items(). Popup shows it at a
// point of the screen: the modal driver (platform/forms/ModalDriver.h)
// plays the user's pick, which runs the picked entry's OnClick; without a
// driver, or with no pick, nothing is picked.
class TPopupMenu : public TComponent {
 public:
  explicit TPopupMenu(TComponent* owner);
  ~TPopupMenu() override;
  TMenuItem& Items() { return *FItems; }
  const TMenuItem& Items() const { return *FItems; }
  // After Popup: the point it was shown at.
  TPoint GetPopupPoint() const { return FPopupPoint; }
  void Popup(int X, int Y);

  TNotifyEvent OnPopup;

 private:
  TMenuItem* FItems;
  TPoint FPopupPoint;
};

// A speed button: a button without a window (it never takes the focus).
// With a GroupIndex other than 0 it can stay pressed (Down): pressing it
// puts it down, and with AllowAllUp a press of a button that is down lets
// it up again; the other buttons of its group and parent go up.
class TSpeedButton : public TControl {
 public:
  using TControl::TControl;
  bool GetDown() const;
  // No Click.
  void SetDown(bool down);
  int GetGroupIndex() const;
  void SetGroupIndex(int index);
  bool GetAllowAllUp() const;
  void SetAllowAllUp(bool value);
  // Down follows the press (above), then OnClick.
  void Click() override;
  void AssignPublished(const TControl& Source) override;

 private:
  bool FDown = false;
  int FGroupIndex = 0;
  bool FAllowAllUp = false;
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
class TTntPageControl : public TPageControl {
 public:
  using TPageControl::TPageControl;
};
class TTntEdit : public TEdit {
 public:
  using TEdit::TEdit;
};
class TTntMemo : public TMemo {
 public:
  using TMemo::TMemo;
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
class TTntPopupMenu : public TPopupMenu {
 public:
  using TPopupMenu::TPopupMenu;
};

}  // namespace qz::platform
