#include "platform/forms/StdCtrls2.h"

#include "platform/rtl/Classes.h"

namespace qz::platform {

namespace {

// Keeps a control's Hint and Font; owned by the control, so freed with it.
class TControlExtras : public TComponent {
 public:
  using TComponent::TComponent;
  std::u16string Hint;
  TFont Font;
};

TControlExtras* FindExtras(const TControl& control) {
  for (int i = 0; i < control.ComponentCount(); ++i)
    if (auto* e = dynamic_cast<TControlExtras*>(control.Components(i))) return e;
  return nullptr;
}

TControlExtras& Extras(TControl& control) {
  if (TControlExtras* e = FindExtras(control)) return *e;
  return *new TControlExtras(&control);
}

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
  if (hint.empty() && !FindExtras(control)) return;
  Extras(control).Hint = hint;
}

TFont GetFont(const TControl& control) {
  control.CheckThread();
  const TControlExtras* e = FindExtras(control);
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
  FChecked = checked;
}

bool TRadioButton::GetChecked() const {
  CheckThread();
  return FChecked;
}

void TRadioButton::SetChecked(bool checked) {
  CheckThread();
  FChecked = checked;
  if (!checked) return;
  if (TWinControl* parent = GetParent())
    for (int i = 0; i < parent->ControlCount(); ++i)
      if (auto* r = dynamic_cast<TRadioButton*>(parent->Controls(i)); r && r != this) r->FChecked = false;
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
  ItemAdded();
}

void TCustomListControl::ClearItems() {
  CheckThread();
  FItems.clear();
  FItemIndex = -1;
  ItemsCleared();
}

std::u16string TCustomListControl::GetItemsText() const {
  CheckThread();
  std::u16string text;
  for (const std::u16string& item : FItems) {
    text += item;
    text += u"\r\n";
  }
  return text;
}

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
  FItemIndex = index >= 0 && static_cast<size_t>(index) < FItems.size() ? index : -1;
}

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

void TCheckListBox::ItemsCleared() { FStates.clear(); }

void TCheckListBox::ItemAdded() { FStates.emplace_back(); }

// ---- list views -------------------------------------------------------------------------------------
int TListView::ColumnCount() const {
  CheckThread();
  return static_cast<int>(FColumns.size());
}

void TListView::AddColumn(const std::u16string& caption) {
  CheckThread();
  FColumns.push_back(caption);
}

std::u16string TListView::GetColumnCaption(int index) const {
  CheckThread();
  CheckRange(index, FColumns.size());
  return FColumns[static_cast<size_t>(index)];
}

void TListView::SetColumnCaption(int index, const std::u16string& caption) {
  CheckThread();
  CheckRange(index, FColumns.size());
  FColumns[static_cast<size_t>(index)] = caption;
}

}  // namespace qz::platform
