// The loopback server's item commands through its dispatcher: items and
// sub-records kept exactly as sent, edit counters, the closing form, changed
// occurrences tied to their recurrence, the two reads the writer uses, and
// the refusals of unknown ids.
#include "testsupport/GWItemCommands.h"

#include <gtest/gtest.h>

#include "testsupport/GWWire.h"

namespace qz::gwserver {
namespace {

// Drives the item commands straight through a dispatcher against an in-memory store, with no
// socket or thread between them. Each test starts from a store holding one group, reached through
// the session GS that goes out as the first parameter by default. The add commands answer the new
// id, and the tests pass that id on to later commands for sub-records, updates and deletes.
// Results are checked twice: in the answer text, and in the stored records. Edit counters are
// checked as running totals, so adding, dropping or moving a write command changes the numbers
// expected after it.
class ItemCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterAllCommands(FDispatcher);
    FStore.AddUser("a@x.org", "pw");
    FStore.AddGroup("G1", "a@x.org");
    // Maps the session id to the group id. Without this entry every call made with the default
    // session would be refused.
    FStore.GroupSessions["GS"] = "G1";
  }
  // The session comes last in the signature so that it can default to GS, but it still goes out as
  // the first of the four command parameters.
  GWAnswer Call(const std::string& name, const std::string& p2 = "", const std::string& p3 = "",
                const std::string& p4 = "", const std::string& p1 = "GS") {
    // The context is built afresh for each call and only refers to the store and connection state,
    // so what one command changes is there for the next.
    GWContext ctx{FStore, FConn};
    return FDispatcher.Dispatch(ctx, GWCommand{name, {p1, p2, p3, p4}});
  }
  // The answer of a command that must succeed.
  std::string Ok(const std::string& name, const std::string& p2 = "", const std::string& p3 = "",
                 const std::string& p4 = "") {
    GWAnswer a = Call(name, p2, p3, p4);
    // A failed check is recorded but does not stop the test: the ASSERT macros return without a
    // value and cannot be used in a function that returns a string.
    EXPECT_FALSE(a.Error) << name << ": " << a.Text();
    return a.Text();
  }
  GWGroup& Group() { return *FStore.FindGroup("G1"); }
  // at() throws for an unknown id, which fails the test, where operator[] would quietly create an
  // empty event and hide the mistake.
  GWEvent& Event(const std::string& id) { return Group().Events.at(id); }
  GWContact& Contact(const std::string& id) { return Group().Contacts.at(id); }

  GWDispatcher FDispatcher;
  GWStore FStore;
  GWConnectionState FConn;
};

TEST_F(ItemCommands, EventsAndTheirSubRecordsAreKeptAsSent) {
  // The title carries an encoded "&" (%26) and "=" (%3D), the two characters that separate pairs.
  // Sent() must give back this exact text, while Get() gives the decoded "A&B=C".
  const std::string data = "EvnTitle=A%26B%3DC&EvnClass=E&EvnColor=1A2B&EvnStartTime=570&";
  const std::string id = Ok("addeventinfo", data);
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(Event(id).Fields.Sent(), data);
  EXPECT_EQ(Event(id).Fields.Get("EvnTitle"), "A&B=C");
  // A new item starts at 1, and the successful writes below each add one.
  EXPECT_EQ(Event(id).EditCounter, 1);

  EXPECT_EQ(Ok("addeventreminder", id, "RmnDaysBefore=0&RmnHoursBefore=1&RmnMinutesBefore=30&RmnActionType=P&"),
            "1");
  EXPECT_EQ(Ok("addeventcontact", id, "CntEmail=b%40x.org&CntContactName=B&CntRole=Q&CntStatus=A&"), "1");
  // The length 3 is given because a string built from the bare literal would end at the NUL, and
  // the test could not tell whether binary data survives.
  EXPECT_EQ(Ok("addattachment", id, "AttName=r~12ab.pdf&AttType=F&AttSize=3&", std::string("a\0b", 3)), "1");
  EXPECT_EQ(Ok("seteventnotetext", id, "line 1\r\nline 2"), "1");
  // The reference is used only until the next command; later checks look the event up again.
  GWEvent& e = Event(id);
  EXPECT_EQ(e.Reminders.at(0).Sent(), "RmnDaysBefore=0&RmnHoursBefore=1&RmnMinutesBefore=30&RmnActionType=P&");
  EXPECT_EQ(e.Attendees.at(0).Get("CntEmail"), "b@x.org");
  EXPECT_EQ(e.Attachments.at(0).Data, std::string("a\0b", 3));
  EXPECT_EQ(e.Attachments.at(0).Fields.Sent(), "AttName=r~12ab.pdf&AttType=F&AttSize=3&");
  EXPECT_EQ(e.NoteText, "line 1\r\nline 2");
  // 1 for the new event, then one each for the reminder, attendee, attachment and note text: 1 + 4
  // = 5.
  EXPECT_EQ(e.EditCounter, 5);

  // An update replaces the fields whole and keeps the id; the closing form sets the class only.
  EXPECT_EQ(Ok("addeventinfo", "EvnTitle=New&", id), id);
  EXPECT_EQ(Event(id).Fields.Sent(), "EvnTitle=New&");
  EXPECT_FALSE(Event(id).Fields.Has("EvnColor"));
  // With empty fields and ";CLASS=E" after the id, the command leaves the stored fields alone, so
  // the title is still "New" below. It still counts as an edit.
  EXPECT_EQ(Ok("addeventinfo", "", id + ";CLASS=E"), id);
  EXPECT_EQ(Event(id).Class, "E");
  EXPECT_EQ(Event(id).Fields.Get("EvnTitle"), "New");
  // 5 before, plus the replacing update and the closing form.
  EXPECT_EQ(Event(id).EditCounter, 7);

  for (const char* cmd : {"deleteeventreminders", "deleteeventcontacts", "deleteattachments"})
    EXPECT_EQ(Ok(cmd, id), "1");
  EXPECT_TRUE(Event(id).Reminders.empty());
  EXPECT_TRUE(Event(id).Attendees.empty());
  EXPECT_TRUE(Event(id).Attachments.empty());
  // Each of the three clearing commands adds one: 7 + 3 = 10.
  EXPECT_EQ(Event(id).EditCounter, 10);

  // The table has a column for the one field the event still holds. The empty cell between "New"
  // and 10 is the recurrence id, as this event has none.
  EXPECT_EQ(Ok("geteventinfo", id), "EVN_ID&EvnTitle&EVNRCR_ID&Evn_EditCounter\r\n" + id + "&New&&10\r\n");
}

TEST_F(ItemCommands, RecurrenceWithExceptionsAndChangedOccurrences) {
  const std::string master = Ok("addeventinfo", "EvnTitle=Weekly&");
  const std::string rid = Ok("addeventrecurrence", master, "RcrDayOfWeekNumber=10&RcrWeekRepetition=2&");
  ASSERT_FALSE(rid.empty());
  EXPECT_EQ(Event(master).RecurrenceID, rid);
  // A changed occurrence is tied to the recurrence by P4.
  const std::string changed = Ok("addeventinfo", "EvnTitle=Moved&EvnClass=O&", "", rid);
  EXPECT_EQ(Event(changed).ExceptionOf, rid);
  // The first exception names no event, the second names the changed occurrence. Both are
  // addressed by the recurrence id, not by the event id.
  EXPECT_EQ(Ok("addeventexception", rid, "ExpDate=2461100&ExpEvnID=&"), "1");
  EXPECT_EQ(Ok("addeventexception", rid, "ExpDate=2461114&ExpEvnID=" + changed + "&"), "1");
  // The event itself, its recurrence and the two exceptions make 4. Exceptions thus count on the
  // event that owns the recurrence, and adding the changed occurrence does not count here.
  EXPECT_EQ(Event(master).EditCounter, 4);
  EXPECT_EQ(Group().Recurrences.at(rid).Fields.Sent(), "RcrDayOfWeekNumber=10&RcrWeekRepetition=2&");

  EXPECT_EQ(Ok("geteventinfo", master),
            "EVN_ID&EvnTitle&EVNRCR_ID&Evn_EditCounter\r\n" + master + "&Weekly&" + rid + "&4\r\n");
  EXPECT_EQ(Ok("geteventexception", rid), "ExpDate&ExpEvnID\r\n2461100&\r\n2461114&" + changed + "\r\n");

  // A second recurrence replaces the first; deleting it drops its exception records.
  const std::string rid2 = Ok("addeventrecurrence", master, "RcrDayRepetition=1&");
  // The replacement gets a new id, so a caller holding the old one gets an error instead of the
  // new recurrence's exceptions.
  EXPECT_NE(rid2, rid);
  EXPECT_EQ(Group().Recurrences.count(rid), 0u);
  EXPECT_TRUE(Call("geteventexception", rid).Error);
  EXPECT_EQ(Ok("deleteeventrecurrence", master), "1");
  EXPECT_EQ(Group().Recurrences.size(), 0u);
  EXPECT_EQ(Event(master).RecurrenceID, "");
  EXPECT_EQ(Ok("deleteeventrecurrence", master), "1");  // none left: done all the same

  // Deleting an event takes its recurrence with it; deleting it again is done too.
  Ok("addeventrecurrence", master, "RcrDayRepetition=1&");
  // The id may carry the same ";CLASS=" ending as in the closing form; the part before the
  // semicolon picks the event.
  EXPECT_EQ(Ok("deleteevent", master + ";CLASS=E"), "1");
  EXPECT_EQ(Group().Events.count(master), 0u);
  EXPECT_TRUE(Group().Recurrences.empty());
  EXPECT_EQ(Ok("deleteevent", master), "1");
  EXPECT_EQ(Ok("deleteevent", changed), "1");
  // Deleting an absent event also answers "1", so the answers above prove nothing by themselves;
  // the empty map shows that both events are gone.
  EXPECT_TRUE(Group().Events.empty());
}

TEST_F(ItemCommands, ContactsWithLocationsPhonesAndCertificate) {
  const std::string id = Ok("addcontactinfo", "ItmClass=L&ItmTitle=Team&");
  const std::string home = Ok("addcontactlocation", id, "LctType=H&LctCity=Berlin&");
  const std::string other = Ok("addcontactlocation", id, "LctType=O&");
  EXPECT_NE(home, other);
  // A phone is addressed by its location's id alone, and the server finds the contact that holds
  // the location.
  EXPECT_EQ(Ok("addcontactlocationphone", home, "PhnType=L&PhnNumber=%2B49%20%FC&"), "1");
  EXPECT_EQ(Ok("setcontactcertificate", id, "-----BEGIN CERTIFICATE-----\r\n"), "1");
  EXPECT_EQ(Ok("addattachment", id, "AttName=a&", "bytes"), "1");
  GWContact& c = Contact(id);
  // Stops the test here if a location is missing, since the lines below index into the list.
  ASSERT_EQ(c.Locations.size(), 2u);
  // Decoding works byte by byte: %2B gives "+", %20 a space and %FC the single byte 0xFC, which is
  // not valid UTF-8 and must still pass unchanged.
  EXPECT_EQ(c.Locations[0].Phones.at(0).Get("PhnNumber"), "+49 \xFC");
  EXPECT_EQ(c.Locations[0].Phones.at(0).Sent(), "PhnType=L&PhnNumber=%2B49%20%FC&");
  EXPECT_EQ(c.Certificate, "-----BEGIN CERTIFICATE-----\r\n");
  EXPECT_EQ(c.Attachments.at(0).Data, "bytes");
  // The contact, two locations, one phone, the certificate and the attachment make 6; the phone
  // counts on the contact although it was added through a location.
  EXPECT_EQ(c.EditCounter, 6);
  // The closing form of a list says "C": the list stays a list.
  EXPECT_EQ(Ok("addcontactinfo", "", id + ";CLASS=C"), id);
  // The closing class is kept apart from the fields, so it can say "C" while ItmClass still says
  // "L".
  EXPECT_EQ(Contact(id).Class, "C");
  EXPECT_EQ(Contact(id).Fields.Get("ItmClass"), "L");
  EXPECT_EQ(Ok("deletecontactlocations", id), "1");
  EXPECT_TRUE(Contact(id).Locations.empty());
  EXPECT_EQ(Ok("deletecontact", id + ";CLASS=C"), "1");
  EXPECT_EQ(Ok("deletecontact", id + ";CLASS=C"), "1");
  EXPECT_TRUE(Group().Contacts.empty());
}

TEST_F(ItemCommands, WritesToUnknownIdsAreRefused) {
  // One event and one contact exist, so the refused commands can be checked for side effects and
  // their ids can be used as ids of the wrong kind.
  const std::string event = Ok("addeventinfo", "EvnTitle=x&");
  const std::string contact = Ok("addcontactinfo", "ItmClass=C&");
  struct Case {
    const char* Cmd;
    std::string P2, P3, P4;
  };
  // Some ids do not exist and some belong to the other kind of item. The deletes of whole items
  // are left out, because they answer "1" for an unknown id.
  const Case cases[] = {
      {"addeventinfo", "EvnTitle=y&", "E999", ""},
      {"addeventinfo", "", "E999;CLASS=E", ""},
      {"addeventinfo", "EvnClass=O&", "", "R999"},  // an unknown recurrence
      {"addcontactinfo", "ItmClass=C&", "C999", ""},
      {"addcontactinfo", "ItmClass=C&", event, ""},  // an event is no contact
      {"seteventnotetext", "E999", "text", ""},
      {"deleteeventreminders", "E999", "", ""},
      {"addeventreminder", contact, "RmnActionType=P&", ""},
      {"deleteeventcontacts", "E999", "", ""},
      {"addeventcontact", "E999", "CntRole=G&", ""},
      {"addeventrecurrence", "E999", "RcrDayRepetition=1&", ""},
      {"addeventexception", "R999", "ExpDate=1&", ""},
      {"deleteeventrecurrence", "E999", "", ""},
      {"deletecontactlocations", event, "", ""},
      {"addcontactlocation", "C999", "LctType=H&", ""},
      {"addcontactlocationphone", "L999", "PhnType=A&", ""},
      {"setcontactcertificate", "C999", "pem", ""},
      {"deleteattachments", "X999", "", ""},
      {"addattachment", "X999", "AttName=a&", "data"},
      {"geteventinfo", "E999", "", ""},
      {"geteventexception", "R999", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Cmd) + " " + c.P2 + " " + c.P3);
    GWAnswer a = Call(c.Cmd, c.P2, c.P3, c.P4);
    EXPECT_TRUE(a.Error) << a.Text();
  }
  // Still one event: the attempt tied to the unknown recurrence R999 must be refused before an
  // event is stored.
  EXPECT_EQ(Group().Events.size(), 1u);
  EXPECT_EQ(Event(event).EditCounter, 1);
  EXPECT_EQ(Contact(contact).EditCounter, 1);
  // Without a group session every item command is refused, deletes too.
  for (const char* cmd : {"addeventinfo", "deleteevent", "deletecontact", "geteventinfo"})
    EXPECT_TRUE(Call(cmd, event, "", "", "nosession").Error) << cmd;
}

}  // namespace
}  // namespace qz::gwserver
