/*
 * Turns the text of a bypass list into items and back, and lets the user edit them in a list, with
 * a dialog for a single item. TBypassForm hands ReadBypassItems, WriteBypassItems and BypassRow to
 * its base class, and its buttons change the base's Items through TBypassItemForm. Reader and
 * writer must stay mirror images: what kPrefix and Escape put into a line, ReadBypassItems takes
 * out again. The order of TBypassType ties together the names, the prefixes and the rows of the
 * type box.
 */
#include "server/console/BypassFormUnit.h"

#include "base/StringUnit.h"
#include "base/SystemUnit.h"

namespace qz {

using namespace platform;

// Indexed by TBypassType and added to the type box in this order, so that a row number can be cast
// straight to the type.
const char16_t* const BypassTypeNames[kBypassTypeCount] = {
    u"All", u"Sender", u"Recipient", u"Local Sender", u"Trusted Session", u"DNS A", u"IP", u"DNSWL", u"File"};

namespace {

// The prefix letter of each type ('\0': none).
constexpr char kPrefix[kBypassTypeCount] = {'\0', 's', 'r', 'l', 't', 'a', '\0', 'w', 'f'};

// A value as written: "#" and "// " doubled.
std::string Escape(const std::string& Value) {
  // "a#b" becomes "a##b". After a "// " the index moves past all three characters, so each sign is
  // doubled once.
  std::string out;
  for (size_t i = 0; i < Value.size(); ++i) {
    if (Value[i] == '#') {
      out += "##";
    } else if (Value.compare(i, 3, "// ") == 0) {
      out += "// // ";
      i += 2;
    } else {
      out += Value[i];
    }
  }
  return out;
}

// "l:" and "t:" stand alone (an IP list may follow them).
bool NeedsNoValue(TBypassType Type) { return Type == btLocalSender || Type == btTrusted; }

// Whether a value without prefix is an IP pattern (digits, dots, wild cards,
// ranges, masks, IPv6 colons and hexadecimal digits).
bool LooksLikeIP(const std::string& Value) {
  // "10.0.*" and "fe80::1" pass; "cafe" has hexadecimal letters but no digit, so it stays a name
  // pattern.
  if (Value.empty()) return false;
  bool digit = false;
  for (char c : Value) {
    if (c >= '0' && c <= '9') digit = true;
    else if (c != '.' && c != '*' && c != '?' && c != '-' && c != '/' && c != ':' &&
             !((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
      return false;
  }
  return digit;
}

// An item's row: type, value, comment.
std::vector<std::u16string> BypassRow(const TBypassItem& Item) {
  return {BypassTypeNames[Item.Type], UTF8ToWideText(Item.Value), UTF8ToWideText(Item.Comment)};
}

}  // namespace

// The line "s:a##b // note" gives type Sender, value "a#b" and comment "note": the scan undoes the
// doubling and finds the comment first, and the prefix is cut off afterwards.
std::vector<TBypassItem> ReadBypassItems(const std::string& Text) {
  std::vector<TBypassItem> items;
  for (const std::string& line : CutLines(Text)) {
    // The value runs to the first comment sign that is not doubled.
    std::string value, comment;
    size_t i = 0;
    bool cut = false;
    while (i < line.size()) {
      if (line[i] == '#') {
        if (i + 1 < line.size() && line[i + 1] == '#') {
          value += '#';
          i += 2;
          continue;
        }
        comment = line.substr(i + 1);
        cut = true;
        break;
      }
      if (line.compare(i, 3, "// ") == 0) {
        // This compare may start at the very end of the line, which std::string allows; the match
        // before it proves that the three characters exist.
        if (line.compare(i + 3, 3, "// ") == 0) {
          value += "// ";
          i += 6;
          continue;
        }
        comment = line.substr(i + 3);
        cut = true;
        break;
      }
      value += line[i++];
    }
    (void)cut;
    value = Trim(value);
    comment = Trim(comment);
    // Tested before the prefix is cut off, so a bare "l:" is kept as an item with an empty value.
    if (value.empty()) continue;
    TBypassItem item;
    item.Comment = comment;
    bool typed = false;
    if (value.size() >= 2 && value[1] == ':') {
      const char letter = LowerCaseChar(value[0]);
      // A letter that no type owns, as in "x:y", leaves typed false, and the whole text is then
      // taken as a value without prefix.
      for (int t = 0; t < kBypassTypeCount; ++t)
        if (kPrefix[t] != '\0' && kPrefix[t] == letter) {
          item.Type = static_cast<TBypassType>(t);
          item.Value = Trim(value.substr(2));
          typed = true;
          break;
        }
    }
    if (!typed) {
      // Braces are a second spelling of a file item: "{list}" is read as File "list" and written
      // back as "f:list".
      if (value.size() > 2 && value.front() == '{' && value.back() == '}') {
        item.Type = btFile;
        item.Value = value.substr(1, value.size() - 2);
      } else {
        // All and IP are both written without a prefix, so the type is worked out anew from the
        // value at each reading.
        item.Type = LooksLikeIP(value) ? btIP : btAll;
        item.Value = value;
      }
    }
    items.push_back(std::move(item));
  }
  return items;
}

std::string WriteBypassItems(const std::vector<TBypassItem>& Items) {
  std::string text;
  for (const TBypassItem& item : Items) {
    // Without its value an item would leave a bare prefix or an empty line; only the two types
    // that stand alone may be written so.
    if (Trim(item.Value).empty() && !NeedsNoValue(item.Type)) continue;
    const char prefix = kPrefix[item.Type < kBypassTypeCount ? item.Type : 0];
    if (prefix != '\0') text += std::string(1, prefix) + ":";
    text += Escape(Trim(item.Value));
    if (!Trim(item.Comment).empty()) text += " // " + Trim(item.Comment);
    text += "\r\n";
  }
  return text;
}

// ---- the item dialog ------------------------------------------------------------------------
TBypassItemForm::TBypassItemForm(TComponent* Owner) : TTntForm(Owner) {
  SetName("BypassItemForm");
  SetCaption(u"Bypass Item");
  SetBorderStyle(bsDialog);
  SetPosition(poScreenCenter);
  TypeBox = MakePart<TTntComboBox>(this, "TypeBox", this);
  TypeBox->SetStyle(csDropDownList);
  for (const char16_t* name : BypassTypeNames) TypeBox->AddItem(name);
  ValueEdit = MakePart<TTntEdit>(this, "ValueEdit", this);
  CommentEdit = MakePart<TTntEdit>(this, "CommentEdit", this);
  MakeOKCancelButtons(*this, OKButton, CancelButton);
  NotifyLoaded(*this);
}

bool TBypassItemForm::Execute(TBypassItem& Item) {
  TypeBox->SetItemIndex(Item.Type);
  ValueEdit->SetText(UTF8ToWideText(Item.Value));
  CommentEdit->SetText(UTF8ToWideText(Item.Comment));
  if (ShowModal() != mrOk) return false;
  const std::string value = EditedLine(ValueEdit->GetText());
  const int type = TypeBox->GetItemIndex();
  // Item is still untouched here, so OK without a needed value ends like Cancel.
  if (value.empty() && !NeedsNoValue(static_cast<TBypassType>(type < 0 ? 0 : type))) return false;
  Item.Type = static_cast<TBypassType>(type < 0 ? 0 : type);
  Item.Value = value;
  Item.Comment = EditedLine(CommentEdit->GetText());
  return true;
}

// ---- the list -------------------------------------------------------------------------------
TBypassForm::TBypassForm(TComponent* Owner)
    : TListFileForm(Owner, "BypassForm", u"Bypass", {ReadBypassItems, WriteBypassItems, BypassRow}) {
  MakeItemList({{u"Type", 100}, {u"Value", 200}, {u"Comment", 200}});
  AddButton = MakePart<TTntButton>(this, "AddButton", this, u"Add");
  EditButton = MakePart<TTntButton>(this, "EditButton", this, u"Edit");
  DeleteButton = MakePart<TTntButton>(this, "DeleteButton", this, u"Delete");
  MakeOKCancelButtons(*this, OKButton, CancelButton);
  AddButton->OnClick = [this](TObject* S) { AddButtonClick(S); };
  EditButton->OnClick = [this](TObject* S) { EditButtonClick(S); };
  DeleteButton->OnClick = [this](TObject* S) { DeleteButtonClick(S); };
  ItemList->OnDblClick = [this](TObject* S) { EditButtonClick(S); };
  NotifyLoaded(*this);
}

bool TBypassForm::Execute(const std::string& AFileName, const std::string& AExample) {
  Example = AExample;
  return EditFile(AFileName);
}

void TBypassForm::AddButtonClick(TObject*) {
  TBypassItemForm dialog(nullptr);
  TBypassItem item;
  if (dialog.Execute(item)) AppendItem(item);
}

void TBypassForm::EditButtonClick(TObject*) {
  const int i = SelectedItem();
  if (i < 0) return;
  TBypassItemForm dialog(nullptr);
  // The dialog gets the list's own item and writes to it only on OK, so a cancel needs neither an
  // undo nor a new display.
  if (dialog.Execute(Items[static_cast<size_t>(i)])) ShowItems(i);
}

}  // namespace qz
