// The loopback server's list commands through its dispatcher: the tables
// they answer for seeded folders and items, refusals for unknown sessions,
// and the second client whose changes raise the edit counters the lists
// report.
#include "testsupport/GWListCommands.h"

#include <gtest/gtest.h>

#include "testsupport/GWServer.h"
#include "testsupport/GWWire.h"

namespace qz::gwserver {
namespace {

// Checks the folder, event and contact lists that a server object answers, without starting it:
// commands go to its dispatcher directly while WithStore gives access to the store. A second
// client object works on the same store, adding, changing, moving and deleting items, and the
// lists must then show the new fields and raised counters. Tables are compared whole, so column
// order, row order and empty cells count too.
class ListCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    FServer.WithStore([](GWStore& s) {
      s.AddUser("a@x.org", "pw");
      GWGroup& g = s.AddGroup("G1", "a@x.org");
      g.Folders.push_back({"Events\\Projects", "E"});
      g.Folders.push_back({"events", "E"});  // a default folder listed again
      s.GroupSessions["GS"] = "G1";
      // WithStore passes on whatever its callback returns; there is nothing to hand back here.
      return 0;
    });
  }
  GWAnswer Call(const std::string& name, const std::string& p1, const std::string& p3 = "") {
    // The command is dispatched inside the callback, since the store reference is given out only
    // there, and the answer comes back as its result.
    return FServer.WithStore([&](GWStore& s) {
      GWContext ctx{s, FConn};
      return FServer.Dispatcher().Dispatch(ctx, GWCommand{name, {p1, "", p3, ""}});
    });
  }
  std::string Text(const std::string& name, const std::string& p3 = "") {
    GWAnswer a = Call(name, "GS", p3);
    EXPECT_FALSE(a.Error) << name;
    return a.Text();
  }
  GWServer FServer;
  GWConnectionState FConn;
};

TEST_F(ListCommands, FolderListHasTheDefaultFoldersThenTheGroupsEachOnce) {
  // The five default folders come first. The group's "events" matches "Events" without regard to
  // case and is not listed twice; the backslash in the other path goes out as %5C.
  EXPECT_EQ(Text("getfolderlist"),
            "FDR_ID\r\nEvents\r\nTasks\r\nJournal\r\nNotes\r\nContacts\r\nEvents%5CProjects\r\n");
}

TEST_F(ListCommands, ItemListsAnswerTheAskedFieldsWithCountersAndClasses) {
  GWOtherClient other(FServer, "G1");
  const std::string e1 = other.AddEvent({{"EvnClass", "E"}, {"EvnTitle", "Lunch & more"}, {"EvnShareType", "P"}});
  const std::string t1 = other.AddEvent({{"EvnClass", "T"}, {"EvnFolder", "Tasks\\Home"}});
  const std::string c1 = other.AddContact({{"ItmClassifyAs", "Müller, Jörg"}});
  const std::string l1 = other.AddContact({{"ItmClass", "L"}, {"ItmClassifyAs", "Team"}});
  FServer.WithStore([&](GWStore& s) {
    s.FindGroup("G1")->Events[t1].Class = "O";  // closed as a changed occurrence: the closing class wins
    s.FindGroup("G1")->Contacts[l1].Class = "C";  // a list is closed with "C" like a contact and stays a list
    return 0;
  });
  ASSERT_TRUE(other.Change(e1, {{"EvnTitle", "Lunch"}}));
  // A change without fields still counts as an edit: 1 when added, 2 after the new title, 3 now.
  ASSERT_TRUE(other.Change(e1, {}));

  // Columns follow the id in the order asked, and the uneven spaces around the commas are ignored.
  // The first event keeps its share type P, so changing the title left its other fields alone; its
  // folder was never set and is an empty cell.
  EXPECT_EQ(Text("geteventlist", "Evn_EditCounter, EvnClass,EvnFolder , EvnShareType, EvnTitle"),
            "EVN_ID&Evn_EditCounter&EvnClass&EvnFolder&EvnShareType&EvnTitle\r\n" + e1 + "&3&E&&P&Lunch\r\n" + t1 +
                "&1&O&Tasks%5CHome&&\r\n");
  // The first contact was added without a class, so that cell stays empty. The name is encoded as
  // UTF-8 bytes, "ü" as %C3%BC, and its comma as %2C.
  EXPECT_EQ(Text("getcontactlist", "Itm_EditCounter, ItmClass, ItmFolder, ItmShareType, ItmClassifyAs"),
            "ITM_ID&Itm_EditCounter&ItmClass&ItmFolder&ItmShareType&ItmClassifyAs\r\n" + c1 +
                "&1&&&&M%C3%BCller%2C%20J%C3%B6rg\r\n" + l1 + "&1&L&&&Team\r\n");
  // No fields asked: the ids alone.
  EXPECT_EQ(Text("getcontactlist"), "ITM_ID\r\n" + c1 + "\r\n" + l1 + "\r\n");
}

TEST_F(ListCommands, EmptyListsAreTheHeaderAlone) {
  EXPECT_EQ(Text("geteventlist", "Evn_EditCounter"), "EVN_ID&Evn_EditCounter\r\n");
  EXPECT_EQ(Text("getcontactlist", "Itm_EditCounter"), "ITM_ID&Itm_EditCounter\r\n");
}

TEST_F(ListCommands, UnknownGroupSessionsAreRefused) {
  for (const char* name : {"getfolderlist", "geteventlist", "getcontactlist"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(Call(name, "nope", "Evn_EditCounter").Error);
  }
}

TEST_F(ListCommands, TheOtherClientsChangesRaiseTheEditCounter) {
  GWOtherClient other(FServer, "G1");
  const std::string e = other.AddEvent({{"EvnClass", "E"}, {"EvnTitle", "A"}});
  const std::string c = other.AddContact({{"ItmClass", "C"}});
  // The other client takes a bare id for events and contacts alike, so the two kinds must not
  // share one.
  EXPECT_NE(e, c);
  EXPECT_EQ(other.EditCounter(e), 1);
  ASSERT_TRUE(other.Change(e, {{"EvnTitle", "B"}}));
  EXPECT_EQ(other.EditCounter(e), 2);
  ASSERT_TRUE(other.Move(e, "Events\\Projects"));
  ASSERT_TRUE(other.Move(c, "Contacts\\Friends"));
  // Added 1, changed 2, moved 3; the contact was only added and moved, hence 2.
  EXPECT_EQ(other.EditCounter(e), 3);
  EXPECT_EQ(other.EditCounter(c), 2);
  // The move shows up as the item's folder field.
  EXPECT_EQ(Text("geteventlist", "EvnTitle, EvnFolder, Evn_EditCounter"),
            "EVN_ID&EvnTitle&EvnFolder&Evn_EditCounter\r\n" + e + "&B&Events%5CProjects&3\r\n");
  EXPECT_EQ(Text("getcontactlist", "ItmFolder"), "ITM_ID&ItmFolder\r\n" + c + "&Contacts%5CFriends\r\n");

  ASSERT_TRUE(other.Delete(e));
  EXPECT_FALSE(other.Delete(e));
  EXPECT_FALSE(other.Change(e, {}));
  // An item that is gone reports -1, which no existing item's counter here can equal, as those
  // start at 1.
  EXPECT_EQ(other.EditCounter(e), -1);
  EXPECT_EQ(Text("geteventlist", "Evn_EditCounter"), "EVN_ID&Evn_EditCounter\r\n");
  GWOtherClient stranger(FServer, "G9");
  // For a group the store does not have, adding answers an empty id.
  EXPECT_EQ(stranger.AddEvent({}), "");
}

}  // namespace
}  // namespace qz::gwserver
