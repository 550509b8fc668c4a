// The administration lines of the gwserver program: another client's adds,
// changes and deletes reach the store; the items and commands dumps are one
// JSON object a line with the item's own class; bad lines are answered
// "error" and change nothing.
#include "testsupport/GWAdmin.h"

#include <gtest/gtest.h>

#include <string>

#include "support/TestUtil.h"

namespace qz::gwserver {
namespace {

class GWAdminTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FServer.WithStore([](GWStore& s) {
      s.AddUser("a@x.org", "pw");
      s.AddGroup("G1", "a@x.org");
      return 0;
    });
  }
  std::string Field(const std::string& id, const char* name) {
    return FServer.WithStore([&](GWStore& s) {
      GWGroup& g = *s.FindGroup("G1");
      if (g.Events.count(id)) return g.Events[id].Fields.Get(name);
      if (g.Contacts.count(id)) return g.Contacts[id].Fields.Get(name);
      return std::string("<gone>");
    });
  }
  GWServer FServer;
  test::TempDir FDir;
};

TEST_F(GWAdminTest, AnotherClientsChangesReachTheStore) {
  std::string answer = RunAdminLine(FServer, "addevent G1 EvnClass=E&EvnTitle=Server%20review");
  ASSERT_EQ(0u, answer.rfind("ok ", 0)) << answer;
  const std::string event = answer.substr(3);
  EXPECT_EQ("Server review", Field(event, "EvnTitle"));

  answer = RunAdminLine(FServer, "addcontact G1 ItmClass=L&ItmClassifyAs=Team");
  ASSERT_EQ(0u, answer.rfind("ok ", 0)) << answer;
  const std::string list = answer.substr(3);

  EXPECT_EQ("ok", RunAdminLine(FServer, "change G1 " + event + " EvnTitle=Moved%2C%20again"));
  EXPECT_EQ("Moved, again", Field(event, "EvnTitle"));
  EXPECT_EQ("E", Field(event, "EvnClass"));  // the other fields stay
  EXPECT_EQ("ok", RunAdminLine(FServer, "delete G1 " + list));
  EXPECT_EQ("<gone>", Field(list, "ItmClassifyAs"));
}

TEST_F(GWAdminTest, BadLinesAreErrorsAndChangeNothing) {
  for (const char* line : {"", "bogus", "addevent G9 EvnClass=E", "addevent G1", "change G1 nothing EvnTitle=x",
                           "delete G1 nothing", "items", "clear now", "items /nonexistent-dir/x.json"}) {
    SCOPED_TRACE(line);
    EXPECT_EQ(0u, RunAdminLine(FServer, line).rfind("error ", 0));
  }
  EXPECT_EQ(0u, FServer.WithStore([](GWStore& s) { return s.FindGroup("G1")->Events.size(); }));
}

TEST_F(GWAdminTest, DumpsAreJsonLinesWithTheItemsOwnClass) {
  FServer.WithStore([](GWStore& s) {
    GWContact& c = s.FindGroup("G1")->Contacts["C1"];
    c.ID = "C1";
    c.Fields.SetPairs("ItmClass=L&ItmClassifyAs=Say%20%22hi%22%5C%0D%0A");
    c.Class = "C";  // closed as a contact-folder item: still a list
    GWEvent& e = s.FindGroup("G1")->Events["E1"];
    e.ID = "E1";
    e.Class = "T";  // no EvnClass field: the closing class counts
    return 0;
  });
  const std::string items = FDir.File("items.json");
  EXPECT_EQ("ok 2", RunAdminLine(FServer, "items " + items));
  EXPECT_EQ(
      "{\"group\":\"G1\",\"id\":\"E1\",\"kind\":\"event\",\"class\":\"T\",\"title\":\"\",\"counter\":1}\n"
      "{\"group\":\"G1\",\"id\":\"C1\",\"kind\":\"contact\",\"class\":\"L\",\"title\":\"Say \\\"hi\\\"\\\\\\u000d\\u000a\","
      "\"counter\":1}\n",
      test::ReadFileBytes(items));

  const std::string commands = FDir.File("commands.json");
  EXPECT_EQ("ok 0", RunAdminLine(FServer, "commands " + commands));
  EXPECT_EQ("", test::ReadFileBytes(commands));
  EXPECT_EQ("ok", RunAdminLine(FServer, "clear"));
}

}  // namespace
}  // namespace qz::gwserver
