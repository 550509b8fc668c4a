/*
 * Lets the user pick or type the mailbox folder of a rule action. EditFolder puts the stored value
 * into the edit and runs the dialog. FormShow then decodes the value and calls BuildTree, which
 * fills the tree from FolderListText. Selecting a node rewrites the edit through FolderListChange,
 * and FormClose turns the edit's text back into the stored form before EditFolder reads it.
 * FNodeFolders holds indexes into Folders, so the two are rebuilt together. Account and FilePath
 * have to be set before the dialog is shown.
 */
#include "server/rules/editor/MoveToFolderUnit.h"

#include <algorithm>

#include "base/RegEx.h"
#include "base/ServerConfigUnit.h"
#include "base/ServerRuntimeUnit.h"
#include "base/StringUnit.h"
#include "platform/win/CodePage.h"
#include "server/core/AccountUnit.h"
#include "server/core/IMAPFolderNames.h"
#include "server/core/IMAPShared.h"
#include "server/core/MailboxUnit.h"
#include "server/rules/editor/ConsoleHooksUnit.h"
#include "server/rules/editor/DialogParts.h"

namespace qz {

using namespace platform;

TContentMoveToFolderForm* ContentMoveToFolderForm = nullptr;

namespace {
constexpr int kFolderImage = 14;
const char* const kInboxPattern = "^inbox(/|\\\\)?";

// Folder with a leading inbox (any case) written as Inbox.
std::string WithInbox(const std::string& Folder, const char* Inbox) {
  if (!RegExMatch(kInboxPattern, Folder, 257)) return Folder;
  // Skips the five letters matched as inbox and keeps the rest, so with "Inbox" the text
  // "INBOX/Work" becomes "Inbox/Work".
  return Inbox + Folder.substr(5);
}

// Text with every From replaced by To; a zero To leaves the text as it is.
std::string ReplaceChar(const std::string& Text, char From, char To) {
  if (To == 0 || From == To) return Text;
  std::string result = Text;
  std::replace(result.begin(), result.end(), From, To);
  return result;
}

// The result has at least one part: an empty text gives one empty part, and "a;;b" gives "a", ""
// and "b". Without a separator the whole text is the only part.
std::vector<std::string> SplitAt(const std::string& Text, char Separator) {
  std::vector<std::string> parts;
  if (Separator == 0) {
    parts.push_back(Text);
    return parts;
  }
  size_t start = 0;
  for (;;) {
    const size_t at = Text.find(Separator, start);
    parts.push_back(Text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return parts;
    start = at + 1;
  }
}

// Looks at direct children only and compares captions exactly, so case matters.
TTreeNode* ChildByCaption(TTreeNode* Parent, const std::u16string& Caption) {
  for (TTreeNode* child = Parent->GetFirstChild(); child; child = child->GetNextSibling())
    if (child->GetText() == Caption) return child;
  return nullptr;
}

// Names that differ only in case compare as equal here, and the stable sort in BuildTree then
// keeps them in listed order.
bool LowerLess(const std::string& A, const std::string& B) {
  return std::lexicographical_compare(A.begin(), A.end(), B.begin(), B.end(),
                                      [](char a, char b) { return LowerCaseChar(a) < LowerCaseChar(b); });
}
}  // namespace

TContentMoveToFolderForm::TContentMoveToFolderForm(TComponent* Owner)
    : TRuleDialog(Owner, "ContentMoveToFolderForm", u"Select Folder") {
  FolderL = MakePart<TTntLabel>(this, "FolderL", this, u"Folder:");
  FolderEdit = MakePart<TTntEdit>(this, "FolderEdit", this);
  FolderList = MakePart<TTntTreeView>(this, "FolderList", this);
  FolderList->SetReadOnly(true);
  FolderList->SetRowSelect(true);
  FolderList->SetHideSelection(false);
  FolderList->OnChange = [this](TObject* S, TTreeNode* Node) { FolderListChange(S, Node); };
  FolderList->OnDblClick = [this](TObject* S) { FolderListDblClick(S); };
  OnShow = [this](TObject* S) { FormShow(S); };
  OnClose = [this](TObject* S, TCloseAction& Action) { FormClose(S, Action); };
  NotifyLoaded(*this);
  ContentMoveToFolderForm = this;
}

TContentMoveToFolderForm::~TContentMoveToFolderForm() {
  // Clears the global only if it still points to this form, since a form created later may have
  // taken it over.
  if (ContentMoveToFolderForm == this) ContentMoveToFolderForm = nullptr;
}

bool TContentMoveToFolderForm::EditFolder(std::string& Folder) {
  FolderEdit->SetText(AnsiToWide(Folder));
  if (ShowModal() != mrOk) return false;
  // The text is read after ShowModal because FormClose has put the stored form into the edit by
  // then. Any result but OK leaves Folder as it was.
  Folder = WideToAnsi(FolderEdit->GetText());
  return true;
}

void TContentMoveToFolderForm::FormShow(TObject*) {
  RemoteMode = ConsoleRemoteMode();
  // The undecoded value has to be taken before the next line replaces the edit's text with the
  // decoded one. It is later compared with the listed folders, which are encoded and use the
  // server's separator: with '.', "inbox/Work" becomes "inbox.Work".
  InitialFolder = WideToAnsi(FolderEdit->GetText());
  FolderEdit->SetText(IMAPUTF7ToWide(InitialFolder));
  // A zero separator leaves "/" as it is (a folder then is one level).
  InitialFolder = ReplaceChar(InitialFolder, '/', ServerConfig.FolderSeparator);
  if (FolderEdit->CanFocus()) FolderEdit->SetFocus();
  BuildTree();
}

std::string TContentMoveToFolderForm::FolderListText() {
  if (Account.empty()) return {};
  const TConsoleHooks& h = ConsoleHooks();
  if (FilePath.empty()) {
    // Without a configuration folder there is no account store to read
    // (users.cfg would be looked for in the working folder).
    if (!RemoteMode && ConfigPath.empty()) return {};
    TAccountRecord account;
    const bool found = h.ReadAccount ? h.ReadAccount(Account, account) : GetAccount(Account, account);
    if (!found) return {};
    // The path found is kept in FilePath, so later calls skip the lookup until a caller sets the
    // member again.
    GetAccountMailboxPath(account, Account, FilePath);
    if (FilePath.empty()) return {};
  }
  std::string list;
  if (RemoteMode) {
    int32_t status = 0;
    std::string text;
    // A failed call or a nonzero status leaves the list empty, and the tree then offers only
    // Inbox.
    if (h.RemoteGetFile && h.RemoteGetFile(std::string(1, '\x10') + "(" + FilePath + ";" + Account, text, status) &&
        status == 0)
      list = text;
  } else {
    ListMailboxFolders(FilePath, "", WithShared, list, Account);
  }
  return list;
}

void TContentMoveToFolderForm::BuildTree() {
  std::vector<std::string> lines;
  for (const std::string& part : SplitAt(FolderListText(), ';')) {
    const std::string line = Trim(part);
    if (!line.empty()) lines.push_back(line);
  }
  std::stable_sort(lines.begin(), lines.end(), LowerLess);
  // Inbox is put in front after the sort, so it stays first whatever the other names are.
  Folders.assign(1, "Inbox");
  Folders.insert(Folders.end(), lines.begin(), lines.end());

  // Emptied before the nodes go, so that a change event raised while the tree is cleared finds no
  // folder and leaves the edit alone.
  FNodeFolders.clear();
  FolderList->Items().BeginUpdate();
  FolderList->Items().Clear();
  TTreeNode* top = FolderList->Items().AddChild(nullptr, AnsiToWide(Account));
  top->SetImageIndex(kFolderImage);
  top->SetSelectedIndex(kFolderImage);
  const char separator = ServerConfig.FolderSeparator;
  const std::string initial = WithInbox(InitialFolder, "Inbox");
  TTreeNode* selected = nullptr;
  for (size_t i = 0; i < Folders.size(); ++i) {
    const std::string folder = WithInbox(Folders[i], "Inbox");
    TTreeNode* node = top;
    // Folders with a common beginning share nodes: with '/', "Work/A" and "Work/B" give one "Work"
    // node with two children. Only the last node of a path is entered in FNodeFolders, so a parent
    // that is not listed itself stands for no folder.
    for (const std::string& part : SplitAt(folder, separator)) {
      const std::u16string caption = IMAPUTF7ToWide(part);
      TTreeNode* child = ChildByCaption(node, caption);
      if (!child) {
        child = FolderList->Items().AddChild(node, caption);
        child->SetImageIndex(kFolderImage);
        child->SetSelectedIndex(kFolderImage);
      }
      node = child;
    }
    FNodeFolders.emplace_back(node, i);
    if (!selected && folder == initial) selected = node;
  }
  top->SetExpanded(true);
  FolderList->Items().EndUpdate();
  if (selected) {
    // Showing the initial folder's node leaves the edit as it was shown.
    const std::u16string shown = FolderEdit->GetText();
    // Selecting the node can run FolderListChange, which writes to the edit; hence the text saved
    // before and put back after.
    FolderList->SetSelected(selected);
    FolderEdit->SetText(shown);
  }
}

// The search runs to the end, so the last entry wins when several folders share a node. If the
// list holds "INBOX", that spelling is returned and not the added "Inbox". The pointer goes into
// Folders and is valid only until the next BuildTree.
const std::string* TContentMoveToFolderForm::FolderOfNode(const TTreeNode* Node) const {
  const std::string* found = nullptr;
  for (const auto& [node, index] : FNodeFolders)
    if (node == Node) found = &Folders[index];
  return found;
}

void TContentMoveToFolderForm::FolderListChange(TObject*, TTreeNode* Node) {
  const std::string* folder = FolderOfNode(Node);
  if (!folder) return;
  // With separator '.', the listed "INBOX.Work" is shown as "Inbox/Work".
  FolderEdit->SetText(IMAPUTF7ToWide(WithInbox(ReplaceChar(*folder, ServerConfig.FolderSeparator, '/'), "Inbox")));
}

void TContentMoveToFolderForm::FolderListDblClick(TObject*) { SetModalResult(mrOk); }

// Looks the edit's path up in the tree so that a listed folder is stored in the list's own
// encoding; other text is encoded as typed. It also runs on Cancel, where EditFolder ignores the
// outcome.
void TContentMoveToFolderForm::FormClose(TObject*, TCloseAction&) {
  const std::u16string text = FolderEdit->GetText();
  TTreeNode* top = FolderList->Items().GetFirstNode();
  TTreeNode* node = top;
  // Without a separator a listed folder is one node, "/" and all.
  if (top && ServerConfig.FolderSeparator == 0 && ChildByCaption(top, text)) {
    node = ChildByCaption(top, text);
  } else if (node) {
    std::u16string rest = text;
    for (;;) {
      const size_t slash = rest.find(u'/');
      // Goes down one level for each part. Without a slash left, substr takes the whole rest, and
      // that part is the last one.
      node = ChildByCaption(node, rest.substr(0, slash));
      if (!node || slash == std::u16string::npos) break;
      rest = rest.substr(slash + 1);
    }
  }
  const std::string* folder = node ? FolderOfNode(node) : nullptr;
  if (folder)
    FolderEdit->SetText(AnsiToWide(WithInbox(ReplaceChar(*folder, ServerConfig.FolderSeparator, '/'), "inbox")));
  else
    FolderEdit->SetText(AnsiToWide(WithInbox(WideToIMAPUTF7(text), "inbox")));
  // Back to the default, so a caller's False holds for one showing only.
  WithShared = true;
}

}  // namespace qz
