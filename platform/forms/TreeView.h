// The tree view of the headless forms layer and its wide (TntWare) variant.
//
// A tree holds nodes (TTreeNode): each has a text, an image index, a
// selected-image index, a data object that the program owns (the tree never
// frees it), children in order, and an Expanded flag. The tree's node list
// (Items) adds, finds and deletes nodes; an absolute index counts every
// node depth first (a node before its children). The display order counts
// only the nodes shown: the top-level nodes and the children of expanded
// nodes whose parents are shown, depth first.
//
// At most one node is selected. Selecting another node (from the program
// or the user) runs OnChange (Sender, Node). Deleting the selected node, or
// a node above it, leaves no node selected without running OnChange.
//
// Rows are 17 pixels high, one per node in display order; a click on a row
// selects its node (then OnClick), a double click runs OnDblClick after
// that. Up and Down move the selection through the display order.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/forms/Forms.h"

namespace qz::platform {

class TTreeView;
class TImageList;

class TTreeNode {
 public:
  TTreeView* GetTreeView() const { return FTree; }
  std::u16string GetText() const;
  void SetText(const std::u16string& text);
  int GetImageIndex() const;
  void SetImageIndex(int index);
  int GetSelectedIndex() const;
  void SetSelectedIndex(int index);
  TObject* GetData() const;
  void SetData(TObject* data);
  // Null for a top-level node.
  TTreeNode* GetParent() const { return FParent; }
  // 0 for a top-level node.
  int GetLevel() const;
  // The position among its siblings.
  int GetIndex() const;
  // The position among all nodes of the tree, depth first.
  int GetAbsoluteIndex() const;
  int GetCount() const;
  bool HasChildren() const { return !FChildren.empty(); }
  // Raises EListError for an index out of range.
  TTreeNode* GetItem(int index) const;
  // Null when there is none.
  TTreeNode* GetFirstChild() const;
  TTreeNode* GetNextSibling() const;
  TTreeNode* GetPrevSibling() const;
  // The next node depth first (its first child, else its next sibling, else
  // the next sibling of the nearest parent that has one), or null.
  TTreeNode* GetNext() const;
  bool GetExpanded() const;
  void SetExpanded(bool expanded);
  // Expanded := True / False, for every descendant too when Recurse.
  void Expand(bool Recurse);
  void Collapse(bool Recurse);
  bool GetSelected() const;
  // True selects the node (OnChange); False leaves no node selected when it was.
  void SetSelected(bool selected);
  // Hidden leaves the node (and its children) out of the tree's display
  // rows; it keeps its place among the nodes.
  bool GetHidden() const;
  void SetHidden(bool hidden);
  // Neither the node nor a parent is hidden, and every parent is expanded.
  bool IsVisible() const;
  // Deletes the node and its children (Items().Delete).
  void Delete();

 private:
  friend class TTreeView;
  friend class TTreeNodes;
  TTreeNode(TTreeView* tree, TTreeNode* parent) : FTree(tree), FParent(parent) {}
  std::vector<std::unique_ptr<TTreeNode>>& Siblings() const;
  TTreeView* FTree;
  TTreeNode* FParent;
  std::vector<std::unique_ptr<TTreeNode>> FChildren;
  std::u16string FText;
  int FImageIndex = -1;
  int FSelectedIndex = -1;
  TObject* FData = nullptr;
  bool FExpanded = false;
  bool FHidden = false;
};

// The node list of a tree view.
class TTreeNodes {
 public:
  // A new last sibling of Sibling (a new top-level node when Sibling is null).
  TTreeNode* Add(TTreeNode* Sibling, const std::u16string& Text);
  TTreeNode* AddObject(TTreeNode* Sibling, const std::u16string& Text, TObject* Data);
  // A new last child of Parent (a new top-level node when Parent is null).
  TTreeNode* AddChild(TTreeNode* Parent, const std::u16string& Text);
  TTreeNode* AddChildObject(TTreeNode* Parent, const std::u16string& Text, TObject* Data);
  // Every node of the tree.
  int GetCount() const;
  // The node at an absolute index; raises EListError out of range.
  TTreeNode* Item(int index) const;
  // The first top-level node, or null.
  TTreeNode* GetFirstNode() const;
  // Frees the node and its children (their data stays).
  void Delete(TTreeNode* Node);
  // Frees every node.
  void Clear();
  // Nesting; only counted (nothing is drawn).
  void BeginUpdate();
  void EndUpdate();

 private:
  friend class TTreeView;
  friend class TTreeNode;
  explicit TTreeNodes(TTreeView* tree) : FTree(tree) {}
  TTreeView* FTree;
  std::vector<std::unique_ptr<TTreeNode>> FRoots;
  int FUpdateCount = 0;
};

using TTVChangedEvent = std::function<void(TObject* Sender, TTreeNode* Node)>;

class TTreeView : public TWinControl {
 public:
  explicit TTreeView(TComponent* owner);
  ~TTreeView() override;

  TTreeNodes& Items();
  // The selected node, or null; setting it runs OnChange when it changes.
  TTreeNode* GetSelected() const;
  void SetSelected(TTreeNode* node);
  void FullExpand();
  void FullCollapse();

  // ---- display order
  int DisplayCount() const;
  // The node shown at row `index`, or null.
  TTreeNode* DisplayNode(int index) const;
  // The row of a node, -1 when it is not shown.
  int DisplayIndexOf(const TTreeNode* node) const;
  // The node on the row at a point of the client area, or null.
  TTreeNode* GetNodeAt(int X, int Y) const;

  // ---- looks
  bool GetReadOnly() const;
  void SetReadOnly(bool value);
  bool GetRowSelect() const;
  void SetRowSelect(bool value);
  bool GetHideSelection() const;
  void SetHideSelection(bool value);
  // Not owned.
  TImageList* GetImages() const;
  void SetImages(TImageList* images);

  // ---- the user
  // A click / double click on the row of display index `index` (its
  // middle); False for a row not shown or a tree the user cannot reach.
  bool UserSelectNode(int index);
  bool UserDblClickNode(int index);
  // The looks and OnChange besides the inherited ones (not the nodes).
  void AssignPublished(const TControl& Source) override;

  TTVChangedEvent OnChange;

 protected:
  bool MouseClick(TPoint p) override;
  void KeyDown(WORD& key, TShiftState shift) override;

 private:
  friend class TTreeNode;
  friend class TTreeNodes;
  // The node is being deleted: forget it when it is or holds the selection.
  void Forget(const TTreeNode* node);
  TPoint RowPoint(int index) const;
  TTreeNodes FItems;
  TTreeNode* FSelected = nullptr;
  bool FReadOnly = false;
  bool FRowSelect = false;
  bool FHideSelection = true;
  TImageList* FImages = nullptr;
};

class TTntTreeView : public TTreeView {
 public:
  using TTreeView::TTreeView;
};

}  // namespace qz::platform
