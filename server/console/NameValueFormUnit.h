// The console's name/value list editor (TNameValueForm): the items of a
// file of "name:value" lines ending with CR LF, such as the domains and
// their numbers of smtplimitsexceptions.dat. A line is split at its first
// ":" (a line without one is a name with an empty value); names and values
// are trimmed; empty lines and lines with an empty name are skipped.
//
// The list is saved locally (an empty list deletes the file) or, in remote
// mode without an explicit file name, through RemotePutFile (delete-if-
// empty when the list is empty), as TBypassForm does. UI thread only.
#pragma once

#include <string>
#include <vector>

#include "platform/forms/ComCtrls.h"
#include "platform/forms/StdCtrls2.h"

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

class TNameValueForm : public platform::TTntForm {
 public:
  explicit TNameValueForm(platform::TComponent* Owner);
  platform::TTntLabel* CaptionLabel;  // what the list holds (Execute's Caption)
  platform::TTntListView* ItemList;   // columns Name, Value
  platform::TTntEdit* NameEdit;
  platform::TTntEdit* ValueEdit;
  platform::TTntButton* AddButton;
  platform::TTntButton* ChangeButton;
  platform::TTntButton* DeleteButton;
  platform::TTntButton* OKButton;
  platform::TTntButton* CancelButton;

  std::vector<TNameValueItem> Items;
  std::string FileName;
  bool RemoteMode = false;
  // The file could not be fetched: OK saves nothing.
  bool LoadFailed = false;

  // Reads FileName (remotely through RemoteGetFile in remote mode), shows
  // the form modally under Caption and with OK saves the list; True with OK.
  bool Execute(const std::string& AFileName, const std::u16string& Caption);
  // Writes the list (see the unit's head); an empty AFileName is FileName
  // and, in remote mode, goes to the server. False when nothing was written.
  bool Save(const std::string& AFileName);
  void FillList();
  // Add appends the two edits as an item, Change replaces the selected
  // item with them; neither takes an empty name or one holding ":" (it
  // would read back split elsewhere). Selecting a row fills the edits.
  void AddButtonClick(platform::TObject* Sender);
  void ChangeButtonClick(platform::TObject* Sender);
  void DeleteButtonClick(platform::TObject* Sender);
  void ItemListSelectItem(platform::TObject* Sender, platform::TListItem* Item, bool Selected);

 private:
  bool EditedItem(TNameValueItem& Item) const;
};

}  // namespace qz
