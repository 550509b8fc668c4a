// The console's bypass-list editor (TBypassForm) and its item dialog
// (TBypassItemForm). A bypass list file holds one item a line: the type's
// prefix and ":" (for a typed item), the value, and for an item with a
// comment "// " and the comment; lines end with CR LF. The types are those
// the server reads (NotBypassed): "All" (an address or domain pattern, no
// prefix), "Sender" (s:), "Recipient" (r:), "Local Sender" (l:), "Trusted
// Session" (t:), "DNS A" (a:), "IP" (an IP pattern, no prefix), "DNSWL"
// (w:) and "File" (f:). A "#" or "// " inside a value is written doubled,
// so that the server does not read it as a comment.
//
// The list is saved locally (an empty list deletes the file) or, in remote
// mode without an explicit file name, through RemotePutFile (delete-if-
// empty when the list is empty). UI thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/forms/StdCtrls2.h"

namespace qz {

enum TBypassType : uint8_t { btAll, btSender, btRecipient, btLocalSender, btTrusted, btDNSA, btIP, btDNSWL, btFile };
constexpr int kBypassTypeCount = 9;

struct TBypassItem {
  TBypassType Type = btAll;
  std::string Value;
  std::string Comment;
  bool operator==(const TBypassItem&) const = default;
};

// The type names the item dialog offers, in TBypassType order.
extern const char16_t* const BypassTypeNames[kBypassTypeCount];

// The items of a bypass file's text; empty and comment-only lines are skipped.
std::vector<TBypassItem> ReadBypassItems(const std::string& Text);
// The file text of Items ('' for none).
std::string WriteBypassItems(const std::vector<TBypassItem>& Items);

// "Bypass Item": the type, the value and a comment of one item.
class TBypassItemForm : public platform::TTntForm {
 public:
  explicit TBypassItemForm(platform::TComponent* Owner);
  platform::TTntComboBox* TypeBox;
  platform::TTntEdit* ValueEdit;
  platform::TTntEdit* CommentEdit;
  platform::TTntButton* OKButton;
  platform::TTntButton* CancelButton;
  // Shows Item; with OK (and a value that is not empty) Item takes the entries: True.
  bool Execute(TBypassItem& Item);
};

// "Bypass": the items of one bypass file.
class TBypassForm : public platform::TTntForm {
 public:
  explicit TBypassForm(platform::TComponent* Owner);
  platform::TTntListView* ItemList;  // columns Type, Value, Comment
  platform::TTntButton* AddButton;
  platform::TTntButton* EditButton;
  platform::TTntButton* DeleteButton;
  platform::TTntButton* OKButton;
  platform::TTntButton* CancelButton;

  std::vector<TBypassItem> Items;
  std::string FileName;
  std::string Example;
  bool RemoteMode = false;
  // The file could not be fetched: OK saves nothing.
  bool LoadFailed = false;

  // Reads FileName (remotely through RemoteGetFile in remote mode), shows
  // the form modally and with OK saves the list; True with OK.
  bool Execute(const std::string& AFileName, const std::string& AExample);
  // Writes the list (see the unit's head); an empty AFileName is FileName
  // and, in remote mode, goes to the server.
  bool Save(const std::string& AFileName);
  void FillList();
  void AddButtonClick(platform::TObject* Sender);
  void EditButtonClick(platform::TObject* Sender);
  void DeleteButtonClick(platform::TObject* Sender);
};

}  // namespace qz
