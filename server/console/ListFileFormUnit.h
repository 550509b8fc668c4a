// The base of the console's list-file editors (TBypassForm, TNameValueForm):
// a form over the items of one file of lines, read when the form opens and
// written back with OK. Each editor brings its item type and format (the
// routines that read a file's text into items and write items back, and an
// item's row) and its own way of editing one item; the base holds the file,
// the list view's rows, deleting a row and the OK and Cancel buttons.
//
// In remote mode (a remote console session is open when the form opens) the
// file is fetched through RemoteGetFile; a file the server does not have
// yet reads as an empty list, and an exchange that fails leaves the list
// empty with LoadFailed set. The list is saved locally (an empty list
// deletes the file) or, in remote mode without an explicit file name,
// through RemotePutFile (delete-if-empty when the list is empty); after a
// failed fetch nothing goes to the server, so that an empty copy never
// overwrites the server's list. UI thread only.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "platform/forms/ComCtrls.h"
#include "platform/forms/StdCtrls2.h"
#include "server/rules/editor/DialogParts.h"

namespace qz {

// Whether list files go to the server: a remote console session is open.
bool ListFilesAreRemote();
// The text of FileName: from the server in RemoteMode (Failed set when the
// exchange fails; '' for a file the server does not have), else the local
// file ('' when it is missing).
std::string LoadListFile(const std::string& FileName, bool RemoteMode, bool& Failed);
// Writes Text to AFileName, or when that is empty to FileName: to the
// server in RemoteMode (nothing, False, when LoadFailed), else locally. An
// empty Text deletes the file. False when nothing was written.
bool SaveListFile(const std::string& Text, const std::string& FileName, const std::string& AFileName,
                  bool RemoteMode, bool LoadFailed);
// An edit's first line, trimmed, as UTF-8: a line break would start
// another item.
std::string EditedLine(const std::u16string& Text);
// Makes Form's "OKButton" (default, closes with OK) and "CancelButton"
// (cancel, closes with Cancel), in that order; Form owns them.
void MakeOKCancelButtons(platform::TTntForm& Form, platform::TTntButton*& OKButton,
                         platform::TTntButton*& CancelButton);

// What a list-file editor brings: the items of a file's text, the file
// text of items, and the cells of an item's row (the caption first).
template <class TItem>
struct TListFileFormat {
  std::vector<TItem> (*Read)(const std::string& Text);
  std::string (*Write)(const std::vector<TItem>& Items);
  std::vector<std::u16string> (*Row)(const TItem& Item);
};

template <class TItem>
class TListFileForm : public platform::TTntForm {
 public:
  platform::TTntListView* ItemList = nullptr;  // a row an item, read only
  platform::TTntButton* DeleteButton = nullptr;
  platform::TTntButton* OKButton = nullptr;
  platform::TTntButton* CancelButton = nullptr;

  std::vector<TItem> Items;
  std::string FileName;
  bool RemoteMode = false;
  // The file could not be fetched: OK saves nothing.
  bool LoadFailed = false;

  // Writes the list (see the unit's head); an empty AFileName is FileName
  // and, in remote mode, goes to the server. False when nothing was written.
  bool Save(const std::string& AFileName) {
    return SaveListFile(FFormat.Write(Items), FileName, AFileName, RemoteMode, LoadFailed);
  }
  // Shows Items in ItemList, a row each.
  void FillList() {
    ItemList->Clear();
    for (const TItem& item : Items) {
      std::vector<std::u16string> cells = FFormat.Row(item);
      platform::TListItem* row = ItemList->AddItem();
      row->SetCaption(cells.front());
      row->SubItems().assign(cells.begin() + 1, cells.end());
    }
  }
  // Deletes the selected item; the row after it (else the one before) is selected.
  void DeleteButtonClick(platform::TObject*) {
    const int i = SelectedItem();
    if (i < 0) return;
    Items.erase(Items.begin() + i);
    ShowItems(i < static_cast<int>(Items.size()) ? i : i - 1);
  }

 protected:
  // A sizeable form named Name, centred on the screen.
  TListFileForm(platform::TComponent* Owner, const char* Name, const std::u16string& Caption,
                TListFileFormat<TItem> Format)
      : TTntForm(Owner), FFormat(Format) {
    SetName(Name);
    SetCaption(Caption);
    SetBorderStyle(bsSizeToolWin);
    SetPosition(poScreenCenter);
  }

  // Makes ItemList, "ItemList", with Columns (caption and width).
  void MakeItemList(std::initializer_list<std::pair<const char16_t*, int>> Columns) {
    ItemList = MakePart<platform::TTntListView>(this, "ItemList", this);
    for (const auto& [caption, width] : Columns) ItemList->AddColumn(caption, width);
    ItemList->SetRowSelect(true);
    ItemList->SetReadOnly(true);
  }
  // Reads AFileName into the list, shows the form modally and with OK
  // saves the list; True with OK.
  bool EditFile(const std::string& AFileName) {
    FileName = AFileName;
    RemoteMode = ListFilesAreRemote();
    LoadFailed = false;
    Items = FFormat.Read(LoadListFile(FileName, RemoteMode, LoadFailed));
    FillList();
    if (ShowModal() != platform::mrOk) return false;
    Save("");
    return true;
  }
  // The index of the selected item; -1 when no row of an item is selected.
  int SelectedItem() const {
    const int i = ItemList->GetItemIndex();
    return i >= 0 && i < static_cast<int>(Items.size()) ? i : -1;
  }
  // Refills the list view and selects row Index.
  void ShowItems(int Index) {
    FillList();
    ItemList->SetItemIndex(Index);
  }
  // Appends Item and selects it.
  void AppendItem(const TItem& Item) {
    Items.push_back(Item);
    ShowItems(static_cast<int>(Items.size()) - 1);
  }

 private:
  TListFileFormat<TItem> FFormat;
};

}  // namespace qz
