// The loopback server's group commands through its dispatcher: who may open,
// change and delete which group, the tables they answer, export and import.
#include "testsupport/GWGroupCommands.h"

#include <gtest/gtest.h>

#include "testsupport/GWWire.h"

namespace qz::gwserver {
namespace {

// Two users with open sessions, SA and SB, act on a group that a owns and on a public one of a
// third owner. Call returns the answer's text alone, so the refusals checked here appear as an
// empty string or "0". Within a test the steps build on each other: opengroup answers a group
// session, which the later calls pass as their first parameter, and members added through it
// change what b may do.
class GroupCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterAllCommands(FDispatcher);
    FStore.AddUser("a@x.org", "pw");
    FStore.AddUser("b@x.org", "pw");
    GWGroup& g = FStore.AddGroup("G1", "a@x.org");
    g.Title = "Mine";
    g.Link = "L1";
    GWGroup& p = FStore.AddGroup("P1", "o@x.org");
    p.Public = true;
    // The ampersand has to be encoded in a table, where it separates the columns.
    p.Title = "Pub & co";
    FStore.Sessions["SA"] = "a@x.org";
    FStore.Sessions["SB"] = "b@x.org";
  }
  std::string Call(const std::string& name, const std::string& p1 = "", const std::string& p2 = "",
                   const std::string& p3 = "") {
    GWContext ctx{FStore, FConn};
    return FDispatcher.Dispatch(ctx, GWCommand{name, {p1, p2, p3, ""}}).Text();
  }
  GWDispatcher FDispatcher;
  GWStore FStore;
  GWConnectionState FConn;
};

TEST_F(GroupCommands, ListsAndOpensOnlyWhatTheUserMay) {
  EXPECT_EQ(Call("getgrouplist", "SA"),
            "GRP_ID&GrpTitle&GrpLink&GrpShareMode&GrpRemindersDisabled&GrpDailyEvents\r\nG1&Mine&L1&&0&0\r\n");
  // No groups still gives the header line, while an unknown session gives nothing at all.
  EXPECT_EQ(Call("getgrouplist", "SB"),
            "GRP_ID&GrpTitle&GrpLink&GrpShareMode&GrpRemindersDisabled&GrpDailyEvents\r\n");
  EXPECT_EQ(Call("getgrouplist", "nosession"), "");
  EXPECT_EQ(Call("opengroup", "SB", "G1"), "");  // not a member
  EXPECT_NE(Call("opengroup", "SB", "P1"), "");  // public
  std::string gs = Call("opengroup", "SA", "G1");
  ASSERT_NE(gs, "");
  EXPECT_EQ(Call("getgroupaccessrights", gs), "7");
  EXPECT_EQ(Call("getgroupaccessrights", "nope"), "");
  EXPECT_EQ(Call("getglobalgrouplist", "SB"), "Own_Email&GrpTitle&GRP_ID\r\no%40x.org&Pub%20%26%20co&P1\r\n");

  // Members: b may open a's group once added; the table lists them.
  EXPECT_EQ(Call("addgroupuser", gs, "UsrEmail=b%40x.org&UsrFriend=2&"), "1");
  // A member without an address is refused, and the table that follows shows no row for it.
  EXPECT_EQ(Call("addgroupuser", gs, "UsrFriend=2&"), "0");
  EXPECT_EQ(Call("getgroupusers", gs), "UsrEmail&UsrFriend\r\nb%40x.org&2\r\n");
  EXPECT_NE(Call("opengroup", "SB", "G1"), "");
  // With the owner named, b sees a's group as a member; the same call without an owner listed
  // nothing before b was added.
  EXPECT_EQ(Call("getgrouplist", "SB", "a@x.org"),
            "GRP_ID&GrpTitle&GrpLink&GrpShareMode&GrpRemindersDisabled&GrpDailyEvents\r\nG1&Mine&L1&&0&0\r\n");
  EXPECT_EQ(Call("deletegroupusers", gs), "1");
  EXPECT_EQ(Call("getgroupusers", gs), "UsrEmail&UsrFriend\r\n");
}

TEST_F(GroupCommands, AddChangeDeleteExportImport) {
  // Without an ID in the third parameter this adds a group, owned by the session's user, and
  // answers its new ID. With one it changes that group.
  std::string id = Call("addgroup", "SB", "GrpLink=s%40x.org&GrpTitle=Team%20Box&");
  ASSERT_NE(id, "");
  EXPECT_EQ(FStore.FindGroup(id)->Title, "Team Box");
  EXPECT_EQ(FStore.FindGroup(id)->Owner, "b@x.org");
  EXPECT_EQ(Call("addgroup", "SA", "GrpShareMode=P&GrpDailyEvents=1&", id), "");  // not a's group
  EXPECT_EQ(Call("addgroup", "SB", "GrpShareMode=P&GrpRemindersDisabled=1&", id), id);
  EXPECT_EQ(FStore.FindGroup(id)->ShareMode, "P");
  EXPECT_EQ(FStore.FindGroup(id)->RemindersDisabled, "1");
  // A change touches only the fields sent, so the title from the first call remains.
  EXPECT_EQ(FStore.FindGroup(id)->Title, "Team Box");

  std::string gs = Call("opengroup", "SB", id);
  Call("addgroupuser", gs, "UsrEmail=c%40x.org&UsrFriend=0&");
  std::string data = Call("exportgroup", gs);
  ASSERT_NE(data, "");
  // Title and members are altered after the export, so a successful import has something visible
  // to put back.
  FStore.FindGroup(id)->Title = "other";
  FStore.FindGroup(id)->Users.clear();
  EXPECT_EQ(Call("importgroup", gs, "garbage"), "0");
  // Data that can't be read must leave the group as it was, not half replaced.
  EXPECT_EQ(FStore.FindGroup(id)->Title, "other");
  EXPECT_EQ(Call("importgroup", gs, data), "1");
  EXPECT_EQ(FStore.FindGroup(id)->Title, "Team Box");
  // Stops the test here if the list is empty, as the next line reads its first entry.
  ASSERT_EQ(FStore.FindGroup(id)->Users.size(), 1u);
  EXPECT_EQ(FStore.FindGroup(id)->Users[0].Email, "c@x.org");

  // The owner's session is needed: a gets an empty answer and the group stays, which b's
  // successful delete then confirms.
  EXPECT_EQ(Call("deletegroup", "SA", id), "");
  EXPECT_EQ(Call("deletegroup", "SB", id), "1");
  EXPECT_EQ(FStore.FindGroup(id), nullptr);
  EXPECT_EQ(Call("getgroupusers", gs), "");  // its sessions went with it
}

}  // namespace
}  // namespace qz::gwserver
