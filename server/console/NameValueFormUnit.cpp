/*
 * Turns "name:value" text into items and back, and runs the dialog that edits them. Execute reads
 * the file into Items, the button handlers change Items and refill the rows from it, and OK writes
 * Items out again. Row and item share one index throughout, so Items and the list view must change
 * together.
 */
#include "server/console/NameValueFormUnit.h"

#include "base/StringUnit.h"
#include "base/SystemUnit.h"

namespace qz {

using namespace platform;

namespace {

// An item's row: name, value.
std::vector<std::u16string> NameValueRow(const TNameValueItem& Item) {
  return {UTF8ToWideText(Item.Name), UTF8ToWideText(Item.Value)};
}

}  // namespace

std::vector<TNameValueItem> ReadNameValueItems(const std::string& Text) {
  std::vector<TNameValueItem> items;
  for (const std::string& line : CutLines(Text)) {
    const size_t colon = line.find(':');
    // Without a colon, substr(0, npos) takes the whole line, and the npos test keeps colon + 1
    // from wrapping to 0 and repeating the name as the value. "a : b:c" gives the name "a" and the
    // value "b:c".
    TNameValueItem item{Trim(line.substr(0, colon)), colon == std::string::npos ? "" : Trim(line.substr(colon + 1))};
    if (!item.Name.empty()) items.push_back(std::move(item));
  }
  return items;
}

std::string WriteNameValueItems(const std::vector<TNameValueItem>& Items) {
  std::string text;
  for (const TNameValueItem& item : Items) {
    // Trimmed before the test, so a name of blanks is left out too; read back, its line would be
    // skipped anyway.
    const std::string name = Trim(item.Name);
    if (name.empty()) continue;
    text += name + ":" + Trim(item.Value) + "\r\n";
  }
  return text;
}

TNameValueForm::TNameValueForm(TComponent* Owner)
    : TListFileForm(Owner, "NameValueForm", u"List", {ReadNameValueItems, WriteNameValueItems, NameValueRow}) {
  CaptionLabel = MakePart<TTntLabel>(this, "CaptionLabel", this);
  MakeItemList({{u"Name", 200}, {u"Value", 200}});
  NameEdit = MakePart<TTntEdit>(this, "NameEdit", this);
  ValueEdit = MakePart<TTntEdit>(this, "ValueEdit", this);
  AddButton = MakePart<TTntButton>(this, "AddButton", this, u"Add");
  ChangeButton = MakePart<TTntButton>(this, "ChangeButton", this, u"Change");
  DeleteButton = MakePart<TTntButton>(this, "DeleteButton", this, u"Delete");
  MakeOKCancelButtons(*this, OKButton, CancelButton);
  AddButton->OnClick = [this](TObject* S) { AddButtonClick(S); };
  ChangeButton->OnClick = [this](TObject* S) { ChangeButtonClick(S); };
  DeleteButton->OnClick = [this](TObject* S) { DeleteButtonClick(S); };
  ItemList->OnSelectItem = [this](TObject* S, TListItem* I, bool Sel) { ItemListSelectItem(S, I, Sel); };
  NotifyLoaded(*this);
}

bool TNameValueForm::Execute(const std::string& AFileName, const std::u16string& Caption) {
  SetCaption(Caption);
  CaptionLabel->SetCaption(Caption);
  return EditFile(AFileName);
}

// Fills Item even when it answers false, so callers use Item only after true. A ":" is refused in
// the name alone, since reading splits at the first one and a value may hold more.
bool TNameValueForm::EditedItem(TNameValueItem& Item) const {
  Item.Name = EditedLine(NameEdit->GetText());
  Item.Value = EditedLine(ValueEdit->GetText());
  return !Item.Name.empty() && Item.Name.find(':') == std::string::npos;
}

void TNameValueForm::AddButtonClick(TObject*) {
  TNameValueItem item;
  if (EditedItem(item)) AppendItem(item);
}

void TNameValueForm::ChangeButtonClick(TObject*) {
  const int i = SelectedItem();
  TNameValueItem item;
  if (i < 0 || !EditedItem(item)) return;
  Items[static_cast<size_t>(i)] = item;
  // Refilling clears the rows, so the changed one has to be selected again.
  ShowItems(i);
}

void TNameValueForm::ItemListSelectItem(TObject*, TListItem* Item, bool Selected) {
  if (!Selected || Item == nullptr) return;
  const int i = ItemList->IndexOf(Item);
  // FillList adds the rows in the order of Items, so a row's index is its item's index; a row
  // outside that range leaves the edits alone.
  if (i < 0 || i >= static_cast<int>(Items.size())) return;
  NameEdit->SetText(UTF8ToWideText(Items[static_cast<size_t>(i)].Name));
  ValueEdit->SetText(UTF8ToWideText(Items[static_cast<size_t>(i)].Value));
}

}  // namespace qz
