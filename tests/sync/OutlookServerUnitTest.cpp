// Event sinks attached to the Outlook stand-in's objects: which handler an
// event reaches with which arguments, empty handlers, Cancel written back,
// connect failures, and no events after a sink is gone.
#include "sync/OutlookServerUnit.h"

#include <gtest/gtest.h>

#include "platform/com/ComRuntime.h"
#include "platform/outlook/OfficeCommandBars.h"
#include "platform/outlook/OutlookApplication.h"
#include "platform/outlook/OutlookEvents.h"
#include "platform/outlook/OutlookModel.h"
#include "support/TestUtil.h"

namespace qz {
namespace {

using platform::Variant;
namespace ol = platform::outlook;

class OutlookServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("QZ_ROOT", FRoot.Path().c_str(), 1);
    ol::RegisterOutlookClasses();
    platform::CoInitializeEx(nullptr, platform::COINIT_APARTMENTTHREADED);
    ol::Model::Instance().UseMemoryProfile("en");
    FApp = platform::CreateOleObject("Outlook.Application");
    FNs = FApp.Call("GetNamespace", {Variant("MAPI")});
  }
  void TearDown() override {
    // The held objects are released before the model is reset and before CoUninitialize, because a
    // COM interface must not be released once its apartment has been closed.
    FApp = FNs = Variant();
    ol::Model::Instance().Reset();
    platform::CoUninitialize();
    unsetenv("QZ_ROOT");
  }
  // Takes Outlook's default folder numbers: 9 calendar, 10 contacts, 12 notes, 13 tasks.
  Variant Folder(int type) { return FNs.Call("GetDefaultFolder", {Variant(type)}); }
  static std::string Name(const TDispRef& d, const char* prop) { return platform::OleGet(d.Get(), prop).ToUTF8(); }

  qz::test::TempDir FRoot;
  Variant FApp, FNs;
};

TEST_F(OutlookServerTest, ItemAndFolderEventsReachTheirHandlers) {
  Variant cal = Folder(9);
  TItemsEvents items(cal.Get("Items"));
  TFoldersEvents folders(cal.Get("Folders"));
  std::vector<std::string> seen;
  items.OnItemAdd = [&](platform::TObject* sender, const TDispRef& item) {
    EXPECT_EQ(&items, sender);
    seen.push_back("add " + Name(item, "Subject"));
  };
  items.OnItemChange = [&](platform::TObject*, const TDispRef& item) { seen.push_back("change " + Name(item, "Subject")); };
  // OnItemRemove stays empty: the event is ignored.
  folders.OnFolderAdd = [&](platform::TObject*, const TDispRef& f) {
    // The folder arrives as the MAPIFolder interface.
    EXPECT_TRUE(platform::QueryAs<platform::IDispatch>(f.Get(), ol::IID_MAPIFolder));
    seen.push_back("folder add " + Name(f, "Name"));
  };
  folders.OnFolderChange = [&](platform::TObject*, const TDispRef& f) { seen.push_back("folder change " + Name(f, "Name")); };

  Variant item = cal.Get("Items").Call("Add");
  // The first Save of a new item arrives as an add and the second as a change, so the subject is
  // altered between the two to tell the events apart in the list.
  item.Put("Subject", Variant("Kick-off"));
  item.Call("Save");
  item.Put("Subject", Variant("Kick-off 2"));
  item.Call("Save");
  item.Call("Delete");
  Variant sub = cal.Get("Folders").Call("Add", {Variant("Team"), Variant(9)});
  sub.Put("Name", Variant("Team B"));
  EXPECT_EQ((std::vector<std::string>{"add Kick-off", "change Kick-off 2", "folder add Team", "folder change Team B"}),
            seen);

  // Handlers cleared (a suspended account) hear nothing; the connection stays.
  items.OnItemChange = nullptr;
  // The list held four entries so far. The first Save adds the fifth, and the second Save is a
  // change that now has no handler.
  Variant again = cal.Get("Items").Call("Add");
  again.Call("Save");
  again.Call("Save");
  EXPECT_TRUE(items.Connected());
  EXPECT_EQ(5u, seen.size());  // only the add
}

TEST_F(OutlookServerTest, CancelComesBackToTheFirer) {
  Variant explorer = FApp.Get("Explorers").Call("Add", {Folder(9)});
  TOutlookExplorer sink(explorer);
  int switches = 0;
  // The handler answers through the cancel reference. Only a switch to Contacts is refused, so the
  // test can tell a refused switch from an allowed one.
  sink.OnBeforeFolderSwitch = [&](platform::TObject*, const TDispRef& folder, bool& cancel) {
    cancel = Name(folder, "Name") == "Contacts";
  };
  sink.OnFolderSwitch = [&](platform::TObject*) { ++switches; };
  // The first switch is cancelled and raises no OnFolderSwitch. The second goes through, which
  // leaves the explorer on Tasks and the counter at 1.
  explorer.Put("CurrentFolder", Folder(10));
  explorer.Put("CurrentFolder", Folder(13));
  EXPECT_EQ("Tasks", explorer.Get("CurrentFolder").Get("Name").ToUTF8());
  EXPECT_EQ(1, switches);

  // The click below is simulated by explorer id and button tag, so the id of the explorer just
  // opened is taken from the model.
  int explorerId = ol::Model::Instance().ActiveExplorer();
  Variant bar = explorer.Get("CommandBars").Call("Add", {Variant("Bar"), Variant(1), Variant(false), Variant(true)});
  Variant button = bar.Get("Controls").Call("Add", {Variant(1)});
  button.Put("Tag", Variant("_T1"));
  TOutlookCommandBarButton click(button);
  bool clicked = false;
  click.OnClick = [&](platform::TObject*, const TDispRef&, bool& cancelDefault) {
    clicked = true;
    cancelDefault = true;
  };
  EXPECT_TRUE(ol::ClickCommandBarControl(explorerId, "_T1"));
  EXPECT_TRUE(clicked);
}

TEST_F(OutlookServerTest, ConnectFailuresRaiseAndAGoneSinkHearsNothing) {
  // A folder offers no connection points; Items offer no explorer events.
  EXPECT_THROW(TItemsEvents bad(Folder(9)), platform::EOleException);
  EXPECT_THROW(TOutlookExplorer bad(Folder(9).Get("Items")), platform::EOleException);

  int heard = 0;
  Variant notes = Folder(12);
  {
    // The same action runs three times: while connected, after Disconnect, and after the sink's
    // scope has ended. Just the first may count, so heard ends at 1.
    TItemsEvents sink(notes.Get("Items"));
    sink.OnItemAdd = [&](platform::TObject*, const TDispRef&) { ++heard; };
    notes.Get("Items").Call("Add").Call("Save");
    sink.Disconnect();
    EXPECT_FALSE(sink.Connected());
    notes.Get("Items").Call("Add").Call("Save");
  }
  notes.Get("Items").Call("Add").Call("Save");
  EXPECT_EQ(1, heard);
}

}  // namespace
}  // namespace qz
