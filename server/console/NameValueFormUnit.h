// The console's name/value list editor (TNameValueForm): the items of a
// file of "name:value" lines ending with CR LF, such as the domains and
// their numbers of smtplimitsexceptions.dat. A line is split at its first
// ":" (a line without one is a name with an empty value); names and values
// are trimmed; empty lines and lines with an empty name are skipped.
//
// The list is read and saved as TListFileForm does. UI thread only.
#pragma once

#include <string>
#include <vector>

#include "platform/forms/ComCtrls.h"
#include "platform/forms/StdCtrls2.h"
#include "server/console/ListFileFormUnit.h"

namespace qz {

struct TNameValueItem {
  std::string Name;
  std::string Value;
  bool operator==(const TNameValueItem&) const = default;
};

// The items of a name/value file's text.
std::vector<TNameValueItem> ReadNameValueItems(const std::string& Text);
// The file text of Items ('' for none; items with an empty name are left out).
std::string WriteNameValueItems(const std::vector<TNameValueItem>& Items);

class TNameValueForm : public TListFileForm<TNameValueItem> {
 public:
  explicit TNameValueForm(platform::TComponent* Owner);
  platform::TTntLabel* CaptionLabel;  // what the list holds (Execute's Caption)
  // ItemList's columns: Name, Value.
  platform::TTntEdit* NameEdit;
  platform::TTntEdit* ValueEdit;
  platform::TTntButton* AddButton;
  platform::TTntButton* ChangeButton;

  // Reads AFileName (remotely through RemoteGetFile in remote mode), shows
  // the form modally under Caption and with OK saves the list; True with OK.
  bool Execute(const std::string& AFileName, const std::u16string& Caption);
  // Add appends the two edits as an item, Change replaces the selected
  // item with them; neither takes an empty name or one holding ":" (it
  // would read back split elsewhere). Selecting a row fills the edits.
  void AddButtonClick(platform::TObject* Sender);
  void ChangeButtonClick(platform::TObject* Sender);
  void ItemListSelectItem(platform::TObject* Sender, platform::TListItem* Item, bool Selected);

 private:
  bool EditedItem(TNameValueItem& Item) const;
};

}  // namespace qz
