#include "server/console/NameValueFormUnit.h"

#include "base/StringUnit.h"
#include "base/SystemUnit.h"
#include "server/console/RemoteCommandUnit.h"

namespace qz {

using namespace platform;

namespace {

template <class T>
T* Make(TComponent* Owner, const char* Name, TWinControl* Parent, const std::u16string& Text = u"") {
  auto* c = new T(Owner);
  c->SetName(Name);
  c->SetParent(Parent);
  c->SetText(Text);
  return c;
}

// An edit's first line, trimmed, as UTF-8 (a line break would start another item).
std::string OneLine(const std::u16string& Text) {
  return Trim(WideTextToUTF8(Text.substr(0, Text.find_first_of(u"\r\n"))));
}

}  // namespace

std::vector<TNameValueItem> ReadNameValueItems(const std::string& Text) {
  std::vector<TNameValueItem> items;
  size_t start = 0;
  while (start < Text.size()) {
    size_t end = Text.find('\n', start);
    if (end == std::string::npos) end = Text.size();
    const std::string line = Text.substr(start, end - start);
    start = end + 1;
    const size_t colon = line.find(':');
    TNameValueItem item{Trim(line.substr(0, colon)), colon == std::string::npos ? "" : Trim(line.substr(colon + 1))};
    if (!item.Name.empty()) items.push_back(std::move(item));
  }
  return items;
}

std::string WriteNameValueItems(const std::vector<TNameValueItem>& Items) {
  std::string text;
  for (const TNameValueItem& item : Items) {
    const std::string name = Trim(item.Name);
    if (name.empty()) continue;
    text += name + ":" + Trim(item.Value) + "\r\n";
  }
  return text;
}

TNameValueForm::TNameValueForm(TComponent* Owner) : TTntForm(Owner) {
  SetName("NameValueForm");
  SetCaption(u"List");
  SetBorderStyle(bsSizeToolWin);
  SetPosition(poScreenCenter);
  CaptionLabel = Make<TTntLabel>(this, "CaptionLabel", this);
  ItemList = Make<TTntListView>(this, "ItemList", this);
  ItemList->AddColumn(u"Name", 200);
  ItemList->AddColumn(u"Value", 200);
  ItemList->SetRowSelect(true);
  ItemList->SetReadOnly(true);
  NameEdit = Make<TTntEdit>(this, "NameEdit", this);
  ValueEdit = Make<TTntEdit>(this, "ValueEdit", this);
  AddButton = Make<TTntButton>(this, "AddButton", this, u"Add");
  ChangeButton = Make<TTntButton>(this, "ChangeButton", this, u"Change");
  DeleteButton = Make<TTntButton>(this, "DeleteButton", this, u"Delete");
  OKButton = Make<TTntButton>(this, "OKButton", this, u"OK");
  OKButton->SetModalResult(mrOk);
  OKButton->SetDefault(true);
  CancelButton = Make<TTntButton>(this, "CancelButton", this, u"Cancel");
  CancelButton->SetModalResult(mrCancel);
  CancelButton->SetCancel(true);
  AddButton->OnClick = [this](TObject* S) { AddButtonClick(S); };
  ChangeButton->OnClick = [this](TObject* S) { ChangeButtonClick(S); };
  DeleteButton->OnClick = [this](TObject* S) { DeleteButtonClick(S); };
  ItemList->OnSelectItem = [this](TObject* S, TListItem* I, bool Sel) { ItemListSelectItem(S, I, Sel); };
  NotifyLoaded(*this);
}

void TNameValueForm::FillList() {
  ItemList->Clear();
  for (const TNameValueItem& item : Items) {
    TListItem* row = ItemList->AddItem();
    row->SetCaption(UTF8ToWideText(item.Name));
    row->SubItems() = {UTF8ToWideText(item.Value)};
  }
}

bool TNameValueForm::Execute(const std::string& AFileName, const std::u16string& Caption) {
  FileName = AFileName;
  RemoteMode = RemoteSocket != nullptr;
  LoadFailed = false;
  SetCaption(Caption);
  CaptionLabel->SetCaption(Caption);
  std::string text;
  if (RemoteMode) {
    int32_t status = -1;
    if (!RemoteGetFile(FileName, 1, "", text, status))
      LoadFailed = true;
    else if (status != 0)
      text.clear();  // not on the server yet
  } else {
    text = LoadFileText(FileName, false, false);
  }
  Items = ReadNameValueItems(text);
  FillList();
  if (ShowModal() != mrOk) return false;
  Save("");
  return true;
}

bool TNameValueForm::Save(const std::string& AFileName) {
  const std::string text = WriteNameValueItems(Items);
  if (RemoteMode && AFileName.empty()) {
    if (LoadFailed) return false;  // the server's list was never read
    return RemotePutFile(FileName, text, text.empty(), true);
  }
  return SaveFileText(text, AFileName.empty() ? FileName : AFileName, true, false, false);
}

bool TNameValueForm::EditedItem(TNameValueItem& Item) const {
  Item.Name = OneLine(NameEdit->GetText());
  Item.Value = OneLine(ValueEdit->GetText());
  return !Item.Name.empty() && Item.Name.find(':') == std::string::npos;
}

void TNameValueForm::AddButtonClick(TObject*) {
  TNameValueItem item;
  if (!EditedItem(item)) return;
  Items.push_back(item);
  FillList();
  ItemList->SetItemIndex(static_cast<int>(Items.size()) - 1);
}

void TNameValueForm::ChangeButtonClick(TObject*) {
  const int i = ItemList->GetItemIndex();
  TNameValueItem item;
  if (i < 0 || i >= static_cast<int>(Items.size()) || !EditedItem(item)) return;
  Items[static_cast<size_t>(i)] = item;
  FillList();
  ItemList->SetItemIndex(i);
}

void TNameValueForm::DeleteButtonClick(TObject*) {
  const int i = ItemList->GetItemIndex();
  if (i < 0 || i >= static_cast<int>(Items.size())) return;
  Items.erase(Items.begin() + i);
  FillList();
  ItemList->SetItemIndex(i < static_cast<int>(Items.size()) ? i : i - 1);
}

void TNameValueForm::ItemListSelectItem(TObject*, TListItem* Item, bool Selected) {
  if (!Selected || Item == nullptr) return;
  const int i = ItemList->IndexOf(Item);
  if (i < 0 || i >= static_cast<int>(Items.size())) return;
  NameEdit->SetText(UTF8ToWideText(Items[static_cast<size_t>(i)].Name));
  ValueEdit->SetText(UTF8ToWideText(Items[static_cast<size_t>(i)].Value));
}

}  // namespace qz
