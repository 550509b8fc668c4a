// The administration lines of the gwserver program: another client's adds,
// changes and deletes reach the store; the items and commands dumps are one
// JSON object a line with the item's own class; the full dump holds every
// record of every item; bad lines are answered "error" and change nothing.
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

// The dump holds everything an item has, as the store keeps it, and is JSON
// that Python's own parser reads: binary data as Base64, a field that is not
// UTF-8 byte by byte as Latin-1, and a recurrence whose event is gone still
// listed.
TEST_F(GWAdminTest, DumpHoldsEveryItemWithAllItsRecordsAsJson) {
  FServer.WithStore([](GWStore& s) {
    GWGroup& g = *s.FindGroup("G1");
    g.Folders.push_back({"Events\\Team", "E"});
    GWEvent& e = g.Events["E1"];
    e.ID = "E1";
    e.Class = "E";
    e.EditCounter = 4;
    e.Fields.SetPairs("EvnTitle=Lunch%20%26%20more&EvnClass=E&EvnFolder=Events%5CTeam&");
    e.NoteText = "line 1\r\nline 2";
    e.Reminders.push_back(GWFields::FromPairs("RmnDaysBefore=0&RmnHoursBefore=1&RmnMinutesBefore=30&RmnActionType=P&"));
    e.Attendees.push_back(GWFields::FromPairs("CntEmail=ann%40x.org&CntRole=Q&CntStatus=A&"));
    e.Attachments.push_back({GWFields::FromPairs("AttName=b~12ab.bin&AttType=F&"), std::string("\x00\xff\x10", 3)});
    e.RecurrenceID = "R1";
    GWRecurrence& r = g.Recurrences["R1"];
    r.ID = "R1";
    r.EventID = "E1";
    r.Fields.SetPairs("RcrWeekRepetition=1&RcrDayOfWeekNumber=10&");
    r.Exceptions.push_back(GWFields::FromPairs("ExpDate=2461104&ExpEvnID=E2&"));
    GWEvent& o = g.Events["E2"];
    o.ID = "E2";
    o.ExceptionOf = "R1";
    o.Fields.SetPairs("EvnClass=O&");
    g.Recurrences["R9"] = GWRecurrence{"R9", "gone", {}, {}};
    GWContact& c = g.Contacts["C1"];
    c.ID = "C1";
    c.Fields.SetPairs("ItmClass=C&ItmSurname=M%FCller&");  // 8-bit text, not UTF-8: read as U+00FC
    c.Certificate = "-----BEGIN CERTIFICATE-----\r\nAAEC\r\n-----END CERTIFICATE-----\r\n";
    GWLocation l;
    l.ID = "L1";
    l.Fields.SetPairs("LctType=H&LctCity=K%C3%B6ln&");
    l.Phones.push_back(GWFields::FromPairs("PhnType=L&PhnNumber=%2B49%201&"));
    c.Locations.push_back(l);
    return 0;
  });
  const std::string dump = FDir.File("dump.json");
  EXPECT_EQ("ok 3", RunAdminLine(FServer, "dump " + dump));
  // Read by Python's own JSON parser, not ours.
  const std::string out = test::RunPython(
      "import json, sys, base64\n"
      "g = json.load(open(sys.stdin.read(), encoding='utf-8'))['Groups'][0]\n"
      "print(g['ID'], g['Folders'])\n"
      "for e in g['Events']:\n"
      "    print(e['ID'], e['Class'], e['EditCounter'], e['Fields'], repr(e['NoteText']), e['Reminders'],\n"
      "          e['Attendees'], [(a['Fields'], base64.b64decode(a['Data'])) for a in e['Attachments']],\n"
      "          e['RecurrenceID'], e['Recurrence'] and e['Recurrence']['Exceptions'], repr(e['ExceptionOf']))\n"
      "for c in g['Contacts']:\n"
      "    print(c['ID'], repr(c['Class']), c['Fields'], c['Locations'], repr(c['Certificate']))\n"
      "print([(r['ID'], r['EventID'], r['Fields']) for r in g['Recurrences']])\n",
      dump);
  EXPECT_EQ(
      "G1 [{'Path': 'Events\\\\Team', 'Class': 'E'}]\n"
      "E1 E 4 [['EvnTitle', 'Lunch & more'], ['EvnClass', 'E'], ['EvnFolder', 'Events\\\\Team']] 'line 1\\r\\nline 2' "
      "[[['RmnDaysBefore', '0'], ['RmnHoursBefore', '1'], ['RmnMinutesBefore', '30'], ['RmnActionType', 'P']]] "
      "[[['CntEmail', 'ann@x.org'], ['CntRole', 'Q'], ['CntStatus', 'A']]] "
      "[([['AttName', 'b~12ab.bin'], ['AttType', 'F']], b'\\x00\\xff\\x10')] "
      "R1 [[['ExpDate', '2461104'], ['ExpEvnID', 'E2']]] ''\n"
      "E2  1 [['EvnClass', 'O']] '' [] [] []  None 'R1'\n"
      "C1 '' [['ItmClass', 'C'], ['ItmSurname', 'M\xC3\xBCller']] "
      "[{'ID': 'L1', 'Fields': [['LctType', 'H'], ['LctCity', 'K\xC3\xB6ln']], 'Phones': [[['PhnType', 'L'], ['PhnNumber', '+49 1']]]}] "
      "'-----BEGIN CERTIFICATE-----\\r\\nAAEC\\r\\n-----END CERTIFICATE-----\\r\\n'\n"
      "[('R1', 'E1', [['RcrWeekRepetition', '1'], ['RcrDayOfWeekNumber', '10']]), ('R9', 'gone', [])]\n",
      out);
}

}  // namespace
}  // namespace qz::gwserver
