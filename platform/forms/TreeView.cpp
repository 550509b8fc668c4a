/*
 * Holds a tree of text nodes and derives everything the view shows from it: row numbers, clicks
 * and arrow keys. Each node is owned by its parent's child list, or by the root list, while parent
 * links and the selection are plain pointers, so a deletion must clear the selection first. Walks
 * use GetNext, which goes depth first; the displayed rows are that same walk with the nodes that
 * are hidden or under a collapsed parent left out. Mouse and keyboard input both end in
 * SetSelected, which reports a change through OnChange.
 */
#include "platform/forms/TreeView.h"

#include <algorithm>

#include "platform/rtl/Classes.h"

namespace qz::platform {

namespace {

constexpr int kRowHeight = 17;

[[noreturn]] void IndexError(int index) {
  throw EListError("List index out of bounds (" + IntToStr(index) + ")");
}

}  // namespace

// ---- nodes -------------------------------------------------------------------------------------------
std::u16string TTreeNode::GetText() const {
  FTree->CheckThread();
  return FText;
}

void TTreeNode::SetText(const std::u16string& text) {
  FTree->CheckThread();
  FText = text;
}

int TTreeNode::GetImageIndex() const {
  FTree->CheckThread();
  return FImageIndex;
}

void TTreeNode::SetImageIndex(int index) {
  FTree->CheckThread();
  FImageIndex = index;
}

int TTreeNode::GetSelectedIndex() const {
  FTree->CheckThread();
  return FSelectedIndex;
}

void TTreeNode::SetSelectedIndex(int index) {
  FTree->CheckThread();
  FSelectedIndex = index;
}

TObject* TTreeNode::GetData() const {
  FTree->CheckThread();
  return FData;
}

void TTreeNode::SetData(TObject* data) {
  FTree->CheckThread();
  FData = data;
}

// Roots are at level 0; each parent above adds one.
int TTreeNode::GetLevel() const {
  int level = 0;
  for (TTreeNode* p = FParent; p; p = p->FParent) ++level;
  return level;
}

// The list that owns this node. Deleting through it frees the node, and a root's list lives in the
// tree, not in a parent.
std::vector<std::unique_ptr<TTreeNode>>& TTreeNode::Siblings() const {
  return FParent ? FParent->FChildren : FTree->FItems.FRoots;
}

// The position is searched for each time, not stored, so insertions and deletions need no
// renumbering but each call costs a scan of the siblings.
int TTreeNode::GetIndex() const {
  auto& siblings = Siblings();
  for (size_t i = 0; i < siblings.size(); ++i)
    if (siblings[i].get() == this) return static_cast<int>(i);
  return -1;
}

// Counts the nodes before this one in depth-first order, including collapsed and hidden ones, so
// it can differ from the row number DisplayIndexOf gives.
int TTreeNode::GetAbsoluteIndex() const {
  int index = 0;
  for (TTreeNode* n = FTree->FItems.GetFirstNode(); n && n != this; n = n->GetNext()) ++index;
  return index;
}

// Direct children only, unlike TTreeNodes::GetCount, which counts the whole tree.
int TTreeNode::GetCount() const { return static_cast<int>(FChildren.size()); }

TTreeNode* TTreeNode::GetItem(int index) const {
  if (index < 0 || index >= GetCount()) IndexError(index);
  return FChildren[static_cast<size_t>(index)].get();
}

TTreeNode* TTreeNode::GetFirstChild() const { return FChildren.empty() ? nullptr : FChildren.front().get(); }

TTreeNode* TTreeNode::GetNextSibling() const {
  auto& siblings = Siblings();
  const int at = GetIndex();
  return at + 1 < static_cast<int>(siblings.size()) ? siblings[static_cast<size_t>(at + 1)].get() : nullptr;
}

TTreeNode* TTreeNode::GetPrevSibling() const {
  const int at = GetIndex();
  return at > 0 ? Siblings()[static_cast<size_t>(at - 1)].get() : nullptr;
}

// Depth-first successor: the first child, else the next sibling of the nearest node on the way up
// that has one. With roots A and D, and B and C under A, the order is A, B, C, D: C has neither
// child nor next sibling, so the climb to A finds D. Null after the last node.
TTreeNode* TTreeNode::GetNext() const {
  if (TTreeNode* child = GetFirstChild()) return child;
  for (const TTreeNode* n = this; n; n = n->FParent)
    if (TTreeNode* next = n->GetNextSibling()) return next;
  return nullptr;
}

bool TTreeNode::GetExpanded() const {
  FTree->CheckThread();
  return FExpanded;
}

void TTreeNode::SetExpanded(bool expanded) {
  FTree->CheckThread();
  FExpanded = expanded;
}

void TTreeNode::Expand(bool Recurse) {
  SetExpanded(true);
  if (Recurse)
    for (auto& child : FChildren) child->Expand(true);
}

// The selection stays where it is, even on a node that this takes out of view.
void TTreeNode::Collapse(bool Recurse) {
  SetExpanded(false);
  if (Recurse)
    for (auto& child : FChildren) child->Collapse(true);
}

bool TTreeNode::GetSelected() const { return FTree->GetSelected() == this; }

// Deselecting acts only if this node is the selected one, so it cannot clear another node's
// selection.
void TTreeNode::SetSelected(bool selected) {
  if (selected)
    FTree->SetSelected(this);
  else if (GetSelected())
    FTree->SetSelected(nullptr);
}

bool TTreeNode::GetHidden() const {
  FTree->CheckThread();
  return FHidden;
}

void TTreeNode::SetHidden(bool hidden) {
  FTree->CheckThread();
  FHidden = hidden;
}

// The node's own expanded state does not matter here, only that of its ancestors; a hidden
// ancestor hides the whole branch.
bool TTreeNode::IsVisible() const {
  if (FHidden) return false;
  for (TTreeNode* p = FParent; p; p = p->FParent)
    if (!p->FExpanded || p->FHidden) return false;
  return true;
}

void TTreeNode::Delete() { FTree->Items().Delete(this); }

// ---- the node list -----------------------------------------------------------------------------------
TTreeNode* TTreeNodes::Add(TTreeNode* Sibling, const std::u16string& Text) {
  return AddChild(Sibling ? Sibling->GetParent() : nullptr, Text);
}

TTreeNode* TTreeNodes::AddObject(TTreeNode* Sibling, const std::u16string& Text, TObject* Data) {
  TTreeNode* node = Add(Sibling, Text);
  node->FData = Data;
  return node;
}

TTreeNode* TTreeNodes::AddChild(TTreeNode* Parent, const std::u16string& Text) {
  FTree->CheckThread();
  auto& list = Parent ? Parent->FChildren : FRoots;
  list.push_back(std::unique_ptr<TTreeNode>(new TTreeNode(FTree, Parent)));
  list.back()->FText = Text;
  return list.back().get();
}

TTreeNode* TTreeNodes::AddChildObject(TTreeNode* Parent, const std::u16string& Text, TObject* Data) {
  TTreeNode* node = AddChild(Parent, Text);
  node->FData = Data;
  return node;
}

int TTreeNodes::GetCount() const {
  FTree->CheckThread();
  int count = 0;
  for (TTreeNode* n = GetFirstNode(); n; n = n->GetNext()) ++count;
  return count;
}

// Index counts depth first over the whole tree, so each call walks from the first node; looping
// over all indexes is quadratic, and GetNext is cheaper.
TTreeNode* TTreeNodes::Item(int index) const {
  FTree->CheckThread();
  if (index >= 0) {
    int at = 0;
    for (TTreeNode* n = GetFirstNode(); n; n = n->GetNext(), ++at)
      if (at == index) return n;
  }
  IndexError(index);
}

TTreeNode* TTreeNodes::GetFirstNode() const { return FRoots.empty() ? nullptr : FRoots.front().get(); }

void TTreeNodes::Delete(TTreeNode* Node) {
  FTree->CheckThread();
  if (!Node || Node->FTree != FTree) return;
  // Must come before the erase, which frees the node and its whole branch: Forget follows parent
  // links from the selection, and these may run through the nodes about to go.
  FTree->Forget(Node);
  auto& siblings = Node->Siblings();
  siblings.erase(siblings.begin() + Node->GetIndex());
}

void TTreeNodes::Clear() {
  FTree->CheckThread();
  // Cleared before the nodes are freed so that it never dangles; OnChange does not run.
  FTree->FSelected = nullptr;
  FRoots.clear();
}

void TTreeNodes::BeginUpdate() {
  FTree->CheckThread();
  ++FUpdateCount;
}

void TTreeNodes::EndUpdate() {
  FTree->CheckThread();
  // Calls nest by count, and a surplus EndUpdate leaves it at zero.
  if (FUpdateCount > 0) --FUpdateCount;
}

// ---- the view ----------------------------------------------------------------------------------------
TTreeView::TTreeView(TComponent* owner) : TWinControl(owner), FItems(this) {}

TTreeView::~TTreeView() = default;

TTreeNodes& TTreeView::Items() {
  CheckThread();
  return FItems;
}

TTreeNode* TTreeView::GetSelected() const {
  CheckThread();
  return FSelected;
}

// A node of another tree is ignored, and selecting the current node again reports nothing.
// OnChange runs last, so its handler already sees the new selection.
void TTreeView::SetSelected(TTreeNode* node) {
  CheckThread();
  if (node && node->FTree != this) return;
  if (node == FSelected) return;
  FSelected = node;
  if (OnChange) OnChange(this, node);
}

// Drops the selection if it is the given node or lies anywhere below it, without running OnChange.
void TTreeView::Forget(const TTreeNode* node) {
  for (const TTreeNode* n = FSelected; n; n = n->FParent)
    if (n == node) {
      FSelected = nullptr;
      return;
    }
}

void TTreeView::FullExpand() {
  CheckThread();
  for (auto& root : FItems.FRoots) root->Expand(true);
}

void TTreeView::FullCollapse() {
  CheckThread();
  for (auto& root : FItems.FRoots) root->Collapse(true);
}

int TTreeView::DisplayCount() const {
  CheckThread();
  int count = 0;
  for (TTreeNode* n = FItems.GetFirstNode(); n; n = n->GetNext())
    if (n->IsVisible()) ++count;
  return count;
}

// Row index counts visible nodes only: at advances just when IsVisible holds, as the && skips the
// rest otherwise. Null when there is no such row.
TTreeNode* TTreeView::DisplayNode(int index) const {
  CheckThread();
  if (index < 0) return nullptr;
  int at = 0;
  for (TTreeNode* n = FItems.GetFirstNode(); n; n = n->GetNext())
    if (n->IsVisible() && at++ == index) return n;
  return nullptr;
}

// Gives -1 for null and for a node that is not displayed, which KeyDown relies on.
int TTreeView::DisplayIndexOf(const TTreeNode* node) const {
  CheckThread();
  int at = 0;
  for (TTreeNode* n = FItems.GetFirstNode(); n; n = n->GetNext()) {
    if (!n->IsVisible()) continue;
    if (n == node) return at;
    ++at;
  }
  return -1;
}

// Rows have equal height and there is no scroll offset, so Y alone picks the row; the negative
// check is needed because -5 / 17 would round to row 0.
TTreeNode* TTreeView::GetNodeAt(int X, int Y) const {
  if (X < 0 || Y < 0) return nullptr;
  return DisplayNode(Y / kRowHeight);
}

bool TTreeView::GetReadOnly() const {
  CheckThread();
  return FReadOnly;
}

void TTreeView::SetReadOnly(bool value) {
  CheckThread();
  FReadOnly = value;
}

bool TTreeView::GetRowSelect() const {
  CheckThread();
  return FRowSelect;
}

void TTreeView::SetRowSelect(bool value) {
  CheckThread();
  FRowSelect = value;
}

bool TTreeView::GetHideSelection() const {
  CheckThread();
  return FHideSelection;
}

void TTreeView::SetHideSelection(bool value) {
  CheckThread();
  FHideSelection = value;
}

TImageList* TTreeView::GetImages() const {
  CheckThread();
  return FImages;
}

void TTreeView::SetImages(TImageList* images) {
  CheckThread();
  FImages = images;
}

// The middle of a row, which GetNodeAt maps back to the same index: row 2 gives Y = 2 * 17 + 8 =
// 42, and 42 / 17 is 2.
TPoint TTreeView::RowPoint(int index) const { return TPoint{20, index * kRowHeight + kRowHeight / 2}; }

bool TTreeView::UserSelectNode(int index) {
  CheckThread();
  // Checked first because a click below the last row would hit no node.
  if (!DisplayNode(index)) return false;
  return UserClickAt(RowPoint(index));
}

bool TTreeView::UserDblClickNode(int index) {
  CheckThread();
  if (!DisplayNode(index)) return false;
  return UserDblClickAt(RowPoint(index));
}

// Copies settings and the OnChange handler but no nodes or selection; the image list is shared by
// pointer, not duplicated.
void TTreeView::AssignPublished(const TControl& Source) {
  TWinControl::AssignPublished(Source);
  if (const auto* from = dynamic_cast<const TTreeView*>(&Source)) {
    FReadOnly = from->FReadOnly;
    FRowSelect = from->FRowSelect;
    FHideSelection = from->FHideSelection;
    FImages = from->FImages;
    OnChange = from->OnChange;
  }
}

bool TTreeView::MouseClick(TPoint p) {
  // A click beside the rows keeps the current selection.
  if (TTreeNode* node = GetNodeAt(p.X, p.Y)) SetSelected(node);
  return false;
}

void TTreeView::KeyDown(WORD& key, TShiftState shift) {
  // The inherited handling gets the key by reference and runs first, so a key it changes is judged
  // by its new value below.
  TWinControl::KeyDown(key, shift);
  if (key != VK_UP && key != VK_DOWN) return;
  const int count = DisplayCount();
  if (count == 0) return;
  const int at = DisplayIndexOf(FSelected);
  // With no displayed selection either arrow goes to row 0. Otherwise it moves one row and the
  // clamp stops it at the ends: Up on row 0 gives -1, back to 0, and SetSelected then reports no
  // change.
  int to = at < 0 ? 0 : at + (key == VK_UP ? -1 : 1);
  to = std::clamp(to, 0, count - 1);
  SetSelected(DisplayNode(to));
}

}  // namespace qz::platform
