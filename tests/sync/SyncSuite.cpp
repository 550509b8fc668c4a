#include "sync/SyncSuite.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "base/DebugUnit.h"
#include "base/GlobalLockUnit.h"
#include "platform/com/ComRuntime.h"
#include "platform/forms/Messages.h"
#include "platform/outlook/OutlookApplication.h"
#include "platform/outlook/OutlookEvents.h"
#include "platform/outlook/OutlookJson.h"
#include "platform/outlook/OutlookModel.h"
#include "platform/outlook/OutlookObjects.h"
#include "platform/outlook/SafeItems.h"
#include "sync/BeepUnit.h"
#include "sync/FolderMapUnit.h"
#include "sync/ItemsListUnit.h"
#include "sync/SyncControlUnit.h"
#include "sync/SyncHooksUnit.h"
#include "testsupport/GWAdmin.h"
#include "testsupport/GWListCommands.h"
#include "QZTestPaths.h"

// POSIX leaves this declaration to the program. StartHost walks the list to build the child's
// environment.
extern char** environ;

namespace qz::test {

namespace ol = platform::outlook;
using gwserver::GWContact;
using gwserver::GWEvent;
using gwserver::GWFields;
using gwserver::GWGroup;

namespace {

// Called with one of three sub-commands: compare in ExpectInStep, snapshot in Snapshot and diff in
// SnapshotDiff. The path is fixed at build time from the source folder, so the tests need the
// source tree in place.
const char* const kCompareScript = QZ_SOURCE_DIR "/tests/sync/sync_compare.py";

GWFields Fields(std::initializer_list<std::pair<const char*, std::string>> pairs) {
  GWFields f;
  for (const auto& [name, value] : pairs) f.Set(name, value);
  return f;
}

// Julian day numbers of the suite's days.
constexpr int kMar02 = 2461102;  // 2026-03-02, a Monday

// Server dates are passed as text of a day number, so offsets are added before the conversion:
// Num(kMar02 + 1) is "2461103", Tuesday 2026-03-03.
std::string Num(int n) { return std::to_string(n); }

// The server folder of a kind's item: its own folder or a sub-folder of it.
std::string EventFolder(const std::string& sub) { return sub.empty() ? "Events" : "Events\\" + sub; }

// Server ids of the items the suite makes as another client.
std::string NewServerID() {
  // The counter lives as long as the process and is not reset between tests, so ids go on rising
  // (srv1, srv2, ...). Tests must use the id returned to them and not expect a certain number.
  static int next = 0;
  return "srv" + std::to_string(++next);
}

// The folder of a new server item is listed as the server lists folders.
void EnsureServerFolder(GWGroup& g, const std::string& path, const std::string& cls) {
  // A path without a backslash gets no entry here, so "Events" returns at once while
  // "Events\Projects" goes on to the search.
  if (path.find('\\') == std::string::npos) return;  // a kind's own folder
  // Several items may be made in the same sub-folder; the search keeps its path from being listed
  // twice.
  for (const auto& f : g.Folders)
    if (f.Path == path) return;
  // Just the full path is added. For "Events\Projects\Q1" no entry is made here for
  // "Events\Projects"; a test that needs the parent listed has to put an item there too.
  g.Folders.push_back(gwserver::GWFolder{path, cls});
}

// Makes the event directly in the group's store, without a client command. The reference returned
// points into g.Events, so it is to be used inside the Group callback that supplied g. The class
// is kept twice, in the EvnClass field and in e.Class, and both are set here.
GWEvent& NewEvent(GWGroup& g, const std::string& title, const std::string& cls, const std::string& folder,
                  std::initializer_list<std::pair<const char*, std::string>> more) {
  const std::string id = NewServerID();
  GWEvent& e = g.Events[id];
  e.ID = id;
  e.Fields = Fields({{"EvnTitle", title}, {"EvnClass", cls}, {"EvnFolder", folder}});
  for (const auto& [name, value] : more) e.Fields.Set(name, value);
  e.Class = cls;
  // Class "O" is a changed occurrence of a series. It shares the folder of its series, which was
  // listed when the series itself was made.
  if (cls != "O") EnsureServerFolder(g, folder, cls);
  return e;
}

// The counterpart of NewEvent for contacts and distribution lists, with the same limit on how long
// the reference may be used. There is no title parameter, because a contact and a list keep their
// title in different fields; the caller passes those in more.
GWContact& NewContact(GWGroup& g, const std::string& cls, const std::string& folder,
                      std::initializer_list<std::pair<const char*, std::string>> more) {
  const std::string id = NewServerID();
  GWContact& c = g.Contacts[id];
  c.ID = id;
  c.Fields = Fields({{"ItmClass", cls}, {"ItmFolder", folder}});
  for (const auto& [name, value] : more) c.Fields.Set(name, value);
  c.Class = cls;
  // The folder class is "C" even when cls is "L", since distribution lists lie in contact folders.
  EnsureServerFolder(g, folder, "C");
  return c;
}

// Used for the addresses of a contact and also for the members of a distribution list, which the
// server keeps as locations. The caller builds the id from the owner's id, for example "L1-srv7",
// so that locations of different contacts do not share one.
void AddLocation(GWContact& c, const std::string& id, GWFields fields) {
  gwserver::GWLocation l;
  l.ID = id;
  l.Fields = std::move(fields);
  c.Locations.push_back(std::move(l));
}

// The search resumes behind the inserted text, so a replacement that contains the searched text is
// not replaced again. Doubling the backslash in a\b finds it at 1, writes two and goes on at 3.
// The text searched for must not be empty, as an empty one is found at every position.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) text.replace(at, from.size(), to);
  return text;
}

// A JSON string's content (the suite's titles are plain ASCII).
std::string J(const std::string& text) { return Replace(Replace(text, "\\", "\\\\"), "\"", "\\\""); }

const char* const kCertPem = "-----BEGIN CERTIFICATE-----\r\nMIIAATA=\r\n-----END CERTIFICATE-----\r\n";

// Each row gives a name, the Outlook folder type and four functions in this order: add in Outlook,
// change in Outlook, add on the server, change on the server. The order of the rows matters:
// MakeAccount and MakeChanges alternate between the sides by position, so a row inserted in the
// middle swaps the sides of those after it. The names also serve as test parameter names, which
// GoogleTest limits to letters, digits and underscores.
std::vector<TSuiteKind> MakeKinds() {
  std::vector<TSuiteKind> kinds;

  // ---- event: texts, status, sensitivity, priority, colour, reminder, attachment ----
  kinds.push_back(
      {"event", kCalendar,
       [](SyncSuite& s, const Variant& folder, const std::string& title) {
         // Only the title goes through J; the rest is literal JSON in raw strings. The reminder 90
         // minutes before 09:30 falls at 08:00, and OutlookChange later moves it to 09:00 with 30
         // minutes.
         return s.AddJson(folder, R"({"Class":26,"Properties":{"Subject":")" + J(title) +
                                      R"(","Body":"Bring A&B=C","Categories":"Food","Location":"Café","BusyStatus":3,
               "Sensitivity":2,"Importance":2,"Start":{"date":"2026-03-02T09:30:00"},"End":{"date":"2026-03-02T10:45:00"},
               "ReminderSet":true,"ReminderMinutesBeforeStart":90,"0x80210003":6699},
               "Attachments":[{"Type":1,"FileName":"agenda.txt","DisplayName":"agenda.txt","Data":"QWdlbmRh"}]})");
       },
       [](SyncSuite&, Variant& item, const std::string& title) {
         item.Put("Subject", Variant(title));
         item.Put("Location", Variant("Room 4"));
         item.Put("ReminderMinutesBeforeStart", Variant(30));
         item.Call("Save");
       },
       [](SyncSuite& s, const std::string& title, const std::string& folder) {
         // Times are minutes after midnight: 570 is 09:30 and 600 is 10:00, on Tuesday 2026-03-03.
         // The whole item is built in one Group call, so its reminder and attachment are in place
         // by the time the callback returns.
         return s.Group([&](GWGroup& g) {
           GWEvent& e = NewEvent(g, title, "E", EventFolder(folder),
                                 {{"EvnNote", "Line 1\r\nLine 2"},
                                  {"EvnType", "Business"},
                                  {"EvnLocation", "Hall 3"},
                                  {"EvnStatus", "O"},
                                  {"EvnColor", "A"},
                                  {"EvnShareType", "P"},
                                  {"EvnPriority", "2"},
                                  {"EvnStartDate", Num(kMar02 + 1)},
                                  {"EvnStartTime", "570"},
                                  {"EvnEndDate", Num(kMar02 + 1)},
                                  {"EvnEndTime", "600"}});
           e.Reminders = {Fields({{"RmnDaysBefore", "0"}, {"RmnHoursBefore", "0"}, {"RmnMinutesBefore", "15"},
                                  {"RmnActionType", "P"}})};
           gwserver::GWAttachment a;
           a.Fields = Fields({{"AttName", "minutes~1a2b.txt"}, {"AttDesc", "minutes.txt"}, {"AttType", "F"}});
           a.Data = "Minutes";
           e.Attachments.push_back(a);
           return e.ID;
         });
       },
       [](SyncSuite& s, const std::string& id, const std::string& title) {
         // What the callback returns becomes the result of Group, so the comma expression ends in
         // 0 instead of handing on what Set returns. at(0) throws if the event has no reminder. In
         // the fault suites the event was made in Outlook, so the earlier run must have brought
         // its reminder to the server.
         s.Group([&](GWGroup& g) { return g.Events.at(id).Reminders.at(0).Set("RmnMinutesBefore", "45"), 0; });
         gwserver::GWOtherClient other(s.Server(), "G1");
         // The title goes through the other client after the direct change in the store, so by the
         // time that client's change is made the new reminder is already there. The other kinds
         // that alter sub-records or note text keep the same order.
         ASSERT_TRUE(other.Change(id, {{"EvnTitle", title}, {"EvnLocation", "Hall 5"}}));
       }});

  // ---- recurring event: a weekly rule with a deleted and a changed occurrence ----
  kinds.push_back(
      {"recurring", kCalendar,
       [](SyncSuite& s, const Variant& folder, const std::string& title) {
         // Type 1 is Outlook's weekly rule and mask 10 is Monday (2) plus Wednesday (8). With an
         // interval of two weeks the series falls on 2, 4, 16, 18 and 30 March and so on, ten in
         // all. The exceptions remove the 4th and move the 16th from 09:00 to 11:00, which leaves
         // the 18th untouched for OutlookChange.
         return s.AddJson(folder, R"({"Class":26,"Properties":{"Subject":")" + J(title) +
                                      R"(","Start":{"date":"2026-03-02T09:00:00"},"End":{"date":"2026-03-02T09:15:00"}},
             "Recurrence":{"RecurrenceType":1,"Interval":2,"DayOfWeekMask":10,"PatternStartDate":"2026-03-02",
                           "End":"count","Occurrences":10},
             "Exceptions":[{"OriginalDate":"2026-03-04T09:00:00","Deleted":true},
                           {"OriginalDate":"2026-03-16T09:00:00","Properties":{"Subject":")" +
                                      J(title) + R"( moved",
                            "Start":{"date":"2026-03-16T11:00:00"},"End":{"date":"2026-03-16T11:30:00"}}}]})");
       },
       [](SyncSuite&, Variant& item, const std::string& title) {
         item.Put("Subject", Variant(title));
         // One more occurrence removed from the series: the Wednesday of a
         // series made in Outlook, the Tuesday of one made on the server.
         Variant pattern = item.Call("GetRecurrencePattern");
         // A series made in Outlook has an occurrence on Wednesday the 18th, so the first pass
         // deletes that and stops. In one made on the server, with Tuesdays from the 3rd,
         // GetOccurrence throws for the 18th and the second pass deletes the 24th.
         for (int day : {18, 24}) {
           try {
             pattern
                 .Call("GetOccurrence",
                       {Variant::Date(platform::EncodeDate(2026, 3, static_cast<uint16_t>(day)) +
                                      platform::EncodeTime(9, 0, 0, 0))})
                 .Call("Delete");
             // Stops after the first hit, so a single occurrence is removed. If neither day
             // belongs to the series, both exceptions are swallowed and the title is the only
             // change.
             break;
           } catch (const std::exception&) {
           }
         }
         item.Call("Save");
       },
       [](SyncSuite& s, const std::string& title, const std::string& folder) {
         return s.Group([&](GWGroup& g) {
           GWEvent& e = NewEvent(g, title, "E", EventFolder(folder),
                                 {{"EvnStartDate", Num(kMar02 + 1)},
                                  {"EvnStartTime", "540"},
                                  {"EvnEndDate", Num(kMar02 + 1)},
                                  {"EvnEndTime", "600"}});
           // The rule's id is derived from the event's, for example "rcr-srv5". The link runs both
           // ways, through EventID in the rule and RecurrenceID in the event, and both ends have
           // to be set.
           const std::string rid = "rcr-" + e.ID;
           gwserver::GWRecurrence& r = g.Recurrences[rid];
           r.ID = rid;
           r.EventID = e.ID;
           // Day number 4 with a repetition of one week gives the Tuesdays that match the start on
           // 3 March: 3, 10, 17, 24 March and on, ten in all.
           r.Fields = Fields({{"RcrDayRepetition", "0"}, {"RcrDayOfWeekNumber", "4"}, {"RcrWeekRepetition", "1"},
                              {"RcrWeekOfMonthNumber", "0"}, {"RcrMonthRepetition", "0"}, {"RcrMonthOfYearNumber", "0"},
                              {"RcrYearRepetition", "0"}, {"RcrCount", "10"}});
           e.RecurrenceID = rid;
           // Makes a second entry in g.Events while e is still used below, so the table must keep
           // references valid when an entry is added, as the standard maps do. The new event runs
           // from 14:00 (840) to 15:30 (930) on 17 March.
           GWEvent& o = NewEvent(g, title + " moved", "O", EventFolder(folder),
                                 {{"EvnNote", "later"},
                                  {"EvnStartDate", Num(kMar02 + 15)},
                                  {"EvnStartTime", "840"},
                                  {"EvnEndDate", Num(kMar02 + 15)},
                                  {"EvnEndTime", "930"}});
           o.ExceptionOf = rid;
           // Clears just the Class member that NewEvent filled. The field EvnClass stays "O", and
           // that is what ExpectInStep and ServerItem test to leave occurrences out.
           o.Class = "";
           // An exception without an event id removes the occurrence, here 10 March. One with an
           // id replaces it, here 17 March by the event o.
           r.Exceptions = {Fields({{"ExpDate", Num(kMar02 + 8)}, {"ExpEvnID", ""}}),
                           Fields({{"ExpDate", Num(kMar02 + 15)}, {"ExpEvnID", o.ID}})};
           return e.ID;
         });
       },
       [](SyncSuite& s, const std::string& id, const std::string& title) {
         s.Group([&](GWGroup& g) {
           // kMar02 + 22 is Tuesday 24 March, an occurrence of the series that ServerAdd makes;
           // the series made in Outlook has none on that day. at throws when the event has no
           // recurrence record.
           g.Recurrences.at(g.Events.at(id).RecurrenceID)
               .Exceptions.push_back(Fields({{"ExpDate", Num(kMar02 + 22)}, {"ExpEvnID", ""}}));
           return 0;
         });
         gwserver::GWOtherClient other(s.Server(), "G1");
         ASSERT_TRUE(other.Change(id, {{"EvnTitle", title}}));
       }});

  // ---- meeting: attendees with roles and answers ----
  kinds.push_back(
      {"meeting", kCalendar,
       [](SyncSuite& s, const Variant& folder, const std::string& title) {
         return s.AddJson(folder, R"({"Class":26,"Properties":{"Subject":")" + J(title) +
                                      R"(","MeetingStatus":1,"Start":{"date":"2026-03-03T15:00:00"},
             "End":{"date":"2026-03-03T16:00:00"}},
             "Recipients":[{"Name":"Org","Address":"org@x.org","Type":0,"MeetingResponseStatus":1},
                           {"Name":"Req","Address":"req@x.org","Type":1,"MeetingResponseStatus":3},
                           {"Name":"Opt","Address":"opt@x.org","Type":2,"MeetingResponseStatus":2},
                           {"Name":"Room","Address":"room@x.org","Type":3,"MeetingResponseStatus":4}]})");
       },
       [](SyncSuite&, Variant& item, const std::string& title) {
         item.Put("Subject", Variant(title));
         // Outlook collections count from 1, so of Org, Req, Opt and Room this removes Opt.
         item.Get("Recipients").Call("Remove", {Variant(3)});
         item.Call("Save");
       },
       [](SyncSuite& s, const std::string& title, const std::string& folder) {
         return s.Group([&](GWGroup& g) {
           GWEvent& e = NewEvent(g, title, "E", EventFolder(folder),
                                 {{"EvnOrganizer", "Org <org@x.org>"},
                                  {"EvnStartDate", Num(kMar02 + 2)},
                                  {"EvnStartTime", "900"},
                                  {"EvnEndDate", Num(kMar02 + 2)},
                                  {"EvnEndTime", "960"}});
           // The addresses come in two forms, with a display name and bare, so a run meets both.
           e.Attendees = {Fields({{"CntEmail", "Ann Lee <ann@x.org>"}, {"CntRole", "Q"}, {"CntStatus", "A"}}),
                          Fields({{"CntEmail", "bob@x.org"}, {"CntRole", "T"}, {"CntStatus", "T"}}),
                          Fields({{"CntEmail", "room@x.org"}, {"CntRole", "S"}, {"CntStatus", "D"}})};
           return e.ID;
         });
       },
       [](SyncSuite& s, const std::string& id, const std::string& title) {
         // In a meeting made by ServerAdd, index 1 is bob, whose answer goes from T to A. The call
         // throws if the meeting has fewer than two attendees, so one made in Outlook must have
         // reached the server with its recipients.
         s.Group([&](GWGroup& g) { return g.Events.at(id).Attendees.at(1).Set("CntStatus", "A"), 0; });
         gwserver::GWOtherClient other(s.Server(), "G1");
         ASSERT_TRUE(other.Change(id, {{"EvnTitle", title}}));
       }});

  // ---- task: dates, status, completion, owner, reminder ----
  kinds.push_back(
      {"task", kTasks,
       [](SyncSuite& s, const Variant& folder, const std::string& title) {
         // The reminder at 08:47 on 9 March lies 15 hours 13 minutes before the start of the due
         // day, not a whole number of hours or days, so a conversion that rounds would move it.
         return s.AddJson(folder, R"({"Class":48,"Properties":{"Subject":")" + J(title) +
                                      R"(","Body":"Q1","Status":1,"PercentComplete":40,"Importance":0,
             "Sensitivity":1,"DueDate":{"date":"2026-03-10"},"StartDate":{"date":"2026-03-05"},
             "ReminderSet":true,"ReminderTime":{"date":"2026-03-09T08:47:00"},"Owner":"Jane"}})");
       },
       [](SyncSuite&, Variant& item, const std::string& title) {
         item.Put("Subject", Variant(title));
         item.Put("PercentComplete", Variant(80));
         item.Call("Save");
       },
       [](SyncSuite& s, const std::string& title, const std::string& folder) {
         return s.Group([&](GWGroup& g) {
           // The dates are the same as those of the Outlook task: kMar02 + 3 is 5 March and kMar02
           // + 8 is 10 March. No times are given.
           GWEvent& t = NewEvent(g, title, "T", folder.empty() ? "Tasks" : "Tasks\\" + folder,
                                 {{"EvnNote", "Receipts"},
                                  {"EvnType", "Office"},
                                  {"EvnStatus", "N"},
                                  {"EvnPriority", "0"},
                                  {"EvnComplete", "40"},
                                  {"EvnShareType", "P"},
                                  {"EvnStartDate", Num(kMar02 + 3)},
                                  {"EvnEndDate", Num(kMar02 + 8)}});
           t.Reminders = {Fields({{"RmnMinutesBefore", "13"}, {"RmnActionType", "P"}})};
           t.Attendees = {Fields({{"CntEmail", "Jane"}, {"CntRole", "G"}})};
           return t.ID;
         });
       },
       [](SyncSuite& s, const std::string& id, const std::string& title) {
         gwserver::GWOtherClient other(s.Server(), "G1");
         ASSERT_TRUE(other.Change(id, {{"EvnTitle", title}, {"EvnComplete", "100"}, {"EvnStatus", "D"}}));
       }});

  // ---- note: text and colour ----
  kinds.push_back(
      {"note", kNotes,
       [](SyncSuite& s, const Variant& folder, const std::string& title) {
         // A note has no title of its own in Outlook: Subject is the first line of the body. The
         // title therefore goes first, and the \r\n after it is a JSON escape, since a raw string
         // leaves it as it stands.
         return s.AddJson(folder, R"({"Class":44,"Properties":{"Body":")" + J(title) +
                                      R"(\r\nand bread","Color":2,"Categories":"Home"}})");
       },
       [](SyncSuite&, Variant& item, const std::string& title) {
         // The body is replaced as a whole, because Subject of a note cannot be written. The new
         // first line becomes the title that FindItem and OutlookTitles see.
         item.Put("Body", Variant(title + "\r\nand butter"));
         item.Call("Save");
       },
       [](SyncSuite& s, const std::string& title, const std::string& folder) {
         return s.Group([&](GWGroup& g) {
           GWEvent& n = NewEvent(g, title, "N", folder.empty() ? "Notes" : "Notes\\" + folder,
                                 {{"EvnColor", "3"}, {"EvnType", "Home"}});
           // On the server the title and the text are separate, so the title is stored both in
           // EvnTitle and as the first line of the text, to agree with what Outlook derives from
           // the body.
           n.NoteText = title + "\r\nsecond line";
           return n.ID;
         });
       },
       [](SyncSuite& s, const std::string& id, const std::string& title) {
         // Text and title must change together. With the text alone changed, EvnTitle would still
         // hold the old first line.
         s.Group([&](GWGroup& g) { return g.Events.at(id).NoteText = title + "\r\nthird line", 0; });
         gwserver::GWOtherClient other(s.Server(), "G1");
         ASSERT_TRUE(other.Change(id, {{"EvnTitle", title}}));
       }});

  // ---- journal entry ----
  kinds.push_back(
      {"journal", kJournal,
       [](SyncSuite& s, const Variant& folder, const std::string& title) {
         return s.AddJson(folder, R"({"Class":42,"Properties":{"Subject":")" + J(title) +
                                      R"(","Categories":"Work","Body":"Notes","Type":"Phone call",
             "Companies":"X","Start":{"date":"2026-03-02T14:00:00"},"End":{"date":"2026-03-02T14:20:00"}}})");
       },
       [](SyncSuite&, Variant& item, const std::string& title) {
         item.Put("Subject", Variant(title));
         item.Put("Body", Variant("Called back"));
         item.Call("Save");
       },
       [](SyncSuite& s, const std::string& title, const std::string& folder) {
         return s.Group([&](GWGroup& g) {
           // The lambda returns the id as a copy, so nothing that refers into the group outlives
           // the Group call.
           return NewEvent(g, title, "J", folder.empty() ? "Journal" : "Journal\\" + folder,
                           {{"EvnType", "Phone call"},
                            {"EvnNote", "Supplier"},
                            {"EvnStartDate", Num(kMar02 + 2)},
                            {"EvnStartTime", "540"},
                            {"EvnEndDate", Num(kMar02 + 2)},
                            {"EvnEndTime", "570"}})
               .ID;
         });
       },
       [](SyncSuite& s, const std::string& id, const std::string& title) {
         gwserver::GWOtherClient other(s.Server(), "G1");
         ASSERT_TRUE(other.Change(id, {{"EvnTitle", title}, {"EvnNote", "Supplier called back"}}));
       }});

  // ---- contact: names, dates, three addresses, e-mails, phones, certificate ----
  kinds.push_back(
      {"contact", kContacts,
       [](SyncSuite& s, const Variant& folder, const std::string& title) {
         // The suite's title of a contact is the last name, and FileAs is built from it as "title,
         // Jane". It appears twice in the JSON, and each place needs its own J(title).
         return s.AddJson(folder, R"({"Class":40,"Properties":{
  "FileAs":")" + J(title) + R"(, Jane","FirstName":"Jane","LastName":")" +
                                      J(title) + R"(","MiddleName":"Q","CompanyName":"ACME","Department":"R&D",
  "JobTitle":"Boss","Gender":1,"Anniversary":{"date":"2010-06-05"},"Body":"Met at the fair","Categories":"Work",
  "WebPage":"http://jane.example/","BusinessHomePage":"http://acme.example/",
  "Email1Address":"jane@x.org","Email2Address":"j2@x.org",
  "HomeAddressStreet":"Home St 1","HomeAddressCity":"Berlin","HomeAddressPostalCode":"10115","HomeAddressCountry":"DE",
  "BusinessAddressStreet":"Work Rd 2","BusinessAddressCity":"Hamburg","OtherAddressCity":"Köln",
  "SelectedMailingAddress":2,
  "HomeTelephoneNumber":"1","BusinessTelephoneNumber":"4","HomeFaxNumber":"6","BusinessFaxNumber":"7",
  "MobileTelephoneNumber":"+49 170 12","PagerNumber":"15",
  "UserCertificate":"0100080001000000030009003003020105200008000300000000"}})");
       },
       [](SyncSuite&, Variant& item, const std::string& title) {
         item.Put("LastName", Variant(title));
         // FileAs is written along with the last name: the suite finds contacts by LastName,
         // whereas SyncScenarioTest names them by FileAs.
         item.Put("FileAs", Variant(title + ", Jane"));
         item.Put("BusinessAddressCity", Variant("Bremen"));
         item.Put("MobileTelephoneNumber", Variant("+49 170 99"));
         item.Call("Save");
       },
       [](SyncSuite& s, const std::string& title, const std::string& folder) {
         return s.Group([&](GWGroup& g) {
           GWContact& c = NewContact(g, "C", folder.empty() ? "Contacts" : "Contacts\\" + folder,
                                     {{"ItmShareType", "P"},
                                      {"ItmDescription", "Note"},
                                      {"ItmCategory", "Customers"},
                                      {"ItmBDate", "2444240"},
                                      {"ItmCompany", "ACME"},
                                      {"ItmClassifyAs", title + ", Ann"},
                                      {"ItmFirstName", "Ann"},
                                      {"ItmSurname", title},
                                      {"ItmJobTitle", "Head"},
                                      {"ItmNickName", "Annie"}});
           AddLocation(c, "L1-" + c.ID,
                       Fields({{"LctType", "H"}, {"LctEmail1", "Ann <ann@home.org>"}, {"LctCity", "Munich"},
                               {"LctCountry", "DE"}, {"LctZIP", "80331"}, {"LctStreet", "Square 1"},
                               {"LctSelected", "0"}}));
           // LctSelected is "1" on this location of type B and "0" on the other, so exactly one
           // address is the selected one. In the Outlook contact the business address is selected
           // too, by the value 2.
           AddLocation(c, "L2-" + c.ID,
                       Fields({{"LctType", "B"}, {"LctWebPage", "http://work.org/"}, {"LctEmail2", "ann@work.org"},
                               {"LctCity", "Berlin"}, {"LctStreet", "Avenue 5"}, {"LctSelected", "1"}}));
           c.Locations[0].Phones = {Fields({{"PhnType", "H"}, {"PhnNumber", "030 1"}}),
                                    Fields({{"PhnType", "M"}, {"PhnNumber", "0170 2"}})};
           c.Locations[1].Phones = {Fields({{"PhnType", "B"}, {"PhnNumber", "030 3"}})};
           c.Certificate = kCertPem;
           return c.ID;
         });
       },
       [](SyncSuite& s, const std::string& id, const std::string& title) {
         // In a contact made by ServerAdd this is the mobile number of the first location, 0170 2
         // becoming 0170 9. Both at calls throw when the entry is missing, so a contact made in
         // Outlook must have arrived with a location that has two phones.
         s.Group([&](GWGroup& g) { return g.Contacts.at(id).Locations.at(0).Phones.at(1).Set("PhnNumber", "0170 9"), 0; });
         gwserver::GWOtherClient other(s.Server(), "G1");
         ASSERT_TRUE(other.Change(id, {{"ItmSurname", title}, {"ItmClassifyAs", title + ", Ann"}}));
       }});

  // ---- distribution list with members ----
  kinds.push_back(
      {"list", kContacts,
       [](SyncSuite& s, const Variant& folder, const std::string& title) {
         return s.AddJson(folder, R"({"Class":69,"Properties":{"Subject":")" + J(title) +
                                      R"(","Body":"All of us","Categories":"Work"},
             "Members":[{"Name":"Ann","Address":"ann@x.org"},{"Name":"Bob","Address":"Bob Smith <bob@x.org>"},
                        {"Name":"Cy","Address":"cy@x.org"}]})");
       },
       [](SyncSuite&, Variant& item, const std::string& title) {
         item.Put("DLName", Variant(title));
         // RemoveMember takes a recipient object, not an index, so the member is fetched first.
         // Index 2 counts from 1 and is Bob in the list made in Outlook; the list made on the
         // server has two members, so it is valid there as well.
         item.Call("RemoveMember", {item.Call("GetMember", {Variant(2)})});
         item.Call("Save");
       },
       [](SyncSuite& s, const std::string& title, const std::string& folder) {
         return s.Group([&](GWGroup& g) {
           GWContact& l = NewContact(g, "L", folder.empty() ? "Contacts" : "Contacts\\" + folder,
                                     {{"ItmShareType", "U"},
                                      {"ItmDescription", "Everyone"},
                                      {"ItmCategory", "Team"},
                                      {"ItmTitle", title},
                                      {"ItmClassifyAs", title}});
           // The two members keep the display name in different places: the first within the
           // e-mail text with an empty description, the second in the description beside a bare
           // address.
           AddLocation(l, "M1-" + l.ID,
                       Fields({{"LctType", "O"}, {"LctEmail1", "Ann Lee <ann@x.org>"}, {"LctDescription", ""}}));
           AddLocation(l, "M2-" + l.ID,
                       Fields({{"LctType", "L"}, {"LctEmail1", "bob@x.org"}, {"LctDescription", "Bob Baker"}}));
           return l.ID;
         });
       },
       [](SyncSuite& s, const std::string& id, const std::string& title) {
         s.Group([&](GWGroup& g) {
           AddLocation(g.Contacts.at(id), "M3-" + id,
                       Fields({{"LctType", "L"}, {"LctEmail1", "carl@x.org"}, {"LctDescription", "Carl"}}));
           return 0;
         });
         gwserver::GWOtherClient other(s.Server(), "G1");
         ASSERT_TRUE(other.Change(id, {{"ItmTitle", title}, {"ItmClassifyAs", title}}));
       }});
  return kinds;
}

// rfind with position 0 tests for the prefix alone and does not search further. Run treats a
// command outside this group, and not sent by a bare login and logout, as a change made by the
// run.
bool IsRead(const std::string& command) { return command.rfind("get", 0) == 0 || command == "noop"; }

}  // namespace

// The table is built on first use and shared by the tests of the process. Its functions capture
// nothing and get the suite passed in, so no state of one test reaches the next through them.
const std::vector<TSuiteKind>& SuiteKinds() {
  static const std::vector<TSuiteKind> kinds = MakeKinds();
  return kinds;
}

const TSuiteKind& SuiteKind(const std::string& name) {
  for (const TSuiteKind& k : SuiteKinds())
    if (name == k.Name) return k;
  // A misspelt kind name in a test ends in an exception, not in a reference to some other row. The
  // references returned stay valid for the life of the process.
  throw std::runtime_error("no kind " + name);
}

// ---- set-up ---------------------------------------------------------------------------------
void SyncSuite::SetUp() {
  SettingsFixture::SetUp();
  InitGlobalLocks(true);
  FClock = std::make_unique<FakeClock>(SystemTime(2026, 3, 2, 9, 0), 5000000);
  // An offset of zero makes local time equal UTC in this process. StartHost sets TZ to match, and
  // AccountJsonPath writes a time difference of 0.0.
  FZone = std::make_unique<FixedTimeZone>(0);
  BEEPReadTimeoutMs = 10000;  // a bound for a broken test only
  ol::RegisterOutlookClasses();
  ol::RegisterSafeItemClasses();
  ol::Model::Instance().CreateProfile("en");  // store files under QZ_ROOT/Outlook
  InstallSyncHooks();
  ol::SetOutlookOwnerThread();
  platform::CoInitializeEx(nullptr, platform::COINIT_APARTMENTTHREADED);  // Outlook's thread

  FServer = std::make_unique<gwserver::GWServer>();
  FServer->WithStore([](gwserver::GWStore& s) {
    s.AddUser("a@x.org", "pw");
    s.AddGroup("G1", "a@x.org");
    return 0;
  });
  // The server has to be started before the configuration is written, because the Server line
  // contains the port it listens on.
  ASSERT_TRUE(FServer->Start());
  // FMultithread and FStoreFile are read here once, so a derived test must set them in its
  // constructor or before it calls this SetUp. An empty FStoreFile leaves the PSTFile line out
  // altogether.
  WriteCfg(std::string("[Global]\r\nMultithread=") + (FMultithread ? "1" : "0") +
           "\r\nAccountList=a@x.org;\r\n[a@x.org]\r\nEmail=a@x.org\r\nServer=127.0.0.1:" +
           std::to_string(FServer->Port()) + "\r\nAutoStart=1\r\nDoJournal=1\r\n" +
           (FStoreFile.empty() ? "" : "PSTFile=" + FStoreFile + "\r\n"));
  LoadAddin();
  ASSERT_TRUE(FAccount && FAccount->Fresh);

  // What a run that changes nothing may send beyond reads: a bare login and logout.
  ASSERT_NO_FATAL_FAILURE(BareLoginCommands(FQuietCommands));
}

// The received commands are cleared before the login so that Sent gets just those of this login
// and logout, and again afterwards so that they are not counted with a later run. Sent is added
// to, not emptied. The ASSERT leaves this function alone, which is why callers wrap the call in
// ASSERT_NO_FATAL_FAILURE.
void SyncSuite::BareLoginCommands(std::set<std::string>& Sent) {
  FServer->ClearReceived();
  ASSERT_TRUE(FAccount->Login(false));
  FAccount->Logout();
  for (const auto& r : FServer->Commands()) Sent.insert(r.Command);
  FServer->ClearReceived();
}

void SyncSuite::QuietRunCommands(std::set<std::string>& Allowed) {
  // Stricter than IsRead: a read of a single item, such as getcontactcertificate, is not in this
  // set unless the bare login sends it. ExpectQuietRun thus also fails when a run fetches an
  // unchanged item again.
  Allowed = {"geteventlist", "getcontactlist", "getfolderlist", "noop"};
  BareLoginCommands(Allowed);
}

void SyncSuite::TearDown() {
  // A test may end with the add-in unloaded, and UnloadAddin has then done these steps already.
  // With the add-in loaded, the run is stopped first, before the settings and the lists it works
  // on go.
  if (FLoaded) {
    StopSynchronization();
    ResetSettings();
    SaveAndLogoff();
    HostOutlook = Variant();
  }
  platform::CoUninitialize();
  // The hooks are process-wide, so they go back to their defaults here; otherwise the next test in
  // the process would start with those installed by this one.
  FolderMapHooks() = TFolderMapHooks{};
  SessionControlHooks() = TSessionControlHooks{};
  ol::ClearOutlookOwnerThread();
  ol::ForgetOutlookEvents();
  ol::Model::Instance().Reset();
  // FServer is null when SetUp failed before it was made, since TearDown runs after a failed SetUp
  // as well.
  if (FServer) FServer->Stop();
  BEEPReadTimeoutMs = BEEPReadTimeoutDefault;
  FZone.reset();
  FClock.reset();
  InitGlobalLocks(false);
  // The log lies under FRoot, so it is printed before the base fixture is torn down.
  if (HasFailure()) std::cerr << "---- add-in log ----\n" << Log();
  SettingsFixture::TearDown();
}

// The order follows the dependencies: the logon needs the Outlook object, and the account pointer
// exists only once the settings are loaded. A failed ASSERT returns before FLoaded is set, so
// TearDown then skips the unloading steps.
void SyncSuite::LoadAddin() {
  HostOutlook = platform::CreateOleObject("Outlook.Application");
  ASSERT_TRUE(AddinLogon(HostOutlook));
  ASSERT_TRUE(LoadSettings());
  ASSERT_EQ(1, UserSettings->Count());
  FAccount = SettingsFixture::Account(0);
  // The configuration written by SetUp contains no password, so it is put into the account by hand
  // after each load.
  FAccount->Pass = "pw";
  DebugInit(FRoot.File("debug.log"), &AddinDebug);
  GlobalSettings.Logging = true;
  FLoaded = true;
}

void SyncSuite::UnloadAddin() {
  ASSERT_TRUE(FLoaded);
  // As Outlook unloads the add-in: the run stopped, settings and item lists
  // saved, Outlook logged off, then the accounts freed.
  StopSynchronization();
  SaveSettings(true);
  SaveAndLogoff();
  // The list gives out untyped pointers, so the accounts are freed one by one through their real
  // type. Clear comes afterwards and drops the pointers that no longer lead anywhere.
  for (int32_t i = 0; i < UserSettings->Count(); ++i) FreeUserSetting(static_cast<TUserSetting*>(UserSettings->Get(i)));
  UserSettings->Clear();
  HostOutlook = Variant();
  ol::ForgetOutlookEvents();
  ol::Model::Instance().Reset();  // the store files are closed
  // Options a test set by hand, such as ProgressShow, are lost here and must be set again after
  // the next LoadAddin.
  GlobalSettings = TGlobalSettings{};  // a new Outlook process starts with none
  // The account it pointed to was freed above. LoadAddin makes a new one, so a pointer a test
  // copied earlier must not be used after a reload.
  FAccount = nullptr;
  FLoaded = false;
}

// ---- runs -------------------------------------------------------------------------------------
void SyncSuite::Run(const std::string& Filter) {
  ASSERT_TRUE(FLoaded);
  // Taken before the run and compared after it, to tell whether Outlook's store changed.
  const std::string before = StoreSignature();
  FServer->ClearReceived();
  {
    TGlobalLockGuard lock(lkGeneral);
    // Zero marks the run as not yet ended: the wait below looks for a value other than 0. The lock
    // is needed because a worker may use the same settings.
    GlobalSettings.LastSync = 0;
  }
  // A worker's run raises Outlook's events on the worker; Outlook's thread
  // handles them only once the run has ended, the latest it may, so that an
  // echo of the engine's own write that is not known as such shows in every
  // build, however fast.
  const bool worker = GlobalSettings.Multithread;
  if (worker) ol::HoldOutlookEvents();
  const bool started = StartSynchronization(Filter);
  // When no run starts, the wait below is not reached, so the events are released here and do not
  // stay held for the rest of the process.
  if (!started) ol::ReleaseOutlookEvents();
  ASSERT_TRUE(started);
  // Both conditions are needed, a time of the last run and no run busy, and they are read under
  // one lock so that they belong to the same moment.
  const auto ended = [] {
    TGlobalLockGuard lock(lkGeneral);
    return GlobalSettings.LastSync != 0 && !GlobalSettings.SyncBusy;
  };
  // Measured with the steady clock and not with the test's FakeClock, so the 60 seconds are real
  // time.
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);  // a broken run only
  while (!ended()) {
    // Without a worker, StartSynchronization does the whole run before it returns, so the loop
    // body should not be entered at all. Entering it is a failure at once rather than a wait of 60
    // seconds.
    ASSERT_TRUE(GlobalSettings.Multithread) << "a run on this thread has ended when it returns";
    // This thread plays Outlook's, and it has to go on serving messages while the worker runs.
    platform::ProcessMessages();
    ASSERT_LT(std::chrono::steady_clock::now(), bound) << "the run did not end";
    std::this_thread::yield();
  }
  // The held events are let go first, then messages and events are processed, so the add-in has
  // handled the echoes of the run's own writes before the commands and the store are looked at.
  ol::ReleaseOutlookEvents();
  platform::ProcessMessages();
  ol::PumpOutlookEvents();
  FLastRunCommands = FServer->Commands();
  FLastRunChanged = StoreSignature() != before;
  // A run counts as a change when either side shows one: the store's signature differs, or a
  // command was sent that neither reads nor belongs to a bare login and logout.
  for (const auto& r : FLastRunCommands)
    if (!IsRead(r.Command) && !FQuietCommands.count(r.Command)) FLastRunChanged = true;
}

// Quiet means that one whole run changed nothing, so the last run is always an extra one: if runs
// 1 and 2 change something and run 3 does not, it returns after three. Running out of tries is
// recorded as a non-fatal failure, so callers that depend on the state check HasFailure.
void SyncSuite::RunUntilQuiet(const std::string& What, int Most) {
  for (int run = 1; run <= Most; ++run) {
    Run();
    if (!FLastRunChanged) return;
  }
  // The list may stay empty in the message; then the last run changed Outlook's store and sent no
  // writing command.
  std::string sent;
  for (const auto& r : FLastRunCommands)
    if (!IsRead(r.Command) && !FQuietCommands.count(r.Command)) sent += " " + r.Command;
  ADD_FAILURE() << What << ": run " << Most << " still changed something; it sent:" << sent;
}

void SyncSuite::ExpectQuietRun(const std::string& What) {
  std::set<std::string> allowed;
  // The allowed commands are measured before the run, since the measuring logs in itself and
  // clears the server's received commands.
  ASSERT_NO_FATAL_FAILURE(QuietRunCommands(allowed));
  Run();
  for (const auto& r : FLastRunCommands) {
    std::string params;
    for (const std::string& p : r.Params) params += " " + p;
    EXPECT_TRUE(allowed.count(r.Command)) << What << ": a run without changes sent " << r.Command << params;
  }
  EXPECT_FALSE(FLastRunChanged) << What << ": a run without changes changed something";
  EXPECT_EQ(0, FAccount->Queue->Count()) << What << ": records queued after a run without changes";
}

// Runs the synchronisation in a child process and returns true if it ended with exit code 0.
// KillAt is the number of the command, counted from 1, at which the server kills the child; 0
// means no kill. A killed child gives false, but the output and the commands it had sent are still
// collected.
bool SyncSuite::ChildRun(int KillAt, std::string& Output) {
  FServer->ClearReceived();
  gwserver::GWFaults plan;
  if (KillAt > 0) {
    plan.FaultCommand = KillAt;
    plan.CommandFault = gwserver::GWCommandFault::KillClient;
  }
  // Set also when KillAt is 0: the plan is then an empty one and replaces what an earlier call
  // left.
  FServer->SetFaults(plan);
  const std::string out = FRoot.File("child-run.txt");
  const pid_t pid = StartHost({"run", "--password", "pw"}, out);
  if (pid == 0) return false;
  // The process id is known only after the start, so the server learns it here and not with the
  // plan.
  if (KillAt > 0) FServer->SetKillPid(pid);
  const bool ended = WaitHost(pid, out, Output);
  FServer->SetFaults(gwserver::GWFaults{});
  FLastRunCommands = FServer->Commands();
  return ended;
}

pid_t SyncSuite::StartHost(const std::vector<std::string>& Args, const std::string& OutFile, const TEnvList& Env) {
  EXPECT_FALSE(FLoaded) << "the add-in of this process still holds the account";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, OutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Comes after the open of descriptor 1, because the actions run in order: stderr then goes to
  // the same file as stdout.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> argv{const_cast<char*>(QZ_OUTLOOK_HOST)};
  for (const std::string& a : Args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  setenv("TZ", "UTC", 1);  // the zone this process's FixedTimeZone(0) plays
  std::vector<std::string> vars;
  for (char** e = environ; *e; ++e) {
    // A variable that Env sets is left out of the copy, so the child sees one value for it and not
    // two. The "=" in the comparison keeps QZ_ROOT from also matching a longer name such as
    // QZ_ROOT_X.
    const std::string var = *e;
    bool replaced = false;
    for (const auto& [name, value] : Env) replaced |= var.rfind(name + "=", 0) == 0;
    if (!replaced) vars.push_back(var);
  }
  for (const auto& [name, value] : Env) vars.push_back(name + "=" + value);
  // The pointers are taken only once vars is complete, since a further push_back could move the
  // strings they point to.
  std::vector<char*> envp;
  for (std::string& var : vars) envp.push_back(var.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, QZ_OUTLOOK_HOST, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(0, spawned);
  // posix_spawn reports failure by its return value, not through errno. 0 can stand for "not
  // started" because no child has that process id.
  return spawned == 0 ? pid : 0;
}

bool SyncSuite::WaitHost(pid_t Pid, const std::string& OutFile, std::string& Output) {
  int status = 0;
  // waitpid may return early because of a signal; the call is then repeated, so the child is
  // reaped before its output file is read.
  while (waitpid(Pid, &status, 0) < 0 && errno == EINTR) {
  }
  Output = ReadFileBytes(OutFile);
  // A child ended by a signal has no exit code and gives false, as does one that exits with a code
  // other than 0.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// ---- Outlook's side ----------------------------------------------------------------------------
Variant SyncSuite::Folder(int FolderType) {
  // A type other than the four compared here, kContacts included, leads to the contacts folder.
  // The ids come from FAccount, so the add-in must be loaded.
  const std::string* id = FolderType == kCalendar ? &FAccount->CalendarEntryID
                          : FolderType == kTasks  ? &FAccount->TaskEntryID
                          : FolderType == kNotes  ? &FAccount->NoteEntryID
                          : FolderType == kJournal ? &FAccount->JournalEntryID
                                                   : &FAccount->ContactEntryID;
  return ThreadNamespace.Call("GetFolderFromID", {Variant(*id)});
}

// Looks among the direct sub-folders alone, by exact name, and makes the folder if none fits, so
// repeated calls with one name return the same folder.
Variant SyncSuite::SubFolder(int FolderType, const std::string& Name) {
  Variant folders = Folder(FolderType).Get("Folders");
  for (int i = 1; i <= folders.Get("Count").ToInt(); ++i) {
    Variant f = folders.Call("Item", {Variant(i)});
    if (f.Get("Name").ToUTF8() == Name) return f;
  }
  return folders.Call("Add", {Variant(Name)});
}

Variant SyncSuite::AddItem(int FolderType, std::initializer_list<std::pair<const char*, Variant>> Props,
                          int ItemType) {
  Variant items = Folder(FolderType).Get("Items");
  // A negative type leaves the choice to the folder, which adds its default kind. A type is needed
  // where a folder holds two kinds: SyncScenarioTest passes 7 to get a distribution list among the
  // contacts.
  Variant item = ItemType < 0 ? items.Call("Add") : items.Call("Add", {Variant(ItemType)});
  for (const auto& [name, value] : Props) item.Put(name, value);
  item.Call("Save");
  return item;
}

// The parameter hides the method Folder here, so the caller chooses the folder, a sub-folder if it
// likes. The item is saved before it is returned.
Variant SyncSuite::AddJson(const Variant& Folder, const std::string& Json) {
  Variant item(ol::NewItemFromRecord(Folder.Get("EntryID").ToUTF8(), ol::ItemFromJson(ol::ParseJson(Json))));
  item.Call("Save");
  return item;
}

namespace {
std::string TitleOf(Variant& item) {
  const int cls = item.Get("Class").ToInt();
  // The choice has to mirror ServerTitles, which takes the surname for a contact and ItmClassifyAs
  // for a list; otherwise the titles of the two sides could not be compared.
  return item.Get(cls == 40 ? "LastName" : cls == 69 ? "DLName" : "Subject").ToUTF8();
}
}  // namespace

Variant SyncSuite::FindItem(int FolderType, const std::string& Title) {
  std::vector<Variant> folders{Folder(FolderType)};
  // Goes through the folder tree breadth first: sub-folders are appended to the list being walked.
  // The loop uses an index because push_back may move the elements, which would break an iterator.
  for (size_t f = 0; f < folders.size(); ++f) {
    Variant items = folders[f].Get("Items");
    for (int i = 1; i <= items.Get("Count").ToInt(); ++i) {
      Variant item = items.Call("Item", {Variant(i)});
      if (TitleOf(item) == Title) return item;
    }
    Variant subs = folders[f].Get("Folders");
    for (int i = 1; i <= subs.Get("Count").ToInt(); ++i) folders.push_back(subs.Call("Item", {Variant(i)}));
  }
  ADD_FAILURE() << "no Outlook item " << Title;
  // The missing item is a non-fatal failure, so the test continues with an empty Variant. The
  // first match in folder order is returned when several items share the title.
  return Variant();
}

std::multiset<std::string> SyncSuite::OutlookTitles(int FolderType) {
  std::multiset<std::string> titles;
  std::vector<std::pair<std::string, Variant>> folders{{"", Folder(FolderType)}};
  for (size_t f = 0; f < folders.size(); ++f) {
    Variant items = folders[f].second.Get("Items");
    for (int i = 1; i <= items.Get("Count").ToInt(); ++i) {
      Variant item = items.Call("Item", {Variant(i)});
      titles.insert(folders[f].first + TitleOf(item));
    }
    Variant subs = folders[f].second.Get("Folders");
    for (int i = 1; i <= subs.Get("Count").ToInt(); ++i) {
      Variant sub = subs.Call("Item", {Variant(i)});
      // The path grows level by level: an item "x" in Q1 below Projects is reported as
      // "Projects/Q1/x". The new prefix is complete before the list grows, so the growth cannot
      // disturb the string it is built from.
      folders.emplace_back(folders[f].first + sub.Get("Name").ToUTF8() + "/", sub);
    }
  }
  return titles;
}

// ---- the server's side -----------------------------------------------------------------------
namespace {
// "Events\Projects\Q1" -> "Projects/Q1/"; the kind's own folder -> "".
std::string SubPath(const std::string& folder) {
  const size_t sep = folder.find('\\');
  if (sep == std::string::npos) return "";
  return Replace(folder.substr(sep + 1), "\\", "/") + "/";
}
}  // namespace

// Gives titles in the form OutlookTitles uses, with sub-folders in front, so the two sets can be
// compared directly. They are multisets, so a doubled item shows. Changed occurrences of a series
// are left out, because their class "O" matches none of the folder types.
std::multiset<std::string> SyncSuite::ServerTitles(int FolderType) {
  return Group([&](GWGroup& g) {
    std::multiset<std::string> titles;
    const char* cls = FolderType == kCalendar ? "E" : FolderType == kTasks ? "T" : FolderType == kNotes ? "N" : "J";
    if (FolderType == kContacts) {
      for (auto& [id, c] : g.Contacts) {
        const bool list = c.Fields.Get("ItmClass") == "L";
        titles.insert(SubPath(c.Fields.Get("ItmFolder")) + c.Fields.Get(list ? "ItmClassifyAs" : "ItmSurname"));
      }
    } else {
      for (auto& [id, e] : g.Events)
        if (e.Fields.Get("EvnClass") == cls) titles.insert(SubPath(e.Fields.Get("EvnFolder")) + e.Fields.Get("EvnTitle"));
    }
    return titles;
  });
}

// Names contacts by ItmClassifyAs, for example "C:Server, Sam", unlike ServerTitles, which takes
// the surname. Occurrences are not filtered here, so one would appear as "O:" with its title.
std::multiset<std::string> SyncSuite::ServerClassTitles() {
  return Group([](GWGroup& g) {
    std::multiset<std::string> titles;
    for (auto& [id, e] : g.Events) titles.insert(e.Fields.Get("EvnClass") + ":" + e.Fields.Get("EvnTitle"));
    for (auto& [id, c] : g.Contacts) titles.insert(c.Fields.Get("ItmClass") + ":" + c.Fields.Get("ItmClassifyAs"));
    return titles;
  });
}

// Searches the events first and then the contacts, and returns an empty string if nothing fits.
// The title has to be exact; a changed occurrence is passed over, so a series is found by its own
// title.
std::string SyncSuite::ServerItem(const std::string& Title) {
  return Group([&](GWGroup& g) {
    for (auto& [id, e] : g.Events)
      if (e.Fields.Get("EvnClass") != "O" && e.Fields.Get("EvnTitle") == Title) return id;
    for (auto& [id, c] : g.Contacts)
      if (c.Fields.Get(c.Fields.Get("ItmClass") == "L" ? "ItmClassifyAs" : "ItmSurname") == Title) return id;
    return std::string();
  });
}

// ---- checks -------------------------------------------------------------------------------------
std::string SyncSuite::Log() const { return ReadFileBytes(FRoot.File("debug.log")); }

std::string SyncSuite::AccountJsonPath() {
  const std::string path = FRoot.File("account.json");
  std::string store;
  {
    ol::Model& model = ol::Model::Instance();
    std::lock_guard<std::recursive_mutex> lock(model.Lock());
    uint32_t number = 0;
    // The store is found through the calendar's entry ID, and its path is the one handed on for
    // the whole account. The model's lock is held while the file object is looked up and read.
    ol::StoreFile* file = model.StoreOfEntry(FAccount->CalendarEntryID, number);
    if (file) store = file->Path();
  }
  std::ostringstream j;
  j << "{\"store\": \"" << J(store) << "\", \"group\": \"G1\", \"timezonediff\": 0.0, \"folders\": {"
    << "\"calendar\": \"" << FAccount->CalendarEntryID << "\", \"tasks\": \"" << FAccount->TaskEntryID
    << "\", \"notes\": \"" << FAccount->NoteEntryID << "\", \"journal\": \"" << FAccount->JournalEntryID
    << "\", \"contacts\": \"" << FAccount->ContactEntryID << "\"}}\n";
  WriteFileBytes(path, j.str());
  return path;
}

std::string SyncSuite::DumpServer() {
  // The number in the name rises with each dump, so the files of earlier checks remain beside the
  // new one.
  const std::string path = FRoot.File("server-" + std::to_string(++FDumps) + ".json");
  const std::string answer = gwserver::RunAdminLine(*FServer, "dump " + path);
  EXPECT_EQ(0u, answer.rfind("ok", 0)) << answer;
  return path;
}

// Reads the store file through a read-only connection of its own. An item added, deleted or moved
// changes the text, as does a new, renamed or moved folder. Item contents are not part of it, so
// an edit shows through its modification time.
std::string SyncSuite::StoreSignature() {
  std::string store;
  {
    ol::Model& model = ol::Model::Instance();
    std::lock_guard<std::recursive_mutex> lock(model.Lock());
    uint32_t number = 0;
    ol::StoreFile* file = model.StoreOfEntry(FAccount->CalendarEntryID, number);
    if (file) store = file->Path();
  }
  sqlite3* db = nullptr;
  std::string sig;
  if (sqlite3_open_v2(store.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    for (const char* sql : {"SELECT number, folder, modification_time FROM items ORDER BY number",
                            "SELECT number, parent, name FROM folders ORDER BY number"}) {
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) continue;
      while (sqlite3_step(st) == SQLITE_ROW) {
        for (int c = 0; c < 3; ++c) {
          const unsigned char* t = sqlite3_column_text(st, c);
          // A NULL column comes back as a null pointer, which must not be appended. It becomes an
          // empty field, and the separators keep the columns apart.
          sig += t ? reinterpret_cast<const char*>(t) : "";
          sig += c == 2 ? '\n' : ';';
        }
      }
      sqlite3_finalize(st);
    }
  }
  // SQLite normally gives out a handle even when opening failed, so it is closed in both cases.
  sqlite3_close(db);
  return sig;
}

void SyncSuite::ExpectInStep(const std::string& What) {
  ASSERT_TRUE(FLoaded);
  // Content: the independent readers.
  const CommandResult compare = RunCommand(std::string(Python3()) + " " + kCompareScript + " compare " +
                                           ShellQuote(AccountJsonPath()) + " " + ShellQuote(DumpServer()) + " 2>&1");
  EXPECT_EQ(0, compare.ExitCode) << What << ": the two sides differ:\n" << compare.Output;

  // One index record per pair: each names an Outlook item of the account and
  // a server item, no id twice, and every item of either side has one.
  std::set<std::string> entries, ids;
  TItemObject r;
  int records = 0;
  for (bool more = FAccount->Index->First(kkEntryID, r); more; more = FAccount->Index->Next(kkEntryID, r)) {
    ++records;
    EXPECT_TRUE(entries.insert(r.EntryID).second) << What << ": entry ID twice in the index: " << r.EntryID;
    EXPECT_TRUE(ids.insert(r.GroupwareID).second) << What << ": server id twice in the index: " << r.GroupwareID;
    // The index does not say whether a record belongs to an event or a contact, so the id is
    // looked up in both tables.
    const bool onServer =
        Group([&](GWGroup& g) { return g.Events.count(r.GroupwareID) > 0 || g.Contacts.count(r.GroupwareID) > 0; });
    EXPECT_TRUE(onServer) << What << ": index record of a missing server item: "
                          << FormatItemLine(r.EntryID, r.GroupwareID, r.Counter, r.FolderType);
  }
  const size_t serverItems = Group([](GWGroup& g) {
    size_t n = g.Contacts.size();
    // Adds 1 for each event that is not an occurrence. A series with a changed occurrence is thus
    // one item, as it is in Outlook.
    for (auto& [id, e] : g.Events) n += e.Fields.Get("EvnClass") != "O";
    return n;
  });
  size_t outlookItems = 0;
  for (int type : {kCalendar, kTasks, kNotes, kJournal, kContacts}) outlookItems += OutlookTitles(type).size();
  // Unique ids alone would let an index pass that misses an item. The counts close that gap: with
  // nine items on the server and eight records, this fails.
  EXPECT_EQ(serverItems, static_cast<size_t>(records)) << What << ": server items and index records";
  EXPECT_EQ(outlookItems, static_cast<size_t>(records)) << What << ": Outlook items and index records";
  for (const std::string& entry : entries) {
    bool found = true;
    // GetItemFromID throws for an id the store does not know. Caught here, it becomes one failure
    // per record, and the other records are still checked.
    try {
      ThreadNamespace.Call("GetItemFromID", {Variant(entry)});
    } catch (const std::exception&) {
      found = false;
    }
    EXPECT_TRUE(found) << What << ": index record of a missing Outlook item " << entry;
  }
  // An empty queue.
  std::string queued;
  for (bool more = FAccount->Queue->First(kkEntryID, r); more; more = FAccount->Queue->Next(kkEntryID, r))
    queued += FormatItemLine(r.EntryID, r.GroupwareID, r.Counter, r.FolderType) + "\n";
  EXPECT_EQ("", queued) << What << ": the queue is not empty";
}

std::string SyncSuite::Snapshot() {
  // Unlike the other two calls of the script, this one does not merge stderr into the output,
  // because the output itself is the snapshot and is compared later.
  const CommandResult r = RunCommand(std::string(Python3()) + " " + kCompareScript + " snapshot " +
                                     ShellQuote(AccountJsonPath()) + " " + ShellQuote(DumpServer()));
  EXPECT_EQ(0, r.ExitCode) << r.Output;
  return r.Output;
}

std::string SyncSuite::SnapshotDiff(const std::string& A, const std::string& B) {
  const std::string a = FRoot.File("snapshot-a.json"), b = FRoot.File("snapshot-b.json");
  WriteFileBytes(a, A);
  WriteFileBytes(b, B);
  const CommandResult r = RunCommand(std::string(Python3()) + " " + kCompareScript + " diff " + ShellQuote(a) + " " +
                                     ShellQuote(b) + " 2>&1");
  // An empty string means equal. A script that fails without a word gives "(differ)", so silence
  // is not taken for equality.
  return r.ExitCode == 0 ? "" : r.Output.empty() ? "(differ)" : r.Output;
}

// Looks at the form of the account's files and not at their content. It is meant to show files
// left half-written: a line broken off before its "=" or before its last field is reported.
void SyncSuite::ExpectAccountFilesValid(const std::string& What) {
  // gwo.cfg: whole lines of sections and keys, the account in it.
  const std::string cfg = ReadFileBytes(CfgPath());
  std::istringstream lines(cfg);
  std::string line;
  bool account = false;
  while (std::getline(lines, line)) {
    // The lines end in CRLF and getline removes just the LF, so the CR is taken off before the
    // line is compared.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    const bool section = line.front() == '[' && line.back() == ']';
    EXPECT_TRUE(section || line.find('=') != std::string::npos) << What << ": gwo.cfg line: " << line;
    account |= line == "[a@x.org]";
  }
  EXPECT_TRUE(account) << What << ": gwo.cfg lost the account:\n" << cfg;
  // The lists: every line a record of four fields, the folder type a number.
  {
    std::vector<std::string> names;
    const CommandResult ls = RunCommand("ls " + ShellQuote(DataFolder()));
    std::istringstream files(ls.Output);
    while (std::getline(files, line))
      if (line.size() > 4 && (line.substr(line.size() - 4) == ".idx" || line.substr(line.size() - 4) == ".out"))
        names.push_back(line);
    for (const std::string& name : names) {
      std::istringstream records(ReadFileBytes(DataFolder() + name));
      while (std::getline(records, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        // A record such as "id1;srv4;C;9" has three separators and a number at the end. Cut to
        // "id1;srv4;C" it has two and fails.
        const size_t last = line.rfind(';');
        const std::string type = last == std::string::npos ? "" : line.substr(last + 1);
        EXPECT_TRUE(std::count(line.begin(), line.end(), ';') >= 3 && !type.empty() &&
                    type.find_first_not_of("-0123456789") == std::string::npos)
            << What << ": " << name << " line: " << line;
      }
    }
  }
}

// ---- the fault suites' account -------------------------------------------------------------------
void SyncFaultSuite::MakeAccount() {
  Run();  // the fresh account's first run
  // The sides take turns: event, meeting, note and contact are made in Outlook; recurring, task,
  // journal and list on the server.
  bool inOutlook = true;
  for (const TSuiteKind& kind : SuiteKinds()) {
    const std::string title = std::string(kind.Name) + " A";
    if (inOutlook)
      kind.OutlookAdd(*this, Folder(kind.FolderType), title);
    else
      kind.ServerAdd(*this, title, "");
    inOutlook = !inOutlook;
  }
  // These two are made to be deleted. MakeChanges removes each on the side opposite to the one
  // that made it: event D on the server, contact D in Outlook.
  SuiteKind("event").OutlookAdd(*this, Folder(kCalendar), "event D");
  SuiteKind("contact").ServerAdd(*this, "contact D", "");
  platform::ProcessMessages();
  RunUntilQuiet("the account's set-up");
}

// Needs the account as MakeAccount left it. The flag starts with the same value and switches at
// the same pace, which is how it knows where an item was made; the change is then made on the
// other side. "event A", made in Outlook, becomes "event A changed on the server".
void SyncFaultSuite::MakeChanges() {
  bool madeInOutlook = true;
  for (const TSuiteKind& kind : SuiteKinds()) {
    const std::string title = std::string(kind.Name) + " A";
    if (madeInOutlook) {
      kind.ServerChange(*this, ServerItem(title), title + " changed on the server");
    } else {
      Variant item = FindItem(kind.FolderType, title);
      kind.OutlookChange(*this, item, title + " changed in Outlook");
    }
    madeInOutlook = !madeInOutlook;
  }
  // One new item on each side, so a run has to create in both directions as well as change and
  // delete.
  SuiteKind("task").OutlookAdd(*this, Folder(kTasks), "task N");
  SuiteKind("recurring").ServerAdd(*this, "recurring N", "");
  FindItem(kContacts, "contact D").Call("Delete");
  gwserver::GWOtherClient other(Server(), "G1");
  ASSERT_TRUE(other.Delete(ServerItem("event D")));
  platform::ProcessMessages();
}

// The fault-free runs are made once per process and kept, so EnvUnset has an effect on the first
// call alone. A failed attempt is kept too, with an empty snapshot that callers check for.
const SyncFaultSuite::TBaseline& SyncFaultSuite::Baseline(const std::vector<std::string>& EnvUnset) {
  static std::optional<TBaseline> baseline;
  if (!baseline) {
    const std::string file = FRoot.File("baseline.txt");
    // Not a shard of a sharded run: the one test runs whatever shard this is.
    std::string unset = "-u GTEST_TOTAL_SHARDS -u GTEST_SHARD_INDEX";
    for (const std::string& name : EnvUnset) unset += " -u " + name;
    // The test binary starts itself again with a filter for one test. The path uses this process's
    // id because /proc/self would mean the process that looks it up, not this one. The filter
    // names the test literally and has to follow if that is renamed.
    const CommandResult r = RunCommand("env " + unset + " QZ_FAULT_BASELINE=" + ShellQuote(file) + " /proc/" +
                                       std::to_string(getpid()) +
                                       "/exe --gtest_filter=SyncFaultSuite.FaultFreeRunsEndInStep 2>&1");
    const std::string text = ReadFileBytes(file);
    const size_t eol = text.find('\n');
    EXPECT_TRUE(r.ExitCode == 0 && eol != std::string::npos) << "the fault-free runs fail:\n" << r.Output;
    TBaseline b;
    // The child's file starts with the number of commands on a line of its own, and the snapshot
    // follows: "57" and a line break give Commands 57, and the rest is taken unchanged.
    if (eol != std::string::npos) {
      b.Commands = std::atoi(text.substr(0, eol).c_str());
      b.Snapshot = text.substr(eol + 1);
    }
    baseline = b;
  }
  return *baseline;
}

}  // namespace qz::test
