// "Select Folder": the folder of actions 4 (move) and 5 (copy), picked from
// a tree of the account's mailbox folders or typed. Folder values are IMAP
// UTF-7 with "/" between the levels and a leading "inbox" in lower case;
// the tree and the edit show them decoded, with "Inbox".
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/forms/StdCtrls2.h"
#include "platform/forms/TreeView.h"
#include "server/rules/editor/RuleDialogUnit.h"

namespace qz {

class TContentMoveToFolderForm : public TRuleDialog {
 public:
  explicit TContentMoveToFolderForm(platform::TComponent* Owner);
  ~TContentMoveToFolderForm() override;

  platform::TTntLabel* FolderL;
  platform::TTntEdit* FolderEdit;
  platform::TTntTreeView* FolderList;

  // Set by the editor: the account whose folders are listed and its
  // mailbox folder (empty: looked up from the account).
  std::string Account;
  std::string FilePath;
  bool RemoteMode = false;
  std::string InitialFolder;
  // "Inbox" and the listed folders.
  std::vector<std::string> Folders;
  bool WithShared = true;

  // FolderEdit := Folder; with OK Folder := FolderEdit's text as closing left it.
  bool EditFolder(std::string& Folder);

  void FormShow(platform::TObject* Sender);
  // The folder list of Account as ";"-separated text ("" for none).
  std::string FolderListText();
  void BuildTree();
  void FolderListChange(platform::TObject* Sender, platform::TTreeNode* Node);
  void FolderListDblClick(platform::TObject* Sender);
  void FormClose(platform::TObject* Sender, platform::TCloseAction& Action);
  // The folder (of Folders) a node stands for, or null (the top node).
  const std::string* FolderOfNode(const platform::TTreeNode* Node) const;

 private:
  std::vector<std::pair<const platform::TTreeNode*, size_t>> FNodeFolders;
};

extern TContentMoveToFolderForm* ContentMoveToFolderForm;

}  // namespace qz
