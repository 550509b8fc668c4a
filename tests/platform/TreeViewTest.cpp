// The tree view: nodes depth first and in display order, selection and its
// event, deleting nodes that hold the selection, and the user's clicks,
// double clicks and keys on rows.
#include "platform/forms/TreeView.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/forms/StdCtrls2.h"

namespace qz::platform {
namespace {

// A tree of the console's kind:
//   Mail            (0)
//     Inbox         (1)
//       Projects    (2)
//     Sent          (3)
//   Calendar        (4)
//     Events        (5)
struct TTreeFixture {
  // The tree is created with the form as its owner, and the pointers below are only borrowed. A
  // node pointer must not be followed once its node, or a node above it, was deleted.
  TForm form{nullptr};
  TTreeView* tree;
  TTreeNode *mail, *inbox, *projects, *sent, *calendar, *events;

  TTreeFixture() {
    tree = new TTreeView(&form);
    tree->SetName("FolderList");
    tree->SetParent(&form);
    TTreeNodes& items = tree->Items();
    // AddChild puts a node under the given one, or at the top for nullptr, while Add puts it
    // beside the given one. So Add(inbox) makes Sent a second child of Mail, and Add(mail) makes
    // Calendar a top node.
    mail = items.AddChild(nullptr, u"Mail");
    inbox = items.AddChild(mail, u"Inbox");
    projects = items.AddChild(inbox, u"Projects");
    sent = items.Add(inbox, u"Sent");
    calendar = items.Add(mail, u"Calendar");
    events = items.AddChild(calendar, u"Events");
    form.Show();
  }
  // Joins the visible rows from top to bottom, each followed by a semicolon: a collapsed tree
  // gives "Mail;Calendar;".
  std::u16string Shown() const {
    std::u16string shown;
    for (int i = 0; i < tree->DisplayCount(); ++i) shown += tree->DisplayNode(i)->GetText() + u";";
    return shown;
  }
};

TEST(TreeView, NodesDepthFirst) {
  TTreeFixture f;
  TTreeNodes& items = f.tree->Items();
  EXPECT_EQ(6, items.GetCount());
  // The absolute index counts through all levels, and GetNext follows the same order: from
  // Projects up to Sent, then on to Calendar, ending with nullptr after Events.
  const TTreeNode* order[] = {f.mail, f.inbox, f.projects, f.sent, f.calendar, f.events};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(order[i], items.Item(i)) << i;
    EXPECT_EQ(i, order[i]->GetAbsoluteIndex()) << i;
    EXPECT_EQ(i < 5 ? order[i + 1] : nullptr, order[i]->GetNext()) << i;
  }
  EXPECT_THROW(items.Item(6), EListError);
  EXPECT_THROW(items.Item(-1), EListError);
  EXPECT_EQ(2, f.projects->GetLevel());
  EXPECT_EQ(f.inbox, f.projects->GetParent());
  // GetIndex counts among siblings, so Sent is 1 here although its absolute index is 3.
  EXPECT_EQ(1, f.sent->GetIndex());
  EXPECT_EQ(f.sent, f.inbox->GetNextSibling());
  EXPECT_EQ(f.inbox, f.sent->GetPrevSibling());
  EXPECT_EQ(nullptr, f.calendar->GetNextSibling());
  // Only direct children count: Inbox and Sent, but not Projects.
  EXPECT_EQ(2, f.mail->GetCount());
  EXPECT_THROW(f.mail->GetItem(2), EListError);
  EXPECT_EQ(f.mail, items.GetFirstNode());
}

TEST(TreeView, DisplayOrderShowsChildrenOfExpandedNodes) {
  const struct {
    const char* name;
    std::vector<int> expanded;  // absolute indexes
    const char16_t* shown;
  } cases[] = {
      {"all collapsed", {}, u"Mail;Calendar;"},
      {"top expanded", {0}, u"Mail;Inbox;Sent;Calendar;"},
      {"inner expanded under a collapsed one", {1}, u"Mail;Calendar;"},
      {"two levels", {0, 1}, u"Mail;Inbox;Projects;Sent;Calendar;"},
      {"everything", {0, 1, 2, 3, 4, 5}, u"Mail;Inbox;Projects;Sent;Calendar;Events;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a fresh tree, since expanded nodes would carry over into the next one.
    TTreeFixture f;
    for (int i : c.expanded) f.tree->Items().Item(i)->SetExpanded(true);
    EXPECT_EQ(c.shown, f.Shown());
    // One past the last row gives nullptr, unlike Items().Item, which throws outside its range.
    EXPECT_EQ(nullptr, f.tree->DisplayNode(f.tree->DisplayCount()));
  }
  TTreeFixture f;
  f.tree->FullExpand();
  EXPECT_EQ(u"Mail;Inbox;Projects;Sent;Calendar;Events;", f.Shown());
  EXPECT_EQ(3, f.tree->DisplayIndexOf(f.sent));
  // Projects loses its row and gets -1, and the rows below move up, so Sent goes from 3 to 2.
  f.inbox->Collapse(false);
  EXPECT_EQ(-1, f.tree->DisplayIndexOf(f.projects));
  EXPECT_EQ(2, f.tree->DisplayIndexOf(f.sent));
  f.tree->FullCollapse();
  EXPECT_FALSE(f.projects->GetExpanded());
}

TEST(TreeView, SelectionRunsOnChangeAndDeletingItClearsIt) {
  TTreeFixture f;
  std::vector<TTreeNode*> changes;
  f.tree->OnChange = [&changes](TObject*, TTreeNode* node) { changes.push_back(node); };
  // Selecting through the node and through the tree lead to the same state, so the second call
  // finds nothing to change and the event runs once.
  f.projects->SetSelected(true);
  f.tree->SetSelected(f.projects);
  EXPECT_EQ(std::vector<TTreeNode*>{f.projects}, changes) << "selecting the selected node again runs nothing";
  EXPECT_TRUE(f.projects->GetSelected());
  f.sent->SetSelected(false);
  EXPECT_EQ(f.projects, f.tree->GetSelected()) << "unselecting another node changes nothing";

  f.sent->Delete();
  EXPECT_EQ(f.projects, f.tree->GetSelected());
  // Deleting Mail takes Inbox and Projects along, which leaves Calendar and Events. The selection
  // is cleared without running OnChange, so the list still has one entry; that entry now points to
  // a deleted node, and just the size is checked.
  f.mail->Delete();  // holds the selected node
  EXPECT_EQ(nullptr, f.tree->GetSelected());
  EXPECT_EQ(1u, changes.size());
  EXPECT_EQ(2, f.tree->Items().GetCount());
  EXPECT_EQ(f.calendar, f.tree->Items().GetFirstNode());

  f.events->SetSelected(true);
  f.tree->Items().Clear();
  EXPECT_EQ(nullptr, f.tree->GetSelected());
  EXPECT_EQ(0, f.tree->Items().GetCount());
  EXPECT_EQ(0, f.tree->DisplayCount());
}

TEST(TreeView, UserClicksRowsInDisplayOrder) {
  TTreeFixture f;
  f.mail->Expand(false);  // Mail; Inbox; Sent; Calendar
  std::vector<std::string> seen;
  // Copies the UTF-16 units one by one into chars, which is enough for the plain ASCII captions
  // used here.
  auto name = [](TTreeNode* n) {
    const std::u16string text = n ? n->GetText() : u"-";
    return std::string(text.begin(), text.end());
  };
  f.tree->OnChange = [&](TObject*, TTreeNode* node) { seen.push_back("change " + name(node)); };
  f.tree->OnClick = [&](TObject*) { seen.push_back("click " + name(f.tree->GetSelected())); };
  f.tree->OnDblClick = [&](TObject*) { seen.push_back("dblclick " + name(f.tree->GetSelected())); };
  // Rows count what is visible: row 2 is Sent, although the node with absolute index 2 is
  // Projects. The change is reported before the click, so the click handler already sees the new
  // selection.
  EXPECT_TRUE(f.tree->UserSelectNode(2));
  EXPECT_EQ((std::vector<std::string>{"change Sent", "click Sent"}), seen);
  // The click also made the tree the active control, and the key presses sent to the form further
  // down reach the tree this way.
  EXPECT_EQ(f.tree, f.form.GetActiveControl());
  seen.clear();
  // A double click first does all that a single click does, then reports itself.
  EXPECT_TRUE(f.tree->UserDblClickNode(3));
  EXPECT_EQ((std::vector<std::string>{"change Calendar", "click Calendar", "dblclick Calendar"}), seen);
  seen.clear();
  EXPECT_FALSE(f.tree->UserSelectNode(4)) << "Events is not shown";
  EXPECT_FALSE(f.tree->UserDblClickNode(-1));
  EXPECT_TRUE(seen.empty());

  const struct {
    TTreeNode* from;
    WORD key;
    TTreeNode* to;
  } keys[] = {
      {f.inbox, VK_DOWN, f.sent}, {f.sent, VK_UP, f.inbox}, {f.mail, VK_UP, f.mail}, {f.calendar, VK_DOWN, f.calendar},
      {nullptr, VK_DOWN, f.mail},
  };
  // The arrow keys stop at the first and last row instead of wrapping round, and with nothing
  // selected Down picks the first row.
  for (const auto& k : keys) {
    f.tree->SetSelected(k.from);
    f.form.PressKey(k.key);
    EXPECT_EQ(k.to, f.tree->GetSelected());
  }
  f.tree->SetEnabled(false);
  EXPECT_FALSE(f.tree->UserSelectNode(0));
}

TEST(TreeView, MadeByClassNameAndClonedWithItsLooks) {
  // Neither the made control nor its copy gets an owner, so the unique_ptrs have to free them.
  std::unique_ptr<TControl> made(CreateControlByClass("TTntTreeView", nullptr));
  auto* tree = dynamic_cast<TTntTreeView*>(made.get());
  ASSERT_NE(nullptr, tree);
  EXPECT_EQ("TTntTreeView", tree->ClassName());
  tree->SetReadOnly(true);
  tree->SetRowSelect(true);
  tree->SetHideSelection(false);
  TImageList images(nullptr);
  tree->SetImages(&images);
  // The node is there so that the empty clone proves nodes are left out, not that there were none
  // to copy.
  tree->Items().AddChild(nullptr, u"node")->SetImageIndex(14);
  std::unique_ptr<TControl> copy(CloneControl(*tree, nullptr));
  auto* cloned = dynamic_cast<TTntTreeView*>(copy.get());
  ASSERT_NE(nullptr, cloned);
  EXPECT_TRUE(cloned->GetReadOnly());
  EXPECT_TRUE(cloned->GetRowSelect());
  EXPECT_FALSE(cloned->GetHideSelection());
  // The copy refers to the same image list object, so the list is shared and not duplicated.
  EXPECT_EQ(&images, cloned->GetImages());
  EXPECT_EQ(0, cloned->Items().GetCount()) << "nodes are run-time state";
}

}  // namespace
}  // namespace qz::platform
