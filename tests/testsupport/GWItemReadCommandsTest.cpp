// The loopback server's item read commands through its dispatcher: the
// tables they answer for seeded items, refusals for unknown sessions and
// items, the two reads the write commands share, and sub-records loaded from
// data-file lines.
#include "testsupport/GWItemCommands.h"
#include "testsupport/GWItemReadCommands.h"

#include <gtest/gtest.h>

#include "testsupport/GWWire.h"

namespace qz::gwserver {
namespace {

// Seeds a store by hand with one fully equipped event, one bare event and one contact, then reads
// them back through the dispatcher and compares whole answer tables, separators and empty cells
// included. The seeded field text is parsed into records first, so the tables show how values are
// encoded again on the way out. A second part loads sub-records from data-file lines into items
// that already exist, checks the resulting records, and checks the message and line number given
// for bad lines.
GWFields Pairs(const std::string& text) {
  GWFields f;
  f.SetPairs(text);
  return f;
}

// The seeded ids are fixed (E1, E2, R1, C1, L1) and differ by kind, so a test can hand an existing
// id of the wrong kind to a command.
class ItemReadCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterItemCommands(FDispatcher);  // geteventinfo and geteventexception come with the writes
    RegisterItemReadCommands(FDispatcher);
    FStore.AddUser("a@x.org", "pw");
    GWGroup& g = FStore.AddGroup("G1", "a@x.org");
    FStore.GroupSessions["GS"] = "G1";

    GWEvent& e = g.Events["E1"];
    // The map key does not fill in the record's own ID, so both are set; the same holds for the
    // other records seeded here.
    e.ID = "E1";
    // Set to 4 so that the table is seen to report the stored counter; E2 and C1 leave it unset
    // and answer 1.
    e.EditCounter = 4;
    e.Fields = Pairs("EvnTitle=Lunch%20%26%20more&EvnClass=E&EvnStartDate=2451545&");
    // The link is kept on both sides: the event names its recurrence here, and the recurrence
    // names its event through EventID below.
    e.RecurrenceID = "R1";
    e.NoteText = "line 1\r\nline 2";
    e.Reminders.push_back(Pairs("RmnDaysBefore=0&RmnHoursBefore=0&RmnMinutesBefore=13&RmnActionType=P&"));
    e.Attendees.push_back(Pairs("CntEmail=ann%40x.org&CntContactName=Ann&CntRole=Q&CntStatus=A&"));
    GWAttachment a;
    // No AttSize is given, so the size in the attachment list has to come from the data.
    a.Fields = Pairs("AttName=a~1f2e.txt&AttDesc=a.txt&AttType=F&");
    a.Data = std::string("x\0y", 3);
    e.Attachments.push_back(a);
    GWRecurrence& r = g.Recurrences["R1"];
    r.ID = "R1";
    r.EventID = "E1";
    r.Fields = Pairs("RcrDayRepetition=0&RcrDayOfWeekNumber=20&RcrWeekRepetition=2&RcrCount=5&");
    r.Exceptions.push_back(Pairs("ExpDate=2451552&ExpEvnID=&"));
    // No event O7 is seeded: the exception table reports the stored id without needing the event
    // to exist.
    r.Exceptions.push_back(Pairs("ExpDate=2451559&ExpEvnID=O7&"));

    // Has no reminders, recurrence or attachments, to show that reading those of a known event
    // answers a bare header and not an error.
    GWEvent& plain = g.Events["E2"];
    plain.ID = "E2";
    plain.Fields = Pairs("EvnTitle=Plain&");

    GWContact& c = g.Contacts["C1"];
    c.ID = "C1";
    c.Fields = Pairs("ItmClass=C&ItmSurname=M%C3%BCller&");
    c.Certificate = "-----BEGIN CERTIFICATE-----\r\nAAAA\r\n-----END CERTIFICATE-----\r\n";
    GWLocation home;
    home.ID = "L1";
    // LctNote is not among the fixed location columns; it is here to show what happens to such a
    // field.
    home.Fields = Pairs("LctType=H&LctEmail1=a%40x.org&LctSelected=1&LctNote=extra&");
    home.Phones.push_back(Pairs("PhnType=A&PhnNumber=%2B1%20555&"));
    c.Locations.push_back(home);
  }
  GWAnswer Call(const std::string& name, const std::string& p1 = "", const std::string& p2 = "",
                const std::string& p3 = "") {
    // The session is the first argument here and has no useful default, so the refusal tests can
    // vary it. The fourth parameter is left empty.
    GWContext ctx{FStore, FConn};
    return FDispatcher.Dispatch(ctx, GWCommand{name, {p1, p2, p3, ""}});
  }
  std::string Text(const std::string& name, const std::string& p2, const std::string& p3 = "") {
    GWAnswer a = Call(name, "GS", p2, p3);
    EXPECT_FALSE(a.Error) << name << " " << p2;
    return a.Text();
  }
  GWDispatcher FDispatcher;
  GWStore FStore;
  GWConnectionState FConn;
};

TEST_F(ItemReadCommands, EventTables) {
  // The event's own fields stand between the id and the last two columns, in the order they were
  // stored. The "&" in the title stays encoded, as a bare one would start a new cell.
  EXPECT_EQ(Text("geteventinfo", "E1"),
            "EVN_ID&EvnTitle&EvnClass&EvnStartDate&EVNRCR_ID&Evn_EditCounter\r\n"
            "E1&Lunch%20%26%20more&E&2451545&R1&4\r\n");
  EXPECT_EQ(Text("geteventinfo", "E2"), "EVN_ID&EvnTitle&EVNRCR_ID&Evn_EditCounter\r\nE2&Plain&&1\r\n");
  EXPECT_EQ(Text("geteventreminders", "E1"),
            "RmnDaysBefore&RmnHoursBefore&RmnMinutesBefore&RmnActionType\r\n0&0&13&P\r\n");
  EXPECT_EQ(Text("geteventreminders", "E2"), "RmnDaysBefore&RmnHoursBefore&RmnMinutesBefore&RmnActionType\r\n");
  EXPECT_EQ(Text("geteventnotetext", "E1"), "line 1\r\nline 2");
  // The columns are fixed, whatever the recurrence holds. Five of them are unset between the 2 and
  // the 5, which gives the run of six separators.
  EXPECT_EQ(Text("geteventrecurrence", "E1"),
            "RCR_ID&RcrDayRepetition&RcrDayOfWeekNumber&RcrWeekRepetition&RcrWeekOfMonthNumber&"
            "RcrMonthRepetition&RcrMonthOfYearNumber&RcrYearRepetition&RcrEndDate&RcrCount\r\n"
            "R1&0&20&2&&&&&&5\r\n");
  EXPECT_EQ(Text("geteventrecurrence", "E2"),
            "RCR_ID&RcrDayRepetition&RcrDayOfWeekNumber&RcrWeekRepetition&RcrWeekOfMonthNumber&"
            "RcrMonthRepetition&RcrMonthOfYearNumber&RcrYearRepetition&RcrEndDate&RcrCount\r\n");
  EXPECT_EQ(Text("geteventexception", "R1"), "ExpDate&ExpEvnID\r\n2451552&\r\n2451559&O7\r\n");
  EXPECT_EQ(Text("geteventcontacts", "E1"),
            "CntEmail&CntContactName&CntRole&CntStatus\r\nann%40x.org&Ann&Q&A\r\n");
  // The "~" in the name comes out as %7E, the size 3 is the length of the data with its NUL, and
  // the time was never set, so its cell is empty.
  EXPECT_EQ(Text("getattachmentlist", "E1"),
            "AttName&AttDesc&AttType&AttSize&AttTime\r\na%7E1f2e.txt&a.txt&F&3&\r\n");
  // The attachment is asked for by its decoded name, not by the %7E form shown in the list.
  EXPECT_EQ(Text("getattachment", "E1", "a~1f2e.txt"), std::string("x\0y", 3));
  EXPECT_EQ(Text("getattachmentlist", "E2"), "AttName&AttDesc&AttType&AttSize&AttTime\r\n");
}

TEST_F(ItemReadCommands, ContactTables) {
  EXPECT_EQ(Text("getcontactinfo", "C1"), "ITM_ID&ItmClass&ItmSurname&Itm_EditCounter\r\nC1&C&M%C3%BCller&1\r\n");
  // A field beyond the standard ones is appended, not dropped.
  EXPECT_EQ(Text("getcontactlocations", "C1"),
            "LCT_ID&LctType&LctWebPage&LctEmail1&LctEmail2&LctEmail3&LctCity&LctCountry&LctZIP&LctState&"
            "LctStreet&LctSelected&LctDescription&LctNote\r\n"
            "L1&H&&a%40x.org&&&&&&&&1&&extra\r\n");
  EXPECT_EQ(Text("getcontactlocationphones", "L1"), "PhnType&PhnNumber\r\nA&%2B1%20555\r\n");
  // The certificate is answered as plain text with its line ends, not as a table, so nothing in it
  // is encoded.
  EXPECT_EQ(Text("getcontactcertificate", "C1"),
            "-----BEGIN CERTIFICATE-----\r\nAAAA\r\n-----END CERTIFICATE-----\r\n");
}

TEST_F(ItemReadCommands, RefusesUnknownSessionsAndItems) {
  // Three kinds of refusal: an unknown session, an unknown id, and an existing id of the wrong
  // kind, such as the event E1 where a recurrence id is needed. The last row but one has a known
  // event but an unknown attachment name.
  const struct {
    const char* Name;
    const char* P1;
    const char* P2;
    const char* P3;
  } cases[] = {
      {"geteventinfo", "nope", "E1", ""},          {"geteventinfo", "GS", "E9", ""},
      {"getcontactinfo", "GS", "E1", ""},          {"geteventreminders", "GS", "C1", ""},
      {"geteventnotetext", "GS", "E9", ""},        {"geteventrecurrence", "GS", "E9", ""},
      {"geteventexception", "GS", "E1", ""},       {"geteventcontacts", "nope", "E1", ""},
      {"getcontactlocations", "GS", "E1", ""},     {"getcontactlocationphones", "GS", "C1", ""},
      {"getcontactcertificate", "GS", "L1", ""},   {"getattachmentlist", "GS", "X", ""},
      {"getattachment", "GS", "E1", "other.txt"},  {"getattachment", "GS", "E9", "a~1f2e.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Name) + " " + c.P1 + " " + c.P2);
    GWAnswer a = Call(c.Name, c.P1, c.P2, c.P3);
    EXPECT_TRUE(a.Error);
    // The refusal must also carry an error element in its text, not just set the flag.
    EXPECT_NE(a.Text().find("<error"), std::string::npos);
  }
}

TEST_F(ItemReadCommands, SubRecordsFromDataLines) {
  std::string error;
  // The items come first, because sub-record lines attach to events and contacts that exist and
  // are refused otherwise.
  ASSERT_TRUE(FStore.LoadText("group G2 a@x.org\n"
                              "event G2 E5 EvnTitle=Series&EvnClass=E&\n"
                              "event G2 O5 EvnTitle=Moved&EvnClass=O&\n"
                              "contact G2 K5 ItmClass=L&ItmTitle=Team&\n",
                              error))
      << error;
  FStore.GroupSessions["GS2"] = "G2";
  // A space separates the parts of a line, so spaces and line ends inside values are encoded. The
  // recurrence and the location stand before the exception and the phone that name them. The last
  // line ends in CR LF to show that the CR does not end up in the data.
  const std::string lines =
      "# sub-records\n"
      "event G2 ignored by this loader\n"
      "reminder G2 E5 RmnDaysBefore=1&RmnActionType=P&\n"
      "attendee G2 E5 CntEmail=b%40x.org&CntRole=T&\n"
      "notetext G2 E5 two%20words%0D%0Aline\n"
      "recurrence G2 E5 R5 RcrDayRepetition=3&\n"
      "exception G2 R5 ExpDate=2451600&ExpEvnID=O5&\n"
      "location G2 K5 M1 LctType=O&LctEmail1=c%40x.org&\n"
      "phone G2 M1 PhnType=Z&PhnNumber=12&\n"
      "certificate G2 K5 -----BEGIN%20CERTIFICATE-----%0D%0AA%2BB%3D%0D%0A\n"
      "attachment G2 E5 AttName=n.url&AttType=U&AttDesc=n& http%3A%2F%2Fx.org%2F\r\n";
  ASSERT_TRUE(LoadItemRecords(FStore, lines, error)) << error;
  // One data file holds both kinds of lines: the store's loader passes over the sub-records.
  GWStore other;
  // The group line goes in front because the store's loader refuses lines for a group it does not
  // know.
  EXPECT_TRUE(other.LoadText("user a@x.org pw\ngroup G2 a@x.org\n" + lines, error)) << error;
  GWGroup& g = *FStore.FindGroup("G2");
  GWEvent& e = g.Events["E5"];
  ASSERT_EQ(e.Reminders.size(), 1u);
  EXPECT_EQ(e.Reminders[0].Get("RmnDaysBefore"), "1");
  EXPECT_EQ(e.Attendees[0].Get("CntEmail"), "b@x.org");
  EXPECT_EQ(e.NoteText, "two words\r\nline");
  // The recurrence line also sets the id on the event, so both sides of the link are in place
  // after loading.
  EXPECT_EQ(e.RecurrenceID, "R5");
  EXPECT_EQ(g.Recurrences["R5"].Exceptions[0].Get("ExpEvnID"), "O5");
  EXPECT_EQ(g.Contacts["K5"].Locations[0].ID, "M1");
  EXPECT_EQ(g.Contacts["K5"].Locations[0].Phones[0].Get("PhnType"), "Z");
  // %2B and %3D become "+" and "=", and %0D%0A the line ends.
  EXPECT_EQ(g.Contacts["K5"].Certificate, "-----BEGIN CERTIFICATE-----\r\nA+B=\r\n");
  ASSERT_EQ(e.Attachments.size(), 1u);
  EXPECT_EQ(e.Attachments[0].Data, "http://x.org/");

  // What the loaded records answer.
  GWContext ctx{FStore, FConn};
  EXPECT_EQ(FDispatcher.Dispatch(ctx, GWCommand{"geteventexception", {"GS2", "R5", "", ""}}).Text(),
            "ExpDate&ExpEvnID\r\n2451600&O5\r\n");

  const struct {
    const char* Line;
    const char* Error;
  } bad[] = {
      {"reminder G9 E5 RmnActionType=P&", "line 1: unknown group G9"},
      {"\nattendee G2 E9 CntEmail=x&", "line 2: unknown event E9"},
      {"exception G2 R9 ExpDate=1&", "line 1: unknown recurrence R9"},
      {"phone G2 M9 PhnType=A&", "line 1: unknown location M9"},
      {"location G2 E5 M2 LctType=H&", "line 1: unknown contact E5"},
      {"attachment G2 Q1 AttName=a&", "line 1: unknown item Q1"},
      {"recurrence G2 E5", "line 1: recurrence needs an ID"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.Line);
    EXPECT_FALSE(LoadItemRecords(FStore, b.Line, error));
    EXPECT_EQ(error, b.Error);
  }
}

}  // namespace
}  // namespace qz::gwserver
