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
// The list is read and saved as TListFileForm does. UI thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/forms/StdCtrls2.h"
#include "server/console/ListFileFormUnit.h"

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
class TBypassForm : public TListFileForm<TBypassItem> {
 public:
  explicit TBypassForm(platform::TComponent* Owner);
  // ItemList's columns: Type, Value, Comment.
  platform::TTntButton* AddButton;
  platform::TTntButton* EditButton;

  std::string Example;

  // Reads AFileName (remotely through RemoteGetFile in remote mode), shows
  // the form modally and with OK saves the list; True with OK.
  bool Execute(const std::string& AFileName, const std::string& AExample);
  // Add and Edit run the item dialog on a new item / the selected one.
  void AddButtonClick(platform::TObject* Sender);
  void EditButtonClick(platform::TObject* Sender);
};

}  // namespace qz
