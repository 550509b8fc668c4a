// The demonstration's scenario run through StartSynchronization as the
// add-in starts it, on Outlook's thread (Multithread off) and on a worker
// (Multithread on, Outlook's thread serving its messages meanwhile): a fresh
// account over Outlook folders and a server group that each hold an item of
// every kind; then, with the add-in loaded, an edit, an add and a delete in
// Outlook and a change, an add and a delete by another client of the server;
// after the second run both sides hold the same items, each once; a third
// run without changes sends no item command.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "platform/forms/Messages.h"
#include "sync/SyncSuite.h"
#include "testsupport/GWListCommands.h"

namespace qz::test {
namespace {

using gwserver::GWGroup;

// An item as both sides name it: kind letter and title.
using Names = std::multiset<std::string>;

class SyncScenarioTest : public SyncSuite, public ::testing::WithParamInterface<bool> {
 protected:
  SyncScenarioTest() { FMultithread = GetParam(); }

  // Outlook's items of the account as "kind letter:title" (contacts by FileAs).
  Names OutlookNames() {
    static const std::map<int, const char*> kinds{{26, "E"}, {48, "T"}, {44, "N"}, {42, "J"}, {40, "C"}, {69, "L"}};
    Names names;
    for (int type : {kCalendar, kTasks, kNotes, kJournal, kContacts}) {
      Variant items = Folder(type).Get("Items");
      for (int i = 1; i <= items.Get("Count").ToInt(); ++i) {
        Variant item = items.Call("Item", {Variant(i)});
        const int cls = item.Get("Class").ToInt();
        const auto kind = kinds.find(cls);
        names.insert(std::string(kind == kinds.end() ? "?" : kind->second) + ":" +
                     item.Get(cls == 40 ? "FileAs" : "Subject").ToUTF8());
      }
    }
    return names;
  }
};

TEST_P(SyncScenarioTest, ChangesOnBothSidesMeetAndAQuietRunSendsNoItemCommand) {
  // Outlook: one item of every kind in the account's folders.
  const double start = platform::EncodeDate(2026, 3, 5) + platform::EncodeTime(14, 0, 0, 0);
  AddItem(kCalendar, {{"Subject", Variant("Outlook budget review")}, {"Start", Variant::Date(start)}});
  AddItem(kTasks, {{"Subject", Variant("Outlook task")}});
  AddItem(kNotes, {{"Body", Variant("Outlook note")}});
  AddItem(kJournal, {{"Subject", Variant("Outlook call")}, {"Start", Variant::Date(start)}});
  AddItem(kContacts, {{"FirstName", Variant("Olga")}, {"LastName", Variant("Outlook")}});
  AddItem(kContacts, {{"DLName", Variant("Outlook list")}}, 7);

  // The server: one item of every kind made by another client.
  gwserver::GWOtherClient other(Server(), "G1");
  const std::string jdn = "2461104";  // 2026-03-04
  other.AddEvent({{"EvnClass", "E"}, {"EvnTitle", "Server meeting"}, {"EvnStartDate", jdn}, {"EvnStartTime", "600"},
                  {"EvnEndDate", jdn}, {"EvnEndTime", "660"}});
  other.AddEvent({{"EvnClass", "T"}, {"EvnTitle", "Server task"}});
  const std::string note = other.AddEvent({{"EvnClass", "N"}, {"EvnTitle", "Server note"}});
  Group([&](GWGroup& g) { return g.Events[note].NoteText = "Server note"; });
  const std::string call = other.AddEvent({{"EvnClass", "J"}, {"EvnTitle", "Server call"}, {"EvnStartDate", jdn},
                                           {"EvnStartTime", "540"}, {"EvnEndDate", jdn}, {"EvnEndTime", "570"}});
  const std::string sam =
      other.AddContact({{"ItmClass", "C"}, {"ItmClassifyAs", "Server, Sam"}, {"ItmFirstName", "Sam"},
                        {"ItmSurname", "Server"}});
  other.AddContact({{"ItmClass", "L"}, {"ItmClassifyAs", "Server list"}, {"ItmTitle", "Server list"}});

  // The account's first run fetches the server's items; the Outlook items
  // that match none wait for the next run's scan.
  Run();
  EXPECT_FALSE(FAccount->Fresh);
  const Names outlookOnly{"E:Outlook budget review", "T:Outlook task", "N:Outlook note", "J:Outlook call",
                          "C:Outlook, Olga",         "L:Outlook list"};
  const Names serverOnly{"E:Server meeting", "T:Server task", "N:Server note", "J:Server call", "C:Server, Sam",
                         "L:Server list"};
  Names both = outlookOnly;
  both.insert(serverOnly.begin(), serverOnly.end());
  EXPECT_EQ(both, OutlookNames());

  // Changes on both sides while the add-in is loaded.
  Variant meeting = FindItem(kCalendar, "Server meeting");
  meeting.Put("Subject", Variant("Server meeting (room 4)"));
  meeting.Call("Save");
  AddItem(kTasks, {{"Subject", Variant("Outlook task 2")}});
  FindItem(kNotes, "Server note").Call("Delete");
  ASSERT_TRUE(other.Change(sam, {{"ItmClassifyAs", "Server, Samuel"}, {"ItmFirstName", "Samuel"}}));
  ASSERT_TRUE(other.Delete(call));
  other.AddEvent({{"EvnClass", "E"}, {"EvnTitle", "Server review"}, {"EvnStartDate", jdn}, {"EvnStartTime", "720"},
                  {"EvnEndDate", jdn}, {"EvnEndTime", "780"}});
  platform::ProcessMessages();

  Run();
  const Names expected{"E:Outlook budget review", "T:Outlook task",  "N:Outlook note", "J:Outlook call",
                       "C:Outlook, Olga",         "L:Outlook list",  "T:Outlook task 2",
                       "E:Server meeting (room 4)", "T:Server task", "C:Server, Samuel", "L:Server list",
                       "E:Server review"};
  EXPECT_EQ(expected, OutlookNames());
  EXPECT_EQ(expected, ServerClassTitles());

  // A third run without changes sends nothing but what a bare login and
  // logout send, and the lists: the engine's own writes of the second run,
  // on Outlook's thread or on a worker, do not come back as changes.
  ExpectQuietRun("the third run");
  EXPECT_EQ(expected, OutlookNames());
  EXPECT_EQ(expected, ServerClassTitles());
}

INSTANTIATE_TEST_SUITE_P(OnOutlooksThreadAndOnAWorker, SyncScenarioTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("Multithread") : std::string("SingleThread");
                         });

}  // namespace
}  // namespace qz::test
